// The task-state segments: this CPU's main segment, whose stack fields the
// entry code reads, and the double-fault task.
#pragma once

// Offsets of the hardware fields the entry code uses.
#define TSS_sp0 4    // top of this CPU's entry stack
#define TSS_sp1 12   // top of the current task's kernel stack
#define TSS_ss1 16
#define TSS_IO_BITMAP_BASE 102

#define IO_BITMAP_BYTES 8192
#define IO_BITMAP_OFFSET_VALID_MAP 0x74
#define IO_BITMAP_OFFSET_VALID_ALL 0x2078
#define IO_BITMAP_OFFSET_INVALID 0x407c
#define TSS_LIMIT 0x407b

// This CPU's entry stack: one page of the CPU entry area, whose top is the
// ring-0 stack pointer of the main segment and SYSENTER's stack.
#define ENTRY_STACK_SIZE 4096

#ifndef __ASSEMBLY__
#include "nolvo/types.h"

// The processor's 104-byte task-state segment.
struct x86_hw_tss {
  u16 back_link, __blh;
  u32 sp0;
  u16 ss0, __ss0h;
  u32 sp1;
  u16 ss1, __ss1h;
  u32 sp2;
  u16 ss2, __ss2h;
  u32 cr3;
  u32 ip;
  u32 flags;
  u32 ax, cx, dx, bx;
  u32 sp, bp, si, di;
  u16 es, __esh;
  u16 cs, __csh;
  u16 ss, __ssh;
  u16 ds, __dsh;
  u16 fs, __fsh;
  u16 gs, __gsh;
  u16 ldt, __ldth;
  u16 trace;
  u16 io_bitmap_base;
} __attribute__((packed));
static_assert(sizeof(x86_hw_tss) == 104);
static_assert(__builtin_offsetof(x86_hw_tss, sp0) == TSS_sp0);
static_assert(__builtin_offsetof(x86_hw_tss, sp1) == TSS_sp1);
static_assert(__builtin_offsetof(x86_hw_tss, ip) == 0x20);
static_assert(__builtin_offsetof(x86_hw_tss, sp) == 0x38);
static_assert(__builtin_offsetof(x86_hw_tss, es) == 0x48);
static_assert(__builtin_offsetof(x86_hw_tss, gs) == 0x5c);
static_assert(__builtin_offsetof(x86_hw_tss, io_bitmap_base) == TSS_IO_BITMAP_BASE);

// The kernel's segment: the hardware part, the I/O bitmap copy with its
// bookkeeping, and an all-zero map that allows every port.
struct tss_struct {
  struct x86_hw_tss x86_tss;
  u64 io_bitmap_prev_sequence;
  u32 io_bitmap_prev_max;
  u8 io_bitmap_bitmap[IO_BITMAP_BYTES + 4];
  u8 io_bitmap_mapall[IO_BITMAP_BYTES + 4];
} __attribute__((packed));
static_assert(__builtin_offsetof(tss_struct, io_bitmap_bitmap) == IO_BITMAP_OFFSET_VALID_MAP);
static_assert(__builtin_offsetof(tss_struct, io_bitmap_mapall) == IO_BITMAP_OFFSET_VALID_ALL);
static_assert(sizeof(tss_struct) == IO_BITMAP_OFFSET_INVALID);

extern "C" struct tss_struct cpu_tss_rw;
// The limit of the loaded TSS descriptor was cut short and must be reset.
extern bool __tss_limit_invalid;

// Writes the main TSS descriptor (GDT entry 16, base: the CPU entry area's
// alias of the segment) and loads the task register.
void tss_setup_boot_cpu(void);
// Points the ring-0 stack field at the top of the entry stack (CPU entry
// area + 0x3000).
void tss_set_entry_stack(void);
// Marks the main TSS descriptor available again and reloads the task register.
void tss_reload_task_register(void);

// The double-fault task.
void doublefault_tss_init_cpu(void);
void doublefault_tss_descriptor_reset(void);
extern "C" struct x86_hw_tss doublefault_tss;
#endif
