#pragma once
// The failure records every session operation answers with: an
// `EffectFailed` for the effect it served, carrying a `SessionDatabase`
// {code, operation, message} or an `Other` {code, message}. Every code
// begins with "session.".

#include <string>
#include <string_view>

#include "cli/sqlite/sqlite.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::session {

// A failed SQLite call of an operation: its code and operation text, and
// SQLite's message.
[[nodiscard]] inline core::EffectFailed session_store_failure(core::EffectId id, std::string_view code,
                                                              std::string_view operation,
                                                              const sqlite::SqliteError& error) {
  return {id, {core::RunError::SessionDatabase{std::string(code), std::string(operation), error.message}}};
}

// A refusal of the run's lifecycle (not owned, complete, missing ...).
[[nodiscard]] inline core::EffectFailed session_lifecycle_failure(core::EffectId id, std::string_view code,
                                                                  std::string_view message) {
  return {id, {core::RunError::SessionDatabase{std::string(code), "validate session lifecycle", std::string(message)}}};
}

// A stored row this program cannot have written.
[[nodiscard]] inline core::EffectFailed session_corrupt_row_failure(core::EffectId id, std::string_view message) {
  return {id, {core::RunError::SessionDatabase{"session.corrupt", "decode session row", std::string(message)}}};
}

[[nodiscard]] inline core::EffectFailed session_database_failure(core::EffectId id, std::string_view code,
                                                                 std::string_view operation, std::string message) {
  return {id, {core::RunError::SessionDatabase{std::string(code), std::string(operation), std::move(message)}}};
}

}  // namespace zorbek::cli::session
