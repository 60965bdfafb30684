#pragma once
// The mutation-operator catalogue: 73 operators numbered 0 to 72, eight
// selector families, the default runtime set and the selector names that
// --operators and --exclude-operators accept.
//
// Every lookup is derived from one constexpr table of rows (operators.cpp);
// the numeric order of `MutationOperator` binds every per-operator table of
// the program.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::core {

enum class MutationOperator : std::uint8_t {
  compare_eq_ne,
  compare_order,
  membership,
  identity,
  boolean_and_or,
  binary_add_sub,
  augmented_add_sub,
  binary_mul_div,
  augmented_mul_div,
  binary_floor_mod,
  augmented_floor_mod,
  unary_sign,
  remove_not,
  boolean_literal,
  break_continue,
  collection_any_all,
  collection_list_tuple,
  collection_set_frozenset,
  collection_append_insert,
  collection_min_max,
  collection_set_add_discard,
  collection_set_remove_discard,
  collection_string_starts_ends,
  collection_string_split_rsplit,
  bitwise_and_or,
  bitwise_shift,
  binary_power,
  binary_matmul,
  augmented_power,
  augmented_matmul,
  bitwise_xor,
  bitwise_invert,
  augmented_bitwise_and_or,
  augmented_bitwise_xor,
  augmented_bitwise_shift,
  operator_function,
  structure_append_extend,
  structure_mapping_get_subscript,
  structure_sort_reverse,
  structure_sorted_reversed,
  structure_index_neighbor,
  structure_slice_neighbor,
  exception_type_pair,
  exception_hierarchy,
  exception_bare_to_exception,
  exception_exception_to_bare,
  exception_base_boundary,
  exception_tuple_add_pair,
  exception_tuple_remove_member,
  type_nullable_remove,
  type_nullable_add,
  type_list_sequence,
  type_set_abstract_set,
  type_dict_mapping,
  type_iterable_iterator,
  type_sequence_iterable,
  statement_delete,
  integer_literal_neighbor,
  condition_constant,
  function_body_erase,
  enum_member_replace,
  augmented_to_assignment,
  return_tuple_swap,
  string_literal_empty,
  while_condition_false,
  condition_clause_delete,
  container_element_delete,
  conversion_call_remove,
  optional_keyword_delete,
  method_call_remove,
  function_body_return_constant,
  string_segment_empty,
  stdlib_conversion_call_remove,
};

inline constexpr std::size_t k_operator_count = 73;

// Selector families, in catalogue order. A family is selector text only: it
// never appears in an operator set, a candidate or a stored document.
enum class OperatorFamily : std::uint8_t {
  type_nullable,
  type_collections,
  type_iterables,
  collection_ops,
  structure_ops,
  bitwise_ops,
  exception_ops,
  exception_risky,
};

inline constexpr std::size_t k_family_count = 8;

// The class of an operator that the plan's ranking scores its candidates by.
enum class OperatorRankingClass : std::uint8_t {
  high_value_control,
  exception_handling,
  behavioral,
  arithmetic,
  type_annotation,
};

// One row of the catalogue.
struct OperatorRow {
  MutationOperator op;
  std::string_view name;
  std::optional<OperatorFamily> family;
  bool in_default_set;
  OperatorRankingClass ranking_class;
};

// An ordered set of operators, iterated in ascending operator number.
using OperatorSet = std::set<MutationOperator>;

// A selector that names neither a family nor an operator; carries the text.
struct UnknownSelector {
  std::string text;
  bool operator==(const UnknownSelector&) const = default;
};

// The whole table, indexed by operator number.
std::span<const OperatorRow, k_operator_count> operator_rows();

// Canonical snake_case name; static text.
std::string_view operator_name(MutationOperator op);

// The ranking class of an operator, from its row.
OperatorRankingClass operator_ranking_class(MutationOperator op);

// Family of an operator, or nullopt for the 38 operators outside any family.
std::optional<OperatorFamily> operator_family(MutationOperator op);

std::string_view family_name(OperatorFamily family);

// Members of a family in expansion order (static storage).
std::span<const MutationOperator> family_members(OperatorFamily family);

// Exact, case-sensitive match against the canonical names; no aliases, no
// family names. Allocates nothing.
std::optional<MutationOperator> parse_mutation_operator(std::string_view text);

// Exact match against the family names.
std::optional<OperatorFamily> parse_operator_family(std::string_view text);

// A family name yields its members, an operator name a one-element list;
// any other text fails with a copy of it.
std::expected<std::vector<MutationOperator>, UnknownSelector> expand_operator_selector(std::string_view selector);

// The 73 operator names and 8 family names, sorted byte-wise (81 entries).
std::span<const std::string_view> operator_selector_names();

// The selector names joined with ", ", as the unknown-operator message lists them.
std::string operator_selector_list_text();

// Names accepted where operators are read back from stored documents (plan
// manifests, run reports): the 73 canonical names in number order with the
// older spelling "type_mapping" directly after "type_dict_mapping" (74
// entries). Selectors and parse_mutation_operator never accept the old name.
std::span<const std::string_view> stored_operator_spellings();

// Exact match against stored_operator_spellings().
std::optional<MutationOperator> mutation_operator_from_stored_name(std::string_view text);

// The 54 operators enabled when no --operators selector is given.
OperatorSet default_operator_set();

bool operator_set_contains(const OperatorSet& set, MutationOperator op);

// Names of the members in ascending operator number.
std::vector<std::string> operator_set_names(const OperatorSet& set);

// Appends the names of the members, in ascending operator number, to `out`.
void operator_set_names(const OperatorSet& set, std::vector<std::string>& out);

}  // namespace zorbek::core
