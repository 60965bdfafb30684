#include "cli/args/root_cli.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/args/fields.hpp"
#include "util/expected.hpp"
#include "core/operators.hpp"

namespace zorbek::cli::args {
namespace {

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

constexpr std::string_view k_verify_after_help =
    "Execution and resource settings come from PLAN and cannot be overridden. Disk safety limits "
    "--max-workspace-size and --min-free-space are inherited from PLAN. Create a new plan to change them.";

// A long option whose name is the field id with "_" written as "-".
ArgDef option(std::string id, std::string value_name, std::string help, ValueKind kind = ValueKind::Text) {
  ArgDef def;
  def.long_name = id;
  std::replace(def.long_name.begin(), def.long_name.end(), '_', '-');
  def.id = std::move(id);
  def.value_name = std::move(value_name);
  def.help = std::move(help);
  def.kind = kind;
  return def;
}

ArgDef positional(std::string id, std::string value_name, std::string help, ValueKind kind) {
  ArgDef def;
  def.id = std::move(id);
  def.value_name = std::move(value_name);
  def.help = std::move(help);
  def.kind = kind;
  return def;
}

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
  static const std::string text = std::to_string(3);
  return text;
}

using M = RawMutationArgs;

std::vector<Field<M>> target_copy_fingerprint_fields() {
  ArgDef changed_context = option("changed_context", "N", "Include N neighboring lines around Git changes (0..=1073741823)");
  changed_context.max = 1073741823;
  changed_context.requires_ids = {"changed"};
  return {
      text_field(&M::root, with_default(option("root", "DIR", "Project root used to resolve relative paths", ValueKind::Path), ".")),
      list_field(&M::source, option("source", "DIR", "Source root containing mutation targets; may be repeated", ValueKind::Path)),
      list_field(&M::import_root, option("import_root", "DIR", "Worker import directory relative to --root; repeat in precedence order without selecting targets", ValueKind::Path)),
      list_field(&M::file, option("file", "PATH", "Select a complete Python file; may be repeated", ValueKind::Path)),
      list_field(&M::line, option("line", "PATH:START-END", "Select PATH:START-END (an inclusive line range); may be repeated")),
      list_field(&M::symbol, option("symbol", "MODULE:QUALNAME", "Select MODULE:QUALNAME; may be repeated")),
      flag_field(&M::changed, option("changed", "", "Restrict targets to changed Git lines")),
      number_field(&M::changed_context, with_default(changed_context, "0")),
      optional_text_field(&M::diff_base, option("diff_base", "REV", "Compare changed lines with the merge-base of REV and HEAD")),
      list_field(&M::include, option("include", "GLOB", "Include a normally ignored path while copying; may be repeated")),
      list_field(&M::fingerprint_include, option("fingerprint_include", "GLOB", "Add a root-relative file glob to the session fingerprint; may be repeated")),
      list_field(&M::fingerprint_file, option("fingerprint_file", "PATH", "Add one exact root-relative file to the session fingerprint; may be repeated")),
      // Environment names are case-sensitive on Linux and compared exactly.
      list_field(&M::fingerprint_env, option("fingerprint_env", "NAME", "Track inherited NAME before worker rewriting; repeatable ASCII [A-Za-z_][A-Za-z0-9_]* (case-sensitive)")),
      list_field(&M::exclude, option("exclude", "GLOB", "Exclude a path while copying; may be repeated and wins over include")),
  };
}

ArgDef operator_list(std::string id, std::string value_name, std::string help) {
  ArgDef def = option(std::move(id), std::move(value_name), std::move(help));
  def.delimiter = ',';
  return def;
}

std::vector<Field<M>> mutation_safety_fields() {
  auto bytes = [](std::string M::*member, std::string id, std::string help, std::string fallback) {
    return text_field(member, with_default(option(std::move(id), "BYTES", std::move(help)), std::move(fallback)));
  };
  std::vector<Field<M>> fields{
      list_field(&M::operators, operator_list("operators", "OPERATORS", "Include only named mutation operators; omit for the default runtime set. Repeatable or comma-delimited")),
      enum_field(&M::profile, with_default(option("profile", "PROFILE", "Candidate-selection profile"), default_profile_text())),
      list_field(&M::exclude_operators, operator_list("exclude_operators", "EXCLUDE_OPERATORS", "Exclude named mutation operators; may be repeated or comma-delimited")),
      number_field(&M::jobs, with_default(option("jobs", "JOBS", "Maximum concurrently active workers"), "1")),
      number_field(&M::max_mutants, with_default(option("max_mutants", "MAX_MUTANTS", "Maximum mutants to execute"), "100")),
      number_field(&M::max_candidates, with_default(option("max_candidates", "MAX_CANDIDATES", "Maximum candidates to discover before mutation starts"), "10000")),
      text_field(&M::analyzer_timeout, with_default(option("analyzer_timeout", "DURATION", "Per-analyzer-process timeout"), "30s")),
      text_field(&M::baseline_timeout, with_default(option("baseline_timeout", "DURATION", "Baseline test timeout"), "60s")),
      text_field(&M::mutant_timeout, with_default(option("mutant_timeout", "DURATION|auto", "Per-mutant timeout or `auto`"), "auto")),
      text_field(&M::total_timeout, with_default(option("total_timeout", "DURATION", "Wall-clock timeout for the complete run"), "5m")),
      // Limits are enforced per test process tree by a cgroup, or by
      // RLIMIT_DATA per process in best-effort mode; the help says which.
      bytes(&M::max_memory, "max_memory", "Memory limit (Linux: per root process tree, through a cgroup, or per process through RLIMIT_DATA in best-effort mode; jobs multiplies total allowance)", "1GiB"),
      bytes(&M::max_output, "max_output", "Retained stdout and stderr per process", "1MiB"),
      bytes(&M::max_copy_size, "max_copy_size", "Run-wide logical copy-size limit", "1GiB"),
      bytes(&M::max_workspace_size, "max_workspace_size", "Run-wide logical size of Zorbek-owned workspaces, including generated files", "8GiB"),
      bytes(&M::min_free_space, "min_free_space", "Mandatory minimum available bytes preserved on every owned-workspace filesystem", "10GiB"),
      number_field(&M::max_processes, with_default(option("max_processes", "MAX_PROCESSES", "Process limit (Linux: per root process tree through a cgroup pids limit, including the root; jobs multiplies total allowance)"), "64")),
      flag_field(&M::allow_best_effort_memory, option("allow_best_effort_memory", "", "Permit best-effort memory enforcement when hard limits are unavailable")),
  };
  return fields;
}

std::vector<Field<M>> mutation_fields() {
  std::vector<Field<M>> fields = target_copy_fingerprint_fields();
  for (Field<M>& field : mutation_safety_fields()) {
    fields.push_back(std::move(field));
  }
  return fields;
}

ArgDef test_argv_def() {
  ArgDef def = positional("test_argv", "TEST_ARGV", "Test executable and arguments, passed directly without a shell",
                          ValueKind::NativeString);
  def.last = true;
  return def;
}

std::vector<Field<RawRunArgs>> run_own_fields() {
  using R = RawRunArgs;
  return {
      enum_field(&R::format, with_default(option("format", "FORMAT", "Machine-readable output format"), default_run_format_text())),
      optional_text_field(&R::metrics, option("metrics", "PATH", "Write performance metrics to PATH", ValueKind::Path)),
      optional_text_field(&R::session, option("session", "PATH", "`SQLite` session path; no database is created unless specified", ValueKind::Path)),
      flag_field(&R::resume, option("resume", "", "Resume the newest compatible incomplete run in the session database")),
      list_field(&R::test_argv, test_argv_def()),
  };
}

std::vector<Field<RawPlanArgs>> plan_own_fields() { return {list_field(&RawPlanArgs::test_argv, test_argv_def())}; }

std::vector<Field<RawVerifyArgs>> verify_fields() {
  using V = RawVerifyArgs;
  ArgDef top = option("top", "N", "Execute the N highest-ranked candidates retained in the plan; strict order is the default");
  top.min = 1;
  ArgDef sample = option("sample", "N", "Sample N candidates without replacement from a complete plan");
  sample.min = 1;
  sample.requires_ids = {"seed"};
  sample.conflicts_ids = {"offset", "selection_policy"};
  ArgDef seed = option("seed", "SEED", "Explicit reproducible sampling seed (unsigned 64-bit integer)");
  seed.requires_ids = {"sample"};
  seed.conflicts_ids = {"top", "candidate_ids"};
  ArgDef offset = option("offset", "K", "Skip K candidates in the complete selected-policy ordering before taking --top N");
  offset.requires_ids = {"top"};
  offset.conflicts_ids = {"candidate_ids"};
  ArgDef policy = option("selection_policy", "POLICY", "Select saved-rank order or equal-score file/line diversity for --top");
  policy.long_help =
      "Select saved-rank order or equal-score file/line diversity for --top.\n\nDiverse round-robins files; "
      "line-diverse round-robins (file, start-line) groups. Both keep higher-score tiers first.";
  policy.requires_ids = {"top"};
  policy.conflicts_ids = {"candidate_ids"};
  ArgDef dry_run = option("dry_run", "", "Validate and preview selected candidates without executing tests");
  dry_run.conflicts_ids = {"metrics"};
  ArgDef candidate = option("candidate_ids", "ID", "Candidate ID to execute; repeat for multiple planned candidates");
  candidate.long_name = "candidate";
  return {
      text_field(&V::manifest, required(positional("manifest", "PLAN", "Path to a version-5 plan manifest", ValueKind::Path))),
      list_field(&V::candidate_ids, candidate),
      optional_number_field(&V::top, top),
      optional_number_field(&V::sample, sample),
      optional_number_field(&V::seed, seed),
      optional_number_field(&V::offset, offset),
      optional_enum_field(&V::selection_policy, policy),
      flag_field(&V::dry_run, dry_run),
      optional_text_field(&V::metrics, option("metrics", "PATH", "Write execution metrics to PATH, relative to the invocation directory", ValueKind::Path)),
      enum_field(&V::format, with_default(option("format", "FORMAT", "Machine-readable output format"), default_verify_format_text())),
  };
}

std::vector<Field<RawProgressArgs>> progress_fields() {
  using P = RawProgressArgs;
  ArgDef patience = with_default(option("patience", "PATIENCE", "Consecutive unchanged comparisons before the history is saturated"), default_patience_text());
  patience.min = 1;
  ArgDef details_limit = with_default(option("details_limit", "DETAILS_LIMIT", "Maximum transition details to show; zero reports only omission counts"), "100");
  details_limit.requires_ids = {"details"};
  ArgDef reports = required(positional("reports", "REPORT", "Ordered run report files to compare", ValueKind::Path));
  reports.min_values = 2;
  return {
      flag_field(&P::fail_on_regression, option("fail_on_regression", "", "Exit 1 when the latest state is regressing; indeterminate stays 0, errors stay 2")),
      number_field(&P::patience, patience),
      enum_field(&P::format, with_default(option("format", "FORMAT", "Render the comparison as human-readable text or JSON"), default_progress_format_text())),
      flag_field(&P::details, option("details", "", "Show identified changes in the final adjacent input pair (JSON selects schema v2)")),
      number_field(&P::details_limit, details_limit),
      list_field(&P::reports, reports),
  };
}

std::vector<Field<ReviewCommonArgs>> review_common_fields() {
  using C = ReviewCommonArgs;
  return {
      text_field(&C::plan, required(positional("plan", "PLAN", "", ValueKind::Path))),
      text_field(&C::store, required(option("store", "STORE", "", ValueKind::Path))),
      optional_text_field(&C::report, option("report", "REPORT", "", ValueKind::Path)),
      enum_field(&C::format, with_default(option("format", "FORMAT", ""), "text")),
  };
}

std::vector<Field<ReviewListArgs>> review_list_fields() {
  return {flag_field(&ReviewListArgs::stale, option("stale", "", "Include stored candidates absent from the current plan in a separate list"))};
}

std::vector<Field<ReviewShowArgs>> review_show_fields() {
  return {text_field(&ReviewShowArgs::candidate, required(option("candidate", "CANDIDATE", "")))};
}

std::vector<Field<ReviewRecordArgs>> review_record_fields() {
  using R = ReviewRecordArgs;
  return {
      text_field(&R::candidate, required(option("candidate", "CANDIDATE", ""))),
      enum_field(&R::assessment, required(option("assessment", "ASSESSMENT", ""))),
      text_field(&R::reason, required(option("reason", "REASON", ""))),
      list_field(&R::evidence, option("evidence", "EVIDENCE", "")),
      number_field(&R::expected_revision, required(option("expected_revision", "EXPECTED_REVISION", ""))),
  };
}

ArgDef shell_def() {
  return required(positional("shell", "SHELL", "Shell to generate completions for", ValueKind::Choice));
}

std::vector<Field<CompletionsArgs>> completions_fields() {
  return {enum_field(&CompletionsArgs::shell, shell_def())};
}

CommandDef subcommand(std::string name, std::string about, int position) {
  CommandDef command;
  command.name = std::move(name);
  command.about = std::move(about);
  command.display_order = position;
  return command;
}

template <class Record>
CommandDef review_subcommand(std::string name, std::string about, int position, const std::string& group,
                             const std::vector<Field<Record>>& own) {
  CommandDef command = subcommand(std::move(name), std::move(about), position);
  add_fields(command, group, review_common_fields());
  for (const Field<Record>& field : own) {
    command.args.push_back(field.def);
    command.groups.back().members.push_back(field.def.id);
  }
  return command;
}

CommandDef review_definition() {
  CommandDef review = subcommand("review", "Record and inspect human assessments independently of test outcomes", 4);
  review.subcommands.push_back(review_subcommand("list", "List current candidates and their assessments", 0, "ReviewListArgs", review_list_fields()));
  review.subcommands.push_back(review_subcommand("show", "Show one candidate and its review history", 1, "ReviewShowArgs", review_show_fields()));
  review.subcommands.push_back(review_subcommand("record", "Append a human assessment using an expected revision", 2, "ReviewRecordArgs", review_record_fields()));
  review.subcommand_required = true;
  review.help_when_no_args = true;
  review.help_subcommand = true;
  return review;
}

void add_mutation_args(CommandDef& command) { add_fields(command, "RawMutationArgs", mutation_fields()); }

std::vector<CommandDef> root_subcommands() {
  CommandDef run = subcommand("run", "Run mutation tests for an explicitly selected target", 0);
  run.groups.push_back({"RawRunArgs", {}, false, true});
  add_mutation_args(run);
  for (const Field<RawRunArgs>& field : run_own_fields()) {
    run.args.push_back(field.def);
  }
  CommandDef plan = subcommand("plan", "Discover mutation candidates without executing tests", 1);
  plan.groups.push_back({"RawPlanArgs", {}, false, true});
  add_mutation_args(plan);
  for (const Field<RawPlanArgs>& field : plan_own_fields()) {
    plan.args.push_back(field.def);
  }
  CommandDef verify = subcommand("verify", "Execute one or more candidates using settings from a previously generated plan", 2);
  add_fields(verify, "RawVerifyArgs", verify_fields());
  verify.groups.push_back({"selection", {"candidate_ids", "top", "sample"}, true, false});
  verify.after_help = std::string(k_verify_after_help);
  CommandDef progress = subcommand("progress", "Compare chronologically ordered mutation run reports", 3);
  add_fields(progress, "RawProgressArgs", progress_fields());
  CommandDef completions = subcommand("completions", "Generate shell completion scripts", 5);
  add_fields(completions, "CompletionsArgs", completions_fields());
  std::vector<CommandDef> subs;
  subs.push_back(std::move(run));
  subs.push_back(std::move(plan));
  subs.push_back(std::move(verify));
  subs.push_back(std::move(progress));
  subs.push_back(review_definition());
  subs.push_back(std::move(completions));
  return subs;
}

// Replacing a subcommand's after-help takes it out of the stored list and
// appends it again; help still orders by display position.
void set_after_help(CommandDef& root, std::string_view name, const std::string& text) {
  auto it = std::find_if(root.subcommands.begin(), root.subcommands.end(),
                         [&](const CommandDef& sub) { return sub.name == name; });
  CommandDef sub = std::move(*it);
  root.subcommands.erase(it);
  sub.after_help = text;
  root.subcommands.push_back(std::move(sub));
}

const Matches& sub_matches(const Matches& matches) { return *matches.subcommand; }

}  // namespace

std::string_view root_after_help() { return k_root_after_help; }

std::string operator_list_text(std::span<const std::string> names) {
  std::string text = "Mutation operator IDs and selector families:\n  ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i % 4 == 0 ? "\n  " : ", ";
    }
    text += names[i];
  }
  return text;
}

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
  for (std::string_view name : core::operator_selector_names()) {
    names.emplace_back(name);
  }
  std::string operators = operator_list_text(names);
  set_after_help(root, "run", operators);
  set_after_help(root, "plan", operators);
  finalize_command(root, "zorbek");
  return root;
}

std::expected<RawMutationArgs, ParseError> read_mutation_args(const Matches& matches) {
  RawMutationArgs record;
  ZORBEK_TRY(read_fields(matches, mutation_fields(), record));
  return record;
}

std::expected<RawRunArgs, ParseError> read_run_args(const Matches& matches) {
  RawRunArgs record;
  ZORBEK_TRY_ASSIGN(record.mutation, read_mutation_args(matches));
  ZORBEK_TRY(read_fields(matches, run_own_fields(), record));
  return record;
}

std::expected<RawPlanArgs, ParseError> read_plan_args(const Matches& matches) {
  RawPlanArgs record;
  ZORBEK_TRY_ASSIGN(record.mutation, read_mutation_args(matches));
  ZORBEK_TRY(read_fields(matches, plan_own_fields(), record));
  return record;
}

std::expected<RawVerifyArgs, ParseError> read_verify_args(const Matches& matches) {
  RawVerifyArgs record;
  ZORBEK_TRY(read_fields(matches, verify_fields(), record));
  return record;
}

std::expected<RawProgressArgs, ParseError> read_progress_args(const Matches& matches) {
  RawProgressArgs record;
  ZORBEK_TRY(read_fields(matches, progress_fields(), record));
  return record;
}

namespace {

template <class Record>
std::expected<ReviewSubcommand, ParseError> read_review_record(const Matches& matches,
                                                               const std::vector<Field<Record>>& own) {
  Record record;
  ZORBEK_TRY(read_fields(matches, review_common_fields(), record.common));
  ZORBEK_TRY(read_fields(matches, own, record));
  return ReviewSubcommand(std::move(record));
}

}  // namespace

std::expected<ReviewCommand, ParseError> read_review_command(const Matches& matches) {
  if (matches.subcommand == nullptr) {
    return std::unexpected(
        raw_parse_error(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
  }
  const std::string& name = matches.subcommand_name;
  std::expected<ReviewSubcommand, ParseError> chosen;
  if (name == "list") {
    chosen = read_review_record(sub_matches(matches), review_list_fields());
  } else if (name == "show") {
    chosen = read_review_record(sub_matches(matches), review_show_fields());
  } else if (name == "record") {
    chosen = read_review_record(sub_matches(matches), review_record_fields());
  } else {
    return std::unexpected(raw_parse_error(ParseErrorKind::InvalidSubcommand,
                                           "the subcommand '" + name + "' wasn't recognized"));
  }
  ZORBEK_TRY(chosen);
  return ReviewCommand{std::move(*chosen)};
}

std::expected<CompletionsArgs, ParseError> read_completions_args(const Matches& matches) {
  CompletionsArgs record;
  ZORBEK_TRY(read_fields(matches, completions_fields(), record));
  return record;
}

std::expected<RawCommand, ParseError> raw_command_from_matches(Matches matches) {
  if (matches.subcommand == nullptr) {
    return std::unexpected(
        raw_parse_error(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
  }
  // A table from subcommand name to its record reader.
  using Reader = std::expected<RawCommand, ParseError> (*)(const Matches&);
  static constexpr std::pair<std::string_view, Reader> k_readers[] = {
      {"run", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_run_args(m)); return RawCommand(std::move(r)); }},
      {"plan", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_plan_args(m)); return RawCommand(std::move(r)); }},
      {"verify", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_verify_args(m)); return RawCommand(std::move(r)); }},
      {"progress", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_progress_args(m)); return RawCommand(std::move(r)); }},
      {"review", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_review_command(m)); return RawCommand(std::move(r)); }},
      {"completions", [](const Matches& m) -> std::expected<RawCommand, ParseError> { ZORBEK_TRY_ASSIGN(auto r, read_completions_args(m)); return RawCommand(std::move(r)); }},
  };
  for (const auto& [name, reader] : k_readers) {
    if (name == matches.subcommand_name) {
      return reader(*matches.subcommand);
    }
  }
  return std::unexpected(raw_parse_error(ParseErrorKind::InvalidSubcommand,
                                         "the subcommand '" + matches.subcommand_name + "' wasn't recognized"));
}

}  // namespace zorbek::cli::args
