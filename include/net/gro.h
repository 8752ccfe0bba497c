// Generic receive offload: the control area a buffer carries while the
// receive-coalescing layers parse and merge it, and the helpers those
// layers share.
#pragma once

#include "net/skbuff.h"
#include "nolvo/types.h"

struct packet_offload;

// The start of a buffer's control block while it is inside receive coalescing.
struct gro_cb {
  void *frag0_addr;    // first fragment's data when the head holds none
  u32 frag0_avail;     // bytes readable at frag0_addr
  int parse_off;       // headers parsed so far, from the data start
  u16 no_merge;        // non-zero: the packet must not be held
  u16 ip_id_delta;
  u16 seg_count;
  u16 remcsum_start;
  u32 held_since;
  u16 gro_proto;
  u16 maybe_same_flow : 1;
  u16 encap_seen : 1;
  u16 csum_ok : 1;
  u16 csum_units : 3;  // checksums already verified
  u16 free_mode : 2;
  u16 over_ipv6 : 1;
  u16 over_fou : 1;
  u16 ip_id_atomic : 1;
  u16 gro_depth : 4;   // nesting of receive callbacks
  u16 chain_merge : 1;
  __wsum gro_csum;     // running checksum from parse_off on
  struct skbuff *chain_last;
};
static_assert(sizeof(struct gro_cb) <= sizeof(((struct skbuff *)nullptr)->control_block), "fits the control block");

// What napi_gro_receive and napi_gro_frags did with a frame.
enum gro_result : int {
  GRO_MERGED = 0,       // merged into a held packet
  GRO_MERGED_FREE = 1,  // merged, and its buffer (or record) may be freed
  GRO_HELD = 2,         // held as the first of a new flow
  GRO_NORMAL = 3,       // not merged: delivered
  GRO_DROP = 4,
  GRO_CONSUMED = 5,     // the protocol took it
};

// free_mode values.
inline constexpr u16 GRO_FREE_KEEP = 0, GRO_FREE_BUFFER = 1, GRO_FREE_RECORD = 2;

// Receive callbacks deeper than this flush the packet instead.
inline constexpr unsigned int GRO_DEPTH_LIMIT = 15;

static inline struct gro_cb *gro_cb_of(struct skbuff *skb) { return (struct gro_cb *)skb->control_block; }

// hlen bytes of header at the parse offset, or null when they are not there.
static inline const u8 *gro_header(struct skbuff *skb, unsigned int hlen) {
  struct gro_cb *cb = gro_cb_of(skb);
  unsigned int end = (unsigned int)cb->parse_off + hlen;
  if (cb->frag0_addr && end <= cb->frag0_avail) return (const u8 *)cb->frag0_addr + cb->parse_off;
  if (!pskb_may_pull(skb, end)) return nullptr;
  cb->frag0_addr = nullptr;
  cb->frag0_avail = 0;
  return skb->data + cb->parse_off;
}

// The network header of a packet inside coalescing: in the first fragment
// while its headers are read there, else in the head.
static inline u8 *gro_network_header(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  int off = skb_network_offset(skb);
  return cb->frag0_addr ? (u8 *)cb->frag0_addr + off : skb->data + off;
}

// Moves the parse offset past a header, keeping a running checksum in step.
static inline void gro_pull(struct skbuff *skb, const void *hdr, unsigned int hlen) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->csum_ok) cb->gro_csum = csum_sub(cb->gro_csum, (__wsum)csum_partial(hdr, (int)hlen, 0));
  cb->parse_off += (int)hlen;
}

// Checksums the bytes from the parse offset on with gro_csum (the pseudo-header
// sum) and folds: 0 when correct.  The sum is kept for the layers inside.
__sum16 __skb_gro_checksum_complete(struct skbuff *skb);

struct napi_instance;

// Finishes one held packet through its protocol's completion and hands it
// to the instance's batch of received buffers.
void gro_complete_one(struct napi_instance *napi, struct skbuff *skb);
// The instance's buffer for page-fragment frames (304-byte head), or null.
struct skbuff *napi_get_frags(struct napi_instance *napi);
// Receives the frame the driver built in napi_get_frags' buffer.
int napi_gro_frags(struct napi_instance *napi);

// The receive and completion callbacks of the first offload for a protocol.
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
// Completes a held packet through the first offload for type, whose header
// is at off: its result, or absent when no offload completes that type.
int gro_complete_by_type(__be16 type, struct skbuff *skb, int off, int absent);
// Receive coalescing through a link-layer header of hlen bytes still in the
// data, its inner type at type_off: held packets whose header differs are
// another flow, and the inner type's handler goes on past the header, one
// nesting level deeper (at the limit the packet is not descended into).
// Without a handler for the inner type the packet is flushed.
struct skbuff *gro_receive_link_header(struct list_head *head, struct skbuff *skb, unsigned int hlen,
                                       unsigned int type_off);

// Merges a received buffer into the held packet of its flow: its payload
// (from the parse offset on) becomes fragments of the held packet's last
// piece, or the buffer joins the held packet's chain.  0, or -E2BIG when
// the packet would reach 64 KiB or the buffer must not be merged; the
// buffer's free_mode then tells how much of it is left to free.
int skb_gro_merge(struct skbuff *p, struct skbuff *skb);
// Appends the whole buffer, headers pulled, to the held packet's chain
// (packets that are split again at their chain boundaries): 0 or -E2BIG.
int skb_gro_chain(struct skbuff *p, struct skbuff *skb);
