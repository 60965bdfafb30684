#include "platform/job/sentinel.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/decimal.hpp"

namespace zorbek::platform {

struct Sentinel::State {
  std::mutex lock;
  std::string program;
  RunJob* run = nullptr;
  // Later sentinels are started by the system's spawner.
  SystemProcessSpawner respawner;
  std::unique_ptr<HeldProcess> child;
  UniqueFd watch;
};

namespace {

// Starts one sentinel for `state`'s run (its lock held) and tells the run of
// its pipe.
std::expected<void, ResourceError> launch_sentinel(Sentinel::State& state, ProcessSpawner& spawner) {
  RunJob& run = *state.run;
  auto dirs = run.group_directories();
  auto pipe = make_cloexec_pipe();
  if (!pipe) {
    return std::unexpected(resource_os_error("create sentinel pipe", pipe.error()));
  }
  SpawnRequest request;
  request.program = state.program;
  request.argv.push_back(state.program);
  request.argv.emplace_back(k_sentinel_marker);
  request.argv.emplace_back(job_mechanism_name(run.mechanism()));
  request.argv.insert(request.argv.end(), dirs.begin(), dirs.end());
  request.env = current_environment();
  request.working_directory = std::string(1, '/');
  request.stdin_mode = StdinMode::descriptor;
  request.stdin_descriptor = pipe->read.get();
  request.session = SessionMode::own_session;
  auto child = spawner.spawn_held(request);
  if (!child) {
    return std::unexpected(resource_own_error("start run sentinel", child.error().message));
  }
  if (auto released = (*child)->release(); !released) {
    return std::unexpected(resource_own_error("start run sentinel", released.error().message));
  }
  // Only the sentinel holds the read end now; only we hold the write end
  // (close-on-exec, so no test process inherits it).
  pipe->read.close();
  run.set_group_watch(pipe->write.get());
  state.child = std::move(*child);
  state.watch = std::move(pipe->write);
  return {};
}

}  // namespace

static std::expected<void, ResourceError> keep_sentinel_running(Sentinel::State& state);

std::expected<std::unique_ptr<Sentinel>, ResourceError> Sentinel::start(ProcessSpawner& spawner,
                                                                        const std::string& program, RunJob& run) {
  auto state = std::make_shared<State>();
  state->program = program;
  state->run = &run;
  {
    std::lock_guard hold(state->lock);
    if (auto launched = launch_sentinel(*state, spawner); !launched) {
      return std::unexpected(launched.error());
    }
  }
  run.set_spawn_guard([weak = std::weak_ptr<State>(state)]() -> std::expected<void, ResourceError> {
    auto alive = weak.lock();
    if (!alive) {
      return {};
    }
    return keep_sentinel_running(*alive);
  });
  return std::unique_ptr<Sentinel>(new Sentinel(std::move(state)));
}

static std::expected<void, ResourceError> keep_sentinel_running(Sentinel::State& state) {
  std::lock_guard hold(state.lock);
  if (state.run == nullptr) {
    return {};
  }
  if (state.child) {
    auto ended = state.child->peek_exit();
    if (ended && !ended->has_value()) {
      return {};
    }
    // Ended (a test may have killed it), or no longer to be asked: a new one
    // takes its place; this one is reaped if it has ended, else killed.
    std::ignore = state.child->try_reap();
    state.run->set_group_watch(-1);
    state.watch.close();
    state.child.reset();
  }
  if (auto launched = launch_sentinel(state, state.respawner); !launched) {
    return std::unexpected(resource_own_error(
        "restart run sentinel",
        "the run sentinel ended and a new one could not start: " + resource_error_text(launched.error())));
  }
  return {};
}

Sentinel::~Sentinel() {
  std::lock_guard hold(state_->lock);
  if (state_->run == nullptr) {
    return;
  }
  state_->run->set_spawn_guard({});
  state_->run->set_group_watch(-1);
  state_->watch.close();
  if (state_->child) {
    DrainLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::ignore = state_->child->wait_and_drain(limits);
  }
  state_->run = nullptr;
}

pid_t Sentinel::pid() const {
  std::lock_guard hold(state_->lock);
  return state_->child ? state_->child->pid() : -1;
}

namespace {

// Reads the announcements of the portable backend until the pipe ends and
// returns the groups still announced.
std::set<pid_t> read_announced_groups() {
  std::set<pid_t> groups;
  std::string pending;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    if (n < 0) {
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string_view line = std::string_view(pending).substr(0, end);
      if (line.size() > 1) {
        auto group = util::parse_unsigned_decimal<std::uint32_t>(line.substr(1), util::PlusSign::Refused);
        if (group && *group > 1) {
          if (line[0] == '+') {
            groups.insert(static_cast<pid_t>(*group));
          } else if (line[0] == '-') {
            groups.erase(static_cast<pid_t>(*group));
          }
        }
      }
      pending.erase(0, end + 1);
    }
  }
  return groups;
}

}  // namespace

std::optional<int> sentinel_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != k_sentinel_marker) {
    return std::nullopt;
  }
  if (argc < 3) {
    return 2;
  }
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view mechanism_name = argv[2];
  JobMechanism mechanism = JobMechanism::portable;
  for (auto candidate : {JobMechanism::cgroup_v2, JobMechanism::cgroup_v1}) {
    if (job_mechanism_name(candidate) == mechanism_name) {
      mechanism = candidate;
    }
  }
  if (mechanism == JobMechanism::portable) {
    if (mechanism_name != job_mechanism_name(JobMechanism::portable) || argc != 3) {
      return 2;
    }
    // Each group's leader stays unreaped while it is announced, so its id
    // still names that group when the pipe ends.
    for (pid_t group : read_announced_groups()) {
      ::killpg(group, SIGKILL);
    }
    return 0;
  }
  if (argc < 4) {
    return 2;
  }
  std::vector<std::string> dirs(argv + 3, argv + argc);
  char byte;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  // The groups may be gone already (a clean end removed them): that is fine.
  return kill_and_remove_groups(mechanism, dirs) ? 0 : 1;
}

}  // namespace zorbek::platform
