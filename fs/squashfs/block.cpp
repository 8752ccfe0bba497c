// Reading squashfs blocks: every byte the filesystem takes from its device
// comes through squashfs_read_block, which finds the block's stored length
// (a metadata block's 16-bit word in front of it, a data block's 32-bit
// word from its caller), checks the block against the image's size, fetches
// the device blocks that cover it with one bio and either copies the stored
// bytes or decompresses them into an output actor.
#include "squashfs.h"

#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bdev.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

void squashfs_bio_free(struct bio *bio) {
  bio_free_pages(bio);
  bio_put(bio);
}

int squashfs_bio_fetch(struct super_block *sb, u64 index, int length, struct bio **biop, int *block_offset) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  u64 dev_size = (u64)msblk->dev_block_size;
  u64 read_start = index & ~(dev_size - 1);
  u64 first_dev_block = read_start >> msblk->dev_block_log;
  u64 read_end = (index + (u64)length + dev_size - 1) & ~(dev_size - 1);
  u64 total = read_end - read_start;
  unsigned int offset = (unsigned int)(read_start - (index & ~(u64)(SQUASHFS_PAGE_SIZE - 1)));
  unsigned int page_count = (unsigned int)((total + offset + SQUASHFS_PAGE_SIZE - 1) / SQUASHFS_PAGE_SIZE);

  struct bio *bio = page_count <= BIO_MAX_VECS ? bio_alloc(GFP_NOIO, page_count) : bio_kmalloc(GFP_NOIO, page_count);
  if (!bio) return -ENOMEM;
  struct bdev *bdev = sb->s_bdev;
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio->op_flags = REQ_OP_READ;
  bio->cursor.sector = first_dev_block * (dev_size / SECTOR_SIZE);

  int error = 0;
  for (unsigned int i = 0; i < page_count; i++) {
    unsigned int len = (unsigned int)min((u64)(SQUASHFS_PAGE_SIZE - offset), total);
    struct page *page = alloc_page(GFP_NOIO);
    if (!page) {
      error = -ENOMEM;
      break;
    }
    if (bio_add_page(bio, page, len, offset) != (int)len) {
      __free_page(page);
      error = -EIO;
      break;
    }
    offset = 0;
    total -= len;
  }
  if (!error) error = submit_bio_wait(bio);
  if (error) {
    squashfs_bio_free(bio);
    return error;
  }
  *biop = bio;
  *block_offset = (int)(index & (dev_size - 1));
  return 0;
}

namespace {

// The bytes of a completed bio's segments, in order (its pages are low
// memory, so a segment merged over several pages is one run of addresses).
template <typename Fn> void for_each_bio_run(struct bio *bio, Fn fn) {
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    struct bio_vec *bv = &bio->vecs[i];
    if (!fn((const u8 *)page_address(bv->bv_page) + bv->bv_offset, (int)bv->bv_len)) return;
  }
}

// Copies `length` stored bytes starting `offset` bytes into the bio into
// the actor's targets: the bytes copied.
int copy_stored(struct bio *bio, int offset, int length, struct squashfs_output_actor *actor) {
  u8 *out = (u8 *)squashfs_actor_start(actor);
  int out_pos = 0, copied = 0;
  for_each_bio_run(bio, [&](const u8 *data, int len) {
    if (offset >= len) {
      offset -= len;
      return true;
    }
    data += offset;
    len -= offset;
    offset = 0;
    while (len > 0 && copied < length && out) {
      int n = min(min(len, length - copied), (int)SQUASHFS_PAGE_SIZE - out_pos);
      memcpy(out + out_pos, data, (size_t)n);
      data += n;
      len -= n;
      copied += n;
      out_pos += n;
      if (out_pos == (int)SQUASHFS_PAGE_SIZE) {
        out = (u8 *)squashfs_actor_advance(actor);
        out_pos = 0;
      }
    }
    return copied < length && out;
  });
  squashfs_actor_end(actor);
  return copied;
}

// The 16-bit length word of the metadata block at `index`, whose second
// byte may lie in another segment.
int read_length_word(struct super_block *sb, u64 index, u16 *word) {
  struct bio *bio;
  int offset;
  int ret = squashfs_bio_fetch(sb, index, 2, &bio, &offset);
  if (ret) return ret;
  u8 bytes[2];
  int got = 0;
  for_each_bio_run(bio, [&](const u8 *data, int len) {
    if (offset >= len) {
      offset -= len;
      return true;
    }
    for (int i = offset; i < len && got < 2; i++) bytes[got++] = data[i];
    offset = 0;
    return got < 2;
  });
  squashfs_bio_free(bio);
  if (got < 2) return -EIO;
  *word = (u16)(bytes[0] | (bytes[1] << 8));
  return 0;
}

} // namespace

int squashfs_read_block(struct super_block *sb, u64 index, int length, u64 *next_index,
                        struct squashfs_output_actor *actor) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  bool compressed;
  u64 stored;
  int res;
  struct bio *bio = nullptr;
  int offset;

  if (length) {
    u32 word = (u32)length;
    if (word & SQUASHFS_DATA_IO_ERROR) {
      res = -EIO;
      goto out;
    }
    compressed = !(word & SQUASHFS_DATA_UNCOMPRESSED);
    stored = word & ~SQUASHFS_DATA_UNCOMPRESSED;
  } else {
    // A metadata block's failures name the position after its length word.
    u64 word_pos = index;
    index += 2;
    // Compared without the sum, which wraps for a damaged position near
    // the top of the 64-bit range.
    if ((u64)msblk->image_bytes < 2 || word_pos > (u64)msblk->image_bytes - 2) {
      res = -EIO;
      goto out;
    }
    u16 word;
    res = read_length_word(sb, word_pos, &word);
    if (res) goto out;
    compressed = !(word & SQUASHFS_METADATA_UNCOMPRESSED);
    stored = word & ~SQUASHFS_METADATA_UNCOMPRESSED;
    if (!stored) stored = SQUASHFS_METADATA_UNCOMPRESSED;
  }
  // Written so that a position near the top of the 64-bit range (a sum of
  // corrupt block lengths) cannot wrap past the check.
  if (stored > (u64)actor->length || index > (u64)msblk->image_bytes || stored > (u64)msblk->image_bytes - index) {
    res = -EIO;
    goto out;
  }
  if (next_index) *next_index = index + stored;
  res = squashfs_bio_fetch(sb, index, (int)stored, &bio, &offset);
  if (res) goto out;
  if (compressed) {
    res = msblk->decomp_stream ? squashfs_decompress_block(msblk, bio, offset, (int)stored, actor) : -EIO;
  } else {
    res = copy_stored(bio, offset, (int)stored, actor);
  }
  squashfs_bio_free(bio);
out:
  if (res < 0) pr_err("SQUASHFS error: Failed to read block 0x%llx: %d\n", index, res);
  return res;
}

// ---- output actors ------------------------------------------------------------------------------

namespace {

void *buffer_start(struct squashfs_output_actor *a) {
  a->next_index = 1;
  return a->targets.buffers[0];
}

void *buffer_advance(struct squashfs_output_actor *a) {
  return a->next_index == a->page_count ? nullptr : a->targets.buffers[a->next_index++];
}

void buffer_end(struct squashfs_output_actor *) {}

void *page_start(struct squashfs_output_actor *a) {
  a->next_index = 1;
  a->mapped_addr = kmap_atomic(a->targets.pages[0]);
  return a->mapped_addr;
}

void *page_advance(struct squashfs_output_actor *a) {
  if (a->mapped_addr) kunmap_atomic(a->mapped_addr);
  a->mapped_addr = nullptr;
  if (a->next_index == a->page_count) return nullptr;
  a->mapped_addr = kmap_atomic(a->targets.pages[a->next_index++]);
  return a->mapped_addr;
}

void page_end(struct squashfs_output_actor *a) {
  if (a->mapped_addr) kunmap_atomic(a->mapped_addr);
  a->mapped_addr = nullptr;
}

struct squashfs_output_actor *actor_alloc(int count, int length) {
  struct squashfs_output_actor *a = (struct squashfs_output_actor *)kzalloc(sizeof(struct squashfs_output_actor), GFP_KERNEL);
  if (!a) return nullptr;
  a->page_count = count;
  a->length = length ? length : count * (int)SQUASHFS_PAGE_SIZE;
  return a;
}

} // namespace

struct squashfs_output_actor *squashfs_actor_new(void **buffers, int count, int length) {
  struct squashfs_output_actor *a = actor_alloc(count, length);
  if (!a) return nullptr;
  a->targets.buffers = buffers;
  a->start_op = buffer_start;
  a->advance_op = buffer_advance;
  a->end_op = buffer_end;
  return a;
}

struct squashfs_output_actor *squashfs_actor_new_mapped(struct page **pages, int count, int length) {
  struct squashfs_output_actor *a = actor_alloc(count, length);
  if (!a) return nullptr;
  a->targets.pages = pages;
  a->start_op = page_start;
  a->advance_op = page_advance;
  a->end_op = page_end;
  return a;
}
