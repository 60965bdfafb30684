#pragma once
// A small Python project in a temporary directory and the plan that
// `zorbek plan --source pkg` writes for it, built by the plan pipeline
// itself; and run reports of that plan written by the program's report
// writers.

#include <string>
#include <string_view>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "core/candidate.hpp"
#include "core/status.hpp"
#include "json/writer.hpp"
#include "support/string_sink.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::review::testing {

inline constexpr std::string_view k_module_a =
    "def price(a, b):\n"
    "    if a == b:\n"
    "        return a + b\n"
    "    return a - b\n";
inline constexpr std::string_view k_module_b =
    "def check(x):\n"
    "    return x > 3\n";

using zorbek::testing::StringSink;

class ReviewProject {
 public:
  ReviewProject();

  [[nodiscard]] std::string root() const { return dir_.path().string(); }
  [[nodiscard]] std::string path(std::string_view relative) const { return (dir_.path() / relative).string(); }
  std::string write(std::string_view relative, std::string_view contents) const {
    return dir_.write(relative, contents).string();
  }
  [[nodiscard]] const plan::PlanManifest& manifest() const { return manifest_; }
  [[nodiscard]] const core::MutationCandidate& candidate(std::size_t i) const {
    return manifest_.candidates.at(i).candidate;
  }
  // The first candidate of `relative`.
  [[nodiscard]] const core::MutationCandidate& candidate_in(std::string_view relative) const;
  // Writes `manifest` as the plan file under out/ and returns its path.
  std::string save_plan(const plan::PlanManifest& manifest, std::string_view name = "plan.json") const;
  std::string save_plan() const { return save_plan(manifest_); }
  // The plan of the project as it is now.
  [[nodiscard]] plan::PlanManifest rebuild_plan() const;

  // A complete schema-4 document of a run of the plan with a passing
  // baseline: one record per given candidate with its status.
  struct Outcome {
    const core::MutationCandidate* candidate;
    core::MutationStatus status;
  };
  [[nodiscard]] std::string report(const std::vector<Outcome>& outcomes, bool complete = true) const;

 private:
  zorbek::testing::TempDir dir_;
  plan::PlanManifest manifest_;
};

}  // namespace zorbek::cli::review::testing
