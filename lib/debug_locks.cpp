// The lock-debugging switch.
#include "nolvo/debug_locks.h"
#include "nolvo/atomic.h"
#include "nolvo/printk.h"

int debug_locks = 1;
int debug_locks_silent;

// The plain read skips the atomic exchange once the switch is off. xchg returns the old value, so
// among racing callers only one gets 1.
int __debug_locks_off(void) { return READ_ONCE(debug_locks) && xchg(&debug_locks, 0); }

int debug_locks_off(void) {
  if (!__debug_locks_off()) return 0;
  // The switch is already off by now; silence only suppresses the raised console level and the
  // return value 1.
  if (debug_locks_silent) return 0;
  if (console_loglevel) console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
  return 1;
}
