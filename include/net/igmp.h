// IGMP: message types and the well-formedness check that snooping switches
// run on IGMP packets; the multicast groups a device has joined, each with
// a source filter merged from all its requesters; and the memberships and
// source filters of IPv4 sockets.
#pragma once

#include "net/checksum.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"

#ifndef __user
#define __user
#endif

struct skbuff;
struct sock;
struct in_device;
struct net_namespace;

inline constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
inline constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
inline constexpr u8 IGMP_PIM = 0x14;
inline constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
inline constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
inline constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;
inline constexpr u8 IGMP_MRDISC_ADV = 0x30;

// Filter modes: the index of the two-entry requester counts.
inline constexpr int IGMP_MODE_EXCLUDE = 0, IGMP_MODE_INCLUDE = 1;

// IGMPv3 group record types.
inline constexpr u8 IGMPV3_MODE_IS_INCLUDE = 1, IGMPV3_MODE_IS_EXCLUDE = 2, IGMPV3_CHANGE_TO_INCLUDE = 3,
                    IGMPV3_CHANGE_TO_EXCLUDE = 4, IGMPV3_ALLOW_NEW_SOURCES = 5, IGMPV3_BLOCK_OLD_SOURCES = 6;

// The fixed IGMP header: type, max-response code, checksum, group.
struct igmp_header {
  u8 type;
  u8 code;
  __sum16 csum;
  __be32 group;
};
static_assert(sizeof(struct igmp_header) == 8, "wire format");

// An IGMPv3 query behind the fixed header: robustness and S flag, QQIC, source count.
struct igmpv3_query {
  u8 type;
  u8 code;
  __sum16 csum;
  __be32 group;
  u8 qrv_flags;  // 4 reserved bits, S, QRV in the low 3 bits
  u8 qqic;
  __be16 nsrcs;
};
static_assert(sizeof(struct igmpv3_query) == 12, "wire format");

struct igmpv3_report_header {
  u8 type;
  u8 reserved1;
  __sum16 csum;
  __be16 reserved2;
  __be16 ngrec;
};
static_assert(sizeof(struct igmpv3_report_header) == 8, "wire format");

struct igmpv3_group_record {
  u8 type;
  u8 auxwords;
  __be16 nsrcs;
  __be32 group;
};
static_assert(sizeof(struct igmpv3_group_record) == 8, "wire format");

// One source address of a device group.
struct ip_mc_source {
  struct ip_mc_source *next;
  u32 mode_refs[2];  // requesters naming it in EXCLUDE [0] and INCLUDE [1] mode
  __be32 src_addr;
  u8 queried;        // named by the last group-and-source-specific query
  u8 was_in;         // it was forwarded to the host before the current change
  u8 change_left;    // change records still to send for it
};

// One joined group of a device.
struct ip_mc_group {
  struct in_device *idev;  // holds a reference
  __be32 group_addr;
  int filter_mode;
  struct ip_mc_source *src_list;      // in order of first appearance
  struct ip_mc_source *deleted_srcs;  // removed, deletion still to report
  u32 mode_users[2];
  struct ip_mc_group *next;           // device list (RCU)
  struct ip_mc_group *hash_next;      // device hash bucket (RCU)
  struct wheel_timer report_timer;
  u32 join_count;
  refcount_t refcount;  // the list's, plus one while the timer is pending
  u8 timer_pending;
  u8 last_reporter;
  u8 unsolicited_left;
  u8 filter_loaded;
  u8 src_query_pending;
  u8 mode_change_left;
  spinlock_t lock;  // fields and source lists, with bottom halves disabled
  struct rcu_entry rcu;
};

inline constexpr unsigned int IP_MC_HASH_BUCKETS = 512;
inline unsigned int ip_mc_hash(__be32 addr) { return (u32)((u32)addr * 0x61C88647u) >> 23; }

// Checks an IPv4 packet at the network header for a well-formed IGMP
// message and sets the transport header behind the IPv4 header: 0 when it
// is one, -ENOMSG when it is not IGMP (or a type not handled here),
// -EINVAL when it is malformed.
int ip_mc_check_igmp(struct skbuff *skb);

// ---- device groups (routing-netlink lock held) ----

void ip_mc_group_join_mode(struct in_device *in_dev, __be32 addr, int mode, gfp_t gfp);
void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
static inline void ip_mc_dec_group(struct in_device *in_dev, __be32 addr) {
  __ip_mc_dec_group(in_dev, addr, GFP_KERNEL);
}
// The source-filter merge: 0, -ENODEV, -ESRCH (not joined), -ENOBUFS (undone).
int ip_mc_group_add_sources(struct in_device *in_dev, __be32 addr, int mode, int count, const __be32 *sources,
                            int delta);
void ip_mc_group_remove_sources(struct in_device *in_dev, __be32 addr, int mode, int count, const __be32 *sources,
                                int delta);
// Whether a device takes a multicast packet (lock-free, under RCU).
int ip_mc_device_accepts(struct in_device *in_dev, __be32 group, __be32 source, u8 protocol);
// The joined group of a device, or null (under RCU or the routing-netlink lock).
struct ip_mc_group *ip_mc_find_group(struct in_device *in_dev, __be32 addr);

// Device hooks of the address layer.
void igmp_dev_init(struct in_device *in_dev);
void igmp_dev_up(struct in_device *in_dev);
void igmp_dev_down(struct in_device *in_dev);
void igmp_dev_unmap(struct in_device *in_dev);
void igmp_dev_remap(struct in_device *in_dev);
void igmp_dev_destroy(struct in_device *in_dev);

// The namespace's auto-join socket.
struct sock *igmp_autojoin_socket(struct net_namespace *net);

// Start-up: the IPv4 receive handler of protocol 2; then the per-namespace
// files and the device notifier.
void igmp_add_protocol(void);
int igmp_init(void);

// ---- socket memberships ----

// A membership request: group, interface address, interface index.
struct mc_join_request {
  __be32 group;
  __be32 address;
  int ifindex;
};
static_assert(sizeof(struct mc_join_request) == 12, "user ABI");

// A full-state source filter as the IPv4 filter option carries it.
struct ip_msfilter_head {
  __be32 group;
  __be32 interface;
  u32 fmode;
  u32 numsrc;
};
static_assert(sizeof(struct ip_msfilter_head) == 16, "user ABI");

// A source change: group, interface address, source.
struct mc_source_request {
  __be32 group;
  __be32 interface;
  __be32 source;
};
static_assert(sizeof(struct mc_source_request) == 12, "user ABI");

struct ip_mc_source_list {
  u32 capacity;
  u32 count;
  struct rcu_entry rcu;
  __be32 addrs[];
};
static_assert(sizeof(struct ip_mc_source_list) == 16, "charged as 16 + 4 per slot");

struct ip_mc_membership {
  struct ip_mc_membership *next;
  struct mc_join_request request;
  int filter_mode;
  struct ip_mc_source_list *src_filter;
  struct rcu_entry rcu;
};
static_assert(sizeof(struct ip_mc_membership) == 32, "charged as 32 bytes");

struct in_device *ip_mc_lookup_device(struct net_namespace *net, struct mc_join_request *req);
int ip_mc_join_group(struct sock *sk, struct mc_join_request *req);
int ip_mc_join_source_group(struct sock *sk, struct mc_join_request *req, int mode);
int ip_mc_leave_group(struct sock *sk, struct mc_join_request *req);
int ip_mc_change_source(int add, int mode, struct sock *sk, const struct mc_source_request *req, int ifindex);
// `filter` holds the head and its numsrc addresses.
int ip_mc_set_full_filter(struct sock *sk, const struct ip_msfilter_head *filter, const __be32 *sources, int ifindex);
int ip_mc_get_full_filter(struct sock *sk, const struct ip_msfilter_head *filter, void __user *ufilter,
                          int __user *ulen);
// `gsr_group` is the group socket address; the sources go to `usources`
// as 128-byte records.  `*numsrc` holds the caller's room on entry and the
// full count on return.
int ip_mc_get_group_filter(struct sock *sk, int ifindex, const u8 *gsr_group, u32 *fmode, u32 *numsrc,
                           void __user *usources);
// The IP-level options 35..48 and the filter reads 41 and 48 (routing-netlink and socket locks held).
struct sockopt_value;
int ip_mc_setsockopt(struct sock *sk, int optname, struct sockopt_value optval, unsigned int optlen);
int ip_mc_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, int len);
int ip_mc_source_allowed(const struct sock *sk, __be32 group, __be32 source, int ifindex, int sdif);
void ip_mc_socket_drop_all(struct sock *sk);
