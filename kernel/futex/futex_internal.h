// What the futex files share among themselves.
#pragma once

#include "nolvo/futex.h"

#define futex_for_each_waiter_safe(w, tmp, bucket)                                                  \
  for (w = list_entry((bucket)->chain.node_list.next, struct futex_waiter, node.node_link);         \
       &w->node.node_link != &(bucket)->chain.node_list &&                                           \
       ((tmp = list_entry(w->node.node_link.next, struct futex_waiter, node.node_link)), true);      \
       w = tmp)

// Faults the word in for writing under the map lock: 0 or the error.
int futex_fault_in_writable(u32 __user *uaddr);
void futex_waiter_init(struct futex_waiter *w, u32 bitset);
// With interrupts off: queue, unqueue (nothing when not queued), and the
// first waiter of an identity in a bucket, or null.
void futex_queue(struct futex_waiter *w, struct futex_bucket *bucket);
void futex_unqueue(struct futex_waiter *w);
struct futex_waiter *futex_top_waiter(struct futex_bucket *bucket, const struct futex_ident *ident);
// Moves a waiter to another identity and bucket, keeping priority order; interrupts off.
void futex_requeue_waiter(struct futex_waiter *w, struct futex_bucket *to, const struct futex_ident *ident);

struct hrtimer_sleep_rec;
// A sleeper at the absolute time on the flags' clock, with the task's slack.
void futex_timeout_init(struct hrtimer_sleep_rec *to, unsigned int flags, s64 abs_time);
// Queues the waiter on the word if it still holds `val` and sleeps once
// (timer started, if any): 0 when it woke, -EAGAIN, -EFAULT, -EINVAL (the
// word's identity is `not_ident`).
int futex_wait_queue_sleep(u32 __user *uaddr, unsigned int flags, u32 val, struct futex_waiter *w,
                           struct hrtimer_sleep_rec *to, const struct futex_ident *not_ident);

// The priority-inheriting calls.
int futex_lock_pi_core(u32 __user *uaddr, unsigned int flags, const s64 *abs_time, bool trylock);
int futex_pi_unlock_core(u32 __user *uaddr, unsigned int flags);
int futex_requeue_pi_core(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int n_wake, int n_requeue,
                          const u32 *cmpval);
int futex_wait_requeue_pi_core(u32 __user *uaddr, unsigned int flags, u32 val, const s64 *abs_time, u32 bitset,
                               u32 __user *uaddr2);
// The release of the states a leaving task owns.
void futex_exit_pi_states(struct task_struct *task);
