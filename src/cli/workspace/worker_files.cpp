/*
 * Opens, reads, hashes and removes single entries below a worker root, going through a parent
 * directory descriptor and a final name rather than a full path. Reads share one template that
 * inspects, opens and checks the entry, then hands the descriptor to a callback; the public
 * functions differ mainly in that callback. Writing takes two steps: open_mutation_target yields
 * the parent and a read descriptor, and reopen_mutation_target then compares its write descriptor
 * with that one. Removal likewise pins an identity first and unlinks only against it.
 */
#include "cli/workspace/worker_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/source_encoding.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Bounds the bytes asked for per read call and sizes the stack buffers of both read loops.
constexpr std::size_t k_chunk = 65536;

// Reads up to `limit` bytes (all when none) from the current offset.
platform::IoResult<std::string> read_up_to(platform::Sys& sys, int fd, std::optional<std::uint64_t> limit) {
  std::string out;
  char buffer[k_chunk];
  for (;;) {
    std::size_t want = sizeof buffer;
    // With a limit of 100000 and full reads, the first call asks for 65536 bytes and the second
    // for 34464, and the third round stops before reading. A limit of 0 returns an empty string
    // without any read.
    if (limit) {
      if (out.size() >= *limit) {
        break;
      }
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - out.size()));
    }
    const long got = sys.read(fd, buffer, want);
    if (got < 0) {
      // An interrupted read delivered nothing, so the same request is simply repeated.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::os(errno));
    }
    // Only zero means end of file; a short read just leads to another round.
    if (got == 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Steps 2 to 4 of the read family under a resolved parent, and the second
// inspection on failure.
template <typename Act>
auto with_read_handle_in(platform::Sys& sys, int parent, const std::string& final_name, std::string_view path, Act act)
    -> decltype(act(std::declval<UniqueFd&>())) {
  // Wrapped in a lambda so that every failure, including one from `act`, passes through the second
  // inspection below.
  auto attempt = [&]() -> decltype(act(std::declval<UniqueFd&>())) {
    if (auto inspected = inspect_worker_file_entry(sys, parent, final_name, path); !inspected) {
      return std::unexpected(inspected.error());
    }
    // Checked after the inspection, so when both would fail, the inspection's error is the one
    // that comes out.
    if (auto valid = validate_worker_entry_name(final_name, path); !valid) {
      return std::unexpected(valid.error());
    }
    auto opened = platform::open_file_at(sys, parent, final_name, O_RDONLY);
    if (!opened) {
      return std::unexpected(workspace_io_error("read worker file", path, opened.error()));
    }
    // The name may have been bound to something else since the inspection, so the kind is checked
    // again on the descriptor that will really be read.
    auto regular = ensure_regular_worker_file(sys, std::move(*opened), path);
    if (!regular) {
      return std::unexpected(regular.error());
    }
    // `act` gets a reference: it may borrow the descriptor, which then closes when the attempt
    // ends, or move it out to keep it open.
    return act(*regular);
  };
  auto result = attempt();
  if (!result) {
    // This look only chooses the error. If the name now holds a directory, say, a plain I/O
    // failure becomes an invalid path; if the stat fails or finds a regular file, the first error
    // stands.
    auto status = platform::stat_at(sys, parent, final_name);
    if (status && !S_ISREG(status->st_mode)) {
      return std::unexpected(invalid_path(path));
    }
  }
  return result;
}

// Steps 1 to 4 of the read family and the second inspection on failure.
template <typename Act>
auto with_read_handle(const WorkerRootCapability& capability, std::string_view path, Act act)
    -> decltype(act(std::declval<UniqueFd&>())) {
  auto parent = resolve_worker_parent(capability, path, false);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  // The callee borrows the parent as a bare descriptor number, so `parent` has to stay alive until
  // this call returns.
  return with_read_handle_in(*capability.sys, parent->handle.get(), parent->final_name, path, std::move(act));
}

WorkspaceResult<WorkerFileRead> missing_or_failure(const WorkerRootCapability& capability, std::string_view path,
                                                   WorkspaceResult<std::string> read) {
  if (read) {
    return WorkerFileRead{WorkerFileRead::Kind::Content, std::move(*read)};
  }
  // Absence is asked of the path itself, not inferred from the read's error. If that question
  // fails too, the caller gets the read's error.
  auto absent = worker_file_absent(capability, path);
  if (absent && *absent) {
    // The default value is Missing with no bytes; an existing empty file took the branch above and
    // is Content with no bytes.
    return WorkerFileRead{};
  }
  return std::unexpected(read.error());
}

}  // namespace

WorkspaceResult<std::string> read_worker_file_bytes(const WorkerRootCapability& capability, std::string_view path) {
  return with_read_handle(capability, path, [&](UniqueFd& fd) -> WorkspaceResult<std::string> {
    auto bytes = read_up_to(*capability.sys, fd.get(), std::nullopt);
    if (!bytes) {
      return std::unexpected(workspace_io_error("read worker file", path, bytes.error()));
    }
    return std::move(*bytes);
  });
}

WorkspaceResult<util::Digest32> hash_worker_file(const WorkerRootCapability& capability, std::string_view path) {
  return with_read_handle(capability, path, [&](UniqueFd& fd) -> WorkspaceResult<util::Digest32> {
    util::Blake3Hasher hasher;
    char buffer[k_chunk];
    for (;;) {
      const long got = capability.sys->read(fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(workspace_io_error("read worker file", path, IoError::os(errno)));
      }
      // The only way out with a digest: a failed read drops the partial state, and an empty file
      // gives the digest of empty input.
      if (got == 0) {
        return hasher.finalize();
      }
      hasher.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  });
}

WorkspaceResult<UniqueFd> open_worker_file_for_read(const WorkerRootCapability& capability, std::string_view path) {
  return with_read_handle(capability, path, [](UniqueFd& fd) -> WorkspaceResult<UniqueFd> { return std::move(fd); });
}

WorkspaceResult<UniqueFd> open_worker_file_in_parent(platform::Sys& sys, int parent, const std::string& final_name,
                                                     std::string_view path) {
  // `parent` is only borrowed; the caller keeps it open during the call and still owns it
  // afterwards.
  return with_read_handle_in(sys, parent, final_name, path,
                             [](UniqueFd& fd) -> WorkspaceResult<UniqueFd> { return std::move(fd); });
}

WorkspaceResult<std::string> read_worker_file_bounded(const WorkerRootCapability& capability, std::string_view path,
                                                      std::uint64_t limit, std::string_view display_path) {
  return with_read_handle(capability, path, [&](UniqueFd& fd) -> WorkspaceResult<std::string> {
    // The extra byte tells a full file from a longer one. With a limit of 10, a 10-byte file
    // yields 10 bytes and passes, while a 500-byte file yields 11 and fails. UINT64_MAX is kept as
    // it is, because adding one would wrap to 0 and read nothing.
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    auto bytes = read_up_to(*capability.sys, fd.get(), cap);
    if (!bytes) {
      return std::unexpected(workspace_io_error("read hierarchy input", display_path, bytes.error()));
    }
    if (bytes->size() > limit) {
      return std::unexpected(
          workspace_io_error("read hierarchy input", display_path, "exception hierarchy source byte limit exceeded"));
    }
    return std::move(*bytes);
  });
}

WorkspaceResult<WorkerFileRead> worker_root_read_file(const WorkerRootCapability& capability, std::string_view path) {
  // Refused before any lookup, so a malformed path is an error and never reads as Missing.
  if (!core::is_normalized_relative_path(path)) {
    return std::unexpected(invalid_path(path));
  }
  return missing_or_failure(capability, path, read_worker_file_bytes(capability, path));
}

WorkspaceResult<WorkerFileRead> worker_root_read_file_bounded(const WorkerRootCapability& capability,
                                                              std::string_view path, std::uint64_t limit) {
  if (!core::is_normalized_relative_path(path)) {
    return std::unexpected(invalid_path(path));
  }
  return missing_or_failure(capability, path, read_worker_file_bounded(capability, path, limit, path));
}

WorkspaceResult<MutationTarget> open_mutation_target(const WorkerRootCapability& capability, std::string_view path) {
  platform::Sys& sys = *capability.sys;
  auto parent = resolve_worker_parent(capability, path, false);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  if (auto valid = validate_worker_entry_name(parent->final_name, path); !valid) {
    return std::unexpected(valid.error());
  }
  auto opened = platform::open_file_at(sys, parent->handle.get(), parent->final_name, O_RDONLY);
  if (!opened) {
    if (is_stopped_on_link(opened.error())) {
      return std::unexpected(invalid_path(path));
    }
    return std::unexpected(workspace_io_error("open mutation target", path, opened.error()));
  }
  auto regular = ensure_regular_worker_file(sys, std::move(*opened), path);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  // The parent handle travels with the descriptor so that the later reopen can use the same
  // directory, even if a path above it was renamed meanwhile.
  return MutationTarget{std::move(*parent), std::move(*regular)};
}

WorkspaceResult<UniqueFd> reopen_mutation_target(platform::Sys& sys, int read_fd, int parent,
                                                 const std::string& final_name, std::string_view path) {
  if (auto valid = validate_worker_entry_name(final_name, path); !valid) {
    return std::unexpected(valid.error());
  }
  // The flags passed ask for neither creation nor truncation, so a file swapped in under this name
  // keeps its content when the identity check refuses it.
  auto opened = platform::open_file_at(sys, parent, final_name, O_WRONLY);
  if (!opened) {
    if (is_stopped_on_link(opened.error())) {
      return std::unexpected(invalid_path(path));
    }
    return std::unexpected(workspace_io_error("open mutation target", path, opened.error()));
  }
  auto regular = ensure_regular_worker_file(sys, std::move(*opened), path);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  // Both identities come from open descriptors, so a rename after the opens cannot change what is
  // compared.
  auto read_identity = platform::identity_fd(sys, read_fd);
  if (!read_identity) {
    return std::unexpected(workspace_io_error("inspect mutation target", path, read_identity.error()));
  }
  auto write_identity = platform::identity_fd(sys, regular->get());
  if (!write_identity) {
    return std::unexpected(workspace_io_error("inspect mutation target", path, write_identity.error()));
  }
  // A file saved by renaming a new one over the name fails here: the name is the same, but the
  // inode differs.
  if (*read_identity != *write_identity) {
    return std::unexpected(invalid_path(path));
  }
  return std::move(*regular);
}

WorkspaceResult<std::optional<UniqueFd>> open_existing_worker_file(platform::Sys& sys, int parent,
                                                                   const std::string& final_name,
                                                                   std::string_view path) {
  if (auto valid = validate_worker_entry_name(final_name, path); !valid) {
    return std::unexpected(valid.error());
  }
  auto opened = platform::open_file_at(sys, parent, final_name, O_RDONLY);
  if (!opened) {
    // Only ENOENT counts as missing and succeeds with an empty optional; any other open error is a
    // failure.
    if (opened.error().is_os(ENOENT)) {
      return std::optional<UniqueFd>();
    }
    return std::unexpected(workspace_io_error("prepare worker file", path, opened.error()));
  }
  auto regular = ensure_regular_worker_file(sys, std::move(*opened), path);
  if (!regular) {
    return std::unexpected(regular.error());
  }
  return std::optional<UniqueFd>(std::move(*regular));
}

WorkspaceResult<UniqueFd> open_worker_directory(platform::Sys& sys, int parent, const std::string& name,
                                                std::string_view path) {
  auto opened = platform::open_directory_at(sys, parent, name);
  if (!opened) {
    return std::unexpected(map_directory_open_error(path, opened.error()));
  }
  return std::move(*opened);
}

namespace {

// unlinkat of `name` when it still is `identity`; a parent left without
// owner write permission gets it back once.
platform::IoResult<void> unlink_checked(platform::Sys& sys, int parent, const std::string& name,
                                        const platform::ManagedObjectIdentity& identity) {
  auto removed = platform::remove_child_by_identity(sys, parent, name, identity);
  // Only permission errors earn a second try; an identity mismatch or any other error is returned
  // at once.
  if (!removed && (removed.error().is_os(EACCES) || removed.error().is_os(EPERM))) {
    if (auto access = platform::make_directory_owner_accessible(sys, parent); !access) {
      return access;
    }
    // The retry checks the identity again and its result is final. The access granted to the
    // parent stays in place, so a caller that needs the earlier mode must put it back.
    removed = platform::remove_child_by_identity(sys, parent, name, identity);
  }
  return removed;
}

}  // namespace

WorkspaceResult<void> remove_worker_entry(platform::Sys& sys, int parent, const std::string& name,
                                          std::string_view path) {
  if (!platform::is_final_component(name)) {
    return std::unexpected(workspace_io_error(
        "remove worker entry", path, IoError::custom(IoError::Kind::InvalidInput, "invalid final path component")));
  }
  // Held open until the function returns, which keeps the inode number from being reused: a new
  // object under this name cannot pass for the one inspected.
  auto opened = platform::open_path_at(sys, parent, name);
  if (!opened) {
    return std::unexpected(workspace_io_error("remove worker entry", path, opened.error()));
  }
  auto status = platform::stat_fd(sys, opened->get());
  if (!status) {
    return std::unexpected(workspace_io_error("remove worker entry", path, status.error()));
  }
  if (auto removed = unlink_checked(sys, parent, name, platform::identity_of(*status)); !removed) {
    return std::unexpected(workspace_io_error("remove worker entry", path, removed.error()));
  }
  return {};
}

}  // namespace zorbek::cli::workspace
