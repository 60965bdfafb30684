// The JSON form of the per-mutant diagnostic: written keys in declared order
// with JSON escapes, read back from either form, and the reading errors.
#include "core/status_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"

namespace zorbek::core {
namespace {

using testing::run_table;
using testing::Setting;

TEST(SessionDiagnosticRecord, FormsAndErrors) {
  const SessionDiagnostic diagnostic{"m1_", "error", "c.d", "a\nb"};
  constexpr std::string_view k_text = R"({"mutant_id":"m1_","level":"error","code":"c.d","message":"a\nb"})";
  EXPECT_EQ(json::to_json(diagnostic), k_text);
  std::string members;
  json::Writer w(members);
  session_diagnostic_to_json(w, diagnostic);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(members, k_text);
  EXPECT_EQ(json::read_text<SessionDiagnostic>(k_text).value(), diagnostic);
  EXPECT_EQ(json::read_text<SessionDiagnostic>(R"(["m1_","error","c.d","a\nb"])").value(), diagnostic);
  run_table<SessionDiagnostic>(
      {
          {"unknown key skipped", R"({"mutant_id":"m","level":"l","code":"c","message":"x","at":[1]})", ""},
          {"first missing in field order", R"({"message":"x","code":"c"})", "missing field `mutant_id`"},
          {"missing message", R"({"mutant_id":"m","level":"l","code":"c"})", "missing field `message`"},
          {"level number", R"({"mutant_id":"m","level":2})", "invalid type: integer `2`, expected a string"},
          {"duplicate", R"({"code":"a","code":"b"})", "duplicate field `code`"},
          {"three elements", R"(["m","l","c"])", "invalid length 3, expected struct SessionDiagnostic with 4 elements"},
      },
      Setting::text);
}

}  // namespace
}  // namespace zorbek::core
