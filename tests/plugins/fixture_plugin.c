/* A native plugin for the plugin host's tests, written against the interface records on its
 * own (as a plugin built elsewhere would be). One source, several libraries: FIXTURE_SPEC names
 * the module, and the FIXTURE_* switches break the descriptor in the one way a test needs.
 *
 * Functions: add(a, b) on small ints; describe(*args, **kw) lists what arrived; make(n) returns
 * an object with handle n; drops() and last_drop() report drop_object calls; text(), big() and
 * pairs() return host-built values; fail(), fail_null(), fail_list(), quit(), quit_neg() and
 * bad() return the error, exit and refused results. Objects answer the methods value, scaled(k)
 * and child, and the attribute size. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* One value in 64 bits: either the plain bits of a double, or a tagged word as built from TAGGED
   below. */
typedef uint64_t vl_word;

/* The plugin calls through these pointers by position, so the field order is part of the
   interface. Text and bytes travel as pointer and length, without a closing NUL. */
typedef struct {
  vl_word (*make_str)(const uint8_t*, uint64_t);
  vl_word (*make_bytes)(const uint8_t*, uint64_t);
  vl_word (*make_list)(const vl_word*, uint64_t);
  vl_word (*make_dict)(const vl_word*, const vl_word*, uint64_t);
  vl_word (*make_int_from_decimal)(const uint8_t*, uint64_t);
} HostBuilders;

typedef struct {
  const char* name;
  uint64_t value;
  uint32_t flags;
  uint32_t pad;
} PluginAttr;

/* What value holds depends on the other fields: a value word, an object handle when flags has
   RESULT_OBJECT, or a plain exit code when status is EXIT. */
typedef struct {
  uint64_t value;
  uint32_t status;
  uint32_t flags;
  const char* message;
} PluginResult;

typedef struct {
  uint32_t magic;
  uint32_t abi_version;
  const char* module_name;
  const char* module_version;
  uint32_t num_attrs;
  uint32_t pad1;
  const PluginAttr* attrs;
  uint32_t num_functions;
  uint32_t pad2;
  const char* const* function_names;
  PluginResult (*call)(const char*, const vl_word*, uint64_t, const char* const*, const vl_word*, uint64_t);
  PluginResult (*method_call)(uint64_t, const char*, const vl_word*, uint64_t, const char* const*, const vl_word*,
                              uint64_t);
  PluginResult (*get_attr)(uint64_t, const char*);
  void (*drop_object)(uint64_t);
  int32_t (*has_attr)(uint64_t, const char*);
} PluginDescriptor;

/* These checks catch a changed size, but not two swapped fields of equal size: the order must be
   kept by hand. */
_Static_assert(sizeof(PluginDescriptor) == 96, "descriptor layout");
_Static_assert(sizeof(PluginAttr) == 24 && sizeof(PluginResult) == 24, "record layout");
_Static_assert(sizeof(HostBuilders) == 40, "builders layout");

#define EXPORT __attribute__((visibility("default")))

#ifndef FIXTURE_SPEC
#define FIXTURE_SPEC "fixture"
#endif
#ifdef FIXTURE_BAD_MAGIC
#define MAGIC 0x12345678u
#else
#define MAGIC 0x564C5054u
#endif
#ifdef FIXTURE_BAD_VERSION
#define VERSION 5u
#else
#define VERSION 6u
#endif

/* The bits of a quiet NaN. Below them, bits 47 to 50 hold the tag and bits 0 to 46 the payload. */
#define TAGGED 0x7FF8000000000000ull
#define NIL 0x7FF9000000000000ull
#define OK 0u
#define EXIT 0x45584954u
#define RESULT_OBJECT 1u
#define RESULT_HOST_BUILT 2u

/* Set by velmor_plugin_init and read by call, so init must run first. The pointer is kept, not the
   record, which must therefore stay alive. */
static const HostBuilders* builders;
static uint64_t drop_count;
static uint64_t last_dropped;

/* Keeps the low 47 bits, so the range is -2^46 to 2^46 - 1 and values outside it wrap. The int tag
   is 0 and adds no bits: -1 becomes 0x7FF87FFFFFFFFFFF. */
static vl_word small_int(int64_t v) { return TAGGED | ((uint64_t)v & 0x7FFFFFFFFFFFull); }
/* Infinity lacks bit 51 and so counts as a float, but a double that is a quiet NaN matches the
   mask and counts as tagged. */
static int is_tagged(vl_word w) { return (w & TAGGED) == TAGGED; }
static unsigned tag_of(vl_word w) { return (unsigned)((w >> 47) & 0xF); }
static int is_small_int(vl_word w) { return is_tagged(w) && tag_of(w) == 0; }
/* Bit 46 is the payload's sign. When it is set, bits 47 to 63 are filled with ones, so the payload
   0x7FFFFFFFFFFF gives -1 again. */
static int64_t int_of(vl_word w) {
  uint64_t payload = w & 0x7FFFFFFFFFFFull;
  if (payload & (1ull << 46)) payload |= ~0x7FFFFFFFFFFFull;
  return (int64_t)payload;
}

static PluginResult ok(vl_word v) { PluginResult r = {v, OK, 0, NULL}; return r; }
static PluginResult built(vl_word v) { PluginResult r = {v, OK, RESULT_HOST_BUILT, NULL}; return r; }
static PluginResult object(uint64_t handle) { PluginResult r = {handle, OK, RESULT_OBJECT, NULL}; return r; }
static PluginResult error(uint32_t status, const char* message) { PluginResult r = {0, status, 0, message}; return r; }

/* Indexed by the tag number, so the order is the mapping: 0 is int, 8 is str. */
static const char* tag_name(vl_word w) {
  static const char* names[16] = {"int", "bool", "nil", "enum", "fn", "struct", "bigint", "index",
                                  "str", "list", "dict", "tuple", "set", "bytes", "type", "object"};
  return is_tagged(w) ? names[tag_of(w)] : "float";
}

static PluginResult call(const char* fn, const vl_word* args, uint64_t nargs, const char* const* kw_names,
                         const vl_word* kw_values, uint64_t nkw) {
  if (strcmp(fn, "add") == 0) {
    if (nargs != 2 || !is_small_int(args[0]) || !is_small_int(args[1])) return error(2, "add expects two ints");
    return ok(small_int(int_of(args[0]) + int_of(args[1])));
  }
  if (strcmp(fn, "describe") == 0) {
    char text[512];
    int n = snprintf(text, sizeof text, "n=%llu", (unsigned long long)nargs);
    /* snprintf returns the length added, at most 7 here (a space and a six-letter name), so an
       entry begun below 400 stays inside the 512 bytes. Two arguments, an int and a float, give
       "n=2 int float". */
    for (uint64_t i = 0; i < nargs && n < 400; ++i) n += snprintf(text + n, sizeof text - n, " %s", tag_name(args[i]));
    for (uint64_t i = 0; i < nkw && n < 400; ++i)
      n += snprintf(text + n, sizeof text - n, " %s:%s", kw_names[i], tag_name(kw_values[i]));
    return built(builders->make_str((const uint8_t*)text, (uint64_t)n));
  }
  if (strcmp(fn, "make") == 0) {
    if (nargs != 1 || !is_small_int(args[0])) return error(2, "make expects an int");
    /* The handle is the bare number, not a tagged word. A negative n becomes a large unsigned
       handle, and the casts in value and last_drop turn it back. */
    return object((uint64_t)int_of(args[0]));
  }
  if (strcmp(fn, "drops") == 0) return ok(small_int((int64_t)drop_count));
  if (strcmp(fn, "last_drop") == 0) return ok(small_int((int64_t)last_dropped));
  if (strcmp(fn, "text") == 0) {
    /* Holds a two-byte UTF-8 character and then 0xFF, which valid UTF-8 cannot contain. The length
       leaves out the closing NUL. */
    static const char bytes[] = "caf\xc3\xa9 \xff!";
    return built(builders->make_str((const uint8_t*)bytes, sizeof bytes - 1));
  }
  if (strcmp(fn, "big") == 0) {
    /* The number is 2^46, one more than small_int can hold, written with underscores and with
       spaces around it. */
    static const char digits[] = " 70_368_744_177_664 ";
    return built(builders->make_int_from_decimal((const uint8_t*)digits, sizeof digits - 1));
  }
  if (strcmp(fn, "pairs") == 0) {
    /* The key "a" comes twice, from separate make_str calls, with the values 1 and 3. */
    vl_word keys[3] = {builders->make_str((const uint8_t*)"a", 1), builders->make_str((const uint8_t*)"b", 1),
                       builders->make_str((const uint8_t*)"a", 1)};
    vl_word values[3] = {small_int(1), small_int(2), small_int(3)};
    return built(builders->make_dict(keys, values, 3));
  }
  if (strcmp(fn, "fail") == 0) return error(3, "fixture failure \xff");
  if (strcmp(fn, "fail_null") == 0) return error(7, NULL);
  if (strcmp(fn, "fail_list") == 0) {
    vl_word items[2] = {small_int(1), builders->make_str((const uint8_t*)"x", 1)};
    /* An error that carries a value too: the status is not OK, yet the value is a list from the
       host's builder and is flagged as such. */
    PluginResult r = {builders->make_list(items, 2), 4, RESULT_HOST_BUILT, "list error"};
    return r;
  }
  if (strcmp(fn, "quit") == 0) { PluginResult r = {3, EXIT, 0, NULL}; return r; }
  /* The low 32 bits are those of -1 and the upper half is zero, so the code is negative only when
     read as a 32-bit signed number. */
  if (strcmp(fn, "quit_neg") == 0) { PluginResult r = {0xFFFFFFFFull, EXIT, 0, NULL}; return r; }
  if (strcmp(fn, "bad") == 0) return ok(TAGGED | (8ull << 47) | 0x1234);  /* a str word it never built */
  return error(1, "unknown function");
}

static PluginResult method_call(uint64_t handle, const char* name, const vl_word* args, uint64_t nargs,
                                const char* const* kw_names, const vl_word* kw_values, uint64_t nkw) {
  (void)kw_names;
  (void)kw_values;
  if (strcmp(name, "value") == 0) return ok(small_int((int64_t)handle));
  if (strcmp(name, "scaled") == 0) {
    if (nargs != 1 || nkw != 0 || !is_small_int(args[0])) return error(2, "scaled expects an int");
    return ok(small_int((int64_t)handle * int_of(args[0])));
  }
  /* An object is nothing but its number, so a child needs no allocation: handle 5 gives 1005. */
  if (strcmp(name, "child") == 0) return object(handle + 1000);
  return error(1, "no such method");
}

static PluginResult get_attr(uint64_t handle, const char* name) {
  if (strcmp(name, "size") == 0) return ok(small_int((int64_t)handle * 2));
  return error(1, "no such attribute");
}

/* Answers 1 for the names method_call knows, so a new method must be added in both places. It
   gives 0 for size, which get_attr serves. */
static int32_t has_attr(uint64_t handle, const char* name) {
  (void)handle;
  return strcmp(name, "value") == 0 || strcmp(name, "scaled") == 0 || strcmp(name, "child") == 0;
}

/* Handles own no memory, so there is nothing to free; the drop is just recorded for drops and
   last_drop. */
static void drop_object(uint64_t handle) {
  ++drop_count;
  last_dropped = handle;
}

static const char* const function_names[] = {"add",  "describe", "make",      "drops", "last_drop",
                                             "text", "big",      "pairs",     "fail",  "fail_null",
                                             "fail_list", "quit", "quit_neg", "bad",   "count"};
/* Static because the returned descriptor points here after init has ended. Static storage also
   starts at zero, which gives the flags and pads not set below their 0. */
static PluginAttr attrs[4];
static PluginDescriptor descriptor;

EXPORT const PluginDescriptor* velmor_plugin_init(const HostBuilders* host) {
  builders = host;
  attrs[0].name = "VERSION";
  attrs[0].value = small_int(3);
  attrs[1].name = "NAME";
  /* sizeof counts the literal's bytes, so FIXTURE_SPEC must be a string literal, not a pointer. */
  attrs[1].value = host->make_str((const uint8_t*)FIXTURE_SPEC, sizeof FIXTURE_SPEC - 1);
#ifdef FIXTURE_BAD_ATTR
  attrs[1].flags = 0;
#else
  /* Marks the one attribute whose value comes from a host builder; the others keep 0. */
  attrs[1].flags = 1;
#endif
  attrs[2].name = "RATIO";
  {
    double ratio = 2.5;
    /* A float goes in as its plain bits: 2.5 is 0x4004000000000000, which does not match TAGGED. */
    memcpy(&attrs[2].value, &ratio, sizeof ratio);
  }
  attrs[3].name = "count"; /* a function of the same name wins */
  attrs[3].value = small_int(9);

  descriptor.magic = MAGIC;
  descriptor.abi_version = VERSION;
#ifdef FIXTURE_MODULE_NAME
  /* Only the descriptor's name changes here; the NAME attribute still holds FIXTURE_SPEC. */
  descriptor.module_name = FIXTURE_MODULE_NAME;
#else
  descriptor.module_name = FIXTURE_SPEC;
#endif
  descriptor.module_version = "1.0";
  /* Written by hand, so it must follow the size of attrs; the function count below is computed
     from its table. */
  descriptor.num_attrs = 4;
  descriptor.attrs = attrs;
  descriptor.num_functions = sizeof function_names / sizeof function_names[0];
  descriptor.function_names = function_names;
  descriptor.call = call;
  descriptor.method_call = method_call;
  descriptor.get_attr = get_attr;
  descriptor.drop_object = drop_object;
  descriptor.has_attr = has_attr;
  return &descriptor;
}
