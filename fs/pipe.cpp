// Pipes and FIFOs: the slot ring, reading and writing, polling, the
// bytes-available ioctl, resizing, the FIFO open rules, the per-user
// accounting of pipe slots, "pipefs" and the pipe calls.
#include "nolvo/pipe_fs_i.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/memcontrol.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/spinlock.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/splice.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_struct.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/x86/ptrace.h"
#include "pipe_internal.h"

// Keeps each pipe as a ring of page slots hung on its inode, the filled ones running from tail up
// to head. A write copies user bytes into pages, claims slots by advancing head and wakes rd_wait;
// a read copies them out, releases emptied slots by advancing tail and wakes wr_wait. The pipe's
// mutex covers both and is dropped before either sleeps. The open and release routines count
// readers, writers and `files`, and the last `files` reference frees the pipe. Slots are charged
// to the user who created the pipe, and each change of the ring's size must move that charge too.
unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = PIPE_DEF_SLOTS * 1024;
// Zero means no limit, for this setting and the soft one alike.
unsigned long pipe_user_pages_hard;

struct mount *pipe_mnt;

// ---- locking and waiting ------------------------------------------------------------------------

void pipe_lock(struct pipe_info *pipe) {
  // alloc_pipe_info leaves `files` at zero, so a pipe with no file attached goes unlocked. The
  // count must not move between zero and non-zero inside a locked section, or lock and unlock
  // would disagree.
  if (pipe->files) mutex_lock(&pipe->mutex);
}
void pipe_unlock(struct pipe_info *pipe) {
  if (pipe->files) mutex_unlock(&pipe->mutex);
}

// Taking the lower address first gives every pair one order, so two tasks locking the same pipes
// from opposite sides cannot deadlock. The same pipe twice would wait for itself, hence the
// BUG_ON.
void pipe_double_lock(struct pipe_info *a, struct pipe_info *b) {
  BUG_ON(a == b);
  if (a < b) {
    pipe_lock(a);
    pipe_lock(b);
  } else {
    pipe_lock(b);
    pipe_lock(a);
  }
}

// Interrupts are off as in the slot claim of pipe_write and in pipe_resize_ring, so the counter
// never changes in the middle of those sections.
void pipe_set_tail(struct pipe_info *pipe, unsigned int tail) {
  unsigned long flags;
  local_irq_save(flags);
  pipe->tail = tail;
  local_irq_restore(flags);
}
void pipe_set_head(struct pipe_info *pipe, unsigned int head) {
  unsigned long flags;
  local_irq_save(flags);
  pipe->head = head;
  local_irq_restore(flags);
}

static bool pipe_readable(const struct pipe_info *pipe) {
  // A pipe without writers also counts as readable: the sleeper has to wake to see the end of the
  // file.
  return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}
static bool pipe_writable(const struct pipe_info *pipe) {
  // Missing readers end the wait too, so that a writer can find the pipe broken instead of
  // sleeping on.
  return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usage_limit)) ||
         !READ_ONCE(pipe->readers);
}

// Called and left with the pipe locked. Another task may drain the pipe between the wake-up and
// the relock, so the caller has to look at the state again.
void pipe_wait_readable(struct pipe_info *pipe) {
  pipe_unlock(pipe);
  pipe_wait_event(&pipe->rd_wait, false, [pipe] { return pipe_readable(pipe); });
  pipe_lock(pipe);
}
void pipe_wait_writable(struct pipe_info *pipe) {
  pipe_unlock(pipe);
  pipe_wait_event(&pipe->wr_wait, false, [pipe] { return pipe_writable(pipe); });
  pipe_lock(pipe);
}

// The key tells pollers which events occurred. At most one exclusive waiter is woken, which is why
// pipe_read and pipe_write pass the wake-up on to the next one of their kind.
void pipe_wake_poll(struct wait_queue_head *wq, unsigned int key, bool sync) {
  if (sync)
    __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, (void *)(unsigned long)key);
  else
    __wake_up(wq, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)key);
}

// ---- slot operations ----------------------------------------------------------------------------

bool generic_pipe_buf_get(struct pipe_info *pipe, struct pipe_slot *slot) {
  if (WARN_ON_ONCE(page_count(slot->page) <= 0)) return false;
  get_page(slot->page);
  return true;
}

// Succeeds only when the slot holds the sole reference to the page. The page is then handed over
// locked.
bool generic_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_slot *slot) {
  if (page_count(slot->page) != 1) return false;
  lock_page(slot->page);
  return true;
}

void generic_pipe_buf_release(struct pipe_info *pipe, struct pipe_slot *slot) { put_page(slot->page); }

// Pages filled by write: a page nobody else holds becomes the spare page.
static void anon_pipe_buf_release(struct pipe_info *pipe, struct pipe_slot *slot) {
  struct page *page = slot->page;
  if (page_count(page) == 1 && !pipe->spare_page)
    pipe->spare_page = page;
  else
    put_page(page);
}

static bool anon_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_slot *slot) {
  struct page *page = slot->page;
  if (page_count(page) != 1) return false;
  // Pages filled by write were allocated with __GFP_ACCOUNT. The charge is taken off before the
  // page leaves for its new owner.
  memcg_uncharge_page(page);
  lock_page(page);
  return true;
}

static const struct pipe_slot_ops anon_pipe_buf_ops = {
    .ensure_valid = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// ---- accounting and allocation ------------------------------------------------------------------

// Moves the user's charge from `old` to `now` slots: the user's new total.
static unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long now) {
  // The subtraction may wrap, and the cast makes it a signed step: going from 16 slots to 2 adds
  // -14.
  return (unsigned long)atomic_add_return((int)(now - old), &user->pipe_pages);
}
static bool too_many_pipe_buffers_soft(unsigned long user_bufs) {
  unsigned long soft = READ_ONCE(pipe_user_pages_soft);
  return soft && user_bufs > soft;
}
static bool too_many_pipe_buffers_hard(unsigned long user_bufs) {
  unsigned long hard = READ_ONCE(pipe_user_pages_hard);
  return hard && user_bufs > hard;
}
static bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// The new pipe has an empty ring and zero `files`, readers and writers, which the caller sets. It
// keeps a reference to the user until free_pipe_info. Null is returned on lack of memory and on a
// reached hard limit alike.
struct pipe_info *alloc_pipe_info(void) {
  struct user_struct *user = user_struct_get(current_cred()->user);
  unsigned long pipe_bufs = PIPE_DEF_SLOTS;
  unsigned int max_size = READ_ONCE(pipe_max_size);
  struct pipe_info *pipe = (struct pipe_info *)kzalloc(sizeof(*pipe), GFP_KERNEL_ACCOUNT);
  if (!pipe) goto out_free_uid;
  // Callers without the capability get no more than pipe_max_size allows: with 4096-byte pages and
  // a maximum of 8192 the pipe starts with two slots.
  if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE)) pipe_bufs = max_size >> PAGE_SHIFT;
  {
    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
      // Over the soft limit a pipe is still made, but with two slots. The charge moves along, so
      // that the hard limit is tested against the reduced total.
      user_bufs = account_pipe_buffers(user, pipe_bufs, 2);
      pipe_bufs = 2;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user()) goto out_revert_acct;
  }
  pipe->slots = (struct pipe_slot *)kcalloc(pipe_bufs, sizeof(struct pipe_slot), GFP_KERNEL_ACCOUNT);
  if (pipe->slots) {
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    pipe->ring_size = pipe->usage_limit = pipe->accounted = (unsigned int)pipe_bufs;
    // Starting at one makes write_opens differ from the zero that fifo_open puts in f_version, and
    // pipe_poll relies on that difference to report a hang-up.
    pipe->read_opens = pipe->write_opens = 1;
    pipe->owner = user;
    mutex_init(&pipe->mutex);
    return pipe;
  }
out_revert_acct:
  // `pipe_bufs` is by now the number really charged, so this takes back exactly that, whether the
  // limit or the slot allocation failed.
  account_pipe_buffers(user, pipe_bufs, 0);
  kfree(pipe);
out_free_uid:
  user_struct_put(user);
  return nullptr;
}

void free_pipe_info(struct pipe_info *pipe) {
  account_pipe_buffers(pipe->owner, pipe->accounted, 0);
  user_struct_put(pipe->owner);
  // Goes through the whole ring and not just tail to head, so a slot that holds nothing must have
  // null `ops`.
  for (unsigned int i = 0; i < pipe->ring_size; i++) {
    struct pipe_slot *slot = &pipe->slots[i];
    if (slot->ops) pipe_slot_release(pipe, slot);
  }
  if (pipe->spare_page) put_page(pipe->spare_page);
  kfree(pipe->slots);
  kfree(pipe);
}

// Drops one `files` reference; the last detaches the record from the inode and frees it.
static void put_pipe_info(struct inode *inode, struct pipe_info *pipe) {
  // One processor and no preemption: nothing runs between the count and the detach.
  bool kill = false;
  if (!--pipe->files) {
    // Cleared before the pipe is freed, so the next opener of the FIFO allocates a new one.
    inode->i_pipe = nullptr;
    kill = true;
  }
  if (kill) free_pipe_info(pipe);
}

// ---- reading and writing ------------------------------------------------------------------------

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to) {
  size_t total_len = iov_iter_count(to);
  struct file *filp = iocb->ki_file;
  struct pipe_info *pipe = (struct pipe_info *)filp->private_data;
  bool was_full, wake_next_reader = false;
  ssize_t ret = 0;

  if (!total_len) return 0;
  mutex_lock(&pipe->mutex);
  // Writers can be asleep only if the pipe was full, so this decides whether they need a wake-up
  // after the read.
  was_full = pipe_full(pipe->head, pipe->tail, pipe->usage_limit);
  for (;;) {
    unsigned int head = READ_ONCE(pipe->head), tail = pipe->tail;
    if (!pipe_empty(head, tail)) {
      struct pipe_slot *slot = pipe_slot_at(pipe, tail);
      size_t chars = slot->len;
      if (chars > total_len) {
        // Such a slot is handed out complete or not at all. Bytes already read are returned first,
        // and -ENOBUFS comes only when there are none.
        if (slot->flags & PIPE_SLOT_WHOLE) {
          if (!ret) ret = -ENOBUFS;
          break;
        }
        chars = total_len;
      }
      int error = pipe_slot_ensure_valid(pipe, slot);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      size_t written = copy_page_to_iter(slot->page, slot->offset, chars, to);
      if (written < chars) {
        // An error is reported only if nothing was read before. Otherwise the caller gets the
        // short count, and the slot stays in the ring unchanged.
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (ssize_t)chars;
      // Reading 30 bytes of a 100-byte slot moves the offset by 30 and leaves 70 for the next
      // read, so the slot keeps its place.
      slot->offset += (unsigned int)chars;
      slot->len -= (unsigned int)chars;
      // A packet is read once, whatever is left of it.
      if (slot->flags & PIPE_SLOT_PACKET) {
        // This ends the read after one packet, as the subtraction below then gives zero. Reading
        // 30 bytes of a 100-byte packet returns 30, and the other 70 are dropped.
        total_len = chars;
        slot->len = 0;
      }
      if (!slot->len) {
        // The release comes before tail moves on, so the slot cannot be claimed for new data while
        // its old page is still attached.
        pipe_slot_release(pipe, slot);
        tail++;
        pipe_set_tail(pipe, tail);
      }
      total_len -= chars;
      if (!total_len) break;
      if (!pipe_empty(head, tail)) continue;
    }
    // A read never sleeps once it has some bytes. With no writers left and nothing read it returns
    // 0, the end of the file.
    if (!pipe->writers || ret) break;
    if (filp->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    mutex_unlock(&pipe->mutex);
    // Writers are woken before this task sleeps, since otherwise both sides could wait for each
    // other.
    if (was_full) pipe_wake_poll(&pipe->wr_wait, POLLOUT | POLLWRNORM, true);
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
    // Nothing has been read at this point, so the call can be restarted after the signal without
    // losing data.
    if (pipe_wait_event(&pipe->rd_wait, true, [pipe] { return pipe_readable(pipe); }) < 0) return -ERESTARTSYS;
    mutex_lock(&pipe->mutex);
    was_full = pipe_full(pipe->head, pipe->tail, pipe->usage_limit);
    // This reader may have used up a wake-up meant for one waiter. If data are left at the end, it
    // passes the wake-up on.
    wake_next_reader = true;
  }
  if (pipe_empty(pipe->head, pipe->tail)) wake_next_reader = false;
  mutex_unlock(&pipe->mutex);
  if (was_full) pipe_wake_poll(&pipe->wr_wait, POLLOUT | POLLWRNORM, true);
  if (wake_next_reader) pipe_wake_poll(&pipe->rd_wait, POLLIN | POLLRDNORM, true);
  kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
  if (ret > 0 && !(filp->f_flags & O_NOATIME)) touch_atime(&filp->f_path);
  return ret;
}

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from) {
  struct file *filp = iocb->ki_file;
  struct pipe_info *pipe = (struct pipe_info *)filp->private_data;
  size_t total_len = iov_iter_count(from);
  ssize_t ret = 0;
  bool was_empty = false, wake_next_writer = false;

  if (!total_len) return 0;
  mutex_lock(&pipe->mutex);
  if (!pipe->readers) {
    // Signal and error go together: a process that ignores SIGPIPE still sees -EPIPE.
    send_sig(SIGPIPE, current_task, 0);
    ret = -EPIPE;
    goto out;
  }
  was_empty = pipe_empty(pipe->head, pipe->tail);
  // A short tail joins the newest page when it fits there.
  if (size_t chars = total_len & (PAGE_SIZE - 1); chars && !was_empty) {
    struct pipe_slot *slot = pipe_slot_at(pipe, pipe->head - 1);
    unsigned int offset = slot->offset + slot->len;
    // O_DIRECT writes do not set this flag on their slots, so nothing is ever added to a packet.
    if ((slot->flags & PIPE_SLOT_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
      ret = pipe_slot_ensure_valid(pipe, slot);
      if (ret) goto out;
      size_t copied = copy_page_from_iter(slot->page, offset, chars, from);
      if (copied < chars) {
        ret = -EFAULT;
        goto out;
      }
      slot->len += (unsigned int)copied;
      ret = (ssize_t)copied;
      if (!iov_iter_count(from)) goto out;
    }
  }
  for (;;) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current_task, 0);
      // Readers may all have left while this writer slept. Bytes written before that are still
      // reported, though the signal is sent.
      if (!ret) ret = -EPIPE;
      break;
    }
    if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
      struct page *page = pipe->spare_page;
      if (!page) {
        page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
        if (!page) {
          if (!ret) ret = -ENOMEM;
          break;
        }
        // Parking the page in the pipe keeps it owned: if the ring turns out full below, the next
        // round finds it here and does not allocate again.
        pipe->spare_page = page;
      }
      // Claim the slot at head with the queues' lock held: a reader or a
      // resize may have moved the counters while the page was allocated.
      unsigned long flags;
      local_irq_save(flags);
      unsigned int head = pipe->head;
      if (pipe_full(head, pipe->tail, pipe->usage_limit)) {
        local_irq_restore(flags);
        continue;
      }
      // Head moves before the slot is filled. Readers cannot take the half-made slot, because the
      // mutex is held until the copy is done.
      pipe->head = head + 1;
      local_irq_restore(flags);

      struct pipe_slot *slot = pipe_slot_at(pipe, head);
      slot->page = page;
      slot->ops = &anon_pipe_buf_ops;
      slot->offset = 0;
      slot->len = 0;
      slot->flags = (filp->f_flags & O_DIRECT) ? PIPE_SLOT_PACKET : PIPE_SLOT_CAN_MERGE;
      // The page now belongs to the slot. Left here as well, it would be filled a second time by
      // the next write.
      pipe->spare_page = nullptr;

      size_t copied = copy_page_from_iter(page, 0, PAGE_SIZE, from);
      // A short copy is normal for the last page, when the source is used up. It is a fault only
      // if bytes remain in the source.
      if (copied != PAGE_SIZE && iov_iter_count(from)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (ssize_t)copied;
      slot->len = (unsigned int)copied;
      if (!iov_iter_count(from)) break;
    }
    if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) continue;
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (task_signal_pending(current_task)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    mutex_unlock(&pipe->mutex);
    // Readers must hear of the data before the writer sleeps on a full ring, or nobody would make
    // room.
    if (was_empty) pipe_wake_poll(&pipe->rd_wait, POLLIN | POLLRDNORM, true);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    // The result is not needed: after a signal the loop finds the ring still full and stops at the
    // pending-signal test, or finds room and goes on writing.
    pipe_wait_event(&pipe->wr_wait, true, [pipe] { return pipe_writable(pipe); });
    mutex_lock(&pipe->mutex);
    // Readers may have emptied the pipe during the sleep, and then new data must wake them again.
    was_empty = pipe_empty(pipe->head, pipe->tail);
    wake_next_writer = true;
  }
out:
  // With the ring full again there is no room to announce, so the next writer stays asleep.
  if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) wake_next_writer = false;
  mutex_unlock(&pipe->mutex);
  // Normally only the step from empty to filled wakes readers. Once the pipe has been polled each
  // write does, for edge-triggered pollers that expect an event per write.
  if (was_empty || READ_ONCE(pipe->poll_used)) pipe_wake_poll(&pipe->rd_wait, POLLIN | POLLRDNORM, true);
  kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
  if (wake_next_writer) pipe_wake_poll(&pipe->wr_wait, POLLOUT | POLLWRNORM, true);
  if (ret > 0) {
    struct super_block *sb = file_inode(filp)->i_sb;
    // Only tried, never waited for: on a frozen filesystem the time stamps are skipped and the
    // write still succeeds.
    if (sb_start_write_trylock(sb)) {
      int err = file_update_time(filp);
      if (err) ret = err;
      sb_end_write(sb);
    }
  }
  return ret;
}

// ---- poll, ioctl, fasync, release ---------------------------------------------------------------

static unsigned int pipe_poll(struct file *filp, struct poll_table *wait) {
  struct pipe_info *pipe = (struct pipe_info *)filp->private_data;
  WRITE_ONCE(pipe->poll_used, true);
  // The wait queues are joined before the counters are read. In the other order a change between
  // the two steps would be missed.
  if (filp->f_mode & FM_READ) poll_wait(filp, &pipe->rd_wait, wait);
  if (filp->f_mode & FM_WRITE) poll_wait(filp, &pipe->wr_wait, wait);
  unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
  unsigned int mask = 0;
  if (filp->f_mode & FM_READ) {
    if (!pipe_empty(head, tail)) mask |= POLLIN | POLLRDNORM;
    // A reader that opened a FIFO without blocking holds the current write_opens in f_version. It
    // sees no hang-up until a writer has opened, which changes the count, and left again.
    if (!pipe->writers && filp->f_version != pipe->write_opens) mask |= POLLHUP;
  }
  if (filp->f_mode & FM_WRITE) {
    if (!pipe_full(head, tail, pipe->usage_limit)) mask |= POLLOUT | POLLWRNORM;
    if (!pipe->readers) mask |= POLLERR;
  }
  return mask;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct pipe_info *pipe = (struct pipe_info *)filp->private_data;
  if (cmd != FIONREAD) return -ENOIOCTLCMD;
  mutex_lock(&pipe->mutex);
  int count = 0;
  // Comparing with != instead of < keeps the loop right when the counters wrap past the largest
  // unsigned value.
  for (unsigned int n = pipe->tail; n != pipe->head; n++) count += (int)pipe_slot_at(pipe, n)->len;
  mutex_unlock(&pipe->mutex);
  return _copy_to_user((void __user *)arg, &count, sizeof(count)) ? -EFAULT : 0;
}

static int pipe_fasync(int fd, struct file *filp, int on) {
  struct pipe_info *pipe = (struct pipe_info *)filp->private_data;
  int ret = 0;
  mutex_lock(&pipe->mutex);
  if (filp->f_mode & FM_READ) ret = fasync_helper(fd, filp, on, &pipe->async_readers);
  if ((filp->f_mode & FM_WRITE) && ret >= 0) {
    ret = fasync_helper(fd, filp, on, &pipe->async_writers);
    // A file open both ways is on both lists or on neither, so the first entry is undone when the
    // second fails.
    if (ret < 0 && (filp->f_mode & FM_READ)) fasync_helper(-1, filp, 0, &pipe->async_readers);
  }
  mutex_unlock(&pipe->mutex);
  return ret;
}

static int pipe_release(struct inode *inode, struct file *file) {
  struct pipe_info *pipe = (struct pipe_info *)file->private_data;
  mutex_lock(&pipe->mutex);
  if (file->f_mode & FM_READ) pipe->readers--;
  if (file->f_mode & FM_WRITE) pipe->writers--;
  // End of file for the readers, or a broken pipe for the writers.
  if (!pipe->readers != !pipe->writers) {
    wake_up_interruptible_all(&pipe->rd_wait);
    wake_up_interruptible_all(&pipe->wr_wait);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
  }
  mutex_unlock(&pipe->mutex);
  // Has to follow the unlock, as it may free the pipe together with its mutex.
  put_pipe_info(inode, pipe);
  return 0;
}

// ---- FIFO open ----------------------------------------------------------------------------------

// With the mutex held: sleeps until *count moves (a partner opened); -ERESTARTSYS on a signal.
static int wait_for_partner(struct pipe_info *pipe, unsigned int *count) {
  // `count` is a number of opens so far, not of present openers. A partner that opened and closed
  // again before this task ran is therefore still noticed.
  unsigned int cur = *count;
  mutex_unlock(&pipe->mutex);
  pipe_wait_event(&pipe->rd_wait, false, [count, cur] { return READ_ONCE(*count) != cur; });
  mutex_lock(&pipe->mutex);
  return *count == cur ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

// Opens a FIFO, or a pipefs pipe through its inode, in three steps: find or attach the pipe, count
// the opener, and wait for the other side if the rules ask for it. Each opener first takes a
// `files` reference, which keeps the pipe alive while it sleeps on the mutex or for a partner.
static int fifo_open(struct inode *inode, struct file *filp) {
  bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
  int ret;
  filp->f_version = 0;

  // One processor and no preemption: the look-up and the attach do not
  // sleep, so no other opener runs between them.
  struct pipe_info *pipe = inode->i_pipe;
  if (pipe) {
    pipe->files++;
  } else {
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    pipe->files = 1;
    // The allocation may sleep, so the inode has to be looked at again before attaching.
    if (unlikely(inode->i_pipe)) {
      // Another opener attached one while this one was allocated.
      free_pipe_info(pipe);
      pipe = inode->i_pipe;
      pipe->files++;
    } else {
      inode->i_pipe = pipe;
    }
  }
  filp->private_data = pipe;
  mutex_lock(&pipe->mutex);
  stream_open(inode, filp);

  switch (filp->f_mode & (FM_READ | FM_WRITE)) {
  case FM_READ:
    // The count goes up and sleepers are woken before this reader waits itself, so a writer
    // already waiting in wait_for_partner can go on.
    pipe->read_opens++;
    if (pipe->readers++ == 0) wake_up_partner(pipe);
    // A pipefs pipe opened again never waits for a partner; only a named FIFO does.
    if (!is_pipe && !pipe->writers) {
      if (filp->f_flags & O_NONBLOCK) {
        // No hang-up is reported until a writer has come and gone.
        filp->f_version = pipe->write_opens;
      } else if (wait_for_partner(pipe, &pipe->write_opens)) {
        // The reader that gives up takes back its count. If it was the last, writers must look
        // again at a pipe without readers.
        if (!--pipe->readers) wake_up_interruptible(&pipe->wr_wait);
        ret = -ERESTARTSYS;
        goto err;
      }
    }
    break;
  case FM_WRITE:
    ret = -ENXIO;
    // Refused before anything was counted, so the error path has only the `files` reference to
    // return.
    if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) goto err;
    pipe->write_opens++;
    if (!pipe->writers++) wake_up_partner(pipe);
    if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->read_opens)) {
      if (!--pipe->writers) wake_up_partner(pipe);
      ret = -ERESTARTSYS;
      goto err;
    }
    break;
  // Such an opener is its own partner and never sleeps here.
  case FM_READ | FM_WRITE:
    pipe->readers++;
    pipe->writers++;
    pipe->read_opens++;
    pipe->write_opens++;
    if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
    break;
  default:
    ret = -EINVAL;
    goto err;
  }
  mutex_unlock(&pipe->mutex);
  return 0;

err:
  mutex_unlock(&pipe->mutex);
  put_pipe_info(inode, pipe);
  return ret;
}

const struct file_ops pipe_file_ops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write,
};

// The operations table is what identifies a pipe, so any other file gives null and its
// private_data is not touched.
struct pipe_info *get_pipe_info(struct file *file) {
  if (file->f_op != &pipe_file_ops) return nullptr;
  return (struct pipe_info *)file->private_data;
}

// ---- resizing -----------------------------------------------------------------------------------

// 4096 below a page, else the next power of two.
static unsigned int round_pipe_size(unsigned long size) {
  // Zero stands for refused, since the next power of two would not fit in 32 bits. Below that
  // limit 5000 becomes 8192, and 8192 stays as it is.
  if (size > (1ul << 31)) return 0;
  if (size < PAGE_SIZE) return PAGE_SIZE;
  return 1u << get_count_order((unsigned int)size);
}

// Moves the filled slots into a new ring of nr_slots, or leaves the pipe as it was.
int pipe_resize_ring(struct pipe_info *pipe, unsigned int nr_slots) {
  // Allocated before interrupts go off, because the allocation may sleep.
  struct pipe_slot *slots =
      (struct pipe_slot *)kcalloc(nr_slots, sizeof(struct pipe_slot), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
  if (unlikely(!slots)) return -ENOMEM;
  unsigned long flags;
  local_irq_save(flags);
  unsigned int head = pipe->head, tail = pipe->tail, n = pipe_occupancy(head, tail);
  if (nr_slots < n) {
    local_irq_restore(flags);
    kfree(slots);
    return -EBUSY;
  }
  // Copying unrolls the ring to start at slot 0. With tail 6 and head 9, three slots move to
  // places 0 to 2, tail becomes 0 and head 3. The page references move with the slots, so the old
  // ring is freed without releasing them.
  for (unsigned int i = 0; i < n; i++) slots[i] = *pipe_slot_at(pipe, tail + i);
  struct pipe_slot *old = pipe->slots;
  pipe->slots = slots;
  pipe->ring_size = nr_slots;
  // The limit is only lowered here; pipe_set_size raises it after a successful growth.
  if (pipe->usage_limit > nr_slots) pipe->usage_limit = nr_slots;
  pipe->tail = 0;
  pipe->head = n;
  local_irq_restore(flags);
  kfree(old);
  // A larger ring may have given room to a writer asleep on a full one.
  wake_up_interruptible(&pipe->wr_wait);
  return 0;
}

// Runs under the pipe's mutex, taken in pipe_fcntl. Returns the new size in bytes, which may be
// larger than asked: 5000 gives two pages, 8192.
static long pipe_set_size(struct pipe_info *pipe, unsigned long arg) {
  unsigned int size = round_pipe_size(arg);
  if (!size) return -EINVAL;
  unsigned int nr_slots = size >> PAGE_SHIFT;
  // Only growth is checked. Shrinking stays possible for a pipe that is already above the maximum.
  if (nr_slots > pipe->usage_limit && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE)) return -EPERM;
  // The charge is made before the test, so that the total tested already includes the new size.
  unsigned long user_bufs = account_pipe_buffers(pipe->owner, pipe->accounted, nr_slots);
  long ret;
  if (nr_slots > pipe->usage_limit &&
      (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
      pipe_is_unprivileged_user()) {
    ret = -EPERM;
    goto out_revert_acct;
  }
  // Every failure of the ring change (no memory, or more slots in use than
  // the new size holds) gives the charge back.
  ret = pipe_resize_ring(pipe, nr_slots);
  if (ret < 0) goto out_revert_acct;
  pipe->usage_limit = pipe->accounted = nr_slots;
  return (long)(pipe->usage_limit * PAGE_SIZE);

out_revert_acct:
  account_pipe_buffers(pipe->owner, nr_slots, pipe->accounted);
  return ret;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct pipe_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  long ret;
  mutex_lock(&pipe->mutex);
  switch (cmd) {
  case F_SETPIPE_SZ:
    ret = pipe_set_size(pipe, arg);
    break;
  case F_GETPIPE_SZ:
    ret = (long)(pipe->usage_limit * PAGE_SIZE);
    break;
  default:
    ret = -EINVAL;
    break;
  }
  mutex_unlock(&pipe->mutex);
  return ret;
}

// ---- pipefs and the pipe calls ------------------------------------------------------------------

static char *pipefs_dynamic_name(struct dentry *dentry, char *buffer, int buflen) {
  return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_ops pipefs_dentry_ops = {.dynamic_name = pipefs_dynamic_name};

static int pipefs_init_fs_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
  if (!ctx) return -ENOMEM;
  // Gives each dentry of this mount a name made on demand from the inode number, such as
  // pipe:[1234].
  ctx->default_dentry_ops = &pipefs_dentry_ops;
  return 0;
}

static struct fs_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

static struct inode *get_pipe_inode(void) {
  struct inode *inode = new_inode_unlisted(pipe_mnt->mnt_sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  struct pipe_info *pipe = alloc_pipe_info();
  if (!pipe) {
    iput(inode);
    return nullptr;
  }
  inode->i_pipe = pipe;
  // One reference for each end to come. pipe_release gives back one per file, so the pipe goes
  // with the second close.
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  inode->i_fop = &pipe_file_ops;
  // Never written back: the inode stays dirty for good.
  inode->i_state = ISTATE_DIRTY;
  inode->i_mode = S_IFIFO | 0600;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  return inode;
}

int create_pipe_files(struct file **res, int flags) {
  struct inode *inode = get_pipe_inode();
  if (!inode) return -ENFILE;
  struct pipe_info *pipe = inode->i_pipe;
  // Only the write end gets O_DIRECT, because packets are marked when written and a read goes by
  // the slot's flag.
  struct file *f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)),
                                     &pipe_file_ops);
  if (IS_ERR(f)) {
    // Without any file nobody will call pipe_release, so the pipe is detached and freed by hand
    // before the inode is dropped.
    inode->i_pipe = nullptr;
    free_pipe_info(pipe);
    iput(inode);
    return (int)PTR_ERR(f);
  }
  f->private_data = pipe;
  res[0] = file_alloc_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipe_file_ops);
  if (IS_ERR(res[0])) {
    // The read end never opened: its share goes now, the write end's with its release.
    put_pipe_info(inode, pipe);
    pipe->readers--;
    fput(f);
    return (int)PTR_ERR(res[0]);
  }
  res[0]->private_data = pipe;
  res[1] = f;
  stream_open(inode, res[0]);
  stream_open(inode, res[1]);
  return 0;
}

#define O_NOTIFICATION_PIPE O_EXCL

// Reserves two descriptor numbers but installs nothing, so a caller can still undo everything. On
// success the caller owns both files and both numbers.
static int __do_pipe_flags(int *fd, struct file **files, int flags) {
  if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE)) return -EINVAL;
  // Notification pipes are not part of this system.
  if (flags & O_NOTIFICATION_PIPE) return -ENOPKG;
  int error = create_pipe_files(files, flags);
  if (error) return error;
  int fdr = get_unused_fd_flags((unsigned int)flags);
  if (fdr < 0) {
    error = fdr;
    goto err_files;
  }
  {
    int fdw = get_unused_fd_flags((unsigned int)flags);
    if (fdw < 0) {
      error = fdw;
      put_unused_fd((unsigned int)fdr);
      goto err_files;
    }
    fd[0] = fdr;
    fd[1] = fdw;
  }
  return 0;
err_files:
  fput(files[0]);
  fput(files[1]);
  return error;
}

int do_pipe_flags(int *fd, int flags) {
  struct file *files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    // The table entry takes over the file reference, so nothing is dropped afterwards.
    fd_install((unsigned int)fd[0], files[0]);
    fd_install((unsigned int)fd[1], files[1]);
  }
  return error;
}

static long do_pipe2(int __user *fildes, int flags) {
  struct file *files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (error) return error;
  // The numbers go to user space before the files are installed. An installed descriptor can be
  // used or closed by another thread and could not be taken back after a fault.
  if (unlikely(_copy_to_user(fildes, fd, sizeof(fd)))) {
    fput(files[0]);
    fput(files[1]);
    put_unused_fd((unsigned int)fd[0]);
    put_unused_fd((unsigned int)fd[1]);
    return -EFAULT;
  }
  fd_install((unsigned int)fd[0], files[0]);
  fd_install((unsigned int)fd[1], files[1]);
  return 0;
}

extern "C" long sys_pipe(struct saved_regs *regs) { return do_pipe2((int __user *)regs->bx, 0); }
extern "C" long sys_pipe2(struct saved_regs *regs) { return do_pipe2((int __user *)regs->bx, (int)regs->cx); }

// ---- settings -----------------------------------------------------------------------------------

// "pipe-max-size": rounded up to a power of two of at least a page; above 2^31 refused.
static int proc_dopipe_max_size(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                s64 *ppos) {
  unsigned int val = READ_ONCE(pipe_max_size);
  // The handler works on a copy of the entry that points at `val`, so an unrounded or refused
  // value never reaches pipe_max_size. Writing 5000 stores 8192, and writing 0 stores 4096.
  struct sysctl_table tmp = *entry;
  tmp.data = &val;
  int ret = proc_douintvec(&tmp, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  unsigned int size = round_pipe_size(val);
  if (!size) return -EINVAL;
  WRITE_ONCE(pipe_max_size, size);
  return 0;
}

struct sysctl_table fs_pipe_sysctls[] = {
    {.name = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size), .mode = 0644,
     .child = nullptr, .handler = proc_dopipe_max_size, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "pipe-user-pages-hard", .data = &pipe_user_pages_hard, .maxlen = sizeof(pipe_user_pages_hard),
     .mode = 0644, .child = nullptr, .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    {.name = "pipe-user-pages-soft", .data = &pipe_user_pages_soft, .maxlen = sizeof(pipe_user_pages_soft),
     .mode = 0644, .child = nullptr, .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    {},
};

static int __init init_pipe_fs(void) {
  int err = register_filesystem(&pipe_fs_type);
  if (!err) {
    // get_pipe_inode takes its inodes from this mount, so no pipe can be created before it exists.
    // If mounting fails the type is unregistered again.
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
      err = (int)PTR_ERR(pipe_mnt);
      unregister_filesystem(&pipe_fs_type);
    }
  }
  return err;
}
fs_initcall(init_pipe_fs);
