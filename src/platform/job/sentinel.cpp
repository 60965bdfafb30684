#include "platform/job/sentinel.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "util/decimal.hpp"

namespace zorbek::platform {

std::expected<std::unique_ptr<Sentinel>, ResourceError> Sentinel::start(ProcessSpawner& spawner,
                                                                        const std::string& program, RunJob& run) {
  auto dirs = run.group_directories();
  auto pipe = make_cloexec_pipe();
  if (!pipe) {
    return std::unexpected(resource_os_error("create sentinel pipe", pipe.error()));
  }
  SpawnRequest request;
  request.program = program;
  request.argv.push_back(program);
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
  return std::unique_ptr<Sentinel>(new Sentinel(std::move(*child), std::move(pipe->write), run));
}

Sentinel::~Sentinel() {
  run_->set_group_watch(-1);
  watch_.close();
  DrainLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::ignore = child_->wait_and_drain(limits);
}

pid_t Sentinel::pid() const { return child_->pid(); }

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
