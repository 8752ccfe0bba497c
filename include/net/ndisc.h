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
struct prefix_info;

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

// ---- messages ---------------------------------------------------------------------------------------

inline constexpr u8 NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134,
                    NDISC_NEIGHBOUR_SOLICITATION = 135, NDISC_NEIGHBOUR_ADVERTISEMENT = 136, NDISC_REDIRECT = 137;
// Option types.
inline constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1, ND_OPT_TARGET_LL_ADDR = 2, ND_OPT_PREFIX_INFO = 3,
                    ND_OPT_REDIRECT_HDR = 4, ND_OPT_MTU = 5, ND_OPT_NONCE = 14, ND_OPT_ARRAY_MAX = 14;
// Flags of an advertisement (byte 4) and of a router advertisement (byte 5).
inline constexpr u8 ND_NA_ROUTER = 0x80, ND_NA_SOLICITED = 0x40, ND_NA_OVERRIDE = 0x20;
inline constexpr u8 ND_RA_MANAGED = 0x80, ND_RA_OTHER = 0x40;

// Solicitation and advertisement: the ICMPv6 head, 4 flag or reserved bytes, the target.
struct nd_msg {
  u8 type, code;
  u16 csum;
  u8 flags;
  u8 reserved[3];
  struct in6_addr target;
} __attribute__((packed));
static_assert(sizeof(struct nd_msg) == 24, "wire format");

struct ra_msg {
  u8 type, code;
  u16 csum;
  u8 hop_limit;
  u8 flags;
  __be16 router_lifetime;  // seconds
  __be32 reachable_time;   // milliseconds
  __be32 retrans_timer;    // milliseconds
} __attribute__((packed));
static_assert(sizeof(struct ra_msg) == 16, "wire format");

struct rd_msg {
  u8 type, code;
  u16 csum;
  u32 reserved;
  struct in6_addr target;
  struct in6_addr dest;
} __attribute__((packed));
static_assert(sizeof(struct rd_msg) == 40, "wire format");

// The options of one message, as nd_parse_options found them: the first of
// each single option (by type), the first and last prefix option and the
// first and last user option.
struct nd_option_set {
  const u8 *opt[ND_OPT_ARRAY_MAX + 1];  // opt[ND_OPT_PREFIX_INFO] is the first prefix option
  const u8 *prefix_last;
  const u8 *user_first;
  const u8 *user_last;
};

// A device's own neighbour-discovery options (optional, per device; every
// call site skips a missing table or slot).
struct nd_device_hooks {
  // Whether an option type of the device's is a user option, relayed to user space.
  bool (*is_useropt)(const struct net_device *dev, u8 type);
  // Takes one option of a received message into set: true when it did.
  bool (*parse_options)(const struct net_device *dev, const u8 *opt, struct nd_option_set *set);
  // After nd_neigh_update's neigh_update: the entry, update flags, ICMPv6 type and options.
  void (*update)(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
                 const struct nd_option_set *set);
  // Extra bytes the device's link-layer option takes in a message of the type.
  int (*opt_addr_space)(const struct net_device *dev, u8 icmp6_type, struct neighbour *n, void *data);
  // Writes the device's part of the link-layer option into a message of the type.
  void (*fill_addr_option)(const struct net_device *dev, struct skbuff *skb, u8 icmp6_type, const void *data);
  // Address configuration's own slot: called after an address was made from
  // a received prefix option, with whether its identifier is the hardware's.
  void (*prefix_rcv_add_addr)(struct net_device *dev, const struct prefix_info *pinfo, const struct in6_addr *addr,
                              bool hw_identifier);
};

// Fills set from len bytes of options; the set, or null when the options are malformed.
struct nd_option_set *nd_parse_options(const struct net_device *dev, const u8 *opt, int len,
                                       struct nd_option_set *set);
// Bytes a link-layer address option of dev takes (a multiple of 8).
int nd_opt_addr_space(const struct net_device *dev);
// The same in a message of icmp6_type being sent, with what the device's hook adds.
int nd_opt_addr_space_out(const struct net_device *dev, u8 icmp6_type, struct neighbour *n, void *data);
// The address in a link-layer option of a received message of icmp6_type that
// fits dev exactly (with what the device's hook adds), else null.
const u8 *nd_opt_addr_data(const u8 *opt, const struct net_device *dev, u8 icmp6_type);

// Runs a solicitation the proxy queue delayed, then frees it.
void nd_proxy_redo(struct skbuff *skb);
// Receive of types 133-137 from ICMPv6: always 0, the packet stays the caller's.
int nd_receive(struct skbuff *skb);
// neigh_update without a requesting port, for a message of the given type.
void nd_neigh_update(struct net_device *dev, struct neighbour *n, const u8 *lladdr, u8 state, u32 flags, u8 icmp6_type,
                     const struct nd_option_set *opts);

// ---- sending ----------------------------------------------------------------------------------------

// A packet for an ND message of len bytes on dev, with room for the link
// and IPv6 headers before it; null when memory is short.
struct skbuff *ndisc_alloc_skb(struct net_device *dev, int len);
// Appends one option: type, data_len bytes of data after pad zero bytes, zero-filled to 8.
void __ndisc_fill_addr_option(struct skbuff *skb, int type, const void *data, int data_len, int pad);
// Checksums the ICMPv6 message in skb, puts the IPv6 header in front and sends it.
void nd_transmit(struct skbuff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr);

// Sending: a solicitation for target to daddr from saddr (null: the device's
// usable link-local address), with a nonzero nonce as a nonce option.
void nd_send_solicitation(struct net_device *dev, const struct in6_addr *target, const struct in6_addr *daddr,
                          const struct in6_addr *saddr, u64 nonce);
void nd_send_advertisement(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *target,
                           bool router, bool solicited, bool override, bool include_opt);
void nd_send_router_solicitation(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
// Router side: tells the sender of the forwarded packet skb of a better first hop.
void nd_send_redirect(struct skbuff *skb, const struct in6_addr *target);
// Unsolicited advertisements of every usable address of dev to all nodes.
void nd_announce_addresses(struct net_device *dev);

// The handler of the time settings ("retrans_time", "base_reachable_time"
// and their "_ms" forms) of every ND settings directory.
int nd_neigh_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

// Start-up: the table and its "default" settings; then the device notifier.
int nd_register(void);
int nd_register_late(void);
void nd_unregister(void);
void nd_unregister_late(void);
