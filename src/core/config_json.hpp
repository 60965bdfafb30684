#pragma once
// JSON forms of the normalized configuration and every record inside it:
// `Duration`, `MutantTimeout`, `RunLimits`, `OutputConfig`, `SessionConfig`,
// `FingerprintInputFile`, the selection records, `CommandArg`, the operator
// set and the two enumerations, and finally `PlanConfig` and `RunConfig`.
// Plans, run reports and sessions all read these forms, so they live beside
// the records rather than with any one of their users; so does the check that
// turns a read-back test command into Unix arguments.
//
// Each record is one table of the record framework, so the text reader (the
// plan reader of `review`, run reports) and the document-tree reader (the
// saved-plan loader of `verify`) accept the same forms and raise the same
// texts. The hooks live in `zorbek::core`, next to the plain structs, so that
// argument-dependent lookup finds them wherever the structs are read.
//
// Asymmetric defaults, on purpose: a `PlanConfig` defaults
// `fingerprint_files` and requires `import_roots`; a `RunConfig` defaults
// `import_roots` and requires `fingerprint_files`. Both leave out
// `fingerprint_env` when empty and `fingerprint_env_hash` when absent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/operators.hpp"
#include "core/run_config.hpp"
#include "core/selection.hpp"
#include "json/record.hpp"
#include "json/shared_kind.hpp"

namespace zorbek::core {

// ---- Durations and the mutant timeout ---------------------------------------

// Carries whole seconds out of the nanoseconds; fails on 64-bit overflow.
std::expected<void, std::string> carry_duration_nanos(Duration& d);

constexpr auto json_record(json::Tag<Duration>) {
  return json::record<Duration>("Duration", json::UnknownKeys::reject, json::field("secs", &Duration::secs),
                                json::field("nanos", &Duration::nanos))
      .without_length_in_description()
      .checked(&carry_duration_nanos);
}

// "auto", or {"fixed": Duration}; "Auto" and "Fixed" are read too.
struct MutantTimeoutKind {
  using value_type = MutantTimeout;
  static constexpr std::string_view names[] = {"Auto", "auto", "Fixed", "fixed"};

  template <class Src>
  json::Result<MutantTimeout> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(src, names));
    if (found.first < 2) {
      ZORBEK_TRY(json::read_unit(src, found.second));
      return MutantTimeout::automatic();
    }
    ZORBEK_TRY_ASSIGN(Duration d, json::read_payload(src, found.second, json::RecordKind<Duration>{}));
    return MutantTimeout::of(d);
  }
  void write(json::Writer& w, const MutantTimeout& v) const;
};
constexpr MutantTimeoutKind json_kind(json::Tag<MutantTimeout>) { return {}; }

constexpr auto json_record(json::Tag<RunLimits>) {
  using L = RunLimits;
  return json::record<L>(
      "RunLimits", json::UnknownKeys::ignore, json::field("jobs", &L::jobs, json::nonzero_usize),
      json::field("max_mutants", &L::max_mutants, json::nonzero_usize),
      json::field("max_candidates", &L::max_candidates, json::nonzero_usize),
      json::field("analyzer_timeout", &L::analyzer_timeout), json::field("baseline_timeout", &L::baseline_timeout),
      json::field("mutant_timeout", &L::mutant_timeout), json::field("total_timeout", &L::total_timeout),
      json::field("max_memory", &L::max_memory, json::nonzero_u64),
      json::field("max_output", &L::max_output, json::nonzero_u64),
      json::field("max_copy_size", &L::max_copy_size, json::nonzero_u64),
      json::field("max_workspace_size", &L::max_workspace_size, json::nonzero_u64),
      json::field("min_free_space", &L::min_free_space, json::nonzero_u64),
      json::field("max_processes", &L::max_processes, json::nonzero_usize));
}

// ---- Enumerations -------------------------------------------------------------

// The JSON kind of an enumeration whose names are one of the tables of
// run_config.hpp (no aliases: every name is also the written one).
template <class E, std::size_t N>
constexpr json::EnumKind<E, N> enumeration_of(const std::array<EnumSpelling<E>, N>& table) {
  json::EnumKind<E, N> kind{};
  for (std::size_t i = 0; i < N; ++i) {
    kind.entries[i] = {table[i].name, table[i].value};
    kind.names[i] = table[i].name;
  }
  return kind;
}

constexpr auto json_kind(json::Tag<OutputFormat>) { return enumeration_of(k_output_format_names); }
constexpr auto json_kind(json::Tag<MutationProfile>) { return enumeration_of(k_mutation_profile_names); }

// One operator by its stored spellings (the 73 names and "type_mapping").
struct MutationOperatorKind {
  using value_type = MutationOperator;
  template <class Src>
  json::Result<MutationOperator> read(Src& src) const {
    const auto names = stored_operator_spellings();
    ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(src, names));
    ZORBEK_TRY(json::read_unit(src, found.second));
    return *mutation_operator_from_stored_name(names[found.first]);
  }
  void write(json::Writer& w, MutationOperator op) const { w.string(operator_name(op)); }
};
constexpr MutationOperatorKind json_kind(json::Tag<MutationOperator>) { return {}; }

// An array of operator names read into the ordered set (repeats collapse);
// written in ascending operator number.
struct OperatorSetKind {
  using value_type = OperatorSet;
  template <class Src>
  json::Result<OperatorSet> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
    if (kind != json::Kind::array) {
      return std::unexpected(json::mismatch(src, "a sequence"));
    }
    ZORBEK_TRY(src.begin_array());
    OperatorSet out;
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, src.next_element());
      if (!more) {
        return out;
      }
      ZORBEK_TRY_ASSIGN(MutationOperator op, MutationOperatorKind{}.read(src));
      out.insert(op);
    }
  }
  void write(json::Writer& w, const OperatorSet& set) const;
};
constexpr OperatorSetKind json_kind(json::Tag<OperatorSet>) { return {}; }

// ---- Command arguments --------------------------------------------------------

// {"unix":[bytes]} or {"windows":[UTF-16 units]}; "Unix" and "Windows" read too.
struct CommandArgKind {
  using value_type = CommandArg;
  static constexpr std::string_view names[] = {"Unix", "unix", "Windows", "windows"};

  template <class Src>
  json::Result<CommandArg> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(src, names));
    CommandArg arg;
    if (found.first < 2) {
      ZORBEK_TRY_ASSIGN(auto bytes, json::read_payload(src, found.second, json::list(json::u8)));
      arg.kind = CommandArg::Kind::Unix;
      arg.bytes.assign(bytes.begin(), bytes.end());
    } else {
      ZORBEK_TRY_ASSIGN(arg.units, json::read_payload(src, found.second, json::list(json::u16)));
      arg.kind = CommandArg::Kind::Windows;
    }
    return arg;
  }
  void write(json::Writer& w, const CommandArg& arg) const;
};
constexpr CommandArgKind json_kind(json::Tag<CommandArg>) { return {}; }

// ---- Output, session, fingerprint inputs ------------------------------------------

constexpr auto json_record(json::Tag<OutputConfig>) {
  return json::record<OutputConfig>("OutputConfig", json::UnknownKeys::ignore,
                                    json::field("format", &OutputConfig::format),
                                    json::field("metrics", &OutputConfig::metrics, json::path, json::defaulted));
}
constexpr auto json_record(json::Tag<SessionConfig>) {
  return json::record<SessionConfig>("SessionConfig", json::UnknownKeys::ignore,
                                     json::field("path", &SessionConfig::path, json::path));
}
constexpr auto json_record(json::Tag<FingerprintInputFile>) {
  return json::record<FingerprintInputFile>("FingerprintInputFile", json::UnknownKeys::ignore,
                                            json::field("path", &FingerprintInputFile::path, json::path),
                                            json::field("hash", &FingerprintInputFile::hash));
}

// ---- Selection records --------------------------------------------------------

constexpr auto json_record(json::Tag<LineRange>) {
  return json::record<LineRange>("LineRange", json::UnknownKeys::ignore, json::field("start", &LineRange::start),
                                 json::field("end", &LineRange::end));
}
constexpr auto json_record(json::Tag<LineSelection>) {
  return json::record<LineSelection>("LineSelection", json::UnknownKeys::ignore,
                                     json::field("path", &LineSelection::path, json::path),
                                     json::field("range", &LineSelection::range));
}
constexpr auto json_record(json::Tag<SymbolSelection>) {
  return json::record<SymbolSelection>("SymbolSelection", json::UnknownKeys::ignore,
                                       json::field("module", &SymbolSelection::module),
                                       json::field("qualname", &SymbolSelection::qualname));
}
constexpr auto json_record(json::Tag<Selection>) {
  using S = Selection;
  return json::record<S>("Selection", json::UnknownKeys::ignore, json::field("root", &S::root, json::path),
                         json::field("sources", &S::sources, json::list(json::path)),
                         json::field("files", &S::files, json::list(json::path)), json::field("lines", &S::lines),
                         json::field("symbols", &S::symbols), json::field("changed", &S::changed),
                         json::field("changed_context", &S::changed_context, json::defaulted),
                         json::field("diff_base", &S::diff_base), json::field("includes", &S::includes),
                         json::field("excludes", &S::excludes));
}

// ---- The two configurations -----------------------------------------------------

// Their tables are compiled once, in config_json.cpp, for every reader and
// writer of a plan, a report or a session.
constexpr json::SharedRecordKind<PlanConfig> json_kind(json::Tag<PlanConfig>) { return {}; }
constexpr json::SharedRecordKind<RunConfig> json_kind(json::Tag<RunConfig>) { return {}; }

constexpr auto json_record(json::Tag<PlanConfig>) {
  using P = PlanConfig;
  return json::record<P>(
      "PlanConfig", json::UnknownKeys::reject, json::field("root", &P::root, json::path),
      json::field("selection", &P::selection), json::field("import_roots", &P::import_roots, json::list(json::path)),
      json::field("limits", &P::limits), json::field("test_argv", &P::test_argv), json::field("output", &P::output),
      json::field("operators", &P::operators), json::field("allow_best_effort_memory", &P::allow_best_effort_memory),
      json::field("profile", &P::profile), json::field("fingerprint_includes", &P::fingerprint_includes),
      json::field("fingerprint_files", &P::fingerprint_files, json::defaulted),
      json::field("fingerprint_env", &P::fingerprint_env, json::defaulted, json::omit_when_empty),
      json::field("fingerprint_inputs", &P::fingerprint_inputs),
      json::field("fingerprint_env_hash", &P::fingerprint_env_hash, json::defaulted, json::omit_when_empty));
}

constexpr auto json_record(json::Tag<RunConfig>) {
  using R = RunConfig;
  return json::record<R>(
      "RunConfig", json::UnknownKeys::ignore, json::field("root", &R::root, json::path),
      json::field("selection", &R::selection),
      json::field("import_roots", &R::import_roots, json::list(json::path), json::defaulted),
      json::field("fingerprint_includes", &R::fingerprint_includes),
      json::field("fingerprint_files", &R::fingerprint_files),
      json::field("fingerprint_env", &R::fingerprint_env, json::defaulted, json::omit_when_empty),
      json::field("fingerprint_inputs", &R::fingerprint_inputs),
      json::field("fingerprint_env_hash", &R::fingerprint_env_hash, json::defaulted, json::omit_when_empty),
      json::field("limits", &R::limits), json::field("test_argv", &R::test_argv), json::field("output", &R::output),
      json::field("session", &R::session), json::field("operators", &R::operators),
      json::field("allow_best_effort_memory", &R::allow_best_effort_memory), json::field("profile", &R::profile),
      json::field("resume", &R::resume));
}

// ---- Whole documents and members ---------------------------------------------------

// The configuration onto the enclosing document's writer; it fails only with
// the sink.
void run_config_to_json(json::Writer& w, const RunConfig& config);

// Text readers (whole document, position on errors).
[[nodiscard]] json::Result<PlanConfig> deserialize_plan_config(std::string_view text);
[[nodiscard]] json::Result<RunConfig> deserialize_run_config(std::string_view text);

// The test command as Unix arguments. A Windows-form argument (a plan or
// report written on Windows) cannot be run here: it is refused with the code
// "process.argv.invalid" rather than guessed at.
struct ArgvError {
  std::string code;     // "process.argv.invalid"
  std::string message;  // names the offending argument's position
  [[nodiscard]] std::string display() const { return code + ": " + message; }
  bool operator==(const ArgvError&) const = default;
};
[[nodiscard]] std::expected<std::vector<std::string>, ArgvError> unix_argv(const std::vector<CommandArg>& argv);

}  // namespace zorbek::core

namespace zorbek::json {
extern template struct SharedRecordKind<core::PlanConfig>;
extern template struct SharedRecordKind<core::RunConfig>;
}  // namespace zorbek::json
