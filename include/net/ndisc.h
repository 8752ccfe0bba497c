// IPv6 neighbour discovery: the neighbour table "ndisc_cache" (keys are
// IPv6 addresses), the link-layer mapping of IPv6 multicast groups and the
// table's start-up.
#pragma once
#include "net/neighbour.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

struct net_device;
struct proxy_neigh_entry;
struct skbuff;

extern struct neigh_table nd_tbl;

// The link-layer address of IPv6 group addr on dev into buf; dir set for
// the sending direction (devices without a group mapping then use their
// broadcast address). 0 or -EINVAL.
int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev, int dir);

// The solicited-node group of addr: ff02::1:ffXX:XXXX.
static inline void addrconf_solicited_node(const struct in6_addr *addr, struct in6_addr *group) {
  for (int i = 0; i < 16; i++) group->s6_addr[i] = 0;
  group->s6_addr[0] = 0xff;
  group->s6_addr[1] = 0x02;
  group->s6_addr[11] = 0x01;
  group->s6_addr[12] = 0xff;
  group->s6_addr[13] = addr->s6_addr[13];
  group->s6_addr[14] = addr->s6_addr[14];
  group->s6_addr[15] = addr->s6_addr[15];
}

// The table's hooks, exposed for the table's own checks.
u32 nd_key_hash(const void *key, const struct net_device *dev, const u32 *seeds);
bool nd_key_equal(const struct neighbour *n, const void *key);
int nd_key_is_multicast(const void *key);
bool nd_allow_add(const struct net_device *dev, struct netlink_extended_ack *extack);
int nd_neigh_construct(struct neighbour *n);
int nd_proxy_construct(struct proxy_neigh_entry *p);
void nd_proxy_destruct(struct proxy_neigh_entry *p);
void nd_solicit(struct neighbour *n, struct skbuff *skb);

// Sending: a solicitation for target to daddr from saddr (null: the device's
// usable link-local address), with a nonzero nonce as a nonce option.
void nd_send_solicitation(struct net_device *dev, const struct in6_addr *target, const struct in6_addr *daddr,
                          const struct in6_addr *saddr, u64 nonce);

// Start-up: the table and its "default" settings; then the device notifier.
int nd_register(void);
int nd_register_late(void);
void nd_unregister(void);
void nd_unregister_late(void);
