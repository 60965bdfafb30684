// The standard-library conversion visitor on parsed modules, with import facts
// read off the module's own top-level imports.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "discovery/stdlib_conversion.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

using testing::parse;
using testing::Source;

namespace py = ::zorbek::python;

// Import facts read off the module's top-level imports; a binding holds from
// the end of its import statement. Naming `trigger` sets the cancellation
// flag, to cancel in the middle of a pass.
class ModuleImports {
 public:
  // Only statements directly in the module body are read, so an import nested in a function or an
  // if block leaves no binding. A from-import without a module name, such as `from . import x`, is
  // skipped too.
  ModuleImports(const py::Module& module, std::atomic<std::uint8_t>& flag) : flag_(flag) {
    for (const py::Stmt* s : module.body) {
      if (const auto* from = py::as<py::ImportFrom>(s); from != nullptr && from->module != nullptr) {
        for (const py::Alias* a : from->names) {
          std::string local(a->asname ? a->asname->text : a->name->text);
          // Assignment replaces an earlier entry, so when two imports bind the same local name the
          // last one wins, together with its later start offset. With `Decimal as D` the key is D
          // while the stored member stays Decimal.
          members_[local] = {std::string(from->module->text), std::string(a->name->text), s->range.end};
        }
      } else if (const auto* import = py::as<py::Import>(s)) {
        for (const py::Alias* a : import->names) {
          std::string local(a->asname ? a->asname->text : a->name->text);
          modules_[local] = {std::string(a->name->text), "", s->range.end};
        }
      }
    }
  }

  bool is_alternative_constructor(const py::Expr& callee) const {
    const auto* attribute = py::as<py::Attribute>(&callee);
    if (attribute == nullptr) {
      return false;
    }
    // The part before the last dot is resolved, so both `Decimal.from_float` and
    // `decimal.Decimal.from_float` reach the class, and the position rule of resolve_name_binding
    // applies to either.
    std::optional<ModuleMember> cls = resolve_name_binding(*attribute->value);
    std::string_view attr = attribute->attr->text;
    // from_decimal counts for Fraction alone, which is why the table expects
    // `Decimal.from_decimal(d)` to be a reference to Decimal.
    return (cls == k_decimal_class && attr == "from_float") ||
           (cls == k_fraction_class && (attr == "from_float" || attr == "from_decimal"));
  }
  std::optional<ModuleMember> resolve_name_binding(const py::Expr& e) const {
    if (const auto* name = py::as<py::Name>(&e)) {
      auto it = members_.find(std::string(name->id));
      // Offsets decide whether the import has taken effect. In `Decimal(1)` followed by `from
      // decimal import Decimal`, the name starts at 0 and the import ends at 38, so nothing is
      // returned.
      if (it != members_.end() && name->range.start >= it->second.from) {
        return ModuleMember{it->second.module, it->second.member};
      }
    } else if (const auto* attribute = py::as<py::Attribute>(&e)) {
      const auto* base = py::as<py::Name>(attribute->value);
      // A base that is no plain name, as in `a.b.c`, gives the end iterator, and the next test
      // then fails before base is dereferenced.
      auto it = base ? modules_.find(std::string(base->id)) : modules_.end();
      if (it != modules_.end() && base->range.start >= it->second.from) {
        return ModuleMember{it->second.module, attribute->attr->text};
      }
    }
    return std::nullopt;
  }
  // Unlike resolve_name_binding, this lookup takes no position, so it also answers true for a name
  // used ahead of its import.
  bool imports_member_as(std::string_view local, std::string_view module, std::string_view member) const {
    if (local == "trigger") {
      // The write goes through a reference member, so a const lookup can still raise the flag that
      // the visitor's cancellation object was built from.
      flag_.store(1);
    }
    auto it = members_.find(std::string(local));
    return it != members_.end() && it->second.module == module && it->second.member == member;
  }
  bool imports_module_as(std::string_view local, std::string_view module) const {
    auto it = modules_.find(std::string(local));
    return it != modules_.end() && it->second.module == module;
  }

 private:
  struct Binding {
    std::string module, member;
    std::uint32_t from;
  };
  std::map<std::string, Binding> members_, modules_;
  std::atomic<std::uint8_t>& flag_;
};

// Checks the facts class against the concept here, so a changed signature is reported at this line
// and not from inside the visitor.
static_assert(ConversionImportFacts<ModuleImports>);

struct ConversionFlags {
  bool decimal, fraction, stopped;
  friend bool operator==(const ConversionFlags&, const ConversionFlags&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConversionFlags; a failed comparison then prints named fields.
void PrintTo(const ConversionFlags& f, std::ostream* os) {
  *os << "{decimal=" << f.decimal << " fraction=" << f.fraction << " stopped=" << f.stopped << "}";
}

// Runs one visitor pass over the text and returns what it recorded. With cancelled_before the flag
// is already 1 when the walk begins.
ConversionFlags conversion_flags(const std::string& text, bool cancelled_before = false) {
  Source m = parse(text);
  // One flag serves both sides: facts writes it and the cancellation object is made from it. It is
  // declared before them because facts keeps a reference to it.
  std::atomic<std::uint8_t> flag{static_cast<std::uint8_t>(cancelled_before ? 1 : 0)};
  ModuleImports facts(*m.module, flag);
  StdlibConversionVisitor v(facts, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  return {v.decimal_referenced, v.fraction_referenced, v.stopped};
}

TEST(StdlibConversionVisitor, ConversionCallsAreNotReferences) {
  const std::string from_imports = "from decimal import Decimal\nfrom fractions import Fraction\n";
  struct Case {
    // These are views, so the import strings they point to must be named locals that outlive the
    // table.
    std::string_view name, imports, source;
    ConversionFlags flags;
  };
  const std::string plain = "import decimal\n";
  const std::string renamed = "from decimal import Decimal as D\n";
  // Flags read decimal, fraction, stopped. In `Decimal(Fraction)` the callee is a conversion and
  // leaves decimal false, while the bare argument sets fraction, giving false, true, false.
  const Case cases[] = {
      {"conversion call", from_imports, "Decimal(s)", {false, false, false}},
      {"argument still visited", from_imports, "Decimal(Fraction)", {false, true, false}},
      {"keyword value visited", from_imports, "Decimal(v, context=Fraction)", {false, true, false}},
      {"isinstance", from_imports, "isinstance(x, Decimal)", {true, false, false}},
      {"assigned", from_imports, "t = Decimal", {true, false, false}},
      {"annotation", from_imports, "x: Decimal = 1", {true, false, false}},
      {"nested conversions", from_imports, "Decimal(Fraction(1, 3))", {false, false, false}},
      {"alternative constructors",
       from_imports,
       "Decimal.from_float(0.5)\nFraction.from_decimal(d)",
       {false, false, false}},
      {"not an alternative constructor", from_imports, "Decimal.from_decimal(d)", {true, false, false}},
      {"module attribute call", plain, "decimal.Decimal(x)", {false, false, false}},
      {"module attribute value", plain, "y = decimal.Decimal", {true, false, false}},
      {"other module member", plain, "decimal.localcontext()", {false, false, false}},
      {"renamed call", renamed, "D(1)", {false, false, false}},
      {"renamed value", renamed, "y = D", {true, false, false}},
      {"inside a function", from_imports, "def f():\n  return [Fraction]", {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversion_flags(std::string(c.imports) + std::string(c.source) + "\n"), c.flags);
  }
  // Before the import the name is not yet a binding, so the call is no
  // conversion and its callee counts.
  EXPECT_EQ(conversion_flags("Decimal(1)\nfrom decimal import Decimal\n"), (ConversionFlags{true, false, false}));
}

TEST(StdlibConversionVisitor, CancellationStopsEveryStatementList) {
  const std::string imports = "from decimal import Decimal\nfrom fractions import Fraction\n";
  // The flag is up before the walk, so even the plain reference in the assignment goes unrecorded
  // and only stopped is set.
  EXPECT_EQ(conversion_flags(imports + "t = Decimal\n", true), (ConversionFlags{false, false, true}));
  // Cancelled while the first statement is walked: nothing after it is recorded.
  EXPECT_EQ(conversion_flags(imports + "trigger\nt = Decimal\n"), (ConversionFlags{false, false, true}));
  // The stop has to leave the nested list as well: neither the assignment after the trigger nor
  // the one following the whole if block may set its flag.
  EXPECT_EQ(conversion_flags(imports + "if x:\n  trigger\n  t = Decimal\nu = Fraction\n"),
            (ConversionFlags{false, false, true}));
}

}  // namespace
}  // namespace zorbek::discovery
