// Interrupt lines: the per-level interrupt data, the controller (chip)
// callback tables, trigger types and line settings, flow-handler and chip
// helpers, and the domain record the vector domain sits in.
#pragma once

#include "nolvo/types.h"
#include "nolvo/compiler.h"

struct irq_desc;
struct irq_data;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

// Compile-time line count reported at start-up; the run-time count is nr_irqs.
#define NR_IRQS 2304
// Hard ceiling for nr_irqs and size of the allocation bitmap.
#define IRQ_BITMAP_SIZE 10500
// The "not connected" interrupt number.
#define IRQ_NOTCONNECTED 0x80000000u

// Trigger types (request flags, line state and settings use the same bits).
#define IRQ_TYPE_NONE 0x0u
#define IRQ_TYPE_RISING 0x1u
#define IRQ_TYPE_FALLING 0x2u
#define IRQ_TYPE_EDGE_BOTH 0x3u
#define IRQ_TYPE_HIGH 0x4u
#define IRQ_TYPE_LOW 0x8u
#define IRQ_TYPE_LEVEL_MASK 0xcu
#define IRQ_TYPE_SENSE_MASK 0xfu

// Settings word of a descriptor (bits 0-3: trigger type).
#define IRQ_LEVEL 0x100u
#define IRQ_PER_CPU 0x200u
#define IRQ_NOPROBE 0x400u
#define IRQ_NOREQUEST 0x800u
#define IRQ_NOAUTOEN 0x1000u
#define IRQ_NOBALANCE 0x2000u
#define IRQ_MOVE_PROCCTX 0x4000u
#define IRQ_NESTED 0x8000u
#define IRQ_NOTHREAD 0x10000u
#define IRQ_PERCPU_IDS 0x20000u
#define IRQ_POLLED 0x40000u
#define IRQ_EAGER_DISABLE 0x80000u
#define IRQ_NOSHOW 0x100000u  // left out of /proc/interrupts
// Bits that a reset of the settings touches.
#define IRQ_SETTINGS_MASK 0x1fff0fu

// Line state word (irq_shared_data.state; bits 0-3: trigger type programmed).
#define IRQL_TRIGGER_MASK 0xfu
#define IRQL_ACTIVATED 0x200u
#define IRQL_NOBALANCE 0x400u
#define IRQL_PERCPU 0x800u
#define IRQL_LEVEL 0x2000u
#define IRQL_WAKE_SOURCE 0x4000u
#define IRQL_MOVE_PROCCTX 0x8000u
#define IRQL_DISABLED 0x10000u
#define IRQL_MASKED 0x20000u
#define IRQL_RUNNING 0x40000u
#define IRQL_WAKE_ARMED 0x80000u
#define IRQL_MANAGED 0x200000u
#define IRQL_STARTED 0x400000u
#define IRQL_MANAGED_DOWN 0x800000u
#define IRQL_SINGLE_TARGET 0x1000000u
#define IRQL_TRIGGER_RECORDED 0x2000000u
#define IRQL_CAN_RESERVE 0x4000000u
#define IRQL_HANDLE_ENFORCE_IRQCTX 0x10000000u
#define IRQL_AFFINITY_ON_ACTIVATE 0x20000000u

// Chip flags.
#define CHIPF_MASK_ON_TYPE 0x1u
#define CHIPF_EOI_HANDLED_ONLY 0x2u
#define CHIPF_ONOFF_ENABLED_ONLY 0x8u
#define CHIPF_NO_WAKE_CALL 0x10u
#define CHIPF_ONESHOT_SAFE 0x20u
#define CHIPF_EOI_AFTER_THREAD 0x40u
#define CHIPF_NMI_CAPABLE 0x100u

// Chip states read and written through chip_get_state / chip_set_state.
enum irqchip_state : int {
  IRQCHIP_STATE_PENDING = 0,
  IRQCHIP_STATE_ACTIVE = 1,
  IRQCHIP_STATE_MASKED = 2,
  IRQCHIP_STATE_LINE_LEVEL = 3,
};

// State shared by every domain level of one line.
struct irq_shared_data {
  u32 state;                  // IRQL_* and the trigger type
  void *handler_data;         // owned by the flow handler's user
  struct msi_desc *msi_desc;
};

// One level of a line: the descriptor embeds the top one; stacked domains
// add levels below it through parent_data.
struct irq_data {
  u32 mask;                   // for the chip driver
  unsigned int irq;
  unsigned long hwirq;
  struct irq_shared_data *common;
  struct irq_chip *chip;      // never null: irq_chip_none at least
  struct irq_domain *domain;  // null outside any domain
  struct irq_data *parent_data;
  void *chip_data;
};

// An interrupt controller's callback table (one per controller kind).
struct irq_chip {
  const void *parent_device;
  const char *name;
  unsigned int (*chip_startup)(struct irq_data *data);
  void (*chip_shutdown)(struct irq_data *data);
  void (*chip_enable)(struct irq_data *data);
  void (*chip_disable)(struct irq_data *data);
  void (*chip_ack)(struct irq_data *data);
  void (*chip_mask)(struct irq_data *data);
  void (*chip_mask_ack)(struct irq_data *data);
  void (*chip_unmask)(struct irq_data *data);
  void (*chip_eoi)(struct irq_data *data);
  int (*chip_set_affinity)(struct irq_data *data, const unsigned long *mask, bool force);
  int (*chip_retrigger)(struct irq_data *data);
  int (*chip_set_type)(struct irq_data *data, unsigned int type);
  int (*chip_set_wake)(struct irq_data *data, unsigned int on);
  void (*chip_lock_bus)(struct irq_data *data);
  void (*chip_sync_unlock_bus)(struct irq_data *data);
  void (*chip_cpu_online)(struct irq_data *data);
  void (*chip_cpu_offline)(struct irq_data *data);
  void *reserved1[3];
  void (*chip_calc_mask)(struct irq_data *data);
  void (*chip_print)(struct irq_data *data, struct seq_file *seq);
  int (*chip_request_resources)(struct irq_data *data);
  void (*chip_release_resources)(struct irq_data *data);
  void (*chip_compose_msi)(struct irq_data *data, struct msi_msg *msg);
  void (*chip_write_msi)(struct irq_data *data, struct msi_msg *msg);
  int (*chip_get_state)(struct irq_data *data, enum irqchip_state which, bool *state);
  int (*chip_set_state)(struct irq_data *data, enum irqchip_state which, bool state);
  int (*chip_set_vcpu_affinity)(struct irq_data *data, void *info);
  void *reserved2[2];
  int (*chip_nmi_setup)(struct irq_data *data);
  void (*chip_nmi_teardown)(struct irq_data *data);
  u32 flags;                  // CHIPF_*
};

// The message a device sends for a message-signalled interrupt.
struct msi_msg {
  u32 address_lo;
  u32 address_hi;
  u32 data;
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// ---------------------------------------------------------------------------
// Domains: the record and callback table as the vector domain uses them.

struct irq_fwspec;

struct irq_domain_callbacks {
  bool (*match)(struct irq_domain *d, const void *node, int bus_token);
  bool (*select)(struct irq_domain *d, struct irq_fwspec *spec, int bus_token);
  int (*map)(struct irq_domain *d, unsigned int irq, unsigned long hwirq);
  void (*unmap)(struct irq_domain *d, unsigned int irq);
  int (*map_specifier)(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                       unsigned long *hwirq, unsigned int *type);
  int (*alloc)(struct irq_domain *d, unsigned int irq_base, unsigned int count, void *arg);
  void (*free)(struct irq_domain *d, unsigned int irq_base, unsigned int count);
  int (*activate)(struct irq_domain *d, struct irq_data *data, bool reserve);
  void (*deactivate)(struct irq_domain *d, struct irq_data *data);
  int (*translate)(struct irq_domain *d, struct irq_fwspec *spec, unsigned long *hwirq,
                   unsigned int *type);
};

#define IRQ_DOMAIN_FLAG_HIERARCHY 0x1u

struct irq_domain {
  const char *name;
  const struct irq_domain_callbacks *ops;
  void *host_data;
  u32 flags;
  struct irq_domain *parent;
};

// The domain used when a caller names none.
extern struct irq_domain *default_irq_domain;

// Activates every level of a line, lowest first, and marks it activated;
// deactivation undoes it.  Lines outside any domain only get the mark.
int irq_domain_activate_line(struct irq_data *data, bool reserve);
void irq_domain_deactivate_line(struct irq_data *data);

// ---------------------------------------------------------------------------
// Interrupt-data accessors.

static inline u32 irqd_state(const struct irq_data *d) { return d->common->state; }
static inline void irqd_set(struct irq_data *d, u32 bits) { d->common->state |= bits; }
static inline void irqd_clear(struct irq_data *d, u32 bits) { d->common->state &= ~bits; }
static inline bool irqd_test(const struct irq_data *d, u32 bits) { return (d->common->state & bits) != 0; }
static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return d->common->state & IRQL_TRIGGER_MASK; }
// Records a trigger type as the line's default (not programmed into the chip).
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type) {
  d->common->state = (d->common->state & ~IRQL_TRIGGER_MASK) | (type & IRQL_TRIGGER_MASK) | IRQL_TRIGGER_RECORDED;
}
static inline void *irq_data_get_chip_data(const struct irq_data *d) { return d->chip_data; }

// ---------------------------------------------------------------------------
// The two built-in chips.
extern struct irq_chip irq_chip_none;
extern struct irq_chip dummy_irq_chip;

// Installing chips and flow handlers (unknown numbers: -22 or nothing).
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
void irq_modify_status(unsigned int irq, u32 clear, u32 set);
struct irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, bool is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip,
                                            irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, false, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, u32 set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, u32 clear) { irq_modify_status(irq, clear, 0); }

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);

// Chip-state helpers (descriptor lock held).
int irq_line_start(struct irq_desc *desc, bool resend, bool force);
int irq_line_activate(struct irq_desc *desc);
int irq_line_activate_start(struct irq_desc *desc, bool resend);
void irq_line_stop(struct irq_desc *desc);
void irq_line_stop_deactivate(struct irq_desc *desc);
void irq_line_enable(struct irq_desc *desc);
void irq_line_disable(struct irq_desc *desc);
void irq_line_mask(struct irq_desc *desc);
void irq_line_unmask(struct irq_desc *desc);
void irq_line_mask_ack(struct irq_desc *desc);
int irq_chip_power_up(struct irq_data *data);
void irq_chip_power_down(struct irq_data *data);
// Resend of an interrupt that arrived while the line could not take it.
int irq_check_resend(struct irq_desc *desc, bool inject);

// Programs a trigger type through the chip (descriptor lock held).
int irq_set_trigger(struct irq_desc *desc, unsigned long type);

// The architecture's start-up hooks for the descriptors.
int arch_irq_lines_probe(void);
int arch_early_irq_setup(void);

// ---------------------------------------------------------------------------
// The vector matrix: bookkeeping of a processor's interrupt vectors (system,
// allocated, managed).  One processor map (CPU 0).

#define MATRIX_MAX_BITS 256

struct vector_matrix_cpu {
  unsigned int available;
  unsigned int allocated;
  unsigned int managed;
  unsigned int managed_allocated;
  bool initialized;
  bool online;
  unsigned long alloc_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
  unsigned long managed_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
};

struct vector_matrix {
  unsigned int matrix_bits;
  unsigned int alloc_start;
  unsigned int alloc_end;
  unsigned int alloc_size;
  unsigned int global_available;
  unsigned int global_reserved;
  unsigned int systembits_inalloc;
  unsigned int total_allocated;
  unsigned int online_maps;
  struct vector_matrix_cpu map;
  unsigned long scratch_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
  unsigned long system_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
};

struct vector_matrix *irq_matrix_new(unsigned int matrix_bits, unsigned int alloc_start,
                                     unsigned int alloc_end);
void irq_matrix_cpu_up(struct vector_matrix *m);
void irq_matrix_cpu_down(struct vector_matrix *m);
void irq_matrix_assign_system_vector(struct vector_matrix *m, unsigned int bit, bool replace);
int irq_matrix_reserve_managed_vector(struct vector_matrix *m, const unsigned long *mask);
void irq_matrix_release_managed_vector(struct vector_matrix *m, const unsigned long *mask);
int irq_matrix_alloc_managed_vector(struct vector_matrix *m, const unsigned long *mask, unsigned int *cpu);
void irq_matrix_assign_vector(struct vector_matrix *m, unsigned int bit);
void irq_matrix_reserve_one(struct vector_matrix *m);
void irq_matrix_unreserve_one(struct vector_matrix *m);
int irq_matrix_alloc_vector(struct vector_matrix *m, const unsigned long *mask, bool reserved,
                            unsigned int *cpu);
void irq_matrix_free_vector(struct vector_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available_count(struct vector_matrix *m, bool cpu_going_down);
unsigned int irq_matrix_reserved_count(struct vector_matrix *m);
unsigned int irq_matrix_allocated_count(struct vector_matrix *m);
