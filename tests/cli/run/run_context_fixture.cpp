/*
 * Builds the small project on disk, and the run context over it, that the tests of this directory
 * start from. The project and the parent for its copies are separate temporary directories, so
 * counting or comparing one is not disturbed by the other. A context is made from a plan and a
 * configuration that repeat the same roots and job count.
 */
#include "run_context_fixture.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

namespace zorbek::cli::run::testing {

namespace fs = std::filesystem;

// Each value is the full mode in octal, file type included, and for a regular file a colon and its
// bytes: data/frozen.txt gives "100444:frozen". Two equal maps therefore mean the same paths,
// modes and contents.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // This test follows symbolic links while lstat does not, so a link to a file is recorded with
    // the link's own mode and the target's bytes.
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[relative] = fmt::format("{:o}:", st.st_mode) + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[relative] = fmt::format("{:o}", st.st_mode);
    }
  }
  return out;
}

ProjectFixture::ProjectFixture() {
  project.write("src/pkg/__init__.py", "");
  project.write("src/pkg/mod.py", "x = 1\n");
  project.write("tests/test_mod.py", "import pkg.mod\n");
  project.write("run.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(project.path() / "run.sh", fs::perms(0755));
  project.write("data/frozen.txt", "frozen");
  // Set after the write, because a read-only file could not be filled by an ordinary user.
  fs::permissions(project.path() / "data/frozen.txt", fs::perms(0444));
}

core::RunConfig ProjectFixture::config(std::uint32_t jobs) const {
  core::RunConfig c;
  c.root = project.path().string();
  c.selection.root = c.root;
  c.selection.sources = {"src"};
  c.import_roots = {"src"};
  c.limits.jobs = jobs;
  return c;
}

std::shared_ptr<RunContext> ProjectFixture::context(std::uint32_t jobs) const {
  return context_with(report::ReportHandler(report::ReportOutput{
                          report::JsonLinesFormat{}, std::make_unique<RecordingReportStream>(report_lines),
                          std::make_unique<RecordingReportStream>(report_lines)}),
                      jobs);
}

std::shared_ptr<RunContext> ProjectFixture::context_with(report::ReportHandler handler, std::uint32_t jobs) const {
  // Sources, import roots and jobs must agree with config().
  WorkspacePlan plan;
  plan.project_root = project.path().string();
  plan.source_roots = {"src"};
  plan.import_roots = {"src"};
  plan.worker_count = jobs;
  plan.workspace_parent = parent.path().string();
  auto context = std::make_shared<RunContext>(std::move(plan), config(jobs), std::move(handler));
  // Filled in directly, so no target resolution has to run first.
  context->resolved_targets = std::vector<target::ResolvedTarget>{{"src/pkg/mod.py", {}, {}}};
  return context;
}

// Counts direct entries only, so a copy is one however many files it holds.
std::size_t ProjectFixture::copies_on_disk() const {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()));
}

}  // namespace zorbek::cli::run::testing
