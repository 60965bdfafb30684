#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "platform/job/job_internal.hpp"
#include "util/decimal.hpp"
#include "util/uuid.hpp"

namespace zorbek::platform::job_detail {
namespace {

// Placement order: freezer first (its cgroup.procs and freezer.state drive
// the kill), then memory and pids.
constexpr std::array<std::string_view, 3> k_controllers = {"freezer", "memory", "pids"};
// The kernel stores "no limit" as the largest whole number of pages.
constexpr std::string_view k_v1_unlimited_text = "-1";
// How long a freeze may take before the members are signalled anyway (a
// frozen-in-progress member dies once thawed).
constexpr std::chrono::milliseconds k_freeze_budget{100};
constexpr std::chrono::milliseconds k_freeze_poll_interval{1};
// The run's empty group that stays frozen (see `configure_run_group`).
constexpr std::string_view k_frozen_keeper = "frozen-keeper";

std::expected<void, ResourceError> freeze(const std::string& dir) {
  auto state = join_path(dir, "freezer.state");
  if (auto r = write_file(state, "FROZEN", "freeze cgroup"); !r) {
    return r;
  }
  // Not frozen within the budget is no failure: the members are signalled
  // anyway.
  auto frozen = util::poll_until(job_retry_clock(), k_freeze_budget, k_freeze_poll_interval,
                                 [&state]() -> std::expected<bool, ResourceError> {
                                   auto text = read_file(state, "read freezer.state");
                                   if (!text) {
                                     return std::unexpected(text.error());
                                   }
                                   return text->starts_with("FROZEN");
                                 });
  if (!frozen) {
    return std::unexpected(frozen.error());
  }
  return {};
}

// How often a memory limit below what the group holds already is tried
// again with what it holds then.
constexpr int k_memory_limit_tries = 3;

// Writes a memory limit of `bytes` (whole pages) and returns the text
// written. The group already holds the kernel's memory for the leaf below
// it, which no reclaim gives back, and the kernel refuses a limit below what
// a group holds (EBUSY): its usage is written instead, which leaves a test
// no more than a smaller limit would (any page it then needs is out of
// memory).
std::expected<std::string, ResourceError> write_memory_limit(const std::string& dir, std::uint64_t bytes) {
  const auto limit_file = join_path(dir, "memory.limit_in_bytes");
  std::string text = std::to_string(bytes);
  for (int tries = 0;; ++tries) {
    auto written = write_file(limit_file, text, "write memory.limit_in_bytes");
    if (written) {
      return text;
    }
    if (written.error().error_number != EBUSY || tries == k_memory_limit_tries) {
      return std::unexpected(written.error());
    }
    auto usage = read_file(join_path(dir, "memory.usage_in_bytes"), "read memory.usage_in_bytes");
    if (!usage) {
      return std::unexpected(usage.error());
    }
    std::string_view value = *usage;
    while (value.ends_with('\n')) {
      value.remove_suffix(1);
    }
    auto held = util::parse_unsigned_decimal<std::uint64_t>(value, util::PlusSign::Refused);
    if (!held) {
      return std::unexpected(ResourceError{ResourceError::Kind::InvalidValue, "memory.usage_in_bytes", 0, {}});
    }
    text = std::to_string(std::max(bytes, page_rounded(*held)));
  }
}

// The sum of counter `key` of `file` over `top` and every group below it. A
// group below that is gone by the time it is read (a test removed a group
// it made) counts nothing; every other failure is one.
std::expected<std::uint64_t, ResourceError> tree_counter(const std::string& top, std::string_view file,
                                                         std::string_view key) {
  std::uint64_t sum = 0;
  for (const auto& group : groups_depth_first(top)) {
    auto text = read_file(join_path(group, file), fmt::format("read {}", file));
    if (!text) {
      if (group != top && (text.error().error_number == ENOENT || text.error().error_number == ENODEV)) {
        continue;
      }
      return std::unexpected(text.error());
    }
    auto count = keyed_counter(*text, key, file);
    if (!count) {
      return std::unexpected(count.error());
    }
    sum += *count;
  }
  return sum;
}

class V1Flavor final : public CgroupFlavor {
 public:
  JobMechanism mechanism() const override { return JobMechanism::cgroup_v1; }

  // The first group the v1 freezer holds frozen turns on a switch of the
  // kernel's, and the last one thawed turns it off again: each flip
  // rewrites kernel code on every processor, and that cost every kill of a
  // test (a timeout's, say) paid twice, on our thread and on the tests' cores.
  // An empty group of the run's kept frozen for the whole run keeps the
  // switch on, so a kill only counts up and down. It holds nothing, goes
  // with the run's group, and a run without it only kills more dearly.
  std::expected<void, ResourceError> configure_run_group(const std::vector<std::string>& dirs) const override {
    auto keeper = join_path(dirs[0], k_frozen_keeper);
    if (::mkdir(keeper.c_str(), 0755) == 0) {
      std::ignore = write_file(join_path(keeper, "freezer.state"), "FROZEN", "freeze cgroup");
    }
    return {};
  }

  // The freezer group carries no limit: a test that freezes it (the group it
  // runs in there) stops only itself, which its end thaws.
  bool holds_limits(std::size_t index) const override { return index != 0; }

  // The leaf's memory counts against this group's limit only where the
  // group is hierarchical: always on newer kernels, and on older ones a
  // choice that must be made before its first child.
  std::expected<void, ResourceError> prepare_process_group(const std::vector<std::string>& dirs) const override {
    auto hierarchy = join_path(dirs[1], "memory.use_hierarchy");
    if (check_limit(hierarchy, "1", "memory.use_hierarchy")) {
      return {};
    }
    if (auto r = write_file(hierarchy, "1", "write memory.use_hierarchy"); !r) {
      return r;
    }
    return check_limit(hierarchy, "1", "memory.use_hierarchy");
  }

  std::expected<void, ResourceError> configure_process_group(const std::vector<std::string>& dirs,
                                                             const JobLimits& limits) const override {
    const auto& memory_dir = dirs[1];
    const auto& pids_dir = dirs[2];
    bool unlimited = limits.memory_bytes >= k_memory_unlimited;
    auto limit_file = join_path(memory_dir, "memory.limit_in_bytes");
    std::string memory(k_v1_unlimited_text);
    if (unlimited) {
      if (auto r = write_file(limit_file, memory, "write memory.limit_in_bytes"); !r) {
        return r;
      }
    } else {
      auto written = write_memory_limit(memory_dir, page_rounded(limits.memory_bytes));
      if (!written) {
        return std::unexpected(written.error());
      }
      memory = std::move(*written);
    }
    // With swap accounting the memory-plus-swap limit equal to the memory
    // limit leaves no room for swap.
    if (auto memsw = join_path(memory_dir, "memory.memsw.limit_in_bytes"); file_exists(memsw)) {
      if (auto r = write_file(memsw, memory, "write memory.memsw.limit_in_bytes"); !r) {
        return r;
      }
      if (!unlimited) {
        if (auto r = check_limit(memsw, memory, "memory.memsw.limit_in_bytes"); !r) {
          return r;
        }
      }
    }
    std::string pids = pids_max_text(limits.max_processes);
    if (auto r = write_file(join_path(pids_dir, "pids.max"), pids, "write pids.max"); !r) {
      return r;
    }
    if (!unlimited) {
      if (auto r = check_limit(limit_file, memory, "memory.limit_in_bytes"); !r) {
        return r;
      }
    }
    return check_limit(join_path(pids_dir, "pids.max"), pids, "pids.max");
  }

  // The v1 counters are kept in each group apart: an OOM kill counts in the
  // group of the process it killed, a refused fork (on older kernels) in that
  // of the process that forked, wherever below the limit they were. So the
  // whole tree is read.
  std::expected<LimitHit, ResourceError> read_limit_hit(const std::vector<std::string>& dirs) const override {
    auto oom_kills = tree_counter(dirs[1], "memory.oom_control", "oom_kill");
    if (!oom_kills) {
      return std::unexpected(oom_kills.error());
    }
    auto refused = tree_counter(dirs[2], "pids.events", "max");
    if (!refused) {
      return std::unexpected(refused.error());
    }
    if (*oom_kills > 0) {
      return LimitHit::memory;
    }
    return *refused > 0 ? LimitHit::processes : LimitHit::none;
  }

  const std::string& pids_dir(const std::vector<std::string>& dirs) const override { return dirs[2]; }

  std::expected<bool, ResourceError> kill_group(const std::string& dir) const override {
    return freeze_kill_loop(
        dir, [&] { return freeze(dir); }, [&] { return thaw_group(dir); });
  }

  std::expected<void, ResourceError> thaw_group(const std::string& dir) const override {
    return write_file(join_path(dir, "freezer.state"), "THAWED", "thaw cgroup");
  }
};

}  // namespace

const CgroupFlavor& cgroup_v1_flavor() {
  static const V1Flavor flavor;
  return flavor;
}

std::optional<CgroupPlacement> probe_cgroup_v1() {
  CgroupPlacement placement{JobMechanism::cgroup_v1, {}};
  for (auto controller : k_controllers) {
    auto mount = cgroup_mount(controller);
    auto own = own_cgroup_path(controller);
    if (!mount || !own) {
      return std::nullopt;
    }
    placement.parents.push_back(*own == "/" ? *mount : join_path(*mount, own->substr(1)));
  }
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    return std::nullopt;
  }
  auto name = fmt::format("zorbek-probe-{}-{}", ::getpid(), uuid->substr(0, 8));
  std::vector<std::string> made;
  bool usable = true;
  for (const auto& parent : placement.parents) {
    auto dir = join_path(parent, name);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      usable = false;
      break;
    }
    made.push_back(dir);
  }
  if (usable) {
    usable = file_exists(join_path(made[0], "freezer.state")) &&
             file_exists(join_path(made[1], "memory.limit_in_bytes")) &&
             file_exists(join_path(made[1], "memory.oom_control")) && file_exists(join_path(made[2], "pids.max")) &&
             file_exists(join_path(made[2], "pids.events"));
  }
  for (const auto& dir : made) {
    ::rmdir(dir.c_str());
  }
  if (!usable) {
    return std::nullopt;
  }
  return placement;
}

}  // namespace zorbek::platform::job_detail
