// Line disciplines: the registry of 30 numbered disciplines, instances
// attached to ttys, references held for reading for the length of one
// call into a discipline, and switching with its fallback chain; the
// null discipline and the "ldisc_autoload" setting.
#include "nolvo/tty.h"
#include "nolvo/capability.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "tty_internal.h"

// Limits how long tty_set_ldisc waits for calls still inside the old discipline; hangup and
// release wait without a limit.
#define LDISC_SWITCH_TIMEOUT 500  // ticks

static DEFINE_SPINLOCK(tty_ldiscs_lock);
static struct line_discipline_ops *tty_ldiscs[NR_LDISCS];

// Zero restricts the module request in ldisc_instance_get to callers with CAP_SYS_MODULE.
// Disciplines already registered are not affected.
int tty_ldisc_autoload = 1;

// ---------------------------------------------------------------------------
// The registry.

int tty_register_ldisc(int disc, struct line_discipline_ops *new_ldisc) {
  // The cast turns a negative number into a huge one, so one comparison rejects both ends: -1
  // fails just as 30 does.
  if ((unsigned int)disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if ((unsigned int)disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  // The count covers attached instances and short holds such as the one in tty_ldiscs_seq_show.
  // Clearing a slot that is already empty succeeds.
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
    ret = -EBUSY;
  else
    tty_ldiscs[disc] = nullptr;
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ret;
}

// Does not check the range, so callers must pass a number below NR_LDISCS. The result is an
// ERR_PTR, never null, and a successful call has to be matched by ldisc_ops_put.
struct line_discipline_ops *ldisc_ops_get(int disc) {
  unsigned long flags;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  struct line_discipline_ops *ops = tty_ldiscs[disc];
  if (!ops)
    ops = (struct line_discipline_ops *)ERR_PTR(-EINVAL);
  else
    ops->refcount++;  // modules are built in: pinning cannot fail
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ops;
}

static void ldisc_ops_put(struct line_discipline_ops *ops) {
  unsigned long flags;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  ops->refcount--;
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// Returns a new instance holding one reference on its operations, or an ERR_PTR. It is neither
// attached to the tty nor opened; ldisc_install does both.
struct tty_ldisc *ldisc_instance_get(struct tty *tty, int disc) {
  if ((unsigned int)disc >= NR_LDISCS) return (struct tty_ldisc *)ERR_PTR(-EINVAL);
  struct line_discipline_ops *ops = ldisc_ops_get(disc);
  if (IS_ERR(ops)) {
    if (!capable(CAP_SYS_MODULE) && !READ_ONCE(tty_ldisc_autoload)) return (struct tty_ldisc *)ERR_PTR(-EPERM);
    request_module("tty-ldisc-%d", disc);
    // The outcome of the module request is judged only by whether the number is registered now.
    ops = ldisc_ops_get(disc);
    if (IS_ERR(ops)) return (struct tty_ldisc *)ops;
  }
  // With __GFP_NOFAIL the allocation does not return null, so the reference on ops needs no
  // unwinding here.
  auto *ld = (struct tty_ldisc *)kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL | __GFP_NOFAIL);
  ld->ops = ops;
  ld->tty = tty;
  return ld;
}

void ldisc_instance_put(struct tty_ldisc *ld) {
  if (!ld) return;
  ldisc_ops_put((struct line_discipline_ops *)ld->ops);
  kfree(ld);
}

// ---------------------------------------------------------------------------
// References for one call.

struct tty_ldisc *tty_ldisc_ref_wait(struct tty *tty) {
  // The read hold is what keeps the instance alive: replacing or freeing an attached discipline is
  // done under the write side. A caller that gets null holds nothing and must not call
  // tty_ldisc_deref.
  ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

// The variant that does not sleep. Null means either that there is no discipline or that a writer
// holds or awaits the semaphore.
struct tty_ldisc *tty_ldisc_ref(struct tty *tty) {
  if (!ldsem_down_read_trylock(&tty->ldisc_sem)) return nullptr;
  struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

// ---------------------------------------------------------------------------
// Opening, closing and the exclusive lock.

static int ldisc_open(struct tty *tty, struct tty_ldisc *ld) {
  // At most one discipline may be open on a tty, and the flag records it. A failed open clears it
  // again, so that a fallback discipline can be opened without a warning.
  WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
  if (!ld->ops->open) return 0;
  int ret = ld->ops->open(tty);
  if (ret) clear_bit(TTY_LDISC_OPEN, &tty->flags);
  return ret;
}

static void ldisc_close(struct tty *tty, struct tty_ldisc *ld) {
  WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  if (ld->ops->close) ld->ops->close(tty);
}

// Keeps all other users out of the discipline until ldisc_exclusive_unlock. The caller must not
// have a read hold of its own, or it would wait for itself.
int ldisc_exclusive_lock(struct tty *tty, long timeout) {
  set_bit(TTY_LDISC_CHANGING, &tty->flags);
  // Sleepers in the discipline give their read holds up when they see the flag.
  wake_up_interruptible_all(&tty->read_wait);
  wake_up_interruptible_all(&tty->write_wait);
  if (!ldsem_down_write(&tty->ldisc_sem, timeout)) return -EBUSY;
  set_bit(TTY_LDISC_HALTED, &tty->flags);
  return 0;
}

void ldisc_exclusive_unlock(struct tty *tty) {
  // Both flags go before the semaphore, so that a reader let in by the release does not find the
  // change still announced.
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  clear_bit(TTY_LDISC_CHANGING, &tty->flags);
  ldsem_up_write(&tty->ldisc_sem);
}

// Both ttys of a pair, the lower record address first.
static int ldisc_lock_pair(struct tty *tty, struct tty *tty2, long timeout) {
  // A fixed order by address keeps two callers that name the same pair in opposite order from each
  // holding one lock and waiting for the other.
  if (tty2 && tty2 < tty) {
    struct tty *t = tty;
    tty = tty2;
    tty2 = t;
  }
  int ret = ldisc_exclusive_lock(tty, timeout);
  if (ret || !tty2) return ret;
  ret = ldisc_exclusive_lock(tty2, timeout);
  // Either both locks are held on return or, after a failure on the second, the first is given
  // back.
  if (ret) ldisc_exclusive_unlock(tty);
  return ret;
}

// Makes the instance the tty's discipline, with its number in termios, and opens it.
static int ldisc_install(struct tty *tty, struct tty_ldisc *ld) {
  tty->ldisc = ld;
  down_write(&tty->termios_rwsem);
  tty->termios.c_line = (cc_t)ld->ops->num;
  up_write(&tty->termios_rwsem);
  // The private data and room belonged to the previous discipline, so they are reset before the
  // new one's open runs and may set them.
  tty->ldisc_data = nullptr;
  tty->ldisc_room = 0;
  return ldisc_open(tty, ld);
}

// Installs a fresh instance of the number: 0, or the error with no discipline left.
static int ldisc_failto(struct tty *tty, int disc) {
  struct tty_ldisc *ld = ldisc_instance_get(tty, disc);
  if (IS_ERR(ld)) return (int)PTR_ERR(ld);
  int r = ldisc_install(tty, ld);
  if (r) {
    tty->ldisc = nullptr;
    ldisc_instance_put(ld);
  }
  return r;
}

// Tries a fresh instance of the old number, then N_TTY, then N_NULL, and panics if all fail. A
// return therefore means that tty->ldisc is set, which tty_set_ldisc relies on when it reads the
// number afterwards.
static void ldisc_restore(struct tty *tty, int old_num) {
  if (ldisc_failto(tty, old_num) < 0) {
    pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
    if (ldisc_failto(tty, N_TTY) < 0 && ldisc_failto(tty, N_NULL) < 0)
      panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
  }
}

int tty_set_ldisc(struct tty *tty, int disc) {
  if ((unsigned int)disc >= NR_LDISCS) return -EINVAL;
  // Obtained before any lock is taken, as this step may request a module. From here on each path
  // must give up exactly one instance, the one new_ldisc names at the end.
  struct tty_ldisc *new_ldisc = ldisc_instance_get(tty, disc);
  if (IS_ERR(new_ldisc)) return (int)PTR_ERR(new_ldisc);
  tty_lock(tty);
  int retval = ldisc_exclusive_lock(tty, LDISC_SWITCH_TIMEOUT);
  if (retval) goto err;
  if (!tty->ldisc) {
    retval = -EIO;
    goto out;
  }
  // The wanted discipline is already in place: the result is 0 and the spare instance is dropped.
  if (tty->ldisc->ops->num == disc) goto out;
  if (test_bit(TTY_HUPPED, &tty->flags)) {
    retval = -EIO;
    goto out;
  }
  {
    struct tty_ldisc *old = tty->ldisc;
    int old_num = old->ops->num;
    // The old discipline has to be closed before the new one opens, because both use the same
    // TTY_LDISC_OPEN flag and the same ldisc_data field.
    ldisc_close(tty, old);
    retval = ldisc_install(tty, new_ldisc);
    if (retval < 0) {
      tty->ldisc = nullptr;
      ldisc_instance_put(new_ldisc);
      ldisc_restore(tty, old_num);
    }
    // The driver hears of a switch only if the number really changed; after a failed switch that
    // went back to the old number it is not called.
    if (tty->ldisc->ops->num != old_num && tty->ops->set_ldisc) {
      down_read(&tty->termios_rwsem);
      tty->ops->set_ldisc(tty);
      up_read(&tty->termios_rwsem);
    }
    // A failed new instance was already put above, and a successful one now belongs to the tty, so
    // the final put must free the old one.
    new_ldisc = old;  // no longer used either way
  }
out:
  ldisc_exclusive_unlock(tty);
  // Input work is restarted only after the unlock, when the discipline can be reached again. A
  // failed lock attempt jumps past this.
  tty_buffer_restart_work(tty->port);
err:
  ldisc_instance_put(new_ldisc);
  tty_unlock(tty);
  return retval;
}

static void ldisc_kill(struct tty *tty) {
  if (!tty->ldisc) return;
  ldisc_close(tty, tty->ldisc);
  ldisc_instance_put(tty->ldisc);
  tty->ldisc = nullptr;
}

// Replaces the discipline while the caller holds the exclusive lock. If no instance can be had,
// the old discipline stays; if the new one fails to open, the tty is left without any.
int ldisc_reinstall(struct tty *tty, int disc) {
  if ((unsigned int)disc >= NR_LDISCS) return -EINVAL;
  struct tty_ldisc *ld = ldisc_instance_get(tty, disc);
  if (IS_ERR(ld)) {
    BUG_ON(disc == N_TTY);
    return (int)PTR_ERR(ld);
  }
  ldisc_kill(tty);
  int retval = ldisc_install(tty, ld);
  if (retval) {
    tty->ldisc = nullptr;
    ldisc_instance_put(ld);
  }
  return retval;
}

void ldisc_on_hangup(struct tty *tty, bool reinit) {
  // Does not wait: if the semaphore is not free for reading, the flushing and the discipline's
  // hangup call are skipped.
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
    if (ld->ops->hangup) ld->ops->hangup(tty);
    // The read hold must end before ldisc_exclusive_lock below, which waits without a limit for
    // all readers to leave.
    tty_ldisc_deref(ld);
  }
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLOUT);
  __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLIN);
  ldisc_exclusive_lock(tty, MAX_SCHEDULE_TIMEOUT);
  // The reset comes before the reinstall because it also restores c_line, which then selects the
  // driver's default discipline instead of the one last set.
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    down_write(&tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
  }
  if (tty->ldisc) {
    if (reinit) {
      // Each attempt runs only if the one before failed, and ldisc_kill tolerates the missing
      // discipline that a failed open leaves behind.
      if (ldisc_reinstall(tty, tty->termios.c_line) < 0 && ldisc_reinstall(tty, N_TTY) < 0)
        WARN_ON(ldisc_reinstall(tty, N_NULL) < 0);
    } else {
      ldisc_kill(tty);
    }
  }
  ldisc_exclusive_unlock(tty);
}

int ldisc_open_pair(struct tty *tty, struct tty *o_tty) {
  int retval = ldisc_open(tty, tty->ldisc);
  if (retval) return retval;
  if (o_tty) {
    retval = ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      // The pair opens as a whole or not at all, so the first side is closed again when the second
      // fails.
      ldisc_close(tty, tty->ldisc);
      return retval;
    }
  }
  return 0;
}

void tty_ldisc_release(struct tty *tty) {
  struct tty *o_tty = tty->link;
  WARN_ON(o_tty == tty);
  if (o_tty == tty) o_tty = nullptr;
  // Both sides are locked before either is closed, so no reader is inside one discipline while the
  // other is torn down.
  ldisc_lock_pair(tty, o_tty, MAX_SCHEDULE_TIMEOUT);
  ldisc_kill(tty);
  if (o_tty) ldisc_kill(o_tty);
  if (o_tty) ldisc_exclusive_unlock(o_tty);
  ldisc_exclusive_unlock(tty);
}

// Only attaches N_TTY; it is not open yet. tty_init_dev opens it through ldisc_open_pair, and
// ldisc_final undoes this step without a close call.
int ldisc_initial(struct tty *tty) {
  struct tty_ldisc *ld = ldisc_instance_get(tty, N_TTY);
  if (IS_ERR(ld)) return (int)PTR_ERR(ld);
  tty->ldisc = ld;
  return 0;
}

void ldisc_final(struct tty *tty) {
  ldisc_instance_put(tty->ldisc);
  tty->ldisc = nullptr;
}

void tty_ldisc_flush(struct tty *tty) {
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  // The flush also runs when no discipline could be referenced, with ld null; only the release
  // depends on it.
  tty_buffer_flush(tty, ld);
  if (ld) tty_ldisc_deref(ld);
}

// ---------------------------------------------------------------------------
// /proc/tty/ldiscs.

static void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos) { return *pos < NR_LDISCS ? pos : nullptr; }
// The position itself serves as the iterator, so show reads the discipline number through the
// pointer it is given.
static void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos < NR_LDISCS ? pos : nullptr;
}
static void tty_ldiscs_seq_stop(struct seq_file *, void *) {}
static int tty_ldiscs_seq_show(struct seq_file *m, void *v) {
  int i = (int)*(loff_t *)v;
  struct line_discipline_ops *ops = ldisc_ops_get(i);
  // Unregistered numbers print no line and do not end the listing. For the others the reference
  // keeps the entry from being unregistered while its name is printed.
  if (IS_ERR(ops)) return 0;
  seq_printf(m, "%-10s %2d\n", ops->name ? ops->name : "???", i);
  ldisc_ops_put(ops);
  return 0;
}

const struct seq_ops tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

// ---------------------------------------------------------------------------
// The null discipline and the setting.

static int n_null_open(struct tty *) { return 0; }
static void n_null_close(struct tty *) {}
static ssize_t n_null_read(struct tty *, struct file *, unsigned char *, size_t, void **, unsigned long) {
  return -EOPNOTSUPP;
}
static ssize_t n_null_write(struct tty *, struct file *, const unsigned char *, size_t) { return -EOPNOTSUPP; }
// Received characters are dropped, so a tty that has fallen back to this discipline discards its
// input.
static void n_null_receivebuf(struct tty *, const unsigned char *, const char *, int) {}

static struct line_discipline_ops null_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_null",
    .open = n_null_open,
    .close = n_null_close,
    .read = n_null_read,
    .write = n_null_write,
    .receive_buf = n_null_receivebuf,
};

static int n_null_init(void) {
  // ldisc_restore depends on N_NULL as its last resort, so a failed registration stops the system
  // here.
  BUG_ON(tty_register_ldisc(N_NULL, &null_ldisc));
  return 0;
}
fs_initcall(n_null_init);

// "ldisc_autoload" in the "tty" directory under "dev".
struct sysctl_table tty_table[] = {
    {.name = "ldisc_autoload", .data = &tty_ldisc_autoload, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};
