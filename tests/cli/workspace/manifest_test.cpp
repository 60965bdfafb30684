#include "cli/workspace/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/hash.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::workspace {
namespace {

// Hex digits written by hand, spaces and '|' only for reading.
std::string bytes(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '|' && c != '\n') {
      digits.push_back(c);
    }
  }
  const auto decoded = util::from_hex(digits);
  EXPECT_TRUE(decoded.has_value()) << hex;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

util::Digest32 filled(std::uint8_t byte) {
  util::Digest32 d;
  d.fill(byte);
  return d;
}

TEST(RunFingerprintEncoding, AnEmptyFingerprintEncodesEveryFieldAsItsEmptyForm) {
  const std::string expected = bytes(
      "0b"
      "01 0800000000000000 0000000000000000"
      "02 0800000000000000 0000000000000000"
      "03 0800000000000000 0000000000000000"
      "04 0800000000000000 0000000000000000"
      "05 5500000000000000"
      "   0000000000000000 | 0000000000000000 00000000 | 0000000000000000 00000000 | 00"
      "   0000000000000000 00000000 | 0000000000000000 0000000000000000 0000000000000000"
      "   0000000000000000 0000000000000000"
      "06 0100000000000000 00"
      "07 0100000000000000 00"
      "08 0800000000000000 0000000000000000"
      "09 0800000000000000 0000000000000000"
      "0a 0800000000000000 0000000000000000"
      "0b 0800000000000000 0000000000000000"
      "0c 0800000000000000 0000000000000000"
      "0d 1100000000000000 0800000000000000 0000000000000000 00");
  EXPECT_EQ(canonical_encoding_bytes(RunFingerprint{}), expected);
  EXPECT_EQ(canonical_encoding_write(RunFingerprint{}), util::blake3(expected));
}

// Every field holding something, with duplicates and out-of-order elements
// where the encoding sorts, and the limits that are not encoded set.
RunFingerprint full_fingerprint() {
  RunFingerprint f;
  f.target_hashes = {{"a.py", filled(0x11)}, {"a.py", filled(0x11)}};
  target::ResolvedTarget t{"a.py", {{5, 6}, {1, 2}}, {"f", "C", "f"}};
  f.targets = {t, t};
  f.operators = {"zz", "a"};
  f.test_argv = {core::CommandArg{core::CommandArg::Kind::Unix, "py", {}},
                 core::CommandArg{core::CommandArg::Kind::Windows, "", {0x0041, 0x1234}}};
  f.limits.max_candidates = 7;
  f.limits.analyzer_timeout = {2, 3};
  f.limits.mutant_timeout = core::MutantTimeout::of({4, 5});
  f.limits.max_memory = 0x0102;
  f.limits.min_free_space = 9;
  f.limits.max_processes = 1;
  f.limits.jobs = 99;
  f.limits.max_mutants = 98;
  f.limits.max_output = 97;
  f.preflight_flag = 0x2a;
  f.profile = core::MutationProfile::focused;
  f.fingerprint_inputs = {{"b/x", "h2"}, {"a", "h1"}, {"b/x", "h2"}, {"b.txt", "h3"}};
  f.import_roots = {"src"};
  f.excludes = {"b", "a"};
  f.fingerprint_env = {"HOME"};
  f.fingerprint_env_hash = "q";
  return f;
}

TEST(RunFingerprintEncoding, AFullFingerprintMatchesTheHandWrittenBuffer) {
  const std::string hash11 = "1111111111111111111111111111111111111111111111111111111111111111";
  const std::string expected = bytes(
      "0b"
      // 1: one element (duplicate dropped): text(a.py), u64 32, the hash
      "01 4400000000000000 0100000000000000 3400000000000000"
      "   0400000000000000 612e7079 2000000000000000 " +
      hash11 +
      // 2: one element: text(a.py), ranges sorted, symbols sorted and unique
      "02 4e00000000000000 0100000000000000 3e00000000000000"
      "   0400000000000000 612e7079 0200000000000000 01000000 02000000 05000000 06000000"
      "   0200000000000000 0100000000000000 43 0100000000000000 66"
      // 3: "a" before "zz"
      "03 1b00000000000000 0200000000000000 0100000000000000 61 0200000000000000 7a7a"
      // 4: Unix "py", Windows [0x41, 0x1234]
      "04 2000000000000000 0200000000000000 00 0200000000000000 7079"
      "   01 0200000000000000 4100 3412"
      // 5: fixed mutant timeout: 97 bytes
      "05 6100000000000000 0700000000000000 | 0200000000000000 03000000 | 0000000000000000 00000000"
      "   | 01 0400000000000000 05000000 | 0000000000000000 00000000 | 0201000000000000"
      "   0000000000000000 0000000000000000 0900000000000000 0100000000000000"
      "06 0100000000000000 2a"
      "07 0100000000000000 01"
      // 8: a, b/x, b.txt (component order, not byte order); duplicate dropped
      "08 4700000000000000 0300000000000000"
      "   0100000000000000 61 0200000000000000 6831"
      "   0300000000000000 622f78 0200000000000000 6832"
      "   0500000000000000 622e747874 0200000000000000 6833"
      "09 1300000000000000 0100000000000000 0300000000000000 737263"
      "0a 0800000000000000 0000000000000000"
      // 11: order kept
      "0b 1a00000000000000 0200000000000000 0100000000000000 62 0100000000000000 61"
      "0c 0800000000000000 0000000000000000"
      "0d 2600000000000000 1400000000000000 0100000000000000 0400000000000000 484f4d45"
      "   01 0100000000000000 71");
  EXPECT_EQ(canonical_encoding_bytes(full_fingerprint()), expected);
}

TEST(RunFingerprintEncoding, SetsIgnoreOrderAndListsKeepIt) {
  const auto base = canonical_encoding_write(full_fingerprint());
  auto reordered = full_fingerprint();
  std::reverse(reordered.operators.begin(), reordered.operators.end());
  std::reverse(reordered.fingerprint_inputs.begin(), reordered.fingerprint_inputs.end());
  reordered.targets.push_back({"b.py", {}, {}});
  reordered.target_hashes.push_back({"b.py", filled(2)});
  auto other_order = reordered;
  std::reverse(other_order.targets.begin(), other_order.targets.end());
  std::reverse(other_order.target_hashes.begin(), other_order.target_hashes.end());
  EXPECT_EQ(canonical_encoding_write(reordered), canonical_encoding_write(other_order));
  auto ops_only = full_fingerprint();
  std::reverse(ops_only.operators.begin(), ops_only.operators.end());
  EXPECT_EQ(canonical_encoding_write(ops_only), base);

  struct Case {
    const char* name;
    void (*change)(RunFingerprint&);
  };
  const Case ordered[] = {
      {"test_argv", [](RunFingerprint& f) { std::swap(f.test_argv[0], f.test_argv[1]); }},
      {"import_roots", [](RunFingerprint& f) { f.import_roots.push_back("lib"); }},
      {"excludes", [](RunFingerprint& f) { std::swap(f.excludes[0], f.excludes[1]); }},
      {"includes",
       [](RunFingerprint& f) {
         f.includes = {"x", "y"};
       }},
      {"sources", [](RunFingerprint& f) { f.sources = {"s"}; }},
      {"fingerprint_env", [](RunFingerprint& f) { f.fingerprint_env.push_back("PATH"); }},
      {"env hash absent", [](RunFingerprint& f) { f.fingerprint_env_hash.reset(); }},
      {"mutant timeout", [](RunFingerprint& f) { f.limits.mutant_timeout = core::MutantTimeout::automatic(); }},
      {"min_free_space", [](RunFingerprint& f) { f.limits.min_free_space = 10; }},
      {"flag", [](RunFingerprint& f) { f.preflight_flag = 0; }},
      {"profile", [](RunFingerprint& f) { f.profile = core::MutationProfile::full; }},
      {"target hash", [](RunFingerprint& f) { f.target_hashes[0].hash[31] = 0; }},
      {"symbol", [](RunFingerprint& f) { f.targets[0].symbols.push_back("g"); }},
  };
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.name);
    auto changed = full_fingerprint();
    c.change(changed);
    EXPECT_NE(canonical_encoding_write(changed), base);
  }
  auto unencoded = full_fingerprint();
  unencoded.limits.jobs = 1;
  unencoded.limits.max_mutants = 1;
  unencoded.limits.max_output = 1;
  EXPECT_EQ(canonical_encoding_write(unencoded), base);
}

CopyManifest sample_manifest() {
  return {{"a.py", 3, filled(1)},
          {"pkg/mod.py", 4, filled(2)},
          {"pkg/sub/x.txt", 1, filled(3)},
          {"pkg.py", 2, filled(4)},
          {"setup.cfg", 5, filled(0xab)}};
}

TEST(CopyManifest, LookupFollowsPathComponentOrder) {
  const auto manifest = sample_manifest();
  ASSERT_TRUE(std::is_sorted(manifest.begin(), manifest.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return manifest_path_order(a.path, b.path) < 0;
  }));
  struct Case {
    const char* path;
    const char* found;
  };
  const Case cases[] = {
      {"pkg/mod.py", "pkg/mod.py"},
      {"pkg\\mod.py", "pkg/mod.py"},
      {"./pkg//mod.py", "pkg/mod.py"},
      {"pkg.py", "pkg.py"},
      {"Pkg.py", nullptr},
      {"pkg", nullptr},
      {"pkg/sub/x.txt", "pkg/sub/x.txt"},
      {"zzz", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ManifestEntry* entry = manifest_lookup(manifest, c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->path, c.found);
    }
  }
  EXPECT_EQ(manifest_lookup(CopyManifest{}, "a.py"), nullptr);
}

core::RunConfig config_with_targets() {
  core::RunConfig config;
  config.root = "/project";
  config.operators = {core::MutationOperator::exception_hierarchy};
  config.test_argv = {core::CommandArg{core::CommandArg::Kind::Unix, "pytest", {}}};
  config.limits.jobs = 4;
  return config;
}

TEST(RunFingerprint, TakesTargetHashesFromTheManifestAndIgnoresRunOnlySettings) {
  const auto manifest = sample_manifest();
  const std::vector<target::ResolvedTarget> targets = {{"pkg/mod.py", {}, {}}};
  const auto base = compute_run_fingerprint(config_with_targets(), targets, 1, manifest, core::EffectId{3});
  ASSERT_TRUE(base.has_value());

  auto run_only = config_with_targets();
  run_only.root = "/elsewhere";
  run_only.limits.jobs = 16;
  run_only.limits.max_mutants = 5;
  run_only.limits.max_output = 6;
  run_only.output.format = core::OutputFormat::human;
  run_only.session = core::SessionConfig{"s.db"};
  run_only.resume = true;
  run_only.allow_best_effort_memory = true;
  EXPECT_EQ(compute_run_fingerprint(run_only, targets, 1, manifest, core::EffectId{3}), base);

  auto edited = manifest;
  edited[1].hash[0] ^= 1;
  EXPECT_NE(compute_run_fingerprint(config_with_targets(), targets, 1, edited, core::EffectId{3}), base);
  EXPECT_NE(compute_run_fingerprint(config_with_targets(), targets, 2, manifest, core::EffectId{3}), base);
}

TEST(RunFingerprint, ATargetMissingFromTheManifestFailsForTheServedEffect) {
  const std::vector<target::ResolvedTarget> targets = {{"a.py", {}, {}}, {"ignored.py", {}, {}}};
  const auto result = compute_run_fingerprint(config_with_targets(), targets, 0, sample_manifest(), core::EffectId{9});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            core::effect_failed_other(core::EffectId{9}, "fingerprint.source.manifest_missing",
                                      "fingerprint source is not in the workspace manifest: ignored.py"));
}

TEST(ManifestFingerprintInputs, ResolveAgainstTheManifestOnly) {
  const auto manifest = sample_manifest();
  const std::string h_cfg = util::to_hex(filled(0xab));
  std::string h_cfg_upper = h_cfg;
  std::transform(h_cfg_upper.begin(), h_cfg_upper.end(), h_cfg_upper.begin(), [](char c) {
    return c == 'a' ? 'A' : c == 'b' ? 'B' : c;
  });
  const std::string h_mod = util::to_hex(filled(2));
  const std::string h_x = util::to_hex(filled(3));
  using Inputs = std::vector<core::FingerprintInputFile>;
  struct Case {
    const char* name;
    std::vector<std::string> includes;
    std::vector<std::string> files;
    Inputs prepared;
    std::set<std::string, ManifestPathLess> required;
    ManifestComparison expected;
  };
  const Case cases[] = {
      {"nothing configured", {}, {}, {}, {}, ManifestComparison::Same},
      {"a named file", {}, {"./pkg//mod.py"}, {{"pkg/mod.py", h_mod}}, {}, ManifestComparison::Same},
      {"an include pattern", {"*.cfg"}, {}, {{"setup.cfg", h_cfg}}, {}, ManifestComparison::Same},
      {"include and file overlap",
       {"pkg/**"},
       {"pkg/mod.py"},
       {{"pkg/mod.py", h_mod}, {"pkg/sub/x.txt", h_x}},
       {},
       ManifestComparison::Same},
      {"recorded with backslashes", {}, {"pkg/mod.py"}, {{"pkg\\mod.py", h_mod}}, {}, ManifestComparison::Same},
      {"edited file", {}, {"pkg/mod.py"}, {{"pkg/mod.py", h_cfg}}, {}, ManifestComparison::Differ},
      {"uppercase hash text", {}, {"setup.cfg"}, {{"setup.cfg", h_cfg_upper}}, {}, ManifestComparison::Differ},
      {"named file absent adds nothing", {}, {"gone.py"}, {}, {}, ManifestComparison::Same},
      {"recorded input now absent", {}, {"gone.py"}, {{"gone.py", h_cfg}}, {}, ManifestComparison::Differ},
      {"recorded include match now excluded",
       {"*.cfg"},
       {},
       {{"setup.cfg", h_cfg}, {"other.cfg", h_cfg}},
       {},
       ManifestComparison::Differ},
      {"new include match", {"pkg/**"}, {}, {{"pkg/mod.py", h_mod}}, {}, ManifestComparison::Differ},
      {"required present", {}, {}, {}, {"a.py", "pkg.py"}, ManifestComparison::Same},
      {"required absent", {}, {}, {}, {"a.py", "b.py"}, ManifestComparison::Differ},
      {"case differs", {}, {"Setup.cfg"}, {{"Setup.cfg", h_cfg}}, {}, ManifestComparison::Differ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_manifest_fingerprint_inputs(c.includes, c.files, c.prepared, manifest, c.required);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ManifestFingerprintInputs, ReturnPatternAndPathErrors) {
  const auto manifest = sample_manifest();
  const auto bad_glob = verify_manifest_fingerprint_inputs({"x\\"}, {}, {}, manifest, {});
  ASSERT_FALSE(bad_glob.has_value());
  EXPECT_EQ(bad_glob.error().kind, target::FingerprintInputError::Kind::IncludeInvalidGlob);
  for (const char* path : {"C:x.py", "../a.py", "/a.py", "."}) {
    SCOPED_TRACE(path);
    const auto bad_path = verify_manifest_fingerprint_inputs({}, {path}, {}, manifest, {});
    ASSERT_FALSE(bad_path.has_value());
    EXPECT_EQ(bad_path.error().display(), std::string("fingerprint.file.invalid_path: ") + path);
  }
}

}  // namespace
}  // namespace zorbek::cli::workspace
