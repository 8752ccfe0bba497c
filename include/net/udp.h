// UDP and UDP-Lite over IPv4: the wire header, the two socket tables
// (by port, and by receive address and port), the UDP part of a sock, the
// per-packet receive state, and the calls of binding, lookup, sending and
// receiving that both protocols share.
#pragma once

#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/list.h"
#include "nolvo/proc_fs.h"
#include "nolvo/types.h"

struct net_namespace;
struct seq_file;
struct sock_msg;
struct file;
struct poll_table;
struct page;

inline constexpr u8 IPPROTO_UDP_NUM = 17;
inline constexpr u8 IPPROTO_UDPLITE_NUM = 136;
inline constexpr int SOL_UDP_LEVEL = 17;
inline constexpr int SOL_UDPLITE_LEVEL = 136;
// The control message that gives a reader a coalesced datagram's segment size.
inline constexpr int UDP_GRO_CMSG = 104;

struct udp_header {
  __be16 source;
  __be16 dest;
  __be16 len;   // UDP: header and payload; UDP-Lite: checksum coverage (0 = all)
  __sum16 check;
};
static_assert(sizeof(struct udp_header) == 8, "wire format");

static inline struct udp_header *udp_hdr(const struct skbuff *skb) {
  return (struct udp_header *)skb_transport_header(skb);
}

// ---- the tables -------------------------------------------------------------------------------------------

// A chain of sockets and its length.  Holding a slot means running with
// bottom halves disabled (one processor).
struct udp_hash_slot {
  struct hlist_head head;
  int sock_count;
};
static_assert(sizeof(struct udp_hash_slot) == 8, "a bucket holds one slot of each array");

struct udp_table {
  struct udp_hash_slot *port_slots;  // by local port
  struct udp_hash_slot *addr_slots;  // by receive address and port
  u32 slot_mask;
  u32 slot_log;
};

extern struct udp_table udp_table;
extern struct udp_table udplite_table;
extern struct proto udp_prot;
extern struct proto udplite_prot;

// ---- the UDP part of a sock --------------------------------------------------------------------------------

// coverage_flags bits.
inline constexpr u8 UDPLITE_BIT = 0x1, UDPLITE_SEND_CC = 0x2, UDPLITE_RECV_CC = 0x4;

struct udp_sock {
  struct inet_sock inet;
  u16 bound_port;                     // host order; the key of the port chain
  u16 port_addr_hash;                 // address hash ^ port; the key of the address chain
  struct hlist_node addr_chain_node;
  int cork_pending;                   // 0, or the family of the corked datagram
  int cork_requested;                 // option 1
  u16 pending_length;                 // UDP length of the corked datagram so far
  u16 segment_size;                   // option 103
  u8 encapsulation_type;              // option 100
  u8 no_checksum6_tx : 1, no_checksum6_rx : 1, encap_switch_raised : 1, coalescing_enabled : 1,
      accept_l4_gso : 1;
  u8 coverage_flags;
  u16 send_coverage;
  u16 recv_coverage;
  int (*encap_receive_hook)(struct sock *sk, struct skbuff *skb);
  void (*encap_destroy_hook)(struct sock *sk);
  int (*encap_err_lookup_hook)(struct sock *sk, struct skbuff *skb);
  // A tunnel's receive coalescing of its inner packets, and their completion.
  struct skbuff *(*gro_receive_hook)(struct sock *sk, struct list_head *head, struct skbuff *skb);
  int (*gro_complete_hook)(struct sock *sk, struct skbuff *skb, int nhoff);
  struct skb_queue reading_queue;     // readers take datagrams here
  int release_backlog;                // bytes consumed but not yet given back
};

static inline struct udp_sock *udp_sk(const struct sock *sk) { return (struct udp_sock *)sk; }
static inline bool udp_sk_is_lite(const struct sock *sk) { return udp_sk(sk)->coverage_flags & UDPLITE_BIT; }
static inline struct udp_table *udp_sock_table(const struct sock *sk) {
  return (struct udp_table *)sk->common.proto->h;
}
// Hashed: on its port chain.
static inline bool udp_sk_hashed(const struct sock *sk) { return !hlist_unhashed(&sk->common.hash_link); }
// Whether the tunnel socket sk claims an ICMP error about skb: its error
// lookup hook answers 0.
static inline bool udp_tunnel_claims_error(struct sock *sk, struct skbuff *skb) {
  int (*lookup)(struct sock *, struct skbuff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup_hook);
  return lookup && !lookup(sk, skb);
}

// The per-packet state while UDP holds a packet (in its control block, after the IPv4 part).
struct udp_packet_cb {
  char ip_part[24];
  u16 csum_coverage;
  u8 partial_coverage;
};
static_assert(sizeof(struct udp_packet_cb) <= 48, "fits the control block");
static inline struct udp_packet_cb *UDP_SKB_CB(const struct skbuff *skb) {
  return (struct udp_packet_cb *)skb->control_block;
}

// ---- table, binding and lookup -----------------------------------------------------------------------------

void udp_table_setup(struct udp_table *table, const char *name);
// The "uhash_entries=" value (0: automatic).
extern unsigned long udp_hash_entries;
u32 udp_address_hash(const struct net_namespace *net, __be32 addr);
u32 udp_flow_hash(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 raddr, __be16 rport);
// Its secret: 32 random bits drawn the first time the hash is needed.
extern u32 udp_flow_secret;
u32 udp_flow_hashrnd(void);

// 0 when bound and hashed, 1 when the port is not available.
int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp4_get_port(struct sock *sk, unsigned short snum);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp4_rehash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
int udp_lib_hash(struct sock *sk);

struct sock *__udp4_lib_lookup(struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                               int dif, int sdif, struct udp_table *table, struct skbuff *skb);
// The receiving socket of a packet: its input interface is the one its
// route recorded, else the packet's own input index; the L3-slave index is
// the one its IP control block records.
struct sock *udp4_lib_lookup_skb(struct skbuff *skb, __be16 sport, __be16 dport);
// The same with the IPv4 header and the L3-slave index given, for callers
// whose packet holds neither where ip_hdr and the IP control block are
// (inside receive coalescing the control block is the coalescing area).
struct sock *udp4_lib_lookup_skb_at(struct skbuff *skb, const struct ipv4_header *iph, __be16 sport, __be16 dport,
                                    int sdif);
// With a reference taken (null when the count already reached 0).
struct sock *udp4_lib_lookup(struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
                             int dif);
// One family's lookup: a sock's score for the packet (-1: none) and the
// flow hash that picks a reuse-group member.  Families extend the record.
struct udp_lookup_key {
  int (*score)(struct sock *sk, const struct udp_lookup_key *key);
  u32 (*flow_hash)(const struct udp_lookup_key *key);
};
// The best-scoring sock of an address chain (ties keep the earlier one), a
// reuse group answering for its leader; null when none scores, an error
// pointer when a group's program refused the packet.
struct sock *udp_lookup_addr_chain(struct udp_hash_slot *slot, const struct udp_lookup_key *key, struct skbuff *skb);
// The candidate score of a sock for a packet (-1: none).
int udp_socket_score(struct sock *sk, struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                     unsigned short hnum, int dif, int sdif);

// ---- sending and options -----------------------------------------------------------------------------------

int udp_sendmsg(struct sock *sk, struct sock_msg *msg, size_t len);
int udp_send_page(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_cmsg_send(struct sock *sk, struct sock_msg *msg, u16 *gso_size);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
// The checksum of a datagram the device completes from the pseudo-header's sum (unfolded) in the
// field; one spread over chained buffers is summed in software instead.
void udp_hwcsum_pseudo(struct skbuff *skb, __wsum pseudo);
void udp4_hwcsum(struct skbuff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct skbuff *skb, __be32 saddr, __be32 daddr, int len);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);

// ---- receiving -----------------------------------------------------------------------------------------------

int udp4_receive(struct skbuff *skb);
int udp4_error(struct skbuff *skb, u32 info);
int udplite4_receive(struct skbuff *skb);
int udplite4_error(struct skbuff *skb, u32 info);
int udp4_common_receive(struct skbuff *skb, struct udp_table *table, int proto);
int udp4_common_error(struct skbuff *skb, u32 info, struct udp_table *table);
int udp4_early_demux(struct skbuff *skb);
// The reader shared by both families: takes the next good datagram (bad
// sums are counted and skipped), copies it and lets fill write the sender's
// address and the control messages.
typedef void (*udp_recv_fill_fn)(struct sock *sk, struct sock_msg *msg, struct skbuff *skb, int *addr_len, int off);
int udp_recvmsg_common(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len,
                       udp_recv_fill_fn fill);
// Whether a queued datagram arrived over IPv6 (else IPv4).
bool udp_skb_is_v6(const struct skbuff *skb);
// Completes a deferred checksum over the datagram's coverage: 0 good.
__sum16 udp_checksum_complete(struct skbuff *skb);
// The per-socket receive checks and queueing: 0, -1 when dropped (freed),
// or the next header an encapsulation asks to resubmit as (positive).
int udp_queue_one(struct sock *sk, struct skbuff *skb);
// udp_queue_one after the checksum-conversion choice: 0, or minus a resubmit value.
int udp_deliver_unicast(struct sock *sk, struct skbuff *skb);
// One family's test of a broadcast or multicast receiver.
struct udp_mcast_key {
  bool (*match)(struct sock *sk, const struct udp_mcast_key *key);
};
// Delivers to every matching sock on the port (the port chain, or with
// more than 10 sockets the two address chains hash2 and hash2_any): a
// clone each, the packet itself to the first.  Always 0.
int udp_mcast_fanout(struct net_namespace *net, struct skbuff *skb, struct udp_table *table, unsigned short hnum,
                     unsigned int hash2, unsigned int hash2_any, const struct udp_mcast_key *key, bool lite);
int udp4_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
struct skbuff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *off, int *err);
void skb_consume_udp(struct sock *sk, struct skbuff *skb, int len);
int __udp_enqueue_schedule_skb(struct sock *sk, struct skbuff *skb);
void udp_skb_destructor(struct sock *sk, struct skbuff *skb);
void udp_destruct_sock(struct sock *sk);
int udp_init_sock(struct sock *sk);
void udp_destroy(struct sock *sk);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
bool udp_sk_rx_dst_set(struct sock *sk, struct route_dst *dst);
// The first good datagram's length (-1: none), dropping bad ones on the way.
int udp_first_packet_length(struct sock *sk);
// The encapsulation switch: while raised, sockets' encapsulation hooks are asked.
void udp_encap_enable(void);
void udp_encap_disable(void);
bool udp_encap_needed(void);
// Its IPv6 side, raised beside it for an IPv6 socket: IPv6 datagrams and
// ICMPv6 errors ask the hooks only while this one is up.
bool udpv6_encap_needed(void);

// ---- offloads (udp_offload.cpp) ----------------------------------------------------------------------------

// At most this many datagrams are coalesced into one packet.
inline constexpr unsigned int UDP_GRO_MAX_SEGS = 64;
struct skbuff *udp4_gro_receive_entry(struct list_head *head, struct skbuff *skb);
struct skbuff *udp_gro_receive(struct list_head *head, struct skbuff *skb, struct udp_header *uh, struct sock *sk);
// Checks a datagram's sum for merging, against the family's pseudo-header sum PSEUDO (already verified
// units are counted off first); returns the re-read header, or nullptr with the packet flushed.
struct udp_header *udp_gro_checksum_verified(struct skbuff *skb, __wsum pseudo);
int udp4_gro_complete_entry(struct skbuff *skb, int nhoff);
int udp_gro_complete(struct skbuff *skb, int nhoff, struct sock *(*lookup)(struct skbuff *, __be16, __be16));
struct skbuff *udp4_segment(struct skbuff *skb, u64 features);
struct skbuff *__udp_gso_segment(struct skbuff *gso_skb, u64 features, bool ipv6);
struct skbuff *skb_udp_tunnel_segment(struct skbuff *skb, u64 features, bool ipv6);
// Adds the UDP entry to the IPv4 offload table.
int udpv4_offload_init(void);

// Counters of a namespace, in the UDP or the UDP-Lite set.
void udp_stats_inc(struct net_namespace *net, bool lite, unsigned int field);
unsigned long udp_stats_read(struct net_namespace *net, bool lite, unsigned int field);
// The counters of a datagram's family (IPv6 when v6).
void udp_mib_inc(struct net_namespace *net, bool lite, bool v6, unsigned int field);
// The IPv6 UDP or UDP-Lite counters of a namespace.
unsigned long *udp6_mib(struct net_namespace *net, bool lite);

// ---- connecting ------------------------------------------------------------------------------------------------

int __udp_disconnect(struct sock *sk, int flags);
int udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);

// ---- start-up and the /proc tables -------------------------------------------------------------------------

// The memory limits shared by UDP and UDP-Lite (pages).
extern long sysctl_udp_mem[3];
void udp_mem_limits_init(unsigned long free_buffer_pages, long *mem);
int udp_proto_init(void);
void udp_add_protocol(void);
void udp_register_type(void);
void udp_start(void);
void udplite4_register(void);
int udp_proc_register(void);
void udp_proc_unregister(void);
extern const struct seq_ops udp_seq_ops;
// What one /proc file lists (its entry's data): sockets of this family in this table.
struct udp_proc_source {
  u16 family;
  struct udp_table *table;
};
// The iterator state of those files and of the BPF iterator "udp"; the
// slot walked is the line's bucket.
struct udp_iter_private {
  struct seq_net_private p;
  unsigned int slot_index;                // 65536: none held
  struct udp_proc_source *bpf_source;     // the BPF iterator's own (family 0, udp_table), else null
};
static_assert(sizeof(struct udp_iter_private) == 12, "iterator private data");
void *udp_seq_start(struct seq_file *seq, loff_t *pos);
void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(struct seq_file *seq, void *v);

