// bench/discovery/typing_aliases [ALIASES] [FUNCTIONS] [LEVELS]: the cost of
// the flow analysis under many `typing` aliases. Generates, in memory, a
// module of ALIASES (default 2,000) module-level `import typing as alK` and
// FUNCTIONS (default 3,000) annotated functions, each a for loop holding
// LEVELS (default 8) nested try statements whose handlers pass; the same
// module with each function also rebinding one alias inside its innermost
// try (so its paths' states differ in that alias); and, as the reference in
// the same sitting, the module without the aliases. Each is analysed with
// type_nullable_add alone, on one thread, best of three; the bench prints
// each one's bytes, seconds, candidates and the bodies whose flow analysis
// passed its budget, and its time as a ratio to the reference's, with the
// machine's cores and load. Every alias is in force in every function, so
// without shared inherited facts every state the analysis carries holds
// them all.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/operators.hpp"
#include "cpython_ast_timing.hpp"
#include "discovery/discover_file.hpp"

namespace {

struct Shape {
  int aliases = 2'000;
  int functions = 3'000;
  int levels = 8;
  bool rebind = false;
};

std::string generate(const Shape& shape) {
  std::string text;
  for (int k = 0; k < shape.aliases; ++k) {
    text += fmt::format("import typing as al{}\n", k);
  }
  for (int f = 0; f < shape.functions; ++f) {
    text +=
        fmt::format("def f{}(items: list[int], limit: int) -> int:\n    total: int = 0\n    for item in items:\n", f);
    std::string indent = "        ";
    for (int level = 0; level < shape.levels; ++level) {
      text += fmt::format("{}try:\n{}    part{}: int = item + {}\n", indent, indent, level, level);
      indent += "    ";
    }
    if (shape.rebind && shape.aliases > 0) {
      text += fmt::format("{}al{} = item\n", indent, f % shape.aliases);
    }
    text += indent + "total += item\n";
    for (int level = 0; level < shape.levels; ++level) {
      indent.resize(indent.size() - 4);
      text += indent + "except ValueError:\n" + indent + "    pass\n";
    }
    text += "    return total\n";
  }
  return text;
}

struct Measured {
  std::size_t bytes = 0;
  double seconds = 1e30;
  std::size_t candidates = 0;
  std::size_t budget_skips = 0;
};

Measured measure(const Shape& shape) {
  const std::string text = generate(shape);
  zorbek::discovery::FileAnalysisRequest request;
  request.path = "aliases.py";
  request.operators.insert(zorbek::core::MutationOperator::type_nullable_add);
  Measured out;
  out.bytes = text.size();
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto analysis =
        zorbek::discovery::discover_file_candidates(request, text, zorbek::discovery::AnalysisCancellation::never());
    out.seconds =
        std::min(out.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!analysis) {
      fmt::print(stderr, "analysis failed\n");
      std::exit(1);
    }
    out.candidates = analysis->candidates.size();
    out.budget_skips = static_cast<std::size_t>(std::count_if(
        analysis->diagnostics.begin(), analysis->diagnostics.end(), [](const zorbek::discovery::AnalyzerDiagnostic& d) {
          return d.code == zorbek::discovery::PlanDiagnosticCode::flow_analysis_budget;
        }));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  if (argc > 1) {
    shape.aliases = std::atoi(argv[1]);
  }
  if (argc > 2) {
    shape.functions = std::atoi(argv[2]);
  }
  if (argc > 3) {
    shape.levels = std::atoi(argv[3]);
  }
  fmt::print("one thread; {} cores online; load average {}\n", sysconf(_SC_NPROCESSORS_ONLN),
             zorbek::bench::machine_load_text());
  Shape reference = shape;
  reference.aliases = 0;
  Shape rebinding = shape;
  rebinding.rebind = true;
  const Measured base = measure(reference);
  const auto report = [&](std::string_view name, const Measured& m) {
    fmt::print("{:<28} {:>9} bytes {:>8.3f} s {:>7} candidates {:>5} over budget  x{:.2f}\n", name, m.bytes, m.seconds,
               m.candidates, m.budget_skips, m.seconds / base.seconds);
  };
  report("no aliases (reference)", base);
  report(fmt::format("{} aliases", shape.aliases), measure(shape));
  report(fmt::format("{} aliases, one rebound", shape.aliases), measure(rebinding));
  return 0;
}
