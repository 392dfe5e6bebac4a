#pragma once
// The mount's request loop: mounts with libfuse 2's high-level API, serves
// the requests on a pool of worker threads and unmounts at the end.

#include <fuse.h>

namespace nuvaro::fuse {

// Mounts as described by the argument vector (mount point and options, as
// for fuse_main_real), serves op's requests until the mount goes away or a
// termination signal (SIGINT, SIGTERM, SIGHUP) ends the loop, then unmounts.
// Answers as fuse_main_real: 0, or 1 when the mount could not be made or the
// loop failed.
//
// The calling thread takes the termination signals only while the loop
// waits for its end, whatever its signal mask says otherwise: once the loop
// ends they are blocked in it again (as they are in the workers), so that
// one arriving while the mount is taken down, after libfuse has put back
// their default action, cannot end the process. ended, when given, is
// called then, in the calling thread, before the workers are joined.
//
// Requests are served side by side, a new worker for each one that arrives
// while the others are busy. A serial stream (one writer's requests, one
// after the other) stays on the thread that answered the last one, where
// libfuse's own loop would hand every request to another idle thread.
int Serve(int argc, char** argv, const struct fuse_operations& op, void (*ended)() = nullptr);

}  // namespace nuvaro::fuse
