/*
 * Builds the preview of a verification from the plan and the chosen ids, then writes it as text or
 * JSON. `build_verify_preview` copies what it needs into a value of its own, and both output forms
 * are made from that value, so they show the same rows in the same order.
 */
#include "cli/plan/preview.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/config_json.hpp"
#include "core/verification_json.hpp"
#include "util/escape.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::plan {
namespace {

// The result refers either into `ids` or to `scratch`, so both must outlive its use; `scratch` is
// filled only when `ids` holds no list of its own.
const std::vector<std::string>& listed_ids(const SelectedIds& ids, std::span<const std::string> validated,
                                           std::vector<std::string>& scratch) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&ids)) {
    return *list;
  }
  scratch.assign(validated.begin(), validated.end());
  return scratch;
}

}  // namespace

std::string quoted_literal(std::string_view text) { return util::escaped(text, util::k_quoted_literal); }

std::string terminal_safe(std::string_view text) { return util::escaped(text, util::k_terminal_text); }

// The arguments `run`, `-k`, `a b` give `run -k "a b"`. An empty argument is quoted as well, or it
// would vanish from the line; for the same reason a non-empty `out` is a sound test for the
// separating blank.
std::string command_line_text(std::span<const std::string> argv) {
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) {
      out += ' ';
    }
    out += !arg.empty() && std::all_of(arg.begin(), arg.end(), bare) ? arg : quoted_literal(arg);
  }
  return out;
}

VerifyPreview build_verify_preview(const PlanManifest& plan, const VerificationRequest& request, const SelectedIds& ids,
                                   const VerificationSelection& selection, std::span<const std::string> validated_ids) {
  VerifyPreview preview;
  preview.plan_schema_version = plan.schema_version;
  preview.ranking_rule_version = plan.ranking_rule_version;
  preview.retained_candidates = plan.candidates.size();
  // A top request without an offset shows 0; other requests leave the field unset, which the text
  // form prints as "null".
  if (const auto* top = std::get_if<TopRequest>(&request)) {
    preview.offset = top->offset.value_or(0);
  }
  preview.verification_selection = selection;
  preview.root = plan.normalized_config.root;
  // The manifest checks refused a command that is not in Unix form.
  preview.test_command = core::unix_argv(plan.normalized_config.test_argv).value_or(std::vector<std::string>{});
  std::vector<std::string> scratch;
  const auto& order = listed_ids(ids, validated_ids, scratch);
  // Only the listed candidates are indexed: a plan holds far more.
  const std::unordered_set<std::string_view> listed(order.begin(), order.end());
  std::map<std::string_view, const RankedPlanCandidate*> by_id;
  for (const auto& c : plan.candidates) {
    if (listed.contains(c.candidate.id)) {
      by_id.emplace(c.candidate.id, &c);
    }
  }
  std::uint64_t counter = 0;
  // Rows follow `order`, not the plan's order, and the counter is raised before use, so
  // `selection_order` starts at 1 while `rank` keeps the plan's value.
  for (const auto& id : order) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      util::fatal_internal("no entry found for key");
    }
    const auto& c = it->second->candidate;
    // The values are matched to the fields of `VerifyPreviewRow` by position; a change to the
    // field order there must be made here too.
    preview.candidates.push_back(
        {c.id, it->second->rank, ++counter, c.path, c.line, c.column, c.operator_name, c.original, c.replacement});
  }
  return preview;
}

std::string verify_preview_text(const VerifyPreview& preview) {
  const auto& s = preview.verification_selection;
  std::string out = fmt::format(
      "verify preview: mode={} policy={} requested={} selected={} scope={} plan_truncated={} offset={} "
      "retained_candidates={}\n",
      core::verification_mode_name(s.mode), core::verification_policy_name(s.policy), s.requested, s.selected,
      core::verification_scope_name(s.scope), s.plan_truncated ? "true" : "false",
      preview.offset ? std::to_string(*preview.offset) : std::string("null"), preview.retained_candidates);
  out +=
      fmt::format("root: {}\ntest command: {}\n", terminal_safe(preview.root), command_line_text(preview.test_command));
  if (s.sampling) {
    out += fmt::format("sample: population={} seed={} (preview only; no outcomes)\n", s.sampling->population,
                       s.sampling->seed);
  }
  // Paths and names are only escaped, but the original and replacement are quoted, so that empty
  // text and outer blanks stay visible around the arrow.
  for (const auto& row : preview.candidates) {
    out += fmt::format("{}: {} rank={} {}:{}:{} operator={} {} -> {}\n", row.selection_order, terminal_safe(row.id),
                       row.rank, terminal_safe(row.path), row.line, row.column, terminal_safe(row.operator_name),
                       quoted_literal(row.original), quoted_literal(row.replacement));
  }
  return out;
}

std::expected<void, std::error_code> write_verify_preview(json::Sink& sink, const VerifyPreview& preview,
                                                          core::OutputFormat format) {
  if (format == core::OutputFormat::human) {
    return sink.write(verify_preview_text(preview));
  }
  {
    // The writer is finished, and its failure returned, before the line feed goes straight to the
    // sink; the inner block ends its life before that last write.
    json::Writer w(sink);
    json::write(w, preview);
    ZORBEK_TRY(w.finish());
  }
  return sink.write("\n");
}

}  // namespace zorbek::cli::plan
