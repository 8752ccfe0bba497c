// Commits written to the log and read back: metadata logged by handles
// (one block escaped), a block revoked by a later transaction, the log
// replayed by a fresh load after a crash right after the commits, with
// and without block checksums; a clean destroy writing them home; a log
// write failing aborts the journal.
#include "nolvo/jbd2.h"

#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "jbd2_rig.h"
#include "../../tests/vfs_fixture.h"

namespace {

using namespace jbd2_test;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

constexpr u32 LOG_SNAPSHOT = 16;   // journal blocks the crash keeps

bool filled(const u8 *p, u8 v, u32 from = 0) {
  for (u32 i = from; i < BS; i++)
    if (p[i] != v) return false;
  return true;
}

u8 *home(jrig *r, u32 n) { return test_disk_data(&r->td, (u64)(FS + n) * (BS / 512)); }

// One handle dirtying `bufs` (and revoking block `revoke` when nonzero), then its commit.
int log_transaction(struct ktest *t, journal_t *j, struct buffer_head **bufs, int n, u64 revoke) {
  handle_t *h = jbd2__journal_start(j, n + 1, 0, revoke ? 1 : 0, GFP_NOFS, 0, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(h))) return PTR_ERR(h);
  for (int i = 0; i < n; i++) {
    KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bufs[i]), 0);
    KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bufs[i]), 0);
  }
  if (revoke) KT_EXPECT_EQ(t, jbd2_journal_revoke(h, revoke, nullptr), 0);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  return jbd2_journal_force_commit(j);
}

void t_commit_then_replay(struct ktest *t) {
  constexpr u32 REVOKE = JBD2_FEATURE_INCOMPAT_REVOKE, WIDE = JBD2_FEATURE_INCOMPAT_64BIT;
  // Every tag form (8, 10, 12, 14 and 16 bytes) and the version 1 commit checksum.
  static const struct {
    const char *name;
    u32 incompat, compat;
    u32 tag;   // tag size
  } kinds[] = {
      {"plain", REVOKE, 0, 8},
      {"csum v1", REVOKE, JBD2_FEATURE_COMPAT_CHECKSUM, 8},
      {"csum v2", REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V2, 0, 10},
      {"csum v3", REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3, 0, 16},
      {"64-bit", REVOKE | WIDE, 0, 12},
      {"64-bit csum v2", REVOKE | WIDE | JBD2_FEATURE_INCOMPAT_CSUM_V2, 0, 14},
      {"64-bit csum v3", REVOKE | WIDE | JBD2_FEATURE_INCOMPAT_CSUM_V3, 0, 16},
      {"async commit", REVOKE | JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT, 0, 8},
      {"async commit csum v1", REVOKE | JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT, JBD2_FEATURE_COMPAT_CHECKSUM, 8},
  };
  for (const auto &k : kinds) {
    ktest_note("journal: %s", k.name);
    static jrig r;
    if (!r.init(t, k.incompat, JLEN, k.compat)) return;
    journal_t *j = r.j;
    struct buffer_head *a = r.buffer(1, 0xa1), *b = r.buffer(2, 0xb2), *c = r.buffer(3, 0xc3), *d = r.buffer(4, 0xd4);
    KT_ASSERT_TRUE(t, a && b && c && d);
    // c starts with the journal's magic number: logged escaped.
    put32((u8 *)c->b_bytes, JBD2_MAGIC);

    tid_t first = j->j_next_tid;
    struct buffer_head *t1[] = {a, d};
    KT_EXPECT_EQ(t, log_transaction(t, j, t1, 2, 0), 0);
    // The second transaction revokes d, logged by the first.
    struct buffer_head *t2[] = {b, c};
    KT_EXPECT_EQ(t, log_transaction(t, j, t2, 2, FS + 4), 0);
    KT_EXPECT_EQ(t, j->j_committed_tid, first + 1);
    KT_EXPECT_FALSE(t, is_journal_aborted(j));
    // The buffer itself keeps its first word.
    KT_EXPECT_EQ(t, get32((const u8 *)c->b_bytes), JBD2_MAGIC);
    // Descriptor, 2 blocks, commit; revoke, descriptor, 2 blocks, commit.
    KT_EXPECT_EQ(t, j->j_log_head, 10u);
    KT_EXPECT_EQ(t, j->j_run_stats.ts_tid, 2u);
    KT_EXPECT_EQ(t, j->j_run_stats.rs_blocks_logged, 9u);
    KT_EXPECT_EQ(t, j->j_run_stats.rs_handle_count, 2u);
    KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 5 * (BS / 512)) + 4), JBD2_REVOKE_BLOCK);
    // The first descriptor (block 1): a's tag, 16 UUID bytes, then d's tag,
    // the last; the first commit block (block 4) carries a version 1
    // checksum only with that feature.
    const u8 *desc = test_disk_data(&r.td, 1 * (BS / 512));
    KT_EXPECT_EQ(t, get32(desc + 12), FS + 1);
    KT_EXPECT_EQ(t, get32(desc + 12 + k.tag + 16), FS + 4);
    KT_EXPECT_EQ(t, get32(desc + 12 + k.tag + 16 + 4) & 0xffff, (u32)(JBD2_FLAG_SAME_UUID | JBD2_FLAG_LAST_TAG));
    const u8 *cb = test_disk_data(&r.td, 4 * (BS / 512));
    KT_EXPECT_EQ(t, get32(cb + 4), JBD2_COMMIT_BLOCK);
    KT_EXPECT_EQ(t, (u32)cb[12], k.compat ? 1u : 0u);
    KT_EXPECT_EQ(t, (u32)cb[13], k.compat ? 4u : 0u);
    // c's log copy (block 8) has its first word zeroed.
    KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 8 * (BS / 512))), 0u);
    KT_EXPECT_TRUE(t, filled(test_disk_data(&r.td, 8 * (BS / 512)), 0xc3, 4));

    // The crash: the log as written, no block at home.
    u8 *saved = (u8 *)kmalloc(LOG_SNAPSHOT * BS, GFP_KERNEL);
    KT_ASSERT_TRUE(t, saved != nullptr);
    memcpy(saved, test_disk_data(&r.td, 0), LOG_SNAPSHOT * BS);
    struct buffer_head *all[] = {a, b, c, d};
    for (struct buffer_head *bh : all) brelse(bh);
    // A clean destroy writes the committed blocks home before it marks the log clean.
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
    KT_EXPECT_TRUE(t, filled(home(&r, 1), 0xa1) && filled(home(&r, 2), 0xb2));
    KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 0) + 28), 0u);
    KT_EXPECT_EQ(t, sync_blockdev(r.bdev), 0);
    invalidate_bdev(r.bdev);
    memcpy(test_disk_data(&r.td, 0), saved, LOG_SNAPSHOT * BS);
    kfree(saved);
    for (u32 n = 1; n <= 4; n++) memset(home(&r, n), 0xee, BS);

    r.j = jbd2_journal_init_dev(r.bdev, r.bdev, 0, JLEN, BS);
    KT_ASSERT_TRUE(t, r.j != nullptr);
    KT_EXPECT_EQ(t, jbd2_journal_load(r.j), 0);
    // Both transactions were found: the next tid is past them.
    KT_EXPECT_EQ(t, r.j->j_next_tid, first + 3);
    jbd2_journal_destroy(r.j);
    r.j = nullptr;
    KT_EXPECT_TRUE(t, filled(home(&r, 1), 0xa1));
    KT_EXPECT_TRUE(t, filled(home(&r, 2), 0xb2));
    KT_EXPECT_EQ(t, get32(home(&r, 3)), JBD2_MAGIC);
    KT_EXPECT_TRUE(t, filled(home(&r, 3), 0xc3, 4));
    KT_EXPECT_TRUE(t, filled(home(&r, 4), 0xee));
    r.exit();
  }
}

// A transaction that only revokes logs a revoke block and its commit
// block, no descriptor; a block revoked twice without being journalled in
// between is refused.
void t_revoke_only_transaction(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  struct buffer_head *d = r.buffer(4, 0xd4);
  KT_ASSERT_TRUE(t, d != nullptr);
  tid_t tid = j->j_next_tid;
  handle_t *h = jbd2__journal_start(j, 1, 0, 2, GFP_NOFS, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  KT_EXPECT_EQ(t, jbd2_journal_revoke(h, FS + 4, nullptr), 0);
  KT_EXPECT_TRUE(t, buffer_revoked(d));
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, jbd2_journal_revoke(h, FS + 4, nullptr), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2 unexpected failure: jbd2_journal_revoke: !buffer_revoked(bh);"));
  KT_EXPECT_EQ(t, jbd2_journal_revoke(h, FS + 5, nullptr), 0);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_EQ(t, j->j_committed_tid, tid);
  KT_EXPECT_EQ(t, j->j_log_head, 3u);
  const u8 *rb = test_disk_data(&r.td, 1 * (BS / 512));
  KT_EXPECT_EQ(t, get32(rb + 4), JBD2_REVOKE_BLOCK);
  KT_EXPECT_EQ(t, get32(rb + 8), tid);
  KT_EXPECT_EQ(t, get32(rb + 12), 24u);
  u32 first = get32(rb + 16), second = get32(rb + 20);
  KT_EXPECT_TRUE(t, (first == FS + 4 && second == FS + 5) || (first == FS + 5 && second == FS + 4));
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 2 * (BS / 512)) + 4), JBD2_COMMIT_BLOCK);
  // The commit cleared the revoked bit; the records are gone with the table.
  KT_EXPECT_FALSE(t, buffer_revoked(d));
  brelse(d);
  r.exit();
}

// Revoke records fill a revoke block to its last byte before a second one
// starts (252 records of 4 bytes after the 16-byte header of a 1024-byte
// block); a block revoked and then journalled again in the same handle
// leaves no record.
void t_revoke_blocks_fill(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  constexpr u32 N = 253, FIRST = 100;
  struct buffer_head *d = r.buffer(4, 0xd4);
  KT_ASSERT_TRUE(t, d != nullptr);
  tid_t tid = j->j_next_tid;
  handle_t *h = jbd2__journal_start(j, 2, 0, (int)N + 1, GFP_NOFS, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  for (u32 i = 0; i < N; i++) KT_ASSERT_EQ(t, jbd2_journal_revoke(h, FS + FIRST + i, nullptr), 0);
  KT_EXPECT_EQ(t, jbd2_journal_revoke(h, FS + 4, nullptr), 0);
  KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, d), 0);
  KT_EXPECT_FALSE(t, buffer_revoked(d));
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, d), 0);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_EQ(t, j->j_committed_tid, tid);
  // Two revoke blocks, the descriptor, the copy of d and the commit block.
  KT_EXPECT_EQ(t, j->j_log_head, 6u);
  const u8 *rb[2] = {test_disk_data(&r.td, 1 * (BS / 512)), test_disk_data(&r.td, 2 * (BS / 512))};
  static bool seen[N];
  memset(seen, 0, sizeof(seen));
  u32 records = 0;
  for (int k = 0; k < 2; k++) {
    KT_EXPECT_EQ(t, get32(rb[k] + 4), JBD2_REVOKE_BLOCK);
    u32 used = get32(rb[k] + 12);
    KT_EXPECT_EQ(t, used, k == 0 ? BS : 20u);
    for (u32 off = 16; off + 4 <= used && off + 4 <= BS; off += 4) {
      u32 b = get32(rb[k] + off) - FS - FIRST;
      KT_EXPECT_TRUE(t, b < N && !seen[b]);
      if (b < N) seen[b] = true;
      records++;
    }
  }
  KT_EXPECT_EQ(t, records, N);
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 3 * (BS / 512)) + 4), JBD2_DESCRIPTOR_BLOCK);
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 5 * (BS / 512)) + 4), JBD2_COMMIT_BLOCK);
  brelse(d);
  r.exit();
}

// A descriptor block the device fails to write: the journal aborts with
// -EIO, no commit block follows, and the transaction still ends.
void t_log_write_error_aborts(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  struct buffer_head *a = r.buffer(1, 0xa1);
  KT_ASSERT_TRUE(t, a != nullptr);
  tid_t tid = j->j_next_tid;
  r.td.md.b.error_sector = 1 * (BS / 512);
  r.td.md.b.error_status = BLK_STS_IOERR;
  struct buffer_head *bufs[] = {a};
  log_transaction(t, j, bufs, 1, 0);
  r.td.md.b.error_sector = ~0ull;
  KT_EXPECT_TRUE(t, is_journal_aborted(j));
  KT_EXPECT_EQ(t, j->j_error, -EIO);
  KT_EXPECT_EQ(t, (s32)get32(test_disk_data(&r.td, 0) + 32), -EIO);
  KT_EXPECT_EQ(t, j->j_committed_tid, tid);
  KT_EXPECT_NE(t, get32(test_disk_data(&r.td, 3 * (BS / 512))), JBD2_MAGIC);
  KT_EXPECT_FALSE(t, buffer_jbddirty(a));
  brelse(a);
  r.exit();
}

struct ktest_case jbd2_commit_cases[] = {
    KTEST_CASE(t_commit_then_replay),
    KTEST_CASE(t_revoke_only_transaction),
    KTEST_CASE(t_revoke_blocks_fill),
    KTEST_CASE(t_log_write_error_aborts),
};

}  // namespace

KTEST_SUITE(jbd2_commit, jbd2_commit_cases);
