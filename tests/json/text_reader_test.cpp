// The text reader and the document tree: nesting limit, skipping without
// recursion, tree key order, buffered copies, 128-bit numbers, raw values, and
// malformed input that must fail cleanly.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sample_records.hpp"

namespace zorbek::json::testing {
namespace {

// A depth of 2 gives `[[]]`: the innermost array is empty, so depth equals the number of
// containers open at once.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReaderTest, NestingLimitIs127OpenContainers) {
  EXPECT_TRUE(parse_document(nested_arrays(127)));
  auto deep = parse_document(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Read values count the record itself: 126 levels under a record's field.
  std::string under = R"({"start":1,"end":2,"x":)" + nested_arrays(126) + "}";
  EXPECT_TRUE(read_text<LineRange>(under));
  auto buffered = [](const std::string& s) {
    TextReader r(s);
    return read_tree(r, Path::buffered);
  };
  EXPECT_TRUE(buffered(nested_arrays(127)));
  EXPECT_FALSE(buffered(nested_arrays(128)));
}

TEST(ReaderTest, SkipsDeepValuesUnderUnknownKeysWithoutRecursion) {
  // Far beyond the limit of 127, and deep enough that one stack frame per level would risk
  // overflowing the stack.
  constexpr std::size_t k_depth = 100'000;
  std::string deep;
  for (std::size_t i = 0; i < k_depth; ++i) {
    deep += (i % 2 == 0) ? R"({"k":)" : "[";
  }
  deep += "null";
  // Closes from the innermost level outward, with the same parity test as the opening loop so that
  // brackets pair up; a depth of 2 would give `{"k":[null]}`. Decrementing inside the condition
  // lets the unsigned index reach 0 without wrapping in the body.
  for (std::size_t i = k_depth; i-- > 0;) {
    deep += (i % 2 == 0) ? "}" : "]";
  }
  std::string doc = R"({"start":3,"skipped":)" + deep + R"(,"end":9})";
  auto r = read_text<LineRange>(doc);
  ASSERT_TRUE(r) << r.error().render();
  // `end` follows the deep value, so reading 9 shows that the skip stopped exactly behind it.
  EXPECT_EQ(*r, (LineRange{3, 9}));
  // A malformed skipped value still fails with its syntax error.
  auto bad = read_text<LineRange>(R"({"start":1,"end":2,"x":[1,}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expected value");
  // The same depth where the value is read fails cleanly.
  EXPECT_EQ(parse_document(deep).error().message, "recursion limit exceeded");
}

TEST(ReaderTest, TreeSortsKeysAndKeepsLastRepeat) {
  auto tree = parse_document(R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})");
  ASSERT_TRUE(tree);
  std::string out;
  Writer w(out);
  write_value(w, *tree);
  EXPECT_EQ(out, R"({"a":2,"b":3,"c":{"y":2,"z":1}})");
  // Text path: repeat is an error; tree path: last wins.
  EXPECT_EQ(read_text<LineRange>(R"({"start":1,"end":2,"start":5})").error().message, "duplicate field `start`");
  auto t = parse_document(R"({"start":1,"end":2,"start":5})");
  EXPECT_EQ(read_value<LineRange>(*t).value(), (LineRange{5, 2}));
}

TEST(ReaderTest, BufferedCopyKeepsOrderAndRepeats) {
  std::string text = R"({"kind":"x","start":1,"start":2,"end":3})";
  TextReader reader(text);
  auto v = read_tree(reader, Path::buffered);
  ASSERT_TRUE(v);
  auto tag = take_member(*v, "kind");
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ((*tag)->as_string(), "x");
  // Both `start` members survived in the copy, so the record reports the repeat as it would from
  // text; a tree from parse_document would have kept the last.
  EXPECT_EQ(read_buffered<LineRange>(*v).error().message, "duplicate field `start`");
  // The buffered path also takes {} as the value of a unit variant.
  TextReader r2(R"({"format":{"jsonl":{}}})");
  auto cfg = read_tree(r2, Path::buffered);
  EXPECT_EQ(read_buffered<OutputConfig>(*cfg).value().format, OutputFormat::jsonl);
  // The same tree fails through read_value, so the leniency for `{}` belongs to the way of reading
  // and not to the tree.
  EXPECT_FALSE(read_value<OutputConfig>(*cfg));
}

TEST(ReaderTest, WideIntegersReadExactlyOnEveryPath) {
  Wire w{"7", 1, 0, UINT64_MAX, std::nullopt};
  // Widened before the minus sign: negating UINT64_MAX as an unsigned value would wrap to 1.
  w.available_bytes_change = -static_cast<Int128>(UINT64_MAX);
  std::string text = to_json(w);
  EXPECT_EQ(text, R"({"key":"7","start_available_bytes":1,"minimum_available_bytes":0,)"
                  R"("end_available_bytes":18446744073709551615,"available_bytes_change":-18446744073709551615})");
  EXPECT_EQ(read_text<Wire>(text).value(), w);
  auto tree = parse_document(text);
  EXPECT_EQ(read_value<Wire>(*tree).value(), w);
  // One more than UINT64_MAX. The error describes it as a floating point number instead of
  // clamping or wrapping it.
  auto too_big = read_text<Wire>(R"(["k",18446744073709551616,null,null,null])");
  EXPECT_EQ(too_big.error().message, "invalid type: floating point `18446744073709551616.0`, expected u64");
  EXPECT_EQ(read_text<UInt128>("340282366920938463463374607431768211455", u128).value(), ~UInt128{0});
  // The lowest Int128, built by setting the top bit in the unsigned type; its magnitude, 2^127,
  // does not fit the signed one.
  EXPECT_EQ(read_text<Int128>("-170141183460469231731687303715884105728", i128).value(),
            static_cast<Int128>(UInt128{1} << 127));
}

TEST(ReaderTest, RawValueIsTheExactText) {
  // The blanks around the value are dropped, those inside it stay, and `2.50` keeps its trailing
  // zero.
  auto r = read_text<std::string>(R"(  {"a" : [1, 2.50]} )", raw_text);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"a" : [1, 2.50]})");
}

TEST(ReaderTest, StringsDecodeEscapesAndSurrogatePairs) {
  auto s = read_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  EXPECT_EQ(read_text<std::string>("\"\xc3\xa9\xe2\x82\xac\"").value(), "\xc3\xa9\xe2\x82\xac");
  EXPECT_FALSE(read_text<std::string>("\"\xed\xa0\x80\""));  // an encoded surrogate is no UTF-8
  // 0xC3 opens a two-byte sequence, but the closing quote follows it.
  EXPECT_FALSE(read_text<std::string>("\"\xc3\""));
}

// Malformed input never crashes: random corruptions of a valid document either
// read or fail with one error.
TEST(ReaderTest, CorruptedInputFailsCleanly) {
  Config cfg;
  cfg.root = "/proj/\xc3\xa9";
  cfg.selection = {3, 9};
  cfg.import_roots = {"src", "lib"};
  cfg.includes = {"a\"b", "\\"};
  cfg.env_hash = "abc";
  cfg.jobs = 3;
  cfg.timeout.fixed = Duration{1, 2};
  const std::string base = to_json(cfg);
  const char alphabet[] = "{}[]\",:\\0123456789.eE-+tfnul \n\x01\xff\xc3";
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(12345);
  int ok = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // One past the last byte is allowed so that an insertion can append; erasing and replacing
      // check for it.
      std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(s.begin() + static_cast<long>(at), alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1:
          if (at < s.size()) {
            s.erase(at, 1);
          }
          break;
        default:
          if (at < s.size()) {
            s[at] = alphabet[rng() % (sizeof alphabet - 1)];
          }
      }
    }
    // About one round in five is also cut at a random length, possibly down to nothing.
    if (rng() % 5 == 0) {
      s.resize(rng() % (s.size() + 1));
    }
    auto text = read_text<Config>(s);
    auto tree = parse_document(s);
    if (text) {
      ++ok;
      // Holds in one direction: text that reads as a Config must parse, but well-formed JSON need
      // not be a Config.
      EXPECT_TRUE(tree) << s;
    } else {
      EXPECT_FALSE(text.error().message.empty());
      ASSERT_TRUE(text.error().position.has_value());
      EXPECT_GE(text.error().position->line, 1U);
    }
    if (tree) {
      std::ignore = read_value<Config>(*tree);
      std::ignore = read_buffered<Config>(*tree);
    }
  }
  // Without a successful round the success branch above would have gone untested.
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace zorbek::json::testing

namespace zorbek::json::testing {
namespace {

TEST(ReaderTest, PositionsCountLinesAndBytes) {
  auto r = read_text<LineRange>("{\r\n\t\"start\": 1,\r\n\t\"end\": \"x\"\r\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "invalid type: string \"x\", expected u32 at line 3 column 11");
  // An error from a buffered copy taken off the text gets the reader's place.
  TextReader reader("[\n{\"kind\":\"a\",\"start\":1}]");
  // The calls must run in this order to stand at the first element, which `&&` guarantees.
  ASSERT_TRUE(reader.peek() && reader.begin_array() && reader.next_element().value());
  auto v = read_tree(reader, Path::buffered);
  ASSERT_TRUE(v);
  ASSERT_TRUE(take_member(*v, "kind"));
  auto e = read_buffered<LineRange>(*v);
  ASSERT_FALSE(e);
  // Column 22 is the closing brace of the object, where the reader stopped after copying it.
  EXPECT_EQ(reader.locate(e.error()).render(), "missing field `end` at line 2 column 22");
}

}  // namespace
}  // namespace zorbek::json::testing

namespace zorbek::json::testing {
namespace {

// Skipping a value and reading it as a tree accept the same texts and fail
// with the same error at the same place.
TEST(ReaderTest, SkipAgreesWithTreeReading) {
  const std::string base = R"({"a":[1,-2.5e3,{"b":"c\u00e9\n"},[],{}],"d":[true,false,null,"\\"],"e":{"f":{"g":[0]}}})";
  const char alphabet[] = "{}[]\",:\\0123456789.eE-+tfnul \x01\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s = base;
    // The bound is drawn again on each pass: the first edit is certain, a second happens in about
    // two of three rounds, and a fourth cannot, since the bound is at most 3.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      std::size_t at = rng() % s.size();
      if (rng() % 2 == 0) {
        s[at] = alphabet[rng() % (sizeof alphabet - 1)];
      } else {
        s.erase(at, 1);
      }
      if (s.empty()) {
        s = "x";
      }
    }
    TextReader skipper(s);
    TextReader builder(s);
    auto skipped = skipper.skip();
    auto built = read_tree(builder, Path::buffered);
    ASSERT_EQ(skipped.has_value(), built.has_value()) << s;
    if (skipped) {
      // Equal offsets show that both consumed the same stretch of text; success alone would miss
      // one stopping early.
      EXPECT_EQ(skipper.offset(), builder.offset()) << s;
    } else {
      EXPECT_EQ(skipped.error(), built.error()) << s;
    }
  }
}

}  // namespace
}  // namespace zorbek::json::testing
