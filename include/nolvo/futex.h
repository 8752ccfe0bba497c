// Fast user-space mutexes: waiters kept in a hash of 256 buckets by the
// identity of their 32-bit word (private to an address space, or shared
// through anonymous memory or a file page), wake, requeue and wake-op,
// robust lists, and the release of a leaving task's futexes.
#pragma once

#include "nolvo/prio_list.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct task_struct;
struct mm_struct;
struct inode;

// The operation word of the futex calls.
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256

// The PI word: owner thread id, owner died, waiters in the kernel.
#define FUTEX_TID_MASK 0x3fffffffu
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_WAITERS 0x80000000u

// The robust-list walk stops after this many entries.
#define ROBUST_LIST_LIMIT 2048

// Internal flags of the cores.
#define FUTEX_FLAG_SHARED 0x1u
#define FUTEX_FLAG_CLOCKRT 0x2u
#define FUTEX_FLAG_HAS_TIMEOUT 0x4u

#ifndef FUTEX_BITSET_MATCH_ANY
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu
#endif

#define FUTEX_HASH_SIZE 256

// A word's identity, compared as a whole.  Private and anonymous: the
// address space, the page address and the offset (| 2 for shared
// anonymous memory); a file page: the inode's sequence number, the page
// index and the offset | 1.
struct futex_ident {
  u64 base;
  u32 page;
  u32 offset;
};
static_assert(sizeof(struct futex_ident) == 16);
#define FUTEX_OFFSET_INODE 1u
#define FUTEX_OFFSET_MM 2u

struct futex_bucket {
  struct prio_list_head chain;
};

// A sleeper, on its own stack.
struct futex_waiter {
  struct prio_list_node node;
  struct task_struct *task;
  struct futex_bucket *bucket;  // null once a waker unqueued it
  struct futex_ident ident;
  void *pi_futex_ref;
  void *proxy_waiter;
  struct futex_ident requeue_target;
  u32 bitset;
};

extern unsigned int futex_queue_count;
extern struct futex_bucket *futex_buckets;
extern bool futex_cmpxchg_ok;

static inline bool futex_ident_equal(const struct futex_ident *a, const struct futex_ident *b) {
  return a->base == b->base && a->page == b->page && a->offset == b->offset;
}
// The bucket of an identity: jhash of its first three words seeded with the offset.
struct futex_bucket *futex_bucket_of(const struct futex_ident *ident);
// The identity of the word at `uaddr`: 0, -EINVAL (unaligned) or -EFAULT.
int futex_ident_get(u32 __user *uaddr, bool shared, struct futex_ident *ident, bool for_write);
// The inode's sequence number, assigned on first use from a global counter.
u64 futex_inode_sequence(struct inode *inode);

int futex_wait_core(u32 __user *uaddr, unsigned int flags, u32 val, const s64 *abs_time, u32 bitset);
int futex_wake_core(u32 *uaddr, unsigned int flags, int n, u32 bitset);
int futex_requeue_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n_wake, int n_requeue,
                       const u32 *cmpval, bool pi);
int futex_wake_op_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n1, int n2, u32 encoded);
// The whole call: the decoded operation with its timeout (absolute, or
// null) or second count.
long futex_do_op(u32 __user *uaddr, int op, u32 val, const s64 *timeout, u32 __user *uaddr2, u32 val2, u32 val3);

// Atomic operations on one user word with page faults disabled: 0,
// -EFAULT (absent page or bad address).
int futex_user_cmpxchg(u32 *cur, u32 __user *uaddr, u32 old, u32 desired);
int futex_user_read(u32 *val, u32 __user *uaddr);
int futex_word_check(u32 __user *uaddr, u32 expected, unsigned long irqflags);

void futex_exit_cleanup(struct task_struct *task);
void futex_exec_cleanup(struct task_struct *task);
void futex_exit_recursive_mark(struct task_struct *task);
