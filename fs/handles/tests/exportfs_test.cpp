// Export-layer tests on a kernfs tree that offers handles: the generic
// encoder's lengths and types, a directory decoded while no dentry of it
// or its parents is cached (reconnected through get_parent and the name
// search), and the decoder's -ESTALE for a handle nothing answers.
#include "../../kernfs/tests/kernfs_fixture.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs.h"
#include "nolvo/kernfs.h"
#include "nolvo/ktest.h"
#include "nolvo/libfs.h"
#include "nolvo/string.h"

using namespace kernfs_fixture;

namespace {

int accept_all(void *context, struct dentry *dentry) {
  ++*(int *)context;
  return 1;
}

void t_generic_encoder(struct ktest *t) {
  struct inode inode = {};
  struct inode parent = {};
  inode.i_ino = 7;
  inode.i_generation = 9;
  parent.i_ino = 3;
  parent.i_generation = 4;
  u32 fh[4] = {};
  int len = 0;
  KT_EXPECT_EQ(t, exportfs_encode_inode_fh(&inode, fh, &len, nullptr), FILEID_INVALID);
  KT_EXPECT_EQ(t, len, 2);  // 8 bytes
  len = 3;
  KT_EXPECT_EQ(t, exportfs_encode_inode_fh(&inode, fh, &len, &parent), FILEID_INVALID);
  KT_EXPECT_EQ(t, len, 4);
  KT_EXPECT_EQ(t, exportfs_encode_inode_fh(&inode, fh, &len, &parent), 2);
  KT_EXPECT_TRUE(t, fh[0] == 7 && fh[1] == 9 && fh[2] == 3 && fh[3] == 4);
  len = 2;
  KT_EXPECT_EQ(t, exportfs_encode_inode_fh(&inode, fh, &len, nullptr), 1);
}

void t_directory_reconnected(struct ktest *t) {
  struct kernfs_tree *tree = kernfs_tree_create(nullptr, KERNFS_TREE_EXPORT_HANDLES, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(tree));
  struct kernfs_node *a = mkdir(tree->root_node, "a");
  struct kernfs_node *b = mkdir(a, "bee");
  struct kernfs_node *c = mkdir(b, "sea");
  struct mount *mnt = mount_tree(tree);
  KT_ASSERT_TRUE(t, !IS_ERR(c) && !IS_ERR(mnt));
  // Nothing below the root has been looked up: the decoder starts from a disconnected dentry.
  struct fid fid = {};
  fid.raw[0] = (u32)c->node_id;
  fid.raw[1] = (u32)(c->node_id >> 32);
  int seen = 0;
  struct dentry *d = exportfs_decode_fh(mnt, &fid, 2, FILEID_KERNFS, accept_all, &seen);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(d));
  KT_EXPECT_EQ(t, seen, 1);
  KT_EXPECT_TRUE(t, !(d->d_flags & DF_DISCONNECTED));
  KT_EXPECT_TRUE(t, !strcmp((const char *)d->d_name.name, "sea"));
  KT_EXPECT_TRUE(t, !strcmp((const char *)d->d_parent->d_name.name, "bee"));
  KT_EXPECT_TRUE(t, !strcmp((const char *)d->d_parent->d_parent->d_name.name, "a"));
  KT_EXPECT_TRUE(t, d->d_parent->d_parent->d_parent == mnt->mnt_root);
  dput(d);
  // A node that is gone: stale.
  fid.raw[1] += 1;
  KT_EXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(mnt, &fid, 2, FILEID_KERNFS, accept_all, &seen)), -ESTALE);
  unmount(mnt);
  kernfs_tree_destroy(tree);
}

}  // namespace

static const struct ktest_case exportfs_cases[] = {
    KTEST_CASE(t_generic_encoder),
    KTEST_CASE(t_directory_reconnected),
};
KTEST_SUITE(exportfs, exportfs_cases);
