// The block tests' RAM disk.
#include "test_ramdisk.h"
#include "nolvo/slab.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

// Serves bios directly from vmalloc'ed memory, without requests or tags. ramdisk_submit logs a
// bio, offers it to the hook, applies the chosen error or copies the data, and then ends the bio
// itself or leaves it on rd->pending for ramdisk_worker. A bio set up with test_done_end reports
// its end in the test_done record that its owner_data points at. Both ranks are global, so order
// can be compared across disks.
unsigned long test_done_rank;
unsigned long ramdisk_seq;

void test_done_end(struct bio *bio) {
  auto *d = (struct test_done *)bio->owner_data;
  // Counted rather than flagged, so a second completion of the same bio shows. The record must
  // outlive the bio's completion.
  d->calls++;
  d->status = bio->status;
  d->quiet = bio_flagged(bio, BIO_QUIET);
  d->order = ++test_done_rank;
}

namespace {

// The driver did all of the bio (a bio without pages has no data to walk).
void ramdisk_finish(struct bio *bio) {
  if (bio->vecs)
    bio_advance(bio, bio->cursor.bytes_left);
  else
    bio->cursor.bytes_left = 0;
  bio_endio(bio);
}

void ramdisk_copy(struct test_ramdisk *rd, struct bio *bio) {
  unsigned int op = bio_op(bio);
  if ((op != REQ_OP_READ && op != REQ_OP_WRITE) || !bio->vecs) return;
  u64 pos = bio->cursor.sector << SECTOR_SHIFT;
  struct bio_page_seg seg;
  // The walk uses its own cursor; the bio's stays in place for ramdisk_finish to advance.
  struct biovec_cursor cur;
  bio_for_each_page_seg(seg, bio, cur) {
    // A segment reaching past the end of the disk stops the copy and leaves the status alone.
    if (pos + seg.len > rd->sectors << SECTOR_SHIFT) break;
    char *p = (char *)kmap_atomic(seg.page);
    if (op == REQ_OP_READ)
      memcpy(p + seg.offset, rd->data + pos, seg.len);
    else
      memcpy(rd->data + pos, p + seg.offset, seg.len);
    kunmap_atomic(p);
    pos += seg.len;
  }
}

int ramdisk_worker(void *data) {
  auto *rd = (struct test_ramdisk *)data;
  for (;;) {
    wait_event(rd->worker_wait, !bio_fifo_empty(&rd->pending) || kthread_should_stop());
    unsigned long flags;
    local_irq_save(flags);
    struct bio *bio = bio_fifo_pop(&rd->pending);
    local_irq_restore(flags);
    if (!bio) {
      // Tested only once the FIFO is empty, so bios still pending are completed before the thread
      // exits.
      if (kthread_should_stop()) return 0;
      continue;
    }
    ramdisk_finish(bio);
  }
}

// Finds the RAM disk from the gendisk embedded in it, so bio->disk must belong to a test_ramdisk.
u32 ramdisk_submit(struct bio *bio) {
  auto *rd = container_of(bio->disk, struct test_ramdisk, disk);
  rd->submits++;
  // May leave a shorter front part in bio; the rest is submitted again and gets a record of its
  // own.
  if (rd->split) blk_queue_split(&bio);
  if (rd->nseen < ARRAY_SIZE(rd->seen)) {
    struct ramdisk_seen *s = &rd->seen[rd->nseen++];
    s->seq = ++ramdisk_seq;
    s->bio = bio;
    s->sector = bio->cursor.sector;
    s->sectors = bio_sectors(bio);
    s->op_flags = bio->op_flags;
    s->partition_no = bio->partition_no;
    s->disk = bio->disk;
  }
  // Runs after logging but before the error and the copy. A hook that returns true must see to the
  // bio's completion.
  if (rd->hook && rd->hook(rd, bio)) return BLK_QC_T_NONE;
  if (rd->fail) {
    bio->status = rd->fail;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  // Copied before the deferral, so the worker delays only the completion.
  ramdisk_copy(rd, bio);
  if (rd->deferred) {
    unsigned long flags;
    local_irq_save(flags);
    bio_fifo_add(&rd->pending, bio);
    local_irq_restore(flags);
    wake_up(&rd->worker_wait);
    return BLK_QC_T_NONE;
  }
  ramdisk_finish(bio);
  return BLK_QC_T_NONE;
}

} // namespace

int test_ramdisk_init(struct test_ramdisk *rd, const char *name, u64 sectors) {
  memset(rd, 0, sizeof(*rd));
  strscpy(rd->disk.name, name, sizeof(rd->disk.name));
  rd->sectors = sectors;
  rd->data = (unsigned char *)vzalloc((unsigned long)(sectors << SECTOR_SHIFT));
  if (!rd->data) return -ENOMEM;
  rd->ops.submit_bio = ramdisk_submit;
  rd->disk.ops = &rd->ops;
  rd->disk.queue = blk_alloc_queue(-1);
  if (!rd->disk.queue) {
    vfree(rd->data);
    return -ENOMEM;
  }
  set_capacity(&rd->disk, sectors);
  if (disk_part_table_grow(&rd->disk, 0)) {  // its table: the whole disk alone
    blk_cleanup_queue(rd->disk.queue);
    vfree(rd->data);
    return -ENOMEM;
  }
  rd->disk.parts->slots[0] = &rd->disk.whole;
  init_waitqueue_head(&rd->worker_wait);
  bio_fifo_init(&rd->pending);
  // Started last, because the thread uses the wait queue and the FIFO at once.
  rd->worker = kthread_run(ramdisk_worker, rd, "ramdisk-%s", name);
  if (IS_ERR(rd->worker)) {
    blk_cleanup_queue(rd->disk.queue);
    kfree(rd->disk.parts);
    vfree(rd->data);
    return (int)PTR_ERR(rd->worker);
  }
  return 0;
}

void test_ramdisk_exit(struct test_ramdisk *rd) {
  // Waits for the worker, which first empties the FIFO, so it must come before the queue and data
  // are freed.
  kthread_stop(rd->worker);
  // Only a queue that was registered in sysfs needs this step.
  if (blk_queue_flag_test(rd->disk.queue, QUEUE_FLAG_REGISTERED)) queue_sysfs_unregister(&rd->disk);
  blk_cleanup_queue(rd->disk.queue);
  kfree(rd->disk.parts);
  vfree(rd->data);
}

struct bio *test_bio_alloc(struct test_ramdisk *rd, unsigned int op, u64 sector, unsigned int pages) {
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, pages, pages ? &fs_bio_set : nullptr);
  if (!bio) return nullptr;
  bio->disk = &rd->disk;
  bio->op_flags = op;
  bio->cursor.sector = sector;
  for (unsigned int i = 0; i < pages; i++) {
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!page) {
      // Works on a partly filled bio, as it frees just the pages added so far.
      test_bio_free(bio);
      return nullptr;
    }
    // One biovec per page, never merged, so that each page is freed alone.
    __bio_add_page(bio, page, PAGE_SIZE, 0);
  }
  return bio;
}

void test_bio_free(struct bio *bio) {
  // The pages go first, since they are found through the bio, which the put may free.
  bio_free_pages(bio);
  bio_put(bio);
}
