// Inode-cache tests on a fixture instance: two tasks in iget_locked for one
// number (filled, and failed), inodes being created, iget5_locked, what the
// last iput does (unlinked, linked clean, dirty, lazily dirty times, don't
// cache, inactive instance, the instance's drop decision), link counts and
// the unlinked-in-use count, timestamp truncation, the access-time rules
// with relatime and lazy time, modification times on write, get_next_ino
// across its wrap, special files with the bogus-mode report, the LRU
// scan's second chance with an inode that still caches a page,
// invalidating an instance's unused inodes, and the kill bits of a file
// whose capability attribute cannot be read.
#include "nolvo/pipe_fs_i.h"
#include "vfs_fixture.h"

#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/shrinker.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "nolvo/slab.h"
#include "nolvo/xattr.h"
#include "../inode_internal.h"

using namespace vfs_fixture;

namespace {

// A clean, up-to-date page at index 0 of the inode's cache, on the LRU.
bool cache_clean_page(struct inode *inode) {
  struct page *page = alloc_page(GFP_KERNEL);
  if (!page) return false;
  // The page comes back locked once it is in the cache, which is why it is marked up to date
  // before the unlock below. On failure only the allocation's reference is left, and that is
  // dropped here.
  if (add_to_page_cache_lru(page, inode->i_mapping, 0, GFP_KERNEL)) {
    put_page(page);
    return false;
  }
  SetPageUptodate(page);
  unlock_page(page);
  // Drops the allocation's reference. The cache holds its own, so the page lives on until the
  // inode's pages are reclaimed.
  put_page(page);
  // New pages are gathered in a per-CPU batch first. Draining it puts the page on the LRU proper,
  // without the batch holding a reference that would keep reclaim from freeing it.
  lru_drain_local_batches();
  return true;
}

void sleep_ticks(long n) { schedule_timeout_uninterruptible(n); }

bool on_lru(const struct inode *inode) { return !list_empty(&inode->i_lru); }

bool times_equal(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The second task of a parallel iget_locked.
struct par_iget {
  // Shared by the test and its thread: the test fills in sb and ino before starting the thread,
  // the thread writes the results, and done is completed last. The test polls returned before
  // that, to see that the lookup is still waiting.
  struct super_block *sb;
  unsigned long ino;
  struct inode *got;
  bool returned, was_new;
  struct completion done;
};

// Thread body. It looks the inode up, records what it got, and lets it go again before signalling
// the test.
int par_iget_body(void *arg) {
  auto *p = (struct par_iget *)arg;
  struct inode *inode = iget_locked(p->sb, p->ino);
  if (inode) {
    p->was_new = inode->i_state & ISTATE_NEW;
    // An inode returned as new belongs to this task to finish. Without the unlock, later lookups
    // of the number would wait on it forever.
    if (p->was_new) unlock_new_inode(inode);
  }
  // Kept for comparison by address only: the reference is dropped just below, so the test must not
  // rely on this pointer to keep the inode alive.
  p->got = inode;
  WRITE_ONCE(p->returned, true);
  iput(inode);
  // Comes after the iput, so when the test wakes, the reference count and the eviction count
  // already include this task's release.
  complete(&p->done);
  return 0;
}

} // namespace

static void t_iget_locked_parallel(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-parallel"));
  // First the owner fills the inode; then it fails to read it.
  for (int fill = 1; fill >= 0; fill--) {
    // Each round has its own number. The inode of the first round stays cached, and with the same
    // number the second round would find it already filled instead of getting a new one.
    unsigned long ino = fill ? 42 : 43;
    struct inode *mine = iget_locked(&f.sb, ino);
    KT_ASSERT_TRUE(t, mine);
    KT_EXPECT_TRUE(t, mine->i_state & ISTATE_NEW);
    static struct par_iget p;
    p = {};
    p.sb = &f.sb;
    p.ino = ino;
    init_completion(&p.done);
    struct task_struct *k = kthread_run(par_iget_body, &p, "in-iget");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    // The second task takes a reference on the new inode and waits.
    for (int i = 0; i < 200 && atomic_read(&mine->i_count) < 2; i++) sleep_ticks(1);
    // A count of 2 shows that the thread has found the inode; the loop above gives up after 200
    // tries, so a broken lookup fails here rather than hanging the test.
    KT_EXPECT_EQ(t, atomic_read(&mine->i_count), 2);
    // Gives the thread time to return too early. Had it not waited for the new inode, returned
    // would be set by the check below.
    sleep_ticks(2);
    KT_EXPECT_FALSE(t, READ_ONCE(p.returned));
    // Read before the owner fails the inode, so that its eviction is the one counted. The inode
    // the thread then reads for itself is linked and clean, and its iput leaves it cached.
    unsigned int evicted = f.evict_calls;
    if (fill) {
      unlock_new_inode(mine);
      wait_for_completion(&p.done);
      // Comparing addresses is sound here because the test still holds its reference on mine.
      KT_EXPECT_EQ(t, p.got, mine);
      KT_EXPECT_FALSE(t, p.was_new);
      iput(mine);
      KT_EXPECT_TRUE(t, on_lru(mine));
    } else {
      iget_failed(mine);
      wait_for_completion(&p.done);
      // The failed one went; the second task read the inode itself.
      KT_EXPECT_TRUE(t, p.got != nullptr);
      // The address is not compared with mine, whose memory has been given up and may have been
      // reused for the new inode.
      KT_EXPECT_TRUE(t, p.was_new);
      KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
    }
  }
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_creating_inodes(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-creating"));
  // Two inode objects with the same number can exist side by side because neither is hashed yet;
  // the clash shows only when the second one is inserted.
  struct inode *c = fixture_inode(&f, 20, S_IFREG | 0644);
  struct inode *other = fixture_inode(&f, 20, S_IFREG | 0644);
  KT_ASSERT_TRUE(t, c && other);
  KT_EXPECT_EQ(t, insert_inode_locked(c), 0);
  KT_EXPECT_EQ(t, c->i_state & (ISTATE_NEW | ISTATE_CREATING), ISTATE_NEW | ISTATE_CREATING);
  // While it is being created, lookups fail and a second creator is refused.
  KT_EXPECT_EQ(t, iget_locked(&f.sb, 20), (struct inode *)nullptr);
  KT_EXPECT_EQ(t, ilookup(&f.sb, 20), (struct inode *)nullptr);
  KT_EXPECT_EQ(t, insert_inode_locked(other), -EBUSY);
  unlock_new_inode(c);
  KT_EXPECT_EQ(t, c->i_state & (ISTATE_NEW | ISTATE_CREATING), 0ul);
  // Finishing the creation does not free the number: the second creator is still refused, now
  // because of a complete inode.
  KT_EXPECT_EQ(t, insert_inode_locked(other), -EBUSY);
  // The refused insert may have taken a reference on the inode it ran into; a count of 1 shows
  // that it was given back.
  KT_EXPECT_EQ(t, atomic_read(&c->i_count), 1);
  // This lookup takes no reference, so no iput follows it, unlike the iget_locked and ilookup
  // calls below.
  KT_EXPECT_EQ(t, find_inode_by_ino_rcu(&f.sb, 20), c);
  struct inode *found = iget_locked(&f.sb, 20);
  KT_EXPECT_EQ(t, found, c);
  iput(found);
  found = ilookup(&f.sb, 20);
  KT_EXPECT_EQ(t, found, c);
  iput(found);
  KT_EXPECT_EQ(t, ilookup(&f.sb, 21), (struct inode *)nullptr);
  // iunique starts above the reserved numbers and skips one in use.
  struct inode *u = fixture_inode(&f, 0x7ffffff1, S_IFREG | 0644);
  KT_ASSERT_TRUE(t, u);
  // With 0x7ffffff0 as the highest reserved number, iunique tries 0x7ffffff1 first, finds it
  // hashed by this inode, and settles on 0x7ffffff2.
  insert_inode_hash(u);
  KT_EXPECT_EQ(t, iunique(&f.sb, 0x7ffffff0), 0x7ffffff2ul);
  iput(u);
  // Read after the iput of u, so that the difference below is down to the unhashed inode alone.
  unsigned int evicted = f.evict_calls;
  iput(other);  // never hashed: dropped at once
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
  iput(c);
  KT_EXPECT_TRUE(t, on_lru(c));
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

namespace {

// The callbacks get the key through data, while iget5_locked takes the hash value as a separate
// argument. The test uses the same number for both.
int key_test(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }
// Gives a newly allocated inode its identity. Returning 0 lets iget5_locked go on and hash it; a
// nonzero result makes it give the inode up and return null.
int key_set(struct inode *inode, void *data) {
  inode->i_ino = *(unsigned long *)data;
  return 0;
}
int key_set_fails(struct inode *inode, void *data) { return -ENOMEM; }

} // namespace

static void t_iget5(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-iget5"));
  unsigned long key = 77;
  // This counter is not kept per instance, so the exact comparison below holds only while nothing
  // else creates or frees inodes.
  long total = inode_count_total;
  struct inode *a = iget5_locked(&f.sb, key, key_test, key_set, &key);
  KT_ASSERT_TRUE(t, a);
  KT_EXPECT_TRUE(t, a->i_state & ISTATE_NEW);
  KT_EXPECT_EQ(t, a->i_ino, 77ul);
  unlock_new_inode(a);
  // The second lookup matches through key_test and returns the same inode with one more reference,
  // hence the count of 2 and the iput after it.
  KT_EXPECT_EQ(t, iget5_locked(&f.sb, key, key_test, key_set, &key), a);
  KT_EXPECT_EQ(t, atomic_read(&a->i_count), 2);
  iput(a);
  // A set callback that fails leaves nothing behind.
  unsigned long key2 = 78;
  KT_EXPECT_EQ(t, iget5_locked(&f.sb, key2, key_test, key_set_fails, &key2), (struct inode *)nullptr);
  // The one extra inode is a. The inode allocated for key2 must have been freed and taken off the
  // count again.
  KT_EXPECT_EQ(t, inode_count_total, total + 1);
  // A creator of a key in use is refused, and the one found let go.
  struct inode *b = fixture_inode(&f, 77, S_IFREG | 0644);
  KT_ASSERT_TRUE(t, b);
  KT_EXPECT_EQ(t, insert_inode_locked4(b, key, key_test, &key), -EBUSY);
  KT_EXPECT_EQ(t, atomic_read(&a->i_count), 1);
  iput(b);
  iput(a);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_last_iput(struct ktest *t) {
  // Each row sets up one inode, drops its last reference and states the outcome. A linked dirty
  // inode is kept but stays off the LRU, so evicted and lru are both false there. With lazy times
  // and don't cache, the times first become ISTATE_DIRTY_SYNC (one dirty call), then the inode is
  // written (one write) and evicted. Unlinked, the same inode goes with neither call, as there is
  // nothing left to preserve.
  static const struct {
    const char *what;
    bool unlinked, hashed, active, dontcache;
    unsigned long dirty;  // made dirty with these kinds before the iput
    int drop;             // the instance's drop_inode answer; -1: no slot
    bool evicted, lru;
    unsigned int dirty_calls, writes;
    unsigned long state;  // of a kept inode
  } cases[] = {
      {"linked clean", false, true, true, false, 0, -1, false, true, 0, 0, 0},
      {"unlinked", true, true, true, false, 0, -1, true, false, 0, 0, 0},
      {"unhashed", false, false, true, false, 0, -1, true, false, 0, 0, 0},
      {"linked dirty", false, true, true, false, ISTATE_DIRTY_SYNC, -1, false, false, 0, 0, ISTATE_DIRTY_SYNC},
      // Lazily dirty times are made dirty for writing before the decision.
      {"lazy times", false, true, true, false, ISTATE_DIRTY_TIME, -1, false, false, 1, 0, ISTATE_DIRTY_SYNC},
      {"lazy times, don't cache", false, true, true, true, ISTATE_DIRTY_TIME, -1, true, false, 1, 1, 0},
      {"lazy times, unlinked", true, true, true, false, ISTATE_DIRTY_TIME, -1, true, false, 0, 0, 0},
      {"don't cache, clean", false, true, true, true, 0, -1, true, false, 0, 0, 0},
      {"inactive instance, dirty", false, true, false, false, ISTATE_DIRTY_SYNC, -1, true, false, 0, 1, 0},
      {"instance drops", false, true, true, false, 0, 1, true, false, 0, 0, 0},
      {"instance keeps unlinked", true, true, true, false, 0, 0, false, true, 0, 0, 0},
  };
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-iput"));
  // Every case takes a fresh number, because inodes kept by earlier cases are still hashed in the
  // same instance.
  unsigned long ino = 100;
  for (const auto &c : cases) {
    struct inode *inode = fixture_inode(&f, ino++, S_IFREG | 0644);
    KT_ASSERT_TRUE(t, inode);
    if (c.hashed) insert_inode_hash(inode);
    if (c.unlinked) clear_nlink(inode);
    if (c.dontcache) inode->i_state |= ISTATE_DONTCACHE;
    if (c.dirty) __mark_inode_dirty(inode, (unsigned int)c.dirty);
    // With no slot the default decision applies, based on link count and hashing. With a slot its
    // answer wins: 0 keeps even an unlinked inode, and 1 drops a linked one.
    f.ops.drop_inode = c.drop >= 0 ? fixture_drop_inode : nullptr;
    f.drop_answer = c.drop;
    if (!c.active) f.sb.s_flags &= ~SB_ACTIVE;
    // The baselines are taken after the inode was made dirty above, so calls into the instance
    // caused by that setup are not charged to the iput.
    unsigned int evicted = f.evict_calls, dirtied = f.dirty_inode_calls, written = f.write_inode_calls;
    long unused = inode_count_unused;
    int failures = t->failures;
    iput(inode);
    // Restored straight away, because the flag belongs to the whole instance and the next case
    // expects it to be active.
    f.sb.s_flags |= SB_ACTIVE;
    KT_EXPECT_EQ(t, f.evict_calls - evicted, c.evicted ? 1u : 0u);
    KT_EXPECT_EQ(t, f.dirty_inode_calls - dirtied, c.dirty_calls);
    KT_EXPECT_EQ(t, f.write_inode_calls - written, c.writes);
    KT_EXPECT_EQ(t, inode_count_unused - unused, c.lru ? 1L : 0L);
    // The inode was marked with ISTATE_DIRTY_TIME, but the instance must be told of
    // ISTATE_DIRTY_SYNC, since the times are now due to be written.
    if (c.dirty_calls) KT_EXPECT_EQ(t, f.last_dirty_flags, (int)ISTATE_DIRTY_SYNC);
    // Only a kept inode may be looked at: an evicted one has been freed, even though the local
    // pointer still has its address.
    if (!c.evicted) {
      KT_EXPECT_EQ(t, on_lru(inode), c.lru);
      KT_EXPECT_EQ(t, inode->i_state & ~ISTATE_DONTCACHE, c.state);
      KT_EXPECT_EQ(t, atomic_read(&inode->i_count), 0);
    }
    // Names the row when one of the checks above has failed, since their messages do not say which
    // case was running.
    if (t->failures != failures) ktest_note("case: %s", c.what);
  }
  f.ops.drop_inode = nullptr;
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_link_counts(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-links"));
  // Counts the instance's inodes that have no links but still exist. It should move only when a
  // link count reaches or leaves zero, whatever the size of the step.
  atomic_t *in_use = &f.sb.s_unlinked_in_use;
  struct inode *inode = fixture_inode(&f, 5, S_IFREG | 0644);
  KT_ASSERT_TRUE(t, inode);
  KT_EXPECT_EQ(t, atomic_read(in_use), 0);
  drop_nlink(inode);
  KT_EXPECT_EQ(t, inode->i_nlink, 0u);
  KT_EXPECT_EQ(t, atomic_read(in_use), 1);
  drop_nlink(inode);  // a caller error: warns, and the count does not wrap
  KT_EXPECT_EQ(t, inode->i_nlink, 0u);
  KT_EXPECT_EQ(t, atomic_read(in_use), 1);
  // A link count may normally not rise from zero again. This flag marks an inode for which that is
  // allowed, and it must be set before inc_nlink.
  inode->i_state |= ISTATE_LINKABLE;
  inc_nlink(inode);
  KT_EXPECT_EQ(t, inode->i_nlink, 1u);
  KT_EXPECT_EQ(t, atomic_read(in_use), 0);
  set_nlink(inode, 0);
  KT_EXPECT_EQ(t, atomic_read(in_use), 1);
  // Going from 0 to 3 takes the inode off the count once, not three times.
  set_nlink(inode, 3);
  KT_EXPECT_EQ(t, atomic_read(in_use), 0);
  clear_nlink(inode);
  // The second call finds the count at zero already and must not count the inode again.
  clear_nlink(inode);
  KT_EXPECT_EQ(t, atomic_read(in_use), 1);
  inode->i_state &= ~ISTATE_LINKABLE;
  iput(inode);  // destroyed without links: no longer counted
  KT_EXPECT_EQ(t, atomic_read(in_use), 0);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_timestamp_truncate(struct ktest *t) {
  // The granularity is in nanoseconds, and nanoseconds are rounded down to a multiple of it: with
  // 1000, 1234567 loses 567 and becomes 1234000. Seconds are left alone by this, also negative
  // ones: -3 s and 999 ns with 100 gives -3 s and 900 ns. Seconds outside min to max are clamped:
  // 200 with a maximum of 100 gives 100 s and 0 ns.
  static const struct {
    u32 gran;
    s64 min, max, sec;
    s32 nsec;
    s64 out_sec;
    s32 out_nsec;
  } cases[] = {
      {1000, LLONG_MIN, LLONG_MAX, 5, 1234567, 5, 1234000},
      {1, LLONG_MIN, LLONG_MAX, 5, 1234567, 5, 1234567},
      {1000000000, LLONG_MIN, LLONG_MAX, 5, 999999999, 5, 0},
      {100, LLONG_MIN, LLONG_MAX, -3, 999, -3, 900},
      {1000, 0, 100, 200, 5000, 100, 0},  // beyond the largest storable second
      {1000, 0, 100, -5, 5000, 0, 0},     // before the smallest
      {1000, 0, 100, 100, 5000, 100, 0},  // at a bound the nanoseconds go
      {0, LLONG_MIN, LLONG_MAX, 5, 123, 5, 123},           // invalid: kept, with a warning
      {2000000000, LLONG_MIN, LLONG_MAX, 5, 123, 5, 123},  // invalid as well
  };
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-times"));
  // The root's inode serves only as the way to the instance, whose limits are changed for each
  // case.
  struct inode *inode = f.root->d_inode;
  for (const auto &c : cases) {
    f.sb.s_time_granularity = c.gran;
    f.sb.s_time_min = c.min;
    f.sb.s_time_max = c.max;
    // Restricts the log search to records of this case; otherwise the warning of one invalid case
    // would also be found by the next.
    u64 mark = log_mark();
    struct sec_nsec64 out = timestamp_truncate({c.sec, c.nsec}, inode);
    KT_EXPECT_EQ(t, out.tv_sec, c.out_sec);
    KT_EXPECT_EQ(t, out.tv_nsec, c.out_nsec);
    // Valid granularities run from 1 ns to one full second, both included, so 1000000000 must not
    // warn.
    bool invalid = c.gran == 0 || c.gran > 1000000000;
    KT_EXPECT_EQ(t, log_has_since(mark, "invalid file time granularity"), invalid);
  }
  // Gives the instance full nanosecond granularity and an unlimited range again before it is torn
  // down.
  f.sb.s_time_granularity = 1;
  f.sb.s_time_min = LLONG_MIN;
  f.sb.s_time_max = LLONG_MAX;
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_access_times(struct ktest *t) {
  // Under relatime the access time is updated if it is not later than the modification or change
  // time, or if it is at least a day old. So -100 against -100 updates, -86400 updates, and -86399
  // with older changes does not. Without relatime any difference from the current time is enough,
  // which is why only the "already now" row stays unchanged among the strict ones.
  static const struct {
    const char *what;
    unsigned int mnt_flags, sb_flags, i_flags;
    bool dir, unmapped_owner;
    int atime, mtime, ctime;  // seconds from now
    bool updated;
  } cases[] = {
      {"relatime, read within a day", mnt_relatime, 0, 0, false, false, -100, -200, -200, false},
      {"relatime, a day since the read", mnt_relatime, 0, 0, false, false, -86400, -90000, -90000, true},
      {"relatime, a second short of a day", mnt_relatime, 0, 0, false, false, -86399, -90000, -90000, false},
      {"relatime, modified since", mnt_relatime, 0, 0, false, false, -100, -50, -200, true},
      {"relatime, modified with the read", mnt_relatime, 0, 0, false, false, -100, -100, -200, true},
      {"relatime, changed since", mnt_relatime, 0, 0, false, false, -100, -200, -50, true},
      {"relatime, lazy instance", mnt_relatime, SB_LAZYTIME, 0, false, false, -100, -50, -200, true},
      {"strict", 0, 0, 0, false, false, -100, -200, -200, true},
      {"strict, already now", 0, 0, 0, false, false, 0, -200, -200, false},
      {"noatime mount", mnt_noatime, 0, 0, false, false, -100, -50, -50, false},
      {"nodiratime mount, directory", mnt_nodiratime, 0, 0, true, false, -100, -50, -50, false},
      {"nodiratime mount, file", mnt_nodiratime, 0, 0, false, false, -100, -50, -50, true},
      {"read-only mount", mnt_readonly, 0, 0, false, false, -100, -50, -50, false},
      {"noatime instance", 0, SB_NOATIME, 0, false, false, -100, -50, -50, false},
      {"nodiratime instance, directory", 0, SB_NODIRATIME, 0, true, false, -100, -50, -50, false},
      {"read-only instance", 0, SB_RDONLY, 0, false, false, -100, -50, -50, false},
      {"noatime inode", 0, 0, IF_NOATIME, false, false, -100, -50, -50, false},
      {"unmapped owner", 0, 0, 0, false, true, -100, -50, -50, false},
  };
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-atime"));
  struct inode *inode = fixture_inode(&f, 2, S_IFREG | 0644);
  struct dentry *d = fixture_child(f.root, "file", inode);
  KT_ASSERT_TRUE(t, d);
  struct path path = {&f.mnt, d};
  for (const auto &c : cases) {
    // The clock must not move while a case runs; else it runs again.
    bool settled = false;
    for (int tries = 0; tries < 20 && !settled; tries++) {
      struct sec_nsec64 now = current_time(inode);
      // All three times reuse the nanoseconds of now, so that the offsets are whole seconds and
      // the one-day boundary is hit exactly.
      inode->i_atime = {now.tv_sec + c.atime, now.tv_nsec};
      inode->i_mtime = {now.tv_sec + c.mtime, now.tv_nsec};
      inode->i_ctime = {now.tv_sec + c.ctime, now.tv_nsec};
      // Cleared so that any dirty bit seen after touch_atime was set by it.
      inode->i_state &= ~ISTATE_DIRTY;
      // One inode plays both file and directory; the nodiratime rows depend on nothing but its
      // mode.
      inode->i_mode = c.dir ? S_IFDIR | 0755 : S_IFREG | 0644;
      inode->i_flags = c.i_flags;
      inode->i_uid = c.unmapped_owner ? INVALID_UID : 0;
      f.mnt.mnt_flags = c.mnt_flags;
      f.sb.s_flags = SB_ACTIVE | SB_BORN | c.sb_flags;
      struct sec_nsec64 before = inode->i_atime;
      touch_atime(&path);
      // If the clock has ticked since now was read, the update may carry either time. The attempt
      // is thrown away and all fields are set up again.
      if (!times_equal(current_time(inode), now)) continue;
      settled = true;
      bool updated = !times_equal(inode->i_atime, before);
      if (updated != c.updated) KT_FAIL(t, "%s: updated %d", c.what, updated);
      if (updated) {
        KT_EXPECT_TRUE(t, times_equal(inode->i_atime, now));
        // Lazy time keeps the change in memory only.
        KT_EXPECT_EQ(t, inode->i_state & ISTATE_DIRTY,
                     (c.sb_flags & SB_LAZYTIME) ? (unsigned long)ISTATE_DIRTY_TIME : (unsigned long)ISTATE_DIRTY_SYNC);
      } else {
        KT_EXPECT_EQ(t, inode->i_state & ISTATE_DIRTY, 0ul);
      }
    }
    // Fails a case whose 20 attempts all met a tick, as none of its checks would have run.
    KT_EXPECT_TRUE(t, settled);
  }
  // The last row leaves an unmapped owner behind. Mode, flags, owner and state are put back before
  // the inode is released, so that the teardown does not meet the settings of a test case.
  inode->i_mode = S_IFREG | 0644;
  inode->i_flags = 0;
  inode->i_uid = 0;
  inode->i_state &= ~ISTATE_DIRTY;
  f.mnt.mnt_flags = 0;
  f.sb.s_flags = SB_ACTIVE | SB_BORN;
  // The dentry holds the inode's reference, so dropping it lets go of both; there is no separate
  // iput.
  dput(d);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_modification_times(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-mtime"));
  struct inode *inode = fixture_inode(&f, 2, S_IFREG | 0644);
  struct dentry *d = fixture_child(f.root, "file", inode);
  KT_ASSERT_TRUE(t, d);
  static struct file file;
  file = {};
  // The path supplies the mount, whose read-only flag is tested, and f_inode the inode to be
  // updated. Everything else in the file stays zero.
  file.f_path = {&f.mnt, d};
  file.f_inode = inode;
  // The low bit of the version records that the value has been queried. 5 has it set, so the next
  // change must be visible: the counter moves on and the bit is cleared, giving 6. 4 has not been
  // queried and can stay as it is even though the times change.
  static const struct {
    const char *what;
    unsigned int i_flags, mnt_flags, sb_flags;
    u64 version, version_after;
    bool updated;
  } cases[] = {
      {"plain", 0, 0, 0, 4, 4, true},
      {"no times kept", IF_NOCMTIME, 0, 0, 4, 4, false},
      {"read-only mount", 0, mnt_readonly, 0, 4, 4, false},
      {"versions, queried", 0, 0, SB_I_VERSION, 5, 6, true},
      {"versions, not queried", 0, 0, SB_I_VERSION, 4, 4, true},
  };
  for (const auto &c : cases) {
    bool settled = false;
    for (int tries = 0; tries < 20 && !settled; tries++) {
      struct sec_nsec64 now = current_time(inode);
      // A hundred seconds back with zero nanoseconds, so that an update is certain to be visible.
      struct sec_nsec64 old = {now.tv_sec - 100, 0};
      inode->i_mtime = inode->i_ctime = old;
      inode->i_version = c.version;
      inode->i_flags = c.i_flags;
      inode->i_state &= ~ISTATE_DIRTY;
      f.mnt.mnt_flags = c.mnt_flags;
      f.sb.s_flags = SB_ACTIVE | SB_BORN | c.sb_flags;
      // Returns 0 also where nothing is to be updated, such as on a read-only mount; skipping the
      // update is not an error.
      KT_EXPECT_EQ(t, file_update_time(&file), 0);
      if (!times_equal(current_time(inode), now)) continue;
      settled = true;
      bool updated = times_equal(inode->i_mtime, now) && times_equal(inode->i_ctime, now);
      if (updated != c.updated) KT_FAIL(t, "%s: updated %d", c.what, updated);
      // A skipped update must leave the old time exactly in place, not merely differ from the
      // current one.
      if (!c.updated) KT_EXPECT_TRUE(t, times_equal(inode->i_mtime, old));
      KT_EXPECT_EQ(t, inode->i_version, c.version_after);
      KT_EXPECT_EQ(t, inode->i_state & ISTATE_DIRTY, c.updated ? (unsigned long)ISTATE_DIRTY_SYNC : 0ul);
    }
    KT_EXPECT_TRUE(t, settled);
  }
  f.sb.s_flags = SB_ACTIVE | SB_BORN;
  f.mnt.mnt_flags = 0;
  inode->i_flags = 0;
  inode->i_state &= ~ISTATE_DIRTY;
  dput(d);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_get_next_ino_wrap(struct ktest *t) {
  // The counter serves the whole system, so it is moved to its end only for the length of this
  // test and put back afterwards.
  unsigned long saved = get_next_ino_last;
  // The variable holds the last number handed out: the next is ULONG_MAX, then the addition wraps
  // to 0, which is passed over in favour of 1.
  get_next_ino_last = ULONG_MAX - 1;
  KT_EXPECT_EQ(t, get_next_ino(), ULONG_MAX);
  KT_EXPECT_EQ(t, get_next_ino(), 1ul);  // 0 is skipped
  KT_EXPECT_EQ(t, get_next_ino(), 2ul);
  get_next_ino_last = saved;
}

static void t_special_inodes(struct ktest *t) {
  // Device nodes keep their device number and a FIFO gets the pipe table. Sockets and modes that
  // are not special keep the table that refuses to open, but only the latter are reported, with
  // the mode in octal.
  static const struct {
    unsigned short mode;
    u32 rdev;
    bool refused, has_rdev;
    const char *bogus;  // the report, or null
  } cases[] = {
      {S_IFCHR | 0600, 0x501, false, true, nullptr},
      {S_IFBLK | 0660, 0x800, false, true, nullptr},
      {S_IFIFO | 0644, 0, false, false, nullptr},
      {S_IFSOCK | 0755, 0, true, false, nullptr},
      {S_IFREG | 0644, 0x1234, true, false, "init_special_inode: bogus i_mode (100644) for inode in-special:7"},
      {S_IFDIR | 0755, 0x1234, true, false, "init_special_inode: bogus i_mode (40755) for inode in-special:7"},
  };
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-special"));
  for (const auto &c : cases) {
    // The number can be reused by every case because the inode is not hashed and goes away at its
    // iput. It appears in the expected reports as the 7 after the instance name.
    struct inode *inode = fixture_inode(&f, 7, 0);
    KT_ASSERT_TRUE(t, inode);
    u64 mark = log_mark();
    init_special_inode(inode, c.mode, c.rdev);
    KT_EXPECT_EQ(t, inode->i_mode, c.mode);
    KT_EXPECT_EQ(t, inode->i_fop == &open_refused_file_ops, c.refused);
    // A number passed for a mode that is not a device, such as 0x1234 for a regular file, must not
    // be stored.
    KT_EXPECT_EQ(t, inode->i_rdev, c.has_rdev ? c.rdev : 0u);
    // A FIFO opens through the pipe table; no device is registered under
    // these numbers, and no socket can be opened.
    static struct file file;
    file = {};
    if (S_ISFIFO(c.mode))
      KT_EXPECT_TRUE(t, inode->i_fop == &pipe_file_ops);
    else
      KT_EXPECT_EQ(t, inode->i_fop->open(inode, S_ISBLK(c.mode) ? &file : nullptr), -ENXIO);
    // The report is a debug record: found in the log whatever the consoles print.
    KT_EXPECT_EQ(t, log_has_since(mark, "init_special_inode: bogus"), c.bogus != nullptr);
    if (c.bogus) KT_EXPECT_TRUE(t, log_has_since(mark, c.bogus));
    iput(inode);
  }
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_inode_lru_scan(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-lru"));
  struct inode *in[4];
  for (int i = 0; i < 4; i++) {
    in[i] = fixture_iget(&f, 200 + i);
    KT_ASSERT_TRUE(t, in[i]);
  }
  // in[3] keeps a clean page in its cache.
  KT_ASSERT_TRUE(t, cache_clean_page(in[3]));
  // in[3] is still held, so it is not among the three inodes on the LRU for the first scan.
  for (int i = 0; i < 3; i++) iput(in[i]);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru), 3ul);
  // The inode stays on the list while it is held; dropping it again only sets the referenced mark,
  // which buys it one more pass.
  iput(igrab(in[1]));  // used while on the LRU
  KT_EXPECT_TRUE(t, in[1]->i_state & ISTATE_REFERENCED);
  // Taking a reference does not remove the inode from the LRU. The scan finds it in use and takes
  // it off then.
  igrab(in[2]);  // in use again
  struct shrink_request req = {};
  req.to_scan = 3;
  unsigned int evicted = f.evict_calls;
  // in[0] goes, in[1] gets its second chance, in[2] leaves the LRU in use.
  KT_EXPECT_EQ(t, inode_lru_scan_sb(&f.sb, &req), 2ul);
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
  KT_EXPECT_FALSE(t, in[1]->i_state & ISTATE_REFERENCED);
  KT_EXPECT_TRUE(t, on_lru(in[1]));
  KT_EXPECT_FALSE(t, on_lru(in[2]));
  iput(in[2]);
  iput(in[3]);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru), 3ul);
  // The cached page is given up first; the inode itself on a later pass.
  unsigned long steals = vm_event_states.event[PGINODESTEAL];
  req.to_scan = 16;
  // These two are in[1], whose mark the first scan cleared, and in[2], which came back to the list
  // unmarked. in[3] loses only its page.
  KT_EXPECT_EQ(t, inode_lru_scan_sb(&f.sb, &req), 2ul);
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 3);
  KT_EXPECT_EQ(t, vm_event_states.event[PGINODESTEAL], steals + 1);
  KT_EXPECT_EQ(t, in[3]->i_data.nr_cached_pages, 0u);
  KT_EXPECT_TRUE(t, on_lru(in[3]));
  // The same steal by the reclaim daemon counts as its own, and credits the
  // pages to the reclaiming task.
  KT_ASSERT_TRUE(t, cache_clean_page(in[3]));
  unsigned long kswapd_steals = vm_event_states.event[KSWAPD_INODESTEAL];
  steals = vm_event_states.event[PGINODESTEAL];
  // While the credit hangs on the current task, pages freed by the scan are added to it. It lives
  // on this stack frame and so has to be removed before the test returns.
  struct reclaim_credit credit = {};
  reclaim_credit_hang(&credit);
  // The scan tells the daemon from other reclaimers by this task flag, so the test poses as the
  // daemon for one call and clears the flag right after it.
  current_task->flags |= PF_KSWAPD;
  // With a budget of one, the scan ends once the page is taken and does not get back to the inode,
  // so the mark set by dropping its reference is still there for the next pass.
  req.to_scan = 1;
  inode_lru_scan_sb(&f.sb, &req);
  current_task->flags &= ~PF_KSWAPD;
  reclaim_credit_remove(&credit);
  KT_EXPECT_EQ(t, credit.slab_pages_freed, 1ul);
  // Its reference, dropped again, marked it: one pass clears the mark.
  req.to_scan = 16;
  KT_EXPECT_EQ(t, inode_lru_scan_sb(&f.sb, &req), 0ul);
  KT_EXPECT_EQ(t, vm_event_states.event[KSWAPD_INODESTEAL], kswapd_steals + 1);
  // The daemon's steal must not show up in the other counter as well.
  KT_EXPECT_EQ(t, vm_event_states.event[PGINODESTEAL], steals);
  KT_EXPECT_EQ(t, in[3]->i_data.nr_cached_pages, 0u);
  req.to_scan = 16;
  KT_EXPECT_EQ(t, inode_lru_scan_sb(&f.sb, &req), 1ul);
  // Four evictions since the baseline, one for each inode of the array.
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 4);
  KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_inode_lru), 0ul);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_invalidate_all(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-invalidate"));
  struct inode *in[3];
  for (int i = 0; i < 3; i++) {
    in[i] = fixture_iget(&f, 300 + i);
    KT_ASSERT_TRUE(t, in[i]);
  }
  // Made dirty while still held, so that its last iput keeps it hashed but off the LRU.
  mark_inode_dirty_sync(in[1]);
  iput(in[0]);  // clean and unused
  iput(in[1]);  // dirty and unused
  // in[2] and the root stay in use.
  unsigned int evicted = f.evict_calls;
  // The result says whether busy inodes remain and is not a count: the second call below returns 1
  // too, although both in[2] and the root are left. Without the flag, a dirty inode is passed
  // over.
  KT_EXPECT_EQ(t, inode_invalidate_all(&f.sb, false), 1);
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 1);
  KT_EXPECT_EQ(t, ilookup(&f.sb, 300), (struct inode *)nullptr);
  // The lookup without a reference finds the unused inode and leaves its state alone, so the next
  // call still meets it as dirty and unused.
  KT_EXPECT_EQ(t, find_inode_by_ino_rcu(&f.sb, 301), in[1]);
  KT_EXPECT_EQ(t, inode_invalidate_all(&f.sb, true), 1);
  KT_EXPECT_EQ(t, f.evict_calls, evicted + 2);
  KT_EXPECT_EQ(t, find_inode_by_ino_rcu(&f.sb, 301), (struct inode *)nullptr);
  KT_EXPECT_EQ(t, find_inode_by_ino_rcu(&f.sb, 302), in[2]);
  iput(in[2]);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static void t_inode_counts(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "in-counts"));
  // The record is a snapshot that changes only when it is updated, so each comparison needs an
  // update just before it.
  inode_state_update();
  long total = inode_state_record.nr_inodes, unused = inode_state_record.nr_unused;
  struct inode *a = fixture_iget(&f, 3);
  KT_ASSERT_TRUE(t, a);
  inode_state_update();
  KT_EXPECT_EQ(t, inode_state_record.nr_inodes, total + 1);
  // The estimate is made from the inodes in use, that is, all less the unused ones. Releasing a
  // clean inode therefore lowers it by one, though nothing was written.
  long busy = inodes_dirty_estimate();
  iput(a);
  inode_state_update();
  KT_EXPECT_EQ(t, inode_state_record.nr_unused, unused + 1);
  KT_EXPECT_EQ(t, inodes_dirty_estimate(), busy - 1);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
  inode_state_update();
  // The baseline was taken with the root already present. The teardown frees both a and the root,
  // which leaves one fewer than at the start.
  KT_EXPECT_EQ(t, inode_state_record.nr_inodes, total - 1);  // the root went too
  KT_EXPECT_EQ(t, inode_state_record.nr_unused, unused);
}

// What the instance's "security." handler answers for "security.capability".
static int caps_answer;

static int caps_get(const struct xattr_ns_handler *, struct dentry *, struct inode *, const char *name, void *,
                    size_t) {
  // The handler is given the name without its "security." prefix. Any other attribute is reported
  // as absent.
  return strcmp(name, "capability") ? -ENODATA : caps_answer;
}

// The kill bits of a plain regular file follow its capability attribute:
// present asks for its removal, absent or unsupported asks for nothing, and
// an error in reading it is passed on rather than taken for absent.
static void t_kill_privs_bits(struct ktest *t) {
  static const struct xattr_ns_handler security = {.name = nullptr, .prefix = "security.", .flags = 0,
                                                   .list = nullptr, .get = caps_get, .set = nullptr};
  static const struct xattr_ns_handler *const handlers[] = {&security, nullptr};
  // No fixture is used here: three zeroed objects, with just the fields this query needs, stand
  // for the instance, the inode and the dentry.
  struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
  struct inode *inode = (struct inode *)kzalloc(sizeof(*inode), GFP_KERNEL);
  struct dentry *dentry = (struct dentry *)kzalloc(sizeof(*dentry), GFP_KERNEL);
  // The check does not end the test, so a failed allocation still reaches the kfree calls below,
  // which accept null.
  if (KT_EXPECT_TRUE(t, sb && inode && dentry)) {
    sb->s_xattr_handlers = handlers;
    inode->i_sb = sb;
    inode->i_opflags = IOPF_XATTR;
    inode->i_mode = S_IFREG | 0644;
    dentry->d_inode = inode;
    struct {
      // A positive answer is the length of the attribute's value, so 20 means present. A length of
      // 0 asks for nothing, like an absent attribute.
      int answer, bits;
    } const cases[] = {
        {20, ATTR_KILL_PRIV}, {0, 0}, {-ENODATA, 0}, {-EOPNOTSUPP, 0}, {-EIO, -EIO},
    };
    for (const auto &c : cases) {
      caps_answer = c.answer;
      if (!KT_EXPECT_EQ(t, dentry_kill_privs_bits(dentry), c.bits)) ktest_note("attribute read gives %d", c.answer);
    }
    // caps_answer is still -EIO from the last case, so a result of 0 shows that the flag settles
    // the matter without the attribute being read.
    inode->i_flags = IF_NOSEC;
    KT_EXPECT_EQ(t, dentry_kill_privs_bits(dentry), 0);
  }
  kfree(dentry);
  kfree(inode);
  kfree(sb);
}

// A test function runs only if it is listed here.
static const struct ktest_case inode_cases[] = {
    KTEST_CASE(t_iget_locked_parallel),
    KTEST_CASE(t_creating_inodes),
    KTEST_CASE(t_iget5),
    KTEST_CASE(t_last_iput),
    KTEST_CASE(t_link_counts),
    KTEST_CASE(t_timestamp_truncate),
    KTEST_CASE(t_access_times),
    KTEST_CASE(t_modification_times),
    KTEST_CASE(t_get_next_ino_wrap),
    KTEST_CASE(t_special_inodes),
    KTEST_CASE(t_inode_lru_scan),
    KTEST_CASE(t_invalidate_all),
    KTEST_CASE(t_inode_counts),
    KTEST_CASE(t_kill_privs_bits),
};
KTEST_SUITE(inode, inode_cases);
