// Processor identification record and control-register access.
#pragma once

// Offsets into cpu_data used by the 32-bit entry code.
#define CPUINFO_x86 0
#define CPUINFO_x86_vendor 1
#define CPUINFO_x86_model 2
#define CPUINFO_x86_stepping 3
#define CPUINFO_cpuid_level 4
#define CPUINFO_x86_capability 8
#define CPUINFO_x86_vendor_id 12

#ifndef __ASSEMBLY__
#include <nolvo/types.h>

struct cpu_data {
  u8 x86;            // family
  u8 x86_vendor;
  u8 x86_model;
  u8 x86_stepping;
  int cpuid_level;   // -1 when the processor has no CPUID
  u32 x86_capability[1];  // leaf 1 EDX
  char x86_vendor_id[16];
};
static_assert(__builtin_offsetof(cpu_data, x86) == CPUINFO_x86);
static_assert(__builtin_offsetof(cpu_data, x86_model) == CPUINFO_x86_model);
static_assert(__builtin_offsetof(cpu_data, x86_stepping) == CPUINFO_x86_stepping);
static_assert(__builtin_offsetof(cpu_data, cpuid_level) == CPUINFO_cpuid_level);
static_assert(__builtin_offsetof(cpu_data, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(cpu_data, x86_vendor_id) == CPUINFO_x86_vendor_id);

extern "C" struct cpu_data boot_cpu_data;
extern "C" unsigned long mmu_cr4_features;

static inline unsigned long read_cr0(void) { unsigned long v; __asm__ __volatile__("mov %%cr0, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr2(void) { unsigned long v; __asm__ __volatile__("mov %%cr2, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr3(void) { unsigned long v; __asm__ __volatile__("mov %%cr3, %0" : "=r"(v)); return v; }
static inline unsigned long read_cr4(void) { unsigned long v; __asm__ __volatile__("mov %%cr4, %0" : "=r"(v)); return v; }

static inline void cpuid_count(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d) {
  __asm__ __volatile__("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(sub));
}
static inline void cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) { cpuid_count(leaf, 0, a, b, c, d); }

static inline void cpu_relax(void) { __asm__ __volatile__("pause" ::: "memory"); }
static inline void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }
static inline void local_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static inline void local_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
static inline unsigned long native_save_fl(void) {
  unsigned long f;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(f)::"memory");
  return f;
}
#endif
