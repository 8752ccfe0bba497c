// The test exporter's requests (the misc device "dmabuf_test") and the
// calls the in-kernel suites use directly.
#pragma once

#include "nolvo/dma-buf.h"
#include "nolvo/types.h"

// The record of every request; `result` is the new descriptor.
struct dmabuf_test_request {
  s32 fd;
  s32 fd2;  // a sync file; for DMABUF_TEST_SIGNAL the error to signal with (0 or negative)
  u32 flags;
  s32 result;
  u64 size;
};
static_assert(sizeof(dmabuf_test_request) == 24);

#define DMABUF_TEST_CREATE_BUFFER 0xc0184401u  // size -> a dma-buf descriptor
#define DMABUF_TEST_CREATE_FENCE 0xc0184402u   // -> a sync-file descriptor of a new pending fence
#define DMABUF_TEST_SIGNAL 0xc0184403u         // fd: a sync file of one of our fences
#define DMABUF_TEST_ATTACH_FENCE 0xc0184404u   // fd: buffer, fd2: sync file, flags: DMABUF_TEST_EXCLUSIVE
#define DMABUF_TEST_EXCLUSIVE 0x1u
#define DMABUF_TEST_MAX_SIZE (1u << 20)

struct test_exporter_stats {
  int maps, unmaps, releases, begins, ends, vmaps, vunmaps;
  enum dma_direction last_dir;
};
extern struct test_exporter_stats test_exporter_stats;

struct dma_buf *test_exporter_buffer(size_t size);
struct dma_fence *test_exporter_fence(void);
int test_exporter_add_fence(struct dma_buf *buf, struct dma_fence *fence, bool exclusive);
