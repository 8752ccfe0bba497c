// Extension blocks: optional per-packet records a buffer carries in one
// shared, reference-counted block of "skbuff_ext_cache".
#pragma once

#include "nolvo/refcount.h"
#include "nolvo/types.h"

// Extension ids.
enum skb_ext_id : u8 {
  SKB_EXT_BRIDGE_NF = 0,
  SKB_EXT_SEC_PATH = 1,
  SKB_EXT_NUM = 2,
};

// 96 bytes in 8-byte chunks: the header is chunk 0, records follow.
struct skb_ext_block {
  refcount_t refs;
  u8 offset[SKB_EXT_NUM];   // chunk of each extension's record; 0 = absent
  u8 chunks;                // chunks in use
  u8 reserved;
  u8 data[88];
};
static_assert(sizeof(skb_ext_block) == 96);

// Drops a reference on a block; the last one frees it.
void __skb_ext_put(struct skb_ext_block *ext);
static inline void skb_ext_get_ref(struct skb_ext_block *ext) { refcount_inc(&ext->refs); }
