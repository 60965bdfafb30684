/*
 * Turns Git's diff text into changed line ranges and a set of paths without lines, in one forward
 * pass over each output. The hunk reader is a small state machine: a file header clears the
 * remembered paths, the two path headers fill them, and each hunk header then adds a range under
 * the new path. The numstat reader walks NUL-ended fields and picks out binary records. Both send
 * each path they use through the caller's filter before testing whether it is a Python file, and
 * stop at the first fault.
 */
#include "cli/target/git/diff_readers.hpp"

#include "cli/target/paths.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {
namespace {

// How far the reader is within one file's section. A phase accepts just the header line that comes
// next, so a removed line whose text begins with "-- ", printed as "--- ", is not taken for a path
// header once hunks have begun.
enum class Phase { start, header, old_seen, hunks };

// Every fault of these readers is one of unreadable output.
std::unexpected<GitFailure> fail(std::string_view text) {
  return git_failure(GitFailure::Code::Output, std::string(text));
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The bytes between the quotes of a quoted Git path.
GitResult<std::string> unquote(std::string_view inner) {
  static constexpr std::string_view k_letters = "abfnrtv";
  // Paired with k_letters by position: 'n' at index 3 gives byte 10. Both tables must keep the
  // same length and order.
  static constexpr char k_bytes[] = {7, 8, 12, 10, 13, 9, 11};
  std::string bytes;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      bytes.push_back(inner[i]);
      continue;
    }
    if (i + 1 >= inner.size()) {
      return fail("invalid Git path escape");
    }
    char next = inner[i + 1];
    if (next == '"' || next == '\\') {
      bytes.push_back(next);
      ++i;
    } else if (auto letter = k_letters.find(next); letter != std::string_view::npos) {
      bytes.push_back(k_bytes[letter]);
      ++i;
    } else if (is_octal(next)) {
      // Exactly three digits are required. "\303" gives 3*64 + 0*8 + 3 = 195, while "\400" would
      // give 256 and is refused below because it does not fit a byte.
      if (i + 3 >= inner.size() || !is_octal(inner[i + 2]) || !is_octal(inner[i + 3])) {
        return fail("invalid octal Git path escape");
      }
      int value = (next - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0');
      if (value > 255) {
        return fail("invalid octal Git path escape");
      }
      bytes.push_back(static_cast<char>(value));
      // Skips the three digits; the loop's own increment steps over the backslash.
      i += 3;
    } else {
      return fail("invalid Git path escape");
    }
  }
  return bytes;
}

// Reads one "@@ -a,b +c,d @@" line and records its new-side range.
GitResult<void> read_hunk_header(std::string_view line, const std::optional<std::string>& new_path,
                                 ChangedLineMap& changed) {
  if (!util::is_valid_utf8(line)) {
    return fail("invalid Git hunk header");
  }
  std::optional<std::string_view> new_side;
  for (auto piece : util::split_unicode_white_space(line)) {
    // The first piece with a plus is the new side. Stopping there keeps a plus in the heading text
    // after the second "@@" from being read as a range.
    if (piece.starts_with('+')) {
      new_side = piece.substr(1);
      break;
    }
  }
  if (!new_side) {
    return fail("invalid Git hunk header");
  }
  std::size_t comma = new_side->find(',');
  auto start = parse_u32_decimal(new_side->substr(0, comma));
  if (!start) {
    return fail("invalid Git hunk start");
  }
  std::optional<std::uint32_t> count = 1;
  if (comma != std::string_view::npos) {
    count = parse_u32_decimal(new_side->substr(comma + 1));
  }
  if (!count) {
    return fail("invalid Git hunk count");
  }
  // A hunk that only removes lines leaves nothing on the new side to mark, and the subtraction
  // below needs a count of at least 1.
  if (*count == 0) {
    return {};
  }
  // Inclusive end, computed in 64 bits so that the sum cannot wrap: "+12,4" gives 12 + 4 - 1 = 15,
  // while a start of 4294967295 with count 2 is refused.
  std::uint64_t end = std::uint64_t{*start} + *count - 1;
  if (end > 0xFFFFFFFFull) {
    return fail("Git hunk line range overflow");
  }
  if (new_path && is_python_path(*new_path)) {
    changed[*new_path].push_back(LineRange{*start, static_cast<std::uint32_t>(end)});
  }
  return {};
}

// The text after a "--- " or "+++ " prefix, as a path.
GitResult<std::optional<std::string>> header_path(std::string_view rest, const GitPathFilter& filter) {
  if (!util::is_valid_utf8(rest)) {
    return fail("Git diff path is not valid UTF-8");
  }
  return parse_diff_header_path(rest, filter);
}

}  // namespace

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  return util::parse_unsigned_decimal<std::uint32_t>(text, util::PlusSign::Allowed);
}

GitResult<std::optional<std::string>> parse_diff_header_path(std::string_view header, const GitPathFilter& filter) {
  // Git puts a tab after a name that holds spaces. A tab inside the name itself is printed as an
  // escape in quotes, so cutting at the first raw tab loses nothing.
  std::string_view name = header.substr(0, header.find('\t'));
  std::string unquoted;
  if (name.starts_with('"')) {
    // The size test refuses a lone quote, which would otherwise count as both the opening and the
    // closing one.
    if (name.size() < 2 || !name.ends_with('"')) {
      return fail("invalid quoted Git path");
    }
    auto bytes = unquote(name.substr(1, name.size() - 2));
    if (!bytes) {
      return std::unexpected(std::move(bytes).error());
    }
    // Checked again after unquoting, because octal escapes can produce bytes that were not visible
    // in the header text. The view in `name` then points into `unquoted`, which must outlive it.
    if (!util::is_valid_utf8(*bytes)) {
      return fail("Git diff path is not valid UTF-8");
    }
    unquoted = std::move(*bytes);
    name = unquoted;
  }
  // Tested before the prefix is dropped, so a tracked file dev/null, printed as "a/dev/null", is
  // still a path.
  if (name == "/dev/null") {
    return std::nullopt;
  }
  if (name.starts_with("a/") || name.starts_with("b/")) {
    name.remove_prefix(2);
  }
  return filter_git_path(filter, name);
}

GitResult<void> parse_hunk_diff(std::string_view output, ChangedLineMap& changed, LinelessPathSet& lineless,
                                const GitPathFilter& filter) {
  Phase phase = Phase::start;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  bool more = true;
  while (more) {
    std::size_t feed = output.find('\n');
    more = feed != std::string_view::npos;
    std::string_view line = output.substr(0, feed);
    output.remove_prefix(more ? feed + 1 : output.size());
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      // A pure rename or a binary file has no path headers, so paths kept from the file before
      // would be wrong here.
      old_path.reset();
      new_path.reset();
      phase = Phase::header;
      continue;
    }
    if (phase == Phase::header && line.starts_with("--- ")) {
      auto path = header_path(line.substr(4), filter);
      if (!path) {
        return std::unexpected(std::move(path).error());
      }
      old_path = std::move(*path);
      phase = Phase::old_seen;
    } else if (phase == Phase::old_seen && line.starts_with("+++ ")) {
      auto path = header_path(line.substr(4), filter);
      if (!path) {
        return std::unexpected(std::move(path).error());
      }
      new_path = std::move(*path);
      // The new path is empty for "/dev/null" and also when the filter skipped it; in both cases
      // an accepted old Python path goes into `lineless`.
      if (!new_path && old_path && is_python_path(*old_path)) {
        lineless.insert(*old_path);
      }
      phase = Phase::hunks;
    } else if (phase == Phase::hunks && line.starts_with("@@")) {
      if (auto read = read_hunk_header(line, new_path, changed); !read) {
        return read;
      }
    }
  }
  return {};
}

GitResult<void> parse_numstat(std::string_view output, LinelessPathSet& lineless, const GitPathFilter& filter) {
  util::NulFields fields(output);
  while (!fields.empty()) {
    const util::NulField field = fields.next();
    const std::string_view record = field.text;
    if (record.empty()) {
      continue;
    }
    std::size_t first_tab = record.find('\t');
    std::size_t second_tab = first_tab == std::string_view::npos ? first_tab : record.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) {
      return fail("invalid Git numstat binary record");
    }
    bool binary = record.substr(0, first_tab) == "-" && record.substr(first_tab + 1, second_tab - first_tab - 1) == "-";
    std::string_view remainder = record.substr(second_tab + 1);
    std::string_view paths[2] = {remainder, {}};
    std::size_t path_count = 1;
    // With -z, a rename leaves the path column empty and puts the old and new names in the next
    // two fields. Both must be there and not empty, but the new name may end the output without a
    // NUL.
    if (remainder.empty()) {
      if (!field.terminated) {
        return fail("invalid Git numstat rename record");
      }
      const util::NulField old_name = fields.next();
      paths[0] = old_name.text;
      paths[1] = old_name.terminated ? fields.next().text : std::string_view();
      if (paths[0].empty() || !old_name.terminated || paths[1].empty()) {
        return fail("invalid Git numstat rename record");
      }
      path_count = 2;
    }
    // Text records are dropped only here, after a rename's two names have been consumed; leaving
    // earlier would make those names be read as records.
    if (!binary) {
      continue;
    }
    for (std::size_t i = 0; i < path_count; ++i) {
      if (!util::is_valid_utf8(paths[i])) {
        return fail("Git numstat path is not valid UTF-8");
      }
      auto accepted = filter_git_path(filter, paths[i]);
      if (!accepted) {
        return std::unexpected(std::move(accepted).error());
      }
      if (*accepted && is_python_path(**accepted)) {
        lineless.insert(std::move(**accepted));
      }
    }
  }
  return {};
}

}  // namespace zorbek::cli::target::git
