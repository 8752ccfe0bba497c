// Mount trees: attaching mounts under a parent at a mountpoint, committing
// copied trees into a namespace, grafting and adding new mounts, cloning
// and copying trees, and the kernel's own mounts.
#include "nolvo/mount.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/limits.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/user_namespace.h"
#include "nolvo/cred.h"
#include "mount_internal.h"

// ---- attaching ----------------------------------------------------------------------------------

void mount_set_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *child) {
  // The child takes one use of the mountpoint record and one reference on the parent;
  // mount_change_mountpoint drops both for the place a mount leaves. Hash lookups don't find the
  // child yet. That needs mount_hash_insert, so a tree can be placed here first and made visible
  // later by mount_commit_tree.
  mp->mp_count++;
  mntget(parent);
  child->mnt_mountpoint = mp->mp_dentry;
  child->mnt_parent = parent;
  child->mnt_mp = mp;
  hlist_add_head(&child->mnt_mp_link, &mp->mp_mounts);
}

void mount_attach(struct mount *mnt, struct mount *parent, struct mountpoint *mp) {
  mount_set_mountpoint(parent, mp, mnt);
  mount_hash_insert(mnt, parent, mp->mp_dentry);
}

// Leaves the mount as its own parent, the state mount_has_parent tests for. The use of the
// returned record and the reference on the former parent are both still held, so a caller that has
// to settle them must read mnt_parent before this call.
struct mountpoint *mount_detach(struct mount *mnt) {
  struct mountpoint *mp = mnt->mnt_mp;
  mnt->mnt_parent = mnt;
  mnt->mnt_mountpoint = mnt->mnt_root;
  list_del_init(&mnt->mnt_child);
  hlist_del_init(&mnt->mnt_hash);
  hlist_del_init(&mnt->mnt_mp_link);
  mnt->mnt_mp = nullptr;
  return mp;
}

void mount_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt) {
  struct mountpoint *old_mp = mnt->mnt_mp;
  struct mount *old_parent = mnt->mnt_parent;
  list_del_init(&mnt->mnt_child);
  hlist_del_init(&mnt->mnt_mp_link);
  hlist_del_init(&mnt->mnt_hash);
  // The new references are taken before the old ones are dropped below, so neither place can go
  // away while the mount is between them.
  mount_attach(mnt, parent, mp);
  mountpoint_put(old_mp, &deferred_mp_list);
  // A bare decrement runs no final release, so something else must still hold the old parent at
  // this point.
  old_parent->mnt_count--;
}

// Expects mount_set_mountpoint to have set the parent, because the namespace is read from there,
// and mount_count_check to have reserved the tree's size in pending_mounts.
void mount_commit_tree(struct mount *mnt) {
  struct mount *parent = mnt->mnt_parent;
  struct mount_namespace *n = parent->mnt_ns;
  BUG_ON(parent == mnt);
  // Every mount of the ring a copy built joins the parent's namespace.
  LIST_HEAD(head);
  // The copies form a ring through mnt_list that has no head. Placing a local head just before mnt
  // makes the walk start at mnt and follow the order in which mount_copy_tree added the rest; the
  // splice then leaves the local head out.
  list_add_tail(&head, &mnt->mnt_list);
  struct mount *m;
  list_for_each_entry(m, &head, mnt_list) m->mnt_ns = n;
  list_splice(&head, n->list.prev);
  // Turns the reservation into real mounts: 40 mounts with 3 pending become 43 and 0. Without the
  // reset the next commit would count the same three again.
  n->mounts += n->pending_mounts;
  n->pending_mounts = 0;
  // Comes after the namespace is set on the whole ring, so a lookup that reaches the tree through
  // the hash finds mounts that already belong somewhere.
  mount_hash_insert(mnt, parent, mnt->mnt_mountpoint);
  mount_ns_touch(n);
}

int mount_invent_group_ids(struct mount *mnt, bool recurse) {
  for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
    if (!p->mnt_group_id && !(p->mnt_flags & mnt_shared)) {
      int err = mount_group_id_alloc(p);
      if (err) {
        // The rollback stops short of p, whose allocation failed. Without recurse the failing
        // mount is mnt itself and the loop does nothing.
        for (struct mount *q = mnt; q != p; q = next_mnt(q, mnt))
          if (q->mnt_group_id && !(q->mnt_flags & mnt_shared)) mount_group_id_free(q);
        return err;
      }
    }
  }
  return 0;
}

namespace {

// The end is exclusive. Null covers the whole tree, since next_mnt returns null after the last
// mount.
void cleanup_group_ids(struct mount *mnt, struct mount *end) {
  for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
    if (p->mnt_group_id && !(p->mnt_flags & mnt_shared)) mount_group_id_free(p);
}

} // namespace

// Runs in two phases. Whatever can fail comes first: the spare mountpoint record, the count, the
// group IDs and the copies for receivers. The tree around dest changes only after that, inside the
// mount_seq write section, where no step returns an error.
int mount_attach_recursive(struct mount *source, struct mount *dest, struct mountpoint *dest_mp, bool moving) {
  struct user_namespace *user_ns = current_user_ns();
  struct mount_namespace *ns = dest->mnt_ns;
  struct hlist_head tree_list = HLIST_HEAD_INIT;
  int err;
  // Kept for mounts that must be tucked under the new ones.
  struct mountpoint *smp = mountpoint_get(source->mnt_root);
  if (IS_ERR(smp)) return PTR_ERR(smp);
  if (!moving) {
    err = mount_count_check(ns, source);
    if (err) goto out;
  }
  if (dest->mnt_flags & mnt_shared) {
    err = mount_invent_group_ids(source, true);
    if (err) goto out;
    // The copies come back strung together through mnt_hash. That link is free for this use
    // because they are not in the mount hash yet, and it must be cleared before they are
    // committed.
    err = propagation_copy_to_receivers(dest, dest_mp, source, &tree_list);
    mount_seq_write_begin();
    if (err) {
      while (!hlist_empty(&tree_list)) {
        struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
        hlist_del_init(&child->mnt_hash);
        // Copies may belong to other namespaces than dest, so the reservation is cancelled in the
        // namespace of each copy's parent. The one of dest itself is reset at out.
        child->mnt_parent->mnt_ns->pending_mounts = 0;
        mount_umount_tree(child, UMOUNT_SYNC);
      }
      mount_seq_write_end();
      cleanup_group_ids(source, nullptr);
      goto out;
    }
    // Done only once propagation has succeeded. cleanup_group_ids skips shared mounts, so setting
    // the flag earlier would keep the new IDs from being freed on failure.
    for (struct mount *p = source; p; p = next_mnt(p, source)) set_mnt_shared(p);
  } else {
    mount_seq_write_begin();
  }
  if (moving) {
    mount_detach(source);
    mount_attach(source, dest, dest_mp);
    mount_ns_touch(source->mnt_ns);
  } else {
    // From an anonymous namespace: its list goes; the caller frees it.
    if (source->mnt_ns) list_del_init(&source->mnt_ns->list);
    mount_set_mountpoint(dest, dest_mp, source);
    mount_commit_tree(source);
  }
  while (!hlist_empty(&tree_list)) {
    struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
    hlist_del_init(&child->mnt_hash);
    // Something may already be mounted where this copy goes. If q sits on parent P at /a, the copy
    // takes /a on P and q moves onto the root of the copy. The spare record smp fits because the
    // copy has the same root dentry as source.
    struct mount *q = mount_hash_lookup_child(child->mnt_parent, child->mnt_mountpoint);
    if (q) mount_change_mountpoint(child, smp, q);
    // A copy that lands under another user namespace has its flags and inner mounts locked, so
    // that its new owner can't strip restrictions or uncover what lies beneath. The top mount is
    // unlocked again below, which lets the copy be unmounted as a whole.
    if (child->mnt_parent->mnt_ns->user_ns != user_ns) mount_lock_tree(child);
    child->mnt_flags &= ~mnt_locked;
    mount_commit_tree(child);
  }
  mountpoint_put(smp, &deferred_mp_list);
  mount_seq_write_end();
  return 0;
out:
  // Nothing has been committed on the paths that lead here, so the reservation is void. They
  // arrive outside the write section, which is therefore opened again just for the put.
  ns->pending_mounts = 0;
  mount_seq_write_begin();
  mountpoint_put(smp, &deferred_mp_list);
  mount_seq_write_end();
  return err;
}

int mount_graft_tree(struct mount *mnt, struct mount *parent, struct mountpoint *mp) {
  if (mnt->mnt_sb->s_flags & SB_NOUSER) return -EINVAL;
  // One error covers both mismatches, a directory on a file and a file on a directory.
  if (d_is_dir(mp->mp_dentry) != d_is_dir(mnt->mnt_root)) return -ENOTDIR;
  return mount_attach_recursive(mnt, parent, mp, false);
}

int mount_add(struct mount *newmnt, struct mountpoint *mp, const struct path *path, unsigned int mnt_flags) {
  struct mount *parent = path->mnt;
  // Internal state bits are not for the caller to choose; what remains replaces the flags of the
  // new mount further down.
  mnt_flags &= ~mnt_internal_flags;
  if (unlikely(!mount_is_ours(parent))) {
    // Acceptable only for automounts done in a private namespace, whose mountpoint is still alive.
    if (!(mnt_flags & mnt_auto_submount)) return -EINVAL;
    if (IS_ERR_OR_NULL(parent->mnt_ns)) return -EINVAL;
  }
  // Refuse the same instance on the same mountpoint.
  if (path->mnt->mnt_sb == newmnt->mnt_sb && path->mnt->mnt_root == path->dentry) return -EBUSY;
  if (d_is_symlink(newmnt->mnt_root)) return -EINVAL;
  newmnt->mnt_flags = mnt_flags;
  return mount_graft_tree(newmnt, parent, mp);
}

// ---- creating mounts ----------------------------------------------------------------------------

namespace {

// The public part of a new mount of `root` on `sb`, standing alone.
void mount_set_root(struct mount *mnt, struct super_block *sb, struct dentry *root) {
  // The mount holds its instance through s_active and its root through a dentry reference. Being
  // its own parent, mounted on its own root, is the same standalone form that mount_detach
  // restores.
  atomic_inc(&sb->s_active);
  mnt->mnt_sb = sb;
  mnt->mnt_root = dget(root);
  mnt->mnt_mountpoint = mnt->mnt_root;
  mnt->mnt_parent = mnt;
  mount_seq_write_begin();
  list_add_tail(&mnt->mnt_sb_link, &sb->s_mount_list);
  mount_seq_write_end();
}

} // namespace

struct mount *vfs_create_mount(struct fs_context *fc) {
  if (!fc->root) return (struct mount *)ERR_PTR(-EINVAL);
  struct mount *mnt = mount_alloc(fc->source ? fc->source : "none");
  if (!mnt) return (struct mount *)ERR_PTR(-ENOMEM);
  if (fc->sb_flags & SB_KERNMOUNT) mnt->mnt_flags = mnt_internal;
  mount_set_root(mnt, fc->root->d_sb, fc->root);
  return mnt;
}

struct mount *fc_mount(struct fs_context *fc) {
  int err = vfs_get_tree(fc);
  if (err) return (struct mount *)ERR_PTR(err);
  // The instance comes back from vfs_get_tree with s_umount held for writing, and it has to be
  // released before the mount is handed out.
  up_write(&fc->root->d_sb->s_umount);
  return vfs_create_mount(fc);
}

struct mount *vfs_kern_mount(struct fs_type *type, int flags, const char *name, void *data) {
  if (!type) return (struct mount *)ERR_PTR(-EINVAL);
  struct fs_context *fc = fs_context_for_mount(type, (unsigned int)flags);
  if (IS_ERR(fc)) return ERR_CAST<struct mount>(fc);
  int ret = 0;
  if (name) ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
  if (!ret) ret = fs_context_parse_legacy_data(fc, data);
  struct mount *mnt = ret ? (struct mount *)ERR_PTR(ret) : fc_mount(fc);
  // The context goes on success and failure alike. The mount has its own references from
  // mount_set_root and does not depend on it.
  put_fs_context(fc);
  return mnt;
}

struct mount *vfs_submount(const struct dentry *mountpoint, struct fs_type *type, const char *name, void *data) {
  // Only an instance owned by the initial user namespace gets submounts.
  if (mountpoint->d_sb->s_user_ns != &init_user_ns) return (struct mount *)ERR_PTR(-EPERM);
  return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

struct mount *kern_mount(struct fs_type *type) {
  struct mount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
  if (!IS_ERR(mnt)) mnt->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

void kern_unmount(struct mount *mnt) {
  if (IS_ERR_OR_NULL(mnt)) return;
  // The order matters: the mount first loses its namespace marker, then a grace period lets RCU
  // readers that still saw the marker finish, and only then is the reference dropped.
  mnt->mnt_ns = nullptr;
  synchronize_rcu();
  mntput(mnt);
}

void kern_unmount_array(struct mount *mnt[], unsigned int num) {
  for (unsigned int i = 0; i < num; i++)
    if (!IS_ERR_OR_NULL(mnt[i])) mnt[i]->mnt_ns = nullptr;
  // Two passes let one grace period serve the whole array instead of one per mount. Null and error
  // entries are skipped in both.
  synchronize_rcu();
  for (unsigned int i = 0; i < num; i++)
    if (!IS_ERR_OR_NULL(mnt[i])) mntput(mnt[i]);
}

// ---- cloning and copying ------------------------------------------------------------------------

struct mount *mount_clone(struct mount *old, struct dentry *root, unsigned int flag) {
  struct mount *mnt = mount_alloc(old->mnt_devname);
  if (!mnt) return (struct mount *)ERR_PTR(-ENOMEM);
  if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
    mnt->mnt_group_id = 0;
  else
    mnt->mnt_group_id = old->mnt_group_id;
  // Allocated before mount_set_root, while the record holds no instance, so that mount_free_unused
  // is enough to undo it.
  if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
    int err = mount_group_id_alloc(mnt);
    if (err) {
      mount_free_unused(mnt);
      return (struct mount *)ERR_PTR(err);
    }
  }
  mnt->mnt_flags = old->mnt_flags & ~(mnt_write_blocked | mnt_mark | mnt_internal);
  mount_set_root(mnt, old->mnt_sb, root);
  // With CL_SHARED_TO_SLAVE a shared original makes the copy its slave. If the original is not
  // shared, and CL_PRIVATE is not given, the last branch applies and the copy takes over the
  // original's master, if there is one.
  if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && (old->mnt_flags & mnt_shared))) {
    list_add(&mnt->mnt_slave, &old->mnt_slave_list);
    mnt->mnt_master = old;
    mnt->mnt_flags &= ~mnt_shared;
  } else if (flag & CL_PRIVATE) {
    mnt->mnt_flags &= ~mnt_shared;
  } else {
    if ((flag & CL_MAKE_SHARED) || (old->mnt_flags & mnt_shared)) list_add(&mnt->mnt_share, &old->mnt_share);
    if (old->mnt_master) list_add(&mnt->mnt_slave, &old->mnt_slave);
    mnt->mnt_master = old->mnt_master;
  }
  if (flag & CL_MAKE_SHARED) set_mnt_shared(mnt);
  if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&mnt->mnt_expire, &old->mnt_expire);
  return mnt;
}

struct mount *mount_copy_tree(struct mount *mnt, struct dentry *dentry, unsigned int flag) {
  if (!(flag & CL_COPY_UNBINDABLE) && (mnt->mnt_flags & mnt_unbindable)) return (struct mount *)ERR_PTR(-EINVAL);
  if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry)) return (struct mount *)ERR_PTR(-EINVAL);
  struct mount *res, *p, *q, *r, *parent;
  res = q = mount_clone(mnt, dentry, flag);
  if (IS_ERR(q)) return q;
  q->mnt_mountpoint = mnt->mnt_mountpoint;
  // From here p walks the original tree while q stays on the copy of p.
  p = mnt;
  list_for_each_entry(r, &mnt->mnt_children, mnt_child) {
    if (!is_subdir(r->mnt_mountpoint, dentry)) continue;
    for (struct mount *s = r; s; s = next_mnt(s, r)) {
      if (!(flag & CL_COPY_UNBINDABLE) && (s->mnt_flags & mnt_unbindable)) {
        if (s->mnt_flags & mnt_locked) {
          // Both unbindable and locked: it may be neither copied nor left out.
          q = (struct mount *)ERR_PTR(-EPERM);
          goto out;
        }
        // Jumps to the last mount of the skipped subtree, so that the loop's next_mnt steps past
        // all of it.
        s = skip_mnt_tree(s);
        continue;
      }
      if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt_root)) {
        s = skip_mnt_tree(s);
        continue;
      }
      // Climbs in both trees until p is the parent of s. Say A holds B and C, and B holds D: after
      // D, reaching C takes p from D through B to A and q through the matching copies, so the copy
      // of C lands on the copy of A.
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      parent = q;
      q = mount_clone(p, p->mnt_root, flag);
      if (IS_ERR(q)) goto out;
      mount_seq_write_begin();
      list_add_tail(&q->mnt_list, &res->mnt_list);
      mount_attach(q, parent, p->mnt_mp);
      mount_seq_write_end();
    }
  }
  return res;
out:
  // Takes down the partial copy through its root; q carries the error to the caller.
  mount_seq_write_begin();
  mount_umount_tree(res, UMOUNT_SYNC);
  mount_seq_write_end();
  return q;
}

bool has_locked_children(struct mount *mnt, struct dentry *dentry) {
  struct mount *child;
  list_for_each_entry(child, &mnt->mnt_children, mnt_child) {
    // Children mounted outside dentry would not show in a copy that starts there, so their locks
    // do not matter.
    if (!is_subdir(child->mnt_mountpoint, dentry)) continue;
    if (child->mnt_flags & mnt_locked) return true;
  }
  return false;
}

struct mount *clone_private_mount(const struct path *path) {
  struct mount *old_mnt = path->mnt;
  down_read(&mount_tree_sem);
  // The clone is a single mount without its children. A locked child would be missing from it and
  // what it covers would become visible, so such a path is refused.
  if ((old_mnt->mnt_flags & mnt_unbindable) || !mount_is_ours(old_mnt) || has_locked_children(old_mnt, path->dentry)) {
    up_read(&mount_tree_sem);
    return (struct mount *)ERR_PTR(-EINVAL);
  }
  struct mount *new_mnt = mount_clone(old_mnt, path->dentry, CL_PRIVATE);
  up_read(&mount_tree_sem);
  if (IS_ERR(new_mnt)) return new_mnt;
  // Longterm mount, released with kern_unmount.
  new_mnt->mnt_ns = MNT_NS_INTERNAL;
  return new_mnt;
}

struct mount *mount_clone_internal(const struct path *path) {
  struct mount *p = mount_clone(path->mnt, path->dentry, CL_PRIVATE);
  if (IS_ERR(p)) return p;
  // Has to be set after the clone, because mount_clone strips this flag from the flags it copies.
  p->mnt_flags |= mnt_internal;
  return p;
}

// ---- the timestamp range ------------------------------------------------------------------------

void mount_warn_timestamp_expiry(const struct path *mountpoint, struct mount *mnt) {
  struct super_block *sb = mnt->mnt_sb;
  if (__mnt_is_readonly(mnt)) return;
  // 30 years ahead of now.
  if (ktime_get_real_seconds() + 946080000LL <= sb->s_time_max) return;
  char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  char err_text[32];
  char *mntpath = buf ? d_path(mountpoint, buf, PATH_MAX) : (char *)ERR_PTR(-ENOMEM);
  if (IS_ERR(mntpath)) {
    // Without a buffer or a path, the error text takes the place of the path, so the warning still
    // appears.
    snprintf(err_text, sizeof(err_text), "%pe", mntpath);
    mntpath = err_text;
  }
  struct tm tm;
  time64_to_tm(sb->s_time_max, 0, &tm);
  // tm_year counts from 1900: a limit of 0x7fffffff seconds gives 138 and is printed as 2038.
  pr_warn("%s filesystem being %s at %s supports timestamps until %04ld (0x%llx)\n", sb->s_type->name,
          IS_ERR_OR_NULL(mnt->mnt_ns) ? "mounted" : "remounted", mntpath, tm.tm_year + 1900L,
          (unsigned long long)sb->s_time_max);
  // Frees buf and not mntpath, which may point inside the buffer or at err_text. Null is fine for
  // kfree.
  kfree(buf);
}
