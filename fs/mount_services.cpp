// What mounts and superblocks call of other parts of the file layer:
// mount namespaces, the sync of an instance, writeback switching and block devices.
#include "nolvo/writeback.h"
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"

#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "mount_internal.h"
#include "super_internal.h"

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

// ---- sync and writeback ----------------------------------------------------------

// Unmounting waits for inodes switching writeback records.
void writeback_switches_wait(void) { cgroup_switch_drain(); }

