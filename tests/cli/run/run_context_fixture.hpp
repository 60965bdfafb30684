#pragma once
// A run context over a small real project in a temporary directory, for the
// workspace and dispatcher tests: the copies go to a parent directory of
// their own, and the report goes to recording streams.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cli/run/run_context.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run::testing {

// The preflight of a workspace test's run and the reservation it grants,
// which the workers are then created under.
inline constexpr core::EffectId k_preflight{1};
inline constexpr core::ReservationId k_reservation{7};

// Records what a report stream was given.
class RecordingReportStream final : public report::ReportStream {
 public:
  explicit RecordingReportStream(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    sink_->append(bytes);
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  std::shared_ptr<std::string> sink_;
};

// Every file under `root` with its bytes and permission bits, and every
// directory, by root-relative path.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root);

struct ProjectFixture {
  zorbek::testing::TempDir project;
  zorbek::testing::TempDir parent;  // where the copies are made
  std::shared_ptr<std::string> report_lines = std::make_shared<std::string>();

  ProjectFixture();
  [[nodiscard]] core::RunConfig config(std::uint32_t jobs) const;
  // A context with the plan for `jobs` workers and the targets resolved.
  [[nodiscard]] std::shared_ptr<RunContext> context(std::uint32_t jobs = 2) const;
  // The same over the report handler given.
  [[nodiscard]] std::shared_ptr<RunContext> context_with(report::ReportHandler handler, std::uint32_t jobs = 2) const;
  [[nodiscard]] std::size_t copies_on_disk() const;
};

}  // namespace zorbek::cli::run::testing
