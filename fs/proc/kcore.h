// /proc/kcore: its ranges and file layout, for the file and its tests.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

enum kcore_kind : u8 {
  KCORE_TEXT = 0,
  KCORE_VMALLOC = 1,
  KCORE_RAM = 2,
  KCORE_VMEMMAP = 3,
  KCORE_USER = 4,
  KCORE_OTHER = 5,
  KCORE_REMAP = 6,
};

struct kcore_range {
  struct list_head list;
  u32 addr;
  u32 vaddr;  // shown for remapped ranges
  u32 size;
  enum kcore_kind kind;
};

// The four note headers, the three padded "CORE" names, the padded
// "VMCOREINFO" name and the two fixed descriptors (144 and 124 bytes).
#define KCORE_FIXED_NOTES_LEN 352

struct kcore_layout {
  u32 ranges;
  u32 phdrs_len;   // the note header and one load header per range
  u32 notes_len;
  u32 data_start;  // the byte of address 0xc0000000
  u64 size;
};

// The layout the ranges give now.
void kcore_ranges_describe(struct kcore_layout *l);
void kcore_layout_compute(struct kcore_layout *l);
// Reads the file at *pos into the user buffer through a 4096-byte bounce page.
ssize_t kcore_read_into(char *buf, size_t count, loff_t *pos, u8 *bounce);
// A test telling whether a page frame is RAM, registered once (-EBUSY after).
int kcore_ram_test_register(bool (*test)(unsigned long pfn));
