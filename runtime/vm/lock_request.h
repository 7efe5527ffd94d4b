// Whether another Python thread has asked for the interpreter lock: a thread that waited the
// switch interval for it without getting it raises this request, which CPython's own loop
// answers by letting the lock go.
#pragma once

extern "C" int velmor_lock_requested(void);
