// Netfilter hook points: per-namespace, per-family arrays of hook functions
// sorted by priority, which the protocol paths run packets through.
#pragma once

#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct skbuff;
struct sock;
struct nf_logger;
struct nf_queue_handler;
struct sysctl_table_header;
struct sysctl_table;

// Protocol families of the hook registry.
inline constexpr u8 NFPROTO_UNSPEC = 0;
inline constexpr u8 NFPROTO_INET = 1;
inline constexpr u8 NFPROTO_IPV4 = 2;
inline constexpr u8 NFPROTO_ARP = 3;
inline constexpr u8 NFPROTO_NETDEV = 5;
inline constexpr u8 NFPROTO_BRIDGE = 7;
inline constexpr u8 NFPROTO_IPV6 = 10;
inline constexpr u8 NFPROTO_NUMPROTO = 13;

// Hook points of IPv4, IPv6 and the bridge; inet's device ingress is 5.
inline constexpr unsigned int NF_INET_PRE_ROUTING = 0;
inline constexpr unsigned int NF_INET_LOCAL_IN = 1;
inline constexpr unsigned int NF_INET_FORWARD = 2;
inline constexpr unsigned int NF_INET_LOCAL_OUT = 3;
inline constexpr unsigned int NF_INET_POST_ROUTING = 4;
inline constexpr unsigned int NF_INET_NUMHOOKS = 5;
inline constexpr unsigned int NF_INET_INGRESS = 5;
inline constexpr unsigned int NF_ARP_NUMHOOKS = 3;
inline constexpr unsigned int NF_NETDEV_INGRESS = 0;

// Verdicts: the low byte is the code; a drop may carry an error number and
// a queue verdict a queue number in the upper 16 bits.
inline constexpr unsigned int NF_DROP = 0;
inline constexpr unsigned int NF_ACCEPT = 1;
inline constexpr unsigned int NF_STOLEN = 2;
inline constexpr unsigned int NF_QUEUE = 3;
inline constexpr unsigned int NF_REPEAT = 4;
inline constexpr unsigned int NF_STOP = 5;
inline constexpr unsigned int NF_VERDICT_MASK = 0xFF;
inline constexpr unsigned int NF_VERDICT_QMASK = 0xFFFF0000u;
inline constexpr unsigned int NF_VERDICT_QBITS = 16;
// A queue verdict with this bit lets the packet go on when no handler exists.
inline constexpr unsigned int NF_VERDICT_FLAG_QUEUE_BYPASS = 0x8000;
// The longest array of one hook point.
inline constexpr unsigned int MAX_HOOK_COUNT = 1024;

static constexpr unsigned int NF_DROP_ERR(int err) { return ((unsigned int)(-err) << 16) | NF_DROP; }
static constexpr unsigned int NF_QUEUE_NR(unsigned int n) { return (n << NF_VERDICT_QBITS) | NF_QUEUE; }

struct nf_hook_state {
  unsigned int hook;
  u8 pf;
  struct net_device *in;
  struct net_device *out;
  struct sock *sk;
  struct net_namespace *net;
  int (*okfn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
};

typedef unsigned int nf_hookfn(void *priv, struct skbuff *skb, const struct nf_hook_state *state);

struct nf_hook_ops {
  nf_hookfn *hook;
  struct net_device *dev;
  void *priv;
  u8 pf;
  unsigned int hooknum;
  int priority;
};

struct nf_hook_entry {
  nf_hookfn *hook;
  void *priv;
};

// One allocation per hook point: the count, the entries, then as many
// pointers to the ops each entry came from, then the trailer.
struct nf_hook_entries {
  u16 num_hook_entries;
  struct nf_hook_entry hooks[];
};

struct nf_hook_entries_rcu_head {
  struct rcu_entry head;
  void *allocation;
};

static inline const struct nf_hook_ops **nf_hook_entries_get_hook_ops(const struct nf_hook_entries *e) {
  return (const struct nf_hook_ops **)(void *)&e->hooks[e->num_hook_entries];
}

// The per-namespace places; null until a hook point's first registration.
struct netns_nf {
  struct nf_hook_entries *hooks_ipv4[NF_INET_NUMHOOKS];
  struct nf_hook_entries *hooks_ipv6[NF_INET_NUMHOOKS];
  struct nf_hook_entries *hooks_arp[NF_ARP_NUMHOOKS];
  struct nf_hook_entries *hooks_bridge[NF_INET_NUMHOOKS];
  struct proc_dir_entry *proc_netfilter;
  const struct nf_queue_handler *queue_handler;  // the namespace's queue back end, or null
  const struct nf_logger *nf_loggers[NFPROTO_NUMPROTO];  // the logger bound per family
  struct sysctl_table_header *nf_log_dir_header;
  struct sysctl_table *nf_log_entries;  // "0" to "12" of net/netfilter/nf_log
};
struct netns_nf *net_nf(struct net_namespace *net);

int nf_register_net_hook(struct net_namespace *net, const struct nf_hook_ops *ops);
void nf_unregister_net_hook(struct net_namespace *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net_namespace *net, const struct nf_hook_ops *reg, unsigned int n);
int nf_hook_entries_insert_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg);
void nf_hook_entries_delete_raw(struct nf_hook_entries **pp, const struct nf_hook_ops *reg);

// 1 when the caller goes on with the packet, 0 when a hook kept it, or the
// negative error of a drop (the packet is freed then).
int nf_hook_slow(struct skbuff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int s);
// Runs every packet of the list; the list keeps those that may go on.
struct skbuff;
void nf_hook_slow_list(struct skbuff **list, struct nf_hook_state *state, const struct nf_hook_entries *e);

// The array of (namespace, family, hook), or null.
const struct nf_hook_entries *nf_hook_entries_of(struct net_namespace *net, u8 pf, unsigned int hook);

// Runs the hook point's array for its verdict only: 1 when every hook
// accepted (the caller goes on itself), 0 when a hook kept the packet (it
// comes back through okfn), or the negative error of a drop.
int nf_hook(u8 pf, unsigned int hook, struct net_namespace *net, struct sock *sk, struct skbuff *skb,
            struct net_device *in, struct net_device *out,
            int (*okfn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb));
// Runs the hook point's array, then okfn when the packet may go on: okfn's
// result, or the traversal's when a hook dropped or kept the packet.
int NF_HOOK(u8 pf, unsigned int hook, struct net_namespace *net, struct sock *sk, struct skbuff *skb,
            struct net_device *in, struct net_device *out,
            int (*okfn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb));

// Hands a queued packet to the namespace's queue handler.
int nf_queue(struct skbuff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict);

// Connection-tracker glue, null while no tracker is loaded.
struct nf_conntrack;
struct nf_conntrack_tuple;
struct nf_ct_hook {
  int (*update)(struct net_namespace *net, struct skbuff *skb);
  void (*destroy)(struct nf_conntrack *ct);
  bool (*get_tuple_skb)(struct nf_conntrack_tuple *tuple, const struct skbuff *skb);
};
extern const struct nf_ct_hook *nf_ct_hook;
// The NAT module's hooks, null while none is loaded: decode_session turns
// an IPsec flow key of a translated packet back into the flow it had
// before translation.
struct xfrm_flow;
struct nf_nat_hook_ops {
  void (*decode_session)(struct skbuff *skb, struct xfrm_flow *fl, u16 family);
};
extern const struct nf_nat_hook_ops *nf_nat_hook;
struct nf_ipv6_ops;
// IPv6's operations (netfilter_ipv6.h), null until IPv6 has started.
extern const struct nf_ipv6_ops *nf_ipv6_ops;
extern const void *nf_br_ops;
extern void (*ip_ct_attach)(struct skbuff *nskb, const struct skbuff *skb);
extern bool nf_skb_duplicated;
struct nf_conntrack_zone {
  u16 id;
  u8 flags;
  u8 dir;
};
extern const struct nf_conntrack_zone nf_ct_zone_dflt;
void nf_ct_attach(struct skbuff *nskb, const struct skbuff *skb);
void nf_conntrack_destroy(struct nf_conntrack *ct);
bool nf_ct_get_tuple_skb(struct nf_conntrack_tuple *tuple, const struct skbuff *skb);
