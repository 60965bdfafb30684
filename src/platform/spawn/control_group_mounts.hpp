#pragma once
// Where the control-group file systems are mounted, as this process sees
// them: an isolated child's init makes each of them read-only in the
// child's mount namespace, so that its test can write no control file
// through them. One the test mounts anew, in namespaces of its own, is
// rooted at the leaf it runs in, below the group of its limits.

#include <string>
#include <string_view>
#include <vector>

namespace zorbek::platform {

// The mount points of every "cgroup" and "cgroup2" file system in
// `mountinfo` (the text of /proc/self/mountinfo), in its order, with the
// kernel's octal escapes (a blank is "\040") decoded. Lines that do not
// parse are skipped.
[[nodiscard]] std::vector<std::string> control_group_mounts_in(std::string_view mountinfo);

// The same for this process's /proc/self/mountinfo, read once and kept for
// the life of the process (mounts made later are not seen); empty when it
// cannot be read.
[[nodiscard]] const std::vector<std::string>& control_group_mounts();

}  // namespace zorbek::platform
