// "xtoyfs", an extent-mapped test filesystem on a block device: one
// directory of at most XTOY_MAX_FILES files, each described in the first
// block by its size and up to XTOY_MAX_EXTENTS extents (holes are the gaps
// between them).  Its files read, report extents, seek and become swap
// files through the extent library; page-cache writes give holes fresh
// blocks (kept in memory: the table on the device never changes).
#pragma once

#include "nolvo/types.h"

#define XTOY_MAGIC "XTOYFS01"
#define XTOY_MAX_FILES 16
#define XTOY_MAX_EXTENTS 6
#define XTOY_MAX_INLINE 256

struct xtoy_extent {
  u64 offset;  // file byte offset
  u64 length;  // bytes
  u64 addr;    // device byte address (inline: where the bytes are kept)
  u16 type;    // IOMAP_MAPPED, IOMAP_UNWRITTEN or IOMAP_INLINE
  u16 flags;   // IOMAP_F_SHARED may be set
  u32 pad;
};
static_assert(sizeof(xtoy_extent) == 32);

struct xtoy_file {
  char name[24];  // nul-terminated
  u64 size;
  u32 extent_count;
  u32 pad;
  struct xtoy_extent extents[XTOY_MAX_EXTENTS];
};
static_assert(sizeof(xtoy_file) == 232);

struct xtoy_super {
  char magic[8];
  u32 file_count;
  u32 pad;
  struct xtoy_file files[XTOY_MAX_FILES];
};
static_assert(sizeof(xtoy_super) <= 4096 && __builtin_offsetof(xtoy_super, files) == 16);

struct super_block;

// What a mounted instance did with written ioends over unwritten extents:
// merged ranges converted, and ioends merged into another.
struct xtoyfs_counts {
  unsigned int conversions;
  unsigned int merged;
  // Syncs asked of the file (fsync and the data-sync of writes) and the
  // range of the last.
  unsigned int fsyncs;
  long long fsync_start, fsync_end;
};

// Registers the filesystem (once): 0 or an error.
int xtoyfs_register(void);
struct xtoyfs_counts xtoyfs_counts_of(struct super_block *sb);
// The filesystem's extent callbacks, for tests that call the library directly.
struct iomap_ops;
const struct iomap_ops *xtoyfs_iomap_ops(void);
