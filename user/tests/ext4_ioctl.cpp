// ext4's ioctls from user space, run by user/scripts/ext4-ioctl.sh on a
// mounted metadata_csum ext4: the flag commands' refusals, the generation,
// the commands this system does not support, the extent-status cache
// report, the extended-attribute extent report, and the space-map query
// (counting, a complete answer that tiles the filesystem, a short answer
// and its continuation, malformed heads). Prints one "name=value" line per
// check; the script expects each.
// With "swap FILE" it exchanges FILE's data with the boot-loader inode and
// back; with "shutdown FILE" it shuts the filesystem down twice (the second
// call finds it down and returns 0).
// Usage: ext4_ioctl MOUNTPOINT FILE XATTR-FILE BLOCK-COUNT | swap FILE | shutdown FILE
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

using u8 = unsigned char;
using u32 = unsigned int;
using u64 = unsigned long long;

constexpr long NR_IOCTL = 54, NR_STATFS64 = 268, NR_SETXATTR = 226, NR_FSTAT64 = 197;
constexpr long O_RDONLY = 0, O_RDWR = 2, O_DIRECTORY = 0x10000;

// The command words carry an argument size in bits 16 to 29. For GETFSMAP that is 0xC0, 192 bytes,
// and for FIEMAP 0x20, 32 bytes: the heads alone, without the record arrays that follow them.
constexpr unsigned long GETFLAGS = 0x80046601, SETFLAGS = 0x40046602, GETVERSION = 0x80047601,
                        SETVERSION = 0x40047602, PRECACHE = 0x6612, CLEAR_ES = 0x6628, GETSTATE = 0x40046629,
                        GET_ES_CACHE = 0xC020662A, SHUTDOWN = 0x8004587D, FSSETXATTR = 0x401C5820,
                        FSGETXATTR = 0x801C581F, GETFSMAP = 0xC0C0583B, FIEMAP = 0xC020660B,
                        SET_ENCRYPTION_POLICY = 0x800C6613, ENABLE_VERITY = 0x40806685, SWAP_BOOT = 0x6611;

struct fiemap_extent {
  u64 logical, physical, length, reserved64[2];
  u32 flags, reserved[3];
};
struct fiemap_req {
  u64 start, length;
  u32 flags, mapped, count, reserved;
  fiemap_extent ext[16];
};
static_assert(sizeof(fiemap_extent) == 56);

struct fsxattr {
  u32 xflags, extsize, nextents, projid, cowextsize;
  u8 pad[8];
};
static_assert(sizeof(fsxattr) == 28);

struct fsmap_rec {
  u32 device, flags;
  u64 physical, owner, offset, length, reserved[3];
};
static_assert(sizeof(fsmap_rec) == 64);
constexpr unsigned int SLOTS = 512;
// 16 bytes of counts, 48 reserved and two 64-byte keys make the 192-byte head; the records must
// start right behind it.
struct fsmap_req {
  u32 iflags, oflags, count, entries;
  u64 reserved[6];
  fsmap_rec keys[2];
  fsmap_rec recs[SLOTS];
};
static_assert(sizeof(fsmap_req) == 192 + 64 * SLOTS);

constexpr u32 FMR_OF_LAST = 0x20;
constexpr u64 OWN_FREE = 1, OWN_UNKNOWN = 2;

struct statfs64_rec {
  u32 type, bsize;
  u64 blocks, bfree, bavail, files, ffree;
  u32 fsid[2], namelen, frsize, flags, spare[4];
};

// Each is 32960 bytes, so they live outside the stack. fm keeps the full answer while fm2 takes
// the later queries that are compared with it.
fsmap_req fm, fm2;

// Returns the raw system call result, a negative errno on failure, so the printed lines show the
// exact error.
long ioctl(int fd, unsigned long cmd, void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

void say(const char *fmt, long a, long b = 0, long c = 0) {
  char line[128];
  tap::format(line, sizeof(line), fmt, a, b, c);
  sys::write(1, line, sys::strlen(line));
}

// Builds a query for the whole filesystem: the low key stays all zero and the high key is all
// ones. A count of 0 asks how many records there are without storing them.
void open_query(fsmap_req *q, u32 count) {
  memset(q, 0, sizeof(*q));
  q->count = count;
  q->keys[1].device = ~0u;
  q->keys[1].flags = ~0u;
  q->keys[1].physical = ~0ull;
  q->keys[1].owner = ~0ull;
  q->keys[1].offset = ~0ull;
  q->keys[1].length = ~0ull;
}

void check_flags(int fd) {
  u32 flags = 0;
  long r = ioctl(fd, GETFLAGS, &flags);
  say("getflags=%ld extents=%ld projinherit=%ld\n", r, (flags & 0x80000) ? 1 : 0, (flags & 0x20000000) ? 1 : 0);
  struct {
    const char *name;
    u32 value;
  } refused[] = {{"dirsync", 0x10000}, {"outside", 0x80000000}};
  for (auto &c : refused) {
    // The current flags plus one bit, so a refusal is due to that bit and not to some other
    // change.
    u32 v = flags | c.value;
    char line[64];
    tap::format(line, sizeof(line), "setflags-%s=%ld\n", c.name, ioctl(fd, SETFLAGS, &v));
    sys::write(1, line, sys::strlen(line));
  }
  fsxattr fa = {};
  r = ioctl(fd, FSGETXATTR, &fa);
  say("fsgetxattr=%ld xflags=%lx\n", r, (long)fa.xflags);
  // The rest of the structure goes back as it was just read, leaving the project ID as the one
  // change asked for.
  fa.projid = 1;
  say("fssetxattr-projid=%ld\n", ioctl(fd, FSSETXATTR, &fa));
  u32 gen = 0;
  say("getversion=%ld\n", ioctl(fd, GETVERSION, &gen));
  say("setversion-csum=%ld\n", ioctl(fd, SETVERSION, &gen));
  u32 state = 0;
  say("getstate=%ld\n", ioctl(fd, GETSTATE, &state));
  u32 mode = 3;
  // Later checks use the same mount, so this call has to be refused rather than carried out.
  say("shutdown-3=%ld\n", ioctl(fd, SHUTDOWN, &mode));
  u8 junk[256] = {};
  say("encryption=%ld verity=%ld other=%ld\n", ioctl(fd, SET_ENCRYPTION_POLICY, junk), ioctl(fd, ENABLE_VERITY, junk),
      ioctl(fd, 0x6699, junk));
}

// The kernel writes its results into this request, so it is cleared before each call that reuses
// it.
fiemap_req fr;

void check_es_cache(int fd) {
  // Emptying the cache first makes the next report the cold one; precaching then has to come
  // before the state and the warm report are read.
  say("clear-es=%ld\n", ioctl(fd, CLEAR_ES, nullptr));
  memset(&fr, 0, sizeof(fr));
  fr.length = ~0ull;
  fr.count = 16;
  long r = ioctl(fd, GET_ES_CACHE, &fr);
  say("es-cold=%ld mapped=%ld\n", r, (long)fr.mapped);
  say("precache=%ld\n", ioctl(fd, PRECACHE, nullptr));
  u32 state = 0;
  ioctl(fd, GETSTATE, &state);
  memset(&fr, 0, sizeof(fr));
  fr.length = ~0ull;
  fr.count = 16;
  r = ioctl(fd, GET_ES_CACHE, &fr);
  // Testing mapped first keeps an empty answer from indexing ext[-1]. A file with more than 16
  // extents would show last=0, as the array ends before its final extent.
  bool last = fr.mapped && (fr.ext[fr.mapped - 1].flags & 1);
  say("es-warm=%ld nonempty=%ld last=%ld\n", r, fr.mapped > 0 ? 1 : 0, last ? 1 : 0);
  say("state-precached=%ld\n", (long)(state & 1));
  memset(&fr, 0, sizeof(fr));
  fr.count = 16;
  say("es-zero-length=%ld\n", ioctl(fd, GET_ES_CACHE, &fr));
  memset(&fr, 0, sizeof(fr));
  fr.length = 4096;
  // 76695845 records of 56 bytes come to 4294967320 bytes, just more than 32 bits can count.
  fr.count = 76695845;
  say("es-too-many=%ld\n", ioctl(fd, GET_ES_CACHE, &fr));
}

void check_fiemap(int fd, int xfd) {
  memset(&fr, 0, sizeof(fr));
  fr.count = 16;
  say("fiemap-zero-length=%ld\n", ioctl(fd, FIEMAP, &fr));
  memset(&fr, 0, sizeof(fr));
  fr.length = ~0ull;
  fr.count = 16;
  fr.flags = 2;  // the attributes
  long r = ioctl(fd, FIEMAP, &fr);
  say("fiemap-xattr-none=%ld mapped=%ld\n", r, (long)fr.mapped);
  memset(&fr, 0, sizeof(fr));
  fr.length = ~0ull;
  fr.count = 16;
  fr.flags = 2;
  // main sets user.k on this file beforehand; without it there would be no attribute extent to
  // report.
  r = ioctl(xfd, FIEMAP, &fr);
  // In-inode attributes: one inline extent, its length the record size less the fixed and extra parts.
  say("fiemap-xattr-inode=%ld mapped=%ld inline=%ld\n", r, (long)fr.mapped,
      fr.mapped == 1 && (fr.ext[0].flags & 0x200) ? 1 : 0);
  say("fiemap-xattr-length=%ld\n", fr.mapped == 1 ? (long)fr.ext[0].length : -1);
}

void check_fsmap(int dfd, const char *mnt, u64 block_count) {
  statfs64_rec st = {};
  // The call takes the structure's size as its second argument and refuses one that doesn't match.
  long sr = sys::call(NR_STATFS64, (long)mnt, sizeof(st), (long)&st);
  u64 bsize = st.bsize;
  open_query(&fm, 0);
  long r = ioctl(dfd, GETFSMAP, &fm);
  // Saved now because the next open_query clears fm.
  u32 counted = fm.entries;
  say("fsmap-count=%ld oflags=%ld\n", r, (long)fm.oflags);
  open_query(&fm, SLOTS);
  r = ioctl(dfd, GETFSMAP, &fm);
  u32 n = fm.entries;
  bool tiles = n > 0, last_ok = n > 0 && (fm.recs[n - 1].flags & FMR_OF_LAST);
  // The walk starts at the first record's own address, since first_ok judges the start separately.
  // A record at 0 of length 4096 requires the next at 4096; a gap, an overlap or a zero length
  // clears tiles.
  u64 free_blocks = 0, at = n ? fm.recs[0].physical : 0;
  for (u32 i = 0; i < n; i++) {
    const fsmap_rec &rec = fm.recs[i];
    if (rec.physical != at || !rec.length) tiles = false;
    if (i + 1 < n && (rec.flags & FMR_OF_LAST)) last_ok = false;
    at = rec.physical + rec.length;
    if (rec.owner == OWN_FREE) free_blocks += rec.length / bsize;
  }
  bool first_ok = n && fm.recs[0].physical <= 1024;
  say("fsmap-full=%ld same-count=%ld last=%ld\n", r, counted == n ? 1 : 0, last_ok ? 1 : 0);
  say("fsmap-tiles=%ld first=%ld end-ok=%ld\n", tiles ? 1 : 0, first_ok ? 1 : 0,
      at == block_count * bsize ? 1 : 0);
  // The free records agree with statfs up to the blocks preallocations hold for open files.
  say("fsmap-free=%ld statfs-free=%ld\n", (long)free_blocks, (long)st.bfree);
  // Adding 1024 on the left avoids unsigned wraparound when few blocks are free. With 5000 free in
  // statfs, 3976 to 5000 pass.
  say("fsmap-free-close=%ld\n", sr == 0 && free_blocks <= st.bfree && free_blocks + 1024 >= st.bfree ? 1 : 0);
  bool has_unknown = false;
  for (u32 i = 0; i < n; i++) has_unknown |= fm.recs[i].owner == OWN_UNKNOWN;
  say("fsmap-has-gap=%ld\n", has_unknown ? 1 : 0);
  // A short answer stops without the last flag; its last record continues the walk.
  open_query(&fm2, 2);
  r = ioctl(dfd, GETFSMAP, &fm2);
  say("fsmap-short=%ld entries=%ld last=%ld\n", r, (long)fm2.entries, (fm2.recs[1].flags & FMR_OF_LAST) ? 1 : 0);
  // Copied out before open_query wipes fm2.
  fsmap_rec cont = fm2.recs[1];
  open_query(&fm2, SLOTS);
  // The low key keeps the record's address and length, so the walk resumes behind it: 4096 with
  // length 8192 continues at 12288. Offset and flags are cleared because a low key with an offset
  // is one of the malformed heads below.
  fm2.keys[0] = cont;
  fm2.keys[0].offset = 0;
  fm2.keys[0].flags = 0;
  r = ioctl(dfd, GETFSMAP, &fm2);
  bool joins = fm2.entries && fm2.recs[0].physical == cont.physical + cont.length &&
               fm2.recs[0].physical == fm.recs[2].physical;
  // Two records came from the short answer, so a full count of 40 needs 38 here.
  say("fsmap-continue=%ld joins=%ld total=%ld\n", r, joins ? 1 : 0, fm2.entries + 2 == n ? 1 : 0);
  // From here each query is valid but for one spoilt field, which isolates the reason for its
  // result.
  open_query(&fm2, 4);
  fm2.iflags = 1;
  say("fsmap-iflags=%ld\n", ioctl(dfd, GETFSMAP, &fm2));
  open_query(&fm2, 4);
  fm2.reserved[2] = 1;
  say("fsmap-reserved=%ld\n", ioctl(dfd, GETFSMAP, &fm2));
  open_query(&fm2, 4);
  fm2.keys[0].offset = 1;
  say("fsmap-low-offset=%ld\n", ioctl(dfd, GETFSMAP, &fm2));
}

long file_size(int fd) {
  unsigned char st[96] = {};
  if (sys::call(NR_FSTAT64, fd, (long)st) < 0) return -1;
  long long size;
  // The size lies at byte 44 of the i386 stat64, not a multiple of 8, hence the byte copy.
  __builtin_memcpy(&size, st + 44, sizeof(size));
  return (long)size;
}

// Two swaps cancel out, so the size must match the first one; mid is the size while the
// boot-loader inode's data is in place. A failed file_size gives -1, which the before > 0 test
// rejects.
int swap_mode(const char *path) {
  int fd = (int)sys::open(path, O_RDWR);
  int rfd = (int)sys::open(path, O_RDONLY);
  long before = file_size(fd);
  long r1 = ioctl(fd, SWAP_BOOT, nullptr);
  long mid = file_size(fd);
  long r2 = ioctl(fd, SWAP_BOOT, nullptr);
  long after = file_size(fd);
  // Runs after the sizes are taken; if it were accepted, it would be a third swap and leave the
  // data exchanged.
  say("swap-readonly=%ld\n", ioctl(rfd, SWAP_BOOT, nullptr));
  say("swap=%ld %ld mid=%ld\n", r1, r2, mid);
  say("swap-size-kept=%ld\n", before > 0 && before == after ? 1 : 0);
  return 0;
}

int shutdown_mode(const char *path) {
  int fd = (int)sys::open(path, O_RDONLY);
  u32 mode = 2;
  // Both calls use the descriptor opened beforehand, so the second needs no path lookup on a
  // filesystem that is down.
  long r1 = ioctl(fd, SHUTDOWN, &mode);
  long r2 = ioctl(fd, SHUTDOWN, &mode);
  say("shutdown=%ld again=%ld\n", r1, r2);
  return 0;
}

}  // namespace

// Exit status 2 means bad usage and 1 a failed open. Check results don't affect it; they are in
// the printed lines.
extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc == 3 && !sys::strcmp(argv[1], "swap")) return swap_mode(argv[2]);
  if (argc == 3 && !sys::strcmp(argv[1], "shutdown")) return shutdown_mode(argv[2]);
  if (argc < 5) return 2;
  int dfd = (int)sys::open(argv[1], O_RDONLY | O_DIRECTORY);
  int fd = (int)sys::open(argv[2], O_RDONLY);
  int xfd = (int)sys::open(argv[3], O_RDONLY);
  if (dfd < 0 || fd < 0 || xfd < 0) {
    say("open=%ld %ld %ld\n", dfd, fd, xfd);
    return 1;
  }
  say("setxattr=%ld\n", sys::call(NR_SETXATTR, (long)argv[3], (long)"user.k", (long)"value", 5, 0));
  check_flags(fd);
  check_es_cache(fd);
  check_fiemap(fd, xfd);
  check_fsmap(dfd, argv[1], (u64)sys::parse_long(argv[4]));
  say("ioctl-done=%ld\n", 0);
  return 0;
}
