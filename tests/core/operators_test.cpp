/*
 * Pins the operator catalogue: the table of operators, the parsing of their names, the families
 * that group them, the selectors a caller may give and the spellings accepted from stored
 * documents. The table is the common source, and most expectations are rebuilt from its rows and
 * compared with what the lookup functions return. Its order matters throughout, because the row
 * position is the operator number and expansions, set names and stored spellings follow it. Fixed
 * counts tie the parts together, so adding an operator or a family means updating several of them.
 */
#include "core/operators.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zorbek::core {
namespace {

using enum MutationOperator;

TEST(OperatorCatalogue, EveryEnumValueHasExactlyOneRow) {
  std::array<int, k_operator_count> seen{};
  for (const auto& row : operator_rows()) {
    // The checked access throws for an operator number beyond the table size, so a stray value
    // fails the test instead of writing outside the array.
    ++seen.at(static_cast<std::size_t>(row.op));
  }
  for (std::size_t i = 0; i < k_operator_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i], 1);
    // Position and operator number must agree, not just the number of rows; a reordered table
    // would pass the count above and fail here.
    EXPECT_EQ(static_cast<std::size_t>(operator_rows()[i].op), i);
  }
}

TEST(OperatorCatalogue, NamesAreCanonicalAndRoundTrip) {
  for (const auto& row : operator_rows()) {
    SCOPED_TRACE(row.name);
    // The lower bound is reached: "identity" has exactly eight letters.
    EXPECT_GE(row.name.size(), 8u);
    EXPECT_LE(row.name.size(), 31u);
    EXPECT_TRUE(
        std::all_of(row.name.begin(), row.name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    EXPECT_EQ(parse_mutation_operator(row.name), row.op);
    EXPECT_EQ(operator_name(row.op), row.name);
  }
  // The loop only shows that the table agrees with itself, and a misspelled row would still
  // round-trip. These two names are therefore written out.
  EXPECT_EQ(operator_name(compare_eq_ne), "compare_eq_ne");
  EXPECT_EQ(operator_name(stdlib_conversion_call_remove), "stdlib_conversion_call_remove");
}

TEST(OperatorCatalogue, ParsingIsExact) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"capital first letter", "Compare_eq_ne"},
      {"trailing blank", "compare_eq_ne "},
      {"leading blank", " compare_eq_ne"},
      {"empty", ""},
      {"alias of stored documents", "type_mapping"},
      {"family name", "bitwise_ops"},
      {"prefix of a name", "compare_eq"},
      {"too long", "stdlib_conversion_call_remove_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of these texts are valid elsewhere: "bitwise_ops" expands as a selector and
    // "type_mapping" is read from stored documents. The strict parser takes neither, and it
    // neither trims nor folds case.
    EXPECT_EQ(parse_mutation_operator(c.text), std::nullopt);
  }
}

TEST(OperatorCatalogue, DefaultSetHoldsTheFiftyFourRuntimeOperators) {
  const auto set = default_operator_set();
  // Together with the 19 operators listed below this makes 73, the whole table.
  EXPECT_EQ(set.size(), 54u);
  std::vector<MutationOperator> outside;
  for (const auto& row : operator_rows()) {
    if (!operator_set_contains(set, row.op)) {
      outside.push_back(row.op);
    }
  }
  const std::vector<MutationOperator> expected_outside{
      exception_hierarchy,     exception_bare_to_exception, exception_exception_to_bare,
      exception_base_boundary, exception_tuple_add_pair,    exception_tuple_remove_member,
      type_nullable_remove,    type_nullable_add,           type_list_sequence,
      type_set_abstract_set,   type_dict_mapping,           type_iterable_iterator,
      type_sequence_iterable,  condition_constant,          function_body_erase,
      enum_member_replace,     condition_clause_delete,     container_element_delete,
      optional_keyword_delete,
  };
  // The vector comparison also fixes the order, so a new operator left out of the default set has
  // to be listed at its place in the table.
  EXPECT_EQ(outside, expected_outside);
}

TEST(OperatorCatalogue, FamiliesExpandInTableOrder) {
  struct Case {
    std::string_view family;
    std::vector<MutationOperator> members;
  };
  const Case cases[] = {
      {"type_nullable", {type_nullable_remove, type_nullable_add}},
      {"type_collections", {type_list_sequence, type_set_abstract_set, type_dict_mapping}},
      {"type_iterables", {type_iterable_iterator, type_sequence_iterable}},
      {"collection_ops",
       {collection_any_all, collection_list_tuple, collection_set_frozenset, collection_append_insert,
        collection_min_max, collection_set_add_discard, collection_set_remove_discard, collection_string_starts_ends,
        collection_string_split_rsplit}},
      {"structure_ops",
       {structure_append_extend, structure_mapping_get_subscript, structure_sort_reverse, structure_sorted_reversed,
        structure_index_neighbor, structure_slice_neighbor}},
      {"bitwise_ops",
       {bitwise_and_or, bitwise_shift, bitwise_xor, bitwise_invert, augmented_bitwise_and_or, augmented_bitwise_xor,
        augmented_bitwise_shift}},
      {"exception_ops", {exception_type_pair}},
      {"exception_risky",
       {exception_bare_to_exception, exception_exception_to_bare, exception_base_boundary, exception_tuple_add_pair,
        exception_tuple_remove_member}},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto expanded = expand_operator_selector(c.family);
    // Stops before the dereference below, which would be undefined for a family that fails to
    // expand.
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(*expanded, c.members);
    total += c.members.size();
    for (auto op : c.members) {
      // The reverse lookup yields a single family, so an operator listed under two families would
      // fail for one of them.
      EXPECT_EQ(family_name(*operator_family(op)), c.family);
    }
  }
  // The sum is 2 + 3 + 2 + 9 + 6 + 7 + 1 + 5.
  EXPECT_EQ(total, 35u);
  // Belonging to a family is optional: this operator can be selected by its own name, but no
  // family brings it in.
  EXPECT_EQ(operator_family(exception_hierarchy), std::nullopt);
}

TEST(OperatorCatalogue, SelectorExpansion) {
  EXPECT_EQ(*expand_operator_selector("identity"), std::vector<MutationOperator>{identity});
  auto unknown = expand_operator_selector("type_mapping");
  ASSERT_FALSE(unknown.has_value());
  // The error carries the rejected text itself, so a caller can quote it.
  EXPECT_EQ(unknown.error().text, "type_mapping");
  EXPECT_FALSE(expand_operator_selector("").has_value());
}

TEST(OperatorCatalogue, SelectorListIsSortedAndComplete) {
  auto names = operator_selector_names();
  // 73 operator names plus 8 family names.
  ASSERT_EQ(names.size(), 81u);
  // Every operator name and every family name, sorted byte-wise.
  std::vector<std::string_view> expected;
  for (const auto& row : operator_rows()) {
    expected.push_back(row.name);
  }
  for (auto family : {"type_nullable", "type_collections", "type_iterables", "collection_ops", "structure_ops",
                      "bitwise_ops", "exception_ops", "exception_risky"}) {
    ASSERT_TRUE(parse_operator_family(family).has_value()) << family;
    expected.push_back(family);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
  for (auto name : names) {
    // Closes the circle: whatever the list offers must also be accepted as a selector.
    EXPECT_TRUE(expand_operator_selector(name).has_value()) << name;
  }
  const auto text = operator_selector_list_text();
  EXPECT_TRUE(text.starts_with("augmented_add_sub, augmented_bitwise_and_or, "));
  EXPECT_TRUE(text.ends_with(", unary_sign, while_condition_false"));
}

TEST(OperatorCatalogue, SetNamesFollowOperatorNumber) {
  OperatorSet set{stdlib_conversion_call_remove, compare_eq_ne, exception_type_pair};
  // This order is alphabetical as well, so it cannot tell the two sortings apart. The second set
  // can: there statement_delete comes before integer_literal_neighbor.
  EXPECT_EQ(operator_set_names(set),
            (std::vector<std::string>{"compare_eq_ne", "exception_type_pair", "stdlib_conversion_call_remove"}));
  // Where the type operators and the statement operators meet.
  OperatorSet middle{integer_literal_neighbor, statement_delete, type_sequence_iterable, type_dict_mapping,
                     type_iterable_iterator};
  EXPECT_EQ(operator_set_names(middle),
            (std::vector<std::string>{"type_dict_mapping", "type_iterable_iterator", "type_sequence_iterable",
                                      "statement_delete", "integer_literal_neighbor"}));
  // The overload with an output vector must not clear it; an empty set leaves the earlier entry
  // alone.
  std::vector<std::string> out{"kept"};
  operator_set_names(OperatorSet{}, out);
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace zorbek::core

namespace zorbek::core {
namespace {

TEST(OperatorCatalogue, StoredDocumentsAcceptTheOldSpelling) {
  auto spellings = stored_operator_spellings();
  // 73 canonical names and one old spelling.
  ASSERT_EQ(spellings.size(), 74u);
  // The canonical names in operator order, the old spelling right after the
  // name it stands for.
  std::vector<std::string_view> expected;
  for (const auto& row : operator_rows()) {
    expected.push_back(row.name);
    if (row.op == MutationOperator::type_dict_mapping) {
      expected.push_back("type_mapping");
    }
  }
  EXPECT_EQ(std::vector<std::string_view>(spellings.begin(), spellings.end()), expected);
  EXPECT_EQ(mutation_operator_from_stored_name("type_mapping"), MutationOperator::type_dict_mapping);
  EXPECT_EQ(mutation_operator_from_stored_name("identity"), MutationOperator::identity);
  // Stored documents name single operators, so a family is refused even here, where the old
  // spelling is allowed.
  EXPECT_EQ(mutation_operator_from_stored_name("bitwise_ops"), std::nullopt);
  EXPECT_EQ(parse_mutation_operator("type_mapping"), std::nullopt);
}

}  // namespace
}  // namespace zorbek::core
