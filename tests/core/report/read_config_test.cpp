// The normalized configuration of a run as `review` reads it: from the parsed
// value of a report's run_started event.

#include <gtest/gtest.h>

#include <string>

#include "core/config_json.hpp"
#include "core/status_json.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "report_texts.hpp"

namespace zorbek::core::report {
namespace {

// Builds one configuration as JSON, changes a single piece of it per case, and checks either that
// it reads back or which error comes out. Text flows from written_config through edited into
// config_outcome, which parses it to a tree and reads a core::RunConfig from that tree, so the
// refusals expected here carry no line or column. The second test reads small enumeration and
// tagged values from parsed trees in the same way. The tests share no state; each case starts from
// freshly written text.
std::string written_config() {
  std::string out;
  json::Writer w(out);
  core::run_config_to_json(w, testing::run_config());
  return out;
}

// The written configuration with `from` replaced by `to` (which must occur).
std::string edited(std::string_view from, std::string_view to) {
  // The text is written anew for each call, so edits never add up from one case to the next.
  std::string text = written_config();
  // Only the first occurrence is replaced, so `from` has to be long enough to pick out the
  // intended member; most callers pass the key along with its value.
  const std::size_t at = text.find(from);
  // This check doesn't stop the function: when `from` is absent the test is marked failed, but the
  // unedited text is still returned. The printed `from` tells which edit missed, since the table
  // is built before any case name is traced.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

template <class R>
std::string failure_of(const R& r) {
  return r ? std::string() : r.error().render();
}

std::string config_outcome(const std::string& text) {
  auto tree = json::parse_document(text);
  if (!tree) {
    // The prefix keeps a syntax error apart from a refusal by the configuration reader. No case
    // expects it, so an edit that breaks the JSON can't pass for an expected refusal.
    return "tree: " + tree.error().render();
  }
  auto config = json::read_value<core::RunConfig>(*tree);
  return config ? std::string() : config.error().render();
}

TEST(NormalizedConfigurationFromValue, Rules) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::string limits = R"("limits":{)";
  // The first row is the unedited baseline, and an empty third entry means the text must read.
  // Absent and null differ by member: import_roots may be left out but not be null, while session
  // may be either, yet an empty session object still needs its path. A fixed timeout also reads as
  // an array in the order seconds, nanoseconds, so [90,0] stands for 90 seconds.
  const std::vector<Case> cases = {
      {"written form", written_config(), ""},
      {"defaulted lists absent", edited(R"("import_roots":[],)", ""), ""},
      {"import_roots null", edited(R"("import_roots":[])", R"("import_roots":null)"),
       "invalid type: null, expected a sequence"},
      {"fingerprint_includes missing", edited(R"("fingerprint_includes":["conf/*.toml"],)", ""),
       "missing field `fingerprint_includes`"},
      {"session null", edited(R"("session":{"path":"/srv/proj/.session.db"})", R"("session":null)"), ""},
      {"session absent", edited(R"("session":{"path":"/srv/proj/.session.db"},)", ""), ""},
      {"session empty", edited(R"("session":{"path":"/srv/proj/.session.db"})", R"("session":{})"),
       "missing field `path`"},
      {"zero jobs", edited(R"("jobs":2)", R"("jobs":0)"), "invalid value: integer `0`, expected a nonzero usize"},
      {"zero memory", edited(R"("max_memory":1073741824)", R"("max_memory":0)"),
       "invalid value: integer `0`, expected a nonzero u64"},
      {"changed_context absent", edited(R"("changed_context":0,)", ""), ""},
      {"automatic timeout", edited(R"("mutant_timeout":{"fixed":{"secs":90,"nanos":0}})", R"("mutant_timeout":"auto")"),
       ""},
      {"automatic timeout as object",
       edited(R"("mutant_timeout":{"fixed":{"secs":90,"nanos":0}})", R"("mutant_timeout":{"auto":null})"), ""},
      {"fixed timeout as array",
       edited(R"("mutant_timeout":{"fixed":{"secs":90,"nanos":0}})", R"("mutant_timeout":{"fixed":[90,0]})"), ""},
      {"fixed without duration",
       edited(R"("mutant_timeout":{"fixed":{"secs":90,"nanos":0}})", R"("mutant_timeout":"fixed")"),
       "invalid type: unit variant, expected newtype variant"},
      {"two timeout keys",
       edited(R"("mutant_timeout":{"fixed":{"secs":90,"nanos":0}})",
              R"("mutant_timeout":{"auto":null,"fixed":{"secs":1,"nanos":0}})"),
       "invalid value: map, expected map with a single key"},
      {"carried nanoseconds",
       edited(R"("analyzer_timeout":{"secs":30,"nanos":0})", R"("analyzer_timeout":{"secs":1,"nanos":1500000000})"),
       ""},
      {"unknown duration key",
       edited(R"("analyzer_timeout":{"secs":30,"nanos":0})", R"("analyzer_timeout":{"secs":1,"nanos":0,"millis":5})"),
       "unknown field `millis`, expected `secs` or `nanos`"},
      {"repeated operator",
       edited(R"("operators":["compare_eq_ne","type_dict_mapping"])",
              R"("operators":["compare_eq_ne","compare_eq_ne","type_mapping"])"),
       ""},
      {"two bad keys: the one sorting first", edited(R"("resume":false)", R"("resume":1,"allow_best_effort_memory":2)"),
       "invalid type: integer `2`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_outcome(c.text), c.expected);
  }
  // Of several missing keys the first in declaration order is named.
  json::Value tree = *json::parse_document(written_config());
  // Taken by reference, so that the erasure below changes the tree that is read afterwards.
  auto& members = tree.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "root" || m.key == "limits"; });
  EXPECT_EQ(failure_of(json::read_value<core::RunConfig>(tree)), "missing field `root`");
  // The table only shows that carried nanoseconds are accepted; here the value is checked as well:
  // 1 s and 1500000000 ns become 2 s and 500000000 ns.
  auto carried = json::read_value<core::RunConfig>(*json::parse_document(
      edited(R"("analyzer_timeout":{"secs":30,"nanos":0})", R"("analyzer_timeout":{"secs":1,"nanos":1500000000})")));
  // Has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->limits.analyzer_timeout, (core::Duration{2, 500000000}));
  EXPECT_EQ(carried->operators.size(), 2U);
}

TEST(EnumerationsFromValue, NamesAndShapes) {
  // Dereferences the parse result without a check, so each literal passed in must be valid JSON.
  auto value = [](std::string_view t) { return *json::parse_document(t); };
  auto failure = [](const auto& r) { return r ? std::string() : r.error().render(); };
  EXPECT_EQ(*json::read_value<core::MutationStatus>(value(R"({"killed":null})")), core::MutationStatus::Killed);
  EXPECT_EQ(failure(json::read_value<core::MutationStatus>(value("1"))),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(*json::read_value<core::ResourceMode>(value(R"("best_effort")")), core::ResourceMode::best_effort);
  EXPECT_EQ(failure(json::read_value<core::ProcessOutputState>(value("null"))),
            "invalid type: null, expected string or map");
  // `type_mapping` is accepted as a second spelling of type_dict_mapping.
  EXPECT_EQ(*json::read_value<core::MutationOperator>(value(R"("type_mapping")")),
            core::MutationOperator::type_dict_mapping);
  EXPECT_EQ(*json::read_value<core::MutationProfile>(value(R"("focused")")), core::MutationProfile::focused);
  EXPECT_EQ(failure(json::read_value<core::MutationProfile>(value(R"("lean")"))),
            "unknown variant `lean`, expected `full` or `focused`");
  EXPECT_EQ(*json::read_value<core::OutputFormat>(value(R"({"human":null})")), core::OutputFormat::human);
  EXPECT_EQ(*json::read_value<core::MutantTimeout>(value(R"("Auto")")), core::MutantTimeout::automatic());
  // Each timeout name has exactly two spellings, capitalized and lower case; matching is not
  // case-insensitive, so `FIXED` is refused.
  EXPECT_EQ(failure(json::read_value<core::MutantTimeout>(value(R"("FIXED")"))),
            "unknown variant `FIXED`, expected one of `Auto`, `auto`, `Fixed`, `fixed`");
  // 256 is one above the largest u8, whereas the windows form below takes 65535.
  EXPECT_EQ(failure(json::read_value<core::CommandArg>(value(R"({"unix":[256]})"))),
            "invalid value: integer `256`, expected u8");
  EXPECT_TRUE(json::read_value<core::CommandArg>(value(R"({"windows":[65535]})")).has_value());
  EXPECT_EQ(failure(json::read_value<core::CommandArg>(value(R"({"unix":"x"})"))),
            "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace zorbek::core::report
