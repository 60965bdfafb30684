/*
 * Checks a session from its path to its end: how a configured path resolves, what opening creates,
 * how run locks exclude each other and what a final check says about a file changed underneath.
 * Most tests walk a table of cases inside one temporary directory, and those whose cases leave
 * files behind clear them before the next case. Locks are taken both directly and through a
 * claimed run, so that the lock file, the failure record and the release by the store's destructor
 * are each seen.
 */
#include "cli/session/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/session/run_lock.hpp"
#include "session_fixture.hpp"
#include "support/faulty_sys.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::session::testing {
namespace {

namespace fs = std::filesystem;

class StoreTest : public SessionDbTest {
 protected:
  std::string in_dir(std::string_view relative) const { return (dir_.path() / relative).string(); }
  // Resolved paths are compared with this one, because the temporary directory may itself be
  // reached through a link, and then the plain path would not match.
  std::string canonical_dir() const { return fs::canonical(dir_.path()).string(); }
};

TEST_F(StoreTest, SessionPathsResolveToOneCanonicalFile) {
  dir_.write("real/runs.db", "");
  fs::create_directory(dir_.path() / "sub");
  fs::create_symlink(dir_.path() / "real", dir_.path() / "linkdir");
  fs::create_symlink(dir_.path() / "real" / "runs.db", dir_.path() / "link.db");
  // The link itself exists but its target does not, so resolving it must fail instead of treating
  // the path as a new file.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling.db");
  const std::string real = canonical_dir() + "/real/runs.db";
  struct Case {
    std::string name, configured;
    std::optional<std::string> resolved;  // nullopt: an error whose text is `error`
    std::string error;
  };
  // A missing file is accepted as long as its parent exists, and then resolves to the parent's
  // canonical path plus the name. Each of the other rows fails with a text of its own, down to
  // paths such as "/" that name no file.
  const Case cases[] = {
      {"an existing file", in_dir("real/runs.db"), real, ""},
      {"a link to it", in_dir("link.db"), real, ""},
      {"the file through a linked directory", in_dir("linkdir/./runs.db"), real, ""},
      {"a new file beside it", in_dir("real/new.db"), canonical_dir() + "/real/new.db", ""},
      {"a new file through a linked directory", in_dir("linkdir/new.db"), canonical_dir() + "/real/new.db", ""},
      {"a missing parent", in_dir("missing/new.db"), std::nullopt, "No such file or directory (os error 2)"},
      {"a dangling link", in_dir("dangling.db"), std::nullopt, "No such file or directory (os error 2)"},
      {"a directory", in_dir("sub"), std::nullopt, "session database path must name a file"},
      {"a missing path ending in ..", in_dir("missing/.."), std::nullopt, "session database path has no file name"},
      {"the root", "/", std::nullopt, "session database path must name a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = check_session_database_path(c.configured);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(*resolved, *c.resolved);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error().text(), c.error);
    }
  }
  // Resolving created nothing.
  EXPECT_FALSE(fs::exists(dir_.path() / "real" / "new.db"));
}

TEST_F(StoreTest, OpeningCreatesTheFileButNotTheLockDirectory) {
  auto opened = open_session_database(in_dir("link-target.db"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_TRUE(fs::exists(dir_.path() / "link-target.db"));
  EXPECT_EQ(opened->lock_directory, canonical_dir() + "/.link-target.db.zorbek-locks");
  EXPECT_FALSE(fs::exists(opened->lock_directory));
  EXPECT_TRUE(opened->held_run_locks.empty());
  // Copied out first, since the next line destroys the store that owns the string.
  const std::string lock_directory = opened->lock_directory;
  // Assigning an error destroys the held store and closes its database, so the open through the
  // link below does not meet a session still in use.
  opened = std::unexpected(SessionOpenError{});

  // Through a link, the lock directory lies beside the target.
  fs::create_symlink(dir_.path() / "link-target.db", dir_.path() / "alias.db");
  auto aliased = open_session_database(in_dir("alias.db"));
  ASSERT_TRUE(aliased) << aliased.error().text;
  EXPECT_EQ(aliased->lock_directory, lock_directory);
}

TEST_F(StoreTest, OpenFailuresSayWhichStepFailed) {
  fs::create_directory(dir_.path() / "sub");
  auto directory = open_session_database(in_dir("sub"));
  ASSERT_FALSE(directory);
  // A path that names a directory fails while ownership is prepared, before SQLite is asked to
  // open anything; the kind and the prefix of the text tell the two steps apart.
  EXPECT_EQ(directory.error(), (SessionOpenError{SessionOpenError::Kind::Ownership,
                                                 "failed to prepare session ownership: session database path must "
                                                 "name a file"}));
  // Root is not bound by permission bits, so the folder below would not stop it from creating the
  // file.
  if (::geteuid() != 0) {
    fs::create_directory(dir_.path() / "locked");
    // Read and search are allowed but not write: the path still resolves, and the failure comes
    // only when the database file has to be created.
    fs::permissions(dir_.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto unwritable = open_session_database(in_dir("locked/runs.db"));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind, SessionOpenError::Kind::Open);
    EXPECT_TRUE(unwritable.error().text.starts_with("failed to open SQLite session: ")) << unwritable.error().text;
  }
}

TEST_F(StoreTest, LockDirectoryAndCompanionNames) {
  EXPECT_EQ(session_lock_dir("/data/runs.db"), "/data/.runs.db.zorbek-locks");
  // A bare file name gives a relative lock directory, with no "./" put in front.
  EXPECT_EQ(session_lock_dir("runs.db"), ".runs.db.zorbek-locks");
  EXPECT_EQ(
      session_companion_paths("/data/runs.db"),
      (std::vector<std::string>{"/data/runs.db", "/data/runs.db-wal", "/data/runs.db-shm", "/data/runs.db-journal"}));

  const std::string database = canonical_dir() + "/runs.db";
  // Must run before the link of that name is made further down; the same call on the same database
  // then fails.
  EXPECT_EQ(session_lock_dir_paths(database), (std::vector<std::string>{canonical_dir() + "/.runs.db.zorbek-locks"}));
  // A lock directory reached through a linked folder is named both ways.
  fs::create_directory(dir_.path() / "elsewhere");
  // The lock directory really exists here, so the path through "linked" has a second, resolved
  // name to report.
  fs::create_directory(dir_.path() / "elsewhere" / ".runs.db.zorbek-locks");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "linked");
  EXPECT_EQ(session_lock_dir_paths(canonical_dir() + "/linked/runs.db"),
            (std::vector<std::string>{canonical_dir() + "/linked/.runs.db.zorbek-locks",
                                      canonical_dir() + "/elsewhere/.runs.db.zorbek-locks"}));
  // A lock directory that is itself a link is never followed.
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / ".runs.db.zorbek-locks");
  auto linked = session_lock_dir_paths(database);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "session lock directory " + canonical_dir() +
                                       "/.runs.db.zorbek-locks is a symbolic link; only a directory of this user's "
                                       "own may hold the session's locks: remove the link and run again");
}

TEST_F(StoreTest, RunLocksExcludeEachOtherWithinOneProcess) {
  const std::string locks = canonical_dir() + "/.runs.db.zorbek-locks";
  // Nothing has created the lock directory yet; taking the first lock makes both it and the file
  // checked below.
  auto first = try_lock_file_exclusive(platform::real_sys(), locks, "run-a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<SessionRunLock>(*first));
  const std::string file = locks + "/" + util::blake3_hex("run-a") + ".lock";
  EXPECT_TRUE(fs::exists(file));
  // 64 hex digits of the hash plus the 5 characters of ".lock" make 69, whatever the run id's
  // length or characters.
  EXPECT_EQ(fs::path(file).filename().string().size(), 69U);

  // Closing an unrelated descriptor of the same file keeps the lock.
  { platform::UniqueFd unrelated(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }
  // POSIX record locks would fail this test twice: closing any descriptor of the file drops them,
  // and a second request from the same process succeeds. A lock held elsewhere is a normal
  // outcome, so the call succeeds and carries LockBusy instead of an error.
  auto second = try_lock_file_exclusive(platform::real_sys(), locks, "run-a");
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<LockBusy>(*second));
  // Other runs are not affected.
  auto other = try_lock_file_exclusive(platform::real_sys(), locks, "run-b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<SessionRunLock>(*other));

  std::get<SessionRunLock>(*first).release();
  auto third = try_lock_file_exclusive(platform::real_sys(), locks, "run-a");
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<SessionRunLock>(*third));
  EXPECT_TRUE(fs::exists(file));  // released, never deleted
}

TEST_F(StoreTest, LockFailuresAreOwnershipFailures) {
  struct Case {
    std::string name;
    // Arranges the failure of one system call; the first case needs none, because the file in the
    // way is enough.
    std::function<void(zorbek::testing::FaultySys&)> fault;
    bool file_in_the_way;
    std::string message;
  };
  const Case cases[] = {
      {"a file named like the lock directory", [](zorbek::testing::FaultySys&) {}, true,
       "session lock directory " + in_dir("locks") + " is a regular file, not a directory"},
      {"a lock file that cannot be opened",
       [](zorbek::testing::FaultySys& sys) { sys.fail_nth(platform::SysCall::Open, 1, EACCES); }, false,
       "Permission denied (os error 13)"},
      {"a lock request that fails",
       [](zorbek::testing::FaultySys& sys) { sys.fail_nth(platform::SysCall::Lock, 1, ENOLCK); }, false,
       "No locks available (os error 37)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, be it the regular file of the first case or a lock
    // directory, so each failure has only its own cause.
    fs::remove_all(dir_.path() / "locks");
    if (c.file_in_the_way) {
      dir_.write("locks", "");
    }
    // A new one for each case, so that a fault set for one cannot reach the next.
    zorbek::testing::FaultySys sys;
    c.fault(sys);
    auto lock = session_acquire_run_lock(sys, in_dir("locks"), core::EffectId{5}, "run-a", "claim new run");
    ASSERT_FALSE(lock);
    // The effect id and the operation name passed in must come back in the failure, which is how a
    // caller ties it to its request.
    EXPECT_EQ(lock.error().id, core::EffectId{5});
    EXPECT_EQ(failure_of(lock.error()), (FailureText{"session.ownership", "claim new run", c.message}));
  }
}

TEST_F(StoreTest, DroppingTheStoreReleasesItsRuns) {
  std::string lock_directory;
  {
    SessionStore store = open_store();
    ASSERT_TRUE(session_claim_run(store, "run-a", 10, fingerprint_of(1), core::EffectId{1}));
    // Copied because the store is gone when the lock is tried again.
    lock_directory = store.lock_directory;
  }
  auto lock = try_lock_file_exclusive(platform::real_sys(), lock_directory, "run-a");
  ASSERT_TRUE(lock);
  // A lock still held would also give a successful call, but with LockBusy inside, so the
  // alternative has to be checked too.
  EXPECT_TRUE(std::holds_alternative<SessionRunLock>(*lock));
}

// What the end of a run finds of the session it held: nothing wrong while
// the file is the one it opened and sound; a file renamed over it or the
// file gone is "session.replaced"; frames of its log overwritten beneath it
// are "session.damaged", found although every page was in memory.
TEST_F(StoreTest, TheEndOfARunFindsItsSessionReplacedOrDamaged) {
  struct Case {
    std::string name;
    std::function<void()> destroy;
    std::optional<std::string> code;
    std::string said;  // part of the message
  };
  const std::vector<Case> cases = {
      {"left alone", [] {}, std::nullopt, ""},
      {"garbage renamed over it",
       [&] {
         dir_.write("garbage", std::string(8192, '\xa5'));
         // The rename puts a different file at the path while the store still has the old one
         // open, so only comparing the path with the open file can show it.
         fs::rename(dir_.path() / "garbage", db_path());
       },
       "session.replaced", "it was replaced while the run ran"},
      {"removed", [&] { fs::remove(db_path()); }, "session.replaced", "it was removed or moved while the run ran"},
      {"its log's frames overwritten",
       [&] {
         const int fd = ::open((db_path() + "-wal").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const std::string garbage(4096, '\xa5');
         const off_t size = static_cast<off_t>(fs::file_size(db_path() + "-wal"));
         // A write-ahead log has a 32-byte header, then frames of a 24-byte header and one page,
         // here 4096 bytes. Pages therefore start at 56, 4176 and so on. With two frames the size
         // is 8272: the page at 4176 ends exactly there and is written, and the next offset stops
         // the loop. Frame headers stay as they were, so their checksums no longer fit the pages.
         for (off_t frame = 32 + 24; frame + 4096 <= size; frame += 24 + 4096) {
           ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), frame), 4096);
         }
         ::close(fd);
       },
       "session.damaged", "was damaged while the run ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SessionStore store = open_store();
    ASSERT_TRUE(session_claim_run(store, "run-a", 50, fingerprint_of(1), core::EffectId{1}));
    // Several commits leave frames in the log for the last case to overwrite.
    for (int n = 1; n <= 5; ++n) {
      ASSERT_TRUE(session_persist_result(store, sample_result("run-a", n), core::EffectId{2}));
    }
    c.destroy();
    // A fatal assertion inside the lambda returns only from the lambda, so the test has to look
    // for it and stop here.
    if (HasFatalFailure()) {
      return;
    }
    // The store is still open and holds its run, as at the end of a real one; an empty result
    // means nothing is wrong.
    const auto problem = session_check_held(store);
    if (!c.code) {
      EXPECT_FALSE(problem) << problem->message;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code, *c.code);
    EXPECT_NE(problem->message.find("the session database " + canonical_dir() + "/runs.db"), std::string::npos)
        << problem->message;
    EXPECT_NE(problem->message.find(c.said), std::string::npos) << problem->message;
  }
}

}  // namespace
}  // namespace zorbek::cli::session::testing
