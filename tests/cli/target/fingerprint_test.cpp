/*
 * Checks the two parts of a run's fingerprint: a hash over chosen environment variables, and a
 * list of input files with a content hash for each. The environment tests change the variables of
 * the process itself and rebuild the hashed byte stream by hand to pin its layout. The file tests
 * select inputs by include pattern and by name, then compare a recorded list with the state of
 * another directory. Errors are compared by their exact text, so a change of wording or of
 * checking order shows up here.
 */
#include "cli/target/fingerprint_env.hpp"
#include "cli/target/fingerprint_inputs.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::target {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FingerprintEnv, CanonicalNamesOnly) {
  // No names gives no hash at all, which is different from a hash over nothing.
  EXPECT_EQ(fingerprint_env_hash({}).value(), std::nullopt);
  // Names must arrive sorted and without repeats. Any other order is refused, not put right.
  const std::vector<std::vector<std::string>> not_canonical{{"ZB_FP_B", "ZB_FP_A"}, {"ZB_FP_A", "ZB_FP_A"}};
  for (const auto& names : not_canonical) {
    EXPECT_EQ(fingerprint_env_hash(names).error().kind, core::RunConfigError::Kind::FingerprintEnvNotNormalized);
  }
  for (const std::string bad : {"1ABC", "A-B", ""}) {
    EXPECT_EQ(fingerprint_env_hash({bad}).error().kind, core::RunConfigError::Kind::FingerprintEnvInvalidName);
  }
}

TEST(FingerprintEnv, UnsetEmptyAndValuesDiffer) {
  const std::vector<std::string> names{"ZB_FP_A", "ZB_FP_B"};
  ::unsetenv("ZB_FP_A");
  ::unsetenv("ZB_FP_B");
  // The outer result carries errors and the inner optional is empty for an empty name list, hence
  // two calls to value().
  const auto unset = fingerprint_env_hash(names).value().value();
  ::setenv("ZB_FP_A", "", 1);
  const auto empty = fingerprint_env_hash(names).value().value();
  ::setenv("ZB_FP_A", "x", 1);
  const auto one = fingerprint_env_hash(names).value().value();
  EXPECT_EQ(one, fingerprint_env_hash(names).value().value());
  EXPECT_NE(unset, empty);
  EXPECT_NE(empty, one);
  EXPECT_NE(unset, one);
  // 64 hex digits are the 32 bytes of a BLAKE3 hash.
  EXPECT_EQ(one.size(), 64u);
  ::unsetenv("ZB_FP_A");
}

// The stream layout rebuilt by hand: the value counted in UTF-16 code units,
// each written little-endian.
TEST(FingerprintEnv, HashesValuesAsUtf16CodeUnits) {
  const auto stream_of =
      [](const std::vector<std::pair<std::string, std::optional<std::vector<std::uint16_t>>>>& vars) {
        // The explicit length keeps the zero byte: 22 characters of text and three bytes after it
        // make 25. Without it the string would end at the zero.
        std::string stream("zorbek.fingerprint.env\x00\x01\x01", 25);
        // Writes eight bytes, lowest first, so 1 becomes 01 followed by seven zero bytes.
        const auto u64 = [&](std::uint64_t v) {
          for (int i = 0; i < 8; ++i) {
            stream.push_back(static_cast<char>(v >> (8 * i)));
          }
        };
        u64(vars.size());
        for (const auto& [name, units] : vars) {
          // Each name is preceded by its length, so that characters cannot move between a name and
          // what follows it without changing the stream.
          u64(name.size());
          stream += name;
          // This byte separates an unset variable from one set to an empty value, which would
          // otherwise both contribute no units.
          stream.push_back(units ? '\x01' : '\x00');
          if (units) {
            // Counts code units, not bytes: the supplementary case is five bytes of UTF-8 but
            // three units.
            u64(units->size());
            for (std::uint16_t u : *units) {
              // The low byte goes first, so 0xD83D is written as 3D D8.
              stream.push_back(static_cast<char>(u & 0xFF));
              stream.push_back(static_cast<char>(u >> 8));
            }
          }
        }
        return util::blake3_hex(stream);
      };
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::uint16_t> units;
  };
  const Case cases[] = {
      {"ascii", "x", {0x0078}},
      {"two-byte and three-byte characters", "\xC3\xA9\xE2\x82\xAC", {0x00E9, 0x20AC}},
      // U+1F600 outside the Basic Multilingual Plane: a surrogate pair.
      {"supplementary character", "a\xF0\x9F\x98\x80", {0x0061, 0xD83D, 0xDE00}},
      // Bytes that are not UTF-8 keep their identity as lone surrogates.
      {"invalid bytes", "\xFFz\xC3", {0xDCFF, 0x007A, 0xDCC3}},
  };
  // In the last case each undecodable byte becomes 0xDC00 plus its value, so 0xFF gives 0xDCFF and
  // 0xC3 gives 0xDCC3, while the z between them stays an ordinary character.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("FOO", c.value, 1);
    EXPECT_EQ(fingerprint_env_hash({"FOO"}).value().value(), stream_of({{"FOO", c.units}}));
  }
  ::unsetenv("FOO");
  // With the variable unset, the stream ends after the zero flag, with no length and no units.
  EXPECT_EQ(fingerprint_env_hash({"FOO"}).value().value(), stream_of({{"FOO", std::nullopt}}));
}

TEST(FingerprintInputError, Display) {
  // The separator stays even when the detail is empty, and colons inside a detail are kept as they
  // are.
  EXPECT_EQ((FingerprintInputError{FingerprintInputError::Kind::FileNotFound, ""}).display(),
            "fingerprint.file.not_found: ");
  EXPECT_EQ((FingerprintInputError{FingerprintInputError::Kind::FileUnsupportedFile, "a: b: c"}).display(),
            "fingerprint.file.unsupported_file: a: b: c");
}

struct Project {
  TempDir dir;
  std::string root() const { return dir.path().string(); }
};

std::vector<std::string> paths_of(const std::vector<FingerprintInputFile>& inputs) {
  std::vector<std::string> out;
  for (const auto& i : inputs) {
    out.push_back(i.path);
  }
  return out;
}

TEST(CollectFingerprintInputs, SelectsHashesAndOrders) {
  Project p;
  p.dir.write("a.toml", "A");
  p.dir.write("sub/b.toml", "B");
  p.dir.write("a-b", "x");
  p.dir.write("a.b", "x");
  p.dir.write("a/b", "x");
  p.dir.write(".env", "secret");
  p.dir.write(".gitignore", ".env\n");
  // Without patterns or names nothing is collected, although the directory holds files.
  EXPECT_TRUE(collect_fingerprint_inputs(p.root(), {}, {})->empty());
  // An include reaches .env although it is hidden and listed in .gitignore. File names may use
  // backslashes, a leading ./ or doubled slashes and come back in one normal form.
  auto got = collect_fingerprint_inputs(p.root(), {"*.toml", ".env"}, {"sub\\b.toml", "./a//b", "a-b", "a.b"});
  ASSERT_TRUE(got) << got.error().display();
  // Paths are ordered component by component: a/b comes first because its component a is a prefix
  // of a-b. By plain bytes a-b would lead, since - is 0x2D and / is 0x2F.
  EXPECT_EQ(paths_of(*got), (std::vector<std::string>{".env", "a/b", "a-b", "a.b", "a.toml", "sub/b.toml"}));
  EXPECT_EQ(got->at(4).hash, util::blake3_hex("A"));
}

TEST(CollectFingerprintInputs, Errors) {
  Project p;
  p.dir.write("x.cfg", "x");
  p.dir.write("docs/index.md", "x");
  // The link is the one .toml entry in this project, so the pattern *.toml can match nothing else.
  fs::create_symlink(p.dir.path() / "x.cfg", p.dir.path() / "link.toml");
  struct Case {
    std::string_view name;
    std::vector<std::string> includes, files;
    std::string_view message;
  };
  // The two walk cases pin which error wins. An unmatched pattern is reported ahead of an invalid
  // one, but when *.cfg matches, the invalid ../x is reported, and still before the missing file.
  const Case cases[] = {
      {"unmatched", {"data/*.csv"}, {}, "fingerprint.include.unmatched: data/*.csv"},
      {"escapes", {"../x"}, {}, "fingerprint.include.invalid_glob: ../x"},
      {"absolute", {"/x"}, {}, "fingerprint.include.invalid_glob: /x"},
      {"colon", {"a:b"}, {}, "fingerprint.include.invalid_glob: a:b"},
      {"backslash dot dot", {"a\\..\\b"}, {}, "fingerprint.include.invalid_glob: a\\..\\b"},
      {"walk first, then held back: unmatched wins", {"*.none", "../x"}, {}, "fingerprint.include.unmatched: *.none"},
      {"walk first, then held back", {"*.cfg", "../x"}, {"missing"}, "fingerprint.include.invalid_glob: ../x"},
      {"directory", {"docs"}, {}, "fingerprint.include.unsupported_file: docs"},
      {"negated never matches", {"*.cfg", "!*.tmp"}, {}, "fingerprint.include.unmatched: !*.tmp"},
      {"link", {"*.toml"}, {}, "fingerprint.include.unsupported_file: link.toml"},
      {"bad glob", {"x\\"}, {}, "fingerprint.include.invalid_glob: glob `x\\` ends with a lone backslash"},
      {"file missing", {}, {"nope.txt"}, "fingerprint.file.not_found: nope.txt"},
      {"file invalid", {}, {"."}, "fingerprint.file.invalid_path: ."},
      {"file escapes", {}, {"a/../b"}, "fingerprint.file.invalid_path: a/../b"},
      {"file is directory",
       {},
       {"docs"},
       "fingerprint.file.unsupported_file: docs: is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = collect_fingerprint_inputs(p.root(), c.includes, c.files);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.message);
  }
}

TEST(CompareFingerprintInputsAt, DetectsChangedAndNewFiles) {
  Project original;
  original.dir.write("conf.toml", "v1");
  core::RunConfig config;
  config.root = original.root();
  config.selection.root = original.root();
  config.fingerprint_includes = {"*.toml"};
  // Contributes no files, so the outcome depends on the include pattern alone.
  const HierarchyInputLister no_hierarchy = [](const core::RunConfig&) {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
  };
  // The list recorded from the original directory becomes the reference for the comparisons below,
  // which collect again under the copy's root.
  config.fingerprint_inputs = resolve_fingerprint_inputs(config, no_hierarchy).value();
  Project copy;
  copy.dir.write("conf.toml", "v1");
  EXPECT_EQ(compare_fingerprint_inputs_at(config, copy.root(), no_hierarchy).value(), FingerprintComparison::equal);
  // v1 and v2 have the same length, so the difference has to be found through the content.
  copy.dir.write("conf.toml", "v2");
  EXPECT_EQ(compare_fingerprint_inputs_at(config, copy.root(), no_hierarchy).value(), FingerprintComparison::differ);
  // Restores the first file so that the extra one is the sole difference left.
  copy.dir.write("conf.toml", "v1");
  copy.dir.write("more.toml", "v1");
  EXPECT_EQ(compare_fingerprint_inputs_at(config, copy.root(), no_hierarchy).value(), FingerprintComparison::differ);
  fs::remove(copy.dir.path() / "more.toml");
  fs::remove(copy.dir.path() / "conf.toml");
  // With no match left, the comparison ends in an error and does not report the inputs as merely
  // different.
  EXPECT_EQ(compare_fingerprint_inputs_at(config, copy.root(), no_hierarchy).error().display(),
            "fingerprint.include.unmatched: *.toml");
}

}  // namespace
}  // namespace zorbek::cli::target
