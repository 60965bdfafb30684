#pragma once
// The environment fingerprint: one BLAKE3 digest over the names given with
// --fingerprint-env and their inherited values, so that a saved plan can be
// refused when the selected environment changed.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/run_config_rules.hpp"

namespace zorbek::cli::target {

// Absent for an empty list, else 64 lowercase hex digits. The list must be
// canonical already (valid names, sorted by bytes, no repeats): an invalid
// name gives "fingerprint.env.invalid_name", a valid but unsorted or
// repeated list "fingerprint.env.non_normalized"; nothing is hashed then.
// Reads the process environment; a value is hashed as its UTF-16 code units
// (count, then each unit little-endian), a byte that is not valid UTF-8 as
// the unit U+DC00 + byte; set-but-empty differs from unset.
[[nodiscard]] std::expected<std::optional<std::string>, core::RunConfigError> fingerprint_env_hash(
    const std::vector<std::string>& names);

}  // namespace zorbek::cli::target
