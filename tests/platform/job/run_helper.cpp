// Usage: zorbek_job_run_helper <info-file> [portable]. Creates a run-wide
// group (the portable backend with "portable"), its sentinel and one test
// process (sleep) in it, writes the test process's pid and the group
// directories to <info-file> (one per line), then waits to be killed. Exit 3
// when no cgroup can be made.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/job/job.hpp"
#include "platform/job/sentinel.hpp"

using namespace zorbek::platform;

int main(int argc, char** argv) {
  if (auto code = sentinel_main(argc, argv)) {
    return *code;
  }
  if (argc != 2 && !(argc == 3 && std::string_view(argv[2]) == "portable")) {
    return 2;
  }
  std::expected<std::shared_ptr<RunJob>, ResourceError> run = create_portable_run_job();
  if (argc == 2) {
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
