// Symbols of the runtime that generated code finds by name (with dlsym) must be exported from
// the extension; everything else is built with hidden visibility. Such an entry point is
// declared
//
//   extern "C" VELMOR_EXPORT int64_t velmor_unbox_int(uint64_t word);
//
// and its name starts with velmor_ or memo_, the names cmake/extension_exports.map lets out.
#pragma once

#define VELMOR_EXPORT __attribute__((visibility("default")))
