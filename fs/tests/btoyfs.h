// "btoyfs", a block-mapped test filesystem on a block device: one
// directory of at most BTOY_MAX_FILES files of 4096-byte blocks, each
// described in the first block by its size and a map of BTOY_MAX_BLOCKS
// device blocks (0: a hole).  Writes into holes take the next free block;
// reads, writes and direct I/O go through its block mapper.
#pragma once

#include "nolvo/types.h"

#define BTOY_MAGIC "BTOYFS01"
#define BTOY_MAX_FILES 8
#define BTOY_MAX_BLOCKS 32

struct btoy_file {
  char name[24];  // nul-terminated
  u64 size;
  u32 blocks[BTOY_MAX_BLOCKS];
};
static_assert(sizeof(btoy_file) == 160);

struct btoy_super {
  char magic[8];
  u32 file_count;
  u32 next_free;  // the first device block never handed out
  struct btoy_file files[BTOY_MAX_FILES];
};
static_assert(sizeof(btoy_super) <= 4096 && __builtin_offsetof(btoy_super, files) == 16);

struct buffer_head;
struct inode;

// Registers the filesystem (once): 0 or an error.
int btoyfs_register(void);
// The device block that file block `block` of a file of a mounted btoyfs
// maps (0: a hole), for the tests' checks; -1 for no such file.
long btoyfs_block_of(struct inode *inode, u32 block);
// The filesystem's block mapper, for tests that drive the engine directly.
int btoyfs_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
