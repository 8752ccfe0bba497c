// The fcntl calls and asynchronous notification: a file's signal owner,
// the (descriptor, file) lists of devices and pipes, and the signals sent
// to owners when I/O becomes possible.
#include "nolvo/fcntl.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "../kernel/tasks/task_internal.h"
#include "control_neighbours.h"

// ---- signal owners ---------------------------------------------------------------------------

void __f_setown(struct file *file, struct pid *pid, int type, int force) {
  unsigned long flags;
  local_irq_save(flags);
  struct fown_record *owner = &file->f_owner;
  // Without force an owner already set is kept, and the caller is not told. The uid and euid of
  // the caller are stored along with the pid because sigio_perm later judges by them, not by
  // whoever makes the I/O ready.
  if (force || !owner->pid) {
    put_pid(owner->pid);
    owner->pid = pid ? get_pid(pid) : nullptr;
    owner->pid_type = type;
    // Clearing the owner leaves the old ids behind; send_sigio and send_sigurg test the pid first,
    // so they are not consulted then.
    if (pid) {
      const struct cred *cred = current_cred();
      owner->uid = cred->uid;
      owner->euid = cred->euid;
    }
  }
  local_irq_restore(flags);
}

// A positive id names a process, a negative one a process group and 0 no owner: -500 looks up pid
// 500 and stores it as PIDTYPE_PGID.
int f_setown(struct file *file, long id, int force) {
  int type = PIDTYPE_TGID;
  if (id < 0) {
    // The most negative id has no process group to name.
    if (id == -2147483647L - 1) return -EINVAL;
    type = PIDTYPE_PGID;
    id = -id;
  }
  struct pid *pid = nullptr;
  // The looked-up pid is covered by RCU until __f_setown has taken the record's own reference, so
  // the unlock must come after that call.
  rcu_read_lock();
  if (id) {
    pid = find_vpid((int)id);
    if (!pid) {
      rcu_read_unlock();
      return -ESRCH;
    }
  }
  __f_setown(file, pid, type, force);
  rcu_read_unlock();
  return 0;
}

void f_delown(struct file *file) { __f_setown(file, nullptr, PIDTYPE_TGID, 1); }

// The owner's id in the caller's namespace, 0 when its task is gone.
static int owner_id(const struct fown_record *owner) {
  // The record's reference can keep a pid alive after its tasks have exited, hence the test for a
  // task of the stored type.
  return owner->pid && pid_has_task(owner->pid, owner->pid_type) ? pid_vnr(owner->pid) : 0;
}

// A process group is reported as a negative id, the same form f_setown takes: group 500 reads back
// as -500.
long f_getown(struct file *file) {
  unsigned long flags;
  local_irq_save(flags);
  long id = owner_id(&file->f_owner);
  if (file->f_owner.pid_type == PIDTYPE_PGID) id = -id;
  local_irq_restore(flags);
  return id;
}

// The type is given explicitly here, so a single thread can be the owner and the id is not negated
// for a group. A nonzero id that is not found gives -ESRCH and leaves the old owner in place,
// while 0 clears it.
static int f_setown_ex(struct file *file, unsigned long arg) {
  struct f_owner_ex rec;
  if (_copy_from_user(&rec, (const void __user *)arg, sizeof(rec))) return -EFAULT;
  static constexpr int types[] = {PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID};
  // The cast turns a negative type into a huge number, so this one comparison guards both ends of
  // the index into types.
  if ((u32)rec.type > F_OWNER_PGRP) return -EINVAL;
  rcu_read_lock();
  struct pid *pid = find_vpid(rec.pid);
  int ret = 0;
  if (rec.pid && !pid)
    ret = -ESRCH;
  else
    __f_setown(file, rec.pid ? pid : nullptr, types[rec.type], 1);
  rcu_read_unlock();
  return ret;
}

static int f_getown_ex(struct file *file, unsigned long arg) {
  struct f_owner_ex rec = {};
  unsigned long flags;
  local_irq_save(flags);
  rec.pid = owner_id(&file->f_owner);
  switch (file->f_owner.pid_type) {
  case PIDTYPE_PID: rec.type = F_OWNER_TID; break;
  case PIDTYPE_PGID: rec.type = F_OWNER_PGRP; break;
  default: rec.type = F_OWNER_PID; break;
  }
  // Interrupts come back on before the copy, since writing to user memory can fault and sleep.
  local_irq_restore(flags);
  return _copy_to_user((void __user *)arg, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// ---- signalling owners -----------------------------------------------------------------------

// The poll band reported with each reason (POLL_IN .. POLL_HUP).
static constexpr int reason_band[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};
// Reasons count from 1 and index the table as reason - 1, so POLL_IN takes 0x41 and POLL_HUP, the
// sixth, takes 0x18. A new reason needs its band added here.
static_assert(ARRAY_SIZE(reason_band) == POLL_HUP);

// Signals whose codes mean something else: their I/O signals carry SI_SIGIO.
static constexpr u64 coded_signals =
    sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGBUS) | sigmask(SIGFPE) | sigmask(SIGSEGV) |
    sigmask(SIGCHLD) | sigmask(SIGSYS);

// The owner may signal the task: a root owner, or a real or effective id
// of the owner matching the task's real or saved id.
static bool sigio_perm(struct task_struct *p, const struct fown_record *owner) {
  // The ids on the owner's side are those saved by __f_setown. The task's effective id plays no
  // part: an owner with uid 1000 may still signal a task whose saved id is 1000 after that task
  // has changed its effective id.
  const struct cred *c = p->objective_cred;
  return owner->euid == 0 || owner->euid == c->suid || owner->euid == c->uid || owner->uid == c->suid ||
         owner->uid == c->uid;
}

// With no signal chosen (signum 0) the task gets a plain SIGIO. A chosen signal carries the
// descriptor and the reason, and SIGIO is then just the fallback when sending it fails.
static void sigio_to_task(struct task_struct *p, const struct fown_record *owner, int fd, int reason, int type) {
  if (!sigio_perm(p, owner)) return;
  int sig = owner->signum;
  if (sig) {
    struct signal_info info = {};
    info.signo = sig;
    // SIGCHLD shows why: POLL_IN is 1, which in a SIGCHLD would read as CLD_EXITED. SIGUSR1 has no
    // such codes and carries the reason itself.
    info.code = (sigmask(sig) & coded_signals) && sig < SIGRTMIN ? SI_SIGIO : reason;
    info.poll.band = reason_band[reason - 1];
    info.poll.fd = fd;
    if (signal_send_with_lock(sig, &info, p, type) >= 0) return;
    // The queue is full: the owner still learns of the I/O.
  }
  signal_send_with_lock(SIGIO, SEND_SIG_PRIV, p, type);
}

// The unnamed descriptor and reason keep the signature that for_each_owner_task calls through.
static void sigurg_to_task(struct task_struct *p, const struct fown_record *owner, int, int, int type) {
  if (sigio_perm(p, owner)) signal_send_with_lock(SIGURG, SEND_SIG_PRIV, p, type);
}

// Runs fn on every task the owner names: one thread, a process, or each
// task of a process group.  Interrupts are off.
static void for_each_owner_task(struct fown_record *owner, int fd, int reason,
                                void (*fn)(struct task_struct *, const struct fown_record *, int, int, int)) {
  // Callers have checked that the pid is not null and hold the RCU read lock, which the task
  // lookups below rely on.
  struct pid *pid = owner->pid;
  int type = owner->pid_type;
  if (type == PIDTYPE_PGID) {
    struct task_struct *p;
    for_each_pid_task(pid, PIDTYPE_PGID, p) fn(p, owner, fd, reason, PIDTYPE_PGID);
    return;
  }
  // A process id is also the thread id of its leader, so looking up by PIDTYPE_PID serves both
  // cases. The type passed on then decides whether the signal is for that one thread or for the
  // whole process.
  struct task_struct *p = pid_task(pid, PIDTYPE_PID);
  if (p) fn(p, owner, fd, reason, type == PIDTYPE_PID ? PIDTYPE_PID : PIDTYPE_TGID);
}

void send_sigio(struct fown_record *owner, int fd, int reason) {
  // The reason indexes reason_band in sigio_to_task, so a value outside the range must not get
  // past here.
  BUG_ON(reason < POLL_IN || reason > POLL_HUP);
  unsigned long flags;
  local_irq_save(flags);
  if (owner->pid) {
    rcu_read_lock();
    for_each_owner_task(owner, fd, reason, sigio_to_task);
    rcu_read_unlock();
  }
  local_irq_restore(flags);
}

// Returns 1 when an owner is set, even if no task was found or sigio_perm refused the signal.
int send_sigurg(struct fown_record *owner) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = 0;
  if (owner->pid) {
    rcu_read_lock();
    for_each_owner_task(owner, 0, 0, sigurg_to_task);
    rcu_read_unlock();
    ret = 1;
  }
  local_irq_restore(flags);
  return ret;
}

// ---- notification lists ----------------------------------------------------------------------

static struct kmem_cache *fasync_cache;
// One lock serialises insertion and removal for all the lists. kill_fasync walks them without it,
// under RCU, so changes must leave a list walkable at each step.
static DEFINE_SPINLOCK(fasync_lock);

void fasync_cache_setup(void) {
  // SLAB_PANIC makes a failed creation panic, which is why the pointer is not checked.
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_entry), 0, SLAB_PANIC, nullptr);
}

static int fasync_init(void) {
  fasync_cache_setup();
  return 0;
}
device_initcall(fasync_init);

// GFP_KERNEL may sleep, so the entry must be allocated before fasync_lock is taken, as
// fasync_helper does.
struct fasync_entry *fasync_entry_alloc(void) {
  return (struct fasync_entry *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

// Direct freeing suits an entry that was not put on a list. One that was listed must go through
// call_rcu, as a walker may still be on it.
void fasync_entry_free(struct fasync_entry *entry) { kmem_cache_free(fasync_cache, entry); }

static void fasync_free_rcu(struct rcu_entry *head) {
  fasync_entry_free(container_of(head, struct fasync_entry, fa_rcu));
}

static int fasync_remove_entry(struct file *file, struct fasync_entry **list) {
  int found = 0;
  spin_lock(&fasync_lock);
  // fp points at the link leading to fa, so the head and a middle entry are unlinked in the same
  // way.
  for (struct fasync_entry **fp = list, *fa; (fa = *fp) != nullptr; fp = &fa->fa_next) {
    if (fa->fa_file != file) continue;
    unsigned long flags;
    local_irq_save(flags);
    // A walker in kill_fasync may already have reached this entry; the null file makes it skip the
    // entry instead of signalling for a file that is going away.
    fa->fa_file = nullptr;
    local_irq_restore(flags);
    *fp = fa->fa_next;
    // fa_next is left intact and the memory stays until the grace period ends, so a walker
    // standing here can still move on.
    call_rcu(&fa->fa_rcu, fasync_free_rcu);
    file->f_flags &= ~O_ASYNC;
    found = 1;
    break;
  }
  spin_unlock(&fasync_lock);
  return found;
}

// Returns null when the entry was linked in. If the file is already listed, its descriptor is
// updated and the existing entry returned; the caller then still owns the unused one and must free
// it.
struct fasync_entry *fasync_entry_insert(int fd, struct file *file, struct fasync_entry **list,
                                         struct fasync_entry *entry) {
  struct fasync_entry *fa;
  spin_lock(&fasync_lock);
  for (fa = *list; fa; fa = fa->fa_next) {
    if (fa->fa_file != file) continue;
    unsigned long flags;
    local_irq_save(flags);
    fa->fa_fd = fd;
    local_irq_restore(flags);
    goto out;
  }
  entry->magic = FASYNC_MAGIC;
  entry->fa_file = file;
  entry->fa_fd = fd;
  entry->fa_next = *list;
  // The fields are filled in before this store publishes the entry, so a walker without the lock
  // does not see it half made.
  rcu_assign_pointer(*list, entry);
  file->f_flags |= O_ASYNC;
out:
  spin_unlock(&fasync_lock);
  return fa;
}

// Returns 1 when the list changed, 0 when it did not, or a negative error. Turning notification on
// twice for one file gives 1, then 0.
int fasync_helper(int fd, struct file *file, int on, struct fasync_entry **list) {
  if (!on) return fasync_remove_entry(file, list);
  struct fasync_entry *entry = fasync_entry_alloc();
  if (!entry) return -ENOMEM;
  if (fasync_entry_insert(fd, file, list, entry)) {
    fasync_entry_free(entry);
    return 0;
  }
  return 1;
}

// The signal argument just tells SIGURG apart; what is sent depends on each owner's signum.
void kill_fasync(struct fasync_entry **list, int sig, int reason) {
  if (!READ_ONCE(*list)) return;
  rcu_read_lock();
  for (struct fasync_entry *fa = rcu_dereference(*list); fa; fa = rcu_dereference(fa->fa_next)) {
    // After a wrong magic the entry's next pointer cannot be relied on either, so the walk ends.
    if (fa->magic != FASYNC_MAGIC) {
      pr_err("kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    unsigned long flags;
    local_irq_save(flags);
    struct file *file = fa->fa_file;
    // SIGURG goes only to owners that chose a signal of their own.
    if (file && !(sig == SIGURG && file->f_owner.signum == 0)) send_sigio(&file->f_owner, fa->fa_fd, reason);
    local_irq_restore(flags);
  }
  rcu_read_unlock();
}

// ---- the command table -----------------------------------------------------------------------

// Only these flags may change through F_SETFL.
static constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;
// The sum is 0x400 + 0x800 + 0x4000 + 0x40000. O_ASYNC is left out because it mirrors list
// membership and is set and cleared by the fasync entry functions.
static_assert(SETFL_MASK == 0x44c00);

static long setfl(int fd, struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  unsigned int flags = (unsigned int)arg;
  // On an append-only inode the flag may be neither dropped nor added.
  if (((flags ^ file->f_flags) & O_APPEND) && (inode->i_flags & IF_APPEND)) return -EPERM;
  if ((flags & O_NOATIME) && !(file->f_flags & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  // Pipes are exempt because O_DIRECT selects packet mode there and needs no direct_io operation.
  if ((flags & O_DIRECT) && !S_ISFIFO(inode->i_mode)) {
    struct address_space *m = file->f_mapping;
    if (!m || !m->aops || !m->aops->direct_io) return -EINVAL;
  }
  if (file->f_op->check_flags) {
    int err = file->f_op->check_flags((int)flags);
    if (err) return err;
  }
  // The hook runs just when O_ASYNC changes. It may return a positive value, as fasync_helper
  // does, so only a negative one is an error.
  if (((flags ^ file->f_flags) & O_ASYNC) && file->f_op->fasync) {
    int err = file->f_op->fasync(fd, file, (flags & O_ASYNC) != 0);
    if (err < 0) return err;
  }
  // f_flags is read again here, after the hook, so its O_ASYNC change survives. With flags 0x2 and
  // an argument of 0x801 the result is 0x802: the access mode bits of the argument are ignored.
  file->f_flags = (flags & SETFL_MASK) | (file->f_flags & ~SETFL_MASK);
  return 0;
}

static long rw_hint_get(unsigned long arg, u64 hint) { return put_user(hint, (u64 __user *)arg); }

// Reads an 8-byte hint: 0 with *hint set, -EFAULT or -EINVAL.
static long rw_hint_read(unsigned long arg, u8 *hint) {
  u64 h;
  if (get_user(h, (const u64 __user *)arg)) return -EFAULT;
  if ((u32)h > WRITE_LIFE_MAX) return -EINVAL;
  *hint = (u8)h;
  return 0;
}

long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file) {
  struct inode *inode = file_inode(file);
  u8 hint;
  long err;
  switch (cmd) {
  case F_DUPFD: return fd_dup_from((unsigned int)arg, file, 0);
  case F_DUPFD_CLOEXEC: return fd_dup_from((unsigned int)arg, file, O_CLOEXEC);
  // Close-on-exec belongs to the descriptor, not to the open file, so it is looked up by fd and is
  // not part of f_flags.
  case F_GETFD: return fd_get_close_on_exec(fd) ? FD_CLOEXEC : 0;
  case F_SETFD: fd_set_close_on_exec(fd, arg & FD_CLOEXEC); return 0;
  case F_GETFL: return file->f_flags;
  case F_SETFL: return setfl((int)fd, file, arg);
  // Open-file locks take the 64-bit record only: the fcntl64 call answers
  // them before this table, and through fcntl they are unknown commands.
  case F_GETLK: return lock_cmd_getlk(file, cmd, (void __user *)arg);
  case F_SETLK:
  case F_SETLKW: return lock_cmd_setlk(fd, file, cmd, (void __user *)arg);
  case F_SETOWN: return f_setown(file, (long)arg, 1);
  case F_GETOWN: return f_getown(file);
  case F_SETSIG:
    if (!valid_signal((long)arg)) return -EINVAL;
    // Storing 0 goes back to plain SIGIO in sigio_to_task, and kill_fasync then passes over this
    // owner for SIGURG.
    file->f_owner.signum = (int)arg;
    return 0;
  case F_GETSIG: return file->f_owner.signum;
  case F_SETOWN_EX: return f_setown_ex(file, arg);
  case F_GETOWN_EX: return f_getown_ex(file, arg);
  case F_SETLEASE: return lease_cmd_set(fd, file, (long)arg);
  case F_GETLEASE: return lease_cmd_get(file);
  case F_NOTIFY: return dnotify_fcntl(fd, file, arg);
  case F_SETPIPE_SZ:
  case F_GETPIPE_SZ: return pipe_fcntl(file, cmd, arg);
  case F_ADD_SEALS:
  case F_GET_SEALS: return memfd_fcntl(file, cmd, arg);
  case F_GET_RW_HINT: return rw_hint_get(arg, inode->i_write_hint);
  case F_SET_RW_HINT:
    // The user's value is read before the inode lock is taken, so a page fault is not handled
    // under the lock.
    err = rw_hint_read(arg, &hint);
    if (err) return err;
    inode_lock(inode);
    inode->i_write_hint = hint;
    inode_unlock(inode);
    return 0;
  case F_GET_FILE_RW_HINT:
    // A file hint of 0 counts as unset: with 0 on the file and 3 on the inode the caller reads 3.
    return rw_hint_get(arg, file->f_write_hint ? file->f_write_hint : inode->i_write_hint);
  case F_SET_FILE_RW_HINT:
    err = rw_hint_read(arg, &hint);
    if (err) return err;
    file->f_write_hint = hint;
    return 0;
  default: return -EINVAL;
  }
}

// A path-only file answers only the descriptor commands and F_GETFL.
static bool path_only_allowed(unsigned int cmd) {
  // F_DUPFD, F_GETFD, F_SETFD and F_GETFL are numbered 0 to 3, so one comparison covers them.
  return cmd <= F_GETFL || cmd == F_DUPFD_CLOEXEC;
}

// Both calls: the raw light lookup, then fn(file).
template <typename F> static long on_raw_file(unsigned int fd, unsigned int cmd, F fn) {
  struct fd_ref f = fdget_raw_light(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  // A refused command gives the same -EBADF as a closed descriptor, but still has to reach fdput
  // below.
  long ret = (file->f_mode & FM_PATH) && !path_only_allowed(cmd) ? -EBADF : fn(file);
  fdput(f);
  return ret;
}

extern "C" long sys_fcntl(struct saved_regs *regs) {
  unsigned int fd = (unsigned int)regs->bx, cmd = (unsigned int)regs->cx;
  unsigned long arg = regs->dx;
  return on_raw_file(fd, cmd, [&](struct file *file) { return fcntl_dispatch(fd, cmd, arg, file); });
}

// The 64-bit record locks are answered here and the rest goes to the table shared with sys_fcntl,
// so a command added to fcntl_dispatch works through both calls.
extern "C" long sys_fcntl64(struct saved_regs *regs) {
  unsigned int fd = (unsigned int)regs->bx, cmd = (unsigned int)regs->cx;
  unsigned long arg = regs->dx;
  return on_raw_file(fd, cmd, [&](struct file *file) -> long {
    switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK: return lock_cmd_getlk64(file, cmd, (void __user *)arg);
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW: return lock_cmd_setlk64(fd, file, cmd, (void __user *)arg);
    default: return fcntl_dispatch(fd, cmd, arg, file);
    }
  });
}
