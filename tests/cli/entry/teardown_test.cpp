/*
 * Checks that registered teardown actions run once, that destroying a registration removes its
 * action, and that a fatal error runs them before the process exits.
 */
#include "cli/entry/teardown.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/fatal.hpp"

namespace zorbek::cli::entry {
namespace {

TEST(Teardown, RunsWhatIsRegisteredOnceAndNothingThatWasRemoved) {
  std::vector<std::string> ran;
  TeardownRegistration kept = register_teardown([&] { ran.push_back("kept"); });
  {
    TeardownRegistration dropped = register_teardown([&] { ran.push_back("dropped"); });
  }
  run_teardowns();
  run_teardowns();
  EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));

  // Registering after a teardown works as before, and the next run takes only the new action.
  TeardownRegistration later = register_teardown([&] { ran.push_back("later"); });
  run_teardowns();
  EXPECT_EQ(ran, (std::vector<std::string>{"kept", "later"}));
}

TEST(Teardown, AnActionMayRegisterAndTearDownInTurn) {
  std::vector<std::string> ran;
  // Declared outside the action, because a registration destroyed at the end of the action would
  // remove itself.
  TeardownRegistration inner;
  TeardownRegistration outer = register_teardown([&] {
    ran.push_back("outer");
    inner = register_teardown([&] { ran.push_back("inner"); });
    // Called from within a running teardown: it must neither block nor run `outer` again, only
    // `inner`.
    run_teardowns();
  });
  run_teardowns();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(TeardownDeathTest, AnInternalErrorTearsDownBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern also fixes the order on stderr: the error message first, then the teardown's
  // output.
  EXPECT_EXIT(
      {
        install_teardown_on_fatal_error();
        TeardownRegistration kill = register_teardown([] { std::ignore = ::write(STDERR_FILENO, "torn down\n", 10); });
        util::fatal_internal("boom");
      },
      ::testing::ExitedWithCode(util::k_internal_error_exit_code), "internal error: boom\ntorn down\n");
}

}  // namespace
}  // namespace zorbek::cli::entry
