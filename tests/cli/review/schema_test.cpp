/*
 * Tests which store files the schema check accepts. Each test creates a store through the fixture,
 * may change it by SQL or by adding pages, and then runs the check on a newly opened connection.
 * Refusals are compared by their full message, so the tests also fix which rule reports a given
 * change.
 */
#include "cli/review/schema.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace zorbek::cli::review::testing {
namespace {

class ReviewSchemaTest : public ReviewStoreTest {
 protected:
  // The check of the store file on a plain read-write connection.
  ReviewResult<void> check(std::string_view project = k_project) {
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new empty database.
    auto connection = sqlite::Connection::open(store_path(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(connection);
    return review_check_schema(*connection, project);
  }
};

TEST_F(ReviewSchemaTest, NewStoreHoldsExactlyTheCreatedSchema) {
  create_store();
  EXPECT_TRUE(check());
  EXPECT_EQ(query_int(store_path(), "PRAGMA application_id"), 0x5A4B5256);
  EXPECT_EQ(query_int(store_path(), "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(store_path(), "PRAGMA page_size"), 4096);
  EXPECT_EQ(query_text(store_path(), "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM metadata"), 1);
  EXPECT_EQ(query_text(store_path(), "SELECT project FROM metadata"), k_project);
  // SQLite makes indexes of its own for UNIQUE and PRIMARY KEY constraints and stores them with a
  // NULL `sql`. Three of them belong to the created schema, so a changed constraint can alter this
  // count.
  EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql IS NULL"), 3);
  // SQLite keeps the text of a CREATE TABLE statement, so the stored text can be compared with the
  // source. The statement is put between single quotes and must not contain one.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM sqlite_schema WHERE sql='" +
                                          std::string(review_table_statement(i)) + "'"),
              1);
  }
}

TEST_F(ReviewSchemaTest, AlteredStoresAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view batch;
    std::string_view message;
    std::string_view project = k_project;
  };
  // Table definitions are compared as text, so a changed space or letter case is refused even
  // though the table works the same. ANALYZE counts because it adds a statistics table. The row
  // with both a foreign id and an extra table shows that the id is judged before the objects. Rows
  // with an empty batch leave the store as created and vary the project name. The page size needs
  // VACUUM to take effect on an existing file.
  const Case cases[] = {
      {"an added index", "CREATE INDEX extra ON candidates(key_json)", "unexpected object in review database schema"},
      {"a view", "CREATE VIEW v AS SELECT id FROM candidates", "unexpected object in review database schema"},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON candidates BEGIN SELECT 1; END",
       "unexpected object in review database schema"},
      {"statistics left by ANALYZE", "ANALYZE", "unexpected object in review database schema"},
      {"another table", "CREATE TABLE notes (x)", "unexpected object in review database schema"},
      {"a table with other spacing",
       "DROP TABLE metadata; CREATE TABLE metadata(project TEXT NOT NULL UNIQUE); "
       "INSERT INTO metadata VALUES ('/projects/demo')",
       "unexpected object in review database schema"},
      {"a table in other case",
       "DROP TABLE metadata; CREATE TABLE metadata (project text NOT NULL UNIQUE); "
       "INSERT INTO metadata VALUES ('/projects/demo')",
       "unexpected object in review database schema"},
      {"review_events dropped", "DROP TABLE review_events", "review schema is incomplete"},
      {"user_version 0", "PRAGMA user_version=0", "unrecognized review database or schema version"},
      {"user_version 2", "PRAGMA user_version=2", "unrecognized review database or schema version"},
      {"another application id, with an extra table too", "PRAGMA application_id=7; CREATE TABLE x (y)",
       "unrecognized review database or schema version"},
      {"a second metadata row", "INSERT INTO metadata VALUES ('/projects/other')", "store belongs to another project"},
      {"no metadata row", "DELETE FROM metadata", "store belongs to another project"},
      {"a project differing in case", "", "store belongs to another project", "/projects/Demo"},
      {"a project with a trailing separator", "", "store belongs to another project", "/projects/demo/"},
      {"the WAL journal", "PRAGMA journal_mode=WAL", "review store requires DELETE journal mode"},
      {"8192-byte pages", "PRAGMA page_size=8192; VACUUM", "review store requires 4096-byte pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new store, so changes do not add up.
    std::filesystem::remove(store_path());
    create_store();
    if (!c.batch.empty()) {
      run_sql(store_path(), c.batch);
    }
    // Read after the batch has run, so a difference can come from the check alone, which has a
    // writable connection but must not write.
    const std::string before = read_file(store_path());
    auto checked = check(c.project);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().invalid_input_message(), c.message);
    EXPECT_EQ(read_file(store_path()), before) << "the check changed the file";
  }
}

// 4096 pages of 4096 bytes are 16777216 bytes, exactly 16 MiB, and still accepted. One page more
// is refused.
TEST_F(ReviewSchemaTest, PageCountLimitIsFourThousandNinetySixPages) {
  create_store();
  grow_to(store_path(), 4096);
  EXPECT_TRUE(check());
  grow_to(store_path(), 4097);
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().invalid_input_message(), "review database exceeds 16 MiB");
}

}  // namespace
}  // namespace zorbek::cli::review::testing
