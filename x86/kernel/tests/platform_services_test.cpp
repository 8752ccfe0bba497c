// Small platform services: the I/O delay kinds, the trimming of memory
// windows against the ROM area and the firmware map, and static-call
// trampolines.
#include "nolvo/kernel.h"
#include "nolvo/e820.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/rtc.h"
#include "nolvo/string.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/processor.h"

extern int io_delay_type;
void native_io_delay(void);
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);

extern "C" {
int kt_tramp_jmp(void);
int kt_tramp_nop(void);
int kt_target1(void);
int kt_target2(void);
}

// Trampolines in kernel text: one a jump, one starting with a no-operation.
__asm__(".pushsection .text, \"ax\"\n"
        ".p2align 4\n"
        ".globl kt_tramp_jmp, kt_tramp_nop, kt_target1, kt_target2\n"
        "kt_tramp_jmp: .byte 0xe9\n .long kt_target1 - (kt_tramp_jmp + 5)\n .byte 0x0f, 0xb9, 0xcc\n"
        "kt_tramp_nop: .byte 0x90, 0x90, 0x90, 0x90, 0x90\n .byte 0x0f, 0xb9, 0xcc\n"
        "kt_target1: movl $1, %eax\n ret\n"
        "kt_target2: movl $2, %eax\n ret\n"
        ".popsection\n");

static void t_io_delay_kinds(struct ktest *t) {
  int saved = io_delay_type;
  for (int kind = 0; kind <= 3; kind++) {
    io_delay_type = kind;
    native_io_delay();
  }
  io_delay_type = saved;
  KT_EXPECT_EQ(t, io_delay_type, saved);
}

static void t_trim_windows(struct ktest *t) {
  static const struct {
    resource_size_t start, end, want_start, want_end;  // want start > end: nothing left
  } rom_cases[] = {
      {0xffd00000u, 0xffefffffu, 0xffd00000u, 0xffdfffffu},
      {0xfff00000u, 0xffffffffu, 1, 0},
      {0xfe000000u, 0xfe0fffffu, 0xfe000000u, 0xfe0fffffu},
  };
  for (const auto &c : rom_cases) {
    struct resource w = {c.start, c.end, "kt", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    x86_resource_trim_reserved(&w);
    if (c.want_start > c.want_end)
      KT_EXPECT_GT(t, w.start, w.end);
    else {
      KT_EXPECT_EQ(t, w.start, c.want_start);
      KT_EXPECT_EQ(t, w.end, c.want_end);
    }
  }
  // Against the firmware map: QEMU's first RAM range starts at 0.
  const struct e820_entry *first = &e820_table_current->entries[0];
  KT_ASSERT_EQ(t, first->addr, 0ull);
  resource_size_t ram_end = (resource_size_t)(first->size - 1);
  struct resource inside = {0x1000, 0x2000, "kt", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  x86_resource_trim_reserved(&inside);
  KT_EXPECT_GT(t, inside.start, inside.end);
  // Starting inside the range: the part above is kept.
  struct resource across = {ram_end - 0xfff, ram_end + 0x10000, "kt", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  x86_resource_trim_reserved(&across);
  KT_EXPECT_GE(t, across.start, ram_end + 1);
  // I/O windows are left alone.
  struct resource io = {0x1000, 0x2000, "kt", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  x86_resource_trim_reserved(&io);
  KT_EXPECT_EQ(t, io.start, 0x1000u);
  KT_EXPECT_EQ(t, io.end, 0x2000u);
}

static void t_static_call_transform(struct ktest *t) {
  KT_EXPECT_EQ(t, kt_tramp_jmp(), 1);
  arch_static_call_transform(nullptr, (void *)kt_tramp_jmp, (void *)kt_target2, false);
  KT_EXPECT_EQ(t, kt_tramp_jmp(), 2);
  // An unexpected first byte: warned about once, rewritten all the same.
  static char buf[1024];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  arch_static_call_transform(nullptr, (void *)kt_tramp_nop, (void *)kt_target1, false);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "unexpected static_call insn opcode 0x90 at") != nullptr);
  KT_EXPECT_EQ(t, kt_tramp_nop(), 1);
  // No function: a return.
  arch_static_call_transform(nullptr, (void *)kt_tramp_jmp, nullptr, false);
  KT_EXPECT_TRUE(t, *(const u8 *)kt_tramp_jmp == 0xc3 || *(const u8 *)kt_tramp_jmp == 0xe9);
  // The trampoline mark makes the fix-up recognise it.
  KT_EXPECT_TRUE(t, static_call_trampoline_fixup((void *)kt_tramp_nop, 0xc3, nullptr));
  KT_EXPECT_FALSE(t, static_call_trampoline_fixup((void *)kt_target1, 0xc3, nullptr));
  // Put the first one back as it was.
  arch_static_call_transform(nullptr, (void *)kt_tramp_jmp, (void *)kt_target1, false);
  KT_EXPECT_EQ(t, kt_tramp_jmp(), 1);
}

// The flags register loaded back: the interrupt flag comes back with it.
// The services are offered to modules.
static void t_flags_and_exports(struct ktest *t) {
  unsigned long f = native_save_fl();
  local_irq_disable();
  KT_EXPECT_EQ(t, native_save_fl() & 0x200, 0ul);
  native_restore_fl(f | 0x200);
  KT_EXPECT_EQ(t, native_save_fl() & 0x200, 0x200ul);
  native_restore_fl(f);
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(native_io_delay), KTEST_EXPORT(cmos_lock),       KTEST_EXPORT(rtc_lock),
      KTEST_EXPORT(rtc_cmos_read),   KTEST_EXPORT(rtc_cmos_write),  KTEST_EXPORT(native_save_fl),
      KTEST_EXPORT(native_restore_fl), KTEST_EXPORT(arch_static_call_transform),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case platform_services_cases[] = {
    KTEST_CASE(t_flags_and_exports),
    KTEST_CASE(t_io_delay_kinds),
    KTEST_CASE(t_trim_windows),
    KTEST_CASE(t_static_call_transform),
};
KTEST_SUITE(platform_services, platform_services_cases);

static void t_io_delay_word(struct ktest *t) { KT_EXPECT_EQ(t, io_delay_type, 3); }
static const struct ktest_case io_delay_word_cases[] = {KTEST_CASE(t_io_delay_word)};
KTEST_SUITE_CONFIGURED(io_delay_word, io_delay_word_cases);
KTEST_CONFIG(io_delay_word, "none", "", "io_delay=none");
KTEST_CONFIG(io_delay_word, "board", "-smbios type=2,manufacturer=Quanta,product=30B7", "io_delay=none");

// A board that needs the 0xed port gets it at start-up; a kind the command
// line chose stays (io_delay_word's "board" configuration).
static void t_io_delay_board(struct ktest *t) { KT_EXPECT_EQ(t, io_delay_type, 1); }
static const struct ktest_case io_delay_board_cases[] = {KTEST_CASE(t_io_delay_board)};
KTEST_SUITE_CONFIGURED(io_delay_board, io_delay_board_cases);
KTEST_CONFIG(io_delay_board, "quanta", "-smbios type=2,manufacturer=Quanta,product=30B7", "");
