// Socket diagnostics, the family-independent core: the per-namespace
// kernel socket of netlink unit 4, the dispatch of requests to handlers
// registered per address family (their modules loaded on demand), the
// notices of destroyed TCP and UDP socks, and the helpers handlers use for
// cookies, memory and filter descriptions.
#include "net/sock_diag.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/socket.h"
#include "sock_neighbours.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/syscall.h"

namespace {

// Requests reach a namespace's diag_nlsk, pass through sock_diag_input one buffer at a time, and
// are sent by sock_diag_handle_msg either to the compat hook or to the per-family table. Table and
// hook are changed and called under diag_handlers_mutex, so unregistering waits for a running call
// to end. Destroy notices take another path: sock_diag_destroy_notice hands the dying sock to the
// sock_diag_events queue, whose worker asks the same table for the contents, broadcasts them and
// then destructs the sock.
constexpr int PROTO_TCP = 6, PROTO_UDP = 17, PROTO_RAW = 255;

// Indexed by address family; a null slot means no handler. Reads outside the mutex only decide
// whether to try loading a module, and a pointer is called only after it is read again under the
// mutex.
const struct diag_family_handler *diag_handlers[AF_MAX];
int (*inet_diag_compat_hook)(struct skbuff *skb, struct nlmsg_header *nlh);
DEFINE_MUTEX(diag_handlers_mutex);
// Taken outside diag_handlers_mutex, never inside it.
DEFINE_MUTEX(sock_diag_rx_mutex);
struct workqueue *sock_diag_events;

// The group of a sock's destroy notice, 0 when it has none.
unsigned int destroy_group(const struct sock *sk) {
  bool v4 = sk->common.family == AF_INET, v6 = sk->common.family == AF_INET6;
  // The type is tested as well as the protocol because a raw sock may carry protocol 6 or 17
  // without being a TCP or UDP sock.
  if ((!v4 && !v6) || sk->type == SOCK_RAW) return SKNLGRP_NONE;
  if (sk->protocol == PROTO_TCP) return v4 ? SKNLGRP_INET_TCP_DESTROY : SKNLGRP_INET6_TCP_DESTROY;
  if (sk->protocol == PROTO_UDP) return v4 ? SKNLGRP_INET_UDP_DESTROY : SKNLGRP_INET6_UDP_DESTROY;
  return SKNLGRP_NONE;
}

// Carries one sock to the worker, which owns both the sock's destruction and this record.
struct broadcast_work {
  struct work_item work;
  struct sock *sk;
};

void sock_diag_broadcast_work(struct work_item *work) {
  auto *bw = container_of(work, struct broadcast_work, work);
  struct sock *sk = bw->sk;
  // nlmsg_new takes a payload length and adds the header itself, so the header is taken off the
  // total first.
  struct skbuff *skb = nlmsg_new(SOCK_DIAG_NOTICE_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
  if (skb) {
    // Stays set when the family has no handler or no get_info, so the buffer is then freed instead
    // of sent.
    int err = -ENOENT;
    mutex_lock(&diag_handlers_mutex);
    const struct diag_family_handler *h = diag_handlers[sk->common.family];
    if (h && h->get_info) err = h->get_info(skb, sk);
    mutex_unlock(&diag_handlers_mutex);
    if (!err) {
      unsigned int group = destroy_group(sk);
      netlink_cb_of(skb)->dst_group = group;
      // The broadcast consumes the buffer, which is why only the other branch frees it.
      netlink_broadcast(sock_net(sk)->diag_nlsk, skb, 0, group, GFP_KERNEL);
    } else {
      kfree_skb(skb);
    }
  }
  // Runs whether or not a notice went out, and last, because get_info and sock_net still read the
  // sock above.
  sk_destruct_dispatch(sk);
  kfree(bw);
}

int sock_diag_cmd(struct skbuff *skb, struct nlmsg_header *nlh) {
  // The length must be checked before the family field is read from the payload.
  if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req)) return -EINVAL;
  auto *req = (const struct sock_diag_req *)nlmsg_data(nlh);
  if (req->family >= AF_MAX) return -EINVAL;
  // Clamped without a branch, so that a mispredicted check cannot index past the table.
  unsigned int family = req->family & (unsigned int)syscall_index_mask(req->family, AF_MAX);
  // Loading happens before the mutex is taken, since a module registers through
  // sock_diag_register, which needs that same mutex. The result is ignored: the lookup under the
  // lock decides.
  if (!READ_ONCE(diag_handlers[family])) sock_load_diag_module((int)family, 0);
  mutex_guard guard(&diag_handlers_mutex);
  const struct diag_family_handler *h = diag_handlers[family];
  if (!h) return -ENOENT;
  // A handler must supply dump, which is called untested, while destroy is optional. Only the two
  // types let through by sock_diag_handle_msg arrive here.
  if (nlh->type == SOCK_DIAG_BY_FAMILY) return h->dump(skb, nlh);
  if (h->destroy) return h->destroy(skb, nlh);
  return -EOPNOTSUPP;
}

int sock_diag_handle_msg(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  switch (nlh->type) {
  case TCPDIAG_GETSOCK:
  case DCCPDIAG_GETSOCK: {
    if (!READ_ONCE(inet_diag_compat_hook)) sock_load_diag_module(AF_INET, 0);
    mutex_guard guard(&diag_handlers_mutex);
    // Read again under the mutex, as the load may have failed or the hook may have been removed
    // since the first look.
    return inet_diag_compat_hook ? inet_diag_compat_hook(skb, nlh) : -EOPNOTSUPP;
  }
  case SOCK_DIAG_BY_FAMILY:
  case SOCK_DESTROY: return sock_diag_cmd(skb, nlh);
  default: return -EINVAL;
  }
}

void sock_diag_input(struct skbuff *skb) {
  mutex_guard guard(&sock_diag_rx_mutex);
  netlink_rcv_skb(skb, sock_diag_handle_msg);
}

// Joining a notice group asks for the family's handler; the join itself always succeeds.
int sock_diag_group_bind(struct net_namespace *net, int group) {
  // Zero stands for groups that need no handler.
  int family = 0;
  if (group == SKNLGRP_INET_TCP_DESTROY || group == SKNLGRP_INET_UDP_DESTROY) family = AF_INET;
  if (group == SKNLGRP_INET6_TCP_DESTROY || group == SKNLGRP_INET6_UDP_DESTROY) family = AF_INET6;
  if (family && !READ_ONCE(diag_handlers[family])) sock_load_diag_module(family, 0);
  return 0;
}

int sock_diag_net_init(struct net_namespace *net) {
  struct netlink_kernel_config cfg = {};
  cfg.groups = SKNLGRP_MAX;
  // Lets unprivileged processes join the notice groups.
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  cfg.input = sock_diag_input;
  cfg.bind = sock_diag_group_bind;
  net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
  return net->diag_nlsk ? 0 : -ENOMEM;
}

void sock_diag_net_exit(struct net_namespace *net) {
  netlink_kernel_release(net->diag_nlsk);
  // sock_diag_has_destroy_listeners tests this pointer and answers false once it is null.
  net->diag_nlsk = nullptr;
}

struct pernet_ops_record diag_net_ops = {
    .list = {},
    .init = sock_diag_net_init,
    .exit_early = nullptr,
    .exit = sock_diag_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

int __init sock_diag_init(void) {
  // Created before the namespaces are set up, because sock_diag_destroy_notice queues on it
  // without a test.
  sock_diag_events = alloc_workqueue("sock_diag_events", 0, 0);
  BUG_ON(!sock_diag_events);
  return register_pernet_subsys(&diag_net_ops);
}

} // namespace

device_initcall(sock_diag_init);

// ---- handlers -------------------------------------------------------------------------------------------

int sock_diag_register(const struct diag_family_handler *handler) {
  if (handler->family >= AF_MAX) return -EINVAL;
  mutex_guard guard(&diag_handlers_mutex);
  // One handler per family: a second registration fails and leaves the first in place.
  if (diag_handlers[handler->family]) return -EBUSY;
  WRITE_ONCE(diag_handlers[handler->family], handler);
  return 0;
}

void sock_diag_unregister(const struct diag_family_handler *handler) {
  if (handler->family >= AF_MAX) return;
  // Waits for a dump, destroy or get_info in progress, so none is still running in the handler
  // when this returns.
  mutex_guard guard(&diag_handlers_mutex);
  WARN_ON(diag_handlers[handler->family] != handler);
  WRITE_ONCE(diag_handlers[handler->family], nullptr);
}

void sock_diag_register_inet_compat(int (*fn)(struct skbuff *skb, struct nlmsg_header *nlh)) {
  mutex_guard guard(&diag_handlers_mutex);
  WRITE_ONCE(inet_diag_compat_hook, fn);
}

void sock_diag_unregister_inet_compat(int (*fn)(struct skbuff *skb, struct nlmsg_header *nlh)) {
  mutex_guard guard(&diag_handlers_mutex);
  WRITE_ONCE(inet_diag_compat_hook, nullptr);
}

int sock_load_diag_module(int family, int protocol) {
  // Protocol 0 asks for the family's handler, for example "net-pf-16-proto-4-type-2" for AF_INET;
  // protocol 6 appends "-6" to that.
  if (!protocol) {
    if (!sock_family_is_registered(family)) return -ENOENT;
    return request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, NETLINK_SOCK_DIAG, family);
  }
  // The bound of 256 keeps the index inside inet_protos, and a protocol IPv4 does not know is
  // refused without asking for a module.
  if (family == AF_INET && protocol != PROTO_RAW && protocol < 256 && !READ_ONCE(inet_protos[protocol]))
    return -ENOENT;
  return request_module("net-pf-%d-proto-%d-type-%d-%d", AF_NETLINK, NETLINK_SOCK_DIAG, family, protocol);
}

// ---- services for handlers ----------------------------------------------------------------------------

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie) {
  // Both words must hold the wildcard to skip the comparison.
  if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE) return 0;
  u64 res = sock_cookie_get_or_assign(sk);
  // The low half is compared with word 0 and the high half with word 1, so cookie 0x100000002
  // matches {2, 1}.
  if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1]) return -ESTALE;
  return 0;
}

void sock_diag_save_cookie(struct sock *sk, u32 *cookie) {
  u64 res = sock_cookie_get_or_assign(sk);
  cookie[0] = (u32)res;
  cookie[1] = (u32)(res >> 32);
}

int sock_diag_put_meminfo(struct sock *sk, struct skbuff *skb, int attrtype) {
  struct nlattr *attr = nla_reserve(skb, attrtype, (int)(sizeof(u32) * SK_MEMINFO_VARS));
  if (!attr) return -EMSGSIZE;
  // Writes straight into the reserved space, which must hold the nine values the function stores.
  sock_memory_info_fill(sk, (u32 *)nla_data(attr));
  return 0;
}

int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct skbuff *skb, int attrtype) {
  if (!may_report) {
    // An empty attribute says that there is something not shown.
    nla_put(skb, attrtype, 0, nullptr);
    return 0;
  }
  int err = 0;
  // Keeps the filter and its saved program alive until the copy is done.
  rcu_read_lock();
  struct sk_filter *filter = rcu_dereference(sk->filter);
  // A filter without a saved classic program adds no attribute, and the call still succeeds.
  struct saved_classic_prog *fprog = filter && filter->prog ? filter->prog->orig_prog : nullptr;
  if (fprog) {
    int flen = (int)(fprog->len * sizeof(struct classic_insn));
    struct nlattr *attr = nla_reserve(skb, attrtype, flen);
    if (!attr)
      err = -EMSGSIZE;
    else
      memcpy(nla_data(attr), fprog->filter, (size_t)flen);
  }
  rcu_read_unlock();
  return err;
}

int sock_diag_destroy(struct sock *sk, int err) {
  // The privilege is needed in the user namespace that owns the sock's network namespace.
  if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  if (!sk->common.proto->diag_destroy) return -EOPNOTSUPP;
  return sk->common.proto->diag_destroy(sk, err);
}

// ---- destroy notices ------------------------------------------------------------------------------------

bool sock_diag_has_destroy_listeners(const struct sock *sk) {
  unsigned int group = destroy_group(sk);
  struct sock *nlsk = sock_net(sk)->diag_nlsk;
  return group && nlsk && netlink_has_listeners(nlsk, group);
}

// May run in interrupt context: the notice is built on the workqueue, which then destructs the sock.
void sock_diag_destroy_notice(struct sock *sk) {
  auto *bw = (struct broadcast_work *)kmalloc(sizeof(struct broadcast_work), GFP_ATOMIC);
  // Without memory the notice is dropped and the sock is destructed here; either way the caller
  // must not use it afterwards.
  if (!bw) {
    sk_destruct_dispatch(sk);
    return;
  }
  bw->sk = sk;
  INIT_WORK(&bw->work, sock_diag_broadcast_work);
  queue_work(sock_diag_events, &bw->work);
}
