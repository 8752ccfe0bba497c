// The IPsec framework: policies, states (security associations), transform
// kinds, key managers and replay protection.
//
// Policies say, per namespace and direction, whether a flow is sent or
// accepted in the clear, blocked, or passes a chain of transforms (templates).
// States hold the keys, addresses, mode and lifetimes of one direction of a
// security association.  Key managers (registered by whoever negotiates keys)
// are told about expiries and asked to acquire missing states; transform kinds
// (ESP, AH, ...) are registered per family.  Neither is built in.
#pragma once

#include "net/ip6_route.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/xfrm_state.h"
#include "nolvo/compiler.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seqcount.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct net_namespace;
struct net_device;
struct sock;
struct module;
struct sysctl_table;
struct sysctl_table_header;

// ---- shared records ------------------------------------------------------------------------------

// IPv4 uses the first word, IPv6 all four.
union xfrm_address {
  __be32 a4;
  __be32 a6[4];
  u8 bytes[16];
};
static_assert(sizeof(xfrm_address) == 16);

inline constexpr u16 XFRM_AF_INET = 2, XFRM_AF_INET6 = 10;

// True when every byte the family uses is zero.
bool xfrm_addr_any(const xfrm_address *a, u16 family);
bool xfrm_addr_equal(const xfrm_address *a, const xfrm_address *b, u16 family);

struct xfrm_selector {
  xfrm_address daddr;
  xfrm_address saddr;
  __be16 dport;
  __be16 dport_mask;
  __be16 sport;
  __be16 sport_mask;
  u16 family;
  u8 dst_prefix_len;
  u8 src_prefix_len;
  u8 proto;
  u8 pad[3];  // always zero: selectors are compared byte for byte
  int ifindex;
  u32 user;
};
static_assert(sizeof(xfrm_selector) == 56);

struct xfrm_mark {
  u32 value;
  u32 mask;
};

static inline bool xfrm_mark_match(const xfrm_mark *mark, u32 m) { return (m & mark->mask) == mark->value; }

struct xfrm_id {
  xfrm_address daddr;
  __be32 spi;
  u8 proto;
};

inline constexpr u8 XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1, XFRM_MODE_ROUTEOPTIMIZATION = 2,
                    XFRM_MODE_IN_TRIGGER = 3, XFRM_MODE_BEET = 4, XFRM_MODE_MAX = 5;

struct xfrm_template {
  xfrm_id id;
  xfrm_address saddr;  // any: choose
  u16 outer_family;
  u32 reqid;  // 0: any
  u8 mode;
  u8 share;
  u8 optional;
  u8 any_algorithm;
  u32 auth_algorithms;
  u32 cipher_algorithms;
  u32 compression_algorithms;
};

struct xfrm_lifetime_limits {
  u64 soft_bytes;
  u64 hard_bytes;
  u64 soft_packets;
  u64 hard_packets;
  u64 soft_add_seconds;
  u64 hard_add_seconds;
  u64 soft_use_seconds;
  u64 hard_use_seconds;
};

struct xfrm_lifetime_usage {
  u64 bytes;
  u64 packets;
  u64 added_at;  // wall-clock seconds
  u64 used_at;
};

inline constexpr u64 XFRM_INF = ~0ull;

// ---- policies ------------------------------------------------------------------------------------

inline constexpr int XFRM_POLICY_IN = 0, XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3;
inline constexpr u8 XFRM_POLICY_TYPE_MAIN = 0, XFRM_POLICY_TYPE_SUB = 1, XFRM_POLICY_TYPE_ANY = 255;
inline constexpr u8 XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1;
inline constexpr u8 XFRM_POLICY_LOCALOK = 1, XFRM_POLICY_ICMP = 2;
inline constexpr u8 XFRM_MAX_DEPTH = 6;

struct xfrm_policy_walk_entry {
  struct list_head all_link;
  u8 dead;
};

struct xfrm_policy_queue {
  struct skb_queue packets;
  struct wheel_timer hold_timer;
  unsigned long timeout;
};

struct xfrm_policy {
  struct net_namespace *net;
  struct list_head by_dst_link;
  struct list_head by_index_link;
  refcount_t refcount;
  u32 position;
  struct wheel_timer lifetime_timer;
  atomic_t generation;
  u32 priority;
  u32 index;
  u32 if_id;
  xfrm_mark mark;
  xfrm_selector selector;
  xfrm_lifetime_limits limits;
  xfrm_lifetime_usage usage;
  xfrm_policy_walk_entry walk_entry;
  xfrm_policy_queue hold_queue;
  bool needs_reinsert;
  u8 type;
  u8 action;
  u8 flags;
  u8 template_count;
  u16 family;
  void *security_context;
  xfrm_template templates[XFRM_MAX_DEPTH];
  struct list_head inexact_link;
  struct rcu_entry free_rcu;
  spinlock_t lock;  // the policy's own lock: kill against the lifetime timer
};

struct xfrm_policy_walk {
  xfrm_policy_walk_entry walk;
  u8 type;
  u32 seq;
};

struct xfrm_policy_hash {
  struct list_head *table;
  unsigned int mask;
  u8 dst_bits4, src_bits4, dst_bits6, src_bits6;
};

struct xfrm_spd_info {
  u32 in_count, out_count, fwd_count;
  u32 in_sock_count, out_sock_count, fwd_sock_count;
  u32 index_mask;
  u32 hash_max;
};

inline constexpr unsigned int POLICY_HASH_MAX = 1048576;

struct xfrm_policy *xfrm_policy_alloc(struct net_namespace *net, gfp_t flags);
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, bool exclusive);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type,
                                          int dir, const xfrm_selector *sel, void *ctx, bool del, int *err);
struct xfrm_policy *xfrm_policy_byid(struct net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir,
                                     u32 index, bool del, int *err);
int xfrm_policy_delete(struct xfrm_policy *policy, int dir);
int xfrm_policy_flush(struct net_namespace *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net_namespace *net, struct xfrm_policy_walk *walk,
                     int (*fn)(struct xfrm_policy *, int dir, int seq, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net_namespace *net);
void xfrm_policy_hash_rebuild(struct net_namespace *net);
// Writes the four outbound thresholds (IPv4 and IPv6 destination and source
// prefix lengths) under the threshold lock and schedules the rebuild.
void xfrm_policy_set_thresholds(struct net_namespace *net, u8 dst4, u8 src4, u8 dst6, u8 src6);
void xfrm_spd_getinfo(struct net_namespace *net, struct xfrm_spd_info *out);
void xfrm_policy_destroy(struct xfrm_policy *policy);
// Waits until queued resize and rebuild work of the namespace has finished.
void xfrm_policy_flush_work(struct net_namespace *net);

static inline void xfrm_pol_hold(struct xfrm_policy *policy) { refcount_inc(&policy->refcount); }
static inline void xfrm_pol_put(struct xfrm_policy *policy) {
  if (refcount_dec_and_test(&policy->refcount)) xfrm_policy_destroy(policy);
}

int socket_policy_insert(struct sock *sk, int dir, struct xfrm_policy *policy);
int socket_policy_clone(struct sock *newsk, const struct sock *oldsk);

// ---- states --------------------------------------------------------------------------------------

inline constexpr u8 XFRM_STATE_VOID = 0, XFRM_STATE_ACQ = 1, XFRM_STATE_VALID = 2, XFRM_STATE_ERROR = 3,
                    XFRM_STATE_EXPIRED = 4, XFRM_STATE_DEAD = 5;
inline constexpr u8 IPPROTO_ESP_XFRM = 50, IPPROTO_AH_XFRM = 51, IPPROTO_COMP_XFRM = 108, IPSEC_PROTO_ANY = 255;
inline constexpr u8 XFRM_STATE_NOPMTUDISC = 4, XFRM_STATE_WILDRECV = 8, XFRM_STATE_ESN = 0x80;
inline constexpr u32 XFRM_SA_XFLAG_OSEQ_MAY_WRAP = 2;
inline constexpr u32 XFRM_REPLAY_FLAG_DEFERRED = 1, XFRM_REPLAY_FLAG_SOFT_ARMED = 2;

// Algorithm descriptors as key managers hand them over; the key follows the
// record.  They are freed with the state, zeroed first.
struct xfrm_algo {
  char name[64];
  u32 key_len;  // bits
  u8 key[];
};
struct xfrm_algo_auth {
  char name[64];
  u32 key_len;
  u32 trunc_len;
  u8 key[];
};
struct xfrm_algo_aead {
  char name[64];
  u32 key_len;
  u32 icv_len;
  u8 key[];
};

struct xfrm_encap_template {
  u16 encap_type;
  __be16 encap_sport;
  __be16 encap_dport;
  xfrm_address encap_oa;
};

struct replay_state {
  u32 oseq;
  u32 seq;
  u32 bitmap;
};
static_assert(sizeof(replay_state) == 12);

struct replay_state_esn {
  u32 bmp_len;
  u32 oseq;
  u32 seq;
  u32 oseq_hi;
  u32 seq_hi;
  u32 replay_window;
  u32 bitmap[];
};
static_assert(sizeof(replay_state_esn) == 24);
static inline unsigned int replay_esn_size(const replay_state_esn *r) { return sizeof(*r) + r->bmp_len * 4; }

struct replay_ops {
  void (*advance)(struct xfrm_state *x, __be32 seq);
  int (*check)(struct xfrm_state *x, struct skbuff *skb, __be32 seq);
  int (*recheck)(struct xfrm_state *x, struct skbuff *skb, __be32 seq);
  void (*notify)(struct xfrm_state *x, int event);
  int (*overflow)(struct xfrm_state *x, struct skbuff *skb);
};

struct xfrm_mode_info {
  u8 mode;
  u8 family;
  u8 flags;  // 1: tunnel-like
};
inline constexpr u8 XFRM_MODE_FLAG_TUNNEL = 1;

struct xfrm_type;
struct xfrm_type_offload;

struct xfrm_state_km {
  struct list_head all_link;
  u8 kind;
  u8 dying;
  u8 walk_proto;
  u32 acquire_seq;
  void *walk_filter;
};

struct xfrm_state_props {
  u32 reqid;
  u8 mode;
  u8 replay_window;
  u8 auth_alg_id, cipher_alg_id, comp_alg_id;
  u8 flags;
  u16 family;
  xfrm_address saddr;
  int header_len;
  int trailer_len;
  u32 extra_flags;
  xfrm_mark output_mark;
};

struct xfrm_state_offload {
  struct net_device *dev;
  struct net_device *real_dev;
  unsigned long handle;
  u8 num_ext_headers;
  u8 flags;
};

struct xfrm_state {
  struct net_namespace *net;
  struct list_head by_dst_link;  // also the deferred-destroy link
  struct list_head by_src_link;
  struct list_head by_spi_link;
  refcount_t refcount;
  spinlock_t lock;
  xfrm_id id;
  xfrm_selector selector;
  xfrm_mark mark;
  u32 if_id;
  u32 tfc_pad;
  u32 generation;
  xfrm_state_km km;
  xfrm_state_props props;
  xfrm_lifetime_limits limits;
  xfrm_algo_auth *auth;
  xfrm_algo *cipher;
  xfrm_algo *compression;
  xfrm_algo_aead *aead;
  const char *iv_generator;
  __be16 mapping_sport;
  u32 mapping_time;
  u32 mapping_max_age;
  xfrm_encap_template *encap;
  struct sock *encap_socket;
  xfrm_address *care_of_address;
  struct xfrm_state *tunnel;
  atomic_t tunnel_users;
  replay_state replay;
  replay_state_esn *replay_esn;
  replay_state replay_prev;
  replay_state_esn *replay_prev_esn;
  const struct replay_ops *replay_ops;
  u32 replay_flags;
  u32 replay_max_age;
  u32 replay_max_diff;
  struct wheel_timer replay_timer;
  struct {
    u32 replay_window;
    u32 replay;
    u32 integrity_failed;
  } stats;
  xfrm_lifetime_usage usage;
  struct hrtimer lifetime_timer;
  xfrm_state_offload offload;
  int saved_soft_timeout;
  u64 last_used;
  struct {
    struct page *page;
    u16 offset;
    u16 size;
  } page_frag;
  const struct xfrm_type *type;
  xfrm_mode_info inner_mode;
  xfrm_mode_info inner_mode_other_family;
  xfrm_mode_info outer_mode;
  const struct xfrm_type_offload *type_offload;
  void *security_context;
  void *type_data;
};

// The records come from a slab of fixed 536-byte objects.
inline constexpr unsigned int XFRM_STATE_OBJECT_SIZE = 536;
static_assert(sizeof(xfrm_state) <= XFRM_STATE_OBJECT_SIZE);

struct xfrm_address_filter {
  xfrm_address saddr;
  xfrm_address daddr;
  u16 family;
  u8 splen;
  u8 dplen;
};

struct xfrm_state_walk_cursor {
  struct list_head all_link;
  u8 kind;  // always dead, so walks pass over cursors
  u8 dying;
  u8 proto;
  u32 seq;
  xfrm_address_filter *filter;
};

// A cursor sits in the all-list among states and reads as a dead one there.
static_assert(__builtin_offsetof(xfrm_state_walk_cursor, kind) == __builtin_offsetof(xfrm_state_km, kind));

struct xfrm_sad_info {
  u32 bucket_count;
  u32 hash_max;
  u32 count;
};

inline constexpr unsigned int STATE_HASH_MAX = 1048576;

// The flow a template search or a policy lookup describes, as decoded from a
// packet: addresses, protocol and the upper-layer fields of that protocol.
struct xfrm_flow {
  u16 family;
  u8 proto;
  u8 tos;
  int oif;
  int iif;
  u32 mark;
  xfrm_address daddr;
  xfrm_address saddr;
  __be16 dport;  // TCP, UDP, DCCP, SCTP, UDP-Lite
  __be16 sport;
  u8 icmp_type;  // ICMP and ICMPv6; mobility headers use the type only
  u8 icmp_code;
  __be32 spi;      // ESP, AH, IP compression
  __be32 gre_key;  // GRE with a key
  u32 uid;
};

struct xfrm_state *xfrm_state_alloc(struct net_namespace *net);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_flush(struct net_namespace *net, u8 proto, bool task_valid, bool sync);
int xfrm_dev_state_flush(struct net_namespace *net, struct net_device *dev, bool task_valid);
void xfrm_state_delete_tunnel(struct xfrm_state *x);
struct xfrm_state *xfrm_state_lookup(struct net_namespace *net, u32 mark, const xfrm_address *daddr, __be32 spi,
                                     u8 proto, u16 family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net_namespace *net, u32 mark, const xfrm_address *daddr,
                                            const xfrm_address *saddr, u8 proto, u16 family);
struct xfrm_state *xfrm_stateonly_find(struct net_namespace *net, u32 mark, u32 if_id, const xfrm_address *daddr,
                                       const xfrm_address *saddr, u16 family, u8 mode, u8 proto, u32 reqid);
struct xfrm_state *xfrm_state_lookup_byspi(struct net_namespace *net, __be32 spi, u16 family);
struct xfrm_state *xfrm_find_acq(struct net_namespace *net, const xfrm_mark *mark, u8 mode, u32 reqid, u32 if_id,
                                 u8 proto, const xfrm_address *daddr, const xfrm_address *saddr, bool create,
                                 u16 family);
struct xfrm_state *xfrm_find_acq_byseq(struct net_namespace *net, u32 mark, u32 seq);
struct xfrm_state *state_find_for_template(const xfrm_address *daddr, const xfrm_address *saddr,
                                           const struct xfrm_flow *flow, const struct xfrm_template *tmpl,
                                           struct xfrm_policy *policy, int *err, u16 family, u32 if_id);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
int verify_spi_info(u8 proto, u32 min, u32 max);
u32 xfrm_get_acqseq(void);
int xfrm_state_check_expire(struct xfrm_state *x);
void xfrm_state_walk_init(struct xfrm_state_walk_cursor *walk, u8 proto, xfrm_address_filter *filter);
int xfrm_state_walk(struct net_namespace *net, struct xfrm_state_walk_cursor *walk,
                    int (*fn)(struct xfrm_state *, int seq, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk_cursor *walk, struct net_namespace *net);
void xfrm_sad_getinfo(struct net_namespace *net, struct xfrm_sad_info *out);
void __xfrm_state_destroy(struct xfrm_state *x, bool sync);
void xfrm_state_free(struct xfrm_state *x);
void xfrm_flush_gc(void);
// A put that destroys a last-referenced state at once, after a grace period.
void xfrm_state_put_sync(struct xfrm_state *x);

void *ipsec_hash_alloc(unsigned int bytes);
void ipsec_hash_free(void *array, unsigned int bytes);

// True when a selector matches a flow of its family.
bool selector_match(const xfrm_selector *sel, const struct xfrm_flow *flow, u16 family);

// ---- lookups for the packet paths -----------------------------------------------------------------

// The flow of a packet (addresses swapped when `reverse`): 0 or -EAFNOSUPPORT.
int __xfrm_decode_session(struct skbuff *skb, struct xfrm_flow *flow, u16 family, bool reverse);
// The main policy of a direction that matches a flow, with a reference, or null.
struct xfrm_policy *policy_lookup_by_type(struct net_namespace *net, u8 type, const struct xfrm_flow *flow,
                                          u16 family, int dir, u32 if_id);
struct xfrm_policy *socket_policy_lookup(const struct sock *sk, int dir, const struct xfrm_flow *flow, u16 family,
                                         u32 if_id);
// May a received or forwarded packet pass: 1 or 0.  `dir` may carry the
// reverse bit 4 (the flow is decoded with its addresses swapped).
int __xfrm_policy_check(struct sock *sk, int dir, struct skbuff *skb, u16 family);
// The same for an IPv4 packet, skipping the database when it cannot matter:
// no socket policy, and either the direction has no policies, the packet
// came through no transform and the default accepts, or its input route
// exempted it (IPCB_NO_POLICY).
int xfrm4_policy_check(struct sock *sk, int dir, struct skbuff *skb);
// The same for an IPv6 packet; the exemption is its route's no-policy flag
// (DST_NOPOLICY, set where "disable_policy" covers the address or device).
int xfrm6_policy_check(struct sock *sk, int dir, struct skbuff *skb);

struct xfrm_if_record {
  u32 if_id;
  struct net_namespace *net;
};
struct xfrm_interface_callbacks {
  struct xfrm_if_record *(*decode_session)(struct skbuff *skb, u16 family);
};
void xfrm_if_register_cb(const struct xfrm_interface_callbacks *cb);
void xfrm_if_unregister_cb(void);

// ---- bundles -------------------------------------------------------------------------------------

// Route flags of IPsec: the route bypasses IPsec, received packets on it
// skip the input policy check, the entry's state is in tunnel mode, the
// entry parks packets on its policy's hold queue.
inline constexpr u16 DST_NOXFRM = 0x0002, DST_NOPOLICY = 0x0004, DST_XFRM_TUNNEL = 0x0020, DST_XFRM_QUEUE = 0x0040;
// Lookup flags.
inline constexpr int XFRM_LOOKUP_ICMP = 1, XFRM_LOOKUP_QUEUE = 2, XFRM_LOOKUP_KEEP_DST_REF = 4;

// One entry of a bundle: the route of one state, chained to the next entry
// and ending in the plain route of the outermost packet.  An IPv4 entry is
// an IPv4 route as well, an IPv6 entry an IPv6 route, filled from the route
// it rides on.
struct xfrm_dst {
  union {
    struct route_dst dst;
    struct ipv4_route rt;
    struct rt6_entry rt6;
  } u;
  struct route_dst *route;  // the plain route this entry rides on (reference held)
  struct route_dst *child;  // next entry or the final plain route (reference held)
  struct route_dst *path;   // on the first entry: the final plain route
  struct xfrm_policy *policies[2];
  int policy_count;
  int transform_count;  // -1 prohibit, 0 pass, > 0 transformed
  u32 generation;
  u32 policy_generation;
  u32 route_mtu_cached;
  u32 child_mtu_cached;
  u32 route_cookie;
  u32 path_cookie;
  u32 mtu;  // the entry's mtu metric, 0 when unset
};
inline constexpr unsigned int XFRM_DST_OBJECT_SIZE = 224;
static_assert(sizeof(xfrm_dst) <= XFRM_DST_OBJECT_SIZE);

static inline struct xfrm_dst *xfrm_dst_of(struct route_dst *dst) { return (struct xfrm_dst *)dst; }
static inline struct xfrm_state *dst_xfrm(const struct route_dst *dst) { return (struct xfrm_state *)dst->xfrm; }

// What a family gives the bundle code.
struct xfrm_policy_family_ops {
  struct route_dst_ops *bundle_ops;  // the template of the namespace copies
  struct route_dst *(*dst_lookup)(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                  const xfrm_address *daddr, u32 mark);
  int (*get_saddr)(struct net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr, u32 mark);
  int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct xfrm_flow *flow);
  struct route_dst *(*blackhole_route)(struct net_namespace *net, struct route_dst *orig);
};

int xfrm_policy_register_afinfo(struct xfrm_policy_family_ops *ops, int family);
void xfrm_policy_unregister_afinfo(struct xfrm_policy_family_ops *ops);
struct route_dst *__xfrm_dst_lookup(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                    const xfrm_address *daddr, int family, u32 mark);
// The namespace's copy of a family's bundle route operations, or null.
struct route_dst_ops *xfrm_bundle_ops(struct net_namespace *net, u16 family);
// A bundle for the states of `count` policies, null (nothing to apply) or an error pointer.
struct xfrm_dst *resolve_and_bundle(struct xfrm_policy **policies, int count, const struct xfrm_flow *flow,
                                    u16 family, struct route_dst *dst);
void xfrm_dst_ifdown(struct route_dst *dst, struct net_device *dev);
// Releases what an entry holds: its writable metrics, state, route, child and policies.
void xfrm_dst_destroy(struct xfrm_dst *xdst);

// Output lookups: the caller's route, a bundle or a queueing bundle, or an
// error pointer (the caller's reference goes unless KEEP_DST_REF is given).
struct route_dst *xfrm_lookup_with_ifid(struct net_namespace *net, struct route_dst *dst,
                                        const struct xfrm_flow *flow, const struct sock *sk, int flags, u32 if_id);
struct route_dst *xfrm_lookup(struct net_namespace *net, struct route_dst *dst, const struct xfrm_flow *flow,
                              const struct sock *sk, int flags);
// For route callers: missing states with larval drop give a blackhole route.
struct route_dst *xfrm_lookup_route(struct net_namespace *net, struct route_dst *dst, const struct xfrm_flow *flow,
                                    const struct sock *sk, int flags);
// Re-routes a forwarded packet through its output policy: 1 keep, 0 drop.
int __xfrm_route_forward(struct skbuff *skb, u16 family);
// The IPsec flow of an IPv4 route lookup key.
void xfrm_flow_from_ipv4(const struct ipv4_flow_key *fl4, struct xfrm_flow *flow);
// The IPsec flow of an IPv6 route lookup key.
void xfrm_flow_from_ipv6(const struct flowi6 *fl6, struct xfrm_flow *flow);

// The IPv6 family: tunnel-endpoint lookups, source choice and bundle entries.
struct route_dst *xfrm_ipv6_route_lookup(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                         const xfrm_address *daddr, u32 mark);
// 0 with the source for daddr in *saddr, or -EHOSTUNREACH.
int xfrm_ipv6_source_address(struct net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr,
                             u32 mark);
// 0, or -ENODEV when dev has no IPv6 state.
int xfrm_ipv6_fill_bundle(struct xfrm_dst *xdst, struct net_device *dev, const struct xfrm_flow *flow);
// Run by IPv6 start-up: 0 or the first registration's error (the earlier ones undone).
int xfrm_ipv6_start(void);
// Undoes xfrm_ipv6_start when IPv6 fails to start.
void xfrm_ipv6_shutdown(void);
// Unregisters the IPv6 input family operations.
void xfrm6_input_teardown(void);
void xfrm_ipv6_state_shutdown(void);

// ---- output ----------------------------------------------------------------------------------------

// Sends a packet whose route is a bundle through its states; consumes it.
int xfrm_output(struct sock *sk, struct skbuff *skb);
// Continues a bundle walk: 1 starts a layer, an asynchronous transform passes its result.
int xfrm_output_resume(struct sock *sk, struct skbuff *skb, int err);
// Reports a too-big packet to its local sender.
void xfrm_local_error(struct skbuff *skb, int mtu);
// The outer mode's encapsulation of one state, for the packet generator.
int pktgen_xfrm_outer_mode_output(struct xfrm_state *x, struct skbuff *skb);
int xfrm_ipv4_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
void xfrm_ipv4_local_error(struct skbuff *skb, u32 mtu);
// The IPv4 state family operations, registered at start-up.
extern struct xfrm_state_family_ops xfrm_ipv4_state_ops;
int xfrm_ipv6_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
void xfrm_ipv6_local_error(struct skbuff *skb, u32 mtu);
// A path-MTU report to the packet's IPv6 datagram socket.
void xfrm_ipv6_local_rxpmtu(struct skbuff *skb, u32 mtu);
extern struct xfrm_state_family_ops xfrm_ipv6_state_ops;

// ---- input -----------------------------------------------------------------------------------------

struct secpath;
struct xfrm_offload_info;

// What a family does with a packet IPsec received (error -1: it is dropped).
struct xfrm_input_family_ops {
  u8 family;
  u8 is_ipip;
  int (*callback)(struct skbuff *skb, u8 protocol, int err);
};
int xfrm_input_register_afinfo(const struct xfrm_input_family_ops *ops);
int xfrm_input_unregister_afinfo(const struct xfrm_input_family_ops *ops);
int input_family_callback(struct skbuff *skb, u16 family, u8 protocol, int err);

// The receive part of the control block, behind the family's own 24 bytes.
struct xfrm_spi_cb {
  u8 family_part[24];
  void *tunnel;
  u16 daddroff;  // the destination address, from the network header
  u16 family;
  __be32 seq;    // the sequence number a GRO layer read
};
static_assert(sizeof(xfrm_spi_cb) <= 40, "stays in front of the sequence numbers");
static inline struct xfrm_spi_cb *XFRM_SPI_CB(struct skbuff *skb) { return (struct xfrm_spi_cb *)skb->control_block; }

// The next header of the transform being undone, kept for the family's finish.
struct xfrm_mode_cb {
  u8 family_part[32];
  u8 protocol;
};
static_assert(sizeof(xfrm_mode_cb) <= 40);
static inline struct xfrm_mode_cb *XFRM_MODE_CB(struct skbuff *skb) { return (struct xfrm_mode_cb *)skb->control_block; }

// Queues a received packet for re-injection by `finish` from a tasklet:
// 0, or -ENOBUFS when the queue holds the backlog limit.
int xfrm_trans_queue_net(struct net_namespace *net, struct skbuff *skb,
                         int (*finish)(struct net_namespace *, struct sock *, struct skbuff *));
int xfrm_trans_queue(struct skbuff *skb, int (*finish)(struct net_namespace *, struct sock *, struct skbuff *));

// IPv4 receive entry points and the handlers of transform modules.
struct xfrm4_protocol {
  int (*handler)(struct skbuff *skb);
  int (*input_handler)(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
  int (*cb_handler)(struct skbuff *skb, int err);
  int (*err_handler)(struct skbuff *skb, u32 info);
  struct xfrm4_protocol *next;
  int priority;
};
int xfrm4_rcv(struct skbuff *skb);
int xfrm4_rcv_encap(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm_ipv4_input_callback(struct skbuff *skb, u8 protocol, int err);
// UDP's receive hook for sockets with an encapsulation type: 1 deliver to the socket, 0 consumed.
int xfrm_ipv4_udp_encap_receive(struct sock *sk, struct skbuff *skb);
int xfrm_ipv4_transport_finish(struct skbuff *skb, int async);

// IPv6 receive entry points and the handlers of transform modules.
struct xfrm6_protocol {
  int (*handler)(struct skbuff *skb);
  int (*input_handler)(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
  int (*cb_handler)(struct skbuff *skb, int err);
  int (*err_handler)(struct skbuff *skb, u8 type, u8 code, int offset, __be32 info);
  struct xfrm6_protocol *next;
  int priority;
};
int xfrm6_rcv_spi(struct skbuff *skb, int nexthdr, __be32 spi, void *tunnel);
// The next header at the IPv6 control block's next-header offset, through `tunnel` (or none).
int xfrm6_rcv_tnl(struct skbuff *skb, void *tunnel);
int xfrm6_rcv(struct skbuff *skb);
// ESP after UDP decapsulation, offered to the handlers' input_handler.
int xfrm6_rcv_encap(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
// UDP's receive hook for IPv6 sockets with an encapsulation type: 1 deliver to the socket, 0 consumed.
int xfrm_ipv6_udp_encap_receive(struct sock *sk, struct skbuff *skb);
// The address-based entry of the IPv6 extension headers: 1 when a state of
// `proto` for (daddr, saddr), (daddr, any) or (any, any) took the packet, else -1.
int xfrm6_input_addr(struct skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm_ipv6_input_callback(struct skbuff *skb, u8 protocol, int err);
int xfrm_ipv6_transport_finish(struct skbuff *skb, int async);
// The first fragmentable header's offset for IPv6 transform kinds, or an error.
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct skbuff *skb, u8 **prevhdr);

// The packet's security path, created when it has none, or null.
struct secpath *secpath_set(struct skbuff *skb);
// 0 with the SPI and sequence (network order), 1 not an IPsec header, -EINVAL too short.
int xfrm_parse_spi(struct skbuff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
// Receives a transformed packet (consumed); `encap_type` 0 plain, > 0 UDP encapsulation, -1 resume after an
// asynchronous transform, below -1 resume of a packet the GRO layer held.
int xfrm_input(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(struct skbuff *skb, int nexthdr);
// The offload record of the packet's last state, or null.
struct xfrm_offload_info *xfrm_offload(struct skbuff *skb);

// ---- transform kinds, family operations and key managers ----------------------------------------

inline constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1, XFRM_TYPE_REPLAY_PROT = 2, XFRM_TYPE_LOCAL_COADDR = 4,
                    XFRM_TYPE_REMOTE_COADDR = 8;

struct xfrm_type {
  const char *description;
  struct module *owner;
  u8 proto;
  u8 flags;
  int (*init_state)(struct xfrm_state *x);
  void (*destructor)(struct xfrm_state *x);
  int (*input)(struct xfrm_state *x, struct skbuff *skb);
  int (*output)(struct xfrm_state *x, struct skbuff *skb);
  int (*reject)(struct xfrm_state *x, struct skbuff *skb, const struct xfrm_flow *flow);
  int (*hdr_offset)(struct xfrm_state *x, struct skbuff *skb, u8 **prevhdr);
};

struct xfrm_type_offload {
  const char *description;
  struct module *owner;
  u8 proto;
  // Finishes a packet whose crypto the device or GRO layer did: the next header or an error.
  int (*input_tail)(struct xfrm_state *x, struct skbuff *skb);
};

// What an ESP transform keeps in type_data, as far as the payload size needs.
struct xfrm_esp_geometry {
  unsigned int block_size;
  unsigned int auth_size;
};

inline constexpr unsigned int XFRM_FAMILY_SLOTS = 45;

struct xfrm_state_family_ops {
  u8 family;
  u8 proto;
  const struct xfrm_type_offload *type_offload_esp;
  const struct xfrm_type *type_esp;
  const struct xfrm_type *type_ipip;
  const struct xfrm_type *type_ipip6;
  const struct xfrm_type *type_comp;
  const struct xfrm_type *type_ah;
  const struct xfrm_type *type_routing;
  const struct xfrm_type *type_dstopts;
  int (*output)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
  int (*transport_finish)(struct skbuff *skb, int async);
  void (*local_error)(struct skbuff *skb, u32 mtu);
};

inline constexpr u32 XFRM_MSG_EXPIRE = 24, XFRM_MSG_POLEXPIRE = 27, XFRM_MSG_NEWAE = 30;
inline constexpr int XFRM_AE_UPDATE = 16, XFRM_AE_TIMEOUT = 32;

struct km_event_info {
  u32 data;  // expiry events: 1 hard, 0 soft
  u32 seq;
  u32 portid;
  u32 event;
  struct net_namespace *net;
};

struct xfrm_key_manager {
  struct list_head link;
  int (*notify)(struct xfrm_state *x, const struct km_event_info *c);
  int (*acquire)(struct xfrm_state *x, const struct xfrm_template *t, struct xfrm_policy *policy);
  struct xfrm_policy *(*compile_policy)(struct sock *sk, int optname, u8 *data, int len, int *dir);
  int (*new_mapping)(struct xfrm_state *x, const xfrm_address *addr, __be16 port);
  int (*notify_policy)(struct xfrm_policy *policy, int dir, const struct km_event_info *c);
  int (*report)(struct net_namespace *net, u8 proto, const xfrm_selector *sel, const xfrm_address *addr);
  int (*migrate)(void);
  bool (*is_alive)(const struct km_event_info *c);
};

int xfrm_state_register_afinfo(struct xfrm_state_family_ops *ops);
int xfrm_state_unregister_afinfo(struct xfrm_state_family_ops *ops);
struct xfrm_state_family_ops *xfrm_state_afinfo_get_rcu(unsigned int family);
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
void xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
int xfrm_register_type_offload(const struct xfrm_type_offload *type, unsigned short family);
void xfrm_unregister_type_offload(const struct xfrm_type_offload *type, unsigned short family);
int __xfrm_init_state(struct xfrm_state *x, bool init_replay, bool offload);
int xfrm_init_state(struct xfrm_state *x);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
// The mode record for (mode, family), or null when the family lacks it.
const xfrm_mode_info *xfrm_get_mode(unsigned int mode, unsigned int family);
void xfrm_state_release_type(struct xfrm_state *x);

int xfrm_register_km(struct xfrm_key_manager *km);
int xfrm_unregister_km(struct xfrm_key_manager *km);
int km_query(struct xfrm_state *x, const struct xfrm_template *t, struct xfrm_policy *policy);
void km_state_notify(struct xfrm_state *x, const struct km_event_info *c);
void km_policy_notify(struct xfrm_policy *policy, int dir, const struct km_event_info *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_expired(struct xfrm_policy *policy, int dir, int hard, u32 portid);
int km_new_mapping(struct xfrm_state *x, const xfrm_address *addr, __be16 port);
int km_report(struct net_namespace *net, u8 proto, const xfrm_selector *sel, const xfrm_address *addr);
bool km_is_alive(const struct km_event_info *c);
// The socket option buffer comes from user space unless `kernel` is set.
int xfrm_user_policy(struct sock *sk, int optname, const void *optval, int optlen, bool kernel);

// ---- replay protection ---------------------------------------------------------------------------

extern const struct replay_ops replay_ops_legacy, replay_ops_bitmap, replay_ops_esn;
int xfrm_init_replay(struct xfrm_state *x);
u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);

// The IPsec part of a packet's control block, behind the family's own part.
struct xfrm_seq_cb {
  u8 family_part[40];
  union {
    struct {
      u32 low;
      u32 hi;
    } output;
    struct {
      __be32 low;
      __be32 hi;
    } input;
  } seq;
};
static_assert(sizeof(xfrm_seq_cb) <= 48, "fits the packet control block");
static inline struct xfrm_seq_cb *XFRM_SKB_CB(struct skbuff *skb) { return (struct xfrm_seq_cb *)skb->control_block; }

// ---- the per-namespace block ---------------------------------------------------------------------

struct ipsec_namespace_state {
  struct net_namespace *net;

  // Policies.
  struct list_head policy_all;
  struct list_head *policy_by_index;
  unsigned int policy_index_mask;
  xfrm_policy_hash policy_by_dst[XFRM_POLICY_MAX];
  struct list_head policy_inexact[XFRM_POLICY_MAX];
  unsigned int policy_count[XFRM_POLICY_MAX * 2];
  struct work_item policy_resize_work;
  struct {
    struct work_item rebuild_work;
    u32 lock;  // sequence counter of the writers
    u8 out_dst_bits4, out_src_bits4, out_dst_bits6, out_src_bits6;
  } hash_thresholds;
  struct list_head inexact_bins;
  u8 default_policy[XFRM_POLICY_MAX];
  spinlock_t policy_lock;
  u32 policy_hash_generation;
  struct mutex cfg_mutex;

  // States.
  struct list_head state_all;
  struct list_head *state_by_dst;
  struct list_head *state_by_src;
  struct list_head *state_by_spi;
  unsigned int state_hash_mask;
  unsigned int state_count;
  struct work_item state_resize_work;
  spinlock_t state_lock;
  u32 state_hash_generation;

  // Settings under net/core.
  u32 sysctl_aevent_etime;
  u32 sysctl_aevent_rseqth;
  int sysctl_larval_drop;
  int sysctl_acq_expires;
  struct sysctl_table *sysctl_table;
  struct sysctl_table_header *sysctl_header;

  // The namespace's copy of the IPv4 bundle route operations ("xfrm4_gc_thresh" is its threshold).
  struct route_dst_ops ipv4_bundle_ops;
  struct sysctl_table *ipv4_sysctl_table;
  struct sysctl_table_header *ipv4_sysctl_header;
  // And of the IPv6 ones ("xfrm6_gc_thresh"), filled when IPv6 starts.
  struct route_dst_ops ipv6_bundle_ops;
  struct sysctl_table *ipv6_sysctl_table;
  struct sysctl_table_header *ipv6_sysctl_header;

  // Whether the key-manager configuration socket has asynchronous-event listeners.
  // This system builds no IPsec configuration socket (no key manager registers one), so nothing sets this
  // and replay events stay unsent.
  bool km_event_listeners;
};

struct ipsec_namespace_state *ipsec_net(const struct net_namespace *net);

int ipsec_namespace_init(struct net_namespace *net);
void ipsec_namespace_exit(struct net_namespace *net);
int state_namespace_init(struct net_namespace *net);
void state_namespace_exit(struct net_namespace *net);
int ipsec_sysctl_namespace_init(struct net_namespace *net);
void ipsec_sysctl_namespace_exit(struct net_namespace *net);
