#pragma once

// How `probe_child_isolation` finds what a child can be given: one isolated
// child started with the whole view a test gets, on a scratch folder of its
// own, so a kernel or container that makes the namespaces but refuses any
// part of the view (the cover's mount, say) gives no isolation instead of
// failing every test at its start.

#include <string>

#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// Whether a child given `isolation` gets as far as its program's exec with
// the view a test is given: the namespaces are made, /proc is mounted, the
// user namespace is mapped, `working_directory` is made a mount of its own
// and, below `covered_directory`, the only thing left there (the empty
// cover mounted and made read-only, the directory bound back in), every
// control-group file system is made read-only and the init starts its
// child, whose exec of a directory then fails. Empty paths leave the view
// out.
[[nodiscard]] bool child_isolation_works(ChildIsolation isolation, const std::string& working_directory,
                                         const std::string& covered_directory);

// What `probe_child_isolation` finds, found anew on each call: own
// namespaces for root, else with a user namespace, each with the view on a
// scratch folder below TMPDIR (or /tmp); none where neither works. The
// scratch folders are named for the process that made them, and those of a
// probe that was killed before it removed its own (older than any probe
// lives, their maker gone) are removed first.
[[nodiscard]] ChildIsolation find_child_isolation();

}  // namespace zorbek::platform
