#pragma once
// A bump allocator for syntax-tree nodes: objects are trivially destructible
// and die together when the arena is freed, so no tree walk is needed to
// release a tree of any depth.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorbek::python {

class Arena {
 public:
  Arena() = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Uninitialised storage of `size` bytes aligned to `align` (at most 16).
  void* allocate(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + size > capacity_) [[unlikely]] {
      grow(size);
      at = 0;
    }
    used_ = at + size;
    return current_ + at;
  }

  template <class T, class... A>
  T* make(A&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<A>(args)...};
  }

  // Copies `items` into the arena.
  template <class T>
  std::span<T> copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) {
      return {};
    }
    T* out = static_cast<T*>(allocate(sizeof(T) * items.size(), alignof(T)));
    std::memcpy(static_cast<void*>(out), items.data(), sizeof(T) * items.size());
    return {out, items.size()};
  }

  std::string_view copy_text(std::string_view text) {
    if (text.empty()) {
      return {};
    }
    char* out = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }

  // Bytes reserved from the system so far.
  [[nodiscard]] std::size_t reserved_bytes() const noexcept { return reserved_; }

 private:
  void grow(std::size_t need) {
    std::size_t size = std::max<std::size_t>(need + 16, next_block_);
    next_block_ = std::min<std::size_t>(next_block_ * 2, std::size_t{8} << 20);
    blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[size]));
    current_ = blocks_.back().get();
    capacity_ = size;
    used_ = 0;
    reserved_ += size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* current_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t next_block_ = 16 << 10;
  std::size_t reserved_ = 0;
};

}  // namespace zorbek::python
