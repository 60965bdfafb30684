/*
 * Turns a GitFailure into text for test messages. The stream operator writes code and detail, and
 * GoogleTest finds `PrintTo` by argument-dependent lookup, so both must stay in GitFailure's
 * namespace.
 */
#pragma once
// Readable test output for Git-side failures: "Output: invalid Git hunk start".

#include <ostream>
#include <string_view>

#include "cli/target/git/failure.hpp"

namespace zorbek::cli::target::git {

inline std::string_view code_name(GitFailure::Code code) {
  switch (code) {
    case GitFailure::Code::Launch: return "Launch";
    case GitFailure::Code::Bound: return "Bound";
    case GitFailure::Code::Stopped: return "Stopped";
    case GitFailure::Code::Exit: return "Exit";
    case GitFailure::Code::Output: return "Output";
    case GitFailure::Code::Path: return "Path";
    case GitFailure::Code::Io: return "Io";
    case GitFailure::Code::Source: return "Source";
  }
  // Reached only by a value outside the enumerators above; a new code needs its own case.
  return "?";
}

inline std::ostream& operator<<(std::ostream& out, const GitFailure& failure) {
  return out << code_name(failure.code) << ": " << failure.detail;
}

inline void PrintTo(const GitFailure& failure, std::ostream* out) { *out << failure; }

}  // namespace zorbek::cli::target::git
