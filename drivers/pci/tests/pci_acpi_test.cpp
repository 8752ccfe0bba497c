// The ACPI glue for PCI functions: _HPX records on made-up functions
// (type 0 and its revision rule, type 2 keeping the payload and
// read-request sizes, type 3 descriptors, malformed records), the _DSM
// readiness times, and on QEMU's pc: companions, the "acpi_index" and
// SMBIOS label files, the _HPP of the test SSDT and the refusal to power
// ejectable slots.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "fake_pci.h"
#include "../../base/tests/device_fixture.h"

namespace {

struct fake_pci fk;

// A package of integers, built in place.
struct int_package {
  union acpi_object pkg;
  union acpi_object e[3 + 14 * 2];
  int_package(const u64 *values, u32 n) {
    pkg.package.type = ACPI_TYPE_PACKAGE;
    pkg.package.count = n;
    pkg.package.elements = e;
    for (u32 i = 0; i < n && i < ARRAY_SIZE(e); i++) e[i].integer = {ACPI_TYPE_INTEGER, values[i]};
  }
};

u8 cfg8(struct pci_dev *dev, int where) {
  u8 v = 0;
  pci_read_config_byte(dev, where, &v);
  return v;
}
u16 cfg16(struct pci_dev *dev, int where) {
  u16 v = 0;
  pci_read_config_word(dev, where, &v);
  return v;
}

} // namespace

// Type 0 programs cache line, latency and the SERR/PERR enables (a
// bridge its secondary latency and parity response too); only revision 1
// decodes; a record of the wrong length or an unknown type is refused.
static void t_hpx_type0_and_malformed(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *ep = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x8086, 0x100e, 0x020000, 0);
  struct fake_fn *br = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x244e, 0x060400, PCI_HEADER_TYPE_BRIDGE);
  struct pci_dev *dep = fake_bare_dev(&fk, ep), *dbr = fake_bare_dev(&fk, br);
  KT_ASSERT_TRUE(t, dep && dbr);
  static const u64 rec0[] = {0, 1, 0x10, 0x40, 1, 1};
  int_package p0(rec0, ARRAY_SIZE(rec0));
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dep, &p0.pkg), 0);
  KT_EXPECT_EQ(t, cfg8(dep, PCI_CACHE_LINE_SIZE), 0x10);
  KT_EXPECT_EQ(t, cfg8(dep, PCI_LATENCY_TIMER), 0x40);
  KT_EXPECT_EQ(t, cfg16(dep, PCI_COMMAND) & 0x0140, 0x0140);
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dbr, &p0.pkg), 0);
  KT_EXPECT_EQ(t, cfg8(dbr, PCI_SEC_LATENCY_TIMER), 0x40);
  KT_EXPECT_EQ(t, cfg16(dbr, PCI_BRIDGE_CONTROL) & 1, 1);

  // Enables are never cleared by a record that leaves them off.
  static const u64 rec_off[] = {0, 1, 0x08, 0x20, 0, 0};
  int_package poff(rec_off, ARRAY_SIZE(rec_off));
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dep, &poff.pkg), 0);
  KT_EXPECT_EQ(t, cfg8(dep, PCI_CACHE_LINE_SIZE), 0x08);
  KT_EXPECT_EQ(t, cfg16(dep, PCI_COMMAND) & 0x0140, 0x0140);

  static const struct {
    u64 values[6];
    u32 n;
  } bad[] = {
      {{0, 2, 0x20, 0x40, 0, 0}, 6},  // type 0 revision 2
      {{0, 1, 0x20, 0x40, 0}, 5},     // type 0, five elements
      {{1, 2, 0, 0, 0}, 5},           // type 1 revision 2
      {{2, 1, 0, 0, 0, 0}, 6},        // type 2, too short
      {{3, 1, 1, 0, 0, 0}, 6},        // type 3 announcing one descriptor, holding three values
      {{7, 1, 0, 0, 0, 0}, 6},        // no such type
      {{0}, 1},                       // no revision
  };
  for (const auto &b : bad) {
    int_package p(b.values, b.n);
    KT_EXPECT_EQ(t, pci_acpi_hpx_record(dep, &p.pkg), -EINVAL);
    KT_EXPECT_EQ(t, cfg8(dep, PCI_CACHE_LINE_SIZE), 0x08);  // untouched
  }
  union acpi_object not_pkg;
  not_pkg.integer = {ACPI_TYPE_INTEGER, 0};
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dep, &not_pkg), -EINVAL);
  fake_bare_dev_free(dep);
  fake_bare_dev_free(dbr);
  fake_pci_end(&fk);
}

// Type 2 on a PCI Express endpoint: Device Control takes the masks except
// for the payload and read-request fields; AER registers take theirs,
// without ECRC enables the function cannot do.  Type 3 writes a register
// when the descriptor matches the port type, function type and the match
// register, and leaves it otherwise.
static void t_hpx_pcie_records(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x8086, 0x10d3, 0x020000, 0);
  fn->ext = true;
  u8 exp = fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  u16 aer = fake_ext_cap(fn, 1, 1, 0x38);
  fake_poke(fn, exp + PCI_EXP_DEVCTL, 2, 0x2810);  // MRRS 512, MPS 128, relaxed ordering
  fake_poke(fn, aer + 24, 4, 0x000000a0);         // ECRC generation and check capable
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Device Control: clear everything, set MPS 256 (0x20), MRRS 4096 (0x5000) and bit 3;
  // AER: the uncorrectable mask 0x11, both ECRC enables.
  u64 rec2[18] = {2, 1, 0, 0x11, 0xffffffff, 0, 0xffffffff, 0, 0, 0x140, 0x0000, 0x5028, 0xffff, 0, 0, 0, 0, 0};
  int_package p2(rec2, 18);
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dev, &p2.pkg), 0);
  KT_EXPECT_EQ(t, cfg16(dev, exp + PCI_EXP_DEVCTL), 0x2008);  // MRRS 512 and MPS 128 kept
  u32 v;
  pci_read_config_dword(dev, aer + 8, &v);
  KT_EXPECT_EQ(t, v, 0x11u);
  pci_read_config_dword(dev, aer + 24, &v);
  KT_EXPECT_EQ(t, v, 0x140u);  // both ECRC enables kept: both capable
  fake_poke(fn, aer + 24, 4, 0);
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(dev, &p2.pkg), 0);
  pci_read_config_dword(dev, aer + 24, &v);
  KT_EXPECT_EQ(t, v, 0u);  // neither capable: neither enabled

  // Type 3: offset 0xd0 of configuration space, when dword 0 matches the ids.
  const u64 desc_hit[14] = {0x001, 0x1, 0, 0, 0, 0, 0, 0, 0x0, 0xffffffff, 0x10d38086, 0xd0, 0xffff0000, 0x1234};
  const u64 desc_miss_type[14] = {0x010, 0x1, 0, 0, 0, 0, 0, 0, 0x0, 0, 0, 0xd4, 0, 0x5678};
  const u64 desc_miss_match[14] = {0x001, 0x1, 0, 0, 0, 0, 0, 0, 0x0, 0xffffffff, 0x12345678, 0xd8, 0, 0x9abc};
  const u64 desc_ext[14] = {0x001, 0x7, 2, 1, 0x11, 0, 0, 0, 0, 0, 0, 12, 0, 0x77};  // AER, version at most 1
  // Offsets outside the space or not on a dword: skipped.
  const u64 desc_outside[14] = {0x001, 0x1, 0, 0, 0, 0, 0, 0, 0x0, 0, 0, 0x1000, 0, 0x1};
  const u64 desc_unaligned[14] = {0x001, 0x1, 0, 0, 0, 0, 0, 0, 0x2, 0, 0, 0xdc, 0, 0x1};
  fake_poke(fn, 0xd0, 4, 0xabcd5555);
  const struct {
    const u64 *desc;
    int reg;
    u32 want;
  } cases[] = {
      {desc_hit, 0xd0, 0xabcd1234},
      {desc_miss_type, 0xd4, 0},
      {desc_miss_match, 0xd8, 0},
      {desc_ext, aer + 12, 0x77},
      {desc_outside, 0xffc, 0},
      {desc_unaligned, 0xdc, 0},
  };
  for (const auto &c : cases) {
    u64 rec3[3 + 14] = {3, 1, 1};
    memcpy(rec3 + 3, c.desc, sizeof(u64) * 14);
    int_package p3(rec3, 17);
    KT_EXPECT_EQ(t, pci_acpi_hpx_record(dev, &p3.pkg), 0);
    pci_read_config_dword(dev, c.reg, &v);
    KT_EXPECT_EQ(t, v, c.want);
  }
  fake_bare_dev_free(dev);

  // Type 3 descriptors are for PCI Express functions only: a conventional
  // one (port type reads as 0, endpoint) keeps its register.
  struct fake_fn *conv = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x8086, 0x100e, 0x020000, 0);
  struct pci_dev *cdev = fake_bare_dev(&fk, conv);
  KT_ASSERT_TRUE(t, cdev != nullptr);
  fake_poke(conv, 0xd0, 4, 0xabcd5555);
  const u64 rec3[3 + 14] = {3, 1, 1, 0x001, 0x1, 0, 0, 0, 0, 0, 0, 0x0, 0, 0, 0xd0, 0xffff0000, 0x1234};
  int_package p3(rec3, 17);
  KT_EXPECT_EQ(t, pci_acpi_hpx_record(cdev, &p3.pkg), 0);
  pci_read_config_dword(cdev, 0xd0, &v);
  KT_EXPECT_EQ(t, v, 0xabcd5555u);
  fake_bare_dev_free(cdev);
  fake_pci_end(&fk);
}

// _DSM function 9: a D3cold delay under 100 ms and a D3hot one under
// 10 ms are taken (in whole milliseconds); longer ones are ignored.
static void t_readiness_times(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x8086, 0x100e, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const struct {
    u64 d3cold_us, d3hot_us;
    u32 n;
    u32 want_cold, want_hot;
  } cases[] = {
      {100000, 10000, 5, 100, 10},  // both too long: the defaults stay
      {99999, 9999, 5, 99, 9},
      {0, 0, 5, 0, 0},
      {5000, 5000, 4, 100, 10},     // not five elements
  };
  for (const auto &c : cases) {
    dev->d3cold_wait_ms = 100;
    dev->d3hot_wait_ms = 10;
    const u64 values[5] = {c.d3cold_us, 0, 0, c.d3hot_us, 0};
    int_package p(values, c.n);
    pci_acpi_apply_readiness(dev, &p.pkg);
    KT_EXPECT_EQ(t, dev->d3cold_wait_ms, c.want_cold);
    KT_EXPECT_EQ(t, dev->d3hot_wait_ms, c.want_hot);
  }
  pci_acpi_apply_readiness(dev, nullptr);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

namespace {
struct pci_dev *slot_dev(unsigned int slot) { return pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(slot, 0)); }
} // namespace

// On pc: functions have companions; the e1000 in slot 5 has acpi-index
// 5 from QEMU's _DSM (and only the _DSM files, although SMBIOS lists it
// too); the one in slot 6 has the SMBIOS label and instance; ejectable
// slots are not powered through ACPI.
static void t_companions_and_labels(struct ktest *t) {
  struct pci_dev *isa = slot_dev(1), *nic0 = slot_dev(5), *nic1 = slot_dev(6);
  if (!isa || !nic0 || !nic1 || acpi_disabled) {
    pci_dev_put(isa);
    pci_dev_put(nic0);
    pci_dev_put(nic1);
    return ktest_note("not the labelled pc machine");
  }
  struct acpi_device *c_isa = acpi_companion(&isa->dev), *c_nic0 = acpi_companion(&nic0->dev);
  KT_ASSERT_TRUE(t, c_isa != nullptr && c_nic0 != nullptr);
  KT_EXPECT_EQ(t, c_isa->pnp.bus_address, 0x10000ull);
  KT_EXPECT_EQ(t, c_nic0->pnp.bus_address, 0x50000ull);
  KT_EXPECT_TRUE(t, acpi_get_first_physical_node(c_nic0) == &nic0->dev);

  device_fixture::sysfs_view sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  KT_EXPECT_STREQ(t, sys.read("bus/pci/devices/0000:00:05.0/acpi_index"), "5\n");
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(sys.mnt, "bus/pci/devices/0000:00:05.0/label"));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/pci/devices/0000:00:05.0/index"));
  KT_EXPECT_STREQ(t, sys.read("bus/pci/devices/0000:00:06.0/label"), "OnboardLAN1\n");
  KT_EXPECT_STREQ(t, sys.read("bus/pci/devices/0000:00:06.0/index"), "3\n");
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/pci/devices/0000:00:06.0/acpi_index"));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, "bus/pci/devices/0000:00:01.0/label"));
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(sys.mnt, "bus/pci/devices/0000:00:05.0/firmware_node"));

  // The slot has _EJ0: -ENODEV whatever the state.
  KT_ASSERT_TRUE(t, acpi_has_method(c_nic0->handle, "_EJ0"));
  for (int state = PCI_D0; state <= PCI_POWER_UNKNOWN; state++)
    KT_EXPECT_EQ(t, acpi_pci_power_ops.set_power(nic0, state), -ENODEV);
  KT_EXPECT_EQ(t, acpi_pci_power_ops.set_power(isa, PCI_POWER_UNKNOWN), -EINVAL);
  KT_EXPECT_FALSE(t, acpi_pci_power_ops.manageable(nic0));
  KT_EXPECT_EQ(t, acpi_pci_power_ops.get_power(nic0), PCI_POWER_UNKNOWN);
  KT_EXPECT_EQ(t, acpi_pci_power_ops.choose_power(nic0), -1);  // not manageable: no choice
  KT_EXPECT_FALSE(t, pci_pr3_present(nic0));
  pci_dev_put(isa);
  pci_dev_put(nic0);
  pci_dev_put(nic1);
}

// The test SSDT's _HPX under PCI0 holds a revision-2 type-0 record, which
// is refused, so its _HPP gives every function below the cache line.
static void t_hpp_from_ssdt(struct ktest *t) {
  acpi_handle h;
  if (acpi_disabled || acpi_get_handle(nullptr, "\\_SB.PCI0._HPP", &h)) return ktest_note("no _HPP in this machine");
  struct pci_dev *dev = nullptr;
  int seen = 0;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
    if (dev->bus->number) continue;
    KT_EXPECT_EQ(t, cfg8(dev, PCI_CACHE_LINE_SIZE), 0x10);
    seen++;
  }
  KT_EXPECT_GT(t, seen, 2);
}

static const struct ktest_case pci_acpi_cases[] = {
    KTEST_CASE(t_hpx_type0_and_malformed), KTEST_CASE(t_hpx_pcie_records), KTEST_CASE(t_readiness_times),
    KTEST_CASE(t_companions_and_labels),   KTEST_CASE(t_hpp_from_ssdt),
};
KTEST_SUITE(pci_acpi, pci_acpi_cases);
KTEST_CONFIG(pci_acpi, "pc",
             "-device e1000,id=nic0,addr=5,acpi-index=5 -device e1000,id=nic1,addr=6 "
             "-smbios type=41,designation=LOM0,instance=1,kind=ethernet,pcidev=nic0 "
             "-smbios type=41,designation=OnboardLAN1,instance=3,kind=ethernet,pcidev=nic1",
             "");
KTEST_CONFIG(pci_acpi, "ssdt", "-device edu -acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
