/*
 * Encodes, checks and picks the two cursor slots, and creates, opens or repairs the file that
 * holds them. A read decodes both slots and returns a cursor that remembers which slot it came
 * from; a write needs that cursor to aim at the other slot. The caller must therefore read before
 * it writes and hold the file lock across both, since neither call takes it. Bootstrap returns
 * either a file it wrote whole and linked to the name, or the one already there, which it locks
 * while it checks the content and rewrites it if needed.
 */
#include "cli/workspace/roots/coordinator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Must stay eight bytes long, because the version field starts at slot offset 8.
constexpr std::string_view k_magic = "ZKCUR001";

// Stores the low `bytes` bytes of `value`, lowest first, and drops higher bits. A length of 480
// (0x01E0) written in two bytes becomes E0 01.
void put_le(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t get_le(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast comes before the shift because a byte would otherwise be widened only to int, too
    // narrow for the shift by 56 that an eight-byte field needs.
    value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

// Uppercase digits are refused, so a UUID has one accepted spelling and names can be compared as
// plain text. Version and variant digits are not looked at.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string coordinator_path(std::string_view managed_path) {
  return fmt::format("{}/{}", managed_path, k_coordinator_name);
}

// Both slots start alike, with generation 0 and no text. That tie resolves to slot 0, so the first
// cursor write goes to slot 1 with generation 1.
std::array<std::uint8_t, k_coordinator_size> initial_bytes() {
  std::array<std::uint8_t, k_coordinator_size> bytes{};
  // The dereference holds because an empty text passes both checks of the encoder.
  const CoordinatorSlot slot = *coordinator_slot_encode(0, "");
  std::memcpy(bytes.data() + 1, slot.data(), slot.size());
  std::memcpy(bytes.data() + 1 + k_coordinator_slot_size, slot.data(), slot.size());
  return bytes;
}

// True when the open coordinator holds a usable layout.
bool coordinator_valid(platform::Sys& sys, int fd, std::string_view path) {
  // The size is compared first because the read below asks for 1,025 bytes and would not notice a
  // longer file.
  auto status = platform::stat_fd(sys, fd);
  if (!status || status->st_size != static_cast<off_t>(k_coordinator_size)) {
    return false;
  }
  std::array<std::uint8_t, k_coordinator_size> bytes{};
  auto got = platform::pread_full(sys, fd, bytes.data(), bytes.size(), 0);
  if (!got || *got != bytes.size() || bytes[0] != 0) {
    return false;
  }
  return choose_coordinator_cursor(bytes, path).has_value();
}

}  // namespace

// Takes one byte at a time through a table built on the first call; a static local is initialized
// once even when threads race. Empty input gives 0, as the two inversions cancel out.
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        // One step of bitwise division by the reflected polynomial. Eight of them give the effect
        // of a whole byte, which is what a table entry stores.
        c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t b : bytes) {
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

// None of the three prefixes begins another, so the first match settles the answer and the rest of
// the name must be exactly the UUID.
bool is_run_root_entry_name(std::string_view text) {
  for (const std::string_view prefix :
       {std::string_view("run-"), std::string_view(".staging-"), std::string_view(".deleting-")}) {
    if (text.starts_with(prefix)) {
      return is_canonical_uuid(text.substr(prefix.size()));
    }
  }
  return false;
}

std::expected<CoordinatorSlot, WorkspaceError> coordinator_slot_encode(std::uint64_t generation,
                                                                       std::string_view text) {
  // The longest accepted name is ".deleting-" plus a UUID, 10 + 36 = 46 bytes. The limit of 480
  // keeps even the longest permitted length field clear of the checksum: 22 + 480 = 502, below
  // 508.
  if (text.size() > k_coordinator_cursor_limit || (!text.empty() && !is_run_root_entry_name(text))) {
    return std::unexpected(invalid_path(text));
  }
  // Zeroed at the start because the decoder rejects a slot with a non-zero byte between the text
  // and the checksum.
  CoordinatorSlot slot{};
  std::memcpy(slot.data(), k_magic.data(), k_magic.size());
  put_le(slot.data() + 8, 1, 4);
  put_le(slot.data() + 12, generation, 8);
  put_le(slot.data() + 20, text.size(), 2);
  std::memcpy(slot.data() + 22, text.data(), text.size());
  // Comes last, as it covers every byte written above.
  put_le(slot.data() + 508, crc32_ieee(std::span(slot.data(), 508)), 4);
  return slot;
}

// An unusable slot yields nullopt with no reason given, since the caller only needs to know
// whether the other slot must serve.
std::optional<DecodedSlot> coordinator_slot_decode(std::span<const std::uint8_t> slot) {
  if (slot.size() != k_coordinator_slot_size || std::memcmp(slot.data(), k_magic.data(), k_magic.size()) != 0) {
    return std::nullopt;
  }
  const std::size_t length = get_le(slot.data() + 20, 2);
  // The length comes from disk and is bounded here before it serves as an offset and a copy size
  // below.
  if (length > k_coordinator_cursor_limit || get_le(slot.data() + 8, 4) != 1) {
    return std::nullopt;
  }
  for (std::size_t i = 22 + length; i < 508; ++i) {
    if (slot[i] != 0) {
      return std::nullopt;
    }
  }
  // Checked before the text is built, so a slot that was only partly written does not get as far
  // as having its name judged.
  if (get_le(slot.data() + 508, 4) != crc32_ieee(slot.subspan(0, 508))) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(slot.data() + 22), length);
  if (!util::is_valid_utf8(text) || (!text.empty() && !is_run_root_entry_name(text))) {
    return std::nullopt;
  }
  return DecodedSlot{std::move(text), get_le(slot.data() + 12, 8)};
}

std::expected<CoordinatorCursor, WorkspaceError> choose_coordinator_cursor(std::span<const std::uint8_t> bytes,
                                                                           std::string_view path) {
  if (bytes.size() != k_coordinator_size) {
    return std::unexpected(invalid_path(path));
  }
  // Slot 0 covers file bytes 1 to 512 and slot 1 bytes 513 to 1,024. The header byte is not
  // examined here; coordinator_valid looks at it during bootstrap.
  auto first = coordinator_slot_decode(bytes.subspan(1, k_coordinator_slot_size));
  auto second = coordinator_slot_decode(bytes.subspan(1 + k_coordinator_slot_size, k_coordinator_slot_size));
  if (first && second) {
    if (first->generation == second->generation) {
      if (first->text != second->text) {
        return std::unexpected(invalid_path(path));
      }
      return CoordinatorCursor{std::move(first->text), first->generation, 0};
    }
    if (second->generation > first->generation) {
      return CoordinatorCursor{std::move(second->text), second->generation, 1};
    }
    return CoordinatorCursor{std::move(first->text), first->generation, 0};
  }
  // One valid slot is the state an interrupted write leaves. If slot 0 holds generation 7 and the
  // write of 8 into slot 1 was torn, the answer is generation 7 in slot 0, and the next write aims
  // at slot 1 again with 8.
  if (first) {
    return CoordinatorCursor{std::move(first->text), first->generation, 0};
  }
  if (second) {
    return CoordinatorCursor{std::move(second->text), second->generation, 1};
  }
  return std::unexpected(invalid_path(path));
}

std::expected<CoordinatorCursor, WorkspaceError> read_coordinator_cursor(platform::Sys& sys, int fd,
                                                                         std::string_view path) {
  std::array<std::uint8_t, k_coordinator_size> bytes{};
  auto got = platform::pread_full(sys, fd, bytes.data(), bytes.size(), 0);
  if (!got) {
    return std::unexpected(workspace_io_error("read coordinator", path, got.error()));
  }
  // A file that is too short is reported as an I/O error, while a full-size file with bad slots
  // comes back as InvalidPath from the call below.
  if (*got != bytes.size()) {
    return std::unexpected(workspace_io_error("read coordinator", path, "failed to fill whole buffer"));
  }
  return choose_coordinator_cursor(bytes, path);
}

// `current` must be the cursor last read from this file under the lock still held. An outdated one
// could send the write onto the newest slot and destroy the copy that is meant to survive a torn
// write.
std::expected<void, std::string> write_coordinator_cursor(platform::Sys& sys, int fd, std::string_view path,
                                                          const CoordinatorCursor& current, std::string_view text) {
  // Wrapping round to 0 would make the new slot lose against the old one in every later choice.
  if (current.generation == UINT64_MAX) {
    return std::unexpected(
        workspace_error_message(workspace_io_error("advance coordinator cursor", path, "generation overflow")));
  }
  auto slot = coordinator_slot_encode(current.generation + 1, text);
  if (!slot) {
    return std::unexpected(workspace_error_message(slot.error()));
  }
  // A cursor read from slot 0 sends the write to offset 1 + 512 = 513; one read from slot 1 sends
  // it to offset 1.
  const std::uint64_t offset = current.slot == 0 ? 1 + k_coordinator_slot_size : 1;
  if (auto put = platform::pwrite_full(sys, fd, slot->data(), slot->size(), offset); !put) {
    return std::unexpected(workspace_error_message(workspace_io_error("write coordinator cursor", path, put.error())));
  }
  if (sys.fsync(fd) != 0) {
    return std::unexpected(
        workspace_error_message(workspace_io_error("flush coordinator cursor", path, IoError::os(errno))));
  }
  return {};
}

std::expected<void, WorkspaceError> check_bootstrap_deadline(Deadline deadline, util::MonotonicClock clock,
                                                             std::string_view operation, std::string_view path) {
  if (clock() >= deadline) {
    return std::unexpected(workspace_io_error(operation, path, "managed-root bootstrap deadline exceeded"));
  }
  return {};
}

std::expected<void, WorkspaceError> lock_coordinator_file_bootstrap(platform::Sys& sys, int fd, Deadline deadline,
                                                                    const util::RetryClock& clock,
                                                                    std::string_view path) {
  return wait_for_coordinator_lock(
      clock, deadline, "lock coordinator bootstrap", path, "coordinator bootstrap file lock deadline exceeded",
      [&]() -> std::expected<bool, WorkspaceError> {
        auto attempt = platform::try_lock_exclusive(sys, fd);
        if (!attempt) {
          return std::unexpected(workspace_io_error("lock coordinator", path, attempt.error()));
        }
        if (*attempt == platform::LockAttempt::Busy) {
          return false;
        }
        // Time may have run out during the attempt itself. The lock is given back before the
        // error, as a caller told of a failure would not know that its descriptor holds it.
        if (auto ok = check_bootstrap_deadline(deadline, clock.now, "lock coordinator bootstrap", path); !ok) {
          (void)platform::unlock_file(sys, fd);
          return std::unexpected(std::move(ok).error());
        }
        return true;
      });
}

namespace {

// A fresh coordinator written whole under no name: O_TMPFILE when the file
// system has it, else a temporary name removed again after the link.
struct Unnamed {
  UniqueFd fd;
  std::string temporary_name;  // empty with O_TMPFILE
};

std::expected<Unnamed, IoError> create_unnamed(platform::Sys& sys, int managed_root) {
  const int fd = sys.openat(managed_root, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return Unnamed{UniqueFd(fd), {}};
  }
  // These three errors are how Linux reports that the file system or kernel has no O_TMPFILE.
  // Others, such as a full disk or missing permission, would hit a named file as well and are
  // passed on.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(IoError::os(errno));
  }
  // With O_EXCL a name that is already taken is an error, so an existing file is not opened and
  // overwritten.
  const std::string name = fmt::format("{}.tmp-{}", k_coordinator_name, ::getpid());
  auto opened = platform::open_file_at(sys, managed_root, name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return Unnamed{std::move(*opened), name};
}

}  // namespace

// A newly linked file is returned at once without being locked. An existing file, or one that
// another process linked first, goes through the checks in the second half.
std::expected<UniqueFd, WorkspaceError> initialize_coordinator(platform::Sys& sys, int managed_root,
                                                               std::string_view managed_path, Deadline deadline,
                                                               const util::RetryClock& clock) {
  const std::string path = coordinator_path(managed_path);
  const std::string name(k_coordinator_name);
  auto check = [&](std::string_view operation) {
    return check_bootstrap_deadline(deadline, clock.now, operation, path);
  };
  if (auto ok = check("create coordinator"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto existing = platform::stat_at(sys, managed_root, name); !existing) {
    if (!existing.error().is_os(ENOENT)) {
      return std::unexpected(workspace_io_error("inspect coordinator", path, existing.error()));
    }
    auto unnamed = create_unnamed(sys, managed_root);
    if (!unnamed) {
      return std::unexpected(workspace_io_error("create coordinator", path, unnamed.error()));
    }
    // Content, fsync and permissions are all finished before the link, because other processes can
    // open the file as soon as it has its name.
    const auto bytes = initial_bytes();
    if (auto put = platform::pwrite_full(sys, unnamed->fd.get(), bytes.data(), bytes.size(), 0); !put) {
      return std::unexpected(workspace_io_error("initialize coordinator", path, put.error()));
    }
    if (sys.fsync(unnamed->fd.get()) != 0) {
      return std::unexpected(workspace_io_error("flush coordinator", path, IoError::os(errno)));
    }
    if (auto secured = platform::secure_managed_object(sys, unnamed->fd.get(), false); !secured) {
      return std::unexpected(workspace_io_error("secure coordinator", path, secured.error()));
    }
    int linked = 0;
    if (unnamed->temporary_name.empty()) {
      // linkat follows the /proc link to the open inode, which gives a file without a name its
      // first one. The call does not replace an existing name, so racing creators end up with one
      // shared file.
      const std::string proc = fmt::format("/proc/self/fd/{}", unnamed->fd.get());
      linked = sys.linkat(AT_FDCWD, proc.c_str(), managed_root, name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      linked = sys.linkat(managed_root, unnamed->temporary_name.c_str(), managed_root, name.c_str(), 0);
    }
    // Saved at once, since the unlink below may change errno.
    const int link_error = errno;
    if (!unnamed->temporary_name.empty()) {
      (void)sys.unlinkat(managed_root, unnamed->temporary_name.c_str(), 0);
    }
    if (linked == 0) {
      return std::move(unnamed->fd);
    }
    if (link_error != EEXIST) {
      return std::unexpected(workspace_io_error("create coordinator", path, IoError::os(link_error)));
    }
    // Another process linked its coordinator first: use that one.
  }

  if (auto ok = check("open coordinator"); !ok) {
    return std::unexpected(ok.error());
  }
  // Looked up afresh, because the file may have appeared since the first look.
  auto status = platform::stat_at(sys, managed_root, name);
  if (!status) {
    return std::unexpected(workspace_io_error("inspect coordinator", path, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(invalid_path(path));
  }
  auto opened = platform::open_file_at(sys, managed_root, name, O_RDWR);
  if (!opened) {
    return std::unexpected(workspace_io_error("open coordinator", path, opened.error()));
  }
  auto identity = platform::identity_fd(sys, opened->get());
  if (!identity) {
    return std::unexpected(workspace_io_error("identify coordinator", path, identity.error()));
  }
  // The name could have been pointed at another file between the stat and the open; the descriptor
  // must be the object that was checked.
  if (*identity != platform::identity_of(*status)) {
    return std::unexpected(invalid_path(path));
  }
  if (auto secured = platform::secure_managed_object(sys, opened->get(), false); !secured) {
    return std::unexpected(workspace_io_error("secure coordinator", path, secured.error()));
  }
  // Taken before the content is judged, or a cursor write or repair under way in another process
  // could look like a torn file.
  if (auto locked = lock_coordinator_file_bootstrap(sys, opened->get(), deadline, clock, path); !locked) {
    return std::unexpected(locked.error());
  }
  if (!coordinator_valid(sys, opened->get(), path)) {
    // Torn or foreign content: rewrite it in place (same inode, so every
    // process keeps locking the same file).
    const auto bytes = initial_bytes();
    // Cuts off surplus bytes or extends a short file, as the validity check accepts only the exact
    // size.
    if (sys.ftruncate(opened->get(), static_cast<off_t>(k_coordinator_size)) != 0) {
      return std::unexpected(workspace_io_error("initialize coordinator", path, IoError::os(errno)));
    }
    if (auto put = platform::pwrite_full(sys, opened->get(), bytes.data(), bytes.size(), 0); !put) {
      return std::unexpected(workspace_io_error("initialize coordinator", path, put.error()));
    }
    if (sys.fsync(opened->get()) != 0) {
      return std::unexpected(workspace_io_error("flush coordinator", path, IoError::os(errno)));
    }
  }
  if (auto unlocked = platform::unlock_file(sys, opened->get()); !unlocked) {
    return std::unexpected(workspace_io_error("unlock coordinator", path, unlocked.error()));
  }
  // A success that comes too late is still a failure to the caller, and the descriptor is closed
  // on return.
  if (auto ok = check("unlock coordinator"); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*opened);
}

}  // namespace zorbek::cli::workspace
