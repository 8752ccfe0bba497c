// IPv6 multicast routing: tables of up to 32 virtual interfaces (mifs) and a
// cache of (source, group) entries, driven by a routing daemon through the
// options of a raw ICMPv6 socket, the "pim6reg" register device, the
// daemon's reports and the forwarding path of routed multicast packets.
#pragma once

#include "nolvo/mroute_base.h"
#include "nolvo/in6.h"
#include "net/socket.h"

struct net_namespace;
struct sock;
struct skbuff;
struct net_device;
struct route_msg_header;

inline constexpr int MRT6_BASE = 200, MRT6_INIT = 200, MRT6_DONE = 201, MRT6_ADD_MIF = 202, MRT6_DEL_MIF = 203,
                     MRT6_ADD_MFC = 204, MRT6_DEL_MFC = 205, MRT6_VERSION = 206, MRT6_ASSERT = 207, MRT6_PIM = 208,
                     MRT6_TABLE = 209, MRT6_ADD_MFC_PROXY = 210, MRT6_DEL_MFC_PROXY = 211, MRT6_FLUSH = 212,
                     MRT6_MAX = 212;
inline constexpr u32 RT6_TABLE_MR_DEFAULT = 254;
// The largest table id whose "pim6reg%u" name fits a 16-byte device name.
inline constexpr u32 MR6_TABLE_ID_MAX = 99999999;
inline constexpr int RTNL_FAMILY_IP6MR = 129;
inline constexpr unsigned int RTNLGRP_IPV6_MROUTE = 10, RTNLGRP_IPV6_RULE = 19;

// Mif flags.
inline constexpr u16 MIFF_REGISTER = 0x1, MIFF_STATIC = 0x8000;
// Flush selections.
inline constexpr int MRT6_FLUSH_MFC = 0x1, MRT6_FLUSH_MFC_STATIC = 0x2, MRT6_FLUSH_MIFS = 0x4,
                     MRT6_FLUSH_MIFS_STATIC = 0x8;
// Report types.
inline constexpr u8 MRT6MSG_NOCACHE = 1, MRT6MSG_WRONGMIF = 2, MRT6MSG_WHOLEPKT = 3;
inline constexpr unsigned long SIOCGETMIFCNT_IN6 = 0x89e0, SIOCGETSGCNT_IN6 = 0x89e1;
inline constexpr u8 IPPROTO_PIM6 = 103;

// What the daemon hands in.
struct mif6ctl {
  u16 mif6c_mifi;
  u8 mif6c_flags;
  u8 vifc_threshold;
  u16 mif6c_pifi;
  u16 pad;
  u32 vifc_rate_limit;
};
static_assert(sizeof(struct mif6ctl) == 12, "user ABI");

struct sockaddr_in6_rec {
  u16 family;
  u16 port;
  u32 flowinfo;
  struct in6_addr addr;
  u32 scope_id;
};
static_assert(sizeof(struct sockaddr_in6_rec) == 28, "user ABI");

struct mf6cctl {
  struct sockaddr_in6_rec mf6cc_origin;
  struct sockaddr_in6_rec mf6cc_mcastgrp;
  u16 mf6cc_parent;
  u16 pad;
  u32 mf6cc_ifset[8];  // bit i of word 0: mif i
};
static_assert(sizeof(struct mf6cctl) == 92, "user ABI");

struct sioc_mif_req6 {
  u16 mifi;
  u16 pad;
  u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(struct sioc_mif_req6) == 20, "user ABI");

struct sioc_sg_req6 {
  struct sockaddr_in6_rec src;
  struct sockaddr_in6_rec grp;
  u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(struct sioc_sg_req6) == 68, "user ABI");

// The header of a report the daemon reads, laid where an IPv6 header would be.
struct mrt6msg {
  u8 im6_mbz;
  u8 im6_msgtype;
  u16 im6_mif;
  u32 im6_pad;
  struct in6_addr im6_src, im6_dst;
};
static_assert(sizeof(struct mrt6msg) == 40, "user ABI");

// An IPv6 cache entry: the shared head and the (group, origin) key.
struct mfc6_entry {
  struct mr_mfc common;
  struct in6_addr group;
  struct in6_addr origin;
};
static_assert(__builtin_offsetof(struct mfc6_entry, origin) == __builtin_offsetof(struct mfc6_entry, group) + 16,
              "the 32-byte hash key is group then origin");

// The input of routed multicast packets: consumes the packet, 0 or an error.
int mr6_input(struct skbuff *skb);
// The daemon socket of the table a packet's flow chooses, or none.
struct sock *mroute6_is_socket(struct net_namespace *net, struct skbuff *skb);
// The namespace's multicast routing is on (some daemon holds a table).
bool mr6_forwarding_on(struct net_namespace *net);

// Tables.
struct mr_table *mr6_get_table(struct net_namespace *net, u32 id);
struct mr_table *mr6_table_next(struct net_namespace *net, struct mr_table *mrt);
struct mr_table *mr6_table_create(struct net_namespace *net, u32 id);
int mr6_table_for_flow(struct net_namespace *net, int iif, int oif, u32 mark, struct mr_table **mrt);
struct fib_rule;
// A rule that is the namespace's default one: every packet to table 254.
bool ip6mr_rule_default(const struct fib_rule *rule);
// The mif of a device in the table (the highest), or -1.
int mr6_find_mif(struct mr_table *mrt, const struct net_device *dev);

// Mifs and entries; the routing-netlink lock is held.
int mr6_vif_add(struct net_namespace *net, struct mr_table *mrt, const struct mif6ctl *mifc, bool by_daemon);
int mr6_vif_remove(struct mr_table *mrt, int mifi, bool from_device_event, struct list_head *head);
int mfc6_add(struct net_namespace *net, struct mr_table *mrt, const struct mf6cctl *mfc, bool by_daemon, int parent);
int mfc6_remove(struct mr_table *mrt, const struct mf6cctl *mfc, int parent);
void mr6_flush_tables(struct mr_table *mrt, int flags);
struct mfc6_entry *mfc6_find(struct mr_table *mrt, const struct in6_addr *origin, const struct in6_addr *group);
struct mfc6_entry *mfc6_find_wildcard(struct mr_table *mrt, const struct in6_addr *group, int mifi);
int mfc6_queue_unresolved(struct mr_table *mrt, int mifi, struct skbuff *skb, struct net_device *dev);
// The lock of the unresolved queues of every table.
extern spinlock_t mr6_unres_lock;

// Reports to the daemon and route messages (ip6mr_daemon.cpp).
int mr6_daemon_report(struct mr_table *mrt, struct skbuff *pkt, int mifi, u8 type);
int mfc6_fill_route_msg(struct mr_table *mrt, struct skbuff *skb, u32 portid, u32 seq, struct mr_mfc *c, int cmd,
                        int flags);
void mfc6_netlink_event(struct mr_table *mrt, struct mr_mfc *c, int cmd);
int mr6_netlink_dump(struct skbuff *skb, struct netlink_dump_cb *cb);
// The multicast attributes of a route request's answer: 1 filled, 0 the answer waits, or an error.
int mr6_route_query(struct net_namespace *net, struct skbuff *skb, const struct in6_addr *src,
                    const struct in6_addr *dst, struct route_msg_header *rtm, u32 portid);
int mr6_proc_setup(struct net_namespace *net);
void mr6_proc_teardown(struct net_namespace *net);

// The daemon side, called by the raw ICMPv6 socket.
int mr6_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen);
int mr6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int mr6_ioctl(struct sock *sk, unsigned long cmd, unsigned long arg);
int mr6_daemon_detach(struct sock *sk);
// The multicast routing state of a raw ICMPv6 socket: the table it chose
// with MRT6_TABLE (none chosen: the default) and whether it is a table's daemon.
struct mr6_sock_state {
  u32 table_id;
  bool table_chosen;
  bool daemon;
};
struct mr6_sock_state *mr6_sock_of(struct sock *sk);
void mr6_all_mc_forwarding(struct net_namespace *net, int delta);

int ip6_mr_init(void);
void mr6_subsys_teardown(void);
