// The device quirks on made-up functions: property and class corrections,
// BAR repairs, chipset registers and notes, SMBus unhiding, claimed legacy
// I/O ranges, MSI and boot-interrupt rules, the VIA interrupt lines, the
// reset and ACS-redirect tables, DMA aliases and their walk, the vendor-id
// read behind the IDT switch, and the x86 chipset fixups.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/isa_dma.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pci_x86.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

// Runs PCI fixup rules against a fake hierarchy and compares the device fields, config registers
// and log text they leave behind. Most tests walk a table of rows: fake_pci_begin opens a fresh
// hierarchy in this shared object, functions are added, a fixup stage or helper is run, the
// results are checked and fake_pci_end closes it. Single-function rules work on a device built by
// bare(), which must be freed before fake_pci_end. Rules that look at bridges or neighbours need
// fake_pci_scan first. Tests that change a global setting save it at the start and put it back at
// the end.
struct fake_pci fk;
// Shared log capture. start() and stop() stay tight around the call under test, and has() and
// count() are asked afterwards. Rows that expect no message follow rows that expect one, so the
// tests depend on start() dropping the text captured earlier.
ktest_capture_buffer<8192> cap;

// A bare function with ids, class, revision and subsystem ids.
struct pci_dev *bare(struct fake_fn **fnp, u16 vendor, u16 device, u32 cls, u8 rev = 1, u16 ssv = 0, u16 ssd = 0,
                     u8 bus = 0, u8 devfn = PCI_DEVFN(5, 0)) {
  // Header type 0, placed by default at bus 0, slot 5, function 0. A test that needs several
  // functions in one hierarchy has to pass other positions itself.
  struct fake_fn *fn = fake_fn_add(&fk, bus, devfn, vendor, device, cls, 0);
  if (!fn) return nullptr;
  // The dword at offset 8 holds the class in its upper 24 bits and the revision in the low byte,
  // so class 0x060000 with revision 0x13 becomes 0x06000013. The revision must be in config space
  // as well as in the device, because some rules read the register instead of the field.
  fn->cfg[2] = (fn->cfg[2] & ~0xffu) | rev;
  // Dword 11, offset 0x2c: the subsystem id goes in the upper half and its vendor in the lower.
  // For 0x1014 and 0x0299 the word is 0x02991014.
  fn->cfg[PCI_SUBSYSTEM_VENDOR_ID / 4] = (u32)ssd << 16 | ssv;
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  if (dev) {
    dev->revision = rev;
    dev->subsystem_vendor = ssv;
    dev->subsystem_device = ssd;
  }
  // The output pointer is not written when fake_fn_add fails, since that path has already
  // returned. Callers that only want the device pass null.
  if (fnp) *fnp = fn;
  return dev;
}

// Adds a type 1 header whose secondary and subordinate bus are both `sec`, which fits a bridge
// with nothing deeper behind it. For a longer chain the caller runs fake_bridge_buses again to
// widen the range. A negative pcie_type leaves out the PCI Express capability and so gives a
// conventional bridge.
struct fake_fn *add_bridge(u16 vendor, u16 device, u8 bus, u8 devfn, u8 sec, int pcie_type) {
  struct fake_fn *b = fake_fn_add(&fk, bus, devfn, vendor, device, 0x060400, 1);
  fake_bridge_buses(b, bus, sec, sec);
  if (pcie_type >= 0) fake_pcie_cap(b, pcie_type, false, 2);
  return b;
}

// ---- device properties and corrections ---------------------------------------------------------------

void t_class_and_space_rows(struct ktest *t) {
  // A row whose wanted class equals its own class, or whose size is 256, checks that the rule
  // leaves that property alone. In the IDE rows bits 0 and 2 of the programming interface mark the
  // two channels as native: 0x81 and 0x84 have one set and fall back to 0x80, while 0x85 has both
  // and stays.
  static const struct {
    u16 vendor, device;
    u32 cls;
    enum pci_fixup_stage stage;
    u32 want_class;
    int want_cfg_size;
  } rows[] = {
      {0x1014, 0x028c, 0x010400, pci_fixup_header, 0x010400, 0xa0},
      {0x19ee, 0x5000, 0x070000, pci_fixup_header, 0x070000, 0x600},
      {0x8086, 0x0482, 0x068000, pci_fixup_header, 0x060200, 256},
      {0x1000, 0x0001, 0x000000, pci_fixup_header, 0x010000, 256},
      {0x1022, 0x7912, 0x0c0330, pci_fixup_header, 0x0c03fe, 256},
      {0x16c3, 0xabce, 0x0c0330, pci_fixup_header, 0x0c03fe, 256},
      {0x16c3, 0xabcc, 0x0c0330, pci_fixup_header, 0x0c0330, 256},   // outside abcd-abcf
      {0x104c, 0xb800, 0x000000, pci_fixup_early, 0x040000, 256},
      {0x104c, 0xb800, 0x048000, pci_fixup_early, 0x048000, 256},    // class filter 0x0000xx
      {0x1797, 0x6869, 0x000000, pci_fixup_early, 0x048001, 256},
      {0x1ac1, 0x089a, 0x000012, pci_fixup_header, 0x088012, 256},
      {0x8086, 0x248a, 0x010181, pci_fixup_early, 0x010180, 256},    // one channel native: legacy
      {0x8086, 0x248a, 0x010184, pci_fixup_early, 0x010180, 256},
      {0x8086, 0x248a, 0x010185, pci_fixup_early, 0x010185, 256},    // both native: left
      {0x1166, 0x0212, 0x010184, pci_fixup_early, 0x010180, 256},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, r.vendor, r.device, r.cls);
    KT_ASSERT_TRUE(t, dev != nullptr);
    // Class code registers are read-only on a normal function. The mask opens bits 8-31 so that a
    // rule's write is kept by the fake, and leaves the revision byte closed.
    fake_set_wmask(fn, PCI_CLASS_REVISION, 0xffffff00u);
    pci_fixup_device(r.stage, dev);
    KT_EXPECT_EQ(t, dev->class_code, r.want_class);
    KT_EXPECT_EQ(t, dev->config_space_size, r.want_cfg_size);
    // The IDE rules write the programming interface back as well.
    if (r.vendor == 0x8086 && r.device == 0x248a) KT_EXPECT_EQ(t, (fn->cfg[2] >> 8) & 0xff, r.want_class & 0xff);
    // The device goes before the hierarchy it was built on, and both are renewed for the next row
    // so that no register or field carries over.
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// Rows wanting 0 sit beside a row that does match and differ from it only in device id (0x2380
// beside 0x2345, 0x6f0f beside 0x6f05) or in class (0x0571 as 0x010601 instead of 0x01018a). They
// show where a rule stops.
void t_flag_rows(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u32 cls;
    enum pci_fixup_stage stage;
    u16 want_flags;
  } rows[] = {
      {0x168c, 0x0030, 0x028000, pci_fixup_header, PCI_DEV_FLAGS_NO_BUS_RESET},
      {0x10de, 0x2345, 0x030000, pci_fixup_header, PCI_DEV_FLAGS_NO_BUS_RESET},
      {0x10de, 0x2380, 0x030000, pci_fixup_header, 0},
      {0x1022, 0x1487, 0x040300, pci_fixup_early, PCI_DEV_FLAGS_NO_FLR_RESET},
      {0x14e4, 0x9084, 0x060400, pci_fixup_header, PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT},
      {0x1106, 0x0571, 0x01018a, pci_fixup_early, PCI_DEV_FLAGS_NO_D3},
      {0x1106, 0x0571, 0x010601, pci_fixup_early, 0},
      {0x8086, 0x6f05, 0x000000, pci_fixup_early, PCI_DEV_FLAGS_NO_RELAXED_ORDERING},
      {0x8086, 0x6f0f, 0x000000, pci_fixup_early, 0},
      {0x14e4, 0x1668, 0x020000, pci_fixup_final, PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG},
      {0x10de, 0x0ab8, 0x060400, pci_fixup_final, PCI_DEV_FLAGS_HAS_MSI_MASKING},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, r.vendor, r.device, r.cls);
    KT_ASSERT_TRUE(t, dev != nullptr);
    pci_fixup_device(r.stage, dev);
    // The whole flag word is compared, not one bit, so a second rule that starts to match one of
    // these ids at this stage also fails the row.
    KT_EXPECT_EQ(t, dev->dev_flags, r.want_flags);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// Each block builds resources by hand, runs the header stage and looks at the end address and
// IORESOURCE_UNSET. A repair that needs a new address leaves a range based at zero with the wanted
// length and sets that flag, so the old address is no longer claimed.
void t_bar_repairs(struct ktest *t) {
  // Intel NTB: sizes from bytes 0xd0 and 0xd1; bit 5 of 0xd0 makes BAR 2 empty.
  fake_pci_begin(&fk);
  struct fake_fn *fn;
  struct pci_dev *dev = bare(&fn, 0x8086, 0x0e08, 0x068000);
  // 0x2c has bit 5 set, the case that empties BAR 2. 0x14 is 20, and 2 to the power of 20 is 1 MiB
  // for BAR 4.
  fake_poke(fn, 0xd0, 1, 0x2c);
  fake_poke(fn, 0xd1, 1, 0x14);
  dev->resource[2] = {0xe0000000u, 0xe0000fffu, "b2", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->resource[4] = {0xe1000000u, 0xe1000fffu, "b4", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  pci_fixup_device(pci_fixup_header, dev);
  // Empty means that the end is one below the start: 0xe0000000 - 1 is 0xdfffffff, and the length,
  // end - start + 1, comes out as 0.
  KT_EXPECT_EQ(t, dev->resource[2].end, 0xdfffffffu);
  KT_EXPECT_EQ(t, pci_resource_len(dev, 2), 0u);
  // 0xe1000000 plus 1 MiB less one. The 4 KiB the resource started with is replaced, not added to.
  KT_EXPECT_EQ(t, dev->resource[4].end, 0xe10fffffu);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);

  // PLX 9050: a 128-byte BAR with bit 7 set grows to 256 bytes at
  // revisions 0 and 1 only.
  static const struct {
    u8 rev;
    bool regrown;
  } plx[] = {{0, true}, {1, true}, {2, false}};
  for (const auto &c : plx) {
    fake_pci_begin(&fk);
    dev = bare(&fn, 0x10b5, 0x9050, 0x068000, c.rev);
    // The start ends in 0x80, so bit 7 is set, and 0x80 to 0xff is 128 bytes. BAR 1 has the same
    // length but starts at 0x1000 with bit 7 clear, so it must stay at every revision in the
    // table.
    dev->resource[0] = {0xe0000080u, 0xe00000ffu, "b0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    dev->resource[1] = {0x1000, 0x107f, "b1", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};  // bit 7 clear
    cap.start();
    pci_fixup_device(pci_fixup_header, dev);
    cap.stop();
    KT_EXPECT_EQ(t, (dev->resource[0].flags & IORESOURCE_UNSET) != 0, c.regrown);
    // 0xff is the end of a 256-byte range based at 0, waiting for an address. At revision 2 the
    // original end has to survive.
    KT_EXPECT_EQ(t, dev->resource[0].end, c.regrown ? 0xffu : 0xe00000ffu);
    KT_EXPECT_FALSE(t, dev->resource[1].flags & IORESOURCE_UNSET);
    KT_EXPECT_EQ(t, cap.count("Re-allocating PLX PCI 9050 BAR 0 to length 256 to avoid bit 7 bug"), c.regrown ? 1u : 0u);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }

  // S3 868: a misaligned 64 MiB window is reassigned; an aligned one kept.
  static const struct {
    resource_size_t start, end;
    bool unset;
  } s3[] = {{0xe4000000u, 0xe7ffffffu, false}, {0xe2000000u, 0xe5ffffffu, true}, {0xe4000000u, 0xe4ffffffu, true}};
  for (const auto &c : s3) {
    fake_pci_begin(&fk);
    dev = bare(&fn, 0x5333, 0x8880, 0x030000);
    dev->resource[0] = {c.start, c.end, "b0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pci_fixup_device(pci_fixup_header, dev);
    KT_EXPECT_EQ(t, (dev->resource[0].flags & IORESOURCE_UNSET) != 0, c.unset);
    // 0x3ffffff is 64 MiB less one, so the window gets its full size back even where it was only
    // 16 MiB before.
    if (c.unset) KT_EXPECT_EQ(t, dev->resource[0].end, 0x3ffffffu);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }

  // IBM 034a: memory BARs below a page grow to 4 KiB; I/O BARs stay.
  fake_pci_begin(&fk);
  dev = bare(&fn, 0x1014, 0x034a, 0x010400);
  // Three BARs, one for each outcome: 256 bytes of memory must grow, 256 bytes of I/O must not,
  // and 8 KiB of memory is already larger than a page.
  dev->resource[0] = {0xe0000000u, 0xe00000ffu, "b0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->resource[1] = {0x1000, 0x10ff, "b1", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  dev->resource[2] = {0xe0002000u, 0xe0003fffu, "b2", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  pci_fixup_device(pci_fixup_header, dev);
  KT_EXPECT_EQ(t, dev->resource[0].end, 4095u);
  KT_EXPECT_TRUE(t, dev->resource[0].flags & IORESOURCE_UNSET);
  KT_EXPECT_EQ(t, dev->resource[1].end, 0x10ffu);
  KT_EXPECT_EQ(t, dev->resource[2].start, 0xe0002000u);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);

  // IXP4xx as a target: resource 0 goes into the memory tree under the
  // function's own name; BARs 1-5 are cleared.
  fake_pci_begin(&fk);
  dev = bare(&fn, 0x8086, 0x0008, 0xff0000);
  // The resource starts without a parent, so a parent found after the fixup proves that the rule
  // itself inserted it. The distinct name shows that the entry was not renamed on the way.
  dev->resource[0] = {0x7f000000u, 0x7f000fffu, "ixp-b0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->resource[1] = {0xe0000000u, 0xe0000fffu, "b1", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  pci_fixup_device(pci_fixup_header, dev);
  KT_EXPECT_TRUE(t, dev->resource[0].parent != nullptr);
  KT_EXPECT_STREQ(t, dev->resource[0].name, "ixp-b0");
  KT_EXPECT_EQ(t, dev->resource[1].end, 0u);
  KT_EXPECT_EQ(t, dev->resource[1].flags, 0u);
  // The resource now linked into the memory tree is a member of the device. It has to be taken out
  // before the device is freed, or the tree would keep pointing at freed memory.
  if (dev->resource[0].parent) release_resource(&dev->resource[0]);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// The subsystem id carries the port counts: the low digit is the number of serial ports and the
// next digit the number of parallel ones, so 0x0012 is one parallel and two serial, and 0x0004 is
// four serial and no parallel.
void t_netmos(struct ktest *t) {
  static const struct {
    u16 device, ssv, ssd;
    u32 want_class;
  } rows[] = {
      {0x9835, 0x1014, 0x0299, 0x070002},  // IBM's card keeps its class
      {0x9835, 0x1000, 0x0012, 0x078002},  // one parallel, two serial
      {0x9845, 0x1000, 0x0004, 0x070002},  // no parallel port
      {0x9865, 0x1000, 0x0012, 0x070002},  // not one of the five devices
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, 0x9710, r.device, 0x070002, 1, r.ssv, r.ssd);
    cap.start();
    pci_fixup_device(pci_fixup_header, dev);
    cap.stop();
    // Only the subclass changes, from 0x00 (serial) to 0x80 (other). The programming interface
    // 0x02 stays, which gives 0x078002.
    KT_EXPECT_EQ(t, dev->class_code, r.want_class);
    KT_EXPECT_EQ(t, cap.has("(1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"),
                 r.want_class == 0x078002);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// The same device is tried once in IDE mode, subclass 0x01, and once with subclass 0x06, where the
// rule has nothing to switch and must not write at all.
void t_sata_to_ahci(struct ktest *t) {
  u8 sub_values[] = {0x01, 0x06};
  for (u8 sub : sub_values) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, 0x1002, 0x4380, 0x010000 | (u32)sub << 8 | 0x8f);
    fake_set_wmask(fn, PCI_CLASS_REVISION, 0xffffff00u);
    // A bit unrelated to the unlock is set beforehand. Finding exactly 0x20 afterwards shows that
    // the rule put back the rest of the register and did not simply clear it.
    fake_poke(fn, 0x40, 1, 0x20);
    // Taken after the setup pokes, so a later difference can only come from the fixup.
    int writes = fn->writes;
    pci_fixup_device(pci_fixup_header, dev);
    if (sub == 0x01) {
      KT_EXPECT_EQ(t, dev->class_code, 0x010601u);
      // The class is checked in config space as well as in the device: the rule has to switch the
      // hardware and then bring the cached class_code into line with it.
      KT_EXPECT_EQ(t, fn->cfg[2] >> 8, 0x010601u);
      KT_EXPECT_EQ(t, fake_read32(fn, 0x40) & 0xff, 0x20u);  // the unlock bit is cleared again
    } else {
      KT_EXPECT_EQ(t, fn->writes, writes);
      KT_EXPECT_EQ(t, dev->class_code, 0x01068fu);
    }
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// The function has a PCI Express capability at 0x50 that its capability list does not reach. The
// rule may adopt it only when the MSI capability is the last in the list. With a vendor capability
// linked after MSI the offset must stay 0.
void t_hidden_pcie_capability(struct ktest *t) {
  bool msi_last_values[] = {true, false};
  for (bool msi_last : msi_last_values) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x0443, 0x060000, 0);
    // The MSI capability takes 0x40 to 0x4b. The assertion pins that place because the pokes below
    // use fixed offsets that must lie outside the listed capabilities.
    u8 msi = fake_cap(fn, PCI_CAP_ID_MSI, 12);
    KT_ASSERT_EQ(t, msi, 0x40);
    if (!msi_last) fake_cap(fn, PCI_CAP_ID_VNDR, 4);  // lands at 0x4c
    // The hidden capability is laid out by hand: id 0x10 and no next pointer at 0x50, the flags
    // word 0x0042 at 0x52, Device Capabilities at 0x54 with a payload code of 2, and Device
    // Control 0x2810 at 0x58.
    fake_poke(fn, 0x50, 2, 0x0010);
    fake_poke(fn, 0x52, 2, 0x0042);
    fake_poke(fn, 0x54, 2, 0x0002);
    fake_poke(fn, 0x58, 2, 0x2810);
    struct pci_dev *dev = fake_bare_dev(&fk, fn);
    pci_fixup_device(pci_fixup_early, dev);
    KT_EXPECT_EQ(t, dev->pcie_cap_offset, msi_last ? 0x50 : 0);
    if (msi_last) {
      KT_EXPECT_EQ(t, dev->pcie_caps_reg, 0x0042);
      KT_EXPECT_EQ(t, dev->mps_supported, 2);
      KT_EXPECT_EQ(t, dev->config_space_size, 256);  // 0x100 cannot be read
      // Its save buffer holds Device Control as it stood, and registration
      // adds no second one.
      struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
      KT_ASSERT_TRUE(t, b != nullptr);
      // 14 bytes are seven 16-bit control words. Device Control is the first of them, hence index
      // 0 below.
      KT_EXPECT_EQ(t, b->size, 14u);
      KT_EXPECT_EQ(t, ((const u16 *)b->data)[0], 0x2810);
      // This is the step that registration would do later. It has to notice the buffer the rule
      // already made, since two buffers for one capability could hold different values at restore
      // time.
      pci_allocate_cap_save_buffers(dev);
      int n = 0;
      list_for_each_entry(b, &dev->saved_caps, node) n += b->cap_id == PCI_CAP_ID_EXP && !b->is_extended;
      KT_EXPECT_EQ(t, n, 1);
    }
    // The save buffers hang on the device's own list, so they are released while the device still
    // exists.
    pci_free_cap_save_buffers(dev);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// The Chelsio completion erratum clears No Snoop and Relaxed Ordering on
// the root port above; on a root bus it only warns.
void t_chelsio_erratum(struct ktest *t) {
  // Two adapters are placed so that one has a root port above it and the other, on bus 0, has
  // none. The rule takes effect during the scan, which is why the scan itself is captured.
  fake_pci_begin(&fk);
  struct fake_fn *rp = add_bridge(0x1234, 0x0007, 0, PCI_DEVFN(0x1c, 0), 1, PCI_EXP_TYPE_ROOT_PORT);
  // The root port's only capability lands at 0x40, the first place in the list area, so Device
  // Control can be addressed directly.
  u8 pos = 0x40;
  fake_poke(rp, pos + PCI_EXP_DEVCTL, 2, 0x2810);
  struct fake_fn *nic = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1425, 0x5401, 0x020000, 0);
  fake_pcie_cap(nic, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1425, 0x5402, 0x020000, 0);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  // 0x2810 holds Relaxed Ordering (0x0010), No Snoop (0x0800) and a read request size in bits
  // 12-14. Only the first two go, which leaves 0x2000.
  KT_EXPECT_EQ(t, fake_read32(rp, pos + PCI_EXP_DEVCTL) & 0xffff, 0x2000u);
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:1c.0: Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe "
                            "Completion erratum in 0099:01:00.0"));
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:03.0: PCIe Completion erratum may cause device errors"));
  fake_pci_end(&fk);
}

void t_power_rows(struct ktest *t) {
  // One of the rules below raises this global minimum, and other tests would otherwise run with
  // the longer delay.
  unsigned int min_delay = pci_d3hot_min_delay_ms;
  // The delay is only ever raised to 20: a device already at 50 keeps its 50 and nothing is
  // logged. The 0x6741 rows differ by one in the subsystem id, and 0x0412 goes the other way, from
  // 10 to no wait at all.
  static const struct {
    u16 vendor, device, ssv, ssd;
    u32 d3hot_before, d3hot_after;
    bool logs;
  } rows[] = {
      {0x1022, 0x15e0, 0, 0, 10, 20, true},
      {0x1022, 0x15e0, 0, 0, 50, 50, false},
      {0x1002, 0x6741, 0x106b, 0x00e2, 10, 20, true},
      {0x1002, 0x6741, 0x106b, 0x00e3, 10, 10, false},
      {0x8086, 0x0412, 0, 0, 10, 0, false},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, r.vendor, r.device, 0x0c0330, 1, r.ssv, r.ssd);
    dev->d3hot_wait_ms = r.d3hot_before;
    cap.start();
    pci_fixup_device(pci_fixup_final, dev);
    cap.stop();
    KT_EXPECT_EQ(t, dev->d3hot_wait_ms, r.d3hot_after);
    KT_EXPECT_EQ(t, cap.has("extending delay after power-on from D3hot to 20 msec"), r.logs);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  // The Intel 5000-series ports raise the global minimum and lose D1/D2.
  fake_pci_begin(&fk);
  struct pci_dev *dev = bare(nullptr, 0x8086, 0x25e3, 0x060400);
  pci_fixup_device(pci_fixup_final, dev);
  KT_EXPECT_EQ(t, pci_d3hot_min_delay_ms, 120u);
  KT_EXPECT_TRUE(t, dev->d1d2_forbidden);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
  pci_d3hot_min_delay_ms = min_delay;
}

// ---- chipset registers and notes ----------------------------------------------------------------------

void t_global_notes(struct ktest *t) {
  // The problem bits are global and accumulate, and a rule logs only while its own bit is still
  // clear. The test therefore starts from zero and restores the old value at the end.
  unsigned int problems = pci_pci_problems;
  pci_pci_problems = 0;
  // Two Triton-class chipsets log once.
  fake_pci_begin(&fk);
  // Both chipsets exist at the same time, so they need separate slots. The order matters: the
  // first sets the Triton bit and logs, and the second finds it set and stays quiet.
  struct pci_dev *a = bare(nullptr, 0x8086, 0x122d, 0x060000, 1, 0, 0, 0, PCI_DEVFN(1, 0));
  struct pci_dev *b = bare(nullptr, 0x8086, 0x7030, 0x060000, 1, 0, 0, 0, PCI_DEVFN(2, 0));
  cap.start();
  pci_fixup_device(pci_fixup_final, a);
  pci_fixup_device(pci_fixup_final, b);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Limiting direct PCI/PCI transfers"), 1u);
  KT_EXPECT_EQ(t, pci_pci_problems, (unsigned int)PCIPCI_TRITON);
  fake_bare_dev_free(a);
  fake_bare_dev_free(b);
  fake_pci_end(&fk);
  // ALi sets its own bit and the Triton one; it is tested by its own bit.
  fake_pci_begin(&fk);
  // The problem word is deliberately not cleared before this step. The Triton bit is still set
  // from above, so the message can appear only if the rule tests the ALi bit instead.
  a = bare(nullptr, 0x10b9, 0x1647, 0x060000);
  cap.start();
  pci_fixup_device(pci_fixup_final, a);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Limiting direct PCI/PCI transfers"));
  KT_EXPECT_EQ(t, pci_pci_problems, (unsigned int)(PCIPCI_TRITON | PCIPCI_ALIMAGIK));
  fake_bare_dev_free(a);
  fake_pci_end(&fk);
  // AMD 7454: only revision 0x13 (read from the register).
  u8 rev_values[] = {0x12, 0x13};
  for (u8 rev : rev_values) {
    fake_pci_begin(&fk);
    a = bare(nullptr, 0x1022, 0x7454, 0x060000, rev);
    // Cleared for each revision, so the expected value is exactly the AGP bit or nothing.
    pci_pci_problems = 0;
    pci_fixup_device(pci_fixup_final, a);
    KT_EXPECT_EQ(t, pci_pci_problems, rev == 0x13 ? (unsigned int)PCIAGP_FAIL : 0u);
    fake_bare_dev_free(a);
    fake_pci_end(&fk);
  }
  pci_pci_problems = problems;
}

// Each row puts one register at a starting value, runs one stage and compares the register alone.
// Rows where before equals after show a revision outside the rule's range or a register that is
// right already. Pairs of stages such as final and resume show that the setting is applied again
// after a sleep.
void t_register_rows(struct ktest *t) {
  static const struct {
    u16 vendor, device;
    u32 cls;
    u8 rev;
    enum pci_fixup_stage stage;
    int reg, size;
    u32 before, after;
  } rows[] = {
      {0x1078, 0x0001, 0x060000, 1, pci_fixup_final, 0x41, 1, 0x03, 0x01},
      {0x1078, 0x0001, 0x060000, 1, pci_fixup_resume, 0x41, 1, 0x01, 0x01},
      {0x8086, 0x84cb, 0x060000, 4, pci_fixup_resume_early, 0x40, 2, 0x0041, 0x0001},
      {0x8086, 0x84cb, 0x060000, 3, pci_fixup_final, 0x40, 2, 0x0041, 0x0041},
      {0x8086, 0x2570, 0x060000, 1, pci_fixup_early, 0xf4, 1, 0x00, 0x02},
      {0x1039, 0x0018, 0x060100, 1, pci_fixup_header, 0x77, 1, 0x13, 0x03},
      {0x1022, 0x700c, 0x060000, 1, pci_fixup_final, 0x4c, 4, 0x00000010, 0x00000016},
      {0x1234, 0x0099, 0x060700, 1, pci_fixup_final, 0x44, 4, 0x000003e1, 0},   // any CardBus bridge
      {0x8086, 0x25ac, 0x060000, 1, pci_fixup_final, 0x40, 2, 0x0001, 0x4001},
      {0x8086, 0x3c28, 0x088000, 1, pci_fixup_resume, 0x14c, 4, 0, 1u << 25},
      {0x1022, 0x746b, 0x060100, 1, pci_fixup_final, 0x56, 2, 0x0005, 0},
      {0x1022, 0x7450, 0x060400, 0x11, pci_fixup_final, 0x40, 4, 0x0000000b, 0x0000000a},
      {0x1022, 0x7450, 0x060400, 0x12, pci_fixup_final, 0x40, 4, 0x0000000b, 0x0000000b},
      {0x1022, 0x7450, 0x060400, 0x13, pci_fixup_resume, 0x40, 4, 0x0000000b, 0x0000000b},
      {0x1106, 0x3227, 0x060100, 1, pci_fixup_final, 0x5b, 1, 0x01, 0x09},
      {0x1106, 0x0305, 0x060000, 0x81, pci_fixup_header, 0x55, 1, 0xe0, 0x20},  // bit 5 kept
      {0x1106, 0x0305, 0x060000, 0x80, pci_fixup_header, 0x55, 1, 0xe0, 0x00},
      {0x1106, 0x3099, 0x060000, 0x00, pci_fixup_resume, 0x95, 1, 0xff, 0x1f},
      {0x10de, 0x01e0, 0x060000, 1, pci_fixup_header, 0x6c, 4, 0x1f0fff01, 0x1f01ff01},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, r.vendor, r.device, r.cls, r.rev);
    // One row uses offset 0x14c, beyond the first 256 bytes, so both the fake function and the
    // device must be given extended config space.
    fn->ext = true;
    dev->config_space_size = 4096;
    fake_poke(fn, r.reg, r.size, r.before);
    pci_fixup_device(r.stage, dev);
    // A 4-byte register is handled apart because shifting a 32-bit value by 32 is undefined in
    // C++.
    u32 mask = r.size == 4 ? 0xffffffffu : (1u << (8 * r.size)) - 1;
    // Picks the register out of its aligned dword. For offset 0x95 and size 1 the dword at 0x94 is
    // read, shifted right by 8 and masked with 0xff. For 0x56 and size 2 the shift is 16 and the
    // mask 0xffff.
    KT_EXPECT_EQ(t, (fake_read32(fn, r.reg & ~3) >> (8 * (r.reg & 3))) & mask, r.after);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  // An nForce2 register that is right already is not written.
  fake_pci_begin(&fk);
  struct fake_fn *fn;
  struct pci_dev *dev = bare(&fn, 0x10de, 0x01e0, 0x060000);
  // This is the value the rule produces in the table above. The write count is taken after it, so
  // the setup is not mistaken for a write by the rule.
  fake_write32(fn, 0x6c, 0x1f01ff01);
  int writes = fn->writes;
  cap.start();
  pci_fixup_device(pci_fixup_header, dev);
  cap.stop();
  KT_EXPECT_EQ(t, fn->writes, writes);
  KT_EXPECT_FALSE(t, cap.has("nForce2"));
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_jmicron(struct ktest *t) {
  // Both registers start as all ones, so a zero bit in the expected words is one the rule cleared:
  // 0xfeffffff has lost bit 24 and nothing else.
  static const struct {
    u16 device;
    u8 devfn;
    u32 conf1, conf5;
  } rows[] = {
      {0x2365, PCI_DEVFN(0, 0), 0xfff2adffu, 0xffffffffu},
      {0x2360, PCI_DEVFN(0, 0), 0xff32adfdu, 0xfeffffffu},
      {0x2368, PCI_DEVFN(0, 0), 0xfff00cfdu, 0xfeffffffu},
      {0x2365, PCI_DEVFN(0, 1), 0xffffffffu, 0xffffffffu},  // only function 0
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, 0x197b, r.device, 0x010185, 1, 0, 0, 0, r.devfn);
    fake_write32(fn, 0x40, 0xffffffffu);
    fake_write32(fn, 0x80, 0xffffffffu);
    // Sets the multi-function bit, bit 7 of the header type byte at offset 0x0e, after the device
    // was built. The device learns of it only if the rule reads the header type again, which it
    // must do for function 0 and not for function 1.
    fn->cfg[3] |= 0x80u << 16;
    pci_fixup_device(pci_fixup_early, dev);
    KT_EXPECT_EQ(t, fake_read32(fn, 0x40), r.conf1);
    KT_EXPECT_EQ(t, fake_read32(fn, 0x80), r.conf5);
    KT_EXPECT_EQ(t, dev->is_multifunction, r.devfn == 0);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// The VIA south-bridge rule looks for a VIA 0686 first, then an 8231;
// the CX700 rule needs two 3104 functions.
void t_via_lookups(struct ktest *t) {
  // The scans below include VIA south bridges, whose rules can move this slot window, so it is
  // saved here and restored at the end.
  int lo = via_vlink_dev_lo, hi = via_vlink_dev_hi;
  // In the first row the 8231 has a revision that is accepted on its own in the third row, yet
  // nothing is applied. The 0686 is found first, and its unsuitable revision settles the matter
  // without a look at the 8231.
  static const struct {
    int rev_686, rev_8231;  // -1: absent
    bool applied;
  } rows[] = {{0x43, 0x11, false}, {0x41, -1, true}, {-1, 0x11, true}, {-1, 0x13, false}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *nb = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x1106, 0x0305, 0x060000, 0);
    fake_poke(nb, 0x76, 1, 0x20);
    if (r.rev_686 >= 0) fake_poke(fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), 0x1106, 0x0686, 0x060100, 0), 8, 1, r.rev_686);
    if (r.rev_8231 >= 0) fake_poke(fake_fn_add(&fk, 0, PCI_DEVFN(8, 0), 0x1106, 0x8231, 0x060100, 0), 8, 1, r.rev_8231);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    // The rule belongs to the host bridge but depends on other functions, so it is run by hand
    // once the scan has made them all findable.
    pci_fixup_device(pci_fixup_final, fake_pci_dev(&fk, 0, 0));
    // Byte 0x76 is the third byte of the dword at 0x74, hence the shift by 16. The rule clears bit
    // 5 and sets bit 4, turning 0x20 into 0x10.
    KT_EXPECT_EQ(t, fake_read32(nb, 0x74) >> 16 & 0xff, r.applied ? 0x10u : 0x20u);
    fake_pci_end(&fk);
  }
  int n3104_values[] = {1, 2};
  for (int n3104 : n3104_values) {
    fake_pci_begin(&fk);
    struct fake_fn *cx = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x1106, 0x324e, 0x060000, 0);
    fake_poke(cx, 0x76, 1, 0x40);
    fake_poke(cx, 0x72, 1, 0x07);
    // Both functions share slot 16 and carry the multi-function header bit, without which a scan
    // would stop after function 0.
    for (int i = 0; i < n3104; i++) fake_fn_add(&fk, 0, PCI_DEVFN(16, i), 0x1106, 0x3104, 0x0c0320, 0x80);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    pci_fixup_device(pci_fixup_final, fake_pci_dev(&fk, 0, 0));
    // With a single 3104 function both registers must keep their values. With two, the bytes at
    // 0x76 and 0x72 are both cleared.
    KT_EXPECT_EQ(t, fake_read32(cx, 0x74) >> 16 & 0xff, n3104 == 2 ? 0u : 0x40u);
    KT_EXPECT_EQ(t, fake_read32(cx, 0x70) >> 16 & 0xff, n3104 == 2 ? 0u : 0x07u);
    fake_pci_end(&fk);
  }
  via_vlink_dev_lo = lo;
  via_vlink_dev_hi = hi;
}

// The SiS LPC bridge reveals the south bridge's id behind bit 6 of 0x40.
void t_sis_lpc(struct ktest *t) {
  // Two of the revealed ids are accepted and the third is not. In the refused case the rule has to
  // undo its probing, so bit 6 is clear again and the device keeps the id 0x0008.
  static const struct {
    u16 revealed;
    bool kept;
  } rows[] = {{0x0964, true}, {0x0018, true}, {0x0970, false}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, 0x1039, 0x0008, 0x060100);
    fake_poke(fn, 0x40, 1, 0x01);
    fake_poke(fn, 0x77, 1, 0x10);
    // The fake does not switch ids by itself, so the revealed id is put into config space after
    // the device was built. The device still says 0x0008 until the rule reads the id again.
    fn->cfg[0] = (u32)r.revealed << 16 | 0x1039;  // what the function reports once bit 6 is set
    pci_fixup_device(pci_fixup_header, dev);
    KT_EXPECT_EQ(t, fake_read32(fn, 0x40) & 0xff, r.kept ? 0x41u : 0x01u);
    KT_EXPECT_EQ(t, dev->device, r.kept ? r.revealed : (u16)0x0008);
    // Byte 0x77 is the top byte of the dword at 0x74. Once the id is accepted the SMBus rule must
    // follow in the same pass and clear bit 4, which turns 0x10 into 0.
    KT_EXPECT_EQ(t, fake_read32(fn, 0x74) >> 24, r.kept ? 0u : 0x10u);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

void t_smbus_unhide(struct ktest *t) {
  // This global links two rules: the host bridge's rule recognises the board and sets it, and the
  // LPC bridge's rule acts on it. The fixups below must therefore run in that order.
  bool hidden = smbus_hidden_by_firmware;
  // A board is matched by host bridge and subsystem ids together. The last row has the subsystem
  // of the first but another host bridge, and must not match.
  static const struct {
    u16 host, ssv, ssd;
    bool hides;
  } rows[] = {{0x2570, 0x1043, 0x80f2, true}, {0x2570, 0x1043, 0x80f3, false}, {0x3340, 0x144d, 0xc00c, true},
              {0x2578, 0x1043, 0x80f2, false}};
  for (const auto &r : rows) {
    // Reset for each row so that a match from an earlier board cannot make the next LPC bridge
    // look hidden.
    smbus_hidden_by_firmware = false;
    fake_pci_begin(&fk);
    struct pci_dev *host = bare(nullptr, 0x8086, r.host, 0x060000, 1, r.ssv, r.ssd, 0, PCI_DEVFN(0, 0));
    struct fake_fn *lfn;
    struct pci_dev *lpc = bare(&lfn, 0x8086, 0x2440, 0x060100, 1, 0, 0, 0, PCI_DEVFN(0x1f, 0));
    // Bit 3 of the word at 0xf2 hides the SMBus function. Unhiding clears that bit alone: 0x0108
    // becomes 0x0100.
    fake_poke(lfn, 0xf2, 2, 0x0108);
    pci_fixup_device(pci_fixup_header, host);
    KT_EXPECT_EQ(t, smbus_hidden_by_firmware, r.hides);
    cap.start();
    pci_fixup_device(pci_fixup_header, lpc);
    cap.stop();
    KT_EXPECT_EQ(t, fake_read32(lfn, 0xf0) >> 16, r.hides ? 0x0100u : 0x0108u);
    KT_EXPECT_EQ(t, cap.has("Enabled i801 SMBus device"), r.hides);
    fake_bare_dev_free(host);
    fake_bare_dev_free(lpc);
    fake_pci_end(&fk);
  }
  smbus_hidden_by_firmware = hidden;
}

// ---- legacy I/O regions --------------------------------------------------------------------------

void t_legacy_claims(struct ktest *t) {
  // Three chipsets with fixed I/O ranges are prepared first and scanned together, since the claims
  // are made during the scan. The ranges are kept apart by address (0x4000, 0x5000, 0x6000), so
  // the only conflict is the intended one inside the first chipset.
  fake_pci_begin(&fk);
  struct fake_fn *piix4 = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x8086, 0x7113, 0x068000, 0);
  fake_poke(piix4, 0x40, 2, 0x4001);
  fake_poke(piix4, 0x90, 2, 0x4021);  // inside the ACPI range: the claim conflicts
  // Bit 29 is the gate for resources E and F. The gate for G stays clear, so G must not be
  // reported.
  fake_write32(piix4, 0x5c, 1u << 29);
  fake_write32(piix4, 0x60, 0x00200300);  // one of the two enable bits
  fake_write32(piix4, 0x64, 0x00600310);  // both, no size bits: one byte
  fake_write32(piix4, 0x68, 0x00130320);  // size bits 0x3: 4 bytes
  fake_write32(piix4, 0x6c, 0x00120082);  // 256 KiB at 0x00120000 rounded down
  struct fake_fn *via = fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), 0x1106, 0x3040, 0x068000, 0);
  fake_poke(via, 0x48, 2, 0x5001);  // revision 1: bit 4 clear
  struct fake_fn *ali = fake_fn_add(&fk, 0, PCI_DEVFN(8, 0), 0x10b9, 0x7101, 0x068000, 0);
  fake_poke(ali, 0xe0, 2, 0x0000);  // zero base: nothing
  fake_poke(ali, 0xe2, 2, 0x6020);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
  KT_ASSERT_TRUE(t, dev != nullptr);
  // These functions have ordinary headers and no bridge windows, so the rules use the bridge
  // window slots to hold the claimed ranges.
  struct resource *acpi = &dev->resource[PCI_BRIDGE_RESOURCES];
  // The low bit of 0x4001 only marks I/O space. The base is 0x4000 and the range 64 bytes long,
  // ending at 0x403f.
  KT_EXPECT_EQ(t, acpi->start, 0x4000u);
  KT_EXPECT_EQ(t, acpi->end, 0x403fu);
  KT_EXPECT_TRUE(t, acpi->parent == &fk.io_window);
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:01.0: quirk: [io  0x4000-0x403f] claimed by PIIX4 ACPI"));
  // The SMBus base 0x4020 falls inside the ACPI range claimed just before it. The second claim
  // fails, leaves the resource without a parent and logs nothing.
  KT_EXPECT_TRUE(t, dev->resource[PCI_BRIDGE_RESOURCES + 1].parent == nullptr);
  KT_EXPECT_FALSE(t, cap.has("claimed by PIIX4 SMB"));
  // No interrupt line was set on this function, so the 9 comes from a rule and not from config
  // space.
  KT_EXPECT_EQ(t, dev->irq, 9u);
  KT_EXPECT_FALSE(t, cap.has("PIIX4 devres B"));
  KT_EXPECT_TRUE(t, cap.has("PIIX4 devres C PIO at 0310-0310"));
  KT_EXPECT_TRUE(t, cap.has("PIIX4 devres E PIO at 0320-0323"));
  // The size code gives 256 KiB, 0x40000. 0x120000 is not a multiple of that, so the start is
  // rounded down to 0x100000 and the end becomes 0x13ffff.
  KT_EXPECT_TRUE(t, cap.has("PIIX4 devres F MMIO at 100000-13ffff"));
  KT_EXPECT_FALSE(t, cap.has("PIIX4 devres G"));
  struct pci_dev *vdev = fake_pci_dev(&fk, 0, PCI_DEVFN(7, 0));
  // Zero flags mean the slot was never filled in. For the ALi function the zero base leaves the
  // first slot empty, yet the second is still claimed, 32 bytes from 0x6020.
  KT_EXPECT_EQ(t, vdev->resource[PCI_BRIDGE_RESOURCES].flags, 0ul);
  struct pci_dev *adev = fake_pci_dev(&fk, 0, PCI_DEVFN(8, 0));
  KT_EXPECT_EQ(t, adev->resource[PCI_BRIDGE_RESOURCES].flags, 0ul);
  KT_EXPECT_EQ(t, adev->resource[PCI_BRIDGE_RESOURCES + 1].start, 0x6020u);
  KT_EXPECT_EQ(t, adev->resource[PCI_BRIDGE_RESOURCES + 1].end, 0x603fu);
  fake_pci_end(&fk);
}

// The function's header is not trusted for BAR sizes. If resource 0 already has the proper 8 bytes
// the rule does nothing, otherwise it rebuilds the resources from the raw BAR registers with fixed
// sizes.
void t_cs5536_header(struct ktest *t) {
  bool already_right_values[] = {true, false};
  for (bool already_right : already_right_values) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, 0x1022, 0x2090, 0x060100);
    // The BAR registers are filled in both rounds, while the device's resources stay empty unless
    // set below. A zero third register stands for a BAR without an address, which must be skipped.
    fake_write32(fn, 0x10, 0x6001);
    fake_write32(fn, 0x14, 0x6101);
    fake_write32(fn, 0x18, 0);
    if (already_right) dev->resource[0] = {0x6000, 0x6007, "b0", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    cap.start();
    pci_fixup_device(pci_fixup_header, dev);
    cap.stop();
    if (already_right) {
      KT_EXPECT_EQ(t, pci_resource_len(dev, 1), 0u);
      KT_EXPECT_FALSE(t, cap.has("CS5536"));
    } else {
      KT_EXPECT_EQ(t, dev->resource[0].start, 0x6000u);
      KT_EXPECT_EQ(t, dev->resource[0].end, 0x6007u);
      // The final 1 is the I/O space bit copied from the register value 0x6001. The fixed flag
      // keeps later resource assignment from moving the range.
      KT_EXPECT_EQ(t, dev->resource[0].flags,
                    (unsigned long)(IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN | 1));
      KT_EXPECT_EQ(t, dev->resource[1].start, 0x6100u);
      KT_EXPECT_EQ(t, dev->resource[1].end, 0x61ffu);
      KT_EXPECT_EQ(t, dev->resource[2].flags, 0ul);
      // One line for each BAR rebuilt, two here because the third register is zero.
      KT_EXPECT_EQ(t, cap.count("[Firmware Bug]: CS5536 ISA bridge quirk: reg 0x"), 2u);
      KT_EXPECT_TRUE(t, cap.has("CS5536 ISA bridge bug detected (incorrect header); workaround applied"));
    }
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// ---- interrupts and MSI ------------------------------------------------------------------------------

void t_msi_rows(struct ktest *t) {
  // Two independent results are checked on each row, so a rule for one of them cannot set the
  // other unnoticed. For the hot-plug bridges the revision and the hot-plug property both count:
  // 0x1547 is affected at revision 1 but not at 2.
  static const struct {
    u16 vendor, device;
    u32 cls;
    u8 rev;
    bool hotplug;
    bool msi_forbidden, intx_mask_broken;
  } rows[] = {
      {0x8086, 0x3590, 0x060000, 1, false, true, false},
      {0x19e5, 0x1610, 0x060400, 1, false, true, false},
      {0x19e5, 0x1610, 0x020000, 1, false, false, false},  // class filter
      {0x1002, 0x4389, 0x0c0500, 1, false, true, false},
      {0x8086, 0x1547, 0x060400, 1, true, true, false},
      {0x8086, 0x1547, 0x060400, 2, true, false, false},
      {0x8086, 0x1549, 0x060400, 1, false, false, false},  // not a hot-plug bridge
      {0x10ec, 0x8169, 0x020000, 1, false, false, true},
      {0x15b3, 0x6340, 0x0c0600, 1, false, false, true},
      {0x15b3, 0x6341, 0x0c0600, 1, false, false, false},
      {0x12d8, 0x400e, 0x0c0310, 1, false, true, false},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, r.vendor, r.device, r.cls, r.rev);
    // A bare device has not gone through hot-plug detection, so the property is set by hand before
    // the rule looks at it.
    dev->hotplug_bridge = r.hotplug;
    pci_fixup_device(pci_fixup_final, dev);
    KT_EXPECT_EQ(t, dev->msi_forbidden, r.msi_forbidden);
    KT_EXPECT_EQ(t, dev->intx_mask_broken, r.intx_mask_broken);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  // Below revision 0x18 only.
  u8 rev_values[] = {0x17, 0x18};
  // The two revisions on either side of the limit. The flag word is masked here, so other flags on
  // this device do not matter.
  for (u8 rev : rev_values) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, 0x1969, 0x1091, 0x020000, rev);
    pci_fixup_device(pci_fixup_final, dev);
    KT_EXPECT_EQ(t, (dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG) != 0, rev < 0x18);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// An AMD 8131 bridge: MSI off below it, PCI-X read counts fixed up to
// revision 0x12, its boot interrupts off except at revisions 0x12 and 0x13.
void t_amd8131(struct ktest *t) {
  // Three rules meet on this bridge with different revision limits. At 0x12 the boot interrupts
  // are left alone while the read count rule still applies, and at 0x13 neither of the two does,
  // but MSI is still turned off below.
  static const struct {
    u8 rev;
    bool boot_irq_off, mmrbc;
  } rows[] = {{0x11, true, true}, {0x12, false, true}, {0x13, false, false}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *br = add_bridge(0x1022, 0x7450, 0, PCI_DEVFN(1, 0), 1, -1);
    // Written before the scan, so that the device's cached revision and the register agree.
    fake_poke(br, 8, 1, r.rev);
    fake_write32(br, 0x40, 0x3);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0));
    KT_ASSERT_TRUE(t, dev && dev->subordinate);
    cap.start();
    pci_fixup_device(pci_fixup_final, dev);
    cap.stop();
    // MSI is forbidden through a flag on the bus below and not on the bridge itself, which is why
    // the scan must have produced a subordinate bus.
    KT_EXPECT_TRUE(t, dev->subordinate->restriction_flags & PCI_BUS_FLAGS_NO_MSI);
    KT_EXPECT_TRUE(t, cap.has("MSI quirk detected; subordinate MSI disabled"));
    // Turning the boot interrupts off clears bit 0 and leaves bit 1, so 0x3 becomes 0x2.
    KT_EXPECT_EQ(t, fake_read32(br, 0x40), r.boot_irq_off ? 0x2u : 0x3u);
    KT_EXPECT_EQ(t, cap.has("disabled boot interrupts on device [1022:7450]"), r.boot_irq_off);
    KT_EXPECT_EQ(t, (dev->subordinate->restriction_flags & PCI_BUS_FLAGS_NO_MMRBC) != 0, r.mmrbc);
    fake_pci_end(&fk);
  }
}

// AMD GPUs whose ATS does not work: the capability is forgotten, so no
// driver can enable it; 7312 and 7341 only at revision 0, 7340 at 0xc5.
void t_amd_no_ats(struct ktest *t) {
  static const struct {
    u16 device;
    u8 rev;
    bool kept;
  } rows[] = {{0x98e4, 0x01, false}, {0x6900, 0x00, false}, {0x7312, 0x00, false}, {0x7312, 0x01, true},
              {0x7341, 0x00, false}, {0x7340, 0xc5, false}, {0x7340, 0x00, true}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x1002, r.device, 0x030000, 0);
    fn->cfg[2] = (fn->cfg[2] & ~0xffu) | r.rev;
    fake_pcie_cap(fn, PCI_EXP_TYPE_LEG_END, false, 2);
    fake_ext_cap(fn, PCI_EXT_CAP_ID_ATS, 1, 8);
    struct pci_dev *dev = fake_bare_dev(&fk, fn);
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->revision = r.rev;
    // The capability has to be recorded first. The assertion after it makes sure that a later "not
    // supported" is the rule's work and not a failed setup.
    pci_ats_setup(dev);
    KT_ASSERT_TRUE(t, pci_ats_supported(dev));
    cap.start();
    pci_fixup_device(pci_fixup_final, dev);
    cap.stop();
    KT_EXPECT_EQ(t, pci_ats_supported(dev), r.kept);
    // The second argument is a page shift, 12 for 4 KiB. A forgotten capability must be refused
    // here as well, since this is the call a driver would make.
    KT_EXPECT_EQ(t, pci_enable_ats(dev, 12), r.kept ? 0 : -EINVAL);
    KT_EXPECT_EQ(t, cap.has("disabling ATS"), !r.kept);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// "pci=noioapicquirk": no boot-interrupt rule writes, nor reroutes.
void t_no_ioapic_quirk(struct ktest *t) {
  int quirk_off = ioapic_quirk_off, reroute_off = ioapic_reroute_off;
  int off_values[] = {0, 1};
  for (int off : off_values) {
    // Only the general switch varies. Rerouting keeps its own switch off at 0, so when the reroute
    // variant stays 0 in the second round it is the general switch that stopped it.
    ioapic_quirk_off = off;
    ioapic_reroute_off = 0;
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *esb = bare(&fn, 0x8086, 0x25ac, 0x060000, 1, 0, 0, 0, PCI_DEVFN(1, 0));
    struct pci_dev *pxh = bare(nullptr, 0x8086, 0x0370, 0x060400, 1, 0, 0, 0, PCI_DEVFN(2, 0));
    int writes = fn->writes;
    pci_fixup_device(pci_fixup_final, esb);
    pci_fixup_device(pci_fixup_final, pxh);
    // With the rules active the first device sees exactly one register write. The second is not
    // written in this check but marked for rerouting.
    KT_EXPECT_EQ(t, fn->writes - writes, off ? 0 : 1);
    KT_EXPECT_EQ(t, pxh->irq_reroute_variant, off ? 0 : 1);
    fake_bare_dev_free(esb);
    fake_bare_dev_free(pxh);
    fake_pci_end(&fk);
  }
  ioapic_quirk_off = quirk_off;
  ioapic_reroute_off = reroute_off;
}

void t_ht_msi_mapping(struct ktest *t) {
  // The status is 0 without a mapping capability, 1 when there are some but none is on, and 2 when
  // at least one is on. The third row has only the second one on, so the search must go past the
  // first. 0x02 leaves the enable bit, bit 0, clear and counts as off.
  static const struct {
    int caps;         // MSI mapping capabilities
    u8 first, second; // their byte at offset 2
    int status;
  } rows[] = {{0, 0, 0, 0}, {1, 0x00, 0, 1}, {2, 0x00, 0x01, 2}, {2, 0x02, 0x02, 1}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn;
    struct pci_dev *dev = bare(&fn, 0x1234, 0x0001, 0x060000);
    u8 pos[2] = {0, 0};
    for (int i = 0; i < r.caps; i++) {
      pos[i] = fake_cap(fn, PCI_CAP_ID_HT, 8);
      // The byte at offset 3 tells the kinds of HyperTransport capability apart, and 0xa8 is the
      // MSI mapping one. Without it the capability would not be counted.
      fake_poke(fn, pos[i] + 3, 1, 0xa8);
      fake_poke(fn, pos[i] + 2, 1, i ? r.second : r.first);
    }
    KT_EXPECT_EQ(t, ht_msi_map_status(dev), r.status);
    ht_msi_map_turn_on(dev);
    // Turning on applies to each mapping capability, not just the first one found. The enable bit
    // is bit 0 of the byte at offset 2, bit 16 of the dword.
    for (int i = 0; i < r.caps; i++) KT_EXPECT_TRUE(t, (fake_read32(fn, pos[i]) >> 16) & 1);
    KT_EXPECT_EQ(t, ht_msi_map_status(dev), r.caps ? 2 : 0);
    ht_msi_map_turn_off(dev);
    KT_EXPECT_EQ(t, ht_msi_map_is_on(dev), 0);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  // An NVIDIA function without any mapping capability is left alone.
  fake_pci_begin(&fk);
  struct fake_fn *fn;
  struct pci_dev *dev = bare(&fn, 0x10de, 0x0aa0, 0x0c0300);
  // Both stages below are covered by one count: the rule must not write at the final stage nor
  // when it runs again early in resume.
  int writes = fn->writes;
  pci_fixup_device(pci_fixup_final, dev);
  pci_fixup_device(pci_fixup_resume_early, dev);
  KT_EXPECT_EQ(t, fn->writes, writes);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// A VIA south bridge sets the slot window; functions in it on bus 0 get
// their interrupt line rewritten at enable, those on other buses keep it.
void t_via_vlink(struct ktest *t) {
  int lo = via_vlink_dev_lo, hi = via_vlink_dev_hi;
  // -1 stands for no VIA south bridge seen, the state in which the interrupt line rule must do
  // nothing.
  via_vlink_dev_lo = -1;
  via_vlink_dev_hi = 18;
  fake_pci_begin(&fk);
  struct pci_dev *sb = bare(nullptr, 0x1106, 0x3074, 0x060100, 1, 0, 0, 0, PCI_DEVFN(17, 0));
  struct fake_fn *f0, *f1, *f2;
  struct pci_dev *on0 = bare(&f0, 0x1106, 0x3038, 0x0c0300, 1, 0, 0, 0, PCI_DEVFN(17, 2));
  struct pci_dev *on1 = bare(&f1, 0x1106, 0x3038, 0x0c0300, 1, 0, 0, 1, PCI_DEVFN(17, 2));
  struct pci_dev *low = bare(&f2, 0x1106, 0x3038, 0x0c0300, 1, 0, 0, 0, PCI_DEVFN(16, 0));
  struct fake_fn *f_values[] = {f0, f1, f2};
  // The register says 3 while the device's irq is 5, so a rewrite is visible as a change from 3 to
  // 5.
  for (struct fake_fn *f : f_values) fake_poke(f, PCI_INTERRUPT_LINE, 1, 3);
  struct pci_dev *d_values[] = {on0, on1, low};
  for (struct pci_dev *d : d_values) d->irq = 5;
  pci_fixup_device(pci_fixup_enable, on0);
  KT_EXPECT_EQ(t, fake_read32(f0, 0x3c) & 0xff, 3u);  // no south bridge seen yet
  pci_fixup_device(pci_fixup_header, sb);
  // The lower bound is taken from the slot of the south bridge itself. With the upper bound of 18
  // the window covers slots 17 and 18.
  KT_EXPECT_EQ(t, via_vlink_dev_lo, 17);
  cap.start();
  for (struct pci_dev *d : d_values) pci_fixup_device(pci_fixup_enable, d);
  cap.stop();
  // Only the function in slot 17 on bus 0 changes. The one on bus 1 has the right slot but the
  // wrong bus, and slot 16 lies just below the window.
  KT_EXPECT_EQ(t, fake_read32(f0, 0x3c) & 0xff, 5u);
  KT_EXPECT_EQ(t, fake_read32(f1, 0x3c) & 0xff, 3u);
  KT_EXPECT_EQ(t, fake_read32(f2, 0x3c) & 0xff, 3u);
  KT_EXPECT_EQ(t, cap.count("VIA VLink IRQ fixup, from 3 to 5"), 1u);
  struct pci_dev *all_values[] = {sb, on0, on1, low};
  for (struct pci_dev *d : all_values) fake_bare_dev_free(d);
  fake_pci_end(&fk);
  via_vlink_dev_lo = lo;
  via_vlink_dev_hi = hi;
}

// ---- resets, ACS redirect, DMA aliases -------------------------------------------------------------

void t_reset_table(struct ktest *t) {
  // Probing answers 0 when a device-specific reset applies and -ENOTTY when the caller should go
  // on to another method. The `flr` column sets the capability bit, because some entries need it
  // (0x0953) and others work without it (0x10ed). An entry may also depend on the class, as the
  // 0xa804 row with class 0x018000 shows.
  static const struct {
    u16 vendor, device;
    u32 cls;
    bool flr;
    int probe;
  } rows[] = {
      {0x1234, 0x0001, 0x020000, true, -ENOTTY},  // no entry
      {0x8086, 0x10ed, 0x020000, false, 0},       // FLR only: always available
      {0x8086, 0x0166, 0x030000, false, 0},
      {0x1425, 0x5401, 0x020000, true, -ENOTTY},  // outside 0x4000-0x4fff
      {0x1425, 0x4001, 0x020000, false, 0},
      {0x8086, 0x0953, 0x010802, false, -ENOTTY},
      {0x8086, 0x0953, 0x010802, true, 0},
      {0x144d, 0xa804, 0x010802, false, -ENOTTY},
      {0x144d, 0xa804, 0x018000, true, -ENOTTY},
      {0x19e5, 0x375e, 0x020000, false, 0},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), r.vendor, r.device, r.cls, 0);
    u8 pos = fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
    // Bit 28 of Device Capabilities announces function level reset.
    if (r.flr) fake_poke(fn, pos + PCI_EXP_DEVCAP, 4, 0x10000000u);
    struct pci_dev *dev = fake_bare_dev(&fk, fn);
    int writes = fn->writes;
    KT_EXPECT_EQ(t, pci_quirk_reset(dev, true), r.probe);
    KT_EXPECT_EQ(t, fn->writes, writes);  // probing touches nothing
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  // The Chelsio reset: bus master on for the reset, MSI-X enabled and
  // masked, the header back afterwards, Command as it was.
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x1425, 0x4001, 0x020000, 0);
  u8 pos = fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  u8 msix = fake_cap(fn, PCI_CAP_ID_MSIX, 12);
  // Memory decoding on and bus mastering off. The reset has to switch mastering on for its
  // duration, so finding 0x0002 afterwards proves that the old value was put back.
  fake_poke(fn, PCI_COMMAND, 2, 0x0002);
  fake_poke(fn, PCI_INTERRUPT_LINE, 1, 11);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  dev->msix_cap_offset = msix;
  KT_EXPECT_EQ(t, pci_quirk_reset(dev, false), 0);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_COMMAND) & 0xffff, 0x0002u);
  // The MSI-X control word is the upper half of the capability's first dword: bit 15 enables MSI-X
  // and bit 14 masks all vectors.
  KT_EXPECT_EQ(t, fake_read32(fn, msix) >> 16 & 0xc000, 0xc000u);
  // Bit 15 of Device Control starts the reset. The fake function keeps the bit as written, which
  // lets the test see that the reset was requested.
  KT_EXPECT_TRUE(t, fake_read32(fn, pos + PCI_EXP_DEVCTL) & 0x8000);  // the FLR was started
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_INTERRUPT_LINE) & 0xff, 11u);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_acs_redirect(struct ktest *t) {
  static const struct {
    u16 device;
    bool acs;
    int type;
    int result;
  } rows[] = {
      {0xa110, true, PCI_EXP_TYPE_ROOT_PORT, 0},
      {0xa2ee, true, PCI_EXP_TYPE_ROOT_PORT, 0},
      {0xa120, true, PCI_EXP_TYPE_ROOT_PORT, -ENOTTY},  // outside the ranges
      {0xa110, false, PCI_EXP_TYPE_ROOT_PORT, -ENOTTY}, // no ACS capability
      {0xa110, true, PCI_EXP_TYPE_DOWNSTREAM, -ENOTTY}, // not a root port
  };
  // The override text is a global pointer. It is saved because the test aims it at a local buffer
  // further down.
  const char *text = pci_acs_redirect_text;
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *fn = add_bridge(0x8086, r.device, 0, PCI_DEVFN(0x1c, 0), 1, r.type);
    u16 acs = r.acs ? fake_ext_cap(fn, PCI_EXT_CAP_ID_ACS, 1, 16) : 0;
    fn->ext = true;
    // The standard layout has the capability word at +4 and the control word at +6, so 0x7d in the
    // upper half is the control value. The dword at +8 gets the same value for ports that keep
    // their control register there.
    if (acs) fake_write32(fn, acs + 4, 0x007d0000u);
    if (acs) fake_write32(fn, acs + 8, 0x0000007du);
    struct pci_dev *dev = fake_bare_dev(&fk, fn);
    dev->acs_cap_offset = acs;
    KT_EXPECT_EQ(t, pci_quirk_disable_acs_redirect(dev), r.result);
    if (r.result == 0) {
      // The SPT ports' control register is 2 bytes later.
      KT_EXPECT_EQ(t, fake_read32(fn, acs + 8), 0x51u);
      KT_EXPECT_EQ(t, fake_read32(fn, acs + 4), 0x007d0000u);
    } else if (acs) {
      // The override then clears the standard redirect bits itself.
      char devspec[24];
      snprintf(devspec, sizeof(devspec), "pci:8086:%04x", r.device);
      // The text names just this device. It must point back to the old string before `devspec`
      // goes out of scope, which happens at the end of this branch.
      pci_acs_redirect_text = devspec;
      pci_acs_apply(dev);
      KT_EXPECT_EQ(t, fake_read32(fn, acs + 4) >> 16, 0x51u);
      // The opposite of the case above: the control word at +6 changes and the dword at +8 is left
      // alone.
      KT_EXPECT_EQ(t, fake_read32(fn, acs + 8), 0x7du);
      pci_acs_redirect_text = text;
    }
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// Records the ids in the order the walk reports them. `n` goes on counting past the 16 stored ids,
// and a `stop_after` of 0 never stops the walk because `n` is at least 1 when it is compared.
struct alias_log {
  u16 ids[16];
  int n, stop_after;
};
int note_alias(struct pci_dev *, u16 alias, void *data) {
  struct alias_log *log = (struct alias_log *)data;
  if (log->n < 16) log->ids[log->n] = alias;
  log->n++;
  // 7 only has to be non-zero and easy to recognise when the walk hands it back.
  return log->n == log->stop_after ? 7 : 0;
}

// Root port 00:1c.0 -> PCI Express-to-PCI bridge 01:00.0 -> 02:03.x, a
// Marvell controller whose function 0 aliases function 1.
void t_dma_alias_walk(struct ktest *t) {
  fake_pci_begin(&fk);
  // add_bridge gave the root port bus 1 alone. The range is widened to bus 2, or the scan could
  // not reach the functions behind the second bridge.
  fake_bridge_buses(add_bridge(0x1234, 0x0007, 0, PCI_DEVFN(0x1c, 0), 1, PCI_EXP_TYPE_ROOT_PORT), 0, 1, 2);
  struct fake_fn *b = add_bridge(0x1234, 0x0008, 1, PCI_DEVFN(0, 0), 2, PCI_EXP_TYPE_PCI_BRIDGE);
  fake_bridge_buses(b, 1, 2, 2);
  fake_fn_add(&fk, 2, PCI_DEVFN(3, 0), 0x1b4b, 0x9123, 0x010601, 0x80);
  fake_fn_add(&fk, 2, PCI_DEVFN(3, 1), 0x1b4b, 0x9123, 0x010185, 0x80);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *f0 = fake_pci_dev(&fk, 2, PCI_DEVFN(3, 0)), *f1 = fake_pci_dev(&fk, 2, PCI_DEVFN(3, 1));
  KT_ASSERT_TRUE(t, f0 && f1);
  KT_EXPECT_TRUE(t, f1->dma_alias_devfns == nullptr);  // function 1 is the one aliased
  struct alias_log log = {};
  KT_EXPECT_EQ(t, pci_walk_dma_aliases(f0, note_alias, &log), 0);
  KT_ASSERT_EQ(t, log.n, 3);
  // A requester id is the bus in the upper byte and the devfn in the lower. Bus 2, slot 3,
  // function 0 is 0x0218 and its alias, function 1, is 0x0219. The function's own id comes first,
  // then its aliases, then what the bridges above add.
  KT_EXPECT_EQ(t, log.ids[0], 0x0218);
  KT_EXPECT_EQ(t, log.ids[1], 0x0219);
  KT_EXPECT_EQ(t, log.ids[2], 0x0200);  // the bridge's secondary bus, function 0
  // MSI from behind that bridge carries the bridge's alias.
  KT_EXPECT_EQ(t, pci_msi_requester_id(nullptr, f0), 0x0200u);
  // A non-zero answer ends the walk and is returned.
  log = {};
  log.stop_after = 2;
  KT_EXPECT_EQ(t, pci_walk_dma_aliases(f0, note_alias, &log), 7);
  KT_EXPECT_EQ(t, log.n, 2);
  // A bridge that translates to the root ends it before its own id.
  fake_pci_dev(&fk, 1, 0)->dev_flags |= PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT;
  log = {};
  KT_EXPECT_EQ(t, pci_walk_dma_aliases(f0, note_alias, &log), 0);
  // The two ids are the function's own and its alias. The bridge's 0x0200 from the first walk is
  // no longer reported.
  KT_EXPECT_EQ(t, log.n, 2);
  fake_pci_end(&fk);

  // A conventional bridge below a root port: the alias flag makes its
  // secondary bus the requester; without it the bridge's own id.
  u16 bridge_id_values[] = {0x244e, 0x244f};
  for (u16 bridge_id : bridge_id_values) {
    fake_pci_begin(&fk);
    fake_bridge_buses(add_bridge(0x1234, 0x0007, 0, PCI_DEVFN(0x1c, 0), 1, PCI_EXP_TYPE_ROOT_PORT), 0, 1, 2);
    // No PCI Express capability on this bridge, so the walk cannot know its type and depends on
    // the flag that the rule sets for 0x244e.
    struct fake_fn *cb = add_bridge(0x8086, bridge_id, 1, PCI_DEVFN(0, 0), 2, -1);
    fake_bridge_buses(cb, 1, 2, 2);
    fake_fn_add(&fk, 2, PCI_DEVFN(1, 0), 0x1234, 0x0009, 0x020000, 0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *br = fake_pci_dev(&fk, 1, 0);
    KT_EXPECT_EQ(t, (br->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS) != 0, bridge_id == 0x244e);
    log = {};
    pci_walk_dma_aliases(fake_pci_dev(&fk, 2, PCI_DEVFN(1, 0)), note_alias, &log);
    // The endpoint's own id first, then one for the bridge: 0x0200 is the secondary bus with devfn
    // 0, and 0x0100 is the bridge itself at 01:00.0.
    KT_ASSERT_EQ(t, log.n, 2);
    KT_EXPECT_EQ(t, log.ids[1], bridge_id == 0x244e ? 0x0200 : 0x0100);
    KT_EXPECT_EQ(t, pci_msi_requester_id(nullptr, fake_pci_dev(&fk, 2, PCI_DEVFN(1, 0))),
                 bridge_id == 0x244e ? 0x0200u : 0x0100u);
    fake_pci_end(&fk);
  }
}

void t_alias_hooks(struct ktest *t) {
  // `count` is the number of aliases in the map and `first` the lowest of them. The function at
  // 4.2 aliases 4.0, while 4.0 itself gets none. 160 is 20 slots of eight functions, and 256 is
  // the whole bus.
  static const struct {
    u16 vendor, device, ssv, ssd;
    u8 devfn;
    int count;
    u8 first;
  } rows[] = {
      {0x1180, 0xe476, 0, 0, PCI_DEVFN(4, 2), 1, PCI_DEVFN(4, 0)},
      {0x1180, 0xe476, 0, 0, PCI_DEVFN(4, 0), 0, 0},
      {0x8086, 0x2260, 0, 0, PCI_DEVFN(4, 0), 3, 0x80},
      {0x8086, 0x2954, 0, 0, PCI_DEVFN(4, 0), 160, 0x00},
      {0x9005, 0x0285, 0x9005, 0x02bb, PCI_DEVFN(4, 0), 1, 0x08},
      {0x9005, 0x0285, 0x9005, 0x02bd, PCI_DEVFN(4, 0), 0, 0},
      {0x10b5, 0x87b0, 0, 0, PCI_DEVFN(4, 0), 256, 0x00},
  };
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, r.vendor, r.device, 0x068000, 1, r.ssv, r.ssd, 0, r.devfn);
    pci_fixup_device(pci_fixup_header, dev);
    int n = 0, first = -1;
    // The map is allocated only when an alias is added, so the loop condition tests the pointer
    // before the bits.
    for (int i = 0; dev->dma_alias_devfns && i < 256; i++)
      if (test_bit(i, dev->dma_alias_devfns)) {
        if (first < 0) first = i;
        n++;
      }
    KT_EXPECT_EQ(t, n, r.count);
    if (r.count) KT_EXPECT_EQ(t, first, (int)r.first);
    bitmap_free(dev->dma_alias_devfns);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
}

// The Switchtec partition tables, read from a memory copy of BAR 0.
void t_switchtec_partitions(struct ktest *t) {
  // The partition tables start at 0x14000 and take 0x2000 bytes each, so three partitions need
  // memory up to 0x1a000.
  const size_t size = 0x14000 + 3 * 0x2000;
  char *bar = (char *)vzalloc(size);
  KT_ASSERT_TRUE(t, bar != nullptr);
  // `map_low` has a bit for each partition present, and the own partition is left out of the walk.
  // Table sizes of 0 and 513 are refused with a warning, but the walk goes on to partition 2. An
  // own number of 65 matches no bit, so partitions 1 and 2 both count: 2 + 1 = 3 aliases.
  static const struct {
    u8 own;
    u32 map_low;
    u16 table_sz[3];
    int aliases;
    const char *warning;
  } rows[] = {
      {0, 0x1, {0, 0, 0}, 0, nullptr},              // only the own partition
      {0, 0x3, {0, 2, 0}, 2, nullptr},
      {0, 0x7, {0, 0, 1}, 1, "Partition 1 table_sz 0"},
      {0, 0x7, {0, 513, 1}, 1, "Invalid Switchtec partition 1 table_sz 513"},
      {65, 0x6, {0, 2, 1}, 3, nullptr},             // own number past the map: no bit cleared
  };
  for (const auto &r : rows) {
    memset(bar, 0, size);
    *(u8 *)(bar + 0x10001) = r.own;
    *(u32 *)(bar + 0x10004) = r.map_low;
    for (int p = 1; p < 3; p++) {
      char *region = bar + 0x14000 + p * 0x2000;
      *(u16 *)(region + 0x1c) = r.table_sz[p];
      // The devfn sits above bit 0 of an entry. Partition 1 holds 0x10 and 0x11, stored as 0x21
      // and 0x23, and partition 2 holds 0x20 and 0x21. Two entries are always written, so the
      // table size has to limit what is read.
      for (int e = 0; e < 2; e++) *(u32 *)(region + 0x400 + 4 * e) = (u32)(0x10 * p + e) << 1 | 1;
    }
    fake_pci_begin(&fk);
    struct pci_dev *dev = bare(nullptr, 0x1234, 0x0002, 0x068000);
    cap.start();
    switchtec_add_aliases(dev, bar);
    cap.stop();
    int n = 0;
    for (int i = 0; dev->dma_alias_devfns && i < 256; i++) n += test_bit(i, dev->dma_alias_devfns);
    KT_EXPECT_EQ(t, n, r.aliases);
    if (r.aliases == 2) KT_EXPECT_TRUE(t, test_bit(0x10, dev->dma_alias_devfns) && test_bit(0x11, dev->dma_alias_devfns));
    if (r.warning) KT_EXPECT_TRUE(t, cap.has(r.warning));
    // The map belongs to this test's device only and is freed before the device that points to it.
    bitmap_free(dev->dma_alias_devfns);
    fake_bare_dev_free(dev);
    fake_pci_end(&fk);
  }
  vfree(bar);
}

// Behind the IDT switch the probe turns Source Validation off around the
// read and has the function capture its bus number.
void t_idt_vendor_id(struct ktest *t) {
  bool sv_values[] = {true, false};
  for (bool sv : sv_values) {
    fake_pci_begin(&fk);
    struct fake_fn *br = add_bridge(0x111d, 0x80b5, 0, PCI_DEVFN(2, 0), 1, PCI_EXP_TYPE_DOWNSTREAM);
    u16 acs = fake_ext_cap(br, PCI_EXT_CAP_ID_ACS, 1, 16);
    // The control word is the upper half. 0x1d and 0x1c differ only in bit 0, Source Validation.
    fake_write32(br, acs + 4, sv ? 0x001d0000u : 0x001c0000u);
    struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x0003, 0x020000, 0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 1, 0) != nullptr);
    struct pci_bus *bus = pci_find_bus(FAKE_DOMAIN, 1);
    KT_ASSERT_TRUE(t, bus != nullptr);
    // The scan has already read this id through the same bridge, so the write counts are taken
    // afresh to measure one read.
    int bw = br->writes, fw = fn->writes;
    u32 l = 0;
    KT_EXPECT_TRUE(t, pci_bus_read_dev_vendor_id(bus, 0, &l, 0));
    // The device id is in the upper half and the vendor in the lower: 0x0003 and 0x1234.
    KT_EXPECT_EQ(t, l, 0x00031234u);
    // One write turns Source Validation off and one turns it back on. If it was off from the start
    // the bridge must not be touched.
    KT_EXPECT_EQ(t, br->writes - bw, sv ? 2 : 0);
    KT_EXPECT_EQ(t, fn->writes - fw, 1);
    KT_EXPECT_EQ(t, fake_read32(br, acs + 4), sv ? 0x001d0000u : 0x001c0000u);
    // Slot 1 is empty, so the read has to report that no device answers.
    KT_EXPECT_FALSE(t, pci_bus_read_dev_vendor_id(bus, PCI_DEVFN(1, 0), &l, 0));
    fake_pci_end(&fk);
  }
}

// A GPU's audio function follows the GPU (function 0) in power; a
// function at another number, or beside a non-display function 0, does not.
void t_gpu_companion_link(struct ktest *t) {
  // The middle row moves the audio function to number 2, and the last keeps it at 1 but makes
  // function 0 a network controller. Either difference is enough to prevent the link.
  static const struct {
    u32 fn0_class;
    u8 audio_fn;
    bool linked;
  } rows[] = {{0x030000, 1, true}, {0x030000, 2, false}, {0x020000, 1, false}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x10de, 0x1c82, r.fn0_class, 0x80);
    fake_fn_add(&fk, 0, PCI_DEVFN(4, r.audio_fn), 0x10de, 0x0fb9, 0x040300, 0x80);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *gpu = fake_pci_dev(&fk, 0, PCI_DEVFN(4, 0)), *hda = fake_pci_dev(&fk, 0, PCI_DEVFN(4, r.audio_fn));
    KT_ASSERT_TRUE(t, gpu && hda);
    cap.start();
    pci_fixup_device(pci_fixup_final, hda);
    cap.stop();
    KT_EXPECT_EQ(t, cap.has("D0 power state depends on 0099:00:04.0"), r.linked);
    KT_EXPECT_EQ(t, !list_empty(&hda->dev.supplier_links), r.linked);
    // The link refers to both devices, so it is removed while both still exist.
    if (r.linked) device_link_remove(&hda->dev, &gpu->dev);
    fake_pci_end(&fk);
  }
}

// ---- x86 chipset fixups -------------------------------------------------------------------------------

void t_x86_resource_rows(struct ktest *t) {
  // One hierarchy serves the three checks, and the functions are placed in slots 5, 6 and 7 to
  // keep them apart.
  fake_pci_begin(&fk);
  struct pci_dev *dev = bare(nullptr, 0x8086, 0x19e1, 0x088000);
  dev->resource[4] = {0xe0000000u, 0xe00007ffu, "b4", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  pci_fixup_device(pci_fixup_header, dev);
  KT_EXPECT_EQ(t, dev->resource[4].start, 0u);
  // 0x3fffff is 4 MiB less one. The 2 KiB range is dropped and the new one waits at zero for an
  // address.
  KT_EXPECT_EQ(t, dev->resource[4].end, 0x3fffffu);
  KT_EXPECT_TRUE(t, dev->resource[4].flags & IORESOURCE_UNSET);
  fake_bare_dev_free(dev);
  dev = bare(nullptr, 0x110a, 0x0015, 0x030000, 1, 0, 0, 0, PCI_DEVFN(6, 0));
  pci_fixup_device(pci_fixup_header, dev);
  KT_EXPECT_TRUE(t, dev->resource[0].flags & IORESOURCE_PCI_FIXED);
  fake_bare_dev_free(dev);
  // Intel hub-to-PCI bridges 0x24xx decode subtractively, others not.
  u16 id_values[] = {0x244e, 0x3448};
  for (u16 id : id_values) {
    dev = bare(nullptr, 0x8086, id, 0x060401, 1, 0, 0, 0, PCI_DEVFN(7, 0));
    pci_fixup_device(pci_fixup_header, dev);
    // Both functions carry class 0x060401, whose last byte announces subtractive decoding. The
    // differing results show that the device id decides and not the class.
    KT_EXPECT_EQ(t, dev->subtractive_decode, id == 0x244e);
    fake_bare_dev_free(dev);
  }
  fake_pci_end(&fk);
}

// The boot display's ROM is the shadowed legacy copy, unless a bridge on
// the way up does not forward VGA, or the display decodes nothing.
void t_shadowed_video_rom(struct ktest *t) {
  // Bridge control 0x0008 is the VGA forwarding bit. In the command word, memory decoding alone
  // (0x0002) is enough, while 0 means the display decodes nothing and cannot be the boot display.
  static const struct {
    u16 bridge_ctl, command;
    bool shadowed;
  } rows[] = {{0x0008, 0x0003, true}, {0x0000, 0x0003, false}, {0x0008, 0x0000, false}, {0x0008, 0x0002, true}};
  for (const auto &r : rows) {
    fake_pci_begin(&fk);
    struct fake_fn *br = add_bridge(0x1b36, 0x0001, 0, PCI_DEVFN(1, 0), 1, -1);
    fake_poke(br, PCI_BRIDGE_CONTROL, 2, r.bridge_ctl);
    struct fake_fn *vga = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x1111, 0x030000, 0);
    fake_bar(vga, PCI_ROM_RESOURCE, 0x10000, 0, 0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    // Set after the scan, directly before the rule reads it, so that the row's value is the one in
    // force.
    fake_poke(vga, PCI_COMMAND, 2, r.command);
    struct pci_dev *dev = fake_pci_dev(&fk, 1, 0);
    KT_ASSERT_TRUE(t, dev != nullptr);
    // The ROM BAR is 64 KiB. Its length is remembered to show that the rule leaves the resource
    // alone in the rows without a shadow.
    resource_size_t len = pci_resource_len(dev, PCI_ROM_RESOURCE);
    cap.start();
    pci_fixup_device(pci_fixup_final, dev);
    cap.stop();
    const struct resource *rom = &dev->resource[PCI_ROM_RESOURCE];
    if (r.shadowed) {
      // 0xc0000 to 0xdffff is the 128 KiB legacy area. It replaces the range and size of the BAR,
      // and the fixed flag keeps it at that address.
      KT_EXPECT_EQ(t, rom->start, 0xc0000u);
      KT_EXPECT_EQ(t, rom->end, 0xdffffu);
      KT_EXPECT_EQ(t, rom->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_ROM_SHADOW | IORESOURCE_PCI_FIXED));
      KT_EXPECT_TRUE(t, cap.has("pci 0099:01:00.0: Video device with shadowed ROM at [mem 0x000c0000-0x000dffff]"));
    } else {
      KT_EXPECT_EQ(t, pci_resource_len(dev, PCI_ROM_RESOURCE), len);
      KT_EXPECT_FALSE(t, rom->flags & IORESOURCE_ROM_SHADOW);
    }
    fake_pci_end(&fk);
  }
}

// Intel root ports 0x3595-0x359a: the bus below takes the masking access
// table while it has devices, and its parent's when the last one goes.
void t_aspm_masking(struct ktest *t) {
  // The same rule is run twice on the port. It decides by whether the bus below has devices, so
  // the first run installs the masking table and the second, after the removal, takes it away.
  fake_pci_begin(&fk);
  add_bridge(0x8086, 0x3597, 0, PCI_DEVFN(3, 0), 1, PCI_EXP_TYPE_ROOT_PORT);
  struct fake_fn *ep = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x1234, 0x0004, 0x020000, 0);
  fake_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *port = fake_pci_dev(&fk, 0, PCI_DEVFN(3, 0));
  struct pci_bus *below = port->subordinate;
  KT_ASSERT_TRUE(t, below != nullptr);
  cap.start();
  pci_fixup_device(pci_fixup_final, port);
  cap.stop();
  KT_EXPECT_TRUE(t, below->ops == &aspm_masking_config_ops);
  // The table has eight entries for each port. 0x3597 is the third id from 0x3595, so its entries
  // start at 2 * 8, and slot 0 is the first. The stored value is the address of the endpoint's
  // Link Control register, its capability being at 0x40.
  KT_EXPECT_EQ(t, aspm_lnkctl_offset[2 * 8 + 0], 0x40 + PCI_EXP_LNKCTL);
  KT_EXPECT_TRUE(t, cap.has("writes to ASPM control bits will be ignored"));
  // The masking table reaches the machine's mechanisms, not this
  // hierarchy: the device is taken away under the hierarchy's own table.
  below->ops = &fk.ops;
  pci_stop_and_remove_bus_device_locked(fake_pci_dev(&fk, 1, PCI_DEVFN(0, 0)));
  // Put back so that the second run finds the bus as the first one left it, apart from the missing
  // device.
  below->ops = &aspm_masking_config_ops;
  pci_fixup_device(pci_fixup_final, port);
  KT_EXPECT_TRUE(t, below->ops == &fk.ops);
  // The offset must be cleared too, or a device plugged in later would have writes masked at the
  // old one's address.
  KT_EXPECT_EQ(t, aspm_lnkctl_offset[2 * 8 + 0], 0);
  fake_pci_end(&fk);
}

// A test runs only if it is listed here. The tests do not depend on this order, since each builds
// its own hierarchy and restores the globals it changes.
const struct ktest_case cases[] = {
    KTEST_CASE(t_class_and_space_rows), KTEST_CASE(t_flag_rows),       KTEST_CASE(t_bar_repairs),
    KTEST_CASE(t_netmos),               KTEST_CASE(t_sata_to_ahci),    KTEST_CASE(t_hidden_pcie_capability),
    KTEST_CASE(t_chelsio_erratum),      KTEST_CASE(t_power_rows),      KTEST_CASE(t_global_notes),
    KTEST_CASE(t_register_rows),        KTEST_CASE(t_jmicron),         KTEST_CASE(t_via_lookups),
    KTEST_CASE(t_sis_lpc),              KTEST_CASE(t_smbus_unhide),    KTEST_CASE(t_legacy_claims),
    KTEST_CASE(t_cs5536_header),        KTEST_CASE(t_msi_rows),        KTEST_CASE(t_amd8131),
    KTEST_CASE(t_amd_no_ats),
    KTEST_CASE(t_no_ioapic_quirk),      KTEST_CASE(t_ht_msi_mapping),  KTEST_CASE(t_via_vlink),
    KTEST_CASE(t_reset_table),          KTEST_CASE(t_acs_redirect),    KTEST_CASE(t_dma_alias_walk),
    KTEST_CASE(t_alias_hooks),          KTEST_CASE(t_switchtec_partitions), KTEST_CASE(t_idt_vendor_id),
    KTEST_CASE(t_gpu_companion_link),
    KTEST_CASE(t_x86_resource_rows),    KTEST_CASE(t_shadowed_video_rom), KTEST_CASE(t_aspm_masking),
};

} // namespace

// The functions are made up in memory, so the suite asks for no particular machine or devices.
KTEST_SUITE(pci_quirks, cases);
