// libFuzzer target: any input either parses with every range invariant
// intact or is rejected; nothing crashes. Built only with clang:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
//   ninja -C build-fuzz zorbek_python_fuzz
//   build-fuzz/tests/python/zorbek_python_fuzz -max_len=4096 CORPUS_DIR

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "python/parse.hpp"
#include "tree_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zorbek::python::ParseResult r = zorbek::python::parse_module(text);
  if (r.outcome == zorbek::python::ParseOutcome::Parsed) {
    std::string problem = zorbek::python::testing::check_invariants(text, r);
    if (!problem.empty()) {
      std::fprintf(stderr, "invariant violated: %s\n", problem.c_str());
      std::abort();
    }
  } else if (r.module != nullptr) {
    std::abort();
  }
  return 0;
}
