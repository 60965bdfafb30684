/*
 * Defines the command line as tables of fields and turns parsed matches into typed commands. A
 * field joins an argument definition to the place in a record that receives its value, so the same
 * table function serves both to build a command and to read it back. root_cli_command assembles
 * and finalizes the tree for the parser; command_from_matches then picks a reader by subcommand
 * name. Values are found by argument id, so the matches must come from the same tables. The first
 * failure is returned as a CliError.
 */
#include "cli/args/root_cli.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/args/fields.hpp"
#include "core/operators.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::args {
namespace {

// Written by hand and not derived from the tables, so a new or renamed option has to be entered
// here as well.
constexpr std::string_view k_root_after_help =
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

// Also fixed text; the two option names in it belong to the plan command's table and must follow a
// renaming there.
constexpr std::string_view k_verify_after_help =
    "Execution and resource settings come from PLAN and cannot be overridden. Disk safety limits "
    "--max-workspace-size and --min-free-space are inherited from PLAN. Create a new plan to change them.";

// A long option whose name is the field id with "_" written as "-"; the
// field gives it its kind.
ArgDef option(std::string id, std::string value_name, std::string help) {
  ArgDef def;
  // The name is copied before the id is moved away below. The id "max_memory" becomes the option
  // "--max-memory", while matches and relations keep using "max_memory".
  def.long_name = id;
  std::replace(def.long_name.begin(), def.long_name.end(), '_', '-');
  def.id = std::move(id);
  def.value_name = std::move(value_name);
  def.help = std::move(help);
  return def;
}

// Leaves long_name empty, which is how the parser tells a positional from an option.
ArgDef positional(std::string id, std::string value_name, std::string help) {
  ArgDef def;
  def.id = std::move(id);
  def.value_name = std::move(value_name);
  def.help = std::move(help);
  return def;
}

// The default is kept as text and later read like a typed value. The parser does not check it, so
// it has to be valid for the field's kind and range. Passing the definition by value lets these
// helpers be nested around option and positional.
ArgDef with_default(ArgDef def, std::string text) {
  def.default_value = std::move(text);
  return def;
}

ArgDef required(ArgDef def) {
  def.required = true;
  return def;
}

// Default texts produced from typed defaults once per process and reused by
// every later build of the definitions.
const std::string& default_profile_text() {
  static const std::string text(enum_name(MutationProfile::full));
  return text;
}
const std::string& default_run_format_text() {
  static const std::string text(enum_name(OutputFormat::json));
  return text;
}
const std::string& default_verify_format_text() {
  static const std::string text(enum_name(OutputFormat::json));
  return text;
}
const std::string& default_progress_format_text() {
  static const std::string text(enum_name(ProgressFormat::Human));
  return text;
}
const std::string& default_patience_text() {
  // The initial value of RawProgressArgs::patience is the same 3, so the two have to change
  // together.
  static const std::string text = std::to_string(3);
  return text;
}

using K = ValueKind;
using R = core::RunRequest;
using L = core::RunLimits;
using O = core::OutputConfig;

// `run` and `plan` read their options straight into the request the core
// normalizes; texts that need reading (paths, targets, durations, sizes) are
// read in the check steps of fields.hpp.
std::vector<Field<R>> target_copy_fingerprint_fields() {
  // The upper limit also stands in the help text and must be kept equal by hand; the parser
  // refuses 1073741824. The option needs --changed, but its default of "0" does not, because the
  // parser applies requirements only to arguments that were typed.
  ArgDef changed_context =
      option("changed_context", "N", "Include N neighboring lines around Git changes (0..=1073741823)");
  changed_context.max = 1073741823;
  changed_context.requires_ids = {"changed"};
  // The target_selector wrapper marks the fields of which read_request wants at least one. The
  // root, the import roots and the diff base are not marked, so "--root src" alone does not choose
  // a target. The in_step wrapper assigns a field to a check step, which decides when its text is
  // read relative to the others.
  return {
      in_step(CheckStep::Targets,
              field<K::TextPath>(
                  &R::root, with_default(option("root", "DIR", "Project root used to resolve relative paths"), "."))),
      target_selector(in_step(
          CheckStep::Targets,
          field<K::TextPath>(&R::sources,
                             option("source", "DIR", "Source root containing mutation targets; may be repeated")))),
      in_step(
          CheckStep::WorkerPaths,
          field<K::TextPath>(
              &R::import_roots,
              option(
                  "import_root", "DIR",
                  "Worker import directory relative to --root; repeat in precedence order without selecting targets"))),
      target_selector(in_step(
          CheckStep::Targets,
          field<K::TextPath>(&R::files, option("file", "PATH", "Select a complete Python file; may be repeated")))),
      target_selector(in_step(
          CheckStep::Targets,
          field<K::LineRange>(&R::lines, option("line", "PATH:START-END",
                                                "Select PATH:START-END (an inclusive line range); may be repeated")))),
      target_selector(in_step(CheckStep::Targets,
                              field<K::Symbol>(&R::symbols, option("symbol", "MODULE:QUALNAME",
                                                                   "Select MODULE:QUALNAME; may be repeated")))),
      target_selector(field<K::Flag>(&R::changed, option("changed", "", "Restrict targets to changed Git lines"))),
      field<K::Unsigned>(&R::changed_context, with_default(changed_context, "0")),
      field<K::Text>(&R::diff_base,
                     option("diff_base", "REV", "Compare changed lines with the merge-base of REV and HEAD")),
      field<K::Text>(&R::includes,
                     option("include", "GLOB", "Include a normally ignored path while copying; may be repeated")),
      field<K::Text>(&R::fingerprint_includes,
                     option("fingerprint_include", "GLOB",
                            "Add a root-relative file glob to the session fingerprint; may be repeated")),
      field<K::Text>(&R::fingerprint_files,
                     option("fingerprint_file", "PATH",
                            "Add one exact root-relative file to the session fingerprint; may be repeated")),
      // Environment names are case-sensitive on Linux and compared exactly.
      field<K::Text>(&R::fingerprint_env, option("fingerprint_env", "NAME",
                                                 "Track inherited NAME before worker rewriting; repeatable ASCII "
                                                 "[A-Za-z_][A-Za-z0-9_]* (case-sensitive)")),
      field<K::Text>(&R::excludes,
                     option("exclude", "GLOB", "Exclude a path while copying; may be repeated and wins over include")),
  };
}

// A comma separates names within one use, and repeated uses add to the same list: "--operators a,b
// --operators c" yields a, b and c.
ArgDef operator_list(std::string id, std::string value_name, std::string help) {
  ArgDef def = option(std::move(id), std::move(value_name), std::move(help));
  def.delimiter = ',';
  return def;
}

// Builds the operator and limit options shared by run and plan. The limits live in a nested struct
// of the request, so their targets are made with nested from the request member and the limit
// member.
std::vector<Field<R>> mutation_safety_fields() {
  // The target is passed in ready-made and its type left open, so the helper works for each of the
  // duration limits.
  auto duration = [](auto target, std::string id, std::string value_name, std::string help, std::string fallback) {
    return in_step(
        CheckStep::Limits,
        field<K::Duration>(
            target, with_default(option(std::move(id), std::move(value_name), std::move(help)), std::move(fallback))));
  };
  // Takes just the member of RunLimits and builds the nested target itself, which confines it to
  // limits stored as 64-bit unsigned numbers.
  auto bytes = [](std::uint64_t L::*limit, std::string id, std::string help, std::string fallback) {
    return in_step(CheckStep::Limits, field<K::ByteSize>(nested(&R::limits, limit),
                                                         with_default(option(std::move(id), "BYTES", std::move(help)),
                                                                      std::move(fallback))));
  };
  // Duration and size defaults are texts such as "30s" and "1GiB", read in the Limits step like
  // typed ones. A changed default must therefore keep to the syntax of its option. The mutant
  // timeout has its own kind because it also accepts "auto", and so it does not go through the
  // duration helper.
  return {
      field<K::Text>(&R::operators, operator_list("operators", "OPERATORS",
                                                  "Include only named mutation operators; omit for the default runtime "
                                                  "set. Repeatable or comma-delimited")),
      field<K::Choice>(&R::profile, with_default(option("profile", "PROFILE", "Candidate-selection profile"),
                                                 default_profile_text())),
      field<K::Text>(&R::exclude_operators,
                     operator_list("exclude_operators", "EXCLUDE_OPERATORS",
                                   "Exclude named mutation operators; may be repeated or comma-delimited")),
      field<K::Unsigned>(nested(&R::limits, &L::jobs),
                         with_default(option("jobs", "JOBS", "Maximum concurrently active workers"), "1")),
      field<K::Unsigned>(nested(&R::limits, &L::max_mutants),
                         with_default(option("max_mutants", "MAX_MUTANTS", "Maximum mutants to execute"), "100")),
      field<K::Unsigned>(nested(&R::limits, &L::max_candidates),
                         with_default(option("max_candidates", "MAX_CANDIDATES",
                                             "Maximum candidates to discover before mutation starts"),
                                      "10000")),
      duration(nested(&R::limits, &L::analyzer_timeout), "analyzer_timeout", "DURATION", "Per-analyzer-process timeout",
               "30s"),
      duration(nested(&R::limits, &L::baseline_timeout), "baseline_timeout", "DURATION", "Baseline test timeout",
               "60s"),
      in_step(CheckStep::Limits,
              field<K::DurationOrAuto>(
                  nested(&R::limits, &L::mutant_timeout),
                  with_default(option("mutant_timeout", "DURATION|auto", "Per-mutant timeout or `auto`"), "auto"))),
      duration(nested(&R::limits, &L::total_timeout), "total_timeout", "DURATION",
               "Wall-clock timeout for the complete run", "5m"),
      // Limits are enforced per test process tree by a cgroup, or by
      // RLIMIT_DATA per process in best-effort mode; the help says which.
      bytes(&L::max_memory, "max_memory",
            "Memory limit (Linux: per root process tree, through a cgroup, or per process through RLIMIT_DATA in "
            "best-effort mode; jobs multiplies total allowance)",
            "1GiB"),
      bytes(&L::max_output, "max_output", "Retained stdout and stderr per process", "1MiB"),
      bytes(&L::max_copy_size, "max_copy_size", "Run-wide logical copy-size limit", "1GiB"),
      bytes(&L::max_workspace_size, "max_workspace_size",
            "Run-wide logical size of Zorbek-owned workspaces, including generated files", "8GiB"),
      bytes(&L::min_free_space, "min_free_space",
            "Mandatory minimum available bytes preserved on every owned-workspace filesystem", "10GiB"),
      field<K::Unsigned>(nested(&R::limits, &L::max_processes),
                         with_default(option("max_processes", "MAX_PROCESSES",
                                             "Process limit (Linux: per root process tree through a cgroup pids limit, "
                                             "including the root; jobs multiplies total allowance)"),
                                      "64")),
      field<K::Flag>(&R::allow_best_effort_memory,
                     option("allow_best_effort_memory", "",
                            "Permit best-effort memory enforcement when hard limits are unavailable")),
  };
}

// The options common to run and plan, target options first. It is called both for the definitions
// and for reading, and builds new fields at each call.
std::vector<Field<R>> mutation_fields() {
  std::vector<Field<R>> fields = target_copy_fingerprint_fields();
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (Field<R>& field : mutation_safety_fields()) {
    fields.push_back(std::move(field));
  }
  return fields;
}

// The test command: every word after the first "--", bytes as given.
Field<R> test_argv_field() {
  ArgDef def = positional("test_argv", "TEST_ARGV", "Test executable and arguments, passed directly without a shell");
  // This flag limits the positional to words after "--". In "run --changed pytest" the word is
  // refused, with a tip that shows the "--" form. The NativeString kind keeps the parser from
  // checking the encoding of these words.
  def.last = true;
  return field<K::NativeString>(&R::test_argv, std::move(def));
}

std::vector<Field<R>> run_own_fields() {
  // A setter takes the place of a member pointer because the path has to be wrapped in a
  // SessionConfig. An absent path becomes an empty string in it.
  Store<R, std::optional<std::string>> session{[](R& request, std::optional<std::string> path) {
    request.session = core::SessionConfig{std::move(path).value_or(std::string())};
  }};
  // Metrics and session paths are read in steps of their own. "--resume" declares no requirement
  // on --session in this table, so the parser accepts it alone.
  return {
      field<K::Choice>(
          nested(&R::output, &O::format),
          with_default(option("format", "FORMAT", "Machine-readable output format"), default_run_format_text())),
      in_step(CheckStep::Output,
              field<K::AbsolutePath>(nested(&R::output, &O::metrics),
                                     option("metrics", "PATH", "Write performance metrics to PATH"))),
      in_step(CheckStep::Session,
              field<K::TextPath>(session, option("session", "PATH",
                                                 "`SQLite` session path; no database is created unless specified"))),
      field<K::Flag>(&R::resume,
                     option("resume", "", "Resume the newest compatible incomplete run in the session database")),
      test_argv_field(),
  };
}

// Beyond the shared options, plan takes just the test command; output, session and resume options
// belong to run.
std::vector<Field<R>> plan_own_fields() { return {test_argv_field()}; }

// Appends the second list to the first and keeps the order of both, which matches the order in
// which run_or_plan_definition adds the arguments.
std::vector<Field<R>> joined(std::vector<Field<R>> first, std::vector<Field<R>> second) {
  for (Field<R>& field : second) {
    first.push_back(std::move(field));
  }
  return first;
}

// Most of the rules of verify are stated as relations between ids, so the parser enforces them
// before a record is read. A conflict is written on one side and works whichever option comes
// first.
std::vector<Field<RawVerifyArgs>> verify_fields() {
  using V = RawVerifyArgs;
  ArgDef top =
      option("top", "N", "Execute the N highest-ranked candidates retained in the plan; strict order is the default");
  // Zero is refused for --top and --sample, while --offset keeps the default lower bound.
  top.min = 1;
  ArgDef sample = option("sample", "N", "Sample N candidates without replacement from a complete plan");
  sample.min = 1;
  // --sample and --seed require each other, so either one alone is reported with the other as
  // missing.
  sample.requires_ids = {"seed"};
  sample.conflicts_ids = {"offset", "selection_policy"};
  ArgDef seed = option("seed", "SEED", "Explicit reproducible sampling seed (unsigned 64-bit integer)");
  seed.requires_ids = {"sample"};
  // Conflicts are judged before requirements: "--top 5 --seed 1" reports --seed against --top, not
  // the missing --sample.
  seed.conflicts_ids = {"top", "candidate_ids"};
  ArgDef offset =
      option("offset", "K", "Skip K candidates in the complete selected-policy ordering before taking --top N");
  // An offset has meaning only within the ranking that --top cuts, so it needs --top. Together
  // with --sample it is refused by the conflict declared above.
  offset.requires_ids = {"top"};
  offset.conflicts_ids = {"candidate_ids"};
  ArgDef policy =
      option("selection_policy", "POLICY", "Select saved-rank order or equal-score file/line diversity for --top");
  // Long help shows this text in place of the short one, so its first sentence repeats the short
  // help.
  policy.long_help =
      "Select saved-rank order or equal-score file/line diversity for --top.\n\nDiverse round-robins files; "
      "line-diverse round-robins (file, start-line) groups. Both keep higher-score tiers first.";
  policy.requires_ids = {"top"};
  policy.conflicts_ids = {"candidate_ids"};
  ArgDef dry_run = option("dry_run", "", "Validate and preview selected candidates without executing tests");
  // A preview executes no tests, and the parser refuses it together with a request for execution
  // metrics.
  dry_run.conflicts_ids = {"metrics"};
  ArgDef candidate = option("candidate_ids", "ID", "Candidate ID to execute; repeat for multiple planned candidates");
  // The option is typed as --candidate but its id stays "candidate_ids". Conflict lists and the
  // selection group must use the id; the typed name would match nothing there.
  candidate.long_name = "candidate";
  // The manifest is the sole positional and is required. Its path stays bytes, while the metrics
  // path is made absolute when it is read.
  return {
      field<K::Path>(&V::manifest, required(positional("manifest", "PLAN", "Path to a version-5 plan manifest"))),
      field<K::Text>(&V::candidate_ids, candidate),
      field<K::Unsigned>(&V::top, top),
      field<K::Unsigned>(&V::sample, sample),
      field<K::Unsigned>(&V::seed, seed),
      field<K::Unsigned>(&V::offset, offset),
      field<K::Choice>(&V::selection_policy, policy),
      field<K::Flag>(&V::dry_run, dry_run),
      field<K::AbsolutePath>(
          &V::metrics,
          option("metrics", "PATH", "Write execution metrics to PATH, relative to the invocation directory")),
      field<K::Choice>(&V::format, with_default(option("format", "FORMAT", "Machine-readable output format"),
                                                default_verify_format_text())),
  };
}

std::vector<Field<RawProgressArgs>> progress_fields() {
  using P = RawProgressArgs;
  ArgDef patience =
      with_default(option("patience", "PATIENCE", "Consecutive unchanged comparisons before the history is saturated"),
                   default_patience_text());
  // The parser refuses a patience of 0.
  patience.min = 1;
  ArgDef details_limit = with_default(
      option("details_limit", "DETAILS_LIMIT", "Maximum transition details to show; zero reports only omission counts"),
      "100");
  // The default of 100 does not trigger this requirement; a typed --details-limit without
  // --details does.
  details_limit.requires_ids = {"details"};
  ArgDef reports = required(positional("reports", "REPORT", "Ordered run report files to compare"));
  // No report at all is refused because the argument is required, and a single one because of this
  // minimum.
  reports.min_values = 2;
  return {
      field<K::Flag>(&P::fail_on_regression,
                     option("fail_on_regression", "",
                            "Exit 1 when the latest state is regressing; indeterminate stays 0, errors stay 2")),
      field<K::Unsigned>(&P::patience, patience),
      field<K::Choice>(&P::format,
                       with_default(option("format", "FORMAT", "Render the comparison as human-readable text or JSON"),
                                    default_progress_format_text())),
      field<K::Flag>(
          &P::details,
          option("details", "", "Show identified changes in the final adjacent input pair (JSON selects schema v2)")),
      field<K::Unsigned>(&P::details_limit, details_limit),
      field<K::Path>(&P::reports, reports),
  };
}

// Shared by the three review subcommands: review_subcommand puts these arguments into each
// definition, and read_review_record reads them into the common part of the record.
std::vector<Field<ReviewCommonArgs>> review_common_fields() {
  using C = ReviewCommonArgs;
  return {
      field<K::Path>(&C::plan, required(positional("plan", "PLAN", ""))),
      field<K::Path>(&C::store, required(option("store", "STORE", ""))),
      field<K::Path>(&C::report, option("report", "REPORT", "")),
      field<K::Choice>(&C::format, with_default(option("format", "FORMAT", ""), "text")),
  };
}

std::vector<Field<ReviewListArgs>> review_list_fields() {
  return {
      field<K::Flag>(&ReviewListArgs::stale,
                     option("stale", "", "Include stored candidates absent from the current plan in a separate list"))};
}

std::vector<Field<ReviewShowArgs>> review_show_fields() {
  return {field<K::Text>(&ReviewShowArgs::candidate, required(option("candidate", "CANDIDATE", "")))};
}

// The revision is required, so the 0 in ReviewRecordArgs is just an initial value; a user who
// means 0 has to type it.
std::vector<Field<ReviewRecordArgs>> review_record_fields() {
  using W = ReviewRecordArgs;
  return {
      field<K::Text>(&W::candidate, required(option("candidate", "CANDIDATE", ""))),
      field<K::Choice>(&W::assessment, required(option("assessment", "ASSESSMENT", ""))),
      field<K::Text>(&W::reason, required(option("reason", "REASON", ""))),
      field<K::Text>(&W::evidence, option("evidence", "EVIDENCE", "")),
      field<K::Unsigned>(&W::expected_revision, required(option("expected_revision", "EXPECTED_REVISION", ""))),
  };
}

// Since the shell is required, the Bash that CompletionsArgs starts with does not act as a
// default.
std::vector<Field<CompletionsArgs>> completions_fields() {
  return {field<K::Choice>(&CompletionsArgs::shell,
                           required(positional("shell", "SHELL", "Shell to generate completions for")))};
}

// The position orders subcommands in help and in error lists, whatever their place in the stored
// vector. It counts within one parent, so root and review both start at 0.
CommandDef subcommand(std::string name, std::string about, int position) {
  CommandDef command;
  command.name = std::move(name);
  command.about = std::move(about);
  command.display_order = position;
  return command;
}

// Joins the common review arguments with those of one subcommand under a single group.
template <class Record>
CommandDef review_subcommand(std::string name, std::string about, int position, const std::string& group,
                             const std::vector<Field<Record>>& own) {
  CommandDef command = subcommand(std::move(name), std::move(about), position);
  // This has to run before the loop, which adds the remaining ids to groups.back() and so relies
  // on the group appended here being the last.
  add_fields(command, group, review_common_fields());
  for (const Field<Record>& field : own) {
    command.args.push_back(field.def);
    command.groups.back().members.push_back(field.def.id);
  }
  return command;
}

CommandDef review_definition() {
  CommandDef review = subcommand("review", "Record and inspect human assessments independently of test outcomes", 4);
  review.subcommands.push_back(review_subcommand("list", "List current candidates and their assessments", 0,
                                                 "ReviewListArgs", review_list_fields()));
  review.subcommands.push_back(review_subcommand("show", "Show one candidate and its review history", 1,
                                                 "ReviewShowArgs", review_show_fields()));
  review.subcommands.push_back(review_subcommand("record", "Append a human assessment using an expected revision", 2,
                                                 "ReviewRecordArgs", review_record_fields()));
  // The three settings work together. A bare "review" shows short help; "review --" has a word but
  // no subcommand, so it is refused with the list of names; "review help show" prints the long
  // help of show.
  review.subcommand_required = true;
  review.help_when_no_args = true;
  review.help_subcommand = true;
  return review;
}

// Group names are those the definition has always carried; they constrain
// nothing and only name each option block.
CommandDef run_or_plan_definition(std::string name, std::string about, int position, const std::string& group,
                                  const std::vector<Field<R>>& own) {
  CommandDef command = subcommand(std::move(name), std::move(about), position);
  // The empty group is not required and allows several members. Were it marked required, the
  // parser would refuse every call, because a group without members can have none given.
  command.groups.push_back({group, {}, false, true});
  add_fields(command, "RawMutationArgs", mutation_fields());
  // The subcommand's own arguments join the argument list but not the "RawMutationArgs" group.
  for (const Field<R>& field : own) {
    command.args.push_back(field.def);
  }
  return command;
}

// Builds the six subcommands in display order. The numbers passed here, with the 4 inside
// review_definition, decide the order shown, so a new subcommand needs a free number.
std::vector<CommandDef> root_subcommands() {
  CommandDef verify =
      subcommand("verify", "Execute one or more candidates using settings from a previously generated plan", 2);
  add_fields(verify, "RawVerifyArgs", verify_fields());
  // Required and exclusive together mean exactly one of the three: none is reported as a missing
  // argument, two as a conflict. Repeating --candidate still counts as one member.
  verify.groups.push_back({"selection", {"candidate_ids", "top", "sample"}, true, false});
  verify.after_help = std::string(k_verify_after_help);
  CommandDef progress = subcommand("progress", "Compare chronologically ordered mutation run reports", 3);
  add_fields(progress, "RawProgressArgs", progress_fields());
  CommandDef completions = subcommand("completions", "Generate shell completion scripts", 5);
  add_fields(completions, "CompletionsArgs", completions_fields());
  std::vector<CommandDef> subs;
  subs.push_back(run_or_plan_definition("run", "Run mutation tests for an explicitly selected target", 0, "RawRunArgs",
                                        run_own_fields()));
  subs.push_back(run_or_plan_definition("plan", "Discover mutation candidates without executing tests", 1,
                                        "RawPlanArgs", plan_own_fields()));
  subs.push_back(std::move(verify));
  subs.push_back(std::move(progress));
  subs.push_back(review_definition());
  subs.push_back(std::move(completions));
  return subs;
}

// Replacing a subcommand's after-help takes it out of the stored list and
// appends it again; help still orders by display position.
void set_after_help(CommandDef& root, std::string_view name, const std::string& text) {
  // The name must belong to a stored subcommand, because the iterator is used without a test for
  // the end.
  auto it = std::find_if(root.subcommands.begin(), root.subcommands.end(),
                         [&](const CommandDef& sub) { return sub.name == name; });
  // The subcommand is moved out before its slot is erased. After the calls for run and plan the
  // stored order is verify, progress, review, completions, run, plan.
  CommandDef sub = std::move(*it);
  root.subcommands.erase(it);
  sub.after_help = text;
  root.subcommands.push_back(std::move(sub));
}

// The positional after "--" was given at least one word.
bool test_command_given(const Matches& matches, const std::vector<Field<R>>& fields) {
  // A trailing "--" with no word after it stores no match, so it counts as no test command.
  return std::any_of(fields.begin(), fields.end(), [&](const Field<R>& field) {
    const ArgMatch* match = matches.find(field.def.id);
    return field.def.last && match != nullptr && !match->values.empty();
  });
}

// `run` and `plan`: a target selector first, then the test command, then
// every value in step order.
std::expected<core::RunRequest, CliError> read_request(const Matches& matches, const std::vector<Field<R>>& fields) {
  // Both presence checks come before any value is read. With no target given, a malformed
  // --max-memory text is therefore not reported; the missing target is.
  if (!target_selector_given(matches, fields)) {
    return std::unexpected(CliError{CliError::MissingTargetSelector{}});
  }
  if (!test_command_given(matches, fields)) {
    return std::unexpected(CliError{CliError::MissingTestArgv{}});
  }
  // The fields are read into a fresh request, and a failure leaves through the macro, so a partly
  // filled request is not returned.
  core::RunRequest request;
  ZORBEK_TRY(read_fields(matches, fields, request));
  return request;
}

template <class Record>
std::expected<ReviewSubcommand, CliError> read_review_record(const Matches& matches,
                                                             const std::vector<Field<Record>>& own) {
  Record record;
  // The common fields go into record.common and the others into the record itself. A faulty common
  // value is therefore reported ahead of a faulty value of the subcommand's own.
  ZORBEK_TRY(read_fields(matches, review_common_fields(), record.common));
  ZORBEK_TRY(read_fields(matches, own, record));
  return ReviewSubcommand(std::move(record));
}

// The definitions of root and review already make the parser refuse a missing subcommand with
// usage text. This error covers matches that reach the readers without one, where no command
// definition is at hand to render usage from.
CliError missing_subcommand() {
  return CliError{CliError::Parse{
      raw_parse_error(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided")}};
}

CliError unrecognized_subcommand(const std::string& name) {
  return CliError{CliError::Parse{
      raw_parse_error(ParseErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized")}};
}

// Passes an error through unchanged, or moves the value into the given alternative of CliCommand.
// Command cannot be deduced and has to be named; Value follows from the argument.
template <class Command, class Value>
std::expected<CliCommand, CliError> as_command(std::expected<Value, CliError> value) {
  ZORBEK_TRY(value);
  return CliCommand{Command{std::move(*value)}};
}

}  // namespace

std::string_view root_after_help() { return k_root_after_help; }

std::string operator_list_text(std::span<const std::string> names) {
  std::string text = "Mutation operator IDs and selector families:\n  ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Puts four names on a line: five names give "a, b, c, d", then a new line with "e". The
      // line break takes the place of the comma, and an empty list leaves just the heading and the
      // indent.
      text += i % 4 == 0 ? "\n  " : ", ";
    }
    text += names[i];
  }
  return text;
}

// Builds the complete definition anew at each call and returns it by value. The order of steps
// matters: subcommands first, then their replaced after-help, then finalizing.
CommandDef root_cli_command() {
  CommandDef root;
  root.name = "zorbek";
  root.groups.push_back({"RootCli", {}, false, true});
  root.subcommands = root_subcommands();
  root.subcommand_required = true;
  root.help_when_no_args = true;
  root.help_subcommand = true;
  root.version = ZORBEK_VERSION;
  root.about = std::string(k_root_about);
  root.after_help = std::string(k_root_after_help);
  std::vector<std::string> names;
  // The names are copied into strings because operator_list_text takes a span of strings.
  for (std::string_view name : core::operator_selector_names()) {
    names.emplace_back(name);
  }
  std::string operators = operator_list_text(names);
  set_after_help(root, "run", operators);
  set_after_help(root, "plan", operators);
  // Finalizing comes last so that it works on the full tree, including the subcommands that
  // set_after_help moved. The parser and the help renderer expect a finalized definition.
  finalize_command(root, "zorbek");
  return root;
}

// Expects the matches of the run level, not those of the root, and reads them with the same two
// tables that defined the command.
std::expected<core::RunRequest, CliError> read_run_request(const Matches& matches) {
  return read_request(matches, joined(mutation_fields(), run_own_fields()));
}

std::expected<core::RunRequest, CliError> read_plan_request(const Matches& matches) {
  return read_request(matches, joined(mutation_fields(), plan_own_fields()));
}

// Relations such as --sample with --seed are not tested again here; the parser has judged them
// before the matches exist.
std::expected<RawVerifyArgs, CliError> read_verify_args(const Matches& matches) {
  RawVerifyArgs record;
  ZORBEK_TRY(read_fields(matches, verify_fields(), record));
  return record;
}

std::expected<RawProgressArgs, CliError> read_progress_args(const Matches& matches) {
  RawProgressArgs record;
  ZORBEK_TRY(read_fields(matches, progress_fields(), record));
  return record;
}

std::expected<ReviewCommand, CliError> read_review_command(const Matches& matches) {
  // The matches passed in are those of review itself; the arguments to read lie one level deeper.
  if (matches.subcommand == nullptr) {
    return std::unexpected(missing_subcommand());
  }
  const std::string& name = matches.subcommand_name;
  const Matches& sub = *matches.subcommand;
  // A default-made expected holds a value, here an empty ReviewListArgs, and not an error. Each
  // branch must therefore assign it or return, or that empty record would pass as a real command.
  std::expected<ReviewSubcommand, CliError> chosen;
  if (name == "list") {
    chosen = read_review_record(sub, review_list_fields());
  } else if (name == "show") {
    chosen = read_review_record(sub, review_show_fields());
  } else if (name == "record") {
    chosen = read_review_record(sub, review_record_fields());
  } else {
    return std::unexpected(unrecognized_subcommand(name));
  }
  ZORBEK_TRY(chosen);
  return ReviewCommand{std::move(*chosen)};
}

std::expected<CompletionsArgs, CliError> read_completions_args(const Matches& matches) {
  CompletionsArgs record;
  ZORBEK_TRY(read_fields(matches, completions_fields(), record));
  return record;
}

// Turns the root's matches into one command value by looking up the subcommand's name and handing
// its nested matches to the reader found.
std::expected<CliCommand, CliError> command_from_matches(const Matches& matches) {
  if (matches.subcommand == nullptr) {
    return std::unexpected(missing_subcommand());
  }
  // A table from subcommand name to the reader of its command.
  using Reader = std::expected<CliCommand, CliError> (*)(const Matches&);
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr. Verify and completions do not use as_command because their commands are not built
  // from the record as read: one is converted first, the other keeps just the shell.
  static constexpr std::pair<std::string_view, Reader> k_readers[] = {
      {"run", [](const Matches& m) { return as_command<CliCommand::Run>(read_run_request(m)); }},
      {"plan", [](const Matches& m) { return as_command<CliCommand::Plan>(read_plan_request(m)); }},
      {"verify",
       [](const Matches& m) -> std::expected<CliCommand, CliError> {
         ZORBEK_TRY_ASSIGN(RawVerifyArgs raw, read_verify_args(m));
         return CliCommand{CliCommand::Verify{verify_args_from_raw(std::move(raw))}};
       }},
      {"progress", [](const Matches& m) { return as_command<CliCommand::Progress>(read_progress_args(m)); }},
      {"review", [](const Matches& m) { return as_command<CliCommand::Review>(read_review_command(m)); }},
      {"completions",
       [](const Matches& m) -> std::expected<CliCommand, CliError> {
         ZORBEK_TRY_ASSIGN(CompletionsArgs args, read_completions_args(m));
         return CliCommand{CliCommand::Completions{args.shell}};
       }},
  };
  for (const auto& [name, reader] : k_readers) {
    if (name == matches.subcommand_name) {
      return reader(*matches.subcommand);
    }
  }
  // A subcommand added to root_subcommands needs a row in the table too; without it the parser
  // accepts the name and the call ends here.
  return std::unexpected(unrecognized_subcommand(matches.subcommand_name));
}

}  // namespace zorbek::cli::args
