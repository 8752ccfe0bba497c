// Helpers of the f2fs suites that mount the volumes of tools/make-f2fs-images.py on the IDE disks:
// the disks told apart, the host's index of what its tools read, mounts through the VFS and block
// writes on the snapshot disks.
#pragma once

#include "../f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/vmalloc.h"
#include "../../tests/toyfs.h"
#include "../../../block/tests/test_disk.h"

namespace f2fs_volumes {

struct volume {
  const char *name;  // "f0" or "fx"
  unsigned int disk;
};

struct fixture {
  bool found;
  char index[4 * BLKSIZE + 1];
  volume vols[2];
  volume big;  // 256 MiB: large, sparse, inline and special files, 20 000 names
};
inline fixture fx;

inline ktest_capture_buffer<16384> log;

inline bool read_block(struct bdev *bdev, u32 n, void *out) {
  struct buffer_head *bh = __bread_gfp(bdev, n, BLKSIZE, 0);
  if (!bh) return false;
  memcpy(out, bh->b_bytes, BLKSIZE);
  brelse(bh);
  return true;
}

// The disks told apart by their contents, and the index of what the host's tools read.
inline bool setup(struct ktest *t) {
  if (fx.found) return true;
  static u8 blk[BLKSIZE];
  for (unsigned int i = 0; i < 4; i++) {
    struct bdev *b = nullptr;
    for (int tries = 0; tries < 100; tries++) {
      b = blkdev_get_by_dev(MKDEV(8, 16 * i), BDEV_MODE_READ, nullptr);
      if (!IS_ERR(b)) break;
      msleep(100);
    }
    if (!KT_EXPECT_FALSE(t, IS_ERR(b))) return false;
    bool ok = read_block(b, 0, blk);
    if (ok && !memcmp(blk, "f2fs-cases\n", 11)) {
      for (u32 k = 0; k < 4; k++) read_block(b, k, fx.index + k * BLKSIZE);
    } else if (ok) {
      const f2fs_disk_super *sb = (const f2fs_disk_super *)(blk + SUPER_OFFSET);
      if (sb->block_count == 65536)
        fx.big = {"big", i};
      else
        fx.vols[sb->features ? 1 : 0] = {sb->features ? "fx" : "f0", i};
    }
    blkdev_put(b, BDEV_MODE_READ);
    if (!KT_EXPECT_TRUE(t, ok)) return false;
  }
  fx.found = KT_EXPECT_TRUE(t, fx.index[0] && fx.vols[0].name && fx.vols[1].name && fx.big.name);
  return fx.found;
}

inline bool expected(const char *base, const char *key, u64 *value) {
  char pat[64];
  snprintf(pat, sizeof(pat), "\nexpect %s %s ", base, key);
  const char *p = strstr(fx.index, pat);
  if (!p) return false;
  *value = simple_strtoull(p + strlen(pat), nullptr, 10);
  return true;
}

// The node id of the first regular file of `size` bytes dump.f2fs -i listed on the base.
inline u32 inode_of_size(const char *base, u64 size) {
  char pat[16];
  snprintf(pat, sizeof(pat), "\ninode %s ", base);
  for (const char *p = fx.index; (p = strstr(p, pat)); p++) {
    const char *q = p + strlen(pat);
    char *end;
    u32 nid = (u32)simple_strtoul(q, &end, 10);
    u32 mode = (u32)simple_strtoul(end + 1, &end, 10);
    u64 sz = simple_strtoull(end + 1, &end, 10);
    if ((mode & 0170000) == 0100000 && sz == size) return nid;
  }
  return 0;
}

inline const char *node_name(const volume &v) {
  static const char *const names[] = {"f2fsd0", "f2fsd1", "f2fsd2", "f2fsd3"};
  return names[v.disk & 3];
}

// "file big NAME NID SIZE" of the index: the node id (0 when absent) and the size.
inline u32 named_file(const char *name, u64 *size = nullptr) {
  char pat[64];
  snprintf(pat, sizeof(pat), "\nfile big %s ", name);
  const char *p = strstr(fx.index, pat);
  if (!p) return 0;
  char *end;
  u32 nid = (u32)simple_strtoul(p + strlen(pat), &end, 10);
  if (size) *size = simple_strtoull(end + 1, nullptr, 10);
  return nid;
}

// Mounts the volume with the flags; the mount or an error pointer.
inline struct mount *mount_volume(const volume &v, int flags, const char *options = "") {
  struct fs_type *type = get_fs_type("f2fs");
  if (!type) return (struct mount *)ERR_PTR(-ENODEV);
  init_unlink(node_name(v));
  int err = init_mknod(node_name(v), S_IFBLK | 0600, MKDEV(8, 16 * v.disk));
  if (err) return (struct mount *)ERR_PTR(err);
  return vfs_kern_mount(type, flags, node_name(v), (void *)options);
}

inline void unmount_volume(const volume &v, struct mount *m) {
  mntput(m);
  toyfs::let_releases_run();
  init_unlink(node_name(v));
}

inline struct file *open_inode(struct ktest *t, struct mount *m, struct inode *inode) {
  struct dentry *d = d_obtain_alias(inode);  // takes the caller's reference over
  if (!KT_EXPECT_FALSE(t, IS_ERR(d))) return nullptr;
  struct path path = {m, d};
  struct file *f = dentry_open(&path, O_RDONLY, current_cred());
  dput(d);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

// The bytes the host's script wrote into each file.
inline u8 boot_log_byte(u64 off) { return (u8)((off * 7 + 3) & 0xFF); }
inline u8 blocks_byte(u64 off) {
  const u32 in_block = (u32)(off % BLKSIZE);
  if (in_block >= 8) return 0x5a;
  const u32 words[2] = {0x4b425654, (u32)(off / BLKSIZE)};
  return ((const u8 *)words)[in_block];
}
inline u8 routes_byte(u64 off) {
  static char text[8192];
  static size_t len;
  if (!len)
    for (int i = 0; i < 200; i++)
      len += snprintf(text + len, sizeof(text) - len, "route 10.%d.0.0/16 via 192.0.2.%d\n", i, i % 250 + 1);
  return off < len ? (u8)text[off] : 0;
}

// ---- damaged volumes --------------------------------------------------------------------------------------

inline struct bdev *open_rw(const volume &v) {
  return blkdev_get_by_dev(MKDEV(8, 16 * v.disk), BDEV_MODE_READ | BDEV_MODE_WRITE, nullptr);
}

// Writes one block of the (snapshot) disk; its old contents into `old` when given.
inline bool put_block(struct bdev *b, u32 n, const void *data, void *old = nullptr) {
  struct buffer_head *bh = __bread_gfp(b, n, BLKSIZE, 0);
  if (!bh) return false;
  if (old) memcpy(old, bh->b_bytes, BLKSIZE);
  memcpy(bh->b_bytes, data, BLKSIZE);
  mark_buffer_dirty(bh);
  int err = sync_dirty_buffer(bh);
  brelse(bh);
  return err == 0;
}

}  // namespace f2fs_volumes
