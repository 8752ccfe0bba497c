// f2fs inodes and names on the host-made volumes (snapshot disks): an encrypted symbolic link read
// back from disk is refused rather than followed, and the children made in a compressed directory
// carry compression fields that their next read accepts; the extended-attribute area of a file, in the
// inline part and the xattr node, read whole, filled to its end or damaged.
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

// Extended attributes of a new file: the area grows into an xattr node past the inline part and
// gives it back when it fits again. Without an xattr node the inline part is the whole area: an entry
// running past it is damage that nothing rewrites, and an area filled to its last byte ends in the zero
// bytes after it; listing shows an entry of the advise index under the advise name and its own.
void t_xattr_area(struct ktest *t) {
  rooted r;
  if (!r.enter(t, FX)) return;
  f2fs_instance *fs = F2FS_SB(r.m->mnt_sb);
  KT_ASSERT_EQ(t, mknod_at(AT_FDCWD, name_copy_from_kernel("/xattrs"), S_IFREG | 0644, 0), 0);
  struct path p;
  KT_ASSERT_EQ(t, kern_path("/xattrs", 0, &p), 0);
  struct inode *inode = d_inode(p.dentry);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 s = f2fs_inode_has_state(inode, FI_INLINE_XATTR) ? 4 * fi->i_inline_xattr_size : 0;
  static char buf[8192];
  bool ok = KT_EXPECT_EQ(t, s, 200u);
  // The 24-byte header, a 172-byte entry and the end word fill the inline part; a 176-byte entry does not.
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_set(inode, 1, "a", buf, 167, nullptr, 0), 0);
  ok &= KT_EXPECT_EQ(t, fi->xattr_nid, 0u);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_set(inode, 1, "a", buf, 168, nullptr, 0), 0);
  ok &= KT_EXPECT_NE(t, fi->xattr_nid, 0u);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "a", buf, sizeof(buf), nullptr), 168);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_set(inode, 1, "a", buf, 20, nullptr, 0), 0);
  ok &= KT_EXPECT_EQ(t, fi->xattr_nid, 0u);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "a", buf, sizeof(buf), nullptr), 20);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_set(inode, 1, "a", nullptr, 0, nullptr, 0), 0);
  if (!ok) ktest_note("growing into the xattr node and back (inline part %u bytes)", s);
  KT_ASSERT_EQ(t, s, 200u);
  struct page *ip = f2fs_read_node_page(fs, (u32)inode->i_ino);
  KT_ASSERT_TRUE(t, !IS_ERR(ip));
  get_page(ip);  // kept, unlocked, while the calls below read it
  f2fs_put_node_page(ip, true);
  u8 *area = (u8 *)f2fs_node_of(ip) + __builtin_offsetof(f2fs_disk_inode, nid) - s;
  static u8 saved[200];
  memcpy(saved, area, s);
  auto header = [&] {
    memset(area, 0, s);
    const u32 h[2] = {0xF2F52011, 1};
    memcpy(area, h, sizeof(h));
  };
  auto entry = [&](u32 at, u8 index, char name, u16 value_size) {
    area[at] = index;
    area[at + 1] = 1;
    memcpy(area + at + 2, &value_size, 2);
    area[at + 4] = (u8)name;
    memset(area + at + 5, 'v', min((u32)value_size, s - at - 5));
  };
  // An advise-index entry "z" (8 bytes), then user "b" filling the inline part to its last byte.
  header();
  entry(24, 7, 'z', 1);
  const u16 fill = (u16)(s - 32 - 5);
  entry(32, 1, 'b', fill);
  ok = KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "b", buf, sizeof(buf), nullptr), (int)fill);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "c", buf, sizeof(buf), nullptr), -ENODATA);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_list(p.dentry, buf, sizeof(buf)), (ssize_t)22) &&
        KT_EXPECT_TRUE(t, !memcmp(buf, "system.advisez\0user.b\0", 22));
  ok &= KT_EXPECT_FALSE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  if (!ok) ktest_note("an area filled to the end of the inline part");
  // With an xattr node the inline part answers first: an entry or the end word inside it decides
  // without reading the node (here one with no block, whose read fails).
  header();
  entry(24, 1, 'b', 3);
  fi->xattr_nid = fs->nm->nid_limit - 1;
  ok = KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "b", buf, sizeof(buf), nullptr), 3);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "c", buf, sizeof(buf), nullptr), -ENODATA);
  // An entry crossing the inline part's end needs the node: its read error is the answer.
  entry(24, 1, 'b', (u16)s);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "c", buf, sizeof(buf), nullptr), -ENOENT);
  fi->xattr_nid = 0;
  if (!ok) ktest_note("the inline part searched before the xattr node");
  // An entry whose value runs past the inline part: set, list and get report the damage.
  header();
  entry(24, 1, 'a', (u16)s);
  log.start();
  ok = KT_EXPECT_EQ(t, f2fs_xattr_set(inode, 1, "n", "v", 1, nullptr, 0), -EUCLEAN);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_list(p.dentry, buf, sizeof(buf)), (ssize_t)-EUCLEAN);
  ok &= KT_EXPECT_EQ(t, f2fs_xattr_get(inode, 1, "n", buf, sizeof(buf), nullptr), -EUCLEAN);
  log.stop();
  ok &= KT_EXPECT_TRUE(t, log.has("has corrupted xattr")) & KT_EXPECT_TRUE(t, f2fs_is_state(fs, SBI_NEED_FSCK));
  ok &= KT_EXPECT_EQ(t, fi->xattr_nid, 0u);
  if (!ok) ktest_note("an entry running past the inline part:\n%s", log.buf);
  // The inode block as it was, and no fsck asked of the volume for the made-up damage.
  memcpy(area, saved, s);
  put_page(ip);
  f2fs_clear_state(fs, SBI_NEED_FSCK);
  path_put(&p);
  KT_EXPECT_EQ(t, init_unlink("/xattrs"), 0);
  r.leave(FX);
}

const struct ktest_case f2fs_inode_cases[] = {
    KTEST_CASE(t_encrypted_link),
    KTEST_CASE(t_compressed_dir_children),
    KTEST_CASE(t_xattr_area),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_inode, f2fs_inode_cases);
KTEST_CONFIG(f2fs_inode, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on",
             "ata_generic.all_generic_ide=1");
