// Buffers for the socket-buffer tests: linear heads, page fragments and
// chained buffers filled with a position pattern, and leak counters.
#pragma once

#include "net/skbuff.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// The byte every buffer holds at packet position i (counted from `base`).
static inline u8 fx_pat(unsigned int i) { return (u8)(i * 7 + 3 + (i >> 8)); }

static inline void fx_fill(u8 *p, unsigned int n, unsigned int base) {
  for (unsigned int i = 0; i < n; i++) p[i] = fx_pat(base + i);
}

// Makes sure the caches exist when no socket layer set them up.
static inline void fx_caches(void) {
  if (!skbuff_head_cache) skb_caches_init();
}

// A linear buffer: `headroom` reserved, `len` pattern bytes from `base`,
// at least `tailroom` left.
static inline struct skbuff *fx_linear(unsigned int headroom, unsigned int len, unsigned int tailroom,
                                       unsigned int base = 0) {
  fx_caches();
  struct skbuff *skb = alloc_skb(headroom + len + tailroom, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)headroom);
  fx_fill(skb_put(skb, len), len, base);
  return skb;
}

// Appends a fragment of `size` pattern bytes at `off` in a fresh page
// (high memory when asked and present); the bytes continue the packet.
static inline bool fx_add_frag(struct skbuff *skb, unsigned int off, unsigned int size, bool high = false,
                               unsigned int base = 0) {
  unsigned int order = off + size > PAGE_SIZE ? 1 : 0;
  struct page *page = alloc_pages((high ? GFP_HIGHUSER : GFP_KERNEL) | (order ? __GFP_COMP : 0), order);
  if (!page) return false;
  unsigned int pos = base + skb->len, done = 0;
  while (done < size) {
    unsigned int at = off + done, in = at & ~PAGE_MASK;
    unsigned int n = min(size - done, (unsigned int)PAGE_SIZE - in);
    u8 *v = (u8 *)kmap_atomic(page + (at >> PAGE_SHIFT));
    fx_fill(v + in, n, pos + done);
    kunmap_atomic(v);
    done += n;
  }
  skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, page, (int)off, (int)size, PAGE_SIZE << order);
  return true;
}

// Chains `child` (whose bytes must continue the packet) behind the others.
static inline void fx_add_chain(struct skbuff *skb, struct skbuff *child) {
  struct skbuff **pp = &skb_shinfo(skb)->frag_chain;
  while (*pp) pp = &(*pp)->next;
  *pp = child;
  child->next = nullptr;
  skb->len += child->len;
  skb->paged_len += child->len;
  skb->true_size += child->true_size;
}

// True when the packet's bytes from `from` on are the pattern from `base + from`.
// Not static: the suites that include this share one copy of its buffer.
inline bool fx_check(const struct skbuff *skb, unsigned int base = 0, unsigned int from = 0) {
  static u8 flat[3 * 8192];
  unsigned int n = skb->len - from;
  if (n > sizeof(flat) || skb_copy_bits(skb, (int)from, flat, (int)n)) return false;
  for (unsigned int i = 0; i < n; i++)
    if (flat[i] != fx_pat(base + from + i)) return false;
  return true;
}

// Counts of records out of the caches, to show what a case freed.
struct fx_live {
  long head, fclone;
  static fx_live now() {
    fx_caches();
    return {skbuff_head_cache->live, skbuff_fclone_cache->live};
  }
};
