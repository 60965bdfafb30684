/*
 * Pins down the JSON markers kept in a run root: their exact bytes, what the parser tolerates, and
 * how they decide staleness, cleanup readiness and lease ownership. Files are placed in a
 * temporary directory and then reached through a descriptor of that directory, as the functions
 * under test expect. The lease test goes in order from opening and identifying the file to
 * reopening it under a lock, because the recorded identity and content are what the reopen is
 * checked against.
 */
#include "cli/workspace/roots/markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;

const LeaseMarker k_lease{1, "0b7d6f1e-3c2a-4d5e-8f90-123456789abc", 1700000000, WorkspaceOwner::public_delivery};

TEST(Markers, ByteFormAndReadingRules) {
  const std::string written = lease_marker_bytes(k_lease);
  // Key order, spacing and the closing newline are all fixed on writing, while the reader below
  // accepts other layouts.
  EXPECT_EQ(written,
            "{\"schema\":1,\"run_id\":\"0b7d6f1e-3c2a-4d5e-8f90-123456789abc\",\"created_unix_seconds\":1700000000,"
            "\"owner\":\"public_delivery\"}\n");
  EXPECT_EQ(parse_lease_marker(written), k_lease);
  const std::string id = "\"0b7d6f1e-3c2a-4d5e-8f90-123456789abc\"";
  struct Row {
    std::string text;
    bool readable;
  };
  // Keys may come in another order, and the fields may also be a plain array with the owner as a
  // one-key object. A missing, repeated or unknown key is refused, as is an unknown owner or a
  // negative time. Schema 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, so
  // it must be rejected and not wrap to 0.
  const std::vector<Row> rows = {
      {"{\"owner\":\"public_delivery\",\"created_unix_seconds\":1700000000,\"run_id\":" + id + ",\"schema\":1}", true},
      {"[1," + id + ",1700000000,{\"public_delivery\":null}]\r\n", true},
      {"{\"schema\":1,\"run_id\":" + id + ",\"created_unix_seconds\":1700000000}", false},
      {"{\"schema\":1,\"schema\":1,\"run_id\":" + id +
           ",\"created_unix_seconds\":1700000000,\"owner\":\"public_delivery\"}",
       false},
      {"{\"schema\":1,\"x\":0,\"run_id\":" + id + ",\"created_unix_seconds\":1700000000,\"owner\":\"public_delivery\"}",
       false},
      {"{\"schema\":4294967296,\"run_id\":" + id + ",\"created_unix_seconds\":1,\"owner\":\"public_delivery\"}", false},
      {"{\"schema\":1,\"run_id\":" + id + ",\"created_unix_seconds\":-1,\"owner\":\"public_delivery\"}", false},
      {"{\"schema\":1,\"run_id\":" + id + ",\"created_unix_seconds\":1,\"owner\":\"someone\"}", false},
      {written + "x", false},
      {written.substr(0, written.size() - 2) + std::string(65536 - written.size() + 1, ' ') + "}", true},
      {written.substr(0, written.size() - 2) + std::string(65536 - written.size() + 2, ' ') + "}", false},
      {"{", false},
  };
  // The two padded rows test the size limit. Dropping the last two characters, adding 65536 - size
  // + 1 spaces and one brace gives exactly 65536 bytes, which is accepted; one more space gives
  // 65537, which is not.
  for (const Row& row : rows) {
    EXPECT_EQ(parse_lease_marker(row.text).has_value(), row.readable) << row.text.substr(0, 120);
  }
}

TEST(Markers, HeartbeatStalenessBoundaryIsExact) {
  testing::TempDir dir;
  dir.write(".zorbek-heartbeat.json", lease_marker_bytes(k_lease));
  platform::Sys& sys = platform::real_sys();
  auto root = platform::open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  auto heartbeat = platform::open_file_at(sys, root->get(), ".zorbek-heartbeat.json", O_WRONLY);
  ASSERT_TRUE(heartbeat);
  // UTIME_OMIT leaves the access time alone, so only the modification time is set, to a known
  // instant with a nanosecond part.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500}};
  ASSERT_EQ(::futimens(heartbeat->get(), times), 0);
  const std::int64_t written = filetime_from_unix(1700000000, 500);
  // An age equal to the limit already counts as stale, and one unit less does not.
  EXPECT_TRUE(heartbeat_is_stale(sys, root->get(), k_lease, written + k_heartbeat_stale_after));
  EXPECT_FALSE(heartbeat_is_stale(sys, root->get(), k_lease, written + k_heartbeat_stale_after - 1));
  LeaseMarker other = k_lease;
  other.created_unix_seconds = 5;  // not compared
  EXPECT_TRUE(heartbeat_is_stale(sys, root->get(), other, written + k_heartbeat_stale_after));
  // Age alone is not enough: a heartbeat naming another owner is not treated as this lease's stale
  // heartbeat.
  other.owner = WorkspaceOwner::public_execution;
  EXPECT_FALSE(heartbeat_is_stale(sys, root->get(), other, written + k_heartbeat_stale_after));

  testing::TempDir with_dir;
  // With a directory in the heartbeat's place there is no marker to read, and the answer stays not
  // stale even at the largest possible time. Doubt therefore counts in favour of keeping the root.
  fs::create_directory(with_dir.path() / ".zorbek-heartbeat.json");
  auto root2 = platform::open_directory_path(sys, with_dir.path().string());
  ASSERT_TRUE(root2);
  EXPECT_FALSE(heartbeat_is_stale(sys, root2->get(), k_lease, INT64_MAX));
}

TEST(Markers, CleanupReadyIsWrittenOnceAndReplacedWhenTornOrDifferent) {
  testing::TempDir dir;
  platform::Sys& sys = platform::real_sys();
  auto root = platform::open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  // An invented identity suffices because the marker records the device and inode it is given.
  const platform::ManagedObjectIdentity lease{7, 9};
  ASSERT_TRUE(write_cleanup_ready_marker(sys, root->get(), "r", k_lease.run_id, k_lease.owner, lease));
  const fs::path marker = dir.path() / ".zorbek-cleanup-ready.json";
  const auto first_inode = fs::hard_link_count(marker);
  struct stat before {};
  ASSERT_EQ(::stat(marker.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0600U);
  ASSERT_TRUE(write_cleanup_ready_marker(sys, root->get(), "r", k_lease.run_id, k_lease.owner, lease));
  struct stat same {};
  ASSERT_EQ(::stat(marker.c_str(), &same), 0);
  // An unchanged inode shows that a repeat with equal content did not swap in a new file.
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(first_inode, 1U);

  // Only the lease inode differs, 10 in place of 9, and that is enough for the marker to be
  // rewritten.
  ASSERT_TRUE(write_cleanup_ready_marker(sys, root->get(), "r", k_lease.run_id, k_lease.owner, {7, 10}));
  EXPECT_EQ(read_cleanup_ready_marker(sys, root->get()), (CleanupReadyMarker{1, k_lease.run_id, k_lease.owner, 7, 10}));

  // A lone brace cannot be parsed; the writer must replace it and not fail on it.
  dir.write(".zorbek-cleanup-ready.json", "{");
  ASSERT_TRUE(write_cleanup_ready_marker(sys, root->get(), "r", k_lease.run_id, k_lease.owner, lease));
  EXPECT_EQ(read_cleanup_ready_marker(sys, root->get()), (CleanupReadyMarker{1, k_lease.run_id, k_lease.owner, 7, 9}));
}

TEST(Markers, ReopenedLeaseIsLockedAndProvenByIdentityAndContent) {
  testing::TempDir dir;
  dir.write(".zorbek-lease.json", lease_marker_bytes(k_lease));
  platform::Sys& sys = platform::real_sys();
  auto root = platform::open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  auto reader = open_cleanup_lease(sys, root->get(), k_lease_name);
  ASSERT_TRUE(reader);
  auto record = identify_workspace_lease(sys, reader->get(), "lease");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->marker, k_lease);

  // The reader descriptor is still open here, so merely having the lease open does not block
  // taking its lock.
  auto held = reopen_workspace_lease(sys, root->get(), *record, "root");
  ASSERT_TRUE(held) << workspace_error_debug(held.error());
  EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
  // The lock conflicts even between two opens in one process, and the second attempt returns an
  // error without waiting.
  auto second = reopen_workspace_lease(sys, root->get(), *record, "root");
  ASSERT_FALSE(second);
  EXPECT_EQ(std::get<WorkspaceError::Io>(second.error().value).operation, "lock workspace lease");

  LeaseRecord wrong = *record;
  wrong.marker.run_id = "other";
  // The held lock has to go first; otherwise the next call would stop at locking and never reach
  // the content comparison. The file is the same one as before, so only the changed run id can
  // cause the refusal.
  held->close();
  auto mismatch = reopen_workspace_lease(sys, root->get(), wrong, "root");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), invalid_path("root/.zorbek-lease.json"));
}

}  // namespace
}  // namespace zorbek::cli::workspace
