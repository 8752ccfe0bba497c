// Extension blocks: optional per-packet records a buffer carries in one
// shared, reference-counted block of "skbuff_ext_cache".
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct skbuff;
struct xfrm_state;

// Extension ids.
enum skb_ext_id : u8 {
  SKB_EXT_BRIDGE_NF = 0,
  SKB_EXT_SEC_PATH = 1,
  SKB_EXT_NUM = 2,
};

inline constexpr unsigned int SKB_EXT_CHUNK = 8;

// 96 bytes in 8-byte chunks: the header is chunk 0, records follow.
struct skb_ext_block {
  refcount_t refs;
  u8 offset[SKB_EXT_NUM];   // chunk of each extension's record; 0 = absent
  u8 chunks;                // chunks in use
  u8 reserved;
  u8 data[88];
};
static_assert(sizeof(skb_ext_block) == 96);
static_assert(__builtin_offsetof(skb_ext_block, data) == SKB_EXT_CHUNK);

// What a device or the IPsec GRO layer did for one state of a packet.
struct xfrm_offload_info {
  struct {
    u32 low;
    u32 hi;
  } seq;
  u32 flags;   // XFRM_OFFLOAD_CRYPTO_DONE, XFRM_OFFLOAD_GRO
  u32 status;  // XFRM_OFFLOAD_STATUS_SUCCESS or an authentication-failure bit
  u8 proto;
};
inline constexpr u32 XFRM_OFFLOAD_CRYPTO_DONE = 0x2, XFRM_OFFLOAD_GRO = 0x20;
inline constexpr u32 XFRM_OFFLOAD_STATUS_SUCCESS = 0x1, XFRM_OFFLOAD_AUTH_FAILED_MASK = 0x4 | 0x8 | 0x10 | 0x20;

// The IPsec security path: the states a packet went through, and the
// offload record of the last one.
inline constexpr unsigned int SEC_PATH_MAX = 6;
struct secpath {
  int len;
  int olen;  // 0 or 1: entries of ovec
  struct xfrm_state *xvec[SEC_PATH_MAX];
  struct xfrm_offload_info ovec[1];
  u8 reserved[4];
};
static_assert(sizeof(secpath) == 7 * SKB_EXT_CHUNK, "the security path takes 7 chunks");

// The bridge-netfilter state: 4 chunks kept for the bridge.
struct nf_bridge_state {
  u8 bytes[4 * SKB_EXT_CHUNK];
};

// A new block: one reference, no extension.
struct skb_ext_block *skb_ext_block_alloc(gfp_t flags);
// Drops a reference on a block; the last one releases its IPsec states and frees it.
void __skb_ext_put(struct skb_ext_block *ext);
static inline void skb_ext_get_ref(struct skb_ext_block *ext) { refcount_inc(&ext->refs); }
// The record of extension id, added (a shared block is copied first), or
// null without memory.
void *skb_ext_add(struct skbuff *skb, enum skb_ext_id id);
// Removes extension id from the buffer.
void __skb_ext_del(struct skbuff *skb, enum skb_ext_id id);
// Makes ext (a new block) the buffer's only extension, id: its record.
void *skb_ext_set_only(struct skbuff *skb, enum skb_ext_id id, struct skb_ext_block *ext);
// The record of extension id, or null when the buffer does not carry it.
void *skb_ext_find(const struct skbuff *skb, enum skb_ext_id id);
