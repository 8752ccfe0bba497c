// Opens an inode of a mounted filesystem by its file handle (inode number,
// any generation) and prints "INODE MODE LINKS UID GID SIZE MTIME RDEV"
// (mode in hex as stat -c '%i %f %h %u %g %s %Y' prints it, the device
// number as MAJOR:MINOR), with "cat" copies its bytes to standard output,
// with "link" prints a symlink's target, so that scripts can check the
// files of a filesystem whose names they do not look up.
//   e4handle MOUNT INODE [cat|link]
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_OPEN_BY_HANDLE_AT = 342;
constexpr long NR_STATX = 383;
constexpr long NR_READLINKAT = 305;
constexpr long O_PATH = 0x200000;
constexpr long AT_EMPTY_PATH = 0x1000;
constexpr long STATX_BASIC_STATS = 0x7ff;

struct handle {
  unsigned int handle_bytes;
  int handle_type;
  unsigned int ino, gen;  // FILEID_INO32_GEN; generation 0 takes any
};

struct statx_record {
  unsigned int mask, blksize;
  unsigned long long attributes;
  unsigned int nlink, uid, gid;
  unsigned short mode, pad0;
  unsigned long long ino, size, blocks, attributes_mask;
  struct {
    long long sec;
    unsigned int nsec;
    int pad;
  } atime, btime, ctime, mtime;
  unsigned int rdev_major, rdev_minor, dev_major, dev_minor;
  unsigned long long spare[14];
};
static_assert(sizeof(statx_record) == 256);
static_assert(__builtin_offsetof(statx_record, mtime) == 112);

alignas(4096) char buf[65536];

long parse(const char *s) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

void fail(const char *what, long err) {
  char line[96];
  tap::format(line, sizeof(line), "e4handle: %s: %ld\n", what, err);
  sys::write(2, line, sys::strlen(line));
  sys::exit(1);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 3) fail("usage: MOUNT INODE [cat]", -22);
  bool cat = argc > 3 && !sys::strcmp(argv[3], "cat");
  bool link = argc > 3 && !sys::strcmp(argv[3], "link");
  long mount_fd = sys::open(argv[1], O_PATH);
  if (mount_fd < 0) fail("mount", mount_fd);
  struct handle h = {8, 1, (unsigned int)parse(argv[2]), 0};
  long fd = sys::call(NR_OPEN_BY_HANDLE_AT, mount_fd, (long)&h, cat ? sys::O_RDONLY : O_PATH);
  if (fd < 0) fail("open", fd);
  if (link) {
    long n = sys::call(NR_READLINKAT, fd, (long)"", (long)buf, sizeof(buf) - 1);
    if (n < 0) fail("readlink", n);
    buf[n] = '\n';
    sys::write(1, buf, (size_t)n + 1);
    return 0;
  }
  if (cat) {
    long n;
    while ((n = sys::read((int)fd, buf, sizeof(buf))) > 0)
      for (long done = 0; done < n;) {
        long w = sys::write(1, buf + done, (size_t)(n - done));
        if (w <= 0) fail("write", w);
        done += w;
      }
    if (n < 0) fail("read", n);
    return 0;
  }
  statx_record st = {};
  long err = sys::call(NR_STATX, fd, (long)"", AT_EMPTY_PATH, STATX_BASIC_STATS, (long)&st);
  if (err) fail("statx", err);
  char line[160];
  tap::format(line, sizeof(line), "%lu %x %u %u %u %lu %ld %u:%u\n", (unsigned long)st.ino, (unsigned int)st.mode,
              st.nlink, st.uid, st.gid, (unsigned long)st.size, (long)st.mtime.sec, st.rdev_major, st.rdev_minor);
  sys::write(1, line, sys::strlen(line));
  return 0;
}
