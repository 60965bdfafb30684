// What lies beside a session database before anything opens it: its side
// files ("-journal", "-wal", "-shm") and its lock directory. Anything there
// that SQLite or a lock would follow, block on or read without end is
// refused at once, named, with the session's files as they were and no copy
// left behind.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../sqlite/special_files.hpp"
#include "cli/session/operations.hpp"
#include "cli/session/run_adapter.hpp"
#include "session_fixture.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::session::testing {
namespace {

namespace fs = std::filesystem;
using sqlite::testing::k_special_kinds;
using sqlite::testing::make_special;
using sqlite::testing::special_problem;
using sqlite::testing::SpecialKind;

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The largest side file a session accepts beside it.
constexpr std::uint64_t k_side_limit = std::uint64_t{1} << 30;

class SideFileTest : public SessionDbTest {
 protected:
  // A session holding one claimed run and one result, closed.
  void make_session() {
    SessionStore store = open_store();
    ASSERT_TRUE(session_claim_run(store, "run-a", 5, fingerprint_of(1), core::EffectId{1}));
    ASSERT_TRUE(session_persist_result(store, sample_result("run-a", 1), core::EffectId{2}));
  }
  std::vector<std::string> left_in_tmp() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }
  PrivateTmpDir tmp_;
};

// One row per side file and kind. Before, a FIFO at "-journal" held the open
// until the run's total timeout, and a device at "-wal" was copied without
// end into the temporary directory.
TEST_F(SideFileTest, SideFilesThatAreNotBoundedRegularFilesAreRefusedByName) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const SpecialKind kind : k_special_kinds) {
      SCOPED_TRACE(std::string(suffix) + " " + special_problem(kind, k_side_limit));
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      make_session();
      if (HasFatalFailure()) {
        return;
      }
      const std::string side = db_path() + suffix;
      if (!make_special(side, kind, k_side_limit)) {
        continue;  // a device node this machine does not let us make
      }
      const std::string before = file_bytes(db_path());
      auto opened = open_session_database(db_path());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, SessionOpenError::Kind::Open);
      EXPECT_EQ(opened.error().text, "failed to open SQLite session: " + side + " " +
                                         special_problem(kind, k_side_limit) +
                                         "; remove it or move it away and run again");
      EXPECT_EQ(file_bytes(db_path()), before);
      EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
  }
}

// The lock directory is never followed through a link, and only a directory
// of this user's own holds the session's locks: the preflight's path check
// and the open refuse anything else at once, and a lock file planted as a
// link inside is refused by the claim. Nothing is made where a link points.
TEST_F(SideFileTest, LockDirectoryThatIsNotThisUsersOwnDirectoryIsRefused) {
  const std::string locks = session_lock_dir(db_path());
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    std::string name;
    std::function<bool()> make;  // false: not makeable on this machine
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a link to another directory",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, locks);
         return true;
       },
       "session lock directory " + locks +
           " is a symbolic link; only a directory of this user's own may hold the session's locks: remove the link "
           "and run again"},
      {"a FIFO", [&] { return make_special(locks, SpecialKind::Fifo, 0); },
       "session lock directory " + locks + " is a FIFO, not a directory"},
      {"a directory of another user",
       [&] {
         fs::create_directories(locks);
         return ::geteuid() == 0 && ::chown(locks.c_str(), 65534, 65534) == 0;
       },
       "session lock directory " + locks +
           " belongs to another user (uid 65534); only a directory of this user's own may hold the session's locks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_session();
    if (HasFatalFailure()) {
      return;
    }
    fs::remove_all(locks);
    if (!c.make()) {
      continue;
    }
    auto checked = check_run_session_path(db_path());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.problem);
    auto opened = open_session_database(db_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, SessionOpenError::Kind::Ownership);
    EXPECT_EQ(opened.error().text, "failed to prepare session ownership: " + c.problem);
    auto lock = try_lock_file_exclusive(platform::real_sys(), locks, "run-a");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), c.problem);
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made where the link points";
    }
  }

  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());
  SessionStore store = open_store();
  fs::create_directories(locks);
  fs::create_directories(elsewhere);
  const std::string planted = locks + "/" + util::blake3_hex("run-a") + ".lock";
  fs::create_symlink(elsewhere / "target.lock", planted);
  auto claimed = session_claim_run(store, "run-a", 5, fingerprint_of(1), core::EffectId{1});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(failure_of(claimed.error()), (FailureText{"session.ownership", "claim new run",
                                                      "session lock file " + planted + " is a symbolic link"}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace zorbek::cli::session::testing
