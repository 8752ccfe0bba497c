// Swap page I/O: one page between memory and its slot, through the
// filesystem's direct I/O for areas it activated that way, the driver's
// single-page operation when the device has one, or a one-page bio.
#include "nolvo/kernel.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/swap.h"
#include "nolvo/uio.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched/task.h"

namespace {

inline unsigned int dev_major(dev_t d) { return (unsigned int)(d >> 20); }
inline unsigned int dev_minor(dev_t d) { return (unsigned int)(d & 0xfffff); }

// The device an area's requests go to: its own, or the one a swap file's filesystem lives on.
dev_t swap_area_devnum(struct swap_info *si) {
  if (!si) return 0;
  if (si->block_dev) return si->block_dev->bd_devnum;
  struct bdev *bdev = si->file ? si->file->f_mapping->host->i_sb->s_bdev : nullptr;
  return bdev ? bdev->bd_devnum : 0;
}

} // namespace

struct bio *swap_bio_build(gfp_t gfp, struct page *page, void (*done)(struct bio *)) {
  struct bio *bio = bio_alloc_bioset(gfp, 1, &fs_bio_set);
  if (!bio) return nullptr;
  struct bdev *bdev;
  u64 dev_page = swap_slot_device_page(page, &bdev);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio->cursor.sector = dev_page << 3;
  bio->on_complete = done;
  bio_add_page(bio, page, PAGE_SIZE, 0);
  return bio;
}

void swap_write_done(struct bio *bio) {
  struct page *page = bio->vecs[0].bv_page;
  if (bio->status) {
    SetPageError(page);
    set_page_dirty(page);
    dev_t dev = swap_area_devnum(page_swap_area(page));
    pr_alert("Write-error on swap-device (%u:%u:%llu)\n", dev_major(dev), dev_minor(dev),
             (unsigned long long)bio->cursor.sector);
    ClearPageReclaim(page);
  }
  end_page_writeback(page);
  bio_put(bio);
}

void swap_read_done(struct bio *bio) {
  struct page *page = bio->vecs[0].bv_page;
  struct task_struct *waiter = (struct task_struct *)bio->owner_data;
  if (bio->status) {
    SetPageError(page);
    ClearPageUptodate(page);
    dev_t dev = swap_area_devnum(page_swap_area(page));
    pr_alert("Read-error on swap-device (%u:%u:%llu)\n", dev_major(dev), dev_minor(dev),
             (unsigned long long)bio->cursor.sector);
  } else {
    SetPageUptodate(page);
  }
  unlock_page(page);
  WRITE_ONCE(bio->owner_data, nullptr);
  bio_put(bio);
  if (waiter) {
    wake_up_process(waiter);
    task_ref_put(waiter);
  }
}

int swap_page_writeout(struct page *page, struct writeback_request *wbc) {
  if (swap_cache_try_free_page(page)) {
    unlock_page(page);
    return 0;
  }
  return __swap_writepage(page, wbc, swap_write_done);
}

int __swap_writepage(struct page *page, struct writeback_request *wbc, void (*done)(struct bio *)) {
  struct swap_info *si = page_swap_area(page);
  if (si->flags & SWP_THROUGH_FS) {
    struct file *file = si->file;
    struct bio_vec bv = {page, PAGE_SIZE, 0};
    struct iov_iter from;
    iov_iter_bvec(&from, WRITE, &bv, 1, PAGE_SIZE);
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = (loff_t)__page_file_index(page) << PAGE_SHIFT;
    set_page_writeback(page);
    unlock_page(page);
    ssize_t ret = file->f_mapping->aops->direct_io(&kiocb, &from);
    if (ret == PAGE_SIZE) {
      count_vm_event(PSWPOUT);
      ret = 0;
    } else {
      set_page_dirty(page);
      ClearPageReclaim(page);
      static DEFINE_RATELIMIT_RECORD(rs, 5 * HZ, 10);
      if (__ratelimit(&rs)) pr_err("Write error on dio swapfile (%llu)\n", (unsigned long long)kiocb.ki_pos);
      if (ret >= 0) ret = -EIO;
    }
    end_page_writeback(page);
    return (int)ret;
  }
  struct bdev *bdev;
  u64 dev_page = swap_slot_device_page(page, &bdev);
  if (!bdev_page_write_via_driver(bdev, dev_page << 3, page, wbc)) {
    count_vm_event(PSWPOUT);
    return 0;
  }
  struct bio *bio = swap_bio_build(GFP_NOIO, page, done);
  if (!bio) {
    set_page_dirty(page);
    unlock_page(page);
    return -ENOMEM;
  }
  bio->op_flags = REQ_OP_WRITE | REQ_SWAP_IO;
  if (wbc->mode == SYNC_ALL) bio->op_flags |= REQ_SYNC_IO;
  if (wbc->periodic || wbc->background) bio->op_flags |= REQ_BACKGROUND_IO;
  if (wbc->punt_to_group) bio->op_flags |= REQ_CGROUP_PUNT;
  // Written for the block group of the memory group the page is charged to.
  if (struct mem_cgroup *memcg = page_memcg(page)) {
    rcu_read_lock();
    bio_associate_blkg_from_css(bio, memcg_blkcg_css(memcg));
    rcu_read_unlock();
  }
  count_vm_event(PSWPOUT);
  set_page_writeback(page);
  unlock_page(page);
  submit_bio(bio);
  return 0;
}

int swap_page_read(struct page *page, bool sync) {
  struct swap_info *si = page_swap_area(page);
  if (si->flags & SWP_THROUGH_FS) {
    int ret = si->file->f_mapping->aops->readpage(si->file, page);
    if (!ret) count_vm_event(PSWPIN);
    return ret;
  }
  if (si->flags & SWP_SYNC_IO) {
    struct bdev *bdev;
    u64 dev_page = swap_slot_device_page(page, &bdev);
    if (!bdev_page_read_via_driver(bdev, dev_page << 3, page)) {
      count_vm_event(PSWPIN);
      return 0;
    }
    // The driver's page read failed: a bio tries again.
  }
  struct bio *bio = swap_bio_build(GFP_KERNEL, page, swap_read_done);
  if (!bio) {
    unlock_page(page);
    return -ENOMEM;
  }
  bio->op_flags = REQ_OP_READ;
  if (sync) {
    bio->op_flags |= REQ_SYNC_IO;
    task_ref_get(current_task);
    bio->owner_data = current_task;
  }
  count_vm_event(PSWPIN);
  bio_get(bio);
  submit_bio(bio);
  if (sync) {
    // The completion clears the waiter before it wakes us.
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!READ_ONCE(bio->owner_data)) break;
      blk_io_schedule();
    }
    __set_current_state(TASK_RUNNING);
  }
  bio_put(bio);
  return 0;
}

int swap_page_set_dirty(struct page *page) {
  struct swap_info *si = page_swap_area(page);
  if (si && (si->flags & SWP_THROUGH_FS)) {
    struct address_space *mapping = si->file->f_mapping;
    if (mapping->aops->mark_dirty) return mapping->aops->mark_dirty(page);
  }
  return page_mark_dirty_only(page);
}
