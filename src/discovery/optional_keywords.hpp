#pragma once
// The optional-keyword operator: a call of a function defined once at module
// level loses one keyword argument whose parameter has a default, so the
// call falls back to that default.
//
// The facts keep only the plain top-level defs whose callers can be traced:
// no decorators, type parameters, *args or **kwargs; bound exactly once;
// never used as a value or declared global; in a module that names no
// dynamic-namespace builtin. Everything else gets no candidate.

#include <cstdint>
#include <optional>
#include <vector>

#include "discovery/bindings.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/name_sets.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// What one qualifying def says about its parameters. Positions count the
// positional-only, regular and keyword-only parameters in that order.
struct FunctionDefaults {
  std::vector<bool> has_default;
  NameHashMap<std::uint32_t> parameter_index;
  std::uint32_t start = 0;  // the whole def statement, body included
  std::uint32_t end = 0;
  std::uint32_t first_keyword_index = 0;  // the positional-only count
  std::uint32_t positional_count = 0;     // positional-only plus regular
};

struct OptionalKeywordFacts {
  BindingFacts binding_facts;  // with the function names as extra names
  NameHashMap<FunctionDefaults> functions;
};

// The facts of a module's top-level statements; nothing when cancelled.
[[nodiscard]] std::optional<OptionalKeywordFacts> collect_optional_keyword_facts(python::Nodes<const python::Stmt> body,
                                                                                 AnalysisCancellation cancel);

// The positions (in the call's keyword list) of the keywords the call could
// drop; nothing when the call is not eligible at all.
[[nodiscard]] std::optional<std::vector<std::size_t>> removable_keyword_indexes(const OptionalKeywordFacts& facts,
                                                                                const python::Call& call,
                                                                                AnalysisCancellation cancel);

// One candidate per removable keyword whose value is pure, at most
// `max_candidates` + 1: the whole call rewritten without it, each argument
// parenthesized with a trailing comma, `(f((x),b=(y),))`.
void emit_optional_keyword_candidates(CandidateCollector& collector, const python::Call& call,
                                      const std::vector<std::size_t>& removable);

}  // namespace zorbek::discovery
