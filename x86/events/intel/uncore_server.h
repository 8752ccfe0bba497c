// Server uncore boxes: the box operations of the three access methods (MSR,
// PCI configuration space, memory-mapped registers), the shared filter
// registers whose fields the events of one box share, and the SandyBridge-EP
// to Broadwell-EP types and model set-ups.
#pragma once

#include "uncore.h"

struct pci_dev;

// Box control of server boxes.
enum : u32 {
  SNBEP_PMON_BOX_CTL_RST_CTRL = 1u << 0,   // reset the controls
  SNBEP_PMON_BOX_CTL_RST_CTRS = 1u << 1,   // reset the counters
  SNBEP_PMON_BOX_CTL_FRZ = 1u << 8,        // freeze
  SNBEP_PMON_BOX_CTL_FRZ_EN = 1u << 16,    // freeze enable
  SNBEP_PMON_BOX_CTL_INT = SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS | SNBEP_PMON_BOX_CTL_FRZ_EN,
  IVBEP_PMON_BOX_CTL_INT = SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS,
};
constexpr u64 SNBEP_PMON_CTL_EN = 1ull << 22;  // event control: enable

// ---- shared filter registers -------------------------------------------------------------------
// A box's filter register holds up to five fields (numbered 0-4) shared by
// the events of the box.  The box's shared register record keeps the
// programmed value and one reference word: 6 bits of count per field, at
// bits 6i-6i+5.
constexpr int UNCORE_FILTER_FIELDS_MAX = 5;
constexpr int UNCORE_FILTER_REF_BITS = 6;

// A rule of a type's filter table: every rule whose (configuration & mask)
// equals `config` adds its field bits to the fields the event needs.  A
// table ends with a rule of mask 0.
struct uncore_filter_rule {
  u64 config, mask;
  u32 fields;
};
constexpr struct uncore_filter_rule UNCORE_FILTER_RULE(u64 config, u64 mask, u32 fields) {
  return {config, mask, fields};
}
constexpr struct uncore_filter_rule UNCORE_FILTER_RULE_END = {0, 0, 0};

// How the 64-bit filter value reaches the box: in one register, or as two
// 32-bit halves with the high half at filter + 6 or filter + 1.
enum class uncore_filter_layout : u8 { wide, split6, split1 };

// A type's filter register: where box b finds it, its fields and its rules.
struct uncore_filter {
  u32 base;  // box b's filter register: base + the box's register offset (uncore_msr_box_offset)
  uncore_filter_layout layout;
  int nr_fields;
  u64 field_mask[UNCORE_FILTER_FIELDS_MAX];  // the bits of field i in the filter (config1)
  const struct uncore_filter_rule *rules;    // ended by UNCORE_FILTER_RULE_END
};

// The field bits the rules give a configuration.
u32 uncore_filter_fields(const struct uncore_filter_rule *rules, u64 config);
// The filter bits of a set of fields.
u64 uncore_filter_mask(const struct uncore_filter *f, u32 fields);
// Configure step of a type with a filter (the type's `filter`): the fields
// the event needs; when there are any, the event's companion register is
// the box's filter register (extra_reg.msr), its value config1 masked with
// those fields (extra_reg.value) and the fields kept in extra_reg.slot.  0.
int uncore_filter_hw_config(struct uncore_box *box, struct perf_event *event);
// Takes the fields the event needs on the box's shared register 0: none
// needed gives no constraint; a field held with another value gives the
// empty constraint (and nothing is kept); otherwise no constraint, the
// fields taken remembered in the event (not on a scratch validation box).
const struct counter_constraint *uncore_filter_get_constraint(struct uncore_box *box, struct perf_event *event);
// Gives back the references of the fields the event holds.
void uncore_filter_put_constraint(struct uncore_box *box, struct perf_event *event);
// The shared reference count of field i of a box's shared register 0.
int uncore_filter_refs(const struct uncore_box *box, int field);
// Writes a filter value to MSR `msr` in the layout.
void uncore_filter_write_msr(uncore_filter_layout layout, u32 msr, u64 value);

// The power unit's four occupancy bands: events 0xB-0xE each take one
// byte of the filter register at `base`.
extern const struct uncore_filter_rule uncore_pcu_band_rules[];
constexpr struct uncore_filter uncore_pcu_band_filter(u32 base) {
  return {base, uncore_filter_layout::wide, 4, {0xFFull, 0xFFull << 8, 0xFFull << 16, 0xFFull << 24, 0},
          uncore_pcu_band_rules};
}

// ---- format attributes and aliases shared by the server types -----------------------------------
// One definition of each field that several families show with the same
// bits; the fields only one family has stay in its own file.
extern struct x86_format_attr uncore_format_event_ext;       // "event" config:0-7,21
extern struct x86_format_attr uncore_format_tid_en;          // "tid_en" config:19
extern struct x86_format_attr uncore_format_thresh8;         // "thresh" config:24-31
extern struct x86_format_attr uncore_format_thresh5;         // "thresh" config:24-28
extern struct x86_format_attr uncore_format_occ_sel;         // "occ_sel" config:14-15
extern struct x86_format_attr uncore_format_occ_invert;      // "occ_invert" config:30
extern struct x86_format_attr uncore_format_occ_edge_det;    // "occ_edge_det" config:31
extern struct x86_format_attr uncore_format_filter_band0, uncore_format_filter_band1, uncore_format_filter_band2,
    uncore_format_filter_band3;                              // "filter_band0-3" config1:0-7 ... 24-31
extern struct x86_format_attr uncore_format_filter_tid9;     // "filter_tid" config1:0-8
extern struct x86_format_attr uncore_format_filter_c6;       // "filter_c6" config1:61
extern struct x86_format_attr uncore_format_filter_nc;       // "filter_nc" config1:62
extern struct x86_format_attr uncore_format_filter_isoc;     // "filter_isoc" config1:63
// "format" groups: event, umask, edge, inv and the 8-bit threshold; the
// same with the 5-bit threshold (the uboxes).  Free-running boxes show
// event and umask (snb_uncore_imc_format_group).
extern const struct sysfs_attribute_group uncore_srv_format_group, uncore_srv_ubox_format_group;
// The "clockticks" alias of a box with a fixed counter.
extern const struct uncore_event_desc uncore_clockticks_events[];
// The memory channels' aliases: "clockticks" and the read and write
// bandwidth (event 0x04, unit masks 0x03 and 0x0c, 64 bytes a count in MiB).
extern const struct uncore_event_desc snbep_uncore_imc_events[];

// ---- server MSR boxes --------------------------------------------------------------------------
// The box-control MSR of a box (0 when the type has none).
u32 uncore_msr_box_ctl(const struct uncore_box *box);
// Initialise: box control := 0x10003 (SandyBridge-EP, Haswell-EP,
// Broadwell-EP, Knights Landing) or 0x3 (IvyBridge-EP and later); the
// Haswell-EP and Broadwell-EP "sbox" sets the bits of 0x10003 one at a
// time (0x1, 0x3, 0x10003).
void snbep_uncore_msr_init_box(struct uncore_box *box);
void ivbep_uncore_msr_init_box(struct uncore_box *box);
void hswep_uncore_sbox_msr_init_box(struct uncore_box *box);
// Disable sets the freeze bit (0x100) in box control, enable clears it.
void snbep_uncore_msr_disable_box(struct uncore_box *box);
void snbep_uncore_msr_enable_box(struct uncore_box *box);
// Enable event: the box's shared filter value first when the event has a
// filter (in the type's filter layout), then hw_config | bit 22.
void snbep_uncore_msr_enable_event(struct uncore_box *box, struct perf_event *event);
// Disable event: hw_config alone.
void snbep_uncore_msr_disable_event(struct uncore_box *box, struct perf_event *event);
u64 snbep_uncore_msr_read_counter(struct uncore_box *box, struct perf_event *event);
// Without filters; with the type's filter (configure, constraint, release).
extern const struct uncore_box_ops snbep_uncore_msr_ops, ivbep_uncore_msr_ops, hswep_uncore_sbox_msr_ops;
extern const struct uncore_box_ops snbep_uncore_filter_msr_ops, ivbep_uncore_filter_msr_ops;

// ---- server PCI boxes --------------------------------------------------------------------------
// The same on 32-bit configuration-space registers of the box's function;
// counters are read as two 32-bit halves (low at the counter, high at +4).
void snbep_uncore_pci_init_box(struct uncore_box *box);  // 0x10003
void ivbep_uncore_pci_init_box(struct uncore_box *box);  // 0x3
// 0x3, and the box's event control i lies at control base + 8i: an
// 8-byte control whose high half (at + 4) takes configuration bits 32-63.
void uncore_pci_init_box_offs8(struct uncore_box *box);
void snbep_uncore_pci_disable_box(struct uncore_box *box);
void snbep_uncore_pci_enable_box(struct uncore_box *box);
void snbep_uncore_pci_enable_event(struct uncore_box *box, struct perf_event *event);
void snbep_uncore_pci_disable_event(struct uncore_box *box, struct perf_event *event);
u64 snbep_uncore_pci_read_counter(struct uncore_box *box, struct perf_event *event);
// The 64-bit counter whose halves are at `where` and `where` + 4 of the
// box's function, without a value torn by a carry between the two reads
// (0 without the function).
u64 uncore_pci_read_counter64(const struct uncore_box *box, int where);
extern const struct uncore_box_ops snbep_uncore_pci_ops, ivbep_uncore_pci_ops, uncore_pci_offs8_ops;

// ---- MMIO boxes --------------------------------------------------------------------------------
// Whether the 4 bytes at `offset` lie inside the box's mapping (see
// uncore_mmio_range_ok).
bool uncore_mmio_is_valid_offset(struct uncore_box *box, unsigned long offset);
// Box control := 0x3 when the box is mapped.
void uncore_mmio_init_box_ctl(struct uncore_box *box);
// Unmaps the box's registers.
void uncore_mmio_exit_box(struct uncore_box *box);
void uncore_mmio_disable_box(struct uncore_box *box);
void uncore_mmio_enable_box(struct uncore_box *box);
// Event controls are written as 32-bit values, counters read as 64-bit
// values; an unmapped box or an offset beyond the mapping reads as 0 and
// drops the write.
void uncore_mmio_enable_event(struct uncore_box *box, struct perf_event *event);
void uncore_mmio_disable_event(struct uncore_box *box, struct perf_event *event);
u64 uncore_mmio_read_counter(struct uncore_box *box, struct perf_event *event);

// ---- SandyBridge-EP to Broadwell-EP ------------------------------------------------------------
// The model set-ups: the MSR types, and the PCI types with the bus-to-die
// map built from the ubox functions and the device table of the driver.
int snbep_uncore_cpu_init(void);
int snbep_uncore_pci_init(void);
int ivbep_uncore_cpu_init(void);
int ivbep_uncore_pci_init(void);
int hswep_uncore_cpu_init(void);
int hswep_uncore_pci_init(void);
int bdx_uncore_cpu_init(void);
int bdx_uncore_pci_init(void);
extern struct uncore_unit_type snbep_uncore_ubox, snbep_uncore_cbox, snbep_uncore_pcu, snbep_uncore_ha,
    snbep_uncore_imc, snbep_uncore_qpi, snbep_uncore_r2pcie, snbep_uncore_r3qpi;
extern struct uncore_unit_type ivbep_uncore_ubox, ivbep_uncore_cbox, ivbep_uncore_pcu, ivbep_uncore_ha,
    ivbep_uncore_imc, ivbep_uncore_irp, ivbep_uncore_qpi, ivbep_uncore_r2pcie, ivbep_uncore_r3qpi;
extern struct uncore_unit_type hswep_uncore_ubox, hswep_uncore_cbox, hswep_uncore_sbox, hswep_uncore_pcu,
    hswep_uncore_ha, hswep_uncore_imc, hswep_uncore_irp, hswep_uncore_qpi, hswep_uncore_r2pcie, hswep_uncore_r3qpi;
extern struct uncore_unit_type bdx_uncore_ubox, bdx_uncore_cbox, bdx_uncore_sbox, bdx_uncore_pcu, bdx_uncore_ha,
    bdx_uncore_imc, bdx_uncore_irp, bdx_uncore_qpi, bdx_uncore_r2pcie, bdx_uncore_r3qpi;
