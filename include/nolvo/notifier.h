// Notifier results and the die chain the trap handlers call, smallest form: the chain has no listeners yet.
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
// listener handled the trap.
int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo);

// A listener on a notifier chain: chains call notifier_call in priority
// order (highest first) with an event and its data.
struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};
