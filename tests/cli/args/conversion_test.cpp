// From parse result to command: the conversion checks of run, plan and
// verify, the run-option checks in their fixed order, and how every error
// reaches the user (stream, text, exit code).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/run_request.hpp"
#include "core/operators.hpp"
#include "cli_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::args {
namespace {

using testing::error_text;
using testing::parse_words;

TEST(Conversion, PlanIgnoresRunOutputDefaults) {
  CliCommand command = parse_words({"plan", "--source", "src", "--", "pytest"});
  const auto* plan = std::get_if<CliCommand::Plan>(&command.command);
  ASSERT_NE(plan, nullptr) << error_text(command);
  EXPECT_EQ(plan->args.format, OutputFormat::json);
  EXPECT_FALSE(plan->args.metrics);
  EXPECT_FALSE(plan->args.session);
  EXPECT_FALSE(plan->args.resume);
}

TEST(Conversion, RunAndPlanChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"root only", {"run", "--root", ".", "--", "pytest"}, "at least one target selector is required"},
      {"neither selector nor test", {"run"}, "at least one target selector is required"},
      {"context and base do not count", {"plan", "--diff-base", "x", "--include", "a", "--", "t"}, "at least one target selector is required"},
      {"selector but no test", {"run", "--source", "src"}, "at least one test argv element is required after `--`"},
      {"selector and empty dash dash", {"run", "--file", "a.py", "--"}, "at least one test argv element is required after `--`"},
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
  EXPECT_EQ(verify_of({"verify", "p", "--candidate", "a", "--candidate", "b", "--candidate", "a"}).selection,
            VerifySelection(VerifyCandidateIds{{"a", "b"}}));
  EXPECT_EQ(verify_of({"verify", "p", "--top", "5"}).selection, VerifySelection(VerifyTop{5, SelectionPolicy::Strict}));
  EXPECT_EQ(verify_of({"verify", "p", "--top", "5", "--offset", "10", "--selection-policy", "diverse"}).selection,
            VerifySelection(VerifyTopAfterOffset{10, 5, SelectionPolicy::Diverse}));
  EXPECT_EQ(verify_of({"verify", "p", "--sample", "4", "--seed", "99"}).selection,
            VerifySelection(VerifySample{4, 99}));
}

TEST(Conversion, DedupeKeepsFirstOccurrences) {
  std::vector<std::string> ids{"c", "a", "c", "b", "a"};
  dedupe_candidate_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Conversion, MetricsPathsBecomeAbsolute) {
  std::string cwd = std::filesystem::current_path().native();
  EXPECT_EQ(verify_of({"verify", "p", "--top", "1", "--metrics", "out/m.json"}).metrics, cwd + "/out/m.json");
  EXPECT_EQ(verify_of({"verify", "p", "--top", "1", "--metrics", "/abs/m.json"}).metrics, "/abs/m.json");
  CliCommand bad = parse_words({"verify", "p", "--top", "1", "--metrics", "/abs/\xFF.json"});
  EXPECT_EQ(error_text(bad), "--metrics must be valid UTF-8");
}

TEST(Conversion, MetricsFailsWhenTheCurrentDirectoryIsGone) {
  std::filesystem::path before = std::filesystem::current_path();
  {
    zorbek::testing::TempDir dir;
    std::filesystem::path gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    auto result = resolve_metrics_path("m.json");
    std::filesystem::current_path(before);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(error_text(CliCommand{CliCommand::Error{result.error()}}).starts_with("invalid --metrics: "));
  }
}

RunArgs base_run_args() {
  RunArgs args;
  args.mutation.source = {"src"};
  args.test_argv = {"pytest"};
  return args;
}

TEST(RunRequest, DefaultsParse) {
  auto parsed = parse_run_args(base_run_args());
  ASSERT_TRUE(parsed.has_value()) << cli_error_display(parsed.error());
  EXPECT_EQ(parsed->analyzer_timeout, (core::Duration{30, 0}));
  EXPECT_EQ(parsed->baseline_timeout, (core::Duration{60, 0}));
  EXPECT_FALSE(parsed->mutant_timeout.has_value());
  EXPECT_EQ(parsed->total_timeout, (core::Duration{300, 0}));
  EXPECT_EQ(parsed->max_memory, 1073741824U);
  EXPECT_EQ(parsed->max_output, 1048576U);
  EXPECT_EQ(parsed->max_copy_size, 1073741824U);
  EXPECT_EQ(parsed->max_workspace_size, 8ULL * 1073741824U);
  EXPECT_EQ(parsed->min_free_space, 10ULL * 1073741824U);
  EXPECT_EQ(parsed->jobs, 1U);
  EXPECT_EQ(parsed->max_processes, 64U);
}

TEST(RunRequest, FirstFailureWinsInOrder) {
  struct Case {
    std::string name;
    void (*change)(RunArgs&);
    std::string error;
  };
  const Case cases[] = {
      {"root before timeout", [](RunArgs& a) { a.mutation.root = "r\xFF"; a.mutation.total_timeout = "x"; }, "--root must be valid UTF-8"},
      {"source", [](RunArgs& a) { a.mutation.source = {"ok", "s\xFF"}; }, "--source must be valid UTF-8"},
      {"file", [](RunArgs& a) { a.mutation.file = {"f\xFF"}; a.mutation.line = {"bad"}; }, "--file must be valid UTF-8"},
      {"line before symbol", [](RunArgs& a) { a.mutation.line = {"a.py"}; a.mutation.symbol = {"m"}; },
       "invalid --line: a.py; expected PATH:START-END with 1-based START <= END"},
      {"first bad line", [](RunArgs& a) { a.mutation.line = {"a.py:1", "x:0", "y:9-1"}; },
       "invalid --line: x:0; expected PATH:START-END with 1-based START <= END"},
      {"symbol", [](RunArgs& a) { a.mutation.symbol = {"m:"}; }, "invalid --symbol: m:"},
      {"session", [](RunArgs& a) { a.session = "s\xFF"; a.metrics = "/m\xFF"; }, "--session must be valid UTF-8"},
      {"metrics before durations", [](RunArgs& a) { a.metrics = "/m\xFF"; a.mutation.analyzer_timeout = "30"; }, "--metrics must be valid UTF-8"},
      {"analyzer number without unit", [](RunArgs& a) { a.mutation.analyzer_timeout = "30"; },
       "invalid --analyzer-timeout: 30; expected a duration such as 90s or 5m"},
      {"baseline", [](RunArgs& a) { a.mutation.baseline_timeout = "soon"; },
       "invalid --baseline-timeout: soon; expected a duration such as 90s or 5m"},
      {"mutant capital auto", [](RunArgs& a) { a.mutation.mutant_timeout = "Auto"; },
       "invalid --mutant-timeout: Auto; expected a duration such as 90s or 5m"},
      {"total", [](RunArgs& a) { a.mutation.total_timeout = "5"; a.mutation.max_memory = "x"; },
       "invalid --total-timeout: 5; expected a duration such as 90s or 5m"},
      {"memory lower case", [](RunArgs& a) { a.mutation.max_memory = "1gb"; },
       "invalid --max-memory: 1gb; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"output", [](RunArgs& a) { a.mutation.max_output = "1.5MB"; },
       "invalid --max-output: 1.5MB; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"copy size", [](RunArgs& a) { a.mutation.max_copy_size = ""; },
       "invalid --max-copy-size: ; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"workspace size", [](RunArgs& a) { a.mutation.max_workspace_size = "-1"; a.mutation.min_free_space = "x"; },
       "invalid --max-workspace-size: -1; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"free space", [](RunArgs& a) { a.mutation.min_free_space = "KB"; },
       "invalid --min-free-space: KB; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"import root last", [](RunArgs& a) { a.mutation.import_root = {"i\xFF"}; }, "--import-root must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunArgs args = base_run_args();
    c.change(args);
    auto parsed = parse_run_args(std::move(args));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(cli_error_display(parsed.error()), c.error);
  }
}

TEST(RunRequest, ValuesCarriedAsParsed) {
  RunArgs args = base_run_args();
  args.mutation.line = {"C:\\proj\\a.py:2-5"};
  args.mutation.symbol = {"pkg.mod:Class.method"};
  args.mutation.mutant_timeout = "1h 30m";
  args.mutation.total_timeout = "0s";
  args.mutation.max_memory = "1GB";
  args.session = "rel/session.db";
  args.metrics = "m.json";
  args.test_argv = {"py\xFFtest", "-x"};
  auto parsed = parse_run_args(std::move(args));
  ASSERT_TRUE(parsed.has_value()) << cli_error_display(parsed.error());
  EXPECT_EQ(parsed->lines, (std::vector<LineSelection>{{"C:/proj/a.py", {2, 5}}}));
  EXPECT_EQ(parsed->symbols, (std::vector<SymbolSelection>{{"pkg.mod", "Class.method"}}));
  EXPECT_EQ(parsed->mutant_timeout, (core::Duration{5400, 0}));
  EXPECT_EQ(parsed->total_timeout, (core::Duration{0, 0}));
  EXPECT_EQ(parsed->max_memory, 1000000000U);
  EXPECT_EQ(parsed->session, "rel/session.db");
  EXPECT_EQ(parsed->metrics, std::filesystem::current_path().native() + "/m.json");
  EXPECT_EQ(parsed->test_argv, (std::vector<std::string>{"py\xFFtest", "-x"}));
}

TEST(NormalizeRunArgs, ConfigurationRulesFollowTheOptionChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"changed alone needs a source", {"run", "--changed", "--", "t"}, "--changed requires --source"},
      {"diff base needs changed", {"run", "--source", "s", "--diff-base", "main", "--", "t"}, "--diff-base requires --changed"},
      {"resume needs a session", {"run", "--source", "s", "--resume", "--", "t"}, "--resume requires --session"},
      {"zero total timeout", {"run", "--source", "s", "--total-timeout", "0", "--", "t"}, "invalid zero or overflowing limit: --total-timeout"},
      {"zero seconds total timeout", {"run", "--source", "s", "--total-timeout", "0s", "--", "t"}, "invalid zero or overflowing limit: --total-timeout"},
      {"zero jobs", {"plan", "--source", "s", "--jobs", "0", "--", "t"}, "invalid zero or overflowing limit: --jobs"},
      {"too many jobs", {"run", "--source", "s", "--jobs", "257", "--max-processes", "1000", "--", "t"}, "--jobs 257 exceeds the supported maximum 256"},
      {"jobs above processes", {"run", "--source", "s", "--jobs", "8", "--max-processes", "4", "--", "t"}, "--jobs 8 exceeds --max-processes 4"},
      {"empty operator selection", {"run", "--source", "s", "--operators", "compare_eq_ne", "--exclude-operators", "compare_eq_ne", "--", "t"},
       "mutation operator selection is empty after applying --operators and --exclude-operators"},
      {"option check before configuration rule", {"run", "--changed", "--max-memory", "1gb", "--", "t"},
       "invalid --max-memory: 1gb; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB"},
      {"accepted", {"run", "--source", "s", "--jobs", "2", "--mutant-timeout", "10s", "--", "t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command = parse_words(c.words);
    RunArgs args;
    if (auto* run = std::get_if<CliCommand::Run>(&command.command)) {
      args = run->args;
    } else if (auto* plan = std::get_if<CliCommand::Plan>(&command.command)) {
      args = plan->args;
    } else {
      FAIL() << error_text(command);
    }
    auto config = normalize_run_args(std::move(args));
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << cli_error_display(config.error());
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
  auto config = normalize_run_args(std::get<CliCommand::Run>(command.command).args);
  ASSERT_FALSE(config.has_value());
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
  CliErrorOutput escaped = cli_error_output(invalid_value_error("a\x1b]0;x\x07", "--symbol"));
  EXPECT_EQ(escaped.text, "invalid --symbol: a\\x1b]0;x\\x07\n");
  ParseError typed = testing::parse_error_of(parse_words({"run", "--\x1b[31m"}));
  EXPECT_EQ(typed.rendered.find('\x1b'), std::string::npos);
  CliErrorOutput plain = cli_error_output(CliError{CliError::MissingTestArgv{}});
  EXPECT_EQ(plain.text, "at least one test argv element is required after `--`\n");
}

TEST(ErrorDisplay, FixedTexts) {
  EXPECT_EQ(cli_error_display(CliError{CliError::ProgressHasNoRunConfig{}}),
            "the `progress` command does not produce a run configuration");
  EXPECT_EQ(cli_error_display(invalid_value_error("x", "--metrics")), "invalid --metrics: x");
  EXPECT_EQ(cli_error_display(non_utf8_error("--session")), "--session must be valid UTF-8");
}

}  // namespace
}  // namespace zorbek::cli::args
