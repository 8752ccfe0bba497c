// The HPET: the block the ACPI table names, its counter as clock source
// "hpet", channel 0 as the legacy global tick device in place of the PIT,
// and the CMOS clock's update, alarm and periodic interrupts emulated on
// channel 1 for the RTC driver (the block takes the RTC's line in
// legacy-replacement mode).
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/acpi.h"
#include "nolvo/bcd.h"
#include "nolvo/clockchips.h"
#include "nolvo/clocksource.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/math64.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rtc.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/quirks.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"

// hpet_enable maps the block, checks that it answers and counts, quiets its channels, and
// registers the counter as a clock source and, where legacy routing exists, channel 0 as the tick
// device. The RTC emulation runs channel 1 in one-shot mode: its interrupt moves the comparator
// on, reads the CMOS time if needed and hands the resulting flags to the registered handler. It
// takes its nanosecond-to-cycle factors from channel 0, so that channel must be registered first.
// Counter values are compared as signed 32-bit differences, which stay correct across a wrap.
static volatile u8 *hpet_virt;
bool hpet_disabled;
bool hpet_force;
static bool hpet_verbose;
static bool hpet_legacy_int_enabled;
u32 hpet_frequency;
// The firmware's setting, kept with each channel's boot_cfg so that hpet_boot_config_restore can
// put it back.
static u32 hpet_boot_cfg;
static unsigned int hpet_channel_count;
static struct hpet_channel *hpet_channels;

// Gives 0 while the block is unmapped, and hpet_reg_write then does nothing, so callers need no
// check of their own.
u32 hpet_reg_read(unsigned int offset) { return hpet_virt ? *(volatile u32 *)(hpet_virt + offset) : 0; }
static void hpet_reg_write(u32 value, unsigned int offset) {
  if (hpet_virt) *(volatile u32 *)(hpet_virt + offset) = value;
}

// Needs legacy routing as well as a working block. Without it the HPET may still serve as clock
// source, but the RTC calls below refuse to work.
bool is_hpet_enabled(void) { return !hpet_disabled && hpet_base_address && hpet_legacy_int_enabled; }
EXPORT_SYMBOL_GPL(is_hpet_enabled);

void hpet_counter_restart(void) {
  u32 cfg = hpet_reg_read(HPET_CFG);
  // The counter is halted before its two halves are written, so it cannot carry from one to the
  // other in between. The other configuration bits, legacy routing among them, are kept.
  hpet_reg_write(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
  hpet_reg_write(0, HPET_COUNTER);
  hpet_reg_write(0, HPET_COUNTER + 4);
  hpet_reg_write(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_dump_registers(const char *function, int line) {
  if (!hpet_verbose) return;
  printk(KERN_INFO "hpet: %s(%d):\n", function, line);
  printk(KERN_INFO "hpet: ID: 0x%x, PERIOD: 0x%x\n", hpet_reg_read(HPET_ID), hpet_reg_read(HPET_PERIOD));
  printk(KERN_INFO "hpet: CFG: 0x%x, STATUS: 0x%x\n", hpet_reg_read(HPET_CFG), hpet_reg_read(HPET_STATUS));
  printk(KERN_INFO "hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", hpet_reg_read(HPET_COUNTER),
         hpet_reg_read(HPET_COUNTER + 4));
  for (unsigned int i = 0; i < hpet_channel_count; i++) {
    printk(KERN_INFO "hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, hpet_reg_read(HPET_Tn_CFG(i)),
           hpet_reg_read(HPET_Tn_CFG(i) + 4));
    printk(KERN_INFO "hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, hpet_reg_read(HPET_Tn_CMP(i)),
           hpet_reg_read(HPET_Tn_CMP(i) + 4));
    printk(KERN_INFO "hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, hpet_reg_read(HPET_Tn_ROUTE(i)),
           hpet_reg_read(HPET_Tn_ROUTE(i) + 4));
  }
}

bool hpet_period_ok(u32 period) { return period >= HPET_MIN_PERIOD && period <= HPET_MAX_PERIOD; }

// ---------------------------------------------------------------------------
// Clock-event operations of a channel.

static struct hpet_channel *channel_of(struct clockevent_device *dev) {
  return container_of(dev, struct hpet_channel, evt);
}

static int hpet_set_oneshot(struct clockevent_device *dev) {
  unsigned int n = channel_of(dev)->num;
  u32 cfg = hpet_reg_read(HPET_Tn_CFG(n));
  // The 32-bit mode makes the comparator match on the low half of the counter, the half this code
  // reads and computes with.
  hpet_reg_write((cfg & ~HPET_TN_PERIODIC) | HPET_TN_ENABLE | HPET_TN_32BIT, HPET_Tn_CFG(n));
  return 0;
}

static int hpet_shutdown(struct clockevent_device *dev) {
  unsigned int n = channel_of(dev)->num;
  hpet_reg_write(hpet_reg_read(HPET_Tn_CFG(n)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(n));
  return 0;
}

int hpet_channel_next_event(unsigned int n, u32 delta) {
  // The sum may wrap past 32 bits, just as the counter does.
  u32 cnt = hpet_reg_read(HPET_COUNTER) + delta;
  hpet_reg_write(cnt, HPET_Tn_CMP(n));
  // The comparator must still lie ahead once written: an event set too close
  // may already have been passed and would wait for a counter wrap.
  s32 res = (s32)(cnt - hpet_reg_read(HPET_COUNTER));
  // For a comparator of 0x10 and a counter of 0xfffffff0 the difference is 32, still ahead. If 110
  // cycles pass after a delta of 100 was set, it is -10, and -ETIME tells the caller to try a
  // later event.
  return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

static int hpet_next_event(u32 delta, struct clockevent_device *dev) {
  return hpet_channel_next_event(channel_of(dev)->num, delta);
}

static int hpet_set_periodic(struct clockevent_device *dev) {
  unsigned int n = channel_of(dev)->num;
  u32 cfg = hpet_reg_read(HPET_CFG);
  // The counter stands still while the comparator and period are loaded, so the first tick cannot
  // be missed halfway through.
  hpet_reg_write(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
  // Converts one tick from nanoseconds to counter cycles: at 10 MHz a 1 ms tick gives about 10000.
  u32 delta = (u32)(((u64)TICK_NSEC * dev->mult) >> dev->shift);
  u32 tcfg = hpet_reg_read(HPET_Tn_CFG(n)) | HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
  hpet_reg_write(tcfg, HPET_Tn_CFG(n));
  u32 now = hpet_reg_read(HPET_COUNTER);
  // With HPET_TN_SETVAL set, the first write loads the comparator and the second, after a short
  // wait, loads the period that is added at each match. Swapping them would put the first tick at
  // the wrong time.
  hpet_reg_write(now + delta, HPET_Tn_CMP(n));
  __udelay(1);
  hpet_reg_write(delta, HPET_Tn_CMP(n));
  hpet_reg_write(cfg | HPET_CFG_ENABLE, HPET_CFG);
  hpet_dump_registers("hpet_clkevt_set_state_periodic", __LINE__);
  return 0;
}

static int hpet_legacy_resume(struct clockevent_device *) {
  // Sets the legacy routing again on resume, since the register may have lost it during suspend.
  hpet_reg_write(hpet_reg_read(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
  hpet_legacy_int_enabled = true;
  hpet_dump_registers("hpet_clkevt_legacy_resume", __LINE__);
  return 0;
}

// ---------------------------------------------------------------------------
// The clock source.

static u64 hpet_clocksource_read(struct clocksource *) { return hpet_reg_read(HPET_COUNTER); }

// After suspend: the chipset's force-enable again, then the counter.
static void hpet_clocksource_resume(struct clocksource *) {
  // The chipset comes first because register writes may not reach the block until it is switched
  // on again.
  hpet_forced_reenable();
  hpet_counter_restart();
}

static struct clocksource clocksource_hpet = {
    .read = hpet_clocksource_read,
    .mask = 0xffffffffull,
    .name = "hpet",
    .rating = 250,
    .flags = CS_CONTINUOUS,
    .on_resume = hpet_clocksource_resume,
};

// ---------------------------------------------------------------------------
// Enable.

static bool hpet_pc10_dysfunctional(void) {
  if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 5) return false;
  u32 a, b, c, d;
  cpuid_count(5, 0, &a, &b, &c, &d);
  if ((c & 3) != 3 || !(d >> 28)) return false;
  u64 v;
  // A failed MSR read counts as "not dysfunctional", so the HPET stays in use.
  if (msr_read_safe(0xe2, &v)) return false;
  return (v & 8) != 0;
}

// Undoes a partial hpet_enable from any of its failure points; kfree accepts the null pointer if
// the channels were not allocated yet. Clearing hpet_base_address makes is_hpet_enabled false and
// turns away a later hpet_enable.
static void hpet_fail(void) {
  kfree(hpet_channels);
  hpet_channels = nullptr;
  hpet_channel_count = 0;
  iounmap((void *)hpet_virt);
  hpet_virt = nullptr;
  hpet_base_address = 0;
}

bool __init hpet_enable(void) {
  if (hpet_disabled || !hpet_base_address) return false;
  if (hpet_pc10_dysfunctional()) {
    if (hpet_force) {
      printk(KERN_WARNING "hpet: HPET force enabled via command line, but dysfunctional in PC10.\n");
    } else {
      printk(KERN_INFO "hpet: HPET dysfunctional in PC10. Force disabled.\n");
      hpet_disabled = true;
      return false;
    }
  }
  hpet_virt = (volatile u8 *)ioremap(hpet_base_address, HPET_MMAP_SIZE);
  if (!hpet_virt) return false;
  u32 cfg = 0;
  int i;
  // All ones is what a read typically gives when no device answers, so the register gets up to
  // 1000 tries before the block is given up.
  for (i = 0; i < 1000; i++) {
    cfg = hpet_reg_read(HPET_CFG);
    if (cfg != 0xffffffffu) break;
  }
  if (i == 1000) {
    printk(KERN_WARNING "hpet: Config register invalid. Disabling HPET\n");
    hpet_fail();
    return false;
  }
  u32 period = hpet_reg_read(HPET_PERIOD);
  // Checked before the period is used as a divisor.
  if (!hpet_period_ok(period)) {
    hpet_fail();
    return false;
  }
  // The period is in femtoseconds, so 10^15 divided by it gives hertz: 100000000 fs makes 10 MHz.
  hpet_frequency = (u32)div64_u64(1000000000000000ull, period);
  u32 id = hpet_reg_read(HPET_ID);
  // The ID field holds the number of the last channel, hence the + 1: a field of 2 means three
  // channels.
  hpet_channel_count = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
  hpet_channels = (struct hpet_channel *)kzalloc(sizeof(*hpet_channels) * hpet_channel_count, GFP_KERNEL);
  if (!hpet_channels) {
    printk(KERN_WARNING "hpet: Disabling HPET.\n");
    hpet_fail();
    return false;
  }
  hpet_boot_cfg = cfg;
  // Stops the counter and the legacy routing before the channels are changed, so none of them
  // fires with a half-written setup.
  hpet_reg_write(cfg & ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY), HPET_CFG);
  if (cfg & ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY))
    printk(KERN_WARNING "hpet: Global config: Unknown bits %#x\n", cfg & ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY));
  for (unsigned int n = 0; n < hpet_channel_count; n++) {
    struct hpet_channel *hc = &hpet_channels[n];
    u32 tcfg = hpet_reg_read(HPET_Tn_CFG(n));
    hc->num = n;
    hc->boot_cfg = tcfg;
    hc->irq = (int)((tcfg & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT);
    // Leaves the channel disabled, edge-triggered and without direct message delivery until
    // someone programs it.
    hpet_reg_write(tcfg & ~(HPET_TN_LEVEL | HPET_TN_ENABLE | HPET_TN_FSB), HPET_Tn_CFG(n));
    if (tcfg & 0xffff00c1u) printk(KERN_WARNING "hpet: Channel #%u config: Unknown bits %#x\n", n, tcfg & 0xffff00c1u);
  }
  hpet_dump_registers("hpet_enable", __LINE__);
  hpet_counter_restart();
  u32 start = hpet_reg_read(HPET_COUNTER);
  u64 t0 = rdtsc_read();
  // A counter that stands still would hang every later wait on it, so it must move within 200000
  // TSC cycles. At 3 GHz that is about 67 microseconds, far longer than the 100 ns step of a 10
  // MHz counter.
  while (hpet_reg_read(HPET_COUNTER) == start) {
    if (rdtsc_read() - t0 > 200000) {
      printk(KERN_WARNING "hpet: Counter not counting. HPET disabled\n");
      hpet_fail();
      return false;
    }
  }
  clocksource_register_hz(&clocksource_hpet, hpet_frequency);
  if (id & HPET_ID_LEGSUP) {
    struct hpet_channel *hc = &hpet_channels[0];
    struct clockevent_device *evt = &hc->evt;
    strscpy(hc->name, "hpet", sizeof(hc->name));
    evt->name = hc->name;
    evt->rating = 50;
    evt->irq = 0;
    evt->cpus = cpu_possible_mask_word;
    evt->caps = CE_PERIODIC | CE_ONESHOT;
    evt->set_next_event = hpet_next_event;
    evt->to_periodic = hpet_set_periodic;
    evt->to_oneshot = hpet_set_oneshot;
    evt->to_oneshot_stopped = hpet_shutdown;
    evt->to_shutdown = hpet_shutdown;
    evt->on_tick_resume = hpet_legacy_resume;
    // Routing is switched on before the device is registered, because registration can start the
    // tick at once and its interrupt must arrive on the legacy line.
    hpet_reg_write(hpet_reg_read(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
    hpet_legacy_int_enabled = true;
    // The longest delta is the largest positive s32, so the signed test in hpet_channel_next_event
    // still sees it as ahead.
    clockevents_config_and_register(evt, hpet_frequency, HPET_MIN_PROG_DELTA, 0x7fffffff);
    global_clock_event = evt;
    hc->mode = HPET_MODE_LEGACY;
    if (hpet_channel_count > 1) hpet_channels[1].mode = HPET_MODE_LEGACY;
  }
  return true;
}

// A block only a chipset fixup found (the firmware announced none) is
// taken into use once the PCI scan has run the fixups.
static int __init hpet_forced_late_setup(void) {
  // A block that was already found takes precedence over the forced address.
  if (hpet_base_address || !hpet_forced_base) return 0;
  hpet_base_address = hpet_forced_base;
  hpet_enable();
  return 0;
}
fs_initcall(hpet_forced_late_setup);

void hpet_boot_config_restore(void) {
  if (!hpet_virt || !hpet_channels) return;
  // The counter stays off while the channels are restored and starts again, if the firmware had it
  // running, once they are complete.
  hpet_reg_write(hpet_boot_cfg & ~HPET_CFG_ENABLE, HPET_CFG);
  for (unsigned int n = 0; n < hpet_channel_count; n++) hpet_reg_write(hpet_channels[n].boot_cfg, HPET_Tn_CFG(n));
  if (hpet_boot_cfg & HPET_CFG_ENABLE) hpet_reg_write(hpet_boot_cfg, HPET_CFG);
}

// "nohpet", and "hpet=" with comma-separated options.
static int __init nohpet_cmdline(char *) {
  hpet_disabled = true;
  return 0;
}
early_param("nohpet", nohpet_cmdline);

static int __init hpet_cmdline(char *value) {
  while (value && *value) {
    char *next = strchr(value, ',');
    // Splits the string in place: "force,verbose" sets both flags. Unknown and empty options are
    // skipped.
    if (next) *next++ = '\0';
    if (!strcmp(value, "disable")) hpet_disabled = true;
    else if (!strcmp(value, "force")) hpet_force = true;
    else if (!strcmp(value, "verbose")) hpet_verbose = true;
    value = next;
  }
  return 0;
}
early_param("hpet", hpet_cmdline);

// ---------------------------------------------------------------------------
// RTC emulation on channel 1.

static rtc_irq_handler hpet_rtc_handler;
static unsigned long hpet_rtc_flags;
// Deltas are in counter cycles. hpet_pie_limit is the number of default interrupts per periodic
// event, and 0 means that hpet_pie_delta sets the rate directly.
static u32 hpet_default_delta, hpet_pie_delta, hpet_pie_limit, hpet_pie_count;
static u32 hpet_t1_cmp;
// A value of -1 means that no second has been seen yet, so the first reading does not count as an
// update.
static int hpet_prev_update_sec = -1;
static struct {
  unsigned char hour, min, sec;
} hpet_alarm_time;

static inline u32 rtc_mult(void) { return hpet_channels ? hpet_channels[0].evt.mult : 0; }
static inline u32 rtc_shift(void) { return hpet_channels ? hpet_channels[0].evt.shift : 0; }

int hpet_register_irq_handler(rtc_irq_handler handler) {
  if (!is_hpet_enabled()) return -ENODEV;
  if (hpet_rtc_handler) return -EBUSY;
  hpet_rtc_handler = handler;
  return 0;
}
EXPORT_SYMBOL_GPL(hpet_register_irq_handler);

void hpet_unregister_irq_handler(rtc_irq_handler) {
  if (!is_hpet_enabled()) return;
  hpet_rtc_handler = nullptr;
  // Does not stop the channel itself; with no flags left, the next interrupt switches it off.
  hpet_rtc_flags = 0;
}
EXPORT_SYMBOL_GPL(hpet_unregister_irq_handler);

static u32 hpet_rtc_delta(void) {
  return ((hpet_rtc_flags & RTC_PIE) && !hpet_pie_limit) ? hpet_pie_delta : hpet_default_delta;
}

int hpet_rtc_timer_init(void) {
  if (!is_hpet_enabled()) return 0;
  // Computed once, as the cycles in a second divided by 2^6 = 64. At 10 MHz that is about 156250.
  if (!hpet_default_delta) hpet_default_delta = (u32)(((u64)NSEC_PER_SEC * rtc_mult()) >> (rtc_shift() + 6));
  u32 delta = hpet_rtc_delta();
  // Interrupts are off so that little time passes between reading the counter and arming the
  // channel; otherwise the comparator could already be behind.
  unsigned long flags = arch_local_irq_save();
  hpet_t1_cmp = hpet_reg_read(HPET_COUNTER) + delta;
  hpet_reg_write(hpet_t1_cmp, HPET_Tn_CMP(1));
  u32 cfg = hpet_reg_read(HPET_Tn_CFG(1));
  hpet_reg_write((cfg & ~HPET_TN_PERIODIC) | HPET_TN_ENABLE | HPET_TN_32BIT, HPET_Tn_CFG(1));
  arch_local_irq_restore(flags);
  return 1;
}
EXPORT_SYMBOL_GPL(hpet_rtc_timer_init);

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec) {
  if (!is_hpet_enabled()) return 0;
  // Kept as plain binary numbers, since hpet_rtc_flags_for converts the clock's BCD fields before
  // comparing.
  hpet_alarm_time.hour = hrs;
  hpet_alarm_time.min = min;
  hpet_alarm_time.sec = sec;
  return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_alarm_time);

// The emulated periodic rate: 64 Hz and below count down from the default
// interrupt, faster rates get a delta of their own.
void hpet_rtc_set_periodic(unsigned long freq, u32 mult, u32 shift) {
  if (freq <= 64) {
    // A rate of 8 Hz gives 8, one event for every eighth default interrupt. The division rounds
    // down, so 50 Hz gives 1 and runs at 64 Hz.
    hpet_pie_limit = (u32)(64 / freq);
  } else {
    // For 1024 Hz on a 10 MHz counter this is about 9765 cycles.
    hpet_pie_delta = (u32)((((u64)NSEC_PER_SEC * mult) / freq) >> shift);
    hpet_pie_limit = 0;
  }
}

int hpet_set_periodic_freq(unsigned long freq) {
  if (!is_hpet_enabled()) return 0;
  hpet_rtc_set_periodic(freq, rtc_mult(), rtc_shift());
  return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_periodic_freq);

int hpet_set_rtc_irq_bit(unsigned long bit_mask) {
  if (!is_hpet_enabled()) return 0;
  unsigned long old = hpet_rtc_flags;
  hpet_rtc_flags |= bit_mask;
  // Newly enabled update interrupts forget the last second, so a stale value cannot raise a false
  // update.
  if ((bit_mask & RTC_UIE) && !(old & RTC_UIE)) hpet_prev_update_sec = -1;
  else if (bit_mask & RTC_UIE) return 1;
  // Starts the channel when the first flag is set. If others were set before, it is already
  // running and its comparator is left alone.
  if (!old) hpet_rtc_timer_init();
  return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_rtc_irq_bit);

int hpet_mask_rtc_irq_bit(unsigned long bit_mask) {
  if (!is_hpet_enabled()) return 0;
  hpet_rtc_flags &= ~bit_mask;
  // The channel is shared by the three kinds of interrupt, so it stops when the last flag is gone.
  if (!hpet_rtc_flags) hpet_reg_write(hpet_reg_read(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(1));
  return 1;
}
EXPORT_SYMBOL_GPL(hpet_mask_rtc_irq_bit);

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }
EXPORT_SYMBOL_GPL(hpet_rtc_dropped_irq);

// Advances the comparator past the counter; returns the interrupts lost.
int hpet_rtc_advance(u32 *cmp, u32 counter, u32 delta) {
  int lost = -1;
  do {
    *cmp += delta;
    lost++;
  } while ((s32)(*cmp - counter) <= 0);
  return lost;
}

static DEFINE_RATELIMIT_RECORD(hpet_lost_rs, 500, 10);

// Feeds one emulated interrupt of the given kind; returns the flags
// produced (0 when none).
unsigned long hpet_rtc_flags_for(const struct cmos_fields *now, bool have_time) {
  unsigned long produced = 0;
  if ((hpet_rtc_flags & RTC_UIE) && have_time) {
    int sec = bcd2bin(now->sec);
    if (sec != hpet_prev_update_sec) {
      // The first reading after a reset is just recorded; later changes of the second raise
      // RTC_UF.
      if (hpet_prev_update_sec >= 0) produced |= RTC_UF;
      hpet_prev_update_sec = sec;
    }
  }
  // With a limit of 0 the test holds at every interrupt, which suits the fast rates that have
  // their own delta. With a limit of 8 it holds at every eighth.
  if ((hpet_rtc_flags & RTC_PIE) && ++hpet_pie_count >= hpet_pie_limit) {
    hpet_pie_count = 0;
    produced |= RTC_PF;
  }
  if ((hpet_rtc_flags & RTC_AIE) && have_time && bcd2bin(now->sec) == hpet_alarm_time.sec &&
      bcd2bin(now->min) == hpet_alarm_time.min && bcd2bin(now->hour) == hpet_alarm_time.hour)
    produced |= RTC_AF;
  return produced;
}

irqreturn_t hpet_rtc_interrupt(int, void *dev_id) {
  // The function runs on even then, but with no flags set nothing is produced and the handler is
  // not called.
  if (!hpet_rtc_flags) hpet_reg_write(hpet_reg_read(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(1));
  int lost = hpet_rtc_advance(&hpet_t1_cmp, hpet_reg_read(HPET_COUNTER), hpet_rtc_delta());
  hpet_reg_write(hpet_t1_cmp, HPET_Tn_CMP(1));
  if (lost) {
    // Lost interrupts still count towards the periodic rate: with a limit of 8, a count of 5 and 2
    // lost, this interrupt brings the count to 8 and raises RTC_PF.
    if (hpet_rtc_flags & RTC_PIE) hpet_pie_count += (u32)lost;
    if (___ratelimit(&hpet_lost_rs, "hpet_rtc_interrupt")) printk(KERN_WARNING "hpet: Lost %d RTC interrupts\n", lost);
  }
  struct cmos_fields now = {};
  bool have_time = hpet_rtc_flags & (RTC_UIE | RTC_AIE);
  // The CMOS clock is slow to read, so it is left alone when periodic interrupts are the sole kind
  // enabled.
  if (have_time) cmos_read_fields(&now);
  unsigned long produced = hpet_rtc_flags_for(&now, have_time);
  if (produced && hpet_rtc_handler) hpet_rtc_handler((int)(produced | 0x80 | 0x100), dev_id);
  return IRQ_CLAIMED;
}
EXPORT_SYMBOL_GPL(hpet_rtc_interrupt);

// For the tests: the emulation's state.
void hpet_rtc_state_reset(unsigned long flags, u32 pie_limit) {
  hpet_rtc_flags = flags;
  hpet_pie_limit = pie_limit;
  hpet_pie_count = 0;
  hpet_prev_update_sec = -1;
}
u32 hpet_rtc_pie_limit(void) { return hpet_pie_limit; }
unsigned int hpet_channels_count(void) { return hpet_channel_count; }
