// What the netlink core's files share: the netlink socket record, the
// per-unit table with its port hash tables and group bookkeeping, the table
// lock, and the steps of sending, receiving and dumping that cross files.
#pragma once

#include "net/netlink.h"
#include "net/sock.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rhashtable.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// Bits of a netlink socket's flags.
inline constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1;
inline constexpr u32 NETLINK_F_RECV_PKTINFO = 0x2;
inline constexpr u32 NETLINK_F_BROADCAST_SEND_ERROR = 0x4;
inline constexpr u32 NETLINK_F_RECV_NO_ENOBUFS = 0x8;
inline constexpr u32 NETLINK_F_LISTEN_ALL_NSID = 0x10;
inline constexpr u32 NETLINK_F_CAP_ACK = 0x20;
inline constexpr u32 NETLINK_F_EXT_ACK = 0x40;
inline constexpr u32 NETLINK_F_STRICT_CHK = 0x80;

// Bit of the state word: an overrun was reported and not yet cleared.
inline constexpr unsigned int NETLINK_S_CONGESTED = 0;

// States of the generic part.
inline constexpr u8 NETLINK_UNCONNECTED = 0;
inline constexpr u8 NETLINK_CONNECTED = 1;

// Largest receive length remembered for sizing dump buffers.
inline constexpr u32 NETLINK_MAX_RECVMSG_LEN = 32512;

struct netlink_socket {
  struct sock sk;
  u32 port;        // 0 for kernel sockets and unbound ones
  u32 dst_port;    // set by connect
  u32 dst_group;
  u32 flags;       // NETLINK_F_*
  u32 subscriptions;  // groups joined
  u32 ngroups;
  unsigned long *groups;  // null until the first join
  unsigned long state;    // NETLINK_S_*
  u32 max_recvmsg_len;
  struct wait_queue_head wait;  // senders blocked on this receiver
  bool bound;
  bool inuse_counted;  // counted in the namespace's in-use statistic
  bool cb_running;
  int dump_done_errno;
  struct netlink_dump_cb cb;
  struct mutex *cb_mutex;
  struct mutex cb_def_mutex;
  void (*netlink_rcv)(struct skbuff *skb);
  int (*netlink_bind)(struct net_namespace *net, int group);
  void (*netlink_unbind)(struct net_namespace *net, int group);
  struct module *module;
  struct rhash_head node;         // in the unit's port table
  struct list_head member_link;   // on the unit's member list while in a group
  struct rcu_entry rcu;
  struct work_item work;
};

static inline struct netlink_socket *nlk_sk(const struct sock *sk) {
  return container_of(const_cast<struct sock *>(sk), struct netlink_socket, sk);
}
static inline bool netlink_is_kernel(const struct sock *sk) {
  return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET;
}

// Group bitmaps: groups rounded up to 32, in bytes and in longs.
constexpr size_t nl_group_bytes(unsigned int groups) { return ((groups + 31) / 32) * 4; }
constexpr size_t nl_group_longs(unsigned int groups) { return nl_group_bytes(groups) / sizeof(unsigned long); }

// The OR of the group bitmaps of a unit's members, freed after a grace period.
struct netlink_listeners {
  struct rcu_entry rcu;
  unsigned long masks[];
};

struct netlink_table_entry {
  struct rhashtable hash;       // bound sockets by {namespace, port id}
  struct list_head members;     // sockets in at least one group
  struct netlink_listeners *listeners;
  unsigned int flags;           // NL_CFG_F_*
  unsigned int groups;
  struct mutex *cb_mutex;
  struct module *module;
  int (*bind)(struct net_namespace *net, int group);
  void (*unbind)(struct net_namespace *net, int group);
  bool (*compare)(struct net_namespace *net, struct sock *sk);
  int registered;               // kernel sockets made for the unit; 0: not available
};

extern struct netlink_table_entry *nl_table;

// Readers count themselves and may sleep; the writer waits until none is left.
void netlink_table_read_lock(void);
void netlink_table_read_unlock(void);
void netlink_table_write_lock(void);
void netlink_table_write_unlock(void);

// The socket bound to {net, port} in the unit, with a reference, or null.
struct sock *netlink_lookup(struct net_namespace *net, int unit, u32 port);
int netlink_pick_port(struct socket *sock);
// The unit lets sockets without the network-administration capability do it.
bool netlink_allowed(const struct socket *sock, unsigned int flag);
static inline u32 netlink_group_mask(u32 group) { return group && group <= 32 ? 1u << (group - 1) : 0; }

// Delivery steps shared by the send, receive and dump paths.
// Charges the buffer to a receiver; it must not belong to a socket yet.
void netlink_charge_to(struct skbuff *skb, struct sock *sk);
void netlink_report_overrun(struct sock *sk);
int netlink_queue_buffer(struct sock *sk, struct skbuff *skb);
void netlink_deliver_taps(struct skbuff *skb);
// Sets up the namespaces' tap lists (before the first netlink socket).
void netlink_tap_init(void);
// Wakes blocked senders once the receive queue has drained.
void netlink_rcv_wake(struct sock *sk);
int netlink_sock_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
// The next buffer of a running dump: 0 or a negative error.
int netlink_dump_step(struct sock *sk);
