/*
 * Gives compiled traces their C-named helpers and holds the callbacks that the runtime lends to
 * the code generator. A value word is either a plain double or a tagged word, and the unboxing
 * helpers test the tag bits before they read a payload. The memo functions share one table per
 * thread and so need no lock, while the callbacks are process-wide atomics that stay null until
 * set.
 */
#include "core/jit/runtime_symbols.h"

#include <array>
#include <atomic>
#include <cmath>
#include <climits>
#include <bit>
#include <memory>

namespace velmor::jit {
namespace {

// A word with all these bits set is tagged, any other is a plain double. The mask below adds bits
// 47 to 50, which are zero in a small integer: 0x7FF8000000000005 is 5.
constexpr uint64_t kTaggedMask = 0x7FF8000000000000ULL;
constexpr uint64_t kSmallIntMask = 0x7FFF800000000000ULL;
constexpr uint64_t kFailure = ~uint64_t{0};

// The payload is 47 bits wide with its sign in bit 46, so when that bit is set everything above it
// is filled with ones: low bits 0x7FFFFFFFFFFF give -1.
int64_t small_int_payload(uint64_t w) {
  return (w & (uint64_t{1} << 46)) ? static_cast<int64_t>(w | 0xFFFF800000000000ULL)
                                   : static_cast<int64_t>(w & 0x3FFFFFFFFFFFULL);
}

// A bounded table of (k1, k2) -> value: 4-way set-associative buckets, each replacing its
// oldest entry when full. Allocated on the thread's first use, freed when the thread ends.
struct MemoEntry {
  uint64_t k1 = 0, k2 = 0;
  int64_t value = 0;
  bool used = false;
};
constexpr std::size_t kWays = 4;
constexpr std::size_t kBuckets = velmor::jit::kMemoCapacity / kWays;
struct MemoBucket {
  std::array<MemoEntry, kWays> entries;
  uint8_t next = 0;  // the way a new key replaces next
};
struct MemoTable {
  std::array<MemoBucket, kBuckets> buckets;
  std::size_t count = 0;
};

thread_local std::unique_ptr<MemoTable> t_memo;

// The final mask works only because kBuckets is a power of two (65536 / 4 = 16384); the mixing
// before it carries high key bits down into the 14 that are kept.
MemoBucket& bucket_of(MemoTable& t, uint64_t k1, uint64_t k2) {
  uint64_t h = k1 * 0x9E3779B97F4A7C15ULL ^ (k2 + 0x632BE59BD9B4E019ULL + (k1 << 6) + (k1 >> 2));
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return t.buckets[h & (kBuckets - 1)];
}

}  // namespace
}  // namespace velmor::jit

using velmor::jit::MemoBucket;
using velmor::jit::MemoEntry;
using velmor::jit::MemoTable;
using velmor::jit::bucket_of;
using velmor::jit::kFailure;
using velmor::jit::kSmallIntMask;
using velmor::jit::kTaggedMask;
using velmor::jit::kWays;
using velmor::jit::small_int_payload;
using velmor::jit::t_memo;

extern "C" {

int64_t velmor_unbox_int(uint64_t w) {
  if (w == kFailure) return -1;
  if ((w & kSmallIntMask) == kTaggedMask) return small_int_payload(w);
  return 0;
}

double velmor_unbox_float(uint64_t w) {
  if ((w & kTaggedMask) == kTaggedMask) return 0.0;
  return std::bit_cast<double>(w);
}

uint64_t velmor_call_builtin(uint64_t id, uint64_t a0, uint64_t, uint64_t) {
  if ((id & 0xFF) != 0) return kFailure;
  return std::bit_cast<uint64_t>(static_cast<double>(small_int_payload(a0)));
}

int64_t memo_lookup(uint64_t k1, uint64_t k2) {
  if (!t_memo) return -1;
  for (const MemoEntry& e : bucket_of(*t_memo, k1, k2).entries)
    if (e.used && e.k1 == k1 && e.k2 == k2) return e.value;
  return -1;
}

void memo_store(uint64_t k1, uint64_t k2, int64_t value) {
  if (!t_memo) t_memo = std::make_unique<MemoTable>();
  MemoBucket& b = bucket_of(*t_memo, k1, k2);
  for (MemoEntry& e : b.entries) {
    if (e.used && e.k1 == k1 && e.k2 == k2) {
      e.value = value;
      return;
    }
  }
  for (MemoEntry& e : b.entries) {
    if (!e.used) {
      e = MemoEntry{k1, k2, value, true};
      ++t_memo->count;
      return;
    }
  }
  // Ways fill from 0 up and `next` starts at 0, so it points at the oldest entry. The count stays,
  // since one entry leaves as another comes in.
  b.entries[b.next] = MemoEntry{k1, k2, value, true};
  b.next = static_cast<uint8_t>((b.next + 1) % kWays);
}

}  // extern "C"

namespace velmor::jit {

std::size_t memo_entry_count() { return t_memo ? t_memo->count : 0; }

int64_t pow_small_int(int64_t base, int64_t exponent) {
  constexpr int64_t kNone = INT64_MIN;
  constexpr int64_t kLimit = int64_t{1} << 46;
  if (exponent < 0) return kNone;
  if (exponent == 0) return 1;
  if (base == 0 || base == 1) return base;
  if (base == -1) return (exponent & 1) ? -1 : 1;
  if (exponent > 64) return kNone;  // |base| >= 2: far past the small integers
  int64_t result = 1;
  for (int64_t e = 0; e < exponent; ++e) {
    // The magnitude grows with each factor, so stopping at the first value out of range loses no
    // power that fits: 2 to the 45 passes, 2 to the 46 equals kLimit and gives kNone.
    if (__builtin_mul_overflow(result, base, &result) || result >= kLimit || result < -kLimit) return kNone;
  }
  return result;
}

double pow_float(double base, double exponent) { return std::pow(base, exponent); }

namespace {
std::atomic<WideUnboxFn> g_wide_unbox{nullptr};
std::atomic<WideBoxFn> g_wide_box{nullptr};
}  // namespace

void set_wide_int_conversions(WideUnboxFn unbox, WideBoxFn box) {
  g_wide_unbox = unbox;
  g_wide_box = box;
}
WideUnboxFn wide_int_unbox() { return g_wide_unbox.load(); }
WideBoxFn wide_int_box() { return g_wide_box.load(); }

namespace {
std::atomic<ItemReadFn> g_item_reader{nullptr};
}  // namespace

void set_item_reader(ItemReadFn read) { g_item_reader = read; }
ItemReadFn item_reader() { return g_item_reader.load(); }

namespace {
std::atomic<FieldReadFn> g_field_reader{nullptr};
}  // namespace

void set_field_reader(FieldReadFn read) { g_field_reader = read; }
FieldReadFn field_reader() { return g_field_reader.load(); }

}  // namespace velmor::jit
