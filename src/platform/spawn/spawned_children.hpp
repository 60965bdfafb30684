#pragma once
// The record of the children our spawners started and have not reaped,
// which the spawn keeps and the end of adopted children reads.

#include <sys/types.h>

#include <mutex>
#include <set>
#include <shared_mutex>

namespace zorbek::platform {

// The children our spawners started and have not reaped yet: a scan for
// adopted children leaves them alone. Never destroyed, so no static
// destructor runs while threads may still spawn.
//
// A clone holds `spawning` shared until its child is registered, and a scan
// holds it alone, so no scan sees a child of ours before it is in `live`.
// `lock` guards `live` alone: a clone returns only once its child has
// exec'd, which takes milliseconds for a child in namespaces of its own, and
// the reap at each test's end must not wait behind one.
struct SpawnedChildren {
  std::shared_mutex spawning;
  std::mutex lock;
  std::set<pid_t> live;
};

// The one record of the process.
[[nodiscard]] SpawnedChildren& spawned_children();
// A child reaped: no longer ours to leave alone.
void forget_spawned_child(pid_t pid);

}  // namespace zorbek::platform
