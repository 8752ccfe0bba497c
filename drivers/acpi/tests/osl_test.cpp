// The ACPI OS services: semaphores, deferred calls, overrides, generic
// addresses, the fixed hardware blocks and the SCI, which the PM timer's
// overflow event raises as a level interrupt through the IO-APIC.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"

namespace {
char cap_buf[2048];
struct ktest_capture capture_rec;
void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *s) { return strstr(cap_buf, s) != nullptr; }

int deferred_runs;
void deferred_fn(void *ctx) { deferred_runs += *(int *)ctx; }
} // namespace

static void t_semaphores(struct ktest *t) {
  void *sem = nullptr;
  KT_ASSERT_EQ(t, acpi_os_create_semaphore(1, 1, &sem), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 2, 0xffff), AE_SUPPORT);
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 0, 0xffff), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(nullptr, 1, 0xffff), AE_BAD_PARAMETER);
  // 0xFFFF waits without a limit; the unit is there.
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, 0xffff), AE_OK);
  // None left: a 20 ms wait times out.
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, 20), AE_TIME);
  KT_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 1), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, 20), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 2), AE_SUPPORT);
  KT_EXPECT_EQ(t, acpi_os_delete_semaphore(sem), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
}

static void t_deferred_calls(struct ktest *t) {
  static int three = 3;
  deferred_runs = 0;
  KT_EXPECT_EQ(t, acpi_os_execute(ACPI_OSL_NOTIFY_HANDLER, deferred_fn, &three), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_execute(ACPI_OSL_GPE_HANDLER, deferred_fn, &three), AE_OK);
  acpi_os_wait_events_complete();
  KT_EXPECT_EQ(t, deferred_runs, 6);
  cap_start();
  KT_EXPECT_EQ(t, acpi_os_execute(5, deferred_fn, &three), AE_ERROR);
  KT_EXPECT_EQ(t, acpi_os_execute(ACPI_OSL_DEBUGGER_EXEC, deferred_fn, &three), AE_ERROR);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("Unsupported os_execute type 5."));
  KT_EXPECT_TRUE(t, cap_has("Call to kthread_create() failed."));
  acpi_os_wait_events_complete();
  KT_EXPECT_EQ(t, deferred_runs, 6);
}

static void t_overrides(struct ktest *t) {
  static const struct {
    const char *in, *out;
  } names[] = {
      {"\"Microsoft Windows NT\"", "Microsoft Windows NT"},
      {"L;inux", "L"},
      {"'Nolvo: 1'", "Nolvo: 1"},
  };
  for (const auto &c : names) {
    acpi_os_name_parse(c.in);
    KT_EXPECT_STREQ(t, acpi_os_name(), c.out);
  }
  struct acpi_predefined_names os = {"_OS_", 0, nullptr}, rev = {"_REV", 0, nullptr};
  const char *value = (const char *)1;
  cap_start();
  KT_EXPECT_EQ(t, acpi_os_predefined_override(&os, &value), AE_OK);
  cap_stop();
  KT_EXPECT_STREQ(t, value, "Nolvo: 1");
  KT_EXPECT_TRUE(t, cap_has("ACPI: Overriding _OS definition to 'Nolvo: 1'"));
  acpi_os_name_parse("");
  KT_EXPECT_EQ(t, acpi_os_predefined_override(&os, &value), AE_OK);
  KT_EXPECT_TRUE(t, value == nullptr);
  acpi_rev_override = true;
  KT_EXPECT_EQ(t, acpi_os_predefined_override(&rev, &value), AE_OK);
  KT_EXPECT_EQ(t, (unsigned long)value, 5ul);
  acpi_rev_override = false;
  KT_EXPECT_EQ(t, acpi_os_predefined_override(nullptr, &value), AE_BAD_PARAMETER);
  struct acpi_table_header *out = (struct acpi_table_header *)1;
  KT_EXPECT_EQ(t, acpi_os_table_override(&acpi_gbl_FADT.header, &out), AE_OK);
  KT_EXPECT_TRUE(t, out == nullptr);
  KT_EXPECT_EQ(t, acpi_os_get_line(nullptr, 0, nullptr), AE_ERROR);
}

static void t_generic_addresses(struct ktest *t) {
  // An I/O-space block is not mapped; a memory one is, and found again.
  KT_EXPECT_TRUE(t, acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1a_event_block) == nullptr);
  struct acpi_generic_address gas = {ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, 3, acpi_initial_tables[0].address};
  void *v = acpi_os_map_generic_address(&gas);
  KT_ASSERT_TRUE(t, v != nullptr);
  KT_EXPECT_TRUE(t, acpi_os_get_iomem(gas.address, 4) == v);
  acpi_os_unmap_generic_address(&gas);
  KT_EXPECT_TRUE(t, acpi_os_get_iomem(gas.address, 4) == v);
  acpi_os_unmap_generic_address(&gas);
  acpi_os_unmap_generic_address(&gas);
  KT_EXPECT_TRUE(t, acpi_os_get_iomem(gas.address, 4) == nullptr);
  gas.bit_width = 0;
  KT_EXPECT_TRUE(t, acpi_os_map_generic_address(&gas) == nullptr);
}

namespace {
bool kernel_page_mapped(const void *v) {
  unsigned int level;
  pte_t *pte = lookup_address((unsigned long)v, &level);
  return pte && pte_present(*pte);
}
} // namespace

// The last unmap takes the record off the list at once, but its mapping
// stays for readers that found it until a grace period has passed;
// acpi_release_memory waits for every release made so far.
static void t_mapping_release_after_grace_period(struct ktest *t) {
  const u64 hpet = 0xfed00000ull;  // QEMU's HPET: device memory, no record yet
  KT_ASSERT_TRUE(t, acpi_os_get_iomem(hpet, 8) == nullptr);
  volatile u32 *v = (volatile u32 *)acpi_os_map_memory(hpet, 8);
  KT_ASSERT_TRUE(t, v != nullptr);
  u64 caps = 0;
  // A read the record covers goes through its mapping.
  KT_EXPECT_EQ(t, acpi_os_read_memory(hpet, &caps, 32), AE_OK);
  KT_EXPECT_EQ(t, (u32)caps, v[0]);
  KT_EXPECT_EQ(t, (caps >> 16) & 0xffff, 0x8086ull);
  acpi_os_unmap_memory((void *)v, 8);
  KT_EXPECT_TRUE(t, acpi_os_get_iomem(hpet, 8) == nullptr);
  KT_EXPECT_TRUE(t, kernel_page_mapped((const void *)v));
  struct resource io = {0x600, 0x67f, "kt", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  struct resource mem = {(resource_size_t)hpet, (resource_size_t)hpet + 0x3ff, "kt", IORESOURCE_MEM, 0, nullptr,
                         nullptr, nullptr};
  KT_EXPECT_EQ(t, acpi_release_memory(nullptr, &io, 8), AE_TYPE);
  KT_EXPECT_EQ(t, acpi_release_memory(nullptr, &mem, 0), AE_BAD_PARAMETER);
  KT_EXPECT_EQ(t, acpi_release_memory(nullptr, &mem, 8), AE_OK);
  KT_EXPECT_FALSE(t, kernel_page_mapped((const void *)v));
  // With no record, a read maps the range for that access alone.
  caps = 0;
  KT_EXPECT_EQ(t, acpi_os_read_memory(hpet, &caps, 32), AE_OK);
  KT_EXPECT_EQ(t, (caps >> 16) & 0xffff, 0x8086ull);
  KT_EXPECT_TRUE(t, acpi_os_get_iomem(hpet, 8) == nullptr);
}

static void t_fixed_blocks_reserved(struct ktest *t) {
  // QEMU's PM timer at 0x608 (the FADT's block): taken by "ACPI PM_TMR",
  // even when the timer's rate check refused it as a clock source.
  KT_ASSERT_EQ(t, acpi_gbl_FADT.pm_timer_block, 0x608u);
  struct resource *r = request_region(0x608, 4, "kt");
  KT_EXPECT_TRUE(t, r == nullptr);
  if (r) release_region(0x608, 4);
  u64 value = 0;
  struct acpi_pci_id host = {0, 0, 0, 0};
  KT_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &value, 32), AE_OK);
  KT_EXPECT_EQ(t, value & 0xffff, 0x8086ull);
  KT_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &value, 24), AE_ERROR);
  KT_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, nullptr, 32), AE_BAD_PARAMETER);
}

namespace {
int sci_calls;
u16 pm1_evt;
u32 sci_handler(void *) {
  u16 sts = inw(pm1_evt);
  if (!(sts & 1)) return 0;
  sci_calls++;
  outw(1, pm1_evt);                    // clear the timer status
  outw(0, (u16)(pm1_evt + 2));        // and stop the event
  return 1;
}
} // namespace

static void t_sci(struct ktest *t) {
  u32 sci = acpi_gbl_FADT.sci_interrupt;
  KT_ASSERT_NE(t, sci, 0u);
  // The interpreter's handler steps aside while the case runs.
  bool interp = acpi_os_remove_interrupt_handler(sci, acpi_sci_dispatch) == AE_OK;
  KT_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci + 1, sci_handler, nullptr), AE_BAD_PARAMETER);
  KT_ASSERT_EQ(t, acpi_os_install_interrupt_handler(sci, sci_handler, nullptr), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci, sci_handler, nullptr), AE_ALREADY_ACQUIRED);
  // The SCI is level-triggered: the fast-EOI flow.
  struct irq_desc *desc = irq_to_desc(sci);
  KT_ASSERT_TRUE(t, desc && desc->action);
  KT_EXPECT_STREQ(t, desc->action->name, "acpi");
  KT_EXPECT_TRUE(t, desc->handle_irq == handle_fasteoi_irq);
  // The PM timer's overflow event: bit 23 of the counter flips every 2.34 s.
  pm1_evt = (u16)acpi_gbl_FADT.pm1a_event_block;
  sci_calls = 0;
  u32 handled = acpi_sci_handled;
  outw(1, pm1_evt);
  outw(1, (u16)(pm1_evt + 2));
  for (int i = 0; i < 600 && !READ_ONCE(sci_calls); i++) msleep(10);
  KT_EXPECT_EQ(t, sci_calls, 1);
  KT_EXPECT_EQ(t, acpi_sci_handled, handled + 1);
  KT_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci, sci_handler), AE_OK);
  KT_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci, sci_handler), AE_BAD_PARAMETER);
  if (interp) KT_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci, acpi_sci_dispatch, nullptr), AE_OK);
}

static const struct ktest_case acpi_osl_cases[] = {
    KTEST_CASE(t_semaphores),           KTEST_CASE(t_deferred_calls), KTEST_CASE(t_overrides),
    KTEST_CASE(t_generic_addresses),    KTEST_CASE(t_mapping_release_after_grace_period),    KTEST_CASE(t_fixed_blocks_reserved), KTEST_CASE(t_sci),
};
KTEST_SUITE(acpi_osl, acpi_osl_cases);
KTEST_CONFIG(acpi_osl, "q35", "-machine q35", "");
