#include "cli/workspace/worker_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/source_encoding.hpp"
#include "util/fatal.hpp"
#include "util/path.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

bool is_stopped_on_link(const IoError& error) { return error.is_os(ELOOP); }

void require_open(const WorkerRootCapability& capability) {
  if (!capability.open || !capability.handle.valid()) {
    util::fatal_internal("worker root capability is open");
  }
}

WorkspaceResult<WorkerRootCapability> open_worker_root(std::string root_path, platform::Sys& sys) {
  auto opened = platform::open_directory_path(sys, root_path);
  if (!opened) {
    return std::unexpected(workspace_io_error("open worker root", root_path, opened.error()));
  }
  return WorkerRootCapability{true, std::move(*opened), std::move(root_path), &sys};
}

WorkspaceResult<bool> worker_root_in_place(const WorkerRootCapability& capability) {
  require_open(capability);
  struct stat held {};
  if (capability.sys->fstat(capability.handle.get(), &held) != 0) {
    return std::unexpected(workspace_io_error("inspect worker root", capability.root_path, IoError::os(errno)));
  }
  struct stat named {};
  if (capability.sys->fstatat(AT_FDCWD, capability.root_path.c_str(), &named, 0) != 0) {
    return false;
  }
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

WorkspaceResult<void> validate_worker_entry_name(std::string_view name, std::string_view path) {
  if (!platform::is_final_component(name)) {
    return std::unexpected(invalid_path(path));
  }
  return {};
}

WorkspaceError map_parent_open_error(std::string_view path, const IoError& error) {
  return is_stopped_on_link(error) ? invalid_path(path) : workspace_io_error("open worker parent", path, error);
}

WorkspaceError map_directory_open_error(std::string_view path, const IoError& error) {
  return is_stopped_on_link(error) ? invalid_path(path) : workspace_io_error("open worker directory", path, error);
}

namespace {

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    parts.emplace_back(part);
  }
  return parts;
}

// Walks the intermediate components. With `absent_on_missing`, a missing
// component ends the walk with no handle (the caller answers "absent").
struct Walked {
  UniqueFd handle;
  bool missing = false;
};

WorkspaceResult<Walked> walk_intermediates(const WorkerRootCapability& capability,
                                           const std::vector<std::string>& parts, std::string_view path,
                                           bool create_missing, bool absent_on_missing) {
  platform::Sys& sys = *capability.sys;
  auto current = platform::reopen_directory(sys, capability.handle.get());
  if (!current) {
    return std::unexpected(workspace_io_error("clone worker root", path, current.error()));
  }
  UniqueFd dir = std::move(*current);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (auto status = platform::stat_at(sys, dir.get(), name); status && S_ISLNK(status->st_mode)) {
      return std::unexpected(invalid_path(path));
    }
    auto next = platform::open_directory_at(sys, dir.get(), name);
    if (!next && next.error().is_os(ENOENT)) {
      if (absent_on_missing) {
        return Walked{UniqueFd(), true};
      }
      if (create_missing) {
        if (auto cleared = clear_worker_directory_readonly(sys, dir.get(), path); !cleared) {
          return std::unexpected(cleared.error());
        }
        if (sys.mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
          return std::unexpected(map_parent_open_error(path, IoError::os(errno)));
        }
        next = platform::open_directory_at(sys, dir.get(), name);
      }
    }
    if (!next) {
      return std::unexpected(map_parent_open_error(path, next.error()));
    }
    dir = std::move(*next);
  }
  return Walked{std::move(dir), false};
}

}  // namespace

WorkspaceResult<WorkerParent> resolve_worker_parent(const WorkerRootCapability& capability, std::string_view path,
                                                    bool create_missing) {
  if (!core::is_normalized_relative_path(path)) {
    return std::unexpected(invalid_path(path));
  }
  std::vector<std::string> parts = split_components(path);
  if (parts.empty()) {
    util::fatal_internal("validated nonempty path");
  }
  require_open(capability);
  auto walked = walk_intermediates(capability, parts, path, create_missing, false);
  if (!walked) {
    return std::unexpected(walked.error());
  }
  return WorkerParent{std::move(walked->handle), std::move(parts.back())};
}

WorkspaceResult<WorkerParentCursor::Resolved> WorkerParentCursor::resolve(std::string_view path) {
  if (!core::is_normalized_relative_path(path)) {
    return std::unexpected(invalid_path(path));
  }
  const auto slash = path.rfind('/');
  const std::string_view parent_path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  std::string final_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!held_ || parent_path != parent_path_) {
    held_ = false;
    auto parent = resolve_worker_parent(*capability_, path, create_missing_);
    if (!parent) {
      return std::unexpected(parent.error());
    }
    parent_ = std::move(parent->handle);
    parent_path_.assign(parent_path);
    prepared_ = false;
    held_ = true;
  }
  return Resolved{parent_.get(), std::move(final_name), &prepared_};
}

void WorkerParentCursor::forget() {
  held_ = false;
  prepared_ = false;
  parent_ = UniqueFd();
  parent_path_.clear();
}

WorkspaceResult<void> inspect_worker_file_entry(platform::Sys& sys, int parent, const std::string& final_name,
                                                std::string_view path) {
  auto status = platform::stat_at(sys, parent, final_name);
  if (!status) {
    return std::unexpected(is_stopped_on_link(status.error())
                               ? invalid_path(path)
                               : workspace_io_error("read worker file", path, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(invalid_path(path));
  }
  return {};
}

WorkspaceResult<bool> worker_file_absent(const WorkerRootCapability& capability, std::string_view path) {
  if (!core::is_normalized_relative_path(path)) {
    return std::unexpected(invalid_path(path));
  }
  std::vector<std::string> parts = split_components(path);
  require_open(capability);
  auto walked = walk_intermediates(capability, parts, path, false, true);
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (walked->missing) {
    return true;
  }
  auto status = platform::stat_at(*capability.sys, walked->handle.get(), parts.back());
  if (status) {
    return false;
  }
  if (status.error().is_os(ENOENT)) {
    return true;
  }
  if (is_stopped_on_link(status.error())) {
    return std::unexpected(invalid_path(path));
  }
  return std::unexpected(workspace_io_error("inspect worker file", path, status.error()));
}

WorkspaceResult<void> ensure_worker_directory(const WorkerRootCapability& capability, std::string_view directory) {
  if (!core::is_normalized_relative_path(directory)) {
    return std::unexpected(invalid_path(directory));
  }
  const std::string probe = std::string(directory) + "/.zorbek-directory-probe";
  auto parent = resolve_worker_parent(capability, probe, true);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  return {};
}

namespace {

WorkspaceResult<void> add_owner_bits(platform::Sys& sys, int fd, std::string_view path, mode_t bits,
                                     std::string_view inspect_phrase, std::string_view prepare_phrase) {
  auto status = platform::stat_fd(sys, fd);
  if (!status) {
    return std::unexpected(workspace_io_error(inspect_phrase, path, status.error()));
  }
  if ((status->st_mode & bits) == bits) {
    return {};
  }
  if (sys.fchmod(fd, (status->st_mode & 07777) | bits) != 0) {
    return std::unexpected(workspace_io_error(prepare_phrase, path, IoError::os(errno)));
  }
  return {};
}

}  // namespace

WorkspaceResult<void> clear_worker_file_readonly(platform::Sys& sys, int fd, std::string_view path) {
  return add_owner_bits(sys, fd, path, S_IWUSR, "inspect worker file", "prepare worker file");
}

WorkspaceResult<void> clear_worker_directory_readonly(platform::Sys& sys, int fd, std::string_view path) {
  return add_owner_bits(sys, fd, path, S_IRWXU, "inspect worker directory", "prepare worker directory");
}

WorkspaceResult<UniqueFd> ensure_regular_worker_file(platform::Sys& sys, UniqueFd fd, std::string_view path) {
  auto status = platform::stat_fd(sys, fd.get());
  if (!status) {
    return std::unexpected(workspace_io_error("inspect worker file", path, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(invalid_path(path));
  }
  return fd;
}

}  // namespace zorbek::cli::workspace
