// Writes 100,000 mutant_finished events (between a run_started and a
// run_finished) in each report format to /dev/null and prints the rate.
// Goals: >= 1,000,000 events/s for JSON Lines, <= 2 us per event for the
// JSON document, memory flat in the number of events for JSON Lines.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cli/report/output.hpp"

namespace {

using namespace zorbek;
using namespace zorbek::core;

// Counts only the mutant_finished events of the timed loop, and is the divisor for the printed
// rates.
constexpr std::uint64_t k_events = 100000;

report::Header header(std::uint64_t seq) {
  return {report::k_schema_version, seq, "0b5e3c9a-4f1d-4c2e-9a7b-1d2e3f4a5b6c"};
}

report::MutantFinished mutant(std::uint64_t seq) {
  report::MutantFinished f;
  f.header = header(seq);
  f.candidate.id = "m1_" + std::string(64, 'a');
  f.candidate.sequence = seq;
  f.candidate.path = "src/package/module_" + std::to_string(seq % 50) + ".py";
  f.candidate.span = {seq * 7, 2};
  f.candidate.original = "==";
  f.candidate.replacement = "!=";
  f.candidate.operator_name = "compare_eq";
  f.candidate.line = static_cast<std::uint32_t>(seq % 900 + 1);
  f.candidate.column = 8;
  f.candidate.symbol = "Klass.method";
  f.candidate.file_hash = std::string(64, 'f');
  f.status = seq % 3 == 0 ? MutationStatus::Survived : MutationStatus::Killed;
  f.termination = ProcessTermination::exit(seq % 3 == 0 ? 0 : 1);
  f.elapsed_ms = 120;
  f.output = OutputSpoolRef{"5b1c0f4e-0a9e-4b4f-8f0d-2c1e9d8a7b6c", 512, 512};
  return f;
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Takes bytes without a system call: the writers' own cost.
class Discard final : public cli::report::ReportStream {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    total_ += bytes.size();
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  std::size_t total_ = 0;
};

// Measures one format. With `syscalls` the bytes go to /dev/null through a descriptor, without it
// they are only counted, so the difference between the two figures is the cost of the write calls.
void run(const char* name, OutputFormat format, const std::filesystem::path& dir, bool syscalls) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Called twice below, because the output takes two streams, and each call makes a separate
  // object.
  auto stream = [&]() -> std::unique_ptr<cli::report::ReportStream> {
    if (syscalls) {
      return std::make_unique<cli::report::FdReportStream>(null_fd);
    }
    return std::make_unique<Discard>();
  };
  cli::report::ReportOutput sink{std::move(*cli::report::open_report_output(format, dir)), stream(), stream()};
  report::RunStarted started;
  started.header = header(0);
  // Effect ids rise by one per written event: 1 here, 2 to 100,001 in the loop, and 100,002 for
  // run_finished.
  std::ignore = cli::report::write_report_event(sink, started, EffectId{1});
  // Events are built before the clock starts: only writing is measured.
  std::vector<OutputEvent> events;
  // A set of 1,000 events is reused in turn, which keeps the input small and lets the memory
  // figure reflect the writers. At i = 1000 the loop is back at the first event, so header numbers
  // repeat while effect ids go on rising.
  events.reserve(1000);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    events.emplace_back(mutant(i + 1));
  }
  // Taken after the events are built, so their memory does not count as growth.
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < k_events; ++i) {
    if (!cli::report::write_report_event(sink, events[i % events.size()], EffectId{i + 2})) {
      std::fprintf(stderr, "%s: write failed\n", name);
      return;
    }
  }
  report::RunFinished finished;
  finished.header = header(k_events + 1);
  // Inside the timed part, so work that a format leaves until the last event is counted. Closing
  // the output is not.
  std::ignore = cli::report::write_report_event(sink, finished, EffectId{k_events + 2});
  const auto end = std::chrono::steady_clock::now();
  std::ignore = cli::report::close_report_output(sink);
  const double secs = std::chrono::duration<double>(end - start).count();
  // 0.1 s in all would print as 1,000,000 events/s and 1.000 us/event.
  std::printf("%-6s %-14s %8.0f events/s  %6.3f us/event  max RSS +%ld KiB\n", name,
              syscalls ? "/dev/null" : "no syscalls", static_cast<double>(k_events) / secs,
              secs * 1e6 / static_cast<double>(k_events), max_rss_kib() - rss_before);
  ::close(null_fd);
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorbek-report-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  // The peak memory of the process never falls, so each run shows only its growth beyond all
  // earlier ones. JSON Lines goes first, so its first figure is not hidden by another format's
  // peak; changing the order changes what the memory column means.
  for (bool syscalls : {true, false}) {
    run("jsonl", OutputFormat::jsonl, dir, syscalls);
    run("json", OutputFormat::json, dir, syscalls);
    run("human", OutputFormat::human, dir, syscalls);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
