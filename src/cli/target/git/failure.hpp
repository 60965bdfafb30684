#pragma once
// The failure value of the Git side: what kind of thing went wrong, and the
// detail text. The resolver shows every kind the same way, as the `Git`
// target error ("Git target resolution failed: " + detail); the code is there
// for callers and tests that need to tell the kinds apart.
//
// Only these are failures. An exception out of the Git side (an allocation
// that failed, a broken invariant) is not one of them and is never turned
// into one: it reaches the program's edge as an internal error.

#include <cstdint>
#include <expected>
#include <string>

namespace zorbek::cli::target::git {

struct GitFailure {
  enum class Code : std::uint8_t {
    Launch,   // `git` could not be started or waited for; detail is the system's text
    Bound,    // the query ran past its bound and was killed; detail names the query
    Stopped,  // the command was stopped while the query ran; detail names the query
    Exit,     // `git` ended unsuccessfully; detail names the command, status and standard error
    Output,   // what Git printed cannot be read (paths, hunks, listings, commit IDs)
    Path,     // Git named a path the program cannot hold (a literal backslash)
    Io,       // the working tree could not be opened or read
    Source,   // the current file does not fit Git's line ranges or the line limit
  };
  Code code = Code::Output;
  std::string detail;

  friend bool operator==(const GitFailure&, const GitFailure&) = default;
};

template <typename T>
using GitResult = std::expected<T, GitFailure>;

// The failure as an unexpected value, for `return git_failure(...)`.
[[nodiscard]] inline std::unexpected<GitFailure> git_failure(GitFailure::Code code, std::string detail) {
  return std::unexpected(GitFailure{code, std::move(detail)});
}

}  // namespace zorbek::cli::target::git
