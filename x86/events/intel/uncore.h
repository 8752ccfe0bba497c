// The Intel uncore: unit types, their boxes (one pmu each), box operations
// and the per-model tables.  Uncore counters are shared by the cores of a
// die, never interrupt and are polled by a per-box timer.
#pragma once

#include "../../../kernel/perf/perf_internal.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/pmu.h"

// Counter index space of a box.
enum : int {
  UNCORE_PMC_IDX_MAX_GENERIC = 8,
  UNCORE_PMC_IDX_FIXED = 8,
  UNCORE_PMC_IDX_FREERUNNING = 9,
  UNCORE_PMC_IDX_MAX = 10,  // none
};
constexpr u64 UNCORE_FIXED_EVENT = 0xFF;
constexpr s64 UNCORE_PMU_HRTIMER_INTERVAL = 60ll * 1000000000ll;
constexpr s64 SNB_UNCORE_PCI_IMC_HRTIMER_INTERVAL = 5ll * 1000000000ll;
constexpr int UNCORE_BOX_FLAG_INITIATED = 0x1;
constexpr int UNCORE_BOX_FLAG_CTL_OFFS8 = 0x2;  // event control i at base + 8i
constexpr int UNCORE_BOX_FLAG_CFL8_CBOX_MSR_OFFS = 0x4;  // the eighth client cbox's register block
constexpr int UNCORE_MAX_SHARED_REGS = 4;
constexpr int UNCORE_MAX_DIES = 1;  // one processor

enum class uncore_access : u8 { msr, pci, mmio };

struct uncore_box;
struct uncore_unit_type;
struct uncore_filter;
struct pci_dev;

struct uncore_box_ops {
  void (*init_box)(struct uncore_box *box);
  void (*exit_box)(struct uncore_box *box);
  void (*disable_box)(struct uncore_box *box);
  void (*enable_box)(struct uncore_box *box);
  void (*disable_event)(struct uncore_box *box, struct perf_event *event);
  void (*enable_event)(struct uncore_box *box, struct perf_event *event);
  u64 (*read_counter)(struct uncore_box *box, struct perf_event *event);
  int (*hw_config)(struct uncore_box *box, struct perf_event *event);
  const struct counter_constraint *(*get_constraint)(struct uncore_box *box, struct perf_event *event);
  void (*put_constraint)(struct uncore_box *box, struct perf_event *event);
};

struct uncore_event_desc {
  const char *name, *config, *scale, *unit;
};

struct freerunning_counters {
  u32 counter_base, counter_offset, box_offset;
  u32 num_counters, bits;
  const u32 *box_offsets;  // per-box offsets, or none (box index x box_offset)
};

// A pmu of one box index of a type.
struct uncore_pmu {
  struct pmu pmu;
  char name[32];
  struct uncore_unit_type *type;
  int pmu_idx;
  int registered;
  int activeboxes;
  struct uncore_box *boxes[UNCORE_MAX_DIES];
};

struct uncore_unit_type {
  const char *name;
  int num_counters, num_boxes, perf_ctr_bits, fixed_ctr_bits;
  int num_freerunning_types;
  u32 perf_ctr, event_ctl;
  u64 event_mask, event_mask_ext;
  u32 fixed_ctr, fixed_ctl, box_ctl;
  u32 msr_offset;            // per-box step (MSR or MMIO offset)
  const u32 *msr_offsets;    // per-box offset table, or none
  u32 mmio_map_size;
  int num_shared_regs;
  bool single_fixed, pair_ctr_ctl;
  uncore_access access;
  const struct uncore_event_desc *event_descs;  // ended by a null name
  const struct freerunning_counters *freerunning;
  struct uncore_pmu *pmus;   // allocated at boot
  const struct uncore_box_ops *ops;
  struct counter_constraint unconstrainted;
  const struct counter_constraint *constraints;
  const struct pmu *pmu_template;  // custom pmu, or none
  const struct sysfs_attribute_group *format_group;
  // Built at boot: the "format", "events" and "cpumask" groups.
  const struct sysfs_attribute_group *attr_groups[4];
  struct sysfs_attribute_group events_group;
  struct sysfs_attribute **event_attrs;
  const struct uncore_filter *filter;  // the shared filter register, or none
  // Per-die extra data the type reports when it is set up (the I/O stack
  // mapping), or none: fills topology[die]; on failure the type goes on
  // without it.
  int (*get_topology)(struct uncore_unit_type *type);
  u64 *topology;  // UNCORE_MAX_DIES entries while the type is set up
};

struct intel_uncore_extra_reg {
  spinlock_t lock;
  u64 config, config1, config2;
  atomic_t ref;
};

struct uncore_box {
  int die_id;
  int cpu;  // -1 none
  atomic_t refcnt;
  unsigned long flags;
  int n_active, n_events;
  struct uncore_pmu *pmu;
  struct perf_event *event_list[UNCORE_PMC_IDX_MAX];
  const struct counter_constraint *event_constraint[UNCORE_PMC_IDX_MAX];
  struct perf_event *events[UNCORE_PMC_IDX_MAX];
  u64 active_mask;
  u64 tags[UNCORE_PMC_IDX_MAX];
  struct list_head active_list;  // active free-running events
  struct hrtimer hrtimer;
  s64 hrtimer_duration;
  void *io_addr;  // MMIO mapping
  u32 io_size;
  int pci_id;
  struct pci_dev *pci_dev;  // PCI box: its function
  struct intel_uncore_extra_reg shared_regs[];  // the type's num_shared_regs
};

// The types of the boot model (null-ended), filled by the model's set-up.
extern struct uncore_unit_type **uncore_msr_uncores;
extern struct uncore_unit_type **uncore_mmio_uncores;
extern struct uncore_unit_type **uncore_pci_uncores;

// ---- configuration-space boxes -----------------------------------------------------------------
// The driver data of an entry of the PCI driver's device table: (type
// index << 8) | box index; type index 0xFF marks an extra device that is
// only remembered (in slot `box index`) for the boxes that use its
// registers; data above 0xFFFF also names the device and function, for a
// device id shared by several boxes: the box is then found by its id and
// its slot and function.
constexpr unsigned long UNCORE_PCI_DEV_DATA(unsigned long type, unsigned long idx) { return (type << 8) | idx; }
constexpr unsigned long UNCORE_PCI_DEV_FULL_DATA(unsigned long dev, unsigned long func, unsigned long type,
                                                 unsigned long idx) {
  return (dev << 24) | (func << 16) | (type << 8) | idx;
}
constexpr unsigned int UNCORE_PCI_DEV_DEV(unsigned long data) { return (unsigned int)((data >> 24) & 0xFF); }
constexpr unsigned int UNCORE_PCI_DEV_FUNC(unsigned long data) { return (unsigned int)((data >> 16) & 0xFF); }
constexpr unsigned int UNCORE_PCI_DEV_TYPE(unsigned long data) { return (unsigned int)((data >> 8) & 0xFF); }
constexpr unsigned int UNCORE_PCI_DEV_IDX(unsigned long data) { return (unsigned int)(data & 0xFF); }
constexpr unsigned int UNCORE_EXTRA_PCI_DEV = 0xFF;
constexpr int UNCORE_EXTRA_PCI_DEV_MAX = 4;

// The extra devices of each die, by slot.
struct pci_extra_dev {
  struct pci_dev *dev[UNCORE_EXTRA_PCI_DEV_MAX];
};
extern struct pci_extra_dev uncore_extra_pci_dev[UNCORE_MAX_DIES];

// The PCI driver "intel_uncore": the model's PCI set-up gives its device
// table (and may leave the rest empty); the framework fills in the name,
// probe and remove.
extern struct pci_driver_record *uncore_pci_driver;

// The bus-to-die map: one per PCI segment, the die of each of its 256
// buses (-1 none).
struct pci2phy_map {
  struct list_head list;
  int segment;
  int pbus_to_dieid[256];
};
extern struct list_head pci2phy_map_head;
// The map of `segment`, allocated (every bus without a die) when there is
// none yet; null without memory.  Called under pci2phy_map_lock.
struct pci2phy_map *__find_pci2phy_map(int segment);
extern struct mutex pci2phy_map_lock;
// The die of a bus, or -1.
int uncore_pcibus_to_dieid(struct pci_bus *bus);
void uncore_free_pcibus_map(void);
// Binding: a box of the device's die (-ENODEV when its bus has no die),
// the pmu registered with its first box; removal undoes it and
// unregisters the pmu with its last box.
struct pci_id_entry;
int uncore_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id);
void uncore_pci_remove(struct pci_dev *pdev);

// ---- memory-mapped boxes -----------------------------------------------------------------------
// How MMIO boxes map their registers (the tests put a memory block there).
struct uncore_mmio_map_ops {
  void *(*map)(u64 addr, unsigned long size);
  void (*unmap)(void *addr);
};
extern const struct uncore_mmio_map_ops *uncore_mmio_map;
// Maps the type's mmio_map_size bytes at `addr` for the box; a failure
// warns "perf uncore: Failed to ioremap for %s." and leaves the box
// without registers (-ENOMEM).
int uncore_mmio_map_box(struct uncore_box *box, u64 addr);

// The boot set-up: selects the model's types and registers their pmus
// (CPU online of the one CPU).  0, or -ENODEV when the model has none.
int intel_uncore_init(void);
// The same from a model row (none: -ENODEV).
struct uncore_model_row;
int intel_uncore_start(const struct uncore_model_row *row);
// Unregisters every uncore pmu and frees the boxes and pmu arrays.
void intel_uncore_exit(void);
// CPU hot-plug state "perf/x86/intel/uncore:online".
int uncore_event_cpu_online(unsigned int cpu);
int uncore_event_cpu_offline(unsigned int cpu);
// The cpumask attribute's text: the CPUs that own the die's boxes.
int uncore_cpumask_show(char *buf, size_t size);

// The type's "events" group from its descriptions (a file per alias and
// its ".scale" and ".unit" companions) and its group list; 0 or -ENOMEM.
int uncore_type_attrs_init(struct uncore_unit_type *type);
void uncore_type_attrs_exit(struct uncore_unit_type *type);
extern const struct sysfs_attribute_group uncore_cpumask_group;
extern const struct sysfs_attribute_group snb_uncore_format_group, nhm_uncore_format_group;
extern const struct sysfs_attribute_group snb_uncore_imc_format_group;
// The format fields every family shows with the same bits (uncore_sysfs.cpp):
// "event" config:0-7, "umask" config:8-15, "edge" config:18, "inv" config:23.
extern struct x86_format_attr uncore_format_event, uncore_format_umask, uncore_format_edge, uncore_format_inv;

// Framework steps the types and tests use.
struct uncore_box *uncore_box_of(struct uncore_pmu *pmu, int cpu);
int uncore_pmu_event_init(struct perf_event *event);
int uncore_pmu_event_add(struct perf_event *event, int flags);
void uncore_pmu_event_del(struct perf_event *event, int flags);
void uncore_pmu_event_start(struct perf_event *event, int flags);
void uncore_pmu_event_stop(struct perf_event *event, int flags);
void uncore_pmu_event_read(struct perf_event *event);
void uncore_perf_event_update(struct uncore_box *box, struct perf_event *event);
enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *timer);
int uncore_assign_events(struct uncore_box *box, int assign[], int n);
u32 uncore_msr_box_offset(const struct uncore_box *box);
// The enable and disable operations of free-running boxes: nothing to do.
void uncore_freerunning_nop(struct uncore_box *box, struct perf_event *event);

static inline bool uncore_pmc_fixed(int idx) { return idx == UNCORE_PMC_IDX_FIXED; }
static inline bool uncore_pmc_freerunning(int idx) { return idx == UNCORE_PMC_IDX_FREERUNNING; }
static inline unsigned int uncore_freerunning_type(u64 config) { return (unsigned int)((config >> 12) & 0xF); }
static inline unsigned int uncore_freerunning_idx(u64 config) { return (unsigned int)((config >> 8) & 0xF); }
static inline bool uncore_is_freerunning_event(u64 config) {
  return (config & 0xFF) == UNCORE_FIXED_EVENT && ((config >> 8) & 0xFF);
}
// The general counters a box of the type schedules: at most the eight of
// a box's counter index space, whatever the type counts (a free-running
// type counts its free-running counters there).
static inline int uncore_type_counters(const struct uncore_unit_type *type) {
  return type->num_counters < UNCORE_PMC_IDX_MAX_GENERIC ? type->num_counters : UNCORE_PMC_IDX_MAX_GENERIC;
}
static inline int uncore_num_counters(const struct uncore_box *box) { return uncore_type_counters(box->pmu->type); }
static inline bool uncore_box_is_fake(const struct uncore_box *box) { return box->die_id < 0; }

// The model table row of family 6 model `model`: the client types it
// selects (tests look at the rows).
struct uncore_model_row {
  u8 model;
  int (*msr_init)(void);
  int (*pci_init)(void);
  int (*mmio_init)(void);
};
extern const struct uncore_model_row uncore_model_table[];
extern const int uncore_model_table_size;
const struct uncore_model_row *uncore_model_lookup(u8 model);

// Client MSR types (uncore_snb.cpp).
int nhm_uncore_cpu_init(void);
int snb_uncore_cpu_init(void);
int skl_uncore_cpu_init(void);
extern struct uncore_unit_type snb_uncore_cbox, skl_uncore_cbox, snb_uncore_arb;
// The register offset of the eighth client cbox.
u32 uncore_cbox7_offset(void);
// The client memory controller "imc": free-running counters read through
// the mapping of the host bridge's MCHBAR, polled every 5 seconds.  Its
// box is per die like an MMIO box; the PCI set-up of the client models
// selects it.
int snb_uncore_pci_init(void);
int skl_uncore_pci_init(void);
extern struct uncore_unit_type snb_uncore_imc, skl_uncore_imc;
// How the imc box reaches its registers: finds the memory controller
// (0, or -ENODEV with the warning: the type is left out), maps `size`
// bytes of it (null when there is none, with the warning), and unmaps.
// The tests put a memory block in place of the BAR.
struct uncore_imc_map_ops {
  int (*find)(void);
  void *(*map)(u32 size);
  void (*unmap)(void *addr);
};
extern const struct uncore_imc_map_ops *uncore_imc_map;
// A 32-bit counter of an MMIO box: 0 when the box has no mapping or the
// register lies beyond it (warned once).
u64 uncore_mmio_read_counter32(struct uncore_box *box, struct perf_event *event);
// Whether `size` bytes at `offset` lie inside the MMIO box's mapping;
// beyond it warns (once) "perf uncore: Invalid offset 0x%lx exceeds mapped
// area of %s." and is false.
bool uncore_mmio_range_ok(struct uncore_box *box, unsigned long offset, unsigned long size);
// The number of cores of the package (CPUID leaf 4), for the client cbox count.
int uncore_nr_cores(void);

// Nehalem-EX and Westmere-EX MSR types (uncore_nhmex.cpp).
int nhmex_uncore_cpu_init(void);
extern struct uncore_unit_type nhmex_uncore_ubox, nhmex_uncore_cbox, nhmex_uncore_bbox, nhmex_uncore_sbox,
    nhmex_uncore_mbox, nhmex_uncore_rbox, nhmex_uncore_wbox;

// The Tigerlake client memory controller "imc_free_running" (uncore_tgl.cpp):
// its MMIO set-up finds the host bridge and its MCHBAR (0, or -ENODEV with
// the warning: the type is left out, as it is by `tgl_uncore_imc_find`);
// the box maps the window at its initialisation.
int tgl_uncore_mmio_init(void);
int tgl_uncore_imc_find(void);
u64 tgl_uncore_imc_base(void);
extern struct uncore_unit_type tgl_uncore_imc_free_running;
