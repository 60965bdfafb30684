/*
 * Routes log events from the free functions through one process-wide atomic pointer to the current
 * dispatcher, which feeds up to two layers: the live-progress status and the filtered line queue.
 * `emit` loads the pointer once, asks `enabled`, and only then builds the event and calls
 * `dispatch`, which tests each layer again because `enabled` answers for both together. Spans
 * consult the same pointer when they open; after that they are immutable nodes linked to their
 * parents, so reading them needs no lock.
 */
#include "cli/log/dispatcher.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cli/log/log.hpp"

namespace zorbek::cli::log {
namespace {

// Does not own what it points at: the dispatcher is kept alive by `installed()` or by a living
// ScopedDispatcher.
std::atomic<const Dispatcher*> g_current{nullptr};

// Installed dispatchers live until the process ends (it ends with _Exit, so no
// destructor ever runs while a thread may still emit).
std::vector<std::shared_ptr<Dispatcher>>& installed() {
  static auto* all = new std::vector<std::shared_ptr<Dispatcher>>();
  return *all;
}

std::mutex& install_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Copies names and texts, because a Field only views the caller's data and a span can outlive it.
std::vector<OwnedField> own_fields(std::initializer_list<Field> fields) {
  std::vector<OwnedField> owned;
  owned.reserve(fields.size());
  for (const auto& f : fields) {
    // The `false` only fills the variant until the visit below stores the real value under the
    // matching alternative.
    OwnedField o{std::string(f.name), false};
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
            o.value = std::string(v);
          } else {
            o.value = v;
          }
        },
        f.value);
    owned.push_back(std::move(o));
  }
  return owned;
}

}  // namespace

Dispatcher::Dispatcher(DispatcherConfig config, LineSender lines, std::shared_ptr<LiveProgressSlot> status,
                       util::MonotonicClock clock)
    : config_(std::move(config)), lines_(std::move(lines)), status_(std::move(status)), clock_(std::move(clock)) {}

bool Dispatcher::enabled(Level level, std::string_view target) const noexcept {
  // The progress layer takes its target at every level. With the filter "off", a progress event
  // still passes here, and `dispatch` then gives it to the status alone.
  return (config_.progress_layer && target == k_progress_target) || config_.filter.enabled(level, target);
}

void Dispatcher::dispatch(const Event& event, const Span& span) const {
  // `enabled` does not look at `status_`, so an event can arrive here with a null one; it then
  // skips this layer and may still be logged below.
  if (config_.progress_layer && event.target == k_progress_target && status_) {
    status_->apply(progress_update_from(event.fields), clock_());
  }
  if (config_.filter.enabled(event.level, event.target)) {
    // Dropped quietly when full, too long or when the writer has gone.
    std::ignore = lines_.try_send(format_event(config_.layout, event, span.node(), std::chrono::system_clock::now()));
  }
}

std::expected<void, std::string> install_dispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(install_mutex());
  // Checked under the mutex, so of two threads installing at once the second sees the first one's
  // pointer and fails. A non-null dispatcher set by a ScopedDispatcher makes this fail too.
  if (g_current.load() != nullptr) {
    return std::unexpected(std::string("a log pipeline is already installed"));
  }
  // The list takes its share before the pointer is published, so readers cannot find a dispatcher
  // that nothing keeps alive. The release store pairs with the acquire load in
  // `current_dispatcher`, which makes the finished object visible to them.
  installed().push_back(dispatcher);
  g_current.store(dispatcher.get(), std::memory_order_release);
  return {};
}

const Dispatcher* current_dispatcher() noexcept { return g_current.load(std::memory_order_acquire); }

ScopedDispatcher::ScopedDispatcher(std::shared_ptr<Dispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)), previous_(g_current.exchange(dispatcher_.get())) {}

// Runs before the members are destroyed, so the pointer is switched back before `dispatcher_`
// gives up its share. Nested scopes must end in reverse order, or a wrong dispatcher is restored.
ScopedDispatcher::~ScopedDispatcher() { g_current.store(previous_); }

Span Span::make(Level level, std::string_view target, std::string_view name, const Span& parent,
                std::initializer_list<Field> fields) {
  return Span(std::make_shared<const SpanNode>(
      SpanNode{level, std::string(target), std::string(name), own_fields(fields), parent.node_}));
}

Span Span::record(Field field) const {
  if (!node_) {
    return *this;
  }
  const auto slot = std::ranges::find(node_->fields, field.name, &OwnedField::name);
  if (slot == node_->fields.end()) {
    return *this;
  }
  // Copies the node but shares its parent. The index found in the old vector fits the copy, since
  // both hold the fields in the same order.
  auto node = std::make_shared<SpanNode>(*node_);
  node->fields[static_cast<std::size_t>(slot - node_->fields.begin())] = std::move(own_fields({field}).front());
  return Span(std::move(node));
}

Span Span::open(Level level, std::string_view target, std::string_view name, const Span& parent,
                std::initializer_list<Field> fields) {
  const Dispatcher* d = current_dispatcher();
  if (d == nullptr || !d->span_enabled(level, target)) {
    return parent;
  }
  return make(level, target, name, parent, fields);
}

bool enabled(Level level, std::string_view target) noexcept {
  const Dispatcher* d = current_dispatcher();
  return d != nullptr && d->enabled(level, target);
}

void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields) {
  const Dispatcher* d = current_dispatcher();
  if (d == nullptr || !d->enabled(level, target)) {
    return;
  }
  // The event only views the field list and the caller's texts. That is enough because `dispatch`
  // formats the line before it returns.
  d->dispatch(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())}, span);
}

void live_progress_stage(std::string_view stage) {
  emit(Level::Info, k_progress_target, Span(), "execution stage", {{"stage", stage}});
}

void live_progress_update(std::string_view stage, std::uint64_t completed, const Span& span) {
  emit(Level::Info, k_progress_target, span, "execution progress", {{"stage", stage}, {"completed", completed}});
}

void emit_exit_events(std::int32_t exit_code) {
  emit(Level::Info, k_progress_target, Span(), "command finished", {{"finished", true}, {"exit_code", exit_code}});
  emit(Level::Debug, k_root_target, Span(), "command completed", {{"exit_code", exit_code}});
}

}  // namespace zorbek::cli::log
