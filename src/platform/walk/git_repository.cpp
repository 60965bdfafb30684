/*
 * Climbs from a directory to the nearest `.git` entry, turns that entry into a Git directory and a
 * shared one, and classifies configuration files with stat. The top found by enclosing_work_tree
 * is what git_directories takes; nothing is remembered between calls.
 */
#include "platform/walk/git_repository.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cerrno>

#include "platform/fd/rooted_file.hpp"

namespace zorbek::platform {
namespace {

// No slash, or one at index 0, gives "/": "/a/b" climbs to "/a", then "/", where the loop in
// enclosing_work_tree ends.
std::string parent_of(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

void trim_line_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
}

// The null device: character device 1:3 on Linux.
bool is_null_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 1 && ::minor(st.st_rdev) == 3;
}

}  // namespace

std::optional<std::string> enclosing_work_tree(const std::string& dir) {
  for (std::string at = dir;;) {
    struct stat st {};
    // "/" is spelled out because appending would give "//.git". The joined string lives until
    // lstat returns, so its c_str() stays valid for the call.
    if (::lstat(at == "/" ? "/.git" : (at + "/.git").c_str(), &st) == 0) {
      return at;
    }
    if (at == "/") {
      return std::nullopt;
    }
    at = parent_of(at);
  }
}

std::optional<GitDirectories> git_directories(const std::string& top, std::vector<SkippedInput>& skipped) {
  const std::string dot_git = top == "/" ? std::string("/.git") : top + "/.git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    return GitDirectories{dot_git, dot_git};
  }
  auto text = read_ignore_input(dot_git, skipped);
  if (!text || !text->starts_with("gitdir:")) {
    return std::nullopt;
  }
  // 7 is the length of "gitdir:". With `top` "/w", the text "gitdir: ../g" ends up as "/w/../g".
  std::string git_dir = text->substr(7);
  while (!git_dir.empty() && (git_dir.back() == '\n' || git_dir.back() == '\r' || git_dir.back() == ' ')) {
    git_dir.pop_back();
  }
  while (!git_dir.empty() && git_dir.front() == ' ') {
    git_dir.erase(0, 1);
  }
  if (!git_dir.starts_with("/")) {
    git_dir = top + "/" + git_dir;
  }
  // Without a `commondir` file both directories are the same.
  std::string common_dir = git_dir;
  if (auto common = read_ignore_input(git_dir + "/commondir", skipped)) {
    trim_line_end(*common);
    common_dir = common->starts_with("/") ? *common : git_dir + "/" + *common;
  }
  return GitDirectories{std::move(git_dir), std::move(common_dir)};
}

ConfigFileLook look_at_config_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can exist at `path`.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return ConfigFileLook{missing ? ConfigFileLook::Kind::absent : ConfigFileLook::Kind::readable, {}};
  }
  if (S_ISREG(st.st_mode) || is_null_device(st)) {
    return ConfigFileLook{ConfigFileLook::Kind::readable, {}};
  }
  return ConfigFileLook{ConfigFileLook::Kind::unusable,
                        "is a " + std::string(file_kind_word(st.st_mode)) + ", not a regular file"};
}

}  // namespace zorbek::platform
