// What the IPsec framework's files share among themselves.
#pragma once

#include "net/xfrm.h"
#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"

struct sock;

static inline u32 xfrm_ntohl(__be32 v) { return __builtin_bswap32(v); }
static inline __be32 xfrm_htonl(u32 v) { return __builtin_bswap32(v); }

// A family's per-namespace bundle cache and its "gc_thresh" sysctl table:
// copies the template into `ops`, registers under `path` the family's
// static table in the initial namespace and a copy of it in any other, its
// entry pointing at the namespace's threshold, and sets `*header` last
// (callers read it as "the family is up").
int xfrm_family_namespace_init(struct net_namespace *net, struct route_dst_ops *ops,
                               const struct route_dst_ops *ops_template, struct sysctl_table *static_table,
                               size_t table_size, const char *path, struct sysctl_table_header **header,
                               struct sysctl_table **table);
// Unregisters the table and frees it unless it is the static one.
void xfrm_family_namespace_exit(struct sysctl_table_header **header, struct sysctl_table **table,
                                const struct sysctl_table *static_table);
// The static "xfrm4_gc_thresh" and "xfrm6_gc_thresh" tables of the initial namespace.
extern struct sysctl_table xfrm_ipv4_sysctl_table[2];
extern struct sysctl_table xfrm_ipv6_sysctl_table[2];

// The receive handlers of one protocol, for either family: a list kept in
// descending priority, readers under RCU, writers under the family's mutex.
template <typename Handler>
int xfrm_handlers_callback(Handler **list, struct skbuff *skb, int err) {
  rcu_read_lock();
  for (Handler *h = READ_ONCE(*list); h; h = READ_ONCE(h->next)) {
    int ret = h->cb_handler ? h->cb_handler(skb, err) : 0;
    if (ret <= 0) {
      rcu_read_unlock();
      return ret;
    }
  }
  rcu_read_unlock();
  return 0;
}

// Links `handler` in by priority; -EEXIST when one of equal priority is there.
template <typename Handler>
int xfrm_handlers_insert(Handler **list, Handler *handler) {
  Handler **pprev = list;
  for (Handler *t = *pprev; t; pprev = &t->next, t = *pprev) {
    if (t->priority < handler->priority) break;
    if (t->priority == handler->priority) return -EEXIST;
  }
  handler->next = *pprev;
  __atomic_store_n(pprev, handler, __ATOMIC_RELEASE);
  return 0;
}

// Unlinks `handler`; -ENOENT when it is not on the list.
template <typename Handler>
int xfrm_handlers_remove(Handler **list, Handler *handler) {
  for (Handler **pprev = list; *pprev; pprev = &(*pprev)->next) {
    if (*pprev == handler) {
      WRITE_ONCE(*pprev, handler->next);
      return 0;
    }
  }
  return -ENOENT;
}

// A family's registration of `handler` under its mutex: the first handler
// of a protocol also claims the protocol with `add` (nonzero: failed).
template <typename Handler, typename Claim>
int xfrm_handlers_register(Handler **list, Handler *handler, struct mutex *lock, Claim add, const char *who) {
  mutex_lock(lock);
  bool was_empty = *list == nullptr;
  int ret = xfrm_handlers_insert(list, handler);
  mutex_unlock(lock);
  if (!ret && was_empty && add()) {
    pr_err("%s: can't add protocol\n", who);
    return -EAGAIN;
  }
  return ret;
}

// The reverse: the last handler gone also releases the protocol with `del`.
template <typename Handler, typename Release>
int xfrm_handlers_deregister(Handler **list, Handler *handler, struct mutex *lock, Release del, const char *who) {
  mutex_lock(lock);
  int ret = xfrm_handlers_remove(list, handler);
  if (!*list && del()) {
    pr_err("%s: can't remove protocol\n", who);
    ret = -EAGAIN;
  }
  mutex_unlock(lock);
  synchronize_rcu();
  return ret;
}

// ESP in UDP for a socket with an encapsulation type: the bytes to strip
// (the UDP header and any non-IKE marker; the packet is then private), 0
// when the datagram is the socket's, -1 when it was consumed (a keep-alive,
// or a private copy that could not be made).
int xfrm_udp_encap_strip(struct sock *sk, struct skbuff *skb, u8 *type);

// The first free policy index for a direction (3 + direction for socket
// policies), trying `wanted` first when it is not 0.
u32 policy_index_generate(struct net_namespace *net, int dir, u32 wanted);

// The exact destination chain of a direction for a selector, or null when
// the selector's prefixes are shorter than the direction's thresholds.
struct list_head *xfrm_policy_exact_chain(struct ipsec_namespace_state *ns, const xfrm_selector *sel, u16 family,
                                          int dir);

// Finds where `policy` goes in a chain whose nodes sit `link_offset` bytes
// into their policies: the node to link after (null: the head) and the
// policy it replaces.  -EEXIST when exclusive and an equal policy is there.
int xfrm_policy_chain_place(struct list_head *chain, size_t link_offset, struct xfrm_policy *policy, bool exclusive,
                            struct list_head **after, struct xfrm_policy **replaced);

// Bins and prefix trees of prefixed policies.
struct policy_inexact_bin;
enum { INEXACT_BOTH = 0, INEXACT_SRC = 1, INEXACT_DST = 2, INEXACT_ANY = 3 };
struct inexact_candidates {
  struct list_head *lists[4];  // null: empty
};
int xfrm_policy_bins_start(void);
int policy_addr_delta(const xfrm_address *a, const xfrm_address *b, u8 prefix_len, u16 family);
struct policy_inexact_bin *inexact_bin_lookup(struct net_namespace *net, u8 type, u16 family, int dir, u32 if_id);
// The bin of a policy's key, made when missing; null when it cannot be.
struct policy_inexact_bin *inexact_bin_get(struct xfrm_policy *policy, int dir);
// The list of a bin a prefixed policy goes to, its prefix nodes made or
// widened as needed; null when a node cannot be allocated.
struct list_head *inexact_chain_alloc(struct policy_inexact_bin *bin, struct xfrm_policy *policy, int dir);
// Places a prefixed policy in its bin and its direction's list: the replaced
// policy, null, or an error pointer (-EEXIST, -ENOMEM).
struct xfrm_policy *inexact_policy_insert(struct xfrm_policy *policy, int dir, bool exclusive);
void inexact_bin_prune(struct policy_inexact_bin *bin, bool namespace_exit);
void inexact_prune_all(struct net_namespace *net, bool namespace_exit);
bool inexact_candidates_find(struct inexact_candidates *c, struct policy_inexact_bin *bin, const xfrm_address *saddr,
                             const xfrm_address *daddr);

// Sets up the GRO cells decapsulated packets re-enter through.
void xfrm_input_start(void);

// Registers the network-device notifier at start-up.
void xfrm_device_events_start(void);

// The network core's socket hooks.
void xfrm_sk_free_policy(struct sock *sk);
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);

extern struct kmem_cache *xfrm_dst_cache;

// The hold timer of a policy's queue.
void hold_queue_process(struct wheel_timer *timer);

// The IPv4 glue: family registration at start-up and the per-namespace
// bundle operations and setting.
void xfrm_ipv4_start(void);
int xfrm_ipv4_namespace_init(struct net_namespace *net);
void xfrm_ipv4_namespace_exit(struct net_namespace *net);
