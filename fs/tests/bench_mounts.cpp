// Mount figures: the lock-free lookup of the mount on a path (and its
// reference) with 2048 mounts hashed, beside the same lookup when one
// mount is; and write access beside a bare reference pair on a mount in
// a namespace.
// Processor cycles (RDTSC).  Not a pass/fail test and not run by default:
// boot with "ktest=bench_mounts".
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/sprintf.h"
#include "toyfs.h"

using namespace toyfs;

namespace {

constexpr u32 MOUNTS = 2048;
constexpr u32 ROUNDS = 50000;

struct dentry *dirs[MOUNTS];

// Times ROUNDS covering lookups spread over the first `n` directories.
u64 time_lookups(struct mount *root, u32 n, unsigned int *misses) {
  u64 start = ktest_cycles();
  for (u32 i = 0; i < ROUNDS; i++) {
    struct path p = {root, dirs[(i * 40503u) % n]};
    struct mount *m = mount_lookup_covering(&p);
    if (!m) {
      (*misses)++;
      continue;
    }
    mntput(m);
  }
  return ktest_cycles() - start;
}

void t_lookup_scaling(struct ktest *t) {
  reset();
  struct mount *root = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  for (u32 i = 0; i < MOUNTS; i++) {
    char name[16];
    snprintf(name, sizeof(name), "d%u", i);
    dirs[i] = mkdir(root->mnt_root, name);
    KT_ASSERT_TRUE(t, dirs[i] != nullptr);
  }
  struct mount_namespace *ns = ns_enter(root);
  KT_ASSERT_TRUE(t, ns != nullptr);
  // One mount first: the baseline.
  struct mount *m = mount_clone(root, dirs[0], CL_PRIVATE);
  KT_ASSERT_TRUE(t, !IS_ERR(m) && attach(m, root, dirs[0]) == 0);
  unsigned int misses = 0;
  u64 one = time_lookups(root, 1, &misses);
  for (u32 i = 1; i < MOUNTS; i++) {
    m = mount_clone(root, dirs[i], CL_PRIVATE);
    KT_ASSERT_TRUE(t, !IS_ERR(m) && attach(m, root, dirs[i]) == 0);
  }
  u64 many = time_lookups(root, MOUNTS, &misses);
  KT_EXPECT_EQ(t, misses, 0u);
  ktest_bench_note_vs(ROUNDS, many, ROUNDS, one, "with 1 mount", "bench_mounts: covering lookup with %u mounts (%u buckets)",
                      MOUNTS, mount_hash_buckets());
  ns_leave(ns);
  let_releases_run();
}

void t_write_access(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  // In a namespace, where a put only counts.
  struct mount_namespace *ns = ns_enter(m);
  KT_ASSERT_TRUE(t, ns != nullptr);
  u64 start = ktest_cycles();
  for (u32 i = 0; i < ROUNDS; i++) mntput(mntget(m));
  u64 refs = ktest_cycles() - start;
  unsigned int bad = 0;
  start = ktest_cycles();
  for (u32 i = 0; i < ROUNDS; i++) {
    if (mnt_want_write(m))
      bad++;
    else
      mnt_drop_write(m);
  }
  u64 writes = ktest_cycles() - start;
  KT_EXPECT_EQ(t, bad, 0u);
  ktest_bench_note_vs(ROUNDS, writes, ROUNDS, refs, "mntget and mntput", "bench_mounts: mnt_want_write and mnt_drop_write");
  ns_leave(ns);
  let_releases_run();
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_lookup_scaling),
    KTEST_CASE(t_write_access),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_mounts, bench_cases);
