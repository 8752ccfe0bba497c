// Tests of the Atom power controller on a made-up 229c function whose
// register block is RAM: the wake mask, the three debugfs texts, register
// access, power-off on a mocked port (and an earlier handler kept), the
// platform clocks with the critical quirk from the machine's DMI fields,
// and a set-up whose clock device fails.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/path.h"
#include "nolvo/platform_data/x86/pmc_atom.h"
#include "nolvo/reboot.h"
#include "nolvo/string.h"
#include "../../../clk/clk_core.h"
#include "../../../pci/tests/fake_pci.h"
#include "../../../base/tests/device_fixture.h"
#include "../pmc_atom_internal.h"

namespace {

u32 block[64];
u64 mapped_phys;
u16 out_port, in_port;
u32 out_value;

void *model_map(u64 phys, unsigned long size) {
  mapped_phys = phys;
  return size == 0x100 ? block : nullptr;
}
void model_unmap(void *) {}
u32 model_inl(u16 port) {
  in_port = port;
  return 0x1;  // SCI enabled
}
void model_outl(u32 v, u16 port) {
  out_port = port;
  out_value = v;
}
const struct pmc_atom_io model_io = {model_map, model_unmap, model_inl, model_outl};

struct fake_pci fk;

struct pci_dev *pmc_function() {
  memset(block, 0, sizeof(block));
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0x1f, 0), 0x8086, 0x229c, 0x060100, 0);
  fake_write32(fn, 0x40, 0x400 | 0x1);         // ACPI base 0x400 with a low flag bit
  fake_write32(fn, 0x44, 0xfed03000 | 0x2);    // PMC base
  fake_pci_scan(&fk, 0, false);
  return fake_pci_dev(&fk, 0, PCI_DEVFN(0x1f, 0));
}

void read_pmc_file(struct ktest *t, const char *name, char *buf, size_t size) {
  buf[0] = 0;
  struct file *f = device_fixture::debugfs_open("pmc_atom", name);
  if (!f) return;
  ktest_user_window win(t, 0x30000000);
  if (win) device_fixture::read_text(f, win.user(0), &win.obj<char>(0), buf, size);
  __fput_sync(f);
}

void dummy_power_off(void) {}

} // namespace

static void t_controller(struct ktest *t) {
  struct pci_dev *pdev = pmc_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  pmc_atom_set_io(&model_io);
  void (*saved)(void) = pm_power_off;
  pm_power_off = nullptr;
  block[0x38 / 4] = 0x8;           // function disable 1: GMM
  block[0xa4 / 4] = 0x2;           // D3 state 1: GMM
  block[0x98 / 4] = 0x2;           // island SATA off
  block[0x80 / 4] = 100;           // S0IR timer
  block[0x90 / 4] = 0xffffffff;    // S0 timer: past 32 bits once scaled
  block[0x60 / 4 + 3] = 2;         // platform clock 3 forced off

  KT_EXPECT_EQ(t, pmc_atom_setup(pdev), 0);
  KT_EXPECT_EQ(t, mapped_phys, (u64)0xfed03000);
  KT_EXPECT_EQ(t, block[0x3c / 4], 0xffe3ffcfu);
  u32 v = 0;
  KT_EXPECT_EQ(t, pmc_atom_read(0x38, &v), 0);
  KT_EXPECT_EQ(t, v, 0x8u);
  KT_EXPECT_EQ(t, pmc_atom_write(0x34, 0x1000), 0);
  KT_EXPECT_EQ(t, block[0x34 / 4], 0x1000u);

  static char buf[4096];
  read_pmc_file(t, "dev_state", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "Dev: 33 - GMM                             \tState: Disabled [D3]\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "Dev: 32 - SMB                             \tState: Enabled  [D0]\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "Dev: 12 - HDA                             \tState: Disabled [D0]\n") != nullptr);
  read_pmc_file(t, "pss_state", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "Island: 0  - SATA                            \tState: Off\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "Island: 1  - HDA                             \tState: On\n") != nullptr);
  read_pmc_file(t, "sleep_state", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "S0IR Residency:\t3200us\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "S0   Residency:\t137438953440us\n") != nullptr);

  // Power-off: PM1 control at the ACPI base + 4 gets sleep type 7 and sleep enable.
  KT_EXPECT_TRUE(t, pm_power_off == pmc_power_off);
  pmc_power_off();
  KT_EXPECT_EQ(t, in_port, 0x404);
  KT_EXPECT_EQ(t, out_port, 0x404);
  KT_EXPECT_EQ(t, out_value, 0x3c01u);

  // The platform clocks: critical (except the one forced off) only on the quirk's machines.
  const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
  const char *version = dmi_get_system_info(DMI_PRODUCT_VERSION);
  bool quirk = vendor && version && strstr(vendor, "SIEMENS AG") && strstr(version, "6ES7647-8B");
  struct clk_core *c0 = clk_core_find_by_name("pmc_plt_clk_0");
  struct clk_core *c3 = clk_core_find_by_name("pmc_plt_clk_3");
  KT_ASSERT_TRUE(t, c0 && c3);
  KT_EXPECT_EQ(t, (c0->flags & CLK_IS_CRITICAL) != 0, quirk);
  KT_EXPECT_EQ(t, c3->flags & CLK_IS_CRITICAL, 0ul);
  struct clk *mclk = clk_get(nullptr, "mclk");
  KT_EXPECT_STREQ(t, __clk_get_name(mclk), "pmc_plt_clk_3");
  KT_EXPECT_EQ(t, clk_get_rate(mclk), 19200000ul);
  clk_put(mclk);
  if (quirk) {
    for (int i = 0; i < 6; i++) {
      char name[16] = "pmc_plt_clk_0";
      name[12] = (char)('0' + i);
      struct clk_core *c = clk_core_find_by_name(name);
      if (c && (c->flags & CLK_IS_CRITICAL)) {
        c->flags &= ~CLK_IS_CRITICAL;  // the test drops the counts to remove the device
        clk_disable_unprepare(c->hw->clk);
      }
    }
  }
  pmc_atom_teardown();
  KT_EXPECT_TRUE(t, IS_ERR(clk_get(nullptr, "mclk")));
  KT_EXPECT_EQ(t, pmc_atom_read(0x38, &v), -ENODEV);

  // An earlier power-off handler is kept; a failing clock device leaves the registers reachable.
  pm_power_off = dummy_power_off;
  struct clk_hw *xtal = clk_hw_register_fixed_rate(nullptr, "xtal", nullptr, 0, 1);
  KT_EXPECT_EQ(t, pmc_atom_setup(pdev), 0);
  KT_EXPECT_TRUE(t, pm_power_off == dummy_power_off);
  KT_EXPECT_EQ(t, pmc_atom_read(0x38, &v), 0);
  KT_EXPECT_TRUE(t, IS_ERR(clk_get(nullptr, "mclk")));
  pmc_atom_teardown();
  clk_hw_unregister_fixed_rate(xtal);

  pm_power_off = saved;
  pmc_atom_set_io(nullptr);
  fake_pci_end(&fk);
}

// QEMU's machines have no controller function: the walk finds none.
static void t_no_controller(struct ktest *t) {
  KT_EXPECT_EQ(t, pmc_atom_scan(), -ENODEV);
  u32 v = 0;
  KT_EXPECT_EQ(t, pmc_atom_read(0, &v), -ENODEV);
  struct dentry *d = debugfs_lookup("pmc_atom", nullptr);
  KT_EXPECT_TRUE(t, IS_ERR_OR_NULL(d));
  if (!IS_ERR_OR_NULL(d)) dput(d);
}

// Modules reach the register calls.
static void t_exports(struct ktest *t) {
  static const struct ktest_export pmc_atom_exports[] = {
      KTEST_EXPORT(pmc_atom_read),
      KTEST_EXPORT(pmc_atom_write),
  };
  ktest_expect_exported(t, pmc_atom_exports);
}

static const struct ktest_case pmc_atom_cases[] = {
    KTEST_CASE(t_controller),
    KTEST_CASE(t_no_controller),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(pmc_atom, pmc_atom_cases);
KTEST_CONFIG(pmc_atom, "critclk", "-smbios 'type=1,manufacturer=SIEMENS AG,version=6ES7647-8B'", "");
