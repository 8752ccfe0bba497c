// The software Ethernet bridge inside: the bridge and port records, the
// forwarding database entry, the control block frames carry through the
// bridge, and the operations the bridge's files share.
//
// With VLAN filtering off every frame is in VLAN 0; multicast goes where
// the multicast database (br_multicast.h) sends it, or is flooded.
#pragma once

#include "br_multicast.h"
#include "net/dst.h"
#include "net/bridge.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "net/stp.h"
#include "nolvo/jiffies.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rhashtable.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct net_namespace;
struct netlink_extended_ack;
struct fdb_msg;
struct nlmsg_header;
struct nlattr;
struct netlink_dump_cb;
struct metadata_dst;

// ---- identifiers --------------------------------------------------------------------------------------

// Two priority bytes (network order), then the MAC address; compared as bytes.
struct br_id {
  u8 prio[2];
  u8 addr[ETH_ALEN];
};
static_assert(sizeof(br_id) == 8, "wire format");

static inline int br_id_cmp(const struct br_id *a, const struct br_id *b) { return memcmp(a, b, sizeof(*a)); }

// The bridge's assertion of the routing-netlink lock names its port file.
#define BR_ASSERT_RTNL() ASSERT_RTNL_AT("net/bridge/br_if", __LINE__)

// The placeholder route's operations, ready from start-up on.
extern struct route_dst_ops br_fake_dst_ops;
void br_fake_dst_ops_init(void);

// The device private flag of devices that must not be bridged.
inline constexpr unsigned int BR_PRIV_DONT_BRIDGE = 0x40;

// ---- bridge options and port flags -----------------------------------------------------------------------

inline constexpr u32 BROPT_VLAN_ENABLED = 1u << 0;
inline constexpr u32 BROPT_VLAN_STATS_ENABLED = 1u << 1;
inline constexpr u32 BROPT_GROUP_ADDR_SET = 1u << 5;
inline constexpr u32 BROPT_NEIGH_SUPPRESS = 1u << 11;
inline constexpr u32 BROPT_MTU_SET_BY_USER = 1u << 12;
inline constexpr u32 BROPT_VLAN_STATS_PER_PORT = 1u << 13;
inline constexpr u32 BROPT_NO_LL_LEARN = 1u << 14;
inline constexpr u32 BROPT_VLAN_BRIDGE_BINDING = 1u << 15;

inline constexpr u32 BR_HAIRPIN_MODE = 0x1;
inline constexpr u32 BR_BPDU_GUARD = 0x2;
inline constexpr u32 BR_ROOT_BLOCK = 0x4;
inline constexpr u32 BR_ADMIN_COST = 0x10;
inline constexpr u32 BR_LEARNING = 0x20;
inline constexpr u32 BR_FLOOD = 0x40;
inline constexpr u32 BR_PROMISC = 0x80;
inline constexpr u32 BR_PROXYARP = 0x100;
inline constexpr u32 BR_PROXYARP_WIFI = 0x400;
inline constexpr u32 BR_MCAST_FLOOD = 0x800;
inline constexpr u32 BR_VLAN_TUNNEL = 0x2000;
inline constexpr u32 BR_BCAST_FLOOD = 0x4000;
inline constexpr u32 BR_NEIGH_SUPPRESS = 0x8000;
inline constexpr u32 BR_ISOLATED = 0x10000;
inline constexpr u32 BR_MRP_AWARE = 0x20000;
inline constexpr u32 BR_BPDU_FILTER = 0x100000;
inline constexpr u32 BR_PORT_OFFLOAD = 0x200000;
inline constexpr u32 BR_AUTO_MASK = BR_LEARNING | BR_FLOOD;
inline constexpr u32 BR_DEFAULT_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD | BR_PORT_OFFLOAD;
static_assert(BR_DEFAULT_FLAGS == 0x204860);

// Port states.
enum : u8 {
  BR_STATE_DISABLED = 0,
  BR_STATE_LISTENING = 1,
  BR_STATE_LEARNING = 2,
  BR_STATE_FORWARDING = 3,
  BR_STATE_BLOCKING = 4,
};

// Spanning-tree modes.
enum : u32 { BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2 };

inline constexpr unsigned int BR_MAX_PORTS = 1024;
inline constexpr unsigned int BR_PORT_BITS = 10;

// ---- records ------------------------------------------------------------------------------------------

struct br_stats {
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
};

struct vlan_member_set;

struct br_bridge {
  struct list_head ports;
  struct net_device *dev;
  struct br_stats *stats;
  u32 options;
  spinlock_t lock;      // spanning-tree state and timers
  spinlock_t fdb_lock;  // forwarding-database changes
  struct rhashtable fdb_table;
  bool fdb_table_ready;
  // The placeholder route of the bridge netfilter glue; its MTU metric
  // follows the bridge MTU.
  struct route_dst fake_route;
  struct dst_metrics fake_route_metrics;
  u16 group_fwd_mask;
  u16 group_fwd_mask_required;
  struct br_id designated_root;
  struct br_id bridge_id;
  u8 topology_change;
  u8 topology_change_detected;
  u16 root_port;
  unsigned long max_age, hello_time, forward_delay, ageing_time;
  unsigned long cfg_max_age, cfg_hello_time, cfg_forward_delay, cfg_ageing_time;
  u32 root_path_cost;
  u8 group_addr[ETH_ALEN];
  u32 stp_enabled;
  struct wheel_timer hello_timer, tcn_timer, topology_change_timer;
  struct delayed_work_item ageing_work;
  u32 auto_port_count;
  struct list_head fdb_entries;
  __be16 vlan_proto;
  u16 default_pvid;
  struct vlan_member_set *vlan_group;
  struct mcast_bridge mcast;
  struct kobject *ifobj;  // the "brif" directory
  u32 offload_cache_size;
  u32 offload_cache_reserved;
};

struct br_stp_stats {
  u64 transition_blk, transition_fwd, rx_bpdu, tx_bpdu, rx_tcn, tx_tcn;
};

struct br_port {
  struct br_bridge *br;
  struct net_device *dev;
  struct list_head list;
  u32 flags;
  struct br_port *backup_port;
  u8 priority;
  u8 state;
  u16 port_no;
  u8 change_ack;
  u8 config_pending;
  u16 port_id;
  u16 designated_port;
  struct br_id designated_root;
  struct br_id designated_bridge;
  u32 path_cost;
  u32 designated_cost;
  unsigned long designated_received;
  struct wheel_timer forward_delay_timer, hold_timer, message_age_timer;
  struct rcu_entry rcu;
  u16 group_fwd_mask;
  u16 backup_users;
  struct br_stp_stats stp_stats;
  struct vlan_member_set *vlan_group;
  struct mcast_port mcast;
  struct kobject kobj;           // the "brport" directory
  char sysfs_name[NETDEV_NAME_SIZE];   // the name of the port's "brif" link
  // The flow offload cache of frames arriving on this port.
  struct rhashtable flow_table;
  struct hlist_head flow_list;
  u32 flow_count;
  struct work_item flow_gc_work;
  bool flow_gc_ready;
  bool flow_cache_enabled;
};

// Forwarding-database entry flags.
inline constexpr u32 BR_FDB_LOCAL = 0x1;
inline constexpr u32 BR_FDB_STATIC = 0x2;
inline constexpr u32 BR_FDB_STICKY = 0x4;
inline constexpr u32 BR_FDB_ADDED_BY_USER = 0x8;
inline constexpr u32 BR_FDB_ADDED_BY_EXT_LEARN = 0x10;
inline constexpr u32 BR_FDB_OFFLOADED = 0x20;
inline constexpr u32 BR_FDB_NOTIFY = 0x40;
inline constexpr u32 BR_FDB_NOTIFY_INACTIVE = 0x80;

struct br_fdb_key {
  u8 addr[ETH_ALEN];
  u16 vlan_id;
};
static_assert(sizeof(br_fdb_key) == 8);

struct br_fdb_entry {
  struct rhash_head hash_node;
  struct br_port *dst;
  struct br_fdb_key key;
  struct list_head list_node;
  u32 flags;
  unsigned long updated;
  unsigned long used;
  struct rcu_entry rcu;
  struct hlist_head src_flows, dst_flows;  // cached flows using the entry
};

// The bridge's part of a frame's control area.
struct br_input_cb {
  struct net_device *bridge_dev;
  u16 max_fragment;
  u8 igmp;
  u8 flags;
  u16 offload_vlan;
  u16 pad;
  u32 offload_ifindex;
};
static_assert(sizeof(br_input_cb) == 16, "the bridge keeps to the first 16 bytes of the control area");
inline constexpr u8 BR_CB_PROXYARP_REPLIED = 0x2;
inline constexpr u8 BR_CB_SRC_ISOLATED = 0x4;
inline constexpr u8 BR_CB_VLAN_FILTERED = 0x8;
inline constexpr u8 BR_CB_ROUTE_INSTEAD = 0x10;
inline constexpr u8 BR_CB_OFFLOAD_CANDIDATE = 0x20;

static inline struct br_input_cb *br_cb(struct skbuff *skb) { return (struct br_input_cb *)skb->control_block; }
static inline struct ethhdr *br_eth_hdr(const struct skbuff *skb) { return (struct ethhdr *)skb_mac_header(skb); }

// Packet kinds of flooding.
enum br_pkt_type : int { BR_PKT_UNICAST = 0, BR_PKT_MULTICAST = 1, BR_PKT_BROADCAST = 2 };

static inline struct br_bridge *br_of(const struct net_device *dev) { return (struct br_bridge *)netdev_priv(dev); }
// The port record of a bridge port device, or null.
struct br_port *br_port_of(const struct net_device *dev);

static inline bool br_link_up(const struct net_device *dev) { return netif_running(dev) && netif_oper_up(dev); }

// ---- device and ports (br_device, br_if) ------------------------------------------------------------------

void br_device_setup(struct net_device *dev);
extern const struct netdev_driver_ops br_device_ops;
int br_port_attach(struct br_bridge *br, struct net_device *dev, struct netlink_extended_ack *extack);
int br_port_detach(struct br_bridge *br, struct net_device *dev);
void br_port_remove(struct br_port *p);
void br_bridge_delete(struct net_device *dev, struct list_head *batch);
void br_mtu_auto(struct br_bridge *br);
void br_gso_limits(struct br_bridge *br);
bool br_bridge_id_update(struct br_bridge *br);
void br_port_flags_changed(struct br_port *p, u32 changed);
void br_promisc_apply(struct br_bridge *br);
u32 br_port_cost(struct br_port *p);
void br_port_carrier_check(struct br_port *p, bool *notified);
int br_port_set_backup(struct br_port *p, struct net_device *backup);
extern struct notifier_block br_device_notifier;
// A link notification for a port.
void br_ifinfo_notify(int type, struct br_port *p);
// The bridge device's family-7 link operations (br_netlink).
int br_setlink(struct net_device *dev, struct nlmsg_header *nlh, u16 flags, struct netlink_extended_ack *extack);
int br_getlink(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags);
int br_dellink(struct net_device *dev, struct nlmsg_header *nlh, u16 flags);

// ---- forwarding database (br_fdb) --------------------------------------------------------------------

int br_fdb_cache_init(void);
void br_fdb_cache_fini(void);
int br_fdb_table_init(struct br_bridge *br);
void br_fdb_table_fini(struct br_bridge *br);
struct br_fdb_entry *br_fdb_lookup(struct br_bridge *br, const u8 *addr, u16 vlan);
void br_fdb_learn(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan, u32 extra_flags);
int br_fdb_insert_local(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan);
int br_fdb_add_local(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan);
void br_fdb_port_addr_change(struct br_port *p, const u8 *new_addr);
void br_fdb_bridge_addr_change(struct br_bridge *br, const u8 *new_addr);
void br_fdb_remove_local_of(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan);
void br_fdb_remove_by_port(struct br_bridge *br, struct br_port *p, u16 vlan, bool all);
void br_fdb_remove_all(struct br_bridge *br);
void br_fdb_flush_dynamic(struct br_bridge *br);
int br_fdb_sync_uc(struct br_bridge *br, struct br_port *p);
void br_fdb_unsync_uc(struct br_bridge *br, struct br_port *p);
int br_fdb_copy_legacy(struct br_bridge *br, void *buf, unsigned long max, unsigned long skip);
void br_fdb_gc(struct work_item *work);
unsigned long br_hold_time(const struct br_bridge *br);
bool br_fdb_expired(const struct br_bridge *br, const struct br_fdb_entry *f);
int br_fdb_ext_learn_add(struct br_bridge *br, struct br_port *p, const u8 *addr, u16 vlan, bool from_user);
int br_fdb_ext_learn_del(struct br_bridge *br, const u8 *addr, u16 vlan);
void br_fdb_offloaded_set(struct br_bridge *br, const u8 *addr, u16 vlan, bool offloaded);
int br_fdb_user_add(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                    u16 vid, u16 nlh_flags, struct netlink_extended_ack *extack);
int br_fdb_user_del(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                    u16 vid);
int br_fdb_dump_entries(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev,
                        struct net_device *filter_dev, int *idx);
int br_fdb_get_entry(struct skbuff *skb, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u32 portid, u32 seq, struct netlink_extended_ack *extack);

// ---- input and forwarding (br_input, br_forward) ----------------------------------------------------------

int br_frame_handle(struct skbuff **pskb);
static inline rx_handler_func_t br_rx_handler_of(void) { return br_frame_handle; }
int br_handle_frame_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
void br_forward(struct br_port *to, struct skbuff *skb, bool local_rcv, bool local_orig);
void br_flood_ports(struct br_bridge *br, struct skbuff *skb, enum br_pkt_type type, bool local_rcv, bool local_orig);
int br_forward_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int br_dev_queue_push_xmit(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int br_deliver_local(struct skbuff *skb);
// The multicast flood: the group's members and the router ports, each port once.
void br_mcast_deliver(struct br_bridge *br, struct mdb_group *g, struct skbuff *skb, bool local_rcv, bool local_orig);
static inline bool br_is_link_local(const u8 *dest) {
  return dest[0] == 0x01 && dest[1] == 0x80 && dest[2] == 0xC2 && dest[3] == 0x00 && dest[4] == 0x00 &&
         dest[5] <= 0x0F;
}

// ---- VLAN filtering (br_vlan) ------------------------------------------------------------------------

inline constexpr u16 VLAN_INFO_MASTER = 0x01;
inline constexpr u16 VLAN_INFO_PVID = 0x02;
inline constexpr u16 VLAN_INFO_UNTAGGED = 0x04;
inline constexpr u16 VLAN_INFO_RANGE_BEGIN = 0x08;
inline constexpr u16 VLAN_INFO_RANGE_END = 0x10;
inline constexpr u16 VLAN_INFO_BRENTRY = 0x20;
inline constexpr u16 VLAN_INFO_ONLY_OPTS = 0x40;
inline constexpr u16 BR_VLAN_N_VID = 4096;

struct vlan_counters {
  u64 rx_bytes, rx_packets, tx_bytes, tx_packets;
};

struct vlan_entry {
  struct rhash_head table_link;
  struct rhash_head tunnel_link;
  u16 vid;
  u16 flags;
  u16 priv_flags;  // 0x01 own counters
  u8 state;
  struct vlan_counters *counters;
  union {
    struct br_bridge *br;  // master entries
    struct br_port *port;
  };
  union {
    u32 refcount;                 // master entries
    struct vlan_entry *master;    // port entries
  };
  // Port entries of a tunnel port: the tunnel id the VLAN is mapped to
  // (0 when unmapped) and the metadata route frames leaving with it take.
  __be64 tunnel_id;
  struct metadata_dst *tunnel_dst;
  struct list_head list;
  struct rcu_entry rcu;
};

struct vlan_member_set {
  struct rhashtable table;
  struct rhashtable tunnel_table;  // mapped entries by tunnel id
  struct list_head entries;  // ascending VLAN id
  u16 usable_count;
  u16 pvid;
  u8 pvid_state;
};

inline constexpr u16 BR_VLFLAG_PER_PORT_STATS = 0x01;

static inline bool br_vlan_is_master(const struct vlan_entry *v) { return v->flags & VLAN_INFO_MASTER; }
static inline bool br_vlan_is_brentry(const struct vlan_entry *v) { return v->flags & VLAN_INFO_BRENTRY; }
static inline bool br_vlan_usable(const struct vlan_entry *v) { return !br_vlan_is_master(v) || br_vlan_is_brentry(v); }

bool br_vlan_enabled(const struct net_device *dev);
int br_vlan_get_proto(const struct net_device *dev, u16 *proto);
int br_vlan_get_pvid(const struct net_device *dev, u16 *pvid);
int br_vlan_get_pvid_rcu(const struct net_device *dev, u16 *pvid);
// The entry's flags (with VLAN_INFO_PVID for the group's PVID) and its id.
struct bridge_vlan_info;
int br_vlan_get_info(const struct net_device *dev, u16 vid, struct bridge_vlan_info *info);

bool vlan_ingress_allowed(const struct br_bridge *br, struct vlan_member_set *vg, struct skbuff **pskb, u16 *vid,
                          u8 *state);
bool vlan_egress_allowed(struct vlan_member_set *vg, const struct skbuff *skb);
struct skbuff *vlan_egress_tagging(const struct br_bridge *br, const struct br_port *p, struct vlan_member_set *vg,
                                   struct skbuff *skb);
bool vlan_learn_allowed(const struct br_port *p, const struct skbuff *skb, u16 *vid);

struct vlan_entry *vlan_find(struct vlan_member_set *vg, u16 vid);
// A forward path through the bridge: the VLAN it enters with, and its
// mode on leaving through a port (0, or -EINVAL for a port outside it).
void vlan_path_pvid(const struct br_bridge *br, const struct net_device_path_ctx *ctx, struct net_device_path *path);
int vlan_path_mode(const struct br_port *p, struct net_device_path *path);
int vlan_port_add(struct br_port *p, u16 vid, u16 flags, bool *changed);
int vlan_bridge_add(struct br_bridge *br, u16 vid, u16 flags, bool *changed);
int vlan_port_delete(struct br_port *p, u16 vid);
int vlan_bridge_delete(struct br_bridge *br, u16 vid);
void vlan_port_flush(struct br_port *p);
void vlan_bridge_flush(struct br_bridge *br);
int vlan_port_init(struct br_port *p);
int vlan_bridge_init(struct br_bridge *br);
int vlan_set_filtering(struct br_bridge *br, unsigned long value);
int vlan_set_protocol(struct br_bridge *br, unsigned long value);
int vlan_set_stats(struct br_bridge *br, unsigned long value);
int vlan_set_stats_per_port(struct br_bridge *br, unsigned long value);
void vlan_counters_read(const struct vlan_entry *v, struct vlan_counters *out);
// The provider group address and always-forwarded mask, after the group
// address, the filtering switch or the protocol changed.
void vlan_group_addr_update(struct br_bridge *br);

// ---- default PVID and VLAN device events (br_vlan_events) ----------------------------------------------------

int vlan_set_default_pvid(struct br_bridge *br, unsigned long value);
int vlan_bridge_event(struct net_device *dev, unsigned long event, void *ptr);
void vlan_port_event(struct br_port *p, unsigned long event);
void vlan_bound_dev_update(struct br_port *p, u16 vid);
void vlan_bound_dev_carrier(struct br_bridge *br, struct net_device *vdev);
// The bridge's VLAN message types.
inline constexpr int RTM_NEWVLAN = 112, RTM_DELVLAN = 113, RTM_GETVLAN = 114;
// A VLAN notice (112 added or changed, 113 removed) for the port's or, without one, the bridge's VLANs first..last.
void vlan_notify(struct br_bridge *br, struct br_port *p, u16 first, u16 last, int type);

// ---- legacy ioctls (br_ioctl) ----------------------------------------------------------------------------

struct ifreq_record;
int br_device_ioctl(struct net_device *dev, struct ifreq_record *ifr, int cmd);

// ---- VLAN tunnel mapping (br_vlan_tunnel) --------------------------------------------------------------

int vlan_tunnel_table_init(struct vlan_member_set *vg);
void vlan_tunnel_table_fini(struct vlan_member_set *vg);
int vlan_tunnel_add(struct br_port *p, u16 vid, u32 tunnel_id);
int vlan_tunnel_delete(struct br_port *p, u16 vid);
void vlan_tunnel_flush(struct br_port *p);
void vlan_tunnel_unmap(struct vlan_member_set *vg, struct vlan_entry *v);
int vlan_tunnel_ingress(struct skbuff *skb, struct br_port *p, struct vlan_member_set *vg);
int vlan_tunnel_egress(struct skbuff *skb, struct vlan_entry *v);

// ---- spanning tree (br_stp*) -----------------------------------------------------------------------------

inline constexpr unsigned long BR_MIN_HELLO_TIME = 100, BR_MAX_HELLO_TIME = 1000;
inline constexpr unsigned long BR_MIN_MAX_AGE = 600, BR_MAX_MAX_AGE = 4000;
inline constexpr unsigned long BR_MIN_FORWARD_DELAY = 200, BR_MAX_FORWARD_DELAY = 3000;
inline constexpr unsigned long BR_HOLD_TIME = 100;

const char *br_port_state_name(u8 state);
void br_stp_timer_init(struct br_bridge *br);
void br_stp_port_timer_init(struct br_port *p);
void br_stp_init_port(struct br_port *p);
void br_stp_port_up(struct br_port *p);
void br_stp_port_down(struct br_port *p);
void br_stp_bridge_up(struct br_bridge *br);
void br_stp_bridge_down(struct br_bridge *br);
int br_stp_set_mode(struct br_bridge *br, bool on);
void br_stp_new_bridge_address(struct br_bridge *br, const u8 *addr);
void br_port_state_set(struct br_port *p, u8 state);
int br_port_state_set_user(struct br_port *p, u8 state);
int br_stp_forward_delay_set(struct br_bridge *br, unsigned long t);
int br_stp_hello_time_set(struct br_bridge *br, unsigned long t);
int br_stp_max_age_set(struct br_bridge *br, unsigned long t);
int br_stp_ageing_time_set(struct br_bridge *br, unsigned long t);
void br_stp_bridge_priority_set(struct br_bridge *br, u16 prio);
int br_stp_port_priority_set(struct br_port *p, unsigned long prio);
int br_stp_port_cost_set(struct br_port *p, unsigned long cost);
unsigned long br_timer_remaining(const struct wheel_timer *t);
void br_stp_receive(const struct stp_proto *proto, struct skbuff *skb, struct net_device *dev);
extern const struct stp_proto br_stp_proto;

// A received configuration BPDU, times in ticks.
struct br_config_bpdu {
  bool topology_change;
  bool topology_change_ack;
  struct br_id root;
  u32 root_path_cost;
  struct br_id bridge_id;
  u16 port_id;
  unsigned long message_age, max_age, hello_time, forward_delay;
};

// The 802.1D decisions (br_stp), all with the bridge lock held.
bool br_is_root_bridge(const struct br_bridge *br);
bool br_is_designated_port(const struct br_port *p);
void br_become_designated_port(struct br_port *p);
void br_configuration_update(struct br_bridge *br);
void br_port_state_selection(struct br_bridge *br);
void br_become_root_bridge(struct br_bridge *br);
void br_config_bpdu_generation(struct br_bridge *br);
void br_transmit_config(struct br_port *p);
void br_transmit_tcn(struct br_bridge *br);
void br_topology_change_detection(struct br_bridge *br);
void br_topology_change_set(struct br_bridge *br, bool on);
void br_received_config_bpdu(struct br_port *p, const struct br_config_bpdu *bpdu);
void br_received_tcn_bpdu(struct br_port *p);
void br_stp_disable_port(struct br_port *p);
void br_stp_enable_port(struct br_port *p);
void br_set_state_forwarding(struct br_port *p);
struct br_port *br_port_by_no(struct br_bridge *br, u16 port_no);

// ---- sysfs files (br_sysfs_br, br_sysfs_if) ---------------------------------------------------------

int br_sysfs_addbr(struct net_device *dev);
void br_sysfs_del_bridge(struct net_device *dev);
int br_sysfs_add_port(struct br_port *p);
void br_sysfs_del_port(struct br_port *p);
// Only the port's link in the bridge's "brif" directory.
void br_sysfs_del_brif_link(struct br_port *p);
int br_sysfs_rename_port(struct br_port *p);
// The files by name, for tests.
struct device_attribute_file;
struct sysfs_bin_attribute;
struct brport_attribute;
struct device_attribute_file *br_sysfs_bridge_attr(const char *name);
struct sysfs_bin_attribute *br_sysfs_brforward_attr(void);
struct brport_attribute *br_sysfs_port_attr(const char *name);
ssize_t br_sysfs_port_show(struct br_port *p, struct brport_attribute *a, char *buf);
ssize_t br_sysfs_port_store(struct br_port *p, struct brport_attribute *a, const char *buf, size_t count);
// The always-forwarded group mask after a change of the group address.
void br_recalculate_fwd_mask(struct br_bridge *br);
// Sets the group address (bridge option, routing netlink and sysfs): only
// 01:80:C2:00:00:00..0F other than 01, 02 and 03; -EINVAL otherwise.
int br_group_addr_set(struct br_bridge *br, const u8 *addr);

// ---- flow offload cache (br_flow_cache) ------------------------------------------------------------------

inline constexpr u8 BR_CB_OFFLOAD_VLAN = 0x40;
inline constexpr u32 BR_OFFLOAD_CACHE_SIZE_DEFAULT = 128;
inline constexpr u32 BR_OFFLOAD_CACHE_RESERVED_DEFAULT = 8;

struct br_flow_key {
  u8 dest[ETH_ALEN];
  u8 src[ETH_ALEN];
  u16 vlan_id;
  u8 vlan_present;
  u8 pad;
};
static_assert(sizeof(br_flow_key) == 16, "flow key");

struct br_flow {
  struct br_port *port;
  struct rhash_head hash_node;
  struct br_flow_key key;
  u8 out_tagged;
  u16 out_tag;
  unsigned long used;
  struct br_fdb_entry *src_entry;
  struct br_fdb_entry *dst_entry;
  struct hlist_node src_link, dst_link;
  struct hlist_node port_link;  // in the input port's flow list
  bool dead;
  struct rcu_entry rcu;
};

int br_flow_cache_init(void);
void br_flow_cache_fini(void);
int br_flow_cache_port_init(struct br_port *p);
void br_flow_cache_port_fini(struct br_port *p);
bool br_flow_cache_input(struct br_port *p, struct skbuff *skb);
void br_flow_cache_record(struct skbuff *skb);
void br_flow_cache_port_update(struct br_port *p);
void br_flow_cache_entry_gone(struct br_fdb_entry *f);
int br_flow_cache_set_size(struct br_bridge *br, unsigned long value);
int br_flow_cache_set_reserved(struct br_bridge *br, unsigned long value);

// ---- proxy ARP and neighbour suppression (br_arp_nd_proxy) ----------------------------------------------

struct nd_msg;
void br_neigh_suppress_update(struct br_bridge *br);
void br_arp_suppress(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p);
struct nd_msg *br_nd_message(struct skbuff *skb, struct nd_msg *buf);
void br_nd_suppress(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p, struct nd_msg *msg);
// ARP, RARP and neighbour discovery frames to the steps above.
void br_neigh_suppress_frame(struct skbuff *skb, struct br_bridge *br, u16 vid, struct br_port *p);

// ---- small shared helpers ---------------------------------------------------------------------------------

// Sets or clears one of the bridge's option bits.
static inline void br_opt_set(struct br_bridge *br, u32 bit, bool on) {
  if (on)
    br->options |= bit;
  else
    br->options &= ~bit;
}

static inline bool mcast_snooping(const struct br_bridge *br) { return br->options & BROPT_MULTICAST_ENABLED; }

// A member of port p; with multicast-to-unicast, of that host too (none:
// the member that tracks no host, ff:ff:ff:ff:ff:ff).
static inline bool pg_matches(const struct mdb_port_group *pg, const struct br_port *p, const u8 *host) {
  static const u8 no_host[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (pg->key.port != p) return false;
  if (!(p->flags & BR_MULTICAST_TO_UNICAST)) return true;
  return !memcmp(pg->eth_addr, host ? host : no_host, ETH_ALEN);
}

// Still on its port's list.
static inline bool pg_linked(const struct mdb_port_group *pg) {
  return pg->port_link.next != nullptr && !list_empty(&pg->port_link);
}

// Arms t for `when` unless it already runs out sooner.
static inline void mcast_timer_set_earlier(struct wheel_timer *t, unsigned long when) {
  if (!timer_pending(t) || time_after(t->expires, when)) mod_timer(t, when);
}
