/*
 * Builds the input that the review store suites feed to a store, and reaches into store files with
 * direct SQL. The fixture's two openers go through review_open_store with the counting checks,
 * while each SQL helper opens a plain connection of its own that runs none of them. Those
 * connections never create a file, so a test makes the store first.
 */
#include "store_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorbek::cli::review::testing {

// Both callbacks capture this object, so it must outlive their use; the counts add up over every
// set of checks it hands out.
ReviewRecordChecks CountingChecks::checks() {
  return ReviewRecordChecks{
      [this](const ReviewDraft& draft) -> ReviewResult<void> {
        // Counted before the verdict, so refused drafts count too.
        ++drafts;
        if (draft.reason == "refused") {
          return std::unexpected(ReviewError::invalid_input("reason must be nonblank"));
        }
        return {};
      },
      [this](const ReviewKey& key, std::string_view) -> ReviewResult<void> {
        ++keys;
        if (key.descriptor.schema_version == 2) {
          return std::unexpected(ReviewError::invalid_input("invalid stored candidate identity"));
        }
        return {};
      },
  };
}

// Keys differ only in candidate_id: "a" gives "m1_a".
ReviewKey sample_key(std::string_view id_suffix) {
  ReviewKey key;
  key.project = std::string(k_project);
  key.candidate_id = "m1_" + std::string(id_suffix);
  key.descriptor.path = "pkg/mod.py";
  key.descriptor.span = core::ByteSpan{10, 2};
  key.descriptor.original = "==";
  key.descriptor.replacement = "!=";
  key.descriptor.operator_name = "compare";
  key.descriptor.line = 2;
  key.descriptor.column = 3;
  key.descriptor.file_hash = std::string(64, 'f');
  return key;
}

ReviewDraft sample_draft(std::string_view reason) {
  ReviewDraft draft;
  draft.assessment = ReviewAssessment::NeedsInvestigation;
  draft.reason = std::string(reason);
  draft.timestamp_ms = 1000;
  draft.plan = ArtifactReference{"plan.json", std::string(64, 'a'), std::nullopt};
  return draft;
}

namespace {
sqlite::Connection plain(const std::string& path) {
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(connection) << connection.error().message;
  return std::move(*connection);
}
}  // namespace

// A failed ASSERT returns from this helper only; the calling test runs on unless it checks for a
// fatal failure.
void run_sql(const std::string& path, std::string_view batch) {
  sqlite::Connection connection = plain(path);
  auto done = connection.execute(batch);
  ASSERT_TRUE(done) << batch << ": " << done.error().message;
}

std::int64_t query_int(const std::string& path, std::string_view query) {
  sqlite::Connection connection = plain(path);
  auto statement = connection.prepare(query);
  EXPECT_TRUE(statement) << query;
  // A failed prepare is reported above, but a failed step shows only as the -1.
  if (!statement || !statement->step()) {
    return -1;
  }
  return statement->column_int64(0);
}

std::string query_text(const std::string& path, std::string_view query) {
  sqlite::Connection connection = plain(path);
  auto statement = connection.prepare(query);
  EXPECT_TRUE(statement) << query;
  if (!statement || !statement->step()) {
    return {};
  }
  // Copied out because the column's text does not outlive the statement; NULL becomes an empty
  // string.
  return std::string(statement->column_text(0).value_or(""));
}

// Fills the candidates table until the file has exactly `pages` pages (the
// plain connection is not capped at 4096): rows of 3000 bytes, about one a
// page, then small rows for the last few pages. SQLite's page layout is
// deterministic, so an overshoot would show on every run, never by chance.
void grow_to(const std::string& path, std::int64_t pages) {
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute("BEGIN"));
  auto big = connection->prepare("INSERT INTO candidates(id, key_json) VALUES (?1, printf('%.*c', 3000, 'x'))");
  auto small = connection->prepare("INSERT INTO candidates(id, key_json) VALUES (?1, 'x')");
  auto count = connection->prepare("PRAGMA page_count");
  ASSERT_TRUE(big && small && count);
  // Static, so ids keep rising across calls and a second call on the same file does not repeat
  // one.
  static int row = 0;
  for (;; ++row) {
    count->reset();
    ASSERT_TRUE(count->step());
    const std::int64_t now = count->column_int64(0);
    if (now >= pages) {
      ASSERT_EQ(now, pages) << "overshot; the row sizes need adjusting";
      break;
    }
    // For 4097 pages, big rows go in while the count is at most 4076, and small ones from 4077 on.
    sqlite::Statement& insert = now + 20 < pages ? *big : *small;
    insert.reset();
    ASSERT_TRUE(insert.bind_text(1, "r" + std::to_string(row)));
    ASSERT_TRUE(insert.run_to_end());
  }
  ASSERT_TRUE(connection->execute("COMMIT"));
}

void ReviewStoreTest::create_store() {
  auto store = review_open_store(store_path(), k_project, counting_.checks());
  ASSERT_TRUE(store) << review_error_display(store.error());
}

ReviewStore ReviewStoreTest::open_store() {
  // ASSERT needs a function returning void, so a failure here has to be thrown.
  auto store = review_open_store(store_path(), k_project, counting_.checks());
  if (!store) {
    // gtest reports the exception as this test's failure.
    throw std::runtime_error("opening the store failed: " + review_error_display(store.error()));
  }
  return std::move(*store);
}

}  // namespace zorbek::cli::review::testing
