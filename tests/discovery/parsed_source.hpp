#pragma once
// A parsed module that keeps the text its tree views, for the visitor tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/name_sets.hpp"
#include "discovery/parse_module.hpp"

namespace zorbek::discovery::testing {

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
