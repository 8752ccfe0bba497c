// Segment and gate descriptors.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/segment.h"

struct desc_ptr {
  u16 size;
  u32 address;
} __attribute__((packed));

struct gate_desc {
  u16 offset_low;
  u16 segment;
  u8 reserved;
  u8 type_attr;   // 0x8e: present, ring 0, 32-bit interrupt gate
  u16 offset_high;
} __attribute__((packed));
static_assert(sizeof(gate_desc) == 8);

#define GATE_INTERRUPT 0x8e
#define GATE_TRAP 0x8f
#define GATE_USER_INTERRUPT 0xee

static inline void pack_gate(gate_desc *g, unsigned long fn, u16 seg, u8 type) {
  g->offset_low = (u16)fn;
  g->segment = seg;
  g->reserved = 0;
  g->type_attr = type;
  g->offset_high = (u16)(fn >> 16);
}

// A flat or based segment descriptor as a 64-bit word.
constexpr u64 gdt_entry(u32 flags, u32 base, u32 limit) {
  return ((u64)(base & 0xff000000) << 32) | ((u64)(base & 0x00ffffff) << 16) |
         ((u64)(limit & 0x000f0000) << 32) | (limit & 0x0000ffff) | ((u64)(flags & 0xf0ff) << 40);
}

extern "C" u64 gdt_page[GDT_ENTRIES];

static inline void load_idt(const desc_ptr *d) { __asm__ __volatile__("lidt %0" ::"m"(*d)); }
static inline void load_gdt(const desc_ptr *d) { __asm__ __volatile__("lgdt %0" ::"m"(*d)); }

static inline void set_desc_base(u64 *d, u32 base) {
  *d = (*d & ~(0x000000ffffff0000ULL | 0xff00000000000000ULL)) | ((u64)(base & 0xff000000) << 32) |
       ((u64)(base & 0x00ffffff) << 16);
}
