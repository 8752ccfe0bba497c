// Packet extensions: the block of optional records (bridge-netfilter state,
// the IPsec security path) a buffer and its clones share, copied when one
// of them changes it.
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm_state.h"
#include "nolvo/bug.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Chunks of each extension's record.
constexpr u8 ext_chunks[SKB_EXT_NUM] = {
    sizeof(struct nf_bridge_state) / SKB_EXT_CHUNK,
    sizeof(struct secpath) / SKB_EXT_CHUNK,
};
static_assert(1 + 4 + 7 <= sizeof(skb_ext_block) / SKB_EXT_CHUNK, "every extension fits one block");

void *ext_record(struct skb_ext_block *ext, enum skb_ext_id id) { return (u8 *)ext + ext->offset[id] * SKB_EXT_CHUNK; }

struct secpath *ext_sec_path(struct skb_ext_block *ext) { return (struct secpath *)ext_record(ext, SKB_EXT_SEC_PATH); }

unsigned int sec_path_len(const struct secpath *sp) {
  return sp->len < 0 ? 0 : (unsigned int)sp->len > SEC_PATH_MAX ? SEC_PATH_MAX : (unsigned int)sp->len;
}

void sec_path_put_states(struct secpath *sp) {
  for (unsigned int i = 0; i < sec_path_len(sp); i++) xfrm_state_put(sp->xvec[i]);
}

// The block itself when this buffer holds the only reference, else a
// private copy (whose IPsec states gain a reference) with the old one released.
struct skb_ext_block *ext_maybe_cow(struct skb_ext_block *old, u8 old_active) {
  if (refcount_read(&old->refs) == 1) return old;
  auto *n = (struct skb_ext_block *)kmem_cache_alloc(skbuff_ext_cache, SKB_ATOMIC);
  if (!n) return nullptr;
  memcpy(n, old, (size_t)old->chunks * SKB_EXT_CHUNK);
  refcount_set(&n->refs, 1);
  if (old_active & (1u << SKB_EXT_SEC_PATH)) {
    struct secpath *sp = ext_sec_path(n);
    for (unsigned int i = 0; i < sec_path_len(sp); i++) xfrm_state_hold(sp->xvec[i]);
  } else if (n->offset[SKB_EXT_SEC_PATH]) {
    // A security path this buffer dropped while the block was shared: the
    // copy takes no reference on its states, so it must not list them.
    struct secpath *sp = ext_sec_path(n);
    sp->len = 0;
    sp->olen = 0;
  }
  __skb_ext_put(old);
  return n;
}

} // namespace

struct skb_ext_block *skb_ext_block_alloc(gfp_t flags) {
  auto *ext = (struct skb_ext_block *)kmem_cache_alloc(skbuff_ext_cache, flags);
  if (ext) {
    memset(ext->offset, 0, sizeof(ext->offset));
    ext->chunks = 1;
    ext->reserved = 0;
    refcount_set(&ext->refs, 1);
  }
  return ext;
}

void __skb_ext_put(struct skb_ext_block *ext) {
  // The only holder frees at once, without the atomic decrement.
  if (refcount_read(&ext->refs) != 1) {
    if (WARN_ON_ONCE(refcount_read(&ext->refs) == 0)) return;
    if (!refcount_dec_and_test(&ext->refs)) return;
  }
  if (ext->offset[SKB_EXT_SEC_PATH]) sec_path_put_states(ext_sec_path(ext));
  kmem_cache_free(skbuff_ext_cache, ext);
}

void *skb_ext_add(struct skbuff *skb, enum skb_ext_id id) {
  struct skb_ext_block *n;
  unsigned int newoff;
  if (skb->ext_active) {
    n = ext_maybe_cow(skb->ext, skb->ext_active);
    if (!n) return nullptr;
    // The buffer's reference is now on n, whatever happens next.
    skb->ext = n;
    if (n->offset[id]) goto set_active;
    newoff = n->chunks;
  } else {
    newoff = 1;
    n = skb_ext_block_alloc(SKB_ATOMIC);
    if (!n) return nullptr;
  }
  n->chunks = (u8)(newoff + ext_chunks[id]);
  n->offset[id] = (u8)newoff;
set_active:
  skb->ext = n;
  skb->ext_active |= (u8)(1u << id);
  return ext_record(n, id);
}

void __skb_ext_del(struct skbuff *skb, enum skb_ext_id id) {
  if (!(skb->ext_active & (1u << id))) return;
  struct skb_ext_block *ext = skb->ext;
  skb->ext_active &= (u8)~(1u << id);
  if (!skb->ext_active) {
    skb->ext = nullptr;
    __skb_ext_put(ext);
  } else if (id == SKB_EXT_SEC_PATH && refcount_read(&ext->refs) == 1) {
    struct secpath *sp = ext_sec_path(ext);
    sec_path_put_states(sp);
    sp->len = 0;
  }
}

void *skb_ext_set_only(struct skbuff *skb, enum skb_ext_id id, struct skb_ext_block *ext) {
  if (skb->ext_active) __skb_ext_put(skb->ext);
  memset(ext->offset, 0, sizeof(ext->offset));
  ext->chunks = (u8)(1 + ext_chunks[id]);
  ext->offset[id] = 1;
  skb->ext = ext;
  skb->ext_active = (u8)(1u << id);
  return ext_record(ext, id);
}

void *skb_ext_find(const struct skbuff *skb, enum skb_ext_id id) {
  if (!(skb->ext_active & (1u << id))) return nullptr;
  return ext_record(skb->ext, id);
}
