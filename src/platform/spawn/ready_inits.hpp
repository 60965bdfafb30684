#pragma once
// Inits made before their tests are known: a thread of the spawner keeps
// some ready for the shape last asked for, so that a test's namespaces are
// made while the tests before it run.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// What an init made ahead is made with: everything else comes with its test.
struct InitShape {
  ChildIsolation isolation = ChildIsolation::none;
  StdinMode stdin_mode = StdinMode::inherit;
  int stdin_descriptor = -1;
  SessionMode session = SessionMode::inherit;
  ChildReaping reaping = ChildReaping::inherit;
  friend bool operator==(const InitShape&, const InitShape&) = default;
};

// The shape of the init `request` asks for.
[[nodiscard]] InitShape shape_of(const SpawnRequest& request);

// The request for an init of `shape` whose test comes on the gate. Its own
// argument list must not be empty; the test brings its own.
[[nodiscard]] SpawnRequest blank_init(const InitShape& shape);

// Inits made ahead for the shape that was last asked for, by a thread of
// their own, whose end is also theirs (their parent-death signal) while they
// are held.
class ReadyInits {
 public:
  explicit ReadyInits(std::shared_ptr<ChildSignals> signals) : signals_(std::move(signals)) {}
  ReadyInits(const ReadyInits&) = delete;
  ReadyInits& operator=(const ReadyInits&) = delete;
  ~ReadyInits();

  // A ready init of the request's shape, or nothing: then one is made for
  // the next spawn of that shape. A standard input given by descriptor is
  // the caller's for this spawn alone, so such a child is never made ahead.
  std::unique_ptr<HeldProcess> take(const SpawnRequest& request);

 private:
  void make_ahead();

  std::shared_ptr<ChildSignals> signals_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<InitShape> shape_;
  std::vector<std::unique_ptr<HeldProcess>> ready_;
  std::size_t wanted_ = 0;
  bool stopping_ = false;
  bool failed_ = false;  // no more are made ahead
  std::thread maker_;
};

}  // namespace zorbek::platform
