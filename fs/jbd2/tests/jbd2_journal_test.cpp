// The journal over a RAM disk: tag sizes and per-block counts of each
// feature set, the superblock checks with their messages and codes, a
// clean load (no write, its thread, its info directory) and destroy, and
// recovery of logs written here block by block: revokes against older and
// newer copies, an escaped block, a log that wraps, an uncommitted
// transaction, a wrong first sequence and a damaged revoke block.
#include "nolvo/jbd2.h"

#include "crypto/hash.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/fs_context.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/proc_fs.h"
#include "../../../block/tests/test_disk.h"
#include "../../kernfs/tests/kernfs_fixture.h"
#include "../../tests/vfs_fixture.h"

namespace {

using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

constexpr u32 BS = 1024;
constexpr u32 JLEN = 2048;        // journal blocks 0..2047 of the disk; the superblock is block 0
constexpr u32 DISK_BLOCKS = 4096; // "filesystem" blocks lie above the journal
constexpr u32 SECTORS = DISK_BLOCKS * (BS / 512);

void put32(u8 *p, u32 v) {
  u32 be = jbd2_be32(v);
  memcpy(p, &be, 4);
}

u32 get32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return jbd2_be32(v);
}

// ---- formats -------------------------------------------------------------------------------------

struct format_case {
  s32 version;
  u32 incompat;
  bool engine;
  u32 block_size;
  int tag_size, revokes, tags;
};

void t_format_sizes(struct ktest *t) {
  static const format_case cases[] = {
      // A version 1 journal ignores its feature words.
      {1, JBD2_FEATURE_INCOMPAT_64BIT | JBD2_FEATURE_INCOMPAT_CSUM_V3, true, 1024, 8, 252, (1024 - 12 - 16 - 16) / 8},
      {2, 0, false, 4096, 8, 1020, (4096 - 44) / 8},
      {2, JBD2_FEATURE_INCOMPAT_64BIT, false, 4096, 12, 510, (4096 - 44) / 12},
      {2, JBD2_FEATURE_INCOMPAT_CSUM_V2, true, 1024, 10, 251, (1024 - 48) / 10},
      {2, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_64BIT, true, 1024, 14, 125, (1024 - 48) / 14},
      {2, JBD2_FEATURE_INCOMPAT_CSUM_V3, true, 1024, 16, 251, 61},
      {2, JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_64BIT, true, 4096, 16, 509, (4096 - 48) / 16},
      // Without the engine no block checksums are in use: no tail.
      {2, JBD2_FEATURE_INCOMPAT_CSUM_V3, false, 1024, 16, 252, (1024 - 44) / 16},
  };
  struct crypto_shash *crc = crypto_alloc_shash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(crc));
  static struct jbd2_disk_super sb;
  static journal_t j;
  for (const auto &c : cases) {
    memset(&sb, 0, sizeof(sb));
    sb.s_feature_incompat = jbd2_be32(c.incompat);
    j.j_version = c.version;
    j.j_super = &sb;
    j.j_block_size = (s32)c.block_size;
    j.j_crc32c = c.engine ? crc : nullptr;
    KT_EXPECT_EQ(t, jbd2_tag_size(&j), c.tag_size);
    KT_EXPECT_EQ(t, jbd2_revokes_per_block(&j), c.revokes);
    KT_EXPECT_EQ(t, jbd2_tags_per_block(&j), c.tags);
  }
  crypto_free_shash(crc);
}

void t_tid_order(struct ktest *t) {
  KT_EXPECT_TRUE(t, tid_gt(1, 0xFFFFFFF0u));
  KT_EXPECT_FALSE(t, tid_gt(0xFFFFFFF0u, 1));
  KT_EXPECT_TRUE(t, tid_geq(5, 5));
  KT_EXPECT_FALSE(t, tid_gt(5, 5));
  KT_EXPECT_EQ(t, jbd2_time_diff(10, 25), 15u);
  KT_EXPECT_EQ(t, jbd2_time_diff(0x3FFFFFF0u, 4), 4u + 0x3FFFFFFEu - 0x3FFFFFF0u);
}

// ---- a RAM disk holding a device journal ---------------------------------------------------------

// A rig holds a whole test disk, some 5 KiB: the cases keep theirs in static
// storage, off the 8 KiB kernel stack (they run one at a time).
struct rig {
  struct test_disk td;
  struct bdev *bdev;
  u8 *block(u32 b) { return test_disk_data(&td, (u64)b * (BS / 512)); }
};

bool rig_init(struct ktest *t, rig *r) {
  memset(r, 0, sizeof(*r));
  if (!KT_EXPECT_EQ(t, test_disk_init(&r->td, "tdjbd", SECTORS), 0)) return false;
  r->bdev = test_disk_open(&r->td, BDEV_MODE_READ | BDEV_MODE_WRITE);
  if (!KT_EXPECT_FALSE(t, IS_ERR(r->bdev))) {
    test_disk_exit(&r->td);
    return false;
  }
  KT_EXPECT_EQ(t, set_blocksize(r->bdev, BS), 0);
  return true;
}

void rig_exit(rig *r) {
  invalidate_bdev(r->bdev);
  blkdev_put(r->bdev, BDEV_MODE_READ | BDEV_MODE_WRITE);
  test_disk_exit(&r->td);
}

// A version 2 superblock: log from block 1, `start` 0 for a clean log.
void put_super(rig *r, u32 seq, u32 start, u32 incompat = JBD2_FEATURE_INCOMPAT_REVOKE) {
  u8 *p = r->block(0);
  memset(p, 0, BS);
  put32(p, JBD2_MAGIC);
  put32(p + 4, JBD2_SUPERBLOCK_V2);
  put32(p + 12, BS);
  put32(p + 16, JLEN);
  put32(p + 20, 1);
  put32(p + 24, seq);
  put32(p + 28, start);
  put32(p + 40, incompat);
}

// The cases write the disk's RAM directly: cached buffers that survive the
// invalidation (a page still in use elsewhere) are brought up to date too.
journal_t *open_journal(rig *r) {
  invalidate_bdev(r->bdev);
  for (u32 b = 0; b < DISK_BLOCKS; b++) {
    struct buffer_head *bh = __find_get_block(r->bdev, b, BS);
    if (!bh) continue;
    // A read-ahead of the last load may still be in flight (its completion
    // waits for the softirq thread on a loaded host): it keeps the buffer
    // cached and would make it up to date with what the disk held before
    // this case wrote it, so it is waited for and the buffer refreshed.
    wait_on_buffer(bh);
    if (buffer_uptodate(bh) && !buffer_dirty(bh)) memcpy(bh->b_bytes, r->block(b), BS);
    brelse(bh);
  }
  return jbd2_journal_init_dev(r->bdev, r->bdev, 0, JLEN, BS);
}

// ---- superblock checks ---------------------------------------------------------------------------

struct super_case {
  const char *what;
  u32 offset, value;   // the big-endian word changed in a clean superblock
  int err;
  const char *message;
};

void t_superblock_checks(struct ktest *t) {
  static const super_case cases[] = {
      {"magic", 0, 0xC03B3999u, -EINVAL, "JBD2: no valid journal superblock found"},
      {"block size", 12, 2048, -EINVAL, "JBD2: no valid journal superblock found"},
      {"format", 4, 6, -EINVAL, "JBD2: unrecognised superblock format ID"},
      {"longer than the journal", 16, JLEN + 1, -EINVAL, "JBD2: journal file too short"},
      {"first block 0", 20, 0, -EINVAL, "JBD2: Invalid start block of journal: 0"},
      {"first block past the end", 20, JLEN, -EINVAL, "JBD2: Invalid start block of journal: 2048"},
      {"v2 and v3", 40, JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3, -EINVAL,
       "JBD2: Can't enable checksumming v2 and v3 at the same time!"},
      {"unknown checksum kind", 40, JBD2_FEATURE_INCOMPAT_CSUM_V3, -EINVAL, "JBD2: Unknown checksum type"},
      {"ro_compat", 44, 1, -EINVAL, "JBD2: Unrecognised features on journal"},
      {"unknown incompat", 40, 0x40, -EINVAL, "JBD2: Unrecognised features on journal"},
      {"too short a log", 16, 1000, -EIO, "JBD2: Journal too short (blocks 1-1000)."},
  };
  static rig r;
  if (!rig_init(t, &r)) return;
  for (const auto &c : cases) {
    put_super(&r, 1, 0);
    put32(r.block(0) + c.offset, c.value);
    journal_t *j = open_journal(&r);
    KT_ASSERT_TRUE(t, j != nullptr);
    u64 mark = log_mark();
    int err = jbd2_journal_load(j);
    if (err != c.err) KT_FAIL(t, "%s: load gave %d", c.what, err);
    if (!log_has_since(mark, c.message)) KT_FAIL(t, "%s: no \"%s\"", c.what, c.message);
    // Failures before the log is reset leave the journal aborted.
    KT_EXPECT_EQ(t, is_journal_aborted(j), c.err == -EINVAL);
    KT_EXPECT_TRUE(t, j->j_thread == nullptr);
    KT_EXPECT_FALSE(t, j->j_state_flags & JF_LOADED);
    jbd2_journal_destroy(j);
  }
  // A journal too short for a log that still needs recovery is left as
  // it was: its superblock is released, so not even destroy marks it clean.
  put_super(&r, 5, 1);
  put32(r.block(0) + 16, 1000);
  memset(r.block(1), 0, BS);
  journal_t *j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_journal_load(j), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Journal too short (blocks 1-1000)."));
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: recovery failed"));
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  KT_EXPECT_EQ(t, get32(r.block(0) + 28), 1u);
  KT_EXPECT_EQ(t, get32(r.block(0) + 24), 5u);
  // Version 1 with the compat checksum and version 3 bits is accepted: it has no feature words.
  put_super(&r, 1, 0);
  put32(r.block(0) + 4, JBD2_SUPERBLOCK_V1);
  put32(r.block(0) + 40, JBD2_FEATURE_INCOMPAT_CSUM_V3 | 0x80);
  put32(r.block(0) + 36, JBD2_FEATURE_COMPAT_CHECKSUM);
  j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, jbd2_tag_size(j), 8);
  KT_EXPECT_EQ(t, jbd2_journal_check_used_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE), 0);
  KT_EXPECT_EQ(t, jbd2_journal_set_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE), 0);
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  // v1 and v3 together, and a superblock checksum that does not match.
  put_super(&r, 1, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3);
  put32(r.block(0) + 36, JBD2_FEATURE_COMPAT_CHECKSUM);
  j = open_journal(&r);
  mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_journal_load(j), -EINVAL);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Can't enable checksumming v1 and v2/3 at the same time!"));
  jbd2_journal_destroy(j);
  put_super(&r, 1, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3);
  r.block(0)[80] = JBD2_CRC32C_CHKSUM;
  put32(r.block(0) + 252, 0x12345678);
  j = open_journal(&r);
  mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_journal_load(j), -EBADMSG);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: journal checksum error"));
  jbd2_journal_destroy(j);
  rig_exit(&r);
}

// ---- a clean journal -----------------------------------------------------------------------------

void t_clean_load(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  put_super(&r, 41, 0);
  // A shorter superblock length lowers the journal's.
  put32(r.block(0) + 16, JLEN - 48);
  journal_t *j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_EXPECT_STREQ(t, j->j_dev_name, "tdjbd");
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, j->j_length, JLEN - 48);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&r.td.md, REQ_OP_WRITE), 0u);   // a clean log is loaded without a write
  KT_EXPECT_TRUE(t, j->j_state_flags & JF_FLUSHED);
  KT_EXPECT_TRUE(t, j->j_state_flags & JF_LOADED);
  KT_EXPECT_FALSE(t, is_journal_aborted(j));
  KT_EXPECT_EQ(t, j->j_next_tid, 42u);
  KT_EXPECT_EQ(t, j->j_committed_tid, 41u);
  KT_EXPECT_EQ(t, j->j_log_free, JLEN - 48 - 1);
  KT_EXPECT_EQ(t, j->j_max_tx_blocks, (s32)((JLEN - 48) / 4));
  KT_EXPECT_EQ(t, j->j_commit_interval_ticks, 500u);
  KT_ASSERT_TRUE(t, j->j_thread != nullptr);
  KT_EXPECT_STREQ(t, j->j_thread->comm, "jbd2/tdjbd");
  // The statistics file of a journal without commits has only its first line.
  struct fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  struct mount *proc = fc_mount(fc);
  put_fs_context(fc);
  KT_ASSERT_TRUE(t, !IS_ERR(proc));
  static char text[256];
  KT_EXPECT_GT(t, kernfs_fixture::read_text(proc, "fs/jbd2/tdjbd/info", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "0 transactions (0 requested), each up to 500 blocks\n");
  // A repeated request of the requested tid wakes nobody; a stale one warns once.
  KT_EXPECT_EQ(t, jbd2_log_start_commit(j, j->j_requested_tid), 0);
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_log_start_commit(j, 100), 0);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: bad log_start_commit: 41 41 100 0"));
  mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_log_start_commit(j, 101), 0);
  KT_EXPECT_FALSE(t, log_has_since(mark, "bad log_start_commit"));
  KT_EXPECT_EQ(t, jbd2_log_wait_commit(j, 41), 0);
  // Fast commits would leave fewer than 1024 log blocks.
  put32((u8 *)j->j_super + 84, 1000);
  mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_journal_set_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT), 0);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Cannot enable fast commits."));
  KT_EXPECT_EQ(t, j->j_log_end, JLEN - 48);
  KT_EXPECT_EQ(t, jbd2_fc_begin_commit(j, 42), -EINVAL);
  // Aborting twice keeps the first error unless the second is a shutdown.
  jbd2_journal_abort(j, -EIO);
  jbd2_journal_abort(j, -ENOMEM);
  KT_EXPECT_EQ(t, j->j_error, -EIO);
  KT_EXPECT_EQ(t, (s32)get32(r.block(0) + 32), -EIO);
  KT_EXPECT_EQ(t, jbd2_journal_errno(j), -EROFS);
  jbd2_journal_abort(j, -ESHUTDOWN);
  KT_EXPECT_EQ(t, j->j_error, -ESHUTDOWN);
  KT_EXPECT_EQ(t, get32(r.block(0) + 32), 0u);   // a shutdown is stored as 0
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), -EIO);
  struct path gone;
  KT_EXPECT_NE(t, kernfs_fixture::lookup(proc, "fs/jbd2/tdjbd", &gone), 0);
  kernfs_fixture::unmount(proc);
  rig_exit(&r);
}

void t_clean_destroy(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  put_super(&r, 7, 0);
  put32(r.block(0) + 16, JLEN - 48);
  journal_t *j = open_journal(&r);
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  // An already clean superblock is not written again.
  KT_EXPECT_EQ(t, test_mq_seen_ops(&r.td.md, REQ_OP_WRITE), 0u);
  KT_EXPECT_EQ(t, get32(r.block(0) + 24), 7u);
  // A second record over the superblock still cached and verified takes
  // the superblock's shorter length too, and sizes its transactions by it.
  struct buffer_head *sbh = __find_get_block(r.bdev, 0, BS);
  KT_ASSERT_TRUE(t, sbh != nullptr);
  KT_EXPECT_TRUE(t, buffer_verified(sbh));
  brelse(sbh);
  j = jbd2_journal_init_dev(r.bdev, r.bdev, 0, JLEN, BS);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, j->j_length, JLEN - 48);
  KT_EXPECT_EQ(t, j->j_max_tx_blocks, (s32)((JLEN - 48) / 4));
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  rig_exit(&r);
}

// ---- recovery of logs written here ---------------------------------------------------------------

constexpr u32 FS = 3000;   // first "filesystem" block

// Fills a block with a recognisable byte.
void fill(u8 *p, u8 v) { memset(p, v, BS); }

struct log_writer {
  rig *r;
  u32 pos;
  const journal_t *csum = nullptr;   // checksum version 3 tags and tails, seeded by this journal
  u32 end = JLEN;                    // the log end: the head wraps to block 1 there
  u32 next() {
    u32 b = pos;
    pos = pos + 1 == end ? 1 : pos + 1;
    return b;
  }
  u8 *header(u32 type, u32 tid) {
    u8 *p = r->block(next());
    memset(p, 0, BS);
    put32(p, JBD2_MAGIC);
    put32(p + 4, type);
    put32(p + 8, tid);
    return p;
  }
  struct tag {
    u32 block;
    u8 fill;
    bool escape;
  };
  // A descriptor with 8-byte tags (no 64-bit, no checksums) or 16-byte
  // checksummed ones, and its data blocks.
  void descriptor(u32 tid, const tag *tags, int n) {
    u8 *d = header(JBD2_DESCRIPTOR_BLOCK, tid);
    u32 off = 12, size = csum ? 16 : 8, data = pos;
    for (int i = 0; i < n; i++) {
      u16 flags = (i ? JBD2_FLAG_SAME_UUID : 0) | (i == n - 1 ? JBD2_FLAG_LAST_TAG : 0) |
                  (tags[i].escape ? JBD2_FLAG_ESCAPE : 0);
      put32(d + off, tags[i].block);
      u16 bf = jbd2_be16(flags);
      memcpy(d + off + 6, &bf, 2);
      u8 *p = r->block(data);
      data = data + 1 == end ? 1 : data + 1;
      fill(p, tags[i].fill);
      if (tags[i].escape) memset(p, 0, 4);
      if (csum) jbd2_block_tag_csum_set(csum, d + off, p, tid);
      off += size + (i ? 0 : 16);
    }
    seal(d);
    for (int i = 0; i < n; i++) next();
  }
  void seal(u8 *p) {
    if (!csum) return;
    struct buffer_head bh = {};
    bh.b_bytes = (char *)p;
    if (get32(p + 4) == JBD2_COMMIT_BLOCK) jbd2_commit_block_csum_set(csum, &bh);
    else jbd2_descriptor_block_csum_set(csum, &bh);
  }
  void commit(u32 tid, u32 seconds) {
    u8 *c = header(JBD2_COMMIT_BLOCK, tid);
    put32(c + 52, seconds);
    seal(c);
  }
  void revoke(u32 tid, const u32 *blocks, int n, u32 used = 0) {
    u8 *p = header(JBD2_REVOKE_BLOCK, tid);
    for (int i = 0; i < n; i++) put32(p + 16 + 4 * i, blocks[i]);
    put32(p + 12, used ? used : 16 + 4 * (u32)n);
  }
};

void preset_home(rig *r, u32 first, u32 count) {
  for (u32 b = first; b < first + count; b++) fill(r->block(b), 0xEE);
}

bool home_is(rig *r, u32 b, u8 v) {
  const u8 *p = r->block(b);
  for (u32 i = 0; i < BS; i++)
    if (p[i] != v) return false;
  return true;
}

// Loads, checks the next tid and destroys; the load's result.
int recover(struct ktest *t, rig *r, u32 want_next_tid) {
  journal_t *j = open_journal(r);
  if (!KT_EXPECT_TRUE(t, j != nullptr)) return -ENOMEM;
  int err = jbd2_journal_load(j);
  if (!err) KT_EXPECT_EQ(t, j->j_next_tid, want_next_tid);
  jbd2_journal_destroy(j);
  return err;
}

void t_recover_revokes(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 4);
  put_super(&r, 6, 1);
  log_writer w{&r, 1};
  // FS+0: logged in 6 and 8, revoked in 7 -> 8's copy.  FS+1: logged in 6,
  // revoked in 7 -> old.  FS+2: logged in 6, revoked in 8 -> old.  FS+3:
  // logged in 6 only -> 6's copy.
  const log_writer::tag t6[] = {{FS, 0x61, false}, {FS + 1, 0x61, false}, {FS + 2, 0x61, false}, {FS + 3, 0x61, false}};
  w.descriptor(6, t6, 4);
  w.commit(6, 100);
  const u32 r7[] = {FS, FS + 1};
  w.revoke(7, r7, 2);
  w.commit(7, 101);
  const log_writer::tag t8[] = {{FS, 0x81, false}};
  w.descriptor(8, t8, 1);
  const u32 r8[] = {FS + 2};
  w.revoke(8, r8, 1);
  w.commit(8, 102);
  KT_EXPECT_EQ(t, recover(t, &r, 10), 0);
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0x81));
  KT_EXPECT_TRUE(t, home_is(&r, FS + 1, 0xEE));
  KT_EXPECT_TRUE(t, home_is(&r, FS + 2, 0xEE));
  KT_EXPECT_TRUE(t, home_is(&r, FS + 3, 0x61));
  rig_exit(&r);
}

void t_recover_escaped_and_wrapped(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 3);
  // The log starts two blocks before its end: the data block is the last
  // log block and the commit wraps to block 1.
  put_super(&r, 20, JLEN - 2);
  log_writer w{&r, JLEN - 2};
  const log_writer::tag t20[] = {{FS, 0x20, true}};
  w.descriptor(20, t20, 1);
  w.commit(20, 5);
  const log_writer::tag t21[] = {{FS + 1, 0x21, false}};
  w.descriptor(21, t21, 1);
  w.commit(21, 6);
  // Transaction 22 never committed.
  const log_writer::tag t22[] = {{FS + 2, 0x22, false}};
  w.descriptor(22, t22, 1);
  KT_EXPECT_EQ(t, recover(t, &r, 23), 0);
  const u8 *p = r.block(FS);
  KT_EXPECT_EQ(t, get32(p), JBD2_MAGIC);
  bool rest = true;
  for (u32 i = 4; i < BS; i++) rest &= p[i] == 0x20;
  KT_EXPECT_TRUE(t, rest);
  KT_EXPECT_TRUE(t, home_is(&r, FS + 1, 0x21));
  KT_EXPECT_TRUE(t, home_is(&r, FS + 2, 0xEE));
  rig_exit(&r);
}

void t_recover_ends_and_failures(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 1);
  // The first block carries another sequence: nothing to replay.
  put_super(&r, 30, 1);
  log_writer w{&r, 1};
  const log_writer::tag t9[] = {{FS, 0x09, false}};
  w.descriptor(29, t9, 1);
  w.commit(29, 1);
  KT_EXPECT_EQ(t, recover(t, &r, 31), 0);
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE));
  // A revoke block claiming more bytes than it has fails the recovery.
  put_super(&r, 30, 1);
  w = log_writer{&r, 1};
  const u32 rv[] = {FS};
  w.revoke(30, rv, 1, BS + 4);
  w.commit(30, 1);
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, recover(t, &r, 0), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: recovery failed"));
  // A ring full of revoke blocks of one transaction never ends by itself.
  put_super(&r, 40, 1);
  w = log_writer{&r, 1};
  for (u32 b = 1; b < JLEN; b++) w.revoke(40, rv, 1);
  mark = log_mark();
  KT_EXPECT_EQ(t, recover(t, &r, 0), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: log of transaction 40 on tdjbd runs past its own start"));
  for (u32 b = 1; b < JLEN; b++) memset(r.block(b), 0, BS);
  // After a replay the load stores the emptied log's tail; destroy takes
  // one more tid and marks the log clean, so old commit blocks cannot be
  // taken for new ones.
  put_super(&r, 30, 1);
  w = log_writer{&r, 1};
  const log_writer::tag t30[] = {{FS, 0x30, false}};
  w.descriptor(30, t30, 1);
  w.commit(30, 1);
  KT_EXPECT_EQ(t, recover(t, &r, 32), 0);
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0x30));
  KT_EXPECT_EQ(t, get32(r.block(0) + 28), 0u);
  KT_EXPECT_EQ(t, get32(r.block(0) + 24), 33u);
  rig_exit(&r);
}

void t_wipe(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 1);
  for (int write = 0; write <= 1; write++) {
    put_super(&r, 50, 1);
    log_writer w{&r, 1};
    const log_writer::tag t50[] = {{FS, 0x50, false}};
    w.descriptor(50, t50, 1);
    w.commit(50, 1);
    journal_t *j = open_journal(&r);
    KT_ASSERT_TRUE(t, j != nullptr);
    u64 mark = log_mark();
    KT_EXPECT_EQ(t, jbd2_journal_wipe(j, write), 0);
    KT_EXPECT_TRUE(t, log_has_since(mark, write ? "JBD2: Clearing recovery information on journal"
                                               : "JBD2: Ignoring recovery information on journal"));
    KT_EXPECT_EQ(t, j->j_next_tid, 52u);
    KT_EXPECT_EQ(t, j->j_log_tail, 0u);
    jbd2_journal_destroy(j);
    // Nothing is replayed either way; only a clearing wipe marks the log clean.
    KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE));
    KT_EXPECT_EQ(t, get32(r.block(0) + 28), write ? 0u : 1u);
  }
  rig_exit(&r);
}

// The filesystem wipes a log it needs no recovery from and then loads the
// journal.  The clean mark stores a start sequence past the skipped
// transactions, so the next log's tids cannot meet an old commit still in
// the log: a crash after a commit that ends right before the old tid 52
// replays that commit only, not the old transaction behind it.
void t_wipe_then_load(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 5);
  put_super(&r, 50, 1);
  log_writer w{&r, 1};
  const log_writer::tag t50[] = {{FS + 4, 0x50, false}}, t51[] = {{FS + 4, 0x51, false}}, t52[] = {{FS, 0x52, false}};
  w.descriptor(50, t50, 1);
  w.commit(50, 1);
  w.descriptor(51, t51, 1);
  w.commit(51, 1);
  KT_ASSERT_EQ(t, w.pos, 7u);
  w.descriptor(52, t52, 1);
  w.commit(52, 1);
  journal_t *j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_EXPECT_EQ(t, jbd2_journal_wipe(j, 1), 0);
  KT_EXPECT_EQ(t, get32(r.block(0) + 28), 0u);
  KT_EXPECT_EQ(t, get32(r.block(0) + 24), 54u);
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  // Descriptor, four blocks and the commit block: log blocks 1 to 6.
  static struct buffer_head *bufs[4];
  handle_t *h = jbd2_journal_start(j, 4);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  for (u32 i = 0; i < 4; i++) {
    bufs[i] = __getblk_gfp(r.bdev, FS + 1 + i, BS, GFP_KERNEL);
    KT_ASSERT_TRUE(t, bufs[i] != nullptr);
    KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bufs[i]), 0);
    memset(bufs[i]->b_bytes, 0xA1 + (int)i, BS);
    set_buffer_uptodate(bufs[i]);
    KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bufs[i]), 0);
  }
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_EQ(t, j->j_log_head, 7u);
  // The crash: the superblock and log as they are now, nothing at home.
  static u8 saved[10 * BS];
  memcpy(saved, r.block(0), sizeof(saved));
  for (struct buffer_head *bh : bufs) brelse(bh);
  jbd2_journal_destroy(j);
  memcpy(r.block(0), saved, sizeof(saved));
  preset_home(&r, FS, 5);
  j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
  jbd2_journal_destroy(j);
  for (u32 i = 0; i < 4; i++) KT_EXPECT_TRUE(t, home_is(&r, FS + 1 + i, (u8)(0xA1 + i)));
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE));
  rig_exit(&r);
}

// A tag naming a block far past the end of the filesystem's device: no
// buffer can be had for it, and recovery stops there without harm.
void t_recover_block_out_of_range(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 1);
  put_super(&r, 60, 1);
  log_writer w{&r, 1};
  const log_writer::tag t60[] = {{0xFFFFFFF0u, 0x60, false}, {FS, 0x60, false}};
  w.descriptor(60, t60, 2);
  w.commit(60, 1);
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, recover(t, &r, 0), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Out of memory during recovery."));
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE));
  rig_exit(&r);
}

// The revoke table as recovery uses it: the latest revoking tid is kept,
// compared with wrap-around, and "revoked" means not before it.
void t_revoke_table(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  put_super(&r, 1, 0);
  journal_t *j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  const u64 big = 0x100000000ull + FS;   // same low word as FS
  KT_EXPECT_EQ(t, jbd2_note_revoke(j, FS, 7), 0);
  KT_EXPECT_EQ(t, jbd2_note_revoke(j, FS, 5), 0);
  KT_EXPECT_EQ(t, jbd2_note_revoke(j, big, 0xFFFFFFFEu), 0);
  KT_EXPECT_EQ(t, jbd2_note_revoke(j, big, 2), 0);
  struct revoked_case {
    u64 block;
    tid_t tid;
    int revoked;
  };
  static const revoked_case cases[] = {
      {FS, 5, 1}, {FS, 7, 1}, {FS, 8, 0}, {big, 0xFFFFFFFFu, 1}, {big, 2, 1}, {big, 3, 0}, {FS + 1, 0, 0},
  };
  for (const auto &c : cases)
    if (jbd2_is_revoked(j, c.block, c.tid) != c.revoked)
      KT_FAIL(t, "block %llu tid %u: revoked should be %d", (unsigned long long)c.block, c.tid, c.revoked);
  // Journalling a block again cancels its revocation once; a trusted clear
  // revoked bit then needs no lookup.
  struct jbd2_transaction tx = {};
  tx.tx_journal = j;
  struct jbd2_handle h = {};
  h.h_tx = &tx;
  struct buffer_head *bh = __getblk_gfp(r.bdev, FS, BS, GFP_KERNEL);
  KT_ASSERT_TRUE(t, bh != nullptr);
  struct jbd2_journal_head jh = {};
  jh.b_buffer = bh;
  KT_EXPECT_EQ(t, jbd2_drop_revoke(&h, &jh), 1);
  KT_EXPECT_TRUE(t, buffer_revokevalid(bh));
  KT_EXPECT_FALSE(t, buffer_revoked(bh));
  KT_EXPECT_EQ(t, jbd2_is_revoked(j, FS, 5), 0);
  KT_EXPECT_EQ(t, jbd2_note_revoke(j, FS, 9), 0);
  KT_EXPECT_EQ(t, jbd2_drop_revoke(&h, &jh), 0);
  KT_EXPECT_EQ(t, jbd2_is_revoked(j, FS, 9), 1);
  // At commit the active table's buffers lose their revoked bits.
  set_buffer_revoked(bh);
  jbd2_clear_revoked_flags(j);
  KT_EXPECT_FALSE(t, buffer_revoked(bh));
  clear_buffer_revokevalid(bh);
  brelse(bh);
  jbd2_clear_revoke_table(j);
  KT_EXPECT_EQ(t, jbd2_is_revoked(j, big, 2), 0);
  // Switching makes the other table active.
  struct jbd2_revoke_table_s *was = j->j_revoke_active;
  jbd2_switch_revoke_table(j);
  KT_EXPECT_TRUE(t, j->j_revoke_active != was && (j->j_revoke_active == j->j_revoke_tables[0] ||
                                                  j->j_revoke_active == j->j_revoke_tables[1]));
  jbd2_journal_destroy(j);
  rig_exit(&r);
  // The smallest table creation takes, one bucket, holds every block.
  static journal_t one;
  memset(&one, 0, sizeof(one));
  KT_ASSERT_EQ(t, jbd2_init_revoke(&one, 1), 0);
  const u64 blocks[] = {FS, FS + 1, big};
  for (u64 b : blocks) KT_EXPECT_EQ(t, jbd2_note_revoke(&one, b, 3), 0);
  KT_EXPECT_EQ(t, jbd2_is_revoked(&one, FS + 1, 3), 1);
  KT_EXPECT_EQ(t, jbd2_is_revoked(&one, big, 3), 1);
  KT_EXPECT_EQ(t, jbd2_is_revoked(&one, FS + 2, 3), 0);
  jbd2_clear_revoke_table(&one);
  jbd2_destroy_revoke(&one);
}

// Checksum version 3: a superblock with its checksum, and a journal record
// that seeds the writer's checksums as the load will.
struct csum_rig {
  struct crypto_shash *tfm;
  struct jbd2_disk_super *sb;
  journal_t j;
};

bool put_csum_super(struct ktest *t, rig *r, csum_rig *c, u32 seq, u32 start) {
  put_super(r, seq, start, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3);
  c->sb = (struct jbd2_disk_super *)r->block(0);
  c->sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
  for (int i = 0; i < 16; i++) c->sb->s_uuid[i] = (u8)(0x11 * (i + 1));
  memset(&c->j, 0, sizeof(c->j));
  c->j.j_version = 2;
  c->j.j_super = c->sb;
  c->j.j_block_size = BS;
  c->j.j_crc32c = c->tfm;
  if (!KT_EXPECT_TRUE(t, jbd2_journal_has_csum_v2or3(&c->j))) return false;
  c->j.j_crc_seed = jbd2_chksum(&c->j, ~0u, c->sb->s_uuid, 16);
  c->sb->s_checksum = jbd2_be32(jbd2_superblock_csum(&c->j, c->sb));
  return true;
}

// Transaction 10 logs FS; transaction 11 logs FS+1 and commits at `t11_time`.
void write_csum_log(rig *r, csum_rig *c, u32 t11_time, bool break_t11_tail) {
  log_writer w{r, 1, &c->j};
  const log_writer::tag t10[] = {{FS, 0x10, false}, {FS + 2, 0x12, false}};
  w.descriptor(10, t10, 2);
  w.commit(10, 100);
  u32 d11 = w.pos;
  const log_writer::tag t11[] = {{FS + 1, 0x11, false}};
  w.descriptor(11, t11, 1);
  w.commit(11, t11_time);
  if (break_t11_tail) r->block(d11)[BS - 1] ^= 1;
}

void t_recover_checksums(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  csum_rig c = {};
  c.tfm = crypto_alloc_shash("crc32c", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(c.tfm));
  // Everything intact.
  preset_home(&r, FS, 3);
  if (put_csum_super(t, &r, &c, 10, 1)) {
    write_csum_log(&r, &c, 200, false);
    KT_EXPECT_EQ(t, recover(t, &r, 13), 0);
    KT_EXPECT_TRUE(t, home_is(&r, FS, 0x10) && home_is(&r, FS + 1, 0x11) && home_is(&r, FS + 2, 0x12));
  }
  // A descriptor failing its checksum before an older commit is stale data
  // of an earlier pass over the log: recovery ends before it.
  preset_home(&r, FS, 3);
  if (put_csum_super(t, &r, &c, 10, 1)) {
    write_csum_log(&r, &c, 50, true);
    KT_EXPECT_EQ(t, recover(t, &r, 12), 0);
    KT_EXPECT_TRUE(t, home_is(&r, FS, 0x10) && home_is(&r, FS + 1, 0xEE));
  }
  // The same with a newer commit is a damaged transaction.
  preset_home(&r, FS, 3);
  if (put_csum_super(t, &r, &c, 10, 1)) {
    write_csum_log(&r, &c, 200, true);
    u64 mark = log_mark();
    KT_EXPECT_EQ(t, recover(t, &r, 0), -EIO);
    KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Invalid checksum found in transaction 11"));
    KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE));
  }
  // A data block that fails its tag checksum is skipped, the others are
  // written, and the recovery fails.
  preset_home(&r, FS, 3);
  if (put_csum_super(t, &r, &c, 10, 1)) {
    write_csum_log(&r, &c, 200, false);
    r.block(2)[100] ^= 1;   // FS's log copy
    u64 mark = log_mark();
    KT_EXPECT_EQ(t, recover(t, &r, 0), -EIO);
    KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: Invalid checksum recovering data block 3000 in log"));
    KT_EXPECT_TRUE(t, home_is(&r, FS, 0xEE) && home_is(&r, FS + 1, 0x11) && home_is(&r, FS + 2, 0x12));
  }
  // A commit block failing its checksum marks its transaction corrupt.
  preset_home(&r, FS, 3);
  if (put_csum_super(t, &r, &c, 10, 1)) {
    write_csum_log(&r, &c, 200, false);
    r.block(4)[200] ^= 1;   // transaction 10's commit block
    u64 mark = log_mark();
    KT_EXPECT_EQ(t, recover(t, &r, 0), -EUCLEAN);
    KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2: journal transaction 10 on tdjbd is corrupt."));
  }
  crypto_free_shash(c.tfm);
  rig_exit(&r);
}

// Flushing a replayed journal marks its log clean and keeps it loaded.
void t_flush(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  preset_home(&r, FS, 1);
  put_super(&r, 70, 1);
  log_writer w{&r, 1};
  const log_writer::tag t70[] = {{FS, 0x70, false}};
  w.descriptor(70, t70, 1);
  w.commit(70, 1);
  journal_t *j = open_journal(&r);
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, get32(r.block(0) + 28), 1u);   // the emptied log's tail
  KT_EXPECT_FALSE(t, j->j_state_flags & JF_FLUSHED);
  KT_EXPECT_EQ(t, jbd2_journal_flush(j), 0);
  KT_EXPECT_EQ(t, get32(r.block(0) + 28), 0u);
  KT_EXPECT_EQ(t, get32(r.block(0) + 24), 72u);
  KT_EXPECT_TRUE(t, j->j_state_flags & JF_FLUSHED);
  KT_EXPECT_TRUE(t, j->j_thread != nullptr);
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0x70));
  rig_exit(&r);
}

// With fast commits the log ends before the fast-commit area: a log that
// reaches that end wraps to the first log block, and the owner's callback
// sees every block of the area, in both of its passes, and no further.
struct fc_seen {
  int calls[3];
  int last_index;
  tid_t expected;
};
fc_seen fc_log;

int count_fc_block(journal_t *, struct buffer_head *, int pass, int index, tid_t expected) {
  fc_log.calls[pass]++;
  fc_log.last_index = index;
  fc_log.expected = expected;
  return 1;
}

void t_recover_fast_commit_area(struct ktest *t) {
  static rig r;
  if (!rig_init(t, &r)) return;
  constexpr u32 FC = 16, L = JLEN - FC;   // fast-commit blocks L+1 .. JLEN-1
  preset_home(&r, FS, 2);
  put_super(&r, 80, L - 2, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  put32(r.block(0) + 84, FC);
  log_writer w{&r, L - 2};
  w.end = L;
  const log_writer::tag t80[] = {{FS, 0x80, false}};
  w.descriptor(80, t80, 1);
  w.commit(80, 1);   // wraps to block 1
  const log_writer::tag t81[] = {{FS + 1, 0x81, false}};
  w.descriptor(81, t81, 1);
  w.commit(81, 2);
  journal_t *j = open_journal(&r);
  KT_ASSERT_TRUE(t, j != nullptr);
  fc_log = {};
  j->j_fc_replay = count_fc_block;
  KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, j->j_next_tid, 83u);
  KT_EXPECT_EQ(t, fc_log.calls[PASS_SCAN], (int)FC - 1);
  KT_EXPECT_EQ(t, fc_log.calls[PASS_REVOKE], 0);
  KT_EXPECT_EQ(t, fc_log.calls[PASS_REPLAY], (int)FC - 1);
  KT_EXPECT_EQ(t, fc_log.last_index, (int)FC - 2);
  KT_EXPECT_EQ(t, fc_log.expected, 82u);
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  KT_EXPECT_TRUE(t, home_is(&r, FS, 0x80) && home_is(&r, FS + 1, 0x81));
  // An area too large to leave 1024 log blocks is no area: the log runs to the end.
  put_super(&r, 90, 1, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_FAST_COMMIT);
  put32(r.block(0) + 84, JLEN - 1000);
  j = open_journal(&r);
  fc_log = {};
  j->j_fc_replay = count_fc_block;
  KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, fc_log.calls[PASS_SCAN], 0);
  jbd2_journal_destroy(j);
  rig_exit(&r);
}

const struct ktest_case jbd2_journal_cases[] = {
    KTEST_CASE(t_format_sizes),
    KTEST_CASE(t_tid_order),
    KTEST_CASE(t_superblock_checks),
    KTEST_CASE(t_clean_load),
    KTEST_CASE(t_clean_destroy),
    KTEST_CASE(t_recover_revokes),
    KTEST_CASE(t_recover_escaped_and_wrapped),
    KTEST_CASE(t_recover_ends_and_failures),
    KTEST_CASE(t_wipe),
    KTEST_CASE(t_wipe_then_load),
    KTEST_CASE(t_recover_block_out_of_range),
    KTEST_CASE(t_revoke_table),
    KTEST_CASE(t_recover_checksums),
    KTEST_CASE(t_flush),
    KTEST_CASE(t_recover_fast_commit_area),
};

}  // namespace

KTEST_SUITE(jbd2_journal, jbd2_journal_cases);
