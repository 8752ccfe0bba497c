// The time-stamp counter: frequency calibration (CPUID, model-specific
// registers, the PIT with the HPET or the ACPI PM timer as reference), the
// refinement a second later, the cycles-to-ns scale behind the scheduler
// clock, the "tsc-early" and "tsc" clocksources, the unstable mark and the
// TSC-adjust check.
#define pr_fmt(fmt) "tsc: " fmt
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/clocksource.h"
#include "nolvo/cmdline.h"
#include "nolvo/cpufreq.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/i8253.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/math64.h"
#include "nolvo/sched_clock.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "nolvo/timekeeping.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/x86/x86_init.h"

unsigned int cpu_khz;
EXPORT_SYMBOL(cpu_khz);
unsigned int tsc_khz;
EXPORT_SYMBOL(tsc_khz);

static bool tsc_marked_unstable;
static bool tsc_reliable;
static bool tsc_no_watchdog;
static unsigned int tsc_early_khz;
static bool tsc_in_use;        // the scheduler clock runs on the TSC
static bool tsc_async_resets;

// Clock modes the shared image's time reads may use (bit n: mode n).
unsigned int vdso_clock_modes_used;

// ---- the scale: two copies behind a sequence counter ---------------------------------

static struct {
  u32 seq;
  struct tsc_scale_data data[2];
} tsc_scale;

void tsc_cyc2ns_snapshot_read(struct tsc_scale_data *data) {
  u32 seq;
  do {
    seq = READ_ONCE(tsc_scale.seq);
    barrier();
    *data = tsc_scale.data[seq & 1];
    barrier();
  } while (seq != READ_ONCE(tsc_scale.seq));
}

void tsc_cyc2ns_snapshot_done(void) {}

static inline u64 tsc_scale_apply(const struct tsc_scale_data &d, u64 cycles) {
  return mul_u64_u32_shr(cycles, d.mult, d.shift) + d.offset;
}

u64 tsc_cycles_to_ns(u64 cycles) {
  struct tsc_scale_data d;
  tsc_cyc2ns_snapshot_read(&d);
  return tsc_scale_apply(d, cycles);
}

// Readers in any context use copy (seq & 1): the copy not being written.
static void tsc_scale_publish(const struct tsc_scale_data &d) {
  WRITE_ONCE(tsc_scale.seq, tsc_scale.seq + 1);
  barrier();
  tsc_scale.data[0] = d;
  barrier();
  WRITE_ONCE(tsc_scale.seq, tsc_scale.seq + 1);
  barrier();
  tsc_scale.data[1] = d;
}

void tsc_set_scale(unsigned long khz, u64 tsc_now) {
  unsigned long flags = arch_local_irq_save();
  struct tsc_scale_data d;
  u64 ns_now = tsc_cycles_to_ns(tsc_now);
  clocks_calc_mult_shift(&d.mult, &d.shift, (u32)khz, NSEC_PER_MSEC, 0);
  // The 96-bit product keeps its top word for shifts below 32.
  if (d.shift == 32) {
    d.shift = 31;
    d.mult >>= 1;
  }
  d.offset = ns_now - mul_u64_u32_shr(tsc_now, d.mult, d.shift);
  tsc_scale_publish(d);
  arch_local_irq_restore(flags);
}

bool tsc_native_clock_in_use(void) { return true; }

extern "C" u64 sched_clock(void) {
  if (likely(READ_ONCE(tsc_in_use))) return tsc_cycles_to_ns(rdtsc_read());
  // Without the TSC: the tick count since boot.
  return (get_jiffies_64() - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
}
EXPORT_SYMBOL_GPL(sched_clock);

// ---- the unstable mark --------------------------------------------------------------

int check_tsc_unstable(void) { return tsc_marked_unstable; }
EXPORT_SYMBOL_GPL(check_tsc_unstable);

void mark_tsc_unstable(const char *reason) {
  if (tsc_marked_unstable) return;
  tsc_marked_unstable = true;
  sched_clock_mark_unstable();
  pr_info("Marking TSC unstable due to %s\n", reason);
  clocksource_flag_unstable(&clocksource_tsc_early);
  clocksource_flag_unstable(&clocksource_tsc);
}
EXPORT_SYMBOL_GPL(mark_tsc_unstable);

void tsc_mark_async_resets(const char *reason) {
  if (tsc_async_resets) return;
  tsc_async_resets = true;
  pr_info("Marking TSC async resets true due to %s\n", reason);
}

// ---- the clocksources -----------------------------------------------------------------

static u64 tsc_cs_read(struct clocksource *) { return rdtsc_read(); }

static int tsc_cs_enable(struct clocksource *cs) {
  vdso_clock_modes_used |= 1u << cs->vdso_mode;
  return 0;
}

static void tsc_cs_resume(struct clocksource *) { tsc_adjust_verify(true); }

// The watchdog demoted the counter.
static void tsc_cs_mark_unstable(struct clocksource *) {
  if (tsc_marked_unstable) return;
  tsc_marked_unstable = true;
  sched_clock_mark_unstable();
  pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(struct clocksource *) {
  if (tsc_marked_unstable) return;
  sched_clock_resync_offset();
}

#define TSC_CLOCKSOURCE(var, cs_name, cs_rating, cs_flags)                                        \
  struct clocksource var = {                                                                      \
      .read = tsc_cs_read,                                                                        \
      .mask = ~0ull,                                                                              \
      .name = cs_name,                                                                            \
      .rating = cs_rating,                                                                        \
      .vdso_mode = 1,                                                                             \
      .flags = cs_flags,                                                                          \
      .enable = tsc_cs_enable,                                                                    \
      .on_resume = tsc_cs_resume,                                                                 \
      .on_unstable = tsc_cs_mark_unstable,                                                        \
      .on_tick_stable = tsc_cs_tick_stable,                                                       \
  }

TSC_CLOCKSOURCE(clocksource_tsc_early, "tsc-early", 299, CS_CONTINUOUS | CS_MUST_VERIFY);
TSC_CLOCKSOURCE(clocksource_tsc, "tsc", 300,
                CS_CONTINUOUS | CS_MUST_VERIFY | CS_VALID_FOR_HRES | CS_VERIFY_PERCPU);

// ---- the ART relation -----------------------------------------------------------------

static u32 art_numerator, art_denominator;
static u64 art_offset;
static struct clocksource *art_related_clocksource;

static void __init art_detect(void) {
  if (!boot_cpu_has(X86_FEATURE_ART) || boot_cpu_data.cpuid_level < 0x15) return;
  u32 eax, ebx, ecx, edx;
  cpuid(0x15, &eax, &ebx, &ecx, &edx);
  if (!eax || !ebx) return;
  art_denominator = eax;
  art_numerator = ebx;
  if (boot_cpu_has(X86_FEATURE_TSC_ADJUST)) msr_read_safe(0x3b, &art_offset);
}

struct counter_value convert_art_to_tsc(u64 art) {
  struct counter_value cv = {0, art_related_clocksource};
  if (!art_denominator) return cv;
  u64 rem;
  u64 q = div64_u64_rem(art, art_denominator, &rem);
  cv.cycles = q * art_numerator + div64_u64(rem * art_numerator, art_denominator) + art_offset;
  return cv;
}
EXPORT_SYMBOL(convert_art_to_tsc);

struct counter_value convert_art_ns_to_tsc(u64 art_ns) {
  u64 rem;
  u64 q = div64_u64_rem(art_ns, 1000000, &rem);
  struct counter_value cv = {q * tsc_khz + div64_u64(rem * tsc_khz, 1000000), art_related_clocksource};
  return cv;
}
EXPORT_SYMBOL(convert_art_ns_to_tsc);

// ---- CPUID and MSR calibration ------------------------------------------------------

unsigned long tsc_khz_from_cpuid_leaves(u32 eax, u32 ebx, u32 ecx, u32 model, u32 base_mhz,
                                        unsigned int *lapic_counts) {
  if (!eax || !ebx) return 0;
  unsigned long crystal_khz = 0;
  if (ecx >= 1000) {
    crystal_khz = ecx / 1000;
  } else if (model == 0x5f) {
    crystal_khz = 25000;
  } else if (base_mhz) {
    u64 product = (u64)eax * base_mhz * 1000;
    crystal_khz = product < ebx ? 0 : (unsigned long)div64_u64(product, ebx);
  }
  if (!crystal_khz) return 0;
  *lapic_counts = (unsigned int)(crystal_khz * 1000 / HZ);
  return (unsigned long)div64_u64((u64)ebx * crystal_khz, eax);
}

unsigned long tsc_calibrate_tsc_khz(void) {
  struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_INTEL || c->cpuid_level < 0x15) return 0;
  u32 eax, ebx, ecx, edx;
  cpuid(0x15, &eax, &ebx, &ecx, &edx);
  if (!eax || !ebx) return 0;
  u32 base_mhz = 0;
  if (ecx < 1000 && c->model != 0x5f && c->cpuid_level >= 0x16) base_mhz = cpuid_eax(0x16);
  unsigned int counts = 0;
  unsigned long khz = tsc_khz_from_cpuid_leaves(eax, ebx, ecx, c->model, base_mhz, &counts);
  if (!khz) return 0;
  // A crystal the leaf names, or the known one of model 0x5f: the
  // frequency is known, no refinement needed.
  if (ecx >= 1000 || c->model == 0x5f) setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
  if (c->model == 0x5c) setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
  lapic_timer_counts = counts;
  return khz;
}

// Processors whose bus clock is read from MSR 0xcd (Intel SDM, MSR_FSB_FREQ).
struct fsb_model {
  u8 model;
  bool ratio_from_platform_info;  // ratio in MSR 0xce bits 8-15, else MSR 0x198 bits 40-44
  u8 mask;
  struct {
    u8 multiplier, divider;  // of 100 MHz
  } freq[16];
  u32 plain_khz[16];          // used where the pair is empty
};

static const struct fsb_model fsb_models[] = {
    // Silvermont: 83.3, 100, 133.3, 116.7, 80 MHz.
    {0x37, true, 0x7, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}}, {}},
    {0x4d, true, 0x7, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}}, {}},
    // Airmont: 83.3, 100, 133.3, 116.7, 80, 93.3, 90, 88.9, 87.5 MHz.
    {0x4c, true, 0xf, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}, {14, 15}, {9, 10}, {8, 9}, {7, 8}}, {}},
};

static unsigned long tsc_khz_from_msr(void) {
  struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_INTEL || c->family != 6) return 0;
  const struct fsb_model *m = nullptr;
  for (const struct fsb_model &e : fsb_models)
    if (e.model == c->model) m = &e;
  if (!m) return 0;

  u64 v;
  u32 ratio;
  if (m->ratio_from_platform_info) {
    if (msr_read_safe(0xce, &v)) return 0;
    ratio = (u32)(v >> 8) & 0xff;
  } else {
    if (msr_read_safe(0x198, &v)) return 0;
    ratio = (u32)(v >> 40) & 0x1f;
  }
  if (msr_read_safe(0xcd, &v)) return 0;
  u32 index = (u32)v & m->mask;
  unsigned long fsb_khz, khz;
  if (m->freq[index].divider) {
    u32 mul = m->freq[index].multiplier, div = m->freq[index].divider;
    fsb_khz = (mul * 100000u + div / 2) / div;
    khz = (unsigned long)(((u64)mul * 100000u * ratio + div / 2) / div);
  } else {
    fsb_khz = m->plain_khz[index];
    khz = ratio * fsb_khz;
  }
  if (!fsb_khz) {
    pr_err("Error MSR_FSB_FREQ index %d is unknown\n", (int)index);
    return 0;
  }
  lapic_timer_counts = (unsigned int)(fsb_khz * 1000 / HZ);
  setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
  setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
  return khz;
}

// ---- the PIT ----------------------------------------------------------------------------

constexpr u16 port_b = 0x61;  // bit 0 channel-2 gate, bit 1 speaker, bit 5 channel-2 output

static void pit_ch2_start(u16 count) {
  outb((u8)((inb(port_b) & ~0x02) | 0x01), port_b);
  outb(0xb0, 0x43);  // channel 2, low then high byte, mode 0, binary
  outb(count & 0xff, 0x42);
  outb(count >> 8, 0x42);
}

// The high byte of channel 2's count is `val`.
static bool pit_msb_is(u8 val) {
  inb(0x42);
  return inb(0x42) == val;
}

// Waits while the high byte stays `val`; *tscp is the TSC at the last read
// that still saw it, *deltap the uncertainty of that moment.
static bool pit_expect_msb(u8 val, u64 *tscp, u64 *deltap) {
  u64 tsc = 0, prev = 0;
  int count;
  for (count = 0; count < 50000; count++) {
    if (!pit_msb_is(val)) break;
    prev = tsc;
    tsc = rdtsc_read();
  }
  *deltap = rdtsc_read() - prev;
  *tscp = tsc;
  return count > 5;
}

constexpr int quick_pit_steps = 233;

// Counts TSC cycles over a growing number of 256-clock steps of the PIT
// until the read uncertainty falls below 500 ppm.
static unsigned long quick_pit_calibrate(void) {
  pit_ch2_start(0xffff);
  // The channel starts counting at the next edge.
  pit_msb_is(0);
  u64 tsc, d1;
  if (pit_expect_msb(0xff, &tsc, &d1)) {
    for (int i = 1; i <= quick_pit_steps; i++) {
      u64 delta, d2;
      if (!pit_expect_msb((u8)(0xff - i), &delta, &d2)) break;
      delta -= tsc;
      // The error extrapolated to the last step is still above 500 ppm.
      if (i == 1 && d1 + d2 >= (delta * quick_pit_steps) >> 11) break;
      if (d1 + d2 >= delta >> 11) continue;
      if (!pit_msb_is((u8)(0xfe - i))) break;
      pr_info("Fast TSC calibration using PIT\n");
      return (unsigned long)div64_u64(delta * PIT_TICK_RATE, (u64)i * 256 * 1000);
    }
  }
  pr_info("Fast TSC calibration failed\n");
  return 0;
}

// One channel-2 window of `latch` clocks: the TSC delta over it, and
// whether it is valid.  A stall between two reads inside the window does
// not matter (the PIT and the TSC both run on); one at either end does: the
// window then starts before the first TSC read or ends long after the last
// one that saw it open, and the delta is short (or long) by the stall.  So
// both ends are bracketed by TSC reads and must be known to 1/512 of the
// window.
static bool pit_window(u32 latch, int loopmin, u64 *deltap) {
  u64 s0 = rdtsc_read();
  pit_ch2_start((u16)latch);
  u64 tsc, t1, t2, prev;
  tsc = t1 = t2 = prev = rdtsc_read();
  u64 tscmin = ~0ull, tscmax = 0;
  int pitcnt = 0;
  while ((inb(port_b) & 0x20) == 0) {
    prev = t2;
    t2 = rdtsc_read();
    u64 delta = t2 - tsc;
    tsc = t2;
    if (delta < tscmin) tscmin = delta;
    if (delta > tscmax) tscmax = delta;
    pitcnt++;
  }
  u64 te = rdtsc_read();
  *deltap = t2 - t1;
  if (pitcnt < loopmin) return false;
  // A step ten times the shortest means the window was disturbed (an SMI
  // between two reads).  Under a hypervisor the host's scheduling of the
  // emulator stretches steps in every window, so only the ends are judged.
  if (tscmax > 10 * tscmin && !boot_cpu_has(X86_FEATURE_HYPERVISOR)) return false;
  // The window opened between s0 and t1 and closed between the read before
  // the last closed sample (prev) and the one after the open sample (te).
  return (t1 - s0) + (te - prev) <= (t2 - t1) / 512;
}

// TSC kHz over one channel-2 window of `latch` clocks (`ms` long); ~0 when
// the window was disturbed.  Under a hypervisor the host disturbs windows
// often: one disturbed at an end is measured again, a few times.
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin) {
  int windows = boot_cpu_has(X86_FEATURE_HYPERVISOR) ? 8 : 1;
  for (int w = 0; w < windows; w++) {
    u64 delta;
    if (pit_window(latch, loopmin, &delta)) return (unsigned long)div64_u64(delta, ms);
  }
  return ~0ul;
}

// ---- references: the HPET or the ACPI PM timer ---------------------------------------------

constexpr u32 pmtmr_mask = 0xffffff;

// TSC around a reference read; the reference is 0 when there is none.
static u64 tsc_read_reference(u64 *ref, bool hpet) {
  u64 thresh = tsc_khz ? tsc_khz >> 5 : 0x20000;
  for (int i = 0; i < 5; i++) {
    u64 t1 = rdtsc_read();
    if (hpet)
      *ref = hpet_reg_read(0xf0);
    else
      *ref = acpi_pm_read_early();
    u64 t2 = rdtsc_read();
    if (t2 - t1 < thresh) return t2;
  }
  return ~0ull;
}

static unsigned long tsc_khz_from_hpet(u64 deltatsc, u64 hpet1, u64 hpet2) {
  if (hpet2 < hpet1) hpet2 += 0x100000000ull;
  u64 ns = div64_u64((hpet2 - hpet1) * hpet_reg_read(0x004), 1000000);
  return ns ? (unsigned long)div64_u64(deltatsc * 1000000, ns) : ~0ul;
}

static unsigned long tsc_khz_from_pmtimer(u64 deltatsc, u64 pm1, u64 pm2) {
  if (!pm1 && !pm2) return ~0ul;
  if (pm2 < pm1) pm2 += (u64)pmtmr_mask + 1;
  u64 ns = div64_u64((pm2 - pm1) * 1000000000ull, ACPI_PM_TIMER_FREQUENCY);
  return ns ? (unsigned long)div64_u64(deltatsc * 1000000, ns) : ~0ul;
}

// The processor's rate against the PIT, checked against a reference timer.
static unsigned long pit_reference_calibrate(void) {
  u32 latch = 11931;  // 10 ms
  unsigned long ms = 10;
  int loopmin = 1000;
  unsigned long tsc_pit_min = ~0ul, tsc_ref_min = ~0ul;
  bool hpet = is_hpet_enabled();
  u64 ref1 = 0, ref2 = 0;

  for (int i = 0; i < 3; i++) {
    u64 t1 = tsc_read_reference(&ref1, hpet);
    unsigned long tsc_pit_khz;
    if (legacy_pic && legacy_pic != &null_legacy_pic) {
      unsigned long flags = arch_local_irq_save();
      tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
      arch_local_irq_restore(flags);
    } else {
      // No 8259: the PIT is not there to be used.
      tsc_pit_khz = ~0ul;
      for (int k = 0; k < 10; k++) __udelay(1000);
    }
    u64 t2 = tsc_read_reference(&ref2, hpet);
    if (tsc_pit_khz < tsc_pit_min) tsc_pit_min = tsc_pit_khz;

    if (t1 == ~0ull || t2 == ~0ull || ref1 == ref2) continue;
    unsigned long tsc_ref = hpet ? tsc_khz_from_hpet(t2 - t1, ref1, ref2) : tsc_khz_from_pmtimer(t2 - t1, ref1, ref2);
    if (tsc_ref < tsc_ref_min) tsc_ref_min = tsc_ref;

    if (tsc_ref_min != ~0ul && tsc_pit_min != ~0ul) {
      u64 delta = div64_u64((u64)tsc_pit_min * 100, tsc_ref_min);
      if (delta >= 90 && delta <= 110) {
        pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
        return tsc_ref_min;
      }
    }
    // Too slow a host for 10 ms windows: longer ones.
    if (i == 1 && tsc_pit_min == ~0ul) {
      latch = 59659;
      ms = 50;
      loopmin = 5000;
    }
  }

  if (tsc_pit_min == ~0ul) {
    pr_warn("Unable to calibrate against PIT\n");
    if (!hpet && !ref1 && !ref2) {
      pr_notice("No reference (HPET/PMTIMER) available\n");
      return 0;
    }
    if (tsc_ref_min == ~0ul) {
      pr_warn("HPET/PMTIMER calibration failed\n");
      return 0;
    }
    pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
    return tsc_ref_min;
  }
  if (!hpet && !ref1 && !ref2) {
    pr_info("Using PIT calibration value\n");
    return tsc_pit_min;
  }
  if (tsc_ref_min == ~0ul) {
    pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
    return tsc_pit_min;
  }
  pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER", tsc_pit_min, tsc_ref_min);
  pr_info("Using PIT calibration value\n");
  return tsc_pit_min;
}

// The early processor calibration: CPUID leaf 0x16, the MSRs, the quick PIT.
static unsigned long cpu_khz_calibrate_early(void) {
  struct cpu_data *c = &boot_cpu_data;
  unsigned long khz = 0;
  if (c->vendor == X86_VENDOR_INTEL && c->cpuid_level > 0x15) khz = (unsigned long)cpuid_eax(0x16) * 1000;
  if (!khz) khz = tsc_khz_from_msr();
  if (!khz) {
    unsigned long flags = arch_local_irq_save();
    khz = quick_pit_calibrate();
    arch_local_irq_restore(flags);
  }
  return khz;
}

unsigned long tsc_calibrate_cpu_khz(void) { return cpu_khz_calibrate_early(); }

// The full calibration the platform hook becomes at TSC set-up.
static unsigned long cpu_khz_calibrate_full(void) {
  unsigned long khz = cpu_khz_calibrate_early();
  return khz ? khz : pit_reference_calibrate();
}

static bool __init tsc_determine_frequencies(bool early) {
  if (early) {
    cpu_khz = (unsigned int)x86_platform.cpu_khz_calibrate();
    tsc_khz = tsc_early_khz ? tsc_early_khz : (unsigned int)x86_platform.tsc_khz_calibrate();
  } else {
    WARN_ON(x86_platform.cpu_khz_calibrate != cpu_khz_calibrate_full);
    cpu_khz = (unsigned int)pit_reference_calibrate();
  }
  if (!tsc_khz)
    tsc_khz = cpu_khz;
  else if ((u64)(cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10 > tsc_khz)
    cpu_khz = tsc_khz;
  if (!tsc_khz) return false;
  pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000, (unsigned long)cpu_khz % 1000);
  if (cpu_khz != tsc_khz)
    pr_info("Detected %lu.%03lu MHz TSC\n", (unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
  return true;
}

unsigned long recalibrate_cpu_khz(void) {
  if (!boot_cpu_has(X86_FEATURE_TSC)) return 0;
  unsigned long old = cpu_khz;
  cpu_khz = (unsigned int)x86_platform.cpu_khz_calibrate();
  tsc_khz = (unsigned int)x86_platform.tsc_khz_calibrate();
  if (!tsc_khz)
    tsc_khz = cpu_khz;
  else if ((u64)(cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10 > tsc_khz)
    cpu_khz = tsc_khz;
  if (old && cpu_khz)
    boot_cpu_data.loops_per_jiffy = (u32)div64_u64((u64)boot_cpu_data.loops_per_jiffy * cpu_khz, old);
  return cpu_khz;
}
EXPORT_SYMBOL(recalibrate_cpu_khz);

static unsigned long lpj_for(unsigned long khz) { return (unsigned long)div64_u64((u64)khz * 1000, HZ); }

// ---- the refinement, a second after set-up ---------------------------------------------

bool tsc_refined_acceptable(unsigned long estimate, unsigned long refined) {
  unsigned long diff = estimate > refined ? estimate - refined : refined - estimate;
  return diff <= estimate / 100;
}

static struct work_item tsc_refine_work;
static struct {
  bool started;
  bool hpet;
  u64 tsc;
  u64 ref;
} refine_start;

static void tsc_register_final(void) {
  if (check_tsc_unstable()) return;
  if (boot_cpu_has(X86_FEATURE_ART)) art_related_clocksource = &clocksource_tsc;
  clocksource_register_khz(&clocksource_tsc, tsc_khz);
}

// The second run comes a second later.
static struct wheel_timer tsc_refine_timer;
static void tsc_refine_timer_fn(struct wheel_timer *) { schedule_work(&tsc_refine_work); }
static void tsc_refine_requeue(void) { mod_timer(&tsc_refine_timer, jiffies + HZ); }

void tsc_refine_run(void) {
  if (check_tsc_unstable()) goto unreg;

  if (!refine_start.started) {
    refine_start.hpet = is_hpet_enabled();
    refine_start.tsc = tsc_read_reference(&refine_start.ref, refine_start.hpet);
    if (refine_start.tsc == ~0ull) return tsc_refine_requeue();
    refine_start.started = true;
    return tsc_refine_requeue();
  }
  {
    u64 ref_end;
    u64 tsc_end = tsc_read_reference(&ref_end, refine_start.hpet);
    if (tsc_end == ~0ull) {
      refine_start.started = false;
      return tsc_refine_requeue();
    }
    // No reference moved: register with the first estimate.
    if (refine_start.ref != ref_end) {
      u64 delta = tsc_end - refine_start.tsc;
      unsigned long freq = refine_start.hpet ? tsc_khz_from_hpet(delta, refine_start.ref, ref_end)
                                             : tsc_khz_from_pmtimer(delta, refine_start.ref, ref_end);
      if (freq != ~0ul && tsc_refined_acceptable(tsc_khz, freq)) {
        tsc_khz = (unsigned int)freq;
        pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", freq / 1000, freq % 1000);
        lapic_deadline_freq_update();
        unsigned long flags = arch_local_irq_save();
        sched_clock_idle_sleep_event();
        tsc_set_scale(tsc_khz, tsc_end);
        sched_clock_idle_wakeup_event();
        arch_local_irq_restore(flags);
      }
    }
  }
  tsc_register_final();
unreg:
  clocksource_unregister(&clocksource_tsc_early);
}

static void tsc_refine_work_fn(struct work_item *) { tsc_refine_run(); }

// ---- cpufreq transitions (processors without a constant TSC) --------------------------------

static struct {
  unsigned int ref_freq;
  unsigned long loops_per_jiffy;
  unsigned int tsc_khz;
} cpufreq_ref;

static int tsc_cpufreq_transition(struct notifier_block *, unsigned long phase, void *data) {
  const struct cpufreq_freqs *f = (const struct cpufreq_freqs *)data;
  // The first notification with a frequency to scale from gives the
  // references.
  if (!cpufreq_ref.ref_freq) {
    cpufreq_ref.ref_freq = f->old;
    cpufreq_ref.loops_per_jiffy = boot_cpu_data.loops_per_jiffy;
    cpufreq_ref.tsc_khz = tsc_khz;
  }
  if (!cpufreq_ref.ref_freq) return 0;
  if (!((phase == CPUFREQ_PRECHANGE && f->old < f->new_freq) ||
        (phase == CPUFREQ_POSTCHANGE && f->old > f->new_freq)))
    return 0;
  boot_cpu_data.loops_per_jiffy =
      (u32)div64_u64((u64)cpufreq_ref.loops_per_jiffy * f->new_freq, cpufreq_ref.ref_freq);
  tsc_khz = (unsigned int)div64_u64((u64)cpufreq_ref.tsc_khz * f->new_freq, cpufreq_ref.ref_freq);
  if (!(f->flags & CPUFREQ_CONST_LOOPS)) mark_tsc_unstable("cpufreq changes");
  // No rate to convert with (no TSC, or no calibration): the scale stays.
  if (!tsc_khz) return 0;
  unsigned long flags = arch_local_irq_save();
  sched_clock_idle_sleep_event();
  tsc_set_scale(tsc_khz, rdtsc_read());
  sched_clock_idle_wakeup_event();
  arch_local_irq_restore(flags);
  return 0;
}

struct notifier_block tsc_cpufreq_nb = {tsc_cpufreq_transition, nullptr, 0};

// A TSC that follows the processor's frequency is rescaled on each change.
static int __init tsc_cpufreq_register(void) {
  if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC)) return 0;
  cpufreq_register_notifier(&tsc_cpufreq_nb, CPUFREQ_TRANSITION_NOTIFIER);
  return 0;
}
core_initcall(tsc_cpufreq_register);

// ---- suspend ------------------------------------------------------------------------------

static u64 saved_sched_clock;

void tsc_sched_clock_save(void) {
  if (sched_clock_is_stable()) saved_sched_clock = sched_clock();
}

void tsc_sched_clock_restore(void) {
  if (!sched_clock_is_stable()) return;
  unsigned long flags = arch_local_irq_save();
  struct tsc_scale_data d;
  tsc_cyc2ns_snapshot_read(&d);
  d.offset = 0;
  tsc_scale_publish(d);
  u64 now = sched_clock();
  d.offset = saved_sched_clock - now;
  tsc_scale_publish(d);
  arch_local_irq_restore(flags);
}

// ---- the TSC-adjust register ---------------------------------------------------------------

static struct {
  bool valid;
  s64 boot_value;
  unsigned long next_check;
  bool warned;
} tsc_adjust;

void tsc_adjust_verify(bool resume) {
  if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || check_tsc_unstable() || !tsc_adjust.valid) return;
  if (!resume && time_before(jiffies, tsc_adjust.next_check)) return;
  if (!resume) tsc_adjust.next_check = jiffies + 100;
  u64 cur;
  if (msr_read_safe(0x3b, &cur)) return;
  if ((s64)cur == tsc_adjust.boot_value) return;
  u64 boot = (u64)tsc_adjust.boot_value;
  msr_write_safe(0x3b, &boot);
  if (!tsc_adjust.warned || resume) {
    pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n", 0u, (long long)boot,
            (long long)cur);
    tsc_adjust.warned = true;
  }
}

// The check again every ten minutes.
static struct wheel_timer tsc_adjust_timer;
constexpr unsigned long tsc_adjust_interval = 60000;

static void tsc_adjust_timer_fn(struct wheel_timer *timer) {
  tsc_adjust_verify(false);
  mod_timer(timer, jiffies + tsc_adjust_interval);
}

static int __init tsc_adjust_timer_init(void) {
  if (!tsc_adjust.valid) return 0;
  init_timer_key(&tsc_adjust_timer, tsc_adjust_timer_fn, WT_PINNED, "tsc_adjust", nullptr);
  tsc_adjust_timer.expires = jiffies + tsc_adjust_interval;
  add_timer_on(&tsc_adjust_timer, 0);
  return 0;
}
late_initcall(tsc_adjust_timer_init);

static void __init tsc_adjust_boot_setup(void) {
  if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST)) return;
  u64 v;
  if (msr_read_safe(0x3b, &v)) return;
  if (v && !tsc_async_resets) {
    pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", 0u, (long long)v);
    v = 0;
    msr_write_safe(0x3b, &v);
  }
  tsc_adjust.boot_value = (s64)v;
  tsc_adjust.valid = true;
}

// ---- start-up ------------------------------------------------------------------------------

// The scale starts where the tick-based clock is now: 0 ns at the early
// set-up, the ticks since boot when only the late calibration succeeded.
static void __init tsc_enable_sched_clock(void) {
  loops_per_jiffy = lpj_for(tsc_khz);
  delay_use_counter();
  unsigned long flags = arch_local_irq_save();
  struct tsc_scale_data start = {0, 0, sched_clock()};
  tsc_scale.seq = 0;
  tsc_scale_publish(start);
  tsc_set_scale(tsc_khz, rdtsc_read());
  WRITE_ONCE(tsc_in_use, true);
  arch_local_irq_restore(flags);
}

void __init tsc_early_init(void) {
  early_cpu_init();
  if (!boot_cpu_has(X86_FEATURE_TSC)) return;
  tsc_adjust_boot_setup();
  if (!tsc_determine_frequencies(true)) return;
  tsc_enable_sched_clock();
}

static bool __init geode_lx_tsc_reliable(void) {
  struct cpu_data *c = &boot_cpu_data;
  if (c->vendor != X86_VENDOR_AMD || c->family != 5 || c->model != 10) return false;
  u64 v;
  return !msr_read_safe(0x1900, &v) && (v & 0x100);
}

static void __init tsc_disable_watchdog(void) {
  clocksource_tsc_early.flags &= ~CS_MUST_VERIFY;
  clocksource_tsc.flags &= ~CS_MUST_VERIFY;
}

void __init tsc_init(void) {
  x86_platform.cpu_khz_calibrate = cpu_khz_calibrate_full;
  if (!boot_cpu_has(X86_FEATURE_TSC)) {
    setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
    return;
  }
  if (!tsc_khz) {
    if (!tsc_determine_frequencies(false)) {
      mark_tsc_unstable("could not calculate TSC khz");
      setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
      return;
    }
    tsc_enable_sched_clock();
  }
  lpj_from_timer = lpj_for(tsc_khz);

  if (geode_lx_tsc_reliable() || boot_cpu_has(X86_FEATURE_TSC_RELIABLE)) tsc_reliable = true;
  if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
      boot_cpu_has(X86_FEATURE_TSC_ADJUST))
    tsc_disable_watchdog();
  if (!boot_cpu_has(X86_FEATURE_TSC) || check_tsc_unstable()) mark_tsc_unstable("TSCs unsynchronized");
  if (tsc_reliable || tsc_no_watchdog) tsc_disable_watchdog();
  if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3)) clocksource_tsc.flags |= CS_SUSPEND_NONSTOP;

  clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
  art_detect();
}

// Device initialisation: the final clocksource, at once when the frequency
// is known, else after the refinement.
static int __init tsc_clocksource_init(void) {
  if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz) return 0;
  if (check_tsc_unstable()) {
    clocksource_unregister(&clocksource_tsc_early);
    return 0;
  }
  if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
    tsc_register_final();
    clocksource_unregister(&clocksource_tsc_early);
    return 0;
  }
  INIT_WORK(&tsc_refine_work, tsc_refine_work_fn);
  init_timer_key(&tsc_refine_timer, tsc_refine_timer_fn, 0, "tsc_refine", nullptr);
  schedule_work(&tsc_refine_work);
  return 0;
}
device_initcall(tsc_clocksource_init);

// ---- command-line words ---------------------------------------------------------------------

static int __init notsc_setup(char *) {
  mark_tsc_unstable("boot parameter notsc");
  return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_setup(char *str) {
  if (!str) return 1;
  // "noirqtime" is accepted and changes nothing: interrupt time is not
  // accounted apart in this kernel.
  if (!strcmp(str, "reliable")) tsc_reliable = true;
  if (!strcmp(str, "unstable")) mark_tsc_unstable("boot parameter");
  if (!strcmp(str, "nowatchdog")) tsc_no_watchdog = true;
  return 1;
}
__setup("tsc=", tsc_setup);

static int __init tsc_early_khz_setup(char *str) {
  if (!str) return -EINVAL;
  return kstrtouint(str, 0, &tsc_early_khz);
}
early_param("tsc_early_khz", tsc_early_khz_setup);
