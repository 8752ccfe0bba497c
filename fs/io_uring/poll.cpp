// io_uring polls: OP_POLL_ADD waits once for readiness of a file and posts
// the mask; the readiness retry re-issues a request whose non-blocking
// attempt would have blocked once its file is ready.  Both hook at most
// two wait queues, sit in the ring's cancel hash by user_data and finish in
// the submitting task; OP_POLL_REMOVE cancels by user_data.
#include "internal.h"
#include "net/socket.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

// Waits for files to become ready without blocking a thread. poll_arm calls the file's poll
// method, whose callback hooks entries on wait queues; a wake-up unhooks the entry and queues a
// task function, which either hooks it again through poll_rewait or finishes the request. The
// first entry's list link decides who finishes: the side that finds it linked and unlinks it goes
// on, while a side that finds it empty leaves the request to the queued task function. Changes to
// the cancel hash are made under completion_lock, which poll_arm and poll_rewait return holding.
#define EPOLLEXCLUSIVE 0x10000000u
#define POLL_KEPT_BITS 0x27ffu

// Lives on the stack of the arming function. The queue callbacks get only the embedded pt and
// recover the rest with container_of, so the table is valid only during the file's poll call.
struct poll_arm_table {
  struct poll_table pt;
  struct io_kiocb *req;
  int nr_entries;
  int error;
};

// Multiplies the low 32 bits and keeps the top cancel_hash_bits of the product. With 4 bits,
// user_data 1 gives 0x61C88647 >> 28 = 6 and 2 gives 12. Values that differ only in their upper 32
// bits share a bucket, so a lookup must compare the full user_data. The bit count must not be 0,
// as a 32-bit value cannot be shifted by 32.
static unsigned int cancel_hash_of(struct ring_ctx *ctx, u64 user_data) {
  return ((u32)user_data * 0x61C88647u) >> (32 - ctx->cancel_hash_bits);
}

static void poll_req_insert(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  hlist_add_head(&req->hash_node, &ctx->cancel_hash[cancel_hash_of(ctx, req->user_data)]);
}

static struct poll_entry *first_entry(struct io_kiocb *req) {
  if (req->opcode == OP_POLL_ADD) return &req->poll.entry;
  return req->apoll ? &req->apoll->poll : nullptr;
}

// A poll request has no other use for async_data here, so the second entry hangs there; a
// readiness retry keeps it in its apoll record.
static struct poll_entry **second_slot(struct io_kiocb *req) {
  if (req->opcode == OP_POLL_ADD) return (struct poll_entry **)&req->async_data;
  return req->apoll ? &req->apoll->double_poll : nullptr;
}

static void poll_entry_init(struct poll_entry *poll, struct io_kiocb *req, u32 events, wait_wake_fn wake) {
  poll->file = req->file;
  // A null head marks an entry that is on no queue; poll_arm and poll_remove_double test it before
  // touching the link.
  poll->head = nullptr;
  poll->done = 0;
  poll->canceled = 0;
  poll->events = events;
  init_waitqueue_func_entry(&poll->wait, wake, req);
}

// Unhooks the second entry but does not free it. Clearing head makes further calls do nothing, so
// paths that overlap may each call it.
void poll_remove_double(struct io_kiocb *req) {
  struct poll_entry **slot = second_slot(req);
  struct poll_entry *poll = slot ? *slot : nullptr;
  if (!poll || !poll->head) return;
  unsigned long flags;
  local_irq_save(flags);
  list_del_init(&poll->wait.link);
  // The second entry holds a request reference of its own. poll_double_wake clears waiter when it
  // will drop that reference itself, so this test keeps it from being dropped twice.
  if (poll->wait.waiter) atomic_dec(&req->refs);
  poll->head = nullptr;
  local_irq_restore(flags);
}

// The wake-up of the first entry: unhook and finish in the submitting task.
static int poll_wake_common(struct io_kiocb *req, struct poll_entry *poll, unsigned int mask,
                            void (*func)(struct io_kiocb *req)) {
  // A zero mask means the waker did not say what happened, so it is let through and poll_rewait
  // asks the file. A nonzero mask without a wanted bit, such as POLLOUT for an entry waiting on
  // POLLIN, leaves the entry hooked.
  if (mask && !(mask & poll->events)) return 0;
  list_del_init(&poll->wait.link);
  req->result = (s32)mask;
  req->task_work_fn = func;
  // Keeps the ring alive until the task function has run; that function drops the reference on
  // both its re-hook path and its final one.
  ring_ref_get_many(req->ctx, 1);
  if (req_task_work_add(req)) {
    // The task can no longer take the work. The mark stops poll_rewait from hooking the entry
    // again when the fallback runs the function.
    WRITE_ONCE(poll->canceled, 1);
    req_task_work_add_fallback(req);
  }
  return 1;
}

static void poll_add_task_func(struct io_kiocb *req);
static void async_task_func(struct io_kiocb *req);

static int poll_add_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  (void)mode;
  (void)sync;
  struct io_kiocb *req = (struct io_kiocb *)wait->waiter;
  return poll_wake_common(req, &req->poll.entry, (unsigned int)(unsigned long)key, poll_add_task_func);
}

static int async_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  (void)mode;
  (void)sync;
  struct io_kiocb *req = (struct io_kiocb *)wait->waiter;
  return poll_wake_common(req, &req->apoll->poll, (unsigned int)(unsigned long)key, async_task_func);
}

// The second entry: unhook both and run the first entry's wake-up once.
static int poll_double_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  struct poll_entry *poll = container_of(wait, struct poll_entry, wait);
  struct io_kiocb *req = (struct io_kiocb *)wait->waiter;
  unsigned int mask = (unsigned int)(unsigned long)key;
  if (mask && !(mask & poll->events)) return 0;
  list_del_init(&wait->link);
  struct poll_entry *first = first_entry(req);
  if (first && first->head) {
    // An empty link means the first entry's own wake-up already ran and queued the task function;
    // running it again would queue the same request twice.
    bool done = list_empty(&first->wait.link);
    if (!done) list_del_init(&first->wait.link);
    wait->waiter = nullptr;  // the double removal sees it gone
    if (!done) first->wait.wake_fn(&first->wait, mode, sync, key);
  }
  atomic_dec(&req->refs);
  return 1;
}

static void poll_queue_common(struct poll_entry *poll, struct poll_arm_table *pt, struct wait_queue_head *head,
                              struct poll_entry **slot) {
  struct io_kiocb *req = pt->req;
  // The first queue uses the entry inside the request or its apoll record. The second needs an
  // allocated entry, and a further one is refused.
  if (pt->nr_entries) {
    if (*slot) {
      pt->error = -EINVAL;  // a third queue
      return;
    }
    // The file named the same queue twice; one entry there is enough.
    if (poll->head == head) return;
    struct poll_entry *second = (struct poll_entry *)kmalloc(sizeof(*second), GFP_ATOMIC);
    if (!second) {
      pt->error = -ENOMEM;
      return;
    }
    poll_entry_init(second, req, poll->events, poll_double_wake);
    // Dropped by poll_double_wake or poll_remove_double, whichever gets to the second entry first.
    req_ref_get(req);
    *slot = second;
    poll = second;
  }
  pt->nr_entries++;
  poll->head = head;
  if (poll->events & EPOLLEXCLUSIVE)
    add_wait_queue_exclusive(head, &poll->wait);
  else
    add_wait_queue(head, &poll->wait);
}

static void poll_add_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table *p) {
  (void)file;
  struct poll_arm_table *pt = container_of(p, struct poll_arm_table, pt);
  struct io_kiocb *req = pt->req;
  poll_queue_common(&req->poll.entry, pt, head, (struct poll_entry **)&req->async_data);
}

static void async_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table *p) {
  (void)file;
  struct poll_arm_table *pt = container_of(p, struct poll_arm_table, pt);
  struct io_kiocb *req = pt->req;
  poll_queue_common(&req->apoll->poll, pt, head, &req->apoll->double_poll);
}

// Hooks the entry and returns the ready mask, with completion_lock held.
static unsigned int poll_arm(struct io_kiocb *req, struct poll_entry *poll, struct poll_arm_table *pt, u32 mask,
                             wait_wake_fn wake, unsigned long *flags) {
  struct ring_ctx *ctx = req->ctx;
  struct file *file = req->file;
  if (file->f_op->may_pollfree) {
    // Callers unlock whatever the result, so this refusal must take the lock as well.
    spin_lock_irqsave(&ctx->completion_lock, *flags);
    pt->error = -EOPNOTSUPP;
    return 0;
  }
  INIT_HLIST_NODE(&req->hash_node);
  poll_entry_init(poll, req, mask, wake);
  pt->pt.key = mask;
  pt->req = req;
  pt->error = 0;
  pt->nr_entries = 0;
  if (file->f_op->poll) {
    mask = file->f_op->poll(file, &pt->pt) & poll->events;
  } else {
    mask = DEFAULT_POLLMASK & poll->events;
    pt->error = -EINVAL;
  }
  // With no queue hooked, no wake-up could ever come, so waiting is refused.
  if (!pt->nr_entries && !pt->error) pt->error = -EINVAL;
  spin_lock_irqsave(&ctx->completion_lock, *flags);
  // A failure at the second or a later queue leaves earlier hooks in place; the second entry is
  // taken off here and the first one below.
  if (pt->error) poll_remove_double(req);
  if (poll->head) {
    bool cancel = false;
    // The entry was woken between hooking and taking the lock, so the task function now owns the
    // request. Mask and error are cleared to stop the caller from finishing it too; an arming
    // error is turned into a cancel mark instead.
    if (list_empty(&poll->wait.link)) {
      if (pt->error) cancel = true;
      pt->error = 0;
      mask = 0;
    }
    if (mask || pt->error)
      list_del_init(&poll->wait.link);
    else if (cancel)
      WRITE_ONCE(poll->canceled, 1);
    else if (!poll->done)
      poll_req_insert(req);
  }
  return mask;
}

// After a wake-up, in the task: the mask, or true when it must keep waiting
// (re-hooked).  Returns with completion_lock held.
static bool poll_rewait(struct io_kiocb *req, struct poll_entry *poll, unsigned long *flags) {
  struct ring_ctx *ctx = req->ctx;
  if (!req->result && !READ_ONCE(poll->canceled)) {
    struct file *file = req->file;
    // The null table makes this a plain query that hooks nothing.
    unsigned int m = file->f_op->poll ? file->f_op->poll(file, nullptr) : DEFAULT_POLLMASK;
    req->result = (s32)(m & poll->events);
  }
  spin_lock_irqsave(&ctx->completion_lock, *flags);
  // Checked again under the lock because poll_remove_one sets canceled while holding it; a cancel
  // that came during the query is then seen before the entry is hooked again.
  if (!req->result && !READ_ONCE(poll->canceled)) {
    add_wait_queue(poll->head, &poll->wait);
    return true;
  }
  return false;
}

static void poll_add_task_func(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  if (poll_rewait(req, &req->poll.entry, &flags)) {
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    ring_ref_put(ctx);
    return;
  }
  hlist_del_init(&req->hash_node);
  poll_remove_double(req);
  // Tells poll_arm, if it is still waiting for the lock, not to hash this request.
  req->poll.entry.done = 1;
  fill_cqe(req, req->result & POLL_KEPT_BITS, 0);
  commit_cq_ring(ctx);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  cq_events_posted(ctx);
  struct io_kiocb *nxt = put_req_find_next(req);
  if (nxt) req_task_submit(nxt);
  // Dropped last, since ctx is used up to this point and the request may already be gone.
  ring_ref_put(ctx);
}

static void async_task_func(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  struct async_poll_state *apoll = req->apoll;
  unsigned long flags;
  if (poll_rewait(req, &apoll->poll, &flags)) {
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    ring_ref_put(ctx);
    return;
  }
  hlist_del_init(&req->hash_node);
  poll_remove_double(req);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  bool canceled = READ_ONCE(apoll->poll.canceled);
  // Detached before the request is submitted again, as it may complete and be freed there; the
  // local pointer is what gets freed below.
  req->apoll = nullptr;
  if (!canceled)
    req_task_submit(req);
  else
    req_task_cancel_err(req, -ECANCELED);
  ring_ref_put(ctx);
  kfree(apoll->double_poll);
  kfree(apoll);
}

bool arm_async_poll(struct io_kiocb *req) {
  struct file *file = req->file;
  if (!file || !file->f_op->poll) return false;
  if (req->flags & REQ_POLL_ARMED) return false;
  bool in = op_pollin(req->opcode), out = op_pollout(req->opcode);
  if (!in && !out) return false;
  if (!file_supports_async(file, out)) return false;
  struct async_poll_state *apoll = (struct async_poll_state *)kmalloc(sizeof(*apoll), GFP_ATOMIC);
  if (!apoll) return false;
  apoll->double_poll = nullptr;
  // Stays set even if arming fails below, so a second call for the request returns false at the
  // check above.
  req->flags |= REQ_POLL_ARMED;
  req->apoll = apoll;
  u32 mask = 0;
  if (in) mask |= POLLIN | POLLRDNORM;
  if (out) mask |= POLLOUT | POLLWRNORM;
  // A read of the error queue waits for errors and priority data, not for plain data.
  if (req->opcode == OP_RECVMSG && ((unsigned int)req->sr_msg.msg_flags & MSG_ERRQUEUE)) mask &= ~POLLIN;
  mask |= POLLERR | POLLPRI;
  struct poll_arm_table pt;
  pt.pt.queue_proc = async_queue_proc;
  unsigned long flags;
  unsigned int ready = poll_arm(req, &apoll->poll, &pt, mask, async_wake, &flags);
  // Ready at once or not armable: everything is unhooked and freed, and false tells the caller
  // that no wake-up will come.
  if (ready || pt.error) {
    poll_remove_double(req);
    spin_unlock_irqrestore(&req->ctx->completion_lock, flags);
    kfree(apoll->double_poll);
    kfree(apoll);
    req->apoll = nullptr;
    return false;
  }
  spin_unlock_irqrestore(&req->ctx->completion_lock, flags);
  return true;
}

// ---- POLL_ADD and POLL_REMOVE ---------------------------------------------------------------

int poll_add_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (req->ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (sqe->addr || sqe->ioprio || sqe->off || sqe->len || sqe->buf_index) return -EINVAL;
  u32 events = sqe->op_flags;
  // Errors and hang-up are reported whether asked for or not. EPOLLEXCLUSIVE lies outside
  // POLL_KEPT_BITS, so it is let in separately here and masked out of the posted result.
  req->poll.entry.events = (events & (POLL_KEPT_BITS | EPOLLEXCLUSIVE)) | POLLERR | POLLHUP;
  return 0;
}

int poll_add_issue(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  struct poll_arm_table pt;
  pt.pt.queue_proc = poll_add_queue_proc;
  unsigned long flags;
  unsigned int mask = poll_arm(req, &req->poll.entry, &pt, req->poll.entry.events, poll_add_wake, &flags);
  if (pt.error == -EOPNOTSUPP && !mask) {
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    return -EOPNOTSUPP;
  }
  if (mask) {
    poll_remove_double(req);
    req->poll.entry.done = 1;
    // An event was found, so the request succeeds even if hooking a queue failed.
    pt.error = 0;
    fill_cqe(req, mask & POLL_KEPT_BITS, 0);
    commit_cq_ring(ctx);
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (mask) {
    cq_events_posted(ctx);
    put_req(req);
  }
  return pt.error;
}

int poll_remove_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (req->ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (sqe->ioprio || sqe->off || sqe->len || sqe->buf_index || (sqe->op_flags & 0xffff)) return -EINVAL;
  req->cancel.addr = sqe->addr;
  return 0;
}

// Unhooks one armed request and posts -ECANCELED for it (completion_lock held).
static bool poll_remove_one(struct io_kiocb *req) {
  poll_remove_double(req);
  struct poll_entry *poll = first_entry(req);
  bool do_complete = false;
  if (poll) {
    WRITE_ONCE(poll->canceled, 1);
    // An empty link means a wake-up has already queued the task function. That function still uses
    // the request and its apoll record, so nothing is freed or posted here, and poll_cancel
    // reports -EALREADY.
    if (!list_empty(&poll->wait.link)) {
      list_del_init(&poll->wait.link);
      do_complete = true;
    }
  }
  hlist_del_init(&req->hash_node);
  if (do_complete && req->opcode != OP_POLL_ADD) {
    struct async_poll_state *apoll = req->apoll;
    atomic_dec(&req->refs);  // the submission reference the retry held
    kfree(apoll->double_poll);
    kfree(apoll);
    req->apoll = nullptr;
  }
  if (do_complete) {
    fill_cqe(req, -ECANCELED, 0);
    commit_cq_ring(req->ctx);
    req_set_fail_links(req);
    put_req_deferred(req, 1);
  }
  return do_complete;
}

// Needs completion_lock held. Only the first request found with this user_data is tried. Returning
// straight after the removal also means the loop never steps on from an unlinked node.
int poll_cancel(struct ring_ctx *ctx, u64 user_data) {
  struct hlist_head *list = &ctx->cancel_hash[cancel_hash_of(ctx, user_data)];
  struct io_kiocb *req;
  hlist_for_each_entry(req, list, hash_node) {
    if (req->user_data != user_data) continue;
    return poll_remove_one(req) ? 0 : -EALREADY;
  }
  return -ENOENT;
}

int poll_remove_issue(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  int ret = poll_cancel(ctx, req->cancel.addr);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (ret < 0) req_set_fail_links(req);
  // The result, -ENOENT included, travels in the completion, so the function itself returns 0.
  req_complete(req, ret, 0, nullptr);
  return 0;
}

bool poll_remove_all(struct ring_ctx *ctx, struct task_struct *task, struct files_table *files) {
  int posted = 0;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  for (unsigned int i = 0; i < (1u << ctx->cancel_hash_bits); i++) {
    struct hlist_node *pos = ctx->cancel_hash[i].first;
    while (pos) {
      struct io_kiocb *req = hlist_entry(pos, struct io_kiocb, hash_node);
      // Read before the removal, which unlinks the node and resets its pointers.
      pos = pos->next;
      if (match_task(req, task, files)) posted += poll_remove_one(req);
    }
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  // Waiters are notified once, after the lock is released, however many completions were posted.
  if (posted) cq_events_posted(ctx);
  return posted != 0;
}
