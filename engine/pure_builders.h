// Constructors of PureValue cells and the few writes the value layer itself needs (filling a
// new list, dict or set). Each returned word owns its one reference.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/hash_key.h"
#include "engine/pure_value.h"

namespace velmor::engine {

PureValue make_str(std::string_view text);
PureValue make_bytes(std::string_view data);
PureValue make_list(std::vector<PureRef> items = {});
PureValue make_tuple(std::vector<PureRef> items);
PureValue make_dict();
PureValue make_set();
// Takes over the mpz (left as zero); never normalises to a small integer.
PureValue make_bigint(mpz_t n);
// A new struct instance; the serial number comes from the thread's counter.
PureValue make_struct(uint32_t type_id, std::vector<PureRef> fields, bool hashed = false);

// Writes under a write borrow of the target cell.
void list_push(PureValue list, PureRef item);
void dict_set(PureValue dict, HashKey key, PureRef value);
void set_add(PureValue set, HashKey member);

// The thread's struct serial counter, incremented before each use.
uint64_t next_struct_serial();

}  // namespace velmor::engine
