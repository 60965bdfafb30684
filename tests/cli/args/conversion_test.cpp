// From parse result to command: the conversion checks of run, plan and
// verify, the run-option checks in their fixed order, and how every error
// reaches the user (stream, text, exit code).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/option_values.hpp"
#include "cli_test_support.hpp"
#include "core/operators.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::args {
namespace {

using testing::error_text;
using testing::parse_words;

// The command line has a selector and a test command, so it passes the presence checks and the
// output fields can be compared with their plain defaults.
TEST(Conversion, PlanIgnoresRunOutputDefaults) {
  CliCommand command = parse_words({"plan", "--source", "src", "--", "pytest"});
  const auto* plan = std::get_if<CliCommand::Plan>(&command.command);
  ASSERT_NE(plan, nullptr) << error_text(command);
  EXPECT_EQ(plan->request.output.format, OutputFormat::json);
  EXPECT_FALSE(plan->request.output.metrics);
  EXPECT_FALSE(plan->request.session);
  EXPECT_FALSE(plan->request.resume);
}

// These checks look at which options are present. The selector is checked before the test command,
// so a bare "run", which lacks both, reports the selector.
TEST(Conversion, RunAndPlanChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  };
  // Options such as --root, --diff-base and --include select nothing by themselves. The option
  // --changed does count here, although normalize_run_args later refuses it without --source.
  const Case cases[] = {
      {"root only", {"run", "--root", ".", "--", "pytest"}, "at least one target selector is required"},
      {"neither selector nor test", {"run"}, "at least one target selector is required"},
      {"context and base do not count",
       {"plan", "--diff-base", "x", "--include", "a", "--", "t"},
       "at least one target selector is required"},
      {"selector but no test", {"run", "--source", "src"}, "at least one test argv element is required after `--`"},
      {"selector and empty dash dash",
       {"run", "--file", "a.py", "--"},
       "at least one test argv element is required after `--`"},
      {"changed alone passes", {"run", "--changed", "--", "t"}, ""},
      {"line counts", {"plan", "--line", "a.py:1", "--", "t"}, ""},
      {"symbol counts", {"plan", "--symbol", "m:f", "--", "t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command = parse_words(c.words);
    if (c.error.empty()) {
      EXPECT_FALSE(testing::is_error(command)) << error_text(command);
    } else {
      EXPECT_EQ(error_text(command), c.error);
    }
  }
}

// A refused command line records a failure and yields default arguments, so the caller's
// comparison still runs without touching a null pointer.
VerifyArgs verify_of(const std::vector<std::string>& words) {
  CliCommand command = parse_words(words);
  const auto* verify = std::get_if<CliCommand::Verify>(&command.command);
  if (verify == nullptr) {
    ADD_FAILURE() << error_text(command);
    return {};
  }
  return verify->args;
}

TEST(Conversion, VerifySelectionKinds) {
  // The repeated "a" is dropped and the first positions stay, so a, b, a becomes a, b.
  EXPECT_EQ(verify_of({"verify", "p", "--candidate", "a", "--candidate", "b", "--candidate", "a"}).selection,
            VerifySelection(VerifyCandidateIds{{"a", "b"}}));
  EXPECT_EQ(verify_of({"verify", "p", "--top", "5"}).selection, VerifySelection(VerifyTop{5, SelectionPolicy::Strict}));
  // Giving --offset switches to another kind of selection, which holds the offset first and the
  // count second: 10, then 5. Without --selection-policy, as in the check above, the policy is
  // strict.
  EXPECT_EQ(verify_of({"verify", "p", "--top", "5", "--offset", "10", "--selection-policy", "diverse"}).selection,
            VerifySelection(VerifyTopAfterOffset{10, 5, SelectionPolicy::Diverse}));
  EXPECT_EQ(verify_of({"verify", "p", "--sample", "4", "--seed", "99"}).selection,
            VerifySelection(VerifySample{4, 99}));
}

TEST(Conversion, DedupeKeepsFirstOccurrences) {
  std::vector<std::string> ids{"c", "a", "c", "b", "a"};
  // Works in place and does not sort: c, a, c, b, a becomes c, a, b.
  dedupe_candidate_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Conversion, MetricsPathsBecomeAbsolute) {
  std::string cwd = std::filesystem::current_path().native();
  // A relative path is joined to the current directory, while an absolute one is kept as typed.
  EXPECT_EQ(verify_of({"verify", "p", "--top", "1", "--metrics", "out/m.json"}).metrics, cwd + "/out/m.json");
  EXPECT_EQ(verify_of({"verify", "p", "--top", "1", "--metrics", "/abs/m.json"}).metrics, "/abs/m.json");
  // The byte 0xFF never occurs in UTF-8, so the path is refused even though it is already
  // absolute.
  CliCommand bad = parse_words({"verify", "p", "--top", "1", "--metrics", "/abs/\xFF.json"});
  EXPECT_EQ(error_text(bad), "--metrics must be valid UTF-8");
}

TEST(Conversion, MetricsFailsWhenTheCurrentDirectoryIsGone) {
  // Saved first, because the current directory can no longer be queried once it has been removed.
  std::filesystem::path before = std::filesystem::current_path();
  {
    zorbek::testing::TempDir dir;
    std::filesystem::path gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    // A relative path needs the current directory, which has just been deleted under the process,
    // so resolving it must fail.
    auto result = resolve_metrics_path("m.json", "--metrics");
    // Restored before the assertions: a fatal one returns at once and would leave the process in
    // the removed directory for the tests that follow.
    std::filesystem::current_path(before);
    ASSERT_FALSE(result.has_value());
    // The rest of the message is left open, and just the fixed start is compared.
    EXPECT_TRUE(error_text(CliCommand{CliCommand::Error{result.error()}}).starts_with("invalid --metrics: "));
  }
}

// The request of a `run` (or `plan`) command line, or a failed expectation.
core::RunRequest request_of(const std::vector<std::string>& words) {
  CliCommand command = parse_words(words);
  if (auto* run = std::get_if<CliCommand::Run>(&command.command)) {
    return run->request;
  }
  if (auto* plan = std::get_if<CliCommand::Plan>(&command.command)) {
    return plan->request;
  }
  ADD_FAILURE() << error_text(command);
  return {};
}

// Puts the options between a valid source and the test command, so the presence checks pass and
// the value checks are reached. A second --source among the options adds to "src" and does not
// replace it.
std::vector<std::string> run_words(std::vector<std::string> options) {
  std::vector<std::string> words{"run", "--source", "src"};
  words.insert(words.end(), options.begin(), options.end());
  words.insert(words.end(), {"--", "pytest"});
  return words;
}

TEST(RunRequest, DefaultsParse) {
  core::RunRequest request = request_of(run_words({}));
  EXPECT_EQ(request.root, ".");
  EXPECT_EQ(request.sources, std::vector<std::string>{"src"});
  // The values are given by position, so they must follow the field order of RunLimits. The ULL
  // factors force 64-bit arithmetic: 8 times 1073741824 is 8589934592, which does not fit in 32
  // bits.
  EXPECT_EQ(request.limits, (core::RunLimits{
                                1,
                                100,
                                10000,
                                core::Duration{30, 0},
                                core::Duration{60, 0},
                                core::MutantTimeout::automatic(),
                                core::Duration{300, 0},
                                1073741824U,
                                1048576U,
                                1073741824U,
                                8ULL * 1073741824U,
                                10ULL * 1073741824U,
                                64,
                            }));
  EXPECT_EQ(request.output, (core::OutputConfig{OutputFormat::json, std::nullopt}));
  EXPECT_FALSE(request.session);
  EXPECT_EQ(request.profile, MutationProfile::full);
  ASSERT_EQ(request.test_argv.size(), 1U);
  // The argument is kept as bytes of the Unix kind, with the remaining field empty.
  EXPECT_EQ(request.test_argv[0], (core::CommandArg{core::CommandArg::Kind::Unix, "pytest", {}}));
}

// The checks run in a fixed order, whatever the order on the command line: root, source, file,
// line, symbol, session, metrics, the timeouts, the sizes and last the import root.
TEST(RunRequest, FirstFailureWinsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string error;
  };
  // Rows with two bad options show which check comes first. With --symbol typed before --line, the
  // line is still reported. Within a repeated option the first bad value wins, so "x:0" is named
  // and "y:9-1" is not. An empty value, as in "--max-copy-size=", leaves a gap before the
  // semicolon. The value "-1" is read as the option's value and then refused as a size.
  const Case cases[] = {
      {"root before timeout", {"--root", "r\xFF", "--total-timeout", "x"}, "--root must be valid UTF-8"},
      {"source", {"--source", "ok", "--source", "s\xFF"}, "--source must be valid UTF-8"},
      {"file", {"--line", "bad", "--file", "f\xFF"}, "--file must be valid UTF-8"},
      {"line before symbol",
       {"--symbol", "m", "--line", "a.py"},
       "invalid --line: a.py; expected PATH:START-END with 1-based START <= END"},
      {"first bad line",
       {"--line", "a.py:1", "--line", "x:0", "--line", "y:9-1"},
       "invalid --line: x:0; expected PATH:START-END with 1-based START <= END"},
      {"symbol", {"--symbol", "m:"}, "invalid --symbol: m:"},
      {"session", {"--metrics", "/m\xFF", "--session", "s\xFF"}, "--session must be valid UTF-8"},
      {"metrics before durations",
       {"--analyzer-timeout", "30", "--metrics", "/m\xFF"},
       "--metrics must be valid UTF-8"},
      {"analyzer number without unit",
       {"--analyzer-timeout", "30"},
       "invalid --analyzer-timeout: 30; expected a duration such as 90s or 5m"},
      {"baseline",
       {"--baseline-timeout", "soon"},
       "invalid --baseline-timeout: soon; expected a duration such as 90s or 5m"},
      {"mutant capital auto",
       {"--mutant-timeout", "Auto"},
       "invalid --mutant-timeout: Auto; expected a duration such as 90s or 5m"},
      {"total",
       {"--max-memory", "x", "--total-timeout", "5"},
       "invalid --total-timeout: 5; expected a duration such as 90s or 5m"},
      {"memory lower case",
       {"--max-memory", "1gb"},
       "invalid --max-memory: 1gb; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"output",
       {"--max-output", "1.5MB"},
       "invalid --max-output: 1.5MB; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"copy size",
       {"--max-copy-size="},
       "invalid --max-copy-size: ; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"workspace size",
       {"--min-free-space", "x", "--max-workspace-size", "-1"},
       "invalid --max-workspace-size: -1; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"free space",
       {"--min-free-space", "KB"},
       "invalid --min-free-space: KB; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"import root after limits",
       {"--import-root", "i\xFF", "--min-free-space", "KB"},
       "invalid --min-free-space: KB; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"import root last", {"--import-root", "i\xFF"}, "--import-root must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command = parse_words(run_words(c.options));
    // An accepted line would have no error text to compare, so the test stops here.
    ASSERT_TRUE(testing::is_error(command));
    EXPECT_EQ(error_text(command), c.error);
  }
}

TEST(RunRequest, PresenceChecksComeBeforeValues) {
  // A timeout of 5 has no unit and would be refused, but the missing selector is reported first.
  EXPECT_EQ(error_text(parse_words({"run", "--total-timeout", "5", "--", "t"})),
            "at least one target selector is required");
  // A malformed --line still counts as a selector, so the missing test command is the next
  // complaint, ahead of both bad values.
  EXPECT_EQ(error_text(parse_words({"run", "--line", "bad", "--max-memory", "1gb"})),
            "at least one test argv element is required after `--`");
  // Selector and test command are both present here, so the value itself is finally examined.
  EXPECT_EQ(error_text(parse_words({"plan", "--line", "bad", "--", "t"})),
            "invalid --line: bad; expected PATH:START-END with 1-based START <= END");
}

TEST(RunRequest, ValuesCarriedAsParsed) {
  core::RunRequest request =
      request_of({"run", "--line", "C:\\proj\\a.py:2-5", "--symbol", "pkg.mod:Class.method", "--mutant-timeout",
                  "1h 30m", "--total-timeout", "0s", "--max-memory", "1GB", "--session", "rel/session.db", "--metrics",
                  "m.json", "--", "py\xFFtest", "-x"});
  // Backslashes become slashes, and the colon after the drive letter is not taken for the one
  // before the line range.
  EXPECT_EQ(request.lines, (std::vector<LineSelection>{{"C:/proj/a.py", {2, 5}}}));
  EXPECT_EQ(request.symbols, (std::vector<SymbolSelection>{{"pkg.mod", "Class.method"}}));
  // One hour and thirty minutes are 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(request.limits.mutant_timeout, core::MutantTimeout::of(core::Duration{5400, 0}));
  // Zero seconds is a valid duration at this stage; normalize_run_args is what refuses it as a
  // limit.
  EXPECT_EQ(request.limits.total_timeout, (core::Duration{0, 0}));
  // GB is decimal, so 1GB is 1000000000 bytes, less than the 1073741824 used among the defaults.
  EXPECT_EQ(request.limits.max_memory, 1000000000U);
  // The session path stays relative as typed, unlike the metrics path below, which is made
  // absolute.
  EXPECT_EQ(request.session, core::SessionConfig{"rel/session.db"});
  EXPECT_EQ(request.output.metrics, std::filesystem::current_path().native() + "/m.json");
  // Test arguments are passed on as raw bytes, so the 0xFF that would be refused in a path
  // survives here. After the double dash "-x" is no longer read as an option.
  EXPECT_EQ(request.test_argv, (std::vector<core::CommandArg>{{core::CommandArg::Kind::Unix, "py\xFFtest", {}},
                                                              {core::CommandArg::Kind::Unix, "-x", {}}}));
}

// Two stages can refuse a command line: parsing, which checks options one by one, and
// normalize_run_args, which checks how they fit together. A row may fail in either stage.
TEST(NormalizeRunArgs, ConfigurationRulesFollowTheOptionChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  };
  // A bare "0" gets through as a duration, while "5" without a unit does not, so zero is refused
  // as a limit instead. In the 257 case --max-processes is raised to 1000, leaving the maximum of
  // 256 as the reason for refusal; 8 jobs against 4 processes then tests the other bound. The row
  // with --changed and "1gb" breaks a rule in both stages, and the parsing error wins.
  const Case cases[] = {
      {"changed alone needs a source", {"run", "--changed", "--", "t"}, "--changed requires --source"},
      {"diff base needs changed",
       {"run", "--source", "s", "--diff-base", "main", "--", "t"},
       "--diff-base requires --changed"},
      {"resume needs a session", {"run", "--source", "s", "--resume", "--", "t"}, "--resume requires --session"},
      {"zero total timeout",
       {"run", "--source", "s", "--total-timeout", "0", "--", "t"},
       "invalid zero or overflowing limit: --total-timeout"},
      {"zero seconds total timeout",
       {"run", "--source", "s", "--total-timeout", "0s", "--", "t"},
       "invalid zero or overflowing limit: --total-timeout"},
      {"zero jobs", {"plan", "--source", "s", "--jobs", "0", "--", "t"}, "invalid zero or overflowing limit: --jobs"},
      {"too many jobs",
       {"run", "--source", "s", "--jobs", "257", "--max-processes", "1000", "--", "t"},
       "--jobs 257 exceeds the supported maximum 256"},
      {"jobs above processes",
       {"run", "--source", "s", "--jobs", "8", "--max-processes", "4", "--", "t"},
       "--jobs 8 exceeds --max-processes 4"},
      {"empty operator selection",
       {"run", "--source", "s", "--operators", "compare_eq_ne", "--exclude-operators", "compare_eq_ne", "--", "t"},
       "mutation operator selection is empty after applying --operators and --exclude-operators"},
      {"option check before configuration rule",
       {"run", "--changed", "--max-memory", "1gb", "--", "t"},
       "invalid --max-memory: 1gb; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"accepted", {"run", "--source", "s", "--jobs", "2", "--mutant-timeout", "10s", "--", "t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command = parse_words(c.words);
    core::RunRequest request;
    if (auto* run = std::get_if<CliCommand::Run>(&command.command)) {
      request = run->request;
    } else if (auto* plan = std::get_if<CliCommand::Plan>(&command.command)) {
      request = plan->request;
    } else {
      // The line was refused while parsing, so there is no request to normalize. If a row meant to
      // be accepted lands here, its empty expected text makes this fail.
      ASSERT_EQ(error_text(command), c.error);
      continue;
    }
    // The request is moved in and must not be read after this.
    auto config = normalize_run_args(std::move(request));
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << cli_error_display(config.error());
      // These values belong to the one accepted row, with 2 jobs, a 10s mutant timeout and "t" as
      // the test. Another accepted row would need expectations of its own.
      EXPECT_EQ(config->limits.jobs, 2U);
      EXPECT_EQ(config->limits.mutant_timeout, core::MutantTimeout::of(core::Duration{10, 0}));
      ASSERT_EQ(config->test_argv.size(), 1U);
      EXPECT_EQ(config->test_argv[0].bytes, "t");
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(cli_error_display(config.error()), c.error);
    }
  }
}

TEST(NormalizeRunArgs, UnknownOperatorListsEverySelector) {
  CliCommand command = parse_words({"run", "--source", "s", "--operators", "nope", "--", "t"});
  // Parsing accepts the unknown name and normalization refuses it; std::get would throw if the
  // command were anything but a run.
  auto config = normalize_run_args(std::get<CliCommand::Run>(command.command).request);
  ASSERT_FALSE(config.has_value());
  // The list is taken from the operator code, so a new operator needs no change here.
  EXPECT_EQ(cli_error_display(config.error()),
            "unknown mutation operator: nope; valid operators/selectors: " + core::operator_selector_list_text());
}

TEST(ErrorOutput, StreamsTextsAndExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool to_stdout;
    int exit_code;
    std::string starts_with;
  };
  // Help and version also arrive as CliCommand::Error, but go to standard output with exit code 0.
  // Calling the program without arguments starts with the same words as the help, yet counts as a
  // usage error with exit code 2. The line feed in the version row makes sure nothing follows the
  // version number on that line.
  const Case cases[] = {
      {"help", {"--help"}, true, 0, "Bounded mutation testing"},
      {"version", {"-V"}, true, 0, "zorbek " ZORBEK_VERSION "\n"},
      {"subcommand help", {"progress", "--help"}, true, 0, "Compare chronologically"},
      {"no arguments", {}, false, 2, "Bounded mutation testing"},
      {"unknown option", {"run", "--nope"}, false, 2, "error: unexpected argument '--nope' found"},
      {"conversion error", {"run", "--", "t"}, false, 2, "at least one target selector is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command = parse_words(c.words);
    const auto* error = std::get_if<CliCommand::Error>(&command.command);
    ASSERT_NE(error, nullptr);
    CliErrorOutput output = cli_error_output(error->error);
    EXPECT_EQ(output.to_stdout, c.to_stdout);
    EXPECT_EQ(output.exit_code, c.exit_code);
    EXPECT_TRUE(output.text.starts_with(c.starts_with)) << output.text;
  }
  // Control bytes in a typed value are spelled out: the bytes 0x1b and 0x07 become the visible
  // text \x1b and \x07, while the printable characters between them stay. Otherwise a terminal
  // would act on them when the error is shown.
  CliErrorOutput escaped = cli_error_output(invalid_value_error("a\x1b]0;x\x07", "--symbol"));
  EXPECT_EQ(escaped.text, "invalid --symbol: a\\x1b]0;x\\x07\n");
  ParseError typed = testing::parse_error_of(parse_words({"run", "--\x1b[31m"}));
  // The parser's own message repeats the unknown option, so it too must hold no raw escape byte.
  EXPECT_EQ(typed.rendered.find('\x1b'), std::string::npos);
  CliErrorOutput plain = cli_error_output(CliError{CliError::MissingTestArgv{}});
  // The output text ends with a line feed, which cli_error_display does not add.
  EXPECT_EQ(plain.text, "at least one test argv element is required after `--`\n");
}

TEST(ErrorDisplay, FixedTexts) {
  EXPECT_EQ(cli_error_display(CliError{CliError::ProgressHasNoRunConfig{}}),
            "the `progress` command does not produce a run configuration");
  // The value comes first and the option name second, though the message prints them the other way
  // round.
  EXPECT_EQ(cli_error_display(invalid_value_error("x", "--metrics")), "invalid --metrics: x");
  EXPECT_EQ(cli_error_display(non_utf8_error("--session")), "--session must be valid UTF-8");
}

}  // namespace
}  // namespace zorbek::cli::args
