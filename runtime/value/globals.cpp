#include "runtime/value/globals.h"

#include <limits>

#include <fmt/format.h>

#include "runtime/value/fatal_error.h"
#include "runtime/value/globals_messages.h"

namespace velmor::host {

Globals::~Globals() {
  *anchor_ = nullptr;
  note_names_changed();
  // Moved out first: a release may run Python code that reaches this map through a proxy
  // whose reference is already gone, and must then find it empty rather than half-freed.
  Map entries = std::exchange(map_, Map{});
  for (auto& [name, value] : entries.values_container()) vm::release_value_keyed(registry_key_, value);
}

Globals::Reader Globals::read() const {
  if (flag_.has_writer()) vm::fatal_error(msg::kGlobalsAlreadyMutablyBorrowed);
  flag_.acquire_read();
  return Reader(this);
}

Globals::Writer Globals::write() {
  if (!flag_.is_free())
    vm::fatal_error(flag_.has_writer() ? msg::kGlobalsAlreadyMutablyBorrowed : msg::kGlobalsAlreadyBorrowed);
  flag_.acquire_write();
  return Writer(this);
}

void GlobalsRef::retain(Globals* g) {
  if (g->refs_ == std::numeric_limits<uint64_t>::max()) vm::fatal_error(msg::kGlobalsCountOverflow);
  ++g->refs_;
}

}  // namespace velmor::host
