// "rtc_cmos": the PC's MC146818-compatible battery clock on the RTC class.
// Time through mc146818_get_time/mc146818_set_time, the alarm in registers
// 1/3/5 (plus the day and month alarm registers ACPI names), interrupts on
// IRQ 8 or through the HPET's emulation, ACPI wake hooks, bound as a PnP
// device (PNP0b00-02) or the x86 platform device.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/bcd.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/pnp.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/startup.h"
#include "nolvo/seq_file.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/timer.h"
#include "rtc_cmos_internal.h"

// Registers and bits.
constexpr u8 CMOS_SECONDS_ALARM = 1, CMOS_MINUTES_ALARM = 3, CMOS_HOURS_ALARM = 5;
constexpr u8 CMOS_FREQ_SELECT = 10, CMOS_CONTROL = 11, CMOS_INTR_FLAGS = 12, CMOS_VALID = 13;
// PIE, AIE and UIE have the same positions in the control and the flags register, so flags can be
// masked with the control byte directly. CMOS_IRQMASK is the three together: 0x40 | 0x20 | 0x10 =
// 0x70.
constexpr u8 CMOS_PIE = 0x40, CMOS_AIE = 0x20, CMOS_UIE = 0x10, CMOS_DM_BINARY = 0x04, CMOS_24H = 0x02,
             CMOS_DST_EN = 0x01, CMOS_IRQMASK = 0x70, CMOS_VRT = 0x80;
constexpr u8 CMOS_REF_CLCK_32KHZ = 0x20;

// The one instance. A non-null dev marks it taken, and cmos_probe_common turns down a second
// device with -EBUSY.
struct cmos_clock_state cmos_rtc;
bool cmos_use_acpi_alarm;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rtc_cmos."
module_param_named(use_acpi_alarm, cmos_use_acpi_alarm, bool, 0444);

// Decides which path carries interrupts. cmos_acpi_wake_setup may still turn cmos_use_acpi_alarm
// on, so it runs before cmos_probe_common: registering the HPET callback and unregistering it
// later both ask here and must get the same answer.
bool cmos_hpet_alarm_mode(void) { return is_hpet_enabled() && !cmos_use_acpi_alarm; }

static bool is_valid_irq(int n) { return n > 0; }

static struct cmos_clock_board_info *cmos_board_info(struct device *dev) {
  return (struct cmos_clock_board_info *)dev->board_data;
}

// ---- interrupt bits --------------------------------------------------------------------

static void cmos_flush_flags(struct cmos_clock_state *cmos, u8 control) {
  // The read itself empties the chip's latched flags, so it comes before the HPET return even
  // though the value then goes unused.
  u8 flags = rtc_cmos_read(CMOS_INTR_FLAGS);
  if (cmos_hpet_alarm_mode()) return;
  flags &= (u8)((control & CMOS_IRQMASK) | RTC_IRQF);
  // Only enabled sources are reported. With AIE alone enabled, flags 0xa0 stay 0xa0 and go to the
  // class, while 0x90 (an update) shrinks to 0x80 and is dropped.
  if ((flags & RTC_IRQF) && (flags & CMOS_IRQMASK)) rtc_update_irq(cmos->rtc, 1, flags);
}

// Callers hold interrupts off, as the control byte is read, changed and written back. The first
// flush uses the old control value, so a leftover flag of a source still disabled is thrown away;
// the last uses the new one, so an event arriving right after the enable is passed on.
static void cmos_irq_on(struct cmos_clock_state *cmos, u8 mask) {
  u8 control = rtc_cmos_read(CMOS_CONTROL);
  cmos_flush_flags(cmos, control);  // stale flags first
  control |= mask;
  rtc_cmos_write(control, CMOS_CONTROL);
  if (cmos_hpet_alarm_mode()) hpet_set_rtc_irq_bit(mask);
  if ((mask & CMOS_AIE) && cmos_use_acpi_alarm && cmos->wake_on) cmos->wake_on(cmos->dev);
  cmos_flush_flags(cmos, control);
}

// Called with interrupts off, like cmos_irq_on. The flush sees the control value with mask already
// removed, so a pending flag of a source just disabled is consumed without reaching the class.
static void cmos_irq_off(struct cmos_clock_state *cmos, u8 mask) {
  u8 control = rtc_cmos_read(CMOS_CONTROL);
  control &= (u8)~mask;
  rtc_cmos_write(control, CMOS_CONTROL);
  if (cmos_hpet_alarm_mode()) hpet_mask_rtc_irq_bit(mask);
  if ((mask & CMOS_AIE) && cmos_use_acpi_alarm && cmos->wake_off) cmos->wake_off(cmos->dev);
  cmos_flush_flags(cmos, control);
}

// Entered three ways: from the interrupt line, from the HPET emulation with flags in place of the
// irq number, and from rtc_handler with 0 in ACPI mode, where the argument is not looked at.
// cookie is the rtc_device to notify.
irqreturn_t cmos_irq_handler(int irq, void *cookie) {
  unsigned long flags = arch_local_irq_save();
  // Read in HPET mode as well: the chip keeps its interrupt asserted until this register is read.
  u8 irqstat = rtc_cmos_read(CMOS_INTR_FLAGS);
  u8 rtc_control = rtc_cmos_read(CMOS_CONTROL);
  if (cmos_hpet_alarm_mode()) irqstat = (u8)(irq & 0xf0);  // the emulation passes the flags
  u8 control = cmos_rtc.saved_control ? cmos_rtc.saved_control : rtc_control;
  irqstat &= (u8)((control & CMOS_IRQMASK) | RTC_IRQF);
  // The alarm is one-shot.
  if (irqstat & CMOS_AIE) {
    cmos_rtc.saved_control &= (u8)~CMOS_AIE;
    rtc_control &= (u8)~CMOS_AIE;
    rtc_cmos_write(rtc_control, CMOS_CONTROL);
    if (cmos_hpet_alarm_mode()) hpet_mask_rtc_irq_bit(CMOS_AIE);
    // Empties a flag latched between the first read and the disable.
    rtc_cmos_read(CMOS_INTR_FLAGS);
  }
  arch_local_irq_restore(flags);
  // An alarm gives 0xa0, IRQF plus AIE, and is claimed; flags without an enabled source are not.
  if ((irqstat & RTC_IRQF) && (irqstat & CMOS_IRQMASK)) {
    rtc_update_irq((struct rtc_device *)cookie, 1, irqstat);
    return IRQ_CLAIMED;
  }
  return IRQ_UNCLAIMED;
}

static void cmos_hpet_handler(int irq, void *cookie) { cmos_irq_handler(irq, cookie); }

// ---- operations ------------------------------------------------------------------------

static int cmos_read_time(struct device *, struct rtc_calendar_time *tm) {
  mc146818_get_time(tm);
  return 0;
}

static int cmos_set_time(struct device *, struct rtc_calendar_time *tm) { return mc146818_set_time(tm); }

// BCD alarm field: -1 when the chip does not hold it (or holds a value out of range).
static int alarm_field(int raw, int max) {
  // raw is compared while still BCD, so the limits are BCD too: for minutes 0x59 becomes 59, and
  // the wildcard 0xff exceeds each limit used and becomes -1.
  if (raw < 0 || raw > max) return -1;
  return (int)bcd2bin((u8)raw);
}

// Fields the chip doesn't hold come back as -1, so the caller must be ready for a partial date.
// Registers are collected with interrupts off and decoded afterwards. Without a day register both
// date fields stay -1.
int cmos_read_alarm(struct device *dev, struct rtc_wake_alarm *alarm) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  if (!is_valid_irq(cmos->irq)) return -EIO;
  unsigned long flags = arch_local_irq_save();
  int sec = rtc_cmos_read(CMOS_SECONDS_ALARM), min = rtc_cmos_read(CMOS_MINUTES_ALARM);
  int hour = rtc_cmos_read(CMOS_HOURS_ALARM), mday = -1, mon = -1;
  if (cmos->day_alarm_reg) {
    mday = rtc_cmos_read(cmos->day_alarm_reg) & 0x3f;
    if (!mday) mday = -1;
    if (cmos->mon_alarm_reg) {
      mon = rtc_cmos_read(cmos->mon_alarm_reg);
      if (!mon) mon = -1;
    }
  }
  u8 control = rtc_cmos_read(CMOS_CONTROL);
  arch_local_irq_restore(flags);
  alarm->time.tm_sec = alarm_field(sec, 0x59);
  alarm->time.tm_min = alarm_field(min, 0x59);
  alarm->time.tm_hour = alarm_field(hour, 0x23);
  alarm->time.tm_mday = alarm_field(mday, 0x31);
  int m = alarm_field(mon, 0x12);
  // tm_mon counts from 0: raw 0x12 decodes to 12 and is stored as 11, and -1 is kept as it is.
  alarm->time.tm_mon = m >= 0 ? m - 1 : -1;
  alarm->enabled = !!(control & CMOS_AIE);
  alarm->pending = 0;
  return 0;
}

// Refuses an alarm beyond what the alarm registers can tell apart. Only the upper end is checked,
// so a past time passes, which cmos_do_shutdown depends on.
int cmos_check_alarm_reach(struct device *dev, struct rtc_wake_alarm *alarm) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  struct rtc_calendar_time now;
  mc146818_get_time(&now);
  s64 t_now = rtc_tm_to_time64(&now), t_alrm = rtc_tm_to_time64(&alarm->time);
  if (!cmos->day_alarm_reg) {
    // With time of day alone, an alarm 86400 seconds ahead would look the same as now, so 86399 is
    // the furthest accepted.
    if (t_alrm > t_now + 86400 - 1) {
      dev_err(dev, "Alarms can be up to one day in the future\n");
      return -EINVAL;
    }
    return 0;
  }
  struct rtc_calendar_time max = now;
  const char *what;
  if (!cmos->mon_alarm_reg) {
    if (max.tm_mon == 11) {
      max.tm_mon = 0;
      max.tm_year++;
    } else {
      max.tm_mon++;
    }
    what = "Alarms can be up to one month in the future\n";
  } else {
    max.tm_year++;
    what = "Alarms can be up to one year in the future\n";
  }
  // The day is clipped to the target month: from 31 January 2031 one month on, 31 becomes 28; from
  // 29 February 2032 one year on, 29 becomes 28. tm_year counts from 1900, hence the addition.
  int mdays = rtc_month_days((unsigned int)max.tm_mon, (unsigned int)max.tm_year + 1900);
  if (max.tm_mday > mdays) max.tm_mday = mdays;
  if (t_alrm > rtc_tm_to_time64(&max) - 1) {
    dev_err(dev, "%s", what);
    return -EINVAL;
  }
  return 0;
}

// 59 becomes 0x59. A value out of range, such as a tm_mday of -1, becomes 0xff, which the chip's
// alarm match takes as any value.
static u8 bcd_or_any(int v, int lo, int hi) { return (v >= lo && v <= hi) ? bin2bcd((unsigned int)v) : 0xff; }

int cmos_set_alarm(struct device *dev, struct rtc_wake_alarm *alarm) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  if (!is_valid_irq(cmos->irq)) return -EIO;
  int err = cmos_check_alarm_reach(dev, alarm);
  if (err) return err;
  // tm_mon 0 to 11 becomes 1 to 12. The lower bound of 0 lets an unset month of -1 through as 0,
  // which cmos_read_alarm decodes as -1 again.
  u8 mon = bcd_or_any(alarm->time.tm_mon + 1, 0, 12);
  u8 mday = bcd_or_any(alarm->time.tm_mday, 1, 31);
  u8 hrs = bcd_or_any(alarm->time.tm_hour, 0, 23);
  u8 min = bcd_or_any(alarm->time.tm_min, 0, 59);
  u8 sec = bcd_or_any(alarm->time.tm_sec, 0, 59);
  unsigned long flags = arch_local_irq_save();
  // Switched off before the fields change, or a mix of old and new hours, minutes and seconds
  // could match and fire. It goes back on at the end only if the caller asked for it.
  cmos_irq_off(cmos, CMOS_AIE);
  rtc_cmos_write(hrs, CMOS_HOURS_ALARM);
  rtc_cmos_write(min, CMOS_MINUTES_ALARM);
  rtc_cmos_write(sec, CMOS_SECONDS_ALARM);
  if (cmos->day_alarm_reg) {
    rtc_cmos_write(mday, cmos->day_alarm_reg);
    if (cmos->mon_alarm_reg) rtc_cmos_write(mon, cmos->mon_alarm_reg);
  }
  // The emulation matches the chip's time in binary.
  if (cmos_hpet_alarm_mode())
    hpet_set_alarm_time((unsigned char)alarm->time.tm_hour, (unsigned char)alarm->time.tm_min,
                        (unsigned char)alarm->time.tm_sec);
  if (alarm->enabled) cmos_irq_on(cmos, CMOS_AIE);
  arch_local_irq_restore(flags);
  // Kept in seconds for cmos_do_shutdown, which compares it with the clock.
  cmos->alarm_secs = rtc_tm_to_time64(&alarm->time);
  return 0;
}

static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  unsigned long flags = arch_local_irq_save();
  if (enabled) cmos_irq_on(cmos, CMOS_AIE);
  else cmos_irq_off(cmos, CMOS_AIE);
  arch_local_irq_restore(flags);
  return 0;
}

static int cmos_procfs(struct device *, struct seq_file *seq) {
  unsigned long flags = arch_local_irq_save();
  u8 control = rtc_cmos_read(CMOS_CONTROL);
  u8 valid = rtc_cmos_read(CMOS_VALID);
  arch_local_irq_restore(flags);
  auto yn = [](bool v) { return v ? "yes" : "no"; };
  seq_printf(seq,
             "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\nDST_enable\t: %s\n"
             "periodic_freq\t: %d\nbatt_status\t: %s\n",
             yn(control & CMOS_PIE), yn(control & CMOS_UIE), yn(cmos_hpet_alarm_mode()), yn(!(control & CMOS_DM_BINARY)),
             yn(control & CMOS_DST_EN), cmos_rtc.rtc->irq_freq, (valid & CMOS_VRT) ? "okay" : "dead");
  return 0;
}

static const struct rtc_driver_ops cmos_rtc_ops = {
    .read_time = cmos_read_time,
    .set_time = cmos_set_time,
    .read_alarm = cmos_read_alarm,
    .set_alarm = cmos_set_alarm,
    .proc = cmos_procfs,
    .alarm_irq_enable = cmos_alarm_irq_enable,
};

// Used when there is no interrupt. The missing set_alarm also makes rtc_attr_is_visible hide
// "wakealarm".
static const struct rtc_driver_ops cmos_rtc_ops_no_alarm = {
    .read_time = cmos_read_time,
    .set_time = cmos_set_time,
    .proc = cmos_procfs,
};

// ---- ACPI wake-up ----------------------------------------------------------------------

static struct cmos_clock_board_info acpi_board_info;

// Runs on the ACPI fixed RTC event. With ACPI carrying alarms it hands over to cmos_irq_handler;
// otherwise it acts only while saved_control is non-zero and AIE is still on, and then ends the
// one-shot alarm and reports it itself.
static u32 rtc_handler(void *context) {
  struct device *dev = (struct device *)context;
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  if (cmos_use_acpi_alarm) {
    cmos_irq_handler(0, cmos->rtc);
  } else {
    unsigned long flags = arch_local_irq_save();
    if (cmos->saved_control) {
      u8 rtc_control = rtc_cmos_read(CMOS_CONTROL);
      if (rtc_control & CMOS_AIE) {
        cmos->saved_control &= (u8)~CMOS_AIE;
        rtc_cmos_write((u8)(rtc_control & ~CMOS_AIE), CMOS_CONTROL);
        u8 irqstat = rtc_cmos_read(CMOS_INTR_FLAGS);
        rtc_update_irq(cmos->rtc, 1, irqstat);
      }
    }
    arch_local_irq_restore(flags);
  }
  // The event is left disabled after it fires; in ACPI mode rtc_wake_on enables it again when the
  // next alarm is armed.
  acpi_clear_event(ACPI_EVENT_RTC);
  acpi_disable_event(ACPI_EVENT_RTC, 0);
  return 1;  // handled
}

static void rtc_wake_on(struct device *) {
  // A status left from earlier would fire the event the moment it is enabled, so it is cleared
  // first.
  acpi_clear_event(ACPI_EVENT_RTC);
  acpi_enable_event(ACPI_EVENT_RTC, 0);
}

static void rtc_wake_off(struct device *) { acpi_disable_event(ACPI_EVENT_RTC, 0); }

// Has to run before cmos_probe_common, which takes the hooks and register numbers from
// dev->board_data. With ACPI off it changes nothing, and the device isn't marked able to wake.
static void cmos_acpi_wake_setup(struct device *dev) {
  if (acpi_disabled) return;
  // ACPI takes the alarm over only when all four conditions hold; a parameter already set to true
  // stays true either way.
  if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && (acpi_gbl_FADT.flags & (1u << 21)) && is_hpet_enabled() &&
      dmi_get_bios_year() >= 2015)
    cmos_use_acpi_alarm = true;
  acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev);
  acpi_clear_event(ACPI_EVENT_RTC);
  acpi_disable_event(ACPI_EVENT_RTC, 0);
  acpi_board_info.wake_on = rtc_wake_on;
  acpi_board_info.wake_off = rtc_wake_off;
  // A month register is of use only together with a day register, since reading and writing the
  // alarm look at it inside the day check.
  if (acpi_gbl_FADT.month_alarm && !acpi_gbl_FADT.day_alarm) acpi_gbl_FADT.month_alarm = 0;
  acpi_board_info.day_alarm_reg = acpi_gbl_FADT.day_alarm;
  acpi_board_info.mon_alarm_reg = acpi_gbl_FADT.month_alarm;
  acpi_board_info.century_reg = acpi_gbl_FADT.century;
  if (acpi_gbl_FADT.flags & (1u << 7)) dev_info(dev, "RTC can wake from S4\n");
  dev->board_data = &acpi_board_info;
  dev->power.can_wakeup = true;
  dev->power.should_wakeup = true;
}

// ---- probe and remove ------------------------------------------------------------------

static int cmos_probe_common(struct device *dev, struct resource *ports, int rtc_irq) {
  if (cmos_rtc.dev) return -EBUSY;
  if (!ports) return -ENODEV;
  struct resource *claimed = request_region(ports->start, resource_size(ports), "rtc_cmos");
  if (!claimed) return -EBUSY;
  cmos_rtc.irq = rtc_irq;
  cmos_rtc.ports = claimed;

  int address_space = resource_size(ports) > 2 ? 256 : 128;
  struct cmos_clock_board_info *info = cmos_board_info(dev);
  u32 board_flags = 0;
  if (info) {
    board_flags = info->flags;
    if (info->ram_size) address_space = info->ram_size;
    if (info->day_alarm_reg && info->day_alarm_reg < 128) cmos_rtc.day_alarm_reg = info->day_alarm_reg;
    if (info->mon_alarm_reg && info->mon_alarm_reg < 128) cmos_rtc.mon_alarm_reg = info->mon_alarm_reg;
    if (info->century_reg && info->century_reg < 128) cmos_rtc.century_reg = info->century_reg;
    if (info->wake_on && info->wake_off) {
      cmos_rtc.wake_on = info->wake_on;
      cmos_rtc.wake_off = info->wake_off;
    }
  }

  // From here on the clock is taken, so every later failure has to pass through cleanup0, which
  // clears dev and gives back the ports.
  cmos_rtc.dev = dev;
  dev_set_drvdata(dev, &cmos_rtc);
  int retval;
  struct rtc_device *rtc = devm_rtc_allocate_device(dev);
  if (IS_ERR(rtc)) {
    retval = (int)PTR_ERR(rtc);
    goto cleanup0;
  }
  cmos_rtc.rtc = rtc;
  claimed->name = dev_name(&rtc->dev);

  {
    unsigned long flags = arch_local_irq_save();
    if (!(board_flags & 1)) {
      rtc->irq_freq = 1024;
      if (cmos_hpet_alarm_mode()) hpet_set_periodic_freq((unsigned long)rtc->irq_freq);
      // Rate code 6 gives 1024 Hz from the 32768 Hz reference: 32768 >> (6 - 1) = 1024, in step
      // with irq_freq above.
      rtc_cmos_write(CMOS_REF_CLCK_32KHZ | 0x06, CMOS_FREQ_SELECT);
    }
    // All three sources are off before the handler is requested, so nothing left enabled at boot
    // can fire into it.
    if (is_valid_irq(rtc_irq)) cmos_irq_off(&cmos_rtc, CMOS_IRQMASK);
    u8 control = rtc_cmos_read(CMOS_CONTROL);
    arch_local_irq_restore(flags);
    // Alarm hours are written as 0 to 23, so a chip in 12-hour mode is refused; without an
    // interrupt there is no alarm and the mode isn't checked.
    if (is_valid_irq(rtc_irq) && !(control & CMOS_24H)) {
      dev_warn(dev, "only 24-hr supported\n");
      retval = -ENXIO;
      goto cleanup0;
    }
  }

  if (cmos_hpet_alarm_mode()) hpet_rtc_timer_init();

  if (is_valid_irq(rtc_irq)) {
    irq_handler_t handler = cmos_irq_handler;
    // With the emulation, hpet_rtc_interrupt takes the line and passes events on through
    // cmos_hpet_handler, so that callback is registered before the line is requested.
    if (cmos_hpet_alarm_mode()) {
      handler = hpet_rtc_interrupt;
      retval = hpet_register_irq_handler(cmos_hpet_handler);
      if (retval) {
        hpet_mask_rtc_irq_bit(CMOS_IRQMASK);
        dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
        goto cleanup0;
      }
    }
    retval = request_irq((unsigned int)rtc_irq, handler, 0, dev_name(&rtc->dev), rtc);
    if (retval < 0) {
      if (cmos_hpet_alarm_mode()) hpet_unregister_irq_handler(cmos_hpet_handler);
      goto cleanup0;
    }
    rtc->ops = &cmos_rtc_ops;
  } else {
    rtc->ops = &cmos_rtc_ops_no_alarm;
  }

  retval = __rtc_register_device(nullptr, rtc);
  if (retval) goto cleanup1;

  // The clock's own registers 0 to 13 take 14 bytes, so an address space of 128 is announced as
  // 114.
  dev_info(dev, "%s%s, %d bytes nvram%s\n",
           !is_valid_irq(rtc_irq)   ? "no alarms"
           : cmos_rtc.mon_alarm_reg ? "alarms up to one year"
           : cmos_rtc.day_alarm_reg ? "alarms up to one month"
                                    : "alarms up to one day",
           cmos_rtc.century_reg ? ", y3k" : "", address_space - 14, cmos_hpet_alarm_mode() ? ", hpet irqs" : "");
  return 0;

// Undoes the steps in reverse: the interrupt goes back first, then control falls through to
// cleanup0 for the ports.
cleanup1:
  if (is_valid_irq(rtc_irq)) {
    free_irq((unsigned int)rtc_irq, rtc);
    if (cmos_hpet_alarm_mode()) hpet_unregister_irq_handler(cmos_hpet_handler);
  }
cleanup0:
  cmos_rtc.dev = nullptr;
  cmos_rtc.rtc = nullptr;
  release_region(ports->start, resource_size(ports));
  cmos_rtc.ports = nullptr;
  return retval;
}

// The sources are switched off before the handler goes, and dev is cleared last, which lets
// another probe claim the clock.
static void cmos_do_remove(struct device *dev) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  if (is_valid_irq(cmos->irq)) {
    unsigned long flags = arch_local_irq_save();
    cmos_irq_off(cmos, CMOS_IRQMASK);
    arch_local_irq_restore(flags);
    free_irq((unsigned int)cmos->irq, cmos->rtc);
    if (cmos_hpet_alarm_mode()) hpet_unregister_irq_handler(cmos_hpet_handler);
  }
  cmos->rtc = nullptr;
  struct resource *ports = cmos->ports;
  release_region(ports->start, resource_size(ports));
  cmos->ports = nullptr;
  cmos->dev = nullptr;
}

// Some boards restart right after power-off when an alarm one second
// ahead is left in the chip: it is moved into the past.
static void cmos_do_shutdown(struct device *dev) {
  struct cmos_clock_state *cmos = (struct cmos_clock_state *)dev_get_drvdata(dev);
  if (!cmos || !cmos->dev) return;
  if (system_state == SYSTEM_POWER_OFF && cmos->alarm_secs && is_valid_irq(cmos->irq)) {
    unsigned long flags = arch_local_irq_save();
    u8 control = rtc_cmos_read(CMOS_CONTROL);
    arch_local_irq_restore(flags);
    // Only a disarmed alarm is moved. With the clock at 1000 and alarm_secs at 1001, the registers
    // are rewritten for 999; the zeroed alarm has enabled at 0, so AIE stays off.
    if (!(control & CMOS_AIE)) {
      struct rtc_calendar_time now;
      mc146818_get_time(&now);
      s64 t_now = rtc_tm_to_time64(&now);
      if (cmos->alarm_secs == t_now + 1) {
        struct rtc_wake_alarm alarm = {};
        rtc_time64_to_tm(t_now - 1, &alarm.time);
        cmos_set_alarm(dev, &alarm);
      }
    }
  }
  if (is_valid_irq(cmos->irq)) {
    unsigned long flags = arch_local_irq_save();
    cmos_irq_off(cmos, CMOS_IRQMASK);
    arch_local_irq_restore(flags);
  }
}

// ---- bus bindings ----------------------------------------------------------------------

static int cmos_pnp_probe(struct pnp_device *pnp, const struct pnp_match_id *) {
  cmos_acpi_wake_setup(&pnp->dev);
  struct resource *port = pnp_get_resource(pnp, IORESOURCE_IO, 0);
  struct resource *irq = pnp_get_resource(pnp, IORESOURCE_IRQ, 0);
  int rtc_irq;
  if (port && port->start == 0x70 && !irq)
    rtc_irq = (legacy_pic && legacy_pic->line_count) ? 8 : 0;  // the legacy line, unannounced
  else
    rtc_irq = irq ? (int)irq->start : -1;
  return cmos_probe_common(&pnp->dev, port, rtc_irq);
}

static void cmos_pnp_remove(struct pnp_device *pnp) { cmos_do_remove(&pnp->dev); }
static void cmos_pnp_shutdown(struct pnp_device *pnp) { cmos_do_shutdown(&pnp->dev); }

static const struct pnp_match_id rtc_ids[] = {
    {"PNP0b00", 0},
    {"PNP0b01", 0},
    {"PNP0b02", 0},
    {"", 0},
};

static struct pnp_device_driver cmos_pnp_driver = {
    .name = "rtc_cmos",
    .id_table = rtc_ids,
    .probe = cmos_pnp_probe,
    .remove = cmos_pnp_remove,
    .shutdown = cmos_pnp_shutdown,
};

static int cmos_platform_probe(struct platform_device *pdev) {
  cmos_acpi_wake_setup(&pdev->dev);
  struct resource *port = platform_get_resource(pdev, IORESOURCE_IO, 0);
  int irq = platform_get_irq(pdev, 0);
  if (irq < 0) irq = -1;
  return cmos_probe_common(&pdev->dev, port, irq);
}

static int cmos_platform_remove(struct platform_device *pdev) {
  cmos_do_remove(&pdev->dev);
  return 0;
}

static void cmos_platform_shutdown(struct platform_device *pdev) { cmos_do_shutdown(&pdev->dev); }

static struct platform_driver cmos_platform_driver = {
    .remove = cmos_platform_remove,
    .shutdown = cmos_platform_shutdown,
    .driver = {.name = "rtc_cmos"},
};

static bool pnp_driver_registered, platform_driver_registered;

// PnP goes first; the platform device is tried only if that left cmos_rtc.dev null. When this
// second attempt fails, the PnP driver is unregistered too, so a failed init doesn't leave it
// behind.
static int __init cmos_init(void) {
  int retval = pnp_register_driver(&cmos_pnp_driver);
  if (retval == 0) pnp_driver_registered = true;
  if (!cmos_rtc.dev) {
    retval = __platform_driver_probe(&cmos_platform_driver, cmos_platform_probe, nullptr);
    if (retval == 0) platform_driver_registered = true;
  }
  if (retval == 0) return 0;
  if (pnp_driver_registered) pnp_unregister_driver(&cmos_pnp_driver);
  return retval;
}
device_initcall(cmos_init);
