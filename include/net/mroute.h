// IPv4 multicast routing: the forwarding of multicast packets by a cache of
// (source, group) entries over virtual interfaces, the routing daemon's
// socket options, counters ioctls and upcall messages, and the "pimreg"
// register device.
#pragma once

#include "nolvo/mroute_base.h"
#include "net/fib_rules.h"
#include "net/socket.h"

struct net_namespace;
struct sock;
struct skbuff;

inline constexpr int MRT_BASE = 200, MRT_INIT = 200, MRT_DONE = 201, MRT_ADD_VIF = 202, MRT_DEL_VIF = 203,
                     MRT_ADD_MFC = 204, MRT_DEL_MFC = 205, MRT_VERSION = 206, MRT_ASSERT = 207, MRT_PIM = 208,
                     MRT_TABLE = 209, MRT_ADD_MFC_PROXY = 210, MRT_DEL_MFC_PROXY = 211, MRT_FLUSH = 212,
                     MRT_MAX = 212;
inline constexpr u32 RT_TABLE_MR_DEFAULT = 253;
inline constexpr u32 MR_TABLE_ID_MAX = 999999999;
inline constexpr int RTNL_FAMILY_IPMR = 128;

// Vif kinds and flags.
inline constexpr u16 VIFF_TUNNEL = 0x1, VIFF_REGISTER = 0x4, VIFF_USE_IFINDEX = 0x8, VIFF_STATIC = 0x8000;
// Flush selections.
inline constexpr int MRT_FLUSH_MFC = 0x1, MRT_FLUSH_MFC_STATIC = 0x2, MRT_FLUSH_VIFS = 0x4,
                     MRT_FLUSH_VIFS_STATIC = 0x8;
// Upcall types.
inline constexpr u8 IGMPMSG_NOCACHE = 1, IGMPMSG_WRONGVIF = 2, IGMPMSG_WHOLEPKT = 3, IGMPMSG_WRVIFWHOLE = 4;
inline constexpr unsigned long SIOCGETVIFCNT = 0x89e0, SIOCGETSGCNT = 0x89e1;

// What the daemon hands in.
struct vifctl {
  u16 vifc_vifi;
  u8 vifc_flags;
  u8 vifc_threshold;
  u32 vifc_rate_limit;
  union {
    __be32 vifc_lcl_addr;
    int vifc_lcl_ifindex;
  };
  __be32 vifc_rmt_addr;
};
static_assert(sizeof(struct vifctl) == 16, "user ABI");

struct mfcctl {
  __be32 mfcc_origin;
  __be32 mfcc_mcastgrp;
  u16 mfcc_parent;
  u8 mfcc_ttls[MAXVIFS];
  u32 mfcc_pkt_cnt;
  u32 mfcc_byte_cnt;
  u32 mfcc_wrong_if;
  int mfcc_expire;
};
static_assert(sizeof(struct mfcctl) == 60, "user ABI");

struct sioc_vif_req {
  u16 vifi;
  unsigned long icount, ocount, ibytes, obytes;
};
static_assert(sizeof(struct sioc_vif_req) == 20, "user ABI");

struct sioc_sg_req {
  __be32 src, grp;
  unsigned long pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(struct sioc_sg_req) == 20, "user ABI");

// The header of an upcall message, laid over an IPv4 header.
struct igmpmsg {
  u32 unused1, unused2;
  u8 im_msgtype;
  u8 im_mbz;
  u8 im_vif;
  u8 im_vif_hi;
  __be32 im_src, im_dst;
};
static_assert(sizeof(struct igmpmsg) == 20, "user ABI");

// An IPv4 cache entry: the shared head and the (group, origin) key.
struct mfc_entry {
  struct mr_mfc common;
  __be32 group;
  __be32 origin;
};

// What the multicast rules are walked with: the generic selectors, then the
// packet's type of service (routing bits) and addresses.
struct ipmr_rule_flow {
  struct fib_rule_flow common;
  u8 tos;
  __be32 daddr, saddr;
};
// The flow that chooses a packet's table.
void ipmr_rule_flow_of(struct net_namespace *net, struct skbuff *skb, struct ipmr_rule_flow *fl);
// True for a rule that matches every packet and selects table 253.
bool ipmr_rule_default(const struct fib_rule *rule);

// The input of multicast routes while multicast forwarding is on.
int ipmr_input(struct skbuff *skb);
// Start-up, called by the IPv4 family's: the cache, the namespaces, PIM and the family-128 messages.
int ip_mr_init(void);
// A PIM version 1 register from IGMP: always consumed, 0.
int pim_v1_receive(struct skbuff *skb);
// The table a namespace's policy rules choose for a flow, or an error pointer.
struct mr_table *ipmr_get_table(struct net_namespace *net, u32 id);
struct mr_table *ipmr_table_next(struct net_namespace *net, struct mr_table *mrt);

int ipmr_vif_add(struct net_namespace *net, struct mr_table *mrt, const struct vifctl *vifc, bool by_daemon);
int ipmr_vif_delete(struct mr_table *mrt, int vifi, bool notify, struct list_head *head);
int ipmr_cache_add(struct net_namespace *net, struct mr_table *mrt, const struct mfcctl *mfc, bool by_daemon,
                   int parent);
int ipmr_cache_delete(struct mr_table *mrt, const struct mfcctl *mfc, int parent);
void ipmr_flush(struct mr_table *mrt, int flags);
int ipmr_upcall(struct mr_table *mrt, struct skbuff *skb, int vifi, u8 type);
struct mr_table *ipmr_table_create(struct net_namespace *net, u32 id);
struct mfc_entry *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 group);
// The lock of the unresolved queues of every table.
extern spinlock_t ipmr_unres_lock;
// The vif of a device in the table (the highest), or -1.
int ipmr_find_vif(struct mr_table *mrt, const struct net_device *dev);
void ipmr_route_notify(struct mr_table *mrt, struct mr_mfc *c, int cmd);
int ipmr_fill_route_message(struct mr_table *mrt, struct skbuff *skb, u32 portid, u32 seq, struct mr_mfc *c,
                            int cmd, int flags);
int ipmr_unresolved_queue_packet(struct mr_table *mrt, int vifi, struct skbuff *skb, struct net_device *dev);
// The multicast attributes of a route get reply: 1 filled, 0 the reply waits for the daemon, or an error.
int ipmr_fill_route_for_get(struct net_namespace *net, struct skbuff *skb, __be32 saddr, __be32 daddr,
                            struct route_msg_header *rtm, u32 portid);

// The daemon side, called by the raw IGMP socket.
int ipmr_daemon_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen);
int ipmr_daemon_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_daemon_ioctl(struct sock *sk, unsigned long cmd, unsigned long arg);
void ipmr_daemon_socket_gone(struct sock *sk);
// The rtnetlink handlers and /proc files of the daemon interface.
void ipmr_netlink_setup(void);
int ipmr_proc_setup(struct net_namespace *net);
void ipmr_proc_teardown(struct net_namespace *net);
