#include "cli/workspace/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/added_attributes.hpp"
#include "platform/fd/handle_ops.hpp"

namespace zorbek::cli::workspace {
namespace {

using platform::IoError;
using platform::Sys;
using platform::UniqueFd;

constexpr mode_t k_mode_bits = 07777;

bool add_checked(std::uint64_t& total, std::uint64_t n) {
  if (total > UINT64_MAX - n) {
    return false;
  }
  total += n;
  return true;
}

// Reads `fd` from `start` to its end, calling `chunk(bytes, n, offset)` for
// each chunk; a failed read is `Io` `operation` with `path`. A chunk shorter
// than the buffer is the last: the full-range read only stops short at the
// end of the file.
template <typename Chunk>
WorkspaceResult<std::uint64_t> read_chunks(Sys& sys, int fd, std::string_view operation, std::string_view path,
                                           std::uint64_t start, Chunk&& chunk) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(k_copy_chunk_bytes);
  std::uint64_t offset = start;
  for (;;) {
    auto got = platform::pread_full(sys, fd, buffer.get(), k_copy_chunk_bytes, offset);
    if (!got) {
      return std::unexpected(workspace_io_error(operation, path, got.error()));
    }
    if (*got == 0) {
      return offset;
    }
    if (auto done = chunk(static_cast<const char*>(buffer.get()), *got, offset); !done) {
      return std::unexpected(done.error());
    }
    if (!add_checked(offset, *got)) {
      return std::unexpected(copy_size_overflow());
    }
    if (*got < k_copy_chunk_bytes) {
      return offset;
    }
  }
}

// The existing worker file at `name` opened for writing: a read-only one is
// made writable first, and loses what a test may have added to it beyond
// its bytes and mode (see `platform::carries_added_attributes`; `model` is
// the snapshot file, whose flags it gets) before it is opened for writing,
// which a file left immutable or append-only would refuse; anything but a
// regular file of one link is refused.
// Its bytes stay until the new content is written over them and the length
// is set (freeing blocks only past the new end: on a filesystem that
// discards freed blocks, emptying first costs milliseconds per file).
WorkspaceResult<UniqueFd> open_worker_file_for_write(Sys& sys, int parent, const std::string& name,
                                                     std::string_view path, int model) {
  auto existing = open_existing_worker_file(sys, parent, name, path);
  if (!existing) {
    return std::unexpected(existing.error());
  }
  if (*existing) {
    if (auto put = platform::put_flags_back(sys, (*existing)->get(), model); !put) {
      return std::unexpected(workspace_io_error("restore worker attributes", path, put.error()));
    }
    if (auto cleared = clear_worker_file_readonly(sys, (*existing)->get(), path); !cleared) {
      return std::unexpected(cleared.error());
    }
    if (auto removed = platform::remove_user_attributes(sys, (*existing)->get()); !removed) {
      return std::unexpected(workspace_io_error("restore worker attributes", path, removed.error()));
    }
    if (auto put = platform::put_acls_back(sys, (*existing)->get(), model); !put) {
      return std::unexpected(workspace_io_error("restore worker attributes", path, put.error()));
    }
  }
  if (auto valid = validate_worker_entry_name(name, path); !valid) {
    return std::unexpected(valid.error());
  }
  auto opened = platform::open_file_at(sys, parent, name, O_WRONLY | O_CREAT, 0600);
  if (!opened) {
    if (is_stopped_on_link(opened.error())) {
      return std::unexpected(invalid_path(path));
    }
    return std::unexpected(workspace_io_error("write worker file", path, opened.error()));
  }
  auto regular = ensure_regular_worker_file(sys, std::move(*opened), path);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  auto status = platform::stat_fd(sys, regular->get());
  if (!status) {
    return std::unexpected(workspace_io_error("write worker file", path, status.error()));
  }
  if (status->st_nlink > 1) {
    // A hard link would carry the write out to a file that is not ours.
    return std::unexpected(workspace_io_error("write worker file", path, "worker file has more than one link"));
  }
  return std::move(*regular);
}

// A new worker file at `name`, created exclusively: a regular file of one
// link and empty, so none of the checks of an existing file apply. None when
// something already stands at the name.
WorkspaceResult<std::optional<UniqueFd>> create_fresh_worker_file(Sys& sys, int parent, const std::string& name,
                                                                  std::string_view path, mode_t mode) {
  if (auto valid = validate_worker_entry_name(name, path); !valid) {
    return std::unexpected(valid.error());
  }
  auto opened = platform::open_file_at(sys, parent, name, O_WRONLY | O_CREAT | O_EXCL, mode & k_mode_bits);
  if (!opened) {
    if (opened.error().is_os(EEXIST)) {
      return std::optional<UniqueFd>();
    }
    return std::unexpected(workspace_io_error("write worker file", path, opened.error()));
  }
  return std::optional<UniqueFd>(std::move(*opened));
}

// Gives the file just created and written at `fd` the permission bits
// `mode`, which it was created with: only the umask, a default ACL of its
// directory or the write itself (which drops set-user-ID) can have changed
// them, so one inspection spares most files a change of mode.
platform::IoResult<void> settle_created_mode(Sys& sys, int fd, mode_t mode) {
  auto status = platform::stat_fd(sys, fd);
  if (!status) {
    return std::unexpected(status.error());
  }
  if ((status->st_mode & k_mode_bits) == (mode & k_mode_bits)) {
    return {};
  }
  if (sys.fchmod(fd, mode & k_mode_bits) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

// Charges one chunk of `n` bytes to the run's allowance before it is
// written: the new total may reach the allowance but not pass it.
WorkspaceResult<void> charge_chunk(const WorkerCopySource& source, std::uint64_t n) {
  const std::uint64_t limit = source.allowance->allowance.load();
  std::uint64_t used = source.allowance->used.load();
  for (;;) {
    const bool overflow = used > UINT64_MAX - n;
    const std::uint64_t next = overflow ? UINT64_MAX : used + n;
    if (overflow || next > limit) {
      return std::unexpected(WorkspaceError{WorkspaceError::CopyAllowanceExceeded{next, limit}});
    }
    if (source.allowance->used.compare_exchange_weak(used, next)) {
      break;
    }
  }
  if (!add_checked(*source.counter, n)) {
    source.allowance->used.fetch_sub(n);
    return std::unexpected(copy_size_overflow());
  }
  return {};
}

void refund_chunk(const WorkerCopySource& source, std::uint64_t n) {
  source.allowance->used.fetch_sub(n);
  *source.counter -= n;
}

// Errors by which the kernel says it cannot copy between these two files;
// the copy then goes through user space.
bool kernel_copy_unsupported(int error) {
  return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == EBADF;
}

// Copies the bytes the manifest records in the kernel (copy_file_range:
// no pass through user space, a reflink where the filesystem has them),
// chunk by chunk, each charged before it is written. Returns the offset
// reached; the read loop after it copies whatever is left and proves the
// end of the file.
WorkspaceResult<std::uint64_t> kernel_copy(Sys& sys, int out, std::string_view path, const WorkerCopySource& source,
                                           bool charged) {
  std::uint64_t offset = 0;
  while (offset < source.size) {
    const std::uint64_t n = std::min<std::uint64_t>(k_copy_chunk_bytes, source.size - offset);
    if (charged) {
      if (auto paid = charge_chunk(source, n); !paid) {
        return std::unexpected(paid.error());
      }
    }
    auto in_offset = static_cast<off_t>(offset);
    auto out_offset = static_cast<off_t>(offset);
    const long put = sys.copy_file_range(source.fd, &in_offset, out, &out_offset, static_cast<std::size_t>(n), 0);
    const int error = errno;
    const std::uint64_t copied = put > 0 ? static_cast<std::uint64_t>(put) : 0;
    if (charged && copied < n) {
      refund_chunk(source, n - copied);
    }
    if (put < 0) {
      if (error == EINTR) {
        continue;
      }
      if (kernel_copy_unsupported(error)) {
        return offset;
      }
      return std::unexpected(
          workspace_io_error(charged ? "copy worker file" : "write worker file", path, IoError::os(error)));
    }
    if (put == 0) {
      return offset;  // the source is shorter than recorded
    }
    offset += copied;
  }
  return offset;
}

// Copies the snapshot file into the worker file (a new one, or an existing
// one written over and cut to the copied length), charging the allowance
// when one is given, then gives the file its mode.
WorkspaceResult<void> fill_worker_file(Sys& sys, int parent, const std::string& name, std::string_view path,
                                       const WorkerCopySource& source) {
  auto fresh = create_fresh_worker_file(sys, parent, name, path, source.mode);
  if (!fresh) {
    return std::unexpected(fresh.error());
  }
  const bool created = fresh->has_value();
  auto out = created ? std::move(**fresh) : open_worker_file_for_write(sys, parent, name, path, source.fd);
  if (!out) {
    return std::unexpected(out.error());
  }
  const bool charged = source.allowance != nullptr;
  auto reached = kernel_copy(sys, out->get(), path, source, charged);
  if (!reached) {
    return std::unexpected(reached.error());
  }
  auto copied = read_chunks(sys, source.fd, "read shared snapshot", path, *reached,
                            [&](const char* bytes, std::size_t n, std::uint64_t offset) -> WorkspaceResult<void> {
                              if (charged) {
                                if (auto paid = charge_chunk(source, n); !paid) {
                                  return std::unexpected(paid.error());
                                }
                              }
                              if (auto written = platform::pwrite_full(sys, out->get(), bytes, n, offset); !written) {
                                return std::unexpected(workspace_io_error(
                                    charged ? "copy worker file" : "write worker file", path, written.error()));
                              }
                              return {};
                            });
  if (!copied) {
    return std::unexpected(copied.error());
  }
  if (!created && sys.ftruncate(out->get(), static_cast<off_t>(*copied)) != 0) {
    return std::unexpected(workspace_io_error("truncate worker file", path, IoError::os(errno)));
  }
  if (created) {
    if (auto settled = settle_created_mode(sys, out->get(), source.mode); !settled) {
      return std::unexpected(workspace_io_error(charged ? "copy worker permissions" : "restore worker permissions",
                                                path, settled.error()));
    }
    return {};
  }
  if (sys.fchmod(out->get(), source.mode & k_mode_bits) != 0) {
    return std::unexpected(workspace_io_error(charged ? "copy worker permissions" : "restore worker permissions", path,
                                              IoError::os(errno)));
  }
  return {};
}

// Whether the open file's bytes are the ones `entry` records.
WorkspaceResult<bool> same_as_recorded(Sys& sys, int fd, std::string_view path, const ManifestEntry& entry) {
  util::Blake3Hasher hasher;
  auto size = read_chunks(sys, fd, "verify restored file", path, 0,
                          [&](const char* bytes, std::size_t n, std::uint64_t) -> WorkspaceResult<void> {
                            hasher.update(std::string_view(bytes, n));
                            return {};
                          });
  if (!size) {
    return std::unexpected(size.error());
  }
  return *size == entry.size && hasher.finalize() == entry.hash;
}

std::uint64_t component_count(std::string_view path) {
  std::uint64_t n = 1;
  for (char c : path) {
    n += c == '/' ? 1 : 0;
  }
  return n;
}

}  // namespace

WorkspaceResult<std::uint64_t> stream_into_hasher(Sys& sys, int fd, util::Blake3Hasher& hasher,
                                                  std::string_view operation, std::string_view path) {
  return read_chunks(sys, fd, operation, path, 0,
                     [&](const char* bytes, std::size_t n, std::uint64_t) -> WorkspaceResult<void> {
                       hasher.update(std::string_view(bytes, n));
                       return {};
                     });
}

WorkspaceResult<ManifestEntry> hash_manifest_file(Sys& sys, int fd, std::string path) {
  util::Blake3Hasher hasher;
  auto size = stream_into_hasher(sys, fd, hasher, "read manifest file", path);
  if (!size) {
    return std::unexpected(size.error());
  }
  return ManifestEntry{std::move(path), *size, hasher.finalize()};
}

platform::IoResult<bool> streams_equal(Sys& sys, int a, int b, std::uint64_t size) {
  const auto left = std::make_unique_for_overwrite<char[]>(k_copy_chunk_bytes);
  const auto right = std::make_unique_for_overwrite<char[]>(k_copy_chunk_bytes);
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(k_copy_chunk_bytes, size - offset));
    auto got_a = platform::pread_full(sys, a, left.get(), want, offset);
    if (!got_a) {
      return std::unexpected(got_a.error());
    }
    auto got_b = platform::pread_full(sys, b, right.get(), want, offset);
    if (!got_b) {
      return std::unexpected(got_b.error());
    }
    if (*got_a != want || *got_b != want || std::memcmp(left.get(), right.get(), want) != 0) {
      return false;
    }
    offset += want;
  }
  return true;
}

WorkspaceResult<ManifestEntry> write_snapshot_file(Sys& sys, int project_parent, const std::string& name,
                                                   SnapshotCopyState& state, WorkerParentCursor& snapshot,
                                                   const std::string& path) {
  auto source = open_worker_file_in_parent(sys, project_parent, name, path);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto status = platform::stat_fd(sys, source->get());
  if (!status) {
    return std::unexpected(workspace_io_error("read original metadata", path, status.error()));
  }
  const mode_t mode = status->st_mode & k_mode_bits;
  if (const auto seen = state.entries_by_path.find(path); seen != state.entries_by_path.end()) {
    auto again = hash_manifest_file(sys, source->get(), path);
    if (!again) {
      return std::unexpected(again.error());
    }
    if (*again != seen->second) {
      return std::unexpected(WorkspaceError{WorkspaceError::OriginalChanged{path}});
    }
    state.mode_by_path.insert_or_assign(path, mode);
    return std::move(*again);
  }
  const auto size = static_cast<std::uint64_t>(status->st_size);
  std::uint64_t planned = state.copied_bytes;
  if (!add_checked(planned, size) || (state.copy_multiplier != 0 && planned > UINT64_MAX / state.copy_multiplier)) {
    return std::unexpected(copy_size_overflow());
  }
  planned *= state.copy_multiplier;
  if (state.byte_limit && planned >= *state.byte_limit) {
    return std::unexpected(WorkspaceError{WorkspaceError::OwnedWorkspaceLimit{planned, *state.byte_limit}});
  }
  auto parent = snapshot.resolve(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  Sys& out_sys = *snapshot.capability().sys;
  // The snapshot copy stays readable to us whatever the original's mode.
  const mode_t snapshot_mode = mode | S_IRUSR;
  auto dest =
      platform::open_file_at(out_sys, parent->parent, parent->final_name, O_WRONLY | O_CREAT | O_EXCL, snapshot_mode);
  if (!dest) {
    if (dest.error().is_os(EEXIST)) {
      return std::unexpected(WorkspaceError{WorkspaceError::SnapshotPathCollision{path}});
    }
    return std::unexpected(workspace_io_error("write shared snapshot", path, dest.error()));
  }
  util::Blake3Hasher hasher;
  std::uint64_t running = state.copied_bytes;
  auto copied = read_chunks(
      sys, source->get(), "read manifest file", path, 0,
      [&](const char* bytes, std::size_t n, std::uint64_t offset) -> WorkspaceResult<void> {
        hasher.update(std::string_view(bytes, n));
        if (!add_checked(running, n) || (state.copy_multiplier != 0 && running > UINT64_MAX / state.copy_multiplier)) {
          return std::unexpected(copy_size_overflow());
        }
        const std::uint64_t now_planned = running * state.copy_multiplier;
        if (state.byte_limit && now_planned >= *state.byte_limit) {
          return std::unexpected(WorkspaceError{WorkspaceError::OwnedWorkspaceLimit{now_planned, *state.byte_limit}});
        }
        if (auto written = platform::pwrite_full(out_sys, dest->get(), bytes, n, offset); !written) {
          return std::unexpected(workspace_io_error("write shared snapshot", path, written.error()));
        }
        return {};
      });
  if (!copied) {
    return std::unexpected(copied.error());
  }
  if (auto settled = settle_created_mode(out_sys, dest->get(), snapshot_mode); !settled) {
    return std::unexpected(workspace_io_error("write shared snapshot", path, settled.error()));
  }
  if (auto closed = dest->close(); !closed) {
    return std::unexpected(workspace_io_error("write shared snapshot", path, IoError::os(closed.error())));
  }
  ManifestEntry entry{path, *copied, hasher.finalize()};
  state.copied_bytes = running;
  state.entries_by_path.insert_or_assign(path, entry);
  state.mode_by_path.insert_or_assign(path, mode);
  return entry;
}

WorkspaceResult<void> restore_worker_entry(WorkerParentCursor& worker, std::string_view path, int snapshot_fd,
                                           std::uint64_t size, mode_t mode) {
  auto parent = worker.resolve(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  Sys& sys = *worker.capability().sys;
  // A file of its own that we may open is written over in place (the end
  // state is the same: the snapshot's bytes and mode, one link); anything
  // else (a directory tree, a link, a file with a second link or without
  // owner read permission) is removed first.
  auto status = platform::stat_at(sys, parent->parent, parent->final_name);
  const bool in_place = status && S_ISREG(status->st_mode) && status->st_nlink == 1 && (status->st_mode & S_IRUSR) != 0;
  if (!in_place) {
    if (auto removed =
            remove_worker_entry_tree(sys, parent->parent, parent->final_name, path, path, component_count(path));
        !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (!*parent->prepared) {
    if (auto cleared = clear_worker_directory_readonly(sys, parent->parent, path); !cleared) {
      return std::unexpected(cleared.error());
    }
    *parent->prepared = true;
  }
  return fill_worker_file(sys, parent->parent, parent->final_name, path,
                          WorkerCopySource{snapshot_fd, mode, size, nullptr, nullptr});
}

WorkspaceResult<bool> verify_restored_file(WorkerParentCursor& worker, std::string_view path, int model,
                                           const ManifestEntry& entry, mode_t mode) {
  const std::uint64_t size = entry.size;
  Sys& sys = *worker.capability().sys;
  auto parent = worker.resolve(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  auto status = platform::stat_at(sys, parent->parent, parent->final_name);
  if (!status) {
    if (status.error().not_found()) {
      return false;
    }
    return std::unexpected(workspace_io_error("verify restored file", path, status.error()));
  }
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != size || status->st_nlink > 1 ||
      (status->st_mode & k_mode_bits) != (mode & k_mode_bits)) {
    return false;
  }
  if (auto valid = validate_worker_entry_name(parent->final_name, path); !valid) {
    return std::unexpected(valid.error());
  }
  // Opening needs the owner read bit; a file without it differs from every
  // snapshot file we could hold open, and is rewritten.
  if ((status->st_mode & S_IRUSR) == 0) {
    return false;
  }
  auto opened = platform::open_file_at(sys, parent->parent, parent->final_name, O_RDONLY);
  if (!opened) {
    return std::unexpected(workspace_io_error("read worker file", path, opened.error()));
  }
  // The open file is the one compared: it must still be a regular file of
  // the expected size, so reading `size` bytes reads all of it.
  auto held = platform::stat_fd(sys, opened->get());
  if (!held) {
    return std::unexpected(workspace_io_error("inspect worker file", path, held.error()));
  }
  if (!S_ISREG(held->st_mode)) {
    return std::unexpected(invalid_path(path));
  }
  if (static_cast<std::uint64_t>(held->st_size) != size || held->st_nlink > 1 ||
      (held->st_mode & k_mode_bits) != (mode & k_mode_bits)) {
    return false;
  }
  // Against the manifest, not the snapshot file: a snapshot written since
  // the copy (by a process that could reach it) is no model.
  auto same = same_as_recorded(sys, opened->get(), path, entry);
  if (!same) {
    return std::unexpected(same.error());
  }
  if (!*same) {
    return false;
  }
  // Equal bytes and mode, but an attribute or flag a test added is a
  // difference too: the restore takes it away.
  auto added = platform::carries_added_attributes(sys, opened->get(), model);
  if (!added) {
    return std::unexpected(workspace_io_error("verify restored file", path, added.error()));
  }
  return !*added;
}

WorkspaceResult<bool> worker_file_as_recorded(WorkerParentCursor& worker, std::string_view path,
                                              const ManifestEntry& entry, mode_t mode, int source) {
  Sys& sys = *worker.capability().sys;
  if ((mode & S_IRUSR) == 0) {
    return same_as_recorded(sys, source, path, entry);
  }
  auto parent = worker.resolve(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  auto opened = platform::open_file_at(sys, parent->parent, parent->final_name, O_RDONLY);
  if (!opened) {
    if (opened.error().not_found()) {
      return false;
    }
    return std::unexpected(workspace_io_error("verify restored file", path, opened.error()));
  }
  auto held = platform::stat_fd(sys, opened->get());
  if (!held) {
    return std::unexpected(workspace_io_error("verify restored file", path, held.error()));
  }
  if (!S_ISREG(held->st_mode) || static_cast<std::uint64_t>(held->st_size) != entry.size) {
    return false;
  }
  return same_as_recorded(sys, opened->get(), path, entry);
}

WorkspaceResult<platform::UniqueFd> open_snapshot_file(WorkerParentCursor& snapshot, std::string_view path) {
  auto parent = snapshot.resolve(path);
  auto source = parent
                    ? open_worker_file_in_parent(*snapshot.capability().sys, parent->parent, parent->final_name, path)
                    : WorkspaceResult<UniqueFd>(std::unexpected(parent.error()));
  if (!source) {
    WorkspaceError error = std::move(source).error();
    if (auto* io = std::get_if<WorkspaceError::Io>(&error.value)) {
      io->operation = "read shared snapshot";
    }
    return std::unexpected(std::move(error));
  }
  return std::move(*source);
}

WorkspaceResult<void> copy_snapshot_file_between(Sys& snapshot_sys, int snapshot_parent, Sys& worker_sys,
                                                 int worker_parent, const std::string& name, const ManifestEntry& entry,
                                                 mode_t mode, CopyAllowance& allowance, std::uint64_t& counter) {
  auto source = open_worker_file_in_parent(snapshot_sys, snapshot_parent, name, entry.path);
  if (!source) {
    WorkspaceError error = std::move(source).error();
    if (auto* io = std::get_if<WorkspaceError::Io>(&error.value)) {
      io->operation = "read shared snapshot";
    }
    return std::unexpected(std::move(error));
  }
  return fill_worker_file(worker_sys, worker_parent, name, entry.path,
                          WorkerCopySource{source->get(), mode, entry.size, &allowance, &counter});
}

}  // namespace zorbek::cli::workspace
