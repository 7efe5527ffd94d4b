/*
 * Holds one process-wide table of entries, built empty on first use.
 */
#include "runtime/host/host_services.h"

namespace velmor::host {

HostServices& host_services() {
  static HostServices services;
  return services;
}

}  // namespace velmor::host
