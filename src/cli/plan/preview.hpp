#pragma once
// The verify preview: which candidates `verify --dry-run` would run, in which
// order, and how they were chosen. JSON (formats json and jsonl: one line,
// schema version 2) or text lines (format human). The text form escapes
// every control character of paths and texts, so a file name or a mutated
// string cannot rewrite the user's terminal.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/verification.hpp"
#include "core/run_config.hpp"
#include "core/verification_json.hpp"

namespace zorbek::cli::plan {

struct VerifyPreviewRow {
  std::string id;
  std::uint64_t rank = 0;
  std::uint64_t selection_order = 0;
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string operator_name;  // JSON key "operator"
  std::string original;
  std::string replacement;
  bool operator==(const VerifyPreviewRow&) const = default;
};

struct VerifyPreview {
  std::uint32_t schema_version = 2;
  std::string kind{"verify_preview"};
  std::uint32_t plan_schema_version = 0;
  std::uint32_t ranking_rule_version = 0;
  VerificationSelection verification_selection;
  std::optional<std::uint64_t> offset;  // top requests only
  std::uint64_t retained_candidates = 0;
  std::vector<VerifyPreviewRow> candidates;
  // Where the plan runs and what: nobody runs a command from a plan file
  // without having been shown it.
  std::string root;
  std::vector<std::string> test_command;
  bool operator==(const VerifyPreview&) const = default;
};

constexpr auto json_record(json::Tag<VerifyPreviewRow>) {
  using R = VerifyPreviewRow;
  return json::record<R>("VerifyPreviewRow", json::UnknownKeys::ignore, json::field("id", &R::id),
                         json::field("rank", &R::rank), json::field("selection_order", &R::selection_order),
                         json::field("path", &R::path, json::path), json::field("line", &R::line),
                         json::field("column", &R::column), json::field("operator", &R::operator_name),
                         json::field("original", &R::original), json::field("replacement", &R::replacement));
}
constexpr auto json_record(json::Tag<VerifyPreview>) {
  using P = VerifyPreview;
  return json::record<P>("VerifyPreview", json::UnknownKeys::ignore, json::field("schema_version", &P::schema_version),
                         json::field("kind", &P::kind), json::field("plan_schema_version", &P::plan_schema_version),
                         json::field("ranking_rule_version", &P::ranking_rule_version),
                         json::field("verification_selection", &P::verification_selection),
                         json::field("offset", &P::offset), json::field("retained_candidates", &P::retained_candidates),
                         json::field("candidates", &P::candidates), json::field("root", &P::root, json::path),
                         json::field("test_command", &P::test_command));
}

// One row per selected id, in order. For explicit ids `validated_ids` gives
// the order (that of the fresh discovery); otherwise the selection's list.
// Every id must be a candidate of the plan (checked before): a missing one
// is a fatal internal error.
VerifyPreview build_verify_preview(const PlanManifest& plan, const VerificationRequest& request, const SelectedIds& ids,
                                   const VerificationSelection& selection, std::span<const std::string> validated_ids);

// Writes the preview in `format`; returns the first sink failure.
[[nodiscard]] std::expected<void, std::error_code> write_verify_preview(json::Sink& sink, const VerifyPreview& preview,
                                                                        core::OutputFormat format);

// The text lines of the human form (each ending in "\n").
std::string verify_preview_text(const VerifyPreview& preview);

// A quoted string literal: \\ \" \t \r \n \0, \u{..} for other control and
// non-printable characters; invalid UTF-8 bytes as \x.. escapes.
std::string quoted_literal(std::string_view text);
// Plain text for terminals: control characters escaped as in quoted_literal,
// other text unchanged.
std::string terminal_safe(std::string_view text);
// A command line for terminals: each argument bare when it holds only
// letters, digits and "@%+=:,./_-", otherwise as a quoted_literal; joined
// with blanks.
std::string command_line_text(std::span<const std::string> argv);

}  // namespace zorbek::cli::plan
