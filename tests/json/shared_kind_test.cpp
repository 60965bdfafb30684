// A record kind compiled once reads and writes exactly as the record's own
// table does: the same values, the same errors at the same positions, on the
// text and the parsed-value paths, read whole or in place, alone or as a
// field of another record.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/shared_kind_impl.hpp"
#include "sample_records.hpp"

namespace zorbek::json::testing {

// A record that reads its configuration through the shared kind.
struct HeldConfig {
  std::string name;
  Config config;
  friend bool operator==(const HeldConfig&, const HeldConfig&) = default;
};
constexpr auto json_record(Tag<HeldConfig>) {
  return record<HeldConfig>("HeldConfig", UnknownKeys::reject, field("name", &HeldConfig::name),
                            field("config", &HeldConfig::config, SharedRecordKind<Config>{}));
}

}  // namespace zorbek::json::testing

namespace zorbek::json {
template struct SharedRecordKind<testing::Config>;
}  // namespace zorbek::json

namespace zorbek::json::testing {
namespace {

const std::string k_config =
    R"({"root":"/p","selection":{"start":1,"end":2},"includes":["a"],"jobs":4,"timeout":{"fixed":{"secs":5,)"
    R"("nanos":7}},"resume":true})";

// The outcome of reading `text` with `kind` on one path: the value written
// back, or the whole error text.
template <class K, class Src>
Result<void> read_with(const K& kind, Src& src, typename K::value_type& value, bool in_place) {
  if (in_place) {
    return kind.read_into(src, value);
  }
  ZORBEK_TRY_ASSIGN(value, kind.read(src));
  return {};
}

// The outcome of reading `text` with `kind` on one path, whole or in place:
// the value written back, or the whole error text.
template <class K>
std::string outcome(const K& kind, std::string_view text, Path path, bool in_place) {
  typename K::value_type value{};
  Result<void> read;
  if (path == Path::text) {
    TextReader reader(text);
    read = read_with(kind, reader, value, in_place);
  } else {
    auto tree = parse_document(text);
    if (!tree) {
      return "tree: " + tree.error().render();
    }
    ValueCursor cursor(*tree, path);
    read = read_with(kind, cursor, value, in_place);
  }
  if (!read) {
    return "error: " + read.error().render();
  }
  std::string out;
  Writer w(out);
  kind.write(w, value);
  return out;
}

TEST(SharedRecordKind, ReadsAndWritesAsTheRecordTableDoes) {
  struct SharedCase {
    std::string_view name;
    std::string text;
  };
  const SharedCase cases[] = {
      {"a whole configuration", k_config},
      {"the array form", R"(["/p",[1,2],[],["a"],null,4,"Auto",false])"},
      {"an unknown key skipped", R"({"x":[1,{"y":2}],)" + k_config.substr(1)},
      {"a missing field", R"({"root":"/p"})"},
      {"a repeated key", R"({"root":"/p","root":"/q"})"},
      {"a value of the wrong type", R"({"root":7})"},
      {"a nested check that fails", R"({"root":"/p","timeout":{"fixed":{"secs":18446744073709551615,)"
                                    R"("nanos":1000000000}}})"},
      {"a zero where none is allowed", R"({"root":"/p","selection":[1,2],"includes":[],"jobs":0})"},
      {"not a record", "[]"},
  };
  for (const auto& c : cases) {
    for (Path path : {Path::text, Path::parsed, Path::buffered}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (path == Path::text ? " (text" : " (tree") +
                     (in_place ? ", in place)" : ")"));
        EXPECT_EQ(outcome(SharedRecordKind<Config>{}, c.text, path, in_place),
                  outcome(RecordKind<Config>{}, c.text, path, in_place));
      }
    }
  }
  EXPECT_EQ(outcome(SharedRecordKind<Config>{}, k_config, Path::text, false).substr(0, 11), R"({"root":"/p)");
}

TEST(SharedRecordKind, ReadsAsAFieldOfAnotherRecord) {
  auto held = read_text<HeldConfig>(R"({"name":"n","config":)" + k_config + "}");
  ASSERT_TRUE(held) << held.error().render();
  EXPECT_EQ(held->config, *read_text<Config>(k_config));
  EXPECT_EQ(to_json(*held), R"({"name":"n","config":)" + to_json(held->config) + "}");
  auto bad = read_text<HeldConfig>(R"({"name":"n","config":{"root":"/p","jobs":"x"}})");
  auto alone = read_text<Config>(R"({"root":"/p","jobs":"x"})");
  ASSERT_FALSE(bad);
  ASSERT_FALSE(alone);
  EXPECT_EQ(bad.error().message, alone.error().message);
}

}  // namespace
}  // namespace zorbek::json::testing
