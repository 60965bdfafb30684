#pragma once
// The seven closed word sets of the command line. Each enumeration has one
// table of names in declaration order; matching, help, errors and completion
// scripts all read that order.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_config.hpp"

namespace zorbek::cli::args {

// The profile and the run output format are the normalized configuration's
// own enumerations; their names come from its tables, which the JSON forms
// read too.
using MutationProfile = core::MutationProfile;
using OutputFormat = core::OutputFormat;
enum class ReviewFormat { Text, Json };
enum class SelectionPolicy { Strict, Diverse, LineDiverse };
enum class ProgressFormat { Human, Json };
enum class ReviewAssessment { Actionable, NotUseful, SuspectedEquivalent, NeedsInvestigation };
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };

// Names indexed by the enumerator's value.
template <class E>
struct EnumNames;

template <class E, std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<core::EnumSpelling<E>, N>& table) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = table[i].name;
  }
  return names;
}

template <>
struct EnumNames<MutationProfile> {
  static constexpr auto names = names_of(core::k_mutation_profile_names);
};
template <>
struct EnumNames<OutputFormat> {
  static constexpr auto names = names_of(core::k_output_format_names);
};
template <>
struct EnumNames<ReviewFormat> {
  static constexpr std::array<std::string_view, 2> names{"text", "json"};
};
template <>
struct EnumNames<SelectionPolicy> {
  static constexpr std::array<std::string_view, 3> names{"strict", "diverse", "line-diverse"};
};
template <>
struct EnumNames<ProgressFormat> {
  static constexpr std::array<std::string_view, 2> names{"human", "json"};
};
template <>
struct EnumNames<ReviewAssessment> {
  static constexpr std::array<std::string_view, 4> names{"actionable", "not_useful", "suspected_equivalent",
                                                         "needs_investigation"};
};
template <>
struct EnumNames<CompletionShell> {
  static constexpr std::array<std::string_view, 5> names{"bash", "elvish", "fish", "powershell", "zsh"};
};

template <class E>
[[nodiscard]] constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match; no prefixes, no trimming.
template <class E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view text) {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == text) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// All names in declaration order, as the parser's possible values.
template <class E>
[[nodiscard]] std::vector<std::string> enum_value_names() {
  return {EnumNames<E>::names.begin(), EnumNames<E>::names.end()};
}

}  // namespace zorbek::cli::args
