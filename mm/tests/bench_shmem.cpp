// Tmpfs page costs, each beside ramfs in the same boot: whole-page writes
// that allocate (charging the mount), rewrites of cached pages, and the
// truncation that gives the pages back; and a hole seek across a sparse
// file beside a plain seek.  Not run by default: boot with "ktest=bench_shmem".
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/ramfs.h"
#include "nolvo/read_write.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int PAGES = 512;
constexpr unsigned int ROUNDS = 8;
u8 page_buf[4096];

struct costs {
  u64 fill, rewrite, truncate;
};

// Cycles of writing PAGES fresh pages, rewriting them, and truncating to 0, ROUNDS times.
bool measure(struct ktest *t, struct fs_type *type, struct costs *c) {
  struct mount *mnt = vfs_kern_mount(type, 0, type->name, nullptr);
  if (IS_ERR(mnt)) {
    KT_FAIL(t, "%s: no mount (%ld)", type->name, PTR_ERR(mnt));
    return false;
  }
  struct file *f = file_open_root(mnt->mnt_root, mnt, "bench", O_CREAT | O_RDWR, 0644);
  if (IS_ERR(f)) {
    KT_FAIL(t, "%s: no file", type->name);
    mntput(mnt);
    return false;
  }
  *c = {};
  for (unsigned int r = 0; r < ROUNDS; r++) {
    for (int pass = 0; pass < 2; pass++) {
      loff_t pos = 0;
      u64 start = ktest_cycles();
      for (unsigned int i = 0; i < PAGES; i++) kernel_write(f, page_buf, sizeof(page_buf), &pos);
      (pass ? c->rewrite : c->fill) += ktest_cycles() - start;
    }
    struct attr_request attr = {};
    attr.valid = AR_SIZE;
    attr.size = 0;
    u64 start = ktest_cycles();
    inode_lock(file_inode(f));
    notify_change(f->f_path.dentry, &attr, nullptr);
    inode_unlock(file_inode(f));
    c->truncate += ktest_cycles() - start;
  }
  fput(f);
  mntput(mnt);
  return true;
}

} // namespace

static void t_bench_page_writes(struct ktest *t) {
  memset(page_buf, 0x6b, sizeof(page_buf));
  struct costs tmp, ram;
  if (!measure(t, &ramfs_fs_type, &ram) || !measure(t, &shmem_fs_type, &tmp)) return;
  const u64 n = (u64)PAGES * ROUNDS;
  ktest_bench_note_vs(n, tmp.fill, n, ram.fill, "ramfs", "bench_shmem: page write allocating a page");
  ktest_bench_note_vs(n, tmp.rewrite, n, ram.rewrite, "ramfs", "bench_shmem: page rewrite of a cached page");
  ktest_bench_note_vs(n, tmp.truncate, n, ram.truncate, "ramfs", "bench_shmem: truncation, per page freed");
}

// SEEK_HOLE from the start of a file whose pages are all data but the
// last: the scan gathers 15 entries at a time; SEEK_SET is the baseline.
static void t_bench_seek_hole(struct ktest *t) {
  struct file *f = shmem_file_setup("seek", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  f->f_mode |= FM_SEEK;  // internal files are not seekable by themselves
  loff_t pos = 0;
  for (unsigned int i = 0; i < PAGES; i++) kernel_write(f, page_buf, sizeof(page_buf), &pos);
  vfs_fallocate(f, 0, pos, 4096);  // a preallocated page at the end: a hole for seeking
  constexpr unsigned int SEEKS = 200;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < SEEKS; i++) vfs_llseek(f, 0, SEEK_HOLE);
  u64 hole = ktest_cycles() - start;
  start = ktest_cycles();
  for (unsigned int i = 0; i < SEEKS; i++) vfs_llseek(f, 0, SEEK_SET);
  u64 plain = ktest_cycles() - start;
  KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_HOLE), (loff_t)PAGES * 4096);
  ktest_bench_note_vs(SEEKS, hole, SEEKS, plain, "SEEK_SET", "bench_shmem: SEEK_HOLE over %u data pages", PAGES);
  fput(f);
}

static const struct ktest_case bench_shmem_cases[] = {
    KTEST_CASE(t_bench_page_writes),
    KTEST_CASE(t_bench_seek_hole),
};
KTEST_SUITE_CONFIGURED(bench_shmem, bench_shmem_cases);
