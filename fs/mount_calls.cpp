// The calls that change mount trees: mount (new mounts, binds, moves,
// propagation changes, remounts and flag changes), the root pivot and the
// mount-moving call, with the options page and strings copied in from user
// space.
#include "nolvo/mount.h"

#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/mm_types.h"
#include "nolvo/mm_util.h"
#include "nolvo/namei.h"
#include "nolvo/nsfs.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "mount_internal.h"

// Carries out five system calls that change or copy parts of the mount tree. The sys_ wrappers
// unpack registers, the _call functions copy user strings, resolve paths and own their references,
// and the functions above them do the work, with mount_path picking one by flags. Attaching runs
// between mountpoint_lock and mountpoint_unlock; detached trees are built under mount_tree_lock.
// Flag changes on live mounts and the pivot itself are bracketed by mount_seq_write_begin and
// mount_seq_write_end. A detached tree from open_tree_call or fsmount_call sits in an anonymous
// namespace until mount_move attaches it or the last put of its file dissolves it.
bool may_mount(void) {
  struct mount_namespace *ns = current_mount_ns();
  return ns_capable(ns ? ns->user_ns : &init_user_ns, CAP_SYS_ADMIN);
}

namespace {

inline bool check_mnt(const struct mount *mnt) { return mount_is_ours(mnt); }

// A mount-namespace file of the caller's namespace or of an older one: binding
// or moving it would let a namespace hold itself.
bool mount_ns_loop(struct dentry *dentry) {
  if (!is_mnt_ns_file(dentry)) return false;
  struct mount_namespace *target = mount_ns_of_ns_file(dentry);
  struct mount_namespace *ns = current_mount_ns();
  // Sequence numbers order namespaces by age. With the caller at seq 5, files of namespaces 3 and
  // 5 count as loops while 7 does not, so references between namespaces can only run from older to
  // newer and cannot close a circle.
  return target && ns && target->seq <= ns->seq;
}

// Walks the whole tree, top mount included, until next_mnt returns null. mount_move asks this when
// the destination is shared, because the tree would then have to be copied to the peers and an
// unbindable mount must not be copied.
bool tree_contains_unbindable(struct mount *mnt) {
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
    if (p->mnt_flags & mnt_unbindable) return true;
  return false;
}

// The same walk for namespace files: one buried deep in a moved tree closes a loop just as well as
// one at its top.
bool tree_has_ns_file_loop(struct mount *mnt) {
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
    if (mount_ns_loop(p->mnt_root)) return true;
  return false;
}

// The user-settable flags replaced, the rest kept (mount_seq held).
void set_mount_attributes(struct mount *mnt, unsigned int mnt_flags) {
  mnt->mnt_flags = (mnt->mnt_flags & ~mnt_user_settable_mask) | mnt_flags;
}

// Flag changes apply to a whole mount, so the path has to name its root and not a directory
// somewhere inside it.
inline bool mount_is_root_of_ours(const struct path *path) {
  return check_mnt(path->mnt) && path->dentry == path->mnt->mnt_root;
}

// ---- flag changes and remounts ------------------------------------------------------------------

int change_mount_ro_state(struct mount *mnt, unsigned int mnt_flags) {
  // Compares the wanted state with the present one first, so a request that changes nothing
  // returns 0 without touching either helper. Only the step to read-only can fail, and its error
  // goes back to the caller before any other flag is altered.
  bool readonly_request = mnt_flags & mnt_readonly;
  if (readonly_request == (bool)(mnt->mnt_flags & mnt_readonly)) return 0;
  if (readonly_request) return mount_make_readonly(mnt);
  mount_make_writable(mnt);
  return 0;
}

// Handles MS_REMOUNT together with MS_BIND: only the flags of this one mount change, and the
// superblock's own options stay as they are.
int reconfigure_mount_flags(struct path *path, unsigned int mnt_flags) {
  struct mount *mnt = path->mnt;
  struct super_block *sb = mnt->mnt_sb;
  if (!mount_is_root_of_ours(path)) return -EINVAL;
  if (!mount_can_change_locked_flags(mnt, mnt_flags)) return -EPERM;
  // remount takes the same lock, so a flag change and a superblock reconfiguration cannot
  // interleave on one filesystem.
  down_write(&sb->s_umount);
  int ret = change_mount_ro_state(mnt, mnt_flags);
  // The remaining flags are stored only once the read-only switch has worked, so a refused request
  // leaves the mount's flags as they were.
  if (ret == 0) {
    mount_seq_write_begin();
    set_mount_attributes(mnt, mnt_flags);
    mount_seq_write_end();
    mount_ns_touch(mnt->mnt_ns);
  }
  up_write(&sb->s_umount);
  mount_warn_timestamp_expiry(path, mnt);
  return ret;
}

// Changes the filesystem's options through a reconfigure context and then the mount's flags. The
// checks that need no cleanup come first; once the context exists, each path runs down to
// put_fs_context.
int remount(struct path *path, unsigned long ms_flags, unsigned int sb_flags, unsigned int mnt_flags, void *data) {
  struct mount *mnt = path->mnt;
  struct super_block *sb = mnt->mnt_sb;
  if (!mount_is_root_of_ours(path)) return -EINVAL;
  if (!mount_can_change_locked_flags(mnt, mnt_flags)) return -EPERM;
  struct fs_context *fc = fs_context_for_reconfigure(path->dentry, sb_flags, SB_RMT_MASK);
  if (IS_ERR(fc)) return (int)PTR_ERR(fc);
  fc->legacy_api = true;
  int err = fs_context_parse_legacy_data(fc, data);
  if (!err) {
    down_write(&sb->s_umount);
    // Preset for the case where the capability test fails. may_mount looked at the owner of the
    // mount namespace, but this changes the superblock, which can belong to another user
    // namespace, so that owner is asked as well.
    err = -EPERM;
    if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
      err = super_reconfigure(fc);
      // Mount flags follow only after the superblock accepted its new options, so an error does
      // not leave the two half changed.
      if (!err) {
        mount_seq_write_begin();
        set_mount_attributes(mnt, mnt_flags);
        mount_seq_write_end();
      }
    }
    up_write(&sb->s_umount);
  }
  mount_warn_timestamp_expiry(path, mnt);
  put_fs_context(fc);
  return err;
}

// ---- binds, propagation changes and moves -------------------------------------------------------

int bind_mount(struct path *path, const char *old_name, bool recurse) {
  if (!old_name || !*old_name) return -EINVAL;
  struct path old_path;
  int err = kern_path(old_name, LF_FOLLOW | LF_AUTOMOUNT, &old_path);
  if (err) return err;
  err = -EINVAL;
  if (mount_ns_loop(old_path.dentry)) goto out;
  {
    struct mountpoint *mp = mountpoint_lock(path);
    err = PTR_ERR_OR_ZERO(mp);
    // mp is an error pointer here, so the jump has to bypass mountpoint_unlock.
    if (err) goto out;
    struct mount *parent = path->mnt;
    err = -EINVAL;
    if (check_mnt(parent)) {
      struct mount *mnt = mount_bind_copy(&old_path, recurse);
      err = PTR_ERR_OR_ZERO(mnt);
      if (!err) {
        err = mount_graft_tree(mnt, parent, mp);
        // A copy that could not be grafted belongs to nobody, so the whole copied tree is taken
        // down here, before the mountpoint is unlocked.
        if (err) {
          mount_seq_write_begin();
          mount_umount_tree(mnt, UMOUNT_SYNC);
          mount_seq_write_end();
        }
      }
    }
    mountpoint_unlock(mp);
  }
out:
  path_put(&old_path);
  return err;
}

// The one propagation type the flags name, or 0.
unsigned long propagation_type(unsigned long ms_flags) {
  // MS_REC and MS_SILENT may accompany a type and are masked out. MS_SHARED with MS_REC yields
  // MS_SHARED, while MS_SHARED with MS_PRIVATE, or with an unrelated flag such as MS_RDONLY,
  // matches no case and yields 0, which change_propagation turns into -EINVAL.
  unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
  switch (type) {
  case MS_SHARED:
  case MS_PRIVATE:
  case MS_SLAVE:
  case MS_UNBINDABLE: return type;
  default: return 0;
  }
}

int change_propagation(struct path *path, unsigned long ms_flags) {
  struct mount *mnt = path->mnt;
  if (path->dentry != mnt->mnt_root) return -EINVAL;
  unsigned long type = propagation_type(ms_flags);
  if (!type) return -EINVAL;
  bool recurse = ms_flags & MS_REC;
  mount_tree_lock();
  int err = 0;
  // Shared mounts need peer group ids, and handing them out can fail. Doing it for the whole range
  // before the loop means an error leaves each propagation type unchanged.
  if (type == MS_SHARED) err = mount_invent_group_ids(mnt, recurse);
  if (!err) {
    mount_seq_write_begin();
    // Without recurse the step expression gives null after the first pass, so only the named mount
    // changes.
    for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr) mount_set_propagation_type(m, type);
    mount_seq_write_end();
  }
  mount_tree_unlock();
  return err;
}

int move_by_name(struct path *path, const char *old_name) {
  if (!old_name || !*old_name) return -EINVAL;
  struct path old_path;
  // Automounting is not requested here, unlike in bind_mount: mount_move needs the root of a mount
  // that already exists.
  int err = kern_path(old_name, LF_FOLLOW, &old_path);
  if (err) return err;
  err = mount_move(&old_path, path);
  path_put(&old_path);
  return err;
}

// ---- new mounts ---------------------------------------------------------------------------------

int new_mount_from_context(struct fs_context *fc, struct path *mountpoint, unsigned int mnt_flags) {
  struct super_block *sb = fc->root->d_sb;
  // The flags go in by address, so the check can adjust them; mount_add further down must get the
  // value as it stands after this call.
  if (mount_too_revealing(sb, &mnt_flags)) {
    fs_context_drop_locked_root(fc);
    return -EPERM;
  }
  // The lock left held by vfs_get_tree is released before a mountpoint is locked.
  up_write(&sb->s_umount);
  struct mount *mnt = vfs_create_mount(fc);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  mount_warn_timestamp_expiry(mountpoint, mnt);
  struct mountpoint *mp = mountpoint_lock(mountpoint);
  if (IS_ERR(mp)) {
    mntput(mnt);
    return (int)PTR_ERR(mp);
  }
  int err = mount_add(mnt, mp, mountpoint, mnt_flags);
  mountpoint_unlock(mp);
  // A failed mount_add leaves the new mount's reference with this function, which has to drop it.
  if (err < 0) mntput(mnt);
  return err;
}

int new_mount(struct path *path, const char *fstype, unsigned int sb_flags, unsigned int mnt_flags, const char *name,
              void *data) {
  if (!fstype) return -EINVAL;
  struct fs_type *type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  const char *subtype = nullptr;
  if (type->flags & fs_type_has_subtype) {
    // For types that allow it, the part after the first dot is the subtype: "a.b" gives "b", "a"
    // gives none, and "a." is refused with -EINVAL. The pointer is into fstype, so it outlives the
    // put of the type below.
    subtype = strchr(fstype, '.');
    if (subtype) {
      subtype++;
      if (!*subtype) {
        filesystem_type_put(type);
        return -EINVAL;
      }
    }
  }
  struct fs_context *fc = fs_context_for_mount(type, sb_flags);
  // The lookup's reference is dropped before the error test, so success and failure share one put.
  filesystem_type_put(type);
  if (IS_ERR(fc)) return (int)PTR_ERR(fc);
  int err = 0;
  // From here each step runs only if all before it succeeded, and the first error is kept.
  // Parameters must be in the context before vfs_get_tree builds the tree from them, and the
  // capability check has to precede that as well.
  if (subtype) err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
  if (!err && name) err = vfs_parse_fs_string(fc, "source", name, strlen(name));
  if (!err) err = fs_context_parse_legacy_data(fc, data);
  if (!err && !mount_capable(fc)) err = -EPERM;
  if (!err) err = vfs_get_tree(fc);
  if (!err) err = new_mount_from_context(fc, path, mnt_flags);
  put_fs_context(fc);
  return err;
}

// ---- copies from user space ---------------------------------------------------------------------

// A string argument (at most a page), or null when none was given.
char *copy_mount_string(const char __user *text) {
  // Null is a valid result, and PTR_ERR_OR_ZERO maps it to 0, so callers go on with an absent
  // string and can pass it to kfree. A failed copy comes back as an error pointer.
  return text ? strndup_user(text, PATH_MAX) : nullptr;
}

// The options page: as much as can be read of the first 4096 bytes, the rest zero.
void *copy_mount_options(const void __user *data) {
  if (!data) return nullptr;
  char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!copy) return ERR_PTR(-ENOMEM);
  // _copy_from_user returns the number of bytes it did not copy. If 100 of 4096 are left, got is
  // 3996 and the loop carries on from there one byte at a time; if 40 more can be read, got ends
  // at 4036.
  unsigned long got = PAGE_SIZE - _copy_from_user(copy, data, PAGE_SIZE);
  // The copy may stop short of a fault that lies further on: take what can still be read.
  for (; got < PAGE_SIZE; got++)
    if (get_user(copy[got], (const char __user *)data + got)) break;
  // Nothing readable at all is an error, whereas a short read is accepted, since an options string
  // may end just before an unmapped page.
  if (!got) {
    kfree(copy);
    return ERR_PTR(-EFAULT);
  }
  // Clears the tail so that stale heap contents are never parsed as options; with got at 4036 that
  // is the last 60 bytes.
  memset(copy + got, 0, PAGE_SIZE - got);
  return copy;
}

} // namespace

// ---- exported bodies ----------------------------------------------------------------------------

struct mount *mount_bind_copy(const struct path *old_path, bool recurse) {
  struct mount *old = old_path->mnt;
  if (old->mnt_flags & mnt_unbindable) return (struct mount *)ERR_PTR(-EINVAL);
  // Namespace files are bound from the internal nsfs mount.
  if (!check_mnt(old) && !namespace_dentry_kind(old_path->dentry)) return (struct mount *)ERR_PTR(-EINVAL);
  // A plain bind leaves submounts behind and would so expose what a locked one covers. A recursive
  // bind brings them along and is allowed.
  if (!recurse && has_locked_children(old, old_path->dentry)) return (struct mount *)ERR_PTR(-EINVAL);
  struct mount *mnt = recurse ? mount_copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE)
                              : mount_clone(old, old_path->dentry, 0);
  // The lock ties a mount to its old place and would make mount_move refuse the copy. Only the top
  // of the copied tree is unlocked here; the mounts below are not touched.
  if (!IS_ERR(mnt)) mnt->mnt_flags &= ~mnt_locked;
  return mnt;
}

// Moves an attached mount within the caller's namespace, or attaches a detached tree out of its
// anonymous namespace. Returns 0 or a negative error, and leaves the references of both argument
// paths to the caller.
int mount_move(const struct path *old_path, const struct path *new_path_in) {
  // mountpoint_lock takes a writable path, so it gets a private copy with its own reference, and
  // the caller's const path is not altered.
  struct path new_path = *new_path_in;
  path_get(&new_path);
  struct mountpoint *mp = mountpoint_lock(&new_path);
  int err = PTR_ERR_OR_ZERO(mp);
  if (err) {
    path_put(&new_path);
    return err;
  }
  struct mount *old = old_path->mnt;
  struct mount *p = new_path.mnt;
  // Parent, namespace and old mountpoint are read before the move because they describe the place
  // being left, and the cleanup at the end needs them.
  struct mount *parent = old->mnt_parent;
  bool attached = mount_has_parent(old);
  struct mount_namespace *ns = old->mnt_ns;
  struct mountpoint *old_mp = old->mnt_mp;
  err = -EINVAL;
  if (!check_mnt(p)) goto out;
  if (IS_ERR_OR_NULL(ns)) goto out;
  // An attached source must be in the caller's namespace; one without a parent is accepted only if
  // its namespace is anonymous, which rules out moving the root of a real namespace.
  if (attached ? !check_mnt(old) : !mount_ns_is_anon(ns)) goto out;
  if (old->mnt_flags & mnt_locked) goto out;
  if (old_path->dentry != old->mnt_root) goto out;
  // A directory can only go on a directory, and a non-directory only on a non-directory.
  if (d_is_dir(new_path.dentry) != d_is_dir(old_path->dentry)) goto out;
  // Taking a child away from a shared parent would have to be repeated on its peers, so it is
  // refused.
  if (attached && (parent->mnt_flags & mnt_shared)) goto out;
  if ((p->mnt_flags & mnt_shared) && tree_contains_unbindable(old)) goto out;
  err = -ELOOP;
  if (tree_has_ns_file_loop(old)) goto out;
  // Climbs from the destination towards the top. If B is mounted on A and A is to move into B, p
  // goes from B to A, which equals old, and the move ends with -ELOOP instead of cutting both off
  // from the tree.
  for (; mount_has_parent(p); p = p->mnt_parent)
    if (p == old) goto out;
  err = mount_attach_recursive(old, new_path.mnt, mp, attached);
  if (err) goto out;
  // A mount that was placed deliberately must no longer vanish through the expiry list it was on.
  list_del_init(&old->mnt_expire);
  // Only a tree that was attached has an old mountpoint to release; a detached one came from
  // nowhere.
  if (attached) {
    mount_seq_write_begin();
    mountpoint_put(old_mp, &deferred_mp_list);
    mount_seq_write_end();
  }
out:
  mountpoint_unlock(mp);
  path_put(&new_path);
  // Runs after the unlock and only on success: either the old parent loses the reference its child
  // held, or the emptied anonymous namespace is freed.
  if (!err) {
    if (attached)
      mount_put_no_expire(parent);
    else
      mount_namespace_free(ns);
  }
  return err;
}

// Translates the flags word and passes the call to one worker. data_page must be null or a
// writable buffer of a full page, because its last byte is overwritten.
int mount_path(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page) {
  // Older callers put a magic number into the high bits. It is removed before the other tests so
  // that its bits are not taken for options.
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  // A page copied in full may hold no terminator, and the option parser reads it as a string.
  if (data_page) ((char *)data_page)[PAGE_SIZE - 1] = 0;
  if (flags & MS_NOUSER) return -EINVAL;
  if (!may_mount()) return -EPERM;
  if (flags & MS_MANDLOCK) {
    pr_warn("VFS: \"mand\" mount option not supported");
    return -EPERM;
  }
  unsigned int mnt_flags = 0;
  // Relatime is the default unless MS_NOATIME is given. MS_STRICTATIME is applied later and clears
  // both bits, so it wins when given together with MS_NOATIME.
  if (!(flags & MS_NOATIME)) mnt_flags |= mnt_relatime;
  if (flags & MS_NOSUID) mnt_flags |= mnt_nosuid;
  if (flags & MS_NODEV) mnt_flags |= mnt_nodev;
  if (flags & MS_NOEXEC) mnt_flags |= mnt_noexec;
  if (flags & MS_NOATIME) mnt_flags |= mnt_noatime;
  if (flags & MS_NODIRATIME) mnt_flags |= mnt_nodiratime;
  if (flags & MS_STRICTATIME) mnt_flags &= ~(mnt_relatime | mnt_noatime);
  if (flags & MS_RDONLY) mnt_flags |= mnt_readonly;
  if (flags & MS_NOSYMFOLLOW) mnt_flags |= mnt_nosymfollow;
  // A remount that names no access-time option keeps the mount's.
  if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
    // Drops the relatime default set above before taking over the mount's bits. Remounting a
    // noatime mount with only MS_RDONLY thus keeps noatime and does not end up with both.
    mnt_flags &= ~mnt_atime_mask;
    mnt_flags |= path->mnt->mnt_flags & mnt_atime_mask;
  }
  unsigned int sb_flags = (unsigned int)(flags & MS_SB_FLAGS_MASK);
  // The order of these tests decides between combined flags. Remount with bind must be caught
  // before either alone, and MS_BIND with MS_SHARED only binds, since propagation is tested later.
  // What matches nothing is a new mount.
  if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND)) return reconfigure_mount_flags(path, mnt_flags);
  if (flags & MS_REMOUNT) return remount(path, flags, sb_flags, mnt_flags, data_page);
  if (flags & MS_BIND) return bind_mount(path, dev_name, flags & MS_REC);
  if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) return change_propagation(path, flags);
  if (flags & MS_MOVE) return move_by_name(path, dev_name);
  return new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

// ---- the calls ----------------------------------------------------------------------------------

namespace {

// Copies type, device name and options before looking up the target, then frees them in reverse
// through the labels. Null strings and options pass through, and it is up to the chosen worker to
// reject those it needs.
long mount_call(const char __user *dev_name, const char __user *dir_name, const char __user *type,
                unsigned long flags, const void __user *data) {
  char *kernel_type = copy_mount_string(type);
  long ret = PTR_ERR_OR_ZERO(kernel_type);
  if (ret) return ret;
  char *kernel_dev = copy_mount_string(dev_name);
  ret = PTR_ERR_OR_ZERO(kernel_dev);
  if (ret) goto out_type;
  {
    void *options = copy_mount_options(data);
    ret = PTR_ERR_OR_ZERO(options);
    if (ret) goto out_dev;
    struct path path;
    ret = user_path_at(AT_FDCWD, dir_name, LF_FOLLOW, &path);
    if (!ret) {
      ret = mount_path(kernel_dev, &path, kernel_type, flags, options);
      path_put(&path);
    }
    kfree(options);
  }
out_dev:
  kfree(kernel_dev);
out_type:
  kfree(kernel_type);
  return ret;
}

// The checks and the swap of the root pivot, with put_old's mountpoint locked.
long pivot_locked(struct path *new_path, struct path *old, struct path *root, struct mountpoint *old_mp) {
  struct mount *new_mnt = new_path->mnt, *root_mnt = root->mnt, *old_mnt = old->mnt;
  struct mount *ex_parent = new_mnt->mnt_parent, *root_parent = root_mnt->mnt_parent;
  // Joins the flags of three mounts to test them at once: the pivot changes what hangs on each,
  // and a shared one would have to pass that on to its peers.
  if ((old_mnt->mnt_flags | ex_parent->mnt_flags | root_parent->mnt_flags) & mnt_shared) return -EINVAL;
  if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) return -EINVAL;
  if (new_mnt->mnt_flags & mnt_locked) return -EINVAL;
  if (d_unlinked(new_path->dentry)) return -ENOENT;
  // Both the new root and put_old must be on a mount other than the current root, or the swap
  // would attach the root to itself.
  if (new_mnt == root_mnt || old_mnt == root_mnt) return -EBUSY;
  if (root_mnt->mnt_root != root->dentry || !mount_has_parent(root_mnt)) return -EINVAL;
  if (new_mnt->mnt_root != new_path->dentry || !mount_has_parent(new_mnt)) return -EINVAL;
  // put_old must lie under the new root, and the new root under the current one.
  if (!mount_is_reachable(old_mnt, old->dentry, new_path)) return -EINVAL;
  if (!mount_is_reachable(new_mnt, new_path->dentry, root)) return -EINVAL;
  // Say R is the root on parent P, and N is mounted at /new with put_old at /new/old. Both are
  // detached first, then R goes on /old inside N, and N takes R's former place on P.
  mount_seq_write_begin();
  mountpoint_put(mount_detach(new_mnt), &deferred_mp_list);
  struct mountpoint *root_mp = mount_detach(root_mnt);
  // The lock guards the place at the top, not the mount that fills it. It passes to the new root,
  // and the old root becomes free to be unmounted from put_old.
  if (root_mnt->mnt_flags & mnt_locked) {
    new_mnt->mnt_flags |= mnt_locked;
    root_mnt->mnt_flags &= ~mnt_locked;
  }
  mount_attach(root_mnt, old_mnt, old_mp);
  mount_attach(new_mnt, root_parent, root_mp);
  // root_parent loses one child and gains another. The attach accounts for the new child, so the
  // count held for the old one is taken off here.
  root_parent->mnt_count--;
  mount_ns_touch(current_mount_ns());
  list_del_init(&new_mnt->mnt_expire);
  // Held until now because new_mnt had to be attached at this very mountpoint.
  mountpoint_put(root_mp, &deferred_mp_list);
  mount_seq_write_end();
  // Every task rooted (or working) at the old root moves to the new one.
  fs_struct_replace_root_refs(root, new_path);
  return 0;
}

long pivot_root_call(const char __user *new_root, const char __user *put_old) {
  if (!may_mount()) return -EPERM;
  struct path new_path, old, root;
  long error = user_path_at(AT_FDCWD, new_root, LF_FOLLOW | LF_DIRECTORY, &new_path);
  if (error) return error;
  error = user_path_at(AT_FDCWD, put_old, LF_FOLLOW | LF_DIRECTORY, &old);
  if (error) {
    path_put(&new_path);
    return error;
  }
  fs_struct_get_root(current_task->fs, &root);
  struct mountpoint *old_mp = mountpoint_lock(&old);
  error = PTR_ERR_OR_ZERO(old_mp);
  if (!error) {
    // Read before the pivot overwrites mnt_parent. The reference new_mnt held on its former parent
    // is dropped only after a successful swap, and after the unlock.
    struct mount *ex_parent = new_path.mnt->mnt_parent;
    error = pivot_locked(&new_path, &old, &root, old_mp);
    mountpoint_unlock(old_mp);
    if (!error) mount_put_no_expire(ex_parent);
  }
  path_put(&root);
  path_put(&old);
  path_put(&new_path);
  return error;
}

// Lookup flags of the mount-moving call's source (shift 0) or target (shift 4).
unsigned int move_lookup_flags(unsigned int flags, unsigned int shift) {
  // Both halves share a layout of three bits, which is why the caller rejects bits outside 0x77.
  // Flags 0x41 give LF_FOLLOW for the source, from 0x1, and LF_EMPTY for the target, from 0x40.
  unsigned int lf = 0;
  if (flags & (0x1u << shift)) lf |= LF_FOLLOW;
  if (flags & (0x2u << shift)) lf |= LF_AUTOMOUNT;
  if (flags & (0x4u << shift)) lf |= LF_EMPTY;
  return lf;
}

long move_mount_call(int from_dfd, const char __user *from_name, int to_dfd, const char __user *to_name,
                     unsigned int flags) {
  if (!may_mount()) return -EPERM;
  if (flags & ~0x77u) return -EINVAL;
  struct path from_path, to_path;
  long ret = user_path_at(from_dfd, from_name, move_lookup_flags(flags, 0), &from_path);
  if (ret < 0) return ret;
  ret = user_path_at(to_dfd, to_name, move_lookup_flags(flags, 4), &to_path);
  if (ret < 0) {
    path_put(&from_path);
    return ret;
  }
  ret = mount_move(&from_path, &to_path);
  path_put(&to_path);
  path_put(&from_path);
  return ret;
}

// ---- detached trees ---------------------------------------------------------------------------

// Flags of the tree-opening call.
enum : unsigned int {
  OPEN_TREE_CLONE = 0x1,
  OPEN_TREE_NOFOLLOW = 0x100,
  OPEN_TREE_NO_AUTOMOUNT = 0x800,
  OPEN_TREE_EMPTY_PATH = 0x1000,
  OPEN_TREE_RECURSIVE = 0x8000,
  OPEN_TREE_CLOEXEC = 0x80000,
};
// Attributes of the mount-creation call.
enum : unsigned int {
  MOUNT_ATTR_RDONLY = 0x1,
  MOUNT_ATTR_NOSUID = 0x2,
  MOUNT_ATTR_NODEV = 0x4,
  MOUNT_ATTR_NOEXEC = 0x8,
  // Mask of a three-bit field that holds one value, not separate bits. Relatime is 0 and cannot be
  // tested with an and, so fsmount_call switches on the masked field.
  MOUNT_ATTR__ATIME = 0x70,
  MOUNT_ATTR_RELATIME = 0x0,
  MOUNT_ATTR_NOATIME = 0x10,
  MOUNT_ATTR_STRICTATIME = 0x20,
  MOUNT_ATTR_NODIRATIME = 0x80,
};
constexpr unsigned int FSMOUNT_CLOEXEC = 0x1;

// An anonymous namespace of the caller's owner with the tree as its only content.
struct mount_namespace *anon_namespace_for(struct mount *mnt) {
  struct mount_namespace *ns = mount_namespace_alloc(current_mount_ns()->user_ns, true);
  if (IS_ERR(ns)) return ns;
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
    p->mnt_ns = ns;
    ns->mounts++;
  }
  ns->root = mnt;
  return ns;
}

// A path-only file on the root of a tree in an anonymous namespace, which
// its last put dissolves; on failure the tree is dissolved at once.
struct file *open_detached(struct path *path, const struct cred *cred) {
  struct file *file = dentry_open(path, O_PATH, cred);
  if (IS_ERR(file))
    mount_dissolve_on_fput(path->mnt);
  else
    file->f_mode |= FM_NEED_UNMOUNT;
  return file;
}

// Replaces the mount in path by a detached copy and opens a file on it. On success or failure path
// holds one valid reference, so the caller puts it the same way.
struct file *open_detached_copy(struct path *path, bool recursive) {
  mount_tree_lock();
  struct mount *mnt = mount_bind_copy(path, recursive);
  if (IS_ERR(mnt)) {
    mount_tree_unlock();
    return ERR_CAST<struct file>(mnt);
  }
  struct mount_namespace *ns = anon_namespace_for(mnt);
  if (IS_ERR(ns)) {
    mount_seq_write_begin();
    mount_umount_tree(mnt, UMOUNT_SYNC);
    mount_seq_write_end();
    mount_tree_unlock();
    return ERR_CAST<struct file>(ns);
  }
  mount_seq_write_begin();
  // The copied mounts form a ring without a separate head. Inserting the namespace's list head
  // just before mnt makes it the head of that ring, with mnt as first entry.
  list_add_tail(&ns->list, &mnt->mnt_list);
  mount_seq_write_end();
  // The file's reference; the namespace's goes with its tree.
  mntget(mnt);
  mount_tree_unlock();
  // path gives up the source mount and takes over the reference from mntget. Its dentry can stay,
  // since the copy is rooted at that same dentry.
  mntput(path->mnt);
  path->mnt = mnt;
  return open_detached(path, current_cred());
}

long open_tree_call(int dfd, const char __user *filename, unsigned int flags) {
  bool detached = flags & OPEN_TREE_CLONE;
  if (flags & ~(OPEN_TREE_CLONE | OPEN_TREE_NOFOLLOW | OPEN_TREE_NO_AUTOMOUNT | OPEN_TREE_EMPTY_PATH |
                OPEN_TREE_RECURSIVE | OPEN_TREE_CLOEXEC))
    return -EINVAL;
  // Recursion only has a meaning for a copy, so asking for it without OPEN_TREE_CLONE is an error.
  if ((flags & (OPEN_TREE_RECURSIVE | OPEN_TREE_CLONE)) == OPEN_TREE_RECURSIVE) return -EINVAL;
  unsigned int lookup_flags = LF_AUTOMOUNT | LF_FOLLOW;
  if (flags & OPEN_TREE_NO_AUTOMOUNT) lookup_flags &= ~LF_AUTOMOUNT;
  if (flags & OPEN_TREE_NOFOLLOW) lookup_flags &= ~LF_FOLLOW;
  if (flags & OPEN_TREE_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  // Opening an existing path changes no mounts, so only the cloning form needs the privilege.
  if (detached && !may_mount()) return -EPERM;
  // Reserving the descriptor first means running out of them is noticed before any tree is copied.
  // It relies on O_CLOEXEC and OPEN_TREE_CLOEXEC being the same bit.
  int fd = get_unused_fd_flags(flags & O_CLOEXEC);
  if (fd < 0) return fd;
  struct path path;
  struct file *file;
  int error = user_path_at(dfd, filename, lookup_flags, &path);
  if (error) {
    file = (struct file *)ERR_PTR(error);
  } else {
    file = detached ? open_detached_copy(&path, flags & OPEN_TREE_RECURSIVE) : dentry_open(&path, O_PATH, current_cred());
    path_put(&path);
  }
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return PTR_ERR(file);
  }
  fd_install((unsigned int)fd, file);
  return fd;
}

// Turns a context that already has its tree into a mount in an anonymous namespace and returns a
// descriptor for it. Argument checks come before the descriptor is taken, so their early returns
// have nothing to release.
long fsmount_call(int fs_fd, unsigned int flags, unsigned int attr_flags) {
  if (!may_mount()) return -EPERM;
  if ((flags & ~FSMOUNT_CLOEXEC) || attr_flags > 0xff) return -EINVAL;
  unsigned int mnt_flags = 0;
  if (attr_flags & MOUNT_ATTR_RDONLY) mnt_flags |= mnt_readonly;
  if (attr_flags & MOUNT_ATTR_NOSUID) mnt_flags |= mnt_nosuid;
  if (attr_flags & MOUNT_ATTR_NODEV) mnt_flags |= mnt_nodev;
  if (attr_flags & MOUNT_ATTR_NOEXEC) mnt_flags |= mnt_noexec;
  if (attr_flags & MOUNT_ATTR_NODIRATIME) mnt_flags |= mnt_nodiratime;
  // Exactly one access-time mode is accepted: 0x10 sets noatime, 0x00 relatime and 0x20 neither,
  // while a mix such as 0x30 gets -EINVAL.
  switch (attr_flags & MOUNT_ATTR__ATIME) {
  case MOUNT_ATTR_STRICTATIME: break;
  case MOUNT_ATTR_NOATIME: mnt_flags |= mnt_noatime; break;
  case MOUNT_ATTR_RELATIME: mnt_flags |= mnt_relatime; break;
  default: return -EINVAL;
  }
  struct fd_ref f = __fdget((unsigned int)fs_fd);
  struct file *ctx_file = fd_file(f);
  if (!ctx_file) return -EBADF;
  struct fs_context *fc = fscontext_from_file(ctx_file);
  long ret = -EINVAL;
  if (!fc) goto out_fd;
  // Keeps other users of the same context out while its root and phase are checked and used up.
  ret = mutex_lock_interruptible(&fc->uapi_mutex);
  if (ret < 0) goto out_fd;
  {
    ret = -EINVAL;
    if (!fc->root) goto out_unlock;
    ret = -EPERM;
    if (mount_too_revealing(fc->root->d_sb, &mnt_flags)) {
      pr_warn("VFS: Mount too revealing\n");
      goto out_unlock;
    }
    ret = -EBUSY;
    if (fc->phase != FS_CONTEXT_AWAITING_MOUNT) goto out_unlock;
    ret = -EPERM;
    if (fc->sb_flags & SB_MANDLOCK) {
      pr_warn("VFS: \"mand\" mount option not supported");
      goto out_unlock;
    }
    struct mount *mnt = vfs_create_mount(fc);
    ret = PTR_ERR_OR_ZERO(mnt);
    if (ret) goto out_unlock;
    // Takes over the mount's first reference and adds one on the root dentry, which must happen
    // before fs_context_clean resets the context.
    struct path newmount = {mnt, dget(fc->root)};
    // Assigned from mnt_flags only now, after mount_too_revealing had its chance to adjust them.
    mnt->mnt_flags = mnt_flags;
    fs_context_clean(fc);
    mount_tree_lock();
    struct mount_namespace *ns = anon_namespace_for(mnt);
    if (!IS_ERR(ns)) {
      mount_seq_write_begin();
      list_add(&mnt->mnt_list, &ns->list);
      mount_seq_write_end();
      // Now the namespace and newmount each hold a reference; newmount's goes with path_put below,
      // whatever happens in between.
      mntget(mnt);
    }
    mount_tree_unlock();
    if (IS_ERR(ns)) {
      ret = PTR_ERR(ns);
    } else {
      struct file *file = open_detached(&newmount, fc->cred);
      ret = PTR_ERR_OR_ZERO(file);
      if (!ret) {
        // Here the file exists before the descriptor. If none is free, fput is the last put of the
        // file and dissolves the detached tree.
        ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
        if (ret >= 0)
          fd_install((unsigned int)ret, file);
        else
          fput(file);
      }
    }
    path_put(&newmount);
  }
out_unlock:
  mutex_unlock(&fc->uapi_mutex);
out_fd:
  fdput(f);
  return ret;
}

} // namespace

// open_tree (descriptor, path, flags).
extern "C" long sys_open_tree(struct saved_regs *regs) {
  // The registers bx, cx, dx, si and di carry arguments one to five of a 32-bit x86 system call.
  // The wrappers only cast them, and checking is left to the functions they call.
  return open_tree_call((int)regs->bx, (const char __user *)regs->cx, (unsigned int)regs->dx);
}

// fsmount (context descriptor, flags, attributes).
extern "C" long sys_fsmount(struct saved_regs *regs) {
  return fsmount_call((int)regs->bx, (unsigned int)regs->cx, (unsigned int)regs->dx);
}

// mount (device name, target, type, flags, data).
extern "C" long sys_mount(struct saved_regs *regs) {
  return mount_call((const char __user *)regs->bx, (const char __user *)regs->cx, (const char __user *)regs->dx,
                    regs->si, (const void __user *)regs->di);
}

// pivot_root (new root, put old).
extern "C" long sys_pivot_root(struct saved_regs *regs) {
  return pivot_root_call((const char __user *)regs->bx, (const char __user *)regs->cx);
}

// move_mount (from descriptor, from path, to descriptor, to path, flags).
extern "C" long sys_move_mount(struct saved_regs *regs) {
  return move_mount_call((int)regs->bx, (const char __user *)regs->cx, (int)regs->dx, (const char __user *)regs->si,
                         (unsigned int)regs->di);
}
