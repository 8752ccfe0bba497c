// Run-once sites: a code site that performs its initialisation exactly once.
//
// Each site has a done flag and a static switch.  The switch is tested first
// and stays on until the site has run; the done flag, tested with interrupts
// disabled, decides which caller runs the body.  After the first run a
// worker turns the switch off, so later passes skip the site on one test.
//
//   DO_ONCE(fill_secret, &secret, sizeof(secret));   // true for the one run
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"

struct module;
#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)0)   // built-in code belongs to no module
#endif

// A static switch: a counter, on while above 0.  Its users test it directly;
// no code is patched.
struct static_key {
  atomic_t enabled;
};
#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}
static __always_inline bool static_key_enabled(const struct static_key *key) {
  return atomic_read(&key->enabled) > 0;
}

// Disables interrupts (previous state in *flags).  False, with interrupts
// restored, when the site has run already; true, with interrupts still
// disabled, for the caller that must run it.
bool __do_once_start(bool *done, unsigned long *flags);
// Marks the site done, restores interrupts and has the site's switch turned
// off by a worker of the system workqueue (the module held until then).
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags,
                    struct module *mod);
// The sleeping variant: the run-once mutex instead of disabled interrupts.
bool __do_once_slow_start(bool *done);
void __do_once_slow_done(bool *done, struct static_key *once_key, struct module *mod);

// Runs func(args...) the first time the site is reached; true for that call.
#define DO_ONCE(func, ...)                                                   \
  ({                                                                         \
    bool ___ret = false;                                                     \
    static bool ___done = false;                                             \
    static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;             \
    if (unlikely(static_key_enabled(&___once_key))) {                        \
      unsigned long ___flags;                                                \
      ___ret = __do_once_start(&___done, &___flags);                         \
      if (unlikely(___ret)) {                                                \
        func(__VA_ARGS__);                                                   \
        __do_once_done(&___done, &___once_key, &___flags, THIS_MODULE);      \
      }                                                                      \
    }                                                                        \
    ___ret;                                                                  \
  })
