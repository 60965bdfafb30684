#include "cli/wait/clock.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorbek::cli::wait {

Instant deadline_after(Instant now, Duration wait) noexcept {
  if (wait <= Duration::zero()) {
    return now;
  }
  wait = std::min(wait, k_longest_wait);
  // Near the end of the clock's range even the clamped wait could overflow.
  if (Instant::max() - now < wait) {
    return Instant::max();
  }
  return now + wait;
}

Instant deadline_after_ms(Instant now, std::uint64_t milliseconds) noexcept {
  constexpr auto k_longest_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(k_longest_wait).count());
  auto clamped = std::min(milliseconds, k_longest_ms);
  return deadline_after(now, std::chrono::milliseconds(static_cast<std::int64_t>(clamped)));
}

Subscription SteadyClock::subscribe_at(Instant at, std::function<void()> callback) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, at);
  timer->async_wait([callback = std::move(callback), timer](const boost::system::error_code& error) {
    if (!error) {
      callback();
    }
  });
  return Subscription([weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
    // Posted to the timer's executor: the timer is only ever touched there.
    if (auto t = weak.lock()) {
      boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  });
}

}  // namespace zorbek::cli::wait
