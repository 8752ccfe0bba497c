// Kexec images: the load call builds a complete image (its page list, the
// control pages the relocation code runs in, the copied segments) before
// it enters one of two slots; the reboot call starts the normal image and
// panic or an oops starts the crash image.
#include "nolvo/kernel.h"
#include "nolvo/kexec.h"
#include "nolvo/capability.h"
#include "nolvo/crash_core.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/reboot.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

bool kexec_in_progress;
int kexec_load_disabled;

// The two slots; each changes only by an atomic exchange, so the crash
// path may read them without the lock.
static struct kexec_kernel_image *kexec_slot_normal;
static struct kexec_kernel_image *kexec_slot_crash;

struct kexec_kernel_image *kexec_normal_image(void) { return READ_ONCE(kexec_slot_normal); }
struct kexec_kernel_image *kexec_crash_image(void) { return READ_ONCE(kexec_slot_crash); }
bool kexec_image_loaded(void) { return kexec_normal_image() != nullptr; }
bool kexec_crash_loaded(void) { return kexec_crash_image() != nullptr; }
EXPORT_SYMBOL(kexec_crash_loaded);

// Control pages must stay below the 3 GiB line the relocation code's
// identity mapping can reach; pages above 4 GiB cannot take part at all.
constexpr unsigned long control_pfn_limit = 0xC0000;
constexpr phys_addr_t control_addr_limit = 0xC0000000;
constexpr unsigned long addressable_pfn_max = 0xFFFFF;
// "Any destination" for list pages.
constexpr phys_addr_t no_destination = ~(phys_addr_t)0;

static phys_addr_t page_phys(const struct page *page) { return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT; }

// ---- checks ------------------------------------------------------------------------------------

bool kexec_is_destination_range(const struct kexec_kernel_image *image, phys_addr_t start, phys_addr_t end) {
  for (unsigned int i = 0; i < image->segment_count; i++) {
    u64 mstart = image->segments[i].dst, mend = mstart + image->segments[i].dst_len;
    if ((u64)end >= mstart && (u64)start < mend) return true;
  }
  return false;
}

int kexec_segments_check(const struct kexec_kernel_image *image) {
  unsigned int n = image->segment_count;
  const struct kexec_segment *seg = image->segments;
  for (unsigned int i = 0; i < n; i++) {
    u64 mstart = seg[i].dst, mend = mstart + seg[i].dst_len;
    if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK) || mend > 0xFFFFFFFFull) return -EADDRNOTAVAIL;
  }
  for (unsigned int i = 0; i < n; i++) {
    u64 mstart = seg[i].dst, mend = mstart + seg[i].dst_len;
    for (unsigned int j = 0; j < i; j++) {
      u64 pstart = seg[j].dst, pend = pstart + seg[j].dst_len;
      if (mend > pstart && mstart < pend) return -EINVAL;
    }
  }
  for (unsigned int i = 0; i < n; i++)
    if (seg[i].src_len > seg[i].dst_len) return -EINVAL;
  unsigned long half = totalram_pages() / 2, total = 0;
  for (unsigned int i = 0; i < n; i++) {
    unsigned long pages = (unsigned long)(((u64)seg[i].dst_len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (pages > half) return -EINVAL;
    total += pages;
    if (total > half) return -EINVAL;
  }
  if (image->flags & KEXEC_IMAGE_CRASH) {
    for (unsigned int i = 0; i < n; i++) {
      u64 mstart = seg[i].dst, mlast = mstart + seg[i].dst_len - 1;
      if (mstart < crash_region.start || mlast > crash_region.end) return -EADDRNOTAVAIL;
    }
  }
  return 0;
}

// ---- pages -------------------------------------------------------------------------------------

static struct page *image_pages_get(gfp_t gfp, unsigned int order) {
  struct page *pages = alloc_pages(gfp, order);
  if (!pages) return nullptr;
  pages->mapping = nullptr;
  pages->private_data = order;
  for (unsigned int i = 0; i < (1u << order); i++) SetPageReserved(pages + i);
  return pages;
}

static void image_pages_put(struct page *pages) {
  unsigned int order = (unsigned int)pages->private_data;
  for (unsigned int i = 0; i < (1u << order); i++) ClearPageReserved(pages + i);
  pages->private_data = 0;
  __free_pages(pages, order);
}

static void image_page_list_put(struct list_head *list) {
  while (!list_empty(list)) {
    struct page *page = list_first_entry(list, struct page, lru);
    list_del(&page->lru);
    image_pages_put(page);
  }
}

static struct page *control_pages_normal(struct kexec_kernel_image *image, unsigned int order) {
  LIST_HEAD(rejected);
  struct page *pages = nullptr;
  unsigned long count = 1ul << order;
  for (;;) {
    pages = image_pages_get(GFP_KERNEL, order);
    if (!pages) break;
    unsigned long pfn = page_to_pfn(pages), epfn = pfn + count;
    phys_addr_t addr = (phys_addr_t)pfn << PAGE_SHIFT, eaddr = (phys_addr_t)epfn << PAGE_SHIFT;
    if (epfn < control_pfn_limit && !kexec_is_destination_range(image, addr, eaddr - 1)) break;
    list_add(&pages->lru, &rejected);
    pages = nullptr;
    if (task_fatal_signal_pending(current_task)) break;
  }
  if (pages) list_add(&pages->lru, &image->control_pages);
  image_page_list_put(&rejected);
  return pages;
}

// Crash images take their control pages from the crash region itself:
// nothing there may be allocated, and the region survives the crash.
static struct page *control_pages_crash(struct kexec_kernel_image *image, unsigned int order) {
  phys_addr_t size = (phys_addr_t)PAGE_SIZE << order;
  phys_addr_t hole_start = ALIGN_UP(image->next_control, size), hole_end = hole_start + size - 1;
  while (hole_start >= image->next_control && hole_end <= crash_region.end && hole_end < control_addr_limit) {
    bool moved = false;
    for (unsigned int i = 0; i < image->segment_count; i++) {
      phys_addr_t mstart = image->segments[i].dst, mend = mstart + image->segments[i].dst_len - 1;
      if (!image->segments[i].dst_len || hole_end < mstart || hole_start > mend) continue;
      hole_start = ALIGN_UP(mend + 1, size);
      hole_end = hole_start + size - 1;
      moved = true;
      break;
    }
    if (moved) continue;
    image->next_control = hole_end + 1;
    return pfn_to_page(hole_start >> PAGE_SHIFT);
  }
  return nullptr;
}

static struct page *image_control_pages_alloc(struct kexec_kernel_image *image, unsigned int order) {
  return (image->flags & KEXEC_IMAGE_CRASH) ? control_pages_crash(image, order) : control_pages_normal(image, order);
}

#define for_each_image_entry(image, ptr, entry)                                          \
  for (ptr = &(image)->first_entry; (entry = *ptr) && !(entry & IND_DONE);             \
       ptr = (entry & IND_INDIRECTION) ? (kexec_entry_t *)__va(entry & PAGE_MASK) : ptr + 1)

// The source entry that copies to `page_addr`, or null.
static kexec_entry_t *image_entry_for_destination(struct kexec_kernel_image *image, phys_addr_t page_addr) {
  kexec_entry_t *ptr, entry;
  phys_addr_t destination = 0;
  for_each_image_entry(image, ptr, entry) {
    if (entry & IND_DESTINATION) {
      destination = entry & PAGE_MASK;
    } else if (entry & IND_SOURCE) {
      if (destination == page_addr) return ptr;
      destination += PAGE_SIZE;
    }
  }
  return nullptr;
}

static void copy_page_contents(struct page *to, struct page *from) {
  void *d = kmap(to), *s = kmap(from);
  memcpy(d, s, PAGE_SIZE);
  kunmap(from);
  kunmap(to);
}

// A page to hold the contents meant for `destination`.  No source page may
// lie in a destination range other than its own, or the exchange of pages
// at the jump would overwrite a page before it was copied.
static struct page *image_page_alloc(struct kexec_kernel_image *image, gfp_t gfp, phys_addr_t destination) {
  struct page *page;
  list_for_each_entry(page, &image->dest_pages, lru) {
    if (page_phys(page) == destination) {
      list_del(&page->lru);
      return page;
    }
  }
  for (;;) {
    if (task_fatal_signal_pending(current_task)) return nullptr;
    page = image_pages_get(gfp, 0);
    if (!page) return nullptr;
    if (page_to_pfn(page) > addressable_pfn_max) {
      list_add(&page->lru, &image->unusable_pages);
      continue;
    }
    phys_addr_t addr = page_phys(page);
    if (addr == destination) return page;
    if (!kexec_is_destination_range(image, addr, addr + PAGE_SIZE - 1)) return page;
    // The page is some segment's destination.  When a source already
    // waits to go there, the page takes over that source's contents and
    // the old source page becomes the candidate.
    kexec_entry_t *old = image_entry_for_destination(image, addr);
    if (old) {
      struct page *old_page = pfn_to_page(*old >> PAGE_SHIFT);
      copy_page_contents(page, old_page);
      *old = (kexec_entry_t)addr | (*old & ~PAGE_MASK);
      if (!(gfp & __GFP_HIGHMEM) && PageHighMem(old_page)) {
        image_pages_put(old_page);
        continue;
      }
      return old_page;
    }
    list_add(&page->lru, &image->dest_pages);
  }
}

static int image_entry_add(struct kexec_kernel_image *image, kexec_entry_t entry) {
  if (*image->cursor) image->cursor++;
  if (image->cursor == image->page_end) {
    struct page *page = image_page_alloc(image, GFP_KERNEL, no_destination);
    if (!page) return -ENOMEM;
    kexec_entry_t *ind = (kexec_entry_t *)page_address(page);
    *image->cursor = (kexec_entry_t)page_phys(page) | IND_INDIRECTION;
    image->cursor = ind;
    image->page_end = ind + KEXEC_ENTRIES_PER_PAGE;
  }
  *image->cursor = entry;
  image->cursor++;
  *image->cursor = 0;
  return 0;
}

static void image_terminate(struct kexec_kernel_image *image) {
  if (*image->cursor) image->cursor++;
  *image->cursor = IND_DONE;
}

// Where the copy of one segment stands: the next destination address, the
// bytes of user data and of destination still to go, and the user cursor.
struct segment_cursor {
  phys_addr_t maddr;
  unsigned long ubytes, mbytes;
  const u8 __user *buf;
};

static struct segment_cursor segment_start(const struct kexec_segment *seg) {
  return {seg->dst, seg->src_len, seg->dst_len, (const u8 __user *)(unsigned long)seg->src};
}

// Copies the part of the segment that falls in page and moves the cursor past
// it. The page is cleared whole first when clear_page is set; otherwise only
// the destination bytes past the user data are zeroed.
static int segment_copy_chunk(struct segment_cursor *c, struct page *page, bool clear_page) {
  u8 *ptr = (u8 *)kmap(page);
  unsigned long off = c->maddr & ~PAGE_MASK;
  unsigned long mchunk = min(c->mbytes, PAGE_SIZE - off), uchunk = min(c->ubytes, mchunk);
  if (clear_page) memset(ptr, 0, PAGE_SIZE);
  else if (mchunk > uchunk) memset(ptr + off + uchunk, 0, mchunk - uchunk);
  unsigned long left = uchunk ? _copy_from_user(ptr + off, c->buf, uchunk) : 0;
  kunmap(page);
  if (left) return -EFAULT;
  c->ubytes -= uchunk;
  c->maddr += mchunk;
  c->buf += mchunk;
  c->mbytes -= mchunk;
  _cond_resched();
  return 0;
}

static int segment_load_normal(struct kexec_kernel_image *image, const struct kexec_segment *seg) {
  struct segment_cursor c = segment_start(seg);
  int ret = image_entry_add(image, (kexec_entry_t)(c.maddr & PAGE_MASK) | IND_DESTINATION);
  if (ret) return ret;
  while (c.mbytes) {
    struct page *page = image_page_alloc(image, GFP_KERNEL | __GFP_HIGHMEM, c.maddr);
    if (!page) return -ENOMEM;
    ret = image_entry_add(image, (kexec_entry_t)page_phys(page) | IND_SOURCE);
    if (ret) {
      image_pages_put(page);
      return ret;
    }
    ret = segment_copy_chunk(&c, page, true);
    if (ret) return ret;
  }
  return 0;
}

static int segment_load_crash(struct kexec_kernel_image *image, const struct kexec_segment *seg) {
  struct segment_cursor c = segment_start(seg);
  while (c.mbytes) {
    unsigned long pfn = c.maddr >> PAGE_SHIFT;
    if (!pfn_valid(pfn)) return -ENOMEM;
    int ret = segment_copy_chunk(&c, pfn_to_page(pfn), false);
    if (ret) return ret;
  }
  return 0;
}

static void image_entry_page_put(kexec_entry_t entry) { image_pages_put(pfn_to_page(entry >> PAGE_SHIFT)); }

static void image_free(struct kexec_kernel_image *image) {
  if (!image) return;
  if (image->text_copy) {
    vmcoreinfo_set_safe_copy(nullptr);
    vunmap(image->text_copy);
  }
  image_page_list_put(&image->dest_pages);
  image_page_list_put(&image->unusable_pages);
  // Every source page, and each list page once the walk has left it.
  kexec_entry_t *ptr, entry, ind = 0;
  if (!(image->flags & KEXEC_IMAGE_CRASH)) {
    for_each_image_entry(image, ptr, entry) {
      if (entry & IND_INDIRECTION) {
        if (ind & IND_INDIRECTION) image_entry_page_put(ind);
        ind = entry;
      } else if (entry & IND_SOURCE) {
        image_entry_page_put(entry);
      }
    }
    if (ind & IND_INDIRECTION) image_entry_page_put(ind);
  }
  x86_kexec_free_pagetables(image);
  image_page_list_put(&image->control_pages);
  kfree(image);
}

// ---- loading -----------------------------------------------------------------------------------

static long image_build(struct kexec_kernel_image *image) {
  long ret = kexec_segments_check(image);
  if (ret) return ret;
  bool crash = image->flags & KEXEC_IMAGE_CRASH;
  image->code_block = image_control_pages_alloc(image, 0);
  if (!image->code_block) {
    pr_err("kexec: Could not allocate control_code_buffer\n");
    return -ENOMEM;
  }
  if (!crash) {
    image->spare_page = image_control_pages_alloc(image, 0);
    if (!image->spare_page) {
      pr_err("kexec: Could not allocate swap buffer\n");
      return -ENOMEM;
    }
  }
  ret = x86_kexec_build_pagetables(image);
  if (ret) return ret;
  if (crash) {
    struct page *page = image_control_pages_alloc(image, 0);
    if (!page) {
      pr_warn("kexec_core: Could not allocate vmcoreinfo buffer\n");
      return -ENOMEM;
    }
    void *copy = vmap(&page, 1, 0, PAGE_KERNEL);
    if (!copy) {
      pr_warn("kexec_core: Could not vmap vmcoreinfo buffer\n");
      return -ENOMEM;
    }
    image->text_copy = copy;
    image->text_copy_page = page;
    vmcoreinfo_set_safe_copy(copy);
  }
  for (unsigned int i = 0; i < image->segment_count; i++) {
    ret = crash ? segment_load_crash(image, &image->segments[i]) : segment_load_normal(image, &image->segments[i]);
    if (ret) return ret;
  }
  image_terminate(image);
  return 0;
}

// The load with the arguments checked and the load lock held.
static long kexec_image_load(u32 entry, u32 count, const struct kexec_segment __user *segments, u32 flags) {
  bool crash = flags & KEXEC_ON_CRASH;
  struct kexec_kernel_image **slot = crash ? &kexec_slot_crash : &kexec_slot_normal;
  // Lifting and restoring the crash region's write protection are empty
  // steps here: the region stays mapped as ordinary memory.
  if (!count) {
    image_free(__atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST));
    return 0;
  }
  if (crash) {
    // A crash load always empties the slot first, so that a half-written
    // region is never entered.
    image_free(__atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST));
    if (!crash_region.end || entry < crash_region.start || entry > crash_region.end) return -EADDRNOTAVAIL;
  }
  struct kexec_kernel_image *image = (struct kexec_kernel_image *)kzalloc(sizeof(*image), GFP_KERNEL);
  if (!image) return -ENOMEM;
  image->entry_address = entry;
  image->segment_count = count;
  image->cursor = &image->first_entry;
  image->page_end = &image->first_entry;
  INIT_LIST_HEAD(&image->control_pages);
  INIT_LIST_HEAD(&image->dest_pages);
  INIT_LIST_HEAD(&image->unusable_pages);
  if (crash) {
    image->flags |= KEXEC_IMAGE_CRASH;
    image->next_control = crash_region.start;
  }
  long ret = -EFAULT;
  if (!_copy_from_user(image->segments, segments, count * sizeof(struct kexec_segment))) ret = image_build(image);
  if (ret) {
    image_free(image);
    return ret;
  }
  image_free(__atomic_exchange_n(slot, image, __ATOMIC_SEQ_CST));
  return 0;
}

long kexec_load_checked(u32 entry, u32 count, const struct kexec_segment __user *segments, u32 flags) {
  if (!capable(CAP_SYS_BOOT) || READ_ONCE(kexec_load_disabled)) return -EPERM;
  u32 arch = flags & KEXEC_ARCH_MASK;
  if ((flags & ~KEXEC_ARCH_MASK & ~KEXEC_ON_CRASH) || count > KEXEC_SEGMENT_MAX ||
      (arch != KEXEC_ARCH_DEFAULT && arch != KEXEC_ARCH_386))
    return -EINVAL;
  if (!mutex_trylock(&image_load_mutex)) return -EBUSY;
  long ret = kexec_image_load(entry, count, segments, flags);
  mutex_unlock(&image_load_mutex);
  return ret;
}

extern "C" long sys_kexec_load(struct saved_regs *regs) {
  return kexec_load_checked((u32)regs->bx, (u32)regs->cx, (const struct kexec_segment __user *)regs->dx,
                            (u32)regs->si);
}

// ---- starting ----------------------------------------------------------------------------------

int kexec_start_loaded(void) {
  if (!mutex_trylock(&image_load_mutex)) return -EBUSY;
  struct kexec_kernel_image *image = kexec_normal_image();
  if (!image) {
    mutex_unlock(&image_load_mutex);
    return -EINVAL;
  }
  WRITE_ONCE(kexec_in_progress, true);
  kernel_restart_prepare(nullptr);
  // One processor: the task already runs on the reboot processor.
  pr_emerg("kexec_core: Starting new kernel\n");
  reboot_ops_shutdown();
  // Only an image that hands control back returns, and no load makes one.
  x86_kexec_jump_to_image(image);
  __builtin_unreachable();
}

// The registers of this point, in the frame layout of a trap.
static void __always_inline crash_registers_capture(struct saved_regs *regs) {
  __asm__ __volatile__(
      "movl %%ebx, 0(%0)\n\tmovl %%ecx, 4(%0)\n\tmovl %%edx, 8(%0)\n\t"
      "movl %%esi, 12(%0)\n\tmovl %%edi, 16(%0)\n\tmovl %%ebp, 20(%0)\n\t"
      "movl %%eax, 24(%0)\n\tmovl %%esp, 60(%0)\n\t"
      "movw %%ss, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 64(%0)\n\t"
      "movw %%cs, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 52(%0)\n\t"
      "movw %%ds, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 28(%0)\n\t"
      "movw %%es, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 32(%0)\n\t"
      "movw %%fs, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 36(%0)\n\t"
      "movw %%gs, %%ax\n\tmovzwl %%ax, %%eax\n\tmovl %%eax, 40(%0)\n\t"
      "pushfl\n\tpopl 56(%0)\n\t"
      "call 1f\n1:\tpopl 48(%0)"
      :
      : "r"(regs)
      : "eax", "memory");
  regs->orig_ax = ~0ul;
}

void crash_kexec_run_locked(struct saved_regs *regs) {
  if (!mutex_trylock(&image_load_mutex)) return;
  struct kexec_kernel_image *image = kexec_crash_image();
  if (image) {
    struct saved_regs fixed;
    if (regs)
      fixed = *regs;
    else
      crash_registers_capture(&fixed);
    vmcoreinfo_save_crash_time();
    reboot_ops_crash_shutdown(&fixed);
    x86_kexec_jump_to_image(image);
  }
  mutex_unlock(&image_load_mutex);
}

void crash_kexec_enter(struct saved_regs *regs) {
  int expected = -1;
  if (!__atomic_compare_exchange_n(&panicking_cpu, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  printk_safe_flush_buffers_panic();
  crash_kexec_run_locked(regs);
  __atomic_store_n(&panicking_cpu, -1, __ATOMIC_SEQ_CST);
}

bool crash_dump_should_run(struct task_struct *task) {
  if (crash_kexec_post_notifiers) return false;
  if (in_interrupt() || !task || !task->pid || task->process_id == 1) return true;
  return panic_on_oops != 0;
}

// ---- settings ----------------------------------------------------------------------------------

static struct sysctl_table kexec_sysctls[] = {
    {.name = "kexec_load_disabled", .data = &kexec_load_disabled, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_ONE},
    {},
};

static int __init kexec_sysctl_init(void) {
  register_sysctl("kernel", kexec_sysctls);
  return 0;
}
late_initcall(kexec_sysctl_init);
