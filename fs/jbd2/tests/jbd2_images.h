// What the journal suites over the debugfs-made images share
// (tools/make-jbd2-images.py): the blocks the logs write and their
// patterns, and read-only mounts of the IDE disks.
#pragma once

#include "../../ext4/ext4.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/fs_super.h"
#include "nolvo/jbd2.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"
#include "../../tests/vfs_fixture.h"

namespace jbd2_images {

using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

constexpr u32 N = 7000, M = 7001, E = 7002;
constexpr u32 BS = 1024;

// The host script's patterns: "old %05u " or "new %05u " repeated over the block.
inline void pattern(u8 *buf, const char *kind, u32 b) {
  char text[16];
  int len = snprintf(text, sizeof(text), "%s %05u ", kind, b);
  for (u32 i = 0; i < BS; i++) buf[i] = (u8)text[i % (u32)len];
  if (b == E && kind[0] == 'n') {
    u32 magic = jbd2_be32(JBD2_MAGIC);
    memcpy(buf, &magic, 4);
  }
}

inline bool block_is(struct super_block *sb, u32 b, const char *kind) {
  static u8 want[BS];
  pattern(want, kind, b);
  struct buffer_head *bh = sb_bread(sb, b);
  if (!bh) return false;
  bool same = !memcmp(bh->b_bytes, want, BS) && !buffer_dirty(bh);
  brelse(bh);
  return same;
}

inline struct mount *mount_ro(struct ktest *t, unsigned int disk, const char *node, const char *options) {
  struct fs_type *type = get_fs_type("ext4");
  if (!KT_EXPECT_TRUE(t, type != nullptr)) return nullptr;
  init_unlink(node);
  if (!KT_EXPECT_EQ(t, init_mknod(node, S_IFBLK | 0600, MKDEV(8, 16 * disk)), 0)) return nullptr;
  static char opts[8];
  struct mount *m = nullptr;
  // The IDE disk may still be probing when the suite starts.
  for (int tries = 0; tries < 100; tries++) {
    strscpy(opts, options, sizeof(opts));
    m = vfs_kern_mount(type, SB_RDONLY, node, opts);
    if (!IS_ERR(m)) break;
    msleep(100);
  }
  if (!KT_EXPECT_FALSE(t, IS_ERR(m))) return nullptr;
  return m;
}

}  // namespace jbd2_images
