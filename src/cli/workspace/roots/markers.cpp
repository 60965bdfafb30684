/*
 * Writes, reads and checks the small JSON marker files of a run root. Reading goes from a bounded
 * `pread` through the JSON tree and `record_fields` to typed fields, and a failure along that way
 * ends as an empty optional. The reopen functions compare a file with a `LeaseRecord` taken
 * earlier by `identify_workspace_lease`, by identity as well as content. Writing goes through
 * `create_marker_whole`, which gives the file its name last where unnamed files can be made. No
 * state is kept between calls; what lasts is in the files and in the locks on returned
 * descriptors.
 */
#include "cli/workspace/roots/markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "json/value.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Inclusive: 65,536 bytes are accepted and 65,537 are not.
constexpr std::size_t k_marker_limit = 65536;

// Accepts plain non-negative integers: 7 passes, while 7.0 and -7 give none.
std::optional<std::uint64_t> as_u64(const json::Value& value) {
  if (value.kind() != json::Kind::number) {
    return std::nullopt;
  }
  const json::Number& number = value.as_number();
  if (number.kind == json::Number::Kind::floating || number.negative) {
    return std::nullopt;  // a fraction, an exponent or a sign
  }
  // Read wider than the result, so that too large a number is refused instead of wrapped:
  // 18446744073709551616, one above the 64-bit maximum, gives none.
  auto magnitude = number.as_uint128();
  if (!magnitude || *magnitude > UINT64_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*magnitude);
}

std::optional<std::uint32_t> as_u32(const json::Value& value) {
  auto wide = as_u64(value);
  // Without this test the cast would turn 4294967296 into 0.
  if (!wide || *wide > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*wide);
}

std::optional<std::string> as_text(const json::Value& value) {
  if (value.kind() != json::Kind::string) {
    return std::nullopt;
  }
  return value.as_string();
}

// Takes "public_delivery" as well as {"public_delivery":null}. The name must match exactly, and an
// unknown owner gives none rather than a default.
std::optional<WorkspaceOwner> as_owner(const json::Value& value) {
  std::string_view text;
  if (value.kind() == json::Kind::string) {
    text = value.as_string();
  } else if (value.kind() == json::Kind::object && value.as_object().size() == 1 &&
             value.as_object()[0].value.is_null()) {
    text = value.as_object()[0].key;
  } else {
    return std::nullopt;
  }
  if (text == "public_execution") {
    return WorkspaceOwner::public_execution;
  }
  if (text == "public_delivery") {
    return WorkspaceOwner::public_delivery;
  }
  return std::nullopt;
}

// The field values of a record in field order, from the object form (every
// key exactly once, nothing else) or the array form.
std::optional<std::vector<const json::Value*>> record_fields(const json::Value& value,
                                                             std::initializer_list<std::string_view> keys) {
  // A null entry means the key has not been seen yet. The pointers lead into `value`, so they are
  // valid just as long as it lives.
  std::vector<const json::Value*> fields(keys.size(), nullptr);
  if (value.kind() == json::Kind::array) {
    // In the array form position alone tells the fields apart, so the length must match exactly.
    // Types are not looked at here; the `as_` helpers test them.
    if (value.as_array().size() != keys.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      fields[i] = &value.as_array()[i];
    }
    return fields;
  }
  if (value.kind() != json::Kind::object) {
    return std::nullopt;
  }
  // Looks up each member's place in `keys`. For the lease keys "owner" ends at index 3, and an
  // unknown key runs through to 4, the number of keys.
  for (const json::Member& member : value.as_object()) {
    std::size_t index = 0;
    for (const std::string_view key : keys) {
      if (key == member.key) {
        break;
      }
      ++index;
    }
    // The bound is tested first, because an unknown key's index lies past the end of `fields`.
    if (index == keys.size() || fields[index] != nullptr) {
      return std::nullopt;  // an unknown or repeated key
    }
    fields[index] = &member.value;
  }
  // Repeated and unknown keys are already refused, so a null left over here is a missing key.
  for (const json::Value* field : fields) {
    if (field == nullptr) {
      return std::nullopt;
    }
  }
  return fields;
}

std::optional<json::Value> parse_marker_value(std::string_view bytes) {
  // Checked here as well as in `pread_marker`, because the parse functions can be handed bytes
  // that did not come from there.
  if (bytes.size() > k_marker_limit) {
    return std::nullopt;
  }
  json::TextReader reader(bytes);
  auto value = json::read_tree(reader, json::Path::buffered);  // keeps repeated keys visible
  if (!value || !reader.finish()) {
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<std::string> pread_marker(platform::Sys& sys, int fd) {
  // One byte more than the limit, so that an oversized file shows itself: reading 65,537 bytes
  // means it is too long, and it is refused instead of cut short.
  std::string bytes(k_marker_limit + 1, '\0');
  auto got = platform::pread_full(sys, fd, bytes.data(), bytes.size(), 0);
  if (!got || *got > k_marker_limit) {
    return std::nullopt;
  }
  bytes.resize(*got);
  return bytes;
}

std::string join_path(std::string_view root, std::string_view name) { return fmt::format("{}/{}", root, name); }

// Opens a marker of the root read-write, checks it is a regular file of
// ours and that it holds `expected`.
std::expected<UniqueFd, WorkspaceError> reopen_marker(platform::Sys& sys, int root, std::string_view name,
                                                      const LeaseRecord& expected, std::string_view root_path,
                                                      std::string_view open_phrase, std::string_view owner_phrase,
                                                      bool lock) {
  // Used in error messages; the open itself goes by name under the `root` descriptor.
  const std::string path = join_path(root_path, name);
  auto opened = platform::open_file_at(sys, root, std::string(name), O_RDWR);
  if (!opened) {
    return std::unexpected(workspace_io_error(open_phrase, path, opened.error()));
  }
  // Type, owner, identity and content are all taken from the open descriptor, so they describe one
  // file even if the name is replaced meanwhile.
  auto status = platform::stat_fd(sys, opened->get());
  if (!status) {
    return std::unexpected(workspace_io_error(open_phrase, path, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(workspace_io_error(open_phrase, path, "managed entry is not a regular file"));
  }
  if (auto owned = platform::check_owned_by_current_user(sys, opened->get()); !owned) {
    return std::unexpected(workspace_io_error(owner_phrase, path, owned.error()));
  }
  // A copy with the same JSON has another inode and is refused here.
  if (platform::identity_of(*status) != expected.identity) {
    return std::unexpected(invalid_path(path));
  }
  // Locked before the marker is read, so that the content compared is what the file holds under
  // the lock. There is no waiting: a lock held elsewhere ends the call with EWOULDBLOCK.
  if (lock) {
    auto attempt = platform::try_lock_exclusive(sys, opened->get());
    if (!attempt) {
      return std::unexpected(workspace_io_error("lock workspace lease", path, attempt.error()));
    }
    if (*attempt == platform::LockAttempt::Busy) {
      return std::unexpected(workspace_io_error("lock workspace lease", path, IoError::os(EWOULDBLOCK)));
    }
  }
  // The identity is not enough, since a file can be rewritten in place and an inode number can be
  // used again after a deletion.
  auto marker = read_lease_marker(sys, opened->get());
  if (!marker || *marker != expected.marker) {
    return std::unexpected(invalid_path(path));
  }
  return std::move(*opened);
}

}  // namespace

// The order is write, sync, lock, name. The returned descriptor carries the lock if one was asked
// for, so closing it gives the lock up.
platform::IoResult<UniqueFd> create_marker_whole(platform::Sys& sys, int dir, const std::string& name,
                                                 std::string_view bytes, bool lock) {
  // With O_TMPFILE the path names a directory, here `dir` itself, and the new file has no entry in
  // it.
  const int fd = sys.openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool unnamed = fd >= 0;
  UniqueFd file(fd);
  // Taken on every failure of the open above, not just a missing O_TMPFILE; a more general problem
  // then shows up as the error of this second attempt. On this path the name exists from here on,
  // so a later failure can leave a partial file behind, which `write_cleanup_ready_marker`
  // replaces on its next call.
  if (!unnamed) {
    auto created = platform::create_managed_object(sys, dir, name, platform::ManagedCreateKind::ReadWriteFile);
    if (!created) {
      return std::unexpected(created.error());
    }
    file = std::move(*created);
  } else if (auto secured = platform::secure_managed_object(sys, file.get(), false); !secured) {
    return std::unexpected(secured.error());
  }
  if (auto put = platform::pwrite_full(sys, file.get(), bytes.data(), bytes.size(), 0); !put) {
    return std::unexpected(put.error());
  }
  // Synced before the link, so that the name does not appear ahead of content that has reached the
  // disk.
  if (sys.fsync(file.get()) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  // Locking before the link means that whoever opens the new name finds the file already locked.
  if (lock) {
    auto attempt = platform::try_lock_exclusive(sys, file.get());
    if (!attempt) {
      return std::unexpected(attempt.error());
    }
    if (*attempt == platform::LockAttempt::Busy) {
      return std::unexpected(IoError::os(EWOULDBLOCK));
    }
  }
  if (unnamed) {
    const std::string proc = fmt::format("/proc/self/fd/{}", file.get());
    // The /proc entry is a symbolic link to the open file, and AT_SYMLINK_FOLLOW makes the link
    // point at that file instead of at the /proc entry. `linkat` does not replace an existing name
    // but fails with EEXIST.
    if (sys.linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(IoError::os(errno));
    }
  }
  return file;
}

// Every value other than `public_execution` becomes "public_delivery", so a new owner needs a
// branch here and in `as_owner`.
std::string_view workspace_owner_text(WorkspaceOwner owner) {
  return owner == WorkspaceOwner::public_execution ? "public_execution" : "public_delivery";
}

// The doubled braces print as single ones. Schema 1, run "r1", time 1700000000 and owner
// `public_execution` give
// {"schema":1,"run_id":"r1","created_unix_seconds":1700000000,"owner":"public_execution"} and a
// line feed.
std::string lease_marker_bytes(const LeaseMarker& marker) {
  return fmt::format("{{\"schema\":{},\"run_id\":\"{}\",\"created_unix_seconds\":{},\"owner\":\"{}\"}}\n",
                     marker.schema, marker.run_id, marker.created_unix_seconds, workspace_owner_text(marker.owner));
}

// Device and inode are written as plain decimal integers, the form `as_u64` reads back.
std::string cleanup_ready_marker_bytes(const CleanupReadyMarker& marker) {
  return fmt::format("{{\"schema\":{},\"run_id\":\"{}\",\"owner\":\"{}\",\"lease_device\":{},\"lease_inode\":{}}}\n",
                     marker.schema, marker.run_id, workspace_owner_text(marker.owner), marker.lease_device,
                     marker.lease_inode);
}

std::optional<LeaseMarker> parse_lease_marker(std::string_view bytes) {
  auto value = parse_marker_value(bytes);
  if (!value) {
    return std::nullopt;
  }
  // The order of this list fixes the indices used below and the meaning of the array form, so the
  // two must change together.
  auto fields = record_fields(*value, {"schema", "run_id", "created_unix_seconds", "owner"});
  if (!fields) {
    return std::nullopt;
  }
  // Any 32-bit schema number is accepted here; `heartbeat_is_stale` is where schema 1 is demanded.
  auto schema = as_u32(*(*fields)[0]);
  auto run_id = as_text(*(*fields)[1]);
  auto created = as_u64(*(*fields)[2]);
  auto owner = as_owner(*(*fields)[3]);
  if (!schema || !run_id || !created || !owner) {
    return std::nullopt;
  }
  return LeaseMarker{*schema, std::move(*run_id), *created, *owner};
}

std::optional<CleanupReadyMarker> parse_cleanup_ready_marker(std::string_view bytes) {
  auto value = parse_marker_value(bytes);
  if (!value) {
    return std::nullopt;
  }
  // The owner is field 2 here, not 3 as in the lease marker.
  auto fields = record_fields(*value, {"schema", "run_id", "owner", "lease_device", "lease_inode"});
  if (!fields) {
    return std::nullopt;
  }
  auto schema = as_u32(*(*fields)[0]);
  auto run_id = as_text(*(*fields)[1]);
  auto owner = as_owner(*(*fields)[2]);
  auto device = as_u64(*(*fields)[3]);
  auto inode = as_u64(*(*fields)[4]);
  if (!schema || !run_id || !owner || !device || !inode) {
    return std::nullopt;
  }
  return CleanupReadyMarker{*schema, std::move(*run_id), *owner, *device, *inode};
}

std::optional<LeaseMarker> read_lease_marker(platform::Sys& sys, int fd) {
  auto bytes = pread_marker(sys, fd);
  return bytes ? parse_lease_marker(*bytes) : std::nullopt;
}

std::optional<CleanupReadyMarker> read_cleanup_ready_marker(platform::Sys& sys, int root) {
  // A file that is not regular or not ours also reads as no marker, so
  // `write_cleanup_ready_marker` treats it as something to replace.
  auto opened = open_cleanup_lease(sys, root, k_cleanup_ready_name);
  if (!opened) {
    return std::nullopt;
  }
  auto bytes = pread_marker(sys, opened->get());
  return bytes ? parse_cleanup_ready_marker(*bytes) : std::nullopt;
}

// Takes no lock, so it can open a lease that its owner holds locked. Errors carry the bare name,
// as the root's path is not passed in.
std::expected<UniqueFd, WorkspaceError> open_cleanup_lease(platform::Sys& sys, int root, std::string_view name) {
  auto opened = platform::open_file_at(sys, root, std::string(name), O_RDONLY);
  if (!opened) {
    return std::unexpected(workspace_io_error("open cleanup lease", name, opened.error()));
  }
  auto status = platform::stat_fd(sys, opened->get());
  if (!status) {
    return std::unexpected(workspace_io_error("open cleanup lease", name, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(workspace_io_error("open cleanup lease", name, "managed entry is not a regular file"));
  }
  if (auto owned = platform::check_owned_by_current_user(sys, opened->get()); !owned) {
    return std::unexpected(workspace_io_error("verify cleanup lease owner", name, owned.error()));
  }
  return std::move(*opened);
}

// The result is what the reopen functions expect later. It has to come from the same file: the
// lease and the heartbeat share their content but not their inode.
std::expected<LeaseRecord, WorkspaceError> identify_workspace_lease(platform::Sys& sys, int fd, std::string_view path) {
  auto identity = platform::identity_fd(sys, fd);
  if (!identity) {
    return std::unexpected(workspace_io_error("identify workspace lease", path, identity.error()));
  }
  auto marker = read_lease_marker(sys, fd);
  if (!marker) {
    return std::unexpected(invalid_path(path));
  }
  return LeaseRecord{std::move(*marker), *identity};
}

// The lock conflicts with one held through another open of the lease, even in this process, so the
// earlier descriptor must be closed first.
std::expected<UniqueFd, WorkspaceError> reopen_workspace_lease(platform::Sys& sys, int root,
                                                               const LeaseRecord& expected,
                                                               std::string_view root_path) {
  return reopen_marker(sys, root, k_lease_name, expected, root_path, "reopen workspace lease",
                       "verify workspace lease owner", true);
}

// `expected` must be the heartbeat's own record; the lease's record would fail the identity check.
std::expected<UniqueFd, WorkspaceError> reopen_workspace_heartbeat(platform::Sys& sys, int root,
                                                                   const LeaseRecord& expected,
                                                                   std::string_view root_path) {
  return reopen_marker(sys, root, k_heartbeat_name, expected, root_path, "reopen workspace heartbeat",
                       "verify workspace heartbeat owner", false);
}

// One second is 10,000,000 units, and what is left below 100 nanoseconds is dropped: 1 second and
// 250 nanoseconds add 10,000,002 to the epoch constant.
std::int64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  return k_unix_epoch_filetime + seconds * 10'000'000 + nanoseconds / 100;
}

// Doubt counts as alive: a heartbeat that is missing, unreadable or of another run gives false, so
// a true result always rests on a matching marker and its time.
bool heartbeat_is_stale(platform::Sys& sys, int root, const LeaseMarker& lease, std::int64_t now) {
  auto opened = open_cleanup_lease(sys, root, k_heartbeat_name);
  if (!opened) {
    return false;
  }
  auto heartbeat = read_lease_marker(sys, opened->get());
  if (!heartbeat || lease.schema != 1 || heartbeat->schema != 1 || heartbeat->run_id != lease.run_id ||
      heartbeat->owner != lease.owner) {
    return false;
  }
  auto status = platform::stat_fd(sys, opened->get());
  if (!status) {
    return false;
  }
  const std::int64_t written = filetime_from_unix(status->st_mtim.tv_sec, status->st_mtim.tv_nsec);
  // Signed overflow is undefined, so a time too close to the maximum is turned away before the
  // addition.
  if (written > INT64_MAX - k_heartbeat_stale_after) {
    return false;
  }
  // The bound is inclusive: 864,000,000,000 units after the write is stale, one unit less is not.
  // A modification time in the future gives false.
  return now >= written + k_heartbeat_stale_after;
}

std::expected<void, WorkspaceError> write_cleanup_ready_marker(platform::Sys& sys, int root, std::string_view root_path,
                                                               std::string_view run_id, WorkspaceOwner owner,
                                                               const platform::ManagedObjectIdentity& lease) {
  const std::string path = join_path(root_path, k_cleanup_ready_name);
  const std::string name(k_cleanup_ready_name);
  const CleanupReadyMarker record{1, std::string(run_id), owner, lease.device, lease.inode};
  // Makes a repeated call harmless: a marker equal in all its fields is left untouched. One that
  // names another lease inode differs and is replaced.
  if (auto present = read_cleanup_ready_marker(sys, root); present && *present == record) {
    return {};
  }
  // Asks for the name itself, because a file that could not be read as a marker still occupies it
  // and would make the creation fail.
  if (auto status = platform::stat_at(sys, root, name); status) {
    // A stale or partial marker: removed by identity before the new one.
    auto removed = platform::remove_child_by_identity(sys, root, name, platform::identity_of(*status));
    if (!removed) {
      return std::unexpected(workspace_io_error("remove partial workspace marker", path, removed.error()));
    }
  } else if (!status.error().is_os(ENOENT)) {
    return std::unexpected(workspace_io_error("open partial workspace marker", path, status.error()));
  }
  // No lock is asked for. If something takes the name after the check above, the creation fails
  // and the error is returned instead of overwriting it.
  if (auto created = create_marker_whole(sys, root, name, cleanup_ready_marker_bytes(record), false); !created) {
    return std::unexpected(workspace_io_error("create workspace marker", path, created.error()));
  }
  return {};
}

}  // namespace zorbek::cli::workspace
