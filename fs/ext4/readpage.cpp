// ext4's read path: page-cache pages of files and block-kept symlinks are
// filled by one multi-page reader that maps file blocks with
// ext4_map_blocks and sends one bio per run of pages whose blocks follow
// each other on disk.  Holes, unwritten extents and the part of a page
// past the end of file read as zeroes; pages that do not fit that simple
// case go to the generic buffer-head reader.
#include "ext4.h"
#include "inline.h"

#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mempool.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Read bios carry no post-read work (no decryption or verification here);
// the pool exists so that a completion finding a context has somewhere to put it.
struct ext4_bio_post_read_ctx {
  struct bio *bio;
  unsigned int steps;
};
struct kmem_cache *ext4_post_read_cachep;
struct mempool *ext4_post_read_pool;
constexpr int EXT4_POST_READ_POOL = 128;
constexpr unsigned int MAX_BLOCKS_PER_PAGE = PAGE_SIZE / EXT4_MIN_BLOCK_SIZE;

void ext4_read_bio_done(struct bio *bio) {
  bool failed = bio->status != 0;
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    struct bio_vec *bv = &bio->vecs[i];
    unsigned int first = bv->bv_offset >> PAGE_SHIFT;
    unsigned int last = (bv->bv_offset + bv->bv_len - 1) >> PAGE_SHIFT;
    for (unsigned int p = first; p <= last; p++) {
      struct page *page = bv->bv_page + p;
      if (failed || PageError(page)) {
        // A later read retries the page.
        ClearPageUptodate(page);
        ClearPageError(page);
      } else {
        SetPageUptodate(page);
      }
      unlock_page(page);
    }
  }
  if (bio->owner_data) mempool_free(bio->owner_data, ext4_post_read_pool);
  bio_put(bio);
}

struct bio *submit_read(struct bio *bio) {
  bio_clip_to_device_end(bio);
  submit_bio(bio);
  return nullptr;
}

struct bio *new_read_bio(struct inode *inode, u64 block, unsigned int pages, bool readahead) {
  struct bdev *bdev = inode->i_sb->s_bdev;
  // A waiting allocation from the bio pool does not fail.
  struct bio *bio = bio_alloc(GFP_NOFS, pages < BIO_MAX_VECS ? pages : BIO_MAX_VECS);
  if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio->cursor.sector = block << (inode->i_blkbits - 9);
  bio->on_complete = ext4_read_bio_done;
  bio->owner_data = nullptr;
  bio->op_flags = REQ_OP_READ | (readahead ? REQ_READAHEAD : 0);
  return bio;
}

}  // namespace

int ext4_read_pages_bio(struct inode *inode, struct readahead_request *rac, struct page *page) {
  const unsigned int bits = inode->i_blkbits;
  const unsigned int per = PAGE_SIZE >> bits;
  const u64 blocksize = 1ull << bits;
  struct bio *bio = nullptr;
  u64 bio_last_block = 0;
  struct ext4_map_request map = {};
  u64 blocks[MAX_BLOCKS_PER_PAGE];
  // The pages of the call not yet handled, this one included.
  unsigned int count = 1;
  for (bool first = true;; first = false) {
    if (rac) {
      page = readahead_page(rac);
      if (!page) break;
      count = rac->nr_pages;
    } else if (!first) {
      break;
    }
    unsigned int page_block = 0, first_hole = per;
    bool fully_mapped = true;
    u64 block_in_file, last_block, relative;
    unsigned int length;
    if (page_has_buffers(page)) goto confused;
    block_in_file = (u64)page->index << (PAGE_SHIFT - bits);
    last_block = block_in_file + (u64)count * per;
    {
      u64 blocks_in_file = ((u64)i_size_read(inode) + blocksize - 1) >> bits;
      if (last_block > blocks_in_file) last_block = blocks_in_file;
    }
    // What is left of the previous answer first.
    if ((map.m_flags & EXT4_MAP_MAPPED) && block_in_file > map.m_lblock &&
        block_in_file < (u64)map.m_lblock + map.m_len) {
      u64 offset = block_in_file - map.m_lblock;
      u64 left = map.m_len - offset;
      for (relative = 0;; relative++) {
        if (relative == left) {
          map.m_flags &= ~EXT4_MAP_MAPPED;
          break;
        }
        if (page_block == per) break;
        blocks[page_block++] = map.m_pblock + offset + relative;
        block_in_file++;
      }
    }
    while (page_block < per) {
      if (block_in_file < last_block) {
        map.m_lblock = (u32)block_in_file;
        map.m_len = (u32)(last_block - block_in_file);
        if (ext4_map_blocks(nullptr, inode, &map, 0) < 0) {
          // A failed mapping is no answer: the next page must not take
          // blocks from a range it refused.
          map.m_flags = 0;
          SetPageError(page);
          zero_page_segments(page, 0, PAGE_SIZE);
          unlock_page(page);
          goto next_page;
        }
      } else {
        map.m_flags = 0;
      }
      if (!(map.m_flags & EXT4_MAP_MAPPED)) {
        // A hole, a delayed or unwritten range, or past the end of file.
        fully_mapped = false;
        if (first_hole == per) first_hole = page_block;
        page_block++;
        block_in_file++;
        continue;
      }
      if (first_hole != per) goto confused;  // data after a hole in the page
      if (page_block && blocks[page_block - 1] != map.m_pblock - 1) goto confused;
      for (relative = 0;; relative++) {
        if (relative == map.m_len) {
          map.m_flags &= ~EXT4_MAP_MAPPED;
          break;
        }
        if (page_block == per) break;
        blocks[page_block++] = map.m_pblock + relative;
        block_in_file++;
      }
    }
    if (first_hole != per) {
      zero_page_segments(page, first_hole << bits, PAGE_SIZE);
      if (first_hole == 0) {
        SetPageUptodate(page);
        unlock_page(page);
        goto next_page;
      }
    } else if (fully_mapped) {
      SetPageMappedToDisk(page);
    }
    if (bio && bio_last_block != blocks[0] - 1) bio = submit_read(bio);
  alloc_new:
    if (!bio) bio = new_read_bio(inode, blocks[0], count, rac != nullptr);
    length = first_hole << bits;
    if ((unsigned int)bio_add_page(bio, page, length, 0) < length) {
      bio = submit_read(bio);
      goto alloc_new;
    }
    relative = block_in_file - map.m_lblock;
    if (((map.m_flags & EXT4_MAP_BOUNDARY) && relative == map.m_len) || first_hole != per)
      bio = submit_read(bio);
    else
      bio_last_block = blocks[per - 1];
    goto next_page;
  confused:
    if (bio) bio = submit_read(bio);
    if (!PageUptodate(page))
      block_read_full_page(page, ext4_getblock_cb);
    else
      unlock_page(page);
  next_page:
    if (rac) put_page(page);
  }
  if (bio) submit_read(bio);
  return 0;
}

int ext4_readpage(struct file *, struct page *page) {
  struct inode *inode = page->mapping->host;
  if (ext4_has_inline_data(inode)) {
    int err = ext4_readpage_inline(inode, page);
    if (err != -EAGAIN) return err;
  }
  return ext4_read_pages_bio(inode, nullptr, page);
}

void ext4_readahead(struct readahead_request *rac) {
  struct inode *inode = rac->mapping->host;
  // Inline pages are read one by one through readpage.
  if (ext4_has_inline_data(inode)) return;
  ext4_read_pages_bio(inode, rac, nullptr);
}

int ext4_read_path_setup(void) {
  ext4_post_read_cachep = kmem_cache_create("ext4_bio_post_read_ctx", sizeof(struct ext4_bio_post_read_ctx), 0,
                                            0, nullptr);
  if (!ext4_post_read_cachep) return -ENOMEM;
  ext4_post_read_pool = mempool_create_slab_pool(EXT4_POST_READ_POOL, ext4_post_read_cachep);
  if (!ext4_post_read_pool) {
    kmem_cache_destroy(ext4_post_read_cachep);
    ext4_post_read_cachep = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void ext4_read_path_teardown(void) {
  if (ext4_post_read_pool) mempool_destroy(ext4_post_read_pool);
  if (ext4_post_read_cachep) kmem_cache_destroy(ext4_post_read_cachep);
  ext4_post_read_pool = nullptr;
  ext4_post_read_cachep = nullptr;
}
