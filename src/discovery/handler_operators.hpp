#pragma once
// The except-handler operators of the syntax-tree pass: a bare `except:`
// widened to `except Exception:`, `except Exception:` narrowed to a bare
// handler, the Exception / BaseException boundary, the related-exception
// swaps of a handler's type, and the addition or removal of one member of a
// parenthesized tuple of builtin exception classes.
//
// Every rule asks the fact index whether a name means the builtin class at
// the place it is written, so a module that binds `KeyError` itself gets no
// candidate for it.

#include <optional>
#include <string>
#include <string_view>

#include "discovery/fact_index.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// The handler-type rules of one handler of a plain try (the collector's top
// `handler_flags` entry says whether it is the last one), then
// exception_type_pair for its type. Visits neither the type nor the body.
void emit_except_handler_candidates(CandidateCollector& collector, const python::ExceptHandler& handler);

// exception_type_pair for a handler type that is a plain builtin name.
void emit_exception_type_pair(CandidateCollector& collector, const python::Expr* type);

// `tuple`'s text with `name` added as its last member; nothing unless the
// text is wrapped in its own parentheses.
[[nodiscard]] std::optional<std::string> exception_tuple_with_member(const python::Tuple& tuple, std::string_view name,
                                                                     const FactIndex& index);

// `tuple`'s text without member `member` (0-based) and one comma next to it;
// the whitespace around them stays. Nothing when the tuple has no comma.
[[nodiscard]] std::optional<std::string> exception_tuple_without_member(const python::Tuple& tuple, std::size_t member,
                                                                        const FactIndex& index);

}  // namespace zorbek::discovery
