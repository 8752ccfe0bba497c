// The multiboot (version 1) hand-over that QEMU's -kernel option speaks.
#pragma once

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
#define MULTIBOOT_BOOTLOADER_MAGIC 0x2badb002
#define MULTIBOOT_PAGE_ALIGN 0x1
#define MULTIBOOT_MEMORY_INFO 0x2

#ifndef __ASSEMBLY__
#include "nolvo/types.h"

enum multiboot_info_flags : u32 {
  MBI_MEMORY = 1u << 0,
  MBI_CMDLINE = 1u << 2,
  MBI_MODS = 1u << 3,
  MBI_MMAP = 1u << 6,
};

struct multiboot_info {
  u32 flags;
  u32 mem_lower;  // KiB below 1 MiB
  u32 mem_upper;  // KiB above 1 MiB
  u32 boot_device;
  u32 cmdline;
  u32 mods_count;
  u32 mods_addr;
  u32 syms[4];
  u32 mmap_length;
  u32 mmap_addr;
} __attribute__((packed));

struct multiboot_module {
  u32 mod_start;
  u32 mod_end;
  u32 string;
  u32 reserved;
} __attribute__((packed));

// A memory-map entry; `size` counts the bytes after itself.
struct multiboot_mmap_entry {
  u32 size;
  u64 addr;
  u64 len;
  u32 type;
} __attribute__((packed));
static_assert(sizeof(multiboot_mmap_entry) == 24);
#endif
