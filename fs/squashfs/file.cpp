// The squashfs read path of regular files and symbolic links.  A regular
// file's data blocks lie one after the other from its start block; their
// length words follow the inode in the inode table (the block list).  The
// block-list index cache remembers, for large files, where every 2048th
// (or more) block's length word and data start, so a read of block B
// starts from a cached point instead of the list's start.  A data block is
// decompressed straight into every page-cache page it covers; the tail of
// a file may live in a shared fragment block instead.
#include "squashfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// ---- the block-list index cache ------------------------------------------------------------

struct squashfs_meta_index *locate_meta_index(struct inode *inode, unsigned int offset, unsigned int index) {
  // Returns, locked, the slot of this inode whose first entry is the highest within offset..index,
  // or null. Raising offset at each match makes later matches beat earlier ones: with slots
  // starting at 1 and 200, a search for 1..300 ends on 200. A locked slot is passed over, as its
  // holder may be adding entries.
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  struct squashfs_meta_index *meta = nullptr;
  mutex_lock(&msblk->meta_index_mutex);
  if (msblk->meta_index) {
    for (unsigned int i = 0; i < SQUASHFS_META_SLOTS; i++) {
      struct squashfs_meta_index *slot = &msblk->meta_index[i];
      if (slot->inode_number == inode->i_ino && slot->first >= offset && slot->first <= index && !slot->locked) {
        offset = slot->first;
        meta = slot;
      }
    }
    // The lock is taken under the mutex but outlasts it, so the caller can read metadata and fill
    // entries without holding the mutex, until release_meta_index.
    if (meta) meta->locked = 1;
  }
  mutex_unlock(&msblk->meta_index_mutex);
  return meta;
}

// Claims an unlocked slot for this inode, dropping what it held, and returns it locked with no
// entries. Null means that the array could not be allocated or that all slots are locked.
struct squashfs_meta_index *empty_meta_index(struct inode *inode, unsigned int offset, unsigned int skip) {
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  struct squashfs_meta_index *meta = nullptr;
  mutex_lock(&msblk->meta_index_mutex);
  if (!msblk->meta_index) {
    // The array is made on first use. Its zeroed slots carry inode number 0, which belongs to no
    // inode, so locate_meta_index cannot match them.
    msblk->meta_index = (struct squashfs_meta_index *)kcalloc(SQUASHFS_META_SLOTS, sizeof(struct squashfs_meta_index),
                                                              GFP_KERNEL);
    if (!msblk->meta_index) {
      pr_err("SQUASHFS error: Failed to allocate meta_index\n");
      goto out;
    }
    msblk->next_meta_slot = 0;
  }
  // Searching on from the slot after the last one claimed reuses the slots in turn.
  for (unsigned int n = 0, i = (unsigned int)msblk->next_meta_slot; n < SQUASHFS_META_SLOTS; n++) {
    if (!msblk->meta_index[i].locked) {
      meta = &msblk->meta_index[i];
      msblk->next_meta_slot = (int)((i + 1) % SQUASHFS_META_SLOTS);
      break;
    }
    i = (i + 1) % SQUASHFS_META_SLOTS;
  }
  if (meta) {
    meta->inode_number = (u32)inode->i_ino;
    meta->first = offset;
    meta->skip = (u16)skip;
    meta->entry_count = 0;
    meta->locked = 1;
  }
out:
  mutex_unlock(&msblk->meta_index_mutex);
  return meta;
}

void release_meta_index(struct inode *inode, struct squashfs_meta_index *meta) {
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  mutex_lock(&msblk->meta_index_mutex);
  // The entries stay in the slot, where later reads of the same file can find them.
  meta->locked = 0;
  mutex_unlock(&msblk->meta_index_mutex);
}

// The sum of the stored lengths of n blocks whose words start at the
// metadata reference, which moves past them.
long long read_indexes(struct super_block *sb, int n, u64 *start_block, int *offset) {
  // One page holds 1024 length words, so a step of 2048 blocks takes two turns of the loop.
  u32 *blist = (u32 *)kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
  long long block = 0;
  if (!blist) {
    pr_err("SQUASHFS error: read_indexes: Failed to allocate block_list\n");
    return -ENOMEM;
  }
  while (n) {
    int blocks = min(n, (int)(SQUASHFS_PAGE_SIZE / 4));
    int err = squashfs_read_meta(sb, blist, start_block, offset, blocks * 4);
    if (err < 0) {
      pr_err("SQUASHFS error: read_indexes: reading block [%llx:%x]\n", *start_block, *offset);
      kfree(blist);
      return err;
    }
    for (int i = 0; i < blocks; i++) {
      // Words come from the image; one out of range would put every later block's position wrong,
      // so the sum is given up with -EIO.
      if (blist[i] > SQUASHFS_DATA_WORD_MAX) {
        kfree(blist);
        return -EIO;
      }
      // The flag for uncompressed data shares the word with the length and must not enter the sum.
      // A hole has the word 0 and adds nothing.
      block += blist[i] & ~SQUASHFS_DATA_UNCOMPRESSED;
    }
    n -= blocks;
  }
  kfree(blist);
  return block;
}

// Stretches the distance between cached points for large files, so that fewer slots cover them. A
// file of fewer than (SQUASHFS_META_ENTRIES + 1) * SQUASHFS_META_INDEXES blocks gets 1, one of
// twice that number gets 3, and the result stops at 7.
unsigned int calculate_skip(u64 blocks) {
  u64 skip = blocks / ((SQUASHFS_META_ENTRIES + 1) * SQUASHFS_META_INDEXES);
  return (unsigned int)min((u64)7, skip + 1);
}

// Walks the index cache (and extends it) towards block `index`: the block
// index reached, with the reference of its length word and its data position.
long long fill_meta_index(struct inode *inode, unsigned int index, u64 *index_block, int *index_offset,
                          u64 *data_block) {
  // offset counts the granules walked so far, and the three cur_ values describe the position
  // after them. They start at granule 0, the beginning of the block list and of the file's data.
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  struct squashfs_incore_inode *sqi = squashfs_i(inode);
  unsigned int skip = calculate_skip((u64)i_size_read(inode) >> msblk->block_log);
  unsigned int offset = 0;
  u64 cur_index_block = sqi->block_list_block;
  int cur_offset = sqi->meta_offset;
  u64 cur_data_block = sqi->start_block;
  unsigned int granule = SQUASHFS_META_INDEXES * skip;

  // From here index counts granules, not blocks. With a granule of 2048, block 5000 becomes 2 and
  // the function returns 4096; a block below 2048 skips the loop and starts from the list's
  // beginning.
  index /= granule;
  while (offset < index) {
    struct squashfs_meta_index *meta = locate_meta_index(inode, offset + 1, index);
    if (!meta) {
      meta = empty_meta_index(inode, offset + 1, skip);
      // Running out of slots is no error: the position reached so far is still right, and
      // read_blocklist sums the remaining words itself.
      if (!meta) break;
    } else {
      // Jumps to the slot's last entry, or to the wanted one if the slot reaches further. This
      // relies on a found slot having at least one entry.
      offset = min(index, meta->first + meta->entry_count - 1u);
      struct squashfs_meta_entry *entry = &meta->entries[offset - meta->first];
      cur_index_block = entry->index_block + msblk->inode_table_start;
      cur_offset = entry->index_offset;
      cur_data_block = entry->data_block;
    }
    // Adds entries after the slot's last one until the wanted granule is reached or the slot is
    // full. In the second case the outer loop goes on with another slot. Nothing runs when the
    // slot already covers index.
    for (unsigned int i = meta->first + meta->entry_count; i <= index && i < meta->first + SQUASHFS_META_ENTRIES;
         i++) {
      long long res = read_indexes(inode->i_sb, (int)granule, &cur_index_block, &cur_offset);
      if (res < 0) {
        // A slot left empty must not be found again: locate_meta_index would return it, and the
        // step to its last entry would land before the first. Number 0 takes it out of the search,
        // while a slot with earlier entries stays usable.
        if (meta->entry_count == 0) meta->inode_number = 0;
        release_meta_index(inode, meta);
        return res;
      }
      cur_data_block += (u64)res;
      struct squashfs_meta_entry *entry = &meta->entries[i - meta->first];
      // Stored relative to the inode table, so that the block fits in 32 bits; the reading side
      // adds inode_table_start back.
      entry->index_block = (u32)(cur_index_block - msblk->inode_table_start);
      entry->index_offset = (u16)cur_offset;
      entry->data_block = cur_data_block;
      meta->entry_count++;
      offset++;
    }
    release_meta_index(inode, meta);
  }
  *index_block = cur_index_block;
  *index_offset = cur_offset;
  *data_block = cur_data_block;
  // Widened before the multiplication, because the result is a block number while offset counts
  // granules.
  return (long long)offset * granule;
}

// The length word of data block `index` and, through *block, where it starts.
int read_blocklist(struct inode *inode, unsigned int index, u64 *block) {
  u64 start;
  int offset;
  long long res = fill_meta_index(inode, index, &start, &offset, block);
  if (res < 0) return (int)res;
  // Sums the words between the cached point and the wanted block: for block 5000 reached at 4096,
  // that is 904 words. Their total moves *block to the data, and start and offset end up on the
  // block's own word.
  if (index > res) {
    long long blocks = read_indexes(inode->i_sb, (int)(index - res), &start, &offset);
    if (blocks < 0) return (int)blocks;
    *block += (u64)blocks;
  }
  u32 size;
  int err = squashfs_read_meta(inode->i_sb, &size, &start, &offset, sizeof(size));
  if (err < 0) return err;
  if (size > SQUASHFS_DATA_WORD_MAX) return -EIO;
  // The word still carries the flag for uncompressed data, which the block reader needs; 0 means a
  // hole and a negative value an error.
  return (int)size;
}

// ---- filling pages ---------------------------------------------------------------------------

// Copies `avail` bytes from the slot at `offset` into the page and zeroes
// the rest; up to date when every byte arrived.
void fill_one_page(struct page *page, struct squashfs_cache_slot *slot, int offset, int avail) {
  // Without a slot, avail has to be 0: nothing is copied, the whole page is zeroed and it counts
  // as complete. A slot that gives fewer bytes than avail leaves the page marked with an error,
  // its missing part zeroed.
  void *addr = kmap_atomic(page);
  int copied = slot ? squashfs_copy_out(addr, slot, offset, avail) : 0;
  memset((char *)addr + copied, 0, SQUASHFS_PAGE_SIZE - (size_t)copied);
  kunmap_atomic(addr);
  if (copied == avail)
    SetPageUptodate(page);
  else
    SetPageError(page);
}

struct page *grab_page_nowait(struct address_space *mapping, unsigned long index) {
  // The caller already holds the target page's lock. Waiting for a neighbour could deadlock with a
  // reader that holds that one and wants ours, so a busy page gives null and is left out. A page
  // returned is locked and referenced.
  return pagecache_get_page(mapping, index, FIND_LOCK | FIND_CREATE | FIND_NOFS | FIND_NOWAIT,
                            mapping_gfp_mask(mapping));
}

// Spreads `bytes` of a block (from the slot, or zeros without one) over
// every page of that block, the target included.
void spread_block(struct page *page, struct squashfs_cache_slot *slot, int bytes, int offset) {
  // Unlocks every page it handles, the target too, so the caller must not touch the target's lock
  // afterwards. The reference on the target stays with the caller.
  struct inode *inode = page->mapping->host;
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  // A block of 2^17 bytes has 32 pages and mask 31, so page 40 belongs to the block covering pages
  // 32 to 63.
  unsigned long mask = (1ul << (msblk->block_log - 12)) - 1;
  unsigned long start_index = page->index & ~mask;
  unsigned long end_index = start_index | mask;
  for (unsigned long i = start_index; i <= end_index && bytes > 0;
       i++, bytes -= (int)SQUASHFS_PAGE_SIZE, offset += (int)SQUASHFS_PAGE_SIZE) {
    // For 5000 bytes the first page gets 4096 and the second 904, and then the loop ends. Without
    // a slot, avail is 0 and the pages are filled with zeros.
    int avail = slot ? min(bytes, (int)SQUASHFS_PAGE_SIZE) : 0;
    struct page *push = i == page->index ? page : grab_page_nowait(page->mapping, i);
    if (!push) continue;
    if (!PageUptodate(push)) fill_one_page(push, slot, offset, avail);
    unlock_page(push);
    if (push != page) put_page(push);
  }
}

// On success every page is filled and unlocked, the target included. On failure the neighbours are
// finished here, but the target stays locked for squashfs_read_file_page to mark and unlock.
int read_direct_block(struct page *target, u64 block, int bsize, int expected) {
  struct inode *inode = target->mapping->host;
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  unsigned long mask = (1ul << (msblk->block_log - 12)) - 1;
  unsigned long start_index = target->index & ~mask;
  // The last block may stop early: a file of 10000 bytes ends in page 2, so no pages beyond it are
  // taken. The size is above 0 here, since the caller has turned away pages past the end.
  unsigned long end_index = (unsigned long)min((u64)(start_index | mask), (u64)(i_size_read(inode) - 1) >> 12);
  int pages = (int)(end_index - start_index + 1), missing = 0, res;
  struct page **page = (struct page **)kcalloc((size_t)pages, sizeof(*page), GFP_KERNEL);
  if (!page) return -ENOMEM;
  struct squashfs_output_actor *actor = squashfs_actor_new_mapped(page, pages, 0);
  if (!actor) {
    kfree(page);
    return -ENOMEM;
  }
  for (int i = 0; i < pages; i++) {
    unsigned long n = start_index + (unsigned long)i;
    page[i] = n == target->index ? target : grab_page_nowait(target->mapping, n);
    if (!page[i]) {
      missing++;
      continue;
    }
    if (PageUptodate(page[i])) {
      // A page that is already up to date may be in use by readers, so it is not written again.
      // Its null entry counts as missing and sends the whole block through the data cache.
      unlock_page(page[i]);
      put_page(page[i]);
      page[i] = nullptr;
      missing++;
    }
  }
  if (missing) {
    // Some pages cannot be written straight: decompress into the data
    // cache and copy the pages that are there.
    struct squashfs_cache_slot *slot = squashfs_data_block_get(inode->i_sb, block, bsize);
    res = slot->error;
    if (res) {
      pr_err("SQUASHFS error: Unable to read page, block %llx, size %x\n", block, bsize);
      squashfs_cache_release(slot);
      goto mark_errored;
    }
    int bytes = expected;
    for (int n = 0, offset = 0; n < pages && bytes > 0;
         n++, bytes -= (int)SQUASHFS_PAGE_SIZE, offset += (int)SQUASHFS_PAGE_SIZE) {
      if (!page[n]) continue;
      // The block is now in the slot, so each page gets its own part; one for which the slot holds
      // too little is marked with an error by itself.
      fill_one_page(page[n], slot, offset, min(bytes, (int)SQUASHFS_PAGE_SIZE));
      unlock_page(page[n]);
      if (page[n] != target) put_page(page[n]);
    }
    squashfs_cache_release(slot);
    res = 0;
    goto out;
  }
  res = squashfs_read_block(inode->i_sb, block, bsize, nullptr, actor);
  if (res < 0) goto mark_errored;
  // The block must give exactly the bytes the file size calls for; otherwise some pages would hold
  // stale memory and yet be marked up to date.
  if (res != expected) {
    res = -EIO;
    goto mark_errored;
  }
  // A file's end inside a page leaves the rest of that page unwritten, and it must read as zeros.
  if (expected % (int)SQUASHFS_PAGE_SIZE)
    zero_page_segments(page[pages - 1], (unsigned int)expected % SQUASHFS_PAGE_SIZE, SQUASHFS_PAGE_SIZE);
  for (int i = 0; i < pages; i++) {
    // The flag is set before the unlock, because a task waiting for the page checks it as soon as
    // it has the lock.
    SetPageUptodate(page[i]);
    unlock_page(page[i]);
    if (page[i] != target) put_page(page[i]);
  }
  res = 0;
  goto out;

mark_errored:
  // The caller finishes the target page.
  for (int i = 0; i < pages; i++) {
    if (!page[i] || page[i] == target) continue;
    SetPageError(page[i]);
    unlock_page(page[i]);
    put_page(page[i]);
  }
out:
  kfree(actor);
  kfree(page);
  return res;
}

int read_fragment_tail(struct page *page, int expected) {
  struct inode *inode = page->mapping->host;
  struct squashfs_incore_inode *sqi = squashfs_i(inode);
  // The fragment block holds the tails of several files; this one's bytes start at
  // fragment_offset. Reading it through the cache lets neighbouring small files share one
  // decompression.
  struct squashfs_cache_slot *slot = squashfs_fragment_block_get(inode->i_sb, sqi->fragment_block, sqi->fragment_size);
  int res = slot->error;
  if (res)
    pr_err("SQUASHFS error: Unable to read page, block %llx, size %x\n", sqi->fragment_block, sqi->fragment_size);
  else
    spread_block(page, slot, expected, sqi->fragment_offset);
  squashfs_cache_release(slot);
  return res;
}

} // namespace

int squashfs_read_file_page(struct file *, struct page *page) {
  // Always returns 0; the outcome is in the page's flags, and the page is unlocked on every path.
  struct inode *inode = page->mapping->host;
  struct squashfs_sb_info *msblk = squashfs_sb(inode->i_sb);
  unsigned long index = page->index >> (msblk->block_log - 12);
  loff_t size = i_size_read(inode);
  unsigned long file_end = (unsigned long)(size >> msblk->block_log);
  // With blocks of 131072 bytes, a file of 300000 has file_end 2, and its block 2 is expected to
  // hold 300000 - 262144 = 37856 bytes. Every block before it is full.
  int expected = index == file_end ? (int)(size & (msblk->block_size - 1)) : (int)msblk->block_size;
  int res = 0;

  // A page wholly past the end of the file is not an error: it is zeroed and marked up to date.
  if ((u64)page->index >= ((u64)size + SQUASHFS_PAGE_SIZE - 1) >> 12) goto out;
  // Only the partial block at the end can be in a fragment; without one, that block is in the
  // block list like the others.
  if (index < file_end || squashfs_i(inode)->fragment_block == SQUASHFS_INVALID_BLK) {
    u64 block = 0;
    int bsize = read_blocklist(inode, (unsigned int)index, &block);
    if (bsize < 0) {
      res = bsize;
      goto error_out;
    }
    if (bsize == 0) {
      spread_block(page, nullptr, expected, 0);  // a hole
      return 0;
    }
    res = read_direct_block(page, block, bsize, expected);
  } else {
    res = read_fragment_tail(page, expected);
  }
  // The helper has already unlocked the target, so the code below, which unlocks it, must not run.
  if (!res) return 0;
error_out:
  SetPageError(page);
out:
  zero_page_segments(page, 0, SQUASHFS_PAGE_SIZE);
  // A page that failed is zeroed too, so it shows no old memory, but it is not marked up to date.
  if (!PageError(page)) SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

namespace {

// A link's text, page by page, from the metadata after its inode.
int squashfs_symlink_read_page(struct file *, struct page *page) {
  struct inode *inode = page->mapping->host;
  struct super_block *sb = inode->i_sb;
  struct squashfs_incore_inode *sqi = squashfs_i(inode);
  // The byte position of the page within the text; length is what remains of it there, at most one
  // page.
  int index = (int)(page->index << 12);
  u64 block = sqi->start_block;
  int offset = sqi->meta_offset;
  int length = (int)min(i_size_read(inode) - index, (loff_t)SQUASHFS_PAGE_SIZE);
  int bytes, copied;

  if (index) {
    // With a null destination the read only moves block and offset past the text of the earlier
    // pages.
    bytes = squashfs_read_meta(sb, nullptr, &block, &offset, index);
    if (bytes < 0) {
      pr_err("SQUASHFS error: Unable to read symlink [%llx:%x]\n", sqi->start_block, sqi->meta_offset);
      goto error_out;
    }
  }
  if (length < 1) zero_page_segments(page, 0, SQUASHFS_PAGE_SIZE);
  // Text may cross metadata blocks: 100 bytes that start at offset 8150 of an 8192-byte block come
  // as 42, then 58 from offset 0 of the next. Only the first turn uses the inode's own offset.
  for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
    struct squashfs_cache_slot *slot = squashfs_cache_lookup(sb, squashfs_sb(sb)->meta_cache, block, 0);
    if (slot->error) {
      pr_err("SQUASHFS error: Unable to read symlink [%llx:%x]\n", sqi->start_block, sqi->meta_offset);
      squashfs_cache_release(slot);
      goto error_out;
    }
    // Mapped only after the lookup, which may sleep, as an atomic mapping must not be held across
    // a sleep.
    char *addr = (char *)kmap_atomic(page);
    copied = squashfs_copy_out(addr + bytes, slot, offset, length - bytes);
    // The last piece also zeroes the rest of the page, which ends a link text shorter than a page
    // with a null byte.
    if (copied == length - bytes)
      memset(addr + length, 0, SQUASHFS_PAGE_SIZE - (size_t)length);
    else
      block = slot->next_block;
    kunmap_atomic(addr);
    squashfs_cache_release(slot);
    if (copied == 0) goto error_out;  // nothing more where the text should go on
  }
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
error_out:
  SetPageError(page);
  unlock_page(page);
  return 0;
}

} // namespace

const struct aops squashfs_aops = {.readpage = squashfs_read_file_page};
const struct aops squashfs_symlink_aops = {.readpage = squashfs_symlink_read_page};
// page_get_link takes the text from the page cache, which is filled through
// squashfs_symlink_read_page.
const struct inode_ops squashfs_symlink_inode_ops = {.get_link = page_get_link};
