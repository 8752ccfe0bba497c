// Routing-netlink numbering the bridge's link, port and VLAN messages use,
// shared by the link kind (br_netlink), the tunnel lists
// (br_netlink_tunnel) and the VLAN requests (br_vlan_netlink).
#pragma once

#include "br_private.h"
#include "net/netlink.h"

// Link message attributes.
enum : int {
  BR_IFLA_ADDRESS = 1, BR_IFLA_IFNAME = 3, BR_IFLA_MTU = 4, BR_IFLA_LINK = 5, BR_IFLA_MASTER = 10,
  BR_IFLA_PROTINFO = 12, BR_IFLA_OPERSTATE = 16, BR_IFLA_AF_SPEC = 26,
};

// Inside the address-family attribute of family 7.
enum : int {
  BR_AF_FLAGS = 0, BR_AF_MODE = 1, BR_AF_VLAN_INFO = 2, BR_AF_VLAN_TUNNEL_INFO = 3, BR_AF_MRP = 4,
};

// A VLAN tunnel entry's attributes.
enum : int { BR_TUNNEL_ID = 1, BR_TUNNEL_VID = 2, BR_TUNNEL_FLAGS = 3, BR_TUNNEL_MAX = 3 };

// The filter mask bits of link dumps that ask for VLANs.
inline constexpr u32 RTEXT_FILTER_BRVLAN = 0x2;
inline constexpr u32 RTEXT_FILTER_BRVLAN_COMPRESSED = 0x4;
inline constexpr u32 RTEXT_FILTER_MRP = 0x10;

inline constexpr int BR_RTM_SETLINK = 19;
inline constexpr int BR_RTM_DELLINK = 17;

// The 4-byte VLAN record of the address-family data and of VLAN requests.
struct bridge_vlan_info {
  u16 flags;
  u16 vid;
};
static_assert(sizeof(bridge_vlan_info) == 4, "netlink ABI record");

// A parsed VLAN tunnel entry.
struct bridge_vlan_tunnel_record {
  u32 tunid;
  u16 vid;
  u16 flags;
};

// A port VLAN's tunnel id as a number (0 when unmapped).
static inline u32 br_vlan_tunnel_num(const struct vlan_entry *v) {
  return (u32)__builtin_bswap64((u64)v->tunnel_id);
}

// ---- br_netlink --------------------------------------------------------------------------------------------

// Applies one VLAN record (cmd 19 set, 17 delete) to the port or, with none,
// the bridge; a range begin is kept in *range_start until its end comes.
int br_vlan_info_process(struct br_bridge *br, struct br_port *p, int cmd, struct bridge_vlan_info *info,
                         struct bridge_vlan_info **range_start, bool *changed, struct netlink_extended_ack *extack);
// A family-7 link message for the port (or the bridge device).
void br_link_notify(int event, struct br_bridge *br, struct br_port *p);
// The "bridge" link kind, also of bridges made by the legacy ioctls.
extern struct rtnl_link_kind br_link_kind;
int br_netlink_init(void);
void br_netlink_fini(void);
// Port attributes parsed with the port policy, applied in their order.
int br_port_apply(struct br_port *p, struct nlattr *tb[]);
int br_port_fill(struct skbuff *skb, const struct br_port *p);
// The usable VLANs of a group as VLAN entries (compressed: into ranges).
int br_vlan_list_fill(struct skbuff *skb, struct vlan_member_set *vg, bool compressed);

// ---- br_netlink_tunnel --------------------------------------------------------------------------------------

// One VLAN tunnel entry of a set (19) or delete (17) request; a range begin
// is kept in *range_start (vid 0 when none is open).
int br_tunnel_info_parse(struct nlattr *attr, struct bridge_vlan_tunnel_record *out);
int br_tunnel_info_process(struct br_bridge *br, struct br_port *p, int cmd,
                           struct bridge_vlan_tunnel_record *range_start, struct bridge_vlan_tunnel_record *info,
                           bool *changed);
// The port's mappings, consecutive ones as begin/end pairs.
int br_tunnel_list_fill(struct skbuff *skb, struct vlan_member_set *vg);
size_t br_tunnel_list_size(struct vlan_member_set *vg);

// ---- br_vlan_netlink ----------------------------------------------------------------------------------------

// A VLAN notice (type 112 or 113) for first..last of the port or bridge.
void vlan_notify(struct br_bridge *br, struct br_port *p, u16 first, u16 last, int type);
// One VLAN entry of a dump or notice; false (nothing written) when it does not fit.
bool vlan_fill_entry(struct skbuff *skb, u16 first, u16 last, const struct vlan_entry *v, u16 flags,
                     bool counters);
// The per-VLAN options of a request applied to start..end.
int vlan_options_apply(struct br_bridge *br, struct br_port *p, struct vlan_entry *start, struct vlan_entry *end,
                       const struct bridge_vlan_info *info, struct nlattr *tb[], struct netlink_extended_ack *extack);
bool vlan_range_joinable(const struct vlan_entry *v, const struct vlan_entry *prev);
bool vlan_options_equal(const struct vlan_entry *v, const struct vlan_entry *prev);
int br_vlan_rtnl_init(void);
void br_vlan_rtnl_fini(void);
