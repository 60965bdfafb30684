#pragma once
// The live-progress status: what the tool is doing, shown once a second on a
// terminal as "zorbek: <stage> | <n> completed | elapsed <s>s".
//
// The progress layer (any emitting thread) updates it from progress events;
// the diagnostics writer thread reads it. One mutex guards it, held only to
// copy or update a few fields.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/log/event.hpp"

namespace zorbek::cli::log {

struct LiveProgressStatus {
  std::string stage;
  std::chrono::steady_clock::time_point started;  // set at creation, never reset
  std::uint64_t completed = 0;

  bool operator==(const LiveProgressStatus&) const = default;
};

// What one progress event says: a text field "stage", an unsigned field
// "completed", a boolean field "finished". Fields of other names or types are
// ignored.
struct ProgressUpdate {
  std::optional<std::string_view> stage;
  std::optional<std::uint64_t> completed;
  bool finished = false;
};

[[nodiscard]] ProgressUpdate progress_update_from(std::span<const Field> fields) noexcept;

// The status, absent until the first progress event that carries a stage.
class LiveProgressSlot {
 public:
  // A stage creates the status (started = now, completed = 0) or renames its
  // stage; without a stage and without a status nothing changes. Then, when a
  // status exists, completed is taken over and finished sets the stage to
  // "finished".
  void apply(const ProgressUpdate& update, std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<LiveProgressStatus> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LiveProgressStatus> status_;
};

// "zorbek: " + stage + " | " + completed + " completed | elapsed " + whole
// seconds since started (0 when the clock reads earlier) + "s\n".
[[nodiscard]] std::string status_line(const LiveProgressStatus& status, std::chrono::steady_clock::time_point now);

}  // namespace zorbek::cli::log
