// Copies between scatterlists and flat buffers, one mapped page at a time.
#include "crypto/scatterwalk.h"

#include "nolvo/string.h"

// Moves bytes between a flat buffer and a position in a scatterlist. The out argument picks the
// mode: 0 reads the list, 1 writes it, and 2 only advances the walk and maps nothing.
// scatterwalk_map_and_copy wraps this for a one-off copy, using scatterwalk_ffwd to reach the
// start offset.
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out) {
  u8 *b = (u8 *)buf;
  for (;;) {
    unsigned int piece = scatterwalk_pagelen(walk);
    if (piece > nbytes) piece = (unsigned int)nbytes;
    if (out != 2) {
      u8 *vaddr = (u8 *)scatterwalk_map(walk);
      if (out)
        memcpy(vaddr, b, piece);
      else
        memcpy(b, vaddr, piece);
      scatterwalk_unmap(vaddr);
    }
    scatterwalk_advance(walk, piece);
    // Leaves before scatterwalk_done, so the caller must finish the last piece itself.
    if (nbytes == piece) break;
    b += piece;
    nbytes -= piece;
    scatterwalk_done(walk, out, 1);
  }
}

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out) {
  if (!nbytes) return;
  struct scatterlist tmp[2];
  struct scatter_walk walk;
  sg = scatterwalk_ffwd(tmp, sg, start);
  scatterwalk_start(&walk, sg);
  scatterwalk_copychunks(buf, &walk, nbytes, out);
  scatterwalk_done(&walk, out, 0);
}

// The list must hold at least len bytes. With entries of 16 and 32 bytes and len 20, dst[0] covers
// the last 28 bytes of the second entry. The result may point into dst, which must outlive its
// use.
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len) {
  for (;;) {
    if (!len) return src;
    if (src->length > len) break;
    len -= src->length;
    src = sg_next(src);
  }
  sg_init_table(dst, 2);
  sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
  struct scatterlist *next = sg_next(src);
  if (next)
    sg_chain(dst, 2, next);
  else
    sg_mark_end(dst);
  return dst;
}
