#pragma once
// A saved plan loaded for `review`: read once within the input limit, read
// straight from its text, checked in itself, and each candidate tied to its
// recorded source file; the result also names the plan as the review store
// records it (canonical path and BLAKE3 of the bytes read).

#include <expected>
#include <string>

#include "cli/plan/manifest.hpp"
#include "cli/plan/plan_error.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::review {

struct ReviewPlan {
  plan::PlanManifest manifest;
  std::string plan_path;     // canonical
  std::string content_hash;  // BLAKE3 of the file's bytes, 64 lowercase hex digits
  std::string project_root;  // the configured root, canonical, valid UTF-8
};

// Reads no project source; every failure is plan.manifest.invalid.
[[nodiscard]] std::expected<ReviewPlan, plan::PlanError> load_plan_for_review(platform::Sys& sys,
                                                                              const std::string& plan_path);

}  // namespace zorbek::cli::review
