// The record store on small private rings: initial state, empty and lost
// texts, blocks that wrap, size limits, readers that fall behind, records
// still being written and the extension of the newest record.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/slab.h"

namespace {

constexpr u32 pool_descs = 1u << 12;
constexpr u32 pool_text = 1u << 17;

// The rings' storage (over half a megabyte), held only while the suite runs.
struct ring_pool {
  struct prb_desc desc[pool_descs];
  struct printk_info info[pool_descs];
  __aligned(8) char data[pool_text];
};
ring_pool *pool;
struct printk_ringbuffer ring;

int pool_alloc(void) {
  pool = (ring_pool *)kvzalloc(sizeof(*pool), GFP_KERNEL);
  return pool ? 0 : -ENOMEM;
}

void pool_free(void) {
  kvfree(pool);
  pool = nullptr;
}

struct printk_ringbuffer *ring_setup(u32 count_bits, u32 size_bits) {
  prb_setup(&ring, pool->data, size_bits, pool->desc, count_bits, pool->info);
  return &ring;
}

u32 lpos0(u32 size_bits) { return 0u - (1u << size_bits); }  // the first text position

// Stores `text` as one record; `final` commits it final, otherwise it stays
// open.  Returns its seq, or -1 when it could not be stored.
long long put(struct printk_ringbuffer *rb, const char *text, bool final, u32 caller = 7,
              struct prb_entry *entry = nullptr) {
  struct prb_entry e;
  u32 len = (u32)strlen(text);
  struct prb_record r = {nullptr, nullptr, len};
  if (!prb_reserve_record(&e, rb, &r)) return -1;
  if (len) memcpy(r.text_buf, text, len);
  r.info->text_len = (u16)len;
  r.info->caller_id = caller;
  long long seq = (long long)r.info->seq;
  if (final) prb_commit_final(&e);
  else prb_commit_record(&e);
  if (entry) *entry = e;
  return seq;
}

// Reads record `seq` or the next readable one; returns its seq (-1: none)
// and its text, NUL-terminated, in buf.
char text_buf[512];
struct printk_info got_info;
long long get(struct printk_ringbuffer *rb, u64 seq, char *buf = text_buf, u32 size = sizeof(text_buf) - 1) {
  struct prb_record r = {&got_info, buf, size};
  if (!prb_read_record(rb, seq, &r)) return -1;
  u32 n = got_info.text_len < size ? got_info.text_len : size;
  buf[n] = '\0';
  return (long long)got_info.seq;
}

u32 state_of(struct printk_ringbuffer *rb, u32 index) {
  return (u32)rb->desc_ring.descs[index].state_var.counter;
}

void t_initial_state_and_first_record(struct ktest *t) {
  struct initial_case {
    u32 count_bits, size_bits;
    u32 boot_id, first_id;
  };
  static const initial_case cases[] = {
      {12, 17, 0x3fffefff, 0x3ffff000},  // the static store's geometry
      {4, 8, 0x3fffffef, 0x3ffffff0},
  };
  for (const initial_case &c : cases) {
    struct printk_ringbuffer *rb = ring_setup(c.count_bits, c.size_bits);
    u32 last = (1u << c.count_bits) - 1;
    KT_EXPECT_EQ(t, (u32)rb->desc_ring.head_id.counter, c.boot_id);
    KT_EXPECT_EQ(t, (u32)rb->desc_ring.tail_id.counter, c.boot_id);
    KT_EXPECT_EQ(t, state_of(rb, last), (3u << 30) | c.boot_id);  // reusable
    KT_EXPECT_EQ(t, rb->desc_ring.descs[last].text_blk_lpos.begin, 1u);
    KT_EXPECT_EQ(t, rb->desc_ring.descs[last].text_blk_lpos.next, 1u);
    KT_EXPECT_EQ(t, rb->desc_ring.infos[0].seq, 0 - (u64)(last + 1));
    KT_EXPECT_EQ(t, (u32)rb->text_data_ring.head_lpos.counter, lpos0(c.size_bits));
    KT_EXPECT_EQ(t, (u32)rb->text_data_ring.tail_lpos.counter, lpos0(c.size_bits));
    KT_EXPECT_EQ(t, prb_oldest_seq(rb), 0ull);
    KT_EXPECT_EQ(t, prb_end_seq(rb), 0ull);
    KT_EXPECT_EQ(t, get(rb, 0), -1);

    struct prb_entry e;
    KT_EXPECT_EQ(t, put(rb, "first", true, 7, &e), 0);
    KT_EXPECT_EQ(t, e.id, c.first_id);
    KT_EXPECT_EQ(t, state_of(rb, 0), (2u << 30) | c.first_id);  // finalized at index 0
    KT_EXPECT_EQ(t, put(rb, "second", true), 1);
    KT_EXPECT_EQ(t, get(rb, 0), 0);
    KT_EXPECT_STREQ(t, text_buf, "first");
    KT_EXPECT_EQ(t, got_info.caller_id, 7u);
    KT_EXPECT_EQ(t, prb_end_seq(rb), 2ull);
  }
  // The store in use starts out the same way.
  KT_EXPECT_EQ(t, printk_rb_static.desc_ring.count_bits, 12u);
  KT_EXPECT_EQ(t, printk_rb_static.text_data_ring.size_bits, 17u);
}

void t_empty_text(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  struct prb_entry e;
  KT_ASSERT_EQ(t, put(rb, "", true, 7, &e), 0);
  KT_EXPECT_EQ(t, rb->desc_ring.descs[0].text_blk_lpos.begin, 3u);
  KT_EXPECT_EQ(t, rb->desc_ring.descs[0].text_blk_lpos.next, 3u);
  KT_EXPECT_EQ(t, prb_entry_text_space(&e), 0u);
  KT_EXPECT_EQ(t, (u32)rb->text_data_ring.head_lpos.counter, lpos0(8));  // no text used
  strcpy(text_buf, "junk");
  KT_EXPECT_EQ(t, get(rb, 0), 0);
  KT_EXPECT_EQ(t, got_info.text_len, 0);
  KT_EXPECT_STREQ(t, text_buf, "");
  unsigned int lines = 0;
  struct printk_info info;
  KT_EXPECT_TRUE(t, prb_read_info(rb, 0, &info, &lines));
  KT_EXPECT_EQ(t, lines, 1u);
}

void t_lost_text_is_skipped(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  // A writer (think of an interrupted one) holds the oldest block open, so
  // a large text cannot push the text tail past it.
  struct prb_entry open;
  struct prb_record r = {nullptr, nullptr, 100};
  KT_ASSERT_TRUE(t, prb_reserve_record(&open, rb, &r));
  memset(r.text_buf, 'o', 100);
  r.info->text_len = 100;

  char big[201];
  memset(big, 'b', 200);
  big[200] = '\0';
  KT_EXPECT_EQ(t, put(rb, big, true), -1);
  KT_EXPECT_EQ(t, rb->desc_ring.descs[1].text_blk_lpos.begin, 1u);  // descriptor used, text lost
  KT_EXPECT_EQ(t, rb->desc_ring.descs[1].text_blk_lpos.next, 1u);
  KT_EXPECT_EQ(t, (u32)rb->fail.counter, 0u);
  prb_commit_record(&open);
  KT_EXPECT_EQ(t, put(rb, "after", true), 2);

  KT_EXPECT_EQ(t, get(rb, 0), 0);
  KT_EXPECT_EQ(t, got_info.text_len, 100);
  KT_EXPECT_EQ(t, get(rb, 1), 2);  // the lost record is skipped
  KT_EXPECT_STREQ(t, text_buf, "after");
  KT_EXPECT_EQ(t, prb_end_seq(rb), 3ull);
}

void t_wrapping_block(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 7);  // 128 text bytes
  char t92[93];
  memset(t92, 'x', 92);
  t92[92] = '\0';
  KT_ASSERT_EQ(t, put(rb, t92, true), 0);  // block [0, 96)
  struct prb_entry e;
  const char *t40 = "0123456789012345678901234567890123456789";
  KT_ASSERT_EQ(t, put(rb, t40, true, 7, &e), 1);  // 44 bytes do not fit before the end
  const prb_data_blk_lpos &blk = rb->desc_ring.descs[1].text_blk_lpos;
  KT_EXPECT_EQ(t, blk.begin, lpos0(7) + 96);        // where it would have started
  KT_EXPECT_EQ(t, blk.next, lpos0(7) + 128 + 44);   // index 0 of the next wrap, plus its size
  KT_EXPECT_EQ(t, prb_entry_text_space(&e), 76u);   // the skipped 32 bytes count
  u32 id0, id96;
  memcpy(&id0, pool->data, 4);
  memcpy(&id96, pool->data + 96, 4);
  KT_EXPECT_EQ(t, id0, e.id);
  KT_EXPECT_EQ(t, id96, e.id);
  KT_EXPECT_MEMEQ(t, pool->data + 4, t40, 40);
  // The first record made room and is gone: asking for it gives the oldest.
  KT_EXPECT_EQ(t, prb_oldest_seq(rb), 1ull);
  KT_EXPECT_EQ(t, get(rb, 0), 1);
  KT_EXPECT_STREQ(t, text_buf, t40);
}

void t_size_limits(struct ktest *t) {
  struct size_case {
    u32 size_bits, len;
    bool ok;
  };
  static const size_case cases[] = {
      {7, 120, true}, {7, 121, false}, {17, 131064, true}, {17, 131065, false},
  };
  for (const size_case &c : cases) {
    struct printk_ringbuffer *rb = ring_setup(4, c.size_bits);
    u32 head_before = (u32)rb->desc_ring.head_id.counter;
    struct prb_entry e;
    struct prb_record r = {nullptr, nullptr, c.len};
    bool ok = prb_reserve_record(&e, rb, &r);
    KT_EXPECT_EQ(t, ok, c.ok);
    if (ok) {
      KT_EXPECT_TRUE(t, r.text_buf != nullptr);
      r.info->text_len = 0;
      prb_commit_final(&e);
    } else {
      // Refused before any descriptor was taken.
      KT_EXPECT_EQ(t, (u32)rb->desc_ring.head_id.counter, head_before);
      KT_EXPECT_EQ(t, (u32)rb->fail.counter, 0u);
      KT_EXPECT_TRUE(t, r.info == nullptr && r.text_buf == nullptr && r.text_buf_size == 0);
    }
  }
}

void t_readers_fall_behind(struct ktest *t) {
  struct behind_case {
    u32 count_bits, size_bits, written;
    u64 oldest;
  };
  // Descriptor-limited rings keep the last `count` records.  In a text
  // ring of 128 bytes only 7 blocks of 16 bytes fit: a block may not end
  // exactly at the end of the array (it would reach into the next wrap), so
  // it starts over at index 0 and the skipped bytes count as used.
  static const behind_case cases[] = {
      {3, 10, 20, 12},   // 8 descriptors
      {5, 7, 20, 13},    // 128 text bytes, 16-byte blocks
      {5, 7, 7, 0},      // the text ring just full, nothing dropped yet
      {5, 7, 8, 1},      // the eighth block starts over at index 0
      {3, 10, 8, 0},     // all descriptors in use, none recycled
  };
  for (const behind_case &c : cases) {
    struct printk_ringbuffer *rb = ring_setup(c.count_bits, c.size_bits);
    char text[16];
    for (u32 i = 0; i < c.written; i++) {
      snprintf(text, sizeof(text), "record %04u", i);  // 11 bytes: a 16-byte block
      KT_ASSERT_EQ(t, put(rb, text, true), (long long)i);
    }
    KT_EXPECT_EQ(t, prb_oldest_seq(rb), c.oldest);
    KT_EXPECT_EQ(t, prb_end_seq(rb), (u64)c.written);
    // A reader still at 0 gets the oldest record, then the rest in order.
    u64 seq = 0;
    u32 n = 0;
    for (long long got; (got = get(rb, seq)) >= 0; seq = (u64)got + 1, n++) {
      KT_EXPECT_EQ(t, (u64)got, c.oldest + n);
      snprintf(text, sizeof(text), "record %04u", (unsigned)got);
      KT_EXPECT_STREQ(t, text_buf, text);
    }
    KT_EXPECT_EQ(t, (u64)n, c.written - c.oldest);
  }
}

void t_unfinished_record_ends_reads(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  // Reserved and not committed: not readable, though a newer one is.
  struct prb_entry open;
  struct prb_record r = {nullptr, nullptr, 4};
  KT_ASSERT_TRUE(t, prb_reserve_record(&open, rb, &r));
  memcpy(r.text_buf, "slow", 4);
  r.info->text_len = 4;
  KT_ASSERT_EQ(t, put(rb, "quick", true), 1);
  KT_EXPECT_EQ(t, get(rb, 0), -1);
  KT_EXPECT_EQ(t, get(rb, 1), 1);
  KT_EXPECT_EQ(t, prb_end_seq(rb), 0ull);
  prb_commit_record(&open);  // no longer the newest: finalized at once
  KT_EXPECT_EQ(t, get(rb, 0), 0);
  KT_EXPECT_STREQ(t, text_buf, "slow");

  // Committed but still the newest: readable once the next one is reserved.
  KT_ASSERT_EQ(t, put(rb, "open", false), 2);
  KT_EXPECT_EQ(t, get(rb, 2), -1);
  KT_ASSERT_EQ(t, put(rb, "next", true), 3);
  KT_EXPECT_EQ(t, get(rb, 2), 2);
  KT_EXPECT_STREQ(t, text_buf, "open");
}

// Appends `more` to the newest record of `caller`; returns whether it could.
bool extend(struct printk_ringbuffer *rb, const char *more, u32 caller, u32 max, bool final) {
  struct prb_entry e;
  u32 len = (u32)strlen(more);
  struct prb_record r = {nullptr, nullptr, len};
  if (!prb_extend_last(&e, rb, &r, caller, max)) return false;
  memcpy(r.text_buf + r.info->text_len, more, len);
  r.info->text_len = (u16)(r.info->text_len + len);
  if (final) prb_commit_final(&e);
  else prb_commit_record(&e);
  return true;
}

void t_extend_newest_record(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  KT_ASSERT_EQ(t, put(rb, "foo", false, 5), 0);
  KT_EXPECT_FALSE(t, extend(rb, " bar", 6, 992, false));     // another caller
  KT_EXPECT_FALSE(t, extend(rb, " bar", 5, 6, false));       // beyond the maximum
  KT_EXPECT_TRUE(t, extend(rb, " bar", 5, 992, false));
  KT_EXPECT_TRUE(t, extend(rb, "!", 5, 8, true));            // exactly the maximum
  KT_EXPECT_FALSE(t, extend(rb, "?", 5, 992, false));        // finalized now
  KT_EXPECT_EQ(t, get(rb, 0), 0);
  KT_EXPECT_STREQ(t, text_buf, "foo bar!");
  KT_EXPECT_EQ(t, prb_end_seq(rb), 1ull);

  // An empty record gets a text block when it is extended.
  KT_ASSERT_EQ(t, put(rb, "", false, 5), 1);
  KT_EXPECT_TRUE(t, extend(rb, "late", 5, 992, true));
  KT_EXPECT_EQ(t, get(rb, 1), 1);
  KT_EXPECT_STREQ(t, text_buf, "late");

  // Only the newest record can be reopened.
  KT_ASSERT_EQ(t, put(rb, "older", false, 5), 2);
  KT_ASSERT_EQ(t, put(rb, "newer", false, 9), 3);
  KT_EXPECT_FALSE(t, extend(rb, "x", 5, 992, false));
  KT_EXPECT_EQ(t, get(rb, 2), 2);
  KT_EXPECT_STREQ(t, text_buf, "older");
}

void t_extend_moves_block_to_start(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 7);  // 128 text bytes
  char t80[81];
  memset(t80, 'a', 80);
  t80[80] = '\0';
  KT_ASSERT_EQ(t, put(rb, t80, true), 0);                             // [0, 84)
  KT_ASSERT_EQ(t, put(rb, "01234567890123456789", false, 5), 1);      // [84, 108)
  KT_ASSERT_TRUE(t, extend(rb, "abcdefghijabcdefghij", 5, 992, true));  // 44 bytes: to index 0
  const prb_data_blk_lpos &blk = rb->desc_ring.descs[1].text_blk_lpos;
  KT_EXPECT_EQ(t, blk.begin, lpos0(7) + 84);
  KT_EXPECT_EQ(t, blk.next, lpos0(7) + 128 + 44);
  KT_EXPECT_EQ(t, get(rb, 0), 1);  // the first record made room
  KT_EXPECT_STREQ(t, text_buf, "01234567890123456789abcdefghijabcdefghij");
}

void t_extend_without_room_keeps_record(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  // The oldest block stays reserved, so no text can be had for the newest,
  // empty record: it is not reopened and stays an empty record.
  struct prb_entry open;
  struct prb_record r = {nullptr, nullptr, 100};
  KT_ASSERT_TRUE(t, prb_reserve_record(&open, rb, &r));
  r.info->text_len = 0;
  KT_ASSERT_EQ(t, put(rb, "", false, 5), 1);
  char big[201];
  memset(big, 'b', 200);
  big[200] = '\0';
  KT_EXPECT_FALSE(t, extend(rb, big, 5, 992, false));
  KT_EXPECT_EQ(t, rb->desc_ring.descs[1].text_blk_lpos.begin, 3u);
  KT_EXPECT_EQ(t, rb->desc_ring.descs[1].text_blk_lpos.next, 3u);
  prb_commit_record(&open);
  KT_ASSERT_EQ(t, put(rb, "after", true), 2);
  KT_EXPECT_EQ(t, get(rb, 1), 1);
  KT_EXPECT_EQ(t, got_info.text_len, 0);
  KT_EXPECT_STREQ(t, text_buf, "");
}

void t_short_reader_buffer(struct ktest *t) {
  struct printk_ringbuffer *rb = ring_setup(4, 8);
  KT_ASSERT_EQ(t, put(rb, "one\ntwo\nthree, the longest line", true), 0);
  char small[11];
  memset(small, '#', sizeof(small));
  KT_EXPECT_EQ(t, get(rb, 0, small, 10), 0);
  KT_EXPECT_STREQ(t, small, "one\ntwo\nth");
  KT_EXPECT_EQ(t, got_info.text_len, 31);  // the metadata keeps the full length
  struct printk_info info;
  unsigned int lines = 0;
  KT_EXPECT_TRUE(t, prb_read_info(rb, 0, &info, &lines));
  KT_EXPECT_EQ(t, lines, 3u);
  KT_EXPECT_EQ(t, info.seq, 0ull);
}

const struct ktest_case ringbuffer_cases[] = {
    KTEST_CASE(t_initial_state_and_first_record),
    KTEST_CASE(t_empty_text),
    KTEST_CASE(t_lost_text_is_skipped),
    KTEST_CASE(t_wrapping_block),
    KTEST_CASE(t_size_limits),
    KTEST_CASE(t_readers_fall_behind),
    KTEST_CASE(t_unfinished_record_ends_reads),
    KTEST_CASE(t_extend_newest_record),
    KTEST_CASE(t_extend_moves_block_to_start),
    KTEST_CASE(t_short_reader_buffer),
    KTEST_CASE(t_extend_without_room_keeps_record),
};

} // namespace

KTEST_SUITE_SETUP(printk_ringbuffer, ringbuffer_cases, pool_alloc, pool_free);
