// The `velmor worker` loop: answers framed requests from `in_fd` on `out_fd` until Shutdown or
// the end of input. Needs the interpreter lock. Returns the exit status (1: the answers could
// not be written).
#pragma once

namespace velmor::nd {

int serve_worker(int in_fd, int out_fd);

}  // namespace velmor::nd
