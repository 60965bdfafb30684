/*
 * Looks up a builtin exception name by a linear scan of a fixed table whose pairs are listed in
 * both directions, so KeyError leads to IndexError and IndexError back to KeyError.
 */
#include "discovery/exception_pairs.hpp"

#include <array>

namespace zorbek::discovery {

namespace {

struct PairRow {
  std::string_view name;
  std::array<std::string_view, 2> related;
  // How many slots of related are filled; IndexError has one name, and its second slot stays an
  // empty view that must not be proposed.
  std::size_t count;
};

constexpr std::array<PairRow, 13> k_pairs = {{
    {"KeyError", {"IndexError", "AttributeError"}, 2},
    {"IndexError", {"KeyError"}, 1},
    {"AttributeError", {"KeyError"}, 1},
    {"TypeError", {"ValueError"}, 1},
    {"ValueError", {"TypeError"}, 1},
    {"ImportError", {"ModuleNotFoundError"}, 1},
    {"ModuleNotFoundError", {"ImportError"}, 1},
    {"TimeoutError", {"ConnectionError"}, 1},
    {"ConnectionError", {"TimeoutError"}, 1},
    {"OverflowError", {"ZeroDivisionError"}, 1},
    {"ZeroDivisionError", {"OverflowError"}, 1},
    {"PermissionError", {"FileNotFoundError"}, 1},
    {"FileNotFoundError", {"PermissionError"}, 1},
}};

}  // namespace

std::span<const std::string_view> exception_pair_replacements(std::string_view name) noexcept {
  for (const PairRow& row : k_pairs) {
    if (row.name == name) {
      return std::span<const std::string_view>(row.related.data(), row.count);
    }
  }
  return {};
}

}  // namespace zorbek::discovery
