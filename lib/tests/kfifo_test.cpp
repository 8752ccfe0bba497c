// FIFOs: set-up sizes, counters wrapping at 2^32, split copies, record
// FIFOs (truncated reads, the header's room), user copies with a fault in
// the middle, and DMA descriptions split at the buffer's end.
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kfifo.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

static void t_kfifo_setup(struct ktest *t) {
  struct fifo_core f;
  KT_ASSERT_EQ(t, __kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, f.index_mask, 7u);
  KT_EXPECT_EQ(t, kfifo_core_avail(&f), 8u);
  __kfifo_free(&f);
  KT_EXPECT_EQ(t, f.buffer, (void *)nullptr);
  KT_EXPECT_EQ(t, __kfifo_alloc(&f, 1, 4, GFP_KERNEL), -EINVAL);
  KT_EXPECT_EQ(t, f.index_mask, 0u);
  KT_EXPECT_EQ(t, __kfifo_alloc(&f, 0, 4, GFP_KERNEL), -EINVAL);
  KT_EXPECT_EQ(t, __kfifo_alloc(&f, 0x40000000, 16, GFP_KERNEL), -ENOMEM);  // size overflows
  static u8 buf[100];
  KT_ASSERT_EQ(t, __kfifo_init(&f, buf, 100, 4), 0);
  KT_EXPECT_EQ(t, f.index_mask, 15u);
  KT_EXPECT_EQ(t, __kfifo_init(&f, buf, 7, 4), -EINVAL);
}

static void t_kfifo_elements_wrap(struct ktest *t) {
  u32 store[8];
  struct fifo_core f;
  KT_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 4), 0);
  // Counters just below 2^32, three elements queued at the end of the buffer.
  f.written = f.read = 0xfffffffeu;
  const u32 three[3] = {1, 2, 3};
  KT_EXPECT_EQ(t, __kfifo_in(&f, three, 3), 3u);
  const u32 ten[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  KT_EXPECT_EQ(t, __kfifo_in(&f, ten, 10), 5u);  // 3 held, 5 free
  KT_EXPECT_EQ(t, f.written, 6u);                // wrapped
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 8u);
  KT_EXPECT_EQ(t, __kfifo_in(&f, ten, 1), 0u);
  u32 out[8] = {};
  KT_EXPECT_EQ(t, __kfifo_out_peek(&f, out, 2), 2u);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 8u);
  KT_EXPECT_EQ(t, __kfifo_out(&f, out, 8), 8u);
  const u32 expect[8] = {1, 2, 3, 10, 11, 12, 13, 14};
  KT_EXPECT_MEMEQ(t, out, expect, sizeof(expect));
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 0u);
  KT_EXPECT_EQ(t, __kfifo_out(&f, out, 1), 0u);
}

static void t_kfifo_records(struct ktest *t) {
  u8 store[16];
  struct fifo_core f;
  KT_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 1), 0);
  u8 rec[15];
  for (int i = 0; i < 15; i++) rec[i] = (u8)(i + 1);
  KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 15, 2), 0u);  // 15 + 2 > 16
  KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 14, 2), 14u);
  KT_EXPECT_EQ(t, kfifo_core_avail(&f), 0u);
  KT_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 14u);
  u8 out[16] = {};
  KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 16, 2), 14u);
  // A 10-byte record across the buffer's end, read into 4 bytes: all of it goes.
  f.written = f.read = 13;
  KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 10, 1), 10u);
  KT_EXPECT_EQ(t, __kfifo_out_peek_r(&f, out, 4, 1), 4u);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 11u);
  memset(out, 0, sizeof(out));
  KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, 1), 4u);
  KT_EXPECT_MEMEQ(t, out, rec, 4);
  KT_EXPECT_EQ(t, out[4], 0);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 0u);
  KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, 1), 0u);  // empty
  KT_EXPECT_EQ(t, __kfifo_max_r(300, 1), 255u);
  KT_EXPECT_EQ(t, __kfifo_max_r(70000, 2), 65535u);
  // Skipping a record.
  KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 3, 1), 3u);
  KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec + 5, 2, 1), 2u);
  __kfifo_skip_r(&f, 1);
  KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 8, 1), 2u);
  KT_EXPECT_EQ(t, out[0], 6);
}

static void t_kfifo_user_copies(struct ktest *t) {
  const unsigned long ua = 0x30000000;
  ktest_user_window w(t, ua);
  if (!w) return;
  for (int i = 0; i < 16; i++) w.obj<u8>(4096 - 16 + i) = (u8)(0xa0 + i);
  u32 store[8];
  struct fifo_core f;
  KT_ASSERT_EQ(t, __kfifo_init(&f, store, sizeof(store), 4), 0);
  unsigned int copied = 99;
  // 6 elements asked from 8 bytes before the end of the mapping: 2 come in.
  KT_EXPECT_EQ(t, __kfifo_from_user(&f, (const void __user *)(ua + 4096 - 8), 24, &copied), -EFAULT);
  KT_EXPECT_EQ(t, copied, 8u);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 2u);
  KT_EXPECT_EQ(t, __kfifo_to_user(&f, (void __user *)(ua + 0), 100, &copied), 0);
  KT_EXPECT_EQ(t, copied, 8u);
  KT_EXPECT_EQ(t, w.obj<u8>(0), 0xa8);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 0u);
  // Records: a fault commits nothing.
  u8 bytes[32];
  struct fifo_core r;
  KT_ASSERT_EQ(t, __kfifo_init(&r, bytes, sizeof(bytes), 1), 0);
  KT_EXPECT_EQ(t, __kfifo_from_user_r(&r, (const void __user *)(ua + 4096 - 4), 8, &copied, 1), -EFAULT);
  KT_EXPECT_EQ(t, copied, 0u);
  KT_EXPECT_EQ(t, kfifo_core_len(&r), 0u);
  KT_EXPECT_EQ(t, __kfifo_from_user_r(&r, (const void __user *)(ua + 4096 - 16), 8, &copied, 1), 0);
  KT_EXPECT_EQ(t, copied, 8u);
  KT_EXPECT_EQ(t, __kfifo_to_user_r(&r, (void __user *)(ua + 4096 - 4), 8, &copied, 1), -EFAULT);
  KT_EXPECT_EQ(t, kfifo_core_len(&r), 9u);  // nothing consumed
  KT_EXPECT_EQ(t, __kfifo_to_user_r(&r, (void __user *)(ua + 64), 3, &copied, 1), 0);
  KT_EXPECT_EQ(t, copied, 3u);
  KT_EXPECT_EQ(t, w.obj<u8>(66), 0xa2);
  KT_EXPECT_EQ(t, kfifo_core_len(&r), 0u);
}

static void t_kfifo_dma(struct ktest *t) {
  struct fifo_core f;
  unsigned long page = __get_free_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != 0);
  KT_ASSERT_EQ(t, __kfifo_init(&f, (void *)page, 4096, 1), 0);
  f.written = f.read = 4000;
  struct scatterlist sg[4];
  sg_init_table(sg, 4);
  // 200 bytes after `written`: 96 at the end and 104 from the start.
  KT_ASSERT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 200), 2u);
  KT_EXPECT_EQ(t, sg[0].length, 96u);
  KT_EXPECT_EQ(t, sg[0].offset, 4000u);
  KT_EXPECT_EQ(t, sg[1].length, 104u);
  KT_EXPECT_EQ(t, sg[1].offset, 0u);
  KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 1, 200), 1u);  // entries run out
  KT_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 4, 200), 0u);  // nothing filled
  // Record DMA: space after the header, then the header and bytes committed.
  KT_ASSERT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 4, 50, 2), 1u);
  KT_EXPECT_EQ(t, sg[0].offset, 4002u);
  __kfifo_dma_in_finish_r(&f, 50, 2);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 52u);
  KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 60, 2), 0u);
  KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 50, 2), 1u);
  __kfifo_dma_out_finish_r(&f, 2);
  KT_EXPECT_EQ(t, kfifo_core_len(&f), 0u);
  // The out side takes the caller's length as it is, even past one record's
  // limit: two 200-byte records behind one-byte headers, 300 bytes after
  // the first header (43 at the end, 257 from the start).
  static u8 rec[200];
  KT_ASSERT_EQ(t, __kfifo_in_r(&f, rec, 200, 1), 200u);
  KT_ASSERT_EQ(t, __kfifo_in_r(&f, rec, 200, 1), 200u);
  KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 402, 1), 0u);
  KT_ASSERT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 300, 1), 2u);
  KT_EXPECT_EQ(t, sg[0].length, 43u);
  KT_EXPECT_EQ(t, sg[1].length, 257u);
  free_page(page);
}

static const struct ktest_case kfifo_cases[] = {
    KTEST_CASE(t_kfifo_setup), KTEST_CASE(t_kfifo_elements_wrap), KTEST_CASE(t_kfifo_records),
    KTEST_CASE(t_kfifo_user_copies), KTEST_CASE(t_kfifo_dma),
};
KTEST_SUITE(kfifo, kfifo_cases);
