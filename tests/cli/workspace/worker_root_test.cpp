/*
 * Checks how worker paths are resolved, read, listed and removed beneath an opened root, using
 * real temporary directories. A test builds its entries, opens the root as a capability and hands
 * that capability to the functions under test. What they return is compared with the expected
 * value or kind of error, and in the removal tests also with what is left on disk. Two tests open
 * the root through a `FaultySys`, which counts system calls or makes a chosen one fail, so it has
 * to be in place before the root is opened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_root.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using E = WorkspaceError;

// The capability keeps a pointer to `sys` and later operations go through it, so a substitute must
// outlive the capability returned here.
WorkerRootCapability open_root(const fs::path& path, platform::Sys& sys = platform::real_sys()) {
  auto cap = open_worker_root(path.string(), sys);
  EXPECT_TRUE(cap.has_value());
  return std::move(*cap);
}

bool is_invalid_path(const WorkspaceError& error) { return std::holds_alternative<E::InvalidPath>(error.value); }

// For any other kind of error this gives the debug text, so a failed comparison shows which error
// came instead of the expected operation.
std::string io_operation(const WorkspaceError& error) {
  const auto* io = std::get_if<E::Io>(&error.value);
  return io ? io->operation : workspace_error_debug(error);
}

TEST(WorkerRoot, MalformedPathsAreRefusedBeforeTheDisk) {
  testing::TempDir dir;
  zorbek::testing::FaultySys sys;
  auto cap = open_root(dir.path(), sys);
  // Counted after the root is opened, so the comparison at the end covers the refused paths alone.
  const auto opens = sys.calls(platform::SysCall::Open);
  // One path for each malformed shape: empty, backslash, colon, empty component, dot, dot-dot,
  // absolute and trailing slash. Creation is allowed in the call, so a path let through by mistake
  // would reach the disk and raise the count of opens.
  for (const char* path : {"", "a\\b", "a:b", "a//b", "./a", "a/..", "/a", "a/"}) {
    auto parent = resolve_worker_parent(cap, path, true);
    ASSERT_FALSE(parent) << path;
    EXPECT_EQ(parent.error(), invalid_path(path));
  }
  EXPECT_EQ(sys.calls(platform::SysCall::Open), opens);
}

TEST(WorkerRoot, ResolutionCreatesLevelsAndRefusesLinks) {
  testing::TempDir dir;
  auto cap = open_root(dir.path());
  auto one = resolve_worker_parent(cap, "top.py", false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->final_name, "top.py");

  // At mode 0555 an ordinary user cannot create entries in the directory, so making `a/b/c` below
  // it shows that resolution copes with a read-only level.
  fs::create_directory(dir.path() / "ro");
  ::chmod((dir.path() / "ro").c_str(), 0555);
  auto deep = resolve_worker_parent(cap, "ro/a/b/c/file.py", true);
  ASSERT_TRUE(deep) << workspace_error_debug(deep.error());
  EXPECT_EQ(deep->final_name, "file.py");
  EXPECT_TRUE(fs::is_directory(dir.path() / "ro/a/b/c"));

  // The link's target lies inside the root and is a real directory, yet it is still refused: a
  // link as a component is the error, wherever it leads.
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto through_link = resolve_worker_parent(cap, "link/x.py", true);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(is_invalid_path(through_link.error()));

  // The root itself may be reached through a link.
  EXPECT_TRUE(open_worker_root((dir.path() / "link").string()));
  auto not_dir = open_worker_root((dir.path() / "missing").string());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(io_operation(not_dir.error()), "open worker root");

  // Unlike resolving a parent, which leaves the final name uncreated, this makes the last
  // component a directory too. The probe name must not remain in it afterwards.
  EXPECT_TRUE(ensure_worker_directory(cap, "real/x/y"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "real/x/y"));
  EXPECT_FALSE(fs::exists(dir.path() / "real/x/y/.zorbek-directory-probe"));
}

TEST(WorkerRoot, AbsenceAndReads) {
  testing::TempDir dir;
  dir.write("pkg/mod.py", "x = 1\n");
  dir.write("empty.py", "");
  dir.write("one.py", "1");
  fs::create_directory(dir.path() / "pkg/sub.py");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.py").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pkg/mod.py", dir.path() / "link.py");
  auto cap = open_root(dir.path());

  struct AbsentRow {
    const char* path;
    bool absent;
  };
  // A missing parent directory counts as absence, not as an error, while a directory in the file's
  // place counts as present.
  for (const AbsentRow row : {AbsentRow{"pkg/mod.py", false}, AbsentRow{"pkg/none.py", true},
                              AbsentRow{"nodir/none.py", true}, AbsentRow{"pkg/sub.py", false}}) {
    auto absent = worker_file_absent(cap, row.path);
    ASSERT_TRUE(absent) << row.path;
    EXPECT_EQ(*absent, row.absent) << row.path;
  }

  auto content = worker_root_read_file(cap, "pkg/mod.py");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, (WorkerFileRead{WorkerFileRead::Kind::Content, "x = 1\n"}));
  // A missing file is a successful result of kind `Missing`; only entries that exist but are not
  // regular files give an error.
  auto missing = worker_root_read_file(cap, "nodir/mod.py");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, WorkerFileRead::Kind::Missing);
  // A directory, a FIFO (never blocking) and a link are not files.
  for (const char* path : {"pkg/sub.py", "fifo.py", "link.py"}) {
    auto read = worker_root_read_file(cap, path);
    ASSERT_FALSE(read) << path;
    EXPECT_TRUE(is_invalid_path(read.error())) << workspace_error_debug(read.error());
  }

  // The limit is inclusive: zero bytes pass a limit of 0, one byte fails it, and one byte passes a
  // limit of 1.
  EXPECT_TRUE(worker_root_read_file_bounded(cap, "empty.py", 0));
  auto over = worker_root_read_file_bounded(cap, "one.py", 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(workspace_error_message(over.error()),
            "read hierarchy input failed for one.py: exception hierarchy source byte limit exceeded");
  auto exact = worker_root_read_file_bounded(cap, "one.py", 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes, "1");

  auto digest = hash_worker_file(cap, "pkg/mod.py");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, util::blake3("x = 1\n"));
}

TEST(WorkerRoot, MutationTargetReopenChecksIdentity) {
  testing::TempDir dir;
  dir.write("m.py", "a\n");
  auto cap = open_root(dir.path());
  auto target = open_mutation_target(cap, "m.py");
  ASSERT_TRUE(target);
  auto same = reopen_mutation_target(*cap.sys, target->read.get(), target->parent.handle.get(),
                                     target->parent.final_name, "m.py");
  EXPECT_TRUE(same);

  // `target` still holds the removed file open, so its inode cannot be reused and the new `m.py`
  // is sure to have another identity, though its name is the same.
  fs::remove(dir.path() / "m.py");
  dir.write("m.py", "b\n");
  auto replaced = reopen_mutation_target(*cap.sys, target->read.get(), target->parent.handle.get(),
                                         target->parent.final_name, "m.py");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is_invalid_path(replaced.error()));

  auto parent = resolve_worker_parent(cap, "gone.py", false);
  ASSERT_TRUE(parent);
  // No file under the name is a success holding an empty optional, so callers must check both
  // levels.
  auto none = open_existing_worker_file(*cap.sys, parent->handle.get(), parent->final_name, "gone.py");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Drops the status of each entry and keeps the order of the enumeration, which the sorting test
// relies on.
std::expected<std::vector<WorkerTreeEntry>, WorkspaceError> listing_of(const WorkerRootCapability& cap) {
  auto stated = enumerate_worker_tree_with_status(cap);
  if (!stated) {
    return std::unexpected(stated.error());
  }
  std::vector<WorkerTreeEntry> entries;
  for (auto& one : *stated) {
    entries.push_back(std::move(one.entry));
  }
  return entries;
}

// Removes every entry of the root, leaving the root.
WorkspaceResult<void> empty_root(const WorkerRootCapability& cap) {
  for (const auto& entry : fs::directory_iterator(cap.root_path)) {
    const std::string name = entry.path().filename().string();
    // Stops at the first failure and leaves the remaining entries in place, so a caller may try
    // again.
    if (auto removed = remove_worker_path(cap, name, name); !removed) {
      return removed;
    }
  }
  return {};
}

TEST(WorkerTree, EnumerationSortsByComponentsAndNeverEntersLinks) {
  testing::TempDir outside;
  outside.write("secret.txt", "s");
  testing::TempDir dir;
  dir.write("a/x.py", "");
  dir.write("a-b", "");
  dir.write("a.b", "");
  fs::create_directory_symlink(outside.path(), dir.path() / "a/out");
  dir.write(std::string("bad\xff") + "/f.py", "");
  auto cap = open_root(dir.path());
  auto listed = listing_of(cap);
  ASSERT_TRUE(listed) << workspace_error_debug(listed.error());
  std::vector<std::string> order;
  for (const auto& entry : *listed) {
    order.push_back(entry.relative_path.value_or("<none>"));
  }
  // Comparing whole strings would put `a-b` and `a.b` before `a/out`, since `-` and `.` are
  // smaller bytes than `/`. Comparing by components keeps everything below `a` directly after it.
  // `a/out` appears without `secret.txt` because the link is listed but not followed.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/out", "a/x.py", "a-b", "a.b", "<none>", "<none>"}));
  EXPECT_EQ((*listed)[1].kind, WorkerEntryKind::Other);
  EXPECT_EQ((*listed)[2].kind, WorkerEntryKind::File);
  EXPECT_EQ((*listed)[0].kind, WorkerEntryKind::Directory);
}

TEST(WorkerTree, RemovalDefeatsLockedDirectoriesAndStaysInside) {
  testing::TempDir outside;
  outside.write("keep/secret.txt", "s");
  testing::TempDir dir;
  dir.write("w/ro/file.py", "x");
  dir.write("w/closed/inner/f.py", "y");
  dir.write("w/rofile.py", "z");
  // Both links lead out of the root, one to a directory and one to a file. Removal has to unlink
  // them without touching their targets, which the read of `secret.txt` confirms.
  fs::create_directory_symlink(outside.path() / "keep", dir.path() / "w/ro/escape");
  fs::create_symlink(outside.path() / "keep/secret.txt", dir.path() / "w/filelink");
  ::chmod((dir.path() / "w/rofile.py").c_str(), 0444);
  ::chmod((dir.path() / "w/ro/file.py").c_str(), 0444);
  ::chmod((dir.path() / "w/ro").c_str(), 0555);
  ::chmod((dir.path() / "w/closed/inner").c_str(), 0000);
  ::chmod((dir.path() / "w/closed").c_str(), 0000);
  // An ordinary user can neither list a directory of mode 0000 nor unlink from one of mode 0555,
  // so emptying this root requires removal to open up such directories on its way.
  auto cap = open_root(dir.path() / "w");
  auto emptied = empty_root(cap);
  ASSERT_TRUE(emptied) << workspace_error_debug(emptied.error());
  EXPECT_TRUE(fs::is_empty(dir.path() / "w"));
  EXPECT_EQ(outside.read("keep/secret.txt"), "s");

  auto root = open_root(dir.path());
  // Removing something that is not there succeeds, even when its parent is missing as well.
  EXPECT_TRUE(remove_worker_path(root, "w/never/there", std::nullopt));
  EXPECT_TRUE(remove_worker_path(root, "w", "w"));
  EXPECT_FALSE(fs::exists(dir.path() / "w"));
}

TEST(WorkerTree, DepthLimitIsExact) {
  testing::TempDir dir;
  std::string deep = "t";
  // `t` and 127 times `/d` make 128 levels, the deepest tree accepted. Adding `x` makes 129, which
  // both listing and removal refuse.
  for (int i = 1; i < 128; ++i) {
    deep += "/d";
  }
  fs::create_directories(dir.path() / deep);
  auto cap = open_root(dir.path());
  ASSERT_TRUE(listing_of(cap));
  fs::create_directory(dir.path() / deep / "x");
  auto too_deep = listing_of(cap);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(std::holds_alternative<E::TreeDepthExceeded>(too_deep.error().value));
  auto refused = remove_worker_path(cap, "t", "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<E::TreeDepthExceeded>(refused.error().value));
  fs::remove(dir.path() / deep / "x");
  EXPECT_TRUE(remove_worker_path(cap, "t", "t"));
  EXPECT_FALSE(fs::exists(dir.path() / "t"));
}

TEST(WorkerTree, InjectedFailuresBecomeTheirOperations) {
  testing::TempDir dir;
  dir.write("a/b.py", "");
  zorbek::testing::FaultySys sys;
  auto cap = open_root(dir.path(), sys);
  // The first directory read succeeds and the second fails, so the listing must return the error
  // and not the entries gathered until then.
  sys.fail_nth(platform::SysCall::Getdents, 2, EIO);
  auto listed = listing_of(cap);
  ASSERT_FALSE(listed);
  EXPECT_EQ(io_operation(listed.error()), "enumerate worker directory");

  sys.fail_nth(platform::SysCall::Unlink, 1, EIO);
  auto removed = empty_root(cap);
  ASSERT_FALSE(removed);
  EXPECT_EQ(io_operation(removed.error()), "remove worker file");
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
  // The injected failure applies to one unlink only, so the same capability can finish the removal
  // on a second try.
  EXPECT_TRUE(empty_root(cap));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zorbek::cli::workspace
