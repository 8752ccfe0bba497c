// Crash-dump information: the "crashkernel=" sizes, the information text and
// its note, and the per-processor register note.
#include "nolvo/crash_core.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/ptrace.h"

// Checks crash-dump support from both ends: the parsers that read sizes from the command line, and
// the memory a dump reader would later examine. Parser cases run from tables and compare the
// return code, the stored values and sometimes the captured log, while the note cases read raw
// words at fixed byte offsets, so a layout change shows up even if writer and headers agree. The
// cases work on live kernel state. The header address and the information text are saved and put
// back, but the register note of processor 0 keeps its test values and the crash region stays
// shrunk. The two region suites need opposite boots, one without a reservation and one with 64 MiB
// reserved.
static constexpr unsigned long long MiB = 1ull << 20;

static u32 word_at(const void *p, size_t off);

// Each row runs one of the three parsers over a whole command line. The size and base columns
// count only when ret is 0; on failing rows they are not compared.
static void t_crashkernel_words(struct ktest *t) {
  enum Form { PLAIN, HIGH, LOW };
  static const struct {
    const char *cmdline;
    // The range syntax chooses by this value. With "0-1G:32M,1G-2G:64M@16M", 1536 MiB lies in the
    // second range and gives 64 MiB at 16 MiB. With "1G-2G:64M" and 512 MiB no range matches,
    // which is still ret 0 but with size 0 and a message, so a zero return alone does not mean
    // there is something to reserve.
    unsigned long long ram;
    Form form;
    int ret;
    unsigned long long size, base;
    const char *message;  // null: none checked
  } cases[] = {
      {"crashkernel=64M", 512 * MiB, PLAIN, 0, 64 * MiB, 0, nullptr},
      {"crashkernel=64M@16M", 512 * MiB, PLAIN, 0, 64 * MiB, 16 * MiB, nullptr},
      {"quiet crashkernel=32M crashkernel=128M", 512 * MiB, PLAIN, 0, 128 * MiB, 0, nullptr},  // last wins
      {"crashkernel=32M crashkernel=256M,high", 512 * MiB, PLAIN, 0, 32 * MiB, 0, nullptr},  // ,high ignored
      {"crashkernel=32M crashkernel=256M,high", 512 * MiB, HIGH, 0, 256 * MiB, 0, nullptr},
      {"crashkernel=16M,low", 512 * MiB, LOW, 0, 16 * MiB, 0, nullptr},
      {"crashkernel=16M,lowx", 512 * MiB, LOW, -EINVAL, 0, 0, nullptr},  // not the suffix at the end
      {"crashkernel=x,high", 512 * MiB, HIGH, -EINVAL, 0, 0, "crashkernel: memory value expected"},
      {"crashkernel=64Mq", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: unrecognized char: q"},
      {"crashkernel=", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: memory value expected"},
      {"nocrashkernel=64M", 512 * MiB, PLAIN, -EINVAL, 0, 0, nullptr},
      {"root=/dev/sda", 512 * MiB, PLAIN, -EINVAL, 0, 0, nullptr},
      // Ranges: the one holding the RAM size chooses.
      {"crashkernel=0-256M:32M,256M-:64M", 512 * MiB, PLAIN, 0, 64 * MiB, 0, nullptr},
      {"crashkernel=0-256M:32M,256M-:64M", 128 * MiB, PLAIN, 0, 32 * MiB, 0, nullptr},
      {"crashkernel=0-1G:32M,1G-2G:64M@16M", 1536 * MiB, PLAIN, 0, 64 * MiB, 16 * MiB, nullptr},
      {"crashkernel=1G-2G:64M", 512 * MiB, PLAIN, 0, 0, 0, "crashkernel size resulted in zero bytes"},
      {"crashkernel=256M-256M:32M", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: end <= start"},
      {"crashkernel=256M:32M", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: '-' expected"},
      {"crashkernel=0-1G=32M:", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: ':' expected"},
      {"crashkernel=0-:1G", 512 * MiB, PLAIN, -EINVAL, 0, 0, "crashkernel: invalid size"},
      {"crashkernel=0-:32M@x", 512 * MiB, PLAIN, -EINVAL, 0, 0, "Memory value expected after '@'"},
  };
  for (const auto &c : cases) {
    // No row expects 1, so a parser that returns 0 without storing both results is caught, even
    // where the expected base is 0.
    unsigned long long size = 1, base = 1;
    // A new buffer for each row keeps a message from an earlier row from satisfying this row's
    // check.
    ktest_capture_buffer<1024> cap;
    cap.start();
    int ret = c.form == PLAIN  ? parse_crashkernel(c.cmdline, c.ram, &size, &base)
              : c.form == HIGH ? parse_crashkernel_high(c.cmdline, c.ram, &size, &base)
                               : parse_crashkernel_low(c.cmdline, c.ram, &size, &base);
    cap.stop();
    if (!KT_EXPECT_EQ(t, ret, c.ret)) KT_FAIL(t, "cmdline %s", c.cmdline);
    if (!c.ret) {
      KT_EXPECT_EQ(t, size, c.size);
      KT_EXPECT_EQ(t, base, c.base);
    }
    if (c.message && !KT_EXPECT_TRUE(t, cap.has(c.message))) KT_FAIL(t, "cmdline %s: %s", c.cmdline, cap.buf);
  }
}

// Reads four bytes in the processor's own byte order. The copy avoids any alignment or aliasing
// demand on p; the caller must keep off + 4 inside the block.
static u32 word_at(const void *p, size_t off) {
  u32 v;
  memcpy(&v, (const u8 *)p + off, 4);
  return v;
}

// The text built at boot: its first lines, the layout lines and their note.
static void t_vmcoreinfo_boot_text(struct ktest *t) {
  size_t len;
  const char *text = vmcoreinfo_text(&len);
  KT_ASSERT_GE(t, len, 100u);
  KT_EXPECT_MEMEQ(t, text, "OSRELEASE=", 10);
  // The leading newline ties a match to the start of a line, and a trailing one fixes the whole
  // value: "=40\n" would not accept 400.
  static const char *const lines[] = {
      "\nBUILD-ID=", "\nPAGESIZE=4096\n", "\nSIZE(page)=40\n", "\nOFFSET(page._refcount)=28\n",
      "\nLENGTH(free_area.free_list)=4\n", "\nNUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-129\n", "\nSYMBOL(prb)=",
  };
  for (const char *line : lines)
    if (!KT_EXPECT_TRUE(t, strnstr(text, line, len) != nullptr)) KT_FAIL(t, "missing %s", line);
  // The build identifier is 40 hex digits (a SHA-1).
  const char *id = strnstr(text, "BUILD-ID=", len);
  // "BUILD-ID=" is 9 characters, so the newline must stand 49 past its start. If the key is absent
  // this is skipped, as the loop above has already reported it.
  if (id) KT_EXPECT_EQ(t, (size_t)(strchr(id, '\n') - id), 9u + 40u);
  const u8 *note = (const u8 *)vmcoreinfo_note_block();
  // An ELF note starts with three 4-byte words: name size, content size and type. The name takes
  // 11 bytes padded to 12, so the text begins at 12 + 12 = 24.
  KT_EXPECT_EQ(t, word_at(note, 4), (u32)len);
  KT_EXPECT_MEMEQ(t, note + 24, text, len);

  // The keys stand in the order a dump reader is given them, the kernel
  // log's own lines between the two LENGTH lines.
  static const char *const keys[] = {
      "OSRELEASE=", "\nBUILD-ID=", "\nPAGESIZE=", "\nSYMBOL(init_uts_ns)=", "\nSYMBOL(node_online_map)=",
      "\nSYMBOL(swapper_pg_dir)=", "\nSYMBOL(_stext)=", "\nSYMBOL(vmap_area_list)=", "\nSYMBOL(mem_map)=",
      "\nSYMBOL(contig_page_data)=", "\nSIZE(page)=", "\nSIZE(pglist_data)=", "\nSIZE(zone)=",
      "\nSIZE(free_area)=", "\nSIZE(list_head)=", "\nSIZE(nodemask_t)=4\n", "\nOFFSET(page.flags)=",
      "\nOFFSET(page._refcount)=", "\nOFFSET(page.mapping)=", "\nOFFSET(page.lru)=", "\nOFFSET(page._mapcount)=",
      "\nOFFSET(page.private)=", "\nOFFSET(page.compound_dtor)=", "\nOFFSET(page.compound_order)=",
      "\nOFFSET(page.compound_head)=", "\nOFFSET(pglist_data.node_zones)=", "\nOFFSET(pglist_data.nr_zones)=",
      "\nOFFSET(pglist_data.node_mem_map)=", "\nOFFSET(pglist_data.node_start_pfn)=",
      "\nOFFSET(pglist_data.node_spanned_pages)=", "\nOFFSET(pglist_data.node_id)=", "\nOFFSET(zone.free_area)=",
      "\nOFFSET(zone.vm_stat)=", "\nOFFSET(zone.spanned_pages)=", "\nOFFSET(free_area.free_list)=",
      "\nOFFSET(list_head.next)=", "\nOFFSET(list_head.prev)=", "\nOFFSET(vmap_area.va_start)=",
      "\nOFFSET(vmap_area.list)=", "\nLENGTH(zone.free_area)=11\n", "\nSYMBOL(prb)=",
      "\nLENGTH(free_area.free_list)=4\n", "\nNUMBER(NR_FREE_PAGES)=", "\nNUMBER(PG_lru)=", "\nNUMBER(PG_private)=",
      "\nNUMBER(PG_swapcache)=", "\nNUMBER(PG_swapbacked)=", "\nNUMBER(PG_slab)=", "\nNUMBER(PG_head_mask)=",
      "\nNUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=",
  };
  // The search goes on from the last match rather than from the start, which is what turns a
  // presence check into an order check.
  const char *at = text;
  for (const char *key : keys) {
    const char *found = strnstr(at, key, len - (size_t)(at - text));
    if (!KT_EXPECT_TRUE(t, found != nullptr)) {
      KT_FAIL(t, "%s missing or out of order", key);
      break;
    }
    // Steps one character, not the key's length. Some keys end in "\n", and the next key begins
    // with that same newline; skipping the whole key would swallow it and make the next one look
    // missing.
    at = found + 1;
  }
  // The node mask a reader finds there has node 0 online.
  const char *nodes = strnstr(text, "SYMBOL(node_online_map)=", len);
  if (nodes) {
    // 24 is the length of "SYMBOL(node_online_map)="; the address after it is read as hex.
    unsigned long addr = simple_strtoul(nodes + 24, nullptr, 16);
    // Must be an assertion: the next line dereferences the number, so a value below the kernel's
    // addresses has to end the case first.
    KT_ASSERT_TRUE(t, addr >= 0xC0000000ul);
    KT_EXPECT_EQ(t, *(const unsigned long *)addr, 1ul);
  }
}

static void t_vmcoreinfo_text_and_note(struct ktest *t) {
  // Keep the boot text to put it back afterwards.
  static char saved[VMCOREINFO_BYTES + 1];
  size_t saved_len;
  const char *boot_text = vmcoreinfo_text(&saved_len);
  memcpy(saved, boot_text, saved_len);
  // The terminating zero lets the restore loop at the end walk the copy as a string; the extra
  // byte in the array is for it.
  saved[saved_len] = 0;
  vmcoreinfo_reset_for_test();
  vmcoreinfo_append("PAGESIZE=%ld\n", 4096l);
  vmcoreinfo_append("OSRELEASE=%s\n", "x");  // 12 bytes
  size_t len;
  const char *text = vmcoreinfo_text(&len);
  // 14 bytes for "PAGESIZE=4096\n" and 12 for the second line.
  KT_EXPECT_EQ(t, len, 26u);
  KT_EXPECT_MEMEQ(t, text, "PAGESIZE=4096\nOSRELEASE=x\n", 26);
  vmcoreinfo_note_update();
  const u8 *note = (const u8 *)vmcoreinfo_note_block();
  KT_EXPECT_EQ(t, word_at(note, 0), 11u);  // "VMCOREINFO" and its zero
  KT_EXPECT_EQ(t, word_at(note, 4), 26u);
  KT_EXPECT_EQ(t, word_at(note, 8), 0u);
  KT_EXPECT_MEMEQ(t, note + 12, "VMCOREINFO\0\0", 12);
  KT_EXPECT_MEMEQ(t, note + 24, text, 26);
  // The text is padded to 28, then the all-zero end note.
  for (size_t off = 24 + 28; off < 24 + 28 + 12; off += 4) KT_EXPECT_EQ(t, word_at(note, off), 0u);

  // A line is cut at 79 characters; the text stops at its page.
  vmcoreinfo_reset_for_test();
  char long_line[200];
  memset(long_line, 'a', sizeof(long_line) - 1);
  long_line[sizeof(long_line) - 1] = 0;
  vmcoreinfo_append("%s", long_line);
  vmcoreinfo_text(&len);
  KT_EXPECT_EQ(t, len, 79u);
  // With the first line this makes 61 * 79 = 4819 characters. In a page of 4096, 51 whole lines
  // take 4029, so the exact limit is reached only if the next line is cut to the 67 that remain.
  for (int i = 0; i < 60; i++) vmcoreinfo_append("%s", long_line);
  text = vmcoreinfo_text(&len);
  KT_EXPECT_EQ(t, len, (size_t)VMCOREINFO_BYTES);
  vmcoreinfo_note_update();
  note = (const u8 *)vmcoreinfo_note_block();
  KT_EXPECT_EQ(t, word_at(note, 4), (u32)VMCOREINFO_BYTES);
  // Even with the text at its limit, the last 12 bytes of the block must be left for the end note.
  KT_EXPECT_EQ(t, word_at(note, VMCOREINFO_NOTE_SIZE - 12), 0u);
  vmcoreinfo_reset_for_test();
  // Puts the boot text back line by line, because one append keeps at most 79 characters. The
  // precision in "%.*s" stops each copy after its newline, and a last line without one is taken to
  // its end.
  for (char *line = saved; *line;) {
    char *nl = strchr(line, '\n');
    size_t n = nl ? (size_t)(nl - line) + 1 : strlen(line);
    vmcoreinfo_append("%.*s", (int)n, line);
    line += n;
  }
  // The note still holds the filler text until this call brings it back in step with the restored
  // text.
  vmcoreinfo_note_update();
}

static void t_cpu_register_note(struct ktest *t) {
  struct saved_regs regs;
  u32 *w = (u32 *)&regs;
  // Seventeen distinct values, so a register stored in the wrong slot shows which word it came
  // from.
  for (u32 i = 0; i < 17; i++) w[i] = 0x100 + i;
  crash_save_cpu_note(&regs, 0);
  crash_save_cpu_note(&regs, CRASH_NOTE_CPUS);  // past the possible processors: ignored
  KT_EXPECT_TRUE(t, crash_notes_block(CRASH_NOTE_CPUS) == nullptr);
  const u8 *note = (const u8 *)crash_notes_block(0);
  KT_ASSERT_TRUE(t, note != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)note % 256, 0ul);
  KT_EXPECT_EQ(t, word_at(note, 0), 5u);  // "CORE" and its zero
  // The registers start at 72 and take 17 * 4 = 68 bytes, up to 140; one more word, checked below
  // to be zero, makes 144.
  KT_EXPECT_EQ(t, word_at(note, 4), 144u);
  KT_EXPECT_EQ(t, word_at(note, 8), 1u);
  KT_EXPECT_MEMEQ(t, note + 12, "CORE\0\0\0\0", 8);
  // 12 bytes of header plus "CORE" padded to 8.
  const u8 *status = note + 20;
  KT_EXPECT_EQ(t, (s32)word_at(status, 24), current_task->pid);
  static const struct {
    unsigned int index;
    // Slot 10 is expected as 0 although its input word is 0x10a: it is not filled from the saved
    // registers.
    u32 value;
  } regs_expected[] = {{0, 0x100}, {6, 0x106}, {10, 0}, {11, 0x10b}, {12, 0x10c}, {16, 0x110}};
  for (const auto &r : regs_expected) KT_EXPECT_EQ(t, word_at(status, 72 + 4 * r.index), r.value);
  KT_EXPECT_EQ(t, word_at(status, 140), 0u);
  for (size_t off = 20 + 144; off < CRASH_NOTES_BYTES; off += 4) KT_EXPECT_EQ(t, word_at(note, off), 0u);

  // A pushed selector's upper half is not part of it: each one is widened
  // from its 16 bits.
  for (u32 i = 0; i < 17; i++) w[i] = 0xdead0000 | (0x100 + i);
  // Overwrites the same note, so the status pointer taken above now sees the new values. Word 7
  // goes in as 0xdead0107 and must come out as 0x107, while word 11 keeps all of 0xdead010b.
  crash_save_cpu_note(&regs, 0);
  static const struct {
    unsigned int index;
    u32 value;
  } widened[] = {{0, 0xdead0100}, {6, 0xdead0106}, {7, 0x107}, {8, 0x108}, {9, 0x109}, {10, 0},
                 {11, 0xdead010b}, {12, 0xdead010c}, {13, 0x10d}, {14, 0xdead010e}, {15, 0xdead010f}, {16, 0x110}};
  for (const auto &r : widened)
    if (!KT_EXPECT_EQ(t, word_at(status, 72 + 4 * r.index), r.value)) KT_FAIL(t, "register %u", r.index);
}

static void t_elfcorehdr_word(struct ktest *t) {
  static const struct {
    const char *arg;
    int ret;
    unsigned long long addr, size;
  } cases[] = {
      {"0x1000000", 0, 0x1000000, 0},
      {"4K@16M", 0, 16 * MiB, 4096},
      {"", -EINVAL, ~0ull, 0},
      {"x", -EINVAL, ~0ull, 0},
      {"4K@", -EINVAL, ~0ull, 0},
  };
  // These are the kernel's live values, so they are kept and put back after the last parse.
  unsigned long long saved_addr = elfcorehdr_addr, saved_size = elfcorehdr_size;
  for (const auto &c : cases) {
    // Set again before each row so that no result carries over. Failing rows expect exactly these
    // two values afterwards: "4K@" must not leave 4096 behind as the size.
    elfcorehdr_addr = ~0ull;
    elfcorehdr_size = 0;
    if (!KT_EXPECT_EQ(t, elfcorehdr_parse(c.arg), c.ret)) KT_FAIL(t, "elfcorehdr=%s", c.arg);
    KT_EXPECT_EQ(t, elfcorehdr_addr, c.addr);
    KT_EXPECT_EQ(t, elfcorehdr_size, c.size);
  }
  KT_EXPECT_EQ(t, elfcorehdr_parse(nullptr), -EINVAL);
  elfcorehdr_addr = saved_addr;
  elfcorehdr_size = saved_size;
}

// A module finds the crash-dump state through the exported-symbol table.
static void t_exported_for_modules(struct ktest *t) {
  static const struct ktest_export names[] = {
      KTEST_EXPORT(elfcorehdr_addr), KTEST_EXPORT(paddr_vmcoreinfo_note), KTEST_EXPORT(kexec_crash_loaded)};
  ktest_expect_exported(t, names);
}

static const struct ktest_case crash_core_cases[] = {
    KTEST_CASE(t_elfcorehdr_word),
    KTEST_CASE(t_crashkernel_words),
    KTEST_CASE(t_vmcoreinfo_boot_text),
    KTEST_CASE(t_vmcoreinfo_text_and_note),
    KTEST_CASE(t_cpu_register_note),
    KTEST_CASE(t_exported_for_modules),
};
KTEST_SUITE(crash_core, crash_core_cases);

// ---- The crash region ------------------------------------------------------------------------------

#include "nolvo/ioport.h"
#include "nolvo/mmzone.h"

// Without "crashkernel=" nothing is reserved and only a shrink to 0 succeeds.
static void t_no_crash_region(struct ktest *t) {
  KT_EXPECT_EQ(t, crash_region_size(), 0u);
  KT_EXPECT_EQ(t, crash_region_shrink(0), 0);
  KT_EXPECT_EQ(t, crash_region_shrink(4096), -EINVAL);
  // No parent means the region was never put into the resource tree.
  KT_EXPECT_TRUE(t, crash_region.parent == nullptr);
}

static const struct ktest_case crash_region_none_cases[] = {KTEST_CASE(t_no_crash_region)};
KTEST_SUITE(crash_region_none, crash_region_none_cases);

// Booted with "crashkernel=64M": the region is reserved at a 16 MiB
// boundary, shown in the memory map, and shrinks page-wise back into RAM.
static void t_crash_region_reserved_and_shrunk(struct ktest *t) {
  // Must match the "crashkernel=64M" in the configuration at the end.
  constexpr unsigned long size = 64ul << 20;
  KT_ASSERT_EQ(t, crash_region_size(), (size_t)size);
  // Kept now because the address is needed again after the region has been shrunk to nothing.
  phys_addr_t start = crash_region.start;
  KT_EXPECT_EQ(t, start % (16ul << 20), 0u);
  KT_EXPECT_GE(t, start, (phys_addr_t)(16ul << 20));
  KT_EXPECT_TRUE(t, crash_region.parent != nullptr);
  KT_EXPECT_STREQ(t, crash_region.name, "Crash kernel");
  // The region's pages are not the page allocator's.
  KT_EXPECT_TRUE(t, PageReserved(pfn_to_page((unsigned long)(start >> PAGE_SHIFT))));

  // The order matters, since each row starts from the size the row before it left.
  static const struct {
    unsigned long new_size;
    int ret;
    size_t size_after;
  } steps[] = {
      {size + 4096, -EINVAL, size},          // growing is refused
      {size, 0, size},                       // the same size: nothing to do
      {48ul << 20, 0, 48ul << 20},           // 16 MiB back to RAM
      {(32ul << 20) + 1, 0, (32ul << 20) + 4096},  // rounded up to a page
      {0, 0, 0},                             // all of it: the region leaves the map
  };
  for (const auto &s : steps) {
    unsigned long before = totalram_pages();
    size_t old_size = crash_region_size();
    if (!KT_EXPECT_EQ(t, crash_region_shrink(s.new_size), s.ret)) KT_FAIL(t, "new size %lu", s.new_size);
    KT_EXPECT_EQ(t, crash_region_size(), s.size_after);
    // The RAM total must grow by exactly the pages given up: 0 for the first two rows, then 4096,
    // 4095 (the round-up keeps one page) and 8193, together the 16384 pages of 64 MiB.
    KT_EXPECT_EQ(t, totalram_pages() - before, (unsigned long)((old_size - s.size_after) >> PAGE_SHIFT));
  }
  KT_EXPECT_TRUE(t, crash_region.parent == nullptr);
  // The freed pages are ordinary memory again, shown as "System RAM".
  KT_EXPECT_FALSE(t, PageReserved(pfn_to_page((unsigned long)(start >> PAGE_SHIFT) + 1)));
  // Looks one level below the top entries of the memory map. A piece starting at the old first
  // page or at the page after it is accepted.
  struct resource *r = nullptr;
  for (struct resource *p = iomem_resource.child; p; p = p->sibling)
    for (struct resource *c = p->child; c; c = c->sibling)
      if (c->start == start + 4096 || c->start == start) r = c;
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_STREQ(t, r->name, "System RAM");
}

static const struct ktest_case crash_region_cases[] = {KTEST_CASE(t_crash_region_reserved_and_shrunk)};
// The case uses up the reservation, so it can pass only once per boot; a second run would stop at
// its first assertion.
KTEST_SUITE_CONFIGURED(crash_region, crash_region_cases);
KTEST_CONFIG(crash_region, "64M", "-m 256", "crashkernel=64M");
