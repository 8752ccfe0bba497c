// Destination entries: the cached routing decisions buffers and sockets
// refer to (output device, receive and send actions, metrics, lifetime),
// their reference counting and destruction, the step taken when their
// device goes away, and the netevent notifier chain.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/refcount.h"
#include "nolvo/notifier.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct sock;
struct skbuff;
struct neighbour;
struct kmem_cache;
struct route_dst;
struct tunnel_state;

inline constexpr int RTAX_METRICS = 17;
inline constexpr unsigned long DST_METRICS_READ_ONLY = 0x1;
inline constexpr unsigned long DST_METRICS_REFCOUNTED = 0x2;
inline constexpr unsigned long DST_METRICS_FLAGS = 0x3;
// `flags`.
inline constexpr u16 DST_NOCOUNT = 0x0008;
inline constexpr u16 DST_METADATA = 0x0080;
// `obsolete`.
inline constexpr s16 DST_OBSOLETE_NONE = 0;
inline constexpr s16 DST_OBSOLETE_DEAD = 2;
inline constexpr s16 DST_OBSOLETE_FORCE_CHK = -1;
inline constexpr s16 DST_OBSOLETE_KILL = -2;

struct dst_metrics {
  u32 metrics[RTAX_METRICS];
  refcount_t refcnt;
};
extern const struct dst_metrics dst_default_metrics;

struct route_dst_ops {
  u16 family;
  unsigned int gc_thresh;
  int (*gc)(struct route_dst_ops *ops);
  struct route_dst *(*check)(struct route_dst *dst, u32 cookie);
  unsigned int (*default_advmss)(const struct route_dst *dst);
  unsigned int (*mtu)(const struct route_dst *dst);
  u32 *(*cow_metrics)(struct route_dst *dst, unsigned long old);
  void (*destroy)(struct route_dst *dst);
  void (*ifdown)(struct route_dst *dst, struct net_device *dev, int how);
  struct route_dst *(*negative_advice)(struct route_dst *dst);
  void (*link_failure)(struct skbuff *skb);
  void (*update_pmtu)(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu, bool confirm_neigh);
  void (*redirect)(struct route_dst *dst, struct sock *sk, struct skbuff *skb);
  int (*local_out)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
  struct neighbour *(*neigh_lookup)(const struct route_dst *dst, struct skbuff *skb, const void *daddr);
  void (*confirm_neigh)(const struct route_dst *dst, const void *daddr);
  struct kmem_cache *kmem_cachep;
  atomic64_t pcpuc_entries;
};

struct route_dst {
  struct net_device *dev;
  struct route_dst_ops *ops;
  unsigned long metrics;  // tagged pointer to a dst_metrics block
  unsigned long expires;
  void *xfrm;
  int (*input)(struct skbuff *skb);
  int (*output)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
  u16 flags;
  s16 obsolete;
  u16 header_len;
  u16 trailer_len;
  u32 use_count;
  unsigned long last_used;
  struct tunnel_state *lwtstate;  // a reference is held
  struct rcu_entry rcu_head;
  s16 error;
  u32 tclassid;
  atomic_t refcnt;
};

struct route_dst *dst_alloc(struct route_dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                            unsigned short flags);
void dst_init(struct route_dst *dst, struct route_dst_ops *ops, struct net_device *dev, int initial_ref,
              int initial_obsolete, unsigned short flags);
struct route_dst *dst_destroy(struct route_dst *dst);
void dst_dev_put(struct route_dst *dst);
int dst_discard_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb);

// Takes a reference on a route the caller already holds.
void dst_hold(struct route_dst *dst);
// Takes a reference unless the count already reached 0; false then.
bool dst_hold_safe(struct route_dst *dst);
// Drops a reference; null is ignored.  The last one frees the entry after
// a grace period (at once for the immediate form).
void dst_release(struct route_dst *dst);
void dst_release_immediate(struct route_dst *dst);

static inline u32 *dst_metrics_ptr(const struct route_dst *dst) { return (u32 *)(dst->metrics & ~DST_METRICS_FLAGS); }
u32 *dst_cow_metrics_generic(struct route_dst *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct route_dst *dst, unsigned long old);

unsigned int dst_blackhole_mtu(const struct route_dst *dst);
void dst_blackhole_update_pmtu(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu,
                               bool confirm_neigh);
void dst_blackhole_redirect(struct route_dst *dst, struct sock *sk, struct skbuff *skb);
struct route_dst *dst_blackhole_check(struct route_dst *dst, u32 cookie);
u32 *dst_blackhole_cow_metrics(struct route_dst *dst, unsigned long old);
struct neighbour *dst_blackhole_neigh_lookup(const struct route_dst *dst, struct skbuff *skb, const void *daddr);

// The netevent chain: neighbour and route changes.
inline constexpr unsigned long NETEVENT_NEIGH_UPDATE = 1;
inline constexpr unsigned long NETEVENT_REDIRECT = 2;
inline constexpr unsigned long NETEVENT_DELAY_PROBE_TIME_UPDATE = 3;
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
