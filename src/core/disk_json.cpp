#include "core/disk_json.hpp"

#include <fmt/format.h>

#include "json/error.hpp"

namespace zorbek::core {

std::expected<void, std::string> check_disk_filesystem_wire(DiskFilesystemWire& wire) {
  const auto& start = wire.start_available_bytes.value;
  const auto& end = wire.end_available_bytes.value;
  const auto& change = wire.available_bytes_change.value;
  if (start && end) {
    if (!change) {
      return std::unexpected("available_bytes_change is required when both endpoints are present");
    }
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
  auto checked = disk_capability_probe_check(entry.backend, entry.probe);
  if (!checked) {
    return std::unexpected(std::move(checked).error());
  }
  return {};
}

json::Result<DiskEnforcement> DiskEnforcementKind::read_tree_form(json::Value& whole) {
  if (whole.kind() != json::Kind::object) {
    json::ValueCursor cursor(whole, json::Path::buffered);
    return std::unexpected(json::mismatch(cursor, "internally tagged enum Encoded"));
  }
  ZORBEK_TRY_ASSIGN(std::optional<json::Value> tag, json::take_member(whole, "kind"));
  if (!tag) {
    return std::unexpected(json::ReadError{json::missing_field("kind"), std::nullopt});
  }
  enum class Variant : std::uint8_t { portable_guard, capacity_only, verified_aggregate };
  static constexpr auto variants = json::enumeration<Variant>({{"portable_guard", Variant::portable_guard},
                                                               {"capacity_only", Variant::capacity_only},
                                                               {"verified_aggregate", Variant::verified_aggregate}});
  json::ValueCursor tag_cursor(*tag, json::Path::buffered);
  ZORBEK_TRY_ASSIGN(Variant variant, variants.read(tag_cursor));
  json::ValueCursor rest(whole, json::Path::buffered);
  switch (variant) {
    case Variant::portable_guard: return DiskEnforcement{DiskEnforcement::PortableGuard{}};
    case Variant::capacity_only: {
      ZORBEK_TRY_ASSIGN(auto capacity, json::RecordKind<DiskEnforcement::CapacityOnly>{}.read(rest));
      return DiskEnforcement{std::move(capacity)};
    }
    case Variant::verified_aggregate: {
      ZORBEK_TRY_ASSIGN(auto aggregate, json::RecordKind<VerifiedAggregateEnforcement>{}.read(rest));
      return DiskEnforcement{std::move(aggregate)};
    }
  }
  return DiskEnforcement{};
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
json::Result<DiskCleanupReport> deserialize_disk_cleanup_report(std::string_view text) {
  return json::read_text<DiskCleanupReport>(text);
}

}  // namespace zorbek::core
