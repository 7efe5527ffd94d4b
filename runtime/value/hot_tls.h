#pragma once

// For the few small thread_locals read on every call into or out of a run. This library is
// loaded with dlopen, so a thread_local is reached by default through __tls_get_addr (a call
// per access, dozens per callback from Python); the initial-exec model makes each access one
// load from the thread pointer. Keep it to small plain slots: their bytes come from the
// process's static TLS reserve, which is small.
#if defined(__GNUC__) && defined(__ELF__)
#define VELMOR_HOT_TLS __attribute__((tls_model("initial-exec")))
#else
#define VELMOR_HOT_TLS
#endif
