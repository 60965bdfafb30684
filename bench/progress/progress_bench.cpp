// Loads, validates and compares two reports of 100,000 mutants each, in
// JSON Lines and as JSON documents, and prints the time and the memory the
// measuring process grew by. Goals: <= 1 s for the pair, peak memory growth
// <= 4 times the two inputs' size.
//
// Without arguments it writes the reports into a fresh temporary directory
// and measures each pair in a child process of its own (so the peak memory
// is the loading's, not the writing's); `measure A B` measures one pair.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/progress/load_report.hpp"
#include "cli/report/json_document.hpp"
#include "core/report/compare_report.hpp"
#include "core/report_json.hpp"
#include "json/writer.hpp"
#include "util/hex.hpp"

namespace {

using namespace zorbek;
using core::MutationStatus;
using core::ProcessTermination;
namespace r = core::report;

// Shared by both generated runs and by the two limits that have to admit them. Each report holds 2
// * 100,000 + 3 = 200,003 events: a started and a finished event per mutant, plus run_started, the
// baseline and run_finished.
constexpr std::uint64_t k_mutants = 100000;

// Linux reports ru_maxrss in KiB, and as a high-water mark that never falls when memory is freed.
// The difference of two calls is therefore how far the peak rose between them, not what is in use
// now.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The id depends on the number alone, so mutant i has the same id in its started and finished
// events and in both runs. That is what lets mutants of the two reports be paired.
std::string mutant_id(std::uint64_t i) {
  std::string hex = util::to_hex(util::sha256(std::to_string(i)));
  return "m1_" + hex;
}

// The events of one run; `later` kills every survivor whose number ends in 1.
std::vector<core::OutputEvent> run_events(bool later) {
  std::vector<core::OutputEvent> events;
  std::uint64_t seq = 0;
  const std::string run_id = later ? "3c1d0f7e-8a9b-4c2d-9e1f-0a1b2c3d4e5f" : "0b5e3c9a-4f1d-4c2e-9a7b-1d2e3f4a5b6c";
  // Counts before it hands out the number, so run_started gets 1, the baseline 2, mutant i gets 3
  // + 2i and 4 + 2i, and run_finished gets 200,003. Call it once per event, in the order the
  // events are appended, or the numbers stop matching the order in the report.
  const auto header = [&] { return r::Header{r::k_schema_version, ++seq, run_id}; };
  r::RunStarted started;
  started.header = header();
  started.normalized_config.root = "/home/dev/project";
  // Limits a run can have: `progress` reads the configuration as a record.
  core::RunLimits& limits = started.normalized_config.limits;
  // The sizes below are powers of two: `1ULL << 30` is 1 GiB and `1ULL << 20` is 1 MiB. The ULL
  // matters for `8ULL << 30`, which is 2^33 and does not fit in 32 bits.
  limits.jobs = 4;
  limits.max_mutants = k_mutants;
  limits.max_candidates = k_mutants;
  limits.max_memory = 1ULL << 30;
  limits.max_output = 1ULL << 20;
  limits.max_copy_size = 1ULL << 30;
  limits.max_workspace_size = 8ULL << 30;
  limits.min_free_space = 64ULL << 20;
  limits.max_processes = 64;
  started.versions = {"linux", "0.1.0"};
  started.resource_control = {"linux_cgroup_v2", core::ResourceMode::hard};
  events.emplace_back(started);
  r::BaselineFinished baseline;
  baseline.header = header();
  baseline.termination = ProcessTermination::exit(0);
  baseline.output = core::OutputSpoolRef{"baseline", 100, 100};
  events.emplace_back(baseline);
  // Collects the status of each finished event, so that the summary's counts are computed from
  // what the report really contains.
  std::vector<MutationStatus> statuses;
  for (std::uint64_t i = 0; i < k_mutants; ++i) {
    r::MutantStarted begun;
    begun.header = header();
    begun.mutant_id = mutant_id(i);
    begun.mutant_sequence = i;
    events.emplace_back(begun);
    r::MutantFinished f;
    f.header = header();
    f.candidate.id = mutant_id(i);
    f.candidate.sequence = i;
    f.candidate.path = "src/package/module_" + std::to_string(i % 50) + ".py";
    f.candidate.span = {i * 7, 2};
    f.candidate.original = "==";
    f.candidate.replacement = "!=";
    f.candidate.operator_name = "compare_eq_ne";
    f.candidate.line = static_cast<std::uint32_t>(i % 900 + 1);
    f.candidate.column = 8;
    f.candidate.symbol = "Klass.method";
    f.candidate.file_hash = std::string(64, 'f');
    // Mutant 21 is divisible by 3 and ends in 1, so it survives in the first run and is killed in
    // the later one. Mutant 30 survives in both, mutant 31 is killed in both. Of 33,334 survivors
    // the later run kills 3,333 (21, 51, 81 and so on) and keeps 30,001.
    const bool survived = i % 3 == 0 && !(later && i % 10 == 1);
    f.status = survived ? MutationStatus::Survived : MutationStatus::Killed;
    // The exit code follows the status: 0 where the tests passed and the mutant survived, 1 where
    // it was killed.
    f.termination = ProcessTermination::exit(survived ? 0 : 1);
    f.elapsed_ms = 120;
    f.output = core::OutputSpoolRef{"5b1c0f4e-0a9e-4b4f-8f0d-2c1e9d8a7b6c", 512, 512};
    // Has to come before the move below, which leaves `f` unspecified.
    statuses.push_back(f.status);
    events.emplace_back(std::move(f));
  }
  r::RunFinished done;
  done.header = header();
  done.summary.counts = core::summarize_statuses(statuses);
  done.summary.complete = true;
  done.summary.exit_code = 1;
  events.emplace_back(std::move(done));
  return events;
}

class FileStream final : public cli::report::ReportStream {
 public:
  explicit FileStream(int fd) : sink_(fd) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override { return sink_.write(bytes); }
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  json::FdSink sink_;
};

// Returns true only if the file was opened, each event was written and the close succeeded. A
// document goes through the report writer, which gets `spool_dir` to work in; JSON Lines are
// serialized here, one event to a line.
bool write_report(const std::filesystem::path& path, const std::vector<core::OutputEvent>& events, bool document,
                  const std::filesystem::path& spool_dir) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  FileStream out(fd);
  bool ok = true;
  if (document) {
    auto writer = cli::report::JsonReportWriter::create(spool_dir);
    ok = writer.has_value();
    for (const auto& event : events) {
      // `ok` is tested first, so a writer that could not be created is never dereferenced, and
      // after a first failure nothing more is written.
      ok = ok && writer->write_event(event, out).has_value();
    }
  } else {
    std::string line;
    for (const auto& event : events) {
      // Clearing usually keeps the string's capacity, so one buffer serves all 200,003 lines.
      line.clear();
      json::Writer w(line);
      core::write_output_event(w, event);
      line.push_back('\n');
      ok = ok && out.write(line).has_value();
    }
  }
  // The close stands first in the condition so that the descriptor is closed even when an earlier
  // write failed.
  return ::close(fd) == 0 && ok;
}

// Runs in the child process, where the loads are the first large allocations. Returns 1 if either
// report fails to load, else 0, even when the pair was not compared; the printed line says so in
// that case.
int measure(const std::string& previous_path, const std::string& current_path) {
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto previous = cli::progress::load_progress_report(platform::real_sys(), previous_path);
  auto current = cli::progress::load_progress_report(platform::real_sys(), current_path);
  const auto loaded = std::chrono::steady_clock::now();
  if (!previous || !current) {
    // If both loads failed, only the error of the previous report is printed.
    std::fprintf(stderr, "load failed: %s\n", (!previous ? previous.error() : current.error()).display().c_str());
    return 1;
  }
  core::report::ProgressTracker tracker;
  tracker.patience = 3;
  const auto outcome = core::report::compare_report_pair(tracker, previous->report, current->report, true, 100);
  const auto end = std::chrono::steady_clock::now();
  const auto elapsed = end - start;
  // Sizes are read after the clock has stopped, so these file system calls are not part of the
  // measured time.
  const double input_mib =
      static_cast<double>(std::filesystem::file_size(previous_path) + std::filesystem::file_size(current_path)) /
      (1024.0 * 1024.0);
  // KiB / 1024 gives MiB, the unit of `input_mib`, so their quotient is the plain factor that the
  // memory goal is stated in.
  const double grown_mib = static_cast<double>(max_rss_kib() - rss_before) / 1024.0;
  // The tracker was empty before the one comparison above, so its entry is at index 0.
  const auto& c = tracker.comparisons.at(0);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User plus system time since the process began, not just since `start`. For example, 1 s and
  // 250,000 us make 1,250 ms. With several threads it can exceed the elapsed time.
  const double cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "  %.0f ms for the pair (%.0f ms loading and validating, %.0f ms comparing; %.0f ms of CPU in the "
      "process); inputs %.1f MiB, peak memory grew %.1f MiB (%.2fx); state %s, %llu improvements, %llu "
      "transitions kept%s\n",
      ms(elapsed), ms(loaded - start), ms(end - loaded), cpu_ms, input_mib, grown_mib, grown_mib / input_mib,
      std::string(core::report::progress_state_name(c.state)).c_str(), static_cast<unsigned long long>(c.improvements),
      static_cast<unsigned long long>(outcome.details ? outcome.details->transitions.size() : 0),
      outcome.relation ? "" : " (not compared)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "measure") {
    return measure(argv[2], argv[3]);
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "zorbek-progress-bench-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `pattern` must be a writable string and holds the real
  // directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(pattern);
  // Both event lists are built once and written in each format, so the two measurements cover the
  // same content.
  const auto before = run_events(false);
  const auto after = run_events(true);
  int status = 0;
  for (const bool document : {false, true}) {
    const std::string suffix = document ? ".json" : ".jsonl";
    const auto a = dir / ("before" + suffix);
    const auto b = dir / ("after" + suffix);
    if (!write_report(a, before, document, dir) || !write_report(b, after, document, dir)) {
      std::fprintf(stderr, "could not write the reports\n");
      status = 1;
      break;
    }
    std::printf("%s, %llu mutants each:\n", document ? "JSON documents" : "JSON Lines",
                static_cast<unsigned long long>(k_mutants));
    // The child prints to the same output. Without the flush, a heading still buffered here could
    // appear after the child's figures when the output is a pipe or a file.
    std::fflush(stdout);
    const std::string command = "'" + std::string(argv[0]) + "' measure '" + a.string() + "' '" + b.string() + "'";
    // A failed measurement makes the exit status 1 but the next format is still measured, while a
    // failed write above ends the loop.
    if (std::system(command.c_str()) != 0) {
      status = 1;
    }
  }
  // Being set is enough to keep the reports; the variable's value is not looked at.
  if (std::getenv("ZORBEK_BENCH_KEEP") == nullptr) {
    std::filesystem::remove_all(dir);
  } else {
    std::printf("reports kept in %s\n", dir.c_str());
  }
  return status;
}
