#pragma once
// Candidates as a plan holds them, numbered: the number gives the id, the
// sequence and the span, so tests can name a candidate by it.

#include <cstdint>
#include <string>
#include <utility>

#include "core/candidate.hpp"

namespace zorbek::core::testing {

inline std::string hex_id(unsigned n) {
  std::string digits(64, '0');
  for (int i = 63; i >= 0 && n > 0; --i, n >>= 4) {
    digits[static_cast<std::size_t>(i)] = "0123456789abcdef"[n & 15U];
  }
  return "m1_" + digits;
}

inline MutationCandidate plan_candidate(unsigned n, std::string path, std::uint32_t line, std::string op) {
  MutationCandidate c;
  c.id = hex_id(n);
  c.sequence = n;
  c.path = std::move(path);
  c.span = {10U * n, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = std::move(op);
  c.line = line;
  c.column = 4;
  c.file_hash = std::string(64, 'a');
  return c;
}

}  // namespace zorbek::core::testing
