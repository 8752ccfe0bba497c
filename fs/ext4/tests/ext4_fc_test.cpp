// The scan pass of fast-commit replay on blocks built in memory: each tag's
// length is checked against what the tag can carry, a record whose header
// or value would pass the block's end is refused, refusals stop the scan
// with 0 after a valid fast commit and with -EUCLEAN before one, tails
// check their CRC32C, and the ranges of accepted fast commits are kept from
// the replay's allocator.
#include "../ext4.h"
#include "crypto/hash.h"
#include "nolvo/crc32.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

constexpr u32 BS = 1024;
constexpr u32 TID = 7;

struct fc_fixture {
  struct super_block sb;
  struct ext4_fs_info sbi;
  struct jbd2_journal journal;
  struct buffer_head bh;
  u8 blk[BS];
};
fc_fixture fx;
// The mount's checksum engine, which records' CRCs go through.
struct crypto_shash *fc_tfm;

void setup(u32 inode_size) {
  if (fx.sb.s_fs_private) ext4_fc_release_replay_state(&fx.sb);
  memset(&fx, 0, sizeof(fx));
  if (!fc_tfm) fc_tfm = crypto_alloc_shash("crc32c", 0, 0);
  fx.sbi.s_checksum_driver = IS_ERR(fc_tfm) ? nullptr : fc_tfm;
  fx.sb.s_fs_private = &fx.sbi;
  fx.sb.s_blocksize = BS;
  fx.sbi.s_sb = &fx.sb;
  fx.sbi.s_inode_size = inode_size;
  ext4_fc_init(&fx.sb);
  fx.journal.j_owner = &fx.sb;
  fx.journal.j_block_size = BS;
  fx.bh.b_bytes = (char *)fx.blk;
  fx.bh.b_size = BS;
}

// Records packed from the start of the block, with the running CRC the writer keeps.
struct builder {
  u32 off = 0;
  u32 crc = 0;
  void start() {
    memset(fx.blk, 0, BS);
    off = 0;
    crc = 0;
  }
  void record(u16 tag, u32 len, const void *value = nullptr) {
    struct ext4_fc_tl tl = {tag, (u16)len};
    memcpy(fx.blk + off, &tl, sizeof(tl));
    if (value && off + 4 + len <= BS) memcpy(fx.blk + off + 4, value, len);
    u32 end = off + 4 + len <= BS ? off + 4 + len : BS;
    crc = __crc32c_le(crc, fx.blk + off, end - off);
    off = end;
  }
  void head(u32 tid = TID) {
    struct ext4_fc_head h = {0, tid};
    record(EXT4_FC_TAG_HEAD, sizeof(h), &h);
  }
  // The tail's length runs to the last byte of the block.
  void tail(u32 tid = TID, u32 crc_delta = 0) {
    u32 after = off + 12;
    struct ext4_fc_tl tl = {EXT4_FC_TAG_TAIL, (u16)(BS - after - 1 + 8)};
    memcpy(fx.blk + off, &tl, sizeof(tl));
    memcpy(fx.blk + off + 4, &tid, 4);
    u32 c = __crc32c_le(crc, fx.blk + off, 8) + crc_delta;
    memcpy(fx.blk + off + 8, &c, 4);
    off = BS - 1;
    crc = 0;
  }
};

int scan(int index) { return ext4_fc_replay_block(&fx.journal, &fx.bh, PASS_SCAN, index, TID); }
int valid() { return fx.sbi.s_fc.fc_replay_state.fc_valid_tag; }

// One record between a head and a tail: accepted (the block is consumed and
// all three records count) or refused before any valid fast commit.
struct len_case {
  u16 tag;
  u32 len;
  u32 inode_size;
  bool ok;
};
const len_case len_cases[] = {
    {EXT4_FC_TAG_ADD_RANGE, 15, 256, false}, {EXT4_FC_TAG_ADD_RANGE, 16, 256, true},
    {EXT4_FC_TAG_ADD_RANGE, 17, 256, false}, {EXT4_FC_TAG_DEL_RANGE, 11, 256, false},
    {EXT4_FC_TAG_DEL_RANGE, 12, 256, true},  {EXT4_FC_TAG_DEL_RANGE, 13, 256, false},
    {EXT4_FC_TAG_CREAT, 8, 256, false},      {EXT4_FC_TAG_CREAT, 9, 256, true},
    {EXT4_FC_TAG_LINK, 263, 256, true},      {EXT4_FC_TAG_LINK, 264, 256, false},
    {EXT4_FC_TAG_UNLINK, 9, 256, true},      {EXT4_FC_TAG_UNLINK, 300, 256, false},
    {EXT4_FC_TAG_INODE, 131, 256, false},    {EXT4_FC_TAG_INODE, 132, 256, true},
    {EXT4_FC_TAG_INODE, 260, 256, true},     {EXT4_FC_TAG_INODE, 261, 256, false},
    {EXT4_FC_TAG_INODE, 132, 128, true},     {EXT4_FC_TAG_INODE, 133, 128, false},
    {EXT4_FC_TAG_INODE, 1000, 256, false},   {EXT4_FC_TAG_HEAD, 12, 256, false},
    {EXT4_FC_TAG_PAD, 100, 256, true},
};

void t_length_table(struct ktest *t) {
  for (const len_case &c : len_cases) {
    setup(c.inode_size);
    builder b;
    b.start();
    b.head();
    b.record(c.tag, c.len);
    b.tail();
    int r = scan(0);
    if (!KT_EXPECT_EQ(t, r, c.ok ? 1 : -EUCLEAN) || !KT_EXPECT_EQ(t, valid(), c.ok ? 3 : 0))
      KT_FAIL(t, "tag %u length %u inode size %u", c.tag, c.len, c.inode_size);
  }
  // The tag's own predicate, head and tail included.
  KT_EXPECT_TRUE(t, ext4_fc_tag_len_ok(EXT4_FC_TAG_HEAD, 8, 256));
  KT_EXPECT_FALSE(t, ext4_fc_tag_len_ok(EXT4_FC_TAG_HEAD, 7, 256));
  KT_EXPECT_TRUE(t, ext4_fc_tag_len_ok(EXT4_FC_TAG_TAIL, 8, 256));
  KT_EXPECT_FALSE(t, ext4_fc_tag_len_ok(EXT4_FC_TAG_TAIL, 7, 256));
}

// Records that would pass the block's end: a header in the last 3 bytes, and
// a length beyond the block.  After a valid fast commit the scan stops
// there with 0 and keeps the valid count.
void t_block_end(struct ktest *t) {
  for (int prefix = 0; prefix < 2; prefix++) {
    for (int kind = 0; kind < 2; kind++) {
      setup(256);
      builder b;
      if (prefix) {
        b.start();
        b.head();
        b.tail();
        KT_ASSERT_EQ(t, scan(0), 1);
        KT_ASSERT_EQ(t, valid(), 2);
      }
      b.start();
      if (!prefix) b.head();
      if (kind == 0)
        b.record(EXT4_FC_TAG_PAD, BS - b.off - 4 - 3);  // 3 bytes left: no room for a header
      else
        b.record(EXT4_FC_TAG_PAD, BS);  // runs past the end
      int r = scan(prefix);
      if (!KT_EXPECT_EQ(t, r, prefix ? 0 : -EUCLEAN) || !KT_EXPECT_EQ(t, valid(), prefix ? 2 : 0))
        KT_FAIL(t, "prefix %d kind %d", prefix, kind);
    }
  }
}

// Tails: a wrong CRC or transaction id before any valid fast commit is
// -EBADMSG; an area that does not start with a head holds nothing.
void t_tails_and_heads(struct ktest *t) {
  setup(256);
  builder b;
  b.start();
  b.head();
  b.record(EXT4_FC_TAG_DEL_RANGE, 12);
  b.tail(TID, 1);
  KT_EXPECT_EQ(t, scan(0), -EBADMSG);
  setup(256);
  b.start();
  b.head();
  b.tail(TID + 1);
  KT_EXPECT_EQ(t, scan(0), -EBADMSG);
  setup(256);
  b.start();
  b.record(EXT4_FC_TAG_DEL_RANGE, 12);
  b.tail();
  KT_EXPECT_EQ(t, scan(0), 0);
  KT_EXPECT_EQ(t, valid(), 0);
  // A head of another transaction ends the scan; a block out of order is refused.
  setup(256);
  b.start();
  b.head(TID - 1);
  KT_EXPECT_EQ(t, scan(0), 0);
  setup(256);
  b.start();
  b.head();
  b.tail();
  KT_EXPECT_EQ(t, scan(0), 1);
  KT_EXPECT_EQ(t, scan(2), -EUCLEAN);
}

// An add-range becomes a region the replay's allocator avoids, once its tail is good.
void t_excluded_regions(struct ktest *t) {
  setup(256);
  builder b;
  b.start();
  b.head();
  struct ext4_fc_add_range ar = {12, 0, 4, 0, 5000};
  b.record(EXT4_FC_TAG_ADD_RANGE, sizeof(ar), &ar);
  u32 tail_at = b.off;
  b.tail(TID, 1);
  KT_EXPECT_EQ(t, scan(0), -EBADMSG);
  KT_EXPECT_FALSE(t, ext4_fc_replay_block_excluded(&fx.sb, 5001));
  setup(256);
  b.start();
  b.head();
  b.record(EXT4_FC_TAG_ADD_RANGE, sizeof(ar), &ar);
  KT_EXPECT_EQ(t, b.off, tail_at);
  b.tail();
  KT_EXPECT_EQ(t, scan(0), 1);
  KT_EXPECT_TRUE(t, ext4_fc_replay_block_excluded(&fx.sb, 5000));
  KT_EXPECT_TRUE(t, ext4_fc_replay_block_excluded(&fx.sb, 5003));
  KT_EXPECT_FALSE(t, ext4_fc_replay_block_excluded(&fx.sb, 5004));
  KT_EXPECT_FALSE(t, ext4_fc_replay_block_excluded(&fx.sb, 4999));
  ext4_fc_release_replay_state(&fx.sb);
  KT_EXPECT_FALSE(t, ext4_fc_replay_block_excluded(&fx.sb, 5000));
}

const struct ktest_case ext4_fc_cases[] = {
    KTEST_CASE(t_length_table),
    KTEST_CASE(t_block_end),
    KTEST_CASE(t_tails_and_heads),
    KTEST_CASE(t_excluded_regions),
};

}  // namespace

KTEST_SUITE(ext4_fc, ext4_fc_cases);
