#include "core/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/run_config_rules.hpp"

namespace zorbek::core {
namespace {

using namespace std::string_literals;

util::Digest32 hash_of(std::uint8_t seed) {
  util::Digest32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = static_cast<std::uint8_t>(seed + i);
  }
  return h;
}

TEST(CanonicalEntryListEncode, ByteForm) {
  std::vector<FingerprintEntry> entries{{"a/b.py", 3, hash_of(1)}, {"", 0, hash_of(9)}};
  std::vector<std::string> out{"kept"};
  canonical_entry_list_encode(entries, out);
  ASSERT_EQ(out.size(), 3u);
  const std::string h1(reinterpret_cast<const char*>(hash_of(1).data()), 32);
  const std::string h9(reinterpret_cast<const char*>(hash_of(9).data()), 32);
  EXPECT_EQ(out[1], "\x06\0\0\0\0\0\0\0"s + "a/b.py" + "\x20\0\0\0\0\0\0\0"s + h1);
  EXPECT_EQ(out[1].size(), 54u);
  EXPECT_EQ(out[2], "\0\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0"s + h9);
  EXPECT_EQ(out[2].size(), 48u);
}

TEST(UppercasePathText, Folding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"src/Stra\xc3\x9f"
       "e.py",
       "SRC/STRA\xc3\x9f"
       "E.PY"},                                  // U+00DF kept
      {"\xc2\xb5", "\xce\x9c"},                  // U+00B5 -> U+039C
      {"\xc3\xa9", "\xc3\x89"},                  // e acute
      {"\xc2\xaa\xc2\xb4", "\xc2\xaa\xc2\xb4"},  // U+00AA, U+00B4 kept
      {"\xc3\xbf", "\xc5\xb8"},                  // U+00FF -> U+0178
      {"\xc4\x81\xc4\x80", "\xc4\x80\xc4\x80"},  // stride-2 run
      {"\xd0\xb6", "\xd0\x96"},                  // Cyrillic zhe
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, plane 1
      {"\xef\xac\x80", "\xef\xac\x80"},          // ligature ff: several characters, kept
      {"a\xffz", "A\xffZ"},                      // ill-formed byte kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uppercase_path_text(c.input), c.expected) << c.input;
  }
}

RunConfig config() {
  RunRequest r;
  r.root = "/proj";
  r.sources = {"src"};
  r.test_argv = {CommandArg{CommandArg::Kind::Unix, "pytest", {}}};
  r.limits.jobs = 1;
  r.limits.max_mutants = r.limits.max_candidates = 1;
  r.limits.analyzer_timeout = r.limits.baseline_timeout = r.limits.total_timeout = Duration::seconds(9);
  r.limits.max_memory = r.limits.max_output = r.limits.max_copy_size = 1;
  r.limits.max_workspace_size = r.limits.min_free_space = r.limits.max_processes = 1;
  return *normalize_run_config(std::move(r));
}

TEST(BuildFingerprintRecord, WhatEntersIt) {
  const auto base = build_fingerprint_record(config(), {}, {"src"}, 1);
  EXPECT_EQ(base.operators.front(), "compare_eq_ne");
  EXPECT_EQ(base.sources, std::vector<std::string>{"src"});
  auto other = config();
  other.root = "/elsewhere";
  other.selection.root = "/elsewhere";
  other.output.format = OutputFormat::human;
  other.resume = true;
  EXPECT_EQ(build_fingerprint_record(other, {}, {"src"}, 1), base);
  auto limit = config();
  limit.limits.max_output = 2;
  EXPECT_NE(build_fingerprint_record(limit, {}, {"src"}, 1), base);
  auto ops = config();
  ops.operators.erase(MutationOperator::identity);
  EXPECT_NE(build_fingerprint_record(ops, {}, {"src"}, 1), base);
}

TEST(ResolveTargetTextsStep, SkipsNothingAndStopsAtFailure) {
  const std::vector<std::string> texts{"a", "skip", "b", "bad", "c"};
  auto resolve = [](std::string_view root,
                    std::string_view text) -> std::expected<std::optional<std::string>, std::string> {
    if (text == "skip") {
      return std::optional<std::string>{};
    }
    if (text == "bad") {
      return std::unexpected("cannot resolve " + std::string(text));
    }
    return std::string(root) + "/" + std::string(text);
  };
  std::size_t position = 0;
  std::optional<std::string> failure;
  std::vector<std::string> got;
  while (auto next = resolve_target_texts_step<std::string, std::string>("/r", texts, position, failure, resolve)) {
    got.push_back(*next);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(failure, "cannot resolve bad");
  EXPECT_FALSE((resolve_target_texts_step<std::string, std::string>("/r", texts, position, failure, resolve)));
}

}  // namespace
}  // namespace zorbek::core
