#pragma once
// The related-exception table: for a builtin exception class, the classes a
// mutant may raise or catch instead because code often confuses them with it
// (a failed lookup raising KeyError where IndexError was meant, a timeout
// surfacing as a connection error). The raise rule of the statement operators
// and the except-handler operators read it.

#include <span>
#include <string_view>

namespace zorbek::discovery {

// The related names of `name`, in the order they are proposed; empty for
// every name outside the table.
[[nodiscard]] std::span<const std::string_view> exception_pair_replacements(std::string_view name) noexcept;

}  // namespace zorbek::discovery
