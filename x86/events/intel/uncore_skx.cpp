// Skylake-SP uncore types: on MSRs "ubox", "cha" (as many boxes as the
// configuration agent's capability register has bits), "iio" with its
// I/O-stack mapping files, "irp", "pcu" and "iio_free_running"; in
// configuration space "imc", "m2m", "upi", "m3upi" and "m2pcie".
#include "uncore_skx.h"

#include "nolvo/bitops.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"

namespace {

// The extended unit mask is scattered over three ranges of config, and user tools fill them from
// the lowest bit up: umask=0x1ff puts 0xff in bits 8-15 and the ninth bit in bit 32. Bit 44 is
// skipped. The ranges must stay equal to UMASK plus UMASK_EXT, since the masks decide which bits a
// type accepts.
X86_FORMAT_ATTR(format_umask_ext, "umask", "config:8-15,32-43,45-55");
// Channel and flow masks occupy config bits 36-46, which overlap the extended unit mask, so one
// format group must not offer both meanings. IIO_RAW_EVENT_MASK admits the same bits.
X86_FORMAT_ATTR(format_ch_mask, "ch_mask", "config:36-43");
X86_FORMAT_ATTR(format_fc_mask, "fc_mask", "config:44-46");
// The filter fields live in config1, not config, and sit at the bit positions of the filter value
// itself. Moving a range here means moving the matching field mask in skx_cha_filter too.
X86_FORMAT_ATTR(format_filter_state, "filter_state", "config1:17-26");
X86_FORMAT_ATTR(format_filter_rem, "filter_rem", "config1:32");
X86_FORMAT_ATTR(format_filter_loc, "filter_loc", "config1:33");
X86_FORMAT_ATTR(format_filter_nm, "filter_nm", "config1:36");
X86_FORMAT_ATTR(format_filter_not_nm, "filter_not_nm", "config1:37");
// The two opcodes are ten bits each and lie back to back, so filter_opc0=0x200 sets config1 bit 50
// and filter_opc1=0x1 sets bit 51.
X86_FORMAT_ATTR(format_filter_opc0, "filter_opc0", "config1:41-50");
X86_FORMAT_ATTR(format_filter_opc1, "filter_opc1", "config1:51-60");

// A: a field of this file; U: a shared one.
#define A(f) &format_##f.attr.attr
// Both helpers paste the name into an object name and take the inner attribute's address. They are
// undefined again after the lists because such short names would collide easily.
#define U(f) &uncore_format_##f.attr.attr
// The list ends with a null pointer, as the other attribute lists do. It pairs with
// CHA_RAW_EVENT_MASK and UMASK_EXT for config and with skx_cha_filter for config1.
struct sysfs_attribute *skx_cha_format_attrs[] = {
    U(event),          A(umask_ext),      U(edge),           U(tid_en),      U(inv),        U(thresh8),
    U(filter_tid9),    A(filter_state),   A(filter_rem),     A(filter_loc),  A(filter_nm),  A(filter_not_nm),
    A(filter_opc0),    A(filter_opc1),    U(filter_nc),      U(filter_c6),   U(filter_isoc), nullptr,
};
// The unit mask is the plain 8-bit one here, because the upper config bits carry ch_mask and
// fc_mask for this type.
struct sysfs_attribute *skx_iio_format_attrs[] = {
    U(event), U(umask), U(edge), U(inv), U(thresh8), A(ch_mask), A(fc_mask), nullptr,
};
// There is no unit mask in this list: config bits 14-15 select the occupancy counter instead, and
// bits 30 and 31 modify the occupancy count, which leaves five bits for the threshold.
struct sysfs_attribute *skx_pcu_format_attrs[] = {
    U(event),        U(occ_sel),      U(edge),         U(inv),          U(thresh5),      U(occ_invert),
    U(occ_edge_det), U(filter_band0), U(filter_band1), U(filter_band2), U(filter_band3), nullptr,
};
struct sysfs_attribute *skx_upi_format_attrs[] = {U(event), A(umask_ext), U(edge), U(inv), U(thresh8), nullptr};
#undef A
#undef U

// The first member is the sysfs directory name. With no visibility hook given, the listed fields
// are shown unconditionally.
const struct sysfs_attribute_group skx_cha_format_group = {"format", nullptr, nullptr, skx_cha_format_attrs, nullptr};
const struct sysfs_attribute_group skx_iio_format_group = {"format", nullptr, nullptr, skx_iio_format_attrs, nullptr};
const struct sysfs_attribute_group skx_pcu_format_group = {"format", nullptr, nullptr, skx_pcu_format_attrs, nullptr};
const struct sysfs_attribute_group skx_upi_format_group = {"format", nullptr, nullptr, skx_upi_format_attrs, nullptr};

// Configuration fields.
constexpr u64 EV_SEL = 0xFF, UMASK = 0xFF00, EDGE = 1ull << 18, TID_EN = 1ull << 19, INVERT = 1ull << 23;
// The 5-bit threshold stops at bit 28, which keeps bits 30 and 31 free for the occupancy flags of
// PCU_RAW_EVENT_MASK.
constexpr u64 THRESH8 = 0xFFull << 24, THRESH5 = 0x1Full << 24;
// An event mask names the config bits that an event of the type may set. It has to agree with the
// type's format group, or a field would be shown to users without being accepted.
constexpr u64 RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH8;
constexpr u64 U_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH5;
// TID_EN does double duty: it is a control bit of the event and also the bit that makes the first
// filter rule claim the thread id field.
constexpr u64 CHA_RAW_EVENT_MASK = RAW_EVENT_MASK | TID_EN;
// The value is relative to bit 32: its clear bit 12 is config bit 44, the one hole in the range.
// It goes in event_mask_ext, not in event_mask.
constexpr u64 UMASK_EXT = 0xFFEFFF;  // unit-mask bits 32-43 and 45-55
// Here the upper bits are part of the 64-bit event_mask itself, at their absolute positions 36-43
// and 44-46, so the type needs no event_mask_ext.
constexpr u64 IIO_RAW_EVENT_MASK = RAW_EVENT_MASK | (0xFFull << 36) | (0x7ull << 44);
constexpr u64 PCU_RAW_EVENT_MASK =
    EV_SEL | (0x3ull << 14) | EDGE | INVERT | THRESH5 | (1ull << 30) | (1ull << 31);

// MSR registers.
enum : u32 {
  // The ubox block has no box control register, so uncore_msr_box_ctl gives 0 for this type.
  SKX_U_MSR_PMON_CTR0 = 0x709,
  SKX_U_MSR_PMON_CTL0 = 0x705,
  SKX_U_MSR_PMON_UCLK_FIXED_CTR = 0x704,
  SKX_U_MSR_PMON_UCLK_FIXED_CTL = 0x703,
  SKX_C0_MSR_PMON_CTR0 = 0xE08,
  SKX_C0_MSR_PMON_CTL0 = 0xE01,
  SKX_C0_MSR_PMON_BOX_CTL = 0xE00,
  // This is the low half of the filter; the high half is the next MSR. For box 3 the offset is
  // 0x30, so the halves are 0xE35 and 0xE36.
  SKX_C0_MSR_PMON_BOX_FILTER0 = 0xE05,
  SKX_CHA_MSR_OFFSET = 0x10,
  // The iio and irp blocks share one 0x20 stride per stack: iio box 0 starts at 0xA40 and irp box
  // 0 at 0xA58, and box 1 of each lies 0x20 higher, at 0xA60 and 0xA78. Both offsets must
  // therefore stay equal.
  SKX_IIO0_MSR_PMON_CTL0 = 0xA48,
  SKX_IIO0_MSR_PMON_CTR0 = 0xA41,
  SKX_IIO0_MSR_PMON_BOX_CTL = 0xA40,
  SKX_IIO_MSR_OFFSET = 0x20,
  SKX_IRP0_MSR_PMON_CTL0 = 0xA5B,
  SKX_IRP0_MSR_PMON_CTR0 = 0xA59,
  SKX_IRP0_MSR_PMON_BOX_CTL = 0xA58,
  SKX_IRP_MSR_OFFSET = 0x20,
  SKX_PCU_MSR_PMON_CTR0 = 0x717,
  SKX_PCU_MSR_PMON_CTL0 = 0x711,
  SKX_PCU_MSR_PMON_BOX_CTL = 0x710,
  SKX_PCU_MSR_PMON_BOX_FILTER = 0x715,
};
constexpr int SKX_CHA_MAX = 28, SKX_IIO_BOXES = 6;

// The "cha" filter: thread id, link, state and the opcode group (remote,
// local, all-opcodes, near-memory, not-near-memory, the two opcodes, C6,
// NC and ISOC), high half at filter + 1.
const struct uncore_filter_rule skx_cha_filter_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, 0x1),
    UNCORE_FILTER_RULE(0x0334, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x0534, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x0934, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x1134, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x3134, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x9134, 0xFFFF, 0x4),
    UNCORE_FILTER_RULE(0x35, 0xFF, 0x8),
    UNCORE_FILTER_RULE(0x36, 0xFF, 0x8),
    UNCORE_FILTER_RULE(0x38, 0xFF, 0x3),
    UNCORE_FILTER_RULE_END,
};
// Four fields are in use and the fifth mask is 0. Fields 0-2 lie in the low half and field 3
// wholly in the high half. Config 0x80035 matches the TID_EN rule and the 0x35 rule, giving fields
// 0x1 | 0x8 = 0x9. Field 3 is taken as a whole, so two events in one box that need it with
// different opcodes or flags can't both be scheduled.
const struct uncore_filter skx_cha_filter = {
    SKX_C0_MSR_PMON_BOX_FILTER0, uncore_filter_layout::split1, 4,
    {0x1FFull, 0xFull << 9, 0x3FFull << 17,
     (1ull << 32) | (1ull << 33) | (1ull << 35) | (1ull << 36) | (1ull << 37) | (0x3FFull << 41) | (0x3FFull << 51) |
         (1ull << 61) | (1ull << 62) | (1ull << 63),
     0},
    skx_cha_filter_rules,
};

// Each band is its own shared field, so events that use different bands can run together with
// different thresholds, while two users of one band must agree on its byte.
const struct uncore_filter skx_pcu_filter = uncore_pcu_band_filter(SKX_PCU_MSR_PMON_BOX_FILTER);

// The second argument is a bit mask of permitted counters: 0x3 is counters 0 and 1, 0xC is
// counters 2 and 3. Event 0x83 is thus confined to the lower pair and the other listed events to
// the upper pair.
const struct counter_constraint skx_iio_constraints[] = {
    EVENT_CONSTRAINT(0x83, 0x3), EVENT_CONSTRAINT(0x88, 0xC), EVENT_CONSTRAINT(0x95, 0xC),
    EVENT_CONSTRAINT(0xC0, 0xC), EVENT_CONSTRAINT(0xC5, 0xC), EVENT_CONSTRAINT(0xD4, 0xC),
    EVENT_CONSTRAINT(0xD5, 0xC), EVENT_CONSTRAINT_END,
};

// ---- the I/O-stack mapping ---------------------------------------------------------------------
// Each "iio" pmu gets a file per die, "die<n>", with the PCI segment and
// root bus of its stack.  The type's topology hook reads the root buses
// from MSR 0x300 (a byte per stack) when the type is set up; the segment
// is the one of the die's ubox.
constexpr u16 SKX_UBOX_DID = 0x2014;
// Indexed by die like the type's topology array, and filled together with it by the topology hook.
// Only entry 0 is written and read here.
int skx_iio_segment[UNCORE_MAX_DIES];

// Stores the raw bus register for die 0 and the segment beside it. The caller must have set
// type->topology to an array with room for at least one entry, since it is written without a test.
int skx_iio_get_topology(struct uncore_unit_type *type) {
  u64 bus = 0;
  // The register value is examined only if the read succeeded. On a failed read or a clear valid
  // bit the hook returns before it changes the topology or the segment.
  if (x86_pmu_rdmsr_safe(SKX_MSR_CPU_BUS_NUMBER, &bus) || !(bus & SKX_MSR_CPU_BUS_VALID_BIT)) return -ENXIO;
  type->topology[0] = bus;  // one processor: die 0
  struct pci_dev *ubox = pci_get_device(0x8086, SKX_UBOX_DID, nullptr);
  // Without a ubox function the segment falls back to 0. The segment is read before the reference
  // is dropped, because the reference is what keeps the device and its bus pointer usable.
  skx_iio_segment[0] = ubox ? pci_domain_nr(ubox->bus) : 0;
  pci_dev_put(ubox);
  return 0;
}

// Picks the stack's byte out of the stored register by pmu index. With topology 0x3A1700 and
// segment 0, the pmu of stack 2 shifts by 16 and prints "0000:3a". Six boxes keep the shift at 40
// or less. The device's driver data must be the uncore_pmu, and no topology yields an empty file.
ssize_t skx_iio_mapping_show(struct device *dev, struct device_attribute_file *, char *page) {
  auto *pmu = reinterpret_cast<struct uncore_pmu *>(dev_get_drvdata(dev));
  const u64 *topology = pmu->type->topology;
  int die = 0;  // the file's die: one processor
  u32 stack = (u32)pmu->pmu_idx;
  if (!topology) return 0;
  return snprintf(page, 4096, "%04x:%02x", (unsigned int)skx_iio_segment[die],
                  (unsigned int)((topology[die] >> (8 * stack)) & 0xFF));
}

// The files exist while the type has its topology.
u16 skx_iio_mapping_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  // A mode of 0 makes sysfs leave the file out. The decision is taken when the group is created,
  // so the topology must be in place before the pmu is registered. The test looks at the iio type
  // directly, so this hook suits no other type.
  return skx_uncore_iio.topology ? attr->mode : 0;
}

// Read-only: the mode is 0444 and there is no store function.
struct device_attribute_file skx_iio_die0 = {{"die0", 0444}, skx_iio_mapping_show, nullptr};
// Sized for one file per possible die plus the null end mark; the unset entries are null, so the
// list now ends after "die0".
struct sysfs_attribute *skx_iio_mapping_attrs[UNCORE_MAX_DIES + 1] = {&skx_iio_die0.attr, nullptr};
// With no group name, the file appears directly in the pmu's own directory instead of a
// subdirectory.
const struct sysfs_attribute_group skx_iio_mapping_group = {nullptr, skx_iio_mapping_visible, nullptr,
                                                            skx_iio_mapping_attrs, nullptr};
// The pmu template points at this list, so the format and cpumask groups have to be repeated here
// next to the mapping group.
const struct sysfs_attribute_group *skx_iio_attr_groups[] = {
    &skx_iio_format_group, &uncore_cpumask_group, &skx_iio_mapping_group, nullptr,
};

// Clears the freeze bit in box control, so the counters of the box resume together after their
// events have been programmed. The cast from pmu relies on the pmu being the first member of
// uncore_pmu. With no box in slot 0 there is nothing to do.
void skx_iio_pmu_enable(struct pmu *pmu) {
  auto *upmu = reinterpret_cast<struct uncore_pmu *>(pmu);
  if (upmu->boxes[0]) snbep_uncore_msr_enable_box(upmu->boxes[0]);
}

// The counterpart of skx_iio_pmu_enable: it freezes the whole box, so that events can be added or
// removed without some counters running ahead of others.
void skx_iio_pmu_disable(struct pmu *pmu) {
  auto *upmu = reinterpret_cast<struct uncore_pmu *>(pmu);
  if (upmu->boxes[0]) snbep_uncore_msr_disable_box(upmu->boxes[0]);
}

// The "iio" pmu: the uncore pmu with the mapping files beside its groups.
const struct pmu skx_iio_pmu_template = {
    .sysfs_groups = skx_iio_attr_groups,
    .capabilities = PERF_PMU_CAP_NO_EXCLUDE,
    .task_ctx_kind = perf_invalid_context,
    .enable = skx_iio_pmu_enable,
    .disable = skx_iio_pmu_disable,
    .event_init = uncore_pmu_event_init,
    .add = uncore_pmu_event_add,
    .del = uncore_pmu_event_del,
    .start = uncore_pmu_event_start,
    .stop = uncore_pmu_event_stop,
    .read = uncore_pmu_event_read,
};

// ---- free-running I/O counters ------------------------------------------------------------------
// Per stack: the I/O clock, and eight 36-bit counters each of bandwidth
// (ports 0-3 in, 0-3 out) and of utilisation.
const struct freerunning_counters skx_iio_freerunning[] = {
    {0xA45, 0x1, 0x20, 1, 36, nullptr},
    {0xB00, 0x1, 0x10, 8, 36, nullptr},
    {0xB08, 0x1, 0x10, 8, 36, nullptr},
};

// 4 bytes per count, shown in MiB: 4 / 2^20.
const struct uncore_event_desc skx_iio_freerunning_events[] = {
    {"ioclk", "event=0xff,umask=0x10", nullptr, nullptr},
    {"bw_in_port0", "event=0xff,umask=0x20", "3.814697266e-6", "MiB"},
    {"bw_in_port1", "event=0xff,umask=0x21", "3.814697266e-6", "MiB"},
    {"bw_in_port2", "event=0xff,umask=0x22", "3.814697266e-6", "MiB"},
    {"bw_in_port3", "event=0xff,umask=0x23", "3.814697266e-6", "MiB"},
    {"bw_out_port0", "event=0xff,umask=0x24", "3.814697266e-6", "MiB"},
    {"bw_out_port1", "event=0xff,umask=0x25", "3.814697266e-6", "MiB"},
    {"bw_out_port2", "event=0xff,umask=0x26", "3.814697266e-6", "MiB"},
    {"bw_out_port3", "event=0xff,umask=0x27", "3.814697266e-6", "MiB"},
    {"util_in_port0", "event=0xff,umask=0x30", nullptr, nullptr},
    {"util_out_port0", "event=0xff,umask=0x31", nullptr, nullptr},
    {"util_in_port1", "event=0xff,umask=0x32", nullptr, nullptr},
    {"util_out_port1", "event=0xff,umask=0x33", nullptr, nullptr},
    {"util_in_port2", "event=0xff,umask=0x34", nullptr, nullptr},
    {"util_out_port2", "event=0xff,umask=0x35", nullptr, nullptr},
    {"util_in_port3", "event=0xff,umask=0x36", nullptr, nullptr},
    {"util_out_port3", "event=0xff,umask=0x37", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Six types at most plus the null end mark. A further type in skx_uncore_cpu_init needs a larger
// array.
struct uncore_unit_type *skx_msr_uncores[7];

// ---- configuration-space boxes -----------------------------------------------------------------
enum : u32 {
  // This register layout is shared by imc, m2pcie and m3upi; m2m and upi have layouts of their
  // own. The counters are eight bytes wide, read as two 32-bit halves.
  SKX_PCI_PMON_CTR0 = 0xA0,
  SKX_PCI_PMON_CTL0 = 0xD8,
  SKX_PCI_PMON_BOX_CTL = 0xF4,
  SKX_MC_CHY_PCI_PMON_FIXED_CTR = 0xD0,
  SKX_MC_CHY_PCI_PMON_FIXED_CTL = 0xF0,
  SKX_M2M_PCI_PMON_CTR0 = 0x200,
  // Control i is at 0x228 + 8i, so the fourth is at 0x240 with its high half at 0x244, below the
  // box control.
  SKX_M2M_PCI_PMON_CTL0 = 0x228,
  SKX_M2M_PCI_PMON_BOX_CTL = 0x258,
  SKX_UPI_PCI_PMON_CTR0 = 0x318,
  SKX_UPI_PCI_PMON_CTL0 = 0x350,
  SKX_UPI_PCI_PMON_BOX_CTL = 0x378,
};

// Events 0x1D and 0x1E are tied to counter 0. The mask 0x7 covers counters 0-2, which is every
// counter the m3upi type has, so those rows take nothing away at the present num_counters.
const struct counter_constraint skx_m3upi_constraints[] = {
    EVENT_CONSTRAINT(0x1D, 0x1), EVENT_CONSTRAINT(0x1E, 0x1), EVENT_CONSTRAINT(0x40, 0x7),
    EVENT_CONSTRAINT(0x4E, 0x7), EVENT_CONSTRAINT(0x4F, 0x7), EVENT_CONSTRAINT(0x50, 0x7),
    EVENT_CONSTRAINT(0x51, 0x7), EVENT_CONSTRAINT(0x52, 0x7), EVENT_CONSTRAINT_END,
};

// The PCI types, in the order of the device table's type indexes.
enum : unsigned long { SKX_PCI_IMC, SKX_PCI_M2M, SKX_PCI_UPI, SKX_PCI_M2PCIE, SKX_PCI_M3UPI };
// The position in this array is the type index stored in the device table, so the array and the
// enum must be changed together; a swap would attach devices to the wrong type.
struct uncore_unit_type *skx_pci_uncores[] = {
    &skx_uncore_imc, &skx_uncore_m2m, &skx_uncore_upi, &skx_uncore_m2pcie, &skx_uncore_m3upi, nullptr,
};

// Matches on vendor and device with any subsystem ids and no class test. The last member carries
// the slot, function, type index and box index of the unit.
#define SKX_PCI_ID(did, data) {0x8086, (did), PCI_ANY_ID, PCI_ANY_ID, 0, 0, (data)}
// A device id alone can't identify a box: 0x2042 is memory channel 0 at slot 10 and channel 3 at
// slot 12. Within a type the box indexes run from 0 to num_boxes - 1, so a new row may also need a
// larger num_boxes. The all-zero row ends the table.
const struct pci_id_entry skx_uncore_pci_ids[] = {
    // Memory controller channels: two per device id, told apart by slot and function.
    SKX_PCI_ID(0x2042, UNCORE_PCI_DEV_FULL_DATA(10, 2, SKX_PCI_IMC, 0)),
    SKX_PCI_ID(0x2046, UNCORE_PCI_DEV_FULL_DATA(10, 6, SKX_PCI_IMC, 1)),
    SKX_PCI_ID(0x204A, UNCORE_PCI_DEV_FULL_DATA(11, 2, SKX_PCI_IMC, 2)),
    SKX_PCI_ID(0x2042, UNCORE_PCI_DEV_FULL_DATA(12, 2, SKX_PCI_IMC, 3)),
    SKX_PCI_ID(0x2046, UNCORE_PCI_DEV_FULL_DATA(12, 6, SKX_PCI_IMC, 4)),
    SKX_PCI_ID(0x204A, UNCORE_PCI_DEV_FULL_DATA(13, 2, SKX_PCI_IMC, 5)),
    SKX_PCI_ID(0x2066, UNCORE_PCI_DEV_FULL_DATA(8, 0, SKX_PCI_M2M, 0)),
    SKX_PCI_ID(0x2066, UNCORE_PCI_DEV_FULL_DATA(9, 0, SKX_PCI_M2M, 1)),
    SKX_PCI_ID(0x2058, UNCORE_PCI_DEV_FULL_DATA(14, 0, SKX_PCI_UPI, 0)),
    SKX_PCI_ID(0x2058, UNCORE_PCI_DEV_FULL_DATA(15, 0, SKX_PCI_UPI, 1)),
    SKX_PCI_ID(0x2058, UNCORE_PCI_DEV_FULL_DATA(16, 0, SKX_PCI_UPI, 2)),
    SKX_PCI_ID(0x2088, UNCORE_PCI_DEV_FULL_DATA(21, 1, SKX_PCI_M2PCIE, 0)),
    SKX_PCI_ID(0x2088, UNCORE_PCI_DEV_FULL_DATA(22, 1, SKX_PCI_M2PCIE, 1)),
    SKX_PCI_ID(0x2088, UNCORE_PCI_DEV_FULL_DATA(23, 1, SKX_PCI_M2PCIE, 2)),
    SKX_PCI_ID(0x2088, UNCORE_PCI_DEV_FULL_DATA(21, 5, SKX_PCI_M2PCIE, 3)),
    SKX_PCI_ID(0x204D, UNCORE_PCI_DEV_FULL_DATA(18, 1, SKX_PCI_M3UPI, 0)),
    SKX_PCI_ID(0x204E, UNCORE_PCI_DEV_FULL_DATA(18, 2, SKX_PCI_M3UPI, 1)),
    SKX_PCI_ID(0x204D, UNCORE_PCI_DEV_FULL_DATA(18, 5, SKX_PCI_M3UPI, 2)),
    {0, 0, 0, 0, 0, 0, 0},
};
// Left zeroed here; uncore_skx_pci_init fills in the id table before the record is published.
struct pci_driver_record skx_uncore_pci_driver;

}  // namespace

// Events 0x11 and 0x36 count on counter 0 only.
const struct counter_constraint skx_cha_constraints[] = {
    EVENT_CONSTRAINT(0x11, 0x1),
    EVENT_CONSTRAINT(0x36, 0x1),
    EVENT_CONSTRAINT_END,
};
// Event 0x23 may use counters 0 and 1 only.
const struct counter_constraint skx_m2pcie_constraints[] = {
    EVENT_CONSTRAINT(0x23, 0x3),
    EVENT_CONSTRAINT_END,
};

// The MSR free-running boxes: nothing to enable, counters read as MSRs.
extern const struct uncore_box_ops skx_iio_freerunning_ops = {
    nullptr, nullptr, nullptr, nullptr,
    uncore_freerunning_nop, uncore_freerunning_nop, snbep_uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

// The 5-bit threshold appears in both the event mask and the format group, and the two must match.
// The fixed counter is what the "clockticks" alias refers to.
struct uncore_unit_type skx_uncore_ubox = {
    .name = "ubox", .num_counters = 2, .num_boxes = 1, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = SKX_U_MSR_PMON_CTR0, .event_ctl = SKX_U_MSR_PMON_CTL0, .event_mask = U_RAW_EVENT_MASK,
    .fixed_ctr = SKX_U_MSR_PMON_UCLK_FIXED_CTR, .fixed_ctl = SKX_U_MSR_PMON_UCLK_FIXED_CTL,
    .access = uncore_access::msr, .event_descs = uncore_clockticks_events, .ops = &ivbep_uncore_msr_ops,
    .format_group = &uncore_srv_ubox_format_group,
};

// num_boxes is only the upper limit until skx_uncore_cpu_init replaces it with the counted agents.
// The filter needs all three of its parts: the filter ops, the table, and one shared register,
// because the constraint step keeps its reference counts in shared register 0.
struct uncore_unit_type skx_uncore_cha = {
    .name = "cha", .num_counters = 4, .num_boxes = SKX_CHA_MAX, .perf_ctr_bits = 48,
    .perf_ctr = SKX_C0_MSR_PMON_CTR0, .event_ctl = SKX_C0_MSR_PMON_CTL0, .event_mask = CHA_RAW_EVENT_MASK,
    .event_mask_ext = UMASK_EXT, .box_ctl = SKX_C0_MSR_PMON_BOX_CTL, .msr_offset = SKX_CHA_MSR_OFFSET,
    .num_shared_regs = 1, .access = uncore_access::msr, .ops = &ivbep_uncore_filter_msr_ops,
    .constraints = skx_cha_constraints, .format_group = &skx_cha_format_group, .filter = &skx_cha_filter,
};

// Has its own pmu template, for the mapping files, and the topology hook that supplies their
// contents. Its ops have no filter steps, so no shared register is reserved.
struct uncore_unit_type skx_uncore_iio = {
    .name = "iio", .num_counters = 4, .num_boxes = SKX_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = SKX_IIO0_MSR_PMON_CTR0, .event_ctl = SKX_IIO0_MSR_PMON_CTL0, .event_mask = IIO_RAW_EVENT_MASK,
    .box_ctl = SKX_IIO0_MSR_PMON_BOX_CTL, .msr_offset = SKX_IIO_MSR_OFFSET, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .constraints = skx_iio_constraints, .pmu_template = &skx_iio_pmu_template,
    .format_group = &skx_iio_format_group, .get_topology = skx_iio_get_topology,
};

// One box for each iio stack, hence the same box count and MSR stride as the iio type.
struct uncore_unit_type skx_uncore_irp = {
    .name = "irp", .num_counters = 2, .num_boxes = SKX_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = SKX_IRP0_MSR_PMON_CTR0, .event_ctl = SKX_IRP0_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SKX_IRP0_MSR_PMON_BOX_CTL, .msr_offset = SKX_IRP_MSR_OFFSET, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .format_group = &uncore_srv_format_group,
};

// A single box, so no MSR offset is needed. The shared register holds the four band thresholds for
// the filter ops.
struct uncore_unit_type skx_uncore_pcu = {
    .name = "pcu", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = SKX_PCU_MSR_PMON_CTR0, .event_ctl = SKX_PCU_MSR_PMON_CTL0, .event_mask = PCU_RAW_EVENT_MASK,
    .box_ctl = SKX_PCU_MSR_PMON_BOX_CTL, .num_shared_regs = 1, .access = uncore_access::msr,
    .ops = &ivbep_uncore_filter_msr_ops, .format_group = &skx_pcu_format_group,
    .filter = &skx_pcu_filter,
};

// The 17 counters are the sum of the three groups, 1 + 8 + 8. Their ops have no enable or disable
// action for an event, so a count is the difference between two reads, and at 36 bits the counters
// wrap sooner than the 48-bit ones.
struct uncore_unit_type skx_uncore_iio_free_running = {
    .name = "iio_free_running", .num_counters = 17, .num_boxes = SKX_IIO_BOXES, .perf_ctr_bits = 36,
    .num_freerunning_types = 3, .access = uncore_access::msr, .event_descs = skx_iio_freerunning_events,
    .freerunning = skx_iio_freerunning, .ops = &skx_iio_freerunning_ops,
    .format_group = &snb_uncore_imc_format_group,
};

// Gives the number of agents, or 0 when the device is absent or its register can't be read; the
// caller treats both alike.
int skx_count_chabox(void) {
  struct pci_dev *dev = pci_get_device(0x8086, 0x2083, nullptr);
  u32 caps = 0;
  if (!dev) return 0;
  // A failed read may leave something other than a valid value in caps, so it is reset and counts
  // as no agent.
  if (pci_read_config_dword(dev, 0x9C, &caps)) caps = 0;  // CAPID6: a bit per agent
  pci_dev_put(dev);
  // Bits 28-31 are masked off before counting, which also keeps the result within SKX_CHA_MAX:
  // 0xF00000FF gives 8. Just the number of set bits matters, so boxes are numbered densely even if
  // the set bits have gaps.
  return (int)hweight32(caps & ((1u << SKX_CHA_MAX) - 1));
}

// Rebuilds the list from the start on each call and always succeeds: a missing cha count shortens
// the list but is no error.
int skx_uncore_cpu_init(void) {
  int n = 0;
  skx_msr_uncores[n++] = &skx_uncore_ubox;
  // No agent counted: the type is left out rather than registered with no box.
  int chas = skx_count_chabox();
  if (chas > 0) {
    // Must be set before the list is handed over, so that boxes are created for the agents present
    // and not for all 28.
    skx_uncore_cha.num_boxes = chas;
    skx_msr_uncores[n++] = &skx_uncore_cha;
  }
  skx_msr_uncores[n++] = &skx_uncore_iio;
  skx_msr_uncores[n++] = &skx_uncore_irp;
  skx_msr_uncores[n++] = &skx_uncore_pcu;
  skx_msr_uncores[n++] = &skx_uncore_iio_free_running;
  skx_msr_uncores[n] = nullptr;
  // Published last, once the list is complete and ended by its null entry.
  uncore_msr_uncores = skx_msr_uncores;
  return 0;
}

// Besides the four general counters each channel has a fixed one, with registers of its own, that
// serves the "clockticks" alias.
struct uncore_unit_type skx_uncore_imc = {
    .name = "imc", .num_counters = 4, .num_boxes = 6, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = SKX_PCI_PMON_CTR0, .event_ctl = SKX_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = SKX_MC_CHY_PCI_PMON_FIXED_CTR, .fixed_ctl = SKX_MC_CHY_PCI_PMON_FIXED_CTL,
    .box_ctl = SKX_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .event_descs = snbep_uncore_imc_events,
    .ops = &ivbep_uncore_pci_ops, .format_group = &uncore_srv_format_group,
};

// Uses the ops with 8-byte event controls to match its register layout; the 4-byte ops would
// address the wrong controls from the second one on.
struct uncore_unit_type skx_uncore_m2m = {
    .name = "m2m", .num_counters = 4, .num_boxes = 2, .perf_ctr_bits = 48,
    .perf_ctr = SKX_M2M_PCI_PMON_CTR0, .event_ctl = SKX_M2M_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SKX_M2M_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &uncore_pci_offs8_ops,
    .format_group = &uncore_srv_format_group,
};

// The extended unit mask lies in config bits 32-55, so this type depends on the 8-byte control
// ops, which write bits 32-63 to the high half of each control. With 32-bit controls those bits
// would be lost.
struct uncore_unit_type skx_uncore_upi = {
    .name = "upi", .num_counters = 4, .num_boxes = 3, .perf_ctr_bits = 48,
    .perf_ctr = SKX_UPI_PCI_PMON_CTR0, .event_ctl = SKX_UPI_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .event_mask_ext = UMASK_EXT, .box_ctl = SKX_UPI_PCI_PMON_BOX_CTL, .access = uncore_access::pci,
    .ops = &uncore_pci_offs8_ops, .format_group = &skx_upi_format_group,
};

// Has three counters, unlike the other configuration-space types here, which have four.
struct uncore_unit_type skx_uncore_m3upi = {
    .name = "m3upi", .num_counters = 3, .num_boxes = 3, .perf_ctr_bits = 48,
    .perf_ctr = SKX_PCI_PMON_CTR0, .event_ctl = SKX_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SKX_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &ivbep_uncore_pci_ops,
    .constraints = skx_m3upi_constraints, .format_group = &uncore_srv_format_group,
};

// The processor's PCIe mesh stops: their counters are in configuration space.
struct uncore_unit_type skx_uncore_m2pcie = {
    .name = "m2pcie", .num_counters = 4, .num_boxes = 4, .perf_ctr_bits = 48,
    .perf_ctr = SKX_PCI_PMON_CTR0, .event_ctl = SKX_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SKX_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &ivbep_uncore_pci_ops,
    .constraints = skx_m2pcie_constraints, .format_group = &uncore_srv_format_group,
};

// Walks the ubox functions and assigns all buses of each one's PCI segment to die 0, which fits a
// single processor. Returns -ENODEV if no ubox was found and -ENOMEM if a segment's map could not
// be had; maps filled before such a failure keep their contents.
int uncore_skx_map_buses(u16 ubox_did) {
  struct pci_dev *ubox = nullptr;
  int found = 0, ret = 0;
  // The lock is held over the lookup and the filling, so that other users of the map list don't
  // see a half-written map.
  mutex_lock(&pci2phy_map_lock);
  // Each call drops the reference on the device passed in and takes one on the device returned, so
  // a walk that runs to its end leaves nothing to release.
  while ((ubox = pci_get_device(0x8086, ubox_did, ubox)) != nullptr) {
    struct pci2phy_map *map = __find_pci2phy_map(pci_domain_nr(ubox->bus));
    if (!map) {
      ret = -ENOMEM;
      // Leaving the loop early skips the call that would have dropped this reference, so it is
      // dropped by hand.
      pci_dev_put(ubox);
      break;
    }
    // The whole segment is overwritten, not just the ubox's own bus, because the monitored units
    // sit on other buses. Several uboxes in one segment merely write the same zeros again.
    for (int &die : map->pbus_to_dieid) die = 0;
    found++;
  }
  mutex_unlock(&pci2phy_map_lock);
  if (ret) return ret;
  return found ? 0 : -ENODEV;
}

// Shared set-up for models that differ only in ubox id, device table and type list. The globals
// are set only after the bus map exists, so on failure the driver and type list stay unpublished.
// The arguments are kept by pointer and must outlive the call.
int uncore_skx_pci_init(u16 ubox_did, struct pci_driver_record *drv, const struct pci_id_entry *ids,
                        struct uncore_unit_type **types) {
  int ret = uncore_skx_map_buses(ubox_did);
  if (ret) return ret;
  drv->id_table = ids;
  uncore_pci_driver = drv;
  uncore_pci_uncores = types;
  return 0;
}

// The device table and the type list must be passed as a pair, since the table's type indexes
// refer to positions in that list.
int skx_uncore_pci_init(void) {
  return uncore_skx_pci_init(SKX_UBOX_DID, &skx_uncore_pci_driver, skx_uncore_pci_ids, skx_pci_uncores);
}
