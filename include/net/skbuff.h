// Socket buffers.
//
// Every packet travels in a socket buffer: an `skbuff` record and, apart
// from it, a head area whose last 256 bytes hold the shared-info record
// `shinfo`.  The packet's bytes are the head data from `data` to `tail`,
// then the page fragments listed in `shinfo`, then the buffers chained on
// its `frag_chain`.  `len` counts all of them and `paged_len` the part
// outside the head.
//
// A buffer has one owner at a time.  Clones share the data area
// (`data_refs` counts the sharers); further references on one record are
// counted in `refs`.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "net/checksum.h"

struct page;
struct sock;
struct net_device;
struct napi_instance;
struct route_dst;
struct nf_conntrack;
struct skb_ext_block;
struct pipe_info;
struct scatterlist;
struct ts_config;
struct skbuff;

// ---- sizes ---------------------------------------------------------------------------------

// Head areas are cache-line sized: requests are rounded up to this.
inline constexpr unsigned int SKB_LINE = 64;
constexpr unsigned int skb_data_align(unsigned int x) { return (x + SKB_LINE - 1) & ~(SKB_LINE - 1); }

// Most page fragments one buffer lists.
inline constexpr unsigned int MAX_SKB_FRAGS = 17;
// Headroom pad of device receive buffers.
inline constexpr unsigned int NET_SKB_PAD = 64;
// Spare tail room that pulls and copy-on-write add so repeated small
// changes do not reallocate.
inline constexpr unsigned int SKB_PULL_SLACK = 128;

// The allocation flags the network core uses where it may not sleep.
inline constexpr gfp_t SKB_ATOMIC = GFP_ATOMIC;

// Buffer-flag bits of __alloc_skb.
inline constexpr int SKB_ALLOC_FCLONE = 1;
inline constexpr int SKB_ALLOC_RX = 2;

// ---- the shared-info record -----------------------------------------------------------------

// One page fragment of a buffer's paged part.
struct frag_desc {
  struct page *page;
  u32 size;
  u32 offset;
};
static_assert(sizeof(frag_desc) == 12);

// `txflags` bits.
inline constexpr u8 SKBTX_HW_TSTAMP = 0x01;        // hardware stamp requested
inline constexpr u8 SKBTX_SW_TSTAMP = 0x02;        // software stamp requested
inline constexpr u8 SKBTX_IN_PROGRESS = 0x04;      // a hardware stamp is on its way
inline constexpr u8 SKBTX_DEV_ZEROCOPY = 0x08;     // device zero-copy in use
inline constexpr u8 SKBTX_WIFI_STATUS = 0x10;
inline constexpr u8 SKBTX_SHARED_FRAG = 0x20;      // fragments shared with user pages
inline constexpr u8 SKBTX_SCHED_TSTAMP = 0x40;
inline constexpr u8 SKBTX_ANY_TSTAMP = 0x43;
inline constexpr u8 SKBTX_ZEROCOPY_FRAG = 0x28;

// At `end` of every head area.
struct shinfo {
  u8 reserved;
  u8 xdp_meta_len;
  u8 nr_frags;                 // 0..17
  u8 txflags;
  u16 gso_size;
  u16 gso_segs;
  struct skbuff *frag_chain;   // first chained buffer, linked through `next`
  u64 hw_timestamp;
  u32 gso_type;
  u32 tx_ts_key;
  atomic_t data_refs;          // low 16 bits: every reference; high 16 bits: payload-only ones
  void *zc_arg;                // zero-copy completion record; bit 0 alone: tagged, no record
  struct frag_desc frags[MAX_SKB_FRAGS];
};
static_assert(__builtin_offsetof(shinfo, nr_frags) == 2);
static_assert(__builtin_offsetof(shinfo, gso_size) == 4);
static_assert(__builtin_offsetof(shinfo, frag_chain) == 8);
static_assert(__builtin_offsetof(shinfo, hw_timestamp) == 12);
static_assert(__builtin_offsetof(shinfo, gso_type) == 20);
static_assert(__builtin_offsetof(shinfo, data_refs) == 28);
static_assert(__builtin_offsetof(shinfo, zc_arg) == 32);
static_assert(__builtin_offsetof(shinfo, frags) == 36);
static_assert(sizeof(shinfo) == 240);

// `shinfo` rounded up to a cache line: the part of every head area that is
// not packet room.
inline constexpr unsigned int SKB_SHINFO_SPACE = skb_data_align(sizeof(shinfo));
static_assert(SKB_SHINFO_SPACE == 256);

// `data_refs` counts payload-only references in units of this.
inline constexpr int SKB_DATAREF_SHIFT = 16;
inline constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

// ---- the buffer record -------------------------------------------------------------------------

// `fclone_state` values.
enum skb_fclone_state : u8 {
  SKB_FCLONE_UNAVAILABLE = 0,  // an ordinary record
  SKB_FCLONE_ORIG = 1,         // first record of a pair
  SKB_FCLONE_CLONE = 2,        // second record of a pair
};

// `ip_summed` values.
inline constexpr u8 CHECKSUM_NONE = 0;
inline constexpr u8 CHECKSUM_UNNECESSARY = 1;
inline constexpr u8 CHECKSUM_COMPLETE = 2;
inline constexpr u8 CHECKSUM_PARTIAL = 3;

// `pkttype` values.
inline constexpr u8 PACKET_HOST = 0;
inline constexpr u8 PACKET_BROADCAST = 1;
inline constexpr u8 PACKET_MULTICAST = 2;
inline constexpr u8 PACKET_OTHERHOST = 3;
inline constexpr u8 PACKET_OUTGOING = 4;
inline constexpr u8 PACKET_LOOPBACK = 5;
inline constexpr u8 PACKET_USER = 6;    // a netlink tap's copy of a user socket's buffer
inline constexpr u8 PACKET_KERNEL = 7;  // ... and of a kernel socket's

// Header offsets not set yet.
inline constexpr u16 SKB_OFFSET_UNSET = 0xffff;

// `dst_ref` bit 0: no reference is held on the route.
inline constexpr unsigned long SKB_DST_NOREF = 1;
// `conntrack` low bits: the entry's state.
inline constexpr unsigned long SKB_NFCT_PTRMASK = ~7ul;

typedef void (*skb_destructor_fn)(struct skbuff *skb);

struct skbuff {
  union {
    struct {
      struct skbuff *next;
      struct skbuff *prev;
      union {
        struct net_device *dev;
        unsigned long dev_scratch;   // receive-queue owners' scratch word
      };
    };
    struct rb_tree_node tree_node;   // buffers kept in red-black trees
    struct list_head list_link;
  };
  union {
    struct sock *sk;
    int reasm_offset;                // while IPv4 reassembly holds the buffer
  };
  u64 timestamp;                     // nanoseconds
  char control_block[48] __aligned(4);
  union {
    struct {
      unsigned long dst_ref;         // route_dst pointer | SKB_DST_NOREF
      skb_destructor_fn destructor;
    };
    struct list_head tcp_anchor;
  };
  unsigned long conntrack;           // entry pointer | state in the low 3 bits
  u32 len;
  u32 paged_len;
  u16 link_hdr_len;
  u16 clone_hdr_len;
  u16 queue_index;
  u8 cloned : 1;
  u8 payload_only : 1;
  u8 fclone_state : 2;
  u8 peeked : 1;
  u8 head_is_frag : 1;
  u8 from_reserves : 1;
  u8 from_io_uring : 1;              // queued by io_uring's file registration
  u8 ext_active;
  // The header block: from here through `mac_off` header copying moves
  // the fields as one piece.
  u8 header_start[0];
  u8 pkttype : 3;
  u8 local_frag_ok : 1;
  u8 trace_flag : 1;
  u8 ip_summed : 2;
  u8 queue_change_ok : 1;
  u8 hash_is_l4 : 1;
  u8 hash_is_sw : 1;
  u8 wifi_ack_valid : 1;
  u8 wifi_ack : 1;
  u8 omit_fcs : 1;
  u8 encapsulated : 1;
  u8 outer_csum_sw : 1;
  u8 csum_verified : 1;
  u8 vlan_tag_present : 1;
  u8 csum_complete_sw : 1;
  u8 csum_level : 2;
  u8 csum_is_crc32c : 1;
  u8 neigh_confirm_pending : 1;
  u8 nd_node_kind : 2;
  u8 ipvs_owned : 1;
  u8 inner_proto_is_ip : 1;
  u8 remote_csum_in_use : 1;
  u8 classify_skip : 1;
  u8 at_tc_ingress : 1;
  u8 redirected : 1;
  u8 redirected_at_ingress : 1;
  u8 skip_gro : 1;
  u16 tc_class_index;
  union {
    u32 csum;
    struct {
      u16 csum_begin_off;            // from `head`
      u16 csum_field_off;            // from csum_begin_off to the checksum field
    };
  };
  u32 priority;
  int iif;
  u32 hash;
  __be16 vlan_tpid;
  u16 vlan_tag;
  u32 rx_napi_id;                    // NAPI id on receive; sending CPU + 1 on transmit
  union {
    u32 mark;
    u32 reserved_tailroom;
  };
  __be16 inner_proto;
  u16 inner_transport_off;
  u16 inner_network_off;
  u16 inner_mac_off;
  __be16 protocol;
  u16 transport_off;
  u16 network_off;
  u16 mac_off;
  // Set explicitly, never zeroed in bulk.
  u8 *tail;
  u8 *end;
  u8 *head;
  u8 *data;
  u32 true_size;
  refcount_t refs;
  struct skb_ext_block *ext;
};
static_assert(__builtin_offsetof(skbuff, sk) == 12);
static_assert(__builtin_offsetof(skbuff, timestamp) == 16);
static_assert(__builtin_offsetof(skbuff, control_block) == 24);
static_assert(__builtin_offsetof(skbuff, dst_ref) == 72);
static_assert(__builtin_offsetof(skbuff, tcp_anchor) == 72);
static_assert(__builtin_offsetof(skbuff, destructor) == 76);
static_assert(__builtin_offsetof(skbuff, conntrack) == 80);
static_assert(__builtin_offsetof(skbuff, len) == 84);
static_assert(__builtin_offsetof(skbuff, link_hdr_len) == 92);
static_assert(__builtin_offsetof(skbuff, queue_index) == 96);
static_assert(__builtin_offsetof(skbuff, ext_active) == 99);
static_assert(__builtin_offsetof(skbuff, header_start) == 100);
static_assert(__builtin_offsetof(skbuff, tc_class_index) == 104);
static_assert(__builtin_offsetof(skbuff, csum) == 108);
static_assert(__builtin_offsetof(skbuff, csum_field_off) == 110);
static_assert(__builtin_offsetof(skbuff, hash) == 120);
static_assert(__builtin_offsetof(skbuff, mark) == 132);
static_assert(__builtin_offsetof(skbuff, inner_proto) == 136);
static_assert(__builtin_offsetof(skbuff, protocol) == 144);
static_assert(__builtin_offsetof(skbuff, mac_off) == 150);
static_assert(__builtin_offsetof(skbuff, tail) == 152);
static_assert(__builtin_offsetof(skbuff, true_size) == 168);
static_assert(__builtin_offsetof(skbuff, refs) == 172);
static_assert(sizeof(skbuff) == 180);
static_assert(sizeof(((skbuff *)nullptr)->control_block) == 48);

// The record as `true_size` counts it: rounded up to a cache line.
inline constexpr unsigned int SKB_RECORD_SPACE = 192;
static_assert(skb_data_align(sizeof(skbuff)) == SKB_RECORD_SPACE,
              "the buffer record must fit the space true_size charges for it");
// What true_size adds to the usable head size: the record and `shinfo`.
inline constexpr unsigned int SKB_TRUESIZE_EXTRA = SKB_RECORD_SPACE + SKB_SHINFO_SPACE;
static_assert(SKB_TRUESIZE_EXTRA == 448);
constexpr unsigned int skb_truesize(unsigned int usable) { return usable + SKB_TRUESIZE_EXTRA; }

// The stretches of the record handled as blocks.
inline constexpr size_t SKB_ZERO_BYTES = __builtin_offsetof(skbuff, tail);
inline constexpr size_t SKB_HEADER_BLOCK_START = __builtin_offsetof(skbuff, header_start);
inline constexpr size_t SKB_HEADER_BLOCK_BYTES =
    __builtin_offsetof(skbuff, mac_off) + sizeof(u16) - SKB_HEADER_BLOCK_START;
static_assert(SKB_HEADER_BLOCK_BYTES == 52);

// Two records from "skbuff_fclone_cache" and the pair's count: 1 while
// only the first is in use, 2 while the second is lent out.
struct fclone_pair {
  struct skbuff first;
  struct skbuff second;
  refcount_t fclone_refs;
};
static_assert(__builtin_offsetof(fclone_pair, second) == sizeof(skbuff));
static_assert(__builtin_offsetof(fclone_pair, fclone_refs) == 2 * sizeof(skbuff));

// ---- the record's views -----------------------------------------------------------------------

static inline struct shinfo *skb_shinfo(const struct skbuff *skb) { return (struct shinfo *)skb->end; }
static inline unsigned int skb_headlen(const struct skbuff *skb) { return skb->len - skb->paged_len; }
static inline bool skb_is_nonlinear(const struct skbuff *skb) { return skb->paged_len != 0; }
static inline unsigned int skb_headroom(const struct skbuff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct skbuff *skb) {
  return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
// Room between `tail` and `end` whether or not data is paged.
static inline unsigned int skb_room_after_tail(const struct skbuff *skb) {
  return (unsigned int)(skb->end - skb->tail);
}
static inline unsigned int skb_end_offset(const struct skbuff *skb) {
  return (unsigned int)(skb->end - skb->head);
}
static inline unsigned int skb_frag_count(const struct skbuff *skb) { return skb_shinfo(skb)->nr_frags; }
static inline struct skbuff *skb_chain_first(const struct skbuff *skb) { return skb_shinfo(skb)->frag_chain; }
static inline bool skb_has_chain(const struct skbuff *skb) { return skb_shinfo(skb)->frag_chain != nullptr; }

// The data area is shared with a clone.
static inline bool skb_cloned(const struct skbuff *skb) {
  return skb->cloned && (atomic_read(&skb_shinfo(skb)->data_refs) & SKB_DATAREF_MASK) != 1;
}
// The header part is shared: payload-only clones do not count.
static inline bool skb_header_cloned(const struct skbuff *skb) {
  if (!skb->cloned) return false;
  int refs = atomic_read(&skb_shinfo(skb)->data_refs);
  return (refs & SKB_DATAREF_MASK) - (refs >> SKB_DATAREF_SHIFT) != 1;
}
// Another holder shares this record.
static inline bool skb_shared(const struct skbuff *skb) { return refcount_read(&skb->refs) != 1; }

static inline struct skbuff *skb_get(struct skbuff *skb) {
  refcount_inc(&skb->refs);
  return skb;
}

// Zero-copy fragments: user pages that must be copied before sharing.
static inline bool skb_zcopy(const struct skbuff *skb) {
  return (skb_shinfo(skb)->txflags & SKBTX_DEV_ZEROCOPY) != 0;
}

static inline struct route_dst *skb_dst(const struct skbuff *skb) {
  return (struct route_dst *)(skb->dst_ref & ~SKB_DST_NOREF);
}
static inline struct nf_conntrack *skb_nfct(const struct skbuff *skb) {
  return (struct nf_conntrack *)(skb->conntrack & SKB_NFCT_PTRMASK);
}

// Header offsets.
static inline u8 *skb_mac_header(const struct skbuff *skb) { return skb->head + skb->mac_off; }
static inline u8 *skb_network_header(const struct skbuff *skb) { return skb->head + skb->network_off; }
static inline u8 *skb_transport_header(const struct skbuff *skb) { return skb->head + skb->transport_off; }
static inline bool skb_mac_header_was_set(const struct skbuff *skb) { return skb->mac_off != SKB_OFFSET_UNSET; }
static inline bool skb_transport_header_was_set(const struct skbuff *skb) {
  return skb->transport_off != SKB_OFFSET_UNSET;
}
static inline void skb_reset_mac_header(struct skbuff *skb) { skb->mac_off = (u16)(skb->data - skb->head); }
static inline void skb_reset_network_header(struct skbuff *skb) { skb->network_off = (u16)(skb->data - skb->head); }
static inline void skb_reset_transport_header(struct skbuff *skb) {
  skb->transport_off = (u16)(skb->data - skb->head);
}
static inline void skb_set_network_header(struct skbuff *skb, int offset) {
  skb->network_off = (u16)(skb->data - skb->head + offset);
}
static inline void skb_set_transport_header(struct skbuff *skb, int offset) {
  skb->transport_off = (u16)(skb->data - skb->head + offset);
}
static inline int skb_network_offset(const struct skbuff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const struct skbuff *skb) {
  return (int)(skb_transport_header(skb) - skb->data);
}
static inline int skb_checksum_start_offset(const struct skbuff *skb) {
  return skb->csum_begin_off - (int)skb_headroom(skb);
}

// Fragments.
static inline void *skb_frag_address(const struct frag_desc *frag);
static inline void skb_frag_ref(struct skbuff *skb, unsigned int i);
static inline void skb_frag_unref(struct skbuff *skb, unsigned int i);
static inline void skb_fill_frag(struct skbuff *skb, unsigned int i, struct page *page, unsigned int off,
                                 unsigned int size) {
  struct frag_desc *f = &skb_shinfo(skb)->frags[i];
  f->page = page;
  f->offset = off;
  f->size = size;
}

// ---- start-up ------------------------------------------------------------------------------------

// Creates "skbuff_head_cache", "skbuff_fclone_cache" and "skbuff_ext_cache";
// the system stops when one cannot be made.
void skb_caches_init(void);
extern struct kmem_cache *skbuff_head_cache;
extern struct kmem_cache *skbuff_fclone_cache;
extern struct kmem_cache *skbuff_ext_cache;

// ---- allocation ------------------------------------------------------------------------------------

struct skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
static inline struct skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
static inline struct skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp) {
  return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, -1);
}
struct skbuff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp);
struct skbuff *__netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len, gfp_t gfp);
static inline struct skbuff *netdev_alloc_skb(struct net_device *dev, unsigned int len) {
  return __netdev_alloc_skb(dev, len, SKB_ATOMIC);
}
struct skbuff *__napi_alloc_skb(struct napi_instance *napi, unsigned int len, gfp_t gfp);
struct skbuff *build_skb(void *data, unsigned int frag_size);
struct skbuff *build_skb_around(struct skbuff *skb, void *data, unsigned int frag_size);
// Wraps a data area of `size` bytes (the shared-info record included) that
// is neither a page fragment nor a general allocation: the destructor the
// caller installs at once must free it and clear `head`.
struct skbuff *build_skb_foreign(void *data, unsigned int size, gfp_t gfp);
void *netdev_alloc_frag(unsigned int fragsz);
void *napi_alloc_frag(unsigned int fragsz);
struct skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                    int *errcode, gfp_t gfp);
struct skbuff *alloc_skb_for_msg(struct skbuff *first);

// ---- the head-area primitives ------------------------------------------------------------------------

// Fatal reports of a put past `end` and a push before `head`.
[[noreturn]] void skb_over_panic(struct skbuff *skb, unsigned int count, void *addr) __cold;
[[noreturn]] void skb_under_panic(struct skbuff *skb, unsigned int count, void *addr) __cold;

// The unchecked forms, for callers that have made room.
static inline u8 *__skb_put(struct skbuff *skb, unsigned int count) {
  u8 *old = skb->tail;
  skb->tail += count;
  skb->len += count;
  return old;
}
static inline u8 *__skb_push(struct skbuff *skb, unsigned int count) {
  skb->data -= count;
  skb->len += count;
  return skb->data;
}
static inline u8 *__skb_pull(struct skbuff *skb, unsigned int count) {
  skb->len -= count;
  return skb->data += count;
}
static inline void __skb_set_length_linear(struct skbuff *skb, unsigned int len) {
  skb->len = len;
  skb->tail = skb->data + len;
}
static inline void skb_reserve(struct skbuff *skb, int count) {
  skb->data += count;
  skb->tail += count;
}

u8 *skb_put(struct skbuff *skb, unsigned int count);
u8 *skb_push(struct skbuff *skb, unsigned int count);
u8 *skb_pull(struct skbuff *skb, unsigned int count);
void skb_trim(struct skbuff *skb, unsigned int len);

static inline u8 *skb_put_zero(struct skbuff *skb, unsigned int count) {
  u8 *p = skb_put(skb, count);
  __builtin_memset(p, 0, count);
  return p;
}
static inline u8 *skb_put_data(struct skbuff *skb, const void *src, unsigned int count) {
  u8 *p = skb_put(skb, count);
  __builtin_memcpy(p, src, count);
  return p;
}

// ---- freeing ---------------------------------------------------------------------------------------------

void kfree_skb(struct skbuff *skb);
void __kfree_skb(struct skbuff *skb);
void kfree_skb_list(struct skbuff *first);
void kfree_skb_partial(struct skbuff *skb, bool head_stolen);
void napi_consume_skb(struct skbuff *skb, int budget);
void skb_free_stateless(struct skbuff *skb);
void skb_defer_free(struct skbuff *skb);
void skb_defer_free_flush(void);
// Releases the head state: connection tracking, route, destructor, extensions.
void skb_release_head_state(struct skbuff *skb);
// Clears what a buffer carries from its last device (and, crossing
// namespaces, from its last namespace) before it moves on.
void skb_scrub_packet(struct skbuff *skb, bool xnet);

void skb_dump(const char *level, const struct skbuff *skb, bool full_pkt);

// ---- clone, copy, expand, pull and trim ---------------------------------------------------------------

struct skbuff *skb_clone(struct skbuff *skb, gfp_t gfp);
struct skbuff *skb_clone_sk(struct skbuff *skb);
struct skbuff *skb_morph(struct skbuff *dst, struct skbuff *src);
void skb_copy_header(struct skbuff *nskb, const struct skbuff *old);
void skb_copy_header_fields(struct skbuff *nskb, const struct skbuff *old);
void skb_headers_offset_update(struct skbuff *skb, int off);
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t gfp);
struct skbuff *skb_copy_expand(const struct skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
struct skbuff *__pskb_copy_fclone(struct skbuff *skb, int headroom, gfp_t gfp, bool fclone);
static inline struct skbuff *pskb_copy(struct skbuff *skb, gfp_t gfp) {
  return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp, false);
}
struct skbuff *skb_realloc_headroom(struct skbuff *skb, unsigned int headroom);
int pskb_expand_head(struct skbuff *skb, int nhead, int ntail, gfp_t gfp);
u8 *__pskb_pull_tail(struct skbuff *skb, int count);
int ___pskb_trim(struct skbuff *skb, unsigned int len);
void skb_shrink_to_linear(struct skbuff *skb);
int skb_ensure_writable(struct skbuff *skb, int write_len);
int __skb_pad(struct skbuff *skb, int pad, bool free_on_error);
u8 *pskb_put(struct skbuff *skb, struct skbuff *tail, int count);
int skb_cow_data(struct skbuff *skb, int tailbits, struct skbuff **trailer);
void skb_split(struct skbuff *skb, struct skbuff *skb1, u32 len);
int skb_shift_frags_to(struct skbuff *tgt, struct skbuff *skb, int shiftlen);
bool skb_try_coalesce(struct skbuff *to, struct skbuff *from, bool *fragstolen, int *delta_truesize);
struct skbuff *pskb_extract(struct skbuff *skb, int off, int to_copy, gfp_t gfp);
void skb_clone_chain_refs(struct shinfo *sh);

// Makes the first `count` bytes part of the head when they are not yet.
static inline bool pskb_may_pull(struct skbuff *skb, unsigned int count) {
  if (likely(count <= skb_headlen(skb))) return true;
  if (unlikely(count > skb->len)) return false;
  return __pskb_pull_tail(skb, (int)(count - skb_headlen(skb))) != nullptr;
}
// skb_pull for data that may lie in the paged part.
static inline u8 *pskb_pull(struct skbuff *skb, unsigned int count) {
  if (unlikely(count > skb->len)) return nullptr;
  if (count > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(count - skb_headlen(skb)))) return nullptr;
  return __skb_pull(skb, count);
}
static inline int pskb_trim(struct skbuff *skb, unsigned int len) {
  if (len >= skb->len) return 0;
  if (skb_is_nonlinear(skb) || skb_cloned(skb)) return ___pskb_trim(skb, len);
  __skb_set_length_linear(skb, len);
  return 0;
}
static inline int skb_linearize(struct skbuff *skb) {
  return skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->paged_len) ? -12 : 0;
}
static inline int skb_pad(struct skbuff *skb, int pad) { return __skb_pad(skb, pad, true); }
// Makes `headroom` bytes of head room and, when `cloned`, a private head,
// growing the head by the missing room rounded up to NET_SKB_PAD: 0 or -ENOMEM.
static inline int __skb_cow(struct skbuff *skb, unsigned int headroom, bool cloned) {
  unsigned int delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;
  if (!delta && !cloned) return 0;
  return pskb_expand_head(skb, (int)((delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1)), 0, SKB_ATOMIC) ? -12 : 0;
}
// The whole data area private.
static inline int skb_cow(struct skbuff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
// Only the header part private.
static inline int skb_cow_head(struct skbuff *skb, unsigned int headroom) {
  return __skb_cow(skb, headroom, skb_header_cloned(skb));
}

// ---- queues -----------------------------------------------------------------------------------------------

// A ring of buffers through `next`/`prev`; the head closes the ring, so
// its first two words stand in for a buffer's.
struct skb_queue {
  struct skbuff *next;
  struct skbuff *prev;
  u32 qlen;
  spinlock_t lock;
};
static_assert(__builtin_offsetof(skb_queue, next) == __builtin_offsetof(skbuff, next));
static_assert(__builtin_offsetof(skb_queue, prev) == __builtin_offsetof(skbuff, prev));

static inline struct skbuff *skb_queue_ring(const struct skb_queue *q) { return (struct skbuff *)q; }
static inline void __skb_queue_head_init(struct skb_queue *q) {
  q->next = q->prev = skb_queue_ring(q);
  q->qlen = 0;
}
// Takes a buffer off a list linked through list_link and leaves it on no
// list: its next pointer is null, as a buffer that is not a chain of
// segments must have when it goes on to be sent.
static inline void skb_list_del_init(struct skbuff *skb) {
  __list_del_entry(&skb->list_link);
  skb->next = nullptr;
  skb->prev = nullptr;
}

static inline void skb_queue_head_init(struct skb_queue *q) {
  spin_lock_init(&q->lock);
  __skb_queue_head_init(q);
}
static inline bool skb_queue_empty(const struct skb_queue *q) { return q->next == skb_queue_ring(q); }
static inline u32 skb_queue_len(const struct skb_queue *q) { return q->qlen; }
static inline struct skbuff *skb_peek(const struct skb_queue *q) {
  struct skbuff *s = q->next;
  return s == skb_queue_ring(q) ? nullptr : s;
}
static inline struct skbuff *skb_peek_tail(const struct skb_queue *q) {
  struct skbuff *s = q->prev;
  return s == skb_queue_ring(q) ? nullptr : s;
}
static inline struct skbuff *skb_peek_next(const struct skbuff *skb, const struct skb_queue *q) {
  struct skbuff *s = skb->next;
  return s == skb_queue_ring(q) ? nullptr : s;
}
static inline bool skb_queue_is_last(const struct skb_queue *q, const struct skbuff *skb) {
  return skb->next == skb_queue_ring(q);
}

// The lock-free forms: the caller holds the queue lock or owns the queue.
static inline void __skb_insert(struct skbuff *nskb, struct skbuff *prev, struct skbuff *next,
                                struct skb_queue *q) {
  nskb->next = next;
  nskb->prev = prev;
  next->prev = nskb;
  prev->next = nskb;
  q->qlen++;
}
static inline void __skb_queue_after(struct skb_queue *q, struct skbuff *prev, struct skbuff *nskb) {
  __skb_insert(nskb, prev, prev->next, q);
}
static inline void __skb_queue_before(struct skb_queue *q, struct skbuff *next, struct skbuff *nskb) {
  __skb_insert(nskb, next->prev, next, q);
}
static inline void __skb_queue_head(struct skb_queue *q, struct skbuff *nskb) {
  __skb_queue_after(q, skb_queue_ring(q), nskb);
}
static inline void __skb_queue_tail(struct skb_queue *q, struct skbuff *nskb) {
  __skb_queue_before(q, skb_queue_ring(q), nskb);
}
static inline void __skb_unlink(struct skbuff *skb, struct skb_queue *q) {
  q->qlen--;
  struct skbuff *next = skb->next, *prev = skb->prev;
  skb->next = skb->prev = nullptr;
  next->prev = prev;
  prev->next = next;
}
static inline struct skbuff *__skb_dequeue(struct skb_queue *q) {
  struct skbuff *skb = skb_peek(q);
  if (skb) __skb_unlink(skb, q);
  return skb;
}
static inline struct skbuff *__skb_dequeue_tail(struct skb_queue *q) {
  struct skbuff *skb = skb_peek_tail(q);
  if (skb) __skb_unlink(skb, q);
  return skb;
}
void __skb_queue_purge(struct skb_queue *q);

#define skb_queue_walk(q, skb) \
  for ((skb) = (q)->next; (skb) != skb_queue_ring(q); (skb) = (skb)->next)
#define skb_queue_walk_safe(q, skb, tmp)                                  \
  for ((skb) = (q)->next, (tmp) = (skb)->next; (skb) != skb_queue_ring(q); \
       (skb) = (tmp), (tmp) = (skb)->next)
// The buffers of a `frag_chain`.
#define skb_walk_chain(first, iter) for ((iter) = skb_chain_first(first); (iter); (iter) = (iter)->next)

void skb_queue_head(struct skb_queue *q, struct skbuff *nskb);
void skb_queue_tail(struct skb_queue *q, struct skbuff *nskb);
struct skbuff *skb_dequeue(struct skb_queue *q);
struct skbuff *skb_dequeue_tail(struct skb_queue *q);
void skb_unlink(struct skbuff *skb, struct skb_queue *q);
void skb_append(struct skbuff *old, struct skbuff *nskb, struct skb_queue *q);
void skb_queue_purge(struct skb_queue *q);
unsigned int skb_rbtree_free_all(struct rb_tree_root *root);

// ---- the socket error queue and transmit time stamps ------------------------------------------------

// The extended error a buffer on a socket's error queue carries in its
// `control_block` (the layout the IPv4 error-queue reader shares).
struct sock_ee_record {
  u32 ee_errno;
  u8 ee_origin;
  u8 ee_type;
  u8 ee_code;
  u8 ee_pad;
  u32 ee_info;
  u32 ee_data;
};
static_assert(sizeof(sock_ee_record) == 16);
struct skb_err_cb {
  int iif;                      // receiving interface index
  u8 reserved[20];              // the IPv4 part of the control block
  struct sock_ee_record ee;
  u16 addr_offset;
  __be16 port;
  u8 has_opt_stats : 1;         // option statistics follow the record
};
static_assert(__builtin_offsetof(skb_err_cb, ee) == 24);
static_assert(sizeof(skb_err_cb) <= 48);
static inline struct skb_err_cb *skb_err(struct skbuff *skb) { return (struct skb_err_cb *)skb->control_block; }

// Error origins.
inline constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
inline constexpr u8 SO_EE_ORIGIN_ICMP = 2;
inline constexpr u8 SO_EE_ORIGIN_ICMP6 = 3;
inline constexpr u8 SO_EE_ORIGIN_TIMESTAMPING = 4;
inline constexpr u8 SO_EE_ORIGIN_ZEROCOPY = 5;

struct skb_hwtstamps {
  u64 hwtstamp;
};

int sock_queue_err_skb(struct sock *sk, struct skbuff *skb);
struct skbuff *sock_dequeue_err_skb(struct sock *sk);
void skb_tstamp_tx(struct skbuff *orig_skb, struct skb_hwtstamps *hwtstamps);
void __skb_tstamp_tx(struct skbuff *orig_skb, struct skb_hwtstamps *hwtstamps, struct sock *sk, int tstype);
void skb_complete_tx_timestamp(struct skbuff *skb, struct skb_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(struct skbuff *skb, bool acked);

// ---- checksums --------------------------------------------------------------------------------------------

// A checksum kind: a block's partial sum and the combination of two
// partial sums, the second lying `offset` bytes into the range.
struct skb_checksum_ops {
  __wsum (*update)(const void *mem, int len, __wsum wsum);
  __wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};
extern const struct skb_checksum_ops skb_inet_csum_ops;
extern const struct skb_checksum_ops skb_crc32c_csum_ops;

__wsum __skb_checksum(const struct skbuff *skb, int offset, int len, __wsum csum,
                      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct skbuff *skb, int offset, int len, __wsum csum);
__sum16 __skb_checksum_complete(struct skbuff *skb);
__sum16 __skb_checksum_complete_head(struct skbuff *skb, int len);
__wsum skb_copy_and_csum_bits(const struct skbuff *skb, int offset, u8 *to, int len);
void skb_copy_and_csum_dev(const struct skbuff *skb, u8 *to);
bool skb_partial_csum_set(struct skbuff *skb, u16 start, u16 off);
int skb_checksum_setup(struct skbuff *skb, bool recalculate);
struct skbuff *skb_checksum_trimmed(struct skbuff *skb, unsigned int transport_len,
                                    __sum16 (*skb_chkf)(struct skbuff *skb));
int pskb_trim_rcsum_slow(struct skbuff *skb, unsigned int len);
u8 *skb_pull_rcsum(struct skbuff *skb, unsigned int count);
// A complete checksum after len bytes at start (an even distance from the
// data) left the packet's data or joined it.
static inline void skb_postpull_rcsum(struct skbuff *skb, const void *start, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_block_sub(skb->csum, csum_partial(start, (int)len, 0), 0);
}
static inline void skb_postpush_rcsum(struct skbuff *skb, const void *start, unsigned int len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_block_add(skb->csum, csum_partial(start, (int)len, 0), 0);
}

// ---- copying --------------------------------------------------------------------------------------------------

int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int len);
int skb_store_bits(struct skbuff *skb, int offset, const void *from, int len);

// A sequential read of a buffer's bytes, block by block.
struct skb_seq_state {
  u32 lower_offset;
  u32 upper_offset;
  u32 frag_idx;
  u32 stepped_offset;           // bytes of the pieces read past
  struct skbuff *root_skb;
  struct skbuff *cur_skb;
  u8 *frag_data;                // the mapped fragment page, or null
  struct page *frag_page;
};
void skb_prepare_seq_read(struct skbuff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct skbuff *skb, unsigned int from, unsigned int to, struct ts_config *config);
int skb_to_sgvec(struct skbuff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct skbuff *skb, struct scatterlist *sg, int offset, int len);
int skb_splice_bits(struct skbuff *skb, struct sock *sk, unsigned int offset, struct pipe_info *pipe,
                    unsigned int len, unsigned int flags);
int skb_send_sock_locked(struct sock *sk, struct skbuff *skb, int offset, int len);
int skb_append_pagefrags(struct skbuff *skb, struct page *page, int offset, size_t size);
void skb_add_rx_frag(struct skbuff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct skbuff *skb, int i, int size, unsigned int truesize);

// ---- fragment helpers -------------------------------------------------------------------------------------------

#include "nolvo/mm_types.h"

static inline void *skb_frag_address(const struct frag_desc *frag) {
  return (u8 *)page_address(frag->page) + frag->offset;
}
static inline void skb_frag_ref(struct skbuff *skb, unsigned int i) { get_page(skb_shinfo(skb)->frags[i].page); }
static inline void skb_frag_unref(struct skbuff *skb, unsigned int i) { put_page(skb_shinfo(skb)->frags[i].page); }
