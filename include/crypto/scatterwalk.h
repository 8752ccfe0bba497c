// Walking a scatterlist page by page: copying between it and a flat buffer,
// and lists that start some bytes into another list.
#pragma once

#include "nolvo/highmem.h"
#include "nolvo/scatterlist.h"

// A position: the entry and the offset from the start of its first page.
struct scatter_walk {
  struct scatterlist *sg;
  unsigned int offset;
};

static inline void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg) {
  walk->sg = sg;
  walk->offset = sg->offset;
}
// Bytes from the position to the end of its page or of its entry.
static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk) {
  unsigned int to_entry_end = walk->sg->offset + walk->sg->length - walk->offset;
  unsigned int to_page_end = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
  return to_entry_end < to_page_end ? to_entry_end : to_page_end;
}
static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes) {
  unsigned int len = scatterwalk_pagelen(walk);
  return nbytes < len ? nbytes : len;
}
static inline struct page *scatterwalk_page(struct scatter_walk *walk) {
  return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}
static inline void *scatterwalk_map(struct scatter_walk *walk) {
  return (char *)kmap_atomic(scatterwalk_page(walk)) + (walk->offset & (PAGE_SIZE - 1));
}
static inline void scatterwalk_unmap(void *vaddr) { kunmap_atomic(vaddr); }
static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }
// After a piece: on to the next entry when this one is used up and more follows.
static inline void scatterwalk_done(struct scatter_walk *walk, int out, int more) {
  if (more && walk->offset >= walk->sg->offset + walk->sg->length) scatterwalk_start(walk, sg_next(walk->sg));
}

// Points an entry at a buffer in the direct mapping.
static inline void crypto_sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int len) {
  sg_set_page(sg, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}

// Direction: 0 list to buffer, 1 buffer to list, 2 advance only.
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
// The list that begins len bytes into src, built in dst when an entry splits.
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len);
