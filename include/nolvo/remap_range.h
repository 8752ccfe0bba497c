// Sharing and deduplicating ranges between files: the clone and
// deduplicate services behind the clone ioctls and copy_file_range, and
// the checks a filesystem's remap_range slot runs before it changes extents.
#pragma once

#include "nolvo/types.h"

struct file;
struct file_dedupe_range;

// Remap flags.
enum : unsigned int {
  REMAP_FILE_DEDUP = 0x1u,         // share only ranges whose contents are equal
  REMAP_FILE_CAN_SHORTEN = 0x2u,   // the caller accepts a shorter range
  REMAP_FILE_ADVISORY = REMAP_FILE_CAN_SHORTEN,
};

// The most one deduplicate request covers of its source.
constexpr u64 DEDUPE_MAX_BYTES = 1ull << 30;

// Shares the extents of a range of `in` with `out`: the bytes cloned or an
// error.  The vfs_ form holds the out filesystem's write-freeze protection.
long long do_clone_file_range(struct file *in, long long pos_in, struct file *out, long long pos_out, long long len,
                              unsigned int flags);
long long vfs_clone_file_range(struct file *in, long long pos_in, struct file *out, long long pos_out, long long len,
                               unsigned int flags);
// Deduplicates one destination range against the source: bytes or an error
// (-EBADE when the contents differ).
long long vfs_dedupe_file_range_one(struct file *src, long long src_pos, struct file *dst, long long dst_pos,
                                    long long len, unsigned int flags);
// Deduplicates the ranges the record names (header and entries in kernel
// memory), filling each entry's results: 0 or an error of the request.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
// The checks before remapping: positions, lengths (*len may be cut or, for
// 0, set to the rest of the in file), block alignment, overlap, written-back
// ranges, and for deduplication equal contents (-EBADE otherwise).
int generic_remap_file_range_prep(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t *len,
                                  unsigned int flags);
