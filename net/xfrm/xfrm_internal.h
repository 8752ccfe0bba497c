// What the IPsec framework's files share among themselves.
#pragma once

#include "net/xfrm.h"

struct sock;

static inline u32 xfrm_ntohl(__be32 v) { return __builtin_bswap32(v); }
static inline __be32 xfrm_htonl(u32 v) { return __builtin_bswap32(v); }

// The first free policy index for a direction (3 + direction for socket
// policies), trying `wanted` first when it is not 0.
u32 policy_index_generate(struct net_namespace *net, int dir, u32 wanted);

// The exact destination chain of a direction for a selector, or null when
// the selector's prefixes are shorter than the direction's thresholds.
struct list_head *xfrm_policy_exact_chain(struct ipsec_namespace_state *ns, const xfrm_selector *sel, u16 family,
                                          int dir);

// Registers the network-device notifier at start-up.
void xfrm_device_events_start(void);

// The network core's socket hooks.
void xfrm_sk_free_policy(struct sock *sk);
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
