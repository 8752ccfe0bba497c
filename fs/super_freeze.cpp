// Superblocks: the write-freeze protection, freezing and thawing,
// reconfiguration with the switch to read-only, and the emergency remount
// and thaw of every instance.
#include "nolvo/fs_super.h"

#include "nolvo/bdev.h"
#include "nolvo/bug.h"
#include "nolvo/gendisk.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/mount.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "super_internal.h"

// ---- the write-freeze protection ------------------------------------------------------------------

void sb_start_write(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

// Returns false instead of sleeping while a freeze holds the write level; sb_end_write may follow
// only a true answer.
bool sb_start_write_trylock(struct super_block *sb) {
  return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

void sb_end_write(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

// Faults have a level of their own because freeze_super shuts it after the write level has
// drained: a writer still running may fault on its way to sb_end_write.
void sb_start_pagefault(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }

void sb_end_pagefault(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }

// The last level to be shut. It is still open while freeze_super runs sync_filesystem, so internal
// writes can go on during that flush.
void sb_start_intwrite(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }

void sb_end_intwrite(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }

// ---- freezing -------------------------------------------------------------------------------------

namespace {

// Releases the levels from `level` down to 1.
void sb_freeze_unlock(struct super_block *sb, int level) {
  for (int i = level; i >= SB_FREEZE_WRITE; i--) percpu_up_write(&sb->s_writers.rw_sem[i - 1]);
}

// A freeze that failed at `level`: unfrozen again, the freeze reference dropped.
int freeze_undo(struct super_block *sb, int level, int err) {
  // State first, then the levels, then the wakeup, so that a woken waiter finds SB_UNFROZEN. The
  // caller holds s_umount for writing; deactivate_locked_super releases it along with the
  // reference.
  sb->s_writers.frozen = SB_UNFROZEN;
  sb_freeze_unlock(sb, level);
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return err;
}

// The thaw steps with s_umount held for writing, which they release.
int thaw_super_locked(struct super_block *sb) {
  // Refuses a freeze still in progress too, whose levels belong to freeze_super.
  if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  // freeze_super takes no level on a read-only instance, so there is none to release here.
  // super_reconfigure refuses a frozen instance, which keeps it from changing this answer between
  // freeze and thaw.
  if (!sb_rdonly(sb)) {
    if (sb->s_op->unfreeze_fs) {
      int error = sb->s_op->unfreeze_fs(sb);
      // A failed hook leaves the state, the levels and the freeze reference as they were, so a
      // thaw can be tried again.
      if (error) {
        pr_err("VFS:Filesystem thaw failed\n");
        up_write(&sb->s_umount);
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb, SB_FREEZE_FS);
  } else {
    sb->s_writers.frozen = SB_UNFROZEN;
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return 0;
}

} // namespace

int freeze_super(struct super_block *sb) {
  atomic_inc(&sb->s_active);
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & SB_BORN)) {
    // Nothing to freeze on an instance that was never set up; the
    // reference taken above goes too, so that it can still be torn down.
    deactivate_locked_super(sb);
    return 0;
  }
  if (sb_rdonly(sb)) {
    // Nothing can write: frozen at once, without blocking anyone.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }
  // Set before s_umount is dropped: from here on a second freeze or a reconfiguration gets -EBUSY
  // and a thaw gets -EINVAL, although the lock is free.
  sb->s_writers.frozen = SB_FREEZE_WRITE;
  // Running writers may need s_umount to finish: wait for them without it.
  up_write(&sb->s_umount);
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
  down_write(&sb->s_umount);
  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
  // New writes and faults are shut out by now, so the flush is not chasing fresh ones. On failure
  // only the two levels taken so far are undone.
  int ret = sync_filesystem(sb);
  if (ret) return freeze_undo(sb, SB_FREEZE_PAGEFAULT, ret);
  sb->s_writers.frozen = SB_FREEZE_FS;
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]);
  if (sb->s_op->freeze_fs) {
    ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      pr_err("VFS:Filesystem freeze failed\n");
      return freeze_undo(sb, SB_FREEZE_FS, ret);
    }
  }
  // The active reference keeps the frozen instance until it is thawed.
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

int thaw_super(struct super_block *sb) {
  down_write(&sb->s_umount);
  return thaw_super_locked(sb);
}

// ---- reconfiguration ------------------------------------------------------------------------------

int super_reconfigure(struct fs_context *fc) {
  struct super_block *sb = fc->root->d_sb;
  bool force = fc->sb_flags & SB_FORCE;
  bool remount_ro = false;
  if (fc->sb_flags_mask & ~SB_RMT_MASK) return -EINVAL;
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  // Going writable needs a writable device. remount_ro is set only for a real change from writable
  // to read-only, not for a repeated request.
  if (fc->sb_flags_mask & SB_RDONLY) {
    if (!(fc->sb_flags & SB_RDONLY) && bdev_read_only(sb->s_bdev)) return -EACCES;
    remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
  }
  // Killing the pins needs s_umount free, so the caller's write lock is dropped and everything
  // read under it is checked again: the instance may have been shut down, frozen or made read-only
  // meanwhile.
  if (remount_ro && !hlist_empty(&sb->s_pin_list)) {
    up_write(&sb->s_umount);
    group_pins_kill(&sb->s_pin_list);
    down_write(&sb->s_umount);
    if (!sb->s_root) return 0;
    if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
    remount_ro = !sb_rdonly(sb);
  }
  shrink_dcache_sb(sb);
  if (remount_ro) {
    if (force) {
      sb->s_ro_switching = 1;
    } else {
      int err = mounts_prepare_readonly(sb);
      if (err) return err;
    }
  }
  if (fc->ops && fc->ops->reconfigure) {
    int err = fc->ops->reconfigure(fc);
    if (err) {
      // A forced switch goes on to set the flags even though the filesystem reported an error.
      if (!force) {
        sb->s_ro_switching = 0;
        return err;
      }
      WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, err);
    }
  }
  // Only bits in the mask change. The emergency remount passes SB_RDONLY | SB_FORCE with the mask
  // SB_RDONLY: SB_RDONLY is set, SB_FORCE is not stored, and the other flags stay.
  WRITE_ONCE(sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
  // Keeps the compiler from clearing s_ro_switching before the new flags are stored.
  barrier();
  sb->s_ro_switching = 0;
  if (remount_ro && sb->s_bdev) invalidate_bdev(sb->s_bdev);
  return 0;
}

// ---- emergency remount and thaw -------------------------------------------------------------------

namespace {

bool emergency_remount_one(struct super_block *sb, void *) {
  if (sb->s_root && sb->s_bdev && (sb->s_flags & SB_BORN) && !sb_rdonly(sb)) {
    struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
    if (!IS_ERR(fc)) {
      if (fs_context_parse_legacy_data(fc, nullptr) == 0) (void)super_reconfigure(fc);
      put_fs_context(fc);
    }
  }
  // s_umount is still held, as super_reconfigure takes it again after dropping it, so the walk has
  // to release it.
  return false;
}

void do_emergency_remount(struct work_item *work) {
  super_walk_all(true, emergency_remount_one, nullptr);
  kfree(work);
  printk("Emergency Remount complete\n");
}

bool emergency_thaw_one(struct super_block *sb, void *) {
  if (!sb->s_root || !(sb->s_flags & SB_BORN)) return false;
  bdev_emergency_thaw(sb);
  thaw_super_locked(sb);
  // thaw_super_locked released s_umount on whichever path it took, even when the instance was not
  // frozen.
  return true;
}

void do_thaw_all(struct work_item *work) {
  super_walk_all(true, emergency_thaw_one, nullptr);
  kfree(work);
  pr_warn("Emergency Thaw complete\n");
}

} // namespace

void super_queue_emergency_work(void (*fn)(struct work_item *)) {
  struct work_item *work = (struct work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
  if (!work) return;
  INIT_WORK(work, fn);
  schedule_work(work);
}

// Only queues the walk, which takes s_umount of each instance and so is left to a worker; the
// remount is not done yet on return.
void super_emergency_remount_all(void) { super_queue_emergency_work(do_emergency_remount); }

void super_emergency_thaw_all(void) { super_queue_emergency_work(do_thaw_all); }
