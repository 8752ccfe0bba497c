// The block-device file of the boot's test disk tdisk0 (1 MiB) from user
// space: the node made from /sys/block/tdisk0/dev, sizes through seeking
// and the block-device ioctls, reads and writes bounded by the device end,
// direct I/O beside the device cache in both directions, a shared mapping
// written back by msync, exclusive opens, and a polled ring reaping its
// direct reads and writes through the device's poll queue.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "uring_ring.h"

namespace {

enum : long {
  NR_MKNOD = 14, NR_LSEEK = 19, NR_IOCTL = 54, NR_MUNMAP = 91, NR_FSYNC = 118, NR_MSYNC = 144, NR_PREAD = 180,
  NR_PWRITE = 181, NR_MMAP2 = 192,
};
constexpr long O_EXCL = 0x80, O_DIRECT = 0x4000;
constexpr long SEEK_END = 2;
constexpr long EBADF = 9, EFAULT = 14, EBUSY = 16, EINVAL = 22, ENOTTY = 25, ENOSPC = 28;
constexpr long PROT_RW = 3, MAP_SHARED = 1, MS_SYNC = 4;
constexpr long DISK_SIZE = 1 << 20;
constexpr const char *NODE = "/dev/tdisk0";

long pread(long fd, void *buf, long len, long pos) { return sys::call(NR_PREAD, fd, (long)buf, len, pos, 0); }
long pwrite(long fd, const void *buf, long len, long pos) {
  return sys::call(NR_PWRITE, fd, (long)buf, len, pos, 0);
}
long ioctl(long fd, unsigned long cmd, void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

long mmap(long len, long prot, long flags, long fd) { return sys::call6(NR_MMAP2, 0, len, prot, flags, fd, 0); }

// The disk's node, made once from its number in sysfs ("major:minor").
long open_disk(long flags) {
  char dev[32];
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  if (text::slurp("/sys/block/tdisk0/dev", dev, sizeof(dev)) < 0)
    sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  if (!TAP_EXPECT_GT(text::slurp("/sys/block/tdisk0/dev", dev, sizeof(dev)), 0)) return -1;
  unsigned long major = 0, minor = 0;
  const char *p = dev;
  while (*p >= '0' && *p <= '9') major = major * 10 + (unsigned long)(*p++ - '0');
  if (*p == ':') p++;
  while (*p >= '0' && *p <= '9') minor = minor * 10 + (unsigned long)(*p++ - '0');
  unsigned long number = (minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12);
  sys::call(NR_MKNOD, (long)NODE, 0060600, (long)number);
  return sys::open(NODE, flags);
}

alignas(4096) unsigned char buf[3 * 4096];
alignas(4096) unsigned char other[3 * 4096];

void fill(unsigned char *p, long n, unsigned char seed) {
  for (long i = 0; i < n; i++) p[i] = (unsigned char)(seed + i * 7);
}

bool same(const unsigned char *a, const unsigned char *b, long n) {
  for (long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

void sizes_and_bounds() {
  long fd = open_disk(sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, 0, SEEK_END), DISK_SIZE);
  unsigned long long bytes = 0;
  unsigned int value = ~0u;
  TAP_EXPECT_EQ(ioctl(fd, 0x80041272, &bytes), 0);  // size in bytes
  TAP_EXPECT_EQ((long)bytes, DISK_SIZE);
  TAP_EXPECT_EQ(ioctl(fd, 0x1260, &value), 0);  // size in sectors
  TAP_EXPECT_EQ(value, 2048);
  TAP_EXPECT_EQ(ioctl(fd, 0x1268, &value), 0);  // logical block size
  TAP_EXPECT_EQ(value, 512);
  TAP_EXPECT_EQ(ioctl(fd, 0x80041270, &value), 0);  // block size of the device cache
  TAP_EXPECT_EQ(value, 4096);
  TAP_EXPECT_EQ(ioctl(fd, 0x125e, &value), 0);  // read-only flag
  TAP_EXPECT_EQ(value, 0);
  // Answers go only to memory the caller may write; unknown commands are refused.
  TAP_EXPECT_EQ(ioctl(fd, 0x80041272, (void *)0xc0000000ul), -EFAULT);
  TAP_EXPECT_EQ(ioctl(fd, 0x1260, nullptr), -EFAULT);
  TAP_EXPECT_EQ(ioctl(fd, 0x5401, &value), -ENOTTY);
  // Reads stop at the end; writes at the end find no room, across it go in part.
  TAP_EXPECT_EQ(pread(fd, buf, 8192, DISK_SIZE - 4096), 4096);
  TAP_EXPECT_EQ(pread(fd, buf, 512, DISK_SIZE), 0);
  TAP_EXPECT_EQ(pwrite(fd, buf, 512, DISK_SIZE), -ENOSPC);
  TAP_EXPECT_EQ(pwrite(fd, buf, 4096, DISK_SIZE - 1024), 1024);
  sys::close((int)fd);
  // A read-only descriptor does not write.
  fd = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(pwrite(fd, buf, 512, 0), -EBADF);
  sys::close((int)fd);
}

// Direct I/O and the device cache see each other's writes both ways, even
// when the cache already holds the range.
void direct_and_buffered() {
  long fd = open_disk(sys::O_RDWR);
  long dfd = sys::open(NODE, sys::O_RDWR | O_DIRECT);
  if (!TAP_EXPECT_GE(fd, 0) || !TAP_EXPECT_GE(dfd, 0)) return;
  fill(buf, 8192, 3);
  TAP_EXPECT_EQ(pwrite(fd, buf, 8192, 65536), 8192);
  TAP_EXPECT_EQ(sys::call(NR_FSYNC, fd), 0);
  TAP_EXPECT_EQ(pread(dfd, other, 8192, 65536), 8192);
  TAP_EXPECT_TRUE(same(buf, other, 8192));
  // The cache holds these pages, with buffers from a buffered write and with
  // none from a read; a direct write must leave neither stale.
  TAP_EXPECT_EQ(pwrite(fd, buf, 4096, 131072), 4096);
  TAP_EXPECT_EQ(sys::call(NR_FSYNC, fd), 0);
  TAP_EXPECT_EQ(pread(fd, other, 8192, 131072), 8192);
  fill(buf, 8192, 91);
  TAP_EXPECT_EQ(pwrite(dfd, buf, 8192, 131072), 8192);
  TAP_EXPECT_EQ(pread(fd, other, 8192, 131072), 8192);
  TAP_EXPECT_TRUE(same(buf, other, 8192));
  // Direct I/O needs offsets and buffers on the logical block size.
  TAP_EXPECT_EQ(pread(dfd, other, 512, 100), -EINVAL);
  TAP_EXPECT_EQ(pread(dfd, other + 1, 512, 0), -EINVAL);
  TAP_EXPECT_EQ(pread(dfd, other + 512, 512, 512), 512);
  sys::close((int)dfd);
  sys::close((int)fd);
}

// A shared mapping of the device is its cache: stores reach the disk with
// msync, and writes through the file show in the mapping.
void shared_mapping() {
  long fd = open_disk(sys::O_RDWR);
  long dfd = sys::open(NODE, sys::O_RDONLY | O_DIRECT);
  if (!TAP_EXPECT_GE(fd, 0) || !TAP_EXPECT_GE(dfd, 0)) return;
  long addr = mmap(8192, PROT_RW, MAP_SHARED, fd);
  if (!TAP_EXPECT_TRUE((unsigned long)addr < 0xfffff000ul)) return;
  auto *map = (volatile unsigned char *)addr;
  fill(buf, 4096, 17);
  for (long i = 0; i < 4096; i++) map[i] = buf[i];
  TAP_EXPECT_EQ(sys::call(NR_MSYNC, addr, 8192, MS_SYNC), 0);
  TAP_EXPECT_EQ(pread(dfd, other, 4096, 0), 4096);
  TAP_EXPECT_TRUE(same(buf, other, 4096));
  fill(buf, 512, 200);
  TAP_EXPECT_EQ(pwrite(fd, buf, 512, 4096 + 512), 512);
  TAP_EXPECT_EQ(map[4096 + 512], buf[0]);
  TAP_EXPECT_EQ(map[4096 + 1023], buf[511]);
  sys::call(NR_MUNMAP, addr, 8192);
  sys::close((int)dfd);
  sys::close((int)fd);
}

// Exclusive opens: one holder per device; plain opens beside it.
void exclusive_opens() {
  long a = open_disk(sys::O_RDONLY | O_EXCL);
  if (!TAP_EXPECT_GE(a, 0)) return;
  TAP_EXPECT_EQ(sys::open(NODE, sys::O_RDWR | O_EXCL), -EBUSY);
  long plain = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(plain, 0);
  sys::close((int)plain);
  sys::close((int)a);
  long b = sys::open(NODE, sys::O_RDWR | O_EXCL);
  TAP_EXPECT_GE(b, 0);
  sys::close((int)b);
}

// A polled ring: its direct writes and reads complete only as the ring
// polls the device for them; a misaligned one is refused in its entry.
void polled_ring() {
  long fd = open_disk(sys::O_RDWR | O_DIRECT);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  uring::ring r;
  if (!TAP_EXPECT_EQ(uring::ring_init(&r, 8, uring::SETUP_IOPOLL), 0)) return;
  int res[17] = {};
  fill(buf, 8192, 41);
  uring::prep_rw(&r, uring::OP_WRITE, 1, (int)fd, buf, 8192, 262144);
  uring::prep_rw(&r, uring::OP_WRITE, 2, (int)fd, buf + 8192, 4096, 262144 + 8192);
  TAP_EXPECT_EQ(uring::enter(r.fd, 2, 2, uring::GETEVENTS), 2);
  uring::collect(&r, 2, res);
  TAP_EXPECT_EQ(res[1], 8192);
  TAP_EXPECT_EQ(res[2], 4096);
  fill(other, sizeof(other), 0);
  uring::prep_rw(&r, uring::OP_READ, 3, (int)fd, other, 12288, 262144);
  uring::prep_rw(&r, uring::OP_READ, 4, (int)fd, other, 512, 100);
  TAP_EXPECT_EQ(uring::enter(r.fd, 2, 2, uring::GETEVENTS), 2);
  uring::collect(&r, 2, res);
  TAP_EXPECT_EQ(res[3], 12288);
  TAP_EXPECT_EQ(res[4], -EINVAL);
  TAP_EXPECT_TRUE(same(buf, other, 12288));
  uring::ring_exit(&r);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"sizes_and_bounds", sizes_and_bounds},
    {"direct_and_buffered", direct_and_buffered},
    {"shared_mapping", shared_mapping},
    {"exclusive_opens", exclusive_opens},
    {"polled_ring", polled_ring},
};

}  // namespace

extern "C" int main() { tap::run("bdev", cases, sizeof(cases) / sizeof(cases[0])); }
