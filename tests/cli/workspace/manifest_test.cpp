/*
 * Checks the three uses of a copy manifest: finding an entry by path, hashing a run's targets into
 * its fingerprint, and comparing configured inputs with the recorded ones. They share one
 * five-entry manifest whose hashes are made-up fill bytes, so no file is read and an expected
 * value can be written down directly. The fingerprint tests vary one side against a base result,
 * while the input tests separate a difference, which is an ordinary answer, from a bad pattern or
 * path, which is an error.
 */
#include "cli/workspace/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/hash.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::workspace {
namespace {

util::Digest32 filled(std::uint8_t byte) {
  util::Digest32 d;
  d.fill(byte);
  return d;
}

// The order matters. By component, "pkg" comes before "pkg.py", so all of pkg/ precedes pkg.py;
// plain byte order would put pkg.py first, because '.' sorts below '/'. An entry added here has to
// keep this order, and the tests below rely on pkg/mod.py being at index 1.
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
  // Backslashes, a leading "./" and doubled slashes are evened out before comparing, but letter
  // case is not. "pkg" finds nothing although entries lie below it, since the manifest sample
  // lists files, not directories.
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

  // Each setting changed here has to leave the fingerprint equal to the base; one that began to
  // count would break this comparison.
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
  // Entry 1 is pkg/mod.py, the only target. Flipping the lowest bit turns its first hash byte from
  // 2 into 3, with path and size unchanged, so the hash alone must move the fingerprint.
  edited[1].hash[0] ^= 1;
  EXPECT_NE(compute_run_fingerprint(config_with_targets(), targets, 1, edited, core::EffectId{3}), base);
  EXPECT_NE(compute_run_fingerprint(config_with_targets(), targets, 2, manifest, core::EffectId{3}), base);
}

TEST(RunFingerprint, ATargetMissingFromTheManifestFailsForTheServedEffect) {
  // The first target is present and the second is not, so the error has to name ignored.py and
  // carry the caller's effect id, 9.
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
  // Of the fill bytes, only 0xab gives hex text with letters, "abab...", so it is the one whose
  // upper case differs.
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
    // Differ still arrives as a value; an error here would mean that a pattern or path was
    // refused.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ManifestFingerprintInputs, ReturnPatternAndPathErrors) {
  const auto manifest = sample_manifest();
  // The pattern is an x followed by a single backslash, an escape with nothing after it.
  const auto bad_glob = verify_manifest_fingerprint_inputs({"x\\"}, {}, {}, manifest, {});
  ASSERT_FALSE(bad_glob.has_value());
  EXPECT_EQ(bad_glob.error().kind, target::FingerprintInputError::Kind::IncludeInvalidGlob);
  // A drive prefix, a step to the parent, an absolute path and the root itself are each refused
  // instead of being treated as absent files, and the message repeats the path as it was written.
  for (const char* path : {"C:x.py", "../a.py", "/a.py", "."}) {
    SCOPED_TRACE(path);
    const auto bad_path = verify_manifest_fingerprint_inputs({}, {path}, {}, manifest, {});
    ASSERT_FALSE(bad_path.has_value());
    EXPECT_EQ(bad_path.error().display(), std::string("fingerprint.file.invalid_path: ") + path);
  }
}

}  // namespace
}  // namespace zorbek::cli::workspace
