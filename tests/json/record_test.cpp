#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace zorbek::json::testing {
namespace {

TEST(RecordTest, ObjectAndArrayFormsReadTheSame) {
  auto a = read_text<LineRange>(R"({"end":9,"start":3})");
  auto b = read_text<LineRange>("[3,9]");
  auto c = read_text<LineRange>(R"({"start":3,"end":9,"note":{"x":[1,2,{"y":null}]}})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (LineRange{3, 9}));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(*c, *a);
}

TEST(RecordTest, ConfigRoundTrip) {
  Config cfg;
  cfg.root = "/p";
  cfg.selection = {1, 2};
  cfg.includes = {"a", "b\t\"\x01"};
  cfg.jobs = 4;
  cfg.timeout.fixed = Duration{5, 7};
  std::string text = to_json(cfg);
  EXPECT_EQ(text,
            R"({"root":"/p","selection":{"start":1,"end":2},"import_roots":[],"includes":["a","b\t\"\u0001"],)"
            R"("jobs":4,"timeout":{"fixed":{"secs":5,"nanos":7}},"resume":false})");
  auto back = read_text<Config>(text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(to_json(*back), text);
  auto tree = parse_document(text);
  ASSERT_TRUE(tree);
  auto from_tree = read_value<Config>(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().render();
  EXPECT_EQ(*from_tree, cfg);
}

}  // namespace
}  // namespace zorbek::json::testing
