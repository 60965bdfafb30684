/*
 * Tests the rules that turn a RunRequest into a RunConfig and that recheck values already stored
 * in a plan. Most tests are tables: a row starts from a valid value, a lambda spoils it, and the
 * displayed error is compared with exact text, where an empty string stands for success. Rows with
 * two faults expect a single message, which pins the order of the checks. Fresh input is
 * normalized, so odd spellings are folded, while the stored-value checks refuse anything not
 * already in normal form. The timeout and budget tests probe rounding and saturation at the edge
 * of 64 bits.
 */
#include "core/run_config_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zorbek::core {
namespace {

constexpr auto k_u64_max = std::numeric_limits<std::uint64_t>::max();

// Has to pass every limit check, because the tables change one or two fields and blame the result
// on them. The values depend on each other: jobs 2 must stay within max_processes 64, and the 60 s
// baseline must keep the automatic mutant timeout within its bound.
RunLimits valid_limits() {
  RunLimits l;
  l.jobs = 2;
  l.max_mutants = 10;
  l.max_candidates = 100;
  l.analyzer_timeout = Duration::seconds(30);
  l.baseline_timeout = Duration::seconds(60);
  l.mutant_timeout = MutantTimeout::automatic();
  l.total_timeout = Duration::seconds(300);
  l.max_memory = 1 << 30;
  l.max_output = 1 << 20;
  l.max_copy_size = 1 << 30;
  // The ULL suffix matters here and below: 8 << 30 is 2^33, which overflows a 32-bit int, while 1
  // << 30 still fits.
  l.max_workspace_size = 8ULL << 30;
  l.min_free_space = 10ULL << 30;
  l.max_processes = 64;
  return l;
}

// Leaves the operator lists empty, which selects the default operator set; the last part of
// ExclusionWins relies on this.
RunRequest valid_request() {
  RunRequest r;
  r.root = "/proj";
  r.sources = {"src"};
  r.test_argv = {CommandArg{CommandArg::Kind::Unix, "pytest", {}}};
  r.limits = valid_limits();
  return r;
}

// Folds success into the empty string, so one comparison covers both outcomes and a row that
// should pass prints the unexpected error when it fails.
std::string message_of(const std::expected<RunConfig, RunConfigError>& result) {
  return result ? "" : run_config_error_display(result.error());
}

// Each message is compared whole, so rewording an error or moving a check ahead of another shows
// up here.
TEST(NormalizeRunConfig, ChecksInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(RunRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](RunRequest&) {}, ""},
      {"no target", [](RunRequest& r) { r.sources.clear(); }, "at least one target selector is required"},
      {"changed without source",
       [](RunRequest& r) {
         // With no sources left, the row above gets the general message about a missing target.
         // Setting changed as well must give the more specific message that names the flag.
         r.sources.clear();
         r.changed = true;
       },
       "--changed requires --source"},
      {"symbol without source",
       [](RunRequest& r) {
         r.sources.clear();
         r.symbols = {{"pkg.mod", "f"}};
       },
       "--symbol requires --source"},
      {"context at maximum",
       [](RunRequest& r) {
         // 1073741823 is 2^30 - 1, the largest accepted value. The next row uses 2^30 and leaves
         // changed unset, so it breaks two rules, and the range message must win over the one
         // asking for --changed.
         r.changed = true;
         r.changed_context = 1073741823;
       },
       ""},
      {"context too large before changed checks", [](RunRequest& r) { r.changed_context = 1073741824; },
       "--changed-context 1073741824 exceeds the supported maximum 1073741823"},
      {"context without changed", [](RunRequest& r) { r.changed_context = 3; }, "--changed-context requires --changed"},
      {"diff base without changed", [](RunRequest& r) { r.diff_base = "main"; }, "--diff-base requires --changed"},
      {"resume without session", [](RunRequest& r) { r.resume = true; }, "--resume requires --session"},
      {"no test argv", [](RunRequest& r) { r.test_argv.clear(); }, "at least one test argv element is required"},
      {"unknown operator",
       [](RunRequest& r) {
         // The first name is valid, so the message must single out the second. The next row shows
         // that names are matched by case: "Identity" is unknown although "identity" is an
         // operator.
         r.operators = {"identity", "type_mapping"};
       },
       "unknown mutation operator: type_mapping; valid operators/selectors: " + operator_selector_list_text()},
      {"unknown excluded operator", [](RunRequest& r) { r.exclude_operators = {"Identity"}; },
       "unknown mutation operator: Identity; valid operators/selectors: " + operator_selector_list_text()},
      {"empty selection",
       [](RunRequest& r) {
         // Both lists are valid on their own. Only the set left after the exclusion is empty, so
         // this check has to follow the resolution of the names.
         r.operators = {"collection_ops"};
         r.exclude_operators = {"collection_ops"};
       },
       "mutation operator selection is empty after applying --operators and --exclude-operators"},
      {"zero jobs", [](RunRequest& r) { r.limits.jobs = 0; }, "invalid zero or overflowing limit: --jobs"},
      {"jobs above maximum",
       [](RunRequest& r) {
         // The process limit is raised because 257 jobs would also exceed the usual 64 processes,
         // and the row could then not tell the two rules apart.
         r.limits.jobs = 257;
         r.limits.max_processes = 1000;
       },
       "--jobs 257 exceeds the supported maximum 256"},
      {"jobs above processes",
       [](RunRequest& r) {
         // 8 jobs are well within the maximum of 256, so only the comparison with the 4 processes
         // can fail.
         r.limits.jobs = 8;
         r.limits.max_processes = 4;
       },
       "--jobs 8 exceeds --max-processes 4"},
      {"processes beyond 32 bits", [](RunRequest& r) { r.limits.max_processes = 4294967296ULL; },
       "invalid zero or overflowing limit: --max-processes"},
      {"zero free space", [](RunRequest& r) { r.limits.min_free_space = 0; },
       "invalid zero or overflowing limit: --min-free-space"},
      {"zero workspace size", [](RunRequest& r) { r.limits.max_workspace_size = 0; },
       "invalid zero or overflowing limit: --max-workspace-size"},
      {"zero fixed mutant timeout", [](RunRequest& r) { r.limits.mutant_timeout = MutantTimeout::of({}); },
       "invalid zero or overflowing limit: --mutant-timeout"},
      {"zero counts before sizes",
       [](RunRequest& r) {
         // Memory is set to zero first, yet the mutant count is the one reported: counts are
         // checked before sizes, whatever the order of assignment.
         r.limits.max_memory = 0;
         r.limits.max_mutants = 0;
       },
       "invalid zero or overflowing limit: --max-mutants"},
      {"bad import root", [](RunRequest& r) { r.import_roots = {"../x"}; },
       "invalid --import-root ../x: expected a project-root-relative directory without escaping parent components"},
      {"bad env name", [](RunRequest& r) { r.fingerprint_env = {"1X"}; },
       "fingerprint.env.invalid_name: --fingerprint-env requires [A-Za-z_][A-Za-z0-9_]*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the request is moved into normalize_run_config and may not be
    // reused.
    auto request = valid_request();
    c.change(request);
    EXPECT_EQ(message_of(normalize_run_config(std::move(request))), c.message);
  }
}

TEST(NormalizeRunConfig, AssemblesTheConfiguration) {
  auto request = valid_request();
  request.exclude_operators = {"identity"};
  // "./src/" and "lib/../src" both normalize to "src" and are dropped as repeats, which leaves two
  // roots in the order they were first met.
  request.import_roots = {"src", "./src/", "lib/../src", "tests"};
  // Sorted by byte value and stripped of repeats, so uppercase names come before "path".
  request.fingerprint_env = {"path", "HOME", "PATH", "HOME"};
  // Needed for the next line: resume without a session is refused.
  request.session = SessionConfig{"s.db"};
  request.resume = true;
  auto config = normalize_run_config(std::move(request));
  ASSERT_TRUE(config) << run_config_error_display(config.error());
  EXPECT_EQ(config->selection.root, "/proj");
  EXPECT_EQ(config->selection.sources, std::vector<std::string>{"src"});
  EXPECT_EQ(config->import_roots, (std::vector<std::string>{"src", "tests"}));
  // Case-sensitive environments: PATH and path are different variables.
  EXPECT_EQ(config->fingerprint_env, (std::vector<std::string>{"HOME", "PATH", "path"}));
  // Counts what is left once identity is excluded, so the number must be changed along with the
  // default operator set.
  EXPECT_EQ(config->operators.size(), 53u);
  EXPECT_FALSE(config->operators.contains(MutationOperator::identity));
  EXPECT_TRUE(config->fingerprint_inputs.empty());
  // Normalization records the selected names but computes no digest, so the hash is absent even
  // though three names are present.
  EXPECT_EQ(config->fingerprint_env_hash, std::nullopt);
  EXPECT_TRUE(config->resume);

  // Takes the configuration to its plan form and back. It went in with a session and with resume
  // set, and neither survives the trip; the output settings are those handed in by the caller.
  auto plan = plan_config_from_run_config(*config);
  EXPECT_EQ(plan.operators, config->operators);
  auto back = run_config_from_plan_config(plan, OutputConfig{OutputFormat::jsonl, std::nullopt});
  EXPECT_EQ(back.session, std::nullopt);
  EXPECT_FALSE(back.resume);
  EXPECT_EQ(back.output.format, OutputFormat::jsonl);
  EXPECT_EQ(back.selection, config->selection);
}

// Operators can be chosen singly or through a family name that expands to several. Exclusion
// removes exactly the operators it resolves to: taking bitwise_xor out of bitwise_ops leaves
// augmented_bitwise_xor in place.
TEST(OperatorResolution, ExclusionWins) {
  struct Case {
    std::string_view name;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    // Expected operators in the order operator_set_names lists them. An operator reached both
    // through its family and by its own name appears once, as type_nullable_add does below.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"bitwise minus xor", {"bitwise_xor"}, {}, {"bitwise_xor"}},
      {"family minus member",
       {"bitwise_ops"},
       {"bitwise_xor"},
       {"bitwise_and_or", "bitwise_shift", "bitwise_invert", "augmented_bitwise_and_or", "augmented_bitwise_xor",
        "augmented_bitwise_shift"}},
      {"exclude before include makes no difference",
       {"type_nullable", "type_nullable_add"},
       {},
       {"type_nullable_remove", "type_nullable_add"}},
      {"hierarchy only by name",
       {"exception_ops", "exception_hierarchy"},
       {},
       {"exception_type_pair", "exception_hierarchy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = valid_request();
    request.operators = c.include;
    request.exclude_operators = c.exclude;
    auto config = normalize_run_config(std::move(request));
    ASSERT_TRUE(config);
    EXPECT_EQ(operator_set_names(config->operators), c.names);
  }
  auto request = valid_request();
  // exception_hierarchy is not in the default set, so excluding it changes nothing and is no
  // error. Only compare_eq_ne has to be erased from the expected set.
  request.exclude_operators = {"compare_eq_ne", "exception_hierarchy"};
  auto config = normalize_run_config(std::move(request));
  ASSERT_TRUE(config);
  auto expected = default_operator_set();
  expected.erase(MutationOperator::compare_eq_ne);
  EXPECT_EQ(config->operators, expected);
}

// Calls the limit check directly, without normalize_run_config. The last row marks the difference:
// zero mutants pass here, though a fresh request with that value is refused.
TEST(CheckRunLimits, TimeoutBounds) {
  struct Case {
    std::string_view name;
    std::function<void(RunLimits&)> change;
    std::string message;
  };
  // The automatic mutant timeout is twice the baseline plus one second and must itself stay within
  // 3,153,600,000 s. A baseline of 1,576,799,999 s gives 3,153,599,999 s and passes; one second
  // more gives 3,153,600,001 s and fails. The error names --baseline-timeout, because that is the
  // value the user set.
  const Case cases[] = {
      {"total at bound", [](RunLimits& l) { l.total_timeout = Duration::seconds(3'153'600'000); }, ""},
      {"total beyond bound",
       [](RunLimits& l) {
         // One nanosecond above the bound that the previous row accepts, so the comparison must
         // include the nanoseconds.
         l.total_timeout = {3'153'600'000, 1};
       },
       "invalid zero or overflowing limit: --total-timeout"},
      {"zero analyzer", [](RunLimits& l) { l.analyzer_timeout = {}; },
       "invalid zero or overflowing limit: --analyzer-timeout"},
      {"auto within bound", [](RunLimits& l) { l.baseline_timeout = Duration::seconds(1'576'799'999); }, ""},
      {"auto beyond bound on baseline", [](RunLimits& l) { l.baseline_timeout = Duration::seconds(1'576'800'000); },
       "invalid zero or overflowing limit: --baseline-timeout"},
      {"fixed beyond bound",
       [](RunLimits& l) {
         l.mutant_timeout = MutantTimeout::of({k_u64_max, 0});
       },
       "invalid zero or overflowing limit: --mutant-timeout"},
      {"saved plan with zero mutants passes", [](RunLimits& l) { l.max_mutants = 0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = valid_limits();
    c.change(limits);
    auto result = check_run_limits(limits);
    EXPECT_EQ(result ? "" : run_config_error_display(result.error()), c.message);
  }
}

// The result is twice the baseline plus one second, but at least five seconds.
TEST(AutoMutantTimeout, Values) {
  struct Case {
    Duration baseline;
    Duration expected;
  };
  // 2.6 s gives 5.2 + 1 = 6.2 s, which needs a carry from nanoseconds into seconds, and 1 s gives
  // 3 s, raised to 5. At the top, 2^63 - 1 whole seconds give exactly 2^64 - 1, which still fits.
  // Adding 999,999,999 ns, or starting from 2^63 s, overflows and must yield Duration::max()
  // instead of wrapping.
  const Case cases[] = {
      {{1, 0}, {5, 0}},
      {{2, 0}, {5, 0}},
      {{2, 600'000'000}, {6, 200'000'000}},
      {{2, 500'000'000}, {6, 0}},
      {{0, 999'999'999}, {5, 0}},
      {{(1ULL << 63) - 1, 999'999'999}, Duration::max()},
      {{1ULL << 63, 0}, Duration::max()},
      {{(1ULL << 63) - 1, 0}, {k_u64_max, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_mutant_timeout(c.baseline), c.expected) << c.baseline.secs << "." << c.baseline.nanos;
  }
}

TEST(ProjectBudget, WavesAndCapacity) {
  // 10 mutants at 4 a time round up to 3 waves, and 3 waves of 30 s make 90 s. The fixed timeout
  // is used as given, whatever the baseline of 1 s would suggest.
  auto p = project_budget(10, 4, Duration::seconds(300), Duration::seconds(1), MutantTimeout::of(Duration::seconds(30)),
                          Duration::seconds(200));
  EXPECT_EQ(p.waves, 3u);
  EXPECT_EQ(p.projected_capacity, Duration::seconds(90));
  EXPECT_EQ(p.remaining, Duration::seconds(200));
  EXPECT_EQ(p.effective_mutant_timeout, Duration::seconds(30));

  // The automatic timeout comes from the 2.6 s baseline and is 6.2 s. 3 mutants at 2 a time need 2
  // waves, hence 12.4 s, again with a carry out of the nanoseconds.
  p = project_budget(3, 2, {}, {2, 600'000'000}, MutantTimeout::automatic(), {});
  EXPECT_EQ(p.effective_mutant_timeout, (Duration{6, 200'000'000}));
  EXPECT_EQ(p.projected_capacity, (Duration{12, 400'000'000}));

  // The product of waves and timeout must saturate. The smaller case after it is the exact edge: 2
  // waves of 2^63 s are 2^64 s, one more than 64 bits can hold.
  p = project_budget(k_u64_max, 1, {}, {}, MutantTimeout::of({k_u64_max, 999'999'999}), {});
  EXPECT_EQ(p.projected_capacity, Duration::max());
  p = project_budget(2, 1, {}, {}, MutantTimeout::of({1ULL << 63, 0}), {});
  EXPECT_EQ(p.projected_capacity, Duration::max()) << "exactly 2^64 seconds saturates";
  // Rounding up must not turn no mutants into one wave.
  p = project_budget(0, 4, {}, {}, MutantTimeout::of(Duration::seconds(30)), {});
  EXPECT_EQ(p.waves, 0u);
  EXPECT_EQ(p.projected_capacity, Duration{});
}

TEST(ImportRoots, Normalization) {
  struct Case {
    std::string root;
    std::string expected;  // "!" marks a refusal
  };
  // Backslashes count as separators, and "." parts and trailing slashes disappear. A ".." may
  // cancel an earlier part, so "a/.." becomes ".", but "a/../.." climbs out of the root and is
  // refused. One letter before a colon is taken as a drive, which rules out "a:b" but not "ab:c".
  const Case cases[] = {
      {"a/..", "."},
      {"a\\b", "a/b"},
      {"./x/./y/", "x/y"},
      {"../x", "!"},
      {"C:\\x", "!"},
      {"C:x", "!"},
      {"\\x", "!"},
      {"/x", "!"},
      {"\\\\server\\share", "!"},
      {"//server/share", "!"},
      {"", "!"},
      {"a/../..", "!"},
      {"Src", "Src"},
      {"a:b", "!"},
      {"ab:c", "ab:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto result = normalize_import_roots({c.root});
    if (c.expected == "!") {
      // ASSERT rather than EXPECT in both branches: reading error() of a success, or the value of
      // a failure, is undefined behaviour.
      ASSERT_FALSE(result);
      // The error carries the root as the user wrote it, not a partly normalized form.
      EXPECT_EQ(result.error().text, c.root);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, std::vector<std::string>{c.expected});
    }
  }
  // Exact comparison: roots differing in case are two roots.
  EXPECT_EQ(*normalize_import_roots({"src", "SRC", "src/"}), (std::vector<std::string>{"src", "SRC"}));
  // The stored-value check does not repair its input: "./src" is refused here, where
  // normalize_import_roots would have folded it into "src".
  auto stored = check_import_roots({"src", "./src"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(run_config_error_display(stored.error()), "import_roots must be normalized and contain no duplicates");
  EXPECT_TRUE(check_import_roots({"src", "tests"}));
}

TEST(FingerprintEnv, StoredChecks) {
  // Only the form is checked, so any 64 lowercase hex digits will do. The parentheses matter: with
  // braces this would be a string of two characters.
  const std::string digest(64, 'a');
  struct Case {
    std::string_view name;
    std::vector<std::string> names;
    std::optional<std::string> digest;
    std::string message;
  };
  // With DigestRequired::yes, names and digest must be both present or both absent. Names must
  // already be sorted and unique, as they are not put in order here.
  const Case cases[] = {
      {"sound", {"HOME", "PATH"}, digest, ""},
      {"empty without digest", {}, std::nullopt, ""},
      {"unsorted",
       {"PATH", "HOME"},
       digest,
       "fingerprint.env.non_normalized: names must be canonical, sorted, and unique"},
      {"repeated",
       {"HOME", "HOME"},
       digest,
       "fingerprint.env.non_normalized: names must be canonical, sorted, and unique"},
      {"names without digest",
       {"HOME"},
       std::nullopt,
       "fingerprint.env.invalid_hash: selected names require a lowercase 64-hex digest"},
      {"uppercase digest",
       {"HOME"},
       std::string(63, 'a') + "A",
       "fingerprint.env.invalid_hash: selected names require a lowercase 64-hex digest"},
      {"digest without names",
       {},
       digest,
       "fingerprint.env.invalid_hash: selected names require a lowercase 64-hex digest"},
      {"empty name", {""}, digest, "fingerprint.env.invalid_name: --fingerprint-env requires [A-Za-z_][A-Za-z0-9_]*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_fingerprint_env(c.names, c.digest, DigestRequired::yes);
    EXPECT_EQ(result ? "" : run_config_error_display(result.error()), c.message);
  }
  // Without the requirement, names may stand alone, which is the state normalize_run_config leaves
  // them in.
  EXPECT_TRUE(check_fingerprint_env({"HOME"}, std::nullopt, DigestRequired::no));
}

TEST(ValidatePlanRequest, ChecksInOrder) {
  auto config = normalize_run_config(valid_request());
  ASSERT_TRUE(config);
  const auto plan = plan_config_from_run_config(*config);
  // The untouched plan has to pass first, otherwise a failing row would say nothing about its own
  // change.
  EXPECT_TRUE(validate_plan_request(plan));
  struct Case {
    std::string_view name;
    std::function<void(PlanConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"root mismatch", [](PlanConfig& p) { p.selection.root = "/other"; },
       "selection root differs from normalized config root"},
      {"equal as paths", [](PlanConfig& p) { p.selection.root = "/proj/"; }, ""},
      {"equal with interior dot",
       [](PlanConfig& p) {
         // The two roots are compared as paths, not as strings, so a trailing slash, a final "."
         // or a doubled leading slash makes no difference.
         p.root = "/proj/.";
         p.selection.root = "//proj";
       },
       ""},
      {"env before import roots",
       [](PlanConfig& p) {
         // Both fields are faulty, and the environment names must be reported first.
         p.fingerprint_env = {"B", "A"};
         p.import_roots = {"./x"};
       },
       "fingerprint.env.non_normalized: names must be canonical, sorted, and unique"},
      {"import roots", [](PlanConfig& p) { p.import_roots = {"x/"}; },
       "import_roots must be normalized and contain no duplicates"},
      {"operators", [](PlanConfig& p) { p.operators.clear(); },
       "mutation operator selection is empty after applying --operators and --exclude-operators"},
      {"argv", [](PlanConfig& p) { p.test_argv.clear(); }, "at least one test argv element is required"},
      {"limits",
       [](PlanConfig& p) {
         // The process limit is raised too, so that 300 jobs break only the maximum of 256.
         p.limits.jobs = 300;
         p.limits.max_processes = 400;
       },
       "--jobs 300 exceeds the supported maximum 256"},
      {"zero mutants accepted", [](PlanConfig& p) { p.limits.max_mutants = 0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so no fault leaks into the next row.
    auto changed = plan;
    c.change(changed);
    auto result = validate_plan_request(changed);
    EXPECT_EQ(result ? "" : run_config_error_display(result.error()), c.message);
  }
}

}  // namespace
}  // namespace zorbek::core
