// ext4's read path and file operations on the host-made block-map image
// (tools/make-ext4-images.py): whole files read buffered and direct, byte
// for byte against what the host wrote (numbered data blocks, holes,
// unwritten extents and the tail past the end of file reading as zeroes),
// SEEK_DATA and SEEK_HOLE, bmap, symlinks kept in the inode and in a block,
// a device node, and files and a directory kept in their inodes (their
// reads, damaged "data" records, a damaged inline directory); on the
// block-mapped migration image, a refused mapping that the next page of a
// read-ahead batch must not take up.
#include "../ext4.h"
#include "../inline.h"
#include "../xattr.h"
#include "nolvo/bvec.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/highmem.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/dirent.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/uio.h"
#include "ext4_test_image.h"

namespace {

using namespace ext4_image;

// What the host wrote at byte `off` of a file.
u8 expected_byte(const char *file, u64 off) {
  u64 block = off / 1024;
  bool data;
  if (!strcmp(file, "tail")) return (u8)((off * 7 + 3) & 0xFF);
  if (!strcmp(file, "sparse"))
    data = block < 4 || (block >= 10 && block < 13) || block == 20;
  else if (!strcmp(file, "frag"))
    data = block < 800 && block % 2 == 0;
  else
    data = block < 4;  // unw: the rest is unwritten or a hole
  if (!data) return 0;
  char word[16];
  snprintf(word, sizeof(word), "blk %08u ", (unsigned int)block);
  return (u8)word[(off % 1024) % 13];
}

using ext4_image::open_inode;

constexpr unsigned int NPAGES = 4;

// Reads the whole file in steps of `step` bytes through read_iter and
// compares every byte; the position ends at the size.
bool read_and_compare(struct ktest *t, struct file *f, const char *name, size_t step, struct page **pages) {
  struct bio_vec vecs[NPAGES];
  for (unsigned int i = 0; i < NPAGES; i++) vecs[i] = {pages[i], PAGE_SIZE, 0};
  loff_t size = i_size_read(file_inode(f));
  loff_t pos = 0;
  while (pos < size + 1) {
    for (unsigned int i = 0; i < NPAGES; i++) memset(page_address(pages[i]), 0xcc, PAGE_SIZE);
    struct iov_iter iter;
    iov_iter_bvec(&iter, READ, vecs, NPAGES, step);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    kiocb.ki_pos = pos;
    ssize_t r = f->f_op->read_iter(&kiocb, &iter);
    if (r < 0) return KT_FAIL(t, "%s: read at %lld: %ld", name, pos, (long)r), false;
    if (r == 0) break;
    for (ssize_t off = 0; off < r; off++) {
      u8 got = ((const u8 *)page_address(pages[off >> PAGE_SHIFT]))[off & (PAGE_SIZE - 1)];
      u8 want = expected_byte(name, (u64)(pos + off));
      if (got != want) return KT_FAIL(t, "%s: byte %lld is %#x, not %#x", name, pos + off, got, want), false;
    }
    if (kiocb.ki_pos != pos + r) return KT_FAIL(t, "%s: position %lld after %ld", name, kiocb.ki_pos, (long)r), false;
    pos += r;
  }
  return KT_EXPECT_EQ(t, pos, size);
}

void t_read_files(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct page *pages[NPAGES];
  for (auto &p : pages) {
    p = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  // Free pages full of junk, so that page-cache pages come back unclean
  // and every zeroed byte is the reader's doing.
  {
    struct page *junk[256];
    unsigned int n = 0;
    for (; n < 256; n++) {
      junk[n] = alloc_page(GFP_HIGHUSER_MOVABLE);
      if (!junk[n]) break;
      memset(kmap(junk[n]), 0x5a, PAGE_SIZE);
      kunmap(junk[n]);
    }
    while (n) __free_page(junk[--n]);
  }
  static const struct {
    const char *file;
    unsigned int flags;
    size_t step;
  } cases[] = {
      // Buffered reads in odd steps; direct reads in whole blocks (and a step
      // across several extents).
      {"sparse", 0, 3000},  {"frag", 0, 7 * 1024 + 5}, {"unw", 0, 1500},         {"tail", 0, 999},
      {"sparse", O_DIRECT, 4096}, {"frag", O_DIRECT, 16384}, {"unw", O_DIRECT, 2048}, {"tail", O_DIRECT, 4096},
      // The page cache filled by the buffered pass, read again.
      {"sparse", 0, 16384},
  };
  for (const auto &c : cases) {
    struct inode *inode = file_inode_named(t, m->mnt_sb, c.file);
    if (!inode) continue;
    struct file *f = open_inode(t, m, inode, O_RDONLY | O_LARGEFILE | c.flags);
    iput(inode);
    if (!f) continue;
    if (!read_and_compare(t, f, c.file, c.step, pages)) KT_FAIL(t, "%s %s", c.file, c.flags ? "direct" : "buffered");
    fput(f);
  }
  // The last page of "tail" holds zeroes past the end of file.
  struct inode *inode = file_inode_named(t, m->mnt_sb, "tail");
  if (inode) {
    struct page *page = read_cache_page(inode->i_mapping, 1, nullptr, nullptr);
    if (KT_EXPECT_FALSE(t, IS_ERR(page))) {
      const u8 *bytes = (const u8 *)kmap(page);
      bool zero = true;
      for (unsigned int i = 5000 - 4096; i < PAGE_SIZE; i++) zero &= bytes[i] == 0;
      KT_EXPECT_TRUE(t, zero);
      KT_EXPECT_EQ(t, bytes[5000 - 4096 - 1], (u8)((4999 * 7 + 3) & 0xFF));
      kunmap(page);
      put_page(page);
    }
    iput(inode);
  }
  for (auto p : pages) __free_page(p);
  toyfs::let_releases_run();
  unmount_maps(m);
}

// SEEK_DATA and SEEK_HOLE over [0,4) [10,13) [20,21) of a 30-block file,
// and over written blocks followed by unwritten ones (holes while no page
// holds them).
void t_seek(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  static const struct {
    const char *file;
    int whence;
    loff_t offset, result;
  } cases[] = {
      {"sparse", SEEK_DATA, 0, 0},          {"sparse", SEEK_HOLE, 0, 4096},
      {"sparse", SEEK_DATA, 5000, 10240},   {"sparse", SEEK_HOLE, 10240, 13312},
      {"sparse", SEEK_DATA, 13312, 20480},  {"sparse", SEEK_HOLE, 20600, 21504},
      {"sparse", SEEK_DATA, 21504, -ENXIO}, {"sparse", SEEK_HOLE, 25000, 25000},
      {"sparse", SEEK_DATA, 30720, -ENXIO}, {"sparse", SEEK_HOLE, 30720, -ENXIO},
      {"sparse", SEEK_DATA, -1, -ENXIO},    {"unw", SEEK_HOLE, 0, 4096},
      {"unw", SEEK_DATA, 4096, -ENXIO},     {"frag", SEEK_HOLE, 2048, 3072},
      {"frag", SEEK_DATA, 799 * 1024 - 1, 798 * 1024 + 1023},
  };
  for (const auto &c : cases) {
    struct inode *inode = file_inode_named(t, m->mnt_sb, c.file);
    if (!inode) continue;
    // No cached page stands for the unwritten blocks.
    invalidate_mapping_pages(inode->i_mapping, 0, ~0ul);
    struct file *f = open_inode(t, m, inode, O_RDONLY | O_LARGEFILE);
    iput(inode);
    if (!f) continue;
    loff_t r = vfs_llseek(f, c.offset, c.whence);
    if (!KT_EXPECT_EQ(t, r, c.result))
      KT_FAIL(t, "%s %s %lld", c.file, c.whence == SEEK_DATA ? "SEEK_DATA" : "SEEK_HOLE", c.offset);
    if (r >= 0) KT_EXPECT_EQ(t, f->f_pos, r);
    fput(f);
  }
  // bmap gives the disk block of a mapped block, 0 for a hole.
  struct inode *inode = file_inode_named(t, m->mnt_sb, "sparse");
  if (inode) {
    unsigned long b = inode->i_mapping->aops->map_block(inode->i_mapping, 11);
    KT_EXPECT_TRUE(t, b && block_says(m->mnt_sb, b, 11));
    KT_EXPECT_EQ(t, inode->i_mapping->aops->map_block(inode->i_mapping, 5), 0ul);
    iput(inode);
  }
  toyfs::let_releases_run();
  unmount_maps(m);
}

// Symlinks in the inode and in a block, a device node, and the file-table
// answers of a read-only mount.
void t_special_files(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  static const struct {
    const char *name;
    const char *target;
  } links[] = {
      {"fastlink", "sparse"},
      {"slowlink", "dddddddddddddddddddddddddddddddddddddddd/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/target"},
  };
  for (const auto &l : links) {
    struct inode *inode = file_inode_named(t, m->mnt_sb, l.name);
    if (!inode) continue;
    KT_EXPECT_TRUE(t, S_ISLNK(inode->i_mode));
    struct dentry *d = d_obtain_alias(inode);
    if (KT_EXPECT_FALSE(t, IS_ERR(d))) {
      struct link_done done = {};
      const char *text = inode->i_op->get_link(d, inode, &done);
      if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(text))) KT_EXPECT_STREQ(t, text, l.target);
      link_done_run(&done);
      dput(d);  // the inode's reference went to the dentry
    }
  }
  struct inode *inode = file_inode_named(t, m->mnt_sb, "cdev");
  if (inode) {
    KT_EXPECT_TRUE(t, S_ISCHR(inode->i_mode));
    KT_EXPECT_EQ(t, inode->i_rdev, MKDEV(1, 5));
    iput(inode);
  }
  inode = file_inode_named(t, m->mnt_sb, "sparse");
  if (inode) {
    struct file *f = open_inode(t, m, inode, O_RDONLY);
    iput(inode);
    if (f) {
      KT_EXPECT_EQ(t, f->f_op->ioctl(f, 0x6601, 0), (long)-ENOTTY);
      KT_EXPECT_EQ(t, f->f_op->fsync(f, 0, LLONG_MAX, 0), 0);
      // A zero-length read is 0 at once.
      struct iov_iter iter;
      iov_iter_bvec(&iter, READ, nullptr, 0, 0);
      struct kiocb kiocb;
      init_sync_kiocb(&kiocb, f);
      KT_EXPECT_EQ(t, f->f_op->read_iter(&kiocb, &iter), 0);
      fput(f);
    }
  }
  toyfs::let_releases_run();
  unmount_maps(m);
}

// Files kept in their inodes (second disk): the bytes of the block area and
// of the "data" attribute read back, and SEEK_DATA / SEEK_HOLE see one
// stretch of data.
void t_inline_data(struct ktest *t) {
  struct mount *m = mount_maps(t, 1);
  if (!m) return;
  static const struct {
    const char *name;
    size_t size;
  } files[] = {{"small", 17}, {"f61", 61}};
  for (const auto &c : files) {
    struct file *f = file_open_root(m->mnt_root, m, c.name, O_RDONLY, 0);
    if (!KT_EXPECT_FALSE(t, IS_ERR(f))) continue;
    struct inode *inode = file_inode(f);
    KT_EXPECT_TRUE(t, ext4_has_inline_data(inode));
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_inline_size, (u16)(c.size > 60 ? c.size : 60));
    char buf[100] = {};
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)c.size);
    if (c.size == 17) {
      KT_EXPECT_EQ(t, memcmp(buf, "tiny inline file\n", 17), 0);
    } else {
      bool same = true;
      for (size_t i = 0; i < c.size; i++) same = same && buf[i] == (char)(97 + i % 26);
      KT_EXPECT_TRUE(t, same);
    }
    KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_DATA), (loff_t)0);
    KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_HOLE), (loff_t)c.size);
    fput(f);
  }
  toyfs::let_releases_run();
  unmount_maps(m, 1);
}

ktest_capture_buffer<4096> log;

// Damaged "data" records in a copy of an inline file's inode record: sizes
// and offsets past the attribute area and a value kept in an EA inode are
// refused with -EFSCORRUPTED; sound ones give the inline size.  A record
// without extra fields has no room for inline data.
void t_inline_records(struct ktest *t) {
  struct mount *m = mount_maps(t, 1);
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "f61", O_RDONLY, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *inode = file_inode(f);
    struct ext4_incore_inode *ei = EXT4_I(inode);
    const unsigned int isize = EXT4_SB(inode->i_sb)->s_inode_size, off = ei->i_inline_offset;
    struct ext4_inode_loc loc;
    u8 *orig = (u8 *)kmalloc(isize, GFP_KERNEL), *work = (u8 *)kmalloc(isize, GFP_KERNEL);
    KT_ASSERT_TRUE(t, orig && work && off);
    KT_ASSERT_EQ(t, __ext4_get_inode_loc_noinmem(inode, &loc), 0);
    memcpy(orig, ext4_raw_inode(&loc), isize);
    brelse(loc.bh);
    static const struct {
      const char *label;
      s64 value_size, value_offs, value_inum;  // -1: unchanged
      int result;
      u16 inline_size;
      const char *message;
    } cases[] = {
        {"sound", -1, -1, -1, 0, 61, nullptr},
        {"empty value", 0, -1, -1, 0, 60, nullptr},
        {"size past the area", 4096, -1, -1, -EFSCORRUPTED, 0, "corrupted in-inode xattr"},
        {"size of all ones", 0xFFFFFFFF, -1, -1, -EFSCORRUPTED, 0, "corrupted in-inode xattr"},
        {"offset past the area", -1, 1000, -1, -EFSCORRUPTED, 0, "corrupted in-inode xattr"},
        {"value in an EA inode", -1, 0, 13, -EFSCORRUPTED, 0, "inline data xattr refers to an external xattr inode"},
    };
    for (const auto &c : cases) {
      memcpy(work, orig, isize);
      auto *e = (struct ext4_disk_xattr_entry *)(work + off);
      if (c.value_size >= 0) e->e_value_size = (u32)c.value_size;
      if (c.value_offs >= 0) e->e_value_offs = (u16)c.value_offs;
      if (c.value_inum >= 0) e->e_value_inum = (u32)c.value_inum;
      log.start();
      int ret = ext4_find_inline_data_nolock(inode, (struct ext4_disk_inode *)work);
      log.stop();
      if (!KT_EXPECT_EQ(t, ret, c.result)) printk(KERN_INFO "case %s\n", c.label);
      if (!c.result) KT_EXPECT_EQ(t, ei->i_inline_size, c.inline_size);
      if (c.message && !KT_EXPECT_TRUE(t, log.has(c.message))) printk(KERN_INFO "case %s: %s\n", c.label, log.buf);
    }
    KT_EXPECT_EQ(t, ext4_find_inline_data_nolock(inode, (struct ext4_disk_inode *)orig), 0);
    KT_EXPECT_EQ(t, ei->i_inline_size, (u16)61);
    // Room for more than the 61 bytes; none for a record without extra fields.
    KT_EXPECT_TRUE(t, ext4_get_max_inline_size(inode) > 61);
    const u16 extra = ei->i_extra_isize;
    ei->i_extra_isize = 0;
    KT_EXPECT_EQ(t, ext4_get_max_inline_size(inode), 0);
    KT_EXPECT_EQ(t, ext4_find_inline_data_nolock(inode, (struct ext4_disk_inode *)orig), 0);
    KT_EXPECT_FALSE(t, ext4_has_inline_data(inode));
    ei->i_extra_isize = extra;
    KT_EXPECT_EQ(t, ext4_find_inline_data_nolock(inode, (struct ext4_disk_inode *)orig), 0);
    KT_EXPECT_TRUE(t, ext4_has_inline_data(inode));
    kfree(orig);
    kfree(work);
    fput(f);
  }
  toyfs::let_releases_run();
  unmount_maps(m, 1);
}

struct names_seen {
  struct dir_context ctx;
  unsigned int count;
  char names[64];
};

int note_name(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int) {
  struct names_seen *n = container_of(ctx, struct names_seen, ctx);
  size_t used = strlen(n->names);
  if (used + (size_t)namelen + 2 < sizeof(n->names)) {
    memcpy(n->names + used, name, (size_t)namelen);
    n->names[used + namelen] = ' ';
    n->names[used + namelen + 1] = 0;
  }
  n->count++;
  return 0;
}

// Every name of a directory, listed through a fresh open file.
unsigned int list_dir(struct ktest *t, struct mount *m, const char *path, char *names) {
  struct file *f = file_open_root(m->mnt_root, m, path, O_RDONLY | O_DIRECTORY, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return 0;
  struct names_seen n = {};
  n.ctx.actor = note_name;
  for (int calls = 0; calls < 10; calls++) {
    unsigned int before = n.count;
    if (iterate_dir(f, &n.ctx) < 0 || n.count == before) break;
  }
  fput(f);
  strcpy(names, n.names);
  return n.count;
}

// An inline directory lists ".", ".." and its name, finds it and its
// parent, and is not empty; with its first entry stretched past the 56-byte run, the whole-area
// check gives -EFSCORRUPTED, readdir stops after "." and "..", and the
// directory no longer counts as empty, each with its report.
void t_inline_dir(struct ktest *t) {
  struct mount *m = mount_maps(t, 1);
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "d", O_RDONLY | O_DIRECTORY, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *dir = file_inode(f);
    KT_EXPECT_TRUE(t, ext4_has_inline_data(dir));
    KT_EXPECT_EQ(t, dir->i_size, (loff_t)60);
    char names[64];
    KT_EXPECT_EQ(t, list_dir(t, m, "d", names), 3u);
    KT_EXPECT_TRUE(t, strstr(names, "x ") && strstr(names, ".. ") && strstr(names, ". "));
    int has_inline = 1;
    KT_EXPECT_FALSE(t, empty_inline_dir(dir, &has_inline));
    struct hashed_name x = {}, y = {};
    x.name = (const unsigned char *)"x";
    x.len = 1;
    y.name = (const unsigned char *)"y";
    y.len = 1;
    struct ext4_disk_dir_entry *de;
    struct buffer_head *bh = ext4_find_inline_entry(dir, &x, &de, &has_inline);
    if (KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
      KT_EXPECT_EQ(t, de->name_len, (u8)1);
      brelse(bh);
    }
    KT_EXPECT_TRUE(t, ext4_find_inline_entry(dir, &y, &de, &has_inline) == nullptr);
    // ".." (the parent lookup of exported handles) is the parent number.
    struct hashed_name dotdot = {};
    dotdot.name = (const unsigned char *)"..";
    dotdot.len = 2;
    bh = __ext4_find_entry(dir, &dotdot, &de, nullptr);
    if (KT_EXPECT_TRUE(t, bh && !IS_ERR(bh))) {
      KT_EXPECT_EQ(t, de->inode, (u32)EXT4_ROOT_INO);
      brelse(bh);
    }
    // The damage, made in the cached record only (the disk is mounted read-only).
    struct ext4_inode_loc loc;
    KT_ASSERT_EQ(t, __ext4_get_inode_loc_noinmem(dir, &loc), 0);
    auto *first = (struct ext4_disk_dir_entry *)((u8 *)ext4_raw_inode(&loc)->i_block_area + 4);
    const u16 saved = first->rec_len;
    first->rec_len = 60;
    u8 area[56];
    memcpy(area, first, sizeof(area));
    log.start();
    KT_EXPECT_EQ(t, ext4_check_all_de(dir, loc.bh, area, sizeof(area)), -EFSCORRUPTED);
    log.stop();
    KT_EXPECT_TRUE(t, log.has("ext4_check_all_de") && log.has("bad entry in directory: directory entry overrun"));
    log.start();
    KT_EXPECT_EQ(t, list_dir(t, m, "d", names), 2u);
    log.stop();
    KT_EXPECT_TRUE(t, log.has("bad entry in directory: directory entry overrun"));
    log.start();
    KT_EXPECT_FALSE(t, empty_inline_dir(dir, &has_inline));
    log.stop();
    char want[120];
    snprintf(want, sizeof(want), "bad inline directory (dir #%lu) - inode %u, rec_len 60, name_len 1inline size 60",
             dir->i_ino, first->inode);
    if (!KT_EXPECT_TRUE(t, log.has(want))) printk(KERN_INFO "want: %s\ngot: %s\n", want, log.buf);
    first->rec_len = saved;
    brelse(loc.bh);
    KT_EXPECT_EQ(t, list_dir(t, m, "d", names), 3u);
    fput(f);
  }
  toyfs::let_releases_run();
  unmount_maps(m, 1);
}

int reads_done;
void counting_done(struct buffer_head *bh, int uptodate) {
  reads_done++;
  end_buffer_read_sync(bh, uptodate);
}

// The mount's buffer reads: a cached block comes back as it is; a block not
// up to date is read with the completion the caller gives; one whose only
// fault is an earlier failed write counts as read; each read leaves the
// buffer unlocked.
void t_buffer_reads(struct ktest *t) {
  struct mount *m = mount_maps(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct buffer_head *bh = ext4_sb_read_block(sb, sbi->s_super_buffer->b_blocknr, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(bh))) {
    KT_EXPECT_TRUE(t, bh == sbi->s_super_buffer);
    brelse(bh);
  }
  const u64 last = ext4_blocks_count(sb) - 1;
  bh = ext4_sb_read_block_unmovable(sb, last);
  if (!KT_EXPECT_FALSE(t, IS_ERR(bh))) {
    unmount_maps(m);
    return;
  }
  KT_EXPECT_TRUE(t, buffer_uptodate(bh) && !buffer_locked(bh));
  reads_done = 0;
  lock_buffer(bh);
  clear_buffer_uptodate(bh);
  ext4_read_buffer_nowait(bh, 0, counting_done);
  wait_on_buffer(bh);
  KT_EXPECT_EQ(t, reads_done, 1);
  KT_EXPECT_TRUE(t, buffer_uptodate(bh));
  KT_EXPECT_EQ(t, ext4_read_buffer_lock(bh, 0, false), 0);
  KT_EXPECT_EQ(t, ext4_read_buffer_lock(bh, 0, true), 0);
  KT_EXPECT_EQ(t, reads_done, 1);
  KT_EXPECT_FALSE(t, buffer_locked(bh));
  lock_buffer(bh);
  clear_buffer_uptodate(bh);
  set_buffer_write_io_error(bh);
  KT_EXPECT_EQ(t, ext4_read_locked_buffer(bh, 0, counting_done), 0);
  KT_EXPECT_EQ(t, reads_done, 1);
  KT_EXPECT_TRUE(t, buffer_uptodate(bh) && !buffer_locked(bh));
  clear_buffer_write_io_error(bh);
  struct buffer_head *again = ext4_sb_read_block_gfp(sb, last, 0, GFP_NOFS);
  if (KT_EXPECT_FALSE(t, IS_ERR(again))) {
    KT_EXPECT_TRUE(t, again == bh);
    brelse(again);
  }
  brelse(bh);
  unmount_maps(m);
}

// A mapping that ext4_map_blocks refused (blocks of the inode table) is not
// taken up by the next page of the same read-ahead batch: on the block-mapped
// image (third disk), "big"'s single indirect block, already in the buffer
// cache, is made to send blocks 12..19 to the inode table; neither page of
// those blocks reads.
void t_refused_map_not_reused(struct ktest *t) {
  struct mount *m = mount_node(t, "e4ind2", 2, SB_RDONLY, "");
  if (!m) return;
  reports_unlimited(m);
  struct super_block *sb = m->mnt_sb;
  struct inode *inode = file_inode_named(t, sb, "big");
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, 0, nullptr);
  if (inode && KT_EXPECT_TRUE(t, gd != nullptr) &&
      KT_EXPECT_FALSE(t, EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) {
    const u64 table = ext4_gd_inode_table_location(sb, gd);
    struct buffer_head *ind = sb_bread(sb, EXT4_I(inode)->i_block_area[EXT4_IND_SLOT]);
    if (KT_EXPECT_TRUE(t, ind != nullptr)) {
      u32 *slots = (u32 *)ind->b_bytes;
      for (u32 i = 0; i < 8; i++) slots[i] = (u32)(table + i);
      struct file *f = open_inode(t, m, inode, O_RDONLY | O_LARGEFILE);
      char *buf = (char *)kmalloc(8192, GFP_KERNEL);
      if (f && KT_EXPECT_TRUE(t, buf != nullptr)) {
        log.start();
        loff_t pos = 12 * 1024;
        KT_EXPECT_LT(t, kernel_read(f, buf, 8192, &pos), 0);
        pos = 16 * 1024;
        ssize_t r = kernel_read(f, buf, 4096, &pos);
        if (!KT_EXPECT_LT(t, r, 0)) KT_FAIL(t, "page 4 read %ld bytes from the inode table", (long)r);
        log.stop();
        KT_EXPECT_TRUE(t, log.has("mapped to illegal pblock"));
      }
      kfree(buf);
      if (f) fput(f);
      brelse(ind);
    }
  }
  if (inode) iput(inode);
  toyfs::let_releases_run();
  unmount_node(m, "e4ind2");
}

const struct ktest_case ext4_read_cases[] = {
    KTEST_CASE(t_buffer_reads),
    KTEST_CASE(t_read_files),
    KTEST_CASE(t_seek),
    KTEST_CASE(t_special_files),
    KTEST_CASE(t_inline_data),
    KTEST_CASE(t_inline_records),
    KTEST_CASE(t_inline_dir),
    KTEST_CASE(t_refused_map_not_reused),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_read, ext4_read_cases);
KTEST_CONFIG(ext4_read, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/maps.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/inline.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/migrate.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
