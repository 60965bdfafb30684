#pragma once
// Canonical encodings and small text helpers: the byte form of fingerprint
// entries and the fingerprint record of a run configuration (digested by the
// workspace snapshot), the run fingerprint's record and its encoding (schema
// 11, whose digest is the 32-byte `RunFingerprint` that identifies a repeated
// run for the session database), the letter-case folding of path texts, and a
// stepping helper for resolving a list of target texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_config.hpp"
#include "core/selection.hpp"
#include "util/hash.hpp"

namespace zorbek::core {

// One fingerprint source found in the snapshot manifest.
struct FingerprintEntry {
  std::string path;  // root-relative, '/' separators
  std::uint8_t kind = 0;
  util::Digest32 hash{};
  bool operator==(const FingerprintEntry&) const = default;
};

// The record from which the workspace fingerprint digest is computed.
// Fields in encoding order; root, fingerprint_includes, fingerprint_files,
// output, session, allow_best_effort_memory and resume do not enter it.
struct FingerprintRecord {
  std::vector<FingerprintEntry> entries;
  std::vector<FingerprintInputFile> fingerprint_inputs;
  std::vector<std::string> fingerprint_env;
  std::vector<std::string> requested_sources;  // as the caller names them
  std::vector<std::string> import_roots;
  std::vector<std::string> sources;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::vector<std::string> operators;  // names in ascending operator number
  std::vector<CommandArg> test_argv;
  std::optional<std::string> fingerprint_env_hash;
  RunLimits limits;
  MutationProfile profile = MutationProfile::full;
  std::uint8_t flag = 0;  // meaning owned by the caller
  bool operator==(const FingerprintRecord&) const = default;
};

// Appends one byte string per entry, in input order: the path length
// (u64 LE), the path, 32 (u64 LE), the 32 hash bytes. `kind` is not encoded.
void canonical_entry_list_encode(std::span<const FingerprintEntry> entries, std::vector<std::string>& out);

// Deep copies; the configuration is not changed.
FingerprintRecord build_fingerprint_record(const RunConfig& config, std::vector<FingerprintEntry> entries,
                                           std::vector<std::string> requested_sources, std::uint8_t flag);

// The manifest hash of one resolved target.
struct TargetHash {
  std::string path;
  util::Digest32 hash{};
  bool operator==(const TargetHash&) const = default;
};

// Everything the run fingerprint covers. `jobs`, `max_mutants` and
// `max_output` of the limits are carried but not encoded; nothing else of the
// configuration (root, output, session, resume, ...) enters it.
struct RunFingerprintRecord {
  std::vector<TargetHash> target_hashes;
  std::vector<ResolvedTarget> targets;
  std::vector<std::string> operators;  // snake_case operator names
  std::vector<CommandArg> test_argv;
  RunLimits limits;
  std::uint8_t preflight_flag = 0;
  MutationProfile profile = MutationProfile::full;
  std::vector<FingerprintInputFile> fingerprint_inputs;
  std::vector<std::string> import_roots;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::vector<std::string> sources;
  std::vector<std::string> fingerprint_env;
  std::optional<std::string> fingerprint_env_hash;
};

inline constexpr std::uint8_t k_run_fingerprint_schema = 11;

// The canonical encoding (schema byte, then the thirteen tagged fields) and
// its BLAKE3 digest. Cannot fail.
[[nodiscard]] std::string canonical_encoding_bytes(const RunFingerprintRecord& fingerprint);
[[nodiscard]] util::Digest32 canonical_encoding_write(const RunFingerprintRecord& fingerprint);

// ASCII letters to upper case; U+0080..U+00B4 kept; from U+00B5 on a
// character whose full upper-case form is one character becomes it, others
// (no mapping, or several characters such as for U+00DF) are kept. The
// output has as many characters as the input. Ill-formed bytes are kept.
//
// Linux build: target paths are compared exactly; this folding is kept for
// the callers that fold for Windows-compatible records.
std::string uppercase_path_text(std::string_view text);

// Steps through `texts` from `position`, resolving each against `root` with
// `resolve(root, text)`, which returns std::expected<std::optional<T>, E>.
// Returns the next resolved target, skipping texts that resolve to nothing;
// nullopt at the end or at the first failure, which is left in `failure`.
template <class T, class E, class Resolver>
std::optional<T> resolve_target_texts_step(std::string_view root, std::span<const std::string> texts,
                                           std::size_t& position, std::optional<E>& failure, Resolver&& resolve) {
  while (!failure && position < texts.size()) {
    auto result = resolve(root, std::string_view(texts[position]));
    ++position;
    if (!result) {
      failure = std::move(result).error();
      return std::nullopt;
    }
    if (*result) {
      return std::move(**result);
    }
  }
  return std::nullopt;
}

}  // namespace zorbek::core
