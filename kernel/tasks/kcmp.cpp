// The process comparison call: whether two processes share a kernel
// resource (an open file, the address space, the descriptor table, the
// filesystem context, the handler table, the I/O context, the semaphore
// undo list or a file of an event-poll set), with a stable order between
// different ones that reveals no kernel address.
#include "nolvo/kernel.h"
#include "nolvo/eventpoll.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/ipc.h"
#include "nolvo/ptrace.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

namespace {

enum kcmp_type : int {
  KCMP_FILE = 0,
  KCMP_VM = 1,
  KCMP_FILES = 2,
  KCMP_FS = 3,
  KCMP_SIGHAND = 4,
  KCMP_IO = 5,
  KCMP_SYSVSEM = 6,
  KCMP_EPOLL_TFD = 7,
  KCMP_TYPES = 8,
};

// The record of an event-poll comparison (user ABI).
struct kcmp_epoll_slot {
  u32 efd;   // the second process's event-poll descriptor
  u32 tfd;   // the target descriptor registered in it
  u32 toff;  // and its offset
};
static_assert(sizeof(struct kcmp_epoll_slot) == 12);

// Per type: an XOR word and an odd multiplier with its top bit set.  The
// key of an object is (address ^ xor) * multiplier mod 2^32, a one-to-one
// map, so equal keys mean the same object.
struct {
  u32 xor_word, multiplier;
} kcmp_keys[KCMP_TYPES];

u32 kcmp_key(const void *object, int type) {
  return ((u32)(unsigned long)object ^ kcmp_keys[type].xor_word) * kcmp_keys[type].multiplier;
}

// 0 the same object, 1 the first ordered before the second, 2 after.
long kcmp_order(const void *a, const void *b, int type) {
  s32 ka = (s32)kcmp_key(a, type), kb = (s32)kcmp_key(b, type);
  return ka < kb ? 1 : ka > kb ? 2 : 0;
}

int __init kcmp_keys_init(void) {
  for (auto &k : kcmp_keys) {
    k.xor_word = get_random_u32();
    k.multiplier = get_random_u32() | 0x80000001u;
  }
  return 0;
}
late_initcall(kcmp_keys_init);

// Both processes' exec locks for reading, the higher address first and a
// shared one once: 0 or the interrupted wait's error.
int exec_locks_take(struct rwsem *a, struct rwsem *b) {
  if (a < b) {
    struct rwsem *t = a;
    a = b;
    b = t;
  }
  int err = down_read_killable(a);
  if (err || a == b) return err;
  err = down_read_killable(b);
  if (err) up_read(a);
  return err;
}

void exec_locks_drop(struct rwsem *a, struct rwsem *b) {
  up_read(a);
  if (b != a) up_read(b);
}

long kcmp_files(struct task_struct *t1, struct task_struct *t2, unsigned long idx1, unsigned long idx2) {
  struct file *f1 = fget_from_task(t1, (unsigned int)idx1);
  struct file *f2 = fget_from_task(t2, (unsigned int)idx2);
  long ret = f1 && f2 ? kcmp_order(f1, f2, KCMP_FILE) : -EBADF;
  if (f1) fput(f1);
  if (f2) fput(f2);
  return ret;
}

long kcmp_epoll_target(struct task_struct *t1, struct task_struct *t2, unsigned long idx1, unsigned long idx2) {
  struct kcmp_epoll_slot slot;
  if (_copy_from_user(&slot, (const void __user *)idx2, sizeof(slot))) return -EFAULT;
  struct file *f1 = fget_from_task(t1, (unsigned int)idx1);
  if (!f1) return -EBADF;
  struct file *ep = fget_from_task(t2, slot.efd);
  if (!ep) {
    fput(f1);
    return -EBADF;
  }
  // Only the address is compared: no reference is needed on the target.
  struct file *target = epoll_target_lookup(ep, (int)slot.tfd, slot.toff);
  long ret = IS_ERR(target) ? PTR_ERR(target) : kcmp_order(f1, target, KCMP_FILE);
  fput(ep);
  fput(f1);
  return ret;
}

}  // namespace

extern "C" long sys_kcmp(struct saved_regs *regs) {
  int pid1 = (int)regs->bx, pid2 = (int)regs->cx, type = (int)regs->dx;
  unsigned long idx1 = regs->si, idx2 = regs->di;
  rcu_read_lock();
  struct task_struct *t1 = task_lookup_in_own_ns_get(pid1);
  struct task_struct *t2 = task_lookup_in_own_ns_get(pid2);
  rcu_read_unlock();
  long ret = -ESRCH;
  if (!t1 || !t2) goto out;
  {
    struct rwsem *l1 = &t1->signal_group_ref->exec_update_lock, *l2 = &t2->signal_group_ref->exec_update_lock;
    ret = exec_locks_take(l1, l2);
    if (ret) goto out;
    if (!ptrace_access_allowed(t1, PTRACE_MODE_READ_REALCREDS) || !ptrace_access_allowed(t2, PTRACE_MODE_READ_REALCREDS)) {
      ret = -EPERM;
    } else {
      switch (type) {
        case KCMP_FILE: ret = kcmp_files(t1, t2, idx1, idx2); break;
        case KCMP_VM: ret = kcmp_order(t1->mm, t2->mm, type); break;
        case KCMP_FILES: ret = kcmp_order(t1->files, t2->files, type); break;
        case KCMP_FS: ret = kcmp_order(t1->fs, t2->fs, type); break;
        case KCMP_SIGHAND: ret = kcmp_order(t1->sighand, t2->sighand, type); break;
        case KCMP_IO: ret = kcmp_order(t1->block_io_context, t2->block_io_context, type); break;
        case KCMP_SYSVSEM: ret = kcmp_order(sem_undo_list_of(t1), sem_undo_list_of(t2), type); break;
        case KCMP_EPOLL_TFD: ret = kcmp_epoll_target(t1, t2, idx1, idx2); break;
        default: ret = -EINVAL; break;
      }
    }
    exec_locks_drop(l1, l2);
  }
out:
  if (t1) task_ref_put(t1);
  if (t2) task_ref_put(t2);
  return ret;
}
