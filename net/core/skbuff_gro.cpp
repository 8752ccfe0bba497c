// Receive coalescing's merges: a newly received buffer joins the held
// packet of its flow, as page fragments when it can, else as a buffer on
// the held packet's chain.
#include "net/gro.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"

namespace {

// The largest packet a merge may build is below this.
constexpr u32 GRO_LEN_LIMIT = 65536;

struct skbuff *last_of(struct skbuff *p) {
  struct gro_cb *pcb = gro_cb_of(p);
  return pcb->chain_last ? pcb->chain_last : p;
}

// Links `skb` behind the held packet's chain and makes it the last one.
void chain_append(struct skbuff *p, struct skbuff *skb) {
  struct gro_cb *pcb = gro_cb_of(p);
  skb->next = nullptr;
  if (!pcb->chain_last || pcb->chain_last == p)
    skb_shinfo(p)->frag_chain = skb;
  else
    pcb->chain_last->next = skb;
  pcb->chain_last = skb;
}

} // namespace

int skb_gro_merge(struct skbuff *p, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb), *pcb = gro_cb_of(p);
  struct shinfo *skbinfo = skb_shinfo(skb);
  unsigned int offset = (unsigned int)cb->parse_off;
  unsigned int headlen = skb_headlen(skb);
  unsigned int len = skb->len - offset;
  struct skbuff *lp = last_of(p);
  struct shinfo *pinfo = skb_shinfo(lp);
  u32 delta_truesize;

  if (p->len + len >= GRO_LEN_LIMIT || cb->no_merge) return -E2BIG;

  if (headlen <= offset) {
    // The payload lies in the fragments: move their descriptors over.
    unsigned int i = skbinfo->nr_frags;
    unsigned int nr = pinfo->nr_frags + i;
    if (nr > MAX_SKB_FRAGS) goto merge;
    offset -= headlen;
    memcpy(&pinfo->frags[pinfo->nr_frags], skbinfo->frags, i * sizeof(struct frag_desc));
    pinfo->frags[pinfo->nr_frags].offset += offset;
    pinfo->frags[pinfo->nr_frags].size -= offset;
    pinfo->nr_frags = (u8)nr;
    skbinfo->nr_frags = 0;
    delta_truesize = skb->true_size - skb_truesize(skb_end_offset(skb));
    skb->true_size -= skb->paged_len;
    skb->len -= skb->paged_len;
    skb->paged_len = 0;
    cb->free_mode = 1;
    goto done;
  } else if (skb->head_is_frag) {
    // The head itself becomes a fragment, followed by the buffer's own.
    unsigned int nr = pinfo->nr_frags;
    if (nr + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS) goto merge;
    struct page *page = virt_to_page(skb->head);
    unsigned int first_offset = (unsigned int)(skb->data - (u8 *)lowmem_page_address(page)) + offset;
    skb_fill_frag(lp, nr, page, first_offset, headlen - offset);
    memcpy(&pinfo->frags[nr + 1], skbinfo->frags, skbinfo->nr_frags * sizeof(struct frag_desc));
    pinfo->nr_frags = (u8)(nr + 1 + skbinfo->nr_frags);
    skbinfo->nr_frags = 0;
    delta_truesize = skb->true_size - SKB_RECORD_SPACE;
    cb->free_mode = 2;
    goto done;
  }

merge:
  delta_truesize = skb->true_size;
  if (offset > headlen) {
    // The headers reach into the first fragment: cut them off there.
    unsigned int eat = offset - headlen;
    skbinfo->frags[0].offset += eat;
    skbinfo->frags[0].size -= eat;
    skb->paged_len -= eat;
    skb->len -= eat;
    offset = headlen;
  }
  __skb_pull(skb, offset);
  chain_append(p, skb);
  // Only the payload of a chained buffer is ever read again.
  skb->payload_only = 1;
  atomic_set(&skbinfo->data_refs, 1 + (1 << SKB_DATAREF_SHIFT));
  lp = p;

done:
  pcb->seg_count++;
  p->paged_len += len;
  p->true_size += delta_truesize;
  p->len += len;
  if (lp != p) {
    lp->paged_len += len;
    lp->true_size += delta_truesize;
    lp->len += len;
  }
  cb->maybe_same_flow = 1;
  return 0;
}

int skb_gro_chain(struct skbuff *p, struct skbuff *skb) {
  if (p->len + skb->len >= GRO_LEN_LIMIT) return -E2BIG;
  struct gro_cb *cb = gro_cb_of(skb), *pcb = gro_cb_of(p);
  chain_append(p, skb);
  skb_pull(skb, (unsigned int)cb->parse_off);
  pcb->seg_count++;
  p->paged_len += skb->len;
  p->true_size += skb->true_size;
  p->len += skb->len;
  cb->maybe_same_flow = 1;
  return 0;
}
