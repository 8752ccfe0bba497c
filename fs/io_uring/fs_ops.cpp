// io_uring requests that wrap file and path calls: sync, range sync,
// space allocation, file and memory advice, open (plain and extended),
// close, extended status, epoll control, splice and tee.  Preparation
// copies the arguments from the entry; most of them would block, so their
// non-blocking issue answers -EAGAIN and they run in a worker under the
// submitter's identity.
#include "internal.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/eventpoll.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fsnotify.h"
#include "nolvo/mman.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/splice.h"
#include "nolvo/stat.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"

// Takes each operation through two steps: preparation rejects entry fields that must be zero and
// stores the rest in the request's own record, and issue makes the call and posts the result. When
// a non-blocking issue returns -EAGAIN, the same request is issued again where it may block, so
// whatever the first attempt did must be remembered in the request; close relies on this. Open and
// splice hold a copied path or an input file between the steps. REQ_NEED_CLEANUP marks that, and
// it is cleared when they are released, at the end of issue or through fs_op_cleanup.
#define FSYNC_DATASYNC 0x1u
#define SPLICE_FD_IN_FIXED 0x80000000u
#define SPLICE_F_ALL 0xfu
#define EPOLL_CTL_DEL 2
#define LLONG_MAX_VALUE 0x7fffffffffffffffll

// These twelve opcodes are the same set that fs_op_prep and fs_op_issue handle; a new operation
// has to be added in all three places.
bool is_fs_op(u8 op) {
  switch (op) {
  case OP_FSYNC:
  case OP_SYNC_FILE_RANGE:
  case OP_FALLOCATE:
  case OP_FADVISE:
  case OP_MADVISE:
  case OP_OPENAT:
  case OP_OPENAT2:
  case OP_CLOSE:
  case OP_STATX:
  case OP_EPOLL_CTL:
  case OP_SPLICE:
  case OP_TEE:
    return true;
  default:
    return false;
  }
}

// ---- preparation ------------------------------------------------------------------------------

static int sync_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->addr || sqe->ioprio || sqe->buf_index || sqe->splice_fd_in) return -EINVAL;
  if (!req->file) return -EBADF;
  if (req->opcode == OP_FSYNC && (sqe->op_flags & ~FSYNC_DATASYNC)) return -EINVAL;
  req->sync.off = (s64)sqe->off;
  req->sync.len = sqe->len;
  req->sync.flags = sqe->op_flags;
  return 0;
}

// The fields are used differently here: the 64-bit addr carries the length, because len is only 32
// bits wide and holds the mode.
static int fallocate_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->buf_index || sqe->op_flags || sqe->splice_fd_in) return -EINVAL;
  req->sync.off = (s64)sqe->off;
  req->sync.len = (s64)sqe->addr;
  req->sync.mode = (int)sqe->len;
  return 0;
}

static int advise_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->buf_index || sqe->splice_fd_in) return -EINVAL;
  // The two kinds take their start from different fields, a file offset in off or a memory address
  // in addr, and the one not used must be zero.
  if (req->opcode == OP_FADVISE ? sqe->addr != 0 : sqe->off != 0) return -EINVAL;
  req->advise.offset = req->opcode == OP_FADVISE ? sqe->off : sqe->addr;
  req->advise.len = sqe->len;
  req->advise.advice = sqe->op_flags;
  return 0;
}

static int open_prep_common(struct io_kiocb *req, const struct ring_sqe *sqe) {
  req->open.dfd = sqe->fd;
  struct filename *name = filename_copy_from_user((const char __user *)(unsigned long)sqe->addr);
  if (IS_ERR(name)) {
    req->open.filename = nullptr;
    return (int)PTR_ERR(name);
  }
  req->open.filename = name;
  req->open.nofile = current_rlimit(RLIMIT_NOFILE);
  req->open.ignore_nonblock = false;
  // Set only now that there is a name to release; a failed copy leaves nothing behind.
  req->flags |= REQ_NEED_CLEANUP;
  return 0;
}

static int open_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->buf_index || sqe->splice_fd_in) return -EINVAL;
  if (req->flags & REQ_FIXED_FILE) return -EBADF;
  if (req->opcode == OP_OPENAT) {
    struct open_how how = open_how_from_flags(sqe->op_flags, sqe->len & 0xffff);
    req->open.how = {how.flags, how.mode, how.resolve};
  } else {
    const u8 __user *uhow = (const u8 __user *)(unsigned long)sqe->off;
    size_t size = sqe->len;
    if (size < OPEN_HOW_SIZE_VER0) return -EINVAL;
    // A longer structure from a newer caller is accepted only if everything past the known part is
    // zero: 8 extra zero bytes pass, while a non-zero one among them gives -E2BIG.
    if (size > OPEN_HOW_SIZE_VER0) {
      int zero = check_zeroed_user(uhow + OPEN_HOW_SIZE_VER0, size - OPEN_HOW_SIZE_VER0);
      if (zero < 0) return zero;
      if (!zero) return -E2BIG;
    }
    struct open_how how;  // on the stack: user copies never write into the request's cache
    if (_copy_from_user(&how, uhow, OPEN_HOW_SIZE_VER0)) return -EFAULT;
    req->open.how = {how.flags, how.mode, how.resolve};
  }
  return open_prep_common(req, sqe);
}

static int close_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  // The work record has to be ready early, because close_issue may set WORK_NO_CANCEL in it.
  req_init_async(req);
  if (sqe->ioprio || sqe->off || sqe->addr || sqe->len || sqe->op_flags || sqe->buf_index || sqe->splice_fd_in)
    return -EINVAL;
  if (req->flags & REQ_FIXED_FILE) return -EBADF;
  req->close.fd = sqe->fd;
  if (req->file && req->file->f_op == &ring_fops) return -EBADF;
  // Null tells close_issue that the descriptor has not been taken yet.
  req->close.put_file = nullptr;
  return 0;
}

static int statx_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->buf_index || sqe->splice_fd_in) return -EINVAL;
  if (req->flags & REQ_FIXED_FILE) return -EBADF;
  req->statx.dfd = sqe->fd;
  req->statx.mask = sqe->len;
  req->statx.filename = sqe->addr;
  req->statx.buffer = sqe->off;
  req->statx.flags = sqe->op_flags;
  return 0;
}

static int epoll_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  if (sqe->ioprio || sqe->buf_index || sqe->splice_fd_in) return -EINVAL;
  req->epoll.epfd = sqe->fd;
  req->epoll.op = (int)sqe->len;
  req->epoll.fd = (int)sqe->off;
  if (req->epoll.op != EPOLL_CTL_DEL) {
    struct epoll_event ev;
    // Copied now, so the caller may reuse its memory once the entry is submitted. A delete carries
    // no event, and addr is then not read.
    if (_copy_from_user(&ev, (const void __user *)(unsigned long)sqe->addr, sizeof(ev))) return -EFAULT;
    req->epoll.event.events = ev.events;
    req->epoll.event.data = ev.data;
  }
  return 0;
}

static int splice_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  struct req_splice *sp = &req->splice;
  if (req->opcode == OP_TEE) {
    if (sqe->addr || sqe->off) return -EINVAL;
    sp->off_in = sp->off_out = -1;
  } else {
    sp->off_in = (s64)sqe->addr;
    sp->off_out = (s64)sqe->off;
  }
  sp->len = sqe->len;
  sp->flags = sqe->op_flags;
  if (sp->flags & ~(SPLICE_F_ALL | SPLICE_FD_IN_FIXED)) return -EINVAL;
  sp->file_in = nullptr;
  sp->in_node = nullptr;
  struct ring_ctx *ctx = req->ctx;
  if (sp->flags & SPLICE_FD_IN_FIXED) {
    if (sqe->splice_fd_in >= 0 && (unsigned int)sqe->splice_fd_in < ctx->nr_user_files) {
      sp->file_in = file_at(ctx, (unsigned int)sqe->splice_fd_in);
      // A registered file is kept open by holding the current generation rather than by a
      // reference on the file.
      if (sp->file_in) sp->in_node = file_node_get_current(ctx);
    }
  } else if (sqe->splice_fd_in >= 0) {
    sp->file_in = fget((unsigned int)sqe->splice_fd_in);
  }
  if (!sp->file_in) return -EBADF;
  req->flags |= REQ_NEED_CLEANUP;
  // Pipes, sockets and the like can block for an unlimited time, so they are marked as unbound
  // work.
  if (!S_ISREG(file_inode(sp->file_in)->i_mode)) {
    req_init_async(req);
    req->work.flags |= WORK_UNBOUND;
  }
  return 0;
}

// Leaves both pointers null, so a second call does nothing.
static void splice_release_in(struct io_kiocb *req) {
  struct req_splice *sp = &req->splice;
  if (sp->in_node)
    file_node_put(sp->in_node);  // a registered file has no reference of its own
  else if (sp->file_in)
    fput(sp->file_in);
  sp->file_in = nullptr;
  sp->in_node = nullptr;
}

void fs_op_cleanup(struct io_kiocb *req) {
  switch (req->opcode) {
  case OP_OPENAT:
  case OP_OPENAT2:
    if (req->open.filename) filename_release(req->open.filename);
    req->open.filename = nullptr;
    break;
  case OP_SPLICE:
  case OP_TEE:
    splice_release_in(req);
    break;
  }
  req->flags &= ~REQ_NEED_CLEANUP;
}

int fs_op_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  struct ring_ctx *ctx = req->ctx;
  if (ctx->flags & SETUP_IOPOLL) return -EINVAL;
  switch (req->opcode) {
  case OP_OPENAT:
  case OP_OPENAT2:
  case OP_CLOSE:
  case OP_STATX:
  case OP_EPOLL_CTL:
    if (ctx->flags & SETUP_SQPOLL) return -EINVAL;
    break;
  }
  switch (req->opcode) {
  case OP_FSYNC:
  case OP_SYNC_FILE_RANGE:
    return sync_prep(req, sqe);
  case OP_FALLOCATE:
    return fallocate_prep(req, sqe);
  case OP_FADVISE:
  case OP_MADVISE:
    return advise_prep(req, sqe);
  case OP_OPENAT:
  case OP_OPENAT2:
    return open_prep(req, sqe);
  case OP_CLOSE:
    return close_prep(req, sqe);
  case OP_STATX:
    return statx_prep(req, sqe);
  case OP_EPOLL_CTL:
    return epoll_prep(req, sqe);
  case OP_SPLICE:
  case OP_TEE:
    return splice_prep(req, sqe);
  default:
    return -EINVAL;
  }
}

// ---- issue ------------------------------------------------------------------------------------

static int open_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  // Opens always run in a worker first.
  if (force_nonblock && !req->open.ignore_nonblock) return -EAGAIN;
  struct open_how how = {req->open.how.flags, req->open.how.mode, req->open.how.resolve};
  struct open_request oreq;
  long ret = open_request_build(&how, &oreq);
  if (!ret) {
    // Below the submitter's limit taken at submission, not the worker's own.
    ret = fd_alloc_below_limit((unsigned int)how.flags, req->open.nofile);
    if (ret >= 0) {
      struct file *file = open_by_name_at(req->open.dfd, req->open.filename, &oreq);
      if (IS_ERR(file)) {
        // The number was only reserved. Giving it back lets a retry in the submitting task reserve
        // a new one.
        put_unused_fd((unsigned int)ret);
        ret = PTR_ERR(file);
        if (ret == -EOPNOTSUPP && (current_task->flags & PF_IO_WORKER)) {
          // This filesystem opens only in the submitting task: once more there.
          req->open.ignore_nonblock = true;
          // Keeps the request alive until the queued task work has run. The name and
          // REQ_NEED_CLEANUP stay in place for that second attempt, which does not run in a pool
          // worker and so cannot take this branch again.
          req_ref_get(req);
          req_task_queue(req);
          return 0;
        }
      } else {
        // Done before fd_install, because from then on another thread can close the descriptor and
        // drop the file.
        if (!(file->f_mode & FM_NO_NOTIFY)) fsnotify_hook_open(file);
        fd_install((unsigned int)ret, file);
      }
    }
  }
  fs_op_cleanup(req);
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, (s32)ret, 0, cs);
  return 0;
}

static int close_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct req_close *c = &req->close;
  // The first attempt removes the descriptor from the table, so its number is free for reuse at
  // once. A later attempt finds put_file set and must not look the number up again, as it may by
  // then name another file.
  if (!c->put_file) {
    int err = fd_take_file((unsigned int)c->fd, &c->put_file);
    if (err) return err == -ENOENT ? -EBADF : err;
  }
  struct file *file = c->put_file;
  if (file->f_op->flush && force_nonblock) {
    // The flush may block: the worker finishes the close, which cannot be cancelled.
    req->work.flags |= WORK_NO_CANCEL;
    req->flags &= ~REQ_NOWAIT;
    req->flags |= REQ_NO_FILE_TABLE;
    return -EAGAIN;
  }
  // The owner passed to filp_close decides whose record locks are dropped, so a worker has to name
  // the submitter's table and not its own.
  struct files_table *files = (req->flags & REQ_WORK_INITIALIZED) && req->work.identity ? req->work.identity->files
                                                                                       : current_task->files;
  int ret = filp_close(file, files);
  // filp_close drops the reference the descriptor table held; this drops the one kept in put_file.
  fput(file);
  c->put_file = nullptr;
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, ret, 0, cs);
  return 0;
}

static int statx_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  if (force_nonblock) return -EAGAIN;
  struct req_statx *x = &req->statx;
  int ret;
  if (x->mask & STATX_RESERVED) {
    ret = -EINVAL;
  } else if ((x->flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE) {
    ret = -EINVAL;
  } else {
    struct stat_record stat;
    ret = stat_at(x->dfd, (const char __user *)(unsigned long)x->filename, x->flags, &stat, x->mask);
    if (!ret) ret = stat_copy_statx(&stat, (struct statx_layout __user *)(unsigned long)x->buffer);
  }
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, ret, 0, cs);
  return 0;
}

static int splice_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  if (force_nonblock) return -EAGAIN;
  struct req_splice *sp = &req->splice;
  unsigned int flags = sp->flags & ~SPLICE_FD_IN_FIXED;
  long ret = 0;
  if (sp->len) {
    if (req->opcode == OP_TEE) {
      ret = do_tee(sp->file_in, req->file, (size_t)sp->len, flags);
    } else {
      // Local copies, so the request's own offsets do not move. An offset of -1 becomes a null
      // pointer, and the file's own position is used instead.
      loff_t in = sp->off_in, out = sp->off_out;
      ret = do_splice(sp->file_in, sp->off_in == -1 ? nullptr : &in, req->file, sp->off_out == -1 ? nullptr : &out,
                      (size_t)sp->len, flags);
    }
  }
  splice_release_in(req);
  req->flags &= ~REQ_NEED_CLEANUP;
  // A short transfer also breaks the chain: 1000 bytes moved of 4096 asked fails the links
  // although the result is positive.
  if (ret != (long)sp->len) req_set_fail_links(req);
  req_complete(req, (s32)ret, 0, cs);
  return 0;
}

// Returns 0 even when the call failed, since the error goes into the completion.
static int post(struct io_kiocb *req, long ret, struct comp_state *cs) {
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, (s32)ret, 0, cs);
  return 0;
}

int fs_op_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  switch (req->opcode) {
  case OP_FSYNC: {
    if (force_nonblock) return -EAGAIN;
    s64 end = req->sync.off + req->sync.len;
    // A sum of zero or less becomes the largest offset: offset 0 with length 0 syncs the whole
    // file, while offset 0 with length 8192 keeps 8192 as its end.
    if (end <= 0) end = LLONG_MAX_VALUE;
    return post(req, vfs_fsync_range(req->file, req->sync.off, end, req->sync.flags & FSYNC_DATASYNC), cs);
  }
  case OP_SYNC_FILE_RANGE:
    if (force_nonblock) return -EAGAIN;
    return post(req, sync_file_range(req->file, req->sync.off, req->sync.len, req->sync.flags), cs);
  case OP_FALLOCATE:
    if (force_nonblock) return -EAGAIN;
    return post(req, vfs_fallocate(req->file, req->sync.mode, req->sync.off, req->sync.len), cs);
  case OP_FADVISE:
    // Normal, random and sequential only set the file's read-ahead mode.
    if (force_nonblock && req->advise.advice > 2) return -EAGAIN;
    return post(req, vfs_fadvise(req->file, (loff_t)req->advise.offset, req->advise.len, (int)req->advise.advice),
                cs);
  case OP_MADVISE:
    if (force_nonblock) return -EAGAIN;
    // Acts on the address space of the task that runs this, so a worker must have taken on the
    // submitter's before it gets here.
    return post(req,
                madvise_checked(current_task->mm, (unsigned long)req->advise.offset, req->advise.len,
                                (int)req->advise.advice),
                cs);
  case OP_OPENAT:
  case OP_OPENAT2:
    return open_issue(req, force_nonblock, cs);
  case OP_CLOSE:
    return close_issue(req, force_nonblock, cs);
  case OP_STATX:
    return statx_issue(req, force_nonblock, cs);
  case OP_EPOLL_CTL: {
    struct epoll_event ev;
    ev.events = req->epoll.event.events;
    ev.data = req->epoll.event.data;
    int ret = epoll_control(req->epoll.epfd, req->epoll.op, req->epoll.fd, &ev, force_nonblock);
    // Only a non-blocking attempt is repeated; on a blocking one, -EAGAIN is posted like any other
    // result.
    if (force_nonblock && ret == -EAGAIN) return -EAGAIN;
    return post(req, ret, cs);
  }
  case OP_SPLICE:
  case OP_TEE:
    return splice_issue(req, force_nonblock, cs);
  default:
    return -EINVAL;
  }
}
