// Kexec images: the segment checks; the page list a load builds, walked
// the way the relocation code walks it (every destination page receives
// its contents, no source or list page lies in another page's
// destination, the control pages lie apart and are mapped for the jump);
// unloading gives every page back; the lock, the slots and the load
// setting that stays set; crash images written straight into the crash
// region.
#include "nolvo/kernel.h"
#include "nolvo/kexec.h"
#include "nolvo/crash_core.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

extern "C" const u8 relocate_kernel[], relocate_kernel_end[];
extern "C" const u8 kexec_return_image[], kexec_return_image_end[], kexec_return_image_reentry[],
    kexec_return_image_mark[];

// An image that hands control back at once (it runs with paging off at its
// physical address): it counts its run in its own page, and leaves the
// address of its re-entry label on top of the stack for the kernel.
__asm__(
    ".pushsection .rodata\n"
    ".globl kexec_return_image, kexec_return_image_end, kexec_return_image_reentry, kexec_return_image_mark\n"
    "kexec_return_image:\n"
    "\tpopl %ecx\n"
    "\tcall 1f\n"
    "1:\tpopl %eax\n"
    "\tincl (kexec_return_image_mark - 1b)(%eax)\n"
    "\tleal (kexec_return_image_reentry - 1b)(%eax), %edx\n"
    "\tpushl %edx\n"
    "\tjmp *%ecx\n"
    "kexec_return_image_reentry:\n"
    "\thlt\n"
    "\t.balign 4\n"
    "kexec_return_image_mark:\n"
    "\t.long 0\n"
    "kexec_return_image_end:\n"
    ".popsection\n");

namespace {

constexpr unsigned long UWIN = 0x40000000;  // the test's user pages
constexpr u32 PG = PAGE_SIZE;

// The byte the user buffer holds at `off`.
u8 pattern(unsigned long off) { return (u8)((off >> 12) * 7 + off * 13 + 1); }

struct kexec_kernel_image fake;

void fake_segments(unsigned int n, const struct kexec_segment *segs, unsigned long flags) {
  memset(&fake, 0, sizeof(fake));
  fake.segment_count = n;
  memcpy(fake.segments, segs, n * sizeof(*segs));
  fake.flags = flags;
}

void t_segment_checks(struct ktest *t) {
  const u32 half = (u32)(totalram_pages() / 2);
  const phys_addr_t saved_start = crash_region.start, saved_end = crash_region.end;
  crash_region.start = 0x6000000;
  crash_region.end = 0x6ffffff;
  struct row {
    unsigned int n;
    struct kexec_segment segs[3];
    unsigned long flags;
    int ret;
  };
  const row rows[] = {
      {1, {{0, 0, 0x2000000, 0x1000}}, 0, 0},
      {2, {{0, 0, 0x2000000, 0x1000}, {0, 0, 0x2001000, 0x1000}}, 0, 0},  // touching
      {2, {{0, 0, 0x2001000, 0x1000}, {0, 0, 0x2000000, 0x1000}}, 0, 0},
      {2, {{0, 0, 0x2000000, 0x2000}, {0, 0, 0x2001000, 0x1000}}, 0, -EINVAL},  // one page shared
      {2, {{0, 0, 0x2001000, 0x1000}, {0, 0, 0x2000000, 0x2000}}, 0, -EINVAL},
      {3, {{0, 0, 0x3000000, 0x1000}, {0, 0, 0x2000000, 0x0}, {0, 0, 0x2000000, 0x1000}}, 0, 0},  // empty one
      {1, {{0, 0, 0x2000800, 0x1000}}, 0, -EADDRNOTAVAIL},
      {1, {{0, 0, 0x2000000, 0x1800}}, 0, -EADDRNOTAVAIL},
      {1, {{0, 0, 0xfffff000, 0x2000}}, 0, -EADDRNOTAVAIL},  // wraps
      {1, {{0, 0, 0xfffff000, 0x1000}}, 0, -EADDRNOTAVAIL},  // ends at the 4 GiB line
      {1, {{0, 0x1001, 0x2000000, 0x1000}}, 0, -EINVAL},    // more source than room
      {1, {{0, 0x1000, 0x2000000, 0x1000}}, 0, 0},
      // A misaligned segment is reported before an overlap.
      {2, {{0, 0, 0x2000000, 0x2000}, {0, 0, 0x2001800, 0x800}}, 0, -EADDRNOTAVAIL},
      {1, {{0, 0, 0, half * PG}}, 0, 0},
      {1, {{0, 0, 0, (half + 1) * PG}}, 0, -EINVAL},
      {2, {{0, 0, 0, half * PG}, {0, 0, half * PG, PG}}, 0, -EINVAL},  // together too large
      // Crash images stay inside the region.
      {1, {{0, 0, 0x6000000, 0x1000000}}, KEXEC_IMAGE_CRASH, 0},
      {1, {{0, 0, 0x6fff000, 0x2000}}, KEXEC_IMAGE_CRASH, -EADDRNOTAVAIL},
      {1, {{0, 0, 0x5fff000, 0x2000}}, KEXEC_IMAGE_CRASH, -EADDRNOTAVAIL},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
    fake_segments(rows[i].n, rows[i].segs, rows[i].flags);
    if (!KT_EXPECT_EQ(t, kexec_segments_check(&fake), rows[i].ret)) KT_FAIL(t, "row %u", i);
  }
  // Sixteen segments fit.
  struct kexec_segment sixteen[KEXEC_SEGMENT_MAX];
  for (unsigned int i = 0; i < KEXEC_SEGMENT_MAX; i++) sixteen[i] = {0, 0, 0x2000000 + i * PG, PG};
  fake_segments(KEXEC_SEGMENT_MAX, sixteen, 0);
  KT_EXPECT_EQ(t, kexec_segments_check(&fake), 0);
  crash_region.start = saved_start;
  crash_region.end = saved_end;
}

// The load call's user window: the segment array in the first page, the
// source bytes after it.
struct load_window {
  ktest_user_window win;
  explicit load_window(struct ktest *t, unsigned int pages) : win(t, UWIN, pages) {
    if (!win) return;
    for (unsigned long off = PG; off < (unsigned long)pages * PG; off++) win.obj<u8>(off) = pattern(off - PG);
  }
  struct kexec_segment *segs() { return &win.obj<struct kexec_segment>(0); }
  const struct kexec_segment __user *user_segs() { return (const struct kexec_segment __user *)win.user(0); }
  u32 src(unsigned long off) { return (u32)win.user(PG + off); }
};

bool in_other_destination(const struct kexec_kernel_image *img, phys_addr_t page, phys_addr_t own) {
  return page != own && kexec_is_destination_range(img, page, page + PG - 1);
}

// What the destination page at `dst` must hold after the jump.
void expected_page(const struct kexec_kernel_image *img, const u32 *src_base, phys_addr_t dst, u8 *out) {
  memset(out, 0, PG);
  for (unsigned int s = 0; s < img->segment_count; s++) {
    const struct kexec_segment &seg = img->segments[s];
    if (dst < seg.dst || dst >= (phys_addr_t)seg.dst + seg.dst_len) continue;
    unsigned long off = dst - seg.dst;
    for (unsigned long i = 0; i < PG && off + i < seg.src_len; i++) out[i] = pattern(src_base[s] + off + i);
  }
}

// Walks the list like the relocation code, checking every source page's
// contents and place; returns the number of source pages.
unsigned int walk_and_check(struct ktest *t, const struct kexec_kernel_image *img, const u32 *src_base) {
  static u8 want[PAGE_SIZE];
  unsigned int sources = 0, bad_place = 0, bad_contents = 0;
  phys_addr_t dest = 0;
  const kexec_entry_t *ptr = &img->first_entry;
  for (;;) {
    kexec_entry_t e = *ptr;
    if (e & IND_DONE) break;
    if (!e) {
      KT_FAIL(t, "list ends without a done entry");
      break;
    }
    phys_addr_t a = e & PAGE_MASK;
    if (e & IND_INDIRECTION) {
      if (in_other_destination(img, a, ~(phys_addr_t)0)) bad_place++;
      ptr = (const kexec_entry_t *)__va(a);
      continue;
    }
    if (e & IND_DESTINATION) dest = a;
    if (e & IND_SOURCE) {
      if (in_other_destination(img, a, dest)) bad_place++;
      expected_page(img, src_base, dest, want);
      struct page *p = pfn_to_page(a >> PAGE_SHIFT);
      void *k = kmap(p);
      if (memcmp(k, want, PG)) bad_contents++;
      kunmap(p);
      dest += PG;
      sources++;
    }
    ptr++;
  }
  KT_EXPECT_EQ(t, bad_place, 0u);
  KT_EXPECT_EQ(t, bad_contents, 0u);
  return sources;
}

phys_addr_t page_pa(struct page *p) { return (phys_addr_t)page_to_pfn(p) << PAGE_SHIFT; }

// A normal image whose destinations are pages that were free just
// before: freed in reverse, the allocator hands out the lower half (for
// the control pages, the tables, the list and the first sources) and
// then the destinations, some of which already have a source waiting.
// Beside them a larger segment with a zeroed tail.
void t_normal_image_list(struct ktest *t) {
  constexpr unsigned int singles = 8;
  load_window w(t, 1 + singles + 21);
  KT_ASSERT_TRUE(t, (bool)w.win);
  struct page *pg[2 * singles];
  for (auto &p : pg) {
    p = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  for (unsigned int k = 2 * singles; k-- > 0;) __free_page(pg[k]);
  struct kexec_segment *s = w.segs();
  u32 base[singles + 1];
  for (unsigned int k = 0; k < singles; k++) {
    s[k] = {w.src(k * PG), PG - 16 * k, (u32)page_pa(pg[singles + k]), PG};
    base[k] = k * PG;
  }
  struct page *blk = alloc_pages(GFP_KERNEL, 5);
  KT_ASSERT_TRUE(t, blk != nullptr);
  phys_addr_t freed = page_pa(blk);
  __free_pages(blk, 5);
  s[singles] = {w.src(singles * PG), 20 * PG + 100, (u32)freed, 24 * PG};
  base[singles] = singles * PG;
  const unsigned int count = singles + 1;
  KT_ASSERT_EQ(t, kexec_load_checked((u32)freed, count, w.user_segs(), 0), 0);
  struct kexec_kernel_image *img = kexec_normal_image();
  KT_ASSERT_TRUE(t, img != nullptr);
  KT_EXPECT_TRUE(t, kexec_image_loaded());
  KT_EXPECT_EQ(t, walk_and_check(t, img, base), singles + 24);
  KT_EXPECT_EQ(t, img->first_entry & 0xfff, (u32)IND_INDIRECTION);
  // The control and swap pages lie in no destination, below 3 GiB.
  KT_EXPECT_FALSE(t, kexec_is_destination_range(img, page_pa(img->code_block), page_pa(img->code_block) + PG - 1));
  KT_EXPECT_FALSE(t, kexec_is_destination_range(img, page_pa(img->spare_page), page_pa(img->spare_page) + PG - 1));
  KT_EXPECT_NE(t, page_pa(img->code_block), page_pa(img->spare_page));
  // The jump's directory maps the control page at its kernel and its
  // physical address.
  unsigned long va = (unsigned long)page_address(img->code_block);
  phys_addr_t pa = page_pa(img->code_block);
  u32 pde_v = img->pgd[va >> 22], pde_p = img->pgd[pa >> 22];
  KT_EXPECT_EQ(t, pde_v, (u32)__pa(img->pte_virt) | 0x67);
  KT_EXPECT_EQ(t, pde_p, (u32)__pa(img->pte_ident) | 0x67);
  KT_EXPECT_EQ(t, img->pte_virt[(va >> 12) & 1023] & (PTE_FRAME_MASK | 1), (u32)pa | 1);
  KT_EXPECT_EQ(t, img->pte_ident[(pa >> 12) & 1023] & (PTE_FRAME_MASK | 1), (u32)pa | 1);
  KT_EXPECT_LE(t, (size_t)(relocate_kernel_end - relocate_kernel), (size_t)0x800);
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, 0), 0);
  KT_EXPECT_TRUE(t, kexec_normal_image() == nullptr);
}

unsigned long free_pages_now() {
  drain_all_cpu_pages(nullptr);
  return nr_free_pages();
}

// Unloading gives back the source pages, the list pages, the control
// pages and the jump's tables; a failed load keeps the image in the slot.
void t_unload_and_failed_load(struct ktest *t) {
  constexpr unsigned int pages = 64;
  load_window w(t, 1 + pages);
  KT_ASSERT_TRUE(t, (bool)w.win);
  struct kexec_segment *s = w.segs();
  s[0] = {w.src(0), pages * PG, 0x2000000, pages * PG};
  KT_ASSERT_EQ(t, kexec_load_checked(0x2000000, 1, w.user_segs(), KEXEC_ARCH_386), 0);
  KT_ASSERT_EQ(t, kexec_load_checked(0, 0, nullptr, 0), 0);  // warms the caches
  unsigned long before = free_pages_now();
  KT_ASSERT_EQ(t, kexec_load_checked(0x2000000, 1, w.user_segs(), 0), 0);
  unsigned long loaded = free_pages_now();
  KT_EXPECT_GE(t, before - loaded, (unsigned long)pages + 4);
  struct kexec_kernel_image *img = kexec_normal_image();
  // A load that faults on its source leaves the loaded image where it was.
  s[0].src = (u32)(UWIN + (1 + pages) * PG);
  KT_EXPECT_EQ(t, kexec_load_checked(0x2000000, 1, w.user_segs(), 0), -EFAULT);
  KT_EXPECT_TRUE(t, kexec_normal_image() == img);
  KT_EXPECT_EQ(t, kexec_load_checked(0x2000000, 1, (const struct kexec_segment __user *)(UWIN - PG), 0), -EFAULT);
  KT_EXPECT_TRUE(t, kexec_normal_image() == img);
  // Held lock: the load and the start give way.
  mutex_lock(&image_load_mutex);
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, 0), -EBUSY);
  KT_EXPECT_EQ(t, kexec_start_loaded(), -EBUSY);
  mutex_unlock(&image_load_mutex);
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, 0), 0);
  unsigned long after = free_pages_now();
  KT_EXPECT_LE(t, before > after ? before - after : after - before, 8ul);
  KT_EXPECT_EQ(t, kexec_start_loaded(), -EINVAL);
}

// Oops and crash path decisions: never with post-notifiers; always in an
// interrupt, for the idle task and the first program; else as
// "panic_on_oops" says.
void t_crash_dump_should_run(struct ktest *t) {
  static struct task_struct idle, first, other;
  idle.pid = 0;
  first.pid = 7;
  first.process_id = 1;
  other.pid = 9;
  other.process_id = 9;
  const bool saved_post = crash_kexec_post_notifiers;
  const int saved_oops = panic_on_oops;
  static const struct {
    struct task_struct *task;
    bool post;
    int on_oops;
    bool run;
  } rows[] = {
      {&idle, false, 0, true},   {&first, false, 0, true}, {&other, false, 0, false},
      {&other, false, 1, true},  {&idle, true, 1, false},  {&first, true, 1, false},
  };
  for (const auto &r : rows) {
    crash_kexec_post_notifiers = r.post;
    panic_on_oops = r.on_oops;
    KT_EXPECT_EQ(t, crash_dump_should_run(r.task), r.run);
  }
  crash_kexec_post_notifiers = saved_post;
  panic_on_oops = saved_oops;
}

// "kexec_load_disabled" takes only 1, and then loading is refused.
void t_load_disabled_setting(struct ktest *t) {
  namespace kf = kernfs_fixture;
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  static const struct {
    const char *text;
    ssize_t ret;
    int value;
  } writes[] = {{"0\n", -EINVAL, 0}, {"2\n", -EINVAL, 0}, {"1\n", 2, 1}, {"0\n", -EINVAL, 1}};
  for (const auto &w : writes) {
    struct file *f = kf::open(mnt, "sys/kernel/kexec_load_disabled", O_WRONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    KT_EXPECT_EQ(t, kf::write_at(f, w.text, strlen(w.text), 0), w.ret);
    kf::close(f);
    KT_EXPECT_EQ(t, kexec_load_disabled, w.value);
  }
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, 0), -EPERM);
  kf::unmount(mnt);
  kexec_load_disabled = 0;  // the rest of this boot's tests load again
}

// The IO-APIC entries and the local APIC's lines, as this kernel set them.
struct irq_hw_state {
  static constexpr int max_pins = 240;
  u64 entries[max_pins];
  int pins[8];
  u32 lint0, lint1, spiv;

  static int pin_count(int n) { return (int)((ioapic_reg_read(n, 1) >> 16) & 0xff) + 1; }
  void save() {
    int at = 0;
    for (int n = 0; n < ioapic_count() && n < 8; n++) {
      pins[n] = pin_count(n);
      for (int pin = 0; pin < pins[n] && at < max_pins; pin++) entries[at++] = ioapic_entry_read(n, pin);
    }
    lint0 = apic_reg_read(APIC_LVT0);
    lint1 = apic_reg_read(APIC_LVT1);
    spiv = apic_reg_read(APIC_SPIV);
  }
  void restore() {
    int at = 0;
    for (int n = 0; n < ioapic_count() && n < 8; n++)
      for (int pin = 0; pin < pins[n] && at < max_pins; pin++) ioapic_entry_write(n, pin, entries[at++]);
    apic_reg_write(APIC_SPIV, spiv);
    apic_reg_write(APIC_LVT0, lint0);
    apic_reg_write(APIC_LVT1, lint1);
  }
};

// An image that hands control back: the relocation code calls it with its
// page in place and, when it returns, swaps the pages back and restores
// paging, the control registers and the stack; the jump returns to its
// caller with the image's re-entry address as the new start address. The
// image found the interrupt hardware in its boot mode. The load call never
// makes such an image: it refuses the preserve-context flag.
void t_jump_back_image(struct ktest *t) {
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, KEXEC_PRESERVE_CONTEXT), -EINVAL);
  KT_EXPECT_TRUE(t, kexec_normal_image() == nullptr);
  static struct kexec_kernel_image img;
  static irq_hw_state hw;
  memset(&img, 0, sizeof(img));
  struct page *control = alloc_page(GFP_KERNEL), *swap = alloc_page(GFP_KERNEL), *src = alloc_page(GFP_KERNEL),
              *dst = alloc_page(GFP_KERNEL), *list = alloc_page(GFP_KERNEL);
  if (!control || !swap || !src || !dst || !list) {
    KT_FAIL(t, "no pages");
  } else {
    img.code_block = control;
    img.spare_page = swap;
    img.flags = KEXEC_IMAGE_PRESERVE_CONTEXT;
    if (KT_EXPECT_EQ(t, x86_kexec_build_pagetables(&img), 0)) {
      const size_t code = (size_t)(kexec_return_image_end - kexec_return_image);
      u8 *s = (u8 *)page_address(src), *d = (u8 *)page_address(dst);
      for (unsigned int i = 0; i < PG; i++) {
        s[i] = pattern(i);
        d[i] = pattern(i + 0x5000);
      }
      memcpy(s, kexec_return_image, code);
      const phys_addr_t src_pa = page_pa(src), dst_pa = page_pa(dst);
      u32 *words = (u32 *)page_address(list);
      words[0] = (u32)dst_pa | IND_DESTINATION;
      words[1] = (u32)src_pa | IND_SOURCE;
      words[2] = IND_DONE;
      img.first_entry = (u32)page_pa(list) | IND_INDIRECTION;
      img.entry_address = (u32)dst_pa;
      hw.save();
      const unsigned long cr0 = read_cr0(), cr3 = read_cr3(), cr4 = read_cr4();
      struct desc_ptr gdt, idt, gdt_after, idt_after;
      store_gdt(&gdt);
      store_idt(&idt);
      unsigned long flags;
      local_irq_save(flags);
      x86_kexec_jump_to_image(&img);
      const unsigned long cr0_after = read_cr0(), cr3_after = read_cr3(), cr4_after = read_cr4();
      store_gdt(&gdt_after);
      store_idt(&idt_after);
      bool pins_in_boot_mode = true;
      for (int n = 0; n < ioapic_count(); n++)
        for (int pin = 0; pin < irq_hw_state::pin_count(n); pin++) {
          u32 lo = (u32)ioapic_entry_read(n, pin);
          if (!(lo & 0x10000) && (lo & 0x700) != 0x700) pins_in_boot_mode = false;
        }
      const u32 lint1_after = apic_reg_read(APIC_LVT1);
      hw.restore();
      local_irq_restore(flags);
      KT_EXPECT_EQ(t, img.entry_address, (u32)dst_pa + (u32)(kexec_return_image_reentry - kexec_return_image));
      KT_EXPECT_EQ(t, cr0_after, cr0);
      KT_EXPECT_EQ(t, cr3_after, cr3);
      KT_EXPECT_EQ(t, cr4_after, cr4);
      // This kernel's descriptor tables again, not the jump's empty ones.
      KT_EXPECT_TRUE(t, gdt_after.size == gdt.size && gdt_after.address == gdt.address);
      KT_EXPECT_TRUE(t, idt_after.size == idt.size && idt_after.address == idt.address);
      KT_EXPECT_TRUE(t, pins_in_boot_mode);
      KT_EXPECT_EQ(t, lint1_after & 0x10700, 0x400u);  // LINT1 delivers NMIs, unmasked
      // The source page holds the image again, with its run counted; the
      // destination its own contents.
      const size_t mark = (size_t)(kexec_return_image_mark - kexec_return_image);
      u32 runs;
      memcpy(&runs, s + mark, 4);
      KT_EXPECT_EQ(t, runs, 1u);
      KT_EXPECT_EQ(t, memcmp(s, kexec_return_image, mark), 0);
      unsigned int bad_src = 0, bad_dst = 0;
      for (unsigned int i = 0; i < PG; i++) {
        if (i >= code && s[i] != pattern(i)) bad_src++;
        if (d[i] != pattern(i + 0x5000)) bad_dst++;
      }
      KT_EXPECT_EQ(t, bad_src, 0u);
      KT_EXPECT_EQ(t, bad_dst, 0u);
    }
    x86_kexec_free_pagetables(&img);
  }
  struct page *pages[] = {control, swap, src, dst, list};
  for (struct page *p : pages)
    if (p) __free_page(p);
}

const struct ktest_case kexec_cases[] = {
    KTEST_CASE(t_segment_checks),
    KTEST_CASE(t_normal_image_list),
    KTEST_CASE(t_unload_and_failed_load),
    KTEST_CASE(t_crash_dump_should_run),
    KTEST_CASE(t_load_disabled_setting),
    KTEST_CASE(t_jump_back_image),
};

// Booted with a crash region: crash images are written straight into it,
// their control pages carved from it beside the segments, and a crash load
// empties the slot before its checks.
void t_crash_image(struct ktest *t) {
  KT_ASSERT_TRUE(t, crash_region.end != 0);
  load_window w(t, 1 + 4);
  KT_ASSERT_TRUE(t, (bool)w.win);
  phys_addr_t start = crash_region.start;
  struct kexec_segment *s = w.segs();
  // The segment starts one page into the region: the first control page
  // fits before it, the next ones after it.
  s[0] = {w.src(0), 2 * PG + 10, (u32)start + PG, 3 * PG};
  KT_ASSERT_EQ(t, kexec_load_checked((u32)start + PG, 1, w.user_segs(), KEXEC_ON_CRASH), 0);
  struct kexec_kernel_image *img = kexec_crash_image();
  KT_ASSERT_TRUE(t, img != nullptr);
  KT_EXPECT_TRUE(t, kexec_crash_loaded());
  static u8 want[PAGE_SIZE];
  const u32 base[1] = {0};
  unsigned int bad = 0;
  for (unsigned int p = 0; p < 3; p++) {
    expected_page(img, base, start + (1 + p) * PG, want);
    if (memcmp(__va(start + (1 + p) * PG), want, PG)) bad++;
  }
  KT_EXPECT_EQ(t, bad, 0u);
  KT_EXPECT_EQ(t, img->first_entry, (u32)IND_DONE);
  KT_EXPECT_EQ(t, page_pa(img->code_block), start);
  KT_EXPECT_EQ(t, page_pa(img->text_copy_page), start + 4 * PG);
  KT_EXPECT_TRUE(t, img->spare_page == nullptr);
  size_t len;
  const char *text = vmcoreinfo_text(&len);
  KT_EXPECT_TRUE(t, len > 0 && !memcmp(img->text_copy, text, len));
  KT_EXPECT_EQ(t, crash_region_shrink(0), -ENOENT);
  // An entry past the region's end: refused, and the crash slot emptied.
  KT_EXPECT_EQ(t, kexec_load_checked((u32)crash_region.end + 1, 1, w.user_segs(), KEXEC_ON_CRASH), -EADDRNOTAVAIL);
  KT_EXPECT_FALSE(t, kexec_crash_loaded());
  // A segment outside it.
  s[0].dst = (u32)crash_region.end + 1;
  KT_EXPECT_EQ(t, kexec_load_checked((u32)start, 1, w.user_segs(), KEXEC_ON_CRASH), -EADDRNOTAVAIL);
  KT_EXPECT_FALSE(t, kexec_crash_loaded());
}

// On the crash path the information text moves to the copy beside the
// crash image and gets the crash time; the boot text stays as it was.
void t_crash_time_in_safe_copy(struct ktest *t) {
  static char saved[VMCOREINFO_BYTES + 1];
  size_t saved_len;
  const char *boot_text = vmcoreinfo_text(&saved_len);
  memcpy(saved, boot_text, saved_len);
  saved[saved_len] = 0;
  load_window w(t, 2);
  KT_ASSERT_TRUE(t, (bool)w.win);
  phys_addr_t start = crash_region.start;
  w.segs()[0] = {w.src(0), PG, (u32)start + 8 * PG, PG};
  KT_ASSERT_EQ(t, kexec_load_checked((u32)start + 8 * PG, 1, w.user_segs(), KEXEC_ON_CRASH), 0);
  struct kexec_kernel_image *img = kexec_crash_image();
  KT_ASSERT_TRUE(t, img != nullptr);
  vmcoreinfo_save_crash_time();
  size_t len;
  const char *text = vmcoreinfo_text(&len);
  KT_EXPECT_TRUE(t, text == img->text_copy);
  KT_EXPECT_TRUE(t, len > saved_len && !memcmp(text, saved, saved_len));
  KT_EXPECT_TRUE(t, len > saved_len + 11 && !memcmp(text + saved_len, "CRASHTIME=", 10) && text[len - 1] == '\n');
  const u8 *note = (const u8 *)vmcoreinfo_note_block();
  u32 note_len;
  memcpy(&note_len, note + 4, 4);
  KT_EXPECT_EQ(t, note_len, (u32)len);
  KT_EXPECT_MEMEQ(t, note + 24, text, len);
  // Unloading drops the copy: the boot text is back, then rebuilt.
  KT_EXPECT_EQ(t, kexec_load_checked(0, 0, nullptr, KEXEC_ON_CRASH), 0);
  KT_EXPECT_FALSE(t, kexec_crash_loaded());
  text = vmcoreinfo_text(&len);
  KT_EXPECT_TRUE(t, text != img->text_copy);
  KT_EXPECT_MEMEQ(t, text, saved, saved_len);
  vmcoreinfo_reset_for_test();
  for (char *line = saved; *line;) {
    char *nl = strchr(line, '\n');
    size_t n = nl ? (size_t)(nl - line) + 1 : strlen(line);
    vmcoreinfo_append("%.*s", (int)n, line);
    line += n;
  }
  vmcoreinfo_note_update();
}

const struct ktest_case kexec_crash_cases[] = {KTEST_CASE(t_crash_image), KTEST_CASE(t_crash_time_in_safe_copy)};

}  // namespace

KTEST_SUITE(kexec, kexec_cases);
KTEST_SUITE_CONFIGURED(kexec_crash, kexec_crash_cases);
KTEST_CONFIG(kexec_crash, "16M", "-m 256", "crashkernel=16M");
