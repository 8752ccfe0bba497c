// Line disciplines on a tty: references to the current discipline, held
// for reading for the length of one call into it.
#include "nolvo/tty.h"
#include "nolvo/sched.h"
#include "tty_internal.h"

struct tty_ldisc *tty_ldisc_ref_wait(struct tty *tty) {
  ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty *tty) {
  if (!ldsem_down_read_trylock(&tty->ldisc_sem)) return nullptr;
  struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }
