// Extent mappings: one contiguous range of a file and where its data lives.
#pragma once

#include "nolvo/types.h"

struct bdev;

// Kinds of extent (`type`).
#define IOMAP_HOLE 0
#define IOMAP_DELALLOC 1
#define IOMAP_MAPPED 2
#define IOMAP_UNWRITTEN 3
#define IOMAP_INLINE 4
// Bits of `flags`.
#define IOMAP_F_NEW 0x1

// Smallest form: the fields buffer-based write preparation reads; the
// extent operations and range iteration come with the iomap library.
struct iomap {
  u64 addr;          // disk address in bytes
  loff_t offset;     // file offset in bytes
  u64 length;        // bytes
  u16 type;          // IOMAP_*
  u16 flags;         // IOMAP_F_*
  struct bdev *bdev;
};
