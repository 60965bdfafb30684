/*
 * Walks a directory tree depth first, reading listings with getdents64, and hands the entries that
 * pass the filter, overrides and ignore rules to a visitor. TreeWalk::run opens and reports the
 * root, loads the rules from outside the tree, then starts walk_directory, which for each
 * directory reads the listing, pushes its rules, visits what is kept and descends. All levels
 * share the path buffer `full_` and the rule stack `levels_`, so each one must leave both as it
 * found them.
 */
#include "platform/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/fd/rooted_file.hpp"
#include "platform/walk/git_repository.hpp"

namespace zorbek::platform {
namespace {

// The rules of one ignore source. Sources above the root see the path with
// `prefix` in front; sources below it see the path with `strip` bytes cut.
struct IgnoreLevel {
  IgnoreRules rules;
  // For a walk rooted at "/w/src" with rules from "/w" this is "src/", so "a.c" is tested as
  // "src/a.c". It is empty when the rules are relative to the root or to a directory below it.
  std::string prefix;
  // Length of the owning directory's path below the root, with its '/': rules found in "src/" cut
  // 4 bytes, so "src/a/b" is tested as "a/b".
  std::size_t strip = 0;
};

// Offsets rather than pointers, because `names` may move its storage while the listing is still
// growing. `type` is the kernel's DT_ value.
struct DirEntryRecord {
  std::uint32_t name_offset;
  std::uint32_t name_length;
  unsigned char type;
};

struct DirListing {
  std::string names;
  std::vector<DirEntryRecord> entries;
};

// getdents64 record layout, as the kernel writes it.
struct KernelDirent {
  ino64_t ino;
  off64_t offset;
  unsigned short record_length;
  unsigned char type;
  // Marks where the name begins; the NUL-terminated name runs on within `record_length` bytes.
  char name[1];
};

std::string system_text(int error_number) { return std::strerror(error_number); }

std::string walk_parent_of(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

class TreeWalk {
 public:
  TreeWalk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit)
      : options_(options), visit_(visit) {
    std::string root_text(root.empty() ? std::string_view(".") : root);
    while (root_text.size() > 1 && root_text.back() == '/') {
      root_text.pop_back();
    }
    root_ = root_text;
    // Where root-relative paths start in `full_`: root "src" gives 4, for "src/", and "/" gives 1
    // because it already ends in a slash.
    base_length_ = root_ == "/" ? 1 : root_.size() + 1;
  }

  std::expected<WalkOutcome, WalkError> run() {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(WalkError{root_ + ": " + system_text(errno)});
    }
    UniqueFd root_fd(fd);
    root_fd_ = fd;
    WalkEntry root_entry;
    root_entry.path = root_;
    // The part after the last '/': "b" for "a/b", and empty for "/".
    root_entry.name = std::string_view(root_).substr(root_.rfind('/') == std::string::npos ? 0 : root_.rfind('/') + 1);
    root_entry.kind = EntryKind::directory;
    root_entry.root_fd = fd;
    const WalkStep step = visit_(root_entry);
    if (step == WalkStep::stop) {
      return WalkOutcome::stopped;
    }
    if (step == WalkStep::skip_children) {
      return WalkOutcome::completed;
    }
    // Done only after the visitor has agreed to go on, so a walk stopped or skipped at the root
    // reads no configuration. The root itself never passes through `keep`.
    load_outer_sources();
    full_ = root_ == "/" ? std::string("/") : root_ + "/";
    return walk_directory(fd, 0);
  }

 private:
  using Result = std::expected<WalkOutcome, WalkError>;

  // Ignore sources that lie at or above the root: the global excludes file,
  // info/exclude, then the ignore files of the parents up to the work tree
  // top (or the file system root outside a repository), nearest last.
  void load_outer_sources() {
    if (!options_.parent_ignore_files && !options_.git_info_exclude && !options_.git_global_excludes) {
      return;
    }
    char resolved[PATH_MAX];
    // Climbing cuts the path text at slashes, so links and ".." must be resolved first. If that
    // fails, the walk goes on without outer rules.
    if (::realpath(root_.c_str(), resolved) == nullptr) {
      return;
    }
    const std::string canonical(resolved);
    const std::optional<std::string> top = enclosing_work_tree(canonical);
    std::vector<std::string> chain{canonical};  // root first, then parents up to the top
    // Outside a repository `top` is empty and equals no string, so the climb ends at "/". For root
    // "/w/a/b" and top "/w" the chain is "/w/a/b", "/w/a", "/w".
    for (std::string dir = canonical; dir != "/" && dir != top;) {
      dir = walk_parent_of(dir);
      chain.push_back(dir);
    }
    const auto prefix_from = [&](const std::string& dir) {
      if (dir == canonical) {
        return std::string();
      }
      // Skips `dir` and its slash: "/w" cuts 3 bytes from "/w/a/b", which leaves the prefix
      // "a/b/".
      const std::size_t cut = dir == "/" ? 1 : dir.size() + 1;
      return canonical.substr(cut) + "/";
    };
    const std::string base = top.value_or(canonical);
    std::vector<SkippedInput> skipped;
    // The order of the pushes below sets precedence, since `keep` asks the last level first:
    // global excludes yield to info/exclude, and both yield to the parents' ignore files.
    if (options_.git_global_excludes) {
      std::optional<std::string> path = options_.global_excludes_file;
      if (!path) {
        GlobalExcludes global = global_git_excludes();
        path = std::move(global.path);
        // `skipped` is still empty here, so the assignment loses no earlier record.
        skipped = std::move(global.skipped);
      }
      if (path && !path->empty()) {
        push_outer(read_ignore_input(*path, skipped), prefix_from(base));
      }
    }
    if (options_.git_info_exclude && top) {
      if (auto directories = git_directories(*top, skipped)) {
        push_outer(read_ignore_input(directories->common_dir + "/info/exclude", skipped), prefix_from(*top));
      }
    }
    if (options_.parent_ignore_files) {
      // Runs from the farthest parent down to index 1. Index 0 is the root, whose own ignore files
      // walk_directory loads with its listing.
      for (std::size_t i = chain.size(); i-- > 1;) {
        const std::string& dir = chain[i];
        const std::string stem = dir == "/" ? std::string() : dir;
        std::string text;
        if (options_.gitignore_files) {
          // The added newline keeps an unterminated last line from running into the first line of
          // `.ignore`, whose rules come later and so win.
          text += read_ignore_input(stem + "/.gitignore", skipped).value_or("") + "\n";
        }
        if (options_.dot_ignore_files) {
          text += read_ignore_input(stem + "/.ignore", skipped).value_or("");
        }
        push_outer(std::move(text), prefix_from(dir));
      }
    }
    for (const SkippedInput& input : skipped) {
      report_skipped(input);
    }
  }

  void report_skipped(const SkippedInput& input) const {
    if (options_.on_skipped_input) {
      options_.on_skipped_input(input);
    }
  }

  // An ignore file inside the tree: read without following a link and within
  // the bound; one that cannot be used is reported and counts as empty.
  std::string read_tree_ignore_file(int fd, std::string_view name) {
    auto text = read_bounded_file_at(fd, name, k_max_ignore_input_bytes);
    if (text) {
      return std::move(*text);
    }
    if (text.error().kind != RootedFileError::Kind::not_found) {
      // `full_` still ends in the directory's '/' here, because rules are loaded before any entry
      // name is appended.
      std::string path = full_;
      path.append(name);
      report_skipped(SkippedInput{std::move(path), std::move(text).error().message});
    }
    return {};
  }

  void push_outer(std::optional<std::string> text, std::string prefix) {
    if (!text) {
      return;
    }
    IgnoreRules rules = parse_ignore_text(*text);
    if (!rules.empty()) {
      levels_.push_back(IgnoreLevel{std::move(rules), std::move(prefix), 0});
    }
  }

  std::expected<void, WalkError> read_listing(int fd, DirListing& listing) {
    listing.names.clear();
    listing.entries.clear();
    // Aligned to 8 because records are read in place and begin with 64-bit fields.
    alignas(8) char buffer[32 * 1024];
    while (true) {
      const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(WalkError{directory_path() + ": " + system_text(errno)});
      }
      if (got == 0) {
        return {};
      }
      for (ssize_t offset = 0; offset < got;) {
        const auto* record = reinterpret_cast<const KernelDirent*>(buffer + offset);
        // Records vary in length, so the next one is found only through this field. It is added
        // before the "." and ".." test so that `continue` still moves on.
        offset += record->record_length;
        const std::string_view name(record->name);
        if (name == "." || name == "..") {
          continue;
        }
        listing.entries.push_back(DirEntryRecord{static_cast<std::uint32_t>(listing.names.size()),
                                                 static_cast<std::uint32_t>(name.size()), record->type});
        listing.names.append(name);
      }
    }
  }

  // The directory whose listing is being read: `full_` without its last '/'.
  std::string directory_path() const {
    return full_.size() > 1 && full_.back() == '/' ? full_.substr(0, full_.size() - 1) : full_;
  }

  // Returns true exactly when it pushed a level, which walk_directory must then pop.
  bool load_directory_rules(int fd, const DirListing& listing, std::size_t relative_length) {
    if (!options_.gitignore_files && !options_.dot_ignore_files) {
      return false;
    }
    std::string gitignore;
    std::string dot_ignore;
    // Searching the listing avoids a failed open in each directory that has no ignore file.
    for (const auto& record : listing.entries) {
      const std::string_view name(listing.names.data() + record.name_offset, record.name_length);
      if (options_.gitignore_files && name == ".gitignore") {
        gitignore = read_tree_ignore_file(fd, name);
      } else if (options_.dot_ignore_files && name == ".ignore") {
        dot_ignore = read_tree_ignore_file(fd, name);
      }
    }
    if (gitignore.empty() && dot_ignore.empty()) {
      return false;
    }
    // .ignore rules come last, so they win over .gitignore in one directory.
    IgnoreRules rules = parse_ignore_text(gitignore + "\n" + dot_ignore);
    if (rules.empty()) {
      return false;
    }
    // `relative_length` counts the directory's trailing '/'.
    levels_.push_back(IgnoreLevel{std::move(rules), {}, relative_length});
    return true;
  }

  // The first decisive test wins: filter, overrides, hidden names, ignore rules. A whitelisting
  // override therefore keeps a dot file even with `skip_hidden`, but a "!" rule in an ignore file
  // does not.
  bool keep(WalkEntry& entry) {
    const bool is_directory = entry.kind == EntryKind::directory;
    if (options_.overrides != nullptr && !options_.overrides->empty()) {
      entry.override_verdict = options_.overrides->verdict(entry.relative, is_directory);
    }
    // Runs after the override verdict is stored in the entry, so the filter can consult it; a
    // refusal here beats even a whitelisting override.
    if (options_.filter && !options_.filter(entry)) {
      return false;
    }
    if (entry.override_verdict != IgnoreVerdict::none) {
      return entry.override_verdict == IgnoreVerdict::whitelist;
    }
    if (options_.skip_hidden && entry.name.starts_with('.')) {
      return false;
    }
    // From the innermost directory outwards; the first source that mentions the path decides.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      IgnoreVerdict verdict = IgnoreVerdict::none;
      if (it->prefix.empty()) {
        // `strip` cannot exceed the path length, because a level pushed inside the tree is popped
        // before the walk leaves its directory.
        verdict = it->rules.verdict(entry.relative.substr(it->strip), is_directory);
      } else {
        scratch_.assign(it->prefix).append(entry.relative);
        verdict = it->rules.verdict(scratch_, is_directory);
      }
      if (verdict != IgnoreVerdict::none) {
        return verdict == IgnoreVerdict::whitelist;
      }
    }
    return true;
  }

  // Nullopt when the entry vanished after it was listed.
  std::expected<std::optional<EntryKind>, WalkError> kind_of(int fd, const char* name, unsigned char type) {
    switch (type) {
      case DT_DIR: return EntryKind::directory;
      case DT_REG: return EntryKind::regular;
      case DT_LNK: return EntryKind::symlink;
      // Some file systems do not report a type; fstatat then finds it, without following links, so
      // that a link is still reported as a symlink.
      case DT_UNKNOWN: break;
      default: return EntryKind::other;
    }
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        return std::nullopt;
      }
      return std::unexpected(WalkError{full_ + ": " + system_text(errno)});
    }
    if (S_ISDIR(st.st_mode)) {
      return EntryKind::directory;
    }
    if (S_ISREG(st.st_mode)) {
      return EntryKind::regular;
    }
    return S_ISLNK(st.st_mode) ? EntryKind::symlink : EntryKind::other;
  }

  Result walk_directory(int fd, std::size_t depth) {
    // One listing per depth, reused by sibling directories. Growing a deque at its end keeps
    // references to its elements valid, so the `listing` of each outer call survives the
    // recursion; a vector could move them.
    if (listings_.size() <= depth) {
      listings_.emplace_back();
    }
    DirListing& listing = listings_[depth];
    if (auto read = read_listing(fd, listing); !read) {
      return std::unexpected(std::move(read).error());
    }
    const std::size_t directory_length = full_.size();
    // For root "src", "src/" gives 0 and "src/a/" gives 2, which becomes the `strip` of this
    // directory's rules.
    const std::size_t relative_length = directory_length - base_length_;
    const bool pushed = load_directory_rules(fd, listing, relative_length);
    Result result = WalkOutcome::completed;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const DirEntryRecord record = listing.entries[i];
      // Cuts off whatever the previous entry left behind, including a child directory's '/'.
      full_.resize(directory_length);
      full_.append(listing.names, record.name_offset, record.name_length);
      // Points into `full_`, so it is taken anew after each append and used for openat before the
      // '/' is pushed.
      const char* name = full_.c_str() + directory_length;
      auto kind = kind_of(fd, name, record.type);
      if (!kind) {
        result = std::unexpected(std::move(kind).error());
        break;
      }
      if (!*kind) {
        continue;
      }
      WalkEntry entry;
      entry.path = full_;
      entry.relative = std::string_view(full_).substr(base_length_);
      entry.name = std::string_view(full_).substr(directory_length);
      entry.depth = depth + 1;
      entry.kind = **kind;
      entry.parent_fd = fd;
      entry.root_fd = root_fd_;
      // A directory refused here is never opened, so no rule can bring back anything below it.
      if (!keep(entry)) {
        continue;
      }
      const WalkStep step = visit_(entry);
      if (step == WalkStep::stop) {
        result = WalkOutcome::stopped;
        break;
      }
      if (**kind != EntryKind::directory || step == WalkStep::skip_children) {
        continue;
      }
      // Opened relative to the parent's descriptor and without following a link, so a directory
      // replaced by a symlink after the listing is passed over, not entered.
      const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Saved at once, since building the message could change errno.
        const int error_number = errno;
        if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP) {
          continue;  // replaced or removed since it was listed
        }
        result = std::unexpected(WalkError{full_ + ": " + system_text(error_number)});
        break;
      }
      UniqueFd child_fd(child);
      // The recursive call takes `full_` with its trailing '/' as the start of its own entries'
      // paths.
      full_.push_back('/');
      result = walk_directory(child, depth + 1);
      if (!result || *result == WalkOutcome::stopped) {
        // Errors and stops leave by `break`, not `return`, so the path and rule stack are restored
        // on the way out.
        break;
      }
    }
    full_.resize(directory_length);
    if (pushed) {
      levels_.pop_back();
    }
    return result;
  }

  // Held by reference, so the options and the visitor must outlive the walk; walk_tree keeps the
  // object only for the length of its own call.
  const WalkOptions& options_;
  const WalkVisitor& visit_;
  std::string root_;
  std::size_t base_length_ = 0;
  int root_fd_ = -1;
  std::string full_;
  std::string scratch_;
  std::vector<IgnoreLevel> levels_;
  std::deque<DirListing> listings_;
};

}  // namespace

// Sets the six switches together and leaves overrides, filter and callbacks alone. Returning the
// object allows chaining, and a switch changed afterwards overrides this call.
WalkOptions& WalkOptions::standard_rules(bool on) {
  skip_hidden = on;
  dot_ignore_files = on;
  gitignore_files = on;
  git_info_exclude = on;
  git_global_excludes = on;
  parent_ignore_files = on;
  return *this;
}

std::expected<WalkOutcome, WalkError> walk_tree(std::string_view root, const WalkOptions& options,
                                                const WalkVisitor& visit) {
  TreeWalk walk(root, options, visit);
  return walk.run();
}

}  // namespace zorbek::platform
