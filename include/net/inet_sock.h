// The IPv4 socket family: the IPv4 part of every AF_INET sock, the
// socket-type table that picks a transport for socket(2, type, protocol),
// and the handler tables that tie IP protocol numbers to transports.
#pragma once

#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/list.h"
#include "nolvo/in.h"
#include "nolvo/types.h"

struct skbuff;
struct ip_options_rcu;
struct ip_mc_membership;

// The flow key of a socket's route, kept with its corking state.
struct inet_flow_key {
  int oif;
  u32 mark;
  u8 tos;
  u8 scope;
  u8 proto;
  u8 flags;
  __be32 daddr;
  __be32 saddr;
  __be16 dport;
  __be16 sport;
  u32 uid;
};

struct route_dst;
struct ip_option_info;

struct inet_cork_state {
  unsigned int flags;  // bit 0: options present
  __be32 addr;
  u32 fragsize;
  int length;
  struct inet_flow_key fl;
  // The datagram being built: its options copy (kept across sends), segment
  // size, route (owned), and the per-datagram values of the send.
  struct ip_option_info *opt;
  u32 gso_size;
  struct route_dst *dst;
  u8 ttl;
  s16 tos;
  u32 priority;
  u32 mark;
  u64 transmit_time;
  u8 tx_flags;
};

// Every AF_INET sock: the generic sock, then the IPv4 fields.  The remote
// and bound addresses and both ports live in the sock's common part.
struct inet_sock {
  struct sock sk;
  void *pinet6;                       // null for IPv4 sockets
  __be32 saddr;                       // source for sending; 0 = the route's
  s16 ttl;                            // -1 = the namespace default
  u16 cmsg_flags;
  __be16 sport;
  u16 ip_id;
  struct ip_options_rcu *ip_options;
  int rx_dst_ifindex;
  u8 tos;
  u8 min_ttl;
  u8 mc_ttl;
  u8 pmtu_mode;
  u8 recverr : 1, is_conn_sock : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
      nodefrag : 1;
  u8 bind_no_port : 1, recverr_rfc4884 : 1, defer_connect : 1;
  u8 rcv_tos;
  u8 convert_csum;
  int uc_index;
  int mc_index;
  __be32 mc_addr;
  struct ip_mc_membership *mc_list;
  struct inet_cork_state cork;
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }
// The common-part fields under their IPv4 names.
static inline __be32 &inet_daddr(struct sock *sk) { return sk->common.dest_addr; }
static inline __be32 &inet_rcv_saddr(struct sock *sk) { return sk->common.bound_addr; }
static inline __be16 &inet_dport(struct sock *sk) { return sk->common.dest_port; }
static inline u16 &inet_num(struct sock *sk) { return sk->common.local_port; }

// ---- the socket-type table ------------------------------------------------------------------------------

inline constexpr u8 INET_PROTOSW_REUSE = 0x01;      // the socket may reuse addresses
inline constexpr u8 INET_PROTOSW_PERMANENT = 0x02;  // cannot be overridden or unregistered
inline constexpr u8 INET_PROTOSW_ICSK = 0x04;       // a connection socket

struct inet_socket_type_entry {
  struct list_head link;
  u16 type;
  u16 protocol;                       // 0: any
  struct proto *prot;
  const struct proto_ops *ops;
  u8 flags;
};

// Adds an entry after the permanent ones of its type; refuses (and warns)
// a bad type or one whose type and protocol a permanent entry holds.
void inet_register_protosw(struct inet_socket_type_entry *p);
// Removes an entry; a permanent one stays and is reported.
void inet_unregister_protosw(struct inet_socket_type_entry *p);

// The first entry of `list` that serves `*protocol` (0: the entry's own,
// written back), or -ESOCKTNOSUPPORT for an empty list and
// -EPROTONOSUPPORT for one without a match.
int inet_socket_type_match(struct list_head *list, int *protocol, struct inet_socket_type_entry **found);
// The entry of `list` (one socket type's list of `family`) for `*protocol`,
// asking for the family's module by type and protocol, then by protocol,
// before giving up; a raw socket also needs CAP_NET_RAW unless `kern`.
int inet_socket_type_find(struct net_namespace *net, struct list_head *list, int family, int type, int *protocol,
                          int kern, struct inet_socket_type_entry **found);

int inet_create_socket(struct net_namespace *net, struct socket *sock, int protocol, int kern);
int inet_ctl_sock_create(struct sock **result, unsigned short family, unsigned short type, unsigned char protocol,
                         struct net_namespace *net);

extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet_shutdown(struct socket *sock, int how);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct socket *sock, struct sock_msg *msg, size_t size);
int inet_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags);
int inet_listen(struct socket *sock, int backlog);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_send_prepare(struct sock *sk);
void inet_sock_destruct(struct sock *sk);
bool inet_sk_mc_loop(const struct sock *sk);

// Milliseconds since midnight UTC, in network byte order.
__be32 inet_current_timestamp(void);

// ---- the protocol and offload handler tables --------------------------------------------------------------

inline constexpr unsigned int INET_PROTO_NO_POLICY = 0x1;
inline constexpr unsigned int INET_PROTO_NETNS_OK = 0x2;
inline constexpr unsigned int INET_PROTO_ICMP_STRICT = 0x4;

struct inet_protocol_handler {
  int (*handler)(struct skbuff *skb);
  int (*error_handler)(struct skbuff *skb, u32 info);
  unsigned int flags;
};

struct net_offload {
  struct skbuff *(*gso_segment)(struct skbuff *skb, u64 features);
  struct skbuff *(*gro_receive)(struct list_head *head, struct skbuff *skb);
  int (*gro_complete)(struct skbuff *skb, int nhoff);
  u32 flags;
};

extern const struct inet_protocol_handler *inet_protos[256];
extern const struct net_offload *inet_offloads[256];

// 0, or -1 when the slot is taken (-EINVAL for a handler that is not namespace-aware).
int inet_add_protocol(const struct inet_protocol_handler *prot, unsigned char protocol);
// 0, or -1 when the slot holds another entry; returns after a grace period.
int inet_del_protocol(const struct inet_protocol_handler *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);
// IPv4's segmentation callback (the packet offload of ethertype 0x0800).
struct skbuff *inet_gso_segment(struct skbuff *skb, u64 features);
// IPv4's receive-coalescing callbacks (the same packet offload).
struct skbuff *inet_gro_receive(struct list_head *head, struct skbuff *skb);
int inet_gro_complete(struct skbuff *skb, int nhoff);

// ---- IP-level socket options, control messages and the error queue -----------------------------------

struct sock_msg;
struct ip_send_cookie;

// Which control messages a socket asked for (`cmsg_flags`).
inline constexpr u16 IP_CMSG_PKTINFO = 0x001, IP_CMSG_TTL = 0x002, IP_CMSG_TOS = 0x004, IP_CMSG_RECVOPTS = 0x008,
                     IP_CMSG_RETOPTS = 0x010, IP_CMSG_PASSSEC = 0x020, IP_CMSG_ORIGDSTADDR = 0x040,
                     IP_CMSG_CHECKSUM = 0x080, IP_CMSG_RECVFRAGSIZE = 0x100;

// The IP option numbers (level 0).
inline constexpr int IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
                     IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11,
                     IP_RECVTTL = 12, IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_PASSSEC = 18,
                     IP_TRANSPARENT = 19, IP_ORIGDSTADDR = 20, IP_MINTTL = 21, IP_NODEFRAG = 22, IP_CHECKSUM = 23,
                     IP_BIND_ADDRESS_NO_PORT = 24, IP_RECVFRAGSIZE = 25, IP_RECVERR_RFC4884 = 26,
                     IP_MULTICAST_IF = 32, IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34,
                     IP_MULTICAST_ALL = 49, IP_UNICAST_IF = 50;

// The packet-info control message (user ABI).
struct in_pktinfo {
  int ipi_ifindex;
  __be32 ipi_spec_dst;
  __be32 ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12, "user ABI record");

int ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ip_sock_set_tos(struct sock *sk, int val);
void ip_sock_set_freebind(struct sock *sk);
void ip_sock_set_recverr(struct sock *sk);
int ip_sock_set_mtu_discover(struct sock *sk, int val);
void ip_sock_set_pktinfo(struct sock *sk);
// Parses a send's control messages into the cookie: 0 or a negative error.
int ip_cmsg_parse_send(struct sock *sk, struct sock_msg *msg, struct ip_send_cookie *ipc, bool allow_ipv6);
// Writes the control messages the socket asked for about a received packet.
void ip_cmsg_recv_offset(struct sock_msg *msg, struct sock *sk, struct skbuff *skb, int tlen, int offset);
// Keeps the packet-info data in the buffer before it is queued to the socket.
void ipv4_pktinfo_stash(const struct sock *sk, struct skbuff *skb);
int ip_router_alert_control(struct sock *sk, bool on, void (*destructor)(struct sock *));
// Queues an ICMP error about a packet this socket sent (the packet sits at
// the quoted data after `payload`'s headers), and a local error.
void ip_icmp_error_queue(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error_queue(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
int ip_error_queue_receive(struct sock *sk, struct sock_msg *msg, int len, int *addr_len);
// The error queue of an IPv4 or IPv6 sock read in its own family's records; -EINVAL for any other family.
int inet_read_error_queue(struct sock *sk, struct sock_msg *msg, int len, int *addr_len);

// Datagram connect of the datagram and raw sockets (the caller holds the
// sock's lock for the double-underscore form).
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
