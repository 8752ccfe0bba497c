// f2fs mounted through the VFS on the volumes the host's mkfs.f2fs and
// sload.f2fs made (tools/make-f2fs-images.py): a read-only mount prints the
// checkpoint version dump.f2fs read, statfs reports dump's counts, regular
// files read byte for byte through the page cache (readpage and readahead
// over the node tree and the extent cache, past the end of file as
// zeroes), the block map's runs and holes, and read-write mounts and
// remounts are refused with -30.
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

namespace {

struct volume {
  const char *name;  // "f0" or "fx"
  unsigned int disk;
};

struct fixture {
  bool found;
  char index[4 * BLKSIZE + 1];
  volume vols[2];
};
fixture fx;

ktest_capture_buffer<16384> log;

bool read_block(struct bdev *bdev, u32 n, void *out) {
  struct buffer_head *bh = __bread_gfp(bdev, n, BLKSIZE, 0);
  if (!bh) return false;
  memcpy(out, bh->b_bytes, BLKSIZE);
  brelse(bh);
  return true;
}

// The disks told apart by their contents, and the index of what the host's tools read.
bool setup(struct ktest *t) {
  if (fx.found) return true;
  static u8 blk[BLKSIZE];
  for (unsigned int i = 0; i < 3; i++) {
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
      fx.vols[sb->features ? 1 : 0] = {sb->features ? "fx" : "f0", i};
    }
    blkdev_put(b, BDEV_MODE_READ);
    if (!KT_EXPECT_TRUE(t, ok)) return false;
  }
  fx.found = KT_EXPECT_TRUE(t, fx.index[0] && fx.vols[0].name && fx.vols[1].name);
  return fx.found;
}

bool expected(const char *base, const char *key, u64 *value) {
  char pat[64];
  snprintf(pat, sizeof(pat), "\nexpect %s %s ", base, key);
  const char *p = strstr(fx.index, pat);
  if (!p) return false;
  *value = simple_strtoull(p + strlen(pat), nullptr, 10);
  return true;
}

// The node id of the first regular file of `size` bytes dump.f2fs -i listed on the base.
u32 inode_of_size(const char *base, u64 size) {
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

const char *node_name(const volume &v) { return v.disk == 0 ? "f2fsd0" : v.disk == 1 ? "f2fsd1" : "f2fsd2"; }

// Mounts the volume with the flags; the mount or an error pointer.
struct mount *mount_volume(const volume &v, int flags, const char *options = "") {
  struct fs_type *type = get_fs_type("f2fs");
  if (!type) return (struct mount *)ERR_PTR(-ENODEV);
  init_unlink(node_name(v));
  int err = init_mknod(node_name(v), S_IFBLK | 0600, MKDEV(8, 16 * v.disk));
  if (err) return (struct mount *)ERR_PTR(err);
  return vfs_kern_mount(type, flags, node_name(v), (void *)options);
}

void unmount_volume(const volume &v, struct mount *m) {
  mntput(m);
  toyfs::let_releases_run();
  init_unlink(node_name(v));
}

struct file *open_inode(struct ktest *t, struct mount *m, struct inode *inode) {
  struct dentry *d = d_obtain_alias(inode);  // takes the caller's reference over
  if (!KT_EXPECT_FALSE(t, IS_ERR(d))) return nullptr;
  struct path path = {m, d};
  struct file *f = dentry_open(&path, O_RDONLY, current_cred());
  dput(d);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

// The bytes the host's script wrote into each file.
u8 boot_log_byte(u64 off) { return (u8)((off * 7 + 3) & 0xFF); }
u8 blocks_byte(u64 off) {
  const u32 in_block = (u32)(off % BLKSIZE);
  if (in_block >= 8) return 0x5a;
  const u32 words[2] = {0x4b425654, (u32)(off / BLKSIZE)};
  return ((const u8 *)words)[in_block];
}
u8 routes_byte(u64 off) {
  static char text[8192];
  static size_t len;
  if (!len)
    for (int i = 0; i < 200; i++)
      len += snprintf(text + len, sizeof(text) - len, "route 10.%d.0.0/16 via 192.0.2.%d\n", i, i % 250 + 1);
  return off < len ? (u8)text[off] : 0;
}

// ---- cases ------------------------------------------------------------------------------------------------

void t_mount_version(struct ktest *t) {
  if (!setup(t)) return;
  for (const volume &v : fx.vols) {
    u64 version = 0;
    KT_ASSERT_TRUE(t, expected(v.name, "checkpoint_ver", &version));
    log.start();
    struct mount *m = mount_volume(v, SB_RDONLY);
    log.stop();
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) {
      ktest_note("%s: %ld\n%s", v.name, PTR_ERR(m), log.buf);
      continue;
    }
    char line[80];
    snprintf(line, sizeof(line), "): Mounted with checkpoint version = %llx\n", (unsigned long long)version);
    if (!KT_EXPECT_TRUE(t, log.has(line))) ktest_note("%s:\n%s", v.name, log.buf);
    KT_EXPECT_TRUE(t, log.has("F2FS-fs ("));
    struct inode *root = m->mnt_root->d_inode;
    KT_EXPECT_TRUE(t, S_ISDIR(root->i_mode));
    KT_EXPECT_EQ(t, root->i_ino, (unsigned long)F2FS_SB(m->mnt_sb)->root_ino);
    KT_EXPECT_EQ(t, m->mnt_sb->s_magic, SUPER_MAGIC);
    KT_EXPECT_TRUE(t, root->i_op == &f2fs_dir_inode_ops && root->i_fop == &f2fs_dir_file_ops);
    unmount_volume(v, m);
  }
}

void t_statfs(struct ktest *t) {
  if (!setup(t)) return;
  for (const volume &v : fx.vols) {
    u64 user = 0, valid = 0, nodes = 0;
    KT_ASSERT_TRUE(t, expected(v.name, "user_block_count", &user) && expected(v.name, "valid_block_count", &valid) &&
                          expected(v.name, "valid_node_count", &nodes));
    struct mount *m = mount_volume(v, SB_RDONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    struct statfs_record st;
    struct path p = {m, m->mnt_root};
    KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, 0xF2F52010u);
    KT_EXPECT_EQ(t, st.f_bsize, 4096u);
    KT_EXPECT_EQ(t, st.f_blocks, (u64)(u32)(fs->super_record->block_count - fs->super_record->segment0_blkaddr));
    KT_EXPECT_EQ(t, st.f_bfree, user - valid);
    KT_EXPECT_EQ(t, st.f_bavail, user - valid);
    // The node capacity (minus the three reserved ids) exceeds the user blocks of these small volumes.
    KT_EXPECT_GT(t, (u64)fs->total_node_count - 3, user);
    KT_EXPECT_EQ(t, st.f_files, user);
    KT_EXPECT_EQ(t, st.f_ffree, user - valid);
    KT_EXPECT_EQ(t, st.f_namelen, 255u);
    const dev_t dev = m->mnt_sb->s_dev;
    KT_EXPECT_EQ(t, st.f_fsid[0], (MINOR(dev) & 0xFF) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xFFu) << 12));
    // Fewer blocks than the reserve leave nothing free.
    const u32 saved = fs->current_reserved_blocks;
    fs->current_reserved_blocks = (u32)(user - valid) + 10;
    KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
    KT_EXPECT_EQ(t, st.f_bfree, 0ull);
    KT_EXPECT_EQ(t, st.f_bavail, 0ull);
    fs->current_reserved_blocks = saved;
    (void)nodes;
    unmount_volume(v, m);
  }
}

void t_read_files(struct ktest *t) {
  if (!setup(t)) return;
  static const struct {
    u64 size;
    u8 (*byte)(u64 off);
    size_t step;
  } files[] = {
      {307200, boot_log_byte, 5000},   // blocks in the inode, read ahead
      {307200, boot_log_byte, 4096},
      {1638400, blocks_byte, 65536},   // past the inode's slots into a direct node
      {1638400, blocks_byte, 3000},
      {6982, routes_byte, 1000},       // a tail block part past the end of file
  };
  u8 *buf = (u8 *)vmalloc(65536);
  KT_ASSERT_TRUE(t, buf != nullptr);
  for (const volume &v : fx.vols) {
    struct mount *m = mount_volume(v, SB_RDONLY);
    if (!KT_EXPECT_FALSE(t, IS_ERR(m))) continue;
    for (const auto &c : files) {
      const u32 nid = inode_of_size(v.name, c.size);
      if (!KT_EXPECT_NE(t, nid, 0u)) continue;
      struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
      if (!KT_EXPECT_FALSE(t, IS_ERR(inode))) continue;
      KT_EXPECT_EQ(t, (u64)inode->i_size, c.size);
      struct file *f = open_inode(t, m, inode);
      if (!f) continue;
      loff_t pos = 0;
      bool same = true;
      for (;;) {
        memset(buf, 0xcc, c.step);
        ssize_t r = kernel_read(f, buf, c.step, &pos);
        if (!KT_EXPECT_GE(t, r, 0)) break;
        if (r == 0) break;
        for (ssize_t i = 0; i < r && same; i++)
          if (buf[i] != c.byte((u64)(pos - r + i))) {
            same = false;
            KT_FAIL(t, "%s ino %u: byte %lld is %#x, not %#x", v.name, nid, pos - r + i, buf[i],
                    c.byte((u64)(pos - r + i)));
          }
        if (!same) break;
      }
      KT_EXPECT_EQ(t, pos, (loff_t)c.size);
      // The cached pages read the same again, and the tail page's bytes past the end are zeroes.
      struct page *tail = f2fs_lookup_data_page(inode, (u32)((c.size - 1) / BLKSIZE));
      if (KT_EXPECT_FALSE(t, IS_ERR(tail))) {
        const u8 *p = (const u8 *)kmap(tail);
        for (u64 off = c.size % BLKSIZE; off && off < BLKSIZE; off++)
          if (!KT_EXPECT_EQ(t, p[off], 0)) break;
        kunmap(tail);
        put_page(tail);
      }
      fput(f);
    }
    unmount_volume(v, m);
  }
  vfree(buf);
}

// The block map over a file's node tree: one run per consecutive stretch, holes past the end of the
// mapped blocks, and a hole before a missing direct node reported with where to ask next.
void t_block_map(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[0];
  struct mount *m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  const u32 nid = inode_of_size(v.name, 1638400);
  struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
  KT_ASSERT_TRUE(t, !IS_ERR(inode));
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  // Every block of the file through runs; each run's blocks carry their own index.
  u32 covered = 0, runs = 0;
  while (covered < 400) {
    f2fs_map_request map = {};
    map.lblk = covered;
    map.len = 400 - covered;
    if (!KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, false, MAP_MODE_DEFAULT), 0)) break;
    if (!KT_EXPECT_TRUE(t, (map.flags & MAP_MAPPED) && map.len > 0)) break;
    for (u32 i = 0; i < map.len; i += 37) {
      u8 blk[16];
      struct buffer_head *bh = __bread_gfp(fs->bdev, map.pblk + i, BLKSIZE, 0);
      if (!KT_EXPECT_TRUE(t, bh != nullptr)) break;
      memcpy(blk, bh->b_bytes, sizeof(blk));
      brelse(bh);
      KT_EXPECT_EQ(t, ((u32 *)blk)[1], covered + i);
    }
    covered += map.len;
    runs++;
  }
  KT_EXPECT_EQ(t, covered, 400u);
  KT_EXPECT_LT(t, runs, 40u);
  // Beyond the file's blocks: no run, and the next index worth asking about.
  static const struct {
    u32 lblk;
    int mode;
  } holes[] = {{400, MAP_MODE_DEFAULT}, {5000, MAP_MODE_DEFAULT}, {400, MAP_MODE_BMAP}, {2000000, MAP_MODE_FIEMAP}};
  for (const auto &h : holes) {
    u32 next = 0;
    f2fs_map_request map = {};
    map.lblk = h.lblk;
    map.len = 8;
    map.pblk = 77;
    map.next_pgofs = &next;
    KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, false, h.mode), 0);
    KT_EXPECT_EQ(t, map.len, 0u);
    KT_EXPECT_EQ(t, map.flags, 0u);
    if (h.mode == MAP_MODE_BMAP)
      KT_EXPECT_EQ(t, map.pblk, 0u);  // bmap only says "no block"
    else
      KT_EXPECT_GT(t, next, h.lblk);
  }
  // A walk that may allocate is refused on a read-only filesystem.
  f2fs_map_request map = {};
  map.lblk = 0;
  map.len = 1;
  KT_EXPECT_EQ(t, f2fs_map_file_blocks(inode, &map, true, MAP_MODE_PRE_AIO), -EROFS);
  // A hole asked of the page getter is -ENOENT; a block of the file comes back up to date.
  struct page *hole = f2fs_start_data_page_read(inode, 450, 0, false);
  KT_EXPECT_EQ(t, PTR_ERR(hole), -ENOENT);
  struct page *page = f2fs_get_locked_data_page(inode, 399, false);
  if (KT_EXPECT_FALSE(t, IS_ERR(page))) {
    KT_EXPECT_TRUE(t, PageUptodate(page));
    KT_EXPECT_EQ(t, ((u32 *)kmap(page))[1], 399u);
    kunmap(page);
    unlock_page(page);
    put_page(page);
  }
  iput(inode);
  unmount_volume(v, m);
}

void t_read_write_refused(struct ktest *t) {
  if (!setup(t)) return;
  const volume &v = fx.vols[1];
  struct mount *m = mount_volume(v, 0);
  KT_EXPECT_EQ(t, PTR_ERR(m), -EROFS);
  if (!IS_ERR(m)) unmount_volume(v, m);
  m = mount_volume(v, SB_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  int flags = 0;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)""), -EROFS);
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  // Read-only to read-only takes new options; a bad one is refused and the old ones stay.
  const f2fs_mount_options before = F2FS_SB(sb)->opts;
  flags = SB_RDONLY;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)"no_such_option"), -EINVAL);
  KT_EXPECT_EQ(t, memcmp(&before, &F2FS_SB(sb)->opts, sizeof(before)), 0);
  flags = SB_RDONLY;
  KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, (char *)"noinline_data"), 0);
  KT_EXPECT_FALSE(t, f2fs_test_opt(F2FS_SB(sb), OPT_INLINE_DATA));
  // Freezing a read-only instance succeeds at once; sync writes nothing.
  KT_EXPECT_EQ(t, sb->s_op->freeze_fs(sb), 0);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 1), 0);
  KT_EXPECT_EQ(t, sb->s_op->sync_fs(sb, 0), 0);
  unmount_volume(v, m);
}

const struct ktest_case f2fs_mount_cases[] = {
    KTEST_CASE(t_mount_version), KTEST_CASE(t_statfs),           KTEST_CASE(t_read_files),
    KTEST_CASE(t_block_map),     KTEST_CASE(t_read_write_refused),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_mount, f2fs_mount_cases);
KTEST_CONFIG(f2fs_mount, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
