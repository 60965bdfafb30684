// Usage: zorbek_job_run_helper <info-file> [portable] [kill-sentinel].
// Creates a run-wide group (the portable backend with "portable"), its
// sentinel and one test process (sleep) in it, writes the test process's pid
// and the group directories to <info-file> (one per line), then waits to be
// killed. With "kill-sentinel" the first sentinel is killed, as a test could,
// before the test process's group is made. Exit 3 when no cgroup can be made.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/job/job.hpp"
#include "platform/job/sentinel.hpp"

using namespace zorbek::platform;

int main(int argc, char** argv) {
  if (auto code = sentinel_main(argc, argv)) {
    return *code;
  }
  bool portable = false;
  bool kill_sentinel = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "portable") {
      portable = true;
    } else if (flag == "kill-sentinel") {
      kill_sentinel = true;
    } else {
      return 2;
    }
  }
  if (argc < 2) {
    return 2;
  }
  std::expected<std::shared_ptr<RunJob>, ResourceError> run = create_portable_run_job();
  if (!portable) {
    const auto& placement = probe_cgroup_placement();
    if (!placement) {
      return 3;
    }
    run = create_cgroup_run_job(*placement);
    if (!run) {
      return 4;
    }
  }
  SystemProcessSpawner spawner;
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto sentinel = Sentinel::start(spawner, self, **run);
  if (!sentinel || !*sentinel) {
    return 5;
  }
  if (kill_sentinel) {
    const pid_t first = (*sentinel)->pid();
    ::kill(first, SIGKILL);
    // Ended, not reaped: a zombie.
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos || text.substr(close + 2, 1) == "Z") {
        break;
      }
      ::usleep(1000);
    }
  }
  auto job = (*run)->create_process_job(JobLimits{64u << 20, 64});
  if (!job) {
    return 6;
  }
  SpawnRequest request{"/bin/sleep", {"sleep", "1000"}, {}, {}, StdinMode::null, SessionMode::inherit};
  (*job)->prepare(request);
  auto child = spawner.spawn_held(request);
  if (!child || !(*job)->attach((*child)->pid()) || !(*child)->release()) {
    return 7;
  }
  std::string info = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(info);
    out << (*child)->pid() << "\n";
    for (const auto& dir : (*run)->group_directories()) {
      out << dir << "\n";
    }
  }
  std::filesystem::rename(info, argv[1]);
  for (;;) {
    ::pause();
  }
}
