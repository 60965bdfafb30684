/*
 * Feeds a mount table to the parser and checks that the cgroup mount points come back in table
 * order.
 */
#include "platform/spawn/control_group_mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorbek::platform {
namespace {

TEST(ControlGroupMounts, EveryCgroupFileSystemOfTheTableIsFoundWithItsPathDecoded) {
  // The type follows the lone dash, whose place shifts with the optional fields: none for mount
  // 31, two for 41. Mount 60 only has cgroup in its names, and the last two lines lack a dash.
  const std::string mountinfo =
      "22 1 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 31 0:34 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 master:3 - cgroup2 cgroup2 rw\n"
      "50 22 0:40 /sub /srv/cg\\040two rw - cgroup cgroup rw,pids\n"
      "60 22 0:41 / /mnt/cgroup-like rw - ext4 /dev/cgroup rw\n"
      "broken line\n"
      "70 22 0:42 / /half rw\n";
  EXPECT_EQ(control_group_mounts_in(mountinfo),
            (std::vector<std::string>{"/sys/fs/cgroup/freezer", "/sys/fs/cgroup/unified", "/srv/cg two"}));
  EXPECT_TRUE(control_group_mounts_in("").empty());
}

}  // namespace
}  // namespace zorbek::platform
