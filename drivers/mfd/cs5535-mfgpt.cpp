// The CS5535 general-purpose timers: the platform driver that owns the
// timer block and lends single timers to other drivers, with the routing of
// their events and interrupts through the chip's model-specific registers.
// The free-timer set changes only with interrupts off (one processor).
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/cs5535.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"

#undef MODULE_PARAM_PREFIX
// With the name given to module_param_named below, the setting is spelled cs5535_mfgpt.mfgptfix.
#define MODULE_PARAM_PREFIX "cs5535_mfgpt."

namespace {

constexpr const char *DRV_NAME = "cs5535-mfgpt";

u16 real_in16(u16 port) { return inw(port); }
void real_out16(u16 value, u16 port) { outw(value, port); }
const struct cs5535_access real_access = {real_in16, real_out16, cs5535_msr_read, cs5535_msr_write};

// There is one chip and so one record. Its zero start leaves initialised false, so allocation is
// refused until a probe has finished.
struct cs5535_mfgpt_chip chip;
resource_size_t region_size;

} // namespace

// The driver's port and MSR accesses go through this pointer, so replacing it redirects them
// together. It has to be in place before a probe runs, because the probe already reads the timers.
const struct cs5535_access *cs5535_io = &real_access;
// 0 leaves the timers as found, 1 writes MSR_MFGPT_SETUP, 2 disables the events of each timer and
// counts them all as free. Other values make the probe fail.
int cs5535_mfgpt_fix;
module_param_named(mfgptfix, cs5535_mfgpt_fix, int, 0644);

// Each timer takes eight bytes of ports, so timer 3 starts at base + 24.
u16 cs5535_mfgpt_read(struct cs5535_mfgpt_timer *timer, u16 reg) {
  return cs5535_io->in16((u16)(timer->chip->base + reg + (timer->nr << 3)));
}

void cs5535_mfgpt_write(struct cs5535_mfgpt_timer *timer, u16 reg, u16 value) {
  cs5535_io->out16(value, (u16)(timer->chip->base + reg + (timer->nr << 3)));
}

// Changes one enable bit by reading the MSR, altering lo and writing both halves back, so hi and
// the other timers' bits survive. Timer 5 on comparator 2 has its interrupt bit at 8 + 5 = 13.
int cs5535_mfgpt_toggle_event(struct cs5535_mfgpt_timer *timer, int cmp, int event, int enable) {
  if (WARN_ON(!timer)) return -EIO;
  // Comparator 2's enables lie eight bits above comparator 1's.
  unsigned int shift = cmp == MFGPT_CMP1 ? 0 : 8;
  u32 msr;
  switch (event) {
  case MFGPT_EVENT_IRQ:
    msr = MSR_MFGPT_IRQ;
    shift += (unsigned int)timer->nr;
    break;
  case MFGPT_EVENT_NMI:
    msr = MSR_MFGPT_NR;
    shift += (unsigned int)timer->nr;
    break;
  case MFGPT_EVENT_RESET:
    msr = MSR_MFGPT_NR;
    // Assigned, not added: a timer has one reset bit for both comparators, so timer 4 uses bit 28
    // whatever cmp is.
    shift = (unsigned int)timer->nr + 24;
    break;
  default: return -EIO;
  }
  u32 lo, hi;
  cs5535_io->rdmsr(msr, &lo, &hi);
  if (enable) lo |= 1u << shift;
  else lo &= ~(1u << shift);
  cs5535_io->wrmsr(msr, lo, hi);
  return 0;
}

// *irq is input and result. 0 asks for the current route, or for 7 if there is none, and the
// choice is stored before the checks, so it may have changed even when -EIO comes back.
int cs5535_mfgpt_set_irq(struct cs5535_mfgpt_timer *timer, int cmp, int *irq, int enable) {
  if (WARN_ON(!timer)) return -EIO;
  u32 zsel, zsel_hi;
  cs5535_io->rdmsr(MSR_PIC_ZSEL_LOW, &zsel, &zsel_hi);
  // A 4-bit IRQ field per comparator; comparator 2's lie 16 bits up.
  unsigned int shift = ((cmp == MFGPT_CMP1 ? 0 : 4) + (unsigned int)timer->nr % 4) * 4;
  // Timer 1 on comparator 1 gives shift 4; timer 5 on comparator 2 gives (4 + 1) * 4 = 20. Because
  // of nr % 4, timers 1 and 5 share a field on the same comparator, and with it their route.
  u32 current = (zsel >> shift) & 0xf;
  if (current == 2) return -EIO;
  if (!*irq) *irq = (int)current;
  if (!*irq) *irq = 7;
  if (*irq < 1 || *irq == 2 || *irq > 15) return -EIO;
  u32 lpc, lpc_hi;
  cs5535_io->rdmsr(MSR_PIC_IRQM_LPC, &lpc, &lpc_hi);
  if (lpc & (1u << *irq)) return -EIO;  // the LPC bus owns it
  // Reached only after the checks, so a refused line leaves both MSRs unwritten. Disabling clears
  // the event bit and keeps the route.
  if (cs5535_mfgpt_toggle_event(timer, cmp, MFGPT_EVENT_IRQ, enable)) return -EIO;
  if (enable) {
    zsel = (zsel & ~(0xfu << shift)) | ((u32)*irq << shift);
    cs5535_io->wrmsr(MSR_PIC_ZSEL_LOW, zsel, zsel_hi);
  }
  return 0;
}

struct cs5535_mfgpt_timer *cs5535_mfgpt_alloc_timer(int timer_nr, int domain) {
  if (!chip.initialised) return nullptr;
  // The working domain has only timers 0-5.
  int max = domain == MFGPT_DOMAIN_WORKING ? 6 : 8;
  // A negative number asks for the lowest free timer. A number at or above the domain's limit is a
  // caller's mistake and warns.
  if (WARN_ON(timer_nr >= max)) return nullptr;
  unsigned long flags = arch_local_irq_save();
  int t;
  if (timer_nr < 0) {
    t = (int)find_first_bit(&chip.avail, (unsigned long)max);
    if (t >= max) t = -1;
  } else {
    t = test_bit(timer_nr, &chip.avail) ? timer_nr : -1;
  }
  // The timer is claimed before the allocation because kmalloc with GFP_KERNEL may sleep, which is
  // not allowed with interrupts off. If it fails, the bit is put back.
  if (t >= 0) clear_bit(t, &chip.avail);
  arch_local_irq_restore(flags);
  if (t < 0) return nullptr;

  struct cs5535_mfgpt_timer *timer = (struct cs5535_mfgpt_timer *)kmalloc(sizeof(*timer), GFP_KERNEL);
  if (!timer) {
    flags = arch_local_irq_save();
    set_bit(t, &chip.avail);
    arch_local_irq_restore(flags);
    return nullptr;
  }
  timer->chip = &chip;
  timer->nr = t;
  dev_info(&chip.pdev->dev, "registered timer %d\n", t);
  return timer;
}

// The record is released in either case; only the return of the timer to the free set depends on
// the setup register.
void cs5535_mfgpt_free_timer(struct cs5535_mfgpt_timer *timer) {
  if (!timer) return;
  // A timer whose setup was written stays taken until the chip is reset.
  if (!(cs5535_mfgpt_read(timer, MFGPT_REG_SETUP) & MFGPT_SETUP_SETUP)) {
    unsigned long flags = arch_local_irq_save();
    set_bit(timer->nr, &timer->chip->avail);
    arch_local_irq_restore(flags);
  }
  kfree(timer);
}

namespace {

int cs5535_mfgpt_probe(struct platform_device *pdev) {
  // Read once, since the parameter is writable at run time and the steps below must agree on one
  // value.
  int fix = cs5535_mfgpt_fix;
  if (fix < 0 || fix > 2) {
    dev_err(&pdev->dev, "Bad mfgpt_reset_timers value: %i\n", fix);
    return -EIO;
  }
  struct resource *res = platform_get_resource(pdev, IORESOURCE_IO, 0);
  if (!res) {
    dev_err(&pdev->dev, "can't fetch device resource info\n");
    return -EIO;
  }
  if (!request_region(res->start, resource_size(res), pdev->name)) {
    dev_err(&pdev->dev, "can't request region\n");
    return -EIO;
  }
  // Needed before the loops below, whose temporary timers reach the ports through chip.base.
  chip.base = (u16)res->start;
  chip.pdev = pdev;
  region_size = resource_size(res);
  dev_info(&pdev->dev, "reserved resource region %pR\n", res);

  if (fix == 1) {
    cs5535_io->wrmsr(MSR_MFGPT_SETUP, 0xff, 0);
  } else if (fix == 2) {
    for (int i = 0; i < MFGPT_MAX_TIMERS; i++) {
      struct cs5535_mfgpt_timer t = {&chip, i};
      for (int cmp = MFGPT_CMP1; cmp <= MFGPT_CMP2; cmp++) {
        cs5535_mfgpt_toggle_event(&t, cmp, MFGPT_EVENT_RESET, 0);
        cs5535_mfgpt_toggle_event(&t, cmp, MFGPT_EVENT_NMI, 0);
        cs5535_mfgpt_toggle_event(&t, cmp, MFGPT_EVENT_IRQ, 0);
      }
    }
  }

  int count = 0;
  unsigned long flags = arch_local_irq_save();
  chip.avail = 0;
  for (int i = 0; i < MFGPT_MAX_TIMERS; i++) {
    struct cs5535_mfgpt_timer t = {&chip, i};
    // Firmware that wrote a timer's setup owns it, unless the timers were reset.
    if (!(cs5535_mfgpt_read(&t, MFGPT_REG_SETUP) & MFGPT_SETUP_SETUP) || fix == 2) {
      // With fix 0 and timers 0 and 1 already set up, avail ends as 0xfc and count as 6.
      set_bit(i, &chip.avail);
      count++;
    }
  }
  arch_local_irq_restore(flags);
  dev_info(&pdev->dev, "%d MFGPT timers available\n", count);
  // Set last, so that cs5535_mfgpt_alloc_timer returns null while the free set is still being
  // built.
  chip.initialised = true;
  return 0;
}

// Unbinding hands the block back: no timer can be allocated afterwards.
int cs5535_mfgpt_remove(struct platform_device *) {
  chip.initialised = false;
  chip.avail = 0;
  release_region(chip.base, region_size);
  return 0;
}

struct platform_driver cs5535_mfgpt_driver = {
    .probe = cs5535_mfgpt_probe,
    .remove = cs5535_mfgpt_remove,
    .driver = {.name = DRV_NAME},
};

} // namespace

static int cs5535_mfgpt_init(void) { return platform_driver_register(&cs5535_mfgpt_driver); }
// The fs level runs before device_initcall, so the driver is registered by the time ordinary
// device drivers start.
fs_initcall(cs5535_mfgpt_init);
