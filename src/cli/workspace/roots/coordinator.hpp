#pragma once
// The coordinator file ".zorbek-coordinator" of the managed root: its whole-
// file lock serializes every change of the managed root's names between
// processes, and its two self-checking slots carry the janitor's cursor so
// that a torn cursor write never loses the previous one.
//
// Layout (1,025 bytes, little-endian): a header byte 0, then two 512-byte
// slots: magic "ZKCUR001", version u32 = 1, generation u64, cursor length
// u16 (at most 480), the cursor bytes zero-padded to offset 508, and the
// CRC-32 (IEEE, as zlib computes it) of slot bytes 0..508.
//
// The file is created whole: written and fsynced under an unnamed O_TMPFILE
// inode, then linked to its name, so a crash never leaves a half-written
// coordinator visible. A coordinator found torn anyway (wrong size, bad
// header, no valid slot) is rewritten in place under the file lock rather
// than refused: losing a janitor cursor is harmless, a managed root that no
// run can use is not.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::string_view k_coordinator_name = ".zorbek-coordinator";
inline constexpr std::size_t k_coordinator_size = 1025;
inline constexpr std::size_t k_coordinator_slot_size = 512;
inline constexpr std::size_t k_coordinator_cursor_limit = 480;
// How long a wait for one of the coordinator's locks sleeps between attempts.
inline constexpr auto k_coordinator_poll = std::chrono::milliseconds(5);

using CoordinatorSlot = std::array<std::uint8_t, k_coordinator_slot_size>;
using Deadline = std::chrono::steady_clock::time_point;

struct CoordinatorCursor {
  std::string text;
  std::uint64_t generation = 0;
  std::uint8_t slot = 0;
  bool operator==(const CoordinatorCursor&) const = default;
};

// CRC-32 of IEEE 802.3 (reflected, init and final XOR all ones).
[[nodiscard]] std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

// "run-", ".staging-" or ".deleting-" followed by a canonical lowercase
// hyphenated UUID.
[[nodiscard]] bool is_run_root_entry_name(std::string_view text);

// `InvalidPath` carrying the text for a text over 480 bytes or a non-empty
// text that is not a run-root entry name.
[[nodiscard]] std::expected<CoordinatorSlot, WorkspaceError> coordinator_slot_encode(std::uint64_t generation,
                                                                                     std::string_view text);
struct DecodedSlot {
  std::string text;
  std::uint64_t generation = 0;
};
[[nodiscard]] std::optional<DecodedSlot> coordinator_slot_decode(std::span<const std::uint8_t> slot);

// The current cursor of 1,025 coordinator bytes: the higher generation of
// two valid slots, slot 0 on a tie with equal texts; `InvalidPath` with
// `path` for a tie with different texts or no valid slot.
[[nodiscard]] std::expected<CoordinatorCursor, WorkspaceError> choose_coordinator_cursor(
    std::span<const std::uint8_t> bytes, std::string_view path);

// pread of the whole file, then `choose_coordinator_cursor`.
[[nodiscard]] std::expected<CoordinatorCursor, WorkspaceError> read_coordinator_cursor(platform::Sys& sys, int fd,
                                                                                       std::string_view path);

// Writes generation + 1 and `text` into the slot that does not hold
// `current`, then fsyncs. The error is the display text of the failure.
[[nodiscard]] std::expected<void, std::string> write_coordinator_cursor(platform::Sys& sys, int fd,
                                                                        std::string_view path,
                                                                        const CoordinatorCursor& current,
                                                                        std::string_view text);

// `Io` {operation, path, "managed-root bootstrap deadline exceeded"} once
// `clock()` reaches the deadline.
[[nodiscard]] std::expected<void, WorkspaceError> check_bootstrap_deadline(Deadline deadline,
                                                                           util::MonotonicClock clock,
                                                                           std::string_view operation,
                                                                           std::string_view path);

// The wait for one of the coordinator's locks, on `clock`: each try of
// `attempt` (true: taken) is preceded by `check_bootstrap_deadline`; a busy
// try is followed by a pause of 5 ms, unless the next try would begin at or
// past the deadline: then `Io` {operation, path, busy}. An error of `attempt`
// ends the wait as it is.
template <typename Attempt>
[[nodiscard]] std::expected<void, WorkspaceError> wait_for_coordinator_lock(const util::RetryClock& clock,
                                                                            Deadline deadline,
                                                                            std::string_view operation,
                                                                            std::string_view path,
                                                                            std::string_view busy, Attempt attempt) {
  auto taken = util::poll_until(clock, deadline - k_coordinator_poll, k_coordinator_poll,
                                [&]() -> std::expected<bool, WorkspaceError> {
                                  if (auto ok = check_bootstrap_deadline(deadline, clock.now, operation, path); !ok) {
                                    return std::unexpected(std::move(ok).error());
                                  }
                                  return attempt();
                                });
  if (!taken) {
    return std::unexpected(std::move(taken).error());
  }
  if (!*taken) {
    return std::unexpected(workspace_io_error(operation, path, busy));
  }
  return {};
}

// Takes the whole-file lock, polling every 5 ms on `clock` until the deadline.
[[nodiscard]] std::expected<void, WorkspaceError> lock_coordinator_file_bootstrap(platform::Sys& sys, int fd,
                                                                                  Deadline deadline,
                                                                                  const util::RetryClock& clock,
                                                                                  std::string_view path);

// Creates the coordinator whole, or opens the existing one, checks it is a
// regular file owned by us with mode 0600, and repairs a torn one; returns
// its open descriptor (unlocked).
[[nodiscard]] std::expected<platform::UniqueFd, WorkspaceError> initialize_coordinator(platform::Sys& sys,
                                                                                       int managed_root,
                                                                                       std::string_view managed_path,
                                                                                       Deadline deadline,
                                                                                       const util::RetryClock& clock);

}  // namespace zorbek::cli::workspace
