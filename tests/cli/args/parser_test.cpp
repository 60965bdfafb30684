// The command line as the parser judges it: what each subcommand accepts, the
// records it reads back, and every refusal of the option rules, one table per
// subcommand.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/parser.hpp"
#include "cli/args/root_cli.hpp"
#include "cli_test_support.hpp"

namespace zorbek::cli::args {
namespace {

using testing::parse_error_of;
using testing::parse_words;

// Command lines are given as word lists and checked either for the record they produce or for the
// error that stops them. Parsing yields a command value in both cases: the accepting tests unpack
// the record of the expected subcommand from it, and the refusing tests take the parser error out
// and compare its kind and part of its message. The verify tests stop one step earlier, at the raw
// record read from the parser's matches. The last tests skip the parser and hand the read-back
// functions matches built by hand, to reach errors that a parsed command line would not show.
struct Refusal {
  std::string name;
  std::vector<std::string> words;
  ParseErrorKind kind;
  std::string message_part;  // must appear in the parser's message
};

// Uses EXPECT throughout, so one wrong row doesn't hide the rows after it, and the trace puts the
// row's name into each failure. The text is searched in message, not in rendered, so usage lines
// and tips can't satisfy a row by accident.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError error = parse_error_of(parse_words(c.words));
    EXPECT_EQ(error.kind, c.kind) << error.rendered;
    EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
    // A refusal must not pass for a request to show help or the version, which travels through the
    // same error type.
    EXPECT_FALSE(error.is_display_request());
  }
}

// Returns a copy, because the pointer from get_if refers into the local command. If the words were
// refused or named another subcommand, the failure is recorded with the error text and an empty
// request comes back; the calling test goes on, so its later expectations may fail as well. The
// first failure is the one to read.
core::RunRequest run_request_of(const std::vector<std::string>& words) {
  CliCommand command = parse_words(words);
  const auto* run = std::get_if<CliCommand::Run>(&command.command);
  if (run == nullptr) {
    ADD_FAILURE() << testing::error_text(command);
    return {};
  }
  return run->request;
}

// Strips the arguments down to raw bytes for comparison, while checking that each was stored as
// the Unix kind.
std::vector<std::string> bytes_of(const std::vector<core::CommandArg>& argv) {
  std::vector<std::string> bytes;
  for (const core::CommandArg& arg : argv) {
    EXPECT_EQ(arg.kind, core::CommandArg::Kind::Unix);
    bytes.push_back(arg.bytes);
  }
  return bytes;
}

// Pins what a request holds when nothing but a selector and a test command is typed. A default
// changed on purpose has to be changed here too.
TEST(RunOptions, DefaultsWithOnlyASelectorAndATestCommand) {
  core::RunRequest request = run_request_of({"run", "--source", "src", "--", "pytest"});
  EXPECT_EQ(request.root, ".");
  EXPECT_EQ(request.sources, std::vector<std::string>{"src"});
  EXPECT_TRUE(request.import_roots.empty());
  EXPECT_TRUE(request.files.empty());
  EXPECT_TRUE(request.lines.empty());
  EXPECT_TRUE(request.symbols.empty());
  EXPECT_FALSE(request.changed);
  // Zero stands for an option that was not typed. A typed zero is different: without --changed it
  // is refused, as the refusal table shows.
  EXPECT_EQ(request.changed_context, 0U);
  EXPECT_FALSE(request.diff_base);
  EXPECT_TRUE(request.includes.empty());
  EXPECT_TRUE(request.excludes.empty());
  EXPECT_TRUE(request.operators.empty());
  EXPECT_TRUE(request.exclude_operators.empty());
  EXPECT_EQ(request.profile, MutationProfile::full);
  EXPECT_FALSE(request.allow_best_effort_memory);
  EXPECT_EQ(bytes_of(request.test_argv), std::vector<std::string>{"pytest"});
  EXPECT_EQ(request.output.format, OutputFormat::json);
  EXPECT_FALSE(request.output.metrics);
  EXPECT_FALSE(request.session);
  EXPECT_FALSE(request.resume);
}

TEST(RunOptions, ValuesAndListsAsTyped) {
  // One long command line mixes both ways of giving a value, repeated options, flags and limits at
  // their upper ends. It also has --resume without --session, which the parser lets through.
  core::RunRequest request = run_request_of({"run",
                                             "--source",
                                             "a",
                                             "--source=b",
                                             "--include",
                                             "x,y",
                                             "--operators",
                                             "a,b",
                                             "--operators",
                                             "c",
                                             "--jobs",
                                             "+8",
                                             "--max-processes",
                                             "18446744073709551615",
                                             "--changed",
                                             "--changed-context",
                                             "1073741823",
                                             "--diff-base",
                                             "main",
                                             "--profile",
                                             "focused",
                                             "--mutant-timeout",
                                             "2m",
                                             "--max-memory",
                                             "2KiB",
                                             "--allow-best-effort-memory",
                                             "--format",
                                             "jsonl",
                                             "--resume",
                                             "--",
                                             "pytest",
                                             "-x",
                                             "--tb=short",
                                             "--",
                                             "tail"});
  EXPECT_EQ(request.sources, (std::vector<std::string>{"a", "b"}));
  // An include is a path and may contain a comma, so "x,y" stays one entry.
  EXPECT_EQ(request.includes, std::vector<std::string>{"x,y"});
  // Operators are split at commas and gathered over repeated options: "a,b" followed by "c" gives
  // three entries in typing order.
  EXPECT_EQ(request.operators, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(request.exclude_operators.empty());
  // A single leading plus is accepted, so "+8" reads as 8; "++1" is refused below.
  EXPECT_EQ(request.limits.jobs, 8U);
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. The refusal table tries the
  // next number up.
  EXPECT_EQ(request.limits.max_processes, UINT64_MAX);
  // The upper bound is included: 1073741823 passes and 1073741824 does not.
  EXPECT_EQ(request.changed_context, 1073741823U);
  EXPECT_EQ(request.diff_base, "main");
  EXPECT_EQ(request.profile, MutationProfile::focused);
  // Two minutes become 120 whole seconds and no fraction.
  EXPECT_EQ(request.limits.mutant_timeout, core::MutantTimeout::of(core::Duration{120, 0}));
  // KiB is the binary unit, so 2KiB is 2 * 1024 = 2048 bytes.
  EXPECT_EQ(request.limits.max_memory, 2048U);
  EXPECT_TRUE(request.allow_best_effort_memory);
  EXPECT_EQ(request.output.format, OutputFormat::jsonl);
  EXPECT_TRUE(request.resume);
  // Only the first "--" ends the options. Everything behind it belongs to the test command,
  // including words that look like options and a second "--".
  EXPECT_EQ(bytes_of(request.test_argv), (std::vector<std::string>{"pytest", "-x", "--tb=short", "--", "tail"}));
}

// The parser sets no lower bound on --jobs, so zero reaches the request, whereas verify's --top
// refuses it. A leading zero doesn't mean octal: "010" is ten, not eight.
TEST(RunOptions, ZeroJobsAndLeadingZerosPassTheParser) {
  core::RunRequest request =
      run_request_of({"run", "--file", "a.py", "--jobs", "0", "--max-mutants", "010", "--", "t"});
  EXPECT_EQ(request.limits.jobs, 0U);
  EXPECT_EQ(request.limits.max_mutants, 10U);
}

TEST(RunOptions, TestCommandBytesPassUnchanged) {
  // The byte 0xFF never occurs in valid UTF-8, so any decoding or replacement on the way would
  // change the word. The escape ends before the "t", which is not a hex digit.
  core::RunRequest request = run_request_of({"run", "--file", "a.py", "--", "py\xFFtest"});
  EXPECT_EQ(bytes_of(request.test_argv), std::vector<std::string>{"py\xFFtest"});
}

TEST(RunOptions, Refusals) {
  using K = ParseErrorKind;
  // Most rows leave out the target and the test command, and the error must still be the one the
  // row is about, not a complaint about what else is absent. Repeating an option is refused even
  // with the same value, as with --format json twice. A separate "-1" after --jobs is taken as a
  // bad value, while "--changed" after --diff-base means that the value is missing. The plan rows
  // pin that the output and session options belong to run alone. Possible values are matched with
  // their case, so "JSON" is refused.
  expect_refusals({
      {"root twice",
       {"run", "--root", "a", "--root", "b"},
       K::ArgumentRepeated,
       "'--root <DIR>' cannot be used multiple times"},
      {"changed twice", {"run", "--changed", "--changed"}, K::ArgumentRepeated, "'--changed'"},
      {"jobs twice", {"run", "--jobs", "2", "--jobs", "4"}, K::ArgumentRepeated, "--jobs"},
      {"flag twice",
       {"run", "--allow-best-effort-memory", "--allow-best-effort-memory"},
       K::ArgumentRepeated,
       "--allow-best-effort-memory"},
      {"format twice", {"run", "--format", "json", "--format", "json"}, K::ArgumentRepeated, "--format"},
      {"resume twice", {"run", "--resume", "--resume"}, K::ArgumentRepeated, "--resume"},
      {"context without changed", {"run", "--changed-context", "3"}, K::MissingRequiredArgument, "--changed"},
      {"context zero without changed", {"run", "--changed-context", "0"}, K::MissingRequiredArgument, "--changed"},
      {"context too large",
       {"run", "--changed", "--changed-context", "1073741824"},
       K::InvalidValue,
       "1073741824 is not in 0..=1073741823"},
      {"context negative", {"run", "--changed", "--changed-context=-1"}, K::InvalidValue, "'-1'"},
      {"jobs negative", {"run", "--jobs", "-1"}, K::InvalidValue, "invalid value '-1' for '--jobs <JOBS>'"},
      {"jobs fraction", {"run", "--jobs", "1.5"}, K::InvalidValue, "'1.5'"},
      {"jobs empty", {"run", "--jobs", ""}, K::InvalidValue, "invalid value '' for '--jobs <JOBS>'"},
      {"jobs two plus", {"run", "--jobs", "++1"}, K::InvalidValue, "'++1'"},
      {"processes overflow", {"run", "--max-processes", "18446744073709551616"}, K::InvalidValue, "too large"},
      {"profile case", {"run", "--profile", "Focused"}, K::InvalidValue, "[possible values: full, focused]"},
      {"format case", {"run", "--format", "JSON"}, K::InvalidValue, "[possible values: json, jsonl, human]"},
      {"format empty", {"run", "--format="}, K::InvalidValue, "[possible values: json, jsonl, human]"},
      {"value missing at end", {"run", "--root"}, K::NoValue, "a value is required for '--root <DIR>'"},
      {"option where value expected", {"run", "--diff-base", "--changed"}, K::NoValue, "--diff-base <REV>"},
      {"flag with value", {"run", "--changed=yes"}, K::UnexpectedValue, "unexpected value 'yes' for '--changed'"},
      {"resume with value", {"run", "--resume=1"}, K::UnexpectedValue, "--resume"},
      {"unknown option", {"run", "--frobnicate"}, K::UnknownArgument, "unexpected argument '--frobnicate' found"},
      {"test word before dash dash",
       {"run", "--file", "a.py", "pytest"},
       K::UnknownArgument,
       "unexpected argument 'pytest'"},
      {"short option", {"run", "-j", "2"}, K::UnknownArgument, "'-j'"},
      {"version after run", {"run", "--version"}, K::UnknownArgument, "'--version'"},
      {"short version after run", {"run", "-V"}, K::UnknownArgument, "'-V'"},
      {"plan has no format", {"plan", "--format", "json"}, K::UnknownArgument, "--format"},
      {"plan has no metrics", {"plan", "--metrics", "m.json"}, K::UnknownArgument, "--metrics"},
      {"plan has no session", {"plan", "--session", "s.db"}, K::UnknownArgument, "--session"},
      {"plan has no resume", {"plan", "--resume"}, K::UnknownArgument, "--resume"},
  });
}

TEST(RunOptions, InvalidUtf8TextIsRefusedButPathsPass) {
  // The value of --line is text that has to be taken apart, so the parser itself rejects the bad
  // byte and gives it an error kind of its own.
  ParseError error = parse_error_of(parse_words({"run", "--line", "a\xFF.py:1"}));
  EXPECT_EQ(error.kind, ParseErrorKind::InvalidUtf8);
  // A run path passes the parser as bytes; the command conversion, not the
  // parser, refuses it without the usage text.
  CliCommand run = parse_words({"run", "--file", "a\xFF.py", "--", "t"});
  // Comparing the full text, not a part, is what shows that no usage block is attached.
  EXPECT_EQ(testing::error_text(run), "--file must be valid UTF-8");
  CliCommand verify = parse_words({"verify", "p\xFF.json", "--top", "1"});
  const auto* accepted = std::get_if<CliCommand::Verify>(&verify.command);
  ASSERT_NE(accepted, nullptr) << testing::error_text(verify);
  // The manifest path of verify is kept byte for byte, unlike a run path, which is refused.
  EXPECT_EQ(accepted->args.manifest, "p\xFF.json");
}

// Tips are added to the rendered text, so they are searched there and not in message. Each
// misspelling swaps two neighbouring letters of a real name, and options, subcommands and values
// all get a tip.
TEST(ParseErrors, SuggestSimilarNames) {
  ParseError option = parse_error_of(parse_words({"run", "--jbos", "2"}));
  EXPECT_NE(option.rendered.find("tip: a similar argument exists: '--jobs'"), std::string::npos) << option.rendered;
  ParseError subcommand = parse_error_of(parse_words({"rnu"}));
  EXPECT_EQ(subcommand.kind, ParseErrorKind::InvalidSubcommand);
  EXPECT_NE(subcommand.rendered.find("tip: a similar subcommand exists: 'run'"), std::string::npos);
  ParseError value = parse_error_of(parse_words({"run", "--format", "josn"}));
  EXPECT_NE(value.rendered.find("tip: a similar value exists: 'json'"), std::string::npos);
  // A word close to no subcommand must get no tip at all, so the likeness test needs a cutoff.
  ParseError far = parse_error_of(parse_words({"xyzzy"}));
  EXPECT_EQ(far.rendered.find("tip:"), std::string::npos);
}

TEST(ParseErrors, RenderedWithUsageAndPointerToHelp) {
  ParseError error = parse_error_of(parse_words({"run", "--frobnicate"}));
  EXPECT_TRUE(error.rendered.starts_with("error: unexpected argument '--frobnicate' found\n"));
  // The newlines on both sides pin the usage as a complete line. The brackets around the test
  // command mark it as optional for the parser, which is why the rows above may omit it.
  EXPECT_NE(error.rendered.find("\nUsage: zorbek run [OPTIONS] [-- <TEST_ARGV>...]\n"), std::string::npos);
  EXPECT_TRUE(error.rendered.ends_with("For more information, try '--help'.\n"));
}

// Runs the parser and the verify reader directly instead of going through parse_words, so the
// tests see the raw record. The words must start with "verify": the reader is applied to whichever
// subcommand matched, without looking at its name. Both steps can fail, and each failure is
// recorded with its own text before an empty record is returned.
RawVerifyArgs verify_raw_of(const std::vector<std::string>& words) {
  CommandDef root = root_cli_command();
  std::vector<std::string> args = words;
  auto matches = parse_command_line(root, args);
  if (!matches) {
    ADD_FAILURE() << matches.error().rendered;
    return {};
  }
  auto raw = read_verify_args(*matches->subcommand);
  if (!raw) {
    ADD_FAILURE() << cli_error_display(raw.error());
    return {};
  }
  return *raw;
}

TEST(VerifyOptions, AcceptedRecords) {
  // Candidate IDs are not split at commas, in contrast to operators: "m1_a,b" is one ID, and the
  // repeated option adds the second.
  RawVerifyArgs ids = verify_raw_of({"verify", "plan.json", "--candidate", "m1_a,b", "--candidate", "c"});
  EXPECT_EQ(ids.manifest, "plan.json");
  EXPECT_EQ(ids.candidate_ids, (std::vector<std::string>{"m1_a,b", "c"}));
  EXPECT_EQ(ids.format, OutputFormat::json);
  // Options may stand before and after the plan path; here "p" comes between them and is still
  // read as the plan.
  RawVerifyArgs top = verify_raw_of({"verify", "--top", "18446744073709551615", "--offset", "0", "--selection-policy",
                                     "line-diverse", "p", "--dry-run", "--format", "human"});
  EXPECT_EQ(top.top, UINT64_MAX);
  EXPECT_EQ(top.offset, 0U);
  EXPECT_EQ(top.selection_policy, SelectionPolicy::LineDiverse);
  EXPECT_TRUE(top.dry_run);
  EXPECT_EQ(top.format, OutputFormat::human);
  RawVerifyArgs sample = verify_raw_of({"verify", "p", "--sample", "3", "--seed", "0"});
  EXPECT_EQ(sample.sample, 3U);
  // Zero is a valid seed, though not a valid sample size.
  EXPECT_EQ(sample.seed, 0U);
}

TEST(VerifyOptions, Refusals) {
  using K = ParseErrorKind;
  // Exactly one of --candidate, --top and --sample has to choose the mutants. The companions
  // depend on it: --seed goes with --sample, and --offset and --selection-policy go with --top. If
  // a companion is typed beside the wrong selector, the conflict is reported and not the missing
  // partner, so --seed with --top is a conflict while --seed alone asks for --sample. Counts start
  // at 1, and 2^64 is refused as too large. Policy names need their full spelling with the hyphen;
  // the prefix "line" is not enough. Resource options such as --jobs are unknown to verify.
  expect_refusals({
      {"plan only", {"verify", "p"}, K::MissingRequiredArgument, "<--candidate <ID>|--top <N>|--sample <N>>"},
      {"no plan", {"verify", "--top", "1"}, K::MissingRequiredArgument, "<PLAN>"},
      {"top and sample",
       {"verify", "p", "--top", "1", "--sample", "2", "--seed", "1"},
       K::ArgumentConflict,
       "cannot be used with"},
      {"candidate and top",
       {"verify", "p", "--candidate", "a", "--top", "1"},
       K::ArgumentConflict,
       "'--top <N>' cannot be used with '--candidate <ID>'"},
      {"sample without seed", {"verify", "p", "--sample", "2"}, K::MissingRequiredArgument, "--seed <SEED>"},
      {"seed without sample", {"verify", "p", "--candidate", "a", "--seed", "1"}, K::ArgumentConflict, "--seed <SEED>"},
      {"seed alone", {"verify", "p", "--seed", "1"}, K::MissingRequiredArgument, "--sample <N>"},
      {"seed with top is a conflict",
       {"verify", "p", "--top", "1", "--seed", "1"},
       K::ArgumentConflict,
       "'--seed <SEED>' cannot be used with '--top <N>'"},
      {"offset without top", {"verify", "p", "--offset", "1"}, K::MissingRequiredArgument, "--top <N>"},
      {"policy without top", {"verify", "p", "--selection-policy", "strict"}, K::MissingRequiredArgument, "--top <N>"},
      {"offset with candidate",
       {"verify", "p", "--candidate", "a", "--offset", "1"},
       K::ArgumentConflict,
       "--offset <K>"},
      {"offset with sample",
       {"verify", "p", "--sample", "1", "--seed", "2", "--offset", "1"},
       K::ArgumentConflict,
       "--offset <K>"},
      {"policy with sample",
       {"verify", "p", "--sample", "1", "--seed", "2", "--selection-policy", "strict"},
       K::ArgumentConflict,
       "--selection-policy <POLICY>"},
      {"zero top", {"verify", "p", "--top", "0"}, K::InvalidValue, "0 is not in 1..=18446744073709551615"},
      {"zero sample", {"verify", "p", "--sample", "0", "--seed", "1"}, K::InvalidValue, "--sample <N>"},
      {"top overflow", {"verify", "p", "--top", "18446744073709551616"}, K::InvalidValue, "too large"},
      {"seed overflow",
       {"verify", "p", "--sample", "1", "--seed", "18446744073709551616"},
       K::InvalidValue,
       "--seed <SEED>"},
      {"policy underscore",
       {"verify", "p", "--top", "1", "--selection-policy", "line_diverse"},
       K::InvalidValue,
       "[possible values: strict, diverse, line-diverse]"},
      {"policy prefix", {"verify", "p", "--top", "1", "--selection-policy", "line"}, K::InvalidValue, "line-diverse"},
      {"dry run and metrics",
       {"verify", "p", "--top", "1", "--dry-run", "--metrics", "m"},
       K::ArgumentConflict,
       "--metrics <PATH>"},
      {"top twice", {"verify", "p", "--top", "1", "--top", "2"}, K::ArgumentRepeated, "--top <N>"},
      {"session undefined", {"verify", "p", "--top", "1", "--session", "s"}, K::UnknownArgument, "--session"},
      {"jobs undefined", {"verify", "p", "--top", "1", "--jobs", "2"}, K::UnknownArgument, "--jobs"},
      {"min free space undefined",
       {"verify", "p", "--top", "1", "--min-free-space", "1B"},
       K::UnknownArgument,
       "--min-free-space"},
      {"second plan", {"verify", "p", "q", "--top", "1"}, K::UnknownArgument, "'q'"},
  });
}

// Works as run_request_of does, for the progress record: a copy on success, otherwise a recorded
// failure and an empty record.
RawProgressArgs progress_of(const std::vector<std::string>& words) {
  CliCommand command = parse_words(words);
  const auto* progress = std::get_if<CliCommand::Progress>(&command.command);
  if (progress == nullptr) {
    ADD_FAILURE() << testing::error_text(command);
    return {};
  }
  return progress->args;
}

TEST(ProgressOptions, AcceptedRecords) {
  RawProgressArgs plain = progress_of({"progress", "a.json", "b.json"});
  // The braces fill the fields by position, so a field added or moved in RawProgressArgs shifts
  // these values. The 3 is the default patience and the 100 the default limit for details.
  EXPECT_EQ(plain, (RawProgressArgs{false, 3, ProgressFormat::Human, false, 100, {"a.json", "b.json"}}));
  RawProgressArgs first = progress_of({"progress", "--format", "json", "a", "a", "--patience", "+2"});
  RawProgressArgs last = progress_of({"progress", "a", "a", "--patience", "+2", "--format", "json"});
  // Comparing whole records shows that options may come before or after the reports without any
  // effect. The same report given twice is kept twice.
  EXPECT_EQ(first, last);
  EXPECT_EQ(first.patience, 2U);
  EXPECT_EQ(first.reports, (std::vector<std::string>{"a", "a"}));
  RawProgressArgs details = progress_of({"progress", "a", "b", "--details", "--details-limit", "0"});
  EXPECT_TRUE(details.details);
  // Zero is accepted as a limit, unlike for --patience, where it is refused.
  EXPECT_EQ(details.details_limit, 0U);
  EXPECT_EQ(progress_of({"progress", "a", "b", "--details"}).details_limit, 100U);
}

TEST(ProgressOptions, Refusals) {
  using K = ParseErrorKind;
  // No report at all counts as a missing argument, while a single one counts as too few values,
  // since a comparison takes two. The limit for details needs --details to be typed; the default
  // of 100 that is always present doesn't trigger this rule. The format list differs from the one
  // for run: jsonl is not offered here.
  expect_refusals({
      {"no reports", {"progress", "--details"}, K::MissingRequiredArgument, "<REPORT> <REPORT>..."},
      {"one report",
       {"progress", "a"},
       K::TooFewValues,
       "2 values required by '<REPORT> <REPORT>...'; only 1 was provided"},
      {"zero patience", {"progress", "a", "b", "--patience", "0"}, K::InvalidValue, "--patience <PATIENCE>"},
      {"negative patience", {"progress", "a", "b", "--patience=-1"}, K::InvalidValue, "'-1'"},
      {"patience overflow", {"progress", "a", "b", "--patience", "18446744073709551616"}, K::InvalidValue, "too large"},
      {"limit without details",
       {"progress", "a", "b", "--details-limit", "5"},
       K::MissingRequiredArgument,
       "--details"},
      {"details twice", {"progress", "a", "b", "--details", "--details"}, K::ArgumentRepeated, "--details"},
      {"jsonl format", {"progress", "a", "b", "--format", "jsonl"}, K::InvalidValue, "[possible values: human, json]"},
      {"flag with value", {"progress", "a", "b", "--details=1"}, K::UnexpectedValue, "--details"},
      {"undefined option", {"progress", "a", "b", "--top", "1"}, K::UnknownArgument, "--top"},
  });
}

// Unpacks only the outer review command; the caller picks list, show or record with std::get. If
// another one is held, std::get throws, and the test fails on the exception.
ReviewCommand review_of(const std::vector<std::string>& words) {
  CliCommand command = parse_words(words);
  const auto* review = std::get_if<CliCommand::Review>(&command.command);
  if (review == nullptr) {
    ADD_FAILURE() << testing::error_text(command);
    return {};
  }
  return review->command;
}

TEST(ReviewOptions, AcceptedRecords) {
  ReviewCommand list = review_of({"review", "list", "plan.json", "--store", "s.db"});
  // The inner braces hold the part shared by all three review subcommands: plan, store, optional
  // report and format. Without --report the third is nullopt, and text is the default format.
  EXPECT_EQ(std::get<ReviewListArgs>(list.subcommand),
            (ReviewListArgs{{"plan.json", "s.db", std::nullopt, ReviewFormat::Text}, false}));
  ReviewCommand record = review_of({"review",
                                    "record",
                                    "p",
                                    "--store",
                                    "s",
                                    "--candidate",
                                    "c",
                                    "--assessment",
                                    "not_useful",
                                    "--reason",
                                    "",
                                    "--expected-revision",
                                    "18446744073709551615",
                                    "--evidence",
                                    "e1",
                                    "--evidence",
                                    "e2",
                                    "--format",
                                    "json",
                                    "--report",
                                    "r"});
  // An empty reason passes the parser, since the option was given and any text will do, whereas an
  // empty --jobs fails as a number. Evidence keeps its typing order, and the revision may go up to
  // 2^64 - 1.
  ReviewRecordArgs expected{
      {"p", "s", "r", ReviewFormat::Json}, "c", ReviewAssessment::NotUseful, "", {"e1", "e2"}, UINT64_MAX};
  EXPECT_EQ(std::get<ReviewRecordArgs>(record.subcommand), expected);
  // Evidence may be left out, and so may --report and --format. Revision 0 is accepted, so the
  // range starts at zero and not at one.
  ReviewCommand bare = review_of({"review", "record", "p", "--store", "s", "--candidate", "c", "--assessment",
                                  "actionable", "--reason", "r", "--expected-revision", "0"});
  EXPECT_TRUE(std::get<ReviewRecordArgs>(bare.subcommand).evidence.empty());
  ReviewCommand show = review_of({"review", "show", "p", "--store", "s", "--candidate", "c"});
  EXPECT_EQ(std::get<ReviewShowArgs>(show.subcommand).candidate, "c");
}

TEST(ReviewOptions, Refusals) {
  using K = ParseErrorKind;
  // A record command that still lacks --assessment and --expected-revision. Each row adds what it
  // needs, so leaving one of them out tests exactly that one.
  const std::vector<std::string> record{"review", "record", "p", "--store", "s", "--candidate", "c", "--reason", "r"};
  // Appends to a fresh copy, so no row sees the words of another.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = record;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  // The three subcommands don't share all options: --stale is known to list only, and --candidate
  // is unknown there. Assessment names use underscores, so "not-useful" is refused, the reverse of
  // the policy names of verify. The negative revision is written with "=", which binds "-1" to the
  // option beyond doubt. Format offers text and json here, so "human" is an invalid value although
  // run and progress accept it.
  expect_refusals({
      {"unknown subcommand", {"review", "lst"}, K::InvalidSubcommand, "unrecognized subcommand 'lst'"},
      {"missing plan", {"review", "list", "--store", "s"}, K::MissingRequiredArgument, "<PLAN>"},
      {"missing store", {"review", "list", "p"}, K::MissingRequiredArgument, "--store <STORE>"},
      {"two plans", {"review", "list", "p", "q", "--store", "s"}, K::UnknownArgument, "'q'"},
      {"show without candidate",
       {"review", "show", "p", "--store", "s"},
       K::MissingRequiredArgument,
       "--candidate <CANDIDATE>"},
      {"record without assessment", with({"--expected-revision", "1"}), K::MissingRequiredArgument,
       "--assessment <ASSESSMENT>"},
      {"record without revision", with({"--assessment", "actionable"}), K::MissingRequiredArgument,
       "--expected-revision <EXPECTED_REVISION>"},
      {"assessment hyphen", with({"--assessment", "not-useful", "--expected-revision", "1"}), K::InvalidValue,
       "[possible values: actionable, not_useful, suspected_equivalent, needs_investigation]"},
      {"negative revision", with({"--assessment", "actionable", "--expected-revision=-1"}), K::InvalidValue,
       "--expected-revision"},
      {"revision overflow", with({"--assessment", "actionable", "--expected-revision", "18446744073709551616"}),
       K::InvalidValue, "too large"},
      {"human format",
       {"review", "list", "p", "--store", "s", "--format", "human"},
       K::InvalidValue,
       "[possible values: text, json]"},
      {"store twice", {"review", "list", "p", "--store", "s", "--store", "t"}, K::ArgumentRepeated, "--store <STORE>"},
      {"stale with value", {"review", "list", "p", "--store", "s", "--stale=1"}, K::UnexpectedValue, "--stale"},
      {"stale for show",
       {"review", "show", "p", "--store", "s", "--candidate", "c", "--stale"},
       K::UnknownArgument,
       "--stale"},
      {"candidate for list",
       {"review", "list", "p", "--store", "s", "--candidate", "c"},
       K::UnknownArgument,
       "--candidate"},
  });
}

// A bare "review" shows the same kind of help page as a request would, but it counts as a failure
// because no subcommand was chosen. Callers can't tell the two apart by the text; they need the
// kind or is_display_request.
TEST(ReviewOptions, NoSubcommandShowsReviewHelpAsAFailure) {
  ParseError error = parse_error_of(parse_words({"review"}));
  EXPECT_EQ(error.kind, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_NE(error.rendered.find("Usage: zorbek review <COMMAND>"), std::string::npos);
  EXPECT_FALSE(error.is_display_request());
}

TEST(CompletionsOptions, ShellWords) {
  CliCommand command = parse_words({"completions", "powershell"});
  // The assertion comes before std::get, which would throw if the words had been refused.
  ASSERT_TRUE(std::holds_alternative<CliCommand::Completions>(command.command));
  EXPECT_EQ(std::get<CliCommand::Completions>(command.command).shell, CompletionShell::Powershell);
  using K = ParseErrorKind;
  // Shell names must match exactly, in lower case and without short forms. A second shell is
  // reported as an unexpected argument, because the position takes one value.
  expect_refusals({
      {"no shell", {"completions"}, K::MissingRequiredArgument, "<SHELL>"},
      {"capitals",
       {"completions", "PowerShell"},
       K::InvalidValue,
       "[possible values: bash, elvish, fish, powershell, zsh]"},
      {"short form", {"completions", "pwsh"}, K::InvalidValue, "'pwsh' for '<SHELL>'"},
      {"two shells", {"completions", "bash", "zsh"}, K::UnknownArgument, "'zsh'"},
  });
}

TEST(RootCommand, HelpAndVersionRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    ParseErrorKind kind;
    std::string starts_with;
  };
  // Help can be asked for by flag, by the help subcommand and at a nested level, and each way must
  // lead to the page of the command named. The request also wins when required parts are absent:
  // "run --jobs 2 -h" shows help without a target. With no arguments the text is that of the root
  // help, but the kind differs.
  const Case cases[] = {
      {"version", {"--version"}, ParseErrorKind::DisplayVersion, "zorbek " ZORBEK_VERSION "\n"},
      {"short version", {"-V"}, ParseErrorKind::DisplayVersion, "zorbek " ZORBEK_VERSION "\n"},
      {"long help", {"--help"}, ParseErrorKind::DisplayHelp, std::string(k_root_about)},
      {"short help", {"-h"}, ParseErrorKind::DisplayHelp, std::string(k_root_about)},
      {"help subcommand", {"help"}, ParseErrorKind::DisplayHelp, std::string(k_root_about)},
      {"help run",
       {"help", "run"},
       ParseErrorKind::DisplayHelp,
       "Run mutation tests for an explicitly selected target"},
      {"help review list", {"help", "review", "list"}, ParseErrorKind::DisplayHelp, "List current candidates"},
      {"review help show", {"review", "help", "show"}, ParseErrorKind::DisplayHelp, "Show one candidate"},
      {"run --help", {"run", "--help"}, ParseErrorKind::DisplayHelp, "Run mutation tests"},
      {"help after options", {"run", "--jobs", "2", "-h"}, ParseErrorKind::DisplayHelp, "Run mutation tests"},
      {"verify -h", {"verify", "-h"}, ParseErrorKind::DisplayHelp, "Execute one or more candidates"},
      {"review list --help", {"review", "list", "--help"}, ParseErrorKind::DisplayHelp, "List current candidates"},
      {"no arguments", {}, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, std::string(k_root_about)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError error = parse_error_of(parse_words(c.words));
    EXPECT_EQ(error.kind, c.kind);
    // Only the beginning is compared, which is enough to tell which page was chosen; the contents
    // are pinned by the help text tests.
    EXPECT_TRUE(error.rendered.starts_with(c.starts_with)) << error.rendered;
  }
  // Asking for help on an unknown name is an error, not a fall back to the root page.
  EXPECT_EQ(parse_error_of(parse_words({"help", "nope"})).kind, ParseErrorKind::InvalidSubcommand);
}

// The parser error inside a read-back failure, or a failed expectation.
ParseError parse_error_in(const CliError& error) {
  // A CliError can hold other kinds of detail, so get_if is used and a different kind is reported
  // with its display text instead of throwing.
  const auto* parse = std::get_if<CliError::Parse>(&error.detail);
  if (parse == nullptr) {
    ADD_FAILURE() << "not a parse error: " << cli_error_display(error);
    return {};
  }
  return parse->error;
}

TEST(RawCommand, ReadBackErrorsWordForWord) {
  // Empty matches stand for a command line without a subcommand. The parser answers that case with
  // the help page, so this error is reached only by calling the read-back directly.
  auto none = command_from_matches(Matches{});
  // Has to be an ASSERT: calling error() on an expected that holds a value is undefined behaviour.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(parse_error_in(none.error()).kind, ParseErrorKind::MissingSubcommand);
  EXPECT_EQ(parse_error_in(none.error()).message, "a subcommand is required but one was not provided");
  Matches other;
  other.subcommand_name = "launch";
  // An empty but non-null match is supplied, so the unknown name is the only thing wrong.
  other.subcommand = std::make_shared<Matches>();
  auto unknown = command_from_matches(other);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(parse_error_in(unknown.error()).kind, ParseErrorKind::InvalidSubcommand);
  // The wording differs from the parser's own "unrecognized subcommand", which shows which of the
  // two layers refused the name.
  EXPECT_EQ(parse_error_in(unknown.error()).message, "the subcommand 'launch' wasn't recognized");
}

// Given: the run's selector and test command, nothing else.
Matches selector_and_test_command() {
  Matches m;
  // Entries are stored under underscored field names such as "test_argv", not under the dashed
  // spelling of the option. The same names appear in the errors checked below.
  m.args["source"] = ArgMatch{{"src"}, 1, true};
  m.args["test_argv"] = ArgMatch{{"t"}, 1, true};
  return m;
}

// Even a flag needs an entry in the matches: if it is absent, the reader reports a missing
// argument and doesn't assume false. The run case supplies the selector and the test command, so
// the first thing found missing is the flag "changed"; the other cases start from empty matches.
// The expected name is therefore the first one each reader fails on, and changing the order of its
// reads can change it.
TEST(RawCommand, MissingGuaranteedValuesNameTheField) {
  struct Case {
    std::string name;
    Matches matches;
    std::string expected;
    // The readers return different record types. Each lambda drops the record and keeps only the
    // error, so all fit one function pointer type, which works because none of them captures
    // anything. Returning {} means success and makes the assertion in the loop fail.
    std::expected<void, CliError> (*read)(const Matches&);
  };
  const Case cases[] = {
      {"run flag", selector_and_test_command(), "changed",
       [](const Matches& m) -> std::expected<void, CliError> {
         auto r = read_run_request(m);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"verify manifest", Matches{}, "manifest",
       [](const Matches& m) -> std::expected<void, CliError> {
         auto r = read_verify_args(m);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"progress flag", Matches{}, "fail_on_regression",
       [](const Matches& m) -> std::expected<void, CliError> {
         auto r = read_progress_args(m);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"completions shell", Matches{}, "shell",
       [](const Matches& m) -> std::expected<void, CliError> {
         auto r = read_completions_args(m);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.read(c.matches);
    ASSERT_FALSE(result.has_value());
    ParseError error = parse_error_in(result.error());
    EXPECT_EQ(error.kind, ParseErrorKind::MissingRequiredArgument);
    // The whole message is compared, so it must name the field and nothing more.
    EXPECT_EQ(error.message, "the following required argument was not provided: " + c.expected);
  }
  Matches review;
  // The review reader checks for its own subcommand and uses the same words as the root does.
  auto no_sub = read_review_command(review);
  ASSERT_FALSE(no_sub.has_value());
  EXPECT_EQ(parse_error_in(no_sub.error()).message, "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace zorbek::cli::args
