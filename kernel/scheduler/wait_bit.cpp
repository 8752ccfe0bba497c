// Bit and variable waits on the shared hashed table of wait queues.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/wait_bit.h"
#include "nolvo/jiffies.h"
#include "sched_internal.h"

// Lets tasks wait for a bit to clear, or for an event on a variable, without a wait queue in the
// object itself. The address, with the bit number for bit waits, is hashed to one of the shared
// queues, and the key in each entry lets the wake callbacks pass over waiters for something else.
// The wait loops queue the entry, call an action that sleeps, and test the bit again. A waker must
// change the word first and then call the wake function of the same kind.
#define BIT_WAIT_TABLE_SIZE 256
// The size must match bit_wait_hash, whose shift by 24 leaves an index from 0 to 255.
static struct wait_queue_head bit_wait_table[BIT_WAIT_TABLE_SIZE];

// The top 8 bits of the 32-bit golden-ratio product.
static inline unsigned int bit_wait_hash(u32 x) { return (x * 0x61C88647u) >> 24; }

void bit_wait_table_init(void) {
  // Must run before the first wait or wake, since a zero-filled list head is not a valid empty
  // list.
  for (int i = 0; i < BIT_WAIT_TABLE_SIZE; i++) __init_waitqueue_head(&bit_wait_table[i], "bit_wait_table + i", nullptr);
}

struct wait_queue_head *bit_waitqueue(void *word, int bit) {
  // The shift makes room for the bit number. Word 0x1000 with bit 3 gives 0x20003, which hashes to
  // slot 49. Slots can be shared, which costs extra callback calls but wakes no wrong waiter.
  return &bit_wait_table[bit_wait_hash(((u32)(unsigned long)word << 5) | (u32)bit)];
}

struct wait_queue_head *__var_waitqueue(void *var) { return &bit_wait_table[bit_wait_hash((u32)(unsigned long)var)]; }

static inline bool word_bit_set(void *word, int bit) { return (READ_ONCE(*(unsigned long *)word) >> bit) & 1; }

int wake_bit_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *arg) {
  struct bit_wait_key *key = (struct bit_wait_key *)arg;
  struct bit_wait_entry *we = container_of(entry, struct bit_wait_entry, wq_entry);
  // A bit that is set again also gives 0: the waiter sleeps on, stays queued and does not use up
  // the exclusive wake.
  if (we->key.word != key->word || we->key.bit_number != key->bit_number || word_bit_set(key->word, key->bit_number))
    return 0;
  return autoremove_wake_function(entry, mode, wake_flags, key);
}

int var_wait_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *arg) {
  struct bit_wait_key *key = (struct bit_wait_key *)arg;
  struct bit_wait_entry *we = container_of(entry, struct bit_wait_entry, wq_entry);
  if (we->key.word != key->word || we->key.bit_number != key->bit_number) return 0;
  return autoremove_wake_function(entry, mode, wake_flags, key);
}

void init_wait_var_entry(struct bit_wait_entry *entry, void *var, unsigned int flags) {
  entry->key.word = var;
  // The value -1 marks a variable wait and matches the key built by wake_up_var. No bit is tested
  // for such entries.
  entry->key.bit_number = -1;
  entry->key.timeout = 0;
  init_waitqueue_func_entry(&entry->wq_entry, var_wait_wake_function, current_task);
  entry->wq_entry.flags = flags;
}

void __wake_up_bit(struct wait_queue_head *wq, void *word, int bit) {
  struct bit_wait_key key = {word, bit, 0};
  // Wakes matching non-exclusive waiters up to and including the first exclusive one that counts.
  if (waitqueue_active(wq)) __wake_up(wq, 0x3, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }
void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

static void init_bit_entry(struct bit_wait_entry *entry, void *word, int bit) {
  entry->key.word = word;
  entry->key.bit_number = bit;
  entry->key.timeout = 0;
  init_waitqueue_func_entry(&entry->wq_entry, wake_bit_function, current_task);
}

int __sched __wait_on_bit(struct wait_queue_head *wq, struct bit_wait_entry *entry, wait_bit_action_f action,
                  unsigned int mode) {
  int ret = 0;
  do {
    // Repeated each round because a successful wake unlinks the entry. The bit is tested only
    // after queueing, so a clear and wake in between is noticed.
    prepare_to_wait(wq, &entry->wq_entry, mode);
    if (word_bit_set(entry->key.word, entry->key.bit_number)) ret = action(&entry->key, (int)mode);
  } while (word_bit_set(entry->key.word, entry->key.bit_number) && !ret);
  finish_wait(wq, &entry->wq_entry);
  return ret;
}

int __sched __wait_on_bit_lock(struct wait_queue_head *wq, struct bit_wait_entry *entry, wait_bit_action_f action,
                       unsigned int mode) {
  unsigned long *word = (unsigned long *)entry->key.word;
  unsigned long mask = 1UL << entry->key.bit_number;
  for (;;) {
    int ret = 0;
    bool finished = false;
    prepare_to_wait_exclusive(wq, &entry->wq_entry, mode);
    if (READ_ONCE(*word) & mask) {
      ret = action(&entry->key, (int)mode);
      if (ret) {
        finish_wait(wq, &entry->wq_entry);
        finished = true;
      }
    }
    // Tries for the bit even after the action failed, since the one exclusive wake may have gone
    // to this task; if the bit is free, it is taken and 0 returned. For bit 2 the mask is 4: an
    // old value of 1 means taken, 5 means another holder.
    unsigned long old = __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
    if (!(old & mask)) {
      if (!finished) finish_wait(wq, &entry->wq_entry);
      return 0;
    }
    if (ret) return ret;
  }
}

int __sched out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode) {
  struct bit_wait_entry entry;
  init_bit_entry(&entry, word, bit);
  return __wait_on_bit(bit_waitqueue(word, bit), &entry, action, mode);
}

int __sched out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
                                    unsigned long timeout) {
  struct bit_wait_entry entry;
  init_bit_entry(&entry, word, bit);
  // An absolute deadline, so early wakes do not extend the wait. From jiffies 1000 with timeout
  // 50, a wake at 1020 leaves 30 ticks. It takes effect only with a timed action.
  entry.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &entry, action, mode);
}

int __sched out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode) {
  struct bit_wait_entry entry;
  init_bit_entry(&entry, word, bit);
  entry.wq_entry.flags = WQ_FLAG_EXCLUSIVE;
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &entry, action, mode);
}

// After a sleep: -EINTR when a signal that can end this sleep is pending.
static int bit_wait_signal_test(int mode) {
  return signal_pending_state(mode, current_task) ? -EINTR : 0;
}

int __sched bit_wait(struct bit_wait_key *key, int mode) {
  // The wait loop has already set the task state, so a wake that came before this point makes
  // schedule() return without a lasting sleep.
  schedule();
  return bit_wait_signal_test(mode);
}

int __sched bit_wait_io(struct bit_wait_key *key, int mode) {
  io_schedule();
  return bit_wait_signal_test(mode);
}

// The timed actions: -EAGAIN once the key's deadline is reached.
int __sched bit_wait_timeout(struct bit_wait_key *key, int mode) {
  // One reading serves both the test and the subtraction. With a second reading, a tick in between
  // could make the difference negative, which schedule_timeout rejects.
  unsigned long now = jiffies;
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  schedule_timeout((long)(key->timeout - now));
  return bit_wait_signal_test(mode);
}

int __sched bit_wait_io_timeout(struct bit_wait_key *key, int mode) {
  unsigned long now = jiffies;
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  // Same deadline handling as bit_wait_timeout, but the sleep is counted as I/O wait.
  io_schedule_timeout((long)(key->timeout - now));
  return bit_wait_signal_test(mode);
}
