// The ACPI PM timer: the 24-bit counter at the I/O port the FADT (or
// "pmtmr=") names, as the early read and as the clock source "acpi_pm",
// checked for monotonicity and rate at start-up, with the verified read
// for chipsets that latch it badly.
#include "nolvo/kernel.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/clocksource.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/x86/io.h"

constexpr u32 ACPI_PM_MASK = 0xffffff;
// Ticks of the timer while PIT channel 2 counts 35795 at 1193182 Hz (30 ms).
constexpr u32 PMTMR_EXPECTED_RATE = 107385;

// The timer's port; 0 until the FADT gives one, and again 0 once the
// start-up checks rejected the timer.
u32 pmtmr_ioport;
static bool pmtmr_good;

static u32 real_inl(u16 port) { return inl(port); }
static u8 real_inb(u16 port) { return inb(port); }
static void real_outb(u8 v, u16 port) { outb(v, port); }
static void real_udelay(unsigned long us) { __udelay(us); }
static const struct acpi_pm_port_ops real_ports = {real_inl, real_inb, real_outb, real_udelay};
const struct acpi_pm_port_ops *acpi_pm_ports = &real_ports;

static inline u32 read_pmtmr(void) { return acpi_pm_ports->inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }

u32 acpi_pm_read_verified(void) {
  u32 v1, v2, v3;
  // Some chipsets latch the counter badly: three reads in a row until the
  // middle one lies between its neighbours (modulo the wrap).
  do {
    v1 = read_pmtmr();
    v2 = read_pmtmr();
    v3 = read_pmtmr();
  } while ((v1 > v2 && v1 < v3) || (v1 > v2 && v2 > v3) || (v1 < v3 && v2 > v3));
  return v2;
}

u32 acpi_pm_read_early(void) {
  if (!pmtmr_ioport) return 0;
  return acpi_pm_read_verified() & ACPI_PM_MASK;
}

static u64 acpi_pm_read(struct clocksource *) { return read_pmtmr(); }
static u64 acpi_pm_read_slow(struct clocksource *) { return acpi_pm_read_verified(); }

struct clocksource clocksource_acpi_pm = {
    .read = acpi_pm_read,
    .mask = ACPI_PM_MASK,
    .name = "acpi_pm",
    .rating = 200,
    .flags = CS_CONTINUOUS,
};

// ---- chipset workarounds ---------------------------------------------------------------

static void acpi_pm_need_workaround(void) {
  clocksource_acpi_pm.read = acpi_pm_read_slow;
  clocksource_acpi_pm.rating = 120;
}

void acpi_pm_check_blacklist(struct pci_dev *dev) {
  if (pmtmr_good) return;
  // PIIX4 before revision 3 (PIIX4E) latches the timer badly.
  if (dev->revision < 3) {
    printk(KERN_WARNING "* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
                        "* this clock source is slow. Consider trying other clock sources\n");
    acpi_pm_need_workaround();
  }
}
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x7113, PCI_ANY_FIXUP_CLASS, 0, acpi_pm_check_blacklist);

void acpi_pm_check_graylist(struct pci_dev *) {
  if (pmtmr_good) return;
  printk(KERN_WARNING "* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
                      "* this clock source is slow. If you are sure your timer does not have\n"
                      "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
  acpi_pm_need_workaround();
}
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x24c0, PCI_ANY_FIXUP_CLASS, 0, acpi_pm_check_graylist);
DECLARE_PCI_FIXUP_SECTION(early, 0x1166, 0x0009, PCI_ANY_FIXUP_CLASS, 0, acpi_pm_check_graylist);

// ---- start-up checks -------------------------------------------------------------------


// The timer's rate against PIT channel 2 counting 30 ms.
static bool verify_pmtmr_rate(void) {
  const struct acpi_pm_port_ops *p = acpi_pm_ports;
  p->outb((u8)((p->inb(0x61) & ~0x02) | 0x01), 0x61);  // speaker off, gate on
  p->outb(0xb0, 0x43);
  p->outb(0xd3, 0x42);  // 35795 = 0x8bd3
  native_io_delay();
  p->outb(0x8b, 0x42);
  native_io_delay();
  u32 first = clocksource_acpi_pm.read(&clocksource_acpi_pm);
  for (;;) {
    u8 v = p->inb(0x61);
    native_io_delay();
    if (v & 0x20) break;
  }
  u32 second = clocksource_acpi_pm.read(&clocksource_acpi_pm);
  unsigned long delta = (second - first) & ACPI_PM_MASK;
  if (delta < PMTMR_EXPECTED_RATE * 19 / 20 || delta > PMTMR_EXPECTED_RATE * 21 / 20) {
    printk(KERN_INFO "PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
           100ul * delta / PMTMR_EXPECTED_RATE);
    return false;
  }
  return true;
}

int acpi_pm_verify(void) {
  if (!pmtmr_ioport) return -ENODEV;
  for (int j = 0; j < 10; j++) {
    acpi_pm_ports->udelay(100ul * (unsigned long)j);
    u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
    int i;
    for (i = 0; i < 10000; i++) {
      u64 value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
      if (value2 == value1) continue;
      if (value2 > value1) break;
      if (value2 < value1 && value2 < 0xfff) break;  // the counter wrapped
      printk(KERN_INFO "PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
             (unsigned long long)value1, (unsigned long long)value2);
      pmtmr_ioport = 0;
      return -EINVAL;
    }
    if (i == 10000) {
      printk(KERN_INFO "PM-Timer failed consistency check  (%#llx) - aborting.\n", (unsigned long long)value1);
      pmtmr_ioport = 0;
      return -ENODEV;
    }
  }
  if (!verify_pmtmr_rate()) {
    pmtmr_ioport = 0;
    return -ENODEV;
  }
  return 0;
}

static int __init init_acpi_pm_clocksource(void) {
  int ret = acpi_pm_verify();
  if (ret) return ret;
  return clocksource_register_hz(&clocksource_acpi_pm, ACPI_PM_TIMER_FREQUENCY);
}
fs_initcall(init_acpi_pm_clocksource);

// ---- boot words ------------------------------------------------------------------------

static int __init parse_pmtmr(char *arg) {
  unsigned int base;
  if (kstrtouint(arg, 16, &base)) {
    printk(KERN_WARNING "PMTMR: invalid 'pmtmr=' value: '%s'\n", arg);
    return 1;
  }
  printk(KERN_INFO "PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
  pmtmr_ioport = base;
  return 1;
}
__setup("pmtmr=", parse_pmtmr);

static int __init acpi_pm_good_setup(char *) {
  pmtmr_good = true;
  return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

// For the tests.
void acpi_pm_test_set_good(bool good) { pmtmr_good = good; }
int acpi_pm_test_parse_pmtmr(char *arg) { return parse_pmtmr(arg); }
