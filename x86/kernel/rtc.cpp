// The battery-backed CMOS clock: serialised register access, the wall
// clock read at boot and written on clock synchronisation.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/acpi.h"
#include "nolvo/bcd.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/rtc.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/x86_init.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/platform_device.h"
#include "nolvo/pnp.h"

// Free: 0; held: 0x100 | the register number.
volatile u32 cmos_lock;
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(cmos_lock);
EXPORT_SYMBOL(rtc_lock);

static void cmos_lock_take(unsigned char reg) {
  u32 expected;
  for (;;) {
    expected = 0;
    if (__atomic_compare_exchange_n(&cmos_lock, &expected, 0x100u | reg, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    while (cmos_lock) __builtin_ia32_pause();
  }
}

static void cmos_lock_release(void) { __atomic_store_n(&cmos_lock, 0u, __ATOMIC_RELEASE); }

unsigned char rtc_cmos_read(unsigned char reg) {
  unsigned long flags = arch_local_irq_save();
  cmos_lock_take(reg);
  outb(reg, 0x70);
  unsigned char v = inb(0x71);
  cmos_lock_release();
  arch_local_irq_restore(flags);
  return v;
}
EXPORT_SYMBOL(rtc_cmos_read);

void rtc_cmos_write(unsigned char value, unsigned char reg) {
  unsigned long flags = arch_local_irq_save();
  cmos_lock_take(reg);
  outb(reg, 0x70);
  outb(value, 0x71);
  cmos_lock_release();
  arch_local_irq_restore(flags);
}
EXPORT_SYMBOL(rtc_cmos_write);

// The FADT names the century register (revision 3 and later).
static unsigned char cmos_century_register(void) {
  if (acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.header.length > 108) return acpi_gbl_FADT.century;
  return 0;
}

// Waits, polling status A through `read`, while the chip's update is in
// progress.  An update ends within about 2 ms (its 244 us warning and the
// update itself); a chip whose bit stays set is given up on after 10 ms so
// that a stuck clock cannot hang start-up with interrupts off.  True when
// the update was seen to end.
bool cmos_update_wait(unsigned char (*read)(unsigned char)) {
  for (unsigned int us = 0; us < 10000; us++) {
    if (!(read(0x0a) & 0x80)) return true;
    __udelay(1);
  }
  return false;
}

// Reads the clock's fields; the values are always taken as BCD.
void cmos_read_fields(struct cmos_fields *f) {
  unsigned long flags = arch_local_irq_save();
  cmos_update_wait(rtc_cmos_read);
  f->sec = rtc_cmos_read(0);
  f->min = rtc_cmos_read(2);
  f->hour = rtc_cmos_read(4);
  f->day = rtc_cmos_read(7);
  f->mon = rtc_cmos_read(8);
  f->year = rtc_cmos_read(9);
  unsigned char creg = cmos_century_register();
  f->century = creg ? rtc_cmos_read(creg) : 0;
  f->has_century = creg != 0;
  f->binary = (rtc_cmos_read(0x0b) & 0x04) != 0;
  arch_local_irq_restore(flags);
}

s64 cmos_fields_to_seconds(const struct cmos_fields *f) {
  unsigned int year = bcd2bin(f->year);
  year += f->has_century ? bcd2bin(f->century) * 100 : 2000;
  return mktime64(year, bcd2bin(f->mon), bcd2bin(f->day), bcd2bin(f->hour), bcd2bin(f->min), bcd2bin(f->sec));
}

void cmos_wallclock_read(struct sec_nsec64 *ts) {
  struct cmos_fields f;
  cmos_read_fields(&f);
  WARN_ONCE(f.binary, "CMOS clock in binary mode: read as BCD\n");
  ts->tv_sec = cmos_fields_to_seconds(&f);
  ts->tv_nsec = 0;
}

// Reads the clock into `tm` (24-hour mode, always reported: 0x02).  An
// update in progress is waited out for 20 ms first.
unsigned int mc146818_get_time(struct rtc_calendar_time *tm) {
  unsigned long flags = arch_local_irq_save();
  bool updating = rtc_cmos_read(0x0a) & 0x80;
  arch_local_irq_restore(flags);
  if (updating)
    for (int i = 0; i < 20; i++) __udelay(1000);
  flags = arch_local_irq_save();
  unsigned int sec = rtc_cmos_read(0), min = rtc_cmos_read(2), hour = rtc_cmos_read(4);
  unsigned int mday = rtc_cmos_read(7), mon = rtc_cmos_read(8), year = rtc_cmos_read(9);
  unsigned char creg = cmos_century_register();
  unsigned int century = creg ? rtc_cmos_read(creg) : 0;
  (void)rtc_cmos_read(0x0b);
  arch_local_irq_restore(flags);
  tm->tm_sec = (int)bcd2bin(sec);
  tm->tm_min = (int)bcd2bin(min);
  tm->tm_hour = (int)bcd2bin(hour);
  tm->tm_mday = (int)bcd2bin(mday);
  tm->tm_mon = (int)bcd2bin(mon) - 1;
  unsigned int y = bcd2bin(year);
  century = bcd2bin(century);
  tm->tm_year = (int)y;
  if (century >= 20) tm->tm_year = (int)(y + century * 100) - 1900;
  if (tm->tm_year <= 69) tm->tm_year += 100;
  return 0x02;
}
EXPORT_SYMBOL(mc146818_get_time);

// Writes `tm` into the clock with its updates frozen and its divider held;
// without a century register only 1970-2069 fit.
int mc146818_set_time(struct rtc_calendar_time *tm) {
  if ((unsigned int)tm->tm_year > 255) return -EINVAL;
  unsigned long flags = arch_local_irq_save();
  unsigned char creg = cmos_century_register();
  unsigned int yrs = (unsigned int)tm->tm_year, century = 0;
  if (creg) {
    century = (yrs + 1900) / 100;
    yrs %= 100;
  } else {
    if (yrs >= 170) {
      arch_local_irq_restore(flags);
      return -EINVAL;
    }
    if (yrs >= 100) yrs -= 100;
  }
  unsigned char sec = bin2bcd((unsigned int)tm->tm_sec), min = bin2bcd((unsigned int)tm->tm_min);
  unsigned char hour = bin2bcd((unsigned int)tm->tm_hour), mday = bin2bcd((unsigned int)tm->tm_mday);
  unsigned char mon = bin2bcd((unsigned int)tm->tm_mon + 1), year = bin2bcd(yrs);
  unsigned char control = rtc_cmos_read(0x0b);
  rtc_cmos_write(control | 0x80, 0x0b);
  unsigned char freq = rtc_cmos_read(0x0a);
  bool amd = boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON;
  rtc_cmos_write(amd ? (freq & 0xef) : (freq | 0x70), 0x0a);
  rtc_cmos_write(year, 9);
  rtc_cmos_write(mon, 8);
  rtc_cmos_write(mday, 7);
  rtc_cmos_write(hour, 4);
  rtc_cmos_write(min, 2);
  rtc_cmos_write(sec, 0);
  if (creg) rtc_cmos_write(bin2bcd(century), creg);
  rtc_cmos_write(control, 0x0b);
  rtc_cmos_write(freq, 0x0a);
  arch_local_irq_restore(flags);
  return 0;
}
EXPORT_SYMBOL(mc146818_set_time);

int cmos_wallclock_write(const struct sec_nsec64 *ts) {
  struct tm tm;
  time64_to_tm(ts->tv_sec, 0, &tm);
  if (ts->tv_sec < 0 || tm.tm_year + 1900 > 9999) {
    printk(KERN_ERR "%s: Invalid RTC value: write of %llx to RTC failed\n", "mach_set_rtc_mmss",
           (unsigned long long)ts->tv_sec);
    return -EINVAL;
  }
  struct rtc_calendar_time rt = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, (int)tm.tm_year,
                                 tm.tm_wday, tm.tm_yday, 0};
  int ret = mc146818_set_time(&rt);
  if (ret) printk(KERN_ERR "%s: RTC write failed with error %d\n", "mach_set_rtc_mmss", ret);
  return ret;
}

// The CMOS clock as a platform device for "rtc_cmos" when no PnP device
// announces it.
static bool pnp_announces_cmos_clock(void) {
  static const char *const ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
  struct pnp_device *dev;
  list_for_each_entry(dev, &pnp_global, global_list) {
    for (struct pnp_id_entry *id = dev->id; id; id = id->next)
      for (const char *want : ids)
        if (pnp_id_compare(id, want)) return true;
  }
  return false;
}

static int __init add_rtc_cmos(void) {
  if (pnp_announces_cmos_clock()) return 0;
  if (!x86_platform.legacy_devices.cmos_clock) return -ENODEV;
  static const struct resource res[] = {
      {0x70, 0x71, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
      {8, 8, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
  };
  platform_device_register_simple("rtc_cmos", -1, res, 2);
  printk(KERN_INFO "registered platform RTC device (no PNP device found)\n");
  return 0;
}
device_initcall(add_rtc_cmos);
