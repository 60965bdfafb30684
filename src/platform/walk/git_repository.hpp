#pragma once
// Where a work tree keeps its Git directory, found from a directory inside
// the tree: the nearest `.git` entry, either the directory itself or a
// gitlink file ("gitdir: <path>") naming it, whose `commondir` names the
// directory that linked work trees share. Nothing here waits on a FIFO: the
// small files on the way are read as ignore inputs are, and a configuration
// file is only looked at, never opened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/walk/ignore.hpp"

namespace zorbek::platform {

// The nearest of `dir` (absolute and canonical) and its parents that holds a
// `.git` entry of any kind.
[[nodiscard]] std::optional<std::string> enclosing_work_tree(const std::string& dir);

struct GitDirectories {
  std::string git_dir;     // `.git` itself, or where its gitlink file points
  std::string common_dir;  // where a gitlink's git directory's `commondir` points; else `git_dir`
};

// The Git directories of the work tree whose top is `top`. Nothing when `top`
// holds no `.git`, or a `.git` file that names no directory. Each file on the
// way that exists but cannot be read (a FIFO, a file too large) is added to
// `skipped`, and the lookup goes on as if it were absent.
[[nodiscard]] std::optional<GitDirectories> git_directories(const std::string& top, std::vector<SkippedInput>& skipped);

// What a look at a configuration file shows, without opening it.
struct ConfigFileLook {
  enum class Kind : std::uint8_t { absent, readable, unusable };
  Kind kind = Kind::absent;
  std::string reason;  // for `unusable`, as in "is a FIFO, not a regular file"
  bool operator==(const ConfigFileLook&) const = default;
};

// `path` looked at with stat, links followed: `absent` when nothing is there,
// `readable` for a regular file or the null device, `unusable` for anything
// else (a FIFO a reader would wait on for ever, a directory, a socket, another
// device). A look that fails otherwise (no permission on the way) counts as
// `readable`: a reader fails on such a file at once, it never waits.
[[nodiscard]] ConfigFileLook look_at_config_file(const std::string& path);

}  // namespace zorbek::platform
