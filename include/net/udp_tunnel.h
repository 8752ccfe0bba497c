// A device's UDP-tunnel port offload description: which tunnel types its
// port tables take and how many ports each holds, and the operation table
// through which the port offload core reports the programmed ports.
#pragma once

#include "nolvo/types.h"

struct net_device;
struct skbuff;

// Tunnel types, as bits of a table's type mask (bit i is name i of the
// UDP tunnel type string set).
inline constexpr u32 UDP_TUNNEL_TYPE_VXLAN = 1u << 0, UDP_TUNNEL_TYPE_GENEVE = 1u << 1,
                     UDP_TUNNEL_TYPE_VXLAN_GPE = 1u << 2;
inline constexpr unsigned int UDP_TUNNEL_TYPE_COUNT = 3;

inline constexpr u32 UDP_TUNNEL_NIC_INFO_IPV4_ONLY = 0x04;
// The IANA VXLAN port 4789 is always offloaded, outside the tables.
inline constexpr u32 UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN = 0x08;
inline constexpr unsigned int UDP_TUNNEL_NIC_MAX_TABLES = 4;
inline constexpr u16 IANA_VXLAN_UDP_PORT = 4789;

struct udp_tunnel_nic_table_info {
  u32 n_entries;     // 0 ends the list
  u32 tunnel_types;
};

struct udp_tunnel_nic_info {
  u32 flags;
  struct udp_tunnel_nic_table_info tables[UDP_TUNNEL_NIC_MAX_TABLES];
};

// The port offload core's table, registered by that core (null without one).
struct udp_tunnel_nic_ops {
  // Bytes the table's port entries take in a message, and their writer (0 or -EMSGSIZE).
  size_t (*dump_size)(struct net_device *dev, unsigned int table);
  int (*dump_write)(struct net_device *dev, unsigned int table, struct skbuff *skb);
};
extern const struct udp_tunnel_nic_ops *udp_tunnel_nic_ops;
