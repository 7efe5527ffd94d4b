// The host's table of value builders handed to every plugin's `velmor_plugin_init`. Each
// builder makes one new value whose single reference belongs to the plugin until it hands the
// value back with a host-built flag. One static table for the process; no lock is taken.
#pragma once

#include "engine/plugin/plugin_abi.h"

namespace velmor::engine {

const HostBuilders* host_builders();

}  // namespace velmor::engine
