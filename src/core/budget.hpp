#pragma once
// The run-wide resource budget and its reservations.
//
// A reservation holds an amount of one resource under an identifier until it
// is released. Identifiers are issued consecutively from 0 and never reused,
// so a late or repeated release is always recognized. Plain value owned by
// the run state machine; no locking.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::core {

enum class BudgetResource : std::uint8_t { Memory, Copy, Processes };

inline constexpr std::size_t k_budget_resource_count = 3;

// "Memory", "Copy" or "Processes".
std::string_view budget_resource_name(BudgetResource resource);

struct ReservationId {
  std::uint64_t value = 0;
  auto operator<=>(const ReservationId&) const = default;
};

// "ReservationId(<n>)".
std::string reservation_id_debug(ReservationId id);

struct Reservation {
  std::uint64_t amount = 0;
  BudgetResource resource = BudgetResource::Memory;
  bool operator==(const Reservation&) const = default;
};

struct ReserveError {
  enum class Kind : std::uint8_t { Exhausted, IdSpaceExhausted };
  Kind kind = Kind::Exhausted;
  BudgetResource resource = BudgetResource::Memory;  // Exhausted only
  std::uint64_t requested = 0;                       // Exhausted only
  std::uint64_t remaining = 0;                       // Exhausted only
  bool operator==(const ReserveError&) const = default;
};

// "{resource} budget exhausted: requested {n}, only {m} remains" or
// "reservation identifier space is exhausted".
std::string reserve_error_message(const ReserveError& error);

enum class ReleaseResult : std::uint8_t { Released, Unknown, AlreadyReleased };

struct ResourceBudget {
  // The identifier of the next reservation; absent once 2^64 - 1 was issued.
  std::optional<std::uint64_t> next_id = 0;
  // Indexed by BudgetResource.
  std::uint64_t limits[k_budget_resource_count] = {0, 0, 0};
  std::map<ReservationId, Reservation> active;
  std::set<ReservationId> released;  // only grows

  ResourceBudget() = default;
  ResourceBudget(std::uint64_t memory, std::uint64_t copy, std::uint64_t processes) : limits{memory, copy, processes} {}

  // Reserves `amount` of `resource`; the budget changes only on success.
  // An amount of 0 always fits while identifiers remain.
  [[nodiscard]] std::expected<ReservationId, ReserveError> reserve(BudgetResource resource, std::uint64_t amount);

  // All or nothing: either every identifier is released (`Released`, also for
  // an empty list) or nothing changes.
  [[nodiscard]] ReleaseResult release(const std::vector<ReservationId>& ids);

  bool operator==(const ResourceBudget&) const = default;
};

// The figures of the workspace preflight. `grant` is handed back unchanged.
struct PreflightReport {
  std::uint64_t grant = 0;
  std::uint64_t per_worker_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t workers = 0;
  bool operator==(const PreflightReport&) const = default;
};

struct PreflightReservation {
  std::uint64_t grant = 0;
  ReservationId reservation;
  std::uint64_t total_bytes = 0;
  std::uint64_t per_worker_bytes = 0;
  std::uint32_t workers = 0;
  bool operator==(const PreflightReservation&) const = default;
};

struct PreflightError {
  enum class Kind : std::uint8_t { AggregateOverflow, AggregateMismatch, Budget };
  Kind kind = Kind::AggregateOverflow;
  std::uint64_t per_worker_bytes = 0;  // AggregateMismatch
  std::uint32_t workers = 0;           // AggregateMismatch
  std::uint64_t total_bytes = 0;       // AggregateMismatch
  ReserveError budget;                 // Budget
  bool operator==(const PreflightError&) const = default;
};

std::string preflight_error_message(const PreflightError& error);

// Checks the report's arithmetic and reserves its total as `Copy`.
[[nodiscard]] std::expected<PreflightReservation, PreflightError> reserve_workspace_preflight(
    ResourceBudget& budget, const PreflightReport& report);

}  // namespace zorbek::core
