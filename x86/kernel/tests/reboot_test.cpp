// The restart's method order, "reboot=" values and the machine table's
// method choice, followed through a recording set of port operations.
#include "nolvo/kernel.h"
#include "nolvo/dmi.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/reboot.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/realmode.h"
#include "nolvo/x86/reboot_methods.h"
#include "nolvo/x86/x86_init.h"

namespace {

// What the methods did, in order: A ACPI reset, K a full round of ten
// keyboard-controller pulses, T triple fault, B BIOS jump, and each 0xcf9
// write as two hex digits.
char trace[128];
size_t trace_len;
int kbd_pulses;

void put(const char *s) {
  while (*s && trace_len + 1 < sizeof(trace)) trace[trace_len++] = *s++;
  trace[trace_len] = 0;
}

void rec_outb(u8 value, u16 port) {
  if (port == 0x64 && value == 0xfe && ++kbd_pulses == 10) {
    kbd_pulses = 0;
    put("K");
  } else if (port == 0xcf9) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x", value);
    put(hex);
  }
}
u8 rec_inb(u16 port) { return port == 0xcf9 ? 0xf0 : 0; }
void rec_udelay(unsigned long) {}
void rec_acpi(void) { put("A"); }
void rec_fixups(void) {}
void rec_triple(void) { put("T"); }
void rec_bios(void) { put("B"); }

const struct reboot_io recorder = {rec_outb, rec_inb, rec_udelay, rec_acpi, rec_fixups, rec_triple, rec_bios};

void t_method_order(struct ktest *t) {
  static const struct {
    char first;
    bool cf9_allowed, warm;
    int steps;
    const char *trace;
  } rows[] = {
      {'a', false, false, 8, "AKAKBTK"},  // ACPI, keyboard, ACPI again, keyboard, BIOS
      {'k', false, false, 5, "KBTK"},    // no second ACPI try after a keyboard start
      {'t', false, false, 4, "TKB"},
      {'q', false, false, 3, "TK"},       // 0xcf9 not known safe: skipped
      {'q', true, false, 2, "f2feT"},     // hard-reset request, then the cold code 0x0e
      {'p', false, false, 1, "f2fe"},     // 'p' forces 0xcf9
      {'p', false, true, 1, "f2f6"},      // a warm reboot uses 0x06
      {'e', false, false, 2, "B"},
  };
  for (const auto &r : rows) {
    trace_len = 0;
    trace[0] = 0;
    kbd_pulses = 0;
    struct reboot_walk w = {r.first, r.first, 0, r.cf9_allowed, r.warm};
    for (int i = 0; i < r.steps; i++) w.method = reboot_method_step(&w, &recorder);
    KT_EXPECT_STREQ(t, trace, r.trace);
  }
}

void t_reboot_words(struct ktest *t) {
  static const struct {
    const char *value;
    int kind, panic_mode;
    char method;
    bool forced;
    int cpu;
  } rows[] = {
      {"panic_w,c", REBOOT_COLD, REBOOT_WARM, 0, false, 0},
      {"k", REBOOT_COLD, -1, 'k', false, 0},
      {"pci", REBOOT_COLD, -1, 'p', false, 0},
      {"w,t,f", REBOOT_WARM, -1, 't', true, 0},
      {"soft", REBOOT_SOFT, -1, 0, false, 3},
      {"s0", REBOOT_COLD, -1, 0, false, 0},     // a processor number, not the soft mode
      {"smp7,h", REBOOT_HARD, -1, 0, false, 0},  // beyond the processors: reset to 0
      {"g,,b", REBOOT_GPIO, -1, 'b', false, 0},
      {"x,panic_zz", REBOOT_COLD, -1, 0, false, 0},
      {"panic_", REBOOT_COLD, -1, 0, false, 0},  // no letter: no method either
      {"panic_,w", REBOOT_WARM, -1, 0, false, 0},
  };
  int kind = reboot_kind, panic_mode = reboot_mode_after_panic, cpu = reboot_processor;
  char method = reboot_method_letter;
  bool forced = reboot_forced, defaults = reboot_defaults_apply;
  for (const auto &r : rows) {
    reboot_kind = REBOOT_COLD;
    reboot_mode_after_panic = -1;
    reboot_method_letter = 0;
    reboot_forced = false;
    reboot_processor = 3;
    reboot_defaults_apply = true;
    reboot_setup_parse(r.value);
    KT_EXPECT_EQ(t, reboot_kind, r.kind);
    KT_EXPECT_EQ(t, reboot_mode_after_panic, r.panic_mode);
    KT_EXPECT_EQ(t, reboot_method_letter, r.method);
    KT_EXPECT_EQ(t, reboot_forced, r.forced);
    KT_EXPECT_FALSE(t, reboot_defaults_apply);
    if (r.value[0] == 's') KT_EXPECT_EQ(t, reboot_processor, r.cpu);
  }
  reboot_kind = kind;
  reboot_mode_after_panic = panic_mode;
  reboot_processor = cpu;
  reboot_method_letter = method;
  reboot_forced = forced;
  reboot_defaults_apply = defaults;
}

// A matching machine-table row selects its method and names itself; a row
// that asks for the method already chosen says nothing.
void t_machine_table_choice(struct ktest *t) {
  const struct dmi_system_id *optiplex = nullptr, *macbook = nullptr, *acer = nullptr;
  for (const struct dmi_system_id *d = reboot_machine_table; d->ident; d++) {
    if (!strcmp(d->ident, "Dell OptiPlex 745") && d->matches[2].slot == DMI_BOARD_NAME) optiplex = d;
    if (!strcmp(d->ident, "Apple MacBook5")) macbook = d;
    if (!strcmp(d->ident, "Acer Aspire One A110")) acer = d;
  }
  KT_ASSERT_TRUE(t, optiplex && macbook && acer);
  char saved = restart_method;
  static char buf[512];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  restart_method = 'a';
  optiplex->callback(optiplex);
  KT_EXPECT_EQ(t, restart_method, 'b');
  optiplex->callback(optiplex);
  macbook->callback(macbook);
  KT_EXPECT_EQ(t, restart_method, 'p');
  acer->callback(acer);
  KT_EXPECT_EQ(t, restart_method, 'k');
  ktest_capture_end(&cap);
  restart_method = saved;
  KT_EXPECT_STREQ(t, buf,
                  "reboot: Dell OptiPlex 745 series board detected. Selecting BIOS-method for reboots.\n"
                  "reboot: Apple MacBook5 series board detected. Selecting PCI-method for reboots.\n"
                  "reboot: Acer Aspire One A110 series board detected. Selecting KBD-method for reboot.\n");
}

// The shutdown before a restart puts the interrupt controllers back in
// their boot mode.  It leaves the interrupt hardware quiet: the last case.
int boot_mode_restores;
void rec_boot_mode_restore(void) { boot_mode_restores++; }

void t_shutdown_restores_boot_irq_mode(struct ktest *t) {
  unsigned long flags = arch_local_irq_save();
  void (*saved)(void) = x86_ioapic_hooks.boot_irq_mode_restore;
  x86_ioapic_hooks.boot_irq_mode_restore = rec_boot_mode_restore;
  reboot_ops_shutdown();
  x86_ioapic_hooks.boot_irq_mode_restore = saved;
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, boot_mode_restores, 1);
}

// The BIOS method's trampoline: a page of its own below 1 MiB, kept from
// the page allocator, holding the trampoline with the restart routine's
// physical address in its header.
extern "C" const u8 realmode_trampoline_start[], realmode_trampoline_end[];

void t_real_mode_trampoline(struct ktest *t) {
  struct real_mode_header *h = real_mode_header;
  KT_ASSERT_TRUE(t, h != nullptr);
  unsigned long base = __pa(h);
  KT_EXPECT_EQ(t, base & (PAGE_SIZE - 1), 0ul);
  KT_EXPECT_TRUE(t, base + PAGE_SIZE <= 0x100000ul);
  KT_EXPECT_TRUE(t, PageReserved(virt_to_page(h)));
  size_t size = (size_t)(realmode_trampoline_end - realmode_trampoline_start);
  u32 offset = *(const u32 *)realmode_trampoline_start;
  KT_EXPECT_EQ(t, h->restart, (u32)(base + offset));
  KT_EXPECT_TRUE(t, offset > sizeof(*h) && offset < size);
  KT_EXPECT_EQ(t, memcmp((const u8 *)h + sizeof(*h), realmode_trampoline_start + sizeof(*h), size - sizeof(*h)), 0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_method_order),
    KTEST_CASE(t_reboot_words),
    KTEST_CASE(t_machine_table_choice),
    KTEST_CASE(t_real_mode_trampoline),
    KTEST_CASE(t_shutdown_restores_boot_irq_mode),
};

}  // namespace

KTEST_SUITE(reboot_methods, cases);
