/*
 * Decides whether the metrics file may go to the requested path, without creating or changing
 * anything on disk. The destination and the protected files are turned into an EntryIdentity by
 * the same steps, so same_entry compares like with like. A collision comes back as the error,
 * while a path that cannot be used comes back as a MetricsNotAuthorized value. On success the
 * parent directory opened during the check is handed on, so the later write works in the directory
 * that was examined.
 */
#include "cli/run/metrics_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/run/workspace_paths.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What a path denotes: the parent (resolved path, and its open handle and
// identity when it exists), the final name, and the entry's own identity
// and type when it exists (a final link is the entry, not followed).
struct EntryIdentity {
  std::string parent_path;
  std::shared_ptr<const platform::UniqueFd> parent;
  std::optional<FileId> parent_id;
  std::string name;
  std::optional<FileId> entry_id;
  mode_t entry_type = 0;
};

std::string final_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<FileId> id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The canonical path of the longest existing ancestor with the missing
// names appended.
std::expected<std::string, std::string> resolve_directory(const std::string& path) {
  fs::path existing = path;
  std::vector<fs::path> missing;
  while (true) {
    std::error_code error;
    // Any error makes the loop climb, not just a missing name; when entry_identity opens the
    // result, it meets the obstacle itself. For /a/b/c with only /a present, missing collects c,
    // then b, and reading it backwards rebuilds /a/b/c.
    const fs::path canonical = fs::canonical(existing, error);
    if (!error) {
      fs::path out = canonical;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        out /= *it;
      }
      return out.string();
    }
    if (!existing.has_parent_path() || existing.parent_path() == existing) {
      return std::unexpected(std::string("missing parent"));
    }
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

std::expected<EntryIdentity, std::string> entry_identity(const std::string& path) {
  if (path.empty()) {
    return std::unexpected(std::string("cannot make an empty path absolute"));
  }
  std::string absolute = path;
  if (!path.starts_with('/')) {
    std::error_code error;
    absolute = (fs::current_path(error) / path).string();
    if (error) {
      return std::unexpected(error.message());
    }
  }
  const std::string normalized = normalize_path_lexically(absolute);
  EntryIdentity identity;
  identity.name = final_name(normalized);
  if (identity.name.empty()) {
    return std::unexpected(std::string("destination has no parent"));
  }
  const std::size_t slash = normalized.rfind('/');
  // For /m.json the slash is at 0 and the prefix would be empty, so the root is named explicitly.
  auto parent = resolve_directory(slash == 0 ? std::string("/") : normalized.substr(0, slash));
  if (!parent) {
    return std::unexpected(parent.error());
  }
  identity.parent_path = *parent;
  const int dir = ::open(identity.parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // A missing parent is not an error here: the path alone still lets same_entry and
    // inside_directory find a collision, and the check refuses the missing parent afterwards.
    if (errno == ENOENT || errno == ENOTDIR) {
      return identity;
    }
    return std::unexpected(platform::IoError::os(errno).text());
  }
  identity.parent = std::make_shared<const platform::UniqueFd>(dir);
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    return std::unexpected(platform::IoError::os(errno).text());
  }
  identity.parent_id = id_of(st);
  if (::fstatat(dir, identity.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    identity.entry_id = id_of(st);
    identity.entry_type = st.st_mode & S_IFMT;
  } else if (errno != ENOENT) {
    return std::unexpected(platform::IoError::os(errno).text());
  }
  return identity;
}

// Hard links to one inode count as the same entry, whatever their names. If either entry is
// missing, parent and name decide, and a parent that exists never matches one that does not.
bool same_entry(const EntryIdentity& a, const EntryIdentity& b) {
  if (a.entry_id && b.entry_id) {
    return *a.entry_id == *b.entry_id;
  }
  const bool same_parent = a.parent_id && b.parent_id
                               ? *a.parent_id == *b.parent_id
                               : (!a.parent_id && !b.parent_id && a.parent_path == b.parent_path);
  return same_parent && a.name == b.name;
}

// Whether the destination is `directory` or lies inside it.
bool inside_directory(const EntryIdentity& destination, const std::string& directory) {
  struct stat st {};
  const bool exists = ::stat(directory.c_str(), &st) == 0;
  const auto resolved = resolve_directory(directory);
  // The climb starts at the destination itself and ends at the root. Identity catches a directory
  // reached through another spelling or link; the path comparison covers one that does not exist
  // yet, as when /p/lock is missing and the destination is /p/lock/m.json.
  fs::path walk = fs::path(destination.parent_path) / destination.name;
  while (true) {
    struct stat here {};
    if (exists && ::stat(walk.c_str(), &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino) {
      return true;
    }
    if (resolved && walk == fs::path(*resolved)) {
      return true;
    }
    if (!walk.has_parent_path() || walk.parent_path() == walk) {
      return false;
    }
    walk = walk.parent_path();
  }
}

}  // namespace

std::expected<MetricsDestinationCheck, MetricsCollision> metrics_destination_check(
    const std::optional<std::string>& metrics_path, const ProtectedInputs& protected_inputs) {
  if (!metrics_path) {
    return MetricsNotRequested{};
  }
  const std::string& path = *metrics_path;
  const auto refuse = [&path](std::string_view reason) -> MetricsDestinationCheck {
    return MetricsNotAuthorized{fmt::format("metrics destination {} was not authorized: {}", path, reason)};
  };
  // Taken from the path as given, before normalization: out/ yields an empty name and out/..
  // yields .., and both denote a directory.
  const std::string name = final_name(path);
  if (name.empty() || name == "." || name == "..") {
    return refuse("metrics destination requires a directory");
  }
  const auto destination = entry_identity(path);
  if (!destination) {
    return refuse(destination.error());
  }
  for (const std::string& file : protected_inputs.files) {
    const auto input = entry_identity(file);
    // An input that cannot be identified might be the destination, so the check refuses instead of
    // skipping it.
    if (!input) {
      return refuse(input.error());
    }
    if (same_entry(*destination, *input)) {
      return std::unexpected(
          MetricsCollision{fmt::format("metrics destination {} would replace protected input {}", path, file)});
    }
  }
  if (protected_inputs.directory && inside_directory(*destination, *protected_inputs.directory)) {
    return std::unexpected(MetricsCollision{
        fmt::format("metrics destination {} would replace protected input {}", path, *protected_inputs.directory)});
  }
  // Comes after the collision tests, so a destination inside a protected directory that does not
  // exist yet is a collision, not merely unauthorized.
  if (!destination->parent) {
    return refuse("metrics parent does not exist");
  }
  if (destination->entry_id) {
    if (auto refused = metrics_replacement_refusal(destination->entry_type)) {
      return refuse(*refused);
    }
  }
  return MetricsDestination{destination->name, path, destination->parent};
}

}  // namespace zorbek::cli::run
