// The type-annotation operators through the whole discovery of a file: one
// table per operator family, and the gate of the flow pass.

#include <gtest/gtest.h>

#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// The candidate covers the whole annotation and is replaced by what remains without None. Spaces
// around the slice go, its own parentheses stay: `Optional[ (int) ]` becomes `(int)`. If the slice
// holds a line break, the replacement is wrapped in parentheses, since the brackets that let the
// statement run over two lines are gone. `Optional` must resolve to typing's: an import from
// another module rules it out, and so does a rebinding in the same scope, even one written after
// the annotation.
TEST(TypeAnnotations, NullableRemove) {
  run_bed_table(
      MutationOperator::type_nullable_remove,
      {
          {"Optional", "from typing import Optional\ndef f(x: Optional[int]): pass\n", {"2:9 Optional[int] -> int @f"}},
          {"parenthesized slice",
           "from typing import Optional\nx: Optional[ (int) ]\n",
           {"2:3 Optional[ (int) ] -> (int)"}},
          {"a comment inside",
           "from typing import Optional\nx: Optional[int  # note\n]\n",
           {"2:3 Optional[int  # note\n] -> (int  # note\n)"}},
          {"typing.Optional", "import typing\nx: typing.Optional[str]\n", {"2:3 typing.Optional[str] -> str"}},
          {"X | None", "x: int | None\n", {"1:3 int | None -> int"}},
          {"None | X", "x: None | str\n", {"1:3 None | str -> str"}},
          {"no None", "x: int | str\n", {}},
          {"Optional not from typing", "from mine import Optional\nx: Optional[int]\n", {}},
          {"rebound later in the scope", "from typing import Optional\nx: Optional[int]\nOptional = 1\n", {}},
      });
}

// ` | None` is appended to the annotation as written, prefix included. The type has to be one the
// pass recognizes, and so do its arguments: `list[MyClass]` yields nothing because of the class
// inside. A builtin's name counts as the builtin only while nothing shadows it, so an `int` that
// is a type variable or a parameter is passed over. Return annotations are covered as well, as the
// row for `bytes` shows.
TEST(TypeAnnotations, NullableAdd) {
  run_bed_table(MutationOperator::type_nullable_add,
                {
                    {"a scalar", "x: int\n", {"1:3 int -> int | None"}},
                    {"a builtin container", "x: list[int]\n", {"1:3 list[int] -> list[int] | None"}},
                    {"a typing container",
                     "import typing\nx: typing.Sequence[int]\n",
                     {"2:3 typing.Sequence[int] -> typing.Sequence[int] | None"}},
                    {"already nullable", "x: int | None\n", {}},
                    {"a user class", "x: MyClass\n", {}},
                    {"a string annotation", "x: 'int'\n", {}},
                    {"Any", "from typing import Any\nx: Any\n", {}},
                    {"Callable", "from typing import Callable\nx: Callable[[int], int]\n", {}},
                    {"a user class inside", "x: list[MyClass]\n", {}},
                    {"a type variable", "from typing import TypeVar\nint = TypeVar('int')\nx: int\n", {}},
                    {"a shadowed builtin", "def f(int):\n    x: int\n", {}},
                    {"a return annotation in a method",
                     "class C:\n    def m(self) -> bytes: pass\n",
                     {"2:19 bytes -> bytes | None @C.m"}},
                });
}

TEST(TypeAnnotations, ContainerSwaps) {
  // Changing `list` to `Sequence` needs a name the module already imports, and the replacement is
  // spelled through that import: `Sequence`, `typing.Sequence` or `collections.abc.Sequence`.
  // Without one there is no candidate. Where two names are bound, `S` and `Sequence`, a single
  // candidate comes out and uses `S`. The way back to `list` needs no import, since `list` is a
  // builtin.
  run_bed_table(
      MutationOperator::type_list_sequence,
      {
          {"from-imported member", "from typing import Sequence\nx: list[int]\n", {"2:3 list[int] -> Sequence[int]"}},
          {"the typing module", "import typing\nx: list[int]\n", {"2:3 list[int] -> typing.Sequence[int]"}},
          {"collections.abc",
           "import collections.abc\nx: list[int]\n",
           {"2:3 list[int] -> collections.abc.Sequence[int]"}},
          {"no import", "x: list[int]\n", {}},
          {"the smaller alias",
           "from typing import Sequence as S\nfrom collections.abc import Sequence\n"
           "x: list[int]\n",
           {"3:3 list[int] -> S[int]"}},
          {"Sequence to list", "import typing\nx: typing.Sequence[int]\n", {"2:3 typing.Sequence[int] -> list[int]"}},
      });
  // Here the prefix comes from the annotation itself: `t.Sequence[int]` turns into
  // `t.Iterable[int]`, so the module alias in use is kept and just the last name changes.
  run_bed_table(
      MutationOperator::type_sequence_iterable,
      {
          {"the written prefix",
           "import typing\nx: typing.Sequence[int]\n",
           {"2:3 typing.Sequence[int] -> typing.Iterable[int]"}},
          {"a module alias", "import typing as t\nx: t.Sequence[int]\n", {"2:3 t.Sequence[int] -> t.Iterable[int]"}},
      });
  // This operator works in both directions, and each annotation gets the opposite name. The source
  // imports both names, so either replacement resolves.
  run_bed_table(MutationOperator::type_iterable_iterator,
                {
                    {"both ways",
                     "from typing import Iterable, Iterator\nx: Iterable[str]\ny: Iterator[str]\n",
                     {"2:3 Iterable[str] -> Iterator[str]", "3:3 Iterator[str] -> Iterable[str]"}},
                });
  // The builtin has to be free for the replacement to mean anything: after `dict = 1` in the
  // module, `dict[str, int]` would subscript a number, so the second row expects no candidate.
  run_bed_table(MutationOperator::type_dict_mapping,
                {
                    {"Mapping to dict",
                     "from typing import Mapping\nx: Mapping[str, int]\n",
                     {"2:3 Mapping[str, int] -> dict[str, int]"}},
                    {"not with dict bound", "from typing import Mapping\ndict = 1\nx: Mapping[str, int]\n", {}},
                });
  // The abstract set type is called `Set` in collections.abc and `AbstractSet` in typing, whose
  // own `Set` is an alias of the builtin. The name alone therefore does not tell the two apart;
  // the module it comes from does.
  run_bed_table(MutationOperator::type_set_abstract_set,
                {
                    {"set to Set", "from collections.abc import Set\nx: set[int]\n", {"2:3 set[int] -> Set[int]"}},
                    {"AbstractSet to set",
                     "from typing import AbstractSet\nx: AbstractSet[int]\n",
                     {"2:3 AbstractSet[int] -> set[int]"}},
                });
}

// Three operators hit the same annotation at the same position, so something other than position
// must order them. The expected order follows the operator names. It is neither the order of
// insertion, where type_nullable_add comes first, nor that of the replacement texts, where
// `typing.Iterable` would precede `typing.Sequence`.
TEST(TypeAnnotations, OrderOfOneAnnotation) {
  FileAnalysisRequest request;
  for (const auto op : {MutationOperator::type_nullable_add, MutationOperator::type_list_sequence,
                        MutationOperator::type_sequence_iterable}) {
    request.operators.insert(op);
  }
  const FileAnalysis analysis = test::discover_checked("import typing\nx: typing.Sequence[int]\n", request);
  std::vector<std::string> replacements;
  for (const DiscoveredCandidate& c : analysis.candidates) {
    replacements.push_back(std::string(c.operator_name) + " " + c.replacement);
  }
  EXPECT_EQ(replacements,
            (std::vector<std::string>{"type_list_sequence list[int]", "type_nullable_add typing.Sequence[int] | None",
                                      "type_sequence_iterable typing.Iterable[int]"}));
}

// A request without type operators gets nothing from annotations, and an empty result does not
// count as truncated. With a limit of 1 and three annotations that qualify, the first in the
// source is kept and the analysis reports that it was cut short.
TEST(TypeAnnotations, FlowPassGateAndLimit) {
  FileAnalysisRequest request;
  request.operators.insert(MutationOperator::compare_eq_ne);
  const FileAnalysis none = test::discover_checked("x: int\ny: str\n", request);
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_FALSE(none.truncated);
  FileAnalysisRequest limited;
  limited.operators.insert(MutationOperator::type_nullable_add);
  limited.max_candidates = 1;
  const FileAnalysis cut = test::discover_checked("x: int\ny: str\nz: bytes\n", limited);
  // Has to stop the test on failure, because the next line reads element 0.
  ASSERT_EQ(cut.candidates.size(), 1u);
  EXPECT_EQ(cut.candidates[0].replacement, "int | None");
  EXPECT_TRUE(cut.truncated);
}

}  // namespace
}  // namespace zorbek::discovery
