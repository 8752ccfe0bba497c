// f2fs mounts of damaged volumes through the VFS: every damaged copy of the
// host's index (superblocks, checkpoints, SIT, summaries, node blocks) and
// copies fuzzed at random places, each refused cleanly or mounted and
// walked, never bringing the kernel down.
#include "f2fs_volumes.h"

namespace {

using namespace f2fs_volumes;

// The cases of the host's index, each as the blocks it changes: name, base, descriptor block.
struct case_ref {
  char name[48];
  const volume *vol;
  u32 desc;
};

u32 list_cases(case_ref *out, u32 max) {
  u32 n = 0;
  for (const char *p = fx.index; (p = strstr(p, "\ncase ")) && n < max; p++) {
    const char *q = p + 6;
    u32 len = 0;
    while (q[len] && q[len] != ' ' && len + 1 < sizeof(out[n].name)) len++;
    memcpy(out[n].name, q, len);
    out[n].name[len] = 0;
    q += len + 1;
    out[n].vol = q[1] == '0' ? &fx.vols[0] : &fx.vols[1];
    out[n].desc = (u32)simple_strtoul(q + 3, nullptr, 10);
    n++;
  }
  return n;
}

// Every damaged volume of the index mounted read-only through the VFS: refused with -22, -117 or -5
// and an "F2FS-fs" message, or mounted and unmounted; each refusal undoes its steps, so that the
// undamaged volume mounts again afterwards.
void t_damaged_volumes(struct ktest *t) {
  if (!setup(t)) return;
  static case_ref cases[128];
  const u32 n = list_cases(cases, 128);
  KT_ASSERT_GE(t, n, 40u);
  unsigned int cases_at = 0;
  while (cases_at == fx.vols[0].disk || cases_at == fx.vols[1].disk || cases_at == fx.big.disk) cases_at++;
  struct bdev *cases_disk = blkdev_get_by_dev(MKDEV(8, 16 * cases_at), BDEV_MODE_READ, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(cases_disk));
  u8 *desc = (u8 *)vmalloc(BLKSIZE), *blk = (u8 *)vmalloc(BLKSIZE), *saved = (u8 *)vmalloc(64 * BLKSIZE);
  KT_ASSERT_TRUE(t, desc && blk && saved);
  static const struct {
    const char *name;
    int err;
    const char *msg;
  } known[] = {
      {"sb-magic-2", -EINVAL, "Can't find valid F2FS filesystem in 2th superblock"},
      {"cp-rule3-user-blocks", -EUCLEAN, "Failed to get valid F2FS checkpoint"},
      {"sit-count-mismatch", -EUCLEAN, "Failed to initialize F2FS segment manager (-117)"},
      {"sum-nat-journal", -EINVAL, "Failed to initialize F2FS segment manager (-22)"},
      {"sb-three-devices", -ENOENT, "Failed to find devices"},  // the second device's path names nothing
      {"sb-magic-1", 0, "Mounted with checkpoint version"},
  };
  u32 refused = 0, mounted = 0;
  for (u32 i = 0; i < n; i++) {
    const case_ref &c = cases[i];
    KT_ASSERT_TRUE(t, read_block(cases_disk, c.desc, desc));
    u32 count, targets[64];
    memcpy(&count, desc, 4);
    if (!KT_EXPECT_LE(t, count, 64u)) continue;
    memcpy(targets, desc + 4, count * 4);
    struct bdev *b = open_rw(*c.vol);
    KT_ASSERT_TRUE(t, !IS_ERR(b));
    for (u32 k = 0; k < count; k++) {
      KT_ASSERT_TRUE(t, read_block(cases_disk, c.desc + 1 + k, blk));
      KT_ASSERT_TRUE(t, put_block(b, targets[k], blk, saved + k * BLKSIZE));
    }
    log.start();
    struct mount *m = mount_volume(*c.vol, SB_RDONLY);
    if (!IS_ERR(m)) {
      // A mounted damaged volume still walks: its root and its files' first blocks read or fail cleanly.
      struct inode *root = m->mnt_root->d_inode;
      KT_EXPECT_TRUE(t, S_ISDIR(root->i_mode));
      // A damaged first copy is left for a later read-write mount to rewrite: the repair is refused.
      if (!strcmp(c.name, "sb-magic-1"))
        KT_EXPECT_TRUE(t, f2fs_is_state(F2FS_SB(m->mnt_sb), SBI_NEED_SB_WRITE) &&
                              log.has("Try to recover 1th superblock, ret: -30"));
      unmount_volume(*c.vol, m);
      mounted++;
    } else {
      const long err = PTR_ERR(m);
      const bool device_gone = err == -ENOENT && !strcmp(c.name, "sb-three-devices");
      if (!KT_EXPECT_TRUE(t, err == -EINVAL || err == -EUCLEAN || err == -EIO || device_gone))
        ktest_note("%s: %ld", c.name, err);
      init_unlink(node_name(*c.vol));
      refused++;
    }
    log.stop();
    if (IS_ERR(m)) KT_EXPECT_TRUE(t, log.has("F2FS-fs ("));
    for (const auto &k : known) {
      if (strcmp(k.name, c.name)) continue;
      bool ok = KT_EXPECT_EQ(t, IS_ERR(m) ? PTR_ERR(m) : 0l, (long)k.err) & KT_EXPECT_TRUE(t, log.has(k.msg));
      if (!ok) ktest_note("%s:\n%s", c.name, log.buf);
    }
    for (u32 k = 0; k < count; k++) KT_ASSERT_TRUE(t, put_block(b, targets[k], saved + k * BLKSIZE));
    invalidate_bdev(b);
    blkdev_put(b, BDEV_MODE_READ | BDEV_MODE_WRITE);
  }
  KT_EXPECT_GT(t, refused, 20u);
  KT_EXPECT_GT(t, mounted, 5u);
  for (const volume &v : fx.vols) {
    struct mount *m = mount_volume(v, SB_RDONLY);
    if (KT_EXPECT_TRUE(t, !IS_ERR(m))) unmount_volume(v, m);
  }
  blkdev_put(cases_disk, BDEV_MODE_READ);
  vfree(desc);
  vfree(blk);
  vfree(saved);
}

// ---- fuzzed volumes ---------------------------------------------------------------------------------

// Every file the NAT names read through the page cache (at most 1 MiB each), and symbolic links'
// first blocks; errors are fine, a crash is not.
u32 walk_volume(struct ktest *t, struct mount *m, u8 *buf) {
  f2fs_instance *fs = F2FS_SB(m->mnt_sb);
  u32 read = 0;
  for (u32 nid = fs->root_ino; nid < fs->nm->nid_limit && nid < 64; nid++) {
    f2fs_node_info ni;
    if (f2fs_lookup_node_info(fs, nid, &ni) || ni.ino != nid || ni.blkaddr == NULL_ADDR) continue;
    struct inode *inode = f2fs_get_inode(m->mnt_sb, nid);
    if (IS_ERR(inode)) continue;
    if (S_ISLNK(inode->i_mode) || S_ISDIR(inode->i_mode)) {
      struct page *page = f2fs_lookup_data_page(inode, 0);
      if (!IS_ERR(page)) put_page(page);
      iput(inode);
      continue;
    }
    if (!S_ISREG(inode->i_mode)) {
      iput(inode);
      continue;
    }
    struct file *f = open_inode(t, m, inode);
    if (!f) continue;
    loff_t pos = 0;
    while (pos < (1 << 20)) {
      ssize_t r = kernel_read(f, buf, 65536, &pos);
      if (r <= 0) break;
      read += (u32)r;
    }
    fput(f);
  }
  return read;
}

u32 fuzz_rand(u32 *state) {
  u32 x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

// The metadata blocks of both small volumes changed at random places (with and without the checksum
// features): superblock, checkpoint header, SIT, NAT, summaries, inodes and a direct node.  Each
// damaged volume is mounted and walked, or refused; none may bring the kernel down.
void t_fuzzed_volumes(struct ktest *t) {
  if (!setup(t)) return;
  u8 *buf = (u8 *)vmalloc(65536), *blk = (u8 *)vmalloc(BLKSIZE), *saved = (u8 *)vmalloc(BLKSIZE);
  KT_ASSERT_TRUE(t, buf && blk && saved);
  u32 state = 0x2545F491, mounted = 0, refused = 0;
  for (const volume &v : fx.vols) {
    // Where each kind of block lives, from a clean mount.
    struct mount *m = mount_volume(v, SB_RDONLY);
    KT_ASSERT_TRUE(t, !IS_ERR(m));
    f2fs_instance *fs = F2FS_SB(m->mnt_sb);
    const f2fs_disk_super *raw = fs->super_record;
    struct target {
      const char *what;
      u32 blkaddr;
      u32 first, len;  // the bytes changed
    } targets[12];
    u32 n = 0;
    targets[n++] = {"superblock", 0, SUPER_OFFSET, 200};
    targets[n++] = {"checkpoint", f2fs_start_cp_addr(fs), 0, 192};
    targets[n++] = {"sit", raw->sit_blkaddr, 0, BLKSIZE};
    targets[n++] = {"nat", f2fs_nat_block_address(fs->nm, 0), 0, 9 * 64};
    targets[n++] = {"ssa", raw->ssa_blkaddr + fs->sm->cursegs[CURSEG_WARM_DATA].segno, 0, BLKSIZE};
    f2fs_node_info ni;
    const u32 files[] = {fs->root_ino, inode_of_size(v.name, 1638400), inode_of_size(v.name, 307200),
                         inode_of_size(v.name, 6982)};
    for (u32 nid : files)
      if (nid && !f2fs_lookup_node_info(fs, nid, &ni)) targets[n++] = {"inode", ni.blkaddr, 0, BLKSIZE};
    {
      struct page *page = f2fs_read_node_page(fs, inode_of_size(v.name, 1638400));
      if (!IS_ERR(page)) {
        const u32 dnid = f2fs_node_of(page)->inode.nid[0];
        f2fs_put_node_page(page, true);
        if (dnid && !f2fs_lookup_node_info(fs, dnid, &ni)) targets[n++] = {"dnode", ni.blkaddr, 0, BLKSIZE};
      }
    }
    unmount_volume(v, m);
    struct bdev *b = open_rw(v);
    KT_ASSERT_TRUE(t, !IS_ERR(b));
    for (u32 i = 0; i < n; i++) {
      const target &tg = targets[i];
      KT_ASSERT_TRUE(t, read_block(b, tg.blkaddr, saved));
      for (u32 round = 0; round < 4; round++) {
        memcpy(blk, saved, BLKSIZE);
        // A few bytes flipped, or a 32-bit field set to a corner value.
        const u32 changes = 1 + fuzz_rand(&state) % 8;
        for (u32 c = 0; c < changes; c++) {
          const u32 at = tg.first + fuzz_rand(&state) % tg.len;
          if (round % 2) {
            static const u32 corners[] = {0, 1, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000, 1018, 923};
            const u32 word = at & ~3u;
            if (word + 4 <= BLKSIZE) memcpy(blk + word, &corners[fuzz_rand(&state) % 8], 4);
          } else {
            blk[at] ^= (u8)(1 + fuzz_rand(&state) % 255);
          }
        }
        KT_ASSERT_TRUE(t, put_block(b, tg.blkaddr, blk));
        invalidate_bdev(b);
        log.start();
        m = mount_volume(v, SB_RDONLY);
        if (!IS_ERR(m)) {
          walk_volume(t, m, buf);
          unmount_volume(v, m);
          mounted++;
        } else {
          const long err = PTR_ERR(m);
          // -74: an inode block whose checksum fails.
          if (!KT_EXPECT_TRUE(t, err == -EINVAL || err == -EUCLEAN || err == -EIO || err == -ENOENT || err == -EBADMSG))
            ktest_note("%s %s round %u: %ld", v.name, tg.what, round, err);
          init_unlink(node_name(v));
          refused++;
        }
        log.stop();
        KT_ASSERT_TRUE(t, put_block(b, tg.blkaddr, saved));
        invalidate_bdev(b);
      }
    }
    blkdev_put(b, BDEV_MODE_READ | BDEV_MODE_WRITE);
    // The undamaged volume mounts and reads as before.
    m = mount_volume(v, SB_RDONLY);
    if (KT_EXPECT_TRUE(t, !IS_ERR(m))) {
      // The first MiB of "blocks", the log, the routes and the inline hostname.
      KT_EXPECT_EQ(t, walk_volume(t, m, buf), (1u << 20) + 307200u + 6982u + 8u);
      unmount_volume(v, m);
    }
  }
  ktest_note("fuzzed volumes: %u mounted and walked, %u refused", mounted, refused);
  KT_EXPECT_GE(t, mounted + refused, 70u);
  vfree(buf);
  vfree(blk);
  vfree(saved);
}

const struct ktest_case f2fs_damage_cases[] = {
    KTEST_CASE(t_damaged_volumes),
    KTEST_CASE(t_fuzzed_volumes),
};

}  // namespace

KTEST_SUITE_CONFIGURED(f2fs_damage, f2fs_damage_cases);
KTEST_CONFIG(f2fs_damage, "ide",
             "-m 256M -drive file=@BUILD@/f2fs/f2fs-f0.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-fx.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-cases.img,format=raw,if=ide,index=2,snapshot=on "
             "-drive file=@BUILD@/f2fs/f2fs-big.img,format=raw,if=ide,index=3,snapshot=on",
             "ata_generic.all_generic_ide=1");
