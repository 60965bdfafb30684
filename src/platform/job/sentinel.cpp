#include "platform/job/sentinel.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zorbek::platform {

std::expected<std::unique_ptr<Sentinel>, ResourceError> Sentinel::start(ProcessSpawner& spawner,
                                                                        const std::string& program, const RunJob& run) {
  auto dirs = run.group_directories();
  if (dirs.empty()) {
    return std::unique_ptr<Sentinel>();
  }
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
  return std::unique_ptr<Sentinel>(new Sentinel(std::move(*child), std::move(pipe->write)));
}

Sentinel::~Sentinel() {
  watch_.close();
  DrainLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::ignore = child_->wait_and_drain(limits);
}

pid_t Sentinel::pid() const { return child_->pid(); }

std::optional<int> sentinel_main(int argc, char** argv) {
  if (argc < 2 || argv[1] != k_sentinel_marker) {
    return std::nullopt;
  }
  if (argc < 4) {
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
