// What mounts and superblocks call of later parts of the file layer:
// propagation between peers and slaves, mount namespaces, namespace files,
// filesystem pins, notification marks, the sync of an instance, writeback
// switching and block devices.  Most are in their smallest forms.
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"

#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "mount_internal.h"
#include "super_internal.h"

// ---- propagation --------------------------------------------------------------------------------

// Smallest form: every mount is private until propagation exists, so there are no peers or slaves to copy to.
int propagate_mount(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                    struct hlist_head *tree_list) {
  return 0;
}

// Smallest form: every mount is private until propagation exists, so no other mount goes with the tree.
void propagate_umount(struct list_head *list) {}

// Smallest form: every mount is private until propagation exists, so no mount receives propagation to unlock.
void propagate_mount_unlock(struct mount *mnt) {}

// Smallest form: the mount itself only (its children and references); peers and slaves come with propagation.
bool mount_propagation_busy(struct mount *mnt, int refcnt) {
  if (mount_has_parent(mnt) && !list_empty(&mnt->mnt_children)) return true;
  return mnt->mnt_count > refcnt;
}

// Smallest form: every mount is private until propagation exists, so nothing changes.
void mount_make_private(struct mount *mnt) {}

// Smallest form: the flags alone change (no master is linked, so a slave is private); a mount leaving its peer group takes the group ID with it when it was the last member.
void mount_change_propagation(struct mount *mnt, unsigned long type) {
  if (type == MS_SHARED) {
    set_mnt_shared(mnt);
    return;
  }
  if (list_empty(&mnt->mnt_share)) {
    if (mnt->mnt_group_id) mount_group_id_free(mnt);
  } else {
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;
  }
  mnt->mnt_flags &= ~mnt_shared;
  if (type == MS_UNBINDABLE)
    mnt->mnt_flags |= mnt_unbindable;
  else
    mnt->mnt_flags &= ~mnt_unbindable;
}

// ---- mount namespaces ---------------------------------------------------------------------------

// The largest number of mounts in one namespace, pending ones included ("mount-max").
unsigned int sysctl_mount_max = 100000;

int mount_count_check(struct mount_namespace *ns, struct mount *mnt) {
  unsigned int max = READ_ONCE(sysctl_mount_max);
  unsigned int mounts = 0;
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) mounts++;
  unsigned int old = ns->mounts;
  unsigned int pending = ns->pending_mounts;
  unsigned int sum = old + pending;
  if (sum < old || sum < pending || sum > max || mounts > max - sum) return -ENOSPC;
  ns->pending_mounts = pending + mounts;
  return 0;
}

void mount_ns_touch(struct mount_namespace *ns) {
  if (!ns || IS_ERR(ns)) return;
  ns->event = ++mount_event;
  wake_up_interruptible(&ns->poll);
}

void mount_lock_tree(struct mount *mnt) {
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
    unsigned int flags = p->mnt_flags | mnt_lock_atime;
    if (flags & mnt_readonly) flags |= mnt_lock_readonly;
    if (flags & mnt_nodev) flags |= mnt_lock_nodev;
    if (flags & mnt_nosuid) flags |= mnt_lock_nosuid;
    if (flags & mnt_noexec) flags |= mnt_lock_noexec;
    if (list_empty(&p->mnt_expire)) flags |= mnt_locked;
    p->mnt_flags = flags;
  }
}

// Smallest form: no namespace file exists before namespace files.
bool is_mnt_ns_file(struct dentry *dentry) { return false; }

// Smallest form: no namespace file exists before namespace files, so none refers to a namespace.
struct mount_namespace *mount_ns_of_ns_file(struct dentry *dentry) { return nullptr; }

// ---- pins and notification ----------------------------------------------------------------------

// Smallest form: nothing pins a mount before filesystem pins exist.
void mount_pins_kill(struct mount *mnt) {}

// Smallest form: nothing pins an instance before filesystem pins exist.
void group_pins_kill(struct hlist_head *pins) {}

// Smallest form: no notification mark exists yet, so none is attached to the mount.
void fsnotify_vfsmount_delete(struct mount *mnt) {}

// Smallest form: no notification mark exists yet, so none is attached to the instance's inodes.
void fsnotify_sb_delete(struct super_block *sb) {}

// ---- sync, writeback and block devices ----------------------------------------------------------

// Smallest form: no inode switches writeback records before per-group writeback exists.
void writeback_switches_wait(void) {}

// Smallest form: no block device exists before block devices, so there are no pages to drop.
void invalidate_bdev(struct bdev *bdev) {}

// Smallest form: no block device exists before block devices, so none is frozen (-EINVAL).
int thaw_bdev(struct bdev *bdev) { return -EINVAL; }
