#pragma once
// The share of the user's inotify watches (fs.inotify.max_user_watches) a
// run's change trackers may hold together. The limit is the user's, shared
// with every editor, file watcher and build tool the user runs: a run takes
// at most a quarter of it, so that the rest keeps three quarters even while
// it runs, and two runs at once still leave half. A copy whose watches do
// not fit gets no tracker (its resets check every entry): the run is slower
// there, never wrong.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace zorbek::platform {

class WatchBudget {
 public:
  explicit WatchBudget(std::size_t watches) : left_(watches) {}
  WatchBudget(const WatchBudget&) = delete;
  WatchBudget& operator=(const WatchBudget&) = delete;

  // A quarter of `limit`.
  [[nodiscard]] static constexpr std::size_t share_of(std::size_t limit) { return limit / 4; }
  // The run's share of the limit the text of
  // /proc/sys/fs/inotify/max_user_watches gives; none when it is not one
  // decimal number (with its line end).
  [[nodiscard]] static std::optional<std::size_t> share_of_text(std::string_view text);
  // The run's share of this machine's limit; zero when it cannot be read
  // (no watch is then taken).
  [[nodiscard]] static std::size_t share_of_user_limit();

  // Takes `watches` all at once or nothing; thread-safe.
  [[nodiscard]] bool take(std::size_t watches);
  void give(std::size_t watches);
  [[nodiscard]] std::size_t left() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};

// Watches taken from a budget, given back when the grant goes.
class WatchGrant {
 public:
  WatchGrant() = default;
  // None when the budget cannot give `watches`.
  [[nodiscard]] static std::optional<WatchGrant> take(std::shared_ptr<WatchBudget> budget, std::size_t watches);
  WatchGrant(WatchGrant&& other) noexcept;
  WatchGrant& operator=(WatchGrant&& other) noexcept;
  WatchGrant(const WatchGrant&) = delete;
  WatchGrant& operator=(const WatchGrant&) = delete;
  ~WatchGrant() { release(); }
  [[nodiscard]] std::size_t watches() const { return watches_; }

 private:
  WatchGrant(std::shared_ptr<WatchBudget> budget, std::size_t watches)
      : budget_(std::move(budget)), watches_(watches) {}
  void release() noexcept;

  std::shared_ptr<WatchBudget> budget_;
  std::size_t watches_ = 0;
};

}  // namespace zorbek::platform
