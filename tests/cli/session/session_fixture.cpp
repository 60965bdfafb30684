/*
 * Builds the records the session tests store, opens their database and reads rows back as text. A
 * test opens a store, claims a run, persists results made here, then compares query text or a
 * flattened failure. The environment variable TMPDIR is the one process-wide state changed, and
 * only while its guard object lives.
 */
#include "session_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <system_error>

#include "util/overloaded.hpp"

namespace zorbek::cli::session::testing {

using sqlite::StepResult;

// `n` alone tells two results of a run apart: it sets the id, the sequence and the span start. For
// n = 1 the id ends in 1001 and the span starts at 10.
core::MutantResult sample_result(const std::string& run_id, int n, core::MutationStatus status) {
  core::MutantResult result;
  result.run_id = run_id;
  result.mutant_id = mutant_id_of(n);
  result.candidate.id = result.mutant_id;
  result.candidate.sequence = static_cast<std::uint64_t>(n);
  result.candidate.path = "pkg/mod.py";
  result.candidate.span = {static_cast<std::uint64_t>(10 * n), 2};
  result.candidate.original = "==";
  result.candidate.replacement = "!=";
  result.candidate.operator_name = "compare_eq";
  result.candidate.line = 3;
  result.candidate.column = 7;
  result.candidate.symbol = "f";
  result.candidate.file_hash = std::string(64, 'a');
  result.diagnostics = {{result.mutant_id, "warning", "test.note", "first"}};
  result.output = core::OutputSpoolRef{"tok", 5, 9};
  result.termination = core::ProcessTermination::exit(1);
  result.elapsed = {2, 500};
  result.status = status;
  return result;
}

// The path is computed before TMPDIR changes, so it lies under the previous temporary directory;
// the process id keeps parallel test processes apart.
PrivateTmpDir::PrivateTmpDir()
    : path_(std::filesystem::temp_directory_path() / ("zorbek-session-test-tmp-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(path_);
  if (const char* old = std::getenv("TMPDIR"); old != nullptr) {
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    saved_ = old;
  }
  ::setenv("TMPDIR", path_.c_str(), 1);
}

PrivateTmpDir::~PrivateTmpDir() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

SessionStore SessionDbTest::open_store(platform::Sys& sys) {
  auto opened = open_session_database(db_path(), sys);
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    // ADD_FAILURE only records the failure and goes on; with no store to return, the process ends
    // here.
    std::abort();
  }
  return std::move(*opened);
}

std::vector<std::string> SessionDbTest::column(SessionStore& store, std::string_view query) {
  std::vector<std::string> values;
  auto statement = store.connection.prepare(query);
  EXPECT_TRUE(statement) << statement.error().message;
  // EXPECT_TRUE does not stop the function, so the loop tests `statement` again before using it.
  while (statement && statement->step() == StepResult::Row) {
    values.emplace_back(statement->column_text(0).value_or("NULL"));
  }
  return values;
}

std::int64_t SessionDbTest::count(SessionStore& store, std::string_view query) {
  const auto values = column(store, query);
  // -1 means no row came back, which a real count of 0 cannot be mistaken for.
  return values.empty() ? -1 : std::stoll(values.front());
}

FailureText failure_of(const core::EffectFailed& failed) {
  // The two exact overloads win over the generic one, which turns every other alternative into a
  // fixed text that a comparison will show.
  return std::visit(util::Overloaded{
                        [](const core::RunError::SessionDatabase& e) {
                          return FailureText{e.code, e.operation, e.message};
                        },
                        [](const core::RunError::Other& e) {
                          return FailureText{e.code, "", e.message};
                        },
                        [](const auto&) {
                          return FailureText{"not a session failure", "", ""};
                        },
                    },
                    failed.failure.value);
}

void PrintTo(const FailureText& failure, std::ostream* os) {
  *os << "{" << failure.code << ", " << failure.operation << ", " << failure.message << "}";
}

}  // namespace zorbek::cli::session::testing
