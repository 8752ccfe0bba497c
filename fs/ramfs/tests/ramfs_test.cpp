// Ramfs: the root mode option and its display, unknown options, the link
// counts of new directories, and symbolic-link pages.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/ramfs.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "../../kernfs/tests/kernfs_fixture.h"

namespace {

namespace kf = kernfs_fixture;

// Mounts a fresh ramfs for each check and inspects the result both through the VFS structures and
// through the page cache. ramfs_mount takes at most one option, a null key meaning none, and
// reports failure both in *err and as an error pointer; the context is released on either path.
// Tests create entries with make, which runs one of the do_ callbacks under the parent's lock, and
// finish by unmounting.
struct mount *ramfs_mount(const char *key, const char *value, int *err) {
  struct fs_context *fc = fs_context_for_mount(&ramfs_fs_type, 0);
  if (IS_ERR(fc)) {
    *err = (int)PTR_ERR(fc);
    return (struct mount *)fc;
  }
  int ret = key ? vfs_parse_fs_string(fc, key, value, strlen(value)) : 0;
  struct mount *mnt = ret ? (struct mount *)ERR_PTR(ret) : fc_mount(fc);
  put_fs_context(fc);
  *err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
  return mnt;
}

void t_mode_option(struct ktest *t) {
  struct mode_case {
    const char *key, *value;
    unsigned int root_mode;
    const char *shown;
  };
  // Root modes include the directory type: "700" is read as octal and gives 040000 | 0700 =
  // 040700. An empty last column means the mode is the default and must not be shown.
  const mode_case cases[] = {
      {"mode", "700", 040700, ",mode=700"},
      {"mode", "755", 040755, ""},
      {"mode", "1777", 041777, ",mode=1777"},
      {"size", "1M", 040755, ""},  // not ramfs's: accepted and ignored
      {nullptr, nullptr, 040755, ""},
  };
  for (const mode_case &c : cases) {
    int err = 0;
    struct mount *mnt = ramfs_mount(c.key, c.value, &err);
    if (err) {
      KT_FAIL(t, "%s=%s: %d", c.key, c.value, err);
      // mnt is an error pointer here and must not be dereferenced or unmounted.
      continue;
    }
    KT_EXPECT_EQ(t, (unsigned int)mnt->mnt_root->d_inode->i_mode, c.root_mode);
    KT_EXPECT_EQ(t, mnt->mnt_sb->s_magic, RAMFS_MAGIC);
    char buf[32];
    // A hand-made seq_file over a local buffer lets show_options be called directly, without
    // opening a mount listing.
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
    // Ends the text at the bytes written; the longest expected, ",mode=1777", takes 10 of the 32.
    buf[m.count] = 0;
    KT_EXPECT_STREQ(t, buf, c.shown);
    kf::unmount(mnt);
  }
}

// Returns the dentry with a reference the caller must dput, or an error pointer. The directory
// stays locked from lookup to creation, so no other task can add the name in between.
struct dentry *make(struct dentry *parent, const char *name, int (*op)(struct inode *, struct dentry *, void *),
                    void *arg) {
  struct inode *dir = parent->d_inode;
  inode_lock(dir);
  struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
  if (!IS_ERR(d)) {
    int err = op(dir, d, arg);
    if (err) {
      // The lookup reference is dropped here, as the caller receives only the error.
      dput(d);
      d = (struct dentry *)ERR_PTR(err);
    }
  }
  inode_unlock(dir);
  return d;
}
// Passes permission bits alone; the 040755 expected in t_nodes shows that mkdir adds the type.
int do_mkdir(struct inode *dir, struct dentry *d, void *) { return dir->i_op->mkdir(dir, d, 0755); }
int do_symlink(struct inode *dir, struct dentry *d, void *target) {
  return dir->i_op->symlink(dir, d, (const char *)target);
}

void t_nodes(struct ktest *t) {
  int err = 0;
  struct mount *mnt = ramfs_mount(nullptr, nullptr, &err);
  KT_ASSERT_EQ(t, err, 0);
  struct dentry *root = mnt->mnt_root;
  KT_EXPECT_EQ(t, root->d_inode->i_nlink, 2u);
  struct dentry *sub = make(root, "sub", do_mkdir, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(sub));
  KT_EXPECT_EQ(t, sub->d_inode->i_nlink, 2u);
  // One more than before, for the ".." of "sub".
  KT_EXPECT_EQ(t, root->d_inode->i_nlink, 3u);
  KT_EXPECT_EQ(t, (unsigned int)sub->d_inode->i_mode, 040755u);
  dput(sub);
  // An array rather than a pointer, so sizeof counts the text and its zero: 15 + 1 = 16.
  char target[] = "some/where/else";
  struct dentry *link = make(root, "link", do_symlink, target);
  KT_ASSERT_TRUE(t, !IS_ERR(link));
  struct inode *li = link->d_inode;
  // The size leaves out the zero: 15, although 16 bytes are stored.
  KT_EXPECT_EQ(t, li->i_size, (loff_t)sizeof(target) - 1);
  // The page holds the text and its terminating zero.
  struct page *page = find_get_page(li->i_mapping, 0);
  KT_ASSERT_TRUE(t, page);
  const char *text = (const char *)kmap(page);
  KT_EXPECT_EQ(t, memcmp(text, target, sizeof(target)), 0);
  kunmap(page);
  put_page(page);
  // Gives up only this test's reference; the entry stays pinned, so the lookup by name below still
  // finds it.
  dput(link);
  char body[32];
  KT_EXPECT_EQ(t, kf::link_body(mnt, "link", body, sizeof(body)), 15);
  KT_EXPECT_STREQ(t, body, target);
  kf::unmount(mnt);
}

int do_create(struct inode *dir, struct dentry *d, void *) { return dir->i_op->create(dir, d, 0644, false); }

// File pages may come from high memory (see the "1G" set-up): written and
// read back through the page cache, with one page checked where it lives.
void t_file_pages(struct ktest *t) {
  int err = 0;
  struct mount *mnt = ramfs_mount(nullptr, nullptr, &err);
  KT_ASSERT_EQ(t, err, 0);
  struct dentry *d = make(mnt->mnt_root, "data", do_create, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  dput(d);
  struct file *f = kf::open(mnt, "data", O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  // Three full pages and 100 bytes of a fourth, 12388 in all, so the copy crosses page boundaries
  // and ends inside a page. Static, as this is too large for a kernel stack.
  static char buf[3 * 4096 + 100];
  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = (char)(i * 7 + 3);
  KT_EXPECT_EQ(t, kf::write_at(f, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
  static char back[sizeof(buf)];
  KT_EXPECT_EQ(t, kf::read_at(f, back, sizeof(back), 0), (ssize_t)sizeof(back));
  KT_EXPECT_EQ(t, memcmp(buf, back, sizeof(buf)), 0);
  // Index 1 covers file bytes 4096 to 8191, hence the comparison with buf + 4096. The lookup takes
  // a page reference, returned by put_page after the kunmap.
  struct page *page = find_get_page(file_inode(f)->i_mapping, 1);
  KT_ASSERT_TRUE(t, page);
  const char *p = (const char *)kmap(page);
  KT_EXPECT_EQ(t, memcmp(p, buf + 4096, 4096), 0);
  kunmap(page);
  put_page(page);
  // Closed before the unmount, because an open file holds a reference to its mount.
  kf::close(f);
  kf::unmount(mnt);
}

const struct ktest_case cases[] = {KTEST_CASE(t_mode_option), KTEST_CASE(t_nodes), KTEST_CASE(t_file_pages)};

} // namespace

KTEST_SUITE(ramfs, cases);
KTEST_CONFIG(ramfs, "1G", "-m 1G", "");
