// Helpers of the ext4 suites that run on the host-made block-map image
// (maps.img of tools/make-ext4-images.py) on the first IDE disk.
#pragma once

#include "../ext4.h"
#include "nolvo/buffer_head.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"

namespace ext4_image {

// An open file on the inode; the caller keeps its own reference.
inline struct file *open_inode(struct ktest *t, struct mount *m, struct inode *inode, unsigned int flags) {
  inode_ref_get(inode);  // d_obtain_alias takes this one over
  struct dentry *d = d_obtain_alias(inode);
  if (!KT_EXPECT_FALSE(t, IS_ERR(d))) return nullptr;
  struct path path = {m, d};
  struct file *f = dentry_open(&path, flags, current_cred());
  dput(d);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

// Mounts IDE disk `disk` (0: sda) through a device node of the name given,
// with the mount flags and options given (copied: mounting may cut them
// up); null, with the failure reported, when it does not mount.
inline struct mount *mount_node(struct ktest *t, const char *name, unsigned int disk, unsigned long flags,
                                const char *options) {
  static char node[16], opts[64];
  snprintf(node, sizeof(node), "%s", name);
  snprintf(opts, sizeof(opts), "%s", options ? options : "");
  struct fs_type *type = get_fs_type("ext4");
  if (!KT_EXPECT_TRUE(t, type != nullptr)) return nullptr;
  init_unlink(node);
  if (!KT_EXPECT_EQ(t, init_mknod(node, S_IFBLK | 0600, MKDEV(8, 16 * disk)), 0)) return nullptr;
  struct mount *m = nullptr;
  // The IDE disks may still be probing when the suite starts.
  for (int tries = 0; tries < 100; tries++) {
    m = vfs_kern_mount(type, flags, node, opts);
    if (!IS_ERR(m)) break;
    msleep(100);
  }
  if (!KT_EXPECT_FALSE(t, IS_ERR(m))) return nullptr;
  return m;
}

inline void unmount_node(struct mount *m, const char *name) {
  mntput(m);
  toyfs::let_releases_run();
  init_unlink(name);
}

// Every report of a case must reach the log.
inline void reports_unlimited(struct mount *m) { EXT4_SB(m->mnt_sb)->s_error_ratelimit.interval = 0; }

// Mounts IDE disk `disk` writable under the device node `prefix` followed by
// the disk number, with every report reaching the log; unmount_disk undoes it.
inline struct mount *mount_disk_rw(struct ktest *t, const char *prefix, unsigned int disk, const char *options = "") {
  char node[16];
  snprintf(node, sizeof(node), "%s%u", prefix, disk);
  struct mount *m = mount_node(t, node, disk, 0, options);
  if (m) reports_unlimited(m);
  return m;
}

inline void unmount_disk(struct mount *m, const char *prefix, unsigned int disk) {
  char node[16];
  snprintf(node, sizeof(node), "%s%u", prefix, disk);
  unmount_node(m, node);
}

// Mounts IDE disk `disk` (0: sda) read-only.
inline struct mount *mount_maps(struct ktest *t, unsigned int disk = 0) {
  struct mount *m = mount_node(t, disk ? "e4maps1" : "e4maps", disk, SB_RDONLY, "");
  if (m) reports_unlimited(m);
  return m;
}

inline void unmount_maps(struct mount *m, unsigned int disk = 0) { unmount_node(m, disk ? "e4maps1" : "e4maps"); }

// The inode of a name in the (linear, one-block) root directory.
inline struct inode *file_inode_named(struct ktest *t, struct super_block *sb, const char *name) {
  struct inode *root = ext4_iget(sb, EXT4_ROOT_INO, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(root))) return nullptr;
  struct buffer_head *bh = ext4_bread(nullptr, root, 0, 0);
  unsigned long ino = 0;
  if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) {
    size_t len = strlen(name);
    for (u32 off = 0; off + 8 <= sb->s_blocksize;) {
      const u8 *de = (const u8 *)bh->b_bytes + off;
      u32 inum;
      u16 rec_len;
      memcpy(&inum, de, 4);
      memcpy(&rec_len, de + 4, 2);
      if (rec_len < 8) break;
      if (inum && de[6] == len && !memcmp(de + 8, name, len)) ino = inum;
      off += rec_len;
    }
    brelse(bh);
  }
  iput(root);
  if (!KT_EXPECT_NE(t, ino, 0ul)) return nullptr;
  struct inode *inode = ext4_iget(sb, ino, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(inode))) return nullptr;
  return inode;
}

// Whether disk block `pblk` holds logical block `lblk`'s numbered contents.
inline bool block_says(struct super_block *sb, u64 pblk, u32 lblk) {
  struct buffer_head *bh = sb_bread(sb, pblk);
  if (!bh) return false;
  char want[16];
  snprintf(want, sizeof(want), "blk %08u ", lblk);
  bool ok = !memcmp(bh->b_bytes, want, 13) && !memcmp(bh->b_bytes + 13, want, 13);
  brelse(bh);
  return ok;
}

}  // namespace ext4_image
