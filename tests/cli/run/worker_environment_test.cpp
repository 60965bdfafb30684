/*
 * Checks how a process request is turned into one that runs in a worker's copy of the project,
 * with that worker's directory and environment variables. The first tests compare the returned
 * errors and fields directly, using invented paths that need not exist. The last one writes two
 * copies of a package, builds the environment and starts a real Python with it to see which copy
 * is imported. Tests that change this process's own environment undo it right after the call under
 * test.
 */
#include "cli/run/worker_environment.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;

// The root set here is the original project, so a result that still carries it was not redirected
// to the worker. Leaving out the worker gives a request that belongs to no workspace; leaving out
// the mutant gives a baseline request.
core::ProcessRequest process_request(std::optional<std::uint32_t> worker, std::optional<std::string> mutant) {
  core::ProcessRequest request;
  request.root = "/original/project";
  request.run_id = "run-1";
  request.worker = worker;
  request.mutant = std::move(mutant);
  return request;
}

WorkerEnvironmentPlan plan_with_worker(std::string project, std::string worker_root) {
  WorkerEnvironmentPlan plan;
  plan.project_root = std::move(project);
  plan.source_roots = {"src"};
  // Only worker 1 exists; any other number yields nothing, which is how the "worker 4 does not
  // exist" case arises. The root is captured by value because the function outlives this call.
  plan.worker_root = [worker_root](std::uint32_t worker) -> std::optional<std::string> {
    return worker == 1 ? std::optional(worker_root) : std::nullopt;
  };
  return plan;
}

TEST(ShellWorkerEnvironment, FailuresNameTheirCause) {
  WorkerEnvironmentPlan plan = plan_with_worker("/p", "/w");
  // A colon separates PYTHONPATH entries, so "/w:1" would be read as the two entries "/w" and "1".
  // It has to be refused, as it cannot be written as one entry.
  WorkerEnvironmentPlan bad_worker = plan_with_worker("/p", "/w:1");
  struct Case {
    // A pointer, because having no plan at all is one of the cases.
    const WorkerEnvironmentPlan* plan;
    std::optional<std::uint32_t> worker;
    std::string code, message;
  };
  const Case cases[] = {
      {&plan, std::nullopt, "shell.worker.missing", "process has no workspace worker"},
      {nullptr, std::nullopt, "shell.worker.missing", "process has no workspace worker"},
      {&plan, 4, "shell.worker.environment", "worker 4 does not exist"},
      {&bad_worker, 1, "shell.worker.environment", "cannot construct PYTHONPATH: path segment contains `:`"},
  };
  for (const Case& c : cases) {
    const auto built =
        shell_worker_environment(c.plan, core::EffectId{9}, process_request(c.worker, "m"), wait::CancelSignal(), {});
    ASSERT_FALSE(built.has_value()) << c.message;
    // Compares the whole error, including effect id 9, so a failure is tied to the effect that
    // asked for it.
    EXPECT_EQ(built.error(), core::effect_failed_other(core::EffectId{9}, c.code, c.message));
  }
}

TEST(ShellWorkerEnvironment, RequestRunsInTheWorkerWithItsVariables) {
  const WorkerEnvironmentPlan plan = plan_with_worker("/p", "/w");
  // A leftover value in the inherited environment: the baseline must drop it and the mutant
  // request must replace it with "m-2".
  ASSERT_EQ(::setenv("ZORBEK_MUTANT_ID", "stale", 1), 0);
  wait::CancelSignal loop_cancel;
  wait::CancelSignal run_cancel;
  auto baseline =
      shell_worker_environment(&plan, core::EffectId{3}, process_request(1, std::nullopt), loop_cancel, run_cancel);
  auto mutant =
      shell_worker_environment(&plan, core::EffectId{4}, process_request(1, "m-2"), loop_cancel, std::nullopt);
  ::unsetenv("ZORBEK_MUTANT_ID");
  // The variable is removed before the first assertion, since a failing ASSERT returns at once and
  // would leave it set for later tests.
  ASSERT_TRUE(baseline.has_value());
  ASSERT_TRUE(mutant.has_value());

  EXPECT_EQ(baseline->effect_id, core::EffectId{3});
  EXPECT_EQ(baseline->request.root, "/w");
  ASSERT_TRUE(baseline->environment.has_value());
  const auto& variables = baseline->environment->variables;
  EXPECT_EQ(baseline->environment->worker_root, "/w");
  // The worker root comes first, then the source root below it: "/w" and "src" give "/w:/w/src".
  // Only the start is compared, which leaves room for inherited entries after it.
  EXPECT_TRUE(variables.at("PYTHONPATH").starts_with("/w:/w/src")) << variables.at("PYTHONPATH");
  EXPECT_EQ(variables.at("ZORBEK_WORKER_ROOT"), "/w");
  EXPECT_EQ(variables.at("ZORBEK_RUN_ID"), "run-1");
  EXPECT_FALSE(variables.contains("ZORBEK_MUTANT_ID")) << "the baseline never sees a mutant ID";
  EXPECT_TRUE(baseline->spawn_cancel.has_value());
  // Cancelled only after the request was built, so the request must share the signal's state and
  // not just a reading taken earlier.
  loop_cancel.cancel();
  EXPECT_TRUE(baseline->cancel.is_cancelled()) << "the request holds the caller's signal";

  EXPECT_EQ(mutant->environment->variables.at("ZORBEK_MUTANT_ID"), "m-2");
  EXPECT_FALSE(mutant->spawn_cancel.has_value());
}

// Runs `argv` in `cwd` with exactly `variables`; its standard output, or
// nothing when it could not run or failed.
std::optional<std::string> run_with_environment(const std::vector<std::string>& argv, const std::string& cwd,
                                                const std::map<std::string, std::string>& variables) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy made by dup2 below does
  // not inherit the flag, so standard output stays open there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) {
    env_texts.push_back(name + "=" + value);
  }
  // Holds pointers into env_texts, so that vector must be complete first: growing it later could
  // move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& text : env_texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) {
    argp.push_back(arg.data());
  }
  argp.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number instead of setting errno. The program is searched for in this
  // process's PATH, not in the one from variables, which matches what python3_on_path looks at.
  const int spawned = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // the end of the output.
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    long n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the output is drained, because a child that fills the pipe would block and
  // never exit. When the spawn failed, the first test skips waitpid, as there is no child to wait
  // for.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

bool python3_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  const std::string entries = path;
  std::size_t start = 0;
  // The bound includes the size itself, so an empty last entry is visited and the loop still ends.
  // For "/a:/b" the entries start at 0 and 3; the second find reports no colon, end becomes 5, and
  // start moves to 6, past the size.
  while (start <= entries.size()) {
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string entry = entries.substr(start, end - start);
    // Empty entries are skipped, as they would otherwise turn into "/python3" at the file system
    // root.
    if (!entry.empty() && ::access((entry + "/python3").c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A "src" layout project whose package also sits, unchanged, in the
// original tree: the test process must import the worker's (mutated) copy,
// even when the inherited import path points at the original.
TEST(ShellWorkerEnvironment, PythonImportsTheWorkerCopy) {
  // Skips instead of failing, since the interpreter is a property of the machine and not of the
  // code under test.
  if (!python3_on_path()) {
    GTEST_SKIP() << "python3 is not available";
  }
  zorbek::testing::TempDir dir;
  dir.write("proj/src/pkg/__init__.py", "WHERE = 'original'\n");
  dir.write("worker/src/pkg/__init__.py", "WHERE = 'worker'\n");
  // Links in the temporary path are resolved, so the plan and the inherited PYTHONPATH spell the
  // project the same way.
  const std::string project = fs::canonical(dir.path() / "proj").string();
  const std::string worker = fs::canonical(dir.path() / "worker").string();
  const WorkerEnvironmentPlan plan = plan_with_worker(project, worker);

  // Points the inherited path at the original package, which would print "original" if it were
  // searched before the worker's copy.
  ASSERT_EQ(::setenv("PYTHONPATH", (project + "/src").c_str(), 1), 0);
  auto built = shell_worker_environment(&plan, core::EffectId{1}, process_request(1, "m"), wait::CancelSignal(), {});
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(built.has_value());
  // Python started with -c also searches its working directory, here the worker root. The package
  // lies one level deeper, in src, so the import can succeed only through PYTHONPATH.
  const auto out = run_with_environment({"python3", "-c", "import pkg; print(pkg.WHERE)"}, built->request.root,
                                        built->environment->variables);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "worker\n");
}

}  // namespace
}  // namespace zorbek::cli::run
