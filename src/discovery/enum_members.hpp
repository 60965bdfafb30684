#pragma once
// Enum facts and the enum-member operator. A reference such as Color.RED
// may become Color.GREEN only where one module's text proves which class
// `Color` is, which members it has and which of them are aliases (equal
// values). The facts accept only plain enumeration classes at module level
// (one base imported from the enum module, literal or auto() values) and
// give up for the whole module as soon as it copies a tracked class away,
// writes attributes of one, or names a dynamic-namespace builtin. Every
// enumeration class turned down gets a skip record naming the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/bindings.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/namespace_checks.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// One accepted enumeration class.
struct EnumClassFacts {
  // One per distinct value, in order of first appearance: the name of the
  // first member with that value.
  std::vector<std::string> member_texts;
  // Every member name, aliases included, to its index in `member_texts`.
  NameHashMap<std::size_t> member_index;
  std::uint32_t start = 0;  // the class statement
  std::uint32_t end = 0;
};

// An enumeration class turned down: its statement and "Name: reason".
struct EnumSkip {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string message;
};

struct EnumFacts {
  BindingFacts bindings;          // with the class and enum-import names as extra names
  std::vector<EnumSkip> skipped;  // in statement order
  NameHashMap<EnumClassFacts> enums;
};

// What a module-level import of the enum module binds a name to: the module
// itself (`module` empty) or the name `module` imported from it; `from` is
// the import statement's end, where the binding starts to count.
struct EnumImportBinding {
  std::string imported;  // empty for the module itself
  std::uint32_t from = 0;
};
using EnumImportBindings = NameHashMap<EnumImportBinding>;

// A member value: an integer or a string; equal values make aliases.
using EnumMemberValue = std::variant<__int128, std::string>;

struct EnumMember {
  EnumMemberValue value;
  std::string name;
  std::uint32_t name_start = 0;
  std::uint32_t name_end = 0;
};

// The facts of a module's top-level statements; nothing when cancelled.
[[nodiscard]] std::optional<EnumFacts> collect_enum_facts(python::Nodes<const python::Stmt> body,
                                                          std::string_view source, AnalysisCancellation cancel);

// The enum name `expr` resolves to through the module's enum imports:
// a name imported from the enum module, or an enum-module attribute among
// Enum, IntEnum, StrEnum, Flag, IntFlag and auto.
[[nodiscard]] std::optional<std::string_view> enum_base_kind(const python::Expr& expr,
                                                             const EnumImportBindings& imports);

// An integer literal of at most 64 bits (under an optional unary + or -) or
// a string literal without U+FFFD; nothing for any other value.
[[nodiscard]] std::optional<EnumMemberValue> enum_member_value(const python::Expr& expr, std::string_view source);

// The members of an enumeration class of base kind `base`, or the reason it
// is turned down. The class must have an argument list.
[[nodiscard]] std::variant<std::vector<EnumMember>, std::string_view> check_enum_definition(
    const BindingFacts& bindings, const python::ClassDef& node, std::string_view base,
    const EnumImportBindings& imports, std::string_view source, AnalysisCancellation cancel);

// The namespace scan: sets `dynamic` for what makes the module's enum
// classes untraceable. Borrows the tracked names; owns the module aliases.
class EnumNamespaceVisitor : public EnumNamespaceStatements<EnumNamespaceVisitor> {
 public:
  EnumNamespaceVisitor(const NameSet& tracked, NameSet module_aliases, AnalysisCancellation cancel) noexcept
      : EnumNamespaceStatements(tracked, cancel), module_aliases_(std::move(module_aliases)) {}

  void visit_expr(const python::Expr& expr);

  // Set from the statement side's `namespace_escape` too.
  [[nodiscard]] bool dynamic() const noexcept { return dynamic_ || namespace_escape; }

 private:
  NameSet module_aliases_;
  bool dynamic_ = false;
};

// The replacements of one reference `Class.MEMBER`: the member name's span
// and the other canonical members in order, at most `limit` + 1 of them.
struct EnumReplacements {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<std::string> texts;
};
[[nodiscard]] std::optional<EnumReplacements> enum_member_replacements(const python::Expr& expr, const EnumFacts& facts,
                                                                       std::uint64_t limit,
                                                                       AnalysisCancellation cancel);

// The collector's rule, outside match patterns; the facts are empty when the
// operator is disabled.
void emit_enum_member_candidates(CandidateCollector& collector, const python::Expr& expr);

}  // namespace zorbek::discovery
