/*
 * Confirms on disk that the selected sources exist and that the requested symbols are defined. For
 * symbols, the root is opened once, and each target that names any is read through that
 * descriptor, decoded, parsed and searched for the names. Parsing yields a plain message to which
 * the caller adds the path, while the other helpers build the full error themselves. The first
 * failure ends either check.
 */
#include "cli/target/checks.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "core/source_encoding.hpp"
#include "discovery/parse_module.hpp"
#include "discovery/symbol_definitions.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::target {

TargetResult<void> check_source_roots_exist(const Selection& selection) {
  for (const auto& source : selection.sources) {
    ZORBEK_TRY_ASSIGN(const std::string relative, target_root_relative_path(selection.root, source));
    const std::string root = selection.root.empty() ? std::string(".") : selection.root;
    // A source that is the root itself has an empty relative path, so it is looked up as the root
    // with no slash added.
    const std::string joined = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
      // Kept at once, since building the message strings may itself change errno.
      const int error_number = errno;
      if (error_number == ENOENT) {
        return std::unexpected(TargetError{TargetError::Kind::Discovery, "source " + source + " does not exist"});
      }
      return std::unexpected(TargetError{TargetError::Kind::Discovery,
                                         "cannot inspect source " + source + ": " + std::strerror(error_number)});
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return std::unexpected(
          TargetError{TargetError::Kind::Discovery, "source " + source + " is a " +
                                                        std::string(platform::file_kind_word(st.st_mode)) +
                                                        ", not a directory or regular file"});
    }
  }
  return {};
}

SymbolRequests build_symbol_requests(const Selection& selection) {
  SymbolRequests requests;
  for (const auto& symbol : selection.symbols) {
    // Selections of a.b:C.run and a.c:C.run both land under C.run, so an error about that name
    // lists the two.
    requests[symbol.qualname].push_back(symbol.module + ":" + symbol.qualname);
  }
  return requests;
}

TargetResult<std::string> read_symbol_target_source(int root_fd, const std::string& path) {
  const auto fail = [&](const std::string& reason) {
    return std::unexpected(TargetError{TargetError::Kind::Discovery, path + ": " + reason});
  };
  auto bytes = platform::read_file_at(root_fd, path);
  if (!bytes) {
    // Only a missing file gets wording of its own; other read failures keep the platform's
    // message.
    if (bytes.error().kind == platform::RootedFileError::Kind::not_found) {
      return fail("root-relative file was not found");
    }
    return fail(bytes.error().message);
  }
  auto decoded = core::decode_python_source(*bytes);
  if (!decoded) {
    return fail(core::source_decode_error_display(decoded.error()));
  }
  // The caller gets a string of its own, as the bytes and the decoded result end with this call.
  return std::string(decoded->text);
}

TargetError missing_symbol_error(const std::string& path, const std::string& name, const SymbolRequests& requests) {
  std::string listed;
  // A name without a recorded request still gives an error, with nothing listed after --symbol.
  if (const auto it = requests.find(name); it != requests.end()) {
    for (const auto& request : it->second) {
      listed += (listed.empty() ? "" : ", ") + request;
    }
  }
  return TargetError{TargetError::Kind::Discovery,
                     path + ": symbol definition not found: " + name + " (requested --symbol " + listed + ")"};
}

std::expected<std::set<std::string, std::less<>>, std::string> collect_symbol_definitions(std::string_view text) {
  auto parsed = discovery::parse_python_module_for_symbols(text);
  if (!parsed) {
    if (parsed.error().kind == discovery::ModuleParseError::Kind::InvalidSyntax) {
      return std::unexpected(std::string("invalid Python syntax; cannot validate symbol definitions"));
    }
    return std::unexpected("cannot validate symbol definitions: " +
                           discovery::exception_hierarchy_error_debug(parsed.error().analysis));
  }
  discovery::SymbolDefinitionsVisitor visitor;
  visitor.visit_body(parsed->module->body);
  // The set is moved out because a member of a local object would otherwise be copied on return.
  return std::move(visitor.definitions);
}

TargetResult<void> validate_symbol_targets(const Selection& selection, const std::vector<ResolvedTarget>& targets) {
  // Returning before the root is opened keeps a selection without symbols free of disk access
  // here.
  if (selection.symbols.empty()) {
    return {};
  }
  auto root = platform::open_directory(selection.root);
  if (!root) {
    return std::unexpected(TargetError{TargetError::Kind::Discovery, root.error().message});
  }
  const SymbolRequests requests = build_symbol_requests(selection);
  for (const ResolvedTarget& target : targets) {
    if (target.symbols.empty()) {
      continue;
    }
    ZORBEK_TRY_ASSIGN(const std::string text, read_symbol_target_source(root->get(), target.path));
    auto definitions = collect_symbol_definitions(text);
    if (!definitions) {
      return std::unexpected(TargetError{TargetError::Kind::Discovery, target.path + ": " + definitions.error()});
    }
    for (const std::string& name : target.symbols) {
      // The whole qualified name has to match: a request for run is not met by a definition
      // recorded as C.run.
      if (!definitions->contains(name)) {
        return std::unexpected(missing_symbol_error(target.path, name, requests));
      }
    }
  }
  return {};
}

}  // namespace zorbek::cli::target
