// Lightweight tunnels: the registry of encapsulation kinds a route's
// nexthop may name, the per-route tunnel state they build from the route's
// encapsulation attribute, and the redirection of a route's output,
// transmit and input through that kind.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct net_namespace;
struct sock;
struct skbuff;
struct nlattr;
struct netlink_extended_ack;
struct module;

// Encapsulation kinds.
enum lwtunnel_encap_type : u16 {
  LWTUNNEL_ENCAP_NONE = 0,
  LWTUNNEL_ENCAP_MPLS = 1,
  LWTUNNEL_ENCAP_IP = 2,
  LWTUNNEL_ENCAP_ILA = 3,
  LWTUNNEL_ENCAP_IP6 = 4,
  LWTUNNEL_ENCAP_SEG6 = 5,
  LWTUNNEL_ENCAP_BPF = 6,
  LWTUNNEL_ENCAP_SEG6_LOCAL = 7,
  LWTUNNEL_ENCAP_RPL = 8,
  LWTUNNEL_ENCAP_MAX = 8,
};

// `flags` of a state: which of the route's paths go through the kind.
inline constexpr u16 LWTUNNEL_STATE_OUTPUT_REDIRECT = 0x1, LWTUNNEL_STATE_INPUT_REDIRECT = 0x2,
                     LWTUNNEL_STATE_XMIT_REDIRECT = 0x4;

// What the family's transmit path does after lwtunnel_xmit.
inline constexpr int LWTUNNEL_XMIT_DONE = 0, LWTUNNEL_XMIT_CONTINUE = 0x100;

struct tunnel_state {
  u16 type;
  u16 flags;
  u16 headroom;
  atomic_t refcnt;
  int (*orig_output)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
  int (*orig_input)(struct skbuff *skb);
  struct rcu_entry rcu;
  alignas(8) u8 data[];  // the kind's record
};

struct tunnel_encap_ops {
  int (*build_state)(struct net_namespace *net, struct nlattr *encap, unsigned int family, const void *cfg,
                     struct tunnel_state **ts, struct netlink_extended_ack *extack);
  void (*destroy_state)(struct tunnel_state *lws);
  int (*output)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
  int (*input)(struct skbuff *skb);
  int (*fill_encap)(struct skbuff *skb, struct tunnel_state *lwtstate);
  int (*get_encap_size)(struct tunnel_state *lwtstate);
  int (*cmp_encap)(struct tunnel_state *a, struct tunnel_state *b);
  int (*xmit)(struct skbuff *skb);
  struct module *owner;
};

static inline void *lwt_tunnel_data(struct tunnel_state *lws) { return lws->data; }

int lwtunnel_encap_add_ops(const struct tunnel_encap_ops *ops, unsigned int num);
int lwtunnel_encap_del_ops(const struct tunnel_encap_ops *ops, unsigned int num);
int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_extended_ack *extack);
// Checks the kinds named by a multipath list's nexthops.
int lwtunnel_valid_encap_type_attr(const void *mp, int len, struct netlink_extended_ack *extack);
int lwtunnel_build_state(struct net_namespace *net, u16 encap_type, struct nlattr *encap, unsigned int family,
                         const void *cfg, struct tunnel_state **lws, struct netlink_extended_ack *extack);
struct tunnel_state *lwtunnel_state_alloc(int data_len);
void lwtstate_free(struct tunnel_state *lws);

static inline struct tunnel_state *lwtstate_get(struct tunnel_state *lws) {
  if (lws) atomic_inc(&lws->refcnt);
  return lws;
}
static inline void lwtstate_put(struct tunnel_state *lws) {
  if (lws && atomic_dec_and_test(&lws->refcnt)) lwtstate_free(lws);
}
static inline bool lwtunnel_output_redirect(const struct tunnel_state *lws) {
  return lws && (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT);
}
static inline bool lwtunnel_input_redirect(const struct tunnel_state *lws) {
  return lws && (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT);
}
static inline bool lwtunnel_xmit_redirect(const struct tunnel_state *lws) {
  return lws && (lws->flags & LWTUNNEL_STATE_XMIT_REDIRECT);
}
// The room a state that takes over output or transmit puts in front of a
// packet, when it is smaller than mtu (else 0): what comes off a route's MTU.
static inline unsigned int lwtunnel_headroom(const struct tunnel_state *lws, unsigned int mtu) {
  if ((lwtunnel_output_redirect(lws) || lwtunnel_xmit_redirect(lws)) && lws->headroom < mtu) return lws->headroom;
  return 0;
}

int lwtunnel_fill_encap(struct skbuff *skb, struct tunnel_state *lws, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(struct tunnel_state *lws);
int lwtunnel_cmp_encap(struct tunnel_state *a, struct tunnel_state *b);

int lwtunnel_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int lwtunnel_xmit(struct skbuff *skb);
int lwtunnel_input(struct skbuff *skb);

// Attaches a referenced state to a route: it takes the caller's reference,
// and the state's redirect flags replace the route's output and input.
struct route_dst;
void lwtunnel_set_redirect(struct route_dst *dst, struct tunnel_state *lws);
