/*
 * Plugs the ND and RUNTIME namespace builders into the host's service table as plain function
 * pointers, each turning a native record into a Python object.
 */
#include "runtime/pipeline/namespace_services.h"

#include "runtime/context/frozen_namespace.h"
#include "runtime/host/host_services.h"

namespace velmor::pipeline {
namespace {

host::PyResult namespace_result(embedding::FrozenNamespaceRecord record) {
  vm::PyRef object = embedding::frozen_namespace_object(std::move(record));
  // A null object means a Python error is pending; fetching it moves it into the result.
  if (!object) return tl::unexpected(vm::PyError::fetch());
  return object;
}

host::PyResult build_nd() { return namespace_result(embedding::build_nd_namespace()); }
host::PyResult build_runtime() { return namespace_result(embedding::build_runtime_namespace()); }

}  // namespace

void install_namespace_services() {
  host::HostServices& services = host::host_services();
  services.build_nd = &build_nd;
  services.build_runtime = &build_runtime;
}

}  // namespace velmor::pipeline
