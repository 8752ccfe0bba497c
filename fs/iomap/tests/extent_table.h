// A fixed table of extents for the iomap tests: the record the tests list
// their file layout in, the disk pattern they fill the device with, and the
// begin-side lookup that turns a table into a mapping (gaps are holes).
#pragma once

#include "nolvo/fs_iomap.h"
#include "nolvo/types.h"

namespace iomap_test {

struct extent {
  u64 offset, length;
  u16 type;
  u16 flags = 0;
  u64 addr = 0;
};

// The disk's byte at an address: never zero, so zeroed bytes stand out.
inline u8 disk_byte(u64 addr) { return (u8)(1 + (addr * 7 + (addr >> 9)) % 251); }

// Maps the range at pos from the table (sorted by offset, not overlapping):
// the extent holding pos, or a hole up to the next extent (at most length
// bytes).  Returns the extent used, or nullptr for a hole.
inline const extent *map_extent(const extent *exts, unsigned int nexts, struct bdev *bdev, loff_t pos,
                                loff_t length, struct iomap *iomap) {
  for (unsigned int i = 0; i < nexts; i++) {
    const extent &e = exts[i];
    if ((u64)pos >= e.offset + e.length) continue;
    if ((u64)pos < e.offset) {
      length = (loff_t)e.offset - pos < length ? (loff_t)e.offset - pos : length;
      break;
    }
    *iomap = {.addr = e.addr, .offset = (loff_t)e.offset, .length = e.length, .type = e.type, .flags = e.flags,
              .bdev = bdev};
    return &e;
  }
  *iomap = {.addr = IOMAP_NULL_ADDR, .offset = pos, .length = (u64)length, .type = IOMAP_HOLE, .bdev = bdev};
  return nullptr;
}

}  // namespace iomap_test
