#pragma once
// Fingerprint input files: the files named with --fingerprint-include globs
// and --fingerprint-file paths, each with the BLAKE3 digest of its content,
// in path-component order. A saved plan or a workspace copy is trusted only
// when these resolve again to exactly what the configuration recorded.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/selection.hpp"
#include "core/run_config.hpp"
#include "platform/walk/glob.hpp"

namespace zorbek::cli::target {

// The failure of turning the fingerprint options into input files: a code
// and one detail text, shown as "<code>: <detail>".
struct FingerprintInputError {
  enum class Kind : std::uint8_t {
    IncludeInvalidGlob,
    IncludeUnmatched,
    IncludeUnsupportedFile,
    FileInvalidPath,
    FileNotFound,
    FileUnsupportedFile,
  };
  Kind kind = Kind::IncludeInvalidGlob;
  std::string detail;

  [[nodiscard]] std::string_view code() const;
  [[nodiscard]] std::string display() const;
  friend bool operator==(const FingerprintInputError&, const FingerprintInputError&) = default;
};

template <typename T>
using FingerprintResult = std::expected<T, FingerprintInputError>;

// One include pattern compiled in gitignore syntax relative to the root (one
// leading "./" dropped). `matches` is a positive match only: a "!" pattern,
// an empty pattern or a comment never matches.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::optional<platform::GlobRule> rule) : rule_(std::move(rule)) {}
  [[nodiscard]] bool matches(std::string_view path, bool is_directory) const;

 private:
  std::optional<platform::GlobRule> rule_;
};

// Compiles `pattern`; the error is the compiler's text.
[[nodiscard]] std::expected<GlobMatcher, std::string> build_glob_matcher(std::string_view pattern);

// An explicit file text as a normalized root-relative path ('\' read as '/',
// empty and "." components dropped); NUL, "", a leading '/', ':' or ".." are
// refused with FileInvalidPath carrying the text unchanged.
[[nodiscard]] FingerprintResult<std::string> normalize_fingerprint_file_path(std::string_view text);

// The resolution proper over `root`.
[[nodiscard]] FingerprintResult<std::vector<FingerprintInputFile>> collect_fingerprint_inputs(
    const std::string& root, const std::vector<std::string>& includes, const std::vector<std::string>& files);

// Lists the Python files the exception-hierarchy analysis reads under a
// configuration whose root is `root` (root-relative paths), or the rendered
// discovery failure. Supplied by the analyzer.
using HierarchyInputLister =
    std::function<std::expected<std::vector<std::string>, std::string>(const core::RunConfig&)>;

// The fingerprint inputs of a configuration: `fingerprint_files`, plus the
// exception-hierarchy inputs when that operator is selected (sorted, unique),
// then `collect_fingerprint_inputs`.
[[nodiscard]] FingerprintResult<std::vector<FingerprintInputFile>> resolve_fingerprint_inputs(
    const core::RunConfig& config, const HierarchyInputLister& hierarchy_inputs);

enum class FingerprintComparison : std::uint8_t { equal, differ };

// Resolves the configuration again with its root (and selection root) set to
// `directory` and compares with the recorded `fingerprint_inputs`: paths
// component-wise, hashes exactly.
[[nodiscard]] FingerprintResult<FingerprintComparison> compare_fingerprint_inputs_at(
    const core::RunConfig& config, const std::string& directory, const HierarchyInputLister& hierarchy_inputs);

}  // namespace zorbek::cli::target
