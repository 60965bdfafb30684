/*
 * Turns the type expression of an except clause into candidates, which are a byte range of the
 * source plus its replacement text. Control branches on the shape of the type, absent, tuple or
 * plain name, and the related-class swap then runs after whichever branch was taken. The collector
 * carries the shared state: the enabled operators, the fact index and the stack of handler flags,
 * whose top entry must describe this handler before the call. Tuple rules replace the whole tuple,
 * so their candidates share one range and differ only in text.
 */
#include "discovery/handler_operators.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "discovery/call_operators.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/exception_pairs.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;
using core::MutationOperator;

namespace {

// The exception classes the builtin tracking knows.
constexpr std::array<std::string_view, 18> k_known_exceptions = {
    "ValueError",      "TypeError",       "KeyError",      "IndexError",  "AttributeError",      "FileNotFoundError",
    "PermissionError", "ConnectionError", "TimeoutError",  "ImportError", "ModuleNotFoundError", "ZeroDivisionError",
    "OverflowError",   "Exception",       "BaseException", "SystemExit",  "KeyboardInterrupt",   "GeneratorExit",
};

// The length of the `except` keyword a handler's range starts with.
constexpr std::uint64_t k_except_length = 6;

// Members whose lone survival would make a handler catch only an exit or an
// interrupt.
bool is_exit_class(std::string_view name) noexcept {
  return name == "KeyboardInterrupt" || name == "GeneratorExit" || name == "SystemExit";
}

// The member names of a parenthesized tuple of builtin exception classes, or
// nothing when the tuple is not one.
std::optional<std::vector<std::string_view>> known_members(const FactIndex& facts, const py::Tuple& tuple) {
  if (!tuple.parenthesized || tuple.elts.empty()) {
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  names.reserve(tuple.elts.size());
  for (const py::Expr* element : tuple.elts) {
    const auto* name = py::as<py::Name>(element);
    // One unlisted, rebound or non-name element rejects the whole tuple, so a tuple holding a
    // dotted class gets no tuple candidate even if its other members are known. The null test must
    // come first because the later tests dereference `name`.
    if (name == nullptr || std::ranges::find(k_known_exceptions, name->id) == k_known_exceptions.end() ||
        !fact_index_is_builtin_ref(facts, name->range.start, name->id)) {
      return std::nullopt;
    }
    names.push_back(name->id);
  }
  return names;
}

void emit_tuple_rules(CandidateCollector& collector, const py::Tuple& tuple) {
  const FactIndex& facts = collector.facts();
  const std::optional<std::vector<std::string_view>> names = known_members(facts, tuple);
  if (!names) {
    return;
  }
  const std::uint64_t start = tuple.range.start;
  const std::uint64_t end = tuple.range.end;
  if (collector.enabled(MutationOperator::exception_tuple_add_pair)) {
    const std::uint64_t first = tuple.elts[0]->range.start;
    std::vector<std::string_view> proposed;
    for (const std::string_view member : *names) {
      for (const std::string_view related : exception_pair_replacements(member)) {
        // Skips a class the tuple already has and one proposed through an earlier member, so two
        // members related to the same class yield one candidate. The class is not written in the
        // source yet, so its meaning is looked up at the position of the first member.
        if (std::ranges::find(*names, related) != names->end() ||
            std::ranges::find(proposed, related) != proposed.end() ||
            !fact_index_is_builtin_ref(facts, first, related)) {
          continue;
        }
        proposed.push_back(related);
        if (std::optional<std::string> text = exception_tuple_with_member(tuple, related, facts)) {
          collector.emit_candidate(start, end, std::move(*text), MutationOperator::exception_tuple_add_pair, start);
        }
      }
    }
  }
  const std::size_t k = names->size();
  // A tuple of one is left alone, since removing its member would leave no exception class to
  // catch.
  if (collector.enabled(MutationOperator::exception_tuple_remove_member) && k > 1) {
    for (std::size_t j = 0; j < k; ++j) {
      // With two members, index 1 - j is the survivor. For (ValueError, KeyboardInterrupt), j = 0
      // would leave only KeyboardInterrupt and is skipped, while j = 1 leaves ValueError and is
      // emitted.
      if (k == 2 && is_exit_class((*names)[1 - j])) {
        continue;
      }
      if (std::optional<std::string> text = exception_tuple_without_member(tuple, j, facts)) {
        collector.emit_candidate(start, end, std::move(*text), MutationOperator::exception_tuple_remove_member, start);
      }
    }
  }
}

void emit_name_rules(CandidateCollector& collector, const py::ExceptHandler& handler, const py::Name& type) {
  const FactIndex& facts = collector.facts();
  const std::uint64_t at = type.range.start;
  if (!fact_index_is_builtin_ref(facts, at, type.id)) {
    return;
  }
  // Python accepts a bare handler only as the last one and gives it no `as` name, hence the tests
  // on the name and on the top flag.
  if (collector.enabled(MutationOperator::exception_exception_to_bare) && type.id == "Exception" &&
      handler.name == nullptr && !collector.handler_flags.empty() && collector.handler_flags.back()) {
    // The range takes in parentheses around the name, because deleting only the name from `except
    // (Exception):` would leave an empty tuple, which catches nothing.
    const ByteRange span = enclosing_parens_range(facts, type, handler.range.start, handler.range.end);
    collector.emit_candidate(span.first, span.second, std::string(), MutationOperator::exception_exception_to_bare,
                             span.first);
  }
  if (collector.enabled(MutationOperator::exception_base_boundary)) {
    std::string_view replacement;
    if (type.id == "BaseException") {
      replacement = "Exception";
    } else if (type.id == "Exception") {
      replacement = "BaseException";
    }
    // The replacement stays empty for other names. The class being swapped in is checked too,
    // since a module may rebind one of the two names and not the other.
    if (!replacement.empty() && fact_index_is_builtin_ref(facts, at, replacement)) {
      collector.emit_candidate(at, type.range.end, std::string(replacement), MutationOperator::exception_base_boundary,
                               at);
    }
  }
}

}  // namespace

void emit_except_handler_candidates(CandidateCollector& collector, const py::ExceptHandler& handler) {
  const py::Expr* type = handler.type;
  if (type == nullptr) {
    if (collector.enabled(MutationOperator::exception_bare_to_exception)) {
      const std::uint64_t start = handler.range.start;
      if (fact_index_is_builtin_ref(collector.facts(), start, "Exception")) {
        // Only the keyword is replaced, so the colon and whatever stands before it survive: for a
        // handler at offset 40 the edit covers bytes 40 to 46.
        collector.emit_candidate(start, start + k_except_length, "except Exception",
                                 MutationOperator::exception_bare_to_exception, start);
      }
    }
  } else if (const auto* tuple = py::as<py::Tuple>(type)) {
    emit_tuple_rules(collector, *tuple);
  } else if (const auto* name = py::as<py::Name>(type)) {
    emit_name_rules(collector, handler, *name);
  }
  emit_exception_type_pair(collector, type);
}

void emit_exception_type_pair(CandidateCollector& collector, const py::Expr* type) {
  const auto* name = py::as<py::Name>(type);
  if (name == nullptr || !collector.enabled(MutationOperator::exception_type_pair)) {
    return;
  }
  const FactIndex& facts = collector.facts();
  const std::uint64_t at = name->range.start;
  if (!fact_index_is_builtin_ref(facts, at, name->id)) {
    return;
  }
  for (const std::string_view related : exception_pair_replacements(name->id)) {
    if (fact_index_is_builtin_ref(facts, at, related)) {
      collector.emit_candidate(at, name->range.end, std::string(related), MutationOperator::exception_type_pair, at);
    }
  }
}

std::optional<std::string> exception_tuple_with_member(const py::Tuple& tuple, std::string_view name,
                                                       const FactIndex& index) {
  const std::uint64_t start = tuple.range.start;
  const std::uint64_t end = tuple.range.end;
  const std::optional<std::string_view> text = span_text(index.source, start, end);
  // The size test stops a lone parenthesis from counting as both the opening and the closing one.
  if (!text || text->size() < 2 || text->front() != '(' || text->back() != ')') {
    return std::nullopt;
  }
  const py::Token* last = nullptr;
  // Finds the last significant token before the closing parenthesis to learn whether a trailing
  // comma exists. Adding KeyError to `(ValueError,)` gives `(ValueError, KeyError)`, while
  // `(ValueError)` text without that comma gets one inserted. Tokens are used because a comment
  // may follow the comma.
  for (const py::Token& token : fact_index_tokens_in_range(index, start, end - 1)) {
    if (!py::is_trivia(token.kind)) {
      last = &token;
    }
  }
  std::string out(text->substr(0, text->size() - 1));
  out += (last != nullptr && last->kind == py::TokenKind::Comma) ? " " : ", ";
  out += name;
  out += ')';
  return out;
}

std::optional<std::string> exception_tuple_without_member(const py::Tuple& tuple, std::size_t member,
                                                          const FactIndex& index) {
  const std::uint64_t start = tuple.range.start;
  const std::uint64_t end = tuple.range.end;
  const ByteRange kept = enclosing_parens_range(index, *tuple.elts[member], start, end);
  const py::Token* comma = nullptr;
  const py::Token* before = nullptr;
  // Prefers the first comma after the member and falls back to the nearest one before it. Removing
  // A from `(A, B, C)` takes the comma after A and gives `( B, C)`; removing C finds none after
  // it, takes the second comma and gives `(A, B )`.
  for (const py::Token& token : fact_index_tokens_in_range(index, start, end)) {
    if (token.kind != py::TokenKind::Comma) {
      continue;
    }
    if (token.range.start >= kept.second) {
      comma = &token;
      break;
    }
    if (token.range.end <= kept.first) {
      before = &token;
    }
  }
  if (comma == nullptr) {
    comma = before;
  }
  if (comma == nullptr) {
    return std::nullopt;
  }
  // When the comma comes from the fallback it lies before the member, so these two edits are not
  // always in source order.
  const std::array<CallEdit, 2> edits = {CallEdit{kept.first, kept.second, {}},
                                         CallEdit{comma->range.start, comma->range.end, {}}};
  return apply_call_edits(index.source, start, end, edits);
}

}  // namespace zorbek::discovery
