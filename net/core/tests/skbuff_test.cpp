// Socket buffers: allocation sizes and sources, the head-area primitives
// and their fatal reports, reference counts, fast-clone pairs, the parked
// record cache and the dump.
#include "net/napi.h"
#include "net/netdevice.h"
#include "../skbuff_internal.h"
#include "skbuff_fixture.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk.h"
#include "nolvo/page-flags.h"
#include "nolvo/slab.h"

namespace {

struct net_device test_dev = {.name = "ktest0", .ifindex = 7};
struct napi_instance test_napi = {.owner_dev = &test_dev};

// ---- receive allocations ----

// Lengths at the edges of the page-fragment range, by both receive
// allocators: the head area is a fragment exactly when length + 64 + 256
// lies above 1024 and at most 4096 bytes.
void t_rx_alloc_sources(struct ktest *t) {
  fx_caches();
  static const struct {
    unsigned int len;
    unsigned int frag;   // fragment size, 0: general allocator
  } cases[] = {{704, 0}, {705, 1088}, {3776, 4096}, {3777, 0}, {0, 0}, {1500, 1856}};
  for (const auto &c : cases) {
    for (int napi = 0; napi < 2; napi++) {
      fx_live before = fx_live::now();
      struct skbuff *skb = napi ? __napi_alloc_skb(&test_napi, c.len, GFP_ATOMIC)
                                : __netdev_alloc_skb(&test_dev, c.len, GFP_ATOMIC);
      KT_ASSERT_TRUE(t, skb != nullptr);
      KT_EXPECT_EQ(t, skb_headroom(skb), 64u);
      KT_EXPECT_TRUE(t, skb->dev == &test_dev);
      KT_EXPECT_EQ(t, skb->len, 0u);
      KT_EXPECT_EQ(t, skb->head_is_frag, c.frag ? 1u : 0u);
      unsigned int block = c.frag ? c.frag : (unsigned int)ksize(skb->head);
      KT_EXPECT_EQ(t, skb_end_offset(skb), block - 256);
      KT_EXPECT_EQ(t, skb->true_size, block + 192);
      KT_EXPECT_GE(t, skb_tailroom(skb), (int)c.len);
      KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 1);
      kfree_skb(skb);
      KT_EXPECT_EQ(t, fx_live::now().head, before.head);
    }
  }
  // The general allocator's classes: 704 + 64 takes a 1024-byte block,
  // 3777 + 64 an 8192-byte one.
  struct skbuff *small = __netdev_alloc_skb(&test_dev, 704, GFP_ATOMIC);
  struct skbuff *large = __netdev_alloc_skb(&test_dev, 3777, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, small && large);
  KT_EXPECT_EQ(t, small->true_size, 1024u + 192);
  KT_EXPECT_EQ(t, large->true_size, 8192u + 192);
  kfree_skb(small);
  kfree_skb(large);
  // A request that may sleep to reclaim never takes a fragment.
  struct skbuff *sleeping = __netdev_alloc_skb(&test_dev, 1000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, sleeping != nullptr);
  KT_EXPECT_EQ(t, sleeping->head_is_frag, 0u);
  KT_EXPECT_EQ(t, skb_headroom(sleeping), 64u);
  kfree_skb(sleeping);
}

// General allocations: the head is the size rounded up to 64 plus 256,
// and what the allocator gave decides `end` and `true_size`.
void t_alloc_sizes(struct ktest *t) {
  fx_caches();
  static const unsigned int sizes[] = {0, 1, 64, 65, 100, 1500, 4000};
  for (unsigned int size : sizes) {
    struct skbuff *skb = alloc_skb(size, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int block = (unsigned int)ksize(skb->head);
    KT_EXPECT_GE(t, block, skb_data_align(size) + 256);
    KT_EXPECT_TRUE(t, skb->head == skb->data && skb->data == skb->tail);
    KT_EXPECT_EQ(t, skb_end_offset(skb), block - 256);
    KT_EXPECT_EQ(t, skb->true_size, block + 192);
    KT_EXPECT_EQ(t, skb->mac_off, 0xffffu);
    KT_EXPECT_EQ(t, skb->transport_off, 0xffffu);
    KT_EXPECT_EQ(t, refcount_read(&skb->refs), 1u);
    KT_EXPECT_EQ(t, skb->fclone_state, 0u);
    KT_EXPECT_EQ(t, skb_frag_count(skb), 0u);
    KT_EXPECT_TRUE(t, skb_chain_first(skb) == nullptr);
    kfree_skb(skb);
  }
  // Size 0: nothing usable before shinfo.
  struct skbuff *skb = alloc_skb(0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_TRUE(t, skb->end == skb->head);
  kfree_skb(skb);
}

void t_alloc_with_frags(struct ktest *t) {
  fx_caches();
  int err = 0;
  KT_EXPECT_TRUE(t, alloc_skb_with_frags(64, 17 * 4096 + 1, 0, &err, GFP_KERNEL) == nullptr);
  KT_EXPECT_EQ(t, err, -90);

  static const struct {
    unsigned long data_len;
    int order;
    unsigned int nr_frags;
  } cases[] = {{17 * 4096, 0, 17}, {17 * 4096, 3, 3}, {5000, 0, 2}, {1, 3, 1}, {0, 0, 0}};
  for (const auto &c : cases) {
    err = 0;
    struct skbuff *skb = alloc_skb_with_frags(128, c.data_len, c.order, &err, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long pages = (c.data_len + 4095) / 4096;
    KT_EXPECT_EQ(t, skb->true_size, (unsigned int)ksize(skb->head) + 192 + (unsigned int)(pages * 4096));
    KT_EXPECT_EQ(t, skb_frag_count(skb), c.nr_frags);
    unsigned long covered = 0;
    for (unsigned int i = 0; i < skb_frag_count(skb); i++) covered += skb_shinfo(skb)->frags[i].size;
    KT_EXPECT_EQ(t, covered, c.data_len);
    // The caller fills the pages and sets the lengths.
    KT_EXPECT_EQ(t, skb->len, 0u);
    KT_EXPECT_EQ(t, skb->paged_len, 0u);
    kfree_skb(skb);
  }
}

void t_build_skb(struct ktest *t) {
  fx_caches();
  void *area = kmalloc(1000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, area != nullptr);
  struct skbuff *skb = build_skb(area, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb->true_size, (unsigned int)ksize(area) + 192);
  KT_EXPECT_EQ(t, skb_end_offset(skb), (unsigned int)ksize(area) - 256);
  KT_EXPECT_EQ(t, skb->head_is_frag, 0u);
  kfree_skb(skb);

  void *frag = netdev_alloc_frag(1000);
  KT_ASSERT_TRUE(t, frag != nullptr);
  struct page *head = compound_head(virt_to_page(frag));
  int refs = page_count(head);
  skb = build_skb(frag, 1024);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, skb->head_is_frag, 1u);
  KT_EXPECT_EQ(t, skb->true_size, 1024u + 192);
  KT_EXPECT_EQ(t, skb_end_offset(skb), 1024u - 256);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, page_count(head), refs - 1);

  KT_EXPECT_TRUE(t, build_skb_around(nullptr, area, 0) == nullptr);
}

// ---- head-area primitives ----

struct prim_arg {
  struct skbuff *skb;
  unsigned int count;
};
void put_call(void *p) {
  auto *a = (prim_arg *)p;
  skb_put(a->skb, a->count);
}
void push_call(void *p) {
  auto *a = (prim_arg *)p;
  skb_push(a->skb, a->count);
}
void pull_call(void *p) {
  auto *a = (prim_arg *)p;
  skb_pull(a->skb, a->count);
}

void t_primitives(struct ktest *t) {
  struct skbuff *skb = fx_linear(32, 100, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *data = skb->data;
  // A pull beyond `len` refuses and changes nothing.
  KT_EXPECT_TRUE(t, skb_pull(skb, 101) == nullptr);
  KT_EXPECT_TRUE(t, skb->data == data);
  KT_EXPECT_EQ(t, skb->len, 100u);
  KT_EXPECT_TRUE(t, skb_pull(skb, 100) == data + 100);
  KT_EXPECT_EQ(t, skb->len, 0u);
  KT_EXPECT_TRUE(t, skb_push(skb, 100) == data);
  KT_EXPECT_TRUE(t, skb_push(skb, 32) == skb->head);
  KT_EXPECT_EQ(t, skb->len, 132u);
  skb_trim(skb, 200);
  KT_EXPECT_EQ(t, skb->len, 132u);
  skb_trim(skb, 40);
  KT_EXPECT_EQ(t, skb->len, 40u);
  KT_EXPECT_TRUE(t, skb->tail == skb->data + 40);
  u8 *tail = skb->tail;
  KT_EXPECT_TRUE(t, skb_put(skb, 10) == tail);
  KT_EXPECT_EQ(t, skb->len, 50u);
  kfree_skb(skb);
}

// A put past `end` and a push before `head` are fatal with their report;
// a pull that would leave head data below zero is fatal without one.
void t_primitive_faults(struct ktest *t) {
  struct skbuff *skb = fx_linear(16, 10, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ktest_capture_buffer<2048> cap;
  struct ktest_trap_info info = {};

  prim_arg over = {skb, skb_room_after_tail(skb) + 1};
  cap.start();
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, put_call, &over, &info));
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("skbuff: skb_over_panic: text:"));
  KT_EXPECT_TRUE(t, cap.has("dev:<NULL>"));
  KT_EXPECT_EQ(t, skb->len, 10u);

  prim_arg under = {skb, 17};
  skb->dev = &test_dev;
  cap.start();
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, push_call, &under, &info));
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("skbuff: skb_under_panic: text:"));
  KT_EXPECT_TRUE(t, cap.has("put:17 "));
  KT_EXPECT_TRUE(t, cap.has("dev:ktest0"));
  skb->dev = nullptr;

  // Paged data: a put is fatal, a pull into the paged part too, and a
  // trim only warns.
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 100));
  prim_arg put1 = {skb, 1};
  cap.start();
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, put_call, &put1, &info));
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("skb_over_panic"));
  prim_arg deep = {skb, 11};
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, pull_call, &deep, &info));
  KT_EXPECT_EQ(t, skb->len, 110u);
  cap.start();
  skb_trim(skb, 5);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING:"));
  KT_EXPECT_EQ(t, skb->len, 110u);
  kfree_skb(skb);
}

// ---- references and freeing ----

void t_refs(struct ktest *t) {
  fx_caches();
  kfree_skb(nullptr);
  fx_live before = fx_live::now();
  struct skbuff *skb = alloc_skb(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_get(skb);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&skb->refs), 1u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head + 1);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);

  // A list is freed buffer by buffer.
  struct skbuff *a = alloc_skb(10, GFP_KERNEL), *b = alloc_skb(10, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && b);
  a->next = b;
  b->next = nullptr;
  kfree_skb_list(a);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);

  // The chain goes with its buffer; fragment pages lose their reference.
  struct skbuff *root = fx_linear(0, 10, 0);
  KT_ASSERT_TRUE(t, root && fx_add_frag(root, 0, 50));
  struct page *page = skb_shinfo(root)->frags[0].page;
  get_page(page);
  fx_add_chain(root, fx_linear(0, 20, 0, root->len));
  kfree_skb(root);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
  KT_EXPECT_EQ(t, page_count(page), 1);
  put_page(page);
}

// Cloning the first record of a pair twice: the first clone is the pair's
// second record, the second one comes from the head cache; the pair goes
// back only with its last record.
void t_fclone_pair(struct ktest *t) {
  fx_caches();
  fx_live before = fx_live::now();
  struct skbuff *skb = alloc_skb_fclone(200, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
  KT_EXPECT_EQ(t, skb->fclone_state, 1u);
  KT_EXPECT_EQ(t, pair->second.fclone_state, 2u);
  KT_EXPECT_EQ(t, refcount_read(&pair->fclone_refs), 1u);
  fx_fill(skb_put(skb, 200), 200, 0);

  struct skbuff *c1 = skb_clone(skb, GFP_ATOMIC);
  struct skbuff *c2 = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c1 && c2);
  KT_EXPECT_TRUE(t, c1 == &pair->second);
  KT_EXPECT_TRUE(t, c2 != &pair->second);
  KT_EXPECT_EQ(t, c2->fclone_state, 0u);
  KT_EXPECT_EQ(t, refcount_read(&pair->fclone_refs), 2u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head + 1);
  KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 3);
  KT_EXPECT_TRUE(t, skb_cloned(skb) && skb_cloned(c1) && skb_cloned(c2));

  // Freeing the first record while its clone lives only lowers the count.
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().fclone, before.fclone + 1);
  KT_EXPECT_EQ(t, refcount_read(&pair->fclone_refs), 1u);
  KT_EXPECT_TRUE(t, fx_check(c1));
  kfree_skb(c2);
  KT_EXPECT_TRUE(t, fx_check(c1));
  kfree_skb(c1);
  KT_EXPECT_EQ(t, fx_live::now().fclone, before.fclone);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);

  // Freed in the other order, the second record goes first.
  skb = alloc_skb_fclone(10, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  pair = container_of(skb, struct fclone_pair, first);
  c1 = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c1 != nullptr);
  kfree_skb(c1);
  KT_EXPECT_EQ(t, refcount_read(&pair->fclone_refs), 1u);
  // The second record can be lent out again.
  c1 = skb_clone(skb, GFP_ATOMIC);
  KT_EXPECT_TRUE(t, c1 == &pair->second);
  kfree_skb(c1);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().fclone, before.fclone);
}

// Records freed from a NAPI poll are parked and go back 64 at a time.
void t_napi_consume_bulk(struct ktest *t) {
  fx_caches();
  skb_defer_free_flush();
  fx_live before = fx_live::now();
  struct skbuff *skbs[64];
  for (auto &s : skbs) {
    s = alloc_skb(32, GFP_KERNEL);
    KT_ASSERT_TRUE(t, s != nullptr);
  }
  for (unsigned int i = 0; i < 63; i++) napi_consume_skb(skbs[i], 64);
  // 63 parked: the records are still out of the cache.
  KT_EXPECT_EQ(t, fx_live::now().head, before.head + 64);
  KT_EXPECT_EQ(t, napi_skb_cache.count, 63u);
  napi_consume_skb(skbs[63], 64);
  KT_EXPECT_EQ(t, napi_skb_cache.count, 0u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);

  // A shared buffer only loses a reference; budget 0 frees at once.
  struct skbuff *s = alloc_skb(32, GFP_KERNEL);
  KT_ASSERT_TRUE(t, s != nullptr);
  skb_get(s);
  napi_consume_skb(s, 64);
  KT_EXPECT_EQ(t, napi_skb_cache.count, 0u);
  napi_consume_skb(s, 0);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
  napi_consume_skb(nullptr, 64);

  s = alloc_skb(32, GFP_KERNEL);
  KT_ASSERT_TRUE(t, s != nullptr);
  skb_defer_free(s);
  KT_EXPECT_EQ(t, napi_skb_cache.count, 1u);
  skb_defer_free_flush();
  KT_EXPECT_EQ(t, napi_skb_cache.count, 0u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

void t_alloc_for_msg(struct ktest *t) {
  fx_caches();
  fx_live before = fx_live::now();
  struct skbuff *first = fx_linear(0, 300, 0);
  KT_ASSERT_TRUE(t, first != nullptr);
  first->mark = 0x55;
  first->priority = 3;
  struct skbuff *msg = alloc_skb_for_msg(first);
  KT_ASSERT_TRUE(t, msg != nullptr);
  KT_EXPECT_EQ(t, msg->len, 300u);
  KT_EXPECT_EQ(t, msg->paged_len, 300u);
  KT_EXPECT_EQ(t, msg->true_size, first->true_size);
  KT_EXPECT_TRUE(t, skb_chain_first(msg) == first);
  KT_EXPECT_EQ(t, msg->mark, 0x55u);
  KT_EXPECT_EQ(t, msg->priority, 3u);
  KT_EXPECT_TRUE(t, msg->destructor == nullptr);
  KT_EXPECT_TRUE(t, fx_check(msg));
  kfree_skb(msg);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

// ---- the dump ----

void t_dump(struct ktest *t) {
  struct skbuff *skb = fx_linear(40, 1000, 20);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = &test_dev;
  static ktest_capture_buffer<16384> cap;
  cap.start();
  skb_dump(KERN_ERR, skb, false);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("skb len=1000 headroom=40 headlen=1000 tailroom="));
  KT_EXPECT_TRUE(t, cap.has("mac=(-1,-1) net=(0,-1) trans=-1\n"));
  KT_EXPECT_TRUE(t, cap.has("dev name=ktest0 feat=0x0000000000000000\n"));
  // 304 bytes: 19 rows of 16.
  KT_EXPECT_EQ(t, cap.count("skb linear:   "), 19u);
  KT_EXPECT_FALSE(t, cap.has("skb headroom: "));
  KT_EXPECT_FALSE(t, cap.has("skb tailroom: "));

  cap.start();
  skb_dump(KERN_ERR, skb, true);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("skb linear:   "), 63u);
  KT_EXPECT_EQ(t, cap.count("skb headroom: "), 3u);
  KT_EXPECT_TRUE(t, cap.has("skb tailroom: "));

  // Cut across head and fragments: 100 head bytes leave 204 for the fragment.
  skb_trim(skb, 100);
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 1000));
  skb_reset_mac_header(skb);
  cap.start();
  skb_dump(KERN_ERR, skb, false);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("skb linear:   "), 7u);
  KT_EXPECT_EQ(t, cap.count("skb frag:     "), 13u);
  KT_EXPECT_TRUE(t, cap.has("mac=(40,-40) net=(0,-1)"));
  kfree_skb(skb);
}

const struct ktest_case skbuff_cases[] = {
    KTEST_CASE(t_rx_alloc_sources), KTEST_CASE(t_alloc_sizes),       KTEST_CASE(t_alloc_with_frags),
    KTEST_CASE(t_build_skb),        KTEST_CASE(t_primitives),        KTEST_CASE(t_primitive_faults),
    KTEST_CASE(t_refs),             KTEST_CASE(t_fclone_pair),       KTEST_CASE(t_napi_consume_bulk),
    KTEST_CASE(t_alloc_for_msg),    KTEST_CASE(t_dump),
};

} // namespace

KTEST_SUITE(skbuff, skbuff_cases);
