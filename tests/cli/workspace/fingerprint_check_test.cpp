/*
 * Checks that verify_fingerprint_inputs accepts a snapshot only when the recorded input hashes
 * agree with both the files on disk and the copy manifest. Recorded hashes and manifest entries
 * are computed from byte strings, while the files are really written to a temporary directory, so
 * one side can drift while the others hold still. The table breaks at most one thing per case; the
 * last test gets its input path from the hierarchy lister instead of the configuration.
 */
#include <gtest/gtest.h>

#include "cli/workspace/verify_inputs.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::workspace {
namespace {

// Succeeds with an empty list, which adds no inputs; an error here would be a different outcome.
const target::HierarchyInputLister k_no_hierarchy = [](const core::RunConfig&) {
  return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
};

// Size and hash come from the same bytes, so an entry is consistent in itself whatever the disk
// holds.
workspace::ManifestEntry entry_of(const std::string& path, const std::string& bytes) {
  return {path, bytes.size(), util::blake3(bytes)};
}

TEST(SnapshotFingerprintInputs, MustMatchBothTheCopyAndItsManifest) {
  struct Case {
    const char* name;
    bool edit_on_disk = false;
    bool delete_on_disk = false;
    bool absent_from_manifest = false;
    const char* required = nullptr;
    const char* message = nullptr;  // null: accepted
  };
  const Case cases[] = {
      {"unchanged", false, false, false, nullptr, nullptr},
      {"edited after preparation", true, false, false, nullptr,
       "resolved fingerprint input records differ from prepared configuration"},
      {"deleted before the copy", false, true, false, nullptr, "fingerprint.file.not_found: cfg.toml"},
      {"left out of the manifest", false, false, true, nullptr,
       "resolved fingerprint input records differ from prepared configuration"},
      {"a required path missing from the manifest", false, false, false, "pkg/gone.py",
       "resolved fingerprint input records differ from prepared configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir snapshot;
    snapshot.write("cfg.toml", "x = 1\n");
    core::RunConfig config;
    config.root = "/project";
    config.fingerprint_files = {"cfg.toml"};
    config.fingerprint_inputs = {{"cfg.toml", util::blake3_hex("x = 1\n")}};
    workspace::CopyManifest manifest;
    if (!c.absent_from_manifest) {
      manifest.push_back(entry_of("cfg.toml", "x = 1\n"));
    }
    // Both texts are six bytes long, so only the hash can reveal the edit. The manifest still
    // describes the old bytes.
    if (c.edit_on_disk) {
      snapshot.write("cfg.toml", "x = 2\n");
    }
    if (c.delete_on_disk) {
      std::filesystem::remove(snapshot.path() / "cfg.toml");
    }
    std::set<std::string, workspace::ManifestPathLess> required;
    // This path is in neither the configuration nor the manifest, so the required set alone causes
    // the failure.
    if (c.required != nullptr) {
      required.insert(c.required);
    }
    const auto result = verify_fingerprint_inputs(config, snapshot.path().string(), manifest, required,
                                                  core::EffectId{4}, k_no_hierarchy);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      // The code is the same for every rejection; only the message tells a missing file from a
      // mismatch.
      EXPECT_EQ(result.error(),
                core::effect_failed_other(core::EffectId{4}, "plan.fingerprint_input.changed", c.message));
    }
  }
}

TEST(SnapshotFingerprintInputs, WithTheHierarchySelectedTheRecordedInputsAreTheFiles) {
  testing::TempDir snapshot;
  snapshot.write("pkg/errors.py", "class E(Exception): pass\n");
  core::RunConfig config;
  config.operators = {core::MutationOperator::exception_hierarchy};
  // fingerprint_files stays empty, so the lister is what names this path.
  config.fingerprint_inputs = {{"pkg/errors.py", util::blake3_hex("class E(Exception): pass\n")}};
  const target::HierarchyInputLister lister = [](const core::RunConfig&) {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"pkg/errors.py"});
  };
  const workspace::CopyManifest manifest = {entry_of("pkg/errors.py", "class E(Exception): pass\n")};
  EXPECT_TRUE(verify_fingerprint_inputs(config, snapshot.path().string(), manifest, {}, core::EffectId{1}, lister));
  // The file on disk still matches its recorded hash; the empty manifest alone makes this fail.
  EXPECT_FALSE(verify_fingerprint_inputs(config, snapshot.path().string(), {}, {}, core::EffectId{1}, lister));
}

}  // namespace
}  // namespace zorbek::cli::workspace
