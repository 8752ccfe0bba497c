// Walking a buffer's bytes wherever they lie: the head data, the
// fragments (high-memory pages mapped one page at a time), then the
// chained buffers.
#pragma once

#include "net/skbuff.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"

// Calls fn(address, length, position) for each contiguous piece of the
// `len` bytes of a fragment starting `off` bytes into it; `pos` counts
// the bytes handed out before.
template <typename Fn>
static inline void skb_frag_walk(const struct frag_desc *f, unsigned int off, unsigned int len, int pos, Fn &&fn) {
  unsigned int at = f->offset + off;
  if (!PageHighMem(f->page)) {
    fn((u8 *)lowmem_page_address(f->page) + at, len, pos);
    return;
  }
  struct page *page = f->page + (at >> PAGE_SHIFT);
  at &= ~PAGE_MASK;
  while (len) {
    unsigned int seg = min(len, (unsigned int)PAGE_SIZE - at);
    u8 *vaddr = (u8 *)kmap_atomic(page);
    fn(vaddr + at, seg, pos);
    kunmap_atomic(vaddr);
    len -= seg;
    pos += (int)seg;
    at = 0;
    page++;
  }
}

// Calls piece(address, length, position) over the head data and the
// fragments of `skb`, and chain(buffer, offset, length, position) for each
// chained buffer, for the range [offset, offset + len).  Returns the bytes
// left over when the buffer ends first (0 when the range was covered).
// A negative offset starts in the headroom.
template <typename Piece, typename Chain>
static inline int skb_walk_range(const struct skbuff *skb, int offset, int len, Piece &&piece, Chain &&chain) {
  int start = (int)skb_headlen(skb), pos = 0, copy;
  if ((copy = start - offset) > 0) {
    if (copy > len) copy = len;
    piece(skb->data + offset, (unsigned int)copy, pos);
    if ((len -= copy) == 0) return 0;
    offset += copy;
    pos = copy;
  }
  const struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) {
    const struct frag_desc *f = &sh->frags[i];
    int end = start + (int)f->size;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      skb_frag_walk(f, (unsigned int)(offset - start), (unsigned int)copy, pos, piece);
      if ((len -= copy) == 0) return 0;
      offset += copy;
      pos += copy;
    }
    start = end;
  }
  for (struct skbuff *it = sh->frag_chain; it; it = it->next) {
    int end = start + (int)it->len;
    if ((copy = end - offset) > 0) {
      if (copy > len) copy = len;
      if (!chain(it, offset - start, copy, pos)) return len;
      if ((len -= copy) == 0) return 0;
      offset += copy;
      pos += copy;
    }
    start = end;
  }
  return len;
}
