// ext4 range operations and direct writes on a file the host's mkfs made
// (its bytes are the pattern below), run by user/scripts/ext4-write.sh:
// fallocate's modes, O_DIRECT writes aligned and not and appending, a direct
// read through a polled io_uring ring, and, on an
// indirect-mapped file, a write at the block-map size limit ("indirect-huge":
// the limit of a volume with the huge-file feature).  Prints one
// "name=ok" or "name=FAIL ..." line per case; the host's e2fsck and debugfs
// then check what reached the disk.  "prealloc" only preallocates 64 KiB
// past the end of FILE, keeping its size, and fsyncs.
// Usage: ext4_write FILE [indirect | indirect-huge | CLUSTER-BYTES | prealloc]
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "uring_ring.h"

namespace {

constexpr long NR_MMAP2 = 192, NR_MSYNC = 144, NR_MUNMAP = 91, NR_PREAD64 = 180, NR_PWRITE64 = 181;
constexpr long NR_FSTAT64 = 197, NR_FALLOCATE = 324, NR_FSYNC = 118;
constexpr long O_RDWR = 2, O_APPEND = 02000, O_DIRECT = 040000, O_LARGEFILE = 0100000;
constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2, COLLAPSE_RANGE = 0x8, ZERO_RANGE = 0x10, INSERT_RANGE = 0x20;
constexpr long FILE_SIZE = 256 * 1024;

struct stat64_rec {
  unsigned long long dev;
  unsigned char pad0[4];
  unsigned long ino_lo;
  unsigned int mode, nlink;
  unsigned long uid, gid;
  unsigned long long rdev;
  unsigned char pad3[4];
  long long size;
  unsigned long blksize;
  unsigned long long blocks;
  unsigned long atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
  unsigned long long ino;
};
static_assert(sizeof(stat64_rec) == 96);

alignas(4096) unsigned char buf[65536];
alignas(4096) unsigned char dbuf[8192];

// The byte the host wrote at offset i.
unsigned char pattern(long long i) { return (unsigned char)((i * 7 + (i >> 8)) & 0xFF); }

long fallocate(int fd, int mode, long long off, long long len) {
  return sys::call6(NR_FALLOCATE, fd, mode, (long)(off & 0xFFFFFFFF), (long)(off >> 32), (long)(len & 0xFFFFFFFF),
                    (long)(len >> 32));
}
long pread(int fd, void *p, long n, long long off) {
  return sys::call(NR_PREAD64, fd, (long)p, n, (long)(off & 0xFFFFFFFF), (long)(off >> 32));
}
long pwrite(int fd, const void *p, long n, long long off) {
  return sys::call(NR_PWRITE64, fd, (long)p, n, (long)(off & 0xFFFFFFFF), (long)(off >> 32));
}
long long file_size(int fd) {
  stat64_rec st = {};
  long r = sys::call(NR_FSTAT64, fd, (long)&st);
  return r < 0 ? r : st.size;
}
unsigned long block_size(int fd) {
  stat64_rec st = {};
  sys::call(NR_FSTAT64, fd, (long)&st);
  return st.blksize;
}

int failures;
long length(const char *s) {
  long n = 0;
  while (s[n]) n++;
  return n;
}
void report(const char *name, bool ok, long a = 0, long b = 0) {
  char line[160];
  if (ok)
    tap::format(line, sizeof(line), "%s=ok\n", name);
  else
    tap::format(line, sizeof(line), "%s=FAIL %ld %ld\n", name, a, b);
  if (!ok) failures++;
  sys::write(1, line, (size_t)length(line));
}

// Whether [off, off + n) reads as zero (want_zero) or as the pattern shifted by `shift`.
bool range_is(int fd, long long off, long n, bool want_zero, long long shift = 0) {
  while (n > 0) {
    long chunk = n < (long)sizeof(buf) ? n : (long)sizeof(buf);
    if (pread(fd, buf, chunk, off) != chunk) return false;
    for (long i = 0; i < chunk; i++)
      if (buf[i] != (want_zero ? 0 : pattern(off + i + shift))) return false;
    off += chunk;
    n -= chunk;
  }
  return true;
}

void fill(unsigned char *p, long n, unsigned char seed) {
  for (long i = 0; i < n; i++) p[i] = (unsigned char)(seed + i * 13);
}
bool check_fill(int fd, long long off, long n, unsigned char seed) {
  if (pread(fd, buf, n, off) != n) return false;
  for (long i = 0; i < n; i++)
    if (buf[i] != (unsigned char)(seed + i * 13)) return false;
  return true;
}

// The largest size of an indirect-mapped file: the sectors of its data and
// indirect blocks must fit the block count (48 bits with the huge-file
// feature, else 32).
long long block_mapped_max(unsigned long bs, bool huge) {
  unsigned int bits = 0;
  while ((1ul << bits) < bs) bits++;
  unsigned int ppb = bits - 2;
  unsigned long long u = (huge ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull) >> (bits - 9);
  u -= 3 + 2 * (1ull << ppb) + (1ull << (2 * ppb));
  u <<= bits;
  unsigned long long r = (12 + (1ull << ppb) + (1ull << (2 * ppb)) + (1ull << (3 * ppb))) << bits;
  unsigned long long res = r < u ? r : u;
  return (long long)(res < 0xFFFFFFFF000ull ? res : 0xFFFFFFFF000ull);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 2) return 2;
  if (argc > 2 && argv[2][0] == 'p') {
    // "prealloc": 64 KiB preallocated past the end, the size kept, then fsync.
    int fd = (int)sys::open(argv[1], O_RDWR | O_LARGEFILE);
    long long size = fd < 0 ? fd : file_size(fd);
    long r = fd < 0 ? fd : fallocate(fd, KEEP_SIZE, size, 65536);
    if (r == 0) r = sys::call(NR_FSYNC, fd);
    report("prealloc", r == 0 && file_size(fd) == size, r);
    return failures ? 1 : 0;
  }
  bool indirect = argc > 2 && argv[2][0] == 'i';
  bool huge = indirect && length(argv[2]) > 8;
  // Collapse and insert move whole clusters.
  long unit = 8192;
  if (argc > 2 && !indirect) {
    unit = 0;
    for (const char *p = argv[2]; *p; p++) unit = unit * 10 + (*p - '0');
  }
  int fd = (int)sys::open(argv[1], O_RDWR | O_LARGEFILE);
  if (fd < 0) {
    report("open", false, fd);
    return 1;
  }
  report("pattern", file_size(fd) == FILE_SIZE && range_is(fd, 0, FILE_SIZE, false), file_size(fd));
  long bs = (long)block_size(fd);

  // Modes outside the accepted set fail before anything happens.
  long r = fallocate(fd, 0x40, 0, 4096);
  report("falloc-badmode", r == -95, r);

  if (!indirect) {
    // Preallocation past the end with keep-size: blocks, no size change.
    r = fallocate(fd, KEEP_SIZE, FILE_SIZE, 64 * 1024);
    report("keep-size", r == 0 && file_size(fd) == FILE_SIZE, r, (long)file_size(fd));
    // Punching [100, 200) zeroes bytes only.
    r = fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 100, 100);
    report("punch-bytes", r == 0 && range_is(fd, 100, 100, true) && range_is(fd, 0, 100, false) &&
                              range_is(fd, 200, bs - 200, false), r);
    // Punching whole blocks [16K, 32K) frees them.
    r = fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 16384, 16384);
    report("punch-blocks", r == 0 && range_is(fd, 16384, 16384, true) && range_is(fd, 12288, 4096, false) &&
                               range_is(fd, 32768, 4096, false), r);
    // Punching entirely beyond the size does nothing.
    r = fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 4 * FILE_SIZE, 4096);
    report("punch-beyond", r == 0 && file_size(fd) == FILE_SIZE, r);
    // Zeroing [40K + 100, 48K + 100): partial edges written, the middle made unwritten.
    r = fallocate(fd, ZERO_RANGE | KEEP_SIZE, 40960 + 100, 8192);
    report("zero-range", r == 0 && range_is(fd, 40960 + 100, 8192, true) && range_is(fd, 40960, 100, false) &&
                             range_is(fd, 49152 + 100, 1000, false), r);
    // Collapse needs cluster-aligned ranges inside the file.
    r = fallocate(fd, COLLAPSE_RANGE, 100, 4096);
    report("collapse-unaligned", r == -22, r);
    r = fallocate(fd, COLLAPSE_RANGE, FILE_SIZE - 4096, 8192);
    report("collapse-past-end", r == -22, r);
    // Collapse [192K, 192K + unit): the tail moves down.
    r = fallocate(fd, COLLAPSE_RANGE, 196608, unit);
    report("collapse", r == 0 && file_size(fd) == FILE_SIZE - unit && range_is(fd, 196608, 4096, false, unit) &&
                           range_is(fd, 188416, 4096, false), r, (long)file_size(fd));
    // Insert a unit after that: a hole appears, the rest of the tail moves back up.
    r = fallocate(fd, INSERT_RANGE, 196608 + unit, unit);
    report("insert", r == 0 && file_size(fd) == FILE_SIZE && range_is(fd, 196608 + unit, unit, true) &&
                         range_is(fd, 196608 + 2 * unit, 4096, false), r, (long)file_size(fd));
    r = fallocate(fd, INSERT_RANGE, 0, 0x7FFFFFFFFFFF0000ll);
    report("insert-efbig", r == -27, r);
    // Plain preallocation that grows the file.
    r = fallocate(fd, 0, FILE_SIZE, 8192);
    report("falloc-grow", r == 0 && file_size(fd) == FILE_SIZE + 8192 && range_is(fd, FILE_SIZE, 8192, true), r,
           (long)file_size(fd));
  } else {
    // Indirect-mapped files have no unwritten extents; punching still works.
    r = fallocate(fd, KEEP_SIZE, 0, 4096);
    report("ind-falloc", r == -95, r);
    r = fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 16384, 16384);
    report("ind-punch", r == 0 && range_is(fd, 16384, 16384, true) && range_is(fd, 12288, 4096, false) &&
                            range_is(fd, 32768, 4096, false), r);
    long long max = block_mapped_max((unsigned long)bs, huge);
    r = pwrite(fd, "x", 1, max);
    report("ind-efbig", r == -27, r);
    r = pwrite(fd, "yz", 2, max - 1);
    report("ind-cut", r == 1 && file_size(fd) == max, r, (long)(file_size(fd) >> 20));
    sys::call(NR_FSYNC, fd);
  }
  sys::close(fd);

  // Direct writes: aligned ones go straight to the blocks, unaligned ones too
  // (or through the page cache when they cannot).
  int dfd = (int)sys::open(argv[1], O_RDWR | O_DIRECT | O_LARGEFILE);
  fill(dbuf, 8192, 0x31);
  r = pwrite(dfd, dbuf, 8192, 65536);
  report("dio-aligned", r == 8192 && check_fill(dfd, 65536, 8192, 0x31), r);
  // The same blocks read back through a polled ring: the file offers the
  // completion polling such a ring needs.
  {
    uring::ring ring;
    long ok = uring::ring_init(&ring, 4, uring::SETUP_IOPOLL);
    uring::cqe_t c = {};
    alignas(4096) static unsigned char pbuf[8192];
    if (ok == 0) {
      uring::prep_rw(&ring, uring::OP_READ, 1, dfd, pbuf, 8192, 65536);
      ok = uring::enter(ring.fd, 1, 1, uring::GETEVENTS);
      if (ok == 1 && uring::wait_cqe(&ring, &c) != 0) ok = -1;
      uring::ring_exit(&ring);
    }
    bool same = c.res == 8192;
    for (long i = 0; same && i < 8192; i++) same = pbuf[i] == (unsigned char)(0x31 + i * 13);
    report("dio-polled", ok == 1 && same, ok, c.res);
  }
  // Sector-aligned but inside a block: the rest of the block keeps its bytes.
  fill(dbuf, 512, 0x52);
  r = pwrite(dfd, dbuf, 512, 81920 + 512);
  report("dio-unaligned", r == 512 && check_fill(dfd, 81920 + 512, 512, 0x52) && range_is(dfd, 81920, 512, false) &&
                              range_is(dfd, 81920 + 1024, 512, false), r);
  sys::call(NR_FSYNC, dfd);
  sys::close(dfd);
  if (!indirect) {
    // Appending directly: the write lands at the size, and the new size is
    // recorded on disk (the host reads the file back).
    dfd = (int)sys::open(argv[1], O_RDWR | O_DIRECT | O_APPEND | O_LARGEFILE);
    long long end = file_size(dfd);
    fill(dbuf, 4096, 0x41);
    r = sys::write(dfd, dbuf, 4096);
    report("dio-append", r == 4096 && file_size(dfd) == end + 4096 && check_fill(dfd, end, 4096, 0x41), r,
           (long)file_size(dfd));
    sys::call(NR_FSYNC, dfd);
    sys::close(dfd);
  }

  // A store through a shared mapping reaches the file (page_mkwrite, then write-back).
  fd = (int)sys::open(argv[1], O_RDWR | O_LARGEFILE);
  long map = sys::call6(NR_MMAP2, 0, 16384, 3, 1, fd, 131072 >> 12);
  bool mapped = map > 0 || map < -4095;
  if (mapped) {
    fill((unsigned char *)map + 10, 100, 0x77);
    r = sys::call(NR_MSYNC, map, 16384, 4);
    sys::call(NR_MUNMAP, map, 16384);
  }
  report("mmap-write", mapped && r == 0 && check_fill(fd, 131072 + 10, 100, 0x77) && range_is(fd, 131072, 10, false),
         map, r);
  sys::close(fd);
  char line[64];
  tap::format(line, sizeof(line), "ext4-write-ops=%d\n", failures);
  sys::write(1, line, (size_t)length(line));
  return failures ? 1 : 0;
}
