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
  StopFirst,    // stopped? return; cancelled? stop and return
  Merged,       // stopped = stopped || cancelled; return if set
  ResultFlag,   // the result flag (ok, suspend_free) flips and stays flipped
  OwnerFlag,    // sets stopped for the owner; never tests it during the pass
  NoPoll,       // runs to its end; the owner polls between passes
};

enum class PassStart : std::uint8_t { Statements, Expression };

// One bit per hook that a visitor can replace.
enum Hook : std::uint32_t {
  k_hook_body = 1u << 0,
  k_hook_stmt = 1u << 1,
  k_hook_expr = 1u << 2,
  k_hook_annotation = 1u << 3,
  k_hook_parameter = 1u << 4,
  k_hook_except_handler = 1u << 5,
  k_hook_pattern = 1u << 6,
  k_hook_comprehension = 1u << 7,
  k_hook_type_param = 1u << 8,
};

struct VisitorRosterEntry {
  std::string_view name;
  std::uint8_t subsystem;  // where its own hooks are specified: 5, 6, 7 or 8
  PassStart start;
  std::uint32_t hooks;     // Hook bits
  CancellationForm cancellation;
};

// The 24 visitors, in a fixed order.
[[nodiscard]] std::span<const VisitorRosterEntry> visitor_roster() noexcept;

// The entry of `name`, or nothing.
[[nodiscard]] std::optional<VisitorRosterEntry> find_visitor(std::string_view name) noexcept;

}  // namespace zorbek::discovery
