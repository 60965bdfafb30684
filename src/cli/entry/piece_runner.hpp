#pragma once
// Runs the independent pieces of a pure step (core/pieces.hpp) on the
// blocking pool. The calling thread takes pieces too, and helpers that find
// nothing left to take simply return, so a runner called from a thread of
// the same pool finishes even when every other pool thread is busy.

#include <cstddef>
#include <functional>

#include "cli/entry/runtime.hpp"
#include "core/pieces.hpp"

namespace zorbek::cli::entry {

// How a piece runner starts a helper on another thread; it may throw, and
// then the pieces run on the threads it did start.
using StartHelper = std::function<void(std::function<void()>)>;

// A runner that spreads the pieces of each call over at most `threads`
// threads, the calling one included (0: the machine's hardware threads).
// Pieces are taken in ascending order. Any thread may call it, several at
// once; each call returns once every piece has returned, and rethrows the
// first exception a piece threw.
[[nodiscard]] core::PieceRunner make_piece_runner(StartHelper start, std::size_t threads = 0);

// The same with helpers on the blocking pool of `runtime`.
[[nodiscard]] core::PieceRunner blocking_piece_runner(const RuntimeHandle& runtime, std::size_t threads = 0);

}  // namespace zorbek::cli::entry
