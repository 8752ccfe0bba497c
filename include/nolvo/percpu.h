// Per-processor memory, smallest form for one processor: a per-processor
// area is a plain zeroed allocation, and processor 0's copy is the area.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/slab.h"

#define __percpu

static inline void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
  // General allocations are 16-byte aligned, enough for any per-processor object.
  return align <= 16 ? kzalloc(size, gfp) : nullptr;
}
static inline void __percpu *__alloc_percpu(size_t size, size_t align) {
  return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}
static inline void free_percpu(void __percpu *p) { kfree(p); }

#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define this_cpu_ptr(ptr) (ptr)
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)

// Updates of this processor's copy: one read-modify-write instruction, so
// an interrupt sees the value before or after it, never half-way.
static __always_inline void this_cpu_add_ulong(unsigned long __percpu *p, unsigned long v) {
  __asm__ __volatile__("addl %1, %0" : "+m"(*p) : "ir"(v) : "memory");
}
static __always_inline void this_cpu_sub_ulong(unsigned long __percpu *p, unsigned long v) {
  __asm__ __volatile__("subl %1, %0" : "+m"(*p) : "ir"(v) : "memory");
}
