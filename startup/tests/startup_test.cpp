// The start-up sequence: the state it leaves, the command-line copies, the
// boot-configuration trailer and the first-program helpers.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/console.h"
#include "nolvo/init.h"
#include "nolvo/acpi.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/startup.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/processor.h"
#include "nolvo/irqdesc.h"
#include "../startup_internal.h"

extern int console_loglevel;

static void t_state_when_tests_run(struct ktest *t) {
  // Tests run after the init calls, before the start-up region is released.
  KT_EXPECT_EQ(t, (u32)system_state, (u32)SYSTEM_SCHEDULING);
  KT_EXPECT_FALSE(t, early_boot_irqs_off);
  KT_EXPECT_TRUE(t, static_key_initialized);
  KT_EXPECT_TRUE(t, native_save_fl() & 0x200);
  if (!ioapic_count()) {
    // The cascade line of the first 8259 is open.
    KT_EXPECT_EQ(t, inb(0x21) & 0x04, 0x00);
    // Of the second's lines only the PS/2 mouse line (12), the ACPI SCI
    // and the CMOS clock's line (8, once its driver holds it) may be open.
    u32 sci = acpi_disabled ? 0 : acpi_gbl_FADT.sci_interrupt;
    u8 sci_bit = sci >= 8 && sci < 16 ? (u8)(1u << (sci - 8)) : 0;
    struct irq_desc *rtc_line = irq_to_desc(8);
    u8 rtc_bit = rtc_line && rtc_line->action ? 0x01 : 0;
    KT_EXPECT_EQ(t, inb(0xa1) | 0x10 | sci_bit | rtc_bit, 0xff);
  } else {
    // The IO-APIC took the legacy lines; the 8259 delivers none.
    KT_EXPECT_EQ(t, inb(0x21) & 0x01, 0x01);
    KT_EXPECT_TRUE(t, x86_local_apic_in_use());
  }
  // The first task consumed the daemon's completion.
  KT_EXPECT_EQ(t, kthread_daemon_ready.done_count, 0u);
}

static void t_command_line_copies(struct ktest *t) {
  KT_ASSERT_TRUE(t, saved_cmdline != nullptr);
  KT_ASSERT_TRUE(t, parse_cmdline != nullptr);
  KT_EXPECT_TRUE(t, saved_cmdline != parse_cmdline);
  // The boot command line is whole in saved_cmdline: it still names the
  // suites that run now.
  KT_EXPECT_TRUE(t, strstr(saved_cmdline, "ktest=") != nullptr);
}

static void t_init_vectors(struct ktest *t) {
  KT_EXPECT_STREQ(t, init_argv[0], "init");
  KT_EXPECT_STREQ(t, init_envp[0], "HOME=/");
  KT_EXPECT_STREQ(t, init_envp[1], "TERM=nolvo");
  KT_EXPECT_TRUE(t, init_argv[INIT_VECTOR_SLOTS - 1] == nullptr);
  KT_EXPECT_TRUE(t, init_envp[INIT_VECTOR_SLOTS - 1] == nullptr);
}

// ---- boot-configuration trailer ------------------------------------------

namespace {
// A disk of `disk_len` bytes whose last part is a configuration of `config`
// bytes, the size word, a checksum word and the magic followed by `pad`
// bytes.  Returns the offset where the configuration starts.
unsigned long build_disk(u8 *disk, unsigned long disk_len, u32 config, u32 size_word, unsigned int pad) {
  memset(disk, 0xee, disk_len);
  unsigned long magic = disk_len - pad - 12;
  memcpy(disk + magic, "#BOOTCONFIG\n", 12);
  memcpy(disk + magic - 8, &size_word, 4);
  memset(disk + magic - 4, 0, 4);  // checksum: not read
  return magic - 8 - config;
}
u8 disk[256];
} // namespace

static void t_bootconfig_trailer(struct ktest *t) {
  const unsigned long start = (unsigned long)disk;
  for (unsigned int pad = 0; pad < 4; pad++) {
    unsigned long config_at = build_disk(disk, sizeof(disk), 40, 40, pad);
    KT_EXPECT_EQ(t, bootconfig_trailer_strip(start, start + sizeof(disk)), start + config_at);
  }
  // The magic 4 bytes before the end is not looked for.
  build_disk(disk, sizeof(disk), 40, 40, 4);
  KT_EXPECT_EQ(t, bootconfig_trailer_strip(start, start + sizeof(disk)), start + sizeof(disk));
  // A configuration that fills the disk exactly up to its start.
  unsigned long whole = sizeof(disk) - 12 - 8;
  build_disk(disk, sizeof(disk), whole, whole, 0);
  KT_EXPECT_EQ(t, bootconfig_trailer_strip(start, start + sizeof(disk)), start);
  // Sizes that reach below the disk's start leave the disk alone, also
  // ones that would wrap the address space.
  static const u32 too_big[] = {(u32)whole + 1, 0x7fffffffu, 0xfffffff0u};
  for (u32 size : too_big) {
    build_disk(disk, sizeof(disk), 0, size, 0);
    KT_EXPECT_EQ(t, bootconfig_trailer_strip(start, start + sizeof(disk)), start + sizeof(disk));
  }
  // No magic.
  memset(disk, 0, sizeof(disk));
  KT_EXPECT_EQ(t, bootconfig_trailer_strip(start, start + sizeof(disk)), start + sizeof(disk));
  // A disk holding the magic but too short for the size word before it is
  // left alone, and nothing before the disk is read.
  u8 *tiny = disk + 100;
  memcpy(tiny, "#BOOTCONFIG\n", 12);
  memset(disk + 92, 0x01, 8);  // would be read as a size if the guard failed
  KT_EXPECT_EQ(t, bootconfig_trailer_strip((unsigned long)tiny, (unsigned long)tiny + 12),
               (unsigned long)tiny + 12);
  KT_EXPECT_EQ(t, bootconfig_trailer_strip((unsigned long)tiny, (unsigned long)tiny + 5),
               (unsigned long)tiny + 5);
  KT_EXPECT_EQ(t, bootconfig_trailer_strip(0, 0), 0ul);
}

// ---- the first-program helpers -------------------------------------------

namespace {
char cap[1024];
struct ktest_capture capture;
} // namespace

// A program that does not exist (-2) is passed over without a message;
// run_init_program names it first and puts it into init_argv[0].
static void t_missing_program_is_quiet(struct ktest *t) {
  const char *old0 = init_argv[0];
  int old_level = console_loglevel;
  ktest_capture_begin(&capture, cap, sizeof(cap));
  console_loglevel = 8;
  int ret = try_init_program("/no/such/init");
  console_loglevel = old_level;
  ktest_capture_end(&capture);
  KT_EXPECT_EQ(t, ret, -ENOENT);
  KT_EXPECT_STREQ(t, init_argv[0], "/no/such/init");
  KT_EXPECT_TRUE(t, strstr(cap, "Run /no/such/init as init process\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap, "  with arguments:\n    /no/such/init\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap, "  with environment:\n    HOME=/\n    TERM=nolvo\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap, "Starting init") == nullptr);
  init_argv[0] = old0;
}

static const struct ktest_case startup_cases[] = {
    KTEST_CASE(t_state_when_tests_run),
    KTEST_CASE(t_command_line_copies),
    KTEST_CASE(t_init_vectors),
    KTEST_CASE(t_bootconfig_trailer),
    KTEST_CASE(t_missing_program_is_quiet),
};
KTEST_SUITE(startup, startup_cases);
KTEST_CONFIG(startup, "pic", "", "noapic");
