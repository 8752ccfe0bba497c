// Netfilter packet queueing: the per-namespace queue handler, the queue
// entries that carry a packet and its hook state with the references they
// hold, re-routing of local packets whose addressing changed in user
// space, and the resumption of traversal on reinjection.
#include "net/netfilter_queue.h"

#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/netfilter_ipv4.h"
#include "net/netfilter_ipv6.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

void nf_register_queue_handler(struct net_namespace *net, const struct nf_queue_handler *qh) {
  struct netns_nf *nf = net_nf(net);
  WARN_ON(rcu_access_pointer(nf->queue_handler));
  rcu_assign_pointer(nf->queue_handler, qh);
}

void nf_unregister_queue_handler(struct net_namespace *net) {
  RCU_INIT_POINTER(net_nf(net)->queue_handler, nullptr);
}

void nf_queue_nf_hook_drop(struct net_namespace *net) {
  rcu_read_lock();
  const struct nf_queue_handler *qh = rcu_dereference(net_nf(net)->queue_handler);
  if (qh) qh->nf_hook_drop(net);
  rcu_read_unlock();
}

namespace {

void entry_release_refs(struct nf_queue_entry *e) {
  struct nf_hook_state *s = &e->state;
  if (s->in) dev_put(s->in);
  if (s->out) dev_put(s->out);
  if (e->physin) dev_put(e->physin);
  if (e->physout) dev_put(e->physout);
  if (s->sk) sock_put(s->sk);
}

void save_route_key(struct nf_queue_entry *e) {
  struct skbuff *skb = e->skb;
  if (e->state.pf == NFPROTO_IPV4) {
    const auto *iph = (const struct ipv4_header *)skb_network_header(skb);
    auto *rt = (struct ip_rt_info *)nf_queue_entry_reroute(e);
    rt->tos = iph->tos;
    rt->daddr = iph->daddr;
    rt->saddr = iph->saddr;
    rt->mark = skb->mark;
  } else if (e->state.pf == NFPROTO_IPV6) {
    const u8 *ip6h = skb_network_header(skb);
    auto *rt = (struct ip6_rt_info *)nf_queue_entry_reroute(e);
    memcpy(rt->daddr, ip6h + 24, 16);
    memcpy(rt->saddr, ip6h + 8, 16);
    rt->mark = skb->mark;
  }
}

// Routes a packet of local out again, through the IPv4 layer's re-route,
// when user space changed what its route depends on (IPv6 through IPv6's
// own check).
int reroute(struct nf_queue_entry *e) {
  if (e->state.pf == NFPROTO_IPV6) {
    const struct nf_ipv6_ops *v6 = __atomic_load_n(&nf_ipv6_ops, __ATOMIC_ACQUIRE);
    return v6 ? v6->reroute(e->skb, e) : 0;
  }
  if (e->state.pf != NFPROTO_IPV4 || e->state.hook != NF_INET_LOCAL_OUT) return 0;
  struct skbuff *skb = e->skb;
  const auto *iph = (const struct ipv4_header *)skb_network_header(skb);
  const auto *rt = (const struct ip_rt_info *)nf_queue_entry_reroute(e);
  if (iph->tos == rt->tos && skb->mark == rt->mark && iph->daddr == rt->daddr && iph->saddr == rt->saddr) return 0;
  return ip_route_me_harder(e->state.net, e->state.sk, skb, RTN_UNSPEC);
}

int queue_core(struct skbuff *skb, const struct nf_hook_state *state, unsigned int index, unsigned int queuenum) {
  const struct nf_queue_handler *qh = rcu_dereference(net_nf(state->net)->queue_handler);
  if (!qh) return -ESRCH;
  unsigned int route_key_size = state->pf == NFPROTO_IPV4 ? sizeof(struct ip_rt_info)
                                : state->pf == NFPROTO_IPV6 ? sizeof(struct ip6_rt_info) : 0;
  // An early-demultiplexed socket without a reference gets one for the wait.
  if (skb->sk && skb->destructor == sock_pfree) {
    if (!refcount_inc_not_zero(&skb->sk->common.refcnt)) return -ENOTCONN;
    skb->destructor = sock_efree;
  }
  struct nf_queue_entry *e = (struct nf_queue_entry *)kmalloc(sizeof(*e) + route_key_size, GFP_ATOMIC);
  if (!e) return -ENOMEM;
  // A borrowed route must outlast the wait; one being freed fails the queueing.
  if ((skb->dst_ref & SKB_DST_NOREF) && !skb_dst_force(skb)) {
    kfree(e);
    return -ENETDOWN;
  }
  memset(e, 0, sizeof(*e));
  e->skb = skb;
  e->state = *state;
  e->hook_index = index;
  e->size = (u16)(sizeof(*e) + route_key_size);
  if (!nf_queue_entry_get_refs(e)) {
    kfree(e);
    return -ENOTCONN;
  }
  if (state->hook == NF_INET_LOCAL_OUT) save_route_key(e);
  int status = qh->outfn(e, queuenum);
  if (status < 0) {
    nf_queue_entry_free(e);
    return status;
  }
  return 0;
}

} // namespace

bool nf_queue_entry_get_refs(struct nf_queue_entry *e) {
  struct nf_hook_state *s = &e->state;
  if (s->sk && !refcount_inc_not_zero(&s->sk->common.refcnt)) return false;
  if (s->in) dev_hold(s->in);
  if (s->out) dev_hold(s->out);
  if (e->physin) dev_hold(e->physin);
  if (e->physout) dev_hold(e->physout);
  return true;
}

void nf_queue_entry_free(struct nf_queue_entry *e) {
  entry_release_refs(e);
  kfree(e);
}

// 1 when the caller goes on with the next hook, else 0 (queued or freed).
int nf_queue(struct skbuff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict) {
  int ret = queue_core(skb, state, index, verdict >> NF_VERDICT_QBITS);
  if (ret < 0) {
    if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)) return 1;
    kfree_skb(skb);
  }
  return 0;
}

void nf_reinject(struct nf_queue_entry *e, unsigned int verdict) {
  struct skbuff *skb = e->skb;
  struct net_namespace *net = e->state.net;
  rcu_read_lock();
  const struct nf_hook_entries *hooks = nullptr;
  switch (e->state.pf) {
  case NFPROTO_IPV4: case NFPROTO_IPV6: case NFPROTO_BRIDGE:
    hooks = nf_hook_entries_of(net, e->state.pf, e->state.hook);
    break;
  default:
    WARN_ON_ONCE(1);
    break;
  }
  unsigned int i = e->hook_index;
  if (WARN_ON_ONCE(!hooks || i >= hooks->num_hook_entries)) {
    rcu_read_unlock();
    kfree_skb(skb);
    nf_queue_entry_free(e);
    return;
  }
  if (verdict == NF_REPEAT) verdict = hooks->hooks[i].hook(hooks->hooks[i].priv, skb, &e->state);
  if (verdict == NF_ACCEPT && reroute(e) < 0) verdict = NF_DROP;
  for (;;) {
    if (verdict == NF_ACCEPT) {
      verdict = NF_ACCEPT;
      for (i++; i < hooks->num_hook_entries; i++) {
        do {
          verdict = hooks->hooks[i].hook(hooks->hooks[i].priv, skb, &e->state);
        } while (verdict == NF_REPEAT);
        if (verdict != NF_ACCEPT) break;
      }
    }
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
      local_bh_disable();
      e->state.okfn(net, e->state.sk, skb);
      local_bh_enable();
      break;
    case NF_QUEUE:
      if (nf_queue(skb, &e->state, i, verdict) == 1) {
        verdict = NF_ACCEPT;
        continue;
      }
      break;
    case NF_STOLEN:
      break;
    default:
      kfree_skb(skb);
    }
    break;
  }
  rcu_read_unlock();
  nf_queue_entry_free(e);
}
