// Runs the built zorbek binary on a generated project of 200 mutants whose
// test command takes about 100 ms (a shell script that sleeps 0.1 s and then
// checks that the target file is the original), at --jobs 1 and --jobs 8.
//
// Method:
// - The test command alone: it is run 20 times in the project (with the same
//   spawner the tool uses) and timed; its median is the test time T.
// - zorbek runs with --format jsonl, so each report event reaches this program
//   as a line the moment it is written; every line is stamped on arrival.
// - Throughput: mutants / (arrival of the last mutant_finished - arrival of
//   the first mutant_started). The physical limit is jobs / T; the ratio is
//   the throughput over the limit.
// - Per-mutant overhead beyond the test command, at --jobs 1 where mutants run
//   one after another: the cycle of mutant i is the time between the arrivals
//   of mutant i-1's and mutant i's mutant_finished; its overhead is cycle - T
//   (writing the mutation, starting and reaping the process, classifying,
//   restoring the file, reporting). The share of it spent outside the test
//   process is cycle - elapsed_ms (the report's own time of the process).
// - At every job count the report's elapsed_ms - T is shown as well: how much
//   longer the tool saw a test process live than the command takes alone.
// The machine's core count and load average are printed: on a loaded machine
// the figures say more about the load than about the tool.
//
// Usage: zorbek_bench_run_end_to_end [ZORBEK_BINARY]

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"
#include "platform/spawn/program_path.hpp"
#include "platform/spawn/spawn.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = zorbek::platform;
namespace json = zorbek::json;
using Clock = std::chrono::steady_clock;

constexpr int k_literals = 100;  // two neighbour mutants each
constexpr int k_mutants = 2 * k_literals;
constexpr int k_command_samples = 20;

struct Line {
  Clock::time_point arrival;
  std::string text;
};

struct RunRecord {
  int exit_code = 0;
  double wall_ms = 0;
  std::vector<Line> lines;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "zorbek_bench_run_end_to_end: %s\n", message.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    die(fmt::format("cannot write {}", path.string()));
  }
}

fs::path make_project(const fs::path& root) {
  fs::path project = root / "project";
  fs::create_directories(project / "src");
  fs::create_directories(project / "tests");
  std::string values;
  for (int i = 0; i < k_literals; ++i) {
    values += fmt::format("V{} = {}\n", i, i + 10);
  }
  write_file(project / "src" / "values.py", values);
  write_file(project / "tests" / "values.expected", values);
  write_file(project / "tests" / "check.sh", "sleep 0.1\nexec cmp -s src/values.py tests/values.expected\n");
  return project;
}

platform::SpawnRequest request_for(std::vector<std::string> argv, const fs::path& cwd,
                                   const std::vector<std::string>& env) {
  std::optional<std::string> program = argv.front();
  if (argv.front().find('/') == std::string::npos) {
    std::string search_path;
    for (const auto& entry : env) {
      if (entry.starts_with("PATH=")) {
        search_path = entry.substr(5);
      }
    }
    program = platform::find_program_on_path(argv.front(), search_path);
  }
  if (!program) {
    die(fmt::format("{} not found on PATH", argv.front()));
  }
  platform::SpawnRequest request;
  request.program = fs::absolute(*program).string();
  request.argv = std::move(argv);
  request.env = env;
  request.working_directory = cwd.string();
  request.stdin_mode = platform::StdinMode::null;
  return request;
}

double time_command(platform::ProcessSpawner& spawner, const platform::SpawnRequest& request) {
  auto start = Clock::now();
  auto outcome = platform::run_to_completion(spawner, request);
  auto end = Clock::now();
  if (!outcome || !outcome->status.success()) {
    die("the test command fails on the original project");
  }
  return ms_between(start, end);
}

// Runs zorbek and stamps every line of its standard output on arrival.
RunRecord run_zorbek(platform::ProcessSpawner& spawner, const platform::SpawnRequest& request) {
  RunRecord record;
  auto start = Clock::now();
  auto child = spawner.spawn_held(request);
  if (!child) {
    die("cannot start zorbek: " + child.error().message);
  }
  auto pipes = (*child)->take_output_pipes();
  if (!pipes || !(*child)->release()) {
    die("cannot release zorbek");
  }
  std::string pending;
  std::string errors;
  bool out_open = true;
  bool err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{pipes->first.get(), POLLIN, 0}, {pipes->second.get(), POLLIN, 0}};
    if (!out_open) {
      fds[0].fd = -1;
    }
    if (!err_open) {
      fds[1].fd = -1;
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      die("poll failed");
    }
    auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      auto got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 1) {
        errors.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        record.lines.push_back({now, pending.substr(0, end)});
        pending.erase(0, end + 1);
      }
    }
  }
  for (;;) {
    auto status = (*child)->try_reap();
    if (!status) {
      die("cannot reap zorbek: " + status.error().message);
    }
    if (*status) {
      record.exit_code = (*status)->exit_code();
      break;
    }
    pollfd exit_fd{(*child)->exit_descriptor(), POLLIN, 0};
    ::poll(&exit_fd, 1, -1);
  }
  record.wall_ms = ms_between(start, Clock::now());
  if (record.exit_code != 0) {
    die(fmt::format("zorbek exited with {} (all mutants should be killed):\n{}", record.exit_code, errors));
  }
  return record;
}

std::optional<double> number_of(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  if (value == nullptr || value->kind() != json::Kind::number) {
    return std::nullopt;
  }
  const auto& number = value->as_number();
  if (number.kind == json::Number::Kind::unsigned_int) {
    return static_cast<double>(number.unsigned_int);
  }
  return std::nullopt;
}

void report(int jobs, double test_ms, const RunRecord& record) {
  std::optional<Clock::time_point> first_started;
  std::vector<Clock::time_point> finished;
  std::vector<double> elapsed;
  for (const auto& line : record.lines) {
    auto event = json::parse_document(line.text);
    if (!event || event->kind() != json::Kind::object) {
      die("zorbek wrote a line that is not a JSON object: " + line.text);
    }
    const auto* kind = event->find("kind");
    if (kind == nullptr || kind->kind() != json::Kind::string) {
      continue;
    }
    if (kind->as_string() == "mutant_started" && !first_started) {
      first_started = line.arrival;
    } else if (kind->as_string() == "mutant_finished") {
      finished.push_back(line.arrival);
      elapsed.push_back(number_of(*event, "elapsed_ms").value_or(0));
    }
  }
  if (!first_started || finished.size() != static_cast<std::size_t>(k_mutants)) {
    die(fmt::format("expected {} finished mutants, saw {}", k_mutants, finished.size()));
  }
  double phase_ms = ms_between(*first_started, finished.back());
  double rate = static_cast<double>(finished.size()) / (phase_ms / 1000.0);
  double limit = static_cast<double>(jobs) / (test_ms / 1000.0);
  std::vector<double> lifetime_extra;
  for (double e : elapsed) {
    lifetime_extra.push_back(e - test_ms);
  }
  fmt::print("--jobs {}: zorbek wall {:.0f} ms, mutant phase {:.0f} ms\n", jobs, record.wall_ms, phase_ms);
  fmt::print("  throughput {:.2f} mutants/s, physical limit {:.2f} mutants/s, ratio {:.1f}%\n", rate, limit,
             100.0 * rate / limit);
  fmt::print("  report elapsed_ms - test time: p50 {:.1f} ms, p95 {:.1f} ms\n", percentile(lifetime_extra, 0.5),
             percentile(lifetime_extra, 0.95));
  if (jobs == 1) {
    std::vector<double> beyond;
    std::vector<double> outside;
    for (std::size_t i = 1; i < finished.size(); ++i) {
      double cycle = ms_between(finished[i - 1], finished[i]);
      beyond.push_back(cycle - test_ms);
      outside.push_back(cycle - elapsed[i]);
    }
    fmt::print("  per-mutant overhead beyond the test command: p50 {:.1f} ms, p95 {:.1f} ms\n", percentile(beyond, 0.5),
               percentile(beyond, 0.95));
    fmt::print("  of it outside the test process: p50 {:.1f} ms, p95 {:.1f} ms\n", percentile(outside, 0.5),
               percentile(outside, 0.95));
  } else {
    double slot = phase_ms * jobs / static_cast<double>(finished.size());
    fmt::print("  mean worker slot per mutant {:.1f} ms, overhead beyond the test command {:.1f} ms\n", slot,
               slot - test_ms);
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : ZORBEK_BINARY;
  if (::access(binary.c_str(), X_OK) != 0) {
    die(fmt::format("{} is not an executable", binary));
  }
  std::string pattern = (fs::temp_directory_path() / "zorbek-run-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    die("cannot create a temporary directory");
  }
  fs::path root = pattern;
  fs::path project = make_project(root);

  // The runs' workspaces go below the bench's own directory.
  auto env = platform::current_environment();
  std::erase_if(env,
                [](const std::string& entry) { return entry.starts_with("TMPDIR=") || entry.starts_with("ZORBEK_"); });
  env.push_back("TMPDIR=" + root.string());

  platform::SystemProcessSpawner spawner;
  auto command = request_for({"sh", "tests/check.sh"}, project, env);
  std::vector<double> samples;
  for (int i = 0; i < k_command_samples; ++i) {
    samples.push_back(time_command(spawner, command));
  }
  double test_ms = percentile(samples, 0.5);

  fmt::print("cores {}, load average before {}\n", std::thread::hardware_concurrency(), load_average());
  fmt::print("test command alone: p50 {:.1f} ms, p95 {:.1f} ms ({} runs)\n", test_ms, percentile(samples, 0.95),
             k_command_samples);
  for (int jobs : {1, 8}) {
    auto run = request_for({binary,
                            "run",
                            "--source",
                            "src",
                            "--allow-best-effort-memory",
                            "--min-free-space",
                            "64MiB",
                            "--max-mutants",
                            std::to_string(k_mutants),
                            "--jobs",
                            std::to_string(jobs),
                            "--mutant-timeout",
                            "60s",
                            "--total-timeout",
                            "30m",
                            "--format",
                            "jsonl",
                            "--",
                            "sh",
                            "tests/check.sh"},
                           project, env);
    auto record = run_zorbek(spawner, run);
    report(jobs, test_ms, record);
  }
  fmt::print("load average after {}\n", load_average());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
