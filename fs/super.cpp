// Superblocks: allocation and release, finding or creating an instance
// (sget_fc, sget), anonymous device numbers, the tree-getting helpers,
// vfs_get_tree, active references and tear-down, iteration and lookups,
// and the per-instance shrinker.  Freezing, reconfiguration and the
// emergency operations are in super_freeze.cpp.
//
// One processor: the global list and the types' lists change only in
// sections that do not sleep.  Passive references (s_count) keep a record
// while a walk sleeps; s_active drops to 0 only under s_umount for writing.
#include "nolvo/fs_super.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/fsnotify.h"
#include "nolvo/idr.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "super_internal.h"

// An instance lives under two counts and one lock. sget_common finds a match on the type's list or
// publishes a new record, and returns it with an active reference and s_umount held for writing; a
// null s_root then tells the caller that it still has to be filled. vfs_get_tree sets SB_BORN,
// without which lookups do not hand the instance out. Dropping the last active reference runs the
// type's kill_sb, and generic_shutdown_super marks the instance dead by taking it off the type's
// list. The record stays until put_super drops the last passive reference.
LIST_HEAD(super_blocks);

namespace {

DEFINE_IDA(anon_dev_ids);

// Keeps s_op non-null from the start, so the shrinker can test nr_cached_objects without checking
// s_op first.
const struct super_ops default_super_ops = {};

const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

void destroy_super_work(struct work_item *work) {
  struct super_block *s = container_of(work, struct super_block, s_destroy_work);
  sb_writers_free(s);
  kfree(s);
}

// An RCU callback must not sleep, while freeing the per-CPU semaphores may, so the callback only
// queues the work that frees the record.
void destroy_super_rcu(struct rcu_entry *head) {
  struct super_block *s = container_of(head, struct super_block, s_rcu);
  INIT_WORK(&s->s_destroy_work, destroy_super_work);
  schedule_work(&s->s_destroy_work);
}

// Frees a record that was never published: at once, with what it holds.
void super_destroy_unused(struct super_block *s) {
  // super_alloc can fail while the lists and the shrinker are still zero from kzalloc, so each
  // release below has to accept a member that was never set up.
  up_write(&s->s_umount);
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  put_user_ns(s->s_user_ns);
  kfree(s->s_subtype);
  shrinker_free_prepared(&s->s_shrinker);
  sb_writers_free(s);
  kfree(s);
}

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_request *sc);
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_request *sc);

// A new instance, locked for writing, with one active and one passive reference.
struct super_block *super_alloc(struct fs_type *type, unsigned int flags, struct user_namespace *user_ns) {
  struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_KERNEL_ACCOUNT);
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->s_list);
  INIT_LIST_HEAD(&s->s_mount_list);
  s->s_user_ns = get_user_ns(user_ns);
  init_rwsem(&s->s_umount);
  down_write(&s->s_umount);
  // Steps that can fail must stay below the namespace reference and the down_write, because
  // super_destroy_unused releases both unconditionally.
  if (sb_writers_init(s)) goto fail;
  s->s_backing_dev = &noop_backing_dev_info;
  s->s_flags = flags;
  // Device nodes are not honoured on an instance owned by any but the initial user namespace.
  if (s->s_user_ns != &init_user_ns) s->s_iflags |= SB_I_NODEV;
  INIT_HLIST_NODE(&s->s_type_link);
  INIT_LIST_HEAD(&s->s_inodes);
  INIT_LIST_HEAD(&s->s_inodes_wb);
  INIT_HLIST_HEAD(&s->s_roots);
  INIT_HLIST_HEAD(&s->s_pin_list);
  mutex_init(&s->s_sync_lock);
  mutex_init(&s->s_vfs_rename_mutex);
  init_rwsem(&s->s_dquot.dqio_sem);
  s->s_count = 1;
  atomic_set(&s->s_active, 1);
  s->s_maxbytes = 0x7fffffff;
  s->s_op = &default_super_ops;
  s->s_time_granularity = 1000000000;
  s->s_time_min = LLONG_MIN;
  s->s_time_max = LLONG_MAX;
  s->s_shrinker.count_freeable = super_cache_count;
  s->s_shrinker.scan_and_free = super_cache_scan;
  s->s_shrinker.seek_cost = 2;
  s->s_shrinker.batch_size = 1024;
  s->s_shrinker.shrinker_flags = SHRINK_PER_NODE | SHRINK_PER_CGROUP;
  if (shrinker_prepare(&s->s_shrinker)) goto fail;
  if (__list_lru_init(&s->s_dentry_lru, true, &s->s_shrinker)) goto fail;
  if (__list_lru_init(&s->s_inode_lru, true, &s->s_shrinker)) goto fail;
  return s;
fail:
  super_destroy_unused(s);
  return nullptr;
}

// Makes a new record visible: on both lists, with its type and shrinker.
void super_publish(struct super_block *s, struct fs_type *type) {
  s->s_type = type;
  strscpy(s->s_id, type->name, sizeof(s->s_id));
  // The shrinker was prepared in super_alloc, so no step here has a failure to undo once the
  // record is on the lists.
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_type_link, &type->supers);
  filesystem_type_get(type);
  shrinker_register_prepared(&s->s_shrinker);
}

// An active reference and s_umount for writing on a set-up instance found
// on a list; false (nothing held) when it is going away.
bool grab_super(struct super_block *s) {
  // The passive reference keeps the memory while down_write sleeps. If s_active was 1 it becomes 2
  // and the passive reference goes back, since all active references together stand on one passive
  // reference. If s_active was 0, tear-down has begun and the caller gets nothing.
  s->s_count++;
  down_write(&s->s_umount);
  if ((s->s_flags & SB_BORN) && atomic_inc_not_zero(&s->s_active)) {
    put_super(s);
    return true;
  }
  up_write(&s->s_umount);
  put_super(s);
  return false;
}

// The body of sget_fc and sget: a matching instance (test null: none)
// grabbed, or a new one published after set succeeded on it.
template <typename Test, typename Set>
struct super_block *sget_common(struct fs_type *type, struct user_namespace *user_ns, unsigned int flags,
                                bool has_test, Test test, Set set) {
  struct super_block *s = nullptr, *old;
retry:
  if (has_test) {
    hlist_for_each_entry(old, &type->supers, s_type_link) {
      if (!test(old)) continue;
      // An instance is not shared across user namespaces: a match owned by another one ends in
      // -EBUSY, not in a second instance.
      if (user_ns != old->s_user_ns) {
        if (s) super_destroy_unused(s);
        return (struct super_block *)ERR_PTR(-EBUSY);
      }
      // The failed grab may have slept and dropped the last reference to old, so the list position
      // is no longer usable.
      if (!grab_super(old)) goto retry;
      if (s) super_destroy_unused(s);
      return old;
    }
  }
  // With two tasks asking for the same key, A finds nothing and allocates, and B publishes
  // meanwhile; A's second search finds B's instance, frees the spare and shares. Only a pass that
  // finds no match with s in hand goes on to set.
  if (!s) {
    // The list may change while the allocation sleeps: search again.
    s = super_alloc(type, flags, user_ns);
    if (!s) return (struct super_block *)ERR_PTR(-ENOMEM);
    goto retry;
  }
  // Nothing may sleep between the last search and super_publish, or two matching instances could
  // be published. This binds the set callbacks too, hence GFP_ATOMIC in get_anon_bdev.
  int err = set(s);
  if (err) {
    super_destroy_unused(s);
    return (struct super_block *)ERR_PTR(err);
  }
  super_publish(s, type);
  return s;
}

} // namespace

// Walkers rely on the record staying linked in super_blocks while they hold a passive reference,
// so it is unlinked only here. The LRU lists must already be gone, which deactivate_locked_super
// sees to.
void put_super(struct super_block *s) {
  if (--s->s_count) return;
  list_del_init(&s->s_list);
  WARN_ON(s->s_dentry_lru.per_node);
  WARN_ON(s->s_inode_lru.per_node);
  WARN_ON(!list_empty(&s->s_mount_list));
  put_user_ns(s->s_user_ns);
  kfree(s->s_subtype);
  s->s_subtype = nullptr;
  call_rcu(&s->s_rcu, destroy_super_rcu);
}

int sb_writers_init(struct super_block *sb) {
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    if (__percpu_init_rwsem(&sb->s_writers.rw_sem[i], sb_writers_name[i], nullptr)) {
      sb_writers_free(sb);
      return -ENOMEM;
    }
  }
  init_waitqueue_head(&sb->s_writers.wait_unfrozen);
  return 0;
}

// Covers all levels even when sb_writers_init stopped midway, and runs a second time from
// super_destroy_unused after such a failure. percpu_free_rwsem accepts a semaphore that has no
// per-CPU data.
void sb_writers_free(struct super_block *sb) {
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&sb->s_writers.rw_sem[i]);
}

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
                            int (*set)(struct super_block *, struct fs_context *)) {
  struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
  return sget_common(
      fc->fs_type, user_ns, fc->sb_flags & ~SB_SUBMOUNT, test != nullptr, [&](struct super_block *old) { return test(old, fc); },
      [&](struct super_block *sb) {
        // The private data moves to the new instance, and back if set fails.
        sb->s_fs_private = fc->sb_private;
        int err = set(sb, fc);
        if (err) {
          sb->s_fs_private = nullptr;
          return err;
        }
        // Ownership of the private data passes to the instance here. When an existing instance is
        // found, this callback does not run and the data stays with the context.
        fc->sb_private = nullptr;
        sb->s_iflags |= fc->sb_iflags;
        return 0;
      });
}

struct super_block *sget(struct fs_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data) {
  struct user_namespace *user_ns = (flags & SB_SUBMOUNT) ? &init_user_ns : current_user_ns();
  return sget_common(
      type, user_ns, (unsigned int)flags & ~SB_SUBMOUNT, test != nullptr,
      [&](struct super_block *old) { return test(old, data); }, [&](struct super_block *sb) { return set(sb, data); });
}

// ---- test and set callbacks, anonymous device numbers --------------------------------------------

int get_anon_bdev(dev_t *p) {
  // Minor 0 is never handed out, and a full range is reported as -EMFILE.
  int dev = ida_alloc_range(&anon_dev_ids, 1, (1u << MINORBITS) - 1, GFP_ATOMIC);
  if (dev == -ENOSPC) return -EMFILE;
  if (dev < 0) return dev;
  *p = MKDEV(0, (unsigned int)dev);
  return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&anon_dev_ids, MINOR(dev)); }

int set_anon_super(struct super_block *sb, void *data) { return get_anon_bdev(&sb->s_dev); }

int set_anon_super_fc(struct super_block *sb, struct fs_context *fc) { return set_anon_super(sb, nullptr); }

int test_single_super(struct super_block *sb, struct fs_context *fc) { return 1; }

// Compares pointers, not contents. get_tree_keyed puts the key in fc->sb_private and sget_fc moves
// it to s_fs_private, so a fill that replaces s_fs_private would keep later mounts from matching.
int test_keyed_super(struct super_block *sb, struct fs_context *fc) { return sb->s_fs_private == fc->sb_private; }

// ---- the tree-getting helpers ---------------------------------------------------------------------

int vfs_get_super(struct fs_context *fc, enum vfs_get_super_keying keying, fill_super_fn fill) {
  int (*test)(struct super_block *, struct fs_context *);
  switch (keying) {
  case vfs_get_single_super:
  case vfs_get_single_reconf_super: test = test_single_super; break;
  case vfs_get_keyed_super: test = test_keyed_super; break;
  case vfs_get_independent_super: test = nullptr; break;
  default: BUG();
  }
  struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
  if (IS_ERR(sb)) return PTR_ERR(sb);
  int err;
  // New and shared instances arrive locked and referenced alike; only s_root tells them apart, so
  // fill has to set it.
  if (!sb->s_root) {
    err = fill(sb, fc);
    if (err) goto error;
    sb->s_flags |= SB_ACTIVE;
    fc->root = dget(sb->s_root);
  } else {
    fc->root = dget(sb->s_root);
    if (keying == vfs_get_single_reconf_super) {
      err = super_reconfigure(fc);
      if (err < 0) {
        // The root reference must go before deactivate_locked_super, which may release the whole
        // dentry tree.
        dput(fc->root);
        fc->root = nullptr;
        goto error;
      }
    }
  }
  // On success s_umount is still held for writing, and the caller owns the active reference as
  // well as the one on fc->root.
  return 0;
error:
  deactivate_locked_super(sb);
  return err;
}

int get_tree_nodev(struct fs_context *fc, fill_super_fn fill) {
  return vfs_get_super(fc, vfs_get_independent_super, fill);
}

int get_tree_single(struct fs_context *fc, fill_super_fn fill) { return vfs_get_super(fc, vfs_get_single_super, fill); }

int get_tree_single_reconf(struct fs_context *fc, fill_super_fn fill) {
  return vfs_get_super(fc, vfs_get_single_reconf_super, fill);
}

int get_tree_keyed(struct fs_context *fc, fill_super_fn fill, void *key) {
  fc->sb_private = key;
  return vfs_get_super(fc, vfs_get_keyed_super, fill);
}

namespace {

int compare_single(struct super_block *sb, void *data) { return 1; }

// The legacy fill and activation; the root with a reference, or an error.
struct dentry *legacy_fill(struct super_block *s, int flags, void *data, legacy_fill_fn fill) {
  int err = fill(s, data, (flags & SB_SILENT) ? 1 : 0);
  if (err) {
    // Gives up both the lock and the active reference, so callers must not touch s after an error.
    deactivate_locked_super(s);
    return (struct dentry *)ERR_PTR(err);
  }
  s->s_flags |= SB_ACTIVE;
  return dget(s->s_root);
}

// Applies the legacy flags and option data to an existing single instance.
int reconfigure_single(struct super_block *s, int flags, void *data) {
  // A temporary context takes the legacy flags and options through super_reconfigure. mount_single
  // calls this with s_umount still held for writing from sget.
  struct fs_context *fc = fs_context_for_reconfigure(s->s_root, (unsigned int)flags, SB_RMT_MASK);
  if (IS_ERR(fc)) return PTR_ERR(fc);
  int err = fs_context_parse_legacy_data(fc, data);
  if (!err) err = super_reconfigure(fc);
  put_fs_context(fc);
  return err;
}

} // namespace

struct dentry *mount_nodev(struct fs_type *type, int flags, void *data, legacy_fill_fn fill) {
  struct super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_CAST<struct dentry>(s);
  return legacy_fill(s, flags, data, fill);
}

struct dentry *mount_single(struct fs_type *type, int flags, void *data, legacy_fill_fn fill) {
  struct super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_CAST<struct dentry>(s);
  if (!s->s_root) return legacy_fill(s, flags, data, fill);
  int err = reconfigure_single(s, flags, data);
  if (err) {
    deactivate_locked_super(s);
    return (struct dentry *)ERR_PTR(err);
  }
  return dget(s->s_root);
}

int vfs_get_tree(struct fs_context *fc) {
  if (fc->root) return -EBUSY;
  int error = fc->ops->get_tree(fc);
  if (error < 0) return error;
  if (!fc->root) {
    pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
    BUG();
  }
  struct super_block *sb = fc->root->d_sb;
  WARN_ON(!sb->s_backing_dev);
  // Set while s_umount is still held from get_tree, so a task that waited for the lock in
  // grab_super or find_locked finds a finished instance.
  sb->s_flags |= SB_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
       (long long)sb->s_maxbytes);
  return 0;
}

bool mount_capable(struct fs_context *fc) {
  // Without fs_type_userns_mountable the capability is needed in the initial user namespace; with
  // it, the context's own namespace is enough.
  if (!(fc->fs_type->flags & fs_type_userns_mountable)) return capable(CAP_SYS_ADMIN);
  return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

// ---- private backing devices ----------------------------------------------------------------------

int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...) {
  struct bdi *bdi = bdi_alloc();
  if (!bdi) return -ENOMEM;
  va_list args;
  va_start(args, fmt);
  // Registration comes before installation, so a failure leaves s_backing_dev as it was.
  int err = bdi_register_va(bdi, fmt, args);
  va_end(args);
  if (err) {
    bdi_put(bdi);
    return err;
  }
  // A second private device replaces the first, whose reference goes with it.
  if (WARN_ON(sb->s_backing_dev != &noop_backing_dev_info)) bdi_put(sb->s_backing_dev);
  sb->s_backing_dev = bdi;
  return 0;
}

int super_setup_bdi(struct super_block *sb) {
  // The counter keeps instances of one type apart: the first two devices of a type "abc" could be
  // "abc-1" and "abc-2". The count is shared by all types, and longer type names are cut to 28
  // characters.
  static atomic_long_t bdi_seq;
  return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, atomic_long_inc_return(&bdi_seq));
}

// ---- references and tear-down ---------------------------------------------------------------------

void deactivate_locked_super(struct super_block *s) {
  // The lock and one active reference are consumed on both ways out. For the last one, the
  // shrinker goes first so that no scan meets lists being torn down, and kill_sb has to release
  // s_umount, as generic_shutdown_super does. The closing put_super drops the passive reference
  // that stood for the active ones.
  struct fs_type *fs = s->s_type;
  if (!atomic_dec_and_test(&s->s_active)) {
    up_write(&s->s_umount);
    return;
  }
  unregister_shrinker(&s->s_shrinker);
  fs->kill_sb(s);
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  filesystem_type_put(fs);
  put_super(s);
}

void deactivate_super(struct super_block *s) {
  // Only the step from 1 to 0 needs the lock. From 3 this goes to 2 without sleeping; at 1 it
  // changes nothing, and the decrement is left to deactivate_locked_super, since grab_super may
  // raise the count while down_write waits.
  if (atomic_add_unless(&s->s_active, -1, 1)) return;
  down_write(&s->s_umount);
  deactivate_locked_super(s);
}

void generic_shutdown_super(struct super_block *sb) {
  const struct super_ops *sop = sb->s_op;
  if (sb->s_root) {
    // Dentries pin inodes, so the tree goes before evict_inodes. Clearing SB_ACTIVE after the sync
    // stops unused inodes from being kept in the cache. The filesystem's own put_super comes after
    // eviction, which may still need its private data.
    dentry_tree_release_for_umount(sb);
    sync_filesystem(sb);
    sb->s_flags &= ~SB_ACTIVE;
    writeback_switches_wait();
    evict_inodes(sb);
    fsnotify_sb_delete(sb);
    while (atomic_read(&sb->s_fsnotify_inode_refs)) schedule_timeout_uninterruptible(1);
    if (sb->s_dio_workqueue) {
      destroy_workqueue(sb->s_dio_workqueue);
      sb->s_dio_workqueue = nullptr;
    }
    if (sop->put_super) sop->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      pr_err("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  // Makes super_alive false while s_umount is still held, so the next task to get the lock sees a
  // dead instance. The record remains on super_blocks until put_super.
  hlist_del_init(&sb->s_type_link);
  up_write(&sb->s_umount);
  if (sb->s_backing_dev != &noop_backing_dev_info) {
    bdi_put(sb->s_backing_dev);
    sb->s_backing_dev = &noop_backing_dev_info;
  }
}

void kill_anon_super(struct super_block *sb) {
  // The number is freed only after shutdown; given out earlier, it could appear as s_dev of two
  // instances at once.
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb) {
  // Drops the extra reference that such filesystems keep on their dentries, which would otherwise
  // look busy when the tree is released.
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

void drop_super(struct super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

void drop_super_exclusive(struct super_block *sb) {
  up_write(&sb->s_umount);
  put_super(sb);
}

// ---- iteration and lookups ------------------------------------------------------------------------

bool super_alive(const struct super_block *sb) { return !hlist_unhashed(&sb->s_type_link); }

namespace {

bool super_usable(const struct super_block *sb) { return sb->s_root && (sb->s_flags & SB_BORN); }

template <typename Pick> struct super_block *find_locked(Pick pick, bool excl) {
restart:
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!super_alive(sb) || !pick(sb)) continue;
    // The passive reference covers the sleep on s_umount. If the instance fails the second check,
    // put_super may free it together with its list links, so the walk starts over; a dead one is
    // then skipped before any lock is taken.
    sb->s_count++;
    if (excl)
      down_write(&sb->s_umount);
    else
      down_read(&sb->s_umount);
    if (super_alive(sb) && super_usable(sb)) return sb;
    if (excl)
      up_write(&sb->s_umount);
    else
      up_read(&sb->s_umount);
    put_super(sb);
    goto restart;
  }
  return nullptr;
}

struct super_block *get_super_thawed_how(struct bdev *bdev, bool excl) {
  for (;;) {
    struct super_block *s = bdev ? find_locked([=](struct super_block *sb) { return sb->s_bdev == bdev; }, excl)
                                 : nullptr;
    if (!s || s->s_writers.frozen == SB_UNFROZEN) return s;
    if (excl)
      up_write(&s->s_umount);
    else
      up_read(&s->s_umount);
    // Only the passive reference is kept during the wait, so the instance may be dead on waking.
    // The loop therefore repeats the lookup and does not simply relock s.
    wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
    put_super(s);
  }
}

} // namespace

struct super_block *get_super(struct bdev *bdev) {
  if (!bdev) return nullptr;
  return find_locked([=](struct super_block *sb) { return sb->s_bdev == bdev; }, false);
}

struct super_block *get_super_thawed(struct bdev *bdev) { return get_super_thawed_how(bdev, false); }

struct super_block *get_super_exclusive_thawed(struct bdev *bdev) { return get_super_thawed_how(bdev, true); }

struct super_block *super_get_by_dev(dev_t dev) {
  return find_locked([=](struct super_block *sb) { return sb->s_dev == dev; }, false);
}

struct super_block *super_get_active_for_bdev(struct bdev *bdev) {
  if (!bdev) return nullptr;
restart:
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!super_alive(sb) || sb->s_bdev != bdev) continue;
    if (!grab_super(sb)) goto restart;
    // The active reference alone keeps the instance from being torn down; the caller gives it back
    // with deactivate_super.
    up_write(&sb->s_umount);
    return sb;
  }
  return nullptr;
}

bool super_trylock_alive(struct super_block *sb) {
  // Reclaim comes through here, and waiting for s_umount could deadlock with a holder that is
  // itself allocating memory.
  if (!down_read_trylock(&sb->s_umount)) return false;
  if (super_alive(sb) && super_usable(sb)) return true;
  up_read(&sb->s_umount);
  return false;
}

void super_walk_all(bool excl, bool (*fn)(struct super_block *, void *), void *arg) {
  struct super_block *sb, *prev = nullptr;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!super_alive(sb)) continue;
    sb->s_count++;
    bool unlocked = false;
    if (excl) {
      down_write(&sb->s_umount);
      // In exclusive mode a true result means that fn has already released s_umount. In shared
      // mode the result is ignored and the lock is released here.
      if (super_alive(sb)) unlocked = fn(sb, arg);
      if (!unlocked) up_write(&sb->s_umount);
    } else {
      down_read(&sb->s_umount);
      if (super_alive(sb)) fn(sb, arg);
      up_read(&sb->s_umount);
    }
    // Each reference is dropped one round late: the loop still needs the link of sb to advance, so
    // with entries A and B, A is put only after B holds its own reference.
    if (prev) put_super(prev);
    prev = sb;
  }
  if (prev) put_super(prev);
}

namespace {

struct visit {
  void (*fn)(struct super_block *, void *);
  void *arg;
};

bool visit_usable(struct super_block *sb, void *arg) {
  struct visit *v = (struct visit *)arg;
  if (super_usable(sb)) v->fn(sb, v->arg);
  return false;
}

} // namespace

void for_each_superblock(void (*fn)(struct super_block *, void *), void *arg) {
  struct visit v = {fn, arg};
  super_walk_all(false, visit_usable, &v);
}

void iterate_supers_type(struct fs_type *type, void (*fn)(struct super_block *, void *), void *arg) {
  struct super_block *sb, *prev = nullptr;
  hlist_for_each_entry(sb, &type->supers, s_type_link) {
    sb->s_count++;
    down_read(&sb->s_umount);
    if (super_alive(sb) && super_usable(sb)) fn(sb, arg);
    up_read(&sb->s_umount);
    if (prev) put_super(prev);
    prev = sb;
  }
  if (prev) put_super(prev);
}

// ---- the per-instance shrinker ----------------------------------------------------------------------

namespace {

inline unsigned long share_of(unsigned long n_scan, unsigned long total, unsigned long n) {
  // Computes n_scan * n / total in two parts to keep the products small. For 1000, 301 and 200 it
  // gives 3 * 200 + 97 * 200 / 301 = 600 + 64 = 664. total must not be zero.
  return (n_scan / total) * n + ((n_scan % total) * n) / total;
}

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_request *sc) {
  struct super_block *sb = container_of(shrink, struct super_block, s_shrinker);
  // The shrinker is registered at publication, before the instance is filled, so the operations
  // and private data may be incomplete until SB_BORN.
  if (!(READ_ONCE(sb->s_flags) & SB_BORN)) return 0;
  unsigned long total = 0;
  if (sb->s_op->nr_cached_objects) total = sb->s_op->nr_cached_objects(sb, sc);
  total += list_lru_count_one(&sb->s_dentry_lru, sc->node, sc->memcg);
  total += list_lru_count_one(&sb->s_inode_lru, sc->node, sc->memcg);
  if (!total) return SHRINK_EMPTY_RESULT;
  unsigned long pressure = (unsigned long)sysctl_vfs_cache_pressure;
  // The pressure acts as a percentage: 250 objects at a pressure of 50 report 2 * 50 + 50 * 50 /
  // 100 = 125.
  return (total / 100) * pressure + ((total % 100) * pressure) / 100;
}

unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_request *sc) {
  struct super_block *sb = container_of(shrink, struct super_block, s_shrinker);
  // Pruning may enter the filesystem, whose locks the allocating task may hold when __GFP_FS is
  // absent.
  if (!(sc->alloc_flags & __GFP_FS)) return SHRINK_ABORT;
  if (!super_trylock_alive(sb)) return SHRINK_ABORT;
  unsigned long fs_objects = 0;
  if (sb->s_op->nr_cached_objects) fs_objects = sb->s_op->nr_cached_objects(sb, sc);
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->node, sc->memcg);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->node, sc->memcg);
  // The added one keeps the divisor above zero for empty lists, and the next line covers a sum
  // that wraps to zero.
  unsigned long total = dentries + inodes + fs_objects + 1;
  if (!total) total = 1;
  const unsigned long n_scan = sc->to_scan;
  // Dentries go first because they pin inodes, which the second scan can then free. With n_scan
  // 1000 and 200 dentries, 90 inodes and 10 filesystem objects, total is 301 and the scans get
  // 665, 300 and 34.
  sc->to_scan = share_of(n_scan, total, dentries) + 1;
  unsigned long freed = dentry_lru_scan_sb(sb, sc);
  sc->to_scan = share_of(n_scan, total, inodes) + 1;
  freed += inode_lru_scan_sb(sb, sc);
  unsigned long fs_share = share_of(n_scan, total, fs_objects);
  // A nonzero share implies that nr_cached_objects exists, so a filesystem that defines it must
  // define free_cached_objects too.
  if (fs_share) {
    sc->to_scan = fs_share + 1;
    freed += sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return freed;
}

} // namespace
