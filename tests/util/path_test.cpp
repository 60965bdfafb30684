/*
 * Tests how a path is split into components and two orders built on that split. Tables pin chosen
 * results; seeded random paths then check each order against a slow model that splits both paths
 * and compares the lists. Both models go through the split helper, so they are only as good as the
 * splitting that the first table pins.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::util {
namespace {

using S = PathSeparators;

// The elements are views, so the caller keeps the path's bytes alive while it uses the vector.
std::vector<std::string_view> split(std::string_view path, S separators) {
  const PathComponents parts = path_components(path, separators);
  return {parts.begin(), parts.end()};
}

TEST(PathComponents, EverySeparatorEndsOneComponent) {
  struct Case {
    std::string_view name, path;
    S separators;
    std::vector<std::string_view> expected;
  };
  // In each row n separators give n + 1 components: "a//b/" has three separators and four
  // components, and an empty path still has one empty component.
  const Case cases[] = {
      {"empty path", "", S::Slash, {""}},
      {"one name", "a.py", S::Slash, {"a.py"}},
      {"nested", "src/pkg/a.py", S::Slash, {"src", "pkg", "a.py"}},
      {"empty components are kept", "a//b/", S::Slash, {"a", "", "b", ""}},
      {"leading separator", "/a", S::Slash, {"", "a"}},
      {"dots are plain components", "./a/../b", S::Slash, {".", "a", "..", "b"}},
      {"backslash is a byte under Slash", "a\\b/c", S::Slash, {"a\\b", "c"}},
      {"backslash separates under SlashOrBackslash", "a\\b/c\\", S::SlashOrBackslash, {"a", "b", "c", ""}},
      {"only separators", "/\\", S::SlashOrBackslash, {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.path, c.separators), c.expected);
  }
}

TEST(PathOrder, ComponentByComponentWithAStrictPrefixFirst) {
  struct Case {
    std::string_view a, b;
    S separators;
    std::strong_ordering expected;
  };
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  // A plain byte comparison would put "a-b" before "a/b", since '-' is 0x2D and '/' is 0x2F. By
  // components, "a" is compared with "a-b" and, being its strict prefix, sorts first, so the
  // result is less.
  const Case cases[] = {
      {"pkg/mod.py", "pkg.py", S::Slash, less},
      {"a/b", "a-b", S::Slash, less},
      {"a/b", "a.b", S::Slash, less},
      {"a/b.py", "a.py", S::Slash, less},
      {"a.py", "a/b.py", S::Slash, greater},
      {"a", "a/b", S::Slash, less},
      {"a/", "a", S::Slash, greater},
      {"a//b", "a/b", S::Slash, less},
      {"b", "a/z", S::Slash, greater},
      {"", "", S::Slash, equal},
      {"", "a", S::Slash, less},
      {"a/\xC3\xA9", "a/z", S::Slash, greater},  // bytes compare unsigned
      {"A", "a", S::Slash, less},                // no case folding
      {"a\\b", "a/b", S::Slash, greater},        // '\' is a plain byte here
      {"a\\b", "a-b", S::Slash, greater},
      {"a\\b", "a/b", S::SlashOrBackslash, equal},
      {"a\\b", "a-b", S::SlashOrBackslash, less},
      {"pkg\\mod.py", "pkg.py", S::SlashOrBackslash, less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.a)) + " vs " + ::testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(compare_path_components(c.a, c.b, c.separators), c.expected);
    // Swapping the arguments must reverse the result: 0 <=> expected turns less into greater and
    // leaves equal as it is.
    EXPECT_EQ(compare_path_components(c.b, c.a, c.separators), 0 <=> c.expected);
  }
}

// The order is defined as the lexicographic order of the component lists;
// the one-pass comparison must agree with it on every pair.
TEST(PathOrder, AgreesWithComparingTheSplitComponents) {
  // With only seven bytes, short paths often share prefixes and hold adjacent separators; 0xFF
  // exposes a comparison that treats bytes as signed.
  constexpr std::string_view k_alphabet = "ab/\\.-\xFF";
  // The fixed seed gives the same paths on each run, so a reported mismatch can be repeated.
  std::mt19937 rng(7);
  const auto random_path = [&] {
    std::string path(rng() % 7, ' ');
    for (char& c : path) {
      c = k_alphabet[rng() % k_alphabet.size()];
    }
    return path;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = random_path();
    const std::string b = random_path();
    for (const S separators : {S::Slash, S::SlashOrBackslash}) {
      const auto x = split(a, separators);
      const auto y = split(b, separators);
      const auto expected = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
      ASSERT_EQ(compare_path_components(a, b, separators), expected)
          << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    }
  }
}

// The manifest order is the order of the component lists with empty and "."
// components left out, whichever separators a path uses; plain paths and
// paths that need the components skipped are mixed, so a quick comparison
// of plain paths must agree with it too.
TEST(PathOrder, ManifestOrderAgreesWithTheFilteredComponents) {
  constexpr std::string_view k_alphabet = "ab/\\.-\xFF";
  std::mt19937 rng(11);
  const auto random_path = [&] {
    std::string path(rng() % 8, ' ');
    for (char& c : path) {
      c = k_alphabet[rng() % k_alphabet.size()];
    }
    return path;
  };
  // Drops only empty and exactly "." components: "a/./b" becomes {a, b}, while ".b", "b." and ".."
  // stay.
  const auto filtered = [](std::string_view path) {
    std::vector<std::string_view> kept;
    for (const std::string_view part : split(path, S::SlashOrBackslash)) {
      if (!part.empty() && part != ".") {
        kept.push_back(part);
      }
    }
    return kept;
  };
  // Neighbours are compared below, so the order matters: "a/" beside "a" gives equal lists from
  // different texts.
  const std::string fixed[] = {"a/b", "a-b", "a.b", "a/.b", "a/b.", "./a", "a/./b", ".a/b", "a\\b", "a//b", "a/", "a"};
  std::vector<std::string> paths(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 4000; ++i) {
    paths.push_back(random_path());
  }
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    // Pairs each i with its neighbour and a scattered partner. With 4012 paths, i = 1 meets 2 and
    // 7919 % 4012 = 3907; i = 0 also meets itself and must be equal.
    for (const std::size_t j : {i + 1, (i * 7919) % paths.size()}) {
      const auto x = filtered(paths[i]);
      const auto y = filtered(paths[j]);
      const auto expected = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
      ASSERT_EQ(manifest_path_order(paths[i], paths[j]), expected)
          << ::testing::PrintToString(paths[i]) << " vs " << ::testing::PrintToString(paths[j]);
    }
  }
}

}  // namespace
}  // namespace zorbek::util
