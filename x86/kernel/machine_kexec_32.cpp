// The machine's part of a kexec jump: a page directory that maps the
// control page at its kernel address and at its physical address, and the
// jump that copies the relocation code there and calls it (and, for an
// image that hands control back, the return to this kernel).
#include "nolvo/kernel.h"
#include "nolvo/kexec.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/reboot_methods.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/x86_init.h"

extern "C" const u8 relocate_kernel[], relocate_kernel_end[];

// What the relocation code reads from the control page's caller.
enum : unsigned { PL_PA_CONTROL, PL_VA_CONTROL, PL_PA_PGD, PL_PA_SWAP, PL_WORDS };
constexpr size_t relocation_code_bytes = 0x800;

typedef unsigned long (*relocate_fn)(unsigned long list_head, unsigned long page_list, unsigned long start_address,
                                     unsigned int has_pae, unsigned int jump_back);

// Directory flags for a table page (present, writable, user, accessed,
// dirty) and the entry flags of executable kernel pages.
constexpr u32 kexec_pde_flags = 0x67;
constexpr u32 kexec_pte_flags = 0x163;

void x86_kexec_map_control_page(u32 *pgd, u32 *table, unsigned long vaddr, phys_addr_t paddr) {
  u32 *pde = &pgd[vaddr >> 22];
  if (!(*pde & _PAGE_PRESENT)) *pde = (u32)__pa(table) | kexec_pde_flags;
  u32 *pt = (u32 *)__va(*pde & PTE_FRAME_MASK);
  pt[(vaddr >> 12) & 1023] = ((u32)paddr & PTE_FRAME_MASK) | x86_supported_prot(x86_kernel_prot(kexec_pte_flags));
}

int x86_kexec_build_pagetables(struct kexec_kernel_image *image) {
  // Making the control page executable is nothing to do: two-level
  // entries have no execute-disable bit.
  image->pgd = (u32 *)get_zeroed_page(GFP_KERNEL);
  image->pte_virt = (u32 *)get_zeroed_page(GFP_KERNEL);
  image->pte_ident = (u32 *)get_zeroed_page(GFP_KERNEL);
  if (!image->pgd || !image->pte_virt || !image->pte_ident) return -ENOMEM;
  unsigned long va = (unsigned long)page_address(image->code_block);
  phys_addr_t pa = (phys_addr_t)page_to_pfn(image->code_block) << PAGE_SHIFT;
  x86_kexec_map_control_page(image->pgd, image->pte_virt, va, pa);
  x86_kexec_map_control_page(image->pgd, image->pte_ident, (unsigned long)pa, pa);
  return 0;
}

void x86_kexec_free_pagetables(struct kexec_kernel_image *image) {
  free_page((unsigned long)image->pgd);
  free_page((unsigned long)image->pte_virt);
  free_page((unsigned long)image->pte_ident);
  image->pgd = image->pte_virt = image->pte_ident = nullptr;
}

static void debug_registers_clear(void) {
  __asm__ __volatile__("mov %0, %%db7" ::"r"(0ul));
  __asm__ __volatile__("mov %0, %%db0" ::"r"(0ul));
  __asm__ __volatile__("mov %0, %%db1" ::"r"(0ul));
  __asm__ __volatile__("mov %0, %%db2" ::"r"(0ul));
  __asm__ __volatile__("mov %0, %%db3" ::"r"(0ul));
}

// The kernel's own code and data selectors, then empty descriptor tables:
// from here on any exception resets the processor.
static void __always_inline segments_and_tables_for_jump(void) {
  __asm__ __volatile__(
      "ljmp %[cs], $1f\n"
      "1:\tmovl %[ds], %%eax\n\t"
      "movl %%eax, %%ds\n\tmovl %%eax, %%es\n\tmovl %%eax, %%ss"
      :
      : [cs] "i"(__KERNEL_CS), [ds] "i"(__KERNEL_DS)
      : "eax", "memory");
  x86_load_empty_idt(__PAGE_OFFSET);
  struct desc_ptr gdt = {0, __PAGE_OFFSET};
  load_gdt(&gdt);
}

void x86_kexec_jump_to_image(struct kexec_kernel_image *image) {
  local_irq_disable();
  debug_registers_clear();
  const unsigned int jump_back = (image->flags & KEXEC_IMAGE_PRESERVE_CONTEXT) ? 1 : 0;
  // An image that hands control back finds the interrupt hardware as at
  // boot: every IO-APIC pin cleared, the 8259 on its ExtINT pin and the
  // local APIC in PIC or virtual-wire mode.
  if (jump_back) {
    ioapic_shutdown_for_reboot();
    x86_ioapic_hooks.boot_irq_mode_restore();
  }
  void *control = page_address(image->code_block);
  memcpy(control, relocate_kernel, relocation_code_bytes);
  unsigned long page_list[PL_WORDS];
  page_list[PL_PA_CONTROL] = page_to_pfn(image->code_block) << PAGE_SHIFT;
  page_list[PL_VA_CONTROL] = (unsigned long)control;
  page_list[PL_PA_PGD] = __pa(image->pgd);
  page_list[PL_PA_SWAP] =
      (image->flags & KEXEC_IMAGE_CRASH) || !image->spare_page ? 0 : page_to_pfn(image->spare_page) << PAGE_SHIFT;
  unsigned int has_pae = boot_cpu_has(X86_FEATURE_PAE) ? 1 : 0;
  // The tables this kernel runs on, for its return.
  struct desc_ptr gdt, idt;
  store_gdt(&gdt);
  store_idt(&idt);
  segments_and_tables_for_jump();
  unsigned long start =
      ((relocate_fn)control)(image->first_entry, (unsigned long)page_list, image->entry_address, has_pae, jump_back);
  if (!jump_back) __builtin_unreachable();
  image->entry_address = (u32)start;
  // The jump left empty descriptor tables behind: the next interrupt or
  // segment load would reset the processor.
  load_gdt(&gdt);
  load_idt(&idt);
}
