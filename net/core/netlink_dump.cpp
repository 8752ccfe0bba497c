// The kernel side of a netlink unit: the loop that splits a received buffer
// into messages for the unit's request handler, the error and
// acknowledgement message with its extended attributes, and dumps, whose
// buffers the requester pulls by reading until the end-of-dump message.
#include "netlink_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/string.h"
#include "sock_neighbours.h"

// Writes a message header at the tail of skb; the caller must have made sure of the room. The
// length field leaves out the padding: a payload of 5 gives a length of 21, yet 24 bytes are
// taken, and the 3 spare ones are zeroed so that no stale memory reaches the reader.
struct nlmsg_header *__nlmsg_put(struct skbuff *skb, u32 port, u32 seq, int type, int payload, int flags) {
  u32 size = nlmsg_msg_size((u32)payload);
  auto *nlh = (struct nlmsg_header *)skb_put(skb, nlmsg_align(size));
  nlh->len = size;
  nlh->type = (u16)type;
  nlh->flags = (u16)flags;
  nlh->port = port;
  nlh->seq = seq;
  if (nlmsg_align(size) != size) memset((u8 *)nlmsg_data(nlh) + payload, 0, nlmsg_align(size) - size);
  return nlh;
}

// ---- acknowledgements --------------------------------------------------------------------------------------

void netlink_ack(struct skbuff *in_skb, struct nlmsg_header *nlh, int err, const struct netlink_extended_ack *extack) {
  // The sending socket, stored by netlink_unicast_kernel before the input handler ran; its flags
  // decide the shape of the reply.
  struct sock *requester = netlink_cb_of(in_skb)->sk;
  struct netlink_socket *nlk = nlk_sk(requester);
  bool has_extack = (nlk->flags & NETLINK_F_EXT_ACK) && extack;
  size_t payload = sizeof(struct nlmsg_error_record);
  size_t tlvlen = 0;
  int flags = 0;

  // Errors echo the whole request unless the requester capped them.
  if (err && !(nlk->flags & NETLINK_F_CAP_ACK))
    payload += (size_t)nlmsg_len(nlh);
  else
    flags |= NLM_F_CAPPED;
  if (has_extack) {
    if (extack->msg) tlvlen += (size_t)nla_total_size((int)strlen(extack->msg) + 1);
    if (err && extack->bad_attr) tlvlen += (size_t)nla_total_size(sizeof(u32));
    if (extack->cookie_len) tlvlen += (size_t)nla_total_size(extack->cookie_len);
    if (err && extack->policy) tlvlen += (size_t)policy_dump_size_estimate(extack->policy);
  }

  // The attribute space is summed beforehand under the same conditions that guard the writes
  // below, so the two must be changed together.
  struct skbuff *skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
  if (!skb) {
    // With no buffer for a reply, the error is left on the requester's socket, so it still learns
    // that an answer was lost.
    WRITE_ONCE(requester->pending_error, ENOBUFS);
    requester->error_report(requester);
    return;
  }
  struct nlmsg_header *rep =
      __nlmsg_put(skb, netlink_cb_of(in_skb)->port, nlh->seq, NLMSG_ERROR, (int)payload, flags);
  auto *errmsg = (struct nlmsg_error_record *)nlmsg_data(rep);
  errmsg->error = err;
  // A payload larger than the bare record means the whole request is echoed; otherwise its header
  // alone is copied.
  memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->len : sizeof(*nlh));

  if (has_extack) {
    if (extack->msg) WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->msg));
    if (err && extack->bad_attr) {
      const u8 *bad = (const u8 *)extack->bad_attr;
      // The pointer must lie within the request buffer, since the offset sent is its distance from
      // the start of this message.
      if (!WARN_ON(bad < in_skb->data || bad >= in_skb->data + in_skb->len))
        WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (u32)(bad - (const u8 *)nlh)));
    }
    if (extack->cookie_len) WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
    if (err && extack->policy) policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
    // Only attributes written count: a bad attribute left out adds none.
    if (skb->len > nlmsg_total_size((u32)payload)) rep->flags |= NLM_F_ACK_TLVS;
  }
  nlmsg_end(skb, rep);
  // Sent from the kernel socket the request was charged to, without waiting: a requester with a
  // full queue loses the reply and gets an overrun report.
  netlink_unicast(in_skb->sk, skb, netlink_cb_of(in_skb)->port, MSG_DONTWAIT);
}

int netlink_rcv_skb(struct skbuff *skb,
                    int (*handler)(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack)) {
  while (skb->len >= nlmsg_total_size(0)) {
    struct netlink_extended_ack extack = {};
    auto *nlh = (struct nlmsg_header *)skb->data;
    // A malformed length ends the buffer silently.
    if (nlh->len < NLMSG_HDRLEN || skb->len < nlh->len) return 0;
    int err = 0;
    bool skip_ack = false;
    // Messages without the request flag and control types skip the handler, but are still
    // acknowledged with error 0 if they ask for it.
    if ((nlh->flags & NLM_F_REQUEST) && nlh->type >= NLMSG_MIN_TYPE) {
      err = handler(skb, nlh, &extack);
      // __netlink_dump_start returns -EINTR for a dump under way, whose own messages are the
      // answer.
      skip_ack = err == -EINTR;
    }
    if (!skip_ack && ((nlh->flags & NLM_F_ACK) || err)) netlink_ack(skb, nlh, err, &extack);
    u32 msglen = nlmsg_align(nlh->len);
    // The last message may lack its padding: with 21 bytes left and a length of 21, the aligned 24
    // would pull past the end.
    if (msglen > skb->len) msglen = skb->len;
    skb_pull(skb, msglen);
  }
  return 0;
}

// ---- dumps -------------------------------------------------------------------------------------------------

namespace {

// The buffer is already charged to sk, so freeing it on a filter's refusal also gives the charge
// back.
void netlink_queue_filtered(struct sock *sk, struct skbuff *skb) {
  if (sk_filter_trim_cap(sk, skb, 1))
    kfree_skb(skb);
  else
    netlink_queue_buffer(sk, skb);
}

// Appends the end-of-dump message: 0, or -ENOBUFS when it does not fit.
int netlink_dump_done(struct netlink_socket *nlk, struct skbuff *skb, struct netlink_dump_cb *cb,
                      const struct netlink_extended_ack *extack) {
  struct nlmsg_header *nlh =
      nlmsg_put_answer(skb, cb, NLMSG_DONE, sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
  if (WARN_ON(!nlh)) return -ENOBUFS;
  // A change between the buffers of the dump marks it interrupted.
  nl_dump_check_consistent(cb, nlh);
  memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
  if (extack->msg && (nlk->flags & NETLINK_F_EXT_ACK)) {
    nlh->flags |= NLM_F_ACK_TLVS;
    if (!nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->msg)) nlmsg_end(skb, nlh);
  }
  return 0;
}

} // namespace

// Produces one buffer of the running dump per call, holding cb_mutex while the callback fills it.
int netlink_dump_step(struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  struct netlink_extended_ack extack = {};
  struct netlink_dump_cb *cb = &nlk->cb;
  struct skbuff *skb = nullptr;
  int err = -ENOBUFS;

  mutex_lock(nlk->cb_mutex);
  if (!nlk->cb_running) {
    err = -EINVAL;
    goto errout;
  }
  // A full queue ends this call but leaves cb_running set, so a later call can resume the dump.
  if (atomic_read(&sk->backlog.recv_mem) >= sk->recv_buf) goto errout;

  {
    // At least a page; the reader's largest receive when memory is at hand.
    u32 alloc_min = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
    u32 alloc_size = alloc_min;
    if (alloc_min < nlk->max_recvmsg_len) {
      alloc_size = nlk->max_recvmsg_len;
      // This larger size is a mere attempt, made without reclaim or warning; on failure the
      // smaller size is tried below.
      skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
      alloc_size = alloc_min;
      skb = alloc_skb(alloc_size, GFP_KERNEL);
    }
    if (!skb) goto errout;
    // Allocators may round up. Reserving the excess at the front leaves exactly alloc_size to
    // fill, so a dump cannot outgrow the size chosen for the reader.
    skb_reserve(skb, skb_tailroom(skb) - (int)alloc_size);
  }
  netlink_charge_to(skb, sk);

  // Positive means more to dump, zero complete, negative failed. Once it is not positive, the
  // callback is not called again and just the end message remains.
  if (nlk->dump_done_errno > 0) {
    cb->extack = &extack;
    nlk->dump_done_errno = cb->dump(skb, cb);
    // extack lives on this call's stack, so the pointer must not outlast it.
    cb->extack = nullptr;
  }
  // A finished dump whose buffer lacks room for the end message is queued as it is; the next call
  // sends that message in a new buffer.
  if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < (int)nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
    mutex_unlock(nlk->cb_mutex);
    netlink_queue_filtered(sk, skb);
    return 0;
  }
  if (netlink_dump_done(nlk, skb, cb, &extack)) goto errout;
  netlink_queue_filtered(sk, skb);
  if (cb->done) cb->done(cb);
  nlk->cb_running = false;
  {
    // Copied before unlocking, because with cb_running clear another dump may start and overwrite
    // cb at once. The module is released after done has run, as that callback may be its code.
    struct module *module = cb->module;
    struct skbuff *request = cb->skb;
    mutex_unlock(nlk->cb_mutex);
    module_put(module);
    kfree_skb(request);
  }
  return 0;

// skb is still null when the jump comes from before the allocation.
errout:
  mutex_unlock(nlk->cb_mutex);
  kfree_skb(skb);
  return err;
}

int __netlink_dump_start(struct sock *ssk, struct skbuff *skb, const struct nlmsg_header *nlh,
                         struct netlink_dump_request *control) {
  int ret;
  // This reference keeps the request, into which cb->nlh points, alive after the input handler
  // returns. The final step drops it, or the error paths here.
  skb_get(skb);
  struct sock *sk = netlink_lookup(sock_net(ssk), ssk->protocol, netlink_cb_of(skb)->port);
  if (!sk) {
    kfree_skb(skb);
    return -ECONNREFUSED;
  }
  struct netlink_socket *nlk = nlk_sk(sk);
  mutex_lock(nlk->cb_mutex);
  // The dump state is held in the socket itself, so a socket runs one dump at a time.
  if (nlk->cb_running) {
    ret = -EBUSY;
    goto error_unlock;
  }
  // Later steps call into the module after this request has been handled, so it stays pinned until
  // the dump ends.
  if (!try_module_get(control->module)) {
    ret = -EPROTONOSUPPORT;
    goto error_unlock;
  }
  {
    struct netlink_dump_cb *cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    cb->strict_check = nlk_sk(netlink_cb_of(skb)->sk)->flags & NETLINK_F_STRICT_CHK;
    if (control->start) {
      ret = control->start(cb);
      // A failed start releases the module and the request here; done is not called.
      if (ret) {
        module_put(control->module);
        goto error_unlock;
      }
    }
  }
  nlk->cb_running = true;
  // Any positive value makes the first step call the dump callback.
  nlk->dump_done_errno = INT_MAX;
  mutex_unlock(nlk->cb_mutex);

  // The step takes cb_mutex itself, so it must be released first.
  ret = netlink_dump_step(sk);
  sock_put(sk);
  // Started: the request is answered by the dump, not acknowledged.
  return ret ? ret : -EINTR;

error_unlock:
  mutex_unlock(nlk->cb_mutex);
  sock_put(sk);
  kfree_skb(skb);
  return ret;
}
