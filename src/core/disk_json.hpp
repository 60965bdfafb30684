#pragma once
// The disk accounting records of a run report, written and read back by one
// table each: the disk summary, its filesystems, enforcement entries, stop
// report, secondary reasons, observations and cleanup reports, with the
// checks applied on reading. Every key is written (absent values as null), in
// table order; a summary is written completed (`complete_disk_run_summary`).
//
// Every record skips unknown keys and accepts its array form, except the
// filesystem entry, which requires all five keys (null is a value) and
// refuses unknown ones. An enforcement entry is an object tagged by its
// "kind" key, or an array whose first element is the tag; a secondary reason
// is {"Observation":{...}} or {"Error":{...}}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/config_json.hpp"
#include "core/disk.hpp"
#include "core/run_report.hpp"
#include "json/number.hpp"
#include "json/record.hpp"
#include "json/shared_kind.hpp"
#include "json/value.hpp"

namespace zorbek::core {

// A value whose key must be present but which may be null.
template <class T>
struct DiskNullable {
  std::optional<T> value;
};

template <class K>
struct DiskNullableKind {
  using value_type = DiskNullable<typename K::value_type>;
  K inner;
  template <class Src>
  json::Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto v, json::OptionalKind<K>{inner}.read(src));
    return value_type{std::move(v)};
  }
  void write(json::Writer& w, const value_type& v) const { json::OptionalKind<K>{inner}.write(w, v.value); }
};

// A filesystem entry as written: the change is carried so that it can be
// checked against the endpoints, then dropped (the summary derives it, and
// the writer computes it: end minus start in 128 bits, null unless both are
// known).
struct DiskFilesystemWire {
  std::string key;
  DiskNullable<std::uint64_t> start_available_bytes;
  DiskNullable<std::uint64_t> minimum_available_bytes;
  DiskNullable<std::uint64_t> end_available_bytes;
  DiskNullable<json::Int128> available_bytes_change;
};

// The change must be present exactly when both endpoints are, and equal
// end minus start in 128-bit arithmetic.
std::expected<void, std::string> check_disk_filesystem_wire(DiskFilesystemWire& wire);

constexpr auto json_record(json::Tag<DiskFilesystemWire>) {
  using W = DiskFilesystemWire;
  constexpr DiskNullableKind<json::UnsignedKind<std::uint64_t>> nullable_u64{json::u64};
  return json::record<W>("Wire", json::UnknownKeys::reject, json::field("key", &W::key),
                         json::field("start_available_bytes", &W::start_available_bytes, nullable_u64),
                         json::field("minimum_available_bytes", &W::minimum_available_bytes, nullable_u64),
                         json::field("end_available_bytes", &W::end_available_bytes, nullable_u64),
                         json::field("available_bytes_change", &W::available_bytes_change,
                                     DiskNullableKind<json::Int128Kind>{json::i128}))
      .checked(&check_disk_filesystem_wire);
}

struct DiskFilesystemSummaryKind {
  using value_type = DiskFilesystemSummary;
  template <class Src>
  json::Result<DiskFilesystemSummary> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(DiskFilesystemWire wire, json::RecordKind<DiskFilesystemWire>{}.read(src));
    return DiskFilesystemSummary{std::move(wire.key), wire.start_available_bytes.value,
                                 wire.minimum_available_bytes.value, wire.end_available_bytes.value};
  }
  void write(json::Writer& w, const DiskFilesystemSummary& fs) const;
};
constexpr DiskFilesystemSummaryKind json_kind(json::Tag<DiskFilesystemSummary>) { return {}; }

constexpr auto json_kind(json::Tag<DiskStopCode>) {
  using C = DiskStopCode;
  return json::enumeration<C>({{"workspace_size_exceeded", C::workspace_size_exceeded},
                               {"filesystem_reserve_reached", C::filesystem_reserve_reached},
                               {"measurement_failed", C::measurement_failed},
                               {"process_failed", C::process_failed}});
}

// A stop report's code, written in its dotted form ("workspace.size.exceeded");
// `disk_stop_dotted_code` names it.
constexpr auto disk_dotted_stop_code_kind() {
  using C = DiskStopCode;
  return json::enumeration<C>({{"workspace.size.exceeded", C::workspace_size_exceeded},
                               {"filesystem.reserve.reached", C::filesystem_reserve_reached},
                               {"disk.measurement.failed", C::measurement_failed},
                               {"process.failed", C::process_failed}});
}

constexpr auto json_kind(json::Tag<DiskCleanupStatus>) {
  using S = DiskCleanupStatus;
  return json::enumeration<S>({{"clean", S::clean},
                               {"failed", S::failed},
                               {"deferred", S::deferred},
                               {"retained", S::retained},
                               {"cleanup_after_delivery", S::cleanup_after_delivery}});
}

constexpr auto json_record(json::Tag<DiskObservation>) {
  using O = DiskObservation;
  return json::record<O>("DiskObservation", json::UnknownKeys::ignore, json::field("owned_bytes", &O::owned_bytes),
                         json::field("available_bytes", &O::available_bytes),
                         json::field("measured_in", &O::measured_in));
}

constexpr auto json_record(json::Tag<DiskSecondary::Observation>) {
  using O = DiskSecondary::Observation;
  return json::record<O>("DiskSecondary::Observation", json::UnknownKeys::ignore, json::field("reason", &O::reason),
                         json::field("value", &O::value))
      .as_variant_payload();
}

constexpr auto json_record(json::Tag<DiskSecondary::Error>) {
  using E = DiskSecondary::Error;
  return json::record<E>("DiskSecondary::Error", json::UnknownKeys::ignore, json::field("code", &E::code),
                         json::field("message", &E::message))
      .as_variant_payload();
}

struct DiskSecondaryKind {
  using value_type = DiskSecondary;
  static constexpr std::string_view names[] = {"Observation", "Error"};
  template <class Src>
  json::Result<DiskSecondary> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(src, names));
    if (!found.second.in_map) {
      // Both variants carry fields: a bare name cannot stand for one.
      return std::unexpected(src.error(json::invalid_type(json::Unexpected::phrase("unit variant"), "struct variant")));
    }
    if (found.first == 0) {
      ZORBEK_TRY_ASSIGN(auto obs,
                        json::read_payload(src, found.second, json::RecordKind<DiskSecondary::Observation>{}));
      return DiskSecondary{std::move(obs)};
    }
    ZORBEK_TRY_ASSIGN(auto error, json::read_payload(src, found.second, json::RecordKind<DiskSecondary::Error>{}));
    return DiskSecondary{std::move(error)};
  }
  void write(json::Writer& w, const DiskSecondary& v) const;
};
constexpr DiskSecondaryKind json_kind(json::Tag<DiskSecondary>) { return {}; }

// A list of secondary reasons, each read whole before it is stored (a
// `DiskSecondary` has no empty value to read into).
struct DiskSecondaryListKind {
  using value_type = std::vector<DiskSecondary>;
  template <class Src>
  json::Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
    if (kind != json::Kind::array) {
      return std::unexpected(json::mismatch(src, "a sequence"));
    }
    value_type out;
    ZORBEK_TRY(src.begin_array());
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, src.next_element());
      if (!more) {
        return out;
      }
      ZORBEK_TRY_ASSIGN(DiskSecondary entry, DiskSecondaryKind{}.read(src));
      out.push_back(std::move(entry));
    }
  }
  void write(json::Writer& w, const value_type& v) const { json::list(DiskSecondaryKind{}).write(w, v); }
};

constexpr auto json_record(json::Tag<DiskStopReport>) {
  using R = DiskStopReport;
  return json::record<R>("DiskStopReport", json::UnknownKeys::ignore,
                         json::field("code", &R::code, disk_dotted_stop_code_kind()),
                         json::field("owned_bytes", &R::owned_bytes),
                         json::field("available_bytes", &R::available_bytes), json::field("message", &R::message),
                         json::field("secondary", &R::secondary, DiskSecondaryListKind{}, json::defaulted));
}

constexpr auto json_record(json::Tag<RootCleanupOutcome>) {
  using C = RootCleanupOutcome;
  return json::record<C>("DiskCleanupReport", json::UnknownKeys::ignore, json::field("root_id", &C::root_id),
                         json::field("owner", &C::owner), json::field("status", &C::status),
                         json::field("examined_entries", &C::examined_entries),
                         json::field("removed_entries", &C::removed_entries), json::field("details", &C::details),
                         json::field("omitted_detail_count", &C::omitted_detail_count),
                         json::field("remaining_root", &C::remaining_root));
}

constexpr auto json_record(json::Tag<DiskCapabilityProbe>) {
  using P = DiskCapabilityProbe;
  return json::record<P>("DiskCapabilityProbe", json::UnknownKeys::ignore, json::field("capability", &P::capability),
                         json::field("verified", &P::verified), json::field("observation", &P::observation));
}

// Runs `disk_capability_probe_check` on an entry just read.
std::expected<void, std::string> check_verified_aggregate(VerifiedAggregateEnforcement& entry);

constexpr auto json_record(json::Tag<DiskEnforcement::CapacityOnly>) {
  using C = DiskEnforcement::CapacityOnly;
  return json::record<C>("Encoded::CapacityOnly", json::UnknownKeys::ignore, json::field("root_kind", &C::root_kind),
                         json::field("filesystem_key", &C::filesystem_key))
      .as_variant_payload();
}

constexpr auto json_record(json::Tag<VerifiedAggregateEnforcement>) {
  using V = VerifiedAggregateEnforcement;
  return json::record<V>("Encoded::VerifiedAggregate", json::UnknownKeys::ignore, json::field("backend", &V::backend),
                         json::field("probe", &V::probe))
      .as_variant_payload()
      .checked(&check_verified_aggregate);
}

// An enforcement entry: the object (or array) is taken whole, its "kind"
// member (or first element) names the variant, and the remaining members
// (or elements) are read as that variant's fields.
struct DiskEnforcementKind {
  using value_type = DiskEnforcement;
  static constexpr std::string_view names[] = {"portable_guard", "capacity_only", "verified_aggregate"};
  template <class Src>
  json::Result<DiskEnforcement> read(Src& src) const {
    json::Value whole;
    if constexpr (std::is_same_v<Src, json::TextReader>) {
      ZORBEK_TRY_ASSIGN(whole, json::read_tree(src, json::Path::buffered));
    } else {
      whole = src.current();
      ZORBEK_TRY(src.skip());
    }
    auto entry = read_tree_form(whole);
    if (!entry) {
      return std::unexpected(src.error(std::move(entry).error().message));
    }
    return std::move(entry).value();
  }
  static json::Result<DiskEnforcement> read_tree_form(json::Value& whole);
  void write(json::Writer& w, const DiskEnforcement& v) const;
};
constexpr DiskEnforcementKind json_kind(json::Tag<DiskEnforcement>) { return {}; }

constexpr auto json_record(json::Tag<DiskRunSummary>) {
  using S = DiskRunSummary;
  return json::record<S>(
      "DiskRunSummary", json::UnknownKeys::ignore,
      json::field("configured_max_owned_bytes", &S::configured_max_owned_bytes),
      json::field("configured_min_free_bytes", &S::configured_min_free_bytes),
      json::field("peak_owned_bytes", &S::peak_owned_bytes),
      json::field("minimum_available_bytes", &S::minimum_available_bytes), json::field("filesystems", &S::filesystems),
      json::field("sample_count", &S::sample_count), json::field("maximum_measurement_ms", &S::maximum_measurement_ms),
      json::field("enforcement", &S::enforcement), json::field("stop", &S::stop), json::field("cleanup", &S::cleanup),
      json::field("removed_logical_bytes", &S::removed_logical_bytes),
      json::field("stale_roots_reclaimed", &S::stale_roots_reclaimed));
}

// A summary is written completed (see `complete_disk_run_summary`) even when
// the caller did not complete it; it is read as its table says.
// Its reading is compiled once, in disk_json.cpp.
struct DiskRunSummaryKind : json::SharedRecordKind<DiskRunSummary> {
  void write(json::Writer& w, const DiskRunSummary& v) const;
};
constexpr DiskRunSummaryKind json_kind(json::Tag<DiskRunSummary>) { return {}; }

// Text readers (whole document, position on errors).
[[nodiscard]] json::Result<DiskRunSummary> deserialize_disk_run_summary(std::string_view text);
[[nodiscard]] json::Result<DiskFilesystemSummary> deserialize_disk_filesystem_summary(std::string_view text);
[[nodiscard]] json::Result<DiskEnforcement> deserialize_disk_enforcement(std::string_view text);
[[nodiscard]] json::Result<DiskStopReport> deserialize_disk_stop_report(std::string_view text);
[[nodiscard]] json::Result<DiskSecondary> deserialize_disk_secondary(std::string_view text);
[[nodiscard]] json::Result<DiskObservation> deserialize_disk_observation(std::string_view text);
[[nodiscard]] json::Result<RootCleanupOutcome> deserialize_disk_cleanup_report(std::string_view text);

}  // namespace zorbek::core

namespace zorbek::json {
extern template struct SharedRecordKind<core::DiskRunSummary>;
}  // namespace zorbek::json
