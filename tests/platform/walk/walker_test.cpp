/*
 * Checks the directory walk against two measures: what the real git program says about the same
 * tree, and fixed expectations for cases of the walk's own. The comparison tests write a tree, run
 * git in it with a private home directory, and compare sets of paths, so the order of visits does
 * not matter. The other tests cover ignore files outside a repository, unusable configuration,
 * links and special files, overrides, stopping and errors. Most of them go through one helper that
 * turns a walk into the set of files it reported.
 */
#include "platform/walk/walker.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs git in `dir` with the user's and the system's configuration kept out.
std::string run_git(const fs::path& home, const fs::path& dir, const std::string& args) {
  // The paths stand in single quotes, so they may hold spaces but no single quote. The arguments
  // are left unquoted, which lets a caller add a redirection. Error output is discarded, so a
  // failed git shows up only as missing output.
  const std::string command = "cd '" + dir.string() + "' && HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                              home.string() + "' GIT_CONFIG_NOSYSTEM=1 git " + args + " 2>/dev/null";
  return zorbek::testing::run_shell(command).output;
}

// Splits the output of "git ls-files -z", where each path ends in a NUL and is printed without
// quoting. A set makes the comparison independent of order.
std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nul = text.find('\0', start);
    // Without a final NUL the count becomes huge, and substr cuts it to the end of the text. For
    // "a\0b\0" the pieces start at 0 and 2, and the loop ends at 4 without adding an empty name.
    out.insert(text.substr(start, nul - start));
    start = nul == std::string::npos ? text.size() : nul + 1;
  }
  return out;
}

WalkOptions git_like_options() {
  WalkOptions options;
  options.standard_rules(true);
  options.skip_hidden = false;        // Git shows dot files
  options.dot_ignore_files = false;   // and reads no .ignore files
  options.global_excludes_file = "";  // the machine's configuration stays out
  // Hidden entries are not skipped here, so without this the walk would report the contents of
  // .git, which Git never lists as untracked.
  options.filter = [](const WalkEntry& entry) { return entry.name != ".git"; };
  return options;
}

// Returns the paths relative to the root of everything but directories; links and special files
// count as files. If the walk fails, the test is marked as failed and the files seen so far are
// still returned.
std::set<std::string> walked_files(const fs::path& root, const WalkOptions& options) {
  std::set<std::string> files;
  auto result = walk_tree(root.string(), options, [&](const WalkEntry& entry) {
    // The walk also hands over its root, at depth 0. Directories are left out because Git lists
    // files only.
    if (entry.depth > 0 && entry.kind != EntryKind::directory) {
      files.insert(std::string(entry.relative));
    }
    return WalkStep::next;
  });
  // The error may be read only when there is one, hence the condition in the message.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return files;
}

struct OracleCase {
  std::string name;
  std::map<std::string, std::string> ignore_files;  // path -> contents
  std::vector<std::string> files;
};

// The walk with the standard rules must yield exactly the files that Git
// lists as untracked and not ignored.
TEST(WalkerOracle, AgreesWithGitOnUntrackedFiles) {
  const std::vector<std::string> common_files = {
      "a.py",          "b.log",          "keep.log",      "src/m.py",
      "src/deep/x.py", "src/deep/x.pyc", "build/out.txt", "docs/build/page.md",
      "docs/index.md", "top.txt",        "sub/top.txt",   "name with space",
      "#hash",         "!bang",          "x/y/z/leaf.py", "x/y/other.txt",
      "a1.txt",        "ab.txt",         "[x].txt",       ".env",
      "tests/conf.py", "tests/t.py",     "lib/a/b/c/d.py"};
  // In the nested case, the top "*.py" ignores all Python files, src/.gitignore brings back
  // src/m.py, and tests/.gitignore brings back tests/t.py but then ignores tests/conf.py by its
  // later line. In the last case "deep/x.py" has a slash in the middle, so it is tied to the top
  // and src/deep/x.py stays.
  const std::vector<OracleCase> cases = {
      {"basename and negation", {{".gitignore", "*.log\n!keep.log\n*.pyc\n"}}, common_files},
      {"anchored and directory-only", {{".gitignore", "/top.txt\nbuild/\n"}}, common_files},
      {"double star", {{".gitignore", "x/**/leaf.py\n**/deep\nlib/**/d.py\n"}}, common_files},
      {"classes and escapes",
       {{".gitignore", "a[0-9].txt\n\\#hash\n\\!bang\nname\\ with\\ space\n\\[x\\].txt\n"}},
       common_files},
      {"nested files override parents",
       {{".gitignore", "*.py\n"}, {"src/.gitignore", "!m.py\n"}, {"tests/.gitignore", "!*.py\nconf.py\n"}},
       common_files},
      {"re-include inside an ignored directory has no effect",
       {{".gitignore", "docs/\n!docs/index.md\n"}},
       common_files},
      {"trailing spaces and comments", {{".gitignore", "# *.py\ntop.txt   \n\n.env\n"}}, common_files},
      {"slash in the middle anchors", {{".gitignore", "deep/x.py\nsrc/deep/x.pyc\nx/y\n"}}, common_files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(home);
    for (const auto& file : c.files) {
      dir.write("repo/" + file, "x");
    }
    for (const auto& [path, text] : c.ignore_files) {
      dir.write("repo/" + path, text);
    }
    // Git needs a repository for the listing, and the files must stay unadded: they are listed as
    // untracked.
    run_git(home, repo, "init -q");
    const auto expected = split_nul(run_git(home, repo, "ls-files --others --exclude-standard -z"));
    // Stops here when git printed nothing, for example because it is not installed, rather than
    // comparing with an empty set.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(walked_files(repo, git_like_options()), expected);
  }
}

// Rule by rule against `git check-ignore`: a path is ignored when it, or a
// directory above it, is ignored by the last matching rule.
TEST(WalkerOracle, RuleMatchingAgreesWithGitCheckIgnore) {
  const std::string rules_text =
      "*.log\n!keep.log\n/top.txt\nbuild/\nx/**/leaf.py\n**/deep\na[0-9].txt\n\\#hash\n"
      "docs/\n!docs/index.md\nmid/dle/\n*.py[co]\n?.md\n[[:upper:]]*.txt\n";
  // Many names come in pairs that differ in one respect: "mid/dle/f" is ignored by "mid/dle/" but
  // "q/mid/dle/f" is not, since the slash in the middle ties the rule to the top.
  const std::vector<std::string> files = {
      "a.log",     "keep.log",      "sub/keep.log",  "top.txt",      "sub/top.txt", "build/o.txt", "sub/build/o.txt",
      "x/leaf.py", "x/a/b/leaf.py", "y/leaf.py",     "p/deep/q.txt", "deep",        "a1.txt",      "ab.txt",
      "#hash",     "docs/index.md", "docs/other.md", "mid/dle/f",    "q/mid/dle/f", "m.pyc",       "m.pyo",
      "m.pyd",     "r.md",          "rr.md",         "Upper.txt",    "lower.txt"};
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(home);
  std::string stdin_text;
  for (const auto& file : files) {
    dir.write("repo/" + file, "x");
    // One path per line, as check-ignore reads them from standard input; no name here may hold a
    // line break.
    stdin_text += file + "\n";
  }
  dir.write("repo/.gitignore", rules_text);
  dir.write("paths.txt", stdin_text);
  run_git(home, repo, "init -q");
  std::set<std::string> git_ignored;
  {
    const std::string out = run_git(home, repo, "check-ignore --stdin < '" + (dir.path() / "paths.txt").string() + "'");
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t nl = out.find('\n', start);
      git_ignored.insert(out.substr(start, nl - start));
      start = nl == std::string::npos ? out.size() : nl + 1;
    }
  }
  // Both sets could otherwise be empty together, and the comparison would pass without testing
  // anything.
  ASSERT_FALSE(git_ignored.empty());
  const IgnoreRules rules = parse_ignore_text(rules_text);
  std::set<std::string> ours;
  for (const auto& file : files) {
    bool ignored = false;
    // Asks about each parent from the top down and stops at the first ignored one. For
    // "docs/index.md" the parent "docs" is ignored by "docs/", so the later "!docs/index.md" is
    // never asked, just as Git does not re-include a file below an ignored directory.
    for (std::size_t slash = file.find('/'); slash != std::string::npos && !ignored;
         slash = file.find('/', slash + 1)) {
      ignored = rules.verdict(file.substr(0, slash), true) == IgnoreVerdict::ignore;
    }
    if (ignored || rules.verdict(file, fs::is_directory(repo / file)) == IgnoreVerdict::ignore) {
      ours.insert(file);
    }
  }
  EXPECT_EQ(ours, git_ignored);
}

TEST(WalkerOracle, ParentIgnoreFilesAndInfoExcludeApplyBelowTheTop) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(home);
  for (const auto* file : {"proj/a.py", "proj/gen/b.py", "proj/c.tmp", "proj/d.txt", "proj/sub/e.txt"}) {
    dir.write(std::string("repo/") + file, "x");
  }
  dir.write("repo/.gitignore", "proj/gen/\n*.tmp\n");
  dir.write("repo/proj/.gitignore", "sub/\n");
  run_git(home, repo, "init -q");
  // Written after init, which sets up the .git directory and may put its own exclude file there.
  dir.write("repo/.git/info/exclude", "d.txt\n");
  // Run from proj, git prints paths relative to proj, which matches a walk that starts there.
  const auto expected = split_nul(run_git(home, repo / "proj", "ls-files --others --exclude-standard -z"));
  // Four files fall away by three sources: gen/b.py and c.tmp by the parent's .gitignore,
  // sub/e.txt by proj's own, and d.txt by info/exclude. This fixed set also guards against git and
  // the walk agreeing for the wrong reason.
  EXPECT_EQ(expected, (std::set<std::string>{".gitignore", "a.py"}));
  EXPECT_EQ(walked_files(repo / "proj", git_like_options()), expected);
}

TEST(Walker, IgnoreFilesApplyOutsideARepositoryAndTheGroupSwitchesOff) {
  TempDir dir;
  dir.write("outer/.gitignore", "*.skip\n");
  dir.write("outer/tree/a.skip", "x");
  dir.write("outer/tree/.ignore", "b.txt\n");
  dir.write("outer/tree/b.txt", "x");
  dir.write("outer/tree/.hidden/c.txt", "x");
  dir.write("outer/tree/d.txt", "x");
  WalkOptions standard;
  standard.standard_rules(true).global_excludes_file = "";
  // There is no .git anywhere here, yet outer/.gitignore removes a.skip from above the root. The
  // .ignore file removes b.txt, and the hidden rule removes .hidden and .ignore itself.
  EXPECT_EQ(walked_files(dir.path() / "outer/tree", standard), (std::set<std::string>{"d.txt"}));
  WalkOptions none;
  none.standard_rules(false);
  // With the group off nothing is filtered, so even the ignore file and the hidden directory's
  // contents appear.
  EXPECT_EQ(walked_files(dir.path() / "outer/tree", none),
            (std::set<std::string>{".hidden/c.txt", ".ignore", "a.skip", "b.txt", "d.txt"}));
}

TEST(Walker, GlobalExcludesFileIsHonoured) {
  TempDir dir;
  dir.write("global-ignore", "*.bak\n");
  dir.write("root/a.bak", "x");
  dir.write("root/a.py", "x");
  WalkOptions options;
  options.standard_rules(true).global_excludes_file = (dir.path() / "global-ignore").string();
  EXPECT_EQ(walked_files(dir.path() / "root", options), (std::set<std::string>{"a.py"}));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv. An
      // unset variable is kept as no value, so that it can be unset again rather than left empty.
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, at the end of another scope.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Creates missing parents first, since mkfifo does not. A failed ASSERT leaves only this function,
// which must return void for it, and the calling test goes on.
void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Every Git configuration and ignore file the walk reads may be a FIFO, a
// directory or a huge file: the walk never waits on one, never reads past the
// bound, goes on without it and names each one it skipped.
TEST(Walker, UnusableConfigurationAndIgnoreFilesAreSkippedAndNamed) {
  const std::string fifo = "is a FIFO, not a regular file";
  struct Case {
    std::string name;
    // Runs once the common files and repo/.git/info exist but before HOME is changed, so it has to
    // use the paths it is given.
    std::function<void(const fs::path& home, const fs::path& repo)> setup;
    // Must be listed in sorted order, because the reports are sorted before they are compared.
    std::vector<std::string> skipped;  // "<path below the temporary directory>: <reason>"
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"user configuration files are FIFOs",
       [](const fs::path& home, const fs::path&) {
         make_fifo(home / ".gitconfig");
         make_fifo(home / ".config/git/config");
       },
       {"home/.config/git/config: " + fifo, "home/.gitconfig: " + fifo},
       {"a.py", "b.skip", "src/c.py"}},
      {"the configured excludes file is a FIFO",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home);
         // The "~" has to be expanded through HOME, which the test points at this directory, for
         // the FIFO below to be found.
         std::ofstream(home / ".gitconfig") << "[core]\n\texcludesFile = ~/excludes\n";
         make_fifo(home / "excludes");
       },
       {"home/excludes: " + fifo},
       {"a.py", "b.skip", "src/c.py"}},
      {"the default excludes file is a directory and the configuration is too large",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".config/git/ignore");
         // One byte more than the bound, so this is the smallest file that has to be refused.
         std::ofstream(home / ".gitconfig") << std::string(k_max_ignore_input_bytes + 1, '#');
       },
       {"home/.config/git/ignore: is a directory, not a regular file", "home/.gitconfig: is larger than 8388608 bytes"},
       {"a.py", "b.skip", "src/c.py"}},
      {"the repository's exclude and ignore files in the tree are FIFOs",
       [](const fs::path& home, const fs::path& repo) {
         fs::create_directories(home);
         make_fifo(repo / ".git/info/exclude");
         make_fifo(repo / "src/.gitignore");
         make_fifo(repo / ".ignore");
       },
       {"repo/.git/info/exclude: " + fifo, "repo/.ignore: " + fifo, "repo/src/.gitignore: " + fifo},
       {"a.py", "b.skip", "src/c.py"}},
      {"usable files still apply",
       [](const fs::path& home, const fs::path& repo) {
         fs::create_directories(home / ".config/git");
         // Removes b.skip, while the exclude file below removes src and with it src/c.py; only
         // a.py is left. This shows that the other cases keep all files because their inputs were
         // skipped, not because these places are never read.
         std::ofstream(home / ".config/git/ignore") << "*.skip\n";
         std::ofstream(repo / ".git/info/exclude") << "src/\n";
       },
       {},
       {"a.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path repo = dir.path() / "repo";
    dir.write("repo/a.py", "x");
    dir.write("repo/b.skip", "x");
    dir.write("repo/src/c.py", "x");
    fs::create_directories(repo / ".git/info");
    c.setup(home, repo);
    // The environment belongs to the whole process, so this object has to live until the walk is
    // over; it restores the old values even if the test leaves early.
    const ScopedEnvironment environment({{"HOME", home.string()}, {"XDG_CONFIG_HOME", ""}});
    std::vector<std::string> skipped;
    WalkOptions options;
    options.standard_rules(true);
    options.on_skipped_input = [&](const SkippedInput& input) {
      // Cuts off the temporary directory, whose name differs between runs, so that the expected
      // texts can be fixed.
      skipped.push_back(fs::path(input.path).lexically_relative(dir.path()).string() + ": " + input.reason);
    };
    EXPECT_EQ(walked_files(repo, options), c.files);
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST(Walker, LinksAreReportedNeverFollowedAndSpecialFilesAreOther) {
  TempDir dir;
  dir.write("root/real/x.py", "x");
  dir.write("elsewhere/secret.py", "x");
  // The target lies outside the root: if the link were followed, linkdir/secret.py would turn up
  // in the map.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root/linkdir");
  fs::create_symlink(dir.path() / "root/real/x.py", dir.path() / "root/link.py");
  // The name looks like a Python source file, but the kind comes from the file type, not the name.
  ASSERT_EQ(::mkfifo((dir.path() / "root/pipe.py").c_str(), 0600), 0);
  std::map<std::string, EntryKind> seen;
  WalkOptions options;
  options.standard_rules(false);
  auto result = walk_tree((dir.path() / "root").string(), options, [&](const WalkEntry& entry) {
    seen[std::string(entry.relative)] = entry.kind;
    return WalkStep::next;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"", EntryKind::directory},
                                                    {"real", EntryKind::directory},
                                                    {"real/x.py", EntryKind::regular},
                                                    {"linkdir", EntryKind::symlink},
                                                    {"link.py", EntryKind::symlink},
                                                    {"pipe.py", EntryKind::other}}));
}

TEST(Walker, OverridesFilterAndStop) {
  TempDir dir;
  for (const auto* file : {"a.py", "b.txt", "tests/t.py", "skip/s.py", "keep/k.py"}) {
    dir.write(std::string("root/") + file, "x");
  }
  OverrideGlobs globs;
  ASSERT_TRUE(globs.add("*.py"));
  ASSERT_TRUE(globs.add("!tests/"));
  WalkOptions options;
  options.standard_rules(false);
  // The options hold only the address, so the globs must outlive every walk that uses them.
  options.overrides = &globs;
  options.filter = [](const WalkEntry& entry) { return entry.name != "skip"; };
  // b.txt matches no including glob, "!tests/" drops tests with its contents, and the filter keeps
  // the walk out of skip, so skip/s.py is gone although it matches "*.py". The directory keep
  // matches no glob but is still entered.
  EXPECT_EQ(walked_files(dir.path() / "root", options), (std::set<std::string>{"a.py", "keep/k.py"}));

  int visits = 0;
  auto stopped = walk_tree((dir.path() / "root").string(), options,
                           [&](const WalkEntry&) { return ++visits == 2 ? WalkStep::stop : WalkStep::next; });
  ASSERT_TRUE(stopped);
  // Stopping is a normal outcome and not an error, and the count shows that the visitor is not
  // called again after it asked to stop.
  EXPECT_EQ(*stopped, WalkOutcome::stopped);
  EXPECT_EQ(visits, 2);
}

TEST(Walker, UnreadableDirectoryAndMissingRootAreErrors) {
  TempDir dir;
  dir.write("root/locked/x.py", "x");
  ::chmod((dir.path() / "root/locked").c_str(), 0);
  WalkOptions options;
  options.standard_rules(false);
  // The mode is restored directly after the walk and before any ASSERT can leave the test, so the
  // temporary tree can still be removed.
  auto result = walk_tree((dir.path() / "root").string(), options, [](const WalkEntry&) { return WalkStep::next; });
  ::chmod((dir.path() / "root/locked").c_str(), 0700);
  // The superuser may read a directory whatever its mode, so the error is expected only for other
  // users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, (dir.path() / "root/locked").string() + ": Permission denied");
  }
  auto missing = walk_tree((dir.path() / "nope").string(), options, [](const WalkEntry&) { return WalkStep::next; });
  ASSERT_FALSE(missing);
  // A missing root is an error, not an empty walk, and is reported in the same "path: reason"
  // form.
  EXPECT_EQ(missing.error().message, (dir.path() / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zorbek::platform
