// Interrupt handlers: registration of handlers on interrupt lines, the
// handler record, enabling and disabling lines.
#pragma once

#include "nolvo/irqdesc.h"

struct task_struct;

// Handler results; primary handlers may or them.
typedef int irqreturn_t;
#define IRQ_UNCLAIMED 0
#define IRQ_CLAIMED 1
#define IRQ_WAKE_THREAD 2
#define IRQ_RETVAL(x) ((x) ? IRQ_CLAIMED : IRQ_UNCLAIMED)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags (bits 0-3: trigger type).
#define IRQ_REQ_TRIGGER_MASK 0x0000000fu
#define IRQ_REQ_SHARED 0x00000080u
#define IRQ_REQ_PROBE_SHARED 0x00000100u
#define IRQ_REQ_TIMER 0x00000200u
#define IRQ_REQ_PERCPU 0x00000400u
#define IRQ_REQ_NOBALANCING 0x00000800u
#define IRQ_REQ_POLL 0x00001000u
#define IRQ_REQ_ONESHOT 0x00002000u
#define IRQ_REQ_NO_SUSPEND 0x00004000u
#define IRQ_REQ_FORCE_RESUME 0x00008000u
#define IRQ_REQ_NO_THREAD 0x00010000u
#define IRQ_REQ_EARLY_RESUME 0x00020000u
#define IRQ_REQ_COND_SUSPEND 0x00040000u

// Thread flags of an action.
#define THR_RUN 0
#define THR_WARNED 1
#define THR_AFFINITY 2
#define THR_FORCED 3
#define THR_READY 4

// One handler on a line.
struct irq_action {
  irq_handler_t handler;
  void *dev_id;
  void *percpu_dev_id;
  struct irq_action *next;
  irq_handler_t thread_fn;
  struct task_struct *thread;
  struct irq_action *secondary;
  unsigned int irq;
  unsigned int flags;              // IRQ_REQ_*
  unsigned long thread_flags;      // THR_*
  unsigned long thread_mask;       // one-shot bit
  const char *name;
  struct proc_dir_entry *dir;
};

// The flag combination of per-CPU timer requests.
#define IRQ_REQ_PERCPU_TIMER (IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD)

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev_id);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char *name, void *dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char *name, void *dev_id);
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                         const char *devname, void *percpu_dev_id);
const char *free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
bool irq_can_request(unsigned int irq, unsigned long flags);

// A primary handler that claims nothing (placeholder actions such as the
// 8259 cascade).
irqreturn_t no_action(int irq, void *dev_id);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void disable_percpu_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
bool irq_percpu_is_enabled(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
// Arms the free lines for detection: their mask.  The single line that
// fired since (0 when none, negated when several) after the device was
// made to interrupt.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long mask);
unsigned int probe_irq_mask(unsigned long mask);

// Requests and descriptors released with the device's managed resources.
struct device;
struct module;
struct irq_affinity_desc;
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long flags, const char *name, void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long flags,
                                 const char *name, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
                           struct module *owner, const struct irq_affinity_desc *affinity);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_get_irqchip_state(unsigned int irq, enum irqchip_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_state which, bool value);
int irq_set_vcpu_affinity(unsigned int irq, void *info);
int irq_set_parent(unsigned int irq, unsigned int parent_irq);
void irq_wake_thread(unsigned int irq, void *dev_id);

// Set by the boot word "threadirqs": handlers are forced into threads.
extern u8 force_irqthreads;

// Interrupt-context entry and exit around every hard-interrupt handler.
void hardirq_context_enter(void);
void hardirq_context_exit(void);

// Nesting used by the request and enable paths.
void irq_disable_nested(struct irq_desc *desc);
void irq_enable_nested(struct irq_desc *desc);

// The handler thread of an action (threaded handlers); 0 or an error.
int irq_setup_irq_thread(struct irq_action *action, bool secondary);
