/*
 * Gives the JSON names of the verification selection enums, writes two of them as object members
 * and reads a whole selection from text, with the json_kind and json_record tables as the one
 * source of spellings.
 */
#include "core/verification_json.hpp"

namespace zorbek::core {
namespace {

// These copy the tables at compile time, so a new enumerator needs its entry there and no change
// here.
constexpr auto k_mode_kind = json_kind(json::Tag<VerificationSelectionMode>{});
constexpr auto k_policy_kind = json_kind(json::Tag<VerificationSelectionPolicy>{});
constexpr auto k_scope_kind = json_kind(json::Tag<VerificationSelectionScope>{});

}  // namespace

std::string_view verification_mode_name(VerificationSelectionMode mode) { return k_mode_kind.name_of(mode); }
std::string_view verification_policy_name(VerificationSelectionPolicy policy) { return k_policy_kind.name_of(policy); }
std::string_view verification_scope_name(VerificationSelectionScope scope) { return k_scope_kind.name_of(scope); }

void serialize_mode_field(json::Writer& w, std::string_view key, VerificationSelectionMode mode) {
  // The key has to go out directly before its value.
  w.key(key);
  w.string(verification_mode_name(mode));
}

void serialize_scope_field(json::Writer& w, std::string_view key, VerificationSelectionScope scope) {
  w.key(key);
  w.string(verification_scope_name(scope));
}

json::Result<VerificationSelection> deserialize_verification_selection(std::string_view text) {
  return json::read_text<VerificationSelection>(text);
}

}  // namespace zorbek::core
