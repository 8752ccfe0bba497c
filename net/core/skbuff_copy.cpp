// Socket buffers: copying bytes in and out wherever they lie, sequential
// reads, and attaching pages as fragments.
#include "net/skbuff.h"
#include "skbuff_internal.h"
#include "skbuff_walk.h"
#include "nolvo/highmem.h"
#include "nolvo/page-flags.h"
#include "nolvo/errno.h"
#include "nolvo/scatterlist.h"
#include "nolvo/textsearch.h"
#include "nolvo/string.h"

// ---- copying ---------------------------------------------------------------------------------------

int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int len) {
  if (offset > (int)skb->len - len) return -14;
  u8 *dst = (u8 *)to;
  int left = skb_walk_range(
      skb, offset, len, [&](const u8 *p, unsigned int n, int pos) { memcpy(dst + pos, p, n); },
      [&](const struct skbuff *it, int off, int n, int pos) { return skb_copy_bits(it, off, dst + pos, n) == 0; });
  return left ? -14 : 0;
}

int skb_store_bits(struct skbuff *skb, int offset, const void *from, int len) {
  if (offset > (int)skb->len - len) return -14;
  const u8 *src = (const u8 *)from;
  int left = skb_walk_range(
      skb, offset, len, [&](const u8 *p, unsigned int n, int pos) { memcpy((u8 *)p, src + pos, n); },
      [&](const struct skbuff *it, int off, int n, int pos) {
        return skb_store_bits((struct skbuff *)it, off, src + pos, n) == 0;
      });
  return left ? -14 : 0;
}

// ---- sequential reads -----------------------------------------------------------------------------

void skb_prepare_seq_read(struct skbuff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st) {
  st->lower_offset = from;
  st->upper_offset = to;
  st->root_skb = st->cur_skb = skb;
  st->frag_idx = st->stepped_offset = 0;
  st->frag_data = nullptr;
  st->frag_page = nullptr;
}

static void seq_unmap(struct skb_seq_state *st) {
  if (!st->frag_data) return;
  kunmap_atomic(st->frag_data);
  st->frag_data = nullptr;
  st->frag_page = nullptr;
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st) {
  unsigned int abs_offset = consumed + st->lower_offset;
  if (unlikely(abs_offset >= st->upper_offset)) {
    seq_unmap(st);
    return 0;
  }
  for (;;) {
    struct skbuff *cur = st->cur_skb;
    unsigned int block_limit = skb_headlen(cur) + st->stepped_offset;
    if (abs_offset < block_limit && !st->frag_data) {
      *data = cur->data + (abs_offset - st->stepped_offset);
      return block_limit - abs_offset;
    }
    if (st->frag_idx == 0 && !st->frag_data) st->stepped_offset += skb_headlen(cur);

    struct shinfo *sh = skb_shinfo(cur);
    while (st->frag_idx < sh->nr_frags) {
      struct frag_desc *f = &sh->frags[st->frag_idx];
      block_limit = f->size + st->stepped_offset;
      if (abs_offset < block_limit) {
        unsigned int at = f->offset + (abs_offset - st->stepped_offset);
        unsigned int left = block_limit - abs_offset;
        if (!PageHighMem(f->page)) {
          // Low memory: the whole fragment is one mapped block.
          if (!st->frag_data) {
            st->frag_data = (u8 *)kmap_atomic(f->page);
            st->frag_page = f->page;
          }
          *data = st->frag_data + at;
          return left;
        }
        struct page *page = f->page + (at >> PAGE_SHIFT);
        if (st->frag_page != page) seq_unmap(st);
        if (!st->frag_data) {
          st->frag_data = (u8 *)kmap_atomic(page);
          st->frag_page = page;
        }
        at &= ~PAGE_MASK;
        *data = st->frag_data + at;
        return min(left, (unsigned int)PAGE_SIZE - at);
      }
      seq_unmap(st);
      st->frag_idx++;
      st->stepped_offset += f->size;
    }
    seq_unmap(st);

    if (st->root_skb == cur && skb_has_chain(cur))
      st->cur_skb = skb_chain_first(cur);
    else if (cur->next)
      st->cur_skb = cur->next;
    else
      return 0;
    st->frag_idx = 0;
  }
}

void skb_abort_seq_read(struct skb_seq_state *st) { seq_unmap(st); }

// ---- text search ---------------------------------------------------------------------------------

namespace {

unsigned int ts_next_block(unsigned int consumed, const u8 **text, struct ts_config *conf, struct ts_state *state) {
  return skb_seq_read(consumed, text, (struct skb_seq_state *)state->cb);
}

void ts_finish(struct ts_config *conf, struct ts_state *state) {
  skb_abort_seq_read((struct skb_seq_state *)state->cb);
}

} // namespace

unsigned int skb_find_text(struct skbuff *skb, unsigned int from, unsigned int to, struct ts_config *config) {
  struct ts_state state;
  static_assert(sizeof(struct skb_seq_state) <= sizeof(state.cb));
  // The configuration's callbacks read this buffer for this search only.
  auto *saved_next = config->get_next_block;
  auto *saved_finish = config->finish;
  config->get_next_block = ts_next_block;
  config->finish = ts_finish;
  skb_prepare_seq_read(skb, from, to, (struct skb_seq_state *)state.cb);
  state.offset = 0;
  unsigned int ret = config->ops->find(config, &state);
  config->finish(config, &state);
  config->get_next_block = saved_next;
  config->finish = saved_finish;
  // A match that runs past the range is outside it.
  if (ret == ~0u) return ret;
  unsigned int patlen = config->ops->get_pattern_len(config);
  return ret <= to - from && patlen <= to - from - ret ? ret : ~0u;
}

// ---- scatterlists ----------------------------------------------------------------------------------

namespace {

// Chains of buffers nest at most this deep.
constexpr unsigned int SGVEC_MAX_DEPTH = 24;

// Fills entries from sg on for len bytes from offset: their count or -EMSGSIZE.
int sgvec_fill(struct skbuff *skb, struct scatterlist *sg, int offset, int len, unsigned int depth) {
  if (depth >= SGVEC_MAX_DEPTH) return -EMSGSIZE;
  int start = (int)skb_headlen(skb), copy, elt = 0;
  if ((copy = start - offset) > 0) {
    if (copy > len) copy = len;
    const u8 *p = skb->data + offset;
    sg_set_page(sg, virt_to_page(p), (unsigned int)copy, (unsigned int)((unsigned long)p & (PAGE_SIZE - 1)));
    elt = 1;
    if ((len -= copy) == 0) return elt;
    offset += copy;
  }
  const struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) {
    const struct frag_desc *f = &sh->frags[i];
    int end = start + (int)f->size;
    if ((copy = end - offset) > 0) {
      // The table ends at an entry marked as the last.
      if (elt && sg_is_last(&sg[elt - 1])) return -EMSGSIZE;
      if (copy > len) copy = len;
      sg_set_page(&sg[elt], f->page, (unsigned int)copy, f->offset + (unsigned int)(offset - start));
      elt++;
      if ((len -= copy) == 0) return elt;
      offset += copy;
    }
    start = end;
  }
  for (struct skbuff *it = sh->frag_chain; it; it = it->next) {
    int end = start + (int)it->len;
    if ((copy = end - offset) > 0) {
      if (elt && sg_is_last(&sg[elt - 1])) return -EMSGSIZE;
      if (copy > len) copy = len;
      int n = sgvec_fill(it, sg + elt, offset - start, copy, depth + 1);
      if (n < 0) return n;
      elt += n;
      if ((len -= copy) == 0) return elt;
      offset += copy;
    }
    start = end;
  }
  // A range beyond the buffer.
  return len ? -EMSGSIZE : elt;
}

} // namespace

int skb_to_sgvec(struct skbuff *skb, struct scatterlist *sg, int offset, int len) {
  int n = sgvec_fill(skb, sg, offset, len, 0);
  if (n > 0) sg_mark_end(&sg[n - 1]);
  return n;
}

int skb_to_sgvec_nomark(struct skbuff *skb, struct scatterlist *sg, int offset, int len) {
  return sgvec_fill(skb, sg, offset, len, 0);
}

// ---- attaching pages -----------------------------------------------------------------------------------

int skb_append_pagefrags(struct skbuff *skb, struct page *page, int offset, size_t size) {
  struct shinfo *sh = skb_shinfo(skb);
  unsigned int i = sh->nr_frags;
  if (i && !skb_zcopy(skb)) {
    struct frag_desc *last = &sh->frags[i - 1];
    if (last->page == page && last->offset + last->size == (u32)offset) {
      last->size += (u32)size;
      return 0;
    }
  }
  if (i >= MAX_SKB_FRAGS) return -90;
  get_page(page);
  skb_fill_frag(skb, i, page, (unsigned int)offset, (unsigned int)size);
  sh->nr_frags = (u8)(i + 1);
  if (page_is_pfmemalloc(page)) skb->from_reserves = 1;
  return 0;
}

void skb_add_rx_frag(struct skbuff *skb, int i, struct page *page, int off, int size, unsigned int truesize) {
  skb_fill_frag(skb, (unsigned int)i, page, (unsigned int)off, (unsigned int)size);
  skb_shinfo(skb)->nr_frags = (u8)(i + 1);
  skb->len += (u32)size;
  skb->paged_len += (u32)size;
  skb->true_size += truesize;
}

void skb_coalesce_rx_frag(struct skbuff *skb, int i, int size, unsigned int truesize) {
  skb_shinfo(skb)->frags[i].size += (u32)size;
  skb->len += (u32)size;
  skb->paged_len += (u32)size;
  skb->true_size += truesize;
}
