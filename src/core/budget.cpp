/*
 * Hands out numbered holds on a resource and takes them back. `reserve` keeps no running total:
 * each call adds up the active holds of that resource, compares the rest with the limit and then
 * issues the next identifier. `release` moves identifiers from `active` to `released`. The
 * workspace preflight checks its own multiplication first and then goes through `reserve`, whose
 * failure it wraps in its own error type.
 */
#include "core/budget.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/fatal.hpp"

namespace zorbek::core {

std::string_view budget_resource_name(BudgetResource resource) {
  switch (resource) {
    case BudgetResource::Memory: return "Memory";
    case BudgetResource::Copy: return "Copy";
    case BudgetResource::Processes: return "Processes";
  }
  util::fatal_internal("unknown budget resource");
}

std::string reservation_id_debug(ReservationId id) { return fmt::format("ReservationId({})", id.value); }

std::string reserve_error_message(const ReserveError& error) {
  if (error.kind == ReserveError::Kind::IdSpaceExhausted) {
    return "reservation identifier space is exhausted";
  }
  return fmt::format("{} budget exhausted: requested {}, only {} remains", budget_resource_name(error.resource),
                     error.requested, error.remaining);
}

std::expected<ReservationId, ReserveError> ResourceBudget::reserve(BudgetResource resource, std::uint64_t amount) {
  // Sum without wrapping: amounts that already overflow the limit leave 0.
  std::uint64_t in_use = 0;
  for (const auto& [id, held] : active) {
    if (held.resource == resource) {
      in_use = held.amount > std::numeric_limits<std::uint64_t>::max() - in_use
                   ? std::numeric_limits<std::uint64_t>::max()
                   : in_use + held.amount;
    }
  }
  const std::uint64_t limit = limits[static_cast<std::size_t>(resource)];
  // Holds above the limit would make the subtraction wrap to a huge remainder. With a limit of 100
  // and holds of 60 and 30, a request for 10 fits and one for 11 fails.
  const std::uint64_t remaining = in_use > limit ? 0 : limit - in_use;
  if (remaining < amount) {
    return std::unexpected(ReserveError{ReserveError::Kind::Exhausted, resource, amount, remaining});
  }
  // Tested after the amount, so a request that fails on both counts reports `Exhausted`. Neither
  // failure uses up an identifier.
  if (!next_id) {
    return std::unexpected(ReserveError{ReserveError::Kind::IdSpaceExhausted});
  }
  const ReservationId id{*next_id};
  if (active.contains(id) || released.contains(id)) {
    util::fatal_internal("next reservation identifier must be globally unused");
  }
  // Adding 1 to the largest value would wrap to 0, an identifier already issued.
  next_id =
      id.value == std::numeric_limits<std::uint64_t>::max() ? std::nullopt : std::optional<std::uint64_t>(id.value + 1);
  if (!active.emplace(id, Reservation{amount, resource}).second) {
    util::fatal_internal("allocated reservation identifier must be unique");
  }
  return id;
}

ReleaseResult ResourceBudget::release(const std::vector<ReservationId>& ids) {
  std::set<ReservationId> listed;
  // This pass only checks, and the first bad identifier in list order decides the result. With 3
  // active and 9 never issued, {3, 9} gives `Unknown` and {3, 3} gives `AlreadyReleased`; 3 stays
  // held both times.
  for (auto id : ids) {
    if (!listed.insert(id).second || released.contains(id)) {
      return ReleaseResult::AlreadyReleased;
    }
    if (!active.contains(id)) {
      return ReleaseResult::Unknown;
    }
  }
  for (auto id : ids) {
    active.erase(id);
    released.insert(id);
  }
  return ReleaseResult::Released;
}

std::string preflight_error_message(const PreflightError& error) {
  switch (error.kind) {
    case PreflightError::Kind::AggregateOverflow: return "workspace preflight aggregate byte count overflowed";
    case PreflightError::Kind::AggregateMismatch:
      return fmt::format("workspace preflight aggregate mismatch: {} x {} != {}", error.per_worker_bytes, error.workers,
                         error.total_bytes);
    case PreflightError::Kind::Budget: return reserve_error_message(error.budget);
  }
  util::fatal_internal("unknown preflight error");
}

std::expected<PreflightReservation, PreflightError> reserve_workspace_preflight(ResourceBudget& budget,
                                                                                const PreflightReport& report) {
  std::uint64_t product = 0;
  // A wrapped product could match a wrong total, so overflow is refused before the comparison.
  // Four workers at 100 bytes need a total of exactly 400.
  if (__builtin_mul_overflow(report.per_worker_bytes, std::uint64_t{report.workers}, &product)) {
    return std::unexpected(PreflightError{PreflightError::Kind::AggregateOverflow});
  }
  if (product != report.total_bytes) {
    return std::unexpected(PreflightError{PreflightError::Kind::AggregateMismatch, report.per_worker_bytes,
                                          report.workers, report.total_bytes});
  }
  auto id = budget.reserve(BudgetResource::Copy, report.total_bytes);
  if (!id) {
    PreflightError error{PreflightError::Kind::Budget};
    error.budget = id.error();
    return std::unexpected(error);
  }
  return PreflightReservation{report.grant, *id, report.total_bytes, report.per_worker_bytes, report.workers};
}

}  // namespace zorbek::core
