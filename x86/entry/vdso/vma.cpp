// The shared system-call image in the kernel: its descriptor, the boot
// check, its mapping into each new program ("[vvar]" data pages below the
// "[vdso]" image page), the faults and moves of those two areas, and the
// "vdso=" / "vdso32=" / "vdso_enabled" setting.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/vdso.h"

// Holds the one 32-bit system-call image and gives each new program its own view of it. At boot
// vdso_image_setup checks and patches the stored bytes. Later, an exec with the setting at 1 goes
// through x86_map_vdso, which reserves one address range and installs both areas under mmap_lock.
// Pages come on demand from vdso_fault and vvar_fault, which find the image through mm->context;
// that context is filled only after both installs have succeeded. vdso_move keeps the base and
// entry stored there in step with a moved area.
extern "C" const u8 gate_image_bytes[], gate_image_bytes_end[];

const struct vdso_image vdso_image_32 = {
    .data = gate_image_bytes,
    .size = GATE_IMAGE_SIZE,
    .alt_offset = GATE_OFF_ALT,
    .alt_len = GATE_ALT_LEN,
    .data_start = GATE_DATA_START,
    .sym_data_page = GATE_DATA_PAGE,
    .sym_unused_pages = {-0x3000, -0x2000, -0x1000},
    .sym_note_mask = 0,
    .sym_sigreturn = GATE_OFF_SIGRETURN,
    .sym_rt_sigreturn = GATE_OFF_RT_SIGRETURN,
    .sym_vsyscall = GATE_OFF_VSYSCALL,
    .sym_landing = GATE_OFF_LANDING,
};

int vdso32_enabled = 1;

static_assert(GATE_OFF_LANDING == VDSO_SYSENTER_LANDING);
static_assert(GATE_FEATURE_SEP == X86_FEATURE_SEP && GATE_FEATURE_RDTSCP == X86_FEATURE_RDTSCP &&
              GATE_FEATURE_LFENCE_RDTSC == X86_FEATURE_LFENCE_RDTSC);

// The image pointer, not the base, tells whether a program has the mapping; a null mm and one
// without the image both give 0.
unsigned long mm_vdso_base(const struct mm_struct *mm) { return mm && mm->context.vdso_image ? mm->context.vdso_base : 0; }

// ---- the two areas -----------------------------------------------------------------------------

static unsigned int vdso_fault(const struct page_array_spec *, struct vm_area_struct *area, struct fault_desc *desc) {
  const struct vdso_image *image = area->owner_mm->context.vdso_image;
  // Moves keep no file offset: the page is found from the area's start.
  unsigned long index = (desc->address - area->start) >> PAGE_SHIFT;
  // The page count is the limit: for a two-page image, indexes 0 and 1 pass and index 2 ends in a
  // bus error.
  if (!image || index >= image->size >> PAGE_SHIFT) return VM_FAULT_BUS_ERROR;
  struct page *page = virt_to_page(image->data + (index << PAGE_SHIFT));
  // This reference belongs to the mapping about to be made and is the one its unmapping gives
  // back.
  get_page(page);
  desc->page = page;
  return 0;
}

static int vdso_move(const struct page_array_spec *, struct vm_area_struct *area) {
  struct mm_struct *mm = area->owner_mm;
  const struct vdso_image *image = mm->context.vdso_image;
  // The entry and landing offsets hold against one base only, so an area that no longer spans the
  // whole image is refused.
  if (!image || area->end - area->start != image->size) return -EINVAL;
  // A system-call return still due at the old landing point goes to the new one.
  struct saved_regs *regs = task_pt_regs(current_task);
  // Read before the context is overwritten below. If the landing offset were 0x590, a move from
  // 0xb7f00000 to 0xb7e00000 would turn a saved ip of 0xb7f00590 into 0xb7e00590; another ip stays
  // as it is.
  unsigned long old_base = mm->context.vdso_base;
  if (regs->ip == old_base + image->sym_landing) regs->ip = area->start + image->sym_landing;
  mm->context.vdso_base = area->start;
  mm->context.vdso_entry = area->start + image->sym_vsyscall;
  return 0;
}

static unsigned int vvar_fault(const struct page_array_spec *, struct vm_area_struct *area, struct fault_desc *desc) {
  const struct vdso_image *image = area->owner_mm->context.vdso_image;
  if (!image) return VM_FAULT_BUS_ERROR;
  long offset = image->data_start + (long)(desc->address - area->start);
  // Offsets count from the image's first byte, so data pages have negative ones. If data_start
  // were -0x4000, an address 0x1000 into the area would give -0x3000, one of the unused pages, and
  // a bus error.
  if (offset != image->sym_data_page) return VM_FAULT_BUS_ERROR;
  // The frame number is entered without a page reference, which is why this area is installed with
  // VM_PFNMAP.
  return vmf_insert_pfn(area, desc->address, virt_to_pfn(vdso_data_page));
}

static int vvar_move(const struct page_array_spec *, struct vm_area_struct *area) {
  return area->end - area->start == GATE_DATA_SIZE ? 0 : -EINVAL;
}

static const struct page_array_spec vdso_spec = {"[vdso]", nullptr, vdso_fault, vdso_move};
static const struct page_array_spec vvar_spec = {"[vvar]", nullptr, vvar_fault, vvar_move};

int x86_map_vdso(const struct vdso_image *image, unsigned long hint) {
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  int err = 0;
  unsigned long data_len = (unsigned long)-image->data_start;
  // One search covers both areas, so the data pages lie directly below the image, at the fixed
  // negative offsets the descriptor gives.
  unsigned long addr = get_unmapped_area(nullptr, hint, image->size + data_len, 0, 0);
  if (IS_ERR_VALUE(addr)) {
    err = (int)addr;
    goto out;
  }
  {
    unsigned long base = addr + data_len;
    struct vm_area_struct *text = page_array_area_install(
        mm, base, image->size, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_spec);
    if (IS_ERR(text)) {
      err = (int)PTR_ERR(text);
      goto out;
    }
    struct vm_area_struct *data =
        page_array_area_install(mm, addr, data_len, VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP, &vvar_spec);
    if (IS_ERR(data)) {
      // The image area is already installed at this point and has to go again, or the program
      // would keep half of the pair.
      mm_unmap_core(mm, base, image->size, false);
      err = (int)PTR_ERR(data);
      goto out;
    }
    mm->context.vdso_base = base;
    mm->context.vdso_entry = base + image->sym_vsyscall;
    mm->context.vdso_image = image;
  }
out:
  up_write(&mm->mmap_lock);
  return err;
}

int vdso32_setup_on_exec(struct bprm *, int) {
  // A disabled image is no error: exec goes on and the context stays without one.
  if (vdso32_enabled != 1) return 0;
  return x86_map_vdso(&vdso_image_32, 0);
}

// ---- the setting -----------------------------------------------------------------------------------

void vdso32_setting_store(const char *s) {
  // Base 0 accepts decimal, octal and 0x forms; text without digits gives 0 and so disables the
  // image.
  unsigned long value = simple_strtoul(s, nullptr, 0);
  vdso32_enabled = (int)value;
  if (value > 1) {
    pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
    vdso32_enabled = 0;
  }
}

static int __init vdso32_setup(char *s) {
  vdso32_setting_store(s);
  // A return of 1 tells the boot option parser that the option was consumed.
  return 1;
}
static int __init vdso_word_setup(char *s) { return vdso32_setup(s); }
__setup("vdso=", vdso_word_setup);
__setup("vdso32=", vdso32_setup);

// ---- boot ---------------------------------------------------------------------------------------------

static int __init vdso_image_setup(void) {
  // vdso_fault hands out whole pages by index, so the size must be a multiple of the page size.
  BUG_ON(vdso_image_32.size % PAGE_SIZE);
  BUG_ON((unsigned long)(gate_image_bytes_end - gate_image_bytes) != vdso_image_32.size);
  // The kernel keeps a reference on the image pages, so that the last
  // process unmapping them never frees them.
  for (unsigned long off = 0; off < vdso_image_32.size; off += PAGE_SIZE) {
    struct page *page = virt_to_page(vdso_image_32.data + off);
    if (!page_ref_count(page)) init_page_count(page);
  }
  // The stored image is patched once for this processor, before any
  // process maps it: SEP processors enter through SYSENTER.
  u8 *bytes = (u8 *)vdso_image_32.data;
  alternatives_apply((struct alternative_record *)(bytes + vdso_image_32.alt_offset),
                     (struct alternative_record *)(bytes + vdso_image_32.alt_offset + vdso_image_32.alt_len));
  return 0;
}
arch_initcall(vdso_image_setup);
