// io_uring submission: the enter call, submission entries becoming
// requests, links and drains, the first non-blocking attempt in the
// submitting task, the hand-off of blocking work to the worker pool with
// the submitter's identity, and the per-task context.
#include "nolvo/cgroup.h"
#include "internal.h"

#include "nolvo/blkdev.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mm.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/x86/ptrace.h"

// ---- the per-opcode properties ----------------------------------------------------------------

struct op_def {
  u8 needs_file : 1;
  u8 needs_file_no_error : 1;
  u8 hash_reg_file : 1;
  u8 unbound_nonreg_file : 1;
  u8 pollin : 1;
  u8 pollout : 1;
  u8 buffer_select : 1;
  u8 needs_async_data : 1;
  u16 async_size;
  u16 work_flags;
};

enum : u16 { WF = WORK_FILES, WS = WORK_FS, WM = WORK_MM, WB = WORK_BLKCG, WZ = WORK_FSIZE };
constexpr u16 RW = sizeof(struct async_rw), TM = sizeof(struct timeout_data), MSG = 0;

// F file, N no-error, H hash, U unbound, I in, O out, B buffer select, D async data.
static const struct op_def op_defs[OP_LAST] = {
    /* NOP */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* READV */ {1, 0, 0, 1, 1, 0, 1, 1, RW, WF | WM | WB},
    /* WRITEV */ {1, 0, 1, 1, 0, 1, 0, 1, RW, WF | WM | WB | WZ},
    /* FSYNC */ {1, 0, 0, 0, 0, 0, 0, 0, 0, WB},
    /* READ_FIXED */ {1, 0, 0, 1, 1, 0, 0, 0, RW, WF | WM | WB},
    /* WRITE_FIXED */ {1, 0, 1, 1, 0, 1, 0, 0, RW, WF | WM | WB | WZ},
    /* POLL_ADD */ {1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* POLL_REMOVE */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* SYNC_FILE_RANGE */ {1, 0, 0, 0, 0, 0, 0, 0, 0, WB},
    /* SENDMSG */ {1, 0, 0, 1, 0, 1, 0, 1, MSG, WS | WM | WB},
    /* RECVMSG */ {1, 0, 0, 1, 1, 0, 1, 1, MSG, WS | WM | WB},
    /* TIMEOUT */ {0, 0, 0, 0, 0, 0, 0, 1, TM, WM},
    /* TIMEOUT_REMOVE */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ACCEPT */ {1, 0, 0, 1, 1, 0, 0, 0, 0, WF | WM},
    /* ASYNC_CANCEL */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* LINK_TIMEOUT */ {0, 0, 0, 0, 0, 0, 0, 1, TM, WM},
    /* CONNECT */ {1, 0, 0, 1, 0, 1, 0, 1, MSG, WS | WM},
    /* FALLOCATE */ {1, 0, 0, 0, 0, 0, 0, 0, 0, WB | WZ},
    /* OPENAT */ {0, 0, 0, 0, 0, 0, 0, 0, 0, WF | WS | WB},
    /* CLOSE */ {1, 1, 0, 0, 0, 0, 0, 0, 0, WF | WB},
    /* FILES_UPDATE */ {0, 0, 0, 0, 0, 0, 0, 0, 0, WF | WM},
    /* STATX */ {0, 0, 0, 0, 0, 0, 0, 0, 0, WF | WS | WM | WB},
    /* READ */ {1, 0, 0, 1, 1, 0, 1, 0, RW, WF | WM | WB},
    /* WRITE */ {1, 0, 1, 1, 0, 1, 0, 0, RW, WF | WM | WB | WZ},
    /* FADVISE */ {1, 0, 0, 0, 0, 0, 0, 0, 0, WB},
    /* MADVISE */ {0, 0, 0, 0, 0, 0, 0, 0, 0, WM | WB},
    /* SEND */ {1, 0, 0, 1, 0, 1, 0, 0, 0, WS | WM | WB},
    /* RECV */ {1, 0, 0, 1, 1, 0, 1, 0, 0, WS | WM | WB},
    /* OPENAT2 */ {0, 0, 0, 0, 0, 0, 0, 0, 0, WF | WS | WB},
    /* EPOLL_CTL */ {0, 0, 0, 1, 0, 0, 0, 0, 0, WF},
    /* SPLICE */ {1, 0, 1, 1, 0, 0, 0, 0, 0, WB},
    /* PROVIDE_BUFFERS */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* REMOVE_BUFFERS */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* TEE */ {1, 0, 1, 1, 0, 0, 0, 0, 0, 0},
};

bool op_pollin(u8 op) { return op_defs[op].pollin; }
bool op_pollout(u8 op) { return op_defs[op].pollout; }

// ---- task work and the per-task context ---------------------------------------------------

bool run_task_work(void) {
  struct task_struct *cur = current_task;
  if (cur->job_control & JOB_TASK_WORK) {
    unsigned long flags;
    spin_lock_irqsave(&cur->sighand->siglock, flags);
    cur->job_control &= ~JOB_TASK_WORK;
    recalc_sigpending();
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  }
  if (!task_work_pending(cur)) return false;
  __set_current_state(TASK_RUNNING);
  task_work_run_all();
  return true;
}

int task_ctx_alloc(struct task_struct *task) {
  struct ring_task_ctx *tctx = (struct ring_task_ctx *)kzalloc(sizeof(*tctx), GFP_KERNEL);
  if (!tctx) return -ENOMEM;
  __init_waitqueue_head(&tctx->wait, "&tctx->wait", nullptr);
  identity_init_current(&tctx->__identity);
  tctx->identity = &tctx->__identity;
  task->io_uring = tctx;
  return 0;
}

static bool tctx_has_file(struct ring_task_ctx *tctx, struct file *file) {
  for (unsigned int i = 0; i < tctx->nr_files; i++)
    if (tctx->files[i] == file) return true;
  return false;
}

int add_task_file(struct ring_ctx *ctx, struct file *file) {
  struct task_struct *cur = current_task;
  if (!cur->io_uring) {
    int err = task_ctx_alloc(cur);
    if (err) return err;
  }
  struct ring_task_ctx *tctx = cur->io_uring;
  if (tctx->last != file) {
    if (!tctx_has_file(tctx, file)) {
      if (tctx->nr_files == tctx->cap_files) {
        unsigned int cap = tctx->cap_files ? tctx->cap_files * 2 : 4;
        struct file **n = (struct file **)kmalloc(cap * sizeof(*n), GFP_KERNEL);
        if (!n) return -ENOMEM;
        if (tctx->nr_files) memcpy(n, tctx->files, tctx->nr_files * sizeof(*n));
        kfree(tctx->files);
        tctx->files = n;
        tctx->cap_files = cap;
      }
      tctx->files[tctx->nr_files++] = get_file(file);
    }
    tctx->last = file;
  }
  if (ctx->sq_data) tctx->sqpoll = true;
  return 0;
}

// ---- the work state of a request --------------------------------------------------------------

static void req_track_inflight(struct io_kiocb *req) {
  struct ring_ctx *ctx = req->ctx;
  if (req->flags & REQ_INFLIGHT) return;
  unsigned long flags;
  spin_lock_irqsave(&ctx->inflight_lock, flags);
  list_add(&req->inflight_entry, &ctx->inflight_list);
  req->flags |= REQ_INFLIGHT;
  spin_unlock_irqrestore(&ctx->inflight_lock, flags);
}

void req_init_async(struct io_kiocb *req) {
  if (req->flags & REQ_WORK_INITIALIZED) return;
  struct ring_task_ctx *tctx = req->task->io_uring;
  req->work.next = nullptr;
  req->work.flags = 0;
  req->work.identity = tctx->identity;
  if (tctx->identity != &tctx->__identity) atomic_inc(&tctx->identity->count);
  req->flags |= REQ_WORK_INITIALIZED;
}

static void identity_put(struct ring_task_ctx *tctx, struct work_identity *id) {
  if (id != &tctx->__identity && atomic_dec_and_test(&id->count)) kfree(id);
}

void req_drop_files(struct io_kiocb *req) {
  if (!(req->flags & REQ_INFLIGHT)) return;
  struct ring_ctx *ctx = req->ctx;
  unsigned long flags;
  spin_lock_irqsave(&ctx->inflight_lock, flags);
  list_del_init(&req->inflight_entry);
  spin_unlock_irqrestore(&ctx->inflight_lock, flags);
  req->flags &= ~REQ_INFLIGHT;
  struct ring_task_ctx *tctx = req->task->io_uring;
  if (atomic_read(&tctx->in_idle)) wake_up(&tctx->wait);
}

void req_clean_work(struct io_kiocb *req) {
  if (!(req->flags & REQ_WORK_INITIALIZED)) {
    req_drop_files(req);
    return;
  }
  struct work_identity *id = req->work.identity;
  unsigned int &wf = req->work.flags;
  if (wf & WORK_MM) {
    mmput(id->mm);
    wf &= ~WORK_MM;
  }
  if (wf & WORK_BLKCG) {
    css_put(id->blkcg_css);
    wf &= ~WORK_BLKCG;
  }
  if (wf & WORK_CREDS) {
    cred_put(id->creds);
    wf &= ~WORK_CREDS;
  }
  if (wf & WORK_FS) {
    struct task_fs *fs = id->fs;
    if (--fs->users == 0) fs_struct_free(fs);
    wf &= ~WORK_FS;
  }
  if (wf & WORK_FILES) {
    files_table_put_ref(id->files);
    nsproxy_put(id->nsproxy);
    wf &= ~WORK_FILES;
  }
  req_drop_files(req);
  req->flags &= ~REQ_WORK_INITIALIZED;
  identity_put(req->task->io_uring, id);
  req->work.identity = nullptr;
}

// Takes the parts of the identity the opcode needs, each only when it is
// the current task's: false when one differs.
static bool grab_identity_parts(struct io_kiocb *req) {
  const struct op_def *def = &op_defs[req->opcode];
  struct work_identity *id = req->work.identity;
  struct task_struct *cur = current_task;
  unsigned int &wf = req->work.flags;
  if ((def->work_flags & WORK_FSIZE) && !(wf & WORK_FSIZE)) {
    if (id->fsize != current_rlimit(RLIMIT_FSIZE)) return false;
    wf |= WORK_FSIZE;
  }
  if (!(wf & WORK_CREDS)) {
    if (id->creds != current_cred()) return false;
    cred_get(id->creds);
    wf |= WORK_CREDS;
  }
  if ((def->work_flags & WORK_FS) && !(wf & WORK_FS)) {
    if (id->fs != cur->fs) return false;
    if (!id->fs->in_exec) {
      id->fs->users++;
      wf |= WORK_FS;
    } else {
      wf |= WORK_CANCEL;
    }
  }
  if ((def->work_flags & WORK_FILES) && !(wf & WORK_FILES) && !(req->flags & REQ_NO_FILE_TABLE)) {
    if (id->files != cur->files || id->nsproxy != cur->nsproxy) return false;
    refcount_inc(&id->files->count);
    nsproxy_get(id->nsproxy);
    wf |= WORK_FILES;
    req_track_inflight(req);
  }
  if ((def->work_flags & WORK_MM) && !(wf & WORK_MM)) {
    if (id->mm != cur->mm) return false;
    mmget(id->mm);
    wf |= WORK_MM;
  }
  if ((def->work_flags & WORK_BLKCG) && !(wf & WORK_BLKCG)) {
    rcu_read_lock();
    if (id->blkcg_css != task_css(cur, io_cgrp_id)) {
      rcu_read_unlock();
      return false;
    }
    // A state going offline is not assumed: the work runs in the worker's own.
    if (css_tryget_online(id->blkcg_css)) wf |= WORK_BLKCG;
    rcu_read_unlock();
  }
  return true;
}

static void grab_identity(struct io_kiocb *req) {
  if (grab_identity_parts(req)) return;
  struct ring_task_ctx *tctx = req->task->io_uring;
  struct work_identity *old = req->work.identity;
  struct work_identity *id = (struct work_identity *)kmalloc(sizeof(*id), GFP_KERNEL);
  if (!id) {
    req->work.flags |= WORK_CANCEL;
    return;
  }
  identity_init_current(id);
  if (req->work.flags & WORK_CREDS) id->creds = old->creds;
  atomic_set(&id->count, 2);  // the request's and the task context's
  if (tctx->identity != &tctx->__identity) identity_put(tctx, tctx->identity);
  identity_put(tctx, old);
  tctx->identity = id;
  req->work.identity = id;
  grab_identity_parts(req);
}

static void prep_async_work(struct io_kiocb *req) {
  const struct op_def *def = &op_defs[req->opcode];
  struct ring_ctx *ctx = req->ctx;
  req_init_async(req);
  if (req->flags & REQ_FORCE_ASYNC) req->work.flags |= WORK_CONCURRENT;
  if (req->flags & REQ_ISREG) {
    if (def->hash_reg_file || (ctx->flags & SETUP_IOPOLL)) wq_hash_work(&req->work, file_inode(req->file));
  } else if (!req->file || !S_ISBLK(file_inode(req->file)->i_mode)) {
    if (def->unbound_nonreg_file) req->work.flags |= WORK_UNBOUND;
  }
  grab_identity(req);
}

static void prep_async_link(struct io_kiocb *req) {
  prep_async_work(req);
  if (req->flags & REQ_LINK_HEAD) {
    struct io_kiocb *cur;
    list_for_each_entry(cur, &req->link_list, link_list) prep_async_work(cur);
  }
}

void queue_async_work(struct io_kiocb *req) {
  struct io_kiocb *link = prep_linked_timeout(req);
  prep_async_link(req);
  wq_enqueue(req->ctx->io_wq, &req->work);
  if (link) queue_linked_timeout(link);
}

// ---- preparation and issue dispatch -------------------------------------------------------------

static int nop_prep(struct io_kiocb *req) {
  return (req->ctx->flags & SETUP_IOPOLL) ? -EINVAL : 0;
}

static int req_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  switch (req->opcode) {
  case OP_NOP:
    return nop_prep(req);
  case OP_READV:
  case OP_READ_FIXED:
  case OP_READ:
    return rw_prep(req, sqe, false);
  case OP_WRITEV:
  case OP_WRITE_FIXED:
  case OP_WRITE:
    return rw_prep(req, sqe, true);
  case OP_POLL_ADD:
    return poll_add_prep(req, sqe);
  case OP_POLL_REMOVE:
    return poll_remove_prep(req, sqe);
  case OP_TIMEOUT:
    return timeout_prep(req, sqe, false);
  case OP_LINK_TIMEOUT:
    return timeout_prep(req, sqe, true);
  case OP_TIMEOUT_REMOVE:
    return timeout_remove_prep(req, sqe);
  case OP_ASYNC_CANCEL:
    return async_cancel_prep(req, sqe);
  case OP_FILES_UPDATE:
    return files_update_prep(req, sqe);
  case OP_PROVIDE_BUFFERS:
    return provide_buffers_prep(req, sqe);
  case OP_REMOVE_BUFFERS:
    return remove_buffers_prep(req, sqe);
  default:
    if (is_fs_op(req->opcode)) return fs_op_prep(req, sqe);
    if (is_net_op(req->opcode)) return net_op_prep(req, sqe);
    return -EINVAL;
  }
}

// Preparation for deferred execution: the async record of the opcode, then
// the opcode's preparation (a null SQE: prepared already).
static int req_defer_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (!sqe) return 0;
  const struct op_def *def = &op_defs[req->opcode];
  if (def->needs_async_data && !req->async_data) {
    size_t size = is_net_op(req->opcode) ? net_async_size(req->opcode) : def->async_size;
    req->async_data = kzalloc(size, GFP_KERNEL);
    if (!req->async_data) return -EAGAIN;
  }
  int ret = req_prep(req, sqe);
  if (ret) return ret;
  if (req->async_data && (req->opcode == OP_READV || req->opcode == OP_WRITEV))
    ret = rw_prep_async(req, req->opcode == OP_WRITEV);
  return ret;
}

int issue_sqe(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct ring_ctx *ctx = req->ctx;
  int ret;
  switch (req->opcode) {
  case OP_NOP:
    req_complete(req, 0, 0, cs);
    ret = 0;
    break;
  case OP_READV:
  case OP_READ_FIXED:
  case OP_READ:
    ret = read_issue(req, force_nonblock, cs);
    break;
  case OP_WRITEV:
  case OP_WRITE_FIXED:
  case OP_WRITE:
    ret = write_issue(req, force_nonblock, cs);
    break;
  case OP_POLL_ADD:
    ret = poll_add_issue(req);
    break;
  case OP_POLL_REMOVE:
    ret = poll_remove_issue(req);
    break;
  case OP_TIMEOUT:
    ret = timeout_issue(req);
    break;
  case OP_TIMEOUT_REMOVE:
    ret = timeout_remove_issue(req);
    break;
  case OP_ASYNC_CANCEL:
    ret = async_cancel_issue(req);
    break;
  case OP_FILES_UPDATE:
    ret = files_update_issue(req, force_nonblock, cs);
    break;
  case OP_PROVIDE_BUFFERS:
    ret = provide_buffers_issue(req, force_nonblock, cs);
    break;
  case OP_REMOVE_BUFFERS:
    ret = remove_buffers_issue(req, force_nonblock, cs);
    break;
  default:
    if (is_fs_op(req->opcode)) {
      ret = fs_op_issue(req, force_nonblock, cs);
      break;
    }
    if (is_net_op(req->opcode)) {
      ret = net_op_issue(req, force_nonblock, cs);
      break;
    }
    ret = -EINVAL;
    break;
  }
  if (ret) return ret;
  if ((ctx->flags & SETUP_IOPOLL) && req->file) iopoll_req_issued(req);
  return 0;
}

// ---- queueing -----------------------------------------------------------------------------

static u32 req_sequence(struct io_kiocb *req) {
  u32 total = 1;
  if (req->flags & REQ_LINK_HEAD) {
    struct io_kiocb *pos;
    list_for_each_entry(pos, &req->link_list, link_list) total++;
  }
  struct ring_ctx *ctx = req->ctx;
  return ctx->cached_sq_head - ctx->cached_sq_dropped - total;
}

static bool req_need_defer(struct io_kiocb *req, u32 seq) {
  struct ring_ctx *ctx = req->ctx;
  return (req->flags & REQ_IO_DRAIN) && seq != ctx->cached_cq_tail + ctx->cached_cq_overflow;
}

// 0: go on; -EIOCBQUEUED: deferred or handed over; another error.
static int req_defer(struct io_kiocb *req, const struct ring_sqe *sqe) {
  struct ring_ctx *ctx = req->ctx;
  if (list_empty(&ctx->defer_list) && !(req->flags & REQ_IO_DRAIN)) return 0;
  u32 seq = req_sequence(req);
  if (!req_need_defer(req, seq) && list_empty(&ctx->defer_list)) return 0;
  if (!req->async_data) {
    int ret = req_defer_prep(req, sqe);
    if (ret) return ret;
  }
  prep_async_link(req);
  struct defer_entry *de = (struct defer_entry *)kmalloc(sizeof(*de), GFP_KERNEL);
  if (!de) return -ENOMEM;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  if (!req_need_defer(req, seq) && list_empty(&ctx->defer_list)) {
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    kfree(de);
    queue_async_work(req);
    return -EIOCBQUEUED;
  }
  de->req = req;
  de->seq = seq;
  list_add_tail(&de->list, &ctx->defer_list);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  return -EIOCBQUEUED;
}

static void fail_submitted(struct io_kiocb *req, int err, struct comp_state *cs) {
  req_set_fail_links(req);
  put_req(req);
  req_complete(req, err, 0, cs);
}

void queue_inline(struct io_kiocb *req, const struct ring_sqe *sqe, struct comp_state *cs) {
  const struct cred *old_creds = nullptr;
again:
  // A request with a registered identity runs under its credentials, one without under the
  // submitter's own: a switch within a chain first gives back the credentials it replaces.
  {
    const struct cred *want = ((req->flags & REQ_WORK_INITIALIZED) && (req->work.flags & WORK_CREDS))
                                  ? req->work.identity->creds
                                  : nullptr;
    if (old_creds && want != current_cred()) {
      revert_creds(old_creds);
      old_creds = nullptr;
    }
    if (want && want != current_cred()) old_creds = override_creds(want);
  }
  struct io_kiocb *linked_timeout = prep_linked_timeout(req);
  int ret = issue_sqe(req, true, cs);
  if (ret == -EAGAIN && !(req->flags & REQ_NOWAIT)) {
    if (!arm_async_poll(req)) queue_async_work(req);
    if (linked_timeout) queue_linked_timeout(linked_timeout);
  } else if (!ret) {
    req = put_req_find_next(req);  // the submission reference
    if (linked_timeout) queue_linked_timeout(linked_timeout);
    if (req) {
      if (!(req->flags & REQ_FORCE_ASYNC)) {
        sqe = nullptr;
        goto again;
      }
      queue_async_work(req);
    }
  } else {
    req->flags &= ~REQ_LINK_TIMEOUT;
    fail_submitted(req, ret, cs);
  }
  if (old_creds) revert_creds(old_creds);
  (void)sqe;
}

static void queue_sqe(struct io_kiocb *req, const struct ring_sqe *sqe, struct comp_state *cs) {
  int ret = req_defer(req, sqe);
  if (ret) {
    if (ret != -EIOCBQUEUED) fail_submitted(req, ret, cs);
    return;
  }
  if (req->flags & REQ_FORCE_ASYNC) {
    if (!req->async_data) {
      ret = req_defer_prep(req, sqe);
      if (ret) {
        fail_submitted(req, ret, cs);
        return;
      }
    }
    queue_async_work(req);
    return;
  }
  if (sqe) {
    ret = req_prep(req, sqe);
    if (ret) {
      fail_submitted(req, ret, cs);
      return;
    }
  }
  queue_inline(req, sqe, cs);
}

static void queue_link_head(struct io_kiocb *req, struct comp_state *cs) {
  if (req->flags & REQ_FAIL_LINK) {
    put_req(req);
    req_complete(req, -ECANCELED, 0, cs);
  } else {
    queue_sqe(req, nullptr, cs);
  }
}

static int submit_one(struct io_kiocb *req, const struct ring_sqe *sqe, struct io_kiocb **link,
                      struct comp_state *cs) {
  struct ring_ctx *ctx = req->ctx;
  if (*link) {
    struct io_kiocb *head = *link;
    if (req->flags & REQ_IO_DRAIN) {
      head->flags |= REQ_IO_DRAIN;
      ctx->drain_next = true;
    }
    int ret = req_defer_prep(req, sqe);
    if (ret) {
      head->flags |= REQ_FAIL_LINK;  // even a hard link: this one is not submitted
      return ret;
    }
    list_add_tail(&req->link_list, &head->link_list);
    if (!(req->flags & (REQ_LINK | REQ_HARDLINK))) {
      queue_link_head(head, cs);
      *link = nullptr;
    }
    return 0;
  }
  if (ctx->drain_next) {
    req->flags |= REQ_IO_DRAIN;
    ctx->drain_next = false;
  }
  if (req->flags & (REQ_LINK | REQ_HARDLINK)) {
    req->flags |= REQ_LINK_HEAD;
    INIT_LIST_HEAD(&req->link_list);
    if (req_defer_prep(req, sqe)) req->flags |= REQ_FAIL_LINK;
    *link = req;
  } else {
    queue_sqe(req, sqe, cs);
  }
  return 0;
}

// ---- the submission loop ------------------------------------------------------------------

#define STATE_REQS 8

struct submit_state {
  struct comp_state comp;
  struct io_kiocb *reqs[STATE_REQS];
  unsigned int free_reqs;
  struct file *file;
  int fd;
  unsigned int file_refs;
  unsigned int ios_left;
};

static struct io_kiocb *state_alloc_req(struct ring_ctx *ctx, struct submit_state *state) {
  if (!state->free_reqs) {
    unsigned int want = min(state->ios_left, (unsigned int)STATE_REQS);
    if (!want) want = 1;
    unsigned int got = 0;
    while (got < want) {
      struct io_kiocb *req = (struct io_kiocb *)kmem_cache_alloc(req_cachep, GFP_KERNEL | __GFP_NOWARN);
      if (!req) break;
      state->reqs[got++] = req;
    }
    if (!got) return req_alloc_one(ctx, true);
    state->free_reqs = got;
  }
  return state->reqs[--state->free_reqs];
}

static struct file *state_file_get(struct submit_state *state, int fd) {
  if (state->file) {
    if (state->fd == fd && state->file_refs) {
      state->file_refs--;
      return state->file;
    }
    if (state->file_refs) file_put_refs(state->file, state->file_refs);
    state->file = nullptr;
    state->file_refs = 0;
  }
  unsigned int refs = state->ios_left ? state->ios_left : 1;
  struct file *file = fget_refs((unsigned int)fd, refs);
  if (!file) return nullptr;
  state->file = file;
  state->fd = fd;
  state->file_refs = refs - 1;
  return file;
}

static const struct ring_sqe *get_sqe(struct ring_ctx *ctx) {
  u32 idx = READ_ONCE(ctx->sq_array[ctx->cached_sq_head & ctx->sq_mask]);
  if (idx < ctx->sq_entries) return &ctx->sq_sqes[idx];
  ctx->cached_sq_dropped++;
  WRITE_ONCE(ctx->rings->sq_dropped, ctx->cached_sq_dropped);
  return nullptr;
}

static int req_init(struct ring_ctx *ctx, struct io_kiocb *req, const struct ring_sqe *sqe,
                    struct submit_state *state) {
  memset(req, 0, sizeof(*req));
  req->opcode = sqe->opcode;
  req->user_data = sqe->user_data;
  req->ctx = ctx;
  atomic_set(&req->refs, 2);
  req->task = current_task;
  INIT_LIST_HEAD(&req->link_list);
  INIT_LIST_HEAD(&req->inflight_entry);
  INIT_LIST_HEAD(&req->iopoll_entry);
  INIT_LIST_HEAD(&req->cmpl.list);
  INIT_HLIST_NODE(&req->hash_node);
  if (req->opcode >= OP_LAST) return -EINVAL;
  // The polling thread borrows the creator's address space for what needs it.
  if ((op_defs[req->opcode].work_flags & WORK_MM) && ctx->sq_data && current_task == ctx->sq_data->thread &&
      sq_thread_acquire_mm(ctx))
    return -EFAULT;
  unsigned int sqe_flags = sqe->flags;
  if (sqe_flags & ~SQE_FLAGS_ALL) return -EINVAL;
  if (ctx->restricted) {
    const auto &r = ctx->restrictions;
    if (!(r.sqe_op & (1ull << req->opcode))) return -EACCES;
    if ((sqe_flags & r.sqe_flags_required) != r.sqe_flags_required) return -EACCES;
    if (sqe_flags & ~(r.sqe_flags_allowed | r.sqe_flags_required)) return -EACCES;
  }
  if ((sqe_flags & SQE_BUFFER_SELECT) && !op_defs[req->opcode].buffer_select) return -EOPNOTSUPP;
  if (sqe->personality) {
    struct work_identity *id = (struct work_identity *)idr_find(&ctx->personalities, sqe->personality);
    if (!id) return -EINVAL;
    atomic_inc(&id->count);
    req->work.next = nullptr;
    req->work.identity = id;
    cred_get(id->creds);
    req->work.flags = WORK_CREDS;
    req->flags |= REQ_WORK_INITIALIZED;
  }
  req->flags |= sqe_flags;
  const struct op_def *def = &op_defs[req->opcode];
  if (!def->needs_file && !def->needs_file_no_error) return 0;
  int ret = 0;
  if (req->flags & REQ_FIXED_FILE) {
    req->file = nullptr;
    if (sqe->fd >= 0 && (unsigned int)sqe->fd < ctx->nr_user_files) {
      req->file = file_at(ctx, (unsigned int)sqe->fd);
      if (req->file) req->fixed_file_refs = file_node_get_current(ctx);
    }
  } else if (ctx->flags & SETUP_SQPOLL) {
    ret = -EBADF;  // the polling thread has no descriptor table of the submitter
  } else {
    req->file = sqe->fd >= 0 ? state_file_get(state, sqe->fd) : nullptr;
    if (req->file && req->file->f_op == &ring_fops) {
      req_init_async(req);
      req_track_inflight(req);
    }
  }
  if (!ret && !req->file && !def->needs_file_no_error) ret = -EBADF;
  state->ios_left--;
  return ret;
}

int submit_sqes(struct ring_ctx *ctx, unsigned int nr) {
  if (test_bit(0, &ctx->sq_check_overflow)) {
    if (!cqring_overflow_flush(ctx, false, nullptr, nullptr)) return -EBUSY;
  }
  u32 avail = smp_load_acquire(&ctx->rings->sq_tail) - ctx->cached_sq_head;
  nr = min(nr, min(ctx->sq_entries, avail));
  if (!nr) return 0;
  if (!ring_ref_tryget(ctx)) return -EAGAIN;
  ring_ref_get_many(ctx, (int)nr - 1);
  struct task_struct *cur = current_task;
  struct ring_task_ctx *tctx = cur->io_uring;
  tctx->inflight += nr;
  refcount_add((int)nr, &cur->ref_count);

  struct task_plug plug;
  blk_start_plug(&plug);
  struct submit_state state;
  INIT_LIST_HEAD(&state.comp.list);
  state.comp.nr = 0;
  state.comp.ctx = ctx;
  state.free_reqs = 0;
  state.file = nullptr;
  state.fd = -1;
  state.file_refs = 0;
  state.ios_left = nr;

  struct io_kiocb *link = nullptr;
  int submitted = 0;
  while ((unsigned int)submitted < nr) {
    const struct ring_sqe *shared = get_sqe(ctx);
    if (!shared) {
      ctx->cached_sq_head++;
      break;
    }
    struct io_kiocb *req = state_alloc_req(ctx, &state);
    if (!req) {
      if (!submitted) submitted = -EAGAIN;
      break;
    }
    // One stable copy: the process may rewrite the shared entry meanwhile.
    struct ring_sqe sqe;
    memcpy(&sqe, shared, sizeof(sqe));
    ctx->cached_sq_head++;
    submitted++;
    int err = req_init(ctx, req, &sqe, &state);
    if (!err) err = submit_one(req, &sqe, &link, &state.comp);
    if (err) {
      put_req(req);
      req_complete(req, err, 0, &state.comp);
      break;
    }
  }
  unsigned int used = submitted > 0 ? (unsigned int)submitted : 0;
  if (used != nr) {
    unsigned int unused = nr - used;
    ring_ref_put_many(ctx, (int)unused);
    tctx->inflight -= unused;
    for (unsigned int i = 0; i < unused; i++) task_ref_put(cur);
  }
  if (link) queue_link_head(link, &state.comp);
  comp_flush(&state.comp);
  blk_finish_plug(&plug);
  if (state.file && state.file_refs) file_put_refs(state.file, state.file_refs);
  while (state.free_reqs) kmem_cache_free(req_cachep, state.reqs[--state.free_reqs]);
  smp_store_release(&ctx->rings->sq_head, ctx->cached_sq_head);
  return submitted;
}

// ---- the worker side ------------------------------------------------------------------------------

struct io_wq_work *wq_submit_work(struct io_wq_work *work) {
  struct io_kiocb *req = container_of(work, struct io_kiocb, work);
  struct ring_ctx *ctx = req->ctx;
  struct io_kiocb *timeout = prep_linked_timeout(req);
  if (timeout) queue_linked_timeout(timeout);
  int ret = 0;
  if ((work->flags & WORK_CANCEL) && !(work->flags & WORK_NO_CANCEL)) ret = -ECANCELED;
  if (!ret) {
    for (;;) {
      ret = issue_sqe(req, false, nullptr);
      if (ret != -EAGAIN) break;
      _cond_resched();
    }
  }
  if (ret) {
    bool lock = ctx->flags & SETUP_IOPOLL;
    if (lock) mutex_lock(&ctx->uring_lock);
    req_set_fail_links(req);
    req_complete(req, ret, 0, nullptr);
    if (lock) mutex_unlock(&ctx->uring_lock);
  }
  // With only the pool's reference left, the next link runs in this worker.
  if (atomic_read(&req->refs) != 1 || !(req->flags & REQ_LINK_HEAD)) return nullptr;
  req->flags &= ~REQ_LINK_HEAD;
  if (req->flags & REQ_LINK_TIMEOUT) kill_linked_timeout(req);
  if (req->flags & REQ_FAIL_LINK) {
    req_fail_links(req);
    return nullptr;
  }
  if (list_empty(&req->link_list)) return nullptr;
  struct io_kiocb *nxt = list_first_entry(&req->link_list, struct io_kiocb, link_list);
  list_del_init(&req->link_list);
  if (!list_empty(&nxt->link_list)) nxt->flags |= REQ_LINK_HEAD;
  if (!(nxt->flags & REQ_WORK_INITIALIZED)) {
    req_task_queue(nxt);
    return nullptr;
  }
  return &nxt->work;
}

void wq_free_work(struct io_wq_work *work) {
  struct io_kiocb *req = container_of(work, struct io_kiocb, work);
  put_req(req);
}

// ---- the enter call ---------------------------------------------------------------------------

static long do_ring_enter(unsigned int fd, u32 to_submit, u32 min_complete, u32 flags, const void __user *sig,
                          size_t sigsz) {
  if (!(current_task->flags & PF_EXITING)) run_task_work();
  if (flags & ~(ENTER_GETEVENTS | ENTER_SQ_WAKEUP | ENTER_SQ_WAIT)) return -EINVAL;
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = -EOPNOTSUPP;
  if (file->f_op != &ring_fops) goto out_fput;
  {
    struct ring_ctx *ctx = (struct ring_ctx *)file->private_data;
    ret = -ENXIO;
    if (!ctx || !ring_ref_tryget(ctx)) goto out_fput;
    ret = -EBADFD;
    long submitted = 0;
    if (ctx->flags & SETUP_RINGS_DISABLED) goto out;
    if (ctx->flags & SETUP_SQPOLL) {
      if (test_bit(0, &ctx->cq_check_overflow)) cqring_overflow_flush(ctx, false, nullptr, nullptr);
      ret = -EOWNERDEAD;
      if (ctx->sqo_dead) goto out;
      if (flags & ENTER_SQ_WAKEUP) sq_thread_wake(ctx);
      if (flags & ENTER_SQ_WAIT) {
        ret = sq_thread_wait_room(ctx);
        if (ret) goto out;
      }
      submitted = to_submit;
    } else if (to_submit) {
      ret = add_task_file(ctx, file);
      if (ret) goto out;
      mutex_lock(&ctx->uring_lock);
      submitted = submit_sqes(ctx, to_submit);
      mutex_unlock(&ctx->uring_lock);
      if (submitted != (long)to_submit) goto out_ret;
    }
    if (flags & ENTER_GETEVENTS) {
      u32 min = min(min_complete, ctx->cq_entries);
      // With a polling thread, that thread reaps: the caller waits as on any ring.
      if ((ctx->flags & SETUP_IOPOLL) && !(ctx->flags & SETUP_SQPOLL))
        ret = iopoll_check(ctx, min);
      else
        ret = cqring_wait(ctx, (int)min, sig, sigsz);
    } else {
      ret = 0;
    }
  out_ret:
    if (submitted) ret = submitted;
  out:
    ring_ref_put(ctx);
  }
out_fput:
  fdput(f);
  return ret;
}

// Ring descriptor, entries to submit, completions to wait for, flags, signal mask, its size.
extern "C" long sys_io_uring_enter(struct saved_regs *regs) {
  return do_ring_enter((unsigned int)regs->bx, (u32)regs->cx, (u32)regs->dx, (u32)regs->si,
                       (const void __user *)regs->di, (size_t)regs->bp);
}
