// The local APIC timer as clock-event device "lapic": its programming, the
// boot calibration against the PM timer, the TSC or jiffies (11 samples, one
// tick apart), the check against the PM timer and the verification run.
#include "nolvo/kernel.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/clockchips.h"
#include "nolvo/init.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/msr.h"
#include "nolvo/tick.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"

// Timer counts per tick times 16 (0: not calibrated).  The TSC's CPUID
// calibration may set it first.
unsigned int lapic_timer_counts;

// The window is a tenth of a second at any HZ; samples run from 0 to LAPIC_CAL_LOOPS, one more
// than the steps between them.
#define LAPIC_CAL_LOOPS (HZ / 10)
#define PMTMR_EXPECT (ACPI_PM_TIMER_FREQUENCY / 10)
// One per cent either side of 357954, both bounds excluded.
#define PMTMR_LOW 354375
#define PMTMR_HIGH 361533

// The count is in the unit of lapic_timer_counts, sixteen times the divided count, and matters for
// periodic mode alone; a one-shot timer stays idle until its set_next_event callback arms it.
static void lvt_timer_setup(unsigned int count, bool oneshot, bool irqen) {
  u32 lvt = LOCAL_TIMER_VECTOR;
  if (!oneshot) lvt |= APIC_LVT_TIMER_PERIODIC;
  else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) lvt |= APIC_LVT_TIMER_TSCDEADLINE;
  // A version with a zero high nibble is a discrete APIC, which must be told to use the divided
  // clock.
  if (!(apic_reg_read(APIC_LVR) & 0xf0)) lvt |= APIC_LVT_TIMER_BASE_DIV;
  if (!irqen) lvt |= APIC_LVT_MASKED;
  apic_reg_write(APIC_LVTT, lvt);
  if (lvt & APIC_LVT_TIMER_TSCDEADLINE) {
    // The mode change is a memory write and the deadline an MSR write, which does not wait for it.
    // Without the fence the first deadline could arrive before the mode and be lost.
    __asm__ __volatile__("mfence" ::: "memory");
    return;
  }
  apic_reg_write(APIC_TDCR, (apic_reg_read(APIC_TDCR) & ~0xfu) | APIC_TDR_DIV_16);
  // This write starts the countdown, so mode and divisor come first. 1,000,000 becomes 62,500
  // here.
  if (!oneshot) apic_reg_write(APIC_TMICT, count / 16);
}

static int lapic_next_event(u32 delta, struct clockevent_device *) {
  apic_reg_write(APIC_TMICT, delta);
  return 0;
}

static void lapic_deadline_msr_write(u64 tsc) { msr_write_safe(MSR_IA32_TSC_DEADLINE, &tsc); }
// The deadline register's writer (a test puts its own in: the emulator has
// no TSC-deadline timer).
void (*lapic_deadline_write)(u64 tsc) = lapic_deadline_msr_write;

// A delta unit is eight TSC cycles, matching the rate given at registration: 1,000 units are 8,000
// cycles, 4 us at 2 GHz. The u64 cast keeps a large 32-bit delta from overflowing.
static int lapic_next_deadline(u32 delta, struct clockevent_device *) {
  __asm__ __volatile__("mfence; lfence" ::: "memory");
  lapic_deadline_write(rdtsc_read() + (u64)delta * 8);
  return 0;
}

static int lapic_timer_shutdown(struct clockevent_device *dev) {
  if (dev->caps & CE_DUMMY) return 0;
  // Masked before the count is zeroed, so no expiry is delivered in between.
  apic_reg_write(APIC_LVTT, apic_reg_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
  apic_reg_write(APIC_TMICT, 0);
  return 0;
}

static int lapic_timer_periodic(struct clockevent_device *dev) {
  if (!(dev->caps & CE_DUMMY)) lvt_timer_setup(lapic_timer_counts, false, true);
  return 0;
}

static int lapic_timer_oneshot(struct clockevent_device *dev) {
  if (!(dev->caps & CE_DUMMY)) lvt_timer_setup(lapic_timer_counts, true, true);
  return 0;
}

// One processor: there is no other CPU to pass the tick to.
static void lapic_timer_broadcast(const unsigned long *) {}

// The device starts as a dummy, whose callbacks leave the hardware alone, until calibration or
// deadline mode clears the mark. The shift of 32 belongs to the mult that lapic_timer_scale
// computes.
static const struct clockevent_device lapic_template = {
    .set_next_event = lapic_next_event,
    .shift = 32,
    .caps = CE_PERIODIC | CE_ONESHOT | CE_STOPS_IN_IDLE | CE_DUMMY,
    .to_periodic = lapic_timer_periodic,
    .to_oneshot = lapic_timer_oneshot,
    .to_oneshot_stopped = lapic_timer_shutdown,
    .to_shutdown = lapic_timer_shutdown,
    .send_broadcast = lapic_timer_broadcast,
    .name = "lapic",
    .rating = 100,
    .irq = -1,
};

static struct clockevent_device lapic_events_template;
struct clockevent_device lapic_clockevent;
static bool template_ready;

static void template_init(void) {
  // Several entry points call this; a second copy would wipe out the mult and caps that
  // calibration left in the template.
  if (template_ready) return;
  lapic_events_template = lapic_template;
  template_ready = true;
}

int lapic_timer_scale(struct clockevent_device *dev) {
  if (!lapic_timer_counts) return -1;
  // Divided counts per nanosecond in 32.32 fixed point. With lapic_timer_counts 1,000,000 and a 10
  // ms tick: 62,500 * 2^32 / 10,000,000 = 26,843,545.
  dev->mult = (u32)div64_u64((u64)(lapic_timer_counts / 16) << 32, TICK_NSEC);
  dev->max_ticks = 0x7fffffff;
  dev->min_ticks = 0xf;
  // The conversion to nanoseconds uses mult, so it must be set by now.
  dev->max_delta_ns = clockevent_delta2ns(0x7fffffff, dev);
  dev->min_delta_ns = clockevent_delta2ns(0xf, dev);
  return 0;
}

void lapic_timer_irq_body(void) {
  struct clockevent_device *dev = &lapic_clockevent;
  // Acknowledged before the handler runs, so a slow handler does not hold back later interrupts.
  apic_eoi();
  // An interrupt can still be in flight when lapic_calibrate removes its handler; the timer is
  // then silenced rather than left to repeat.
  if (!dev->event_handler) {
    printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", 0);
    if (!(dev->caps & CE_DUMMY)) lapic_timer_shutdown(dev);
    return;
  }
  irq_stat.local_timer_irqs++;
  dev->event_handler(dev);
}

// The per-CPU device from the template: always-running timers lose the
// stop-in-idle mark, TSC-deadline timers are one-shot only.
void lapic_timer_device_setup(struct clockevent_device *dev, bool arat, bool deadline) {
  template_init();
  // Changed in the template, ahead of the copy, so later copies carry it too.
  if (arat) {
    lapic_events_template.caps &= ~CE_STOPS_IN_IDLE;
    lapic_events_template.rating = 150;
  }
  *dev = lapic_events_template;
  dev->cpus = cpu_possible_mask_word;
  dev->bound_cpu = 0;
  if (deadline) {
    dev->name = "lapic-deadline";
    dev->caps &= ~(CE_PERIODIC | CE_DUMMY);
    dev->set_next_event = lapic_next_deadline;
  }
}

void lapic_timer_register(void) {
  bool deadline = boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER);
  lapic_timer_device_setup(&lapic_clockevent, boot_cpu_has(X86_FEATURE_ARAT), deadline);
  // tsc_khz * 125 is the TSC rate in Hz divided by eight: 2,400,000 kHz gives 300,000,000. The
  // other branch relies on the mult and limits that calibration put into the template.
  if (deadline)
    clockevents_config_and_register(&lapic_clockevent, (u32)(tsc_khz * 125), 0xf, 0xffffffffu);
  else
    clockevents_register_device(&lapic_clockevent);
}

void lapic_deadline_freq_update(void) {
  // The name is null until the device has been set up; before that there is nothing to retune, and
  // registration reads the current tsc_khz itself.
  if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) || !lapic_clockevent.name) return;
  clockevents_change_frequency(&lapic_clockevent, (u32)(tsc_khz * 125));
}

// ---------------------------------------------------------------------------
// Calibration.

static struct {
  // The APIC counter runs downwards, so t1 is the larger.
  u32 t1, t2;
  u64 tsc1, tsc2;
  u32 pm1, pm2;
  unsigned long j1, j2;
  // Index of the next sample; a pass is over once it exceeds LAPIC_CAL_LOOPS.
  int loops;
} cal;

// Has the signature of an event handler because it serves twice: called directly while
// calibrating, and from the timer interrupt while verifying. Samples between the first and the
// last just advance the index.
static void lapic_cal_sample(struct clockevent_device *) {
  u32 tapic = apic_reg_read(APIC_TMCCT);
  u64 tsc = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc_read() : 0;
  u32 pm = acpi_pm_read_early();
  if (cal.loops == 0) {
    cal.t1 = tapic;
    cal.tsc1 = tsc;
    cal.pm1 = pm;
    cal.j1 = jiffies;
  } else if (cal.loops == LAPIC_CAL_LOOPS) {
    cal.t2 = tapic;
    cal.tsc2 = tsc;
    // The PM timer is 24 bits wide and wraps after more than four seconds, so once at most here:
    // 0xffff00 to 0x000100 becomes 0x1000100, a difference of 512.
    cal.pm2 = pm < cal.pm1 ? pm + 0x1000000u : pm;
    cal.j2 = jiffies;
  }
  cal.loops++;
}

// False means there was no PM timer to compare with, and makes the caller verify against jiffies.
// A reading outside the bounds still returns true, after the deltas are rescaled.
bool lapic_calibration_pm_check(struct lapic_calibration *c) {
  if (!c->pm_delta) return false;
  if (c->pm_delta > PMTMR_LOW && c->pm_delta < PMTMR_HIGH) {
    if (apic_verbosity) printk(KERN_INFO "... PM-Timer result ok\n");
    return true;
  }
  long ms = (long)div64_u64((u64)c->pm_delta * 1000, ACPI_PM_TIMER_FREQUENCY);
  printk(KERN_WARNING "APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", ms);
  long old = c->lapic_delta;
  // Scales to the nominal window. If pm_delta is 715,909 (200 ms), a lapic_delta of 2,000,000
  // becomes 999,998.
  c->lapic_delta = (long)div64_u64((u64)c->lapic_delta * PMTMR_EXPECT, (u64)c->pm_delta);
  printk(KERN_INFO "APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)c->lapic_delta, old);
  if (c->tsc_delta) {
    old = c->tsc_delta;
    c->tsc_delta = (long)div64_u64((u64)c->tsc_delta * PMTMR_EXPECT, (u64)c->pm_delta);
    if (apic_verbosity) printk(KERN_INFO "TSC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)c->tsc_delta, old);
  }
  return true;
}

// With HZ at 100, 8 to 12 ticks pass.
bool lapic_verify_jiffies_ok(unsigned long delta) { return delta >= LAPIC_CAL_LOOPS - 2 && delta <= LAPIC_CAL_LOOPS + 2; }

// The jiffies branch needs a running tick and enabled interrupts, or it would spin forever.
static void wait_one_step(void) {
  if (tsc_khz) {
    u64 step = (u64)tsc_khz * 1000 / HZ;
    u64 start = rdtsc_read();
    while (rdtsc_read() - start < step) __builtin_ia32_pause();
  } else {
    unsigned long j = jiffies;
    while (jiffies == j) __builtin_ia32_pause();
  }
}

static bool lapic_calibrate(void) {
  template_init();
  struct clockevent_device *levt = &lapic_clockevent;
  if (lapic_timer_counts) {
    if (apic_verbosity) printk(KERN_INFO "lapic timer already calibrated %d\n", lapic_timer_counts);
    lapic_events_template.caps &= ~CE_DUMMY;
    lapic_timer_scale(&lapic_events_template);
    return true;
  }
  if (apic_verbosity) printk(KERN_INFO "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");
  cal = {};
  unsigned long flags = arch_local_irq_save();
  // Masked and started from the largest count, so it runs down silently without reloading during
  // the window.
  lvt_timer_setup(0xffffffffu, false, false);
  arch_local_irq_restore(flags);
  local_irq_enable();
  for (int i = 0; i <= LAPIC_CAL_LOOPS; i++) {
    if (i) wait_one_step();
    // Interrupts are off so that no handler widens the gap between the clock readings of one
    // sample.
    flags = arch_local_irq_save();
    lapic_cal_sample(nullptr);
    arch_local_irq_restore(flags);
  }
  local_irq_disable();
  struct lapic_calibration c = {(long)cal.t1 - (long)cal.t2, cal.pm1 || cal.pm2 ? (long)(cal.pm2 - cal.pm1) : 0,
                                (long)(cal.tsc2 - cal.tsc1)};
  if (apic_verbosity) {
    printk(KERN_INFO "... lapic delta = %ld\n", c.lapic_delta);
    printk(KERN_INFO "... PM-Timer delta = %ld\n", c.pm_delta);
  }
  bool pm_used = lapic_calibration_pm_check(&c);
  // 625,000 divided counts in 100 ms at HZ 100 give 1,000,000, which is 62,500 per tick.
  lapic_timer_counts = (unsigned int)(c.lapic_delta * 16 / LAPIC_CAL_LOOPS);
  lapic_timer_scale(&lapic_events_template);
  *levt = lapic_events_template;
  if (apic_verbosity) {
    printk(KERN_INFO "..... delta %ld\n", c.lapic_delta);
    printk(KERN_INFO "..... mult: %u\n", levt->mult);
    printk(KERN_INFO "..... calibration result: %u\n", lapic_timer_counts);
    if (c.tsc_delta)
      printk(KERN_INFO "..... CPU clock speed is %ld.%04ld MHz.\n", c.tsc_delta / 100000,
             (c.tsc_delta / 10) % 10000);
    printk(KERN_INFO "..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_counts / 10000,
           lapic_timer_counts % 10000);
  }
  // At HZ 100 the limit is a 1 MHz bus clock. Zeroing the count makes lapic_timer_scale refuse it
  // later.
  if (lapic_timer_counts < 10000) {
    local_irq_enable();
    printk(KERN_WARNING "APIC frequency too slow, disabling apic timer\n");
    lapic_timer_counts = 0;
    return false;
  }
  lapic_events_template.caps &= ~CE_DUMMY;
  if (!pm_used && global_clock_event) {
    if (apic_verbosity) printk(KERN_INFO "... verify APIC timer\n");
    cal.loops = 0;
    // The device was copied while the template was still a dummy; with the mark left on,
    // lapic_timer_shutdown would not stop the timer below.
    levt->caps &= ~CE_DUMMY;
    levt->event_handler = lapic_cal_sample;
    lvt_timer_setup(lapic_timer_counts, false, true);
    local_irq_enable();
    // The wait is bounded to ten seconds of jiffies, so a silent timer cannot hang the boot.
    unsigned long start = jiffies;
    while (cal.loops <= LAPIC_CAL_LOOPS && time_before(jiffies, start + 10 * HZ)) __builtin_ia32_pause();
    local_irq_disable();
    lapic_timer_shutdown(levt);
    levt->event_handler = nullptr;
    unsigned long delta = cal.j2 - cal.j1;
    if (apic_verbosity) printk(KERN_INFO "... jiffies delta = %lu\n", delta);
    if (lapic_verify_jiffies_ok(delta)) {
      if (apic_verbosity) printk(KERN_INFO "... jiffies result ok\n");
    } else {
      lapic_events_template.caps |= CE_DUMMY;
    }
  }
  local_irq_enable();
  if (lapic_events_template.caps & CE_DUMMY) {
    printk(KERN_WARNING "APIC timer disabled due to verification failure\n");
    return false;
  }
  return true;
}

void __init lapic_timer_boot_setup(void) {
  if (lapic_timer_is_disabled() || lapic_disabled || !x86_local_apic_in_use()) {
    if (lapic_timer_is_disabled()) printk(KERN_INFO "Disabling APIC timer\n");
    return;
  }
  template_init();
  // Deadline mode takes its rate from tsc_khz and skips calibration.
  if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) && !lapic_calibrate()) return;
  lapic_events_template.caps &= ~CE_DUMMY;
  lapic_timer_register();
  x86_amd_c1e_broadcast_setup();
}
