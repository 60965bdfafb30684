#pragma once
// A held child of ours from its start to its reap: the answers it owes on
// its way to its program (an init's word that it runs, the test handed to
// it, its word that it is in its groups, the exec), taken without blocking
// for an owner that waits on its own loop; its release, signals, drain and
// reap through its pidfd; and, for an init, the end of its program as the
// init passes it on.

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

class SystemHeldProcess final : public HeldProcess {
 public:
  SystemHeldProcess(pid_t pid, std::string program, UniqueFd pidfd, UniqueFd gate, UniqueFd report, UniqueFd out,
                    UniqueFd err, UniqueFd lifeline, bool own_session, std::shared_ptr<ChildSignals> signals)
      : pid_(pid),
        program_(std::move(program)),
        pidfd_(std::move(pidfd)),
        gate_(std::move(gate)),
        report_(std::move(report)),
        out_(std::move(out)),
        err_(std::move(err)),
        lifeline_(std::move(lifeline)),
        own_session_(own_session),
        signals_(std::move(signals)) {}

  ~SystemHeldProcess() override;

  pid_t pid() const override { return pid_; }

  // Where the child's answers start: an init's word that it runs (then its
  // user namespace is mapped and its mount namespace held), a word that a
  // child with groups to enter is in them, or none.
  void begin_answers(bool isolated, bool has_groups, bool user_namespace);

  // Hands an init made before its test that test: as much as the gate takes
  // now, the rest as the init reads it (`take_answer`). Its word that it has
  // moved to the test's directory, set its limits and entered its groups
  // (only then may it be counted as their member) is the answer due next.
  // An init that is gone, or gives up on the way, says why (if it can) when
  // it is released.
  std::expected<void, SpawnError> assign(const SpawnRequest& request);

  std::optional<ChildAnswerWait> awaited() const override;

  std::expected<bool, SpawnError> take_answer() override;

  std::expected<void, SpawnError> start_release() override;

  std::expected<void, SpawnError> send_signal(int signal, SignalTarget target) override;

  std::expected<ChildOutcome, SpawnError> wait_and_drain(const DrainLimits& limits) override;

  std::optional<std::pair<UniqueFd, UniqueFd>> take_output_pipes() override;

  int exit_descriptor() const override { return reaped_ ? -1 : pidfd_.get(); }

  std::expected<std::optional<ExitStatus>, SpawnError> peek_exit() override { return wait_nonblocking(WNOWAIT); }

  std::expected<std::optional<ExitStatus>, SpawnError> try_reap() override;

  bool reaped() const override { return reaped_; }

  std::optional<std::chrono::steady_clock::time_point> ended_at() const override { return ended_at_; }

  std::optional<std::uint32_t> left_behind() const override { return left_behind_; }

  bool copy_released() const override { return copy_released_; }

  bool ask_to_end() override;

 private:
  // Where the child is on its way to its program: saying it runs (an
  // init), being handed its test, saying it is in its groups, held for its
  // release, execing its program, or past that exec.
  enum class Phase { starting, handing, placing, held, executing, released };

  bool is_init() const { return lifeline_.valid(); }
  // Takes the word due on the gate; false while it has not come. A child
  // that is gone says no more: its word counts as in.
  bool take_word();
  // An init runs the held-child program: its files are its own now, so its
  // user namespace can be mapped from outside (the child shared our memory
  // until that exec, and so our not being dumpable, which made its files
  // root's), and its mount namespace held.
  std::expected<void, SpawnError> after_first_word();
  // Sends what the gate takes of the assignment, the groups' descriptors
  // with its first byte: whether it has all gone (or the init is gone).
  std::expected<bool, SpawnError> hand_over();
  // Reads what the report pipe holds: true once it has told how the exec
  // went (then, as `release`, its failure is the error).
  std::expected<bool, SpawnError> take_exec_report();
  // Once reaped, the init's namespace goes too, on the releasing thread.
  void mark_reaped();
  // How the child ended by waitid's record; for an init, how its program
  // ended as it passed that on, when it did.
  ExitStatus status_of(const siginfo_t& info);
  // waitid on the pidfd with WNOHANG and `extra`; nothing while the child runs.
  std::expected<std::optional<ExitStatus>, SpawnError> wait_nonblocking(int extra);
  // Waits at most `grace` for the child to end, then reaps it by its pidfd.
  std::expected<ExitStatus, SpawnError> reap_within(std::chrono::milliseconds grace);
  // Reads once from a readable stream; closes it at its end.
  std::expected<void, SpawnError> read_some(UniqueFd& fd, CapturedStream& stream, std::size_t cap);

  pid_t pid_;
  std::string program_;  // the path the child execs
  UniqueFd pidfd_;
  UniqueFd gate_;
  UniqueFd report_;
  UniqueFd out_;
  UniqueFd err_;
  // The write end of an init's lifeline: closed with this, or with our
  // process, it ends the init and its namespace.
  UniqueFd lifeline_;
  // Held from outside, the mount namespace is not torn down in the init's
  // exit (namespace_release.hpp).
  UniqueFd mount_namespace_;
  // An init's gate once released: its program's end comes back on it,
  // after its word that it runs unless that was read while it was held.
  UniqueFd end_record_;
  bool ready_read_ = false;
  Phase phase_ = Phase::held;
  bool user_namespace_ = false;
  // An assignment not yet taken by the init, from `outgoing_sent_` on, and
  // the descriptors that go with its first byte.
  std::string outgoing_;
  std::size_t outgoing_sent_ = 0;
  std::vector<UniqueFd> handed_groups_;
  int release_error_ = 0;  // of the send that let the child go
  ChildReport report_record_{};
  std::size_t report_have_ = 0;
  bool own_session_;
  std::shared_ptr<ChildSignals> signals_;
  bool reaped_ = false;
  bool started_ = false;                 // an init's program was started
  std::optional<ExitStatus> passed_on_;  // an init's word on its program's end
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::optional<std::uint32_t> left_behind_;
  bool copy_released_ = false;
  // An init given a directory under a cover, which it may release.
  bool may_release_copy_ = false;
};

}  // namespace zorbek::platform
