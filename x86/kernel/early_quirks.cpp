// Early PCI quirks: before the PCI core exists and before the ACPI
// interrupt set-up reads the firmware's tables, bus 0 (and every bus
// behind its bridges) is walked with early configuration cycles and a
// small table of quirks runs against each function: timer-override fixes
// of NVIDIA and ATI chipsets, HyperTransport extended APIC ids, an HPET to
// disable, memory stolen by Intel integrated graphics, and a wireless card
// the firmware left running.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/printk.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/quirks.h"

// Walks the PCI buses depth-first from bus 0 and checks the functions it finds against a table of
// vendor, device and class matches, whose handlers patch device registers or set global flags. The
// graphics handler looks up the device id, computes first the size and then the base of the stolen
// block, and reserves it in the e820 table. Configuration and port accesses go through the
// chipset_io hooks. The Apple flag has to be set before the scan, and both the applied marks in
// the table and the recorded stolen range persist between scans.
struct resource intel_stolen_res = {0, 0, nullptr, IORESOURCE_MEM};
bool x86_machine_is_apple;

namespace {

constexpr u32 KiB = 1024, MiB = 1024 * 1024;

const chipset_quirk_access &io() { return chipset_io; }

void timer_override_hint(void) { printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n"); }

// ---- the timer-override quirks ----------------------------------------------------------------------

void nvidia_bugs(u8 bus, u8, u8) {
  if (bus != 0 || acpi_use_timer_override) return;
  // Boards with an HPET table have a correct override.
  if (io().acpi_table_present("HPET")) return;
  acpi_skip_timer_override = true;
  printk(KERN_INFO "Nvidia board detected. Ignoring ACPI timer override.\n");
  timer_override_hint();
}

// Unless acpi_use_timer_override is set, the two register updates happen for every revision; only
// the decision to skip the override depends on it. Revisions up to 0x81 skip it outright, later
// ones when bit 1 of the byte read through port 0xcd7 is clear.
void ati_sb4x0_bugs(u8 bus, u8 slot, u8 func) {
  if (acpi_use_timer_override) return;
  u8 b = io().read8(bus, slot, func, 0xac);
  io().write8(bus, slot, func, 0xac, (u8)(b & ~0x20));
  u32 d = io().read32(bus, slot, func, 0x70);
  io().write32(bus, slot, func, 0x70, d | (1u << 8));
  u32 revision = io().read32(bus, slot, func, 0x08) & 0xff;
  if (revision <= 0x81) {
    acpi_skip_timer_override = true;
  } else {
    io().port_out8(0x72, 0xcd6);
    if (!(io().port_in8(0xcd7) & 2)) acpi_skip_timer_override = true;
  }
  if (!acpi_skip_timer_override) return;
  printk(KERN_INFO "SB4X0 revision 0x%x\n", revision);
  printk(KERN_INFO "Ignoring ACPI timer override.\n");
  timer_override_hint();
}

// Revision 0x40 and up sets only the polarity flag, 0x39 to 0x3f changes nothing, and up to 0x38
// the override is skipped if bit 14 of register 0x64 is clear. The polarity flag is set even when
// acpi_use_timer_override is given, because that test comes after it.
void ati_sbx00_bugs(u8 bus, u8 slot, u8 func) {
  u32 revision = io().read32(bus, slot, func, 0x08) & 0xff;
  if (revision & 0xc0) acpi_irq0_pin2_polarity_fix = true;
  if (revision > 0x38 || acpi_use_timer_override) return;
  if (!(io().read32(bus, slot, func, 0x64) & (1u << 14))) acpi_skip_timer_override = true;
  if (!acpi_skip_timer_override) return;
  printk(KERN_INFO "SB600 revision 0x%x\n", revision);
  printk(KERN_INFO "Ignoring ACPI timer override.\n");
  timer_override_hint();
}

// ---- other chipsets -------------------------------------------------------------------------------

void hypertransport_ext_apic(u8 bus, u8 slot, u8 func) {
  // Bit 18 shows that extended ids are in use and bit 17 that interrupts are broadcast to them;
  // only the combination of 18 set and 17 clear is repaired.
  u32 v = io().read32(bus, slot, func, 0x68);
  if (!(v & (1u << 18))) return;
  printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
  if (v & (1u << 17)) return;
  printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
  printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
  io().write32(bus, slot, func, 0x68, v | (1u << 17));
}

void intel_remapping_check(u8 bus, u8 slot, u8 func) {
  (void)io().read16(bus, slot, func, 0x02);
  (void)io().read8(bus, slot, func, 0x08);
}

void intel_hpet_unreliable(u8, u8, u8) {
  hpet_disabled = true;
  printk(KERN_INFO "x86/hpet: Will disable the HPET for this platform because it's not reliable\n");
}

// Powers the card up first, because its memory registers do not answer in a low-power state, then
// maps 16 KiB from BAR 0 and pulses the reset register. Failure to power up or to map is logged
// and ends the quirk.
void apple_airport_reset(u8 bus, u8 slot, u8 func) {
  if (!x86_machine_is_apple) return;
  u16 pmcsr = io().read16(bus, slot, func, 0x44);
  // The low two bits hold the power state, 0 being full power. After clearing them the code waits
  // 10 ms and reads them back, since the card may not have followed.
  if (pmcsr & 3) {
    io().write16(bus, slot, func, 0x44, (u16)(pmcsr & ~3u));
    for (int i = 0; i < 10; i++) __udelay(1000);
    pmcsr = io().read16(bus, slot, func, 0x44);
    if (pmcsr & 3) {
      printk(KERN_ERR "pci 0000:%02x:%02x.%d: Cannot power up Apple AirPort card\n", bus, slot, func);
      return;
    }
  }
  u64 addr = io().read32(bus, slot, func, 0x10) & 0xfffffff0u;
  (void)io().read32(bus, slot, func, 0x14);
  auto *mmio = (volatile u8 *)io().early_map(addr, 0x4000);
  if (!mmio) {
    printk(KERN_ERR "pci 0000:%02x:%02x.%d: Cannot iomap Apple AirPort card\n", bus, slot, func);
    return;
  }
  printk(KERN_INFO "Resetting Apple AirPort card (left enabled by EFI)\n");
  // Waits at most 30 times 10 microseconds for the register to read zero, and resets the card even
  // if it never does.
  for (int i = 0; i < 30 && readl(mmio + 0x1804); i++) __udelay(10);
  // The read after each write forces the posted write out to the card, so the delay that follows
  // starts once it has arrived.
  writel(1, mmio + 0x1800);
  (void)readl(mmio + 0x1800);
  __udelay(1);
  writel(0, mmio + 0x1800);
  (void)readl(mmio + 0x1800);
  __udelay(10);
  io().early_unmap((void *)mmio, 0x4000);
}

// ---- Intel graphics stolen memory -----------------------------------------------------------------

struct gfx_fn {
  u8 bus, slot, func;
};

u16 host_word(u8 off) { return io().read16(0, 0, 0, off); }
u8 host_byte(u8 off) { return io().read8(0, 0, 0, off); }

u64 unknown_gmch(u16 gmch) {
  printk(KERN_WARNING "Unknown GMCH_CTRL value: %x!\n", gmch);
  return 0;
}

u64 size_s1(gfx_fn) {
  u16 gmch = host_word(0x52);
  switch (gmch & 0x70) {
    // This is a known setting for no stolen memory, so it returns 0 without the warning.
    case 0x10: return 0;
    case 0x20: return 512 * KiB;
    case 0x30: return 1 * MiB;
    case 0x40: return 8 * MiB;
    default: return unknown_gmch(gmch);
  }
}

u64 size_s2(gfx_fn) {
  static const u16 mib[16] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352, 0, 0};
  u16 gmch = host_word(0x52);
  unsigned int field = (gmch >> 4) & 0xf;
  // Fields 0, 14 and 15 have no size and are reported as unknown. A gmch of 0x0030 gives field 3,
  // hence 8 MiB.
  if (!mib[field]) return unknown_gmch(gmch);
  return (u64)mib[field] * MiB;
}

u16 gfx_word(gfx_fn d, u8 off) { return io().read16(d.bus, d.slot, d.func, off); }

u64 size_s3(gfx_fn d) { return (u64)((gfx_word(d, 0x50) >> 3) & 0x1f) * 32 * MiB; }
// The cast comes first because 0xff * 32 MiB is 8160 MiB and would overflow 32 bits.
u64 size_s4(gfx_fn d) { return (u64)((gfx_word(d, 0x50) >> 8) & 0xff) * 32 * MiB; }
// Fields above 0x10 switch to 4 MiB steps in two runs: 0x11 to 0x16 give 8 to 28 MiB, and 0x17 to
// 0x1f give 36 to 68 MiB.
u64 size_s5(gfx_fn d) {
  u64 n = (gfx_word(d, 0x50) >> 3) & 0x1f;
  if (n <= 0x10) return n * 32 * MiB;
  if (n <= 0x16) return (n - 0x0f) * 4 * MiB;
  return (n - 0x0e) * 4 * MiB;
}
// Up to 0xef the field counts 32 MiB units; from 0xf0 it counts 4 MiB units starting again at one,
// so 0xf0 is 4 MiB and 0xff is 64 MiB.
u64 size_s6(gfx_fn d) {
  u64 n = (gfx_word(d, 0x50) >> 8) & 0xff;
  if (n <= 0xef) return n * 32 * MiB;
  return (n - 0xef) * 4 * MiB;
}

// The TSEG size from the ESMRAMC byte at 0x9e of the host bridge.
u64 tseg_size(void) {
  u8 esmramc = host_byte(0x9e);
  if (!(esmramc & 1)) return 0;
  switch (esmramc & 6) {
    case 4: return 512 * KiB;
    case 6: return 1 * MiB;
    default:
      printk(KERN_WARNING "Unknown ESMRAMC value: %x!\n", esmramc);
      return 0;
  }
}

// A block that would start below 0 gives no base.
u64 below(u64 top, u64 size, u64 gap) { return top >= size + gap ? top - size - gap : 0; }

// The stolen block lies directly under the TSEG, which ends at the top of memory. With 0x10 in
// register 0x63 the top is 512 MiB; 8 MiB stolen and a 512 KiB TSEG put the base at 0x1f780000.
u64 base_b1(gfx_fn, u64 size) {
  u64 top = (u64)host_byte(0x63) * 32 * MiB;
  u8 esmramc = host_byte(0x91);
  u64 segment = (esmramc & 1) ? ((esmramc & 2) ? 1 * MiB : 512 * KiB) : 0;
  return below(top, size, segment);
}
u64 base_b2(gfx_fn, u64 size) { return below((u64)host_byte(0x63) * 32 * MiB, size, tseg_size()); }
u64 base_b3(gfx_fn, u64 size) {
  u64 top = (u64)io().read8(0, 0, 1, 0x43) * 32 * MiB;
  return below(top, size, (host_byte(0x61) & 1) ? 1 * MiB : 0);
}
// Here the register gives an address below the TSEG in 64 KiB units, so the TSEG is added rather
// than subtracted and the block's size is not needed.
u64 base_b4(gfx_fn, u64) { return (u64)host_word(0xc4) * 64 * KiB + tseg_size(); }
u64 base_b5(gfx_fn d, u64) { return io().read32(d.bus, d.slot, d.func, 0x5c) & 0xfff00000u; }
u64 base_b6(gfx_fn d, u64) {
  u32 low = io().read32(d.bus, d.slot, d.func, 0xc0);
  (void)io().read32(d.bus, d.slot, d.func, 0xc4);
  return low & 0xfff00000u;
}

struct gfx_method {
  u64 (*size)(gfx_fn d);
  u64 (*base)(gfx_fn d, u64 size);
};
// Indexed by gfx_id::method, so the order of the rows matters. The headings in gfx_ids count
// methods from 1 but the stored index counts from 0: method 5 there is row 4 here, size_s2 with
// base_b5.
const gfx_method gfx_methods[10] = {
    {size_s1, base_b1}, {size_s1, base_b2}, {size_s2, base_b3}, {size_s2, base_b4}, {size_s2, base_b5},
    {size_s3, base_b5}, {size_s4, base_b5}, {size_s5, base_b5}, {size_s6, base_b5}, {size_s6, base_b6},
};

struct gfx_id {
  u16 device;
  u8 method;
};
const gfx_id gfx_ids[] = {
// method 1: S1, B1
    {0x3577, 0},
// method 2: S1, B2
    {0x2562, 1},
// method 3: S2, B3
    {0x3582, 2}, {0x358e, 2},
// method 4: S2, B4
    {0x2572, 3},
// method 5: S2, B5
    {0x2582, 4}, {0x258a, 4}, {0x2592, 4}, {0x2772, 4}, {0x27a2, 4}, {0x27ae, 4}, {0xa001, 4}, {0xa011, 4},
    {0x2972, 4}, {0x2982, 4}, {0x2992, 4}, {0x29a2, 4}, {0x29b2, 4}, {0x29c2, 4}, {0x29d2, 4}, {0x2a02, 4},
    {0x2a12, 4}, {0x2a42, 4}, {0x2e02, 4}, {0x2e12, 4}, {0x2e22, 4}, {0x2e32, 4}, {0x2e42, 4}, {0x2e92, 4},
    {0x0042, 4}, {0x0046, 4},
// method 6: S3, B5
    {0x0f30, 5}, {0x0f31, 5}, {0x0f32, 5}, {0x0f33, 5}, {0x0102, 5}, {0x010a, 5}, {0x0112, 5}, {0x0122, 5},
    {0x0106, 5}, {0x0116, 5}, {0x0126, 5}, {0x0156, 5}, {0x0166, 5}, {0x0152, 5}, {0x015a, 5}, {0x0162, 5},
    {0x016a, 5}, {0x0a02, 5}, {0x0a0a, 5}, {0x0a0b, 5}, {0x0a06, 5}, {0x0a0e, 5}, {0x0402, 5}, {0x040a, 5},
    {0x040b, 5}, {0x040e, 5}, {0x0c02, 5}, {0x0c0a, 5}, {0x0c0b, 5}, {0x0c0e, 5}, {0x0d02, 5}, {0x0d0a, 5},
    {0x0d0b, 5}, {0x0d0e, 5}, {0x0406, 5}, {0x0c06, 5}, {0x0d06, 5}, {0x0a12, 5}, {0x0a1a, 5}, {0x0a1b, 5},
    {0x0a16, 5}, {0x0a1e, 5}, {0x0412, 5}, {0x041a, 5}, {0x041b, 5}, {0x041e, 5}, {0x0c12, 5}, {0x0c1a, 5},
    {0x0c1b, 5}, {0x0c1e, 5}, {0x0d12, 5}, {0x0d1a, 5}, {0x0d1b, 5}, {0x0d1e, 5}, {0x0416, 5}, {0x0426, 5},
    {0x0c16, 5}, {0x0d16, 5}, {0x0a22, 5}, {0x0a2a, 5}, {0x0a2b, 5}, {0x0a26, 5}, {0x0a2e, 5}, {0x0422, 5},
    {0x042a, 5}, {0x042b, 5}, {0x042e, 5}, {0x0c22, 5}, {0x0c2a, 5}, {0x0c2b, 5}, {0x0c2e, 5}, {0x0d22, 5},
    {0x0d2a, 5}, {0x0d2b, 5}, {0x0d2e, 5}, {0x0c26, 5}, {0x0d26, 5},
// method 7: S4, B5
    {0x1606, 6}, {0x160b, 6}, {0x160e, 6}, {0x1602, 6}, {0x160a, 6}, {0x160d, 6}, {0x1616, 6}, {0x161b, 6},
    {0x161e, 6}, {0x1612, 6}, {0x161a, 6}, {0x161d, 6}, {0x1626, 6}, {0x162b, 6}, {0x162e, 6}, {0x1622, 6},
    {0x162a, 6}, {0x162d, 6}, {0x1636, 6}, {0x163b, 6}, {0x163e, 6}, {0x1632, 6}, {0x163a, 6}, {0x163d, 6},
// method 8: S5, B5
    {0x22b0, 7}, {0x22b1, 7}, {0x22b2, 7}, {0x22b3, 7},
// method 9: S6, B5
    {0x1906, 8}, {0x190e, 8}, {0x1902, 8}, {0x190b, 8}, {0x190a, 8}, {0x1916, 8}, {0x1921, 8}, {0x191e, 8},
    {0x1912, 8}, {0x191b, 8}, {0x191a, 8}, {0x191d, 8}, {0x1926, 8}, {0x1923, 8}, {0x1927, 8}, {0x192b, 8},
    {0x192d, 8}, {0x1932, 8}, {0x193b, 8}, {0x193d, 8}, {0x192a, 8}, {0x193a, 8}, {0x0a84, 8}, {0x1a84, 8},
    {0x1a85, 8}, {0x5a84, 8}, {0x5a85, 8}, {0x5906, 8}, {0x5913, 8}, {0x590e, 8}, {0x5915, 8}, {0x5902, 8},
    {0x5908, 8}, {0x590b, 8}, {0x590a, 8}, {0x5916, 8}, {0x5921, 8}, {0x591e, 8}, {0x5917, 8}, {0x5912, 8},
    {0x591b, 8}, {0x591a, 8}, {0x591d, 8}, {0x5926, 8}, {0x5923, 8}, {0x5927, 8}, {0x593b, 8}, {0x591c, 8},
    {0x87c0, 8}, {0x3e90, 8}, {0x3e93, 8}, {0x3e99, 8}, {0x3e91, 8}, {0x3e92, 8}, {0x3e96, 8}, {0x3e98, 8},
    {0x3e9a, 8}, {0x3e9c, 8}, {0x3e9b, 8}, {0x3e94, 8}, {0x3ea9, 8}, {0x3ea5, 8}, {0x3ea6, 8}, {0x3ea7, 8},
    {0x3ea8, 8}, {0x3ea1, 8}, {0x3ea4, 8}, {0x3ea0, 8}, {0x3ea3, 8}, {0x3ea2, 8}, {0x87ca, 8}, {0x9ba5, 8},
    {0x9ba8, 8}, {0x9ba4, 8}, {0x9ba2, 8}, {0x9bc5, 8}, {0x9bc8, 8}, {0x9bc4, 8}, {0x9bc2, 8}, {0x9bc6, 8},
    {0x9be6, 8}, {0x9bf6, 8}, {0x9b21, 8}, {0x9baa, 8}, {0x9bac, 8}, {0x9b41, 8}, {0x9bca, 8}, {0x9bcc, 8},
    {0x3184, 8}, {0x3185, 8}, {0x5a54, 8}, {0x5a5c, 8}, {0x5a44, 8}, {0x5a4c, 8}, {0x5a51, 8}, {0x5a59, 8},
    {0x5a41, 8}, {0x5a49, 8}, {0x5a52, 8}, {0x5a5a, 8}, {0x5a42, 8}, {0x5a4a, 8}, {0x5a50, 8}, {0x5a40, 8},
// method 10: S6, B6
    {0x8a50, 9}, {0x8a5c, 9}, {0x8a59, 9}, {0x8a58, 9}, {0x8a52, 9}, {0x8a5a, 9}, {0x8a5b, 9}, {0x8a57, 9},
    {0x8a56, 9}, {0x8a71, 9}, {0x8a70, 9}, {0x8a53, 9}, {0x8a54, 9}, {0x8a51, 9}, {0x8a5d, 9}, {0x4500, 9},
    {0x4571, 9}, {0x4551, 9}, {0x4541, 9}, {0x4e71, 9}, {0x4557, 9}, {0x4555, 9}, {0x4e61, 9}, {0x4e57, 9},
    {0x4e55, 9}, {0x4e51, 9}, {0x9a60, 9}, {0x9a68, 9}, {0x9a70, 9}, {0x9a40, 9}, {0x9a49, 9}, {0x9a59, 9},
    {0x9a78, 9}, {0x9ac0, 9}, {0x9ac9, 9}, {0x9ad9, 9}, {0x9af8, 9}, {0x4c80, 9}, {0x4c8a, 9}, {0x4c8b, 9},
    {0x4c8c, 9}, {0x4c90, 9}, {0x4c9a, 9},
};
static_assert(ARRAY_SIZE(gfx_ids) == 283);

void intel_graphics_stolen(u8 bus, u8 slot, u8 func) {
  // A non-zero end means a block has already been recorded, and a second graphics function must
  // not reserve another.
  if (intel_stolen_res.end) return;
  u16 device = io().read16(bus, slot, func, 0x02);
  for (const gfx_id &id : gfx_ids) {
    if (id.device != device) continue;
    const gfx_method &m = gfx_methods[id.method];
    gfx_fn d = {bus, slot, func};
    u64 size = m.size(d);
    if (!size) return;
    u64 base = m.base(d, size);
    if (!base) return;
    // A block that does not end below 4 GiB cannot be described here.
    if (base + size > (1ull << 32)) return;
    intel_stolen_res.start = (resource_size_t)base;
    // The end is inclusive: base 0x7c000000 with 64 MiB ends at 0x7fffffff. A block reaching
    // exactly 4 GiB therefore still fits, with end 0xffffffff.
    intel_stolen_res.end = (resource_size_t)(base + size - 1);
    printk(KERN_INFO "Reserving Intel graphics memory at %pR\n", &intel_stolen_res);
    e820__append_range(base, size, E820_TYPE_RESERVED);
    // The appended range can overlap an entry that is already there, such as RAM, and sanitizing
    // resolves that.
    e820__sanitize_table(e820_table_current);
    return;
  }
}

// ---- the table and the walk -----------------------------------------------------------------------

constexpr u32 ANY = 0xffffffffu;
enum : u32 { QFLAG_APPLY_ONCE = 1, QFLAG_APPLIED = 2 };

// A row matches when vendor and device are equal or ANY and the class agrees in the bits of
// cls_mask. With ANY as mask the whole class must be equal; a mask of 0x0006 compares just bits 1
// and 2.
struct early_quirk {
  u32 vendor, device;
  u32 cls, cls_mask;
  u32 flags;
  void (*handler)(u8 bus, u8 slot, u8 func);  // null: nothing in this configuration
};

early_quirk early_quirk_table[] = {
    {0x10de, ANY, 0x0604, ANY, QFLAG_APPLY_ONCE, nvidia_bugs},
    {0x1106, ANY, 0x0604, ANY, QFLAG_APPLY_ONCE, nullptr},
    {0x1022, 0x1100, 0x0600, ANY, 0, hypertransport_ext_apic},
    {0x1002, 0x4372, 0x0c05, ANY, 0, ati_sb4x0_bugs},
    {0x1002, 0x4385, 0x0c05, ANY, 0, ati_sbx00_bugs},
    {0x8086, 0x3403, 0x0600, 0x0006, 0, intel_remapping_check},
    {0x8086, 0x3405, 0x0600, 0x0006, 0, intel_remapping_check},
    {0x8086, 0x3406, 0x0600, 0x0006, 0, intel_remapping_check},
    {0x8086, ANY, 0x0300, ANY, 0, intel_graphics_stolen},
    {0x8086, 0x0f00, 0x0600, ANY, 0, intel_hpet_unreliable},
    {0x14e4, 0x4331, 0x0280, ANY, 0, apple_airport_reset},
};

void run_quirks(u8 bus, u8 slot, u8 func, u16 cls) {
  u16 vendor = io().read16(bus, slot, func, 0x00);
  u16 device = io().read16(bus, slot, func, 0x02);
  for (early_quirk &q : early_quirk_table) {
    if (q.vendor != ANY && q.vendor != vendor) continue;
    if (q.device != ANY && q.device != device) continue;
    if ((cls ^ q.cls) & q.cls_mask) continue;
    bool used = (q.flags & QFLAG_APPLY_ONCE) && (q.flags & QFLAG_APPLIED);
    if (!used && q.handler) q.handler(bus, slot, func);
    // Set for every matching row, even if its handler is null or returned early, but consulted
    // only for QFLAG_APPLY_ONCE rows.
    q.flags |= QFLAG_APPLIED;
  }
}

// Bus numbers only grow along the walk (a bridge is followed only to a
// higher secondary bus), so it ends.
void scan_bus(u8 bus) {
  for (u8 slot = 0; slot < 32; slot++) {
    for (u8 func = 0; func < 8; func++) {
      u16 cls = io().read16(bus, slot, func, 0x0a);
      // An absent function reads as all ones, which ends the slot.
      if (cls == 0xffff) break;
      run_quirks(bus, slot, func, cls);
      u8 type = io().read8(bus, slot, func, 0x0e);
      // Header type 1 is a PCI-to-PCI bridge, and the byte at 0x19 is its secondary bus number.
      // The bridge's own quirks have run by now, before those of the devices behind it.
      if ((type & 0x7f) == 1) {
        u8 secondary = io().read8(bus, slot, func, 0x19);
        if (secondary > bus) scan_bus(secondary);
      }
      // Bit 7 of the header type marks a multi-function device; without it functions 1 to 7 are
      // not probed, since a single-function device may answer for them too.
      if (!(type & 0x80)) break;
    }
  }
}

}  // namespace

// Lets apply-once rows run again on the next scan. It does not clear intel_stolen_res, so a
// recorded graphics block still prevents a second reservation.
void early_quirks_reset(void) {
  for (early_quirk &q : early_quirk_table) q.flags &= ~QFLAG_APPLIED;
}

void early_quirks_scan(void) { scan_bus(0); }

void __init early_quirks_run(void) {
  x86_machine_is_apple = dmi_match(DMI_SYS_VENDOR, "Apple Inc.") || dmi_match(DMI_SYS_VENDOR, "Apple Computer, Inc.");
  if (!early_config_allowed()) return;
  early_quirks_scan();
}
