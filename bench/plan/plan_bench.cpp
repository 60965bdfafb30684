// Time per candidate to write a plan manifest of 10,000 ranked candidates
// (streamed to a sink) and to read it back in both settings: straight from
// text (`review`) and through a parsed document tree (`verify`). Prints the
// best of several rounds; the goal is under 2 microseconds per candidate
// each way.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/plan/consistency.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/target/changed_lines.hpp"
#include "core/ranking.hpp"

namespace {

using namespace zorbek;
using namespace zorbek::cli::plan;

// Builds one synthetic manifest in memory, writes it out as text, then times two readers on that
// text and the consistency checks on the manifest itself. The write step must come first, since it
// leaves behind the text that both readers use. Each step goes through `best_ns_per_candidate`,
// and a step that fails or reads back the wrong number of candidates aborts the program, so no
// time is printed for broken work.
constexpr std::size_t k_candidates = 10'000;
constexpr int k_rounds = 7;

class StringSink final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

std::string hex64(std::uint64_t n) {
  // Starts as 64 zeros and fills in hex digits from the right, four bits at a time, until n is
  // used up: 26 gives 62 zeros and then 1a, and 0 stays all zeros.
  std::string digits(64, '0');
  for (int i = 63; i >= 0 && n > 0; --i, n >>= 4) {
    digits[static_cast<std::size_t>(i)] = "0123456789abcdef"[n & 15U];
  }
  return digits;
}

PlanManifest build_manifest() {
  PlanManifest m;
  auto& p = m.normalized_config;
  p.root = "/srv/project";
  p.selection.root = p.root;
  p.selection.sources = {"src"};
  p.selection.changed = true;
  p.limits = {4,         10000,      20000,      {60, 0},    {120, 0},   core::MutantTimeout::automatic(),
              {3600, 0}, 1ULL << 30, 1ULL << 20, 1ULL << 32, 1ULL << 33, 1ULL << 20,
              256};
  p.test_argv = {{core::CommandArg::Kind::Unix, "python3", {}},
                 {core::CommandArg::Kind::Unix, "-m", {}},
                 {core::CommandArg::Kind::Unix, "pytest", {}}};
  p.operators = core::default_operator_set();
  const auto rows = core::operator_rows();
  std::vector<core::MutationCandidate> list;
  for (std::size_t i = 0; i < k_candidates; ++i) {
    core::MutationCandidate c;
    // The multiplier spreads the ids far apart, and the product stays well within 64 bits for i
    // below 10,000, so no two ids are equal. For i = 0 the id ends in 11, which is 17 in hex.
    c.id = "m1_" + hex64(i * 2654435761ULL + 17);
    c.sequence = i + 1;
    // Spreads the candidates over 40 modules, 250 in each.
    c.path = "src/pkg/module_" + std::to_string(i % 40) + ".py";
    c.span = {i * 37, 2};
    c.original = "a == b";
    c.replacement = "a != b";
    c.operator_name = std::string(rows[i % rows.size()].name);
    c.line = static_cast<std::uint32_t>(i % 900 + 1);
    c.column = static_cast<std::uint32_t>(i % 60);
    // Every third candidate, from i = 0 on, keeps the default symbol, so the manifest holds both
    // forms.
    if (i % 3 != 0) {
      c.symbol = "Service.handle_" + std::to_string(i % 25);
    }
    // Must follow the same formula as the source list below: a candidate of module 3 and the entry
    // for module 3 both carry `hex64(4)`.
    c.file_hash = hex64(i % 40 + 1);
    list.push_back(std::move(c));
  }
  for (std::size_t f = 0; f < 40; ++f) {
    m.sources.push_back({"src/pkg/module_" + std::to_string(f) + ".py", hex64(f + 1)});
  }
  m.candidates = core::rank_candidates(cli::target::ranking_lookup(p.selection, {}), std::move(list));
  return m;
}

template <class F>
double best_ns_per_candidate(F&& f) {
  // Starts above any real time, so the first round replaces it.
  double best = 1e300;
  for (int r = 0; r < k_rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    best = std::min(best, ns / static_cast<double>(k_candidates));
  }
  return best;
}

}  // namespace

int main() {
  const PlanManifest manifest = build_manifest();
  std::string text;
  const double write_ns = best_ns_per_candidate([&] {
    StringSink sink;
    // Reserving 8 MiB up front avoids regrowing the string while it stays within that size. The
    // sink is new in each round, so the reservation is part of the time measured.
    sink.out.reserve(8 << 20);
    if (!write_plan_manifest_line(sink, manifest)) {
      std::abort();
    }
    // Each round overwrites the text, and the last one's stays for the readers.
    text = std::move(sink.out);
  });
  const double text_ns = best_ns_per_candidate([&] {
    auto m = read_review_plan_manifest(text);
    if (!m || m->candidates.size() != k_candidates) {
      std::abort();
    }
  });
  const double tree_ns = best_ns_per_candidate([&] {
    auto m = read_saved_plan_manifest(text);
    if (!m || m->candidates.size() != k_candidates) {
      std::abort();
    }
  });
  const double check_ns = best_ns_per_candidate([&] {
    if (!validate_plan_manifest(manifest)) {
      std::abort();
    }
  });
  std::printf("plan manifest: %zu ranked candidates, %zu bytes\n", k_candidates, text.size());
  std::printf("write (streamed):           %8.1f ns per candidate\n", write_ns);
  std::printf("read from text (review):    %8.1f ns per candidate\n", text_ns);
  std::printf("read via tree (verify):     %8.1f ns per candidate\n", tree_ns);
  std::printf("consistency checks:         %8.1f ns per candidate\n", check_ns);
  return 0;
}
