#pragma once
// One letter per status, so that a table of mutants reads as a row of
// outcomes: {mutant("a", S), mutant("b", K)}.

#include "core/status.hpp"

namespace zorbek::core::report::testing {

inline constexpr core::MutationStatus K = core::MutationStatus::Killed;
inline constexpr core::MutationStatus S = core::MutationStatus::Survived;
inline constexpr core::MutationStatus T = core::MutationStatus::Timeout;

}  // namespace zorbek::core::report::testing
