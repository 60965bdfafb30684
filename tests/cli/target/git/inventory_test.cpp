/*
 * Feeds hand-written `--name-status -z` output to the inventory parser and checks the batches of
 * paths it returns. There are three outcomes: an error for malformed output, a success without an
 * inventory for changes that need another kind of diff, and a success with sorted batches. The
 * last test covers the argument lists built for the inventory and for each batch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/target/git/inventory.hpp"
#include "failure_print.hpp"

namespace zorbek::cli::target::git {
namespace {

using namespace std::string_literals;

// Each entry becomes two NUL-ended fields, `M\0a.py\0`. Renames and copies carry a second path, so
// tests spell those out by hand.
std::string records(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [status, path] : entries) {
    out += status + '\0' + path + '\0';
  }
  return out;
}

// Starting at 1000 keeps the width fixed, so that sorting by bytes keeps the numeric order.
std::string fmt_path(int i) { return "p" + std::to_string(1000 + i) + ".py"; }

std::vector<std::size_t> batch_sizes(const Inventory& inventory) {
  std::vector<std::size_t> sizes;
  for (const auto& batch : *inventory) {
    sizes.push_back(batch.size());
  }
  return sizes;
}

TEST(InventoryTest, AcceptedPathsAreSortedDeduplicatedAndBatched) {
  auto inventory = parse_name_status_inventory(
      records({{"M", "b.py"}, {"A", "a.py"}, {"M100", "b.py"}, {"D", "c.txt"}, {"T", "d.py"}}), std::nullopt);
  ASSERT_TRUE(inventory.has_value());
  ASSERT_TRUE(inventory->has_value());
  EXPECT_EQ(**inventory, (std::vector<PathspecBatch>{{"a.py", "b.py", "c.txt", "d.py"}}));

  // No changes still give an inventory, one with no batches, as opposed to no inventory at all.
  auto empty = parse_name_status_inventory("", std::nullopt);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(InventoryTest, BatchesHoldAtMost128PathsAnd8192Bytes) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) {
    many.push_back(fmt_path(i));
  }
  // Both limits are inclusive and only the bytes of the paths count: 4096 + 4096 = 8192 fits in
  // one batch. Of three paths of 3000, two make 6000 and the third would make 9000, so it starts a
  // new batch. The 129 short paths have 8 bytes each, 1032 in all, so there the count decides.
  const Case cases[] = {
      {"129 short paths", many, {128, 1}},
      {"128 short paths", std::vector<std::string>(many.begin(), many.begin() + 128), {128}},
      {"three of 3000 bytes", {std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c')}, {2, 1}},
      {"5000 and 4000 bytes", {std::string(5000, 'a'), std::string(4000, 'b')}, {1, 1}},
      {"exactly 8192 together", {std::string(4096, 'a'), std::string(4096, 'b')}, {2}},
      {"one path of 8192 bytes", {std::string(8192, 'a'), "b.py"}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& path : c.paths) {
      entries.emplace_back("M", path);
    }
    auto inventory = parse_name_status_inventory(records(entries), std::nullopt);
    ASSERT_TRUE(inventory.has_value() && inventory->has_value());
    EXPECT_EQ(batch_sizes(*inventory), c.sizes);
  }
}

TEST(InventoryTest, ChangesPerPathDiffsCannotReproduceLeaveNoInventory) {
  struct Case {
    std::string name;
    std::string output;
    bool usable;
  };
  GitPathFilter filter = std::set<std::string>{"a.py", "new.py"};
  // A rename matters only if the filter accepts it: `x.py` to `other.py` is passed over and the
  // edit of `a.py` still counts, while a rename to `new.py` leaves no inventory. Parsing succeeds
  // in every case here.
  const Case cases[] = {
      {"accepted rename", "R087\0old.py\0new.py\0"s, false},
      {"rename skipped by the filter", "R100\0x.py\0other.py\0M\0a.py\0"s, true},
      {"copy", "C075\0a0.py\0a.py\0"s, false},
      {"broken pair", "B\0a.py\0"s, false},
      {"unmerged", "U\0a.py\0"s, false},
      {"unknown", "X\0a.py\0"s, false},
      {"path longer than 8192 bytes", records({{"M", std::string(8193, 'x')}}), false},
  };
  // The long path has to pass the filter, or it would be skipped before its length could matter.
  GitPathFilter long_filter = std::set<std::string>{std::string(8193, 'x')};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GitPathFilter& f = c.name.starts_with("path longer") ? long_filter : filter;
    auto inventory = parse_name_status_inventory(c.output, f);
    ASSERT_TRUE(inventory.has_value()) << inventory.error();
    EXPECT_EQ(inventory->has_value(), c.usable);
  }
}

TEST(InventoryTest, MalformedOutputIsRefused) {
  const std::string cases[] = {
      "M\0a.py"s,          // no final NUL
      "M101\0a.py\0"s,     // score above 100
      "Q\0a.py\0"s,        // unknown letter
      "R\0a.py\0b.py\0"s,  // rename without score
      "A12\0a.py\0"s,      // score where none is allowed
      "M+5\0a.py\0"s,      // sign in the score
      "M\0"s,              // record without its path
      "\0a.py\0"s,         // empty status
      "R090\0a.py\0"s,     // rename without its second path
      "M\0\0"s,            // empty path
  };
  for (const auto& output : cases) {
    auto inventory = parse_name_status_inventory(output, std::nullopt);
    ASSERT_FALSE(inventory.has_value()) << output;
    EXPECT_EQ(inventory.error(), (GitFailure{GitFailure::Code::Output, "invalid Git name-status inventory"}));
  }
  // These records are well formed, so the error names the path instead of the inventory.
  const std::string not_utf8[] = {
      "M\0\xff\0"s,
      "R100\0\xff.py\0new.py\0"s,  // the old name of a rename counts too
      "C090\0old.py\0\xff.py\0"s,
  };
  for (const auto& output : not_utf8) {
    auto inventory = parse_name_status_inventory(output, std::nullopt);
    ASSERT_FALSE(inventory.has_value()) << output;
    EXPECT_EQ(inventory.error(), (GitFailure{GitFailure::Code::Output, "Git path is not valid UTF-8"}));
  }
}

TEST(InventoryTest, ArgumentListsOfTheInventoryAndTheBatches) {
  std::vector<std::string> hunk = {"diff", "--unified=3", "--find-renames", "--unified", "HEAD"};
  // Only the form with a value, `--unified=3`, is dropped; a bare `--unified` stays.
  EXPECT_EQ(drop_unified_arguments(hunk), (std::vector<std::string>{"diff", "--find-renames", "--unified", "HEAD"}));
  EXPECT_EQ(inventory_arguments(hunk),
            (std::vector<std::string>{"diff", "--name-status", "-z", "--find-renames", "--unified", "HEAD"}));
  // `--literal-pathspecs` is an option of `git` itself and must come before `diff`; it keeps
  // characters such as `*` in a path from acting as patterns. Rename detection is switched off,
  // since a batch holds plain edits, and `--` ends the options before the paths.
  EXPECT_EQ(batch_diff_arguments(hunk, {"a b.py", "c.py"}),
            (std::vector<std::string>{"--literal-pathspecs", "diff", "--unified=3", "--no-renames", "--unified", "HEAD",
                                      "--", "a b.py", "c.py"}));
}

}  // namespace
}  // namespace zorbek::cli::target::git
