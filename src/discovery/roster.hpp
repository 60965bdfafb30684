#pragma once
// The roster of the analyzer's syntax-tree visitors: where each is owned,
// where its passes start, which hooks it replaces and how it polls the
// analysis cancellation. The walks and polls in this folder are shared by
// all of them; the roster is the one place that says which rule each follows.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorbek::discovery {

// How a visitor reads the cancellation flag on entry to its replaced hooks.
enum class CancellationForm : std::uint8_t {
  StopFirst,   // stopped? return; cancelled? stop and return
  Merged,      // stopped = stopped || cancelled; return if set
  ResultFlag,  // the result flag (ok, suspend_free) flips and stays flipped
  OwnerFlag,   // sets stopped for the owner; never tests it during the pass
  NoPoll,      // runs to its end; the owner polls between passes
};

enum class PassStart : std::uint8_t { Statements, Expression };

// The hooks a visitor can replace, named after their `visit_` functions.
enum class Hook : std::uint32_t {
  body = 1u << 0,
  stmt = 1u << 1,
  expr = 1u << 2,
  annotation = 1u << 3,
  parameter = 1u << 4,
  except_handler = 1u << 5,
  pattern = 1u << 6,
  comprehension = 1u << 7,
  type_param = 1u << 8,
};

// A set of hooks, one bit each; `a | b` builds one from hooks or sets.
class HookSet {
 public:
  constexpr HookSet() noexcept = default;
  constexpr HookSet(Hook hook) noexcept : bits_(static_cast<std::uint32_t>(hook)) {}

  [[nodiscard]] constexpr bool contains(Hook hook) const noexcept {
    return (bits_ & static_cast<std::uint32_t>(hook)) != 0;
  }
  [[nodiscard]] constexpr bool empty() const noexcept { return bits_ == 0; }

  friend constexpr HookSet operator|(HookSet a, HookSet b) noexcept {
    HookSet out;
    out.bits_ = a.bits_ | b.bits_;
    return out;
  }
  bool operator==(const HookSet&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

constexpr HookSet operator|(Hook a, Hook b) noexcept { return HookSet(a) | HookSet(b); }

struct VisitorRosterEntry {
  std::string_view name;
  std::uint8_t subsystem;  // where its own hooks are specified: 5, 6, 7 or 8
  PassStart start;
  HookSet hooks;
  CancellationForm cancellation;
};

// The 24 visitors, in a fixed order.
[[nodiscard]] std::span<const VisitorRosterEntry> visitor_roster() noexcept;

// The entry of `name`, or nothing.
[[nodiscard]] std::optional<VisitorRosterEntry> find_visitor(std::string_view name) noexcept;

}  // namespace zorbek::discovery
