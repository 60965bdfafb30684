/*
 * Checks how a Git child process is prepared, started and judged: which environment it gets, which
 * unusable files are kept from it or stop the launch, and how its exit becomes a result. The first
 * tests give made-up environments and file kinds to the choosing functions, so they need no files
 * on disk. The later ones run shell scripts named git through SystemGitLauncher and run_git, with
 * FIFOs placed where Git expects regular files. The scripts print what they were given or leave a
 * mark file, which is how a test sees what reached the child or that none was started. A last test
 * uses the real git.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/target/git/config_files.hpp"
#include "cli/target/git/git_context.hpp"
#include "cli/target/git/runner.hpp"
#include "failure_print.hpp"
#include "git_fixture.hpp"

namespace zorbek::cli::target::git {
namespace {

using platform::ExitStatus;
using Strings = std::vector<std::string>;

TEST(GitEnvironmentTest, LiteralPathspecsFirstDropsThePathspecVariables) {
  // Git stops with an error when literal pathspecs are combined with the glob, noglob or icase
  // settings, so those variables must not reach the child. Names are matched whole, which is why
  // GIT_GLOB_PATHSPECS_EXTRA stays.
  Strings environment = {"PATH=/bin", "GIT_GLOB_PATHSPECS=1", "GIT_NOGLOB_PATHSPECS=1", "GIT_ICASE_PATHSPECS=1",
                         "GIT_GLOB_PATHSPECS_EXTRA=1"};
  Strings kept = {"PATH=/bin", "GIT_GLOB_PATHSPECS_EXTRA=1"};
  EXPECT_EQ(git_child_environment(environment, {"--literal-pathspecs", "diff"}), kept);
  // The rule looks at the first argument only and minds its case. Anywhere else the same word
  // leaves the environment as it was, and so does an empty argument list.
  EXPECT_EQ(git_child_environment(environment, {"diff", "--literal-pathspecs"}), environment);
  EXPECT_EQ(git_child_environment(environment, {"--LITERAL-PATHSPECS", "diff"}), environment);
  EXPECT_EQ(git_child_environment(environment, {}), environment);
}

// What each path is, for the configuration choice; a path not named is absent.
ConfigLook looks(std::map<std::string, platform::ConfigFileLook::Kind> kinds) {
  // The map is moved into the closure, so the returned look owns its data and may outlive the
  // argument.
  return [kinds = std::move(kinds)](const std::string& path) {
    auto found = kinds.find(path);
    if (found == kinds.end()) {
      return platform::ConfigFileLook{};
    }
    // Only an unusable file carries a reason. The tests below expect this exact text to come back
    // in the skipped or refused entry.
    if (found->second == platform::ConfigFileLook::Kind::unusable) {
      return platform::ConfigFileLook{found->second, "is a FIFO, not a regular file"};
    }
    return platform::ConfigFileLook{found->second, {}};
  };
}

// Git reads the single file named by GIT_CONFIG_GLOBAL in place of both the XDG file and
// ~/.gitconfig. When one of the pair is unusable, the variable can therefore point at the other,
// or at /dev/null when that one is absent or unusable too. The system file has no second candidate
// here and is shut out with GIT_CONFIG_NOSYSTEM=1.
TEST(GitConfigChoiceTest, UnusableUserAndSystemFilesAreKeptFromTheChildAndNamed) {
  using K = platform::ConfigFileLook::Kind;
  constexpr K fifo = K::unusable;
  constexpr K file = K::readable;
  const Strings base = {"PATH=/bin", "HOME=/h"};
  struct Case {
    std::string name;
    Strings environment;
    std::map<std::string, K> kinds;
    Strings added;    // entries the child gets beyond `environment`
    Strings skipped;  // paths named, in order
  };
  // With HOME=/h and a FIFO at /h/.gitconfig, the child gets /h/.config/git/config if that is
  // readable and /dev/null otherwise. A GIT_CONFIG_GLOBAL the user already set hides the pair: a
  // FIFO at /h/.gitconfig is then not named, and a FIFO at /mine is replaced by /dev/null even
  // though /h/.gitconfig is readable. Without HOME no path is built, so "/.gitconfig" must not
  // turn up.
  const Case cases[] = {
      {"all readable or absent", base, {{"/h/.gitconfig", file}, {"/etc/gitconfig", file}}, {}, {}},
      {"~/.gitconfig a FIFO, no XDG file",
       base,
       {{"/h/.gitconfig", fifo}},
       {"GIT_CONFIG_GLOBAL=/dev/null"},
       {"/h/.gitconfig"}},
      {"~/.gitconfig a FIFO, the XDG file under HOME kept",
       base,
       {{"/h/.gitconfig", fifo}, {"/h/.config/git/config", file}},
       {"GIT_CONFIG_GLOBAL=/h/.config/git/config"},
       {"/h/.gitconfig"}},
      {"the XDG file a FIFO, ~/.gitconfig kept",
       {"PATH=/bin", "HOME=/h", "XDG_CONFIG_HOME=/x"},
       {{"/x/git/config", fifo}, {"/h/.gitconfig", file}, {"/h/.config/git/config", fifo}},
       {"GIT_CONFIG_GLOBAL=/h/.gitconfig"},
       {"/x/git/config"}},
      {"an empty XDG_CONFIG_HOME means the one under HOME",
       {"PATH=/bin", "HOME=/h", "XDG_CONFIG_HOME="},
       {{"/h/.config/git/config", fifo}},
       {"GIT_CONFIG_GLOBAL=/dev/null"},
       {"/h/.config/git/config"}},
      {"both global files FIFOs",
       base,
       {{"/h/.gitconfig", fifo}, {"/h/.config/git/config", fifo}},
       {"GIT_CONFIG_GLOBAL=/dev/null"},
       {"/h/.config/git/config", "/h/.gitconfig"}},
      {"no HOME: no user file looked at", {"PATH=/bin"}, {{"/.gitconfig", fifo}}, {}, {}},
      {"the user's GIT_CONFIG_GLOBAL a FIFO is replaced",
       {"PATH=/bin", "HOME=/h", "GIT_CONFIG_GLOBAL=/mine"},
       {{"/mine", fifo}, {"/h/.gitconfig", file}},
       {"GIT_CONFIG_GLOBAL=/dev/null"},
       {"/mine"}},
      {"the user's GIT_CONFIG_GLOBAL is the only global file",
       {"PATH=/bin", "HOME=/h", "GIT_CONFIG_GLOBAL=/mine"},
       {{"/mine", file}, {"/h/.gitconfig", fifo}},
       {},
       {}},
      {"the system file a FIFO", base, {{"/etc/gitconfig", fifo}}, {"GIT_CONFIG_NOSYSTEM=1"}, {"/etc/gitconfig"}},
      {"the user's GIT_CONFIG_SYSTEM a FIFO",
       {"PATH=/bin", "GIT_CONFIG_SYSTEM=/sys"},
       {{"/sys", fifo}, {"/etc/gitconfig", file}},
       {"GIT_CONFIG_NOSYSTEM=1"},
       {"/sys"}},
      {"GIT_CONFIG_NOSYSTEM true: the system file is not read",
       {"GIT_CONFIG_NOSYSTEM=Yes"},
       {{"/etc/gitconfig", fifo}},
       {},
       {}},
      {"GIT_CONFIG_NOSYSTEM false is replaced",
       {"GIT_CONFIG_NOSYSTEM=0", "PATH=/bin"},
       {{"/etc/gitconfig", fifo}},
       {"GIT_CONFIG_NOSYSTEM=1"},
       {"/etc/gitconfig"}},
      {"both kinds at once",
       base,
       {{"/etc/gitconfig", fifo}, {"/h/.gitconfig", fifo}},
       {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"},
       {"/etc/gitconfig", "/h/.gitconfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty repository argument leaves just the user and system files to decide the outcome.
    auto choice = choose_git_configuration(c.environment, {}, looks(c.kinds));
    EXPECT_FALSE(choice.refused.has_value());
    // A variable set replaces the entries of its name.
    Strings expected = c.environment;
    for (const auto& entry : c.added) {
      // The name keeps its "=", so a longer variable name with the same beginning is not erased.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(expected, [&](const std::string& kept) { return kept.starts_with(name); });
      // The new entry goes to the end, not to the old one's place: {GIT_CONFIG_NOSYSTEM=0,
      // PATH=/bin} becomes {PATH=/bin, GIT_CONFIG_NOSYSTEM=1}. The comparison below depends on
      // this order, and on the system entry being added before the global one.
      expected.push_back(entry);
    }
    EXPECT_EQ(choice.environment, expected);
    Strings named;
    for (const auto& input : choice.skipped) {
      named.push_back(input.path);
      EXPECT_EQ(input.reason, "is a FIFO, not a regular file");
    }
    // The order is checked as well: the system file comes before the user's, and the XDG file
    // before ~/.gitconfig.
    EXPECT_EQ(named, c.skipped);
  }
}

// An unusable user or system file is worked around, but an unusable repository file is not: the
// choice then carries it in refused, with its path and reason.
TEST(GitConfigChoiceTest, AnUnusableRepositoryFileRefusesTheChild) {
  using K = platform::ConfigFileLook::Kind;
  const Strings environment = {"PATH=/bin", "HOME=/h"};
  // The first list holds files still to be looked at, the second holds inputs already found
  // unusable, each with its reason.
  const RepositoryConfigFiles repository{{"/r/.git/config", "/r/.git/config.worktree"}, {}};
  struct Case {
    std::string name;
    RepositoryConfigFiles repository;
    std::map<std::string, K> kinds;
    std::optional<platform::SkippedInput> refused;
  };
  // An absent config.worktree is no obstacle. In the second row ~/.gitconfig is a FIFO too, yet it
  // must not be named, which shows that the repository is judged first. In the last row the look
  // reports config as absent, so the refusal can only come from the second list.
  const Case cases[] = {
      {"readable config, no config.worktree", repository, {{"/r/.git/config", K::readable}}, std::nullopt},
      {"config a FIFO",
       repository,
       {{"/r/.git/config", K::unusable}, {"/h/.gitconfig", K::unusable}},
       platform::SkippedInput{"/r/.git/config", "is a FIFO, not a regular file"}},
      {"config.worktree a FIFO",
       repository,
       {{"/r/.git/config", K::readable}, {"/r/.git/config.worktree", K::unusable}},
       platform::SkippedInput{"/r/.git/config.worktree", "is a FIFO, not a regular file"}},
      {"a commondir found unusable on the way",
       RepositoryConfigFiles{{"/r/.git/config"}, {{"/w/commondir", "is a FIFO, not a regular file"}}},
       {},
       platform::SkippedInput{"/w/commondir", "is a FIFO, not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_git_configuration(environment, c.repository, looks(c.kinds));
    EXPECT_EQ(choice.refused, c.refused);
    if (c.refused) {
      // Refused before anything else is looked at or chosen.
      EXPECT_TRUE(choice.skipped.empty());
    }
  }
}

TEST(GitConfigChoiceTest, UnusableUserExcludesAndAttributesFilesAreKeptFromTheChild) {
  using K = platform::ConfigFileLook::Kind;
  constexpr K fifo = K::unusable;
  const Strings base = {"PATH=/bin", "HOME=/h"};
  const UserGitInputs inputs{"/h/.config/git/ignore", "/h/.config/git/attributes"};
  struct Case {
    std::string name;
    Strings environment;
    std::map<std::string, K> kinds;
    Strings child;    // the child's whole environment
    Strings skipped;  // paths named, in order
  };
  // The excludes and attributes files are redirected through configuration entries numbered in the
  // environment. Numbering goes on after the user's own: with GIT_CONFIG_COUNT=2 the new keys are
  // 2 and 3 and the count becomes 4, since reusing 0 or 1 would overwrite an entry. The old count
  // is removed and the new one goes last. The system attributes file is shut out with
  // GIT_ATTR_NOSYSTEM=1, and where that is already true a FIFO there is not named.
  const Case cases[] = {
      {"all readable or absent", base, {{"/h/.config/git/ignore", K::readable}}, base, {}},
      {"the excludes file a FIFO",
       base,
       {{"/h/.config/git/ignore", fifo}},
       {"PATH=/bin", "HOME=/h", "GIT_CONFIG_KEY_0=core.excludesFile", "GIT_CONFIG_VALUE_0=/dev/null",
        "GIT_CONFIG_COUNT=1"},
       {"/h/.config/git/ignore"}},
      {"both FIFOs, after the entries the user gave",
       {"GIT_CONFIG_COUNT=2", "PATH=/bin"},
       {{"/h/.config/git/ignore", fifo}, {"/h/.config/git/attributes", fifo}},
       {"PATH=/bin", "GIT_CONFIG_KEY_2=core.excludesFile", "GIT_CONFIG_VALUE_2=/dev/null",
        "GIT_CONFIG_KEY_3=core.attributesFile", "GIT_CONFIG_VALUE_3=/dev/null", "GIT_CONFIG_COUNT=4"},
       {"/h/.config/git/ignore", "/h/.config/git/attributes"}},
      {"the system attributes file a FIFO",
       base,
       {{"/etc/gitattributes", fifo}},
       {"PATH=/bin", "HOME=/h", "GIT_ATTR_NOSYSTEM=1"},
       {"/etc/gitattributes"}},
      {"the system attributes file already kept out",
       {"GIT_ATTR_NOSYSTEM=true"},
       {{"/etc/gitattributes", fifo}},
       {"GIT_ATTR_NOSYSTEM=true"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // keep_from_unusable_inputs works in place on an existing choice, adding to its environment
    // and its skipped list.
    GitConfigChoice choice{c.environment, {}, std::nullopt};
    keep_from_unusable_inputs(choice, inputs, looks(c.kinds));
    EXPECT_EQ(choice.environment, c.child);
    Strings named;
    for (const auto& input : choice.skipped) {
      named.push_back(input.path);
    }
    EXPECT_EQ(named, c.skipped);
  }
  // A choice that is already refused stays as it is, even though the excludes file is unusable
  // here: its environment gains no entries and nothing more is named.
  GitConfigChoice refused{base, {}, platform::SkippedInput{"/r/.git/HEAD", "is a FIFO, not a regular file"}};
  keep_from_unusable_inputs(refused, inputs, looks({{"/h/.config/git/ignore", fifo}}));
  EXPECT_EQ(refused.environment, base);
  EXPECT_TRUE(refused.skipped.empty());
}

TEST(GitConfigIncludeTest, IncludePathsOfBothSectionKindsAreRead) {
  // Section and key names match in either case, and a key may stand on the same line as its
  // section. Values may be bare or quoted, and a comment after them is cut off. The condition of
  // an includeIf is not judged, so a path that might be included is listed too. Paths come back as
  // written, with "~" and relative names unresolved. A path key in [core] or [user] is no include.
  const std::string text =
      "[core]\n\tpath = not-an-include\n"
      "[include]\n\tpath = one.inc\n\tPath = \"two words.inc\" # a comment\n"
      "[includeIf \"gitdir:/r/\"]\n\tpath = ~/three.inc\n"
      "[IncludeIf \"onbranch:main\"] path = /abs/four.inc\n"
      "[user]\n\tpath = five\n";
  EXPECT_EQ(config_include_paths(text), (Strings{"one.inc", "two words.inc", "~/three.inc", "/abs/four.inc"}));
  EXPECT_TRUE(config_include_paths("").empty());
}

TEST(GitMessageTest, ExitStatusAndFailureTexts) {
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::exited, 128}), "exit code: 128");
  // 3221225477 is 0xC0000005 and does not fit a signed int, so the status arrives as a negative
  // number. Such codes are shown in hexadecimal, while 128 above is shown in decimal.
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::exited, static_cast<int>(3221225477u)}),
            "exit code: 0xc0000005");
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::signaled, 9}), "signal: 9");
  EXPECT_EQ(git_failure_message({"rev-parse", "--verify"}, ExitStatus{ExitStatus::Kind::exited, 128}, "x\n"),
            "git rev-parse --verify exited with exit code: 128: x");
  // A default ExitStatus counts as success. Standard output then comes back with its newline, and
  // the warning on standard error is dropped.
  auto ok = judge_git_result({"diff"}, GitCommandResult{ExitStatus{}, "out\n", "warning: noise\n"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "out\n");
  // On failure it is the other way round: the message quotes standard error, trimmed, and "out" is
  // lost.
  auto failed = judge_git_result({"diff"}, GitCommandResult{ExitStatus{ExitStatus::Kind::exited, 1}, "out", "no\n"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (GitFailure{GitFailure::Code::Exit, "git diff exited with exit code: 1: no"}));
}

// A `git` of our own on a private PATH, for the ways the real one can fail.
class FakeGitTest : public testing::GitFixture {
 protected:
  // Each call writes fakebin/git anew, so launchers made earlier in the same test run the new
  // script too. The private directory stands first on PATH and wins over an installed git, while
  // /usr/bin and /bin stay reachable for the tools the scripts call. The two extra variables let a
  // test see which entries reach the child.
  SystemGitLauncher fake_launcher(const std::string& script) {
    auto bin = home_.path() / "fakebin";
    std::filesystem::create_directories(bin);
    auto program = bin / "git";
    // The script needs its execute bit set after this, or the system would not run it.
    home_.write("fakebin/git", "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0755);
    return SystemGitLauncher(std::make_shared<platform::SystemProcessSpawner>(),
                             {"PATH=" + bin.string() + ":/usr/bin:/bin", "GIT_GLOB_PATHSPECS=1", "KEEP=1"});
  }
  GitResult<std::string> run_fake(const std::string& script, Strings args) {
    auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher(script));
    return run_git(GitContext{launcher}, root_.string(), args);
  }
};

TEST_F(FakeGitTest, FailuresNameTheCommandTheStatusAndStandardError) {
  struct Case {
    std::string name;
    std::string script;
    std::string message;
  };
  // With nothing on standard error the message still ends in a colon and a space. The shell's
  // printf turns \377 into the byte 0xFF, which is not UTF-8 and shows up as the replacement
  // character, and the blanks around the text are trimmed. In the last row $$ is the script's own
  // process, so it ends by signal 9 and not with an exit code.
  const Case cases[] = {
      {"exit 1 with nothing on standard error", "exit 1", "git diff --stat exited with exit code: 1: "},
      {"standard error that is not UTF-8", "printf ' bad \\377 bytes\\n' >&2; exit 2",
       "git diff --stat exited with exit code: 2: bad \xEF\xBF\xBD bytes"},
      {"killed by a signal", "kill -KILL $$", "git diff --stat exited with signal: 9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_fake(c.script, {"diff", "--stat"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Exit, c.message}));
  }
}

TEST_F(FakeGitTest, SuccessReturnsStandardOutputUntouchedAndDropsStandardError) {
  // Both newlines at the end must survive, since a parser may depend on the exact bytes. Only
  // standard error is trimmed.
  auto result = run_fake("printf 'line\\n\\n'; echo warning >&2; exit 0", {"status"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "line\n\n");
}

TEST_F(FakeGitTest, RunsInTheRootWithItsArgumentsAndTheEnvironmentRule) {
  // The brackets show where each argument begins and ends, so "a b.py" is seen to arrive as one
  // argument and not as two.
  std::string script = "pwd -P; for a in \"$@\"; do echo \"[$a]\"; done; env | sort";
  auto literal = run_fake(script, {"--literal-pathspecs", "diff", "a b.py"});
  ASSERT_TRUE(literal.has_value());
  // pwd -P prints the directory with symbolic links resolved, so the expected root must be
  // resolved the same way.
  std::string root = std::filesystem::canonical(root_).string();
  EXPECT_TRUE(literal->starts_with(root + "\n[--literal-pathspecs]\n[diff]\n[a b.py]\n")) << *literal;
  EXPECT_EQ(literal->find("GIT_GLOB_PATHSPECS"), std::string::npos);
  EXPECT_NE(literal->find("KEEP=1"), std::string::npos);

  // With the flag in second place the environment rule does not apply, and the variable gets
  // through.
  auto plain = run_fake(script, {"diff", "--literal-pathspecs"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("GIT_GLOB_PATHSPECS=1"), std::string::npos);
}

TEST_F(FakeGitTest, OnlyAbsolutePathEntriesAreSearched) {
  // A `git` in the project itself, reachable only through "." or a relative entry.
  write("git", "#!/bin/sh\necho project git\n");
  ::chmod((root_ / "git").c_str(), 0755);
  // An empty PATH entry means the working directory, so "" and the outer entries of ":.:" are as
  // relative as ".". Following any of them from the root would start the project's git in place of
  // an installed one.
  for (std::string path : {".", "", "repo", ":.:"}) {
    SCOPED_TRACE(path);
    SystemGitLauncher launcher(std::make_shared<platform::SystemProcessSpawner>(), {"PATH=" + path});
    // No program is found when the launcher is built, and launch must then report that itself
    // instead of leaving the name to a later search.
    EXPECT_FALSE(launcher.program().has_value());
    auto result = launcher.launch(root_.string(), {"status"}, GitQueryLimits{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Launch, "program not found"}));
  }
}

TEST_F(FakeGitTest, TheFirstPathVariableDecidesAsTheChildWouldSeeIt) {
  // Both directories get a working git, so picking the wrong PATH entry gives a wrong path here
  // and not merely an empty one.
  for (const char* dir : {"first", "second"}) {
    home_.write(std::string(dir) + "/git", std::string("#!/bin/sh\necho ") + dir + "\n");
    ::chmod((home_.path() / dir / "git").c_str(), 0755);
  }
  // An environment may hold the same name twice, and the usual lookup takes the first. The
  // launcher's search has to agree with it, or the parent and the child would work with different
  // search paths.
  SystemGitLauncher launcher(
      std::make_shared<platform::SystemProcessSpawner>(),
      {"PATH=" + (home_.path() / "first").string(), "PATH=" + (home_.path() / "second").string()});
  ASSERT_TRUE(launcher.program().has_value());
  EXPECT_EQ(*launcher.program(), (home_.path() / "first" / "git").string());
}

TEST_F(FakeGitTest, AMissingWorkingDirectoryIsASystemFailure) {
  auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher("exit 0"));
  // The script would exit with 0, so the failure can only come from changing the directory. Its
  // code is Launch and not Exit, because no git ran that could have returned a status.
  auto result = run_git(GitContext{launcher}, (root_ / "missing").string(), {"status"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Launch,
                                        "cannot change to the working directory: No such file or directory"}));
}

TEST_F(FakeGitTest, AFifoUserConfigurationIsKeptFromGitAndNamedOnEveryLaunch) {
  auto fake_home = home_.path() / "user";
  std::filesystem::create_directories(fake_home);
  // Opening a FIFO for reading waits until someone opens it for writing. A git that read this file
  // would hang, so it has to be kept away from it.
  ASSERT_EQ(::mkfifo((fake_home / ".gitconfig").c_str(), 0600), 0);
  auto bin = home_.path() / "fakebin";
  std::filesystem::create_directories(bin);
  // The script prints the variable, so its standard output shows what the child was given.
  home_.write("fakebin/git", "#!/bin/sh\necho \"global=$GIT_CONFIG_GLOBAL\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  // The callback below holds this vector by reference, so it must outlive the launches.
  std::vector<platform::SkippedInput> told;
  // GIT_CONFIG_NOSYSTEM=1 keeps the machine's own /etc/gitconfig out of the outcome, so only the
  // file under the made-up HOME can be named.
  auto launcher = std::make_shared<SystemGitLauncher>(
      std::make_shared<platform::SystemProcessSpawner>(),
      Strings{"PATH=" + bin.string(), "HOME=" + fake_home.string(), "GIT_CONFIG_NOSYSTEM=1"},
      [&](const platform::SkippedInput& input) { told.push_back(input); });
  // One launcher is used twice. The callback must hear of the FIFO on each launch, not just the
  // first, which is why two equal entries are expected.
  for (int launch = 0; launch < 2; ++launch) {
    auto result = run_git(GitContext{launcher}, root_.string(), {"status"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "global=/dev/null\n");
  }
  const platform::SkippedInput fifo{(fake_home / ".gitconfig").string(), "is a FIFO, not a regular file"};
  EXPECT_EQ(told, (std::vector<platform::SkippedInput>{fifo, fifo}));
}

TEST_F(FakeGitTest, AUserConfigurationThatIncludesAFifoIsKeptFromGitAndTheFifoNamed) {
  auto fake_home = home_.path() / "user";
  // The FIFO is two steps away: "~/more.inc" is resolved against HOME, and "held.inc" against the
  // directory of the file that names it. The second include hangs on a gitdir condition that this
  // repository does not meet, and it is followed all the same.
  home_.write("user/.gitconfig", "[include]\n\tpath = ~/more.inc\n");
  home_.write("user/more.inc", "[includeIf \"gitdir:/x/\"]\n\tpath = held.inc\n");
  ASSERT_EQ(::mkfifo((fake_home / "held.inc").c_str(), 0600), 0);
  auto bin = home_.path() / "fakebin";
  std::filesystem::create_directories(bin);
  home_.write("fakebin/git", "#!/bin/sh\necho \"global=$GIT_CONFIG_GLOBAL\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  std::vector<platform::SkippedInput> told;
  auto launcher = std::make_shared<SystemGitLauncher>(
      std::make_shared<platform::SystemProcessSpawner>(),
      Strings{"PATH=" + bin.string(), "HOME=" + fake_home.string(), "GIT_CONFIG_NOSYSTEM=1"},
      [&](const platform::SkippedInput& input) { told.push_back(input); });
  auto result = run_git(GitContext{launcher}, root_.string(), {"status"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "global=/dev/null\n");
  // The FIFO itself is named and not the .gitconfig that leads to it, yet the whole global
  // configuration gives way to /dev/null.
  EXPECT_EQ(
      told,
      (std::vector<platform::SkippedInput>{{(fake_home / "held.inc").string(), "is a FIFO, not a regular file"}}));
}

TEST_F(FakeGitTest, AFifoRepositoryConfigurationFailsTheLaunchWithoutStartingGit) {
  // The failure names the file by its resolved path, so the expected text must be built from the
  // canonical root.
  const std::string root = std::filesystem::canonical(root_).string();
  std::filesystem::create_directories(root_ / ".git");
  ASSERT_EQ(::mkfifo((root_ / ".git/config").c_str(), 0600), 0);
  std::filesystem::create_directories(root_ / "pkg");
  // $0 is the path of the script, so a git that did start would leave fakebin/git.started behind.
  auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher("touch \"$0.started\"\nexit 0"));
  // Started from pkg, the launcher must go up to the directory that holds .git and refuse the same
  // file.
  for (const auto& where : {root_, root_ / "pkg"}) {
    SCOPED_TRACE(where.string());
    auto result = run_git(GitContext{launcher}, where.string(), {"status"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Launch, "git not started: the repository's " + root +
                                                                        "/.git/config is a FIFO, not a regular file"}));
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "fakebin/git.started"));
}

TEST_F(FakeGitTest, AFifoAmongTheRepositoryFilesFailsTheLaunchWithoutStartingGit) {
  // The project is a subdirectory of the work tree: the files of each
  // directory on the way down count.
  std::filesystem::create_directories(root_ / ".git/info");
  std::filesystem::create_directories(root_ / "sub/proj");
  const std::string top = std::filesystem::canonical(root_).string();
  // The config leads to extra.inc, relative to .git, and to deeper.inc by an absolute path under a
  // condition. The extra.inc written next leads on to nested.inc. Includes that do not exist are
  // no obstacle, as the last run in this test shows.
  home_.write("repo/.git/config",
              "[include]\n\tpath = extra.inc\n[includeIf \"gitdir:x\"]\n\tpath = " + top + "/deeper.inc\n");
  home_.write("repo/.git/extra.inc", "[include]\n\tpath = nested.inc\n");
  home_.write("repo/.git/HEAD", "ref: refs/heads/main\n");
  // These cover the repository's own files, included files at both depths, and the ignore or
  // attributes files from the top of the work tree down to the project.
  const char* const fifos[] = {
      ".git/HEAD",       ".git/index", ".git/info/exclude", ".git/info/attributes", ".git/extra.inc",
      ".git/nested.inc", "deeper.inc", ".gitignore",        "sub/.gitattributes",   "sub/proj/.gitignore",
  };
  auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher("touch \"$0.started\"\nexit 0"));
  for (const char* fifo : fifos) {
    SCOPED_TRACE(fifo);
    const auto path = root_ / fifo;
    // HEAD and extra.inc exist as regular files and the others do not. An existing file is kept
    // and put back after its turn, so that one FIFO at a time is the cause. Without extra.inc
    // restored, nested.inc would no longer be reached.
    const bool was_file = std::filesystem::exists(path);
    const std::string kept = was_file ? home_.read("repo/" + std::string(fifo)) : std::string();
    // mkfifo fails on a name that is taken, so the file has to go first. Removing an absent path
    // is not an error.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto result = run_git(GitContext{launcher}, (root_ / "sub/proj").string(), {"status"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Launch, "git not started: the repository's " + top + "/" +
                                                                        fifo + " is a FIFO, not a regular file"}));
    std::filesystem::remove(path);
    if (was_file) {
      home_.write("repo/" + std::string(fifo), kept);
    }
  }
  // This check must stand before the plain run below, which does start the script and leaves the
  // mark.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "fakebin/git.started"));
  // With the files restored, the same launcher succeeds, so the refusals above came from the FIFOs
  // and not from the setup.
  auto plain = run_git(GitContext{launcher}, (root_ / "sub/proj").string(), {"status"});
  EXPECT_TRUE(plain.has_value()) << plain.error();
}

TEST_F(FakeGitTest, TheWalksUnusableIgnoreFilesOfTheWorkTreeAreTheOnesRefused) {
  std::filesystem::create_directories(root_ / ".git");
  std::filesystem::create_directories(root_ / "proj");
  const std::string top = std::filesystem::canonical(root_).string();
  const std::string fifo = "is a FIFO, not a regular file";
  const std::vector<platform::SkippedInput> unusable = {
      {"./pkg/deep/.gitignore", fifo},                // inside the walked tree, as the walk names it
      {top + "/.gitignore", fifo},                    // a parent's, on the way down
      {top + "/.git/info/exclude", fifo},             // the repository's, looked at on its own
      {top + "/proj/pkg/.ignore", fifo},              // not Git's
      {home_.path().string() + "/.gitignore", fifo},  // the user's excludes file
  };
  // The walk's "./pkg/deep/.gitignore" is relative to proj and comes back as a full path under the
  // resolved root. The order of the input is kept, which decides the file named in the refusal
  // below.
  const auto found = work_tree_ignore_files((root_ / "proj").string(), unusable);
  EXPECT_EQ(found, (std::vector<platform::SkippedInput>{{top + "/proj/pkg/deep/.gitignore", fifo},
                                                        {top + "/.gitignore", fifo}}));
  // The home directory lies outside the work tree, so even the .gitignore directly in it is not
  // returned.
  EXPECT_TRUE(work_tree_ignore_files(home_.path().string(), unusable).empty());

  auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher("touch \"$0.started\"\nexit 0"));
  // This test puts no FIFO on disk, so the refusal rests on the list handed over in the context.
  // Two files are in it and the message names the first.
  auto refused = run_git(GitContext{launcher, {}, found}, (root_ / "proj").string(), {"status"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (GitFailure{GitFailure::Code::Launch, "git not started: the repository's " + top +
                                                                       "/proj/pkg/deep/.gitignore " + fifo}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "fakebin/git.started"));
}

// Uses the fixture's own context_ in place of a launcher with a script, so the status and the text
// come from the installed git.
class RealGitTest : public testing::GitFixture {};

TEST_F(RealGitTest, TheRealGitReportsItsOwnFailure) {
  auto result = run_git(context_, root_.string(), {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, GitFailure::Code::Exit);
  // The text is compared only as far as "fatal:", because what follows is Git's own wording and
  // may change between versions.
  EXPECT_TRUE(result.error().detail.starts_with("git rev-parse --verify HEAD exited with exit code: 128: fatal:"))
      << result.error();
}

}  // namespace
}  // namespace zorbek::cli::target::git
