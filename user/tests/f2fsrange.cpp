// Range, flag and label commands on a mounted f2fs volume, for tools/f2fs-range-test.sh; each check prints
// "NAME=RESULT" (0 or the expected error where the command must fail, -1000 for wrong contents):
//   f2fsrange falloc DIR      each fallocate mode on files in DIR: expand, keep-size, punch, collapse and
//                             insert (before and after a checkpoint), zero range, refused modes and ranges,
//                             and a pinned file expanded by whole sections
//   f2fsrange move DIR        the move-range command between two files and inside one, with its refusals
//   f2fsrange flags DIR       flags, fsxattr, features and the volume label (2-byte and 4-byte UTF-8 labels)
//   f2fsrange trim DIR        secure trim of a file: refusals, then a zero-out of some of the file's blocks
//   f2fsrange defrag DIR      a file written in turn with another (each block synced) defragmented: the
//                             whole range rewritten once, then found contiguous; its refusals
//   f2fsrange check DIR       after a new boot: the label and the files the other modes left
//   f2fsrange compress DIR    on a volume with the compression feature: compression turned on for an empty
//                             file (refused for one with data), then the saved-block commands on it; an
//                             empty compressed file with an xattr node made plain by an atomic write or a pin
//   f2fsrange lfs DIR         collapse, move and insert under mode=lfs (new blocks count as checkpointed
//                             there, so their contents are copied)
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_PREAD64 = 180, NR_PWRITE64 = 181, NR_IOCTL = 54, NR_FSTAT64 = 197, NR_FALLOCATE = 324,
              NR_FSYNC = 118 };
constexpr long KEEP = 0x1, PUNCH = 0x2, COLLAPSE = 0x8, ZERO = 0x10, INSERT = 0x20, UNSHARE = 0x40;
constexpr long CHECKPOINT = 0xF507, SET_PIN = 0x4004F50D, MOVE_RANGE = 0xC01CF509, GETFLAGS = 0x80046601,
               SETFLAGS = 0x40046602, FSGETXATTR = 0x801C581F, FSSETXATTR = 0x401C5820, GETLABEL = 0x81009431,
               SETLABEL = 0x41009432, FEATURES = 0x8004F50C, TRIM_FILE = 0x4018F514, GETVERSION = 0x80047601,
               DEFRAG = 0xC010F508;

using sys::call;

alignas(4096) unsigned char buf[65536];
alignas(4096) unsigned char back[65536];
char line[512];
char path[256];

void say(const char *name, long value) {
  tap::format(line, sizeof(line), "%s=%ld\n", name, value);
  sys::print(line);
}

const char *at(const char *dir, const char *name) {
  tap::format(path, sizeof(path), "%s/%s", dir, name);
  return path;
}

long pwrite(int fd, const void *p, long n, long long off) {
  return call(NR_PWRITE64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long pread(int fd, void *p, long n, long long off) {
  return call(NR_PREAD64, fd, (long)p, n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long fallocate(int fd, long mode, long long off, long long len) {
  return sys::call6(NR_FALLOCATE, fd, mode, (long)(off & 0xffffffff), (long)(off >> 32), (long)(len & 0xffffffff),
                    (long)(len >> 32));
}

// st_size at byte 44 and st_blocks (512-byte units) at byte 56 of the i386 stat64 record.
long long stat_field(int fd, int offset) {
  unsigned char st[96] = {};
  if (call(NR_FSTAT64, fd, (long)st)) return -1;
  long long v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | st[offset + i];
  return v;
}
long long size_of(int fd) { return stat_field(fd, 44); }
long long blocks_of(int fd) { return stat_field(fd, 56); }

void fill(unsigned char *p, unsigned char c, long n) {
  for (long i = 0; i < n; i++) p[i] = c;
}

// Whether bytes [from, to) of the file all equal c.
bool holds(int fd, long long from, long long to, unsigned char c) {
  while (from < to) {
    const long n = to - from > (long long)sizeof(back) ? (long)sizeof(back) : (long)(to - from);
    if (pread(fd, back, n, from) != n) return false;
    for (long i = 0; i < n; i++)
      if (back[i] != c) return false;
    from += n;
  }
  return true;
}

// A new file of blocks, block i filled with letters[i] ('0' for a hole).
long make_blocks(const char *file, const char *letters) {
  long fd = sys::open(file, sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd < 0) return fd;
  long i = 0;
  for (; letters[i]; i++) {
    if (letters[i] == '0') continue;
    fill(buf, (unsigned char)letters[i], 4096);
    if (pwrite(fd, buf, 4096, i * 4096LL) != 4096) return -1;
  }
  if (size_of(fd) != i * 4096LL) call(93 /* ftruncate */, fd, i * 4096);
  return fd;
}

// Whether block i of the file holds letters[i] ('0': zeros) and the file is exactly that long.
bool blocks_are(long fd, const char *letters) {
  long i = 0;
  for (; letters[i]; i++)
    if (!holds(fd, i * 4096LL, (i + 1) * 4096LL, letters[i] == '0' ? 0 : (unsigned char)letters[i])) return false;
  return size_of(fd) == i * 4096LL;
}

long detail_fd = -1;

// The check's value; a wrong result also prints the file's size and 512-byte blocks.
long result(long r, bool ok) {
  if (!r && !ok && detail_fd >= 0) {
    const long long size = size_of(detail_fd);
    char letters[40] = {};
    for (long i = 0; i < 32 && i * 4096LL < size; i++) {
      unsigned char c = 0;
      long n = pread(detail_fd, back, 4096, i * 4096LL);
      c = back[0];
      bool uniform = n == 4096;
      for (long k = 1; k < n; k++) uniform &= back[k] == c;
      letters[i] = !uniform ? '?' : c ? (char)c : '0';
    }
    tap::format(line, sizeof(line), "detail size=%ld blocks=%ld first bytes %s\n", (long)size,
                (long)blocks_of(detail_fd), letters);
    sys::print(line);
  }
  return r ? r : ok ? 0 : -1000;
}

void collapse_insert(const char *dir, bool checkpointed) {
  const char *tag = checkpointed ? "-cp" : "";
  char name[64];
  long fd = make_blocks(at(dir, checkpointed ? "ci-cp" : "ci"), "abcd");
  detail_fd = fd;
  if (checkpointed) call(NR_IOCTL, fd, CHECKPOINT, 0);
  tap::format(name, sizeof(name), "collapse%s", tag);
  long r = fallocate(fd, COLLAPSE, 4096, 4096);
  say(name, result(r, blocks_are(fd, "acd")));
  if (checkpointed) call(NR_IOCTL, fd, CHECKPOINT, 0);
  tap::format(name, sizeof(name), "insert%s", tag);
  r = fallocate(fd, INSERT, 4096, 8192);
  say(name, result(r, blocks_are(fd, "a00cd")));
  sys::close((int)fd);
}

int do_falloc(const char *dir) {
  // Expand: size and blocks follow, contents read as zeros.
  long fd = sys::open(at(dir, "grow"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  long long base = blocks_of(fd);
  long r = fallocate(fd, 0, 0, 10000);
  say("expand", result(r, size_of(fd) == 10000 && blocks_of(fd) == base + 24 && holds(fd, 0, 10000, 0)));
  r = fallocate(fd, KEEP, 10000, 8192);
  say("keep-size", result(r, size_of(fd) == 10000 && blocks_of(fd) == base + 40));
  // Writes into the reserved blocks land where they belong.
  fill(buf, 'w', 4096);
  r = pwrite(fd, buf, 4096, 4096) == 4096 ? 0 : -1;
  say("write-reserved", result(r, holds(fd, 0, 4096, 0) && holds(fd, 4096, 8192, 'w') && blocks_of(fd) == base + 40));
  // Expand over blocks the file already has or holds reserved: nothing new, the size still grows.
  r = fallocate(fd, 0, 0, 18192);
  say("expand-over-reserved", result(r, size_of(fd) == 18192 && blocks_of(fd) == base + 40));
  sys::close((int)fd);

  // Punch: partial pages zeroed, whole blocks freed, the size kept; past the end nothing happens.
  fd = sys::open(at(dir, "punch"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  fill(buf, 'A', 16384);
  pwrite(fd, buf, 16384, 0);
  base = blocks_of(fd);
  r = fallocate(fd, PUNCH | KEEP, 1000, 8192);
  say("punch", result(r, holds(fd, 0, 1000, 'A') && holds(fd, 1000, 9192, 0) && holds(fd, 9192, 16384, 'A') &&
                             size_of(fd) == 16384 && blocks_of(fd) == base - 8));
  r = fallocate(fd, PUNCH | KEEP, 16384, 4096);
  say("punch-past-end", result(r, size_of(fd) == 16384 && holds(fd, 9192, 16384, 'A')));
  sys::close((int)fd);

  // Collapse and insert, with blocks copied (not yet checkpointed) and with addresses moved.
  collapse_insert(dir, false);
  collapse_insert(dir, true);
  fd = make_blocks(at(dir, "refuse"), "abc");
  detail_fd = fd;
  say("collapse-last", fallocate(fd, COLLAPSE, 8192, 4096));
  say("collapse-unaligned", fallocate(fd, COLLAPSE, 100, 4096));
  say("insert-at-size", fallocate(fd, INSERT, 12288, 4096));
  say("insert-unaligned", fallocate(fd, INSERT, 4096, 100));
  say("unshare", fallocate(fd, UNSHARE, 0, 4096));
  say("refused-unchanged", blocks_are(fd, "abc") ? 0 : -1000);
  sys::close((int)fd);

  // Zero range: inside the file, then beyond its end with and without keep-size.
  fd = sys::open(at(dir, "zero"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  fill(buf, 'Z', 16384);
  pwrite(fd, buf, 16384, 0);
  call(NR_IOCTL, fd, CHECKPOINT, 0);
  base = blocks_of(fd);
  r = fallocate(fd, ZERO, 100, 9000);
  say("zero", result(r, holds(fd, 0, 100, 'Z') && holds(fd, 100, 9100, 0) && holds(fd, 9100, 16384, 'Z') &&
                            size_of(fd) == 16384));
  r = fallocate(fd, ZERO | KEEP, 16384, 8192);
  say("zero-keep-size", result(r, size_of(fd) == 16384 && blocks_of(fd) == base + 16));
  r = fallocate(fd, ZERO, 16384, 5000);
  say("zero-grow", result(r, size_of(fd) == 21384 && holds(fd, 16384, 21384, 0)));
  sys::close((int)fd);

  // A pinned file gets a whole section (512 blocks) for one block, and reads zeros there.
  fd = sys::open(at(dir, "pinned"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  long one = 1;
  say("pin", call(NR_IOCTL, fd, SET_PIN, (long)&one));
  base = blocks_of(fd);
  r = fallocate(fd, 0, 0, 4096);
  say("pinned-expand", result(r, size_of(fd) == 4096 && blocks_of(fd) == base + 4096 && holds(fd, 0, 4096, 0)));
  fill(buf, 'P', 4096);
  r = pwrite(fd, buf, 4096, 0) == 4096 ? 0 : -1;
  say("pinned-write", result(r, holds(fd, 0, 4096, 'P') && blocks_of(fd) == base + 4096));
  sys::close((int)fd);
  return 0;
}

struct __attribute__((packed)) move_arg {
  unsigned int dst_fd;
  unsigned long long pos_in, pos_out, len;
};
static_assert(sizeof(move_arg) == 28);

long move(long fd, long dst, long long in, long long out, long long len, move_arg *keep = nullptr) {
  move_arg a = {(unsigned int)dst, (unsigned long long)in, (unsigned long long)out, (unsigned long long)len};
  long r = call(NR_IOCTL, fd, MOVE_RANGE, (long)&a);
  if (keep) *keep = a;
  return r;
}

int do_move(const char *dir) {
  // Source: three blocks and a 100-byte tail; destination: one block.
  long a = make_blocks(at(dir, "move-a"), "pqr");
  fill(buf, 's', 100);
  pwrite(a, buf, 100, 12288);
  long b = make_blocks(at(dir, "move-b"), "x");
  // The rest of the source from block 1, tail included, to block 2 of the destination.
  move_arg kept;
  detail_fd = b;
  long r = move(a, b, 4096, 8192, 0, &kept);
  say("move", result(r, size_of(b) == 16484 && holds(b, 0, 4096, 'x') && holds(b, 4096, 8192, 0) &&
                            holds(b, 8192, 12288, 'q') && holds(b, 12288, 16384, 'r') && holds(b, 16384, 16484, 's')));
  detail_fd = a;
  say("move-source", result(0, size_of(a) == 12388 && holds(a, 0, 4096, 'p') && holds(a, 4096, 12388, 0)));
  say("move-arg-kept", kept.len == 0 && kept.pos_in == 4096 ? 0 : -1000);
  // After a checkpoint the addresses themselves move back.
  call(NR_IOCTL, a, CHECKPOINT, 0);
  detail_fd = a;
  r = move(b, a, 8192, 4096, 8192);
  say("move-back", result(r, holds(a, 4096, 8192, 'q') && holds(a, 8192, 12288, 'r') && holds(b, 8192, 16384, 0) &&
                                 size_of(a) == 12388));
  // Inside one file: the same position, then a destination inside the source range.
  say("move-same", move(a, a, 4096, 4096, 4096));
  say("move-overlap", move(a, a, 0, 4096, 8192));
  say("move-unaligned", move(a, b, 100, 0, 4096));
  say("move-past-end", move(a, b, 8192, 0, 8192));
  long ro = sys::open(at(dir, "move-b"), sys::O_RDONLY, 0);
  say("move-readonly-dst", move(a, ro, 0, 0, 4096));
  say("move-readonly-src", move(ro, a, 0, 0, 4096));
  say("move-bad-fd", move(a, 999, 0, 0, 4096));
  // Within one file, forwards without overlap.
  detail_fd = a;
  r = move(a, a, 0, 16384, 4096);
  say("move-within", result(r, holds(a, 16384, 20480, 'p') && holds(a, 0, 4096, 0) && size_of(a) == 20480));
  sys::close((int)ro);
  sys::close((int)a);
  sys::close((int)b);
  return 0;
}

long get_label(long fd, unsigned char *out) {
  for (int i = 0; i < 256; i++) out[i] = 0;
  return call(NR_IOCTL, fd, GETLABEL, (long)out);
}

bool same_str(const unsigned char *a, const char *b) {
  long i = 0;
  for (; b[i]; i++)
    if (a[i] != (unsigned char)b[i]) return false;
  return a[i] == 0;
}

constexpr const char LABEL2[] = "r\xC3\xA9seau-\xC3\xA9t\xC3\xA9";     // 2-byte sequences
constexpr const char LABEL4[] = "box-\xF0\x9F\xA6\x8A-\xF0\x9F\x93\xA6";  // 4-byte sequences (surrogate pairs)

int do_flags(const char *dir) {
  long fd = sys::open(at(dir, "flagged"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  long dfd = sys::open(dir, sys::O_RDONLY, 0);
  unsigned int fl = 0;
  say("getflags", call(NR_IOCTL, fd, GETFLAGS, (long)&fl));
  // No-dump and no-atime set, no-copy-on-write silently dropped.
  unsigned int set = 0x40 | 0x80 | 0x800000;
  long r = call(NR_IOCTL, fd, SETFLAGS, (long)&set);
  fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("setflags", result(r, (fl & 0xC0) == 0xC0 && !(fl & 0x800000)));
  set = 0x20000000;
  say("projinherit-file", call(NR_IOCTL, fd, SETFLAGS, (long)&set));
  say("projinherit-dir", call(NR_IOCTL, dfd, SETFLAGS, (long)&set));
  set = 0x1;  // secure deletion: not a flag of this filesystem
  say("setflags-unknown", call(NR_IOCTL, fd, SETFLAGS, (long)&set));
  set = 0x4;
  say("compression-no-feature", call(NR_IOCTL, fd, SETFLAGS, (long)&set));
  set = 0;
  call(NR_IOCTL, fd, SETFLAGS, (long)&set);
  unsigned int xa[7] = {};
  r = call(NR_IOCTL, fd, FSGETXATTR, (long)xa);
  say("fsgetxattr", result(r, xa[0] == 0 && xa[3] == 0));
  xa[0] = 0x80;  // no dump
  xa[3] = 7;
  r = call(NR_IOCTL, fd, FSSETXATTR, (long)xa);
  fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("fssetxattr-projid", r == -95 && (fl & 0x40) ? -95 : r ? r : -1000);
  unsigned int gen = 0;
  say("getversion", call(NR_IOCTL, fd, GETVERSION, (long)&gen));
  unsigned int features = 0;
  r = call(NR_IOCTL, fd, FEATURES, (long)&features);
  say("features", result(r, (features & 0x4) && (features & 0x8)));

  unsigned char got[256];
  r = call(NR_IOCTL, dfd, SETLABEL, (long)"");
  long n = get_label(dfd, got);
  say("label-empty", result(r ? r : n, got[0] == 0));
  r = call(NR_IOCTL, dfd, SETLABEL, (long)LABEL2);
  n = get_label(dfd, got);
  say("label-2byte", result(r ? r : n, same_str(got, LABEL2)));
  r = call(NR_IOCTL, dfd, SETLABEL, (long)LABEL4);
  n = get_label(dfd, got);
  say("label-4byte", result(r ? r : n, same_str(got, LABEL4)));
  // A string without a terminator in its first 256 bytes is refused.
  static char longlabel[300];
  for (int i = 0; i < 299; i++) longlabel[i] = 'L';
  say("label-too-long", call(NR_IOCTL, dfd, SETLABEL, (long)longlabel) < 0 ? 0 : -1000);
  n = get_label(dfd, got);
  say("label-kept", same_str(got, LABEL4) ? 0 : -1000);
  sys::close((int)fd);
  sys::close((int)dfd);
  return 0;
}

struct trim_arg {
  unsigned long long start, len, flags;
};

long trim(long fd, long long start, long long len, long long flags) {
  trim_arg a = {(unsigned long long)start, (unsigned long long)len, (unsigned long long)flags};
  return call(NR_IOCTL, fd, TRIM_FILE, (long)&a);
}

int do_trim(const char *dir) {
  long fd = make_blocks(at(dir, "erase"), "eeee");
  detail_fd = fd;
  call(NR_IOCTL, fd, CHECKPOINT, 0);
  say("trim-flags-0", trim(fd, 0, 4096, 0));
  say("trim-flags-4", trim(fd, 0, 4096, 4));
  say("trim-len-0", trim(fd, 0, 0, 2));
  say("trim-end-unaligned", trim(fd, 0, 5000, 2));
  say("trim-past-end", trim(fd, 16384, 4096, 2));
  long ro = sys::open(at(dir, "erase"), sys::O_RDONLY, 0);
  say("trim-readonly", trim(ro, 0, 4096, 2));
  sys::close((int)ro);
  // Zero-out of blocks 1 and 2 on the device; the file keeps its size and blocks.
  const long long blocks = blocks_of(fd);
  long r = trim(fd, 4096, 8192, 2);
  say("trim-zero", result(r, size_of(fd) == 16384 && blocks_of(fd) == blocks));
  say("trim-zeroed", holds(fd, 0, 4096, 'e') && holds(fd, 4096, 12288, 0) && holds(fd, 12288, 16384, 'e') ? 0 : -1000);
  // To the end of the file (only the start aligned), all-ones length.
  r = trim(fd, 12288, -1, 2);
  long nonzero = 0;
  pread(fd, back, 4096, 12288);
  for (int i = 0; i < 4096; i++) nonzero += back[i] != 0;
  if (nonzero) say("trim-to-end-nonzero", nonzero);
  say("trim-to-end", result(r, holds(fd, 12288, 16384, 0)));
  sys::close((int)fd);
  return 0;
}

struct defrag_arg {
  unsigned long long start, len;
};

int do_defrag(const char *dir) {
  long fd = sys::open(at(dir, "scattered"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  long other = sys::open(at(dir, "between"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  detail_fd = fd;
  for (long i = 0; i < 8; i++) {
    fill(buf, (unsigned char)('a' + i), 4096);
    pwrite(fd, buf, 4096, i * 4096LL);
    call(NR_FSYNC, fd);
    pwrite(other, buf, 4096, i * 4096LL);
    call(NR_FSYNC, other);
  }
  defrag_arg d = {0, 32768};
  long r = call(NR_IOCTL, fd, DEFRAG, (long)&d);
  say("defrag", r ? r : d.len == 32768 ? 0 : (long)d.len);
  call(NR_FSYNC, fd);
  bool same = true;
  for (long i = 0; i < 8; i++) same &= holds(fd, i * 4096LL, (i + 1) * 4096LL, (unsigned char)('a' + i));
  say("defrag-contents", same ? 0 : -1000);
  d = {0, 32768};
  r = call(NR_IOCTL, fd, DEFRAG, (long)&d);
  say("defrag-contiguous", r ? r : (long)d.len);
  d = {100, 4096};
  say("defrag-unaligned", call(NR_IOCTL, fd, DEFRAG, (long)&d));
  long dfd = sys::open(dir, sys::O_RDONLY, 0);
  d = {0, 4096};
  say("defrag-dir", call(NR_IOCTL, dfd, DEFRAG, (long)&d));
  sys::close((int)dfd);
  sys::close((int)other);
  sys::close((int)fd);
  return 0;
}

int do_check(const char *dir) {
  long dfd = sys::open(dir, sys::O_RDONLY, 0);
  unsigned char got[256];
  long n = get_label(dfd, got);
  say("label-after-boot", n < 0 ? n : same_str(got, LABEL4) ? 0 : -1000);
  sys::close((int)dfd);
  struct {
    const char *name, *blocks;
  } files[] = {{"ci", "a00cd"}, {"ci-cp", "a00cd"}, {"refuse", "abc"}, {"scattered", "abcdefgh"}};
  for (auto &f : files) {
    long fd = sys::open(at(dir, f.name), sys::O_RDONLY, 0);
    char name[64];
    tap::format(name, sizeof(name), "kept-%s", f.name);
    say(name, fd < 0 ? fd : blocks_are(fd, f.blocks) ? 0 : -1000);
    if (fd >= 0) sys::close((int)fd);
  }
  long fd = sys::open(at(dir, "move-a"), sys::O_RDONLY, 0);
  detail_fd = fd;
  say("kept-move", fd < 0 ? fd : holds(fd, 4096, 8192, 'q') && holds(fd, 16384, 20480, 'p') ? 0 : -1000);
  return 0;
}

int do_compress(const char *dir) {
  constexpr long GET_CBLOCKS = 0x8008F511, RELEASE_CBLOCKS = 0x8008F512, RESERVE_CBLOCKS = 0x8008F513;
  long full = make_blocks(at(dir, "compress-full"), "a");
  unsigned int set = 0x4;
  say("compress-nonempty", call(NR_IOCTL, full, SETFLAGS, (long)&set));
  long fd = sys::open(at(dir, "compress"), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  // A second writer, opened while the file can still be opened, keeps the blocks from being released.
  long second = sys::open(at(dir, "compress"), sys::O_RDWR, 0);
  long r = call(NR_IOCTL, fd, SETFLAGS, (long)&set);
  unsigned int fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("compress-on", r ? r : (fl & 0x4) ? 0 : -1000);
  unsigned long long n = 99;
  r = call(NR_IOCTL, fd, GET_CBLOCKS, (long)&n);
  say("get-cblocks", r ? r : (long)n);
  say("get-cblocks-plain", call(NR_IOCTL, full, GET_CBLOCKS, (long)&n));
  say("release-two-writers", call(NR_IOCTL, fd, RELEASE_CBLOCKS, (long)&n));
  sys::close((int)second);
  say("reserve-not-immutable", call(NR_IOCTL, fd, RESERVE_CBLOCKS, (long)&n));
  n = 99;
  r = call(NR_IOCTL, fd, RELEASE_CBLOCKS, (long)&n);
  fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("release", r ? r : n == 0 && (fl & 0x10) ? 0 : -1000);
  say("release-again", call(NR_IOCTL, fd, RELEASE_CBLOCKS, (long)&n));
  n = 99;
  r = call(NR_IOCTL, fd, RESERVE_CBLOCKS, (long)&n);
  fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("reserve", r ? r : n == 0 && !(fl & 0x10) ? 0 : -1000);
  set = 0;
  r = call(NR_IOCTL, fd, SETFLAGS, (long)&set);
  fl = 0;
  call(NR_IOCTL, fd, GETFLAGS, (long)&fl);
  say("compress-off", r ? r : (fl & 0x4) ? -1000 : 0);
  sys::close((int)fd);
  sys::close((int)full);
  // An empty compressed file whose attributes need the xattr node still holds no data: starting an
  // atomic write or pinning it turns it into a plain file.
  constexpr long NR_FSETXATTR = 228, START_ATOMIC = 0xF501;
  fill(buf, 'x', 600);
  const struct {
    const char *name;
    long cmd;
  } plain[] = {{"atomic-compressed-xattr", START_ATOMIC}, {"pin-compressed-xattr", SET_PIN}};
  for (const auto &c : plain) {
    long f = sys::open(at(dir, c.name), sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
    set = 0x4;
    r = f < 0 ? f : call(NR_IOCTL, f, SETFLAGS, (long)&set);
    if (!r) r = call(NR_FSETXATTR, f, (long)"user.big", (long)buf, 600, 0);
    unsigned int pin = 1;
    if (!r) r = call(NR_IOCTL, f, c.cmd, (long)&pin);
    fl = 0;
    call(NR_IOCTL, f, GETFLAGS, (long)&fl);
    say(c.name, r ? r : (fl & 0x4) ? -1000 : 0);
    sys::close((int)f);
  }
  return 0;
}

int do_lfs(const char *dir) {
  long fd = make_blocks(at(dir, "lfs"), "abcd");
  long other = make_blocks(at(dir, "lfs-dst"), "z");
  detail_fd = fd;
  long r = fallocate(fd, COLLAPSE, 4096, 4096);
  say("lfs-collapse", result(r, blocks_are(fd, "acd")));
  detail_fd = other;
  r = move(fd, other, 4096, 0, 4096);
  say("lfs-move", result(r, blocks_are(other, "c") && blocks_are(fd, "a0d")));
  detail_fd = fd;
  r = fallocate(fd, INSERT, 0, 4096);
  say("lfs-insert", result(r, blocks_are(fd, "0a0d")));
  sys::close((int)other);
  sys::close((int)fd);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 3) return 2;
  if (!sys::strcmp(argv[1], "falloc")) return do_falloc(argv[2]);
  if (!sys::strcmp(argv[1], "move")) return do_move(argv[2]);
  if (!sys::strcmp(argv[1], "flags")) return do_flags(argv[2]);
  if (!sys::strcmp(argv[1], "trim")) return do_trim(argv[2]);
  if (!sys::strcmp(argv[1], "defrag")) return do_defrag(argv[2]);
  if (!sys::strcmp(argv[1], "check")) return do_check(argv[2]);
  if (!sys::strcmp(argv[1], "lfs")) return do_lfs(argv[2]);
  if (!sys::strcmp(argv[1], "compress")) return do_compress(argv[2]);
  return 2;
}
