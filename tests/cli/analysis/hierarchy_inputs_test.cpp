/*
 * Checks how a project's exception classes are gathered into one summary and how that summary then
 * shapes the candidates. A request, built from a run configuration or straight from a root, names
 * what to read; gathering through it yields a shared summary or an error text. Early tests pin the
 * search roots, the cache that copies of a request share, and the digest checks and limits that
 * make gathering refuse. The last two run whole analysis passes, and hold the run-time pass to the
 * same candidates as the plan-time one.
 */
#include "cli/analysis/hierarchy_inputs.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/analysis/analyzer_error.hpp"
#include "cli/analysis/source_pass.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::analysis {
namespace {

namespace fs = std::filesystem;
using zorbek::testing::TempDir;

using Gathered = std::expected<std::shared_ptr<const discovery::ExceptionHierarchySummary>, std::string>;

// Passes a cancellation that never fires, so an error seen through this helper comes from the
// request or the files. The cancellation test calls exception_hierarchy_inputs itself.
Gathered gather(const ExceptionHierarchyRequest& request) {
  return exception_hierarchy_inputs(request, discovery::AnalysisCancellation::never());
}

// error() may only be called on a result that holds an error, so a success maps to a fixed text
// instead. A comparison with an expected message then fails with readable output.
std::string error_of(const Gathered& g) { return g ? std::string("<summary>") : g.error(); }

// Enables exception_hierarchy alone, the operator that makes build_hierarchy_request return a
// request. Tests swap it for compare_eq_ne to get the case without one.
core::RunConfig config_with_hierarchy(const TempDir& dir) {
  core::RunConfig config;
  config.root = dir.path().string();
  config.selection.root = config.root;
  config.operators = {core::MutationOperator::exception_hierarchy};
  return config;
}

TEST(HierarchyRequest, SearchRootsStartAtTheProjectRoot) {
  const TempDir dir;
  core::RunConfig config = config_with_hierarchy(dir);
  // Roots are made relative to the project, then listed once each in order of first appearance,
  // import roots before sources. The absolute path to src becomes "src", "/elsewhere" lies outside
  // and is dropped, and "lib/" repeats "lib". Of the sources, "src" is already there, "." is the
  // project root, listed first as "", and only "app" is new.
  config.import_roots = {"lib", (dir.path() / "src").string(), "/elsewhere", "lib/"};
  config.selection.sources = {"src", "app", "."};
  config.selection.includes = {"*.py"};
  config.selection.excludes = {"tests/**"};
  config.fingerprint_inputs = {{"a.py", "00"}};
  const std::optional<ExceptionHierarchyRequest> request = build_hierarchy_request(config);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->search_roots, (std::vector<std::string>{"", "lib", "src", "app"}));
  EXPECT_EQ(request->includes, config.selection.includes);
  EXPECT_EQ(request->excludes, config.selection.excludes);
  ASSERT_NE(request->fingerprint_inputs, nullptr);
  EXPECT_EQ(request->fingerprint_inputs->at("a.py"), "00");

  // With no hierarchy operator selected there is nothing to gather, so no request is built at all.
  config.operators = {core::MutationOperator::compare_eq_ne};
  EXPECT_FALSE(build_hierarchy_request(config).has_value());
  // A request made from a bare root searches that root only.
  EXPECT_EQ(new_hierarchy_request("/r").search_roots, std::vector<std::string>{""});
}

TEST(HierarchyInputs, PreparesOnceAndCachesForEveryCopyOfTheRequest) {
  const TempDir dir;
  dir.write("pkg/__init__.py", "");
  // Child derives from Base within one file, so both count as exception classes and the summary
  // holds two.
  dir.write("pkg/errors.py", "class Base(Exception): pass\nclass Child(Base): pass\n");
  dir.write("notes.txt", "not python\n");
  const ExceptionHierarchyRequest request = new_hierarchy_request(dir.path().string());
  const Gathered first = gather(request);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->classes.size(), 2u);
  // One digest for each Python file: the empty __init__.py counts although it defines no class,
  // and notes.txt does not.
  EXPECT_EQ((*first)->source_digests.size(), 2u);

  // A copy shares the cache: nothing is read again, so a file removed in
  // between changes nothing.
  fs::remove(dir.path() / "pkg/errors.py");
  const ExceptionHierarchyRequest copy = request;
  const Gathered second = gather(copy);
  ASSERT_TRUE(second.has_value());
  // Compares the pointers, not the contents: an equal summary built a second time would not pass.
  EXPECT_EQ(second->get(), first->get());
  // A fresh request reads the project again.
  const Gathered fresh = gather(new_hierarchy_request(dir.path().string()));
  ASSERT_TRUE(fresh.has_value());
  // Only the empty __init__.py is left on disk, so a real second read finds no classes.
  EXPECT_TRUE((*fresh)->classes.empty());
}

TEST(HierarchyInputs, EmptyProjectAndCancellation) {
  const TempDir dir;
  const ExceptionHierarchyRequest request = new_hierarchy_request(dir.path().string());
  // A non-zero flag means cancelled, here from before the call starts.
  const std::atomic<std::uint8_t> flag{1};
  const Gathered cancelled = exception_hierarchy_inputs(request, discovery::AnalysisCancellation(flag));
  EXPECT_EQ(error_of(cancelled), "analyzer.cancelled");
  // A cancelled gathering must leave the cache empty. Otherwise the next call, which uses the same
  // request, could not succeed.
  EXPECT_EQ(request.cache->summary, nullptr);
  const Gathered empty = gather(request);
  ASSERT_TRUE(empty.has_value());
  // A project without Python files is a success with a default summary, not an error. The first
  // star opens the result, the second the shared pointer.
  EXPECT_EQ(**empty, discovery::ExceptionHierarchySummary{});
  EXPECT_EQ(request.cache->summary, *empty);
}

// When a request carries prepared digests, each Python file read must appear among them with the
// same BLAKE3 digest. This keeps the hierarchy tied to the file contents that the fingerprint was
// computed from.
TEST(HierarchyInputs, RefusesChangedAndUnpreparedFiles) {
  const TempDir dir;
  dir.write("a.py", "x = 1\n");
  dir.write("errors.json", "{}\n");
  ExceptionHierarchyRequest request = new_hierarchy_request(dir.path().string());
  // The map may also name files that are not Python, as errors.json does here. They are accepted
  // but add no module.
  auto inputs = std::make_shared<PreparedFingerprintInputs>();
  inputs->emplace("a.py", util::blake3_hex("x = 1\n"));
  inputs->emplace("errors.json", util::blake3_hex("{}\n"));
  request.fingerprint_inputs = inputs;
  {
    const Gathered ok = gather(request);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // errors.json takes no module name, so errors.py (were it there) would
    // not be made ambiguous by it.
    EXPECT_FALSE((*ok)->module_names.contains("errors"));
  }
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view contents;
  };
  // Both cases reuse the digests prepared above. In the first, a.py is written again with other
  // contents, so its digest differs; in the second a.py still matches, but b.py has no entry. An
  // empty new file is refused too, and either error names the file at fault.
  for (const Case& c : {Case{"edited", "a.py", "x = 2\n"}, Case{"created afterwards", "b.py", ""}}) {
    SCOPED_TRACE(c.name);
    const TempDir changed;
    changed.write("a.py", "x = 1\n");
    changed.write(c.path, c.contents);
    ExceptionHierarchyRequest r = new_hierarchy_request(changed.path().string());
    r.fingerprint_inputs = inputs;
    EXPECT_EQ(error_of(gather(r)),
              std::string(c.path) + ": exception hierarchy input changed after fingerprint preparation");
  }
}

TEST(HierarchyInputs, ByteLimitsAndPreparationFailures) {
  struct Case {
    std::string_view name;
    std::string contents;
    std::string error_start;
  };
  // The first file is one comment of 16 MiB plus one byte, so it passes the read limit by a single
  // byte and would parse if it were read. The second is tiny but nests 200 unary minus signs, well
  // over the depth of 128. Both must fail the gathering instead of leaving the file out.
  const Case cases[] = {
      {"longer than the read limit", std::string(16 * 1024 * 1024 + 1, '#'), "big.py: read hierarchy input"},
      {"nested too deep", "x = " + std::string(200, '-') + "1\n", "big.py: analysis depth exceeds supported limit 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    dir.write("big.py", c.contents);
    const std::string error = error_of(gather(new_hierarchy_request(dir.path().string())));
    // Only the start is compared, so the read error may go on with further detail.
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
}

TEST(HierarchyInputs, PreparedInputLimit) {
  const TempDir dir;
  // Tests the limit on both sides: 65536 prepared entries are accepted and one more is refused.
  // None of the named files exists in the directory, so the count alone separates the cases.
  for (const auto& [count, refused] : {std::pair{65536, false}, std::pair{65537, true}}) {
    ExceptionHierarchyRequest request = new_hierarchy_request(dir.path().string());
    auto inputs = std::make_shared<PreparedFingerprintInputs>();
    for (int i = 0; i < count; ++i) {
      inputs->emplace("m" + std::to_string(i) + ".py", "00");
    }
    request.fingerprint_inputs = inputs;
    const Gathered g = gather(request);
    // The comparison must come out equal to refused, so the smaller count fails the test only if
    // it produces this very message.
    EXPECT_EQ(error_of(g) == "exception hierarchy prepared input limit exceeded", refused) << count;
  }
}

// The list holds Python files only and follows the selection's excludes: b.txt is no Python file
// and tests/t.py is excluded. Without the hierarchy operator it is empty, matching the request
// that is then not built.
TEST(HierarchyInputs, ListsTheFilesItReads) {
  const TempDir dir;
  dir.write("pkg/a.py", "");
  dir.write("pkg/b.txt", "");
  dir.write("tests/t.py", "");
  core::RunConfig config = config_with_hierarchy(dir);
  config.selection.excludes = {"tests/**"};
  EXPECT_EQ(exception_hierarchy_input_paths(config), (std::vector<std::string>{"pkg/a.py"}));
  config.operators = {core::MutationOperator::compare_eq_ne};
  EXPECT_EQ(exception_hierarchy_input_paths(config), std::vector<std::string>{});
}

TEST(HierarchyInputs, ThePlanTimePassUsesTheProjectHierarchy) {
  const TempDir dir;
  dir.write("app/__init__.py", "");
  dir.write("app/errors.py", "class Base(Exception): pass\nclass Child(Base): pass\n");
  // Child's base class is visible only in errors.py, so replacing Child with Base needs the
  // project summary. The target file on its own gives no candidate.
  dir.write("app/use.py", "from app.errors import Base, Child\nraise Child\n");
  AnalysisJob job;
  job.root = dir.path().string();
  job.files = {TargetFile{"app/use.py", {}, {}}};
  job.operators = {core::MutationOperator::exception_hierarchy};
  job.max_candidates = 10;
  job.hierarchy_request = new_hierarchy_request(job.root);
  auto analysis = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->candidates.size(), 1u);  // the one file's list
  ASSERT_EQ(analysis->candidates[0].size(), 1u);
  EXPECT_EQ(analysis->candidates[0][0].original, "Child");
  EXPECT_EQ(analysis->candidates[0][0].replacement, "Base");

  // Without the project hierarchy the file knows only itself.
  job.hierarchy_request.reset();
  analysis = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(core::candidate_count(analysis->candidates), 0u);

  // A new request is needed here: the earlier one has its summary cached and would not notice
  // deep.py.
  job.hierarchy_request = new_hierarchy_request(job.root);
  // This file is not in job.files. It is reached only by gathering the hierarchy, and still fails
  // the whole pass.
  dir.write("app/deep.py", "x = " + std::string(200, '-') + "1\n");
  analysis = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analyzer_failure_code(analysis.error()), "analyzer.exception_hierarchy");
  // The module nested too deep is named: it need not be a target.
  EXPECT_EQ(analyzer_failure_message(analysis.error()), "app/deep.py: analysis depth exceeds supported limit 128");
}

// Runs the same two files through both passes: first in one job that returns lists, then file by
// file through a spool. The candidates must be equal and in the same order.
TEST(HierarchyInputs, TheRunTimePassFindsWhatThePlanTimePassFinds) {
  const TempDir dir;
  // The spool gets a directory of its own, apart from the project being analysed.
  const TempDir spool_dir;
  dir.write("app/__init__.py", "from .errors import Base\n");
  dir.write("app/errors.py", "class Base(Exception): pass\nclass A(Base): pass\nclass B(Base): pass\n");
  dir.write("app/use.py", "import app.errors as errors\ntry:\n    pass\nexcept errors.A:\n    raise errors.B()\n");
  dir.write("app/other.py", "from app.errors import A, B\nraise A\n");
  core::RunConfig config = config_with_hierarchy(dir);
  config.selection.sources = {"app"};
  const std::vector<std::string> files = {"app/other.py", "app/use.py"};

  AnalysisJob job;
  job.root = config.root;
  for (const std::string& f : files) {
    job.files.push_back(TargetFile{f, {}, {}});
  }
  job.operators = config.operators;
  job.max_candidates = 100;
  job.hierarchy_request = build_hierarchy_request(config);
  auto planned = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(core::candidate_count(planned->candidates), 5u);

  // Built anew from the same configuration, so the run-time pass does not lean on the summary
  // cached while planning. The loop copies this request for each file, and those copies share one
  // cache.
  const std::optional<ExceptionHierarchyRequest> request = build_hierarchy_request(config);
  auto writer = candidate_spool_create(100, spool_dir.path().string());
  ASSERT_TRUE(writer.has_value());
  std::optional<CandidateSpool> spool;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The job takes the writer over. The pass hands it back while more files are to come, and
    // returns the finished spool after the file marked last.
    auto pass = analyze_sources_to_spool(SpoolFileJob{.file = TargetFile{files[i], {}, {}},
                                                      .effect_id = core::EffectId{i + 1},
                                                      .last = i + 1 == files.size(),
                                                      .bytes = dir.read(files[i]),
                                                      .writer = std::move(*writer),
                                                      .operators = config.operators,
                                                      .max_candidates = 100,
                                                      .hierarchy_request = request},
                                         discovery::AnalysisCancellation::never());
    ASSERT_TRUE(pass.has_value());
    if (pass->writer) {
      // The old writer was moved into the job, so the returned one must take its place before the
      // next round.
      writer.emplace(std::move(*pass->writer));
    } else {
      spool = pass->finished;
    }
  }
  ASSERT_TRUE(spool.has_value());
  std::vector<core::MutationCandidate> spooled;
  // Each record carries the cursor of the one after it, and an empty record marks the end of the
  // spool.
  CandidateSpoolCursor cursor{0, 1};
  while (true) {
    auto record = candidate_spool_read_at(*spool, cursor);
    ASSERT_TRUE(record.has_value());
    if (!*record) {
      break;
    }
    spooled.push_back((*record)->candidate);
    cursor = (*record)->next;
  }
  // Compares whole candidates, sequence numbers included, so both passes must also number across
  // files alike.
  EXPECT_EQ(spooled, core::join_candidate_lists(planned->candidates));
}

}  // namespace
}  // namespace zorbek::cli::analysis
