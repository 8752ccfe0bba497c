// io_uring socket requests: send and receive with a message header or one
// buffer, accept and connect, each first tried non-blocking in the
// submitting task.
#include "internal.h"

#include "nolvo/errno.h"

bool is_net_op(u8 op) {
  return op == OP_SENDMSG || op == OP_RECVMSG || op == OP_SEND || op == OP_RECV || op == OP_ACCEPT ||
         op == OP_CONNECT;
}

// Smallest form: the socket opcodes are refused (-EINVAL); the socket requests bring them.
int net_op_prep(struct io_kiocb *req, const struct ring_sqe *sqe) {
  (void)req;
  (void)sqe;
  return -EINVAL;
}

int net_op_issue(struct io_kiocb *req, bool force_nonblock, struct comp_state *cs) {
  (void)req;
  (void)force_nonblock;
  (void)cs;
  return -EINVAL;
}

void net_op_cleanup(struct io_kiocb *req) { req->flags &= ~REQ_NEED_CLEANUP; }
