// The string-segment operator through the whole discovery of a file.

#include <gtest/gtest.h>

#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// Each row runs with this operator alone enabled and also passes the bed's invariant check. Lines
// count from 1 and columns from 0, so the literal in `x = 'abc'` sits at 1:4; an empty list means
// no candidate is expected.
TEST(StringSegments, Table) {
  // The padding keeps neighbouring quotes apart: emptying the first part of `"a""b"` without a
  // space would give `"""b"`, which opens a triple-quoted string. In the text-run row the
  // replacement is empty and the run itself ends in a space, hence the two spaces before the
  // arrow.
  run_bed_table(MutationOperator::string_segment_empty,
                {
                    {"a single literal", "x = 'abc'\n", {}},
                    {"the first part", "x = \"a\" \"b\"\n", {"1:4 \"a\" -> \"\""}},
                    {"the first part with text", "x = \"\" \"b\"\n", {"1:7 \"b\" -> \"\""}},
                    {"padded before a touching quote", "x = \"a\"\"b\"\n", {"1:4 \"a\" -> \"\" "}},
                    {"padded after a touching quote", "x = \"\" \"a\"'b'\n", {"1:7 \"a\" -> \"\" "}},
                    {"single quotes become double", "x = 'a' r'b'\n", {"1:4 'a' -> \"\""}},
                    {"a whole f-string", "x = f\"abc\"\n", {"1:4 f\"abc\" -> f\"\""}},
                    {"any prefix and quotes",
                     "x = rf'abc'\ny = f'''abc'''\n",
                     {"1:4 rf'abc' -> f\"\"", "2:4 f'''abc''' -> f\"\""}},
                    {"a text run beside an interpolation", "x = f\"total: {n}!\"\n", {"1:6 total:  -> "}},
                    {"no text run", "x = f\"{x}\"\ny = f\"\"\n", {}},
                    {"the next part", "x = f\"{x}\" \"tail\"\n", {"1:11 \"tail\" -> \"\""}},
                    {"a plain part first", "x = \"head\" f\"{x}\"\n", {"1:4 \"head\" -> \"\""}},
                    {"a docstring", "\"\"\"a\"\"\" \"\"\"b\"\"\"\n", {}},
                    {"a match pattern", "match v:\n    case \"a\" \"b\":\n        pass\n", {}},
                    {"nested f-strings", "x = f\"{f'inner {y}'}\"\n", {}},
                    {"a t-string", "x = t\"a {y}\"\n", {}},
                });
}

}  // namespace
}  // namespace zorbek::discovery
