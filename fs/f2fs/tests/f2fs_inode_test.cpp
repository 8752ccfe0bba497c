// f2fs inodes and names on the host-made volumes (snapshot disks): an encrypted symbolic link read
// back from disk is refused rather than followed, and the children made in a compressed directory
// carry compression fields that their next read accepts.
#include "f2fs_volumes.h"
#include "nolvo/namei.h"
#include "nolvo/writeback.h"

namespace {

using namespace f2fs_volumes;

constexpr volume F0 = {"f0", 0}, FX = {"fx", 1};
constexpr u8 FADVISE_ENCRYPT = 0x04;

// The volume mounted read-write as the caller's root, until leave().
struct rooted {
  struct mount *m = nullptr;
  toyfs::scene scene;
  bool enter(struct ktest *t, const volume &v) {
    m = mount_volume(v, 0);
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) return false;
    return KT_EXPECT_TRUE(t, scene.enter(m));
  }
  void leave(const volume &v) {
    scene.leave();  // unmounts the tree
    init_unlink(node_name(v));
  }
};

// A link whose record carries the encryption advice gets the encrypted-link table at its next read:
// following it and reading its attributes fail with -95, a lockless walk is sent back with -10, and
// its ciphertext target is never handed out.
void t_encrypted_link(struct ktest *t) {
  rooted r;
  if (!r.enter(t, F0)) return;
  KT_ASSERT_EQ(t, init_symlink("plain-target", "/enc-link"), 0);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/enc-link", 0, &p), 0);
  struct inode *inode = d_inode(p.dentry);
  F2FS_I(inode)->advise |= FADVISE_ENCRYPT;
  f2fs_note_inode_dirty(inode, true);
  path_put(&p);
  KT_EXPECT_EQ(t, r.m->mnt_sb->s_op->sync_fs(r.m->mnt_sb, 1), 0);
  r.leave(F0);

  if (!r.enter(t, F0)) return;
  KT_ASSERT_EQ(t, kern_path("/enc-link", 0, &p), 0);
  inode = d_inode(p.dentry);
  KT_EXPECT_TRUE(t, S_ISLNK(inode->i_mode));
  struct link_done done = {};
  const char *body = inode->i_op->get_link(p.dentry, inode, &done);
  if (!KT_EXPECT_EQ(t, PTR_ERR(body), (long)-EOPNOTSUPP) && !IS_ERR(body)) ktest_note("target: %s", body);
  link_done_run(&done);
  body = inode->i_op->get_link(nullptr, inode, &done);
  KT_EXPECT_EQ(t, PTR_ERR(body), (long)-ECHILD);
  link_done_run(&done);
  struct stat_record st;
  KT_EXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), -EOPNOTSUPP);
  path_put(&p);
  struct path followed;
  KT_EXPECT_EQ(t, kern_path("/enc-link", LF_FOLLOW, &followed), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, init_unlink("/enc-link"), 0);
  r.leave(F0);
}

// With the compression feature, a file and a directory made in a compressed directory are compressed
// with the mount's algorithm and cluster size; their records pass the checks of a read from disk.
void t_compressed_dir_children(struct ktest *t) {
  rooted r;
  if (!r.enter(t, FX)) return;
  f2fs_instance *fs = F2FS_SB(r.m->mnt_sb);
  const u32 features = fs->super_record->features;
  fs->super_record->features |= FEAT_COMPRESSION;
  KT_ASSERT_EQ(t, init_mkdir("/cdir", 0755), 0);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/cdir", 0, &p), 0);
  F2FS_I(d_inode(p.dentry))->file_flags |= FILE_COMPRESSED_FL;
  path_put(&p);
  KT_EXPECT_EQ(t, mknod_at(AT_FDCWD, name_copy_from_kernel("/cdir/file"), S_IFREG | 0644, 0), 0);
  KT_EXPECT_EQ(t, init_mkdir("/cdir/sub", 0755), 0);
  KT_EXPECT_EQ(t, init_mknod("/cdir/fifo", S_IFIFO | 0644, 0), 0);
  static const struct {
    const char *path;
    bool compressed;
  } children[] = {{"/cdir/file", true}, {"/cdir/sub", true}, {"/cdir/fifo", false}};
  for (const auto &c : children) {
    if (!KT_EXPECT_EQ(t, kern_path(c.path, 0, &p), 0)) continue;
    struct inode *inode = d_inode(p.dentry);
    f2fs_mem_inode *fi = F2FS_I(inode);
    bool ok = KT_EXPECT_EQ(t, f2fs_inode_has_state(inode, FI_COMPRESSED_FILE), c.compressed) &&
              KT_EXPECT_EQ(t, (fi->file_flags & FILE_COMPRESSED_FL) != 0, c.compressed);
    if (c.compressed)
      ok &= KT_EXPECT_EQ(t, (u32)fi->compress_algorithm, fs->opts.compress_algorithm) &&
            KT_EXPECT_EQ(t, (u32)fi->log_cluster_size, fs->opts.compress_log_size) &&
            KT_EXPECT_EQ(t, fi->cluster_size, 1u << fs->opts.compress_log_size);
    // The record as the next mount reads it.
    KT_EXPECT_EQ(t, f2fs_write_inode_record(inode), 0);
    struct page *page = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (KT_EXPECT_FALSE(t, IS_ERR(page))) {
      log.start();
      ok &= KT_EXPECT_EQ(t, f2fs_sanity_check_inode(fs, f2fs_node_of(page)), 0);
      log.stop();
      f2fs_put_node_page(page, true);
    }
    if (!ok) ktest_note("%s:\n%s", c.path, log.buf);
    path_put(&p);
  }
  KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  KT_EXPECT_EQ(t, init_unlink("/cdir/file"), 0);
  KT_EXPECT_EQ(t, init_unlink("/cdir/fifo"), 0);
  KT_EXPECT_EQ(t, init_rmdir("/cdir/sub"), 0);
  KT_EXPECT_EQ(t, init_rmdir("/cdir"), 0);
  fs->super_record->features = features;
  r.leave(FX);
}

const struct ktest_case f2fs_inode_cases[] = {
    KTEST_CASE(t_encrypted_link),
    KTEST_CASE(t_compressed_dir_children),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_inode, f2fs_inode_cases);
KTEST_CONFIG(f2fs_inode, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on",
             "ata_generic.all_generic_ide=1");
