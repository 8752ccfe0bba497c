// Block-map queries on an f2fs file as a user program makes them:
//   map FILE     every block through the bmap ioctl, compared with the runs the
//                extent-map ioctl then reports for the whole file;
//   short FILE   the extent map of one byte in the middle of block 3;
//   xattr FILE   an extended attribute set, then the extent map of the
//                attribute storage (the xattr request flag);
//   inline FILE  the extent map of a file kept in its inode, whole and from
//                byte 2 for one byte: the part names the same physical start.
// Usage: f2fs_bmap map|short|xattr|inline FILE
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54, NR_LSEEK = 19, NR_SETXATTR = 226;
constexpr long SEEK_END = 2;
constexpr long FIBMAP = 1, FS_IOC_FIEMAP = (long)0xc020660bu;
constexpr unsigned int FIEMAP_FLAG_XATTR = 2, FIEMAP_EXTENT_LAST = 1;
constexpr unsigned int MAX_EXTENTS = 64;

struct fiemap_extent {
  unsigned long long logical, physical, length, reserved64[2];
  unsigned int flags, reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);

struct fiemap_request {
  unsigned long long start, length;
  unsigned int flags, mapped, count, reserved;
  fiemap_extent extents[MAX_EXTENTS];
};
static_assert(sizeof(fiemap_request) == 32 + MAX_EXTENTS * 56);

void say(const char *fmt, long a, long b = 0, long c = 0, long d = 0) {
  char line[160];
  tap::format(line, sizeof(line), fmt, a, b, c, d);
  sys::print(line);
}

fiemap_request req;

long fiemap(long fd, unsigned long long start, unsigned long long length, unsigned int flags) {
  req = {};
  req.start = start;
  req.length = length;
  req.flags = flags;
  req.count = MAX_EXTENTS;
  return sys::call(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&req);
}

int block_of[4096];

// The bmap ioctl first: it writes back pages still waiting for their blocks, which the extent map
// that follows must then show at the same places.
int do_map(long fd) {
  const long size = sys::call(NR_LSEEK, fd, 0, SEEK_END);
  if (size < 0 || size > 4096l * 4096) {
    say("lseek=%ld\n", size);
    return 1;
  }
  const long blocks = (size + 4095) / 4096;
  long mapped = 0;
  for (long b = 0; b < blocks; b++) {
    int block = (int)b;
    long r = sys::call(NR_IOCTL, fd, FIBMAP, (long)&block);
    if (r) {
      say("fibmap %ld = %ld\n", b, r);
      return 1;
    }
    block_of[b] = block;
    if (block) mapped++;
  }
  long r = fiemap(fd, 0, ~0ull, 0);
  const bool last = req.mapped && (req.extents[req.mapped - 1].flags & FIEMAP_EXTENT_LAST);
  say("fiemap=%ld extents=%ld last=%ld\n", r, (long)req.mapped, last);
  long match = 0;
  for (long b = 0; b < blocks; b++) {
    // The extent holding the block must name the same device block.
    for (unsigned int i = 0; i < req.mapped; i++) {
      const fiemap_extent &e = req.extents[i];
      const unsigned long long at = (unsigned long long)b * 4096;
      if (at >= e.logical && at < e.logical + e.length &&
          (unsigned long long)block_of[b] * 4096 == e.physical + (at - e.logical)) {
        match++;
        break;
      }
    }
  }
  say("bmap blocks=%ld mapped=%ld match=%ld\n", blocks, mapped, match);
  return 0;
}

int do_short(long fd) {
  const unsigned long long at = 3 * 4096 + 100;
  long r = fiemap(fd, at, 1, 0);
  const bool covers = req.mapped && req.extents[0].logical <= at && at < req.extents[0].logical + req.extents[0].length;
  say("short fiemap=%ld extents=%ld covers=%ld\n", r, (long)req.mapped, covers);
  return 0;
}

int do_xattr(const char *path, long fd) {
  const char *name = "user.query";
  static const char value[] = "small";
  say("setxattr=%ld\n", sys::call(NR_SETXATTR, (long)path, (long)name, (long)value, sizeof(value) - 1, 0));
  long r = fiemap(fd, 0, ~0ull, FIEMAP_FLAG_XATTR);
  say("xattr fiemap=%ld extents=%ld flags=0x%lx length=%ld\n", r, (long)req.mapped,
      req.mapped ? (long)req.extents[0].flags : 0, req.mapped ? (long)req.extents[0].length : 0);
  return 0;
}

int do_inline(long fd) {
  long r = fiemap(fd, 0, ~0ull, 0);
  if (r || req.mapped != 1) {
    say("inline whole fiemap=%ld extents=%ld\n", r, (long)req.mapped);
    return 1;
  }
  const unsigned long long physical = req.extents[0].physical;
  r = fiemap(fd, 2, 1, 0);
  const fiemap_extent &e = req.extents[0];
  say("inline fiemap=%ld extents=%ld logical=%ld length=%ld\n", r, (long)req.mapped, (long)e.logical,
      (long)e.length);
  say("inline same-physical=%ld flags=0x%lx\n", e.physical == physical, (long)e.flags);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc < 3) {
    sys::print("usage: f2fs_bmap map|short|xattr|inline FILE\n");
    return 2;
  }
  long fd = sys::open(argv[2], sys::O_RDONLY);
  if (fd < 0) {
    say("open=%ld\n", fd);
    return 1;
  }
  int ret = 2;
  if (!sys::strcmp(argv[1], "map")) ret = do_map(fd);
  else if (!sys::strcmp(argv[1], "short")) ret = do_short(fd);
  else if (!sys::strcmp(argv[1], "xattr")) ret = do_xattr(argv[2], fd);
  else if (!sys::strcmp(argv[1], "inline")) ret = do_inline(fd);
  sys::close((int)fd);
  return ret;
}
