/*
 * Compiles gitignore lines into rules and matches paths against them byte by byte.
 * compile_gitignore_line strips the markers from a line, has validate refuse malformed bodies,
 * then picks a plain string comparison where the pattern allows one; GlobRule::matches leaves the
 * rest to wildcard_match. Validation and matching share scan_class, so they agree on where a class
 * ends. match_from backtracks by recursion, and its abort results cut off retries that cannot
 * succeed.
 */
#include "platform/walk/glob.hpp"

#include <array>
#include <cstring>

namespace zorbek::platform {
namespace {

// `unclosed` and `bad_name` stay apart because an unclosed '[' can still stand for itself, while
// an unknown name refuses the pattern in validate and aborts the match in match_from.
enum class ClassScan : std::uint8_t { ok, unclosed, bad_name };

struct NamedClass {
  std::string_view name;
  int (*test)(int);
};

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Plain ASCII ranges, so the locale has no influence and bytes from 128 up belong to no named
// class. In "xdigit", `c | 32` folds case: 'A' (65) becomes 'a' (97).
constexpr std::array<NamedClass, 12> k_named_classes{{
    {"alnum", [](int c) { return static_cast<int>(is_digit(c) || is_alpha(c)); }},
    {"alpha", [](int c) { return static_cast<int>(is_alpha(c)); }},
    {"blank", [](int c) { return static_cast<int>(c == ' ' || c == '\t'); }},
    {"cntrl", [](int c) { return static_cast<int>(c < 32 || c == 127); }},
    {"digit", [](int c) { return static_cast<int>(is_digit(c)); }},
    {"graph", [](int c) { return static_cast<int>(c > 32 && c < 127); }},
    {"lower", [](int c) { return static_cast<int>(c >= 'a' && c <= 'z'); }},
    {"print", [](int c) { return static_cast<int>(c >= 32 && c < 127); }},
    {"punct", [](int c) { return static_cast<int>(c > 32 && c < 127 && !is_digit(c) && !is_alpha(c)); }},
    {"space", [](int c) { return static_cast<int>(c == ' ' || (c >= 9 && c <= 13)); }},
    {"upper", [](int c) { return static_cast<int>(c >= 'A' && c <= 'Z'); }},
    {"xdigit", [](int c) { return static_cast<int>(is_digit(c) || ((c | 32) >= 'a' && (c | 32) <= 'f')); }},
}};

// Scans the class whose '[' is at `open`. On `ok`, `close` points at the
// closing ']' and `hit` tells whether `ch` (if any) is a member, negation
// applied. Used both to validate a pattern and to match one byte.
ClassScan scan_class(const char* open, const char* end, int ch, const char*& close, bool& hit) {
  const char* p = open + 1;
  bool negated = false;
  if (p < end && (*p == '!' || *p == '^')) {
    negated = true;
    ++p;
  }
  bool member = false;
  // The last single member, which a following '-' would take as its lower bound. It is -1 after a
  // range or a named class, so in "[a-c-e]" the second '-' is an ordinary member beside 'e'.
  int prev = -1;
  bool first = true;
  // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a'. The same goes after a
  // leading '!' or '^'.
  for (; p < end && (first || *p != ']'); ++p, first = false) {
    int c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (++p >= end) {
        return ClassScan::unclosed;
      }
      c = static_cast<unsigned char>(*p);
    } else if (c == '-' && prev >= 0 && p + 1 < end && p[1] != ']') {
      ++p;
      int hi = static_cast<unsigned char>(*p);
      if (hi == '\\') {
        if (++p >= end) {
          return ClassScan::unclosed;
        }
        hi = static_cast<unsigned char>(*p);
      }
      member = member || (ch >= prev && ch <= hi);
      prev = -1;
      continue;
    } else if (c == '[' && p + 1 < end && p[1] == ':') {
      const char* name = p + 2;
      const char* stop = name;
      while (stop + 1 < end && !(stop[0] == ':' && stop[1] == ']')) {
        ++stop;
      }
      // With no ":]" up to the end of the pattern, control falls through and the '[' counts as an
      // ordinary member.
      if (stop + 1 < end) {
        std::string_view wanted(name, static_cast<std::size_t>(stop - name));
        const NamedClass* found = nullptr;
        for (const auto& named : k_named_classes) {
          if (named.name == wanted) {
            found = &named;
          }
        }
        if (found == nullptr) {
          return ClassScan::bad_name;
        }
        member = member || (ch >= 0 && found->test(ch) != 0);
        // Lands on the ']' of ":]", and the loop's own step then moves past it.
        p = stop + 1;
        prev = -1;
        continue;
      }
    }
    member = member || c == ch;
    prev = c;
  }
  if (p >= end) {
    return ClassScan::unclosed;
  }
  close = p;
  hit = member != negated;
  return ClassScan::ok;
}

// The two aborts tell an outer star whether trying a longer span is worthwhile. `abort_all` ends
// the search at every level; `abort_to_double_star` means a single '*' was stopped by a '/', so
// only a "**" further out can go on.
enum class Wild : std::uint8_t { match, no_match, abort_all, abort_to_double_star };

// `p` and `t` step together, one matched byte per round. `begin` stays the start of the whole
// pattern in recursive calls too, because the "**" case looks at the byte before the stars.
Wild match_from(const char* begin, const char* p, const char* pe, const char* t, const char* te) {
  for (; p < pe; ++p, ++t) {
    const char pc = *p;
    // The text is used up but the pattern needs another byte. A longer star would leave even less
    // text, hence the abort; a '*' goes on because it may match nothing.
    if (t >= te && pc != '*') {
      return Wild::abort_all;
    }
    switch (pc) {
      case '\\':
        if (++p >= pe) {
          return Wild::abort_all;
        }
        if (*t != *p) {
          return Wild::no_match;
        }
        break;
      case '?':
        if (*t == '/') {
          return Wild::no_match;
        }
        break;
      case '[': {
        const char* close = nullptr;
        bool hit = false;
        const ClassScan scan = scan_class(p, pe, static_cast<unsigned char>(*t), close, hit);
        if (scan == ClassScan::bad_name) {
          return Wild::abort_all;
        }
        if (scan == ClassScan::unclosed) {  // taken as a literal '['
          if (*t != '[') {
            return Wild::no_match;
          }
          break;
        }
        if (*t == '/' || !hit) {
          return Wild::no_match;
        }
        p = close;
        break;
      }
      case '*': {
        const char* first_star = p;
        bool spans_directories = false;
        if (p + 1 < pe && p[1] == '*') {
          while (p + 1 < pe && p[1] == '*') {
            ++p;
          }
          ++p;
          const bool after_separator = first_star == begin || first_star[-1] == '/';
          const bool before_separator = p == pe || *p == '/' || (p[0] == '\\' && p + 1 < pe && p[1] == '/');
          if (after_separator && before_separator) {
            // "**/" may also stand for no directory at all.
            if (p < pe && *p == '/' && match_from(begin, p + 1, pe, t, te) == Wild::match) {
              return Wild::match;
            }
            spans_directories = true;
          }
        } else {
          ++p;
        }
        if (p == pe) {
          if (!spans_directories && std::memchr(t, '/', static_cast<std::size_t>(te - t)) != nullptr) {
            return Wild::abort_to_double_star;
          }
          return Wild::match;
        }
        // A single '*' before '/' can only end at the next '/', so the search jumps there without
        // recursion. The loop then steps both sides past the separator.
        if (!spans_directories && *p == '/') {
          const auto* slash = static_cast<const char*>(std::memchr(t, '/', static_cast<std::size_t>(te - t)));
          if (slash == nullptr) {
            return Wild::abort_all;
          }
          t = slash;
          break;
        }
        // Tries the rest of the pattern at each position, starting with a star that matches
        // nothing. Only `no_match` lets a single '*' grow by another byte; a spanning star also
        // goes on after `abort_to_double_star`.
        for (; t < te; ++t) {
          const Wild rest = match_from(begin, p, pe, t, te);
          if (rest != Wild::no_match) {
            if (!spans_directories || rest != Wild::abort_to_double_star) {
              return rest;
            }
          } else if (!spans_directories && *t == '/') {
            return Wild::abort_to_double_star;
          }
        }
        // The rest of the pattern is not empty and does not begin with a star, so it needs at
        // least one byte and cannot match at the very end of the text.
        return Wild::abort_all;
      }
      default:
        if (*t != pc) {
          return Wild::no_match;
        }
        break;
    }
  }
  // Leftover text is no abort: an earlier star may still take more of it.
  return t < te ? Wild::no_match : Wild::match;
}

// Drops unescaped trailing spaces; a trailing lone backslash keeps the line.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  // Start of the current run of unescaped spaces. For `a\` followed by two spaces, the first is
  // escaped and clears the run, the second starts one at index 3, and three bytes are kept.
  std::optional<std::size_t> space_run;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!space_run) {
        space_run = i;
      }
    } else if (line[i] == '\\') {
      if (++i >= line.size()) {
        return line;
      }
      space_run.reset();
    } else {
      space_run.reset();
    }
  }
  if (space_run) {
    keep = *space_run;
  }
  return line.substr(0, keep);
}

std::expected<void, GlobError> validate(std::string_view body, std::string_view source, UnclosedClass unclosed) {
  const char* end = body.data() + body.size();
  for (const char* p = body.data(); p < end; ++p) {
    if (*p == '\\') {
      if (p + 1 >= end) {
        return std::unexpected(GlobError{"glob `" + std::string(source) + "` ends with a lone backslash"});
      }
      ++p;
    } else if (*p == '[') {
      const char* close = nullptr;
      bool hit = false;
      // -1 equals no byte, so the scan only checks the form of the class and finds its end; `hit`
      // is not used.
      const ClassScan scan = scan_class(p, end, -1, close, hit);
      if (scan == ClassScan::bad_name) {
        return std::unexpected(GlobError{"glob `" + std::string(source) + "` names an unknown character class"});
      }
      if (scan == ClassScan::unclosed && unclosed == UnclosedClass::error) {
        return std::unexpected(GlobError{"glob `" + std::string(source) + "` has an unclosed character class"});
      }
      if (scan == ClassScan::ok) {
        p = close;
      }
    }
  }
  return {};
}

bool has_special(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  const char* begin = pattern.data();
  return match_from(begin, begin, begin + pattern.size(), text.data(), text.data() + text.size()) == Wild::match;
}

std::expected<std::optional<GlobRule>, GlobError> compile_gitignore_line(std::string_view line,
                                                                         UnclosedClass unclosed) {
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  GlobRule rule;
  rule.source_ = std::string(line);
  std::string_view body = trim_trailing_spaces(line);
  if (!body.empty() && body.front() == '!') {
    rule.negated_ = true;
    body.remove_prefix(1);
  }
  if (!body.empty() && body.back() == '/') {
    rule.directory_only_ = true;
    body.remove_suffix(1);
  }
  // Tested after the trailing '/' is gone, so that slash alone does not anchor: "build/" matches
  // at any depth, while "/build" and "a/b" are tied to the base.
  if (body.find('/') != std::string_view::npos) {
    rule.anchored_ = true;
    if (body.front() == '/') {
      body.remove_prefix(1);
    }
  }
  // Lines such as "/", "!" or a run of spaces have nothing left to match and count as blank.
  if (body.empty()) {
    return std::nullopt;
  }
  if (auto valid = validate(body, line, unclosed); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  rule.pattern_ = std::string(body);
  if (!has_special(body)) {
    rule.shape_ = GlobRule::Shape::literal;
    rule.literal_ = rule.pattern_;
  } else if (!rule.anchored_ && body.size() > 1 && body.front() == '*' && !has_special(body.substr(1))) {
    // "*.o" becomes a test for the ending ".o". This needs an unanchored rule, whose subject is a
    // final component without '/', so the star has no separator to stop at.
    rule.shape_ = GlobRule::Shape::suffix;
    rule.literal_ = std::string(body.substr(1));
  }
  return rule;
}

bool GlobRule::matches(std::string_view path, bool is_directory) const {
  if (directory_only_ && !is_directory) {
    return false;
  }
  std::string_view subject = path;
  if (!anchored_) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      subject = path.substr(slash + 1);
    }
  }
  switch (shape_) {
    case Shape::literal: return subject == literal_;
    case Shape::suffix: return subject.ends_with(literal_);
    case Shape::wildcard: break;
  }
  return wildcard_match(pattern_, subject);
}

}  // namespace zorbek::platform
