// The extent map and the hole and data positions of a file, as a user
// program sees them: the extent-map ioctl with room for eight extents,
// then SEEK_HOLE and SEEK_DATA from each offset given; with -s, the swapon
// call on the file itself (no user-space checks before it); with -a, an
// access list set and read back through the attribute calls, then, as an
// unprivileged user, an open it allows and one of a file without a list.
// Usage: extent_probe FILE OFFSET...  |  extent_probe -s FILE  |  extent_probe -a FILE OTHER UID
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54, NR_LSEEK = 19, NR_SWAPON = 87, NR_SETRESUID = 208, NR_SETXATTR = 226,
               NR_GETXATTR = 229;
constexpr long FS_IOC_FIEMAP = (long)0xc020660bu;
constexpr int SEEK_DATA = 3, SEEK_HOLE = 4;

struct fiemap_extent {
  unsigned long long logical, physical, length, reserved64[2];
  unsigned int flags, reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);

struct fiemap_request {
  unsigned long long start, length;
  unsigned int flags, mapped, count, reserved;
  fiemap_extent extents[8];
};
static_assert(sizeof(fiemap_request) == 32 + 8 * 56);

void say(const char *fmt, long a, long b = 0, long c = 0, long d = 0, long e = 0) {
  char line[128];
  tap::format(line, sizeof(line), fmt, a, b, c, d, e);
  sys::print(line);
}

long number(const char *s) {
  long n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
  return n;
}

// The attribute form of an access list: version 2, then (tag, permissions,
// id) entries, little-endian: the owner rw, user `uid` r, the group none,
// the mask r, others none.
struct acl_entry {
  unsigned short tag, perm;
  unsigned int id;
};
struct acl_value {
  unsigned int version;
  acl_entry e[5];
};
static_assert(sizeof(acl_value) == 44);

int acl_probe(const char *file, const char *other, long uid) {
  const char *name = "system.posix_acl_access";
  acl_value v = {2, {{0x01, 6, ~0u}, {0x02, 4, (unsigned int)uid}, {0x04, 0, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}}};
  say("acl-set=%ld\n", sys::call(NR_SETXATTR, (long)file, (long)name, (long)&v, sizeof(v), 0));
  acl_value back = {};
  long n = sys::call(NR_GETXATTR, (long)file, (long)name, (long)&back, sizeof(back));
  bool same = n == (long)sizeof(v);
  for (unsigned int i = 0; same && i < sizeof(v); i++) same = ((const char *)&v)[i] == ((const char *)&back)[i];
  say("acl-get=%ld same=%ld\n", n, same);
  long r = sys::call(NR_SETRESUID, uid, uid, uid);
  if (r) {
    say("setresuid=%ld\n", r);
    return 1;
  }
  long fd = sys::open(file, sys::O_RDONLY);
  say("acl-open=%ld\n", fd < 0 ? fd : 0);
  if (fd >= 0) sys::close((int)fd);
  fd = sys::open(other, sys::O_RDONLY);
  say("plain-open=%ld\n", fd < 0 ? fd : 0);
  if (fd >= 0) sys::close((int)fd);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc > 4 && argv[1][0] == '-' && argv[1][1] == 'a') return acl_probe(argv[2], argv[3], number(argv[4]));
  if (argc < 2) {
    sys::print("usage: extent_probe FILE OFFSET...\n");
    return 2;
  }
  if (argv[1][0] == '-' && argv[1][1] == 's' && argc > 2) {
    char line[128];
    tap::format(line, sizeof(line), "swapon %s = %ld\n", argv[2], sys::call(NR_SWAPON, (long)argv[2], 0));
    sys::print(line);
    return 0;
  }
  long fd = sys::open(argv[1], sys::O_RDONLY);
  if (fd < 0) {
    say("extent_probe: open: %ld\n", fd);
    return 1;
  }
  static fiemap_request req;
  req.length = ~0ull;
  req.count = 8;
  long r = sys::call(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&req);
  say("fiemap=%ld extents=%ld\n", r, (long)req.mapped);
  for (unsigned int i = 0; r == 0 && i < req.mapped && i < 8; i++) {
    const fiemap_extent &e = req.extents[i];
    say("extent %ld logical %ld physical %ld length %ld flags 0x%lx\n", (long)i, (long)e.logical, (long)e.physical,
        (long)e.length, (long)e.flags);
  }
  for (int i = 2; i < argc; i++) {
    long off = sys::parse_long(argv[i]);
    say("seek_hole %ld -> %ld\n", off, sys::call(NR_LSEEK, fd, off, SEEK_HOLE));
    say("seek_data %ld -> %ld\n", off, sys::call(NR_LSEEK, fd, off, SEEK_DATA));
  }
  sys::close((int)fd);
  return 0;
}
