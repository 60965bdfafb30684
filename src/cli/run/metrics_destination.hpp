#pragma once
// The check, before a run starts, that the metrics file may be written where
// `--metrics` points and would replace no input of the run. Entries are
// identified the Linux way: the parent directory by device and inode, the
// entry by its exact name, and two existing entries by their own device and
// inode (which also catches two spellings of one file on a case-folding
// volume). An entry that does not exist yet is placed under the canonical
// path of its longest existing ancestor. An existing destination must be a
// regular file: a device, FIFO, socket, directory or symbolic link there is
// not authorized (the write looks again when it renames).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/run/metrics_file.hpp"

namespace zorbek::cli::run {

struct MetricsNotRequested {
  bool operator==(const MetricsNotRequested&) const = default;
};
// The run goes on; the message is reported as "metrics.write" at its end.
struct MetricsNotAuthorized {
  std::string message;  // "metrics destination {} was not authorized: {}"
  bool operator==(const MetricsNotAuthorized&) const = default;
};
// The run must not start: code "metrics.destination.collision".
struct MetricsCollision {
  std::string message;  // "metrics destination {} would replace protected input {}"
};

using MetricsDestinationCheck = std::variant<MetricsNotRequested, MetricsDestination, MetricsNotAuthorized>;

// What the destination must not replace. The run preparation collects it:
// the run's source files and fingerprint input files joined onto the project
// root, the caller's further protected paths, and with a session the
// database path, its resolved form and its "-wal", "-shm" and "-journal"
// companions; the session's lock directory is the protected directory (the
// destination may be neither it nor inside it).
struct ProtectedInputs {
  std::vector<std::string> files;
  std::optional<std::string> directory;
};

// `metrics_path` is the absolute path of `--metrics`, or nothing.
[[nodiscard]] std::expected<MetricsDestinationCheck, MetricsCollision> metrics_destination_check(
    const std::optional<std::string>& metrics_path, const ProtectedInputs& protected_inputs);

}  // namespace zorbek::cli::run
