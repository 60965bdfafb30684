/*
 * Holds the operator catalogue as one compile-time table and answers lookups by number, name,
 * family and selector from it. The family lists, the sorted name index, the selector list and the
 * stored spellings are built from the table during compilation, so the returned spans and name
 * views point to static storage. Lookup by number is a plain array index, which works because a
 * static assertion ties each row's position to its enum value. A text selector is tried as a
 * family first and then as an operator, while names from stored documents take a separate path
 * that also knows one older spelling.
 */
#include "core/operators.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace zorbek::core {
namespace {

using enum MutationOperator;

// The table's short names live in a namespace of their own: a file that shares
// this one's unit in a batch may well have an R of its own.
namespace catalogue {

using F = OperatorFamily;
using R = OperatorRankingClass;
// Marks an operator that no family selector expands to. A row with this and false in the default
// column, such as exception_hierarchy, is selected only by its own name.
constexpr std::optional<OperatorFamily> none = std::nullopt;

// The catalogue. Row i describes operator number i; everything else is
// derived from this table. The last column is the class the plan ranks the
// operator's candidates by.
constexpr std::array<OperatorRow, k_operator_count> k_rows{{
    {compare_eq_ne, "compare_eq_ne", none, true, R::high_value_control},
    {compare_order, "compare_order", none, true, R::high_value_control},
    {membership, "membership", none, true, R::high_value_control},
    {identity, "identity", none, true, R::high_value_control},
    {boolean_and_or, "boolean_and_or", none, true, R::high_value_control},
    {binary_add_sub, "binary_add_sub", none, true, R::arithmetic},
    {augmented_add_sub, "augmented_add_sub", none, true, R::arithmetic},
    {binary_mul_div, "binary_mul_div", none, true, R::arithmetic},
    {augmented_mul_div, "augmented_mul_div", none, true, R::arithmetic},
    {binary_floor_mod, "binary_floor_mod", none, true, R::arithmetic},
    {augmented_floor_mod, "augmented_floor_mod", none, true, R::arithmetic},
    {unary_sign, "unary_sign", none, true, R::arithmetic},
    {remove_not, "remove_not", none, true, R::high_value_control},
    {boolean_literal, "boolean_literal", none, true, R::high_value_control},
    {break_continue, "break_continue", none, true, R::high_value_control},
    {collection_any_all, "collection_any_all", F::collection_ops, true, R::behavioral},
    {collection_list_tuple, "collection_list_tuple", F::collection_ops, true, R::behavioral},
    {collection_set_frozenset, "collection_set_frozenset", F::collection_ops, true, R::behavioral},
    {collection_append_insert, "collection_append_insert", F::collection_ops, true, R::behavioral},
    {collection_min_max, "collection_min_max", F::collection_ops, true, R::behavioral},
    {collection_set_add_discard, "collection_set_add_discard", F::collection_ops, true, R::behavioral},
    {collection_set_remove_discard, "collection_set_remove_discard", F::collection_ops, true, R::behavioral},
    {collection_string_starts_ends, "collection_string_starts_ends", F::collection_ops, true, R::behavioral},
    {collection_string_split_rsplit, "collection_string_split_rsplit", F::collection_ops, true, R::behavioral},
    {bitwise_and_or, "bitwise_and_or", F::bitwise_ops, true, R::arithmetic},
    {bitwise_shift, "bitwise_shift", F::bitwise_ops, true, R::arithmetic},
    {binary_power, "binary_power", none, true, R::arithmetic},
    {binary_matmul, "binary_matmul", none, true, R::arithmetic},
    {augmented_power, "augmented_power", none, true, R::arithmetic},
    {augmented_matmul, "augmented_matmul", none, true, R::arithmetic},
    {bitwise_xor, "bitwise_xor", F::bitwise_ops, true, R::arithmetic},
    {bitwise_invert, "bitwise_invert", F::bitwise_ops, true, R::arithmetic},
    {augmented_bitwise_and_or, "augmented_bitwise_and_or", F::bitwise_ops, true, R::arithmetic},
    {augmented_bitwise_xor, "augmented_bitwise_xor", F::bitwise_ops, true, R::arithmetic},
    {augmented_bitwise_shift, "augmented_bitwise_shift", F::bitwise_ops, true, R::arithmetic},
    {operator_function, "operator_function", none, true, R::behavioral},
    {structure_append_extend, "structure_append_extend", F::structure_ops, true, R::behavioral},
    {structure_mapping_get_subscript, "structure_mapping_get_subscript", F::structure_ops, true, R::behavioral},
    {structure_sort_reverse, "structure_sort_reverse", F::structure_ops, true, R::behavioral},
    {structure_sorted_reversed, "structure_sorted_reversed", F::structure_ops, true, R::behavioral},
    {structure_index_neighbor, "structure_index_neighbor", F::structure_ops, true, R::behavioral},
    {structure_slice_neighbor, "structure_slice_neighbor", F::structure_ops, true, R::behavioral},
    {exception_type_pair, "exception_type_pair", F::exception_ops, true, R::exception_handling},
    {exception_hierarchy, "exception_hierarchy", none, false, R::exception_handling},
    {exception_bare_to_exception, "exception_bare_to_exception", F::exception_risky, false, R::exception_handling},
    {exception_exception_to_bare, "exception_exception_to_bare", F::exception_risky, false, R::exception_handling},
    {exception_base_boundary, "exception_base_boundary", F::exception_risky, false, R::exception_handling},
    {exception_tuple_add_pair, "exception_tuple_add_pair", F::exception_risky, false, R::exception_handling},
    {exception_tuple_remove_member, "exception_tuple_remove_member", F::exception_risky, false, R::exception_handling},
    {type_nullable_remove, "type_nullable_remove", F::type_nullable, false, R::type_annotation},
    {type_nullable_add, "type_nullable_add", F::type_nullable, false, R::type_annotation},
    {type_list_sequence, "type_list_sequence", F::type_collections, false, R::type_annotation},
    {type_set_abstract_set, "type_set_abstract_set", F::type_collections, false, R::type_annotation},
    {type_dict_mapping, "type_dict_mapping", F::type_collections, false, R::type_annotation},
    {type_iterable_iterator, "type_iterable_iterator", F::type_iterables, false, R::type_annotation},
    {type_sequence_iterable, "type_sequence_iterable", F::type_iterables, false, R::type_annotation},
    {statement_delete, "statement_delete", none, true, R::behavioral},
    {integer_literal_neighbor, "integer_literal_neighbor", none, true, R::arithmetic},
    {condition_constant, "condition_constant", none, false, R::high_value_control},
    {function_body_erase, "function_body_erase", none, false, R::behavioral},
    {enum_member_replace, "enum_member_replace", none, false, R::behavioral},
    {augmented_to_assignment, "augmented_to_assignment", none, true, R::arithmetic},
    {return_tuple_swap, "return_tuple_swap", none, true, R::behavioral},
    {string_literal_empty, "string_literal_empty", none, true, R::behavioral},
    {while_condition_false, "while_condition_false", none, true, R::high_value_control},
    {condition_clause_delete, "condition_clause_delete", none, false, R::high_value_control},
    {container_element_delete, "container_element_delete", none, false, R::behavioral},
    {conversion_call_remove, "conversion_call_remove", none, true, R::behavioral},
    {optional_keyword_delete, "optional_keyword_delete", none, false, R::behavioral},
    {method_call_remove, "method_call_remove", none, true, R::behavioral},
    {function_body_return_constant, "function_body_return_constant", none, true, R::behavioral},
    {string_segment_empty, "string_segment_empty", none, true, R::behavioral},
    {stdlib_conversion_call_remove, "stdlib_conversion_call_remove", none, true, R::behavioral},
}};

}  // namespace catalogue
using catalogue::k_rows;

// The position is the family's enum value: family_name indexes with it and parse_operator_family
// casts a position back, so the order here must follow OperatorFamily.
constexpr std::array<std::string_view, k_family_count> k_family_names{
    "type_nullable", "type_collections", "type_iterables", "collection_ops",
    "structure_ops", "bitwise_ops",      "exception_ops",  "exception_risky",
};

// Checked at compile time, so the accessors below can use an operator's enum value as its row
// index without a search. A row inserted out of place stops the build instead of shifting the
// answers for the operators after it.
constexpr bool rows_are_in_number_order() {
  for (std::size_t i = 0; i < k_rows.size(); ++i) {
    if (static_cast<std::size_t>(k_rows[i].op) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rows_are_in_number_order(), "row i must describe operator number i");

// Family members in expansion order. Every family lists its members in
// ascending operator number, so the table order is the expansion order.
struct FamilyIndex {
  // All families' members back to back. Only the first 35 slots are filled; the rest keep the
  // value of operator 0 and lie beyond the last range in begin.
  std::array<MutationOperator, k_operator_count> members{};
  // Family f owns the slots from begin[f] up to, but not including, begin[f + 1]. The extra last
  // entry closes the final family's range, so that family needs no special case.
  std::array<std::size_t, k_family_count + 1> begin{};
};

// Scans the whole table once per family, at compile time. The families have 2, 3, 2, 9, 6, 7, 1
// and 5 members, so begin becomes 0, 2, 5, 7, 16, 22, 29, 30, 35.
constexpr FamilyIndex make_family_index() {
  FamilyIndex index;
  std::size_t n = 0;
  for (std::size_t f = 0; f < k_family_count; ++f) {
    index.begin[f] = n;
    for (const auto& row : k_rows) {
      if (row.family && static_cast<std::size_t>(*row.family) == f) {
        index.members[n++] = row.op;
      }
    }
  }
  index.begin[k_family_count] = n;
  return index;
}
constexpr FamilyIndex k_families = make_family_index();
// Adding an operator to a family, or taking one out, changes this total, so the number has to be
// updated with the table.
static_assert(k_families.begin[k_family_count] == 35, "35 operators belong to a family");

constexpr std::size_t k_selector_count = k_operator_count + k_family_count;

// The two loops fill all 73 + 8 = 81 slots exactly. Sorting afterwards mixes family and operator
// names into one list, so a name's position says nothing about its number or kind.
constexpr std::array<std::string_view, k_selector_count> make_selector_names() {
  std::array<std::string_view, k_selector_count> names{};
  std::size_t n = 0;
  for (const auto& row : k_rows) {
    names[n++] = row.name;
  }
  for (auto name : k_family_names) {
    names[n++] = name;
  }
  std::sort(names.begin(), names.end());
  return names;
}
constexpr std::array<std::string_view, k_selector_count> k_selector_names = make_selector_names();

// Names ordered by (length, bytes): the lookup dispatches on length first and
// then bisects among names of that length.
struct NameEntry {
  std::string_view name;
  MutationOperator op;
};

// The sort of the index and the bisection in parse_mutation_operator must both use this order, or
// the search could miss names that are present. Length decides first: "identity" with 8 characters
// comes before "membership" with 10. At equal length the bytes decide, so "compare_eq_ne" comes
// before "compare_order".
constexpr bool by_length_then_bytes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Each entry carries its operator along, because after sorting the position no longer gives the
// number.
constexpr std::array<NameEntry, k_operator_count> make_name_index() {
  std::array<NameEntry, k_operator_count> entries{};
  for (std::size_t i = 0; i < k_rows.size(); ++i) {
    entries[i] = {k_rows[i].name, k_rows[i].op};
  }
  std::sort(entries.begin(), entries.end(),
            [](const NameEntry& a, const NameEntry& b) { return by_length_then_bytes(a.name, b.name); });
  return entries;
}
constexpr std::array<NameEntry, k_operator_count> k_name_index = make_name_index();

// The one extra slot is for the older spelling. type_dict_mapping is number 53, so "type_mapping"
// lands at position 54 and each later name sits one place after its operator number; do not index
// this list by operator.
constexpr std::array<std::string_view, k_operator_count + 1> make_stored_spellings() {
  std::array<std::string_view, k_operator_count + 1> names{};
  std::size_t n = 0;
  for (const auto& row : k_rows) {
    names[n++] = row.name;
    if (row.op == type_dict_mapping) {
      names[n++] = "type_mapping";
    }
  }
  return names;
}
constexpr std::array<std::string_view, k_operator_count + 1> k_stored_spellings = make_stored_spellings();

}  // namespace

std::span<const OperatorRow, k_operator_count> operator_rows() { return k_rows; }

// The value must be one of the 73 enumerators, since the index is not range-checked. The same
// holds for the two accessors that follow.
std::string_view operator_name(MutationOperator op) { return k_rows[static_cast<std::size_t>(op)].name; }

std::optional<OperatorFamily> operator_family(MutationOperator op) {
  return k_rows[static_cast<std::size_t>(op)].family;
}

OperatorRankingClass operator_ranking_class(MutationOperator op) {
  return k_rows[static_cast<std::size_t>(op)].ranking_class;
}

std::string_view family_name(OperatorFamily family) { return k_family_names[static_cast<std::size_t>(family)]; }

// For bitwise_ops, which is family 5, begin gives 22 and 29, so the result is the 7 members
// starting at slot 22. For the last family, f + 1 reaches the closing entry.
std::span<const MutationOperator> family_members(OperatorFamily family) {
  const auto f = static_cast<std::size_t>(family);
  return std::span<const MutationOperator>(k_families.members)
      .subspan(k_families.begin[f], k_families.begin[f + 1] - k_families.begin[f]);
}

std::optional<MutationOperator> parse_mutation_operator(std::string_view text) {
  // Canonical names are 8 to 31 characters; anything else cannot match.
  if (text.size() < 8 || text.size() > 31) {
    // The bounds are the lengths of "identity" and "structure_mapping_get_subscript". A new name
    // outside them would enter the index but never be found until they are widened.
    return std::nullopt;
  }
  const auto* it =
      std::lower_bound(k_name_index.begin(), k_name_index.end(), text,
                       [](const NameEntry& e, std::string_view t) { return by_length_then_bytes(e.name, t); });
  // The bisection gives the first entry not ordered before the text, which need not be a match:
  // "identitx" lands on "identity" and is turned away by this comparison. The end test must come
  // first, because a text ordered after every name leaves nothing to read.
  if (it != k_name_index.end() && it->name == text) {
    return it->op;
  }
  return std::nullopt;
}

std::optional<OperatorFamily> parse_operator_family(std::string_view text) {
  for (std::size_t f = 0; f < k_family_count; ++f) {
    if (k_family_names[f] == text) {
      return static_cast<OperatorFamily>(f);
    }
  }
  return std::nullopt;
}

// No name is both a family and an operator, so trying families first does not change a result.
// Members are copied into a vector the caller owns. Empty text and the older "type_mapping" both
// end as an unknown selector.
std::expected<std::vector<MutationOperator>, UnknownSelector> expand_operator_selector(std::string_view selector) {
  if (auto family = parse_operator_family(selector)) {
    auto members = family_members(*family);
    return std::vector<MutationOperator>(members.begin(), members.end());
  }
  if (auto op = parse_mutation_operator(selector)) {
    return std::vector<MutationOperator>{*op};
  }
  return std::unexpected(UnknownSelector{std::string(selector)});
}

std::span<const std::string_view> operator_selector_names() { return k_selector_names; }

std::string operator_selector_list_text() { return util::join(k_selector_names, ", "); }

std::span<const std::string_view> stored_operator_spellings() { return k_stored_spellings; }

std::optional<MutationOperator> mutation_operator_from_stored_name(std::string_view text) {
  // The older spelling is absent from the name index, so it has to be caught before the ordinary
  // lookup. Since names are written from the table, an operator read under this spelling goes out
  // again as "type_dict_mapping".
  if (text == "type_mapping") {
    return type_dict_mapping;
  }
  return parse_mutation_operator(text);
}

OperatorSet default_operator_set() {
  OperatorSet set;
  for (const auto& row : k_rows) {
    if (row.in_default_set) {
      // Rows come in ascending operator number, so each new element belongs at the end, and the
      // hint spares the set a search from its root.
      set.insert(set.end(), row.op);
    }
  }
  return set;
}

bool operator_set_contains(const OperatorSet& set, MutationOperator op) { return set.contains(op); }

std::vector<std::string> operator_set_names(const OperatorSet& set) {
  std::vector<std::string> names;
  operator_set_names(set, names);
  return names;
}

// Text already in the output stays in place ahead of the new names. Space for both is reserved up
// front, so the vector reallocates at most once, and the names are copied into strings of their
// own.
void operator_set_names(const OperatorSet& set, std::vector<std::string>& out) {
  out.reserve(out.size() + set.size());
  for (auto op : set) {
    out.emplace_back(operator_name(op));
  }
}

}  // namespace zorbek::core
