// Firmware memory-map entries, as the firmware and boot protocol lay them out.
#pragma once

#ifndef __ASSEMBLY__
#include "nolvo/types.h"

enum e820_type : u32 {
  E820_TYPE_RAM = 1,
  E820_TYPE_RESERVED = 2,
  E820_TYPE_ACPI = 3,
  E820_TYPE_NVS = 4,
  E820_TYPE_UNUSABLE = 5,
  E820_TYPE_PMEM = 7,
  E820_TYPE_PRAM = 12,
  E820_TYPE_RESERVED_KERN = 0x80,
  E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

struct e820_entry {
  u64 addr;
  u64 size;
  u32 type;
} __attribute__((packed));
static_assert(sizeof(e820_entry) == 20);
#endif
