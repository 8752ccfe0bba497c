// FIFOs: element and record rings, user copies and DMA descriptions.
// The producer writes only `written`, the consumer only `read`, each after
// its data copy, so one of each needs no lock.
#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kfifo.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"

namespace {

u32 pow2_up(u32 v) { return v <= 1 ? v : (u32)1 << (32 - __builtin_clz(v - 1)); }
u32 pow2_down(u32 v) { return v ? (u32)1 << (31 - __builtin_clz(v)) : 0; }

u32 capacity(const fifo_core *f) { return f->index_mask + 1; }

// Copies len elements in at counter `off`, split at the buffer's end.
void copy_in(fifo_core *f, const void *src, u32 len, u32 off) {
  u32 size = capacity(f), esize = f->element_size;
  off &= f->index_mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  u32 l = len < size - off ? len : size - off;
  memcpy((u8 *)f->buffer + off, src, l);
  memcpy(f->buffer, (const u8 *)src + l, len - l);
  smp_wmb();
}

void copy_out(const fifo_core *f, void *dst, u32 len, u32 off) {
  u32 size = capacity(f), esize = f->element_size;
  off &= f->index_mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  u32 l = len < size - off ? len : size - off;
  memcpy(dst, (const u8 *)f->buffer + off, l);
  memcpy((u8 *)dst + l, f->buffer, len - l);
  smp_wmb();
}

// The elements of len not copied in when the user copy faulted.
u32 copy_from_user_at(fifo_core *f, const void __user *from, u32 len, u32 off, unsigned int *copied) {
  u32 size = capacity(f), esize = f->element_size;
  off &= f->index_mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  u32 l = len < size - off ? len : size - off;
  unsigned long ret = _copy_from_user((u8 *)f->buffer + off, from, l);
  if (ret)
    ret = ret + (len - l);
  else
    ret = _copy_from_user(f->buffer, (const u8 __user *)from + l, len - l);
  smp_wmb();
  u32 not_copied = (u32)((ret + esize - 1) / esize);
  *copied = len - not_copied * esize;
  return not_copied;
}

u32 copy_to_user_at(const fifo_core *f, void __user *to, u32 len, u32 off, unsigned int *copied) {
  u32 size = capacity(f), esize = f->element_size;
  off &= f->index_mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  u32 l = len < size - off ? len : size - off;
  unsigned long ret = _copy_to_user(to, (const u8 *)f->buffer + off, l);
  if (ret)
    ret = ret + (len - l);
  else
    ret = _copy_to_user((u8 __user *)to + l, f->buffer, len - l);
  smp_wmb();
  u32 not_copied = (u32)((ret + esize - 1) / esize);
  *copied = len - not_copied * esize;
  return not_copied;
}

struct page *buf_page(const void *p) { return is_vmalloc_addr(p) ? vmalloc_to_page(p) : virt_to_page(p); }

// Fills up to nents entries for len bytes at buf, joining physically
// contiguous pages; the count used.
int setup_sgl_buf(scatterlist *sgl, int nents, const void *buf, u32 len) {
  if (nents <= 0 || !len) return 0;
  const u8 *p = (const u8 *)buf, *end = p + len, *entry = p;
  struct page *entry_page = buf_page(p);
  unsigned long prev_pfn = page_to_pfn(entry_page);
  int n = 0;
  for (const u8 *at = (const u8 *)((unsigned long)p & ~(PAGE_SIZE - 1)) + PAGE_SIZE; at < end; at += PAGE_SIZE) {
    struct page *np = buf_page(at);
    if (page_to_pfn(np) != prev_pfn + 1) {
      sg_set_page(&sgl[n], entry_page, (u32)(at - entry), (u32)((unsigned long)entry & (PAGE_SIZE - 1)));
      if (++n == nents) return n;
      entry = at;
      entry_page = np;
    }
    prev_pfn = page_to_pfn(np);
  }
  sg_set_page(&sgl[n], entry_page, (u32)(end - entry), (u32)((unsigned long)entry & (PAGE_SIZE - 1)));
  return n + 1;
}

// Entries for len elements at counter off, split at the buffer's end.
unsigned int setup_sgl(fifo_core *f, scatterlist *sgl, int nents, u32 len, u32 off) {
  u32 size = capacity(f), esize = f->element_size;
  off &= f->index_mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  u32 l = len < size - off ? len : size - off;
  int n = setup_sgl_buf(sgl, nents, (u8 *)f->buffer + off, l);
  n += setup_sgl_buf(sgl + n, nents - n, f->buffer, len - l);
  return (unsigned int)n;
}

unsigned int peek_n(const fifo_core *f, size_t recsize) {
  u32 mask = f->index_mask, off = f->read;
  unsigned int l = *((const u8 *)f->buffer + (off & mask));
  if (recsize > 1) l |= (unsigned int)*((const u8 *)f->buffer + ((off + 1) & mask)) << 8;
  return l;
}

void poke_n(fifo_core *f, unsigned int n, size_t recsize) {
  u32 mask = f->index_mask, off = f->written;
  *((u8 *)f->buffer + (off & mask)) = (u8)n;
  if (recsize > 1) *((u8 *)f->buffer + ((off + 1) & mask)) = (u8)(n >> 8);
}

unsigned int out_copy_r(fifo_core *f, void *buf, unsigned int len, size_t recsize, unsigned int *n) {
  *n = peek_n(f, recsize);
  if (len > *n) len = *n;
  copy_out(f, buf, len, f->read + (u32)recsize);
  return len;
}

} // namespace

int __kfifo_alloc(struct fifo_core *fifo, unsigned int size, size_t esize, gfp_t gfp) {
  size = pow2_up(size);
  fifo->written = fifo->read = 0;
  fifo->element_size = (u32)esize;
  // Sizes 0 and 1 give no usable ring.
  if (size < 2) {
    fifo->buffer = nullptr;
    fifo->index_mask = 0;
    return -EINVAL;
  }
  if (!esize || size > 0xffffffffu / esize) {
    fifo->buffer = nullptr;
    fifo->index_mask = 0;
    return -ENOMEM;
  }
  fifo->buffer = kmalloc_array(size, esize, gfp);
  if (!fifo->buffer) {
    fifo->index_mask = 0;
    return -ENOMEM;
  }
  fifo->index_mask = size - 1;
  return 0;
}

void __kfifo_free(struct fifo_core *fifo) {
  kfree(fifo->buffer);
  fifo->written = fifo->read = fifo->index_mask = fifo->element_size = 0;
  fifo->buffer = nullptr;
}

int __kfifo_init(struct fifo_core *fifo, void *buffer, unsigned int size, size_t esize) {
  size /= (unsigned int)esize;
  size = pow2_down(size);
  fifo->written = fifo->read = 0;
  fifo->element_size = (u32)esize;
  fifo->buffer = buffer;
  if (size < 2) {
    fifo->index_mask = 0;
    return -EINVAL;
  }
  fifo->index_mask = size - 1;
  return 0;
}

unsigned int __kfifo_in(struct fifo_core *fifo, const void *buf, unsigned int len) {
  unsigned int l = kfifo_core_avail(fifo);
  if (len > l) len = l;
  copy_in(fifo, buf, len, fifo->written);
  fifo->written += len;
  return len;
}

unsigned int __kfifo_out_peek(struct fifo_core *fifo, void *buf, unsigned int len) {
  unsigned int l = kfifo_core_len(fifo);
  if (len > l) len = l;
  copy_out(fifo, buf, len, fifo->read);
  return len;
}

unsigned int __kfifo_out(struct fifo_core *fifo, void *buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  fifo->read += len;
  return len;
}

int __kfifo_from_user(struct fifo_core *fifo, const void __user *from, unsigned long len, unsigned int *copied) {
  unsigned long n = len / fifo->element_size;
  unsigned int avail = kfifo_core_avail(fifo);
  if (n > avail) n = avail;
  u32 not_copied = copy_from_user_at(fifo, from, (u32)n, fifo->written, copied);
  fifo->written += (u32)n - not_copied;
  return not_copied ? -EFAULT : 0;
}

int __kfifo_to_user(struct fifo_core *fifo, void __user *to, unsigned long len, unsigned int *copied) {
  unsigned long n = len / fifo->element_size;
  unsigned int have = kfifo_core_len(fifo);
  if (n > have) n = have;
  u32 not_copied = copy_to_user_at(fifo, to, (u32)n, fifo->read, copied);
  fifo->read += (u32)n - not_copied;
  return not_copied ? -EFAULT : 0;
}

unsigned int __kfifo_dma_in_prepare(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = kfifo_core_avail(fifo);
  if (len > l) len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->written);
}

unsigned int __kfifo_dma_out_prepare(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = kfifo_core_len(fifo);
  if (len > l) len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->read);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  unsigned int max = (1u << (recsize << 3)) - 1;
  return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct fifo_core *fifo, size_t recsize) { return peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(struct fifo_core *fifo, const void *buf, unsigned int len, size_t recsize) {
  if ((u64)len + recsize > kfifo_core_avail(fifo)) return 0;
  poke_n(fifo, len, recsize);
  copy_in(fifo, buf, len, fifo->written + (u32)recsize);
  fifo->written += len + (u32)recsize;
  return len;
}

unsigned int __kfifo_out_peek_r(struct fifo_core *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->written == fifo->read) return 0;
  unsigned int n;
  return out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct fifo_core *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->written == fifo->read) return 0;
  unsigned int n;
  len = out_copy_r(fifo, buf, len, recsize, &n);
  fifo->read += n + (u32)recsize;
  return len;
}

void __kfifo_skip_r(struct fifo_core *fifo, size_t recsize) {
  fifo->read += __kfifo_len_r(fifo, recsize) + (u32)recsize;
}

int __kfifo_from_user_r(struct fifo_core *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize) {
  len = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : (unsigned int)len, recsize);
  if (len + recsize > kfifo_core_avail(fifo)) {
    *copied = 0;
    return 0;
  }
  poke_n(fifo, (unsigned int)len, recsize);
  if (copy_from_user_at(fifo, from, (u32)len, fifo->written + (u32)recsize, copied)) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->written += (u32)len + (u32)recsize;
  return 0;
}

int __kfifo_to_user_r(struct fifo_core *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize) {
  if (fifo->written == fifo->read) {
    *copied = 0;
    return 0;
  }
  unsigned int n = __kfifo_len_r(fifo, recsize);
  if (len > n) len = n;
  if (copy_to_user_at(fifo, to, (u32)len, fifo->read + (u32)recsize, copied)) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->read += n + (u32)recsize;
  return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize) {
  if (WARN_ON(nents <= 0)) return 0;
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_core_avail(fifo)) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->written + (u32)recsize);
}

void __kfifo_dma_in_finish_r(struct fifo_core *fifo, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  poke_n(fifo, len, recsize);
  fifo->written += len + (u32)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize) {
  if (WARN_ON(nents <= 0)) return 0;
  if ((u64)len + recsize > kfifo_core_len(fifo)) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->read + (u32)recsize);
}

void __kfifo_dma_out_finish_r(struct fifo_core *fifo, size_t recsize) {
  unsigned int len = __kfifo_len_r(fifo, recsize);
  fifo->read += len + (u32)recsize;
}
