// ext4's read path and file operations on the host-made block-map image
// (tools/make-ext4-images.py): whole files read buffered and direct, byte
// for byte against what the host wrote (numbered data blocks, holes,
// unwritten extents and the tail past the end of file reading as zeroes),
// SEEK_DATA and SEEK_HOLE, bmap, symlinks kept in the inode and in a block,
// and a device node.
#include "../ext4.h"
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
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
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

// An open file on the inode; the caller keeps its own reference.
struct file *open_inode(struct ktest *t, struct mount *m, struct inode *inode, unsigned int flags) {
  inode_ref_get(inode);  // d_obtain_alias takes this one over
  struct dentry *d = d_obtain_alias(inode);
  if (!KT_EXPECT_FALSE(t, IS_ERR(d))) return nullptr;
  struct path path = {m, d};
  struct file *f = dentry_open(&path, flags, current_cred());
  dput(d);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  return f;
}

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

// A file kept in its inode (second disk) does not read until inline data is
// supported: the read and the data search say so.
void t_inline_data(struct ktest *t) {
  struct mount *m = mount_maps(t, 1);
  if (!m) return;
  struct inode *inode = ext4_iget(m->mnt_sb, 12, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(inode))) {
    KT_EXPECT_TRUE(t, EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL);
    struct file *f = open_inode(t, m, inode, O_RDONLY);
    iput(inode);
    if (f) {
      char buf[32];
      loff_t pos = 0;
      KT_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)-EOPNOTSUPP);
      KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_DATA), (loff_t)-EOPNOTSUPP);
      fput(f);
    }
  }
  toyfs::let_releases_run();
  unmount_maps(m, 1);
}

const struct ktest_case ext4_read_cases[] = {
    KTEST_CASE(t_read_files),
    KTEST_CASE(t_seek),
    KTEST_CASE(t_special_files),
    KTEST_CASE(t_inline_data),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_read, ext4_read_cases);
KTEST_CONFIG(ext4_read, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/maps.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/inline.img,format=raw,if=ide,index=1,snapshot=on",
             "ata_generic.all_generic_ide=1");
