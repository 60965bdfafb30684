/*
 * Makes a uniquely named directory, reads and writes files by paths relative to it, and deletes
 * the whole tree at the end.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <system_error>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zorbek::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zorbek-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into a code because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Tests may leave read-only directories behind; give write permission back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows links, so a link is skipped lest its target outside the tree be
    // changed. A directory gets its permissions before the increment that enters it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view relative, std::string_view contents) const {
  // `relative` must not be absolute: joining an absolute path would drop the temporary directory.
  fs::path target = path_ / fs::path(relative);
  write_file(target, contents);
  return target;
}

std::string TempDir::read(std::string_view relative) const { return read_file(path_ / fs::path(relative)); }

}  // namespace zorbek::testing
