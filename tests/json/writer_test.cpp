// The compact writer: escape table, number forms, record and enumeration
// forms, round trips, and sink failures.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "sample_records.hpp"

namespace zorbek::json::testing {
namespace {

TEST(WriterTest, EscapeTable) {
  std::string all;
  // Appended byte by byte so that the null byte is included.
  for (int c = 0; c < 0x80; ++c) {
    all += static_cast<char>(c);
  }
  // Two bytes of UTF-8 and another 0x7f follow; like the 0x7f from the loop they come out
  // unescaped, since escapes are for bytes below 0x20, the quote and the backslash.
  all += "\xc3\xa9\x7f";
  std::string out;
  Writer w(out);
  w.string(all);
  EXPECT_EQ(out, R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                 R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
                 R"( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
                 "\x7f\xc3\xa9\x7f\"");
  EXPECT_EQ(to_json(std::string("\t\"\x01")), R"("\t\"\u0001")");
}

TEST(WriterTest, NumberForms) {
  struct Row {
    double value;
    std::string_view text;
  };
  // Whole doubles keep `.0`, and NaN and infinity, which JSON cannot express, become null.
  const Row rows[] = {{0.1, "0.1"},      {1.0, "1.0"},       {-2.5, "-2.5"},
                      {1e300, "1e+300"}, {5e-324, "5e-324"}, {1.0 / 3.0, "0.3333333333333333"},
                      {NAN, "null"},     {INFINITY, "null"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string text = to_json(r.value);
    EXPECT_EQ(text, r.text);
    // null does not carry the original number, so the non-finite rows are checked in one
    // direction.
    if (std::isfinite(r.value)) {
      EXPECT_EQ(read_text<double>(text).value(), r.value);
    }
  }
  std::string out;
  Writer w(out);
  w.begin_array();
  w.u64(UINT64_MAX);
  w.i64(INT64_MIN);
  w.i128(static_cast<Int128>(UInt128{1} << 127));
  w.u128(~UInt128{0});
  w.end_array();
  EXPECT_EQ(out,
            "[18446744073709551615,-9223372036854775808,-170141183460469231731687303715884105728,"
            "340282366920938463463374607431768211455]");
}

TEST(WriterTest, RecordsNullsAndOmittedKeys) {
  OutputConfig o;
  EXPECT_EQ(to_json(o), R"({"format":"json","metrics":null})");
  auto back = read_text<OutputConfig>(R"({"format":"json"})");
  EXPECT_EQ(back.value(), o);
  EXPECT_EQ(read_text<OutputConfig>(R"({"format":{"jsonl":null}})").value().format, OutputFormat::jsonl);
  EXPECT_EQ(read_text<OutputConfig>(R"(["json"])").value(), o);
  Config c;
  c.root = "r";
  std::string text = to_json(c);
  EXPECT_EQ(text.find("env_hash"), std::string::npos);  // left out when absent
  c.env_hash = "h";
  EXPECT_NE(to_json(c).find(R"("env_hash":"h")"), std::string::npos);
  EXPECT_EQ(to_json(MutantTimeout{}), R"("auto")");
  EXPECT_EQ(read_text<MutantTimeout>(R"("Auto")").value(), MutantTimeout{});
  EXPECT_EQ(read_text<MutantTimeout>(R"({"auto":null})").value(), MutantTimeout{});
  EXPECT_EQ(read_text<Duration>(R"({"secs":1,"nanos":1500000000})").value(), (Duration{2, 500000000}));
}

// Documents survive write → read → write byte for byte, on every path.
TEST(WriterTest, RoundTripsAreByteIdentical) {
  const std::string_view docs[] = {
      R"({"a":[1,-2,3.5,1e+300,true,false,null,"x\n\u0001\"\\"],"b":{},"c":[],"d":{"e":{"f":[[]]}}})",
      R"([0,-0.0,18446744073709551615,-9223372036854775808,340282366920938463463374607431768211455])",
      R"("\u007f\u00e9")",
  };
  for (std::string_view d : docs) {
    SCOPED_TRACE(d);
    auto v = parse_document(d);
    ASSERT_TRUE(v) << v.error().render();
    std::string once = to_json(*v);
    std::string twice = to_json(parse_document(once).value());
    EXPECT_EQ(once, twice);
  }
  Config c;
  c.root = "/r\xc3\xa9";
  c.includes = {"", "\x1f"};
  // The largest duration that needs no carry; one more nanosecond would overflow in carry_nanos.
  c.timeout.fixed = Duration{UINT64_MAX, 999999999};
  std::string text = to_json(c);
  EXPECT_EQ(to_json(read_text<Config>(text).value()), text);
  EXPECT_EQ(to_json(read_value<Config>(parse_document(text).value()).value()), text);
}

// Fails on the second call alone and would accept a third, so a writer that went on after the
// error would show up in `calls` and `seen`. The failed call is counted but its bytes are not
// recorded.
class FailingSink final : public Sink {
 public:
  std::size_t calls = 0;
  std::string seen;
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    ++calls;
    if (calls == 2) {
      return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    }
    seen.append(bytes);
    return {};
  }
};

TEST(WriterTest, FirstSinkFailureIsReturnedAndLatched) {
  FailingSink sink;
  // About 1300 bytes pass through a 16-byte buffer, so many more hand-overs would follow if the
  // failure did not latch.
  Writer w(sink, 16);
  w.begin_array();
  for (int i = 0; i < 100; ++i) {
    w.string("0123456789");
  }
  w.end_array();
  // The writing calls above are not checked; finish() is where the stored failure comes out.
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOSPC);
  EXPECT_EQ(sink.calls, 2U);  // nothing more is handed over after the failure
  EXPECT_EQ(sink.seen.substr(0, 2), "[\"");
}

// Runs of items rendered elsewhere stand in an array as the items would,
// commas placed between the runs; long runs skip the buffer but keep their
// place after what it holds, and a failure still latches.
TEST(WriterTest, RawValueRunsReadAsTheirItems) {
  // The first and last runs hold two items each, the third is longer than the 16-byte buffer, and
  // the second is short enough to wait in it.
  const std::string items[] = {R"({"a":1},{"b":[2,3]})", "4", R"("a long run of one item, past the buffer")", "5,6"};
  std::string expected = "[0,";
  expected += R"({"a":1},{"b":[2,3]},4,"a long run of one item, past the buffer",5,6])";
  std::string direct;
  Writer to_string(direct);
  struct Seen final : Sink {
    std::expected<void, std::error_code> write(std::string_view bytes) override {
      text.append(bytes);
      return {};
    }
    std::string text;
  } seen;
  Writer to_sink(seen, 16);
  // Both destinations get the same calls, so the expected text cannot depend on buffering.
  for (Writer* w : {&to_string, &to_sink}) {
    w->begin_array();
    w->u64(0);
    for (const std::string& run : items) {
      w->raw_values(run);
    }
    w->end_array();
    // finish() comes before the comparison because short text may still sit in the buffer.
    ASSERT_TRUE(w->finish());
  }
  EXPECT_EQ(direct, expected);
  EXPECT_EQ(seen.text, expected);

  FailingSink failing;
  Writer w(failing, 16);
  w.begin_array();
  // Forty bytes exceed the buffer, so the pending `[` is handed over first as call 1; the ones are
  // call 2, which fails, and the twos are not passed on.
  w.raw_values(std::string(40, '1'));
  w.raw_values(std::string(40, '2'));
  w.end_array();
  ASSERT_FALSE(w.finish());
  EXPECT_EQ(failing.calls, 2U);
  EXPECT_EQ(failing.seen, "[");
}

}  // namespace
}  // namespace zorbek::json::testing
