#pragma once
// Runs a function on a thread of its own with a small stack, so that a walk
// whose stack use grows with the input crashes the test instead of passing
// on the main thread's large stack.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zorbek::discovery::testing {

// Calls `f` on a new thread with `stack_bytes` of stack and waits for it.
// False when the thread could not be started.
inline bool run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& f) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  const bool sized = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread{};
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = sized && pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&f)) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    return false;
  }
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace zorbek::discovery::testing
