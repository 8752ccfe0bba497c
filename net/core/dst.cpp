// Destination entries: allocation from a family's cache, reference counts
// and deferred destruction, copy-on-write metrics, the step taken when the
// output device goes away (the entry then points at "blackhole_dev"), the
// blackhole operations, and the netevent chain.
#include "net/dst.h"
#include "net/dst_metadata.h"
#include "net/lwtunnel.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Manages the life of route_dst entries, which start out with handlers that free each packet until
// their owner installs others. dst_alloc takes memory from the family's cache and dst_init sets
// the fields. dst_release and dst_release_immediate drop references, and at zero dst_destroy gives
// back the device, the tunnel state and the memory. New entries share this constant metrics block,
// tagged read-only in the low bits of the metrics word, until dst_cow_metrics_generic swaps in a
// private copy.
const struct dst_metrics dst_default_metrics = {{}, {ATOMIC_INIT(1)}};

namespace {

int dst_discard(struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

void dst_destroy_rcu(struct rcu_entry *head) { dst_destroy(container_of(head, struct route_dst, rcu_head)); }

// Drops a reference: the new count, or -1 after reporting an underflow.
int dst_put_ref(struct route_dst *dst, const char *who, bool *warned) {
  int newrefcnt = atomic_dec_return(&dst->refcnt);
  if (unlikely(newrefcnt < 0)) {
    // The caller's static flag limits the backtrace to one per releasing function, while the
    // rate-limited line below goes on reporting.
    if (!*warned) {
      *warned = true;
      WARN(1, "%s underflow", who);
    }
    if (net_ratelimit()) pr_warn("%s: dst:%p refcnt:%d\n", who, dst, newrefcnt);
  }
  return newrefcnt;
}

ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

} // namespace

int dst_discard_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

void dst_init(struct route_dst *dst, struct route_dst_ops *ops, struct net_device *dev, int initial_ref,
              int initial_obsolete, unsigned short flags) {
  dst->dev = dev;
  dev_hold(dev);
  dst->ops = ops;
  dst->metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
  dst->expires = 0;
  dst->xfrm = nullptr;
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->error = 0;
  dst->obsolete = (s16)initial_obsolete;
  dst->header_len = 0;
  dst->trailer_len = 0;
  dst->tclassid = 0;
  dst->lwtstate = nullptr;
  atomic_set(&dst->refcnt, initial_ref);
  dst->use_count = 0;
  dst->last_used = jiffies;
  dst->flags = flags;
  // dst_destroy takes this back under the same flag, so DST_NOCOUNT must not change while the
  // entry lives, or the count drifts away from what dst_alloc compares.
  if (!(flags & DST_NOCOUNT)) atomic64_inc(&ops->pcpuc_entries);
}

struct route_dst *dst_alloc(struct route_dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                            unsigned short flags) {
  // Collection starts only once the count is above the threshold: with gc_thresh 1024 it runs when
  // 1025 entries are counted. A nonzero result from gc refuses the allocation.
  if (ops->gc && !(flags & DST_NOCOUNT) && atomic64_read(&ops->pcpuc_entries) > (s64)ops->gc_thresh) {
    if (ops->gc(ops)) {
      if (net_ratelimit()) pr_notice("Route cache is full: consider increasing sysctl net.ipv6.route.max_size.\n");
      return nullptr;
    }
  }
  struct route_dst *dst = (struct route_dst *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
  if (!dst) return nullptr;
  dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
  return dst;
}

struct route_dst *dst_destroy(struct route_dst *dst) {
  // An IPsec bundle entry's destroy operation releases the entries and routes it chains.
  if (!(dst->flags & DST_NOCOUNT)) atomic64_dec(&dst->ops->pcpuc_entries);
  // The family's hook runs while the device and tunnel state are still referenced, so it can use
  // both.
  if (dst->ops->destroy) dst->ops->destroy(dst);
  dev_put(dst->dev);
  lwtstate_put(dst->lwtstate);
  // Metadata entries come from kmalloc and have no slab cache to go back to.
  if (dst->flags & DST_METADATA)
    metadata_dst_free((struct metadata_dst *)dst);
  else
    kmem_cache_free(dst->ops->kmem_cachep, dst);
  return nullptr;
}

// For callers that already own a reference: the new count must then be at least 2, and 1 or less
// warns.
void dst_hold(struct route_dst *dst) { WARN_ON(atomic_inc_return(&dst->refcnt) <= 1); }

// For a pointer found without owning a reference: a count of zero stays zero and gives false, so
// an entry already on its way to destruction is not revived.
bool dst_hold_safe(struct route_dst *dst) { return atomic_inc_not_zero(&dst->refcnt); }

void dst_release(struct route_dst *dst) {
  static bool warned;
  // Destruction waits for an RCU grace period, so readers that found the entry under RCU can
  // finish with it. dst_release_immediate skips that wait and suits only entries no such reader
  // can reach.
  if (dst && dst_put_ref(dst, "dst_release", &warned) == 0) call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

void dst_release_immediate(struct route_dst *dst) {
  static bool warned;
  if (dst && dst_put_ref(dst, "dst_release_immediate", &warned) == 0) dst_destroy(dst);
}

// Lets an entry that others still hold outlive its device: it is marked dead, drops its packets
// from now on and lets go of the old device.
void dst_dev_put(struct route_dst *dst) {
  struct net_device *dev = dst->dev;
  dst->obsolete = DST_OBSOLETE_DEAD;
  if (dst->ops->ifdown) dst->ops->ifdown(dst, dev, true);
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->dev = blackhole_netdev;
  // dst_destroy will put whatever dst->dev names, so the replacement needs a hold of its own.
  dev_hold(dst->dev);
  dev_put(dev);
}

u32 *dst_cow_metrics_generic(struct route_dst *dst, unsigned long old) {
  struct dst_metrics *p = (struct dst_metrics *)kmalloc(sizeof(*p), GFP_ATOMIC);
  if (!p) return nullptr;
  // The low bits of the metrics word carry flags and must be masked off before it serves as a
  // pointer.
  const struct dst_metrics *old_p = (const struct dst_metrics *)(old & ~DST_METRICS_FLAGS);
  refcount_set(&p->refcnt, 1);
  memcpy(p->metrics, old_p->metrics, sizeof(p->metrics));
  unsigned long expected = old;
  if (!__atomic_compare_exchange_n(&dst->metrics, &expected, (unsigned long)p, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    // Another writer replaced the metrics after the caller read old. This copy is dropped and the
    // winner's array returned, or null if the current word is read-only.
    kfree(p);
    return (expected & DST_METRICS_READ_ONLY) ? nullptr : (u32 *)(expected & ~DST_METRICS_FLAGS);
  }
  // The replaced block was shared by count, so this entry gives up its share and the last holder
  // frees it.
  if (old & DST_METRICS_REFCOUNTED) {
    struct dst_metrics *o = (struct dst_metrics *)(old & ~DST_METRICS_FLAGS);
    if (refcount_dec_and_test(&o->refcnt)) kfree(o);
  }
  return p->metrics;
}

// Puts the static defaults back first and frees the block only if the word still was old, so two
// racing callers cannot both free it. The block must come from kmalloc.
void __dst_destroy_metrics_generic(struct route_dst *dst, unsigned long old) {
  unsigned long expected = old;
  unsigned long dflt = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
  if (__atomic_compare_exchange_n(&dst->metrics, &expected, dflt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    kfree((void *)(old & ~DST_METRICS_FLAGS));
}

unsigned int dst_blackhole_mtu(const struct route_dst *dst) {
  unsigned int mtu = dst_metrics_ptr(dst)[1];  // metric 2, the path MTU
  // A metric of 0 means none was set: on a device with an MTU of 1500 the result is then 1500.
  return mtu ? mtu : dst->dev->mtu;
}
void dst_blackhole_update_pmtu(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu,
                               bool confirm_neigh) {}
void dst_blackhole_redirect(struct route_dst *dst, struct sock *sk, struct skbuff *skb) {}
struct route_dst *dst_blackhole_check(struct route_dst *dst, u32 cookie) { return nullptr; }
u32 *dst_blackhole_cow_metrics(struct route_dst *dst, unsigned long old) { return nullptr; }
struct neighbour *dst_blackhole_neigh_lookup(const struct route_dst *dst, struct skbuff *skb, const void *daddr) {
  return nullptr;
}

int register_netevent_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
int unregister_netevent_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
int call_netevent_notifiers(unsigned long val, void *v) {
  return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
