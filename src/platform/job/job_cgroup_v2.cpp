/*
 * Finds a cgroup v2 directory under which groups with memory and process limits can be made, and
 * then sets, reads and enforces those limits. The probe at the end picks the directory and may
 * move this process into a new leaf group to make it usable. The flavor object keeps no state:
 * each call gets its group's directories, and only the first is used, as v2 has a single
 * hierarchy. A process group is configured after the leaf below it exists, then asked which limit
 * was hit, and killed by directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/job/job_internal.hpp"
#include "util/uuid.hpp"

namespace zorbek::platform::job_detail {
namespace {

// Matches whole words only, so a hit inside a longer name is passed over and the search goes on
// behind it. In "cpu memory\n", "memory" is found at 4, with a space at 3 and the newline at 10,
// so it counts. The word must not be empty, or the search could not advance.
bool lists_word(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  while ((at = text.find(word, at)) != std::string_view::npos) {
    bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
    std::size_t end = at + word.size();
    bool ends = end == text.size() || text[end] == ' ' || text[end] == '\n';
    if (starts && ends) {
      return true;
    }
    at = end;
  }
  return false;
}

// A file that cannot be read counts as not enabled, so the probe moves on instead of failing.
bool enables_memory_and_pids(const std::string& dir, std::string_view file) {
  auto text = read_file(join_path(dir, file), "read cgroup controllers");
  return text && lists_word(*text, "memory") && lists_word(*text, "pids");
}

// A group can be made under `dir` and gets the limit files.
bool can_create_limited_group(const std::string& dir) {
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    return false;
  }
  // The pid and the random part keep probes running at the same time from colliding on one name.
  auto probe = join_path(dir, fmt::format("zorbek-probe-{}-{}", ::getpid(), uuid->substr(0, 8)));
  if (::mkdir(probe.c_str(), 0755) != 0) {
    return false;
  }
  // The kernel puts memory.max and pids.max in a child only when its parent hands those
  // controllers down, so their presence is the proof; a successful mkdir alone is not.
  bool usable = file_exists(join_path(probe, "memory.max")) && file_exists(join_path(probe, "pids.max")) &&
                file_exists(join_path(probe, "cgroup.procs"));
  ::rmdir(probe.c_str());
  return usable;
}

class V2Flavor final : public CgroupFlavor {
 public:
  JobMechanism mechanism() const override { return JobMechanism::cgroup_v2; }

  std::expected<void, ResourceError> configure_run_group(const std::vector<std::string>& dirs) const override {
    // Without this write the process groups made below would have no memory.max or pids.max to
    // set.
    return write_file(join_path(dirs[0], "cgroup.subtree_control"), "+memory +pids",
                      "enable run-wide cgroup controllers");
  }

  bool holds_limits(std::size_t) const override { return true; }

  std::expected<void, ResourceError> prepare_process_group(const std::vector<std::string>&) const override {
    return {};
  }

  std::expected<void, ResourceError> configure_process_group(const std::vector<std::string>& dirs,
                                                             const JobLimits& limits) const override {
    const auto& dir = dirs[0];
    // Rounded up front because the same text is compared with what the kernel reads back: with
    // 4096-byte pages, 5000 is written as 8192.
    std::string memory = limits.memory_bytes >= k_memory_unlimited ? std::string("max")
                                                                   : std::to_string(page_rounded(limits.memory_bytes));
    if (auto r = write_file(join_path(dir, "memory.max"), memory, "write memory.max"); !r) {
      return r;
    }
    // Without swap accounting there is no swap to turn off.
    if (auto swap = join_path(dir, "memory.swap.max"); file_exists(swap)) {
      // With swap left on, the group could push pages out and outgrow its memory limit without
      // hitting it.
      if (auto r = write_file(swap, "0", "write memory.swap.max"); !r) {
        return r;
      }
      if (auto r = check_limit(swap, "0", "memory.swap.max"); !r) {
        return r;
      }
    }
    // Makes the OOM killer end the whole group together, not one process of it that leaves the
    // others running half broken.
    if (auto r = write_file(join_path(dir, "memory.oom.group"), "1", "write memory.oom.group"); !r) {
      return r;
    }
    std::string pids = pids_max_text(limits.max_processes);
    if (auto r = write_file(join_path(dir, "pids.max"), pids, "write pids.max"); !r) {
      return r;
    }
    if (auto r = check_limit(join_path(dir, "memory.max"), memory, "memory.max"); !r) {
      return r;
    }
    if (auto r = check_limit(join_path(dir, "memory.oom.group"), "1", "memory.oom.group"); !r) {
      return r;
    }
    return check_limit(join_path(dir, "pids.max"), pids, "pids.max");
  }

  std::expected<LimitHit, ResourceError> read_limit_hit(const std::vector<std::string>& dirs) const override {
    auto memory = read_file(join_path(dirs[0], "memory.events"), "read memory.events");
    if (!memory) {
      return std::unexpected(memory.error());
    }
    auto oom = keyed_counter(*memory, "oom", "memory.events");
    auto oom_kill = keyed_counter(*memory, "oom_kill", "memory.events");
    if (!oom || !oom_kill) {
      return std::unexpected(!oom ? oom.error() : oom_kill.error());
    }
    auto pids = read_file(join_path(dirs[0], "pids.events"), "read pids.events");
    if (!pids) {
      return std::unexpected(pids.error());
    }
    auto max = keyed_counter(*pids, "max", "pids.events");
    if (!max) {
      return std::unexpected(max.error());
    }
    // The group is new for this process: any count is this process's own.
    // It enables no controller below it, so the leaf and whatever a test
    // makes there are charged, limited and counted here.
    if (*oom > 0 || *oom_kill > 0) {
      return LimitHit::memory;
    }
    // Memory wins when both limits were hit: oom 1, oom_kill 0 and max 3 gives memory.
    return *max > 0 ? LimitHit::processes : LimitHit::none;
  }

  const std::string& pids_dir(const std::vector<std::string>& dirs) const override { return dirs[0]; }

  std::expected<bool, ResourceError> kill_group(const std::string& dir) const override {
    auto kill_file = join_path(dir, "cgroup.kill");
    // One write makes the kernel kill the whole subtree, racing forks included. Kernels without
    // this file get the freeze loop, which reaches only the members of this directory.
    if (file_exists(kill_file)) {
      if (auto r = write_file(kill_file, "1", "write cgroup.kill"); !r) {
        return std::unexpected(r.error());
      }
      return wait_group_empty(dir);
    }
    auto freeze_file = join_path(dir, "cgroup.freeze");
    return freeze_kill_loop(
        dir, [&] { return write_file(freeze_file, "1", "freeze cgroup"); },
        [&] { return write_file(freeze_file, "0", "thaw cgroup"); });
  }

  std::expected<void, ResourceError> thaw_group(const std::string& dir) const override {
    return write_file(join_path(dir, "cgroup.freeze"), "0", "thaw cgroup");
  }
};

}  // namespace

const CgroupFlavor& cgroup_v2_flavor() {
  static const V2Flavor flavor;
  return flavor;
}

std::optional<CgroupPlacement> probe_cgroup_v2() {
  auto mount = cgroup_mount("");
  auto own = own_cgroup_path("");
  if (!mount || !own) {
    return std::nullopt;
  }
  // The nearest ancestor (our own group first) that hands memory and pids to
  // its children and lets us make one.
  std::string path = *own;
  for (;;) {
    std::string dir = path == "/" ? *mount : join_path(*mount, path.substr(1));
    // cgroup.subtree_control lists what children receive, while cgroup.controllers, read further
    // down, lists what this group could hand on.
    if (enables_memory_and_pids(dir, "cgroup.subtree_control") && can_create_limited_group(dir)) {
      return CgroupPlacement{JobMechanism::cgroup_v2, {dir}};
    }
    if (path == "/" || path.empty()) {
      break;
    }
    auto slash = path.rfind('/');
    // From "/a/b" the walk goes to "/a", then "/", and ends there.
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  // Our own group may offer the controllers without handing them down: a
  // group with processes cannot, so we move ourselves into a leaf first.
  std::string dir = *own == "/" ? *mount : join_path(*mount, own->substr(1));
  if (!enables_memory_and_pids(dir, "cgroup.controllers")) {
    return std::nullopt;
  }
  auto leaf = join_path(dir, fmt::format("zorbek-self-{}", ::getpid()));
  // A leaf left under the same pid is reused.
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::nullopt;
  }
  if (!write_file(join_path(leaf, "cgroup.procs"), std::to_string(::getpid()), "move into leaf cgroup")) {
    ::rmdir(leaf.c_str());
    return std::nullopt;
  }
  // Must follow the move: outside the root, v2 refuses this write while the group itself still
  // holds processes, ours or others.
  if (!write_file(join_path(dir, "cgroup.subtree_control"), "+memory +pids", "enable cgroup controllers") ||
      !can_create_limited_group(dir)) {
    return std::nullopt;
  }
  // Run groups thus become siblings of our leaf.
  return CgroupPlacement{JobMechanism::cgroup_v2, {dir}};
}

}  // namespace zorbek::platform::job_detail
