// Direct I/O through a block mapper, on the block-mapped test filesystem
// mounted from a RAM test disk: reads with holes and the end of file,
// sector-aligned requests inside 4096-byte blocks, writes stopping at a
// hole (and the buffered fallback finishing them), zeroing around a
// partial new block, bios per device run, and asynchronous completions.
#include "btoyfs.h"
#include "toyfs.h"
#include "../../block/tests/test_disk.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/direct_io.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

constexpr u64 K = 1024;
constexpr u64 DISK_BYTES = 512 * K;

u8 disk_byte(u64 addr) { return (u8)(5 + (addr * 11 + (addr >> 9)) % 239); }

// "data": 28K, blocks 16 17 18, a hole, 20 21 22; "grow": empty; "other":
// 16K at blocks 30-33.  Free blocks start at 40.
void standard_table(struct btoy_super *s) {
  memset(s, 0, sizeof(*s));
  memcpy(s->magic, BTOY_MAGIC, 8);
  s->next_free = 40;
  struct entry {
    const char *name;
    u64 size;
    u32 blocks[8];
  };
  static const entry files[] = {
      {"data", 28 * K, {16, 17, 18, 0, 20, 21, 22}},
      {"grow", 0, {}},
      {"other", 16 * K, {30, 31, 32, 33}},
  };
  for (const entry &e : files) {
    struct btoy_file &f = s->files[s->file_count++];
    strlcpy(f.name, e.name, sizeof(f.name));
    f.size = e.size;
    memcpy(f.blocks, e.blocks, sizeof(e.blocks));
  }
}

struct bt_disk {
  struct test_disk td;
  bool up = false, mounted = false;
  bool setup(struct ktest *t, unsigned int lbs = 512, bool poll_queues = false) {
    up = mounted = false;
    if (!KT_EXPECT_EQ(t, btoyfs_register(), 0)) return false;
    struct test_disk_shape shape;
    shape.lbs = lbs;
    shape.poll_queues = poll_queues;
    if (!KT_EXPECT_EQ(t, test_disk_init(&td, "tbt", DISK_BYTES >> 9, shape), 0)) return false;
    up = true;
    u8 *d = test_disk_data(&td, 0);
    for (u64 a = 0; a < DISK_BYTES; a++) d[a] = disk_byte(a);
    standard_table(reinterpret_cast<struct btoy_super *>(d));
    td.md.b.error_sector = ~0ull;
    init_unlink("tbt");
    init_mkdir("bt", 0755);
    if (!KT_EXPECT_EQ(t, init_mknod("tbt", S_IFBLK | 0600, disk_devt(td.disk)), 0)) return false;
    mounted = init_mount("tbt", "bt", "btoyfs", 0, nullptr) == 0;
    return KT_EXPECT_TRUE(t, mounted);
  }
  void teardown() {
    if (mounted) {
      struct path p;
      if (!kern_path("bt", LF_FOLLOW, &p)) mount_umount_path(&p, 0);
    }
    mounted = false;
    init_unlink("tbt");
    init_rmdir("bt");
    toyfs::let_releases_run();
    if (up) test_disk_exit(&td);
    up = false;
  }
  const u8 *dev() { return test_disk_data(&td, 0); }
};
bt_disk disk;

constexpr unsigned int NPAGES = 8;
struct page *pages[NPAGES];
struct bio_vec vecs[NPAGES];

bool pages_get(struct ktest *t) {
  for (unsigned int i = 0; i < NPAGES; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    if (!KT_EXPECT_TRUE(t, pages[i])) return false;
    vecs[i] = {pages[i], PAGE_SIZE, 0};
  }
  return true;
}
void pages_put() {
  for (struct page *&p : pages) {
    if (p) __free_page(p);
    p = nullptr;
  }
}
void pages_fill(u8 v) {
  for (struct page *p : pages) memset(page_address(p), v, PAGE_SIZE);
}
u8 buf_byte(loff_t off) { return ((const u8 *)page_address(pages[off >> 12]))[off & 4095]; }

unsigned int bios_submitted;
void count_submit(struct bio *bio, struct inode *, loff_t) {
  bios_submitted++;
  submit_bio(bio);
}

// One request straight through the engine (the bios counted).
ssize_t engine(struct file *f, bool write, loff_t pos, unsigned int len, struct kiocb *kiocb = nullptr) {
  struct iov_iter iter;
  iov_iter_bvec(&iter, write ? WRITE : READ, vecs, NPAGES, len);
  struct kiocb local;
  if (!kiocb) {
    init_sync_kiocb(&local, f);
    kiocb = &local;
  }
  kiocb->ki_pos = pos;
  struct inode *inode = file_inode(f);
  return __blockdev_direct_IO(kiocb, inode, inode->i_sb->s_bdev, &iter, btoyfs_get_block, nullptr, count_submit,
                              DIO_LOCK_READS | DIO_NO_HOLE_FILL);
}

// What file byte `fpos` of "data" must read as: its device byte, or zero in the hole.
u8 data_byte(loff_t fpos) {
  static const u32 blocks[] = {16, 17, 18, 0, 20, 21, 22};
  u32 b = blocks[fpos >> 12];
  return b ? disk_byte(((u64)b << 12) + (u64)(fpos & 4095)) : 0;
}

bool device_is(struct ktest *t, const char *what, u64 addr, u64 len, int value) {
  for (u64 i = 0; i < len; i++) {
    int want = value < 0 ? disk_byte(addr + i) : value;
    if (disk.dev()[addr + i] != want) {
      KT_FAIL(t, "%s: device byte %llu is %#x, expected %#x", what, addr + i, disk.dev()[addr + i], want);
      return false;
    }
  }
  return true;
}

void t_engine(struct ktest *t) {
  struct io_case {
    const char *what;
    const char *file;
    bool write;
    loff_t pos;
    unsigned int len;
    ssize_t result;
    int bios;  // -1: not checked
  };
  static const io_case cases[] = {
      {"the whole file: two device runs around a hole", "data", false, 0, 28 * K, 28 * K, 2},
      {"512 bytes inside a 4096-byte block", "data", false, 512, 512, 512, 1},
      {"a read across the end of file", "data", false, 24 * K, 8 * K, 4 * K, 1},
      {"a read at the end of file", "data", false, 28 * K, 4 * K, 0, 0},
      {"a misaligned read", "data", false, 100, 512, -EINVAL, 0},
      {"a write over mapped blocks", "data", true, 0, 8 * K, 8 * K, 1},
      {"a write stops at the hole", "data", true, 8 * K, 8 * K, 4 * K, 1},
      {"a write starting in the hole does nothing", "data", true, 12 * K, 4 * K, 0, 0},
      {"a sector into a new block past the end", "grow", true, 512, 512, 512, -1},
  };
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_TRUE(t, pages_get(t));
  for (const auto &c : cases) {
    char path[16] = "bt/";
    strlcpy(path + 3, c.file, sizeof(path) - 3);
    struct file *f = filp_open(path, O_RDWR | O_DIRECT, 0);
    if (!KT_EXPECT_TRUE(t, !IS_ERR(f))) break;
    pages_fill(c.write ? 0x5a : 0xcc);
    unsigned int seen = disk.td.md.nseen;
    bios_submitted = 0;
    ssize_t r = engine(f, c.write, c.pos, c.len);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, (long)r, (long)c.result);
    if (c.bios >= 0 && bios_submitted != (unsigned int)c.bios)
      KT_FAIL(t, "%s: %u bios, expected %d", c.what, bios_submitted, c.bios);
    if (c.bios == 0 && disk.td.md.nseen != seen) KT_FAIL(t, "%s: the disk saw a request", c.what);
    if (!c.write && r > 0)
      for (loff_t off = 0; off < r; off++)
        if (buf_byte(off) != data_byte(c.pos + off)) {
          KT_FAIL(t, "%s: byte %lld is %#x", c.what, c.pos + off, buf_byte(off));
          break;
        }
    filp_close(f, nullptr);
  }
  // On the device: blocks 16-18 written, the hole's neighbour 20 untouched;
  // the new block of "grow" (the first free one, 40) holds zeroes around
  // the sector written.
  device_is(t, "mapped blocks", 16 << 12, 12 * K, 0x5a);
  device_is(t, "after the hole", 20 << 12, 4 * K, -1);
  device_is(t, "new block head", 40 << 12, 512, 0);
  device_is(t, "new block data", (40 << 12) + 512, 512, 0x5a);
  device_is(t, "new block tail", (40 << 12) + 1024, 3 * K, 0);
  pages_put();
  disk.teardown();
}

// Through the file calls: a direct write that meets a hole is finished
// through the page cache, which gives the hole a block.
void t_hole_fallback(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_TRUE(t, pages_get(t));
  struct file *f = filp_open("bt/data", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  pages_fill(0x77);
  struct iov_iter iter;
  iov_iter_bvec(&iter, WRITE, vecs, NPAGES, 8 * K);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = 8 * K;
  KT_EXPECT_EQ(t, f->f_op->write_iter(&kiocb, &iter), (ssize_t)(8 * K));
  KT_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(16 * K));
  long b = btoyfs_block_of(file_inode(f), 3);
  KT_EXPECT_EQ(t, b, 40l);
  device_is(t, "block before the hole", 18 << 12, 4 * K, 0x77);
  if (b > 0) device_is(t, "the hole's new block", (u64)b << 12, 4 * K, 0x77);
  // Read back directly: the whole file now without a hole.
  pages_fill(0);
  iov_iter_bvec(&iter, READ, vecs, NPAGES, 28 * K);
  kiocb.ki_pos = 0;
  KT_EXPECT_EQ(t, f->f_op->read_iter(&kiocb, &iter), (ssize_t)(28 * K));
  KT_EXPECT_EQ(t, buf_byte(12 * K), 0x77);
  KT_EXPECT_EQ(t, buf_byte(16 * K), disk_byte(20 << 12));
  filp_close(f, nullptr);
  pages_put();
  disk.teardown();
}

// A device of 4096-byte sectors takes no request finer than that.
void t_coarse_device(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t, 4096));
  KT_ASSERT_TRUE(t, pages_get(t));
  struct file *f = filp_open("bt/data", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, engine(f, false, 512, 512), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, engine(f, false, 4 * K, 4 * K), (ssize_t)(4 * K));
  KT_EXPECT_EQ(t, buf_byte(0), data_byte(4 * K));
  filp_close(f, nullptr);
  pages_put();
  disk.teardown();
}

// A polled request on a disk whose poll queues end requests only when
// polled: the waiting submitter polls.
void t_polled(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t, 512, true));
  KT_ASSERT_TRUE(t, pages_get(t));
  struct file *f = filp_open("bt/data", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct iov_iter iter;
  iov_iter_bvec(&iter, READ, vecs, NPAGES, 8 * K);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_flags |= KI_HIPRI;
  KT_EXPECT_EQ(t, f->f_op->read_iter(&kiocb, &iter), (ssize_t)(8 * K));
  KT_EXPECT_EQ(t, buf_byte(100), data_byte(100));
  filp_close(f, nullptr);
  pages_put();
  disk.teardown();
}

struct async_done {
  struct kiocb kiocb;
  volatile long result;
  volatile int calls;
  struct task_struct *task;
};
void async_complete(struct kiocb *iocb, long ret, long) {
  auto *d = container_of(iocb, struct async_done, kiocb);
  d->result = ret;
  d->task = current_task;
  d->calls = d->calls + 1;
}

void t_async(struct ktest *t) {
  KT_ASSERT_TRUE(t, disk.setup(t));
  KT_ASSERT_TRUE(t, pages_get(t));
  static struct async_done d;
  // A write that extends the file is waited for before the call returns.
  struct file *f = filp_open("bt/grow", O_RDWR | O_DIRECT, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  memset(&d, 0, sizeof(d));
  init_sync_kiocb(&d.kiocb, f);
  d.kiocb.ki_complete = async_complete;
  pages_fill(0x31);
  KT_EXPECT_EQ(t, engine(f, true, 0, 4 * K, &d.kiocb), (ssize_t)(4 * K));
  KT_EXPECT_EQ(t, d.calls, 0);
  filp_close(f, nullptr);
  // A data-sync write inside the file is queued; once the disk ends it,
  // the completion runs on the filesystem's direct-I/O queue.
  f = filp_open("bt/other", O_RDWR | O_DIRECT | O_DSYNC, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  memset(&d, 0, sizeof(d));
  init_sync_kiocb(&d.kiocb, f);
  d.kiocb.ki_complete = async_complete;
  KT_EXPECT_TRUE(t, d.kiocb.ki_flags & KI_DSYNC);
  disk.td.md.b.hold = true;
  pages_fill(0x32);
  ssize_t r = engine(f, true, 4 * K, 8 * K, &d.kiocb);
  KT_EXPECT_EQ(t, r, (ssize_t)-EIOCBQUEUED);
  KT_EXPECT_TRUE(t, file_inode(f)->i_sb->s_dio_workqueue != nullptr);
  KT_EXPECT_EQ(t, d.calls, 0);
  disk.td.md.b.hold = false;
  test_mq_release_held(&disk.td.md, 0);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return d.calls == 1; }));
  KT_EXPECT_EQ(t, d.result, 8l * 1024);
  KT_EXPECT_EQ(t, d.kiocb.ki_pos, (loff_t)(12 * K));
  KT_EXPECT_TRUE(t, d.task && d.task != current_task);
  device_is(t, "queued write", (31 << 12), 8 * K, 0x32);
  // An asynchronous read that fails is reported through the completion.
  memset(&d, 0, sizeof(d));
  init_sync_kiocb(&d.kiocb, f);
  d.kiocb.ki_complete = async_complete;
  disk.td.md.b.error_sector = (30 << 12) >> 9;
  disk.td.md.b.error_status = 10;
  r = engine(f, false, 0, 4 * K, &d.kiocb);
  if (r == -EIOCBQUEUED) {
    KT_EXPECT_TRUE(t, test_mq_wait_for([] { return d.calls == 1; }));
    r = d.result;
  }
  KT_EXPECT_EQ(t, r, (ssize_t)-EIO);
  disk.td.md.b.error_sector = ~0ull;
  filp_close(f, nullptr);
  pages_put();
  disk.teardown();
}

const struct ktest_case dio_cases[] = {KTEST_CASE(t_engine), KTEST_CASE(t_hole_fallback),
                                       KTEST_CASE(t_coarse_device), KTEST_CASE(t_polled), KTEST_CASE(t_async)};

} // namespace

KTEST_SUITE(blockdev_dio, dio_cases);
