#include "cli/analysis/hierarchy_inputs.hpp"

#include "cli/target/discovery.hpp"

namespace zorbek::cli::analysis {
namespace {

constexpr std::size_t k_hierarchy_discovery_files = 4096;

}  // namespace

std::expected<std::vector<std::string>, std::string> exception_hierarchy_input_paths(const core::RunConfig& config) {
  core::Selection whole_project;
  whole_project.root = config.root;
  whole_project.includes = config.selection.includes;
  whole_project.excludes = config.selection.excludes;
  const target::DiscoveryLimit limit{k_hierarchy_discovery_files, [] { return false; }};
  auto discovered = target::discover_python_files(whole_project, limit);
  if (!discovered) {
    return std::unexpected("analyzer.exception_hierarchy: " + discovered.error().display());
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

}  // namespace zorbek::cli::analysis
