// The life of a tty: finding the line of an opened device number,
// creating the tty at first open or reopening it, binding files to it,
// the teardown at last close, the final free, and hangup, which moves
// every open file to the hung-up table and signals the line's session.
#include "nolvo/tty.h"
#include "nolvo/vt.h"
#include "nolvo/capability.h"
#include "nolvo/console.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "tty_internal.h"
#include "nolvo/vt.h"

// Bounds the waits for the discipline semaphore in tty_init_dev and tty_reopen, so an open fails
// with an error instead of hanging.
#define TTY_REOPEN_LDISC_TIMEOUT 500  // ticks

static DEFINE_RATELIMIT_RECORD(tty_init_ratelimit, 5 * HZ, 10);

// Files opened on the tty against its count: the count check.
static void tty_count_check(struct tty *tty, const char *routine) {
  int count = 0, kopen_count = 0;
  struct list_head *p;
  spin_lock(&tty->files_lock);
  list_for_each(p, &tty->open_files) count++;
  spin_unlock(&tty->files_lock);
  // An open master counts as one user of its slave, matching the extra decrement in tty_release: a
  // slave with two files and an open master has a count of 3.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
      tty->link->count)
    count++;
  // A kernel open has no file on the list, so the port flag stands in for it.
  if (tty->port && test_bit(TTY_PORT_KOPENED, &tty->port->internal_flags)) kopen_count++;
  if (tty->count != count + kopen_count)
    pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty), tty_name(tty),
            routine, tty->count, count, kopen_count);
}

// ---------------------------------------------------------------------------
// Hangup.

static void __tty_hangup(struct tty *tty, int exit_session) {
  if (!tty) return;
  // If console output was redirected to this tty, the redirection ends here. The file is only
  // taken out under the lock; its reference is dropped after the tty is unlocked, since a final
  // fput may lead back into tty_release.
  struct file *f = nullptr;
  spin_lock(&redirect_lock);
  if (redirect_file && file_tty(redirect_file) == tty) {
    f = redirect_file;
    redirect_file = nullptr;
  }
  spin_unlock(&redirect_lock);

  tty_lock(tty);
  // A line that is already hung up is left alone, so a repeated hangup does nothing beyond ending
  // a redirection.
  if (test_bit(TTY_HUPPED, &tty->flags)) {
    tty_unlock(tty);
    if (f) fput(f);
    return;
  }
  set_bit(TTY_HUPPING, &tty->flags);
  tty_count_check(tty, "tty_hangup");

  struct file *cons_filp = nullptr;
  int closecount = 0;
  struct tty_file_link *priv;
  spin_lock(&tty->files_lock);
  list_for_each_entry(priv, &tty->open_files, list) {
    struct file *filp = priv->file;
    if (filp->f_op->write_iter == console_fops.write_iter) cons_filp = filp;
    // Only files with the ordinary tty write operation are moved to the hung-up table and counted.
    // A file opened through the console keeps its operations and goes on working, and is
    // remembered in cons_filp.
    if (filp->f_op->write_iter != tty_fops.write_iter) continue;
    closecount++;
    __tty_fasync(-1, filp, 0);
    filp->f_op = &hung_up_tty_fops;
  }
  spin_unlock(&tty->files_lock);

  // Each signal group that lost its pointer to the tty leaves one reference to drop. tty_lock
  // holds another, so these puts cannot free the tty here.
  int refs = tty_signal_session_leader(tty, exit_session);
  while (refs--) tty_kref_put(tty);

  // An open console file still needs a working discipline, so in that case it is reinstalled;
  // otherwise it is closed for good.
  ldisc_on_hangup(tty, cons_filp != nullptr);
  clear_bit(TTY_THROTTLED, &tty->flags);
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->session = nullptr;
  tty->pgrp = nullptr;
  tty->packet_status = 0;

  // With a console file the line stays in use, so instead of a hangup the driver sees one close
  // for each file moved away. With three such files and one console file, close is called three
  // times.
  if (cons_filp) {
    if (tty->ops->close)
      for (int n = 0; n < closecount; n++) tty->ops->close(tty, cons_filp);
  } else if (tty->ops->hangup) {
    tty->ops->hangup(tty);
  }
  // Set only when the work is complete, and cleared again by a successful tty_open.
  set_bit(TTY_HUPPED, &tty->flags);
  clear_bit(TTY_HUPPING, &tty->flags);
  tty_unlock(tty);
  if (f) fput(f);
}

static void do_tty_hangup(struct work_item *work) {
  struct tty *tty = container_of(work, struct tty, hangup_work);
  __tty_hangup(tty, 0);
}

// Only queues the work, so the hangup happens later in a worker; tty_vhangup does it before
// returning. tty_final_release waits for queued work, so the worker does not meet a tty that has
// been unhooked.
void tty_hangup(struct tty *tty) { schedule_work(&tty->hangup_work); }
void tty_vhangup(struct tty *tty) { __tty_hangup(tty, 0); }
void tty_vhangup_with_session(struct tty *tty) { __tty_hangup(tty, 1); }

void tty_hangup_own(void) {
  struct tty *tty = get_current_tty();
  if (tty) {
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
}

// ---------------------------------------------------------------------------
// Creation and teardown.

static struct tty *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx) {
  // A driver with its own lookup decides alone; otherwise a null entry in the table means that the
  // line has no tty yet.
  if (driver->ops->lookup) return driver->ops->lookup(driver, file, idx);
  return driver->line_ttys[idx];
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty *tty) {
  // Until this step succeeds the driver does not know the tty, which is why tty_init_dev unwinds
  // differently before and after it.
  return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty *tty) {
  if (driver->ops->remove)
    driver->ops->remove(driver, tty);
  else
    driver->line_ttys[tty->index] = nullptr;
}

// Unhooks the tty from its driver and port (under the tty mutex).
static void release_tty(struct tty *tty, int idx) {
  // The driver's shutdown and the saving of the termios come first, while the tty is still in its
  // driver's table.
  if (tty->ops->shutdown) tty->ops->shutdown(tty);
  tty_save_termios(tty);
  tty_driver_remove_tty(tty->driver, tty);
  // The ports lose their pointers to the ttys before their buffer work is cancelled, and the
  // references go last because the steps above still use both sides.
  if (tty->port) tty->port->itty = nullptr;
  if (tty->link && tty->link->port) tty->link->port->itty = nullptr;
  if (tty->port) tty_buffer_cancel_work(tty->port);
  if (tty->link && tty->link->port) tty_buffer_cancel_work(tty->link->port);
  // Both sides of a pair are released together, so this function must run once for a pair, not
  // once for each side.
  tty_kref_put(tty->link);
  tty_kref_put(tty);
}

// Creates a tty on the driver's line; the caller holds the tty mutex and
// gets the tty locked.
struct tty *tty_init_dev(struct tty_driver *driver, int idx) {
  if (!try_module_get(driver->owner)) return (struct tty *)ERR_PTR(-ENODEV);
  struct tty *tty = alloc_tty_struct(driver, idx);
  int retval;
  if (!tty) {
    retval = -ENOMEM;
    goto err_module_put;
  }
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  // The discipline is attached before the driver's install step and opened only near the end, once
  // a port is known.
  if (ldisc_initial(tty)) {
    free_tty_struct(tty);
    retval = -ENOMEM;
    goto err_module_put;
  }
  tty_lock(tty);
  retval = tty_driver_install_tty(driver, tty);
  if (retval < 0) goto err_free_tty;
  // A port set by the install step wins; the driver's table is only the default.
  if (!tty->port) tty->port = driver->line_ports ? driver->line_ports[idx] : nullptr;
  if (!tty->port) {
    if (__ratelimit(&tty_init_ratelimit))
      pr_warn("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
                        "tty_init_dev", driver->name);
    retval = -EINVAL;
    goto err_release_lock;
  }
  // The discipline is locked before the port learns of the tty, so input arriving early cannot
  // enter a discipline that is not open yet.
  retval = ldisc_exclusive_lock(tty, TTY_REOPEN_LDISC_TIMEOUT);
  if (retval) goto err_release_lock;
  tty->port->itty = tty;
  retval = ldisc_open_pair(tty, tty->link);
  if (retval) goto err_release_tty;
  ldisc_exclusive_unlock(tty);
  return tty;

// Reached only when the install step failed: the tty is in no table, so it is taken apart
// directly, and the module reference is given back here.
err_free_tty:
  tty_unlock(tty);
  ldisc_final(tty);
  free_tty_struct(tty);
err_module_put:
  module_put(driver->owner);
  return (struct tty *)ERR_PTR(retval);

err_release_tty:
  ldisc_exclusive_unlock(tty);
  if (__ratelimit(&tty_init_ratelimit))
    pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty),
                      retval, idx);
// From the install step on the driver knows the tty, so it has to leave through release_tty, which
// also clears the driver's slot.
err_release_lock:
  tty_unlock(tty);
  release_tty(tty, idx);
  return (struct tty *)ERR_PTR(retval);
}

// Makes the other side of a pair: attached to N_TTY but not opened, not locked, and without a
// module reference. Returns null on failure, unlike tty_init_dev.
struct tty *tty_alloc_linked(struct tty_driver *driver, int idx) {
  struct tty *tty = alloc_tty_struct(driver, idx);
  if (!tty) return nullptr;
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  if (ldisc_initial(tty)) {
    free_tty_struct(tty);
    return nullptr;
  }
  return tty;
}

static int tty_reopen(struct tty *tty) {
  struct tty_driver *driver = tty->driver;
  if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) return -EIO;
  // A count of zero means that the last close is under way. tty_open answers -EAGAIN by yielding
  // and looking the device up again, and then finds the tty gone or creates a new one.
  if (!tty->count) return -EAGAIN;
  if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
  int retval = 0;
  // A hangup may have left the line without a discipline; the number kept in the termios chooses
  // the new one.
  if (!tty->ldisc) {
    if (ldsem_down_read(&tty->ldisc_sem, TTY_REOPEN_LDISC_TIMEOUT) == 0) return -EBUSY;
    ldsem_up_read(&tty->ldisc_sem);
    retval = ldisc_exclusive_lock(tty, TTY_REOPEN_LDISC_TIMEOUT);
    if (retval) return retval;
    // Tested again under the exclusive lock, since the first look was made without it.
    if (!tty->ldisc) retval = ldisc_reinstall(tty, tty->termios.c_line);
    ldisc_exclusive_unlock(tty);
  }
  // The count rises only on success, so a failed reopen has nothing to undo but the caller's lock.
  if (retval == 0) tty->count++;
  return retval;
}

// The driver and line of a device number, with a driver reference.
static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index) {
  struct tty_driver *driver = nullptr;
  switch (device) {
  case MKDEV(TTY_MAJOR, 0):
    // The foreground virtual terminal.
    if (!console_driver) return (struct tty_driver *)ERR_PTR(-ENODEV);
    *index = fg_console;
    return tty_driver_kref_get(console_driver);
  case MKDEV(TTYAUX_MAJOR, 1): {
    struct tty_driver *console_driver = console_tty_driver_lookup(index);
    if (console_driver) {
      driver = tty_driver_kref_get(console_driver);
      if (driver && filp) {
        filp->f_flags |= O_NONBLOCK;  // the open of /dev/console never blocks
        break;
      }
      // Without a file, as in tty_kopen, the console device is refused, so the reference just
      // taken goes back.
      if (driver) tty_driver_kref_put(driver);
    }
    return (struct tty_driver *)ERR_PTR(-ENODEV);
  }
  default: {
    struct tty_driver *p;
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
      dev_t base = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start);
      // A driver owns num consecutive device numbers from its base. With a first minor of 64 and
      // num 4 it covers minors 64 to 67, and minor 66 gives index 2.
      if (device < base || device >= base + p->num) continue;
      *index = (int)(device - base);
      return tty_driver_kref_get(p);
    }
    return (struct tty_driver *)ERR_PTR(-ENODEV);
  }
  }
  return driver;
}

// Null means that the device is not the one for the caller's own terminal and that tty_open should
// try the drivers. Otherwise the result is an error or the tty, locked and counted once more.
static struct tty *tty_open_current_tty(dev_t device, struct file *filp) {
  if (device != MKDEV(TTYAUX_MAJOR, 0)) return nullptr;
  struct tty *tty = get_current_tty();
  if (!tty) return (struct tty *)ERR_PTR(-ENXIO);
  filp->f_flags |= O_NONBLOCK;
  tty_lock(tty);
  // The reference from get_current_tty can go at this point because tty_lock has taken its own.
  tty_kref_put(tty);
  int retval = tty_reopen(tty);
  if (retval < 0) {
    tty_unlock(tty);
    tty = (struct tty *)ERR_PTR(retval);
  }
  return tty;
}

static struct tty *tty_open_by_driver(dev_t device, struct file *filp) {
  int index = -1;
  mutex_lock(&tty_mutex);
  struct tty_driver *driver = tty_lookup_driver(device, filp, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return (struct tty *)driver;
  }
  struct tty *tty = tty_driver_lookup_tty(driver, filp, index);
  if (IS_ERR(tty)) {
    mutex_unlock(&tty_mutex);
    goto out;
  }
  if (tty) {
    // A line held by tty_kopen belongs to kernel code, so user opens are turned away.
    if (tty->port && test_bit(TTY_PORT_KOPENED, &tty->port->internal_flags)) {
      tty = (struct tty *)ERR_PTR(-EBUSY);
      mutex_unlock(&tty_mutex);
      goto out;
    }
    // The reference is taken before the tty mutex goes: a pseudo-terminal
    // pair may be released as soon as it is dropped.
    tty_kref_get(tty);
    mutex_unlock(&tty_mutex);
    // The tty mutex has been dropped by now, so waiting for a busy line does not hold up opens of
    // others, and a signal can end the wait.
    int retval = tty_lock_interruptible(tty);
    tty_kref_put(tty);
    if (retval) {
      if (retval == -EINTR) retval = -ERESTARTSYS;
      tty = (struct tty *)ERR_PTR(retval);
      goto out;
    }
    retval = tty_reopen(tty);
    if (retval < 0) {
      tty_unlock(tty);
      tty = (struct tty *)ERR_PTR(retval);
    }
  } else {
    // Creation stays under the tty mutex, so two first opens of one line cannot both create a tty.
    tty = tty_init_dev(driver, index);
    mutex_unlock(&tty_mutex);
  }
out:
  tty_driver_kref_put(driver);
  return tty;
}

int tty_open(struct inode *inode, struct file *filp) {
  dev_t device = inode->i_rdev;
  // The lookups may add O_NONBLOCK for the driver's open call; restoring this copy afterwards
  // keeps the flag from affecting later reads and writes.
  unsigned int saved_flags = filp->f_flags;
  nonseekable_open(inode, filp);
retry_open:
  filp->private_data = kzalloc(sizeof(struct tty_file_link), GFP_KERNEL);
  if (!filp->private_data) return -ENOMEM;
  struct tty *tty = tty_open_current_tty(device, filp);
  if (!tty) tty = tty_open_by_driver(device, filp);
  if (IS_ERR(tty)) {
    kfree(filp->private_data);
    filp->private_data = nullptr;
    int retval = (int)PTR_ERR(tty);
    // The only error retried here is a tty in its last close, and a pending signal stops the
    // retries.
    if (retval != -EAGAIN || task_signal_pending(current_task)) return retval;
    schedule();
    goto retry_open;
  }
  tty_add_file(tty, filp);
  tty_count_check(tty, "tty_open");
  int retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
  filp->f_flags = saved_flags;
  // The file is already on the tty's list and counted, so a failed driver open has to go through
  // the full release. The lock is dropped first because tty_release takes it itself.
  if (retval) {
    tty_unlock(tty);
    tty_release(inode, filp);
    if (retval != -ERESTARTSYS) return retval;
    if (task_signal_pending(current_task)) return retval;
    schedule();
    // A hangup may have switched the file to the hung-up table; the next attempt needs the
    // ordinary operations back.
    if (tty_hung_up_p(filp)) filp->f_op = &tty_fops;
    goto retry_open;
  }
  clear_bit(TTY_HUPPED, &tty->flags);
  // These opens do not acquire a controlling terminal: those with O_NOCTTY, the foreground
  // terminal and console devices, and pseudo-terminal masters.
  bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) || device == MKDEV(TTYAUX_MAJOR, 1) ||
                (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
  if (!noctty) tty_open_proc_set_tty(filp, tty);
  tty_unlock(tty);
  return 0;
}

// ---------------------------------------------------------------------------
// Release.

static int tty_release_checks(struct tty *tty, int idx) {
  // Such drivers do not keep their ttys in line_ttys, so the comparisons below would have nothing
  // to check against.
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) return 0;
  if (idx < 0 || (unsigned int)idx >= tty->driver->num) return -1;
  if (tty != tty->driver->line_ttys[idx]) return -1;
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) {
    struct tty *o_tty = tty->link;
    if (!tty->driver->peer_driver || o_tty != tty->driver->peer_driver->line_ttys[idx]) return -1;
    if (o_tty->link != tty) return -1;
  }
  return 0;
}

// Releases the disciplines, waits for the tty's work and unhooks it.
static void tty_final_release(struct tty *tty, int idx) {
  // Called without the tty lock: a pending hangup takes that lock, and flush_work would then wait
  // for it forever. The work is flushed before release_tty may drop the last references.
  tty_ldisc_release(tty);
  flush_work(&tty->secure_attention_work);
  flush_work(&tty->hangup_work);
  if (tty->link) {
    flush_work(&tty->link->secure_attention_work);
    flush_work(&tty->link->hangup_work);
  }
  mutex_lock(&tty_mutex);
  release_tty(tty, idx);
  mutex_unlock(&tty_mutex);
}

// Wakes readers and writers still waiting on a tty at its last close:
// true when there were any.
static bool wake_last_waiters(struct tty *tty) {
  bool woke = false;
  if (waitqueue_active(&tty->read_wait)) {
    __wake_up(&tty->read_wait, TASK_NORMAL, 0, (void *)(unsigned long)POLLIN);
    woke = true;
  }
  if (waitqueue_active(&tty->write_wait)) {
    __wake_up(&tty->write_wait, TASK_NORMAL, 0, (void *)(unsigned long)POLLOUT);
    woke = true;
  }
  return woke;
}

int tty_release(struct inode *inode, struct file *filp) {
  struct tty *tty = file_tty(filp);
  if (tty_paranoia_check(tty, inode, "tty_release")) return 0;
  tty_lock(tty);
  tty_count_check(tty, "tty_release");
  __tty_fasync(-1, filp, 0);
  int idx = tty->index;
  struct tty *o_tty = nullptr;
  // Set only when a master closes. For a slave it stays null, and the slave's own count decides.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) o_tty = tty->link;
  if (tty_release_checks(tty, idx)) {
    tty_unlock(tty);
    return 0;
  }
  if (tty->ops->close) tty->ops->close(tty, filp);
  // The slave is locked after the master, and both stay locked until the counts are settled, so
  // neither can be reopened in between.
  tty_lock_slave(o_tty);

  // Sleepers still on the queues of a last close are woken until they are gone.
  long timeout = 0;
  bool once = true;
  for (;;) {
    bool do_sleep = false;
    // A count of 1 or less means that this close is the last one, so remaining sleepers have to
    // leave their queues before the tty can go.
    if (tty->count <= 1) do_sleep |= wake_last_waiters(tty);
    if (o_tty && o_tty->count <= 1) do_sleep |= wake_last_waiters(o_tty);
    if (!do_sleep) break;
    if (once) {
      once = false;
      pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
    }
    // The wait grows from pass to pass as 0, 1, 3, 7, 15 ticks and so on. Once it reaches 120
    // seconds the next sleep has no time limit.
    schedule_timeout_killable(timeout);
    if (timeout < 120 * HZ)
      timeout = 2 * timeout + 1;
    else
      timeout = MAX_SCHEDULE_TIMEOUT;
  }

  // Takes back the one user that the open master counted for on its slave.
  if (o_tty) {
    if (--o_tty->count < 0) {
      pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(tty), tty_name(tty), o_tty->count);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
    tty->count = 0;
  }
  tty_del_file(filp);
  if (!tty->count) {
    // No process may keep a tty without open files as its controlling terminal, so the session's
    // pointers are cleared while the tty is still locked.
    session_clear_tty(tty->session);
    if (o_tty) session_clear_tty(o_tty->session);
  }
  // Decided under the locks. If a master closes while one slave file is open, the slave's count
  // goes from 2 to 1 and nothing is released; that file's close then takes it to 0 and frees the
  // pair.
  bool final = !tty->count && !(o_tty && o_tty->count);
  tty_unlock_slave(o_tty);
  tty_unlock(tty);
  if (!final) return 0;
  tty_final_release(tty, idx);
  return 0;
}

// ---------------------------------------------------------------------------
// Opens and closes made by the kernel.

struct tty *tty_kopen(dev_t device) {
  int index = -1;
  mutex_lock(&tty_mutex);
  struct tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return (struct tty *)driver;
  }
  struct tty *tty;
  if (driver->ops->lookup) {
    tty = (struct tty *)ERR_PTR(-EIO);
  } else if (driver->line_ttys[index]) {
    tty = (struct tty *)ERR_PTR(-EBUSY);
  } else {
    tty = tty_init_dev(driver, index);
    // Set before the tty mutex is dropped, so tty_open_by_driver cannot slip in between creation
    // and the mark.
    if (!IS_ERR(tty)) set_bit(TTY_PORT_KOPENED, &tty->port->internal_flags);
  }
  mutex_unlock(&tty_mutex);
  tty_driver_kref_put(driver);
  return tty;
}

// The caller must have unlocked the tty that tty_kopen returned, because the final release waits
// for hangup work that needs the lock. The count is not looked at.
void tty_kclose(struct tty *tty) {
  clear_bit(TTY_PORT_KOPENED, &tty->port->internal_flags);
  tty_final_release(tty, tty->index);
}

void tty_release_struct(struct tty *tty, int idx) { tty_final_release(tty, idx); }
