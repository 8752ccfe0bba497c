// Interrupt descriptors: one per interrupt number, holding the line's top
// interrupt data, its flow handler, its handlers and its counters.
#pragma once

#include "nolvo/irq.h"
#include "nolvo/atomic.h"
#include "nolvo/kobject.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

struct irq_action;
struct proc_dir_entry;

// Core state word (istate).
#define IRQS_AUTODETECT 0x1u
#define IRQS_SPURIOUS_OFF 0x2u
#define IRQS_POLLING 0x8u
#define IRQS_KEEP_MASKED 0x20u
#define IRQS_REPLAY 0x40u
#define IRQS_WAITING 0x80u
#define IRQS_PENDING 0x200u
#define IRQS_PARKED 0x800u
#define IRQS_AS_NMI 0x2000u

struct irq_desc {
  struct irq_shared_data irq_common_data;
  struct irq_data irq_data;
  unsigned int *kstat_irqs;        // per-CPU count (one CPU)
  irq_flow_handler_t handle_irq;
  struct irq_action *action;
  u32 status;                      // settings: IRQ_*
  u32 istate;                      // core state: IRQS_*
  unsigned int depth;              // disable nesting; 0 = enabled
  unsigned int wake_depth;
  unsigned int tot_count;
  unsigned int irq_count;          // spurious detection
  unsigned long last_unhandled;
  unsigned int irqs_unhandled;
  atomic_t threads_handled;
  int threads_handled_last;
  unsigned long *percpu_enabled;
  const unsigned long *percpu_affinity;
  unsigned long threads_oneshot;
  atomic_t threads_active;
  struct wait_queue_head wait_for_threads;  // woken when threads_active drops to 0
  struct proc_dir_entry *dir;
  struct kobject kobj;             // /sys/kernel/irq/<n>; its release frees the descriptor
  struct mutex request_mutex;     // serialises request and free of the line
  unsigned int parent_irq;
  struct module *owner;
  const char *name;
};

// Number of usable interrupt numbers (one more than the highest).
extern int nr_irqs;

struct irq_affinity_desc {
  unsigned long mask;              // processor mask (one word)
  unsigned int is_managed : 1;
};

struct irq_desc *irq_to_desc(unsigned int irq);
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
unsigned int irq_next_allocated(unsigned int n);
int generic_handle_irq(unsigned int irq);

// Counts: this CPU, a given CPU, and the sum the statistics files show.
unsigned int irq_count_this_cpu(unsigned int irq);
unsigned int irq_count_on_cpu(unsigned int irq, int cpu);
// One record of /proc/interrupts: v points to the position, 0 to nr_irqs.
struct seq_file;
int interrupt_list_show(struct seq_file *p, void *v);
unsigned int irq_total_count(unsigned int irq);
unsigned int irq_total_count_user(unsigned int irq);
// Interrupts of every line seen on this CPU.
extern unsigned long irq_global_count;

// The descriptor lock: on one CPU, disabling interrupts.
static inline unsigned long irq_desc_lock(struct irq_desc *) { return arch_local_irq_save(); }
static inline void irq_desc_unlock(struct irq_desc *, unsigned long flags) { arch_local_irq_restore(flags); }

// Looks up a descriptor and takes its chip bus lock (when the chip has
// one) and its descriptor lock; null for unknown numbers and, with
// reject_percpu, for per-CPU-devid lines.
struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, bool reject_percpu);
void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags);

static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline bool irq_desc_is_percpu_devid(const struct irq_desc *desc) {
  return (desc->status & IRQ_PERCPU_IDS) != 0;
}
static inline bool irq_desc_disabled(const struct irq_desc *desc) {
  return (desc->irq_common_data.state & IRQL_DISABLED) != 0;
}
static inline bool irq_desc_masked(const struct irq_desc *desc) {
  return (desc->irq_common_data.state & IRQL_MASKED) != 0;
}

// Per-CPU-devid lines.
int irq_get_percpu_devid_partition(unsigned int irq, unsigned long *mask_out);
int irq_mark_percpu_devid(unsigned int irq, const unsigned long *partition);
int irq_mark_percpu_devid_all(unsigned int irq);

// Counts one interrupt on the line: per-CPU, total and global.
static inline void irq_desc_count(struct irq_desc *desc) {
  if (desc->kstat_irqs) (*desc->kstat_irqs)++;
  irq_global_count++;
  desc->tot_count++;
}

// Runs the line's actions (Part of every flow handler): clears pending,
// marks the line running and calls the handlers with the lock dropped.
unsigned int irq_handle_event(struct irq_desc *desc);
// Calls every action's primary handler; or-s the flags of those that
// handled the interrupt into *flags_out.
unsigned int irq_call_actions(struct irq_desc *desc, unsigned int *flags_out);
// The same, then the interrupt's entropy and the spurious-detection feed.
unsigned int irq_call_actions_noted(struct irq_desc *desc);
// The start-up steps of the descriptors.
void irq_setup_early(void);

// The /proc/irq entries of a line and of its named handlers.
void irq_proc_add_line(unsigned int irq, struct irq_desc *desc);
void irq_proc_remove_line(unsigned int irq, struct irq_desc *desc);
void irq_proc_add_action(unsigned int irq, struct irq_action *action);
void irq_proc_remove_action(unsigned int irq, struct irq_action *action);
