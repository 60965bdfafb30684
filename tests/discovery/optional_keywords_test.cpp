// The optional-keyword operator through the whole discovery of a file.

#include <gtest/gtest.h>

#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// Runs discovery on small modules and compares the mutants that delete one optional keyword
// argument from a call. A mutant appears when the name can only mean one plain def placed before
// the call, the arguments bind to its parameters, and the parameter behind the keyword has a
// default. Rows with an empty list each break one of these conditions, for instance through a
// decorator, a second def, a use of the function as a value or a dynamic-namespace call anywhere
// in the file.
TEST(OptionalKeywords, Table) {
  // Each removable keyword gives its own mutant: f(x, b=y, c=3) yields one without b and one
  // without c. In f(b=2, a=1) only b goes, since a has no default. The remaining argument values
  // are put in parentheses, and @g names the function around the call. In the walrus row only c is
  // removable, because deleting b would also delete the assignment to y.
  run_bed_table(
      MutationOperator::optional_keyword_delete,
      {
          {"one keyword with a default", "def f(a, b=1):\n    pass\nf(1, b=2)\n", {"3:0 f(1, b=2) -> (f((1),))"}},
          {"no keyword", "def f(a, b=1):\n    pass\nf(1, 2)\n", {}},
          {"keywords out of order", "def f(a, b=1):\n    pass\nf(b=2, a=1)\n", {"3:0 f(b=2, a=1) -> (f(a=(1),))"}},
          {"each removable keyword",
           "def f(a, b=1, *, c=2):\n    pass\nf(x, b=y, c=3)\n",
           {"3:0 f(x, b=y, c=3) -> (f((x),c=(3),))", "3:0 f(x, b=y, c=3) -> (f((x),b=(y),))"}},
          {"a call before the def", "f(1, b=2)\ndef f(a, b=1):\n    pass\n", {}},
          {"a call in its own body", "def f(a, b=1):\n    f(1, b=2)\n", {}},
          {"positional-only passed by keyword", "def f(a, /, b=1):\n    pass\nf(a=1)\n", {}},
          {"bound twice", "def f(a, b=1):\n    pass\nf(1, a=2)\n", {}},
          {"a required parameter missing", "def f(a, b=1):\n    pass\nf(b=2)\n", {}},
          {"star arguments", "def f(a, b=1):\n    pass\nf(*xs, b=2)\n", {}},
          {"a mapping argument", "def f(a, b=1):\n    pass\nf(1, **kw)\n", {}},
          {"*args", "def f(*args, b=1):\n    pass\nf(b=2)\n", {}},
          {"**kwargs", "def f(b=1, **kw):\n    pass\nf(b=2)\n", {}},
          {"async", "async def f(b=1):\n    pass\nf(b=2)\n", {}},
          {"decorated", "@d\ndef f(b=1):\n    pass\nf(b=2)\n", {}},
          {"type parameters", "def f[T](b: T = 1):\n    pass\nf(b=2)\n", {}},
          {"used as a value", "def f(b=1):\n    pass\ng = f\nf(b=2)\n", {}},
          {"passed as an argument", "def f(b=1):\n    pass\nmap(f, xs)\nf(b=2)\n", {}},
          {"declared global", "def f(b=1):\n    pass\ndef g():\n    global f\nf(b=2)\n", {}},
          {"eval anywhere empties the file", "def f(b=1):\n    pass\neval('1')\nf(b=2)\n", {}},
          {"globals anywhere empties the file", "def f(b=1):\n    pass\ndef g():\n    return globals()\nf(b=2)\n", {}},
          {"two defs", "def f(b=1):\n    pass\ndef f(b=1):\n    pass\nf(b=2)\n", {}},
          {"a parameter shadows it", "def f(b=1):\n    pass\ndef g(f):\n    f(b=2)\n", {}},
          {"a walrus value",
           "def f(b=1, c=2):\n    pass\nf(b=(y := 2), c=3)\n",
           {"3:0 f(b=(y := 2), c=3) -> (f(b=(y := 2),))"}},
          {"a type alias value", "from typing import TypeAlias\ndef f(b=1):\n    pass\nX: TypeAlias = f(b=2)\n", {}},
          {"inside a function", "def f(b=1):\n    pass\ndef g():\n    return f(b=2)\n", {"4:11 f(b=2) -> (f()) @g"}},
      });
}

}  // namespace
}  // namespace zorbek::discovery
