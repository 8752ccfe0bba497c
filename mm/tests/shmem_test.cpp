// The shared-memory filesystem from inside the kernel: percentage sizes,
// option errors and display, defaults, inode numbers and directory sizes,
// the charge retry after -ENOSPC, a fault waiting on a hole punch, hole
// reads through kernel and user iterators, preallocation and the seals at
// write_begin, and the internal files.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/mount.h"
#include "nolvo/open.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/wait.h"
#include "../../kernel/tasks/tests/task_test_util.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;

// A tmpfs instance mounted with the option text, gone at the end of the case.
struct tmpfs_instance {
  struct mount *mnt;
  explicit tmpfs_instance(const char *options) {
    char buf[128] = "";
    if (options) strlcpy(buf, options, sizeof(buf));
    mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", options ? buf : nullptr);
  }
  ~tmpfs_instance() {
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  explicit operator bool() const { return !IS_ERR(mnt); }
  struct shmem_sb *sbinfo() const { return SHMEM_SB(mnt->mnt_sb); }
  struct inode *root() const { return mnt->mnt_root->d_inode; }
  struct file *open(const char *name, unsigned int flags = O_CREAT | O_RDWR) const {
    return file_open_root(mnt->mnt_root, mnt, name, flags, 0644);
  }
};

// An open file, closed at the end of the scope.
struct open_file {
  struct file *f;
  explicit open_file(struct file *file) : f(file) {}
  ~open_file() {
    if (!IS_ERR_OR_NULL(f)) fput(f);
  }
  explicit operator bool() const { return !IS_ERR_OR_NULL(f); }
  struct inode *inode() const { return file_inode(f); }
};

long write_at(struct file *f, loff_t pos, size_t len, u8 byte = 0x5a) {
  static u8 buf[4096];
  memset(buf, byte, sizeof(buf));
  long total = 0;
  while (len) {
    size_t n = min(len, sizeof(buf));
    ssize_t r = kernel_write(f, buf, n, &pos);
    if (r < 0) return total ? total : r;
    total += r;
    len -= (size_t)r;
  }
  return total;
}

} // namespace

// size=N%: value x 4096 x pages / 100, in 64 bits and saturated.
static void t_percent_sizes(struct ktest *t) {
  struct {
    u64 value;
    unsigned long pages;
    u64 bytes;
  } cases[] = {
      {50, 262144, 536870912ull},                 // half of 1 GiB
      {100, 32768, 134217728ull},
      {0, 32768, 0},
      {1, 1, 40},                                 // 4096 / 100, rounded down
      {1000000, 262144, 10737418240000ull},       // beyond 32 bits, still exact
      {0x100000000ull, 262144, 0x100000000ull * 262144 * 4096 / 100},
      {~0ull / 4096, 2, ~0ull},                   // the product overflows: saturated
      {~0ull, 1, ~0ull},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, shmem_percent_bytes(c.value, c.pages), c.bytes);
  // The mount stores the rounded-up page count, clamped to its 32-bit limit.
  tmpfs_instance huge("size=18446744073709551615%");
  KT_ASSERT_TRUE(t, huge);
  KT_EXPECT_EQ(t, huge.sbinfo()->page_limit, 0xffffffffu);
  tmpfs_instance half("size=50%");
  KT_ASSERT_TRUE(t, half);
  KT_EXPECT_EQ(t, (unsigned long)half.sbinfo()->page_limit, (totalram_pages() + 1) / 2);  // bytes rounded up
}

// Each refused option fails the mount with -EINVAL and its message.
static void t_option_errors(struct ktest *t) {
  struct {
    const char *options, *message;
  } cases[] = {
      {"size=12q", "tmpfs: Bad value for 'size'"},
      {"nr_inodes=5x", "tmpfs: Bad value for 'nr_inodes'"},
      {"nr_blocks=1%", "tmpfs: Bad value for 'nr_blocks'"},
      {"huge=always", "tmpfs: Unsupported parameter 'huge'"},
      {"mpol=default", "tmpfs: Unsupported parameter 'mpol'"},
      {"inode64", "tmpfs: Cannot use inode64 with <64bit inums in kernel"},
      {"uid=4294967295", "tmpfs: Bad value for 'uid'"},
      // A size letter with no number is no size (not 0, which is no limit).
      {"size=k", "tmpfs: Bad value for 'size'"},
      {"nr_inodes=M", "tmpfs: Bad value for 'nr_inodes'"},
  };
  for (const auto &c : cases) {
    ktest_capture_buffer<512> log;
    log.start();
    tmpfs_instance m(c.options);
    log.stop();
    KT_EXPECT_EQ(t, IS_ERR(m.mnt) ? PTR_ERR(m.mnt) : 0L, (long)-EINVAL);
    if (!log.has(c.message)) KT_FAIL(t, "%s: no \"%s\" in \"%s\"", c.options, c.message, log.buf);
  }
  // Accepted: suffixes, node lists after a comma, huge=never, inode32.
  tmpfs_instance ok("nr_inodes=2k,huge=never,inode32,nr_blocks=1M");
  KT_ASSERT_TRUE(t, ok);
  KT_EXPECT_EQ(t, ok.sbinfo()->inode_limit, 2048u);
  KT_EXPECT_EQ(t, ok.sbinfo()->page_limit, 1048576u);
}

// Defaults, the root, statistics, option display and directory sizes.
static void t_defaults_and_display(struct ktest *t) {
  tmpfs_instance m(nullptr);
  KT_ASSERT_TRUE(t, m);
  struct shmem_sb *sbinfo = m.sbinfo();
  KT_EXPECT_EQ(t, (unsigned long)sbinfo->page_limit, totalram_pages() / 2);
  KT_EXPECT_EQ(t, (unsigned long)sbinfo->inode_limit, min(totalram_pages() / 2, totalram_pages() - totalhigh_pages()));
  KT_EXPECT_EQ(t, m.root()->i_mode, (u16)(S_IFDIR | 01777));
  KT_EXPECT_EQ(t, m.root()->i_size, 40ll);
  KT_EXPECT_EQ(t, m.mnt->mnt_sb->s_magic, TMPFS_MAGIC);
  KT_EXPECT_EQ(t, shmem_fs_type.flags, 0x2008u);
  {
    open_file f(m.open("a"));
    KT_ASSERT_TRUE(t, f);
    KT_EXPECT_EQ(t, m.root()->i_size, 60ll);
    struct statfs_record st = {};
    KT_ASSERT_EQ(t, m.mnt->mnt_sb->s_op->statfs(m.mnt->mnt_root, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, TMPFS_MAGIC);
    KT_EXPECT_EQ(t, st.f_files - st.f_ffree, 2ull);  // the root and "a"
    KT_EXPECT_EQ(t, st.f_blocks, (u64)sbinfo->page_limit);
  }
  // Nothing differs from the defaults: nothing is shown.
  char text[128];
  struct seq_file seq = {};
  seq.buf = text;
  seq.size = sizeof(text);
  KT_ASSERT_EQ(t, m.mnt->mnt_sb->s_op->show_options(&seq, m.mnt->mnt_root), 0);
  KT_EXPECT_EQ(t, seq.count, 0u);
  tmpfs_instance o("size=64k,nr_inodes=4,mode=0700,uid=5,gid=6");
  KT_ASSERT_TRUE(t, o);
  KT_EXPECT_EQ(t, o.root()->i_mode, (u16)(S_IFDIR | 0700));
  seq.count = 0;
  KT_ASSERT_EQ(t, o.mnt->mnt_sb->s_op->show_options(&seq, o.mnt->mnt_root), 0);
  text[min(seq.count, (u32)sizeof(text) - 1)] = 0;
  KT_EXPECT_STREQ(t, text, ",size=64k,nr_inodes=4,mode=700,uid=5,gid=6");
}

// Inode numbers skip 0; the internal mount takes them in batches of 1024.
static void t_inode_numbers(struct ktest *t) {
  tmpfs_instance m(nullptr);
  KT_ASSERT_TRUE(t, m);
  m.sbinfo()->next_inode_number = 0xffffffffu;
  struct inode *a = shmem_new_inode(m.mnt->mnt_sb, m.root(), S_IFREG | 0600, 0, 0);
  struct inode *b = shmem_new_inode(m.mnt->mnt_sb, m.root(), S_IFREG | 0600, 0, 0);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, a->i_ino, 0xfffffffful);
  KT_EXPECT_EQ(t, b->i_ino, 1ul);
  KT_EXPECT_EQ(t, SHMEM_I(a)->seal_bits, (u32)SEAL_LOCK_SEALS);
  iput(a);
  iput(b);

  struct shmem_sb *internal = SHMEM_SB(shmem_internal_mount->mnt_sb);
  u32 saved_next = internal->next_inode_number, saved_batch = *internal->inode_number_batch;
  internal->next_inode_number = 0;
  *internal->inode_number_batch = 2048;  // used up: a new batch starts
  struct file *f1 = shmem_file_setup("x", P, 0);
  struct file *f2 = shmem_file_setup("y", P, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f1) && !IS_ERR(f2));
  KT_EXPECT_EQ(t, file_inode(f1)->i_ino, 1ul);  // 0 is skipped
  KT_EXPECT_EQ(t, file_inode(f2)->i_ino, 2ul);
  KT_EXPECT_EQ(t, internal->next_inode_number, 1025u);
  KT_EXPECT_EQ(t, file_inode(f1)->i_nlink, 0u);
  KT_EXPECT_EQ(t, file_inode(f1)->i_size, (loff_t)P);
  KT_EXPECT_EQ(t, file_inode(f1)->i_mode, (u16)(S_IFREG | 0777));
  KT_EXPECT_TRUE(t, (f1->f_mode & (FM_READ | FM_WRITE)) == (FM_READ | FM_WRITE));
  fput(f1);
  fput(f2);
  internal->next_inode_number = saved_next + 1024;
  *internal->inode_number_batch = saved_batch;
  // Sizes beyond the largest file are refused.
  KT_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("z", TMPFS_MAX_BYTES + 1, 0)), (long)-EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("z", -1, 0)), (long)-EINVAL);
}

// A charge refused at the page limit is retried once after recounting:
// pages dropped from the cache behind the filesystem's back free their charge.
static void t_charge_retry_after_enospc(struct ktest *t) {
  tmpfs_instance m("size=8k");
  KT_ASSERT_TRUE(t, m);
  open_file f(m.open("f"));
  KT_ASSERT_TRUE(t, f);
  KT_ASSERT_EQ(t, write_at(f.f, 0, 2 * P), (long)(2 * P));
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 2ull);
  // Reclaim-like removal of page 0: the charge stays until a recount.
  struct page *page = find_lock_page(f.inode()->i_mapping, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  ClearPageDirty(page);
  KT_EXPECT_EQ(t, truncate_one_page(f.inode()->i_mapping, page), 0);
  unlock_page(page);
  put_page(page);
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 2ull);
  struct page *got = nullptr;
  KT_ASSERT_EQ(t, shmem_obtain_page(f.inode(), 5, &got, SGP_WRITE, GFP_HIGHUSER, nullptr, nullptr, nullptr), 0);
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 2ull);
  KT_EXPECT_FALSE(t, PageUptodate(got));  // left for the writer
  unlock_page(got);
  put_page(got);
  // Truly full: the retry gives -ENOSPC too.
  KT_EXPECT_EQ(t, shmem_obtain_page(f.inode(), 6, &got, SGP_WRITE, GFP_HIGHUSER, nullptr, nullptr, nullptr),
               -ENOSPC);
  // Modes read and cache at or beyond the end.
  KT_EXPECT_EQ(t, shmem_obtain_page(f.inode(), 2, &got, SGP_CACHE, GFP_HIGHUSER, nullptr, nullptr, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, shmem_obtain_page(f.inode(), 0, &got, SGP_READ, GFP_HIGHUSER, nullptr, nullptr, nullptr), 0);
  KT_EXPECT_TRUE(t, got == nullptr);  // a hole: nothing allocated
}

namespace {

struct punch_fault {
  struct fault_desc desc;
  struct vm_area_struct area;
  struct mm_struct *mm;
  bool lock_held_after;
};

long fault_call(void *arg) {
  auto *p = (struct punch_fault *)arg;
  down_read(&p->mm->mmap_lock);
  long r = shmem_vm_ops.fault(&p->desc);
  p->lock_held_after = !down_write_trylock(&p->mm->mmap_lock);
  if (p->lock_held_after)
    up_read(&p->mm->mmap_lock);
  else
    up_write(&p->mm->mmap_lock);
  return r;
}

} // namespace

// A fault inside a range being punched maps nothing: it waits for the
// punch to end and gives the no-page code, or the retry code (map lock
// released) when it may retry.
static void t_fault_waits_for_punch(struct ktest *t) {
  tmpfs_instance m(nullptr);
  KT_ASSERT_TRUE(t, m);
  open_file f(m.open("f"));
  KT_ASSERT_TRUE(t, f);
  KT_ASSERT_EQ(t, write_at(f.f, 0, 4 * P), (long)(4 * P));
  struct mm_struct mm;
  memset(&mm, 0, sizeof(mm));
  init_rwsem(&mm.mmap_lock);
  static const struct {
    unsigned int flags, result;
    bool lock_held;
  } cases[] = {
      {0, VM_FAULT_ENTRY_SET, true},
      {FAULT_MAY_RETRY, VM_FAULT_MUST_RETRY, false},
      {FAULT_MAY_RETRY | FAULT_SECOND_TRY, VM_FAULT_ENTRY_SET, true},
  };
  for (const auto &c : cases) {
    struct punch_fault pf = {};
    pf.mm = &mm;
    pf.area.owner_mm = &mm;
    pf.area.file = f.f;
    pf.desc.area = &pf.area;
    pf.desc.flags = c.flags;
    pf.desc.file_index = 2;
    // A punch of pages 1 to 2 is running.
    struct wait_queue_head queue;
    init_waitqueue_head(&queue);
    struct shmem_falloc_range range = {&queue, 1, 3, 0, 0};
    f.inode()->i_private = &range;
    struct task_test::one_call call = {fault_call, &pf, 0, false};
    struct task_struct *child = task_test::start_call(&call);
    KT_ASSERT_TRUE(t, !IS_ERR(child));
    KT_EXPECT_TRUE(t, task_test::wait_asleep(child, TASK_UNINTERRUPTIBLE));
    KT_EXPECT_FALSE(t, READ_ONCE(call.done));
    f.inode()->i_private = nullptr;
    wake_up_all(&queue);
    task_test::reap(child);
    KT_EXPECT_TRUE(t, call.done);
    KT_EXPECT_EQ(t, (unsigned int)call.result, c.result);
    KT_EXPECT_EQ(t, pf.lock_held_after, c.lock_held);
    KT_EXPECT_TRUE(t, pf.desc.page == nullptr);
    KT_EXPECT_FALSE(t, waitqueue_active(&queue));
  }
  // Outside the punched range the fault gets its page, locked.
  struct wait_queue_head queue;
  init_waitqueue_head(&queue);
  struct shmem_falloc_range range = {&queue, 1, 3, 0, 0};
  f.inode()->i_private = &range;
  struct punch_fault pf = {};
  pf.area.file = f.f;
  pf.desc.area = &pf.area;
  pf.desc.file_index = 3;
  KT_EXPECT_EQ(t, shmem_vm_ops.fault(&pf.desc), VM_FAULT_PAGE_LOCKED);
  f.inode()->i_private = nullptr;
  KT_ASSERT_TRUE(t, pf.desc.page != nullptr);
  unlock_page(pf.desc.page);
  put_page(pf.desc.page);
  // Beyond the end: a bus error.
  pf.desc.file_index = 9;
  pf.desc.page = nullptr;
  KT_EXPECT_EQ(t, shmem_vm_ops.fault(&pf.desc), VM_FAULT_BUS_ERROR);
}

// A real punch: pages go, the partial edges are zeroed, the charge returns.
static void t_hole_punch(struct ktest *t) {
  tmpfs_instance m("size=64k");
  KT_ASSERT_TRUE(t, m);
  open_file f(m.open("f"));
  KT_ASSERT_TRUE(t, f);
  KT_ASSERT_EQ(t, write_at(f.f, 0, 4 * P), (long)(4 * P));
  KT_ASSERT_EQ(t, vfs_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 2 * P), 0);
  KT_EXPECT_EQ(t, f.inode()->i_mapping->nr_cached_pages, 3ul);  // page 1 went whole
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 3ull);
  KT_EXPECT_EQ(t, f.inode()->i_blocks, 24ull);
  u8 buf[8];
  loff_t pos = 96;
  KT_ASSERT_EQ(t, kernel_read(f.f, buf, 8, &pos), 8L);
  static const u8 want[8] = {0x5a, 0x5a, 0x5a, 0x5a, 0, 0, 0, 0};
  KT_EXPECT_EQ(t, memcmp(buf, want, 8), 0);
  pos = 2 * P + 96;
  KT_ASSERT_EQ(t, kernel_read(f.f, buf, 8, &pos), 8L);
  static const u8 tail[8] = {0, 0, 0, 0, 0x5a, 0x5a, 0x5a, 0x5a};
  KT_EXPECT_EQ(t, memcmp(buf, tail, 8), 0);
  KT_EXPECT_EQ(t, f.inode()->i_size, (loff_t)(4 * P));
  KT_EXPECT_EQ(t, vfs_fallocate(f.f, 0x8, 0, P), -EOPNOTSUPP);
  // Truncation to 0 frees everything.
  struct attr_request attr = {};
  attr.valid = AR_SIZE;
  attr.size = 0;
  KT_ASSERT_EQ(t, f.inode()->i_op->setattr(f.f->f_path.dentry, &attr), 0);
  KT_EXPECT_EQ(t, SHMEM_I(f.inode())->pages_held, 0u);
  KT_EXPECT_EQ(t, f.inode()->i_blocks, 0ull);
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 0ull);
  // A punch inside one page zeroes only its bytes, and nothing of the next page.
  {
    open_file g(m.open("g"));
    KT_ASSERT_TRUE(t, g);
    KT_ASSERT_EQ(t, write_at(g.f, 0, 2 * P), (long)(2 * P));
    KT_ASSERT_EQ(t, vfs_fallocate(g.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 100), 0);
    static u8 bytes[2 * 4096];
    pos = 0;
    KT_ASSERT_EQ(t, kernel_read(g.f, bytes, 2 * P, &pos), (long)(2 * P));
    unsigned int zeros = 0, first_zero = 2 * P, last_zero = 0;
    for (unsigned int i = 0; i < 2 * P; i++) {
      if (bytes[i]) continue;
      zeros++;
      first_zero = min(first_zero, i);
      last_zero = i;
    }
    KT_EXPECT_EQ(t, zeros, 100u);
    KT_EXPECT_EQ(t, first_zero, 100u);
    KT_EXPECT_EQ(t, last_zero, 199u);
    KT_EXPECT_EQ(t, g.inode()->i_mapping->nr_cached_pages, 2ul);
  }
}

// A hole read through a kernel iterator allocates a dirty page; the
// preallocated pages read as zeros, count as used, and seek as holes.
static void t_hole_reads_and_preallocation(struct ktest *t) {
  tmpfs_instance m("size=32k");
  KT_ASSERT_TRUE(t, m);
  open_file f(m.open("f"));
  KT_ASSERT_TRUE(t, f);
  KT_ASSERT_EQ(t, vfs_fallocate(f.f, 0, 0, 3 * P), 0);
  KT_EXPECT_EQ(t, f.inode()->i_size, (loff_t)(3 * P));
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 3ull);
  KT_EXPECT_EQ(t, SHMEM_I(f.inode())->pages_held, 3u);
  KT_EXPECT_EQ(t, vfs_llseek(f.f, 0, SEEK_HOLE), 0ll);
  KT_EXPECT_EQ(t, vfs_llseek(f.f, 0, SEEK_DATA), (loff_t)-ENXIO);
  u8 buf[16];
  memset(buf, 0xff, sizeof(buf));
  loff_t pos = 10;
  KT_ASSERT_EQ(t, kernel_read(f.f, buf, 16, &pos), 16L);
  static const u8 zeros[16] = {};
  KT_EXPECT_EQ(t, memcmp(buf, zeros, 16), 0);
  // The kernel read cleared page 0, which is data now.
  KT_EXPECT_EQ(t, vfs_llseek(f.f, 0, SEEK_HOLE), (loff_t)P);
  // More pages than the limit: refused at once, nothing charged.
  KT_EXPECT_EQ(t, vfs_fallocate(f.f, 0, 0, 9 * P), -ENOSPC);
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 3ull);
  // A hole beyond the preallocation read by the kernel allocates a dirty page.
  struct attr_request attr = {};
  attr.valid = AR_SIZE;
  attr.size = 5 * P;
  KT_ASSERT_EQ(t, f.inode()->i_op->setattr(f.f->f_path.dentry, &attr), 0);
  pos = 4 * P;
  KT_ASSERT_EQ(t, kernel_read(f.f, buf, 16, &pos), 16L);
  struct page *page = find_get_page(f.inode()->i_mapping, 4);
  KT_ASSERT_TRUE(t, page != nullptr);
  KT_EXPECT_TRUE(t, PageDirty(page) && PageUptodate(page));
  put_page(page);
  // A preallocation that runs into the limit removes only what it added.
  KT_ASSERT_EQ(t, write_at(f.f, 5 * P, P), (long)P);  // pages 0-2, 4 and 5 used
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 5ull);
  KT_EXPECT_EQ(t, vfs_fallocate(f.f, FALLOC_FL_KEEP_SIZE, 5 * P, 5 * P), -ENOSPC);  // the fourth new page fails
  KT_EXPECT_EQ(t, m.sbinfo()->pages_used, 5ull);
  page = find_get_page(f.inode()->i_mapping, 5);
  KT_EXPECT_TRUE(t, page != nullptr);
  if (page) put_page(page);
}

// The seals at write_begin and setattr.
static void t_seals_in_write_paths(struct ktest *t) {
  struct file *file = shmem_file_setup("sealed", 0, VM_NORESERVE);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  open_file f(file);
  struct shmem_inode *info = SHMEM_I(f.inode());
  KT_EXPECT_EQ(t, write_at(f.f, 0, 100), 100L);
  info->seal_bits = SEAL_NO_GROW;
  KT_EXPECT_EQ(t, write_at(f.f, 50, 50), 50L);   // inside the size
  KT_EXPECT_EQ(t, write_at(f.f, 90, 20), (long)-EPERM);
  struct attr_request attr = {};
  attr.valid = AR_SIZE;
  attr.size = 200;
  KT_EXPECT_EQ(t, f.inode()->i_op->setattr(f.f->f_path.dentry, &attr), -EPERM);
  info->seal_bits = SEAL_NO_SHRINK;
  attr.size = 10;
  KT_EXPECT_EQ(t, f.inode()->i_op->setattr(f.f->f_path.dentry, &attr), -EPERM);
  attr.size = 200;
  KT_EXPECT_EQ(t, f.inode()->i_op->setattr(f.f->f_path.dentry, &attr), 0);
  info->seal_bits = SEAL_NO_WRITE;
  KT_EXPECT_EQ(t, write_at(f.f, 0, 1), (long)-EPERM);
  KT_EXPECT_EQ(t, vfs_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, P), -EPERM);
  info->seal_bits = SEAL_NO_FUTURE_WRITE;
  KT_EXPECT_EQ(t, write_at(f.f, 0, 1), (long)-EPERM);
  info->seal_bits = 0;
}

// Locking a file in memory counts its size against the user's locked
// shared memory and keeps its pages off reclaim; unlocking undoes both.
static void t_lock_in_memory(struct ktest *t) {
  struct file *file = shmem_file_setup("locked", 3 * P + 1, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  open_file f(file);
  struct user_struct *user = current_cred()->user;
  u32 before = user->locked_shm_pages;
  KT_EXPECT_EQ(t, shmem_set_locked(f.f, 1, user), 0);
  KT_EXPECT_EQ(t, user->locked_shm_pages, before + 4);
  KT_EXPECT_TRUE(t, SHMEM_I(f.inode())->area_flags & SHMEM_LOCKED);
  KT_EXPECT_TRUE(t, mapping_unevictable(f.f->f_mapping));
  KT_EXPECT_EQ(t, shmem_set_locked(f.f, 1, user), 0);  // already locked: nothing more
  KT_EXPECT_EQ(t, user->locked_shm_pages, before + 4);
  KT_EXPECT_EQ(t, shmem_set_locked(f.f, 0, nullptr), 0);  // no user: stays locked
  KT_EXPECT_TRUE(t, SHMEM_I(f.inode())->area_flags & SHMEM_LOCKED);
  KT_EXPECT_EQ(t, shmem_set_locked(f.f, 0, user), 0);
  KT_EXPECT_EQ(t, user->locked_shm_pages, before);
  KT_EXPECT_FALSE(t, mapping_unevictable(f.f->f_mapping));
  // The exported page get: a cleared page, unlocked.
  struct page *page = shmem_read_mapping_page_gfp(f.f->f_mapping, 3, GFP_KERNEL);
  KT_ASSERT_TRUE(t, !IS_ERR(page));
  KT_EXPECT_TRUE(t, PageUptodate(page) && !PageLocked(page));
  put_page(page);
  KT_EXPECT_EQ(t, PTR_ERR(shmem_read_mapping_page_gfp(f.f->f_mapping, 4, GFP_KERNEL)), (long)-EINVAL);
}

static const struct ktest_case shmem_cases[] = {
    KTEST_CASE(t_percent_sizes),
    KTEST_CASE(t_option_errors),
    KTEST_CASE(t_defaults_and_display),
    KTEST_CASE(t_inode_numbers),
    KTEST_CASE(t_charge_retry_after_enospc),
    KTEST_CASE(t_fault_waits_for_punch),
    KTEST_CASE(t_hole_punch),
    KTEST_CASE(t_hole_reads_and_preallocation),
    KTEST_CASE(t_seals_in_write_paths),
    KTEST_CASE(t_lock_in_memory),
};
KTEST_SUITE(shmem, shmem_cases);
