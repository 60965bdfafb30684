/*
 * Finds the module-level Python enum classes whose members can be read off the source, and
 * proposes the other members in place of a reference such as Color.RED. collect_enum_facts must
 * run first: it gathers class names and enum imports, resolves bindings, scans the whole module
 * for dynamic use, then has check_enum_definition judge each candidate class. A candidate ends up
 * in the facts or among the skips, and enum_member_replacements answers from those facts.
 * Cancellation yields no facts or replacements rather than partial ones.
 */
#include "discovery/enum_members.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "discovery/binding_lookups.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/integer_literals.hpp"
#include "discovery/name_refs.hpp"
#include "util/fatal.hpp"
#include "util/text.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

constexpr std::string_view k_dynamic = "dynamic namespace operation or attribute write";
constexpr std::string_view k_ambiguous = "ambiguous enum or import binding";
constexpr std::string_view k_unsupported_base = "unsupported base, decorator, metaclass or type parameters";
constexpr std::string_view k_unsupported_statement = "unsupported class statement or method decorator";
constexpr std::string_view k_non_name = "non-name member assignment";
constexpr std::string_view k_private = "reserved or private class attribute";
constexpr std::string_view k_repeated = "repeated member name";
constexpr std::string_view k_unsupported_value = "unsupported member value";
constexpr std::string_view k_bad_auto = "unsupported or shadowed auto call";
constexpr std::string_view k_non_ascii = "non-ASCII StrEnum auto name";
constexpr std::string_view k_incompatible = "member value incompatible with base";
constexpr std::string_view k_mixed = "mixed member value modes";
constexpr std::string_view k_cancelled = "analysis cancelled";

// auto is listed because enum.auto() calls resolve through the same lookup as bases; k_enum_bases
// omits it, so a class deriving from auto is not taken for an enumeration.
constexpr std::array<std::string_view, 6> k_module_members = {"Enum", "IntEnum", "StrEnum", "Flag", "IntFlag", "auto"};
constexpr std::array<std::string_view, 5> k_enum_bases = {"Enum", "Flag", "IntEnum", "StrEnum", "IntFlag"};

enum class ValueMode : std::uint8_t { integer, string, auto_call };

// Walks inward to the leftmost name, so a.b.c gives a; a chain that starts at anything else, such
// as f().x, gives null.
const py::Name* attribute_chain_root(const py::Attribute& attribute) {
  const py::Expr* at = attribute.value;
  while (const auto* inner = py::as<py::Attribute>(at)) {
    at = inner->value;
  }
  return py::as<py::Name>(at);
}

// The Name a callee reads: itself, or the value of an attribute.
const py::Name* callee_name(const py::Expr& func) {
  if (const auto* name = py::as<py::Name>(&func)) {
    return name;
  }
  if (const auto* attribute = py::as<py::Attribute>(&func)) {
    return py::as<py::Name>(attribute->value);
  }
  return nullptr;
}

// Proves that the name in an auto() callee reads the enum import. The class must start no earlier
// than the import's end, and the recorded use must sit in a class scope that is not dynamic and
// does not bind the name itself, since a class-level auto = ... would shadow the import. A use or
// scope that is not on record counts as unproven.
bool enum_auto_reference(const BindingFacts& bindings, const py::Expr& func, const py::ClassDef& node,
                         const EnumImportBindings& imports) {
  const py::Name* name = callee_name(func);
  if (name == nullptr || !namespace_name_known(bindings, name->id)) {
    return false;
  }
  const auto import = imports.find(name->id);
  if (import == imports.end() || node.range.start < import->second.from) {
    return false;
  }
  const auto use = bindings.uses.find(name->range.start);
  if (use == bindings.uses.end() || use->second.scope >= bindings.scopes.size()) {
    return false;
  }
  const ScopeRecord& scope = bindings.scopes[use->second.scope];
  return scope.kind == ScopeKind::class_ && !scope.bound_names.contains(name->id) && !scope.dynamic;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hash for finding aliases by value. Collisions are harmless because the map still compares the
// variants: -1 folds to 0 just as 0 does, and the integer 1 never equals the string "1".
struct ValueHash {
  std::size_t operator()(const EnumMemberValue& v) const noexcept {
    if (const auto* i = std::get_if<__int128>(&v)) {
      const auto u = static_cast<unsigned __int128>(*i);
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(u) ^ static_cast<std::uint64_t>(u >> 64));
    }
    return std::hash<std::string>{}(std::get<std::string>(v)) ^ 1u;
  }
};

}  // namespace

// Resolves a bare name imported from enum, or module.member where the left name is bound to the
// module itself. After "from enum import Enum as E", E gives "Enum"; after "import enum as e",
// e.Flag gives "Flag". A bare name may give any imported name, so callers must still check the
// result, which can be a view into imports and must not outlive it.
std::optional<std::string_view> enum_base_kind(const py::Expr& expr, const EnumImportBindings& imports) {
  if (imports.empty()) {
    return std::nullopt;
  }
  if (const auto* name = py::as<py::Name>(&expr)) {
    const auto found = imports.find(name->id);
    if (found == imports.end() || found->second.imported.empty()) {
      return std::nullopt;
    }
    return std::string_view(found->second.imported);
  }
  if (const auto* attribute = py::as<py::Attribute>(&expr)) {
    const auto* base = py::as<py::Name>(attribute->value);
    if (base == nullptr) {
      return std::nullopt;
    }
    const auto found = imports.find(base->id);
    if (found == imports.end() || !found->second.imported.empty()) {
      return std::nullopt;
    }
    const auto member = std::ranges::find(k_module_members, attribute->attr->text);
    if (member == k_module_members.end()) {
      return std::nullopt;
    }
    return *member;
  }
  return std::nullopt;
}

std::optional<EnumMemberValue> enum_member_value(const py::Expr& expr, std::string_view source) {
  const py::Expr* literal = &expr;
  bool negated = false;
  if (const auto* unary = py::as<py::UnaryOp>(&expr)) {
    if (unary->op != py::UnaryOperator::USub && unary->op != py::UnaryOperator::UAdd) {
      return std::nullopt;
    }
    negated = unary->op == py::UnaryOperator::USub;
    literal = unary->operand;
  }
  const auto* constant = py::as<py::Constant>(literal);
  if (constant == nullptr) {
    return std::nullopt;
  }
  if (constant->value_kind == py::ConstantKind::Int) {
    const std::optional<std::string_view> text = span_text(source, constant->range.start, constant->range.end);
    if (!text) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> value = integer_literal_u64(*text);
    if (!value) {
      return std::nullopt;
    }
    // Widening first lets the full unsigned range be negated: 18446744073709551615 becomes
    // -18446744073709551615 with no overflow.
    const auto magnitude = static_cast<__int128>(*value);
    return EnumMemberValue(negated ? -magnitude : magnitude);
  }
  // literal == &expr fails once a sign has been peeled off, which turns down +"a".
  if (constant->value_kind == py::ConstantKind::Str && literal == &expr &&
      constant->value.find("\xEF\xBF\xBD") == std::string_view::npos) {
    return EnumMemberValue(std::string(constant->value));
  }
  return std::nullopt;
}

std::variant<std::vector<EnumMember>, std::string_view> check_enum_definition(
    const BindingFacts& bindings, const py::ClassDef& node, std::string_view base, const EnumImportBindings& imports,
    std::string_view source, AnalysisCancellation cancel) {
  if (node.arguments == nullptr) {
    util::fatal_internal("checked base");
  }
  if (base == "Flag" || base == "IntFlag" || node.arguments->args.size() > 1 || !node.arguments->keywords.empty() ||
      !node.decorators.empty() || node.type_params != nullptr) {
    return k_unsupported_base;
  }
  std::vector<EnumMember> members;
  std::optional<ValueMode> previous;
  for (const py::Stmt* stmt : node.body) {
    if (cancel.cancelled()) {
      return k_cancelled;
    }
    if (stmt->kind == py::NodeKind::Pass || py::is_string_statement(*stmt)) {
      continue;
    }
    if (const auto* def = py::as<py::FunctionDef>(stmt)) {
      // Underscore methods include hooks such as __new__ and _generate_next_value_, which can
      // change what a member's value is.
      if (!def->decorators.empty() || def->name->text.starts_with("_")) {
        return k_unsupported_statement;
      }
      continue;
    }
    const auto* assign = py::as<py::Assign>(stmt);
    if (assign == nullptr || assign->targets.size() != 1) {
      return k_unsupported_statement;
    }
    const auto* target = py::as<py::Name>(assign->targets[0]);
    if (target == nullptr) {
      return k_non_name;
    }
    if (target->id.starts_with("_")) {
      return k_private;
    }
    if (std::ranges::any_of(members, [&](const EnumMember& m) { return m.name == target->id; })) {
      return k_repeated;
    }
    std::optional<EnumMemberValue> value = enum_member_value(*assign->value, source);
    ValueMode mode = ValueMode::integer;
    // No literal was found, so only an argument-free auto() is left. The resolved name must be
    // auto and its binding proven as well, because a matching name alone could be shadowed.
    if (!value) {
      const auto* call = py::as<py::Call>(assign->value);
      if (call == nullptr) {
        return k_unsupported_value;
      }
      if (enum_base_kind(*call->func, imports) != std::optional<std::string_view>("auto") ||
          !call->arguments->args.empty() || !call->arguments->keywords.empty() ||
          !enum_auto_reference(bindings, *call->func, node, imports)) {
        return k_bad_auto;
      }
      mode = ValueMode::auto_call;
      if (base == "StrEnum") {
        // StrEnum's auto() uses the lower-cased member name, and ascii_lower can match that only
        // for ASCII names. RED gives "red", and a later Red gives the same value and becomes an
        // alias.
        if (!is_ascii(target->id)) {
          return k_non_ascii;
        }
        value = EnumMemberValue(util::ascii_lower(target->id));
      } else {
        // The mode check below turns the class down unless the earlier members were all auto()
        // too, so the count gives the value: the first member gets 1, the third 3.
        value = EnumMemberValue(static_cast<__int128>(members.size() + 1));
      }
    } else {
      const bool is_string = std::holds_alternative<std::string>(*value);
      mode = is_string ? ValueMode::string : ValueMode::integer;
      if ((base == "IntEnum" && is_string) || (base == "StrEnum" && !is_string)) {
        return k_incompatible;
      }
    }
    // One mode per class keeps the auto() count valid. With X = 5 and Y = auto(), Python gives Y 6
    // while the count would give 2, so Y's change of mode turns the class down.
    if (previous && *previous != mode) {
      return k_mixed;
    }
    previous = mode;
    members.push_back(EnumMember{std::move(*value), std::string(target->id), target->range.start, target->range.end});
  }
  return members;
}

// Marks the namespace dynamic when a watched name is copied or written through, or the enum module
// itself escapes. On cancellation it sets stopped, which later calls honour and collect_enum_facts
// checks before using the result.
void EnumNamespaceVisitor::visit_expr(const py::Expr& expr) {
  if (stopped) {
    return;
  }
  if (cancel_.cancelled()) {
    stopped = true;
    return;
  }
  if (const auto* walrus = py::as<py::NamedExpr>(&expr)) {
    if (const auto* value = py::as<py::Name>(walrus->value); value != nullptr && watched_.contains(value->id)) {
      dynamic_ = true;
    }
  } else if (const auto* attribute = py::as<py::Attribute>(&expr)) {
    const bool dunder_dict = attribute->attr->text == "__dict__";
    // Writes and deletes count at any depth, so Color.RED.label = 1 marks Color; __dict__ counts
    // even when only read, because the mapping exposes the attributes.
    if (attribute->ctx != py::ExprContext::Load || dunder_dict) {
      if (const py::Name* root = attribute_chain_root(*attribute); root != nullptr && watched_.contains(root->id)) {
        dynamic_ = true;
      }
    } else {
      // A plain attribute read: a module alias as its base is no escape.
      if (attribute->value->kind != py::NodeKind::Name) {
        visit_expr(*attribute->value);
      }
      return;
    }
  } else if (const auto* name = py::as<py::Name>(&expr)) {
    // A module alias that arrives here stands alone, for example as the argument in f(enum), where
    // its later use can't be followed.
    if ((name->ctx == py::ExprContext::Load && module_aliases_.contains(name->id)) ||
        is_name_refs_dynamic_name(name->id)) {
      dynamic_ = true;
    }
    return;
  }
  walk_expr(*this, expr);
}

std::optional<EnumFacts> collect_enum_facts(py::Nodes<const py::Stmt> body, std::string_view source,
                                            AnalysisCancellation cancel) {
  NameSet tracked;
  EnumImportBindings imports;
  // Collects the names before any class is judged, since the binding analysis and the scan need
  // the full set. A name imported twice keeps the later statement's end, so enum_auto_reference
  // refuses classes above that import.
  for (const py::Stmt* stmt : body) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    if (const auto* node = py::as<py::ClassDef>(stmt)) {
      tracked.emplace(node->name->text);
    } else if (const auto* import = py::as<py::Import>(stmt)) {
      for (const py::Alias* alias : import->names) {
        if (alias->name->text == "enum") {
          const std::string_view bound = alias->asname != nullptr ? alias->asname->text : alias->name->text;
          imports.insert_or_assign(std::string(bound), EnumImportBinding{std::string(), stmt->range.end});
        }
      }
    } else if (const auto* from = py::as<py::ImportFrom>(stmt);
               from != nullptr && from->level == 0 && from->module != nullptr && from->module->text == "enum") {
      for (const py::Alias* alias : from->names) {
        const std::string_view bound = alias->asname != nullptr ? alias->asname->text : alias->name->text;
        imports.insert_or_assign(std::string(bound),
                                 EnumImportBinding{std::string(alias->name->text), stmt->range.end});
      }
    }
  }
  NameSet module_aliases;
  for (const auto& [name, binding] : imports) {
    tracked.insert(name);
    if (binding.imported.empty()) {
      module_aliases.insert(name);
    }
  }
  EnumFacts facts;
  facts.bindings = analyze_bindings(body, NameHashSet(tracked.begin(), tracked.end()));
  EnumNamespaceVisitor scan(tracked, std::move(module_aliases), cancel);
  // The scan covers all statements before any class is accepted, because an escape further down
  // also affects classes above it.
  for (const py::Stmt* stmt : body) {
    scan.visit_stmt(*stmt);
  }
  if (scan.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  const bool dynamic = scan.dynamic();

  for (const py::Stmt* stmt : body) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    const auto* node = py::as<py::ClassDef>(stmt);
    if (node == nullptr || node->arguments == nullptr || node->arguments->args.empty()) {
      continue;
    }
    // Only the first base decides whether a class is a candidate; other classes pass without a
    // skip record, and extra bases are left for check_enum_definition to refuse.
    const py::Expr& first_base = *node->arguments->args[0];
    const std::optional<std::string_view> base = enum_base_kind(first_base, imports);
    if (!base || std::ranges::find(k_enum_bases, *base) == k_enum_bases.end()) {
      continue;
    }
    const std::string_view class_name = node->name->text;
    const auto skip = [&](std::string_view reason) {
      facts.skipped.push_back(
          EnumSkip{node->range.start, node->range.end, std::string(class_name) + ": " + std::string(reason)});
    };
    if (dynamic) {
      skip(k_dynamic);
      continue;
    }
    const bool base_bound = is_name_in_set(
        first_base,
        [&](std::string_view id) -> std::optional<std::uint32_t> {
          const auto found = imports.find(id);
          if (found == imports.end()) {
            return std::nullopt;
          }
          return found->second.from;
        },
        [&](const py::Name& name, std::string_view id) { return namespace_binding_at(facts.bindings, name, id); });
    if (!namespace_name_known(facts.bindings, class_name) || !base_bound) {
      skip(k_ambiguous);
      continue;
    }
    std::variant<std::vector<EnumMember>, std::string_view> checked =
        check_enum_definition(facts.bindings, *node, *base, imports, source, cancel);
    if (const auto* reason = std::get_if<std::string_view>(&checked)) {
      // A cancelled check also comes back as a reason, so the flag is tested first to keep it out
      // of the skip records.
      if (cancel.cancelled()) {
        return std::nullopt;
      }
      skip(*reason);
      continue;
    }
    EnumClassFacts entry;
    entry.start = node->range.start;
    entry.end = node->range.end;
    // Maps each value to the index of its first member. RED = 1, CRIMSON = 1, BLUE = 2 gives
    // member_texts {RED, BLUE} and member_index RED 0, CRIMSON 0, BLUE 1.
    std::unordered_map<EnumMemberValue, std::size_t, ValueHash> by_value;
    for (const EnumMember& member : std::get<std::vector<EnumMember>>(checked)) {
      if (cancel.cancelled()) {
        return std::nullopt;
      }
      auto [at, fresh] = by_value.try_emplace(member.value, entry.member_texts.size());
      if (fresh) {
        // The text is cut from the source and keeps the module's own spelling, while member_index
        // is keyed by the parsed name.
        const std::optional<std::string_view> text = span_text(source, member.name_start, member.name_end);
        if (!text) {
          util::fatal_internal("parser identifier span");
        }
        entry.member_texts.emplace_back(*text);
      }
      entry.member_index.insert_or_assign(member.name, at->second);
    }
    facts.enums.insert_or_assign(std::string(class_name), std::move(entry));
  }
  if (cancel.cancelled()) {
    return std::nullopt;
  }
  return facts;
}

std::optional<EnumReplacements> enum_member_replacements(const py::Expr& expr, const EnumFacts& facts,
                                                         std::uint64_t limit, AnalysisCancellation cancel) {
  const auto* attribute = py::as<py::Attribute>(&expr);
  if (attribute == nullptr || attribute->ctx != py::ExprContext::Load || facts.enums.empty()) {
    return std::nullopt;
  }
  const auto* name = py::as<py::Name>(attribute->value);
  if (name == nullptr) {
    return std::nullopt;
  }
  const auto found = facts.enums.find(name->id);
  if (found == facts.enums.end()) {
    return std::nullopt;
  }
  const EnumClassFacts& enum_class = found->second;
  // A use before the class statement ends, its own body included, is not yet a reference to the
  // finished class.
  if (expr.range.start < enum_class.end || !namespace_binding_at(facts.bindings, *name, name->id)) {
    return std::nullopt;
  }
  const auto member = enum_class.member_index.find(attribute->attr->text);
  if (member == enum_class.member_index.end()) {
    return std::nullopt;
  }
  // One above the limit is kept, so limit 3 allows 4 texts; the largest limit stays as it is
  // because adding 1 would wrap to 0.
  const std::uint64_t bound = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  EnumReplacements out{attribute->attr->range.start, attribute->attr->range.end, {}};
  for (std::size_t j = 0; j < enum_class.member_texts.size(); ++j) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    // Skips the canonical member that shares the referenced value: with RED and CRIMSON both 1,
    // Color.CRIMSON yields BLUE but not RED, which would change nothing.
    if (j == member->second) {
      continue;
    }
    if (out.texts.size() >= bound) {
      break;
    }
    out.texts.push_back(enum_class.member_texts[j]);
  }
  return out;
}

void emit_enum_member_candidates(CandidateCollector& collector, const py::Expr& expr) {
  if (collector.in_match_pattern) {
    return;
  }
  std::optional<EnumReplacements> found = enum_member_replacements(
      expr, collector.enum_facts, collector.inputs().request.max_candidates, collector.cancellation());
  if (!found) {
    return;
  }
  for (std::string& text : found->texts) {
    // A true poll() ends the emission early; the texts can be moved out because found owns them.
    if (collector.poll()) {
      return;
    }
    collector.emit_candidate(found->start, found->end, std::move(text), core::MutationOperator::enum_member_replace,
                             found->start);
  }
}

}  // namespace zorbek::discovery
