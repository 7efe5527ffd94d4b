// The ND and RUNTIME namespaces as services of the VM host: every host binds one of each among
// its builtins, and a host built before they are installed refuses to start. The host cannot
// make them itself (the namespaces belong to the embedding layer above it), so the module
// installs them when it is set up; a program embedding the runtime without the module calls
// this itself.
#pragma once

namespace velmor::pipeline {

// Fills the host's `build_nd` and `build_runtime` entries. Needs the interpreter lock.
void install_namespace_services();

}  // namespace velmor::pipeline
