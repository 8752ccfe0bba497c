// Leases and delegations: the holder of a lease learns by SIGIO that
// another task is about to open (or change) the file in a conflicting way,
// and has "lease-break-time" seconds to give it up before that task
// proceeds.  Delegations are leases that namespace and attribute changes
// break without waiting while they hold the inode lock.
#include "nolvo/filelock.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/sysctl.h"
#include "control_neighbours.h"

int leases_enable = 1;
int lease_break_time = 45;

static struct blocking_notifier_head lease_notifier_chain;

static inline bool is_lease_lock(const struct file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
static inline bool is_deleg(const struct file_lock *fl) { return fl->fl_flags & FL_DELEG; }
static inline bool is_layout(const struct file_lock *fl) { return fl->fl_flags & FL_LAYOUT; }

// A deadline has passed when it is set and lies before now.
static inline bool past_time(unsigned long t) { return t && time_before(t, jiffies); }

static bool lease_break_signal(struct file_lock *fl) {
  kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
  return false;
}

static void lease_setup_default(struct file_lock *fl, void **priv) {
  struct file *filp = fl->fl_file;
  struct fasync_entry *fa = (struct fasync_entry *)*priv;
  if (!fasync_entry_insert(fa->fa_fd, filp, &fl->fl_fasync, fa)) *priv = nullptr;
  __f_setown(filp, current_task->pid_ref, PIDTYPE_TGID, 0);
}

int lease_modify(struct file_lock *fl, int type, struct list_head *dispose) {
  if (type > F_UNLCK) return -EINVAL;
  fl->fl_type = (unsigned char)type;
  // An answered downgrade takes its deadline with it, so that a write
  // lease taken again later is not downgraded by the old one.
  if (type == F_UNLCK)
    fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
  else if (type == F_RDLCK)
    fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
  if (type != F_WRLCK) fl->fl_downgrade_time = 0;
  lock_wake_waiters(fl);
  if (type == F_UNLCK) {
    struct file *filp = fl->fl_file;
    f_delown(filp);
    filp->f_owner.signum = 0;
    fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
    if (fl->fl_fasync) {
      pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
      fl->fl_fasync = nullptr;
    }
    locks_delete_lock_ctx(fl, dispose);
  }
  return 0;
}

static const struct lock_manager_ops lease_manager_ops = {
    .get_owner = nullptr,
    .put_owner = nullptr,
    .notify_unblocked = nullptr,
    .grant = nullptr,
    .break_lease = lease_break_signal,
    .change_lease = lease_modify,
    .setup_lease = lease_setup_default,
    .breaker_owns_lease = nullptr,
};

struct file_lock *lease_alloc(struct file *filp, int type) {
  if (type < 0 || type > F_UNLCK) return (struct file_lock *)ERR_PTR(-EINVAL);
  struct file_lock *fl = locks_alloc_lock();
  if (!fl) return (struct file_lock *)ERR_PTR(-ENOMEM);
  fl->fl_owner = filp;
  fl->fl_file = filp;
  fl->fl_pid = task_tgid_nr_ns(current_task, &init_pid_ns);
  fl->fl_flags = FL_LEASE;
  fl->fl_type = (unsigned char)type;
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  fl->fl_ops = nullptr;
  fl->fl_lm_ops = &lease_manager_ops;
  return fl;
}

void lease_time_out(struct inode *inode, struct list_head *dispose) {
  struct file_lock_ctx *ctx = inode->i_flctx;
  struct file_lock *fl, *tmp;
  list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_ctx_link) {
    if (past_time(fl->fl_downgrade_time)) {
      fl->fl_type = F_RDLCK;
      fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
      fl->fl_downgrade_time = 0;
      lock_wake_waiters(fl);
    }
    if (past_time(fl->fl_break_time)) lease_modify(fl, F_UNLCK, dispose);
  }
}

static bool lease_conflict(struct file_lock *lease, struct file_lock *breaker) {
  if (lease->fl_lm_ops && lease->fl_lm_ops->breaker_owns_lease && lease->fl_lm_ops->breaker_owns_lease(lease))
    return false;
  if (is_layout(breaker) != is_layout(lease)) return false;
  if (is_deleg(breaker) && (lease->fl_flags & FL_LEASE)) return false;
  return breaker->fl_type == F_WRLCK || lease->fl_type == F_WRLCK;
}

static bool any_lease_conflicts(struct inode *inode, struct file_lock *breaker) {
  struct file_lock *fl;
  list_for_each_entry(fl, &inode->i_flctx->flc_lease, fl_ctx_link)
    if (lease_conflict(fl, breaker)) return true;
  return false;
}

// Sleeps until the breaker is unqueued or the ticks run out: the ticks
// left (0 when the time ran out) or -ERESTARTSYS.
static long lease_wait(struct file_lock *breaker, long ticks) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  long ret = ticks;
  for (;;) {
    long r = prepare_to_wait_event(&breaker->fl_wait, &wait, TASK_INTERRUPTIBLE);
    if (list_empty(&breaker->fl_waiter_link)) break;
    if (r) {
      ret = -ERESTARTSYS;
      break;
    }
    if (!ret) break;
    ret = schedule_timeout(ret);
  }
  finish_wait(&breaker->fl_wait, &wait);
  return ret;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) {
  bool want_write = (mode & O_ACCMODE) != O_RDONLY;
  struct file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
  if (IS_ERR(new_fl)) return (int)PTR_ERR(new_fl);
  new_fl->fl_flags = type;
  int error = 0;
  LIST_HEAD(dispose);
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (!ctx) {
    WARN_ON_ONCE(1);
    locks_free_lock(new_fl);
    return 0;
  }
  file_lock_lists_read_lock();
  lease_time_out(inode, &dispose);
  if (!any_lease_conflicts(inode, new_fl)) goto out;
  {
    unsigned long break_time = 0;
    if (lease_break_time > 0) {
      break_time = jiffies + (unsigned long)lease_break_time * HZ;
      if (break_time == 0) break_time++;
    }
    struct file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_ctx_link) {
      if (!lease_conflict(fl, new_fl)) continue;
      if (want_write) {
        if (fl->fl_flags & FL_UNLOCK_PENDING) continue;
        fl->fl_flags |= FL_UNLOCK_PENDING;
        fl->fl_break_time = break_time;
      } else {
        if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING)) continue;
        fl->fl_flags |= FL_DOWNGRADE_PENDING;
        fl->fl_downgrade_time = break_time;
      }
      if (fl->fl_lm_ops->break_lease(fl)) locks_delete_lock_ctx(fl, &dispose);
    }
  }
  if (list_empty(&ctx->flc_lease)) goto out;
  if (mode & O_NONBLOCK) {
    error = -EWOULDBLOCK;
    goto out;
  }
  for (;;) {
    struct file_lock *first = list_first_entry(&ctx->flc_lease, struct file_lock, fl_ctx_link);
    unsigned long bt = first->fl_break_time;
    long ticks = 1;
    if (bt) {
      ticks = (long)(bt - jiffies);
      if (ticks == 0) ticks = 1;
    }
    if (ticks < 0) ticks = 1;
    lock_insert_waiter(first, new_fl, lease_conflict);
    file_lock_lists_read_unlock();
    locks_dispose_list(&dispose);
    long r = lease_wait(new_fl, ticks);
    file_lock_lists_read_lock();
    locks_delete_block(new_fl);
    if (r < 0) {
      error = (int)r;
      break;
    }
    if (r == 0) lease_time_out(inode, &dispose);
    if (list_empty(&ctx->flc_lease) || !any_lease_conflicts(inode, new_fl)) break;
  }
out:
  file_lock_lists_read_unlock();
  locks_dispose_list(&dispose);
  locks_free_lock(new_fl);
  return error;
}

int break_lease(struct inode *inode, unsigned int mode) {
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx && !list_empty(&ctx->flc_lease)) return __break_lease(inode, mode, FL_LEASE);
  return 0;
}

static int break_deleg(struct inode *inode, unsigned int mode) {
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx && !list_empty(&ctx->flc_lease)) return __break_lease(inode, mode, FL_DELEG);
  return 0;
}

int try_break_deleg(struct inode *inode, struct inode **delegated) {
  int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
  if (ret == -EWOULDBLOCK && delegated) {
    ihold(inode);
    *delegated = inode;
  }
  return ret;
}

int break_deleg_wait(struct inode **delegated) {
  int ret = break_deleg(*delegated, O_WRONLY);
  iput(*delegated);
  *delegated = nullptr;
  return ret;
}

void lease_get_mtime(struct inode *inode, struct sec_nsec64 *time) {
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx && !list_empty(&ctx->flc_lease)) {
    struct file_lock *fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_ctx_link);
    if (fl->fl_type == F_WRLCK) *time = current_time(inode);
  }
}

// Whether the file's opens conflict with a lease of `type` from `lease`'s file.
static int lease_open_conflict(struct file *filp, int arg) {
  struct inode *inode = file_inode(filp);
  int self_wcount = 0, self_rcount = 0;
  if (arg == F_RDLCK) return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
  if (arg != F_WRLCK) return 0;
  if (filp->f_mode & FM_WRITE)
    self_wcount = 1;
  else if (filp->f_mode & FM_READ)
    self_rcount = 1;
  if (atomic_read(&inode->i_writecount) != self_wcount || atomic_read(&inode->i_readcount) != self_rcount)
    return -EAGAIN;
  return 0;
}

static int lease_add(struct file *filp, long arg, struct file_lock **flp, void **priv) {
  struct file_lock *lease = *flp, *my_fl = nullptr, *fl;
  struct inode *inode = file_inode(filp);
  bool is_deleg_req = lease->fl_flags & FL_DELEG;
  int error;
  LIST_HEAD(dispose);
  struct file_lock_ctx *ctx = lock_ctx_get(inode, (int)arg);
  if (!ctx) return -ENOMEM;
  if (is_deleg_req) {
    if (!down_write_trylock(&inode->i_rwsem)) return -EAGAIN;
    if (arg == F_WRLCK) {
      WARN_ON_ONCE(1);
      inode_unlock(inode);
      return -EINVAL;
    }
  }
  file_lock_lists_read_lock();
  lease_time_out(inode, &dispose);
  error = is_layout(lease) ? 0 : lease_open_conflict(filp, (int)arg);
  if (error) goto out;
  error = -EAGAIN;
  list_for_each_entry(fl, &ctx->flc_lease, fl_ctx_link) {
    if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
      my_fl = fl;
      continue;
    }
    if (arg == F_WRLCK) goto out;
    if (fl->fl_flags & FL_UNLOCK_PENDING) goto out;
  }
  if (my_fl) {
    lease = my_fl;
    error = lease->fl_lm_ops->change_lease(lease, (int)arg, &dispose);
    if (error) goto out;
  } else {
    error = -EINVAL;
    if (!leases_enable) goto out;
    locks_insert_lock_ctx(lease, &ctx->flc_lease);
    error = is_layout(lease) ? 0 : lease_open_conflict(filp, (int)arg);
    if (error) {
      // Unlinked again; the caller still owns the request.
      locks_delete_lock_ctx(lease, &dispose);
      list_del_init(&lease->fl_ctx_link);
      goto out;
    }
  }
  if (lease->fl_lm_ops->setup_lease) lease->fl_lm_ops->setup_lease(lease, priv);
  error = 0;
  if (!my_fl) *flp = nullptr;
out:
  file_lock_lists_read_unlock();
  locks_dispose_list(&dispose);
  if (is_deleg_req) inode_unlock(inode);
  return error;
}

static int lease_remove(struct file *filp, void *owner) {
  struct inode *inode = file_inode(filp);
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  if (!ctx) return -EAGAIN;
  int error = -EAGAIN;
  LIST_HEAD(dispose);
  file_lock_lists_read_lock();
  struct file_lock *fl;
  list_for_each_entry(fl, &ctx->flc_lease, fl_ctx_link) {
    if (fl->fl_file == filp && fl->fl_owner == owner) {
      error = fl->fl_lm_ops->change_lease(fl, F_UNLCK, &dispose);
      break;
    }
  }
  file_lock_lists_read_unlock();
  locks_dispose_list(&dispose);
  return error;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv) {
  struct inode *inode = file_inode(filp);
  if (current_cred()->fsuid != inode->i_uid && !capable(CAP_LEASE)) return -EACCES;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  switch (arg) {
  case F_UNLCK: return lease_remove(filp, *priv);
  case F_RDLCK:
  case F_WRLCK:
    if (!(*flp)->fl_lm_ops->break_lease) {
      WARN_ON_ONCE(1);
      return -ENOLCK;
    }
    return lease_add(filp, arg, flp, priv);
  default: return -EINVAL;
  }
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv) {
  if (lease && arg != F_UNLCK) blocking_notifier_call_chain(&lease_notifier_chain, (unsigned long)arg, *lease);
  if (filp->f_op->setlease) return filp->f_op->setlease(filp, arg, lease, priv);
  return generic_setlease(filp, arg, lease, priv);
}

int lease_register_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&lease_notifier_chain, nb);
}
void lease_unregister_notifier(struct notifier_block *nb) {
  blocking_notifier_chain_unregister(&lease_notifier_chain, nb);
}

long lease_cmd_set(unsigned int fd, struct file *filp, long arg) {
  if (arg == F_UNLCK) {
    void *owner = filp;
    return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
  }
  struct file_lock *fl = lease_alloc(filp, (int)arg);
  if (IS_ERR(fl)) return PTR_ERR(fl);
  struct fasync_entry *new_entry = fasync_entry_alloc();
  if (!new_entry) {
    locks_free_lock(fl);
    return -ENOMEM;
  }
  new_entry->fa_fd = (int)fd;
  void *priv = new_entry;
  int error = vfs_setlease(filp, arg, &fl, &priv);
  if (fl) locks_free_lock(fl);
  if (priv) fasync_entry_free((struct fasync_entry *)priv);
  return error;
}

long lease_cmd_get(struct file *filp) {
  struct inode *inode = file_inode(filp);
  struct file_lock_ctx *ctx = __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
  int type = F_UNLCK;
  if (!ctx || list_empty(&ctx->flc_lease)) return type;
  LIST_HEAD(dispose);
  file_lock_lists_read_lock();
  lease_time_out(inode, &dispose);
  struct file_lock *fl;
  list_for_each_entry(fl, &ctx->flc_lease, fl_ctx_link) {
    if (fl->fl_file != filp) continue;
    if (fl->fl_flags & FL_UNLOCK_PENDING)
      type = F_UNLCK;
    else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
      type = F_RDLCK;
    else
      type = fl->fl_type;
    break;
  }
  file_lock_lists_read_unlock();
  locks_dispose_list(&dispose);
  return type;
}

void locks_remove_leases(struct file *filp, struct file_lock_ctx *ctx) {
  if (list_empty(&ctx->flc_lease)) return;
  LIST_HEAD(dispose);
  file_lock_lists_read_lock();
  struct file_lock *fl, *tmp;
  list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_ctx_link)
    if (fl->fl_file == filp) lease_modify(fl, F_UNLCK, &dispose);
  file_lock_lists_read_unlock();
  locks_dispose_list(&dispose);
}

struct sysctl_table fs_lease_sysctls[] = {
    {.name = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {},
};

static int __init lease_init(void) {
  blocking_notifier_head_init(&lease_notifier_chain);
  return 0;
}
core_initcall(lease_init);

static int __init lease_sysctl_init(void) {
  return register_sysctl("fs", fs_lease_sysctls) ? 0 : -ENOMEM;
}
fs_initcall(lease_sysctl_init);
