// The local APIC and the IO-APIC as the MADT set them up: the interrupt
// mode, the IO-APIC record and the interrupt sources, the GSI services, the
// calibration checks of the APIC timer, processor registration, and the
// tick on the APIC timer.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_pmtmr.h"
#include "nolvo/bitops.h"
#include "nolvo/clockchips.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/tsc.h"
#include "nolvo/startup.h"

int acpi_legacy_irq_gsi_lookup(unsigned int isa_irq, u32 *gsi);
bool acpi_ioapic_gsi_base_known(u32 gsi_base);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(void *handle, u32 gsi_base);

namespace {
char cap_buf[2048];
struct ktest_capture capture_rec;
void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }
} // namespace

static void t_symmetric_mode(struct ktest *t) {
  KT_EXPECT_EQ(t, apic_intr_mode, (int)APIC_SYMMETRIC_IO);
  KT_EXPECT_TRUE(t, x86_local_apic_in_use());
  KT_ASSERT_EQ(t, ioapic_count(), 1);
  KT_EXPECT_EQ(t, ioapic_highest_gsi(), 23u);
  KT_EXPECT_EQ(t, ioapic_phys_address(0), 0xfec00000u);
  KT_EXPECT_EQ(t, (int)lapic_read_own_id(), boot_cpu_physical_apicid);
  KT_EXPECT_EQ(t, lapic_phys_base, 0xfee00000ul);
  // The MADT's override: ISA line 0 arrives at GSI 2; others keep their number.
  static const struct {
    unsigned int isa;
    u32 gsi;
  } lines[] = {{0, 2}, {1, 1}, {4, 4}, {9, 9}};
  for (const auto &l : lines) {
    u32 gsi = 0xffff;
    KT_EXPECT_EQ(t, acpi_legacy_irq_gsi_lookup(l.isa, &gsi), 0);
    KT_EXPECT_EQ(t, gsi, l.gsi);
  }
  u32 gsi;
  KT_EXPECT_EQ(t, acpi_legacy_irq_gsi_lookup(16, &gsi), -1);
  // QEMU's PCI lines 9-11 are level, active high; the timer edge, high.
  int trig = -1, pol = -1;
  KT_EXPECT_EQ(t, ioapic_get_gsi_override(9, &trig, &pol), 0);
  KT_EXPECT_EQ(t, trig, 1);
  KT_EXPECT_EQ(t, pol, 0);
  KT_EXPECT_EQ(t, ioapic_get_gsi_override(2, &trig, &pol), 0);
  KT_EXPECT_EQ(t, trig, 0);
  KT_EXPECT_EQ(t, pol, 0);
  KT_EXPECT_EQ(t, ioapic_of_gsi(24), -1);
}

static void t_source_attributes(struct ktest *t) {
  static const struct {
    u16 flags;
    bool isa;
    bool level, low;
    const char *warning;
  } cases[] = {
      {0x0, true, false, false, nullptr},  // as the ISA bus: edge, high
      {0x0, false, true, true, nullptr},   // as PCI: level, low
      {0xd, true, true, false, nullptr},
      {0x5, false, false, false, nullptr},
      {0x8 | 0x2, true, true, true, "IOAPIC: Invalid trigger mode 2 defaulting to level"},
      {0x8 | 0x2, true, true, true, "IOAPIC: Invalid polarity: 2, defaulting to low"},
  };
  bool isa_bus7 = test_bit(7, mp_bus_not_pci);
  for (const auto &c : cases) {
    struct mp_irq_source m = {MP_INTSRC, MP_INT, c.flags, 7, 0, 0, 0};
    if (c.isa) set_bit(7, mp_bus_not_pci); else clear_bit(7, mp_bus_not_pci);
    bool level = !c.level, low = !c.low;
    cap_start();
    mp_irq_attr(&m, &level, &low);
    cap_stop();
    KT_EXPECT_EQ(t, level, c.level);
    KT_EXPECT_EQ(t, low, c.low);
    if (c.warning) KT_EXPECT_TRUE(t, cap_has(c.warning));
  }
  if (isa_bus7) set_bit(7, mp_bus_not_pci); else clear_bit(7, mp_bus_not_pci);
}

static void t_gsi_to_irq(struct ktest *t) {
  unsigned int irq = 0;
  // Through the IO-APIC: GSI 4 is COM1's line, mapped at boot.
  KT_EXPECT_EQ(t, acpi_gsi_to_irq(4, &irq), 0);
  KT_EXPECT_EQ(t, irq, 4u);
  // In PIC mode the GSI is the interrupt number.
  int model = acpi_irq_model;
  acpi_irq_model = ACPI_IRQ_MODEL_PIC;
  irq = 0;
  KT_EXPECT_EQ(t, acpi_gsi_to_irq(13, &irq), 0);
  KT_EXPECT_EQ(t, irq, 13u);
  acpi_irq_model = model;
}

static void t_pm_timer_check(struct ktest *t) {
  static const struct {
    long pm;
    bool rescaled;
  } cases[] = {
      {357954, false}, {354376, false}, {361532, false},
      {354375, true},  {361533, true},  {300000, true},
  };
  for (const auto &c : cases) {
    struct lapic_calibration cal = {1000000, c.pm, 2000000};
    cap_start();
    KT_EXPECT_TRUE(t, lapic_calibration_pm_check(&cal));
    cap_stop();
    if (c.rescaled) {
      KT_EXPECT_EQ(t, cal.lapic_delta, (long)((u64)1000000 * 357954 / (u64)c.pm));
      KT_EXPECT_EQ(t, cal.tsc_delta, (long)((u64)2000000 * 357954 / (u64)c.pm));
      KT_EXPECT_TRUE(t, cap_has("APIC calibration not consistent with PM-Timer"));
      KT_EXPECT_TRUE(t, cap_has("APIC delta adjusted to PM-Timer: "));
    } else {
      KT_EXPECT_EQ(t, cal.lapic_delta, 1000000L);
    }
  }
  // Without a PM timer there is nothing to check against.
  struct lapic_calibration none = {1000000, 0, 0};
  KT_EXPECT_FALSE(t, lapic_calibration_pm_check(&none));
}

static void t_jiffies_verification(struct ktest *t) {
  static const struct {
    unsigned long delta;
    bool ok;
  } cases[] = {{7, false}, {8, true}, {10, true}, {12, true}, {13, false}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, lapic_verify_jiffies_ok(c.delta), c.ok);
}

static void t_processor_registration(struct ktest *t) {
  unsigned int boot = (unsigned int)boot_cpu_physical_apicid;
  KT_EXPECT_EQ(t, lapic_register_processor(boot, 0x14), 0);
  cap_start();
  KT_EXPECT_EQ(t, lapic_register_processor(boot + 1, 0x14), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("APIC: NR_CPUS/possible_cpus limit of 1 reached."));
  cap_start();
  acpi_lapic_register(0x100, 7, true);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI: skipped apicid that is too big"));
  KT_EXPECT_EQ(t, lapic_processor_count(), 1u);
}

// Before the boot processor's own entry only one slot is left, kept for
// it: a second foreign ID is refused with -19, the boot ID after two
// foreign ones finds the slot taken (-22).
static void t_registration_before_boot_cpu(struct ktest *t) {
  unsigned int boot = (unsigned int)boot_cpu_physical_apicid;
  lapic_reset_processors_for_test();
  KT_EXPECT_EQ(t, lapic_register_processor(boot + 1, 0x14), 0);
  cap_start();
  KT_EXPECT_EQ(t, lapic_register_processor(boot + 2, 0x14), -ENODEV);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("APIC: NR_CPUS/possible_cpus limit of 1 almost reached. Keeping one slot for boot cpu."));
  cap_start();
  KT_EXPECT_EQ(t, lapic_register_processor(boot, 0x14), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("APIC: NR_CPUS/possible_cpus limit of 1 reached."));
  // Back to the boot processor alone.
  lapic_reset_processors_for_test();
  KT_EXPECT_EQ(t, lapic_register_processor(boot, 0x14), 0);
  KT_EXPECT_EQ(t, lapic_register_processor(boot + 1, 0x14), -EINVAL);
  KT_EXPECT_EQ(t, (int)x86_cpu_to_apicid, boot_cpu_physical_apicid);
  KT_EXPECT_EQ(t, (int)x86_bios_cpu_apicid, boot_cpu_physical_apicid);
}

// The local timer interrupt counts what reaches the device's handler; one
// without a handler is only reported.
namespace {
unsigned int timer_handler_calls;
void count_timer_event(struct clockevent_device *) { timer_handler_calls++; }
} // namespace

static void t_timer_interrupt_counts(struct ktest *t) {
  static struct clockevent_device saved;
  unsigned long flags = arch_local_irq_save();
  saved = lapic_clockevent;
  lapic_clockevent.caps |= CE_DUMMY;  // nothing is shut down
  lapic_clockevent.event_handler = nullptr;
  u32 before = irq_stat.local_timer_irqs;
  cap_start();
  lapic_timer_irq_body();
  cap_stop();
  u32 without = irq_stat.local_timer_irqs - before;
  timer_handler_calls = 0;
  lapic_clockevent.event_handler = count_timer_event;
  before = irq_stat.local_timer_irqs;
  lapic_timer_irq_body();
  u32 with = irq_stat.local_timer_irqs - before;
  lapic_clockevent = saved;
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, without, 0u);
  KT_EXPECT_TRUE(t, cap_has("Spurious LAPIC timer interrupt on cpu 0"));
  KT_EXPECT_EQ(t, with, 1u);
  KT_EXPECT_EQ(t, timer_handler_calls, 1u);
}

// What modules reach of the local APIC.
static void t_apic_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(apic),
      KTEST_EXPORT(boot_cpu_physical_apicid),
      KTEST_EXPORT(x86_cpu_to_apicid),
      KTEST_EXPORT(x86_bios_cpu_apicid),
      KTEST_EXPORT(x86_cpu_to_acpiid),
      KTEST_EXPORT(local_apic_timer_c2_ok),
      KTEST_EXPORT(setup_APIC_eilvt),
      KTEST_EXPORT(IO_APIC_get_PCI_irq_vector),
  };
  ktest_expect_exported(t, exports);
}

// The emulator has no TSC-deadline timer: the device is set up as on a
// processor that has one, and its deadline writer is captured.
namespace {
u64 deadline_written;
void capture_deadline(u64 tsc) { deadline_written = tsc; }
} // namespace

static void t_deadline_device(struct ktest *t) {
  struct clockevent_device dev;
  lapic_timer_device_setup(&dev, false, true);
  KT_EXPECT_STREQ(t, dev.name, "lapic-deadline");
  KT_EXPECT_EQ(t, dev.caps & (CE_PERIODIC | CE_DUMMY), 0u);
  KT_EXPECT_NE(t, dev.caps & CE_ONESHOT, 0u);
  KT_EXPECT_NE(t, dev.caps & CE_STOPS_IN_IDLE, 0u);
  void (*saved)(u64) = lapic_deadline_write;
  lapic_deadline_write = capture_deadline;
  u64 before = rdtsc_read();
  KT_EXPECT_EQ(t, dev.set_next_event(1000, &dev), 0);
  u64 after = rdtsc_read();
  lapic_deadline_write = saved;
  KT_EXPECT_GE(t, deadline_written, before + 8000);
  KT_EXPECT_LE(t, deadline_written, after + 8000);
  // The plain device, on an always-running timer.
  lapic_timer_device_setup(&dev, true, false);
  KT_EXPECT_STREQ(t, dev.name, "lapic");
  KT_EXPECT_EQ(t, dev.rating, 150);
  KT_EXPECT_EQ(t, dev.caps & CE_STOPS_IN_IDLE, 0u);
  KT_EXPECT_NE(t, dev.caps & CE_PERIODIC, 0u);
}

// An IO-APIC object that names no ID (no _MAT, no MADT entry for its
// base, no _UID) is refused, and the report names the object.
static void t_hot_ioapic_without_id(struct ktest *t) {
  acpi_handle sb = nullptr;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB", &sb), (acpi_status)AE_OK);
  cap_start();
  int ret = acpi_register_ioapic(sb, 0xfec10000u, 0x1000);
  cap_stop();
  KT_EXPECT_EQ(t, ret, -EINVAL);
  KT_EXPECT_TRUE(t, cap_has("ACPI: \\_SB_: failed to get IOAPIC ID."));
  KT_EXPECT_FALSE(t, acpi_ioapic_gsi_base_known(0x1000));
}

// What ACPI drivers in modules reach of the GSI and IO-APIC glue and of the
// processor idle probes.
static void t_acpi_glue_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(acpi_register_gsi),    KTEST_EXPORT(acpi_unregister_gsi),
      KTEST_EXPORT(acpi_gsi_to_irq),      KTEST_EXPORT(acpi_register_ioapic),
      KTEST_EXPORT(acpi_unregister_ioapic), KTEST_EXPORT(acpi_processor_power_init_bm_check),
      KTEST_EXPORT(acpi_processor_ffh_cstate_probe), KTEST_EXPORT(acpi_processor_ffh_cstate_enter),
  };
  ktest_expect_exported(t, exports);
}

// The device as set up for the tick: a broadcast operation (with nothing
// to do on one processor), so the tick never reports it missing; no
// tick-resume operation.
static void t_lapic_device_ops(struct ktest *t) {
  struct clockevent_device dev;
  lapic_timer_device_setup(&dev, false, false);
  KT_EXPECT_TRUE(t, dev.send_broadcast != nullptr);
  KT_EXPECT_TRUE(t, dev.on_tick_resume == nullptr);
  KT_EXPECT_EQ(t, dev.irq, -1);
}

static const struct ktest_case apic_cases[] = {
    KTEST_CASE(t_lapic_device_ops),
    KTEST_CASE(t_deadline_device),
    KTEST_CASE(t_symmetric_mode),
    KTEST_CASE(t_source_attributes),
    KTEST_CASE(t_gsi_to_irq),
    KTEST_CASE(t_pm_timer_check),
    KTEST_CASE(t_jiffies_verification),
    KTEST_CASE(t_processor_registration),
    KTEST_CASE(t_hot_ioapic_without_id),
    KTEST_CASE(t_acpi_glue_exported),
    KTEST_CASE(t_registration_before_boot_cpu),
};
KTEST_SUITE(apic, apic_cases);
KTEST_CONFIG(apic, "q35", "-machine q35", "");

// The tick on the APIC timer (a processor whose timer keeps running in
// idle): 100 ticks take at least 0.98 s.  No upper bound: a loaded host
// makes ticks late; and the bound leaves 1 % beside the timer's own
// tolerance, since the same host can stretch one sample of the boot
// calibration and leave the timer that much fast.  The time is read on the
// PM timer, whose rate is fixed, where there is one: the TSC's rate is a
// boot calibration too, and a loaded host can leave it off by as much.
static void t_lapic_ticks(struct ktest *t) {
  struct tick_slot *slot = tick_slot_get();
  KT_ASSERT_TRUE(t, slot->device == &lapic_clockevent);
  KT_EXPECT_STREQ(t, slot->device->name, "lapic");
  KT_ASSERT_NE(t, tsc_khz, 0u);
  unsigned long j = jiffies;
  while (jiffies == j) cpu_relax();
  u64 start = rdtsc_read();
  u32 pm_last = acpi_pm_read_early();
  const bool pm = pm_last != 0;
  u64 pm_ticks = 0;
  j = jiffies;
  while (jiffies - j < 100) {
    schedule_timeout_uninterruptible(1);
    // Summed step by step: the 24-bit counter wraps every 4.7 s.
    u32 now = acpi_pm_read_early();
    pm_ticks += (now - pm_last) & 0xffffff;
    pm_last = now;
  }
  u64 cycles = rdtsc_read() - start;
  ktest_note("100 ticks: %llu TSC cycles at %u kHz, %llu PM-timer ticks", cycles, tsc_khz, pm_ticks);
  if (pm)
    KT_EXPECT_GE(t, pm_ticks, (u64)ACPI_PM_TIMER_FREQUENCY * 98 / 100);  // 0.98 s
  else
    KT_EXPECT_GE(t, cycles, (u64)tsc_khz * 980);
  KT_EXPECT_GE(t, irq_stat.local_timer_irqs, 100u);
}

static const struct ktest_case apic_tick_cases[] = {KTEST_CASE(t_lapic_ticks)};
KTEST_SUITE_CONFIGURED(apic_tick, apic_tick_cases);
KTEST_CONFIG(apic_tick, "lapic", "-cpu qemu32,+arat", "");
KTEST_CONFIG(apic_tick, "lapic-q35", "-machine q35 -cpu qemu32,+arat", "");
KTEST_TIMING(apic_tick);

// ---- extended LVT, the deadline errata, "pirq=", PCI source lookups --------------

static void t_eilvt_offset_range(struct ktest *t) {
  cap_start();
  KT_EXPECT_EQ(t, setup_APIC_eilvt(4, 0xf9, 0, 0), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("(LVT offset 4) for vector 0xf9, but the register is already in use for vector 0xffffffff on another cpu"));
}

static void t_deadline_errata(struct ktest *t) {
  static const struct {
    u8 vendor, family, model, stepping;
    u32 rev;
  } cases[] = {
      {0, 6, 0x3f, 2, 0x3a},       {0, 6, 0x3f, 4, 0x0f},  {0, 6, 0x3f, 3, ~0u},
      {0, 6, 0x4f, 9, 0x0b000020}, {0, 6, 0x55, 7, 0},     {0, 6, 0x55, 2, ~0u},
      {0, 6, 0x9e, 1, 0x52},       {0, 15, 0x3f, 2, ~0u},  {2, 6, 0x3f, 2, ~0u},
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, lapic_deadline_min_microcode(c.vendor, c.family, c.model, c.stepping), c.rev);
}

static void t_pci_source_lookup(struct ktest *t) {
  // Bus 3 (PCI): slot 4, INTA on pin 20 and INTB on pin 21.
  int saved = mp_irq_entries;
  KT_ASSERT_TRUE(t, !test_bit(3, mp_bus_not_pci));
  struct mp_irq_source a = {MP_INTSRC, MP_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, 3, (u8)(4 << 2 | 0), 0, 20};
  struct mp_irq_source b = {MP_INTSRC, MP_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, 3, (u8)(4 << 2 | 1), 0, 21};
  mp_irq_source_add(&a);
  mp_irq_source_add(&b);
  int irq_b = IO_APIC_get_PCI_irq_vector(3, 4, 1);
  KT_EXPECT_EQ(t, irq_b, 21);  // strict: the GSI
  // No entry for INTC: the first candidate.
  int irq_c = IO_APIC_get_PCI_irq_vector(3, 4, 2);
  KT_EXPECT_EQ(t, irq_c, 20);
  KT_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(3, 5, 0), -1);
  KT_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(0, 4, 0), -1);  // an ISA bus
  if (irq_b > 0) ioapic_irq_mapping_put((unsigned int)irq_b);
  if (irq_c > 0) ioapic_irq_mapping_put((unsigned int)irq_c);
  mp_irq_entries = saved;
}

// A zero address refuses that IO-APIC alone: the others keep routing.
static void t_zero_ioapic_address(struct ktest *t) {
  cap_start();
  KT_EXPECT_EQ(t, ioapic_register(9, 0, 200, nullptr), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("WARNING: bogus zero IO-APIC address found in MPTABLE"));
  KT_EXPECT_FALSE(t, ioapic_support_is_off());
  KT_EXPECT_EQ(t, ioapic_count(), 1);
}

static void t_hot_ioapic(struct ktest *t) {
  // The boot IO-APIC again: its address is taken.
  cap_start();
  KT_EXPECT_EQ(t, acpi_register_ioapic(nullptr, 0xfec00000ull, 0), -EEXIST);
  // A base no MADT entry names: no ID.
  KT_EXPECT_EQ(t, acpi_register_ioapic(nullptr, 0xfec10000ull, 24), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("ACPI: failed to get IOAPIC ID."));
  KT_EXPECT_TRUE(t, acpi_ioapic_gsi_base_known(0));
  KT_EXPECT_FALSE(t, acpi_ioapic_gsi_base_known(24));
  KT_EXPECT_EQ(t, acpi_unregister_ioapic(nullptr, 24), -ENODEV);
  struct acpi_processor_flags flags = {1, 0};
  acpi_processor_power_init_bm_check(&flags, 0);
  KT_EXPECT_EQ(t, flags.bm_check, 1);
}

static const struct ktest_case apic_more_cases[] = {
    KTEST_CASE(t_eilvt_offset_range),
    KTEST_CASE(t_deadline_errata),
    KTEST_CASE(t_pci_source_lookup),
    KTEST_CASE(t_hot_ioapic),
    KTEST_CASE(t_zero_ioapic_address),
    KTEST_CASE(t_timer_interrupt_counts),
    KTEST_CASE(t_apic_exported),
};
KTEST_SUITE(apic_services, apic_more_cases);

static void t_pirq_words(struct ktest *t) {
  KT_EXPECT_EQ(t, ioapic_pirq_override(23), 5);
  KT_EXPECT_EQ(t, ioapic_pirq_override(22), 0);
  KT_EXPECT_EQ(t, ioapic_pirq_override(21), -1);
  KT_EXPECT_EQ(t, ioapic_pirq_override(15), -1);
}
// "show_lapic=" is the kernel's own word: it does not reach init's environment.
static void t_show_lapic_word(struct ktest *t) {
  for (const char *const *e = init_envp; *e; e++)
    if (!strncmp(*e, "show_lapic=", 11)) KT_FAIL(t, "init's environment holds \"%s\"", *e);
}

static const struct ktest_case pirq_cases[] = {KTEST_CASE(t_pirq_words), KTEST_CASE(t_show_lapic_word)};
KTEST_SUITE_CONFIGURED(apic_pirq, pirq_cases);
KTEST_CONFIG(apic_pirq, "pirq", "", "pirq=5,0 show_lapic=all");
