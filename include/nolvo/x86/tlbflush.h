// TLB flushing, address-space switching and the CPU entry area.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"

struct mm_struct;
struct task_struct;

// The architecture part of an address space: a context id unique to it, its
// TLB generation, the number of its mappings of events that user RDPMC may
// read, and the processors on which it is loaded (bit 0 here).
struct vdso_image;

struct x86_mm_context {
  u64 ctx_id;
  atomic64_t tlb_gen;
  atomic_t perf_rdpmc_allowed;
  unsigned long cpu_mask;
  // The shared system-call image: its base, its system-call entry and its
  // descriptor, all 0 when the space has none.
  unsigned long vdso_base;
  unsigned long vdso_entry;
  const struct vdso_image *vdso_image;
};

// The architecture context of an address space.
struct x86_mm_context *x86_mm_context_of(struct mm_struct *mm);
// Gives a new address space its context id and a TLB generation of 0.
void x86_init_new_context(struct mm_struct *mm);

// The kernel's own address space.
extern struct mm_struct init_mm;

#define TLB_NR_DYN_ASIDS 6
#define LOADED_MM_SWITCHING ((struct mm_struct *)1)
#define TLB_FLUSH_ALL (~0UL)

struct tlb_context {
  u64 ctx_id;
  u64 tlb_gen;
};

struct tlb_cpu_state {
  struct mm_struct *loaded_mm;
  unsigned long last_user_mm_ibpb;
  u16 loaded_mm_asid;
  u16 next_asid;
  bool is_lazy;
  bool invalidate_other;
  unsigned long cr4;
  struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};
extern struct tlb_cpu_state cpu_tlbstate;

struct tlb_flush_request {
  struct mm_struct *mm;
  unsigned long start;
  unsigned long end;
  u64 new_tlb_gen;
  unsigned int stride_shift;
  bool freed_tables;
};

// Batched unmap: the processors whose TLBs must be flushed.
struct tlb_batch {
  unsigned long cpu_mask;
};

// Whether address-space identifiers are in use (the processor has PCID and
// the kernel enabled it), and the related page-table isolation switch.
extern bool tlb_use_pcid;
extern bool tlb_pti;
extern bool tlb_has_invpcid;
extern bool tlb_has_invpcid_single;
// Branch-prediction barrier mode on switch: 0 off, 1 conditional, 2 always.
extern int switch_mm_ibpb_mode;
// User RDPMC switches, each held by reference: never available (wins
// unless "always" is held), always available.
extern atomic_t rdpmc_never;
extern atomic_t rdpmc_always;

extern unsigned long tlb_single_page_flush_ceiling;

// Statistics of what the flushes did (full reloads, single pages), read by
// the tests and the statistics code.
struct tlb_flush_counts {
  unsigned long full_local;     // CR3 reloads
  unsigned long full_global;    // global flushes
  unsigned long single_user;    // one user page
  unsigned long single_kernel;  // one kernel page
  unsigned long remote_received;
};
extern struct tlb_flush_counts tlb_counts;

void x86_switch_address_space(struct mm_struct *prev, struct mm_struct *next,
                              struct task_struct *task);
void x86_activate_address_space(struct mm_struct *prev, struct mm_struct *next,
                                struct task_struct *task);
void x86_tlb_enter_lazy_mode(struct mm_struct *mm, struct task_struct *task);
void leave_mm(int cpu);

void x86_flush_tlb_address_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                                 unsigned int stride_shift, bool freed_tables);
void x86_flush_tlb_func(const struct tlb_flush_request *f);
void x86_flush_tlb_func_remote(const struct tlb_flush_request *f);
void x86_flush_kernel_tlb_range(unsigned long start, unsigned long end);
void x86_flush_tlb_one_kernel(unsigned long addr);
void x86_flush_tlb_one_user(unsigned long addr);
void x86_flush_tlb_local(void);
void __flush_tlb_all(void);
void x86_flush_tlb_global(void);
void x86_flush_tlb_all_cpus(void);
void x86_tlb_batch_flush(struct tlb_batch *batch);
void x86_initialize_tlb_state(void);
// Recomputes this CPU's CR4 performance-counter-enable bit: set while
// "always" is held, or while "never" is not and the loaded address space
// has counter mappings.
void x86_cr4_update_pce(void);
bool x86_nmi_user_access_ok(void);
bool x86_kernel_read_addr_allowed(unsigned long addr, size_t size);

// The ASID choice of a switch to `next`: the ASID and whether to flush.
void x86_choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid, bool *need_flush);
// CR3 value for a directory and ASID.
unsigned long x86_build_cr3(const pgd_t *pgd, u16 asid);

// The debugfs file "tlb_single_page_flush_ceiling": read formats the
// ceiling; write parses it (count on success, -14 or -22).
ssize_t tlb_ceiling_read(char *buf, size_t size, loff_t *pos);
ssize_t tlb_ceiling_write(const char *user_buf, size_t count);
ssize_t tlb_ceiling_store(const char *text, size_t count);

static inline void write_cr3(unsigned long v) { __asm__ __volatile__("mov %0, %%cr3" ::"r"(v) : "memory"); }
static inline void write_cr4(unsigned long v) { __asm__ __volatile__("mov %0, %%cr4" ::"r"(v) : "memory"); }
static inline void __invlpg(unsigned long addr) { __asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory"); }

#ifndef X86_CR4_PCE
#define X86_CR4_PCE 0x100
#endif

// ---- the CPU entry area ----------------------------------------------------

struct cpu_entry_area_view {
  unsigned long gdt;            // +0x0000
  unsigned long entry_stack;    // +0x2000
  unsigned long doublefault_stack;  // +0x4000
  unsigned long tss;            // +0x5000, 5 pages
  unsigned long debug_store;    // +0xa000
  unsigned long ds_buffers;     // +0xb000, 32 pages
};
// The IDT page at the area's base and the per-processor pages above it.
unsigned long cpu_entry_area_idt(void);
void get_cpu_entry_area(int cpu, struct cpu_entry_area_view *v);
unsigned long cpu_entry_area_of(int cpu);
void cpu_entry_area_set_pte(unsigned long vaddr, u64 phys, pgprot_t prot);
void setup_cpu_entry_areas(void);
// This processor's entry stack page (mapped at +0x2000 of its area).
extern "C" u8 cpu_entry_stack_page[4096];
