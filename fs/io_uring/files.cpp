// io_uring registered files: the table of files that requests name by
// index, its registration, unregistration and in-place update, the
// generations (nodes) that keep a replaced file open until every request
// that may use it has finished, and the accounting of registered files as
// in flight on the ring's internal local socket so that the local-socket
// collector sees reference cycles through rings.
#include "internal.h"
#include "net/af_unix.h"
#include "net/scm.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_struct.h"

// Keeps a two-level table of files that requests look up by index, and lets it be filled, changed
// and dropped while requests still run. After registration the file references belong to buffers
// queued on the ring's own local socket, so the table holds plain pointers. An update notes each
// removed file on the current generation, makes a fresh generation current and kills the old one;
// when the last request of a generation ends, a work item takes its files out of the buffers and
// releases them. Unregistering kills the current generation, waits for the live ones to drain and
// then purges the buffers.
struct file_put_entry {
  struct list_head list;
  struct file *file;
};

struct files_update_rec {
  u32 offset;
  u32 resv;
  u64 fds;
};
static_assert(sizeof(files_update_rec) == 16);

// Splits an index into a table number and a slot in that table. With 512 slots a table, index 1000
// gives table 1000 >> 9 = 1 and slot 1000 & 511 = 488. There is no bounds check, so callers must
// keep the index below nr_user_files.
static struct file **file_slot(struct fixed_file_data *data, unsigned int i) {
  return &data->table[i >> FILE_TABLE_SHIFT][i & FILE_TABLE_MASK];
}

// Returns a borrowed pointer, or null for an empty slot, an index out of range or no table. No
// reference is taken: to use the file beyond the lookup, hold the current generation, as
// splice_prep does through file_node_get_current.
struct file *file_at(struct ring_ctx *ctx, unsigned int index) {
  if (!ctx->file_data || index >= ctx->nr_user_files) return nullptr;
  return *file_slot(ctx->file_data, index);
}

// ---- in-flight accounting on the ring socket -----------------------------------------------------

static struct sock *ring_sk(struct ring_ctx *ctx) { return ctx->ring_sock->sk; }

// Accounts the files of slots [first, first + count) in one new buffer at
// the head of the ring socket's receive queue; the buffer's list then owns
// the only reference of each of those files.
static int account_chunk(struct ring_ctx *ctx, unsigned int first, unsigned int count) {
  struct sock *sk = ring_sk(ctx);
  struct passed_file_list *fpl = (struct passed_file_list *)kzalloc(sizeof(*fpl), GFP_KERNEL);
  if (!fpl) return -ENOMEM;
  struct skbuff *skb = alloc_skb(0, GFP_KERNEL);
  if (!skb) {
    kfree(fpl);
    return -ENOMEM;
  }
  fpl->user = user_struct_get(ctx->user);
  int nr = 0;
  for (unsigned int i = 0; i < count; i++) {
    struct file *file = *file_slot(ctx->file_data, first + i);
    if (!file) continue;
    fpl->files[nr++] = get_file(file);
    unix_fd_inflight(fpl->user, file);
  }
  if (!nr) {
    user_struct_put(fpl->user);
    kfree(fpl);
    kfree_skb(skb);
    return 0;
  }
  fpl->count = (u16)nr;
  fpl->max = SCM_MAX_FD;
  unix_cb_of(skb)->fp = fpl;
  skb_set_owner_w(skb, sk);
  // Set only once the list is filled in. From here on, freeing the buffer releases its files,
  // which is how unregister_files drops them all with one purge.
  skb->destructor = unix_destruct_scm;
  skb->from_io_uring = 1;
  skb_queue_head(&sk->receive_queue, skb);
  // Drops the references the slots came with. The list took its own above, so from now on the ring
  // keeps these files open through the list alone.
  for (int i = 0; i < nr; i++) fput(fpl->files[i]);
  return 0;
}

// Hands over the table in chunks of at most SCM_MAX_FD slots, the most one list can hold. A
// failing account_chunk has taken nothing, so on error the slots before total - left belong to
// queued buffers and the rest still to the table. Only the latter are released here; the caller's
// unregister_files purges the former.
static int account_files(struct ring_ctx *ctx) {
  unsigned int total = ctx->nr_user_files, left = total;
  int err = 0;
  while (left) {
    unsigned int n = min(left, (unsigned int)SCM_MAX_FD);
    err = account_chunk(ctx, total - left, n);
    if (err) break;
    left -= n;
  }
  if (!err) return 0;
  // The slots not yet accounted still hold their own references.
  for (unsigned int i = total - left; i < total; i++) {
    struct file **slot = file_slot(ctx->file_data, i);
    if (*slot) fput(*slot);
    *slot = nullptr;
  }
  return err;
}

// Adds one file (with its own reference) to the accounting of slot `index`.
static int account_one(struct ring_ctx *ctx, struct file *file, unsigned int index) {
  // Appends to the buffer at the head of the queue if its list has room, and otherwise queues a
  // new buffer for this one file. On success the reference passed in has been replaced by the
  // list's; on failure it stays with the caller, who must drop it.
  struct sock *sk = ring_sk(ctx);
  struct skb_queue *head = &sk->receive_queue;
  unsigned long flags;
  spin_lock_irqsave(&head->lock, flags);
  struct skbuff *skb = skb_peek(head);
  if (skb) {
    struct passed_file_list *fpl = unix_cb_of(skb)->fp;
    if (fpl && fpl->count < SCM_MAX_FD) {
      // Off the queue the buffer is private to this call, so its list can grow after the spinlock
      // is released.
      __skb_unlink(skb, head);
      spin_unlock_irqrestore(&head->lock, flags);
      fpl->files[fpl->count++] = get_file(file);
      unix_fd_inflight(fpl->user, file);
      skb_queue_head(head, skb);
      fput(file);
      return 0;
    }
  }
  spin_unlock_irqrestore(&head->lock, flags);
  // Reads the file back from the slot, so the caller must have stored it there already.
  return account_chunk(ctx, index, 1);
}

// Takes a retired file out of its buffer's list and releases it.
static void unaccount_one(struct ring_ctx *ctx, struct file *file) {
  struct sock *sk = ring_sk(ctx);
  struct skb_queue *head = &sk->receive_queue;
  struct skb_queue list;
  skb_queue_head_init(&list);
  struct skbuff *skb;
  while ((skb = skb_dequeue(head)) != nullptr) {
    struct passed_file_list *fpl = unix_cb_of(skb)->fp;
    int i = 0;
    while (fpl && i < fpl->count && fpl->files[i] != file) i++;
    if (!fpl || i == fpl->count) {
      __skb_queue_tail(&list, skb);
      continue;
    }
    unix_fd_landed(fpl->user, file);
    fpl->count--;
    // Closes the gap: with 5 files and a match at i = 1, count is now 4 and 4 - 1 = 3 pointers
    // move down one place.
    memmove(&fpl->files[i], &fpl->files[i + 1], (fpl->count - i) * sizeof(struct file *));
    if (!fpl->count)
      kfree_skb(skb);
    else
      __skb_queue_tail(&list, skb);
    fput(file);
    file = nullptr;
    break;
  }
  unsigned long flags;
  spin_lock_irqsave(&head->lock, flags);
  while ((skb = __skb_dequeue(&list)) != nullptr) __skb_queue_tail(head, skb);
  spin_unlock_irqrestore(&head->lock, flags);
  WARN_ON_ONCE(file);  // it was in no list
}

// ---- nodes --------------------------------------------------------------------------------------

static struct fixed_file_node *node_alloc(struct fixed_file_data *data) {
  struct fixed_file_node *node = (struct fixed_file_node *)kzalloc(sizeof(*node), GFP_KERNEL);
  if (!node) return nullptr;
  atomic_set(&node->refs.count, 1);
  INIT_LIST_HEAD(&node->node);
  INIT_LIST_HEAD(&node->file_list);
  node->file_data = data;
  return node;
}

// Appends at the tail, so ref_list runs from the oldest generation to the newest. Each one made
// current takes a reference on the table data, which file_put_work_fn returns; that is what lets
// unregister_files wait for them all.
static void node_make_current(struct fixed_file_data *data, struct fixed_file_node *node) {
  unsigned long flags;
  spin_lock_irqsave(&data->lock, flags);
  data->node = node;
  list_add_tail(&node->node, &data->ref_list);
  spin_unlock_irqrestore(&data->lock, flags);
  atomic_inc(&data->refs.count);
}

static void data_ref_put(struct fixed_file_data *data) {
  if (atomic_dec_and_test(&data->refs.count)) complete(&data->done);
}

void file_put_work_fn(struct work_item *work) {
  struct ring_ctx *ctx = container_of(to_delayed_work(work), struct ring_ctx, file_put_work);
  struct llist_node *n = llist_del_all(&ctx->file_put_llist);
  while (n) {
    struct fixed_file_node *node = container_of(n, struct fixed_file_node, llist);
    n = n->next;
    struct fixed_file_data *data = node->file_data;
    while (!list_empty(&node->file_list)) {
      struct file_put_entry *e = list_first_entry(&node->file_list, struct file_put_entry, list);
      list_del(&e->list);
      unaccount_one(ctx, e->file);
      kfree(e);
    }
    // The node goes before the reference on its data: the put may end the wait in
    // unregister_files, which then frees the data.
    kfree(node);
    data_ref_put(data);
  }
}

// The last request of a generation finished: retire generations in order.
void file_node_put(struct fixed_file_node *node) {
  if (!atomic_dec_and_test(&node->refs.count)) return;
  struct fixed_file_data *data = node->file_data;
  struct ring_ctx *ctx = data->ctx;
  bool first_add = false;
  unsigned long flags;
  spin_lock_irqsave(&data->lock, flags);
  // Generations may finish in any order, but one is retired only when all older ones are done. If
  // B finishes while the older A is busy, B is only marked, and A's last put later moves both. The
  // wait is needed because a request holding A may still use a file that was removed while B was
  // current and so hangs on B's list.
  node->done = true;
  while (!list_empty(&data->ref_list)) {
    struct fixed_file_node *n = list_first_entry(&data->ref_list, struct fixed_file_node, node);
    if (!n->done) break;
    list_del(&n->node);
    first_add |= llist_add(&n->llist, &ctx->file_put_llist);
  }
  spin_unlock_irqrestore(&data->lock, flags);
  // When unregister_files is waiting, the work runs now. Otherwise the delay gathers several
  // retired generations into one run, and only the addition that found the list empty has to queue
  // it.
  if (READ_ONCE(data->refs.dying))
    mod_delayed_work(system_wq, &ctx->file_put_work, 0);
  else if (first_add)
    queue_delayed_work(system_wq, &ctx->file_put_work, 100);
}

static void node_kill(struct fixed_file_node *node) {
  node->refs.dying = true;
  file_node_put(node);
}

// ---- registration -------------------------------------------------------------------------------

static void free_tables(struct fixed_file_data *data, unsigned int nr_tables) {
  for (unsigned int i = 0; i < nr_tables; i++) kfree(data->table[i]);
  kfree(data->table);
}

static struct fixed_file_data *data_alloc(struct ring_ctx *ctx, unsigned int nr) {
  struct fixed_file_data *data = (struct fixed_file_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) return nullptr;
  data->ctx = ctx;
  init_completion(&data->done);
  INIT_LIST_HEAD(&data->ref_list);
  spin_lock_init(&data->lock);
  atomic_set(&data->refs.count, 1);
  // Rounds up: 1000 files need (1000 + 511) >> 9 = 2 tables, one of 512 slots and one of 1000 -
  // 512 = 488.
  unsigned int nr_tables = (nr + FILE_TABLE_SLOTS - 1) >> FILE_TABLE_SHIFT;
  data->table = (struct file ***)kcalloc(nr_tables, sizeof(struct file **), GFP_KERNEL);
  if (!data->table) {
    kfree(data);
    return nullptr;
  }
  for (unsigned int i = 0; i < nr_tables; i++) {
    unsigned int slots = min(nr - i * FILE_TABLE_SLOTS, FILE_TABLE_SLOTS);
    data->table[i] = (struct file **)kcalloc(slots, sizeof(struct file *), GFP_KERNEL);
    if (!data->table[i]) {
      free_tables(data, i);
      kfree(data);
      return nullptr;
    }
  }
  return data;
}

// Frees memory only, no file references. The table count is derived again from nr_user_files, so
// that field may be cleared only after free_tables.
static void data_free(struct ring_ctx *ctx) {
  struct fixed_file_data *data = ctx->file_data;
  free_tables(data, (ctx->nr_user_files + FILE_TABLE_SLOTS - 1) >> FILE_TABLE_SHIFT);
  kfree(data);
  ctx->file_data = nullptr;
  ctx->nr_user_files = 0;
}

// A file for a slot, with a reference: -EBADF when not open or a ring file.
static struct file *slot_file_get(s32 fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct file *)ERR_PTR(-EBADF);
  if (file->f_op == &ring_fops) {
    fput(file);
    return (struct file *)ERR_PTR(-EBADF);
  }
  return file;
}

int register_files(struct ring_ctx *ctx, const void __user *arg, unsigned int nr) {
  if (ctx->file_data) return -EBUSY;
  if (!nr) return -EINVAL;
  if (nr > MAX_FIXED_FILES || nr > current_rlimit(RLIMIT_NOFILE)) return -EMFILE;
  struct fixed_file_data *data = data_alloc(ctx, nr);
  if (!data) return -ENOMEM;
  ctx->file_data = data;
  ctx->nr_user_files = nr;
  int err = 0;
  unsigned int i = 0;
  for (; i < nr; i++) {
    s32 fd;
    if (_copy_from_user(&fd, (const s32 __user *)arg + i, sizeof(fd))) {
      err = -EFAULT;
      break;
    }
    if (fd == -1) continue;
    struct file *file = slot_file_get(fd);
    if (IS_ERR(file)) {
      err = (int)PTR_ERR(file);
      break;
    }
    *file_slot(data, i) = file;
  }
  if (err) {
    for (unsigned int j = 0; j < i; j++)
      if (*file_slot(data, j)) fput(*file_slot(data, j));
    data_free(ctx);
    return err;
  }
  err = account_files(ctx);
  if (err) {
    // Queued buffers may own files by now, so the way back goes through the purge in
    // unregister_files. data->node is still null, so there is no generation to kill.
    unregister_files(ctx);
    return err;
  }
  struct fixed_file_node *node = node_alloc(data);
  if (!node) {
    unregister_files(ctx);
    return -ENOMEM;
  }
  node_make_current(data, node);
  return 0;
}

int unregister_files(struct ring_ctx *ctx) {
  struct fixed_file_data *data = ctx->file_data;
  if (!data) return -ENXIO;
  // Allocated up front, because the interrupted path below needs a new current generation and must
  // not fail for lack of memory.
  struct fixed_file_node *spare = node_alloc(data);
  if (!spare) return -ENOMEM;
  if (data->node) node_kill(data->node);
  data->node = nullptr;
  data->refs.dying = true;
  data_ref_put(data);
  for (;;) {
    // The current generation may have retired just before dying was set, which leaves the work on
    // its delay; flushing runs it at once.
    flush_delayed_work(&ctx->file_put_work);
    int ret = wait_for_completion_interruptible(&data->done);
    if (!ret) break;
    run_task_work();
    if (!task_signal_pending(current_task)) continue;
    // Interrupted: the table stays with a fresh generation.  The initial
    // reference comes back beside those the live generations still hold.
    atomic_inc(&data->refs.count);
    data->refs.dying = false;
    reinit_completion(&data->done);
    node_make_current(data, spare);
    return ret;
  }
  __skb_queue_purge(&ring_sk(ctx)->receive_queue);  // releases the accounted files
  data_free(ctx);
  kfree(spare);
  return 0;
}

// ---- updates ------------------------------------------------------------------------------------

static int update_files(struct ring_ctx *ctx, const struct files_update_rec *up, unsigned int nr) {
  // Replaces nr slots from up->offset on and returns how many entries were done; an error shows
  // only when the very first entry failed. With 5 entries and a bad descriptor in the third, the
  // result is 2.
  struct fixed_file_data *data = ctx->file_data;
  // Catches unsigned wrap: offset 4294967290 with nr 10 adds up to 4, which could pass the range
  // check that follows.
  if (up->offset + nr < up->offset) return -EOVERFLOW;
  if (up->offset + nr > ctx->nr_user_files) return -EINVAL;
  struct fixed_file_node *fresh = node_alloc(data);
  if (!fresh) return -ENOMEM;
  const s32 __user *fds = (const s32 __user *)(unsigned long)up->fds;
  bool needs_switch = false;
  unsigned int done = 0;
  int err = 0;
  for (; done < nr; done++) {
    unsigned int i = up->offset + done;
    s32 fd;
    if (_copy_from_user(&fd, fds + done, sizeof(fd))) {
      err = -EFAULT;
      break;
    }
    struct file **slot = file_slot(data, i);
    if (*slot) {
      struct file_put_entry *e = (struct file_put_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
      if (!e) {
        err = -ENOMEM;
        break;
      }
      // The old file keeps its reference and is only noted on the current generation, since
      // requests that looked it up may still be running.
      e->file = *slot;
      list_add(&e->list, &data->node->file_list);
      *slot = nullptr;
      needs_switch = true;
    }
    if (fd != -1) {
      struct file *file = slot_file_get(fd);
      if (IS_ERR(file)) {
        err = (int)PTR_ERR(file);
        break;
      }
      *slot = file;
      err = account_one(ctx, file, i);
      if (err) {
        *slot = nullptr;
        fput(file);
        break;
      }
    }
  }
  // Filling empty slots needs no switch, because no file was removed that a request could still be
  // using.
  if (needs_switch) {
    struct fixed_file_node *old = data->node;
    node_make_current(data, fresh);
    node_kill(old);
  } else {
    kfree(fresh);
  }
  return done ? (int)done : err;
}

int register_files_update(struct ring_ctx *ctx, const void __user *arg, unsigned int nr) {
  if (!ctx->file_data) return -ENXIO;
  if (!nr) return -EINVAL;
  struct files_update_rec up;
  if (_copy_from_user(&up, arg, sizeof(up))) return -EFAULT;
  if (up.resv) return -EINVAL;
  return update_files(ctx, &up, nr);
}

int files_update_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (req->ctx->flags & SETUP_SQPOLL) return -EINVAL;
  if (req->flags & (REQ_FIXED_FILE | REQ_BUFFER_SELECT)) return -EINVAL;
  if (sqe->ioprio || sqe->op_flags) return -EINVAL;
  req->rsrc.offset = (u32)sqe->off;
  req->rsrc.nr_args = sqe->len;
  if (!req->rsrc.nr_args) return -EINVAL;
  req->rsrc.arg = sqe->addr;
  return 0;
}

int files_update_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  if (force_nonblock) return -EAGAIN;
  struct ring_ctx *ctx = req->ctx;
  struct files_update_rec up = {req->rsrc.offset, 0, req->rsrc.arg};
  // update_files changes the slots and reads the current generation without a lock of its own, so
  // it relies on this one.
  mutex_lock(&ctx->uring_lock);
  int ret = ctx->file_data ? update_files(ctx, &up, req->rsrc.nr_args) : -ENXIO;
  mutex_unlock(&ctx->uring_lock);
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, ret, 0, cs);
  return 0;
}
