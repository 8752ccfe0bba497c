// Extended attributes on a mounted ext4 directory, run by
// user/scripts/ext4-xattr.sh; prints one "name=..." line per case and the
// host's debugfs and e2fsck then check what reached the disk
// (tools/ext4-xattr-test.sh).
// Usage: ext4_xattr DIR basic | nouser | share | eainode | corrupt | unlink
#include "../lib/sys.h"

namespace {

constexpr long NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_UNLINK = 10, NR_SYNC = 36, NR_STAT64 = 195;
constexpr long NR_SETXATTR = 226, NR_GETXATTR = 229, NR_LISTXATTR = 232, NR_REMOVEXATTR = 235;
constexpr long O_WRONLY_CREAT = 0101;
constexpr int CREATE = 1, REPLACE = 2;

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

unsigned char value[70000], back[70000];
char names[4096];
const char *dir;

char *append(char *p, const char *s) {
  while (*s) *p++ = *s++;
  return p;
}
char *append_num(char *p, long v) {
  char num[12];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? (unsigned long)-v : (unsigned long)v;
  do num[n++] = (char)('0' + u % 10); while ((u /= 10));
  if (neg) *p++ = '-';
  while (n) *p++ = num[--n];
  return p;
}

// "DIR/name" in a static buffer per slot.
const char *path(const char *name, int slot = 0) {
  static char buf[4][256];
  char *p = append(buf[slot], dir);
  *p++ = '/';
  *append(p, name) = 0;
  return buf[slot];
}

void report(const char *name, long a, long b = 0x7fffffff, long c = 0x7fffffff) {
  char line[160];
  char *p = append(line, name);
  *p++ = '=';
  p = append_num(p, a);
  if (b != 0x7fffffff) *p++ = ' ', p = append_num(p, b);
  if (c != 0x7fffffff) *p++ = ' ', p = append_num(p, c);
  *p++ = '\n', *p = 0;
  sys::print(line);
}

void fill(unsigned char *buf, long n, int seed) {
  for (long i = 0; i < n; i++) buf[i] = (unsigned char)((i * 7 + seed + (i >> 8)) & 0xFF);
}
bool same(const unsigned char *a, const unsigned char *b, long n) {
  for (long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

long create(const char *name) {
  long fd = sys::call(NR_OPEN, (long)path(name), O_WRONLY_CREAT, 0644);
  if (fd >= 0) sys::call(NR_CLOSE, fd);
  return fd < 0 ? fd : 0;
}
long set(const char *file, const char *name, const void *v, long n, int flags = 0) {
  return sys::call(NR_SETXATTR, (long)path(file), (long)name, (long)v, n, flags);
}
long get(const char *file, const char *name, void *buf, long n) {
  return sys::call(NR_GETXATTR, (long)path(file), (long)name, (long)buf, n);
}
long list(const char *file, char *buf, long n) { return sys::call(NR_LISTXATTR, (long)path(file), (long)buf, n); }
long remove(const char *file, const char *name) { return sys::call(NR_REMOVEXATTR, (long)path(file), (long)name); }

// Sets a patterned value and reads it back: 0 when equal, else the failing result.
long set_check(const char *file, const char *name, long n, int seed) {
  fill(value, n, seed);
  long r = set(file, name, value, n);
  if (r) return r;
  r = get(file, name, back, sizeof(back));
  if (r != n) return r < 0 ? r : -1000;
  return same(value, back, n) ? 0 : -1001;
}

bool listed(const char *buf, long n, const char *name) {
  for (long i = 0; i < n;) {
    if (!sys::strcmp(buf + i, name)) return true;
    i += (long)sys::strlen(buf + i) + 1;
  }
  return false;
}

int basic() {
  // The in-inode area, then a block beside it.
  report("create", create("small") | create("block") | create("s1") | create("s2") | create("s3") | create("s4") |
                   create("full"));
  long r = set("small", "user.small", "hello", 5);
  long g = get("small", "user.small", back, sizeof(back));
  report("inbody", r, g, g == 5 && same(back, (const unsigned char *)"hello", 5));
  report("block", set_check("block", "user.big", 1000, 1));
  r = set_check("small", "trusted.t", 1200, 2);
  report("both", r, get("small", "user.small", back, sizeof(back)));
  // Listing: the total needed, the names, and a buffer too small.
  long need = list("small", nullptr, 0);
  long n = list("small", names, sizeof(names));
  report("list", need, n, listed(names, n, "user.small") + listed(names, n, "trusted.t"));
  report("list-small", list("small", names, 5));
  // Create-only, replace-only, removal of a missing name.
  r = set("small", "user.small", "x", 1, CREATE);
  g = set("small", "user.nope", "x", 1, REPLACE);
  report("flags", r, g, remove("small", "user.nope"));
  // Setting the same value again leaves the change time alone.
  stat64_rec a = {}, b = {};
  sys::call(NR_STAT64, (long)path("small"), (long)&a);
  long again = set("small", "user.small", "hello", 5);
  sys::call(NR_STAT64, (long)path("small"), (long)&b);
  report("same", again, a.ctime == b.ctime && a.ctime_ns == b.ctime_ns);
  // A name with bytes above 0x7F.
  const char hi[] = {'u', 's', 'e', 'r', '.', (char)0xE9, 't', (char)0xFF, 0};
  report("name-high", set_check("block", hi, 300, 3));
  // Three identical blocks share one; a change gives the third its own.
  long s = set_check("s1", "user.big", 1000, 4) | set_check("s2", "user.big", 1000, 4) |
           set_check("s3", "user.big", 1000, 4) | set_check("s4", "user.big", 1000, 4);
  long c = set_check("s3", "user.big", 1000, 5);
  fill(value, 1000, 4);
  long g1 = get("s1", "user.big", back, sizeof(back));
  report("shared", s, c, g1 == 1000 && same(value, back, 1000));
  report("unlink-shared", sys::call(NR_UNLINK, (long)path("s4")));
  // Fill one inode until nothing fits, then remove every other one and read the rest.
  long count = 0, last = 0;
  char name[16] = "user.n00";
  for (int i = 0; i < 100; i++) {
    name[6] = (char)('0' + i / 10), name[7] = (char)('0' + i % 10);
    fill(value, 200, 10 + i);
    last = set("full", name, value, 200);
    if (last) break;
    count++;
  }
  long removed = 0, bad = 0;
  for (int i = 0; i < count; i += 2) {
    name[6] = (char)('0' + i / 10), name[7] = (char)('0' + i % 10);
    if (!remove("full", name)) removed++;
  }
  for (int i = 1; i < count; i += 2) {
    name[6] = (char)('0' + i / 10), name[7] = (char)('0' + i % 10);
    fill(value, 200, 10 + i);
    if (get("full", name, back, sizeof(back)) != 200 || !same(value, back, 200)) bad++;
  }
  report("full", last, count > 10 && removed == (count + 1) / 2, bad);
  report("removed-get", get("full", "user.n00", back, sizeof(back)));
  // The last in-inode attribute removed.
  r = remove("small", "user.small");
  report("remove-last", r, get("small", "user.small", back, sizeof(back)));
  return 0;
}

int nouser() {
  // user. names are neither reachable nor listed; trusted. ones stay.
  long u = get("block", "user.big", back, sizeof(back));
  long s = set("block", "user.more", "x", 1);
  long n = list("block", names, sizeof(names));
  report("nouser", u, s, n);
  n = list("small", names, sizeof(names));
  long t = listed(names, n, "trusted.t");
  report("nouser-trusted", t, get("small", "trusted.t", back, sizeof(back)));
  return 0;
}

int eainode() {
  report("create", create("ea1") | create("ea2") | create("ea3") | create("ea4") | create("ea5"));
  // Two inodes with one 64 KiB value share one EA inode; a third drops out again.
  long a = set_check("ea1", "user.v", 65536, 7);
  long b = set_check("ea2", "user.v", 65536, 7);
  report("ea-shared", a, b, set_check("ea3", "user.v", 65536, 7));
  report("ea-unlink", sys::call(NR_UNLINK, (long)path("ea3")));
  // Just over the in-block limit (padded above block size - 56) and a value removed again.
  report("ea-threshold", set_check("ea4", "user.t", 4096 - 55, 8));
  a = set_check("ea5", "user.gone", 20000, 9);
  b = remove("ea5", "user.gone");
  report("ea-removed", a, b, get("ea5", "user.gone", back, sizeof(back)));
  // A value shared, then replaced in one of the inodes.
  a = set_check("ea5", "user.v", 65536, 7);
  report("ea-replace", a, set_check("ea5", "user.v", 30000, 11));
  // The in-inode area full: the value's entry goes to a block, and an identical set shares that block.
  long c = create("eb1") | create("eb2");
  a = set_check("eb1", "user.a", 60, 12) | set_check("eb1", "user.v", 65536, 7);
  b = set_check("eb2", "user.a", 60, 12) | set_check("eb2", "user.v", 65536, 7);
  report("ea-block", c, a, b);
  return 0;
}

// 1024 inodes share one block; the 1025th finds it full until one leaves.
int share() {
  char file[8] = "m0000";
  auto name_of = [&](int i) {
    file[1] = (char)('0' + i / 1000), file[2] = (char)('0' + i / 100 % 10);
    file[3] = (char)('0' + i / 10 % 10), file[4] = (char)('0' + i % 10);
    return file;
  };
  fill(value, 1000, 20);
  long bad = 0;
  for (int i = 0; i < 1026; i++)
    if (create(name_of(i))) bad++;
  for (int i = 0; i < 1024; i++)
    if (set(name_of(i), "user.s", value, 1000)) bad++;
  long rm = remove(name_of(0), "user.s");
  long joined = set(name_of(1024), "user.s", value, 1000);
  report("share", bad, rm, joined);
  report("share-full", set(name_of(1025), "user.s", value, 1000));
  return 0;
}

// A small file with data whose one attribute is too big for the inode record.
long create_with_block(const char *name, int seed) {
  long fd = sys::call(NR_OPEN, (long)path(name), O_WRONLY_CREAT, 0644);
  if (fd < 0) return fd;
  long w = sys::call(NR_WRITE, fd, (long)"small file\n", 11);
  sys::call(NR_CLOSE, fd);
  if (w != 11) return w < 0 ? w : -1000;
  return set_check(name, "user.big", 600, seed);
}

// The attribute block of a file goes with it, and with the removal of its
// last attribute: freed metadata, revoked in the journal, which must go on
// taking changes afterwards.
int unlink_block() {
  report("block-files", create_with_block("kept", 30), create_with_block("gone", 31),
         create_with_block("emptied", 32));
  sys::call(NR_SYNC);
  long u = sys::call(NR_UNLINK, (long)path("gone"));
  sys::call(NR_SYNC);
  long r = remove("emptied", "user.big");
  sys::call(NR_SYNC);
  report("unlink-block", u, r, get("emptied", "user.big", back, sizeof(back)));
  // Still writable: a new file and a new attribute block.
  report("writable", create_with_block("after", 33));
  sys::call(NR_SYNC);
  return 0;
}

int corrupt() {
  // Names with a zero byte in the in-inode area, and a value offset into the entry list of a block.
  long a = get("f", "user.a", back, sizeof(back));
  report("bad-ibody", a, list("f", names, sizeof(names)));
  a = get("g", "user.b", back, sizeof(back));
  report("bad-block", a, list("g", names, sizeof(names)));
  report("good", get("h", "user.c", back, sizeof(back)));
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc != 3) {
    sys::print("usage: ext4_xattr DIR basic|nouser|share|eainode|corrupt|unlink\n");
    return 2;
  }
  dir = argv[1];
  if (!sys::strcmp(argv[2], "basic")) return basic();
  if (!sys::strcmp(argv[2], "nouser")) return nouser();
  if (!sys::strcmp(argv[2], "eainode")) return eainode();
  if (!sys::strcmp(argv[2], "corrupt")) return corrupt();
  if (!sys::strcmp(argv[2], "share")) return share();
  if (!sys::strcmp(argv[2], "unlink")) return unlink_block();
  return 2;
}
