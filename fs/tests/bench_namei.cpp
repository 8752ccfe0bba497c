// Path-walk figures on a walk-filesystem instance: walks of a cached
// six-component path in lockless mode, the same walks forced into
// reference mode beside them, and kern_path with its name copy beside the
// lockless walk alone.  Not run by default: boot with "ktest=bench_namei".
#include "walkfs.h"

#include "nolvo/err.h"
#include "nolvo/ktest_bench.h"
#include "../namei_internal.h"

using namespace walkfs;

namespace {

constexpr int walks = 20000;
const char six[] = "a/b/c/d/e/f";

// Walks the record `walks` times with the given first-attempt flags: the cycles taken.
u64 time_walks(struct ktest *t, struct filename *name, unsigned int flags) {
  u64 start = ktest_cycles();
  for (int i = 0; i < walks; i++) {
    struct walk_state w;
    struct path p;
    walk_begin(&w, AT_FDCWD, name, nullptr);
    int err = walk_lookup_at(&w, flags, &p);
    walk_end(&w);
    if (err) {
      KT_FAIL(t, "walk failed: %d", err);
      return 0;
    }
    path_put(&p);
  }
  return ktest_cycles() - start;
}

} // namespace

static void t_bench_cached_walks(struct ktest *t) {
  reset();
  struct mount *mnt = new_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  scene sc = {};
  KT_ASSERT_TRUE(t, enter(&sc, mnt));
  struct dentry *d = mnt->mnt_root;
  const char *names[] = {"a", "b", "c", "d", "e", "f"};
  for (const char *n : names) d = mkdir(d, n);
  struct filename *name = name_copy_from_kernel(six);
  if (d && !IS_ERR(name)) {
    // Warm the caches once.
    time_walks(t, name, LF_RCU);
    u64 lockless = time_walks(t, name, LF_RCU);
    u64 referenced = time_walks(t, name, 0);
    u64 start = ktest_cycles();
    for (int i = 0; i < walks; i++) {
      struct path p;
      if (kern_path(six, 0, &p)) break;
      path_put(&p);
    }
    u64 whole = ktest_cycles() - start;
    ktest_bench_note(walks, lockless, "bench_namei: lockless walk of a cached six-component path");
    ktest_bench_note_vs(walks, referenced, walks, lockless, "lockless walk",
                        "bench_namei: the same walk in reference mode");
    ktest_bench_note_vs(walks, whole, walks, lockless, "lockless walk", "bench_namei: kern_path with its name copy");
  } else {
    KT_FAIL(t, "cannot build the path");
  }
  if (!IS_ERR(name)) filename_release(name);
  leave(&sc);
}

static const struct ktest_case bench_namei_cases[] = {
    KTEST_CASE(t_bench_cached_walks),
};
KTEST_SUITE_CONFIGURED(bench_namei, bench_namei_cases);
