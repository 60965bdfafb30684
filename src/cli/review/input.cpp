/*
 * Reads the command's input files within a size limit, reduces a run report to what a review
 * needs, and judges candidates against the sources now on disk. A report's bytes are parsed and
 * validated first, then compared with the plan, then indexed so that a candidate's test outcome
 * can be looked up. Separately, candidates that share a file are judged as a group, with the file
 * read and prepared once. Paths are compared by their components, which gives dependable answers
 * only for paths already resolved by `canonical_path`.
 */
#include "cli/review/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "core/config_json.hpp"
#include "core/mutant_id.hpp"
#include "core/report/read_report.hpp"
#include "core/report/validate_report.hpp"
#include "core/run_config.hpp"
#include "core/source_encoding.hpp"
#include "json/record.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/hex.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::review {
namespace {

using platform::IoError;

// A refusal carries a message and a failed system call carries its errno;
// `BoundedInputError::text` chooses between the two.
std::unexpected<BoundedInputError> input_refused(std::string message) {
  return std::unexpected(BoundedInputError{std::move(message)});
}
std::unexpected<BoundedInputError> io_failed(int error) {
  return std::unexpected(BoundedInputError{IoError::os(error)});
}

// The components that carry meaning: empty and "." ones are dropped.
std::vector<std::string_view> significant_parts(std::string_view path) {
  // The parts are views into `path`, which must outlive them. "/a//./b/" gives "a" and "b", while
  // ".." is kept as a part; the leading slash is lost, which is why callers compare `is_absolute`
  // separately.
  std::vector<std::string_view> parts;
  for (std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  return parts;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// `inner` lies at or below `root` (a leading sequence of its components).
bool lies_within(std::string_view root, std::string_view inner) {
  // Whole components are compared, so "/p/a" lies within "/p" but "/pa" does not. Links and ".."
  // are not resolved here.
  const auto outer_parts = significant_parts(root);
  const auto inner_parts = significant_parts(inner);
  // The length test must come before `std::equal`, which is given no end for the inner parts and
  // would read past them.
  return is_absolute(root) == is_absolute(inner) && outer_parts.size() <= inner_parts.size() &&
         std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

// The ID is computed from the descriptor, so comparing it with a recorded ID shows whether the two
// belong together.
std::string mutant_id_of(const core::CandidateDescriptor& descriptor) {
  return core::stable_mutant_id(core::mutant_identity_of(descriptor));
}

}  // namespace

std::string BoundedInputError::text() const {
  if (const auto* io = std::get_if<IoError>(&cause)) {
    return io->text();
  }
  return std::get<std::string>(cause);
}

// The limit is applied twice, to the size the file reports and to the bytes that arrive, because a
// file can grow between the two.
std::expected<std::string, BoundedInputError> read_bounded_input(platform::Sys& sys, const std::string& path,
                                                                 std::uint64_t limit) {
  // Non-blocking, so that a FIFO named as an input never stalls the open.
  const int raw = sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (raw < 0) {
    return io_failed(errno);
  }
  const platform::UniqueFd fd(raw);
  auto status = platform::stat_fd(sys, fd.get());
  if (!status) {
    return std::unexpected(BoundedInputError{status.error()});
  }
  // O_NONBLOCK lets a FIFO or device get through the open, so anything but a regular file is
  // turned away here, before the first read.
  if (!S_ISREG(status->st_mode)) {
    return input_refused("input exceeds size limit or is not a file: " + path);
  }
  status = platform::stat_fd(sys, fd.get());
  if (!status) {
    return std::unexpected(BoundedInputError{status.error()});
  }
  if (static_cast<std::uint64_t>(status->st_size) > limit) {
    return input_refused("input exceeds size limit or is not a file: " + path);
  }
  std::string bytes;
  // The extra byte leaves room for the read that finds the end of the file: 100 bytes fill 100 of
  // 101, and the next read returns 0 without the buffer growing.
  bytes.resize(static_cast<std::size_t>(status->st_size) + 1);
  std::size_t filled = 0;
  // One byte past the limit is enough to prove the file too large. With a limit of 10 the loop
  // stops at 11 bytes, and the check after it refuses them.
  const std::uint64_t cap = limit + 1;
  while (filled < cap) {
    if (filled == bytes.size()) {
      // Reached only when more arrives than the reported size; growth stops at `cap`, so memory
      // stays bounded too.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2 + 4096)));
    }
    const long got = sys.read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the call before it read anything, so the same read is tried again.
      if (errno == EINTR) {
        continue;
      }
      return io_failed(errno);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) {
    return input_refused("input exceeds size limit");
  }
  bytes.resize(filled);
  return bytes;
}

// `realpath` resolves links and "..", and fails if the path does not exist. Given a null buffer it
// allocates the result with malloc, hence the `free` deleter.
platform::IoResult<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(IoError::os(errno));
  }
  return std::string(resolved.get());
}

// Compares text alone: "/a/./b" equals "/a//b", but "/a/x/../b" does not equal "/a/b".
bool same_path(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && significant_parts(a) == significant_parts(b);
}

// The paths are compared by component and the other fields exactly, so a different spelling of one
// path is no difference.
bool same_descriptor(const core::CandidateDescriptor& a, const core::CandidateDescriptor& b) {
  return a.schema_version == b.schema_version && same_path(a.path, b.path) && a.span == b.span &&
         a.original == b.original && a.replacement == b.replacement && a.operator_name == b.operator_name &&
         a.line == b.line && a.column == b.column && a.symbol == b.symbol && a.file_hash == b.file_hash;
}

// Accepts valid UTF-8 whose only control characters are tab and newline; a carriage return, DEL
// and the range 0x80 to 0x9F are refused. Empty text passes.
bool is_safe_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto scalar = util::decode_utf8_scalar(text.substr(at));
    if (!scalar) {
      return false;
    }
    const char32_t c = scalar->value;
    if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
    at += scalar->length;
  }
  return true;
}

bool is_nonblank(std::string_view text) { return !util::trim_unicode_white_space(text).empty(); }

bool is_lowercase_hex_digest(std::string_view text) { return util::is_lower_hex(text, 64); }

// The checks run in order: JSON, schema version, configuration, project root, structure,
// completeness. The first failure is the one reported.
std::expected<ReviewReport, core::report::ReportInputError> load_review_report(const std::string& path,
                                                                               std::string_view bytes) {
  using core::report::ReportInputError;
  auto document = core::report::read_run_report_document(bytes);
  if (!document) {
    return std::unexpected(ReportInputError::json_error(path, std::move(document).error()));
  }
  if (document->schema_version != core::report::k_schema_version) {
    return std::unexpected(ReportInputError::unsupported_schema(path, document->schema_version));
  }
  // The configuration was read with the report; review needs its root.
  const auto& config = document->run.normalized_config;
  // A null configuration parses without error but leaves no root to work with, so it is reported
  // as a JSON type error.
  if (!config) {
    return std::unexpected(ReportInputError::json_error(
        path, json::ReadError{json::invalid_type(json::Unexpected::null_value(), "struct RunConfig"), std::nullopt}));
  }
  // The recorded root must still exist on this machine, as resolving it fails otherwise.
  auto root = canonical_path((*config)->root);
  if (!root) {
    return std::unexpected(ReportInputError::io_error(path, root.error().text()));
  }
  // Linux paths are arbitrary bytes, so the resolved root may not be valid text even though the
  // report is JSON.
  if (!util::is_valid_utf8(*root)) {
    return std::unexpected(core::report::invalid_report_structure(path, "review project root is not UTF-8"));
  }
  // Copied now because the document is moved into the validation on the next step.
  std::string run_id = document->run.run_id;
  auto validated = core::report::validate_structure(path, std::move(*document));
  if (!validated) {
    return std::unexpected(std::move(validated).error());
  }
  if (!validated->usable()) {
    return std::unexpected(
        core::report::invalid_report_structure(path, "review requires a complete report with a passing baseline"));
  }
  return ReviewReport{std::move(*root), std::move(run_id), std::move(validated->mutants)};
}

// Every mutant's ID must follow from its own descriptor, whether the plan has it or not. Those the
// plan also lists must agree with it in each descriptor field; the others are accepted.
std::expected<void, std::string> check_review_report(const ReviewReport& report, std::string_view plan_root,
                                                     const CandidateIndex& plan_candidates) {
  if (!same_path(report.root, plan_root)) {
    return std::unexpected("report belongs to another project");
  }
  for (const auto& mutant : report.mutants) {
    const core::CandidateDescriptor descriptor = core::candidate_descriptor_of(mutant.candidate);
    if (mutant_id_of(descriptor) != mutant.candidate.id) {
      return std::unexpected("report candidate identity conflict");
    }
    const auto planned = plan_candidates.find(mutant.candidate.id);
    if (planned != plan_candidates.end() &&
        !same_descriptor(core::candidate_descriptor_of(*planned->second), descriptor)) {
      return std::unexpected("report candidate descriptor differs from plan");
    }
  }
  return {};
}

// The index points at the report's own mutants, so the report must outlive it and its mutant list
// must not change meanwhile.
ReportIndex index_report(const ReviewReport& report) {
  ReportIndex index;
  index.reserve(report.mutants.size());
  for (const auto& mutant : report.mutants) {
    index.emplace(mutant.candidate.id, &mutant);
  }
  return index;
}

// All candidates in `group` must name the same file, since only the first one's path is used. The
// results match the group in number and order, and a problem with the file itself is repeated for
// each candidate.
std::vector<SourceResult> evaluate_candidate_sources(platform::Sys& sys, std::string_view root,
                                                     std::span<const core::MutationCandidate* const> group) {
  auto all = [&](SourceResult result) { return std::vector<SourceResult>(group.size(), result); };
  if (group.empty()) {
    return {};
  }
  const std::string_view path = group.front()->path;
  if (!core::is_normalized_relative_path(path)) {
    return all(std::unexpected("candidate path must be root-relative"));
  }
  std::string joined(root);
  // Root "/p" and path "src/a.cpp" become "/p/src/a.cpp"; a root of "/" gets no second slash.
  if (joined.empty() || joined.back() != '/') {
    joined += '/';
  }
  joined += path;
  auto canonical = canonical_path(joined);
  if (!canonical) {
    // A missing file is a standing to show, not an error, unlike a path that breaks the rules.
    return all(SourceStanding::source_unavailable);
  }
  // A relative path can still lead outside through a symbolic link, which shows only after
  // resolution. `root` has to be canonical as well, or files inside it would seem to lie
  // elsewhere.
  if (!lies_within(root, *canonical)) {
    return all(std::unexpected("candidate source escapes project root"));
  }
  auto bytes = read_bounded_input(sys, *canonical, k_review_input_limit);
  if (!bytes) {
    return all(SourceStanding::source_unavailable);
  }
  auto prepared = core::prepare_candidate_source(*bytes);
  if (!prepared) {
    return all(std::unexpected(core::candidate_error_display(prepared.error())));
  }
  std::vector<SourceResult> results;
  results.reserve(group.size());
  for (const core::MutationCandidate* candidate : group) {
    results.push_back(evaluate_candidate_source(*prepared, *candidate));
  }
  return results;
}

// The hash comes first because a candidate's positions mean nothing in a changed file: it is
// reported as stale and not validated. With matching hashes, a candidate that fails validation or
// carries the wrong ID is an error.
SourceResult evaluate_candidate_source(const core::PreparedSource& source, const core::MutationCandidate& candidate) {
  if (source.file_hash != candidate.file_hash) {
    return SourceStanding::stale;
  }
  const core::CandidateDescriptor descriptor = core::candidate_descriptor_of(candidate);
  auto validated = core::validate_candidate(source, descriptor);
  if (!validated) {
    return std::unexpected(core::candidate_error_display(validated.error()));
  }
  if (mutant_id_of(descriptor) != candidate.id) {
    return std::unexpected("candidate identity conflict");
  }
  return SourceStanding::current;
}

// A null `report` means there is nothing to look up and gives the default value. Otherwise the
// candidate is either found by ID, with its status, or marked as not in the report.
std::expected<ReviewExecution, std::string> review_execution_of(const core::MutationCandidate& candidate,
                                                                const ReportIndex* report) {
  if (report == nullptr) {
    return ReviewExecution{};
  }
  const auto found = report->find(candidate.id);
  if (found == report->end()) {
    return ReviewExecution{ReviewExecution::State::not_in_report};
  }
  // An equal ID is not enough: without this check a test outcome could be shown for a different
  // change.
  if (!same_descriptor(core::candidate_descriptor_of(found->second->candidate),
                       core::candidate_descriptor_of(candidate))) {
    return std::unexpected("report candidate descriptor differs from stored candidate");
  }
  return ReviewExecution{ReviewExecution::State::result, found->second->status};
}

}  // namespace zorbek::cli::review
