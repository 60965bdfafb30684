#pragma once
// The review records: the identity of a reviewed candidate (`ReviewKey`, kept
// in candidates.key_json), one human assessment (`ReviewDraft`, kept in
// review_events.draft_json) with the files it was made against
// (`ArtifactReference`), a history entry (`ReviewEvent`), the two value sets
// `ReviewAssessment` and `ReviewStatus`, and `ReviewError`, the failure of
// every review operation.
//
// Writing is compact JSON with every key in declared order and absent
// optional values written as null. Reading accepts the object form or the
// array form of the values in key order, refuses unknown and repeated keys,
// and treats a missing run_id or report as absent. Checking what the values
// mean (limits, hash forms, identity) is the input checks' business, not the
// readers'.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/sqlite/sqlite.hpp"
#include "core/candidate.hpp"
#include "core/candidate_json.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/fd/handle_ops.hpp"

namespace zorbek::cli::review {

// ---- Failures -----------------------------------------------------------------

enum class RevisionReason : std::uint8_t { SourceNotCurrent, Conflict, Overflow };

// The failure of any review operation; `review_error_display` gives the text
// the review command prints.
struct ReviewError {
  struct InvalidInput {
    std::string message;
    bool operator==(const InvalidInput&) const = default;
  };
  struct Revision {
    RevisionReason reason = RevisionReason::Conflict;
    bool operator==(const Revision&) const = default;
  };
  struct Io {
    platform::IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    json::ReadError error;
    bool operator==(const Json&) const = default;
  };
  struct Database {
    sqlite::SqliteError error;
    bool operator==(const Database&) const = default;
  };
  struct SavedButOutputFailed {
    std::uint64_t revision = 0;
    std::string message;
    bool operator==(const SavedButOutputFailed&) const = default;
  };
  using Variant = std::variant<InvalidInput, Revision, Io, Json, Database, SavedButOutputFailed>;

  Variant value;

  static ReviewError invalid_input(std::string message) { return {InvalidInput{std::move(message)}}; }
  static ReviewError revision(RevisionReason reason) { return {Revision{reason}}; }
  static ReviewError io(platform::IoError error) { return {Io{std::move(error)}}; }
  static ReviewError json(json::ReadError error) { return {Json{std::move(error)}}; }
  static ReviewError database(sqlite::SqliteError error) { return {Database{std::move(error)}}; }
  static ReviewError saved_but_output_failed(std::uint64_t revision, std::string message) {
    return {SavedButOutputFailed{revision, std::move(message)}};
  }

  // The message of an InvalidInput, nullopt for the other variants.
  [[nodiscard]] std::optional<std::string_view> invalid_input_message() const;
  bool operator==(const ReviewError&) const = default;
};

// "invalid review input: ...", "review revision conflict; ...", "review I/O
// failed: ...", "review JSON failed: ...", "review database failed: ...",
// "review saved at revision N, but output failed: ...".
[[nodiscard]] std::string review_error_display(const ReviewError& error);

template <class T>
using ReviewResult = std::expected<T, ReviewError>;

// ---- Records ------------------------------------------------------------------

enum class ReviewAssessment : std::uint8_t { Actionable, NotUseful, SuspectedEquivalent, NeedsInvestigation };

// How a stored candidate stands against the current sources and report.
enum class ReviewStatus : std::uint8_t { Current, Stale, SourceUnavailable, IdentityConflict };

// "actionable" ... / "current" ...
[[nodiscard]] std::string_view review_assessment_json_name(ReviewAssessment assessment);
[[nodiscard]] std::string_view review_status_json_name(ReviewStatus status);
// "Actionable" ... / "Current" ...: the names used outside JSON.
[[nodiscard]] std::string_view review_assessment_display_name(ReviewAssessment assessment);
[[nodiscard]] std::string_view review_status_display_name(ReviewStatus status);

// A file an assessment refers to. A plan has no run ID.
struct ArtifactReference {
  std::string path;
  std::string content_hash;  // lowercase hex
  std::optional<std::string> run_id;
  bool operator==(const ArtifactReference&) const = default;
};

struct ReviewDraft {
  ReviewAssessment assessment = ReviewAssessment::Actionable;
  std::string reason;
  std::vector<std::string> evidence;
  std::uint64_t timestamp_ms = 0;  // milliseconds since 1970-01-01 00:00 UTC
  ArtifactReference plan;
  std::optional<ArtifactReference> report;
  bool operator==(const ReviewDraft&) const = default;
};

struct ReviewKey {
  std::string project;
  std::string candidate_id;  // the candidate's mutant ID
  core::CandidateDescriptor descriptor;
  bool operator==(const ReviewKey&) const = default;
};

// A candidate without events is at revision 0; its events count 1, 2, 3 ...
using ReviewRevision = std::uint64_t;

// One history entry; written as revision, then draft.
struct ReviewEvent {
  ReviewRevision revision = 0;
  ReviewDraft draft;
  bool operator==(const ReviewEvent&) const = default;
};

constexpr auto json_kind(json::Tag<ReviewAssessment>) {
  using A = ReviewAssessment;
  return json::enumeration<A>({{"actionable", A::Actionable},
                               {"not_useful", A::NotUseful},
                               {"suspected_equivalent", A::SuspectedEquivalent},
                               {"needs_investigation", A::NeedsInvestigation}});
}

constexpr auto json_kind(json::Tag<ReviewStatus>) {
  using S = ReviewStatus;
  return json::enumeration<S>({{"current", S::Current},
                               {"stale", S::Stale},
                               {"source_unavailable", S::SourceUnavailable},
                               {"identity_conflict", S::IdentityConflict}});
}

constexpr auto json_record(json::Tag<ArtifactReference>) {
  using R = ArtifactReference;
  return json::record<R>("ArtifactReference", json::UnknownKeys::reject, json::field("path", &R::path, json::path),
                         json::field("content_hash", &R::content_hash), json::field("run_id", &R::run_id));
}

constexpr auto json_record(json::Tag<ReviewDraft>) {
  using D = ReviewDraft;
  return json::record<D>("ReviewDraft", json::UnknownKeys::reject, json::field("assessment", &D::assessment),
                         json::field("reason", &D::reason), json::field("evidence", &D::evidence),
                         json::field("timestamp_ms", &D::timestamp_ms), json::field("plan", &D::plan),
                         json::field("report", &D::report));
}

constexpr auto json_record(json::Tag<ReviewKey>) {
  using K = ReviewKey;
  return json::record<K>("ReviewKey", json::UnknownKeys::reject, json::field("project", &K::project),
                         json::field("candidate_id", &K::candidate_id), json::field("descriptor", &K::descriptor));
}

constexpr auto json_record(json::Tag<ReviewEvent>) {
  using E = ReviewEvent;
  return json::record<E>("ReviewEvent", json::UnknownKeys::reject, json::field("revision", &E::revision),
                         json::field("draft", &E::draft));
}

// ---- Writing and reading --------------------------------------------------------

// Writes any of the records above onto `w` (for output documents). The JSON
// writer replaces invalid UTF-8 with U+FFFD; a caller that must not change a
// text checks `w.replaced_invalid_utf8()` afterwards, as the functions below do.
template <class T>
void write_review_record(json::Writer& w, const T& record) {
  json::write(w, record);
}

// The compact JSON text of a key or a draft, as stored. A text that is not
// valid UTF-8 (a path from the file system, typically) cannot be written
// unchanged, so it fails with `Json`.
[[nodiscard]] ReviewResult<std::string> review_key_json(const ReviewKey& key);
[[nodiscard]] ReviewResult<std::string> review_draft_json(const ReviewDraft& draft);

// Reads a stored key_json or draft_json; a failure is `Json`.
[[nodiscard]] ReviewResult<ReviewKey> read_review_key(std::string_view text);
[[nodiscard]] ReviewResult<ReviewDraft> read_review_draft(std::string_view text);

}  // namespace zorbek::cli::review
