#pragma once
// A session database in a temporary directory, opened the way the run opens
// it, with helpers that build records and read rows back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/session/operations.hpp"
#include "cli/session/store.hpp"
#include "core/run_effects.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::session::testing {

inline core::RunFingerprint fingerprint_of(std::uint8_t seed) {
  core::RunFingerprint fingerprint{};
  fingerprint.fill(seed);
  return fingerprint;
}

inline std::string mutant_id_of(int n) { return "m1_" + std::string(60, '0') + std::to_string(1000 + n); }

// A killed mutant of `run_id` with one diagnostic.
core::MutantResult sample_result(const std::string& run_id, int n,
                                 core::MutationStatus status = core::MutationStatus::Killed);

// TMPDIR pointed at a directory of the test's own while this lives, so that
// what the looks at a file leave there can be listed; then back.
class PrivateTmpDir {
 public:
  PrivateTmpDir();
  ~PrivateTmpDir();
  PrivateTmpDir(const PrivateTmpDir&) = delete;
  PrivateTmpDir& operator=(const PrivateTmpDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

class SessionDbTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "runs.db").string(); }
  // A new store on the test's database; fails the test when it cannot open.
  SessionStore open_store(platform::Sys& sys = platform::real_sys());

  // Runs a query with no parameters and returns its first column of every
  // row as text ("NULL" for NULL).
  std::vector<std::string> column(SessionStore& store, std::string_view query);
  std::int64_t count(SessionStore& store, std::string_view query);

  zorbek::testing::TempDir dir_;
};

// The failure of an operation, for comparisons: code, operation and message
// ("" operation for `Other`).
struct FailureText {
  std::string code, operation, message;
  bool operator==(const FailureText&) const = default;
};
FailureText failure_of(const core::EffectFailed& failed);
void PrintTo(const FailureText& failure, std::ostream* os);

}  // namespace zorbek::cli::session::testing
