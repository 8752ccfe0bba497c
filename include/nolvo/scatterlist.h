// Scatterlists: buffers described as pieces of pages.  An entry holds a
// page, an offset (which may run into later pages) and a length; the low
// two bits of the page word mark the last entry (end) or an entry that
// only points at the next array of entries (chain).
#pragma once

#include "nolvo/bug.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"

#define SG_CHAIN 0x01ul
#define SG_END 0x02ul
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

struct scatterlist {
  unsigned long page_link;  // page descriptor | SG_END, or next array | SG_CHAIN
  unsigned int offset;
  unsigned int length;
  u32 dma_address;
  unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 20);

struct sg_table {
  struct scatterlist *sgl;  // the first entry
  unsigned int nents;       // entries in use after DMA mapping
  unsigned int orig_nents;  // data entries, chain entries not counted
};

// Entries in one page: the chunk of tables built by sg_alloc_table.
#define SG_MAX_SINGLE_ALLOC (4096 / sizeof(struct scatterlist))
// Chunk size of the chained pools.
#define SG_CHUNK_SIZE 128u

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg) {
  return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline struct page *sg_page(const struct scatterlist *sg) {
  return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline void sg_assign_page(struct scatterlist *sg, struct page *page) {
  BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
  sg->page_link = (sg->page_link & SG_PAGE_LINK_MASK) | (unsigned long)page;
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, page);
  sg->offset = offset;
  sg->length = len;
}
static inline void sg_mark_end(struct scatterlist *sg) {
  sg->page_link |= SG_END;
  sg->page_link &= ~SG_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }
// Makes the slot after the last of `prv`'s prv_nents entries point at sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl) {
  struct scatterlist *slot = &prv[prv_nents - 1];
  slot->offset = 0;
  slot->length = 0;
  slot->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}
// The byte address of the entry's data in the direct mapping (low memory only).
static inline void *sg_virt(const struct scatterlist *sg) {
  return (char *)lowmem_page_address(sg_page(sg)) + sg->offset;
}
static inline unsigned long sg_phys(const struct scatterlist *sg) {
  return (page_to_pfn(sg_page(sg)) << PAGE_SHIFT) + sg->offset;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t flags);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t flags,
                     sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t flags);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
                     sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);

// Chained tables from the five "sgpool-N" pools, for paths that must not
// fail: 0 or -ENOMEM.  A first chunk of the caller's (sgl already set in
// the table) serves when it is big enough.
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
                           unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);

struct scatterlist *__sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
                                                unsigned int n_pages, unsigned int offset, unsigned long size,
                                                unsigned int max_segment, struct scatterlist *prv,
                                                unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned int offset, unsigned long size, gfp_t gfp_mask);

// Page iteration: each step stands on one page of the list's data.
struct sg_page_iter {
  struct scatterlist *sg;
  unsigned int sg_pgoffset;  // page within the entry, counted from the entry's page
  unsigned int __nents;      // entries left
  int __pg_advance;          // pages to step on the next call
};
void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_page_iter *piter);
static inline struct page *sg_page_iter_page(struct sg_page_iter *piter) {
  return sg_page(piter->sg) + piter->sg_pgoffset;
}

// Mapping iteration: each step maps one piece (within a page) of the data.
#define SG_MITER_ATOMIC 0x1u
#define SG_MITER_TO_SG 0x2u
#define SG_MITER_FROM_SG 0x4u

struct sg_mapping_iter {
  struct page *page;
  void *addr;          // mapped address of the current piece
  size_t length;       // bytes of the current piece
  size_t consumed;     // bytes the user took of it (defaults to length)
  struct sg_page_iter piter;
  unsigned int __offset;     // offset of the piece in its page
  unsigned int __remaining;  // bytes left in the page
  unsigned int __flags;
};
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_next(struct sg_mapping_iter *miter);
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            long skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, long skip);

// Lists over freshly allocated page blocks.
struct scatterlist *sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp,
                                    unsigned int *nent_p);
struct scatterlist *sgl_alloc(u64 length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

#define for_each_sg(sglist, sg, nr, __i) \
  for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
