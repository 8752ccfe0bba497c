// Splice: page references passed through pipe slots between pipes and
// files; tee; the user-page splice call; and the file-to-file transfer
// through each task's internal pipe that sendfile and copy_file_range use.
#include "nolvo/splice.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/x86/ptrace.h"
#include "file_neighbours.h"
#include "pipe_internal.h"

// Message flags of the sendpage actor.
#define MSG_MORE 0x8000
#define MSG_SENDPAGE_NOTLAST 0x20000

// ---- slot operations ----------------------------------------------------------------------------

// A page-cache page may have been truncated or failed to read while it sat in the pipe.
static int page_cache_pipe_buf_confirm(struct pipe_info *pipe, struct pipe_slot *slot) {
  struct page *page = slot->page;
  // An up-to-date page needs no lock. Otherwise the lock waits for a read in progress, after which
  // the page's state tells the cases apart: no mapping means truncated, which consumers treat as
  // the end of the data, and a page still not up to date had a read error.
  if (PageUptodate(page)) return 0;
  lock_page(page);
  int err = 0;
  if (!page->mapping)
    err = -ENODATA;
  else if (!PageUptodate(page))
    err = -EIO;
  unlock_page(page);
  return err;
}

static void page_cache_pipe_buf_release(struct pipe_info *pipe, struct pipe_slot *slot) {
  // Gives back the one reference the slot held; the flag described that page and must not outlast
  // it.
  put_page(slot->page);
  slot->flags &= ~PIPE_SLOT_LRU;
}

// Takes a page out of its mapping when only the cache and this slot hold it.
static bool page_cache_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_slot *slot) {
  struct page *page = slot->page;
  lock_page(page);
  if (page->mapping) {
    // The page must not change hands while its contents are being written out, and private data
    // attached to it has to be detached first.
    wait_on_page_writeback(page);
    if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL)) goto out_unlock;
    if (page_count(page) != 2) goto out_unlock;
    delete_from_page_cache(page);
    slot->flags |= PIPE_SLOT_LRU;
    // Success returns with the page still locked, unlike the failure path, so the new owner has to
    // unlock it.
    return true;
  }
out_unlock:
  unlock_page(page);
  return false;
}

// A user page may be taken over only when the user gave it away.
static bool user_page_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_slot *slot) {
  if (!(slot->flags & PIPE_SLOT_GIFT)) return false;
  slot->flags |= PIPE_SLOT_LRU;
  return generic_pipe_buf_try_steal(pipe, slot);
}

// The table in a slot decides how its page is checked, released, taken over and shared. Of the
// tables here only this one has a validity check, because a page-cache page can enter the pipe
// before its read has finished.
const struct pipe_slot_ops page_cache_pipe_buf_ops = {
    .ensure_valid = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = page_cache_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// User pages are held by a plain page reference as well, so the page-cache release serves them
// unchanged.
static const struct pipe_slot_ops user_page_pipe_buf_ops = {
    .ensure_valid = nullptr,
    .release = page_cache_pipe_buf_release,
    .try_steal = user_page_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_slot_ops default_pipe_buf_ops = {
    .ensure_valid = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = generic_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// Offers no try_steal: a consumer can read or share these pages but not take them over.
const struct pipe_slot_ops nosteal_pipe_buf_ops = {
    .ensure_valid = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

// ---- wake-ups -----------------------------------------------------------------------------------

static void wakeup_pipe_readers(struct pipe_info *pipe) {
  wake_up_interruptible(&pipe->rd_wait);
  kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}
static void wakeup_pipe_writers(struct pipe_info *pipe) {
  wake_up_interruptible(&pipe->wr_wait);
  kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

// For a pipe without readers. The signal comes first; a task that ignores or handles SIGPIPE still
// sees -EPIPE.
static int pipe_broken(void) {
  send_sig(SIGPIPE, current_task, 0);
  return -EPIPE;
}

// ---- into a pipe --------------------------------------------------------------------------------

ssize_t splice_to_pipe(struct pipe_info *pipe, struct page_batch *batch) {
  // Moves page references from the batch into free slots, with the pipe locked by the caller.
  // Pages that find no slot go to the batch's release callback, so none is left for the caller to
  // drop, whatever the result.
  unsigned int spd_pages = (unsigned int)batch->nr_pages;
  unsigned int head = pipe->head, tail = pipe->tail;
  ssize_t ret = 0;
  int page_nr = 0;
  if (!spd_pages) return 0;
  if (unlikely(!pipe->readers)) {
    ret = pipe_broken();
    goto out;
  }
  while (!pipe_full(head, tail, pipe->usage_limit)) {
    struct pipe_slot *slot = pipe_slot_at(pipe, head);
    slot->page = batch->pages[page_nr];
    slot->offset = batch->partial[page_nr].offset;
    slot->len = batch->partial[page_nr].len;
    slot->private_word = batch->partial[page_nr].private_word;
    slot->ops = batch->ops;
    slot->flags = 0;
    head++;
    // Head moves only after the slot is filled, so a slot never counts as occupied while it is
    // half written.
    pipe_set_head(pipe, head);
    ret += slot->len;
    page_nr++;
    if (!--spd_pages) break;
  }
  // A full pipe takes nothing, and a result of 0 would be read as the end of the input.
  if (!ret) ret = -EAGAIN;
out:
  while (page_nr < batch->nr_pages) batch->release(batch, (unsigned int)page_nr++);
  return ret;
}

// The caller's page reference is used up in both outcomes: the pipe keeps it on success, and it is
// released below on failure. The cleanup in iter_to_pipe depends on this.
ssize_t add_to_pipe(struct pipe_info *pipe, struct pipe_slot *slot) {
  ssize_t ret;
  if (unlikely(!pipe->readers)) {
    ret = pipe_broken();
  } else if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
    ret = -EAGAIN;
  } else {
    *pipe_slot_at(pipe, pipe->head) = *slot;
    pipe_set_head(pipe, pipe->head + 1);
    return slot->len;
  }
  slot->ops->release(pipe, slot);
  return ret;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_info *pipe, size_t len,
                                 unsigned int flags) {
  struct iov_iter to;
  struct kiocb kiocb;
  // The iterator's destination is the pipe itself, so the file's ordinary read_iter fills slots.
  // The slot it starts at is noted for undoing a failed read.
  iov_iter_pipe(&to, READ, pipe, len);
  unsigned int i_head = to.slot;
  init_sync_kiocb(&kiocb, in);
  kiocb.ki_pos = *ppos;
  ssize_t ret = in->f_op->read_iter(&kiocb, &to);
  if (ret > 0) {
    *ppos = kiocb.ki_pos;
    if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  } else if (ret < 0) {
    // Release whatever the read already put into the pipe.
    to.slot = i_head;
    to.skip = 0;
    // Advancing by 0 from the restored place cuts the pipe back to it, which drops the slots
    // filled since.
    iov_iter_advance(&to, 0);
    // With a pipe as destination, a fault means that the pipe could not take the data and not that
    // a user address was bad, so it is reported as "try again".
    if (ret == -EFAULT) ret = -EAGAIN;
  }
  return ret;
}

// ---- out of a pipe ------------------------------------------------------------------------------

// Waits for data: 1 when there is some, 0 at the end (no writers, or
// something moved already), -EAGAIN or -ERESTARTSYS.
static int splice_from_pipe_next(struct pipe_info *pipe, struct splice_state *sd) {
  // Expects the pipe to be locked by the caller; the lock is given up only inside the wait.
  if (task_signal_pending(current_task)) return -ERESTARTSYS;
  for (;;) {
    // Empty slots at the tail are dropped on the way.
    while (!pipe_empty(pipe->head, pipe->tail) && !pipe_slot_at(pipe, pipe->tail)->len) {
      pipe_slot_release(pipe, pipe_slot_at(pipe, pipe->tail));
      pipe_set_tail(pipe, pipe->tail + 1);
      // The wake-up is only noted here, so that one call can cover several freed slots. A pipe
      // without files, like the internal one, has nobody to wake.
      if (pipe->files) sd->wake_writers = true;
    }
    if (!pipe_empty(pipe->head, pipe->tail)) return 1;
    // Without writers no more data can come. With something moved already, a short count now is
    // better than a wait of unknown length.
    if (!pipe->writers || sd->moved) return 0;
    if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (task_signal_pending(current_task)) return -ERESTARTSYS;
    // Writers may be asleep waiting for the slots just freed. Sleeping here without waking them
    // could leave both sides waiting for each other.
    if (sd->wake_writers) {
      wakeup_pipe_writers(pipe);
      sd->wake_writers = false;
    }
    pipe_wait_readable(pipe);
  }
}

// Offers the filled slots to the actor: 1 to go on, 0 when done, or an error.
static int splice_from_pipe_feed(struct pipe_info *pipe, struct splice_state *sd, splice_actor *actor) {
  unsigned int head = pipe->head, tail = pipe->tail;
  while (!pipe_empty(head, tail)) {
    struct pipe_slot *slot = pipe_slot_at(pipe, tail);
    // Offers no more than the transfer still wants, so the last slot may be used only in part.
    sd->len = min(slot->len, sd->total_len);
    int ret = pipe_slot_ensure_valid(pipe, slot);
    // A truncated page ends the transfer like the end of the data; a read error is passed on.
    if (unlikely(ret)) return ret == -ENODATA ? 0 : ret;
    ret = actor(pipe, slot, sd);
    if (ret <= 0) return ret;
    // The actor may take less than it was offered. If it takes 1000 bytes of a 4096-byte slot, the
    // slot keeps 3096 bytes starting 1000 further on, and it is offered again in the next round.
    slot->offset += (unsigned int)ret;
    slot->len -= (unsigned int)ret;
    sd->moved += (unsigned int)ret;
    sd->len -= (unsigned int)ret;
    sd->pos += ret;
    sd->total_len -= (unsigned int)ret;
    if (!slot->len) {
      pipe_slot_release(pipe, slot);
      tail++;
      pipe_set_tail(pipe, tail);
      if (pipe->files) sd->wake_writers = true;
    }
    if (!sd->total_len) return 0;
  }
  return 1;
}

static void splice_from_pipe_end(struct pipe_info *pipe, struct splice_state *sd) {
  if (sd->wake_writers) wakeup_pipe_writers(pipe);
}

// Alternates between waiting for data and feeding the actor until the length is used up, the data
// ends or an error occurs. The caller locks the pipe and fills in total_len, flags, pos and the
// target; the other fields used are reset here. An error is returned only when nothing moved.
ssize_t __splice_from_pipe(struct pipe_info *pipe, struct splice_state *sd, splice_actor *actor) {
  int ret;
  sd->moved = 0;
  sd->wake_writers = false;
  do {
    _cond_resched();
    ret = splice_from_pipe_next(pipe, sd);
    if (ret > 0) ret = splice_from_pipe_feed(pipe, sd, actor);
  } while (ret > 0);
  splice_from_pipe_end(pipe, sd);
  return sd->moved ? (ssize_t)sd->moved : ret;
}

ssize_t splice_from_pipe(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor *actor) {
  struct splice_state sd = {};
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.target.file = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}

ssize_t iter_file_splice_write(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags) {
  struct splice_state sd = {};
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.target.file = out;
  // Room for one entry per slot the pipe may hold. The limit is read before the lock is taken, so
  // the loop compares it again.
  unsigned int nbufs = pipe->usage_limit;
  struct bio_vec *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
  if (unlikely(!array)) return -ENOMEM;
  ssize_t ret = 0;
  pipe_lock(pipe);
  while (sd.total_len) {
    ret = splice_from_pipe_next(pipe, &sd);
    if (ret <= 0) break;
    // The limit can have been raised in the meantime, also during a wait. A failed allocation
    // leaves array null, which the kfree at the end accepts.
    if (unlikely(nbufs < pipe->usage_limit)) {
      kfree(array);
      nbufs = pipe->usage_limit;
      array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
      if (!array) {
        ret = -ENOMEM;
        break;
      }
    }
    unsigned int head = pipe->head, tail = pipe->tail;
    size_t left = sd.total_len;
    unsigned int n = 0;
    // A slot whose page went stale (truncated: 0, unreadable: its error)
    // ends the transfer, after the slots in front of it are written.
    bool stale = false;
    ssize_t stale_ret = 0;
    for (; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
      struct pipe_slot *slot = pipe_slot_at(pipe, tail);
      size_t this_len = min((size_t)slot->len, left);
      int err = pipe_slot_ensure_valid(pipe, slot);
      if (unlikely(err)) {
        stale = true;
        stale_ret = err == -ENODATA ? 0 : err;
        break;
      }
      // Entries only describe the pages; the references stay with the slots until the write has
      // succeeded.
      array[n].bv_page = slot->page;
      array[n].bv_len = (unsigned int)this_len;
      array[n].bv_offset = slot->offset;
      left -= this_len;
      n++;
    }
    // The very first slot is stale, so there is nothing to write. The stored result counts only if
    // no earlier round moved data.
    if (!n) {
      ret = stale_ret;
      break;
    }
    struct iov_iter from;
    iov_iter_bvec(&from, WRITE, array, n, sd.total_len - left);
    // All gathered slots go out in one write, which moves sd.pos by what it accepted.
    ret = vfs_iter_write(out, &from, &sd.pos, 0);
    if (ret <= 0) break;
    sd.moved += (unsigned int)ret;
    sd.total_len -= (unsigned int)ret;
    *ppos = sd.pos;
    // Drop what was written, keep the rest of a partly written slot.
    tail = pipe->tail;
    // Matches the byte count to slots again. For slots of 4096, 4096 and 1000 bytes with 5000
    // written, the first is released and the second keeps 3192 bytes starting 904 further on.
    while (ret) {
      struct pipe_slot *slot = pipe_slot_at(pipe, tail);
      if ((size_t)ret >= slot->len) {
        ret -= slot->len;
        slot->len = 0;
        pipe_slot_release(pipe, slot);
        tail++;
        pipe_set_tail(pipe, tail);
        if (pipe->files) sd.wake_writers = true;
      } else {
        slot->offset += (unsigned int)ret;
        slot->len -= (unsigned int)ret;
        ret = 0;
      }
    }
    if (stale) {
      ret = stale_ret;
      break;
    }
  }
  kfree(array);
  splice_from_pipe_end(pipe, &sd);
  pipe_unlock(pipe);
  // Bytes already written must be reported, so an error after progress is not returned.
  return sd.moved ? (ssize_t)sd.moved : ret;
}

static int pipe_to_sendpage(struct pipe_info *pipe, struct pipe_slot *slot, struct splice_state *sd) {
  struct file *file = sd->target.file;
  if (!file->f_op->sendpage) return -EINVAL;
  int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
  // Another slot follows within this transfer, which the receiver can use to hold back a partly
  // filled packet.
  if (sd->len < sd->total_len && pipe_occupancy(pipe->head, pipe->tail) > 1) more |= MSG_SENDPAGE_NOTLAST;
  // A copy, because splice_from_pipe_feed adds the result to sd->pos itself; letting sendpage move
  // the original could count the bytes twice.
  loff_t pos = sd->pos;
  return (int)file->f_op->sendpage(file, slot->page, (int)slot->offset, sd->len, &pos, more);
}

ssize_t generic_splice_sendpage(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// ---- between files ------------------------------------------------------------------------------

// The file-to-pipe step: the input's splice_read into a locked pipe.
static long do_splice_to(struct file *in, loff_t *ppos, struct pipe_info *pipe, size_t len, unsigned int flags) {
  // Mode, range and length are tested here so that the splice_read methods need not repeat it. The
  // caller must have made sure that the pipe has room.
  if (unlikely(!(in->f_mode & FM_READ))) return -EBADF;
  int ret = rw_check_range(READ, in, ppos, len);
  if (unlikely(ret < 0)) return ret;
  // An overlong request is shortened and not refused, so callers must be ready for a short count.
  if (unlikely(len > RW_COUNT_MAX)) len = RW_COUNT_MAX;
  if (unlikely(!in->f_op->splice_read)) return -EINVAL;
  return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

static long do_splice_from(struct pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags) {
  if (unlikely(!out->f_op->splice_write)) return -EINVAL;
  return out->f_op->splice_write(pipe, out, ppos, len, flags);
}

// The pipe stays on the task between transfers, so it has to be freed separately. Clearing the
// pointer makes a second call do nothing.
void free_task_splice_pipe(struct task_struct *task) {
  if (task->splice_pipe) {
    free_pipe_info(task->splice_pipe);
    task->splice_pipe = nullptr;
  }
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_state *sd, splice_direct_actor *actor) {
  unsigned short i_mode = file_inode(in)->i_mode;
  // Input must be readable again at a given offset: bytes that the output refuses are dropped from
  // the pipe and the position is set back. From a socket such bytes would be lost.
  if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode))) return -EINVAL;
  // The internal pipe has a reader and no files: it is never locked and never blocks.
  struct pipe_info *pipe = current_task->splice_pipe;
  if (unlikely(!pipe)) {
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    // Without a reader count, splice_to_pipe and add_to_pipe would take the pipe for broken and
    // raise SIGPIPE.
    pipe->readers = 1;
    current_task->splice_pipe = pipe;
  }
  ssize_t ret = 0, bytes = 0;
  size_t len = sd->total_len;
  unsigned int flags = sd->flags;
  // Non-blocking mode applies to the input alone, which gets the saved `flags`. The output should
  // wait if it must, since data that was read is already sitting in the internal pipe.
  sd->flags &= ~SPLICE_F_NONBLOCK;
  unsigned int more = sd->flags & SPLICE_F_MORE;
  WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

  while (len) {
    loff_t pos = sd->pos, prev_pos = pos;
    // Reads at most what the free slots can hold: 16 of them with 4096-byte pages make 65536 bytes
    // per round. The only task that could make more room is this one.
    size_t read_len = min(len, (size_t)(pipe->usage_limit - pipe_occupancy(pipe->head, pipe->tail)) << PAGE_SHIFT);
    ret = do_splice_to(in, &pos, pipe, read_len, flags);
    if (unlikely(ret <= 0)) goto out_release;
    read_len = (size_t)ret;
    // The actor is told this round's length, not the whole transfer's; `len` keeps the overall
    // remainder.
    sd->total_len = (unsigned int)read_len;
    // More is coming when this round read less than is left.
    if (read_len < len)
      sd->flags |= SPLICE_F_MORE;
    else if (!more)
      sd->flags &= ~SPLICE_F_MORE;
    ret = actor(pipe, sd);
    if (unlikely(ret <= 0)) {
      // Nothing was accepted, so the input position returns to where this round began.
      sd->pos = prev_pos;
      goto out_release;
    }
    bytes += ret;
    len -= (size_t)ret;
    sd->pos = pos;
    // The output took only part. If 8192 bytes were read and 5000 accepted, the position becomes
    // prev_pos + 5000, and the other 3192 bytes are dropped from the pipe, to be read again later.
    if ((size_t)ret < read_len) {
      sd->pos = prev_pos + ret;
      goto out_release;
    }
  }
done:
  // The pipe holds nothing at this point, drained by the actor or released below, so its indices
  // can restart at 0 for the task's next transfer.
  pipe->tail = pipe->head = 0;
  if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  return bytes;

out_release:
  // Goes over the whole ring and not just from tail to head; ops tells whether a slot still holds
  // a page.
  for (unsigned int i = 0; i < pipe->ring_size; i++) {
    struct pipe_slot *slot = &pipe->slots[i];
    if (slot->ops) pipe_slot_release(pipe, slot);
  }
  // Bytes moved in earlier rounds win over the error that ended this one.
  if (!bytes) bytes = ret;
  goto done;
}

static int direct_splice_actor(struct pipe_info *pipe, struct splice_state *sd) {
  // Two positions are in play: sd->pos follows the input, while out_pos points at the caller's
  // output position.
  return (int)do_splice_from(pipe, sd->target.file, sd->out_pos, sd->total_len, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len, unsigned int flags) {
  if (unlikely(!(out->f_mode & FM_WRITE))) return -EBADF;
  // Append mode would put the data at the end of the file, against the position given here.
  if (unlikely(out->f_flags & O_APPEND)) return -EINVAL;
  int err = rw_check_range(WRITE, out, opos, len);
  if (unlikely(err < 0)) return err;
  struct splice_state sd = {};
  sd.total_len = (unsigned int)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.out_pos = opos;
  sd.target.file = out;
  long ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
  // The input position is stored back only after progress; the output position is left to the
  // output's splice_write.
  if (ret > 0) *ppos = sd.pos;
  return ret;
}

// ---- splice -------------------------------------------------------------------------------------

static int wait_for_space(struct pipe_info *pipe, unsigned int flags) {
  // Called with the pipe locked. The lock is dropped while sleeping, so readers, room and signals
  // are all tested again after each wake-up.
  for (;;) {
    if (unlikely(!pipe->readers)) return pipe_broken();
    if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) return 0;
    if (flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (task_signal_pending(current_task)) return -ERESTARTSYS;
    pipe_wait_writable(pipe);
  }
}

// Waits, unlocked, for data in the input of a pipe-to-pipe transfer.
static int ipipe_prep(struct pipe_info *pipe, unsigned int flags) {
  // A quick look without the lock. Its answer can be outdated at once, so the callers test again
  // when they hold both locks.
  if (!pipe_empty(pipe->head, pipe->tail)) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe_empty(pipe->head, pipe->tail)) {
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    // The lack of writers is no error here: 0 lets the caller go on, find the pipe empty and
    // report the end of the data.
    if (!pipe->writers) break;
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    pipe_wait_readable(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

// Waits, unlocked, for room in the output of a pipe-to-pipe transfer.
static int opipe_prep(struct pipe_info *pipe, unsigned int flags) {
  if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
    // Unlike missing writers on the input side, missing readers are an error, since nobody could
    // receive the data.
    if (!pipe->readers) {
      ret = pipe_broken();
      break;
    }
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    pipe_wait_writable(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

// A copy of a slot for another pipe: neither a gift nor open to merging there.
static void slot_share(struct pipe_slot *to, const struct pipe_slot *from) {
  *to = *from;
  // Two slots now refer to one page. With the gift flag copied, both could have the page taken
  // over; with the merge flag, a write to one pipe could append into the page that the other still
  // uses.
  to->flags &= ~(PIPE_SLOT_GIFT | PIPE_SLOT_CAN_MERGE);
}

// No reader left on the output: SIGPIPE, and -EPIPE unless something moved already.
static bool output_gone(struct pipe_info *opipe, long *ret) {
  if (opipe->readers) return false;
  send_sig(SIGPIPE, current_task, 0);
  if (!*ret) *ret = -EPIPE;
  return true;
}

static long splice_pipe_to_pipe(struct pipe_info *ipipe, struct pipe_info *opipe, size_t len, unsigned int flags) {
  long ret = 0;
  bool input_wakeup = false;
retry:
  // Each wait holds one pipe's lock at most. Sleeping with both held would shut out the very tasks
  // that could end the wait.
  ret = ipipe_prep(ipipe, flags);
  if (ret) return ret;
  ret = opipe_prep(opipe, flags);
  if (ret) return ret;
  // Takes both locks in one fixed order, so two splices in opposite directions cannot deadlock.
  pipe_double_lock(ipipe, opipe);
  {
    unsigned int i_tail = ipipe->tail, o_head = opipe->head;
    do {
      if (output_gone(opipe, &ret)) break;
      unsigned int i_head = ipipe->head, o_tail = opipe->tail;
      // Empty and without writers is the true end; ret is 0 unless slots moved before.
      if (pipe_empty(i_head, i_tail) && !ipipe->writers) break;
      if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usage_limit)) {
        if (ret) break;
        if (flags & SPLICE_F_NONBLOCK) {
          ret = -EAGAIN;
          break;
        }
        // Another task used up the data or the room after the waits above. Returning 0 would look
        // like the end of the data, so both waits are done again.
        pipe_unlock(ipipe);
        pipe_unlock(opipe);
        goto retry;
      }
      struct pipe_slot *ibuf = pipe_slot_at(ipipe, i_tail), *obuf = pipe_slot_at(opipe, o_head);
      size_t o_len;
      if (len >= ibuf->len) {
        // The whole slot moves, page reference and all.
        *obuf = *ibuf;
        // Gives up the input slot without a release, because its page reference now belongs to the
        // output slot.
        ibuf->ops = nullptr;
        i_tail++;
        pipe_set_tail(ipipe, i_tail);
        input_wakeup = true;
        o_len = obuf->len;
      } else {
        // Both pipes will hold the page, so a second reference comes before the split. With len
        // 1000 and a 4096-byte slot, the output gets the first 1000 bytes and the input keeps the
        // other 3096.
        if (!pipe_slot_get(ipipe, ibuf)) {
          if (!ret) ret = -EFAULT;
          break;
        }
        slot_share(obuf, ibuf);
        obuf->len = (unsigned int)len;
        ibuf->offset += (unsigned int)len;
        ibuf->len -= (unsigned int)len;
        o_len = len;
      }
      o_head++;
      pipe_set_head(opipe, o_head);
      ret += (long)o_len;
      len -= o_len;
    } while (len);
  }
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  // Sent after both locks are dropped, as the tasks woken need them right away.
  if (ret > 0) wakeup_pipe_readers(opipe);
  if (input_wakeup) wakeup_pipe_writers(ipipe);
  return ret;
}

long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags) {
  if (unlikely(!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE))) return -EBADF;
  struct pipe_info *ipipe = get_pipe_info(in), *opipe = get_pipe_info(out);
  loff_t offset;
  long ret;

  if (ipipe && opipe) {
    // Pipes have no position, so an offset for either side makes no sense.
    if (off_in || off_out) return -ESPIPE;
    // The transfer needs two different locks, and a pipe cannot be locked twice.
    if (ipipe == opipe) return -EINVAL;
    if ((in->f_flags | out->f_flags) & O_NONBLOCK) flags |= SPLICE_F_NONBLOCK;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in) return -ESPIPE;
    if (off_out) {
      // An explicit offset makes this a positioned write, which the file has to allow; files
      // opened through seq_open, for one, do not.
      if (!(out->f_mode & FM_PWRITE)) return -EINVAL;
      offset = *off_out;
    } else {
      offset = out->f_pos;
    }
    if (unlikely(out->f_flags & O_APPEND)) return -EINVAL;
    ret = rw_check_range(WRITE, out, &offset, len);
    if (unlikely(ret < 0)) return ret;
    // Only the pipe side's O_NONBLOCK counts, because the wait in question is the one for pipe
    // data.
    if (in->f_flags & O_NONBLOCK) flags |= SPLICE_F_NONBLOCK;
    // Keeps the filesystem from being frozen in the middle of the write.
    file_start_write(out);
    ret = do_splice_from(ipipe, out, &offset, len, flags);
    file_end_write(out);
    // The transfer worked on a local copy, which now goes back to where it came from: the file's
    // own position or the caller's variable.
    if (!off_out)
      out->f_pos = offset;
    else
      *off_out = offset;
    return ret;
  }
  if (opipe) {
    if (off_out) return -ESPIPE;
    if (off_in) {
      if (!(in->f_mode & FM_PREAD)) return -EINVAL;
      offset = *off_in;
    } else {
      offset = in->f_pos;
    }
    if (out->f_flags & O_NONBLOCK) flags |= SPLICE_F_NONBLOCK;
    pipe_lock(opipe);
    ret = wait_for_space(opipe, flags);
    if (!ret) {
      // Limits the read to the free slots, counted as full pages: three free slots of 4096 bytes
      // allow 12288. The pipe stays locked during the read, so no reader could make more room.
      size_t room = (size_t)(opipe->usage_limit - pipe_occupancy(opipe->head, opipe->tail)) << PAGE_SHIFT;
      ret = do_splice_to(in, &offset, opipe, min(len, room), flags);
    }
    pipe_unlock(opipe);
    if (ret > 0) wakeup_pipe_readers(opipe);
    if (!off_in)
      in->f_pos = offset;
    else
      *off_in = offset;
    return ret;
  }
  return -EINVAL;
}

// Copies an offset in from user space when one is given: 0 or -EFAULT.
static int offset_in(loff_t __user *uoff, loff_t *off, loff_t **p) {
  *p = nullptr;
  if (!uoff) return 0;
  if (_copy_from_user(off, uoff, sizeof(*off))) return -EFAULT;
  *p = off;
  return 0;
}

static long __do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out,
                        size_t len, unsigned int flags) {
  struct pipe_info *ipipe = get_pipe_info(in), *opipe = get_pipe_info(out);
  // Tested before any user memory is read, so an offset given for a pipe yields -ESPIPE even when
  // its pointer is bad.
  if ((ipipe && off_in) || (opipe && off_out)) return -ESPIPE;
  loff_t offset_in_v, offset_out_v, *pin, *pout;
  if (offset_in(off_in, &offset_in_v, &pin) || offset_in(off_out, &offset_out_v, &pout)) return -EFAULT;
  long ret = do_splice(in, pin, out, pout, len, flags);
  // The data moved already: a fault storing the offsets back still reports it.
  if (ret >= 0 && pin && _copy_to_user(off_in, pin, sizeof(loff_t))) ret = -EFAULT;
  if (ret >= 0 && pout && _copy_to_user(off_out, pout, sizeof(loff_t))) ret = -EFAULT;
  return ret;
}

extern "C" long sys_splice(struct saved_regs *regs) {
  // The arguments arrive in bx, cx, dx, si, di and bp: input, its offset, output, its offset,
  // length and flags.
  size_t len = regs->di;
  unsigned int flags = (unsigned int)regs->bp;
  // Length 0 wins over unknown flags here and returns 0; sys_tee tests in the other order and
  // returns -EINVAL.
  if (unlikely(!len)) return 0;
  if (unlikely(flags & ~SPLICE_F_ALL)) return -EINVAL;
  struct fd_ref in = __fdget((unsigned int)regs->bx);
  if (!fd_file(in)) return -EBADF;
  long ret = -EBADF;
  struct fd_ref out = __fdget((unsigned int)regs->dx);
  if (fd_file(out)) {
    ret = __do_splice(fd_file(in), (loff_t __user *)regs->cx, fd_file(out), (loff_t __user *)regs->si, len, flags);
    fdput(out);
  }
  fdput(in);
  return ret;
}

// ---- tee ----------------------------------------------------------------------------------------

// Duplicates slots from ipipe into opipe without consuming them.
static long link_pipe(struct pipe_info *ipipe, struct pipe_info *opipe, size_t len, unsigned int flags) {
  long ret = 0;
  pipe_double_lock(ipipe, opipe);
  // i_tail is a private cursor that is never stored back, which is what leaves the input unread;
  // o_head is published slot by slot.
  unsigned int i_tail = ipipe->tail, o_head = opipe->head;
  do {
    if (output_gone(opipe, &ret)) break;
    unsigned int i_head = ipipe->head, o_tail = opipe->tail;
    // No waiting at this point: if the pipes changed after do_tee's waits, the result is a short
    // count or 0.
    if (i_tail == i_head || pipe_full(o_head, o_tail, opipe->usage_limit)) break;
    struct pipe_slot *ibuf = pipe_slot_at(ipipe, i_tail), *obuf = pipe_slot_at(opipe, o_head);
    // The input keeps its slot, so the output's copy needs a page reference of its own.
    if (!pipe_slot_get(ipipe, ibuf)) {
      if (!ret) ret = -EFAULT;
      break;
    }
    slot_share(obuf, ibuf);
    // Only the last slot is cut: with len 5000 and 4096-byte slots, the copies are 4096 and 904
    // bytes long.
    if (obuf->len > len) obuf->len = (unsigned int)len;
    ret += obuf->len;
    len -= obuf->len;
    o_head++;
    pipe_set_head(opipe, o_head);
    i_tail++;
  } while (len);
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  if (ret > 0) wakeup_pipe_readers(opipe);
  return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags) {
  if (unlikely(!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE))) return -EBADF;
  struct pipe_info *ipipe = get_pipe_info(in), *opipe = get_pipe_info(out);
  // Tee duplicates page references between slots, so both ends must be pipes, and two different
  // ones.
  if (!ipipe || !opipe || ipipe == opipe) return -EINVAL;
  if ((in->f_flags | out->f_flags) & O_NONBLOCK) flags |= SPLICE_F_NONBLOCK;
  long ret = ipipe_prep(ipipe, flags);
  if (!ret) {
    ret = opipe_prep(opipe, flags);
    if (!ret) ret = link_pipe(ipipe, opipe, len, flags);
  }
  return ret;
}

extern "C" long sys_tee(struct saved_regs *regs) {
  size_t len = regs->dx;
  unsigned int flags = (unsigned int)regs->si;
  if (unlikely(flags & ~SPLICE_F_ALL)) return -EINVAL;
  if (unlikely(!len)) return 0;
  struct fd_ref in = __fdget((unsigned int)regs->bx);
  if (!fd_file(in)) return -EBADF;
  long ret = -EBADF;
  struct fd_ref out = __fdget((unsigned int)regs->cx);
  if (fd_file(out)) {
    ret = do_tee(fd_file(in), fd_file(out), len, flags);
    fdput(out);
  }
  fdput(in);
  return ret;
}

// ---- the user-page splice call ------------------------------------------------------------------

static int pipe_to_user(struct pipe_info *pipe, struct pipe_slot *slot, struct splice_state *sd) {
  size_t n = copy_page_to_iter(slot->page, slot->offset, sd->len, (struct iov_iter *)sd->target.data);
  // A short copy counts as a fault even though some bytes arrived. The slot is not advanced then,
  // so its data stays in the pipe.
  return n == sd->len ? (int)n : -EFAULT;
}

// Pins the iterator's pages, 16 at a time, into slots until the pipe is full.
static ssize_t iter_to_pipe(struct iov_iter *from, struct pipe_info *pipe, unsigned int flags) {
  // One slot serves as a template; add_to_pipe copies it into the ring, so it can be filled anew
  // for each page.
  struct pipe_slot slot = {};
  slot.ops = &user_page_pipe_buf_ops;
  slot.flags = flags;
  size_t total = 0;
  ssize_t ret = 0;
  while (iov_iter_count(from)) {
    struct page *pages[16];
    size_t start;
    ssize_t left = iov_iter_get_pages(from, pages, ~0ul, 16, &start);
    if (left <= 0) {
      ret = left;
      break;
    }
    // Moves past all pinned bytes at once; on failure the part not queued is handed back by the
    // revert below.
    iov_iter_advance(from, (size_t)left);
    // Counts the pages touched, including the partial ones. With start 3000, 6000 bytes and
    // 4096-byte pages, 9000 rounds up to 3 pages, carrying 1096, 4096 and 808 bytes.
    unsigned int n = (unsigned int)DIV_ROUND_UP((size_t)left + start, PAGE_SIZE);
    for (unsigned int i = 0; i < n; i++) {
      size_t size = min((size_t)left, PAGE_SIZE - start);
      slot.page = pages[i];
      slot.offset = (unsigned int)start;
      slot.len = (unsigned int)size;
      ret = add_to_pipe(pipe, &slot);
      if (unlikely(ret < 0)) {
        // add_to_pipe released this page; the rest go back here.
        iov_iter_revert(from, (size_t)left);
        while (++i < n) put_page(pages[i]);
        goto out;
      }
      total += (size_t)ret;
      left -= (ssize_t)size;
      // Only the first page begins in the middle; the following ones are used from their first
      // byte.
      start = 0;
    }
  }
out:
  // Pages already queued are reported, and the error that stopped the loop shows only when there
  // are none.
  return total ? (ssize_t)total : ret;
}

static long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags) {
  struct pipe_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  // Of the call's flags only the gift is passed on to the slots, where it later decides whether a
  // page may be taken over.
  unsigned int slot_flags = (flags & SPLICE_F_GIFT) ? PIPE_SLOT_GIFT : 0;
  pipe_lock(pipe);
  // Waits only for the first free slot. When the pipe fills up later, iter_to_pipe stops and the
  // call returns a short count.
  long ret = wait_for_space(pipe, flags);
  if (!ret) ret = iter_to_pipe(iter, pipe, slot_flags);
  pipe_unlock(pipe);
  if (ret > 0) wakeup_pipe_readers(pipe);
  return ret;
}

static long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags) {
  struct pipe_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  struct splice_state sd = {};
  sd.total_len = (unsigned int)iov_iter_count(iter);
  sd.flags = flags;
  sd.target.data = iter;
  pipe_lock(pipe);
  long ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
  pipe_unlock(pipe);
  return ret;
}

long do_vmsplice(struct file *file, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags) {
  if (unlikely(flags & ~SPLICE_F_ALL)) return -EINVAL;
  int type;
  // The descriptor's mode picks the direction: a write end takes user pages in, and a read end
  // copies data out to them.
  if (file->f_mode & FM_WRITE)
    type = WRITE;
  else if (file->f_mode & FM_READ)
    type = READ;
  else
    return -EBADF;
  // Up to 8 segments fit on the stack. import_iovec leaves iov null in that case and otherwise
  // points it to an allocated array, so the kfree at the end never sees the stack array.
  struct iovec iovstack[8], *iov = iovstack;
  struct iov_iter iter;
  long ret = import_iovec(type, uiov, (unsigned int)nr_segs, 8, &iov, &iter);
  if (ret < 0) return ret;
  if (!iov_iter_count(&iter))
    ret = 0;
  else if (type == WRITE)
    ret = vmsplice_to_pipe(file, &iter, flags);
  else
    ret = vmsplice_to_user(file, &iter, flags);
  kfree(iov);
  return ret;
}

extern "C" long sys_vmsplice(struct saved_regs *regs) {
  unsigned int flags = (unsigned int)regs->si;
  // Tested before the descriptor is looked up, so unknown flags give -EINVAL even with a bad
  // descriptor.
  if (unlikely(flags & ~SPLICE_F_ALL)) return -EINVAL;
  struct fd_ref f = __fdget((unsigned int)regs->bx);
  if (!fd_file(f)) return -EBADF;
  long ret = do_vmsplice(fd_file(f), (const struct iovec __user *)regs->cx, regs->dx, flags);
  fdput(f);
  return ret;
}
