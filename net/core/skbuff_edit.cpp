// Socket buffers: clones, copies, and the operations that reshape a
// buffer in place (expand, pull, trim, pad, split, shift, coalesce,
// extract).
#include "net/skbuff.h"
#include "skbuff_internal.h"
#include "net/dst.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/zerocopy.h"
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// ---- zero-copy fragments -----------------------------------------------------------------------

int skb_orphan_frags(struct skbuff *skb, gfp_t gfp) {
  // Zero tells the caller that the fragments may gain another holder. A record with a different
  // callback sends the buffer through skb_copy_ubufs, and that result is passed on, so a nonzero
  // value means the buffer must not be shared.
  if (likely(!skb_zcopy(skb))) return 0;
  // The socket's own records travel with the pages; others copy them.
  struct zc_record *rec = skb_zc_record(skb);
  if (rec && rec->callback == sock_zerocopy_callback) return 0;
  return skb_copy_ubufs(skb, gfp);
}

// Adds the reference that a second shared-info record naming the same zero-copy record needs; a
// buffer without one is left alone.
void skb_zcopy_get(struct skbuff *skb) {
  if (struct zc_record *rec = skb_zc_record(skb)) refcount_inc(&rec->refs);
}

// ---- header fields --------------------------------------------------------------------------------

void skb_copy_header_fields(struct skbuff *n, const struct skbuff *old) {
  n->timestamp = old->timestamp;
  n->dev = old->dev;
  memcpy(n->control_block, old->control_block, sizeof(old->control_block));
  n->dst_ref = old->dst_ref;
  // A destination marked SKB_DST_NOREF is borrowed. The copied word carries the mark as well, so
  // neither buffer counts a reference; without the mark, the copy needs one of its own.
  if (old->dst_ref && !(old->dst_ref & SKB_DST_NOREF)) dst_hold(skb_dst(old));
  n->ext_active = old->ext_active;
  // The pointer is cleared first, so that a buffer with no active extension carries no stray
  // block. With one active, both buffers share the block and it gains a reference.
  n->ext = nullptr;
  if (old->ext_active) {
    n->ext = old->ext;
    skb_ext_get_ref(old->ext);
  }
  n->conntrack = old->conntrack;
  nf_conntrack_get(skb_nfct(old));
  n->queue_index = old->queue_index;
  // Fields that lie inside this block are copied as raw bytes and need no line of their own here.
  // A field placed outside it has to be copied by name.
  memcpy((u8 *)n + SKB_HEADER_BLOCK_START, (const u8 *)old + SKB_HEADER_BLOCK_START, SKB_HEADER_BLOCK_BYTES);
}

// Serves copies that have their own shared info, so the segmentation fields must be carried over
// too. A clone shares that record and needs only skb_copy_header_fields.
void skb_copy_header(struct skbuff *n, const struct skbuff *old) {
  skb_copy_header_fields(n, old);
  struct shinfo *to = skb_shinfo(n), *from = skb_shinfo(old);
  to->gso_size = from->gso_size;
  to->gso_segs = from->gso_segs;
  to->gso_type = from->gso_type;
}

// Header positions are kept as offsets from head, so they must follow when the same bytes move
// within the area. With off 32 a network offset of 78 becomes 110; a negative off moves them back.
void skb_headers_offset_update(struct skbuff *skb, int off) {
  // The checksum start and the MAC offset move only when they are in use. Shifting an unset MAC
  // offset could make it pass for a set one.
  if (skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_begin_off = (u16)(skb->csum_begin_off + off);
  if (skb_mac_header_was_set(skb)) skb->mac_off = (u16)(skb->mac_off + off);
  skb->network_off = (u16)(skb->network_off + off);
  skb->transport_off = (u16)(skb->transport_off + off);
  skb->inner_mac_off = (u16)(skb->inner_mac_off + off);
  skb->inner_network_off = (u16)(skb->inner_network_off + off);
  skb->inner_transport_off = (u16)(skb->inner_transport_off + off);
}

// ---- clones -------------------------------------------------------------------------------------------

// Makes `n` a second view of skb's data area.
static struct skbuff *skb_clone_into(struct skbuff *n, struct skbuff *skb) {
  n->next = nullptr;
  n->prev = nullptr;
  // The clone starts with no socket and no destructor, so the charge stays with the source and is
  // not given back twice.
  n->sk = nullptr;
  skb_copy_header_fields(n, skb);
  n->len = skb->len;
  n->paged_len = skb->paged_len;
  n->link_hdr_len = skb->link_hdr_len;
  // For a payload-only source the clone notes the headroom it has now. skb_ensure_writable later
  // lets it write in place as long as the write ends within that many bytes of head.
  n->clone_hdr_len = skb->payload_only ? (u16)skb_headroom(skb) : skb->clone_hdr_len;
  n->cloned = 1;
  n->payload_only = 0;
  n->peeked = 0;
  n->from_reserves = skb->from_reserves;
  n->head_is_frag = skb->head_is_frag;
  n->tail = skb->tail;
  n->end = skb->end;
  n->head = skb->head;
  n->data = skb->data;
  n->true_size = skb->true_size;
  n->destructor = nullptr;
  refcount_set(&n->refs, 1);
  // The shared info counts one more holder of the area, and both buffers carry the cloned mark.
  // pskb_expand_head ends the sharing for one buffer: it clears the mark and starts a count of 1
  // in the new area.
  atomic_inc(&skb_shinfo(skb)->data_refs);
  skb->cloned = 1;
  return n;
}

struct skbuff *skb_clone(struct skbuff *skb, gfp_t gfp) {
  // This comes before any allocation, so a failure here leaves nothing to undo.
  if (skb_orphan_frags(skb, gfp)) return nullptr;
  struct skbuff *n;
  struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
  // The first record of a pair has a second one beside it, and a pair count of 1 means that one is
  // free, so no allocation is needed. While the count is 2, a further clone comes from the cache.
  // The pair pointer is only followed once the state shows that the buffer belongs to a pair.
  if (skb->fclone_state == SKB_FCLONE_ORIG && refcount_read(&pair->fclone_refs) == 1) {
    n = &pair->second;
    refcount_set(&pair->fclone_refs, 2);
  } else {
    if (skb->from_reserves) gfp |= __GFP_MEMALLOC;
    n = (struct skbuff *)kmem_cache_alloc(skbuff_head_cache, gfp);
    if (!n) return nullptr;
    n->fclone_state = SKB_FCLONE_UNAVAILABLE;
  }
  return skb_clone_into(n, skb);
}

// Reuses the record dst for a clone of src. Its old header references and data area must go first,
// because skb_clone_into overwrites the pointers without releasing what they name.
struct skbuff *skb_morph(struct skbuff *dst, struct skbuff *src) {
  skb_release_head_state(dst);
  if (likely(dst->head)) skb_release_data(dst);
  return skb_clone_into(dst, src);
}

// A second shared-info record points at the same first link, so each buffer in the chain gains one
// reference. The buffers and their next pointers stay common to both.
void skb_clone_chain_refs(struct shinfo *sh) {
  for (struct skbuff *it = sh->frag_chain; it; it = it->next) skb_get(it);
}

// ---- copies ------------------------------------------------------------------------------------------------

static int rx_flag_for(const struct skbuff *skb) { return skb->from_reserves ? SKB_ALLOC_RX : 0; }

// Makes a linear copy: the old area's size plus paged_len leaves room for all paged bytes in the
// head. The copy starts at -headroom, so with 64 bytes of headroom and a length of 1500, 1564
// bytes are copied. The data keeps its distance from head, so the header offsets stay valid.
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t gfp) {
  int headroom = (int)skb_headroom(skb);
  unsigned int size = skb_end_offset(skb) + skb->paged_len;
  struct skbuff *n = __alloc_skb(size, gfp, rx_flag_for(skb), -1);
  if (!n) return nullptr;
  skb_reserve(n, headroom);
  skb_put(n, skb->len);
  BUG_ON(skb_copy_bits(skb, -headroom, n->head, headroom + (int)skb->len));
  skb_copy_header(n, skb);
  return n;
}

struct skbuff *skb_copy_expand(const struct skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp) {
  int oldheadroom = (int)skb_headroom(skb);
  struct skbuff *n = __alloc_skb((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp, rx_flag_for(skb), -1);
  if (!n) return nullptr;
  skb_reserve(n, newheadroom);
  skb_put(n, skb->len);
  // As much of the old headroom as fits, placed so the data starts at the new headroom.
  int head_copy_len = oldheadroom, head_copy_off = 0;
  // With 64 bytes of old headroom and 32 of new, the last 32 go to the start of the area. With 128
  // of new, all 64 go to head + 64. Either way the data begins at the new headroom.
  if (newheadroom <= head_copy_len)
    head_copy_len = newheadroom;
  else
    head_copy_off = newheadroom - head_copy_len;
  BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len));
  skb_copy_header(n, skb);
  // This must follow skb_copy_header, which brings offsets that fit the old layout. Going from 64
  // to 128 bytes of headroom adds 64; a smaller headroom gives a negative shift.
  skb_headers_offset_update(n, newheadroom - oldheadroom);
  return n;
}

// Copies only the head data and shares fragments and chained buffers by reference, so the headers
// can be changed privately without copying the payload.
struct skbuff *__pskb_copy_fclone(struct skbuff *skb, int headroom, gfp_t gfp, bool fclone) {
  unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
  int flags = rx_flag_for(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
  struct skbuff *n = __alloc_skb(size, gfp, flags, -1);
  if (!n) return nullptr;
  skb_reserve(n, headroom);
  skb_put(n, skb_headlen(skb));
  // At this point n->len is just the head length that skb_put added; the full totals are set only
  // after the copy.
  memcpy(n->data, skb->data, n->len);
  n->true_size += skb->paged_len;
  n->paged_len = skb->paged_len;
  n->len = skb->len;

  struct shinfo *from = skb_shinfo(skb), *to = skb_shinfo(n);
  if (from->nr_frags) {
    if (skb_orphan_frags(skb, gfp) || skb_zc_share(n, skb, gfp)) {
      kfree_skb(n);
      return nullptr;
    }
    for (unsigned int i = 0; i < from->nr_frags; i++) {
      to->frags[i] = from->frags[i];
      skb_frag_ref(skb, i);
    }
    to->nr_frags = from->nr_frags;
  }
  if (from->frag_chain) {
    to->frag_chain = from->frag_chain;
    skb_clone_chain_refs(to);
  }
  skb_copy_header(n, skb);
  return n;
}

// Returns a new buffer, and skb stays with the caller on success and on failure. Enough headroom
// leads to a copy of the head. Otherwise a clone gets a larger head: a wish for 128 with 64
// present makes delta 64.
struct skbuff *skb_realloc_headroom(struct skbuff *skb, unsigned int headroom) {
  int delta = (int)headroom - (int)skb_headroom(skb);
  if (delta <= 0) return __pskb_copy_fclone(skb, (int)skb_headroom(skb), SKB_ATOMIC, false);
  struct skbuff *n = skb_clone(skb, SKB_ATOMIC);
  if (n && pskb_expand_head(n, (int)skb_data_align((unsigned int)delta), 0, SKB_ATOMIC)) {
    kfree_skb(n);
    n = nullptr;
  }
  return n;
}

// ---- expanding the head ----------------------------------------------------------------------------------

// Takes the references a second copy of shinfo needs: pages, chained
// buffers and the zero-copy record.
static void skb_shinfo_take_refs(struct skbuff *skb) {
  struct shinfo *sh = skb_shinfo(skb);
  skb_zcopy_get(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) skb_frag_ref(skb, i);
  skb_clone_chain_refs(sh);
}

// Copies the shared-info record, up to the last fragment in use, to the
// end of the new head area `data` (`size` usable bytes) and lets go of the
// old area: the buffer's reference to it when it is shared (the pages,
// chained buffers and zero-copy record then gain the references the copy
// holds), the area itself otherwise.  -12, the new area freed, when shared
// zero-copy pages cannot be copied first.
static int skb_leave_area(struct skbuff *skb, u8 *data, unsigned int size, gfp_t gfp) {
  bool shared = skb_cloned(skb);
  if (shared && skb_orphan_frags(skb, gfp)) {
    kfree(data);
    return -12;
  }
  struct shinfo *old = skb_shinfo(skb);
  // Slots past nr_frags are not copied and hold whatever the allocation left there, so readers
  // have to stop at nr_frags.
  memcpy(data + size, old, __builtin_offsetof(shinfo, frags) + old->nr_frags * sizeof(frag_desc));
  if (shared) {
    // The new references must be taken before the old area is released. That release could
    // otherwise drop the last ones and free pages that the copied record still names.
    skb_shinfo_take_refs(skb);
    skb_release_data(skb);
  } else {
    // A sole owner's references move along with the copied bytes, so only the memory of the old
    // area is freed and no count changes.
    skb_head_free(skb, skb->head);
  }
  return 0;
}

// Accounting follows a changed head size only for buffers no socket charged.
static bool skb_truesize_free(const struct skbuff *skb) {
  return !skb->sk || skb->destructor == sock_edemux;
}

// Moves the head into a new area with nhead more bytes in front and ntail more behind; zero for
// both just yields a private copy. The caller must hold the only reference to the buffer. On
// success, saved pointers into the old head or its shared info are stale.
int pskb_expand_head(struct skbuff *skb, int nhead, int ntail, gfp_t gfp) {
  BUG_ON(nhead < 0);
  BUG_ON(skb_shared(skb));

  unsigned int osize = skb_end_offset(skb);
  unsigned int size = skb_data_align((unsigned int)((int)osize + nhead + ntail));
  u8 *data = (u8 *)skb_head_alloc_for(skb, size + SKB_SHINFO_SPACE, gfp, nullptr);
  if (!data) return -12;
  // The allocator may hand out more than was asked for, and the surplus becomes tailroom. The
  // shared info goes at data + size, so the size must be final before anything is written there.
  size = (unsigned int)ksize(data) - SKB_SHINFO_SPACE;

  memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
  if (skb_leave_area(skb, data, size, gfp)) return -12;

  // The shift covers the distance between the two areas plus nhead. Data that began 64 bytes into
  // the old head begins at 96 in the new one when nhead is 32.
  long off = (data + nhead) - skb->head;
  skb->head = data;
  skb->head_is_frag = 0;
  skb->data += off;
  skb->tail += off;
  skb->end = data + size;
  skb_headers_offset_update(skb, nhead);
  skb->cloned = 0;
  skb->payload_only = 0;
  skb->clone_hdr_len = 0;
  skb_shinfo(skb)->xdp_meta_len = 0;
  // The copied record still carries the holder count of the old area, while the new one has a
  // single holder.
  atomic_set(&skb_shinfo(skb)->data_refs, 1);

  if (skb_truesize_free(skb)) skb->true_size += size - osize;
  return 0;
}

// Drops the first `eat` bytes of the chain kept in `sh`: chained buffers
// wholly eaten are freed, and the one the count ends in is cut by
// cut(buffer, bytes, flags), after its clone has taken its place when it
// is shared.  0, -12, or -14 when the chain holds fewer bytes.
template <typename Cut>
static int chain_eat(struct shinfo *sh, unsigned int eat, gfp_t gfp, Cut &&cut) {
  // insp marks the first buffer that stays linked. With lengths 100, 200 and 300 and eat 150, the
  // first buffer is passed over, the second is cut by 50, and only then is the first freed.
  // Nothing is unlinked before the cut succeeds, so the links are unchanged on an error.
  struct skbuff *list = sh->frag_chain, *clone = nullptr, *insp = list;
  while (eat) {
    if (!list) {
      printk(KERN_ERR "skbuff: Not enough bytes to eat. Want %d\n", (int)eat);
      return -14;
    }
    if (list->len <= eat) {
      eat -= list->len;
      list = list->next;
      insp = list;
      continue;
    }
    if (skb_shared(list)) {
      clone = skb_clone(list, gfp);
      if (!clone) return -12;
      // Here insp points past the shared original, so the freeing loop drops this chain's
      // reference to it. Its other holders go on seeing the uncut bytes.
      insp = list->next;
      list = clone;
    } else {
      insp = list;
    }
    if (cut(list, eat, gfp)) {
      kfree_skb(clone);
      return -12;
    }
    break;
  }
  // Free the chained buffers wholly eaten; a clone takes the place of a shared one.
  while ((list = sh->frag_chain) != insp) {
    sh->frag_chain = list->next;
    kfree_skb(list);
  }
  if (clone) {
    clone->next = list;
    sh->frag_chain = clone;
  }
  return 0;
}

// ---- pulling paged data into the head ----------------------------------------------------------------------

u8 *__pskb_pull_tail(struct skbuff *skb, int delta) {
  // eat is the room missing behind tail: with 40 bytes free, a delta of 100 gives 60, and the head
  // grows by that plus SKB_PULL_SLACK. A cloned area is replaced even when there is room, because
  // the copy below writes into it.
  int eat = (int)((skb->tail + delta) - skb->end);
  if (eat > 0 || skb_cloned(skb)) {
    if (pskb_expand_head(skb, 0, eat > 0 ? eat + (int)SKB_PULL_SLACK : 0, SKB_ATOMIC)) return nullptr;
  }
  // The bytes are copied before any fragment or chained buffer holding them is let go. The caller
  // must not ask for more than the paged part holds.
  BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta));

  // Looked up only now, since the expansion above may have moved the shared info.
  struct shinfo *sh = skb_shinfo(skb);
  if (sh->frag_chain) {
    eat = delta;
    // A pull of 300 over fragments of 100 and 150 leaves 50 to take from the chain.
    for (unsigned int i = 0; i < sh->nr_frags && eat > 0; i++) eat -= (int)sh->frags[i].size;
    // The fragments hold fewer bytes than the pull: eat the rest from the chain.
    if (eat > 0 && chain_eat(sh, (unsigned int)eat, SKB_ATOMIC, [](struct skbuff *list, unsigned int n, gfp_t) {
          return pskb_pull(list, n) ? 0 : -12;
        }))
      return nullptr;
  }

  // Fully pulled fragments are released and the others close the gap. With fragments of 100 and
  // 200 and a delta of 150, the first goes, and the second moves to slot 0 with its offset raised
  // by 50 and its size cut to 150.
  eat = delta;
  unsigned int k = 0, nfrags = sh->nr_frags;
  bool keep_count = false;
  for (unsigned int i = 0; i < nfrags; i++) {
    int size = (int)sh->frags[i].size;
    if (size <= eat) {
      skb_frag_unref(skb, i);
      eat -= size;
      continue;
    }
    sh->frags[k] = sh->frags[i];
    if (eat) {
      sh->frags[k].offset += (u32)eat;
      sh->frags[k].size -= (u32)eat;
      eat = 0;
      if (i == 0) {
        // Nothing was dropped before it: every descriptor stays in place.
        keep_count = true;
        break;
      }
    }
    k++;
  }
  if (!keep_count) sh->nr_frags = (u8)k;

  // len does not change, because the bytes only move from the paged part into the head.
  skb->tail += delta;
  skb->paged_len -= (u32)delta;
  if (!skb->paged_len) skb_zcopy_complete(skb, false);
  return skb->tail;
}

// ---- trimming -------------------------------------------------------------------------------------------------------

static void skb_drop_list(struct skbuff **list) {
  kfree_skb_list(*list);
  *list = nullptr;
}

int ___pskb_trim(struct skbuff *skb, unsigned int len) {
  unsigned int offset = skb_headlen(skb);
  int err;
  // Trimming edits fragment sizes and counts in the shared info, so a cloned area is made private
  // first, and sh is read only afterwards.
  if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, SKB_ATOMIC))) return err;

  struct shinfo *sh = skb_shinfo(skb);
  unsigned int nfrags = sh->nr_frags, i = 0;
  bool done = false;
  if (offset >= len) {
    done = true;
  } else {
    // With a head of 100, fragments of 200 and 300 and len 250, the first fragment would end at
    // 300 and is cut to 150. i is then 1, so the second is released. A fragment ending exactly at
    // len keeps its size and still stops the search.
    for (; i < nfrags; i++) {
      unsigned int end = offset + sh->frags[i].size;
      if (end < len) {
        offset = end;
        continue;
      }
      sh->frags[i++].size = len - offset;
      done = true;
      break;
    }
  }
  if (done) {
    // The length ends in the head or in fragment i - 1: drop what follows.
    sh->nr_frags = (u8)i;
    for (; i < nfrags; i++) skb_frag_unref(skb, i);
    if (sh->frag_chain) skb_drop_list(&sh->frag_chain);
  } else {
    struct skbuff **fragp = &sh->frag_chain, *frag;
    for (; (frag = *fragp); fragp = &frag->next) {
      unsigned int end = offset + frag->len;
      // The loop may change this buffer's length or next pointer, which other holders would see,
      // so a clone takes over its place in the chain first.
      if (skb_shared(frag)) {
        struct skbuff *nfrag = skb_clone(frag, SKB_ATOMIC);
        if (unlikely(!nfrag)) return -12;
        nfrag->next = frag->next;
        kfree_skb(frag);
        frag = nfrag;
        *fragp = frag;
      }
      if (end < len) {
        offset = end;
        continue;
      }
      // A buffer ending exactly at len needs no cut, but those behind it are still dropped.
      if (end > len && (err = pskb_trim(frag, len - offset))) return err;
      if (frag->next) skb_drop_list(&frag->next);
      break;
    }
  }

  if (len > skb_headlen(skb)) {
    // Cutting a length of 600 to 250 removes 350 bytes, so a paged_len of 500 falls to 150.
    skb->paged_len -= skb->len - len;
    skb->len = len;
  } else {
    skb->paged_len = 0;
    __skb_set_length_linear(skb, len);
  }
  if (skb_truesize_free(skb)) skb_shrink_to_linear(skb);
  return 0;
}

// Pulls the remaining paged bytes into the head if they fit without a new area, then counts
// true_size from the head alone. If they do not fit or the area is cloned, it returns early,
// because true_size must go on covering the pages.
void skb_shrink_to_linear(struct skbuff *skb) {
  if (skb->paged_len) {
    if (skb->paged_len > skb_room_after_tail(skb) || skb_cloned(skb)) return;
    __pskb_pull_tail(skb, (int)skb->paged_len);
  }
  skb->true_size = skb_truesize(skb_end_offset(skb));
}

// ---- writing and padding ---------------------------------------------------------------------------------------------

int skb_ensure_writable(struct skbuff *skb, int write_len) {
  if (!pskb_may_pull(skb, (unsigned int)write_len)) return -12;
  if (!skb_cloned(skb)) return 0;
  // A payload-only clone may write its own header room in place.
  if (!skb_header_cloned(skb) && (int)skb_headroom(skb) + write_len <= (int)skb->clone_hdr_len) return 0;
  // The write reaches past the clone's own header room, as 80 bytes at headroom 64 do when
  // clone_hdr_len is 128, or there is no such room. Expanding by nothing gives a private head.
  return pskb_expand_head(skb, 0, 0, SKB_ATOMIC);
}

// Zeroes pad bytes behind the data without adding them to len, which is left to the caller. With
// free_on_error set, a failure also frees the buffer, so the caller must not touch it again.
int __skb_pad(struct skbuff *skb, int pad, bool free_on_error) {
  int err;
  if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
  }
  // The head must take in the paged bytes as well as the padding: 200 paged bytes and a pad of 20
  // with 100 bytes of room need 120 more.
  int ntail = (int)skb->paged_len + pad - (int)skb_room_after_tail(skb);
  if (ntail > 0 || skb_cloned(skb)) {
    err = pskb_expand_head(skb, 0, ntail, SKB_ATOMIC);
    if (unlikely(err)) goto fail;
  }
  // data + len is the end of the data only once all bytes lie in the head, so this has to come
  // before the zeroing.
  err = skb_linearize(skb);
  if (unlikely(err)) goto fail;
  memset(skb->data + skb->len, 0, (size_t)pad);
  return 0;
fail:
  if (free_on_error) kfree_skb(skb);
  return err;
}

// skb_put counts the new bytes in tail alone. When tail is a chained buffer, the totals of the
// buffer heading the chain must grow too, and there chained bytes count as paged.
u8 *pskb_put(struct skbuff *skb, struct skbuff *tail, int count) {
  if (tail != skb) {
    skb->paged_len += (u32)count;
    skb->len += (u32)count;
  }
  return skb_put(tail, (unsigned int)count);
}

// paged_len would include the chained buffers as well, while skb_cow_data wants just the fragments
// pulled into the head.
static unsigned int skb_frag_bytes(const struct skbuff *skb) {
  const struct shinfo *sh = skb_shinfo(skb);
  unsigned int n = 0;
  for (unsigned int i = 0; i < sh->nr_frags; i++) n += sh->frags[i].size;
  return n;
}

// Makes the data privately writable, with at least tailbits of room behind the last buffer. It
// returns the number of buffers, skb included, and hands that last one back in trailer. On -12,
// chained buffers already replaced stay linked in place of the old ones.
int skb_cow_data(struct skbuff *skb, int tailbits, struct skbuff **trailer) {
  // The fragments come into the head first.
  if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, (int)skb_frag_bytes(skb)))
    return -12;

  if (!skb_has_chain(skb)) {
    if (skb_tailroom(skb) < tailbits &&
        pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + (int)SKB_PULL_SLACK, SKB_ATOMIC))
      return -12;
    *trailer = skb;
    return 1;
  }

  int elt = 1;
  bool copyflag = false;
  struct skbuff **skb_p = &skb_shinfo(skb)->frag_chain, *skb1;
  while ((skb1 = *skb_p) != nullptr) {
    int ntail = 0;
    // From the first shared chained buffer on, every one is copied.
    if (skb_shared(skb1)) copyflag = true;
    // Only the last chained buffer needs room for the trailer. One with fragments or a chain of
    // its own gets extra room regardless, since the copy made below will be linear.
    if (!skb1->next && tailbits &&
        (skb_shinfo(skb1)->nr_frags || skb_has_chain(skb1) || skb_tailroom(skb1) < tailbits))
      ntail = tailbits + (int)SKB_PULL_SLACK;
    if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_chain(skb1)) {
      struct skbuff *skb2 = ntail == 0 ? skb_copy(skb1, SKB_ATOMIC)
                                       : skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, SKB_ATOMIC);
      if (unlikely(!skb2)) return -12;
      // The copy is charged to the same socket and takes over the link before the original is
      // released.
      if (skb1->sk) skb_set_owner_w(skb2, skb1->sk);
      skb2->next = skb1->next;
      *skb_p = skb2;
      kfree_skb(skb1);
      skb1 = skb2;
    }
    elt++;
    *trailer = skb1;
    skb_p = &skb1->next;
  }
  return elt;
}

// ---- splitting, shifting, coalescing -------------------------------------------------------------------------------------

void skb_split(struct skbuff *skb, struct skbuff *skb1, u32 len) {
  struct shinfo *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
  unsigned int pos = skb_headlen(skb);
  sh1->txflags |= sh->txflags & SKBTX_SHARED_FRAG;
  skb_zc_share(skb1, skb, 0);

  if (len < pos) {
    // Inside the head: the rest of the head and every fragment move.
    memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
    for (unsigned int i = 0; i < sh->nr_frags; i++) sh1->frags[i] = sh->frags[i];
    sh1->nr_frags = sh->nr_frags;
    sh->nr_frags = 0;
    skb1->paged_len = skb->paged_len;
    // skb_put has already counted the head bytes in skb1->len, so just the paged ones are added.
    skb1->len += skb1->paged_len;
    skb->paged_len = 0;
    __skb_set_length_linear(skb, len);
    return;
  }

  unsigned int nfrags = sh->nr_frags, k = 0;
  sh->nr_frags = 0;
  skb1->len = skb1->paged_len = skb->len - len;
  skb->len = len;
  skb->paged_len = len - pos;
  // With a head of 100, fragments of 200 and 300 and len 250, skb keeps 150 bytes of the first
  // fragment. skb1 gets its other 50 and the whole second one, 350 in all.
  for (unsigned int i = 0; i < nfrags; i++) {
    unsigned int size = sh->frags[i].size;
    if (pos + size > len) {
      sh1->frags[k] = sh->frags[i];
      if (pos < len) {
        // The fragment straddles the length: both keep a part of it.
        skb_frag_ref(skb, i);
        // Slot 0 is the right one: just one fragment can straddle the length, and it is the first
        // to move. Its page now has two descriptors, hence the added reference.
        sh1->frags[0].offset += len - pos;
        sh1->frags[0].size -= len - pos;
        sh->frags[i].size = len - pos;
        sh->nr_frags++;
      }
      k++;
    } else {
      sh->nr_frags++;
    }
    pos += size;
  }
  sh1->nr_frags = (u8)k;
}

// i is the slot a new fragment would take, so the comparison is with the one before it. A piece at
// offset 1000 continues a fragment of the same page with offset 0 and size 1000.
static bool skb_can_coalesce(const struct skbuff *skb, unsigned int i, const struct page *page, unsigned int off) {
  if (skb_zcopy(skb) || !i) return false;
  const struct frag_desc *f = &skb_shinfo(skb)->frags[i - 1];
  return page == f->page && off == f->offset + f->size;
}

// Unshares a data area without changing the buffer's accounting.
static int skb_prepare_for_shift(struct skbuff *skb) {
  if (!skb_cloned(skb)) return 0;
  unsigned int save = skb->true_size;
  int ret = pskb_expand_head(skb, 0, 0, SKB_ATOMIC);
  skb->true_size = save;
  return ret;
}

// Moves the first shiftlen bytes of skb's fragments to the end of tgt's. It returns shiftlen, or 0
// when no bytes were moved; there is no partial result. skb must have no head data.
int skb_shift_frags_to(struct skbuff *tgt, struct skbuff *skb, int shiftlen) {
  BUG_ON(skb_headlen(skb) != 0);
  BUG_ON(shiftlen < 0 || (unsigned int)shiftlen > skb->len);
  if (skb_zcopy(tgt) || skb_zcopy(skb)) return 0;

  struct shinfo *from_sh = skb_shinfo(skb);
  int todo = shiftlen, merge = -1;
  unsigned int from = 0, to = skb_shinfo(tgt)->nr_frags;
  struct frag_desc *fragfrom = &from_sh->frags[from];

  if (to && skb_can_coalesce(tgt, to, fragfrom->page, fragfrom->offset)) {
    // The merge is only noted here, not applied, because the loop below may still find the target
    // full and give up.
    merge = (int)to - 1;
    todo -= (int)fragfrom->size;
    if (todo < 0) {
      // The count fits in the first source fragment: only sizes change.
      if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt)) return 0;
      // Unsharing may have replaced either shared-info record, so fragment pointers taken earlier
      // have to be fetched again.
      fragfrom = &skb_shinfo(skb)->frags[from];
      struct frag_desc *fragto = &skb_shinfo(tgt)->frags[merge];
      fragto->size += (u32)shiftlen;
      fragfrom->size -= (u32)shiftlen;
      fragfrom->offset += (u32)shiftlen;
      goto done;
    }
    from++;
  }

  // A whole source that cannot fit is not worth unsharing.
  if ((unsigned int)shiftlen == skb->len && from_sh->nr_frags - from > MAX_SKB_FRAGS - to) return 0;
  if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt)) return 0;

  {
    struct shinfo *ssh = skb_shinfo(skb), *tsh = skb_shinfo(tgt);
    // Without a merge, shifting 1500 bytes out of two fragments of 1000 into a target with one
    // fragment copies the first descriptor and splits the second at 500. The target ends with
    // three fragments and the source with one of 500.
    while (todo > 0 && from < ssh->nr_frags) {
      // Nothing has to be undone here: whole descriptors were copied to slots beyond the target's
      // count, and neither count has changed yet.
      if (to == MAX_SKB_FRAGS) return 0;
      fragfrom = &ssh->frags[from];
      struct frag_desc *fragto = &tsh->frags[to];
      if (todo >= (int)fragfrom->size) {
        *fragto = *fragfrom;
        todo -= (int)fragfrom->size;
        from++;
        to++;
      } else {
        // A split page is named by both buffers and needs a second reference. Whole descriptors
        // carry theirs along.
        get_page(fragfrom->page);
        fragto->page = fragfrom->page;
        fragto->offset = fragfrom->offset;
        fragto->size = (u32)todo;
        fragfrom->offset += (u32)todo;
        fragfrom->size -= (u32)todo;
        todo = 0;
        to++;
        break;
      }
    }
    tsh->nr_frags = (u8)to;
    if (merge >= 0) {
      // The first source fragment continued the target's last one.
      tsh->frags[merge].size += ssh->frags[0].size;
      // The target's last descriptor now covers these bytes and has its own reference to the page,
      // so the source's is given back.
      put_page(ssh->frags[0].page);
    }
    unsigned int k = 0;
    while (from < ssh->nr_frags) ssh->frags[k++] = ssh->frags[from++];
    ssh->nr_frags = (u8)k;
    BUG_ON(todo > 0 && !ssh->nr_frags);
  }

done:
  tgt->ip_summed = CHECKSUM_PARTIAL;
  skb->ip_summed = CHECKSUM_PARTIAL;
  // Lengths and accounting move by the same amount, so the sums over both buffers stay as they
  // were.
  skb->len -= (u32)shiftlen;
  skb->paged_len -= (u32)shiftlen;
  skb->true_size -= (u32)shiftlen;
  tgt->len += (u32)shiftlen;
  tgt->paged_len += (u32)shiftlen;
  tgt->true_size += (u32)shiftlen;
  return shiftlen;
}

// Appends the bytes of from to to. On true the caller still has to dispose of from, and when
// fragstolen is set its head area has become a fragment of to and must not be freed with it.
bool skb_try_coalesce(struct skbuff *to, struct skbuff *from, bool *fragstolen, int *delta_truesize) {
  unsigned int len = from->len;
  int delta;
  *fragstolen = false;
  if (skb_cloned(to)) return false;

  if ((int)len <= skb_tailroom(to)) {
    if (len) BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), (int)len));
    *delta_truesize = 0;
    return true;
  }
  if (skb_has_chain(to) || skb_has_chain(from)) return false;
  if (skb_zcopy(to) || skb_zcopy(from)) return false;

  struct shinfo *tsh = skb_shinfo(to), *fsh = skb_shinfo(from);
  if (skb_headlen(from)) {
    // The head data takes a slot of its own, hence >= here, where the case without head data uses
    // >.
    if (tsh->nr_frags + fsh->nr_frags >= MAX_SKB_FRAGS) return false;
    if (!from->head_is_frag || skb_header_cloned(from)) return false;
    delta = (int)from->true_size - (int)SKB_RECORD_SPACE;
    // The source's head data becomes a fragment of the target.
    struct page *page = compound_head(virt_to_page(from->head));
    // The offset counts from the first page of a compound page, so it may be larger than a single
    // page.
    unsigned int offset = (unsigned int)(from->data - (u8 *)page_address(page));
    skb_fill_frag(to, tsh->nr_frags, page, offset, skb_headlen(from));
    tsh->nr_frags++;
    if (page_is_pfmemalloc(page)) to->from_reserves = 1;
    *fragstolen = true;
  } else {
    if (tsh->nr_frags + fsh->nr_frags > MAX_SKB_FRAGS) return false;
    // Only the fragments change hands here, so the cost of the source's record and head area is
    // left out of the amount passed on.
    delta = (int)from->true_size - (int)skb_truesize(skb_end_offset(from));
  }
  WARN_ON_ONCE(delta < (int)len);

  memcpy(tsh->frags + tsh->nr_frags, fsh->frags, fsh->nr_frags * sizeof(frag_desc));
  tsh->nr_frags = (u8)(tsh->nr_frags + fsh->nr_frags);
  // A sole owner gives up its descriptors together with their references. A cloned source must
  // keep its list for the other holders, so each page gains a reference instead.
  if (!skb_cloned(from))
    fsh->nr_frags = 0;
  else
    for (unsigned int i = 0; i < fsh->nr_frags; i++) skb_frag_ref(from, i);

  to->true_size += (u32)delta;
  to->len += len;
  to->paged_len += len;
  *delta_truesize = delta;
  return true;
}

// ---- extraction ----------------------------------------------------------------------------------------------------------

// Moves a buffer onto a new head area whose shinfo is already filled;
// the data starts at its very beginning.
static void skb_carve_switch(struct skbuff *skb, u8 *data, unsigned int size) {
  // tail is left to the callers: pskb_carve_head puts it behind the head bytes it kept, and
  // pskb_carve_paged at the start, since its head is empty.
  skb->head = data;
  skb->data = data;
  skb->head_is_frag = 0;
  skb->end = data + size;
  skb_headers_offset_update(skb, 0);
  skb->cloned = 0;
  skb->payload_only = 0;
  skb->clone_hdr_len = 0;
  atomic_set(&skb_shinfo(skb)->data_refs, 1);
}

// The new area is at least as large as the old one, so whatever remains of the head data fits.
// size is set only on success and must not be read after a null result.
static u8 *skb_carve_alloc(struct skbuff *skb, gfp_t gfp, unsigned int *size) {
  u8 *data = (u8 *)skb_head_alloc_for(skb, skb_data_align(skb_end_offset(skb)) + SKB_SHINFO_SPACE, gfp, nullptr);
  if (data) *size = (unsigned int)ksize(data) - SKB_SHINFO_SPACE;
  return data;
}

static int pskb_carve(struct skbuff *skb, unsigned int off, gfp_t gfp);

// The offset lies in the head data.
static int pskb_carve_head(struct skbuff *skb, unsigned int off, gfp_t gfp) {
  unsigned int size, headlen = skb_headlen(skb);
  u8 *data = skb_carve_alloc(skb, gfp, &size);
  if (!data) return -12;
  // The old headroom is not kept. With 200 head bytes and off 50, 150 bytes land at the start of
  // the area, tail goes to data + 150 and len drops by 50.
  memcpy(data, skb->data + off, headlen - off);
  if (skb_leave_area(skb, data, size, gfp)) return -12;
  skb->len -= off;
  skb_carve_switch(skb, data, size);
  skb->tail = data + (headlen - off);
  return 0;
}

// Drops the first `eat` bytes of a chain kept in `sh`.
static int pskb_carve_chain(struct shinfo *sh, unsigned int eat, gfp_t gfp) {
  return chain_eat(sh, eat, gfp, [](struct skbuff *list, unsigned int n, gfp_t g) {
    return pskb_carve(list, n, g) < 0 ? -12 : 0;
  });
}

// The offset lies in the paged part.
static int pskb_carve_paged(struct skbuff *skb, unsigned int off, gfp_t gfp) {
  unsigned int size, pos = skb_headlen(skb);
  u8 *data = skb_carve_alloc(skb, gfp, &size);
  if (!data) return -12;
  if (skb_orphan_frags(skb, gfp)) {
    kfree(data);
    return -12;
  }
  struct shinfo *old = skb_shinfo(skb), *nsh = (struct shinfo *)(data + size);
  // Just the fields in front of the fragment array are taken over; the loop below fills in the
  // descriptors that are kept.
  memcpy(nsh, old, __builtin_offsetof(shinfo, frags));
  unsigned int k = 0;
  for (unsigned int i = 0; i < old->nr_frags; i++) {
    unsigned int fsize = old->frags[i].size;
    // With a head of 100, fragments of 200 and 300 and off 350, the first fragment ends at 300 and
    // is left out. The second starts at 300 and is kept with its offset raised by 50 and its size
    // cut to 250.
    if (pos + fsize > off) {
      nsh->frags[k] = old->frags[i];
      if (pos < off) {
        nsh->frags[0].offset += off - pos;
        nsh->frags[0].size -= off - pos;
      }
      skb_frag_ref(skb, i);
      k++;
    }
    pos += fsize;
  }
  nsh->nr_frags = (u8)k;
  skb_clone_chain_refs(old);
  // With no fragment kept, pos is the end of the last one and off - pos is what the chain must
  // lose. The chained buffers were given a second reference just above, so chain_eat cuts a clone
  // and the old record's chain stays whole.
  if (k == 0 && pskb_carve_chain(nsh, off - pos, gfp)) {
    // No fragment was kept; the chain references go back.
    kfree_skb_list(nsh->frag_chain);
    kfree(data);
    return -12;
  }
  skb_zcopy_get(skb);
  // The new record holds its own references by now, so the old area can go together with the set
  // it held, including those on the fragments left out.
  skb_release_data(skb);
  skb->len -= off;
  skb->paged_len = skb->len;
  skb_carve_switch(skb, data, size);
  skb->tail = data;
  return 0;
}

static int pskb_carve(struct skbuff *skb, unsigned int off, gfp_t gfp) {
  unsigned int headlen = skb_headlen(skb);
  // An offset equal to the head length takes the paged route, since no head byte would remain.
  return off < headlen ? pskb_carve_head(skb, off, gfp) : pskb_carve_paged(skb, off, gfp);
}

// Returns a new buffer with to_copy bytes starting at off, while skb keeps its full data. The
// carve gives the clone a private area first, so the trim after it does not reach what skb sees.
struct skbuff *pskb_extract(struct skbuff *skb, int off, int to_copy, gfp_t gfp) {
  struct skbuff *clone = skb_clone(skb, gfp);
  if (!clone) return nullptr;
  if (pskb_carve(clone, (unsigned int)off, gfp) < 0 || pskb_trim(clone, (unsigned int)to_copy)) {
    kfree_skb(clone);
    return nullptr;
  }
  return clone;
}
