#pragma once
// The literal and expression operators of the syntax-tree pass: the
// neighbours of integer literals, emptied string literals, the neighbours of
// literal indexes and slice bounds, a subscript read as a `.get` call, and
// list and tuple displays turned into each other.
//
// The collector's expression visit calls the rules for every expression at
// their places (`emit_integer_literal_neighbor`, `emit_string_literal_empty`)
// and then the rules of the expression's kind (`emit_subscript_and_display_rules`),
// before it visits the children. Every replacement is built from the file's
// own text, so comments and line breaks inside a display or a subscript stay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/fact_index.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// The value of an integer literal written with decimal digits only (leading
// zeros allowed, no underscore, prefix, point, exponent or suffix), or of
// such a literal under a unary minus; its magnitude is at most 2^64 - 1.
struct IntegerLiteral {
  __int128 value = 0;  // negative when negated
  bool negated = false;
  friend bool operator==(const IntegerLiteral&, const IntegerLiteral&) = default;
};

// Whether an index or slice neighbour may be zero: a slice step of 0 is an error.
enum class SkipZero : std::uint8_t { no, yes };

// The literal's value, or nothing for any other expression (a unary plus
// included) and for a literal too large.
[[nodiscard]] std::optional<IntegerLiteral> integer_literal_value(std::string_view source, const python::Expr& expr);

// The neighbours of an index or slice bound as texts without parentheses,
// v + 1 first, then v - 1: each only when it lies in [0, 2^64 - 1] (in
// [-(2^64 - 1), 2^64 - 1] for a negated literal) and, with SkipZero::yes, is
// not 0.
[[nodiscard]] std::vector<std::string> integer_neighbors(__int128 value, bool negated, SkipZero skip_zero);

// `[a, b]` as `(a, b)`, `[a]` as `(a,)`; nothing for a text that does not
// begin with "[" and end with "]".
[[nodiscard]] std::optional<std::string> list_display_as_tuple(const FactIndex& index, const python::List& list);

// `(a, b)` as `[a, b]`; an unparenthesized tuple is wrapped whole.
[[nodiscard]] std::optional<std::string> tuple_display_as_list(std::string_view source, const python::Tuple& tuple);

// `d[k]` as `d.get(k)`, the key text between the brackets kept as written;
// nothing when the bracket tokens are missing.
[[nodiscard]] std::optional<std::string> subscript_as_get_call(const FactIndex& index,
                                                               const python::Subscript& subscript);

// integer_literal_neighbor for `expr`: v - 1, then v + 1, in parentheses.
void emit_integer_literal_neighbor(CandidateCollector& collector, const python::Expr& expr);

// string_literal_empty for `expr`: a single non-empty string literal becomes "".
void emit_string_literal_empty(CandidateCollector& collector, const python::Expr& expr);

// The rules of a Subscript (index and slice neighbours, the `.get` form) and
// of List and Tuple displays (collection_list_tuple); nothing for other kinds.
void emit_subscript_and_display_rules(CandidateCollector& collector, const python::Expr& expr);

}  // namespace zorbek::discovery
