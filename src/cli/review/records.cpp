/*
 * Words review errors for the user, names the assessment and status values, and carries keys and
 * drafts to and from their stored JSON text. Two private templates do the JSON work for both
 * record types, and the four public functions at the end only pick the type. JSON names and
 * display names come from separate sources, so a new enum value has to be added to both.
 */
#include "cli/review/records.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace zorbek::cli::review {

// The returned view points into the error, so it must not outlive it.
std::optional<std::string_view> ReviewError::invalid_input_message() const {
  if (const auto* invalid = std::get_if<InvalidInput>(&value)) {
    return invalid->message;
  }
  return std::nullopt;
}

std::string review_error_display(const ReviewError& error) {
  return std::visit(util::Overloaded{
                        [](const ReviewError::InvalidInput& e) { return "invalid review input: " + e.message; },
                        [](const ReviewError::Revision& e) -> std::string {
                          // The cases return literals, so the lambda states its result type:
                          // std::visit needs the same type from every alternative.
                          switch (e.reason) {
                            case RevisionReason::SourceNotCurrent: return "candidate source is not current";
                            case RevisionReason::Conflict:
                              return "review revision conflict; read the current revision and retry";
                            case RevisionReason::Overflow: return "review revision overflow";
                          }
                          // Reached only with a value outside the enumerators, which then reads as
                          // a conflict.
                          return "review revision conflict; read the current revision and retry";
                        },
                        [](const ReviewError::Io& e) { return "review I/O failed: " + e.error.text(); },
                        [](const ReviewError::Json& e) { return "review JSON failed: " + e.error.render(); },
                        [](const ReviewError::Database& e) { return "review database failed: " + e.error.message; },
                        [](const ReviewError::SavedButOutputFailed& e) {
                          // The review is already stored in this case, so the text leads with
                          // that: for revision 3 it begins "review saved at revision 3", and the
                          // user knows to look before repeating the command.
                          return fmt::format(
                              "review saved at revision {}, but output failed: {}; read it with review show before "
                              "retrying",
                              e.revision, e.message);
                        },
                    },
                    error.value);
}

// The name comes from the enum's json_kind description, not from a list kept here.
std::string_view review_assessment_json_name(ReviewAssessment assessment) {
  static constexpr auto kind = json_kind(json::Tag<ReviewAssessment>{});
  return kind.name_of(assessment);
}

std::string_view review_status_json_name(ReviewStatus status) {
  static constexpr auto kind = json_kind(json::Tag<ReviewStatus>{});
  return kind.name_of(status);
}

std::string_view review_assessment_display_name(ReviewAssessment assessment) {
  switch (assessment) {
    case ReviewAssessment::Actionable: return "Actionable";
    case ReviewAssessment::NotUseful: return "NotUseful";
    case ReviewAssessment::SuspectedEquivalent: return "SuspectedEquivalent";
    case ReviewAssessment::NeedsInvestigation: return "NeedsInvestigation";
  }
  return "Actionable";
}

std::string_view review_status_display_name(ReviewStatus status) {
  switch (status) {
    case ReviewStatus::Current: return "Current";
    case ReviewStatus::Stale: return "Stale";
    case ReviewStatus::SourceUnavailable: return "SourceUnavailable";
    case ReviewStatus::IdentityConflict: return "IdentityConflict";
  }
  return "Current";
}

namespace {

template <class T>
ReviewResult<std::string> stored_json(const T& record) {
  std::string out;
  json::Writer w(out);
  write_review_record(w, record);
  // The writer replaces invalid UTF-8 instead of failing, so the count must be checked before the
  // text is returned; otherwise the stored record could differ from the one given.
  if (w.replaced_invalid_utf8() != 0) {
    return std::unexpected(ReviewError::json(json::ReadError{"text is not valid UTF-8", std::nullopt}));
  }
  return out;
}

template <class T>
ReviewResult<T> read_stored(std::string_view text) {
  // A text that cannot be read as T keeps the reader's error, wrapped as a Json review error.
  auto record = json::read_text<T>(text);
  if (!record) {
    return std::unexpected(ReviewError::json(std::move(record.error())));
  }
  return std::move(*record);
}

}  // namespace

ReviewResult<std::string> review_key_json(const ReviewKey& key) { return stored_json(key); }
ReviewResult<std::string> review_draft_json(const ReviewDraft& draft) { return stored_json(draft); }
ReviewResult<ReviewKey> read_review_key(std::string_view text) { return read_stored<ReviewKey>(text); }
ReviewResult<ReviewDraft> read_review_draft(std::string_view text) { return read_stored<ReviewDraft>(text); }

}  // namespace zorbek::cli::review
