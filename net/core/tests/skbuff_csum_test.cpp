// Socket buffers: queues, checksums over head, fragments and chain
// against one flat csum_partial, the checksum states, checksum set-up of
// untrusted packets, copying and sequential reads, text search over a
// buffer and scatterlists of its pieces.  The "1G" set-up puts fragments in
// high memory.
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "skbuff_fixture.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rbtree.h"
#include "nolvo/scatterlist.h"
#include "nolvo/textsearch.h"

namespace {

// ---- queues ----

void t_queue_ops(struct ktest *t) {
  fx_caches();
  fx_live before = fx_live::now();
  struct skb_queue q;
  skb_queue_head_init(&q);
  KT_EXPECT_TRUE(t, skb_queue_empty(&q));
  KT_EXPECT_TRUE(t, skb_dequeue(&q) == nullptr);
  KT_EXPECT_TRUE(t, skb_dequeue_tail(&q) == nullptr);

  struct skbuff *s[4];
  for (auto &x : s) {
    x = alloc_skb(16, GFP_KERNEL);
    KT_ASSERT_TRUE(t, x != nullptr);
  }
  skb_queue_tail(&q, s[1]);
  skb_queue_head(&q, s[0]);
  skb_queue_tail(&q, s[3]);
  skb_append(s[1], s[2], &q);
  KT_EXPECT_EQ(t, skb_queue_len(&q), 4u);
  struct skbuff *it;
  unsigned int i = 0;
  bool order = true;
  skb_queue_walk(&q, it) order &= it == s[i++];
  KT_EXPECT_TRUE(t, order);
  KT_EXPECT_TRUE(t, skb_peek(&q) == s[0] && skb_peek_tail(&q) == s[3]);

  skb_unlink(s[2], &q);
  KT_EXPECT_TRUE(t, s[2]->next == nullptr && s[2]->prev == nullptr);
  KT_EXPECT_EQ(t, skb_queue_len(&q), 3u);
  KT_EXPECT_TRUE(t, s[1]->next == s[3] && s[3]->prev == s[1]);
  struct skbuff *last = skb_dequeue_tail(&q);
  KT_EXPECT_TRUE(t, last == s[3] && last->next == nullptr);
  struct skbuff *first = skb_dequeue(&q);
  KT_EXPECT_TRUE(t, first == s[0] && first->prev == nullptr);
  KT_EXPECT_EQ(t, skb_queue_len(&q), 1u);
  kfree_skb(s[0]);
  kfree_skb(s[2]);
  kfree_skb(s[3]);
  skb_queue_tail(&q, alloc_skb(8, GFP_KERNEL));
  skb_queue_purge(&q);
  KT_EXPECT_TRUE(t, skb_queue_empty(&q));
  KT_EXPECT_EQ(t, skb_queue_len(&q), 0u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);

  // A tree queue: every buffer freed, their true sizes summed.
  struct rb_tree_root root = RB_ROOT;
  struct rb_tree_node *parent = nullptr, **link = &root.node;
  unsigned int sum = 0;
  for (unsigned int n = 0; n < 5; n++) {
    struct skbuff *skb = alloc_skb(100 * n, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    sum += skb->true_size;
    rb_link_node(&skb->tree_node, parent, link);
    rb_insert_color(&skb->tree_node, &root);
    parent = &skb->tree_node;
    link = &parent->right;
  }
  KT_EXPECT_EQ(t, skb_rbtree_free_all(&root), sum);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

// ---- checksums ----

// A packet with odd pieces: 13 head bytes, fragments of 7 bytes, one
// crossing a page boundary and one of 1 byte, then a chain with a head
// and a fragment of its own.
struct skbuff *odd_packet(bool high) {
  struct skbuff *skb = fx_linear(16, 13, 0);
  if (!skb || !fx_add_frag(skb, 1, 7, high) || !fx_add_frag(skb, 4000, 300, high) ||
      !fx_add_frag(skb, 5, 1, high))
    return skb;
  struct skbuff *c = fx_linear(0, 9, 0, skb->len);
  if (c) fx_add_frag(c, 3, 33, high, skb->len);
  fx_add_chain(skb, c);
  return skb;
}

void checksums_over(struct ktest *t, bool high) {
  struct skbuff *skb = odd_packet(high);
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int len = skb->len;
  KT_ASSERT_EQ(t, len, 13u + 7 + 300 + 1 + 9 + 33);
  static u8 flat[512], copy[512];
  fx_fill(flat, len, 0);
  static const struct {
    unsigned int off, n;
  } ranges[] = {{0, 363}, {1, 362}, {12, 10}, {13, 7}, {14, 300}, {19, 302}, {320, 1}, {321, 20}, {325, 38}, {3, 0}};
  for (const auto &r : ranges) {
    __wsum want = csum_partial(flat + r.off, (int)r.n, 0x1234);
    __wsum got = skb_checksum(skb, (int)r.off, (int)r.n, 0x1234);
    KT_EXPECT_EQ(t, csum_fold(got), csum_fold(want));
    memset(copy, 0, sizeof(copy));
    __wsum copied = skb_copy_and_csum_bits(skb, (int)r.off, copy, (int)r.n);
    KT_EXPECT_EQ(t, csum_fold(copied), csum_fold(csum_partial(flat + r.off, (int)r.n, 0)));
    KT_EXPECT_MEMEQ(t, copy, flat + r.off, r.n);
  }
  kfree_skb(skb);
}

void seq_read_over(struct ktest *t, bool high);

void t_checksum_pieces(struct ktest *t) { checksums_over(t, false); }

void t_checksum_highmem(struct ktest *t) {
  struct page *probe = alloc_page(GFP_HIGHUSER);
  KT_ASSERT_TRUE(t, probe != nullptr);
  bool high = PageHighMem(probe);
  __free_page(probe);
  if (!high) {
    ktest_note("no high memory in this set-up");
    return;
  }
  checksums_over(t, true);
  seq_read_over(t, true);
}

void t_checksum_complete(struct ktest *t) {
  struct skbuff *skb = odd_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // Make the packet check: two bytes that cancel the sum, at an odd
  // position (321, before the chain), so stored byte-swapped.
  __sum16 fix = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 2, false, 0));
  u8 *word = (u8 *)page_address(skb_shinfo(skb)->frags[3].page);
  word[0] = (u8)(fix >> 8);
  word[1] = (u8)fix;
  KT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)), 0u);

  // Shared: the result, but no field changes.
  skb_get(skb);
  skb->ip_summed = CHECKSUM_NONE;
  KT_EXPECT_EQ(t, __skb_checksum_complete(skb), 0u);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
  KT_EXPECT_EQ(t, skb->csum_verified, 0u);
  kfree_skb(skb);

  KT_EXPECT_EQ(t, __skb_checksum_complete(skb), 0u);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_COMPLETE);
  KT_EXPECT_EQ(t, skb->csum_complete_sw, 1u);
  KT_EXPECT_EQ(t, skb->csum_verified, 1u);
  KT_EXPECT_EQ(t, skb->csum, skb_checksum(skb, 0, (int)skb->len, 0));

  // Over the first bytes, starting from `csum`: only the verdict is kept.
  skb->csum_verified = 0;
  skb->csum = csum_sub(0, skb_checksum(skb, 0, 100, 0));
  KT_EXPECT_EQ(t, __skb_checksum_complete_head(skb, 100), 0u);
  KT_EXPECT_EQ(t, skb->csum_verified, 1u);
  KT_EXPECT_NE(t, __skb_checksum_complete_head(skb, 101), 0u);
  KT_EXPECT_EQ(t, skb->csum_verified, 0u);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_COMPLETE);

  // A device sum that was wrong although the data checks: reported.
  static struct net_device dev = {.name = "ktest1", .ifindex = 3};
  skb->dev = &dev;
  skb->csum_complete_sw = 0;
  skb->csum = 0x5555;
  static ktest_capture_buffer<32768> cap;
  cap.start();
  __sum16 r = __skb_checksum_complete(skb);
  cap.stop();
  KT_EXPECT_NE(t, r, 0u);
  KT_EXPECT_FALSE(t, cap.has("hw csum failure"));
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum_complete_sw = 0;
  skb->csum = 0;
  cap.start();
  r = __skb_checksum_complete(skb);
  cap.stop();
  KT_EXPECT_EQ(t, r, 0u);
  KT_EXPECT_TRUE(t, cap.has("ktest1: hw csum failure"));
  skb->dev = nullptr;
  kfree_skb(skb);
}

void t_partial_csum_set(struct ktest *t) {
  struct skbuff *skb = fx_linear(10, 40, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ktest_capture_buffer<1024> cap;
  cap.start();
  bool ok = skb_partial_csum_set(skb, 30, 9);
  cap.stop();
  KT_EXPECT_FALSE(t, ok);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
  KT_EXPECT_TRUE(t, cap.has("skbuff: bad partial csum: csum=30/9 headroom=10 headlen=40\n"));
  KT_EXPECT_TRUE(t, skb_partial_csum_set(skb, 30, 8));
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
  KT_EXPECT_EQ(t, skb->csum_begin_off, 40u);
  KT_EXPECT_EQ(t, skb->csum_field_off, 8u);
  KT_EXPECT_EQ(t, skb->transport_off, 40u);
  KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 30);

  // The software fill of a partial checksum lands at start + field.
  static u8 out[64];
  skb_copy_and_csum_dev(skb, out);
  __wsum rest = csum_partial(skb->data + 30, 10, 0);
  __sum16 stored;
  memcpy(&stored, out + 38, 2);
  KT_EXPECT_EQ(t, stored, csum_fold(rest));
  KT_EXPECT_MEMEQ(t, out, skb->data, 30);
  kfree_skb(skb);
}

// ---- checksum set-up ----

u8 ipv4_tcp[] = {0x45, 0, 0, 60, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};

struct skbuff *packet_of(const u8 *hdr, unsigned int n, unsigned int payload, __be16 proto, bool paged) {
  struct skbuff *skb = fx_linear(32, paged ? 0 : n + payload, 0);
  if (!skb) return nullptr;
  skb->protocol = proto;
  if (paged) {
    // Headers in a fragment: the set-up has to pull them in.
    fx_add_frag(skb, 0, n + payload);
    memcpy(page_address(skb_shinfo(skb)->frags[0].page), hdr, n);
  } else {
    memcpy(skb->data, hdr, n);
  }
  return skb;
}

constexpr __be16 BE_IPV4 = 0x0008, BE_IPV6 = 0xdd86, BE_ARP = 0x0608;

void t_checksum_setup_ipv4(struct ktest *t) {
  static const struct {
    u8 proto;
    u16 frag_off;
    int want;
    u16 field;
  } cases[] = {{6, 0x4000, 0, 16}, {17, 0, 0, 6}, {6, 0x2000, -71, 0}, {6, 0x0001, -71, 0}, {1, 0, -71, 0}};
  for (const auto &c : cases) {
    for (int paged = 0; paged < 2; paged++) {
      u8 hdr[20];
      memcpy(hdr, ipv4_tcp, 20);
      hdr[9] = c.proto;
      hdr[6] = (u8)(c.frag_off >> 8);
      hdr[7] = (u8)c.frag_off;
      struct skbuff *skb = packet_of(hdr, 20, 40, BE_IPV4, paged);
      KT_ASSERT_TRUE(t, skb != nullptr);
      KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), c.want);
      if (!c.want) {
        KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
        KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 20);
        KT_EXPECT_EQ(t, skb->csum_field_off, c.field);
        // The field holds the uncomplemented pseudo-header sum.
        __be32 a = 0x0100000a, b = 0x0200000a;
        __sum16 want = (__sum16)~csum_tcpudp_magic(a, b, 40, c.proto, 0);
        __sum16 field;
        memcpy(&field, skb->data + 20 + c.field, 2);
        KT_EXPECT_EQ(t, field, want);
      }
      kfree_skb(skb);
    }
  }
  struct skbuff *skb = packet_of(ipv4_tcp, 20, 0, BE_ARP, false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -71);
  kfree_skb(skb);
  // Too short for its transport header.
  skb = packet_of(ipv4_tcp, 20, 10, BE_IPV4, true);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -71);
  kfree_skb(skb);
}

void t_checksum_setup_ipv6(struct ktest *t) {
  // 40-byte header, then extension headers, then TCP.
  static const struct {
    u8 ext[24];
    unsigned int ext_len;
    u8 first;
    int want;
  } cases[] = {
      {{6, 0, 1, 4, 0, 0, 0, 0}, 8, 0, 0},                        // hop-by-hop then TCP
      {{6, 0, 0, 0, 0, 0, 0, 1}, 8, 44, 0},                       // fragment header, offset 0, last
      {{6, 0, 0, 1, 0, 0, 0, 1}, 8, 44, -71},                     // more fragments
      {{6, 0, 0, 8, 0, 0, 0, 1}, 8, 44, -71},                     // non-zero offset
      {{60, 0, 0, 0, 0, 0, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 24, 0, 0},
      {{6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 51, 0},          // authentication: (1 + 2) * 4
  };
  for (const auto &c : cases) {
    u8 pkt[40 + 24];
    memset(pkt, 0, sizeof(pkt));
    pkt[0] = 0x60;
    unsigned int payload = c.ext_len + 20;
    pkt[4] = 0;
    pkt[5] = (u8)payload;
    pkt[6] = c.first;
    for (unsigned int i = 0; i < 16; i++) pkt[8 + i] = (u8)(0x20 + i), pkt[24 + i] = (u8)(0x40 + i);
    memcpy(pkt + 40, c.ext, c.ext_len);
    for (int paged = 0; paged < 2; paged++) {
      struct skbuff *skb = packet_of(pkt, 40 + c.ext_len, 20, BE_IPV6, paged);
      KT_ASSERT_TRUE(t, skb != nullptr);
      KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), c.want);
      if (!c.want) {
        KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), (int)(40 + c.ext_len));
        __sum16 field, want = (__sum16)~csum_ipv6_magic(pkt + 8, pkt + 24, 20, 6, 0);
        memcpy(&field, skb->data + 40 + c.ext_len + 16, 2);
        KT_EXPECT_EQ(t, field, want);
      }
      kfree_skb(skb);
    }
  }
}

// Extension headers that run past the 256 bytes a pull takes at most,
// with a head that already holds more than that: the walk reaches the
// transport header whether the packet is linear or paged.
void t_checksum_setup_ipv6_long(struct ktest *t) {
  static u8 pkt[40 + 328 + 8 + 20];
  memset(pkt, 0, sizeof(pkt));
  pkt[0] = 0x60;
  pkt[4] = (u8)((sizeof(pkt) - 40) >> 8);
  pkt[5] = (u8)(sizeof(pkt) - 40);
  pkt[6] = 0;                  // hop-by-hop options ...
  pkt[40] = 60, pkt[41] = 40;  // ... of 328 bytes, then destination options ...
  pkt[368] = 6;                // ... of 8 bytes, then TCP
  pkt[376 + 12] = 0x50;
  for (int paged = 0; paged < 2; paged++) {
    struct skbuff *skb = fx_linear(32, paged ? 300 : sizeof(pkt), 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->protocol = BE_IPV6;
    memcpy(skb->data, pkt, skb->len);
    if (paged) {
      KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, sizeof(pkt) - 300));
      memcpy(page_address(skb_shinfo(skb)->frags[0].page), pkt + 300, sizeof(pkt) - 300);
    }
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), 0);
    KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 376);
    KT_EXPECT_EQ(t, skb->csum_field_off, 16u);
    kfree_skb(skb);
  }
}

// ---- checksum-keeping pulls and trims ----

void t_rcsum(struct ktest *t) {
  struct skbuff *skb = odd_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
  // An even pull: the sum stays that of the data from `data`.
  skb_pull_rcsum(skb, 4);
  KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)));
  // Odd and even cuts, into fragments and into the chain.
  static const unsigned int lens[] = {350, 349, 300, 101, 8};
  for (unsigned int len : lens) {
    KT_ASSERT_EQ(t, pskb_trim_rcsum_slow(skb, len), 0);
    KT_EXPECT_EQ(t, skb->len, len);
    KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)));
  }
  KT_EXPECT_TRUE(t, fx_check(skb, 4));
  // A partial checksum whose field the trim would cut: refused.
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)skb_headroom(skb);
  skb->csum_field_off = 4;
  KT_EXPECT_EQ(t, pskb_trim_rcsum_slow(skb, 5), -22);
  KT_EXPECT_EQ(t, pskb_trim_rcsum_slow(skb, 6), 0);
  // Pulling past the checksum start drops the partial state.
  skb_pull_rcsum(skb, 1);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
}

__sum16 check_ok(struct skbuff *skb) { return 0; }
__sum16 check_bad(struct skbuff *skb) { return 1; }

void t_checksum_trimmed(struct ktest *t) {
  struct skbuff *skb = fx_linear(0, 100, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_set_transport_header(skb, 20);
  KT_EXPECT_TRUE(t, skb_checksum_trimmed(skb, 81, check_ok) == nullptr);
  KT_EXPECT_TRUE(t, skb_checksum_trimmed(skb, 80, check_ok) == skb);
  KT_EXPECT_EQ(t, skb->len, 100u);
  struct skbuff *c = skb_checksum_trimmed(skb, 50, check_ok);
  KT_ASSERT_TRUE(t, c != nullptr && c != skb);
  KT_EXPECT_EQ(t, c->len, 70u);
  KT_EXPECT_TRUE(t, c->data == skb->data);
  kfree_skb(c);
  // A failed check frees the trimmed clone.
  KT_EXPECT_TRUE(t, skb_checksum_trimmed(skb, 50, check_bad) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 1);
  kfree_skb(skb);
}

void t_crc32c_refused(struct ktest *t) {
  struct skbuff *skb = fx_linear(0, 40, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ktest_capture_buffer<1024> cap;
  cap.start();
  __wsum r = __skb_checksum(skb, 0, 40, 7, &skb_crc32c_csum_ops);
  cap.stop();
  KT_EXPECT_EQ(t, r, 0u);
  KT_EXPECT_TRUE(t, cap.has("skbuff: warn_crc32c_csum_update: attempt to compute crc32c without libcrc32c.ko\n"));
  kfree_skb(skb);
}

// ---- copying and sequential reads ----

void t_copy_bits(struct ktest *t) {
  struct skbuff *skb = odd_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int len = skb->len;
  static u8 buf[512];
  // A negative offset reaches back into the headroom.
  memset(skb->head, 0x5a, skb_headroom(skb));
  KT_EXPECT_EQ(t, skb_copy_bits(skb, -(int)skb_headroom(skb), buf, (int)skb_headroom(skb) + 4), 0);
  KT_EXPECT_EQ(t, buf[0], 0x5au);
  KT_EXPECT_EQ(t, buf[skb_headroom(skb)], fx_pat(0));
  KT_EXPECT_EQ(t, skb_copy_bits(skb, 1, buf, (int)len), -14);
  KT_EXPECT_EQ(t, skb_copy_bits(skb, 0, buf, (int)len + 1), -14);
  KT_EXPECT_EQ(t, skb_copy_bits(skb, (int)len, buf, 0), 0);

  // Store a new pattern over every piece and read it back.
  for (unsigned int i = 0; i < len; i++) buf[i] = fx_pat(i + 1000);
  KT_EXPECT_EQ(t, skb_store_bits(skb, 0, buf, (int)len), 0);
  KT_EXPECT_EQ(t, skb_store_bits(skb, 2, buf, (int)len - 1), -14);
  KT_EXPECT_TRUE(t, fx_check(skb, 1000));
  kfree_skb(skb);
}

void seq_read_over(struct ktest *t, bool high) {
  struct skbuff *skb = odd_packet(high);
  KT_ASSERT_TRUE(t, skb != nullptr);
  static const struct {
    unsigned int from, to;
  } ranges[] = {{0, 363}, {5, 200}, {13, 14}, {30, 363}, {321, 363}};
  for (const auto &r : ranges) {
    struct skb_seq_state st;
    skb_prepare_seq_read(skb, r.from, r.to, &st);
    unsigned int consumed = 0, blocks = 0;
    bool ok = true;
    const u8 *p;
    unsigned int n;
    while ((n = skb_seq_read(consumed, &p, &st)) != 0) {
      unsigned int use = min(n, r.to - r.from - consumed);
      for (unsigned int i = 0; i < use; i++) ok &= p[i] == fx_pat(r.from + consumed + i);
      consumed += use;
      blocks++;
    }
    KT_EXPECT_TRUE(t, ok);
    KT_EXPECT_EQ(t, consumed, r.to - r.from);
    KT_EXPECT_TRUE(t, st.frag_data == nullptr);
    KT_EXPECT_GE(t, blocks, 1u);
  }
  // An aborted read leaves nothing mapped.
  struct skb_seq_state st;
  const u8 *p;
  skb_prepare_seq_read(skb, 0, skb->len, &st);
  KT_EXPECT_GT(t, skb_seq_read(20, &p, &st), 0u);
  skb_abort_seq_read(&st);
  KT_EXPECT_TRUE(t, st.frag_data == nullptr);
  kfree_skb(skb);
}

void t_seq_read(struct ktest *t) { seq_read_over(t, false); }

// A plain search for the tests: the first place of the pattern inside one block.
struct ts_config *scan_init(const void *pattern, unsigned int len, gfp_t gfp, int flags) {
  struct ts_config *conf = alloc_ts_config(sizeof(unsigned int) + len, gfp);
  if (IS_ERR(conf)) return conf;
  *(unsigned int *)ts_config_priv(conf) = len;
  memcpy((u8 *)ts_config_priv(conf) + sizeof(unsigned int), pattern, len);
  return conf;
}
unsigned int scan_find(struct ts_config *conf, struct ts_state *state) {
  unsigned int plen = *(unsigned int *)ts_config_priv(conf);
  const u8 *pat = (const u8 *)ts_config_priv(conf) + sizeof(unsigned int), *text;
  unsigned int consumed = state->offset, n;
  while ((n = conf->get_next_block(consumed, &text, conf, state))) {
    for (unsigned int i = 0; i + plen <= n; i++)
      if (!memcmp(text + i, pat, plen)) return consumed + i;
    consumed += n;
  }
  return ~0u;
}
void *scan_pattern(struct ts_config *conf) { return (u8 *)ts_config_priv(conf) + sizeof(unsigned int); }
unsigned int scan_pattern_len(struct ts_config *conf) { return *(unsigned int *)ts_config_priv(conf); }

// Matches are reported from `from` on, and only when they lie before `to`;
// the configuration's own callbacks are left as they were.
void t_find_text(struct ktest *t) {
  static struct ts_ops scan = {"ktest_skbscan", scan_init, scan_find, nullptr, scan_pattern, scan_pattern_len};
  KT_ASSERT_EQ(t, textsearch_register(&scan), 0);
  struct skbuff *skb = odd_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 pat[4];
  for (unsigned int i = 0; i < 4; i++) pat[i] = fx_pat(100 + i);  // inside the 300-byte fragment
  struct ts_config *conf = textsearch_prepare("ktest_skbscan", pat, 4, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(conf));
  static const struct {
    unsigned int from, to, want;
  } rows[] = {{0, 363, 100}, {50, 363, 50}, {0, 104, 100}, {0, 103, ~0u}, {101, 363, ~0u}};
  for (const auto &r : rows) {
    if (!KT_EXPECT_EQ(t, skb_find_text(skb, r.from, r.to, conf), r.want)) KT_FAIL(t, "%u..%u", r.from, r.to);
    KT_EXPECT_TRUE(t, conf->finish == nullptr);
  }
  textsearch_destroy(conf);
  kfree_skb(skb);
  textsearch_unregister(&scan);
}

// Entries for head, fragments and the chained buffer's pieces, in order and
// with their bytes; the end mark (or not); a table too short, a range past
// the buffer and chains nested too deep are refused with -EMSGSIZE.
void t_sgvec(struct ktest *t) {
  struct skbuff *skb = odd_packet(false);
  KT_ASSERT_TRUE(t, skb != nullptr);
  static struct scatterlist sg[8];
  static const struct {
    int from, len;
    bool mark;
    unsigned int table;
    int want;
    unsigned int lens[6];
  } rows[] = {
      {0, 363, true, 8, 6, {13, 7, 300, 1, 9, 33}}, {5, 195, true, 8, 3, {8, 7, 180}},
      {0, 363, false, 8, 6, {13, 7, 300, 1, 9, 33}}, {330, 33, true, 8, 1, {33}},
      {0, 363, true, 3, -EMSGSIZE, {}},            {0, 364, true, 8, -EMSGSIZE, {}},
  };
  for (const auto &r : rows) {
    sg_init_table(sg, r.table);
    int n = r.mark ? skb_to_sgvec(skb, sg, r.from, r.len) : skb_to_sgvec_nomark(skb, sg, r.from, r.len);
    if (!KT_EXPECT_EQ(t, n, r.want)) KT_FAIL(t, "from %d len %d", r.from, r.len);
    unsigned int pos = (unsigned int)r.from;
    for (int i = 0; i < n; i++) {
      KT_EXPECT_EQ(t, sg[i].length, r.lens[i]);
      const u8 *v = (const u8 *)sg_virt(&sg[i]);
      bool same = true;
      for (unsigned int j = 0; j < sg[i].length; j++) same &= v[j] == fx_pat(pos + j);
      if (!KT_EXPECT_TRUE(t, same)) KT_FAIL(t, "entry %d", i);
      pos += sg[i].length;
    }
    if (n > 0) KT_EXPECT_EQ(t, sg_is_last(&sg[n - 1]), r.mark || (unsigned int)n == r.table);
  }
  kfree_skb(skb);

  // Chains inside chains: 23 levels are filled, 24 are too deep.
  static const unsigned int depths[] = {23, 24};
  for (unsigned int depth : depths) {
    struct skbuff *inner = fx_linear(0, 1, 0, depth);
    for (unsigned int i = depth; i-- > 0;) {
      struct skbuff *outer = fx_linear(0, 1, 0, i);
      fx_add_chain(outer, inner);
      inner = outer;
    }
    static struct scatterlist deep[32];
    sg_init_table(deep, 32);
    KT_EXPECT_EQ(t, skb_to_sgvec(inner, deep, 0, (int)inner->len), depth == 23 ? 24 : -EMSGSIZE);
    kfree_skb(inner);
  }
}

void t_page_frags(struct ktest *t) {
  struct skbuff *skb = alloc_skb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // Contiguous pieces of one page grow one fragment; others take slots.
  KT_EXPECT_EQ(t, skb_append_pagefrags(skb, page, 0, 100), 0);
  KT_EXPECT_EQ(t, skb_append_pagefrags(skb, page, 100, 50), 0);
  KT_EXPECT_EQ(t, skb_frag_count(skb), 1u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].size, 150u);
  KT_EXPECT_EQ(t, page_count(page), 2);
  for (int i = 1; i < 17; i++) KT_EXPECT_EQ(t, skb_append_pagefrags(skb, page, 200 * i, 10), 0);
  KT_EXPECT_EQ(t, skb_frag_count(skb), 17u);
  KT_EXPECT_EQ(t, skb_append_pagefrags(skb, page, 3900, 10), -90);
  KT_EXPECT_EQ(t, page_count(page), 18);
  // The lengths are the caller's here; receive fragments count themselves.
  skb->len = skb->paged_len = 150 + 16 * 10;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, page_count(page), 1);

  skb = alloc_skb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int truesize = skb->true_size;
  get_page(page);
  skb_add_rx_frag(skb, 0, page, 0, 300, 2048);
  skb_coalesce_rx_frag(skb, 0, 200, 1024);
  KT_EXPECT_EQ(t, skb->len, 500u);
  KT_EXPECT_EQ(t, skb->paged_len, 500u);
  KT_EXPECT_EQ(t, skb->true_size, truesize + 3072);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, page_count(page), 1);
  __free_page(page);
}

const struct ktest_case skbuff_csum_cases[] = {
    KTEST_CASE(t_queue_ops),         KTEST_CASE(t_checksum_pieces),     KTEST_CASE(t_checksum_highmem),
    KTEST_CASE(t_checksum_complete), KTEST_CASE(t_partial_csum_set),    KTEST_CASE(t_checksum_setup_ipv4),
    KTEST_CASE(t_checksum_setup_ipv6), KTEST_CASE(t_checksum_setup_ipv6_long), KTEST_CASE(t_rcsum),
    KTEST_CASE(t_checksum_trimmed),  KTEST_CASE(t_crc32c_refused),      KTEST_CASE(t_copy_bits),
    KTEST_CASE(t_seq_read),          KTEST_CASE(t_find_text),           KTEST_CASE(t_sgvec),
    KTEST_CASE(t_page_frags),
};

} // namespace

KTEST_SUITE(skbuff_csum, skbuff_csum_cases);
KTEST_CONFIG(skbuff_csum, "1G", "-m 1G", "");
