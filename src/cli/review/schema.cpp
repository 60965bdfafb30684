/*
 * Writes the tables and header values of a new review store, and later decides whether an opened
 * database is exactly such a store. Both directions share one array of CREATE TABLE texts:
 * creation executes them, and the check compares them with what SQLite kept in sqlite_schema. The
 * check runs from cheap to costly, with header numbers first, then schema objects, the project
 * row, the journal mode, page integrity and size, and the first mismatch ends it. A failing SQLite
 * call passes through in_review and comes back as a database error, while a mismatch is an input
 * refusal.
 */
#include "cli/review/schema.hpp"

#include <array>
#include <string>

#include "cli/review/identity.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::review {

namespace {

using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::SqlResult;
using sqlite::Statement;
using sqlite::StepResult;

constexpr std::array<std::string_view, 3> k_table_names = {"metadata", "candidates", "review_events"};
// Entry i creates the table named by entry i of k_table_names. SQLite keeps these texts and
// judge_row compares them character for character, so even a changed space makes existing stores
// fail the check.
constexpr std::array<std::string_view, 3> k_table_statements = {
    "CREATE TABLE metadata (project TEXT NOT NULL UNIQUE)",
    "CREATE TABLE candidates (id TEXT PRIMARY KEY NOT NULL, key_json TEXT NOT NULL)",
    "CREATE TABLE review_events (candidate_id TEXT NOT NULL REFERENCES candidates(id), revision BLOB NOT NULL "
    "CHECK(length(revision)=8), draft_json TEXT NOT NULL, PRIMARY KEY(candidate_id, revision))",
};
// SQLite itself makes indexes with this prefix for the UNIQUE and PRIMARY KEY constraints above,
// and stores no SQL text for them.
constexpr std::string_view k_autoindex_prefix = "sqlite_autoindex_";

ReviewResult<std::string> read_text(Connection& connection, std::string_view query) {
  ZORBEK_TRY_ASSIGN(Statement statement, in_review(connection.prepare(query)));
  ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(statement.step()));
  if (stepped != StepResult::Row) {
    return std::unexpected(review_database_error(SqliteError{SQLITE_ERROR, std::string(query) + " returned no row"}));
  }
  // The copy outlives the statement, which ends with this function. A NULL becomes an empty text,
  // which matches neither "delete" nor "ok", so the caller refuses it.
  return std::string(statement.column_text(0).value_or(""));
}

// An unknown name gives the array size, 3, which callers must test before indexing.
std::size_t table_index(std::string_view name) {
  for (std::size_t i = 0; i < k_table_names.size(); ++i) {
    if (k_table_names[i] == name) {
      return i;
    }
  }
  return k_table_names.size();
}

// Whether one sqlite_schema row belongs to the schema; a table row also
// counts towards the three tables.
enum class RowVerdict : std::uint8_t { Table, AutoIndex, Unexpected };

// Expects the columns type, name, tbl_name, sql in that order. Views, triggers and explicitly
// created indexes, which carry SQL text, all end as Unexpected.
RowVerdict judge_row(const Statement& row) {
  const auto type = row.column_text(0);
  const auto name = row.column_text(1);
  const auto table = row.column_text(2);
  const auto sql = row.column_text(3);
  if (!type || !name || !table) {
    return RowVerdict::Unexpected;
  }
  if (*type == "table") {
    const std::size_t index = table_index(*name);
    if (index < k_table_names.size() && sql && *sql == k_table_statements[index]) {
      return RowVerdict::Table;
    }
    return RowVerdict::Unexpected;
  }
  if (*type == "index" && !sql && name->size() >= k_autoindex_prefix.size() && name->starts_with(k_autoindex_prefix) &&
      table_index(*table) < k_table_names.size()) {
    return RowVerdict::AutoIndex;
  }
  return RowVerdict::Unexpected;
}

}  // namespace

ReviewResult<std::int64_t> read_integer(Connection& connection, std::string_view query) {
  ZORBEK_TRY_ASSIGN(Statement statement, in_review(connection.prepare(query)));
  ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(statement.step()));
  if (stepped != StepResult::Row) {
    return std::unexpected(review_database_error(SqliteError{SQLITE_ERROR, std::string(query) + " returned no row"}));
  }
  return statement.column_int64(0);
}

// An index of 3 or more throws std::out_of_range.
std::string_view review_table_statement(std::size_t index) { return k_table_statements.at(index); }

ReviewResult<void> review_create_schema(Connection& connection, std::string_view project) {
  for (const std::string_view statement : k_table_statements) {
    ZORBEK_TRY(in_review(connection.execute(statement)));
  }
  // The decimal form of k_review_application_id, 0x5A4B5256; the two must stay equal or a new
  // store fails its own check.
  ZORBEK_TRY(in_review(connection.execute("PRAGMA application_id=1514885718")));
  ZORBEK_TRY(in_review(connection.execute("PRAGMA user_version=1")));
  // The identity is kept as the rowid, so the table needs no extra column. The parameters are
  // numbered: ?1 is the project although it stands second.
  ZORBEK_TRY_ASSIGN(Statement insert,
                    in_review(connection.prepare("INSERT INTO metadata(rowid, project) VALUES (?2, ?1)")));
  ZORBEK_TRY(in_review(insert.bind_text(1, project)));
  ZORBEK_TRY(in_review(insert.bind_int64(2, review_new_identity())));
  return in_review(insert.run_to_end());
}

ReviewResult<void> review_check_schema(Connection& connection, std::string_view project) {
  ZORBEK_TRY_ASSIGN(const std::int64_t application_id, read_integer(connection, "PRAGMA application_id"));
  ZORBEK_TRY_ASSIGN(const std::int64_t user_version, read_integer(connection, "PRAGMA user_version"));
  if (application_id != k_review_application_id || user_version != k_review_user_version) {
    // Zero in both is SQLite's default header, which a foreign database may also have; only one
    // without any schema object counts as never created.
    if (application_id == 0 && user_version == 0) {
      ZORBEK_TRY_ASSIGN(const std::int64_t objects, read_integer(connection, "SELECT count(*) FROM sqlite_schema"));
      if (objects == 0) {
        return std::unexpected(review_store_refused(k_review_store_never_created));
      }
    }
    return std::unexpected(review_store_refused("unrecognized review database or schema version"));
  }

  {
    ZORBEK_TRY_ASSIGN(
        Statement rows,
        in_review(connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name")));
    std::size_t tables = 0;
    for (;;) {
      ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(rows.step()));
      if (stepped == StepResult::Done) {
        break;
      }
      const RowVerdict verdict = judge_row(rows);
      if (verdict == RowVerdict::Unexpected) {
        return std::unexpected(review_store_refused("unexpected object in review database schema"));
      }
      if (verdict == RowVerdict::Table) {
        ++tables;
      }
    }
    // Object names are unique within a schema, so a count of 3 means each table is present once.
    if (tables != k_table_names.size()) {
      return std::unexpected(review_store_refused("review schema is incomplete"));
    }
  }

  {
    ZORBEK_TRY_ASSIGN(Statement rows, in_review(connection.prepare("SELECT project FROM metadata")));
    std::size_t count = 0;
    bool matches = false;
    for (;;) {
      ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(rows.step()));
      if (stepped == StepResult::Done) {
        break;
      }
      ++count;
      const auto stored = rows.column_text(0);
      // Holds the result of the last row only, which suffices because the count must also be 1.
      matches = stored && *stored == project;
    }
    if (count != 1 || !matches) {
      return std::unexpected(review_store_refused("store belongs to another project"));
    }
  }

  ZORBEK_TRY_ASSIGN(const std::string journal_mode, read_text(connection, "PRAGMA journal_mode"));
  if (journal_mode != "delete") {
    return std::unexpected(review_store_refused("review store requires DELETE journal mode"));
  }
  // A sound database yields the single row "ok"; otherwise the first row already describes a
  // problem.
  ZORBEK_TRY_ASSIGN(const std::string integrity, read_text(connection, "PRAGMA quick_check"));
  if (integrity != "ok") {
    return std::unexpected(review_store_refused("review database integrity check failed"));
  }
  ZORBEK_TRY_ASSIGN(const std::int64_t page_count, read_integer(connection, "PRAGMA page_count"));
  ZORBEK_TRY_ASSIGN(const std::int64_t page_size, read_integer(connection, "PRAGMA page_size"));
  if (page_size != k_review_page_size) {
    return std::unexpected(review_store_refused("review store requires 4096-byte pages"));
  }
  // The limit counts pages and means 16 MiB only because the page size was just fixed: 4096 * 4096
  // = 16777216 bytes.
  if (page_count > k_review_max_page_count) {
    return std::unexpected(review_store_refused("review database exceeds 16 MiB"));
  }
  return {};
}

}  // namespace zorbek::cli::review
