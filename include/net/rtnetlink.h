// Routing netlink, netlink unit 0: the request and notification channel of
// all network configuration.  Its lock, which serialises every
// configuration change in the system; the per-family tables of message
// handlers that the configuration subsystems fill; the registries of link
// kinds and of per-family link extensions; and the send operations every
// configuration subsystem uses on a namespace's unit-0 socket.
#pragma once

#include "net/netlink.h"
#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"

// The link header after the netlink header (link and bridge-link messages).
struct ifinfo_header {
  u8 family;
  u8 pad;
  u16 type;
  s32 index;
  u32 flags;
  u32 change;
};
static_assert(sizeof(ifinfo_header) == 16, "netlink ABI record");

struct net_device;
struct net_namespace;
struct sock;

// ---- the lock ------------------------------------------------------------------------------------------

void rtnl_lock(void);
// 0, or -EINTR when a fatal signal arrived.
int rtnl_lock_killable(void);
// 1 when taken.
int rtnl_trylock(void);
bool rtnl_is_locked(void);
// Releasing the lock frees the buffers handed over meanwhile and finishes
// the devices waiting for their final unregistration.
void rtnl_unlock(void);
// The first step of that: releases the lock, then frees the handed-over
// buffers, without the device work (used around module requests).
void rtnl_unlock_and_free_deferred(void);
// The same step under the name the traffic-control code uses.
static inline void rtnl_unlock_plain(void) { rtnl_unlock_and_free_deferred(); }
// Drops a reference; only when it reaches 0: true, with the lock held.
bool refcount_dec_and_rtnl_lock(refcount_t *r);
// Hands a chain of buffers (linked through next) over for freeing once the
// lock is released; the caller holds it.
void rtnl_kfree_skbs(struct skbuff *head, struct skbuff *tail);

// Code that needs the lock checks it, warning once per place, named as
// given (a file's name without its extension and a line, for places whose
// warning text is fixed) or by the source file and line.
void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL_AT(where, line)                    \
  do {                                                 \
    static bool rtnl_assert_warned;                    \
    if (unlikely(!rtnl_is_locked()) && !rtnl_assert_warned) { \
      rtnl_assert_warned = true;                       \
      rtnl_assert_failed(where, line);                 \
    }                                                  \
  } while (0)
#define ASSERT_RTNL() ASSERT_RTNL_AT(__FILE__, __LINE__)

// ---- messages ------------------------------------------------------------------------------------------

// Message types run from 16 to 115; index = type - 16, kind = index & 3.
inline constexpr int RTM_BASE = 16;
inline constexpr int RTM_MAX = 115;
inline constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_BASE;
inline constexpr int RTM_KIND_NEW = 0;
inline constexpr int RTM_KIND_DEL = 1;
inline constexpr int RTM_KIND_GET = 2;
inline constexpr int RTM_KIND_SET = 3;

inline constexpr int RTM_NEWLINK = 16;
inline constexpr int RTM_DELLINK = 17;
inline constexpr int RTM_GETLINK = 18;
inline constexpr int RTM_SETLINK = 19;
inline constexpr int RTM_GETADDR = 22;
inline constexpr int RTM_GETROUTE = 26;
inline constexpr int RTM_GETNETCONF = 82;

// Families 0 to 129 have handler tables.
inline constexpr int RTNL_FAMILY_MAX = 129;
inline constexpr int PF_UNSPEC = 0;
inline constexpr int PF_BRIDGE = 7;

// Groups of unit 0.
inline constexpr unsigned int RTNLGRP_MAX = 33;
inline constexpr unsigned int RTNLGRP_IPV4_MROUTE_R = 30;
inline constexpr unsigned int RTNLGRP_IPV6_MROUTE_R = 31;

// The one-byte fixed part most families start their messages with.
struct rtnl_family_header {
  u8 family;
};

// ---- the handler registry -----------------------------------------------------------------------------

typedef int (*rtnl_doit_func)(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
typedef int (*rtnl_dumpit_func)(struct skbuff *skb, struct netlink_dump_cb *cb);

// Bit 0 of flags: the request function runs without the lock.
inline constexpr unsigned int RTNL_FLAG_DOIT_UNLOCKED = 0x1;

// One message type's handlers; published records are never changed.
struct rtnl_msg_handler {
  rtnl_doit_func doit;
  rtnl_dumpit_func dumpit;
  struct module *owner;
  unsigned int flags;
  struct rcu_entry rcu;
};

// 0 or -ENOBUFS.  A family above 129 or a type outside 16..115 stops the system.
int rtnl_register_module(struct module *owner, int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags);
// The same for built-in code, which reports a failure itself;
// rtnl_register_handler is its name for the subsystems that register
// their handlers at start-up.
void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
static inline void rtnl_register_handler(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                                         unsigned int flags) {
  rtnl_register_builtin(family, msgtype, doit, dumpit, flags);
}
// 0, or -ENOENT when the family has no table.
int rtnl_unregister(int family, int msgtype);
void rtnl_unregister_all(int family);

// ---- link kinds and per-family link extensions -------------------------------------------------------------

// A kind of software link ("vlan", "bridge" ...), in slot order.
struct rtnl_link_kind {
  struct list_head list;
  const char *kind;
  size_t priv_size;
  void (*setup)(struct net_device *dev);
  bool netns_refund;
  unsigned int maxtype;
  const struct nla_policy *policy;
  int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_extended_ack *extack);
  int (*newlink)(struct net_namespace *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                 struct netlink_extended_ack *extack);
  int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                    struct netlink_extended_ack *extack);
  void (*dellink)(struct net_device *dev, struct list_head *head);
  size_t (*get_size)(const struct net_device *dev);
  int (*fill_info)(struct skbuff *skb, const struct net_device *dev);
  size_t (*get_xstats_size)(const struct net_device *dev);
  int (*fill_xstats)(struct skbuff *skb, const struct net_device *dev);
  unsigned int (*get_num_tx_queues)(void);
  unsigned int (*get_num_rx_queues)(void);
  unsigned int port_maxtype;
  const struct nla_policy *port_policy;
  int (*port_changelink)(struct net_device *dev, struct net_device *port_dev, struct nlattr *tb[],
                         struct nlattr *data[], struct netlink_extended_ack *extack);
  size_t (*get_port_size)(const struct net_device *dev, const struct net_device *port_dev);
  int (*fill_port_info)(struct skbuff *skb, const struct net_device *dev, const struct net_device *port_dev);
  struct net_namespace *(*get_link_net)(const struct net_device *dev);
  size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
  int (*fill_linkxstats)(struct skbuff *skb, const struct net_device *dev, int *prividx, int attr);
};
static_assert(__builtin_offsetof(struct rtnl_link_kind, kind) == 2 * 4);
static_assert(__builtin_offsetof(struct rtnl_link_kind, validate) == 8 * 4);
static_assert(__builtin_offsetof(struct rtnl_link_kind, get_num_tx_queues) == 16 * 4);
static_assert(__builtin_offsetof(struct rtnl_link_kind, port_maxtype) == 18 * 4);
static_assert(sizeof(struct rtnl_link_kind) == 26 * 4);

// Most attributes a kind and its ports may have.
inline constexpr unsigned int RTNL_KIND_MAXTYPE = 50;
inline constexpr unsigned int RTNL_KIND_PORT_MAXTYPE = 37;

// 0, -EINVAL for too many attributes, -EEXIST for a name already known.
int rtnl_link_register(struct rtnl_link_kind *ops);
int __rtnl_link_register(struct rtnl_link_kind *ops);  // the lock held
void rtnl_link_unregister(struct rtnl_link_kind *ops);
void __rtnl_link_unregister(struct rtnl_link_kind *ops);  // the lock held
// The kind of that exact name, or null (the lock held).
const struct rtnl_link_kind *rtnl_link_kind_find(const char *kind);

// A per-family link extension (IPv4, IPv6), in slot order.
struct rtnl_af_kind {
  struct list_head list;
  int family;
  int (*fill_link_af)(struct skbuff *skb, const struct net_device *dev, u32 ext_filter_mask);
  size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
  int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
  int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
  int (*fill_stats_af)(struct skbuff *skb, const struct net_device *dev);
  size_t (*get_stats_af_size)(const struct net_device *dev);
};
void rtnl_af_register(struct rtnl_af_kind *ops);
void rtnl_af_unregister(struct rtnl_af_kind *ops);
// The extension of that family, or null (under RCU).
const struct rtnl_af_kind *rtnl_af_lookup(int family);
// The extension registered after prev (the first one with null), or null
// (under RCU or the lock).
const struct rtnl_af_kind *rtnl_af_next(const struct rtnl_af_kind *prev);

// ---- sending on a namespace's unit-0 socket ---------------------------------------------------------------

int rtnl_unicast(struct skbuff *skb, struct net_namespace *net, u32 port);
// nlmsg_notify, reporting to the requester when its request asked for echo.
void rtnl_notify(struct skbuff *skb, struct net_namespace *net, u32 port, u32 group, const struct nlmsg_header *nlh,
                 gfp_t flags);
// Broadcast to the group and, with echo, unicast to the port: that result.
int rtnl_notify_and_echo(struct skbuff *skb, struct net_namespace *net, u32 port, unsigned int group, int echo);
// The same under the name the traffic-control code uses.
static inline int rtnetlink_send(struct skbuff *skb, struct net_namespace *net, u32 port, unsigned int group, int echo) {
  return rtnl_notify_and_echo(skb, net, port, group, echo);
}
void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error);

// Route metrics 1..17 (the array holds metric i at i - 1).
inline constexpr int RTAX_LOCK = 1;  // a bit per metric that routing may not change
inline constexpr int RTAX_MAX = 17;
inline constexpr int RTAX_FEATURES = 12;
inline constexpr int RTAX_CC_ALGO = 16;
inline constexpr u32 RTAX_FEATURE_MASK = 0xf;
inline constexpr int RTA_METRICS = 8;
// The non-zero metrics as a nest of attribute 8: its length, 0 with none
// (the nest removed), or -EMSGSIZE without room (the nest removed).
int rtnetlink_put_metrics(struct skbuff *skb, const u32 *metrics);
// Attribute 12, the cache information of a route entry (or of none): its
// references, ticks since its last use, the expiry in ticks, the error, its
// use count and the id.  0, or -EMSGSIZE without room.
struct route_dst;
int rtnl_put_cacheinfo(struct skbuff *skb, const struct route_dst *dst, u32 id, long expires, u32 error);

// The namespace with that id as the socket's namespace names it, with a
// reference: -EINVAL when there is none, -EACCES without the
// network-administration capability there.
struct net_namespace *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
// With a reference: the namespace of the process in link attribute 19, else
// of the namespace file in attribute 28, else src_net (or the lookup's error).
struct net_namespace *rtnl_link_get_net(struct net_namespace *src_net, struct nlattr *tb[]);
// As rtnl_link_get_net, else the namespace with the id in attribute 46
// (-EINVAL when none), else src_net; -EPERM unless the sender has cap there.
struct net_namespace *rtnl_link_target_net(const struct skbuff *skb, struct net_namespace *src_net,
                                           struct nlattr *tb[], int cap);

// The link messages: their handlers and the device-event notifications;
// the dump buffer a link dump needs.
void rtnl_link_init(void);
u32 rtnl_link_dump_min_size(struct skbuff *skb, struct nlmsg_header *nlh);
// Link attributes 1 to 55 into tb with the link policy, unknown ones
// tolerated: 0 or a negative error.
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len, struct netlink_extended_ack *extack);
// Deletes a software device through its kind: 0, or -EOPNOTSUPP.
int rtnl_delete_link(struct net_device *dev);

// Starts routing netlink (called by the netlink start-up).
void rtnetlink_init(void);
