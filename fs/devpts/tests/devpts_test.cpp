// Devpts: option texts and their display, a mounted instance's root and
// "ptmx" nodes, the index allocator against the instance's and the global
// limits, slave nodes with their private data, and remounts.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/devpts_fs.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

void t_options(struct ktest *t) {
  struct option_case {
    const char *text;
    int result;
    const char *shown;
  };
  static const option_case cases[] = {
      {"", 0, ",mode=600,ptmxmode=000"},
      {"uid=5,gid=7,mode=620,ptmxmode=666,max=10", 0, ",uid=5,gid=7,mode=620,ptmxmode=666,max=10"},
      {"mode=17777", 0, ",mode=7777,ptmxmode=000"},
      {",,newinstance,,", 0, ",mode=600,ptmxmode=000"},
      {"max=1048576", 0, ",mode=600,ptmxmode=000"},
      {"max=1048577", -EINVAL, nullptr},
      {"max=-1", -EINVAL, nullptr},
      {"uid=x", -EINVAL, nullptr},
      {"mode=", -EINVAL, nullptr},
      {"mode=8", -EINVAL, nullptr},
      {"bogus", -EINVAL, nullptr},
  };
  for (const option_case &c : cases) {
    char text[64];
    strscpy(text, c.text, sizeof(text));
    struct devpts_options opts = {};
    KT_EXPECT_EQ(t, devpts_parse_options(text, true, &opts), c.result);
    if (!c.shown) continue;
    char shown[96];
    ktest_seq_show(shown, sizeof(shown), [&](struct seq_file *m) { devpts_show_options_of(m, &opts); });
    KT_EXPECT_STREQ(t, shown, c.shown);
    KT_EXPECT_TRUE(t, opts.reserve);  // kernel mounts are in the initial mount namespace
  }
}

// A devpts instance mounted with the option text, gone at the end of the case.
struct devpts_mount {
  struct mount *mnt;
  struct file *file = nullptr;
  explicit devpts_mount(const char *options) {
    char buf[64];
    strscpy(buf, options, sizeof(buf));
    mnt = vfs_kern_mount(&devpts_fs_type, 0, "devpts", buf);
    if (IS_ERR(mnt)) return;
    file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
    if (file) file->f_path = {mnt, mnt->mnt_root};
  }
  ~devpts_mount() {
    kfree(file);
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  explicit operator bool() const { return !IS_ERR(mnt) && file; }
  struct inode *child(const char *name) {
    inode_lock(mnt->mnt_root->d_inode);  // the lookup's rule: the directory is locked
    struct dentry *d = try_lookup_one_len(name, mnt->mnt_root, (int)strlen(name));
    inode_unlock(mnt->mnt_root->d_inode);
    if (IS_ERR_OR_NULL(d)) return nullptr;
    struct inode *inode = d->d_inode;
    dput(d);
    return inode;
  }
};

void t_instance_nodes(struct ktest *t) {
  devpts_mount m("ptmxmode=666");
  KT_ASSERT_TRUE(t, m);
  struct super_block *sb = m.mnt->mnt_sb;
  KT_EXPECT_EQ(t, sb->s_magic, 0x1cd1u);
  KT_EXPECT_EQ(t, sb->s_blocksize, 1024ul);
  struct inode *root = m.mnt->mnt_root->d_inode;
  KT_EXPECT_EQ(t, root->i_ino, 1ul);
  KT_EXPECT_EQ(t, root->i_mode, 040755);
  KT_EXPECT_EQ(t, root->i_nlink, 2u);
  struct inode *ptmx = m.child("ptmx");
  KT_ASSERT_TRUE(t, ptmx != nullptr);
  KT_EXPECT_EQ(t, ptmx->i_ino, 2ul);
  KT_EXPECT_EQ(t, ptmx->i_mode, 020666);
  KT_EXPECT_EQ(t, ptmx->i_rdev, MKDEV(5, 2));
  // A remount sets the "ptmx" mode whatever else it says.
  char text[] = "ptmxmode=640,bogus";
  int flags = 0;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, text), -EINVAL);
  KT_EXPECT_EQ(t, ptmx->i_mode, 020640);
}

void t_indexes_and_slave_nodes(struct ktest *t) {
  devpts_mount m("max=2,mode=620");
  KT_ASSERT_TRUE(t, m);
  struct devpts_instance *fsi = devpts_acquire(m.file);
  KT_ASSERT_TRUE(t, !IS_ERR(fsi));
  int count = pty_count;
  KT_EXPECT_EQ(t, devpts_new_index(fsi), 0);
  KT_EXPECT_EQ(t, devpts_new_index(fsi), 1);
  KT_EXPECT_EQ(t, devpts_new_index(fsi), -ENOSPC);  // the instance's max
  KT_EXPECT_EQ(t, pty_count, count + 2);
  devpts_kill_index(fsi, 0);
  // The global limit: the new count must stay below kernel.pty.max.
  int limit = pty_limit;
  pty_limit = pty_count + 1;
  KT_EXPECT_EQ(t, devpts_new_index(fsi), -ENOSPC);
  pty_limit = pty_count + 2;
  KT_EXPECT_EQ(t, devpts_new_index(fsi), 0);
  pty_limit = limit;

  static int slave_data;
  struct dentry *d = devpts_pty_new(fsi, 1, &slave_data);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_STREQ(t, (const char *)d->d_name.name, "1");
  KT_EXPECT_EQ(t, d->d_inode->i_ino, 4ul);
  KT_EXPECT_EQ(t, d->d_inode->i_mode, 020620);
  KT_EXPECT_EQ(t, d->d_inode->i_rdev, MKDEV(136, 1));
  KT_EXPECT_TRUE(t, devpts_get_priv(d) == &slave_data);
  KT_EXPECT_TRUE(t, m.child("1") != nullptr);
  devpts_pty_kill(d);
  KT_EXPECT_TRUE(t, m.child("1") == nullptr);
  devpts_kill_index(fsi, 0);
  devpts_kill_index(fsi, 1);
  KT_EXPECT_EQ(t, pty_count, count);
  devpts_release(fsi);
}

// The instance's max bounds its indexes: max=0 hands out none, max=1 only index 0.
void t_index_range_of_max(struct ktest *t) {
  struct max_case {
    const char *options;
    int first, second;
  };
  static const max_case cases[] = {
      {"max=0", -ENOSPC, -ENOSPC},
      {"max=1", 0, -ENOSPC},
  };
  for (const max_case &c : cases) {
    devpts_mount m(c.options);
    KT_ASSERT_TRUE(t, m);
    struct devpts_instance *fsi = devpts_acquire(m.file);
    KT_ASSERT_TRUE(t, !IS_ERR(fsi));
    int count = pty_count;
    int first = devpts_new_index(fsi), second = devpts_new_index(fsi);
    KT_EXPECT_EQ(t, first, c.first);
    KT_EXPECT_EQ(t, second, c.second);
    if (first >= 0) devpts_kill_index(fsi, first);
    if (second >= 0) devpts_kill_index(fsi, second);
    KT_EXPECT_EQ(t, pty_count, count);  // a refused index leaves the global count as it was
    devpts_release(fsi);
  }
}

const struct ktest_case devpts_cases[] = {
    KTEST_CASE(t_options),
    KTEST_CASE(t_instance_nodes),
    KTEST_CASE(t_indexes_and_slave_nodes),
    KTEST_CASE(t_index_range_of_max),
};

} // namespace

KTEST_SUITE(devpts, devpts_cases);
