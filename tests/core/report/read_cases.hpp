#pragma once
// Table rows for the report readers: one input read on one of the three
// paths (straight from text, from a parsed tree, from a buffered copy), and
// the whole error text compared byte for byte (position included on the text
// path); an empty expectation means the read succeeds.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"

namespace zorbek::core::report::testing {

using json::Path;

// `expected` may end in "@end": the error stands at the last byte of a
// one-line input (where the readers of tagged values and of checked records
// report), written out as " at line 1 column <length>".
struct ReadCase {
  std::string name;
  Path path;
  std::string input;
  std::string expected;
};

inline std::string expected_text(const ReadCase& c) {
  constexpr std::string_view marker = "@end";
  std::string out(c.expected);
  if (out.size() >= marker.size() && out.ends_with(marker)) {
    out.resize(out.size() - marker.size());
    out += " at line 1 column " + std::to_string(c.input.size());
  }
  return out;
}

template <class K>
std::string read_outcome(const K& kind, std::string_view input, Path path) {
  auto rendered = [](const auto& result) { return result ? std::string() : result.error().render(); };
  if (path == Path::text) {
    json::TextReader reader(input);
    auto value = kind.read(reader);
    if (!value) {
      return value.error().render();
    }
    return rendered(reader.finish());
  }
  json::Result<json::Value> tree;
  if (path == Path::parsed) {
    tree = json::parse_document(input);
  } else {
    json::TextReader reader(input);
    tree = json::read_tree(reader, Path::buffered);
  }
  if (!tree) {
    return "tree: " + tree.error().render();
  }
  json::ValueCursor cursor(*tree, path);
  return rendered(kind.read(cursor));
}

template <class K>
void run_cases(const K& kind, std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(kind, c.input, c.path), expected_text(c));
  }
}

template <class T>
void run_record_cases(std::initializer_list<ReadCase> cases) {
  run_cases(json::default_kind<T>(), cases);
}

}  // namespace zorbek::core::report::testing
