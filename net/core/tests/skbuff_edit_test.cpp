// Socket buffers: clones, copies, head expansion, pulls, trims, padding,
// splitting, fragment shifting, coalescing and extraction.  Every case
// checks the packet's bytes and that records and pages come back.
#include "../skbuff_internal.h"
#include "skbuff_fixture.h"
#include "nolvo/page-flags.h"

namespace {

// A packet of 3320 bytes: 50 in the head (32 of headroom), fragments of
// 100 and 3000 bytes, a chain of a 70-byte linear buffer and one with 40
// head bytes and a 60-byte fragment.
constexpr unsigned int FX_LEN = 3320;
struct skbuff *fx_paged(void) {
  struct skbuff *skb = fx_linear(32, 50, 16);
  if (!skb || !fx_add_frag(skb, 10, 100) || !fx_add_frag(skb, 500, 3000)) return skb;
  fx_add_chain(skb, fx_linear(8, 70, 0, skb->len));
  struct skbuff *c2 = fx_linear(8, 40, 0, skb->len);
  if (c2) fx_add_frag(c2, 0, 60, false, skb->len);
  fx_add_chain(skb, c2);
  return skb;
}

unsigned int frag_bytes(const struct skbuff *skb) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < skb_frag_count(skb); i++) n += skb_shinfo(skb)->frags[i].size;
  return n;
}

// len = head data + fragments + chain, each chained buffer consistent too.
bool lengths_consistent(const struct skbuff *skb) {
  unsigned int chain = 0;
  for (struct skbuff *it = skb_chain_first(skb); it; it = it->next) {
    if (!lengths_consistent(it)) return false;
    chain += it->len;
  }
  return skb->len >= skb->paged_len && skb->paged_len == frag_bytes(skb) + chain &&
         skb->tail == skb->data + skb_headlen(skb) && skb->tail <= skb->end && skb->data >= skb->head;
}

// ---- clones and copies ----

void t_clone_and_expand(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = fx_paged();
  KT_ASSERT_TRUE(t, skb && skb->len == FX_LEN);
  struct page *p1 = skb_shinfo(skb)->frags[1].page;
  int p1_refs = page_count(p1);

  struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, c->head == skb->head && c->data == skb->data);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 2);
  KT_EXPECT_TRUE(t, c->sk == nullptr && c->destructor == nullptr && c->next == nullptr);
  KT_EXPECT_TRUE(t, fx_check(c));

  // Expanding the clone gives it a private head; the original keeps its view.
  u8 *old_head = skb->head;
  KT_ASSERT_EQ(t, pskb_expand_head(c, 64, 100, GFP_ATOMIC), 0);
  KT_EXPECT_TRUE(t, skb->head == old_head);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(c)->data_refs), 1);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 1);
  KT_EXPECT_FALSE(t, skb_cloned(c));
  KT_EXPECT_FALSE(t, skb_cloned(skb));
  KT_EXPECT_GE(t, skb_headroom(c), 96u);
  KT_EXPECT_GE(t, skb_room_after_tail(c), 116u);
  KT_EXPECT_EQ(t, page_count(p1), p1_refs + 1);
  KT_EXPECT_TRUE(t, fx_check(c) && fx_check(skb));
  KT_EXPECT_TRUE(t, lengths_consistent(c));
  kfree_skb(c);
  KT_EXPECT_EQ(t, page_count(p1), p1_refs);

  // Expanding an unshared buffer frees the old head and follows the size in true_size.
  unsigned int truesize = skb->true_size, osize = skb_end_offset(skb);
  skb->network_off = (u16)skb_headroom(skb);
  skb->mac_off = SKB_OFFSET_UNSET;
  KT_ASSERT_EQ(t, pskb_expand_head(skb, 128, 0, GFP_ATOMIC), 0);
  KT_EXPECT_EQ(t, skb->true_size, truesize + skb_end_offset(skb) - osize);
  KT_EXPECT_EQ(t, skb->network_off, (u16)skb_headroom(skb));
  KT_EXPECT_EQ(t, skb->mac_off, 0xffffu);
  KT_EXPECT_TRUE(t, fx_check(skb));
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_copies(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = fx_paged();
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->priority = 9;
  skb_shinfo(skb)->gso_size = 1400;
  skb->network_off = (u16)(skb_headroom(skb) + 4);

  // A full copy is linear with the same headroom.
  struct skbuff *c = skb_copy(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_FALSE(t, skb_is_nonlinear(c));
  KT_EXPECT_EQ(t, c->len, FX_LEN);
  KT_EXPECT_EQ(t, skb_headroom(c), skb_headroom(skb));
  KT_EXPECT_EQ(t, c->priority, 9u);
  KT_EXPECT_EQ(t, skb_shinfo(c)->gso_size, 1400u);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);

  // An expanding copy moves the offsets with the headroom.
  c = skb_copy_expand(skb, 100, 50, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, skb_headroom(c), 100u);
  KT_EXPECT_GE(t, skb_tailroom(c), 50);
  KT_EXPECT_EQ(t, c->network_off, 104u);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);
  c = skb_copy_expand(skb, 8, 0, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->network_off, 12u);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);

  // A head copy shares the fragments and the chain.
  struct page *p0 = skb_shinfo(skb)->frags[0].page;
  struct skbuff *first = skb_chain_first(skb);
  int refs = page_count(p0);
  c = pskb_copy(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, c->head != skb->head);
  KT_EXPECT_EQ(t, c->paged_len, skb->paged_len);
  KT_EXPECT_EQ(t, page_count(p0), refs + 1);
  KT_EXPECT_TRUE(t, skb_chain_first(c) == first);
  KT_EXPECT_EQ(t, refcount_read(&first->refs), 2u);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);
  KT_EXPECT_EQ(t, page_count(p0), refs);
  KT_EXPECT_EQ(t, refcount_read(&first->refs), 1u);

  // More headroom than there is: a clone expanded; less: a head copy.
  c = skb_realloc_headroom(skb, 200);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_GE(t, skb_headroom(c), 200u);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);
  c = skb_realloc_headroom(skb, 4);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, skb_headroom(c), skb_headroom(skb));
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);

  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_offsets(struct ktest *t) {
  struct skbuff *skb = fx_linear(64, 10, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->network_off = 70;
  skb->transport_off = 90;
  skb->inner_mac_off = 1;
  skb->csum_begin_off = 80;
  skb_headers_offset_update(skb, 16);
  KT_EXPECT_EQ(t, skb->mac_off, 0xffffu);
  KT_EXPECT_EQ(t, skb->network_off, 86u);
  KT_EXPECT_EQ(t, skb->transport_off, 106u);
  KT_EXPECT_EQ(t, skb->inner_mac_off, 17u);
  KT_EXPECT_EQ(t, skb->csum_begin_off, 80u);
  skb->mac_off = 50;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_headers_offset_update(skb, -8);
  KT_EXPECT_EQ(t, skb->mac_off, 42u);
  KT_EXPECT_EQ(t, skb->csum_begin_off, 72u);
  kfree_skb(skb);
}

// ---- pulls and trims ----

void t_pull_tail(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = fx_paged();
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct page *p0 = skb_shinfo(skb)->frags[0].page;
  get_page(p0);

  // Inside the first fragment: it shrinks at the front, the count stays.
  KT_ASSERT_TRUE(t, __pskb_pull_tail(skb, 30) != nullptr);
  KT_EXPECT_EQ(t, skb_headlen(skb), 80u);
  KT_EXPECT_EQ(t, skb_frag_count(skb), 2u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].size, 70u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].offset, 40u);
  KT_EXPECT_TRUE(t, fx_check(skb) && lengths_consistent(skb));

  // Past the first fragment: its page reference goes.
  KT_ASSERT_TRUE(t, pskb_may_pull(skb, 200));
  KT_EXPECT_EQ(t, skb_frag_count(skb), 1u);
  KT_EXPECT_EQ(t, page_count(p0), 1);
  KT_EXPECT_TRUE(t, fx_check(skb) && lengths_consistent(skb));

  // Into the chain: the first chained buffer is eaten whole, the second
  // in part (a clone of it while another holder shares it).
  struct skbuff *c2 = skb_chain_first(skb)->next;
  skb_get(c2);
  KT_ASSERT_TRUE(t, pskb_may_pull(skb, 50 + 100 + 3000 + 70 + 45));
  KT_EXPECT_EQ(t, skb_frag_count(skb), 0u);
  struct skbuff *head = skb_chain_first(skb);
  KT_ASSERT_TRUE(t, head != nullptr);
  KT_EXPECT_TRUE(t, head != c2);
  KT_EXPECT_EQ(t, head->len, 55u);
  KT_EXPECT_EQ(t, c2->len, 100u);
  KT_EXPECT_TRUE(t, fx_check(skb) && lengths_consistent(skb));
  kfree_skb(c2);

  // Exactly the paged part: nothing paged remains, zero-copy state goes.
  skb_shinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
  skb_shinfo(skb)->zc_arg = (void *)1;
  KT_ASSERT_TRUE(t, __pskb_pull_tail(skb, (int)skb->paged_len) != nullptr);
  KT_EXPECT_EQ(t, skb->paged_len, 0u);
  KT_EXPECT_TRUE(t, skb_chain_first(skb) == nullptr);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->txflags & SKBTX_ZEROCOPY_FRAG, 0u);
  KT_EXPECT_EQ(t, skb->len, FX_LEN);
  KT_EXPECT_TRUE(t, fx_check(skb));
  kfree_skb(skb);
  put_page(p0);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_trim(struct ktest *t) {
  fx_live before = fx_live::now();
  static const unsigned int lens[] = {0, 20, 50, 51, 150, 151, 3150, 3200, 3220, 3260, 3319};
  for (unsigned int len : lens) {
    struct skbuff *skb = fx_paged();
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct page *p1 = skb_shinfo(skb)->frags[1].page;
    get_page(p1);
    KT_ASSERT_EQ(t, pskb_trim(skb, len), 0);
    KT_EXPECT_EQ(t, skb->len, len);
    KT_EXPECT_TRUE(t, lengths_consistent(skb));
    KT_EXPECT_TRUE(t, fx_check(skb));
    if (len <= 50) {
      // Inside the head: every fragment and the chain go.
      KT_EXPECT_EQ(t, skb_frag_count(skb), 0u);
      KT_EXPECT_TRUE(t, skb_chain_first(skb) == nullptr);
      KT_EXPECT_EQ(t, page_count(p1), 1);
    }
    if (len > 150 && len <= 3150) KT_EXPECT_TRUE(t, skb_chain_first(skb) == nullptr);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, page_count(p1), 1);
    put_page(p1);
  }
  // A shared data area is unshared first; the other view is untouched.
  struct skbuff *skb = fx_paged();
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_ASSERT_EQ(t, pskb_trim(c, 120), 0);
  KT_EXPECT_EQ(t, c->len, 120u);
  KT_EXPECT_EQ(t, skb->len, FX_LEN);
  KT_EXPECT_TRUE(t, fx_check(skb) && fx_check(c));
  KT_EXPECT_TRUE(t, lengths_consistent(skb) && lengths_consistent(c));
  // A trim that leaves the paged part fitting the room pulls it in.
  KT_EXPECT_EQ(t, c->paged_len, 0u);
  KT_EXPECT_EQ(t, c->true_size, skb_end_offset(c) + 448);
  kfree_skb(c);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_writable_and_pad(struct ktest *t) {
  struct skbuff *skb = fx_paged();
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb_ensure_writable(skb, FX_LEN + 1), -12);
  struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  u8 *shared_head = c->head;
  KT_ASSERT_EQ(t, skb_ensure_writable(c, 120), 0);
  KT_EXPECT_GE(t, skb_headlen(c), 120u);
  KT_EXPECT_TRUE(t, c->head != shared_head);
  KT_EXPECT_FALSE(t, skb_cloned(c));
  KT_EXPECT_TRUE(t, fx_check(c) && fx_check(skb));
  kfree_skb(c);

  // Padding zeroes bytes after the data without counting them.
  KT_ASSERT_EQ(t, __skb_pad(skb, 40, false), 0);
  KT_EXPECT_EQ(t, skb->len, FX_LEN);
  KT_EXPECT_FALSE(t, skb_is_nonlinear(skb));
  KT_EXPECT_GE(t, skb_room_after_tail(skb), 40u);
  bool zero = true;
  for (unsigned int i = 0; i < 40; i++) zero &= skb->tail[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  KT_EXPECT_TRUE(t, fx_check(skb));
  kfree_skb(skb);

  skb = fx_linear(0, 10, 30);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memset(skb->tail, 0xaa, 20);
  KT_ASSERT_EQ(t, __skb_pad(skb, 20, false), 0);
  KT_EXPECT_EQ(t, skb->len, 10u);
  KT_EXPECT_EQ(t, skb->tail[19], 0u);
  kfree_skb(skb);
}

// ---- splitting, shifting, coalescing, extracting ----

void t_split(struct ktest *t) {
  static const unsigned int lens[] = {20, 60, 150, 170, 3150};
  for (unsigned int len : lens) {
    struct skbuff *skb = fx_linear(0, 50, 0);
    KT_ASSERT_TRUE(t, skb && fx_add_frag(skb, 10, 100) && fx_add_frag(skb, 0, 3000));
    struct skbuff *second = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, second != nullptr);
    struct page *p1 = skb_shinfo(skb)->frags[1].page;
    skb_split(skb, second, len);
    KT_EXPECT_EQ(t, skb->len, len);
    KT_EXPECT_EQ(t, second->len, 3150 - len);
    KT_EXPECT_TRUE(t, fx_check(skb));
    KT_EXPECT_TRUE(t, fx_check(second, len));
    KT_EXPECT_TRUE(t, lengths_consistent(skb) && lengths_consistent(second));
    // A fragment straddling the length is shared by both.
    if (len == 170) KT_EXPECT_EQ(t, page_count(p1), 2);
    kfree_skb(skb);
    kfree_skb(second);
  }
}

void t_shift_frags(struct ktest *t) {
  // The source holds no head data: two fragments, the first continuing
  // the target's last one in the same page.
  struct skbuff *tgt = fx_linear(0, 0, 0), *src = fx_linear(0, 0, 0);
  KT_ASSERT_TRUE(t, tgt && src && fx_add_frag(tgt, 0, 100));
  // The page is shared by both buffers' fragments and by this case.
  struct page *shared = skb_shinfo(tgt)->frags[0].page;
  get_page(shared);
  get_page(shared);
  fx_fill((u8 *)page_address(shared) + 100, 200, 100);
  skb_add_rx_frag(src, 0, shared, 100, 200, 4096);
  KT_ASSERT_TRUE(t, fx_add_frag(src, 0, 300, false, 100));

  // Part of the first source fragment: merged by size only.
  KT_EXPECT_EQ(t, skb_shift_frags_to(tgt, src, 50), 50);
  KT_EXPECT_EQ(t, skb_frag_count(tgt), 1u);
  KT_EXPECT_EQ(t, skb_shinfo(tgt)->frags[0].size, 150u);
  KT_EXPECT_EQ(t, tgt->len, 150u);
  KT_EXPECT_EQ(t, src->len, 450u);
  KT_EXPECT_EQ(t, tgt->ip_summed, CHECKSUM_PARTIAL);
  KT_EXPECT_TRUE(t, fx_check(tgt) && fx_check(src, 150));

  // The rest of it merges (dropping its page reference), then half the next moves.
  int refs = page_count(shared);
  KT_EXPECT_EQ(t, skb_shift_frags_to(tgt, src, 300), 300);
  KT_EXPECT_EQ(t, page_count(shared), refs - 1);
  KT_EXPECT_EQ(t, skb_frag_count(tgt), 2u);
  KT_EXPECT_EQ(t, tgt->len, 450u);
  KT_EXPECT_EQ(t, src->len, 150u);
  KT_EXPECT_TRUE(t, fx_check(tgt) && fx_check(src, 450));
  KT_EXPECT_TRUE(t, lengths_consistent(tgt) && lengths_consistent(src));
  kfree_skb(tgt);
  kfree_skb(src);
  put_page(shared);
}

void t_try_coalesce(struct ktest *t) {
  bool stolen;
  int delta = -1;
  // An empty source into a target without tailroom: nothing moves, delta 0.
  struct skbuff *to = fx_linear(0, 0, 0);
  KT_ASSERT_TRUE(t, to != nullptr);
  skb_put(to, skb_room_after_tail(to));
  struct skbuff *from = alloc_skb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, from != nullptr);
  KT_EXPECT_TRUE(t, skb_try_coalesce(to, from, &stolen, &delta));
  KT_EXPECT_EQ(t, delta, 0);
  KT_EXPECT_FALSE(t, stolen);
  kfree_skb(from);
  kfree_skb(to);

  // A page-fragment head becomes a fragment of the target.
  to = fx_linear(0, 100, 0);
  KT_ASSERT_TRUE(t, to != nullptr);
  skb_put(to, skb_room_after_tail(to) - 0);
  fx_fill(to->data, to->len, 0);
  unsigned int tlen = to->len;
  from = __netdev_alloc_skb(nullptr, 1000, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, from && from->head_is_frag);
  fx_fill(skb_put(from, 1000), 1000, tlen);
  KT_ASSERT_TRUE(t, fx_add_frag(from, 0, 500, false, tlen));
  unsigned int truesize = to->true_size, from_truesize = from->true_size;
  KT_EXPECT_TRUE(t, skb_try_coalesce(to, from, &stolen, &delta));
  KT_EXPECT_TRUE(t, stolen);
  KT_EXPECT_EQ(t, delta, (int)from_truesize - 192);
  KT_EXPECT_EQ(t, to->true_size, truesize + (unsigned int)delta);
  KT_EXPECT_EQ(t, skb_frag_count(to), 2u);
  KT_EXPECT_EQ(t, to->len, tlen + 1500);
  KT_EXPECT_TRUE(t, fx_check(to) && lengths_consistent(to));
  KT_EXPECT_EQ(t, skb_frag_count(from), 0u);
  kfree_skb_partial(from, stolen);
  KT_EXPECT_TRUE(t, fx_check(to));
  kfree_skb(to);

  // Chains are refused.
  to = fx_linear(0, 10, 0);
  from = fx_paged();
  KT_ASSERT_TRUE(t, to && from);
  skb_put(to, skb_room_after_tail(to));
  KT_EXPECT_FALSE(t, skb_try_coalesce(to, from, &stolen, &delta));
  kfree_skb(to);
  kfree_skb(from);
}

void t_extract(struct ktest *t) {
  fx_live before = fx_live::now();
  static const struct {
    int off, len;
  } cases[] = {{0, 10}, {20, 100}, {60, 1000}, {3100, 150}, {3160, 100}, {3240, 70}, {3250, 70}};
  for (const auto &c : cases) {
    struct skbuff *skb = fx_paged();
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct skbuff *x = pskb_extract(skb, c.off, c.len, GFP_ATOMIC);
    KT_ASSERT_TRUE(t, x != nullptr);
    KT_EXPECT_EQ(t, x->len, (unsigned int)c.len);
    KT_EXPECT_EQ(t, skb_headroom(x), 0u);
    KT_EXPECT_TRUE(t, fx_check(x, (unsigned int)c.off));
    KT_EXPECT_TRUE(t, lengths_consistent(x));
    KT_EXPECT_TRUE(t, fx_check(skb) && skb->len == FX_LEN);
    kfree_skb(x);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, fx_live::now().head, before.head);
  }
}

void t_cow_data(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = fx_paged(), *trailer = nullptr;
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct skbuff *c2 = skb_chain_first(skb)->next;
  int n = skb_cow_data(skb, 16, &trailer);
  KT_EXPECT_EQ(t, n, 3);
  KT_EXPECT_EQ(t, skb_frag_count(skb), 0u);
  // The last chained buffer had a fragment: it is a fresh copy with room.
  KT_ASSERT_TRUE(t, trailer != nullptr);
  KT_EXPECT_TRUE(t, trailer != c2);
  KT_EXPECT_GE(t, skb_tailroom(trailer), 16);
  KT_EXPECT_TRUE(t, skb_chain_first(skb)->next == trailer);
  KT_EXPECT_TRUE(t, fx_check(skb) && lengths_consistent(skb));
  u8 *room = pskb_put(skb, trailer, 16);
  KT_EXPECT_TRUE(t, room != nullptr);
  KT_EXPECT_EQ(t, skb->len, FX_LEN + 16);
  kfree_skb(skb);

  skb = fx_linear(0, 20, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb_cow_data(skb, 2000, &trailer), 1);
  KT_EXPECT_TRUE(t, trailer == skb);
  KT_EXPECT_GE(t, skb_tailroom(skb), 2000);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_morph(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *src = fx_paged(), *dst = fx_linear(0, 10, 0);
  KT_ASSERT_TRUE(t, src && dst);
  skb_morph(dst, src);
  KT_EXPECT_TRUE(t, dst->head == src->head);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(src)->data_refs), 2);
  KT_EXPECT_TRUE(t, fx_check(dst));
  kfree_skb(src);
  KT_EXPECT_TRUE(t, fx_check(dst));
  kfree_skb(dst);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

const struct ktest_case skbuff_edit_cases[] = {
    KTEST_CASE(t_clone_and_expand), KTEST_CASE(t_copies), KTEST_CASE(t_offsets),    KTEST_CASE(t_pull_tail),
    KTEST_CASE(t_trim),             KTEST_CASE(t_writable_and_pad), KTEST_CASE(t_split),
    KTEST_CASE(t_shift_frags),      KTEST_CASE(t_try_coalesce),     KTEST_CASE(t_extract),
    KTEST_CASE(t_cow_data),         KTEST_CASE(t_morph),
};

} // namespace

KTEST_SUITE(skbuff_edit, skbuff_edit_cases);
