// Packet sockets (family 17): the socket record, its rings and fanout
// groups, the user-visible records and the routines the files of this
// directory share.
#pragma once

#include "net/packet_type.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/sock_cmsg.h"
#include "nolvo/socket.h"
#include "nolvo/completion.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"

struct bpf_prog;
struct net_device;
struct vm_area_struct;

inline constexpr int PKT_SOCKOPT_LEVEL = 263;

// ---- user-visible records --------------------------------------------------------------------------

struct link_sockaddr {
  u16 family;
  __be16 protocol;
  s32 ifindex;
  u16 hatype;
  u8 pkttype;
  u8 halen;
  u8 addr[8];
};
static_assert(sizeof(struct link_sockaddr) == 20, "user ABI record");

struct legacy_sockaddr {
  u16 family;
  char name[14];
  __be16 protocol;
};
static_assert(sizeof(struct legacy_sockaddr) == 18, "user ABI record");

struct tpacket_ring_request {
  u32 block_size, block_count, frame_size, frame_count;
  u32 retire_timeout_ms, private_size, feature_flags;  // version 3 only
};
static_assert(sizeof(struct tpacket_ring_request) == 28, "user ABI record");

struct tpacket_frame_v1 {
  u32 status, len, snaplen;
  u16 mac, net;
  u32 sec, usec;
};
static_assert(sizeof(struct tpacket_frame_v1) == 24, "user ABI record");

struct tpacket_frame_v2 {
  u32 status, len, snaplen;
  u16 mac, net;
  u32 sec, nsec;
  u16 vlan_tci, vlan_tpid;
  u32 zero;
};
static_assert(sizeof(struct tpacket_frame_v2) == 32, "user ABI record");

struct tpacket_frame_v3 {
  u32 next_offset, sec, nsec, snaplen, len, status;
  u16 mac, net;
  u32 rxhash, vlan_tci;
  u16 vlan_tpid, zero16;
  u8 zero[8];
};
static_assert(sizeof(struct tpacket_frame_v3) == 48, "user ABI record");
static_assert(__builtin_offsetof(struct tpacket_frame_v3, status) == 20 &&
              __builtin_offsetof(struct tpacket_frame_v3, rxhash) == 28, "user ABI record");

struct tpacket_block_header {
  u32 version, private_offset, status, frame_count, first_offset, block_len;
  u64 seq;
  u32 first_sec, first_nsec, last_sec, last_nsec;
};
static_assert(sizeof(struct tpacket_block_header) == 48, "user ABI record");

struct packet_aux_record {
  u32 status, len, snaplen;
  u16 mac, net, vlan_tci, vlan_tpid;
};
static_assert(sizeof(struct packet_aux_record) == 20, "user ABI record");

struct vnet_header {
  u8 flags, gso_type;
  u16 hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(struct vnet_header) == 10, "user ABI record");

struct pkt_membership_request {
  s32 ifindex;
  u16 kind, alen;
  u8 addr[32];
};
static_assert(sizeof(struct pkt_membership_request) == 40, "user ABI record");

// Ring status words.
inline constexpr u32 TPACKET_ST_KERNEL = 0, TPACKET_ST_USER = 0x1, TPACKET_ST_COPY = 0x2, TPACKET_ST_LOSING = 0x4,
                     TPACKET_ST_CSUM_NOT_READY = 0x8, TPACKET_ST_VLAN_VALID = 0x10, TPACKET_ST_BLOCK_TIMEOUT = 0x20,
                     TPACKET_ST_VLAN_TPID_VALID = 0x40, TPACKET_ST_CSUM_VALID = 0x80,
                     TPACKET_ST_TS_SOFTWARE = 0x20000000, TPACKET_ST_TS_RAW_HARDWARE = 0x80000000u;
inline constexpr u32 TPACKET_ST_AVAILABLE = 0, TPACKET_ST_SEND_REQUEST = 1, TPACKET_ST_SENDING = 2,
                     TPACKET_ST_WRONG_FORMAT = 4;
inline constexpr u32 PKT_TS_SOFTWARE = 0x10, PKT_TS_RAW_HARDWARE = 0x40;

// A frame's transmit stamps as the send asks for them; a socket that asked
// for identified stamps numbers each stamped frame with its next key.
inline constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
static inline void pkt_tx_timestamp(struct sock *sk, u16 tsflags, struct skbuff *skb) {
  __sock_tx_timestamp(tsflags, &skb_shinfo(skb)->txflags);
  if ((skb_shinfo(skb)->txflags & SKBTX_ANY_TSTAMP) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
    skb_shinfo(skb)->tx_ts_key = sk->tskey++;
}

// Fanout modes and flags.
enum : u8 {
  PKT_FANOUT_HASH = 0, PKT_FANOUT_LB, PKT_FANOUT_CPU, PKT_FANOUT_ROLLOVER, PKT_FANOUT_RND, PKT_FANOUT_QM,
  PKT_FANOUT_CBPF, PKT_FANOUT_EBPF,
};
inline constexpr u8 PKT_FANOUT_FLAG_ROLLOVER = 0x10, PKT_FANOUT_FLAG_UNIQUEID = 0x20, PKT_FANOUT_FLAG_DEFRAG = 0x80;

// Membership kinds.
inline constexpr u16 PKT_MEMBERSHIP_MULTICAST = 0, PKT_MEMBERSHIP_PROMISC = 1, PKT_MEMBERSHIP_ALLMULTI = 2,
                     PKT_MEMBERSHIP_UNICAST = 3;

// Room check answers.
enum pkt_room : int { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

// ---- kernel records ------------------------------------------------------------------------------------

struct block_queue_core {
  u8 **blocks;
  u32 feature_flags;
  u16 header_len;
  u8 refill_pending;
  u8 timer_stopping;
  u16 active_block;
  u16 private_size;
  u16 last_seen_block;
  u8 *block_start, *block_end;
  u32 block_size;
  u32 max_frame_len;
  u32 block_total;
  u64 next_sequence;
  u8 *prev_frame;
  u8 *next_frame_pos;
  u16 retire_timeout_ms;
  u16 version;
  unsigned long retire_ticks;
  struct wheel_timer retire_timer;
};

struct packet_ring {
  u8 **block_vector;
  u8 *block_is_vmalloc;  // one flag per block: which allocator it came from
  u32 head;
  u32 frames_per_block, frame_size, frame_max, block_order, pages_per_block, block_count;
  int *pending;          // transmit ring only
  unsigned long *slot_owners;
  struct block_queue_core bq;
};

struct pkt_rollover {
  u32 rollover_start;
  atomic_t rolled_count, rolled_huge_count, failed_count;
  u32 flow_history[16] __aligned(64);
};

struct pkt_fanout {
  struct net_namespace *group_net;
  u32 member_count;
  u32 max_members;
  u16 group_id;
  u8 fanout_mode;
  u8 fanout_flags;
  atomic_t rr_counter;
  struct bpf_prog *program;
  struct list_head list_link;
  spinlock_t lock;
  refcount_t socket_refs;
  struct rx_protocol_handler group_hook;
  struct sock *member_sockets[];
};

struct pkt_membership {
  struct pkt_membership *next;
  s32 ifindex;
  u32 count;
  u16 kind, alen;
  u8 addr[32];
};

struct packet_socket {
  struct sock sk;
  struct pkt_fanout *fanout_group;
  struct {
    u32 packets, drops, freezes;
  } stats;
  struct packet_ring rx_ring, tx_ring;
  s32 copy_threshold;
  spinlock_t bind_lock;
  struct mutex pg_vec_lock;
  u8 hooked;
  u8 aux_data : 1, report_orig_device : 1, vnet_header : 1, tx_skip_bad_frames : 1, tx_frame_offsets : 1;
  u32 under_pressure;
  s32 bound_ifindex;
  __be16 protocol;
  struct pkt_rollover *rollover_state;
  struct pkt_membership *memberships;
  atomic_t map_count;
  u32 ring_version;
  u32 frame_header_len, frame_reserve;
  u32 ts_sources;
  struct completion tx_drained;
  struct net_device *cached_device;
  int (*transmit_fn)(struct skbuff *skb);
  struct rx_protocol_handler rx_hook;
  atomic_t drop_count;
  u32 accepted_types;
  struct list_head list_link;  // on the namespace's socket list
};

static inline struct packet_socket *pkt_sk(const struct sock *sk) { return (struct packet_socket *)(void *)sk; }

// The control block of a queued frame: the frame's address, whose first
// four bytes hold its full length until recvmsg takes it.
struct packet_cb {
  union {
    struct link_sockaddr ll;
    struct legacy_sockaddr legacy;
    u32 origlen;
  };
};
static inline struct packet_cb *PKT_CB(struct skbuff *skb) { return (struct packet_cb *)(void *)skb->control_block; }

// Per-namespace state.
struct packet_ns_state {
  struct mutex sklist_lock;
  struct list_head socket_list;
};
struct packet_ns_state *packet_ns(struct net_namespace *net);

// ---- shared routines ----------------------------------------------------------------------------------

extern struct proto packet_proto;

// Core (af_packet.cpp).
void register_rx_hook(struct packet_socket *po);
void unregister_rx_hook(struct packet_socket *po, bool wait);
int pkt_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev);
int pkt_receive_legacy(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                       struct net_device *orig_dev);

// Plain paths (packet_io.cpp).
int pkt_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags);
int pkt_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len);
int pkt_sendmsg_legacy(struct socket *sock, struct sock_msg *msg, size_t len);
int pkt_xmit_direct(struct skbuff *skb);
int pkt_rx_room(struct packet_socket *po, struct skbuff *skb);
int pkt_rx_room_update(struct packet_socket *po, struct skbuff *skb);
int vnet_header_from_packet(const struct skbuff *skb, struct vnet_header *h);
int vnet_header_to_packet(struct skbuff *skb, const struct vnet_header *h);
int vnet_header_check(struct vnet_header *h, size_t remaining);
// A frame without protocol takes IPv4 or IPv6 from the header's segmentation type.
void vnet_header_set_protocol(struct skbuff *skb, const struct vnet_header *h);
void pkt_fill_protocol(struct skbuff *skb, struct packet_socket *po);
unsigned int pkt_run_filter(struct packet_socket *po, struct skbuff *skb, unsigned int res);
// The rounded headroom a send reserves.
unsigned int pkt_send_headroom(const struct net_device *dev);
// The destination of a send: device (held), protocol and hardware address.
int pkt_send_target(struct packet_socket *po, struct sock_msg *msg, struct net_device **devp, __be16 *proto,
                    const u8 **addr);
bool pkt_frame_is_vlan(const struct net_device *dev, const struct skbuff *skb);
// The link-layer header check of raw sends: len bytes at the frame's start.
bool pkt_header_ok(const struct net_device *dev, struct skbuff *skb, unsigned int len);

// Rings (packet_ring.cpp, packet_tx_ring.cpp).
int pkt_set_ring(struct sock *sk, struct tpacket_ring_request *req, bool closing, bool tx);
int pkt_ring_mmap(struct file *file, struct socket *sock, struct vm_area_struct *area);
unsigned int pkt_poll(struct file *file, struct socket *sock, struct poll_table *wait);
int tpacket_rcv(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev);
void *pkt_frame_at(struct packet_socket *po, struct packet_ring *ring, u32 index, u32 status);
u32 pkt_frame_status(struct packet_socket *po, const void *frame);
void pkt_frame_set_status(struct packet_socket *po, void *frame, u32 status);
int pkt_ring_send(struct packet_socket *po, struct sock_msg *msg);
u32 pkt_frame_timestamp(const struct skbuff *skb, struct sec_nsec64 *ts, u32 sources);

// Fanout (packet_fanout.cpp).
int pkt_fanout_join(struct sock *sk, u16 id, u16 type_flags, u32 max_members);
struct pkt_fanout *pkt_fanout_leave(struct sock *sk);
void pkt_fanout_release(struct pkt_fanout *f);
int pkt_fanout_set_program(struct sock *sk, struct sockopt_value data, unsigned int len);
void pkt_fanout_link(struct sock *sk, struct packet_socket *po);
void pkt_fanout_unlink(struct sock *sk, struct packet_socket *po);

// Options, memberships and /proc (packet_opts.cpp).
int pkt_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int pkt_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void pkt_memberships_drop_dev(struct packet_socket *po, struct net_device *dev);
void pkt_memberships_flush(struct packet_socket *po);
extern const struct seq_ops packet_seq_ops;
