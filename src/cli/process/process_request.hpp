#pragma once
// What one test process is started from: the core's process request, the
// environment built for its worker copy, and the cancellations that apply to
// it.

#include <map>
#include <optional>
#include <string>

#include "cli/wait/cancel_signal.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::process {

// The complete environment of a test process in its worker copy. The child
// starts in `worker_root` with exactly `variables` (nothing inherited), plus
// "PYTHONDONTWRITEBYTECODE=1" set after them. Names are kept byte for byte,
// ordered by byte value; names differing only in letter case are separate
// entries.
struct TestEnvironment {
  std::string worker_root;
  std::map<std::string, std::string> variables;
  // The directory that holds every copy, spool and report of the run (and
  // of the user's other runs); where the test runs in namespaces of its own,
  // nothing of it but `worker_root` can be reached. Empty: nothing hidden.
  std::string covered_directory;
  bool operator==(const TestEnvironment&) const = default;
};

struct TestProcessRequest {
  // The effect the process executes; every failure carries it.
  core::EffectId effect_id;
  // Its `root` is the working directory when `environment` is absent (and
  // the path named by a spawn failure); the builder of the environment sets
  // it to the worker root.
  core::ProcessRequest request;
  // Absent: the child inherits this program's environment and starts in
  // `request.root`.
  std::optional<TestEnvironment> environment;
  // Checked before the spawn, held across the spawn (which waits for
  // nothing the child does), raced against the child's answers and the
  // wait: a process stopped by it ends as Cancelled.
  wait::CancelSignal cancel;
  // Can only prevent the spawn: checked under its gate before the spawn and
  // not watched afterwards. When present it is another signal than `cancel`
  // (both gates are held at once).
  std::optional<wait::CancelSignal> spawn_cancel;
};

}  // namespace zorbek::cli::process
