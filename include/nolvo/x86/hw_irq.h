// x86 interrupt hardware: the vector table, the per-interrupt vector
// records and allocation requests of the vector domain, the interrupt
// counters, the interrupt stacks and the entry handlers.
#pragma once

#include "nolvo/irq.h"
#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/x86/irq_vectors.h"
#include "nolvo/x86/ptrace.h"

struct irq_desc;
struct task_struct;
struct seq_file;

// ---------------------------------------------------------------------------
// The vector table (one CPU): what each vector delivers.

typedef struct irq_desc *vector_irq_t[NR_VECTORS];
extern vector_irq_t vector_to_irq;

#define VEC_EMPTY ((struct irq_desc *)0)
#define VEC_SHUTDOWN ((struct irq_desc *)-1)
#define VEC_RETRIGGER ((struct irq_desc *)-2)

// A table entry is a descriptor unless it is empty or one of the markers
// at the top of the address space.
static inline bool vector_entry_is_desc(const struct irq_desc *d) {
  return (unsigned long)d - 1 < 0xfffff000ul;
}

// What an interrupt's controller programs: destination and vector.
struct irq_vector_cfg {
  u32 dest_id;
  u32 vector;
};

// Flag bits of apic_vector_data.
#define APICD_MOVING 0x1u
#define APICD_MANAGED 0x2u
#define APICD_RESERVABLE 0x4u
#define APICD_RESERVED 0x8u

// Chip data of an interrupt at the vector-domain level.
struct apic_vector_data {
  struct irq_vector_cfg cfg;       // first member: irqd_cfg returns it
  u32 vector;                      // owned vector, 0 = none
  u32 old_vector;                  // being given up by a move, 0 = none
  u32 cpu, old_cpu;
  u32 irq;
  struct list_head cleanup_node;   // linked: busy
  u32 flags;                       // APICD_*
};

// Requester kinds and flags of an allocation request.
#define X86_IRQ_ALLOC_TYPE_IOAPIC 1
#define X86_IRQ_ALLOC_TYPE_HPET 2
#define X86_IRQ_ALLOC_TYPE_PCI_MSI 3
#define X86_IRQ_ALLOC_TYPE_PCI_MSIX 4
#define X86_IRQ_ALLOC_TYPE_HPET_GET_PARENT 8
#define X86_IRQ_ALLOC_CONTIGUOUS_VECTORS 0x1u
#define X86_IRQ_ALLOC_LEGACY 0x2u

// The request the stacked domains pass down to the vector domain.
struct irq_alloc_request {
  u32 type;
  u32 flags;
  u32 devid;
  u32 hwirq;
  const unsigned long *mask;       // wanted CPUs, or null
  union {
    u32 data[6];                   // requester-specific words
    struct msi_desc *desc;         // MSI requesters: the descriptor
  };
};
static_assert(sizeof(irq_alloc_request) == 11 * 4);

void irq_alloc_request_init(struct irq_alloc_request *req, const unsigned long *mask);
void irq_alloc_request_copy(struct irq_alloc_request *dst, const struct irq_alloc_request *src);

// The root domain "VECTOR".
extern struct irq_domain *x86_vector_domain;

struct irq_vector_cfg *irqd_cfg(struct irq_data *data);
int vector_domain_alloc(struct irq_domain *domain, unsigned int irq, unsigned int count, void *arg);
void vector_domain_free(struct irq_domain *domain, unsigned int irq, unsigned int count);
int vector_domain_activate(struct irq_domain *domain, struct irq_data *data, bool reserve);
void vector_domain_deactivate(struct irq_domain *domain, struct irq_data *data);
void vector_space_lock(void);
void vector_space_unlock(void);

// Start-up operations, in order.
int x86_probe_nr_irqs(void);
void x86_vector_init(void);
void vector_mark_system_vectors(void);
void vector_mark_legacy_vectors(void);
void vector_mark_line_legacy(unsigned int irq);
struct vector_matrix *x86_vector_matrix(void);
// The highest GSI the firmware tables describe (IO-APIC driver); 0 without one.
unsigned int ioapic_highest_gsi(void);
// Number of registered IO-APICs (IO-APIC driver); 0 without one.
int ioapic_count(void);

// ---------------------------------------------------------------------------
// Counters.

struct irq_cpustat {
  u32 softirq_pending;
  u32 nmi_count;
  u32 local_timer_irqs;
  u32 spurious_irqs;
  u32 icr_read_retry_count;
  u32 posted_intr_notifications;
  u32 posted_intr_wakeups;
  u32 nested_posted_intr_events;
  u32 x86_platform_ipis;
  u32 apic_perf_irqs;
  u32 apic_irq_work_irqs;
};
static_assert(sizeof(irq_cpustat) == 11 * 4);

extern struct irq_cpustat irq_stat;
extern atomic_t x86_irq_error_counter;
extern atomic_t x86_irq_misrouted_counter;

int x86_show_interrupt_counts(struct seq_file *seq, int precision);
u64 x86_irq_counts_sum(void);
u64 x86_irq_error_count(void);

// The frame of the interrupt being handled.
extern struct saved_regs *__irq_regs;
static inline struct saved_regs *get_irq_regs(void) { return __irq_regs; }
static inline struct saved_regs *set_irq_regs(struct saved_regs *regs) {
  struct saved_regs *old = __irq_regs;
  __irq_regs = regs;
  return old;
}

// ---------------------------------------------------------------------------
// Entry.

extern "C" {
void __common_interrupt(struct saved_regs *regs, unsigned long vector);
void spurious_vector_interrupt(struct saved_regs *regs, unsigned long vector);
void sysvec_apic_timer_interrupt(struct saved_regs *regs, unsigned long vector);
void sysvec_kvm_posted_intr_nested_ipi(struct saved_regs *regs, unsigned long vector);
void sysvec_kvm_posted_intr_wakeup_ipi(struct saved_regs *regs, unsigned long vector);
void sysvec_kvm_posted_intr_ipi(struct saved_regs *regs, unsigned long vector);
void sysvec_irq_work(struct saved_regs *regs, unsigned long vector);
void sysvec_x86_platform_ipi(struct saved_regs *regs, unsigned long vector);
void sysvec_error_interrupt(struct saved_regs *regs, unsigned long vector);
void sysvec_spurious_apic_interrupt(struct saved_regs *regs, unsigned long vector);

// Entry stubs (x86/entry/entry_32.S): one 8-byte stub per vector from
// 0x20; the stub of vector v is irq_entries_start[v - 0x20].
extern const u8 irq_entries_start[NR_VECTORS - FIRST_EXTERNAL_VECTOR][8];
void asm_sysvec_apic_timer_interrupt(void);
void asm_sysvec_kvm_posted_intr_nested_ipi(void);
void asm_sysvec_kvm_posted_intr_wakeup_ipi(void);
void asm_sysvec_kvm_posted_intr_ipi(void);
void asm_sysvec_irq_work(void);
void asm_sysvec_x86_platform_ipi(void);
void asm_sysvec_error_interrupt(void);
void asm_sysvec_spurious_apic_interrupt(void);
}

// Reports an interrupt nobody handles and acknowledges it.
void ack_bad_irq(unsigned int irq);

// End of interrupt at the local APIC and its in-service register (APIC
// driver).  In 8259 mode the local APIC is not in use: nothing to do.
void apic_eoi(void);
u32 apic_reg_read(u32 reg);
// Whether the local APIC serves as the interrupt controller.  The IRQ-work
// self-interrupt exists only then; otherwise the tick runs raised IRQ work.
bool x86_local_apic_in_use(void);
// Sends a vector to this processor through the local APIC.
void apic_send_self_ipi(unsigned int vector);
// Waits until the local APIC's interrupt command register is idle.
void apic_icr_wait_idle(void);
// Sends the IRQ-work vector to this processor when the local APIC is in use.
void x86_raise_irq_work_interrupt(void);

// Installs the external-vector gates and the local-APIC system vectors.
void idt_setup_apic_and_irq_gates(void);
void x86_load_idt(void);
void x86_load_empty_idt(unsigned long base);

unsigned long profile_pc(struct saved_regs *regs);

// The handler the posted-interrupt wakeup vector calls; null restores the
// empty default and waits until no interrupt still runs the old one.
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));

// ---------------------------------------------------------------------------
// Interrupt stacks.

#define IRQ_STACK_SIZE 8192

enum stack_type : int {
  STACK_TYPE_UNKNOWN = 0,
  STACK_TYPE_TASK = 1,
  STACK_TYPE_IRQ = 2,
  STACK_TYPE_SOFTIRQ = 3,
  STACK_TYPE_ENTRY = 4,
  STACK_TYPE_EXCEPTION = 5,
};

struct stack_info {
  enum stack_type type;
  unsigned long *begin, *end, *next_sp;
};

extern unsigned long *hardirq_stack_ptr;   // base of the hard-IRQ stack
extern unsigned long *softirq_stack_ptr;   // base of the softirq stack

int x86_irq_stack_init(void);
extern "C" void x86_run_on_stack(void (*fn)(void *), void *arg, unsigned long *stack_top);
void x86_run_softirqs_on_irq_stack(void);
void x86_handle_irq(struct irq_desc *desc, struct saved_regs *regs);
const char *x86_stack_type_name(enum stack_type type);
int x86_get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
                       unsigned long *visit_mask);
// The softirq loop (softirq code); runs with interrupts disabled on entry.
void softirq_action_loop(void);
