// Whole-file kernel reads and range cloning/deduplication on files of the
// toy filesystem: the size, offset and writer rules of kernel_read_file,
// the checks of cloning (through a remap slot that only runs the generic
// preparation), and the per-destination results of deduplication.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/kernel_read_file.h"
#include "nolvo/ktest.h"
#include "nolvo/read_write.h"
#include "nolvo/remap_range.h"
#include "nolvo/sched/task.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "call_scene.h"

using call_scene::file_at;
using call_scene::scene;
using task_test::syscall;

namespace {

enum : unsigned long { NR_OPEN = 5, NR_CLOSE = 6 };
constexpr size_t FSIZE = 8192;

// A file of n bytes, byte i being (i * 7 + seed) & 0xff; its descriptor.
int make_file(scene &s, const char *name, size_t n, unsigned char seed, unsigned long flags = O_RDWR) {
  int fd = (int)syscall(NR_OPEN, s.str(name), O_CREAT | flags, 0644);
  if (fd < 0 || !n) return fd;
  char *buf = (char *)kmalloc(n, GFP_KERNEL);
  for (size_t i = 0; i < n; i++) buf[i] = (char)(i * 7 + seed);
  loff_t pos = 0;
  kernel_write(file_at(fd), buf, n, &pos);
  kfree(buf);
  return fd;
}

int open_fd(scene &s, const char *name, unsigned long flags) { return (int)syscall(NR_OPEN, s.str(name), flags, 0); }

// The remap slot of a filesystem that shares nothing itself: it runs the
// checks and reports the length they settled on.
loff_t prep_only_remap(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, loff_t len,
                       unsigned int flags) {
  int err = generic_remap_file_range_prep(in, pos_in, out, pos_out, &len, flags);
  return err ? err : len;
}

struct file_ops remap_ops;

// Gives the open file the same table with the remap slot filled.
void with_remap(struct file *f) {
  remap_ops = *f->f_op;
  remap_ops.remap_range = prep_only_remap;
  f->f_op = &remap_ops;
}

void t_kernel_read_file_rules(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  int full = make_file(s, "/full", FSIZE, 1), empty = make_file(s, "/empty", 0, 0);
  KT_ASSERT_GE(t, full, 0);
  KT_ASSERT_GE(t, empty, 0);
  int ro = open_fd(s, "/full", O_RDONLY), ero = open_fd(s, "/empty", O_RDONLY);
  syscall(NR_CLOSE, (unsigned long)full);
  syscall(NR_CLOSE, (unsigned long)empty);
  file_fixture::releases_run();
  struct file *f = file_at(ro);
  KT_ASSERT_EQ(t, atomic_read(&file_inode(f)->i_writecount), 0);
  char small[100];
  size_t fsize = 0;
  struct {
    loff_t offset;
    bool own_buffer;
    size_t buf_size;
    bool want_size;
    ssize_t result;
  } cases[] = {
      {0, false, 0x7fffffff, false, (ssize_t)FSIZE},  // whole file into a new buffer
      {0, true, sizeof(small), false, -EFBIG},        // larger than the buffer, no size asked
      {0, true, sizeof(small), true, sizeof(small)},  // the buffer's worth, the full size reported
      {4000, true, sizeof(small), true, sizeof(small)},
      {4000, false, sizeof(small), true, -EINVAL},    // an offset needs the caller's buffer
      {FSIZE + 1, true, sizeof(small), true, -EINVAL},
  };
  for (auto &c : cases) {
    void *buf = c.own_buffer ? small : nullptr;
    fsize = 0;
    ssize_t r = kernel_read_file(f, c.offset, &buf, c.buf_size, c.want_size ? &fsize : nullptr,
                                 kernel_read_file_id::unknown);
    KT_EXPECT_EQ(t, r, c.result);
    if (r > 0) {
      const char *p = (const char *)buf;
      bool pattern = true;
      for (ssize_t i = 0; i < r; i++) pattern &= p[i] == (char)((c.offset + i) * 7 + 1);
      KT_EXPECT_TRUE(t, pattern);
      if (c.want_size) KT_EXPECT_EQ(t, fsize, FSIZE);
    }
    if (!c.own_buffer && buf) vfree(buf);
  }
  void *buf = nullptr;
  KT_EXPECT_EQ(t, kernel_read_file(file_at(ero), 0, &buf, 0x7fffffff, nullptr, kernel_read_file_id::unknown),
               -EINVAL);
  // Too large for a whole-file read.
  struct inode *inode = file_inode(f);
  i_size_write(inode, 3ll << 30);
  KT_EXPECT_EQ(t, kernel_read_file(f, 0, &buf, 0x7fffffff, nullptr, kernel_read_file_id::unknown), -EFBIG);
  i_size_write(inode, FSIZE);
  // Writers are refused while reading, and a file open for writing is not read.
  int wr = open_fd(s, "/full", O_WRONLY);
  KT_ASSERT_GE(t, wr, 0);
  KT_EXPECT_EQ(t, kernel_read_file(f, 0, &buf, 0x7fffffff, nullptr, kernel_read_file_id::unknown), -ETXTBSY);
  syscall(NR_CLOSE, (unsigned long)wr);
  file_fixture::releases_run();
  KT_EXPECT_EQ(t, kernel_read_file_from_fd(ro, 0, &buf, 0x7fffffff, nullptr, kernel_read_file_id::unknown),
               (ssize_t)FSIZE);
  if (buf) vfree(buf);
  buf = nullptr;
  KT_EXPECT_EQ(t, kernel_read_file_from_fd(999, 0, &buf, 0x7fffffff, nullptr, kernel_read_file_id::unknown),
               -EBADF);
  KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
}

void t_clone_checks(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  int a = make_file(s, "/a", FSIZE, 1), b = make_file(s, "/b", FSIZE, 2), plain = make_file(s, "/p", FSIZE, 3);
  int app = open_fd(s, "/b", O_WRONLY | O_APPEND);
  KT_ASSERT_GE(t, app, 0);
  struct file *fa = file_at(a), *fb = file_at(b), *fp = file_at(plain), *fapp = file_at(app);
  with_remap(fa);
  fb->f_op = fa->f_op;
  fapp->f_op = fa->f_op;
  struct file *other = shmem_file_setup("remap-other", FSIZE, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  struct {
    struct file *in, *out;
    long long pos_in, pos_out, len;
    long long result;
  } cases[] = {
      {fa, fb, 0, 0, FSIZE, FSIZE},          // the whole file
      {fa, fb, 0, 0, 0, FSIZE},              // length 0: to the end of the in file
      {fa, fb, 4096, 0, 0, FSIZE - 4096},
      {fa, fb, 1, 0, 4096, -EINVAL},         // misaligned
      {fa, fb, 0, 4097, 4096, -EINVAL},
      {fa, fb, -4096, 0, 4096, -EINVAL},     // negative position
      {fa, fb, 0, 0, 3 * FSIZE, -EINVAL},    // past the end, shortening not accepted
      {fa, fa, 0, 4096, FSIZE, -EINVAL},     // overlapping ranges of one file
      {fa, fa, 0, 4096, 4096, 4096},
      {fa, fapp, 0, 0, 4096, -EBADF},        // appending destination
      {fp, fb, 0, 0, 4096, -EOPNOTSUPP},     // no remap slot
      {fa, other, 0, 0, 4096, -EXDEV},       // another filesystem
  };
  for (auto &c : cases) {
    long long r = vfs_clone_file_range(c.in, c.pos_in, c.out, c.pos_out, c.len, 0);
    KT_EXPECT_EQ(t, r, c.result);
  }
  KT_EXPECT_EQ(t, vfs_clone_file_range(fa, 0, fb, 0, 3 * FSIZE, REMAP_FILE_CAN_SHORTEN), (long long)FSIZE);
  // A length-0 clone (to the end of the in file) that the file-size limit
  // cuts short is refused unless the caller accepts a shorter range.
  struct rlimit *lim = &current_task->signal_group_ref->rlimits[RLIMIT_FSIZE];
  const unsigned long saved_limit = lim->rlim_cur;
  lim->rlim_cur = 4096;
  long long cut = vfs_clone_file_range(fa, 0, fb, 0, 0, 0);
  long long cut_shortened = vfs_clone_file_range(fa, 0, fb, 0, 0, REMAP_FILE_CAN_SHORTEN);
  lim->rlim_cur = saved_limit;
  KT_EXPECT_EQ(t, cut, -EINVAL);
  KT_EXPECT_EQ(t, cut_shortened, 4096);
  fput(other);
}

void t_dedupe_results(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  int src = make_file(s, "/src", FSIZE, 5), same = make_file(s, "/same", FSIZE, 5);
  int diff = make_file(s, "/diff", FSIZE, 6), tail = make_file(s, "/tail", FSIZE, 5);
  int plain = make_file(s, "/plain", FSIZE, 5);
  KT_ASSERT_GE(t, tail, 0);
  // Equal except for the last byte.
  char x = 0;
  loff_t pos = FSIZE - 1;
  kernel_write(file_at(tail), &x, 1, &pos);
  with_remap(file_at(src));
  const int dests[] = {same, diff, tail};
  for (int fd : dests) file_at(fd)->f_op = file_at(src)->f_op;
  size_t size = sizeof(struct file_dedupe_range) + 5 * sizeof(struct file_dedupe_range_info);
  auto *rec = (struct file_dedupe_range *)kzalloc(size, GFP_KERNEL);
  KT_ASSERT_TRUE(t, rec != nullptr);
  rec->src_offset = 0;
  rec->src_length = FSIZE;
  rec->dest_count = 5;
  struct {
    s64 fd;
    u32 reserved;
    s32 status;
    u64 bytes;
  } cases[] = {
      {same, 0, 0, FSIZE},  // equal: shared
      {diff, 0, 1, 0},      // different contents
      {999, 0, -EBADF, 0},  // no such descriptor, the next entries still run
      {same, 1, -EINVAL, 0},
      {tail, 0, 1, 0},      // a difference in the last page
  };
  for (unsigned int i = 0; i < 5; i++) {
    rec->info[i].dest_fd = cases[i].fd;
    rec->info[i].dest_offset = 0;
    rec->info[i].reserved = cases[i].reserved;
    rec->info[i].status = 77;
    rec->info[i].bytes_deduped = 77;
  }
  KT_EXPECT_EQ(t, vfs_dedupe_file_range(file_at(src), rec), 0);
  for (unsigned int i = 0; i < 5; i++) {
    KT_EXPECT_EQ(t, rec->info[i].status, cases[i].status);
    KT_EXPECT_EQ(t, rec->info[i].bytes_deduped, cases[i].bytes);
  }
  // Header checks.
  rec->reserved1 = 1;
  KT_EXPECT_EQ(t, vfs_dedupe_file_range(file_at(src), rec), -EINVAL);
  rec->reserved1 = 0;
  rec->src_length = FSIZE + 1;
  KT_EXPECT_EQ(t, vfs_dedupe_file_range(file_at(src), rec), -EINVAL);
  rec->src_length = FSIZE;
  KT_EXPECT_EQ(t, vfs_dedupe_file_range(file_at(plain), rec), -EOPNOTSUPP);
  kfree(rec);
}

const struct ktest_case remap_range_cases[] = {
    KTEST_CASE(t_kernel_read_file_rules),
    KTEST_CASE(t_clone_checks),
    KTEST_CASE(t_dedupe_results),
};

}  // namespace

KTEST_SUITE(remap_range, remap_range_cases);
