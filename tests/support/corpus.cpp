/*
 * Reads a switch from the environment: unset or anything but "1" means no.
 */
#include "support/corpus.hpp"

#include <cstdlib>
#include <string_view>

namespace zorbek::testing {

bool whole_corpus_requested() {
  const char* v = std::getenv("ZORBEK_WHOLE_CORPUS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace zorbek::testing
