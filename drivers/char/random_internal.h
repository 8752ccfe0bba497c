// What the generator's devices, system call and tests share with its core.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/ratelimit.h"
#include "nolvo/types.h"

struct fasync_entry;
struct iov_iter;
struct wait_queue_head;

// Random bytes to a user iterator: the bytes copied, or -EFAULT when none.
ssize_t random_bytes_to_user(struct iov_iter *iter);
// Hashes a user iterator into the pool (credits nothing): the bytes taken, or -EFAULT when none.
ssize_t pool_write_user(struct iov_iter *iter);
void generator_reseed(void);
struct wait_queue_head *random_ready_waitq(void);

extern int random_ratelimit_disable;
extern struct ratelimit_record urandom_warning_limit;
extern int urandom_warnings_left;
extern atomic_t urandom_warnings_missed;
extern struct fasync_entry *random_fasync;

// For tests: the u32 batch's position, and the timing credit of an event at
// tick `now` after the given history.
u32 random_u32_batch_position(void);
u32 random_timing_bits_for_test(s32 now, s32 last_time, s32 last_delta, s32 last_delta2);
