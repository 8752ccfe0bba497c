// Notifier results, the die chain the trap handlers call, and blocking chains.
#pragma once

struct saved_regs;

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// Die-chain events.
enum die_event {
  DIE_OOPS = 1,
  DIE_INT3 = 2,
  DIE_DEBUG = 3,
  DIE_TRAP = 8,
  DIE_GPF = 9,
};

// Runs the die chain; the last listener's answer, NOTIFY_STOP when a
// listener handled the trap.  Listeners get a struct die_args.
int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo);
struct die_args {
  struct saved_regs *regs;
  const char *str;
  long err;
  int trapnr;
  int signr;
};

// A listener on a notifier chain: chains call notifier_call in priority
// order (highest first) with an event and its data.
struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};

// Listeners on the die chain, called from trap context in priority order
// until one answers with NOTIFY_STOP_MASK.  A record registered twice is
// refused with a warning.
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);

// A chain whose listeners may sleep: registration and calls are serialised
// by a read-write semaphore (calls share it).
#include "nolvo/rwsem.h"
struct blocking_notifier_head {
  struct rwsem rwsem;
  struct notifier_block *head;
};
void blocking_notifier_head_init(struct blocking_notifier_head *nh);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
// Calls every listener in priority order until one answers with NOTIFY_STOP_MASK set: the last answer.
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long action, void *data);
