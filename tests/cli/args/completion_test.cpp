// Completion scripts from the one definition table: every shell names the
// program, all subcommands and the enumerated words in declaration order; the
// bash script is syntax-checked and driven through COMP_WORDS like a shell
// would; the fish script is syntax-checked when fish is installed.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/completion.hpp"
#include "cli/args/root_cli.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::args {
namespace {

// Every shell is given the same command definition and program name, so a word found in one script
// and not in another points at that shell's generator.
std::string script_for(CompletionShell shell) {
  return generate_completion_script(shell, root_cli_command(), "zorbek");
}

bool tool_available(const std::string& tool) {
  return zorbek::testing::run_shell("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

// Each search resumes after the previous match. In "json jsonl" the first word ends at 4 and the
// second is found at 5. Other text may stand between the words, so this shows order, not
// adjacency. A failed assertion leaves this helper but not the calling test.
void expect_in_order(const std::string& text, const std::vector<std::string>& words) {
  std::size_t at = 0;
  for (const std::string& word : words) {
    std::size_t found = text.find(word, at);
    ASSERT_NE(found, std::string::npos) << word;
    at = found + word.size();
  }
}

TEST(Completions, EveryShellCoversCommandsAndWords) {
  const CompletionShell shells[] = {CompletionShell::Bash, CompletionShell::Elvish, CompletionShell::Fish,
                                    CompletionShell::Powershell, CompletionShell::Zsh};
  for (CompletionShell shell : shells) {
    SCOPED_TRACE(std::string(enum_name(shell)));
    std::string script = script_for(shell);
    EXPECT_NE(script.find("zorbek"), std::string::npos);
    // Option names are searched without their dashes, so a script may write the dashes apart from
    // the name.
    for (std::string word : {"run", "plan", "verify", "progress", "review", "completions", "list", "show", "record",
                             "changed-context", "selection-policy", "expected-revision", "details-limit"}) {
      EXPECT_NE(script.find(word), std::string::npos) << word;
    }
    // Every list is searched from the start of the script again, so the order of the lists among
    // themselves does not matter.
    expect_in_order(script, {"json", "jsonl", "human"});
    expect_in_order(script, {"strict", "diverse", "line-diverse"});
    expect_in_order(script, {"actionable", "not_useful", "suspected_equivalent", "needs_investigation"});
    expect_in_order(script, {"bash", "elvish", "fish", "powershell", "zsh"});
    expect_in_order(script, {"full", "focused"});
  }
}

class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_available("bash")) {
      // Skipping in SetUp keeps the test body from running, so the tests can rely on script_ being
      // set.
      GTEST_SKIP() << "bash is not installed";
    }
    script_ = dir_.write("zorbek.bash", script_for(CompletionShell::Bash));
  }

  // Completes the last word of `words` and returns the candidates, one line each.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    // Single quotes keep an empty last word as an array element of its own. A word that itself
    // holds a single quote would break the driver.
    std::string array;
    for (const std::string& w : words) {
      array += " '" + w + "'";
    }
    // COMP_CWORD counts from zero: {"zorbek", "p"} gives 1, the index of "p". The list must not be
    // empty, or the subtraction would wrap around.
    std::string driver = "source '" + script_.string() + "'\nCOMP_WORDS=(" + array +
                         ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                         "\n_zorbek\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::filesystem::path file = dir_.write("driver.bash", driver);
    // The two flags keep the user's startup files from changing the outcome.
    const auto [status, out] = zorbek::testing::run_shell("bash --norc --noprofile '" + file.string() + "'");
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // With no candidates printf still prints one bare line feed. Dropping empty lines turns that
      // into an empty list, which the case without matches expects.
      if (!line.empty()) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  zorbek::testing::TempDir dir_;
  std::filesystem::path script_;
};

TEST_F(BashCompletion, ScriptIsValidBash) {
  // With -n bash parses the script without running it.
  const auto [status, out] = zorbek::testing::run_shell("bash -n '" + script_.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

TEST_F(BashCompletion, CompletesWordsByPosition) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V words;
    V expected;
  };
  // Lists are compared whole and in order, so an extra candidate fails too. An empty last word
  // asks for everything possible there. In the --jobs case the "2" has to be taken as the option's
  // value, so that completion goes on with further run options.
  const Case cases[] = {
      {"subcommands by prefix", {"zorbek", "p"}, {"plan", "progress"}},
      {"root flags", {"zorbek", "--v"}, {"--version"}},
      {"run options", {"zorbek", "run", "--max-m"}, {"--max-mutants", "--max-memory"}},
      {"format values in order", {"zorbek", "run", "--format", ""}, {"json", "jsonl", "human"}},
      {"after an option value", {"zorbek", "run", "--jobs", "2", "--res"}, {"--resume"}},
      {"nested review subcommands", {"zorbek", "review", ""}, {"list", "show", "record", "help", "-h", "--help"}},
      {"review record options", {"zorbek", "review", "record", "--ass"}, {"--assessment"}},
      {"assessment values", {"zorbek", "review", "record", "--assessment", "n"}, {"not_useful", "needs_investigation"}},
      {"policy values", {"zorbek", "verify", "p", "--selection-policy", "l"}, {"line-diverse"}},
      {"shells", {"zorbek", "completions", ""}, {"bash", "elvish", "fish", "powershell", "zsh", "-h", "--help"}},
      {"help names commands", {"zorbek", "help", "v"}, {"verify"}},
      {"no version after run", {"zorbek", "run", "-V"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete(c.words), c.expected);
  }
}

TEST(FishCompletion, ScriptIsValidFish) {
  if (!tool_available("fish")) {
    GTEST_SKIP() << "fish is not installed";
  }
  zorbek::testing::TempDir dir;
  std::filesystem::path file = dir.write("zorbek.fish", script_for(CompletionShell::Fish));
  const auto [status, out] = zorbek::testing::run_shell("fish -n '" + file.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

TEST(FishCompletion, CompletesSubcommandsOptionsAndValues) {
  if (!tool_available("fish")) {
    GTEST_SKIP() << "fish is not installed";
  }
  zorbek::testing::TempDir dir;
  std::filesystem::path file = dir.write("zorbek.fish", script_for(CompletionShell::Fish));
  // Value lists come in declaration order; other words in any order.
  struct Case {
    std::string line;
    std::vector<std::string> present;
    // When true, the offered words must equal the list exactly; otherwise each word merely has to
    // appear in the output.
    bool ordered = false;
  };
  // Fish prints a candidate, a tab and its description, so the tab after "plan" makes sure the
  // word ends there. A trailing space in the line asks for the next word instead of completing the
  // last one.
  const Case cases[] = {
      {"zorbek p", {"plan\t", "progress\t"}},
      {"zorbek run --max-p", {"--max-processes\t"}},
      {"zorbek run --format ", {"json", "jsonl", "human"}, true},
      {"zorbek verify --selection-policy ", {"strict", "diverse", "line-diverse"}, true},
      {"zorbek review ", {"list\t", "show\t", "record\t"}},
      {"zorbek review record --assessment ",
       {"actionable", "not_useful", "suspected_equivalent", "needs_investigation"},
       true},
      {"zorbek completions ", {"bash", "elvish", "fish", "powershell", "zsh"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line sits in double quotes inside a single-quoted command, so a case must contain
    // neither kind of quote.
    const auto [status, out] = zorbek::testing::run_shell("fish --no-config -c 'source " + file.string() +
                                                          "; complete -C \"" + c.line + "\"' 2>&1");
    EXPECT_EQ(status, 0) << out;
    if (c.ordered) {
      // The offered words, each line's text before its description.
      std::vector<std::string> words;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        // A line without a tab gives npos as the length, which keeps the whole line.
        words.push_back(line.substr(0, line.find('\t')));
      }
      EXPECT_EQ(words, c.present) << out;
      continue;
    }
    for (const std::string& word : c.present) {
      EXPECT_NE(out.find(word), std::string::npos) << word << " in\n" << out;
    }
  }
  const auto [status, top] =
      zorbek::testing::run_shell("fish --no-config -c 'source " + file.string() + "; complete -C \"zorbek \"' 2>&1");
  // The word "list" belongs under review, so it must not be offered directly after the program
  // name.
  EXPECT_EQ(top.find("list\t"), std::string::npos) << top;
}

TEST(ZshCompletion, ScriptIsValidZsh) {
  if (!tool_available("zsh")) {
    GTEST_SKIP() << "zsh is not installed";
  }
  zorbek::testing::TempDir dir;
  // The underscore follows the zsh habit of naming a completion file after its function.
  std::filesystem::path file = dir.write("_zorbek", script_for(CompletionShell::Zsh));
  const auto [status, out] = zorbek::testing::run_shell("zsh -n '" + file.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace zorbek::cli::args
