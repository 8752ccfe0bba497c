// Bad-block lists: sorted, non-overlapping ranges of a device known to be
// bad, in one page of 512 entries, each acknowledged (recorded by its
// owner) or not.
#pragma once

#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct device;

// An entry: bits 0-8 length - 1, bits 9-62 start, bit 63 acknowledged.
#define BB_LEN_MASK 0x00000000000001FFull
#define BB_OFFSET_MASK 0x7FFFFFFFFFFFFE00ull
#define BB_ACK_MASK 0x8000000000000000ull
#define BB_MAX_LEN 512
#define BB_OFFSET(x) (((x) & BB_OFFSET_MASK) >> 9)
#define BB_LEN(x) (((x) & BB_LEN_MASK) + 1)
#define BB_ACK(x) (!!((x) & BB_ACK_MASK))
#define BB_MAKE(a, l, ack) (((u64)(a) << 9) | ((u64)(l) - 1) | ((u64)(!!(ack)) << 63))
#define MAX_BADBLOCKS (4096 / 8)

struct badblocks {
  struct device *owner;  // the device whose managed allocation the page is, or none
  int used;
  int has_unacked;
  int block_shift;  // -1: disabled
  u64 *entries;
  int dirty;
  u32 seq;
  spinlock_t lock;
};

int badblocks_init(struct badblocks *bb, int enable);
int devm_init_badblocks(struct device *dev, struct badblocks *bb);
void badblocks_exit(struct badblocks *bb);
int badblocks_check(struct badblocks *bb, u64 s, int sectors, u64 *first_bad, int *bad_sectors);
int badblocks_set(struct badblocks *bb, u64 s, int sectors, int acknowledged);
int badblocks_clear(struct badblocks *bb, u64 s, int sectors);
void ack_all_badblocks(struct badblocks *bb);
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack);
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack);
