// Reading, writing and seeking: descriptors, vectors, positioned transfers
// with their 64-bit positions split in two registers (tested above 4 GiB on
// ramfs), copies between files, and the sync calls.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_CREAT = 8, NR_LSEEK = 19,
  NR_SYNC = 36, NR_DUP = 41, NR_WAIT4 = 114, NR_BDFLUSH = 134, NR_SETUID = 213,
  NR_DUP2 = 63, NR_FSYNC = 118, NR_LLSEEK = 140, NR_READV = 145, NR_WRITEV = 146, NR_FDATASYNC = 148,
  NR_PREAD64 = 180, NR_PWRITE64 = 181, NR_SENDFILE = 187, NR_TRUNCATE64 = 193, NR_FTRUNCATE64 = 194,
  NR_FSTAT64 = 197, NR_READAHEAD = 225, NR_SENDFILE64 = 239, NR_FADVISE64 = 250, NR_FADVISE64_64 = 272,
  NR_SYNC_FILE_RANGE = 314, NR_FALLOCATE = 324, NR_DUP3 = 330, NR_PREADV = 333, NR_PWRITEV = 334,
  NR_SYNCFS = 344, NR_MEMFD_CREATE = 356, NR_COPY_FILE_RANGE = 377, NR_PREADV2 = 378, NR_PWRITEV2 = 379, NR_CLOSE_RANGE = 436,
};

struct iovec32 {
  void *base;
  unsigned long len;
};

long long size_of(long fd) {
  unsigned char st[96];
  if (sc(NR_FSTAT64, fd, (long)st)) return -1;
  return *(long long *)(st + 44);
}

void descriptors_and_seek() {
  long fd = sc(NR_CREAT, (long)"/c/f", 0644);
  TAP_EXPECT_EQ(fd, 3);  // the lowest free descriptor
  TAP_EXPECT_EQ(sc(NR_WRITE, fd, (long)"hello world", 11), 11);
  TAP_EXPECT_EQ(sc(NR_READ, fd, (long)"", 1), -9);  // created write-only
  TAP_EXPECT_EQ(sc(NR_LSEEK, fd, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_LSEEK, fd, 0, 5), -22);  // no such whence
  TAP_EXPECT_EQ(sc(NR_LSEEK, fd, -5, 2), 6);
  long long pos = -1;
  TAP_EXPECT_EQ(sc(NR_LLSEEK, fd, 0, 2, (long)&pos, 0), 0);
  TAP_EXPECT_EQ(pos, 2);
  sc(NR_CLOSE, fd);
  fd = sc(NR_OPEN, (long)"/c/f", sys::O_RDONLY);
  char buf[16] = {};
  TAP_EXPECT_EQ(sc(NR_READ, fd, (long)buf, 5), 5);
  TAP_EXPECT_TRUE(mem_eq(buf, "hello", 5));
  TAP_EXPECT_EQ(sc(NR_WRITE, fd, (long)"x", 1), -9);
  long d = sc(NR_DUP, fd);
  TAP_EXPECT_EQ(d, fd + 1);
  TAP_EXPECT_EQ(sc(NR_READ, d, (long)buf, 6), 6);  // the copy shares the position
  TAP_EXPECT_TRUE(mem_eq(buf, " world", 6));
  TAP_EXPECT_EQ(sc(NR_DUP2, fd, 10), 10);
  TAP_EXPECT_EQ(sc(NR_DUP2, fd, fd), fd);
  TAP_EXPECT_EQ(sc(NR_DUP3, fd, fd, 0), -22);
  TAP_EXPECT_EQ(sc(NR_DUP3, fd, 11, 1), -22);
  TAP_EXPECT_EQ(sc(NR_DUP3, fd, 11, sys::O_CLOEXEC), 11);
  TAP_EXPECT_EQ(sc(NR_DUP, 200), -9);
  TAP_EXPECT_EQ(sc(NR_CLOSE, 200), -9);
  TAP_EXPECT_EQ(sc(NR_CLOSE_RANGE, 10, 11, 0), 0);
  TAP_EXPECT_EQ(sc(NR_CLOSE, 10), -9);
  TAP_EXPECT_EQ(sc(NR_CLOSE_RANGE, 5, 4, 0), -22);
  TAP_EXPECT_EQ(sc(NR_CLOSE_RANGE, 0, ~0L, 0x80000000L), -22);
  TAP_EXPECT_EQ(sc(NR_READ, -1, (long)buf, 1), -9);
}

void vectors() {
  long fd = sys::open("/c/v", sys::O_RDWR | sys::O_CREAT, 0644);
  char a[] = "abc", b[] = "defgh";
  iovec32 out[] = {{a, 3}, {b, 5}};
  TAP_EXPECT_EQ(sc(NR_WRITEV, fd, (long)out, 2), 8);
  TAP_EXPECT_EQ(sc(NR_WRITEV, fd, (long)out, -1), -22);
  TAP_EXPECT_EQ(sc(NR_WRITEV, fd, (long)out, 1025), -22);
  char x[4] = {}, y[8] = {};
  iovec32 in[] = {{x, 2}, {y, 8}};
  TAP_EXPECT_EQ(sc(NR_PREADV, fd, (long)in, 2, 1, 0), 7);
  TAP_EXPECT_TRUE(mem_eq(x, "bc", 2) && mem_eq(y, "defgh", 5));
  TAP_EXPECT_EQ(sc(NR_PREADV, fd, (long)in, 2, -1, -1), -22);
  sc(NR_LSEEK, fd, 0, 0);
  TAP_EXPECT_EQ(sc(NR_READV, fd, (long)in, 2), 8);
  TAP_EXPECT_EQ(sc(NR_PWRITEV, fd, (long)out, 1, 8, 0), 3);
  TAP_EXPECT_EQ(sc(NR_PWRITEV2, fd, (long)out, 1, 0, 0, 0x80), -95);  // unknown flag
  TAP_EXPECT_EQ(sc(NR_PWRITEV2, fd, (long)out, 1, -1, -1, 0), 3);     // -1: at the position
  TAP_EXPECT_EQ(sc(NR_PREADV2, fd, (long)in, 1, 8, 0, 0), 2);
  TAP_EXPECT_TRUE(mem_eq(x, "ab", 2));
  TAP_EXPECT_EQ(sc(NR_PREAD64, fd, (long)y, 3, 3, 0), 3);
  TAP_EXPECT_TRUE(mem_eq(y, "def", 3));
  TAP_EXPECT_EQ(sc(NR_PREAD64, fd, (long)y, 3, -1, -1), -22);
  TAP_EXPECT_EQ(sc(NR_PWRITE64, fd, (long)"Z", 1, 0, 0), 1);
  iovec32 badbase[] = {{(void *)unmapped(), 4}};
  TAP_EXPECT_EQ(sc(NR_WRITEV, fd, (long)badbase, 1), -14);
  sc(NR_LSEEK, fd, 0, 0);
  TAP_EXPECT_EQ(sc(NR_READV, fd, (long)badbase, 1), -14);
}

// One page written at 5 GiB: the high halves of every split position count.
void above_4gib() {
  // Without O_LARGEFILE a file stops at 2 GiB.
  long small = sys::open("/c/big", sys::O_RDWR | sys::O_CREAT, 0644);
  TAP_EXPECT_EQ(sc(NR_PWRITE64, small, (long)"x", 1, 0x7fffffff, 0), -27);
  long fd = sys::open("/c/big", sys::O_RDWR | O_LARGEFILE);
  static char page[4096], back[4096];
  for (int i = 0; i < 4096; i++) page[i] = (char)(i * 7);
  TAP_EXPECT_EQ(sc(NR_PWRITE64, fd, (long)page, 4096, 0x40000000, 1), 4096);
  TAP_EXPECT_EQ(size_of(fd), 0x140001000LL);
  TAP_EXPECT_EQ(sc(NR_PREAD64, fd, (long)back, 4096, 0x40000000, 1), 4096);
  TAP_EXPECT_TRUE(mem_eq(page, back, 4096));
  TAP_EXPECT_EQ(sc(NR_PREAD64, fd, (long)back, 4096, 0x40000000, 0), 4096);  // 1 GiB: a hole
  TAP_EXPECT_EQ(back[0] | back[4095], 0);
  long long pos = 0;
  TAP_EXPECT_EQ(sc(NR_LLSEEK, fd, 1, 0x40000800, (long)&pos, 0), 0);
  TAP_EXPECT_EQ(pos, 0x140000800LL);
  TAP_EXPECT_EQ(sc(NR_READ, fd, (long)back, 4096), 2048);
  TAP_EXPECT_EQ(sc(NR_LSEEK, fd, 0, 1), -75);  // the position does not fit in 32 bits
  char c = 0;
  iovec32 one[] = {{&c, 1}};
  TAP_EXPECT_EQ(sc(NR_PREADV, fd, (long)one, 1, 0x40000001, 1), 1);
  TAP_EXPECT_EQ(c, page[1]);
  TAP_EXPECT_EQ(sc(NR_PREADV2, fd, (long)one, 1, 0x40000002, 1, 0), 1);
  TAP_EXPECT_EQ(c, page[2]);
  TAP_EXPECT_EQ(sc(NR_PWRITEV, fd, (long)one, 1, 0x40001000, 1), 1);
  TAP_EXPECT_EQ(sc(NR_PWRITEV2, fd, (long)one, 1, 0x40001001, 1, 0), 1);
  TAP_EXPECT_EQ(size_of(fd), 0x140001002LL);
  TAP_EXPECT_EQ(sc(NR_FTRUNCATE64, fd, 0, 2), 0);
  TAP_EXPECT_EQ(size_of(fd), 0x200000000LL);
  TAP_EXPECT_EQ(sc(NR_TRUNCATE64, (long)"/c/big", 0x1000, 1), 0);
  TAP_EXPECT_EQ(size_of(fd), 0x100001000LL);
  TAP_EXPECT_EQ(sc(NR_FTRUNCATE64, fd, -1, -1), -22);
  TAP_EXPECT_EQ(sc(NR_FADVISE64_64, fd, 0, 1, 4096, 0, 4), 0);
  TAP_EXPECT_EQ(sc(NR_FADVISE64_64, fd, 0, 0, -1, -1, 0), -22);  // negative length
  TAP_EXPECT_EQ(sc(NR_FADVISE64_64, fd, 0, 1, 0, 0, 99), -22);
  TAP_EXPECT_EQ(sc(NR_FADVISE64, fd, 0, 1, 4096, 3), 0);
  TAP_EXPECT_EQ(sc(NR_FADVISE64, -1, 0, 0, 0, 0), -9);
  TAP_EXPECT_EQ(sc(NR_READAHEAD, fd, 0, 1, 4096), 0);
  TAP_EXPECT_EQ(sc(NR_READAHEAD, -1, 0, 0, 1), -9);
  TAP_EXPECT_EQ(sc(NR_SYNC_FILE_RANGE, fd, 0, 1, 4096, 0, 7), 0);
  TAP_EXPECT_EQ(sc(NR_SYNC_FILE_RANGE, fd, 0, 1, 4096, 0, 8), -22);
  TAP_EXPECT_EQ(sc(NR_SYNC_FILE_RANGE, fd, -1, -1, 0, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_FALLOCATE, fd, 0, 0, 1, 4096, 0), -95);  // ramfs has no allocation
  TAP_EXPECT_EQ(sc(NR_FALLOCATE, fd, 0, 0, 0, 0, 0), -22);     // zero length
  TAP_EXPECT_EQ(sc(NR_FALLOCATE, fd, 0x100, 0, 0, 1, 0), -95);  // an unknown mode bit
}

void copies() {
  write_file("/c/src", "0123456789");
  long in = sys::open("/c/src", sys::O_RDONLY), out = sys::open("/c/dst", sys::O_RDWR | sys::O_CREAT, 0644);
  long off = 2;
  TAP_EXPECT_EQ(sc(NR_SENDFILE, out, in, (long)&off, 3), 3);
  TAP_EXPECT_EQ(off, 5);
  long long off64 = 7;
  TAP_EXPECT_EQ(sc(NR_SENDFILE64, out, in, (long)&off64, 10), 3);
  TAP_EXPECT_EQ(off64, 10);
  TAP_EXPECT_EQ(sc(NR_SENDFILE, out, in, 0, 2), 2);  // from the file's own position
  char buf[16] = {};
  TAP_EXPECT_EQ(sc(NR_PREAD64, out, (long)buf, 16, 0, 0), 8);
  TAP_EXPECT_TRUE(mem_eq(buf, "23478901", 8));
  TAP_EXPECT_EQ(sc(NR_SENDFILE, in, out, 0, 1), -9);  // in is not open for writing
  long long a = 0, b = 8;
  TAP_EXPECT_EQ(sc(NR_COPY_FILE_RANGE, in, (long)&a, out, (long)&b, 4, 0), 4);
  TAP_EXPECT_EQ(a, 4);
  TAP_EXPECT_EQ(b, 12);
  TAP_EXPECT_EQ(sc(NR_COPY_FILE_RANGE, in, (long)&a, out, (long)&b, 4, 1), -22);
  TAP_EXPECT_EQ(sc(NR_COPY_FILE_RANGE, out, 0, out, 0, 4, 0), -22);  // overlapping in one file
}

void sync_calls() {
  long fd = sys::open("/c/s", sys::O_RDWR | sys::O_CREAT, 0644);
  TAP_EXPECT_EQ(sc(NR_SYNC), 0);
  TAP_EXPECT_EQ(sc(NR_FSYNC, fd), 0);
  TAP_EXPECT_EQ(sc(NR_FDATASYNC, fd), 0);
  TAP_EXPECT_EQ(sc(NR_SYNCFS, fd), 0);
  const long list1[] = {NR_FSYNC, NR_FDATASYNC, NR_SYNCFS};
  for (long nr : list1) TAP_EXPECT_EQ(sc(nr, 99), -9);
}

// The obsolete buffer-flush call: 0 for the administrator, the caller's
// exit (status 0) for function 1, -EPERM without the capability.
void buffer_flush_call() {
  TAP_EXPECT_EQ(sc(NR_BDFLUSH, 0, 0), 0);
  TAP_EXPECT_EQ(sc(NR_BDFLUSH, 2, 0), 0);
  long pid = sc(NR_FORK);
  if (pid == 0) {
    sc(NR_BDFLUSH, 1, 0);
    sc(NR_EXIT, 9);
  }
  int status = -1;
  TAP_EXPECT_EQ(sc(NR_WAIT4, pid, (long)&status, 0, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  pid = sc(NR_FORK);
  if (pid == 0) {
    sc(NR_SETUID, 1000);
    sc(NR_EXIT, sc(NR_BDFLUSH, 0, 0) == -1 ? 0 : 1);
  }
  TAP_EXPECT_EQ(sc(NR_WAIT4, pid, (long)&status, 0, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// Memory files: a name for /proc only, no path; sizes grow by writing.
void memory_files() {
  long fd = sc(NR_MEMFD_CREATE, (long)"conf", 1);  // close-on-exec
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sc(55, fd, 1), 1);
  TAP_EXPECT_EQ(sc(NR_WRITE, fd, (long)"12345", 5), 5);
  TAP_EXPECT_EQ(size_of(fd), 5);
  TAP_EXPECT_EQ(sc(NR_MEMFD_CREATE, (long)"conf", 0x100), -22);
  static char name[251];
  for (int i = 0; i < 250; i++) name[i] = 'n';
  TAP_EXPECT_EQ(sc(NR_MEMFD_CREATE, (long)name, 0), -22);  // longer than 249
  name[249] = 0;
  TAP_EXPECT_TRUE(sc(NR_MEMFD_CREATE, (long)name, 0) >= 0);
}

void file_pointers() {
  static const fault_row rows[] = {
      {NR_READ, {FD, 0, 4}, 1, true},
      {NR_WRITE, {FD, 0, 4}, 1, true},
      {NR_READV, {FD, 0, 1}, 1, true},
      {NR_WRITEV, {FD, 0, 1}, 1, true},
      {NR_PREAD64, {FD, 0, 4, 0, 0}, 1, true},
      {NR_PWRITE64, {FD, 0, 4, 0, 0}, 1, true},
      {NR_PREADV, {FD, 0, 1, 0, 0}, 1, true},
      {NR_PWRITEV, {FD, 0, 1, 0, 0}, 1, true},
      {NR_PREADV2, {FD, 0, 1, 0, 0, 0}, 1, true},
      {NR_PWRITEV2, {FD, 0, 1, 0, 0, 0}, 1, true},
      {NR_LLSEEK, {FD, 0, 0, 0, 0}, 3, true},
      {NR_SENDFILE, {PIPE_W, FD, 0, 1}, 2, false},
      {NR_SENDFILE64, {PIPE_W, FD, 0, 1}, 2, false},
      {NR_COPY_FILE_RANGE, {FD, 0, FD, 0, 1, 0}, 1, false},
      {NR_OPEN, {0, 0, 0}, 0, true},
      {NR_CREAT, {0, 0644}, 0, true},
      {NR_TRUNCATE64, {0, 0, 0}, 0, true},
      {NR_MEMFD_CREATE, {0, 0}, 0, true},
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"descriptors_and_seek", descriptors_and_seek, "3 4 5 6 8 19 41 63 140 330 436"},
    {"vectors", vectors, "145 146 180 181 333 334 378 379"},
    {"above_4gib", above_4gib, "180 181 193 194 140 225 250 272 314 324 333 334 378 379"},
    {"copies", copies, "187 239 377"},
    {"sync_calls", sync_calls, "36 118 148 344"},
    {"buffer_flush_call", buffer_flush_call, "134"},
    {"memory_files", memory_files, "356"},
    {"file_pointers", file_pointers, "3 4 145 146 180 181 333 334 378 379 140 187 239 377 5 8 193"},
};

}  // namespace

CONF_AREA(area_files, "files", cases);
