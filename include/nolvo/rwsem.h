// Reader-writer semaphores: many readers or one writer, sleeping when the
// lock is not to be had.
//
// `count`: bit 0 a writer holds it, bit 1 waiters are queued, bit 2
// hand-off (the first waiter gets the lock next), bits 8-30 the number of
// readers (each adds 0x100), bit 31 reader overflow.  A reader that sees
// any of bits 0-2 or 31 after adding its 0x100 queues.  Queued readers are
// let in together, at most 256 at a time; a writer that has waited more
// than a tick as first waiter asks for hand-off, after which neither new
// readers nor other writers get past it.
// `owner`: the writer's task, or the last reader's task with 0x1; 0x2 and
// 0x4 are bookkeeping bits with no effect on who gets the lock.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct task_struct;

#define RWSEM_WRITER_LOCKED 0x1L
#define RWSEM_FLAG_WAITERS 0x2L
#define RWSEM_FLAG_HANDOFF 0x4L
#define RWSEM_READER_BIAS 0x100L
#define RWSEM_READER_MASK ((long)0xffffff00UL)
#define RWSEM_LOCK_MASK ((long)0xffffff01UL)         // a writer or readers
#define RWSEM_READ_FAILED_MASK ((long)0x80000007UL)  // writer, waiters, hand-off or overflow
#define RWSEM_OWNER_READER 0x1UL
#define RWSEM_OWNER_RD_NONSPIN 0x2UL
#define RWSEM_OWNER_WR_NONSPIN 0x4UL
#define RWSEM_OWNER_FLAGS 0x7UL
// Readers let in by one wake-up at most.
#define RWSEM_MAX_READERS_WAKEUP 256

enum rwsem_waiter_kind : u8 { RWSEM_WAITING_WRITER = 0, RWSEM_WAITING_READER = 1 };

// A waiting task's record, on its stack.
struct rwsem_wait_entry {
  struct list_head link;
  struct task_struct *task;        // cleared by the waker when it grants a reader the lock
  enum rwsem_waiter_kind kind;
  unsigned long handoff_deadline;  // jiffies at queueing plus one tick
  unsigned long last_owner;        // the owner word if reader-owned, else only its 0x2 bit
};

struct rwsem {
  atomic_long_t count;
  atomic_long_t owner;
  struct list_head waiters;  // in arrival order
};
static_assert(sizeof(atomic_long_t) == 4 && __builtin_offsetof(struct rwsem, owner) == 4);

#define RWSEM_INITIALIZER(name) {ATOMIC_LONG_INIT(0), ATOMIC_LONG_INIT(0), LIST_HEAD_INIT((name).waiters)}
#define DECLARE_RWSEM(name) struct rwsem name = RWSEM_INITIALIZER(name)

// The name and key only name the lock's class.
void __init_rwsem(struct rwsem *sem, const char *name, void *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(struct rwsem *sem);
// 0, or -EINTR when a signal is pending (any signal / the kill signal).
int down_read_interruptible(struct rwsem *sem);
int down_read_killable(struct rwsem *sem);
// 1 taken, 0 not.
int down_read_trylock(struct rwsem *sem);
void up_read(struct rwsem *sem);
void down_write(struct rwsem *sem);
int down_write_killable(struct rwsem *sem);
int down_write_trylock(struct rwsem *sem);
void up_write(struct rwsem *sem);
// Turns the caller's write hold into a read hold, letting queued readers in.
void downgrade_write(struct rwsem *sem);

static inline bool rwsem_is_locked(const struct rwsem *sem) {
  return (atomic_long_read(&sem->count) & RWSEM_LOCK_MASK) != 0;
}

// The lock is held for writing by `task` (a caller that must not wait for a lock it holds itself).
static inline bool rwsem_write_held_by(const struct rwsem *sem, const struct task_struct *task) {
  return (atomic_long_read(&sem->count) & RWSEM_WRITER_LOCKED) &&
         ((unsigned long)atomic_long_read(&sem->owner) & ~RWSEM_OWNER_FLAGS) == (unsigned long)task;
}

// The slow paths and the wake-up of queued waiters.
enum rwsem_wake_mode { RWSEM_WAKE_ANY = 0, RWSEM_WAKE_READERS = 1, RWSEM_WAKE_READ_OWNED = 2 };
struct wake_queue_list;
int rwsem_read_wait(struct rwsem *sem, long state);
int rwsem_write_wait(struct rwsem *sem, long state);
// Interrupts off, `waiters` not empty: grants or queues wake-ups into `wake`.
void rwsem_select_wakeups(struct rwsem *sem, enum rwsem_wake_mode mode, struct wake_queue_list *wake);
void rwsem_wake_queued(struct rwsem *sem);
