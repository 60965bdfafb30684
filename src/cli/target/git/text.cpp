/*
 * Strips ASCII white space by narrowing a view from both ends, so the result points into the
 * caller's bytes and all-blank text becomes empty.
 */
#include "cli/target/git/text.hpp"

namespace zorbek::cli::target::git {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace zorbek::cli::target::git
