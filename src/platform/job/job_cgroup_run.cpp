// The run-wide group and the per-process groups of both cgroup hierarchies;
// what differs between them is behind `CgroupFlavor`.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "platform/fd/unique_fd.hpp"
#include "platform/job/job_internal.hpp"

namespace zorbek::platform::job_detail {

std::uint64_t page_rounded(std::uint64_t bytes) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

std::string pids_max_text(std::uint32_t max_processes) {
  const std::uint64_t cap = task_cap(max_processes);
  return cap >= k_pids_max_ceiling ? std::string("max") : std::to_string(cap);
}

std::expected<void, ResourceError> check_limit(const std::string& path, std::string_view expected,
                                               std::string_view name) {
  auto text = read_file(path, "read back cgroup limit");
  if (!text) {
    return std::unexpected(text.error());
  }
  std::string_view value = *text;
  while (value.ends_with('\n')) {
    value.remove_suffix(1);
  }
  if (value != expected) {
    return std::unexpected(ResourceError{ResourceError::Kind::InvalidValue, std::string(name), 0, {}});
  }
  return {};
}

const CgroupFlavor& cgroup_flavor(JobMechanism mechanism) {
  return mechanism == JobMechanism::cgroup_v1 ? cgroup_v1_flavor() : cgroup_v2_flavor();
}

namespace {

struct CgroupRunState {
  const CgroupFlavor* flavor = nullptr;
  ChildIsolation isolation = ChildIsolation::none;
  std::vector<std::string> dirs;
  std::mutex lock;
  bool closed = false;
  bool terminated = false;
};

// Whether a group a walk found is gone since `failure` met it: its own job,
// the run's end or the test that made it removed it meanwhile, and it holds
// no process. A removed group's files answer ENODEV while its directory can
// still be found for a moment, so that answer alone says it is gone.
bool gone(const std::string& group, const ResourceError& failure) {
  if (failure.kind == ResourceError::Kind::OsCall && failure.error_number == ENODEV) {
    return true;
  }
  struct stat status {};
  return ::stat(group.c_str(), &status) != 0 && errno == ENOENT;
}

std::expected<bool, ResourceError> kill_tree_once(const CgroupFlavor& flavor, const std::string& dir) {
  bool empty = true;
  for (const auto& group : groups_depth_first(dir)) {
    auto killed = flavor.kill_group(group);
    if (!killed) {
      if (gone(group, killed.error())) {
        continue;
      }
      return killed;
    }
    empty = empty && *killed;
  }
  return empty;
}

// Kills every group below (and including) `dir` of the first hierarchy.
// Members that outlive the kill may be held by a freezer that a test set
// on a group of the tree, or on `frozen_above` (the run's group, above a
// test's): each is thawed, from the top down, and the tree killed again.
// That costs nothing where no test froze anything.
std::expected<bool, ResourceError> kill_tree(const CgroupFlavor& flavor, const std::string& dir,
                                             const std::string* frozen_above = nullptr) {
  auto empty = kill_tree_once(flavor, dir);
  if (!empty || *empty) {
    return empty;
  }
  if (frozen_above != nullptr) {
    std::ignore = flavor.thaw_group(*frozen_above);
  }
  auto groups = groups_depth_first(dir);
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    std::ignore = flavor.thaw_group(*group);
  }
  return kill_tree_once(flavor, dir);
}

std::expected<void, ResourceError> make_groups(const std::vector<std::string>& parents, const std::string& name,
                                               std::vector<std::string>& made, std::string_view operation) {
  for (const auto& parent : parents) {
    auto dir = join_path(parent, name);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      int error_number = errno;
      for (const auto& undo : made) {
        ::rmdir(undo.c_str());
      }
      made.clear();
      return std::unexpected(resource_os_error(operation, error_number));
    }
    made.push_back(dir);
  }
  return {};
}

// Removes the leaves made below `dirs` (a hierarchy without one holds the
// group itself in `leaves`).
void remove_leaves(const std::vector<std::string>& dirs, const std::vector<std::string>& leaves) {
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (leaves[i] != dirs[i]) {
      std::ignore = remove_groups(leaves[i]);
    }
  }
}

// The groups a test runs in, one per hierarchy: a leaf below each of `dirs`
// that carries a limit, the group itself for the others.
std::expected<void, ResourceError> make_leaves(const CgroupFlavor& flavor, const std::vector<std::string>& dirs,
                                               std::vector<std::string>& leaves) {
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!flavor.holds_limits(i)) {
      leaves.push_back(dirs[i]);
      continue;
    }
    auto leaf = join_path(dirs[i], k_test_leaf);
    if (::mkdir(leaf.c_str(), 0755) != 0) {
      int error_number = errno;
      remove_leaves(dirs, leaves);
      leaves.clear();
      return std::unexpected(resource_os_error("create test cgroup", error_number));
    }
    leaves.push_back(std::move(leaf));
  }
  return {};
}

// The processes of a group and its sub-groups in the first hierarchy.
std::expected<std::uint64_t, ResourceError> count_processes(const std::string& dir) {
  std::uint64_t count = 0;
  for (const auto& group : groups_depth_first(dir)) {
    auto pids = read_procs(group);
    if (!pids) {
      if (gone(group, pids.error())) {
        continue;
      }
      return std::unexpected(pids.error());
    }
    count += pids->size();
  }
  return count;
}

class CgroupProcessJob final : public ProcessJob {
 public:
  CgroupProcessJob(std::shared_ptr<CgroupRunState> run, std::vector<std::string> dirs, std::vector<std::string> leaves,
                   std::uint32_t max_processes, UniqueFd tasks, std::vector<UniqueFd> entries)
      : run_(std::move(run)),
        dirs_(std::move(dirs)),
        leaves_(std::move(leaves)),
        max_processes_(max_processes),
        // An isolated test's first process is our init, none of the test's.
        uncounted_(run_->isolation == ChildIsolation::none ? 0 : 1),
        tasks_(std::move(tasks)),
        entries_(std::move(entries)) {}

  ~CgroupProcessJob() override {
    // A group a termination left empty stays empty: nothing of it is left
    // to start a process there.
    if (!emptied_) {
      std::ignore = kill_tree(*run_->flavor, dirs_[0], &run_->dirs[0]);
    }
    // The leaves first: each group above goes with one rmdir then.
    remove_leaves(dirs_, leaves_);
    for (const auto& dir : dirs_) {
      std::ignore = remove_groups(dir);
    }
  }

  void prepare(SpawnRequest& request) const override {
    request.session = SessionMode::own_session;
    request.isolation = run_->isolation;
    request.entered_groups.clear();
    for (const auto& entry : entries_) {
      request.entered_groups.push_back(entry.get());
    }
    request.count_left_up_to = max_processes_;
  }

  void note_left_behind(std::uint32_t processes) override {
    if (processes > max_processes_) {
      breached_ = true;
    }
  }

  std::expected<void, ResourceError> attach(pid_t pid) override {
    if (pid <= 0) {
      return std::unexpected(ResourceError{ResourceError::Kind::MissingProcessId, {}, 0, {}});
    }
    // Under the run-wide lock: a termination either sees this member or
    // refuses it.
    std::lock_guard guard(run_->lock);
    if (run_->closed) {
      return std::unexpected(ResourceError{ResourceError::Kind::BackendClosed, {}, 0, {}});
    }
    if (!entries_.empty()) {
      // The child entered every group itself, in the held-child program,
      // before it said it runs (or it gave up, and says so on release).
      entries_.clear();
      return {};
    }
    for (const auto& leaf : leaves_) {
      if (auto r = write_file(join_path(leaf, "cgroup.procs"), std::to_string(pid), "attach process to cgroup"); !r) {
        return r;
      }
    }
    return {};
  }

  std::expected<LimitHit, ResourceError> classify() override {
    auto hit = run_->flavor->read_limit_hit(dirs_);
    if (!hit || *hit != LimitHit::none) {
      return hit;
    }
    // What the root left behind counts too: children forked between two
    // polls are still there.
    if (auto exceeded = process_limit_exceeded(); !exceeded) {
      return std::unexpected(exceeded.error());
    }
    return breached_ ? LimitHit::processes : LimitHit::none;
  }

  std::expected<bool, ResourceError> process_limit_exceeded() override {
    // Every process is at least one task, and the task count covers the
    // sub-groups too: while it is within the limit, so are the processes,
    // and the listing of members (which costs an open per group) is only
    // needed past it (a pool of threads, or a breach).
    auto tasks = reread_counter(tasks_.get(), "pids.current");
    if (!tasks) {
      return std::unexpected(tasks.error());
    }
    if (*tasks <= max_processes_ + uncounted_) {
      return false;
    }
    auto count = count_processes(dirs_[0]);
    if (!count) {
      return std::unexpected(count.error());
    }
    if (*count > max_processes_ + uncounted_) {
      breached_ = true;
      return true;
    }
    return false;
  }

  std::expected<bool, ResourceError> terminate() override {
    auto empty = kill_tree(*run_->flavor, dirs_[0], &run_->dirs[0]);
    emptied_ = empty && *empty;
    return empty;
  }

  std::expected<bool, ResourceError> query_empty() override {
    for (const auto& group : groups_depth_first(dirs_[0])) {
      auto pids = read_procs(group);
      if (!pids) {
        if (gone(group, pids.error())) {
          continue;
        }
        return std::unexpected(pids.error());
      }
      if (!pids->empty()) {
        return false;
      }
    }
    return true;
  }

 private:
  std::shared_ptr<CgroupRunState> run_;
  std::vector<std::string> dirs_;    // the groups of the limits, one per hierarchy
  std::vector<std::string> leaves_;  // the test's group in each hierarchy
  std::uint32_t max_processes_;
  std::uint64_t uncounted_;
  UniqueFd tasks_;  // pids.current, read again on every poll
  // Each leaf's `tasks`, for a spawn whose child enters them itself; empty
  // where the child is placed by pid instead.
  std::vector<UniqueFd> entries_;
  bool breached_ = false;
  bool emptied_ = false;  // the last termination left the group empty
};

// The `tasks` files through which a v1 child moves itself into each of its
// groups: only a thread moving itself is spared the machine-wide lock of a
// move by pid. Where one cannot be opened, none is used, and the child is
// placed by pid. A v2 group takes whole processes only.
std::vector<UniqueFd> self_entries(JobMechanism mechanism, const std::vector<std::string>& dirs) {
  std::vector<UniqueFd> entries;
  if (mechanism != JobMechanism::cgroup_v1) {
    return entries;
  }
  for (const auto& dir : dirs) {
    UniqueFd entry(::open(join_path(dir, "tasks").c_str(), O_WRONLY | O_CLOEXEC));
    if (!entry.valid()) {
      return {};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

class CgroupRunJob final : public RunJob {
 public:
  explicit CgroupRunJob(std::shared_ptr<CgroupRunState> state) : RunJob(state->isolation), state_(std::move(state)) {}
  ~CgroupRunJob() override { std::ignore = terminate(); }

  JobMechanism mechanism() const override { return state_->flavor->mechanism(); }

  std::expected<std::unique_ptr<ProcessJob>, ResourceError> create_process_job(const JobLimits& limits) override {
    if (auto guarded = check_spawn_guard(); !guarded) {
      return std::unexpected(guarded.error());
    }
    {
      std::lock_guard guard(state_->lock);
      if (state_->closed) {
        return std::unexpected(ResourceError{ResourceError::Kind::BackendClosed, {}, 0, {}});
      }
    }
    auto name = new_process_group_name();
    if (!name) {
      return std::unexpected(name.error());
    }
    std::vector<std::string> dirs;
    if (auto r = make_groups(state_->dirs, *name, dirs, "create process cgroup"); !r) {
      return std::unexpected(r.error());
    }
    std::vector<std::string> leaves;
    auto undo = [&](ResourceError error) {
      remove_leaves(dirs, leaves);
      for (const auto& dir : dirs) {
        ::rmdir(dir.c_str());
      }
      return std::unexpected(std::move(error));
    };
    if (auto r = state_->flavor->prepare_process_group(dirs); !r) {
      return undo(r.error());
    }
    if (auto r = make_leaves(*state_->flavor, dirs, leaves); !r) {
      return undo(r.error());
    }
    if (auto r = state_->flavor->configure_process_group(dirs, limits); !r) {
      return undo(r.error());
    }
    UniqueFd tasks(::open(join_path(state_->flavor->pids_dir(dirs), "pids.current").c_str(), O_RDONLY | O_CLOEXEC));
    if (!tasks.valid()) {
      return undo(resource_os_error("open pids.current", errno));
    }
    auto entries = self_entries(mechanism(), leaves);
    return std::make_unique<CgroupProcessJob>(state_, std::move(dirs), std::move(leaves), limits.max_processes,
                                              std::move(tasks), std::move(entries));
  }

  std::expected<void, ResourceError> terminate() override {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    if (state_->terminated) {
      return {};
    }
    if (auto r = kill_and_remove_groups(mechanism(), state_->dirs); !r) {
      return r;
    }
    state_->terminated = true;
    return {};
  }

  std::vector<std::string> group_directories() const override { return state_->dirs; }

 private:
  std::shared_ptr<CgroupRunState> state_;
};

}  // namespace
}  // namespace zorbek::platform::job_detail

namespace zorbek::platform {

using namespace job_detail;

std::uint64_t task_cap(std::uint32_t max_processes) {
  // Far above any real pool of threads: the processes themselves are counted
  // exactly by the polls, which see a fork bomb long before it gets here, so
  // this only bounds a bomb whose poll comes late, at a number of tasks the
  // kernel holds easily.
  constexpr std::uint64_t k_tasks_per_process = 256;
  constexpr std::uint64_t k_least_tasks = 16384;
  return std::max(k_least_tasks, std::uint64_t{max_processes} * k_tasks_per_process);
}

std::expected<void, ResourceError> kill_and_remove_groups(JobMechanism mechanism,
                                                          const std::vector<std::string>& directories) {
  if (mechanism == JobMechanism::portable || directories.empty()) {
    return {};
  }
  const auto& flavor = cgroup_flavor(mechanism);
  // A group whose kill twin is already gone (an earlier removal stopped half
  // way) has nothing left to kill through it; its rmdir below still refuses
  // a group that holds a process.
  struct stat kill_group_status {};
  if (::stat(directories[0].c_str(), &kill_group_status) == 0) {
    auto killed = kill_tree(flavor, directories[0]);
    if (!killed) {
      return std::unexpected(killed.error());
    }
    if (!*killed) {
      return std::unexpected(resource_own_error("terminate run-wide cgroup", "processes remain after kill"));
    }
  }
  std::optional<ResourceError> failure;
  for (const auto& dir : directories) {
    if (auto r = remove_groups(dir); !r && !failure) {
      failure = r.error();
    }
  }
  if (failure) {
    return std::unexpected(*failure);
  }
  return {};
}

std::expected<std::shared_ptr<RunJob>, ResourceError> create_cgroup_run_job(const CgroupPlacement& placement,
                                                                            ChildIsolation isolation) {
  if (placement.mechanism == JobMechanism::portable || placement.parents.empty()) {
    return std::unexpected(resource_own_error("create run-wide cgroup", "no cgroup placement"));
  }
  auto name = new_run_group_name();
  if (!name) {
    return std::unexpected(name.error());
  }
  auto state = std::make_shared<CgroupRunState>();
  state->flavor = &cgroup_flavor(placement.mechanism);
  state->isolation = isolation;
  if (auto r = make_groups(placement.parents, *name, state->dirs, "create run-wide cgroup"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = state->flavor->configure_run_group(state->dirs); !r) {
    for (const auto& dir : state->dirs) {
      ::rmdir(dir.c_str());
    }
    return std::unexpected(r.error());
  }
  return std::make_shared<CgroupRunJob>(std::move(state));
}

std::size_t remove_stale_run_groups(const CgroupPlacement& placement) {
  if (placement.parents.empty()) {
    return 0;
  }
  // Every controller's folder is looked in: a removal that stopped half way
  // can leave a run's group in one hierarchy and not in another.
  std::vector<std::string> stale;
  for (const auto& parent : placement.parents) {
    if (DIR* dir = ::opendir(parent.c_str())) {
      while (auto* entry = ::readdir(dir)) {
        auto owner = parse_run_group_name(entry->d_name);
        if (owner && process_start_time(owner->pid) != owner->start_time) {
          stale.emplace_back(entry->d_name);
        }
      }
      ::closedir(dir);
    }
  }
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  std::size_t removed = 0;
  for (const auto& name : stale) {
    std::vector<std::string> dirs;
    for (const auto& parent : placement.parents) {
      dirs.push_back(join_path(parent, name));
    }
    if (kill_and_remove_groups(placement.mechanism, dirs)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace zorbek::platform
