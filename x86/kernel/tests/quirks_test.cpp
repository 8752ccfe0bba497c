// Chipset fixups and early quirks against a made-up machine: HPET
// force-enable on each chipset family (already enabled, enabled by the
// fixup, refused without "hpet=force", left alone when the address is
// known) and its re-enable on resume, the VIA DAC limit, the AMD scrub
// settings; the early walk's apply-once entries and bridges, the timer
// override and polarity flags, extended APIC ids, stolen graphics memory
// and the wireless-card reset.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/quirks.h"
#include "../../../drivers/pci/tests/fake_pci.h"

namespace {

// Builds a small made-up PCI machine for each case, runs the PCI scan or the early quirk walk over
// it, and compares the flags, registers and log lines that result. Configuration accesses reach
// the functions added to fk, while ports and mappings reach the arrays below; fake_io ties both to
// the quirks. Constructing a machine_state installs that table and resets the shared state, so a
// loop pass constructs one before it adds functions or sets flags. Its destructor then puts the
// globals back for the next pass.
struct fake_pci fk;

// The machine seen through the quirks' accessors: configuration cycles
// reach the made-up functions, ports and mappings reach small arrays.
u8 ports[0x10000];
// Register file behind an index and data port pair: a write to 0xcd6 sets pm_index, and 0xcd7 then
// reads or writes that entry. Layouts may also fill an entry directly, without going through the
// ports.
u8 pm_regs[256];
u8 pm_index;
// When false, out8 drops bit 0 of what is written to pm_regs, so a fixup that reads its setting
// back finds that it did not take.
bool pm_bit0_sticks;
// Each mapping starts here whatever address was asked for, so a test reaches a register by its
// offset in the block. The offsets used, 0x1800 and 0x3404, fit in the 0x4000 bytes.
u8 mmio[0x4000] __aligned(16);
// The difference maps - unmaps is the number of mappings still held.
int maps, unmaps;
bool hpet_table;

fake_fn *fn_at(u8 bus, u8 slot, u8 func) { return fake_fn_find(&fk, bus, (u8)PCI_DEVFN(slot, func)); }
// Returns the whole dword that holds off, ignoring its low two bits; r16 and r8 shift out the part
// they want. An absent function reads as all ones, as an empty slot does on a real PCI bus.
u32 cfg_read(u8 bus, u8 slot, u8 func, u8 off) {
  fake_fn *fn = fn_at(bus, slot, func);
  return fn && fn->present ? fn->cfg[off / 4] : 0xffffffffu;
}
// Merges a write of one, two or four bytes into its dword, changing only the bits that wmask
// allows. A register whose mask is 0 keeps its value, which is how a case plays a chipset that
// refuses a setting. A write to a function that was not added is dropped.
void cfg_write(u8 bus, u8 slot, u8 func, u8 off, u32 v, u32 size_mask) {
  fake_fn *fn = fn_at(bus, slot, func);
  if (!fn) return;
  int shift = (off & 3) * 8;
  // For a byte write of 0xab at offset 0x41, shift is 8 and the mask starts as 0xff00; with those
  // bits writable, bits 8-15 become 0xab and the other three bytes stay.
  u32 m = (size_mask << shift) & fn->wmask[off / 4];
  fn->cfg[off / 4] = (fn->cfg[off / 4] & ~m) | ((v << shift) & m);
}
u32 r32(u8 b, u8 s, u8 f, u8 o) { return cfg_read(b, s, f, o); }
// Bit 1 of the offset picks the half: 0x52 shifts the dword at 0x50 right by 16. Bit 0 is ignored,
// so callers must pass an even offset to get the word they name.
u16 r16(u8 b, u8 s, u8 f, u8 o) { return (u16)(cfg_read(b, s, f, o) >> ((o & 2) * 8)); }
u8 r8(u8 b, u8 s, u8 f, u8 o) { return (u8)(cfg_read(b, s, f, o) >> ((o & 3) * 8)); }
void w32(u8 b, u8 s, u8 f, u8 o, u32 v) { cfg_write(b, s, f, o, v, 0xffffffffu); }
void w16(u8 b, u8 s, u8 f, u8 o, u16 v) { cfg_write(b, s, f, o, v, 0xffff); }
void w8(u8 b, u8 s, u8 f, u8 o, u8 v) { cfg_write(b, s, f, o, v, 0xff); }
u8 in8(u16 port) { return port == 0xcd7 ? pm_regs[pm_index] : ports[port]; }
void out8(u8 v, u16 port) {
  if (port == 0xcd6) {
    pm_index = v;
  } else if (port == 0xcd7) {
    pm_regs[pm_index] = pm_bit0_sticks ? v : (u8)(v & ~1);
  } else {
    ports[port] = v;
  }
}
// Fills both the early and the ordinary mapping slot of fake_io, so maps counts the two kinds
// together; the two unmap functions share one counter in the same way.
void *map(u64, unsigned long) {
  maps++;
  return mmio;
}
void early_unmap(void *, unsigned long) { unmaps++; }
void unmap(void *) { unmaps++; }
// Only the HPET signature can be found, and only while hpet_table is set; a lookup of another
// table fails.
bool table_present(const char *sig) { return !strcmp(sig, "HPET") && hpet_table; }

// Filled by position, so the entries must stay in the field order of chipset_quirk_access.
const chipset_quirk_access fake_io = {r32, r16, r8, w32, w16, w8, in8, out8, map, early_unmap, map, unmap,
                                      table_present};

// The state the quirks change, saved and put back around each case.
struct machine_state {
  // These initializers run before the constructor's body, so they hold the values from before it
  // clears the globals.
  u64 hpet_base = hpet_base_address;
  bool force = hpet_force, disabled = hpet_disabled;
  bool use = acpi_use_timer_override, skip = acpi_skip_timer_override, pin2 = acpi_irq0_pin2_polarity_fix;
  bool apple = x86_machine_is_apple, no_msi = hpet_no_msi_channels, usedac = iommu_usedac;
  struct resource stolen = intel_stolen_res;
  // Gives the state most cases start from. hpet_disabled, x86_machine_is_apple,
  // hpet_no_msi_channels and iommu_usedac are saved but get no starting value here, so a case that
  // depends on one must set it after construction.
  machine_state() {
    chipset_io = fake_io;
    memset(ports, 0, sizeof(ports));
    memset(pm_regs, 0, sizeof(pm_regs));
    memset(mmio, 0, sizeof(mmio));
    pm_bit0_sticks = true;
    maps = unmaps = 0;
    hpet_table = true;
    hpet_base_address = 0;
    hpet_force = false;
    acpi_use_timer_override = acpi_skip_timer_override = acpi_irq0_pin2_polarity_fix = false;
    intel_stolen_res.start = intel_stolen_res.end = 0;
    // Forgets which apply-once entries have run; otherwise an entry used up by one case would stay
    // silent in the next.
    early_quirks_reset();
    fake_pci_begin(&fk);
  }
  ~machine_state() {
    // The reference on the recorded device is dropped while the made-up bus still exists;
    // fake_pci_end comes only afterwards.
    if (hpet_forced_dev) pci_dev_put(hpet_forced_dev);
    hpet_forced_dev = nullptr;
    // The forced-HPET results are cleared, not restored, so the next case starts with no recorded
    // base or kind.
    hpet_forced_base = 0;
    hpet_forced_kind = HPET_FORCE_NONE;
    // The window points into mmio, so forgetting the pointer is enough; the next constructor
    // zeroes the mapping counters.
    ich_rcba_window = nullptr;
    fake_pci_end(&fk);
    chipset_io = chipset_machine_io;
    hpet_base_address = hpet_base;
    hpet_force = force;
    hpet_disabled = disabled;
    acpi_use_timer_override = use;
    acpi_skip_timer_override = skip;
    acpi_irq0_pin2_polarity_fix = pin2;
    x86_machine_is_apple = apple;
    hpet_no_msi_channels = no_msi;
    iommu_usedac = usedac;
    intel_stolen_res = stolen;
    early_quirks_reset();
  }
};

constexpr u8 SLOT = 3;  // where the chipset function of a case sits

// ---- HPET force-enable ----------------------------------------------------------------------------

struct force_case {
  const char *what;
  u16 vendor, device;
  u8 revision;
  bool known_address, force;
  // An offset of 0 means the case has no configuration register to prepare.
  u32 reg_off, reg_val, reg_wmask;  // the chipset register and its writable bits
  u32 rcba_reg;                     // ICH: the HPET configuration word in the register block
  bool pm_sticks;
  u32 want_base;
  // Records which fixup did the enabling. A timer that was already on gives a base but leaves the
  // kind at HPET_FORCE_NONE, since resume then has nothing to put back.
  hpet_force_kind want_kind;
  // The device is kept where resume has to write its configuration space again. The newer ICH
  // works through the mapped register block instead, so its row expects a kind but no device.
  bool want_dev, want_hint;
};

void t_force_enable(struct ktest *t) {
  // In the newer ICH rows, bit 7 of the HPET word is the enable and the low bits select the
  // address: 0x82 is on with select 2, giving 0xfed02000, while 0x01 needs the fixup and gives
  // 0xfed01000. The old ICH has its enable in bit 17 and the select from bit 15, so select 3 gives
  // 0xfed03000. When the fixup enables an old ICH it also resets the select: 2 << 15 ends at
  // 0xfed00000.
  static const force_case cases[] = {
      {"ICH already enabled, select 2", 0x8086, 0x27b8, 1, false, false, 0xf0, 0xfed1c001, 0, 0x82, true,
       0xfed02000, HPET_FORCE_NONE, false, false},
      {"ICH enabled by the fixup", 0x8086, 0x2916, 1, false, false, 0xf0, 0xfed1c001, 0, 0x01, true, 0xfed01000,
       HPET_FORCE_ICH, false, false},
      {"ICH without a register block", 0x8086, 0x2640, 1, false, false, 0xf0, 0x00003fff, 0, 0x01, true, 0,
       HPET_FORCE_NONE, false, false},
      {"ICH, the firmware's address known", 0x8086, 0x27b8, 1, true, false, 0xf0, 0xfed1c001, 0, 0x01, true, 0,
       HPET_FORCE_NONE, false, false},
      {"old ICH already enabled", 0x8086, 0x24d0, 1, false, false, 0xd0, (1u << 17) | (3u << 15), 0, 0, true,
       0xfed03000, HPET_FORCE_NONE, false, false},
      {"old ICH enabled by the fixup", 0x8086, 0x24dc, 1, false, false, 0xd0, 2u << 15, 7u << 15, 0, true,
       0xfed00000, HPET_FORCE_OLD_ICH, true, false},
      {"old ICH refusing the enable", 0x8086, 0x24dc, 1, false, false, 0xd0, 0, 0, 0, true, 0, HPET_FORCE_NONE,
       false, false},
      {"old ICH asked for, not forced", 0x8086, 0x2480, 1, false, false, 0xd0, 0, 7u << 15, 0, true, 0,
       HPET_FORCE_NONE, false, false},
      {"old ICH asked for, forced", 0x8086, 0x25a1, 1, false, true, 0xd0, 0, 7u << 15, 0, true, 0xfed00000,
       HPET_FORCE_OLD_ICH, true, false},
      {"fixed address", 0x8086, 0x8183, 1, false, false, 0, 0, 0, 0, true, 0xfed00000, HPET_FORCE_NONE, false,
       false},
      {"VIA without hpet=force", 0x1106, 0x3227, 1, false, false, 0x68, 0, 0xffffffff, 0, true, 0,
       HPET_FORCE_NONE, false, true},
      {"VIA forced", 0x1106, 0x8324, 1, false, true, 0x68, 0, 0xffffffff, 0, true, 0xfed00000, HPET_FORCE_VIA,
       true, false},
      {"VIA already enabled", 0x1106, 0x3177, 1, false, true, 0x68, 0xfed01080, 0, 0, true, 0xfed01000,
       HPET_FORCE_NONE, false, false},
      {"nVidia without hpet=force", 0x10de, 0x0360, 1, false, false, 0x44, 0, 0xffffffff, 0, true, 0,
       HPET_FORCE_NONE, false, true},
      {"nVidia forced", 0x10de, 0x0051, 1, false, true, 0x44, 0, 0xffffffff, 0, true, 0xfed00000,
       HPET_FORCE_NVIDIA, true, false},
      {"ATI SB4x0 revision 0x81", 0x1002, 0x4372, 0x81, false, true, 0x64, 0, 0xffffffff, 0, true, 0,
       HPET_FORCE_NONE, false, false},
      {"ATI SB4x0 revision 0x82", 0x1002, 0x4372, 0x82, false, true, 0x64, 0, 0xffffffff, 0, true, 0xfed00000,
       HPET_FORCE_ATI, true, false},
      {"ATI SB4x0, power bit not sticking", 0x1002, 0x4372, 0x82, false, true, 0x64, 0, 0xffffffff, 0, false, 0,
       HPET_FORCE_NONE, false, false},
      {"ATI SB4x0, bit 10 not sticking", 0x1002, 0x4372, 0x82, false, true, 0x64, 0, 0, 0, true, 0,
       HPET_FORCE_NONE, false, false},
  };
  for (const force_case &c : cases) {
    ktest_note("%s", c.what);
    machine_state m;
    fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(SLOT, 0), c.vendor, c.device, 0x060100, 0);
    KT_ASSERT_TRUE(t, fn != nullptr);
    // The revision must be in place before the scan, because the ATI fixup decides by it: 0x81 is
    // refused and 0x82 accepted.
    fake_poke(fn, 0x08, 1, c.revision);
    if (c.reg_off) {
      // The starting value goes in before the mask that limits what the fixup's own writes can
      // change.
      fake_write32(fn, c.reg_off, c.reg_val);
      fake_set_wmask(fn, c.reg_off, c.reg_wmask);
    }
    fake_set_wmask(fn, 0x14, 0xfffffff0u);  // the ATI address register
    *(u32 *)(mmio + 0x3404) = c.rcba_reg;
    pm_bit0_sticks = c.pm_sticks;
    if (c.known_address) hpet_base_address = 0xfed00000;
    // Set after machine_state is constructed, since the constructor clears it.
    hpet_force = c.force;
    ktest_capture_buffer<1024> log;
    log.start();
    fake_pci_scan(&fk, 0, false);
    log.stop();
    KT_EXPECT_EQ(t, hpet_forced_base, c.want_base);
    KT_EXPECT_EQ(t, (int)hpet_forced_kind, (int)c.want_kind);
    KT_EXPECT_EQ(t, hpet_forced_dev == fake_pci_dev(&fk, 0, PCI_DEVFN(SLOT, 0)), c.want_dev);
    KT_EXPECT_EQ(t, log.has("HPET not enabled in BIOS. You might try hpet=force boot option"), c.want_hint);
    // The register block stays mapped only when resume needs it.
    KT_EXPECT_EQ(t, ich_rcba_window != nullptr, c.want_kind == HPET_FORCE_ICH);
    KT_EXPECT_EQ(t, maps - unmaps, c.want_kind == HPET_FORCE_ICH ? 1 : 0);
    // The balance above would also hold for a map followed by an unmap; with a known address no
    // mapping may be made at all.
    if (c.known_address) KT_EXPECT_EQ(t, maps, 0);
  }
}

// After a suspend that lost the chipset's setting, resume puts it back.
void t_reenable(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u8 revision;
    // 0 means the setting lives in the mapped register block, at 0x3404, and not in configuration
    // space.
    u32 reg_off;
  } cases[] = {
      {0x8086, 0x24d0, 1, 0xd0}, {0x8086, 0x2916, 1, 0}, {0x1106, 0x3177, 1, 0x68},
      {0x10de, 0x0260, 1, 0x44}, {0x1002, 0x4372, 0x90, 0x14},
  };
  for (const auto &c : cases) {
    machine_state m;
    fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(SLOT, 0), c.vendor, c.device, 0x060100, 0);
    fake_poke(fn, 0x08, 1, c.revision);
    fake_set_wmask(fn, 0x14, 0xfffffff0u);
    fake_write32(fn, 0xf0, 0xfed1c001);
    // VIA and nVidia chipsets are not enabled without this, and there would be nothing to put back
    // on resume.
    hpet_force = true;
    fake_pci_scan(&fk, 0, false);
    // If the scan had forced nothing, the register could read the same before and after, and the
    // comparison at the end would prove nothing.
    KT_ASSERT_NE(t, hpet_forced_base, 0u);
    KT_ASSERT_NE(t, (int)hpet_forced_kind, (int)HPET_FORCE_NONE);
    u32 before = c.reg_off ? fake_read32(fn, c.reg_off) : *(u32 *)(mmio + 0x3404);
    // Plays the suspend by wiping the register the fixup had set.
    if (c.reg_off)
      fake_write32(fn, c.reg_off, 0);
    else
      *(u32 *)(mmio + 0x3404) = 0;
    hpet_forced_reenable();
    u32 after = c.reg_off ? fake_read32(fn, c.reg_off) : *(u32 *)(mmio + 0x3404);
    KT_EXPECT_EQ(t, after, before);
  }
}

// A VIA bridge holds the devices behind it to 32-bit DMA unless
// "iommu=usedac"; the AMD 0x1533 loses its scrub settings; the ATI SBx00
// turns the per-processor HPET MSI channels off.
void t_other_fixups(struct ktest *t) {
  static const bool usedac_values[] = {false, true};
  for (bool usedac : usedac_values) {
    machine_state m;
    iommu_usedac = usedac;
    fake_fn *br = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1106, 0xb198, 0x060400, 1);
    fake_bridge_buses(br, 0, 1, 1);
    fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x10ec, 0x8139, 0x020000, 0);
    fake_fn *amd = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1022, 0x1533, 0x060000, 0);
    // The low five bits are to be cleared: 0x1234567f becomes 0x12345660. In the register at 0x5c
    // only bit 0 goes, so 0x11 becomes 0x10.
    fake_write32(amd, 0x58, 0x1234567f);
    fake_write32(amd, 0x5c, 0x11);
    fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x1002, 0x4385, 0x0c0500, 0);
    // Cleared first, so finding it true below shows that the fixup set it during this pass.
    hpet_no_msi_channels = false;
    fake_pci_scan(&fk, 0, false);
    struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
    struct pci_dev *nic = fake_pci_dev(&fk, 1, PCI_DEVFN(0, 0));
    KT_ASSERT_TRUE(t, bridge && nic);
    // The final stage, whether or not the scan already ran it.
    pci_fixup_device(pci_fixup_final, bridge);
    // A second run must give the same result, as the fixup only clears bits.
    pci_fixup_device(pci_fixup_final, fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0)));
    // A limit of 0 means the fixup set none; 0xffffffff is the highest address 32-bit DMA reaches.
    KT_EXPECT_EQ(t, nic->dev.bus_dma_limit, usedac ? 0ull : 0xffffffffull);
    KT_EXPECT_EQ(t, fake_read32(amd, 0x58), 0x12345660u);
    KT_EXPECT_EQ(t, fake_read32(amd, 0x5c), 0x10u);
    KT_EXPECT_TRUE(t, hpet_no_msi_channels);
  }
}

// ---- early quirks ---------------------------------------------------------------------------------

fake_fn *add(u8 bus, u8 slot, u16 vendor, u16 device, u32 cls, u8 hdr = 0) {
  return fake_fn_add(&fk, bus, (u8)PCI_DEVFN(slot, 0), vendor, device, cls, hdr);
}
// The secondary bus is also the last bus behind the bridge, so exactly one bus lies below it. The
// bridge gets header type 1 and a fixed device id, leaving the vendor to tell the rows apart.
fake_fn *bridge(u8 bus, u8 slot, u16 vendor, u8 secondary) {
  fake_fn *fn = add(bus, slot, vendor, 0x0001, 0x060400, 1);
  fake_bridge_buses(fn, bus, secondary, secondary);
  return fn;
}

void t_timer_override(struct ktest *t) {
  struct tcase {
    const char *what;
    // Adds the row's functions and may fill pm_regs, so it has to run after machine_state has
    // cleared them.
    void (*layout)();
    bool hpet_table, use_override;
    bool want_skip, want_pin2;
    const char *want_line;
  };
  static const tcase cases[] = {
      {"NVIDIA bridge on bus 0, no HPET table", [] { bridge(0, 1, 0x10de, 2); }, false, false, true, false,
       "Nvidia board detected. Ignoring ACPI timer override."},
      {"NVIDIA bridge on bus 0, an HPET table", [] { bridge(0, 1, 0x10de, 2); }, true, false, false, false, nullptr},
      {"first NVIDIA bridge behind another bridge", [] {
         // The walk follows the bridge in slot 0 to bus 1 before it reaches slot 2. The NVIDIA
         // bridge on bus 1 is therefore met first and uses up the apply-once entry, and the one on
         // bus 0 changes nothing.
         bridge(0, 0, 0x8086, 1);
         bridge(1, 0, 0x10de, 3);
         bridge(0, 2, 0x10de, 4);
       },
       false, false, false, false, nullptr},
      {"NVIDIA with acpi_use_timer_override", [] { bridge(0, 1, 0x10de, 2); }, false, true, false, false, nullptr},
      {"SB4x0 revision 0x81", [] { fake_poke(add(0, 5, 0x1002, 0x4372, 0x0c0500), 8, 1, 0x81); }, true, false, true,
       false, "SB4X0 revision 0x81"},
      {"SB4x0 revision 0x82, timer bit clear", [] { fake_poke(add(0, 5, 0x1002, 0x4372, 0x0c0500), 8, 1, 0x82); },
       true, false, true, false, "Ignoring ACPI timer override."},
      {"SB4x0 revision 0x82, timer bit set", [] {
         fake_poke(add(0, 5, 0x1002, 0x4372, 0x0c0500), 8, 1, 0x82);
         // Sets bit 1 of entry 0x72, the timer bit that lets revision 0x82 keep the override.
         pm_regs[0x72] = 2;
       },
       true, false, false, false, nullptr},
      {"SBx00 revision 0x30, bit 14 clear", [] { fake_poke(add(0, 5, 0x1002, 0x4385, 0x0c0500), 8, 1, 0x30); }, true,
       false, true, false, "SB600 revision 0x30"},
      {"SBx00 revision 0x30, bit 14 set", [] {
         fake_fn *fn = add(0, 5, 0x1002, 0x4385, 0x0c0500);
         fake_poke(fn, 8, 1, 0x30);
         fake_write32(fn, 0x64, 1u << 14);
       },
       true, false, false, false, nullptr},
      {"SBx00 revision 0x39", [] { fake_poke(add(0, 5, 0x1002, 0x4385, 0x0c0500), 8, 1, 0x39); }, true, false, false,
       false, nullptr},
      {"SBx00 revision 0x40 with acpi_use_timer_override",
       [] { fake_poke(add(0, 5, 0x1002, 0x4385, 0x0c0500), 8, 1, 0x40); }, true, true, false, true, nullptr},
      {"SB4x0 0x81 with acpi_use_timer_override",
       [] { fake_poke(add(0, 5, 0x1002, 0x4372, 0x0c0500), 8, 1, 0x81); }, true, true, false, false, nullptr},
  };
  for (const tcase &c : cases) {
    ktest_note("%s", c.what);
    machine_state m;
    c.layout();
    // Replaces the constructor's default of true, so it must come after m and before the scan.
    hpet_table = c.hpet_table;
    acpi_use_timer_override = c.use_override;
    ktest_capture_buffer<1024> log;
    log.start();
    early_quirks_scan();
    log.stop();
    KT_EXPECT_EQ(t, acpi_skip_timer_override, c.want_skip);
    KT_EXPECT_EQ(t, acpi_irq0_pin2_polarity_fix, c.want_pin2);
    if (c.want_line) KT_EXPECT_TRUE(t, log.has(c.want_line));
    if (c.want_skip) KT_EXPECT_TRUE(t, log.has("If you got timer trouble try acpi_use_timer_override"));
  }
}

// Bridges are followed only to a higher bus; an unreliable HPET platform
// and extended APIC ids on HyperTransport.
void t_walk_and_chipsets(struct ktest *t) {
  // A secondary bus of 0 is the bridge's own bus, and following it would walk the same bus again.
  // The device on bus 1 is then not reached, and hpet_disabled stays false; with 1 it is reached
  // and the flag is set.
  static const u8 secondaries[] = {0, 1};
  for (u8 secondary : secondaries) {
    machine_state m;
    hpet_disabled = false;
    bridge(0, 0, 0x8086, secondary);
    add(1, 0, 0x8086, 0x0f00, 0x060000);
    early_quirks_scan();
    KT_EXPECT_EQ(t, hpet_disabled, secondary == 1);
  }
  // Bit 18 alone gets bit 17 added and a log line. With both bits set, or neither, the register
  // stays as it was and nothing is logged.
  static const struct {
    u32 before, after;
  } ht[] = {{1u << 18, (1u << 18) | (1u << 17)}, {(1u << 18) | (1u << 17), (1u << 18) | (1u << 17)}, {0, 0}};
  for (const auto &c : ht) {
    machine_state m;
    fake_fn *fn = add(0, 0x18, 0x1022, 0x1100, 0x060000);
    fake_write32(fn, 0x68, c.before);
    ktest_capture_buffer<512> log;
    log.start();
    early_quirks_scan();
    log.stop();
    KT_EXPECT_EQ(t, fake_read32(fn, 0x68), c.after);
    KT_EXPECT_EQ(t, log.has("Enabling hypertransport extended apic interrupt broadcast"), c.before != c.after);
  }
}

// Stolen graphics memory by size and base method; only the first display
// reserves; an unknown size field reserves nothing.
void t_graphics_stolen(struct ktest *t) {
  static const struct {
    const char *what;
    u16 device;
    // The digits in these field names are configuration offsets. In the first row host63 = 8 puts
    // the top at 256 MiB, 0x10000000; taking off the 1 MiB segment and the 1 MiB block gives a
    // start of 0x0fe00000. In the second, 8 MiB and a 1 MiB TSEG below the same top give
    // 0x0f700000.
    u16 host52;
    u8 host63, host91, host9e;
    u16 gfx50;
    u32 gfx5c, gfxc0;
    // The end is inclusive: 12 MiB at 0xd0000000 ends at 0xd0bfffff. An end of 0 marks a row whose
    // first display reserves nothing.
    u32 want_start, want_end;
    const char *want_line;
  } cases[] = {
      {"S1/B1: 1 MiB below 256 MiB and a 1 MiB segment", 0x3577, 0x30, 8, 3, 0, 0, 0, 0, 0x0fe00000, 0x0fefffff,
       nullptr},
      {"S1/B2: 8 MiB and a 1 MiB TSEG", 0x2562, 0x40, 8, 0, 7, 0, 0, 0, 0x0f700000, 0x0fefffff, nullptr},
      {"S2/B5: 64 MiB at the device's base", 0x2582, 0x70, 0, 0, 0, 0, 0xd00fffff, 0, 0xd0000000, 0xd3ffffff,
       nullptr},
      {"S5/B5: (0x12 - 0x0f) x 4 MiB", 0x22b1, 0, 0, 0, 0, 0x12 << 3, 0xd0000000, 0, 0xd0000000, 0xd0bfffff,
       nullptr},
      {"S6/B6: (0xf1 - 0xef) x 4 MiB", 0x8a50, 0, 0, 0, 0, 0xf100, 0, 0xd0000000, 0xd0000000, 0xd07fffff, nullptr},
      {"unknown GMCH field", 0x2582, 0xe0, 0, 0, 0, 0, 0xd0000000, 0, 0, 0, "Unknown GMCH_CTRL value: e0!"},
      {"S1/B1 with a block that would start below 0", 0x3577, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"a device id of no method", 0x1234, 0x70, 0, 0, 0, 0, 0xd0000000, 0, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    ktest_note("%s", c.what);
    machine_state m;
    fake_fn *host = add(0, 0, 0x8086, 0x2580, 0x060000);
    // The registers are written as whole dwords, so each shift moves a value to its own offset:
    // shifting by 16 puts it at 0x52, and below, shifting by 24 puts host63 at 0x63.
    fake_write32(host, 0x50, (u32)c.host52 << 16);
    fake_write32(host, 0x60, (u32)c.host63 << 24);
    fake_write32(host, 0x90, (u32)c.host91 << 8);
    fake_write32(host, 0x9c, (u32)c.host9e << 16);
    fake_fn *gfx = add(0, 2, 0x8086, c.device, 0x030000);
    fake_write32(gfx, 0x50, c.gfx50);
    fake_write32(gfx, 0x5c, c.gfx5c);
    fake_write32(gfx, 0xc0, c.gfxc0);
    // A second display that would reserve elsewhere.
    fake_fn *other = add(0, 3, 0x8086, 0x2582, 0x030000);
    fake_write32(other, 0x5c, 0xe0000000);
    ktest_capture_buffer<1024> log;
    log.start();
    early_quirks_scan();
    log.stop();
    bool first_reserved = c.want_end != 0;
    if (first_reserved) {
      KT_EXPECT_EQ(t, intel_stolen_res.start, c.want_start);
      KT_EXPECT_EQ(t, intel_stolen_res.end, c.want_end);
      KT_EXPECT_TRUE(t, log.has("Reserving Intel graphics memory at [mem "));
      // The range check takes an exclusive end, hence the + 1, done in 64 bits so that it cannot
      // wrap.
      KT_EXPECT_TRUE(t, e820__covered_by_type(c.want_start, (u64)c.want_end + 1, E820_TYPE_RESERVED));
      // Takes the range out again, because the e820 table is not part of machine_state. Several
      // rows start at 0xd0000000, and a leftover entry could satisfy a later row's check.
      e820__cut_range(c.want_start, (u64)c.want_end + 1 - c.want_start, E820_TYPE_RESERVED, true);
    } else if (intel_stolen_res.end) {
      // With the first one reserving nothing, the second display does.
      KT_EXPECT_EQ(t, intel_stolen_res.start, 0xe0000000u);
      e820__cut_range(intel_stolen_res.start, (u64)intel_stolen_res.end + 1 - intel_stolen_res.start,
                      E820_TYPE_RESERVED, true);
    }
    if (c.want_line) KT_EXPECT_TRUE(t, log.has(c.want_line));
  }
  // Tidies the table after the ranges added and cut by the rows.
  e820__sanitize_table(e820_table_current);
}

// The wireless card is reset only on Apple machines, after powering up.
void t_airport_reset(struct ktest *t) {
  static const struct {
    bool apple;
    // With a mask of 0 the power state written to 0x44 does not stick, so the card cannot be
    // powered up and must not be mapped.
    u32 pm_wmask;
    u32 want_maps;
    const char *want_line;
  } cases[] = {
      {false, 0xffffffff, 0, nullptr},
      {true, 0xffffffff, 1, "Resetting Apple AirPort card (left enabled by EFI)"},
      {true, 0, 0, "pci 0000:00:05.0: Cannot power up Apple AirPort card"},
  };
  for (const auto &c : cases) {
    machine_state m;
    x86_machine_is_apple = c.apple;
    fake_fn *fn = add(0, 5, 0x14e4, 0x4331, 0x028000);
    // The low two bits are the power state, and 3 is D3, so the card starts powered down.
    fake_write32(fn, 0x44, 3);
    fake_set_wmask(fn, 0x44, c.pm_wmask);
    // The low four bits of a memory base register are flags; the address itself is 0xd0000000.
    fake_write32(fn, 0x10, 0xd0000004);
    *(u32 *)(mmio + 0x1800) = 0x55;
    ktest_capture_buffer<1024> log;
    log.start();
    early_quirks_scan();
    log.stop();
    KT_EXPECT_EQ(t, (u32)maps, c.want_maps);
    // Holds in each row, so a card that is reset must also be unmapped again.
    KT_EXPECT_EQ(t, maps, unmaps);
    // The register started at 0x55, so reading 0 shows that the reset did write to it.
    if (c.want_maps) KT_EXPECT_EQ(t, *(u32 *)(mmio + 0x1800), 0u);  // written 1, then 0
    if (c.want_line) KT_EXPECT_TRUE(t, log.has(c.want_line));
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_force_enable),   KTEST_CASE(t_reenable),        KTEST_CASE(t_other_fixups),
    KTEST_CASE(t_timer_override), KTEST_CASE(t_walk_and_chipsets), KTEST_CASE(t_graphics_stolen),
    KTEST_CASE(t_airport_reset),
};

}  // namespace

KTEST_SUITE(chipset_quirks, cases);
