// The saved-plan loader and its checks that need no project: the `verify`
// reader (tree, schema gate, record), the manifest's own consistency and
// the candidate selection of every request kind; the
// `review` reader from text; and the review's plan load from a file, which
// ties each candidate to its recorded source.

#include <string>
#include <vector>

#include "cli/plan/consistency.hpp"
#include "cli/plan/verification.hpp"
#include "cli/review/plan_load.hpp"
#include "fuzz_support.hpp"
#include "platform/fd/sys.hpp"

using namespace zorbek;
using namespace zorbek::cli;

namespace {

void select_each_way(const plan::PlanManifest& manifest) {
  const plan::PlanView view{manifest.candidates, manifest.truncated, manifest.normalized_config.limits.max_mutants};
  std::vector<plan::VerificationRequest> requests = {
      plan::TopRequest{3, std::nullopt, plan::TopPolicy::strict},
      plan::TopRequest{2, 1, plan::TopPolicy::diverse},
      plan::TopRequest{4, std::nullopt, plan::TopPolicy::line_diverse},
      plan::SampleRequest{7, 3},
  };
  plan::CandidateIdsRequest ids;
  for (std::size_t i = 0; i < manifest.candidates.size() && i < 2; ++i) {
    ids.ids.push_back(manifest.candidates[i].candidate.id);
  }
  ids.ids.push_back("m1_" + std::string(64, 'a'));
  requests.emplace_back(std::move(ids));
  for (const auto& request : requests) {
    auto selected = plan::select_verification_candidates(view, request);
    if (!selected) {
      (void)selected.error().display();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file("plan.json");
  const std::string_view text = fuzz::as_text(data, size);
  auto manifest = plan::read_saved_plan_manifest(text);
  if (manifest) {
    if (auto valid = plan::validate_plan_manifest(*manifest); valid) {
      select_each_way(*manifest);
    } else {
      (void)valid.error().display();
    }
  } else {
    (void)manifest.error().display();
  }
  auto for_review = plan::read_review_plan_manifest(text);
  if (for_review) {
    (void)plan::validate_plan_manifest(*for_review);
  }
  file.write(text);
  auto loaded = review::load_plan_for_review(platform::real_sys(), file.path());
  if (!loaded) {
    (void)loaded.error().display();
  }
  return 0;
}
