// Raw IPv4 sockets: the table of raw sockets by protocol number, the copies
// of received packets and of ICMP errors that raw sockets take, and the
// listing of /proc/net/raw.
#pragma once

#include "net/inet_sock.h"
#include "net/sock.h"
#include "nolvo/list.h"
#include "nolvo/proc_fs.h"
#include "nolvo/types.h"

struct skbuff;
struct seq_file;
struct net_namespace;

inline constexpr unsigned int RAW_HTABLE_SIZE = 256;

struct raw_hashinfo {
  struct hlist_head ht[RAW_HTABLE_SIZE];
};
extern struct raw_hashinfo raw_v4_hashinfo;
extern struct proto raw4_prot;
// The raw IPv6 sockets by protocol number, and their protocol record ("RAWv6").
extern struct raw_hashinfo raw_v6_hashinfo;
extern struct proto raw6_proto_desc;
struct in6_addr;
// The first raw IPv6 socket from `sk` on (in its chain) that takes packets of this protocol.
struct sock *__raw_v6_lookup(struct net_namespace *net, struct sock *sk, unsigned short num,
                             const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr, int dif, int sdif);

// The raw part of a socket: the ICMP types it does not want (bit t: type t),
// and the multicast routing table a routing daemon's socket works on (0: 253).
struct raw_sock {
  struct inet_sock inet;
  u32 icmp_type_filter;
  u32 mr_table_id;
};
static inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

inline constexpr int SOL_RAW = 255;
inline constexpr int ICMP_FILTER = 1;

int raw_hash_sk(struct sock *sk);
int raw4_ioctl(struct sock *sk, int cmd, unsigned long arg);
void raw_unhash_sk(struct sock *sk);
// The first socket from `sk` on (in its chain) that takes packets of this
// protocol between these addresses on this interface.
struct sock *__raw_v4_lookup(struct net_namespace *net, struct sock *sk, unsigned short num, __be32 raddr,
                             __be32 laddr, int dif, int sdif);
// Gives every matching raw socket a copy: whether any matched.
bool raw4_local_deliver(struct skbuff *skb, int protocol);
// Queues a received packet (from its IP header on) to a raw socket: 0, or 1 when it was dropped.
int raw_receive_skb(struct sock *sk, struct skbuff *skb);
// Gives an ICMP error (the packet at the quoted IP header) to the raw sockets of its protocol.
void raw4_icmp_error(struct skbuff *skb, int protocol, u32 info);
int raw_abort(struct sock *sk, int err);
// The iterator of /proc/net "raw" and "raw6": the file's entry data is the table it walks.
struct raw_iter_state {
  struct seq_net_private p;
  int bucket;
};
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
// The start-up steps of raw sockets: the proto record, the socket-type entry, the per-namespace parts.
int raw_proto_init(void);
void raw_register_type(void);
// The per-namespace settings ("raw_l3mdev_accept"); a failure stops the system.
void raw_init(void);
// The per-namespace /proc/net/raw files.
int raw_proc_init(void);
void raw_proc_exit(void);
