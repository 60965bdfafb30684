// The review command's input checks. The whole input is read as a run
// report (the report load and its checks), as a stored draft and as a
// stored key (each checked, and written back and read again as itself). Split
// at its first line "----", it is a source file and a candidate record: the
// candidate is judged against the source.
//
// With ZORBEK_FUZZ_WRITE_SEED=<directory> the target writes a stored draft,
// a stored key and a source with a candidate of it there, and exits.

#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/review/input.hpp"
#include "cli/review/input_records.hpp"
#include "cli/review/records.hpp"
#include "core/candidate.hpp"
#include "core/candidate_json.hpp"
#include "core/mutant_id.hpp"
#include "util/hash.hpp"
#include "fuzz_support.hpp"
#include "json/record.hpp"

using namespace zorbek;
using namespace zorbek::cli;

namespace {

// A refused report only has its error rendered. An accepted one is checked without a plan, and
// then each of its mutants is looked up in the index made from that same report.
void check_report(std::string_view text) {
  auto report = review::load_review_report("report.json", text);
  if (!report) {
    (void)report.error().display();
    return;
  }
  // Default-constructed, so the check gets an index that nothing was put into.
  const review::CandidateIndex no_plan;
  (void)review::check_review_report(*report, report->root, no_plan);
  const review::ReportIndex index = review::index_report(*report);
  for (const auto& mutant : report->mutants) {
    (void)review::review_execution_of(mutant.candidate, &index);
  }
}

// The same text is tried as both records, and a refusal as one does not keep it from being tried
// as the other. The round trip compares the values read, not the texts, so the input may be laid
// out differently from what the writer produces.
void check_records(std::string_view text) {
  if (auto draft = review::read_review_draft(text)) {
    (void)review::review_check_draft(*draft);
    auto written = review::review_draft_json(*draft);
    // A draft that cannot be written is passed over; only one that was written has to read back
    // equal.
    if (written) {
      auto again = review::read_review_draft(*written);
      if (!again || !(*again == *draft)) {
        fuzz::fault("a written draft does not read back as itself: " + *written);
      }
    }
  }
  // The key is checked against its own project, so the two project arguments cannot differ here.
  if (auto key = review::read_review_key(text)) {
    (void)review::review_check_stored_key(*key, key->project);
    auto written = review::review_key_json(*key);
    if (written) {
      auto again = review::read_review_key(*written);
      if (!again || !(*again == *key)) {
        fuzz::fault("a written key does not read back as itself: " + *written);
      }
    }
  }
}

// Both halves have to be accepted before the candidate is judged; either refusal ends the check
// quietly.
void check_source(std::string_view source_text, std::string_view candidate_text) {
  auto candidate = json::read_text<core::MutationCandidate>(candidate_text);
  if (!candidate) {
    return;
  }
  auto source = core::prepare_candidate_source(source_text);
  if (!source) {
    return;
  }
  (void)review::evaluate_candidate_source(*source, *candidate);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // A stream's failure state sticks, so this one test also catches a file that could not be
  // opened.
  if (!out) {
    fuzz::fault("seed: cannot write " + path);
  }
}

// The directory must already exist, because opening an output stream does not create it. Any
// failure ends in `fault`.
void write_seeds(const std::string& directory) {
  const std::string source = "def f(a, b):\n    return a + b\n";
  core::MutationCandidate candidate;
  candidate.sequence = 1;
  candidate.path = "pkg/a.py";
  // The first line and its break take bytes 0 to 12, so the second line starts at 13. The "+" is
  // at byte 26, which is 13 bytes into that line and gives the column below, counted from zero.
  // Changing `source` means working these out again.
  candidate.span = {26, 1};
  candidate.original = "+";
  candidate.replacement = "-";
  candidate.operator_name = "binary_add_sub";
  candidate.line = 2;
  candidate.column = 13;
  candidate.symbol = "f";
  candidate.file_hash = util::blake3_hex(source);
  // The id is derived from the candidate itself, so it is set after the other fields.
  candidate.id = core::stable_mutant_id(core::mutant_identity_of(core::candidate_descriptor_of(candidate)));
  std::string candidate_json;
  {
    json::Writer w(candidate_json);
    core::candidate_to_json(w, candidate);
  }
  // The separator has to stand on a line of its own for `split_two` to find it.
  write_file(directory + "/source_and_candidate", source + "\n----\n" + candidate_json);

  const std::string hash(64, 'a');
  review::ReviewDraft draft;
  draft.assessment = review::ReviewAssessment::SuspectedEquivalent;
  draft.reason = "same value both ways";
  draft.evidence = {"a", "tests/test_a.py"};
  draft.timestamp_ms = 1700000000123;
  draft.plan = {"plan.json", hash, std::nullopt};
  draft.report = review::ArtifactReference{"out/report.json", std::string(64, 'b'), "run-1"};
  auto draft_json = review::review_draft_json(draft);
  auto key_json = review::review_key_json(review::build_review_key("/project", candidate));
  // Both records are made before either file is written, so a failure here leaves neither of the
  // two behind.
  if (!draft_json || !key_json) {
    fuzz::fault("seed: cannot write the stored records");
  }
  write_file(directory + "/draft.json", *draft_json);
  write_file(directory + "/key.json", *key_json);
}

}  // namespace

// libFuzzer calls this once before the first input, so leaving through `exit` means no fuzzing
// starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = std::getenv("ZORBEK_FUZZ_WRITE_SEED")) {
    write_seeds(seed);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_report(text);
  check_records(text);
  const auto [source, candidate] = fuzz::split_two(text);
  check_source(source, candidate);
  return 0;
}
