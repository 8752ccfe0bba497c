// Sync files: one fence in an anonymous file, so that user space can pass
// it between processes, poll it, merge it with others and ask about each
// fence it stands for.
#pragma once

#include "nolvo/dma-fence.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct file;

// ---- the records user programs see (little-endian) ----

struct sync_merge_request {
  char name[32];
  s32 other_fd;
  s32 result_fd;  // out
  u32 flags;      // must be 0
  u32 pad;        // must be 0
};
static_assert(sizeof(sync_merge_request) == 48);
static_assert(__builtin_offsetof(sync_merge_request, result_fd) == 36);

struct sync_fence_status {
  char timeline[32];
  char driver[32];
  s32 status;  // 1 signalled, 0 active, negative: the error
  u32 flags;
  u64 signal_time_ns;
};
static_assert(sizeof(sync_fence_status) == 80);
static_assert(__builtin_offsetof(sync_fence_status, signal_time_ns) == 72);

struct sync_file_status {
  char name[32];
  s32 status;
  u32 flags;        // must be 0
  u32 fence_count;  // in: room in the array, out: the fences
  u32 pad;          // must be 0
  u64 fence_array_addr;
};
static_assert(sizeof(sync_file_status) == 56);
static_assert(__builtin_offsetof(sync_file_status, fence_array_addr) == 48);

#define SYNC_IOC_MERGE 0xc0303e03u
#define SYNC_IOC_FILE_INFO 0xc0383e04u

// ---- the kernel side ----

#define SYNC_FILE_POLL_ENABLED 0

struct sync_file {
  struct file *file;
  char merge_name[32];
  struct wait_queue_head wq;
  unsigned long flags;
  struct dma_fence *fence;
  struct fence_callback cb;
};

// A new sync file holding a reference to the fence, or null.
struct sync_file *sync_file_create(struct dma_fence *fence);
// A new reference to the fence of the sync file at descriptor `fd`, or null.
struct dma_fence *sync_file_get_fence(int fd);
// The name the info ioctl reports.
char *sync_file_get_name(struct sync_file *sync_file, char *buf, int len);
