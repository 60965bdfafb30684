// The session database over a damaged file: the input is written as the
// `--session` file, opened the way a run opens it (only an empty file or one
// of our own may be written), and then asked what `--resume` asks: the
// resume lookup, the stored result of a mutant of the run found, and the
// claim and finish of a new run. Every answer is a result or a failure.
//
// With ZORBEK_FUZZ_WRITE_SEED=<file> the target writes a small database of
// its own there (two runs, results with diagnostics) and exits: the seed of
// the corpus.

#include <cstdlib>
#include <string>

#include "cli/session/operations.hpp"
#include "cli/session/store.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "fuzz_support.hpp"

using namespace zorbek;
using namespace zorbek::cli;

namespace {

constexpr std::string_view k_seed_rows = R"sql(
INSERT INTO fingerprints VALUES (zeroblob(32), 11);
INSERT INTO fingerprints VALUES (x'0101010101010101010101010101010101010101010101010101010101010101', 11);
INSERT INTO runs(run_id, fingerprint, finished, complete, max_mutants)
  VALUES ('00000000-0000-4000-8000-000000000001', zeroblob(32), 1, 0, x'0000000000000005');
INSERT INTO runs(run_id, fingerprint, finished, complete, max_mutants)
  VALUES ('00000000-0000-4000-8000-000000000002', zeroblob(32), 1, 1, NULL);
INSERT INTO candidates VALUES ('00000000-0000-4000-8000-000000000001',
  'm1_000000000000000000000000000000000000000000000000000000000000a001', 1, 'src/a.py', 4, 1, '+', '-',
  'arithmetic', 1, 5, 'f', '00000000000000000000000000000000000000000000000000000000000000aa');
INSERT INTO results VALUES ('00000000-0000-4000-8000-000000000001',
  'm1_000000000000000000000000000000000000000000000000000000000000a001', 'killed', 1, 5, 'hard', NULL, NULL, NULL,
  'exit', 1);
INSERT INTO diagnostics(run_id, mutant_id, level, code, message) VALUES ('00000000-0000-4000-8000-000000000001',
  'm1_000000000000000000000000000000000000000000000000000000000000a001', 'warning', 'c', 'm');
INSERT INTO candidates VALUES ('00000000-0000-4000-8000-000000000001',
  'm1_000000000000000000000000000000000000000000000000000000000000a002', 2, 'src/a.py', 9, 2, '==', '!=',
  'comparison', 2, 3, NULL, '00000000000000000000000000000000000000000000000000000000000000aa');
INSERT INTO results VALUES ('00000000-0000-4000-8000-000000000001',
  'm1_000000000000000000000000000000000000000000000000000000000000a002', 'timeout', 2, 0, 'best_effort',
  'tok', 10, 20, 'timeout', NULL);
)sql";

const std::string k_first_mutant = "m1_000000000000000000000000000000000000000000000000000000000000a001";

core::RunFingerprint fingerprint_of(std::uint8_t seed) {
  core::RunFingerprint fingerprint{};
  fingerprint.fill(seed);
  return fingerprint;
}

void write_seed(const std::string& path) {
  {
    auto store = session::open_session_database(path);
    if (!store) {
      fuzz::fault("seed: " + store.error().text);
    }
    if (auto rows = store->connection.execute(k_seed_rows); !rows) {
      fuzz::fault("seed: " + rows.error().message);
    }
  }
  // Small pages keep the seed small: fewer bytes for the fuzzer to move.
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  if (!connection || !connection->execute("PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM")) {
    fuzz::fault("seed: cannot compact the database");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = std::getenv("ZORBEK_FUZZ_WRITE_SEED")) {
    write_seed(seed);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file("session.db");
  file.write(fuzz::as_text(data, size));
  {
    auto store = session::open_session_database(file.path());
    if (!store) {
      (void)store.error().text;
      file.clear();
      return 0;
    }
    core::EffectId id{1};
    for (const std::uint8_t seed : {std::uint8_t{0}, std::uint8_t{1}}) {
      auto answer = session::session_find_resume_run(*store, fingerprint_of(seed), 5, id);
      if (answer && answer->resumed_run_id) {
        (void)session::session_lookup_run(*store, *answer->resumed_run_id, k_first_mutant, id);
        (void)session::session_finish_run(*store, *answer->resumed_run_id, false, id);
      }
    }
    const std::string fresh = "00000000-0000-4000-8000-00000000000f";
    if (session::session_claim_run(*store, fresh, 3, fingerprint_of(2), id)) {
      (void)session::session_lookup_run(*store, fresh, k_first_mutant, id);
      (void)session::session_finish_run(*store, fresh, true, id);
    }
  }
  file.clear();
  return 0;
}
