// The orphan guard of one child: a forked process that joins the child's process group and holds
// the read end of a pipe whose only lasting write end stays in the backend. When the backend ends
// in any way (SIGKILL and abort included) the kernel closes that write end, the guard's read
// returns end of file, and the guard sends SIGKILL to its own group, which ends the child, its
// descendants that stayed in the group and the guard itself within moments.
//
// Why this and not the alternatives: a parent-death signal set in the child follows the *thread*
// that spawned it (our spawning threads come and go), and reaches neither grandchildren nor a child
// that blocks the signal; a record of the group checked at the next start leaves the processes
// running until then. The guard costs one sleeping shell per child. Being a member of the group,
// it keeps the group's id reserved until the group is killed, so its signal can never reach a
// stranger that reused the id.
//
// There is no unguarded moment: the guard exists before the child, and the child itself tells the
// guard its group (with the guard's write end, which it holds until its exec) before it runs a line
// of its program. Should the backend die in between, the guard still learns the group, then reads
// end of file once the child has exec'd.
#pragma once

#include <sys/types.h>

#include "process.hpp"

namespace quorvane {

// A started guard: its process, a process descriptor of it and the write end of its pipe.
struct OrphanGuard {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd arm;  // the write end; the backend's alone (close-on-exec)
};

// Forks a guard that waits to learn its child's group from `arm`. No child may start without one.
Result<OrphanGuard, OsError> start_orphan_guard();

// Kills a guard, through its process descriptor where there is one (which can never reach another
// process), and collects it. The guard is the backend's own uncollected child.
void end_orphan_guard(pid_t pid, const UniqueFd& pidfd);

}  // namespace quorvane
