/*
 * Keeps one scratch file in the temporary directory, splits an input in two and aborts the process
 * on a fault. The file's name is fixed at construction and holds the process id, which keeps
 * parallel processes apart. Each write first clears what earlier ones left, then creates the file
 * anew; the destructor clears a last time.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zorbek::fuzz {

namespace fs = std::filesystem;

ScratchFile::ScratchFile(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  directory_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  name_ = "zorbek-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name);
  path_ = (fs::path(directory_) / name_).string();
}

ScratchFile::~ScratchFile() { clear(); }

// Matches by prefix, so name.tmp and .name.tmp go too. File system errors end the walk or are
// skipped without a throw, which the destructor relies on.
void ScratchFile::clear() const {
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(name_) || entry.starts_with("." + name_)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void ScratchFile::write(std::string_view bytes) const {
  clear();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fault("cannot create the scratch file " + path_);
  }
  while (!bytes.empty()) {
    // May take fewer bytes than asked; the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      fault("cannot write the scratch file " + path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Both parts are views into input's bytes, which must outlive them. The first separator decides:
// "a\n----\nb" gives "a\n" and "b", and "----\nb" gives an empty part and "b".
std::pair<std::string_view, std::string_view> split_two(std::string_view input) {
  constexpr std::string_view separator = "\n----\n";
  if (input.starts_with(separator.substr(1))) {
    return {std::string_view(), input.substr(separator.size() - 1)};
  }
  const std::size_t at = input.find(separator);
  if (at == std::string_view::npos) {
    return {input, std::string_view()};
  }
  return {input.substr(0, at + 1), input.substr(at + separator.size())};
}

void fault(std::string_view what) {
  std::fprintf(stderr, "fuzz fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zorbek::fuzz
