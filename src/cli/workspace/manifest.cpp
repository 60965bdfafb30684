/*
 * Looks paths up in a copy's sorted manifest, reduces a run's configuration to one BLAKE3 digest,
 * and checks recorded input hashes against the manifest. For the digest, each group of settings is
 * first encoded into its own payload, then wrapped with a tag and a length, and the joined bytes
 * are hashed. Settings whose order means nothing are sorted first, while lists whose order counts
 * are written as given. Lookups and comparisons share one path order, and the binary search works
 * only on a manifest already sorted by it.
 */
#include "cli/workspace/manifest.hpp"

#include <algorithm>
#include <map>

#include "core/canonical.hpp"
#include "core/operators.hpp"
#include "util/hex.hpp"
#include "util/le_bytes.hpp"
#include "util/path.hpp"

namespace zorbek::cli::workspace {
namespace {

// The components that take part in the order: empty and "." ones skipped.
class OrderedComponents {
 public:
  explicit OrderedComponents(std::string_view path)
      : parts_(util::path_components(path, util::PathSeparators::SlashOrBackslash)), at_(parts_.begin()) {
    skip();
  }
  [[nodiscard]] bool done() const { return at_ == parts_.end(); }
  [[nodiscard]] std::string_view current() const { return *at_; }
  void next() {
    ++at_;
    skip();
  }

 private:
  // Runs after construction and after each step, so `at_` rests either on a real component or at
  // the end. With it "./a//b" and "a\b" both walk as "a", "b".
  void skip() {
    while (at_ != parts_.end() && ((*at_).empty() || *at_ == ".")) {
      ++at_;
    }
  }
  // Declared before `at_`, since members are initialised in declaration order and `at_` starts
  // from `parts_.begin()`.
  util::PathComponents parts_;
  util::PathComponents::Iterator at_;
};

using util::put_u16;
using util::put_u32;
using util::put_u64;

// The length in front keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise give
// the same bytes.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

void put_duration(std::string& out, core::Duration d) {
  put_u64(out, d.secs);
  put_u32(out, d.nanos);
}

// Order and repeats are kept, so swapping two items changes the encoding.
void put_ordered_list(std::string& out, const std::vector<std::string>& list) {
  put_u64(out, list.size());
  for (const auto& item : list) {
    put_text(out, item);
  }
}

// Elements already encoded one by one; sorted by their bytes, duplicates
// dropped, each written as a text.
void put_canonical_set(std::string& out, std::vector<std::string> elements) {
  // Comparing as unsigned char puts byte 0x80 after 0x7f whether or not the platform's char is
  // signed, so the order is the same everywhere.
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  // `std::unique` drops only neighbours, hence the sort before it. The count is written after the
  // drop and so matches the elements that follow.
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  put_u64(out, elements.size());
  for (const auto& element : elements) {
    put_text(out, element);
  }
}

// One tag byte, eight length bytes, then the payload: a one-byte payload takes 1 + 8 + 1 = 10
// bytes.
void put_field(std::string& out, std::uint8_t tag, const std::string& payload) {
  out.push_back(static_cast<char>(tag));
  put_u64(out, payload.size());
  out.append(payload);
}

// The middle member of each entry is set to 0, so what varies here is the path and the hash. The
// order of `hashes` has no effect, because the encoded elements go through the canonical set.
std::string target_hashes_payload(const std::vector<TargetHash>& hashes) {
  std::vector<core::FingerprintEntry> entries;
  entries.reserve(hashes.size());
  for (const auto& h : hashes) {
    entries.push_back({h.path, 0, h.hash});
  }
  std::vector<std::string> elements;
  core::canonical_entry_list_encode(entries, elements);
  std::string payload;
  put_canonical_set(payload, std::move(elements));
  return payload;
}

// Each target becomes one element with its ranges and symbols in sorted order, and the elements
// are then sorted themselves. The order in which targets, ranges or symbols were given therefore
// leaves the payload unchanged.
std::string targets_payload(const std::vector<target::ResolvedTarget>& targets) {
  std::vector<std::string> elements;
  elements.reserve(targets.size());
  for (const auto& t : targets) {
    auto ranges = t.line_ranges;
    // Sorted by start, then end: 5-9, 1-3, 1-2 becomes 1-2, 1-3, 5-9. The sort works on a copy
    // because the target is const.
    std::sort(ranges.begin(), ranges.end(), [](const core::LineRange& a, const core::LineRange& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    auto symbols = t.symbols;
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    std::string element;
    put_text(element, t.path);
    put_u64(element, ranges.size());
    for (const auto& r : ranges) {
      put_u32(element, r.start);
      put_u32(element, r.end);
    }
    put_u64(element, symbols.size());
    for (const auto& s : symbols) {
      put_text(element, s);
    }
    elements.push_back(std::move(element));
  }
  std::string payload;
  put_canonical_set(payload, std::move(elements));
  return payload;
}

std::string test_argv_payload(const std::vector<core::CommandArg>& argv) {
  std::string payload;
  put_u64(payload, argv.size());
  for (const auto& arg : argv) {
    // The leading byte records the kind, so a Windows argument and a byte argument never encode
    // alike. For the Windows kind the length counts 16-bit units, not bytes.
    if (arg.kind == core::CommandArg::Kind::Windows) {
      payload.push_back('\x01');
      put_u64(payload, arg.units.size());
      for (std::uint16_t unit : arg.units) {
        put_u16(payload, unit);
      }
    } else {
      payload.push_back('\x00');
      put_text(payload, arg.bytes);
    }
  }
  return payload;
}

// The limits carry no tags of their own, so their position alone tells them apart. Reordering
// these calls changes the digest of an unchanged configuration.
std::string limits_payload(const core::RunLimits& limits) {
  std::string payload;
  put_u64(payload, limits.max_candidates);
  put_duration(payload, limits.analyzer_timeout);
  put_duration(payload, limits.baseline_timeout);
  // A fixed timeout is written as 1 and its duration; otherwise a lone 0 is written and the value
  // of `fixed` has no influence.
  if (limits.mutant_timeout.kind == core::MutantTimeout::Kind::Fixed) {
    payload.push_back('\x01');
    put_duration(payload, limits.mutant_timeout.fixed);
  } else {
    payload.push_back('\x00');
  }
  put_duration(payload, limits.total_timeout);
  put_u64(payload, limits.max_memory);
  put_u64(payload, limits.max_copy_size);
  put_u64(payload, limits.max_workspace_size);
  put_u64(payload, limits.min_free_space);
  put_u64(payload, limits.max_processes);
  return payload;
}

std::string fingerprint_inputs_payload(std::vector<core::FingerprintInputFile> inputs) {
  // Ties on the path fall to the hash. Two entries with one path but different hashes both stay,
  // since the entries must be equal for one to be dropped.
  std::sort(inputs.begin(), inputs.end(), [](const core::FingerprintInputFile& a, const core::FingerprintInputFile& b) {
    const auto order = manifest_path_order(a.path, b.path);
    return order != 0 ? order < 0 : a.hash < b.hash;
  });
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  std::string payload;
  put_u64(payload, inputs.size());
  for (const auto& input : inputs) {
    put_text(payload, input.path);
    put_text(payload, input.hash);
  }
  return payload;
}

// The names are encoded apart and prefixed with their byte length. With no names and no hash that
// is 8 bytes of length, 8 of count and a 0 byte, 17 in all. The presence byte keeps an absent hash
// distinct from an empty one.
std::string environment_payload(const std::vector<std::string>& names, const std::optional<std::string>& hash) {
  std::string list;
  put_ordered_list(list, names);
  std::string payload;
  put_u64(payload, list.size());
  payload.append(list);
  if (hash) {
    payload.push_back('\x01');
    put_text(payload, *hash);
  } else {
    payload.push_back('\x00');
  }
  return payload;
}

std::string ordered_list_payload(const std::vector<std::string>& list) {
  std::string payload;
  put_ordered_list(payload, list);
  return payload;
}

}  // namespace

// Compares component by component, which differs from plain byte order: "a/b" comes before "a-b"
// because "a" sorts before "a-b", although '-' is a smaller byte than '/'.
std::strong_ordering manifest_path_order(std::string_view a, std::string_view b) noexcept {
  OrderedComponents left(a);
  OrderedComponents right(b);
  while (!left.done() && !right.done()) {
    if (const auto order = left.current().compare(right.current()); order != 0) {
      return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    left.next();
    right.next();
  }
  // All shared components were equal, so the path that ran out first is the smaller: "a" comes
  // before "a/b".
  if (left.done() && right.done()) {
    return std::strong_ordering::equal;
  }
  return left.done() ? std::strong_ordering::less : std::strong_ordering::greater;
}

// The pointer refers into `manifest` and lasts only as long as that vector is neither changed nor
// destroyed.
const ManifestEntry* manifest_lookup(const CopyManifest& manifest, std::string_view path) {
  const auto it =
      std::lower_bound(manifest.begin(), manifest.end(), path,
                       [](const ManifestEntry& e, std::string_view p) { return manifest_path_order(e.path, p) < 0; });
  // `lower_bound` gives the first entry not ordered before `path`, which may be a later path, so
  // equality is tested separately.
  if (it == manifest.end() || manifest_path_order(it->path, path) != 0) {
    return nullptr;
  }
  return &*it;
}

// The schema byte leads, followed by fields 1 to 13 in fixed order. A change to a payload's layout
// needs a new schema value, or digests made under the two layouts could not be told apart.
std::string canonical_encoding_bytes(const RunFingerprint& fingerprint) {
  std::string out;
  out.push_back(static_cast<char>(k_run_fingerprint_schema));
  put_field(out, 1, target_hashes_payload(fingerprint.target_hashes));
  put_field(out, 2, targets_payload(fingerprint.targets));
  {
    std::string payload;
    // Encoded as a set, so naming the same operators in another order, or twice, gives the same
    // digest.
    put_canonical_set(payload, fingerprint.operators);
    put_field(out, 3, payload);
  }
  put_field(out, 4, test_argv_payload(fingerprint.test_argv));
  put_field(out, 5, limits_payload(fingerprint.limits));
  put_field(out, 6, std::string(1, static_cast<char>(fingerprint.preflight_flag)));
  put_field(out, 7, std::string(1, static_cast<char>(fingerprint.profile == core::MutationProfile::focused ? 1 : 0)));
  put_field(out, 8, fingerprint_inputs_payload(fingerprint.fingerprint_inputs));
  put_field(out, 9, ordered_list_payload(fingerprint.import_roots));
  put_field(out, 10, ordered_list_payload(fingerprint.includes));
  put_field(out, 11, ordered_list_payload(fingerprint.excludes));
  put_field(out, 12, ordered_list_payload(fingerprint.sources));
  put_field(out, 13, environment_payload(fingerprint.fingerprint_env, fingerprint.fingerprint_env_hash));
  return out;
}

// Nothing is stored here; the encoding is hashed in memory and the digest returned.
util::Digest32 canonical_encoding_write(const RunFingerprint& fingerprint) {
  return util::blake3(canonical_encoding_bytes(fingerprint));
}

std::expected<util::Digest32, core::EffectFailed> compute_run_fingerprint(
    const core::RunConfig& config, const std::vector<target::ResolvedTarget>& targets, std::uint8_t preflight_flag,
    const CopyManifest& manifest, core::EffectId effect) {
  RunFingerprint fingerprint;
  fingerprint.target_hashes.reserve(targets.size());
  for (const auto& t : targets) {
    // The hash is the one recorded at copy time, so a later edit on disk does not alter the
    // fingerprint. The first target without an entry ends the computation.
    const ManifestEntry* entry = manifest_lookup(manifest, t.path);
    if (entry == nullptr) {
      return std::unexpected(
          core::effect_failed_other_owned(effect, "fingerprint.source.manifest_missing",
                                          "fingerprint source is not in the workspace manifest: " + t.path));
    }
    fingerprint.target_hashes.push_back({t.path, entry->hash});
  }
  // Targets count twice: their contents through the hashes above, and here their ranges and
  // symbols, so a narrower range changes the digest even when the file did not change.
  fingerprint.targets = targets;
  fingerprint.operators = core::operator_set_names(config.operators);
  fingerprint.test_argv = config.test_argv;
  fingerprint.limits = config.limits;
  fingerprint.preflight_flag = preflight_flag;
  fingerprint.profile = config.profile;
  fingerprint.fingerprint_inputs = config.fingerprint_inputs;
  fingerprint.import_roots = config.import_roots;
  fingerprint.includes = config.selection.includes;
  fingerprint.excludes = config.selection.excludes;
  fingerprint.sources = config.selection.sources;
  fingerprint.fingerprint_env = config.fingerprint_env;
  fingerprint.fingerprint_env_hash = config.fingerprint_env_hash;
  return canonical_encoding_write(fingerprint);
}

target::FingerprintResult<ManifestComparison> verify_manifest_fingerprint_inputs(
    const std::vector<std::string>& includes, const std::vector<std::string>& files,
    const std::vector<core::FingerprintInputFile>& prepared, const CopyManifest& manifest,
    const std::set<std::string, ManifestPathLess>& required) {
  using Kind = target::FingerprintInputError::Kind;
  // Keyed by path order, so a file matched by two patterns, or by a pattern and by name, is held
  // once.
  std::map<std::string, std::string, ManifestPathLess> built;
  for (const auto& pattern : includes) {
    // Patterns and named files are resolved before anything is compared, so an invalid one is
    // reported as an error even where the inputs also differ.
    auto matcher = target::build_glob_matcher(pattern);
    if (!matcher) {
      return std::unexpected(target::FingerprintInputError{Kind::IncludeInvalidGlob, std::move(matcher).error()});
    }
    for (const auto& entry : manifest) {
      if (matcher->matches(entry.path, false)) {
        built.insert_or_assign(entry.path, util::to_hex(entry.hash));
      }
    }
  }
  for (const auto& file : files) {
    auto normalized = target::normalize_fingerprint_file_path(file);
    if (!normalized) {
      return std::unexpected(std::move(normalized).error());
    }
    // A named file absent from the manifest is left out rather than reported. If it had been
    // recorded, the sizes below then differ: one built against two recorded.
    if (const ManifestEntry* entry = manifest_lookup(manifest, *normalized); entry != nullptr) {
      built.insert_or_assign(*normalized, util::to_hex(entry->hash));
    }
  }
  std::map<std::string, std::string, ManifestPathLess> recorded;
  for (const auto& input : prepared) {
    recorded.insert_or_assign(input.path, input.hash);
  }
  // Both directions: a recorded input that no longer resolves (deleted, or
  // now excluded from the copy) differs as much as a new one.
  if (built.size() != recorded.size()) {
    return ManifestComparison::Differ;
  }
  // With equal sizes, finding each built path among the recorded ones proves the two sets equal.
  // For a, b against a, c the search for b fails.
  for (const auto& [path, hash] : built) {
    const auto it = recorded.find(path);
    if (it == recorded.end() || it->second != hash) {
      return ManifestComparison::Differ;
    }
  }
  // A path absent from both maps passes the comparison above unnoticed, so the required ones are
  // looked up on their own.
  for (const auto& path : required) {
    if (manifest_lookup(manifest, path) == nullptr) {
      return ManifestComparison::Differ;
    }
  }
  return ManifestComparison::Same;
}

}  // namespace zorbek::cli::workspace
