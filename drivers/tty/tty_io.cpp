// The TTY core: references of terminal lines.
#include "nolvo/tty.h"
#include "nolvo/slab.h"

DEFINE_MUTEX(tty_mutex);

struct tty *tty_kref_get(struct tty *tty) {
  if (tty) refcount_inc(&tty->kref);
  return tty;
}

void tty_kref_put(struct tty *tty) {
  if (tty && refcount_dec_and_test(&tty->kref)) {
    tty->magic = 0xdeaddead;
    kfree(tty);
  }
}
