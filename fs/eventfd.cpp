// Event counters: a 64-bit count behind an anonymous-inode file "[eventfd]".
// The wait-queue head's lock (interrupts off on this build) guards the
// count, so kernel signallers may run from interrupt handlers.
#include "nolvo/eventfd.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/idr.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/refcount.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/x86/ptrace.h"

// Shared by the file and by kernel users that took their own reference, so it can outlive the
// file; the last put frees it.
struct eventfd_ctx {
  refcount_t refcount;
  struct wait_queue_head wqh;  // "&ctx->wqh"
  // Writes leave this at EVENTFD_MAX - 1 at most; only eventfd_signal can bring it to EVENTFD_MAX,
  // which poll reports as POLLERR.
  u64 count;
  unsigned int flags;
  // Negative when no id could be allocated; the counter still works, and the free path then skips
  // ida_free.
  int id;
};

static DEFINE_IDA(eventfd_ida);
// eventfd_signal calls in progress (one processor: a plain counter).
static int eventfd_signal_depth;

static constexpr u64 EVENTFD_MAX = ~0ull;
static constexpr unsigned int EFD_FLAGS_SET = EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC;

static inline void *poll_key(unsigned int bits) { return (void *)(unsigned long)bits; }

static void eventfd_free_ctx(struct eventfd_ctx *ctx) {
  if (ctx->id >= 0) ida_free(&eventfd_ida, (unsigned int)ctx->id);
  kfree(ctx);
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) {
  if (refcount_dec_and_test(&ctx->refcount)) eventfd_free_ctx(ctx);
}

bool eventfd_signal_in_progress(void) { return READ_ONCE(eventfd_signal_depth) != 0; }

// Never sleeps: what does not fit is cut off, and the amount really added is returned. With the
// count at EVENTFD_MAX - 3, a signal of 5 adds 3 and returns 3.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n) {
  unsigned long flags;
  local_irq_save(flags);
  // The depth is nonzero only inside the interrupts-off section below, so getting here means a
  // wake callback signalled again. Refusing it, with nothing added, keeps such callbacks from
  // recursing without end.
  if (eventfd_signal_depth) {
    local_irq_restore(flags);
    WARN_ON_ONCE(1);
    return 0;
  }
  eventfd_signal_depth++;
  if (EVENTFD_MAX - ctx->count < n) n = EVENTFD_MAX - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  eventfd_signal_depth--;
  local_irq_restore(flags);
  return n;
}

static int eventfd_release(struct inode *, struct file *file) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  // The wake must come before the put, which may free the queue head. Holders of a context
  // reference with entries still queued learn here that the file is gone.
  __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_key(POLLHUP));
  eventfd_ctx_put(ctx);
  return 0;
}

static unsigned int eventfd_poll(struct file *file, struct poll_table *wait) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  // Queueing comes before the count is read, so a change after the read finds the poller already
  // on the queue.
  poll_wait(file, &ctx->wqh, wait);
  u64 count = READ_ONCE(ctx->count);
  unsigned int events = 0;
  if (count > 0) events |= POLLIN;
  if (count == EVENTFD_MAX) events |= POLLERR;
  // Writable means a write of 1 would not block: at EVENTFD_MAX - 2 there is room, at EVENTFD_MAX
  // - 1 there is not.
  if (EVENTFD_MAX - 1 > count) events |= POLLOUT;
  return events;
}

// Takes the value (1 in semaphore mode) with the lock held.
static u64 eventfd_take_locked(struct eventfd_ctx *ctx) {
  // The count must be nonzero here, or semaphore mode would wrap it below zero; callers test it
  // first.
  u64 v = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= v;
  return v;
}

// Takes the value and unhooks the waiter in one interrupts-off section, so no signal can fall
// between the two. The entry is removed even when the count is zero and -EAGAIN is returned.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_entry *wait, u64 *cnt) {
  unsigned long flags;
  local_irq_save(flags);
  *cnt = ctx->count ? eventfd_take_locked(ctx) : 0;
  list_del_init(&wait->link);
  if (*cnt && waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
  local_irq_restore(flags);
  return *cnt ? 0 : -EAGAIN;
}

u64 eventfd_count(struct eventfd_ctx *ctx) {
  unsigned long flags;
  local_irq_save(flags);
  u64 v = ctx->count;
  local_irq_restore(flags);
  return v;
}

// Sleeps interruptibly on the counter's queue until ready() holds, with
// interrupts off around each test: 0, or -ERESTARTSYS.  The count is
// tested before the signal: a waiter woken by a count change that also
// has a signal pending takes its turn.  Called and returns with
// interrupts off.
template <typename F> static int eventfd_wait_locked(struct eventfd_ctx *ctx, unsigned long *flags, F ready) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  int ret = 0;
  for (;;) {
    // Queues the entry and sets the task state before ready() is tested, so a wake-up arriving
    // between the test and schedule() is not lost.
    long signalled = prepare_to_wait_event(&ctx->wqh, &wait, TASK_INTERRUPTIBLE);
    if (ready()) break;
    if (signalled) {
      ret = -ERESTARTSYS;
      break;
    }
    local_irq_restore(*flags);
    schedule();
    local_irq_save(*flags);
  }
  // Harmless if the entry has already left the queue.
  list_del_init(&wait.link);
  __set_current_state(TASK_RUNNING);
  return ret;
}

static ssize_t eventfd_read(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  if (iov_iter_count(to) < sizeof(u64)) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  if (!ctx->count) {
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_NOWAIT)) {
      local_irq_restore(flags);
      return -EAGAIN;
    }
    int err = eventfd_wait_locked(ctx, &flags, [ctx] { return ctx->count != 0; });
    if (err) {
      local_irq_restore(flags);
      return err;
    }
  }
  u64 value = eventfd_take_locked(ctx);
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
  local_irq_restore(flags);
  // Done with interrupts back on, since a copy to user memory may fault and sleep.
  if (copy_to_iter(&value, sizeof(value), to) != sizeof(value)) return -EFAULT;
  return sizeof(value);
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  if (count < sizeof(u64)) return -EINVAL;
  u64 value;
  if (_copy_from_user(&value, buf, sizeof(value))) return -EFAULT;
  // This value could never fit, even on a zero count, so waiting for room would never end.
  if (value == EVENTFD_MAX) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  // Room must be strictly greater than the value: with a count of 5, writing EVENTFD_MAX - 5
  // waits, while EVENTFD_MAX - 6 goes through and leaves EVENTFD_MAX - 1.
  if (EVENTFD_MAX - ctx->count <= value) {
    if (file->f_flags & O_NONBLOCK) {
      local_irq_restore(flags);
      return -EAGAIN;
    }
    int err = eventfd_wait_locked(ctx, &flags, [ctx, value] { return EVENTFD_MAX - ctx->count > value; });
    if (err) {
      local_irq_restore(flags);
      return err;
    }
  }
  ctx->count += value;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  local_irq_restore(flags);
  return sizeof(value);
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *file) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)eventfd_count(ctx));
  seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

static const struct file_ops eventfd_fops = {
    .llseek = noop_llseek,
    .write = eventfd_write,
    .read_iter = eventfd_read,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

// On success the caller owns a file reference and must drop it with fput; errors come back as
// ERR_PTR, not null.
struct file *eventfd_fget(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct file *)ERR_PTR(-EBADF);
  if (file->f_op != &eventfd_fops) {
    fput(file);
    return (struct file *)ERR_PTR(-EINVAL);
  }
  return file;
}

// The reference taken is on the context, not the file, and is given back with eventfd_ctx_put.
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file) {
  if (file->f_op != &eventfd_fops) return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  refcount_inc(&ctx->refcount);
  return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd) {
  struct fd_ref f = __fdget((unsigned int)fd);
  if (!fd_file(f)) return (struct eventfd_ctx *)ERR_PTR(-EBADF);
  // The context reference is taken while the file is still held; after fdput the file may go away,
  // but the context stays.
  struct eventfd_ctx *ctx = eventfd_ctx_fileget(fd_file(f));
  fdput(f);
  return ctx;
}

static long do_eventfd(unsigned int count, unsigned int flags) {
  if (flags & ~EFD_FLAGS_SET) return -EINVAL;
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  refcount_set(&ctx->refcount, 1);
  __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
  ctx->count = count;
  ctx->flags = flags;
  ctx->id = ida_alloc_range(&eventfd_ida, 0, 0x7fffffff, GFP_KERNEL);
  // The EFD_ close-on-exec and nonblocking bits serve directly as O_ bits; EFD_SEMAPHORE stays
  // only in ctx->flags.
  unsigned int oflags = (flags & (O_CLOEXEC | O_NONBLOCK)) | O_RDWR;
  int fd = get_unused_fd_flags(oflags);
  if (fd < 0) {
    eventfd_free_ctx(ctx);
    return fd;
  }
  struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, oflags);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    // No file owns the context yet, so it is freed directly; once the file exists, its release
    // drops the first reference.
    eventfd_free_ctx(ctx);
    return PTR_ERR(file);
  }
  file->f_mode |= FM_NOWAIT;
  // Comes last: from here other threads can use or close the descriptor, so nothing after it may
  // fail.
  fd_install((unsigned int)fd, file);
  return fd;
}

// Initial value, flags.
extern "C" long sys_eventfd2(struct saved_regs *regs) {
  return do_eventfd((unsigned int)regs->bx, (unsigned int)regs->cx);
}
// Initial value.
extern "C" long sys_eventfd(struct saved_regs *regs) { return do_eventfd((unsigned int)regs->bx, 0); }
