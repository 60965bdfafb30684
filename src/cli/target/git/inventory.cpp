/*
 * Reads Git's name-status listing and decides whether the diff can be split into batches of paths.
 * Each record is checked in full, its path goes through the filter, and accepted paths gather in a
 * sorted set that is then cut into batches. A change kind that per-path diffs cannot reproduce, or
 * a path too long for a batch, gives an inventory without batches, meaning the whole tree. The
 * argument helpers derive the listing command and the batch commands from one set of diff
 * arguments, so the queries stay in step.
 */
#include "cli/target/git/inventory.hpp"

#include <array>
#include <set>

#include "cli/target/git/diff_readers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {
namespace {

// Whether a similarity score may follow the status letter: "A" takes none, "M" may have one, and
// "R" must have one.
enum class Score { none, allowed, required };

struct StatusLetter {
  char letter;
  Score score;
  // Set for kinds such as renames, where a diff limited to single paths could miss the other half
  // of the pair.
  bool forces_whole_tree;
};

// The change kinds Git reports, with what per-path diffs can reproduce.
constexpr std::array<StatusLetter, 9> k_status_letters = {{
    {'A', Score::none, false},
    {'B', Score::none, true},
    {'C', Score::required, true},
    {'D', Score::none, false},
    {'M', Score::allowed, false},
    {'R', Score::required, true},
    {'T', Score::none, false},
    {'U', Score::none, true},
    {'X', Score::none, true},
}};

const StatusLetter* status_letter(char letter) {
  for (const auto& row : k_status_letters) {
    if (row.letter == letter) {
      return &row;
    }
  }
  return nullptr;
}

bool valid_status(std::string_view field, const StatusLetter& row) {
  std::string_view digits = field.substr(1);
  if (digits.empty()) {
    return row.score != Score::required;
  }
  // The plus sign is refused here because parse_u32_decimal would accept it. "R086" reads as 86
  // and passes; "R", "A5", "M+5" and "R101" do not.
  if (row.score == Score::none || digits.front() == '+') {
    return false;
  }
  auto value = parse_u32_decimal(digits);
  return value && *value <= 100;
}

std::vector<PathspecBatch> cut_batches(const std::set<std::string>& paths) {
  std::vector<PathspecBatch> batches;
  PathspecBatch current;
  std::size_t bytes = 0;
  for (const auto& path : paths) {
    // Closes the batch before a path that would exceed either limit. The test for a non-empty
    // batch keeps an oversized path from producing an empty one.
    if (current.size() == k_batch_max_paths || (!current.empty() && bytes + path.size() > k_batch_max_bytes)) {
      batches.push_back(std::move(current));
      // Brings the moved-from vector back to a known empty state before it is used again.
      current.clear();
      bytes = 0;
    }
    current.push_back(path);
    bytes += path.size();
  }
  if (!current.empty()) {
    batches.push_back(std::move(current));
  }
  return batches;
}

std::unexpected<GitFailure> invalid_inventory() {
  return git_failure(GitFailure::Code::Output, "invalid Git name-status inventory");
}

std::unexpected<GitFailure> invalid_path() {
  return git_failure(GitFailure::Code::Output, "Git path is not valid UTF-8");
}

}  // namespace

GitResult<Inventory> parse_name_status_inventory(std::string_view output, const GitPathFilter& filter) {
  // No output means no changes: an empty list of batches, which is different from the absent list
  // that stands for the whole tree.
  if (output.empty()) {
    return Inventory(std::vector<PathspecBatch>{});
  }
  if (output.back() != '\0') {
    return invalid_inventory();
  }
  // With the final NUL set aside, the last field is the only unterminated one, and that marks the
  // end. "M\0a.py\0" becomes a terminated "M" and an unterminated "a.py".
  output.remove_suffix(1);
  // Each field says whether a NUL ended it (the set-aside final NUL ends the last).
  util::NulFields fields(output);
  std::set<std::string> accepted;
  bool whole_tree = false;
  bool at_end = false;
  while (!at_end) {
    const util::NulField status = fields.next();
    const StatusLetter* row = status.text.empty() ? nullptr : status_letter(status.text.front());
    // A status must be terminated, because a path has to follow it.
    if (!status.terminated || row == nullptr || !valid_status(status.text, *row)) {
      return invalid_inventory();
    }
    util::NulField field = fields.next();
    if (row->letter == 'C' || row->letter == 'R') {
      // The old name is a path field too: it must be present and UTF-8
      // even though only the new name is used.
      if (field.text.empty()) {
        return invalid_inventory();
      }
      if (!util::is_valid_utf8(field.text)) {
        return invalid_path();
      }
      if (!field.terminated) {
        return invalid_inventory();
      }
      field = fields.next();
    }
    // Noted before the filter is asked, so the loop also ends when the last path is skipped.
    at_end = !field.terminated;
    const std::string_view path = field.text;
    if (path.empty()) {
      return invalid_inventory();
    }
    if (!util::is_valid_utf8(path)) {
      return invalid_path();
    }
    auto kept = filter_git_path(filter, path);
    if (!kept) {
      return std::unexpected(std::move(kept).error());
    }
    if (!*kept) {
      continue;
    }
    // Skipped paths do not force the whole tree. The loop goes on once this is set, so the rest of
    // the listing is still checked.
    whole_tree = whole_tree || row->forces_whole_tree || (*kept)->size() > k_batch_max_bytes;
    accepted.insert(std::move(**kept));
  }
  if (whole_tree) {
    return Inventory(std::nullopt);
  }
  return Inventory(cut_batches(accepted));
}

std::vector<std::string> drop_unified_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    // "--unified" makes Git print a patch, which does not belong in a name listing.
    if (!arg.starts_with("--unified=")) {
      kept.push_back(arg);
    }
  }
  return kept;
}

std::vector<std::string> inventory_arguments(const std::vector<std::string>& hunk_args) {
  std::vector<std::string> args = drop_unified_arguments(hunk_args);
  // The options go right after the subcommand, ahead of any revision: "diff --unified=3 --relative
  // HEAD" becomes "diff --name-status -z --relative HEAD".
  auto after_subcommand = args.empty() ? args.end() : args.begin() + 1;
  args.insert(after_subcommand, {"--name-status", "-z"});
  return args;
}

std::vector<std::string> batch_diff_arguments(const std::vector<std::string>& base, const PathspecBatch& batch) {
  std::vector<std::string> args;
  args.reserve(base.size() + batch.size() + 2);
  // An option of `git` itself, so it must stand before the subcommand. It makes characters such as
  // "*" and "[" in a file name match literally.
  args.push_back("--literal-pathspecs");
  for (const auto& arg : base) {
    // Renames force the whole tree, so a batch has no pairs to find, and detection is switched
    // off.
    args.push_back(arg == "--find-renames" ? std::string("--no-renames") : arg);
  }
  // Ends the options and revisions, so a path that looks like either is still read as a path.
  args.push_back("--");
  args.insert(args.end(), batch.begin(), batch.end());
  return args;
}

}  // namespace zorbek::cli::target::git
