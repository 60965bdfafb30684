#pragma once
// What the review store suites share: a temporary directory with a store
// path, a project, sample keys and drafts, record checks that count their
// calls, and a plain connection for building or inspecting store files by
// hand.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/review/events.hpp"
#include "cli/review/records.hpp"
#include "cli/review/store.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::review::testing {

inline constexpr std::string_view k_project = "/projects/demo";

// Accepts every draft and key but those the test marks: a draft whose reason
// is "refused" and a key whose descriptor has schema_version 2.
struct CountingChecks {
  int drafts = 0;
  int keys = 0;
  ReviewRecordChecks checks();
};

ReviewKey sample_key(std::string_view id_suffix);
ReviewDraft sample_draft(std::string_view reason = "because");

// Runs `batch` on a plain read-write connection to `path` (foreign keys off,
// CHECK constraints honoured unless the batch turns them off).
void run_sql(const std::string& path, std::string_view batch);
std::int64_t query_int(const std::string& path, std::string_view query);
std::string query_text(const std::string& path, std::string_view query);
using zorbek::testing::read_file;
// Fills the candidates table with rows no load accepts until the file has
// exactly `pages` pages.
void grow_to(const std::string& path, std::int64_t pages);

class ReviewStoreTest : public ::testing::Test {
 protected:
  std::string store_path() const { return (dir_.path() / "review.db").string(); }
  // A store created by `record`'s opening, then closed.
  void create_store();
  ReviewStore open_store();

  zorbek::testing::TempDir dir_;
  CountingChecks counting_;
};

}  // namespace zorbek::cli::review::testing
