#pragma once
// Child processes without a shell. A child is created held: it sets up its
// descriptors, session, working directory and limits, closes every
// descriptor but its three streams, and becomes a small program of its own
// (no copy of the parent, so a cgroup limit that kills it cannot reach the
// parent), which waits on a gate until the parent releases it (after placing
// it in a cgroup, say) and only then execs the program asked for. Every
// descriptor the parent makes is close-on-exec;
// the child's exit is watched through a pidfd and it is reaped by that pidfd,
// never by wait(-1). Standard output and standard error are drained together
// by one poll loop, so a child that fills one pipe never stalls.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

// descriptor: the request's `stdin_descriptor` (which stays the caller's).
enum class StdinMode { inherit, null, descriptor };
// own_session: the child calls setsid(), so it leads its own session and
// process group and can be killed as a group.
enum class SessionMode { inherit, own_session };
// subreaper: the child becomes a child subreaper before exec (the setting
// survives exec), so that the descendants it loses stay its own and reach
// us when it ends instead of an outside reaper.
enum class ChildReaping { inherit, subreaper };
// own_namespaces: the child is the first process (the init) of a PID
// namespace and of a mount namespace with a /proc of its own; it starts the
// program as its child, reaps what is orphaned inside, and ends when the
// program has ended or when the spawner has (whatever is left in the
// namespace then ends with it). Nothing inside can name, signal or trace a
// process outside. with_user_namespace: the same in a user namespace of its
// own that maps the spawner's uid and gid to themselves (setgroups denied),
// for a spawner that is not root: files keep their owner, and the program
// holds no capability outside.
enum class ChildIsolation { none, own_namespaces, with_user_namespace };
// Who a signal is for: the child alone, or its whole process group (which is
// the child's own only when it was started with an own session).
enum class SignalTarget { process, group };

// A resource limit the child sets on itself before exec (soft and hard).
struct ChildResourceLimit {
  int resource = 0;  // RLIMIT_*
  std::uint64_t value = 0;
  friend bool operator==(const ChildResourceLimit&, const ChildResourceLimit&) = default;
};

// Every child also gets RLIMIT_CORE 0: a crashing test leaves no core file in
// a worker copy.
struct SpawnRequest {
  std::string program;            // absolute path; never searched for
  std::vector<std::string> argv;  // argv[0] first; must not be empty
  std::vector<std::string> env;   // "NAME=value" entries: exactly the child's environment
  std::string working_directory;  // empty: the parent's
  StdinMode stdin_mode = StdinMode::inherit;
  SessionMode session = SessionMode::inherit;
  int stdin_descriptor = -1;  // with StdinMode::descriptor
  std::vector<ChildResourceLimit> resource_limits;
  ChildReaping reaping = ChildReaping::inherit;
  ChildIsolation isolation = ChildIsolation::none;
  // Open `tasks` files of control groups the child enters on its own, first
  // of all, by writing "0" (itself) to each: a thread that moves itself is
  // moved without the machine-wide lock that a move by pid takes, whose
  // grace period costs tens of milliseconds on a quiet machine. Still the
  // caller's; a child that cannot enter one gives up before anything runs.
  std::vector<int> entered_groups;
  // An isolated child's init counts the processes still alive in its
  // namespace when the program ends, up to one past this many (0: none are
  // counted): its own end then ends them, before anyone outside can count
  // what the program left.
  std::uint32_t count_left_up_to = 0;
  // What an isolated child's program sees of the file system, set up by its
  // init in the child's mount namespace (propagation private) before the
  // program starts. The working directory (absolute) is made a mount of its
  // own, which the program cannot rename or replace while it runs; when it
  // lies below `covered_directory`, that directory is covered by an empty,
  // read-only mount with the working directory bound back in at its own
  // path, so nothing else below it can be reached. Every control-group file
  // system is read-only there, so the program can write no control file.
  // Ignored without isolation.
  std::string covered_directory;
};

// A failure to start, release, signal or wait for a child. `message` is the
// operating system's text, prefixed by what was being done where that helps.
struct SpawnError {
  int error_number = 0;
  std::string message;
  // The child's setup went well and the program itself could not be started.
  bool at_exec = false;
  // At exec, for a script that is there but whose "#!" interpreter the
  // kernel did not find (ENOENT): that interpreter, as the line names it.
  std::string interpreter;
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;  // exit code 0..255, or the signal number

  [[nodiscard]] bool success() const { return kind == Kind::exited && value == 0; }
  // The exit code, or -N for a child killed by signal N.
  [[nodiscard]] int exit_code() const { return kind == Kind::exited ? value : -value; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

inline constexpr std::size_t k_unlimited_bytes = std::numeric_limits<std::size_t>::max();
// How long a reap waits for a child to end once it has been sent SIGKILL. A
// child stuck in the kernel (a dead network mount, say) may outlast it.
inline constexpr std::chrono::milliseconds k_default_kill_grace{5000};

// Bounds of one drain. A stream keeps at most its cap (the first bytes) and
// goes on counting what it observes. At the deadline the child (its group with
// an own session) is killed with SIGKILL and reaped within `kill_grace`.
struct DrainLimits {
  std::size_t stdout_cap = k_unlimited_bytes;
  std::size_t stderr_cap = k_unlimited_bytes;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds kill_grace = k_default_kill_grace;
};

struct CapturedStream {
  std::string bytes;           // the retained bytes, exactly as written
  std::uint64_t observed = 0;  // every byte read, retained or not
};

struct ChildOutcome {
  ExitStatus status;
  CapturedStream out;
  CapturedStream err;
  bool deadline_expired = false;  // killed at the deadline; the streams may be cut short
};

// What the next answer of a child is waited for on: its descriptor becoming
// readable, or writable while the child is still being handed its test.
struct ChildAnswerWait {
  int descriptor = -1;
  bool writable = false;
};

// One child from spawn to reap. Destroying a child that was never released
// kills it before it can exec; destroying a released child that was not waited
// for kills it; in both cases it is reaped, waiting at most the default kill
// grace (a child that outlasts it is left to the kernel). Not thread-safe: one
// owner. An isolated child is its namespaces' init: its pid, signals, pidfd
// and reap are the init's (killing it ends every process of the namespace),
// and its exit status is the program's as the init passed it on, or the
// init's own when it ended without passing one on (killed, say).
//
// Nothing a child does can hold its owner: the spawn returns without waiting
// for the child, whose answers (its word that it runs in its groups with its
// test, after the spawn; the exec of its program or why that failed, after
// `start_release`) an owner on an event loop waits for itself, with its own
// deadline and stops, through `awaited` and `take_answer`.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  [[nodiscard]] virtual pid_t pid() const = 0;
  // The wait for the child's next answer; nothing when none is due.
  [[nodiscard]] virtual std::optional<ChildAnswerWait> awaited() const = 0;
  // Takes what the child has answered (hands it more of its test where it
  // can take it), never blocking: whether the answer is in (false: the wait
  // goes on). After `start_release` it fails as `release` would.
  [[nodiscard]] virtual std::expected<bool, SpawnError> take_answer() = 0;
  // Lets a child whose answer to the spawn is in exec, without waiting for
  // the exec: its answer is due next.
  [[nodiscard]] virtual std::expected<void, SpawnError> start_release() = 0;
  // Waits (blocking, for an owner off any event loop) at most `budget` for
  // the answers due now: whether they came.
  [[nodiscard]] std::expected<bool, SpawnError> settle_within(std::chrono::milliseconds budget);
  // Lets the child exec and waits (blocking, for an owner off any event
  // loop) for its answers before and after. A child that failed before exec
  // (working directory, program) makes this fail with that error; it is
  // reaped later as usual.
  [[nodiscard]] std::expected<void, SpawnError> release();
  // Sends a signal to the child, or to its whole process group when it has its
  // own session and the target is the group. A child that has already ended
  // (but is not reaped yet) is no failure.
  [[nodiscard]] virtual std::expected<void, SpawnError> send_signal(int signal, SignalTarget target) = 0;
  // Reads both pipes to their end and waits for the exit, within the limits.
  // Call once, after release(). At the deadline a kill that fails, or a child
  // that does not end within the kill grace, is an error; the child is then
  // killed again and reaped when it is destroyed.
  [[nodiscard]] virtual std::expected<ChildOutcome, SpawnError> wait_and_drain(const DrainLimits& limits) = 0;

  // For a caller that reads the output and waits for the exit itself (on an
  // event loop, say) instead of `wait_and_drain`:
  //
  // The read ends of standard output and standard error, once; later calls
  // (and `wait_and_drain` afterwards) see none.
  [[nodiscard]] virtual std::optional<std::pair<UniqueFd, UniqueFd>> take_output_pipes() = 0;
  // The child's pidfd, owned by the child: it becomes readable once the child
  // has ended. Invalid (-1) once the child is reaped.
  [[nodiscard]] virtual int exit_descriptor() const = 0;
  // How the child ended, without reaping it (its pid stays taken, and with an
  // own session its process group id too); nothing while it runs. Never
  // blocks.
  [[nodiscard]] virtual std::expected<std::optional<ExitStatus>, SpawnError> peek_exit() = 0;
  // Reaps the child when it has ended; nothing while it runs. Never blocks.
  [[nodiscard]] virtual std::expected<std::optional<ExitStatus>, SpawnError> try_reap() = 0;
  [[nodiscard]] virtual bool reaped() const = 0;
  // When the program ended (the steady clock), once its end has been seen;
  // nothing while it runs or when the child cannot tell (only an init
  // reads the clock at the program's end).
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> ended_at() const = 0;
  // For an init asked to count them (`SpawnRequest::count_left_up_to`): the
  // processes alive in its namespace when its program ended, up to one past
  // that count, once its end has been seen; nothing otherwise.
  [[nodiscard]] virtual std::optional<std::uint32_t> left_behind() const { return std::nullopt; }
  // For an init that ran its program in a working directory of its own
  // mount under a cover: whether it unmounted that mount once no process of
  // its namespace was left (nothing of the directory was open any more,
  // and every write to it has been reported to its watchers). False until
  // its end has been seen, and whenever it could not tell.
  [[nodiscard]] virtual bool copy_released() const { return false; }
  // For an init whose program runs in such a directory, about to be
  // stopped: asks it, without blocking, to end its program and everything
  // of its namespace itself and to release the directory on the way, as on a
  // plain end. Whether the word went; its end then comes as any end, or not
  // at all from an init that cannot answer, which the stop ends as before.
  [[nodiscard]] virtual bool ask_to_end() { return false; }
};

// The kernel calls that signal a child, as a seam: tests make them fail. Each
// returns the error number of a failed call.
class ChildSignals {
 public:
  virtual ~ChildSignals() = default;
  [[nodiscard]] virtual std::expected<void, int> signal_process(int pidfd, int signal) = 0;
  [[nodiscard]] virtual std::expected<void, int> signal_group(pid_t group, int signal) = 0;
};

// pidfd_send_signal and killpg.
class SystemChildSignals final : public ChildSignals {
 public:
  [[nodiscard]] std::expected<void, int> signal_process(int pidfd, int signal) override;
  [[nodiscard]] std::expected<void, int> signal_group(pid_t group, int signal) override;
};

// The seam through which every child process is started. A spawn checks the
// request and starts the child (or hands a ready init its test), and does
// not wait for the child's answer (`HeldProcess::awaited`).
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<HeldProcess>, SpawnError> spawn_held(
      const SpawnRequest& request) = 0;
};

class ReadyInits;

// vfork-style clone + pidfd + the held-child program's gate; the
// implementation used outside tests. Without memfd_create (the held-child
// program cannot be made) every spawn fails, without execveat (it cannot be
// started) every release does; there is no fallback that copies the parent.
// Its children are signalled through `signals` (shared: a child may outlive the
// spawner).
//
// An isolated child is an init made before its test is known and then handed
// its test: once one has been asked for, a thread of the spawner keeps inits
// ready, so that the namespaces are made while the tests before run. An init
// made ahead and still held when its spawner is destroyed ends then.
class SystemProcessSpawner final : public ProcessSpawner {
 public:
  SystemProcessSpawner();
  explicit SystemProcessSpawner(std::shared_ptr<ChildSignals> signals);
  ~SystemProcessSpawner() override;
  SystemProcessSpawner(const SystemProcessSpawner&) = delete;
  SystemProcessSpawner& operator=(const SystemProcessSpawner&) = delete;
  [[nodiscard]] std::expected<std::unique_ptr<HeldProcess>, SpawnError> spawn_held(
      const SpawnRequest& request) override;

 private:
  std::shared_ptr<ChildSignals> signals_;
  std::unique_ptr<ReadyInits> inits_;
};

// Spawn held, release at once, drain and reap.
[[nodiscard]] std::expected<ChildOutcome, SpawnError> run_to_completion(ProcessSpawner& spawner,
                                                                        const SpawnRequest& request,
                                                                        const DrainLimits& limits = {});

// Makes this process a child subreaper: a descendant whose parent ends is
// handed to us (not to an outside reaper) when no nearer subreaper is left.
// The error number of a failed call.
[[nodiscard]] std::expected<void, int> become_child_subreaper();

// Kills every child of this process that no spawner of ours started (the
// descendants handed to us as their subreaper) and reaps those that have
// ended. How many were still alive, or the error of a failed scan of /proc.
// Never touches a child we started, which only its owner reaps.
[[nodiscard]] std::expected<std::size_t, SpawnError> end_adopted_children();

// The strongest isolation a child of this process can be given here, found
// once by starting one isolated child (and kept for the life of the
// process): own namespaces for root, else with a user namespace; none where
// the kernel or a container refuses them.
[[nodiscard]] ChildIsolation probe_child_isolation();

// The calling process's environment as "NAME=value" entries, in its order.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace zorbek::platform
