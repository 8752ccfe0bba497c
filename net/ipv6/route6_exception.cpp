// IPv6 route exceptions: a cached route per destination (and source, for
// source-specific entries) kept in a 1024-bucket hash table that hangs off
// a next hop. Path-MTU reports lower a destination's MTU through one;
// redirects point a destination at a better first hop through one.
// Lookups consult the table before they hand out the entry's own copy.
#include "net/l3mdev.h"
#include "net/lwtunnel.h"
#include "net/route6_exception.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/nexthop.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/siphash.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "route6_internal.h"

namespace {

// Serialises insertion, removal, flushing, aging and MTU updates of every table.
DEFINE_SPINLOCK(rt6_exception_lock);

constexpr unsigned long BUCKET_FLUSHED = 0x1;
constexpr int MTU_INDEX = 1, LOCK_INDEX = 0;  // metric 2 (path MTU) and metric 1 (lock bits)
constexpr u32 MTU_LOCK_BIT = 1u << 2;
constexpr u32 MAX_MTU = 65575;

siphash_key_t bucket_key;
bool bucket_key_ready;

struct rt6_exception_bucket *bucket_of(const struct fib6_nh *nh) {
  return (struct rt6_exception_bucket *)((unsigned long)READ_ONCE(nh->exception_bucket) & ~BUCKET_FLUSHED);
}
bool bucket_flushed(const struct fib6_nh *nh) { return (unsigned long)nh->exception_bucket & BUCKET_FLUSHED; }

unsigned int hash_key(const struct in6_addr *dst, const struct in6_addr *src) {
  if (!bucket_key_ready) {
    get_random_bytes(&bucket_key, sizeof(bucket_key));
    bucket_key_ready = true;
  }
  struct {
    struct in6_addr dst;
    struct in6_addr src;
  } block = {*dst, src ? *src : in6addr_any};
  static_assert(sizeof(block) == 32);
  u64 h = __siphash_unaligned(&block, sizeof(block), &bucket_key);
  u32 folded = (u32)h ^ ((u32)(h >> 32) * 0x61C88647u);
  return (folded * 0x61C88647u) >> (32 - RT6_EXCEPTION_BUCKET_SHIFT);
}

bool record_matches(const struct rt6_exception_record *r, const struct in6_addr *dst, const struct in6_addr *src) {
  if (!ipv6_addr_equal(&r->rt6i->dst_key.addr, dst)) return false;
  return !src || ipv6_addr_equal(&r->rt6i->src_key.addr, src);
}

struct rt6_exception_record *find_locked(struct rt6_exception_bucket *b, const struct in6_addr *dst,
                                         const struct in6_addr *src) {
  struct rt6_exception_record *r;
  hlist_for_each_entry(r, &b->chain, hlist) if (record_matches(r, dst, src)) return r;
  return nullptr;
}

struct net_namespace *record_net(const struct rt6_exception_record *r) {
  const struct net_device *dev = r->rt6i->dst.dev;
  return dev ? dev_net(dev) : &init_net;
}

void remove_locked(struct rt6_exception_bucket *b, struct rt6_exception_record *r) {
  struct rt6_entry *rt = r->rt6i;
  struct ipv6_netns_state *s = ipv6_net(record_net(r));
  if (s->rt6_stats->cached_routes) s->rt6_stats->cached_routes--;
  struct fib6_info *from = __atomic_exchange_n(&rt->from, (struct fib6_info *)nullptr, __ATOMIC_SEQ_CST);
  fib6_info_release(from);
  dst_dev_put(&rt->dst);
  __hlist_del(&r->hlist);
  dst_release(&rt->dst);
  kfree_rcu(r, rcu);
  if (WARN_ON(b->depth <= 0)) return;
  b->depth--;
}

void remove_oldest_locked(struct rt6_exception_bucket *b) {
  struct rt6_exception_record *r, *oldest = nullptr;
  // The chain runs newest first, so among equal stamps the last one is the oldest.
  hlist_for_each_entry(r, &b->chain, hlist) if (!oldest || !time_after(r->stamp, oldest->stamp)) oldest = r;
  if (oldest) remove_locked(b, oldest);
}

bool route_expired(const struct rt6_entry *rt) {
  if (rt->route_flags & RTF6_EXPIRES) return time_after(jiffies, rt->dst.expires);
  const struct fib6_info *from = rt->from;
  return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK ||
         (from && (from->flags & RTF6_EXPIRES) && time_after(jiffies, from->expiry));
}

u32 route_mtu_metric(const struct rt6_entry *rt) { return dst_metrics_ptr(&rt->dst)[MTU_INDEX]; }

u32 device_mtu(const struct net_device *dev) {
  const struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  u32 mtu = idev ? (u32)idev->cnf.mtu : IPV6_MIN_MTU;
  return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

// The entry's MTU: its MTU metric, else the device's IPv6 MTU; at most
// 65575, less the headroom of the next hop's tunnel.
u32 entry_mtu(const struct fib6_lookup_result *res) {
  u32 mtu = res->f6i->metrics->metrics[MTU_INDEX];
  if (!mtu) mtu = device_mtu(res->nh->dev);
  if (mtu > MAX_MTU) mtu = MAX_MTU;
  return mtu - lwtunnel_headroom(res->nh->lwtstate, mtu);
}

// Writes the route's path-MTU metric, giving the route a private metrics block first.
bool set_mtu_metric(struct rt6_entry *rt, u32 mtu) {
  unsigned long old = rt->dst.metrics;
  if (old & DST_METRICS_READ_ONLY) {
    auto *p = (struct dst_metrics *)kmalloc(sizeof(struct dst_metrics), GFP_ATOMIC);
    if (!p) return false;
    memcpy(p->metrics, (const void *)(old & ~DST_METRICS_FLAGS), sizeof(p->metrics));
    refcount_set(&p->refcnt, 1);
    rt->dst.metrics = (unsigned long)p | DST_METRICS_REFCOUNTED;
    if (old & DST_METRICS_REFCOUNTED) {
      auto *o = (struct dst_metrics *)(old & ~DST_METRICS_FLAGS);
      if (refcount_dec_and_test(&o->refcnt)) kfree(o);
    }
  }
  dst_metrics_ptr(&rt->dst)[MTU_INDEX] = mtu;
  return true;
}

void set_expires(struct rt6_entry *rt, unsigned long timeout) {
  if (!(rt->route_flags & RTF6_EXPIRES)) {
    rt->dst.expires = rt->from && (rt->from->flags & RTF6_EXPIRES) ? rt->from->expiry : 0;
    rt->route_flags |= RTF6_EXPIRES;
  }
  unsigned long expires = jiffies + timeout;
  if (!expires) expires = 1;
  if (!rt->dst.expires || time_before(expires, rt->dst.expires)) rt->dst.expires = expires;
}

// Lowers one route's MTU: the metric, MODIFIED and the learned-MTU lifetime.
void do_update_pmtu(struct rt6_entry *rt, u32 mtu) {
  struct net_namespace *net = rt->dst.dev ? dev_net(rt->dst.dev) : &init_net;
  if (!set_mtu_metric(rt, mtu)) return;
  rt->route_flags |= RTF6_MODIFIED;
  set_expires(rt, (unsigned long)ipv6_net(net)->ip6_rt_mtu_expires);
}

// A route that keeps a learned MTU itself instead of through a new exception.
bool updates_in_place(const struct rt6_entry *rt) {
  return (rt->route_flags & RTF6_CACHE) || (!(rt->route_flags & RTF6_PCPU) && !rt->from);
}

struct member_match {
  const struct net_device *dev;
  const struct in6_addr *gw;
  struct fib6_nh *nh;
};

int match_member(struct fib6_nh *nh, void *arg) {
  auto *m = (struct member_match *)arg;
  if (nh->dev != m->dev || (nh->gw_family && !ipv6_addr_equal(&nh->gw, m->gw))) return 0;
  m->nh = nh;
  return 1;
}

// The next hop of the entry a route was made through: the entry's own, or
// the member of its object whose device and gateway are the route's (null
// when none is).
struct fib6_nh *route_nh(struct fib6_info *from, const struct rt6_entry *rt) {
  if (!from->nexthop_obj) return (from->bits & FIB6_HAS_NH) ? &from->nh[0] : nullptr;
  struct member_match m = {rt->dst.dev, &rt->gateway, nullptr};
  nexthop_for_each_fib6_nh(from->nexthop_obj, match_member, &m);
  return m.nh;
}

void refresh_stamp(struct rt6_entry *rt) {
  struct fib6_info *from = rt->from;
  if (!from) return;
  struct fib6_nh *nh = route_nh(from, rt);
  if (!nh) return;
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(nh);
  if (t) {
    const struct in6_addr *src = from->src.plen ? &rt->src_key.addr : nullptr;
    struct rt6_exception_bucket *b = &t[hash_key(&rt->dst_key.addr, src)];
    struct rt6_exception_record *r = find_locked(b, &rt->dst_key.addr, src);
    if (r) r->stamp = jiffies;
  }
  spin_unlock_bh(&rt6_exception_lock);
}

} // namespace

unsigned int rt6_exception_bucket_index(const struct in6_addr *daddr, const struct in6_addr *saddr) {
  return hash_key(daddr, saddr);
}

int rt6_exception_bucket_depth(const struct fib6_nh *nh, const struct in6_addr *daddr, const struct in6_addr *saddr) {
  struct rt6_exception_bucket *t = bucket_of(nh);
  return t ? t[hash_key(daddr, saddr)].depth : 0;
}

int rt6_exception_insert(struct rt6_entry *nrt, const struct fib6_lookup_result *res) {
  struct fib6_info *f6i = res->f6i;
  struct fib6_nh *nh = res->nh;
  struct net_namespace *net = nrt->dst.dev ? dev_net(nrt->dst.dev) : &init_net;
  int err = 0;
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(nh);
  if (bucket_flushed(nh)) {
    err = -EINVAL;
    goto out;
  }
  if (!t) {
    t = (struct rt6_exception_bucket *)kzalloc(RT6_EXCEPTION_BUCKETS * sizeof(*t), GFP_ATOMIC);
    if (!t) {
      err = -ENOMEM;
      goto out;
    }
    WRITE_ONCE(nh->exception_bucket, (void *)t);
  }
  {
    const struct in6_addr *src = f6i->src.plen ? &nrt->src_key.addr : nullptr;
    // An exception never raises the MTU above the entry's.
    if (route_mtu_metric(nrt) >= entry_mtu(res)) {
      err = -EINVAL;
      goto out;
    }
    struct rt6_exception_bucket *b = &t[hash_key(&nrt->dst_key.addr, src)];
    struct rt6_exception_record *old = find_locked(b, &nrt->dst_key.addr, src);
    if (old) remove_locked(b, old);
    auto *r = (struct rt6_exception_record *)kzalloc(sizeof(struct rt6_exception_record), GFP_ATOMIC);
    if (!r) {
      err = -ENOMEM;
      goto out;
    }
    r->rt6i = nrt;
    r->stamp = jiffies;
    hlist_add_head(&r->hlist, &b->chain);
    b->depth++;
    ipv6_net(net)->rt6_stats->cached_routes++;
    int limit = RT6_EXCEPTION_DEPTH_BASE + (int)(get_random_u32() % 5);
    while (b->depth > limit) remove_oldest_locked(b);
  }
out:
  spin_unlock_bh(&rt6_exception_lock);
  if (!err) {
    // Cached copies of the entry fail their next check and look again.
    rcu_read_lock();
    fib6_stamp_node_serial(net, f6i);
    rcu_read_unlock();
    fib6_gc_arm(net);
  }
  return err;
}

struct rt6_entry *rt6_exception_lookup(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                                       const struct in6_addr *saddr) {
  if (!res->nh) return nullptr;
  struct rt6_exception_bucket *t = bucket_of(res->nh);
  if (!t) return nullptr;
  const struct in6_addr *src = res->f6i->src.plen ? saddr : nullptr;
  for (int pass = 0; pass < 2; pass++) {
    struct rt6_exception_bucket *b = &t[hash_key(daddr, src)];
    struct rt6_exception_record *r;
    hlist_for_each_entry(r, &b->chain, hlist) {
      if (record_matches(r, daddr, src) && !route_expired(r->rt6i)) return r->rt6i;
    }
    // Nothing for the given source: once more keyed by the entry's own source prefix.
    if (!src || !res->f6i->src.plen || ipv6_addr_equal(src, &res->f6i->src.addr)) break;
    src = &res->f6i->src.addr;
  }
  return nullptr;
}

int rt6_exception_remove_route(struct rt6_entry *rt) {
  struct fib6_info *from = rt->from;
  if (!from || !(rt->route_flags & RTF6_CACHE)) return -EINVAL;
  struct fib6_nh *nh = route_nh(from, rt);
  if (!nh) return -EINVAL;
  int err = -ENOENT;
  spin_lock_bh(&rt6_exception_lock);
  // A next hop without a table holds no exception: -ENOENT as for one not found.
  if (struct rt6_exception_bucket *t = bucket_of(nh)) {
    const struct in6_addr *src = from->src.plen ? &rt->src_key.addr : nullptr;
    struct rt6_exception_bucket *b = &t[hash_key(&rt->dst_key.addr, src)];
    struct rt6_exception_record *r = find_locked(b, &rt->dst_key.addr, src);
    if (r && r->rt6i == rt) {
      remove_locked(b, r);
      err = 0;
    }
  }
  spin_unlock_bh(&rt6_exception_lock);
  return err;
}

void fib6_nh_exceptions_flush(struct fib6_nh *nh, struct fib6_info *f6i) {
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(nh);
  if (t) {
    for (unsigned int i = 0; i < RT6_EXCEPTION_BUCKETS; i++) {
      struct rt6_exception_record *r;
      struct hlist_node *next;
      for (struct hlist_node *n = t[i].chain.first; n; n = next) {
        next = n->next;
        r = hlist_entry(n, struct rt6_exception_record, hlist);
        if (!f6i || r->rt6i->from == f6i) remove_locked(&t[i], r);
      }
    }
  }
  // The next hop is going away: no new exceptions.
  if (!f6i) WRITE_ONCE(nh->exception_bucket, (void *)((unsigned long)t | BUCKET_FLUSHED));
  spin_unlock_bh(&rt6_exception_lock);
}

namespace {

// An object's next hops are shared: only the exceptions made through f6i go.
int flush_member(struct fib6_nh *nh, void *f6i) {
  fib6_nh_exceptions_flush(nh, (struct fib6_info *)f6i);
  return 0;
}

struct age_args {
  struct fib6_expiry_args *args;
  unsigned long now;
};

int age_member(struct fib6_nh *nh, void *arg) {
  auto *a = (struct age_args *)arg;
  fib6_nh_exceptions_age(nh, a->args, a->now);
  return 0;
}

} // namespace

void rt6_exceptions_flush(struct fib6_info *f6i) {
  if (f6i->nexthop_obj) nexthop_for_each_fib6_nh(f6i->nexthop_obj, flush_member, f6i);
  else if (f6i->bits & FIB6_HAS_NH) fib6_nh_exceptions_flush(&f6i->nh[0], nullptr);
}

void fib6_nh_exceptions_free(struct fib6_nh *nh) {
  struct rt6_exception_bucket *t = bucket_of(nh);
  nh->exception_bucket = nullptr;
  kfree(t);
}

void fib6_nh_exceptions_age(struct fib6_nh *nh, struct fib6_expiry_args *args, unsigned long now) {
  if (!bucket_of(nh)) return;
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(nh);
  for (unsigned int i = 0; t && i < RT6_EXCEPTION_BUCKETS; i++) {
    struct hlist_node *next;
    for (struct hlist_node *n = t[i].chain.first; n; n = next) {
      next = n->next;
      auto *r = hlist_entry(n, struct rt6_exception_record, hlist);
      struct rt6_entry *rt = r->rt6i;
      if (!(rt->route_flags & RTF6_EXPIRES)) {
        if (time_after_eq(now, rt->dst.last_used + (unsigned long)args->timeout)) {
          remove_locked(&t[i], r);
          continue;
        }
      } else if (time_after(now, rt->dst.expires)) {
        remove_locked(&t[i], r);
        continue;
      }
      if (rt->route_flags & RTF6_GATEWAY) {
        struct neighbour *neigh = rt->dst.dev ? neigh_lookup(&nd_tbl, &rt->gateway, rt->dst.dev) : nullptr;
        bool router = neigh && (neigh->flags & NTF_ROUTER);
        if (neigh) neigh_release(neigh);
        if (!router) {
          remove_locked(&t[i], r);
          continue;
        }
      }
      args->more++;
    }
  }
  spin_unlock_bh(&rt6_exception_lock);
}

void rt6_exceptions_age(struct fib6_info *f6i, struct fib6_expiry_args *args, unsigned long now) {
  if (f6i->nexthop_obj) {
    struct age_args a = {args, now};
    nexthop_for_each_fib6_nh(f6i->nexthop_obj, age_member, &a);
  } else if (f6i->bits & FIB6_HAS_NH) {
    fib6_nh_exceptions_age(&f6i->nh[0], args, now);
  }
}

void rt6_exceptions_set_mtu(struct fib6_nh *nh, struct net_device *dev, u32 mtu, u32 old_dev_mtu) {
  if (nh->dev != dev || !bucket_of(nh)) return;
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(nh);
  for (unsigned int i = 0; t && i < RT6_EXCEPTION_BUCKETS; i++) {
    struct rt6_exception_record *r;
    hlist_for_each_entry(r, &t[i].chain, hlist) {
      u32 cur = route_mtu_metric(r->rt6i);
      if (cur && (cur >= mtu || cur == old_dev_mtu)) set_mtu_metric(r->rt6i, mtu);
    }
  }
  spin_unlock_bh(&rt6_exception_lock);
}

void rt6_exceptions_clean_gateway(struct fib6_info *f6i, const struct in6_addr *gw) {
  if (!(f6i->bits & FIB6_HAS_NH) || !bucket_of(&f6i->nh[0])) return;
  spin_lock_bh(&rt6_exception_lock);
  struct rt6_exception_bucket *t = bucket_of(&f6i->nh[0]);
  for (unsigned int i = 0; t && i < RT6_EXCEPTION_BUCKETS; i++) {
    struct hlist_node *next;
    for (struct hlist_node *n = t[i].chain.first; n; n = next) {
      next = n->next;
      auto *r = hlist_entry(n, struct rt6_exception_record, hlist);
      u32 fl = r->rt6i->route_flags;
      if ((fl & (RTF6_CACHE | RTF6_GATEWAY)) == (RTF6_CACHE | RTF6_GATEWAY) && ipv6_addr_equal(gw, &r->rt6i->gateway))
        remove_locked(&t[i], r);
    }
  }
  spin_unlock_bh(&rt6_exception_lock);
}

void rt6_prefsrc_clear(struct fib6_info *rt) {
  spin_lock_bh(&rt6_exception_lock);
  rt->prefsrc.plen = 0;
  spin_unlock_bh(&rt6_exception_lock);
}

u32 ip6_mtu_of_result(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                      const struct in6_addr *saddr) {
  const struct fib6_info *f6i = res->f6i;
  u32 mtu = 0;
  if (f6i->metrics->metrics[LOCK_INDEX] & MTU_LOCK_BIT) mtu = f6i->metrics->metrics[MTU_INDEX];
  if (!mtu) {
    rcu_read_lock();
    struct rt6_entry *rt = rt6_exception_lookup(res, daddr, saddr);
    if (rt) mtu = route_mtu_metric(rt);
    rcu_read_unlock();
  }
  if (!mtu) mtu = device_mtu(res->nh ? res->nh->dev : nullptr);
  if (mtu > MAX_MTU) mtu = MAX_MTU;
  return mtu - lwtunnel_headroom(res->nh ? res->nh->lwtstate : nullptr, mtu);
}

// ---- path MTU ------------------------------------------------------------------------------------

void ip6_route_update_pmtu_core(struct route_dst *dst, const struct sock *sk, const u8 *iph, u32 mtu,
                                bool confirm_neigh) {
  struct rt6_entry *rt = rt6_of(dst);
  const struct in6_addr *daddr = nullptr, *saddr = nullptr;
  struct in6_addr d, s;
  if (iph) {
    memcpy(&d, iph + 24, 16);
    memcpy(&s, iph + 8, 16);
    daddr = &d;
    saddr = &s;
  } else if (sk) {
    memcpy(&d, sk->common.v6_dest_addr, 16);
    daddr = &d;
    saddr = &inet6_sk(sk)->tx_saddr;
  }
  if (confirm_neigh && daddr && dst->ops->confirm_neigh) dst->ops->confirm_neigh(dst, daddr);
  if (mtu < IPV6_MIN_MTU || mtu >= dst->ops->mtu(dst)) return;
  if (updates_in_place(rt)) {
    do_update_pmtu(rt, mtu);
    if (rt->route_flags & RTF6_CACHE) refresh_stamp(rt);
    return;
  }
  if (!daddr) return;
  rcu_read_lock();
  struct fib6_info *from = rcu_dereference(rt->from);
  struct fib6_nh *nh = from ? route_nh(from, rt) : nullptr;
  if (!nh) {
    rcu_read_unlock();
    return;
  }
  struct fib6_lookup_result res = {nh, from, from->flags, from->type};
  struct rt6_entry *nrt = ip6_route_cache_alloc(&res, daddr, saddr);
  if (nrt) {
    do_update_pmtu(nrt, mtu);
    if (rt6_exception_insert(nrt, &res)) dst_release_immediate(&nrt->dst);
  }
  rcu_read_unlock();
}

void ip6_update_pmtu(struct skbuff *skb, struct net_namespace *net, __be32 mtu, int oif, u32 mark, u32 uid) {
  const u8 *iph = skb->data;
  struct flowi6 fl6 = {};
  fl6.oif = oif;
  fl6.mark = mark ? mark : (ipv6_net(net)->fwmark_reflect ? skb->mark : 0);
  memcpy(&fl6.daddr, iph + 24, 16);
  memcpy(&fl6.saddr, iph + 8, 16);
  memcpy(&fl6.flowlabel, iph, 4);
  fl6.flowlabel &= __builtin_bswap32(0x0fffffff);
  fl6.uid = uid;
  struct route_dst *dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  if (!dst->error) ip6_route_update_pmtu_core(dst, nullptr, iph, __builtin_bswap32(mtu), true);
  dst_release(dst);
}

void ip6_sk_update_pmtu(struct skbuff *skb, struct sock *sk, __be32 mtu) {
  int oif = sk->common.bound_ifindex;
  if (!oif && skb->dev) {
    // An unbound socket: the L3 master of the device the error came in on.
    rcu_read_lock();
    oif = l3mdev_master_ifindex_rcu(skb->dev);
    rcu_read_unlock();
  }
  ip6_update_pmtu(skb, sock_net(sk), mtu, oif, sk->mark, sk->uid);
  struct route_dst *dst = __sk_dst_get(sk);
  if (!dst || !dst->obsolete || !dst->ops->check || dst->ops->check(dst, inet6_sk(sk)->route_cookie)) return;
  spin_lock_bh(&sk->owner_lock.slock);
  struct in6_addr peer;
  memcpy(&peer, sk->common.v6_dest_addr, 16);
  if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(&peer)) dgram_route_refresh(sk, false);
  spin_unlock_bh(&sk->owner_lock.slock);
}

// ---- redirects -------------------------------------------------------------------------------------

namespace {

struct redirect_flow {
  struct flowi6 fl6;
  struct in6_addr gateway;
};

// Whether nh is a live gateway next hop on the output interface that the
// redirect's sender may speak for: it is that gateway, or an exception for
// this destination goes through it (*exc then names that exception).
bool redirect_nh_ok(const struct fib6_lookup_result *res, const struct redirect_flow *rf,
                    struct rt6_entry **exc) {
  const struct fib6_nh *nh = res->nh;
  if ((nh->flags & RTNH6_F_DEAD) || !nh->gw_family) return false;
  if (rf->fl6.oif != (nh->dev ? nh->dev->ifindex : 0)) return false;
  struct rt6_entry *rt = rt6_exception_lookup(res, &rf->fl6.daddr, &rf->fl6.saddr);
  if (rt && (rt->route_flags & RTF6_GATEWAY) && ipv6_addr_equal(&rf->gateway, &rt->gateway)) {
    *exc = rt;
    return true;
  }
  return ipv6_addr_equal(&rf->gateway, &nh->gw);
}

// One entry's next hops as the redirect sees them: the entry's own, or each
// member of its object (none on a blackhole object).
struct redirect_member_walk {
  struct fib6_info *f6i;
  const struct redirect_flow *rf;
  struct rt6_entry **exc;
  struct fib6_lookup_result *res;
};

int redirect_member_ok(struct fib6_nh *nh, void *arg) {
  auto *w = (struct redirect_member_walk *)arg;
  struct fib6_lookup_result r = {nh, w->f6i, w->f6i->flags, w->f6i->type};
  if (!redirect_nh_ok(&r, w->rf, w->exc)) return 0;
  *w->res = r;
  return 1;
}

bool redirect_entry_ok(struct fib6_info *f, const struct redirect_flow *rf, struct rt6_entry **exc,
                       struct fib6_lookup_result *res) {
  if (f->nexthop_obj) {
    if (nexthop_is_blackhole(f->nexthop_obj)) return false;
    struct redirect_member_walk w = {f, rf, exc, res};
    return nexthop_for_each_fib6_nh(f->nexthop_obj, redirect_member_ok, &w) != 0;
  }
  if (!(f->bits & FIB6_HAS_NH)) return false;
  *res = {&f->nh[0], f, f->flags, f->type};
  return redirect_nh_ok(res, rf, exc);
}

struct rt6_entry *redirect_select(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
                                  const struct skbuff *skb, int flags) {
  auto *rf = container_of(fl6, struct redirect_flow, fl6);
  struct ipv6_netns_state *s = ipv6_net(net);
  if (fl6->flags & FLOWI6_FLAG_SKIP_NH_OIF) fl6->oif = skb->dev->ifindex;
  struct fib6_lookup_result res = {};
  struct rt6_entry *exc = nullptr;
  rcu_read_lock();
  struct fib6_node *fn = fib6_best_node(&table->root, &fl6->daddr, &fl6->saddr);
  while (fn) {
    for (struct fib6_info *f = rcu_dereference(fn->routes); f; f = rcu_dereference(f->next)) {
      if (f == s->fib6_null_entry) continue;
      if ((f->flags & RTF6_EXPIRES) && time_after(jiffies, f->expiry)) continue;
      if (f->flags & RTF6_REJECT) goto done;
      if (redirect_entry_ok(f, rf, &exc, &res)) goto found;
    }
    fn = fib6_backtrack_node(fn, &fl6->saddr);
  }
done:
  // A REJECT entry, or no entry the sender speaks for: the null route, which no redirect changes.
  rcu_read_unlock();
  dst_hold(&s->ip6_null_entry->dst);
  return s->ip6_null_entry;
found:
  if (exc) {
    dst_hold(&exc->dst);
    rcu_read_unlock();
    return exc;
  }
  {
    struct rt6_entry *rt = ip6_route_create_copy(&res);
    rcu_read_unlock();
    return rt;
  }
}

struct route_dst *ip6_route_redirect_lookup(struct net_namespace *net, const struct flowi6 *fl6,
                                            const struct skbuff *skb, const struct in6_addr *gateway) {
  struct redirect_flow rf = {*fl6, *gateway};
  return fib6_policy_route_lookup(net, &rf.fl6, skb, RT6_LOOKUP_F_HAS_SADDR, redirect_select);
}

} // namespace

void ip6_route_redirect_apply(struct route_dst *dst, struct sock *, struct skbuff *skb) {
  struct rt6_entry *rt = rt6_of(dst);
  const u8 *msg = skb_transport_header(skb);
  int optlen = (int)(skb->data + skb_headlen(skb) - msg) - (int)sizeof(struct rd_msg);
  if (optlen < 0) return;
  struct {
    struct in6_addr target, dest;
  } rd;
  memcpy(&rd.target, msg + 8, 16);
  memcpy(&rd.dest, msg + 24, 16);
  if (ipv6_addr_is_multicast(&rd.dest)) return;
  bool on_link = ipv6_addr_equal(&rd.dest, &rd.target);
  if (!on_link && ipv6_addr_type(&rd.target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) return;
  struct net_device *dev = skb->dev;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev || idev->cnf.forwarding || !idev->cnf.accept_redirects) return;
  struct nd_option_set opts;
  if (!nd_parse_options(dev, msg + sizeof(struct rd_msg), optlen, &opts)) return;
  const u8 *lladdr = nullptr;
  if (opts.opt[ND_OPT_TARGET_LL_ADDR]) {
    lladdr = nd_opt_addr_data(opts.opt[ND_OPT_TARGET_LL_ADDR], dev, NDISC_REDIRECT);
    if (!lladdr) return;
  }
  if (rt->route_flags & RTF6_REJECT) return;
  struct in6_addr sender;
  memcpy(&sender, skb_network_header(skb) + 8, 16);
  if (dst->ops->confirm_neigh) dst->ops->confirm_neigh(dst, &sender);
  struct neighbour *neigh = neigh_lookup(&nd_tbl, &rd.target, dev);
  if (!neigh) {
    neigh = __neigh_create(&nd_tbl, &rd.target, dev, true);
    if (IS_ERR(neigh)) return;
  }
  nd_neigh_update(dev, neigh, lladdr, NUD_STALE,
                  NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE |
                      (on_link ? 0 : (NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_IS_ROUTER)),
                  NDISC_REDIRECT, &opts);
  rcu_read_lock();
  struct fib6_info *from = rcu_dereference(rt->from);
  // The next hop the route went through: the entry's own, or the member of its object.
  struct fib6_nh *nh = from ? route_nh(from, rt) : nullptr;
  if (nh) {
    struct fib6_lookup_result res = {nh, from, from->flags, from->type};
    struct rt6_entry *nrt = ip6_route_cache_alloc(&res, &rd.dest, nullptr);
    if (nrt) {
      nrt->route_flags = RTF6_UP | RTF6_DYNAMIC | RTF6_CACHE | (nrt->route_flags & ~(RTF6_GATEWAY));
      if (!on_link) nrt->route_flags |= RTF6_GATEWAY;
      nrt->gateway = rd.target;
      if (rt6_exception_insert(nrt, &res)) {
        dst_release_immediate(&nrt->dst);
      } else {
        struct {
          struct route_dst *old_dst, *new_dst;
          struct neighbour *neigh;
          const void *daddr;
        } ev = {dst, &nrt->dst, neigh, &rd.dest};
        call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
      }
    }
  }
  rcu_read_unlock();
  neigh_release(neigh);
}

void ip6_redirect(struct skbuff *skb, struct net_namespace *net, int oif, u32 mark, u32 uid) {
  const u8 *iph = skb->data;
  struct flowi6 fl6 = {};
  fl6.iif = 1;
  fl6.oif = oif;
  fl6.mark = mark;
  memcpy(&fl6.daddr, iph + 24, 16);
  memcpy(&fl6.saddr, iph + 8, 16);
  memcpy(&fl6.flowlabel, iph, 4);
  fl6.flowlabel &= __builtin_bswap32(0x0fffffff);
  fl6.uid = uid;
  struct in6_addr sender;
  memcpy(&sender, skb_network_header(skb) + 8, 16);
  struct route_dst *dst = ip6_route_redirect_lookup(net, &fl6, skb, &sender);
  ip6_route_redirect_apply(dst, nullptr, skb);
  dst_release(dst);
}

void ip6_redirect_headerless(struct skbuff *skb, struct net_namespace *net, int oif) {
  const u8 *msg = skb_transport_header(skb);
  struct flowi6 fl6 = {};
  fl6.iif = 1;
  fl6.oif = oif;
  memcpy(&fl6.daddr, msg + 24, 16);  // the redirect's destination field
  memcpy(&fl6.saddr, skb_network_header(skb) + 24, 16);
  // No socket stands behind it: the traffic is the namespace's root user's.
  fl6.uid = make_kuid(net->user_ns, 0);
  struct in6_addr sender;
  memcpy(&sender, skb_network_header(skb) + 8, 16);
  struct route_dst *dst = ip6_route_redirect_lookup(net, &fl6, skb, &sender);
  ip6_route_redirect_apply(dst, nullptr, skb);
  dst_release(dst);
}

void ip6_sk_redirect(struct skbuff *skb, struct sock *sk) {
  ip6_redirect(skb, sock_net(sk), sk->common.bound_ifindex, sk->mark, sk->uid);
}

int rt6_exceptions_collect(struct fib6_nh *nh, unsigned int start, struct rt6_entry **out, int max) {
  int n = 0;
  unsigned int seen = 0;
  rcu_read_lock();
  struct rt6_exception_bucket *t = bucket_of(nh);
  for (unsigned int i = 0; t && i < RT6_EXCEPTION_BUCKETS && n < max; i++) {
    struct rt6_exception_record *r;
    hlist_for_each_entry(r, &t[i].chain, hlist) {
      if (seen++ < start) continue;
      if (n == max) break;
      // An expired exception (or one being freed) takes its place as null.
      out[n++] = !route_expired(r->rt6i) && dst_hold_safe(&r->rt6i->dst) ? r->rt6i : nullptr;
    }
  }
  rcu_read_unlock();
  return n;
}
