// The document and its cursor against the `Value` tree as the oracle: the
// same texts parse to the same shape (keys sorted, last repeat kept, escapes
// decoded), fail with the same error, and records read from either give the
// same value or the same error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/document.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "sample_records.hpp"

namespace zorbek::json {
namespace {

// Empty when equal; otherwise where they part.
std::string difference(const Value& v, const Document& doc, const Node& n, const std::string& at) {
  // Must come first: the switch follows the node's kind and calls the matching accessor on the
  // tree value, which is only right when both kinds agree.
  if (v.kind() != n.kind) {
    return at + ": kinds differ";
  }
  switch (n.kind) {
    case Kind::null: return {};
    case Kind::boolean: return v.as_bool() == n.boolean ? std::string() : at + ": booleans differ";
    case Kind::number: return v.as_number() == doc.number(n) ? std::string() : at + ": numbers differ";
    case Kind::string: return v.as_string() == n.text ? std::string() : at + ": strings differ";
    case Kind::array: {
      const auto& items = v.as_array();
      // Checked before the loop so that index `i` is valid on both sides.
      if (items.size() != n.count) {
        return at + ": lengths differ";
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Returns the first difference and extends the path on the way down, so a wrong second
        // item under `a` reads "$/a/1: numbers differ".
        if (auto d = difference(items[i], doc, doc.child(n, i), at + "/" + std::to_string(i)); !d.empty()) {
          return d;
        }
      }
      return {};
    }
    case Kind::object: {
      const auto& members = v.as_object();
      if (members.size() != n.count) {
        return at + ": member counts differ";
      }
      // Members are paired by index, which relies on both sides using the same key order. For
      // `{"b":1,"a":[...],"b":2}` both must hold two members, `a` at 0 and `b` with value 2 at 1.
      for (std::size_t i = 0; i < members.size(); ++i) {
        const Node& m = doc.child(n, i);
        if (members[i].key != m.key) {
          return at + ": keys differ at " + std::to_string(i);
        }
        if (auto d = difference(members[i].value, doc, m, at + "/" + members[i].key); !d.empty()) {
          return d;
        }
      }
      return {};
    }
  }
  return {};
}

TEST(Document, ParsesAsTheValueTreeDoes) {
  const std::vector<std::string> texts{
      "null",
      " true ",
      "-12.5e3",
      "340282366920938463463374607431768211456",
      R"("esc\"aped\u00e9\n")",
      R"({"b":1,"a":[1,{"z":null,"y":"x"}],"b":2})",
      R"({"k\u0061y":"v","kay":"w","":[]})",
      R"([[],{},[[[]]],"",0])",
      "{\"long\":\"" + std::string(100, 'x') + "\",\"short\":\"s\"}",
      // An empty object before any member was read anywhere: no member to
      // order, and none to step from.
      "{}",
      R"({"a":{}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto tree = parse_document(text);
    auto doc = Document::parse(text);
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE(doc.has_value()) << doc.error().render();
    // Moving the document keeps every view valid.
    Document moved = std::move(*doc);
    EXPECT_EQ(difference(*tree, moved, moved.root(), "$"), "");
  }
}

// Nodes and child lists are stored in blocks of some thousands: a document
// of many values lies across many blocks of both.
TEST(Document, LargeDocumentsParseAsTheValueTreeDoes) {
  // `z` is written before `a`, and each item writes n, s, e, so the text order differs from the
  // sorted order at both levels. Every item makes four values, an object and its three members, so
  // the text holds 80,004 values with the root, the list, `a` and `k`.
  std::string text = "{\"z\":[";
  for (int i = 0; i < 20'000; ++i) {
    text += (i == 0 ? "" : ",");
    text += R"({"n":)" + std::to_string(i) + R"(,"s":"v)" + std::to_string(i % 7) + R"(","e":[]})";
  }
  text += R"(],"a":{"k":true}})";
  auto tree = parse_document(text);
  auto doc = Document::parse(text);
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  EXPECT_EQ(difference(*tree, *doc, doc->root(), "$"), "");
}

TEST(Document, FailsAsTheValueTreeDoes) {
  // Several texts break lines before the error so that line counting is compared along with the
  // wording. The 200 open brackets fail on nesting depth rather than on the end of input.
  const std::vector<std::string> texts{
      "", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\\x\"", std::string(200, '['), "{\n\"a\": 5,\n  ]", "{\n} run"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto tree = parse_document(text);
    auto doc = Document::parse(text);
    ASSERT_FALSE(tree.has_value());
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().render(), tree.error().render());
  }
}

// Requires agreement, not success: both readings must give equal values or identically rendered
// errors, so a text that fails in both passes the test. Each path gets new cursors over the same
// parsed pair.
template <class T>
void expect_same_reading(const std::string& text) {
  SCOPED_TRACE(text);
  auto tree = parse_document(text);
  auto doc = Document::parse(text);
  ASSERT_TRUE(tree.has_value() && doc.has_value());
  for (const Path path : {Path::parsed, Path::buffered}) {
    ValueCursor from_tree(*tree, path);
    DocumentCursor from_doc(*doc, path);
    auto a = read<T>(from_tree);
    auto b = read<T>(from_doc);
    // Fatal, because the branch below looks only at `a` and would otherwise read a value or an
    // error that `b` does not hold.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().render(), b.error().render());
    }
  }
}

TEST(Document, RecordsReadAsFromTheValueTree) {
  // An object's members without the braces; the opening one is added at the call and each tail
  // brings the closing one.
  const std::string base = R"("root":"r","selection":{"start":1,"end":2},"includes":["i"],"resume":false)";
  // The tails that repeat `selection` rely on the parsers keeping the last repeat: `[3,4]`
  // replaces the object from `base` before the record is read. Others try a zero count, a
  // `timeout` with two keys, a payload on `auto` and a number where none belongs.
  for (const std::string& tail : {
           std::string(R"(,"jobs":2,"timeout":"auto"})"),
           std::string(R"(,"jobs":2,"timeout":{"fixed":{"secs":1,"nanos":2000000000}}})"),
           std::string(R"(,"jobs":0,"timeout":"auto"})"),
           std::string(R"(,"jobs":2,"timeout":{"fixed":{"secs":1},"auto":null}})"),
           std::string(R"(,"jobs":2,"timeout":{"auto":{}}})"),
           std::string(R"(,"jobs":2,"timeout":"auto","selection":[3,4]})"),
           std::string(R"(,"jobs":2,"timeout":"auto","selection":[3,4,5]})"),
           std::string(R"(,"jobs":2,"timeout":7})"),
       }) {
    expect_same_reading<testing::Config>("{" + base + tail);
  }
  expect_same_reading<testing::Config>(R"({"selection":{"start":1,"end":2}})");
  // The last number is -2^127, the smallest signed 128-bit integer, so the reading must not pass
  // through a narrower type.
  expect_same_reading<testing::Wire>(
      R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":1,)"
      R"("end_available_bytes":2,"available_bytes_change":-170141183460469231731687303715884105728})");
  expect_same_reading<testing::Wire>(R"({"key":"k","surprise":1})");
}

}  // namespace
}  // namespace zorbek::json
