// The partition-table scan: its state, sector access through the whole
// disk's page cache, and the readers tried in turn.
#include "part_table.h"

#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

bool gpt_forced;

namespace {

int gpt_setup(char *str) {
  gpt_forced = true;
  return 1;
}

// Tried in this order until one returns 1. GPT has to come first: under gpt_forced its headers may
// sit behind an ordinary MBR, which the MBR reader would accept.
int (*const table_readers[])(struct part_scan_state *) = {gpt_table_read, mbr_table_read};

} // namespace

__setup("gpt", gpt_setup);

// Also takes a half-built state from a failed allocation, and one whose message part_table_scan
// has already freed and cleared.
void part_scan_state_free(struct part_scan_state *state) {
  if (!state) return;
  kvfree(state->slots);
  kfree(state->message);
  kfree(state);
}

unsigned int part_scan_scale(struct part_scan_state *state) {
  return bdev_logical_block_size(state->disk_bdev) / 512;
}

u64 part_scan_capacity(struct part_scan_state *state) { return get_capacity(state->disk_bdev->bd_gendisk); }

const unsigned char *part_sector_read(struct part_scan_state *state, u64 sector, struct page **handle) {
  // Remembered for the whole scan, so part_table_scan and its caller can tell a table that reaches
  // past the disk from one that is merely unreadable.
  if (sector >= part_scan_capacity(state)) {
    state->beyond_end = true;
    return nullptr;
  }
  struct page *page = read_cache_page_gfp(state->disk_bdev->bd_host_inode->i_mapping, (unsigned long)(sector >> 3),
                                          GFP_KERNEL);
  if (IS_ERR(page)) return nullptr;
  // A cached page whose I/O failed (a write that never reached the disk)
  // is not the disk's table.
  if (PageError(page)) {
    put_page(page);
    return nullptr;
  }
  *handle = page;
  // A page holds eight sectors: sector 13 is in page 1, at 5 * 512 = 2560 bytes. The mapping and
  // the page reference stay held until part_sector_put.
  return (const unsigned char *)kmap(page) + (sector & 7) * 512;
}

void part_sector_put(struct page *handle) {
  // Unmapped first, while the reference still keeps the page alive.
  kunmap(handle);
  put_page(handle);
}

void part_msg_append(struct part_scan_state *state, const char *fmt, ...) {
  size_t len = strnlen(state->message, PART_SCAN_MSG_LEN);
  // No room is left for even one more character, so the text is dropped.
  if (len + 1 >= PART_SCAN_MSG_LEN) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(state->message + len, PART_SCAN_MSG_LEN - len, fmt, args);
  va_end(args);
}

bool part_slot_put(struct part_scan_state *state, int n, u64 first, u64 length) {
  // Slots run from 0 to slot_limit - 1; a partition past them is neither stored nor named in the
  // message.
  if (n >= state->slot_limit) return false;
  state->slots[n].first = first;
  state->slots[n].length = length;
  part_msg_append(state, " %s%d", state->label_prefix, n);
  return true;
}

struct part_scan_state *part_table_scan(struct gendisk *disk, struct bdev *bdev) {
  auto *state = (struct part_scan_state *)kzalloc(sizeof(struct part_scan_state), GFP_KERNEL);
  if (!state) return nullptr;
  state->disk_bdev = bdev;
  state->slot_limit = (disk->flags & DISK_EXT_NUMBERS) ? DISK_MAX_PARTS : disk->minor_count;
  size_t slots_size = (size_t)state->slot_limit * sizeof(struct part_scan_slot);
  // Not zeroed here, as the loop below clears the slots before each reader.
  state->slots = (struct part_scan_slot *)kvmalloc(slots_size, GFP_KERNEL);
  state->message = (char *)kmalloc(PART_SCAN_MSG_LEN, GFP_KERNEL);
  if (!state->slots || !state->message) {
    part_scan_state_free(state);
    return nullptr;
  }
  snprintf(state->message, PART_SCAN_MSG_LEN, " %s:", disk->name);
  size_t len = strnlen(disk->name, sizeof(disk->name));
  // A name ending in a digit needs a separator in the log: "sda" lists "sda1", while "nvme0n1"
  // lists "p1".
  if (len && disk->name[len - 1] >= '0' && disk->name[len - 1] <= '9')
    strscpy(state->label_prefix, "p", sizeof(state->label_prefix));
  else
    strscpy(state->label_prefix, disk->name, sizeof(state->label_prefix));
  int pending = 0, res = 0;
  for (auto reader : table_readers) {
    // A reader that gave up may have left slots filled, and the next must not inherit them.
    memset(state->slots, 0, slots_size);
    res = reader(state);
    if (res > 0) break;
    // A failed read doesn't end the scan, since the next reader may still recognise the disk; the
    // error counts if none does.
    if (res < 0) pending = res;
  }
  if (res > 0) {
    printk(KERN_INFO "%s", state->message);
    // The text has been printed. With message null, part_msg_append must not be called on the
    // returned state.
    kfree(state->message);
    state->message = nullptr;
    return state;
  }
  // Overrides a plain read error, because disk_parts_scan_add answers -ENOSPC by trying to unlock
  // more capacity.
  if (state->beyond_end) pending = -ENOSPC;
  if (pending) {
    part_msg_append(state, " unable to read partition table\n");
    printk(KERN_INFO "%s", state->message);
    part_scan_state_free(state);
    return (struct part_scan_state *)ERR_PTR(pending);
  }
  part_scan_state_free(state);
  return nullptr;
}
