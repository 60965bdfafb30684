/*
 * Converts the disk records to and from JSON where a plain field table is not enough. Reading an
 * enforcement takes its tag out of a buffered value and hands the remainder to the record reader
 * of the chosen variant; writing puts the tag and the members into one object. Values that follow
 * from others are worked out on writing: the change in free space from its two endpoints, and the
 * missing parts of a run summary on a copy.
 */
#include "core/disk_json.hpp"

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/shared_kind_impl.hpp"

namespace zorbek::core {

std::expected<void, std::string> check_disk_filesystem_wire(DiskFilesystemWire& wire) {
  const auto& start = wire.start_available_bytes.value;
  const auto& end = wire.end_available_bytes.value;
  const auto& change = wire.available_bytes_change.value;
  // The change must be present exactly when both endpoints are. With one endpoint or none, a
  // change is refused because there is nothing to check it against.
  if (start && end) {
    if (!change) {
      return std::unexpected("available_bytes_change is required when both endpoints are present");
    }
    // Both sides are widened before subtracting, so a drop in free space gives a negative number
    // instead of wrapping: start 100 and end 40 require a change of -60. The full range of a
    // 64-bit difference would not fit a signed 64-bit type.
    const json::Int128 difference = static_cast<json::Int128>(*end) - static_cast<json::Int128>(*start);
    if (*change != difference) {
      return std::unexpected(fmt::format("available_bytes_change {} does not match end-start {}",
                                         json::to_decimal(*change), json::to_decimal(difference)));
    }
    return {};
  }
  if (change) {
    return std::unexpected("available_bytes_change requires both endpoints");
  }
  return {};
}

std::expected<void, std::string> check_verified_aggregate(VerifiedAggregateEnforcement& entry) {
  // The check takes its arguments by value, so it works on copies and entry keeps its strings.
  // Only the verdict is used; the returned object is dropped.
  auto checked = disk_capability_probe_check(entry.backend, entry.probe);
  if (!checked) {
    return std::unexpected(std::move(checked).error());
  }
  return {};
}

// Works on a buffered value because the tag may stand anywhere among an object's members, yet it
// decides how the others are read. The value is consumed: the tag is removed from whole before the
// variant's reader sees it.
json::Result<DiskEnforcement> DiskEnforcementKind::read_tree_form(json::Value& whole) {
  const json::Kind shape = whole.kind();
  if (shape != json::Kind::object && shape != json::Kind::array) {
    json::ValueCursor cursor(whole, json::Path::buffered);
    return std::unexpected(json::mismatch(cursor, "internally tagged enum Encoded"));
  }
  // The tag: the "kind" member of an object, the first element of an array;
  // what remains is the variant's members in the same form.
  std::optional<json::Value> tag;
  if (shape == json::Kind::object) {
    ZORBEK_TRY_ASSIGN(tag, json::take_member(whole, "kind"));
  } else if (!whole.as_array().empty()) {
    auto& elements = whole.as_array();
    tag = std::move(elements.front());
    // The tag's slot is removed, not just emptied, so the variant's first member moves to index 0,
    // where a positional read starts.
    elements.erase(elements.begin());
  }
  // An empty array ends here as well and is reported as a missing "kind", just like an object
  // without that member.
  if (!tag) {
    return std::unexpected(json::ReadError{json::missing_field("kind"), std::nullopt});
  }
  if (tag->kind() != json::Kind::string) {
    return std::unexpected(json::ReadError{json::invalid_type(tag->unexpected(), "variant identifier"), std::nullopt});
  }
  std::size_t variant = 0;
  // When no name matches, variant stops at the size of names, and the switch falls through to the
  // unknown-variant error.
  while (variant < std::size(names) && names[variant] != tag->as_string()) {
    ++variant;
  }
  json::ValueCursor rest(whole, json::Path::buffered);
  switch (variant) {
    case 0:
      // This variant has no members, so an array may hold nothing after the tag. The length
      // reported excludes the tag: two extra elements give 2. Leftover members of an object are
      // not examined.
      if (shape == json::Kind::array && !whole.as_array().empty()) {
        return std::unexpected(
            json::ReadError{json::invalid_length(whole.as_array().size(), "0 elements in sequence"), std::nullopt});
      }
      return DiskEnforcement{DiskEnforcement::PortableGuard{}};
    case 1: {
      ZORBEK_TRY_ASSIGN(auto capacity, json::RecordKind<DiskEnforcement::CapacityOnly>{}.read(rest));
      return DiskEnforcement{std::move(capacity)};
    }
    case 2: {
      ZORBEK_TRY_ASSIGN(auto aggregate, json::RecordKind<VerifiedAggregateEnforcement>{}.read(rest));
      return DiskEnforcement{std::move(aggregate)};
    }
    default: break;
  }
  return std::unexpected(json::ReadError{json::unknown_variant(tag->as_string(), names), std::nullopt});
}

void DiskFilesystemSummaryKind::write(json::Writer& w, const DiskFilesystemSummary& fs) const {
  DiskFilesystemWire wire{
      fs.key, {fs.start_available_bytes}, {fs.minimum_available_bytes}, {fs.end_available_bytes}, {}};
  // The change is derived here, never taken from the summary, so the output meets the rule in
  // check_disk_filesystem_wire. With an endpoint absent it stays empty.
  if (fs.start_available_bytes && fs.end_available_bytes) {
    wire.available_bytes_change.value =
        static_cast<json::Int128>(*fs.end_available_bytes) - static_cast<json::Int128>(*fs.start_available_bytes);
  }
  json::write(w, wire);
}

void DiskSecondaryKind::write(json::Writer& w, const DiskSecondary& v) const {
  if (const auto* obs = std::get_if<DiskSecondary::Observation>(&v.finding)) {
    json::write_payload(w, names[0], json::RecordKind<DiskSecondary::Observation>{}, *obs);
  } else {
    json::write_payload(w, names[1], json::RecordKind<DiskSecondary::Error>{},
                        std::get<DiskSecondary::Error>(v.finding));
  }
}

void DiskEnforcementKind::write(json::Writer& w, const DiskEnforcement& v) const {
  w.begin_object();
  w.key("kind");
  // The name is picked by the variant's index, so the order of names must match the order of the
  // alternatives. Reordering one alone would write the wrong tag.
  w.string(names[v.value.index()]);
  if (const auto* capacity = std::get_if<DiskEnforcement::CapacityOnly>(&v.value)) {
    static constexpr auto table = json_record(json::Tag<DiskEnforcement::CapacityOnly>{});
    // write_fields adds the members to the object already open, beside "kind". A PortableGuard
    // matches neither branch and is written as the tag alone.
    json::write_fields(w, table, *capacity);
  } else if (const auto* aggregate = std::get_if<VerifiedAggregateEnforcement>(&v.value)) {
    static constexpr auto table = json_record(json::Tag<VerifiedAggregateEnforcement>{});
    json::write_fields(w, table, *aggregate);
  }
  w.end_object();
}

void DiskRunSummaryKind::write(json::Writer& w, const DiskRunSummary& v) const {
  // A complete summary is written directly, without a copy. Otherwise the copy is completed,
  // because v is const and the caller's summary must keep its gaps.
  if (disk_run_summary_complete(v)) {
    json::RecordKind<DiskRunSummary>{}.write(w, v);
    return;
  }
  DiskRunSummary completed = v;
  complete_disk_run_summary(completed);
  json::RecordKind<DiskRunSummary>{}.write(w, completed);
}

json::Result<DiskRunSummary> deserialize_disk_run_summary(std::string_view text) {
  return json::read_text<DiskRunSummary>(text);
}
json::Result<DiskFilesystemSummary> deserialize_disk_filesystem_summary(std::string_view text) {
  return json::read_text<DiskFilesystemSummary>(text);
}
json::Result<DiskEnforcement> deserialize_disk_enforcement(std::string_view text) {
  return json::read_text<DiskEnforcement>(text);
}
json::Result<DiskStopReport> deserialize_disk_stop_report(std::string_view text) {
  return json::read_text<DiskStopReport>(text);
}
json::Result<DiskSecondary> deserialize_disk_secondary(std::string_view text) {
  return json::read_text<DiskSecondary>(text);
}
json::Result<DiskObservation> deserialize_disk_observation(std::string_view text) {
  return json::read_text<DiskObservation>(text);
}
json::Result<RootCleanupOutcome> deserialize_disk_cleanup_report(std::string_view text) {
  return json::read_text<RootCleanupOutcome>(text);
}

}  // namespace zorbek::core

namespace zorbek::json {
// Instantiates the shared reader and writer for run summaries in this translation unit, which
// includes the implementation header they need.
template struct SharedRecordKind<core::DiskRunSummary>;
}  // namespace zorbek::json
