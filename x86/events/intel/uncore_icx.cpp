// Icelake-server and Snowridge uncore types: on MSRs "ubox", "cha",
// "iio", "irp", "m2pcie", "pcu" and "iio_free_running"; in configuration
// space "m2m", "upi", "m3upi" (Icelake server) and "pcie3" (Snowridge);
// memory-mapped, the memory controller's channels "imc" and its
// free-running counters "imc_free_running".
#include "uncore_skx.h"

#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

namespace {

// The bits from 32 up must match the type's event_mask_ext. Here 32-57 is 26 bits, which is
// SNR_CHA_UMASK_EXT (0x3FFFFFF).
X86_FORMAT_ATTR(format_umask_ext2, "umask", "config:8-15,32-57");
// Eight extension bits, 32-39, as in M2M_UMASK_EXT (0xFF).
X86_FORMAT_ATTR(format_umask_ext3, "umask", "config:8-15,32-39");
// Bits 32-55 are 24 bits wide, the width of both ICX_CHA_UMASK_EXT and UPI_UMASK_EXT (0xFFFFFF).
X86_FORMAT_ATTR(format_umask_ext4, "umask", "config:8-15,32-55");
// Bits 36-47 and the fc_mask bits 48-50 are the two ranges IIO_RAW_EVENT_MASK adds to the raw
// mask; a change to either field needs the same change there.
X86_FORMAT_ATTR(format_ch_mask2, "ch_mask", "config:36-47");
X86_FORMAT_ATTR(format_fc_mask2, "fc_mask", "config:48-50");
// Ten bits of config1, the same width as the 0x3FF field of the "cha" filters below.
X86_FORMAT_ATTR(format_filter_tid5, "filter_tid", "config1:0-9");

// A: a field of this file; U: a shared one.
#define A(f) &format_##f.attr.attr
#define U(f) &uncore_format_##f.attr.attr
// Defines a null-ended attribute array and the "format" group that points to it. The arguments go
// through A() and U(), so all three macros are needed until the last group and are dropped
// together after it.
#define ICX_GROUP(var, ...)                                          \
  struct sysfs_attribute *var##_attrs[] = {__VA_ARGS__, nullptr}; \
  const struct sysfs_attribute_group var = {"format", nullptr, nullptr, var##_attrs, nullptr}
// The two "cha" groups differ only in the unit mask: 24 extension bits here, 26 on Snowridge. Each
// has to go with the event_mask_ext of the type that uses it.
ICX_GROUP(icx_cha_format_group, U(event), A(umask_ext4), U(edge), U(tid_en), U(inv), U(thresh8), A(filter_tid5));
ICX_GROUP(snr_cha_format_group, U(event), A(umask_ext2), U(edge), U(tid_en), U(inv), U(thresh8), A(filter_tid5));
ICX_GROUP(icx_iio_format_group, U(event), U(umask), U(edge), U(inv), U(thresh8), A(ch_mask2), A(fc_mask2));
// The power unit has a 5-bit threshold and four filter bands, so this group goes with
// PCU_RAW_EVENT_MASK; both models' "pcu" types use it.
ICX_GROUP(icx_pcu_format_group, U(event_ext), U(umask), U(edge), U(inv), U(thresh5), U(occ_invert), U(occ_edge_det),
          U(filter_band0), U(filter_band1), U(filter_band2), U(filter_band3));
// Used by the "m2m" type of both models.
ICX_GROUP(icx_m2m_format_group, U(event), A(umask_ext3), U(edge), U(inv), U(thresh8));
// Also serves Snowridge's "pcie3", which has the same 24 extension bits.
ICX_GROUP(icx_upi_format_group, U(event), A(umask_ext4), U(edge), U(inv), U(thresh8));
#undef ICX_GROUP
#undef A
#undef U

// Positions inside an event control register, and equally inside the low part of the event's
// config.
constexpr u64 EV_SEL = 0xFF, UMASK = 0xFF00, EDGE = 1ull << 18, TID_EN = 1ull << 19, INVERT = 1ull << 23;
constexpr u64 THRESH8 = 0xFFull << 24, THRESH5 = 0x1Full << 24;
constexpr u64 RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH8;
constexpr u64 U_RAW_EVENT_MASK = EV_SEL | UMASK | EDGE | INVERT | THRESH5;
// TID_EN is added for the "cha" types only. It is also the bit that cha_tid_rules tests to decide
// whether the event needs the thread-id filter.
constexpr u64 CHA_RAW_EVENT_MASK = RAW_EVENT_MASK | TID_EN;
constexpr u64 IIO_RAW_EVENT_MASK = RAW_EVENT_MASK | (0xFFFull << 36) | (0x7ull << 48);
// The ubox mask (5-bit threshold) with bits 21, 30 and 31 added.
constexpr u64 PCU_RAW_EVENT_MASK =
    EV_SEL | (1ull << 21) | UMASK | EDGE | INVERT | THRESH5 | (1ull << 30) | (1ull << 31);
// Unit-mask extensions (bits from 32 up).
constexpr u64 ICX_CHA_UMASK_EXT = 0xFFFFFF, SNR_CHA_UMASK_EXT = 0x3FFFFFF, M2M_UMASK_EXT = 0xFF,
              UPI_UMASK_EXT = 0xFFFFFF;

// MSR numbers are those of the box at offset 0, and further boxes add msr_offsets[i] or i x
// msr_offset. The configuration-space values are offsets in the box's own PCI function. Within a
// block the order of counters and controls varies: Icelake-server "iio" has its counters (0xA51)
// below its controls (0xA58), Snowridge's the other way round.
enum : u32 {
  ICX_U_MSR_PMON_CTR0 = 0x709,
  ICX_U_MSR_PMON_CTL0 = 0x705,
  ICX_U_MSR_PMON_UCLK_FIXED_CTR = 0x704,
  ICX_U_MSR_PMON_UCLK_FIXED_CTL = 0x703,
  // The "cha" base is the block of box 34, the lowest of the three runs in address, so every entry
  // of the offset table is non-negative.
  ICX_C34_MSR_PMON_CTR0 = 0xB68,
  ICX_C34_MSR_PMON_CTL0 = 0xB61,
  ICX_C34_MSR_PMON_BOX_CTL = 0xB60,
  ICX_C34_MSR_PMON_BOX_FILTER0 = 0xB65,
  ICX_IIO_MSR_PMON_CTL0 = 0xA58,
  ICX_IIO_MSR_PMON_CTR0 = 0xA51,
  ICX_IIO_MSR_PMON_BOX_CTL = 0xA50,
  ICX_IRP0_MSR_PMON_CTL0 = 0xA4D,
  ICX_IRP0_MSR_PMON_CTR0 = 0xA4B,
  ICX_IRP0_MSR_PMON_BOX_CTL = 0xA4A,
  ICX_M2PCIE_MSR_PMON_CTL0 = 0xA46,
  ICX_M2PCIE_MSR_PMON_CTR0 = 0xA41,
  ICX_M2PCIE_MSR_PMON_BOX_CTL = 0xA40,
  ICX_PCU_MSR_PMON_CTR0 = 0x717,
  ICX_PCU_MSR_PMON_CTL0 = 0x711,
  ICX_PCU_MSR_PMON_BOX_CTL = 0x710,
  ICX_PCU_MSR_PMON_BOX_FILTER = 0x715,
  SNR_U_MSR_PMON_CTR0 = 0x1F98,
  SNR_U_MSR_PMON_CTL0 = 0x1F91,
  SNR_U_MSR_PMON_UCLK_FIXED_CTL = 0x1F93,
  SNR_U_MSR_PMON_UCLK_FIXED_CTR = 0x1F94,
  SNR_CHA_MSR_PMON_CTL0 = 0x1C01,
  SNR_CHA_MSR_PMON_CTR0 = 0x1C08,
  SNR_CHA_MSR_PMON_BOX_CTL = 0x1C00,
  SNR_C0_MSR_PMON_BOX_FILTER0 = 0x1C05,
  SNR_IIO_MSR_PMON_CTL0 = 0x1E08,
  SNR_IIO_MSR_PMON_CTR0 = 0x1E01,
  SNR_IIO_MSR_PMON_BOX_CTL = 0x1E00,
  SNR_IRP0_MSR_PMON_CTL0 = 0x1EA8,
  SNR_IRP0_MSR_PMON_CTR0 = 0x1EA1,
  SNR_IRP0_MSR_PMON_BOX_CTL = 0x1EA0,
  SNR_M2PCIE_MSR_PMON_CTL0 = 0x1E58,
  SNR_M2PCIE_MSR_PMON_CTR0 = 0x1E51,
  SNR_M2PCIE_MSR_PMON_BOX_CTL = 0x1E50,
  SNR_PCU_MSR_PMON_CTR0 = 0x1EF1,
  SNR_PCU_MSR_PMON_CTL0 = 0x1EF8,
  SNR_PCU_MSR_PMON_BOX_CTL = 0x1EF0,
  SNR_PCU_MSR_PMON_BOX_FILTER = 0x1EFC,
  SNR_MSR_OFFSET = 0x10,  // between Snowridge MSR boxes
  // Configuration space.
  SNR_M2M_PCI_PMON_CTL0 = 0x468,
  SNR_M2M_PCI_PMON_CTR0 = 0x440,
  SNR_M2M_PCI_PMON_BOX_CTL = 0x438,
  ICX_UPI_PCI_PMON_CTL0 = 0x350,
  ICX_UPI_PCI_PMON_CTR0 = 0x320,
  ICX_UPI_PCI_PMON_BOX_CTL = 0x318,
  ICX_M3UPI_PCI_PMON_CTL0 = 0xD8,
  ICX_M3UPI_PCI_PMON_CTR0 = 0xA8,
  ICX_M3UPI_PCI_PMON_BOX_CTL = 0xA0,
  SNR_PCIE3_PCI_PMON_CTL0 = 0x4E8,
  SNR_PCIE3_PCI_PMON_CTR0 = 0x4C0,
  SNR_PCIE3_PCI_PMON_BOX_CTL = 0x4E0,
  // Memory-mapped, from the start of a channel's block.
  SNR_IMC_MMIO_PMON_CTR0 = 0x8,
  SNR_IMC_MMIO_PMON_CTL0 = 0x40,
  SNR_IMC_MMIO_PMON_FIXED_CTR = 0x38,
  SNR_IMC_MMIO_PMON_FIXED_CTL = 0x54,
  SNR_IMC_MMIO_PMON_BOX_CTL = 0x22800,  // the first channel's block in the controller's window
  SNR_IMC_MMIO_OFFSET = 0x4000,         // between channels
  SNR_IMC_MMIO_SIZE = 0x4000,
};
// ICX_CHA_MAX bounds both the offset table and the number of boxes icx_count_chabox may report;
// the two have to grow together.
constexpr int ICX_CHA_MAX = 40, ICX_IIO_BOXES = 6, SNR_IIO_BOXES = 5;

// The Icelake-server "cha" boxes lie in three runs of 0x0E apart: boxes
// 0-17 from 0xE00, 18-33 from 0xF0A and 34-39 from 0xB60.
constexpr u32 icx_cha_offset(int n) {
  // Offsets count from 0xB60: 0xE00 - 0xB60 = 0x2A0 and 0xF0A - 0xB60 = 0x3AA. Box 17 gets 0x2A0 +
  // 0xEE = 0x38E (block at 0xEEE), box 18 starts the next run at 0x3AA, and box 39 gets 5 x 0x0E =
  // 0x46 (block at 0xBA6).
  return n < 18 ? 0x2A0 + 0x0E * (u32)n : n < 34 ? 0x3AA + 0x0E * (u32)(n - 18) : 0x0E * (u32)(n - 34);
}
// Spelled out as a table because the unit type takes a pointer to per-box offsets, not a function.
constexpr u32 icx_cha_offsets[ICX_CHA_MAX] = {
    icx_cha_offset(0),  icx_cha_offset(1),  icx_cha_offset(2),  icx_cha_offset(3),  icx_cha_offset(4),
    icx_cha_offset(5),  icx_cha_offset(6),  icx_cha_offset(7),  icx_cha_offset(8),  icx_cha_offset(9),
    icx_cha_offset(10), icx_cha_offset(11), icx_cha_offset(12), icx_cha_offset(13), icx_cha_offset(14),
    icx_cha_offset(15), icx_cha_offset(16), icx_cha_offset(17), icx_cha_offset(18), icx_cha_offset(19),
    icx_cha_offset(20), icx_cha_offset(21), icx_cha_offset(22), icx_cha_offset(23), icx_cha_offset(24),
    icx_cha_offset(25), icx_cha_offset(26), icx_cha_offset(27), icx_cha_offset(28), icx_cha_offset(29),
    icx_cha_offset(30), icx_cha_offset(31), icx_cha_offset(32), icx_cha_offset(33), icx_cha_offset(34),
    icx_cha_offset(35), icx_cha_offset(36), icx_cha_offset(37), icx_cha_offset(38), icx_cha_offset(39),
};
// Checks the seams between the runs at compile time, where a slip in the formula would shift a
// whole run of boxes onto other registers.
static_assert(icx_cha_offsets[17] == 0x38E && icx_cha_offsets[18] == 0x3AA && icx_cha_offsets[34] == 0);

// The I/O stacks' boxes: 0x20 apart for the first three, then from 0x90.
const u32 icx_msr_offsets[ICX_IIO_BOXES] = {0x0, 0x20, 0x40, 0x90, 0xB0, 0xD0};

// The "cha" filter: the thread id, when the event asks for it (bit 19).
const struct uncore_filter_rule cha_tid_rules[] = {
    UNCORE_FILTER_RULE(TID_EN, TID_EN, 0x1),
    UNCORE_FILTER_RULE_END,
};
// The box's filter lies at its register offset from 0xB65 (Icelake
// server) or 0x1C05 (Snowridge).
const struct uncore_filter icx_cha_filter = {
    ICX_C34_MSR_PMON_BOX_FILTER0, uncore_filter_layout::split1, 1, {0x3FFull, 0, 0, 0, 0}, cha_tid_rules,
};
// Same field and rule as on Icelake server. With boxes 0x10 apart, box 1's filter is at 0x1C05 +
// 0x10 = 0x1C15.
const struct uncore_filter snr_cha_filter = {
    SNR_C0_MSR_PMON_BOX_FILTER0, uncore_filter_layout::split1, 1, {0x3FFull, 0, 0, 0, 0}, cha_tid_rules,
};

// One box each, so the filter register's own address is used without any box offset.
const struct uncore_filter icx_pcu_filter = uncore_pcu_band_filter(ICX_PCU_MSR_PMON_BOX_FILTER);
const struct uncore_filter snr_pcu_filter = uncore_pcu_band_filter(SNR_PCU_MSR_PMON_BOX_FILTER);

// The second value is a mask of the counters that may count the event: 0x3 allows counters 0 and
// 1, 0xC counters 2 and 3. Events not listed may use any counter of the box. The end entry is what
// stops the search.
const struct counter_constraint icx_iio_constraints[] = {
    EVENT_CONSTRAINT(0x02, 0x3), EVENT_CONSTRAINT(0x03, 0x3), EVENT_CONSTRAINT(0x83, 0x3),
    EVENT_CONSTRAINT(0x88, 0xC), EVENT_CONSTRAINT(0xC0, 0xC), EVENT_CONSTRAINT(0xC5, 0xC),
    EVENT_CONSTRAINT(0xD5, 0xC), EVENT_CONSTRAINT_END,
};
// Snowridge restricts fewer events, so it needs its own table although the format and event mask
// are shared with Icelake server.
const struct counter_constraint snr_iio_constraints[] = {
    EVENT_CONSTRAINT(0x83, 0x3),
    EVENT_CONSTRAINT(0xC0, 0xC),
    EVENT_CONSTRAINT(0xD5, 0xC),
    EVENT_CONSTRAINT_END,
};
// Used by the Icelake-server type only; Snowridge's "m2pcie" has no constraints.
const struct counter_constraint icx_m2pcie_constraints[] = {
    EVENT_CONSTRAINT(0x14, 0x3),
    EVENT_CONSTRAINT(0x23, 0x3),
    EVENT_CONSTRAINT(0x2D, 0x3),
    EVENT_CONSTRAINT_END,
};
// Mask 0x1 ties an event to counter 0, so two such events cannot be counted in one box at once;
// 0x7 allows counters 0 to 2.
const struct counter_constraint icx_m3upi_constraints[] = {
    EVENT_CONSTRAINT(0x1C, 0x1), EVENT_CONSTRAINT(0x1D, 0x1), EVENT_CONSTRAINT(0x1E, 0x1),
    EVENT_CONSTRAINT(0x1F, 0x1), EVENT_CONSTRAINT(0x40, 0x7), EVENT_CONSTRAINT(0x4E, 0x7),
    EVENT_CONSTRAINT(0x4F, 0x7), EVENT_CONSTRAINT(0x50, 0x7), EVENT_CONSTRAINT_END,
};

// ---- free-running counters ---------------------------------------------------------------------
// Per I/O stack: the I/O clock and the inbound bandwidth of 8 ports.
const u32 icx_iio_clk_offsets[ICX_IIO_BOXES] = {0x0, 0x20, 0x40, 0x90, 0xB0, 0xD0};
// Eight counters per stack fit in steps of 0x10, so these steps differ from the clock's 0x20. Port
// 2 of box 3 is at 0xAA0 + 0x90 + 2 = 0xB32.
const u32 icx_iio_bw_offsets[ICX_IIO_BOXES] = {0x0, 0x10, 0x20, 0x90, 0xA0, 0xB0};
// Each row is first counter, step between counters, step between boxes, count, width and per-box
// table. The box step is 0 because the table gives the offsets. The aliases number the rows from 1
// in the high digit of the umask and the counter in the low digit: umask 0x23 is type 2, index 3,
// the fourth bandwidth counter. Reordering the rows would redirect the aliases.
const struct freerunning_counters icx_iio_freerunning[] = {
    {0xA55, 0x1, 0, 1, 48, icx_iio_clk_offsets},
    {0xAA0, 0x1, 0, 8, 48, icx_iio_bw_offsets},
};
// Without a table the offset is box index x 0x10: port 5 of box 2 is at 0x1F00 + 0x20 + 5 =
// 0x1F25. The row order matches the Icelake-server table, so both use the same aliases.
const struct freerunning_counters snr_iio_freerunning[] = {
    {0x1EAC, 0x1, 0x10, 1, 48, nullptr},
    {0x1F00, 0x1, 0x10, 8, 48, nullptr},
};

// 4 bytes per count, shown in MiB: 4 / 2^20.
const struct uncore_event_desc iio_freerunning_events[] = {
    {"ioclk", "event=0xff,umask=0x10", nullptr, nullptr},
    {"bw_in_port0", "event=0xff,umask=0x20", "3.814697266e-6", "MiB"},
    {"bw_in_port1", "event=0xff,umask=0x21", "3.814697266e-6", "MiB"},
    {"bw_in_port2", "event=0xff,umask=0x22", "3.814697266e-6", "MiB"},
    {"bw_in_port3", "event=0xff,umask=0x23", "3.814697266e-6", "MiB"},
    {"bw_in_port4", "event=0xff,umask=0x24", "3.814697266e-6", "MiB"},
    {"bw_in_port5", "event=0xff,umask=0x25", "3.814697266e-6", "MiB"},
    {"bw_in_port6", "event=0xff,umask=0x26", "3.814697266e-6", "MiB"},
    {"bw_in_port7", "event=0xff,umask=0x27", "3.814697266e-6", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Per memory controller: the DRAM clock, the read and write traffic of
// the DDR channels and of the persistent memory (two groups of counters 8
// bytes apart), 64 bytes per count.
const struct freerunning_counters icx_imc_freerunning[] = {
    {0x22B0, 0x0, 0, 1, 48, nullptr},
    {0x2290, 0x8, 0, 2, 48, nullptr},
    {0x22A0, 0x8, 0, 2, 48, nullptr},
};
// The first two groups of the Icelake-server table at the same offsets, without the
// persistent-memory group.
const struct freerunning_counters snr_imc_freerunning[] = {
    {0x22B0, 0x0, 0, 1, 48, nullptr},
    {0x2290, 0x8, 0, 2, 48, nullptr},
};
// Umask 0x30 and 0x31 are type 3, indexes 0 and 1, so they read 0x22A0 and 0x22A8. The scale is 64
// / 2^20.
const struct uncore_event_desc icx_imc_freerunning_events[] = {
    {"ddrt_read", "event=0xff,umask=0x30", "6.103515625e-5", "MiB"},
    {"ddrt_write", "event=0xff,umask=0x31", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- memory-mapped boxes -----------------------------------------------------------------------
// The memory controller's window: the function's register 0xd0 holds the
// base (in 8 MiB units), register 0xd8 + 4m the offset of controller m (in
// 4 KiB units).  A channel's block of registers starts at 0x22800 + 0x4000
// x channel in its controller's window; the free-running counters are
// reached from the window's start.
constexpr u16 SNR_MC_DEVICE_ID = 0x3451;
// Controller 2's offset register, for example, is at 0xD8 + 2 x 4 = 0xE0.
constexpr int SNR_IMC_MMIO_BASE_OFFSET = 0xD0, SNR_IMC_MMIO_MEM0_OFFSET = 0xD8, ICX_IMC_MEM_STRIDE = 0x4;
// The largest controller offset, 0x7FF x 4 KiB = 0x7FF000, stays below one 8 MiB base unit, so
// base and offset never share address bits and can be combined with an OR.
constexpr u32 SNR_IMC_MMIO_BASE_MASK = 0x1FFFFFFF, SNR_IMC_MMIO_MEM0_MASK = 0x7FF;
// Splits the flat "imc" box index into controller and channel; the type's 12 boxes are 4
// controllers of 3 channels.
constexpr int ICX_NUMBER_IMC_CHN = 3;  // channels per controller

// Returns the first matching function with a reference held, or null. A caller that gets a device
// has to release it with pci_dev_put.
struct pci_dev *imc_device(void) { return pci_get_device(0x8086, SNR_MC_DEVICE_ID, nullptr); }

// The address of the registers at `box_ctl` in controller `mc`'s window, or
// 0 without the function or without a window: a base of 0 (never set, or
// unreadable) would put the registers in low memory.
u64 imc_window(int mc, u32 box_ctl) {
  // With a base register of 1 and an offset register of 0x20, the window starts at 0x800000 +
  // 0x20000 = 0x820000, and box_ctl 0x22800 gives 0x842800.
  struct pci_dev *pdev = imc_device();
  if (!pdev) return 0;
  u32 base = 0, mem = 0;
  // A failed read may leave other bits in the variable, all ones for example, which would pass the
  // test below as a base; clearing it makes the failure count as no window.
  if (pci_read_config_dword(pdev, SNR_IMC_MMIO_BASE_OFFSET, &base)) base = 0;
  if (pci_read_config_dword(pdev, SNR_IMC_MMIO_MEM0_OFFSET + ICX_IMC_MEM_STRIDE * mc, &mem)) mem = 0;
  // Both registers are read by now, so the reference is dropped here once for both returns that
  // follow.
  pci_dev_put(pdev);
  // Only the base decides whether there is a window; an offset of 0 is a valid one. The mask comes
  // first so that bits outside the field cannot make an empty base look set.
  if (!(base & SNR_IMC_MMIO_BASE_MASK)) return 0;
  // The casts to 64 bits come before the shifts: a 29-bit base shifted by 23 needs 52 bits and
  // would lose its top in a u32.
  u64 addr = ((u64)(base & SNR_IMC_MMIO_BASE_MASK) << 23) | ((u64)(mem & SNR_IMC_MMIO_MEM0_MASK) << 12);
  return addr + box_ctl;
}

// A channel box: its block mapped, box control 0x3 at its start.
void imc_map_channel(struct uncore_box *box, int mc, int chn) {
  // Channel 2 starts at 0x22800 + 2 x 0x4000 = 0x2A800 in the window.
  u64 addr = imc_window(mc, SNR_IMC_MMIO_PMON_BOX_CTL + SNR_IMC_MMIO_OFFSET * (u32)chn);
  // uncore_mmio_map_box returns 0 on success, and only then is io_addr written through. Since the
  // mapping begins at the box control, that register is byte 0. Without an address or a mapping,
  // the box stays without registers and later steps have to cope with a null io_addr.
  if (addr && !uncore_mmio_map_box(box, addr))
    *static_cast<volatile u32 *>(box->io_addr) = IVBEP_PMON_BOX_CTL_INT;
}

// Box 7, for example, is controller 7 / 3 = 2, channel 7 % 3 = 1.
void icx_imc_init_box(struct uncore_box *box) {
  int idx = box->pmu->pmu_idx;
  imc_map_channel(box, idx / ICX_NUMBER_IMC_CHN, idx % ICX_NUMBER_IMC_CHN);
}

// One controller here, so the box index is the channel itself.
void snr_imc_init_box(struct uncore_box *box) { imc_map_channel(box, 0, box->pmu->pmu_idx); }

// Stops or restarts all counters of a channel through the freeze bit of its box control. The
// register is read back and only that bit changed, so the other control bits survive.
void imc_freeze(struct uncore_box *box, bool freeze) {
  // Initialisation may have failed to map the box, and this is still called for it as for any
  // other.
  if (!box->io_addr) return;
  // Volatile makes each access a real 32-bit read or write of the device register.
  volatile u32 *ctl = static_cast<volatile u32 *>(box->io_addr);
  *ctl = freeze ? (*ctl | SNBEP_PMON_BOX_CTL_FRZ) : (*ctl & ~(u32)SNBEP_PMON_BOX_CTL_FRZ);
}
void imc_disable_box(struct uncore_box *box) { imc_freeze(box, true); }
void imc_enable_box(struct uncore_box *box) { imc_freeze(box, false); }

// Filled by position, so the order must follow struct uncore_box_ops. The three nulls at the end
// are hw_config, get_constraint and put_constraint: these boxes have no shared filter register.
const struct uncore_box_ops icx_imc_ops = {
    icx_imc_init_box, uncore_mmio_exit_box, imc_disable_box, imc_enable_box,
    uncore_mmio_disable_event, uncore_mmio_enable_event, uncore_mmio_read_counter, nullptr, nullptr, nullptr,
};
// Differs from the Icelake-server operations only in how a box index becomes a channel.
const struct uncore_box_ops snr_imc_ops = {
    snr_imc_init_box, uncore_mmio_exit_box, imc_disable_box, imc_enable_box,
    uncore_mmio_disable_event, uncore_mmio_enable_event, uncore_mmio_read_counter, nullptr, nullptr, nullptr,
};

// A free-running box: controller `pmu index`'s window from its start.
void imc_freerunning_init_box(struct uncore_box *box) {
  // A box_ctl of 0 asks for the window's own start, which is what the offsets 0x2290 to 0x22B0 in
  // the free-running tables count from.
  u64 addr = imc_window(box->pmu->pmu_idx, 0);
  // No box control is written: these counters run by themselves and have nothing to reset or
  // freeze.
  if (addr) uncore_mmio_map_box(box, addr);
}

// The null entries are disable_box and enable_box. Events are never programmed either, so reading
// the counter is the only register access, and counts come from differences between reads.
const struct uncore_box_ops imc_freerunning_ops = {
    imc_freerunning_init_box, uncore_mmio_exit_box, nullptr, nullptr,
    uncore_freerunning_nop, uncore_freerunning_nop, uncore_mmio_read_counter, nullptr, nullptr, nullptr,
};

// 64 bytes per count, shown in MiB.
const struct uncore_event_desc imc_events[] = {
    {"clockticks", "event=0xff,umask=0", nullptr, nullptr},
    {"cas_count_read", "event=0x04,umask=0x0f", "6.103515625e-5", "MiB"},
    {"cas_count_write", "event=0x04,umask=0x30", "6.103515625e-5", "MiB"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Room for seven types and the ending null. It is filled by icx_uncore_cpu_init because "cha" may
// be left out; a further type needs a larger array.
struct uncore_unit_type *icx_msr_uncores[8];
// Can be a constant list, unlike Icelake server's, because Snowridge's "cha" has a fixed number of
// boxes.
struct uncore_unit_type *snr_msr_uncores[] = {
    &snr_uncore_ubox, &snr_uncore_cha, &snr_uncore_iio, &snr_uncore_irp, &snr_uncore_m2pcie,
    &snr_uncore_pcu,  &snr_uncore_iio_free_running, nullptr,
};
struct uncore_unit_type *icx_mmio_uncores[] = {&icx_uncore_imc, &icx_uncore_imc_free_running, nullptr};
struct uncore_unit_type *snr_mmio_uncores[] = {&snr_uncore_imc, &snr_uncore_imc_free_running, nullptr};

// The MMIO types need the memory controller's function.
int imc_mmio_init(struct uncore_unit_type **types) {
  // Looked up only to see that it exists. The boxes find it again through imc_window when they are
  // initialised, so no reference is kept.
  struct pci_dev *pdev = imc_device();
  if (!pdev) {
    pr_warn("perf uncore: Cannot find matched IMC device.\n");
    // Returns before uncore_mmio_uncores is set, so no memory-mapped type is selected.
    return -ENODEV;
  }
  pci_dev_put(pdev);
  uncore_mmio_uncores = types;
  return 0;
}

// Configuration-space boxes; the map of the die's buses comes from its ubox.
enum : unsigned long { ICX_PCI_M2M, ICX_PCI_UPI, ICX_PCI_M3UPI };
// These values are indexes into the model's list of PCI types and go into the device table's
// driver data, so their order must be that of snr_pci_uncores, as the Icelake-server values above
// follow icx_pci_uncores.
enum : unsigned long { SNR_PCI_M2M, SNR_PCI_PCIE3 };
struct uncore_unit_type *icx_pci_uncores[] = {&icx_uncore_m2m, &icx_uncore_upi, &icx_uncore_m3upi, nullptr};
struct uncore_unit_type *snr_pci_uncores[] = {&snr_uncore_m2m, &snr_uncore_pcie3, nullptr};
// Matches on vendor and device id alone: any subsystem, and a class mask of 0 accepts every class.
#define ICX_PCI_ID(did, data) {0x8086, (did), PCI_ANY_ID, PCI_ANY_ID, 0, 0, (data)}
// Boxes of a type share one device id, so slot and function tell them apart. The second "m2m"
// entry packs slot 13, function 0, type 0, index 1 into 0x0D000001; the last "upi" one, slot 4,
// function 1, type 1, index 2, gives 0x04010102. The all-zero entry ends the table.
const struct pci_id_entry icx_uncore_pci_ids[] = {
    ICX_PCI_ID(0x344A, UNCORE_PCI_DEV_FULL_DATA(12, 0, ICX_PCI_M2M, 0)),
    ICX_PCI_ID(0x344A, UNCORE_PCI_DEV_FULL_DATA(13, 0, ICX_PCI_M2M, 1)),
    ICX_PCI_ID(0x344A, UNCORE_PCI_DEV_FULL_DATA(14, 0, ICX_PCI_M2M, 2)),
    ICX_PCI_ID(0x344A, UNCORE_PCI_DEV_FULL_DATA(15, 0, ICX_PCI_M2M, 3)),
    ICX_PCI_ID(0x3441, UNCORE_PCI_DEV_FULL_DATA(2, 1, ICX_PCI_UPI, 0)),
    ICX_PCI_ID(0x3441, UNCORE_PCI_DEV_FULL_DATA(3, 1, ICX_PCI_UPI, 1)),
    ICX_PCI_ID(0x3441, UNCORE_PCI_DEV_FULL_DATA(4, 1, ICX_PCI_UPI, 2)),
    ICX_PCI_ID(0x3446, UNCORE_PCI_DEV_FULL_DATA(5, 1, ICX_PCI_M3UPI, 0)),
    ICX_PCI_ID(0x3446, UNCORE_PCI_DEV_FULL_DATA(6, 1, ICX_PCI_M3UPI, 1)),
    ICX_PCI_ID(0x3446, UNCORE_PCI_DEV_FULL_DATA(7, 1, ICX_PCI_M3UPI, 2)),
    {0, 0, 0, 0, 0, 0, 0},
};
// Device id 0x344A is in both models' tables, but with one box here instead of four; which table
// applies depends on the PCI set-up that runs.
const struct pci_id_entry snr_uncore_pci_ids[] = {
    ICX_PCI_ID(0x344A, UNCORE_PCI_DEV_FULL_DATA(12, 0, SNR_PCI_M2M, 0)),
    ICX_PCI_ID(0x334A, UNCORE_PCI_DEV_FULL_DATA(4, 0, SNR_PCI_PCIE3, 0)),
    {0, 0, 0, 0, 0, 0, 0},
};
// Left empty here and given to uncore_skx_pci_init with the model's table. They need static
// storage because the driver stays registered after the set-up returns.
struct pci_driver_record icx_uncore_pci_driver, snr_uncore_pci_driver;
constexpr u16 ICX_UBOX_DID = 0x3450, SNR_UBOX_DID = 0x3460;

}  // namespace

// Lets code outside this file reach the table. An index outside 0-39 gives 0, which is also the
// true offset of box 34, so the result alone does not tell a bad index.
u32 icx_cha_msr_offset(int n) { return n >= 0 && n < ICX_CHA_MAX ? icx_cha_offsets[n] : 0; }

// ---- Icelake server -----------------------------------------------------------------------------

struct uncore_unit_type icx_uncore_ubox = {
    .name = "ubox", .num_counters = 2, .num_boxes = 1, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = ICX_U_MSR_PMON_CTR0, .event_ctl = ICX_U_MSR_PMON_CTL0, .event_mask = U_RAW_EVENT_MASK,
    .fixed_ctr = ICX_U_MSR_PMON_UCLK_FIXED_CTR, .fixed_ctl = ICX_U_MSR_PMON_UCLK_FIXED_CTL,
    .access = uncore_access::msr, .event_descs = uncore_clockticks_events, .ops = &ivbep_uncore_msr_ops,
    .format_group = &uncore_srv_ubox_format_group,
};

// num_boxes is only the upper limit here; icx_uncore_cpu_init replaces it with the counted number.
// Box 0's first event control is at 0xB61 + 0x2A0 = 0xE01. The single shared register is the
// thread-id filter, which all events of a box have to agree on.
struct uncore_unit_type icx_uncore_cha = {
    .name = "cha", .num_counters = 4, .num_boxes = ICX_CHA_MAX, .perf_ctr_bits = 48,
    .perf_ctr = ICX_C34_MSR_PMON_CTR0, .event_ctl = ICX_C34_MSR_PMON_CTL0, .event_mask = CHA_RAW_EVENT_MASK,
    .event_mask_ext = ICX_CHA_UMASK_EXT, .box_ctl = ICX_C34_MSR_PMON_BOX_CTL, .msr_offsets = icx_cha_offsets,
    .num_shared_regs = 1, .access = uncore_access::msr, .ops = &ivbep_uncore_filter_msr_ops, .constraints = skx_cha_constraints,
    .format_group = &icx_cha_format_group, .filter = &icx_cha_filter,
};

// "iio", "irp" and "m2pcie" can share icx_msr_offsets because the three blocks of a stack lie
// together: for stack 0 they are at 0xA50, 0xA4A and 0xA40, all within 0x20 registers. Stack 3
// moves each by 0x90.
struct uncore_unit_type icx_uncore_iio = {
    .name = "iio", .num_counters = 4, .num_boxes = ICX_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = ICX_IIO_MSR_PMON_CTR0, .event_ctl = ICX_IIO_MSR_PMON_CTL0, .event_mask = IIO_RAW_EVENT_MASK,
    .box_ctl = ICX_IIO_MSR_PMON_BOX_CTL, .msr_offsets = icx_msr_offsets, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .constraints = icx_iio_constraints, .format_group = &icx_iio_format_group,
};

// Only two counters, at 0xA4B and 0xA4C, just below the two controls at 0xA4D and 0xA4E.
struct uncore_unit_type icx_uncore_irp = {
    .name = "irp", .num_counters = 2, .num_boxes = ICX_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = ICX_IRP0_MSR_PMON_CTR0, .event_ctl = ICX_IRP0_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = ICX_IRP0_MSR_PMON_BOX_CTL, .msr_offsets = icx_msr_offsets, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .format_group = &uncore_srv_format_group,
};

struct uncore_unit_type icx_uncore_m2pcie = {
    .name = "m2pcie", .num_counters = 4, .num_boxes = ICX_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = ICX_M2PCIE_MSR_PMON_CTR0, .event_ctl = ICX_M2PCIE_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = ICX_M2PCIE_MSR_PMON_BOX_CTL, .msr_offsets = icx_msr_offsets, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .constraints = icx_m2pcie_constraints, .format_group = &uncore_srv_format_group,
};

// The shared register holds the band filter, so events in the box compete for its bands as well as
// for counters.
struct uncore_unit_type icx_uncore_pcu = {
    .name = "pcu", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = ICX_PCU_MSR_PMON_CTR0, .event_ctl = ICX_PCU_MSR_PMON_CTL0, .event_mask = PCU_RAW_EVENT_MASK,
    .box_ctl = ICX_PCU_MSR_PMON_BOX_CTL, .num_shared_regs = 1, .access = uncore_access::msr,
    .ops = &ivbep_uncore_filter_msr_ops, .format_group = &icx_pcu_format_group, .filter = &icx_pcu_filter,
};

// Has no perf_ctr, event_ctl or event_mask, as the addresses come from the free-running table. The
// 9 counters are 1 clock and 8 ports; uncore_type_counters caps them at 8 for scheduling.
struct uncore_unit_type icx_uncore_iio_free_running = {
    .name = "iio_free_running", .num_counters = 9, .num_boxes = ICX_IIO_BOXES, .perf_ctr_bits = 48,
    .num_freerunning_types = 2, .access = uncore_access::msr, .event_descs = iio_freerunning_events,
    .freerunning = icx_iio_freerunning, .ops = &skx_iio_freerunning_ops,
    .format_group = &snb_uncore_imc_format_group,
};

// The four boxes correspond to the four "m2m" entries of the device table, slots 12 to 15. Event
// controls are 8 bytes apart, so control 2 is at 0x468 + 0x10 = 0x478.
struct uncore_unit_type icx_uncore_m2m = {
    .name = "m2m", .num_counters = 4, .num_boxes = 4, .perf_ctr_bits = 48,
    .perf_ctr = SNR_M2M_PCI_PMON_CTR0, .event_ctl = SNR_M2M_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .event_mask_ext = M2M_UMASK_EXT, .box_ctl = SNR_M2M_PCI_PMON_BOX_CTL, .access = uncore_access::pci,
    .ops = &uncore_pci_offs8_ops, .format_group = &icx_m2m_format_group,
};

// Three boxes, matching slots 2 to 4, function 1, in the device table.
struct uncore_unit_type icx_uncore_upi = {
    .name = "upi", .num_counters = 4, .num_boxes = 3, .perf_ctr_bits = 48,
    .perf_ctr = ICX_UPI_PCI_PMON_CTR0, .event_ctl = ICX_UPI_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .event_mask_ext = UPI_UMASK_EXT, .box_ctl = ICX_UPI_PCI_PMON_BOX_CTL, .access = uncore_access::pci,
    .ops = &uncore_pci_offs8_ops, .format_group = &icx_upi_format_group,
};

// Unlike "m2m" and "upi" it uses the common PCI operations and has no unit-mask extension, so its
// format group is the common one as well.
struct uncore_unit_type icx_uncore_m3upi = {
    .name = "m3upi", .num_counters = 4, .num_boxes = 3, .perf_ctr_bits = 48,
    .perf_ctr = ICX_M3UPI_PCI_PMON_CTR0, .event_ctl = ICX_M3UPI_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = ICX_M3UPI_PCI_PMON_BOX_CTL, .access = uncore_access::pci, .ops = &ivbep_uncore_pci_ops,
    .constraints = icx_m3upi_constraints, .format_group = &uncore_srv_format_group,
};

// Counter and control offsets are relative to the channel's block, which is where the box's
// mapping starts. The fixed counter serves "clockticks": event 0xff with umask 0, which
// uncore_is_freerunning_event rejects as free-running.
struct uncore_unit_type icx_uncore_imc = {
    .name = "imc", .num_counters = 4, .num_boxes = 12, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = SNR_IMC_MMIO_PMON_CTR0, .event_ctl = SNR_IMC_MMIO_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = SNR_IMC_MMIO_PMON_FIXED_CTR, .fixed_ctl = SNR_IMC_MMIO_PMON_FIXED_CTL,
    .box_ctl = SNR_IMC_MMIO_PMON_BOX_CTL, .msr_offset = SNR_IMC_MMIO_OFFSET, .mmio_map_size = SNR_IMC_MMIO_SIZE,
    .access = uncore_access::mmio, .event_descs = imc_events, .ops = &icx_imc_ops,
    .format_group = &uncore_srv_format_group,
};

// One box per controller, not per channel, with 1 + 2 + 2 counters. The 0x4000 bytes mapped from
// the window's start cover the last one at 0x22B0.
struct uncore_unit_type icx_uncore_imc_free_running = {
    .name = "imc_free_running", .num_counters = 5, .num_boxes = 4, .perf_ctr_bits = 48,
    .num_freerunning_types = 3, .mmio_map_size = SNR_IMC_MMIO_SIZE, .access = uncore_access::mmio,
    .event_descs = icx_imc_freerunning_events, .freerunning = icx_imc_freerunning, .ops = &imc_freerunning_ops,
    .format_group = &snb_uncore_imc_format_group,
};

// Counts the agents present by the bits set in two capability registers. Returns 0 without the
// function, and never more than ICX_CHA_MAX.
int icx_count_chabox(void) {
  struct pci_dev *dev = pci_get_device(0x8086, 0x345B, nullptr);
  u32 lo = 0, hi = 0;
  if (!dev) return 0;
  // CAPID6 and CAPID7: a bit per agent.
  if (pci_read_config_dword(dev, 0x9C, &lo)) lo = 0;
  // A failed read counts as no agents in that half; the other half still counts.
  if (pci_read_config_dword(dev, 0xA0, &hi)) hi = 0;
  pci_dev_put(dev);
  // With lo = 0xFFFFFFFF and hi = 0xF, for example, this gives 32 + 4 = 36 boxes.
  int n = (int)hweight64(((u64)hi << 32) | lo);
  // Boxes beyond the 40th would have no entry in icx_cha_offsets.
  return n < ICX_CHA_MAX ? n : ICX_CHA_MAX;
}

// Builds the list of MSR types for this machine. It has to run before the pmus are set up, since
// it settles the number of "cha" boxes.
int icx_uncore_cpu_init(void) {
  int n = 0;
  icx_msr_uncores[n++] = &icx_uncore_ubox;
  // No agent counted: the type is left out rather than registered with no box.
  int chas = icx_count_chabox();
  if (chas > 0) {
    // Changes the shared type itself, so its later users see the counted number and not the limit
    // of 40.
    icx_uncore_cha.num_boxes = chas;
    icx_msr_uncores[n++] = &icx_uncore_cha;
  }
  icx_msr_uncores[n++] = &icx_uncore_iio;
  icx_msr_uncores[n++] = &icx_uncore_irp;
  icx_msr_uncores[n++] = &icx_uncore_m2pcie;
  icx_msr_uncores[n++] = &icx_uncore_pcu;
  icx_msr_uncores[n++] = &icx_uncore_iio_free_running;
  // Ends the list at index 7, or at 6 when "cha" was left out.
  icx_msr_uncores[n] = nullptr;
  // Published only once the list is complete and ended.
  uncore_msr_uncores = icx_msr_uncores;
  return 0;
}

// The ubox device id is passed along because the bus-to-die map is built from that device.
int icx_uncore_pci_init(void) {
  return uncore_skx_pci_init(ICX_UBOX_DID, &icx_uncore_pci_driver, icx_uncore_pci_ids, icx_pci_uncores);
}

int icx_uncore_mmio_init(void) { return imc_mmio_init(icx_mmio_uncores); }

// ---- Snowridge ----------------------------------------------------------------------------------

struct uncore_unit_type snr_uncore_ubox = {
    .name = "ubox", .num_counters = 2, .num_boxes = 1, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = SNR_U_MSR_PMON_CTR0, .event_ctl = SNR_U_MSR_PMON_CTL0, .event_mask = U_RAW_EVENT_MASK,
    .fixed_ctr = SNR_U_MSR_PMON_UCLK_FIXED_CTR, .fixed_ctl = SNR_U_MSR_PMON_UCLK_FIXED_CTL,
    .access = uncore_access::msr, .event_descs = uncore_clockticks_events, .ops = &ivbep_uncore_msr_ops,
    .format_group = &uncore_srv_ubox_format_group,
};

// Six boxes in even steps of 0x10, so msr_offset replaces a table: box 5's control is at 0x1C00 +
// 0x50 = 0x1C50. No event is tied to particular counters.
struct uncore_unit_type snr_uncore_cha = {
    .name = "cha", .num_counters = 4, .num_boxes = 6, .perf_ctr_bits = 48,
    .perf_ctr = SNR_CHA_MSR_PMON_CTR0, .event_ctl = SNR_CHA_MSR_PMON_CTL0, .event_mask = CHA_RAW_EVENT_MASK,
    .event_mask_ext = SNR_CHA_UMASK_EXT, .box_ctl = SNR_CHA_MSR_PMON_BOX_CTL, .msr_offset = SNR_MSR_OFFSET,
    .num_shared_regs = 1, .access = uncore_access::msr, .ops = &ivbep_uncore_filter_msr_ops,
    .format_group = &snr_cha_format_group, .filter = &snr_cha_filter,
};

// The five boxes take 0x1E00 to 0x1E4F, and "m2pcie" follows directly at 0x1E50.
struct uncore_unit_type snr_uncore_iio = {
    .name = "iio", .num_counters = 4, .num_boxes = SNR_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = SNR_IIO_MSR_PMON_CTR0, .event_ctl = SNR_IIO_MSR_PMON_CTL0, .event_mask = IIO_RAW_EVENT_MASK,
    .box_ctl = SNR_IIO_MSR_PMON_BOX_CTL, .msr_offset = SNR_MSR_OFFSET, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .constraints = snr_iio_constraints, .format_group = &icx_iio_format_group,
};

// The free-running I/O clock at 0x1EAC lies inside this type's block of the same stack, past the
// two controls at 0x1EA8 and 0x1EA9.
struct uncore_unit_type snr_uncore_irp = {
    .name = "irp", .num_counters = 2, .num_boxes = SNR_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = SNR_IRP0_MSR_PMON_CTR0, .event_ctl = SNR_IRP0_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SNR_IRP0_MSR_PMON_BOX_CTL, .msr_offset = SNR_MSR_OFFSET, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .format_group = &uncore_srv_format_group,
};

struct uncore_unit_type snr_uncore_m2pcie = {
    .name = "m2pcie", .num_counters = 4, .num_boxes = SNR_IIO_BOXES, .perf_ctr_bits = 48,
    .perf_ctr = SNR_M2PCIE_MSR_PMON_CTR0, .event_ctl = SNR_M2PCIE_MSR_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .box_ctl = SNR_M2PCIE_MSR_PMON_BOX_CTL, .msr_offset = SNR_MSR_OFFSET, .access = uncore_access::msr,
    .ops = &ivbep_uncore_msr_ops, .format_group = &uncore_srv_format_group,
};

// Shares format and event mask with Icelake server; only the register addresses and thus the
// filter differ.
struct uncore_unit_type snr_uncore_pcu = {
    .name = "pcu", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = SNR_PCU_MSR_PMON_CTR0, .event_ctl = SNR_PCU_MSR_PMON_CTL0, .event_mask = PCU_RAW_EVENT_MASK,
    .box_ctl = SNR_PCU_MSR_PMON_BOX_CTL, .num_shared_regs = 1, .access = uncore_access::msr,
    .ops = &ivbep_uncore_filter_msr_ops, .format_group = &icx_pcu_format_group, .filter = &snr_pcu_filter,
};

// The aliases are those of Icelake server, which works because both tables list the clock first
// and the 8 ports second.
struct uncore_unit_type snr_uncore_iio_free_running = {
    .name = "iio_free_running", .num_counters = 9, .num_boxes = SNR_IIO_BOXES, .perf_ctr_bits = 48,
    .num_freerunning_types = 2, .access = uncore_access::msr, .event_descs = iio_freerunning_events,
    .freerunning = snr_iio_freerunning, .ops = &skx_iio_freerunning_ops,
    .format_group = &snb_uncore_imc_format_group,
};

struct uncore_unit_type snr_uncore_m2m = {
    .name = "m2m", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = SNR_M2M_PCI_PMON_CTR0, .event_ctl = SNR_M2M_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .event_mask_ext = M2M_UMASK_EXT, .box_ctl = SNR_M2M_PCI_PMON_BOX_CTL, .access = uncore_access::pci,
    .ops = &uncore_pci_offs8_ops, .format_group = &icx_m2m_format_group,
};

// Takes the "upi" unit-mask extension and format group, so a change to either affects this type
// too.
struct uncore_unit_type snr_uncore_pcie3 = {
    .name = "pcie3", .num_counters = 4, .num_boxes = 1, .perf_ctr_bits = 48,
    .perf_ctr = SNR_PCIE3_PCI_PMON_CTR0, .event_ctl = SNR_PCIE3_PCI_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .event_mask_ext = UPI_UMASK_EXT, .box_ctl = SNR_PCIE3_PCI_PMON_BOX_CTL, .access = uncore_access::pci,
    .ops = &uncore_pci_offs8_ops, .format_group = &icx_upi_format_group,
};

// Two boxes, the two channels of controller 0. Registers, events and mapping size are those of
// Icelake server.
struct uncore_unit_type snr_uncore_imc = {
    .name = "imc", .num_counters = 4, .num_boxes = 2, .perf_ctr_bits = 48, .fixed_ctr_bits = 48,
    .perf_ctr = SNR_IMC_MMIO_PMON_CTR0, .event_ctl = SNR_IMC_MMIO_PMON_CTL0, .event_mask = RAW_EVENT_MASK,
    .fixed_ctr = SNR_IMC_MMIO_PMON_FIXED_CTR, .fixed_ctl = SNR_IMC_MMIO_PMON_FIXED_CTL,
    .box_ctl = SNR_IMC_MMIO_PMON_BOX_CTL, .msr_offset = SNR_IMC_MMIO_OFFSET, .mmio_map_size = SNR_IMC_MMIO_SIZE,
    .access = uncore_access::mmio, .event_descs = imc_events, .ops = &snr_imc_ops,
    .format_group = &uncore_srv_format_group,
};

// Has 1 + 2 counters and no event aliases. The single box makes imc_window read controller 0's
// offset.
struct uncore_unit_type snr_uncore_imc_free_running = {
    .name = "imc_free_running", .num_counters = 3, .num_boxes = 1, .perf_ctr_bits = 48,
    .num_freerunning_types = 2, .mmio_map_size = SNR_IMC_MMIO_SIZE, .access = uncore_access::mmio,
    .freerunning = snr_imc_freerunning, .ops = &imc_freerunning_ops, .format_group = &snb_uncore_imc_format_group,
};

// Nothing to detect here: the list and every number of boxes are fixed.
int snr_uncore_cpu_init(void) {
  uncore_msr_uncores = snr_msr_uncores;
  return 0;
}

int snr_uncore_pci_init(void) {
  return uncore_skx_pci_init(SNR_UBOX_DID, &snr_uncore_pci_driver, snr_uncore_pci_ids, snr_pci_uncores);
}

// Fails with -ENODEV, like the Icelake-server set-up, when the memory controller's function is
// absent.
int snr_uncore_mmio_init(void) { return imc_mmio_init(snr_mmio_uncores); }
