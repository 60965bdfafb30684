#include "cli/run/metrics_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/record.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::run {
namespace {

using MetricsKind = MetricsError::Kind;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string os_text(int error) { return platform::IoError::os(error).text(); }

// What holds the destination's name now: false when nothing does, true for
// a regular file; anything else is the refusal.
std::expected<bool, MetricsError> metrics_destination_exists(platform::Sys& sys, int dir,
                                                             const MetricsDestination& destination) {
  auto status = platform::stat_at(sys, dir, destination.file_name);
  if (!status) {
    if (status.error().is_os(ENOENT)) {
      return false;
    }
    return std::unexpected(MetricsError{MetricsKind::Persist, destination.path, status.error().text()});
  }
  if (auto refused = metrics_replacement_refusal(status->st_mode)) {
    return std::unexpected(MetricsError{MetricsKind::Persist, destination.path, std::move(*refused)});
  }
  return true;
}

// How often a name that changes under the write is looked at again before
// the write gives up.
constexpr int k_metrics_persist_attempts = 4;

// Moves the temporary file to the destination's name. A check followed by
// a plain rename would still replace a FIFO or a device that another
// process put there in between, so the rename itself decides: a missing
// name is taken with RENAME_NOREPLACE (what appears meanwhile is looked at
// again), and a regular file is swapped with RENAME_EXCHANGE, after which
// the entry that came out is checked and, when it is not a regular file,
// swapped straight back. Only a file system that supports neither flag
// (EINVAL) gets a plain rename, right after a fresh look.
std::expected<void, MetricsError> persist_metrics_file(platform::Sys& sys, int dir, const std::string& temporary,
                                                       const MetricsDestination& destination) {
  const char* name = destination.file_name.c_str();
  const auto failed = [&destination](int error) {
    return std::unexpected(MetricsError{MetricsKind::Persist, destination.path, os_text(error)});
  };
  for (int attempt = 0; attempt < k_metrics_persist_attempts; ++attempt) {
    auto exists = metrics_destination_exists(sys, dir, destination);
    if (!exists) {
      return std::unexpected(std::move(exists.error()));
    }
    const unsigned flags = *exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (sys.renameat2(dir, temporary.c_str(), dir, name, flags) != 0) {
      const int error = errno;
      if (error == (*exists ? ENOENT : EEXIST)) {
        continue;  // the name changed since the look: look again
      }
      if (error != EINVAL) {
        return failed(error);
      }
      if (sys.renameat2(dir, temporary.c_str(), dir, name, 0) != 0) {
        return failed(errno);
      }
      return {};
    }
    if (!*exists) {
      return {};
    }
    // The old entry now holds the temporary name.
    auto previous = platform::stat_at(sys, dir, temporary);
    if (previous && S_ISREG(previous->st_mode)) {
      (void)sys.unlinkat(dir, temporary.c_str(), 0);
      return {};
    }
    if (sys.renameat2(dir, temporary.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
      return failed(errno);
    }
    if (!previous) {
      return std::unexpected(MetricsError{MetricsKind::Persist, destination.path, previous.error().text()});
    }
    return std::unexpected(
        MetricsError{MetricsKind::Persist, destination.path, *metrics_replacement_refusal(previous->st_mode)});
  }
  return std::unexpected(
      MetricsError{MetricsKind::Persist, destination.path, "the destination kept changing while it was written"});
}

// Our temporary name, unless something else came to hold it: a swap-back
// that failed leaves the entry that came out of the destination there.
void remove_metrics_temporary(platform::Sys& sys, int dir, const std::string& temporary) {
  auto status = platform::stat_at(sys, dir, temporary);
  if (status && S_ISREG(status->st_mode)) {
    (void)sys.unlinkat(dir, temporary.c_str(), 0);
  }
}

}  // namespace

std::optional<std::string> metrics_replacement_refusal(mode_t mode) {
  if (S_ISREG(mode)) {
    return std::nullopt;
  }
  return fmt::format("destination is a {}, not a regular file", platform::file_kind_word(mode));
}

std::expected<void, MetricsError> write_metrics_atomically(platform::Sys& sys, const MetricsDestination& destination,
                                                           const core::RunMetrics& metrics) {
  if (auto valid = core::validate_run_metrics(metrics); !valid) {
    return std::unexpected(
        MetricsError{MetricsKind::InvalidDocument, {}, core::run_metrics_error_display(valid.error())});
  }
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    return std::unexpected(MetricsError{MetricsKind::CreateTemporary, parent_of(destination.path), uuid.error()});
  }
  const std::string temporary = ".zorbek-metrics-" + *uuid + ".tmp";
  const int dir = destination.directory->get();
  // A destination that cannot be replaced is refused before anything is
  // written; the rename checks again.
  if (auto exists = metrics_destination_exists(sys, dir, destination); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  platform::UniqueFd file(
      sys.openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return std::unexpected(MetricsError{MetricsKind::CreateTemporary, parent_of(destination.path), os_text(errno)});
  }
  // From here on the temporary file never outlives a failure.
  const auto fail = [&](MetricsError error) -> std::expected<void, MetricsError> {
    file = platform::UniqueFd();
    remove_metrics_temporary(sys, dir, temporary);
    return std::unexpected(std::move(error));
  };
  std::string bytes = json::to_json(metrics);
  bytes += '\n';
  std::size_t written = 0;
  while (written < bytes.size()) {
    const long n = sys.write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail(MetricsError{MetricsKind::WriteTemporary, {}, os_text(n < 0 ? errno : EIO)});
    }
    written += static_cast<std::size_t>(n);
  }
  if (sys.fsync(file.get()) != 0) {
    return fail(MetricsError{MetricsKind::SyncTemporary, {}, os_text(errno)});
  }
  if (auto persisted = persist_metrics_file(sys, dir, temporary, destination); !persisted) {
    return fail(std::move(persisted.error()));
  }
  return {};
}

void finish_run_metrics(platform::Sys& sys, const MetricsDestination& destination, const RunMetricsState& state,
                        const std::optional<std::string>& failure, std::uint64_t discovered, std::uint64_t executed,
                        PendingDiagnostics& diagnostics, wait::Instant now) {
  if (failure) {
    metrics_incomplete_diagnostic(std::nullopt, failure, diagnostics);
    return;
  }
  auto metrics = build_run_metrics(state, discovered, executed, now);
  if (!metrics) {
    report_metrics_error(diagnostics, metrics.error());
    return;
  }
  if (auto valid = core::validate_run_metrics(*metrics); !valid) {
    report_metrics_error(
        diagnostics, MetricsError{MetricsKind::InvalidDocument, {}, core::run_metrics_error_display(valid.error())});
    return;
  }
  if (auto written = write_metrics_atomically(sys, destination, *metrics); !written) {
    diagnostics.push_back(PendingDiagnostic{"metrics.write", metrics_error_text(written.error())});
  }
}

void metrics_incomplete_diagnostic(MetricsSlot state, const std::optional<std::string>& failure,
                                   PendingDiagnostics& diagnostics) {
  state.reset();
  diagnostics.push_back(PendingDiagnostic{
      "metrics.incomplete", failure ? "metrics output was not written because the run failed: " + *failure
                                    : std::string("metrics output was not written because the run's final cleanup "
                                                  "was still running when its shutdown budget ended")});
}

std::optional<std::string> metrics_missing_line(const std::optional<std::string>& destination,
                                                const std::string& failure) {
  if (!destination) {
    return std::nullopt;
  }
  PendingDiagnostics diagnostics;
  metrics_incomplete_diagnostic(std::nullopt, failure, diagnostics);
  return diagnostics.front().code + ": " + diagnostics.front().message;
}

void metrics_unchecked_diagnostic(const std::optional<std::string>& failure, PendingDiagnostics& diagnostics) {
  if (failure) {
    metrics_incomplete_diagnostic(std::nullopt, failure, diagnostics);
    return;
  }
  diagnostics.push_back(
      PendingDiagnostic{"metrics.incomplete",
                        "metrics output was not written because the run ended before its metrics destination was "
                        "checked"});
}

}  // namespace zorbek::cli::run
