/*
 * Checks how the record framework turns JSON into structs and back, using the types of the sample
 * header plus one local record. Text goes straight into a record through read_text, or first into
 * a tree through parse_document and then through read_value; to_json closes the loop for the round
 * trips. Failures are compared by their exact message, so rewording an error in the reader breaks
 * these tests. The list and set tests pass an explicit kind as second argument, where the others
 * let the type choose.
 */
#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace zorbek::json::testing {
namespace {

TEST(RecordTest, ObjectAndArrayFormsReadTheSame) {
  auto a = read_text<LineRange>(R"({"end":9,"start":3})");
  auto b = read_text<LineRange>("[3,9]");
  // LineRange ignores unknown keys, so the whole nested value of `note` has to be skipped, not
  // just its first token.
  auto c = read_text<LineRange>(R"({"start":3,"end":9,"note":{"x":[1,2,{"y":null}]}})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (LineRange{3, 9}));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(*c, *a);
}

TEST(RecordTest, ConfigRoundTrip) {
  Config cfg;
  cfg.root = "/p";
  cfg.selection = {1, 2};
  cfg.includes = {"a", "b\t\"\x01"};
  cfg.jobs = 4;
  cfg.timeout.fixed = Duration{5, 7};
  // An empty import_roots is still written as `[]` because `defaulted` affects reading, while
  // env_hash vanishes through `omit_when_empty`.
  std::string text = to_json(cfg);
  EXPECT_EQ(text, R"({"root":"/p","selection":{"start":1,"end":2},"import_roots":[],"includes":["a","b\t\"\u0001"],)"
                  R"("jobs":4,"timeout":{"fixed":{"secs":5,"nanos":7}},"resume":false})");
  auto back = read_text<Config>(text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(to_json(*back), text);
  auto tree = parse_document(text);
  ASSERT_TRUE(tree);
  // The tree holds its keys sorted, so this read meets them in another order than the record
  // declares.
  auto from_tree = read_value<Config>(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().render();
  EXPECT_EQ(*from_tree, cfg);
}

}  // namespace
}  // namespace zorbek::json::testing

namespace zorbek::json::testing {
namespace {

TEST(RecordTest, FlattenedRecordSharesTheObject) {
  Ranked r{Candidate{"m1", {3, 9}, std::nullopt}, 1, 7};
  std::string text = to_json(r);
  EXPECT_EQ(text, R"({"id":"m1","span":{"start":3,"end":9},"symbol":null,"rank":1,"score":7})");
  EXPECT_EQ(read_text<Ranked>(text).value(), r);
  EXPECT_EQ(read_value<Ranked>(parse_document(text).value()).value(), r);
  struct Row {
    std::string_view input;
    std::string_view message;
  };
  // Required, unknown and repeated keys are judged over both levels together: `id` belongs to
  // Candidate and `score` to Ranked, yet they fail alike. An absent `symbol` is accepted since it
  // is nullable. The extra element in `span` is reported as a length, whereas the top-level array
  // in PresenceInBothForms ends in `trailing characters`.
  const Row rows[] = {
      {R"({"id":"m1","span":[3,9],"rank":1})", "missing field `score`"},
      {R"({"span":[3,9],"rank":1,"score":2})", "missing field `id`"},
      {R"({"id":"a","span":[3,9],"rank":1,"score":2,"x":1})", "unknown field `x`"},
      {R"({"id":"a","span":[3,9,1],"rank":1,"score":2})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":"a","id":"b","span":[3,9],"rank":1,"score":2})", "duplicate field `id`"},
      {R"({"id":"a","span":[3,9],"rank":1,"rank":1,"score":2})", "duplicate field `rank`"},
      {R"([1,2])", "invalid type: sequence, expected struct Ranked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto got = read_text<Ranked>(row.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, row.message);
  }
}

}  // namespace
}  // namespace zorbek::json::testing

namespace zorbek::json::testing {
namespace {

// Reserving room from the first element's size changes nothing read: the
// guess may fall short (later elements larger), overshoot (more text after
// the list) or meet an error part way.
TEST(RecordTest, LongListReadsAsAList) {
  // The padding sits under a key LineRange ignores, so it alters an element's text size but not
  // the value read.
  const std::string pad(300, 'p');
  const std::vector<std::string> texts{
      "[]",
      R"([{"start":1,"end":2}])",
      R"([{"start":1,"end":2},{"start":3,"end":4,"pad":")" + pad + R"("},{"start":5,"end":6}])",
      R"([{"start":1,"end":2,"pad":")" + pad + R"("},{"start":3,"end":4},{"start":5,"end":6}])",
      R"([{"start":1,"end":2},{"start":3}])",
      R"([{"start":1,"end":2},{"start":3,"end":4})",
      "null",
  };
  constexpr auto plain = list(default_kind<LineRange>());
  constexpr auto reserving = long_list(default_kind<LineRange>());
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto a = read_text<std::vector<LineRange>>(text, plain);
    auto b = read_text<std::vector<LineRange>>(text, reserving);
    // Success must agree before either result is opened; on failure render() is compared instead
    // of the message so that the position counts too.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().render(), b.error().render());
    }
    // Inside a larger document the rest of the text is not the list's.
    auto wrapped_a = read_text<std::vector<std::vector<LineRange>>>("[" + text + ",[]]", list(plain));
    auto wrapped_b = read_text<std::vector<std::vector<LineRange>>>("[" + text + ",[]]", list(reserving));
    ASSERT_EQ(wrapped_a.has_value(), wrapped_b.has_value());
    if (wrapped_a) {
      EXPECT_EQ(*wrapped_a, *wrapped_b);
    } else {
      EXPECT_EQ(wrapped_a.error().render(), wrapped_b.error().render());
    }
  }
}

TEST(RecordTest, SortedSetFoldsRepeats) {
  // Four elements fold to two: `{"human":null}` is another spelling of `"human"`, and `json`
  // repeats. The result follows the enumerator values, json before human; sorting by name would
  // give the reverse.
  constexpr auto set = sorted_set(default_kind<OutputFormat>());
  auto r = read_text<std::vector<OutputFormat>>(R"(["human","json",{"human":null},"json"])", set);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<OutputFormat>{OutputFormat::json, OutputFormat::human}));
  EXPECT_EQ(read_text<std::vector<OutputFormat>>("[]", set).value(), std::vector<OutputFormat>{});
  EXPECT_EQ(read_text<std::vector<OutputFormat>>("null", set).error().message,
            "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace zorbek::json::testing

namespace zorbek::json::testing {
namespace {

// Nullable fields still need their array element; defaulted ones do not.
TEST(RecordTest, PresenceInBothForms) {
  EXPECT_EQ(read_text<Wire>(R"(["k",null,null,null])").error().message,
            "invalid length 4, expected struct Wire with 5 elements");
  EXPECT_EQ(read_text<Wire>(R"({"key":"k"})").value(), (Wire{"k", {}, {}, {}, {}}));
  EXPECT_EQ(read_text<OutputConfig>(R"({"format":"human","metrics":null})").value(),
            (OutputConfig{OutputFormat::human, std::nullopt}));
  // The member initializer of `format` does not make the key optional; that takes `defaulted`.
  EXPECT_EQ(read_text<OutputConfig>(R"({"metrics":"m"})").error().message, "missing field `format`");
  EXPECT_EQ(read_text<OutputConfig>("[]").error().message,
            "invalid length 0, expected struct OutputConfig with 2 elements");
  EXPECT_EQ(read_text<OutputConfig>(R"(["json",null,1])").error().message, "trailing characters");
  // A defaulted list given null is a type error, not its default.
  EXPECT_EQ(read_text<Config>(R"({"import_roots":null})").error().message, "invalid type: null, expected a sequence");
}

// A field written only when it says something: `omit_when_default` leaves out
// a value equal to its type's `M{}`, and `defaulted` reads its absence back as
// that value.
struct Mode {
  // `normal` has to keep the value zero: `Level{}` is what gets omitted on writing and restored on
  // reading, so with `loud` first a loud mode would be written without its level.
  enum class Level : std::uint8_t { normal, loud };
  std::string name;
  Level level = Level::normal;
  bool operator==(const Mode&) const = default;
};
constexpr auto json_kind(Tag<Mode::Level>) {
  return enumeration<Mode::Level>({{"normal", Mode::Level::normal}, {"loud", Mode::Level::loud}});
}
constexpr auto json_record(Tag<Mode>) {
  // The two markers belong together. With `omit_when_default` alone, `{"name":"q"}` would be
  // written but then refused on reading for its missing `level`.
  return record<Mode>("Mode", UnknownKeys::ignore, field("name", &Mode::name),
                      field("level", &Mode::level, defaulted, omit_when_default));
}

TEST(RecordTest, AFieldAtItsDefaultIsLeftOutAndReadBack) {
  const Mode quiet{"q", Mode::Level::normal};
  const Mode loud{"l", Mode::Level::loud};
  EXPECT_EQ(to_json(quiet), R"({"name":"q"})");
  EXPECT_EQ(to_json(loud), R"({"name":"l","level":"loud"})");
  EXPECT_EQ(read_text<Mode>(to_json(quiet)).value(), quiet);
  EXPECT_EQ(read_text<Mode>(to_json(loud)).value(), loud);
}

}  // namespace
}  // namespace zorbek::json::testing
