// The fixed texts of the command line, pinned without pinning the layout:
// about texts, the run contract, the operator list, option help texts,
// defaults and possible values, and the verify after-help.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/help.hpp"
#include "cli/args/root_cli.hpp"
#include "cli_test_support.hpp"
#include "core/operators.hpp"

namespace zorbek::cli::args {
namespace {

// Each test here turns a list of command words into the text the user would see and searches that
// text for fixed phrases. Help and version output arrive the same way as parse errors, as the
// rendered text of the parser's error value, so one helper serves every request. Most checks look
// for substrings, line tails or relative order, which leaves column widths and wrapping free to
// change. A few tests read the command table or the text builders directly and compare them with
// what the rendered help shows.
std::string help_of(std::vector<std::string> words) {
  return testing::parse_error_of(testing::parse_words(words)).rendered;
}

// std::getline drops the newline and yields no extra empty line after a final one, so "a\nb\n"
// gives two lines. The operator list test counts lines from the end and depends on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The text has no newline at its end; the rendered help adds exactly one. Adding, removing or
// renaming an option here also touches the count of 31 in ProseNamesOnlyOptionsOfTheTable.
constexpr std::string_view k_contract =
    "Run contract:\n"
    "  zorbek run [TARGETS] [SAFETY/OUTPUT/SESSION OPTIONS] -- <TEST_ARGV>...\n"
    "\n"
    "Target selectors:\n"
    "  --root --source --file --line --symbol --changed --changed-context --diff-base\n"
    "Copy options:\n"
    "  --include --exclude\n"
    "Mutation options:\n"
    "  --operators --exclude-operators --profile\n"
    "Safety options:\n"
    "  --jobs --max-mutants --max-candidates --analyzer-timeout\n"
    "  --baseline-timeout --mutant-timeout --total-timeout --max-memory\n"
    "  --max-output --max-copy-size --max-workspace-size --min-free-space\n"
    "  --max-processes --allow-best-effort-memory\n"
    "Output/session options:\n"
    "  --format <json|jsonl|human> --metrics <PATH> --session --resume";

TEST(HelpText, RootHelpEndsWithTheRunContract) {
  EXPECT_EQ(root_after_help(), k_contract);
  // The first element spells out the vector type so that the braced lists after it can convert to
  // it. The last one, {}, is an empty command line, which must show the same root help as an
  // explicit request.
  for (auto words : {std::vector<std::string>{"-h"}, {"--help"}, {"help"}, {}}) {
    std::string help = help_of(words);
    EXPECT_TRUE(help.ends_with(std::string(k_contract) + "\n")) << help;
  }
}

// Every "--name" a prose text mentions.
std::vector<std::string> option_words(std::string_view text) {
  // Scans for "--" and takes the lower-case letters and hyphens behind it as the name, without the
  // dashes. For "--line --symbol" it returns "line" and "symbol", in text order and with repeats
  // kept.
  std::vector<std::string> words;
  std::size_t at = text.find("--");
  while (at != std::string_view::npos) {
    // find_first_not_of returns npos when a name runs to the end of the text, as "--resume" does
    // in the contract. The min turns that into text.size(), so the length passed to substr stays
    // right.
    std::size_t end = std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2), text.size());
    if (end > at + 2) {  // a bare "--" is the test-command separator
      words.emplace_back(text.substr(at + 2, end - at - 2));
    }
    // Resuming at the end of the name keeps the scan from reading the same dashes twice, and a
    // bare "--" still moves it forward by two.
    at = text.find("--", end);
  }
  return words;
}

// The prose texts name options by hand; each name must be one the table has,
// so renaming an option cannot leave the help pointing at nothing.
TEST(HelpText, ProseNamesOnlyOptionsOfTheTable) {
  CommandDef root = root_cli_command();
  // Looks a name up under one subcommand only, since the same option may exist for run and not for
  // plan. An unknown command name gives false, the same as an unknown option.
  auto has_option = [&](std::string_view command, const std::string& name) {
    for (const CommandDef& sub : root.subcommands) {
      if (sub.name != command) {
        continue;
      }
      for (const ArgDef& arg : sub.args) {
        if (arg.long_name == name) {
          return true;
        }
      }
    }
    return false;
  };
  std::vector<std::string> contract = option_words(root_after_help());
  // Eight target selectors, two copy, three mutation, fourteen safety and four output options make
  // 31. The count catches a scan that finds too little, which the loop below would pass in
  // silence. The check runs one way: an option in the table but absent from the contract is not
  // reported.
  EXPECT_EQ(contract.size(), 31U);
  for (const std::string& name : contract) {
    EXPECT_TRUE(has_option("run", name)) << name;
  }
  const CommandDef* verify = nullptr;
  for (const CommandDef& sub : root.subcommands) {
    // The pointer refers into root.subcommands, so root has to stay alive and unchanged while
    // verify is in use.
    verify = sub.name == "verify" ? &sub : verify;
  }
  ASSERT_NE(verify, nullptr);
  std::vector<std::string> inherited = option_words(verify->after_help);
  EXPECT_EQ(inherited, (std::vector<std::string>{"max-workspace-size", "min-free-space"}));
  // These two are looked up under plan because verify has no such options itself; its text only
  // says that the limits are inherited from the plan.
  for (const std::string& name : inherited) {
    EXPECT_TRUE(has_option("plan", name)) << name;
  }
}

TEST(HelpText, RootListsSubcommandsInDisplayOrder) {
  std::string help = help_of({"--help"});
  const std::vector<std::string> abouts{
      "Run mutation tests for an explicitly selected target",
      "Discover mutation candidates without executing tests",
      "Execute one or more candidates using settings from a previously generated plan",
      "Compare chronologically ordered mutation run reports",
      "Record and inspect human assessments independently of test outcomes",
      "Generate shell completion scripts",
  };
  // Each search starts where the previous description was found, so a description that appears
  // only earlier in the text counts as missing. That is how the order is checked.
  std::size_t at = 0;
  for (const std::string& about : abouts) {
    std::size_t found = help.find(about, at);
    ASSERT_NE(found, std::string::npos) << about;
    at = found;
  }
  // The word only has to occur somewhere after the last description; its row is not pinned.
  EXPECT_NE(help.find("help", at), std::string::npos);
  EXPECT_NE(help.find("-V, --version"), std::string::npos);
}

// The table's order differs from the order the help shows: run and plan are stored last but listed
// first. Code that walks root.subcommands therefore can't assume display order, and reordering the
// table fails here even if the help still looks right.
TEST(HelpText, StoredOrderMovesRunAndPlanLast) {
  CommandDef root = root_cli_command();
  std::vector<std::string> stored;
  for (const CommandDef& sub : root.subcommands) {
    stored.push_back(sub.name);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"verify", "progress", "review", "completions", "run", "plan"}));
}

TEST(HelpText, RunAndPlanEndWithTheOperatorList) {
  for (auto words : {std::vector<std::string>{"run", "-h"}, {"run", "--help"}, {"plan", "-h"}, {"help", "plan"}}) {
    SCOPED_TRACE(words.front() + " " + words.back());
    std::vector<std::string> lines = lines_of(help_of(words));
    // The assertion guards the iterator arithmetic on the next line, which would step before the
    // beginning of a shorter vector.
    ASSERT_GE(lines.size(), 22U);
    // One heading and 21 rows make 22 lines. With four names to a row and one on the last, that
    // stands for 20 * 4 + 1 = 81 names, so a new operator changes the expected last row and, once
    // that row is full, the 22 as well.
    std::vector<std::string> tail(lines.end() - 22, lines.end());
    EXPECT_EQ(tail.front(), "Mutation operator IDs and selector families:");
    std::vector<std::string> names;
    for (std::size_t row = 1; row < tail.size(); ++row) {
      const std::string& line = tail[row];
      ASSERT_TRUE(line.starts_with("  ")) << line;
      EXPECT_FALSE(line.ends_with(","));
      std::string rest = line.substr(2);
      std::size_t count = 0;
      // Splits the row at ", ". The last name has no separator behind it, so comma is npos, substr
      // takes the rest and the loop ends after that name has been counted.
      for (std::size_t start = 0;;) {
        std::size_t comma = rest.find(", ", start);
        names.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        ++count;
        if (comma == std::string::npos) {
          break;
        }
        start = comma + 2;
      }
      // Rows before the last must be full; the last holds the single name left over.
      EXPECT_EQ(count, row + 1 < tail.size() ? 4U : 1U) << line;
    }
    // Begin and end come from two separate calls, which works only if both refer to the same
    // stored sequence.
    std::vector<std::string> expected(core::operator_selector_names().begin(), core::operator_selector_names().end());
    EXPECT_EQ(names, expected);
  }
}

// Five names are the smallest input that wraps: four fill the first row and the fifth opens the
// second. A full row ends without a comma, and the text ends without a newline.
TEST(HelpText, OperatorListTextShape) {
  std::vector<std::string> names{"a", "b", "c", "d", "e"};
  EXPECT_EQ(operator_list_text(names), "Mutation operator IDs and selector families:\n  a, b, c, d\n  e");
}

TEST(HelpText, OptionHelpTextsDefaultsAndValues) {
  std::string run = help_of({"run", "--help"});
  // The descriptions must stay in the order of the help. Entries that start with "[" or "--", and
  // the test command's text, may match anywhere, so a default listed here is not tied to the
  // option it belongs to.
  const std::vector<std::string> texts{
      "Project root used to resolve relative paths",
      "Source root containing mutation targets; may be repeated",
      "Worker import directory relative to --root; repeat in precedence order without selecting targets",
      "Select a complete Python file; may be repeated",
      "Select PATH:START-END (an inclusive line range); may be repeated",
      "Select MODULE:QUALNAME; may be repeated",
      "Restrict targets to changed Git lines",
      "Include N neighboring lines around Git changes (0..=1073741823)",
      "Compare changed lines with the merge-base of REV and HEAD",
      "Include a normally ignored path while copying; may be repeated",
      "Add a root-relative file glob to the session fingerprint; may be repeated",
      "Add one exact root-relative file to the session fingerprint; may be repeated",
      "Exclude a path while copying; may be repeated and wins over include",
      "Include only named mutation operators; omit for the default runtime set. Repeatable or comma-delimited",
      "Candidate-selection profile",
      "Exclude named mutation operators; may be repeated or comma-delimited",
      "Maximum concurrently active workers",
      "Maximum mutants to execute",
      "Maximum candidates to discover before mutation starts",
      "Per-analyzer-process timeout",
      "Baseline test timeout",
      "Per-mutant timeout or `auto`",
      "Wall-clock timeout for the complete run",
      "Retained stdout and stderr per process",
      "Run-wide logical copy-size limit",
      "Run-wide logical size of Zorbek-owned workspaces, including generated files",
      "Mandatory minimum available bytes preserved on every owned-workspace filesystem",
      "Permit best-effort memory enforcement when hard limits are unavailable",
      "Machine-readable output format",
      "Write performance metrics to PATH",
      "`SQLite` session path; no database is created unless specified",
      "Resume the newest compatible incomplete run in the session database",
      "Test executable and arguments, passed directly without a shell",
      "--mutant-timeout <DURATION|auto>",
      "--line <PATH:START-END>",
      "[default: json]",
      "[possible values: json, jsonl, human]",
      "[possible values: full, focused]",
      "[default: 10GiB]",
      "[default: 64]",
  };
  // Starting at the options heading keeps the descriptions from matching in the text before it.
  // Without the heading, at would be npos and every ordered search would fail.
  std::size_t at = run.find("Options:");
  for (const std::string& text : texts) {
    // Option help texts appear in field order; the rest anywhere.
    bool ordered = !text.starts_with("[") && !text.starts_with("--") && !text.starts_with("Test executable");
    std::size_t found = run.find(text, ordered ? at : 0);
    EXPECT_NE(found, std::string::npos) << text;
    // The position moves only on a hit, so one missing text is reported alone and doesn't drag
    // down the ones after it.
    if (ordered && found != std::string::npos) {
      at = found;
    }
  }
  std::string plan = help_of({"plan", "-h"});
  EXPECT_NE(plan.find("[default: full]"), std::string::npos);
  // The plan subcommand takes no --format, and its help must not mention it in prose either.
  EXPECT_EQ(plan.find("--format"), std::string::npos);
}

TEST(HelpText, VerifyTexts) {
  const std::string after =
      "Execution and resource settings come from PLAN and cannot be overridden. Disk safety limits "
      "--max-workspace-size and --min-free-space are inherited from PLAN. Create a new plan to change them.\n";
  std::string short_help = help_of({"verify", "-h"});
  std::string long_help = help_of({"verify", "--help"});
  EXPECT_TRUE(short_help.ends_with(after));
  EXPECT_TRUE(long_help.ends_with(after));
  // The long explanation belongs to --help alone; -h must leave it out while still listing the
  // possible values.
  const std::string more =
      "Diverse round-robins files; line-diverse round-robins (file, start-line) groups. Both keep higher-score "
      "tiers first.";
  EXPECT_NE(long_help.find(more), std::string::npos);
  EXPECT_NE(long_help.find("Select saved-rank order or equal-score file/line diversity for --top."), std::string::npos);
  EXPECT_EQ(short_help.find(more), std::string::npos);
  EXPECT_NE(short_help.find("[possible values: strict, diverse, line-diverse]"), std::string::npos);
  EXPECT_NE(short_help.find("Path to a version-5 plan manifest"), std::string::npos);
}

TEST(HelpText, ProgressReviewAndCompletionsTexts) {
  std::string progress = help_of({"progress", "-h"});
  // Only presence is checked here, not order, so these texts may be rearranged freely.
  for (std::string text : {"Exit 1 when the latest state is regressing; indeterminate stays 0, errors stay 2",
                           "Consecutive unchanged comparisons before the history is saturated", "[default: 3]",
                           "Render the comparison as human-readable text or JSON", "[possible values: human, json]",
                           "Show identified changes in the final adjacent input pair (JSON selects schema v2)",
                           "Maximum transition details to show; zero reports only omission counts", "[default: 100]",
                           "Ordered run report files to compare"}) {
    EXPECT_NE(progress.find(text), std::string::npos) << text;
  }
  std::string review = help_of({"help", "review"});
  for (std::string text : {"List current candidates and their assessments", "Show one candidate and its review history",
                           "Append a human assessment using an expected revision"}) {
    EXPECT_NE(review.find(text), std::string::npos) << text;
  }
  EXPECT_NE(help_of({"review", "list", "-h"})
                .find("Include stored candidates absent from the current plan in a separate list"),
            std::string::npos);
  EXPECT_NE(help_of({"review", "record", "-h"}).find("needs_investigation"), std::string::npos);
  EXPECT_NE(help_of({"completions", "-h"}).find("Shell to generate completions for"), std::string::npos);
}

TEST(HelpText, VersionOnlyOnTheRoot) {
  // ZORBEK_VERSION has to be a string literal, since it is joined with its neighbours at compile
  // time. The comparison covers the whole output, so nothing may be printed besides this line.
  EXPECT_EQ(help_of({"--version"}), "zorbek " ZORBEK_VERSION "\n");
  EXPECT_EQ(help_of({"run", "-h"}).find("--version"), std::string::npos);
}

}  // namespace
}  // namespace zorbek::cli::args
