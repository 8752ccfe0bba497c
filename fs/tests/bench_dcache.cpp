// Dentry- and inode-cache figures on a fixture instance of 4096 cached
// names and inodes: the lock-free lookup of a hashed name beside hashing
// the name alone, the referenced lookup with its dput beside the lock-free
// one, and an iget_locked hit with its iput beside the lock-free inode
// search.  Not run by default: boot with "ktest=bench_dcache".
#include "vfs_fixture.h"

#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/sprintf.h"
#include "nolvo/vmalloc.h"

using namespace vfs_fixture;

namespace {

constexpr unsigned int entries = 4096;
constexpr int rounds = 16;

struct bench_name {
  char text[16];
  struct hashed_name q;
};

} // namespace

static void t_bench_cached_lookups(struct ktest *t) {
  static struct fixture_fs f;
  KT_ASSERT_TRUE(t, fixture_init(&f, "bench-dcache"));
  auto *names = (struct bench_name *)vmalloc(entries * sizeof(struct bench_name));
  KT_ASSERT_TRUE(t, names);
  for (unsigned int i = 0; i < entries; i++) {
    snprintf(names[i].text, sizeof(names[i].text), "file%04u", i);
    names[i].q = fixture_name(f.root, names[i].text);
    struct dentry *d = d_alloc(f.root, &names[i].q);
    KT_ASSERT_TRUE(t, d);
    struct inode *inode = fixture_iget(&f, 100 + i);
    KT_ASSERT_TRUE(t, inode);
    d_add(d, inode);
    dput(d);
  }
  u32 sink = 0;
  u64 start = ktest_cycles();
  for (int r = 0; r < rounds; r++)
    for (unsigned int i = 0; i < entries; i++) sink += full_name_hash(f.root, names[i].text, names[i].q.len);
  u64 hashing = ktest_cycles() - start;
  start = ktest_cycles();
  for (int r = 0; r < rounds; r++)
    for (unsigned int i = 0; i < entries; i++) {
      u32 seq;
      if (!dentry_lookup_rcu(f.root, &names[i].q, &seq)) KT_FAIL(t, "%s not found", names[i].text);
    }
  u64 lockless = ktest_cycles() - start;
  start = ktest_cycles();
  for (int r = 0; r < rounds; r++)
    for (unsigned int i = 0; i < entries; i++) dput(d_lookup(f.root, &names[i].q));
  u64 referenced = ktest_cycles() - start;
  start = ktest_cycles();
  for (int r = 0; r < rounds; r++)
    for (unsigned int i = 0; i < entries; i++)
      if (!find_inode_by_ino_rcu(&f.sb, 100 + i)) KT_FAIL(t, "inode %u not found", 100 + i);
  u64 inode_lockless = ktest_cycles() - start;
  start = ktest_cycles();
  for (int r = 0; r < rounds; r++)
    for (unsigned int i = 0; i < entries; i++) iput(iget_locked(&f.sb, 100 + i));
  u64 inode_hits = ktest_cycles() - start;
  u64 n = (u64)rounds * entries;
  ktest_note("bench_dcache: hash sum %u", sink);
  ktest_bench_note_vs(n, lockless, n, hashing, "hashing the name", "bench_dcache: lock-free lookup of a hashed name");
  ktest_bench_note_vs(n, referenced, n, lockless, "lock-free lookup", "bench_dcache: d_lookup and dput");
  ktest_bench_note_vs(n, inode_hits, n, inode_lockless, "lock-free inode search",
                      "bench_dcache: iget_locked hit and iput");
  vfree(names);
  KT_EXPECT_TRUE(t, fixture_teardown(&f));
}

static const struct ktest_case bench_dcache_cases[] = {
    KTEST_CASE(t_bench_cached_lookups),
};
KTEST_SUITE_CONFIGURED(bench_dcache, bench_dcache_cases);
