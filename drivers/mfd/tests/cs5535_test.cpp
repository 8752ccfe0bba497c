// The CS5535 timers on mocked port and MSR accesses: what the probe finds
// free under each "mfgptfix" setting, the allocation and freeing rules,
// event and interrupt routing, and the PCI function split into its blocks.
#include "nolvo/kernel.h"
#include "nolvo/cs5535.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "../../pci/tests/fake_pci.h"

namespace {

constexpr u16 BASE = 0x7d00;

// writes counts the stores, which lets a test tell an untouched register from one rewritten with
// the same value.
struct mock_msr {
  u32 msr, lo, hi;
  unsigned int writes;
};
struct {
  u16 base;
  u16 regs[8][4];  // per timer: comparator 1, comparator 2, counter, setup
  mock_msr msrs[5];
} m;

// Maps a port to its cell: with base 0x7d00, port 0x7d1a is offset 26, so timer 26 / 8 = 3 and
// register (26 % 8) / 2 = 1, comparator 2. Ports outside the 64 bytes and odd ones give null.
u16 *timer_reg(u16 port) {
  unsigned int off = (unsigned int)(port - m.base);
  if (port < m.base || off >= 64 || (off & 1)) return nullptr;
  return &m.regs[off / 8][(off % 8) / 2];
}
u16 mock_in16(u16 port) {
  u16 *r = timer_reg(port);
  // An address outside the block reads as all ones and a write to it is dropped, so a wrong port
  // calculation shows up as a wrong value and not as a stray memory access.
  return r ? *r : 0xffff;
}
void mock_out16(u16 value, u16 port) {
  u16 *r = timer_reg(port);
  if (!r) return;
  // The setup register remembers that it was written.
  if ((unsigned int)(port - m.base) % 8 == MFGPT_REG_SETUP) value |= MFGPT_SETUP_SETUP;
  *r = value;
}
// Knows just the five registers set up by mock_reset. Others read as zero and ignore writes; the
// tests use the result unchecked, so they may ask only for those five.
mock_msr *msr_of(u32 msr) {
  for (auto &e : m.msrs)
    if (e.msr == msr) return &e;
  return nullptr;
}
void mock_rdmsr(u32 msr, u32 *lo, u32 *hi) {
  auto *e = msr_of(msr);
  *lo = e ? e->lo : 0;
  *hi = e ? e->hi : 0;
}
void mock_wrmsr(u32 msr, u32 lo, u32 hi) {
  auto *e = msr_of(msr);
  if (!e) return;
  e->lo = lo;
  e->hi = hi;
  e->writes++;
}
const struct cs5535_access mock = {mock_in16, mock_out16, mock_rdmsr, mock_wrmsr};

// The clearing also wipes the register numbers, so they are filled in again each time; without
// them msr_of would find nothing.
void mock_reset(u16 base) {
  memset(&m, 0, sizeof(m));
  m.base = base;
  const u32 ids[5] = {MSR_MFGPT_IRQ, MSR_MFGPT_NR, MSR_MFGPT_SETUP, MSR_PIC_ZSEL_LOW, MSR_PIC_IRQM_LPC};
  for (int i = 0; i < 5; i++) m.msrs[i].msr = ids[i];
}

ktest_capture_buffer<4096> cap;

// A timer block device bound to the driver under `fix`.
struct platform_device *block(int fix) {
  // Set before the device is added, because adding it runs the probe, which reads the setting.
  cs5535_mfgpt_fix = fix;
  struct resource res = {};
  res.start = BASE;
  // The end is inclusive, so the region is 64 bytes: eight timers of eight bytes.
  res.end = BASE + 63;
  res.flags = IORESOURCE_IO;
  res.name = "kt-mfgpt";
  // The name has to equal the driver's DRV_NAME for the two to bind.
  struct platform_device *pdev = platform_device_alloc("cs5535-mfgpt", 90);
  if (!pdev) return nullptr;
  if (platform_device_add_resources(pdev, &res, 1) || platform_device_add(pdev)) {
    platform_device_put(pdev);
    return nullptr;
  }
  // A device whose probe failed is returned too: the row with setting 3 relies on getting one, to
  // see that no timer is lent.
  return pdev;
}

// Runs the probe once per setting from the same firmware state, then checks the message, the first
// timer lent and the registers written. The driver's access pointer is swapped for the mock and
// put back at the end.
void t_probe_settings(struct ktest *t) {
  const struct cs5535_access *saved = cs5535_io;
  cs5535_io = &mock;
  // With settings 0 and 1 the two timers that have setup written are left out, so six remain and
  // timer 2 comes first. Writing MSR_MFGPT_SETUP does not clear the mock's setup words, which is
  // why 1 counts like 0.
  static const struct {
    int fix;
    const char *message;
    int first;  // timer a free allocation gets, -1: none
  } cases[] = {
      {0, "6 MFGPT timers available", 2},
      {1, "6 MFGPT timers available", 2},
      {2, "8 MFGPT timers available", 0},
      {3, "Bad mfgpt_reset_timers value: 3", -1},
  };
  for (const auto &c : cases) {
    mock_reset(BASE);
    // Firmware wrote the setup of timers 0 and 1.
    m.regs[0][3] = m.regs[1][3] = MFGPT_SETUP_SETUP;
    // Start with the enables set, so that bits cleared by the probe can be told from bits it never
    // touched.
    msr_of(MSR_MFGPT_IRQ)->lo = 0xffff;
    msr_of(MSR_MFGPT_NR)->lo = 0xffffffff;
    cap.start();
    struct platform_device *pdev = block(c.fix);
    cap.stop();
    KT_ASSERT_TRUE(t, pdev != nullptr);
    if (!KT_EXPECT_TRUE(t, cap.has(c.message))) KT_FAIL(t, "mfgptfix %d", c.fix);
    struct cs5535_mfgpt_timer *timer = cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_ANY);
    KT_EXPECT_EQ(t, timer ? timer->nr : -1, c.first);
    // The row with setting 3 passes null here. The others give the timer back while the block is
    // still bound.
    cs5535_mfgpt_free_timer(timer);
    // Soft reset only with 1; every event disabled only with 2.
    KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_SETUP)->writes, c.fix == 1 ? 1u : 0u);
    if (c.fix == 1) KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_SETUP)->lo, 0xffu);
    KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_IRQ)->lo, c.fix == 2 ? 0u : 0xffffu);
    // Setting 2 clears the NMI bits 0 to 15 and the reset bits 24 to 31. Bits 16 to 23 belong to
    // neither and must stay, hence 0x00ff0000.
    KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_NR)->lo, c.fix == 2 ? 0x00ff0000u : 0xffffffffu);
    platform_device_unregister(pdev);
  }
  cs5535_mfgpt_fix = 0;
  cs5535_io = saved;
}

// Follows the free set through its cases in order: the later count of five depends on timer 3
// having been used up earlier in the test.
void t_alloc_and_free(struct ktest *t) {
  const struct cs5535_access *saved = cs5535_io;
  cs5535_io = &mock;
  mock_reset(BASE);
  struct platform_device *pdev = block(0);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  // The working domain has no timer 6.
  static ktest_capture_buffer<8192> warn;
  warn.start();
  KT_EXPECT_TRUE(t, cs5535_mfgpt_alloc_timer(6, MFGPT_DOMAIN_WORKING) == nullptr);
  warn.stop();
  KT_EXPECT_TRUE(t, warn.has("WARNING"));
  struct cs5535_mfgpt_timer *six = cs5535_mfgpt_alloc_timer(6, MFGPT_DOMAIN_ANY);
  KT_ASSERT_TRUE(t, six != nullptr);
  // A second request for a timer already lent gets null, and without a warning, since the number
  // itself is valid.
  KT_EXPECT_TRUE(t, cs5535_mfgpt_alloc_timer(6, MFGPT_DOMAIN_ANY) == nullptr);
  cs5535_mfgpt_free_timer(six);

  // Freed untouched, a timer comes back; after its setup was written, never.
  struct cs5535_mfgpt_timer *a = cs5535_mfgpt_alloc_timer(3, MFGPT_DOMAIN_ANY);
  KT_ASSERT_TRUE(t, a != nullptr);
  cs5535_mfgpt_write(a, MFGPT_REG_CMP2, 0x1234);
  KT_EXPECT_EQ(t, m.regs[3][1], 0x1234);
  KT_EXPECT_EQ(t, cs5535_mfgpt_read(a, MFGPT_REG_CMP2), 0x1234);
  cs5535_mfgpt_free_timer(a);
  a = cs5535_mfgpt_alloc_timer(3, MFGPT_DOMAIN_ANY);
  KT_ASSERT_TRUE(t, a != nullptr);
  // The mock adds the setup bit to this write, and that bit is what cs5535_mfgpt_free_timer looks
  // at.
  cs5535_mfgpt_write(a, MFGPT_REG_SETUP, 0x8000);
  cs5535_mfgpt_free_timer(a);
  KT_EXPECT_TRUE(t, cs5535_mfgpt_alloc_timer(3, MFGPT_DOMAIN_ANY) == nullptr);

  // The lowest free timer below the domain's limit.
  struct cs5535_mfgpt_timer *got[8];
  int n = 0;
  while (n < 8 && (got[n] = cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_WORKING))) n++;
  KT_EXPECT_EQ(t, n, 5);  // 0-5 without 3
  // The timers come in rising order, 0, 1, 2, 4, 5, so the fourth one is timer 4.
  KT_EXPECT_EQ(t, got[3]->nr, 4);
  for (int i = 0; i < n; i++) cs5535_mfgpt_free_timer(got[i]);
  platform_device_unregister(pdev);
  // Without a bound block nothing is lent.
  KT_EXPECT_TRUE(t, cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_ANY) == nullptr);
  cs5535_io = saved;
}

// Calls the routing functions directly on a hand-made timer; they touch only MSRs, so no device
// has to be bound.
void t_event_and_irq_routing(struct ktest *t) {
  const struct cs5535_access *saved = cs5535_io;
  cs5535_io = &mock;
  // Timer 1 on comparator 1 has shift 4, so IRQ 7 becomes 0x70 and its enable is bit 1. Timer 5 on
  // comparator 2 has shift 20, so IRQ 9 becomes 0x900000 and its enable is bit 8 + 5 = 13, 0x2000.
  // In the LPC row irq still turns into 7, as it is chosen before the refusal.
  static const struct {
    const char *what;
    int nr, cmp;
    u32 zsel, lpc;
    int irq;
    int result, irq_after;
    u32 zsel_after, irq_enables;
  } cases[] = {
      {"route kept at 0: IRQ 7", 1, MFGPT_CMP1, 0, 0, 0, 0, 7, 0x70, 0x2},
      {"IRQ 7 is the LPC bus's", 1, MFGPT_CMP1, 0, 1u << 7, 0, -EIO, 7, 0, 0},
      {"current route 5 kept", 0, MFGPT_CMP1, 0x5, 0, 0, 0, 5, 0x5, 0x1},
      {"field holding 2", 0, MFGPT_CMP1, 0x2, 0, 11, -EIO, 11, 0x2, 0},
      {"IRQ 2", 2, MFGPT_CMP1, 0, 0, 2, -EIO, 2, 0, 0},
      {"IRQ 16", 2, MFGPT_CMP1, 0, 0, 16, -EIO, 16, 0, 0},
      {"timer 5 comparator 2", 5, MFGPT_CMP2, 0, 0, 9, 0, 9, 0x900000, 0x2000},
  };
  for (const auto &c : cases) {
    mock_reset(BASE);
    msr_of(MSR_PIC_ZSEL_LOW)->lo = c.zsel;
    // A marker in the high half, which the read and write back must carry through unchanged.
    msr_of(MSR_PIC_ZSEL_LOW)->hi = 0xabcd;
    msr_of(MSR_PIC_IRQM_LPC)->lo = c.lpc;
    struct cs5535_mfgpt_chip fake_chip = {};
    fake_chip.base = BASE;
    struct cs5535_mfgpt_timer timer = {&fake_chip, c.nr};
    int irq = c.irq;
    int ret = cs5535_mfgpt_set_irq(&timer, c.cmp, &irq, 1);
    if (!KT_EXPECT_EQ(t, ret, c.result)) KT_FAIL(t, "case %s", c.what);
    KT_EXPECT_EQ(t, irq, c.irq_after);
    KT_EXPECT_EQ(t, msr_of(MSR_PIC_ZSEL_LOW)->lo, c.zsel_after);
    KT_EXPECT_EQ(t, msr_of(MSR_PIC_ZSEL_LOW)->hi, 0xabcdu);
    KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_IRQ)->lo, c.irq_enables);
  }
  // Events: reset enables sit at bit nr + 24 of the second register.
  mock_reset(BASE);
  struct cs5535_mfgpt_chip fake_chip = {};
  struct cs5535_mfgpt_timer timer = {&fake_chip, 4};
  KT_EXPECT_EQ(t, cs5535_mfgpt_toggle_event(&timer, MFGPT_CMP2, MFGPT_EVENT_RESET, 1), 0);
  KT_EXPECT_EQ(t, cs5535_mfgpt_toggle_event(&timer, MFGPT_CMP2, MFGPT_EVENT_NMI, 1), 0);
  // For timer 4 the reset bit is 4 + 24 = 28 although comparator 2 was passed, while the NMI bit
  // is 8 + 4 = 12.
  KT_EXPECT_EQ(t, msr_of(MSR_MFGPT_NR)->lo, (1u << 28) | (1u << 12));
  KT_EXPECT_EQ(t, cs5535_mfgpt_toggle_event(&timer, MFGPT_CMP1, 2, 1), -EIO);
  static ktest_capture_buffer<8192> warn;
  warn.start();
  KT_EXPECT_EQ(t, cs5535_mfgpt_toggle_event(nullptr, MFGPT_CMP1, MFGPT_EVENT_IRQ, 1), -EIO);
  warn.stop();
  KT_EXPECT_TRUE(t, warn.has("WARNING"));
  cs5535_io = saved;
}

// The PCI function of a CS5536 becomes its four blocks; the timer block
// binds to its driver at BAR 2's ports.
void t_function_split(struct ktest *t) {
  const struct cs5535_access *saved = cs5535_io;
  cs5535_io = &mock;
  // The mock answers at the ports that BAR 2 gets below, so a driver bound to another BAR would
  // read 0xffff and find no timer free.
  mock_reset(0x6300);
  static struct fake_pci fk;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(15, 0), 0x1022, 0x2090, 0x060100, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  fake_bar(fn, 0, 8, 1, 0x6100);
  fake_bar(fn, 1, 256, 1, 0x6200);
  fake_bar(fn, 2, 64, 1, 0x6300);
  fake_bar(fn, 4, 128, 1, 0x6400);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(15, 0));
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const int bars[] = {0, 1, 2, 4};
  // The BARs are claimed before the devices are added, since adding them starts the binding that
  // needs the ports.
  for (int bar : bars) pci_claim_resource(dev, bar);
  pci_bus_add_devices(fk.root);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("4 devices registered."));
  KT_EXPECT_TRUE(t, cap.has("8 MFGPT timers available"));
  struct cs5535_mfgpt_timer *timer = cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_ANY);
  KT_ASSERT_TRUE(t, timer != nullptr);
  cs5535_mfgpt_write(timer, MFGPT_REG_CMP1, 0x55);
  // The value arrives in timer 0's first register only if the driver took BAR 2's start as its
  // base.
  KT_EXPECT_EQ(t, m.regs[0][0], 0x55);
  cs5535_mfgpt_free_timer(timer);
  fake_pci_end(&fk);
  // Taking the PCI device away must also unbind the timer block, after which no timer is lent.
  KT_EXPECT_TRUE(t, cs5535_mfgpt_alloc_timer(-1, MFGPT_DOMAIN_ANY) == nullptr);
  cs5535_io = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe_settings),
    KTEST_CASE(t_alloc_and_free),
    KTEST_CASE(t_event_and_irq_routing),
    KTEST_CASE(t_function_split),
};

}  // namespace

KTEST_SUITE(cs5535_mfgpt, cases);
