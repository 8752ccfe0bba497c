// 802.1Q / 802.1ad VLAN devices: the per-real-device id registry and
// device table, the VLAN device's private record and the calls other
// layers (bridge, drivers, the receive path) make into the VLAN code.
#pragma once

#include "net/netdevice.h"
#include "net/skb_vlan.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"

#ifndef __user
#define __user
#endif

inline constexpr u16 VLAN_N_VID = 4096;
inline constexpr u16 VLAN_PRIO_MASK = 0xe000;
inline constexpr unsigned int VLAN_PRIO_SHIFT = 13;

// Private flags of devices that VLAN code looks at.
inline constexpr unsigned int IFF_802_1Q_VLAN = 0x1;
inline constexpr unsigned int IFF_MACVLAN_PORT = 0x100;
inline constexpr unsigned int IFF_TX_SKB_SHARING = 0x800;
inline constexpr unsigned int IFF_PHONY_HEADROOM_VLAN = 0x2000000;  // the real device's MTU counts a tag

// Tag protocol indices of the device table.
enum vlan_proto_idx : unsigned int { VLAN_PROTO_8021Q = 0, VLAN_PROTO_8021AD = 1, VLAN_PROTO_NUM = 2 };
inline constexpr unsigned int VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
inline constexpr unsigned int VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;
static_assert(VLAN_GROUP_ARRAY_PART_LEN == 512);

struct vlan_group {
  unsigned int nr_vlan_devs;
  struct list_head list;
  struct net_device **parts[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

struct vlan_vid_entry {
  struct list_head list;
  __be16 proto;
  u16 vid;
  int refcount;
};

// A real device's VLAN state; published in its `vlan_info`.
struct vlan_real_state {
  struct net_device *real_dev;
  struct vlan_group grp;
  struct list_head vid_list;
  unsigned int nr_vids;
  struct rcu_entry rcu;
};

// ---- the VLAN device's private record -------------------------------------------------------------------

enum vlan_flags : u16 {
  VLAN_FLAG_REORDER_HDR = 0x1,
  VLAN_FLAG_GVRP = 0x2,
  VLAN_FLAG_LOOSE_BINDING = 0x4,
  VLAN_FLAG_MVRP = 0x8,
  VLAN_FLAG_BRIDGE_BINDING = 0x10,
};
inline constexpr u32 VLAN_FLAGS_ALL = 0x1f;

struct vlan_egress_mapping {
  u32 skb_priority;
  u16 vlan_qos;  // already in bits 13-15
  struct vlan_egress_mapping *next;
};

struct vlan_pcpu_counters {
  u64 rx_packets, rx_bytes, rx_multicast, tx_packets, tx_bytes;
  u32 rx_errors, tx_dropped;
};

struct proc_dir_entry;
struct vlan_dev_state {
  unsigned int nr_ingress_mappings;
  u32 ingress_priority_map[8];
  unsigned int nr_egress_mappings;
  struct vlan_egress_mapping *egress_priority_map[16];
  __be16 vlan_proto;
  u16 vlan_id;
  u16 flags;
  struct net_device *real_dev;
  u8 real_dev_addr[6];
  struct proc_dir_entry *dent;
  struct vlan_pcpu_counters *vlan_pcpu_stats;
};

static inline struct vlan_dev_state *vlan_dev_priv(const struct net_device *dev) {
  return (struct vlan_dev_state *)netdev_priv(dev);
}
static inline bool is_vlan_dev(const struct net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }
static inline struct vlan_real_state *vlan_info_of(const struct net_device *dev) {
  return (struct vlan_real_state *)dev->vlan_info;
}

// The table index of a tag protocol, or -1 (reported) for another one.
int vlan_proto_idx(__be16 proto);

// The id registry (the routing-netlink lock held).
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
int vlan_filter_push_vids(struct vlan_real_state *vlan_info, __be16 proto);
void vlan_filter_drop_vids(struct vlan_real_state *vlan_info, __be16 proto);
bool vlan_uses_dev(const struct net_device *dev);
int vlan_for_each(struct net_device *dev, int (*action)(struct net_device *dev, int vid, void *arg), void *arg);

// The table slot of (protocol, id), and the lookups.
struct net_device **vlan_group_slot(struct vlan_group *grp, __be16 proto, u16 vid);
struct net_device *vlan_group_get_device(struct vlan_group *grp, __be16 proto, u16 vid);
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 proto, u16 vid);
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
__be16 vlan_dev_vlan_proto(const struct net_device *dev);

// The receive step for a buffer with an out-of-band tag: true when it now
// belongs to a VLAN device; false with *skbp null when it was consumed.
bool vlan_receive_tagged(struct skbuff **skbp);

// ---- the VLAN device ---------------------------------------------------------------------------------------

void vlan_device_setup(struct net_device *dev);
void vlan_set_ingress_map(struct net_device *dev, u32 skb_prio, u16 vlan_prio);
int vlan_set_egress_map(struct net_device *dev, u32 skb_prio, u16 vlan_prio);
int vlan_change_flags(struct net_device *dev, u32 flags, u32 mask);
void vlan_get_real_name(const struct net_device *dev, char *result, size_t size);
bool vlan_take_real_address(struct net_device *vlandev, struct net_device *dev);
void vlan_free_egress_map(struct net_device *dev);
// The tag control bits of the egress map for a packet priority.
u16 vlan_dev_get_egress_qos_mask(const struct net_device *dev, u32 skprio);
// The encapsulation features a VLAN device takes from its real device.
netdev_features_t vlan_tnl_features(const struct net_device *real_dev);

// ---- configuration -----------------------------------------------------------------------------------------

int vlan_check_real_device(struct net_device *real_dev, __be16 proto, u16 vid, struct netlink_extended_ack *extack);
int vlan_register_device(struct net_device *dev, struct netlink_extended_ack *extack);
void vlan_unregister_device(struct net_device *dev, struct list_head *head);
extern struct rtnl_link_kind vlan_link_kind;

// The namespace's state: /proc entries and the ioctl's name type.
enum vlan_name_types : u16 {
  VLAN_NAME_TYPE_PLUS_VID = 0,
  VLAN_NAME_TYPE_RAW_PLUS_VID = 1,
  VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,
  VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3,
};
struct vlan_ns_state {
  struct proc_dir_entry *proc_vlan_dir;
  struct proc_dir_entry *proc_vlan_conf;
  u16 name_type;
};
struct vlan_ns_state *vlan_ns_of(const struct net_namespace *net);
// The ioctl's name of the device for id vid on real_dev (16 bytes).
void vlan_format_name(char *name, u16 name_type, const struct net_device *real_dev, u16 vid);
int vlan_proc_init(struct net_namespace *net);
void vlan_proc_cleanup(struct net_namespace *net);
int vlan_proc_add_dev(struct net_device *vlandev);
void vlan_proc_rem_dev(struct net_device *vlandev);

// The ioctl request.
struct vlan_ioctl_request {
  int cmd;
  char device1[24];
  union {
    char device2[24];
    int VID;
    unsigned int skb_priority;
    unsigned int name_type;
    unsigned int bind_type;
    unsigned int flag;
  } u;
  short vlan_qos;
  u16 pad;
};
static_assert(sizeof(struct vlan_ioctl_request) == 56, "user ABI");
int vlan_ioctl_handler(struct net_namespace *net, void __user *arg);
