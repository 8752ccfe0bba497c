// Route exceptions: what this host learned about single destinations (a
// smaller path MTU, a better gateway) kept on the nexthop that serves them,
// in a table of 2048 chains made on the nexthop's first exception. Routes
// for such a destination take its values and are stored in the exception
// instead of the nexthop's own slots. Writers take one lock with bottom
// halves off; readers walk the chains under RCU.
#include "net/arp.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/lwtunnel.h"
#include "net/neighbour.h"
#include "net/nexthop.h"
#include "net/xfrm.h"
#include "net/net_ratelimit.h"
#include "net/netlink.h"
#include "nolvo/printk.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/jiffies.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "route_internal.h"

namespace {

inline constexpr unsigned int EXCEPTION_BUCKETS = 2048;
// A nexthop's table; the nexthop points at its chains. Readers may still
// walk a table that was just taken away, so it is freed after them.
struct exception_table {
  struct rcu_entry rcu;
  struct route_exception *buckets[EXCEPTION_BUCKETS];
};
DEFINE_SPINLOCK(exception_lock);
siphash_key_t exception_key;
bool exception_key_made;

struct route_exception **bucket_of(struct route_exception **table, __be32 daddr) {
  if (!exception_key_made) {
    get_random_bytes(&exception_key, sizeof(exception_key));
    exception_key_made = true;
  }
  u64 h = siphash_1u32(daddr, &exception_key);
  u32 folded = (((u32)h ^ ((u32)(h >> 32) * 0x61C88647u)) * 0x61C88647u) >> 21;
  return &table[folded];
}

int exception_generation(struct net_namespace *net) { return atomic_read(&ipv4_route_net_of(net)->fnhe_genid); }

// A route leaves its slot: on the uncached list it still sees device events.
void release_slot(struct ipv4_route **slot) {
  struct ipv4_route *rt = __atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST);
  if (rt) {
    rt_add_uncached_list(rt);
    dst_release(&rt->dst);
  }
}

// A route that carried what an exception learned goes dead on the
// blackhole device: whoever still holds it (a socket) routes again rather
// than keep a gateway or MTU the exception no longer stands for.
void kill_slot(struct ipv4_route **slot) {
  struct ipv4_route *rt = __atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST);
  if (rt) {
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
  }
}

// Unlinks an exception (lock held) and frees it after readers are done.
void exception_delete(struct route_exception **link) {
  struct route_exception *e = *link;
  __atomic_store_n(link, e->next, __ATOMIC_RELEASE);
  e->destination = 0;
  kill_slot(&e->input_route);
  kill_slot(&e->output_route);
  kfree_rcu(e, rcu);
}

void copy_into_route(const struct route_exception *e, struct ipv4_route *rt) {
  rt->path_mtu = e->path_mtu;
  rt->mtu_locked = e->mtu_locked;
  rt->dst.expires = e->expires;
  if (e->gateway) {
    rt->route_flags |= RTCF_REDIRECTED;
    rt->uses_gateway = 1;
    rt->gateway_family = 2;
    rt->gateway = e->gateway;
  }
}

void mark_obsolete(struct ipv4_route *rt) {
  if (rt) rt->dst.obsolete = DST_OBSOLETE_KILL;
}

} // namespace

struct route_exception *route_exception_find(struct fib_nh_common *nhc, __be32 daddr) {
  struct route_exception **table = __atomic_load_n(&nhc->exceptions, __ATOMIC_ACQUIRE);
  if (!table) return nullptr;
  struct route_exception **link = bucket_of(table, daddr);
  for (struct route_exception *e = __atomic_load_n(link, __ATOMIC_ACQUIRE); e;
       e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
    if (e->destination != daddr) continue;
    if (e->expires && time_after(jiffies, e->expires)) {
      spin_lock_bh(&exception_lock);
      for (struct route_exception **l = bucket_of(table, daddr); *l; l = &(*l)->next) {
        if (*l == e) {
          exception_delete(l);
          break;
        }
      }
      spin_unlock_bh(&exception_lock);
      return nullptr;
    }
    return e;
  }
  return nullptr;
}

void route_exception_update(struct net_namespace *net, struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 mtu,
                            bool lock, unsigned long expires) {
  spin_lock_bh(&exception_lock);
  struct route_exception **table = nhc->exceptions;
  if (!table) {
    auto *fresh = (struct exception_table *)kzalloc(sizeof(struct exception_table), GFP_ATOMIC);
    if (!fresh) goto out;
    table = fresh->buckets;
    __atomic_store_n(&nhc->exceptions, table, __ATOMIC_RELEASE);
  }
  {
    struct route_exception **head = bucket_of(table, daddr);
    unsigned int depth = 0;
    struct route_exception *e = *head;
    for (; e; e = e->next, depth++)
      if (e->destination == daddr) break;
    if (e) {
      e->generation = exception_generation(net);
      if (gw) e->gateway = gw;
      if (mtu) {
        e->path_mtu = mtu;
        e->mtu_locked = lock;
      }
      e->expires = expires ? expires : 1;
      if (e->input_route) copy_into_route(e, e->input_route);
      if (e->output_route) copy_into_route(e, e->output_route);
    } else {
      // Chains stay short: past 5..9 entries the oldest ones make room.
      unsigned int max_depth = 5 + get_random_u32() % 5;
      while (depth > max_depth) {
        struct route_exception **oldest = head;
        for (struct route_exception **l = head; *l; l = &(*l)->next)
          if (time_before((*l)->stamp, (*oldest)->stamp)) oldest = l;
        exception_delete(oldest);
        depth--;
      }
      e = (struct route_exception *)kzalloc(sizeof(*e), GFP_ATOMIC);
      if (!e) goto out;
      e->next = *head;
      e->generation = exception_generation(net);
      e->destination = daddr;
      e->gateway = gw;
      e->path_mtu = mtu;
      e->mtu_locked = lock;
      e->expires = expires ? expires : 1;
      __atomic_store_n(head, e, __ATOMIC_RELEASE);
      // Routes made before the exception are remade to take it.
      mark_obsolete(nhc->rt_input);
      mark_obsolete(nhc->rt_output);
    }
    e->stamp = jiffies;
  }
out:
  spin_unlock_bh(&exception_lock);
}

bool route_exception_bind(struct route_exception *e, struct ipv4_route *rt, __be32 daddr, bool store) {
  bool stored = false;
  spin_lock_bh(&exception_lock);
  if (e->destination == daddr) {
    struct net_namespace *net = dev_net(rt->dst.dev);
    if (e->generation != exception_generation(net)) {
      e->gateway = 0;
      e->path_mtu = 0;
      e->expires = 0;
      e->mtu_locked = false;
      release_slot(&e->input_route);
      release_slot(&e->output_route);
      e->generation = exception_generation(net);
    }
    copy_into_route(e, rt);
    if (!rt->gateway_family) {
      rt->gateway_family = 2;
      rt->gateway = daddr;
    }
    if (store) {
      struct ipv4_route **slot = rt->is_input ? &e->input_route : &e->output_route;
      dst_hold(&rt->dst);
      kill_slot(slot);
      __atomic_store_n(slot, rt, __ATOMIC_RELEASE);
      stored = true;
    }
    e->stamp = jiffies;
  }
  spin_unlock_bh(&exception_lock);
  return stored;
}

struct ipv4_route *route_exception_route(const struct route_exception *e, bool input) {
  return __atomic_load_n(input ? &e->input_route : &e->output_route, __ATOMIC_ACQUIRE);
}

void route_exceptions_release(struct fib_nh_common *nhc) {
  spin_lock_bh(&exception_lock);
  struct route_exception **table = nhc->exceptions;
  nhc->exceptions = nullptr;
  if (table)
    for (unsigned int i = 0; i < EXCEPTION_BUCKETS; i++)
      while (table[i]) exception_delete(&table[i]);
  spin_unlock_bh(&exception_lock);
  if (table) {
    struct exception_table *et = container_of(table, struct exception_table, buckets[0]);
    kfree_rcu(et, rcu);
  }
}

void fib_nexthop_update_exception_mtu(struct fib_nh_common *nhc, u32 orig_mtu, u32 new_mtu) {
  spin_lock_bh(&exception_lock);
  struct route_exception **table = nhc->exceptions;
  for (unsigned int i = 0; table && i < EXCEPTION_BUCKETS; i++) {
    for (struct route_exception *e = table[i]; e; e = e->next) {
      if (!e->path_mtu) continue;
      if (e->mtu_locked) {
        // A locked minimum takes a device MTU not above it, and is no longer locked.
        if (new_mtu > e->path_mtu) continue;
        e->path_mtu = new_mtu;
        e->mtu_locked = false;
      } else if (new_mtu < e->path_mtu || e->path_mtu == orig_mtu) {
        // A smaller device MTU, or one the device had when it was learned, is taken.
        e->path_mtu = new_mtu;
      } else {
        continue;
      }
      if (e->input_route) copy_into_route(e, e->input_route);
      if (e->output_route) copy_into_route(e, e->output_route);
    }
  }
  spin_unlock_bh(&exception_lock);
}

u32 fib_result_mtu(const struct fib_lookup_result *res, __be32 daddr) {
  struct fib_nh_common *nhc = res->nhc;
  struct net_device *dev = nhc->dev;
  const struct fib_info *fi = res->info;
  u32 mtu = 0;
  const u32 *m = fi && fi->metrics ? fi->metrics->metrics : nullptr;
  if (m && (READ_ONCE(inet_net_defaults(dev_net(dev))->ip_forward_use_pmtu) || (m[0] & (1u << 2)))) mtu = m[1];
  if (!mtu) {
    struct route_exception *e = route_exception_find(nhc, daddr);
    if (e && !time_after_eq(jiffies, e->expires)) mtu = e->path_mtu;
  }
  if (!mtu) mtu = dev->mtu < 65535 ? dev->mtu : 65535;
  return mtu - lwtunnel_headroom(nhc->lwtstate, mtu);
}

// A learned path MTU only ever lowers a route's; below "min_pmtu" the
// minimum is used and locked so that it is not lowered further.
void route_update_pmtu(struct ipv4_route *rt, const struct ipv4_flow_key *fl, u32 mtu) {
  if (rt->mtu_locked || (dst_metrics_ptr(&rt->dst)[0] & (1u << 2))) return;
  u32 old = ipv4_route_mtu(&rt->dst);
  if (mtu > old) return;
  bool lock = false;
  u32 min_pmtu = (u32)ip_rt_min_pmtu_value();
  if (mtu < min_pmtu) {
    lock = true;
    mtu = old < min_pmtu ? old : min_pmtu;
  } else if (rt->path_mtu == mtu && time_before(jiffies, rt->dst.expires - ip_rt_mtu_expires_value() / 2)) {
    return;
  }
  struct net_namespace *net = dev_net(rt->dst.dev);
  // The flow's own lookup: rules may choose its table by source, mark or owner.
  struct fib_flow_key key = fib_flow_key_of(fl);
  struct fib_lookup_result res;
  rcu_read_lock();
  if (!fib_lookup(net, &key, &res, 0)) {
    struct ipv4_flow_key f = *fl;
    fib_choose_path(net, &res, &f, nullptr);
    route_exception_update(net, res.nhc, fl->destination, 0, mtu, lock,
                           jiffies + (unsigned long)ip_rt_mtu_expires_value());
  }
  rcu_read_unlock();
}

void ipv4_route_update_pmtu_op(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu, bool confirm) {
  struct ipv4_route *rt = (struct ipv4_route *)dst;
  struct ipv4_flow_key fl = {};
  if (skb) {
    const struct ipv4_header *iph = ip_hdr(skb);
    // A packet met on a bridge port names no output interface of this host's.
    int oif = skb->dev && !(skb->dev->priv_flags & IFF_BRIDGE_PORT) ? skb->dev->ifindex : 0;
    ipv4_build_flow_key(dev_net(dst->dev), &fl, nullptr, iph, oif, (u8)(iph->tos & 0x1e), iph->protocol, skb->mark,
                        0);
  } else if (sk) {
    // The socket's flow goes to its source route's first hop when it has one.
    struct ipv4_header h = {};
    rcu_read_lock();
    const auto *opt = (const struct ip_option_info *)rcu_dereference(inet_sk(sk)->ip_options);
    h.daddr = opt && opt->srr_at ? opt->first_hop : inet_daddr(sk);
    rcu_read_unlock();
    h.saddr = inet_rcv_saddr(sk);
    ipv4_build_flow_key(sock_net(sk), &fl, sk, &h, 0, 0, 0, 0,
                        inet_sk(sk)->transparent || inet_sk(sk)->hdrincl ? FLOWI_ANY_SOURCE : 0);
  } else {
    return;
  }
  route_update_pmtu(rt, &fl, mtu);
}

void ipv4_update_pmtu(struct skbuff *skb, struct net_namespace *net, u32 mtu, int oif, u8 protocol) {
  const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
  struct ipv4_flow_key fl = {};
  // With "fwmark_reflect" the error's mark stands for the flow's.
  u32 mark = icmp_settings(net)->fwmark_reflect ? skb->mark : 0;
  ipv4_build_flow_key(net, &fl, nullptr, iph, oif, iph->tos, protocol, mark, 0);
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
  if (IS_ERR(rt)) return;
  route_update_pmtu(rt, &fl, mtu);
  ip_rt_put(rt);
}

namespace {

// The flow of a socket's packets toward the quoted header's destination.
void socket_flow(struct ipv4_flow_key *fl, struct sock *sk, const struct ipv4_header *iph) {
  struct ipv4_header h = *iph;
  if (!h.saddr) h.saddr = inet_rcv_saddr(sk);
  ipv4_build_flow_key(sock_net(sk), fl, sk, &h, 0, 0, 0, 0,
                      inet_sk(sk)->transparent || inet_sk(sk)->hdrincl ? FLOWI_ANY_SOURCE : 0);
}

// A learned path MTU for the plain route a socket's route ends in (an IPsec
// bundle's path, else the route itself).
void update_path_pmtu(struct route_dst *dst, const struct ipv4_flow_key *fl, u32 mtu) {
  struct route_dst *path = dst_xfrm(dst) ? xfrm_dst_of(dst)->path : dst;
  if (path && path->ops->family == 2) route_update_pmtu((struct ipv4_route *)path, fl, mtu);
}

// The same for an error about the socket's packet: a socket without a mark
// takes the error's when "fwmark_reflect" is on.
void socket_error_flow(struct ipv4_flow_key *fl, struct sock *sk, const struct skbuff *skb) {
  socket_flow(fl, sk, (const struct ipv4_header *)skb->data);
  if (!fl->mark && icmp_settings(sock_net(sk))->fwmark_reflect) fl->mark = skb->mark;
}

} // namespace

// A socket learns a path MTU from an ICMP error (the quoted header at the
// packet's data): its cached route is updated, or remade when the update
// left it stale, and a fresh lookup is made when it has none.
void ipv4_sk_update_pmtu(struct skbuff *skb, struct sock *sk, u32 mtu) {
  struct inet_sock *inet = inet_sk(sk);
  if (inet->pmtu_mode == 4 || inet->pmtu_mode == 5) return;
  struct net_namespace *net = sock_net(sk);
  struct ipv4_flow_key fl;
  // Errors arrive in the receive softirq: the socket's spin lock is taken,
  // never the owner lock, which may sleep; a socket a process owns only
  // has the route of its flow updated.
  spin_lock_bh(&sk->owner_lock.slock);
  bool owned = sock_owned_by_user(sk);
  struct route_dst *odst = sk_dst_get(sk);
  if (owned || !odst) {
    socket_error_flow(&fl, sk, skb);
    struct ipv4_route *rt = ip_route_output_flow(net, &fl, sk);
    if (!IS_ERR(rt)) {
      update_path_pmtu(&rt->dst, &fl, mtu);
      ip_rt_put(rt);
    }
  } else {
    struct ipv4_route *rt = (struct ipv4_route *)odst;
    bool fresh = false;
    socket_error_flow(&fl, sk, skb);
    if (odst->obsolete && !odst->ops->check(odst, 0)) {
      rt = ip_route_output_flow(net, &fl, sk);
      if (IS_ERR(rt)) goto out;
      fresh = true;
    }
    update_path_pmtu(&rt->dst, &fl, mtu);
    if (rt->dst.obsolete && !rt->dst.ops->check(&rt->dst, 0)) {
      if (fresh) ip_rt_put(rt);
      rt = ip_route_output_flow(net, &fl, sk);
      if (IS_ERR(rt)) goto out;
      fresh = true;
    }
    if (fresh) sk_dst_set(sk, &rt->dst);
  }
out:
  spin_unlock_bh(&sk->owner_lock.slock);
  dst_release(odst);
}

// An ICMP redirect (the packet's transport header; the quoted header at its
// data) naming a better gateway for the flow of route rt. Taken only from
// the route's current gateway, toward an address on the same link (or any
// unicast one on shared media; with "secure_redirects" only a known
// gateway), and once the new gateway's link address is known.
void route_apply_redirect(struct ipv4_route *rt, struct skbuff *skb, const struct ipv4_flow_key *fl, bool invalidate) {
  const auto *icmph = (const struct icmp_header *)skb_transport_header(skb);
  const auto *quoted = (const struct ipv4_header *)skb->data;
  __be32 new_gw = icmph->un.gateway, old_gw = ip_hdr(skb)->saddr;
  struct net_device *dev = skb->dev;
  if ((icmph->code & 7) > 3) return;
  if (rt->gateway_family != 2 || rt->gateway != old_gw) return;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return;
  struct net_namespace *net = dev_net(dev);
  bool accept = in_dev_forwarding(in_dev) ? in_dev_both(in_dev, DEVCONF_ACCEPT_REDIRECTS)
                                          : in_dev_any(in_dev, DEVCONF_ACCEPT_REDIRECTS);
  bool ok = new_gw != old_gw && accept && !ipv4_is_multicast(new_gw) && !ipv4_is_lbcast(new_gw) &&
            !ipv4_is_zeronet(new_gw);
  if (ok && !in_dev_any(in_dev, DEVCONF_SHARED_MEDIA)) {
    if (!address_on_link(in_dev, new_gw, old_gw)) ok = false;
    else if (in_dev_any(in_dev, DEVCONF_SECURE_REDIRECTS) && fib_check_default_gateway(new_gw, dev)) ok = false;
  } else if (ok && inet_addr_type(net, new_gw) != RTN_UNICAST) {
    ok = false;
  }
  if (!ok) {
    if (in_dev_any(in_dev, DEVCONF_LOG_MARTIANS) && net_ratelimit())
      pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &old_gw,
              dev->name, &new_gw, &quoted->saddr, &quoted->daddr);
    return;
  }
  struct neighbour *n = ipv4_neigh_for_nexthop(rt->dst.dev, new_gw);
  if (IS_ERR_OR_NULL(n)) return;
  if (!(READ_ONCE(n->state) & NUD_VALID)) {
    neigh_event_send(n, nullptr);
  } else {
    struct fib_flow_key key = fib_flow_key_of(fl);
    struct fib_lookup_result res;
    rcu_read_lock();
    if (!fib_lookup(net, &key, &res, 0)) {
      struct ipv4_flow_key f = *fl;
      fib_choose_path(net, &res, &f, nullptr);
      route_exception_update(net, res.nhc, fl->destination, new_gw, 0, false,
                             jiffies + (unsigned long)ip_rt_gc_timeout_value());
    }
    rcu_read_unlock();
    if (invalidate) rt->dst.obsolete = DST_OBSOLETE_KILL;
    call_netevent_notifiers(NETEVENT_REDIRECT, &rt->dst);
  }
  neigh_release(n);
}

void ipv4_route_redirect_op(struct route_dst *dst, struct sock *sk, struct skbuff *skb) {
  struct ipv4_flow_key fl;
  const auto *iph = (const struct ipv4_header *)skb->data;
  if (sk) socket_flow(&fl, sk, iph);
  else ipv4_build_flow_key(dev_net(skb->dev), &fl, nullptr, iph, skb->dev->ifindex, (u8)(iph->tos & 0x1c),
                           iph->protocol, skb->mark, 0);
  route_apply_redirect((struct ipv4_route *)dst, skb, &fl, true);
}

void ipv4_redirect(struct skbuff *skb, struct net_namespace *net, int oif, u8 protocol) {
  const auto *iph = (const struct ipv4_header *)skb->data;
  struct ipv4_flow_key fl;
  ipv4_build_flow_key(net, &fl, nullptr, iph, oif, iph->tos, protocol, 0, 0);
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
  if (IS_ERR(rt)) return;
  route_apply_redirect(rt, skb, &fl, false);
  ip_rt_put(rt);
}

void ipv4_sk_redirect(struct skbuff *skb, struct sock *sk) {
  struct ipv4_flow_key fl;
  socket_flow(&fl, sk, (const struct ipv4_header *)skb->data);
  struct ipv4_route *rt = ip_route_output_key_hash(sock_net(sk), &fl, nullptr);
  if (IS_ERR(rt)) return;
  route_apply_redirect(rt, skb, &fl, false);
  ip_rt_put(rt);
}

// Reports the live exceptions of a route record's paths that hold a route,
// counting each in *index; those below start were sent by an earlier call.
int route_exception_dump(struct skbuff *skb, struct netlink_dump_cb *cb, u32 table_id, struct fib_info *fi,
                         int *index, int start, unsigned int flags) {
  struct net_namespace *net = fi->net;
  int genid = exception_generation(net);
  int err = 0;
  rcu_read_lock();
  // The paths of a nexthop object (a group's members) or the record's own.
  int paths = fib_info_num_path(fi);
  for (int i = 0; i < paths && !err; i++) {
    struct fib_nh_common *nhc = fib_info_nhc(fi, i);
    if (nhc->flags & RTNH_F_DEAD) continue;
    struct route_exception **table = __atomic_load_n(&nhc->exceptions, __ATOMIC_ACQUIRE);
    for (unsigned int b = 0; table && b < EXCEPTION_BUCKETS && !err; b++) {
      for (struct route_exception *e = __atomic_load_n(&table[b], __ATOMIC_ACQUIRE); e;
           e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
        if (e->generation != genid) continue;
        if (e->expires && time_after(jiffies, e->expires)) continue;
        if (*index < start) {
          (*index)++;
          continue;
        }
        struct ipv4_route *rt = e->input_route ? e->input_route : e->output_route;
        if (rt) {
          err = ip_route_fill_info(net, e->destination, 0, rt, table_id, nullptr, skb,
                                   netlink_cb_of(cb->skb)->port, cb->nlh->seq, flags);
          if (err) break;
        }
        (*index)++;
      }
    }
  }
  rcu_read_unlock();
  return err;
}
