#include "cli/plan/consistency.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/plan/verification.hpp"
#include "core/candidate_spool_record.hpp"
#include "core/ranking.hpp"
#include "core/run_config_rules.hpp"
#include "core/source_encoding.hpp"
#include "json/text_reader.hpp"

namespace zorbek::cli::plan {
namespace {

std::expected<void, PlanError> check_versions(const PlanManifest& m) {
  if (m.schema_version != k_plan_schema_version) {
    return std::unexpected(manifest_invalid(
        fmt::format("unsupported schema version {}; regenerate the plan with this zorbek version", m.schema_version)));
  }
  if (m.kind != k_plan_kind) {
    return std::unexpected(manifest_invalid(fmt::format("unexpected kind {}", m.kind)));
  }
  if (m.ranking_rule_version != k_ranking_rule_version) {
    return std::unexpected(manifest_invalid(fmt::format(
        "unsupported ranking rule version {}; regenerate the plan with this zorbek version", m.ranking_rule_version)));
  }
  return {};
}

// The ids met so far, for spotting a repeated one: open addressing over
// views of the candidates' own texts, sized once for the whole plan, so that
// no id costs an allocation.
class IdSet {
 public:
  explicit IdSet(std::size_t count) : slots_(std::bit_ceil(std::max<std::size_t>(16, count + count / 2))) {}

  // False when an equal id is in already.
  bool insert(std::string_view id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(id)&mask;; i = (i + 1) & mask) {
      if (slots_[i].data() == nullptr) {
        slots_[i] = id;
        return true;
      }
      if (slots_[i] == id) {
        return false;
      }
    }
  }

 private:
  std::vector<std::string_view> slots_;  // a null data pointer marks a free slot
};

std::expected<void, PlanError> check_candidate_records(std::span<const RankedPlanCandidate> candidates) {
  IdSet ids(candidates.size());
  for (const auto& ranked : candidates) {
    const auto& c = ranked.candidate;
    if (!is_valid_mutant_id(c.id)) {
      return std::unexpected(candidate_invalid(fmt::format("invalid candidate id {}", c.id)));
    }
    if (!ids.insert(c.id)) {
      return std::unexpected(candidate_invalid(fmt::format("duplicate candidate id {}", c.id)));
    }
    if (!core::is_normalized_relative_path(c.path)) {
      return std::unexpected(candidate_invalid(fmt::format("candidate path is not root-relative: {}", c.path)));
    }
    // The spool's own measure: a candidate a run could not spool is refused
    // before any run starts.
    if (auto fits = core::candidate_spool_record_fits(c); !fits) {
      return std::unexpected(plan_error_candidate_invalid(c.path, c.line, c.operator_name,
                                                          core::candidate_spool_error_text(fits.error())));
    }
  }
  return {};
}

// The ids of a plan gathered by several pieces at once: open addressing over
// candidate indices, each free slot claimed by one compare-and-swap, sized
// once for the whole plan, so that no id costs an allocation or a lock.
class SharedIdSet {
 public:
  explicit SharedIdSet(std::span<const RankedPlanCandidate> candidates)
      : candidates_(candidates), slots_(std::bit_ceil(std::max<std::size_t>(16, candidates.size() * 2))) {}

  // False when an id equal to that of candidate `index` is in already.
  bool insert(std::size_t index) {
    const std::string_view id = candidates_[index].candidate.id;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(id)&mask;; i = (i + 1) & mask) {
      std::size_t held = 0;  // a slot holds an index + 1; 0 marks a free one
      if (slots_[i].compare_exchange_strong(held, index + 1, std::memory_order_relaxed)) {
        return true;
      }
      if (candidates_[held - 1].candidate.id == id) {
        return false;
      }
    }
  }

 private:
  std::span<const RankedPlanCandidate> candidates_;
  std::vector<std::atomic<std::size_t>> slots_;
};

// Candidates per piece of the checks below.
constexpr std::size_t k_check_piece = 4096;

// The record checks in pieces. They only tell whether any candidate fails;
// the first failure, in order, is then found by the one-thread check, so the
// error is the same as without pieces.
std::expected<void, PlanError> check_candidate_records(std::span<const RankedPlanCandidate> candidates,
                                                       const core::PieceRunner& pieces) {
  if (!pieces) {
    return check_candidate_records(candidates);
  }
  SharedIdSet ids(candidates);
  std::atomic<bool> failed = false;
  core::run_piece_ranges(pieces, candidates.size(), k_check_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      const auto& c = candidates[i].candidate;
      if (!is_valid_mutant_id(c.id) || !ids.insert(i) || !core::is_normalized_relative_path(c.path) ||
          !core::candidate_spool_record_fits(c)) {
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  return failed ? check_candidate_records(candidates) : std::expected<void, PlanError>{};
}

// One pass over the whole saved plan: it must be one JSON value (syntax
// errors first, wherever they stand), and its last "schema_version" member,
// when the value is an object, gives the version's text. Values are passed
// over by skips, which keep no nesting limit: the record reader that follows
// limits what it enters and skips the rest, as every reader of a
// configuration does.
json::Result<std::optional<std::string_view>> scan_saved_plan(std::string_view bytes) {
  json::TextReader reader(bytes);
  std::optional<std::string_view> version;
  ZORBEK_TRY_ASSIGN(json::Kind kind, reader.peek());
  if (kind != json::Kind::object) {
    ZORBEK_TRY(reader.skip());
  } else {
    ZORBEK_TRY(reader.begin_object());
    for (;;) {
      ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, reader.next_key());
      if (!key) {
        break;
      }
      const bool wanted = *key == "schema_version";
      ZORBEK_TRY(reader.peek());
      const std::size_t start = reader.offset();
      ZORBEK_TRY(reader.skip());
      if (wanted) {
        version = bytes.substr(start, reader.offset() - start);
      }
    }
  }
  ZORBEK_TRY(reader.finish());
  return version;
}

// The decimal text of a non-negative integer schema version, whatever its
// size (JSON writes no leading zeros); none for anything else.
std::optional<std::string_view> schema_version_decimal(std::optional<std::string_view> text) {
  const bool digits =
      text && !text->empty() && std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? text : std::nullopt;
}

}  // namespace

bool is_valid_recorded_hash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PathHashMap path_hash_map(std::span<const core::FingerprintInputFile> files) {
  PathHashMap map;
  for (const auto& f : files) {
    map.insert_or_assign(f.path, f.hash);
  }
  return map;
}

std::expected<void, PlanError> check_recorded_file_list(std::string_view field,
                                                        std::span<const core::FingerprintInputFile> files) {
  std::set<std::string_view, core::PathComponentOrder> seen;
  for (const auto& f : files) {
    if (!core::is_normalized_relative_path(f.path)) {
      return std::unexpected(manifest_invalid(fmt::format("{} path is not root-relative: {}", field, f.path)));
    }
    if (!is_valid_recorded_hash(f.hash)) {
      return std::unexpected(manifest_invalid(fmt::format("{} hash is not a BLAKE3 hex digest: {}", field, f.path)));
    }
    if (!seen.insert(f.path).second) {
      return std::unexpected(manifest_invalid(fmt::format("{} contains duplicate path: {}", field, f.path)));
    }
  }
  return {};
}

namespace {

std::expected<void, PlanError> sequences_on_one_thread(std::span<const RankedPlanCandidate> candidates) {
  std::vector<std::uint64_t> sequences;
  sequences.reserve(candidates.size());
  for (const auto& c : candidates) {
    sequences.push_back(c.candidate.sequence);
  }
  std::sort(sequences.begin(), sequences.end());
  std::uint64_t expected = 1;
  for (std::uint64_t s : sequences) {
    if (s != expected) {
      return std::unexpected(candidate_invalid(fmt::format(
          "candidate sequences must be a permutation of 1..={}; expected {}, got {}", candidates.size(), expected, s)));
    }
    if (__builtin_add_overflow(expected, 1, &expected)) {
      return std::unexpected(candidate_invalid("candidate sequence count overflow"));
    }
  }
  return {};
}

}  // namespace

std::expected<void, PlanError> validate_candidate_sequences(std::span<const RankedPlanCandidate> candidates,
                                                            const core::PieceRunner& pieces) {
  if (!pieces) {
    return sequences_on_one_thread(candidates);
  }
  // n distinct sequences within 1..=n are a permutation: one bit each, set
  // by any piece. Only a list that fails is sorted, for the exact message.
  const std::size_t n = candidates.size();
  std::vector<std::atomic<std::uint64_t>> seen((n + 63) / 64);
  std::atomic<bool> failed = false;
  core::run_piece_ranges(pieces, n, k_check_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t s = candidates[i].candidate.sequence;
      if (s == 0 || s > n) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t bit = std::uint64_t{1} << ((s - 1) % 64);
      if ((seen[(s - 1) / 64].fetch_or(bit, std::memory_order_relaxed) & bit) != 0) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return failed ? sequences_on_one_thread(candidates) : std::expected<void, PlanError>{};
}

std::expected<void, PlanError> validate_plan_manifest(const PlanManifest& manifest, const core::PieceRunner& pieces) {
  ZORBEK_TRY(check_versions(manifest));
  const auto& config = manifest.normalized_config;
  if (auto ok = core::validate_plan_request(config); !ok) {
    return std::unexpected(manifest_invalid(core::run_config_error_display(ok.error())));
  }
  // A plan written on Windows stores its test command as UTF-16 units; it is
  // refused here, before anything could run a garbled command.
  if (auto argv = core::unix_argv(config.test_argv); !argv) {
    return std::unexpected(manifest_invalid(argv.error().display()));
  }
  ZORBEK_TRY(check_recorded_file_list("sources", manifest.sources));
  ZORBEK_TRY(check_recorded_file_list("fingerprint_inputs", manifest.fingerprint_inputs));
  ZORBEK_TRY(check_recorded_file_list("normalized_config.fingerprint_inputs", config.fingerprint_inputs));
  if (path_hash_map(manifest.fingerprint_inputs) != path_hash_map(config.fingerprint_inputs)) {
    return std::unexpected(manifest_invalid("fingerprint inputs differ from normalized config"));
  }
  if (auto ranking = core::validate_ranking(manifest.candidates, pieces); !ranking) {
    return std::unexpected(manifest_invalid(std::move(ranking).error()));
  }
  ZORBEK_TRY(validate_candidate_sequences(manifest.candidates, pieces));
  return check_candidate_records(manifest.candidates, pieces);
}

std::expected<PlanManifest, PlanError> validate_built_plan(PlanManifest manifest, const core::PieceRunner& pieces) {
  ZORBEK_TRY(validate_plan_manifest(manifest, pieces));
  return manifest;
}

std::expected<PlanManifest, PlanError> read_saved_plan_manifest(std::string_view bytes) {
  auto scanned = scan_saved_plan(bytes);
  if (!scanned) {
    return std::unexpected(plan_error_from_json(scanned.error()));
  }
  const auto decimal = schema_version_decimal(*scanned);
  if (!decimal) {
    return std::unexpected(manifest_invalid("missing schema version"));
  }
  if (*decimal != std::to_string(k_plan_schema_version)) {
    return std::unexpected(manifest_invalid(
        fmt::format("unsupported schema version {}; regenerate the plan with this zorbek version", *decimal)));
  }
  return read_review_plan_manifest(bytes);
}

std::expected<PlanManifest, PlanError> read_review_plan_manifest(std::string_view bytes) {
  auto manifest = plan_manifest_from_text(bytes);
  if (!manifest) {
    return std::unexpected(plan_error_from_json(manifest.error()));
  }
  return std::move(*manifest);
}

}  // namespace zorbek::cli::plan
