// One session file met by several processes at once, and a store whose
// companion files are changed under it by someone else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/session/operations.hpp"
#include "cli/session/store.hpp"
#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {
namespace {

namespace fs = std::filesystem;

constexpr core::EffectId k_effect{7};

// Writes `text` whole to `fd`; a child has nothing better to do on failure.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put <= 0) {
      return;
    }
    done += static_cast<std::size_t>(put);
  }
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      return out;
    }
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// A child process that waits for the start signal on `gate`, opens the
// session at `path`, claims one run and stores one result in it, and exits 0;
// or writes why it could not to `report` and exits 1.
[[noreturn]] void open_claim_and_store(const std::string& path, int gate, int report, int index) {
  char go = 0;
  std::ignore = ::read(gate, &go, 1);
  auto opened = open_session_database(path);
  if (!opened) {
    write_all(report, "open: " + opened.error().text + "\n");
    std::_Exit(1);
  }
  const std::string run_id = "run-" + std::to_string(index);
  if (auto claimed = session_claim_run(*opened, run_id, 10, fingerprint_of(1), k_effect); !claimed) {
    write_all(report, "claim: " + failure_of(claimed.error()).message + "\n");
    std::_Exit(1);
  }
  if (auto stored = session_persist_result(*opened, sample_result(run_id, index), k_effect); !stored) {
    write_all(report, "persist: " + failure_of(stored.error()).message + "\n");
    std::_Exit(1);
  }
  std::_Exit(0);
}

class SharedSessionFileTest : public SessionDbTest {};

// Every process that meets the file while another one creates it waits for
// the creation instead of judging a half-made file, and every one of them
// gets its run recorded. Repeated, since each round is one roll of the
// timing dice.
TEST_F(SharedSessionFileTest, ProcessesOpeningOneNewFileTogetherAllGetTheirRunsStored) {
  constexpr int k_rounds = 40;
  constexpr int k_processes = 8;
  for (int round = 0; round < k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = (dir_.path() / ("round" + std::to_string(round) + ".db")).string();
    std::array<int, 2> gate{};
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe2(gate.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int index = 0; index < k_processes; ++index) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        open_claim_and_store(path, gate[0], report[1], index);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(report[1]);
    ::close(gate[1]);  // end of file is everyone's start signal
    const std::string reasons = read_all(report[0]);
    ::close(report[0]);
    int failed = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
    }
    EXPECT_EQ(failed, 0) << reasons;
    auto opened = open_session_database(path);
    ASSERT_TRUE(opened) << opened.error().text;
    auto runs = opened->connection.prepare("SELECT count(*) FROM results");
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->step(), sqlite::StepResult::Row);
    EXPECT_EQ(runs->column_int64(0), k_processes - failed);
    if (failed != 0) {
      return;
    }
  }
}

// The write-ahead log's index lives in the process, not in a file mapped
// beside the database: nobody else can truncate or freeze what the run
// reads and writes through memory. A store that kept it in a mapped file
// died of SIGBUS at its next write once that file was cut short.
TEST_F(SharedSessionFileTest, AStoreKeepsNoMappedIndexBesideItsFileThatOthersCouldCutShort) {
  const std::string shm = db_path() + "-shm";
  EXPECT_EXIT(
      {
        SessionStore store = open_store();
        if (!session_claim_run(store, "run-a", 100, fingerprint_of(2), k_effect)) {
          std::_Exit(3);
        }
        if (fs::exists(shm)) {
          ::truncate(shm.c_str(), 0);
        }
        for (int n = 0; n < 40; ++n) {
          if (!session_persist_result(store, sample_result("run-a", n), k_effect)) {
            std::_Exit(4);
          }
        }
        std::_Exit(fs::exists(shm) ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// While a run holds the session, a second store neither reads a half-written
// state nor writes beside it: after waiting for a while it is refused with a
// text that says the session is in use, and the first store goes on.
TEST_F(SharedSessionFileTest, ASecondStoreOnAHeldSessionIsRefusedAsInUse) {
  SessionStore first = open_store();
  ASSERT_TRUE(session_claim_run(first, "run-a", 100, fingerprint_of(2), k_effect));
  std::array<int, 2> report{};
  ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Time passes only in the pauses, so the wait ends without sleeping.
    auto virtual_now = std::make_shared<std::chrono::steady_clock::time_point>();
    const util::RetryClock clock{[virtual_now] { return *virtual_now; },
                                 [virtual_now](std::chrono::nanoseconds pause) { *virtual_now += pause; }};
    auto second = open_session_database(db_path(), platform::real_sys(), clock);
    write_all(report[1], second ? std::string("opened") : second.error().text);
    std::_Exit(0);
  }
  ::close(report[1]);
  const std::string text = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text,
            "failed to open SQLite session: the session database is in use by another process "
            "(a zorbek run using this session, or any program that has the file open); "
            "run again once that process has closed it");
  EXPECT_TRUE(session_persist_result(first, sample_result("run-a", 1), k_effect));
}

// A plain reader of the file (a shell reading it, say) keeps a run from it
// just as a run does; the refusal blames no run that does not exist.
TEST_F(SharedSessionFileTest, ASessionAPlainReaderHasOpenIsRefusedAsInUseByAnotherProcess) {
  { SessionStore made = open_store(); }
  auto reader = sqlite::Connection::open(db_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute("BEGIN; SELECT count(*) FROM runs;"));
  std::array<int, 2> report{};
  ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto virtual_now = std::make_shared<std::chrono::steady_clock::time_point>();
    const util::RetryClock clock{[virtual_now] { return *virtual_now; },
                                 [virtual_now](std::chrono::nanoseconds pause) { *virtual_now += pause; }};
    auto opened = open_session_database(db_path(), platform::real_sys(), clock);
    write_all(report[1], opened ? std::string("opened") : opened.error().text);
    std::_Exit(0);
  }
  ::close(report[1]);
  const std::string text = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text,
            "failed to open SQLite session: the session database is in use by another process "
            "(a zorbek run using this session, or any program that has the file open); "
            "run again once that process has closed it");
}

}  // namespace
}  // namespace zorbek::cli::session::testing
