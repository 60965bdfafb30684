#include "cli/run/metrics_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "json/record.hpp"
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

}  // namespace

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
  platform::UniqueFd file(
      sys.openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return std::unexpected(MetricsError{MetricsKind::CreateTemporary, parent_of(destination.path), os_text(errno)});
  }
  // From here on the temporary file never outlives a failure.
  const auto fail = [&](MetricsError error) -> std::expected<void, MetricsError> {
    file = platform::UniqueFd();
    (void)sys.unlinkat(dir, temporary.c_str(), 0);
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
  if (sys.renameat2(dir, temporary.c_str(), dir, destination.file_name.c_str(), 0) != 0) {
    const int error = errno;
    return fail(MetricsError{MetricsKind::Persist, destination.path, os_text(error)});
  }
  return {};
}

void finish_run_metrics(platform::Sys& sys, const MetricsDestination& destination, const RunMetricsState& state,
                        const std::optional<std::string>& failure, std::uint64_t discovered, std::uint64_t executed,
                        PendingDiagnostics& diagnostics, main::Instant now) {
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
      "metrics.incomplete",
      "metrics output was not written because the run failed: " + failure.value_or("shutdown grace expired")});
}

}  // namespace zorbek::cli::run
