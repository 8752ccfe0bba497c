// The CPU entry area: a fixed region below the fixmap holding the IDT (read
// only) and, per processor, the GDT, the entry stack, the double-fault
// stack, the TSS and the debug-store pages, each between unmapped guards.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"

// This processor's entry stack.
__page_aligned_bss u8 cpu_entry_stack_page[4096];

// Objects other parts own: the double-fault stack page and the debug store
// (performance events).
extern "C" u8 doublefault_stack_page_base[];

#define CEA_GDT 0x0000UL
#define CEA_ENTRY_STACK 0x2000UL
#define CEA_DOUBLEFAULT_STACK 0x4000UL
#define CEA_TSS 0x5000UL
#define CEA_TSS_PAGES 5
#define CEA_DEBUG_STORE 0xa000UL
#define CEA_DS_BUFFERS 0xb000UL
#define CEA_DS_BUFFER_PAGES 32
#define X86_FEATURE_GDT_RO (8 * 32 + 16)

static_assert(CEA_DS_BUFFERS + CEA_DS_BUFFER_PAGES * 4096 == CPU_ENTRY_AREA_PER_CPU_SIZE);
static_assert(sizeof(tss_struct) <= CEA_TSS_PAGES * 4096);

static unsigned long cea_base_recorded;

unsigned long cpu_entry_area_idt(void) { return cpu_entry_area_base(); }

unsigned long cpu_entry_area_of(int cpu) {
  return cpu_entry_area_base() + 0x1000 + (unsigned long)cpu * CPU_ENTRY_AREA_PER_CPU_SIZE;
}

void get_cpu_entry_area(int cpu, struct cpu_entry_area_view *v) {
  unsigned long a = cpu_entry_area_of(cpu);
  v->gdt = a + CEA_GDT;
  v->entry_stack = a + CEA_ENTRY_STACK;
  v->doublefault_stack = a + CEA_DOUBLEFAULT_STACK;
  v->tss = a + CEA_TSS;
  v->debug_store = a + CEA_DEBUG_STORE;
  v->ds_buffers = a + CEA_DS_BUFFERS;
}

void cpu_entry_area_set_pte(unsigned long vaddr, u64 phys, pgprot_t prot) {
  pte_t entry;
  if (prot & _PAGE_PRESENT) {
    prot &= __default_kernel_pte_mask;
    if (boot_cpu_has(X86_FEATURE_PGE)) prot |= _PAGE_GLOBAL;
    entry = ((u32)phys & PTE_FRAME_MASK) | prot;
  } else {
    entry = ((u32)phys & PTE_FRAME_MASK) | prot;
  }
  x86_set_kernel_pte(vaddr, entry);
}

static void cea_map_pages(unsigned long vaddr, const void *obj, unsigned int pages, pgprot_t prot) {
  unsigned long pa = __pa(obj);
  for (unsigned int i = 0; i < pages; i++) cpu_entry_area_set_pte(vaddr + i * 4096, pa + i * 4096, prot);
}

// Page tables for the whole area; the fixmap's table usually serves it.
static void cea_alloc_page_tables(unsigned long start, unsigned long end) {
  for (unsigned int i = pgd_index(start); i <= pgd_index(end - 1); i++) {
    pgd_t *pgd = &swapper_pg_dir[i];
    if (*pgd & _PAGE_PRESENT) continue;
    pte_t *pt = (pte_t *)x86_alloc_low_pages(1);
    WRITE_ONCE(*pgd, (pgd_t)__pa(pt) | _KERNPG_TABLE);
  }
}

static void setup_cpu_entry_area(int cpu) {
  unsigned long a = cpu_entry_area_of(cpu);
  pgprot_t gdt_prot = boot_cpu_has(X86_FEATURE_GDT_RO) ? PAGE_KERNEL_RO : PAGE_KERNEL;
  cea_map_pages(a + CEA_GDT, gdt_page, 1, gdt_prot);
  cea_map_pages(a + CEA_ENTRY_STACK, cpu_entry_stack_page, 1, PAGE_KERNEL);
  cea_map_pages(a + CEA_TSS, &cpu_tss_rw, CEA_TSS_PAGES, PAGE_KERNEL);
  cea_map_pages(a + CEA_DOUBLEFAULT_STACK, doublefault_stack_page_base, 1, PAGE_KERNEL);
  if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
    cea_map_pages(a + CEA_DEBUG_STORE, cpu_debug_store, 1, PAGE_KERNEL);
    for (unsigned int i = 0; i < CEA_DS_BUFFER_PAGES; i++)
      cpu_entry_area_set_pte(a + CEA_DS_BUFFERS + i * 4096, 0, PAGE_NONE_DS_BUFFER);
  }
  cea_base_recorded = a;
}

void setup_cpu_entry_areas(void) {
  unsigned long base = cpu_entry_area_base();
  cea_alloc_page_tables(base, base + CPU_ENTRY_AREA_TOTAL_SIZE);
  cpu_entry_area_set_pte(base, __pa(idt_table), PAGE_KERNEL_RO);
  setup_cpu_entry_area(0);
  // The boot directory gets the kernel half in both its low and its high
  // quarter, so that it stays usable with the final kernel mappings.
  memcpy(early_page_dir + KERNEL_PGD_BOUNDARY, swapper_pg_dir + KERNEL_PGD_BOUNDARY,
         KERNEL_PGD_PTRS * sizeof(pgd_t));
  memcpy(early_page_dir, swapper_pg_dir + KERNEL_PGD_BOUNDARY, KERNEL_PGD_PTRS * sizeof(pgd_t));
}
