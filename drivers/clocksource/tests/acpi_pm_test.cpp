// The ACPI PM timer on a register model of its port and of PIT channel 2:
// the monotonicity rounds (a stuck counter, a wrap, a step backwards), the
// rate window, the verified read, "pmtmr=", and the chipset workaround on
// a PIIX4 below revision 3 (QEMU's own is revision 3 and keeps the fast read).
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/clocksource.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"

void acpi_pm_test_set_good(bool good);
int acpi_pm_test_parse_pmtmr(char *arg);

namespace {

// The counter advances by `step` each read unless `script` still has values;
// programming PIT channel 2 arms the rate model: the first read after it is
// `rate_base`, port 0x61 then reports the count done and the next read is
// rate_base + rate_delta.
struct pm_model {
  u32 counter, step;
  const u32 *script;
  int script_len, script_pos;
  int rate_phase;
  u32 rate_base, rate_delta;
  unsigned long reads;
  unsigned int port80_writes;
} m;

u32 model_inl(u16) {
  m.reads++;
  if (m.rate_phase == 1) {
    m.rate_phase = 2;
    return m.rate_base;
  }
  if (m.rate_phase == 3) {
    m.rate_phase = 0;
    return m.rate_base + m.rate_delta;
  }
  if (m.script_pos < m.script_len) return m.script[m.script_pos++];
  u32 v = m.counter;
  m.counter = (m.counter + m.step) & 0xffffff;
  return v;
}
u8 model_inb(u16 port) {
  if (port == 0x61 && m.rate_phase == 2) {
    m.rate_phase = 3;
    return 0x20;
  }
  return 0;
}
void model_outb(u8 v, u16 port) {
  if (port == 0x80) m.port80_writes++;
  if (port == 0x42 && v == 0x8b) m.rate_phase = 1;
}
void model_udelay(unsigned long) {}
const struct acpi_pm_port_ops model_ports = {model_inl, model_inb, model_outb, model_udelay};

struct on_model {
  const struct acpi_pm_port_ops *saved_ports = acpi_pm_ports;
  u32 saved_port = pmtmr_ioport;
  u64 (*saved_read)(struct clocksource *) = clocksource_acpi_pm.read;
  int saved_rating = clocksource_acpi_pm.rating;
  on_model(u32 start, u32 step, const u32 *script = nullptr, int len = 0, u32 delta = 107385) {
    m = {};
    m.counter = start;
    m.step = step;
    m.script = script;
    m.script_len = len;
    m.rate_base = 0x1000;
    m.rate_delta = delta;
    acpi_pm_ports = &model_ports;
    pmtmr_ioport = 0x608;
  }
  ~on_model() {
    acpi_pm_ports = saved_ports;
    pmtmr_ioport = saved_port;
    clocksource_acpi_pm.read = saved_read;
    clocksource_acpi_pm.rating = saved_rating;
    acpi_pm_test_set_good(false);
  }
};

}  // namespace

static void t_start_up_checks(struct ktest *t) {
  {
    on_model s(0x1234, 0);  // stuck
    KT_EXPECT_EQ(t, acpi_pm_verify(), -ENODEV);
    KT_EXPECT_EQ(t, pmtmr_ioport, 0u);
    KT_EXPECT_EQ(t, m.reads, 10001ul);  // one round: the first value and 10000 equal ones
  }
  {
    static const u32 wrap[] = {0xfffffe, 0x000005};
    on_model s(0x10, 3, wrap, 2);
    KT_EXPECT_EQ(t, acpi_pm_verify(), 0);
    KT_EXPECT_EQ(t, pmtmr_ioport, 0x608u);
  }
  {
    static const u32 back[] = {0x800000, 0x100000};
    on_model s(0x10, 3, back, 2);
    KT_EXPECT_EQ(t, acpi_pm_verify(), -EINVAL);
    KT_EXPECT_EQ(t, pmtmr_ioport, 0u);
  }
  static const struct {
    u32 delta;
    int ret;
  } rates[] = {{102014, -ENODEV}, {102015, 0}, {112754, 0}, {112755, -ENODEV}};
  for (const auto &r : rates) {
    on_model s(0x10, 3, nullptr, 0, r.delta);
    KT_EXPECT_EQ(t, acpi_pm_verify(), r.ret);
    KT_EXPECT_EQ(t, pmtmr_ioport, r.ret ? 0u : 0x608u);
    // The pauses between the PIT accesses are the platform's I/O delay
    // ("io_delay="), not port 0x80 writes of the timer's own.
    KT_EXPECT_EQ(t, m.port80_writes, 0u);
  }
  {
    on_model s(0, 1);
    pmtmr_ioport = 0;
    KT_EXPECT_EQ(t, acpi_pm_verify(), -ENODEV);
  }
}

static void t_verified_read(struct ktest *t) {
  // A middle value out of order is read again: 5, 9, 7 fails, 7, 8, 9 passes.
  static const u32 bad_then_good[] = {5, 9, 7, 7, 8, 9};
  on_model s(0, 0, bad_then_good, 6);
  KT_EXPECT_EQ(t, acpi_pm_read_verified(), 8u);
  KT_EXPECT_EQ(t, m.reads, 6ul);
  // The early read masks to 24 bits and is 0 without a port.
  static const u32 high[] = {0xff000010, 0xff000011, 0xff000012};
  on_model h(0, 0, high, 3);
  KT_EXPECT_EQ(t, acpi_pm_read_early(), 0x11u);
  pmtmr_ioport = 0;
  KT_EXPECT_EQ(t, acpi_pm_read_early(), 0u);
}

static void t_pmtmr_word(struct ktest *t) {
  on_model s(0, 1);
  char bad[] = "xyz";
  KT_EXPECT_EQ(t, acpi_pm_test_parse_pmtmr(bad), 1);
  KT_EXPECT_EQ(t, pmtmr_ioport, 0x608u);
  char good[] = "1008";
  KT_EXPECT_EQ(t, acpi_pm_test_parse_pmtmr(good), 1);
  KT_EXPECT_EQ(t, pmtmr_ioport, 0x1008u);
}

static void t_chipset_workaround(struct ktest *t) {
  // QEMU's PIIX4 power-management function is revision 3: no workaround.
  if (struct pci_dev *piix4 = pci_get_device(0x8086, 0x7113, nullptr)) {
    KT_EXPECT_GE(t, (int)piix4->revision, 3);
    pci_dev_put(piix4);
    KT_EXPECT_EQ(t, clocksource_acpi_pm.rating, 200);
  }
  static const struct {
    u16 vendor, device;
    u8 revision;
    bool good;
    int rating;
  } rows[] = {
      {0x8086, 0x7113, 2, false, 120}, {0x8086, 0x7113, 3, false, 200}, {0x8086, 0x7113, 2, true, 200},
      {0x8086, 0x24c0, 5, false, 120}, {0x1166, 0x0009, 0, false, 120}, {0x8086, 0x7110, 0, false, 200},
  };
  for (const auto &r : rows) {
    on_model s(0, 1);
    acpi_pm_test_set_good(r.good);
    struct pci_dev fake;
    memset(&fake, 0, sizeof(fake));
    fake.vendor = r.vendor;
    fake.device = r.device;
    fake.revision = r.revision;
    fake.class_code = 0x068000;
    pci_fixup_device(pci_fixup_early, &fake);
    KT_EXPECT_EQ(t, clocksource_acpi_pm.rating, r.rating);
    if (r.rating == 120) {
      // The slow read is the verified one.
      static const u32 seq[] = {5, 9, 7, 7, 8, 9};
      m.script = seq;
      m.script_len = 6;
      KT_EXPECT_EQ(t, clocksource_acpi_pm.read(&clocksource_acpi_pm), 8ull);
    }
  }
}

static const struct ktest_case acpi_pm_cases[] = {
    KTEST_CASE(t_start_up_checks),
    KTEST_CASE(t_verified_read),
    KTEST_CASE(t_pmtmr_word),
    KTEST_CASE(t_chipset_workaround),
};
KTEST_SUITE(acpi_pm, acpi_pm_cases);
