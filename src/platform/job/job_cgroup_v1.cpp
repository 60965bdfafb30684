#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "platform/job/job_internal.hpp"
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

  std::expected<void, ResourceError> configure_process_group(const std::vector<std::string>& dirs,
                                                             const JobLimits& limits) const override {
    const auto& memory_dir = dirs[1];
    const auto& pids_dir = dirs[2];
    bool unlimited = limits.memory_bytes >= k_memory_unlimited;
    std::string memory =
        unlimited ? std::string(k_v1_unlimited_text) : std::to_string(page_rounded(limits.memory_bytes));
    auto limit_file = join_path(memory_dir, "memory.limit_in_bytes");
    if (auto r = write_file(limit_file, memory, "write memory.limit_in_bytes"); !r) {
      return r;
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

  std::expected<LimitHit, ResourceError> read_limit_hit(const std::vector<std::string>& dirs) const override {
    auto oom_control = read_file(join_path(dirs[1], "memory.oom_control"), "read memory.oom_control");
    if (!oom_control) {
      return std::unexpected(oom_control.error());
    }
    auto oom_kill = keyed_counter(*oom_control, "oom_kill", "memory.oom_control");
    if (!oom_kill) {
      return std::unexpected(oom_kill.error());
    }
    auto pids = read_file(join_path(dirs[2], "pids.events"), "read pids.events");
    if (!pids) {
      return std::unexpected(pids.error());
    }
    auto max = keyed_counter(*pids, "max", "pids.events");
    if (!max) {
      return std::unexpected(max.error());
    }
    if (*oom_kill > 0) {
      return LimitHit::memory;
    }
    return *max > 0 ? LimitHit::processes : LimitHit::none;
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
