// Receive coalescing's merges: payload moved as fragments, a page-fragment
// head turned into a fragment, buffers chained when the fragment slots run
// out, the 64-KiB limit, and the chain-only merge.  Every case checks the
// merged packet's bytes and lengths and that records come back.
#include "net/gro.h"
#include "skbuff_fixture.h"
#include "nolvo/errno.h"

namespace {

constexpr unsigned int HDR = 52;  // the headers each received buffer starts with

enum shape { IN_FRAGS, IN_FRAG_HEAD, IN_HEAD };

// A received buffer: HDR header bytes, then `payload` pattern bytes from
// `base` (in a fragment, in a page-fragment head, or in a plain head).
struct skbuff *rx_buffer(shape s, unsigned int payload, unsigned int base) {
  struct skbuff *skb;
  if (s == IN_FRAG_HEAD) {
    fx_caches();
    unsigned int size = skb_data_align(64 + HDR + payload) + SKB_SHINFO_SPACE;
    void *d = netdev_alloc_frag(size);
    if (!d) return nullptr;
    skb = build_skb(d, size);
    if (!skb) return nullptr;
    skb_reserve(skb, 64);
    memset(skb_put(skb, HDR), 0xee, HDR);
    fx_fill(skb_put(skb, payload), payload, base);
  } else {
    skb = fx_linear(64, 0, HDR + (s == IN_HEAD ? payload : 0));
    if (!skb) return nullptr;
    memset(skb_put(skb, HDR), 0xee, HDR);
    if (s == IN_HEAD) fx_fill(skb_put(skb, payload), payload, base);
    else if (!fx_add_frag(skb, 100, payload, false, base - HDR)) return skb;
  }
  memset(skb->control_block, 0, sizeof(skb->control_block));
  gro_cb_of(skb)->parse_off = (int)HDR;
  return skb;
}

// The held packet: its own headers pulled, payload bytes 0..payload.
struct skbuff *held(unsigned int payload) {
  struct skbuff *p = rx_buffer(IN_FRAGS, payload, 0);
  if (p) __skb_pull(p, HDR);
  return p;
}

bool payload_is_pattern(const struct skbuff *p) { return fx_check(p, 0, 0); }

void free_merged(struct skbuff *skb) {
  switch (gro_cb_of(skb)->free_mode) {
  case 2: kfree_skb_partial(skb, true); break;
  default: kfree_skb(skb); break;
  }
}

// One buffer merged into a held packet, for each way the payload can move.
void t_merge_forms(struct ktest *t) {
  struct row {
    const char *name;
    shape s;
    unsigned int held_frags;  // extra fragments the held packet already has
    int free_mode;
    bool chained;
    unsigned int held_nr_frags_after;
  } rows[] = {
      {"payload in fragments", IN_FRAGS, 0, 1, false, 2},
      {"payload in a page-fragment head", IN_FRAG_HEAD, 0, 2, false, 2},
      {"payload in a plain head", IN_HEAD, 0, 0, true, 1},
      {"fragment slots full", IN_FRAGS, 16, 0, true, 17},
      {"one slot left for a head and no fragment", IN_FRAG_HEAD, 15, 2, false, 17},
      {"no slot for the head", IN_FRAG_HEAD, 16, 0, true, 17},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    fx_live before = fx_live::now();
    struct skbuff *p = held(1448);
    KT_ASSERT_TRUE(t, p != nullptr);
    for (unsigned int i = 0; i < r.held_frags; i++) KT_ASSERT_TRUE(t, fx_add_frag(p, 0, 8, false, 0));
    // Re-pattern: the held payload is 1448 + 8 × n bytes of the pattern.
    unsigned int held_len = p->len;
    KT_ASSERT_TRUE(t, payload_is_pattern(p));
    u32 held_true = p->true_size;
    struct skbuff *skb = rx_buffer(r.s, 1448, held_len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u32 skb_true = skb->true_size;
    u32 skb_end = skb_end_offset(skb);

    KT_EXPECT_EQ(t, skb_gro_merge(p, skb), 0);
    KT_EXPECT_EQ(t, p->len, held_len + 1448);
    KT_EXPECT_EQ(t, p->paged_len, p->len - skb_headlen(p));
    KT_EXPECT_TRUE(t, payload_is_pattern(p));
    KT_EXPECT_EQ(t, (int)gro_cb_of(skb)->free_mode, r.free_mode);
    KT_EXPECT_EQ(t, (int)gro_cb_of(p)->seg_count, 1);
    KT_EXPECT_EQ(t, (int)gro_cb_of(skb)->maybe_same_flow, 1);
    KT_EXPECT_EQ(t, (unsigned int)skb_frag_count(p), r.held_nr_frags_after);
    KT_EXPECT_EQ(t, skb_chain_first(p) == skb, r.chained);
    u32 delta = r.chained ? skb_true : r.free_mode == 2 ? skb_true - SKB_RECORD_SPACE
                                                         : skb_true - skb_truesize(skb_end);
    KT_EXPECT_EQ(t, p->true_size, held_true + delta);
    if (r.chained) {
      KT_EXPECT_EQ(t, skb->len, 1448u);
      KT_EXPECT_EQ(t, (int)skb->payload_only, 1);
      KT_EXPECT_TRUE(t, gro_cb_of(p)->chain_last == skb);
    } else {
      free_merged(skb);
      KT_EXPECT_TRUE(t, payload_is_pattern(p));
    }
    kfree_skb(p);
    KT_EXPECT_EQ(t, fx_live::now().head, before.head);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// Into a chained last piece: its fragments and lengths grow with the held packet's.
void t_merge_into_chained_piece(struct ktest *t) {
  struct skbuff *p = held(1000);
  KT_ASSERT_TRUE(t, p != nullptr);
  struct skbuff *a = rx_buffer(IN_HEAD, 1000, 1000);
  KT_ASSERT_EQ(t, skb_gro_merge(p, a), 0);
  struct skbuff *b = rx_buffer(IN_FRAGS, 1000, 2000);
  KT_ASSERT_EQ(t, skb_gro_merge(p, b), 0);
  KT_EXPECT_EQ(t, p->len, 3000u);
  KT_EXPECT_EQ(t, a->len, 2000u);
  KT_EXPECT_EQ(t, (unsigned int)skb_frag_count(a), 1u);
  KT_EXPECT_EQ(t, (int)gro_cb_of(p)->seg_count, 2);
  KT_EXPECT_TRUE(t, payload_is_pattern(p));
  free_merged(b);
  kfree_skb(p);
}

// Headers that reach into the first fragment are cut off it when the buffer is chained.
void t_headers_in_first_fragment(struct ktest *t) {
  struct skbuff *p = held(100);
  KT_ASSERT_TRUE(t, p != nullptr);
  for (int i = 0; i < 16; i++) KT_ASSERT_TRUE(t, fx_add_frag(p, 0, 8, false, 0));
  unsigned int held_len = p->len;
  struct skbuff *skb = rx_buffer(IN_FRAGS, 500, held_len - 20);
  KT_ASSERT_TRUE(t, skb != nullptr);
  gro_cb_of(skb)->parse_off = (int)HDR + 20;
  KT_ASSERT_EQ(t, skb_gro_merge(p, skb), 0);
  KT_EXPECT_EQ(t, p->len, held_len + 480);
  KT_EXPECT_EQ(t, skb->len, 480u);
  KT_EXPECT_EQ(t, skb_headlen(skb), 0u);
  KT_EXPECT_TRUE(t, payload_is_pattern(p));
  kfree_skb(p);
}

// The merged packet stays below 64 KiB: the payload counts for the
// fragment merge, the whole buffer for the chain-only one.  A buffer marked
// not to merge is refused by the fragment merge.
void t_size_limit(struct ktest *t) {
  struct row {
    unsigned int held_len, payload;
    bool no_merge;
    int want_merge, want_list;
  } rows[] = {
      {65000, 600, false, -E2BIG, -E2BIG},
      {64535, 1001, false, -E2BIG, -E2BIG},  // 65536
      {64535, 1000, false, 0, -E2BIG},       // 65535 of payload; 65587 with the headers
      {64484, 1000, false, 0, -E2BIG},
      {64483, 1000, false, 0, 0},            // 65535 with the headers
      {1000, 100, true, -E2BIG, 0},
  };
  for (const row &r : rows) {
    for (int list = 0; list < 2; list++) {
      int failures = t->failures;
      struct skbuff *p = held(100);
      KT_ASSERT_TRUE(t, p != nullptr);
      unsigned int real = p->len;
      p->len = r.held_len;  // only the length is looked at before merging
      struct skbuff *skb = rx_buffer(IN_FRAGS, r.payload, 0);
      KT_ASSERT_TRUE(t, skb != nullptr);
      gro_cb_of(skb)->no_merge = r.no_merge;
      if (list) gro_cb_of(skb)->parse_off = 0;
      int got = list ? skb_gro_chain(p, skb) : skb_gro_merge(p, skb);
      KT_EXPECT_EQ(t, got, list ? r.want_list : r.want_merge);
      if (got) {
        KT_EXPECT_EQ(t, p->len, r.held_len);
        KT_EXPECT_EQ(t, (unsigned int)skb_frag_count(skb), 1u);
        KT_EXPECT_TRUE(t, skb_chain_first(p) == nullptr);
        KT_EXPECT_EQ(t, (unsigned int)skb_frag_count(p), 1u);
        kfree_skb(skb);
      } else {
        KT_EXPECT_EQ(t, p->len, r.held_len + (list ? HDR : 0) + r.payload);
        if (!list) free_merged(skb);
      }
      p->len = p->len - r.held_len + real;
      kfree_skb(p);
      if (t->failures != failures) ktest_note("held %u, payload %u, %s", r.held_len, r.payload, list ? "chain" : "merge");
    }
  }
}

// The chain-only merge: each buffer joins the chain with its headers pulled.
void t_chain_merge(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *p = held(1448);
  KT_ASSERT_TRUE(t, p != nullptr);
  unsigned int true0 = p->true_size;
  struct skbuff *a = rx_buffer(IN_HEAD, 1448, 1448), *b = rx_buffer(IN_FRAGS, 1448, 2896);
  KT_ASSERT_TRUE(t, a && b);
  unsigned int ta = a->true_size, tb = b->true_size;
  KT_EXPECT_EQ(t, skb_gro_chain(p, a), 0);
  KT_EXPECT_EQ(t, skb_gro_chain(p, b), 0);
  KT_EXPECT_TRUE(t, skb_chain_first(p) == a && a->next == b && b->next == nullptr);
  KT_EXPECT_TRUE(t, gro_cb_of(p)->chain_last == b);
  KT_EXPECT_EQ(t, (int)gro_cb_of(p)->seg_count, 2);
  KT_EXPECT_EQ(t, a->len, 1448u);
  KT_EXPECT_EQ(t, b->len, 1448u);
  KT_EXPECT_EQ(t, p->len, 3u * 1448);
  KT_EXPECT_EQ(t, p->true_size, true0 + ta + tb);
  KT_EXPECT_TRUE(t, gro_cb_of(a)->maybe_same_flow && gro_cb_of(b)->maybe_same_flow);
  KT_EXPECT_TRUE(t, payload_is_pattern(p));
  kfree_skb(p);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

const struct ktest_case skbuff_gro_cases[] = {
    KTEST_CASE(t_merge_forms),    KTEST_CASE(t_merge_into_chained_piece), KTEST_CASE(t_headers_in_first_fragment),
    KTEST_CASE(t_size_limit),     KTEST_CASE(t_chain_merge),
};

} // namespace

KTEST_SUITE(skbuff_gro, skbuff_gro_cases);
