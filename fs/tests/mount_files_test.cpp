// Context files and the new mount calls on the toy filesystem: opening a
// context, configuring it (the argument rules of each command, the phases),
// reading its messages (the ring of eight, -EMSGSIZE and -ENODATA), picking
// an instance to reconfigure, making a mount from a context, opening and
// cloning trees, and moving detached trees in.
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_parser.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/namei.h"
#include "nolvo/string.h"
#include "call_scene.h"
#include "toyfs.h"
#include "../mount_internal.h"
#include "../../kernel/credentials/tests/cred_test_util.h"
#include "../../kernel/tasks/tests/task_test_util.h"

using namespace toyfs;
using task_test::syscall;

namespace {

enum : long { NR_READ = 3, NR_CLOSE = 6, NR_OPEN_TREE = 428, NR_MOVE_MOUNT = 429, NR_FSOPEN = 430, NR_FSCONFIG = 431,
              NR_FSMOUNT = 432, NR_FSPICK = 433 };
enum : unsigned long { SET_FLAG = 0, SET_STRING = 1, SET_BINARY = 2, SET_PATH = 3, SET_PATH_EMPTY = 4, SET_FD = 5,
                       CMD_CREATE = 6, CMD_RECONFIGURE = 7 };

// A toy root with directories a and b, the caller rooted in it, user
// strings and a buffer for messages.
struct stage {
  call_scene::scene sc;
  struct mount *root;
  struct dentry *a = nullptr, *b = nullptr;
  unsigned long msgbuf = 0;
  explicit stage(struct ktest *t) : sc(t), root(sc.mnt) {
    if (!sc) return;
    a = mkdir(root->mnt_root, "a");
    b = mkdir(root->mnt_root, "b");
    msgbuf = sc.area(256);
  }
  explicit operator bool() const { return sc && a && b; }
  unsigned long operator()(const char *text) { return sc.str(text); }
  // Reads one message of a context file with a buffer of len bytes: the result, the text in out.
  long read_message(long fd, size_t len, char *out = nullptr) {
    long n = syscall(NR_READ, (unsigned long)fd, msgbuf, len);
    if (out && n >= 0) {
      memcpy(out, &sc.at<char>(msgbuf), (size_t)n);
      out[n] = 0;
    }
    return n;
  }
};

void t_configure_rules(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long toy = u("toyfs"), key = u("ro"), val = u("1");
  KT_EXPECT_EQ(t, syscall(NR_FSOPEN, u("nosuchfs"), 0), -ENODEV);
  KT_EXPECT_EQ(t, syscall(NR_FSOPEN, toy, 2), -EINVAL);
  long fd = syscall(NR_FSOPEN, toy, 0);
  KT_ASSERT_GE(t, fd, 0);
  struct file *file = fget((unsigned int)fd);
  KT_ASSERT_TRUE(t, file != nullptr);
  struct fs_context *fc = fscontext_from_file(file);
  fput(file);
  KT_ASSERT_TRUE(t, fc != nullptr);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_CREATE_PARAMS);
  KT_EXPECT_TRUE(t, fc->log.ring != nullptr);
  // The argument rules, checked before the descriptor.
  struct rule {
    long fd;
    unsigned long cmd, key, value;
    long aux, result;
  } rules[] = {
      {-1, SET_FLAG, key, 0, 0, -EINVAL},
      {fd, SET_FLAG, 0, 0, 0, -EINVAL},
      {fd, SET_FLAG, key, val, 0, -EINVAL},
      {fd, SET_FLAG, key, 0, 1, -EINVAL},
      {fd, SET_STRING, key, 0, 0, -EINVAL},
      {fd, SET_BINARY, key, val, 0, -EINVAL},
      {fd, SET_BINARY, key, val, 1048577, -EINVAL},
      {fd, SET_PATH, key, val, -2, -EINVAL},
      {fd, SET_FD, key, val, 0, -EINVAL},
      {fd, SET_FD, key, 0, -1, -EINVAL},
      {fd, CMD_CREATE, key, 0, 0, -EINVAL},
      {fd, CMD_RECONFIGURE, 0, 0, 1, -EINVAL},
      {fd, 8, 0, 0, 0, -EOPNOTSUPP},
      {999, SET_FLAG, key, 0, 0, -EBADF},
      {fd, SET_FD, key, 0, 999, -EBADF},
      // Values the toy type does not know, each reported.
      {fd, SET_BINARY, u("blob"), val, 1, -EINVAL},
      {fd, SET_PATH, u("where"), u("/a"), AT_FDCWD, -EINVAL},
      {fd, SET_FD, u("fd"), 0, fd, -EINVAL},
  };
  for (const rule &r : rules) {
    long ret = syscall(NR_FSCONFIG, (unsigned long)r.fd, r.cmd, r.key, r.value, (unsigned long)r.aux);
    if (!KT_EXPECT_EQ(t, ret, r.result)) ktest_note("command %lu aux %ld", r.cmd, r.aux);
  }
  char text[128];
  for (const char *k : (const char *[]){"blob", "where", "fd"}) {
    KT_EXPECT_GT(t, s.read_message(fd, 128, text), 0);
    char want[64];
    snprintf(want, sizeof(want), "e toyfs: toyfs: Unknown parameter '%s'\n", k);
    KT_EXPECT_STREQ(t, text, want);
  }
  KT_EXPECT_EQ(t, s.read_message(fd, 128), -ENODATA);
  // A core keyword is taken; "source" only as a string.
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FLAG, key, 0, 0), 0);
  KT_EXPECT_EQ(t, fc->sb_flags & SB_RDONLY, SB_RDONLY);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_STRING, u("source"), u("dev0"), 0), 0);
  KT_EXPECT_STREQ(t, fc->source, "dev0");
  // A context file is not a mount: moving it is refused.
  KT_EXPECT_EQ(t, syscall(NR_MOVE_MOUNT, fd, u(""), AT_FDCWD, u("/a"), 0x4), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
}

void t_message_reads(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  long fd = syscall(NR_FSOPEN, u("toyfs"), 1);
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)fd));
  // Nine failures: the first message is dropped.
  for (int i = 1; i <= 9; i++) {
    char k[8];
    snprintf(k, sizeof(k), "k%d", i);
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FLAG, u(k), 0, 0), -EINVAL);
  }
  char text[128];
  const char *first = "e toyfs: toyfs: Unknown parameter 'k2'\n";
  // One byte too short: -EMSGSIZE, and the message is gone.
  KT_EXPECT_EQ(t, s.read_message(fd, strlen(first) - 1), -EMSGSIZE);
  for (int i = 3; i <= 9; i++) {
    char want[64];
    snprintf(want, sizeof(want), "e toyfs: toyfs: Unknown parameter 'k%d'\n", i);
    // Exactly the length fits; the text comes without its terminator.
    KT_EXPECT_EQ(t, s.read_message(fd, strlen(want), text), (long)strlen(want));
    KT_EXPECT_STREQ(t, text, want);
  }
  KT_EXPECT_EQ(t, s.read_message(fd, 128), -ENODATA);
  // A buffer that faults: -EFAULT, and that message is gone too.
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FLAG, u("k10"), 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_READ, (unsigned long)fd, call_scene::UEND, 128), -EFAULT);
  KT_EXPECT_EQ(t, s.read_message(fd, 128), -ENODATA);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
}

void t_create_and_mount(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long empty = u(""), a = u("/a");
  long fd = syscall(NR_FSOPEN, u("toyfs"), 0);
  KT_ASSERT_GE(t, fd, 0);
  struct file *file = fget((unsigned int)fd);
  KT_ASSERT_TRUE(t, file != nullptr);
  struct fs_context *fc = fscontext_from_file(file);
  fput(file);
  // Not yet created: no root to mount.
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, fd, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, CMD_CREATE, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_AWAITING_MOUNT);
  KT_EXPECT_EQ(t, ctl.fills, 2);
  // Created: parameters and a second creation are refused.
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, CMD_CREATE, 0, 0, 0), -EBUSY);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FLAG, u("ro"), 0, 0), -EBUSY);
  // Attribute rules.
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, fd, 2, 0), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, fd, 0, 0x100), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, fd, 0, 0x30), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, 999, 0, 0), -EBADF);
  long mfd = syscall(NR_FSMOUNT, fd, 1, 0x20 | 0x2);
  KT_ASSERT_GE(t, mfd, 0);
  KT_EXPECT_TRUE(t, fd_get_close_on_exec((unsigned int)mfd));
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_AWAITING_RECONF);
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, fd, 0, 0), -EBUSY);
  // The mount file refers to a detached mount with no access-time flag.
  struct file *mf = fget_raw((unsigned int)mfd);
  KT_ASSERT_TRUE(t, mf != nullptr);
  struct mount *m = mf->f_path.mnt;
  KT_EXPECT_TRUE(t, mf->f_mode & FM_PATH);
  KT_EXPECT_TRUE(t, mf->f_mode & FM_NEED_UNMOUNT);
  KT_EXPECT_EQ(t, m->mnt_flags & 0xff, mnt_nosuid);
  KT_EXPECT_TRUE(t, mount_ns_is_anon(m->mnt_ns));
  KT_EXPECT_EQ(t, m->mnt_ns->mounts, 1u);
  fput(mf);
  // Moved in, it belongs to the namespace and outlives the descriptor.
  KT_EXPECT_EQ(t, syscall(NR_MOVE_MOUNT, mfd, empty, AT_FDCWD, a, 0x4), 0);
  KT_EXPECT_EQ(t, mount_hash_lookup_child(s.root, s.a), m);
  KT_EXPECT_EQ(t, m->mnt_ns, current_mount_ns());
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, mfd), 0);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  let_releases_run();
  KT_EXPECT_EQ(t, mount_hash_lookup_child(s.root, s.a), m);
  KT_EXPECT_EQ(t, ctl.kills, 0);

  // Picked at its root: reconfigured through the context, and again after cleaning.
  KT_EXPECT_EQ(t, syscall(NR_FSPICK, AT_FDCWD, u("/a/."), 0x10), -EINVAL);
  mkdir(m->mnt_root, "sub");
  KT_EXPECT_EQ(t, syscall(NR_FSPICK, AT_FDCWD, u("/a/sub"), 0), -EINVAL);
  long pfd = syscall(NR_FSPICK, AT_FDCWD, a, 0);
  KT_ASSERT_GE(t, pfd, 0);
  file = fget((unsigned int)pfd);
  KT_ASSERT_TRUE(t, file != nullptr);
  fc = fscontext_from_file(file);
  fput(file);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_RECONF_PARAMS);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, CMD_CREATE, 0, 0, 0), -EBUSY);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, SET_FLAG, u("ro"), 0, 0), 0);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, CMD_RECONFIGURE, 0, 0, 0), 0);
  KT_EXPECT_TRUE(t, sb_rdonly(m->mnt_sb));
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_AWAITING_RECONF);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, SET_FLAG, u("rw"), 0, 0), 0);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_RECONF_PARAMS);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, CMD_RECONFIGURE, 0, 0, 0), 0);
  KT_EXPECT_FALSE(t, sb_rdonly(m->mnt_sb));
  KT_EXPECT_EQ(t, ctl.reconfigures, 2);
  // A failed reconfiguration leaves a context that accepts nothing.
  ctl.reconfigure_error = -EIO;
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, CMD_RECONFIGURE, 0, 0, 0), -EIO);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_FAILED);
  ctl.reconfigure_error = 0;
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, SET_FLAG, u("ro"), 0, 0), -EBUSY);
  KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, pfd, CMD_RECONFIGURE, 0, 0, 0), -EBUSY);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, pfd), 0);
  // Without the capability.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  cred_test::make_unprivileged(plain, 1000);
  const struct cred *saved = override_creds(plain);
  KT_EXPECT_EQ(t, syscall(NR_FSOPEN, u("toyfs"), 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(NR_FSPICK, AT_FDCWD, a, 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(NR_FSMOUNT, 0, 0, 0), -EPERM);
  KT_EXPECT_EQ(t, syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x1), -EPERM);
  revert_creds(saved);
  cred_put(plain);
  KT_EXPECT_EQ(t, toyfs::umount(m, 0), 0);
}

void t_open_tree(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  unsigned long a = u("/a"), b = u("/b"), empty = u("");
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct dentry *sub = mkdir(m->mnt_root, "sub");
  KT_ASSERT_EQ(t, attach(m, s.root, s.a), 0);
  struct mount *child = toyfs::mount();
  KT_ASSERT_EQ(t, attach(child, m, sub), 0);
  KT_EXPECT_EQ(t, syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x8000), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x2), -EINVAL);
  // Without clone: a path-only file of the path itself.
  long fd = syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x80000);
  KT_ASSERT_GE(t, fd, 0);
  struct file *f = fget_raw((unsigned int)fd);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, f->f_path.mnt, m);
  KT_EXPECT_TRUE(t, f->f_mode & FM_PATH);
  KT_EXPECT_FALSE(t, f->f_mode & FM_NEED_UNMOUNT);
  fput(f);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  // A recursive clone: a detached copy of both, gone with the descriptor.
  int active = atomic_read(&child->mnt_sb->s_active);
  fd = syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x8001);
  KT_ASSERT_GE(t, fd, 0);
  f = fget_raw((unsigned int)fd);
  KT_ASSERT_TRUE(t, f != nullptr);
  struct mount *copy = f->f_path.mnt;
  KT_EXPECT_NE(t, copy, m);
  KT_EXPECT_TRUE(t, mount_ns_is_anon(copy->mnt_ns));
  KT_EXPECT_EQ(t, copy->mnt_ns->mounts, 2u);
  KT_EXPECT_TRUE(t, mount_hash_lookup_child(copy, sub) != nullptr);
  KT_EXPECT_EQ(t, atomic_read(&child->mnt_sb->s_active), active + 1);
  fput(f);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  let_releases_run();
  KT_EXPECT_EQ(t, atomic_read(&child->mnt_sb->s_active), active);
  // A plain clone moved in stays.
  fd = syscall(NR_OPEN_TREE, AT_FDCWD, a, 0x1);
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, syscall(NR_MOVE_MOUNT, fd, empty, AT_FDCWD, b, 0x4), 0);
  struct mount *moved = mount_hash_lookup_child(s.root, s.b);
  KT_ASSERT_TRUE(t, moved != nullptr);
  KT_EXPECT_EQ(t, moved->mnt_sb, m->mnt_sb);
  KT_EXPECT_TRUE(t, list_empty(&moved->mnt_children));
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  let_releases_run();
  KT_EXPECT_EQ(t, mount_hash_lookup_child(s.root, s.b), moved);
  // Unknown flags of the mount-moving call; an empty path without its flag.
  KT_EXPECT_EQ(t, syscall(NR_MOVE_MOUNT, AT_FDCWD, b, AT_FDCWD, a, 0x80), -EINVAL);
  KT_EXPECT_EQ(t, syscall(NR_MOVE_MOUNT, AT_FDCWD, empty, AT_FDCWD, a, 0), -ENOENT);
  KT_EXPECT_EQ(t, toyfs::umount(moved, 0), 0);
  KT_EXPECT_EQ(t, toyfs::umount(m, MNT_DETACH), 0);
}

// ---- a type with only the legacy entry --------------------------------------------------------

struct dentry *legacy_mount(struct fs_type *type, int flags, const char *source, void *data) {
  return (struct dentry *)ERR_PTR(-ENXIO);
}

struct fs_type legacy_type = {.name = "legacyfiles", .mount = legacy_mount};

void t_legacy_context_file(struct ktest *t) {
  stage s(t);
  KT_ASSERT_TRUE(t, s);
  auto &u = s;
  KT_ASSERT_EQ(t, register_filesystem(&legacy_type), 0);
  long fd = syscall(NR_FSOPEN, u("legacyfiles"), 0);
  KT_EXPECT_GE(t, fd, 0);
  if (fd >= 0) {
    unsigned long key = u("k"), val = u("v");
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_BINARY, key, val, 1), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_PATH, key, val, AT_FDCWD), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FD, key, 0, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_STRING, key, val, 0), 0);
    // The type's own failure leaves the context failed.
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, CMD_CREATE, 0, 0, 0), -ENXIO);
    KT_EXPECT_EQ(t, syscall(NR_FSCONFIG, fd, SET_FLAG, key, 0, 0), -EBUSY);
    KT_EXPECT_EQ(t, syscall(NR_CLOSE, fd), 0);
  }
  let_releases_run();
  KT_EXPECT_EQ(t, unregister_filesystem(&legacy_type), 0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_configure_rules),
    KTEST_CASE(t_message_reads),
    KTEST_CASE(t_create_and_mount),
    KTEST_CASE(t_open_tree),
    KTEST_CASE(t_legacy_context_file),
};

} // namespace

KTEST_SUITE(mount_files, cases);
