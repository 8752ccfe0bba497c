// ext4's record rules on a superblock built in memory: 40-bit time
// clamping, the file-size limits, on-disk error codes and texts, where
// superblock backups and descriptor blocks lie, descriptor fields and
// checksum coverage, the option parser's cases and messages, the option
// display, and the burst limit of warnings.  Host-made images are mounted
// by the boot test.
#include "../ext4.h"
#include "crypto/hash.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/seq_file.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// Every case works on two shared objects, this capture buffer and the single fake filesystem `fx`
// below. A case builds its superblock with fake_sb, changes fields of `fx` directly, calls the
// ext4 function under test and compares results, fields or captured text. Text is gathered between
// start() and stop(), and only then searched with has() or count(). Because both objects are
// shared, the cases can't run side by side.
ktest_capture_buffer<8192> log;

// Holds in one place all the structures a superblock points to, so a single memset resets them
// together.
struct fake_fs {
  struct fs_type type;
  struct super_block sb;
  struct ext4_fs_info sbi;
  struct ext4_disk_super es;
};
fake_fs fx;

// A 1 KiB-block filesystem mounted as `type` with the given features.
struct super_block *fake_sb(const char *type, u32 ro_compat = 0, u32 incompat = 0, u32 compat = 0) {
  // Wipes options, counters, the journal pointer and the timer of the previous case. Anything a
  // case sets in `fx` before calling fake_sb is lost, and pointers returned earlier refer to this
  // same, now reset, superblock.
  memset(&fx, 0, sizeof(fx));
  fx.type.name = type;
  fx.sb.s_type = &fx.type;
  fx.sb.s_blocksize = 1024;
  fx.sb.s_blocksize_bits = 10;
  strcpy(fx.sb.s_id, "fake");
  // Links the three layers both ways: the superblock leads to the in-memory info, which leads back
  // to it and on to the disk record. Later changes to `fx.es` or `fx.sbi` are therefore seen by
  // the code under test without another call.
  fx.sb.s_fs_private = &fx.sbi;
  fx.sbi.s_sb = &fx.sb;
  fx.sbi.s_disk_super = &fx.es;
  fx.sbi.s_inode_size = 256;
  fx.sbi.s_cluster_ratio = 1;
  // t_show_options expects an empty display from these values, so they have to stay equal to what
  // the display treats as defaults.
  fx.sbi.s_commit_interval = EXT4_DEF_COMMIT_TICKS;
  fx.sbi.s_max_batch_time = EXT4_DEF_MAX_BATCH_TIME;
  fx.sbi.s_inode_readahead_blocks = EXT4_DEF_INODE_READAHEAD_BLKS;
  fx.sbi.s_lazyinit_wait_mult = 10;
  fx.sbi.s_super_block_nr = 1;
  fx.es.s_ro_compat_features = ro_compat;
  fx.es.s_incompat_features = incompat;
  fx.es.s_compat_features = compat;
  // With 1 KiB blocks, block 0 lies before the first group, so group g starts at g * 8192 + 1 in
  // the cases that use 8192 blocks per group.
  fx.es.s_first_data_block = 1;
  return &fx.sb;
}

// Seconds are kept as 32 low bits and 8 high bits. Negative times become 0 and times from 2^40 on
// become 2^40 - 1; 0x100000000 is stored as low 0, high 1.
void t_time_clamp(struct ktest *t) {
  static const struct {
    s64 seconds;
    u32 lo;
    u8 hi;
  } cases[] = {
      {-1, 0, 0},
      {0, 0, 0},
      {0x7FFFFFFF, 0x7FFFFFFF, 0},
      {0x100000000ll, 0, 1},
      {(1ll << 40) - 1, 0xFFFFFFFF, 0xFF},
      {1ll << 40, 0xFFFFFFFF, 0xFF},
      {1ll << 50, 0xFFFFFFFF, 0xFF},
  };
  for (const auto &c : cases) {
    // Both halves start non-zero, so a store that leaves out a half expected to be 0 is noticed.
    u32 lo = 1;
    u8 hi = 1;
    ext4_time_store(&lo, &hi, c.seconds);
    KT_EXPECT_EQ(t, lo, c.lo);
    KT_EXPECT_EQ(t, hi, c.hi);
    KT_EXPECT_EQ(t, ext4_time_load(lo, hi), c.seconds < 0 ? 0 : c.seconds >= (1ll << 40) ? (1ll << 40) - 1 : c.seconds);
  }
}

// The extent limit with huge files is 2^32 - 1 blocks: 0xFFFFFFFF << 12 gives 0xFFFFFFFF000.
// Without them 2^32 - 1 sectors of 512 bytes are the bound: for 4 KiB blocks, 0xFFFFFFFF >> 3 is
// 0x1FFFFFFF blocks, or 0x1FFFFFFF000 bytes.
void t_size_limits(struct ktest *t) {
  static const struct {
    unsigned int bits;
    bool huge;
    s64 extent_max, indirect_max;
  } cases[] = {
      {12, true, 0xFFFFFFFF000ll, 4402345721856ll},
      {10, true, 0x3FFFFFFFC00ll, 17247252480ll},
      {10, false, 0x1FFFFFFFC00ll, 17247252480ll},
      {12, false, 0x1FFFFFFF000ll, 2194719883264ll},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, ext4_max_size(c.bits, c.huge), c.extent_max);
    // A 1 KiB block map reaches 12 + 256 + 256^2 + 256^3 = 16843020 blocks, below both sector
    // limits, so both rows agree. For 4 KiB without huge files the sector limit decides, less the
    // 1050627 mapping blocks of a full tree: 536870911 - 1050627 = 535820284 blocks, or
    // 2194719883264 bytes.
    KT_EXPECT_EQ(t, ext4_max_bitmap_size(c.bits, c.huge), c.indirect_max);
  }
}

// Errors 0 and 117 share code 5, and numbers without a code of their own, such as 22, 127 and 200,
// become 1. t_error_record relies on both rules.
void t_error_codes(struct ktest *t) {
  static const struct {
    int error;
    u8 code;
  } cases[] = {{0, 5}, {5, 2}, {12, 3}, {28, 6}, {30, 8}, {74, 4}, {117, 5}, {126, 7}, {127, 1}, {200, 1}, {22, 1}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, ext4_error_code(c.error), c.code);
  char buf[16];
  KT_EXPECT_STREQ(t, ext4_error_text(nullptr, -EUCLEAN, buf), "Corrupt filesystem");
  KT_EXPECT_STREQ(t, ext4_error_text(nullptr, -EBADMSG, buf), "Filesystem failed CRC");
  KT_EXPECT_STREQ(t, ext4_error_text(nullptr, -EROFS, buf), "Journal has aborted");
  // The same error reads differently once there is a superblock: without one -EROFS is put down to
  // the journal, with one that has no journal it means a read-only filesystem. The call also
  // resets `fx` for the lines below.
  KT_EXPECT_STREQ(t, ext4_error_text(fake_sb("ext4"), -EROFS, buf), "Readonly filesystem");
  // A journal that aborted by itself (a failed commit) names the abort, the
  // filesystem not yet marked aborted; an aborted filesystem with a running
  // journal is only read-only.
  static journal_t journal;
  fx.sbi.s_journal = &journal;
  journal.j_state_flags = JF_ABORTED;
  KT_EXPECT_STREQ(t, ext4_error_text(&fx.sb, -EROFS, buf), "Journal has aborted");
  journal.j_state_flags = 0;
  fx.sbi.s_mount_flags |= EXT4_MF_FS_ABORTED;
  KT_EXPECT_STREQ(t, ext4_error_text(&fx.sb, -EROFS, buf), "Readonly filesystem");
  fx.sbi.s_journal = nullptr;
  // An error without a fixed text is formatted into the caller's buffer, so with a null buffer
  // there is nothing to return but null.
  KT_EXPECT_STREQ(t, ext4_error_text(nullptr, -99, buf), "error 99");
  KT_EXPECT_TRUE(t, ext4_error_text(nullptr, -99, nullptr) == nullptr);
}

void t_superblock_backups(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4", EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER);
  // With sparse superblocks the backups sit in groups 0 and 1 and in powers of 3, 5 and 7, such as
  // 27, 125 and 343. Products of different bases don't count: 15, 21, 35 and 45 are in the other
  // list.
  static const u32 with[] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 125, 343};
  static const u32 without[] = {2, 4, 6, 8, 10, 15, 21, 35, 45};
  for (u32 g : with) KT_EXPECT_TRUE(t, ext4_group_has_sb_backup(sb, g));
  for (u32 g : without) KT_EXPECT_TRUE(t, !ext4_group_has_sb_backup(sb, g));
  // Without the sparse feature every group carries a backup, so the groups refused above are now
  // accepted.
  fx.es.s_ro_compat_features = 0;
  for (u32 g : without) KT_EXPECT_TRUE(t, ext4_group_has_sb_backup(sb, g));
  // This feature names its backup groups itself: only group 0 and the two listed ones count, and
  // groups 1 and 3 lose theirs although the older sparse flag is clear.
  fx.es.s_compat_features = EXT4_FEATURE_COMPAT_SPARSE_SUPER2;
  fx.es.s_backup_groups[0] = 6;
  fx.es.s_backup_groups[1] = 40;
  KT_EXPECT_TRUE(t, ext4_group_has_sb_backup(sb, 0));
  KT_EXPECT_TRUE(t, ext4_group_has_sb_backup(sb, 6));
  KT_EXPECT_TRUE(t, ext4_group_has_sb_backup(sb, 40));
  KT_EXPECT_TRUE(t, !ext4_group_has_sb_backup(sb, 1));
  KT_EXPECT_TRUE(t, !ext4_group_has_sb_backup(sb, 3));
}

void t_descriptor_blocks(struct ktest *t) {
  // Without meta block groups the descriptors follow the superblock.
  struct super_block *sb = fake_sb("ext4", EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER);
  fx.sbi.s_blocks_per_group = 8192;
  fx.sbi.s_descs_per_block = 32;
  fx.sbi.s_desc_block_count = 3;
  // The second argument is the block of the superblock in use and the third the index of the
  // descriptor block: 1 + 0 + 1 = 2. Starting from the backup in group 1, 8193 + 2 + 1 = 8196.
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 1, 0), 2u);
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 8193, 2), 8196u);
  // Descriptor copies go with superblock backups: group 3 has one and holds all three blocks,
  // group 4 has none and holds none.
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 3), 3u);
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 4), 0u);
  // Meta block groups: one block at the start of a meta group, after its backup superblock.
  fx.es.s_incompat_features = EXT4_FEATURE_INCOMPAT_META_BG;
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 1, 0), 2u);
  // Each descriptor block covers 32 groups, so block 1 belongs to the meta group that starts at
  // group 32. Its first block is 32 * 8192 + 1, and with no superblock there nothing is added;
  // block 0 above lies one past the superblock at 1.
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 1, 1), 32u * 8192 + 1);  // group 32 has no backup
  // Groups now start at multiples of 8192, which is why the expected location for group 32 loses
  // its + 1.
  fx.es.s_first_data_block = 0;
  fx.sb.s_blocksize = 1024;
  // Block 0 holds the boot block and the superblock: the descriptors move one further.
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 1, 0), 2u);
  KT_EXPECT_EQ(t, ext4_descriptor_block_location(sb, 1, 1), 32u * 8192);
  // First, second and last group of a meta group carry its descriptor block.
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 32), 1u);
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 33), 1u);
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 34), 0u);
  KT_EXPECT_EQ(t, ext4_group_desc_blocks_in_group(sb, 63), 1u);
}

void t_descriptor_fields_and_checksums(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4");
  u8 raw[64];
  // The 64 bytes are all different and none is zero, so reading a wrong field or a high half by
  // mistake changes the result.
  for (unsigned int i = 0; i < sizeof(raw); i++) raw[i] = (u8)(i * 7 + 1);
  auto *gd = (struct ext4_disk_group_desc *)raw;
  // A 32-byte descriptor reads no high halves.
  fx.sbi.s_desc_size = 32;
  KT_EXPECT_EQ(t, ext4_gd_block_bitmap_location(sb, gd), (u64)gd->gd_block_bitmap_lo);
  KT_EXPECT_EQ(t, ext4_gd_free_clusters(sb, gd), (u32)gd->gd_free_clusters_lo);
  u8 before[64];
  memcpy(before, raw, 64);
  // 0x12345 needs 17 bits. A 32-byte descriptor keeps just the low 16, 0x2345, and must leave the
  // second 32 bytes alone, since on disk they would belong to the next descriptor.
  ext4_gd_set_free_clusters(sb, gd, 0x12345);
  KT_EXPECT_EQ(t, gd->gd_free_clusters_lo, 0x2345u);
  KT_EXPECT_TRUE(t, !memcmp(raw + 32, before + 32, 32));
  fx.sbi.s_desc_size = 64;
  KT_EXPECT_EQ(t, ext4_gd_block_bitmap_location(sb, gd), gd->gd_block_bitmap_lo | (u64)gd->gd_block_bitmap_hi << 32);
  // With 64 bytes the same value survives, its top bit going to the high half.
  ext4_gd_set_free_clusters(sb, gd, 0x12345);
  KT_EXPECT_EQ(t, ext4_gd_free_clusters(sb, gd), 0x12345u);

  // No descriptor checksum feature: any stored value is good.
  KT_EXPECT_TRUE(t, ext4_group_desc_checksum_ok(sb, 0, gd));
  KT_EXPECT_EQ(t, ext4_group_desc_checksum(sb, 0, gd), 0u);
  fx.sbi.s_checksum_driver = crypto_alloc_shash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fx.sbi.s_checksum_driver));
  static const struct {
    u32 ro_compat, incompat, desc_size;
    bool tail_counts;
  } cases[] = {
      {EXT4_FEATURE_RO_COMPAT_METADATA_CSUM, 0, 32, false},
      {EXT4_FEATURE_RO_COMPAT_METADATA_CSUM, EXT4_FEATURE_INCOMPAT_64BIT, 64, true},
      {EXT4_FEATURE_RO_COMPAT_GDT_CSUM, 0, 32, false},
      {EXT4_FEATURE_RO_COMPAT_GDT_CSUM, EXT4_FEATURE_INCOMPAT_64BIT, 64, true},
  };
  for (const auto &c : cases) {
    fx.es.s_ro_compat_features = c.ro_compat;
    fx.es.s_incompat_features = c.incompat;
    // The size is set in the disk record and in the in-memory info alike, so the two agree
    // whichever one the checksum code reads.
    fx.es.s_desc_size = (u16)c.desc_size;
    fx.sbi.s_desc_size = c.desc_size;
    fx.sbi.s_checksum_seed = 0x1234567;
    u16 sum = ext4_group_desc_checksum(sb, 5, gd);
    // The stored checksum is not covered; the group number is.
    gd->gd_checksum ^= 0xFFFF;
    KT_EXPECT_EQ(t, ext4_group_desc_checksum(sb, 5, gd), sum);
    KT_EXPECT_TRUE(t, ext4_group_desc_checksum(sb, 6, gd) != sum);
    // Byte 40 lies in the second half of the descriptor, which counts only in the 64-byte rows.
    // Flipping the same bit again restores the data for the next step.
    raw[40] ^= 1;
    KT_EXPECT_EQ(t, ext4_group_desc_checksum(sb, 5, gd) != sum, c.tail_counts);
    raw[40] ^= 1;
    ext4_gd_update_checksum(sb, 5, gd);
    KT_EXPECT_TRUE(t, ext4_group_desc_checksum_ok(sb, 5, gd));
    // Byte 3 is in the first 32 bytes, covered in every row, so one changed bit must make the
    // stored checksum fail. The flip is undone because the next row uses the same bytes.
    raw[3] ^= 0x10;
    KT_EXPECT_TRUE(t, !ext4_group_desc_checksum_ok(sb, 5, gd));
    raw[3] ^= 0x10;
  }
  crypto_free_shash(fx.sbi.s_checksum_driver);
}

struct parse_case {
  const char *type;
  const char *text;
  // The parser's return value: 1 accepts the options, 0 refuses them. A message may come with
  // either, as "quota" is accepted with a warning.
  int ok;
  const char *message;  // must appear in the log (null: none checked)
};

void t_parse_options(struct ktest *t) {
  // Some bounds follow from other values. The commit limit keeps the tick count in an int:
  // 21474837 seconds at 100 ticks each is 2147483700, above 2147483647. An extra inode size of 130
  // exceeds the 128 bytes a 256-byte inode has past its first 128. resuid=4294967295 is the
  // invalid id -1.
  static const parse_case cases[] = {
      {"ext4", nullptr, 1, nullptr},
      {"ext4", ",,", 1, nullptr},
      {"ext4", "commit=0", 1, nullptr},
      {"ext4", "commit=21474837", 0, "Invalid commit interval 21474837, must be smaller than 21474836"},
      {"ext4", "quota", 1, "EXT4-fs (fake): quota option not supported"},
      {"ext4", "usrjquota=", 1, "usrjquota= option not supported"},
      {"ext4", "acl", 1, "acl option not supported"},
      {"ext3", "delalloc", 0, "Mount option \"delalloc\" incompatible with ext3"},
      {"ext2", "data=journal", 0, "Mount option \"data=journal\" incompatible with ext2"},
      {"ext4", "nosuch", 0, "Unrecognized mount option \"nosuch\" or missing value"},
      {"ext4", "commit", 0, "Unrecognized mount option \"commit\" or missing value"},
      {"ext4", "journal_ioprio=8", 0, "Invalid journal IO priority (must be 0-7)"},
      {"ext4", "inode_readahead_blks=3", 0, "inode_readahead_blks must be 0 or a power of 2"},
      {"ext4", "debug_want_extra_isize=3", 0, "Invalid want_extra_isize 3"},
      {"ext4", "debug_want_extra_isize=130", 0, "Invalid want_extra_isize 130"},
      {"ext4", "dax", 0, "dax option not supported"},
      {"ext4", "test_dummy_encryption", 0, "test_dummy_encryption option not supported"},
      {"ext4", "oldalloc", 1, "Ignoring removed oldalloc option"},
      {"ext4", "inlinecrypt", 1, "inline encryption not supported"},
      {"ext4", "noacl", 1, "Mount option \"noacl\" will be removed by 3.5"},
      {"ext4", "resuid=4294967295", 0, nullptr},
      {"ext4", "stripe=-1", 0, nullptr},
      {"ext4", "debug,bogus,nouid32", 0, "Unrecognized mount option \"bogus\""},
  };
  for (const auto &c : cases) {
    struct super_block *sb = fake_sb(c.type);
    char text[64];
    // The parser gets a writable copy because splitting the options may alter the string. Texts in
    // the table must stay under 64 characters.
    if (c.text) strcpy(text, c.text);
    log.start();
    int ok = ext4_parse_options(c.text ? text : nullptr, sb, nullptr, nullptr, false);
    log.stop();
    // All rows share these checks, so the failing option text is printed to tell which row it was.
    if (!KT_EXPECT_EQ(t, ok, c.ok)) printk(KERN_INFO "case %s\n", c.text);
    if (c.message && !KT_EXPECT_TRUE(t, log.has(c.message))) printk(KERN_INFO "case %s: %s\n", c.text, log.buf);
  }
}

void t_option_effects(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4");
  char text[128];
  u32 ioprio = 0, devnum = 0;
  // Of repeated options the last one wins, so errors=continue replaces errors=panic. commit=0
  // selects the default of 5 seconds, 500 ticks, and journal_ioprio=7 becomes 0x4007, the
  // best-effort class 2 << 13 with level 7.
  strcpy(text, "errors=panic,errors=continue,commit=0,journal_ioprio=7,barrier=1,noload,journal_dev=2049");
  KT_ASSERT_EQ(t, ext4_parse_options(text, sb, &devnum, &ioprio, false), 1);
  KT_EXPECT_EQ(t, fx.sbi.s_mount_opt & EXT4_MOUNT_ERRORS_MASK, EXT4_MOUNT_ERRORS_CONT);
  KT_EXPECT_EQ(t, fx.sbi.s_commit_interval, 500u);
  KT_EXPECT_EQ(t, ioprio, 0x4007u);
  KT_EXPECT_EQ(t, devnum, 2049u);
  KT_EXPECT_TRUE(t, test_opt(sb, EXT4_MOUNT_BARRIER) && test_opt(sb, EXT4_MOUNT_NOLOAD));
  // Parsed on top of the first set without a reset, so barrier=0 has a set bit to clear.
  // init_itable without a value keeps the wait multiplier of 10 from fake_sb.
  strcpy(text, "barrier=0,init_itable,nouser_xattr,delalloc,data=writeback,quota,i_version");
  log.start();
  KT_ASSERT_EQ(t, ext4_parse_options(text, sb, nullptr, nullptr, false), 1);
  log.stop();
  KT_EXPECT_TRUE(t, !test_opt(sb, EXT4_MOUNT_BARRIER));
  KT_EXPECT_TRUE(t, test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && fx.sbi.s_lazyinit_wait_mult == 10);
  KT_EXPECT_TRUE(t, !test_opt(sb, EXT4_MOUNT_XATTR_USER));
  KT_EXPECT_TRUE(t, test_opt(sb, EXT4_MOUNT_DELALLOC) && test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC));
  KT_EXPECT_EQ(t, fx.sbi.s_mount_opt & EXT4_MOUNT_DATA_FLAGS, EXT4_MOUNT_WRITEBACK_DATA);
  KT_EXPECT_EQ(t, fx.sbi.s_mount_opt & 0x3C0000u, 0u);  // quota bits are never set
  KT_EXPECT_TRUE(t, fx.sb.s_flags & SB_I_VERSION);
  // A data mode on remount without a journal only warns.
  strcpy(text, "data=journal");
  log.start();
  // The last argument marks a remount. `fx` has no journal, so data=journal is accepted but leaves
  // the writeback mode set earlier.
  KT_EXPECT_EQ(t, ext4_parse_options(text, sb, nullptr, nullptr, true), 1);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Remounting file system with no journal so ignoring journalled data option"));
  KT_EXPECT_EQ(t, fx.sbi.s_mount_opt & EXT4_MOUNT_DATA_FLAGS, EXT4_MOUNT_WRITEBACK_DATA);
  strcpy(text, "journal_dev=5");
  log.start();
  KT_EXPECT_EQ(t, ext4_parse_options(text, sb, nullptr, nullptr, true), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Cannot specify journal on remount"));
}

// The options as shown: separator, then each shown item.
const char *shown(struct super_block *sb, bool show_all) {
  // The buffer is static, so each call overwrites the text returned by the one before; compare or
  // search a result before calling again.
  static char buf[1024];
  static struct seq_file m;
  memset(&m, 0, sizeof(m));
  memset(buf, 0, sizeof(buf));
  m.buf = buf;
  // One byte is held back so that the terminator written at m.count below always fits.
  m.size = sizeof(buf) - 1;
  ext4_show_options_core(&m, sb, show_all);
  buf[m.count] = 0;
  return buf;
}

void t_show_options(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4");
  // The disk record's error behaviour matches the errors=remount-ro bit set next, so that option
  // counts as default and is not shown.
  fx.es.s_error_behaviour = EXT4_ERRORS_RO;
  fx.sbi.s_mount_opt = EXT4_MOUNT_XATTR_USER | EXT4_MOUNT_BARRIER | EXT4_MOUNT_ERRORS_RO | EXT4_MOUNT_BLOCK_VALIDITY;
  fx.sbi.s_default_mount_opt = fx.sbi.s_mount_opt;
  // A default mount shows nothing; the options file lists the cleared items too.
  KT_EXPECT_STREQ(t, shown(sb, false), "");
  const char *all = shown(sb, true);
  // Here items are separated by newlines. Searching with a newline on both sides matches whole
  // items, so "barrier" can't be found inside "nobarrier".
  KT_EXPECT_TRUE(t, strstr(all, "\nbsddf\n") && strstr(all, "\nnoquota\n") && strstr(all, "\nbarrier\n"));
  KT_EXPECT_TRUE(t, strstr(all, "\nerrors=remount-ro\n") && strstr(all, "\ncommit=5\n"));
  KT_EXPECT_TRUE(t, !strstr(all, "\nquota"));
  // Changed items, in table order.
  char text[64];
  strcpy(text, "minixdf,nobarrier,errors=continue,commit=7,stripe=4,sb=8193");
  KT_ASSERT_EQ(t, ext4_parse_options(text, sb, nullptr, nullptr, false), 1);
  // The display shows sb= when this field differs from the 1 set by fake_sb. In the expected text
  // it comes first, although it was last in the parsed string.
  fx.sbi.s_super_block_nr = 8193;
  KT_EXPECT_STREQ(t, shown(sb, false), ",sb=8193,minixdf,nobarrier,errors=continue,commit=7,stripe=4");
}

void t_warning_burst(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4");
  // Ten messages are allowed per 5 seconds. Of the 15 warnings 10 reach the log, while the warning
  // counter still reaches 15, as it also counts those held back.
  ratelimit_record_init(&fx.sbi.s_warning_ratelimit, 5 * HZ, 10);
  log.start();
  for (int i = 0; i < 15; i++) ext4_report_warning(sb, "t_warning_burst", 1, "warning %d", i);
  log.stop();
  KT_EXPECT_EQ(t, log.count("EXT4-fs warning (device fake): t_warning_burst:1: warning"), 10u);
  KT_EXPECT_EQ(t, atomic_read(&fx.sbi.s_warning_count), 15);
  // During the mount the limits are zero: nothing is held back.
  ratelimit_record_init(&fx.sbi.s_message_ratelimit, 0, 0);
  log.start();
  for (int i = 0; i < 15; i++) ext4_msg(sb, KERN_INFO, "message %d", i);
  log.stop();
  KT_EXPECT_EQ(t, log.count("EXT4-fs (fake): message"), 15u);
}

void t_features(struct ktest *t) {
  // An unknown incompatible bit is refused even on a read-only mount, an unknown
  // read-only-compatible one just when mounting writable. The message prints the offending bits in
  // hex, so 0x4000 shows as (4000).
  static const struct {
    u32 incompat, ro_compat;
    bool read_only;
    int ok;
    const char *message;
  } cases[] = {
      {0x0002 | 0x0040 | 0x0080 | 0x0200, 0x0400 | 0x0001, false, 1, nullptr},
      {0x0001, 0, true, 0, "unsupported optional features (1)"},
      {EXT4_FEATURE_INCOMPAT_CASEFOLD, 0, true, 0, "casefold feature cannot be mounted"},
      {0, 0x4000, true, 1, nullptr},
      {0, 0x4000, false, 0, "couldn't mount RDWR because of unsupported optional features (4000)"},
      {0, EXT4_FEATURE_RO_COMPAT_BIGALLOC, false, 0, "Can't support bigalloc feature without extents feature"},
      {0, EXT4_FEATURE_RO_COMPAT_QUOTA, true, 1, nullptr},
      {0, EXT4_FEATURE_RO_COMPAT_PROJECT, false, 0, "CONFIG_QUOTA and CONFIG_QFMT_V2"},
      {0, EXT4_FEATURE_RO_COMPAT_READONLY, false, 1, "filesystem is read-only"},
  };
  for (const auto &c : cases) {
    struct super_block *sb = fake_sb("ext4", c.ro_compat, c.incompat);
    log.start();
    KT_EXPECT_EQ(t, ext4_features_acceptable(sb, c.read_only), c.ok);
    log.stop();
    if (c.message) KT_EXPECT_TRUE(t, log.has(c.message));
  }
  // `fx` still holds the superblock of the last row, so the row with the READONLY feature has to
  // stay at the end of the table.
  KT_EXPECT_TRUE(t, fx.sb.s_flags & SB_RDONLY);  // the read-only feature made the last one read-only
}

void t_error_record(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4");
  // Recording an error arms this timer, so it must be set up first; fake_sb leaves it as zero
  // bytes.
  init_timer_key(&fx.sbi.s_error_report_timer, ext4_error_report_timer_fn, 0, "test", nullptr);
  static const char name32[] = "a_function_name_of_32_characters";
  // 32 characters plus the terminator make 33. The name thus fills the 32-byte disk field exactly,
  // which has no room left for a terminator and must be compared by length.
  static_assert(sizeof(name32) == 33);
  ext4_record_error_in_sb(sb, 0, 12, 34, name32, 7);
  const struct ext4_disk_super &es = fx.es;
  KT_EXPECT_EQ(t, es.s_error_count, 1u);
  KT_EXPECT_TRUE(t, (es.s_state & EXT4_ERROR_FS) && (fx.sbi.s_mount_state & EXT4_ERROR_FS));
  KT_EXPECT_EQ(t, es.s_first_error_code, 5u);
  KT_EXPECT_EQ(t, es.s_last_error_code, 5u);
  KT_EXPECT_EQ(t, es.s_first_error_inode, 12u);
  KT_EXPECT_EQ(t, es.s_first_error_block, 34u);
  KT_EXPECT_EQ(t, es.s_first_error_line, 7u);
  KT_EXPECT_TRUE(t, !memcmp(es.s_first_error_function, name32, 32));  // no terminator
  KT_EXPECT_TRUE(t, es.s_first_error_time != 0);
  KT_EXPECT_TRUE(t, timer_pending(&fx.sbi.s_error_report_timer));
  // A second error raises the count and replaces the last_ fields, while the first_ fields keep
  // the original report. Error 200 has no code of its own and is stored as 1.
  ext4_record_error_in_sb(sb, 200, 0, 0, "second", 9);
  KT_EXPECT_EQ(t, es.s_error_count, 2u);
  KT_EXPECT_EQ(t, es.s_last_error_code, 1u);
  KT_EXPECT_EQ(t, es.s_first_error_code, 5u);
  KT_EXPECT_EQ(t, es.s_last_error_line, 9u);
  KT_EXPECT_EQ(t, es.s_first_error_line, 7u);
  KT_EXPECT_STREQ(t, (const char *)es.s_last_error_function, "second");
  KT_EXPECT_TRUE(t, !memcmp(es.s_first_error_function, name32, 32));
  // The timer lives inside `fx`. If it were still queued when the next fake_sb clears that memory,
  // the kernel's timer list would be damaged.
  del_timer(&fx.sbi.s_error_report_timer);
}

void t_check_descriptors(struct ktest *t) {
  static u8 block[1024];
  static struct buffer_head bh;
  static struct buffer_head *bhs[1];
  // The single group spans blocks 1 to 8191. A location outside it is refused for both mounts; an
  // overlap with the superblock or descriptors, or a bad checksum, only for a writable one. An
  // inode table has 256 blocks, so 8100 runs to 8355, and the huge start wraps round to 127, where
  // a check of the end alone would pass.
  static const struct {
    u64 bb, ib, it;
    bool bad_csum, zeroed;
    int ro_ok, rw_ok;
    const char *message;
  } cases[] = {
      {300, 301, 302, false, true, 1, 1, nullptr},
      {1, 301, 302, false, true, 1, 0, "Block bitmap for group 0 overlaps superblock"},
      {300, 2, 302, false, true, 1, 0, "Inode bitmap for group 0 overlaps block group descriptors"},
      {9000, 301, 302, false, true, 0, 0, "Block bitmap for group 0 not in group (block 9000)!"},
      {300, 0, 302, false, true, 0, 0, "Inode bitmap for group 0 not in group (block 0)!"},
      {300, 301, 8100, false, true, 0, 0, "Inode table for group 0 not in group (block 8100)!"},
      {300, 301, 0xFFFFFFFFFFFFFF80ull, false, true, 0, 0, "Inode table for group 0 not in group"},
      {300, 301, 302, true, false, 1, 0, "Checksum for group 0 failed"},
  };
  for (const auto &c : cases) {
    for (int rdonly = 0; rdonly < 2; rdonly++) {
      struct super_block *sb = fake_sb("ext4", EXT4_FEATURE_RO_COMPAT_GDT_CSUM, EXT4_FEATURE_INCOMPAT_64BIT);
      fx.sb.s_flags = rdonly ? SB_RDONLY : 0;
      fx.es.s_block_count_lo = 8192;
      fx.es.s_desc_size = 64;
      fx.sbi.s_desc_size = 64;
      fx.sbi.s_blocks_per_group = 8192;
      fx.sbi.s_group_count = 1;
      // A 1024-byte block holds 16 descriptors of 64 bytes. The count and its base-2 logarithm on
      // the next line have to agree.
      fx.sbi.s_descs_per_block = 16;
      fx.sbi.s_descs_per_block_bits = 4;
      fx.sbi.s_desc_block_count = 1;
      fx.sbi.s_itable_blocks_per_group = 256;
      memset(block, 0, sizeof(block));
      bh.b_bytes = (char *)block;
      bhs[0] = &bh;
      fx.sbi.s_desc_buffers = bhs;
      auto *gd = (struct ext4_disk_group_desc *)block;
      gd->gd_block_bitmap_lo = (u32)c.bb;
      gd->gd_block_bitmap_hi = (u32)(c.bb >> 32);
      gd->gd_inode_bitmap_lo = (u32)c.ib;
      gd->gd_inode_bitmap_hi = (u32)(c.ib >> 32);
      gd->gd_inode_table_lo = (u32)c.it;
      gd->gd_inode_table_hi = (u32)(c.it >> 32);
      gd->gd_flags = c.zeroed ? EXT4_BG_INODE_ZEROED : 0;
      // Computed after all fields and flags are set, since a later change would invalidate it.
      // Only the bad checksum row then spoils the stored value.
      ext4_gd_update_checksum(sb, 0, gd);
      if (c.bad_csum) gd->gd_checksum ^= 0x5555;
      // 77 is neither of the expected results, so an output that was never written is noticed.
      u32 first_not_zeroed = 77;
      log.start();
      int ok = ext4_check_descriptors(sb, 1, &first_not_zeroed);
      log.stop();
      KT_EXPECT_EQ(t, ok, rdonly ? c.ro_ok : c.rw_ok);
      // The message is expected on both passes: a read-only mount that tolerates the problem still
      // reports it.
      if (c.message) KT_EXPECT_TRUE(t, log.has(c.message));
      // With group 0 already zeroed the result is 1, the group count, meaning no group is left to
      // do; otherwise it is group 0 itself.
      if (ok) KT_EXPECT_EQ(t, first_not_zeroed, c.zeroed ? 1u : 0u);
    }
  }
}

void t_free_cluster_accounting(struct ktest *t) {
  fake_sb("ext4");
  struct ext4_fs_info *sbi = &fx.sbi;
  fx.es.s_reserved_block_count_lo = 100;  // the superblock's reservation
  atomic64_set(&sbi->s_reserved_clusters, 50);
  // The test runs with every capability: the superblock reservation is open to it, the held-back clusters are not.
  static const struct {
    // With 100 clusters reserved by the superblock and 50 held back, a request for 10 passes down
    // to 60 free, which leaves the 50 untouched. With the hint the 50 may be used too, so only
    // free minus dirty counts: 30 - 20 covers 10, 29 - 20 does not.
    s64 free, dirty, n;
    unsigned int hints;
    bool ok;
  } cases[] = {
      {160, 0, 10, 0, true},      // exactly rsv + resv + n
      {159, 0, 10, 0, true},      // into the superblock reservation
      {60, 0, 10, 0, true},       // all of it
      {59, 0, 10, 0, false},      // never into the held-back clusters
      {59, 0, 10, EXT4_MB_USE_RESERVED, true},
      {30, 20, 10, EXT4_MB_USE_RESERVED, true},
      {29, 20, 10, EXT4_MB_USE_RESERVED, false},
  };
  for (const auto &c : cases) {
    sbi->s_free_clusters_counter = c.free;
    sbi->s_dirty_clusters_counter = c.dirty;
    KT_EXPECT_EQ(t, ext4_free_clusters_available(sbi, c.n, c.hints), c.ok);
    // The first call only asks; this one also takes the clusters by adding n to the dirty counter.
    // A refused claim must leave that counter as it was.
    KT_EXPECT_EQ(t, ext4_claim_clusters(sbi, c.n, c.hints), c.ok ? 0 : -ENOSPC);
    KT_EXPECT_EQ(t, sbi->s_dirty_clusters_counter, c.dirty + (c.ok ? c.n : 0));
  }
  int retries = 0;
  KT_EXPECT_TRUE(t, !ext4_alloc_retry_allowed(&fx.sb, &retries));  // no journal: no retry
  u8 map[8] = {};
  // Sets bits 5 to 20, the end being exclusive: the top three bits of byte 0, all of byte 1 and
  // the low five of byte 2. That is 16 of 64 bits, leaving 48 free.
  ext4_bitmap_fill_end(5, 21, map);
  KT_EXPECT_EQ(t, ext4_bitmap_count_free(map, 8), 48u);
  KT_EXPECT_EQ(t, map[0], 0xE0u);
  KT_EXPECT_EQ(t, map[2], 0x1Fu);
}

void t_uninit_group_free_clusters(struct ktest *t) {
  struct super_block *sb = fake_sb("ext4", EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER);
  fx.es.s_block_count_lo = 4 * 8192 + 1;
  fx.sbi.s_blocks_per_group = 8192;
  fx.sbi.s_group_count = 4;
  fx.sbi.s_descs_per_block = 32;
  fx.sbi.s_desc_block_count = 1;
  fx.sbi.s_desc_size = 32;
  fx.sbi.s_itable_blocks_per_group = 4;
  fx.es.s_reserved_desc_blocks = 3;
  u64 start = 8193;  // group 1, with a backup: superblock, 1 descriptor block, 3 reserved = 5 clusters
  static const struct {
    u64 bb, ib, it;
    u32 overhead;
  } cases[] = {
      {start + 5, start + 6, start + 7, 5 + 2 + 4},  // packed after the base metadata
      {1000, 1001, 1002, 5},                        // all in another group (flex groups)
      {start + 100, start + 5, start + 6, 5 + 1 + 4 + 1},  // a block bitmap further on is counted once
      {start + 2, start + 3, start + 4, 5 + 3},     // partly inside the base metadata already
  };
  for (const auto &c : cases) {
    struct ext4_disk_group_desc gd = {};
    gd.gd_block_bitmap_lo = (u32)c.bb;
    gd.gd_inode_bitmap_lo = (u32)c.ib;
    gd.gd_inode_table_lo = (u32)c.it;
    // In the last row both bitmaps and the first table block lie within the five base clusters, so
    // only the other three table blocks are added: 8192 - 8 = 8184 free.
    KT_EXPECT_EQ(t, ext4_group_free_clusters_after_init(sb, 1, &gd), 8192u - c.overhead);
  }
  // With delayed allocation the goal is the group's first block; flex groups of 4 or more
  // send regular files to their second group.
  static struct ext4_incore_inode ei;
  ei.vfs_inode.i_sb = sb;
  ei.i_home_group = 5;
  fx.sbi.s_mount_opt |= EXT4_MOUNT_DELALLOC;
  // The home group 5 is rounded down to the start of its flex group. With 4 groups that is group
  // 4, so a directory goes there and a file to group 5; with 16 it is group 0, giving groups 0 and
  // 1. With single groups it stays 5.
  static const struct {
    u32 log_flex;
    u16 mode;
    u64 goal;
  } goals[] = {{0, S_IFREG, 5 * 8192 + 1}, {2, S_IFREG, 5 * 8192 + 1}, {2, S_IFDIR, 4 * 8192 + 1},
               {4, S_IFREG, 1 * 8192 + 1}, {4, S_IFDIR, 1}};
  // The filesystem is enlarged to 16 groups for this loop, so that a goal in group 5 lies inside
  // it.
  fx.es.s_block_count_lo = 16 * 8192 + 1;
  for (const auto &g : goals) {
    fx.sbi.s_log_groups_per_flex = g.log_flex;
    ei.vfs_inode.i_mode = g.mode;
    KT_EXPECT_EQ(t, ext4_inode_goal_block(&ei.vfs_inode), g.goal);
  }
  fx.es.s_block_count_lo = 4 * 8192 + 1;
  // The last group holds only what the block count leaves it.
  KT_EXPECT_EQ(t, ext4_group_clusters(sb, 3), 8192u);
  // Group 3 starts at block 24577 and the count is now 24677, so blocks 24577 to 24676 remain: 100
  // clusters.
  fx.es.s_block_count_lo = 3 * 8192 + 1 + 100;
  KT_EXPECT_EQ(t, ext4_group_clusters(sb, 3), 100u);
}

// A case runs only if it is listed here. Since the cases share `fx`, one that needs a superblock
// starts with its own fake_sb call and does not depend on its place in the list.
const struct ktest_case ext4_cases[] = {
    KTEST_CASE(t_time_clamp),        KTEST_CASE(t_size_limits),      KTEST_CASE(t_error_codes),
    KTEST_CASE(t_superblock_backups), KTEST_CASE(t_descriptor_blocks), KTEST_CASE(t_descriptor_fields_and_checksums),
    KTEST_CASE(t_parse_options),     KTEST_CASE(t_option_effects),   KTEST_CASE(t_show_options),
    KTEST_CASE(t_warning_burst),     KTEST_CASE(t_features),         KTEST_CASE(t_error_record),
    KTEST_CASE(t_check_descriptors), KTEST_CASE(t_free_cluster_accounting), KTEST_CASE(t_uninit_group_free_clusters),
};

}  // namespace

KTEST_SUITE(ext4_super, ext4_cases);
