// Overlay files and inodes over tmpfs layers: a descriptor opened before a
// copy-up reads and seeks the upper copy afterwards, a directory refuses
// reads as a directory, and the attribute list hides the overlay's own
// names, and the "trusted." ones from a caller who is no administrator,
// new objects get the mode the umask leaves, removing an absent attribute
// or truncating a running file copies nothing up, reads update the upper
// file's access time, a metadata-only copy moved to another directory
// still finds its lower data, a copy-up takes a file's data from the
// layer that holds them, and readdir's remapping of lower inode numbers.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"
#include "../../tests/call_scene.h"
#include "../../tests/toyfs.h"
#include "../../../kernel/tasks/tests/task_test_util.h"
#include "../ovl.h"

using task_test::syscall;

namespace {

enum : unsigned long {
  NR_READ = 3,
  NR_WRITE = 4,
  NR_OPEN = 5,
  NR_CLOSE = 6,
  NR_MOUNT = 21,
  NR_MKDIR = 39,
  NR_LSEEK = 19,
  NR_UNLINK = 10,
  NR_UMASK = 60,
  NR_LISTXATTR = 232,
  NR_REMOVEXATTR = 235,
  NR_ACCESS = 33,
  NR_UTIME = 30,
  NR_TRUNCATE = 92,
  NR_CHMOD = 15,
  NR_RENAME = 38,
  NR_UMOUNT2 = 52,
  NR_SETXATTR = 226,
  NR_GETXATTR = 229,
};

// A tmpfs on /a holding the lower layer l, the upper u and the work
// directory w; the overlay of them on /a/m.
struct overlay_scene {
  call_scene::scene sc;
  bool ok = false;
  explicit overlay_scene(struct ktest *t) : sc(t) {
    if (!sc || !toyfs::mkdir(sc.root, "a")) return;
    if (syscall(NR_MOUNT, sc.str("none"), sc.str("/a"), sc.str("tmpfs"), 0, 0)) return;
    static const char *const dirs[] = {"/a/l", "/a/u", "/a/w", "/a/m", "/a/l/d"};
    for (const char *d : dirs)
      if (syscall(NR_MKDIR, sc.str(d), 0755)) return;
    ok = put("/a/l/f", "old-data") && put("/a/u/g", "upper");
  }
  bool mount() {
    return !syscall(NR_MOUNT, sc.str("overlay"), sc.str("/a/m"), sc.str("overlay"), 0,
                    sc.str("lowerdir=/a/l,upperdir=/a/u,workdir=/a/w"));
  }
  bool mount_with(const char *opts) {
    return !syscall(NR_MOUNT, sc.str("overlay"), sc.str("/a/m"), sc.str("overlay"), 0, sc.str(opts));
  }
  long open(const char *path, unsigned long flags) { return syscall(NR_OPEN, sc.str(path), flags, 0644); }
  bool put(const char *path, const char *text) {
    long fd = open(path, 0x241);  // O_WRONLY | O_CREAT | O_TRUNC
    if (fd < 0) return false;
    long n = syscall(NR_WRITE, (unsigned long)fd, sc.str(text), strlen(text));
    syscall(NR_CLOSE, (unsigned long)fd);
    return n == (long)strlen(text);
  }
};

// The first descriptor was opened on the lower file; the second one's
// truncating open copied the file up and wrote new data.
void reads_after_copy_up(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  long fd1 = s.open("/a/m/f", 0);
  KT_ASSERT_GE(t, fd1, 0L);
  KT_ASSERT_TRUE(t, s.put("/a/m/f", "new"));
  unsigned long buf = s.sc.area(16);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd1, buf, 16), 3L);
  KT_EXPECT_EQ(t, memcmp(&s.sc.at<char>(buf), "new", 3), 0);
  // Seeking is answered by the upper copy too.
  KT_EXPECT_EQ(t, syscall(NR_LSEEK, (unsigned long)fd1, 0, 2), 3L);
  // The lower file is unchanged.
  long fd3 = s.open("/a/l/f", 0);
  KT_ASSERT_GE(t, fd3, 0L);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd3, buf, 16), 8L);
  syscall(NR_CLOSE, (unsigned long)fd3);
  syscall(NR_CLOSE, (unsigned long)fd1);
}

void directory_read_refused(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  long fd = s.open("/a/m/d", 0x10000);  // O_DIRECTORY
  KT_ASSERT_GE(t, fd, 0L);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, s.sc.area(16), 16), (long)-EISDIR);
  syscall(NR_CLOSE, (unsigned long)fd);
}

void attribute_list(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  struct path p = {};
  KT_ASSERT_EQ(t, kern_path("/a/u/g", 0, &p), 0);
  KT_EXPECT_EQ(t, __vfs_setxattr(p.dentry, p.dentry->d_inode, "trusted.overlay.impure", "y", 1, 0), 0);
  KT_EXPECT_EQ(t, __vfs_setxattr(p.dentry, p.dentry->d_inode, "trusted.note", "x", 1, 0), 0);
  path_put(&p);
  KT_ASSERT_TRUE(t, s.mount());
  unsigned long buf = s.sc.area(128);
  // A length query gives the real, unfiltered length.
  long all = (long)(sizeof("trusted.overlay.impure") + sizeof("trusted.note"));
  KT_EXPECT_EQ(t, syscall(NR_LISTXATTR, s.sc.str("/a/m/g"), buf, 0), all);
  KT_EXPECT_EQ(t, syscall(NR_LISTXATTR, s.sc.str("/a/m/g"), buf, 128), (long)sizeof("trusted.note"));
  KT_EXPECT_STREQ(t, &s.sc.at<char>(buf), "trusted.note");
  // Without the administrator capability no "trusted." name is listed.
  struct cred *c = prepare_creds();
  KT_ASSERT_TRUE(t, c != nullptr);
  c->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *old = override_creds(c);
  long n = syscall(NR_LISTXATTR, s.sc.str("/a/m/g"), buf, 128);
  revert_creds(old);
  cred_put(c);
  KT_EXPECT_EQ(t, n, 0L);
}

// Removing an attribute that the lower file lacks fails without a copy-up.
void removal_of_absent_attribute(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  KT_EXPECT_EQ(t, syscall(NR_REMOVEXATTR, s.sc.str("/a/m/f"), s.sc.str("trusted.none")), (long)-ENODATA);
  KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.sc.str("/a/u/f"), 0), (long)-ENOENT);
}

// A file being executed is not truncated, and not copied up for it.
void truncate_of_running_file(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  struct path p = {};
  KT_ASSERT_EQ(t, kern_path("/a/l/f", 0, &p), 0);
  // What executing the file holds: its writers denied (the count is set,
  // as the descriptor that wrote the file may not be released yet).
  atomic_t *wc = &p.dentry->d_inode->i_writecount;
  int saved = atomic_read(wc);
  atomic_set(wc, -1);
  long r = syscall(NR_TRUNCATE, s.sc.str("/a/m/f"), 0);
  atomic_set(wc, saved);
  path_put(&p);
  KT_EXPECT_EQ(t, r, (long)-ETXTBSY);
  KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.sc.str("/a/u/f"), 0), (long)-ENOENT);
}

// Reading an upper file through the overlay updates the upper file's access time.
void access_time(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  long times[2] = {1000, 1000};
  KT_ASSERT_EQ(t, syscall(NR_UTIME, s.sc.str("/a/u/g"), s.sc.copy(times, sizeof(times))), 0L);
  KT_ASSERT_TRUE(t, s.mount());
  long fd = s.open("/a/m/g", 0);
  KT_ASSERT_GE(t, fd, 0L);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, s.sc.area(16), 16), 5L);
  syscall(NR_CLOSE, (unsigned long)fd);
  struct path p = {};
  KT_ASSERT_EQ(t, kern_path("/a/u/g", 0, &p), 0);
  KT_EXPECT_GT(t, p.dentry->d_inode->i_atime.tv_sec, (s64)1000);
  KT_EXPECT_EQ(t, p.dentry->d_inode->i_mtime.tv_sec, (s64)1000);
  path_put(&p);
}

// The mode bits of a real object.
unsigned int mode_of(const char *path) {
  struct path p = {};
  if (kern_path(path, 0, &p)) return 0;
  unsigned int mode = p.dentry->d_inode->i_mode & 07777;
  path_put(&p);
  return mode;
}

// The overlay keeps ACLs, so the VFS leaves the umask to it: a new object
// in a free name, and one made over a whiteout, lose the umask's bits.
void creation_mode(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  long old = syscall(NR_UMASK, 022);
  bool made = s.put("/a/m/new", "x");
  KT_EXPECT_EQ(t, syscall(NR_UNLINK, s.sc.str("/a/m/f")), 0L);
  bool over = s.put("/a/m/f", "again");
  KT_EXPECT_EQ(t, syscall(NR_MKDIR, s.sc.str("/a/m/nd"), 0777), 0L);
  syscall(NR_UMASK, (unsigned long)old);
  KT_ASSERT_TRUE(t, made && over);
  KT_EXPECT_EQ(t, mode_of("/a/u/new"), 0644u);
  KT_EXPECT_EQ(t, mode_of("/a/u/f"), 0644u);
  KT_EXPECT_EQ(t, mode_of("/a/u/nd"), 0755u);
}

// The real directories behind overlay dentries, in turn: a merged
// directory's upper one, then its lower one; a lower-only directory's
// lower one alone.
void real_directory_walk(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && !syscall(NR_MKDIR, s.sc.str("/a/u/d"), 0755) &&
                        !syscall(NR_MKDIR, s.sc.str("/a/l/e"), 0755) && s.mount());
  struct path merged = {}, lower_only = {}, ud = {}, ld = {}, le = {}, p = {};
  KT_ASSERT_TRUE(t, !kern_path("/a/m/d", 0, &merged) && !kern_path("/a/m/e", 0, &lower_only) &&
                        !kern_path("/a/u/d", 0, &ud) && !kern_path("/a/l/d", 0, &ld) && !kern_path("/a/l/e", 0, &le));
  KT_EXPECT_EQ(t, ovl_path_step(0, merged.dentry, &p), 1);
  KT_EXPECT_TRUE(t, p.dentry == ud.dentry);
  KT_EXPECT_EQ(t, ovl_path_step(1, merged.dentry, &p), -1);
  KT_EXPECT_TRUE(t, p.dentry == ld.dentry);
  KT_EXPECT_EQ(t, ovl_path_step(0, lower_only.dentry, &p), -1);
  KT_EXPECT_TRUE(t, p.dentry == le.dentry);
  struct path *held[] = {&merged, &lower_only, &ud, &ld, &le};
  for (struct path *q : held) path_put(q);
}

// An upper directory inside the lower layer is a trap of the mount:
// reaching it through the overlay is a loop, while its neighbours are
// found; the mount still comes apart.
void upper_inside_lower(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && !syscall(NR_MKDIR, s.sc.str("/a/l/up"), 0755));
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, s.sc.str("overlay"), s.sc.str("/a/m"), s.sc.str("overlay"), 0,
                          s.sc.str("lowerdir=/a/l,upperdir=/a/l/up,workdir=/a/w")), 0L);
  KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.sc.str("/a/m/up"), 0), (long)-ELOOP);
  KT_EXPECT_EQ(t, syscall(NR_ACCESS, s.sc.str("/a/m/f"), 0), 0L);
  KT_EXPECT_EQ(t, syscall(NR_UMOUNT2, s.sc.str("/a/m"), 0), 0L);
}

// A lower layer holding a metadata-only copy (a hole of the file's size)
// over the layer with its data: reads come from the data, and stat reports
// the data's blocks.
void metacopy_data_below(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && !syscall(NR_MKDIR, s.sc.str("/a/l1"), 0755) &&
                        !syscall(NR_MKDIR, s.sc.str("/a/l2"), 0755) && s.put("/a/l1/f", "") &&
                        !syscall(NR_TRUNCATE, s.sc.str("/a/l1/f"), 10) && s.put("/a/l2/f", "lower data"));
  KT_ASSERT_EQ(t, syscall(NR_SETXATTR, s.sc.str("/a/l1/f"), s.sc.str("trusted.overlay.metacopy"), s.sc.str(""), 0, 0),
               0L);
  KT_ASSERT_EQ(t, syscall(NR_MOUNT, s.sc.str("overlay"), s.sc.str("/a/m"), s.sc.str("overlay"), 0,
                          s.sc.str("lowerdir=/a/l1:/a/l2,metacopy=on")), 0L);
  long fd = s.open("/a/m/f", 0);
  KT_ASSERT_GE(t, fd, 0L);
  unsigned long buf = s.sc.area(16);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, buf, 16), 10L);
  KT_EXPECT_EQ(t, memcmp((const void *)buf, "lower data", 10), 0);
  syscall(NR_CLOSE, (unsigned long)fd);
  struct path p = {};
  struct stat_record merged = {}, data = {};
  KT_ASSERT_EQ(t, kern_path("/a/m/f", 0, &p), 0);
  KT_EXPECT_EQ(t, vfs_getattr(&p, &merged, 0x7ffu, 0), 0);
  path_put(&p);
  KT_ASSERT_EQ(t, kern_path("/a/l2/f", 0, &p), 0);
  KT_EXPECT_EQ(t, vfs_getattr(&p, &data, 0x7ffu, 0), 0);
  path_put(&p);
  KT_EXPECT_EQ(t, merged.size, (loff_t)10);
  KT_EXPECT_GT(t, data.blocks, 0ull);
  KT_EXPECT_EQ(t, merged.blocks, data.blocks);
}

// A metadata-only copy (its data still in the lower file) moved into
// another directory records where it came from, so that after a remount
// its name there still reads the lower data.
void metacopy_moved(struct ktest *t) {
  overlay_scene s(t);
  const char *opts = "lowerdir=/a/l,upperdir=/a/u,workdir=/a/w,redirect_dir=on,metacopy=on";
  KT_ASSERT_TRUE(t, s.ok && s.mount_with(opts));
  KT_ASSERT_EQ(t, syscall(NR_CHMOD, s.sc.str("/a/m/f"), 0600), 0L);
  KT_ASSERT_EQ(t, syscall(NR_RENAME, s.sc.str("/a/m/f"), s.sc.str("/a/m/d/moved")), 0L);
  KT_ASSERT_EQ(t, syscall(NR_UMOUNT2, s.sc.str("/a/m"), 0), 0L);
  KT_ASSERT_TRUE(t, s.mount_with(opts));
  long fd = s.open("/a/m/d/moved", 0);
  KT_ASSERT_GE(t, fd, 0L);
  unsigned long buf = s.sc.area(16);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, buf, 16), 8L);
  KT_EXPECT_EQ(t, memcmp(&s.sc.at<char>(buf), "old-data", 8), 0);
  syscall(NR_CLOSE, (unsigned long)fd);
  KT_EXPECT_EQ(t, mode_of("/a/m/d/moved"), 0600u);
}

// A lower file that is itself a metadata-only copy has its data in the
// next layer: a copy-up for writing copies those data.
void copy_up_from_data_layer(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, s.sc.str("/a/l2"), 0755), 0L);
  KT_ASSERT_TRUE(t, s.put("/a/l2/mc", "deepdata") && s.put("/a/l/mc", ""));
  KT_ASSERT_EQ(t, syscall(NR_TRUNCATE, s.sc.str("/a/l/mc"), 8), 0L);
  KT_ASSERT_EQ(t, syscall(NR_SETXATTR, s.sc.str("/a/l/mc"), s.sc.str("trusted.overlay.metacopy"), s.sc.str(""), 0, 0),
               0L);
  KT_ASSERT_TRUE(t, s.mount_with("lowerdir=/a/l:/a/l2,upperdir=/a/u,workdir=/a/w,metacopy=on"));
  long fd = s.open("/a/m/mc", 0x401);  // O_WRONLY | O_APPEND
  KT_ASSERT_GE(t, fd, 0L);
  syscall(NR_CLOSE, (unsigned long)fd);
  fd = s.open("/a/u/mc", 0);
  KT_ASSERT_GE(t, fd, 0L);
  unsigned long buf = s.sc.area(16);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, buf, 16), 8L);
  KT_EXPECT_EQ(t, memcmp(&s.sc.at<char>(buf), "deepdata", 8), 0);
  syscall(NR_CLOSE, (unsigned long)fd);
}

// Removing a name that only a lower layer holds leaves a whiteout in
// upper, and nothing else on the upper directory.
void removal_leaves_whiteout(struct ktest *t) {
  overlay_scene s(t);
  KT_ASSERT_TRUE(t, s.ok && s.mount());
  KT_ASSERT_EQ(t, syscall(NR_UNLINK, s.sc.str("/a/m/f")), 0L);
  KT_EXPECT_EQ(t, s.open("/a/m/f", 0), (long)-ENOENT);
  struct path p = {};
  KT_ASSERT_EQ(t, kern_path("/a/u/f", 0, &p), 0);
  KT_EXPECT_TRUE(t, S_ISCHR(d_inode(p.dentry)->i_mode) && d_inode(p.dentry)->i_rdev == 0);
  path_put(&p);
  unsigned long buf = s.sc.area(8);
  KT_EXPECT_EQ(t, syscall(NR_GETXATTR, s.sc.str("/a/u"), s.sc.str("trusted.overlay.impure"), buf, 8),
               (long)-ENODATA);
}

// Lower inode numbers as readdir reports them with high bits kept for the
// layer's filesystem: the index goes above the lowest kept bit, a number
// that already uses the kept bits is reported as it is (with the warning
// only under xino "on"), and without kept bits nothing changes.
void lower_numbers_remapped(struct ktest *t) {
  const struct {
    u64 ino;
    int bits, fsid;
    bool warn;
    u64 want;
    bool warned;
  } cases[] = {
      {5, 2, 1, true, 0x8000000000000005ull, false},
      {7, 3, 2, true, 0x8000000000000007ull, false},
      {0x1fffffffffffffffull, 3, 1, true, 0x5fffffffffffffffull, false},
      {1ull << 61, 3, 1, true, 1ull << 61, true},
      {1ull << 62, 2, 1, false, 1ull << 62, false},
      {1ull << 63, 0, 1, true, 1ull << 63, false},
  };
  for (auto &c : cases) {
    ktest_capture_buffer<512> cap;
    cap.start();
    u64 got = ovl_remap_lower_ino(c.ino, c.bits, c.fsid, "name", 4, c.warn);
    cap.stop();
    KT_EXPECT_EQ(t, got, c.want);
    KT_EXPECT_EQ(t, cap.has("overlayfs: d_ino too big (name, ino="), c.warned);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(reads_after_copy_up),
    KTEST_CASE(directory_read_refused),
    KTEST_CASE(attribute_list),
    KTEST_CASE(creation_mode),
    KTEST_CASE(removal_of_absent_attribute),
    KTEST_CASE(truncate_of_running_file),
    KTEST_CASE(access_time),
    KTEST_CASE(real_directory_walk),
    KTEST_CASE(upper_inside_lower),
    KTEST_CASE(metacopy_data_below),
    KTEST_CASE(metacopy_moved),
    KTEST_CASE(copy_up_from_data_layer),
    KTEST_CASE(removal_leaves_whiteout),
    KTEST_CASE(lower_numbers_remapped),
};

}  // namespace

KTEST_SUITE(overlay_files, cases);
