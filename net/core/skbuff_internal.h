// What the socket-buffer files share among themselves.
#pragma once

#include "net/skbuff.h"
#include "nolvo/gfp.h"
#include "net/sock.h"

// Freed records a NAPI poll parks before one bulk free.
inline constexpr unsigned int NAPI_SKB_CACHE_SIZE = 64;

struct napi_skb_cache {
  struct frag_cache frag;
  unsigned int count;
  struct skbuff *records[NAPI_SKB_CACHE_SIZE];
};
extern struct napi_skb_cache napi_skb_cache;
extern struct frag_cache netdev_frag_cache;

// A dump without the whole packet shows at most this many data bytes.
inline constexpr unsigned int SKB_DUMP_CUT = 304;

// A head area of `size` bytes: first never from the reserves, then from
// them when the flags allow it (*from_reserves tells).
void *skb_head_alloc(size_t size, gfp_t gfp, bool *from_reserves, unsigned long caller);
// A head area with the flag the buffer's own memory asks for.
static inline void *skb_head_alloc_for(const struct skbuff *skb, size_t size, gfp_t gfp, bool *from_reserves) {
  if (skb->from_reserves) gfp |= __GFP_MEMALLOC;
  return skb_head_alloc(size, gfp, from_reserves, (unsigned long)__builtin_return_address(0));
}
void skb_head_free(struct skbuff *skb, u8 *head);
void skb_init_shinfo(struct skbuff *skb);
void skb_release_data(struct skbuff *skb);
void kfree_skbmem(struct skbuff *skb);
// Completes a zero-copy record the buffer carries and clears its flags.
void skb_zcopy_complete(struct skbuff *skb, bool success);
// Copies user pages of zero-copy fragments unless the record is the socket's own.
int skb_orphan_frags(struct skbuff *skb, gfp_t gfp);
// The owner line of a dump.
void sock_dump_owner(const char *level, struct sock *sk);

// Takes a reference on the zero-copy record a buffer carries.
void skb_zcopy_get(struct skbuff *skb);
// The early-demultiplex release of socks that are not full sockets.
void sock_edemux(struct skbuff *skb);
