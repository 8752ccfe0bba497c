// The generic side of an oops: the pause after a report ("pause_on_oops")
// and the report's end.
#include "nolvo/kernel.h"
#include "nolvo/debug_locks.h"
#include "nolvo/delay.h"
#include "nolvo/kmsg_dump.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/spinlock.h"

namespace {

// Set while a report is printed or paused after.
bool oops_printing;
// Seconds left of a running pause, 0 when none runs.
int pause_left;

// The first report marks the printing flag; its end waits pause_on_oops
// seconds before the flag clears.  A report meanwhile waits for that pause.
void oops_pause_handshake() {
  if (!pause_on_oops) return;
  unsigned long flags;
  local_irq_save(flags);
  if (!oops_printing) {
    oops_printing = true;
  } else if (!pause_left) {
    WRITE_ONCE(pause_left, pause_on_oops);
    while (READ_ONCE(pause_left) > 0) {
      for (int ms = 0; ms < 1000; ms++) __udelay(1000);
      WRITE_ONCE(pause_left, pause_left - 1);
    }
    WRITE_ONCE(oops_printing, false);
  } else {
    while (READ_ONCE(pause_left)) __udelay(1000);
  }
  local_irq_restore(flags);
}

} // namespace

// Lock debugging cannot be trusted after an oops: it is turned off first.
void oops_start(void) {
  debug_locks_off();
  oops_pause_handshake();
}

void oops_finish(void) {
  oops_pause_handshake();
  oops_report_end_marker();
  kmsg_dump_run(KMSG_DUMP_OOPS);
}

bool oops_printing_allowed(void) { return !READ_ONCE(oops_printing); }
