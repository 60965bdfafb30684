// Scope and binding analysis and the lookups over its facts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/binding_lookups.hpp"
#include "discovery/bindings.hpp"
#include "discovery/parse_module.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

// Keeps a source text together with its parse and its facts. The string sits in its own
// allocation, so moving the struct does not change the string's address.
struct Analyzed {
  std::unique_ptr<std::string> text;
  ParsedModule parsed;
  BindingFacts facts;
  // Gives the byte offset of an occurrence of needle, with nth counted from 0. In "int =
  // 3\nint(x)\n" the use is occurrence 1, because the assignment is occurrence 0.
  std::uint64_t at(std::string_view needle, std::size_t nth = 0) const {
    return testing::text_offset(*text, needle, nth);
  }
  // resolve_name_state for the recorded use at `offset`.
  BindingState state_at(std::uint64_t offset, std::string_view name) const {
    const auto use = facts.uses.find(offset);
    EXPECT_NE(use, facts.uses.end());
    // Scope and sequence come from the recorded use, so the answer is the state at that moment of
    // execution and not at the end of the scope.
    return resolve_name_state(facts, use->second.scope, name, true, use->second.sequence);
  }
};

// The text is put in place before parsing, and the parse before the analysis, as each step works
// on the stored result of the last. The names in extra go to the analysis; tests pass those they
// look up later, such as Color.
std::unique_ptr<Analyzed> analyze(std::string source, NameHashSet extra = {}) {
  auto out = std::make_unique<Analyzed>();
  out->text = std::make_unique<std::string>(std::move(source));
  ModuleParseResult parsed = parse_python_module_for_symbols(*out->text);
  EXPECT_TRUE(parsed.has_value()) << *out->text;
  out->parsed = std::move(*parsed);
  out->facts = analyze_bindings(out->parsed.module->body, extra);
  return out;
}

TEST(Bindings, StateOfABuiltinUseAtItsMoment) {
  struct Case {
    std::string_view name, source, needle;
    std::size_t nth;
    BindingState state;
  };
  // A branch may not run, so a binding inside it is only possible. A method body runs when called,
  // perhaps after a later assignment, hence maybe_bound, while module code before its assignment
  // is unbound. A class body runs at once and sees the module's int until its own is assigned.
  // With a base, the metaclass may supply a namespace through __prepare__, so nothing is certain
  // there.
  const Case cases[] = {
      {"assigned before", "int = 3\nint(x)\n", "int", 1, BindingState::bound},
      {"assigned in an if", "if c:\n    int = 3\nint(x)\n", "int", 1, BindingState::maybe_bound},
      {"deleted later", "int = 3\ndel int\nint(x)\n", "int", 2, BindingState::maybe_bound},
      {"module use before assignment", "int(x)\nint = 3\n", "int", 0, BindingState::unbound},
      {"method use, assigned after the class", "class C:\n    def m(self):\n        int(x)\nint = 3\n", "int", 0,
       BindingState::maybe_bound},
      {"class body, class not yet bound", "int = 1\nclass C:\n    int(x)\n    int = 2\n", "int", 1,
       BindingState::bound},
      {"class body before the module binds", "class C:\n    int(x)\nint = 2\n", "int", 0, BindingState::unbound},
      {"class with a base", "class C(B):\n    int(x)\n", "int", 0, BindingState::maybe_bound},
      {"star import", "from m import *\nint(x)\n", "int", 0, BindingState::maybe_bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = analyze(std::string(c.source));
    EXPECT_EQ(m->state_at(m->at(c.needle, c.nth), c.needle), c.state);
  }
}

TEST(Bindings, LoopRebindsReachEarlierUsesOfTheLoop) {
  // On the second pass, sorted(v) already sees the assignment that stands below it. Occurrence 2
  // is the call after the loop, which ordinary order describes, so it has no entry.
  auto m = analyze("for v in w:\n    sorted(v)\n    sorted = f\nsorted(z)\n");
  const auto first = m->facts.loop_rebinds.find(m->at("sorted"));
  ASSERT_NE(first, m->facts.loop_rebinds.end());
  EXPECT_TRUE(first->second.contains("sorted"));
  EXPECT_FALSE(m->facts.loop_rebinds.contains(m->at("sorted", 2)));
}

// Scope 0 is the module and scope 1 the function. A call to vars marks both of them, while a star
// import marks just the scope it stands in.
TEST(Bindings, DynamicCallsMarkTheirScopeAndTheModule) {
  auto in_function = analyze("def f():\n    vars()\n");
  EXPECT_TRUE(in_function->facts.scopes[0].dynamic);
  EXPECT_TRUE(in_function->facts.scopes[1].dynamic);
  auto star_in_function = analyze("def f():\n    from m import *\n");
  EXPECT_FALSE(star_in_function->facts.scopes[0].dynamic);
  EXPECT_TRUE(star_in_function->facts.scopes[1].dynamic);
}

TEST(Bindings, HandlerNamesAndComprehensionsAndWalrus) {
  // Occurrence 0 is the handler's own name, 1 the use in its body and 2 the use after it. Python
  // deletes the name when the clause ends, so it gets no timeline in the module.
  auto h = analyze("try:\n    pass\nexcept ValueError as KeyError:\n    KeyError\nKeyError\n");
  EXPECT_TRUE(h->facts.uses.at(h->at("KeyError", 1)).in_handler);
  EXPECT_FALSE(h->facts.uses.at(h->at("KeyError", 2)).in_handler);
  EXPECT_FALSE(h->facts.scopes[0].timelines.contains("KeyError"));

  // A comprehension target is local to the comprehension, so int there does not rebind the
  // module's int.
  auto c = analyze("y = [int for int in z]\n");
  ASSERT_EQ(c->facts.scopes.size(), 2u);
  EXPECT_EQ(c->facts.scopes[1].kind, ScopeKind::comprehension);
  EXPECT_TRUE(c->facts.scopes[1].local_names.contains("int"));

  // A walrus inside a comprehension binds in the enclosing scope. The binding is conditional, as z
  // may be empty and the element never evaluated.
  auto w = analyze("y = [(int := v) for v in z]\n");
  const NameTimeline& t = w->facts.scopes[0].timelines.at("int");
  ASSERT_EQ(t.bindings.size(), 1u);
  EXPECT_EQ(t.bindings[0].kind, BindingKind::conditional);
}

TEST(Bindings, PrivateNamesAreMangledByTheClass) {
  // Inside class C, Python stores __x as _C__x, so extra must hold the mangled form to match. A
  // class name made of underscores alone gives no prefix, and the method scope within it has none
  // either.
  auto m = analyze("class C:\n    __x = 1\n", NameHashSet{"_C__x"});
  EXPECT_EQ(m->facts.scopes[1].watched_rebinds.at("_C__x"), k_unplaced_rebind);
  auto underscores = analyze("class __:\n    def m(self):\n        pass\n");
  EXPECT_FALSE(underscores->facts.scopes[1].private_prefix);
  EXPECT_FALSE(underscores->facts.scopes[2].private_prefix);
}

// An annotation without a value binds nothing, yet inside a function it still makes the name
// local, and Python does not evaluate the annotation there.
TEST(Bindings, AnnotatedNamesWithoutValue) {
  auto module = analyze("list: int\n");
  EXPECT_FALSE(module->facts.scopes[0].bound_names.contains("list"));
  EXPECT_TRUE(module->facts.unevaluated_annotations.empty());
  auto function = analyze("def f():\n    list: int\n");
  EXPECT_TRUE(function->facts.scopes[1].local_names.contains("list"));
  EXPECT_TRUE(function->facts.unevaluated_annotations.contains(function->at("int")));
  auto empty = analyze("");
  EXPECT_EQ(empty->facts.scopes.size(), 1u);
  EXPECT_TRUE(empty->facts.uses.empty());
}

TEST(Bindings, TypingImportsAreWatched) {
  // The watched name is the one bound in this module, so the alias t is recorded. Sized and List
  // show that an import from these modules is not enough by itself.
  auto m = analyze("import typing as t\nfrom collections.abc import Set, Sized\nfrom typing import List\n");
  EXPECT_TRUE(m->facts.watched_names.contains("t"));
  EXPECT_TRUE(m->facts.watched_names.contains("Set"));
  EXPECT_FALSE(m->facts.watched_names.contains("Sized"));
  EXPECT_FALSE(m->facts.watched_names.contains("List"));
}

TEST(BindingLookups, ClassifyNamespaceAndAnnotationQuestions) {
  // The base B makes the class namespace uncertain, so int cannot be classed as unbound. A
  // parameter settles the question as local, and a plain function leaves the name unbound on its
  // chain.
  auto classes = analyze("class C(B):\n    int(x)\n");
  EXPECT_EQ(classify_name_binding(classes->facts, classes->at("int"), "int"), NameBindingClass::bound_or_unknown);
  auto local = analyze("def f(int):\n    return int\n");
  EXPECT_EQ(classify_name_binding(local->facts, local->at("int", 1), "int"), NameBindingClass::local);
  auto free = analyze("def f():\n    return int\n");
  EXPECT_EQ(classify_name_binding(free->facts, free->at("int"), "int"), NameBindingClass::unbound_on_chain);

  // The second assignment may or may not run, so the value behind Color is not known. With a
  // single assignment it is, for uses at module level.
  auto twice = analyze("Color = 1\nif c:\n    Color = 2\nColor\n", NameHashSet{"Color"});
  EXPECT_FALSE(namespace_name_known(twice->facts, "Color"));
  auto once = analyze("Color = 1\nColor\nclass K:\n    Color\n", NameHashSet{"Color"});
  EXPECT_TRUE(namespace_name_known(once->facts, "Color"));
  const auto& body = once->parsed.module->body;
  const auto& module_use = *python::as<python::ExprStmt>(body[1])->value;
  EXPECT_TRUE(namespace_binding_at(once->facts, module_use, "Color"));
  const auto* klass = python::as<python::ClassDef>(body[2]);
  const auto& class_use = *python::as<python::ExprStmt>(klass->body[0])->value;
  EXPECT_FALSE(namespace_binding_at(once->facts, class_use, "Color")) << "a use directly in a class body";

  // The needle carries its bracket so that it finds the annotation and not the import line. In the
  // class with a base, Optional could come from the class namespace, so the lookup gives nothing.
  auto ann = analyze("from typing import Optional\ndef f():\n    x: Optional[int] = None\n");
  EXPECT_TRUE(annotation_facts_lookup(ann->facts, ann->at("Optional[int]"), "Optional", true));
  auto based = analyze("from typing import Optional\nclass C(B):\n    x: Optional[int]\n");
  EXPECT_FALSE(annotation_facts_lookup(based->facts, based->at("Optional[int]"), "Optional", true));
}

TEST(LocalNames, StarImportsAndDeclarations) {
  auto m = analyze("from typing import *\nfrom .rel import *\nglobal g\nimport os.path\ndef h(): pass\n");
  // A star import from typing leaves the flag down, while the relative one raises it in the full
  // walk. The import of os.path binds os, the first part of the dotted name.
  LocalNamesVisitor typing_only;
  typing_only.visit_stmt(*m->parsed.module->body[0]);
  EXPECT_FALSE(typing_only.star_import);
  LocalNamesVisitor all;
  for (const python::Stmt* s : m->parsed.module->body) {
    all.visit_stmt(*s);
  }
  EXPECT_TRUE(all.star_import);
  EXPECT_TRUE(all.declared.contains("g"));
  EXPECT_TRUE(all.names.contains("os"));
  EXPECT_TRUE(all.names.contains("h"));
  GlobalNonlocalCollector g;
  for (const python::Stmt* s : m->parsed.module->body) {
    g.visit_stmt(*s);
  }
  EXPECT_TRUE(g.global_names.contains("g"));
}

}  // namespace
}  // namespace zorbek::discovery
