// Interrupt lines: the per-level interrupt data, the controller (chip)
// callback tables, trigger types and line settings, flow-handler and chip
// helpers, and the domain record the vector domain sits in.
#pragma once

#include "nolvo/types.h"
#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/xarray.h"
#include "nolvo/fwnode.h"

// Ties an interrupt number to the controller hardware that delivers it. A domain turns a firmware
// specifier or hardware number into an interrupt number, and each stacked level of a line has its
// own irq_data with its own hwirq, chip and chip_data, while the state word and trigger type are
// kept once and reached through common. The flow handler installed for a number works on the
// descriptor and drives the hardware through the chip callbacks, which a stacked chip can forward
// to parent_data. A line is activated through its domains before it is started, and stopped before
// it is deactivated. The inline state helpers do plain read-modify-write on the shared word, so
// callers must keep interrupts from changing it in between. The vector matrix at the end is
// separate bookkeeping of which processor vectors are free, reserved or handed out.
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
// Types combine by or-ing: 0x1 | 0x2 gives 0x3 for both edges, and 0x4 | 0x8 gives the level mask
// 0xc. A non-zero result of type & IRQ_TYPE_LEVEL_MASK therefore means a level-triggered line.
#define IRQ_TYPE_EDGE_BOTH 0x3u
#define IRQ_TYPE_HIGH 0x4u
#define IRQ_TYPE_LOW 0x8u
#define IRQ_TYPE_LEVEL_MASK 0xcu
// Has the same value as IRQL_TRIGGER_MASK, so a type moves between a request, the settings word
// and the state word by masking alone, without a shift.
#define IRQ_TYPE_SENSE_MASK 0xfu

// Settings word of a descriptor (bits 0-3: trigger type).
#define IRQ_LEVEL 0x100u
// These bits belong to the descriptor's status word only. The IRQL_ bits below reuse the same
// values with other meanings: 0x200 is IRQ_PER_CPU here but IRQL_ACTIVATED in the state word, and
// 0x2000 is IRQ_NOBALANCE here but IRQL_LEVEL there. Both words are u32, so the compiler does not
// notice when a constant is used on the wrong one.
#define IRQ_PER_CPU 0x200u
#define IRQ_NOPROBE 0x400u
#define IRQ_NOREQUEST 0x800u
#define IRQ_NOAUTOEN 0x1000u
#define IRQ_NOBALANCE 0x2000u
#define IRQ_MOVE_PROCCTX 0x4000u
#define IRQ_NESTED 0x8000u
#define IRQ_NOTHREAD 0x10000u
// A different bit from IRQ_PER_CPU: irq_desc_is_percpu_devid looks at this one alone, so setting
// only IRQ_PER_CPU does not make a line count as a per-CPU-devid line.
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
// Disabled and masked are two separate bits, so the word can describe a line that is disabled
// while its chip has not masked it. Test the one that is meant; neither implies the other.
#define IRQL_DISABLED 0x10000u
#define IRQL_MASKED 0x20000u
#define IRQL_RUNNING 0x40000u
#define IRQL_WAKE_ARMED 0x80000u
#define IRQL_MANAGED 0x200000u
#define IRQL_STARTED 0x400000u
#define IRQL_MANAGED_DOWN 0x800000u
#define IRQL_SINGLE_TARGET 0x1000000u
// Needed because a trigger type of 0 is ambiguous by itself: with this bit set, IRQ_TYPE_NONE was
// recorded on purpose, without it no type has been recorded through irqd_set_trigger_type.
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
  // One word holds both flags and the trigger type in its low four bits, so an update must
  // preserve the part it does not mean to change. A bit set through any level's irq_data is at
  // once visible from all the other levels.
  u32 state;                  // IRQL_* and the trigger type
  void *handler_data;         // owned by the flow handler's user
  struct msi_desc *msi_desc;
};

// One level of a line: the descriptor embeds the top one; stacked domains
// add levels below it through parent_data.
struct irq_data {
  u32 mask;                   // for the chip driver
  unsigned int irq;
  // The number within this level's domain. Levels of the same line can have different values here,
  // so a hwirq means nothing without the domain it belongs to.
  unsigned long hwirq;
  // The irqd_ helpers follow this pointer without a null check, so it must be set on each level
  // before any of them is called on it.
  struct irq_shared_data *common;
  // Because a placeholder chip stands in when there is no real one, code can read chip->flags
  // without testing the chip pointer first.
  struct irq_chip *chip;      // never null: irq_chip_none at least
  struct irq_domain *domain;  // null outside any domain
  struct irq_data *parent_data;
  // Private to this level's chip, in contrast to common->handler_data, which exists once per line.
  // A stacked chip must read it from its own level, as the parent's chip_data belongs to another
  // driver.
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
  // Taken before the descriptor lock, as irq_get_desc_buslock does. The descriptor lock disables
  // interrupts, so a chip behind a slow bus that has to sleep to reach its registers can only take
  // its own lock before that point.
  void (*chip_lock_bus)(struct irq_data *data);
  // Called once the descriptor lock is dropped again. For a slow-bus chip this is the place to
  // write out register changes that the other callbacks only noted down while interrupts were
  // disabled.
  void (*chip_sync_unlock_bus)(struct irq_data *data);
  void (*chip_cpu_online)(struct irq_data *data);
  void (*chip_cpu_offline)(struct irq_data *data);
  // Holds three pointer slots open. Removing or resizing it shifts the offset of every callback
  // after it, which matters to any table not filled in by field name.
  void *reserved1[3];
  void (*chip_calc_mask)(struct irq_data *data);
  void (*chip_print)(struct irq_data *data, struct seq_file *seq);
  int (*chip_request_resources)(struct irq_data *data);
  void (*chip_release_resources)(struct irq_data *data);
  // Composing and writing are two steps: this one fills in the message, and chip_write_msi gives
  // it to the device. In a stack they can belong to different levels, because the level that knows
  // the target address need not be the one that can reach the device.
  void (*chip_compose_msi)(struct irq_data *data, struct msi_msg *msg);
  void (*chip_write_msi)(struct irq_data *data, struct msi_msg *msg);
  // The state comes back through the pointer and the return value only tells success or failure,
  // so a caller must check the result before it uses *state.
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
  // Upper half of a 64-bit address, so the full address is (address_hi << 32) | address_lo with
  // the shift done in 64 bits. For example, 0x1fee00000 is stored as address_hi 1 and address_lo
  // 0xfee00000.
  u32 address_hi;
  u32 data;
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// ---------------------------------------------------------------------------
// Domains: translation of a controller's hardware interrupt numbers into
// interrupt numbers, stacked into hierarchies rooted in "VECTOR".

struct fwnode_handle;

// A firmware interrupt specifier.
struct irq_fwspec {
  struct fwnode_handle *fwnode;
  // Tells how many leading entries of param are valid. It must not exceed 16, the fixed size of
  // the array.
  int param_count;
  u32 param[16];
};

// Serves two styles of domain. map, unmap and map_specifier suit flat domains, which tie one
// number to one hwirq, while alloc, free, activate, deactivate and translate suit stacked ones,
// which work on ranges and pass requests on to the parent. map_specifier receives a node with raw
// cells, whereas translate receives them packed in an irq_fwspec.
struct irq_domain_callbacks {
  bool (*match)(struct irq_domain *d, const void *node, int bus_token);
  bool (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, int bus_token);
  int (*map)(struct irq_domain *d, unsigned int irq, unsigned long hwirq);
  void (*unmap)(struct irq_domain *d, unsigned int irq);
  int (*map_specifier)(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                       unsigned long *hwirq, unsigned int *type);
  int (*alloc)(struct irq_domain *d, unsigned int irq_base, unsigned int count, void *arg);
  void (*free)(struct irq_domain *d, unsigned int irq_base, unsigned int count);
  // With reserve set, the caller accepts that the level only reserves its resource for now instead
  // of committing one, which is what IRQL_CAN_RESERVE lines make use of.
  int (*activate)(struct irq_domain *d, struct irq_data *data, bool reserve);
  void (*deactivate)(struct irq_domain *d, struct irq_data *data);
  int (*translate)(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
                   unsigned int *type);
};

#define IRQ_DOMAIN_FLAG_HIERARCHY 0x1u
#define IRQ_DOMAIN_NAME_ALLOCATED 0x2u
#define IRQ_DOMAIN_FLAG_MSI 0x10u
#define IRQ_DOMAIN_FLAG_MSI_REMAP 0x20u

// Bus tokens.
#define DOMAIN_BUS_ANY 0
#define DOMAIN_BUS_WIRED 1

struct irq_domain {
  struct list_head link;
  const char *name;
  const struct irq_domain_callbacks *ops;
  void *host_data;
  u32 flags;
  unsigned int mapcount;
  struct fwnode_handle *fwnode;
  int bus_token;
  void *gc;
  struct irq_domain *parent;
  unsigned long hwirq_limit;
  unsigned int revmap_direct_max_irq;
  unsigned int revmap_size;
  // Hardware numbers that do not fit the linear array are looked up here, which lets a domain with
  // large or sparse numbers avoid one array slot per possible hwirq.
  struct xa_array revmap_tree;
  struct mutex revmap_tree_mutex;
  // Flexible array sized when the domain is allocated, so it has to stay the last member and
  // revmap_size must match the number of entries allocated. Domains cannot be copied by plain
  // assignment, since that leaves the array behind.
  unsigned int linear_revmap[];
};

// The domain used when a caller names none.
extern struct irq_domain *default_irq_domain;

// Named firmware nodes for controllers without one of their own.
#define IRQCHIP_FWNODE_REAL 0
#define IRQCHIP_FWNODE_NAMED 1
#define IRQCHIP_FWNODE_NAMED_ID 2
struct fw_name_node {
  // Being the first member, it has the same address as the whole record, so the handle given to
  // callers leads back to the name and kind that belong to it.
  struct fwnode_handle fwnode;
  int kind;
  char *name;
  u64 *pa;
};
extern const struct fwnode_ops irqchip_fwnode_ops;
struct fwnode_handle *__irq_domain_alloc_fwnode(int kind, int id, const char *name, u64 *pa);
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);
static inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name) {
  // Passes id 0 and no address, since this kind is identified by its name alone; use the id
  // variant when several controllers share one name.
  return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
static inline struct fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id) {
  return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}

// Creation and removal.
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, unsigned int size,
                                    unsigned long hwirq_limit, unsigned int direct_max,
                                    const struct irq_domain_callbacks *ops, void *host_data);
static inline struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
                                                          const struct irq_domain_callbacks *ops,
                                                          void *host_data) {
  // Uses size both as the array length and as the hardware number limit, and allows no direct
  // mappings. With size 16 the array gets 16 slots and the limit is 16 too, so no number within
  // the limit falls outside the array.
  return __irq_domain_add(fwnode, size, size, 0, ops, host_data);
}
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, u32 flags, unsigned int size,
                                               struct fwnode_handle *fwnode,
                                               const struct irq_domain_callbacks *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct fwnode_handle *node, unsigned int size,
                                         unsigned int first_irq, const struct irq_domain_callbacks *ops,
                                         void *host_data);
struct irq_domain *irq_domain_add_legacy(struct fwnode_handle *node, unsigned int size,
                                         unsigned int first_irq, unsigned long first_hwirq,
                                         const struct irq_domain_callbacks *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_domain_update_bus_token(struct irq_domain *domain, int bus_token);
void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_default_host_get(void);
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, int bus_token);
bool irq_domain_check_msi_remap(void);

// Non-hierarchical mappings.
int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
// Returns nothing, so a pair that cannot be associated is not reported to the caller. Use
// irq_domain_associate when the outcome of a mapping matters.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
struct irq_affinity_desc;
// The result is unsigned, so testing it for a negative error code does not work; as usual for
// interrupt numbers, 0 means no mapping.
unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
                                         const struct irq_affinity_desc *affinity);
static inline unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq) {
  return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
void irq_dispose_mapping(unsigned int irq);
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
// A firmware-tree specifier (node, cell count, cells) as an irq_fwspec.
struct of_phandle_args;
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);

// Hierarchies.
int irq_domain_allocate_irqs(struct irq_domain *domain, int irq_base, unsigned int count, int node, void *arg,
                             bool realloc, const struct irq_affinity_desc *affinity);
static inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int count, int node, void *arg) {
  // The base of -1 asks for any free range instead of a fixed one, and realloc false means that
  // descriptors have to be allocated as well.
  return irq_domain_allocate_irqs(domain, -1, count, node, arg, false, nullptr);
}
void irq_domain_release_irqs(unsigned int irq, unsigned int count);
// Meant to be called from a stacked domain's own alloc callback to have the level below set up the
// same range. If a later step in that callback fails, irq_domain_free_irqs_parent has to undo it.
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int count,
                                 void *arg);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int count);
// A stacked line has one irq_data per domain, so the number alone is not enough to find a level;
// the domain argument picks it. irq_get_irq_data takes just the number.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int irq);
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int irq, unsigned long hwirq,
                                  struct irq_chip *chip, void *chip_data);
// Beyond the hwirq, chip and chip_data of one level, this takes the flow handler and its data,
// which exist once per line. A middle level of a stack should use irq_domain_set_hwirq_and_chip,
// which leaves these alone.
void irq_domain_set_info(struct irq_domain *domain, unsigned int irq, unsigned long hwirq,
                         struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
                         void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(struct irq_data *data);
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int irq, unsigned int count);
void irq_domain_free_irqs_reset_handlers(struct irq_domain *domain, unsigned int irq, unsigned int count);
int irq_domain_push_irq(struct irq_domain *domain, int irq, void *arg);
int irq_domain_pop_irq(struct irq_domain *domain, int irq);
int irq_domain_cut_hierarchy(struct irq_domain *domain, unsigned int irq);

// Activates every level of a line, lowest first, and marks it activated;
// deactivation undoes it top-down.
int irq_domain_activate_line(struct irq_data *data, bool reserve);
void irq_domain_deactivate_line(struct irq_data *data);

// Translation helpers.
int irq_domain_xlate_onecell(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                             unsigned long *hwirq, unsigned int *type);
// The xlate helpers have exactly the signature of map_specifier and can be put straight into a
// callback table.
int irq_domain_xlate_twocell(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                             unsigned long *hwirq, unsigned int *type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, const void *node, const u32 *cells, unsigned int count,
                                unsigned long *hwirq, unsigned int *type);
// The translate helpers have the signature of the translate callback instead, so they are not
// interchangeable with the xlate ones.
int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
                                 unsigned int *type);
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
                                 unsigned int *type);

// ---------------------------------------------------------------------------
// Interrupt-data accessors.

static inline u32 irqd_state(const struct irq_data *d) { return d->common->state; }
// Not atomic: an interrupt that changes the word between the read and the write has its change
// lost. Hold the descriptor lock, which disables interrupts, around this and irqd_clear.
static inline void irqd_set(struct irq_data *d, u32 bits) { d->common->state |= bits; }
static inline void irqd_clear(struct irq_data *d, u32 bits) { d->common->state &= ~bits; }
// True when at least one of the given bits is set, not when all are. With state 0x10000, testing
// IRQL_DISABLED | IRQL_MASKED (0x30000) gives true although the line is not masked.
static inline bool irqd_test(const struct irq_data *d, u32 bits) { return (d->common->state & bits) != 0; }
static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return d->common->state & IRQL_TRIGGER_MASK; }
// Records a trigger type as the line's default (not programmed into the chip).
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type) {
  // Clears the old type first, since or-ing alone would merge the two, and masks the new one so
  // that stray settings bits cannot leak into the state. For example, state 0x10001 (disabled,
  // rising) with type 0x104 becomes 0x2010004: still disabled, now level high, and marked as
  // recorded.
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
// The bits to clear come before the bits to set. Both are plain u32, so swapped arguments still
// compile; the two wrappers below avoid that mistake.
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

// Installs handler and data in one call because a chained line can start firing as soon as its
// handler is in place. With separate calls, an interrupt in between would run the handler with its
// data still missing.
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle) {
  // Differs from irq_set_handler only in passing true for is_chained. The handler's data is not
  // set here, so a handler that needs it must have it in place beforehand.
  __irq_set_handler(irq, handle, true, nullptr);
}

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
// A device signals an edge once, while a level line stays asserted until it is served. The flow
// handler must therefore match the trigger type: the wrong one can lose edges or let a level line
// interrupt again and again.
void handle_edge_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
// Takes an interrupt number instead of a descriptor, so it cannot be installed as a flow handler;
// a parent's handler calls it for each child line.
void handle_nested_irq(unsigned int irq);
void handle_cpu_local_irq(struct irq_desc *desc);
void handle_cpu_local_devid_irq(struct irq_desc *desc);
void handle_cpu_local_devid_eoi_first(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_cpu_local_devid_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
// The placeholder action of a chained (demultiplexing) line.
extern struct irq_action chained_placeholder;

// Forwarding of chip operations to the parent level of a hierarchy.
void irq_chip_enable_parent(struct irq_data *data);
// These forwarders share the signatures of the chip callbacks, so a stacked chip can name them
// directly in its table for operations it leaves to the level below. They receive the child's
// irq_data and act on its parent_data, so they suit only levels that have a parent.
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const unsigned long *mask, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_state which, bool val);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_state which, bool *state);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
void irq_chips_cpu_up(void);
void irq_chips_cpu_down(void);

// Chip-state helpers (descriptor lock held).
int irq_line_start(struct irq_desc *desc, bool resend, bool force);
int irq_line_activate(struct irq_desc *desc);
// Activation comes first because the domains must have set up the route, such as a processor
// vector, before the chip may let the interrupt through.
int irq_line_activate_start(struct irq_desc *desc, bool resend);
void irq_line_stop(struct irq_desc *desc);
// Runs the opposite order: the line has to be quiet before its route is given back, or an
// interrupt could still arrive on a vector that no longer belongs to it.
void irq_line_stop_deactivate(struct irq_desc *desc);
void irq_line_enable(struct irq_desc *desc);
void irq_line_disable(struct irq_desc *desc);
void irq_line_mask(struct irq_desc *desc);
void irq_line_unmask(struct irq_desc *desc);
void irq_line_mask_ack(struct irq_desc *desc);
void irq_line_unmask_after_thread(struct irq_desc *desc);
void irq_line_enable_on_cpu(struct irq_desc *desc, unsigned int cpu);
void irq_line_disable_on_cpu(struct irq_desc *desc, unsigned int cpu);
int irq_chip_power_up(struct irq_data *data);
void irq_chip_power_down(struct irq_data *data);
// Resend of an interrupt that arrived while the line could not take it.
int irq_check_resend(struct irq_desc *desc, bool inject);
// Drops a queued software replay of the number (its descriptor is freed).
void irq_resend_forget(unsigned int irq);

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
  // Counts the managed vectors actually handed out, while managed counts those set aside, so it
  // cannot exceed managed.
  unsigned int managed_allocated;
  bool initialized;
  bool online;
  // One bit per vector, so 256 bits take 8 words where long has 32 bits. Vector 49, for example,
  // is then bit 17 of word 1.
  unsigned long alloc_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
  // Kept apart from alloc_map because a managed vector stays set aside even while no line uses it.
  unsigned long managed_map[MATRIX_MAX_BITS / (8 * sizeof(long))];
};

struct vector_matrix {
  // Chosen at run time, but the maps have a fixed size, so it must not exceed MATRIX_MAX_BITS or
  // bit operations would run past their end.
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
  // Working space kept in the matrix itself and not on the stack, so operations that use it must
  // not overlap; callers have to serialise them.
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
// Draws on vectors set aside earlier by irq_matrix_reserve_managed_vector, so that call has to
// come first. Undo in reverse: free the vector with managed true, then release the reservation.
int irq_matrix_alloc_managed_vector(struct vector_matrix *m, const unsigned long *mask, unsigned int *cpu);
void irq_matrix_assign_vector(struct vector_matrix *m, unsigned int bit);
// Takes neither a vector nor a processor: it only raises a count, a promise that a vector will be
// wanted later. Each one must be balanced by irq_matrix_unreserve_one or by an allocation with
// reserved true.
void irq_matrix_reserve_one(struct vector_matrix *m);
void irq_matrix_unreserve_one(struct vector_matrix *m);
// The vector is the return value, negative on failure, and the processor comes back through cpu.
// Keep both, as irq_matrix_free_vector needs them to give the vector back.
int irq_matrix_alloc_vector(struct vector_matrix *m, const unsigned long *mask, bool reserved,
                            unsigned int *cpu);
// The managed flag must match how the vector was allocated, since the two kinds are counted
// separately and a wrong value would leave the counts off.
void irq_matrix_free_vector(struct vector_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available_count(struct vector_matrix *m, bool cpu_going_down);
unsigned int irq_matrix_reserved_count(struct vector_matrix *m);
unsigned int irq_matrix_allocated_count(struct vector_matrix *m);
