/*
 * Turns the fields of a progress event into an update, merges it into one mutex-guarded status and
 * renders a copy as a terminal line. The update only views the event's stage text, so it must be
 * applied while that text lives; apply makes the copy.
 */
#include "cli/log/live_progress.hpp"

#include <fmt/format.h>

#include "util/escape.hpp"

namespace zorbek::cli::log {

ProgressUpdate progress_update_from(std::span<const Field> fields) noexcept {
  ProgressUpdate update;
  // When a name repeats, the last field of the right type wins.
  for (const auto& f : fields) {
    if (f.name == "stage") {
      if (const auto* text = std::get_if<std::string_view>(&f.value)) {
        update.stage = *text;
      }
    } else if (f.name == "completed") {
      if (const auto* count = std::get_if<std::uint64_t>(&f.value)) {
        update.completed = *count;
      }
    } else if (f.name == "finished") {
      if (const auto* flag = std::get_if<bool>(&f.value)) {
        update.finished = *flag;
      }
    }
  }
  return update;
}

void LiveProgressSlot::apply(const ProgressUpdate& update, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (update.stage) {
    if (!status_) {
      status_ = LiveProgressStatus{std::string(*update.stage), now, 0};
    } else {
      // The start time stays, so elapsed counts from the first stage, not the current one.
      status_->stage.assign(*update.stage);
    }
  }
  if (!status_) {
    return;
  }
  if (update.completed) {
    status_->completed = *update.completed;
  }
  // Comes last, so it overrides a stage carried by the same update.
  if (update.finished) {
    status_->stage = "finished";
  }
}

std::optional<LiveProgressStatus> LiveProgressSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string status_line(const LiveProgressStatus& status, std::chrono::steady_clock::time_point now) {
  // The cast truncates: 2.9 seconds shows as 2.
  auto elapsed =
      now > status.started ? std::chrono::duration_cast<std::chrono::seconds>(now - status.started).count() : 0;
  // The stage is shown on a terminal: escape controls like every log text.
  std::string stage;
  util::append_escaped(stage, status.stage, util::k_log_text);
  return fmt::format("zorbek: {} | {} completed | elapsed {}s\n", stage, status.completed, elapsed);
}

}  // namespace zorbek::cli::log
