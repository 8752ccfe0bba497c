// Scalable bitmaps: word shapes, lazy folding of freed tags, hints,
// shallow limits, batched rotating wake-ups and the text forms.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/sbitmap.h"
#include "nolvo/string.h"

namespace {

// Drives the sbitmap tag allocator and the wait queues built on it, comparing each result with a
// value worked out by hand. Each test sets up its own map or queue on the stack and frees it
// before reusing the variable. Several tests write the hint or the word masks directly, so the
// expected tags follow from known state. Order matters inside a test, because each allocation or
// free is checked against what the earlier ones left behind. The table at the end hands the tests
// to the suite.
void t_shapes(struct ktest *t) {
  static const struct {
    unsigned int depth;
    int shift;
    int ret;
    unsigned int want_shift, map_nr, last_bits;
  } rows[] = {
      {4, -1, 0, 0, 4, 1},     {100, -1, 0, 4, 7, 4}, {128, -1, 0, 5, 4, 32}, {3, -1, 0, 5, 1, 3},
      {12, 2, 0, 2, 3, 4},     {64, 6, -EINVAL, 0, 0, 0},
  };
  for (const auto &r : rows) {
    struct sbitmap sb;
    KT_EXPECT_EQ(t, sbitmap_init_node(&sb, r.depth, r.shift, GFP_KERNEL, -1), r.ret);
    // A failed init leaves nothing to inspect or free. The failing row asks for 1 << 6 = 64 bits
    // per word, more than a 32-bit word holds.
    if (r.ret) continue;
    KT_EXPECT_EQ(t, sb.shift, r.want_shift);
    KT_EXPECT_EQ(t, sb.map_nr, r.map_nr);
    // The last word holds only the remainder: depth 100 with 16-bit words gives 7 words, and the
    // last has 100 - 96 = 4 bits.
    KT_EXPECT_EQ(t, sb.words[sb.map_nr - 1].bit_count, r.last_bits);
    sbitmap_free(&sb);
  }
  // Depth 0 is a valid map without words, and a get on it reports "no tag" instead of touching the
  // null array.
  struct sbitmap empty;
  KT_EXPECT_EQ(t, sbitmap_init_node(&empty, 0, -1, GFP_KERNEL, -1), 0);
  KT_EXPECT_TRUE(t, empty.words == nullptr);
  KT_EXPECT_EQ(t, sbitmap_get(&empty, 0, false), -1);
}

// A freed tag stays in the cleared mask until a full word forces a fold.
void t_lazy_fold_and_hints(struct ktest *t) {
  struct sbitmap_queue q;
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 8, 3, false, GFP_KERNEL, -1), 0);
  *q.alloc_hint = 0;
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), i);
  sbitmap_queue_clear(&q, 1, 0);
  KT_EXPECT_EQ(t, *q.alloc_hint, 1u);  // a free becomes the hint
  // Three bits are set in the word and one is in the cleared mask, so the weight is 3 - 1 = 2.
  KT_EXPECT_EQ(t, sbitmap_weight(&q.sb), 2u);
  KT_EXPECT_FALSE(t, sbitmap_test_bit(&q.sb, 1));
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 3);  // bit 1 is still set in the word
  for (int i = 4; i < 8; i++) KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), i);
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 1);  // the full word folded
  KT_EXPECT_EQ(t, q.sb.words[0].cleared, 0ul);
  // Full: -1 and the hint goes back to 0.
  *q.alloc_hint = 5;
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), -1);
  KT_EXPECT_EQ(t, *q.alloc_hint, 0u);
  // A hint at or beyond the depth is replaced by one below it.
  sbitmap_queue_clear(&q, 6, 0);
  *q.alloc_hint = 100;
  // Tag 6 is the only free one, so the result is the same whichever hint replaces 100.
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 6);
  sbitmap_queue_free(&q);

  // Round-robin: the hint follows every allocation, frees leave it, and
  // a word is not searched below the hint.
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 8, 2, true, GFP_KERNEL, -1), 0);
  KT_EXPECT_EQ(t, *q.alloc_hint, 0u);
  *q.alloc_hint = 2;
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 2);
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 3);
  KT_EXPECT_EQ(t, *q.alloc_hint, 4u);
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 4);
  sbitmap_queue_clear(&q, 2, 0);
  KT_EXPECT_EQ(t, *q.alloc_hint, 5u);
  *q.alloc_hint = 3;
  // Tag 3 is taken and the freed tag 2 is also below the hint, so the search moves to the second
  // word, where 4 is taken.
  KT_EXPECT_EQ(t, __sbitmap_queue_get(&q), 5);  // tags 0 and 1 lie below the hint in its word
  sbitmap_queue_free(&q);
}

void t_shallow(struct ktest *t) {
  struct sbitmap sb;
  KT_ASSERT_EQ(t, sbitmap_init_node(&sb, 64, 5, GFP_KERNEL, -1), 0);
  int got[9];
  // The limit of 4 applies to each 32-bit word separately: tags 0-3, then 32-35, then -1 although
  // 56 bits are still free.
  for (int &g : got) g = sbitmap_get_shallow(&sb, 0, 4);
  static const int want[] = {0, 1, 2, 3, 32, 33, 34, 35, -1};
  for (int i = 0; i < 9; i++) KT_EXPECT_EQ(t, got[i], want[i]);
  KT_EXPECT_TRUE(t, sbitmap_any_bit_set(&sb));
  sbitmap_free(&sb);
}

void t_wake_batch(struct ktest *t) {
  struct sbitmap_queue q;
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 64, 5, false, GFP_KERNEL, -1), 0);
  // 64 tags spread over 8 wait queues give a batch of 8.
  KT_EXPECT_EQ(t, q.wake_batch, 8u);
  KT_EXPECT_EQ(t, atomic_read(&q.ws[3].wait_cnt), 8);
  sbitmap_queue_min_shallow_depth(&q, 4);  // usable 2 * 4 = 8
  KT_EXPECT_EQ(t, q.wake_batch, 1u);
  // Lowering the batch must also reset the counters already armed with 8; otherwise a queue would
  // wait for more frees than 8 usable tags can promise.
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) KT_EXPECT_EQ(t, atomic_read(&q.ws[i].wait_cnt), 1);
  sbitmap_queue_free(&q);
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 10, -1, false, GFP_KERNEL, -1), 0);
  KT_EXPECT_EQ(t, q.wake_batch, 1u);
  sbitmap_queue_resize(&q, 8);
  KT_EXPECT_EQ(t, q.sb.depth, 8u);
  sbitmap_queue_free(&q);
}

// Embeds the waiter so that the wake callback can get from the wait entry back to its counter.
struct counted_waiter {
  struct sbq_waiter w;
  int woken;
};

// Steps outwards twice, from wait entry to sbq_waiter to counted_waiter. It doesn't unlink the
// entry, so one waiter can be woken and counted repeatedly.
int count_wake(struct wait_entry *e, unsigned int, int, void *) {
  auto *cw = container_of(container_of(e, struct sbq_waiter, wait), struct counted_waiter, w);
  cw->woken++;
  return 1;
}

// Frees wake one wait queue per batch of eight and move on to the next
// queue that has sleepers.
void t_batched_rotating_wake(struct ktest *t) {
  struct sbitmap_queue q;
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 64, 5, false, GFP_KERNEL, -1), 0);
  for (int i = 0; i < 64; i++) KT_ASSERT_GE(t, __sbitmap_queue_get(&q), 0);
  static counted_waiter a, b;
  counted_waiter *both[] = {&a, &b};
  // The waiters are static, so counts from an earlier run must be wiped before they are queued.
  for (auto *cw : both) {
    *cw = {};
    init_waitqueue_func_entry(&cw->w.wait, count_wake, nullptr);
  }
  sbitmap_add_wait_queue(&q, &q.ws[0], &a.w);
  sbitmap_add_wait_queue(&q, &q.ws[3], &b.w);
  sbitmap_add_wait_queue(&q, &q.ws[3], &b.w);  // counted once
  KT_EXPECT_EQ(t, atomic_read(&q.ws_active), 2);
  for (unsigned int tag = 0; tag < 7; tag++) sbitmap_queue_clear(&q, tag, 0);
  KT_EXPECT_EQ(t, a.woken, 0);
  // The eighth free completes the batch: ws[0] is woken and the index moves past it to 1.
  sbitmap_queue_clear(&q, 7, 0);
  KT_EXPECT_EQ(t, a.woken, 1);
  KT_EXPECT_EQ(t, atomic_read(&q.wake_index), 1);
  for (unsigned int tag = 8; tag < 16; tag++) sbitmap_queue_clear(&q, tag, 0);
  KT_EXPECT_EQ(t, a.woken, 1);
  KT_EXPECT_EQ(t, b.woken, 1);
  // Queues 1 and 2 have no sleepers, so the second batch went to ws[3] and the index moved on to
  // 4.
  KT_EXPECT_EQ(t, atomic_read(&q.wake_index), 4);
  sbitmap_queue_wake_all(&q);
  KT_EXPECT_EQ(t, a.woken, 2);
  KT_EXPECT_EQ(t, b.woken, 2);
  sbitmap_del_wait_queue(&a.w);
  sbitmap_del_wait_queue(&b.w);
  KT_EXPECT_EQ(t, atomic_read(&q.ws_active), 0);
  sbitmap_queue_clear(&q, 20, 0);  // nobody counted: nothing to find
  // The index points at ws[4], whose counter stays at 8 because the free found no active waiters.
  KT_EXPECT_EQ(t, atomic_read(&q.ws[4].wait_cnt), 8);
  sbitmap_queue_free(&q);
}

void t_text_forms(struct ktest *t) {
  struct sbitmap sb;
  KT_ASSERT_EQ(t, sbitmap_init_node(&sb, 12, 2, GFP_KERNEL, -1), 0);
  sb.words[0].word = 1;       // tag 0
  sb.words[1].word = 2 | 4;   // tags 5 and 6 ...
  sb.words[1].cleared = 4;    // ... of which 6 was freed
  static char buf[512];
  ktest_seq_show(buf, sizeof(buf), [&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); });
  // The 4-bit words are packed low nibble first and freed bits are left out: word 0 is 1 and word
  // 1 is 6 & ~4 = 2, giving byte 0x21, then 0x00 for the empty word 2.
  KT_EXPECT_STREQ(t, buf, "00000000: 2100\n");
  ktest_seq_show(buf, sizeof(buf), [&](struct seq_file *m) { sbitmap_show(&sb, m); });
  KT_EXPECT_STREQ(t, buf, "depth=12\nbusy=2\ncleared=1\nbits_per_word=4\nmap_nr=3\n");
  sbitmap_free(&sb);

  // 160 one-word tags: two lines of 16 and 4 bytes.
  KT_ASSERT_EQ(t, sbitmap_init_node(&sb, 160, 5, GFP_KERNEL, -1), 0);
  // Bit 31 of word 4 is tag 4 * 32 + 31 = 159, the last one, so it shows as 0x80 in byte 19.
  sb.words[4].word = 0x80000000ul;
  ktest_seq_show(buf, sizeof(buf), [&](struct seq_file *m) { sbitmap_bitmap_show(&sb, m); });
  KT_EXPECT_STREQ(t, buf,
                  "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n"
                  "00000010: 0000 0080\n");
  sbitmap_free(&sb);

  struct sbitmap_queue q;
  // A round-robin queue starts with hint 0, which keeps the alloc_hint text predictable. The batch
  // is 16 / 8 = 2.
  KT_ASSERT_EQ(t, sbitmap_queue_init_node(&q, 16, 2, true, GFP_KERNEL, -1), 0);
  ktest_seq_show(buf, sizeof(buf), [&](struct seq_file *m) { sbitmap_queue_show(&q, m); });
  KT_EXPECT_STREQ(t, buf,
                  "depth=16\nbusy=0\ncleared=0\nbits_per_word=4\nmap_nr=4\nalloc_hint={0}\nwake_batch=2\n"
                  "wake_index=0\nws_active=0\nws={\n"
                  "\t{.wait_cnt=2, .wait=inactive},\n\t{.wait_cnt=2, .wait=inactive},\n"
                  "\t{.wait_cnt=2, .wait=inactive},\n\t{.wait_cnt=2, .wait=inactive},\n"
                  "\t{.wait_cnt=2, .wait=inactive},\n\t{.wait_cnt=2, .wait=inactive},\n"
                  "\t{.wait_cnt=2, .wait=inactive},\n\t{.wait_cnt=2, .wait=inactive},\n"
                  "}\nround_robin=1\nmin_shallow_depth=4294967295\n");
  sbitmap_queue_free(&q);
}

const struct ktest_case sbitmap_cases[] = {
    KTEST_CASE(t_shapes),    KTEST_CASE(t_lazy_fold_and_hints), KTEST_CASE(t_shallow),
    KTEST_CASE(t_wake_batch), KTEST_CASE(t_batched_rotating_wake), KTEST_CASE(t_text_forms),
};

} // namespace

KTEST_SUITE(sbitmap, sbitmap_cases);
