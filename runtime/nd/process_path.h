// Installs the process path of process-mode ND operations into the VM host's ND operations.
#pragma once

namespace velmor::nd {

void install_process_path();

}  // namespace velmor::nd
