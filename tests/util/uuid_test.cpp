/*
 * Tests that generated version 4 UUIDs pass the text check and do not repeat, and that the check
 * accepts a lowercase hyphenated form and refuses near misses.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorbek::util {
namespace {

TEST(Uuid, RandomV4IsLowercaseHyphenatedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_uuid_v4();
    // Stops here on failure, since the lines below dereference id.
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(is_uuid_v4_text(*id)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so one repeated id would leave 63.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, TextCheckRefusesOtherForms) {
  EXPECT_TRUE(is_uuid_v4_text("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_v4_text("123E4567-E89B-42D3-A456-426614174000"));  // uppercase
  EXPECT_FALSE(is_uuid_v4_text("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  EXPECT_FALSE(is_uuid_v4_text("123e4567-e89b-42d3-c456-426614174000"));  // variant
  EXPECT_FALSE(is_uuid_v4_text("123e4567e89b42d3a456426614174000"));      // no hyphens
}

}  // namespace
}  // namespace zorbek::util
