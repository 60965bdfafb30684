/*
 * Runs the list, show and record subcommands, each of which ends by writing one document to the
 * sink. All of them begin in common_start, which loads the plan, checks the store's paths, indexes
 * the candidates and reads the report if one was given. List and show then read the stored
 * history, while record first requires a current source and appends one event. write_document
 * joins plan, sources, report and history by candidate ID. It works on pointers and views, so what
 * an action loaded must outlive that call.
 */
#include "cli/review/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/review/events.hpp"
#include "cli/review/identity.hpp"
#include "cli/review/input.hpp"
#include "cli/review/input_records.hpp"
#include "cli/review/output.hpp"
#include "cli/review/plan_load.hpp"
#include "cli/session/run_lock.hpp"
#include "util/hash.hpp"
#include "util/overloaded.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::review {
namespace {

using platform::IoError;
using platform::ManagedObjectIdentity;

ReviewError invalid(std::string message) { return ReviewError::invalid_input(std::move(message)); }

// The reading and the recording actions hand the store these same two checks, so both open it
// under one set of rules.
ReviewRecordChecks record_checks() { return ReviewRecordChecks{review_check_draft, review_check_stored_key}; }

ReviewAssessment assessment_of(args::ReviewAssessment assessment) {
  switch (assessment) {
    case args::ReviewAssessment::Actionable: return ReviewAssessment::Actionable;
    case args::ReviewAssessment::NotUseful: return ReviewAssessment::NotUseful;
    case args::ReviewAssessment::SuspectedEquivalent: return ReviewAssessment::SuspectedEquivalent;
    case args::ReviewAssessment::NeedsInvestigation: return ReviewAssessment::NeedsInvestigation;
  }
  return ReviewAssessment::Actionable;
}

ReviewStatus status_of(SourceStanding standing) {
  switch (standing) {
    case SourceStanding::current: return ReviewStatus::Current;
    case SourceStanding::stale: return ReviewStatus::Stale;
    case SourceStanding::source_unavailable: return ReviewStatus::SourceUnavailable;
  }
  // A value outside the enumerators counts as stale, which keeps write_document from presenting a
  // stored review as current.
  return ReviewStatus::Stale;
}

// Puts one slash between the parts unless the root already ends in one: "/p" or "/p/" with "a.c"
// gives "/p/a.c". An empty root gives "/a.c".
std::string joined(std::string_view root, std::string_view path) {
  std::string out(root);
  if (out.empty() || out.back() != '/') {
    out += '/';
  }
  out += path;
  return out;
}

// ---- Store path checks ----------------------------------------------------------------

// The files the store must not be: the plan, the report as typed, and every
// recorded source and fingerprint input. Their identities are taken once,
// and only when some store side path exists.
class ProtectedInputs {
 public:
  ProtectedInputs(platform::Sys& sys, const ReviewPlan& plan, const std::optional<std::string>& report) : sys_(sys) {
    paths_.push_back(plan.plan_path);
    if (report) {
      paths_.push_back(*report);
    }
    for (const auto* list : {&plan.manifest.sources, &plan.manifest.fingerprint_inputs}) {
      for (const auto& file : *list) {
        paths_.push_back(joined(plan.project_root, file.path));
      }
    }
  }

  ReviewResult<const std::vector<ManagedObjectIdentity>*> identities() {
    if (!taken_) {
      for (const std::string& path : paths_) {
        struct stat status {};
        // Flags of 0 follow links, so a protected path that is a link yields the identity of the
        // file it leads to.
        if (sys_.fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) {
          const IoError error = IoError::os(errno);
          if (error.not_found()) {
            // An input that does not exist has no identity that an existing store file could
            // share.
            continue;
          }
          return std::unexpected(ReviewError::io(error));
        }
        identities_.push_back(platform::identity_of(status));
      }
      taken_ = true;
    }
    return &identities_;
  }

 private:
  platform::Sys& sys_;
  std::vector<std::string> paths_;
  std::vector<ManagedObjectIdentity> identities_;
  bool taken_ = false;
};

// Runs before an action opens the store. Paths that do not exist pass, as the store may not have
// been created yet; the first refusal or failure ends the check.
ReviewResult<void> check_store_paths(platform::Sys& sys, const std::string& store, ProtectedInputs& inputs) {
  for (const std::string& side : session::session_companion_paths(store)) {
    if (side != store) {
      // A side file is named when refused: it is not the file the user gave.
      if (auto checked = sqlite::check_side_file(sys, side, k_review_side_file_limit); !checked) {
        // A nonzero error_number is a system error and keeps its number; otherwise the side file
        // itself was refused and the text tells the user why.
        if (checked.error().error_number != 0) {
          return std::unexpected(ReviewError::io(IoError::os(checked.error().error_number)));
        }
        return std::unexpected(
            invalid(checked.error().text() + "; remove it or move it away and run the command again"));
      }
    }
    struct stat status {};
    // The link itself is examined, not its target, so even a link that leads nowhere is refused
    // below instead of passing as a missing file.
    if (sys.fstatat(AT_FDCWD, side.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      const IoError error = IoError::os(errno);
      if (error.not_found()) {
        continue;
      }
      return std::unexpected(ReviewError::io(error));
    }
    // Only a plain file may hold the store: a link could redirect the write,
    // and a FIFO or device is never the database it claims to be.
    if (!S_ISREG(status.st_mode)) {
      return std::unexpected(invalid("store must be a regular file, not a symlink"));
    }
    // The path may change between the stat and this open: O_NOFOLLOW then makes a link fail, and
    // O_NONBLOCK keeps a FIFO with no writer from blocking the command.
    const int raw = sys.openat(AT_FDCWD, side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (raw < 0) {
      return std::unexpected(ReviewError::io(IoError::os(errno)));
    }
    const platform::UniqueFd fd(raw);
    auto identity = platform::identity_fd(sys, fd.get());
    if (!identity) {
      return std::unexpected(ReviewError::io(identity.error()));
    }
    auto protected_ids = inputs.identities();
    if (!protected_ids) {
      return std::unexpected(std::move(protected_ids).error());
    }
    for (const ManagedObjectIdentity& input : **protected_ids) {
      // Identities are compared instead of path text, so another spelling of an input's path is
      // caught as well.
      if (input == *identity) {
        return std::unexpected(invalid("store aliases a protected input"));
      }
    }
  }
  return {};
}

// ---- The report ------------------------------------------------------------------------

struct LoadedReport {
  ReviewReport report;
  ArtifactReference reference;
  ReportIndex index;
};

ReviewResult<LoadedReport> load_report(platform::Sys& sys, const std::string& path, const ReviewPlan& plan,
                                       const CandidateIndex& plan_index) {
  auto bytes = read_bounded_input(sys, path, k_review_input_limit);
  if (!bytes) {
    if (const auto* io = std::get_if<IoError>(&bytes.error().cause)) {
      return std::unexpected(ReviewError::io(*io));
    }
    return std::unexpected(invalid(bytes.error().text()));
  }
  auto report = load_review_report(path, *bytes);
  if (!report) {
    return std::unexpected(invalid(report.error().display()));
  }
  if (auto checked = check_review_report(*report, plan.project_root, plan_index); !checked) {
    return std::unexpected(invalid(std::move(checked).error()));
  }
  auto canonical = canonical_path(path);
  if (!canonical) {
    return std::unexpected(ReviewError::io(canonical.error()));
  }
  // The report is moved in first, so the run ID and the index below must be read from
  // `out.report`; the local one has been moved from.
  LoadedReport out{std::move(*report), {}, {}};
  // The hash covers the same bytes that were parsed, so the reference describes the report that
  // was checked even if the file changes meanwhile.
  out.reference = ArtifactReference{std::move(*canonical), util::blake3_hex(*bytes), out.report.run_id};
  out.index = index_report(out.report);
  return out;
}

// ---- Building the document -----------------------------------------------------------------

// One result per selected candidate, each source file read once: the
// candidates are grouped by path text, in ascending byte order.
std::vector<SourceResult> evaluate_selected(platform::Sys& sys, std::string_view root,
                                            std::span<const core::MutationCandidate* const> selected) {
  // For selected paths b, a, b the groups are a with index 1 and b with indexes 0 and 2. The
  // indexes bring each result back to its place in `selected`.
  std::map<std::string_view, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    groups[selected[i]->path].push_back(i);
  }
  std::vector<std::optional<SourceResult>> results(selected.size());
  std::vector<const core::MutationCandidate*> group;
  for (const auto& [path, members] : groups) {
    group.clear();
    for (std::size_t i : members) {
      group.push_back(selected[i]);
    }
    std::vector<SourceResult> judged = evaluate_candidate_sources(sys, root, group);
    for (std::size_t k = 0; k < members.size(); ++k) {
      // Relies on one result per group member, in the group's order; at() throws if there are
      // fewer.
      results[members[k]] = std::move(judged.at(k));
    }
  }
  std::vector<SourceResult> out;
  out.reserve(results.size());
  for (auto& result : results) {
    // Each index went into exactly one group, so its slot is filled by now; value() would throw on
    // an empty one.
    out.push_back(std::move(result).value());
  }
  return out;
}

// Borrows everything through views and pointers: the plan, its index, the report index and the
// stored history must stay alive and unchanged until write_document returns.
struct DocumentInputs {
  std::string_view command;
  const ReviewPlan* plan = nullptr;
  std::span<const core::MutationCandidate* const> selected;
  const CandidateIndex* plan_index = nullptr;
  const ReportIndex* report = nullptr;  // none without --report
  std::span<const StoredReviewCandidate> stored;
  // Taken from the option of list; show and record pass false.
  bool stale = false;
};

// Builds all entries in the order of `selected` before the writer gets the sink, so a failure
// while joining puts nothing into `out`.
ReviewResult<void> write_document(platform::Sys& sys, const DocumentInputs& in, bool json, json::Sink& out) {
  std::unordered_map<std::string_view, const StoredReviewCandidate*> stored_index;
  stored_index.reserve(in.stored.size());
  for (const StoredReviewCandidate& stored : in.stored) {
    // The keys view the stored records' own IDs. If an ID came twice, emplace would keep the first
    // record.
    stored_index.emplace(stored.key.candidate_id, &stored);
  }
  const std::string& root = in.plan->project_root;
  const std::vector<SourceResult> sources = evaluate_selected(sys, root, in.selected);

  ReviewDocument document{in.command, root, {}, {}, {}};
  document.candidates.reserve(in.selected.size());
  for (std::size_t i = 0; i < in.selected.size(); ++i) {
    const core::MutationCandidate& candidate = *in.selected[i];
    // A stale or unavailable source is a standing and still gives an entry, whereas an error in
    // the result ends the whole document.
    if (!sources[i]) {
      return std::unexpected(invalid(sources[i].error()));
    }
    const auto found = stored_index.find(candidate.id);
    const StoredReviewCandidate* stored = found == stored_index.end() ? nullptr : found->second;
    // The lookup matched by ID alone. Project and descriptor must agree too, or the history of one
    // mutation would be shown for another.
    if (stored != nullptr && (!same_path(stored->key.project, root) || stored->key.candidate_id != candidate.id ||
                              !same_descriptor(stored->key.descriptor, core::candidate_descriptor_of(candidate)))) {
      return std::unexpected(invalid("stored candidate identity conflict"));
    }
    auto execution = review_execution_of(candidate, in.report);
    if (!execution) {
      return std::unexpected(invalid(std::move(execution).error()));
    }
    ReviewEntry entry{&candidate, *execution, nullptr, status_of(*sources[i]), {}};
    if (stored != nullptr) {
      entry.history = stored->events;
      // The history is attached whatever the source's standing, but the last event counts as the
      // review only while the source is current. A stale candidate with three events thus shows
      // all three and no review.
      if (entry.applicability == ReviewStatus::Current && !stored->events.empty()) {
        entry.review = &stored->events.back();
      }
    }
    document.candidates.push_back(entry);
  }

  // Candidates rebuilt from stored keys that the plan no longer has.
  std::vector<core::MutationCandidate> old_candidates;
  // Entries point into `old_candidates`, so it is filled completely before the second loop takes
  // an address: a later push_back could move the elements and leave earlier pointers dangling. It
  // is declared outside this block because the writer at the end still follows those pointers.
  if (in.stale) {
    for (const StoredReviewCandidate& stored : in.stored) {
      if (!in.plan_index->contains(stored.key.candidate_id)) {
        const core::CandidateDescriptor& d = stored.key.descriptor;
        old_candidates.push_back(core::MutationCandidate{stored.key.candidate_id, 0, d.path, d.span, d.original,
                                                         d.replacement, d.operator_name, d.line, d.column, d.symbol,
                                                         d.file_hash});
      }
    }
    // Both loops apply the same test to the same list, so `next` keeps step. With A, B and C
    // stored and only B in the plan, `old_candidates` holds A and C, reached as 0 and 1.
    std::size_t next = 0;
    for (const StoredReviewCandidate& stored : in.stored) {
      if (in.plan_index->contains(stored.key.candidate_id)) {
        continue;
      }
      const core::MutationCandidate& candidate = old_candidates[next++];
      auto execution = review_execution_of(candidate, in.report);
      if (!execution) {
        return std::unexpected(invalid(std::move(execution).error()));
      }
      // No source is read for these: being absent from the plan makes them stale, and they carry
      // history but no review.
      document.stale_candidates.push_back(
          ReviewEntry{&candidate, *execution, nullptr, ReviewStatus::Stale, stored.events});
    }
  }
  // Totals cover the selected candidates only; the stale ones added above are not counted.
  document.operators = operator_totals_of(document.candidates);
  return write_review_document(document, json, out);
}

// ---- The actions ---------------------------------------------------------------------------

struct CommonStart {
  // `plan_index` and `selected` hold pointers to candidates inside this plan, so its candidate
  // list must not change after they are filled.
  ReviewPlan plan;
  CandidateIndex plan_index;
  std::optional<LoadedReport> report;
  std::vector<const core::MutationCandidate*> selected;
};

// Does the work shared by all subcommands. The store's paths are checked before the report is read
// and before any caller opens the store. A null `candidate_id` selects every candidate in plan
// order; otherwise just the matching one is selected.
ReviewResult<CommonStart> common_start(platform::Sys& sys, const args::ReviewCommonArgs& common,
                                       const std::string* candidate_id) {
  auto plan = load_plan_for_review(sys, common.plan);
  if (!plan) {
    return std::unexpected(invalid(plan.error().display()));
  }
  CommonStart start{std::move(*plan), {}, std::nullopt, {}};
  ProtectedInputs inputs(sys, start.plan, common.report);
  if (auto checked = check_store_paths(sys, common.store, inputs); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  start.plan_index.reserve(start.plan.manifest.candidates.size());
  for (const auto& ranked : start.plan.manifest.candidates) {
    // The addresses are taken from `start.plan`, after the move, and not from the local plan.
    start.plan_index.emplace(ranked.candidate.id, &ranked.candidate);
  }
  if (common.report) {
    auto report = load_report(sys, *common.report, start.plan, start.plan_index);
    if (!report) {
      return std::unexpected(std::move(report).error());
    }
    start.report = std::move(*report);
  }
  for (const auto& ranked : start.plan.manifest.candidates) {
    if (candidate_id == nullptr || ranked.candidate.id == *candidate_id) {
      start.selected.push_back(&ranked.candidate);
    }
  }
  // Only a requested ID must match something; a plan without candidates is no error for list.
  if (candidate_id != nullptr && start.selected.empty()) {
    return std::unexpected(invalid("candidate ID is not in the plan"));
  }
  return start;
}

ReviewResult<void> read_action(std::string_view command, const args::ReviewCommonArgs& common,
                               const std::string* candidate_id, bool stale, json::Sink& out,
                               const ReviewServices& services) {
  platform::Sys& sys = *services.sys;
  auto start = common_start(sys, common, candidate_id);
  if (!start) {
    return std::unexpected(std::move(start).error());
  }
  std::vector<StoredReviewCandidate> stored;
  auto store = review_open_for_reading(common.store, start->plan.project_root, record_checks(), sys);
  if (!store) {
    return std::unexpected(std::move(store).error());
  }
  // Without a store there is no history yet: `stored` stays empty and the candidates are still
  // written, with no events.
  if (*store) {
    auto history = review_read_history(**store);
    if (!history) {
      return std::unexpected(std::move(history).error());
    }
    stored = std::move(*history);
  }
  const DocumentInputs inputs{
      command, &start->plan, start->selected, &start->plan_index, start->report ? &start->report->index : nullptr,
      stored,  stale};
  return write_document(sys, inputs, common.format == args::ReviewFormat::Json, out);
}

// Candidate, source, clock and draft are all checked before the store is opened for recording, so
// a refusal at any of these steps appends nothing.
ReviewResult<void> record_action(const args::ReviewRecordArgs& args, json::Sink& out, const ReviewServices& services) {
  platform::Sys& sys = *services.sys;
  auto start = common_start(sys, args.common, &args.candidate);
  if (!start) {
    return std::unexpected(std::move(start).error());
  }
  // common_start fails when the ID selects nothing, so there is a first element here.
  const core::MutationCandidate& candidate = *start->selected.front();
  const ReportIndex* report_index = start->report ? &start->report->index : nullptr;
  if (report_index != nullptr && !report_index->contains(candidate.id)) {
    return std::unexpected(invalid("record candidate is not in the report"));
  }
  const core::MutationCandidate* const alone[] = {&candidate};
  const std::vector<SourceResult> source = evaluate_selected(sys, start->plan.project_root, alone);
  if (!source.front()) {
    return std::unexpected(invalid(source.front().error()));
  }
  // write_document judges the source again after the event is saved, so a file edited in between
  // is shown there with its newer standing.
  if (*source.front() != SourceStanding::current) {
    return std::unexpected(ReviewError::revision(RevisionReason::SourceNotCurrent));
  }
  const auto since_epoch = services.now().time_since_epoch();
  // A time before the epoch would wrap in the unsigned timestamp: one millisecond before it would
  // become 18446744073709551615.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::unexpected(invalid("second time provided was later than self"));
  }
  ReviewDraft draft;
  draft.assessment = assessment_of(args.assessment);
  // Trimmed before review_check_draft sees it, so a reason made only of white space is judged as
  // an empty one. The evidence is passed on as given.
  draft.reason = std::string(util::trim_unicode_white_space(args.reason));
  draft.evidence = args.evidence;
  // duration_cast cuts towards zero, so 1.9996 seconds after the epoch is stored as 1999.
  draft.timestamp_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The last field holds the run ID in a report's reference; a plan gets none.
  draft.plan = ArtifactReference{start->plan.plan_path, start->plan.content_hash, std::nullopt};
  if (start->report) {
    draft.report = start->report->reference;
  }
  if (auto checked = review_check_draft(draft); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto store =
      review_open_store(args.common.store, start->plan.project_root, record_checks(), services.open_clock, sys);
  if (!store) {
    return std::unexpected(std::move(store).error());
  }
  ReviewKey key = build_review_key(start->plan.project_root, candidate);
  auto history = review_append_event(*store, key, args.expected_revision, draft);
  if (!history) {
    return std::unexpected(std::move(history).error());
  }
  // Copied now because the next line moves the history away, and the error path below still needs
  // the revision of the event just appended.
  const ReviewRevision revision = history->back().revision;
  const StoredReviewCandidate stored[] = {StoredReviewCandidate{std::move(key), std::move(*history)}};
  const DocumentInputs inputs{"record", &start->plan, start->selected, &start->plan_index, report_index, stored, false};
  // The event is committed: whatever fails from here on, the caller must
  // learn that it was saved before retrying.
  if (auto written = write_document(sys, inputs, args.common.format == args::ReviewFormat::Json, out); !written) {
    return std::unexpected(ReviewError::saved_but_output_failed(revision, review_error_display(written.error())));
  }
  return {};
}

}  // namespace

// Each alternative of the subcommand has its own lambda, so adding one to the variant without
// handling it here does not compile. Show differs from list only in its name, its single candidate
// and never asking for stale ones.
ReviewResult<void> review_command(const args::ReviewCommand& command, json::Sink& out, const ReviewServices& services) {
  return std::visit(
      util::Overloaded{
          [&](const args::ReviewListArgs& a) { return read_action("list", a.common, nullptr, a.stale, out, services); },
          [&](const args::ReviewShowArgs& a) {
            return read_action("show", a.common, &a.candidate, false, out, services);
          },
          [&](const args::ReviewRecordArgs& a) { return record_action(a, out, services); },
      },
      command.subcommand);
}

}  // namespace zorbek::cli::review
