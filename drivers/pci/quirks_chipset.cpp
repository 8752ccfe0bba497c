// Chipset register workarounds: the global notes about transfer limits of
// old chipsets, registers firmware left wrong, functions firmware hid
// (SMBus, AC'97, a hidden device id), and SATA and HDA modes.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/isa_dma.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/x86/io.h"
#include "pci_internal.h"

// Set when a south bridge that can hang on ISA DMA is present (2: the
// processor set-up's Cyrix MediaGX note).
int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);
// Bit mask of transfer limits. The fixups here only OR bits in and none clears one, so the final
// value does not depend on the order in which devices are met.
unsigned int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
// Raised by the host bridge fixup when the board is in its table, then tested by the ICH fixups.
// The resume fixups read it again, so it has to stay set after boot.
bool smbus_hidden_by_firmware;
// Null while nothing is mapped. Across a sleep the mapping is made by the suspend fixup and is
// unmapped and nulled by the resume one.
void *ich6_rcba_map;

// ---- global notes ---------------------------------------------------------------------------------

static void quirk_isa_dma_hangs(struct pci_dev *dev) {
  // A nonzero value is kept, so a 2 recorded earlier is not lowered to 1, and a second matching
  // bridge prints nothing.
  if (isa_dma_bridge_buggy) return;
  isa_dma_bridge_buggy = 1;
  pci_info(dev, "Activating ISA DMA hang workarounds\n");
}
DECLARE_PCI_FIXUP(final, 0x1106, 0x0586, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0596, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7000, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x10b9, 0x1533, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x1033, 0x0001, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x1033, 0x002d, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP(final, 0x1033, 0x003b, quirk_isa_dma_hangs);

static void quirk_pcipci_fail(struct pci_dev *dev) {
  // Tested first so that several matching devices give one message.
  if (pci_pci_problems & PCIPCI_FAIL) return;
  pci_info(dev, "Disabling direct PCI/PCI transfers\n");
  pci_pci_problems |= PCIPCI_FAIL;
}
DECLARE_PCI_FIXUP(final, 0x1039, 0x0496, quirk_pcipci_fail);
DECLARE_PCI_FIXUP(final, 0x1039, 0x5597, quirk_pcipci_fail);

// One "Limiting" note: `check` is the bit tested, `set` what is recorded.
static void note_limit(struct pci_dev *dev, unsigned int check, unsigned int set) {
  // Only `check` gates the note. With two bits in `set`, one of them may already be present and
  // the other is still recorded.
  if (pci_pci_problems & check) return;
  pci_info(dev, "Limiting direct PCI/PCI transfers\n");
  pci_pci_problems |= set;
}
static void quirk_triton(struct pci_dev *dev) { note_limit(dev, PCIPCI_TRITON, PCIPCI_TRITON); }
static void quirk_natoma(struct pci_dev *dev) { note_limit(dev, PCIPCI_NATOMA, PCIPCI_NATOMA); }
static void quirk_viaetbf(struct pci_dev *dev) { note_limit(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF); }
static void quirk_vsfx(struct pci_dev *dev) { note_limit(dev, PCIPCI_VSFX, PCIPCI_VSFX); }
// The one caller whose two masks differ: it records the Triton limit as well, so code that tests
// just PCIPCI_TRITON sees a limit on these chips too.
static void quirk_alimagik(struct pci_dev *dev) { note_limit(dev, PCIPCI_ALIMAGIK, PCIPCI_ALIMAGIK | PCIPCI_TRITON); }
DECLARE_PCI_FIXUP(final, 0x8086, 0x122d, quirk_triton);
DECLARE_PCI_FIXUP(final, 0x8086, 0x1250, quirk_triton);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7030, quirk_triton);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7100, quirk_triton);
DECLARE_PCI_FIXUP(final, 0x8086, 0x1237, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7180, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7181, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7190, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7191, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x8086, 0x7192, quirk_natoma);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0597, quirk_viaetbf);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0576, quirk_vsfx);
DECLARE_PCI_FIXUP(final, 0x10b9, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP(final, 0x10b9, 0x1651, quirk_alimagik);

static void quirk_nopciamd(struct pci_dev *dev) {
  u8 rev;
  // The dword at PCI_CLASS_REVISION has the revision in its low byte, so a byte read there returns
  // just that. After a failed read rev holds nothing usable, hence the return.
  if (pci_read_config_byte(dev, PCI_CLASS_REVISION, &rev)) return;
  if (rev != 0x13) return;
  pci_info(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
  pci_pci_problems |= PCIAGP_FAIL;
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7454, quirk_nopciamd);

// ---- register fixes -------------------------------------------------------------------------------

// Natoma host bridge: every PIIX3 gets Passive Release.
static void quirk_passive_release(struct pci_dev *) {
  struct pci_dev *d = nullptr;
  // pci_get_device takes over the reference on the device it is given, so the loop needs no put. A
  // break added here would have to drop the reference on d itself.
  while ((d = pci_get_device(0x8086, 0x7000, d))) {
    u8 dlc;
    if (pci_read_config_byte(d, 0x82, &dlc)) continue;
    if (dlc & 2) continue;
    pci_info(d, "PIIX3: Enabling Passive Release\n");
    pci_write_config_byte(d, 0x82, dlc | 2);
  }
}
DECLARE_PCI_FIXUP(final, 0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP(resume, 0x8086, 0x1237, quirk_passive_release);

// Both ends are inclusive.
static bool revision_between(struct pci_dev *d, u8 lo, u8 hi) { return d->revision >= lo && d->revision <= hi; }

// The setting of the host bridge depends on the south bridge beside it, so that is looked up
// first. The 0x8231 is searched for only when there is no 0x0686: a 0x0686 of revision 0x40
// applies the change, one of revision 0x30 ends the matter.
static void quirk_via_bridge_workaround(struct pci_dev *dev) {
  bool apply;
  struct pci_dev *sb = pci_get_device(0x1106, 0x0686, nullptr);
  if (sb) {
    apply = revision_between(sb, 0x40, 0x42);
  } else {
    sb = pci_get_device(0x1106, 0x8231, nullptr);
    // The test of sb comes first because neither south bridge may be present; apply is then false.
    apply = sb && revision_between(sb, 0x10, 0x12);
  }
  pci_dev_put(sb);
  if (!apply) return;
  u8 b;
  if (pci_read_config_byte(dev, 0x76, &b)) return;
  // Bit 5 goes off, bit 4 goes on and the rest is kept: 0x2f becomes 0x1f.
  b = (u8)((b & ~(1 << 5)) | (1 << 4));
  pci_write_config_byte(dev, 0x76, b);
  pci_info(dev, "Applying VIA southbridge workaround\n");
}
DECLARE_PCI_FIXUP(final, 0x1106, 0x0305, quirk_via_bridge_workaround);
DECLARE_PCI_FIXUP(final, 0x1106, 0x8391, quirk_via_bridge_workaround);
DECLARE_PCI_FIXUP(final, 0x1106, 0x3112, quirk_via_bridge_workaround);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x0305, quirk_via_bridge_workaround);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x8391, quirk_via_bridge_workaround);
DECLARE_PCI_FIXUP(resume, 0x1106, 0x3112, quirk_via_bridge_workaround);

// Acts only when at least two 1106:3104 functions are present. Parking and caching are handled
// separately, so a failed read of one register does not stop the other change.
static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev) {
  struct pci_dev *first = pci_get_device(0x1106, 0x3104, nullptr);
  if (!first) return;
  // The search uses up the reference of its starting device. The extra pci_dev_get pays for that
  // and leaves the original reference for the put on the next line.
  struct pci_dev *second = pci_get_device(0x1106, 0x3104, pci_dev_get(first));
  pci_dev_put(first);
  if (!second) return;
  pci_dev_put(second);
  u8 b;
  if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
    pci_write_config_byte(dev, 0x76, b & ~0x40);
    pci_info(dev, "Disabling VIA CX700 PCI parking\n");
  }
  // Any nonzero value in 0x72 counts as caching on. The three writes belong together: 0x75 and
  // 0x77 are left alone when 0x72 is already 0.
  if (pci_read_config_byte(dev, 0x72, &b) == 0 && b) {
    pci_write_config_byte(dev, 0x72, 0);
    pci_write_config_byte(dev, 0x75, 1);
    pci_write_config_byte(dev, 0x77, 0);
    pci_info(dev, "Disabling VIA CX700 PCI caching\n");
  }
}
DECLARE_PCI_FIXUP(final, 0x1106, 0x324e, quirk_via_cx700_pci_parking_caching);

static void quirk_mediagx_master(struct pci_dev *dev) {
  u8 reg;
  if (pci_read_config_byte(dev, 0x41, &reg)) return;
  if (!(reg & 2)) return;
  // Cleared before the message, which therefore shows the new value: 0x43 is logged as 0x41.
  reg &= ~2;
  pci_info(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
  pci_write_config_byte(dev, 0x41, reg);
}
DECLARE_PCI_FIXUP(final, 0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP(resume, 0x1078, 0x0001, quirk_mediagx_master);

static void quirk_disable_pxb(struct pci_dev *dev) {
  // Other revisions keep their setting, whatever bit 6 of 0x40 says.
  if (dev->revision != 4) return;
  u16 config;
  if (pci_read_config_word(dev, 0x40, &config)) return;
  if (!(config & (1 << 6))) return;
  config &= ~(1 << 6);
  pci_write_config_word(dev, 0x40, config);
  pci_info(dev, "C0 revision 450NX. Disabling PCI restreaming\n");
}
DECLARE_PCI_FIXUP(final, 0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP(resume_early, 0x8086, 0x84cb, quirk_disable_pxb);

static void quirk_mch_overflow(struct pci_dev *dev) {
  u8 reg;
  // The byte written back is built from the byte read, so a failed read must skip the write or the
  // other bits of 0xf4 would be lost.
  if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
    pci_info(dev, "Enabling MCH 'Overflow' Device\n");
    pci_write_config_byte(dev, 0xf4, reg | 0x02);
  }
}
DECLARE_PCI_FIXUP(early, 0x8086, 0x2570, quirk_mch_overflow);
DECLARE_PCI_FIXUP(early, 0x8086, 0x2578, quirk_mch_overflow);

static void quirk_nvidia_ck804_aer(struct pci_dev *dev) {
  u8 b;
  // Offset 0xf41 lies beyond the first 256 bytes, so this needs extended configuration space.
  // Where that read fails, nothing is written.
  if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
    pci_write_config_byte(dev, 0xf41, b | 0x20);
    pci_info(dev, "Linking AER extended capability\n");
  }
}
DECLARE_PCI_FIXUP(final, 0x10de, 0x005d, quirk_nvidia_ck804_aer);
DECLARE_PCI_FIXUP(resume_early, 0x10de, 0x005d, quirk_nvidia_ck804_aer);

static void quirk_tigerpoint_bm_sts(struct pci_dev *dev) {
  u32 pmbase;
  if (pci_read_config_dword(dev, 0x40, &pmbase)) return;
  // The low seven bits are not part of the base: 0x0401 gives port 0x0400. A zero base means there
  // is no register block to read, so the function stops before touching port 0.
  u16 port = (u16)(pmbase & 0xff80);
  if (!port) return;
  u16 pm1a = inw(port);
  if (pm1a & 0x10) {
    pci_info(dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
    // ACPI status bits are cleared by writing a one. Writing 0x10 alone clears BM_STS, whereas
    // writing pm1a back would also clear the other pending events it holds.
    outw(0x10, port);
  }
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x27bc, quirk_tigerpoint_bm_sts);

static void quirk_via_vt8237_hidden_id(struct pci_dev *dev) {
  // The order matters: the id is read only after this write, and dev->device takes what the
  // register then shows. If the read fails, the id already stored is kept.
  pci_write_config_byte(dev, 0xfc, 0);
  u16 id;
  if (pci_read_config_word(dev, PCI_DEVICE_ID, &id) == 0) dev->device = id;
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x0597, quirk_via_vt8237_hidden_id);

static void quirk_sis_96x_smbus(struct pci_dev *dev) {
  u8 val;
  if (pci_read_config_byte(dev, 0x77, &val)) return;
  // Bit 4 set means the SMBus function is hidden. quirk_sis_503 also calls this function directly,
  // once it has uncovered the real id.
  if (val & 0x10) {
    pci_info(dev, "Enabling SiS 96x SMBus\n");
    pci_write_config_byte(dev, 0x77, val & ~0x10);
  }
}
DECLARE_PCI_FIXUP(header, 0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(header, 0x1039, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(header, 0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(header, 0x1039, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(resume_early, 0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(resume_early, 0x1039, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(resume_early, 0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP(resume_early, 0x1039, 0x0963, quirk_sis_96x_smbus);

// The SiS LPC bridge hides the real south-bridge id behind bit 6 of 0x40.
static void quirk_sis_503(struct pci_dev *dev) {
  u8 reg;
  if (pci_read_config_byte(dev, 0x40, &reg)) return;
  // This changes the device id that configuration space reports. The old byte stays in reg so that
  // the change can be undone.
  pci_write_config_byte(dev, 0x40, reg | (1 << 6));
  u16 devid;
  // The mask accepts 0x0960 to 0x096f, as 0x0963 & 0xfff0 is 0x0960. With another id, or a failed
  // read, the saved byte goes back and dev->device is not touched.
  if (pci_read_config_word(dev, PCI_DEVICE_ID, &devid) || ((devid & 0xfff0) != 0x0960 && devid != 0x0018)) {
    pci_write_config_byte(dev, 0x40, reg);
    return;
  }
  dev->device = devid;
  // Called by hand, because the fixup entries for the new id may already have been passed over
  // when this one runs.
  quirk_sis_96x_smbus(dev);
}
DECLARE_PCI_FIXUP(header, 0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP(resume_early, 0x1039, 0x0008, quirk_sis_503);

static void quirk_amd_ordering(struct pci_dev *dev) {
  u32 pcic;
  if (pci_read_config_dword(dev, 0x4c, &pcic)) return;
  // Bits 1 and 2 must both be on. If they are, the register at 0x84 is not looked at either.
  if ((pcic & 6) == 6) return;
  pci_warn(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
  pcic |= 6;
  pci_write_config_dword(dev, 0x4c, pcic);
  // pcic is reused for the second register. If this read fails, the first write stays in effect.
  if (pci_read_config_dword(dev, 0x84, &pcic)) return;
  pcic |= 1u << 23;
  pci_write_config_dword(dev, 0x84, pcic);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP(resume_early, 0x1022, 0x700c, quirk_amd_ordering);

// CardBus bridges: the 16-bit legacy-mode base address off.
static void quirk_cardbus_legacy(struct pci_dev *dev) { pci_write_config_dword(dev, 0x44, 0); }
// The shift of 8 drops the programming interface before the comparison, so class 0x060700 matches
// 0x0607 for any vendor and device.
DECLARE_PCI_FIXUP_CLASS(final, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0x0607, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_CLASS(resume_early, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0x0607, 8, quirk_cardbus_legacy);

static void quirk_nvidia_hda(struct pci_dev *gpu) {
  if (gpu->device < 0x08a0) return;
  u32 val;
  if (pci_read_config_dword(gpu, 0x488, &val)) return;
  if (val & (1u << 25)) return;
  pci_info(gpu, "Enabling HDA controller\n");
  pci_write_config_dword(gpu, 0x488, val | (1u << 25));
  // Switching the controller on can add a function to the device, so bit 7 of the header type is
  // read again after the write. With a stale is_multifunction a bus scan would not look past
  // function 0.
  u8 hdr;
  if (pci_read_config_byte(gpu, PCI_HEADER_TYPE, &hdr) == 0) gpu->is_multifunction = (hdr & 0x80) != 0;
}
DECLARE_PCI_FIXUP_CLASS(header, 0x10de, PCI_ANY_FIXUP_ID, 0x03, 16, quirk_nvidia_hda);
DECLARE_PCI_FIXUP_CLASS(resume_early, 0x10de, PCI_ANY_FIXUP_ID, 0x03, 16, quirk_nvidia_hda);

// JMicron SATA/PATA: both controllers on, in the layout the device id asks.
static void quirk_jmicron_async_ata(struct pci_dev *pdev) {
  // The layout registers are handled through function 0 alone, so the other functions return at
  // once.
  if (PCI_FUNC(pdev->devfn)) return;
  u32 conf1, conf5;
  // Both registers are read before either is written, so a failed read leaves the chip as it was.
  if (pci_read_config_dword(pdev, 0x40, &conf1) || pci_read_config_dword(pdev, 0x80, &conf5)) return;
  // Clears bits 1, 8, 9, 12 to 19, 22 and 23, so that what firmware chose does not mix with the
  // bits the switch adds.
  conf1 &= 0xff300cfdu;
  conf5 &= ~(1u << 24);
  switch (pdev->device) {
  case 0x2360: case 0x2362: case 0x2364: conf1 |= 0x0002a100; break;
  // Same conf1 bits as the next case, plus bit 24 of conf5, which was cleared above and stays
  // clear for the other ids.
  case 0x2365: case 0x2366: conf5 |= 1u << 24; conf1 |= 0x00c2a1b3; break;
  case 0x2361: case 0x2363: case 0x2369: conf1 |= 0x00c2a1b3; break;
  case 0x2368: conf1 |= 0x00c00000; break;
  // Each id registered below has its own case. An id added there without one would end up here and
  // have its layout bits cleared with none set.
  default: break;
  }
  pci_write_config_dword(pdev, 0x40, conf1);
  pci_write_config_dword(pdev, 0x80, conf5);
  // The new layout can change the number of functions and the class, so the cached copies are
  // refreshed after the writes. A header byte of 0x80 gives header_type 0 with is_multifunction
  // true; the shift of cls drops the revision byte.
  u8 hdr;
  u32 cls;
  if (pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr) == 0) {
    pdev->header_type = hdr & 0x7f;
    pdev->is_multifunction = (hdr & 0x80) != 0;
  }
  if (pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls) == 0) pdev->class_code = cls >> 8;
}
// Registers each id for boot and for resume_early, because the registers may lose the layout
// during sleep.
#define JMICRON(id)                                               \
  DECLARE_PCI_FIXUP(early, 0x197b, id, quirk_jmicron_async_ata); \
  DECLARE_PCI_FIXUP(resume_early, 0x197b, id, quirk_jmicron_async_ata)
JMICRON(0x2360);
JMICRON(0x2361);
JMICRON(0x2362);
JMICRON(0x2363);
JMICRON(0x2364);
JMICRON(0x2365);
JMICRON(0x2366);
JMICRON(0x2368);
JMICRON(0x2369);
#undef JMICRON

static void quirk_amd_ioapic(struct pci_dev *dev) {
  // The function only warns and changes no register; revisions 0 and 1 stay silent.
  if (dev->revision < 2) return;
  pci_warn(dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
  pci_warn(dev, "        : booting with the \"noapic\" option\n");
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7410, quirk_amd_ioapic);

// ---- SMBus and AC'97 unhiding -------------------------------------------------------------------

namespace {
// One row holds a board vendor, a host bridge id and up to four subsystem ids. Unused places are
// zero. A fifth id can go in a second row with the same first two values, since the search visits
// all rows.
struct hidden_smbus_board {
  u16 subsys_vendor, device;
  u16 subsys_devices[4];
};
// A host bridge id that is new to this table also needs a fixup line below, or its row is not
// looked at.
const hidden_smbus_board hidden_smbus_boards[] = {
    {0x1043, 0x1a30, {0x1626, 0x8025, 0x8070, 0x8088}},
    {0x1043, 0x2530, {0x8030}},
    {0x1043, 0x254c, {0x80c9}},
    {0x1043, 0x255d, {0x8070}},
    {0x1043, 0x2560, {0x8093, 0x80b1, 0x80b2}},
    {0x1043, 0x2570, {0x80f2}},
    {0x1043, 0x2590, {0x1882, 0x1977}},
    {0x1043, 0x3340, {0x184b, 0x186a}},
    {0x1043, 0x3580, {0x1751, 0x1821, 0x1897}},
    {0x103c, 0x3340, {0x088c, 0x0890}},
    {0x103c, 0x2570, {0x006a, 0x12bc, 0x12bd}},
    {0x103c, 0x2578, {0x12bf}},
    {0x144d, 0x3340, {0xc00c}},
    {0x0e11, 0x3340, {0x0058}},
    {0x0e11, 0x7123, {0xb16c}},
    {0x0e11, 0x24c2, {0x00b8, 0x00b9, 0x00ba}},
    {0x0e11, 0x1132, {0x001a}},
};
} // namespace

// Host bridges of boards whose firmware hides the i801 SMBus function.
static void asus_hides_smbus_hostbridge(struct pci_dev *dev) {
  for (const auto &b : hidden_smbus_boards) {
    if (b.subsys_vendor != dev->subsystem_vendor || b.device != dev->device) continue;
    // Zero is padding and must not match a bridge whose subsystem id reads 0. As an example,
    // vendor 0x1043, bridge 0x2570 and subsystem id 0x80f2 raise the flag.
    for (u16 sd : b.subsys_devices)
      if (sd && sd == dev->subsystem_device) smbus_hidden_by_firmware = true;
  }
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x1132, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x1a30, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x24c2, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2530, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x254c, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x255d, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2560, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2570, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2578, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2590, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x3340, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x3580, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP(header, 0x8086, 0x7123, asus_hides_smbus_hostbridge);

static void asus_hides_smbus_lpc(struct pci_dev *dev) {
  // This relies on the header fixup of the host bridge having run before; if the flag is not up
  // yet, the SMBus function stays hidden.
  if (!smbus_hidden_by_firmware) return;
  u16 val;
  if (pci_read_config_word(dev, 0xf2, &val)) return;
  if (!(val & 0x8)) return;
  pci_write_config_word(dev, 0xf2, val & ~0x8);
  // Read back because the write may not take effect; the message reports what the register really
  // holds.
  if (pci_read_config_word(dev, 0xf2, &val)) return;
  if (val & 0x8)
    pci_info(dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
  else
    pci_info(dev, "Enabled i801 SMBus device\n");
}
#define ICH_LPC(id)                                            \
  DECLARE_PCI_FIXUP(header, 0x8086, id, asus_hides_smbus_lpc); \
  DECLARE_PCI_FIXUP(resume_early, 0x8086, id, asus_hides_smbus_lpc)
ICH_LPC(0x2410);
ICH_LPC(0x2440);
ICH_LPC(0x2480);
ICH_LPC(0x248c);
ICH_LPC(0x24c0);
ICH_LPC(0x24cc);
ICH_LPC(0x24d0);
#undef ICH_LPC

// ICH6: the SMBus function-disable bit sits in the root complex block.
static void ich6_smbus_map(struct pci_dev *dev) {
  // Testing the pointer keeps a live mapping from being overwritten, which would leak it.
  if (!smbus_hidden_by_firmware || ich6_rcba_map) return;
  u32 rcba;
  if (pci_read_config_dword(dev, 0xf0, &rcba)) return;
  // The low 14 bits are masked off to match the 0x4000 byte window: 0xfed1c001 maps from
  // 0xfed1c000. Offset 0x3418, used below, lies inside it.
  ich6_rcba_map = ioremap(rcba & ~0x3fffu, 0x4000);
}
// At resume_early this uses the mapping made at suspend, so no mapping has to be set up at that
// point. Only bit 3 is cleared; the other function-disable bits are written back as read.
static void ich6_smbus_clear(struct pci_dev *) {
  if (!smbus_hidden_by_firmware || !ich6_rcba_map) return;
  void *fd = (char *)ich6_rcba_map + 0x3418;
  iowrite32(ioread32(fd) & ~0x8u, fd);
}
static void ich6_smbus_release(struct pci_dev *dev) {
  if (!smbus_hidden_by_firmware || !ich6_rcba_map) return;
  iounmap(ich6_rcba_map);
  // Back to null so that the next suspend maps the block again and the other two steps do not use
  // a dead pointer.
  ich6_rcba_map = nullptr;
  pci_info(dev, "Enabled ICH6/i801 SMBus device\n");
}
// At boot the three steps run back to back; if the mapping fails, the last two see null and do
// nothing. Around a sleep the same steps are spread over suspend, resume_early and resume.
static void ich6_smbus_unhide(struct pci_dev *dev) {
  ich6_smbus_map(dev);
  ich6_smbus_clear(dev);
  ich6_smbus_release(dev);
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x2641, ich6_smbus_unhide);
DECLARE_PCI_FIXUP(suspend, 0x8086, 0x2641, ich6_smbus_map);
DECLARE_PCI_FIXUP(resume_early, 0x8086, 0x2641, ich6_smbus_clear);
DECLARE_PCI_FIXUP(resume, 0x8086, 0x2641, ich6_smbus_release);

static void asus_hides_ac97_lpc(struct pci_dev *dev) {
  // Decided by the board vendor alone; the SMBus flag plays no part here.
  if (dev->subsystem_vendor != 0x1043) return;
  u8 val;
  if (pci_read_config_byte(dev, 0x50, &val)) return;
  // Below 0x40 means that bits 6 and 7 are both clear and nothing is hidden. Otherwise the mask
  // 0x3f clears the two: 0xd1 becomes 0x11.
  if (val < 0x40) return;
  pci_write_config_byte(dev, 0x50, val & 0x3f);
  if (pci_read_config_byte(dev, 0x50, &val)) return;
  if (val < 0x40)
    pci_info(dev, "Enabled onboard AC97/MC97 devices\n");
  else
    pci_info(dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP(resume_early, 0x1106, 0x3227, asus_hides_ac97_lpc);
