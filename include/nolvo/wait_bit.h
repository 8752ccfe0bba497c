// Waits for a bit in a word to clear, or for a variable to change, on a
// shared table of 256 hashed wait queues.
#pragma once

#include "nolvo/wait.h"

struct bit_wait_key {
  void *word;
  int bit_number;           // -1 for a variable wait
  unsigned long timeout;    // tick deadline of the timed forms, else 0
};

struct bit_wait_entry {
  struct bit_wait_key key;
  struct wait_entry wq_entry;
};

// An action sleeps once; 0 keeps waiting, an error stops the wait.
typedef int (*wait_bit_action_f)(struct bit_wait_key *key, int mode);

void bit_wait_table_init(void);
struct wait_queue_head *bit_waitqueue(void *word, int bit);
struct wait_queue_head *__var_waitqueue(void *var);
int wake_bit_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);
int var_wait_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key);
void init_wait_var_entry(struct bit_wait_entry *entry, void *var, unsigned int flags);
void __wake_up_bit(struct wait_queue_head *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);

int __wait_on_bit(struct wait_queue_head *wq, struct bit_wait_entry *entry, wait_bit_action_f action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq, struct bit_wait_entry *entry, wait_bit_action_f action,
                       unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
                                    unsigned long timeout);
int bit_wait(struct bit_wait_key *key, int mode);
int bit_wait_timeout(struct bit_wait_key *key, int mode);
int bit_wait_io_timeout(struct bit_wait_key *key, int mode);
int bit_wait_io(struct bit_wait_key *key, int mode);

// Sleeps until bit `bit` of the word is clear: 0, or -EINTR from an interruptible wait.
static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode) {
  if (!((*(volatile unsigned long *)word >> bit) & 1)) return 0;
  return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode) {
  return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
