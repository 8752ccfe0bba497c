// Routing netlink between the core and bridge-like devices: forwarding
// database entries (family 7, types 28-30), bridge-port settings (family 7,
// link types 17-19) and per-device statistics (type 94 answered with 92).
// The core checks each request and hands it to the bridge master of a port,
// to the device itself, or to the defaults that keep static entries on the
// device's unicast and multicast address lists.
#pragma once

#include "nolvo/types.h"

struct skbuff;
struct net_device;
struct nlattr;
struct nlmsg_header;
struct netlink_dump_cb;
struct netlink_extended_ack;

// The neighbour message header as forwarding-database messages carry it.
struct fdb_msg {
  u8 family;
  u8 pad1;
  u16 pad2;
  s32 ifindex;
  u16 state;
  u8 flags;
  u8 type;
};
static_assert(sizeof(fdb_msg) == 12, "netlink ABI record");

// Entry flags and state.
inline constexpr u8 NTF_SELF = 0x2;
inline constexpr u8 NTF_MASTER = 0x4;
inline constexpr u16 NUD_PERMANENT_STATE = 0x80;

// Attributes of forwarding-database messages (the neighbour set).
enum : int {
  FDB_ATTR_LLADDR = 2,
  FDB_ATTR_VLAN = 5,
  FDB_ATTR_VNI = 7,
  FDB_ATTR_IFINDEX = 8,
  FDB_ATTR_MASTER = 9,
  FDB_ATTR_MAX = 14,
};

// Bridge flags inside a link message's attribute 26.
inline constexpr u16 BRIDGE_FLAGS_MASTER = 1;
inline constexpr u16 BRIDGE_FLAGS_SELF = 2;
inline constexpr u16 BRIDGE_MODE_UNDEF = 0xffff;

// The statistics message header.
struct stats_msg {
  u8 family;
  u8 pad1;
  u16 pad2;
  u32 ifindex;
  u32 filter_mask;
};
static_assert(sizeof(stats_msg) == 12, "netlink ABI record");

// Statistics attributes; filter bit n - 1 selects attribute n.
enum : int {
  IFLA_STATS_LINK_64 = 1,
  IFLA_STATS_LINK_XSTATS = 2,
  IFLA_STATS_LINK_XSTATS_SLAVE = 3,
  IFLA_STATS_LINK_OFFLOAD_XSTATS = 4,
  IFLA_STATS_AF_SPEC = 5,
  IFLA_STATS_MAX = 5,
};
inline constexpr int IFLA_OFFLOAD_XSTATS_CPU_HIT = 1;
constexpr u32 ifla_stats_filter_bit(int attr) { return 1u << (attr - 1); }

// The defaults for devices without forwarding-database operations of their own.
int ndo_dflt_fdb_add(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid);
// One type-28 message per unicast, then multicast address, from entry *idx on;
// -EINVAL for devices that are not Ethernet.
int ndo_dflt_fdb_dump(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev,
                      struct net_device *filter_dev, int *idx);
// A bridge-port link message: 0, -EMSGSIZE, or the VLAN fill's error.
int ndo_dflt_bridge_getlink(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
                            u32 mask, int nlflags, u32 filter_mask,
                            int (*vlan_fill)(struct skbuff *skb, struct net_device *dev, u32 filter_mask));

// Registers the family-7 forwarding-database and bridge-link handlers and
// the statistics handler (called by the routing netlink start-up).
void rtnl_bridge_init(void);
void rtnl_stats_init(void);
