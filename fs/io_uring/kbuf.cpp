// io_uring provided buffers: groups of user buffers handed to the ring in
// advance (OP_PROVIDE_BUFFERS, OP_REMOVE_BUFFERS) from which reads and
// receives submitted with SQE_BUFFER_SELECT pick one only when data is
// ready; the buffer's id goes back in the completion flags.
#include "internal.h"

#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

#define MAX_BIDS_PER_CALL 65536u
#define MAX_BUFFER_LEN 0x7ffff000u
#define CQE_F_BUFFER 0x1u
#define CQE_BUFFER_SHIFT 16

int provide_buffers_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->op_flags || sqe->splice_fd_in) return -EINVAL;
  s64 count = (s32)sqe->fd;
  if (!count || count >= MAX_BIDS_PER_CALL || count < 0) return -E2BIG;
  struct req_provide_buf *p = &req->pbuf;
  p->nbufs = (u32)count;
  p->addr = sqe->addr;
  p->len = (s32)sqe->len;
  u64 total = (u64)sqe->len * (u64)count;
  if (total > 0xffffffffull) return -EOVERFLOW;
  if (p->addr + total < p->addr) return -EOVERFLOW;
  if (p->addr + total > (u64)USER_SPACE_LIMIT) return -EFAULT;
  p->bgid = sqe->buf_index;
  if (sqe->off > 0xffff) return -E2BIG;
  p->bid = (u16)sqe->off;
  return 0;
}

int remove_buffers_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->op_flags || sqe->addr || sqe->len || sqe->off || sqe->splice_fd_in) return -EINVAL;
  s64 count = (s32)sqe->fd;
  if (!count || count >= MAX_BIDS_PER_CALL || count < 0) return -EINVAL;
  req->pbuf.nbufs = (u32)count;
  req->pbuf.bgid = sqe->buf_index;
  return 0;
}

// Adds the buffers to a group headed by *head (null: a new group): the count added.
static int add_buffers(struct req_provide_buf *p, struct provided_buffer **head) {
  u64 addr = p->addr;
  u16 bid = p->bid;
  unsigned int i = 0;
  for (; i < p->nbufs; i++) {
    struct provided_buffer *buf = (struct provided_buffer *)kmalloc(sizeof(*buf), GFP_KERNEL);
    if (!buf) break;
    buf->addr = addr;
    buf->len = min((u32)p->len, MAX_BUFFER_LEN);
    buf->bid = bid;
    addr += (u32)p->len;
    bid++;
    if (!*head) {
      INIT_LIST_HEAD(&buf->list);
      *head = buf;
    } else {
      list_add_tail(&buf->list, &(*head)->list);
    }
    _cond_resched();
  }
  return i ? (int)i : -ENOMEM;
}

// Frees up to nbufs of a group: its list entries oldest first, then the
// head (which ends the group). The count freed.
static int remove_group_buffers(struct ring_ctx *ctx, struct provided_buffer *head, u32 bgid, unsigned int nbufs) {
  unsigned int i = 0;
  while (!list_empty(&head->list) && i < nbufs) {
    struct provided_buffer *nxt = list_first_entry(&head->list, struct provided_buffer, list);
    list_del(&nxt->list);
    kfree(nxt);
    i++;
    _cond_resched();
  }
  if (i < nbufs) {
    xa_erase(&ctx->io_buffers, bgid);
    kfree(head);
    i++;
  }
  return (int)i;
}

static void post_buffer_result(struct io_kiocb *req, int ret, struct comp_state *cs, bool locked_here) {
  struct ring_ctx *ctx = req->ctx;
  if (ret < 0) req_set_fail_links(req);
  // Polled rings post before the lock goes; the rest after.
  if (ctx->flags & SETUP_IOPOLL) {
    req_complete(req, ret, 0, cs);
    if (locked_here) mutex_unlock(&ctx->uring_lock);
  } else {
    if (locked_here) mutex_unlock(&ctx->uring_lock);
    req_complete(req, ret, 0, cs);
  }
}

int provide_buffers_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct ring_ctx *ctx = req->ctx;
  struct req_provide_buf *p = &req->pbuf;
  bool lock = !force_nonblock;  // a worker does not hold uring_lock
  if (lock) mutex_lock(&ctx->uring_lock);
  struct provided_buffer *head = (struct provided_buffer *)xa_load(&ctx->io_buffers, p->bgid);
  struct provided_buffer *list = head;
  int ret = add_buffers(p, &list);
  if (ret >= 0 && !head) {
    void *old = xa_store(&ctx->io_buffers, p->bgid, list, GFP_KERNEL);
    if (xa_is_err(old)) {
      ret = xa_err(old);
      remove_group_buffers(ctx, list, p->bgid, ~0u);
    }
  }
  post_buffer_result(req, ret, cs, lock);
  return 0;
}

int remove_buffers_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct ring_ctx *ctx = req->ctx;
  struct req_provide_buf *p = &req->pbuf;
  bool lock = !force_nonblock;
  if (lock) mutex_lock(&ctx->uring_lock);
  struct provided_buffer *head = (struct provided_buffer *)xa_load(&ctx->io_buffers, p->bgid);
  int ret = head ? remove_group_buffers(ctx, head, p->bgid, p->nbufs) : -ENOENT;
  post_buffer_result(req, ret, cs, lock);
  return 0;
}

struct provided_buffer *select_buffer(struct io_kiocb *req, size_t *len, u16 bgid, bool needs_lock) {
  if (req->flags & REQ_BUFFER_SELECTED) return req->kbuf;
  struct ring_ctx *ctx = req->ctx;
  if (needs_lock) mutex_lock(&ctx->uring_lock);
  struct provided_buffer *head = (struct provided_buffer *)xa_load(&ctx->io_buffers, bgid);
  struct provided_buffer *kbuf;
  if (head) {
    // The most recently added buffer goes first; the head goes last.
    if (!list_empty(&head->list)) {
      kbuf = list_last_entry(&head->list, struct provided_buffer, list);
      list_del(&kbuf->list);
    } else {
      kbuf = head;
      xa_erase(&ctx->io_buffers, bgid);
    }
    if (*len > kbuf->len) *len = kbuf->len;
  } else {
    kbuf = (struct provided_buffer *)ERR_PTR(-ENOBUFS);
  }
  if (needs_lock) mutex_unlock(&ctx->uring_lock);
  if (!IS_ERR(kbuf)) {
    req->kbuf = kbuf;
    req->flags |= REQ_BUFFER_SELECTED;
  }
  return kbuf;
}

// The completion flags of a request holding a buffer; the record goes.
u32 put_kbuf(struct io_kiocb *req) {
  struct provided_buffer *kbuf = req->kbuf;
  u32 cflags = CQE_F_BUFFER | ((u32)kbuf->bid << CQE_BUFFER_SHIFT);
  req->flags &= ~REQ_BUFFER_SELECTED;
  req->kbuf = nullptr;
  kfree(kbuf);
  return cflags;
}

void destroy_buffers(struct ring_ctx *ctx) {
  u32 index = 0;
  struct provided_buffer *head;
  while ((head = (struct provided_buffer *)xa_find(&ctx->io_buffers, &index, ~0u, XA_PRESENT)) != nullptr)
    remove_group_buffers(ctx, head, index, ~0u);
}
