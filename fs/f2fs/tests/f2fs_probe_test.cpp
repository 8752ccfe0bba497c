// The f2fs probe on volumes the host's mkfs.f2fs and sload.f2fs made, on
// the IDE disks and on RAM-disk copies: what it reads equals what the
// host's dump.f2fs read (checkpoint version, current segments and offsets,
// valid and free counts); and on the damaged volumes the host script made
// (each superblock rule broken on the first copy and on both, checkpoint
// checksums, pack sizes and versions, each consistency rule, journal
// counts, SIT entries, bitmaps that cannot fit the pack), each refused or
// taken over with its message; every inode read through the node address
// table equals what dump.f2fs -i read, with its blocks mapped; damaged root
// inodes refused by each record check; NAT address changes with their dirty
// sets, flags and queries, the journal drain and the flush order; the
// checkpoint's NAT trailer kept or dropped; new nodes made by allocating
// walks, counted, and refused without a trace.
#include "../f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "crypto/hash.h"
#include "nolvo/drop_caches.h"
#include "nolvo/kstrtox.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/shrinker.h"
#include "nolvo/stat.h"
#include "nolvo/writeback.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/vmalloc.h"
#include "../../../block/tests/test_disk.h"

namespace {

constexpr u32 META_BLOCKS = 4096;  // every metadata area of the 64 MiB volumes
// The RAM copies also hold the first main segment, where the host's tools put the root inode.
constexpr u32 COPY_BLOCKS = META_BLOCKS + BLOCKS_PER_SEG;

struct base_disk {
  const char *name;         // "f0" or "fx"
  struct bdev *ide;         // the host-made volume
  struct test_disk td;      // its metadata copied into RAM
  struct bdev *ram;
  bool ready;
};

struct fixture {
  bool found;
  struct bdev *cases;
  char index[4 * BLKSIZE + 1];
  base_disk bases[2];
};
fixture fx;

ktest_capture_buffer<16384> log;

struct bdev *open_sd(unsigned int i) {
  return blkdev_get_by_dev(MKDEV(8, 16 * i), BDEV_MODE_READ | BDEV_MODE_WRITE, nullptr);
}

bool read_block(struct bdev *bdev, u32 n, void *out) {
  struct buffer_head *bh = __bread_gfp(bdev, n, BLKSIZE, 0);
  if (!bh) return false;
  memcpy(out, bh->b_bytes, BLKSIZE);
  brelse(bh);
  return true;
}

base_disk *base_named(const char *name) {
  for (auto &b : fx.bases)
    if (b.name && !strcmp(b.name, name)) return &b;
  return nullptr;
}

// The three disks, told apart by their contents; the volumes' metadata copied to RAM disks.
bool setup(struct ktest *t) {
  if (fx.found) return true;
  static u8 blk[BLKSIZE];
  for (unsigned int i = 0; i < 3; i++) {
    struct bdev *b = nullptr;
    for (int tries = 0; tries < 100; tries++) {
      b = open_sd(i);
      if (!IS_ERR(b)) break;
      msleep(100);
    }
    if (!KT_EXPECT_FALSE(t, IS_ERR(b))) return false;
    if (!KT_EXPECT_TRUE(t, read_block(b, 0, blk))) return false;
    if (!memcmp(blk, "f2fs-cases\n", 11)) {
      fx.cases = b;
      for (u32 k = 0; k < 4; k++) read_block(b, k, fx.index + k * BLKSIZE);
      continue;
    }
    const f2fs_disk_super *sb = (const f2fs_disk_super *)(blk + SUPER_OFFSET);
    if (!KT_EXPECT_EQ(t, sb->magic, SUPER_MAGIC)) return false;
    base_disk *bd = &fx.bases[sb->features ? 1 : 0];
    bd->name = sb->features ? "fx" : "f0";
    bd->ide = b;
  }
  if (!KT_EXPECT_TRUE(t, fx.cases && fx.bases[0].ide && fx.bases[1].ide)) return false;
  for (auto &bd : fx.bases) {
    if (!KT_EXPECT_EQ(t, test_disk_init(&bd.td, bd.name[1] == '0' ? "tf2fs0" : "tf2fsx", COPY_BLOCKS * 8), 0))
      return false;
    for (u32 n = 0; n < COPY_BLOCKS; n++)
      if (!KT_EXPECT_TRUE(t, read_block(bd.ide, n, test_disk_data(&bd.td, (u64)n * 8)))) return false;
    bd.ram = test_disk_open(&bd.td, BDEV_MODE_READ | BDEV_MODE_WRITE);
    if (!KT_EXPECT_FALSE(t, IS_ERR(bd.ram))) return false;
  }
  fx.found = true;
  return true;
}

// The value of "expect BASE KEY VALUE" in the index.
bool expected(const char *base, const char *key, u64 *value) {
  char pat[64];
  snprintf(pat, sizeof(pat), "\nexpect %s %s ", base, key);
  const char *p = strstr(fx.index, pat);
  if (!p) return false;
  *value = simple_strtoull(p + strlen(pat), nullptr, 10);
  return true;
}

// The descriptor block of a case, and its base.
bool find_case(const char *name, base_disk **base, u32 *desc) {
  char pat[80];
  snprintf(pat, sizeof(pat), "\ncase %s ", name);
  const char *p = strstr(fx.index, pat);
  if (!p) return false;
  p += strlen(pat);
  *base = base_named(p[1] == '0' ? "f0" : "fx");
  *desc = (u32)simple_strtoul(p + 3, nullptr, 10);
  return *base != nullptr;
}

void drop_caches(struct bdev *bdev) {
  sync_blockdev(bdev);
  invalidate_bh_lrus();
  invalidate_bdev(bdev);
}

// Applies a case to its base's RAM disk; `undo` gets the blocks it replaced.
struct applied {
  base_disk *base;
  u32 count;
  u32 targets[64];
  u8 *saved;
};

bool apply_case(struct ktest *t, const char *name, applied *a) {
  static u8 desc[BLKSIZE];
  u32 d;
  if (!KT_EXPECT_TRUE(t, find_case(name, &a->base, &d))) {
    ktest_note("no case %s", name);
    return false;
  }
  read_block(fx.cases, d, desc);
  memcpy(&a->count, desc, 4);
  if (!KT_EXPECT_TRUE(t, a->count <= 64)) return false;
  memcpy(a->targets, desc + 4, a->count * 4);
  a->saved = (u8 *)vmalloc(a->count * BLKSIZE + 1);
  for (u32 i = 0; i < a->count; i++) {
    u8 *ram = test_disk_data(&a->base->td, (u64)a->targets[i] * 8);
    memcpy(a->saved + i * BLKSIZE, ram, BLKSIZE);
    read_block(fx.cases, d + 1 + i, ram);
  }
  drop_caches(a->base->ram);
  return true;
}

void undo_case(applied *a) {
  drop_caches(a->base->ram);
  for (u32 i = 0; i < a->count; i++)
    memcpy(test_disk_data(&a->base->td, (u64)a->targets[i] * 8), a->saved + i * BLKSIZE, BLKSIZE);
  vfree(a->saved);
  drop_caches(a->base->ram);
}

int probe(struct bdev *bdev, f2fs_probe_result *r, bool repair = false) {
  memset(r, 0, sizeof(*r));
  log.start();
  int err = f2fs_probe_volume(bdev, nullptr, repair, r);
  log.stop();
  return err;
}

// ---- the host's reading --------------------------------------------------------------------------

void compare_with_dump(struct ktest *t, const char *base, struct bdev *bdev) {
  f2fs_probe_result r;
  KT_ASSERT_EQ(t, probe(bdev, &r), 0);
  KT_EXPECT_FALSE(t, r.recovery);
  KT_EXPECT_EQ(t, r.valid_super_index, 0);
  u64 v;
  KT_ASSERT_TRUE(t, expected(base, "checkpoint_ver", &v));
  KT_EXPECT_EQ(t, r.cp_version, v);
  static const char *const keys[] = {"data_segno0", "data_segno1", "data_segno2",
                                     "node_segno0", "node_segno1", "node_segno2"};
  static const char *const offs[] = {"data_blkoff0", "data_blkoff1", "data_blkoff2",
                                     "node_blkoff0", "node_blkoff1", "node_blkoff2"};
  for (u32 i = 0; i < NR_PERSISTENT_LOG; i++) {
    KT_ASSERT_TRUE(t, expected(base, keys[i], &v));
    KT_EXPECT_EQ(t, r.segno[i], (u32)v);
    KT_ASSERT_TRUE(t, expected(base, offs[i], &v));
    KT_EXPECT_EQ(t, r.blkoff[i], (u32)v);
  }
  // The counts the SIT gives equal the checkpoint's, as the host read them.
  KT_ASSERT_TRUE(t, expected(base, "free_segment_count", &v));
  KT_EXPECT_EQ(t, r.free_segments, (u32)v);
  KT_ASSERT_TRUE(t, expected(base, "valid_block_count", &v));
  KT_EXPECT_EQ(t, r.sit_valid_blocks, (u32)v);
  // The root inode is found through the node address table, a directory whose footer names it.
  KT_EXPECT_EQ(t, r.root_mode & 0170000u, 0040000u);
  KT_EXPECT_GE(t, r.root_blkaddr, 4096u);
  char line[64];
  snprintf(line, sizeof(line), "probe: checkpoint_ver 0x%llx", (unsigned long long)r.cp_version);
  KT_EXPECT_TRUE(t, log.has(line));
  KT_EXPECT_TRUE(t, log.has("F2FS-fs ("));
}

void t_matches_dump(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  for (auto &bd : fx.bases) {
    ktest_note("%s on IDE and RAM", bd.name);
    compare_with_dump(t, bd.name, bd.ide);
    compare_with_dump(t, bd.name, bd.ram);
  }
}

// ---- superblock copies ------------------------------------------------------------------------------

struct sb_rule {
  const char *name;
  const char *msg;
  int both_err;
};

const sb_rule sb_rules[] = {
    {"magic", "Magic Mismatch, valid(0xf2f52010) - read(0x12345678)", -EINVAL},
    {"sbcrc-offset", "Invalid SB checksum offset: 3000", -EUCLEAN},
    {"log-blocksize", "Invalid log_blocksize (13), supports only 12", -EUCLEAN},
    {"log-blocks-per-seg", "Invalid log blocks per segment (10)", -EUCLEAN},
    {"log-sectorsize", "Invalid log sectorsize (13)", -EUCLEAN},
    {"log-sectors-per-block", "Invalid log sectors per block(4) log sectorsize(9)", -EUCLEAN},
    {"segment-count", "Invalid segment count (8)", -EUCLEAN},
    {"section-count", "Invalid segment/section count (31, 0 x 1)", -EUCLEAN},
    {"main-vs-sections", "Invalid segment/section count (24 != 24 * 2)", -EUCLEAN},
    {"small-segment-count", "Small segment_count (23 < 1 * 24)", -EUCLEAN},
    {"block-count", "Wrong segment_count / block_count (31 > 15000)", -EUCLEAN},
    {"device-total", "Segment count (31) mismatch with total segments from devices (5)", -EUCLEAN},
    {"zoned-no-path", "Zoned block device path is missing", -EUCLEAN},
    {"secs-per-zone", "Wrong secs_per_zone / total_sections (0, 24)", -EUCLEAN},
    {"extension-count", "Corrupted extension count (60 + 5 > 64)", -EUCLEAN},
    {"cp-payload", "Insane cp_payload (504 >= 504)", -EUCLEAN},
    {"meta-ino", "Invalid Fs Meta Ino: node(1) meta(2) root(4)", -EUCLEAN},
    {"segment0", "Mismatch start address, segment0(513) cp_blkaddr(512)", -EUCLEAN},
    {"cp-boundary", "Wrong CP boundary, start(512) end(1536) blocks(1536)", -EUCLEAN},
    {"sit-boundary", "Wrong SIT boundary, start(1536) end(2560) blocks(1536)", -EUCLEAN},
    {"nat-boundary", "Wrong NAT boundary, start(2560) end(3584) blocks(512)", -EUCLEAN},
    {"ssa-boundary", "Wrong SSA boundary, start(3584) end(4096) blocks(1024)", -EUCLEAN},
    {"main-boundary", "Wrong MAIN_AREA boundary, start(4096) end(16384) block(12800)", -EUCLEAN},
};

// A rule broken on the first copy: the second is taken and the recovery flag set.  On both: refused.
void t_superblock_rules(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  for (const auto &rule : sb_rules) {
    for (int copies = 1; copies <= 2; copies++) {
      char name[64];
      snprintf(name, sizeof(name), "sb-%s-%d", rule.name, copies);
      applied a;
      if (!apply_case(t, name, &a)) continue;
      f2fs_probe_result r;
      int err = probe(a.base->ram, &r);
      bool ok = KT_EXPECT_TRUE(t, log.has(rule.msg)) &&
                KT_EXPECT_TRUE(t, log.has("Can't find valid F2FS filesystem in 1th superblock"));
      if (copies == 1) {
        ok &= KT_EXPECT_EQ(t, err, 0) && KT_EXPECT_EQ(t, r.valid_super_index, 1) && KT_EXPECT_TRUE(t, r.recovery);
      } else {
        ok &= KT_EXPECT_EQ(t, err, rule.both_err) &&
              KT_EXPECT_TRUE(t, log.has("Can't find valid F2FS filesystem in 2th superblock"));
      }
      if (!ok) ktest_note("%s:\n%s", name, log.buf);
      undo_case(&a);
    }
  }
}

struct sb_accept {
  const char *name;
  const char *msg;  // printed, or null
  const char *absent;
  int super;
  bool recovery;
};

const sb_accept sb_accepts[] = {
    {"sb-sbcrc-value-1", "Invalid SB checksum value: 4660", nullptr, 1, true},
    {"sb-crc-ignored", nullptr, "Can't find valid", 0, false},
    {"sb-extensions-64", nullptr, "Corrupted extension count", 0, false},
    {"sb-three-devices", nullptr, "mismatch with total segments", 0, false},
};

void t_superblock_accepted(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  for (const auto &c : sb_accepts) {
    applied a;
    if (!apply_case(t, c.name, &a)) continue;
    f2fs_probe_result r;
    bool ok = KT_EXPECT_EQ(t, probe(a.base->ram, &r), 0) && KT_EXPECT_EQ(t, r.valid_super_index, c.super) &&
              KT_EXPECT_EQ(t, r.recovery, c.recovery);
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (c.absent) ok &= KT_EXPECT_FALSE(t, log.has(c.absent));
    if (!ok) ktest_note("%s:\n%s", c.name, log.buf);
    undo_case(&a);
  }
}

// The main area ends a segment before the volume: the copies are fixed on disk, and stay
// valid (the checksum of a checksummed copy is renewed), so a second probe finds nothing to fix.
void t_superblock_fixup(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static const char *const names[] = {"sb-fixup-f0", "sb-fixup-fx"};
  for (const char *name : names) {
    applied a;
    if (!apply_case(t, name, &a)) continue;
    f2fs_probe_result r;
    KT_EXPECT_EQ(t, probe(a.base->ram, &r), 0);
    KT_EXPECT_EQ(t, log.count("Fix alignment : done, start(4096) end(16896) block(12288)"), 2u);
    KT_EXPECT_EQ(t, probe(a.base->ram, &r), 0);
    KT_EXPECT_FALSE(t, log.has("Fix alignment"));
    KT_EXPECT_FALSE(t, r.recovery);
    const f2fs_disk_super *sb = (const f2fs_disk_super *)(test_disk_data(&a.base->td, 0) + SUPER_OFFSET);
    KT_EXPECT_EQ(t, sb->segment_count, 31u);
    undo_case(&a);
  }
}

// A damaged first copy is rewritten from the second; the next probe takes the first again.
void t_superblock_repair(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static const char *const names[] = {"sb-magic-1", "sb-sbcrc-value-1"};
  for (const char *name : names) {
    applied a;
    if (!apply_case(t, name, &a)) continue;
    f2fs_probe_result r;
    KT_EXPECT_EQ(t, probe(a.base->ram, &r, true), 0);
    KT_EXPECT_TRUE(t, log.has("Try to recover 1th superblock, ret: 0"));
    KT_EXPECT_EQ(t, probe(a.base->ram, &r), 0);
    KT_EXPECT_FALSE(t, r.recovery);
    KT_EXPECT_EQ(t, r.valid_super_index, 0);
    KT_EXPECT_MEMEQ(t, test_disk_data(&a.base->td, 0) + SUPER_OFFSET, test_disk_data(&a.base->td, 8) + SUPER_OFFSET,
                    sizeof(f2fs_disk_super));
    undo_case(&a);
  }
}

// A device that ends after block 0: the second copy cannot be read, the first is taken.
void t_superblock_unreadable(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tf2fs1", 8), 0);
  memcpy(test_disk_data(&td, 0), test_disk_data(&fx.bases[0].td, 0), BLKSIZE);
  struct bdev *bdev = test_disk_open(&td, BDEV_MODE_READ | BDEV_MODE_WRITE);
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  f2fs_probe_result r;
  KT_EXPECT_EQ(t, probe(bdev, &r), -EUCLEAN);
  KT_EXPECT_TRUE(t, log.has("Unable to read 2th superblock"));
  KT_EXPECT_FALSE(t, log.has("Can't find valid F2FS filesystem"));
  KT_EXPECT_TRUE(t, log.has("Failed to get valid F2FS checkpoint"));
  invalidate_bh_lrus();
  blkdev_put(bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&td);
}

// ---- checkpoint packs --------------------------------------------------------------------------------

struct cp_case {
  const char *name;
  int err;
  const char *msg;  // printed, or null
  u32 pack;         // the pack taken (when err is 0)
  u64 version;      // its version, when not 0
  bool need_fsck;
};

constexpr u64 V_ANY = 0;

const cp_case cp_cases[] = {
    {"cp-crc-offset-191", 0, "invalid crc_offset: 191", 2, V_ANY, false},
    {"cp-crc-offset-4093", 0, "invalid crc_offset: 4093", 2, V_ANY, false},
    {"cp-crc-offset-1000", 0, nullptr, 1, V_ANY, false},
    {"cp-bad-crc", 0, "invalid crc value", 2, V_ANY, false},
    {"cp-total-2", 0, "invalid cp_pack_total_block_count:2", 2, V_ANY, false},
    {"cp-total-513", 0, "invalid cp_pack_total_block_count:513", 2, V_ANY, false},
    {"cp-tail-version", 0, nullptr, 2, V_ANY, false},
    {"cp-ver-5-6", 0, nullptr, 2, 6, false},
    {"cp-ver-6-5", 0, nullptr, 1, 6, false},
    {"cp-ver-equal", 0, nullptr, 1, 7, false},
    {"cp-ver-wrap", 0, nullptr, 2, 0, false},
    {"cp-ver-half", 0, nullptr, 1, 0, false},
    {"cp-rule1-meta", -EUCLEAN, "Failed to get valid F2FS checkpoint", 0, 0, false},
    {"cp-rule2-layout", -EUCLEAN, "Wrong layout: check mkfs.f2fs version", 0, 0, false},
    {"cp-rule3-user-blocks", -EUCLEAN, "Wrong user_block_count: 0", 0, 0, false},
    {"cp-rule4-valid-blocks", -EUCLEAN, "Wrong valid_user_blocks: 4097, user_block_count: 4096", 0, 0, false},
    {"cp-rule5-nodes", -EUCLEAN, "Wrong valid_node_count: 300000, avail_node_count: 232957", 0, 0, false},
    {"cp-rule6-node-range", -EUCLEAN, "Failed to get valid F2FS checkpoint", 0, 0, false},
    {"cp-rule6-node-same", -EUCLEAN, "Node segment (0, 1) has the same segno: ", 0, 0, false},
    {"cp-rule7-data-same", -EUCLEAN, "Data segment (0, 2) has the same segno: ", 0, 0, false},
    {"cp-rule8-node-data", -EUCLEAN, "Node segment (2) and Data segment (1) has the same segno: ", 0, 0, false},
    {"cp-rule9-bitmap", -EUCLEAN, "Wrong bitmap size: sit: 32, nat:64", 0, 0, false},
    {"cp-rule10-start-sum", -EUCLEAN, "Wrong cp_pack_start_sum: 0", 0, 0, false},
    {"cp-rule11-large-nat", -EUCLEAN, "using deprecated layout of large_nat_bitmap", 0, 0, false},
    {"cp-rule12-nat-bits", -EUCLEAN, "Insane cp_payload: 503, nat_bits_blocks: 1)", 0, 0, false},
    {"cp-rule13-error", -EUCLEAN, "A bug case: need to run fsck", 0, 0, false},
    {"cp-bitmaps-past-image", -EUCLEAN, "Checkpoint bitmaps out of the pack: sit: 64, nat: 8000, cp_payload: 0", 0, 0,
     true},
    {"sum-nat-journal", -EINVAL, "invalid journal entries nats 39 sits 0", 0, 0, false},
    {"sum-sit-journal", -EINVAL, "sits 7", 0, 0, false},
    {"sit-count-mismatch", -EUCLEAN, "Mismatch valid blocks ", 0, 0, true},
    {"sit-version-bit", 0, nullptr, 1, V_ANY, false},
};

void t_checkpoint_cases(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  for (const auto &c : cp_cases) {
    applied a;
    if (!apply_case(t, c.name, &a)) continue;
    f2fs_probe_result r;
    int err = probe(a.base->ram, &r);
    bool ok = KT_EXPECT_EQ(t, err, c.err);
    if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
    if (!c.err) {
      ok &= KT_EXPECT_EQ(t, r.cur_cp_pack, c.pack);
      if (c.version != V_ANY || !strncmp(c.name, "cp-ver-", 7)) ok &= KT_EXPECT_EQ(t, r.cp_version, c.version);
      if (!c.msg) ok &= KT_EXPECT_FALSE(t, log.has("invalid crc"));
    }
    if (c.need_fsck) ok &= KT_EXPECT_TRUE(t, log.has("run fsck to fix.") || log.has("Mismatch valid blocks"));
    if (!ok) ktest_note("%s:\n%s", c.name, log.buf);
    undo_case(&a);
  }
}

// The root inode's block must carry a footer naming it as an inode: a changed nid or owner is
// refused with the footer printed and the need-fsck flag set.
void t_root_node_footer(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static const struct { u32 byte, value; int err; const char *msg; } cases[] = {
      {4072, 5, -EINVAL, "inconsistent node block, nid:3, node_footer[nid:5,ino:3,ofs:0,"},
      {4076, 9, -EUCLEAN, "sanity_check_inode: corrupted inode footer i_ino=3, ino,nid: [9, 3] run fsck to fix."},
  };
  for (auto &bd : fx.bases) {
    f2fs_probe_result r;
    KT_ASSERT_EQ(t, probe(bd.ram, &r), 0);
    KT_ASSERT_LT(t, r.root_blkaddr, COPY_BLOCKS);
    u8 *word = test_disk_data(&bd.td, (u64)r.root_blkaddr * 8);
    for (const auto &c : cases) {
      u32 saved;
      memcpy(&saved, word + c.byte, 4);
      memcpy(word + c.byte, &c.value, 4);
      drop_caches(bd.ram);
      int err = probe(bd.ram, &r);
      memcpy(word + c.byte, &saved, 4);
      drop_caches(bd.ram);
      if (!(KT_EXPECT_EQ(t, err, c.err) && KT_EXPECT_TRUE(t, log.has(c.msg)) && KT_EXPECT_TRUE(t, r.need_fsck)))
        ktest_note("%s: footer byte %u", bd.name, c.byte);
    }
    KT_EXPECT_EQ(t, probe(bd.ram, &r), 0);
  }
}

// A node block of the host's volume naming another node is refused when read (the page left not up
// to date), read cold or after a read-ahead brought it in unchecked; one naming another owner is
// refused by the inode checks.
struct foreign_facts {
  bool read_ahead;  // in: read node 4 ahead first
  bool ahead_uptodate;
  int node_err, inode_err;
  bool page_uptodate, need_fsck;
};

void look_at_node_4(f2fs_instance *fs, void *arg) {
  foreign_facts *ff = (foreign_facts *)arg;
  if (ff->read_ahead) {
    f2fs_readahead_node_page(fs, 4);
    struct page *ahead = find_get_page(fs->nm->node_mapping, 4);
    if (ahead) {
      wait_on_page_locked(ahead);
      ff->ahead_uptodate = PageUptodate(ahead);
      put_page(ahead);
    }
  }
  struct page *p = f2fs_read_node_page(fs, 4);
  ff->node_err = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
  if (!IS_ERR(p)) f2fs_put_node_page(p, true);
  ff->need_fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
  struct page *cached = find_get_page(fs->nm->node_mapping, 4);
  ff->page_uptodate = cached && PageUptodate(cached);
  if (cached) put_page(cached);
  struct inode *inode = f2fs_get_inode(fs->vfs_super, 4);
  ff->inode_err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
  if (!IS_ERR(inode)) iput(inode);
}

void t_foreign_node_blocks(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static const struct {
    const char *name;
    int node_err, inode_err;
    const char *msg;
  } cases[] = {
      {"node-foreign-nid", -EINVAL, -EINVAL, "inconsistent node block, nid:4, node_footer[nid:5,ino:4,ofs:0,"},
      {"node-foreign-ino", 0, -EUCLEAN,
       "sanity_check_inode: corrupted inode footer i_ino=4, ino,nid: [3, 4] run fsck to fix."},
  };
  static f2fs_probe_result r;
  for (const auto &c : cases) {
    for (int round = 0; round < 2; round++) {
      const bool ahead = round == 1;
      applied a;
      if (!apply_case(t, c.name, &a)) continue;
      foreign_facts ff = {};
      ff.read_ahead = ahead;
      memset(&r, 0, sizeof(r));
      r.inspect = look_at_node_4;
      r.inspect_arg = &ff;
      log.start();
      int err = f2fs_probe_volume(a.base->ram, nullptr, false, &r);
      log.stop();
      undo_case(&a);
      bool ok = KT_EXPECT_EQ(t, err, 0) & KT_EXPECT_EQ(t, ff.node_err, c.node_err) &
                KT_EXPECT_EQ(t, ff.inode_err, c.inode_err) & KT_EXPECT_TRUE(t, log.has(c.msg));
      ok &= KT_EXPECT_EQ(t, ff.page_uptodate, c.node_err == 0);
      ok &= KT_EXPECT_EQ(t, ff.ahead_uptodate, ahead);
      ok &= KT_EXPECT_EQ(t, ff.need_fsck, c.node_err != 0);
      if (!ok) ktest_note("%s%s", c.name, ahead ? " after a read-ahead" : "");
    }
  }
  // The volume as the host made it reads clean.
  foreign_facts ff = {};
  memset(&r, 0, sizeof(r));
  r.inspect = look_at_node_4;
  r.inspect_arg = &ff;
  KT_ASSERT_EQ(t, f2fs_probe_volume(base_named("fx")->ram, nullptr, false, &r), 0);
  KT_EXPECT_EQ(t, ff.node_err, 0);
  KT_EXPECT_EQ(t, ff.inode_err, 0);
  KT_EXPECT_FALSE(t, r.need_fsck);
}

// ---- inodes -------------------------------------------------------------------------------------------

struct dumped_inode {
  u32 nid, mode;
  u64 size;
  u32 links;
  u64 blocks;
  u32 inline_flags;
};

// The "inode BASE NID MODE SIZE LINKS BLOCKS INLINE" lines of the index, in order.
u32 dumped_inodes(const char *base, dumped_inode *out, u32 max) {
  char pat[16];
  snprintf(pat, sizeof(pat), "\ninode %s ", base);
  u32 n = 0;
  for (const char *p = strstr(fx.index, pat); p && n < max; p = strstr(p + 1, pat)) {
    char *q = (char *)p + strlen(pat);
    dumped_inode &d = out[n++];
    u64 v[7];
    for (u32 k = 0; k < 6; k++) {
      v[k] = simple_strtoull(q, &q, 10);
      while (*q == ' ') q++;
    }
    d = {(u32)v[0], (u32)v[1], v[2], (u32)v[3], v[4], (u32)v[5]};
  }
  return n;
}

// Every inode the NAT names is read through its node page and equals the host's reading; the blocks of
// every file and directory kept in blocks add up to i_blocks, and tagged blocks sit at their index.
void t_inodes_match_dump(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode want[F2FS_PROBE_INODES];
  u32 all_tagged_runs = 0;
  for (auto &bd : fx.bases) {
    u32 n = dumped_inodes(bd.name, want, F2FS_PROBE_INODES);
    KT_ASSERT_GE(t, n, 10u);
    memset(&r, 0, sizeof(r));
    log.start();
    int err = f2fs_probe_volume(bd.ide, nullptr, false, &r, true);
    log.stop();
    KT_ASSERT_EQ(t, err, 0);
    KT_EXPECT_FALSE(t, r.need_fsck);
    KT_EXPECT_EQ(t, r.inode_count, n);
    u32 tagged_files = 0, tagged_runs = 0;
    for (u32 i = 0; i < n && i < r.inode_count; i++) {
      const f2fs_probe_inode &pi = r.inodes[i];
      const dumped_inode &d = want[i];
      bool ok = KT_EXPECT_EQ(t, pi.ino, d.nid) & KT_EXPECT_EQ(t, (u32)pi.mode, d.mode);
      ok &= KT_EXPECT_EQ(t, pi.size, d.size) & KT_EXPECT_EQ(t, pi.links, d.links);
      ok &= KT_EXPECT_EQ(t, pi.i_blocks, d.blocks) & KT_EXPECT_EQ(t, (u32)pi.inline_flags, d.inline_flags);
      u32 type = d.mode & 0170000;
      bool in_blocks = (type == 0100000 || type == 0040000 || type == 0120000) &&
                       !(d.inline_flags & (INLINE_DATA | INLINE_DENTRY));
      if (in_blocks)
        ok &= KT_EXPECT_EQ(t, (u64)pi.data_blocks + pi.node_blocks + 1 + (pi.xattr_nid ? 1 : 0), d.blocks);
      ok &= KT_EXPECT_EQ(t, pi.misplaced, 0u);
      // A cached largest run agrees with the node tree block by block.
      ok &= KT_EXPECT_EQ(t, pi.extent_agrees, pi.extent.len);
      if (pi.tagged) {
        tagged_files++;
        ok &= KT_EXPECT_EQ(t, pi.tagged, 400u);
        if (pi.extent.len) tagged_runs++;
      }
      if (!ok) ktest_note("%s inode %u", bd.name, d.nid);
    }
    KT_EXPECT_EQ(t, tagged_files, 1u);
    all_tagged_runs += tagged_runs;
  }
  KT_EXPECT_GE(t, all_tagged_runs, 1u);  // the host stored the tagged file's run on some base
}

// ---- in-memory inodes ------------------------------------------------------------------------------------

struct iget_facts {
  u32 file_ino, dir_ino;  // in: the tagged file and a directory kept in blocks
  int err[6];
  bool same_again, dir_state, file_run, node_not_read;
  u64 file_sectors;
};

int iget_error(struct inode *inode) { return IS_ERR(inode) ? (int)PTR_ERR(inode) : 0; }

void look_at_igets(f2fs_instance *fs, void *arg) {
  iget_facts *g = (iget_facts *)arg;
  u32 free_nid = list_first_entry(&fs->nm->free_nid_queue, f2fs_free_nid, list)->nid;
  const u32 refused[] = {0, fs->nm->nid_limit, ~0u, free_nid};
  for (u32 i = 0; i < 4; i++) g->err[i] = iget_error(f2fs_get_inode(fs->vfs_super, refused[i]));
  struct inode *file = f2fs_get_inode(fs->vfs_super, g->file_ino);
  g->err[4] = iget_error(file);
  if (!IS_ERR(file)) {
    struct inode *again = f2fs_get_inode(fs->vfs_super, g->file_ino);
    g->same_again = again == file;
    if (!IS_ERR(again)) iput(again);
    f2fs_extent_info e = {};
    g->file_run = !F2FS_I(file)->extent_tree || F2FS_I(file)->extent_tree->largest.len == 0 ||
                  (f2fs_extent_cache_find(file, 399, &e) && e.start_index == 0 && e.len == 400 &&
                   !f2fs_extent_cache_find(file, 400, &e));
    g->file_sectors = file->i_blocks;
    iput(file);
  }
  struct inode *node = f2fs_get_inode(fs->vfs_super, fs->node_ino);
  g->node_not_read = !IS_ERR(node) && node->i_size == 0;
  if (!IS_ERR(node)) iput(node);
  struct inode *dir = f2fs_get_inode(fs->vfs_super, g->dir_ino);
  g->err[5] = iget_error(dir);
  if (!IS_ERR(dir)) {
    g->dir_state = S_ISDIR(dir->i_mode) && !f2fs_inode_has_state(dir, FI_INLINE_DENTRY) && dir->i_nlink >= 2;
    iput(dir);
  }
}

// Inodes come from the inode cache or their node page; bad numbers and free ids are refused.
void t_get_inode(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  for (auto &bd : fx.bases) {
    iget_facts g = {};
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    for (u32 i = 0; i < n; i++) {
      if (inodes[i].size == 400 * BLKSIZE) g.file_ino = inodes[i].nid;
      if ((inodes[i].mode & 0170000) == 0040000 && !(inodes[i].inline_flags & INLINE_DENTRY)) g.dir_ino = inodes[i].nid;
    }
    KT_ASSERT_TRUE(t, g.file_ino && g.dir_ino);
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_igets;
    r.inspect_arg = &g;
    log.start();
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    log.stop();
    const int want[] = {-EINVAL, -EINVAL, -EINVAL, -ENOENT, 0, 0};
    bool ok = true;
    for (u32 i = 0; i < 6; i++) ok &= KT_EXPECT_EQ(t, g.err[i], want[i]);
    ok &= KT_EXPECT_TRUE(t, g.same_again) & KT_EXPECT_TRUE(t, g.file_run) & KT_EXPECT_TRUE(t, g.node_not_read);
    ok &= KT_EXPECT_EQ(t, g.file_sectors, 400ull * 8) & KT_EXPECT_TRUE(t, g.dir_state);
    if (!ok) ktest_note("%s", bd.name);
  }
}

// Changes bytes of the root inode block on a RAM copy (renewing its checksum on the featured volume
// unless asked not to), probes, and puts the block back.
int probe_with_root_change(base_disk &bd, u32 root_blkaddr, void (*change)(f2fs_disk_node_block *), bool renew,
                           f2fs_probe_result *r) {
  static u8 saved[BLKSIZE];
  u8 *blk = test_disk_data(&bd.td, (u64)root_blkaddr * 8);
  memcpy(saved, blk, BLKSIZE);
  f2fs_disk_node_block *n = (f2fs_disk_node_block *)blk;
  change(n);
  if (renew && bd.name[1] == 'x') {
    static f2fs_instance fs;
    const f2fs_disk_super *sb = (const f2fs_disk_super *)(test_disk_data(&bd.td, 0) + SUPER_OFFSET);
    fs.checksum_driver = crypto_alloc_shash("crc32", 0, 0);
    fs.checksum_seed = f2fs_chksum(&fs, 0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
    n->inode.extra.inode_checksum = f2fs_inode_block_checksum(&fs, n);
    crypto_free_shash(fs.checksum_driver);
  }
  drop_caches(bd.ram);
  int err = probe(bd.ram, r);
  memcpy(blk, saved, BLKSIZE);
  drop_caches(bd.ram);
  return err;
}

void t_inode_checks(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static const struct {
    const char *base;  // nullptr: both
    void (*change)(f2fs_disk_node_block *);
    bool renew;
    int err;
    const char *msg;
  } cases[] = {
      {nullptr, [](f2fs_disk_node_block *n) { n->inode.i_blocks = 0; }, true, -EUCLEAN,
       "sanity_check_inode: corrupted inode i_blocks i_ino=3 iblocks=0, run fsck to fix."},
      {"f0", [](f2fs_disk_node_block *n) { n->inode.inline_flags |= EXTRA_ATTR; }, true, -EUCLEAN,
       "sanity_check_inode: inode (ino=3) is with extra_attr, but extra_attr feature is off"},
      {"fx", [](f2fs_disk_node_block *n) { n->inode.extra.i_extra_isize = 40; }, true, -EUCLEAN,
       "sanity_check_inode: inode (ino=3) has corrupted i_extra_isize: 40, max: 36"},
      {"fx", [](f2fs_disk_node_block *n) { n->inode.extra.i_extra_isize = 22; }, true, -EUCLEAN,
       "sanity_check_inode: inode (ino=3) has corrupted i_extra_isize: 22, max: 36"},
      {"fx",
       [](f2fs_disk_node_block *n) {
         n->inode.inline_flags |= INLINE_XATTR;
         n->inode.extra.i_inline_xattr_size = 0;
       },
       true, -EUCLEAN, "sanity_check_inode: inode (ino=3) has corrupted i_inline_xattr_size: 0, max: 903"},
      {"fx",
       [](f2fs_disk_node_block *n) {
         n->inode.inline_flags |= INLINE_XATTR;
         n->inode.extra.i_inline_xattr_size = 904;
       },
       true, -EUCLEAN, "sanity_check_inode: inode (ino=3) has corrupted i_inline_xattr_size: 904, max: 903"},
      // A regular file loads its stored run into the extent cache, where the check finds it outside the
      // main area; a directory has no cache, so its stored run is cleared unread.
      {nullptr,
       [](f2fs_disk_node_block *n) {
         n->inode.mode = 0100644;
         n->inode.largest_extent.blk = 5;
         n->inode.largest_extent.len = 1;
       },
       true, -EUCLEAN, "sanity_check_inode: inode (ino=3) extent info [5, 0, 1] is incorrect, run fsck to fix"},
      {nullptr,
       [](f2fs_disk_node_block *n) {
         n->inode.largest_extent.blk = 5;
         n->inode.largest_extent.len = 1;
       },
       true, 0, nullptr},
      {nullptr, [](f2fs_disk_node_block *n) { n->inode.inline_flags |= INLINE_DATA; }, true, -EUCLEAN,
       "sanity_check_inode: inode (ino=3, mode=16877) should not have inline_data, run fsck to fix"},
      {nullptr,
       [](f2fs_disk_node_block *n) {
         n->inode.mode = 0100644;
         n->inode.inline_flags |= INLINE_DENTRY;
       },
       true, -EUCLEAN, "sanity_check_inode: inode (ino=3, mode=33188) should not have inline_dentry, run fsck to fix"},
      {nullptr, [](f2fs_disk_node_block *n) { n->inode.file_flags |= 0x40000000; }, true, -EUCLEAN,
       "sanity_check_inode: inode (ino=3) has casefold flag, but casefold feature is off"},
      // A file whose first block lies outside the main area.
      {nullptr,
       [](f2fs_disk_node_block *n) {
         n->inode.mode = 0100644;
         n->inode.addr[(n->inode.inline_flags & EXTRA_ATTR) ? n->inode.extra.i_extra_isize / 4 : 0] = 7;
       },
       true, -EUCLEAN, "access invalid blkaddr:7"},
      // Any change without a renewed checksum.
      {"fx", [](f2fs_disk_node_block *n) { n->inode.mtime++; }, false, -EBADMSG, "checksum invalid, nid = 3, ino_of_node = 3"},
      // A renewed checksum makes a harmless change acceptable.
      {nullptr, [](f2fs_disk_node_block *n) { n->inode.mtime++; }, true, 0, nullptr},
  };
  static f2fs_probe_result r;
  for (auto &bd : fx.bases) {
    KT_ASSERT_EQ(t, probe(bd.ram, &r), 0);
    u32 root = r.root_blkaddr;
    KT_ASSERT_LT(t, root, COPY_BLOCKS);
    for (const auto &c : cases) {
      if (c.base && strcmp(c.base, bd.name)) continue;
      int err = probe_with_root_change(bd, root, c.change, c.renew, &r);
      bool ok = KT_EXPECT_EQ(t, err, c.err);
      if (c.msg) ok &= KT_EXPECT_TRUE(t, log.has(c.msg));
      if (c.err == -EUCLEAN) ok &= KT_EXPECT_TRUE(t, r.need_fsck);
      if (!ok) ktest_note("%s: %s", bd.name, c.msg ? c.msg : "harmless change");
    }
    KT_EXPECT_EQ(t, probe(bd.ram, &r), 0);
  }
}

// The root's NAT entry pointing outside the main area is refused before any node read.
void t_nat_entry_outside_main(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  for (auto &bd : fx.bases) {
    KT_ASSERT_EQ(t, probe(bd.ram, &r), 0);
    const f2fs_disk_super *sb = (const f2fs_disk_super *)(test_disk_data(&bd.td, 0) + SUPER_OFFSET);
    u32 copy2 = sb->nat_blkaddr + (sb->nat_segment_count / 2) * BLOCKS_PER_SEG;
    u32 patched = 0;
    f2fs_disk_nat_entry saved[2];
    const u32 blocks[2] = {sb->nat_blkaddr, copy2};
    for (u32 i = 0; i < 2; i++) {
      f2fs_disk_nat_entry *e = (f2fs_disk_nat_entry *)test_disk_data(&bd.td, (u64)blocks[i] * 8) + 3;
      saved[i] = *e;
      if (e->block_addr == r.root_blkaddr) {
        e->block_addr = 100;
        patched++;
      }
    }
    if (!KT_EXPECT_GE(t, patched, 1u)) continue;
    drop_caches(bd.ram);
    int err = probe(bd.ram, &r);
    for (u32 i = 0; i < 2; i++) *((f2fs_disk_nat_entry *)test_disk_data(&bd.td, (u64)blocks[i] * 8) + 3) = saved[i];
    drop_caches(bd.ram);
    if (!(KT_EXPECT_EQ(t, err, -EFAULT) && KT_EXPECT_TRUE(t, log.has("access invalid blkaddr:100"))))
      ktest_note("%s", bd.name);
    KT_EXPECT_EQ(t, probe(bd.ram, &r), 0);
  }
}

// ---- the cache shrinker --------------------------------------------------------------------------------

struct shrink_counts {
  u32 clean_before, counted, freed, clean_after_scan, counted_after_scan, clean_after_drop, counted_after_drop;
  u32 extent_before, extent_after_scan, extent_after_drop;  // zombie trees and cached runs
  bool nat_allowed;
};

void look_at_caches(f2fs_instance *fs, void *arg) {
  shrink_counts *c = (shrink_counts *)arg;
  struct shrink_request req = {};
  req.alloc_flags = GFP_KERNEL;
  auto extent_objects = [fs] { return (u32)(atomic_read(&fs->ec.zombie_count) + atomic_read(&fs->ec.node_count)); };
  c->clean_before = fs->nm->nat_clean_count;
  c->extent_before = extent_objects();
  c->counted = (u32)f2fs_cache_count_objects(&req);
  req.to_scan = 100;
  c->freed = (u32)f2fs_cache_scan_objects(&req);
  c->clean_after_scan = fs->nm->nat_clean_count;
  c->extent_after_scan = extent_objects();
  c->counted_after_scan = (u32)f2fs_cache_count_objects(&req);
  c->nat_allowed = f2fs_memory_allows(fs, F2FS_MEM_NAT_ENTRIES);
  drop_caches_apply(2);
  c->clean_after_drop = fs->nm->nat_clean_count;
  c->extent_after_drop = extent_objects();
  c->counted_after_drop = (u32)f2fs_cache_count_objects(&req);
}

// Reading every inode caches every NAT entry it looked up, all clean; reclaim frees what it is asked
// to, least recently used first, and drop_caches frees them all.
void t_cache_shrinker(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  for (auto &bd : fx.bases) {
    shrink_counts c = {};
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_caches;
    r.inspect_arg = &c;
    log.start();
    int err = f2fs_probe_volume(bd.ide, nullptr, false, &r, true);
    log.stop();
    KT_ASSERT_EQ(t, err, 0);
    bool ok = KT_EXPECT_GE(t, c.clean_before, r.inode_count);
    ok &= KT_EXPECT_GE(t, c.counted, c.clean_before);  // other live volumes count too
    // The extent cache gives up to half the scan first (its evicted files' trees and runs), then the NAT.
    ok &= KT_EXPECT_LE(t, c.extent_before, 50u) & KT_EXPECT_EQ(t, c.extent_after_scan, 0u);
    ok &= KT_EXPECT_EQ(t, c.freed, 100u) &
          KT_EXPECT_EQ(t, c.clean_after_scan, c.clean_before - (100 - c.extent_before));
    ok &= KT_EXPECT_EQ(t, c.counted_after_scan, c.counted - 100);
    ok &= KT_EXPECT_FALSE(t, c.nat_allowed);  // more than the NAT cache may hold
    ok &= KT_EXPECT_EQ(t, c.clean_after_drop, 0u) & KT_EXPECT_EQ(t, c.counted_after_drop, 0u);
    ok &= KT_EXPECT_EQ(t, c.extent_after_drop, 0u);
    if (!ok) ktest_note("%s: clean %u counted %u", bd.name, c.clean_before, c.counted);
  }
}

// ---- node pages and the walk to a direct node -----------------------------------------------------------

struct walk_facts {
  u32 inline_ino, blocks_ino;  // in: an inode with inline data, the file of tagged blocks
  int nid0, free_nid, past_limit, root_again;
  bool free_page_uptodate, free_page_cached;
  int inline0, inline1;
  u32 inline1_cur, inline1_max;
  u64 inline1_next;
  bool inline0_on_inode;
  int last_slot, past_inode;
  u32 last_slot_tag_ok, past_cur, past_max;
  u64 past_next;
};

void look_at_walks(f2fs_instance *fs, void *arg) {
  walk_facts *w = (walk_facts *)arg;
  struct page *p = f2fs_read_node_page(fs, 0);
  w->nid0 = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
  u32 free_nid = list_first_entry(&fs->nm->free_nid_queue, f2fs_free_nid, list)->nid;
  p = f2fs_read_node_page(fs, free_nid);
  w->free_nid = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
  struct page *cached = find_get_page(fs->nm->node_mapping, free_nid);
  w->free_page_cached = cached;
  w->free_page_uptodate = cached && PageUptodate(cached);
  if (cached) put_page(cached);
  p = f2fs_read_node_page(fs, fs->nm->nid_limit);
  w->past_limit = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
  p = f2fs_read_node_page(fs, fs->root_ino);  // cached now: served without a read
  w->root_again = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
  if (!IS_ERR(p)) f2fs_put_node_page(p, true);

  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, w->inline_ino, nullptr, nullptr, 0);
  w->inline0 = f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
  w->inline0_on_inode = dn.node_page && dn.node_page == dn.inode_page && dn.nid == w->inline_ino;
  f2fs_dnode_handle_release(&dn);
  f2fs_dnode_handle_init(&dn, fs, w->inline_ino, nullptr, nullptr, 0);
  w->inline1 = f2fs_find_dnode_for_index(&dn, 1, DNODE_LOOKUP);
  w->inline1_cur = dn.cur_level;
  w->inline1_max = dn.max_level;
  w->inline1_next = f2fs_next_dnode_page_offset(dn.geometry, 1, dn.max_level, dn.cur_level);
  f2fs_dnode_handle_release(&dn);

  // The tagged file's last inode slot holds a block; the first slot of its first direct node is a hole.
  f2fs_dnode_handle_init(&dn, fs, w->blocks_ino, nullptr, nullptr, 0);
  w->last_slot = f2fs_find_dnode_for_index(&dn, 399, DNODE_LOOKUP);
  u32 addr = dn.data_blkaddr;
  u32 per_inode = dn.geometry.addrs_per_inode;
  f2fs_dnode_handle_release(&dn);
  struct page *mp = w->last_slot ? nullptr : f2fs_read_recovery_page(fs, addr);
  if (mp && !IS_ERR(mp)) {
    w->last_slot_tag_ok = ((const u32 *)f2fs_meta_bytes(mp))[1] == 399;
    f2fs_put_meta_page(mp);
  }
  f2fs_dnode_handle_init(&dn, fs, w->blocks_ino, nullptr, nullptr, 0);
  w->past_inode = f2fs_find_dnode_for_index(&dn, per_inode, DNODE_LOOKUP_RA);
  w->past_cur = dn.cur_level;
  w->past_max = dn.max_level;
  w->past_next = f2fs_next_dnode_page_offset(dn.geometry, per_inode, dn.max_level, dn.cur_level) - per_inode;
  f2fs_dnode_handle_release(&dn);
}

void t_node_pages_and_walks(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  for (auto &bd : fx.bases) {
    walk_facts w = {};
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    for (u32 i = 0; i < n; i++) {
      if ((inodes[i].inline_flags & INLINE_DATA) && (inodes[i].mode & 0170000) == 0100000) w.inline_ino = inodes[i].nid;
      if (inodes[i].size == 400 * BLKSIZE) w.blocks_ino = inodes[i].nid;
    }
    KT_ASSERT_TRUE(t, w.inline_ino && w.blocks_ino);
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_walks;
    r.inspect_arg = &w;
    log.start();
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    log.stop();
    bool ok = KT_EXPECT_EQ(t, w.nid0, -ENOENT) & KT_EXPECT_EQ(t, w.free_nid, -ENOENT);
    ok &= KT_EXPECT_FALSE(t, w.free_page_uptodate);
    ok &= KT_EXPECT_EQ(t, w.past_limit, -EINVAL) & KT_EXPECT_TRUE(t, log.has("out-of-range nid="));
    ok &= KT_EXPECT_EQ(t, w.root_again, 0);
    ok &= KT_EXPECT_EQ(t, w.inline0, 0) & KT_EXPECT_TRUE(t, w.inline0_on_inode);
    ok &= KT_EXPECT_EQ(t, w.inline1, -ENOENT) & KT_EXPECT_EQ(t, w.inline1_cur, 0u) &
          KT_EXPECT_EQ(t, w.inline1_max, 0u) & KT_EXPECT_EQ(t, w.inline1_next, 2ull);
    ok &= KT_EXPECT_EQ(t, w.last_slot, 0) & KT_EXPECT_TRUE(t, w.last_slot_tag_ok);
    ok &= KT_EXPECT_EQ(t, w.past_inode, -ENOENT) & KT_EXPECT_EQ(t, w.past_cur, 1u) &
          KT_EXPECT_EQ(t, w.past_max, 1u) & KT_EXPECT_EQ(t, w.past_next, (u64)ADDRS_PER_BLOCK);
    if (!ok) ktest_note("%s", bd.name);
  }
}

// ---- free node ids -------------------------------------------------------------------------------------

struct nid_facts {
  u32 queued, unused, first, bad_queued, after_abort_queued, after_abort_unused, second, reserved_after_commit;
  bool took, took_again, second_in_tree;
};

void look_at_free_nids(f2fs_instance *fs, void *arg) {
  nid_facts *f = (nid_facts *)arg;
  f2fs_node_manager *nm = fs->nm;
  f->queued = nm->queued_nid_count;
  f->unused = nm->unused_nid_count;
  f2fs_free_nid *e;
  list_for_each_entry(e, &nm->free_nid_queue, list) {
    f2fs_node_info ni;
    if (!e->nid || f2fs_lookup_node_info(fs, e->nid, &ni) || ni.blkaddr != NULL_ADDR) f->bad_queued++;
  }
  f->took = f2fs_take_free_nid(fs, &f->first);
  f2fs_nid_alloc_abort(fs, f->first);
  f->after_abort_queued = nm->queued_nid_count;
  f->after_abort_unused = nm->unused_nid_count;
  f->took_again = f2fs_take_free_nid(fs, &f->second);
  f2fs_nid_alloc_commit(fs, f->second);
  f->reserved_after_commit = nm->reserved_nid_count;
  f->second_in_tree = xa_load(&nm->free_nid_tree, f->second) != nullptr;
}

// The mount's refill queues the free ids of the first NAT blocks in order, none that a node uses; an id
// given back goes to the tail, a committed one leaves the pool.
void t_free_nids(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  for (auto &bd : fx.bases) {
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    KT_ASSERT_GE(t, n, 1u);
    nid_facts f = {};
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_free_nids;
    r.inspect_arg = &f;
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    // The mount reads NAT block 0 only: the checkpoint's trailer says the blocks after it are empty.
    bool ok = KT_EXPECT_EQ(t, f.queued, NAT_ENTRY_PER_BLOCK - f.first);
    ok &= KT_EXPECT_EQ(t, f.bad_queued, 0u) & KT_EXPECT_TRUE(t, f.took) & KT_EXPECT_TRUE(t, f.took_again);
    ok &= KT_EXPECT_EQ(t, f.first, inodes[n - 1].nid + 1);  // the host numbers nodes from the root up
    ok &= KT_EXPECT_EQ(t, f.after_abort_queued, f.queued) & KT_EXPECT_EQ(t, f.after_abort_unused, f.unused);
    ok &= KT_EXPECT_EQ(t, f.second, f.first + 1);  // the given-back id went to the tail
    ok &= KT_EXPECT_EQ(t, f.reserved_after_commit, 0u) & KT_EXPECT_FALSE(t, f.second_in_tree);
    if (!ok) ktest_note("%s: queued %u first %u", bd.name, f.queued, f.first);
  }
}

// A NAT entry holding the new-address marker is corrupt: the mount's scan stops with its message.
void t_free_nid_scan_corrupt(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  base_disk &bd = fx.bases[0];
  const f2fs_disk_super *sb = (const f2fs_disk_super *)(test_disk_data(&bd.td, 0) + SUPER_OFFSET);
  const u32 blocks[2] = {sb->nat_blkaddr, sb->nat_blkaddr + (sb->nat_segment_count / 2) * BLOCKS_PER_SEG};
  f2fs_disk_nat_entry saved[2];
  for (u32 i = 0; i < 2; i++) {
    f2fs_disk_nat_entry *e = (f2fs_disk_nat_entry *)test_disk_data(&bd.td, (u64)blocks[i] * 8) + 200;
    saved[i] = *e;
    e->block_addr = NEW_ADDR;
  }
  drop_caches(bd.ram);
  int err = probe(bd.ram, &r);
  for (u32 i = 0; i < 2; i++) *((f2fs_disk_nat_entry *)test_disk_data(&bd.td, (u64)blocks[i] * 8) + 200) = saved[i];
  drop_caches(bd.ram);
  KT_EXPECT_EQ(t, err, -EINVAL);
  KT_EXPECT_TRUE(t, log.has("NAT is corrupt, run fsck to fix it"));
  KT_EXPECT_EQ(t, probe(bd.ram, &r), 0);
}

// ---- NAT address changes ---------------------------------------------------------------------------------

// One fact the hook read from the live node manager, and what it must be.
struct fact {
  const char *what;
  u32 got, want;
};

struct fact_list {
  u32 file_ino;  // in: a regular file's inode number
  fact facts[64];
  u32 count;
  u32 sets_left, warnings;  // out: NAT sets still holding entries, and the warnings printed, at the end
  void add(const char *what, u32 got, u32 want) {
    if (count < ARRAY_SIZE(facts)) facts[count++] = {what, got, want};
  }
};

f2fs_nat_entry *cached_nat(f2fs_instance *fs, u32 nid) { return (f2fs_nat_entry *)xa_load(&fs->nm->nat_cache_tree, nid); }

u32 nat_flags(f2fs_instance *fs, u32 nid) {
  f2fs_nat_entry *e = cached_nat(fs, nid);
  return e ? e->flags : 0xFFu;
}

// The set of nid's NAT block holds its entry.
u32 in_set(f2fs_instance *fs, u32 nid) {
  f2fs_nat_entry_set *set = (f2fs_nat_entry_set *)xa_load(&fs->nm->nat_set_tree, nid / NAT_ENTRY_PER_BLOCK);
  f2fs_nat_entry *e = cached_nat(fs, nid);
  if (!set || !e) return 0;
  f2fs_nat_entry *x;
  list_for_each_entry(x, &set->entry_list, list) if (x == e) return 1;
  return 0;
}

u32 set_size(f2fs_instance *fs, u32 block) {
  f2fs_nat_entry_set *set = (f2fs_nat_entry_set *)xa_load(&fs->nm->nat_set_tree, block);
  return set ? set->entry_count : 0;
}

void set_addr(f2fs_instance *fs, u32 nid, u32 ino, u32 old_addr, u8 version, u32 new_addr, bool fsync = false) {
  const f2fs_node_info ni = {nid, ino, old_addr, version};
  f2fs_set_node_blkaddr(fs, &ni, new_addr, fsync);
}

void look_at_nat_changes(f2fs_instance *fs, void *arg) {
  fact_list *f = (fact_list *)arg;
  f2fs_node_manager *nm = fs->nm;
  u32 ids[8], n = 0;
  f2fs_free_nid *e;
  list_for_each_entry(e, &nm->free_nid_queue, list) {
    if (n == 8) break;
    ids[n++] = e->nid;
  }
  if (n < 8) return f->add("free ids", n, 8);
  const u32 a = ids[0], b = ids[1], c = ids[2], d = ids[3], g = ids[4], h = ids[5], untouched = ids[6];
  const u32 file = f->file_ino, R = fs->sm->main_blkaddr + 100;
  f2fs_node_info fi;
  f2fs_lookup_node_info(fs, file, &fi);
  const u32 dirty0 = nm->nat_dirty_count, clean0 = nm->nat_clean_count, cached0 = nm->nat_cached_count;
  f->add("clean inode: needs update", f2fs_inode_block_needs_update(fs, file), 0);
  f->add("clean inode: dentry mark", f2fs_need_dentry_mark(fs, file), 0);
  constexpr u32 CK = NAT_IN_CHECKPOINT, FS = NAT_INODE_FSYNCED, FD = NAT_FSYNC_DONE, DI = NAT_DIRTY, NR = NAT_NEW_RESERVED;

  // A new node waits on no list for its first write, then joins its NAT block's set.
  set_addr(fs, a, file, NULL_ADDR, 0, NEW_ADDR);
  f->add("new: flags", nat_flags(fs, a), FD | DI | NR);
  f->add("new: in a set", in_set(fs, a), 0);
  f->add("new: not checkpointed", f2fs_node_is_checkpointed(fs, a), 0);
  f->add("new: owner's fsync_done cleared", nat_flags(fs, file) & FD, 0);
  set_addr(fs, a, file, NEW_ADDR, 0, R);
  f->add("written: flags", nat_flags(fs, a), FD | DI);
  f->add("written: in its set", in_set(fs, a), 1);
  f->add("written: set size", set_size(fs, a / NAT_ENTRY_PER_BLOCK), 1);
  set_addr(fs, a, file, R, 0, NULL_ADDR);
  f->add("removed: version", cached_nat(fs, a)->ni.version, 1);
  f->add("removed: set size", set_size(fs, a / NAT_ENTRY_PER_BLOCK), 1);
  // Removing a node never written keeps its version; a version wraps.
  set_addr(fs, b, file, NULL_ADDR, 0, NEW_ADDR);
  set_addr(fs, b, file, NEW_ADDR, 0, NULL_ADDR);
  f->add("unwritten removed: version", cached_nat(fs, b)->ni.version, 0);
  f->add("unwritten removed: in its set", in_set(fs, b), 1);
  set_addr(fs, c, file, R, 255, NULL_ADDR);
  f->add("version 255 removed", cached_nat(fs, c)->ni.version, 0);
  f->add("removed: flags", nat_flags(fs, c), FD | DI);
  f->add("counts: dirty", nm->nat_dirty_count - dirty0, 3);
  f->add("counts: cached", nm->nat_cached_count - cached0, 3);
  f->add("counts: clean", nm->nat_clean_count, clean0);
  f->add("need fsck before a stale change", f2fs_is_state(fs, SBI_NEED_FSCK), 0);
  // A caller whose old address is stale breaks an invariant: warned, fsck asked, the change made.
  set_addr(fs, d, file, R, 0, R + 1);
  set_addr(fs, d, file, R, 0, R + 2);
  f->add("stale change: need fsck", f2fs_is_state(fs, SBI_NEED_FSCK), 1);
  f->add("stale change: address", cached_nat(fs, d)->ni.blkaddr, R + 2);
  f2fs_clear_state(fs, SBI_NEED_FSCK);

  // An inode written by fsync; a later plain write of one of its nodes clears fsync_done only.
  set_addr(fs, file, file, fi.blkaddr, fi.version, R + 3, true);
  f->add("fsynced inode: flags", nat_flags(fs, file), CK | FS | FD | DI);
  f->add("fsynced inode: needs update", f2fs_inode_block_needs_update(fs, file), 0);
  set_addr(fs, g, file, NULL_ADDR, 0, NEW_ADDR);
  f->add("after a plain write: flags", nat_flags(fs, file), CK | FS | DI);
  f->add("after a plain write: needs update", f2fs_inode_block_needs_update(fs, file), 1);
  // A new inode is neither checkpointed nor fsynced: its directory entry needs the mark.
  set_addr(fs, h, h, NULL_ADDR, 0, NEW_ADDR);
  f->add("new inode: dentry mark", f2fs_need_dentry_mark(fs, h), 1);
  f->add("uncached: dentry mark", f2fs_need_dentry_mark(fs, untouched), 0);
  f->add("uncached: checkpointed", f2fs_node_is_checkpointed(fs, untouched), 1);
  f->add("uncached: needs update", f2fs_inode_block_needs_update(fs, untouched), 1);
  f->add("root: checkpointed", f2fs_node_is_checkpointed(fs, fs->root_ino), 1);

  // The journal drain: ids out of range are skipped; a free id leaves the count of unused ids.
  f2fs_curseg *cs = &fs->sm->cursegs[CURSEG_HOT_DATA];
  static f2fs_disk_journal saved;
  saved = *cs->journal;
  const u32 free_id = ids[7];
  f2fs_node_info root;
  f2fs_lookup_node_info(fs, fs->root_ino, &root);
  cs->journal->count = 3;
  cs->journal->nat.entries[0] = {1, {0, 1, R}};
  cs->journal->nat.entries[1] = {free_id, {0, 0, NULL_ADDR}};
  cs->journal->nat.entries[2] = {fs->root_ino, {root.version, fs->root_ino, root.blkaddr}};
  const u32 unused0 = nm->unused_nid_count, dirty1 = nm->nat_dirty_count;
  down_write(&nm->nat_tree_lock);
  f2fs_nat_journal_drain(fs);
  up_write(&nm->nat_tree_lock);
  f->add("drain: journal count", cs->journal->count, 0);
  f->add("drain: nid 1 not cached", cached_nat(fs, 1) != nullptr, 0);
  f->add("drain: free id in its set", in_set(fs, free_id), 1);
  f->add("drain: root in its set", in_set(fs, fs->root_ino), 1);
  f->add("drain: root address", cached_nat(fs, fs->root_ino)->ni.blkaddr, root.blkaddr);
  f->add("drain: dirty", nm->nat_dirty_count - dirty1, 2);
  f->add("drain: unused ids", unused0 - nm->unused_nid_count, 1);
  *cs->journal = saved;

  // Flush order: sets below the journal's room first, smallest first; the others after them.
  const u32 blocks[3] = {20, 21, 22}, sizes[3] = {5, 40, 3};
  for (u32 k = 0; k < 3; k++)
    for (u32 i = 0; i < sizes[k]; i++) set_addr(fs, blocks[k] * NAT_ENTRY_PER_BLOCK + i, 4, R, 0, R + 1);
  LIST_HEAD(order);
  down_write(&nm->nat_tree_lock);
  cs->journal->count = 0;
  f2fs_nat_order_sets(fs, &order);
  u32 listed = 0, pos[3] = {}, in_tree = 0, bad_prefix = 0, last = 0, index = 0;
  bool big_seen = false;
  f2fs_nat_entry_set *set;
  list_for_each_entry(set, &order, set_list) {
    for (u32 k = 0; k < 3; k++)
      if (set->set == blocks[k]) pos[k] = listed;
    if (set->entry_count >= NAT_JOURNAL_ENTRIES) big_seen = true;
    else if (big_seen || set->entry_count < last) bad_prefix++;
    else last = set->entry_count;
    listed++;
  }
  while ((set = (f2fs_nat_entry_set *)xa_find(&nm->nat_set_tree, &index, ~0u, XA_PRESENT))) {
    in_tree++;
    index++;
    if (!list_empty(&set->entry_list)) f->sets_left++;
  }
  INIT_LIST_HEAD(&order);
  *cs->journal = saved;
  up_write(&nm->nat_tree_lock);
  f->warnings = log.count("WARNING: CPU");
  f->add("order: every set listed", listed, in_tree);
  f->add("order: small sets ascending, large ones last", bad_prefix, 0);
  f->add("order: 3 before 5", pos[2] < pos[0], 1);
  f->add("order: 5 before 40", pos[0] < pos[1], 1);
  f->add("order: 40 last", pos[1], listed - 1);
}

void t_nat_address_changes(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static fact_list f;
  for (auto &bd : fx.bases) {
    memset(&f, 0, sizeof(f));
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    for (u32 i = 0; i < n; i++)
      if (inodes[i].size == 400 * BLKSIZE) f.file_ino = inodes[i].nid;
    KT_ASSERT_TRUE(t, f.file_ino);
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_nat_changes;
    r.inspect_arg = &f;
    log.start();
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    log.stop();
    KT_EXPECT_GE(t, f.count, 40u);
    for (u32 i = 0; i < f.count; i++)
      if (!KT_EXPECT_EQ(t, f.facts[i].got, f.facts[i].want)) ktest_note("%s: %s", bd.name, f.facts[i].what);
    KT_EXPECT_TRUE(t, log.has("f2fs_check_nid_range: out-of-range nid=1, run fsck to fix."));
    // No checkpoint wrote the dirty entries: the teardown warns of each set still holding some.
    KT_EXPECT_GT(t, f.sets_left, 0u);
    KT_EXPECT_LT(t, strlen(log.buf), sizeof(log.buf) - 1);
    if (!KT_EXPECT_EQ(t, log.count("WARNING: CPU") - f.warnings, f.sets_left)) ktest_note("%s: teardown", bd.name);
  }
}

// ---- node creation and the allocating walk -----------------------------------------------------------------

struct creation_facts {
  u32 file_ino, dir_ino;  // in: the tagged file and a directory kept in blocks
  fact_list f;
};

struct node_counts {
  u32 nodes, blocks, inodes, unused, queued, dirty_pages;
  u64 sectors;
};

node_counts counts_of(f2fs_instance *fs, struct inode *inode) {
  return {fs->nodes_in_use, fs->blocks_in_use, (u32)fs->inodes_in_use,
          fs->nm->unused_nid_count, fs->nm->queued_nid_count, (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]),
          inode->i_blocks};
}

// Walks to index with allocation; the footer of the direct node found, and the handle's facts.
struct walk_result {
  int err;
  u32 nid, footer_nid, footer_ino, footer_flag, blkaddr;
  bool changed;
};

walk_result alloc_walk(f2fs_instance *fs, struct inode *inode, u64 index, int mode = DNODE_ALLOC) {
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  walk_result w = {};
  w.err = f2fs_find_dnode_for_index(&dn, index, mode);
  if (!w.err) {
    const f2fs_node_footer &ft = f2fs_node_of(dn.node_page)->footer;
    w = {0, dn.nid, ft.nid, ft.ino, ft.flag, dn.data_blkaddr, dn.node_changed};
    f2fs_dnode_handle_release(&dn);
  }
  return w;
}

u32 nid_in(f2fs_instance *fs, u32 parent, u32 slot, bool inode_block) {
  struct page *p = f2fs_read_node_page(fs, parent);
  if (IS_ERR(p)) return ~0u;
  const f2fs_disk_node_block *n = f2fs_node_of(p);
  u32 nid = inode_block ? n->inode.nid[slot] : n->nid[slot];
  f2fs_put_node_page(p, true);
  return nid;
}

void look_at_creation(f2fs_instance *fs, void *arg) {
  creation_facts *cf = (creation_facts *)arg;
  fact_list *f = &cf->f;
  f2fs_node_manager *nm = fs->nm;
  struct inode *file = f2fs_get_inode(fs->vfs_super, cf->file_ino);
  struct inode *dir = f2fs_get_inode(fs->vfs_super, cf->dir_ino);
  if (IS_ERR(file) || IS_ERR(dir)) return f->add("inodes read", 0, 1);
  f2fs_mem_inode *fi = F2FS_I(file);
  fi->state_bits &= ~((1ul << FI_DIRTY_INODE) | (1ul << FI_AUTO_RECOVER));
  f2fs_dnode_handle probe_dn;
  f2fs_dnode_handle_init(&probe_dn, fs, cf->file_ino, nullptr, nullptr, 0);
  f2fs_find_dnode_for_index(&probe_dn, 0, DNODE_LOOKUP);
  const u32 D = probe_dn.geometry.addrs_per_inode, A = ADDRS_PER_BLOCK;
  f2fs_dnode_handle_release(&probe_dn);
  const u32 first_free = list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list)->nid;

  // The first direct node: one node, one block and 8 sectors counted; its id leaves the pool.
  node_counts c0 = counts_of(fs, file);
  walk_result w = alloc_walk(fs, file, D);
  node_counts c1 = counts_of(fs, file);
  f->add("dnode 1: result", (u32)w.err, 0);
  f->add("dnode 1: first free id", w.nid, first_free);
  f->add("dnode 1: footer nid", w.footer_nid, first_free);
  f->add("dnode 1: footer ino", w.footer_ino, cf->file_ino);
  f->add("dnode 1: footer flag", w.footer_flag, (1u << NODE_OFFSET_SHIFT) | NODE_COLD_MARK);
  f->add("dnode 1: slot empty", w.blkaddr, NULL_ADDR);
  f->add("dnode 1: node changed", w.changed, 1);
  f->add("dnode 1: nodes", c1.nodes - c0.nodes, 1);
  f->add("dnode 1: blocks", c1.blocks - c0.blocks, 1);
  f->add("dnode 1: sectors", (u32)(c1.sectors - c0.sectors), 8);
  f->add("dnode 1: unused ids", c0.unused - c1.unused, 1);
  f->add("dnode 1: dirty node pages", c1.dirty_pages - c0.dirty_pages, 2);  // the new node and the inode
  f->add("dnode 1: id out of the pool", xa_load(&nm->free_nid_tree, first_free) != nullptr, 0);
  f->add("dnode 1: NAT address", cached_nat(fs, first_free) ? cached_nat(fs, first_free)->ni.blkaddr : 0, NEW_ADDR);
  f->add("dnode 1: NAT flags", nat_flags(fs, first_free), NAT_FSYNC_DONE | NAT_DIRTY | NAT_NEW_RESERVED);
  f->add("dnode 1: inode slot", nid_in(fs, cf->file_ino, 0, true), first_free);
  f->add("dnode 1: inode dirty, auto recovery",
         f2fs_inode_has_state(file, FI_DIRTY_INODE) && f2fs_inode_has_state(file, FI_AUTO_RECOVER), 1);
  // Walking there again finds the node made.
  w = alloc_walk(fs, file, D + A - 1);
  f->add("again: same node", w.nid, first_free);
  f->add("again: nothing changed", w.changed, 0);
  f->add("again: no node counted", fs->nodes_in_use, c1.nodes);

  // Under the first indirect node: the indirect node and the direct node, each at its offset.
  const u64 second_dnode = (u64)D + 2 * A + A + 5;  // slot 1 of the first indirect node
  w = alloc_walk(fs, file, second_dnode);
  node_counts c2 = counts_of(fs, file);
  f->add("indirect: result", (u32)w.err, 0);
  f->add("indirect: two nodes", c2.nodes - c1.nodes, 2);
  f->add("indirect: dnode offset", w.footer_flag >> NODE_OFFSET_SHIFT, 5);
  u32 ind = nid_in(fs, cf->file_ino, 2, true);
  f->add("indirect: names the dnode", nid_in(fs, ind, 1, false), w.nid);
  struct page *ip = f2fs_read_node_page(fs, ind);
  f->add("indirect: offset", IS_ERR(ip) ? 0 : f2fs_footer_offset(f2fs_node_of(ip)), 3);
  if (!IS_ERR(ip)) f2fs_put_node_page(ip, true);
  w = alloc_walk(fs, file, (u64)D + 2 * A, DNODE_LOOKUP);
  f->add("indirect: sibling still a hole", (u32)w.err, (u32)-ENOENT);

  // A directory's nodes carry no cold mark.
  w = alloc_walk(fs, dir, D);
  f->add("directory dnode: flag", w.footer_flag, 1u << NODE_OFFSET_SHIFT);

  // Refusals leave no count, NAT entry or dirty page behind; the reserved id returns to the pool.
  struct refusal {
    const char *what;
    u32 *field;
    u32 value;
    int err;
  };
  u32 no_alloc = 0;
  const refusal refusals[] = {
      {"no node ids left in the volume", &fs->node_capacity, fs->nodes_in_use, -ENOSPC},
      {"no user blocks left", &fs->user_block_count, fs->blocks_in_use, -ENOSPC},
      {"no free id", &nm->unused_nid_count, 0, -ENOSPC},
      {"allocation forbidden", &no_alloc, 1, -EPERM},
  };
  const u64 second_direct = (u64)D + A;
  for (const refusal &r : refusals) {
    const u32 saved = *r.field;
    *r.field = r.value;
    if (no_alloc) fi->state_bits |= 1ul << FI_NO_ALLOC;
    const u32 next_id = list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list)->nid;
    node_counts before = counts_of(fs, file);
    w = alloc_walk(fs, file, second_direct);
    node_counts after = counts_of(fs, file);
    fi->state_bits &= ~(1ul << FI_NO_ALLOC);
    *r.field = saved;
    u32 left = (after.nodes != before.nodes) | (after.blocks != before.blocks) << 1 |
               (after.sectors != before.sectors) << 2 | (after.dirty_pages != before.dirty_pages) << 3 |
               (cached_nat(fs, next_id) != nullptr) << 4 | (after.queued != before.queued) << 5;
    if (r.field != &nm->unused_nid_count) left |= (after.unused != before.unused) << 6;
    f->add(r.what, (u32)w.err, (u32)r.err);
    f->add(r.what, left, 0);
    struct page *pg = find_get_page(nm->node_mapping, next_id);
    f->add(r.what, pg && (PageDirty(pg) || PageUptodate(pg)), 0);
    if (pg) put_page(pg);
  }

  // Ids running out half-way: the indirect node made first stays in place, an empty valid node.
  const u32 unused = nm->unused_nid_count;
  nm->unused_nid_count = 1;
  node_counts pre = counts_of(fs, file);
  w = alloc_walk(fs, file, (u64)D + 2 * A + (u64)A * NIDS_PER_BLOCK);  // under the second indirect node
  node_counts post = counts_of(fs, file);
  nm->unused_nid_count = unused - 1;
  f->add("ids run out: result", (u32)w.err, (u32)-ENOSPC);
  f->add("ids run out: one node made", post.nodes - pre.nodes, 1);
  u32 ind2 = nid_in(fs, cf->file_ino, 3, true);
  f->add("ids run out: indirect node named", ind2 != 0 && ind2 != ~0u, 1);
  f->add("ids run out: its slot empty", nid_in(fs, ind2, 0, false), 0);

  // The xattr node is named by the inode; an inode block counts an inode, not a block of the inode.
  u32 xnid;
  if (f2fs_take_free_nid(fs, &xnid)) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, cf->file_ino, nullptr, nullptr, xnid);
    dn.inode = file;
    struct page *xp = f2fs_create_node_page(&dn, XATTR_NODE_OFFSET);
    f->add("xattr node: made", IS_ERR(xp), 0);
    if (!IS_ERR(xp)) {
      f2fs_nid_alloc_commit(fs, xnid);
      f2fs_put_node_page(xp, true);
    }
    f->add("xattr node: named by the inode", fi->xattr_nid, xnid);
  }
  u32 ino;
  if (f2fs_take_free_nid(fs, &ino)) {
    struct inode *fresh = iget_locked(fs->vfs_super, ino);
    fresh->i_mode = S_IFREG | 0644;
    node_counts before = counts_of(fs, fresh);
    struct page *pg = f2fs_create_inode_page(fresh);
    node_counts after = counts_of(fs, fresh);
    f->add("inode block: made", IS_ERR(pg), 0);
    if (!IS_ERR(pg)) {
      f->add("inode block: an inode block", f2fs_is_inode_block(f2fs_node_of(pg)), 1);
      f2fs_put_node_page(pg, true);
    }
    f->add("inode block: inodes", after.inodes - before.inodes, 1);
    f->add("inode block: sectors", (u32)(after.sectors - before.sectors), 0);
    f->add("inode block: NAT owner", cached_nat(fs, ino) ? cached_nat(fs, ino)->ni.ino : 0, ino);
    // The creation is given up: its node exists, so the id is committed and stays taken.
    down_read(&fs->cp_rwsem);
    f2fs_discard_failed_inode(fresh);
    f->add("inode block given up: id taken", xa_load(&nm->free_nid_tree, ino) == nullptr, 1);
  }
  // Given up before its node was made: the id goes back to the pool at eviction.
  if (f2fs_take_free_nid(fs, &ino)) {
    struct inode *fresh = iget_locked(fs->vfs_super, ino);
    fresh->i_mode = S_IFREG | 0644;
    const bool fsck = f2fs_is_state(fs, SBI_NEED_FSCK);
    down_read(&fs->cp_rwsem);
    f2fs_discard_failed_inode(fresh);
    f2fs_free_nid *e = (f2fs_free_nid *)xa_load(&nm->free_nid_tree, ino);
    f->add("no node given up: id queued again", e && e->state == NID_QUEUED, 1);
    f->add("no node given up: no fsck asked", f2fs_is_state(fs, SBI_NEED_FSCK), fsck);
  }
  iput(dir);
  iput(file);
}

void t_node_creation(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static creation_facts cf;
  for (auto &bd : fx.bases) {
    memset(&cf, 0, sizeof(cf));
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    for (u32 i = 0; i < n; i++) {
      if (inodes[i].size == 400 * BLKSIZE) cf.file_ino = inodes[i].nid;
      if ((inodes[i].mode & 0170000) == 0040000 && !(inodes[i].inline_flags & INLINE_DENTRY)) cf.dir_ino = inodes[i].nid;
    }
    KT_ASSERT_TRUE(t, cf.file_ino && cf.dir_ino);
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_creation;
    r.inspect_arg = &cf;
    log.start();
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    log.stop();
    KT_EXPECT_GE(t, cf.f.count, 40u);
    for (u32 i = 0; i < cf.f.count; i++)
      if (!KT_EXPECT_EQ(t, cf.f.facts[i].got, cf.f.facts[i].want)) ktest_note("%s: %s", bd.name, cf.f.facts[i].what);
  }
}

// ---- the checkpoint's NAT trailer ---------------------------------------------------------------------------

void look_at_nat_bits(f2fs_instance *fs, void *arg) {
  fact_list *f = (fact_list *)arg;
  f2fs_node_manager *nm = fs->nm;
  const bool kept = f->file_ino;  // in: whether the trailer is expected to be kept
  f->add("trailer kept", nm->nat_bits != nullptr, kept);
  f->add("checkpoint flag", f2fs_cp_flag(fs, CP_NAT_BITS), kept);
  u32 scanned = 0;
  for (u32 b = 0; b < nm->nat_block_count; b++) scanned += test_bit(b, nm->nat_block_scanned) ? 1 : 0;
  // With the trailer every block is known at mount; without it the first eight are read.
  f->add("blocks known", scanned, kept ? nm->nat_block_count : 8);
  f->add("block 1 free ids", nm->nat_block_free_count[1], NAT_ENTRY_PER_BLOCK);
  f->add("last block free ids", nm->nat_block_free_count[nm->nat_block_count - 1], kept ? NAT_ENTRY_PER_BLOCK : 0);
  u32 past_block0 = 0;
  f2fs_free_nid *e;
  list_for_each_entry(e, &nm->free_nid_queue, list) past_block0 += e->nid >= NAT_ENTRY_PER_BLOCK;
  f->add("ids queued past block 0", past_block0 ? 1 : 0, kept ? 0 : 1);
  // A refill after the mount queues from the known free bits up to the ceiling; with 455 or more ids
  // queued (the eight blocks read) it has nothing to do.
  const u32 before = nm->queued_nid_count;
  f2fs_refill_free_nids(fs, true, false);
  f->add("queued after a refill", kept ? nm->queued_nid_count >= 3640 : nm->queued_nid_count == before, 1);
}

void t_nat_bits(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static fact_list f;
  for (auto &bd : fx.bases) {
    KT_ASSERT_EQ(t, probe(bd.ram, &r), 0);
    const f2fs_disk_super *sb = (const f2fs_disk_super *)(test_disk_data(&bd.td, 0) + SUPER_OFFSET);
    u8 *check = test_disk_data(&bd.td, (u64)(sb->cp_blkaddr + (r.cur_cp_pack == 2 ? BLOCKS_PER_SEG : 0) +
                                            BLOCKS_PER_SEG - 1) * 8);
    for (int damaged = 0; damaged < 2; damaged++) {
      memset(&f, 0, sizeof(f));
      f.file_ino = !damaged;
      check[0] ^= (u8)damaged;
      drop_caches(bd.ram);
      memset(&r, 0, sizeof(r));
      r.inspect = look_at_nat_bits;
      r.inspect_arg = &f;
      log.start();
      int err = f2fs_probe_volume(bd.ram, nullptr, false, &r);
      log.stop();
      check[0] ^= (u8)damaged;
      drop_caches(bd.ram);
      KT_EXPECT_EQ(t, err, 0);
      KT_EXPECT_EQ(t, log.has("Found nat_bits in checkpoint"), !damaged);
      for (u32 i = 0; i < f.count; i++)
        if (!KT_EXPECT_EQ(t, f.facts[i].got, f.facts[i].want))
          ktest_note("%s%s: %s", bd.name, damaged ? " damaged" : "", f.facts[i].what);
    }
  }
}

// ---- the extent cache -------------------------------------------------------------------------------------

struct extent_op {
  u32 fofs, blk, len;
};
struct extent_case {
  const char *name;
  extent_op ops[3];
  f2fs_extent_info want[3];  // the runs left, in file order
  f2fs_extent_info largest;
  bool no_extent;
  u32 hit, miss;  // a file index found in the cache and one that is not
};

const extent_case extent_cases[] = {
    {"adjacent runs merge", {{0, 490, 10}, {10, 500, 10}}, {{0, 20, 490}}, {0, 20, 490}, false, 19, 20},
    {"short head dropped", {{0, 1000, 100}, {5, 2000, 1}}, {{5, 1, 2000}, {6, 94, 1006}}, {6, 94, 1006}, false, 5, 4},
    {"long head kept", {{0, 1000, 100}, {70, 2000, 1}}, {{0, 70, 1000}, {70, 1, 2000}}, {0, 70, 1000}, false, 69, 71},
    {"small rewrites give up", {{0, 1000, 10}, {3, 2000, 1}}, {}, {}, true, ~0u, 3},
    {"removal keeps long head", {{0, 1000, 100}, {80, 0, 1}}, {{0, 80, 1000}}, {0, 80, 1000}, false, 79, 80},
    {"removal drops short pieces", {{0, 1000, 100}, {50, 0, 1}}, {}, {}, false, ~0u, 0},
};

struct extent_facts {
  u32 files[4];  // in: regular files
  u32 count;
  u32 got[ARRAY_SIZE(extent_cases)];
  f2fs_extent_info runs[ARRAY_SIZE(extent_cases)][3];
  f2fs_extent_info largest[ARRAY_SIZE(extent_cases)];
  bool no_extent[ARRAY_SIZE(extent_cases)], hit_ok[ARRAY_SIZE(extent_cases)], miss_ok[ARRAY_SIZE(extent_cases)];
  u32 zombies_before, shrunk, zombies_after, nodes_after, trees_after;
  bool reopened_runs;
  bool largest_found;
  u32 largest_lookups, largest_hits;  // what one hit on the largest run adds to the status counters
};

void look_at_extents(f2fs_instance *fs, void *arg) {
  extent_facts *x = (extent_facts *)arg;
  struct inode *inode = f2fs_get_inode(fs->vfs_super, x->files[0]);
  if (IS_ERR(inode)) return;
  f2fs_mem_inode *fi = F2FS_I(inode);
  for (u32 c = 0; c < ARRAY_SIZE(extent_cases) && fi->extent_tree; c++) {
    const extent_case &ec = extent_cases[c];
    f2fs_extent_tree_free_nodes(inode);
    fi->extent_tree->largest = {};
    fi->no_extent = false;
    for (const extent_op &op : ec.ops)
      if (op.len) f2fs_extent_tree_update_range(inode, op.fofs, op.blk, op.len);
    for (struct rb_tree_node *n = rb_first(&fi->extent_tree->root.root); n && x->got[c] < 3; n = rb_next(n))
      x->runs[c][x->got[c]++] = rb_entry(n, f2fs_extent_node, rb)->info;
    x->largest[c] = fi->extent_tree->largest;
    x->no_extent[c] = fi->no_extent;
    f2fs_extent_info e;
    x->hit_ok[c] = ec.hit == ~0u || (f2fs_extent_cache_find(inode, ec.hit, &e) && e.start_index <= ec.hit);
    x->miss_ok[c] = !f2fs_extent_cache_find(inode, ec.miss, &e);
  }
  // Three trees of four runs each become zombies at eviction; a shrink of 10 takes two of them whole.
  fi->no_extent = false;
  f2fs_extent_tree_free_nodes(inode);
  f2fs_extent_tree_update_range(inode, 0, 3000, 400);  // the open file keeps one run on the LRU list
  // A hit on the largest run is a lookup too: the status file's hit ratio divides every hit by them.
  const u64 lookups = fs->ec.lookups, largest_hits = fs->ec.largest_hits;
  f2fs_extent_info le;
  x->largest_found = f2fs_extent_cache_find(inode, 10, &le) && le.start_blkaddr == 3000 && le.len == 400;
  x->largest_lookups = (u32)(fs->ec.lookups - lookups);
  x->largest_hits = (u32)(fs->ec.largest_hits - largest_hits);
  for (u32 f = 1; f < 4; f++) {
    struct inode *other = f2fs_get_inode(fs->vfs_super, x->files[f]);
    if (IS_ERR(other)) continue;
    f2fs_extent_tree_free_nodes(other);
    for (u32 k = 0; k < 4; k++) f2fs_extent_tree_update_range(other, 100 * k, 5000 + 1000 * k, 1);
    // The made-up runs stay in memory: the record is not written back with them.
    f2fs_clear_inode_dirty_state(other);
    iput(other);
  }
  x->zombies_before = (u32)atomic_read(&fs->ec.zombie_count);
  x->shrunk = f2fs_extent_cache_shrink(fs, 10);
  x->zombies_after = (u32)atomic_read(&fs->ec.zombie_count);
  x->nodes_after = (u32)atomic_read(&fs->ec.node_count);
  x->trees_after = (u32)atomic_read(&fs->ec.tree_count);
  // The last zombie is taken back, runs and all, when its inode is read again.
  struct inode *back = f2fs_get_inode(fs->vfs_super, x->files[3]);
  f2fs_extent_info e;
  x->reopened_runs = !IS_ERR(back) && f2fs_extent_cache_find(back, 300, &e) && e.start_blkaddr == 8000;
  if (!IS_ERR(back)) iput(back);
  iput(inode);
}

void t_extent_cache(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static extent_facts x;
  base_disk &bd = fx.bases[0];
  memset(&x, 0, sizeof(x));
  u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
  for (u32 i = 0; i < n && x.count < 4; i++)
    if ((inodes[i].mode & 0170000) == 0100000) x.files[x.count++] = inodes[i].nid;
  KT_ASSERT_EQ(t, x.count, 4u);
  memset(&r, 0, sizeof(r));
  r.inspect = look_at_extents;
  r.inspect_arg = &x;
  KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
  for (u32 c = 0; c < ARRAY_SIZE(extent_cases); c++) {
    const extent_case &ec = extent_cases[c];
    u32 want = 0;
    while (want < 3 && ec.want[want].len) want++;
    bool ok = KT_EXPECT_EQ(t, x.got[c], want);
    for (u32 k = 0; k < want && k < x.got[c]; k++)
      ok &= KT_EXPECT_EQ(t, x.runs[c][k].start_index, ec.want[k].start_index) &
            KT_EXPECT_EQ(t, x.runs[c][k].len, ec.want[k].len) &
            KT_EXPECT_EQ(t, x.runs[c][k].start_blkaddr, ec.want[k].start_blkaddr);
    ok &= KT_EXPECT_EQ(t, x.largest[c].len, ec.largest.len);
    if (ec.largest.len)
      ok &= KT_EXPECT_EQ(t, x.largest[c].start_index, ec.largest.start_index) &
            KT_EXPECT_EQ(t, x.largest[c].start_blkaddr, ec.largest.start_blkaddr);
    ok &= KT_EXPECT_EQ(t, x.no_extent[c], ec.no_extent) & KT_EXPECT_TRUE(t, x.hit_ok[c]) &
          KT_EXPECT_TRUE(t, x.miss_ok[c]);
    if (!ok) ktest_note("%s", ec.name);
  }
  KT_EXPECT_EQ(t, x.zombies_before, 3u);
  KT_EXPECT_EQ(t, x.shrunk, 10u);
  KT_EXPECT_EQ(t, x.zombies_after, 1u);
  KT_EXPECT_EQ(t, x.nodes_after, 5u);  // the last zombie's four and the open file's one
  KT_EXPECT_EQ(t, x.trees_after, 2u);
  KT_EXPECT_TRUE(t, x.reopened_runs);
  KT_EXPECT_TRUE(t, x.largest_found);
  KT_EXPECT_EQ(t, x.largest_hits, 1u);
  KT_EXPECT_EQ(t, x.largest_lookups, 1u);
}

// The write path's reports reach the cache: a slot of the inode block or of a new direct node, a
// slot waiting for its block, a run; a clear turns the cache off for the inode.
void look_at_extent_notes(f2fs_instance *fs, void *arg) {
  creation_facts *cf = (creation_facts *)arg;
  fact_list *f = &cf->f;
  struct inode *file = f2fs_get_inode(fs->vfs_super, cf->file_ino);
  if (IS_ERR(file)) return f->add("file read", 0, 1);
  f2fs_mem_inode *fi = F2FS_I(file);
  if (!fi->extent_tree) {
    iput(file);
    return f->add("file has a tree", 0, 1);
  }
  f2fs_extent_tree_free_nodes(file);
  fi->extent_tree->largest = {};
  f2fs_extent_tree_update_range(file, 0, 3000, 400);
  auto at = [file](u32 index) {
    f2fs_extent_info e;
    return f2fs_extent_cache_find(file, index, &e) ? e.start_blkaddr + (index - e.start_index) : 0u;
  };
  struct note {
    u64 index;
    u32 blkaddr;
  };
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, cf->file_ino, nullptr, nullptr, 0);
  f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
  const u32 D = dn.geometry.addrs_per_inode;
  f2fs_dnode_handle_release(&dn);
  const note notes[] = {{10, 7000}, {200, NEW_ADDR}, {(u64)D + 7, 9000}};
  for (const note &n : notes) {
    f2fs_dnode_handle_init(&dn, fs, cf->file_ino, nullptr, nullptr, 0);
    dn.inode = file;
    if (f2fs_find_dnode_for_index(&dn, n.index, DNODE_ALLOC)) return f->add("walk", 1, 0);
    dn.data_blkaddr = n.blkaddr;
    f2fs_extent_cache_note_dnode(&dn);
    f2fs_dnode_handle_release(&dn);
  }
  f->add("slot 10 rewritten", at(10), 7000);
  f->add("short head dropped", at(5), 0);
  f->add("tail kept", at(11), 3011);
  f->add("slot waiting for its block", at(200), 0);
  f->add("long piece before it", at(199), 3199);
  f->add("piece after it", at(201), 3201);
  f->add("slot of the first direct node", at(D + 7), 9000);
  f2fs_extent_cache_set_range(&dn, 1000, 8000, 100);
  f2fs_extent_cache_set_range(&dn, 1090, 0, 10);
  f->add("run recorded", at(1050), 8050);
  f->add("run end removed", at(1095), 0);
  fi->state_bits &= ~(1ul << FI_DIRTY_INODE);
  const u32 largest = fi->extent_tree->largest.len;
  f2fs_extent_tree_clear(file);
  f->add("largest known before the clear", largest != 0, 1);
  f->add("cleared: no runs", atomic_read(&fi->extent_tree->node_count), 0);
  f->add("cleared: no largest run", fi->extent_tree->largest.len, 0);
  f->add("cleared: inode dirty", f2fs_inode_has_state(file, FI_DIRTY_INODE), 1);
  f->add("cleared: cache off", fi->no_extent, 1);
  f2fs_extent_tree_update_range(file, 0, 3000, 400);
  f->add("cleared: later runs ignored", at(0), 0);
  iput(file);
}

void t_extent_cache_notes(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static creation_facts cf;
  base_disk &bd = fx.bases[0];
  memset(&cf, 0, sizeof(cf));
  u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
  for (u32 i = 0; i < n; i++)
    if (inodes[i].size == 400 * BLKSIZE) cf.file_ino = inodes[i].nid;
  KT_ASSERT_TRUE(t, cf.file_ino);
  memset(&r, 0, sizeof(r));
  r.inspect = look_at_extent_notes;
  r.inspect_arg = &cf;
  KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
  KT_EXPECT_GE(t, cf.f.count, 10u);
  for (u32 i = 0; i < cf.f.count; i++)
    if (!KT_EXPECT_EQ(t, cf.f.facts[i].got, cf.f.facts[i].want)) ktest_note("%s", cf.f.facts[i].what);
}

// With the cache off an inode read keeps no tree, so nothing would follow its blocks when the cleaner
// moves them: the run stored in its inode block is cleared at the read, and the block is dirtied so the
// clear reaches the disk.
void look_at_stored_run_without_cache(f2fs_instance *fs, void *arg) {
  creation_facts *cf = (creation_facts *)arg;
  fact_list *f = &cf->f;
  struct page *page = f2fs_read_node_page(fs, cf->file_ino);
  if (IS_ERR(page)) return f->add("inode block read", 0, 1);
  f2fs_disk_node_block *n = f2fs_node_of(page);
  const f2fs_node_geometry g = f2fs_node_geometry_of_block(fs, n);
  const u32 first = f2fs_node_slot_address(n, true, g, 0);
  if (!n->inode.largest_extent.len) n->inode.largest_extent = {0, first, 1};
  f2fs_put_node_page(page, true);
  struct inode *file = f2fs_get_inode(fs->vfs_super, cf->file_ino);
  if (IS_ERR(file)) return f->add("file read", 0, 1);
  f->add("no tree", F2FS_I(file)->extent_tree != nullptr, 0);
  f->add("cache off for the inode", F2FS_I(file)->no_extent, 1);
  page = f2fs_read_node_page(fs, cf->file_ino);
  if (!IS_ERR(page)) {
    f->add("stored run cleared", f2fs_node_of(page)->inode.largest_extent.len, 0);
    f->add("inode block dirty", PageDirty(page) ? 1u : 0u, 1);
    f2fs_put_node_page(page, true);
  }
  iput(file);
}

void t_stored_run_without_cache(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static creation_facts cf;
  base_disk &bd = fx.bases[0];
  memset(&cf, 0, sizeof(cf));
  u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
  for (u32 i = 0; i < n; i++)
    if (inodes[i].size == 400 * BLKSIZE) cf.file_ino = inodes[i].nid;
  KT_ASSERT_TRUE(t, cf.file_ino);
  memset(&r, 0, sizeof(r));
  r.inspect = look_at_stored_run_without_cache;
  r.inspect_arg = &cf;
  KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, "noextent_cache", false, &r), 0);
  KT_EXPECT_EQ(t, cf.f.count, 4u);
  for (u32 i = 0; i < cf.f.count; i++)
    if (!KT_EXPECT_EQ(t, cf.f.facts[i].got, cf.f.facts[i].want)) ktest_note("%s", cf.f.facts[i].what);
}

// ---- records written back -------------------------------------------------------------------------------

struct write_back_facts {
  u32 file_ino, small_ino;  // in: the tagged file, and a file kept inline (no block but its inode block)
  u32 link_ino;             // in: a symbolic link kept inline
  fact_list f;
};

// A copy of the inode's node block as it sits in the node cache now.
bool cached_block(f2fs_instance *fs, u32 ino, f2fs_disk_node_block *out) {
  struct page *p = f2fs_read_node_page(fs, ino);
  if (IS_ERR(p)) return false;
  memcpy(out, f2fs_node_of(p), sizeof(*out));
  f2fs_put_node_page(p, true);
  return true;
}

bool same(const struct sec_nsec64 &a, const struct sec_nsec64 &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Every field stored, then read back through a fresh in-memory inode.
void round_trip(f2fs_instance *fs, write_back_facts *w) {
  fact_list *f = &w->f;
  static f2fs_disk_node_block before, after;
  struct inode *inode = f2fs_get_inode(fs->vfs_super, w->file_ino);
  if (IS_ERR(inode) || !cached_block(fs, w->file_ino, &before)) return f->add("file read", 0, 1);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const bool extra = fi->state_bits & (1ul << FI_EXTRA_ATTR);
  const f2fs_extent_info run = fi->extent_tree ? fi->extent_tree->largest : f2fs_extent_info{};
  inode->i_mode = S_IFREG | 0640;
  inode->i_uid = 1001;
  inode->i_gid = 1002;
  set_nlink(inode, 2);
  inode->i_size = 400 * BLKSIZE - 5;
  inode->i_blocks += 8;
  inode->i_atime = {1000, 1};
  inode->i_ctime = {2000, 2};
  inode->i_mtime = {3000, 3};
  fi->crtime = {4000, 4};
  inode->i_generation = 0x12345678;
  fi->pin_gc_failures = 7;
  fi->file_flags |= 0x80;
  fi->pino = fs->root_ino;
  fi->dir_level = 2;
  fi->advise |= FADVISE_COLD_BIT;
  fi->state_bits |= (1ul << FI_PIN_FILE) | (1ul << FI_INLINE_DOTS);
  fi->project_id = 77;  // not stored: no project quotas on these volumes
  if (fi->extent_tree) fi->extent_tree->largest = {run.start_index, run.len / 2, run.start_blkaddr};
  f2fs_note_inode_dirty(inode, true);
  f->add("round trip: dirty metadata pages", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]), 1);
  f->add("round trip: written", (u32)f2fs_write_inode_record(inode), 0);
  f->add("round trip: clean", f2fs_inode_has_state(inode, FI_DIRTY_INODE), 0);
  f->add("round trip: off the dirty list", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]), 0);
  f->add("round trip: disk times", same(fi->disk_times[0], inode->i_atime) && same(fi->disk_times[1], inode->i_ctime) &&
                                       same(fi->disk_times[2], inode->i_mtime) && same(fi->disk_times[3], fi->crtime), 1);
  const u64 sectors = inode->i_blocks;
  const u16 xattr_words = fi->i_inline_xattr_size;
  iput(inode);
  cached_block(fs, w->file_ino, &after);
  const f2fs_disk_inode &ri = after.inode;
  f->add("raw: i_blocks", (u32)ri.i_blocks, (u32)(sectors / 8 + 1));
  f->add("raw: inline flags", ri.inline_flags, before.inode.inline_flags | PIN_FILE | INLINE_DOTS);
  f->add("raw: largest run", ri.largest_extent.fofs == run.start_index && ri.largest_extent.blk == run.start_blkaddr &&
                                 ri.largest_extent.len == run.len / 2, 1);
  f->add("raw: name kept", memcmp(ri.name, before.inode.name, sizeof(ri.name)) == 0 && ri.name_len == before.inode.name_len, 1);
  f->add("raw: node ids kept", memcmp(ri.nid, before.inode.nid, sizeof(ri.nid)), 0);
  f->add("raw: extra size kept", ri.extra.i_extra_isize, before.inode.extra.i_extra_isize);
  if (extra) f->add("raw: project id not stored", ri.extra.project_id, before.inode.extra.project_id);
  if (f2fs_has_feature(fs, FEAT_INODE_CHKSUM))
    f->add("raw: checksum", ri.extra.inode_checksum == f2fs_inode_block_checksum(fs, &after), 1);
  struct inode *back = f2fs_get_inode(fs->vfs_super, w->file_ino);
  if (IS_ERR(back)) return f->add("read back", (u32)PTR_ERR(back), 0);
  f2fs_mem_inode *bi = F2FS_I(back);
  f->add("back: mode", back->i_mode, S_IFREG | 0640);
  f->add("back: owner", back->i_uid == 1001 && back->i_gid == 1002, 1);
  f->add("back: links", back->i_nlink, 2);
  f->add("back: size", (u32)back->i_size, 400 * BLKSIZE - 5);
  f->add("back: sectors", (u32)back->i_blocks, (u32)sectors);
  f->add("back: times", same(back->i_atime, {1000, 1}) && same(back->i_ctime, {2000, 2}) && same(back->i_mtime, {3000, 3}), 1);
  if (extra && f2fs_has_feature(fs, FEAT_INODE_CRTIME)) f->add("back: creation time", same(bi->crtime, {4000, 4}), 1);
  f->add("back: generation", back->i_generation, 0x12345678);
  f->add("back: pin failures", bi->pin_gc_failures, 7);
  f->add("back: flags", bi->file_flags & 0x80, 0x80);
  f->add("back: parent", bi->pino, fs->root_ino);
  f->add("back: dir level", bi->dir_level, 2);
  f->add("back: advice", bi->advise & FADVISE_COLD_BIT, FADVISE_COLD_BIT);
  f->add("back: pinned, dots", f2fs_inode_has_state(back, FI_PIN_FILE) && f2fs_inode_has_state(back, FI_INLINE_DOTS), 1);
  f->add("back: inline xattr words", bi->i_inline_xattr_size, xattr_words);
  iput(back);
}

// Device numbers in the old form when both parts fit a byte, else in the new form one slot on.
void device_numbers(f2fs_instance *fs, write_back_facts *w) {
  struct dev_case {
    const char *what;
    u32 major, minor;
    u32 slot[3];  // ~0: not touched
  };
  const dev_case cases[] = {
      {"device 8:1", 8, 1, {0x801, 0, ~0u}},
      {"device 8:300", 8, 300, {0, new_encode_dev(MKDEV(8, 300)), 0}},
  };
  static f2fs_disk_node_block after;
  for (const dev_case &c : cases) {
    struct inode *inode = f2fs_get_inode(fs->vfs_super, w->file_ino);
    if (IS_ERR(inode)) return w->f.add(c.what, 0, 1);
    const u32 first = F2FS_I(inode)->state_bits & (1ul << FI_EXTRA_ATTR) ? F2FS_I(inode)->i_extra_isize / 4 : 0;
    inode->i_mode = S_IFCHR | 0600;
    inode->i_rdev = MKDEV(c.major, c.minor);
    F2FS_I(inode)->state_bits &= ~(1ul << FI_FIRST_BLOCK_WRITTEN);
    f2fs_write_inode_record(inode);
    const u32 third_before = cached_block(fs, w->file_ino, &after) ? after.inode.addr[first + 2] : 0;
    iput(inode);
    cached_block(fs, w->file_ino, &after);
    for (u32 k = 0; k < 3; k++) w->f.add(c.what, after.inode.addr[first + k], c.slot[k] == ~0u ? third_before : c.slot[k]);
    struct inode *back = f2fs_get_inode(fs->vfs_super, w->file_ino);
    if (IS_ERR(back)) return w->f.add(c.what, (u32)PTR_ERR(back), 0);
    w->f.add(c.what, back->i_rdev, MKDEV(c.major, c.minor));
    w->f.add(c.what, S_ISCHR(back->i_mode), 1);
    iput(back);
  }
}

// The extra fields follow the feature bits and what the extra area covers.
void extra_field_rules(f2fs_instance *fs, write_back_facts *w) {
  struct rule {
    const char *what;
    u32 features;   // turned on for the case
    u16 extra_isize;
    bool project_stored, crtime_stored;
  };
  const rule rules[] = {
      {"projquota, room for it", FEAT_PRJQUOTA, 36, true, true},
      {"projquota, area of 4", FEAT_PRJQUOTA, 4, false, false},
      {"no projquota", 0, 36, false, true},
      {"area of 12: no creation time", FEAT_PRJQUOTA, 12, true, false},
  };
  static f2fs_disk_node_block after;
  const u32 features = fs->super_record->features;
  for (const rule &r : rules) {
    struct inode *inode = f2fs_get_inode(fs->vfs_super, w->file_ino);
    if (IS_ERR(inode)) return w->f.add(r.what, 0, 1);
    f2fs_mem_inode *fi = F2FS_I(inode);
    const u16 isize = fi->i_extra_isize;
    fs->super_record->features |= r.features;
    fi->i_extra_isize = r.extra_isize;
    fi->project_id = 0x5151;
    fi->crtime = {0x6161, 0};
    cached_block(fs, w->file_ino, &after);
    const u32 old_project = after.inode.extra.project_id;
    const u64 old_crtime = after.inode.extra.crtime;
    f2fs_write_inode_record(inode);
    cached_block(fs, w->file_ino, &after);
    w->f.add(r.what, after.inode.extra.i_extra_isize, r.extra_isize);
    w->f.add(r.what, after.inode.extra.project_id, r.project_stored ? 0x5151 : old_project);
    w->f.add(r.what, (u32)after.inode.extra.crtime, r.crtime_stored ? 0x6161 : (u32)old_crtime);
    // Put the record back as it was for the next case.
    fi->i_extra_isize = isize;
    fs->super_record->features = features;
    f2fs_write_inode_record(inode);
    iput(inode);
  }
}

// The write slot's early returns, and -ENOSPC while checkpoints are paused without room.
void write_slot(f2fs_instance *fs, write_back_facts *w) {
  fact_list *f = &w->f;
  struct inode *node_inode = f2fs_get_inode(fs->vfs_super, fs->node_ino);
  struct inode *inode = f2fs_get_inode(fs->vfs_super, w->small_ino);
  if (IS_ERR(node_inode) || IS_ERR(inode)) return f->add("slot inodes", 0, 1);
  f2fs_mem_inode *fi = F2FS_I(inode);
  struct writeback_request wbc = {};
  const u32 dirty_nodes = (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]);
  f->add("slot: node inode", (u32)f2fs_write_inode_slot(node_inode, &wbc), 0);
  f->add("slot: clean, times as on disk", (u32)f2fs_write_inode_slot(inode, &wbc), 0);
  f->add("slot: nothing written", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]), dirty_nodes);
  inode->i_atime.tv_sec += 1;
  f->add("slot: access time changed", (u32)f2fs_write_inode_slot(inode, &wbc), 0);
  f->add("slot: its page dirty", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]), dirty_nodes + 1);
  f->add("slot: time remembered", same(fi->disk_times[0], inode->i_atime), 1);
  // Paused checkpoints with no free section left for the dirty pages.
  f2fs_mark_inode_record_dirty(inode, false);
  const u32 free_sections = fs->sm->free->free_sections;
  f2fs_set_state(fs, SBI_CP_DISABLED);
  fs->sm->free->free_sections = 0;
  f->add("slot: paused checkpoint", (u32)f2fs_write_inode_slot(inode, &wbc), (u32)-ENOSPC);
  f->add("slot: still dirty", f2fs_inode_has_state(inode, FI_DIRTY_INODE), 1);
  fs->sm->free->free_sections = free_sections;
  f->add("slot: paused, room left", (u32)f2fs_write_inode_slot(inode, &wbc), 0);
  f->add("slot: written", f2fs_inode_has_state(inode, FI_DIRTY_INODE), 0);
  f2fs_clear_state(fs, SBI_CP_DISABLED);
  // The dirty slot: a pure time update is ignored, anything else marks the record.
  f2fs_dirty_inode_slot(inode, (int)ISTATE_DIRTY_TIME);
  f->add("dirty slot: lazy time", f2fs_inode_has_state(inode, FI_DIRTY_INODE), 0);
  fi->state_bits |= 1ul << FI_AUTO_RECOVER;
  f2fs_dirty_inode_slot(inode, (int)ISTATE_DIRTY_SYNC);
  f->add("dirty slot: marked", f2fs_inode_has_state(inode, FI_DIRTY_INODE), 1);
  f->add("dirty slot: recovery mark cleared", f2fs_inode_has_state(inode, FI_AUTO_RECOVER), 0);
  f->add("dirty slot: not on the dirty list", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]), 0);
  f->add("dirty slot: already dirty", (u32)f2fs_mark_inode_record_dirty(inode, true), 1);
  f->add("dirty slot: now on the list", (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]), 1);
  f2fs_write_inode_record(inode);
  iput(inode);
  iput(node_inode);
  // A record whose node is gone is the caller's to judge; one whose node cannot be read halts
  // checkpoints.
  struct gone_case {
    const char *what;
    u32 ino;
    int err;
    bool halted;
  };
  u32 free_id = 0;
  f2fs_take_free_nid(fs, &free_id);
  const gone_case gone[] = {
      {"record write: node gone", free_id, -ENOENT, false},
      {"record write: node unreadable", fs->nm->nid_limit, -EINVAL, true},
  };
  for (const gone_case &g : gone) {
    struct inode *fresh = iget_locked(fs->vfs_super, g.ino);
    if (!fresh) return f->add(g.what, 0, 1);
    fresh->i_mode = S_IFREG | 0600;
    f->add(g.what, (u32)f2fs_write_inode_record(fresh), (u32)g.err);
    f->add(g.what, f2fs_checkpoint_error(fs), g.halted);
    fs->cp_image->cp_flags &= ~CP_ERROR;
    f2fs_clear_state(fs, SBI_NEED_FSCK);
    iget_failed(fresh);
  }
  if (free_id) f2fs_nid_alloc_abort(fs, free_id);
}

// The drop slot: linked inodes stay cached, unlinked or unhashed ones go, and an unlinked inode being
// written back stays while its size and cached runs are dropped.
void drop_slot(f2fs_instance *fs, write_back_facts *w) {
  struct inode *inode = f2fs_get_inode(fs->vfs_super, w->file_ino);
  if (IS_ERR(inode)) return w->f.add("drop slot", 0, 1);
  const unsigned int links = inode->i_nlink;
  const loff_t size = inode->i_size;
  f2fs_extent_tree *et = F2FS_I(inode)->extent_tree;
  const bool had_runs = et && atomic_read(&et->node_count) > 0;  // the host tools store a run on f0 only
  w->f.add("drop: linked", (u32)f2fs_drop_inode_slot(inode), 0);
  clear_nlink(inode);
  w->f.add("drop: unlinked", (u32)f2fs_drop_inode_slot(inode), 1);
  inode->i_state |= ISTATE_SYNC;
  w->f.add("drop: unlinked, being written", (u32)f2fs_drop_inode_slot(inode), 0);
  w->f.add("drop: its size", (u32)inode->i_size, 0);
  if (had_runs) w->f.add("drop: its runs", (u32)atomic_read(&et->node_count), 0);
  w->f.add("drop: its references", (u32)atomic_read(&inode->i_count), 1);
  inode->i_state &= ~ISTATE_SYNC;
  set_nlink(inode, links);
  i_size_write(inode, size);
  iput(inode);
}

// Marks missing from a record when it is read: an inline file's data-present bit comes back only when
// its inline area holds data, a file's cold mark always; the page (and the inode) wait to be written.
void read_repairs(f2fs_instance *fs, write_back_facts *w) {
  struct repair_case {
    const char *what;
    bool zero_area, bit_back;
  };
  const repair_case cases[] = {{"inline data, bit lost", false, true}, {"empty inline area", true, false}};
  for (const repair_case &c : cases) {
    struct page *p = f2fs_read_node_page(fs, w->small_ino);
    if (IS_ERR(p)) return w->f.add(c.what, (u32)PTR_ERR(p), 0);
    f2fs_disk_node_block *n = f2fs_node_of(p);
    n->inode.inline_flags &= ~DATA_EXIST;
    n->footer.flag &= ~NODE_COLD_MARK;
    if (c.zero_area) {
      const u32 first = (n->inode.inline_flags & EXTRA_ATTR ? n->inode.extra.i_extra_isize / 4 : 0) + 1;
      memset(&n->inode.addr[first], 0, 16 * sizeof(u32));  // the file's few bytes, and more
    }
    f2fs_set_inode_page_checksum(fs, p);  // a clean page is verified when it is read again
    f2fs_put_node_page(p, true);
    struct inode *inode = f2fs_get_inode(fs->vfs_super, w->small_ino);
    if (IS_ERR(inode)) return w->f.add(c.what, (u32)PTR_ERR(inode), 0);
    p = f2fs_read_node_page(fs, w->small_ino);
    if (IS_ERR(p)) return w->f.add(c.what, (u32)PTR_ERR(p), 1);
    n = f2fs_node_of(p);
    w->f.add(c.what, f2fs_inode_has_state(inode, FI_DATA_EXIST), c.bit_back);
    w->f.add(c.what, f2fs_inode_has_state(inode, FI_DIRTY_INODE), c.bit_back);
    w->f.add(c.what, (n->inode.inline_flags & DATA_EXIST) != 0, c.bit_back);
    w->f.add(c.what, n->footer.flag & NODE_COLD_MARK, NODE_COLD_MARK);
    w->f.add(c.what, PageDirty(p), 1);
    f2fs_put_node_page(p, true);
    iput(inode);
  }
}

// An unlinked file whose node is gone: the eviction warns only when its record was still dirty.
void evict_gone_node(f2fs_instance *fs, write_back_facts *w) {
  for (int dirty = 1; dirty >= 0; dirty--) {
    const char *what = dirty ? "evict, dirty" : "evict, clean";
    const u32 ino = dirty ? w->small_ino : w->link_ino;
    struct inode *inode = f2fs_get_inode(fs->vfs_super, ino);
    if (IS_ERR(inode)) return w->f.add(what, 0, 1);
    f2fs_node_info ni;
    if (f2fs_lookup_node_info(fs, ino, &ni)) return w->f.add(what, 0, 2);
    if (ni.blkaddr != NULL_ADDR) f2fs_set_node_blkaddr(fs, &ni, NULL_ADDR, false);
    // The node block leaves the node cache too, written or not.
    struct page *p = find_lock_page(fs->nm->node_mapping, ino);
    if (p) {
      f2fs_node_page_clear_dirty(p);
      f2fs_put_node_page(p, true);
    }
    invalidate_mapping_pages(fs->nm->node_mapping, ino, ino);
    if (dirty) f2fs_note_inode_dirty(inode, true);
    clear_nlink(inode);
    f2fs_clear_state(fs, SBI_NEED_FSCK);
    log.start();
    iput(inode);
    log.stop();
    w->f.add(what, log.has("f2fs_evict_inode: inconsistent node id, ino:"), dirty);
    w->f.add(what, f2fs_is_state(fs, SBI_NEED_FSCK), dirty);
    w->f.add(what, (u32)atomic_read(&fs->page_counts[F2FS_DIRTY_IMETA]), 0);
  }
}

void look_at_write_back(f2fs_instance *fs, void *arg) {
  write_back_facts *w = (write_back_facts *)arg;
  round_trip(fs, w);
  if (f2fs_has_feature(fs, FEAT_EXTRA_ATTR)) extra_field_rules(fs, w);
  drop_slot(fs, w);
  device_numbers(fs, w);
  write_slot(fs, w);
  read_repairs(fs, w);
  evict_gone_node(fs, w);
}

void t_inode_write_back(struct ktest *t) {
  KT_ASSERT_TRUE(t, setup(t));
  static f2fs_probe_result r;
  static dumped_inode inodes[F2FS_PROBE_INODES];
  static write_back_facts w;
  for (auto &bd : fx.bases) {
    memset(&w, 0, sizeof(w));
    u32 n = dumped_inodes(bd.name, inodes, F2FS_PROBE_INODES);
    for (u32 i = 0; i < n; i++) {
      if (inodes[i].size == 400 * BLKSIZE) w.file_ino = inodes[i].nid;
      if ((inodes[i].mode & 0170000) == 0100000 && inodes[i].blocks == 1 && inodes[i].links == 1) w.small_ino = inodes[i].nid;
      if ((inodes[i].mode & 0170000) == 0120000 && inodes[i].blocks == 1) w.link_ino = inodes[i].nid;
    }
    KT_ASSERT_TRUE(t, w.file_ino && w.small_ino && w.link_ino);
    memset(&r, 0, sizeof(r));
    r.inspect = look_at_write_back;
    r.inspect_arg = &w;
    KT_ASSERT_EQ(t, f2fs_probe_volume(bd.ide, nullptr, false, &r), 0);
    KT_EXPECT_GE(t, w.f.count, 50u);
    for (u32 i = 0; i < w.f.count; i++)
      if (!KT_EXPECT_EQ(t, w.f.facts[i].got, w.f.facts[i].want)) ktest_note("%s: %s", bd.name, w.f.facts[i].what);
  }
}

const struct ktest_case f2fs_probe_cases[] = {
    KTEST_CASE(t_matches_dump),        KTEST_CASE(t_superblock_rules),  KTEST_CASE(t_superblock_accepted),
    KTEST_CASE(t_superblock_fixup),    KTEST_CASE(t_superblock_repair), KTEST_CASE(t_checkpoint_cases),
    KTEST_CASE(t_superblock_unreadable), KTEST_CASE(t_root_node_footer), KTEST_CASE(t_inodes_match_dump),
    KTEST_CASE(t_inode_checks),        KTEST_CASE(t_nat_entry_outside_main), KTEST_CASE(t_cache_shrinker),
    KTEST_CASE(t_free_nids),           KTEST_CASE(t_free_nid_scan_corrupt), KTEST_CASE(t_node_pages_and_walks),
    KTEST_CASE(t_get_inode),           KTEST_CASE(t_extent_cache),      KTEST_CASE(t_nat_address_changes),
    KTEST_CASE(t_nat_bits),            KTEST_CASE(t_node_creation),     KTEST_CASE(t_extent_cache_notes),
    KTEST_CASE(t_stored_run_without_cache),
    KTEST_CASE(t_foreign_node_blocks), KTEST_CASE(t_inode_write_back),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_probe, f2fs_probe_cases);
KTEST_CONFIG(f2fs_probe, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
