#pragma once
// The inputs of the project-wide exception hierarchy: what the preparation
// needs from the configuration (the request), the gathering of every Python
// file of the project under byte limits into a prepared summary that the
// request's cache keeps, and the list of the same files for fingerprint
// preparation, so that a plan made with `exception_hierarchy` is refused
// once any of them changes.
//
// Files are discovered as target discovery does (ignore rules, workspace
// policy, the selection's include and exclude patterns), capped at 4096,
// read through the project root without following links, at most 16 MiB
// per file and 64 MiB of decoded text in all.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/run_config.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/hierarchy_summary.hpp"

namespace zorbek::cli::analysis {

// The summary prepared for a request, shared by every copy of the request:
// the first successful gathering fills it, later ones reuse it. The lock is
// held only to look up and to store, never while files are read.
struct HierarchyCache {
  std::mutex mutex;
  std::shared_ptr<const discovery::ExceptionHierarchySummary> summary;
};

// Root-relative path -> lowercase hexadecimal BLAKE3 of the file's bytes.
using PreparedFingerprintInputs = std::map<std::string, std::string, discovery::ModulePathLess>;

struct ExceptionHierarchyRequest {
  std::string root;
  // Root-relative, without duplicates, the project root ("") first: the
  // import roots the preparation names modules under, in precedence order.
  std::vector<std::string> search_roots;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  // Present when the configuration carries fingerprint inputs: then every
  // file read must be one of them, unchanged.
  std::shared_ptr<const PreparedFingerprintInputs> fingerprint_inputs;
  std::shared_ptr<HierarchyCache> cache;
};

// A request for `root` alone: search roots [""], a fresh cache, nothing else.
[[nodiscard]] ExceptionHierarchyRequest new_hierarchy_request(std::string root);

// The request of a configuration: none unless `exception_hierarchy` is
// enabled; the search roots are the project root, then the configured import
// roots, then the selection's source roots (each made root-relative; one
// outside the root, or a repeat, is left out); the selection's include and
// exclude patterns; the configuration's fingerprint inputs. `plan` and
// `run` both build their request here.
[[nodiscard]] std::optional<ExceptionHierarchyRequest> build_hierarchy_request(const core::RunConfig& config);

// The summary of the request's project: the cached one, or one gathered and
// prepared now (and cached). The failure is the message of the analyzer
// error "analyzer.exception_hierarchy".
[[nodiscard]] std::expected<std::shared_ptr<const discovery::ExceptionHierarchySummary>, std::string>
exception_hierarchy_inputs(const ExceptionHierarchyRequest& request, const discovery::AnalysisCancellation& cancel);

// The files `exception_hierarchy_inputs` reads for the request, in discovery
// order, or "analyzer.exception_hierarchy: " and the discovery error's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> hierarchy_request_input_paths(
    const ExceptionHierarchyRequest& request);

// The same for a configuration (the lister fingerprint preparation takes):
// its request's files, or none when `exception_hierarchy` is not enabled.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> exception_hierarchy_input_paths(
    const core::RunConfig& config);

}  // namespace zorbek::cli::analysis
