#pragma once
// The call and method operators of the syntax-tree pass, and operator_function.
//
// For each Call the collector's expression visit runs `emit_call_rules`
// before it visits the call's children: the removal of conversion calls, of
// standard conversion classes and of argument-less method calls (the call
// becomes its parenthesized argument or receiver), the renames of builtin
// callees (any/all, set/frozenset, list/tuple, min/max, sorted/reversed),
// and the method rewrites (get as a subscript, sort/reverse, append/extend,
// append/insert, add/remove/discard, startswith/endswith, split/rsplit).
// `emit_operator_function` runs for every expression the visit does not skip.
//
// Whether a name is the builtin, the `operator` function or the conversion
// class is the facts' answer (fact index, import facts); the rules look only
// at the tree, the tokens and the text. Replacements copy the file's text and
// edit it, so whitespace and comments inside a call survive.

#include <optional>
#include <string>

#include "discovery/fact_index.hpp"
#include "discovery/span_set.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// The range of `expr` widened over the parentheses written around it, one
// pair at a time while the next significant token (not a comment, not a
// non-logical newline) after the range is ")" ending at or before
// `parent_end` and the nearest one before it is "(" starting at or after
// `parent_start`. An expression without parentheses of its own keeps its
// range. Pass an argument list's end minus one as `parent_end`, so that its
// own parentheses are never taken for an argument's.
[[nodiscard]] ByteRange enclosing_parens_range(const FactIndex& index, const python::Expr& expr,
                                               std::uint64_t parent_start, std::uint64_t parent_end);

// False when a positional argument is Starred or a keyword argument has no
// name (`**kw`); true otherwise, also without arguments.
[[nodiscard]] bool call_has_no_unpacking(const python::Call& call) noexcept;

// The call texts rewritten, each nothing for a shape it cannot rewrite. The
// call's callee must be an Attribute (the method).
// `d.get(k)` -> `d[k]`, the receiver with its own parentheses.
[[nodiscard]] std::optional<std::string> get_call_as_subscript(const FactIndex& index, const python::Call& call);
// The call's text with the method name replaced by `name`.
[[nodiscard]] std::optional<std::string> rename_method_call(std::string_view source, const python::Call& call,
                                                            std::string_view name);
// `xs.append(v)` -> `xs.extend([v])`.
[[nodiscard]] std::optional<std::string> append_as_extend(std::string_view source, const python::Call& call);
// `xs.extend([v])` and `xs.extend([v,])` -> `xs.append(v)`; nothing unless
// the argument is a one-element list display.
[[nodiscard]] std::optional<std::string> extend_as_append(const FactIndex& index, const python::Call& call);
// `xs.append(v)` -> `xs.insert(0, v)`.
[[nodiscard]] std::optional<std::string> append_as_insert(const FactIndex& index, const python::Call& call);
// `xs.insert(0, v)` -> `xs.append(v)`; needs exactly two positional arguments.
[[nodiscard]] std::optional<std::string> insert_as_append(const FactIndex& index, const python::Call& call);

// The call rules for one call, in their order; candidates go to the
// collector's heap.
void emit_call_rules(CandidateCollector& collector, const python::Call& call);

// operator_function for `expr`: a reference to an `operator` function
// replaced by its partner, as the operator import facts resolve it.
void emit_operator_function(CandidateCollector& collector, const python::Expr& expr);

}  // namespace zorbek::discovery
