// Every reading message of the record conventions, once each, with the
// position where reading stopped when it comes from text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sample_records.hpp"

namespace zorbek::json::testing {
namespace {

template <class T>
std::string from_text(std::string_view input) {
  // Reads the record straight from the text, so its errors carry the line and column where reading
  // stopped.
  auto r = read_text<T>(input);
  return r ? std::string("ok") : r.error().render();
}

template <class T>
std::string from_tree(std::string_view input) {
  // Parses the whole text first and reads the record from the finished tree, so record errors have
  // no position. A syntax error gets the "tree: " prefix and cannot be taken for a record error.
  auto tree = parse_document(input);
  if (!tree) {
    return "tree: " + tree.error().render();
  }
  auto r = read_value<T>(*tree);
  return r ? std::string("ok") : r.error().render();
}

template <class T>
std::string from_buffer(std::string_view input) {
  // Also goes through a tree, but one built and read by the buffered path, whose wording can
  // differ: for `[3,9,1]` this path says "expected 2 elements in sequence" where from_tree says
  // "expected fewer elements in array".
  TextReader reader(input);
  auto tree = read_tree(reader, Path::buffered);
  if (!tree) {
    return "tree: " + tree.error().render();
  }
  auto r = read_buffered<T>(*tree);
  return r ? std::string("ok") : r.error().render();
}

std::string document(std::string_view input) {
  // Reads no record, so it can report only syntax errors.
  auto r = parse_document(input);
  return r ? std::string("ok") : r.error().render();
}

struct Case {
  std::string_view name;
  // A callable, because the cases use different helpers and record types; it runs inside the loop,
  // where the trace with the case name is already in place.
  std::function<std::string()> run;
  // The full text, position included. At the end of input the column is one past the last
  // character: `[1` has two and reports 3. For an unknown or repeated key it is the key's closing
  // quote: in `{"start":3,"start":4,"end":9}` the second `"start"` ends at column 18.
  std::string expected;
};

// The brackets are balanced, so only the depth can fail. The error comes at column 128, on the
// last opening bracket, which means 127 levels are accepted. At namespace scope the lambda can use
// it without a capture.
const std::string k_deep_128 = std::string(128, '[') + std::string(128, ']');

TEST(MessagesTest, EveryTextOnce) {
  // Some inputs sit exactly on a limit. 4294967296 is 2^32, one above the largest u32. The
  // Duration of 18446744073709551615 seconds is full already, so the one second carried from
  // 1000000000 nanoseconds overflows; column 33 is the closing bracket, as the check needs both
  // numbers. "unknown of two" names `aa` although `zz` is written first, because the tree sorts
  // its keys. "short past default" reports 3 for an array of two, so that number is not simply the
  // count of items written.
  const std::vector<Case> cases = {
      // Syntax.
      {"eof list", [] { return document("[1"); }, "EOF while parsing a list at line 1 column 3"},
      {"eof object", [] { return document(R"({"a":1)"); }, "EOF while parsing an object at line 1 column 7"},
      {"eof string", [] { return document(R"("abc)"); }, "EOF while parsing a string at line 1 column 5"},
      {"eof value", [] { return from_text<LineRange>(" \n "); }, "EOF while parsing a value at line 2 column 2"},
      {"colon", [] { return document(R"({"a" 1})"); }, "expected `:` at line 1 column 6"},
      {"list comma", [] { return document("[1 2]"); }, "expected `,` or `]` at line 1 column 4"},
      {"object comma", [] { return document(R"({"a":1 "b":2})"); }, "expected `,` or `}` at line 1 column 8"},
      {"ident", [] { return document("{\n  \"a\": tru\n}"); }, "expected ident at line 2 column 11"},
      {"value", [] { return document("[?]"); }, "expected value at line 1 column 2"},
      {"quote", [] { return from_text<OutputConfig>(R"({"format":{1:null}})"); }, "expected `\"` at line 1 column 12"},
      {"escape", [] { return document(R"("\x")"); }, "invalid escape at line 1 column 3"},
      {"number", [] { return document("[01]"); }, "invalid number at line 1 column 3"},
      {"out of range", [] { return document("1e400"); }, "number out of range at line 1 column 1"},
      {"code point", [] { return document("\"\xff\""); }, "invalid unicode code point at line 1 column 2"},
      {"control", [] { return document("\"a\x01\""); },
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"key", [] { return document("{1:2}"); }, "key must be a string at line 1 column 2"},
      {"surrogate", [] { return document(R"("\udc00")"); }, "lone leading surrogate in hex escape at line 1 column 7"},
      {"trailing comma", [] { return from_text<LineRange>("[3,9,]"); }, "trailing comma at line 1 column 6"},
      {"trailing characters", [] { return document("{} {}"); }, "trailing characters at line 1 column 4"},
      {"hex end", [] { return document(R"("\ud800x")"); }, "unexpected end of hex escape at line 1 column 8"},
      {"recursion", [] { return document(k_deep_128); }, "recursion limit exceeded at line 1 column 128"},
      // Record shape and keys.
      {"wrong kind", [] { return from_text<LineRange>(R"("3-9")"); },
       "invalid type: string \"3-9\", expected struct LineRange at line 1 column 5"},
      {"missing", [] { return from_text<LineRange>(R"({"end":9})"); }, "missing field `start` at line 1 column 9"},
      {"duplicate", [] { return from_text<LineRange>(R"({"start":3,"start":4,"end":9})"); },
       "duplicate field `start` at line 1 column 18"},
      {"unknown", [] { return from_text<Wire>(R"({"key":"k","note":1})"); },
       "unknown field `note`, expected one of `key`, `start_available_bytes`, `minimum_available_bytes`, "
       "`end_available_bytes`, `available_bytes_change` at line 1 column 17"},
      {"unknown of two", [] { return from_tree<Duration>(R"({"secs":1,"zz":1,"aa":2})"); },
       "unknown field `aa`, expected `secs` or `nanos`"},
      {"short array", [] { return from_text<LineRange>("[3]"); },
       "invalid length 1, expected struct LineRange with 2 elements at line 1 column 3"},
      {"short past default", [] { return from_text<Config>(R"(["/p",[1,2]])"); },
       "invalid length 3, expected struct Config with 8 elements at line 1 column 12"},
      {"long array tree", [] { return from_tree<LineRange>("[3,9,1]"); },
       "invalid length 3, expected fewer elements in array"},
      {"long array buffered", [] { return from_buffer<LineRange>("[3,9,1]"); },
       "invalid length 3, expected 2 elements in sequence"},
      // Values.
      {"u32 too big", [] { return from_text<LineRange>("[4294967296,1]"); },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"negative", [] { return from_tree<LineRange>("[-1,1]"); }, "invalid value: integer `-1`, expected u32"},
      {"fraction", [] { return from_text<Wire>(R"(["k",1.0,null,null,null])"); },
       "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {"zero count", [] { return from_tree<Config>(R"(["/p",[1,2],[],[],null,0,"auto",true])"); },
       "invalid value: integer `0`, expected a nonzero usize"},
      {"null list", [] { return from_tree<Config>(R"({"import_roots":null})"); },
       "invalid type: null, expected a sequence"},
      {"boolean text", [] { return from_tree<Config>(R"({"root":"/","selection":[1,2],"includes":[true]})"); },
       "invalid type: boolean `true`, expected a string"},
      {"map path", [] { return from_tree<Config>(R"({"root":{}})"); },
       "invalid type: map, expected a UTF-8 path string"},
      {"sequence bool",
       [] {
         // The other members hold values of the right kind, so the empty list under `resume` is
         // the only thing left to reject.
         return from_tree<Config>(
             R"({"root":"/","selection":[1,2],"includes":[],"jobs":1,"timeout":"auto","resume":[]})");
       },
       "invalid type: sequence, expected a boolean"},
      // Enumerations.
      {"unknown variant", [] { return from_text<OutputConfig>(R"(["JSON"])"); },
       "unknown variant `JSON`, expected one of `json`, `jsonl`, `human` at line 1 column 7"},
      {"bare payload variant", [] { return from_tree<Config>(R"({"timeout":"fixed"})"); },
       "invalid type: unit variant, expected newtype variant"},
      {"unit payload", [] { return from_text<OutputConfig>(R"({"format":{"json":5}})"); },
       "invalid type: integer `5`, expected unit at line 1 column 19"},
      {"enum as number", [] { return from_text<OutputConfig>(R"({"format":3})"); },
       "expected value at line 1 column 11"},
      {"tree map keys", [] { return from_tree<OutputConfig>(R"({"format":{"json":null,"human":null}})"); },
       "invalid value: map, expected map with a single key"},
      {"tree enum kind", [] { return from_tree<OutputConfig>(R"({"format":1})"); },
       "invalid type: integer `1`, expected string or map"},
      {"record check", [] { return from_text<Duration>("[18446744073709551615,1000000000]"); },
       "overflow deserializing Duration at line 1 column 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one changed message does not hide the cases after it.
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(MessagesTest, FoundValueRenderings) {
  struct Row {
    std::string_view input;
    std::string_view found;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer and stays an integer; one more
  // becomes a floating point number and is shown with `.0`. `-0` is floating point too, since an
  // integer cannot keep the sign of zero. Numbers are shown by value, not as written, so `2.5e-3`
  // gives `0.0025`, and strings are escaped again for the message.
  const Row rows[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5e-3", "floating point `0.0025`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    auto tree = parse_document(r.input);
    // Fatal, because the next line dereferences the tree.
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->unexpected().render(), r.found);
  }
}

TEST(MessagesTest, NameLists) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the count: a lone name stands by itself, two are joined with "or", and
  // from three on the list starts with "one of" and uses commas.
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  // With no names to offer, the message changes its ending instead of printing an empty "expected"
  // list.
  EXPECT_EQ(unknown_field("k", {}), "unknown field `k`, there are no fields");
  EXPECT_EQ(unknown_variant("v", {}), "unknown variant `v`, there are no variants");
}

}  // namespace
}  // namespace zorbek::json::testing
