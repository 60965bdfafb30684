#pragma once
// How a pure step hands its independent pieces to threads it does not own.
// A `PieceRunner` called with (count, piece) calls piece(0) ... piece(count-1)
// in any order, perhaps several at once, and returns once every call has
// returned; an exception thrown by a piece comes back out of the runner
// after the others have finished. The pieces of one step never write to the
// same object, so they need no locks. A piece may run pieces of its own
// through the same runner. An empty runner stands for "all on the calling
// thread, in order".

#include <algorithm>
#include <cstddef>
#include <functional>

namespace zorbek::core {

using Piece = std::function<void(std::size_t)>;
using PieceRunner = std::function<void(std::size_t count, const Piece& piece)>;

// Runs the pieces through `runner`, or in order here when it is empty.
inline void run_pieces(const PieceRunner& runner, std::size_t count, const Piece& piece) {
  if (count == 0) {
    return;
  }
  if (!runner || count == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      piece(i);
    }
    return;
  }
  runner(count, piece);
}

// The pieces of `n` items taken `size` at a time, through `runner`: piece i
// calls range(i * size, min(n, (i + 1) * size)). None for no items.
inline void run_piece_ranges(const PieceRunner& runner, std::size_t n, std::size_t size,
                             const std::function<void(std::size_t begin, std::size_t end)>& range) {
  const std::size_t count = (n + size - 1) / size;
  run_pieces(runner, count, [&](std::size_t i) { range(i * size, std::min(n, (i + 1) * size)); });
}

}  // namespace zorbek::core
