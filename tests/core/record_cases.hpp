#pragma once
// Table rows for record reading errors: each row is read from text (with
// position) or from a parsed tree, and the message alone is compared.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"

namespace zorbek::core::testing {

struct RecordCase {
  std::string_view name;
  std::string_view input;
  std::string_view expected;  // message alone; "" means the read succeeds
};

enum class Setting { text, tree };

template <class T>
std::string read_outcome(std::string_view input, Setting setting) {
  if (setting == Setting::text) {
    auto r = json::read_text<T>(input);
    return r ? std::string() : r.error().message;
  }
  auto tree = json::parse_document(input);
  if (!tree) {
    return "parse: " + tree.error().message;
  }
  auto r = json::read_value<T>(*tree);
  return r ? std::string() : r.error().message;
}

template <class T>
void run_table(std::initializer_list<RecordCase> cases, Setting setting) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(read_outcome<T>(c.input, setting), c.expected);
  }
}

}  // namespace zorbek::core::testing
