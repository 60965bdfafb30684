#pragma once
// The normalized configuration of a run or plan (`RunConfig`), the part a
// saved plan keeps (`PlanConfig`), the limits they carry (`RunLimits`) and the
// request the command line builds for normalization (`RunRequest`). Plain
// data with fields in declared order, which is the key order of their JSON
// forms; the rules that build and check them are in run_config_rules.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/operators.hpp"
#include "core/selection.hpp"

namespace zorbek::core {

// Either derived from the baseline (`Auto`) or a fixed duration.
struct MutantTimeout {
  enum class Kind : std::uint8_t { Auto, Fixed };
  Kind kind = Kind::Auto;
  Duration fixed;  // Fixed only

  static MutantTimeout automatic() { return {}; }
  static MutantTimeout of(Duration d) { return {Kind::Fixed, d}; }
  bool operator==(const MutantTimeout& other) const {
    return kind == other.kind && (kind == Kind::Auto || fixed == other.fixed);
  }
};

struct RunLimits {
  std::uint64_t jobs = 0;            // concurrently active workers, 1 to 256
  std::uint64_t max_mutants = 0;     // mutants to execute
  std::uint64_t max_candidates = 0;  // candidates to discover before mutation starts
  Duration analyzer_timeout;
  Duration baseline_timeout;
  MutantTimeout mutant_timeout;
  Duration total_timeout;                // wall-clock limit of the whole run
  std::uint64_t max_memory = 0;          // bytes per root process tree
  std::uint64_t max_output = 0;          // bytes of output retained per process
  std::uint64_t max_copy_size = 0;       // run-wide bytes copied into workspaces
  std::uint64_t max_workspace_size = 0;  // run-wide bytes of the owned workspaces
  std::uint64_t min_free_space = 0;      // bytes that must stay free
  std::uint64_t max_processes = 0;       // per root process tree, 1 to 4294967295
  bool operator==(const RunLimits&) const = default;
};

enum class OutputFormat : std::uint8_t { json, jsonl, human };
enum class MutationProfile : std::uint8_t { full, focused };

// The one spelling of each value of the two enumerations, in declaration
// order. The JSON forms and the command line (its value readers, help and
// completions) all read these tables.
template <class E>
struct EnumSpelling {
  std::string_view name;
  E value;
};
inline constexpr std::array<EnumSpelling<OutputFormat>, 3> k_output_format_names{{
    {"json", OutputFormat::json},
    {"jsonl", OutputFormat::jsonl},
    {"human", OutputFormat::human},
}};
inline constexpr std::array<EnumSpelling<MutationProfile>, 2> k_mutation_profile_names{{
    {"full", MutationProfile::full},
    {"focused", MutationProfile::focused},
}};

// Row i names the value i, so a value indexes its table.
template <class E, std::size_t N>
constexpr bool in_declaration_order(const std::array<EnumSpelling<E>, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].value) != i) {
      return false;
    }
  }
  return true;
}
static_assert(in_declaration_order(k_output_format_names));
static_assert(in_declaration_order(k_mutation_profile_names));

struct OutputConfig {
  OutputFormat format = OutputFormat::json;
  std::optional<std::string> metrics;  // path of the metrics file
  bool operator==(const OutputConfig&) const = default;
};

struct SessionConfig {
  std::string path;  // the session database
  bool operator==(const SessionConfig&) const = default;
};

// One argument of the test command as raw operating-system units. The Linux
// build produces and runs the Unix form; a Windows form can still be read
// from a stored document.
struct CommandArg {
  enum class Kind : std::uint8_t { Unix, Windows };
  Kind kind = Kind::Unix;
  std::string bytes;                 // Unix: the argument's bytes
  std::vector<std::uint16_t> units;  // Windows: UTF-16 code units
  bool operator==(const CommandArg&) const = default;
};

struct FingerprintInputFile {
  std::string path;  // root-relative, '/' separators
  std::string hash;  // content hash
  bool operator==(const FingerprintInputFile&) const = default;
};

struct RunConfig {
  std::string root;
  Selection selection;
  std::vector<std::string> import_roots;
  std::vector<std::string> fingerprint_includes;
  std::vector<std::string> fingerprint_files;
  std::vector<std::string> fingerprint_env;
  std::vector<FingerprintInputFile> fingerprint_inputs;
  std::optional<std::string> fingerprint_env_hash;
  RunLimits limits;
  std::vector<CommandArg> test_argv;
  OutputConfig output;
  std::optional<SessionConfig> session;
  OperatorSet operators;
  bool allow_best_effort_memory = false;
  MutationProfile profile = MutationProfile::full;
  bool resume = false;
  bool operator==(const RunConfig&) const = default;
};

struct PlanConfig {
  std::string root;
  Selection selection;
  std::vector<std::string> import_roots;
  RunLimits limits;
  std::vector<CommandArg> test_argv;
  OutputConfig output;
  OperatorSet operators;
  bool allow_best_effort_memory = false;
  MutationProfile profile = MutationProfile::full;
  std::vector<std::string> fingerprint_includes;
  std::vector<std::string> fingerprint_files;
  std::vector<std::string> fingerprint_env;
  std::vector<FingerprintInputFile> fingerprint_inputs;
  std::optional<std::string> fingerprint_env_hash;
  bool operator==(const PlanConfig&) const = default;
};

// What the command line hands to normalization; consumed by it.
struct RunRequest {
  std::string root;
  std::vector<std::string> sources;
  std::vector<std::string> files;
  std::vector<LineSelection> lines;
  std::vector<SymbolSelection> symbols;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::optional<std::string> diff_base;
  std::uint32_t changed_context = 0;
  bool changed = false;
  std::vector<std::string> import_roots;
  std::vector<std::string> fingerprint_includes;
  std::vector<std::string> fingerprint_files;
  std::vector<std::string> fingerprint_env;
  std::vector<std::string> operators;          // --operators selectors, in order
  std::vector<std::string> exclude_operators;  // --exclude-operators selectors, in order
  std::vector<CommandArg> test_argv;
  OutputConfig output;
  std::optional<SessionConfig> session;
  RunLimits limits;
  bool allow_best_effort_memory = false;
  MutationProfile profile = MutationProfile::full;
  bool resume = false;
};

// The plan's record of a run configuration: `session` and `resume` dropped.
PlanConfig plan_config_from_run_config(RunConfig config);

// A saved plan run with the given output settings, no session, no resume.
RunConfig run_config_from_plan_config(PlanConfig plan, OutputConfig output);

}  // namespace zorbek::core
