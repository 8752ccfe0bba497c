// ICMP echo sockets: datagram sockets of protocol ICMP that send echo
// requests and receive the replies without raw-socket rights.  The echo
// identifier is the socket's port: a table of 64 chains by identifier
// delivers replies and the errors quoting a request to their socket.
#pragma once

#include "net/sock.h"
#include "nolvo/types.h"

struct skbuff;
struct seq_file;
struct sock_msg;
struct sockaddr;

inline constexpr unsigned int PING_HTABLE_SIZE = 64;

extern struct proto ping_prot;

// 0 when the caller's effective or a supplementary group lies in the
// namespace's "ping_group_range", else -EACCES.
int ping_init_sock(struct sock *sk);
// Takes identifier `ident` (0: the next free one): 0, or 1 when it is in use.
int ping_get_port(struct sock *sk, unsigned short ident);
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ping_close(struct sock *sk, long timeout);
// The checks shared by both families' sends: the length, the flags and the
// user's ICMP header (copied into `user_icmph`), which must be an echo request.
int ping_common_sendmsg(int family, struct sock_msg *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct skbuff *skb);
// An echo reply (data at the ICMP payload): true when a socket took a copy.
bool ping_rcv(struct skbuff *skb);
// An ICMP error whose quoted packet (at skb->data) holds, at `offset`, an
// echo request: reported to the socket that sent it.
void ping_err(struct skbuff *skb, int offset, u32 info);
// The request being built: its ICMP header (written last, when the sum over
// the data is known), the user's message and the running sum.
struct ping_fake_header {
  u8 icmph[8];
  struct sock_msg *msg;
  u32 wcheck;
  int family;
};
// The append routine's copy callback: the data after the ICMP header, summed.
int ping_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);

// What the shared code calls for IPv6 sockets (inert until IPv6 installs its own).
struct in6_addr;
struct net_device;
struct pingv6_ops_table {
  int (*ipv6_recv_error)(struct sock *sk, struct sock_msg *msg, int len, int *addr_len);
  void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct sock_msg *msg, struct skbuff *skb);
  void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct sock_msg *msg, struct skbuff *skb);
  int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
  void (*ipv6_icmp_error)(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
  bool (*ipv6_chk_addr)(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
                        int strict);
};
extern struct pingv6_ops_table pingv6_ops;
// An ICMPv6 echo reply (data after the ICMPv6 header): true when a socket took a copy.
bool ping_rcv_v6(struct skbuff *skb);
// An ICMPv6 error (data at the quoted IPv6 header) whose quoted echo request lies at offset.
void ping_err_v6(struct skbuff *skb, int offset, u8 type, u8 code, __be32 info);
// The /proc iterator over the sockets of one family.
void *ping_seq_start_family(struct seq_file *seq, loff_t *pos, int family);
void *ping_seq_start(struct seq_file *seq, loff_t *pos);
// The size of the iterator's state and the bucket of the socket it stands on.
extern const unsigned int ping_seq_private_size;
int ping_seq_bucket(struct seq_file *seq);
// The hooks of pingv6_ops while IPv6 has not installed its own.
void pingv6_ops_set_inert(void);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
// The start-up steps: the proto record, the socket-type entry, /proc/net/icmp per namespace.
int ping_proto_init(void);
void ping_register_type(void);
int ping_proc_init(void);
void ping_proc_exit(void);
