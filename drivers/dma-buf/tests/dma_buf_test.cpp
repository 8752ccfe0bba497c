// Tests of shared DMA buffers over the test exporter: the export checks,
// descriptors, seeking, kernel mappings, attachments with cached
// mappings, names, the sync ioctl, poll (and a poller's callback left on
// a pending fence when the buffer goes), bufinfo and seqno fences.
#include "nolvo/dma-buf.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/ktest.h"
#include "nolvo/path.h"
#include "nolvo/poll.h"
#include "nolvo/scatterlist.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "../../../fs/tests/call_scene.h"
#include "../../base/tests/device_fixture.h"
#include "test_exporter.h"
#include "test_fence.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

constexpr unsigned long NR_IOCTL = 54;

struct sg_table fake_table;
struct sg_table *map_fake(struct dma_buf_attach_record *, enum dma_direction) { return &fake_table; }
void unmap_fake(struct dma_buf_attach_record *, struct sg_table *, enum dma_direction) {}
void release_fake(struct dma_buf *) {}
int pin_fake(struct dma_buf_attach_record *) { return 0; }
void unpin_fake(struct dma_buf_attach_record *) {}
void move_fake(struct dma_buf_attach_record *) {}
// Records the area handed to mmap_fake, so a test that clears it first can tell whether a request
// got as far as the exporter.
struct vm_area_struct *mapped_area;
int mmap_fake(struct dma_buf *, struct vm_area_struct *area) {
  mapped_area = area;
  return 0;
}

// Runs the file releases the closes and puts left for later.
void settle() {
  task_work_run_all();
  flush_delayed_fput();
}

// The descriptor takes over a file reference, so one is added for it and the test keeps its own. A
// buffer passed through here needs both a close and a dma_buf_put before it is released.
int fd_of(struct dma_buf *buf) {
  get_file(buf->file);
  return dma_buf_fd(buf, 0);
}

// The bufinfo text, read through a user page as a reader would.
void bufinfo_text(scene &s, char *buf, size_t size) {
  // Leaves an empty string if the open fails, so the caller's strstr checks fail plainly instead
  // of reading stale stack bytes.
  buf[0] = 0;
  struct file *f = device_fixture::debugfs_open("dma_buf", "bufinfo");
  if (!f) return;
  unsigned long u = s.area(size);
  device_fixture::read_text(f, u, &s.at<char>(u), buf, size);
  __fput_sync(f);
}

}  // namespace

// Covers refused exports first, then one good buffer through descriptor lookup, seeking, kernel
// mapping and release.
static void t_export_checks(struct ktest *t) {
  static const struct {
    bool caches;
    bool pin, unpin, map, unmap, release, priv;
  } bad[] = {
      {false, true, false, true, true, true, true},  // pin without unpin
      {false, false, true, true, true, true, true},  // unpin without pin
      {true, true, true, true, true, true, true},    // cached mappings of a moving exporter
      {false, false, false, false, true, true, true},
      {false, false, false, true, false, true, true},
      {false, false, false, true, true, false, true},
      {false, false, false, true, true, true, false},
  };
  // Each row breaks one rule of the exporter table. The first four rows are about pairing, caching
  // and a missing map; the last row has a full set of callbacks but no private pointer.
  for (const auto &c : bad) {
    struct dma_buf_exporter_ops ops = {};
    ops.caches_mapping = c.caches;
    if (c.pin) ops.pin = pin_fake;
    if (c.unpin) ops.unpin = unpin_fake;
    if (c.map) ops.map_attachment = map_fake;
    if (c.unmap) ops.unmap_attachment = unmap_fake;
    if (c.release) ops.release = release_fake;
    // Any non-null pointer serves as private data; the address of ops is simply at hand.
    struct dma_buf_export_args args = {"ktest", nullptr, &ops, 4096, O_RDWR, nullptr, c.priv ? (void *)&ops : nullptr};
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_export(&args)), -EINVAL);
  }
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dma_buf *buf = test_exporter_buffer(8192);
  KT_ASSERT_TRUE(t, !IS_ERR(buf));
  KT_EXPECT_EQ(t, file_inode(buf->file)->i_size, 8192);
  KT_EXPECT_TRUE(t, is_dma_buf_file(buf->file));
  int fd = fd_of(buf);
  KT_ASSERT_GE(t, fd, 0);
  struct dma_buf *got = dma_buf_get(fd);
  KT_EXPECT_TRUE(t, got == buf);
  dma_buf_put(got);
  // Descriptor 900 is expected to be unused, which is a different error from the open descriptor
  // of another kind of file below.
  KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(900)), -EBADF);
  long plain = syscall(5 /* open */, s.str("/"), 0, 0);
  // The descriptor is valid but belongs to the root directory, so the lookup finds a file and
  // rejects its type.
  KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get((int)plain)), -EINVAL);
  KT_EXPECT_EQ(t, dma_buf_fd(nullptr, 0), -EINVAL);

  // Seeking: only offset 0 from the start or the end.
  static const struct {
    loff_t off;
    int whence;
    loff_t result;
  } seeks[] = {{0, 2, 8192}, {0, 0, 0}, {1, 2, -EINVAL}, {-1, 0, -EINVAL}, {0, 1, -EINVAL}};
  // Seeking to the end returns 8192, which is how a user can learn the buffer's size. Offsets 1
  // and -1 are refused, as is any seek from the current position.
  for (const auto &c : seeks) KT_EXPECT_EQ(t, syscall(19 /* lseek */, fd, c.off, c.whence), (long)c.result);

  // The kernel mapping is shared and counted.
  int before = test_exporter_stats.vunmaps;
  void *a = dma_buf_vmap(buf);
  void *b = dma_buf_vmap(buf);
  KT_EXPECT_TRUE(t, a && a == b);
  // Two mappings were counted, so the first unmap must not reach the exporter; the second does and
  // clears the stored address.
  dma_buf_vunmap(buf, a);
  KT_EXPECT_EQ(t, test_exporter_stats.vunmaps, before);
  dma_buf_vunmap(buf, b);
  KT_EXPECT_EQ(t, test_exporter_stats.vunmaps, before + 1);
  KT_EXPECT_TRUE(t, buf->vmap_addr == nullptr);
  int released = test_exporter_stats.releases;
  // The put drops the test's reference and the close drops the descriptor's. The release may be
  // deferred, so settle has to run before the counter is compared.
  dma_buf_put(buf);
  KT_EXPECT_EQ(t, syscall(6 /* close */, fd), 0l);
  settle();
  KT_EXPECT_EQ(t, test_exporter_stats.releases, released + 1);
}

// Attaches one device twice, once as a static importer and once as a dynamic one, and follows the
// exporter's map and unmap counters along the way.
static void t_attachments_and_names(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct device_fixture::test_device *dev = device_fixture::test_device_new();
  dev_set_name(&dev->dev, "ktdmabufdev");
  KT_ASSERT_EQ(t, device_register(&dev->dev), 0);
  struct dma_buf *buf = test_exporter_buffer(4096);
  KT_ASSERT_TRUE(t, !IS_ERR(buf));
  int fd = fd_of(buf);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_SET_NAME_A, s.str("frame0")), 0l);
  char long_name[40];
  memset(long_name, 'n', sizeof(long_name));
  // That makes a name of 39 characters, too long to accept. The check on buf->name shows that a
  // failed request leaves the earlier name in place.
  long_name[39] = 0;
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_SET_NAME_B, s.str(long_name)), (long)-EINVAL);
  KT_EXPECT_STREQ(t, buf->name, "frame0");

  int maps = test_exporter_stats.maps;
  struct dma_buf_attach_record *plain = dma_buf_attach(buf, &dev->dev);
  KT_ASSERT_TRUE(t, !IS_ERR(plain));
  KT_EXPECT_EQ(t, test_exporter_stats.maps, maps);  // both sides static: nothing mapped yet
  struct sg_table *table = dma_buf_map_attachment(plain, DMA_TO_DEVICE);
  KT_EXPECT_TRUE(t, !IS_ERR(table) && table->nents == 1);
  dma_buf_unmap_attachment(plain, table, DMA_TO_DEVICE);
  // A moving importer on a static exporter: mapped once, at attach.
  static const struct dma_buf_importer_ops importer = {false, move_fake};
  static const struct dma_buf_importer_ops no_notify = {false, nullptr};
  // A dynamic importer must supply a move callback; this one has null in its place.
  KT_EXPECT_EQ(t, PTR_ERR(dma_buf_dynamic_attach(buf, &dev->dev, &no_notify, nullptr)), -EINVAL);
  struct dma_buf_attach_record *dyn = dma_buf_dynamic_attach(buf, &dev->dev, &importer, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(dyn));
  // One mapping came from the explicit map of the plain attachment, the second from the dynamic
  // attach itself.
  KT_EXPECT_EQ(t, test_exporter_stats.maps, maps + 2);
  // The map call returns the table cached at attach, so the exporter's counter stays where it was.
  KT_EXPECT_TRUE(t, dma_buf_map_attachment(dyn, DMA_FROM_DEVICE) == dyn->cached_table);
  KT_EXPECT_EQ(t, test_exporter_stats.maps, maps + 2);
  KT_EXPECT_TRUE(t, buf->attachments.next == &dyn->node);  // newest first

  // No renaming while attached.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_SET_NAME_A, s.str("frame1")), (long)-EBUSY);
  KT_EXPECT_STREQ(t, buf->name, "frame0");
  char text[1024];
  bufinfo_text(s, text, sizeof(text));
  KT_EXPECT_TRUE(t, strstr(text, "\nDma-buf Objects:\n"));
  KT_EXPECT_TRUE(t, strstr(text, "00004096\t00000002\t"));
  KT_EXPECT_TRUE(t, strstr(text, "\tdmabuf_test\t"));
  // The device is listed twice because the list shows attachments, not distinct devices.
  KT_EXPECT_TRUE(t, strstr(text, "\tframe0\n\tAttached Devices:\n\tktdmabufdev\n\tktdmabufdev\nTotal 2 devices attached\n"));
  int unmaps = test_exporter_stats.unmaps;
  // Detaching the dynamic attachment gives back its cached mapping, hence one more unmap. The
  // plain one was unmapped by hand earlier.
  dma_buf_detach(buf, dyn);
  KT_EXPECT_EQ(t, test_exporter_stats.unmaps, unmaps + 1);
  dma_buf_detach(buf, plain);
  // With the last attachment gone the same rename that was refused as busy goes through.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_SET_NAME_A, s.str("frame1")), 0l);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, 0x1234, 0), (long)-ENOTTY);
  dma_buf_put(buf);
  device_unregister(&dev->dev);
}

// The sync requests come first, then poll as shared and exclusive fences come and go, and last the
// release of a buffer that still has a poll callback queued.
static void t_sync_and_poll(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  struct dma_buf *buf = test_exporter_buffer(4096);
  KT_ASSERT_TRUE(t, !IS_ERR(buf));
  int fd = fd_of(buf);
  // flags -> result, exporter call (1 begin, 2 end), direction
  static const struct {
    u64 flags;
    long result;
    int call;
    enum dma_direction dir;
  } syncs[] = {
      {4, -EINVAL, 0, DMA_NONE},
      {8, -EINVAL, 0, DMA_NONE},
      {0, -EINVAL, 0, DMA_NONE},
      {1, 0, 1, DMA_FROM_DEVICE},
      {2, 0, 1, DMA_TO_DEVICE},
      {3, 0, 1, DMA_BIDIRECTIONAL},
      {7, 0, 2, DMA_BIDIRECTIONAL},
      {5, 0, 2, DMA_FROM_DEVICE},
  };
  // Bit 1 is read, 2 is write and 4 marks the end of an access. So 7 ends a read and write access
  // and 5 ends a read, while 4 alone names no access, 0 names nothing and 8 is unknown. A read
  // maps to DMA_FROM_DEVICE because the CPU reads what the device wrote.
  for (const auto &c : syncs) {
    struct dma_buf_sync sync = {c.flags};
    // The counters are shared by the whole suite, so differences are compared rather than totals.
    int begins = test_exporter_stats.begins, ends = test_exporter_stats.ends;
    // Reset so that a refused request, which must not call the exporter, shows up as DMA_NONE.
    test_exporter_stats.last_dir = DMA_NONE;
    KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_IOCTL_SYNC, s.copy(&sync, sizeof(sync))), c.result);
    KT_EXPECT_EQ(t, test_exporter_stats.begins - begins, c.call == 1 ? 1 : 0);
    KT_EXPECT_EQ(t, test_exporter_stats.ends - ends, c.call == 2 ? 1 : 0);
    KT_EXPECT_EQ(t, (int)test_exporter_stats.last_dir, (int)c.dir);
  }
  // An argument that cannot be read from user memory fails before any flag is looked at.
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, fd, DMA_BUF_IOCTL_SYNC, call_scene::UEND), (long)-EFAULT);

  // Poll: no fences -> both at once; a pending exclusive fence holds both.
  struct file *file = buf->file;
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), (unsigned int)(POLLIN | POLLOUT));
  struct dma_fence *x = test_exporter_fence(), *r = test_exporter_fence();
  // The last argument picks the kind of fence: false adds a shared one, true an exclusive one.
  KT_ASSERT_EQ(t, test_exporter_add_fence(buf, r, false), 0);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), (unsigned int)POLLIN);  // readers wait for writers only
  // The write side was not ready, so poll left its callback on the shared fence.
  KT_EXPECT_TRUE(t, buf->shared_poll_cb.fence == r);
  dma_fence_signal(r);
  // Signalling runs the callback, which must clear both fields so that a later poll can queue it
  // again.
  KT_EXPECT_TRUE(t, buf->shared_poll_cb.active == 0 && buf->shared_poll_cb.fence == nullptr);
  KT_ASSERT_EQ(t, test_exporter_add_fence(buf, x, true), 0);
  // A pending exclusive fence is a writer, so neither reading nor writing is ready.
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), 0u);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), 0u);  // the second poller rides on the first callback
  // Writing waits; a zero-time wait for readers fails now.
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(buf->resv, false, false, 0), 0);
  dma_fence_signal(x);
  KT_EXPECT_EQ(t, buf->excl_poll_cb.active, 0u);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), (unsigned int)(POLLIN | POLLOUT));

  // A poller that leaves its callback on a pending fence, then the buffer goes.
  struct dma_fence *late = test_exporter_fence();
  test_exporter_add_fence(buf, late, true);
  KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), 0u);
  KT_EXPECT_TRUE(t, buf->excl_poll_cb.fence == late);
  int released = test_exporter_stats.releases;
  // The close and the put drop both file references while the fence is still pending, so the
  // release has to go through without waiting for it.
  KT_EXPECT_EQ(t, syscall(6 /* close */, fd), 0l);
  dma_buf_put(buf);
  settle();
  KT_EXPECT_EQ(t, test_exporter_stats.releases, released + 1);
  dma_fence_put(x);
  dma_fence_put(r);
  // The buffer is gone by now; signalling would run a callback in freed memory if the release had
  // left it queued.
  dma_fence_signal(late);
  // One reference left means the reservation and the poll callback have both returned theirs and
  // just the test's own remains.
  KT_EXPECT_EQ(t, refcount_read(&late->refs), 1u);
  dma_fence_put(late);
}

// The page range of a mapping against the buffer's pages, in the kernel
// call and in the file's own mmap, whose offset comes from the caller.
static void t_mmap_ranges(struct ktest *t) {
  static const struct dma_buf_exporter_ops ops = {
      .map_attachment = map_fake, .unmap_attachment = unmap_fake, .release = release_fake, .mmap = mmap_fake};
  static int priv;
  struct dma_buf_export_args args = {"ktmmap", nullptr, &ops, 4 * 4096, O_RDWR, nullptr, &priv};
  struct dma_buf *buf = dma_buf_export(&args);
  KT_ASSERT_TRUE(t, !IS_ERR(buf));
  // The area is two pages long and the buffer four. Offset 2 is the last that fits, since 2 + 2 =
  // 4; offset 3 would end at page 5. Adding two pages to ~0ul wraps to 1, and to ~0ul - 1 wraps to
  // 0, which a plain comparison with the buffer's size would let through.
  struct vm_area_struct area = {};
  area.start = 0x40000000;
  area.end = 0x40002000;  // two pages
  static const struct {
    unsigned long pgoff;
    int result;
  } cases[] = {{0, 0}, {2, 0}, {3, -EINVAL}, {~0ul, -EOVERFLOW}, {~0ul - 1, -EOVERFLOW}};
  for (const auto &c : cases) {
    mapped_area = nullptr;
    area.file = nullptr;
    long count = atomic_read(&buf->file->f_count);
    KT_EXPECT_EQ(t, dma_buf_mmap(buf, &area, c.pgoff), c.result);
    // A refused range must not reach the exporter's mmap at all.
    KT_EXPECT_TRUE(t, (mapped_area == &area) == (c.result == 0));
    if (!c.result) {
      KT_EXPECT_TRUE(t, area.file == buf->file);
      KT_EXPECT_EQ(t, area.file_pgoff, c.pgoff);
      // A successful mapping leaves the area holding a reference on the buffer's file. The fput
      // below returns it, as no real unmap will, so the next case starts from the same count.
      KT_EXPECT_EQ(t, atomic_read(&buf->file->f_count), count + 1);
      fput(buf->file);
    }
    // The file's own mmap: the same range rule, a wrapping offset refused.
    area.file_pgoff = c.pgoff;
    mapped_area = nullptr;
    // This path reports a wrapping offset as -EINVAL too, where the kernel call gives -EOVERFLOW.
    KT_EXPECT_EQ(t, buf->file->f_op->mmap(buf->file, &area), c.result ? -EINVAL : 0);
  }
  dma_buf_put(buf);
}

// Wraps the plain test fence operations in a seqno fence and checks both the forwarding and the
// reference it holds on the buffer.
static void t_seqno_fence(struct ktest *t) {
  struct dma_buf *buf = test_exporter_buffer(4096);
  KT_ASSERT_TRUE(t, !IS_ERR(buf));
  static spinlock_t lock;
  auto *f = (struct seqno_fence *)kzalloc(sizeof(struct seqno_fence), GFP_KERNEL);
  long count = atomic_read(&buf->file->f_count);
  seqno_fence_init(f, &lock, buf, dma_fence_context_alloc(1), 16, 3, SEQNO_FENCE_WAIT_GEQUAL, &test_fence::ops);
  KT_EXPECT_EQ(t, atomic_read(&buf->file->f_count), count + 1);
  KT_EXPECT_TRUE(t, to_seqno_fence(&f->base) == f);
  // The name travels through the seqno table to the test's own operations, so this proves that the
  // forwarding works.
  KT_EXPECT_STREQ(t, f->base.ops->driver_name(&f->base), "ktest");
  // A zero timeout on a pending fence returns 0 at once. After the signal the whole timeout of 3
  // comes back, as no time was spent waiting.
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(&f->base, false, 0), 0);
  dma_fence_signal(&f->base);
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(&f->base, false, 3), 3);
  // This drops the last reference and so runs the release, which brings the file count back. The
  // test still holds the buffer, so reading the count afterwards is valid.
  dma_fence_put(&f->base);
  KT_EXPECT_EQ(t, atomic_read(&buf->file->f_count), count);
  dma_buf_put(buf);
}

// A new test has to be listed here to run as part of the suite.
static const struct ktest_case dma_buf_cases[] = {
    KTEST_CASE(t_export_checks),
    KTEST_CASE(t_attachments_and_names),
    KTEST_CASE(t_sync_and_poll),
    KTEST_CASE(t_mmap_ranges),
    KTEST_CASE(t_seqno_fence),
};
KTEST_SUITE(dma_buf, dma_buf_cases);
