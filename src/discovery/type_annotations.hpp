#pragma once
// The type-annotation operators: Optional[X] and X | None narrowed to X, a
// scalar or container annotation widened to T | None, and the container
// swaps (list / Sequence, set / AbstractSet, dict / Mapping, Iterable /
// Iterator, Sequence -> Iterable).
//
// The design is closed-world: an annotation is mutated only when every name
// in it is a scalar builtin, a builtin container, or a `typing` /
// `collections.abc` member whose meaning the flow facts confirm where the
// annotation stands; user classes, string annotations, Any, Protocol,
// Literal, Callable, Annotated and type variables leave it alone. The flow
// pass reports each annotation with the facts in force; this is its sink.

#include <optional>
#include <string>
#include <string_view>

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_heap.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/flow_facts.hpp"

namespace zorbek::discovery {

// What the sink reads for every site, borrowed for the flow pass.
struct TypeAnnotationEnvironment {
  const FactIndex& facts;
  const CandidateInputs& inputs;
  CandidateHeap& heap;
};

// The facts one annotation is judged by: the flow facts where it stands,
// the binding facts, and the annotation's start, where every binding
// question about its names is asked.
struct AnnotationLookup {
  const FlowFacts& flow;
  const BindingFacts& bindings;
  std::uint64_t offset = 0;
};

// Plans the candidates of one annotation and pushes them into the heap.
void emit_type_annotation_candidates(const TypeAnnotationEnvironment& environment, const python::Expr& annotation,
                                     const AnnotationSite& site);

// Whether the annotation holds a name or form that no operator may touch.
[[nodiscard]] bool annotation_blocks_type_mutation(const python::Expr& expr, const AnnotationLookup& lookup);

// The qualified name of a Name or Attribute chain, when the facts confirm
// the aliases it goes through.
[[nodiscard]] std::optional<std::string> annotation_qualified_name(const AnnotationLookup& lookup,
                                                                   const python::Expr& expr);

// Whether a comment or a line break lies in source[start, end), so that the
// text needs parentheses of its own to stand outside its brackets.
[[nodiscard]] bool text_needs_parentheses(const FactIndex& index, std::uint64_t start, std::uint64_t end);

// The spelling of the member pair (`typing_name`, `abc_name`) that the
// written value text `written` and the imports in force allow.
[[nodiscard]] std::optional<std::string> spell_typing_member(const AnnotationLookup& lookup, std::string_view written,
                                                             std::string_view typing_name, std::string_view abc_name);

}  // namespace zorbek::discovery
