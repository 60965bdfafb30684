/*
 * Takes one spawned child from its first answer to its reaping. A phase variable is the shared
 * state: starting, handing and placing lead to held, and a release leads through executing to
 * released. take_answer moves the phases on without waiting on a descriptor, and awaited names the
 * descriptor to poll before it is called again. The gate socket carries the child's words and its
 * assignment, the report pipe the outcome of the exec, and for an init the gate lives on after the
 * release to bring back the test program's end. Signals, waits and draining rest on the pidfd and
 * on a flag that bars further use once the child is reaped.
 */
#include "platform/spawn/held_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <tuple>

#include "platform/spawn/namespace_release.hpp"
#include "platform/spawn/spawn_error.hpp"
#include "platform/spawn/spawned_children.hpp"

namespace zorbek::platform {
namespace {

// waitid's idtype for a pidfd (linux/wait.h), not named by every libc header.
constexpr idtype_t k_p_pidfd = static_cast<idtype_t>(3);

// The number comes straight from the child's record. ChildStage has a fixed underlying type, so
// casting an unlisted value is defined; it matches no case and gets the general text at the end.
std::string_view stage_text(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::stdin_open: return "cannot open /dev/null for standard input";
    case ChildStage::redirect: return "cannot redirect child output";
    case ChildStage::session: return "cannot start a new session";
    case ChildStage::directory: return "cannot change to the working directory";
    case ChildStage::limits: return "cannot set a resource limit";
    case ChildStage::exec: return "";
    case ChildStage::held_program: return "cannot start the held child program";
    case ChildStage::isolation: return "cannot give the child namespaces of its own";
    case ChildStage::fork: return "cannot start the test process";
    case ChildStage::groups: return "cannot enter the test's control group";
    case ChildStage::started: break;
  }
  return "child setup failed";
}

// The interpreter a "#!" line names, read as the kernel reads it: from the
// file's first 256 bytes, after "#!" and any blanks, up to a blank, a NUL or
// the end of the line. Nothing for a file that is not a readable regular
// file or names none.
std::optional<std::string> script_interpreter(const std::string& path) {
  // Non-blocking: the file may have become a FIFO since the exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  // The type is checked on the open descriptor, not on the path, so the file examined is the one
  // read below.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::array<char, 256> head;
  ssize_t n;
  do {
    n = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A failed or empty read gives an empty view, which then fails the "#!" test like a file of
  // another kind.
  std::string_view line(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!line.starts_with("#!")) {
    return std::nullopt;
  }
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view blanks = " \t";
  auto start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  line.remove_prefix(start);
  // The length 3 keeps the NUL in the set of delimiters; built from the bare literal, the view
  // would stop before it. For "#! /bin/sh -e" the blank before the path is already gone, and the
  // cut at the next one leaves "/bin/sh".
  auto name = line.substr(0, line.find_first_of(std::string_view(" \t\0", 3)));
  return std::string(name);
}

// Whether an absolute path names each directory once: no empty, "." or
// ".." component, no trailing separator.
bool plain_absolute_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  // For "/a/b" the components are "a" at 1 and "b" at 3; then at becomes 5, past the size of 4,
  // and the loop ends. For "/a//b" the second round starts on a separator, finds an empty
  // component and refuses the path.
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    at = end + 1;
  }
  return true;
}

// Whether the working directory lies strictly below the covered directory,
// both plain absolute paths: only then is there a path to bind it back in
// at.
bool covers_working_directory(const SpawnRequest& request) {
  const std::string_view covered = request.covered_directory;
  const std::string_view directory = request.working_directory;
  // The separator must stand right after the covered path, or "/srv/ab" would count as below
  // "/srv/a". The size test comes first and keeps that index in range.
  return plain_absolute_path(covered) && plain_absolute_path(directory) && directory.size() > covered.size() + 1 &&
         directory.starts_with(covered) && directory[covered.size()] == '/';
}

std::expected<void, int> write_proc_file(pid_t pid, std::string_view name, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(errno);
  }
  ssize_t n;
  do {
    n = ::write(file.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A short write is an error and is not continued: the kernel takes an ID map in a single write,
  // so the rest could not follow.
  if (n != static_cast<ssize_t>(text.size())) {
    return std::unexpected(n < 0 ? errno : EIO);
  }
  return {};
}

// Our uid and gid, each mapped to itself alone, in the child's new user
// namespace; setgroups is denied first, as the kernel asks of a mapper
// without CAP_SETGID.
std::expected<void, int> write_identity_maps(pid_t pid) {
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  if (auto r = write_proc_file(pid, "setgroups", "deny"); !r) {
    return r;
  }
  // The fields are the first ID inside, the first ID outside and the length: for uid 1000 the line
  // is "1000 1000 1".
  if (auto r = write_proc_file(pid, "uid_map", uid + " " + uid + " 1\n"); !r) {
    return r;
  }
  return write_proc_file(pid, "gid_map", gid + " " + gid + " 1\n");
}

// The timeout for poll: -1 waits without end when there is no deadline, and 0 means the deadline
// has passed, which wait_and_drain takes as its cue to kill.
int poll_timeout_ms(const DrainLimits& limits) {
  if (!limits.deadline) {
    return -1;
  }
  auto left = *limits.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  // Rounded up, so that 0.3 ms left becomes 1 and not the 0 that stands for an expired deadline.
  // The cap below keeps the value within an int; a wait cut short by it just makes the caller's
  // loop compute a new one.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

SystemHeldProcess::~SystemHeldProcess() {
  if (!reaped_) {
    // Unreleased: closing the gate alone would do, but a kill is certain.
    // Nobody is left to hear of a failure here.
    std::ignore = send_signal(SIGKILL, SignalTarget::group);
    gate_.close();
    std::ignore = reap_within(k_default_kill_grace);
  }
  // If the reap above failed, mark_reaped has not run and the namespace is still held, so it is
  // let go here.
  release_mount_namespace(std::move(mount_namespace_));
}

void SystemHeldProcess::begin_answers(bool isolated, bool has_groups, bool user_namespace) {
  // An isolated child first says that it runs, one that only has groups to enter says when it is
  // in them, and one with neither sends no word and counts as held at once.
  phase_ = isolated ? Phase::starting : has_groups ? Phase::placing : Phase::held;
  user_namespace_ = user_namespace;
}

// Queues the test for an init that was started without one. The payload follows the order the
// protocol header sets out: the limits, then the texts, with the header put in front once the
// sizes are known.
std::expected<void, SpawnError> SystemHeldProcess::assign(const SpawnRequest& request) {
  std::string payload;
  for (const ChildResourceLimit& limit : request.resource_limits) {
    const AssignedLimit assigned{limit.resource, limit.value};
    payload.append(reinterpret_cast<const char*>(&assigned), sizeof assigned);
  }
  const std::size_t limit_bytes = payload.size();
  auto add_text = [&payload](std::string_view text) {
    payload.append(text);
    payload.push_back('\0');
  };
  add_text(request.working_directory);
  add_text(request.program);
  for (const std::string& argument : request.argv) {
    add_text(argument);
  }
  for (const std::string& entry : request.env) {
    add_text(entry);
  }
  add_text(covers_working_directory(request) ? std::string_view(request.covered_directory) : std::string_view());
  // Counts the texts with their NULs but not the limits. Directory "/w", program "/bin/t", the one
  // argument "t", no environment and no cover give 3 + 7 + 2 + 1 = 13.
  const std::size_t text_size = payload.size() - limit_bytes;
  // Tested before any member changes, so a refused request leaves no half-built assignment behind,
  // and before the sizes are narrowed to unsigned.
  if (text_size > k_assignment_text_limit || request.resource_limits.size() > k_assignment_limit_count) {
    return std::unexpected(SpawnError{E2BIG, "the test's arguments, environment or limits are too large"});
  }
  const Assignment header{static_cast<unsigned>(text_size),
                          static_cast<unsigned>(request.argv.size()),
                          static_cast<unsigned>(request.env.size()),
                          static_cast<unsigned>(request.resource_limits.size()),
                          static_cast<unsigned>(request.entered_groups.size()),
                          request.count_left_up_to};
  // The groups' descriptors are the caller's only for the spawn: the
  // assignment may go on after it, so it takes its own.
  for (const int fd : request.entered_groups) {
    // The lower bound of 3 keeps the duplicates off the numbers of the standard streams.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own.valid()) {
      return std::unexpected(os_error("cannot hand the child its test", errno));
    }
    handed_groups_.push_back(std::move(own));
  }
  may_release_copy_ = covers_working_directory(request);
  outgoing_.assign(reinterpret_cast<const char*>(&header), sizeof header);
  outgoing_ += payload;
  outgoing_sent_ = 0;
  program_ = request.program;
  // A child still in starting is left there: take_answer goes on to handing by itself once the
  // first word is in, because outgoing_ is no longer empty.
  if (phase_ == Phase::held) {
    phase_ = Phase::handing;
  }
  // Whether the hand-over is already complete does not matter here; the caller polls on what
  // awaited names and calls take_answer again.
  if (auto answered = take_answer(); !answered) {
    return std::unexpected(answered.error());
  }
  return {};
}

// The flag is true only while handing over, the one phase that waits for room to send and not for
// something to read.
std::optional<ChildAnswerWait> SystemHeldProcess::awaited() const {
  switch (phase_) {
    case Phase::starting:
    case Phase::placing: return ChildAnswerWait{gate_.get(), false};
    case Phase::handing: return ChildAnswerWait{gate_.get(), true};
    case Phase::executing: return ChildAnswerWait{report_.get(), false};
    case Phase::held:
    case Phase::released: break;
  }
  return std::nullopt;
}

// Returns false when the next step would have to wait, true once the child is held or released,
// and an error otherwise. With an assignment queued, one call may run from starting through
// handing and placing to held if the socket keeps up; without one, starting leads straight to
// held.
std::expected<bool, SpawnError> SystemHeldProcess::take_answer() {
  for (;;) {
    switch (phase_) {
      case Phase::starting: {
        if (!take_word()) {
          return false;
        }
        if (auto started = after_first_word(); !started) {
          return std::unexpected(started.error());
        }
        phase_ = outgoing_.empty() ? Phase::held : Phase::handing;
        continue;
      }
      case Phase::handing: {
        auto sent = hand_over();
        if (!sent) {
          return std::unexpected(sent.error());
        }
        if (!*sent) {
          return false;
        }
        // The init answers a second time once it has set itself up from the assignment, and
        // placing waits for that word.
        phase_ = Phase::placing;
        continue;
      }
      case Phase::placing:
        if (!take_word()) {
          return false;
        }
        phase_ = Phase::held;
        return true;
      case Phase::executing: return take_exec_report();
      case Phase::held:
      case Phase::released: return true;
    }
  }
}

std::expected<void, SpawnError> SystemHeldProcess::start_release() {
  if (phase_ == Phase::executing || phase_ == Phase::released) {
    return std::unexpected(SpawnError{EINVAL, "child was already released"});
  }
  if (phase_ != Phase::held) {
    return std::unexpected(SpawnError{EINVAL, "child has not answered its spawn"});
  }
  char go = 1;
  const ssize_t sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Kept, not returned: a child that died early may have left a report that says why, and
  // take_exec_report gives that precedence over this error.
  release_error_ = sent == 1 ? 0 : errno;
  // An init passes its program's end back on the gate; anyone else has no
  // more to say there.
  if (is_init()) {
    end_record_ = std::move(gate_);
  }
  gate_.close();
  // Read as it comes, never waited for here.
  const int flags = ::fcntl(report_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(report_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_error("cannot release child", errno));
  }
  phase_ = Phase::executing;
  return {};
}

std::expected<void, SpawnError> SystemHeldProcess::send_signal(int signal, SignalTarget target) {
  // After the reap the kernel may give the pid to another process, so a signal to its group could
  // strike a stranger.
  if (reaped_) {
    return std::unexpected(SpawnError{ESRCH, "child was already reaped"});
  }
  // Without a session of its own the child is not known to lead a group, so a request for the
  // group falls back to the one process behind the pidfd.
  auto sent = target == SignalTarget::group && own_session_ ? signals_->signal_group(pid_, signal)
                                                            : signals_->signal_process(pidfd_.get(), signal);
  // ESRCH counts as success: the target has already ended, which leaves nothing to signal.
  if (!sent && sent.error() != ESRCH) {
    return std::unexpected(os_error("cannot signal child", sent.error()));
  }
  return {};
}

bool SystemHeldProcess::ask_to_end() {
  // Only a running program's init reads its gate, and only one that may
  // release a copy has anything to gain over a kill from outside.
  if (!is_init() || !may_release_copy_ || !started_ || reaped_ || passed_on_ || !end_record_.valid()) {
    return false;
  }
  const char word = k_held_end_word;
  ssize_t sent;
  do {
    sent = ::send(end_record_.get(), &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // True says only that the word was queued. The init may still fail to act on it, so the caller
  // has to be ready to kill.
  return sent == 1;
}

std::optional<std::pair<UniqueFd, UniqueFd>> SystemHeldProcess::take_output_pipes() {
  if (!out_.valid() && !err_.valid()) {
    return std::nullopt;
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(out_), std::move(err_));
}

std::expected<std::optional<ExitStatus>, SpawnError> SystemHeldProcess::try_reap() {
  auto status = wait_nonblocking(0);
  // This wait consumes the child's exit status, so the object must be marked at once; a second
  // waitid would find no child.
  if (status && status->has_value()) {
    mark_reaped();
  }
  return status;
}

bool SystemHeldProcess::take_word() {
  char word = 0;
  ssize_t n;
  do {
    n = ::recv(gate_.get(), &word, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  // End of file and hard errors count as an answer too, so a child that died moves the phases on
  // and is not awaited for ever; its report or exit tells the rest. ready_read_ is true only for a
  // real byte, which status_of relies on.
  ready_read_ = n == 1;
  return true;
}

std::expected<void, SpawnError> SystemHeldProcess::after_first_word() {
  if (user_namespace_) {
    if (auto mapped = write_identity_maps(pid_); !mapped) {
      // The maps cannot be written for a child that has already ended. That is no error of the
      // mapping, and the child's own end is reported later.
      auto ended = peek_exit();
      if (!ended || !ended->has_value()) {
        return std::unexpected(os_error("cannot map the child's user namespace", mapped.error()));
      }
    }
  }
  mount_namespace_ = hold_mount_namespace(pid_, pidfd_.get());
  return {};
}

std::expected<bool, SpawnError> SystemHeldProcess::hand_over() {
  // Aligned for cmsghdr because the header is written into this buffer in place.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * k_held_group_limit)> control{};
  while (outgoing_sent_ < outgoing_.size()) {
    iovec part{outgoing_.data() + outgoing_sent_, outgoing_.size() - outgoing_sent_};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Descriptors travel with the first byte, so they are attached only while nothing has been
    // sent. A first try that found the socket full attaches them again on the next call.
    if (outgoing_sent_ == 0 && !handed_groups_.empty()) {
      const std::size_t bytes = sizeof(int) * handed_groups_.size();
      message.msg_control = control.data();
      // The space includes trailing padding and the length below does not: on 64-bit Linux three
      // descriptors take 12 bytes, which makes a length of 28 and a space of 32.
      message.msg_controllen = CMSG_SPACE(bytes);
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(bytes);
      auto* fds = reinterpret_cast<int*>(CMSG_DATA(rights));
      for (std::size_t i = 0; i < handed_groups_.size(); ++i) {
        fds[i] = handed_groups_[i].get();
      }
    }
    const ssize_t sent = ::sendmsg(gate_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    }
    // EPIPE and ECONNRESET mean the child has closed its end. The hand-over then counts as done,
    // so that the reason comes from the child's report or exit and not from this send.
    if (sent < 0 && errno != EPIPE && errno != ECONNRESET) {
      return std::unexpected(os_error("cannot hand the child its test", errno));
    }
    if (sent < 0) {
      break;
    }
    outgoing_sent_ += static_cast<std::size_t>(sent);
    // The message in flight holds its own references to the files, so our duplicates can be closed
    // now.
    handed_groups_.clear();
  }
  outgoing_.clear();
  // The text may run to 64 MiB, and clearing alone would keep that memory for the life of the
  // child.
  outgoing_.shrink_to_fit();
  handed_groups_.clear();
  return true;
}

// Gathers the report across calls: report_have_ remembers how much of the record has arrived, so a
// read that would block loses nothing.
std::expected<bool, SpawnError> SystemHeldProcess::take_exec_report() {
  auto* bytes = reinterpret_cast<char*>(&report_record_);
  while (report_have_ < sizeof report_record_) {
    const ssize_t n = ::read(report_.get(), bytes + report_have_, sizeof report_record_ - report_have_);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    }
    if (n <= 0) {
      break;
    }
    report_have_ += static_cast<std::size_t>(n);
  }
  report_.close();
  // Set for a failed start as well, since such a child still has to be waited for and
  // wait_and_drain demands this phase.
  phase_ = Phase::released;
  const bool started = report_have_ == 0;
  // An init that ended before its program started (a memory limit it
  // could not start under, say) writes no end record: its own exit tells.
  started_ = is_init() && started;
  if (report_have_ == sizeof report_record_ && !started) {
    const ChildReport& report = report_record_;
    SpawnError error = os_error(stage_text(report.stage), report.error_number);
    error.at_exec = report.stage == static_cast<int>(ChildStage::exec);
    // The kernel says ENOENT for a script whose interpreter is missing,
    // the script itself being there: the interpreter is what to name.
    if (error.at_exec && report.error_number == ENOENT) {
      if (auto interpreter = script_interpreter(program_)) {
        error.message = "bad interpreter " + *interpreter + ": " + error.message;
        error.interpreter = std::move(*interpreter);
      }
    }
    return std::unexpected(std::move(error));
  }
  if (release_error_ != 0) {
    return std::unexpected(os_error("cannot release child", release_error_));
  }
  return true;
}

// Both reaping paths, try_reap and reap_within, come through here. From then on reaped_ turns away
// signals, requests to end and further waits.
void SystemHeldProcess::mark_reaped() {
  reaped_ = true;
  forget_spawned_child(pid_);
  release_mount_namespace(std::move(mount_namespace_));
}

ExitStatus SystemHeldProcess::status_of(const siginfo_t& info) {
  // The init has ended: its record, if it wrote one, is there whole (one
  // short write on a stream socket).
  if (!passed_on_ && started_ && end_record_.valid()) {
    // The init's word that it runs comes first where nobody read it.
    const std::size_t skip = ready_read_ ? 0 : 1;
    // Zero-filled, so the copy below reads defined bytes even after a failed or short receive; the
    // size test then rejects them. With TestEnd at 24 bytes, 25 are expected when the first word
    // is still unread and 24 otherwise.
    std::array<char, 1 + sizeof(TestEnd)> received{};
    ssize_t n;
    do {
      n = ::recv(end_record_.get(), received.data(), skip + sizeof(TestEnd), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    end_record_.close();
    TestEnd end;
    // Copied, not cast: after a skipped byte the record is not aligned for its type.
    std::memcpy(&end, received.data() + skip, sizeof end);
    if (n == static_cast<ssize_t>(skip + sizeof end) &&
        (end.kind == TestEnd::exited || end.kind == TestEnd::signaled)) {
      // Remembered because the receive consumed the record; a later call returns the same status
      // from here.
      passed_on_ =
          ExitStatus{end.kind == TestEnd::exited ? ExitStatus::Kind::exited : ExitStatus::Kind::signaled, end.value};
      // The init read the monotonic clock, which steady_clock also counts on Linux, so the value
      // converts directly.
      ended_at_ = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end.ended_ns));
      if (end.left >= 0) {
        left_behind_ = static_cast<std::uint32_t>(end.left);
      }
      copy_released_ = end.copy_released == 1;
    }
  }
  if (passed_on_) {
    return *passed_on_;
  }
  // Waiting for WEXITED alone yields an exit or a death by signal, with or without a core dump;
  // si_status holds the code in the first case and the signal number in the second.
  return info.si_code == CLD_EXITED ? ExitStatus{ExitStatus::Kind::exited, info.si_status}
                                    : ExitStatus{ExitStatus::Kind::signaled, info.si_status};
}

std::expected<ExitStatus, SpawnError> SystemHeldProcess::reap_within(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    pollfd exit_watch{pidfd_.get(), POLLIN, 0};
    // Worked out anew each round, so interruptions do not stretch the grace. The clamp turns a
    // negative rest into 0, which still polls once, where a negative timeout would wait without
    // end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int ready = ::poll(&exit_watch, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready > 0) {
      break;
    }
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(os_error("cannot wait for child", errno));
    }
    if (ready == 0) {
      // reaped_ stays false here, so the destructor will kill and try to reap once more.
      return std::unexpected(
          SpawnError{ETIMEDOUT, "child did not end within " + std::to_string(grace.count()) + " ms of being killed"});
    }
  }
  siginfo_t info{};
  int rc;
  do {
    // The pidfd said the child has ended: this does not block.
    rc = ::waitid(k_p_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(os_error("cannot wait for child", errno));
  }
  mark_reaped();
  return status_of(info);
}

// The extra flags go to waitid; with WNOWAIT among them the child would stay waitable for a later
// reap.
std::expected<std::optional<ExitStatus>, SpawnError> SystemHeldProcess::wait_nonblocking(int extra) {
  if (reaped_) {
    return std::unexpected(SpawnError{ECHILD, "child was already reaped"});
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(k_p_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | extra);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(os_error("cannot wait for child", errno));
  }
  // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid tells
  // the two apart.
  if (info.si_pid == 0) {
    return std::optional<ExitStatus>();
  }
  return std::optional<ExitStatus>(status_of(info));
}

std::expected<void, SpawnError> SystemHeldProcess::read_some(UniqueFd& fd, CapturedStream& stream, std::size_t cap) {
  std::array<char, 65536> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return {};
    }
    return std::unexpected(os_error("cannot read child output", errno));
  }
  if (n == 0) {
    fd.close();
    return {};
  }
  auto count = static_cast<std::size_t>(n);
  // Reading goes on past the cap, so that a full pipe does not stall the child; only the surplus
  // is dropped. With a cap of 100 and 80 bytes kept, a read of 50 adds 50 to observed and 20 to
  // the bytes.
  stream.observed += count;
  if (stream.bytes.size() < cap) {
    stream.bytes.append(buffer.data(), std::min(count, cap - stream.bytes.size()));
  }
  return {};
}

std::expected<ChildOutcome, SpawnError> SystemHeldProcess::wait_and_drain(const DrainLimits& limits) {
  if (reaped_ || phase_ != Phase::released) {
    return std::unexpected(SpawnError{EINVAL, "child must be released and waited for once"});
  }
  ChildOutcome outcome;
  bool exited = false;
  // The child's exit alone does not end the loop: a descendant holding a pipe open keeps it going
  // until end of file or the deadline.
  while (out_.valid() || err_.valid() || !exited) {
    // poll skips negative descriptors. Once the exit is seen the pidfd is left out, because it
    // stays readable and would make every poll return at once.
    std::array<pollfd, 3> fds{
        {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {exited ? -1 : pidfd_.get(), POLLIN, 0}}};
    int timeout = poll_timeout_ms(limits);
    int ready = timeout == 0 ? 0 : ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error("cannot poll child", errno));
    }
    if (ready == 0 && timeout == 0) {
      outcome.deadline_expired = true;
      if (auto killed = send_signal(SIGKILL, SignalTarget::group); !killed) {
        return std::unexpected(killed.error());
      }
      break;
    }
    // A hang-up can arrive without POLLIN. It must still lead to a read, since the end of file
    // found there is what closes the descriptor.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto r = read_some(out_, outcome.out, limits.stdout_cap); !r) {
        return std::unexpected(r.error());
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto r = read_some(err_, outcome.err, limits.stderr_cap); !r) {
        return std::unexpected(r.error());
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      exited = true;
    }
  }
  // Descendants may still hold the pipes open: they are not drained further.
  out_.close();
  err_.close();
  // After a normal exit this returns at once; after a deadline kill the grace bounds how long the
  // end may take.
  auto status = reap_within(limits.kill_grace);
  if (!status) {
    return std::unexpected(status.error());
  }
  outcome.status = *status;
  return outcome;
}

}  // namespace zorbek::platform
