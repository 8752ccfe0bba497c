// Directory changes, links, special files, timestamps, and mounts through
// both the old call and the filesystem-context calls.
#include "conf.h"

using namespace conf;

namespace {

constexpr long CWD = -100;
enum : long {
  NR_LINK = 9, NR_UNLINK = 10, NR_MKNOD = 14, NR_MOUNT = 21, NR_OLDUMOUNT = 22, NR_UTIME = 30, NR_RENAME = 38,
  NR_MKDIR = 39, NR_RMDIR = 40, NR_UMOUNT = 52, NR_SYMLINK = 83, NR_STAT64 = 195, NR_PIVOT_ROOT = 217,
  NR_UTIMES = 271, NR_MKDIRAT = 296, NR_MKNODAT = 297, NR_FUTIMESAT = 299, NR_UNLINKAT = 301,
  NR_RENAMEAT = 302, NR_LINKAT = 303, NR_SYMLINKAT = 304, NR_UTIMENSAT_TIME32 = 320, NR_RENAMEAT2 = 353,
  NR_UTIMENSAT = 412, NR_OPEN_TREE = 428, NR_MOVE_MOUNT = 429, NR_FSOPEN = 430, NR_FSCONFIG = 431,
  NR_FSMOUNT = 432, NR_FSPICK = 433,
};

unsigned mode_of(const char *path) {
  unsigned char st[96];
  return sc(NR_STAT64, (long)path, (long)st) ? 0 : *(unsigned *)(st + 16);
}
long mtime_of(const char *path) {
  unsigned char st[96];
  return sc(NR_STAT64, (long)path, (long)st) ? -1 : *(long *)(st + 72);
}
bool exists(const char *path) { return mode_of(path) != 0; }

void make_and_remove() {
  TAP_EXPECT_EQ(sc(NR_MKDIR, (long)"/c/d", 0755), 0);
  TAP_EXPECT_EQ(sc(NR_MKDIR, (long)"/c/d", 0755), -17);
  TAP_EXPECT_EQ(sc(NR_MKDIRAT, CWD, (long)"d/e", 0700), 0);
  TAP_EXPECT_EQ(mode_of("/c/d/e") & 07777, 0700u);
  TAP_EXPECT_EQ(sc(NR_RMDIR, (long)"/c/d"), -39);  // not empty
  TAP_EXPECT_EQ(sc(NR_UNLINKAT, CWD, (long)"d/e", 0), -21);
  TAP_EXPECT_EQ(sc(NR_UNLINKAT, CWD, (long)"d/e", AT_REMOVEDIR), 0);
  TAP_EXPECT_EQ(sc(NR_UNLINKAT, CWD, (long)"d", 0x1), -22);
  TAP_EXPECT_EQ(sc(NR_RMDIR, (long)"/c/d"), 0);
  TAP_EXPECT_EQ(sc(NR_RMDIR, (long)"/c/d"), -2);
  TAP_EXPECT_EQ(sc(NR_MKNOD, (long)"/c/p", S_IFIFO | 0644, 0), 0);
  TAP_EXPECT_EQ(mode_of("/c/p") & S_IFMT, S_IFIFO);
  TAP_EXPECT_EQ(sc(NR_MKNODAT, CWD, (long)"c1", S_IFCHR | 0600, (1 << 8) | 3), 0);
  TAP_EXPECT_EQ(mode_of("/c/c1") & S_IFMT, S_IFCHR);
  TAP_EXPECT_EQ(sc(NR_MKNOD, (long)"/c/q", S_IFDIR | 0644, 0), -1);
  TAP_EXPECT_EQ(sc(NR_MKNOD, (long)"/c/q", 0170000 | 0644, 0), -22);
  TAP_EXPECT_EQ(sc(NR_UNLINK, (long)"/c/p"), 0);
  TAP_EXPECT_EQ(sc(NR_UNLINK, (long)"/c/p"), -2);
  TAP_EXPECT_EQ(sc(NR_UNLINK, (long)"/c"), -21);
}

void links_and_renames() {
  write_file("/c/f", "x");
  sys::call(sys::NR_MKDIR, (long)"/c/d", 0755);
  TAP_EXPECT_EQ(sc(NR_LINK, (long)"/c/f", (long)"/c/g"), 0);
  TAP_EXPECT_EQ(sc(NR_LINK, (long)"/c/f", (long)"/c/g"), -17);
  TAP_EXPECT_EQ(sc(NR_LINK, (long)"/c/d", (long)"/c/dl"), -1);  // no links to directories
  TAP_EXPECT_EQ(sc(NR_LINKAT, CWD, (long)"f", CWD, (long)"h", 0), 0);
  TAP_EXPECT_EQ(sc(NR_LINKAT, CWD, (long)"f", CWD, (long)"i", 0x2), -22);
  TAP_EXPECT_EQ(sc(NR_SYMLINK, (long)"f", (long)"/c/s"), 0);
  TAP_EXPECT_EQ(sc(NR_SYMLINKAT, (long)"g", CWD, (long)"t"), 0);
  TAP_EXPECT_EQ(mode_of("/c/t") & S_IFMT, S_IFREG);  // followed to g
  TAP_EXPECT_EQ(sc(NR_SYMLINK, (long)"", (long)"/c/u"), -2);
  TAP_EXPECT_EQ(sc(NR_RENAME, (long)"/c/g", (long)"/c/g2"), 0);
  TAP_EXPECT_TRUE(!exists("/c/g") && exists("/c/g2"));
  TAP_EXPECT_EQ(sc(NR_RENAME, (long)"/c/d", (long)"/c/d/x"), -22);  // into itself
  TAP_EXPECT_EQ(sc(NR_RENAMEAT, CWD, (long)"g2", CWD, (long)"g3"), 0);
  TAP_EXPECT_EQ(sc(NR_RENAMEAT2, CWD, (long)"g3", CWD, (long)"h", 1), -17);  // no replace
  TAP_EXPECT_EQ(sc(NR_RENAMEAT2, CWD, (long)"g3", CWD, (long)"d", 2), -22);  // ramfs cannot exchange
  TAP_EXPECT_EQ(mode_of("/c/g3") & S_IFMT, S_IFREG);
  TAP_EXPECT_EQ(sc(NR_RENAMEAT2, CWD, (long)"g3", CWD, (long)"d", 3), -22);
}

void timestamps() {
  write_file("/c/f", "");
  struct { long actime, modtime; } ub = {1000, 2000};
  TAP_EXPECT_EQ(sc(NR_UTIME, (long)"/c/f", (long)&ub), 0);
  TAP_EXPECT_EQ(mtime_of("/c/f"), 2000);
  struct { long sec, usec; } tv[2] = {{1, 0}, {3000, 5}};
  TAP_EXPECT_EQ(sc(NR_UTIMES, (long)"/c/f", (long)tv), 0);
  TAP_EXPECT_EQ(mtime_of("/c/f"), 3000);
  tv[1].usec = 1000000;
  TAP_EXPECT_EQ(sc(NR_UTIMES, (long)"/c/f", (long)tv), -22);
  tv[1] = {4000, 0};
  TAP_EXPECT_EQ(sc(NR_FUTIMESAT, CWD, (long)"f", (long)tv), 0);
  TAP_EXPECT_EQ(mtime_of("/c/f"), 4000);
  struct { long sec, nsec; } ts32[2] = {{1, 0}, {5000, 0}};
  TAP_EXPECT_EQ(sc(NR_UTIMENSAT_TIME32, CWD, (long)"f", (long)ts32, 0), 0);
  TAP_EXPECT_EQ(mtime_of("/c/f"), 5000);
  struct { long long sec; long long nsec; } ts64[2] = {{1, 0}, {0x7000, 0}};
  TAP_EXPECT_EQ(sc(NR_UTIMENSAT, CWD, (long)"f", (long)ts64, 0), 0);
  TAP_EXPECT_EQ(mtime_of("/c/f"), 0x7000);
  ts64[1].nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_UTIMENSAT, CWD, (long)"f", (long)ts64, 0), -22);
  TAP_EXPECT_EQ(sc(NR_UTIMENSAT, CWD, (long)"f", 0, 0x8000), -22);  // unknown flag
  TAP_EXPECT_EQ(sc(NR_UTIMENSAT, CWD, (long)"none", 0, 0), -2);
}

void mounts() {
  sys::call(sys::NR_MKDIR, (long)"/c/m", 0755);
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c/m", (long)"ramfs", 0, 0), 0);
  write_file("/c/m/inside", "");
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c/m", (long)"nosuchfs", 0, 0), -19);
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c/none", (long)"ramfs", 0, 0), -2);
  TAP_EXPECT_EQ(sc(NR_UMOUNT, (long)"/c/m", 0x10), -22);  // unknown flag
  TAP_EXPECT_EQ(sc(NR_UMOUNT, (long)"/c/m", 0), 0);
  TAP_EXPECT_TRUE(!exists("/c/m/inside"));
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c/m", (long)"ramfs", 0, 0), 0);
  TAP_EXPECT_EQ(sc(NR_OLDUMOUNT, (long)"/c/m"), 0);
  TAP_EXPECT_EQ(sc(NR_OLDUMOUNT, (long)"/c/m"), -22);  // not a mount point
  sys::call(sys::NR_MKDIR, (long)"/c/a", 0755);
  TAP_EXPECT_EQ(sc(NR_PIVOT_ROOT, (long)"/c/a", (long)"/c/a"), -22);  // not a mount point
}

void context_mounts() {
  sys::call(sys::NR_MKDIR, (long)"/c/m", 0755);
  TAP_EXPECT_EQ(sc(NR_FSOPEN, (long)"nosuchfs", 0), -19);
  TAP_EXPECT_EQ(sc(NR_FSOPEN, (long)"ramfs", 2), -22);
  long fs = sc(NR_FSOPEN, (long)"ramfs", 0);
  TAP_EXPECT_TRUE(fs >= 0);
  TAP_EXPECT_EQ(sc(NR_FSCONFIG, fs, 99, 0, 0, 0), -95);  // unknown command
  TAP_EXPECT_EQ(sc(NR_FSCONFIG, fs, 6, 0, 0, 0), 0);     // create
  TAP_EXPECT_EQ(sc(NR_FSMOUNT, fs, 2, 0), -22);
  long mnt = sc(NR_FSMOUNT, fs, 0, 0);
  TAP_EXPECT_TRUE(mnt >= 0);
  TAP_EXPECT_EQ(sc(NR_MOVE_MOUNT, mnt, (long)"", CWD, (long)"/c/m", 0x4), 0);  // from the empty path
  write_file("/c/m/x", "");
  long pick = sc(NR_FSPICK, CWD, (long)"/c/m", 0);
  TAP_EXPECT_TRUE(pick >= 0);
  TAP_EXPECT_EQ(sc(NR_FSPICK, CWD, (long)"/c/m", 0x10), -22);
  long tree = sc(NR_OPEN_TREE, CWD, (long)"/c/m", 1);  // a detached copy
  TAP_EXPECT_TRUE(tree >= 0);
  sys::call(sys::NR_MKDIR, (long)"/c/n", 0755);
  TAP_EXPECT_EQ(sc(NR_MOVE_MOUNT, tree, (long)"", CWD, (long)"/c/n", 0x4), 0);
  TAP_EXPECT_TRUE(exists("/c/n/x"));
  TAP_EXPECT_EQ(sc(NR_OPEN_TREE, CWD, (long)"/c/m", 0x40), -22);
  TAP_EXPECT_EQ(sc(NR_MOVE_MOUNT, CWD, (long)"/c/m", CWD, (long)"/c/n", 0x1000), -22);
}

void dir_pointers() {
  static const fault_row rows[] = {
      {NR_MKDIR, {0, 0755}, 0, true},
      {NR_MKDIRAT, {-100, 0, 0755}, 1, true},
      {NR_RMDIR, {0}, 0, true},
      {NR_UNLINK, {0}, 0, true},
      {NR_UNLINKAT, {-100, 0, 0}, 1, true},
      {NR_MKNOD, {0, S_IFIFO | 0644, 0}, 0, true},
      {NR_MKNODAT, {-100, 0, S_IFIFO | 0644, 0}, 1, true},
      {NR_LINK, {0, (long)"/c/x"}, 0, true},
      {NR_LINK, {(long)"/c/fault-file", 0}, 1, true},
      {NR_LINKAT, {-100, (long)"/c/fault-file", -100, 0, 0}, 3, true},
      {NR_SYMLINK, {0, (long)"/c/x"}, 0, true},
      {NR_SYMLINK, {(long)"x", 0}, 1, true},
      {NR_SYMLINKAT, {(long)"x", -100, 0}, 2, true},
      {NR_RENAME, {0, (long)"/c/x"}, 0, true},
      {NR_RENAMEAT, {-100, (long)"/c/fault-file", -100, 0}, 3, true},
      {NR_RENAMEAT2, {-100, 0, -100, (long)"/c/x", 0}, 1, true},
      {NR_UTIME, {(long)"/c/fault-file", 0}, 1, false},
      {NR_UTIMES, {(long)"/c/fault-file", 0}, 1, false},
      {NR_FUTIMESAT, {-100, (long)"/c/fault-file", 0}, 2, false},
      {NR_UTIMENSAT_TIME32, {-100, (long)"/c/fault-file", 0, 0}, 2, false},
      {NR_UTIMENSAT, {-100, (long)"/c/fault-file", 0, 0}, 2, false},
      {NR_MOUNT, {(long)"none", 0, (long)"ramfs", 0, 0}, 1, true},
      {NR_MOUNT, {(long)"none", (long)"/c", 0, 0, 0}, 2, false},
      {NR_UMOUNT, {0, 0}, 0, true},
      {NR_OLDUMOUNT, {0}, 0, true},
      {NR_PIVOT_ROOT, {0, (long)"/c"}, 0, true},
      {NR_FSOPEN, {0, 0}, 0, true},
      {NR_FSPICK, {-100, 0, 0}, 1, true},
      {NR_OPEN_TREE, {-100, 0, 1}, 1, true},
      {NR_MOVE_MOUNT, {-100, 0, -100, (long)"/c", 0}, 1, true},
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"make_and_remove", make_and_remove, "39 296 40 301 14 297 10"},
    {"links_and_renames", links_and_renames, "9 303 83 304 38 302 353"},
    {"timestamps", timestamps, "30 271 299 320 412"},
    {"mounts", mounts, "21 52 22 217"},
    {"context_mounts", context_mounts, "430 431 432 429 433 428"},
    {"dir_pointers", dir_pointers, ""},
};

}  // namespace

CONF_AREA(area_dirs, "dirs", cases);
