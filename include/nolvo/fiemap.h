// Extent maps: the user records of the extent-map ioctl and the helpers a
// filesystem's fiemap slot fills them with; the records of the range
// clone, deduplication and space-reservation ioctls.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/uaccess.h"

struct inode;
struct buffer_head;

// The request header, followed by extent_count extents.
struct fiemap {
  u64 fm_start;
  u64 fm_length;
  u32 fm_flags;           // FIEMAP_FLAG_*; on return the flags the filesystem left
  u32 fm_mapped_extents;  // extents written (or counted)
  u32 fm_extent_count;    // size of the array; 0 = only count
  u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);

struct fiemap_extent {
  u64 fe_logical;   // byte offset in the file
  u64 fe_physical;  // byte offset on the device
  u64 fe_length;
  u64 fe_reserved64[2];
  u32 fe_flags;     // FIEMAP_EXTENT_*
  u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56 && __builtin_offsetof(fiemap_extent, fe_flags) == 40);

#define FIEMAP_FLAG_SYNC 0x1u
#define FIEMAP_FLAG_XATTR 0x2u
#define FIEMAP_FLAG_CACHE 0x4u
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x1u
#define FIEMAP_EXTENT_UNKNOWN 0x2u
#define FIEMAP_EXTENT_DELALLOC 0x4u
#define FIEMAP_EXTENT_ENCODED 0x8u
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80u
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100u
#define FIEMAP_EXTENT_DATA_INLINE 0x200u
#define FIEMAP_EXTENT_DATA_TAIL 0x400u
#define FIEMAP_EXTENT_UNWRITTEN 0x800u
#define FIEMAP_EXTENT_MERGED 0x1000u
#define FIEMAP_EXTENT_SHARED 0x2000u

// The largest extent count whose array size fits 32 bits.
#define FIEMAP_MAX_EXTENTS (0xffffffffu / sizeof(struct fiemap_extent))
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// What the fiemap slot of an inode is given.
struct fiemap_extent_info {
  u32 fi_flags;
  u32 fi_extents_mapped;
  u32 fi_extents_max;
  struct fiemap_extent __user *fi_extents_start;
};

// Checks a request against the maximum file size and the flags the
// filesystem supports (FIEMAP_FLAG_SYNC always), cutting *len to what
// fits: 0, -EINVAL, -EFBIG, or -EBADR with the flags it cannot answer left
// in the info; with FIEMAP_FLAG_SYNC writes and waits for the file's data.
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 *len, u32 supported);
// One more extent: 0 to go on, 1 when the array is full or it was the last, -EFAULT.
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 physical, u64 len, u32 flags);
// Extent maps of a filesystem that maps one block at a time.
typedef int (*get_block_fn)(struct inode *inode, u64 block, struct buffer_head *bh, int create);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len,
                         get_block_fn get_block);

// The clone-range record.
struct file_clone_range {
  s64 src_fd;
  u64 src_offset;
  u64 src_length;
  u64 dest_offset;
};
static_assert(sizeof(file_clone_range) == 32);

// The deduplicate-range record: a header and dest_count entries.
struct file_dedupe_range_info {
  s64 dest_fd;
  u64 dest_offset;
  u64 bytes_deduped;  // out
  s32 status;         // out: 0 equal and shared, 1 different, or an error
  u32 reserved;
};
struct file_dedupe_range {
  u64 src_offset;
  u64 src_length;
  u16 dest_count;
  u16 reserved1;
  u32 reserved2;
  struct file_dedupe_range_info info[];
};
static_assert(sizeof(file_dedupe_range_info) == 32 && sizeof(file_dedupe_range) == 24);

// The space-reservation record.
struct space_resv {
  s16 l_type;
  s16 l_whence;
  s64 l_start;
  s64 l_len;
  s32 l_sysid;
  u32 l_pid;
  s32 l_pad[4];
} __attribute__((packed));
static_assert(sizeof(space_resv) == 44 && __builtin_offsetof(space_resv, l_len) == 12 &&
              __builtin_offsetof(space_resv, l_pid) == 24);
