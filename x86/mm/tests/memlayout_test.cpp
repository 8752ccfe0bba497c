// The memory layout the boot built, checked on the running machine: the
// memory-map and low/high memory lines against the E820 table, the direct
// mapping, fixmap slots and TLB flushing, address-space switching, the CPU
// entry area, write protection of kernel text, page attributes with large
// page splitting, ioremap and atomic maps.  Run under several memory sizes.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/path.h"
#include "nolvo/x86/kdebugfs.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "nolvo/cmdline.h"
#include "nolvo/gfp.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"
#include "nolvo/x86/vmalloc_early.h"

namespace {

// ---- the kernel log -------------------------------------------------------------

char rec_text[1024];

// True when some record of the log reads exactly `line`.
bool log_has(const char *line) {
  struct printk_info info;
  struct prb_record r = {&info, rec_text, sizeof(rec_text)};
  for (u64 seq = 0; prb_read_record(prb, seq, &r); seq = info.seq + 1) {
    unsigned int n = min((unsigned int)info.text_len, (unsigned int)sizeof(rec_text) - 1);
    rec_text[n] = '\0';
    if (!strcmp(rec_text, line)) return true;
  }
  return false;
}

void expect_log(struct ktest *t, const char *line) {
  if (!log_has(line)) KT_FAIL(t, "no log line \"%s\"", line);
}

// The value of a size word of the command line, or 0.
unsigned long long cmdline_size(const char *key) {
  const char *p = strstr(saved_cmdline, key);
  if (!p) return 0;
  return memparse(p + strlen(key), nullptr);
}

char cap_log[4096];
struct ktest_capture cap;

__page_aligned_bss u8 buf_a[4096];
__page_aligned_bss u8 buf_b[4096];

} // namespace

// ---- memory-map and low/high memory lines ---------------------------------------

static void t_memory_map_lines(struct ktest *t) {
  char line[160], name[32];
  expect_log(t, "BIOS-provided physical RAM map:");
  for (u32 i = 0; i < e820_table_raw->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_raw->entries[i];
    e820_type_name(e->type, name, sizeof(name));
    snprintf(line, sizeof(line), "BIOS-e820: [mem %#018llx-%#018llx] %s", (unsigned long long)e->addr,
             (unsigned long long)(e->addr + e->size - 1), name);
    expect_log(t, line);
  }
  // The raw table is the firmware's, in order and without overlaps.
  for (u32 i = 0; i + 1 < e820_table_raw->nr_entries; i++)
    KT_EXPECT_LE(t, e820_table_raw->entries[i].addr + e820_table_raw->entries[i].size,
                 e820_table_raw->entries[i + 1].addr);

  // Expected split, from the current table and the set-up words.
  unsigned long last = __e820__last_ram_pfn(e820_table_current);
  snprintf(line, sizeof(line), "last_pfn = %#lx max_arch_pfn = %#lx", last, 0x100000ul);
  expect_log(t, line);
  // A "vmalloc=" that would leave less than 64 MiB of low memory is refused.
  unsigned long long vm = cmdline_size("vmalloc=");
  unsigned long reserve = 128ul << 20;
  if (vm && vm + (8ul << 20) <= 0xff3fe000ul - 0xc0000000ul - (64ul << 20))
    reserve = (unsigned long)vm + (8ul << 20);
  if (vm && reserve == 128ul << 20) {
    snprintf(line, sizeof(line), "vmalloc size (%lluMB) results in <64MB lowmem, ignoring it!", vm >> 20);
    expect_log(t, line);
  }
  unsigned long maxmem = (0xff3fe000ul - 0xc0000000ul - reserve) >> 12;
  unsigned long request = (unsigned long)(cmdline_size("highmem=") >> 12);
  unsigned long low, high_end;
  if (last > maxmem) {
    low = maxmem;
    high_end = (request && maxmem + request < last) ? maxmem + request : last;
    if (high_end > 0x100000) high_end = 0x100000;
  } else if (request && request < last && last - request >= 0x4000) {
    low = last - request;
    high_end = last;
  } else {
    low = last;
    high_end = last;
  }
  KT_EXPECT_EQ(t, max_low_pfn, low);
  KT_EXPECT_EQ(t, highstart_pfn, low < high_end ? low : high_end);
  KT_EXPECT_EQ(t, highend_pfn, high_end);
  KT_EXPECT_EQ(t, (unsigned long)high_memory, __PAGE_OFFSET + (highstart_pfn << 12));
  snprintf(line, sizeof(line), "%ldMB HIGHMEM available.", (long)((high_end - min(low, high_end)) >> 8));
  expect_log(t, line);
  snprintf(line, sizeof(line), "%ldMB LOWMEM available.", (long)(low >> 8));
  expect_log(t, line);
  snprintf(line, sizeof(line), "  low ram: 0 - %08lx", low << 12);
  expect_log(t, line);
  snprintf(line, sizeof(line), "  mapped low ram: 0 - %08lx", max_pfn_mapped << 12);
  expect_log(t, line);
  KT_EXPECT_LE(t, max_pfn_mapped, low);

  unsigned long gs, gz;
  e820__find_pci_gap(e820_table_current, &gs, &gz);
  snprintf(line, sizeof(line), "[mem %#010lx-%#010lx] available for PCI devices", gs, gs + gz - 1);
  expect_log(t, line);
}

// ---- the direct mapping ----------------------------------------------------------

static void t_direct_mapping(struct ktest *t) {
  bool pse = boot_cpu_has(X86_FEATURE_PSE), pge = boot_cpu_has(X86_FEATURE_PGE);
  unsigned int large = 0, bad = 0;
  const struct memblock_region *r;
  for_each_mem_region(r) {
    unsigned long start = r->base, end = min((unsigned long)(r->base + r->size), max_low_pfn << 12);
    for (unsigned long p = start; p < end; p += 0x100000) {
      unsigned long va = __PAGE_OFFSET + p;
      // The interrupt table's page is read-only on purpose; where the image
      // puts it on a probed address, it is no fault.
      if ((va & PAGE_MASK) == ((unsigned long)idt_table & PAGE_MASK)) continue;
      unsigned int level;
      pte_t *pte = lookup_address(va, &level);
      if (!pte || !(*pte & _PAGE_PRESENT) || !(*pte & _PAGE_RW) || (*pte & _PAGE_USER)) {
        if (bad++ < 4) KT_FAIL(t, "phys %#lx: entry %#x level %u", p, pte ? *pte : 0, level);
        continue;
      }
      if (slow_virt_to_phys((void *)va) != p && bad++ < 4) KT_FAIL(t, "phys %#lx translates wrong", p);
      if (level == PG_LEVEL_4M) {
        large++;
        if (!pse) KT_FAIL(t, "a 4 MiB page without PSE");
        KT_EXPECT_EQ(t, (*pte & PDE_LARGE_FRAME_MASK), (u32)(p & PGDIR_MASK));
        if (pge) KT_EXPECT_TRUE(t, *pte & _PAGE_GLOBAL);
      } else if (pge && (*pte & _PAGE_GLOBAL) == 0 && p >= 0x100000) {
        if (bad++ < 4) KT_FAIL(t, "phys %#lx: not global", p);
      }
    }
  }
  KT_EXPECT_EQ(t, bad, 0u);
  if (pse && max_low_pfn > 0x2000) KT_EXPECT_GT(t, large, 0u);
  // The first 4 MiB uses small pages; beyond low memory nothing is mapped.
  unsigned int level;
  lookup_address(__PAGE_OFFSET, &level);
  KT_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
  pte_t *beyond = lookup_address((unsigned long)high_memory, &level);
  KT_EXPECT_TRUE(t, !beyond || !(*beyond & _PAGE_PRESENT));
  // The mapped-frame list covers low RAM from 1 MiB.
  KT_EXPECT_TRUE(t, x86_direct_map_covers(0, 0x9f));
  KT_EXPECT_TRUE(t, x86_direct_map_covers(0x100, max_low_pfn_mapped));
  KT_EXPECT_FALSE(t, x86_direct_map_covers(0x100, max_low_pfn_mapped + 1));
  // The statistics lines.
  char buf[128], want[128];
  x86_meminfo_direct_map_format(buf, sizeof(buf));
  snprintf(want, sizeof(want), "DirectMap4k:    %8lu kB\nDirectMap4M:    %8lu kB\n",
           direct_pages_count[PG_LEVEL_4K] * 4, direct_pages_count[PG_LEVEL_4M] * 4096);
  KT_EXPECT_STREQ(t, buf, want);
  // The kernel's own address space uses the reference directory.
  KT_EXPECT_EQ(t, read_cr3() & PTE_FRAME_MASK, __pa(swapper_pg_dir));
  KT_EXPECT_EQ(t, (unsigned long)init_mm.pgd, (unsigned long)swapper_pg_dir);
}

// ---- fixmap slots and TLB flushing ---------------------------------------------------

static void read_word(void *p) { (void)READ_ONCE(*(volatile u32 *)p); }

static void t_fixmap_remap_flushes(struct ktest *t) {
  memset(buf_a, 0xa5, sizeof(buf_a));
  memset(buf_b, 0x5a, sizeof(buf_b));
  volatile u32 *slot = (volatile u32 *)fix_to_virt(FIX_WP_TEST);
  unsigned long singles = tlb_counts.single_kernel;
  x86_fixmap_map(FIX_WP_TEST, __pa(buf_a), PAGE_KERNEL);
  KT_EXPECT_EQ(t, *slot, 0xa5a5a5a5u);
  // Changing the mapping flushes the old translation: the new frame shows.
  x86_fixmap_map(FIX_WP_TEST, __pa(buf_b), PAGE_KERNEL);
  KT_EXPECT_EQ(t, *slot, 0x5a5a5a5au);
  // A write through the slot lands in the frame.
  *slot = 0x12345678;
  KT_EXPECT_EQ(t, *(u32 *)buf_b, 0x12345678u);
  x86_fixmap_clear(FIX_WP_TEST);
  KT_EXPECT_GE(t, tlb_counts.single_kernel, singles + 3);
  unsigned int level;
  pte_t *pte = lookup_address((unsigned long)slot, &level);
  KT_ASSERT_TRUE(t, pte != nullptr);
  KT_EXPECT_EQ(t, *pte, 0u);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(14, read_word, (void *)slot, &info));
  KT_EXPECT_EQ(t, info.cr2, (unsigned long)slot);
}

// The counters are shared with the rest of the kernel: each flush is counted
// with interrupts off, so a timer or thread that flushes meanwhile (more
// likely when a loaded host slows the guest) cannot add to the figures.
// The ceiling's debug file: private to its owner, read and written as text.
static void t_tlb_ceiling_file(struct ktest *t) {
  ktest_user_window win(t, 0x30000000);
  KT_ASSERT_TRUE(t, (bool)win);
  struct dentry *d = debugfs_lookup("tlb_single_page_flush_ceiling", arch_debugfs_dir);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_EQ(t, d_inode(d)->i_mode & 07777, 0600);
  struct path p = {debugfs_internal_mount(), d};
  struct file *file = dentry_open(&p, O_RDWR, current_cred());
  dput(d);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  unsigned long saved = tlb_single_page_flush_ceiling;
  char *text = &win.obj<char>(0);
  memcpy(text, "0x28\n", 5);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, file->f_op->write(file, (const char *)win.user(0), 5, &pos), 5);
  KT_EXPECT_EQ(t, tlb_single_page_flush_ceiling, 40ul);
  memcpy(text, "-3", 2);
  KT_EXPECT_EQ(t, file->f_op->write(file, (const char *)win.user(0), 2, &pos), -EINVAL);
  pos = 0;
  KT_EXPECT_EQ(t, file->f_op->read(file, (char *)win.user(0), 100, &pos), 3);
  KT_EXPECT_MEMEQ(t, text, "40\n", 3);
  KT_EXPECT_EQ(t, file->f_op->read(file, (char *)win.user(0), 100, &pos), 0);
  tlb_single_page_flush_ceiling = saved;
  __fput_sync(file);
}

static void t_kernel_range_flush_ceiling(struct ktest *t) {
  KT_ASSERT_EQ(t, tlb_single_page_flush_ceiling, 33ul);
  unsigned long start = (unsigned long)buf_a;
  static const struct {
    unsigned long end_pages;  // 0: the whole space
    unsigned long singles, fulls;
  } rows[] = {{33, 33, 0}, {34, 0, 1}, {0, 0, 1}};
  for (const auto &r : rows) {
    unsigned long flags = arch_local_irq_save();
    struct tlb_flush_counts before = tlb_counts;
    x86_flush_kernel_tlb_range(start, r.end_pages ? start + r.end_pages * 4096 : TLB_FLUSH_ALL);
    struct tlb_flush_counts after = tlb_counts;
    arch_local_irq_restore(flags);
    if (r.end_pages) KT_EXPECT_EQ(t, after.single_kernel - before.single_kernel, r.singles);
    KT_EXPECT_EQ(t, after.full_global + after.full_local, before.full_global + before.full_local + r.fulls);
  }
}

// ---- address spaces ----------------------------------------------------------------

namespace {
struct mm_struct test_mm = {RWSEM_INITIALIZER(test_mm.mmap_lock), nullptr};
}

static void t_address_space_switch(struct ktest *t) {
  KT_ASSERT_TRUE(t, mem_map != nullptr);
  pgd_t *pgd = x86_page_directory_alloc(&test_mm);
  KT_ASSERT_TRUE(t, pgd != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)test_mm.pgd, (unsigned long)pgd);
  KT_EXPECT_MEMEQ(t, pgd + KERNEL_PGD_BOUNDARY, swapper_pg_dir + KERNEL_PGD_BOUNDARY, KERNEL_PGD_PTRS * 4);
  KT_EXPECT_EQ(t, pgd[0], 0u);
  KT_EXPECT_EQ(t, (unsigned long)x86_page_directory_first(), (unsigned long)pgd);
  x86_init_new_context(&test_mm);
  struct x86_mm_context *ctx = x86_mm_context_of(&test_mm);

  unsigned long f = native_save_fl();
  local_irq_disable();
  struct tlb_flush_counts c0 = tlb_counts;
  x86_switch_address_space(&init_mm, &test_mm, nullptr);
  KT_EXPECT_EQ(t, read_cr3(), __pa(pgd));   // no PCID: ASID 0
  KT_EXPECT_EQ(t, tlb_counts.full_local, c0.full_local + 1);
  KT_EXPECT_EQ(t, ctx->cpu_mask & 1, 1ul);
  KT_EXPECT_TRUE(t, cpu_tlbstate.loaded_mm == &test_mm);

  // Lazy and back with nothing flushed meanwhile: no reload.
  x86_tlb_enter_lazy_mode(&test_mm, nullptr);
  KT_EXPECT_TRUE(t, cpu_tlbstate.is_lazy);
  c0 = tlb_counts;
  x86_switch_address_space(&test_mm, &test_mm, nullptr);
  KT_EXPECT_EQ(t, tlb_counts.full_local, c0.full_local);
  KT_EXPECT_FALSE(t, cpu_tlbstate.is_lazy);

  // Ranges up to the ceiling go page by page, larger ones whole.
  unsigned long ua = 0x08048000;
  c0 = tlb_counts;
  x86_flush_tlb_address_range(&test_mm, ua, ua + 33 * 4096, 12, false);
  KT_EXPECT_EQ(t, tlb_counts.single_user - c0.single_user, 33ul);
  c0 = tlb_counts;
  x86_flush_tlb_address_range(&test_mm, ua, ua + 34 * 4096, 12, false);
  KT_EXPECT_EQ(t, tlb_counts.single_user, c0.single_user);
  KT_EXPECT_EQ(t, tlb_counts.full_local, c0.full_local + 1);
  // The ceiling file: 34 makes 34 pages go singly; bad values are refused.
  KT_EXPECT_EQ(t, tlb_ceiling_store("34", 2), 2);
  c0 = tlb_counts;
  x86_flush_tlb_address_range(&test_mm, ua, ua + 34 * 4096, 12, false);
  KT_EXPECT_EQ(t, tlb_counts.single_user - c0.single_user, 34ul);
  KT_EXPECT_EQ(t, tlb_ceiling_store("-1", 2), -EINVAL);
  KT_EXPECT_EQ(t, tlb_ceiling_store("abc", 3), -EINVAL);
  KT_EXPECT_EQ(t, tlb_ceiling_write((const char *)0x10, 2), -EFAULT);
  KT_EXPECT_EQ(t, tlb_ceiling_store("0x21\n", 5), 5);
  KT_EXPECT_EQ(t, tlb_single_page_flush_ceiling, 33ul);
  char rb[8];
  loff_t pos = 0;
  KT_EXPECT_EQ(t, tlb_ceiling_read(rb, sizeof(rb), &pos), 3);
  KT_EXPECT_MEMEQ(t, rb, "33\n", 3);
  KT_EXPECT_EQ(t, tlb_ceiling_read(rb, sizeof(rb), &pos), 0);

  // A flush request while a kernel thread borrows the space: the processor
  // goes to the kernel's own address space instead.
  x86_tlb_enter_lazy_mode(&test_mm, nullptr);
  x86_flush_tlb_address_range(&test_mm, ua, ua + 4096, 12, false);
  KT_EXPECT_TRUE(t, cpu_tlbstate.loaded_mm == &init_mm);
  KT_EXPECT_EQ(t, read_cr3(), __pa(swapper_pg_dir));
  KT_EXPECT_EQ(t, ctx->cpu_mask & 1, 0ul);
  // A space that is not loaded is not flushed, but its generation moves.
  u64 gen = (u64)atomic64_read(&ctx->tlb_gen);
  c0 = tlb_counts;
  x86_flush_tlb_address_range(&test_mm, ua, ua + 4096, 12, false);
  KT_EXPECT_EQ(t, (u64)atomic64_read(&ctx->tlb_gen), gen + 1);
  KT_EXPECT_EQ(t, tlb_counts.single_user, c0.single_user);
  if (f & 0x200) local_irq_enable();

  x86_page_directory_free(&test_mm, pgd);
  KT_EXPECT_TRUE(t, x86_page_directory_first() != pgd);
}

// With identifiers, seven spaces in turn reuse one, which is then flushed;
// a space whose slot is current keeps its translations.
static void t_asid_choice(struct ktest *t) {
  static struct mm_struct spaces[7];
  struct tlb_cpu_state saved = cpu_tlbstate;
  bool saved_pcid = tlb_use_pcid;
  tlb_use_pcid = true;
  for (auto &m : spaces) x86_init_new_context(&m);
  static const u16 want[7] = {1, 2, 3, 4, 5, 0, 1};
  for (int i = 0; i < 7; i++) {
    u16 asid;
    bool flush;
    u64 gen = (u64)atomic64_read(&x86_mm_context_of(&spaces[i])->tlb_gen);
    x86_choose_new_asid(&spaces[i], gen, &asid, &flush);
    KT_EXPECT_EQ(t, asid, want[i]);
    KT_EXPECT_TRUE(t, flush);
    cpu_tlbstate.ctxs[asid] = {x86_mm_context_of(&spaces[i])->ctx_id, gen};
    cpu_tlbstate.loaded_mm_asid = asid;
  }
  u16 asid;
  bool flush;
  x86_choose_new_asid(&spaces[2], 0, &asid, &flush);
  KT_EXPECT_EQ(t, asid, 3);
  KT_EXPECT_FALSE(t, flush);
  // The first space lost its identifier to the seventh.
  x86_choose_new_asid(&spaces[0], 0, &asid, &flush);
  KT_EXPECT_TRUE(t, flush);
  KT_EXPECT_EQ(t, x86_build_cr3(swapper_pg_dir, 4), __pa(swapper_pg_dir) + 5);
  tlb_use_pcid = saved_pcid;
  cpu_tlbstate = saved;
  KT_EXPECT_EQ(t, x86_build_cr3(swapper_pg_dir, 4), __pa(swapper_pg_dir));
}

// ---- the CPU entry area -------------------------------------------------------------

extern "C" u8 doublefault_stack_page_base[];

static pte_t cea_entry(unsigned long va) {
  unsigned int level;
  pte_t *pte = lookup_address(va, &level);
  return (pte && level == PG_LEVEL_4K) ? *pte : 0;
}

static void t_cpu_entry_area(struct ktest *t) {
  struct cpu_entry_area_view v;
  get_cpu_entry_area(0, &v);
  KT_EXPECT_EQ(t, v.gdt, 0xffc01000ul);
  KT_EXPECT_EQ(t, v.tss, 0xffc06000ul);
  u32 g = boot_cpu_has(X86_FEATURE_PGE) ? _PAGE_GLOBAL : 0;
  pte_t idt = cea_entry(cpu_entry_area_idt());
  KT_EXPECT_EQ(t, idt & PTE_FRAME_MASK, (u32)__pa(idt_table));
  KT_EXPECT_EQ(t, idt & 0xfff, (u32)(PAGE_KERNEL_RO & ~_PAGE_GLOBAL) | g);
  KT_EXPECT_EQ(t, cea_entry(v.gdt) & PTE_FRAME_MASK, (u32)__pa(gdt_page));
  KT_EXPECT_EQ(t, cea_entry(v.entry_stack) & PTE_FRAME_MASK, (u32)__pa(cpu_entry_stack_page));
  KT_EXPECT_EQ(t, cea_entry(v.entry_stack) & 0xfff, (u32)(PAGE_KERNEL & ~_PAGE_GLOBAL) | g);
  for (unsigned int i = 0; i < 5; i++)
    KT_EXPECT_EQ(t, cea_entry(v.tss + i * 4096) & PTE_FRAME_MASK, (u32)__pa(&cpu_tss_rw) + i * 4096);
  // The guards between the pieces stay unmapped.
  KT_EXPECT_EQ(t, cea_entry(v.gdt + 0x1000), 0u);
  KT_EXPECT_EQ(t, cea_entry(v.entry_stack + 0x1000), 0u);
  // The double-fault stack; on Intel the debug store, and its buffers not present.
  KT_EXPECT_EQ(t, cea_entry(v.doublefault_stack) & PTE_FRAME_MASK, (u32)__pa(doublefault_stack_page_base));
  if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
    KT_EXPECT_EQ(t, cea_entry(v.debug_store) & PTE_FRAME_MASK, (u32)__pa(cpu_debug_store));
    KT_EXPECT_EQ(t, cea_entry(v.debug_store) & 0xfff, (u32)(PAGE_KERNEL & ~_PAGE_GLOBAL) | g);
    for (unsigned int i = 0; i < 32; i++) KT_EXPECT_EQ(t, cea_entry(v.ds_buffers + i * 4096), 0x120u);
  }
  // The boot directory carries the kernel half in both quarters.
  KT_EXPECT_EQ(t, early_page_dir[1023], swapper_pg_dir[1023]);
  KT_EXPECT_EQ(t, early_page_dir[255], swapper_pg_dir[1023]);
  KT_EXPECT_EQ(t, early_page_dir[0], swapper_pg_dir[KERNEL_PGD_BOUNDARY]);
}

// ---- write protection of kernel text ------------------------------------------------

static void write_same_byte(void *p) {
  volatile u8 *b = (volatile u8 *)p;
  *b = *b;
}

static void t_write_protect_text(struct ktest *t) {
  unsigned long text_page = ALIGN_DOWN((unsigned long)&t_write_protect_text, 4096UL);
  unsigned long ro_page = ALIGN_DOWN((unsigned long)__start_rodata + 4096, 4096UL);
  unsigned long size = (unsigned long)__end_rodata - (unsigned long)_text;
  char want[96];
  struct ktest_trap_info info;

  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  x86_protect_kernel_text();
  ktest_capture_end(&cap);
  snprintf(want, sizeof(want), "Write protecting kernel text and read-only data: %luk\n", size >> 10);
  // The line among whatever else the kernel logged meanwhile (a late clock calibration, say).
  KT_EXPECT_TRUE(t, strstr(cap_log, want) != nullptr);
  KT_EXPECT_TRUE(t, kernel_set_to_readonly);
  unsigned int level;
  pte_t *pte = lookup_address(text_page, &level);
  // A 4 MiB page lying wholly inside text and read-only data stays whole;
  // one that reaches past either end is split.
  unsigned long big = ALIGN_DOWN(text_page, PGDIR_SIZE);
  bool whole = big >= (unsigned long)_text && big + PGDIR_SIZE <= (unsigned long)__end_rodata;
  KT_EXPECT_EQ(t, level, (unsigned int)(whole ? PG_LEVEL_4M : PG_LEVEL_4K));
  KT_EXPECT_FALSE(t, *pte & _PAGE_RW);

  bool text_trapped = ktest_expect_trap(14, write_same_byte, (void *)(text_page + 16), &info);
  KT_EXPECT_TRUE(t, text_trapped);
  if (text_trapped) {
    KT_EXPECT_EQ(t, info.cr2, text_page + 16);
    KT_EXPECT_EQ(t, info.error_code & 3, 3ul);  // a write to a present page
  }
  KT_EXPECT_TRUE(t, ktest_expect_trap(14, write_same_byte, (void *)ro_page, &info));
  // Read-only data stays read-only and the refusal is reported.
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  KT_EXPECT_EQ(t, x86_pages_make_writable(ro_page, 1), 0);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(cap_log, "CPA  protect  Rodata RO: ") != nullptr);
  KT_EXPECT_TRUE(t, ktest_expect_trap(14, write_same_byte, (void *)ro_page, &info));
  // Text itself may be made writable again (text patching does so).
  KT_EXPECT_EQ(t, x86_pages_make_writable(text_page, 1), 0);
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, write_same_byte, (void *)(text_page + 16), &info));

  // Undo for the suites that follow.
  kernel_set_to_readonly = false;
  KT_EXPECT_EQ(t, x86_pages_make_writable((unsigned long)_text, (int)(ALIGN_UP(size, 4096UL) >> 12)), 0);
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, write_same_byte, (void *)ro_page, &info));
}

// ---- page attributes ----------------------------------------------------------------

// A 4 MiB page of the direct mapping that is still whole, from the top of
// low memory down; 0 when there is none.
static unsigned long find_large_block(unsigned long below) {
  for (unsigned long blk = ALIGN_DOWN(min(below, max_low_pfn << 12), PGDIR_SIZE); blk >= 0x800000; blk -= PGDIR_SIZE) {
    unsigned int level;
    pte_t *pte = lookup_address(__PAGE_OFFSET + blk, &level);
    if (pte && level == PG_LEVEL_4M && (*pte & _PAGE_PRESENT) && blk + PGDIR_SIZE <= max_low_pfn << 12)
      return __PAGE_OFFSET + blk;
  }
  return 0;
}

static void t_set_memory_uc_splits(struct ktest *t) {
  unsigned long blk = find_large_block(~0UL);
  if (!blk) {
    ktest_note("no 4 MiB page left to split");
    return;
  }
  unsigned long addr = blk + 5 * 4096;
  unsigned long n4k = direct_pages_count[PG_LEVEL_4K], n4m = direct_pages_count[PG_LEVEL_4M];
  KT_EXPECT_EQ(t, set_memory_uc(addr, 1), 0);
  unsigned int level;
  pte_t *pte = lookup_address(addr, &level);
  KT_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
  KT_EXPECT_EQ(t, (unsigned int)x86_pgprot_to_cachemode(*pte), (unsigned int)_PAGE_CACHE_MODE_UC_MINUS);
  KT_EXPECT_EQ(t, *(pte + 1) & _PAGE_CACHE_MASK, 0u);  // the neighbours keep write-back
  KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4M], n4m - 1);
  KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], n4k + 1024);
  char buf[128], want[128];
  x86_meminfo_direct_map_format(buf, sizeof(buf));
  snprintf(want, sizeof(want), "DirectMap4k:    %8lu kB\nDirectMap4M:    %8lu kB\n", (n4k + 1024) * 4, (n4m - 1) * 4096);
  KT_EXPECT_STREQ(t, buf, want);
  // Write-back again restores the attribute but not the large page.
  KT_EXPECT_EQ(t, set_memory_wb(addr, 1), 0);
  pte = lookup_address(addr, &level);
  KT_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
  KT_EXPECT_EQ(t, *pte & _PAGE_CACHE_MASK, 0u);
  KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4M], n4m - 1);
}

static void t_force_split_keeps_attributes(struct ktest *t) {
  unsigned long blk = find_large_block(~0UL);
  if (!blk) {
    ktest_note("no 4 MiB page left to split");
    return;
  }
  unsigned int level;
  pte_t large = *lookup_address(blk, &level);
  KT_EXPECT_EQ(t, x86_pages_split_4k(blk, 1), 0);
  pte_t *pte = lookup_address(blk, &level);
  KT_ASSERT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
  pte_t *table = pte - pte_index(blk);
  u32 flags = large & 0xfff & ~_PAGE_PSE;
  unsigned int wrong = 0;
  for (unsigned int i = 0; i < 1024; i++)
    if (table[i] != (((large & PDE_LARGE_FRAME_MASK) + i * 4096) | flags)) wrong++;
  KT_EXPECT_EQ(t, wrong, 0u);
}

static void t_change_on_unmapped_address(struct ktest *t) {
  unsigned long va = vmalloc_end() - 16 * 4096;
  unsigned int level;
  pte_t *pte = lookup_address(va, &level);
  if (pte && *pte) {
    ktest_note("address in use");
    return;
  }
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  int ret = x86_pages_make_readonly(va, 1);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, ret, -EFAULT);
  char want[96];
  snprintf(want, sizeof(want), "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx", va, va);
  KT_EXPECT_TRUE(t, strstr(cap_log, want) != nullptr);
}

// High-memory pages in an array are skipped (run with high memory).
static void t_pages_array_skips_highmem(struct ktest *t) {
  if (max_pfn <= max_low_pfn || !mem_map) {
    ktest_note("no high memory");
    return;
  }
  unsigned long low = __get_free_pages(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, low != 0);
  struct page *pages[2] = {virt_to_page((void *)low), pfn_to_page(max_low_pfn + 16)};
  KT_EXPECT_TRUE(t, PageHighMem(pages[1]));
  KT_EXPECT_EQ(t, set_pages_array_uc(pages, 2), 0);
  unsigned int level;
  pte_t *pte = lookup_address(low, &level);
  KT_EXPECT_EQ(t, (unsigned int)x86_pgprot_to_cachemode(*pte), (unsigned int)_PAGE_CACHE_MODE_UC_MINUS);
  KT_EXPECT_EQ(t, set_pages_array_wb(pages, 2), 0);
  KT_EXPECT_EQ(t, *lookup_address(low, &level) & _PAGE_CACHE_MASK, 0u);
  free_pages(low, 0);
}

// Freeing a range whose end is not page aligned frees the whole pages only.
static __page_aligned_bss u8 free_area_buf[3 * 4096];

static void t_free_init_pages_unaligned(struct ktest *t) {
  memset(free_area_buf, 0x11, sizeof(free_area_buf));
  unsigned long a = (unsigned long)free_area_buf;
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  x86_free_init_pages("ktest", a, a + 2 * 4096 + 100);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(cap_log, "WARNING") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_log, "Freeing ktest memory: 8K") != nullptr);
  KT_EXPECT_EQ(t, free_area_buf[2 * 4096], 0x11);
  KT_EXPECT_EQ(t, free_area_buf[2 * 4096 + 99], 0x11);
  // The pages now belong to the allocator: nothing of them is touched.
}

// ---- ioremap and atomic maps -----------------------------------------------------

static void t_ioremap_vga(struct ktest *t) {
  volatile u16 *p = (volatile u16 *)ioremap(0xb8000, 4000);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_GE(t, (unsigned long)p, vmalloc_start());
  KT_EXPECT_LT(t, (unsigned long)p, vmalloc_end());
  const volatile u16 *direct = (const volatile u16 *)__va(0xb8000);
  unsigned int diff = 0;
  for (int i = 0; i < 2000; i++) diff += p[i] != direct[i];
  KT_EXPECT_EQ(t, diff, 0u);
  unsigned int level;
  pte_t *pte = lookup_address((unsigned long)p, &level);
  KT_ASSERT_TRUE(t, pte != nullptr);
  KT_EXPECT_EQ(t, *pte & PTE_FRAME_MASK, 0xb8000u);
  KT_EXPECT_EQ(t, (unsigned int)x86_pgprot_to_cachemode(*pte), (unsigned int)_PAGE_CACHE_MODE_UC_MINUS);
  // A write through the mapping shows in the direct view.
  u16 old = p[1999];
  p[1999] = 0x1f41;
  KT_EXPECT_EQ(t, direct[1999], 0x1f41);
  p[1999] = old;
  iounmap(p);
  KT_EXPECT_TRUE(t, vmalloc_area_find((unsigned long)p) == nullptr);
  pte = lookup_address((unsigned long)p, &level);
  KT_EXPECT_TRUE(t, !pte || !*pte);
}

static void t_ioremap_edges(struct ktest *t) {
  void *p = ioremap(0xfed00004, 0x10);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)p & 0xfff, 0x004ul);
  iounmap(p);
  KT_EXPECT_TRUE(t, ioremap(0xfed00000, 0) == nullptr);
  KT_EXPECT_TRUE(t, ioremap(0xfffff000, 0x2000) == nullptr);
  // RAM the kernel uses is never mapped a second time (image pages, set
  // aside at boot, may be).
  void *ram = (void *)__get_free_pages(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, ram != nullptr);
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  void *q = ioremap(__pa(ram), 64);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, q == nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_log, "ioremap on RAM at") != nullptr);
  // iounmap of a direct-mapped address does nothing; of a stray vmalloc
  // address it complains.
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  iounmap(ram);
  KT_EXPECT_STREQ(t, cap_log, "");
  iounmap((void *)(vmalloc_end() - 64 * 4096));
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(cap_log, "iounmap: bad address") != nullptr);
  free_pages((unsigned long)ram, 0);
  void *image = ioremap(__pa(buf_a), 64);
  KT_EXPECT_TRUE(t, image != nullptr);
  iounmap(image);
  // The direct mapping followed the mapping's type; give it back.
  KT_EXPECT_EQ(t, x86_set_memory_wb_noreserve((unsigned long)buf_a, 1), 0);
}

// A mapping that runs past the end of a device's region maps all the same,
// and names its caller.
static void t_ioremap_multiple_bars(struct ktest *t) {
  static struct resource bar = {};
  bar.name = "ktest-bar";
  bar.start = 0xfeaf0000;
  bar.end = 0xfeaf0fff;
  bar.flags = IORESOURCE_MEM;
  KT_ASSERT_EQ(t, insert_resource(&iomem_resource, &bar), 0);
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  void *inside = ioremap(0xfeaf0000, 0x1000);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, inside != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_log, "mapping multiple BARs") == nullptr);
  if (inside) iounmap(inside);
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  void *across = ioremap(0xfeaf0800, 0x1000);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, across != nullptr);
  const char *line = strstr(cap_log, "caller ");
  KT_EXPECT_TRUE(t, line && strstr(line, " mapping multiple BARs\n") != nullptr);
  if (across) iounmap(across);
  remove_resource(&bar);
}

static void t_kmap_atomic_nesting(struct ktest *t) {
  memset(buf_a, 0x3c, 4096);
  memset(buf_b, 0xc3, 4096);
  int pf = current_task->pagefault_disabled;
  KT_ASSERT_EQ(t, kmap_atomic_idx, 0u);
  u8 *a = (u8 *)kmap_atomic_pfn(__pa(buf_a) >> 12);
  u8 *b = (u8 *)kmap_atomic_pfn(__pa(buf_b) >> 12);
  KT_EXPECT_EQ(t, (unsigned long)a, fix_to_virt(68));
  KT_EXPECT_EQ(t, (unsigned long)b, fix_to_virt(69));
  KT_EXPECT_EQ(t, kmap_atomic_idx, 2u);
  KT_EXPECT_EQ(t, current_task->pagefault_disabled, pf + 2);
  KT_EXPECT_EQ(t, a[100], 0x3c);
  KT_EXPECT_EQ(t, b[100], 0xc3);
  kunmap_atomic_high(buf_a);  // not a slot address: ignored
  KT_EXPECT_EQ(t, kmap_atomic_idx, 2u);
  iounmap_atomic(b);
  iounmap_atomic(a);
  KT_EXPECT_EQ(t, kmap_atomic_idx, 0u);
  KT_EXPECT_EQ(t, current_task->pagefault_disabled, pf);
  unsigned int level;
  KT_EXPECT_EQ(t, *lookup_address(fix_to_virt(68), &level), 0u);
  KT_EXPECT_EQ(t, *lookup_address(fix_to_virt(69), &level), 0u);
  // An I/O map without PAT gets uncached-minus for any non-WB request.
  void *io = iomap_atomic_prot_pfn(__pa(buf_a) >> 12, PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_WC));
  KT_EXPECT_EQ(t, (unsigned int)x86_pgprot_to_cachemode(*lookup_address((unsigned long)io, &level)),
               (unsigned int)_PAGE_CACHE_MODE_UC_MINUS);
  iounmap_atomic(io);
  KT_EXPECT_EQ(t, kmap_atomic_idx, 0u);
}

static void t_early_ioremap_slots(struct ktest *t) {
  void *maps[FIX_BTMAPS_SLOTS];
  for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
    maps[i] = early_memremap(__pa(buf_a) + i, 16);
    KT_ASSERT_TRUE(t, maps[i] != nullptr);
    KT_EXPECT_EQ(t, (unsigned long)maps[i] & 0xfff, (unsigned long)i);
  }
  KT_EXPECT_EQ(t, early_ioremap_live(), (unsigned int)FIX_BTMAPS_SLOTS);
  KT_EXPECT_EQ(t, *(u8 *)maps[3], buf_a[3]);
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  void *extra = early_memremap(__pa(buf_b), 16);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, extra == nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_log, "not found slot") != nullptr);
  // More than 64 pages do not fit one mapping.
  for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) early_memunmap(maps[i], 16);
  KT_EXPECT_EQ(t, early_ioremap_live(), 0u);
  ktest_capture_begin(&cap, cap_log, sizeof(cap_log));
  KT_EXPECT_TRUE(t, early_memremap(0x100000, 65 * 4096) == nullptr);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, early_ioremap_live(), 0u);
}

static const struct ktest_case memlayout_cases[] = {
    KTEST_CASE(t_memory_map_lines),         KTEST_CASE(t_direct_mapping),
    KTEST_CASE(t_fixmap_remap_flushes),     KTEST_CASE(t_kernel_range_flush_ceiling), KTEST_CASE(t_tlb_ceiling_file),
    KTEST_CASE(t_address_space_switch),     KTEST_CASE(t_asid_choice),
    KTEST_CASE(t_cpu_entry_area),           KTEST_CASE(t_write_protect_text),
    KTEST_CASE(t_set_memory_uc_splits),     KTEST_CASE(t_force_split_keeps_attributes),
    KTEST_CASE(t_change_on_unmapped_address), KTEST_CASE(t_pages_array_skips_highmem),
    KTEST_CASE(t_free_init_pages_unaligned), KTEST_CASE(t_ioremap_vga),
    KTEST_CASE(t_ioremap_edges),            KTEST_CASE(t_ioremap_multiple_bars), KTEST_CASE(t_kmap_atomic_nesting),
    KTEST_CASE(t_early_ioremap_slots),
};
KTEST_SUITE(memlayout, memlayout_cases);
KTEST_CONFIG(memlayout, "64M", "-m 64M", "");
KTEST_CONFIG(memlayout, "512M", "-m 512M", "");
KTEST_CONFIG(memlayout, "1G", "-m 1G", "");
KTEST_CONFIG(memlayout, "3G", "-m 3G", "");
KTEST_CONFIG(memlayout, "1G-highmem", "-m 1G", "highmem=64M");
KTEST_CONFIG(memlayout, "1G-vmalloc", "-m 1G", "vmalloc=256M");
KTEST_CONFIG(memlayout, "2G-vmalloc2G", "-m 2G", "vmalloc=2G");
KTEST_CONFIG(memlayout, "512M-highmem", "-m 512M", "highmem=128M");

// ---- the early VGA console seen through ioremap ----------------------------------------

static void t_ioremap_sees_early_console(struct ktest *t) {
  volatile u16 *p = (volatile u16 *)ioremap(0xb8000, 80 * 25 * 2);
  KT_ASSERT_TRUE(t, p != nullptr);
  // A line the early console writes now shows through the mapping.
  static const char marker[] = "memlayout: vga marker 7e3";
  pr_info("%s\n", marker);
  bool found = false;
  const int len = sizeof(marker) - 1;
  for (int row = 0; row < 25 && !found; row++) {
    for (int col = 0; col + len <= 80 && !found; col++) {
      int i = 0;
      while (i < len && (char)(p[row * 80 + col + i] & 0xff) == marker[i] && (p[row * 80 + col + i] >> 8) == 0x07) i++;
      found = i == len;
    }
  }
  KT_EXPECT_TRUE(t, found);
  iounmap(p);
}

static const struct ktest_case memlayout_vga_cases[] = {KTEST_CASE(t_ioremap_sees_early_console)};
KTEST_SUITE_CONFIGURED(memlayout_vga, memlayout_vga_cases);
// The boot console stays beside the serial console that takes over.
KTEST_CONFIG(memlayout_vga, "vga", "", "earlyprintk=vga keep_bootcon");

// ---- user-defined maps ("mem", "memmap") ---------------------------------------------

static void t_user_defined_map(struct ktest *t) {
  char line[160], name[32];
  KT_EXPECT_TRUE(t, e820_user_defined);
  expect_log(t, "user-defined physical RAM map:");
  for (u32 i = 0; i < e820_table_current->nr_entries; i++) {
    const struct e820_entry *e = &e820_table_current->entries[i];
    e820_type_name(e->type, name, sizeof(name));
    snprintf(line, sizeof(line), "user: [mem %#018llx-%#018llx] %s", (unsigned long long)e->addr,
             (unsigned long long)(e->addr + e->size - 1), name);
    expect_log(t, line);
  }
  const struct e820_table *cur = e820_table_current;
  if (strstr(saved_cmdline, "mem=256M")) {
    KT_EXPECT_FALSE(t, e820__mapped_any(0x10000000, 0x100000000ULL, E820_TYPE_RAM));
    KT_EXPECT_TRUE(t, __e820__mapped_any(e820_table_raw, 0x10000000, 0x100000000ULL, E820_TYPE_RAM));
    KT_EXPECT_EQ(t, max_low_pfn, 0x10000ul);
    expect_log(t, "256MB LOWMEM available.");
  }
  if (strstr(saved_cmdline, "exactmap")) {
    KT_ASSERT_EQ(t, cur->nr_entries, 2u);
    KT_EXPECT_EQ(t, cur->entries[0].addr, 0ull);
    KT_EXPECT_EQ(t, cur->entries[0].size, 0xa0000ull);
    KT_EXPECT_EQ(t, cur->entries[1].addr, 0x100000ull);
    KT_EXPECT_EQ(t, cur->entries[1].size, 100ull << 20);
    KT_EXPECT_EQ(t, max_low_pfn, 0x6500ul);
    expect_log(t, "101MB LOWMEM available.");
  }
  if (strstr(saved_cmdline, "memmap=1M%")) {
    KT_EXPECT_TRUE(t, e820__covered_by_type(0x4000000, 0x4100000, E820_TYPE_RESERVED));
    KT_EXPECT_TRUE(t, e820__covered_by_type(0x5000000, 0x6000000, E820_TYPE_RESERVED));
    KT_EXPECT_TRUE(t, e820__covered_by_type(0x4100000, 0x5000000, E820_TYPE_RAM));
    KT_EXPECT_FALSE(t, memblock_is_memory(0x4000000));
    KT_EXPECT_FALSE(t, memblock_is_memory(0x5800000));
    // RAM kept for the kernel is RAM to the memory device: never mapped.
    KT_EXPECT_TRUE(t, e820__covered_by_type(0x6000000, 0x6100000, E820_TYPE_RESERVED_KERN));
    KT_EXPECT_EQ(t, x86_devmem_page_allowed(0x6000), 0);
    KT_EXPECT_EQ(t, x86_devmem_page_allowed(0x60ff), 0);
    // A write-combining I/O map of such a page takes its direct mapping
    // along (with the registry in use).
    bool pat_was = x86_pat_state_set(true);
    pgprot_t prot = 0;
    unsigned int level;
    KT_EXPECT_EQ(t, iomap_create_wc(0x6000000, 4096, &prot), 0);
    pte_t *direct = lookup_address((unsigned long)__va(0x6000000), &level);
    KT_EXPECT_EQ(t, *direct & _PAGE_CACHE_MASK, cachemode2protval(_PAGE_CACHE_MODE_WC));
    iomap_free(0x6000000, 4096);
    x86_pat_state_set(pat_was);
    KT_EXPECT_EQ(t, x86_set_memory_wb_noreserve((unsigned long)__va(0x6000000), 1), 0);
  }
}

static const struct ktest_case e820_user_cases[] = {KTEST_CASE(t_user_defined_map)};
KTEST_SUITE_CONFIGURED(e820_user, e820_user_cases);
KTEST_CONFIG(e820_user, "mem256M", "-m 512M", "mem=256M");
KTEST_CONFIG(e820_user, "exactmap", "", "memmap=exactmap,640K@0,100M@1M");
// Above the kernel image, which the boot keeps usable whatever the map says.
KTEST_CONFIG(e820_user, "retype", "", "memmap=1M%0x4000000-1+2,16M$0x5000000,1M%0x6000000-1+0x80");

// ---- "reservetop" ----------------------------------------------------------------

static void t_reservetop_moves_layout(struct ktest *t) {
  KT_EXPECT_EQ(t, __FIXADDR_TOP, 0xfefff000ul);
  expect_log(t, "Reserving virtual address space above 0xff000000 (rounded to 0xff000000)");
  KT_EXPECT_EQ(t, cpu_entry_area_base(), 0xfec00000ul);
  KT_EXPECT_EQ(t, vmalloc_end(), 0xfe3fe000ul);
  KT_EXPECT_EQ(t, x86_maxmem(), 0x363fe000ul);
  unsigned long last = __e820__last_ram_pfn(e820_table_current);
  KT_EXPECT_EQ(t, max_low_pfn, min(last, 0x363feul));
  // Nothing is mapped above the moved fixmap top; the slots below it work.
  KT_EXPECT_EQ(t, swapper_pg_dir[1023], 0u);
  KT_EXPECT_NE(t, swapper_pg_dir[pgd_index(__FIXADDR_TOP)], 0u);
  memset(buf_a, 0x77, 16);
  void *m = early_memremap(__pa(buf_a), 16);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, pgd_index((unsigned long)m), pgd_index(__FIXADDR_TOP));
  KT_EXPECT_EQ(t, *(u8 *)m, 0x77);
  early_memunmap(m, 16);
  x86_fixmap_map(FIX_WP_TEST, __pa(buf_a), PAGE_KERNEL);
  KT_EXPECT_EQ(t, *(volatile u8 *)fix_to_virt(FIX_WP_TEST), 0x77);
  x86_fixmap_clear(FIX_WP_TEST);
  struct cpu_entry_area_view v;
  get_cpu_entry_area(0, &v);
  KT_EXPECT_EQ(t, cea_entry(v.gdt) & PTE_FRAME_MASK, (u32)__pa(gdt_page));
}

static const struct ktest_case memlayout_top_cases[] = {KTEST_CASE(t_reservetop_moves_layout)};
KTEST_SUITE_CONFIGURED(memlayout_reservetop, memlayout_top_cases);
KTEST_CONFIG(memlayout_reservetop, "16M", "-m 1G", "reservetop=16M");
