/*
 * Turns a project's Python files into one exception hierarchy summary, and lists those same files
 * for fingerprinting. Gathering runs in a fixed order: a cache lookup, discovery of the paths,
 * bounded reading and decoding, the module paths among the fingerprint inputs, then the
 * preparation, whose result goes into the request's cache. The two listing functions stop after
 * discovery and go through the same helper, so the list and the gathering follow the same
 * selection. Failures travel as plain message strings, and only a successful summary is cached.
 */
#include "cli/analysis/hierarchy_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/analysis/analyzer_error.hpp"
#include "cli/log/log.hpp"
#include "cli/target/discovery.hpp"
#include "cli/target/paths.hpp"
#include "cli/workspace/worker_files.hpp"
#include "core/source_encoding.hpp"
#include "discovery/analysis_error.hpp"
#include "discovery/hierarchy_prepare.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::analysis {
namespace {

// This cap is handed to discovery itself, so it applies before the files that are not Python are
// dropped.
constexpr std::size_t k_hierarchy_discovery_files = 4096;
constexpr std::uint64_t k_total_decoded_limit = 64ULL * 1024 * 1024;
constexpr std::uint64_t k_file_limit = 16ULL * 1024 * 1024;
constexpr std::size_t k_prepared_input_limit = 65536;

using Summary = discovery::ExceptionHierarchySummary;
using Failure = std::unexpected<std::string>;

// The selection's sources are left unset on purpose: the hierarchy covers the project, not just
// the targets being mutated. A discovery failure gets the analyzer code as a prefix here, while
// the later steps return their message without it.
std::expected<std::vector<std::string>, std::string> discover_inputs(const ExceptionHierarchyRequest& request,
                                                                     std::function<bool()> cancelled) {
  core::Selection whole_project;
  whole_project.root = request.root;
  whole_project.includes = request.includes;
  whole_project.excludes = request.excludes;
  const target::DiscoveryLimit limit{k_hierarchy_discovery_files, std::move(cancelled)};
  auto discovered = target::discover_python_files(whole_project, limit);
  if (!discovered) {
    return Failure(std::string(k_code_exception_hierarchy) + ": " + discovered.error().display());
  }
  std::vector<std::string> paths;
  paths.reserve(discovered->size());
  for (target::DiscoveredFile& file : *discovered) {
    if (file.is_python) {
      paths.push_back(std::move(file.path));
    }
  }
  return paths;
}

// Only Python files take part in module naming: a fingerprint input such as
// errors.json must not claim the module name errors.
bool names_a_module(std::string_view path) {
  // The name is what follows the last slash: "pkg/errors.py" gives "errors.py" and passes,
  // "errors.json" does not, and a path ending in a slash gives an empty name and is refused.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !name.empty() && name.ends_with(".py");
}

// Reads the files in the order given and stops at the first failure, so a result holds either
// every path or none. Cancellation is polled once per file, before its read.
std::expected<std::vector<discovery::HierarchyInput>, std::string> read_inputs(
    const ExceptionHierarchyRequest& request, const std::vector<std::string>& paths,
    const discovery::AnalysisCancellation& cancel) {
  auto root = workspace::open_worker_root(request.root);
  if (!root) {
    return Failure(workspace::workspace_error_message(root.error()));
  }
  std::vector<discovery::HierarchyInput> inputs;
  inputs.reserve(paths.size());
  std::uint64_t remaining = k_total_decoded_limit;
  for (const std::string& path : paths) {
    if (cancel.cancelled()) {
      return Failure(std::string(k_code_cancelled));
    }
    // The bound shrinks as the total is used up: after 60 MiB of decoded text only 4 MiB remain,
    // so the next read is bounded by 4 MiB instead of 16.
    auto read = workspace::worker_root_read_file_bounded(*root, path, std::min(remaining, k_file_limit));
    if (!read) {
      return Failure(fmt::format("{}: {}", path, workspace::workspace_error_message(read.error())));
    }
    // A missing file is a successful read of its own kind, not an error, so it needs this separate
    // test; a file can vanish between discovery and reading.
    if (read->kind == workspace::WorkerFileRead::Kind::Missing) {
      return Failure(fmt::format("{}: {}", path, k_file_not_found_message));
    }
    // The hash is taken over the raw bytes, as the recorded ones are, so this must come before the
    // bytes are moved out below. A file absent from the recorded inputs, such as one created
    // since, fails just like a changed one.
    if (request.fingerprint_inputs) {
      const auto recorded = request.fingerprint_inputs->find(path);
      if (recorded == request.fingerprint_inputs->end() || recorded->second != util::blake3_hex(read->bytes)) {
        return Failure(fmt::format("{}: exception hierarchy input changed after fingerprint preparation", path));
      }
    }
    auto decoded = core::decode_python_source(read->bytes);
    if (!decoded) {
      return Failure(fmt::format("{}: {}", path, core::source_decode_error_display(decoded.error())));
    }
    // Decoding can lengthen a file, so the bound on the read is not enough: a Latin-1 byte above
    // 0x7F takes two bytes in UTF-8, and 10 MiB of them become 20 MiB.
    if (decoded->text.size() > k_file_limit) {
      return Failure(fmt::format("{}: decoded source byte limit exceeded", path));
    }
    // This has to precede the subtraction, which is unsigned and would wrap to a huge allowance.
    if (decoded->text.size() > remaining) {
      return Failure(std::string("exception hierarchy total decoded source byte limit exceeded"));
    }
    remaining -= decoded->text.size();
    // The decoded text is the bytes themselves unless decoding transcoded it.
    std::string text;
    // The decoded text is a view, so its buffer is moved only when the view starts at that
    // buffer's beginning; a view that starts further in is copied. The size was charged above
    // because the view must not be used once its buffer has moved.
    if (decoded->text.data() == read->bytes.data() && decoded->text.size() == read->bytes.size()) {
      text = std::move(read->bytes);
    } else if (!decoded->owned_text.empty() && decoded->text.data() == decoded->owned_text.data()) {
      text = std::move(decoded->owned_text);
    } else {
      text = std::string(decoded->text);
    }
    inputs.push_back(discovery::HierarchyInput{path, std::move(text)});
  }
  return inputs;
}

// Without fingerprint inputs the list is empty, which is not a failure. The paths come out in the
// map's own order.
std::expected<std::vector<discovery::ModulePath>, std::string> prepared_input_paths(
    const ExceptionHierarchyRequest& request) {
  std::vector<discovery::ModulePath> out;
  if (!request.fingerprint_inputs) {
    return out;
  }
  for (const auto& [path, hash] : *request.fingerprint_inputs) {
    if (!names_a_module(path)) {
      continue;
    }
    // Tested before the append, and only for module files: 65536 of them are accepted and one more
    // fails.
    if (out.size() == k_prepared_input_limit) {
      return Failure(std::string("exception hierarchy prepared input limit exceeded"));
    }
    out.push_back(path);
  }
  return out;
}

}  // namespace

// The cache must never be null, since the gathering locks it without a test.
ExceptionHierarchyRequest new_hierarchy_request(std::string root) {
  ExceptionHierarchyRequest request;
  request.root = std::move(root);
  request.search_roots = {std::string()};
  request.cache = std::make_shared<HierarchyCache>();
  return request;
}

std::optional<ExceptionHierarchyRequest> build_hierarchy_request(const core::RunConfig& config) {
  if (!core::operator_set_contains(config.operators, core::MutationOperator::exception_hierarchy)) {
    return std::nullopt;
  }
  ExceptionHierarchyRequest request = new_hierarchy_request(config.root);
  // A path that cannot be made relative to the root is skipped silently. Import roots that become
  // "src" and "lib", followed by sources "src" and "tests", give "", "src", "lib", "tests"; the
  // order matters because it is the precedence.
  auto add_root = [&](const std::string& path) {
    auto relative = target::target_root_relative_path(config.root, path);
    if (relative && std::ranges::find(request.search_roots, *relative) == request.search_roots.end()) {
      request.search_roots.push_back(std::move(*relative));
    }
  };
  for (const std::string& path : config.import_roots) {
    add_root(path);
  }
  for (const std::string& path : config.selection.sources) {
    add_root(path);
  }
  request.includes = config.selection.includes;
  request.excludes = config.selection.excludes;
  // With no inputs the pointer stays null, which turns the change check off; an empty map would
  // instead make every file read fail. If a path is listed twice, its last hash wins.
  if (!config.fingerprint_inputs.empty()) {
    auto inputs = std::make_shared<PreparedFingerprintInputs>();
    for (const core::FingerprintInputFile& file : config.fingerprint_inputs) {
      inputs->insert_or_assign(file.path, file.hash);
    }
    request.fingerprint_inputs = std::move(inputs);
  }
  return request;
}

std::expected<std::shared_ptr<const Summary>, std::string> exception_hierarchy_inputs(
    const ExceptionHierarchyRequest& request, const discovery::AnalysisCancellation& cancel) {
  if (cancel.cancelled()) {
    return Failure(std::string(k_code_cancelled));
  }
  {
    // The scope ends the lock before the slow work, so two callers that both find the cache empty
    // will both gather.
    const std::lock_guard lock(request.cache->mutex);
    if (request.cache->summary) {
      return request.cache->summary;
    }
  }
  auto paths = discover_inputs(request, [cancel] { return cancel.cancelled(); });
  if (!paths) {
    return Failure(std::move(paths).error());
  }
  auto inputs = read_inputs(request, *paths, cancel);
  if (!inputs) {
    return Failure(std::move(inputs).error());
  }
  auto prepared = prepared_input_paths(request);
  if (!prepared) {
    return Failure(std::move(prepared).error());
  }
  std::string failing_module;
  // On failure the preparation may report the module at fault through the last argument; an empty
  // name means there is none to tell.
  auto summary =
      discovery::prepare_exception_hierarchy(*inputs, request.search_roots, *prepared, cancel, &failing_module);
  if (!summary) {
    // The module that failed the preparation is named in the debug log; a
    // module nested too deep is named in the message too, since the user
    // must find it among every module of the project, targets or not.
    std::string message = discovery::exception_hierarchy_error_text(summary.error());
    if (!failing_module.empty()) {
      const std::string error = discovery::exception_hierarchy_error_debug(summary.error());
      log::debug(log::k_analyzer_target, log::Span(), "exception hierarchy preparation failed on a module",
                 {{"path", failing_module}, {"error", error}});
      if (summary.error().kind == discovery::ExceptionHierarchyError::Kind::DepthExceeded) {
        message = failing_module + ": " + message;
      }
    }
    // Nothing is stored on failure, so the next call with this request gathers everything again.
    return Failure(std::move(message));
  }
  auto shared = std::make_shared<const Summary>(std::move(*summary));
  // When two callers gathered at once, the later store replaces the earlier summary; whoever holds
  // the earlier one keeps it alive through its shared pointer.
  const std::lock_guard lock(request.cache->mutex);
  request.cache->summary = shared;
  return shared;
}

// The callback never cancels, so this walk ends only by finishing or by a discovery failure, the
// file cap included.
std::expected<std::vector<std::string>, std::string> hierarchy_request_input_paths(
    const ExceptionHierarchyRequest& request) {
  return discover_inputs(request, [] { return false; });
}

// A disabled operator gives an empty list, so callers need not tell it apart from a project
// without Python files.
std::expected<std::vector<std::string>, std::string> exception_hierarchy_input_paths(const core::RunConfig& config) {
  std::optional<ExceptionHierarchyRequest> request = build_hierarchy_request(config);
  if (!request) {
    return std::vector<std::string>{};
  }
  return hierarchy_request_input_paths(*request);
}

}  // namespace zorbek::cli::analysis
