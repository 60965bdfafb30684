// Enum facts (accepted classes, every skip reason) and the enum-member
// operator through the whole discovery of a file.

#include <gtest/gtest.h>

#include <atomic>

#include "discovery/enum_members.hpp"
#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// Checks which Python enum classes discovery accepts, why it skips others, and which member names
// it offers in place of a reference. The skip table and the member table run whole sources through
// discovery, one reading the diagnostics and the other the candidates. Two further tests parse a
// source and call the fact collector directly, and one of them hands the facts on to the
// replacement function. Both also set the cancellation flag afterwards and expect an empty
// optional.
constexpr std::string_view k_import = "from enum import Enum, IntEnum, StrEnum, Flag, auto\n";

std::string with_import(std::string_view text) { return std::string(k_import) + std::string(text); }

// The enum_definition_skipped messages of one file, as "line:column message".
std::vector<std::string> skip_messages(std::string_view source) {
  FileAnalysisRequest request;
  request.operators.insert(MutationOperator::enum_member_replace);
  const FileAnalysis analysis = test::discover_checked(source, request);
  std::vector<std::string> out;
  for (const AnalyzerDiagnostic& d : analysis.diagnostics) {
    // Other diagnostics are passed over, so an empty result says only that no enum was skipped,
    // not that the file had nothing to report.
    if (d.code == PlanDiagnosticCode::enum_definition_skipped) {
      out.push_back(std::to_string(d.line.value_or(0)) + ":" + std::to_string(d.column.value_or(0)) + " " +
                    d.message.value_or(""));
    }
  }
  return out;
}

// An empty expected list covers two outcomes: the class was accepted, or it was not taken for an
// enumeration and passed over in silence. The source is an owned string because with_import
// returns a temporary.
struct SkipCase {
  std::string_view name;
  std::string source;
  std::vector<std::string> expected;
};

TEST(EnumFacts, SkipReasons) {
  const std::vector<SkipCase> cases = {
      {"accepted", with_import("class Color(Enum):\n    RED = 1\n"), {}},
      {"not an enumeration: passed over", with_import("class Color(str, Enum):\n    RED = 1\n"), {}},
      {"a base from elsewhere: passed over", "from other import Enum\nclass Color(Enum):\n    RED = 1\n", {}},
      {"setattr anywhere",
       with_import("class Color(Enum):\n    RED = 1\ndef f():\n    setattr(a, 'b', 1)\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"a member written",
       with_import("class Color(Enum):\n    RED = 1\nColor.RED = 3\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"global",
       with_import("class Color(Enum):\n    RED = 1\ndef f():\n    global Color\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      // Every top-level class name is tracked, so aliasing an unrelated
      // class gives up on the enums too. Kept on purpose: conservative.
      {"aliasing an unrelated class",
       with_import("class Other:\n    pass\nclass Color(Enum):\n    RED = 1\nH = Other\n"),
       {"4:0 Color: dynamic namespace operation or attribute write"}},
      {"an attribute of an unrelated class written",
       with_import("class Other:\n    pass\nclass Color(Enum):\n    RED = 1\nOther.flag = True\n"),
       {"4:0 Color: dynamic namespace operation or attribute write"}},
      {"a local named vars",
       with_import("class Color(Enum):\n    RED = 1\ndef f():\n    vars = 1\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"__dict__ read",
       with_import("class Color(Enum):\n    RED = 1\nx = Color.__dict__\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"the module passed as a value",
       "import enum\nclass Color(enum.Enum):\n    RED = 1\nf(enum)\n",
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"a walrus copy",
       with_import("class Color(Enum):\n    RED = 1\nif (c := Color):\n    pass\n"),
       {"2:0 Color: dynamic namespace operation or attribute write"}},
      {"member reads are no escape", with_import("class Color(Enum):\n    RED = 1\nx = Color.RED.value\ny = 1\n"), {}},
      {"two classes of one name",
       with_import("class Color(Enum):\n    RED = 1\nclass Color(Enum):\n    RED = 1\n"),
       {"2:0 Color: ambiguous enum or import binding", "4:0 Color: ambiguous enum or import binding"}},
      {"Flag",
       with_import("class Color(Flag):\n    RED = 1\n"),
       {"2:0 Color: unsupported base, decorator, metaclass or type parameters"}},
      {"an attribute Flag",
       "import enum as e\nclass Color(e.Flag):\n    RED = 1\n",
       {"2:0 Color: unsupported base, decorator, metaclass or type parameters"}},
      {"a metaclass",
       with_import("class Color(Enum, metaclass=M):\n    RED = 1\n"),
       {"2:0 Color: unsupported base, decorator, metaclass or type parameters"}},
      {"a decorator",
       with_import("@unique\nclass Color(Enum):\n    RED = 1\n"),
       {"2:0 Color: unsupported base, decorator, metaclass or type parameters"}},
      {"a private method",
       with_import("class Color(Enum):\n    RED = 1\n    def _m(self):\n        pass\n"),
       {"2:0 Color: unsupported class statement or method decorator"}},
      {"chained assignment",
       with_import("class Color(Enum):\n    A = B = 1\n"),
       {"2:0 Color: unsupported class statement or method decorator"}},
      {"a non-name target",
       with_import("class Color(Enum):\n    A, B = 1, 2\n"),
       {"2:0 Color: non-name member assignment"}},
      {"a private member",
       with_import("class Color(Enum):\n    _A = 1\n"),
       {"2:0 Color: reserved or private class attribute"}},
      {"a repeated member",
       with_import("class Color(Enum):\n    A = 1\n    A = 2\n"),
       {"2:0 Color: repeated member name"}},
      {"a float value", with_import("class Color(Enum):\n    A = 1.5\n"), {"2:0 Color: unsupported member value"}},
      {"auto with an argument",
       with_import("class Color(Enum):\n    A = auto(1)\n"),
       {"2:0 Color: unsupported or shadowed auto call"}},
      {"auto shadowed in the class",
       with_import("class Color(Enum):\n    auto = 1\n    A = auto()\n"),
       {"2:0 Color: unsupported or shadowed auto call"}},
      {"auto not from enum",
       "from enum import Enum\nfrom x import auto\nclass Color(Enum):\n    A = auto()\n",
       {"3:0 Color: unsupported or shadowed auto call"}},
      {"a non-ASCII StrEnum auto name",
       with_import("class Mode(StrEnum):\n    \xc3\xa9T\xc3\xa9 = auto()\n"),
       {"2:0 Mode: non-ASCII StrEnum auto name"}},
      {"a string in an IntEnum",
       with_import("class N(IntEnum):\n    A = 'a'\n"),
       {"2:0 N: member value incompatible with base"}},
      {"an integer in a StrEnum",
       with_import("class N(StrEnum):\n    A = 1\n"),
       {"2:0 N: member value incompatible with base"}},
      {"integer then string",
       with_import("class Color(Enum):\n    A = 1\n    B = 'b'\n"),
       {"2:0 Color: mixed member value modes"}},
      {"auto then integer",
       with_import("class Color(Enum):\n    A = auto()\n    B = 2\n"),
       {"2:0 Color: mixed member value modes"}},
      {"a docstring and pass only", with_import("class Color(Enum):\n    \"\"\"doc\"\"\"\n    pass\n"), {}},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_messages(c.source), c.expected);
  }
}

TEST(EnumFacts, AliasesShareAnIndex) {
  const testing::ParsedSource parsed =
      testing::parse_source(with_import("class Color(Enum):\n    RED = 1\n    GREEN = 0x2\n    CRIMSON = +1\n"
                                        "class Sign(Enum):\n    A = -0\n    B = 0\n"));
  std::atomic<std::uint8_t> flag{0};
  std::optional<EnumFacts> facts = collect_enum_facts(parsed.body(), *parsed.text, AnalysisCancellation(flag));
  ASSERT_TRUE(facts.has_value());
  // Members are matched by value, not by spelling: +1 equals 1, so CRIMSON shares index 0 with
  // RED, and -0 equals 0, so B is an alias of A. member_texts keeps the first name of each value,
  // while member_index also knows the aliases.
  const EnumClassFacts& color = facts->enums.at("Color");
  EXPECT_EQ(color.member_texts, (std::vector<std::string>{"RED", "GREEN"}));
  EXPECT_EQ(color.member_index.at("RED"), 0u);
  EXPECT_EQ(color.member_index.at("CRIMSON"), 0u);
  EXPECT_EQ(color.member_index.at("GREEN"), 1u);
  EXPECT_EQ(facts->enums.at("Sign").member_texts, (std::vector<std::string>{"A"}));
  // The same source gave facts a moment ago, so the empty optional comes from the flag alone and
  // is not the answer for a file without enums.
  flag = 1;
  EXPECT_FALSE(collect_enum_facts(parsed.body(), *parsed.text, AnalysisCancellation(flag)).has_value());
}

TEST(EnumMembers, Table) {
  const std::string color =
      with_import("class Color(Enum):\n    RED = 1\n    GREEN = 2\n    BLUE = 3\n    CRIMSON = 1\n");
  const std::string later = color + "x = Color.CRIMSON\n";
  // Here the reference sits in a method of the enum itself and gets no candidate, although GREEN
  // would be a distinct value.
  const std::string own_body = with_import(
      "class Color(Enum):\n    RED = 1\n    GREEN = 2\n    def m(self):\n"
      "        return Color.RED\n");
  const std::string other_class = color + "class K:\n    x = Color.RED\n    def m(self):\n        return Color.RED\n";
  // In f the name Color is the parameter, so its attribute says nothing about the enum; g reads
  // the class and gets its candidates.
  const std::string shadowed = color + "def f(Color):\n    return Color.RED\ndef g():\n    return Color.RED\n";
  // Only the member name is replaced and .value stays behind it. A subscript and a name that is no
  // member give nothing.
  const std::string value = color + "x = Color.RED.value\ny = Color['RED']\nz = Color.missing\n";
  const std::string aliases = with_import("class One(Enum):\n    A = 1\n    B = 1\nx = One.A\n");
  // auto gives a StrEnum member its name in lower case, so the value of Write is write. The
  // replacement has to be the name Write, as that is what follows the dot.
  const std::string str_auto =
      with_import("class Mode(StrEnum):\n    READ = auto()\n    Write = auto()\nm = Mode.READ\n");
  const std::string match = color +
                            "match Color.RED:\n    case Color.RED:\n        pass\n    case [Color.GREEN, x]:\n"
                            "        pass\n    case c if c is Color.BLUE:\n        y = Color.BLUE\n";
  const std::vector<test::BedCase> cases = {
      {"aliases are no replacement", later, {"7:10 CRIMSON -> GREEN", "7:10 CRIMSON -> BLUE"}},
      {"inside its own class body", own_body, {}},
      {"a class body elsewhere; its method is fine",
       other_class,
       {"10:21 RED -> GREEN @K.m", "10:21 RED -> BLUE @K.m"}},
      {"a parameter shadows the class", shadowed, {"10:17 RED -> GREEN @g", "10:17 RED -> BLUE @g"}},
      {"the inner reference only", value, {"7:10 RED -> GREEN", "7:10 RED -> BLUE"}},
      {"one distinct value", aliases, {}},
      {"the name text, not the value", str_auto, {"5:9 READ -> Write"}},
      {"match subject, guard and body only",
       match,
       {"7:12 RED -> GREEN", "7:12 RED -> BLUE", "12:25 BLUE -> RED", "12:25 BLUE -> GREEN", "13:18 BLUE -> RED",
        "13:18 BLUE -> GREEN"}},
  };
  for (const test::BedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::discover_rows(c.source, MutationOperator::enum_member_replace), c.expected);
  }
}

TEST(EnumMembers, OneMoreThanTheLimitPerSite) {
  const testing::ParsedSource parsed =
      testing::parse_source(with_import("class Color(Enum):\n    A = 1\n    B = 2\n    C = 3\nx = Color.A\n"));
  std::atomic<std::uint8_t> flag{0};
  // Refers to the flag and does not copy its value: the same object is used again after the flag
  // changes at the end of the test.
  const AnalysisCancellation cancel(flag);
  std::optional<EnumFacts> facts = collect_enum_facts(parsed.body(), *parsed.text, cancel);
  ASSERT_TRUE(facts.has_value());
  // Borrows the Color.A expression from the tree held by parsed, which must stay alive as long as
  // it is used. The assignment has to remain the last statement of the source, or the cast no
  // longer fits.
  const python::Expr& reference = *python::as<python::Assign>(parsed.body().back())->value;
  // Limit 0 still yields one text. A caller that gets one more than it may keep knows that
  // something was left out, without the whole list being built.
  EXPECT_EQ(enum_member_replacements(reference, *facts, 0, cancel)->texts, (std::vector<std::string>{"B"}));
  EXPECT_EQ(enum_member_replacements(reference, *facts, k_no_candidate_limit, cancel)->texts,
            (std::vector<std::string>{"B", "C"}));
  flag = 1;
  EXPECT_FALSE(enum_member_replacements(reference, *facts, 0, cancel).has_value());
}

}  // namespace
}  // namespace zorbek::discovery
