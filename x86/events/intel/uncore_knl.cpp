// Knights Landing/Mill uncore types: on MSRs "ubox", "cha" (38 boxes, a
// filter of three fields) and "pcu"; in configuration space the memory
// controllers ("imc" per channel, "imc_uclk" per controller), the
// embedded DRAM controllers ("edc_uclk", "edc_eclk"), "m2pcie" and "irp".
#include "uncore_skx.h"

#include "nolvo/errno.h"
#include "nolvo/pci.h"

namespace {

// The strings tell user space which bits of the event's config or config1 a named field fills.
// event2 is only seven bits wide because use_occ_ctr takes bit 7, so the two together cover the
// byte that other types use for the event select.
X86_FORMAT_ATTR(format_event2, "event", "config:0-6");
X86_FORMAT_ATTR(format_qor, "qor", "config:16");
X86_FORMAT_ATTR(format_use_occ_ctr, "use_occ_ctr", "config:7");
X86_FORMAT_ATTR(format_filter_link, "filter_link", "config1:12");
// The config1 fields must stay in step with the masks in knl_cha_filter: bits 18-20 are 0x7 << 18
// there, and local, all_op, nnm and opc all lie above bit 31, in the mask shifted by 32.
X86_FORMAT_ATTR(format_filter_state, "filter_state", "config1:18-20");
X86_FORMAT_ATTR(format_filter_local, "filter_local", "config1:33");
X86_FORMAT_ATTR(format_filter_all_op, "filter_all_op", "config1:35");
X86_FORMAT_ATTR(format_filter_nnm, "filter_nnm", "config1:37");
X86_FORMAT_ATTR(format_filter_opc, "filter_opc", "config1:41-60");

// A: a field of this file; U: a shared one.
#define A(f) &format_##f.attr.attr
#define U(f) &uncore_format_##f.attr.attr
// Each list ends with a null pointer, which is what stops the walk over it. A field listed here
// also needs its bits in the type's event_mask, so the two change together.
struct sysfs_attribute *knl_ubox_format_attrs[] = {U(event), U(umask), U(edge), U(tid_en), U(inv), U(thresh5), nullptr};
struct sysfs_attribute *knl_cha_format_attrs[] = {
    U(event),      U(umask),       A(qor),         U(edge),         U(tid_en),       U(inv),
    U(thresh8),    U(filter_tid9), A(filter_link), A(filter_state), A(filter_local), A(filter_all_op),
    A(filter_nnm), A(filter_opc),  U(filter_nc),   U(filter_isoc),  nullptr,
};
// The pcu takes event2 instead of the shared event field and has no umask, so bits 8-13 of config
// are unused here.
struct sysfs_attribute *knl_pcu_format_attrs[] = {
    A(event2), A(use_occ_ctr), U(occ_sel), U(edge), U(tid_en), U(inv), U(thresh5), U(occ_invert), U(occ_edge_det),
    nullptr,
};
struct sysfs_attribute *knl_irp_format_attrs[] = {U(event), U(umask), A(qor), U(edge), U(inv), U(thresh8), nullptr};
#undef A
#undef U

// The initializers are positional: the name, two unused slots, the attribute list and one more
// unused slot. The name "format" becomes the sysfs directory that holds the fields.
const struct sysfs_attribute_group knl_ubox_format_group = {"format", nullptr, nullptr, knl_ubox_format_attrs, nullptr};
const struct sysfs_attribute_group knl_cha_format_group = {"format", nullptr, nullptr, knl_cha_format_attrs, nullptr};
const struct sysfs_attribute_group knl_pcu_format_group = {"format", nullptr, nullptr, knl_pcu_format_attrs, nullptr};
const struct sysfs_attribute_group knl_irp_format_group = {"format", nullptr, nullptr, knl_irp_format_attrs, nullptr};

// Bit positions within an event's control register. THRESH5 is the low five bits of THRESH8, for
// boxes with a narrower threshold, so a type uses one or the other.
constexpr u64 EV_SEL = 0xFF, UMASK = 0xFF00, QOR = 1ull << 16, EDGE = 1ull << 18, TID_EN = 1ull << 19,
              INVERT = 1ull << 23, THRESH8 = 0xFFull << 24, THRESH5 = 0x1Full << 24;
// Works out to 0xFF84FFFF. It leaves out TID_EN and QOR, which the types that have them add for
// themselves.
constexpr u64 RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH8;
constexpr u64 KNL_U_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | TID_EN | INVERT | THRESH5;
constexpr u64 KNL_CHA_RAW_EVENT_MASK = RAW_EVENT_MASK | TID_EN | QOR;
// Bits 0-6 are the event, bit 7 is use_occ_ctr, and bits 14-15, 30 and 31 belong to the occupancy
// fields. The whole mask is 0xDF8CC0FF.
constexpr u64 KNL_PCU_RAW_EVENT_MASK = 0x7F | (1ull << 7) | (0x3ull << 14) | EDGE | TID_EN | INVERT | THRESH5 |
                                       (1ull << 30) | (1ull << 31);
constexpr u64 KNL_IRP_RAW_EVENT_MASK = RAW_EVENT_MASK | QOR;

enum : u32 {
  KNL_U_MSR_PMON_CTR0 = 0x709,
  KNL_U_MSR_PMON_CTL0 = 0x705,
  KNL_U_MSR_PMON_UCLK_FIXED_CTR = 0x704,
  KNL_U_MSR_PMON_UCLK_FIXED_CTL = 0x703,
  KNL_CHA_MSR_PMON_CTR0 = 0xE08,
  KNL_CHA_MSR_PMON_CTL0 = 0xE01,
  KNL_CHA_MSR_PMON_BOX_CTL = 0xE00,
  KNL_CHA_MSR_PMON_BOX_FILTER0 = 0xE05,
  // Distance from one cha box to the next. The last of the four counters that start at 0xE08 is
  // 0xE0B, and the next box's control register is 0xE0C, so the boxes lie end to end.
  KNL_CHA_MSR_OFFSET = 0xC,
  KNL_PCU_MSR_PMON_CTR0 = 0x717,
  KNL_PCU_MSR_PMON_CTL0 = 0x711,
  KNL_PCU_MSR_PMON_BOX_CTL = 0x710,
  // Configuration space: the memory controller's and embedded DRAM
  // controller's clock domains, and the PCIe and IRP boxes.
  KNL_UCLK_MSR_PMON_CTR0_LOW = 0x400,
  // Counters here are 48 bits wide and read as a low and a high dword, so each takes 8 bytes while
  // a control takes 4. Four counters from 0x400 end at 0x41F, four controls from 0x420 end at
  // 0x42F, and the box control follows at 0x430. The ECLK and channel blocks repeat this layout
  // from 0xA00 and 0xB00.
  KNL_UCLK_MSR_PMON_CTL0 = 0x420,
  KNL_UCLK_MSR_PMON_BOX_CTL = 0x430,
  KNL_UCLK_MSR_PMON_UCLK_FIXED_LOW = 0x44C,
  KNL_UCLK_MSR_PMON_UCLK_FIXED_CTL = 0x454,
  KNL_EDC0_ECLK_MSR_PMON_CTR0_LOW = 0xA00,
  KNL_EDC0_ECLK_MSR_PMON_CTL0 = 0xA20,
  KNL_EDC0_ECLK_MSR_PMON_BOX_CTL = 0xA30,
  KNL_EDC0_ECLK_MSR_PMON_ECLK_FIXED_LOW = 0xA3C,
  KNL_EDC0_ECLK_MSR_PMON_ECLK_FIXED_CTL = 0xA44,
  KNL_MC0_CH0_MSR_PMON_CTR0_LOW = 0xB00,
  KNL_MC0_CH0_MSR_PMON_CTL0 = 0xB20,
  KNL_MC0_CH0_MSR_PMON_BOX_CTL = 0xB30,
  KNL_MC0_CH0_MSR_PMON_FIXED_LOW = 0xB3C,
  KNL_MC0_CH0_MSR_PMON_FIXED_CTL = 0xB44,
  // These offsets lie within the first 256 bytes of configuration space, whereas the controller
  // blocks above start at 0x400 and need extended configuration space.
  KNL_PCI_PMON_CTR0 = 0xA0,
  KNL_PCI_PMON_CTL0 = 0xD8,
  KNL_PCI_PMON_BOX_CTL = 0xF4,
  KNL_IRP_PCI_PMON_BOX_CTL = 0xF0,
};
constexpr u32 KNL_PMON_FIXED_CTL_EN = 0x1;
constexpr int KNL_CHA_BOXES = 38;

// The "cha" filter: thread id, state and opcode (with the local, all-op,
// not-near-memory, NC and ISOC bits), high half at filter + 1.
const struct uncore_filter_rule knl_cha_filter_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, 0x1),
    UNCORE_FILTER_RULE(0x3D, 0xFF, 0x2),
    UNCORE_FILTER_RULE(0x35, 0xFF, 0x4),
    UNCORE_FILTER_RULE(0x36, 0xFF, 0x4),
    UNCORE_FILTER_RULE_END,
};
// The three masks are in the order of the rules' field bits: 0x1 is the thread id, 0x2 the state,
// 0x4 the opcode group. An event with select 0x35, for example, uses only the third mask.
// 0xFFFFFE2A << 32 covers bits 33, 35, 37 and 41-63, so that field lies wholly in the high
// register, while the other two share the low one.
const struct uncore_filter knl_cha_filter = {
    KNL_CHA_MSR_PMON_BOX_FILTER0, uncore_filter_layout::split1, 3,
    {0x1FFull, 0x7ull << 18, 0xFFFFFE2Aull << 32, 0, 0},
    knl_cha_filter_rules,
};

// The second argument is a mask of allowed counters, and 0x1 allows counter 0 alone. Two of these
// events therefore cannot count at the same time in one box.
const struct counter_constraint knl_cha_constraints[] = {
    EVENT_CONSTRAINT(0x11, 0x1),
    EVENT_CONSTRAINT(0x1F, 0x1),
    EVENT_CONSTRAINT(0x36, 0x1),
    EVENT_CONSTRAINT_END,
};

// The controllers' fixed counters are enabled by bit 0 of their control.
void knl_uncore_pci_enable_event(struct uncore_box *box, struct perf_event *event) {
  // For these boxes config_msr holds a configuration space offset, not an MSR number. It must have
  // been set when the event was given its counter.
  struct x86_hw_event *hwc = &event->x86;
  // Without a PCI device behind the box there is nothing to write to, so the event is left as it
  // is.
  if (!box->pci_dev) return;
  // The fixed counter takes no event select, so hw_config is ignored and only the enable bit is
  // written. For the others the enable bit is added to the configuration. The cast to 32 bits
  // loses nothing from the event masks in use here, which all fit in the low dword.
  if (uncore_pmc_fixed(hwc->counter))
    pci_write_config_dword(box->pci_dev, (int)hwc->config_msr, KNL_PMON_FIXED_CTL_EN);
  else
    pci_write_config_dword(box->pci_dev, (int)hwc->config_msr, (u32)(hwc->hw_config | SNBEP_PMON_CTL_EN));
}

// Shared operations except for enabling an event, where the fixed counter needs its own case. The
// imc and edc types use this table, while m2pcie and irp have no fixed counter and keep the shared
// one. The slots are positional, so their order must follow the struct.
const struct uncore_box_ops knl_uncore_imc_ops = {
    snbep_uncore_pci_init_box, nullptr, snbep_uncore_pci_disable_box, snbep_uncore_pci_enable_box,
    snbep_uncore_pci_disable_event, knl_uncore_pci_enable_event, snbep_uncore_pci_read_counter,
    nullptr, nullptr, nullptr,
};

// The types are defined further down, outside the anonymous namespace, because they have external
// linkage.
struct uncore_unit_type *knl_msr_uncores[] = {&knl_uncore_ubox, &knl_uncore_cha, &knl_uncore_pcu, nullptr};

// The PCI types, in the order of the device table's type indexes.
enum : unsigned long {
  // The values are indexes into knl_pci_uncores: KNL_PCI_EDC_ECLK is 3 and picks the fourth entry,
  // knl_uncore_edc_eclk. Reordering one list without the other would bind devices to the wrong
  // type.
  KNL_PCI_MC_UCLK, KNL_PCI_MC_DCLK, KNL_PCI_EDC_UCLK, KNL_PCI_EDC_ECLK, KNL_PCI_M2PCIE, KNL_PCI_IRP,
};
struct uncore_unit_type *knl_pci_uncores[] = {
    &knl_uncore_imc_uclk, &knl_uncore_imc_dclk, &knl_uncore_edc_uclk, &knl_uncore_edc_eclk,
    &knl_uncore_m2pcie,   &knl_uncore_irp,      nullptr,
};

// Matches on Intel's vendor id and the device id, with any subsystem. The zero class and class
// mask accept any class.
#define KNL_PCI_ID(did, data) {0x8086, (did), PCI_ANY_ID, PCI_ANY_ID, 0, 0, (data)}
// Several rows share a device id and differ only in their data, which packs device, function, type
// index and box index, so device and function are what tell the boxes apart. Channels count on
// across controllers: device 9, function 3 is box (9 - 8) * 3 + (3 - 2) = 4. Box indexes must stay
// below the type's num_boxes. The zero row ends the table.
const struct pci_id_entry knl_uncore_pci_ids[] = {
    // The two memory controllers' clock domain, and their three channels each.
    KNL_PCI_ID(0x7841, UNCORE_PCI_DEV_FULL_DATA(10, 0, KNL_PCI_MC_UCLK, 0)),
    KNL_PCI_ID(0x7841, UNCORE_PCI_DEV_FULL_DATA(11, 0, KNL_PCI_MC_UCLK, 1)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(8, 2, KNL_PCI_MC_DCLK, 0)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(8, 3, KNL_PCI_MC_DCLK, 1)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(8, 4, KNL_PCI_MC_DCLK, 2)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(9, 2, KNL_PCI_MC_DCLK, 3)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(9, 3, KNL_PCI_MC_DCLK, 4)),
    KNL_PCI_ID(0x7843, UNCORE_PCI_DEV_FULL_DATA(9, 4, KNL_PCI_MC_DCLK, 5)),
    // The eight embedded DRAM controllers, in both clock domains.
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(15, 0, KNL_PCI_EDC_UCLK, 0)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(16, 0, KNL_PCI_EDC_UCLK, 1)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(17, 0, KNL_PCI_EDC_UCLK, 2)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(18, 0, KNL_PCI_EDC_UCLK, 3)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(19, 0, KNL_PCI_EDC_UCLK, 4)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(20, 0, KNL_PCI_EDC_UCLK, 5)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(21, 0, KNL_PCI_EDC_UCLK, 6)),
    KNL_PCI_ID(0x7833, UNCORE_PCI_DEV_FULL_DATA(22, 0, KNL_PCI_EDC_UCLK, 7)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(24, 2, KNL_PCI_EDC_ECLK, 0)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(25, 2, KNL_PCI_EDC_ECLK, 1)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(26, 2, KNL_PCI_EDC_ECLK, 2)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(27, 2, KNL_PCI_EDC_ECLK, 3)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(28, 2, KNL_PCI_EDC_ECLK, 4)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(29, 2, KNL_PCI_EDC_ECLK, 5)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(30, 2, KNL_PCI_EDC_ECLK, 6)),
    KNL_PCI_ID(0x7835, UNCORE_PCI_DEV_FULL_DATA(31, 2, KNL_PCI_EDC_ECLK, 7)),
    KNL_PCI_ID(0x7817, UNCORE_PCI_DEV_DATA(KNL_PCI_M2PCIE, 0)),
    KNL_PCI_ID(0x7814, UNCORE_PCI_DEV_DATA(KNL_PCI_IRP, 0)),
    {0, 0, 0, 0, 0, 0, 0},
};
// Not const and empty here. It is handed by address to uncore_skx_pci_init, and its static storage
// lets it outlive that call.
struct pci_driver_record knl_uncore_pci_driver;
constexpr u16 KNL_IRP_DID = 0x7814;  // the function whose buses make the die's map

}  // namespace

// Fields not named in these initializers are zero or null. The ubox has no box control register
// listed, so box_ctl stays zero.
struct uncore_unit_type knl_uncore_ubox = {
    .name = "ubox", .num_counters = 2, .num_boxes = 1, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = KNL_U_MSR_PMON_CTR0, .event_ctl = KNL_U_MSR_PMON_CTL0, .event_mask = KNL_U_RAW_EVENT_MASK,
    .fixed_ctr = KNL_U_MSR_PMON_UCLK_FIXED_CTR, .fixed_ctl = KNL_U_MSR_PMON_UCLK_FIXED_CTL,
    .access = uncore_access::msr, .event_descs = uncore_clockticks_events, .ops = &snbep_uncore_msr_ops,
    .format_group = &knl_ubox_format_group,
};

// Filtering depends on three settings together: the filter description, the operations that handle
// filters, and the one shared register per box that events must agree on. Box 37, the last, has
// its control at 0xE00 + 37 * 0xC = 0xFBC.
struct uncore_unit_type knl_uncore_cha = {
    .name = "cha", .num_counters = 4, .num_boxes = KNL_CHA_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = KNL_CHA_MSR_PMON_CTR0, .event_ctl = KNL_CHA_MSR_PMON_CTL0, .event_mask = KNL_CHA_RAW_EVENT_MASK,
    .box_ctl = KNL_CHA_MSR_PMON_BOX_CTL, .msr_offset = KNL_CHA_MSR_OFFSET, .num_shared_regs = 1,
    .access = uncore_access::msr, .ops = &snbep_uncore_filter_msr_ops, .constraints = knl_cha_constraints,
    .format_group = &knl_cha_format_group, .filter = &knl_cha_filter,
};

struct uncore_unit_type knl_uncore_pcu = {
    .name = "pcu", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = KNL_PCU_MSR_PMON_CTR0, .event_ctl = KNL_PCU_MSR_PMON_CTL0, .event_mask = KNL_PCU_RAW_EVENT_MASK,
    .box_ctl = KNL_PCU_MSR_PMON_BOX_CTL, .access = uncore_access::msr, .ops = &snbep_uncore_msr_ops,
    .format_group = &knl_pcu_format_group,
};

// Uses the same offsets as edc_uclk. They do not clash because each box is a PCI function with a
// configuration space of its own, so no offset between boxes is needed either.
struct uncore_unit_type knl_uncore_imc_uclk = {
    .name = "imc_uclk", .num_counters = 4, .num_boxes = 2, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = KNL_UCLK_MSR_PMON_CTR0_LOW, .event_ctl = KNL_UCLK_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = KNL_UCLK_MSR_PMON_UCLK_FIXED_LOW, .fixed_ctl = KNL_UCLK_MSR_PMON_UCLK_FIXED_CTL,
    .box_ctl = KNL_UCLK_MSR_PMON_BOX_CTL, .access = uncore_access::pci, .event_descs = uncore_clockticks_events,
    .ops = &knl_uncore_imc_ops, .format_group = &uncore_srv_format_group,
};

// Six boxes are two controllers with three channels each, matching box indexes 0 to 5 in the
// device table.
struct uncore_unit_type knl_uncore_imc_dclk = {
    .name = "imc", .num_counters = 4, .num_boxes = 6, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = KNL_MC0_CH0_MSR_PMON_CTR0_LOW, .event_ctl = KNL_MC0_CH0_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = KNL_MC0_CH0_MSR_PMON_FIXED_LOW, .fixed_ctl = KNL_MC0_CH0_MSR_PMON_FIXED_CTL,
    .box_ctl = KNL_MC0_CH0_MSR_PMON_BOX_CTL, .access = uncore_access::pci, .event_descs = uncore_clockticks_events,
    .ops = &knl_uncore_imc_ops, .format_group = &uncore_srv_format_group,
};

struct uncore_unit_type knl_uncore_edc_uclk = {
    .name = "edc_uclk", .num_counters = 4, .num_boxes = 8, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = KNL_UCLK_MSR_PMON_CTR0_LOW, .event_ctl = KNL_UCLK_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = KNL_UCLK_MSR_PMON_UCLK_FIXED_LOW, .fixed_ctl = KNL_UCLK_MSR_PMON_UCLK_FIXED_CTL,
    .box_ctl = KNL_UCLK_MSR_PMON_BOX_CTL, .access = uncore_access::pci, .event_descs = uncore_clockticks_events,
    .ops = &knl_uncore_imc_ops, .format_group = &uncore_srv_format_group,
};

// Counts the same eight controllers as edc_uclk but through other PCI functions, at devices 24-31
// instead of 15-22.
struct uncore_unit_type knl_uncore_edc_eclk = {
    .name = "edc_eclk", .num_counters = 4, .num_boxes = 8, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = KNL_EDC0_ECLK_MSR_PMON_CTR0_LOW, .event_ctl = KNL_EDC0_ECLK_MSR_PMON_CTL0,
    .event_mask = RAW_EVENT_MASK, .fixed_ctr = KNL_EDC0_ECLK_MSR_PMON_ECLK_FIXED_LOW,
    .fixed_ctl = KNL_EDC0_ECLK_MSR_PMON_ECLK_FIXED_CTL, .box_ctl = KNL_EDC0_ECLK_MSR_PMON_BOX_CTL,
    .access = uncore_access::pci, .event_descs = uncore_clockticks_events, .ops = &knl_uncore_imc_ops,
    .format_group = &uncore_srv_format_group,
};

// Borrows the Skylake server constraints and the shared format, so a change to either there also
// applies here.
struct uncore_unit_type knl_uncore_m2pcie = {
    .name = "m2pcie", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = KNL_PCI_PMON_CTR0, .event_ctl = KNL_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = KNL_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &snbep_uncore_pci_ops,
    .constraints = skx_m2pcie_constraints, .format_group = &uncore_srv_format_group,
};

// Shares the counter and control offsets with m2pcie, but its box control is at 0xF0 instead of
// 0xF4, it has two counters instead of four, and its mask also admits the qor bit.
struct uncore_unit_type knl_uncore_irp = {
    .name = "irp", .num_counters = 2, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = KNL_PCI_PMON_CTR0, .event_ctl = KNL_PCI_PMON_CTL0, .event_mask = KNL_IRP_RAW_EVENT_MASK,
    .box_ctl = KNL_IRP_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &snbep_uncore_pci_ops,
    .format_group = &knl_irp_format_group,
};

// Only publishes the MSR type list. It touches no hardware and cannot fail.
int knl_uncore_cpu_init(void) {
  uncore_msr_uncores = knl_msr_uncores;
  return 0;
}

// Hands the IRP device id, driver record, id table and type list to the shared Skylake setup and
// passes its result back unchanged, so errors reach the caller.
int knl_uncore_pci_init(void) {
  return uncore_skx_pci_init(KNL_IRP_DID, &knl_uncore_pci_driver, knl_uncore_pci_ids, knl_pci_uncores);
}
