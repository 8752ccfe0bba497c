// A loaded, clean version 2 journal on a RAM disk for the suites of
// handles, buffer access and ordered data, with buffers of "filesystem"
// blocks above the journal.
#pragma once

#include "crypto/hash.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/jbd2.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "../../../block/tests/test_disk.h"

namespace jbd2_test {

constexpr u32 BS = 1024;
constexpr u32 JLEN = 2048;         // the journal: blocks 0..2047, its superblock block 0
constexpr u32 FS = 3000;           // metadata blocks of the "filesystem"
constexpr u32 SECTORS = 4096 * (BS / 512);

inline u32 get32(const u8 *p) {
  u32 be;
  memcpy(&be, p, 4);
  return jbd2_be32(be);
}

inline void put32(u8 *p, u32 v) {
  u32 be = jbd2_be32(v);
  memcpy(p, &be, 4);
}

// A clean version 2 journal superblock of `len` blocks written at `p`;
// with block checksums it gets a UUID, CRC32C and its checksum.
inline bool format_journal(struct ktest *t, u8 *p, u32 incompat, u32 len, u32 compat = 0) {
  memset(p, 0, BS);
  put32(p, JBD2_MAGIC);
  put32(p + 4, JBD2_SUPERBLOCK_V2);
  put32(p + 12, BS);
  put32(p + 16, len);
  put32(p + 20, 1);
  put32(p + 24, 10);
  put32(p + 36, compat);
  put32(p + 40, incompat);
  if (incompat & (JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
    struct jbd2_disk_super *sb = (struct jbd2_disk_super *)p;
    sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
    for (int i = 0; i < 16; i++) sb->s_uuid[i] = (u8)(0x21 * (i + 1));
    static journal_t sum;  // only what the superblock checksum reads
    memset(&sum, 0, sizeof(sum));
    sum.j_version = 2;
    sum.j_super = sb;
    sum.j_crc32c = crypto_alloc_shash("crc32c", 0, 0);
    if (!KT_EXPECT_FALSE(t, IS_ERR(sum.j_crc32c))) return false;
    sb->s_checksum = jbd2_be32(jbd2_superblock_csum(&sum, sb));
    crypto_free_shash(sum.j_crc32c);
  }
  return true;
}

// A loaded, clean version 2 journal on a RAM disk, with buffers of the
// blocks above it.  It holds a whole test disk, some 5 KiB: cases keep theirs
// in static storage, off the 8 KiB kernel stack (they run one at a time).
struct jrig {
  struct test_disk td;
  struct bdev *bdev;
  journal_t *j;

  // `incompat`: the journal's incompatible features; with block
  // checksums the superblock gets a UUID, CRC32C and its checksum.
  // `len`: the journal's blocks (at most JLEN); `compat`: its compatible features.
  bool init(struct ktest *t, u32 incompat = JBD2_FEATURE_INCOMPAT_REVOKE, u32 len = JLEN, u32 compat = 0) {
    memset(this, 0, sizeof(*this));
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "tdjh", SECTORS), 0)) return false;
    bdev = test_disk_open(&td, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (!KT_EXPECT_FALSE(t, IS_ERR(bdev))) {
      test_disk_exit(&td);
      return false;
    }
    KT_EXPECT_EQ(t, set_blocksize(bdev, BS), 0);
    if (!format_journal(t, test_disk_data(&td, 0), incompat, len, compat)) return false;
    j = jbd2_journal_init_dev(bdev, bdev, 0, len, BS);
    if (!KT_EXPECT_TRUE(t, j != nullptr) || !KT_EXPECT_EQ(t, jbd2_journal_load(j), 0)) return false;
    return true;
  }
  void exit() {
    if (j) jbd2_journal_destroy(j);
    invalidate_bdev(bdev);
    blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
    test_disk_exit(&td);
  }
  // An up-to-date buffer of a metadata block filled with `v`.
  struct buffer_head *buffer(u32 n, u8 v) {
    struct buffer_head *bh = __getblk_gfp(bdev, FS + n, BS, GFP_KERNEL);
    if (!bh) return nullptr;
    memset(bh->b_bytes, v, BS);
    set_buffer_uptodate(bh);
    return bh;
  }
  int reserve() const { return 1 + (j->j_max_tx_blocks + jbd2_tags_per_block(j) - 1) / jbd2_tags_per_block(j); }
};

}  // namespace jbd2_test
