// Best effort: each test process leads its own session and process group,
// its data segment is limited with RLIMIT_DATA, and the group is killed with
// killpg. A process that starts a session of its own leaves the group but not
// the tree: the test's root is made a child subreaper before exec, so what
// its tree loses stays its own while it runs, and we are one too, so that
// what is left when it ends comes to us and is killed at the test's end (only
// ended roots hand anything to us, so nothing of a running test is taken).
// No process limit is enforced, and without the run's isolation (job.hpp) a
// SIGKILL of ours leaves the sentinel only the process groups. The run
// reports this honestly as mode "best_effort".

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/job/job_internal.hpp"
#include "util/decimal.hpp"

namespace zorbek::platform {
namespace {

using namespace job_detail;

struct PortableState {
  ChildIsolation isolation = ChildIsolation::none;
  std::mutex lock;
  bool closed = false;
  std::set<pid_t> groups;  // process groups whose leader is not reaped yet
  int watch = -1;          // the sentinel's pipe, told of every change
};

// One line to the sentinel, under the state's lock. A line is far shorter
// than the pipe's atomic size; a sentinel that is gone (EPIPE) or a full pipe
// only loses the watch, never the run.
void tell_watch(PortableState& state, char sign, pid_t group) {
  if (state.watch < 0) {
    return;
  }
  const std::string line = fmt::format("{}{}\n", sign, group);
  while (::write(state.watch, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

// Whether a live (not zombie) process belongs to the process group, by a scan
// of /proc: the answer is the kernel's, not a guess from our own children.
std::expected<bool, ResourceError> group_has_live_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return std::unexpected(resource_os_error("scan processes", errno));
  }
  bool found = false;
  while (auto* entry = ::readdir(proc)) {
    auto pid = util::parse_unsigned_decimal<std::uint32_t>(entry->d_name, util::PlusSign::Refused);
    if (!pid) {
      continue;
    }
    auto text = read_file(fmt::format("/proc/{}/stat", *pid), "read process status");
    if (!text) {
      continue;  // ended meanwhile
    }
    auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) {
      continue;
    }
    std::string_view rest = std::string_view(*text).substr(close + 2);
    char state = rest[0];
    // Fields after the state: ppid, then pgrp.
    auto first = rest.find(' ');
    auto second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    auto third = second == std::string_view::npos ? second : rest.find(' ', second + 1);
    if (third == std::string_view::npos) {
      continue;
    }
    auto pgrp = util::parse_unsigned_decimal<std::uint32_t>(rest.substr(second + 1, third - second - 1),
                                                            util::PlusSign::Refused);
    if (pgrp && static_cast<pid_t>(*pgrp) == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

class PortableProcessJob final : public ProcessJob {
 public:
  PortableProcessJob(std::shared_ptr<PortableState> state, JobLimits limits)
      : state_(std::move(state)), limits_(limits) {}

  // The owner keeps the leader unreaped while this lives (see ProcessJob),
  // so the group id still names this group.
  ~PortableProcessJob() override {
    if (group_ && !empty_) {
      ::killpg(*group_, SIGKILL);
    }
    if (group_) {
      std::lock_guard guard(state_->lock);
      state_->groups.erase(*group_);
      tell_watch(*state_, '-', *group_);
    }
  }

  void prepare(SpawnRequest& request) const override {
    request.session = SessionMode::own_session;
    request.reaping = ChildReaping::subreaper;
    request.isolation = state_->isolation;
    if (limits_.memory_bytes < k_memory_unlimited) {
      request.resource_limits.push_back(ChildResourceLimit{RLIMIT_DATA, limits_.memory_bytes});
    }
  }

  std::expected<void, ResourceError> attach(pid_t pid) override {
    if (pid <= 0) {
      return std::unexpected(ResourceError{ResourceError::Kind::MissingProcessId, {}, 0, {}});
    }
    std::lock_guard guard(state_->lock);
    if (state_->closed) {
      return std::unexpected(ResourceError{ResourceError::Kind::BackendClosed, {}, 0, {}});
    }
    group_ = pid;
    state_->groups.insert(pid);
    tell_watch(*state_, '+', pid);
    return {};
  }

  std::expected<LimitHit, ResourceError> classify() override { return LimitHit::none; }

  std::expected<bool, ResourceError> terminate() override {
    if (!group_ || empty_) {
      return true;
    }
    if (::killpg(*group_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(resource_os_error("terminate process group", errno));
    }
    auto emptied = util::poll_until(job_retry_clock(), k_empty_check_budget, k_empty_check_interval,
                                    [this] { return group_gone(); });
    if (emptied && *emptied) {
      empty_ = true;
    }
    return emptied;
  }

  std::expected<bool, ResourceError> process_limit_exceeded() override { return false; }

  std::expected<bool, ResourceError> query_empty() override {
    if (!group_ || empty_) {
      return true;
    }
    auto live = group_has_live_member(*group_);
    if (!live) {
      return std::unexpected(live.error());
    }
    return !*live;
  }

 private:
  // One try of terminate: true when no member of the group lives and every
  // adopted child it left has been ended.
  std::expected<bool, ResourceError> group_gone() {
    auto live = group_has_live_member(*group_);
    if (!live) {
      return std::unexpected(live.error());
    }
    auto adopted = end_adopted_children();
    if (!adopted) {
      return std::unexpected(resource_own_error("end adopted processes", adopted.error().message));
    }
    return !*live && *adopted == 0;
  }

  std::shared_ptr<PortableState> state_;
  JobLimits limits_;
  std::optional<pid_t> group_;
  bool empty_ = false;
};

class PortableRunJob final : public RunJob {
 public:
  // Descendants that our test roots leave behind are handed to us; a
  // failure only means they go to an outside reaper, as without it.
  explicit PortableRunJob(ChildIsolation isolation) : RunJob(isolation), state_(std::make_shared<PortableState>()) {
    state_->isolation = isolation;
    std::ignore = become_child_subreaper();
  }
  ~PortableRunJob() override { std::ignore = terminate(); }

  JobMechanism mechanism() const override { return JobMechanism::portable; }

  std::expected<std::unique_ptr<ProcessJob>, ResourceError> create_process_job(const JobLimits& limits) override {
    if (auto guarded = check_spawn_guard(); !guarded) {
      return std::unexpected(guarded.error());
    }
    std::lock_guard guard(state_->lock);
    if (state_->closed) {
      return std::unexpected(ResourceError{ResourceError::Kind::BackendClosed, {}, 0, {}});
    }
    return std::make_unique<PortableProcessJob>(state_, limits);
  }

  // Kills every registered group; each leader is still unreaped.
  std::expected<void, ResourceError> terminate() override {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    std::optional<ResourceError> failure;
    for (pid_t group : state_->groups) {
      if (::killpg(group, SIGKILL) != 0 && errno != ESRCH && !failure) {
        failure = resource_os_error("terminate process group", errno);
      }
    }
    if (auto adopted = end_adopted_children(); !adopted && !failure) {
      failure = resource_own_error("end adopted processes", adopted.error().message);
    }
    if (failure) {
      return std::unexpected(*failure);
    }
    return {};
  }

  std::vector<std::string> group_directories() const override { return {}; }

  void set_group_watch(int watch) override {
    std::lock_guard guard(state_->lock);
    state_->watch = watch;
    for (pid_t group : state_->groups) {
      tell_watch(*state_, '+', group);
    }
  }

 private:
  std::shared_ptr<PortableState> state_;
};

}  // namespace

std::shared_ptr<RunJob> create_portable_run_job(ChildIsolation isolation) {
  return std::make_shared<PortableRunJob>(isolation);
}

}  // namespace zorbek::platform
