// Filling an ext4 volume to its end, run by user/scripts/ext4-fill.sh.  Every
// file holds the same pattern: each 32-bit word is its own byte offset / 4,
// so a block lost, misplaced or read back as zeroes shows where it went.
// Usage:
//   ext4_fill fill FILE UID      writes 64 KiB at a time as UID until a write
//                                fails: "bytes=N err=E" (E the failed write's
//                                errno, 28 for ENOSPC)
//   ext4_fill write FILE BYTES   one write of BYTES bytes: "bytes=N err=E"
//                                (E 0 when all were taken)
//   ext4_fill leave DIR BLOCKS   fills the volume of DIR with files of at most
//                                12 blocks (no indirect block) until statfs
//                                counts BLOCKS free blocks: "free=N"
//   ext4_fill check FILE BYTES   the size and every byte: "check=ok" or
//                                "check=FAIL SIZE FIRST-WRONG-OFFSET"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_UNLINK = 10, NR_SYNC = 36, NR_FSTAT64 = 197, NR_FCHOWN32 = 207, NR_SETRESUID32 = 208, NR_SETRESGID32 = 210;
constexpr long NR_STATFS64 = 268;
constexpr long CHUNK = 65536;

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

struct statfs64_rec {
  unsigned int type, bsize;
  unsigned long long blocks, bfree, bavail, files, ffree;
  int fsid[2];
  unsigned int namelen, frsize, flags, spare[4];
} __attribute__((packed));
static_assert(sizeof(statfs64_rec) == 84);

alignas(4096) unsigned char buf[CHUNK];
alignas(4096) unsigned char back[CHUNK];

// The pattern's bytes [off, off + n) into p (a word at a time where both
// are word-aligned: the guest fills some hundred MiB with it).
void pattern(unsigned char *p, long long off, long n) {
  long i = 0;
  if (!(off & 3) && !((unsigned long)p & 3))
    for (unsigned int *w = (unsigned int *)p; i + 4 <= n; i += 4) *w++ = (unsigned int)((off + i) >> 2);
  for (; i < n; i++) {
    unsigned long long at = (unsigned long long)off + (unsigned long long)i;
    unsigned int word = (unsigned int)(at >> 2);
    p[i] = (unsigned char)(word >> ((at & 3) * 8));
  }
}

void say(const char *fmt, long a, long b = 0, long c = 0) {
  char line[96];
  tap::format(line, sizeof(line), fmt, a, b, c);
  sys::print(line);
}

// Writes [0, bytes) of the pattern in writes of at most `chunk`, stopping at
// the first failure; the bytes taken, the failure's errno in *err.
long long write_pattern(int fd, long long bytes, long chunk, long *err) {
  long long done = 0;
  *err = 0;
  while (done < bytes) {
    long n = bytes - done < chunk ? (long)(bytes - done) : chunk;
    pattern(buf, done, n);
    long r = sys::write(fd, buf, (size_t)n);
    if (r <= 0) {
      *err = r < 0 ? -r : 0;
      break;
    }
    // After a short write the next one says why.
    done += r;
  }
  return done;
}

int fill(const char *path, long uid) {
  int fd = (int)sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd < 0) return say("bytes=0 err=%ld open\n", -fd), 1;
  if (uid) {
    sys::call(NR_FCHOWN32, fd, uid, uid);
    sys::close(fd);
    if (sys::call(NR_SETRESGID32, uid, uid, uid) || sys::call(NR_SETRESUID32, uid, uid, uid))
      return say("bytes=0 err=%ld setuid\n", 1), 1;
    fd = (int)sys::open(path, sys::O_WRONLY);
    if (fd < 0) return say("bytes=0 err=%ld open\n", -fd), 1;
  }
  long err = 0;
  long long done = write_pattern(fd, 1ll << 40, CHUNK, &err);
  sys::close(fd);
  say("bytes=%ld err=%ld\n", (long)done, err);
  return 0;
}

int write_once(const char *path, long bytes) {
  if (bytes > CHUNK) return 2;
  int fd = (int)sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd < 0) return say("bytes=0 err=%ld open\n", -fd), 1;
  pattern(buf, 0, bytes);
  long r = sys::write(fd, buf, (size_t)bytes);
  sys::close(fd);
  say("bytes=%ld err=%ld\n", r < 0 ? 0 : r, r < 0 ? -r : 0);
  return 0;
}

long long free_blocks(const char *dir, unsigned int *bsize) {
  statfs64_rec st = {};
  long r = sys::call(NR_STATFS64, (long)dir, sizeof(st), (long)&st);
  if (r < 0) return r;
  *bsize = st.bsize;
  return (long long)st.bfree;
}

// Files of up to 12 blocks need no indirect block, so each takes exactly its
// data blocks; the directory may grow a block meanwhile, so every round
// counts again after a sync, and removes a file when it went too far.
int leave(const char *dir, long want) {
  unsigned int bsize = 0;
  long long left = 0;
  int files = 0;
  for (int round = 0; round < 64; round++) {
    sys::call(NR_SYNC);
    left = free_blocks(dir, &bsize);
    if (left < 0 || left == want) break;
    char path[128];
    if (left < want) {
      if (!files) break;
      tap::format(path, sizeof(path), "%s/pad.%d", dir, --files);
      sys::call(NR_UNLINK, (long)path);
      continue;
    }
    // Far off, many files at once; near, one at a time.
    long long many = left - want > 48 ? (left - want - 24) / 12 : 1;
    for (long long i = 0; i < many; i++) {
      long n = left - want > 12 ? 12 : (long)(left - want);
      tap::format(path, sizeof(path), "%s/pad.%d", dir, files++);
      int fd = (int)sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
      if (fd < 0) return say("free=%ld open %ld\n", (long)left, -fd), 1;
      long err = 0;
      write_pattern(fd, (long long)n * bsize, CHUNK, &err);
      sys::close(fd);
      if (err) return say("free=%ld write %ld\n", (long)left, err), 1;
      left -= n;
    }
  }
  sys::call(NR_SYNC);
  left = free_blocks(dir, &bsize);
  say("free=%ld\n", (long)left);
  return 0;
}

int check(const char *path, long long bytes) {
  int fd = (int)sys::open(path, sys::O_RDONLY);
  if (fd < 0) return say("check=FAIL open %ld\n", -fd), 1;
  stat64_rec st = {};
  sys::call(NR_FSTAT64, fd, (long)&st);
  long long off = 0, wrong = -1;
  while (wrong < 0) {
    long r = sys::read(fd, back, CHUNK);
    if (r <= 0) break;
    pattern(buf, off, r);
    long same = 0;
    while (same + 4 <= r && *(unsigned int *)(back + same) == *(unsigned int *)(buf + same)) same += 4;
    for (long i = same; i < r; i++)
      if (back[i] != buf[i]) {
        wrong = off + i;
        break;
      }
    off += r;
  }
  sys::close(fd);
  if (st.size == bytes && off == bytes && wrong < 0)
    sys::print("check=ok\n");
  else
    say("check=FAIL %ld %ld\n", (long)st.size, (long)wrong);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 4) return 2;
  long n = sys::parse_long(argv[3]);
  if (!sys::strcmp(argv[1], "fill")) return fill(argv[2], n);
  if (!sys::strcmp(argv[1], "write")) return write_once(argv[2], n);
  if (!sys::strcmp(argv[1], "leave")) return leave(argv[2], n);
  if (!sys::strcmp(argv[1], "check")) return check(argv[2], n);
  return 2;
}
