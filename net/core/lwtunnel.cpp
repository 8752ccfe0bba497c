// Lightweight tunnels: the registry of encapsulation kinds, building and
// freeing the per-route tunnel states, their netlink encoding and the
// redirection of a route's packets through the kind.
#include "net/lwtunnel.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"

namespace {

const struct tunnel_encap_ops *lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

const struct tunnel_encap_ops *encap_ops(unsigned int type) {
  return __atomic_load_n(&lwtun_encaps[type], __ATOMIC_ACQUIRE);
}

// The suffix of "rtnl-lwt-%s" for the kinds that may come as modules.
const char *module_suffix(u16 type) {
  switch (type) {
  case LWTUNNEL_ENCAP_MPLS: return "MPLS";
  case LWTUNNEL_ENCAP_ILA: return "ILA";
  case LWTUNNEL_ENCAP_SEG6: return "SEG6";
  case LWTUNNEL_ENCAP_BPF: return "BPF";
  case LWTUNNEL_ENCAP_SEG6_LOCAL: return "SEG6LOCAL";
  case LWTUNNEL_ENCAP_RPL: return "RPL";
  default:
    // The IP and IPv6 kinds are built in and always registered.
    WARN_ON(1);
    return nullptr;
  }
}

void free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct tunnel_state, rcu)); }

enum class redirect { output, xmit, input };

int redirect_through(struct skbuff *skb, redirect which, struct net_namespace *net, struct sock *sk) {
  struct route_dst *dst = skb_dst(skb);
  if (!dst) {
    kfree_skb(skb);
    return -EINVAL;
  }
  struct tunnel_state *lws = dst->lwtstate;
  if (!lws || lws->type == LWTUNNEL_ENCAP_NONE || lws->type > LWTUNNEL_ENCAP_MAX) {
    kfree_skb(skb);
    return -EOPNOTSUPP;
  }
  int ret = -EOPNOTSUPP;
  rcu_read_lock();
  const struct tunnel_encap_ops *ops = encap_ops(lws->type);
  if (ops) {
    switch (which) {
    case redirect::output: if (ops->output) ret = ops->output(net, sk, skb); break;
    case redirect::xmit: if (ops->xmit) ret = ops->xmit(skb); break;
    case redirect::input: if (ops->input) ret = ops->input(skb); break;
    }
  }
  rcu_read_unlock();
  if (ret == -EOPNOTSUPP) kfree_skb(skb);
  return ret;
}

} // namespace

int lwtunnel_encap_add_ops(const struct tunnel_encap_ops *ops, unsigned int num) {
  if (num > LWTUNNEL_ENCAP_MAX) return -ERANGE;
  const struct tunnel_encap_ops *expected = nullptr;
  return __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, ops, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)
             ? 0
             : -1;
}

int lwtunnel_encap_del_ops(const struct tunnel_encap_ops *ops, unsigned int num) {
  if (num == LWTUNNEL_ENCAP_NONE || num > LWTUNNEL_ENCAP_MAX) return -ERANGE;
  const struct tunnel_encap_ops *expected = ops;
  bool ok = __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, nullptr, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED);
  synchronize_net();
  return ok ? 0 : -1;
}

int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_extended_ack *extack) {
  if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX) {
    nl_set_err_msg(extack, "Unknown lwt encapsulation type");
    return -EINVAL;
  }
  if (!encap_ops(encap_type)) {
    if (const char *suffix = module_suffix(encap_type)) {
      rtnl_unlock();
      request_module("rtnl-lwt-%s", suffix);
      rtnl_lock();
    }
  }
  if (!encap_ops(encap_type)) {
    nl_set_err_msg(extack, "lwt encapsulation type not supported");
    return -EOPNOTSUPP;
  }
  return 0;
}

int lwtunnel_valid_encap_type_attr(const void *mp, int len, struct netlink_extended_ack *extack) {
  struct entry {
    u16 len;
    u8 flags, hops;
    s32 ifindex;
  };
  static_assert(sizeof(entry) == 8, "wire format");
  const u8 *p = (const u8 *)mp;
  int rem = len;
  while (rem >= (int)sizeof(entry)) {
    struct entry e;
    __builtin_memcpy(&e, p, sizeof(e));
    if (e.len < sizeof(e) || e.len > rem) break;
    int attrlen = e.len - (int)sizeof(e);
    if (attrlen > 0) {
      const struct nlattr *at = nla_find((const struct nlattr *)(p + sizeof(e)), attrlen, 21 /* RTA_ENCAP_TYPE */);
      if (at) {
        if (nla_len(at) < (int)sizeof(u16)) {
          nl_set_err_msg(extack, "Invalid RTA_ENCAP_TYPE");
          return -EINVAL;
        }
        if (lwtunnel_valid_encap_type(nla_get_u16(at), extack)) return -EOPNOTSUPP;
      }
    }
    int step = (e.len + 3) & ~3;
    p += step;
    rem -= step;
  }
  return 0;
}

int lwtunnel_build_state(struct net_namespace *net, u16 encap_type, struct nlattr *encap, unsigned int family,
                         const void *cfg, struct tunnel_state **lws, struct netlink_extended_ack *extack) {
  if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX) {
    nl_set_err_msg_attr(extack, encap, "Unknown LWT encapsulation type");
    return -EINVAL;
  }
  int ret = -EOPNOTSUPP;
  rcu_read_lock();
  const struct tunnel_encap_ops *ops = encap_ops(encap_type);
  bool pinned = ops && ops->build_state && try_module_get(ops->owner);
  rcu_read_unlock();
  if (pinned) {
    ret = ops->build_state(net, encap, family, cfg, lws, extack);
    if (ret) module_put(ops->owner);
  } else {
    nl_set_err_msg_attr(extack, encap, "LWT encapsulation type not supported");
  }
  return ret;
}

struct tunnel_state *lwtunnel_state_alloc(int data_len) {
  auto *lws = (struct tunnel_state *)kzalloc(sizeof(struct tunnel_state) + (size_t)data_len, GFP_ATOMIC);
  if (lws) atomic_set(&lws->refcnt, 1);
  return lws;
}

void lwtstate_free(struct tunnel_state *lws) {
  const struct tunnel_encap_ops *ops = encap_ops(lws->type);
  if (ops && ops->destroy_state) {
    ops->destroy_state(lws);
    call_rcu(&lws->rcu, free_rcu);
  } else {
    kfree(lws);
  }
  if (ops) module_put(ops->owner);
}

int lwtunnel_fill_encap(struct skbuff *skb, struct tunnel_state *lws, int encap_attr, int encap_type_attr) {
  if (!lws) return 0;
  if (lws->type == LWTUNNEL_ENCAP_NONE || lws->type > LWTUNNEL_ENCAP_MAX) return 0;
  struct nlattr *nest = nla_nest_start_noflag(skb, encap_attr);
  if (!nest) return -EMSGSIZE;
  int ret = -EOPNOTSUPP;
  rcu_read_lock();
  const struct tunnel_encap_ops *ops = encap_ops(lws->type);
  if (ops && ops->fill_encap) ret = ops->fill_encap(skb, lws);
  rcu_read_unlock();
  if (ret == 0) {
    nla_nest_end(skb, nest);
    ret = nla_put_u16(skb, encap_type_attr, lws->type);
    if (ret == 0) return 0;
  }
  nla_nest_cancel(skb, nest);
  return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(struct tunnel_state *lws) {
  if (!lws || lws->type == LWTUNNEL_ENCAP_NONE || lws->type > LWTUNNEL_ENCAP_MAX) return 0;
  int ret = 0;
  rcu_read_lock();
  const struct tunnel_encap_ops *ops = encap_ops(lws->type);
  if (ops && ops->get_encap_size) ret = nla_total_size(ops->get_encap_size(lws));
  rcu_read_unlock();
  return ret;
}

int lwtunnel_cmp_encap(struct tunnel_state *a, struct tunnel_state *b) {
  if (!a && !b) return 0;
  if (!a || !b || a->type != b->type) return 1;
  if (a->type == LWTUNNEL_ENCAP_NONE || a->type > LWTUNNEL_ENCAP_MAX) return 0;
  int ret = 0;
  rcu_read_lock();
  const struct tunnel_encap_ops *ops = encap_ops(a->type);
  if (ops && ops->cmp_encap) ret = ops->cmp_encap(a, b);
  rcu_read_unlock();
  return ret;
}

int lwtunnel_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return redirect_through(skb, redirect::output, net, sk);
}

int lwtunnel_xmit(struct skbuff *skb) { return redirect_through(skb, redirect::xmit, nullptr, nullptr); }

int lwtunnel_input(struct skbuff *skb) { return redirect_through(skb, redirect::input, nullptr, nullptr); }

void lwtunnel_set_redirect(struct route_dst *dst, struct tunnel_state *lws) {
  dst->lwtstate = lws;
  if (!lws) return;
  if (lwtunnel_output_redirect(lws)) {
    lws->orig_output = dst->output;
    dst->output = lwtunnel_output;
  }
  if (lwtunnel_input_redirect(lws)) {
    lws->orig_input = dst->input;
    dst->input = lwtunnel_input;
  }
}
