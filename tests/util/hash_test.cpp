/*
 * Checks BLAKE3 and SHA-256 against known digests, BLAKE3 fed in pieces against the same input
 * hashed at once, and the hex helpers on both accepted and refused text. The empty input has a
 * digest of its own in both tables.
 */
#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/hex.hpp"

namespace zorbek::util {
namespace {

struct HashCase {
  std::string_view name;
  std::string input;
  std::string_view expected;
};

TEST(Blake3, PublishedVectors) {
  const HashCase cases[] = {
      {"empty", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blake3_hex(c.input), c.expected);
  }
}

TEST(Blake3, IncrementalMatchesOneShotAcrossChunkBoundaries) {
  // Longer than several 1 KiB chunks so the SIMD paths are taken.
  std::string input;
  // The pattern repeats every 251 bytes, which does not divide 1024, so neighbouring chunks differ
  // and mixing them up would change the digest.
  for (int i = 0; i < 10000; ++i) {
    input.push_back(static_cast<char>(i * 31 % 251));
  }
  Blake3Hasher h;
  // Steps of 777 bytes straddle the 1024-byte boundaries. The thirteenth piece starts at 9324, and
  // substr cuts it to the 676 bytes left.
  for (std::size_t at = 0; at < input.size(); at += 777) {
    h.update(std::string_view(input).substr(at, 777));
  }
  EXPECT_EQ(h.finalize_hex(), blake3_hex(input));
}

TEST(Sha256, PublishedVectors) {
  // The last input has 56 bytes; with the padding byte and the 8-byte length that makes 65, one
  // more than a block, so a second block is needed.
  const HashCase cases[] = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.expected);
  }
}

TEST(Hex, RoundTripAndStrictLowercase) {
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
  EXPECT_TRUE(is_lower_hex("00abff", 6));
  // The check wants lowercase and exactly the given length, whereas from_hex below takes either
  // case and refuses a bad digit or an odd length.
  EXPECT_FALSE(is_lower_hex("00ABff", 6));
  EXPECT_FALSE(is_lower_hex("00abf", 6));
  auto decoded = from_hex("00ABff");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(from_hex("0g").has_value());
  EXPECT_FALSE(from_hex("abc").has_value());
}

TEST(Hex, DigitValuesOfEitherCaseAndNothingElse) {
  struct Case {
    char digit;
    int value;
  };
  // The refused characters are mostly the direct neighbours of the three digit ranges, such as '/'
  // and ':' around '0' to '9'. '\xC1' is 'A' with the high bit set, which catches a lookup that
  // masks that bit away.
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xC1', -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.digit));
    EXPECT_EQ(hex_value(c.digit), c.value);
  }
}

}  // namespace
}  // namespace zorbek::util
