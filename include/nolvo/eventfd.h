// Event counters behind a descriptor: a 64-bit count that writers add to
// and a reader takes, and that kernel code (aio and io_uring completions,
// memory-group events) signals through.
#pragma once

#include "nolvo/types.h"

struct eventfd_ctx;
struct file;
struct wait_entry;

#define EFD_SEMAPHORE 0x1u
#define EFD_NONBLOCK 0x800u
#define EFD_CLOEXEC 0x80000u

// Adds n, clamped so that the count stops at 2^64-1, and wakes readers:
// the amount added; 0 (after a one-time warning) from inside one of its own
// wake-ups.  Never blocks.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
// Whether an eventfd_signal runs on this processor (its wake-ups may not signal again).
bool eventfd_signal_in_progress(void);
// The file of an event counter with a reference: -EBADF, -EINVAL.
struct file *eventfd_fget(int fd);
// The counter behind a descriptor or a file, with a new reference: -EBADF, -EINVAL.
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
// Takes the value as a read would and unqueues the wait entry: 0, or
// -EAGAIN when the count was 0.  Never blocks.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_entry *wait, u64 *cnt);
// The count, read under the lock (tests and diagnostics).
u64 eventfd_count(struct eventfd_ctx *ctx);
