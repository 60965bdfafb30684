/*
 * Gives each test its own home directory with an empty `repo` inside, which becomes a repository
 * only once `init_repository` is called. Tests then write files, commit them and run queries
 * through `context_`, which uses the same launcher as the `git` helper.
 */
#pragma once
// Real Git repositories in temporary directories, and a launcher whose `git`
// sees only the test's own environment (no system or user configuration).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/target/git/git_context.hpp"
#include "cli/target/git/runner.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::target::git::testing {

class GitFixture : public ::testing::Test {
 protected:
  GitFixture()
      : home_(),
        root_(home_.path() / "repo"),
        environment_({"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"}),
        launcher_(
            std::make_shared<SystemGitLauncher>(std::make_shared<platform::SystemProcessSpawner>(), environment_)),
        context_{launcher_} {
    std::filesystem::create_directories(root_);
  }

  // Runs git in the repository (or `where`) and expects success.
  std::string git(std::vector<std::string> args, const std::filesystem::path& where = {}) {
    auto result = launcher_->launch((where.empty() ? root_ : where).string(), args, GitQueryLimits{});
    EXPECT_TRUE(result.has_value());
    if (!result) {
      return {};
    }
    // A failed command marks the test as failed but does not stop it; the output is still
    // returned.
    EXPECT_TRUE(result->status.success()) << result->err;
    return result->out;
  }
  void init_repository() {
    git({"init", "-q", "-b", "main"});
    // With user configuration hidden, a commit needs an identity from the repository itself.
    // Turning off `core.autocrlf` keeps line ends byte for byte.
    git({"config", "user.name", "Test"});
    git({"config", "user.email", "test@example.invalid"});
    git({"config", "core.autocrlf", "false"});
  }
  void write(std::string_view relative, std::string_view contents) {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
  }
  void commit_all(std::string_view message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", std::string(message)});
  }

  // Declaration order matters: the path, environment, launcher and context are each initialised
  // from members above them.
  zorbek::testing::TempDir home_;
  std::filesystem::path root_;
  std::vector<std::string> environment_;
  std::shared_ptr<SystemGitLauncher> launcher_;
  GitContext context_;
};

}  // namespace zorbek::cli::target::git::testing
