/*
 * Checks how a directive string becomes a filter and what that filter lets through. A table sends
 * each string through log_filter_from_env, which turns unset or unparsable input into a filter
 * that refuses the probe, and then asks enabled about chosen levels and targets. The other tests
 * call parse_log_filter, where bad input comes back as an error instead, and read the filter's
 * max_level.
 */
#include "cli/log/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorbek::cli::log {
namespace {

// One question put to a filter: does an event of this level from this target pass?
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  std::string_view name;
  const char* value;  // null: the variable is unset
  std::vector<Probe> probes;
};

constexpr std::string_view k_process = "zorbek_cli::process";
constexpr std::string_view k_plan = "zorbek_cli::plan";

// A target matches itself and what follows it after "::", not any text that starts the same. Under
// "zorbek_cli::process=debug,warn", Debug passes for zorbek_cli::process::child, while
// zorbek_cli::processes falls back to the warn default and is refused.
TEST(LogFilterTest, DirectivesDecideWhatPasses) {
  const std::vector<FilterCase> cases = {
      {"unset means off", nullptr, {{Level::Error, "zorbek_cli", false}}},
      {"empty means off", "", {{Level::Error, "zorbek_cli", false}}},
      {"off", "off", {{Level::Error, "zorbek_cli", false}}},
      {"bare level is the default",
       "debug",
       {{Level::Debug, k_plan, true}, {Level::Trace, k_plan, false}, {Level::Info, "zorbek_cli", true}}},
      {"target and default",
       "zorbek_cli::process=debug,warn",
       {{Level::Debug, k_process, true},
        {Level::Debug, "zorbek_cli::process::child", true},
        {Level::Info, k_plan, false},
        {Level::Warn, k_plan, true},
        {Level::Debug, "zorbek_cli::processes", false}}},
      {"most specific target wins",
       "zorbek_cli=debug,zorbek_cli::plan=error",
       {{Level::Debug, k_process, true}, {Level::Warn, k_plan, false}, {Level::Error, k_plan, true}}},
      {"later directive of the same target wins",
       "zorbek_cli=debug,zorbek_cli=off",
       {{Level::Error, "zorbek_cli", false}}},
      {"bare target means everything",
       "zorbek_cli::plan",
       {{Level::Trace, k_plan, true}, {Level::Error, k_process, false}}},
      {"level names ignore case and spaces", " zorbek_cli = DEBUG , ", {{Level::Debug, k_plan, true}}},
      {"targeted off", "debug,zorbek_cli::plan=off", {{Level::Error, k_plan, false}, {Level::Debug, k_process, true}}},
      {"unknown level is unparsable", "zorbek_cli=loud", {{Level::Error, "zorbek_cli", false}}},
      {"one bad directive turns all off", "debug,zorbek_cli=loud", {{Level::Error, "zorbek_cli", false}}},
      {"span selectors are unparsable", "zorbek_cli[plan]=debug", {{Level::Error, "zorbek_cli", false}}},
      {"missing target is unparsable", "=debug", {{Level::Error, "zorbek_cli", false}}},
      {"not UTF-8 means off", "debug\xff", {{Level::Error, "zorbek_cli", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFilter filter = log_filter_from_env(c.value);
    for (const auto& p : c.probes) {
      // A case can hold several probes, so the failing one is named as well as the case.
      SCOPED_TRACE(std::string(p.target) + " at " + std::string(level_name(p.level)));
      EXPECT_EQ(filter.enabled(p.level, p.target), p.passes);
    }
  }
}

TEST(LogFilterTest, ParseErrorsNameTheDirective) {
  auto parsed = parse_log_filter("debug, zorbek_cli=loud");
  ASSERT_FALSE(parsed);
  // Only the failing directive is quoted, without the space that followed the comma.
  EXPECT_EQ(parsed.error().message, "invalid log directive 'zorbek_cli=loud'");
}

TEST(LogFilterTest, MaxLevelAllowsTheCheapRefusal) {
  EXPECT_EQ(LogFilter().max_level(), LevelFilter::Off);
  auto parsed = parse_log_filter("zorbek_cli::process=debug,warn");
  ASSERT_TRUE(parsed);
  // The ceiling is the most verbose level of the directives: debug for one target outranks the
  // warn default.
  EXPECT_EQ(parsed->max_level(), LevelFilter::Debug);
}

}  // namespace
}  // namespace zorbek::cli::log
