#pragma once
// Test support for the visitor and fact tests: a parsed module that owns the
// text its tree views, and ways to point at a node by the source text it covers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/name_sets.hpp"
#include "discovery/parse_module.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery::testing {

struct ParsedSource {
  std::unique_ptr<std::string> text;
  ParsedModule parsed;

  [[nodiscard]] python::Nodes<const python::Stmt> body() const { return parsed.module->body; }
  [[nodiscard]] std::string_view slice(python::Range range) const {
    return std::string_view(*text).substr(range.start, range.end - range.start);
  }
};

// Parses `text`; a syntax error fails the calling test.
inline ParsedSource parse_source(std::string text) {
  ParsedSource s{std::make_unique<std::string>(std::move(text)), {}};
  ModuleParseResult parsed = parse_python_module_for_symbols(*s.text);
  EXPECT_TRUE(parsed.has_value()) << *s.text;
  if (parsed) {
    s.parsed = std::move(*parsed);
  } else {
    static const std::string k_empty;
    s.parsed = std::move(*parse_python_module_for_symbols(k_empty));
  }
  return s;
}

// Every expression of a module, in walk order (an expression before the
// ones inside it).
class ExpressionList : public Visitor<ExpressionList> {
 public:
  void visit_expr(const python::Expr& expr) {
    all.push_back(&expr);
    walk_expr(*this, expr);
  }
  std::vector<const python::Expr*> all;
};

// The expression whose source text is `text`: the `occurrence`-th in walk
// order, counted from the end when negative (-1 is the last). Null, with a
// test failure, when there is none.
inline const python::Expr* find_expr(const ParsedSource& source, std::string_view text, int occurrence = 0) {
  ExpressionList list;
  list.visit_body(source.body());
  std::vector<const python::Expr*> matches;
  for (const python::Expr* e : list.all) {
    if (source.slice(e->range) == text) {
      matches.push_back(e);
    }
  }
  const int count = static_cast<int>(matches.size());
  const int index = occurrence < 0 ? count + occurrence : occurrence;
  if (index < 0 || index >= count) {
    ADD_FAILURE() << "no expression `" << text << "` (occurrence " << occurrence << ") in:\n" << *source.text;
    return nullptr;
  }
  return matches[static_cast<std::size_t>(index)];
}

// The offset of the `occurrence`-th appearance of `needle` in `text`, or npos
// with a test failure when there is none.
inline std::size_t text_offset(std::string_view text, std::string_view needle, std::size_t occurrence = 0) {
  std::size_t at = text.find(needle);
  for (std::size_t i = 0; i < occurrence && at != std::string::npos; ++i) {
    at = text.find(needle, at + 1);
  }
  if (at == std::string::npos) {
    ADD_FAILURE() << "no text `" << needle << "` (occurrence " << occurrence << ") in:\n" << text;
  }
  return at;
}

// The byte range of the `occurrence`-th appearance of `text` in the source
// text itself (not necessarily a node).
inline python::Range find_text(const ParsedSource& source, std::string_view text, int occurrence = 0) {
  const std::size_t at = text_offset(*source.text, text, static_cast<std::size_t>(occurrence));
  if (at == std::string::npos) {
    return {};
  }
  return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + text.size())};
}

// ---- For the visitor tests ----

namespace py = ::zorbek::python;

struct Source {
  std::unique_ptr<std::string> text;
  ParsedModule parsed;
  const py::Module* module = nullptr;
};

// Parses `text` for symbols; a text that does not parse fails the test.
inline Source parse(std::string text) {
  Source s{std::make_unique<std::string>(std::move(text)), {}, nullptr};
  ModuleParseResult parsed = parse_python_module_for_symbols(*s.text);
  EXPECT_TRUE(parsed.has_value()) << *s.text;
  if (parsed) {
    s.parsed = std::move(*parsed);
    s.module = s.parsed.module;
  }
  return s;
}

// The names of `set`, joined with ",".
inline std::string names(const NameSet& set) {
  std::string out;
  for (const std::string& n : set) {
    out += out.empty() ? "" : ",";
    out += n;
  }
  return out;
}

}  // namespace zorbek::discovery::testing
