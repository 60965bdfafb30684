// The Python tokenizer and parser, the parser on its own stack as it ships:
// any text either parses with every range invariant of the tree intact or
// is refused with a syntax error or the nesting limit.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "python/parse.hpp"
#include "python/tokenizer.hpp"
#include "tree_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorbek;
  const std::string_view text = fuzz::as_text(data, size);
  python::TokenizeResult tokens = python::tokenize(text);
  if (tokens.error && tokens.error->offset > text.size()) {
    fuzz::fault("a tokenizer error past the end of the text");
  }
  python::ParseResult r = python::parse_module(text);
  if (r.outcome == python::ParseOutcome::Parsed) {
    const std::string problem = python::testing::check_invariants(text, r);
    if (!problem.empty()) {
      fuzz::fault("invariant violated: " + problem);
    }
  } else if (r.module != nullptr) {
    fuzz::fault("a refused parse kept its tree");
  }
  return 0;
}
