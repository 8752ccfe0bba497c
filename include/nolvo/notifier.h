// Notifier chains: prioritised lists of callbacks that a publisher calls to
// tell listeners about an event.  Four kinds differ only in their
// protection: atomic chains (any context, walked under RCU), blocking
// chains (callers may sleep; a read-write semaphore), raw chains (the owner
// serialises) and SRCU chains (walkers in sleepable-RCU sections).  The die
// chain, which the trap handlers call, is an atomic chain.
#pragma once

#include "nolvo/mutex.h"
#include "nolvo/rwsem.h"
#include "nolvo/srcu.h"

struct saved_regs;

// Callback results: bit 15 stops the walk; the low bits carry a value.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// An error number e (negative) travels as NOTIFY_STOP_MASK | (1 - e); 0 as
// NOTIFY_OK.
static inline int notifier_from_errno(int err) {
  return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK;
}
// A result whose value bits exceed NOTIFY_OK back into its error number; any
// other result gives 0.
static inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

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
// order (highest first; equal priorities in registration order) with an
// event and its data.
struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
struct notifier_block {
  notifier_fn_t notifier_call;
  struct notifier_block *next;
  int priority;
};

// Every kind: registering an entry that is on the chain already warns
// ("double register detected") and changes nothing (0); unregistering one
// that is not on it gives -ENOENT.  A call returns the last callback's
// result, NOTIFY_DONE for an empty chain.  A robust call walks with `val_up`
// and, when a callback stops the walk with bit 15 set, walks the callbacks
// called before it again with `val_down`; it returns the stopping result.

// Listeners on the die chain, called from trap context.
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);

// Callable from any context: changes disable interrupts, walks run under
// RCU, and unregistration waits for a grace period before it returns.
struct atomic_notifier_head {
  struct notifier_block *head;
};
#define ATOMIC_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
static inline void atomic_notifier_head_init(struct atomic_notifier_head *nh) { nh->head = nullptr; }
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);

// A chain whose listeners may sleep: registration and calls are serialised
// by a read-write semaphore (calls share it); while the system is booting
// registration takes no lock.
struct blocking_notifier_head {
  struct rwsem rwsem;
  struct notifier_block *head;
};
void blocking_notifier_head_init(struct blocking_notifier_head *nh);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long action, void *data);
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v);

// No protection: the owner serialises registration and calls.
struct raw_notifier_head {
  struct notifier_block *head;
};
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)
static inline void raw_notifier_head_init(struct raw_notifier_head *nh) { nh->head = nullptr; }
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
                                   void *v);

// Walkers run inside sleepable-RCU sections of the chain's own domain and
// never hold up registration for long; changes take the chain's mutex
// (none while booting) and unregistration waits for the domain's grace
// period.
struct srcu_notifier_head {
  struct mutex mutex;
  struct srcu_struct srcu;
  struct notifier_block *head;
};
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
