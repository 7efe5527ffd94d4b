// The call of a VMFunction from Python (VMFunction.__call__): a fresh VM per call, on a host
// around the caller's globals. The class itself lives in vm_function; this installs its call.
#pragma once

namespace velmor::vm {

// Makes VMFunction objects callable; done once when the module is set up (idempotent).
void install_vm_function_calls();

}  // namespace velmor::vm
