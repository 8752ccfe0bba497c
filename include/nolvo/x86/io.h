// Port I/O.
#pragma once

#include "nolvo/types.h"

// Wraps port instructions and memory-mapped loads and stores as 8, 16 and 32-bit accessors.
// Writers take the value first: outb(0x11, 0x20) sends 0x11 to port 0x20.
static inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %1" ::"a"(v), "Nd"(port)); }
// "Nd" lets a constant port up to 0xff be encoded in the instruction; others go through DX.
static inline u8 inb(u16 port) { u8 v; __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u16 inw(u16 port) { u16 v; __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
static inline u32 inl(u16 port) { u32 v; __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }

// The platform's pause after a slow port access (port 0x80 or 0xed, 2 us,
// or none: "io_delay=" and the sysctl kernel.io_delay_type choose).
void native_io_delay(void);

// Volatile keeps the compiler from dropping or merging device accesses, but does not order them
// against ordinary memory accesses.
static inline u8 readb(const volatile void *a) { return *(const volatile u8 *)a; }
static inline u16 readw(const volatile void *a) { return *(const volatile u16 *)a; }
static inline u32 readl(const volatile void *a) { return *(const volatile u32 *)a; }
static inline void writeb(u8 v, volatile void *a) { *(volatile u8 *)a = v; }
static inline void writew(u16 v, volatile void *a) { *(volatile u16 *)a = v; }
static inline void writel(u32 v, volatile void *a) { *(volatile u32 *)a = v; }
