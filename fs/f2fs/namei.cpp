// f2fs name lookup: a directory entry found by name and its inode attached to the dentry, with the
// missing dots of an older directory noted.
#include "dir.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"

namespace {

// Smallest form: missing "." and ".." are only reported; re-creating them needs directory adds,
// which come with the write side (read-write mounts are refused until then).
void recover_dots(struct inode *dir, struct inode *parent) {
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  f2fs_sb_printk(fs, KERN_INFO "skip recovering inline_dots inode (ino:%lu, pino:%u) in readonly mountpoint",
                 dir->i_ino, (u32)parent->i_ino);
}

}  // namespace

struct dentry *f2fs_lookup_name(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  (void)flags;
  f2fs_instance *fs = F2FS_SB(dir->i_sb);
  if (dentry->d_name.len > F2FS_NAME_LEN) return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
  f2fs_name_key key;
  int err = f2fs_name_key_from_dentry(dir, dentry, &key);
  if (err == -ENOENT) return d_splice_alias(nullptr, dentry);
  if (err) return (struct dentry *)ERR_PTR(err);
  struct page *page;
  f2fs_disk_dirent *de = f2fs_dir_lookup(dir, &key, &page);
  f2fs_name_key_release(&key);
  if (!de) {
    if (IS_ERR(page)) return ERR_CAST<struct dentry>(page);
    return d_splice_alias(nullptr, dentry);
  }
  const u32 ino = de->ino;
  f2fs_dir_put_page(page);
  struct inode *inode = f2fs_get_inode(dir->i_sb, ino);
  if (IS_ERR(inode)) return ERR_CAST<struct dentry>(inode);
  if (dir->i_ino == fs->root_ino && f2fs_inode_has_state(dir, FI_INLINE_DOTS)) recover_dots(dir, dir);
  if (f2fs_inode_has_state(inode, FI_INLINE_DOTS)) recover_dots(inode, dir);
  return d_splice_alias(inode, dentry);
}
