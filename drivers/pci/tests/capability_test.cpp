// Capability walks and their step limits, payload and read-request sizes,
// PCI-X read byte counts, the bandwidth report, ARI, AtomicOp routing,
// interrupt-pin swizzling and DMA aliases, on made-up functions.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "fake_pci.h"

namespace {

// Runs the lookup and configuration helpers of the PCI core against config space held in memory. A
// test begins the shared fake, adds functions, plants capabilities, and then either wraps one
// function in a bare device or scans the bus to get real ones. Registers are often rewritten after
// the device exists, so the calls under test must read the fake again and not rely on earlier
// answers. The fake and the capture buffer are shared by the tests, so each test begins the fake
// first and ends it last.
struct fake_pci fk;
ktest_capture_buffer<4096> cap;

// The list is PM, MSI, vendor, MSI. The second MSI entry is there to show that a search can resume
// past the first. The helper returns the offsets, so none are written out by hand.
void t_conventional_walk(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x5678, 0x020000, 0);
  u8 pm = fake_cap(fn, PCI_CAP_ID_PM, 8);
  u8 msi = fake_cap(fn, PCI_CAP_ID_MSI, 16);
  u8 vndr = fake_cap(fn, PCI_CAP_ID_VNDR, 8);
  u8 msi2 = fake_cap(fn, PCI_CAP_ID_MSI, 16);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), pm);
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), msi);
  // The search starts after the given offset. If it included that entry, it would return msi again
  // and a caller looping over the list would never advance.
  KT_EXPECT_EQ(t, pci_find_next_capability(dev, msi, PCI_CAP_ID_MSI), msi2);
  KT_EXPECT_EQ(t, pci_find_next_capability(dev, msi2, PCI_CAP_ID_MSI), 0);
  KT_EXPECT_EQ(t, pci_bus_find_capability(dev->bus, dev->devfn, PCI_CAP_ID_VNDR), vndr);
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
  // A loop: the walk gives up after 48 steps.
  fake_poke(fn, msi2 + 1, 1, pm);
  // The fake counts config reads, so the difference across one lookup shows how far the walk went.
  // The limit of 50 is 48 steps plus two reads outside the loop.
  int reads = fn->reads;
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
  KT_EXPECT_LE(t, fn->reads - reads, 2 + 48);
  // Id 0xff and pointers below 0x40 end the walk.
  fake_poke(fn, msi2 + 1, 1, 0x38);
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
  fake_poke(fn, vndr, 1, 0xff);
  // The first MSI entry comes before the spoiled vendor entry and is still found. The second is
  // still linked behind it, but the next lookup stops at id 0xff and never gets there.
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), msi);
  KT_EXPECT_EQ(t, pci_find_next_capability(dev, msi, PCI_CAP_ID_MSI), 0);
  // Without the capability-list status bit there is none.
  fn->cfg[1] &= ~((u32)PCI_STATUS_CAP_LIST << 16);
  // Status is the upper half of dword 1, hence the shift by 16 in the mask. The PM entry itself is
  // untouched, so the 0 comes from the status bit alone.
  KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_extended_walk(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x10d3, 0x020000, 0);
  fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  u16 aer = fake_ext_cap(fn, 0x0001, 1, 0x40);
  u16 dsn = fake_ext_cap(fn, PCI_EXT_CAP_ID_DSN, 1, 12);
  u16 vsec = fake_ext_cap(fn, PCI_EXT_CAP_ID_VNDR, 1, 16);
  u16 vsec2 = fake_ext_cap(fn, PCI_EXT_CAP_ID_VNDR, 1, 16);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x0001), aer);
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN), dsn);
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VNDR), vsec);
  KT_EXPECT_EQ(t, pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR), vsec2);
  KT_EXPECT_EQ(t, pci_find_next_ext_capability(dev, vsec2, PCI_EXT_CAP_ID_VNDR), 0);
  // A next pointer of 0x0fc ends the walk.
  fake_write32(fn, dsn, (fake_read32(fn, dsn) & 0xfffff) | (0x0fcu << 20));
  // The mask 0xfffff keeps the id and version of the DSN header, and bits 20 to 31 hold the next
  // pointer. The vendor headers are intact but can no longer be reached, because 0x0fc lies below
  // the extended space.
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VNDR), 0);
  // A loop ends after 480 steps.
  fake_write32(fn, dsn, (fake_read32(fn, dsn) & 0xfffff) | ((u32)aer << 20));
  int reads = fn->reads;
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x0020), 0);
  KT_EXPECT_LE(t, fn->reads - reads, 481);
  // The upper bound shows that the walk ends, the lower one that it really went round the loop.
  // Without the lower bound, a walk that quit after a few reads would pass too.
  KT_EXPECT_GE(t, fn->reads - reads, 400);
  // An empty header at 0x100: no extended capabilities at all.
  fake_write32(fn, 0x100, 0);
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN), 0);
  // Nor with 256 bytes of space.
  fake_write32(fn, 0x100, 0x00010001u | ((u32)dsn << 20));
  // The header at 0x100 links to the DSN entry again, so the list alone would give a match. Only
  // the recorded size of 256 now keeps the lookup out.
  dev->config_space_size = 256;
  KT_EXPECT_EQ(t, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN), 0);
  KT_EXPECT_EQ(t, pci_get_dsn(dev), 0ull);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_ht_walk(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0x18, 0), 0x1022, 0x1100, 0x060000, 0);
  u8 slave = fake_cap(fn, PCI_CAP_ID_HT, 8);
  fake_poke(fn, slave + 3, 1, 0x1f);  // slave: type 000xxxxx
  u8 msi = fake_cap(fn, PCI_CAP_ID_HT, 8);
  fake_poke(fn, msi + 3, 1, 0xa8);    // MSI mapping 0xa8
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  // The type byte is 0x1f, yet a search for 0x00 must match, because only its top three bits count
  // for this type. A five-bit mask would leave 0x18 and miss it.
  KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0x00), slave);
  KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0xa8), msi);
  KT_EXPECT_EQ(t, pci_find_next_ht_capability(dev, slave, 0xa8), msi);
  // 0x20 has 001 in the top three bits, while the two entries have 000 and 101, so neither
  // matches.
  KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0x20), 0);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_payload_limits(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x8086, 0x10d3, 0x020000, 0);
  u8 cap = fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  // Sizes are coded as 128 << n, so a supported code of 0 permits 128 bytes only. That is why 256
  // is refused just below although it is a valid size; 384 is no power of two and 64 is under the
  // minimum.
  KT_EXPECT_EQ(t, dev->mps_supported, 0);
  KT_EXPECT_EQ(t, pcie_set_mps(dev, 256), -EINVAL);
  KT_EXPECT_EQ(t, pcie_set_mps(dev, 384), -EINVAL);
  KT_EXPECT_EQ(t, pcie_set_mps(dev, 64), -EINVAL);
  KT_EXPECT_EQ(t, pcie_set_mps(dev, 128), 0);
  // Code 3 raises the limit to 128 << 3 = 1024 bytes. The field in the device is what the setter
  // checks, so the fake's registers need no change.
  dev->mps_supported = 3;
  KT_EXPECT_EQ(t, pcie_set_mps(dev, 1024), 0);
  KT_EXPECT_EQ(t, pcie_get_mps(dev), 1024);
  // The payload code sits in bits 5 to 7 of the control register, and 1024 bytes is stored there
  // as 3.
  KT_EXPECT_EQ(t, (fake_read32(fn, cap + PCI_EXP_DEVCTL) >> 5) & 7, 3u);
  KT_EXPECT_EQ(t, pcie_set_readrq(dev, 8192), -EINVAL);
  KT_EXPECT_EQ(t, pcie_set_readrq(dev, 2048), 0);
  KT_EXPECT_EQ(t, pcie_get_readrq(dev), 2048);
  // In performance mode the read request never exceeds the payload.
  int mode = pcie_tuning_mode;
  pcie_tuning_mode = PCIE_BUS_PERFORMANCE;
  KT_EXPECT_EQ(t, pcie_set_readrq(dev, 4096), 0);
  // The request for 4096 succeeds but is cut to the payload of 1024 set earlier, so success does
  // not mean that the asked size was stored.
  KT_EXPECT_EQ(t, pcie_get_readrq(dev), 1024);
  // The tuning mode is global and would otherwise carry over into later tests.
  pcie_tuning_mode = mode;
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_pcix_read_count(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x8086, 0x1010, 0x020000, 0);
  u8 cap = fake_cap(fn, PCI_CAP_ID_PCIX, 8);
  // The limit is coded as 512 << n, here 512 << 2 = 2048.
  fake_write32(fn, cap + PCI_X_STATUS, 2u << 21);  // at most 2048 bytes
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_EXPECT_EQ(t, pcix_get_max_mmrbc(dev), 2048);
  KT_EXPECT_EQ(t, pcix_get_mmrbc(dev), 512);
  // A valid size above the function's limit gives -E2BIG, while a size that is no power of two
  // gives -EINVAL.
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 4096), -E2BIG);
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 1000), -EINVAL);
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 2048), 0);
  KT_EXPECT_EQ(t, pcix_get_mmrbc(dev), 2048);
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 2048), 0);
  // A bus that forbids raising it.
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 512), 0);
  // The count was first lowered to 512 so that 1024 is a raise. It is within the 2048 limit, which
  // leaves the bus flag as the only ground for -EIO.
  dev->bus->restriction_flags |= PCI_BUS_FLAGS_NO_MMRBC;
  KT_EXPECT_EQ(t, pcix_set_mmrbc(dev, 1024), -EIO);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// An x4 8 GT/s endpoint behind a x1 2.5 GT/s root port.
void t_bandwidth(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rp = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x2940, 0x060400, 1);
  u8 rcap = fake_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  // The low four bits are the speed code and the width starts at bit 4, so 0x11 is 2.5 GT/s x1 and
  // the endpoint's 0x43 is 8 GT/s x4.
  fake_write32(rp, rcap + PCI_EXP_LNKCAP, 0x11);
  fake_poke(rp, rcap + PCI_EXP_LNKSTA, 2, 0x11);
  fake_bridge_buses(rp, 0, 1, 1);
  struct fake_fn *ep = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x1572, 0x020000, 0);
  u8 ecap = fake_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_write32(ep, ecap + PCI_EXP_LNKCAP, 0x43);
  fake_write32(ep, ecap + PCI_EXP_LNKCAP2, 0x0e);
  fake_poke(ep, ecap + PCI_EXP_LNKSTA, 2, 0x43);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  struct pci_dev *dev = fake_pci_dev(&fk, 1, 0), *limiting = nullptr;
  unsigned int speed, width;
  // In Mb/s: 2.5 GT/s with 8b/10b coding carries 2000 per lane, times one lane. The endpoint's own
  // link would give 7876 * 4 = 31504, so the root port is the limit.
  KT_EXPECT_EQ(t, pcie_bandwidth_available(dev, &limiting, &speed, &width), 2000u);
  KT_EXPECT_TRUE(t, limiting == fake_pci_dev(&fk, 0, PCI_DEVFN(0x1c, 0)));
  KT_EXPECT_EQ(t, speed, (unsigned int)PCIE_SPEED_2_5GT);
  KT_EXPECT_EQ(t, width, 1u);
  KT_EXPECT_EQ(t, pcie_get_speed_cap(dev), (unsigned int)PCIE_SPEED_8_0GT);
  KT_EXPECT_EQ(t, pcie_get_width_cap(dev), 4u);
  // Found at discovery: a report of the limit.
  KT_EXPECT_TRUE(t, cap.has("2.000 Gb/s available PCIe bandwidth, limited by 2.5 GT/s PCIe x1 link at 0099:00:1c.0 (capable of 31.504 Gb/s with 8.0 GT/s PCIe x4 link)"));
  fake_pci_end(&fk);
}

void t_atomic_ops_and_swizzle(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rp = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x2940, 0x060400, 1);
  u8 rcap = fake_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  fake_bridge_buses(rp, 0, 1, 1);
  struct fake_fn *ep = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x1572, 0x020000, 0);
  u8 ecap = fake_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_poke(ep, PCI_INTERRUPT_PIN, 1, 2);
  struct fake_fn *conv = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  (void)conv;
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 1, 0);
  // The root port completes 32-bit AtomicOps only.
  fake_write32(rp, rcap + PCI_EXP_DEVCAP2, 0x80);
  // Both sizes are asked for and the root port completes one, so the call must fail as a whole.
  // The register was written after the scan, so it has to be read at call time.
  KT_EXPECT_EQ(t, pci_enable_atomic_ops_to_root(dev, 0x80 | 0x100), -EINVAL);
  KT_EXPECT_EQ(t, pci_enable_atomic_ops_to_root(dev, 0x80), 0);
  KT_EXPECT_TRUE(t, fake_read32(ep, ecap + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ATOMIC_REQ);
  // The conventional function has no PCI Express capability, and the root port below is not an
  // endpoint. Both are refused.
  KT_EXPECT_EQ(t, pci_enable_atomic_ops_to_root(fake_pci_dev(&fk, 0, PCI_DEVFN(5, 0)), 0x80), -EINVAL);
  KT_EXPECT_EQ(t, pci_enable_atomic_ops_to_root(fake_pci_dev(&fk, 0, PCI_DEVFN(0x1c, 0)), 0x80), -EINVAL);
  // INTB of device 0 behind a bridge in slot 0x1c: the root sees pin ((2-1+0)%4)+1.
  u8 pin = 2;
  // The pin is rewritten in place on the way up, and the return value is the slot of the device on
  // the root bus.
  KT_EXPECT_EQ(t, pci_common_swizzle(dev, &pin), 0x1c);
  KT_EXPECT_EQ(t, pin, 2);
  struct pci_dev *root_dev = nullptr;
  KT_EXPECT_EQ(t, pci_pin_at_root(dev, &root_dev), 2);
  KT_EXPECT_TRUE(t, root_dev == fake_pci_dev(&fk, 0, PCI_DEVFN(0x1c, 0)));
  // Slot 5 with pin 4 wraps around: ((4-1+5)%4)+1 = 1.
  KT_EXPECT_EQ(t, pci_swizzle_pin(fake_pci_dev(&fk, 0, PCI_DEVFN(5, 0)), 4), 1);
  KT_EXPECT_EQ(t, pci_pin_at_root(fake_pci_dev(&fk, 0, PCI_DEVFN(5, 0)), &root_dev), -1);
  // Aliases: one, then a range clipped at devfn 255.
  cap.start();
  pci_dma_alias_add(dev, PCI_DEVFN(2, 1), 1);
  // Eight entries from 0xfe would run to 0x105. Only 0xfe and 0xff fit in the map, which are 1f.6
  // and 1f.7.
  pci_dma_alias_add(dev, 0xfe, 8);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Enabling fixed DMA alias to 02.1"));
  KT_EXPECT_TRUE(t, cap.has("Enabling fixed DMA alias for devfn range from 1f.6 to 1f.7"));
  KT_EXPECT_TRUE(t, test_bit(PCI_DEVFN(2, 1), dev->dma_alias_devfns));
  KT_EXPECT_TRUE(t, test_bit(0xff, dev->dma_alias_devfns));
  KT_EXPECT_FALSE(t, test_bit(PCI_DEVFN(2, 2), dev->dma_alias_devfns));
  fake_pci_end(&fk);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_conventional_walk), KTEST_CASE(t_extended_walk), KTEST_CASE(t_ht_walk),
    KTEST_CASE(t_payload_limits),    KTEST_CASE(t_pcix_read_count), KTEST_CASE(t_bandwidth),
    KTEST_CASE(t_atomic_ops_and_swizzle),
};

} // namespace

KTEST_SUITE(pci_capability, cases);
