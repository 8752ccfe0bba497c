// f2fs cache flushes: a flush request sent to the devices an inode wrote
// to, and with flush_merge the flush thread that answers every waiting caller
// with the result of one flush.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/bdev.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

int (*flush_hook)(struct bdev *bdev);

// A write of no data with the pre-flush flag, waited for: the device's error or 0.
int flush_one_device(struct bdev *bdev) {
  if (flush_hook) return flush_hook(bdev);
  struct bio *bio = bio_alloc(GFP_NOIO, 0);
  if (!bio) return -ENOMEM;
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio->op_flags = REQ_OP_WRITE | REQ_SYNC_IO | REQ_PREFLUSH;
  int err = submit_bio_wait(bio);
  bio_put(bio);
  return err;
}

int flush_thread_main(void *data) {
  f2fs_instance *fs = (f2fs_instance *)data;
  f2fs_flush_control *fcc = fs->fcc;
  for (;;) {
    if (!llist_empty(&fcc->issue_list)) {
      if (fs->vfs_super) sb_start_intwrite(fs->vfs_super);
      fcc->dispatch_list = llist_reverse_order(llist_del_all(&fcc->issue_list));
      f2fs_flush_cmd *first = container_of(fcc->dispatch_list, f2fs_flush_cmd, llnode);
      int ret = f2fs_flush_devices_for(fs, first->ino);
      atomic_inc(&fcc->issued);
      for (struct llist_node *n = fcc->dispatch_list, *next; n; n = next) {
        next = n->next;  // the waiter's command is gone once it is completed
        f2fs_flush_cmd *cmd = container_of(n, f2fs_flush_cmd, llnode);
        cmd->ret = ret;
        complete(&cmd->wait);
      }
      fcc->dispatch_list = nullptr;
      if (fs->vfs_super) sb_end_intwrite(fs->vfs_super);
    }
    // A command pushed by a caller that saw the thread before it was told to stop is still answered.
    if (kthread_should_stop()) {
      if (llist_empty(&fcc->issue_list)) break;
      continue;
    }
    wait_event(fcc->flush_wait_queue, kthread_should_stop() || !llist_empty(&fcc->issue_list));
  }
  return 0;
}

}  // namespace

void f2fs_set_flush_hook(int (*hook)(struct bdev *bdev)) { flush_hook = hook; }

int f2fs_flush_devices_for(f2fs_instance *fs, u32 ino) {
  if (fs->device_count <= 1) return flush_one_device(fs->bdev);
  for (u32 i = 0; i < fs->device_count; i++) {
    if (!f2fs_ino_list_device_marked(fs, ino, i, FLUSH_INO)) continue;
    int err = flush_one_device(fs->devices[i].bdev);
    if (err) return err;
  }
  return 0;
}

int f2fs_flush_extra_device_caches(f2fs_instance *fs) {
  if (fs->device_count <= 1 || f2fs_test_opt(fs, OPT_NOBARRIER)) return 0;
  for (u32 i = 1; i < fs->device_count; i++) {
    if (!test_bit(i, &fs->devices_needing_flush)) continue;
    int err = flush_one_device(fs->devices[i].bdev);
    if (err) return err;
    clear_bit(i, &fs->devices_needing_flush);
  }
  return 0;
}

int f2fs_issue_flush(f2fs_instance *fs, u32 ino) {
  if (f2fs_test_opt(fs, OPT_NOBARRIER)) return 0;
  f2fs_flush_control *fcc = fs->fcc;
  if (!fcc || !f2fs_test_opt(fs, OPT_FLUSH_MERGE)) {
    if (fcc) atomic_inc(&fcc->queued);
    int ret = f2fs_flush_devices_for(fs, ino);
    if (fcc) {
      atomic_dec(&fcc->queued);
      atomic_inc(&fcc->issued);
    }
    return ret;
  }
  // Nobody else flushing, or several devices each with their own set: flush directly.
  if (atomic_inc_return(&fcc->queued) == 1 || fs->device_count > 1) {
    int ret = f2fs_flush_devices_for(fs, ino);
    atomic_dec(&fcc->queued);
    atomic_inc(&fcc->issued);
    return ret;
  }
  f2fs_flush_cmd cmd;
  cmd.ino = ino;
  cmd.ret = 0;
  init_completion(&cmd.wait);
  llist_add(&cmd.llnode, &fcc->issue_list);
  // The push is visible before the queue is looked at (the thread rechecks after preparing to wait).
  smp_mb();
  if (waitqueue_active(&fcc->flush_wait_queue)) wake_up(&fcc->flush_wait_queue);
  if (READ_ONCE(fcc->thread)) {
    wait_for_completion(&cmd.wait);
    atomic_dec(&fcc->queued);
    return cmd.ret;
  }
  // The thread is gone: answer whatever is queued ourselves.
  struct llist_node *list = llist_del_all(&fcc->issue_list);
  if (!list) {
    wait_for_completion(&cmd.wait);
    atomic_dec(&fcc->queued);
    return cmd.ret;
  }
  int ret = f2fs_flush_devices_for(fs, ino);
  for (struct llist_node *n = list, *next; n; n = next) {
    next = n->next;
    f2fs_flush_cmd *c = container_of(n, f2fs_flush_cmd, llnode);
    c->ret = ret;
    if (c == &cmd) {
      atomic_dec(&fcc->queued);
      continue;
    }
    complete(&c->wait);
  }
  return ret;
}

int f2fs_start_flush_thread(f2fs_instance *fs) {
  f2fs_flush_control *fcc = fs->fcc;
  if (fcc) {
    if (fcc->thread) return 0;
  } else {
    fcc = (f2fs_flush_control *)kzalloc(sizeof(*fcc), GFP_KERNEL);
    if (!fcc) return -ENOMEM;
    atomic_set(&fcc->issued, 0);
    atomic_set(&fcc->queued, 0);
    init_waitqueue_head(&fcc->flush_wait_queue);
    init_llist_head(&fcc->issue_list);
    fs->fcc = fcc;
    if (!f2fs_test_opt(fs, OPT_FLUSH_MERGE)) return 0;
  }
  const dev_t dev = fs->bdev->bd_devnum;
  struct task_struct *t = kthread_run(flush_thread_main, fs, "f2fs_flush-%u:%u", MAJOR(dev), MINOR(dev));
  if (IS_ERR(t)) {
    int err = (int)PTR_ERR(t);
    kfree(fcc);
    fs->fcc = nullptr;
    return err;
  }
  WRITE_ONCE(fcc->thread, t);
  return 0;
}

void f2fs_stop_flush_thread(f2fs_instance *fs, bool free) {
  f2fs_flush_control *fcc = fs->fcc;
  if (!fcc) return;
  if (fcc->thread) {
    struct task_struct *t = fcc->thread;
    WRITE_ONCE(fcc->thread, nullptr);
    kthread_stop(t);
  }
  if (free) {
    kfree(fcc);
    fs->fcc = nullptr;
  }
}
