// Moving netlink messages: the send operation of netlink sockets, delivery
// to one port (a kernel unit's input handler or a socket's receive queue),
// delivery to the members of a group across namespaces, group-wide errors,
// the notification call of the kernel units, and the receive-room handshake
// of message-queue notification.
#include "netlink_internal.h"
#include "net/scm.h"
#include "sock_neighbours.h"
#include "net/net_namespace.h"
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

namespace {

// Frees a virtually allocated data area once its last sharer goes, then
// gives the charge back to the socket.
void netlink_buffer_release(struct skbuff *skb) {
  if (is_vmalloc_addr(skb->head)) {
    if (!skb->cloned || !atomic_sub_return(1, &skb_shinfo(skb)->data_refs)) vfree(skb->head);
    skb->head = nullptr;
  }
  if (skb->sk) sock_rfree(skb);
}

// Messages up to a page, and every group message, come from the ordinary
// allocator; longer unicasts get a virtually contiguous data area.
struct skbuff *netlink_alloc_large_skb(unsigned int size, bool broadcast) {
  if (size <= NLMSG_GOODSIZE || broadcast) return alloc_skb(size, GFP_KERNEL);
  unsigned int area = skb_data_align(size) + SKB_SHINFO_SPACE;
  void *data = vmalloc(area);
  if (!data) return nullptr;
  struct skbuff *skb = build_skb_foreign(data, area, GFP_KERNEL);
  if (!skb) {
    vfree(data);
    return nullptr;
  }
  skb->destructor = netlink_buffer_release;
  return skb;
}

// Gives the spare tail room back when it is at least half the true size.
struct skbuff *netlink_shrink_buffer(struct skbuff *skb, gfp_t allocation) {
  if (is_vmalloc_addr(skb->head)) return skb;
  int delta = (int)skb_room_after_tail(skb);
  if (delta * 2 < (int)skb->true_size) return skb;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, allocation);
    if (!nskb) return skb;
    kfree_skb(skb);
    skb = nskb;
  }
  pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
  return skb;
}

// The receiver of a unicast, with a reference, or -ECONNREFUSED.
struct sock *netlink_receiver(struct sock *ssk, u32 port) {
  struct sock *sk = netlink_lookup(sock_net(ssk), ssk->protocol, port);
  if (!sk) return (struct sock *)ERR_PTR(-ECONNREFUSED);
  // A connected socket takes messages only from its peer.
  if (sk->common.state == NETLINK_CONNECTED && nlk_sk(sk)->dst_port != nlk_sk(ssk)->port) {
    sock_put(sk);
    return (struct sock *)ERR_PTR(-ECONNREFUSED);
  }
  return sk;
}

int netlink_unicast_kernel(struct sock *sk, struct skbuff *skb, struct sock *ssk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  int ret = -ECONNREFUSED;
  if (nlk->netlink_rcv) {
    ret = (int)skb->len;
    netlink_charge_to(skb, sk);
    netlink_cb_of(skb)->sk = ssk;
    if (!netlink_is_kernel(ssk)) netlink_deliver_taps(skb);
    nlk->netlink_rcv(skb);
  }
  kfree_skb(skb);
  sock_put(sk);
  return ret;
}

} // namespace

void netlink_charge_to(struct skbuff *skb, struct sock *sk) {
  WARN_ON(skb->sk != nullptr);
  skb->sk = sk;
  skb->destructor = netlink_buffer_release;
  atomic_add((int)skb->true_size, &sk->backlog.recv_mem);
  sk_mem_charge(sk, (int)skb->true_size);
}

// ---- user sockets' sends ---------------------------------------------------------------------------------

int netlink_sock_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) {
  struct sock *sk = sock->sk;
  struct netlink_socket *nlk = nlk_sk(sk);
  u32 dst_port, dst_group, skb_flags = 0;
  if (msg->flags & MSG_OOB) return -EOPNOTSUPP;
  if (len == 0) {
    pr_warn_once("Zero length message leads to an empty skb\n");
    return -ENODATA;
  }
  // The sender's ids, or those a credentials message names (and may claim).
  struct scm_record scm;
  int err = scm_send(sock, msg, &scm, true);
  if (err < 0) return err;
  struct netlink_creds creds = {scm.creds.pid, scm.creds.uid, scm.creds.gid};
  scm_destroy(&scm);

  if (msg->namelen) {
    auto *addr = (struct sockaddr_netlink *)msg->name;
    if (msg->namelen < (int)sizeof(struct sockaddr_netlink) || addr->family != AF_NETLINK) return -EINVAL;
    dst_port = addr->port;
    dst_group = (u32)ffs((int)addr->groups);
    if ((dst_group || dst_port) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
    skb_flags |= NETLINK_SKB_DST;
  } else {
    dst_port = nlk->dst_port;
    dst_group = nlk->dst_group;
  }

  if (!nlk->bound) {
    err = netlink_pick_port(sock);
    if (err) return err;
  } else {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
  }

  if ((long)len > (long)sk->send_buf - 32) return -EMSGSIZE;
  struct skbuff *skb = netlink_alloc_large_skb((unsigned int)len, dst_group != 0);
  if (!skb) return -ENOBUFS;

  struct netlink_cb *cb = netlink_cb_of(skb);
  cb->port = nlk->port;
  cb->dst_group = dst_group;
  cb->creds = creds;
  cb->flags = skb_flags;
  if (!_copy_from_iter_full(skb_put(skb, (unsigned int)len), len, &msg->iter)) {
    kfree_skb(skb);
    return -EFAULT;
  }
  if (dst_group) {
    skb_get(skb);
    netlink_broadcast(sk, skb, dst_port, dst_group, GFP_KERNEL);
  }
  return netlink_unicast(sk, skb, dst_port, msg->flags & MSG_DONTWAIT);
}

// ---- unicast -------------------------------------------------------------------------------------------

void netlink_report_overrun(struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS) && !test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
    WRITE_ONCE(sk->pending_error, ENOBUFS);
    sk->error_report(sk);
  }
  atomic_inc(&sk->drops);
}

int netlink_reserve_receive(struct sock *sk, struct skbuff *skb, long *timeo, struct sock *ssk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  if (atomic_read(&sk->backlog.recv_mem) > sk->recv_buf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
    if (!*timeo) {
      if (!ssk || netlink_is_kernel(ssk)) netlink_report_overrun(sk);
      sock_put(sk);
      kfree_skb(skb);
      return -EAGAIN;
    }
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
    if ((atomic_read(&sk->backlog.recv_mem) > sk->recv_buf || test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
        !sock_flag(sk, sk_flag::dead))
      *timeo = schedule_timeout(*timeo);
    finish_wait(&nlk->wait, &wait);
    sock_put(sk);
    if (task_signal_pending(current_task)) {
      kfree_skb(skb);
      return *timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
    }
    return 1;
  }
  netlink_charge_to(skb, sk);
  return 0;
}

int netlink_queue_buffer(struct sock *sk, struct skbuff *skb) {
  int len = (int)skb->len;
  netlink_deliver_taps(skb);
  skb_queue_tail(&sk->receive_queue, skb);
  sk->data_ready(sk);
  return len;
}

int netlink_deliver_skb_and_put(struct sock *sk, struct skbuff *skb) {
  int len = netlink_queue_buffer(sk, skb);
  sock_put(sk);
  return len;
}

void netlink_cancel_receive(struct sock *sk, struct skbuff *skb) {
  kfree_skb(skb);
  sock_put(sk);
}

struct sock *netlink_sock_from_file(struct file *file) {
  struct inode *inode = file_inode(file);
  if (!S_ISSOCK(inode->i_mode)) return (struct sock *)ERR_PTR(-ENOTSOCK);
  struct sock *sk = SOCKET_I(inode)->sk;
  if (!sk || sk->common.family != AF_NETLINK) return (struct sock *)ERR_PTR(-EINVAL);
  sock_hold(sk);
  return sk;
}

int netlink_unicast(struct sock *ssk, struct skbuff *skb, u32 port, int nonblock) {
  skb = netlink_shrink_buffer(skb, GFP_KERNEL);
  long timeo = sock_sndtimeo(ssk, nonblock);
  for (;;) {
    struct sock *sk = netlink_receiver(ssk, port);
    if (IS_ERR(sk)) {
      kfree_skb(skb);
      return (int)PTR_ERR(sk);
    }
    if (netlink_is_kernel(sk)) return netlink_unicast_kernel(sk, skb, ssk);
    if (sk_filter_trim_cap(sk, skb, 1)) {
      int len = (int)skb->len;
      kfree_skb(skb);
      sock_put(sk);
      return len;
    }
    int err = netlink_reserve_receive(sk, skb, &timeo, ssk);
    if (err == 1) continue;
    if (err) return err;
    return netlink_deliver_skb_and_put(sk, skb);
  }
}

// ---- broadcast -------------------------------------------------------------------------------------------

namespace {

struct netlink_broadcast_data {
  struct sock *exclude_sk;
  struct net_namespace *net;
  u32 port;
  u32 group;
  bool failure;
  bool delivery_failure;
  bool congested;
  bool delivered;
  gfp_t allocation;
  struct skbuff *skb, *skb2;
  int (*tx_filter)(struct sock *dsk, struct skbuff *skb, void *data);
  void *tx_data;
};

// Queued: whether the member is now congested (more than half full); -1 when it had no room.
int netlink_broadcast_deliver(struct sock *sk, struct skbuff *skb) {
  struct netlink_socket *nlk = nlk_sk(sk);
  if (atomic_read(&sk->backlog.recv_mem) <= sk->recv_buf && !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
    netlink_charge_to(skb, sk);
    netlink_queue_buffer(sk, skb);
    return atomic_read(&sk->backlog.recv_mem) > (sk->recv_buf >> 1);
  }
  return -1;
}

bool netlink_member_of(const struct netlink_socket *nlk, u32 port, u32 group) {
  return nlk->port != port && group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups);
}

void netlink_broadcast_one(struct sock *sk, struct netlink_broadcast_data *p) {
  struct netlink_socket *nlk = nlk_sk(sk);
  if (p->exclude_sk == sk) return;
  if (!netlink_member_of(nlk, p->port, p->group)) return;
  // Listeners in other namespaces must ask for them, know the sender's
  // namespace by an id, and have opened their socket with the right there.
  if (!net_eq(sock_net(sk), p->net)) {
    if (!(nlk->flags & NETLINK_F_LISTEN_ALL_NSID)) return;
    if (!peernet_has_id(sock_net(sk), p->net)) return;
    if (!sk->socket || !file_ns_capable(sk->socket->file, p->net->user_ns, CAP_NET_BROADCAST)) return;
  }
  if (p->failure) {
    netlink_report_overrun(sk);
    return;
  }
  sock_hold(sk);
  // A socket filter may trim the copy it runs on: a member with one gets a
  // copy of its own, never the buffer or a copy later members are given.
  bool own = rcu_access_pointer(sk->filter) != nullptr;
  struct skbuff *copy;
  if (own) {
    copy = skb_clone(p->skb, p->allocation);
  } else {
    if (!p->skb2) {
      if (skb_shared(p->skb)) {
        p->skb2 = skb_clone(p->skb, p->allocation);
      } else {
        p->skb2 = skb_get(p->skb);
        // The buffer may still be charged to its sender.
        skb_orphan(p->skb2);
      }
    }
    copy = p->skb2;
  }
  if (!copy) {
    netlink_report_overrun(sk);
    p->failure = true;
    if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = true;
  } else if ((p->tx_filter && p->tx_filter(sk, copy, p->tx_data)) || sk_filter_trim_cap(sk, copy, 1)) {
    kfree_skb(copy);
    if (!own) p->skb2 = nullptr;
  } else {
    struct netlink_cb *cb = netlink_cb_of(copy);
    // Set for this member alone: the copy may be one an earlier member's
    // id was stored in (the buffer itself, or a copy that member had no room for).
    cb->nsid = peernet2id(sock_net(sk), p->net);
    cb->nsid_is_set = cb->nsid != -1;
    int val = netlink_broadcast_deliver(sk, copy);
    if (val < 0) {
      // A plain copy is kept for the next member; one a filter ran on is not.
      netlink_report_overrun(sk);
      if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR) p->delivery_failure = true;
      if (own) kfree_skb(copy);
    } else {
      p->congested |= val != 0;
      p->delivered = true;
      if (!own) p->skb2 = nullptr;
    }
  }
  sock_put(sk);
}

} // namespace

int netlink_broadcast_filtered(struct sock *ssk, struct skbuff *skb, u32 port, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct skbuff *skb, void *data), void *filter_data) {
  skb = netlink_shrink_buffer(skb, allocation);
  struct netlink_broadcast_data info = {};
  info.exclude_sk = ssk;
  info.net = sock_net(ssk);
  info.port = port;
  info.group = group;
  info.allocation = allocation;
  info.skb = skb;
  info.tx_filter = filter;
  info.tx_data = filter_data;

  netlink_table_read_lock();
  struct netlink_socket *member;
  list_for_each_entry(member, &nl_table[ssk->protocol].members, member_link) netlink_broadcast_one(&member->sk, &info);
  kfree_skb(skb);
  netlink_table_read_unlock();

  if (info.delivery_failure) {
    kfree_skb(info.skb2);
    return -ENOBUFS;
  }
  kfree_skb(info.skb2);
  if (info.delivered) {
    if (info.congested && gfpflags_allow_blocking(allocation)) yield();
    return 0;
  }
  return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct skbuff *skb, u32 port, u32 group, gfp_t allocation) {
  return netlink_broadcast_filtered(ssk, skb, port, group, allocation, nullptr, nullptr);
}

int netlink_set_err(struct sock *ssk, u32 port, u32 group, int code) {
  int skipped = 0;
  int err = -code;
  netlink_table_read_lock();
  struct netlink_socket *nlk;
  list_for_each_entry(nlk, &nl_table[ssk->protocol].members, member_link) {
    struct sock *sk = &nlk->sk;
    if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk))) continue;
    if (!netlink_member_of(nlk, port, group)) continue;
    if (err == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
      skipped++;
      continue;
    }
    WRITE_ONCE(sk->pending_error, err);
    sk->error_report(sk);
  }
  netlink_table_read_unlock();
  return skipped;
}

int nlmsg_notify(struct sock *sk, struct skbuff *skb, u32 port, unsigned int group, int report, gfp_t flags) {
  int err = 0;
  if (group) {
    u32 exclude = 0;
    if (report) {
      // The buffer must survive the broadcast for the requester.
      skb_get(skb);
      exclude = port;
    }
    netlink_cb_of(skb)->dst_group = group;
    err = netlink_broadcast(sk, skb, exclude, group, flags);
    if (err == -ESRCH) err = 0;
  }
  if (report) {
    int err2 = netlink_unicast(sk, skb, port, MSG_DONTWAIT);
    if (err2 > 0) err2 = 0;
    if (!err) err = err2;
  }
  return err;
}

