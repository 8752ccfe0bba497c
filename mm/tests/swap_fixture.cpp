// The swap suites' RAM test disks (swap_fixture.h).
#include "swap_fixture.h"

#include "nolvo/file.h"
#include "nolvo/lru.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmscan.h"

namespace swap_fixture {

constexpr unsigned long P = PAGE_SIZE;

void write_header(u8 *p, const header_spec &h) {
  memset(p, 0, P);
  auto put = [&](unsigned int off, u32 v) {
    if (h.swapped) v = __builtin_bswap32(v);
    memcpy(p + off, &v, 4);
  };
  put(1024, h.version);
  put(1028, h.last_slot);
  put(1032, h.bad_count);
  // bad_count may exceed the three entries the spec holds, as with 638; the count is written as
  // given, and entries past the third stay zero.
  for (u32 i = 0; i < 3 && i < h.bad_count; i++) put(1536 + 4 * i, h.bad[i]);
  // The ten signature bytes end exactly at 4096 and are the same in either byte order.
  if (h.signature) memcpy(p + 4086, "SWAPSPACE2", 10);
}

int disk_make(struct ktest *t, struct swap_disk *d, const char *n, unsigned int pages, const header_spec &h,
              bool ssd) {
  strscpy(d->name, n, sizeof(d->name));
  // Eight 512-byte sectors make a page, so 64 pages give 512 sectors; the cast widens before the
  // multiplication.
  int err = test_disk_init(&d->td, d->name, (u64)pages * 8);
  if (err) {
    KT_FAIL(t, "disk %s: %d", n, err);
    return err;
  }
  // Set only once the disk exists, so disk_drop skips a failed one but still tears down a disk
  // whose mknod fails later.
  d->up = true;
  struct request_queue *q = d->td.md.disk.queue;
  if (ssd) {
    blk_queue_flag_set(QUEUE_FLAG_SOLID_STATE, q);
    blk_queue_flag_set(QUEUE_FLAG_CAN_DISCARD, q);
    blk_queue_max_discard_sectors(q, 1u << 16);
    q->limits.discard_grain = 4096;
  }
  write_header(test_disk_data(&d->td, 0), h);
  err = init_mknod(d->name, S_IFBLK | 0600, disk_devt(d->td.disk));
  if (err) KT_FAIL(t, "mknod %s: %d", n, err);
  return err;
}

void disk_drop(struct swap_disk *d) {
  // The files swapon and swap-off opened are released by a worker: let it finish first.
  flush_delayed_fput();
  if (d->up) test_disk_exit(&d->td);
  d->up = false;
}

// Zeroed memory leaves up false, so the destructor passes over disks that were never made.
case_disks::case_disks(unsigned int n) : n_(n), d_((struct swap_disk *)vzalloc(n * sizeof(struct swap_disk))) {}

case_disks::~case_disks() {
  if (!d_) return;
  for (unsigned int i = 0; i < n_; i++) disk_drop(&d_[i]);
  vfree(d_);
}

void drop_swap_cache(struct swap_info *si) {
  LIST_HEAD(list);
  // Pages still in a per-processor batch are not on an LRU list yet and could not be isolated
  // below.
  lru_drain_local_batches();
  for (unsigned long off = 1; off < si->slot_limit; off++) {
    struct address_space *space = swap_cache_space_of(swp_entry((unsigned int)si->type, off).val);
    struct page *page = space ? find_get_page(space, off) : nullptr;
    if (!page) continue;
    wait_on_page_writeback(page);
    // Isolation returns 0 on success and holds its own reference, so the lookup's can be dropped
    // next.
    if (!isolate_lru_page(page)) list_add(&page->lru, &list);
    put_page(page);
  }
  lru_drain_local_batches();
  reclaim_page_batch(&list);
}

} // namespace swap_fixture
