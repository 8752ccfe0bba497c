// io_uring socket requests: send and receive with a user message header or
// one buffer, accept and connect.  Each first runs non-blocking in the
// submitting task; -EAGAIN then leads to the readiness retry or the worker
// pool, with what the retry needs saved in the request's async record.
#include "internal.h"
#include "net/socket.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/socket.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"

// Carries socket calls from submission entry to completion. net_op_prep checks the entry and
// copies its fields into the request, and net_op_issue picks the handler for the opcode. A handler
// returns 0 once it has posted the completion itself, even for a failed call; a negative return
// means nothing was posted and the caller still owns the outcome. State passes between attempts
// through req->async_data: while it is null, message and connect handlers build their state on the
// stack and move it to the heap only when a non-blocking attempt would block. net_op_cleanup frees
// the vector of a message request that ends without a finished transfer.
#define MAX_ADDR_LEN 128

// The state a message send or receive keeps for its retry.
struct async_msghdr {
  // Holds short vectors without a separate allocation. msg.iter can point into this array and
  // msg.name points at addr below, so a plain copy of the struct still refers to the old one until
  // save_msghdr corrects both pointers.
  struct iovec fast_iov[UIO_FASTIOV];
  struct iovec *iov;  // a heap vector array the request owns, or null
  void __user *uaddr;
  struct sock_msg msg;
  struct sockaddr_storage addr;
};

struct async_connect {
  struct sockaddr_storage address;
};

// Zero means the opcode keeps no record: a plain send or receive can be rebuilt from req->sr_msg,
// and accept from req->accept.
size_t net_async_size(u8 op) {
  if (op == OP_SENDMSG || op == OP_RECVMSG) return sizeof(struct async_msghdr);
  if (op == OP_CONNECT) return sizeof(struct async_connect);
  return 0;
}

bool is_net_op(u8 op) {
  return op == OP_SENDMSG || op == OP_RECVMSG || op == OP_SEND || op == OP_RECV || op == OP_ACCEPT ||
         op == OP_CONNECT;
}

// ---- header import ---------------------------------------------------------------------------------

static int import_sendmsg(struct io_kiocb *req, struct async_msghdr *am) {
  am->msg.name = &am->addr;
  // On the way in this is the array the import may fill; on the way out it is what must be passed
  // to kfree, which is null when the short array was enough.
  am->iov = am->fast_iov;
  int ret = sock_import_send_msghdr(&am->msg, (const struct sock_msg_header __user *)(unsigned long)req->sr_msg.umsg,
                                    &am->iov);
  // A failed import leaves nothing to free. If the pointer to fast_iov stayed here, a later kfree
  // would be given an address inside the record.
  if (ret < 0) am->iov = nullptr;
  return ret;
}

static int import_recvmsg(struct io_kiocb *req, struct async_msghdr *am) {
  const struct sock_msg_header __user *uhdr = (const struct sock_msg_header __user *)(unsigned long)req->sr_msg.umsg;
  if (req->flags & REQ_BUFFER_SELECT) {
    // One vector at most: its length is what the selected buffer is asked for.
    struct sock_msg_header hdr;
    if (_copy_from_user(&hdr, uhdr, sizeof(hdr))) return -EFAULT;
    if (hdr.iovlen > 1) return -EINVAL;
    if (hdr.iovlen) {
      struct iovec one;
      if (_copy_from_user(&one, hdr.iov, sizeof(one))) return -EFAULT;
      // This replaces the length taken from the submission entry. msg_issue passes it on to
      // select_buffer, so a header whose single vector has iov_len 4096 asks for 4096 bytes.
      req->sr_msg.len = one.iov_len;
    } else {
      req->sr_msg.len = 0;
    }
  }
  am->msg.name = &am->addr;
  am->iov = am->fast_iov;
  int ret = sock_import_recv_msghdr(&am->msg, uhdr, &am->uaddr, &am->iov);
  if (ret < 0) am->iov = nullptr;
  return ret;
}

// Moves an async state built on the stack into the request's own record.
static int save_msghdr(struct io_kiocb *req, struct async_msghdr *stack) {
  struct async_msghdr *am = (struct async_msghdr *)kmalloc(sizeof(*am), GFP_KERNEL);
  if (!am) {
    // The request never takes over the state, so the heap vector has to go here; kfree accepts
    // null when the short array was used.
    kfree(stack->iov);
    return -ENOMEM;
  }
  memcpy(am, stack, sizeof(*am));
  am->msg.name = &am->addr;
  // A heap vector stays where it is, so only an iterator over the short array needs moving. If it
  // stood at stack->fast_iov + 1, off is 1 and it now stands at am->fast_iov + 1. As off is
  // unsigned, a pointer below the array becomes a huge value and fails the range test.
  if (!am->iov && iter_is_iovec(&stack->msg.iter)) {
    unsigned long off = (unsigned long)(stack->msg.iter.iov - stack->fast_iov);
    if (off < UIO_FASTIOV) am->msg.iter.iov = am->fast_iov + off;
  }
  req->async_data = am;
  req->flags |= REQ_NEED_CLEANUP;
  // The success value is -EAGAIN, so msg_issue can return it directly and have the request
  // retried.
  return -EAGAIN;
}

void net_op_cleanup(struct io_kiocb *req) {
  if ((req->opcode == OP_SENDMSG || req->opcode == OP_RECVMSG) && req->async_data) {
    struct async_msghdr *am = (struct async_msghdr *)req->async_data;
    kfree(am->iov);
    // The record itself stays with the request. Clearing the pointer makes a second cleanup
    // harmless.
    am->iov = nullptr;
  }
  req->flags &= ~REQ_NEED_CLEANUP;
}

// ---- preparation ------------------------------------------------------------------------------------

int net_op_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  struct ring_ctx *ctx = req->ctx;
  if (ctx->flags & SETUP_IOPOLL) return -EINVAL;
  if (sqe->ioprio || sqe->splice_fd_in) return -EINVAL;
  switch (req->opcode) {
  case OP_SENDMSG:
  case OP_RECVMSG:
  case OP_SEND:
  case OP_RECV: {
    if (sqe->off) return -EINVAL;
    struct req_sr_msg *sr = &req->sr_msg;
    sr->msg_flags = (int)sqe->op_flags;
    sr->umsg = sqe->addr;
    sr->len = sqe->len;
    sr->bgid = sqe->buf_index;
    // Without a record the user's header is read at issue time. With one, it is imported now, and
    // msg_issue then uses the record and does not import again.
    if (!req->async_data || req->opcode == OP_SEND || req->opcode == OP_RECV) return 0;
    struct async_msghdr *am = (struct async_msghdr *)req->async_data;
    int ret = req->opcode == OP_SENDMSG ? import_sendmsg(req, am) : import_recvmsg(req, am);
    if (!ret) req->flags |= REQ_NEED_CLEANUP;
    return ret;
  }
  case OP_ACCEPT:
    if (ctx->flags & SETUP_SQPOLL) return -EINVAL;
    if (sqe->len || sqe->buf_index) return -EINVAL;
    req->accept.addr = sqe->addr;
    // For accept, off is a user pointer to the address length; for connect below, it is the length
    // itself.
    req->accept.addr_len = sqe->off;
    req->accept.flags = (int)sqe->op_flags;
    // The limit is read in the task that runs the preparation and stored, so an attempt made later
    // by a worker applies this value and not its own.
    req->accept.nofile = current_rlimit(RLIMIT_NOFILE);
    return 0;
  case OP_CONNECT:
    if (ctx->flags & SETUP_SQPOLL) return -EINVAL;
    if (sqe->len || sqe->op_flags || sqe->buf_index) return -EINVAL;
    req->connect.addr = sqe->addr;
    req->connect.addr_len = (int)sqe->off;
    if (req->async_data) {
      // The bound keeps the copy inside ac->address. The unsigned cast also refuses negative
      // lengths: -1 becomes 4294967295.
      if ((unsigned int)req->connect.addr_len > MAX_ADDR_LEN) return -EINVAL;
      struct async_connect *ac = (struct async_connect *)req->async_data;
      if (_copy_from_user(&ac->address, (const void __user *)(unsigned long)req->connect.addr,
                          (unsigned long)req->connect.addr_len))
        return -EFAULT;
    }
    return 0;
  default:
    return -EINVAL;
  }
}

// ---- issue --------------------------------------------------------------------------------------------

// The flags of a send or receive in this attempt.
static unsigned int sr_flags(struct io_kiocb *req, bool force_nonblock) {
  unsigned int flags = (unsigned int)req->sr_msg.msg_flags | MSG_NOSIGNAL;
  // The two sources of MSG_DONTWAIT are kept apart. Only the user's own flag marks the request
  // REQ_NOWAIT; the one added for this attempt is never written back to sr_msg, so a later
  // blocking attempt runs without it.
  if (flags & MSG_DONTWAIT)
    req->flags |= REQ_NOWAIT;
  else if (force_nonblock)
    flags |= MSG_DONTWAIT;
  return flags;
}

// Posts a transfer's result; a short transfer (or a truncated one with
// MSG_WAITALL) fails the chain.
static void sr_done(struct io_kiocb *req, int ret, size_t min_ret, unsigned int out_flags, bool recv,
                    struct comp_state *cs) {
  // -ERESTARTSYS is a code internal to the kernel and must not reach user space.
  if (ret == -ERESTARTSYS) ret = -EINTR;
  bool waitall = req->sr_msg.msg_flags & MSG_WAITALL;
  // With MSG_WAITALL and 4096 bytes wanted, a result of 1000 is still posted as 1000 but fails the
  // chain. Without that flag min_ret is 0 and only an error does. The cast matters: compared as
  // size_t, a negative result would look huge and pass.
  if (ret < (int)min_ret || (recv && waitall && (out_flags & (MSG_TRUNC | MSG_CTRUNC)))) req_set_fail_links(req);
  u32 cflags = (req->flags & REQ_BUFFER_SELECTED) ? put_kbuf(req) : 0;
  req_complete(req, ret, cflags, cs);
}

// Uses the saved record if there is one, otherwise imports the header onto the stack. When the
// attempt would block, the state survives in the record; on any other transfer result the vector
// is freed and sr_done posts the completion.
static int msg_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs, bool recv) {
  int ret;
  struct socket *sock = sock_from_file(req->file, &ret);
  if (!sock) return ret;
  struct async_msghdr stack, *am = (struct async_msghdr *)req->async_data;
  if (!am) {
    memset(&stack.msg, 0, sizeof(stack.msg));
    stack.uaddr = nullptr;
    ret = recv ? import_recvmsg(req, &stack) : import_sendmsg(req, &stack);
    if (ret) return ret;
    am = &stack;
  }
  unsigned int flags = sr_flags(req, force_nonblock);
  if (recv && (req->flags & REQ_BUFFER_SELECT)) {
    size_t len = req->sr_msg.len;
    // A non-blocking attempt already runs under uring_lock, so only a blocking one asks
    // select_buffer to take it.
    struct provided_buffer *kbuf = select_buffer(req, &len, (u16)req->sr_msg.bgid, !force_nonblock);
    if (IS_ERR(kbuf)) {
      // Stack state is known to nobody else and must be released here. A saved record keeps its
      // vector for net_op_cleanup.
      kfree(am == &stack ? stack.iov : nullptr);
      return (int)PTR_ERR(kbuf);
    }
    am->fast_iov[0].iov_base = (void __user *)(unsigned long)kbuf->addr;
    am->fast_iov[0].iov_len = len;
    iov_iter_init(&am->msg.iter, READ, am->fast_iov, 1, len);
  }
  // Counted before the transfer, because the transfer advances the iterator.
  size_t min_ret = (flags & MSG_WAITALL) ? iov_iter_count(&am->msg.iter) : 0;
  if (recv)
    ret = sock_recvmsg_prepared(sock, &am->msg,
                                (struct sock_msg_header __user *)(unsigned long)req->sr_msg.umsg, am->uaddr, flags);
  else
    ret = sock_sendmsg_prepared(sock, &am->msg, flags);
  if (force_nonblock && ret == -EAGAIN) {
    if (am == &stack) return save_msghdr(req, &stack);
    return -EAGAIN;
  }
  if (am == &stack) {
    kfree(stack.iov);
  } else {
    kfree(am->iov);
    am->iov = nullptr;
  }
  // The vector is gone, so the request has nothing left for net_op_cleanup to free.
  req->flags &= ~REQ_NEED_CLEANUP;
  sr_done(req, ret, min_ret, am->msg.flags, recv, cs);
  return 0;
}

static int buf_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs, bool recv) {
  int ret;
  struct socket *sock = sock_from_file(req->file, &ret);
  if (!sock) return ret;
  void __user *buf = (void __user *)(unsigned long)req->sr_msg.umsg;
  size_t len = req->sr_msg.len;
  if (recv && (req->flags & REQ_BUFFER_SELECT)) {
    struct provided_buffer *kbuf = select_buffer(req, &len, (u16)req->sr_msg.bgid, !force_nonblock);
    if (IS_ERR(kbuf)) return (int)PTR_ERR(kbuf);
    buf = (void __user *)(unsigned long)kbuf->addr;
  }
  struct iovec iov;
  struct sock_msg msg = {};
  ret = import_single_range(recv ? READ : WRITE, buf, len, &iov, &msg.iter);
  if (ret) return ret;
  unsigned int flags = sr_flags(req, force_nonblock);
  msg.flags = flags;
  size_t min_ret = (flags & MSG_WAITALL) ? iov_iter_count(&msg.iter) : 0;
  ret = recv ? sock_recvmsg(sock, &msg, (int)flags) : sock_sendmsg(sock, &msg);
  if (force_nonblock && ret == -EAGAIN) return -EAGAIN;  // the buffer is imported again at the retry
  sr_done(req, ret, min_ret, msg.flags, recv, cs);
  return 0;
}

static int accept_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  if (req->file->f_flags & O_NONBLOCK) req->flags |= REQ_NOWAIT;
  // O_NONBLOCK is passed for this attempt alone; the flags of the open file are left as they are.
  unsigned int file_flags = force_nonblock ? O_NONBLOCK : 0;
  long ret = sock_accept_file(req->file, file_flags, (void __user *)(unsigned long)req->accept.addr,
                              (int __user *)(unsigned long)req->accept.addr_len, req->accept.flags,
                              req->accept.nofile);
  if (ret == -EAGAIN && force_nonblock) return -EAGAIN;
  if (ret < 0) {
    if (ret == -ERESTARTSYS) ret = -EINTR;
    req_set_fail_links(req);
  }
  req_complete(req, (s32)ret, 0, cs);
  return 0;
}

static int connect_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  struct async_connect stack, *ac = (struct async_connect *)req->async_data;
  int ret = 0;
  if (!ac) {
    if ((unsigned int)req->connect.addr_len > MAX_ADDR_LEN)
      ret = -EINVAL;
    else if (_copy_from_user(&stack.address, (const void __user *)(unsigned long)req->connect.addr,
                             (unsigned long)req->connect.addr_len))
      ret = -EFAULT;
    ac = &stack;
  }
  if (!ret) {
    struct socket *sock = sock_from_file(req->file, &ret);
    if (sock) {
      unsigned int file_flags = req->file->f_flags | (force_nonblock ? O_NONBLOCK : 0);
      ret = sock->ops->connect(sock, (struct sockaddr *)&ac->address, req->connect.addr_len, (int)file_flags);
    }
  }
  // -EINPROGRESS means the connection has been started but not settled. It is treated like
  // -EAGAIN, and the retry calls connect again to learn the outcome.
  if ((ret == -EAGAIN || ret == -EINPROGRESS) && force_nonblock) {
    if (ac == &stack) {
      // The address moves to the heap because the stack copy dies with this call; the retry then
      // skips the user copy and the length check.
      struct async_connect *saved = (struct async_connect *)kmalloc(sizeof(*saved), GFP_KERNEL);
      if (!saved) {
        ret = -ENOMEM;
        goto out;
      }
      memcpy(saved, &stack, sizeof(*saved));
      req->async_data = saved;
    }
    return -EAGAIN;
  }
  if (ret == -ERESTARTSYS) ret = -EINTR;
out:
  if (ret < 0) req_set_fail_links(req);
  req_complete(req, ret, 0, cs);
  return 0;
}

int net_op_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  switch (req->opcode) {
  case OP_SENDMSG:
    return msg_issue(req, force_nonblock, cs, false);
  case OP_RECVMSG:
    return msg_issue(req, force_nonblock, cs, true);
  case OP_SEND:
    return buf_issue(req, force_nonblock, cs, false);
  case OP_RECV:
    return buf_issue(req, force_nonblock, cs, true);
  case OP_ACCEPT:
    return accept_issue(req, force_nonblock, cs);
  case OP_CONNECT:
    return connect_issue(req, force_nonblock, cs);
  default:
    return -EINVAL;
  }
}
