// File operations a shell cannot make, for the f2fs tests; each prints "NAME=RESULT" lines:
//   f2fsio xattr FILE         user., trusted. and system.advise attributes set, read back and listed,
//                             one value large enough to need the xattr node
//   f2fsio handle MOUNT FILE  the file reopened through name_to_handle_at and open_by_handle_at
//   f2fsio direct FILE        O_DIRECT reads and writes, aligned and not (FILE holds 16 KiB)
//   f2fsio mmap FILE          a shared writable mapping written and read back (FILE holds 6000 bytes)
//   f2fsio rename FLAGS A B   renameat2 with the flags (1 no-replace, 2 exchange, 4 whiteout)
//   f2fsio tmpfile DIR NAME   an O_TMPFILE file written, then linked in as NAME
//   f2fsio clean DIR START LEN  the cleaning ioctls: a checkpoint, an unknown command, a range outside the
//                             main area, 64 synchronous passes, then the range START..START+LEN
//   f2fsio maint FILE DIR     the extent precache on FILE and on the directory DIR, flushing a device that
//                             does not exist, a shutdown with a bad mode or a bad argument, and FILE
//                             pinned (unpinned once on the way)
//   f2fsio shutdown DIR MODE  the shutdown command with MODE (0 full sync .. 4 need fsck)
//   f2fsio trim DIR           FITRIM refusals: a range shorter than a block, a bad argument pointer
//   f2fsio resize DIR BLOCKS  the resize command's refusals (a bad pointer, growing, a size that is not whole
//                             sections), a shrink to BLOCKS, then the same size again
//   f2fsio atomic FILE DIR    atomic writes on FILE (16 KiB of 'A' left dirty): one committed (16 KiB of 'B' and a
//                             new block of 'C'), one cut by a truncation, one dropped by closing, one aborted
//                             after a checkpoint ('D'); volatile mode with block 0 punched by the release, and the
//                             commands on DIR
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_OLD_MMAP = 90, NR_MUNMAP = 91, NR_MSYNC = 144, NR_PREAD64 = 180, NR_PWRITE64 = 181, NR_SETXATTR = 226,
  NR_GETXATTR = 229, NR_LISTXATTR = 232, NR_REMOVEXATTR = 235, NR_NAME_TO_HANDLE_AT = 341,
  NR_OPEN_BY_HANDLE_AT = 342, NR_LINKAT = 303, NR_RENAMEAT2 = 353, NR_IOCTL = 54, NR_FTRUNCATE = 93,
  NR_FSTAT64 = 197,
};
constexpr long O_TMPFILE = 0x410000, AT_EMPTY_PATH = 0x1000, O_DIRECT = 0x4000, O_PATH = 0x200000, XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MS_SYNC = 4;

using sys::call;

alignas(4096) unsigned char buf[65536];
alignas(4096) unsigned char back[65536];
char line[256];

void say(const char *name, long value) {
  tap::format(line, sizeof(line), "%s=%ld\n", name, value);
  sys::print(line);
}

bool same(const void *a, const void *b, size_t n) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

long pwrite(int fd, const void *p, long n, long long off) {
  return call(NR_PWRITE64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long pread(int fd, void *p, long n, long long off) {
  return call(NR_PREAD64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}

int do_xattr(const char *file) {
  say("set-small", call(NR_SETXATTR, (long)file, (long)"user.k", (long)"abc", 3, 0));
  say("set-exists", call(NR_SETXATTR, (long)file, (long)"user.k", (long)"xyz", 3, XATTR_CREATE));
  say("set-same", call(NR_SETXATTR, (long)file, (long)"user.k", (long)"abc", 3, 0));
  long n = call(NR_GETXATTR, (long)file, (long)"user.k", (long)buf, sizeof(buf));
  say("get-small", n == 3 && same(buf, "abc", 3) ? 3 : n);
  for (int i = 0; i < 600; i++) buf[i] = (unsigned char)('a' + i % 26);
  say("set-big", call(NR_SETXATTR, (long)file, (long)"user.big", (long)buf, 600, 0));
  n = call(NR_GETXATTR, (long)file, (long)"user.big", (long)back, sizeof(back));
  say("get-big", n == 600 && same(buf, back, 600) ? 600 : n);
  say("get-short", call(NR_GETXATTR, (long)file, (long)"user.big", (long)back, 10));
  say("set-trusted", call(NR_SETXATTR, (long)file, (long)"trusted.t", (long)"T", 1, 0));
  say("get-missing", call(NR_GETXATTR, (long)file, (long)"user.none", (long)back, sizeof(back)));
  say("remove-missing", call(NR_REMOVEXATTR, (long)file, (long)"user.none"));
  say("replace-missing", call(NR_SETXATTR, (long)file, (long)"user.none", (long)"v", 1, XATTR_REPLACE));
  unsigned char advise = 0x01;
  say("advise-cold", call(NR_SETXATTR, (long)file, (long)"system.advise", (long)&advise, 1, 0));
  advise = 0x10;
  say("advise-bad", call(NR_SETXATTR, (long)file, (long)"system.advise", (long)&advise, 1, 0));
  advise = 0;
  n = call(NR_GETXATTR, (long)file, (long)"system.advise", (long)&advise, 1);
  say("advise", n == 1 ? advise : n);
  n = call(NR_LISTXATTR, (long)file, (long)buf, sizeof(buf));
  // The names, zero-separated, shown with spaces.
  if (n > 0) {
    for (long i = 0; i < n; i++)
      if (!buf[i]) buf[i] = ' ';
    buf[n] = 0;
    tap::format(line, sizeof(line), "list=%s\n", (const char *)buf);
    sys::print(line);
  } else {
    say("list", n);
  }
  return 0;
}

struct handle {
  unsigned int handle_bytes;
  int handle_type;
  unsigned char f_handle[128];
};

int do_handle(const char *mount, const char *file) {
  handle h = {};
  h.handle_bytes = 128;
  int mount_id = 0;
  long err = call(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)file, (long)&h, (long)&mount_id, 0);
  say("name-to-handle", err);
  if (err) return 1;
  say("handle-type", h.handle_type);
  long mfd = sys::open(mount, O_PATH);
  long fd = call(NR_OPEN_BY_HANDLE_AT, mfd, (long)&h, sys::O_RDONLY);
  say("open-by-handle", fd < 0 ? fd : 0);
  if (fd < 0) return 1;
  long n = sys::read((int)fd, buf, 64);
  buf[n > 0 ? n : 0] = 0;
  for (long i = 0; i < n; i++)
    if (buf[i] == '\n') buf[i] = 0;
  tap::format(line, sizeof(line), "handle-read=%s\n", (const char *)buf);
  sys::print(line);
  // A stale generation is refused.
  unsigned int *words = (unsigned int *)h.f_handle;
  words[1] ^= 0x5a5a5a5a;
  long stale = call(NR_OPEN_BY_HANDLE_AT, mfd, (long)&h, sys::O_RDONLY);
  say("open-stale", stale < 0 ? stale : 0);
  return 0;
}

int do_direct(const char *file) {
  long fd = sys::open(file, sys::O_RDWR | O_DIRECT);
  say("open-direct", fd < 0 ? fd : 0);
  if (fd < 0) return 1;
  for (int i = 0; i < 8192; i++) buf[i] = (unsigned char)(i * 7 + 3);
  say("write-aligned", pwrite((int)fd, buf, 8192, 4096));
  say("read-aligned", pread((int)fd, back, 8192, 4096) == 8192 && same(buf, back, 8192) ? 8192 : -1);
  // 512-byte aligned: through the page cache instead.
  for (int i = 0; i < 512; i++) buf[i] = (unsigned char)(0xA5 ^ i);
  say("write-512", pwrite((int)fd, buf, 512, 512));
  say("read-512", pread((int)fd, back, 4096, 0) == 4096 && same(buf, back + 512, 512) ? 512 : -1);
  // Misaligned on every block size the device has.
  say("write-odd", pwrite((int)fd, buf, 100, 100));
  say("read-odd-buffer", pread((int)fd, back + 1, 4096, 0));
  say("read-eof", pread((int)fd, back, 4096, 16384));
  // Past the end of the file: the page cache appends.
  say("write-append", pwrite((int)fd, buf, 4096, 16384));
  sys::close((int)fd);
  fd = sys::open(file, sys::O_RDONLY);
  long n = pread((int)fd, back, 20480, 0);
  say("size-after", n);
  return 0;
}

int do_mmap(const char *file) {
  long fd = sys::open(file, sys::O_RDWR);
  if (fd < 0) {
    say("open", fd);
    return 1;
  }
  // The old form of the call takes its six arguments in a block.
  long args[6] = {0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0};
  long addr = call(NR_OLD_MMAP, (long)args);
  say("mmap", addr < 0 && addr > -4096 ? addr : 0);
  if (addr < 0 && addr > -4096) return 1;
  volatile unsigned char *p = (volatile unsigned char *)addr;
  // A write first: its fault brings page 0 in through the filesystem's fault handler.
  p[10] = 'M';
  say("tail-zero", p[6000] == 0 && p[8191] == 0 ? 1 : 0);
  p[5000] = 'N';
  say("msync", call(NR_MSYNC, addr, 8192, MS_SYNC));
  say("munmap", call(NR_MUNMAP, addr, 8192));
  long n = pread((int)fd, back, 8192, 0);
  say("size", n);
  say("bytes", back[10] == 'M' && back[5000] == 'N' ? 1 : 0);
  return 0;
}

int do_rename(const char *flags, const char *a, const char *b) {
  say("rename", call(NR_RENAMEAT2, sys::AT_FDCWD, (long)a, sys::AT_FDCWD, (long)b, sys::parse_long(flags)));
  return 0;
}

int do_tmpfile(const char *dir, const char *name) {
  long fd = sys::open(dir, sys::O_RDWR | O_TMPFILE, 0600);
  say("tmpfile", fd < 0 ? fd : 0);
  if (fd < 0) return 1;
  say("tmpfile-write", sys::write((int)fd, "tmp\n", 4));
  say("tmpfile-link", call(NR_LINKAT, fd, (long)"", sys::AT_FDCWD, (long)name, AT_EMPTY_PATH));
  return 0;
}

// The range argument as this system lays it out: a u32 then two u64 with no gap (20 bytes).
struct __attribute__((packed)) gc_range {
  unsigned int sync;
  unsigned long long start, len;
};
static_assert(sizeof(gc_range) == 20);

int do_clean(const char *dir, const char *start, const char *len) {
  constexpr long GC = 0x4004F506, CHECKPOINT = 0xF507, GC_RANGE = 0x4014F50B, UNKNOWN = 0xF506;
  long fd = sys::open(dir, sys::O_RDONLY, 0);
  say("open", fd < 0 ? fd : 0);
  if (fd < 0) return 1;
  say("checkpoint", call(NR_IOCTL, fd, CHECKPOINT, 0));
  say("unknown", call(NR_IOCTL, fd, UNKNOWN, 0));
  say("gc-fault", call(NR_IOCTL, fd, GC, 16));
  const unsigned long long s = (unsigned long long)sys::parse_long(start), n = (unsigned long long)sys::parse_long(len);
  // START and LEN name the main area: a range may not begin before it, reach its end or wrap.
  const struct {
    const char *name;
    unsigned long long start, len;
  } bad[] = {{"range-below-main", s - 1, 8}, {"range-past-end", s, n}, {"range-wraps", s, ~0ull}};
  for (const auto &b : bad) {
    gc_range r = {1, b.start, b.len};
    say(b.name, call(NR_IOCTL, fd, GC_RANGE, (long)&r));
  }
  unsigned int sync = 1;
  long ok = 0, last = 0;
  for (int i = 0; i < 64; i++) {
    last = call(NR_IOCTL, fd, GC, (long)&sync);
    if (!last || last == -11) ok++;
  }
  say("gc-passes", ok);
  gc_range r = {1, s, n - 1};
  long rr = call(NR_IOCTL, fd, GC_RANGE, (long)&r);
  say("gc-range", rr == -11 || rr == -61 ? 0 : rr);  // a busy or free section ends the range
  say("checkpoint-after", call(NR_IOCTL, fd, CHECKPOINT, 0));
  return 0;
}

constexpr long FLUSH_DEVICE = 0x4008F50A, PRECACHE = 0xF50F, SHUTDOWN = 0x8004587D, SET_PIN = 0x4004F50D,
               GET_PIN = 0x8004F50E;

int do_maint(const char *file, const char *dir) {
  long fd = sys::open(file, sys::O_RDONLY, 0);
  long dfd = sys::open(dir, sys::O_RDONLY, 0);
  say("open", fd < 0 ? fd : dfd < 0 ? dfd : 0);
  if (fd < 0 || dfd < 0) return 1;
  say("precache", call(NR_IOCTL, fd, PRECACHE, 0));
  say("precache-dir", call(NR_IOCTL, dfd, PRECACHE, 0));
  // One device: there is nothing to flush to, whatever the device number.
  unsigned int dev[2] = {0, 8};
  say("flush-device", call(NR_IOCTL, fd, FLUSH_DEVICE, (long)dev));
  say("flush-fault", call(NR_IOCTL, fd, FLUSH_DEVICE, 16));
  unsigned int mode = 5;
  say("shutdown-bad-mode", call(NR_IOCTL, fd, SHUTDOWN, (long)&mode));
  say("shutdown-fault", call(NR_IOCTL, fd, SHUTDOWN, 16));
  // Pinning answers the failure count (none yet); only regular files pin.
  unsigned int on = 1, off = 0, count = 7;
  say("pin-dir", call(NR_IOCTL, dfd, SET_PIN, (long)&on));
  say("pin-fault", call(NR_IOCTL, fd, SET_PIN, 16));
  say("pin", call(NR_IOCTL, fd, SET_PIN, (long)&on));
  long r = call(NR_IOCTL, fd, GET_PIN, (long)&count);
  say("pin-get", r ? r : count);
  say("unpin", call(NR_IOCTL, fd, SET_PIN, (long)&off));
  say("pin-again", call(NR_IOCTL, fd, SET_PIN, (long)&on));
  return 0;
}

int do_trim(const char *dir) {
  constexpr long FITRIM = 0xC0185879;
  long fd = sys::open(dir, sys::O_RDONLY, 0);
  if (fd < 0) return say("trim-open", fd), 1;
  unsigned long long range[3] = {0, 100, 0};
  say("trim-short", call(NR_IOCTL, fd, FITRIM, (long)range));
  say("trim-fault", call(NR_IOCTL, fd, FITRIM, 16));
  return 0;
}

int do_shutdown(const char *dir, const char *mode) {
  long fd = sys::open(dir, sys::O_RDONLY, 0);
  if (fd < 0) return say("shutdown", fd), 1;
  unsigned int m = (unsigned int)sys::parse_long(mode);
  say("shutdown", call(NR_IOCTL, fd, SHUTDOWN, (long)&m));
  return 0;
}

void fill(unsigned char *p, unsigned char c, long n) {
  for (long i = 0; i < n; i++) p[i] = c;
}

// The file's first n bytes are c.
long holds(int fd, unsigned char c, long off, long n) {
  fill(buf, c, n);
  long r = pread(fd, back, n, off);
  if (r != n) return r < 0 ? r : -1;
  return same(buf, back, n) ? 1 : 0;
}

int do_atomic(const char *file, const char *dir) {
  constexpr long START = 0xF501, COMMIT = 0xF502, START_VOLATILE = 0xF503, RELEASE_VOLATILE = 0xF504,
                 ABORT = 0xF505, CHECKPOINT = 0xF507;
  long fd = sys::open(file, sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  long dfd = sys::open(dir, sys::O_RDONLY, 0);
  say("open", fd < 0 ? fd : dfd < 0 ? dfd : 0);
  if (fd < 0 || dfd < 0) return 1;
  fill(buf, 'A', 16384);
  // Left dirty: starting the transaction writes it out first.
  say("base", pwrite(fd, buf, 16384, 0) == 16384 ? 0 : -1);
  say("start-dir", call(NR_IOCTL, dfd, START, 0));
  say("start", call(NR_IOCTL, fd, START, 0));
  say("start-again", call(NR_IOCTL, fd, START, 0));
  fill(buf, 'B', 16384);
  long w = pwrite(fd, buf, 16384, 0);
  fill(buf, 'C', 4096);
  if (w == 16384) w = pwrite(fd, buf, 4096, 16384) == 4096 ? 0 : -1;
  say("write", w);
  say("held-read", holds((int)fd, 'B', 0, 16384));
  say("commit", call(NR_IOCTL, fd, COMMIT, 0));
  say("commit-read", holds((int)fd, 'B', 0, 16384) == 1 ? holds((int)fd, 'C', 16384, 4096) : 0);
  // Held pages cut off by a truncation are forgotten; the commit writes the rest.
  say("start-cut", call(NR_IOCTL, fd, START, 0));
  fill(buf, 'E', 8192);
  say("write-cut", pwrite(fd, buf, 8192, 20480) == 8192 ? 0 : -1);
  say("truncate", call(NR_FTRUNCATE, fd, 20480));
  say("commit-cut", call(NR_IOCTL, fd, COMMIT, 0));
  unsigned char st[96] = {};
  long r = call(NR_FSTAT64, fd, (long)st);
  long size = 0;  // st_size sits at byte 44 of the i386 stat64 record
  for (int i = 3; i >= 0; i--) size = size << 8 | st[44 + i];
  say("size-cut", r ? r : size);
  // The writer closing a descriptor drops what it holds.
  say("start-close", call(NR_IOCTL, fd, START, 0));
  fill(buf, 'F', 4096);
  say("write-close", pwrite(fd, buf, 4096, 0) == 4096 ? 0 : -1);
  sys::close((int)fd);
  fd = sys::open(file, sys::O_RDWR, 0);
  say("close-read", fd < 0 ? fd : holds((int)fd, 'B', 0, 16384));
  if (fd < 0) return 1;
  // A transaction thrown away: a checkpoint in between must not write the held pages.
  say("start2", call(NR_IOCTL, fd, START, 0));
  fill(buf, 'D', 8192);
  say("write2", pwrite(fd, buf, 8192, 4096) == 8192 ? 0 : -1);
  say("checkpoint", call(NR_IOCTL, fd, CHECKPOINT, 0));
  say("abort", call(NR_IOCTL, fd, ABORT, 0));
  say("abort-read", holds((int)fd, 'B', 0, 16384));
  // Not in atomic mode any more: the commit is a plain data sync.
  say("commit-plain", call(NR_IOCTL, fd, COMMIT, 0));
  say("volatile", call(NR_IOCTL, fd, START_VOLATILE, 0));
  say("volatile-again", call(NR_IOCTL, fd, START_VOLATILE, 0));
  say("commit-volatile", call(NR_IOCTL, fd, COMMIT, 0));
  say("volatile-dir", call(NR_IOCTL, dfd, START_VOLATILE, 0));
  // Releasing a volatile file whose first block is on disk punches that block.
  fill(buf, 'V', 4096);
  say("write-volatile", pwrite(fd, buf, 4096, 0) == 4096 ? 0 : -1);
  say("release", call(NR_IOCTL, fd, RELEASE_VOLATILE, 0));
  say("release-read", holds((int)fd, 0, 0, 4096) == 1 ? holds((int)fd, 'B', 4096, 12288) : 0);
  say("abort-volatile", call(NR_IOCTL, fd, ABORT, 0));
  say("release-plain", call(NR_IOCTL, fd, RELEASE_VOLATILE, 0));
  sys::close((int)fd);
  return 0;
}

int do_resize(const char *dir, const char *blocks) {
  constexpr long RESIZE = 0x4008F510;
  long fd = sys::open(dir, sys::O_RDONLY, 0);
  if (fd < 0) return say("resize-open", fd), 1;
  unsigned long long want = (unsigned long long)sys::parse_long(blocks);
  say("resize-fault", call(NR_IOCTL, fd, RESIZE, 16));
  unsigned long long grow = want * 4;
  say("resize-grow", call(NR_IOCTL, fd, RESIZE, (long)&grow));
  unsigned long long odd = want + 1;
  say("resize-odd", call(NR_IOCTL, fd, RESIZE, (long)&odd));
  say("resize", call(NR_IOCTL, fd, RESIZE, (long)&want));
  say("resize-same", call(NR_IOCTL, fd, RESIZE, (long)&want));
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 3) return 2;
  if (!sys::strcmp(argv[1], "xattr")) return do_xattr(argv[2]);
  if (!sys::strcmp(argv[1], "handle") && argc > 3) return do_handle(argv[2], argv[3]);
  if (!sys::strcmp(argv[1], "direct")) return do_direct(argv[2]);
  if (!sys::strcmp(argv[1], "mmap")) return do_mmap(argv[2]);
  if (!sys::strcmp(argv[1], "rename") && argc > 4) return do_rename(argv[2], argv[3], argv[4]);
  if (!sys::strcmp(argv[1], "tmpfile") && argc > 3) return do_tmpfile(argv[2], argv[3]);
  if (!sys::strcmp(argv[1], "clean") && argc > 4) return do_clean(argv[2], argv[3], argv[4]);
  if (!sys::strcmp(argv[1], "maint") && argc > 3) return do_maint(argv[2], argv[3]);
  if (!sys::strcmp(argv[1], "shutdown") && argc > 3) return do_shutdown(argv[2], argv[3]);
  if (!sys::strcmp(argv[1], "trim")) return do_trim(argv[2]);
  if (!sys::strcmp(argv[1], "resize") && argc > 3) return do_resize(argv[2], argv[3]);
  if (!sys::strcmp(argv[1], "atomic") && argc > 3) return do_atomic(argv[2], argv[3]);
  return 2;
}
