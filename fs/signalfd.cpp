// signalfd: pending signals of the reading thread (and of its thread
// group) read as 128-byte records from an anonymous-inode file
// "[signalfd]".  The signals are always the reader's, not the creator's.
#include "nolvo/signalfd.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

// Takes signals off the queues of whichever thread calls, so a descriptor carries nothing but a
// mask. The mask is kept inverted, ready to be handed to dequeue_signal; reads remove signals,
// poll only looks at the queues, and a call on an existing descriptor replaces the mask. Mask
// updates and queue checks happen under the caller's siglock. Readers and pollers wait on a queue
// inside the sighand, so pollers have to be detached before the sighand goes away.
struct signalfd_ctx {
  u64 skip_mask;  // the signals a read leaves alone; SIGKILL and SIGSTOP always
};

// The user record, little-endian.
struct signalfd_record {
  u32 signo;
  s32 error;
  s32 code;
  u32 pid;
  u32 uid;
  s32 fd;
  u32 tid;
  u32 band;
  u32 overrun;
  u32 trapno;
  s32 status;
  s32 int_value;
  u64 ptr;
  u64 utime;
  u64 stime;
  u64 addr;
  u16 addr_lsb;
  u16 pad2;
  s32 syscall;
  u64 call_addr;
  u32 arch;
  u8 pad[28];
} __attribute__((packed));
// Records go to user space byte for byte, so a field that moves must break the build rather than
// the programs reading them.
static_assert(sizeof(struct signalfd_record) == 128);
static_assert(__builtin_offsetof(struct signalfd_record, int_value) == 44);
static_assert(__builtin_offsetof(struct signalfd_record, utime) == 56);
static_assert(__builtin_offsetof(struct signalfd_record, addr) == 72);
static_assert(__builtin_offsetof(struct signalfd_record, syscall) == 84);
static_assert(__builtin_offsetof(struct signalfd_record, arch) == 96);

static constexpr u64 SIGNALFD_UNSTOPPABLE = sigmask(SIGKILL) | sigmask(SIGSTOP);

// Widens with the sign kept: -1 becomes all ones, and 0x80000000 becomes 0xffffffff80000000.
static inline u64 sext(s32 v) { return (u64)(s64)v; }

static void signalfd_fill(struct signalfd_record *r, const struct signal_info *info) {
  // The full record is copied out, so fields that the layout does not use, and the padding, would
  // otherwise carry old stack bytes to the reader.
  memset(r, 0, sizeof(*r));
  r->signo = (u32)info->signo;
  r->error = info->error;
  r->code = info->code;
  // Number and code together decide which part of info is valid; fields outside that part stay 0.
  switch (signal_info_layout(info->signo, info->code)) {
  case siginfo_layout::kill:
    r->pid = (u32)info->kill.pid;
    r->uid = info->kill.uid;
    break;
  case siginfo_layout::timer:
    r->tid = (u32)info->timer.tid;
    r->overrun = (u32)info->timer.overrun;
    r->int_value = (s32)info->timer.value;
    // The sender's value may be a number or a pointer, and the reader knows which, so both fields
    // carry it.
    r->ptr = sext((s32)info->timer.value);
    break;
  case siginfo_layout::poll:
    r->band = (u32)info->poll.band;
    r->fd = info->poll.fd;
    break;
  case siginfo_layout::fault:
    r->addr = sext((s32)info->fault.addr);
    // Only the two memory-error codes of SIGBUS give addr_lsb a meaning.
    if (info->signo == SIGBUS && (info->code == BUS_MCEERR_AR || info->code == BUS_MCEERR_AO))
      r->addr_lsb = info->fault.addr_lsb;
    break;
  case siginfo_layout::child:
    r->pid = (u32)info->child.pid;
    r->uid = info->child.uid;
    r->status = info->child.status;
    r->utime = sext(info->child.utime);
    r->stime = sext(info->child.stime);
    break;
  case siginfo_layout::rt:
    r->pid = (u32)info->rt.pid;
    r->uid = info->rt.uid;
    r->int_value = (s32)info->rt.value;
    r->ptr = sext((s32)info->rt.value);
    break;
  case siginfo_layout::sys:
    r->call_addr = sext((s32)info->sys.call_addr);
    r->syscall = info->sys.syscall;
    r->arch = info->sys.arch;
    break;
  }
}

static bool signalfd_has_pending(const struct signalfd_ctx *ctx) {
  struct task_struct *t = current_task;
  // Looks at the thread's own queue and at the one shared by the process. The caller holds
  // siglock.
  return (t->private_pending.signal & ~ctx->skip_mask) || (t->signal_group_ref->process_pending.signal & ~ctx->skip_mask);
}

static unsigned int signalfd_poll(struct file *file, struct poll_table *wait) {
  struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
  // Registering before the check means that a signal queued in between still wakes the poller.
  poll_wait(file, &current_task->sighand->signalfd_wqh, wait);
  spin_lock_irq(&current_task->sighand->siglock);
  unsigned int events = signalfd_has_pending(ctx) ? POLLIN : 0;
  spin_unlock_irq(&current_task->sighand->siglock);
  return events;
}

// One signal: its number, 0 when none is wanted (with nonblock or after
// the first record), or -EAGAIN / -ERESTARTSYS.
static int signalfd_dequeue(struct signalfd_ctx *ctx, struct signal_info *info, bool nonblock) {
  struct task_struct *t = current_task;
  struct sighand *sh = t->sighand;
  spin_lock_irq(&sh->siglock);
  int sig = dequeue_signal(t, ctx->skip_mask, info);
  // An empty queue with nonblock gives -EAGAIN, and no wait entry is set up.
  if (sig || nonblock) {
    spin_unlock_irq(&sh->siglock);
    return sig ? sig : -EAGAIN;
  }
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  add_wait_queue(&sh->signalfd_wqh, &wait);
  for (;;) {
    // The state is set before the queue is checked. A signal queued once siglock is dropped makes
    // the task runnable again, so schedule() does not sleep through it.
    set_current_state(TASK_INTERRUPTIBLE);
    sig = dequeue_signal(t, ctx->skip_mask, info);
    if (sig) break;
    // A signal that this descriptor does not take is waiting for delivery, so the sleep must end;
    // the call may be restarted afterwards.
    if (task_signal_pending(t)) {
      sig = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&sh->siglock);
    schedule();
    spin_lock_irq(&sh->siglock);
  }
  spin_unlock_irq(&sh->siglock);
  remove_wait_queue(&sh->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return sig;
}

static ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *) {
  struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
  // Only whole records count: 300 bytes hold two, and 127 bytes give -EINVAL.
  size_t records = count / sizeof(struct signalfd_record);
  if (!records) return -EINVAL;
  ssize_t total = 0;
  bool nonblock = file->f_flags & O_NONBLOCK;
  struct signalfd_record __user *out = (struct signalfd_record __user *)buf;
  for (; records; records--, out++) {
    struct signal_info info;
    // Only the first record may block. Once total is not 0, an empty queue ends the loop and the
    // bytes so far are returned.
    int sig = signalfd_dequeue(ctx, &info, nonblock || total);
    if (sig <= 0) {
      if (!total) return sig;
      break;
    }
    struct signalfd_record rec;
    signalfd_fill(&rec, &info);
    if (_copy_to_user(out, &rec, sizeof(rec))) {
      if (!total) return -EFAULT;
      break;
    }
    total += sizeof(rec);
  }
  return total;
}

static int signalfd_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *file) {
  struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
  spin_lock_irq(&current_task->sighand->siglock);
  // Inverted back, so fdinfo lists the signals the descriptor accepts.
  u64 mask = ~ctx->skip_mask;
  spin_unlock_irq(&current_task->sighand->siglock);
  seq_printf(m, "sigmask:\t%016llx\n", (unsigned long long)mask);
}

static const struct file_ops signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
    .may_pollfree = 1,
};

void signalfd_cleanup(struct sighand *sighand) {
  // Pollers can still be linked to this queue while its memory is about to go; the wake-up tells
  // them to unlink now.
  if (waitqueue_active(&sighand->signalfd_wqh)) wait_queue_wake_pollfree(&sighand->signalfd_wqh);
}

static long do_signalfd4(int ufd, const void __user *umask, size_t size, unsigned int flags) {
  if (size != sizeof(u64)) return -EINVAL;
  u64 mask;
  if (_copy_from_user(&mask, umask, sizeof(mask))) return -EFAULT;
  if (flags & ~(O_CLOEXEC | O_NONBLOCK)) return -EINVAL;
  // Naming SIGKILL or SIGSTOP is no error; the bits are dropped before the inversion and so end up
  // among the skipped. A mask of 0x2 (SIGINT) is stored as 0xfffffffffffffffd.
  mask &= ~SIGNALFD_UNSTOPPABLE;
  mask = ~mask;
  if (ufd == -1) {
    struct signalfd_ctx *ctx = (struct signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    ctx->skip_mask = mask;
    int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // Without a descriptor nobody else owns the context; after success signalfd_release frees it.
    if (fd < 0) kfree(ctx);
    return fd;
  }
  struct fd_ref f = __fdget((unsigned int)ufd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  // The operations table identifies the file type. Without this test, another file's private_data
  // would be overwritten as if it were a mask.
  if (file->f_op != &signalfd_fops) {
    fdput(f);
    return -EINVAL;
  }
  struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
  spin_lock_irq(&current_task->sighand->siglock);
  ctx->skip_mask = mask;
  spin_unlock_irq(&current_task->sighand->siglock);
  // A signal that was pending but skipped may be wanted under the new mask, so sleeping readers
  // have to look again.
  wake_up(&current_task->sighand->signalfd_wqh);
  fdput(f);
  return ufd;
}

// Descriptor (-1: new), mask, mask size, flags.
extern "C" long sys_signalfd4(struct saved_regs *regs) {
  return do_signalfd4((int)regs->bx, (const void __user *)regs->cx, (size_t)regs->dx, (unsigned int)regs->si);
}
// The same without flags.
extern "C" long sys_signalfd(struct saved_regs *regs) {
  return do_signalfd4((int)regs->bx, (const void __user *)regs->cx, (size_t)regs->dx, 0);
}
