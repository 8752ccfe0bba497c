// The sideband mailbox on a made-up bridge: the graphics port refused,
// the register sequence of a message, read-modify-write, and nested I2C
// bus blocks that take the semaphore once; the SCx200 probe paths.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/notifier.h"
#include "nolvo/pci.h"
#include "nolvo/x86/iosf_mbi.h"
#include "../../../drivers/pci/tests/fake_pci.h"

static struct fake_pci fk;
static int begins, ends;

static int on_bus_access(struct notifier_block *, unsigned long event, void *) {
  if (event == MBI_PMIC_BUS_ACCESS_BEGIN) begins++;
  if (event == MBI_PMIC_BUS_ACCESS_END) ends++;
  return 0;
}

static struct fake_fn *bridge_setup(u32 sem) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x0f00, 0x060000, 0);
  static const int regs[] = {0xd0, 0xd4, 0xd8};
  for (int r : regs) fake_set_wmask(fn, r, ~0u);
  fake_pci_scan(&fk, 0, false);
  iosf_mbi_bind(fake_pci_dev(&fk, 0, PCI_DEVFN(0, 0)), sem);
  return fn;
}

static void bridge_teardown(void) {
  iosf_mbi_bind(nullptr, 0);
  fake_pci_end(&fk);
}

static void t_mailbox(struct ktest *t) {
  struct fake_fn *fn = bridge_setup(0);
  KT_EXPECT_TRUE(t, iosf_mbi_available());
  int writes = fn->writes;
  u32 v = 0;
  KT_EXPECT_EQ(t, iosf_mbi_read(MBI_UNIT_GFX, MBI_REG_READ, 0x10, &v), -1);
  KT_EXPECT_EQ(t, fn->writes, writes);
  fake_poke(fn, 0xd4, 4, 0xcafe);
  KT_EXPECT_EQ(t, iosf_mbi_read(MBI_UNIT_PMC, MBI_REG_READ, 0x1234, &v), 0);
  KT_EXPECT_EQ(t, fake_read32(fn, 0xd8), 0x1200u);
  KT_EXPECT_EQ(t, fake_read32(fn, 0xd0), 0x100434f0u);
  KT_EXPECT_EQ(t, v, 0xcafeu);
  // Only the masked bits come from the new value.
  KT_EXPECT_EQ(t, iosf_mbi_modify(MBI_UNIT_PMC, MBI_REG_WRITE, 0x34, 0x0f0f, 0x00ff), 0);
  KT_EXPECT_EQ(t, fake_read32(fn, 0xd4), 0xca0fu);
  KT_EXPECT_EQ(t, fake_read32(fn, 0xd0), 0x110434f0u);
  bridge_teardown();
  KT_EXPECT_EQ(t, iosf_mbi_read(MBI_UNIT_PMC, MBI_REG_READ, 0, &v), -19);
}

static void t_nested_block(struct ktest *t) {
  struct fake_fn *fn = bridge_setup(0x7);
  // The P-Unit grants at once: the semaphore's bit 0 reads back set.
  fake_poke(fn, 0xd4, 4, 1);
  fake_set_wmask(fn, 0xd4, ~1u);
  static struct notifier_block nb = {on_bus_access, nullptr, 0};
  KT_ASSERT_EQ(t, iosf_mbi_register_pmic_bus_access_notifier(&nb), 0);
  begins = ends = 0;
  KT_EXPECT_EQ(t, iosf_mbi_block_punit_i2c_access(), 0);
  KT_EXPECT_EQ(t, iosf_mbi_block_punit_i2c_access(), 0);
  KT_EXPECT_EQ(t, begins, 1);
  iosf_mbi_unblock_punit_i2c_access();
  KT_EXPECT_EQ(t, ends, 0);
  iosf_mbi_unblock_punit_i2c_access();
  KT_EXPECT_EQ(t, ends, 1);
  // The PMIC side may use the bus again.
  iosf_mbi_punit_acquire();
  iosf_mbi_assert_punit_acquired();
  KT_EXPECT_EQ(t, iosf_mbi_unregister_pmic_bus_access_notifier_unlocked(&nb), 0);
  iosf_mbi_punit_release();
  bridge_teardown();
}

static void t_scx200_probe(struct ktest *t) {
  // A configuration-block function whose scratch register names a base
  // whose base register does not echo it: not found.
  fake_pci_begin(&fk);
  struct fake_fn *cb = fake_fn_add(&fk, 0, PCI_DEVFN(0x12, 0), 0x100b, 0x0505, 0x068000, 0);
  fake_poke(cb, 0x64, 4, 0x6100);
  ktest_capture_buffer<1024> log;
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  log.start();
  pci_bus_add_devices(fk.root);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Configuration Block not found"));
  KT_EXPECT_EQ(t, scx200_cb_base, 0u);
  fake_pci_end(&fk);
}

// What the PMIC, I2C and GPIO drivers reach as modules.
static void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(iosf_mbi_available),
      KTEST_EXPORT(iosf_mbi_read),
      KTEST_EXPORT(iosf_mbi_write),
      KTEST_EXPORT(iosf_mbi_modify),
      KTEST_EXPORT(iosf_mbi_punit_acquire),
      KTEST_EXPORT(iosf_mbi_punit_release),
      KTEST_EXPORT(iosf_mbi_assert_punit_acquired),
      KTEST_EXPORT(iosf_mbi_block_punit_i2c_access),
      KTEST_EXPORT(iosf_mbi_unblock_punit_i2c_access),
      KTEST_EXPORT(iosf_mbi_register_pmic_bus_access_notifier),
      KTEST_EXPORT(iosf_mbi_unregister_pmic_bus_access_notifier),
      KTEST_EXPORT(iosf_mbi_unregister_pmic_bus_access_notifier_unlocked),
      KTEST_EXPORT(scx200_gpio_base),
      KTEST_EXPORT(scx200_gpio_shadow),
      KTEST_EXPORT(scx200_cb_base),
      KTEST_EXPORT(scx200_gpio_configure),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case iosf_cases[] = {
    KTEST_CASE(t_mailbox),
    KTEST_CASE(t_nested_block),
    KTEST_CASE(t_scx200_probe),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(iosf_scx200, iosf_cases);
