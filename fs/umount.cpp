// Taking mounts out of trees: unmounting a tree (lazily, synchronously or
// keeping it connected), the unmount body with its expire, force and
// caller's-root rules, the removal of mounts on a dentry that goes away,
// and the expiry of automounted submounts nobody uses.
//
// Final puts never run under mount_tree_sem: detached mounts wait on
// unmounted_list until mount_tree_unlock.
#include "nolvo/mount.h"

#include "nolvo/bug.h"
#include "nolvo/fs_struct.h"
#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/path.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "mount_internal.h"

namespace {

bool disconnect_mount(struct mount *mnt, unsigned int how) {
  if (how & UMOUNT_SYNC) return true;
  if (!mount_has_parent(mnt)) return true;
  // The parent stays: so does nothing of it, this mount goes.
  if (!(mnt->mnt_parent->mnt_flags & mnt_unmounting)) return true;
  if (how & UMOUNT_CONNECTED) return false;
  // A locked mount stays with its parent, so that it is never revealed.
  if (mnt->mnt_flags & mnt_locked) return false;
  return true;
}

} // namespace

void mount_umount_tree(struct mount *mnt, unsigned int how) {
  LIST_HEAD(tmp_list);
  struct mount *p;
  if (how & UMOUNT_PROPAGATE) propagation_unlock_copies(mnt);
  for (p = mnt; p; p = next_mnt(p, mnt)) {
    p->mnt_flags |= mnt_unmounting;
    list_move(&p->mnt_list, &tmp_list);
  }
  // Hide them from their parents' children.
  list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
  if (how & UMOUNT_PROPAGATE) propagation_collect_umounts(&tmp_list);
  while (!list_empty(&tmp_list)) {
    p = list_first_entry(&tmp_list, struct mount, mnt_list);
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    struct mount_namespace *ns = p->mnt_ns;
    if (ns && !IS_ERR(ns)) {
      ns->mounts--;
      mount_ns_touch(ns);
    }
    p->mnt_ns = nullptr;
    if (how & UMOUNT_SYNC) p->mnt_flags |= mnt_detached_sync;
    bool disconnect = disconnect_mount(p, how);
    if (mount_has_parent(p)) {
      p->mnt_parent->mnt_count--;
      if (!disconnect)
        list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_children);
      else
        mountpoint_put(mount_detach(p), &deferred_mp_list);
    }
    mount_set_propagation_type(p, MS_PRIVATE);
    if (disconnect) hlist_add_head(&p->mnt_mp_link, &unmounted_list);
  }
}

void mount_tree_unlock(void) {
  struct hlist_head head = HLIST_HEAD_INIT;
  struct hlist_head mps = HLIST_HEAD_INIT;
  hlist_move_all(&unmounted_list, &head);
  hlist_move_all(&deferred_mp_list, &mps);
  up_write(&mount_tree_sem);
  mountpoint_drop_list(&mps);
  if (likely(hlist_empty(&head))) return;
  // Lock-free walkers may still see them until a grace period has passed.
  synchronize_rcu();
  while (!hlist_empty(&head)) {
    struct mount *m = hlist_entry(head.first, struct mount, mnt_mp_link);
    hlist_del_init(&m->mnt_mp_link);
    mntput(m);
  }
}

namespace {

// Locks both and advances the event.
void lock_tree_and_seq(void) {
  mount_tree_lock();
  mount_seq_write_begin();
}

void unlock_tree_and_seq(void) {
  mount_seq_write_end();
  mount_tree_unlock();
}

// Moves the unused automounted submounts below `parent` to the graveyard:
// how many were found.
int select_submounts(struct mount *parent, struct list_head *graveyard) {
  struct mount *this_parent = parent;
  struct list_head *next;
  int found = 0;
repeat:
  next = this_parent->mnt_children.next;
resume:
  while (next != &this_parent->mnt_children) {
    struct mount *mnt = list_entry(next, struct mount, mnt_child);
    next = next->next;
    if (!(mnt->mnt_flags & mnt_auto_submount)) continue;
    // Descend into one with children of its own.
    if (!list_empty(&mnt->mnt_children)) {
      this_parent = mnt;
      goto repeat;
    }
    if (!mount_propagation_busy(mnt, 1)) {
      list_move_tail(&mnt->mnt_expire, graveyard);
      found++;
    }
  }
  // This level is done: go back up and resume the search.
  if (this_parent != parent) {
    next = this_parent->mnt_child.next;
    this_parent = this_parent->mnt_parent;
    goto resume;
  }
  return found;
}

void umount_graveyard(struct list_head *graveyard) {
  while (!list_empty(graveyard)) {
    struct mount *m = list_first_entry(graveyard, struct mount, mnt_expire);
    mount_ns_touch(m->mnt_ns);
    mount_umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
  }
}

void shrink_submounts(struct mount *mnt) {
  LIST_HEAD(graveyard);
  while (select_submounts(mnt, &graveyard)) umount_graveyard(&graveyard);
}

// Switches the instance of the caller's root to read-only (s_umount held).
int umount_root_readonly(struct super_block *sb) {
  struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
  if (IS_ERR(fc)) return PTR_ERR(fc);
  int ret = fs_context_parse_legacy_data(fc, nullptr);
  if (!ret) ret = super_reconfigure(fc);
  put_fs_context(fc);
  return ret;
}

bool is_callers_root(const struct mount *mnt) {
  struct task_fs *fs = current_task->fs;
  return fs && fs->root.mnt == mnt;
}

int do_umount(struct mount *mnt, unsigned int flags) {
  struct super_block *sb = mnt->mnt_sb;
  int retval;
  if (flags & MNT_EXPIRE) {
    if (is_callers_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
    // Only the parent's and the caller's references may exist.
    mount_seq_write_begin();
    int count = mnt->mnt_count;
    mount_seq_write_end();
    if (count != 2) return -EBUSY;
    // A first request marks it; a second one with no use in between goes on.
    if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST)) return -EAGAIN;
  }
  if ((flags & MNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
  if (is_callers_root(mnt) && !(flags & MNT_DETACH)) {
    // The caller's root stays: its instance goes read-only instead.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
    down_write(&sb->s_umount);
    retval = 0;
    if (!sb_rdonly(sb)) retval = umount_root_readonly(sb);
    up_write(&sb->s_umount);
    return retval;
  }
  lock_tree_and_seq();
  retval = -EINVAL;
  if (!(mnt->mnt_flags & mnt_locked)) {
    mount_event++;
    if (flags & MNT_DETACH) {
      if (!list_empty(&mnt->mnt_list)) mount_umount_tree(mnt, UMOUNT_PROPAGATE);
      retval = 0;
    } else {
      shrink_submounts(mnt);
      retval = -EBUSY;
      if (!mount_propagation_busy(mnt, 2)) {
        if (!list_empty(&mnt->mnt_list)) mount_umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        retval = 0;
      }
    }
  }
  unlock_tree_and_seq();
  return retval;
}

} // namespace

int mount_umount_path(const struct path *path, unsigned int flags) {
  struct mount *mnt = path->mnt;
  int ret;
  if (!may_mount())
    ret = -EPERM;
  else if (path->dentry != mnt->mnt_root || !mount_is_ours(mnt) || (mnt->mnt_flags & mnt_locked))
    ret = -EINVAL;
  else if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
    ret = -EPERM;
  else
    ret = do_umount(mnt, flags);
  // The path's references go; a mount's expiry mark stays for the next request.
  dput(path->dentry);
  mount_put_no_expire(mnt);
  return ret;
}

void detach_mounts(struct dentry *dentry) {
  lock_tree_and_seq();
  struct mountpoint *mp = mountpoint_lookup(dentry);
  if (mp) {
    mount_event++;
    while (!hlist_empty(&mp->mp_mounts)) {
      struct mount *mnt = hlist_entry(mp->mp_mounts.first, struct mount, mnt_mp_link);
      if (mnt->mnt_flags & mnt_unmounting) {
        mountpoint_put(mount_detach(mnt), &deferred_mp_list);
        hlist_add_head(&mnt->mnt_mp_link, &unmounted_list);
      } else {
        mount_umount_tree(mnt, UMOUNT_CONNECTED);
      }
    }
    mountpoint_put(mp, &deferred_mp_list);
  }
  unlock_tree_and_seq();
}

bool may_umount_tree(struct mount *mnt) {
  int actual_refs = 0, minimum_refs = 0;
  mount_seq_write_begin();
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
    actual_refs += p->mnt_count;
    minimum_refs += 2;
  }
  mount_seq_write_end();
  return actual_refs <= minimum_refs;
}

bool may_umount(struct mount *mnt) {
  down_read(&mount_tree_sem);
  mount_seq_write_begin();
  bool ret = !mount_propagation_busy(mnt, 2);
  mount_seq_write_end();
  up_read(&mount_tree_sem);
  return ret;
}

void mnt_set_expiry(struct mount *mnt, struct list_head *expiry_list) {
  mount_tree_lock();
  list_add_tail(&mnt->mnt_expire, expiry_list);
  mount_tree_unlock();
}

void mark_mounts_for_expiry(struct list_head *mounts) {
  if (list_empty(mounts)) return;
  LIST_HEAD(graveyard);
  struct mount *mnt, *next;
  lock_tree_and_seq();
  // A mount marked by the previous pass and not used since (mntput clears
  // the mark) goes, unless something holds it.
  list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
    if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) || mount_propagation_busy(mnt, 1)) continue;
    list_move(&mnt->mnt_expire, &graveyard);
  }
  umount_graveyard(&graveyard);
  unlock_tree_and_seq();
}

int mount_finish_automount(struct mount *m, const struct path *path) {
  struct dentry *dentry = path->dentry;
  int err;
  if (!m) return 0;
  if (IS_ERR(m)) return PTR_ERR(m);
  // The filesystem's reference and the one for the caller.
  BUG_ON(m->mnt_count < 2);
  if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == dentry) {
    err = -ELOOP;
    goto discard;
  }
  inode_lock(dentry->d_inode);
  mount_tree_lock();
  if (unlikely(dentry->d_flags & DF_CANT_MOUNT)) {
    err = -ENOENT;
    goto discard_locked;
  }
  if (unlikely(mount_hash_lookup_child(path->mnt, dentry))) {
    // Someone else mounted here first.
    err = 0;
    goto discard_locked;
  }
  {
    struct mountpoint *mp = mountpoint_get(dentry);
    if (IS_ERR(mp)) {
      err = PTR_ERR(mp);
      goto discard_locked;
    }
    err = mount_add(m, mp, path, path->mnt->mnt_flags | mnt_auto_submount);
    mountpoint_unlock(mp);
  }
  if (unlikely(err)) goto discard;
  mntput(m);
  return 0;
discard_locked:
  mount_tree_unlock();
  inode_unlock(dentry->d_inode);
discard:
  if (!list_empty(&m->mnt_expire)) {
    mount_tree_lock();
    list_del_init(&m->mnt_expire);
    mount_tree_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

void mount_drop_tree(struct mount *mnt) {
  lock_tree_and_seq();
  mount_umount_tree(mnt, 0);
  unlock_tree_and_seq();
}

void mount_dissolve_on_fput(struct mount *mnt) {
  lock_tree_and_seq();
  struct mount_namespace *ns = mnt->mnt_ns;
  if (ns && !IS_ERR(ns) && mount_ns_is_anon(ns))
    mount_umount_tree(mnt, UMOUNT_CONNECTED);
  else
    ns = nullptr;
  unlock_tree_and_seq();
  if (ns) mount_namespace_free(ns);
}
