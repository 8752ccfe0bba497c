// Function reset and configuration save/restore on made-up functions: the
// wait after a function level reset on a stepped clock, the method each
// function gets, the configuration kept across a reset, the order the
// header is written back in, and detached copies of the saved state.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "fake_pci.h"
#include "../pci_internal.h"

namespace {

struct fake_pci fk;
ktest_capture_buffer<8192> cap;

// The clock the reset waits sleep on, and a function that stops answering
// when reset until the clock reaches `back_at`.
unsigned long clock_ms;
struct fake_fn *resetting;
unsigned long back_at;
u8 pcie_pos, pm_pos, af_pos;
int method_writes[5];  // FLR, PM D3hot, PM D0, bus reset, AF FLR

void step_clock(unsigned int ms) {
  clock_ms += ms;
  if (resetting && clock_ms >= back_at) resetting->present = true;
}

// A reset clears what firmware and the driver programmed.
void wipe(struct fake_fn *fn) {
  fn->cfg[PCI_COMMAND / 4] &= 0xffff0000u;
  for (int i = 0; i < 6; i++) fn->cfg[PCI_BASE_ADDRESS_0 / 4 + i] &= 0xf;
  fn->cfg[PCI_INTERRUPT_LINE / 4] &= ~0xffu;
  if (pcie_pos) fake_poke(fn, pcie_pos + PCI_EXP_DEVCTL, 2, 0);
}

void watch_writes(struct fake_fn *fn, int where, int size, u32 v) {
  if (fn->bus == 0 && fn->devfn == PCI_DEVFN(1, 0) && where == PCI_BRIDGE_CONTROL && (v & PCI_BRIDGE_CTL_BUS_RESET)) {
    method_writes[3]++;
    return;
  }
  if (fn != resetting) return;
  if (pcie_pos && where == pcie_pos + PCI_EXP_DEVCTL && (v & PCI_EXP_DEVCTL_BCR_FLR)) {
    method_writes[0]++;
    wipe(fn);
    fn->present = clock_ms >= back_at;
  }
  if (af_pos && where == af_pos + PCI_AF_CTRL && size == 1 && (v & PCI_AF_CTRL_FLR)) {
    method_writes[4]++;
    wipe(fn);
  }
  if (pm_pos && where == pm_pos + PCI_PM_CTRL) {
    if ((v & 3) == 3) method_writes[1]++;
    if ((v & 3) == 0 && method_writes[1] > method_writes[2]) {
      method_writes[2]++;
      wipe(fn);
    }
  }
}

void begin() {
  fake_pci_begin(&fk);
  clock_ms = 0;
  resetting = nullptr;
  back_at = 0;
  pcie_pos = pm_pos = af_pos = 0;
  memset(method_writes, 0, sizeof(method_writes));
  fk.write_hook = watch_writes;
  pci_set_reset_sleep(step_clock);
}

void end() {
  pci_set_reset_sleep(nullptr);
  fk.write_hook = nullptr;
  fake_pci_end(&fk);
}

// A PCI Express endpoint that can do a function level reset.
struct fake_fn *flr_endpoint(u8 bus) {
  struct fake_fn *fn = fake_fn_add(&fk, bus, PCI_DEVFN(0, 0), 0x1af4, 0x1041, 0x020000, 0);
  pcie_pos = fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_poke(fn, pcie_pos + PCI_EXP_DEVCAP, 4, PCI_EXP_DEVCAP_FLR);
  fake_bar(fn, 0, 0x1000, 0, 0xe0001000u);
  return fn;
}

// All ones after the reset until `down_ms`: waiting messages from 1023 ms
// on, giving up at 65535 ms with -ENOTTY; a function that answers in time
// is reported ready; one that is ready at once is not waited for.
void t_flr_wait_ready(struct ktest *t) {
  struct {
    unsigned long down_ms;
    bool immediate;
    int rc;
    const char *present[2];
    const char *absent;
  } cases[] = {
      {70000, false, -ENOTTY, {"not ready 1023ms after FLR; waiting", "not ready 65535ms after FLR; giving up"},
       "not ready 511ms"},
      {3000, false, 0, {"not ready 2047ms after FLR; waiting", "ready 4095ms after FLR"}, "not ready 4095ms"},
      {50, false, 0, {"", ""}, "ready"},
      {70000, true, 0, {"", ""}, "not ready"},
  };
  for (auto &c : cases) {
    begin();
    struct fake_fn *fn = flr_endpoint(0);
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *dev = fake_pci_dev(&fk, 0, 0);
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_EXPECT_TRUE(t, dev->reset_supported);
    dev->immediate_ready = c.immediate;
    resetting = fn;
    back_at = c.down_ms;
    cap.start();
    int rc = pcie_flr(dev);
    cap.stop();
    KT_EXPECT_EQ(t, rc, c.rc);
    KT_EXPECT_EQ(t, method_writes[0], 1);
    for (const char *m : c.present) KT_EXPECT_TRUE(t, cap.has(m));
    KT_EXPECT_FALSE(t, cap.has(c.absent));
    if (c.immediate) KT_EXPECT_EQ(t, clock_ms, 0ul);
    fn->present = true;
    end();
  }
}

// The first method that applies is used: FLR, the PM reset when FLR is
// forbidden, the parent bus's reset for a function alone behind a bridge,
// and none at all on a root bus without either.
void t_reset_methods(struct ktest *t) {
  enum { FLR, PM, BUS, NONE, AF };
  struct {
    int expect;
    bool pcie, pm, no_soft_reset, behind_bridge, flr_forbidden, af;
  } cases[] = {
      {FLR, true, true, false, false, false, false},
      {PM, true, true, false, false, true, false},
      {BUS, false, true, true, true, false, false},
      {NONE, false, true, true, false, false, false},
      {AF, false, true, false, false, false, true},
  };
  for (auto &c : cases) {
    begin();
    u8 bus = 0;
    if (c.behind_bridge) {
      struct fake_fn *br = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1b36, 0x0001, 0x060400, 1);
      fake_bridge_buses(br, 0, 1, 1);
      bus = 1;
    }
    struct fake_fn *fn = c.pcie ? flr_endpoint(bus) : fake_fn_add(&fk, bus, 0, 0x1b36, 0x0005, 0x00ff00, 0);
    if (c.af) {
      af_pos = fake_cap(fn, PCI_CAP_ID_AF, 6);
      fake_poke(fn, af_pos + PCI_AF_CAP, 1, PCI_AF_CAP_TP | PCI_AF_CAP_FLR);
    }
    if (c.pm) {
      pm_pos = fake_cap(fn, PCI_CAP_ID_PM, 8);
      fake_poke(fn, pm_pos + PCI_PM_PMC, 2, 3);
      fake_poke(fn, pm_pos + PCI_PM_CTRL, 2, c.no_soft_reset ? PCI_PM_CTRL_NO_SOFT_RESET : 0);
      fake_set_wmask(fn, pm_pos + PCI_PM_CTRL, ~(u32)PCI_PM_CTRL_NO_SOFT_RESET);
    }
    KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
    struct pci_dev *dev = fake_pci_dev(&fk, bus, 0);
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_EXPECT_EQ(t, (bool)dev->reset_supported, c.expect != NONE);
    if (c.flr_forbidden) dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET;
    resetting = fn;
    cap.start();
    int rc = pci_reset_function(dev);
    cap.stop();
    KT_EXPECT_EQ(t, rc, c.expect == NONE ? -ENOTTY : 0);
    KT_EXPECT_EQ(t, method_writes[0], c.expect == FLR ? 1 : 0);
    KT_EXPECT_EQ(t, method_writes[1], c.expect == PM ? 1 : 0);
    KT_EXPECT_EQ(t, method_writes[2], c.expect == PM ? 1 : 0);
    KT_EXPECT_EQ(t, method_writes[3], c.expect == BUS ? 1 : 0);
    KT_EXPECT_EQ(t, method_writes[4], c.expect == AF ? 1 : 0);
    if (c.expect == BUS) {
      // The bridge's reset bit is clear again, after the 1 s settle.
      KT_EXPECT_FALSE(t, fake_read32(fake_fn_find(&fk, 0, PCI_DEVFN(1, 0)), PCI_BRIDGE_CONTROL & ~3) >> 16 &
                              PCI_BRIDGE_CTL_BUS_RESET);
      KT_EXPECT_GE(t, clock_ms, 1002ul);
    }
    end();
  }
}

// What firmware and the driver programmed survives the reset; the header
// goes back from the top down, the command register last.
struct reg_write {
  int where;
  u32 v;
};
reg_write log_[64];
int nlog;
void log_writes(struct fake_fn *fn, int where, int size, u32 v) {
  watch_writes(fn, where, size, v);
  if (fn == resetting && nlog < 64) log_[nlog++] = {where, v};
}

void t_configuration_kept(struct ktest *t) {
  begin();
  struct fake_fn *fn = flr_endpoint(0);
  fake_poke(fn, PCI_INTERRUPT_LINE, 1, 11);
  fake_poke(fn, PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  fake_poke(fn, pcie_pos + PCI_EXP_DEVCTL, 2, 0x2810);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, 0);
  resetting = fn;
  back_at = 300;
  fk.write_hook = log_writes;
  nlog = 0;
  cap.start();
  KT_EXPECT_EQ(t, pci_reset_function(dev), 0);
  cap.stop();
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0), 0xe0001000u);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_INTERRUPT_LINE) & 0xff, 11u);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_COMMAND) & 0xffff, (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
  KT_EXPECT_EQ(t, fake_read32(fn, pcie_pos + PCI_EXP_DEVCTL) & 0xffff, 0x2810u);
  KT_EXPECT_FALSE(t, dev->config_saved);
  // Before the reset: decoding off and INTx masked; after it, the BAR
  // comes back before the command register, which is the last header write.
  int bar_at = -1, cmd_at = -1, last_header = -1;
  for (int i = 0; i < nlog; i++) {
    if (log_[i].where == PCI_BASE_ADDRESS_0) bar_at = i;
    if (log_[i].where == PCI_COMMAND) cmd_at = i;
    if (log_[i].where < 64) last_header = i;
  }
  KT_EXPECT_EQ(t, log_[0].where, PCI_COMMAND);
  KT_EXPECT_EQ(t, log_[0].v, (u32)PCI_COMMAND_INTX_DISABLE);
  KT_EXPECT_GE(t, bar_at, 1);
  KT_EXPECT_GT(t, cmd_at, bar_at);
  KT_EXPECT_EQ(t, cmd_at, last_header);
  end();
}

// A detached copy loads back into the same function; one whose capability
// entry has another size is refused.
void t_snapshot(struct ktest *t) {
  begin();
  struct fake_fn *fn = flr_endpoint(0);
  fake_poke(fn, pcie_pos + PCI_EXP_DEVCTL, 2, 0x0810);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, 0);
  KT_EXPECT_TRUE(t, pci_store_saved_state(dev) == nullptr);
  KT_ASSERT_EQ(t, pci_save_state(dev), 0);
  struct pci_state_snapshot *st = pci_store_saved_state(dev);
  KT_ASSERT_TRUE(t, st != nullptr);
  KT_EXPECT_EQ(t, st->header[0], fake_read32(fn, 0));
  struct pci_saved_cap_entry e;
  memcpy(&e, st->caps, sizeof(e));
  KT_EXPECT_EQ(t, e.cap_id, (u16)PCI_CAP_ID_EXP);
  KT_EXPECT_EQ(t, e.size, 14u);
  u16 devctl;
  memcpy(&devctl, st->caps + sizeof(e), 2);
  KT_EXPECT_EQ(t, devctl, (u16)0x0810);
  // Loaded after the registers changed: the restore puts the copy back.
  pci_restore_state(dev);
  fake_poke(fn, pcie_pos + PCI_EXP_DEVCTL, 2, 0);
  KT_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &st), 0);
  KT_EXPECT_TRUE(t, st == nullptr);
  KT_EXPECT_TRUE(t, dev->config_saved);
  pci_restore_state(dev);
  KT_EXPECT_EQ(t, fake_read32(fn, pcie_pos + PCI_EXP_DEVCTL) & 0xffff, 0x0810u);
  // A copy whose entry is of another size.
  pci_save_state(dev);
  st = pci_store_saved_state(dev);
  KT_ASSERT_TRUE(t, st != nullptr);
  e.size = 12;
  memcpy(st->caps, &e, sizeof(e));
  KT_EXPECT_EQ(t, pci_load_saved_state(dev, st), -EINVAL);
  KT_EXPECT_FALSE(t, dev->config_saved);
  kfree(st);
  KT_EXPECT_EQ(t, pci_load_saved_state(dev, nullptr), 0);
  end();
}

// Virtual-channel registers come back, each VC's enable bit as the
// hardware has it (an endpoint enables nothing itself); a buffer of
// another size than the capability needs is refused.
void t_virtual_channels(struct ktest *t) {
  begin();
  struct fake_fn *fn = flr_endpoint(0);
  u16 vc = fake_ext_cap(fn, PCI_EXT_CAP_ID_VC, 1, 0x30);
  fake_write32(fn, vc + PCI_VC_PORT_CAP1, 1);  // two VCs, no arbitration tables
  fake_poke(fn, vc + PCI_VC_PORT_CTRL, 2, 0x0006);
  fake_write32(fn, vc + PCI_VC_RES_CTRL, 0x800000ffu);
  fake_write32(fn, vc + PCI_VC_RES_CTRL + PCI_CAP_VC_PER_VC_SIZEOF, 0x81000002u);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, 0);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, pci_save_state(dev), 0);
  fake_poke(fn, vc + PCI_VC_PORT_CTRL, 2, 0);
  fake_write32(fn, vc + PCI_VC_RES_CTRL, 0x80000001u);
  fake_write32(fn, vc + PCI_VC_RES_CTRL + PCI_CAP_VC_PER_VC_SIZEOF, 0);
  pci_restore_state(dev);
  KT_EXPECT_EQ(t, fake_read32(fn, vc + PCI_VC_PORT_CTRL) & 0xffff, 0x0006u);
  KT_EXPECT_EQ(t, fake_read32(fn, vc + PCI_VC_RES_CTRL), 0x800000ffu);
  KT_EXPECT_EQ(t, fake_read32(fn, vc + PCI_VC_RES_CTRL + PCI_CAP_VC_PER_VC_SIZEOF), 0x01000002u);
  // The capability now claims a third VC: the buffer no longer fits.
  fake_write32(fn, vc + PCI_VC_PORT_CAP1, 2);
  cap.start();
  KT_EXPECT_EQ(t, pci_save_state(dev), -ENOMEM);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("VC save buffer size does not match @0x100"));
  KT_EXPECT_TRUE(t, cap.has("VC save unsuccessful pci_save_vc_state"));
  end();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_flr_wait_ready),
    KTEST_CASE(t_virtual_channels),
    KTEST_CASE(t_reset_methods),
    KTEST_CASE(t_configuration_kept),
    KTEST_CASE(t_snapshot),
};

} // namespace

KTEST_SUITE(pci_reset, cases);
