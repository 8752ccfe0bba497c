// What the boot loader handed over and what the 32-bit entry built from it.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/startup.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"

extern "C" {
extern u32 early_page_dir[1024];
extern u32 early_fixmap_pt[1024];
extern const char _end[], __brk_base[], __brk_limit[];
extern const u8 early_idt_handler_array[32][9];
extern const u8 early_ignore_irq[];
extern u32 stack_canary_area[6];
extern gate_desc early_idt_table[256];
}

static void t_block_from_loader(struct ktest *t) {
  const struct boot_block &bp = boot_block;
  KT_EXPECT_EQ(t, bp.version, BOOT_PROTOCOL_VERSION);
  KT_EXPECT_EQ(t, bp.type_of_loader, BOOT_LOADER_TYPE_OTHER);
  KT_EXPECT_EQ(t, bp.hardware_subarch, 0u);
  KT_EXPECT_EQ(t, bp.sentinel, 0);
  KT_EXPECT_NE(t, bp.cmd_line_ptr, 0u);
  // The loader dropped the image path QEMU puts first.
  KT_EXPECT_TRUE(t, !strncmp(boot_cmdline, "earlyprintk=", 12));
  KT_EXPECT_TRUE(t, strstr(boot_cmdline, "ktest=") != nullptr);
  KT_EXPECT_LT(t, strnlen(boot_cmdline, BOOT_CMDLINE_SIZE), (size_t)BOOT_CMDLINE_SIZE);
  // The block and the command line lie clear of the kernel's range.
  KT_EXPECT_TRUE(t, bp.cmd_line_ptr + BOOT_CMDLINE_SIZE <= 0x1000000 ||
                        bp.cmd_line_ptr >= (u32)(unsigned long)_end - __PAGE_OFFSET);
  KT_EXPECT_EQ(t, bp.screen_info.orig_video_is_vga, VIDEO_TYPE_VGAC);
  KT_EXPECT_EQ(t, bp.screen_info.orig_video_cols, 80);
  KT_EXPECT_EQ(t, bp.screen_info.orig_video_lines, 25);
}

static void t_e820_from_loader(struct ktest *t) {
  const struct boot_block &bp = boot_block;
  KT_ASSERT_TRUE(t, bp.e820_entries > 0 && bp.e820_entries <= BP_E820_MAX);
  u64 kernel_start = 0x1000000, kernel_end = (unsigned long)_end - __PAGE_OFFSET, ram = 0;
  bool covers_kernel = false, covers_low = false;
  for (unsigned int i = 0; i < bp.e820_entries; i++) {
    const e820_entry &e = bp.e820_table[i];
    KT_EXPECT_NE(t, e.size, 0ull);
    if (e.type != E820_TYPE_RAM) continue;
    ram += e.size;
    if (e.addr <= kernel_start && e.addr + e.size >= kernel_end) covers_kernel = true;
    if (e.addr == 0) covers_low = true;
  }
  KT_EXPECT_TRUE(t, covers_kernel);
  KT_EXPECT_TRUE(t, covers_low);
  // The runner boots with 128 MiB; firmware keeps a little for itself.
  KT_EXPECT_GT(t, ram, 120ull << 20);
  KT_EXPECT_LE(t, ram, 128ull << 20);
}

static void t_sanitize_keeps_listed_ranges(struct ktest *t) {
  static struct boot_block bp;
  memset(&bp, 0xa5, sizeof(bp));
  sanitize_boot_block(&bp);
  const u8 *b = (const u8 *)&bp;
  static const struct { u16 off; u8 val; } probes[] = {
      {0x000, 0xa5}, {0x03f, 0xa5}, {0x054, 0}, {0x058, 0xa5}, {0x070, 0}, {0x0c0, 0},
      {0x1e8, 0xa5}, {0x1ec, 0xa5}, {0x1ed, 0}, {0x1ef, 0},    {0x1f1, 0xa5}, {0x228, 0xa5},
      {0x26b, 0xa5}, {0x26c, 0},    {0x290, 0xa5}, {0x2d0, 0xa5}, {0xccf, 0xa5}, {0xcd0, 0},
      {0xd00, 0xa5}, {0xeeb, 0xa5}, {0xeec, 0},    {0xfff, 0},
  };
  for (const auto &p : probes) {
    if (b[p.off] != p.val) KT_FAIL(t, "offset %#x holds %#x, expected %#x", p.off, b[p.off], p.val);
  }
  // A block whose sentinel is clear is left alone.
  memset(&bp, 0x11, sizeof(bp));
  bp.sentinel = 0;
  sanitize_boot_block(&bp);
  KT_EXPECT_EQ(t, ((const u8 *)&bp)[0x070], 0x11);
}

// What the 32-bit entry recorded about its early page tables (the tables
// themselves are replaced by the direct mapping during memory set-up).
static void t_early_page_tables(struct ktest *t) {
  unsigned long limit = early_mapped_pfn_limit << 12;
  unsigned long need = (unsigned long)_end - __PAGE_OFFSET;
  KT_EXPECT_GE(t, limit, need);
  KT_EXPECT_LT(t, limit, need + 0x800000ul + 0x400000ul);  // image end + margin, rounded to 4 MiB
  KT_EXPECT_EQ(t, limit & 0x3fffff, 0ul);
  unsigned int tables = limit >> 22;
  // The tables came from the start of the early-allocation area.
  KT_EXPECT_EQ(t, early_brk_end, (unsigned long)__brk_base + tables * 4096);
  KT_EXPECT_LE(t, early_brk_end, (unsigned long)__brk_limit);
  KT_EXPECT_EQ(t, read_cr0(), 0x80050033ul);
}

static void t_segments_and_gdt(struct ktest *t) {
  unsigned long cs, ss, ds, es, fs, gs;
  __asm__("mov %%cs, %0; mov %%ss, %1; mov %%ds, %2; mov %%es, %3; mov %%fs, %4; mov %%gs, %5"
          : "=r"(cs), "=r"(ss), "=r"(ds), "=r"(es), "=r"(fs), "=r"(gs));
  KT_EXPECT_EQ(t, cs & 0xffff, 0x60ul);
  KT_EXPECT_EQ(t, ss & 0xffff, 0x68ul);
  KT_EXPECT_EQ(t, ds & 0xffff, 0x7bul);
  KT_EXPECT_EQ(t, es & 0xffff, 0x7bul);
  KT_EXPECT_EQ(t, fs & 0xffff, 0ul);
  KT_EXPECT_EQ(t, gs & 0xffff, 0xe0ul);
  u64 d = gdt_page[GDT_ENTRY_STACK_CANARY];
  u32 base = (u32)((d >> 16) & 0xffffff) | (u32)((d >> 32) & 0xff000000);
  KT_EXPECT_EQ(t, base, (u32)(unsigned long)stack_canary_area);
  // The stack-protector segment reads the canary area.
  stack_canary_area[5] = 0x1234abcd;
  u32 v;
  __asm__ __volatile__("movl %%gs:0x14, %0" : "=r"(v));
  KT_EXPECT_EQ(t, v, 0x1234abcdu);
}

static void t_cpu_identity(struct ktest *t) {
  u32 a, b, c, d;
  KT_ASSERT_TRUE(t, boot_cpu_data.cpuid_level >= 0);
  cpuid(0, &a, &b, &c, &d);
  KT_EXPECT_EQ(t, (u32)boot_cpu_data.cpuid_level, a);
  char vendor[13];
  memcpy(vendor, &b, 4);
  memcpy(vendor + 4, &d, 4);
  memcpy(vendor + 8, &c, 4);
  vendor[12] = 0;
  KT_EXPECT_STREQ(t, boot_cpu_data.x86_vendor_id, vendor);
  cpuid(1, &a, &b, &c, &d);
  KT_EXPECT_EQ(t, boot_cpu_data.x86, (u8)((a >> 8) & 0xf));
  KT_EXPECT_EQ(t, boot_cpu_data.x86_model, (u8)((a >> 4) & 0xf));
  KT_EXPECT_EQ(t, boot_cpu_data.x86_stepping, (u8)(a & 0xf));
  // The Intel set-up takes PAT from family-6 models up to 0xE.
  u32 vendor_cleared = 0;
  if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model <= 0xe)
    vendor_cleared = 1u << (X86_FEATURE_PAT % 32);
  KT_EXPECT_EQ(t, boot_cpu_data.x86_capability[0], d & ~vendor_cleared);
}

// The early table, as installed before the trap set-up replaced it.
static void t_early_idt(struct ktest *t) {
  const gate_desc *idt = early_idt_table;
  for (int v = 0; v < 256; v++) {
    unsigned long off = idt[v].offset_low | ((unsigned long)idt[v].offset_high << 16);
    unsigned long want = v < 32 ? (unsigned long)early_idt_handler_array + 9 * v
                                : (unsigned long)early_ignore_irq;
    if (off != want || idt[v].segment != __KERNEL_CS || idt[v].type_attr != GATE_INTERRUPT) {
      KT_FAIL(t, "vector %d: gate %#lx sel %#x type %#x", v, off, idt[v].segment, idt[v].type_attr);
      break;
    }
  }
  // Stubs of vectors without a CPU error code push a dummy one first.
  KT_EXPECT_EQ(t, early_idt_handler_array[0][0], 0x6a);
  KT_EXPECT_EQ(t, early_idt_handler_array[0][2], 0x6a);
  KT_EXPECT_EQ(t, early_idt_handler_array[14][0], 0x6a);
  KT_EXPECT_EQ(t, early_idt_handler_array[14][1], 14);
  KT_EXPECT_EQ(t, early_idt_handler_array[14][2], 0xe9);
}

static const struct ktest_case boot_block_cases[] = {
    KTEST_CASE(t_block_from_loader),   KTEST_CASE(t_e820_from_loader),  KTEST_CASE(t_sanitize_keeps_listed_ranges),
    KTEST_CASE(t_early_page_tables),   KTEST_CASE(t_segments_and_gdt),  KTEST_CASE(t_cpu_identity),
    KTEST_CASE(t_early_idt),
};
KTEST_SUITE(boot_entry, boot_block_cases);

// Booted with a 20 MiB initial RAM disk, which QEMU places right above the
// loader and so across the kernel's range: the loader moved it above the
// kernel's early-allocation area intact.  Every word holds its offset
// XOR 0x5a5a5a5a.  It is no archive: "retain_initrd" keeps its memory
// after the failed unpacking.
static void t_initrd_moved_intact(struct ktest *t) {
  const struct boot_block &bp = boot_block;
  u32 kernel_end = (u32)(unsigned long)_end - __PAGE_OFFSET;
  KT_ASSERT_EQ(t, bp.ramdisk_size, 20u << 20);
  KT_EXPECT_GE(t, bp.ramdisk_image, kernel_end);
  KT_EXPECT_EQ(t, bp.ramdisk_image & 0xfff, 0u);
  // Check what the early mapping reaches of it.
  u32 mapped = (u32)(early_mapped_pfn_limit << 12);
  KT_ASSERT_LT(t, bp.ramdisk_image, mapped);
  const u32 *w = (const u32 *)(bp.ramdisk_image + __PAGE_OFFSET);
  u32 words = (mapped - bp.ramdisk_image) / 4;
  for (u32 i = 0; i < words; i++) {
    if (w[i] != ((i * 4) ^ 0x5a5a5a5au)) {
      KT_FAIL(t, "word %u holds %#x", i, w[i]);
      break;
    }
  }
}

static const struct ktest_case boot_initrd_cases[] = {KTEST_CASE(t_initrd_moved_intact)};
KTEST_SUITE_CONFIGURED(boot_initrd, boot_initrd_cases);
KTEST_CONFIG(boot_initrd, "20M", "-initrd @BUILD@/test-initrd-20M.img", "retain_initrd");
