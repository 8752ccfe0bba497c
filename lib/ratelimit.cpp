// Rate limiting: at most `burst` occurrences per window of `interval` ticks.
#include "nolvo/ratelimit.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"

int ___ratelimit(struct ratelimit_record *rs, const char *func) {
  int interval = READ_ONCE(rs->interval);
  int burst = READ_ONCE(rs->burst);
  if (!interval) return 1;

  // Interrupt handlers may share the record; with one processor, keeping
  // them out is all the locking it needs.
  unsigned long flags;
  local_irq_save(flags);
  unsigned long now = jiffies;
  if (!rs->begin) rs->begin = now;
  if ((long)(rs->begin + (unsigned long)interval - now) < 0) {
    if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
      // Stored only: the caller may hold locks that a console or a log
      // reader takes, so the consoles are served later by the printing work.
      printk_deferred_output(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
      rs->missed = 0;
    }
    rs->printed = 0;
    rs->begin = now;
  }
  int ret;
  if (burst && burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }
  local_irq_restore(flags);
  return ret;
}
