// Power states of made-up functions: what the capability set-up records,
// the transitions that are refused and the ones that go through, the
// choice of a low-power state, PME arming and a bridge's D3 permission.
#include "nolvo/kernel.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/kexec.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

struct fake_pci fk;
ktest_capture_buffer<4096> cap;

// A function with a power-management capability whose PMC is `pmc`.
struct pci_dev *pm_dev(struct fake_fn **fnp, u16 pmc) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1af4, 0x1000, 0x020000, 0);
  u8 pm = fake_cap(fn, PCI_CAP_ID_PM, 8);
  fake_poke(fn, pm + PCI_PM_PMC, 2, pmc);
  if (fnp) *fnp = fn;
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  pci_pm_setup(dev);
  dev->power_state = PCI_D0;
  return dev;
}

u16 pmcsr(struct fake_fn *fn, struct pci_dev *dev) {
  return (u16)(fake_read32(fn, dev->pm_cap_offset + PCI_PM_CTRL) & 0xffff);
}

void done(struct pci_dev *dev) {
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_setup_reads_capability(struct ktest *t) {
  struct {
    u16 pmc;
    bool found, d1, d2;
    u8 pme;
    const char *msg;
  } cases[] = {
      {0x0003, true, false, false, 0, nullptr},
      {0x0603, true, true, true, 0, "supports D1 D2"},
      {0xc203, true, true, false, 0x18, "PME# supported from D3hot D3cold"},
      {0x0004, false, false, false, 0, "unsupported PM cap regs version (4)"},
  };
  for (auto &c : cases) {
    cap.start();
    struct pci_dev *dev = pm_dev(nullptr, c.pmc);
    cap.stop();
    KT_EXPECT_EQ(t, dev->pm_cap_offset != 0, c.found);
    KT_EXPECT_EQ(t, dev->has_d1, c.d1);
    KT_EXPECT_EQ(t, dev->has_d2, c.d2);
    KT_EXPECT_EQ(t, dev->pme_states, c.pme);
    KT_EXPECT_EQ(t, dev->pme_polled, c.pme != 0);
    if (c.msg) KT_EXPECT_TRUE(t, cap.has(c.msg));
    if (c.found) KT_EXPECT_EQ(t, dev->d3hot_wait_ms, 10u);
    done(dev);
  }
}

void t_transitions(struct ktest *t) {
  struct fake_fn *fn;
  struct pci_dev *dev = pm_dev(&fn, 0x0603);
  // D0 -> D3hot writes the state bits and keeps the rest.
  fake_poke(fn, dev->pm_cap_offset + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D3hot);
  KT_EXPECT_EQ(t, pmcsr(fn, dev), PCI_PM_CTRL_NO_SOFT_RESET | PCI_D3hot);
  // D3hot -> D1 is refused with a message naming both states.
  cap.start();
  KT_EXPECT_EQ(t, pci_raw_set_power_state(dev, PCI_D1), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("invalid power transition (from D3hot to D1)"));
  KT_EXPECT_EQ(t, dev->power_state, PCI_D3hot);
  // Back to D0: the whole word is written as 0, PME Enable cleared with it.
  fake_poke(fn, dev->pm_cap_offset + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_ENABLE | PCI_D3hot);
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D0);
  KT_EXPECT_EQ(t, pmcsr(fn, dev), 0);
  // D1 and D2 are reachable only when the capability says so, and never
  // when they are forbidden (then nothing changes).
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D2), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D2);
  pci_set_power_state(dev, PCI_D0);
  dev->has_d2 = false;
  KT_EXPECT_EQ(t, pci_raw_set_power_state(dev, PCI_D2), -EIO);
  dev->d1d2_forbidden = true;
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D0);
  // A function that must never enter D3 stays in D0, and still reaches D1.
  dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
  KT_EXPECT_EQ(t, pmcsr(fn, dev) & PCI_PM_CTRL_STATE_MASK, PCI_D0);
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3cold), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D0);
  dev->d1d2_forbidden = false;
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), 0);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D1);
  KT_EXPECT_EQ(t, pmcsr(fn, dev) & PCI_PM_CTRL_STATE_MASK, PCI_D1);
  pci_set_power_state(dev, PCI_D0);
  dev->dev_flags = 0;
  // A state register that reads all ones cannot be changed.
  fake_set_wmask(fn, dev->pm_cap_offset + PCI_PM_CTRL, 0);
  fake_poke(fn, dev->pm_cap_offset + PCI_PM_CTRL, 2, 0xffff);
  cap.start();
  KT_EXPECT_EQ(t, pci_raw_set_power_state(dev, PCI_D3hot), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't change power state from D0 to D3hot (config space inaccessible)"));
  done(dev);
}

void t_without_capability(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x8086, 0x100e, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  pci_pm_setup(dev);
  dev->power_state = PCI_POWER_UNKNOWN;
  KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), -EIO);
  KT_EXPECT_EQ(t, dev->power_state, PCI_D0);
  KT_EXPECT_EQ(t, pci_choose_state(dev, PM_EVENT_SUSPEND), PCI_D0);
  KT_EXPECT_EQ(t, pci_pick_low_power_state(dev, false), PCI_D0);
  done(dev);
}

void t_low_power_choice(struct ktest *t) {
  struct {
    u8 pme;
    bool wakeup;
    int want;
  } cases[] = {
      {0x00, true, PCI_D3hot}, {0x10, true, PCI_D3hot}, {0x08, true, PCI_D3hot},
      {0x06, true, PCI_D2},    {0x02, true, PCI_D1},    {0x02, false, PCI_D3hot},
  };
  for (auto &c : cases) {
    struct pci_dev *dev = pm_dev(nullptr, 0x0603);
    dev->pme_states = c.pme;
    KT_EXPECT_EQ(t, pci_pick_low_power_state(dev, c.wakeup), c.want);
    done(dev);
  }
  struct pci_dev *dev = pm_dev(nullptr, 0x0603);
  KT_EXPECT_EQ(t, pci_choose_state(dev, PM_EVENT_ON), PCI_D0);
  KT_EXPECT_EQ(t, pci_choose_state(dev, PM_EVENT_HIBERNATE), PCI_D3hot);
  cap.start();
  KT_EXPECT_EQ(t, pci_choose_state(dev, 3), PCI_D0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("unrecognized suspend event 3"));
  done(dev);
}

void t_pme(struct ktest *t) {
  struct fake_fn *fn;
  struct pci_dev *dev = pm_dev(&fn, 0xc203);
  int where = dev->pm_cap_offset + PCI_PM_CTRL;
  pci_pme_active(dev, true);
  KT_EXPECT_EQ(t, pmcsr(fn, dev) & PCI_PM_CTRL_PME_ENABLE, PCI_PM_CTRL_PME_ENABLE);
  // A raised status with PME enabled is taken once, and disarms PME.
  fake_poke(fn, where, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
  KT_EXPECT_TRUE(t, pci_pme_status_take(dev));
  KT_EXPECT_EQ(t, pmcsr(fn, dev) & PCI_PM_CTRL_PME_ENABLE, 0);
  fake_poke(fn, where, 2, 0);
  KT_EXPECT_FALSE(t, pci_pme_status_take(dev));
  pci_pme_active(dev, false);
  // Wake-up needs the device model's permission.
  KT_EXPECT_EQ(t, pci_enable_wake(dev, PCI_D3hot, true), -EINVAL);
  dev->dev.power.should_wakeup = true;
  KT_EXPECT_EQ(t, pci_enable_wake(dev, PCI_D3hot, true), 0);
  KT_EXPECT_TRUE(t, dev->wake_armed);
  KT_EXPECT_EQ(t, pci_enable_wake(dev, PCI_D3hot, false), 0);
  KT_EXPECT_FALSE(t, dev->wake_armed);
  done(dev);
}

// Run-time wake-up: a function that cannot wake by itself still can when
// the host bridge's device above its root bus can.
void t_run_wake_through_host_bridge(struct ktest *t) {
  struct pci_dev *dev = pm_dev(nullptr, 0xc203);
  struct device *host = (struct device *)kzalloc(sizeof(*host), GFP_KERNEL);
  KT_ASSERT_TRUE(t, host != nullptr);
  dev->dev.power.can_wakeup = false;
  dev->bus->bridge = host;
  KT_EXPECT_FALSE(t, pci_dev_run_wake(dev));
  host->power.can_wakeup = true;
  KT_EXPECT_TRUE(t, pci_dev_run_wake(dev));
  dev->pme_states = 0;
  KT_EXPECT_FALSE(t, pci_dev_run_wake(dev));
  dev->bus->bridge = nullptr;
  kfree(host);
  done(dev);
}

void t_bridge_d3(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x9d10, 0x060400, 1);
  fake_pcie_cap(fn, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  struct fake_fn *ep = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x10d3, 0x020000, 0);
  fake_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  struct pci_dev *edev = fake_bare_dev(&fk, ep);
  // QEMU's firmware date is older than 2015: a root port that is not
  // forced keeps D3 off; the option words force it or turn it off.
  bool old_bios = dmi_get_bios_year() < 2015;
  if (old_bios) KT_EXPECT_FALSE(t, pci_bridge_can_d3(dev));
  pci_bridge_d3_forced = true;
  KT_EXPECT_TRUE(t, pci_bridge_can_d3(dev));
  KT_EXPECT_FALSE(t, pci_bridge_can_d3(edev));
  pci_bridge_d3_disabled = true;
  KT_EXPECT_FALSE(t, pci_bridge_can_d3(dev));
  pci_bridge_d3_disabled = pci_bridge_d3_forced = false;
  fake_bare_dev_free(edev);
  done(dev);
}

// Shutting down before a new kernel starts in this one's place stops a
// powered function's bus mastering; an ordinary shutdown leaves it on.
void t_shutdown_before_new_kernel(struct ktest *t) {
  static const struct {
    bool kexec;
    int state;
    bool master_after;
  } rows[] = {
      {false, PCI_D0, true},  {true, PCI_D0, false},    {true, PCI_D3hot, false},
      {true, PCI_D3cold, true}, {true, PCI_POWER_UNKNOWN, true},
  };
  for (const auto &r : rows) {
    struct fake_fn *fn;
    struct pci_dev *dev = pm_dev(&fn, 0x0003);
    fake_poke(fn, PCI_COMMAND, 2, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);
    dev->power_state = r.state;
    kexec_in_progress = r.kexec;
    pci_bus_type.shutdown(&dev->dev);
    kexec_in_progress = false;
    u32 cmd = fake_read32(fn, PCI_COMMAND);
    KT_EXPECT_EQ(t, (cmd & PCI_COMMAND_MASTER) != 0, r.master_after);
    KT_EXPECT_TRUE(t, cmd & PCI_COMMAND_MEMORY);
    done(dev);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_setup_reads_capability), KTEST_CASE(t_transitions), KTEST_CASE(t_without_capability),
    KTEST_CASE(t_low_power_choice),       KTEST_CASE(t_pme),         KTEST_CASE(t_run_wake_through_host_bridge), KTEST_CASE(t_bridge_d3),
    KTEST_CASE(t_shutdown_before_new_kernel),
};

}  // namespace

KTEST_SUITE(pci_power, cases);
