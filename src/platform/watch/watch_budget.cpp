/*
 * Turns the kernel's per-user inotify limit into a run's share and counts that share out. The
 * limit is read as text, parsed strictly and quartered, while left_ holds what a budget can still
 * give. A WatchGrant ties a successful take to one later give, which release() makes.
 */
#include "platform/watch/watch_budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

std::optional<std::size_t> WatchBudget::share_of_text(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::size_t limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: "8192\n" gives 2048, "8192 x" gives none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return share_of(limit);
}

std::size_t WatchBudget::share_of_user_limit() {
  const UniqueFd fd(::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return 0;
  }
  char buffer[32];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got <= 0) {
    return 0;
  }
  return share_of_text(std::string_view(buffer, static_cast<std::size_t>(got))).value_or(0);
}

bool WatchBudget::take(std::size_t watches) {
  std::size_t left = left_.load();
  // A failed exchange reloads left, so the check runs again on the fresh value and the subtraction
  // cannot wrap.
  do {
    if (left < watches) {
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - watches));
  return true;
}

void WatchBudget::give(std::size_t watches) { left_.fetch_add(watches); }

std::optional<WatchGrant> WatchGrant::take(std::shared_ptr<WatchBudget> budget, std::size_t watches) {
  if (!budget || !budget->take(watches)) {
    return std::nullopt;
  }
  return WatchGrant(std::move(budget), watches);
}

WatchGrant::WatchGrant(WatchGrant&& other) noexcept
    : budget_(std::move(other.budget_)), watches_(std::exchange(other.watches_, 0)) {}

WatchGrant& WatchGrant::operator=(WatchGrant&& other) noexcept {
  if (this != &other) {
    // Its own watches go back first, before the fields are overwritten.
    release();
    budget_ = std::move(other.budget_);
    watches_ = std::exchange(other.watches_, 0);
  }
  return *this;
}

void WatchGrant::release() noexcept {
  if (budget_ && watches_ != 0) {
    budget_->give(watches_);
  }
  budget_.reset();
  watches_ = 0;
}

}  // namespace zorbek::platform
