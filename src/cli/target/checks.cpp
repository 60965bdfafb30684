#include "cli/target/checks.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/walk/rooted_file.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::target {

TargetResult<void> check_source_roots_exist(const Selection& selection) {
  for (const auto& source : selection.sources) {
    ZORBEK_TRY_ASSIGN(const std::string relative, target_root_relative_path(selection.root, source));
    const std::string root = selection.root.empty() ? std::string(".") : selection.root;
    const std::string joined = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
      const int error_number = errno;
      if (error_number == ENOENT) {
        return std::unexpected(TargetError{TargetError::Kind::Discovery, "source " + source + " does not exist"});
      }
      return std::unexpected(TargetError{TargetError::Kind::Discovery,
                                         "cannot inspect source " + source + ": " + std::strerror(error_number)});
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return std::unexpected(TargetError{TargetError::Kind::Discovery,
                                         "source " + source + " is a " +
                                             std::string(platform::file_kind_word(st.st_mode)) +
                                             ", not a directory or regular file"});
    }
  }
  return {};
}

}  // namespace zorbek::cli::target
