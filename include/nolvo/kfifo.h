// FIFOs: single-producer, single-consumer rings of fixed-size elements with
// a power-of-two capacity and free-running 32-bit counters; record FIFOs
// prefix each record with a 1- or 2-byte length (low byte first).
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/types.h"
#include "nolvo/uaccess.h"

struct scatterlist;

struct fifo_core {
  u32 written;
  u32 read;
  u32 index_mask;    // capacity - 1
  u32 element_size;  // bytes; 1 for record FIFOs
  void *buffer;
};

static inline u32 kfifo_core_len(const struct fifo_core *f) { return f->written - f->read; }
static inline u32 kfifo_core_avail(const struct fifo_core *f) { return f->index_mask + 1 - (f->written - f->read); }

int __kfifo_alloc(struct fifo_core *fifo, unsigned int size, size_t esize, gfp_t gfp);
int __kfifo_init(struct fifo_core *fifo, void *buffer, unsigned int size, size_t esize);
void __kfifo_free(struct fifo_core *fifo);

unsigned int __kfifo_in(struct fifo_core *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct fifo_core *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct fifo_core *fifo, void *buf, unsigned int len);
int __kfifo_from_user(struct fifo_core *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct fifo_core *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct fifo_core *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct fifo_core *fifo, size_t recsize);
unsigned int __kfifo_out_peek_r(struct fifo_core *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct fifo_core *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct fifo_core *fifo, size_t recsize);
int __kfifo_from_user_r(struct fifo_core *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(struct fifo_core *fifo, void __user *to, unsigned long len, unsigned int *copied,
                      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(struct fifo_core *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct fifo_core *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(struct fifo_core *fifo, size_t recsize);
