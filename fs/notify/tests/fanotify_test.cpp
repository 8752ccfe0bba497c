// fanotify's file-id reports through the calls, on a toyfs instance that is
// given a filesystem id and handles for the case: a filesystem mark
// reporting the directory's id and the entry name, a directory mark
// reporting only file ids, the "." name of an event on a marked directory,
// the readable count of 24 bytes per queued event, and a directory handle
// longer than the 12 bytes kept beside an event.  In classic mode a
// mount mark hears a file's open and close only through its own mount,
// a filesystem mark through every mount of the filesystem, each with a
// descriptor of the file.
#include "../../tests/call_scene.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fsnotify.h"
#include "nolvo/cred.h"
#include "nolvo/ktest.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"

namespace {

using file_fixture::syscall;

enum : long { NR_OPEN = 5, NR_CLOSE = 6, NR_CHMOD = 15, NR_MKDIR = 39, NR_IOCTL = 54, NR_FANOTIFY_INIT = 338, NR_FANOTIFY_MARK = 339 };
constexpr unsigned long FAN_REPORT_FID = 0x200, FAN_REPORT_DFID_NAME = 0xc00, FAN_NONBLOCK = 0x2;
constexpr unsigned long FAN_MARK_ADD = 0x1, FAN_MARK_MOUNT = 0x10, FAN_MARK_FILESYSTEM = 0x100;
constexpr unsigned long FAN_OPEN = 0x20, FAN_CLOSE_NOWRITE = 0x10;
constexpr unsigned long FAN_CREATE = 0x100, FAN_ATTRIB = 0x4, FAN_ONDIR = 0x40000000;

struct super_ops fid_super_ops;
const struct super_ops *saved_ops;

int fid_statfs(struct dentry *dentry, struct statfs_record *buf) {
  int err = simple_statfs(dentry, buf);
  buf->f_fsid[0] = 0x1234;
  buf->f_fsid[1] = 0x5678;
  return err;
}

struct dentry *no_decode(struct super_block *sb, struct fid *fid, int len, int type) {
  return (struct dentry *)ERR_PTR(-ESTALE);
}
const struct export_ops fid_export_ops = {nullptr, no_decode, nullptr, nullptr, nullptr};

struct event_header {
  u32 event_len;
  u8 vers, reserved;
  u16 metadata_len;
  u64 mask;
  s32 fd, pid;
} __attribute__((packed));
struct fid_record {
  u8 type, pad;
  u16 len;
  u32 fsid[2];
  u32 handle_bytes;
  s32 handle_type;
  u32 ino, gen;
  char name[8];
};

// Closes a descriptor of the scene's table, running the deferred close at once.
void close_now(long fd) {
  syscall(NR_CLOSE, (unsigned long)fd);
  task_work_run_all();
  flush_delayed_fput();
}

// Reads the queued events into user memory: the bytes read.
long read_events(call_scene::scene &s, unsigned long buf, long fd) {
  return syscall(3, (unsigned long)fd, buf, 256);
}

void fid_reports(struct ktest *t, call_scene::scene &s) {
  struct super_block *sb = s.mnt->mnt_sb;
  unsigned long buf = s.area(256);
  long fa = syscall(NR_FANOTIFY_INIT, FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY);
  KT_ASSERT_TRUE(t, fa >= 0);
  // Without a filesystem id the mark is refused.
  KT_EXPECT_EQ(t, syscall(NR_FANOTIFY_MARK, (unsigned long)fa, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, 0,
                          (unsigned long)AT_FDCWD, s.str("/")),
               (long)-ENODEV);
  saved_ops = sb->s_op;
  fid_super_ops = *sb->s_op;
  fid_super_ops.statfs = fid_statfs;
  sb->s_op = &fid_super_ops;
  sb->s_export_op = &fid_export_ops;
  KT_ASSERT_EQ(t, syscall(NR_FANOTIFY_MARK, (unsigned long)fa, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                          FAN_CREATE | FAN_ATTRIB | FAN_ONDIR, 0, (unsigned long)AT_FDCWD, s.str("/")),
               0l);
  long fd = syscall(NR_OPEN, s.str("/a"), O_CREAT | O_RDWR, 0644);
  KT_ASSERT_TRUE(t, fd >= 0);
  unsigned long n_addr = s.area(4);
  KT_EXPECT_EQ(t, syscall(NR_IOCTL, (unsigned long)fa, 0x541b, n_addr), 0l);
  KT_EXPECT_EQ(t, s.at<u32>(n_addr), 24u);
  KT_ASSERT_EQ(t, read_events(s, buf, fa), 24l + 32);
  auto &h = s.at<event_header>(buf);
  auto &r = s.at<fid_record>(buf + 24);
  KT_EXPECT_EQ(t, h.event_len, 56u);
  KT_EXPECT_EQ(t, h.mask, (u64)FAN_CREATE);
  KT_EXPECT_EQ(t, h.fd, -1);
  KT_EXPECT_EQ(t, r.type, 2);  // directory id with the name
  KT_EXPECT_EQ(t, r.len, 32);
  KT_EXPECT_TRUE(t, r.fsid[0] == 0x1234 && r.fsid[1] == 0x5678);
  KT_EXPECT_EQ(t, r.handle_bytes, 8u);
  KT_EXPECT_EQ(t, r.handle_type, 1);
  KT_EXPECT_EQ(t, r.ino, (u32)d_inode(s.root)->i_ino);
  KT_EXPECT_TRUE(t, !strcmp(r.name, "a"));
  // An event on the marked directory itself names it ".".
  KT_ASSERT_EQ(t, syscall(NR_CHMOD, s.str("/"), 0711), 0l);
  KT_ASSERT_EQ(t, read_events(s, buf, fa), 24l + 32);
  KT_EXPECT_EQ(t, s.at<event_header>(buf).mask, (u64)(FAN_ATTRIB | FAN_ONDIR));
  KT_EXPECT_EQ(t, s.at<fid_record>(buf + 24).type, 2);
  KT_EXPECT_TRUE(t, !strcmp(s.at<fid_record>(buf + 24).name, "."));
  // File ids only: a directory mark with create reports the directory with a record of type 1.
  long ids = syscall(NR_FANOTIFY_INIT, FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY);
  KT_ASSERT_EQ(t, syscall(NR_MKDIR, s.str("/d"), 0755), 0l);
  KT_ASSERT_EQ(t, syscall(NR_FANOTIFY_MARK, (unsigned long)ids, FAN_MARK_ADD, FAN_CREATE, 0,
                          (unsigned long)AT_FDCWD, s.str("/d")),
               0l);
  KT_ASSERT_TRUE(t, syscall(NR_OPEN, s.str("/d/b"), O_CREAT | O_RDWR, 0644) >= 0);
  KT_ASSERT_EQ(t, read_events(s, buf, ids), 24l + 28);
  KT_EXPECT_EQ(t, s.at<fid_record>(buf + 24).type, 1);
  KT_EXPECT_EQ(t, s.at<fid_record>(buf + 24).len, 28);
  struct path d;
  KT_ASSERT_EQ(t, kern_path("/d", 0, &d), 0);
  KT_EXPECT_EQ(t, s.at<fid_record>(buf + 24).ino, (u32)d_inode(d.dentry)->i_ino);
  path_put(&d);
  sb->s_op = saved_ops;
  sb->s_export_op = nullptr;
}

void t_fid_reports(struct ktest *t) {
  call_scene::scene s(t);
  if (KT_EXPECT_TRUE(t, s)) fid_reports(t, s);
}

// Classic mode: which marks hear a file opened and closed through the scene's mount and through a
// second mount of the same filesystem.
void classic_marks(struct ktest *t, call_scene::scene &s) {
  struct row {
    const char *kind;
    unsigned long mark_flag;
    bool hears_other_mount;
  };
  static constexpr row rows[] = {{"mount", FAN_MARK_MOUNT, false}, {"filesystem", FAN_MARK_FILESYSTEM, true}};
  long file = syscall(NR_OPEN, s.str("/f"), O_CREAT | O_RDWR, 0644);
  KT_ASSERT_TRUE(t, file >= 0);
  close_now(file);
  struct path root = {s.mnt, s.root};
  struct mount *other = clone_private_mount(&root);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  struct path f;
  KT_ASSERT_EQ(t, kern_path("/f", 0, &f), 0);
  unsigned long buf = s.area(256);
  for (const row &r : rows) {
    long fa = syscall(NR_FANOTIFY_INIT, FAN_NONBLOCK, O_RDONLY);
    KT_ASSERT_TRUE(t, fa >= 0);
    KT_ASSERT_EQ(t, syscall(NR_FANOTIFY_MARK, (unsigned long)fa, FAN_MARK_ADD | r.mark_flag, FAN_OPEN | FAN_CLOSE_NOWRITE,
                            0, (unsigned long)AT_FDCWD, s.str("/")),
                 0l);
    // Through the scene's mount: the open and the close merge into one event with a descriptor.
    long fd = syscall(NR_OPEN, s.str("/f"), O_RDONLY, 0);
    KT_ASSERT_TRUE(t, fd >= 0);
    close_now(fd);
    if (!KT_EXPECT_EQ(t, read_events(s, buf, fa), 24l)) ktest_note("%s mark, own mount", r.kind);
    KT_EXPECT_EQ(t, s.at<event_header>(buf).mask, (u64)(FAN_OPEN | FAN_CLOSE_NOWRITE));
    KT_EXPECT_TRUE(t, s.at<event_header>(buf).fd >= 0);
    close_now(s.at<event_header>(buf).fd);
    // Through the other mount.
    struct path via = {other, f.dentry};
    struct file *file2 = dentry_open(&via, O_RDONLY, current_cred());
    KT_ASSERT_TRUE(t, !IS_ERR(file2));
    fsnotify_hook_open(file2);
    __fput_sync(file2);
    if (!KT_EXPECT_EQ(t, read_events(s, buf, fa), r.hears_other_mount ? 24l : (long)-EAGAIN))
      ktest_note("%s mark, other mount", r.kind);
    else if (r.hears_other_mount)
      close_now(s.at<event_header>(buf).fd);
    syscall(NR_CLOSE, (unsigned long)fa);
  }
  path_put(&f);
  mntput(other);
}

void t_classic_marks(struct ktest *t) {
  call_scene::scene s(t);
  if (KT_EXPECT_TRUE(t, s)) classic_marks(t, s);
}

// A 16-byte handle: longer than the 12 bytes an event keeps beside it.
int long_encode(struct inode *inode, u32 *fh, int *max_len, struct inode *) {
  if (*max_len < 4) {
    *max_len = 4;
    return FILEID_INVALID;
  }
  fh[0] = (u32)inode->i_ino;
  fh[1] = inode->i_generation;
  fh[2] = 0xabcd;
  fh[3] = 0x1234;
  *max_len = 4;
  return 0x81;
}
const struct export_ops long_export_ops = {long_encode, no_decode, nullptr, nullptr, nullptr};

// A directory handle longer than 12 bytes still reaches the reader
// beside the entry name.
void long_handles(struct ktest *t, call_scene::scene &s) {
  struct super_block *sb = s.mnt->mnt_sb;
  long fa = syscall(NR_FANOTIFY_INIT, FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY);
  KT_ASSERT_TRUE(t, fa >= 0);
  saved_ops = sb->s_op;
  fid_super_ops = *sb->s_op;
  fid_super_ops.statfs = fid_statfs;
  sb->s_op = &fid_super_ops;
  sb->s_export_op = &long_export_ops;
  KT_ASSERT_EQ(t, syscall(NR_FANOTIFY_MARK, (unsigned long)fa, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, 0,
                          (unsigned long)AT_FDCWD, s.str("/")),
               0l);
  KT_ASSERT_TRUE(t, syscall(NR_OPEN, s.str("/long"), O_CREAT | O_RDWR, 0644) >= 0);
  unsigned long buf = s.area(256);
  // 24 + (20 + 16 + "long" and its NUL, rounded up to 44).
  KT_EXPECT_EQ(t, read_events(s, buf, fa), 24l + 44);
  auto &r = s.at<fid_record>(buf + 24);
  KT_EXPECT_EQ(t, r.type, 2);
  KT_EXPECT_EQ(t, r.len, 44);
  KT_EXPECT_EQ(t, r.handle_bytes, 16u);
  KT_EXPECT_EQ(t, r.handle_type, 0x81);
  KT_EXPECT_EQ(t, r.ino, (u32)d_inode(s.root)->i_ino);
  KT_EXPECT_EQ(t, s.at<u32>(buf + 24 + 28), 0xabcdu);
  KT_EXPECT_TRUE(t, !strcmp((const char *)&s.at<char>(buf + 24 + 36), "long"));
  sb->s_op = saved_ops;
  sb->s_export_op = nullptr;
  close_now(fa);
}

void t_long_handles(struct ktest *t) {
  call_scene::scene s(t);
  if (KT_EXPECT_TRUE(t, s)) long_handles(t, s);
}

}  // namespace

static const struct ktest_case fanotify_cases[] = {
    KTEST_CASE(t_fid_reports),
    KTEST_CASE(t_classic_marks),
    KTEST_CASE(t_long_handles),
};
KTEST_SUITE(fanotify, fanotify_cases);
