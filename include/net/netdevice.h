// Network devices: the `net_device` record and its driver operation table,
// allocation, naming and registration, lookup and the netdevice notifier
// chain, administrative state changes, the hardware address lists,
// statistics and the device log helpers.
//
// Every configuration entry point runs under the routing-netlink lock.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/device.h"
#include "nolvo/dynamic_queue_limits.h"
#include "nolvo/sysfs.h"
#include "nolvo/bitops.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "net/xdp.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "net/ethtool.h"

struct skbuff;
struct net_namespace;
struct napi_instance;
struct Qdisc;
struct mini_Qdisc;
struct rtnl_link_kind;
struct netlink_extended_ack;
struct neigh_parms;
struct neighbour;
struct sock;
struct pernet_ops_record;
struct nlattr;
struct nlmsg_header;
struct netlink_dump_cb;
struct fdb_msg;

inline constexpr unsigned int NETDEV_NAME_SIZE = 16;
inline constexpr unsigned int MAX_ADDR_LEN = 32;
inline constexpr unsigned int NETDEV_HASH_BITS = 8;
inline constexpr unsigned int NETDEV_HASH_ENTRIES = 1u << NETDEV_HASH_BITS;
inline constexpr unsigned int NETDEV_BOOT_SETUP_MAX = 8;

// ---- transmit results ----------------------------------------------------------------------------

inline constexpr int NETDEV_TX_OK = 0;
inline constexpr int NET_XMIT_SUCCESS = 0;
inline constexpr int NET_XMIT_DROP = 1;
inline constexpr int NET_XMIT_CN = 2;
inline constexpr int NETDEV_TX_BUSY = 16;
inline constexpr int NET_XMIT_MASK = 0x0f;
// Below this a transmit result means the buffer was taken.
constexpr bool dev_xmit_complete(int rc) { return rc < 15; }

// Receive results.
inline constexpr int NET_RX_SUCCESS = 0;
inline constexpr int NET_RX_DROP = 1;

// Receive-handler results.
enum rx_handler_result : int {
  RX_HANDLER_CONSUMED = 0,
  RX_HANDLER_ANOTHER = 1,
  RX_HANDLER_EXACT = 2,
  RX_HANDLER_PASS = 3,
};
typedef int (*rx_handler_func_t)(struct skbuff **pskb);

// ---- flags ---------------------------------------------------------------------------------------

// Interface flags.
inline constexpr unsigned int IFF_UP = 0x1;
inline constexpr unsigned int IFF_BROADCAST = 0x2;
inline constexpr unsigned int IFF_DEBUG = 0x4;
inline constexpr unsigned int IFF_LOOPBACK = 0x8;
inline constexpr unsigned int IFF_POINTOPOINT = 0x10;
inline constexpr unsigned int IFF_NOTRAILERS = 0x20;
inline constexpr unsigned int IFF_RUNNING = 0x40;
inline constexpr unsigned int IFF_NOARP = 0x80;
inline constexpr unsigned int IFF_PROMISC = 0x100;
inline constexpr unsigned int IFF_ALLMULTI = 0x200;
inline constexpr unsigned int IFF_MASTER = 0x400;
inline constexpr unsigned int IFF_SLAVE = 0x800;
inline constexpr unsigned int IFF_MULTICAST = 0x1000;
inline constexpr unsigned int IFF_PORTSEL = 0x2000;
inline constexpr unsigned int IFF_AUTOMEDIA = 0x4000;
inline constexpr unsigned int IFF_DYNAMIC = 0x8000;
inline constexpr unsigned int IFF_LOWER_UP = 0x10000;
inline constexpr unsigned int IFF_DORMANT = 0x20000;
inline constexpr unsigned int IFF_ECHO = 0x40000;
// What user space may set, and what a user change keeps of the device's own.
inline constexpr unsigned int IFF_USER_SETTABLE = 0xF0A4;
inline constexpr unsigned int IFF_DEVICE_KEPT = 0x70F5B;

// Private flags.
inline constexpr unsigned int IFF_EBRIDGE = 0x2;
inline constexpr unsigned int IFF_ISATAP = 0x8;  // an IPv6-in-IPv4 tunnel in ISATAP mode
inline constexpr unsigned int IFF_XMIT_DST_RELEASE = 0x20;
inline constexpr unsigned int IFF_BRIDGE_PORT = 0x200;
inline constexpr unsigned int IFF_UNICAST_FLT = 0x1000;
inline constexpr unsigned int IFF_XMIT_DST_RELEASE_PERM = 0x20000;
inline constexpr unsigned int IFF_L3MDEV_MASTER = 0x40000;
inline constexpr unsigned int IFF_NO_QUEUE = 0x80000;
inline constexpr unsigned int IFF_SUPP_NOFCS = 0x100000;  // can send a frame without its check sequence
inline constexpr unsigned int IFF_L3MDEV_SLAVE = 0x200000;
// The device's needed head room is only what an upper device (a bridge) set
// through its set-receive-head-room operation, not a need of its own.
inline constexpr unsigned int IFF_PHONY_HEADROOM = 0x1000000;
inline constexpr unsigned int IFF_NO_RX_HANDLER = 0x4000000;
inline constexpr unsigned int IFF_RXFH_CONFIGURED = 0x800000;  // the user chose the RSS indirection table
inline constexpr unsigned int IFF_L3MDEV_RX_HANDLER = 0x20000000;  // IPv4 and IPv6 receive offer packets to its L3 operations
inline constexpr unsigned int IFF_LIVE_RENAME_OK = 0x40000000;

// `link_state_bits`.
enum link_state_bit : unsigned int {
  LINK_RUNNING = 0,
  LINK_PRESENT = 1,
  LINK_NO_CARRIER = 2,
  LINK_WATCH_PENDING = 3,
  LINK_DORMANT = 4,
  LINK_TESTING = 5,
};

// Operational states.
enum if_oper_state : u8 {
  IF_OPER_UNKNOWN = 0,
  IF_OPER_NOTPRESENT = 1,
  IF_OPER_DOWN = 2,
  IF_OPER_LOWERLAYERDOWN = 3,
  IF_OPER_TESTING = 4,
  IF_OPER_DORMANT = 5,
  IF_OPER_UP = 6,
};

// Registration states.
enum netdev_reg_state : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED = 1,
  NETREG_UNREGISTERING = 2,
  NETREG_UNREGISTERED = 3,
  NETREG_RELEASED = 4,
  NETREG_DUMMY = 5,
};

// How a name or an address was given.
inline constexpr u8 NET_NAME_UNKNOWN = 0;
inline constexpr u8 NET_NAME_ENUM = 1;
inline constexpr u8 NET_NAME_USER = 3;
inline constexpr u8 NET_NAME_RENAMED = 4;
inline constexpr u8 NET_ADDR_PERM = 0;
inline constexpr u8 NET_ADDR_RANDOM = 1;
inline constexpr u8 NET_ADDR_SET = 3;

inline constexpr u16 ARPHRD_ETHER = 1;
inline constexpr u16 ARPHRD_NETLINK = 824;  // a netlink monitoring device

// ---- feature bits ---------------------------------------------------------------------------------

typedef u64 netdev_features_t;
constexpr netdev_features_t netif_f(unsigned int bit) { return (netdev_features_t)1 << bit; }
inline constexpr netdev_features_t NETIF_F_SG = netif_f(0);
inline constexpr netdev_features_t NETIF_F_IP_CSUM = netif_f(1);
inline constexpr netdev_features_t NETIF_F_HW_CSUM = netif_f(3);
inline constexpr netdev_features_t NETIF_F_IPV6_CSUM = netif_f(4);
inline constexpr netdev_features_t NETIF_F_HIGHDMA = netif_f(5);
inline constexpr netdev_features_t NETIF_F_FRAGLIST = netif_f(6);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = netif_f(7);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = netif_f(8);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = netif_f(9);
inline constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = netif_f(10);
inline constexpr netdev_features_t NETIF_F_GSO = netif_f(11);
inline constexpr netdev_features_t NETIF_F_LLTX = netif_f(12);
inline constexpr netdev_features_t NETIF_F_NETNS_LOCAL = netif_f(13);
inline constexpr netdev_features_t NETIF_F_GRO = netif_f(14);
inline constexpr netdev_features_t NETIF_F_LRO = netif_f(15);
inline constexpr netdev_features_t NETIF_F_TSO = netif_f(16);
inline constexpr netdev_features_t NETIF_F_GSO_ROBUST = netif_f(17);
inline constexpr netdev_features_t NETIF_F_TSO_ECN = netif_f(18);
inline constexpr netdev_features_t NETIF_F_TSO_MANGLEID = netif_f(19);
inline constexpr netdev_features_t NETIF_F_TSO6 = netif_f(20);
inline constexpr netdev_features_t NETIF_F_FSO = netif_f(21);
inline constexpr netdev_features_t NETIF_F_GSO_SCTP = netif_f(30);
inline constexpr netdev_features_t NETIF_F_GSO_PARTIAL = netif_f(28);
inline constexpr netdev_features_t NETIF_F_FCOE_CRC = netif_f(35);
inline constexpr netdev_features_t NETIF_F_RXCSUM = netif_f(40);
inline constexpr netdev_features_t NETIF_F_SCTP_CRC = netif_f(36);
inline constexpr netdev_features_t NETIF_F_NOCACHE_COPY = netif_f(41);
inline constexpr netdev_features_t NETIF_F_RXFCS = netif_f(43);
inline constexpr netdev_features_t NETIF_F_RXALL = netif_f(44);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = netif_f(45);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = netif_f(47);
inline constexpr netdev_features_t NETIF_F_HW_TC = netif_f(49);
inline constexpr netdev_features_t NETIF_F_RX_UDP_TUNNEL_PORT = netif_f(52);
inline constexpr netdev_features_t NETIF_F_HW_TLS_RX = netif_f(54);
inline constexpr netdev_features_t NETIF_F_GRO_HW = netif_f(55);
inline constexpr netdev_features_t NETIF_F_GRO_FRAGLIST = netif_f(57);
// The TCP segmentation bits; and the one bit an upper device turns off on
// the devices below it.
inline constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6;
inline constexpr netdev_features_t NETIF_F_UPPER_DISABLES = NETIF_F_LRO;
// Bits 1, 3 and 4: the checksum bits; 16 to 34: the segmentation bits.
inline constexpr netdev_features_t NETIF_F_CSUM_MASK = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
inline constexpr netdev_features_t NETIF_F_GSO_MASK = ((netdev_features_t)0x7ffff) << 16;
inline constexpr unsigned int NETIF_F_GSO_SHIFT = 16;

// Segmentation kinds of a buffer's `gso_type`.
inline constexpr u32 SKB_GSO_TCPV4 = 0x1;
inline constexpr u32 SKB_GSO_DODGY = 0x2;
inline constexpr u32 SKB_GSO_TCPV6 = 0x10;
inline constexpr u32 SKB_GSO_GRE = 0x40, SKB_GSO_GRE_CSUM = 0x80, SKB_GSO_IPXIP4 = 0x100, SKB_GSO_IPXIP6 = 0x200,
                     SKB_GSO_UDP_TUNNEL = 0x400, SKB_GSO_UDP_TUNNEL_CSUM = 0x800;
inline constexpr u32 SKB_GSO_PARTIAL = 0x1000;
inline constexpr u32 SKB_GSO_TCP_ECN = 0x4, SKB_GSO_TCP_FIXEDID = 0x8, SKB_GSO_FCOE = 0x20,
                     SKB_GSO_TUNNEL_REMCSUM = 0x2000, SKB_GSO_SCTP = 0x4000, SKB_GSO_ESP = 0x8000,
                     SKB_GSO_UDP = 0x10000, SKB_GSO_UDP_L4 = 0x20000, SKB_GSO_FRAGLIST = 0x40000;

// Segments a buffer through the offload of its link-layer protocol: the
// segment list, or an error pointer.
struct skbuff *skb_mac_gso_segment(struct skbuff *skb, netdev_features_t features);
// Segments a buffer the transmit path (or, with tx_path false, the receive
// path) hands over, its data at the link header.
struct skbuff *__skb_gso_segment(struct skbuff *skb, netdev_features_t features, bool tx_path);
// Cuts a segmentation-offload packet into its segments in software (the
// device's features less segmentation) and hands each to send; the packet is
// consumed and the first error returned.
int skb_gso_segment_each(struct skbuff *skb, int (*send)(struct skbuff *seg, void *arg), void *arg);

// ---- statistics ------------------------------------------------------------------------------------

// The 23 word counters of drivers without 64-bit statistics.
struct net_device_stats {
  unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
      multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct net_device_stats) == 23 * 4);

// The 64-bit statistics record (also the netlink link-statistics layout).
struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};
static_assert(sizeof(struct rtnl_link_stats64) == 24 * 8, "netlink ABI record");

// A software counter block; read consistently with interrupts off.
struct pcpu_sw_netstats {
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
  u32 syncp;
};

// ---- address lists ----------------------------------------------------------------------------------

enum netdev_hw_addr_type : u8 {
  NETDEV_HW_ADDR_T_ANY = 0,
  NETDEV_HW_ADDR_T_LAN = 1,
  NETDEV_HW_ADDR_T_UNICAST = 3,
  NETDEV_HW_ADDR_T_MULTICAST = 4,
};

struct hw_addr_entry {
  struct list_head list;
  u8 addr[MAX_ADDR_LEN];
  u8 type;
  bool global_use;
  int sync_cnt;
  int refcount;
  int synced;
  struct rcu_entry rcu;
};

struct netdev_hw_addr_list {
  struct list_head list;
  int count;
};
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)

// ---- queues -------------------------------------------------------------------------------------------

// `queue_state` bits.
inline constexpr unsigned int QUEUE_STATE_DRV_XOFF = 0;
inline constexpr unsigned int QUEUE_STATE_STACK_XOFF = 1;
inline constexpr unsigned int QUEUE_STATE_FROZEN = 2;

struct tx_queue {
  struct net_device *dev;
  struct Qdisc *active_qdisc;
  struct Qdisc *sleeping_qdisc;
  int lock_owner_cpu;  // -1 while free
  unsigned long last_start_jiffies;
  unsigned long queue_state;
  struct net_device *subordinate_device;
  unsigned long trans_timeout;  // watchdog timeouts counted on this queue
  struct kobject kobj;          // the "tx-%u" sysfs directory
  struct dql dql;               // the byte-queue limits
};

struct rx_queue {
  struct net_device *dev;
  u32 index;
  struct kobject kobj;  // the "rx-%u" sysfs directory
  struct xdp_rxq_info xdp_rxq;
};

// Attribute files of the queue directories: a driver's receive-queue group
// is made of rx_queue_attribute records.
struct tx_queue_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct tx_queue *queue, char *buf);
  ssize_t (*store)(struct tx_queue *queue, const char *buf, size_t len);
};
struct rx_queue_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct rx_queue *queue, char *buf);
  ssize_t (*store)(struct rx_queue *queue, const char *buf, size_t len);
};

// ---- the driver operation table ---------------------------------------------------------------------

struct ifreq_record;
struct ifmap_record;
struct net_device_path_ctx;
struct net_device_path;

// A port identity: up to 32 bytes and their count.
struct netdev_phys_item_id {
  u8 id[32];
  u8 id_len;
};

struct netdev_driver_ops {
  int (*ndo_init)(struct net_device *dev);                                                   // 0
  void (*ndo_uninit)(struct net_device *dev);                                                // 1
  int (*ndo_open)(struct net_device *dev);                                                   // 2
  int (*ndo_stop)(struct net_device *dev);                                                   // 3
  int (*ndo_start_xmit)(struct skbuff *skb, struct net_device *dev);                         // 4
  netdev_features_t (*ndo_features_check)(struct skbuff *skb, struct net_device *dev, netdev_features_t f);
  u16 (*ndo_select_queue)(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev);  // 6
  void (*ndo_change_rx_flags)(struct net_device *dev, int flags);                            // 7
  void (*ndo_set_rx_mode)(struct net_device *dev);                                           // 8
  int (*ndo_set_mac_address)(struct net_device *dev, void *addr);                            // 9
  int (*ndo_validate_addr)(struct net_device *dev);                                          // 10
  int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq_record *ifr, int cmd);            // 11
  int (*ndo_set_config)(struct net_device *dev, struct ifmap_record *map);                   // 12
  int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);                                // 13
  int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);                 // 14
  void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);                     // 15
  void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *stats);          // 16
  bool (*ndo_has_offload_stats)(const struct net_device *dev, int attr_id);                 // 17
  int (*ndo_get_offload_stats)(int attr_id, const struct net_device *dev, void *attr_data);  // 18
  struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);                         // 19
  int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);                 // 20
  int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);                // 21
  void *slot_22_34[13];
  int (*ndo_setup_tc)(struct net_device *dev, int type, void *type_data);                    // 35
  int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave, struct netlink_extended_ack *extack);
  int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave);                    // 37
  struct net_device *(*ndo_get_xmit_slave)(struct net_device *dev, struct skbuff *skb, bool all_slaves);
  netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);  // 39
  int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);               // 40
  int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);                   // 41
  void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);                    // 42
  int (*ndo_fdb_add)(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u16 flags, struct netlink_extended_ack *extack);                // 43
  int (*ndo_fdb_del)(struct fdb_msg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid);                                                                // 44
  int (*ndo_fdb_dump)(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev,
                      struct net_device *filter_dev, int *idx);                               // 45
  int (*ndo_fdb_get)(struct skbuff *skb, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u32 portid, u32 seq, struct netlink_extended_ack *extack);       // 46
  int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsg_header *nlh, u16 flags,
                            struct netlink_extended_ack *extack);                             // 47
  int (*ndo_bridge_getlink)(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
                            int nlflags);                                                     // 48
  int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsg_header *nlh, u16 flags);     // 49
  int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);                       // 50
  int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);     // 51
  int (*ndo_get_port_parent_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);   // 52
  int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);             // 53
  void (*ndo_udp_tunnel_add)(struct net_device *dev, void *ti);                              // 54
  void *slot_55_58[4];
  int (*ndo_get_iflink)(const struct net_device *dev);                                       // 59
  int (*ndo_change_proto_down)(struct net_device *dev, bool proto_down);                     // 60
  int (*ndo_fill_metadata_dst)(struct net_device *dev, struct skbuff *skb);                  // 61
  void (*ndo_set_rx_headroom)(struct net_device *dev, int needed_headroom);                 // 62
  int (*ndo_bpf)(struct net_device *dev, void *bpf);                                         // 63
  void *slot_64_65[2];
  void *(*ndo_get_devlink_port)(struct net_device *dev);                                     // 66
  void *slot_67_68[2];
  int (*ndo_fill_forward_path)(struct net_device_path_ctx *ctx, struct net_device_path *path);  // 69
};
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_get_stats) == 19 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_setup_tc) == 35 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_has_offload_stats) == 17 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_fdb_add) == 43 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_bridge_dellink) == 49 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_change_carrier) == 50 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_get_iflink) == 59 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_set_rx_headroom) == 62 * sizeof(void *));
static_assert(__builtin_offsetof(netdev_driver_ops, ndo_bpf) == 63 * sizeof(void *));
static_assert(sizeof(netdev_driver_ops) == 70 * sizeof(void *));

// The ethtool operations (net/ethtool.h); a device always has a table (an
// empty one by default).
// A neighbour's cached link-layer header: its published length, the
// sequence counter its readers retry on while the header is rewritten, and
// the header, right-aligned to 16-byte units so it ends where the network
// header starts.
inline constexpr unsigned int HH_DATA_MOD = 16, HH_DATA_MAX = 128;
struct hh_cache {
  unsigned int hh_len;
  u32 hh_seq;
  u8 hh_data[HH_DATA_MAX] __aligned(4);
};

// The link-layer header operations (slot order fixed).
struct header_ops {
  int (*create)(struct skbuff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                const void *saddr, unsigned int len);
  int (*parse)(const struct skbuff *skb, unsigned char *haddr);
  int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
  void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
  bool (*validate)(const char *ll_header, unsigned int len);
  __be16 (*parse_protocol)(const struct skbuff *skb);
};

// ---- names ----------------------------------------------------------------------------------------

// A name in the namespace's name hash: the primary one (whose name is the
// device's `name`) heads the list of the device's alternative names.
struct name_node {
  struct hlist_node hlist;
  struct list_head list;
  struct net_device *dev;
  const char *name;
};

// ---- the device record -------------------------------------------------------------------------------

struct netdev_tc_txq {
  u16 count;
  u16 offset;
};

// One XDP mode's attachment on a device: a program, or the link that owns
// it (never both).
struct bpf_prog;
struct bpf_xdp_link;
struct bpf_xdp_entity {
  struct bpf_prog *prog;
  struct bpf_xdp_link *link;
};

struct nd_device_hooks;
struct net_device {
  char name[NETDEV_NAME_SIZE];
  struct name_node *primary_name_node;
  struct dev_ifalias *ifalias;
  unsigned long io_mem_end;
  unsigned long io_mem_start;
  unsigned long io_base;
  int irq_line;
  unsigned long link_state_bits;
  struct list_head namespace_link;
  struct list_head napi_instances;
  struct list_head unregister_link;
  struct list_head close_link;
  struct list_head all_taps;
  struct list_head device_taps;
  struct list_head upper_adjacency;
  struct list_head lower_adjacency;
  netdev_features_t features;
  netdev_features_t hw_feature_mask;
  netdev_features_t requested_features;
  netdev_features_t vlan_inherit_features;
  netdev_features_t encap_features;
  netdev_features_t mpls_feature_mask;
  netdev_features_t gso_partial_mask;
  int ifindex;
  int device_group;
  struct net_device_stats legacy_stats;
  struct pcpu_sw_netstats *tstats;  // per processor, for devices that count in software (tunnels), or null
  unsigned long core_rx_dropped;
  unsigned long core_tx_dropped;
  unsigned long core_rx_nohandler;
  unsigned int carrier_up_count;
  unsigned int carrier_down_count;
  const struct netdev_driver_ops *driver_ops;
  const struct ethtool_ops *ethtool_ops;
  const struct header_ops *header_ops;
  const struct nd_device_hooks *nd_hooks;  // neighbour discovery's device options, or null
  unsigned int flags;
  unsigned int priv_flags;
  u16 user_flags;
  u16 alloc_pad;
  u8 operstate;
  u8 link_mode;
  u8 if_port;
  u8 dma_channel;
  unsigned int mtu;
  unsigned int mtu_min;
  unsigned int mtu_max;
  u16 type;
  u16 hard_header_len;
  u8 min_header_len;
  u16 needed_headroom;
  u16 needed_tailroom;
  u16 neigh_private_len;  // bytes of driver data each neighbour entry on the device carries after its key
  u8 name_assign_type;
  u8 permanent_addr[MAX_ADDR_LEN];
  u8 addr_assign_type;
  u8 addr_len;
  u8 upper_depth;
  u8 lower_depth;
  u16 dev_id;
  u16 dev_port;
  spinlock_t addr_list_lock;
  struct netdev_hw_addr_list uc;
  struct netdev_hw_addr_list mc;
  struct netdev_hw_addr_list dev_addrs;
  u8 upper_addr_mask[MAX_ADDR_LEN];
  void *queues_set;
  unsigned int promiscuity;
  unsigned int allmulti;
  bool unicast_promisc;
  void *ip_ptr;
  void *ip6_ptr;
  u8 *address;
  struct rx_queue *rx_queue_array;
  unsigned int rx_queue_count;
  unsigned int real_rx_queue_count;
  void *generic_xdp_prog;
  u32 gro_flush_timeout;
  int napi_defer_hard_irqs;
  rx_handler_func_t rx_handler;
  void *rx_handler_data;
  // The traffic-control ingress and egress filters: the record a
  // classifier-only qdisc publishes (null when none).
  struct mini_Qdisc *tc_ingress_filters;
  struct tx_queue *ingress_queue;
  void *nf_ingress_hooks;
  u8 broadcast[MAX_ADDR_LEN];
  struct hlist_node index_link;
  struct tx_queue *tx_queue_array;
  unsigned int tx_queue_count;
  unsigned int real_tx_queue_count;
  unsigned int tx_queue_len;
  void *xdp_bulk_queue;
  struct bpf_xdp_entity xdp_state[3];  // by XDP mode: generic, native, offloaded
  struct mini_Qdisc *tc_egress_filters;
  unsigned int proto_down_reason;
  struct list_head todo_link;
  int *refcount;
  struct list_head link_watch_link;
  u8 reg_state;
  bool dismantling;
  u16 link_kind_state;
  bool free_on_unregister;
  bool threaded_napi;
  void (*private_destructor)(struct net_device *dev);
  struct net_namespace *owning_namespace;
  struct device dev_node;
  const struct sysfs_attribute_group *sysfs_groups[4];
  const struct sysfs_attribute_group *rx_queue_group;
  const struct rtnl_link_kind *link_kind;
  unsigned int gso_size_limit;
  u16 gso_segment_limit;
  s16 tc_count;
  struct netdev_tc_txq tc_queue_map[16];
  u8 priority_tc_map[16];
  bool proto_down;
  struct list_head notifier_followers;
  struct Qdisc *qdisc;  // the root discipline
  struct wheel_timer watchdog_timer;
  int watchdog_timeo;
  struct hlist_head qdisc_hash[16];  // the qdiscs below the root, by handle
  void *vlan_info;  // struct vlan_real_state while VLAN ids are registered
  const struct iw_handler_def *wireless_handlers;  // a wireless driver's handler table, or null
  struct iw_public_data *wireless_data;           // its spy data, or null
  bool wol_enabled;  // some wake-on-LAN mode is enabled
  struct phy_device *phydev;  // the attached PHY, or null
  void *sfp_bus;  // the bus of an SFP cage the device has, or null
  const struct udp_tunnel_nic_info *udp_tunnel_nic_info;  // UDP-tunnel port offload tables, or null
  const struct l3mdev_master_ops *l3mdev_ops;  // an L3 master's driver operations, or null
};

// The alias record.
struct dev_ifalias {
  struct rcu_entry rcu;
  char text[];
};

// The driver's private area follows the record, 32-byte aligned.
inline constexpr size_t NETDEV_ALIGN = 32;
static inline void *netdev_priv(const struct net_device *dev) {
  return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
static inline struct net_namespace *dev_net(const struct net_device *dev) { return dev->owning_namespace; }
static inline void dev_net_set(struct net_device *dev, struct net_namespace *net) { dev->owning_namespace = net; }
static inline void SET_NETDEV_DEV(struct net_device *dev, struct device *parent) { dev->dev_node.parent = parent; }

static inline bool netif_running(const struct net_device *dev) {
  return (dev->link_state_bits >> LINK_RUNNING) & 1;
}

// The head room a device needs for frames forwarded to it: none when its
// needed head room is only what an upper device set there.
static inline unsigned int netdev_get_fwd_headroom(const struct net_device *dev) {
  return (dev->priv_flags & IFF_PHONY_HEADROOM) ? 0 : dev->needed_headroom;
}
// Tells the device the head room received frames should get (-1: its own
// default again), through its set-receive-head-room operation when it has one.
static inline void netdev_set_rx_headroom(struct net_device *dev, int new_hr) {
  if (dev->driver_ops && dev->driver_ops->ndo_set_rx_headroom) dev->driver_ops->ndo_set_rx_headroom(dev, new_hr);
}
static inline void netdev_reset_rx_headroom(struct net_device *dev) { netdev_set_rx_headroom(dev, -1); }
static inline bool netif_device_present(const struct net_device *dev) {
  return (dev->link_state_bits >> LINK_PRESENT) & 1;
}
static inline bool netif_carrier_ok(const struct net_device *dev) {
  return !((dev->link_state_bits >> LINK_NO_CARRIER) & 1);
}
static inline bool netif_dormant(const struct net_device *dev) { return (dev->link_state_bits >> LINK_DORMANT) & 1; }
static inline bool netif_testing(const struct net_device *dev) { return (dev->link_state_bits >> LINK_TESTING) & 1; }
static inline bool netif_oper_up(const struct net_device *dev) {
  return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

static inline struct tx_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index) {
  return &dev->tx_queue_array[index];
}
static inline void dev_hold(struct net_device *dev) {
  if (dev) (*dev->refcount)++;
}
static inline void dev_put(struct net_device *dev) {
  if (dev) (*dev->refcount)--;
}
int netdev_refcnt_read(const struct net_device *dev);

// Queue states seen by drivers.
static inline void netif_tx_stop_queue(struct tx_queue *txq) { set_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state); }
static inline bool netif_tx_queue_stopped(const struct tx_queue *txq) {
  return (txq->queue_state >> QUEUE_STATE_DRV_XOFF) & 1;
}
static inline bool netif_xmit_stopped(const struct tx_queue *txq) {
  return (txq->queue_state & ((1ul << QUEUE_STATE_DRV_XOFF) | (1ul << QUEUE_STATE_STACK_XOFF))) != 0;
}
static inline bool netif_xmit_frozen_or_stopped(const struct tx_queue *txq) { return (txq->queue_state & 7) != 0; }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_tx_start_queue(struct tx_queue *txq) { clear_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state); }
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct net_device *dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
void netif_tx_wake_queue(struct tx_queue *txq);
static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
void netif_tx_stop_all_queues(struct net_device *dev);
void netif_schedule_queue(struct tx_queue *txq);
void __netif_schedule(struct Qdisc *q);

// Byte queue limits.  A driver reports the bytes it gives the chip and the
// bytes the chip is done with; a queue holding more in flight than its limit
// is stopped by the stack (QUEUE_STATE_STACK_XOFF) until completions bring it
// back within the limit, and is then rescheduled.
static inline void netdev_tx_sent_queue(struct tx_queue *txq, unsigned int bytes) {
  dql_queued(&txq->dql, bytes);
  if (dql_avail(&txq->dql) >= 0) return;
  set_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state);
  // A completion taken between the test and the stop found nothing to lift:
  // look again, so the queue is not left stopped within its limit.
  barrier();
  if (dql_avail(&txq->dql) >= 0) clear_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state);
}
void netdev_tx_completed_queue(struct tx_queue *txq, unsigned int bytes);
void netdev_tx_reset_queue(struct tx_queue *txq);

// ---- allocation, naming and registration --------------------------------------------------------------

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                                    void (*setup)(struct net_device *dev), unsigned int txqs, unsigned int rxqs);
static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name, u8 name_assign_type,
                                              void (*setup)(struct net_device *dev)) {
  return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
// The queue directories from old to new count (added or removed).
int rx_queue_sysfs_update(struct net_device *dev, unsigned int old_num, unsigned int new_num);
int tx_queue_sysfs_update(struct net_device *dev, unsigned int old_num, unsigned int new_num);
// Files at the "net" class level, in one namespace's view.
int netdev_class_create_file_ns(const struct class_attribute_file *attr, const void *ns);
void netdev_class_remove_file_ns(const struct class_attribute_file *attr, const void *ns);
void free_netdev(struct net_device *dev);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
int dev_alloc_name(struct net_device *dev, const char *name);
bool dev_valid_name(const char *name);
int device_name_validate_and_set(struct net_namespace *net, struct net_device *dev, const char *want);
int init_dummy_netdev(struct net_device *dev);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base_lookup(const char *prefix, int unit);
int netdev_boot_setup(const char *str);
int dev_get_iflink(const struct net_device *dev);
const char *netdev_driver_name(const struct net_device *dev);
int netif_get_num_default_rss_queues(void);
void dev_set_group(struct net_device *dev, int group);
void synchronize_net(void);
// The name a message shows, and the suffix of the registration state.
const char *netdev_name(const struct net_device *dev);
const char *netdev_reg_state(const struct net_device *dev);
// 1 from load until the device core has started, 0 afterwards.
extern int dev_boot_phase;
extern const struct ethtool_ops default_ethtool_ops;

// Unregistration (the device leaves its namespace's lists).
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
static inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
// Run when the routing-netlink lock is released.
void device_todo_run(void);
// Moves a registered device to another namespace (a name template for a clash, or null).
int dev_change_net_namespace(struct net_device *dev, struct net_namespace *net, const char *pat);

// ---- lookup and the notifier chain ------------------------------------------------------------------------

struct net_device *__dev_get_by_index(struct net_namespace *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex);
struct net_device *dev_get_by_index(struct net_namespace *net, int ifindex);
struct net_device *__dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name);
struct net_device *dev_get_by_name(struct net_namespace *net, const char *name);
struct net_device *__dev_getfirstbyhwtype(struct net_namespace *net, u16 type);
struct net_device *dev_getfirstbyhwtype(struct net_namespace *net, u16 type);
struct net_device *dev_getbyhwaddr_rcu(struct net_namespace *net, u16 type, const u8 *addr);
struct net_device *__dev_get_by_flags(struct net_namespace *net, u16 flags, u16 mask);
struct net_device *dev_get_by_napi_id(unsigned int napi_id);
int device_name_by_index(struct net_namespace *net, char *name, int ifindex);
struct name_node *netdev_name_node_lookup(struct net_namespace *net, const char *name);
int netdev_name_node_alt_create(struct net_device *dev, const char *name);
int netdev_name_node_alt_destroy(struct net_device *dev, const char *name);
void netdev_name_node_alt_flush(struct net_device *dev);

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->device_list, namespace_link)
#define for_each_netdev_rcu for_each_netdev

enum netdev_cmd : unsigned long {
  NETDEV_UP = 1,
  NETDEV_DOWN,
  NETDEV_REBOOT,
  NETDEV_CHANGE,
  NETDEV_REGISTER,
  NETDEV_UNREGISTER,
  NETDEV_CHANGEMTU,
  NETDEV_CHANGEADDR,
  NETDEV_PRE_CHANGEADDR,
  NETDEV_GOING_DOWN,
  NETDEV_CHANGENAME,
  NETDEV_FEAT_CHANGE,
  NETDEV_BONDING_FAILOVER,
  NETDEV_PRE_UP,
  NETDEV_PRE_TYPE_CHANGE,
  NETDEV_POST_TYPE_CHANGE,
  NETDEV_POST_INIT,
  NETDEV_RELEASE,
  NETDEV_NOTIFY_PEERS,
  NETDEV_JOIN,
  NETDEV_CHANGEUPPER,
  NETDEV_RESEND_IGMP,
  NETDEV_PRECHANGEMTU,
  NETDEV_CHANGEINFODATA,
  NETDEV_BONDING_INFO,
  NETDEV_PRECHANGEUPPER,
  NETDEV_CHANGELOWERSTATE,
  NETDEV_UDP_TUNNEL_PUSH_INFO,
  NETDEV_UDP_TUNNEL_DROP_INFO,
  NETDEV_CHANGE_TX_QUEUE_LEN,
  NETDEV_CVLAN_FILTER_PUSH_INFO,
  NETDEV_CVLAN_FILTER_DROP_INFO,
  NETDEV_SVLAN_FILTER_PUSH_INFO,
  NETDEV_SVLAN_FILTER_DROP_INFO,
};
const char *netdev_cmd_to_name(unsigned long cmd);

// What every notifier call passes; event records extend it.
struct netdev_notifier_info {
  struct net_device *dev;
  struct netlink_extended_ack *extack;
};
struct netdev_notifier_change_info {
  struct netdev_notifier_info info;
  unsigned int flags_changed;
};
struct netdev_notifier_changeupper_info {
  struct netdev_notifier_info info;
  struct net_device *upper_dev;
  bool master;
  bool linking;
  void *upper_info;
};
struct netdev_notifier_changelowerstate_info {
  struct netdev_notifier_info info;
  void *lower_state_info;
};
struct netdev_notifier_pre_changeaddr_info {
  struct netdev_notifier_info info;
  const unsigned char *dev_addr;
};
struct netdev_notifier_info_ext {
  struct netdev_notifier_info info;
  union {
    u32 mtu;
  } ext;
};
struct netdev_bonding_info {
  u8 raw[40];
};
struct netdev_notifier_bonding_info {
  struct netdev_notifier_info info;
  struct netdev_bonding_info bonding_info;
};
static inline struct net_device *netdev_notifier_info_to_dev(const void *info) {
  return ((const struct netdev_notifier_info *)info)->dev;
}

// A registration that follows its device between namespaces.
struct netdev_net_notifier {
  struct list_head list;
  struct notifier_block *nb;
};

int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb);
int unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb);
int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                        struct netdev_net_notifier *nn);
int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                          struct netdev_net_notifier *nn);
int netdevice_notify_info(unsigned long val, struct netdev_notifier_info *info);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev, struct netlink_extended_ack *extack);
void netdev_features_change(struct net_device *dev);
void netdev_state_change(struct net_device *dev);
int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_extended_ack *extack);
void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info);
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info);
void netdev_notify_peers(struct net_device *dev);

// ---- state changes -------------------------------------------------------------------------------------

struct sockaddr_hw {
  u16 sa_family;
  char sa_data[14];
};

int dev_open(struct net_device *dev, struct netlink_extended_ack *extack);
void dev_close(struct net_device *dev);
void dev_close_many(struct list_head *head, bool unlink);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_extended_ack *extack);
int device_change_flags_core(struct net_device *dev, unsigned int flags, struct netlink_extended_ack *extack);
void device_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
void rx_mode_update(struct net_device *dev);
void rx_mode_update_locked(struct net_device *dev);
int __dev_set_mtu(struct net_device *dev, int new_mtu);
int device_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_extended_ack *extack);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int device_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
int dev_set_mac_address(struct net_device *dev, struct sockaddr_hw *sa, struct netlink_extended_ack *extack);
int dev_set_mac_address_user(struct net_device *dev, struct sockaddr_hw *sa, struct netlink_extended_ack *extack);
int dev_get_mac_address(struct sockaddr_hw *sa, struct net_namespace *net, char *dev_name);
int device_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int device_alias_get(const struct net_device *dev, char *name, size_t len);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
int dev_change_proto_down_generic(struct net_device *dev, bool proto_down);
void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse);
bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b);

// Carrier, dormancy and testing, as drivers report them.
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void netif_dormant_on(struct net_device *dev);
void netif_dormant_off(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);
void link_watch_init_device(struct net_device *dev);
// Handles a pending event of the device at once (before it is freed).
void link_watch_forget_device(struct net_device *dev);
// Runs a batch now; the routing-netlink lock is held.
void link_watch_run_queue(void);

// ---- hardware address lists ---------------------------------------------------------------------------------

void __hw_addr_init(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *));
int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                           int (*sync)(struct net_device *, const unsigned char *, int),
                           int (*unsync)(struct net_device *, const unsigned char *, int));
void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                              int (*unsync)(struct net_device *, const unsigned char *, int));
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_uc_flush(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_flush(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
static inline int netdev_uc_count(const struct net_device *dev) { return dev->uc.count; }
static inline int netdev_mc_count(const struct net_device *dev) { return dev->mc.count; }

// ---- statistics and messages ------------------------------------------------------------------------------

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats *netstats);

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...) __printf(3, 4);
void netdev_emerg(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_alert(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_crit(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_err(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_warn(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_notice(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_info(const struct net_device *dev, const char *format, ...) __printf(2, 3);

// The loopback device's counters, one pair per processor, updated with
// interrupts blocked so that a reader sees the pair whole.  A virtual
// device that counts the same way keeps a pointer to its counters first in
// its private area; dev_lstats_read sums them.  And the device route
// entries are pointed at when their own goes away.
struct loopback_counters {
  u64 packets;
  u64 bytes;
} __aligned(16);
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
extern struct net_device *blackhole_netdev;
// The per-namespace step that makes "lo".
extern struct pernet_ops_record loopback_pernet_ops;

// An Ethernet device ("eth%d").
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int devm_register_netdev(struct device *dev, struct net_device *ndev);

// ---- upper and lower devices ----------------------------------------------------------------------------------

// One relation of a device with a neighbour above (on `upper_adjacency`)
// or below it (on `lower_adjacency`).  A master record heads the upper list.
struct adjacency_record {
  struct net_device *neighbour_dev;  // holds a reference
  bool master;
  bool ignore;  // left out of walks and checks during an upper-device change
  u16 ref_count;
  void *private_data;
  struct list_head list;
  struct rcu_entry rcu;
};

// The nesting limit of stacked devices.
inline constexpr unsigned int MAX_NEST_DEV = 8;

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_extended_ack *extack);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
                                 void *upper_info, struct netlink_extended_ack *extack);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
                                   struct netlink_extended_ack *extack);
void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);
void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev);

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
// List cursors: *iter starts at the list head (&dev->upper_adjacency or
// &dev->lower_adjacency); each call moves it on and returns the neighbour
// (or its private value), null at the end.
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
#define netdev_for_each_upper_dev_rcu(dev, udev, iter) \
  for (iter = &(dev)->upper_adjacency; (udev = netdev_upper_get_next_dev_rcu(dev, &(iter)));)
#define netdev_for_each_lower_dev(dev, ldev, iter) \
  for (iter = &(dev)->lower_adjacency; (ldev = netdev_lower_get_next(dev, &(iter)));)

// Depth-first walks over every device above or below (not the start
// device): the first non-zero callback result, else 0.
typedef int (*netdev_walk_fn)(struct net_device *dev, void *priv);
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, netdev_walk_fn fn, void *priv);
int netdev_walk_all_lower_dev(struct net_device *dev, netdev_walk_fn fn, void *priv);
int netdev_walk_all_lower_dev_rcu(struct net_device *dev, netdev_walk_fn fn, void *priv);

struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct skbuff *skb, bool all_slaves);

// The forward path of a flow through stacked devices: up to 5 hops.
inline constexpr unsigned int NET_DEVICE_PATH_STACK_MAX = 5;
// A hop's type: the Ethernet device the path ends at, a VLAN device (data
// {id, tag protocol in network order}) or a bridge (data {VLAN mode, VLAN
// id, VLAN protocol}).
enum net_device_path_type : int { DEV_PATH_ETHERNET = 0, DEV_PATH_VLAN = 1, DEV_PATH_BRIDGE = 2 };
struct net_device_path {
  int type;
  const struct net_device *dev;
  unsigned long data[3];
};
struct net_device_path_stack {
  int num_paths;
  struct net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};
// The walk's context: the device the path goes on at, and the VLANs pushed
// so far (vlan[0] counts them, at most 2; vlan[1], vlan[2] hold each as
// id | protocol << 16).
struct net_device_path_ctx {
  const struct net_device *dev;
  u8 daddr[6];
  unsigned long vlan[3];
};
// Pushes a VLAN onto the context; false when two are there already.
inline bool net_device_path_push_vlan(struct net_device_path_ctx *ctx, unsigned long id, unsigned long proto) {
  if (ctx->vlan[0] >= 2) return false;
  ctx->vlan[++ctx->vlan[0]] = id | proto << 16;
  return true;
}
int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack);

// Recomputes the `upper_addr_mask` of a device and of every device below it.
void netdev_upper_addr_mask_update(struct net_device *dev);
// After a rename: the neighbours' "lower_%s" and "upper_%s" links follow.
void adjacency_rename_links(struct net_device *dev, const char *oldname);
// Removes or makes the "upper_%s"/"lower_%s" links between the device and
// its neighbours of the same namespace (a move between namespaces).
void adjacency_remove_links(struct net_device *dev);
void adjacency_add_links(struct net_device *dev);

// ---- features and queue counts ---------------------------------------------------------------------------------

// The features two sets share, where generic checksumming on one side
// stands for the IPv4 and IPv6 kinds.
static inline netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2) {
  if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
    if (f1 & NETIF_F_HW_CSUM)
      f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    else
      f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  }
  return f1 & f2;
}
// Recomputes the active features from the driver's and the user's sets:
// non-zero when listeners should be told (1, or -1 after a driver
// failure).  netdev_update_features sends NETDEV_FEAT_CHANGE on a change,
// netdev_change_features always.
int netdev_recompute_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
// Turns large-receive offload off on the device and every device below it.
void dev_disable_lro(struct net_device *dev);
// The features of a device aggregating others, one more lower device's added.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);

// Traffic classes of the transmit queues, and subordinate channels.
int netdev_set_num_tc(struct net_device *dev, u8 num_tc);
int netdev_reset_tc(struct net_device *dev);
int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset);
int netdev_set_sb_channel(struct net_device *dev, u16 channel);
int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev);
// The ingress queue, made on first use (null when out of memory).
struct tx_queue *ingress_queue_create(struct net_device *dev);
// The same under the name the traffic-control code uses.
static inline struct tx_queue *dev_ingress_queue_create(struct net_device *dev) { return ingress_queue_create(dev); }

// ---- transmit queue choice --------------------------------------------------------------------------------------

u16 netdev_pick_tx(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev);
// The traffic class of a transmit queue: 0 without classes, -1 when no class holds it.
int netdev_txq_to_tc(struct net_device *dev, unsigned int txq);
// Choices drivers may use as their ndo_select_queue.
u16 dev_pick_tx_zero(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev);
u16 dev_pick_tx_cpu_id(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev);

// ---- the data path ------------------------------------------------------------------------------------------

int dev_queue_xmit(struct skbuff *skb);
int dev_queue_xmit_accel(struct skbuff *skb, struct net_device *sb_dev);
int netdev_queue_transmit(struct skbuff *skb, struct net_device *sb_dev);
struct tx_queue *netdev_choose_tx_queue(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev);
struct skbuff *netdev_driver_transmit(struct skbuff *first, struct net_device *dev, struct tx_queue *txq, int *ret);
int __dev_direct_xmit(struct skbuff *skb, u16 queue_id);
void dev_queue_xmit_nit(struct skbuff *skb, struct net_device *dev);
bool dev_nit_active(struct net_device *dev);
int dev_loopback_xmit(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
bool is_skb_forwardable(const struct net_device *dev, const struct skbuff *skb);
// A virtual device hands a frame to its peer's receive path: 0, or 1 when
// it was dropped; dev_forward_skb also queues it with netif_rx.
// Asks the driver to fill in the tunnel metadata of the buffer's metadata route.
int dev_fill_metadata_dst(struct net_device *dev, struct skbuff *skb);
int __dev_forward_skb(struct net_device *dev, struct skbuff *skb);
int dev_forward_skb(struct net_device *dev, struct skbuff *skb);
// The protocol of a received Ethernet frame; sets its device, link header
// and packet kind and pulls the header.
__be16 eth_type_trans(struct skbuff *skb, struct net_device *dev);
// How many driver transmits are in progress on this processor.
int dev_recursion_level(void);

// Freeing from any context; reasons kept while a buffer waits for softirq 2.
enum skb_free_reason : int {
  SKB_REASON_CONSUMED = 0,
  SKB_REASON_DROPPED = 1,
};
void __dev_kfree_skb_irq(struct skbuff *skb, enum skb_free_reason reason);
void __dev_kfree_skb_any(struct skbuff *skb, enum skb_free_reason reason = SKB_REASON_DROPPED);
static inline void dev_kfree_skb_irq(struct skbuff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_any(struct skbuff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED); }

// Transmit validation.
struct skbuff *validate_xmit_skb_list(struct skbuff *skb, struct net_device *dev, bool *again);
struct skbuff *validate_for_device(struct skbuff *skb, struct net_device *dev);
netdev_features_t netif_skb_features(struct skbuff *skb);
int skb_checksum_help(struct skbuff *skb);
int skb_csum_hwoffload_help(struct skbuff *skb, netdev_features_t features);
int crc32c_checksum_help(struct skbuff *skb);
__be16 frame_network_protocol(struct skbuff *skb, int *depth);
// The device can checksum packets of this network protocol.
bool can_checksum_protocol(netdev_features_t features, __be16 protocol);
netdev_features_t passthru_features_check(struct skbuff *skb, struct net_device *dev, netdev_features_t features);
void warn_bad_offload(const struct skbuff *skb);

// Receive.
int netif_rx(struct skbuff *skb);
int netif_rx_ni(struct skbuff *skb);
int netif_rx_any_context(struct skbuff *skb);
int netif_receive_skb(struct skbuff *skb);
int netif_receive_skb_core(struct skbuff *skb);
void netif_receive_skb_list(struct list_head *head);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
bool netdev_is_rx_handler_busy(struct net_device *dev);
void netdev_rx_csum_fault(struct net_device *dev, struct skbuff *skb);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
void net_inc_ingress_queue(void);
void net_dec_ingress_queue(void);
void net_inc_egress_queue(void);
void net_dec_egress_queue(void);
// The count of ingress hooks (traffic control's and netfilter's): the
// receive path skips the ingress stage while it is 0.
bool net_tc_ingress_wanted(void);

// The settings of the data path (net.core sysctls).
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int netdev_budget;
extern unsigned int netdev_budget_usecs;
extern int weight_p;
extern int dev_weight_rx_bias;
extern int dev_weight_tx_bias;
extern int dev_rx_weight;
extern int dev_tx_weight;
extern int gro_normal_batch;
// Copies the receive-side-scaling key (52 bytes, made once) into buffer.
void netdev_rss_key_fill(void *buffer, size_t len);
// Recomputes the receive and transmit weights after a weight setting changed.
void dev_weights_update(void);
