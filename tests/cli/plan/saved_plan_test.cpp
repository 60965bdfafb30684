// Re-validation of a saved plan: real plans built from small projects in
// temporary directories by the plan pipeline itself, then the project or the
// manifest changed one way per case, and the first failure checked by its
// whole text. Each case breaks exactly one step, so a step that ran out of
// order (or not at all) shows as a different text.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/plan/saved_plan.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "json/writer.hpp"
#include "plan_inputs.hpp"
#include "support/string_sink.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::plan {
namespace {

using zorbek::testing::StringSink;
using zorbek::testing::TempDir;

// Builds a plan from a two-module project, saves it as text, disturbs the plan or the project, and
// compares the whole error text with the expected one. In the fixture, make_plan and save produce
// the file; validate then runs check_saved_plan, a fresh analysis and confirm_rediscovery,
// stopping at the first that fails. A plan has to be built and saved before the project is
// changed, or it would simply record the change. The environment variable is process-wide state
// that both the plan and its validation depend on. Tests without the fixture call the manifest
// reader and the record comparison directly.
constexpr std::string_view k_module_a =
    "def price(a, b):\n"
    "    if a == b:\n"
    "        return a + b\n"
    "    return a - b\n";
constexpr std::string_view k_module_b =
    "def check(x):\n"
    "    return x > 3\n";
// One row of the fault table spells this name out again as a literal, so both have to change
// together.
constexpr std::string_view k_env_name = "ZORBEK_SAVED_PLAN_TEST_ENV";

// make_plan takes the git context from here and validate takes both members, so planning and
// checking reach git the same way.
SavedPlanServices services() {
  // plan_inputs hands this same function to fill_fingerprint_env, so the plan and its validation
  // find the hierarchy inputs by one rule.
  return {target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>()},
          analysis::exception_hierarchy_input_paths};
}

// A project with two modules and a fingerprint file, and the plan of it
// that `zorbek plan --source pkg ...` would write.
class SavedPlanTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the directory is fresh. The variable
  // has to be set before make_plan, which names it in --fingerprint-env.
  void SetUp() override {
    ::setenv(std::string(k_env_name).c_str(), "one", 1);
    dir_.write("pkg/a.py", k_module_a);
    dir_.write("pkg/b.py", k_module_b);
    dir_.write("conf.txt", "settings\n");
    root_ = dir_.path().string();
  }
  // The environment outlives the fixture, and one row leaves the value "two" behind; unsetting it
  // keeps that from reaching later tests in the process.
  void TearDown() override { ::unsetenv(std::string(k_env_name).c_str()); }

  // Goes through the same argument parsing as a real command line, so `extra` holds plain flags,
  // such as {"--line", "pkg/a.py:2"}. It plans the project as it is on disk at the time of the
  // call.
  PlanManifest make_plan(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"zorbek",
                                  "plan",
                                  "--root",
                                  root_,
                                  "--source",
                                  "pkg",
                                  "--fingerprint-file",
                                  "conf.txt",
                                  "--fingerprint-env",
                                  std::string(k_env_name)};
    // The extra flags have to go in before "--", since what follows that mark is taken as the test
    // command.
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"--", "python3", "-m", "unittest"}) {
      argv.emplace_back(a);
    }
    auto in = zorbek::testing::plan_inputs(argv, services().git);
    auto built = assemble_plan(std::move(in.config), in.targets, std::move(in.analysed.candidates),
                               std::move(in.analysed.diagnostics), in.analysed.truncated, std::move(in.sources));
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(built->manifest);
  }

  // The file goes under out/, outside the planned source directory pkg, so saving a plan does not
  // add to the project's targets. A second name lets one test keep two plans.
  std::string save(const PlanManifest& manifest, std::string_view name = "plan.json") {
    StringSink sink;
    EXPECT_TRUE(write_plan_manifest_line(sink, manifest).has_value());
    return dir_.write(std::string("out/") + std::string(name), sink.text).string();
  }

  // The validation as `verify` runs it, with the analysis on this thread.
  std::expected<ValidatedSavedPlan, PlanError> validate(const std::string& path, const VerificationRequest& request) {
    // An error here ends the validation before the analysis starts, and is passed on unchanged so
    // that its text can be compared.
    auto checked = check_saved_plan(path, request, core::OutputFormat::human, services());
    if (!checked) {
      return std::unexpected(checked.error());
    }
    const auto& config = checked->run_config;
    // Operators, candidate limit and profile come from the checked plan's own configuration, so an
    // edit to the saved configuration reaches the analysis too.
    analysis::AnalysisJob job{
        config.root, checked->analysis_targets, config.operators, config.limits.max_candidates, config.profile, {}};
    auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
    if (!analysed) {
      // No case expects this text, so a failed analysis shows up as a mismatch and cannot pass for
      // one of the expected faults.
      return std::unexpected(plan_error(PlanError::Kind::Discovery, "analysis failed"));
    }
    // `config` is a reference into `checked`, so the move has to stay behind its last use.
    return confirm_rediscovery(std::move(*checked), analysed->candidates);
  }

  // The expected errors begin with "plan.", so a plan that is wrongly accepted gives a text that
  // cannot equal one of them.
  static std::string error_of(const std::expected<ValidatedSavedPlan, PlanError>& result) {
    return result ? std::string("(validated)") : result.error().display();
  }

  TempDir dir_;
  // The same text goes to --root and is expected back in the preview and in the error for a
  // directory.
  std::string root_;
};

// The ID of the candidate of `m` at `path` with operator text `op`.
std::string id_at(const PlanManifest& m, std::string_view path, std::uint32_t line) {
  // The first match in manifest order wins, which is the ranked order; when a line has several
  // candidates, the caller gets the one ranked highest.
  for (const auto& c : m.candidates) {
    if (c.candidate.path == path && c.candidate.line == line) {
      return c.candidate.id;
    }
  }
  // ADD_FAILURE marks the test as failed but does not return, and it can be used in a function
  // with a return value, where the ASSERT macros cannot. The caller goes on with an empty ID.
  ADD_FAILURE() << "no candidate at " << path << ":" << line;
  return {};
}

// The result refers into the manifest's own list, so an edit through it changes what save writes.
// It stays valid until the list is resized.
RankedPlanCandidate& candidate_with(PlanManifest& m, std::string_view id) {
  for (auto& c : m.candidates) {
    if (c.candidate.id == id) {
      return c;
    }
  }
  ADD_FAILURE() << "no candidate " << id;
  // A reference has to refer to something, so a failed search falls back to the first candidate;
  // the list must not be empty.
  return m.candidates.front();
}

TEST_F(SavedPlanTest, AnUnchangedPlanValidatesWithTheInvocationsFormatAndNoMetrics) {
  PlanManifest m = make_plan();
  // With at least three candidates, the request for two below has to leave something out.
  ASSERT_GE(m.candidates.size(), 3U);
  const std::string path = save(m);
  auto result = validate(path, TopRequest{2, std::nullopt, TopPolicy::strict});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The format is the one validate passes to check_saved_plan, with no metrics path beside it.
  EXPECT_EQ(result->run_config.output, (core::OutputConfig{core::OutputFormat::human, std::nullopt}));
  EXPECT_FALSE(result->run_config.session);
  EXPECT_EQ(result->run_config.test_argv, m.normalized_config.test_argv);
  EXPECT_EQ(result->run_config.fingerprint_inputs, m.fingerprint_inputs);
  EXPECT_EQ(result->plan_paths[1], path);
  // The planned modules are not in this set; it holds just the file given by --fingerprint-file.
  EXPECT_EQ(result->protected_fingerprint_paths, (std::set<std::string, core::PathComponentOrder>{"conf.txt"}));
  ASSERT_EQ(result->preview.candidates.size(), 2U);
  EXPECT_EQ(result->preview.candidates[0].id, m.candidates[0].candidate.id);
  EXPECT_EQ(result->preview.root, root_);
  EXPECT_EQ(result->preview.test_command, (std::vector<std::string>{"python3", "-m", "unittest"}));
  // The preview and the candidates to run are separate lists. Checking entry 0 of one and entry 1
  // of the other against the manifest ties both to its ranked order.
  ASSERT_EQ(result->candidates.size(), 2U);
  EXPECT_EQ(result->candidates[1].id, m.candidates[1].candidate.id);
}

TEST_F(SavedPlanTest, ExplicitIdsArePreviewedInDiscoveryOrder) {
  PlanManifest m = make_plan();
  const std::string first = id_at(m, "pkg/a.py", 2);
  const std::string last = id_at(m, "pkg/b.py", 2);
  const std::string path = save(m);
  // The IDs are passed in reverse, b.py's before a.py's, so a preview that echoed the request
  // would fail the checks below.
  auto result = validate(path, CandidateIdsRequest{{last, first}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->preview.candidates.size(), 2U);
  EXPECT_EQ(result->preview.candidates[0].id, first);
  EXPECT_EQ(result->preview.candidates[1].id, last);
}

// One fault per row, each in a step of its own; the rows follow the order
// of the steps.
struct FaultCase {
  std::string name;
  // Changes the manifest before it is saved (may be empty).
  std::function<void(PlanManifest&)> edit_plan;
  // Changes the project after the plan is saved (may be empty).
  std::function<void(TempDir&)> edit_project;
  // The request; the plan's IDs are at hand.
  std::function<VerificationRequest(const PlanManifest&)> request;
  // The expected display; "{root}" is the project root.
  std::function<std::string(const PlanManifest&)> expected;
};

// Asks for as many candidates as the manifest holds, so the size of the request cannot be what
// fails in rows about something else.
VerificationRequest top_all(const PlanManifest& m) { return TopRequest{m.candidates.size(), std::nullopt, {}}; }

TEST_F(SavedPlanTest, EachFaultIsReportedByTheFirstStepThatSeesIt) {
  // Well formed, a prefix and 64 hex digits, so it gets past the check that refuses "m1_XYZ" and
  // fails for being absent from the plan.
  const std::string zero_id = "m1_" + std::string(64, '0');
  const std::vector<FaultCase> cases{
      {"the kind is checked with the manifest",
       [](PlanManifest& m) { m.kind = "review"; },
       {},
       top_all,
       [](const PlanManifest&) { return "plan.manifest.invalid: unexpected kind review"; }},
      {"the selected environment changed",
       {},
       [](TempDir&) { ::setenv("ZORBEK_SAVED_PLAN_TEST_ENV", "two", 1); },
       top_all,
       [](const PlanManifest&) {
         return "plan.fingerprint_env.changed: selected inherited environment differs; regenerate the plan";
       }},
      {"a malformed requested id",
       {},
       {},
       [](const PlanManifest&) { return CandidateIdsRequest{{"m1_XYZ"}}; },
       [](const PlanManifest&) { return "plan.candidate.invalid: invalid requested candidate id m1_XYZ"; }},
      {"a target file edited",
       {},
       [](TempDir& d) { d.write("pkg/b.py", "def check(x):\n    return x\n"); },
       top_all,
       [](const PlanManifest&) {
         // The edit also removes the comparison that gave a candidate, yet the changed record is
         // what gets reported, not the lost candidate.
         return "plan.source.changed: planned target source records do not match the current workspace: "
                "modified pkg/b.py";
       }},
      {"a target file added and one removed",
       {},
       [](TempDir& d) {
         // The next pass of the loop undoes both changes: it writes a.py again and removes c.py.
         d.write("pkg/c.py", "x = 1\n");
         std::filesystem::remove(d.path() / "pkg/a.py");
       },
       top_all,
       [](const PlanManifest&) {
         return "plan.source.changed: planned target source records do not match the current workspace: "
                "removed pkg/a.py; added pkg/c.py";
       }},
      {"a fingerprint input edited",
       {},
       [](TempDir& d) { d.write("conf.txt", "other\n"); },
       top_all,
       [](const PlanManifest&) {
         // conf.txt is a fingerprint input and not a target, so the same kind of edit gives a
         // different code and wording from the row for b.py.
         return "plan.fingerprint_input.changed: planned fingerprint input records do not match the current "
                "workspace: modified conf.txt";
       }},
      {"an id the plan does not hold",
       {},
       {},
       [zero_id](const PlanManifest&) { return CandidateIdsRequest{{zero_id}}; },
       [zero_id](const PlanManifest&) {
         return "plan.candidate.invalid: candidate id is not in the plan: " + zero_id;
       }},
      {"a candidate whose file is not a target",
       [](PlanManifest& m) { m.candidates.back().candidate.path = "pkg/zzz.py"; },
       {},
       [](const PlanManifest& m) { return CandidateIdsRequest{{m.candidates.back().candidate.id}}; },
       [](const PlanManifest&) { return "plan.candidate.invalid: candidate target is not selected: pkg/zzz.py"; }},
      {"a stored record whose id no longer matches it",
       [](PlanManifest& m) { m.candidates.front().candidate.replacement += " "; },
       {},
       [](const PlanManifest& m) { return CandidateIdsRequest{{m.candidates.front().candidate.id}}; },
       [](const PlanManifest& m) {
         // The replacement grew by a space while the stored ID stayed as it was, so the ID worked
         // out from the record differs from the one it carries.
         return "plan.candidate.invalid: candidate stable id differs for " + m.candidates.front().candidate.id;
       }},
      {"a candidate the planned operators no longer produce",
       [](PlanManifest& m) {
         // The candidate's record and ID stay intact; what changes is the set of operators the new
         // analysis runs with, which then no longer yields this candidate.
         const auto op = core::parse_mutation_operator(m.candidates.front().candidate.operator_name);
         // This ASSERT returns from the lambda and not from the test, so the row would still go on
         // to save and validate.
         ASSERT_TRUE(op.has_value());
         m.normalized_config.operators.erase(*op);
       },
       {},
       [](const PlanManifest& m) { return CandidateIdsRequest{{m.candidates.front().candidate.id}}; },
       [](const PlanManifest& m) {
         return "plan.candidate.invalid: candidate is not discoverable under the planned configuration: " +
                m.candidates.front().candidate.id;
       }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(std::string(k_env_name).c_str(), "one", 1);
    // The row before may have changed these files or the variable. They are put back before
    // make_plan, or the new plan would record the leftovers as its normal state.
    dir_.write("pkg/a.py", k_module_a);
    dir_.write("pkg/b.py", k_module_b);
    dir_.write("conf.txt", "settings\n");
    // For a file that does not exist, remove returns false and does not throw, so this also works
    // in rows that never made c.py.
    std::filesystem::remove(dir_.path() / "pkg/c.py");
    PlanManifest m = make_plan();
    // Rows leave a step out with an empty std::function, which has to be tested first because
    // calling it would throw.
    if (c.edit_plan) {
      c.edit_plan(m);
    }
    const std::string path = save(m);
    if (c.edit_project) {
      c.edit_project(dir_);
    }
    // Both the request and the expected text are made from the manifest after its edit, so the IDs
    // they name are those in the saved file.
    EXPECT_EQ(error_of(validate(path, c.request(m))), c.expected(m));
  }
}

TEST_F(SavedPlanTest, ARankingThatNoLongerHoldsForTheTargetsIsRefused) {
  // The --line flag is what gives the selection an entry, so lines[0] exists when it is changed
  // below.
  PlanManifest m = make_plan({"--line", "pkg/a.py:2"});
  // The explicit line moves: every source still hashes the same, but the
  // candidate of line 2 lost its explicit-line reason.
  m.normalized_config.selection.lines[0].range = {3, 3};
  const std::string path = save(m);
  EXPECT_EQ(error_of(validate(path, top_all(m))),
            "plan.manifest.invalid: candidate ranking differs from the deterministic ranking rules");
}

TEST_F(SavedPlanTest, CandidateFailuresAreReportedAtTheSmallestFailingId) {
  PlanManifest m = make_plan();
  std::vector<std::string> ids;
  for (const auto& c : m.candidates) {
    if (c.candidate.path == "pkg/a.py") {
      ids.push_back(c.candidate.id);
    }
  }
  ASSERT_GE(ids.size(), 2U);
  // The manifest lists candidates by rank, so the IDs need sorting before ids[0] is the smaller by
  // text.
  std::sort(ids.begin(), ids.end());
  // Only the larger of two IDs of one file fails: the smaller passes.
  candidate_with(m, ids[1]).candidate.replacement += " ";
  std::string path = save(m, "one.json");
  // The larger ID comes first in both requests, so in the second one naming ids[0] shows that the
  // request order does not decide.
  EXPECT_EQ(error_of(validate(path, CandidateIdsRequest{{ids[1], ids[0]}})),
            "plan.candidate.invalid: candidate stable id differs for " + ids[1]);
  // Both fail: the smaller is named.
  candidate_with(m, ids[0]).candidate.replacement += " ";
  // The edits add up in the same manifest: one.json has a fault at ids[1] alone, two.json at both.
  path = save(m, "two.json");
  EXPECT_EQ(error_of(validate(path, CandidateIdsRequest{{ids[1], ids[0]}})),
            "plan.candidate.invalid: candidate stable id differs for " + ids[0]);
}

TEST_F(SavedPlanTest, ThePlanFileIsReadOnlyWhenItIsARegularFile) {
  const std::string missing = (dir_.path() / "absent.json").string();
  const std::string fifo = (dir_.path() / "plan.fifo").string();
  // A plain blocking open of a FIFO for reading waits until something opens it for writing, and
  // nothing here does. A reader that opened the path before checking its type would hang this
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"", "plan.manifest.invalid: : cannot make an empty path absolute"},
      {missing, "plan.manifest.invalid: " + missing + ": No such file or directory"},
      {fifo, "plan.manifest.invalid: " + fifo + ": is a FIFO, not a regular file"},
      {root_, "plan.manifest.invalid: " + root_ + ": is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_saved_plan_file(c.path);
    // Stands in for success, so a path that is wrongly accepted fails with a readable difference.
    EXPECT_EQ(read ? std::string("(read)") : read.error().display(), c.expected);
  }
}

TEST(SavedPlanManifest, TheSchemaVersionIsGatedBeforeTheRecordIsRead) {
  struct Case {
    std::string_view name, text, expected;
  };
  const Case cases[] = {
      {"fraction", R"({"schema_version":5.0})", "plan.manifest.invalid: missing schema version"},
      {"negative", R"({"schema_version":-5})", "plan.manifest.invalid: missing schema version"},
      {"string", R"({"schema_version":"5"})", "plan.manifest.invalid: missing schema version"},
      {"null", R"({"schema_version":null})", "plan.manifest.invalid: missing schema version"},
      {"absent", R"({"kind":"plan"})", "plan.manifest.invalid: missing schema version"},
      {"empty object", "{}", "plan.manifest.invalid: missing schema version"},
      {"array", "[5]", "plan.manifest.invalid: missing schema version"},
      {"exponent", R"({"schema_version":5e0})", "plan.manifest.invalid: missing schema version"},
      {"huge negative", R"({"schema_version":-340282366920938463463374607431768211456})",
       "plan.manifest.invalid: missing schema version"},
      {"older version, rest unreadable", R"({"schema_version":4,"kind":7})",
       "plan.manifest.invalid: unsupported schema version 4; regenerate the plan with this zorbek version"},
      {"largest 64-bit", R"({"schema_version":18446744073709551615})",
       "plan.manifest.invalid: unsupported schema version 18446744073709551615; regenerate the plan with this "
       "zorbek version"},
      {"2^128", R"({"schema_version":340282366920938463463374607431768211456})",
       "plan.manifest.invalid: unsupported schema version 340282366920938463463374607431768211456; regenerate "
       "the plan with this zorbek version"},
      {"the last repeated key", R"({"schema_version":5,"schema_version":123456789012345678901234567890123456789012})",
       "plan.manifest.invalid: unsupported schema version 123456789012345678901234567890123456789012; regenerate "
       "the plan with this zorbek version"},
      {"a syntax error on line 3", "{\n\"schema_version\": 5,\n  ]",
       "plan.manifest.invalid: key must be a string at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_saved_plan_manifest(c.text);
    EXPECT_EQ(read ? std::string("(read)") : read.error().display(), c.expected);
  }
  // Past the gate, the record is read from the text, as `review` reads it.
  auto record = read_saved_plan_manifest(R"({"schema_version":5})");
  ASSERT_FALSE(record.has_value());
  // Version 5 passes the gate, so the error is now about the record. Column 20 is the closing
  // brace, where the object ends without the field: `{"schema_version":5}` is 20 characters long.
  EXPECT_EQ(record.error().display(), "plan.manifest.invalid: missing field `kind` at line 1 column 20");
}

TEST(SavedPlanRecords, DifferencesAreListedByPathWithTheirLabels) {
  using Files = std::vector<core::FingerprintInputFile>;
  const std::string h1(64, '1'), h2(64, '2');
  Files twelve_before, twelve_after;
  for (int i = 0; i < 12; ++i) {
    // The zero padding makes path order match number order. Without it, m10.py would come before
    // m2.py and the expected list would be wrong.
    const std::string p = fmt::format("m{:02}.py", i);
    twelve_before.push_back({p, h1});
    twelve_after.push_back({p, h2});
  }
  struct Case {
    std::string name;
    Files recorded, current;
    RecordedFileKind kind;
    std::string expected;
  };
  // Equal records give no error, whatever their order or slash style, and a path recorded as h1
  // and then h2 counts as h2. Order goes by path component: "pkg" comes before "pkg.py", so
  // pkg/mod.py is listed ahead of pkg.py, although plain text order would reverse them because '.'
  // sorts before '/'. The unchanged z.py is not listed. With twelve differences, ten are named and
  // 12 - 10 = 2 are counted as omitted.
  const std::vector<Case> cases{
      {"equal as maps, in any order",
       {{"b.py", h1}, {"a.py", h2}},
       {{"a.py", h2}, {"b.py", h1}},
       RecordedFileKind::sources,
       ""},
      {"a repeated path keeps its last record",
       {{"a.py", h1}, {"a.py", h2}},
       {{"a.py", h2}},
       RecordedFileKind::sources,
       ""},
      {"paths compare as paths", {{"pkg/a.py", h1}}, {{"pkg\\a.py", h1}}, RecordedFileKind::sources, ""},
      {"each label, in path order (a component prefix first)",
       {{"pkg.py", h1}, {"pkg/mod.py", h1}, {"z.py", h1}},
       {{"pkg.py", h2}, {"a.py", h1}, {"z.py", h1}},
       RecordedFileKind::fingerprint_inputs,
       "plan.fingerprint_input.changed: planned fingerprint input records do not match the current workspace: "
       "added a.py; removed pkg/mod.py; modified pkg.py"},
      {"more than ten", twelve_before, twelve_after, RecordedFileKind::sources,
       "plan.source.changed: planned target source records do not match the current workspace: modified m00.py; "
       "modified m01.py; modified m02.py; modified m03.py; modified m04.py; modified m05.py; modified m06.py; "
       "modified m07.py; modified m08.py; modified m09.py; 2 additional paths omitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compared = compare_recorded_files(c.recorded, c.current, c.kind);
    // A match is turned into an empty text, so rows with and without differences go through one
    // comparison.
    EXPECT_EQ(compared ? std::string() : compared.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace zorbek::cli::plan
