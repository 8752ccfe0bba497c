// squashfs caches: small fixed sets of slots holding uncompressed blocks
// ("metadata", "fragment", "data"), filled through squashfs_read_block and
// shared by reference counts; on them the metadata reader that follows a
// metadata reference across block boundaries, and the reader of tables
// stored uncompressed.
#include "squashfs.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Finds or fills the slot for a block and returns it with a reference taken, which the caller
// hands back through squashfs_cache_release, also when slot->error is set. The metadata, fragment
// and data readers all go through this lookup and differ only in the cache they name. free_count
// equals the number of slots with refcount 0, and lookup and release keep it so together. A failed
// read stays in its slot, so later hits on that block get the same error until the slot is
// refilled. squashfs_read_meta builds on lookup, copy-out and release, while raw tables bypass the
// slots.
struct squashfs_cache_slot *squashfs_cache_lookup(struct super_block *sb, struct squashfs_entry_cache *cache,
                                                  u64 block, int length) {
  struct squashfs_cache_slot *slot;
  int i, n;
  for (;;) {
    // The scan starts at the last hit, since successive reads often want the same block. n counts
    // the slots still to try, so a nonzero n after the loop means a match at i.
    for (i = cache->search_from, n = cache->entry_count; n; n--) {
      if (cache->entry[i].block == block) {
        cache->search_from = i;
        break;
      }
      i = (i + 1) % cache->entry_count;
    }
    if (n) break;
    // A miss: refill a free slot, waiting for one when all are held.
    if (cache->free_count == 0) {
      cache->waiter_count++;
      wait_event(cache->wait_queue, cache->free_count);
      cache->waiter_count--;
      // Another task may have brought the block in during the sleep, so the search starts again
      // rather than taking a slot at once.
      continue;
    }
    i = cache->evict_next;
    // A nonzero free_count means some slot has refcount 0, so this scan ends on one. Starting at
    // evict_next makes replacement go round the slots in turn.
    for (n = 0; n < cache->entry_count; n++) {
      if (cache->entry[i].refcount == 0) break;
      i = (i + 1) % cache->entry_count;
    }
    cache->evict_next = (i + 1) % cache->entry_count;
    slot = &cache->entry[i];
    cache->free_count--;
    // The block number and pending are set before the read, which may sleep. A second task wanting
    // the same block then finds this slot and waits on it instead of reading the block into
    // another one.
    slot->block = block;
    slot->refcount = 1;
    slot->pending = 1;
    slot->waiter_count = 0;
    slot->error = 0;
    slot->length = squashfs_read_block(sb, block, length, &slot->next_block, slot->actor);
    if (slot->length < 0) slot->error = slot->length;
    slot->pending = 0;
    if (slot->waiter_count) wake_up_all(&slot->wait_queue);
    goto out;
  }
  slot = &cache->entry[i];
  // Only the step from refcount 0 to 1 takes a slot out of the free count; further holders share
  // it.
  if (slot->refcount == 0) cache->free_count--;
  slot->refcount++;
  if (slot->pending) {
    slot->waiter_count++;
    wait_event(slot->wait_queue, !slot->pending);
  }
out:
  if (slot->error) pr_err("SQUASHFS error: Unable to read %s cache entry [%llx]\n", cache->name, block);
  return slot;
}

void squashfs_cache_release(struct squashfs_cache_slot *slot) {
  struct squashfs_entry_cache *cache = slot->owner;
  if (--slot->refcount == 0) {
    cache->free_count++;
    // Only the last release frees a slot, so a task sleeping in the lookup is woken here and
    // nowhere else.
    if (cache->waiter_count) wake_up(&cache->wait_queue);
  }
}

// Also serves a half-built cache from squashfs_cache_create: the arrays start zeroed, so members
// not reached yet are null and are skipped or passed to kfree as null. No slot may still be held.
void squashfs_cache_destroy(struct squashfs_entry_cache *cache) {
  if (!cache) return;
  if (cache->entry) {
    for (int i = 0; i < cache->entry_count; i++) {
      struct squashfs_cache_slot *slot = &cache->entry[i];
      if (slot->data) {
        for (int j = 0; j < cache->pages_per_entry; j++) kfree(slot->data[j]);
        kfree(slot->data);
      }
      kfree(slot->actor);
    }
    kfree(cache->entry);
  }
  kfree(cache);
}

struct squashfs_entry_cache *squashfs_cache_create(const char *name, int entry_count, int block_size) {
  struct squashfs_entry_cache *cache = (struct squashfs_entry_cache *)kzalloc(sizeof(struct squashfs_entry_cache), GFP_KERNEL);
  if (!cache) {
    pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
    return nullptr;
  }
  cache->entry = entry_count > 0 ? (struct squashfs_cache_slot *)kcalloc((size_t)entry_count,
                                                                        sizeof(struct squashfs_cache_slot), GFP_KERNEL)
                                 : nullptr;
  if (!cache->entry) {
    pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
    kfree(cache);
    return nullptr;
  }
  cache->name = name;
  cache->search_from = cache->evict_next = 0;
  cache->free_count = cache->entry_count = entry_count;
  cache->block_size = block_size;
  // A block smaller than a page still gets one page; a 131072-byte block gets 32 pages of 4096.
  cache->pages_per_entry = max(1, block_size / (int)SQUASHFS_PAGE_SIZE);
  cache->waiter_count = 0;
  init_waitqueue_head(&cache->wait_queue);
  for (int i = 0; i < entry_count; i++) {
    struct squashfs_cache_slot *slot = &cache->entry[i];
    __init_waitqueue_head(&slot->wait_queue, "&cache->entry[i].wait_queue", nullptr);
    slot->owner = cache;
    // The zeroed array would otherwise make an unused slot match a lookup of block 0.
    slot->block = SQUASHFS_INVALID_BLK;
    slot->data = (void **)kcalloc((size_t)cache->pages_per_entry, sizeof(void *), GFP_KERNEL);
    if (!slot->data) {
      pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
      goto fail;
    }
    for (int j = 0; j < cache->pages_per_entry; j++) {
      slot->data[j] = kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
      if (!slot->data[j]) {
        pr_err("SQUASHFS error: Failed to allocate %s buffer\n", name);
        goto fail;
      }
    }
    slot->actor = squashfs_actor_new(slot->data, cache->pages_per_entry, 0);
    if (!slot->actor) {
      pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
      goto fail;
    }
  }
  return cache;
fail:
  squashfs_cache_destroy(cache);
  return nullptr;
}

// Copies at most length bytes from offset and returns how many the slot could give, which may be
// fewer. With 8192 bytes in the slot, offset 5000 and length 4000 give 3192. A null dest copies
// nothing but returns the same count, which lets callers skip over data.
int squashfs_copy_out(void *dest, struct squashfs_cache_slot *slot, int offset, int length) {
  // A negative offset (a fragment offset of 2 GiB or more on disk) has no bytes.
  if (length <= 0 || offset < 0 || offset >= slot->length) return 0;
  int remaining = slot->length - offset;
  if (remaining < length) length = remaining;
  if (!dest) return length;
  int page = offset / (int)SQUASHFS_PAGE_SIZE;
  int in_page = offset % (int)SQUASHFS_PAGE_SIZE;
  char *out = (char *)dest;
  for (int left = length; left > 0;) {
    // The slot's pages are separate allocations, so a copy is cut at each page end: 2000 bytes
    // from offset 3000 are 1096 from page 0, then 904 from the start of page 1.
    int n = min(left, (int)SQUASHFS_PAGE_SIZE - in_page);
    memcpy(out, (char *)slot->data[page] + in_page, (size_t)n);
    out += n;
    left -= n;
    page++;
    in_page = 0;
  }
  return length;
}

// Returns length when everything was read, else a negative error; *block and *offset move past the
// bytes consumed, so calls can be chained. A null dest only moves the reference. *offset must not
// be negative, because the loop advances only by what squashfs_copy_out returns.
int squashfs_read_meta(struct super_block *sb, void *dest, u64 *block, int *offset, int length) {
  struct squashfs_sb_info *msblk = squashfs_sb(sb);
  int res = length;
  if (length < 0) return -EIO;
  while (length) {
    struct squashfs_cache_slot *slot = squashfs_cache_lookup(sb, msblk->meta_cache, *block, 0);
    if (slot->error) {
      int error = slot->error;
      squashfs_cache_release(slot);
      return error;
    }
    if (*offset >= slot->length) {
      squashfs_cache_release(slot);
      return -EIO;
    }
    int bytes = squashfs_copy_out(dest, slot, *offset, length);
    if (dest) dest = (char *)dest + bytes;
    length -= bytes;
    *offset += bytes;
    // A read that ends exactly at the block's end already moves the reference to the next block,
    // since an offset equal to the length is refused above.
    if (*offset == slot->length) {
      *block = slot->next_block;
      *offset = 0;
    }
    squashfs_cache_release(slot);
  }
  return res;
}

struct squashfs_cache_slot *squashfs_fragment_block_get(struct super_block *sb, u64 start, int length) {
  return squashfs_cache_lookup(sb, squashfs_sb(sb)->fragment_cache, start, length);
}

struct squashfs_cache_slot *squashfs_data_block_get(struct super_block *sb, u64 start, int length) {
  return squashfs_cache_lookup(sb, squashfs_sb(sb)->data_cache, start, length);
}

// Returns a kmalloc'ed table that the caller frees, or an ERR_PTR, never null. A length of 5000
// gives two pages, with data[1] at table + 4096.
void *squashfs_read_raw_table(struct super_block *sb, u64 block, int length) {
  int pages = (length + (int)SQUASHFS_PAGE_SIZE - 1) / (int)SQUASHFS_PAGE_SIZE;
  char *table = (char *)kmalloc((size_t)length, GFP_KERNEL);
  if (!table) return ERR_PTR(-ENOMEM);
  void **data = (void **)kcalloc((size_t)pages, sizeof(void *), GFP_KERNEL);
  if (!data) {
    kfree(table);
    return ERR_PTR(-ENOMEM);
  }
  struct squashfs_output_actor *actor = squashfs_actor_new(data, pages, length);
  if (!actor) {
    kfree(data);
    kfree(table);
    return ERR_PTR(-ENOMEM);
  }
  for (int i = 0; i < pages; i++) data[i] = table + i * (int)SQUASHFS_PAGE_SIZE;
  // The flag marks the length word as uncompressed, so the bytes are taken as they are stored.
  int res = squashfs_read_block(sb, block, (int)((u32)length | SQUASHFS_DATA_UNCOMPRESSED), nullptr, actor);
  kfree(data);
  kfree(actor);
  if (res < 0) {
    kfree(table);
    return ERR_PTR(res);
  }
  return table;
}
