// ext4's buffered write-back and eviction on the host-made alloc4k.img
// (tools/make-ext4-images.py, 4 KiB blocks) mounted read-write as a
// snapshot: delayed blocks reserved once per block, never allocated by
// writepage, allocated by write-back with the on-disk size following the
// file's size; hole punching inside a block and beyond the size; write-back
// that may write N pages of a file already allocated
// writes N of them and uses up the request; a file switched to journalled
// data and back on a "nodelalloc" mount; an unlinked symbolic link kept
// in its inode, with its attributes in a block, frees that block and
// nothing else (its text is never read as block numbers).  On ioerr.img
// behind QEMU's blkdebug driver, a rewrite whose first block never reaches
// the disk.
#include "ext4_test_image.h"

#include "../xattr.h"
#include "../../tests/vfs_fixture.h"
#include "nolvo/blkdev.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/writeback.h"

namespace {

struct mount *mount_rw(struct ktest *t) { return ext4_image::mount_disk_rw(t, "e4wr", 0); }
void unmount_rw(struct mount *m) { ext4_image::unmount_disk(m, "e4wr", 0); }

unsigned int dirty_pages(struct address_space *mapping, unsigned long n) {
  unsigned int dirty = 0;
  for (unsigned long i = 0; i < n; i++) {
    struct page *page = find_get_page(mapping, i);
    if (!page) continue;
    if (PageDirty(page)) dirty++;
    put_page(page);
  }
  return dirty;
}

// Background write-back of a rewritten (already allocated) file: every page
// the request allows is written in the first pass, counted once.
void t_background_budget(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  constexpr unsigned long pages = 16;
  struct file *f = file_open_root(m->mnt_root, m, "empty1", O_RDWR | O_LARGEFILE, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    static u8 buf[PAGE_SIZE];
    struct address_space *mapping = file_inode(f)->i_mapping;
    for (int pass = 0; pass < 2; pass++) {
      memset(buf, 'a' + pass, sizeof(buf));
      for (unsigned long i = 0; i < pages; i++) {
        loff_t pos = (loff_t)i * PAGE_SIZE;
        KT_EXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
      }
      // The first pass allocates the blocks; the second only rewrites them.
      if (pass == 0) KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    }
    KT_EXPECT_EQ(t, dirty_pages(mapping, pages), (unsigned int)pages);
    struct writeback_request wbc = {};
    wbc.mode = SYNC_NO_WAIT;
    wbc.pages_to_write = 8;
    wbc.start_byte = 0;
    wbc.end_byte = 0x7FFFFFFFFFFFFFFFll;
    KT_EXPECT_EQ(t, mapping->aops->writepages(mapping, &wbc), 0);
    KT_EXPECT_EQ(t, wbc.pages_to_write, 0);
    KT_EXPECT_EQ(t, dirty_pages(mapping, pages), (unsigned int)(pages - 8));
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    fput(f);
  }
  unmount_rw(m);
}

// A symbolic link kept in its inode ("a": its block area reads as block 97
// if taken for a block map) whose attribute went to a block of its own.
void t_unlinked_fast_symlink(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct dentry *root = m->mnt_root;
  struct inode *dir = root->d_inode;
  u32 errors = sbi->s_disk_super->s_error_count;
  s64 free_before = sbi->s_free_clusters_counter;
  inode_lock(dir);
  struct dentry *link = lookup_one_len("fastlink", root, 8);
  if (!KT_EXPECT_FALSE(t, IS_ERR(link))) {
    inode_unlock(dir);
    return unmount_rw(m);
  }
  KT_EXPECT_EQ(t, vfs_symlink(dir, link, "a"), 0);
  inode_unlock(dir);
  struct inode *inode = link->d_inode;
  if (KT_EXPECT_TRUE(t, inode != nullptr)) {
    static char value[1500];
    memset(value, 'v', sizeof(value));
    KT_EXPECT_EQ(t, ext4_xattr_set(inode, EXT4_XATTR_INDEX_TRUSTED, "big", value, sizeof(value), 0), 0);
    KT_EXPECT_NE(t, EXT4_I(inode)->i_xattr_block, 0ull);
    KT_EXPECT_TRUE(t, ext4_symlink_is_in_inode(inode));
    KT_EXPECT_FALSE(t, ext4_inode_can_truncate(inode));
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before - 1);
    inode_lock(dir);
    KT_EXPECT_EQ(t, vfs_unlink(dir, link, nullptr), 0);
    inode_unlock(dir);
  }
  dput(link);
  toyfs::let_releases_run();
  // The attribute block came back, and no block the text might name went.
  KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before);
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_error_count, errors);
  unmount_rw(m);
}

// A file of a "nodelalloc" mount switched to journalled data and back: its
// page operations follow, what was written either way reads back, and
// nothing delayed is left behind.
void t_journal_flag_switch(struct ktest *t) {
  struct mount *m = ext4_image::mount_disk_rw(t, "e4wr", 0, "nodelalloc");
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "empty2", O_RDWR | O_LARGEFILE, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *inode = file_inode(f);
    static char buf[3 * 1000], back[3 * 1000];
    for (unsigned int i = 0; i < sizeof(buf); i++) buf[i] = (char)('a' + i % 23);
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, buf, 1000, &pos), 1000);
    KT_EXPECT_EQ(t, inode->i_mapping->aops, &ext4_plain_aops);
    KT_EXPECT_EQ(t, ext4_change_inode_journal_flag(inode, true), 0);
    KT_EXPECT_TRUE(t, EXT4_I(inode)->i_flags & EXT4_JOURNAL_DATA_FL);
    KT_EXPECT_EQ(t, inode->i_mapping->aops, &ext4_journalled_data_aops);
    KT_EXPECT_EQ(t, kernel_write(f, buf + 1000, 1000, &pos), 1000);
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    KT_EXPECT_EQ(t, ext4_change_inode_journal_flag(inode, false), 0);
    KT_EXPECT_FALSE(t, EXT4_I(inode)->i_flags & EXT4_JOURNAL_DATA_FL);
    KT_EXPECT_EQ(t, inode->i_mapping->aops, &ext4_plain_aops);
    KT_EXPECT_EQ(t, kernel_write(f, buf + 2000, 1000, &pos), 1000);
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    KT_EXPECT_EQ(t, EXT4_I(inode)->i_reserved_data_blocks, 0u);
    // Read from the disk, not the page cache.
    invalidate_mapping_pages(inode->i_mapping, 0, ~0ul);
    pos = 0;
    KT_EXPECT_EQ(t, kernel_read(f, back, sizeof(back), &pos), (ssize_t)sizeof(back));
    KT_EXPECT_EQ(t, memcmp(back, buf, sizeof(buf)), 0);
    fput(f);
  }
  unmount_rw(m);
}

u64 pblock_of(struct inode *inode, u32 lblk) {
  struct ext4_map_request map = {};
  map.m_lblock = lblk;
  map.m_len = 1;
  return ext4_map_blocks(nullptr, inode, &map, 0) == 1 ? map.m_pblock : 0;
}

// Delayed allocation at write time and at write-back: a byte into a hole
// reserves one cluster and leaves the on-disk size alone, rewriting it
// reserves nothing more, writepage cannot allocate and leaves the page
// dirty, write-back allocates and sets the on-disk size to the file's size
// (not the page's end) with the page's tail zeroed; then hole punching
// within a block only zeroes, and beyond the size does nothing.
void t_delayed_blocks_and_punch(struct ktest *t) {
  struct mount *m = mount_rw(t);
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "empty2", O_RDWR | O_LARGEFILE, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *inode = file_inode(f);
    struct ext4_incore_inode *ei = EXT4_I(inode);
    static char buf[5000], back[PAGE_SIZE];
    memset(buf, 'd', sizeof(buf));
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, buf, 1, &pos), 1);
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
    KT_EXPECT_EQ(t, ei->i_disksize, 0ll);
    pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, buf, 1, &pos), 1);
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 1u);
    struct page *page = find_lock_page(inode->i_mapping, 0);
    if (KT_EXPECT_TRUE(t, page != nullptr)) {
      struct writeback_request wbc = {};
      wbc.mode = SYNC_NO_WAIT;
      wbc.pages_to_write = 1;
      clear_page_dirty_for_io(page);
      KT_EXPECT_EQ(t, ext4_writepage(page, &wbc), 0);
      KT_EXPECT_TRUE(t, PageDirty(page));
      KT_EXPECT_FALSE(t, PageWriteback(page));
      put_page(page);
    }
    pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 2u);
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    KT_EXPECT_EQ(t, ei->i_reserved_data_blocks, 0u);
    KT_EXPECT_EQ(t, ei->i_disksize, (s64)sizeof(buf));
    u64 first = pblock_of(inode, 0), second = pblock_of(inode, 1);
    KT_EXPECT_TRUE(t, first && second);
    // Punching [100, 200) zeroes those bytes and frees nothing.
    KT_EXPECT_EQ(t, ext4_punch_hole(f, 100, 100), 0);
    KT_EXPECT_EQ(t, pblock_of(inode, 0), first);
    pos = 0;
    KT_EXPECT_EQ(t, kernel_read(f, back, sizeof(back), &pos), (ssize_t)sizeof(back));
    bool as_expected = true;
    for (unsigned int i = 0; i < sizeof(back); i++) as_expected &= back[i] == (i >= 100 && i < 200 ? 0 : 'd');
    KT_EXPECT_TRUE(t, as_expected);
    // Beyond the size: nothing happens.
    KT_EXPECT_EQ(t, ext4_punch_hole(f, 3 * PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, i_size_read(inode), (loff_t)sizeof(buf));
    KT_EXPECT_EQ(t, pblock_of(inode, 1), second);
    // The tail of the last block reads as zeroes from the disk.
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
    invalidate_mapping_pages(inode->i_mapping, 0, ~0ul);
    struct buffer_head *bh = sb_bread(inode->i_sb, second);
    if (KT_EXPECT_TRUE(t, bh != nullptr)) {
      const u8 *b = (const u8 *)bh->b_bytes;
      unsigned int used = sizeof(buf) - PAGE_SIZE;
      bool ok = true;
      for (unsigned int i = 0; i < PAGE_SIZE; i++) ok &= b[i] == (i < used ? 'd' : 0);
      KT_EXPECT_TRUE(t, ok);
      brelse(bh);
    }
    fput(f);
  }
  unmount_rw(m);
}

// ioerr.conf fails every write of the first block of "victim": its
// rewrite reaches fsync as -EIO, and the report names the block the failed
// bio started at, and each of its buffers with its block.
void t_write_error(struct ktest *t) {
  struct mount *m = ext4_image::mount_disk_rw(t, "e4io", 0);
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "victim", O_RDWR | O_LARGEFILE, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *inode = file_inode(f);
    u64 block = pblock_of(inode, 0);
    KT_EXPECT_NE(t, block, 0ull);
    static char buf[2 * PAGE_SIZE];
    memset(buf, 'w', sizeof(buf));
    loff_t pos = 0;
    KT_EXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
    u64 mark = vfs_fixture::log_mark();
    KT_EXPECT_EQ(t, vfs_fsync(f, 0), -EIO);
    static char text[96];
    snprintf(text, sizeof(text), "I/O error %d writing to inode %lu starting block %llu)", (int)BLK_STS_IOERR,
             inode->i_ino, (unsigned long long)block);
    KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(mark, text));
    // Each buffer of the failed bio is reported with its own block.
    for (u32 i = 0; i < 2; i++) {
      snprintf(text, sizeof(text), "Buffer I/O error on device sda, logical block %llu",
               (unsigned long long)pblock_of(inode, i));
      KT_EXPECT_TRUE(t, vfs_fixture::log_has_since(mark, text));
    }
    fput(f);
  }
  ext4_image::unmount_disk(m, "e4io", 0);
}

const struct ktest_case ext4_write_error_cases[] = {
    KTEST_CASE(t_write_error),
};

const struct ktest_case ext4_write_cases[] = {
    KTEST_CASE(t_delayed_blocks_and_punch),
    KTEST_CASE(t_background_budget),
    KTEST_CASE(t_journal_flag_switch),
    KTEST_CASE(t_unlinked_fast_symlink),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_write, ext4_write_cases);
KTEST_CONFIG(ext4_write, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/alloc4k.img,format=raw,if=ide,index=0,snapshot=on",
             "ata_generic.all_generic_ide=1");

KTEST_SUITE_CONFIGURED(ext4_write_error, ext4_write_error_cases);
KTEST_CONFIG(ext4_write_error, "blkdebug",
             "-m 256M -drive file=blkdebug:@BUILD@/user/ext4-images/ioerr.conf:@BUILD@/user/ext4-images/ioerr.img,"
             "format=raw,if=ide,index=0",
             "ata_generic.all_generic_ide=1");
