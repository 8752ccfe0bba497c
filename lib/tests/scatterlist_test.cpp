// Scatterlists: chunked and chained tables, tables from page arrays, the
// iterators and copies, lists over allocated pages.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// 500 entries in one-page chunks of 204 slots: 203 + 203 + 94 data
// entries, each full chunk giving its last slot to the chain.
void t_alloc_table_chunks(struct ktest *t) {
  struct sg_table table;
  KT_ASSERT_EQ(t, sg_alloc_table(&table, 500, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, table.orig_nents, 500u);
  KT_EXPECT_EQ(t, table.nents, 500u);
  KT_EXPECT_EQ(t, sg_nents(table.sgl), 500);
  struct scatterlist *c1 = table.sgl;
  KT_ASSERT_TRUE(t, sg_is_chain(&c1[203]));
  struct scatterlist *c2 = sg_chain_ptr(&c1[203]);
  KT_ASSERT_TRUE(t, sg_is_chain(&c2[203]));
  struct scatterlist *c3 = sg_chain_ptr(&c2[203]);
  KT_EXPECT_TRUE(t, sg_is_last(&c3[93]));
  KT_EXPECT_TRUE(t, sg_last(table.sgl, 500) == &c3[93]);
  KT_EXPECT_TRUE(t, sg_next(&c1[202]) == c2);
  sg_free_table(&table);
  KT_EXPECT_TRUE(t, table.sgl == nullptr);
  KT_EXPECT_EQ(t, sg_alloc_table(&table, 0, GFP_KERNEL), -EINVAL);
}

// Contiguous frames merge into one entry; a gap starts the next.
void t_table_from_pages(struct ktest *t) {
  struct page *pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
  struct sg_table table;
  KT_ASSERT_EQ(t, sg_alloc_table_from_pages(&table, pages, 4, 100, 16000, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, table.nents, 2u);
  KT_EXPECT_EQ(t, sg_nents(table.sgl), 2);
  struct scatterlist *a = table.sgl;
  struct scatterlist *b = sg_next(a);
  KT_ASSERT_TRUE(t, b != nullptr);
  KT_EXPECT_EQ(t, page_to_pfn(sg_page(a)), 10ul);
  KT_EXPECT_EQ(t, a->offset, 100u);
  KT_EXPECT_EQ(t, a->length, 12188u);
  KT_EXPECT_EQ(t, page_to_pfn(sg_page(b)), 20ul);
  KT_EXPECT_EQ(t, b->offset, 0u);
  KT_EXPECT_EQ(t, b->length, 3812u);
  KT_EXPECT_TRUE(t, sg_is_last(b));
  sg_free_table(&table);

  // A maximum segment of one page cuts every page apart.
  struct sg_table small;
  memset(&small, 0, sizeof(small));
  struct scatterlist *last =
      __sg_alloc_table_from_pages(&small, pages, 3, 0, 3 * 4096, 4096, nullptr, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, !IS_ERR(last));
  KT_EXPECT_EQ(t, small.nents, 3u);
  sg_free_table(&small);

  // No pages is an empty request.
  KT_EXPECT_EQ(t, sg_alloc_table_from_pages(&small, pages, 0, 0, 0, GFP_KERNEL), -EINVAL);
  KT_EXPECT_TRUE(t, small.sgl == nullptr);
}

void t_nents_for_len(struct ktest *t) {
  struct scatterlist sg[3];
  sg_init_table(sg, 3);
  sg[0].length = 100;
  sg[1].length = 200;
  sg[2].length = 300;
  KT_EXPECT_EQ(t, sg_nents_for_len(sg, 250), 2);
  KT_EXPECT_EQ(t, sg_nents_for_len(sg, 600), 3);
  KT_EXPECT_EQ(t, sg_nents_for_len(sg, 700), -EINVAL);
  KT_EXPECT_EQ(t, sg_nents_for_len(sg, 0), 0);
  KT_EXPECT_EQ(t, sg_nents_for_len(nullptr, 1), -EINVAL);
}

// An entry whose offset lies past its first page starts reading in the
// page that offset falls in; copies cross pages and honour skips.
void t_copies_across_pages(struct ktest *t) {
  struct page *block = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, block != nullptr);
  auto *mem = (unsigned char *)page_address(block);
  for (unsigned int i = 0; i < 8192; i++) mem[i] = (unsigned char)(i * 7 + 3);
  struct scatterlist sg;
  sg_init_table(&sg, 1);
  sg_set_page(&sg, block, 3000, 5000);
  unsigned char buf[3000];
  KT_EXPECT_EQ(t, sg_copy_to_buffer(&sg, 1, buf, sizeof(buf)), sizeof(buf));
  KT_EXPECT_MEMEQ(t, buf, mem + 5000, sizeof(buf));
  KT_EXPECT_EQ(t, sg_pcopy_to_buffer(&sg, 1, buf, 10, 2990), 10u);
  KT_EXPECT_MEMEQ(t, buf, mem + 7990, 10);
  // Two entries: 4000 bytes at the block's start, then 3000 at offset 5000.
  struct scatterlist two[2];
  sg_init_table(two, 2);
  sg_set_page(&two[0], block, 4000, 0);
  sg_set_page(&two[1], block, 3000, 5000);
  memset(buf, 0xab, sizeof(buf));
  KT_EXPECT_EQ(t, sg_pcopy_from_buffer(two, 2, buf, 200, 3900), 200u);
  KT_EXPECT_EQ(t, mem[3999], 0xab);
  KT_EXPECT_EQ(t, mem[4000], (unsigned char)(4000 * 7 + 3));
  KT_EXPECT_EQ(t, mem[5099], 0xab);
  KT_EXPECT_EQ(t, mem[5100], (unsigned char)(5100 * 7 + 3));
  KT_EXPECT_EQ(t, sg_zero_buffer(two, 2, 100, 6950), 50u);
  KT_EXPECT_EQ(t, mem[7950], 0);
  KT_EXPECT_EQ(t, mem[7949], (unsigned char)(7949 * 7 + 3));
  KT_EXPECT_EQ(t, sg_zero_buffer(two, 2, 10, 7000), 0u);
  __free_pages(block, 1);
}

// The page iterator visits each page an entry's data touches.
void t_page_iterator(struct ktest *t) {
  struct scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_page(&sg[0], pfn_to_page(30), 5000, 100);  // pages 30, 31
  sg_set_page(&sg[1], pfn_to_page(40), 10, 4090);   // pages 40, 41
  struct sg_page_iter it;
  __sg_page_iter_start(&it, sg, 2, 0);
  unsigned long seen[5] = {};
  unsigned int n = 0;
  while (__sg_page_iter_next(&it) && n < 5) seen[n++] = page_to_pfn(sg_page_iter_page(&it));
  KT_ASSERT_EQ(t, n, 4u);
  KT_EXPECT_EQ(t, seen[0], 30ul);
  KT_EXPECT_EQ(t, seen[1], 31ul);
  KT_EXPECT_EQ(t, seen[2], 40ul);
  KT_EXPECT_EQ(t, seen[3], 41ul);
}

void t_sgl_alloc(struct ktest *t) {
  unsigned int n = 0;
  struct scatterlist *sgl = sgl_alloc(10000, GFP_KERNEL, &n);
  KT_ASSERT_TRUE(t, sgl != nullptr);
  KT_EXPECT_EQ(t, n, 3u);
  KT_EXPECT_EQ(t, sgl[0].length, 4096u);
  KT_EXPECT_EQ(t, sgl[1].length, 4096u);
  KT_EXPECT_EQ(t, sgl[2].length, 1808u);
  KT_EXPECT_TRUE(t, sg_is_last(&sgl[2]));
  sgl_free(sgl);
  // The chainable form keeps a spare end-marked slot behind the data.
  sgl = sgl_alloc_order(8192, 1, true, GFP_KERNEL, &n);
  KT_ASSERT_TRUE(t, sgl != nullptr);
  KT_EXPECT_EQ(t, n, 1u);
  KT_EXPECT_EQ(t, sgl[0].length, 8192u);
  KT_EXPECT_TRUE(t, sg_is_last(&sgl[1]));
  sgl_free_order(sgl, 1);
  KT_EXPECT_TRUE(t, sgl_alloc(1ull << 32, GFP_KERNEL, &n) == nullptr);
}

// The pool a chunk came from, by its object size (pools of equal object
// size may share a cache with other users, so names do not tell).
unsigned int pool_of(const void *obj) {
  size_t size = __ksize(obj);
  for (unsigned int n = 8; n <= 128; n *= 2)
    if (size >= n * sizeof(struct scatterlist) && size < 2 * n * sizeof(struct scatterlist)) return n;
  return 0;
}

// Chained tables come from the smallest pool that fits; a caller's first
// chunk serves when it is big enough and is never freed to a pool.
void t_chained_pools(struct ktest *t) {
  struct sg_table table;
  KT_ASSERT_EQ(t, sg_alloc_table_chained(&table, 10, nullptr, 0), 0);
  KT_EXPECT_EQ(t, table.nents, 10u);
  KT_EXPECT_EQ(t, pool_of(table.sgl), 16u);
  KT_EXPECT_EQ(t, sg_nents(table.sgl), 10);
  sg_free_table_chained(&table, 0);

  KT_ASSERT_EQ(t, sg_alloc_table_chained(&table, 300, nullptr, 0), 0);
  KT_EXPECT_EQ(t, pool_of(table.sgl), 128u);
  struct scatterlist *c2 = sg_chain_ptr(&table.sgl[127]);
  struct scatterlist *c3 = sg_chain_ptr(&c2[127]);
  KT_EXPECT_EQ(t, pool_of(c3), 64u);  // 300 - 127 - 127 = 46 entries
  KT_EXPECT_EQ(t, sg_nents(table.sgl), 300);
  sg_free_table_chained(&table, 0);

  struct scatterlist inline_sg[4];
  table.sgl = inline_sg;
  KT_ASSERT_EQ(t, sg_alloc_table_chained(&table, 3, inline_sg, 4), 0);
  KT_EXPECT_TRUE(t, table.sgl == inline_sg);
  KT_EXPECT_TRUE(t, sg_is_last(&inline_sg[2]));
  sg_free_table_chained(&table, 4);
  KT_ASSERT_EQ(t, sg_alloc_table_chained(&table, 9, inline_sg, 4), 0);
  KT_EXPECT_TRUE(t, table.sgl == inline_sg);
  KT_EXPECT_TRUE(t, sg_is_chain(&inline_sg[3]));
  KT_EXPECT_EQ(t, pool_of(sg_chain_ptr(&inline_sg[3])), 8u);
  KT_EXPECT_EQ(t, sg_nents(table.sgl), 9);
  sg_free_table_chained(&table, 4);
}

const struct ktest_case scatterlist_cases[] = {
    KTEST_CASE(t_alloc_table_chunks), KTEST_CASE(t_table_from_pages), KTEST_CASE(t_nents_for_len),
    KTEST_CASE(t_copies_across_pages), KTEST_CASE(t_page_iterator),  KTEST_CASE(t_sgl_alloc),
    KTEST_CASE(t_chained_pools),
};

} // namespace

KTEST_SUITE(scatterlist, scatterlist_cases);
