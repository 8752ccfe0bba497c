// The records of the block-device ioctls (user-space interface).
#pragma once

#include "nolvo/types.h"

struct hd_geometry {
  u8 heads;
  u8 sectors;
  u16 cylinders;
  u32 start;  // first sector of the partition (low 32 bits)
};
static_assert(sizeof(struct hd_geometry) == 8);

// Partition-control operations.
#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3

struct blkpg_request {
  int op;
  int flags;
  int datalen;
  u32 data;  // user address of a blkpg_partition
};
static_assert(sizeof(struct blkpg_request) == 16);

struct blkpg_partition {
  s64 start;   // bytes
  s64 length;  // bytes
  int pno;
  char devname[64];
  char volname[64];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct blkpg_partition) == 148);
static_assert(__builtin_offsetof(struct blkpg_partition, volname) == 84);

// A byte range of the discard and zero-out commands.
struct blk_byte_range {
  u64 start;
  u64 length;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct blk_byte_range) == 16);

// Persistent-reservation types and records.
enum pr_type : u32 {
  PR_WRITE_EXCLUSIVE = 1,
  PR_EXCLUSIVE_ACCESS = 2,
  PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
  PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
  PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
  PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};
#define PR_FL_IGNORE_KEY 0x1u
struct pr_registration {
  u64 old_key;
  u64 new_key;
  u32 flags;
  u32 pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct pr_registration) == 24);
struct pr_reservation {
  u64 key;
  u32 type;
  u32 flags;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct pr_reservation) == 16);
struct pr_preempt {
  u64 old_key;
  u64 new_key;
  u32 type;
  u32 flags;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct pr_preempt) == 24);
struct pr_clear {
  u64 key;
  u32 flags;
  u32 pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct pr_clear) == 16);

struct bdev;
// A driver's persistent-reservation operations (the disk's reservation_ops), in slot order.
struct disk_resv_ops {
  int (*resv_register)(struct bdev *bdev, u64 old_key, u64 new_key, u32 flags);
  int (*resv_reserve)(struct bdev *bdev, u64 key, u32 type, u32 flags);
  int (*resv_release)(struct bdev *bdev, u64 key, u32 type);
  int (*resv_preempt)(struct bdev *bdev, u64 old_key, u64 new_key, u32 type, bool abort);
  int (*resv_clear)(struct bdev *bdev, u64 key);
};
