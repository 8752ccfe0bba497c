// Mounts: the record and its cache, the mount and mountpoint hash tables,
// mount and peer-group IDs, references with the final release deferred out
// of the caller, mountpoint records, the lookups of child mounts, write
// access and read-only state.
//
// Tree changes hold mount_tree_sem for writing and bracket every change of
// hash links, mount links and flags with mount_seq (interrupts off, never
// sleeping inside); lock-free readers retry when mount_seq moved.
#include "nolvo/mount.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/fs_super.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/kobject.h"
#include "nolvo/large_hash.h"
#include "nolvo/limits.h"
#include "nolvo/mm_util.h"
#include "nolvo/nsproxy.h"
#include "nolvo/path.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seqcount.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/user_namespace.h"
#include "nolvo/workqueue.h"
#include "mount_internal.h"

// Keeps mount records, the links between them and their counts. A mount starts with one reference,
// is found through a hash of its parent and mountpoint dentry, and ends in two stages: it is
// unlinked inside a mount_seq section, then released where sleeping is allowed. Writers raise a
// counter and then test for read-only, while a switch to read-only raises a flag and then tests
// the counter, so one side notices the other. Work that may sleep is queued inside a section and
// done after it.
DECLARE_RWSEM(mount_tree_sem);
u32 mount_seq;
u64 mount_event;
struct hlist_head unmounted_list;
// Records whose last count went in mountpoint_unlock, kept until their dentries can be put outside
// the section.
struct hlist_head deferred_mp_list;

namespace {

struct kmem_cache *mnt_cache;
struct hlist_head *mount_hashtable;
unsigned int m_hash_shift, m_hash_mask;
struct hlist_head *mountpoint_hashtable;
unsigned int mp_hash_shift, mp_hash_mask;
unsigned long mhash_entries, mphash_entries;

DEFINE_IDA(mount_ids);
DEFINE_IDA(peer_group_ids);

struct llist_head delayed_mntput_list;
struct delayed_work_item delayed_mntput_work;

// One slot is enough for the saved interrupt state, because sections do not nest.
unsigned long mount_seq_irqflags;

// Dividing by 64 drops low address bits that differ little between aligned objects, and the
// shifted sum folds higher bits in. With shift 10 and mask 1023, a sum of 5000 becomes 5000 + 4 =
// 5004 and picks bucket 908.
inline struct hlist_head *m_hash(struct mount *parent, struct dentry *dentry) {
  unsigned long tmp = (unsigned long)parent / 64 + (unsigned long)dentry / 64;
  tmp = tmp + (tmp >> m_hash_shift);
  return &mount_hashtable[tmp & m_hash_mask];
}

// Keyed by the dentry alone, since one record serves a dentry in whichever mount it is used.
inline struct hlist_head *mp_hash(struct dentry *dentry) {
  unsigned long tmp = (unsigned long)dentry / 64;
  tmp = tmp + (tmp >> mp_hash_shift);
  return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// Base 0 takes decimal, octal or hex, so "mhash_entries=0x1000" asks for 4096. Returning 1 marks
// the option as handled.
int __init mhash_entries_setup(char *str) {
  if (str) mhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("mhash_entries=", mhash_entries_setup);

int __init mphash_entries_setup(char *str) {
  if (str) mphash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("mphash_entries=", mphash_entries_setup);

void delayed_free_mount(struct rcu_entry *head) { mount_free(container_of(head, struct mount, mnt_rcu)); }

// The final release of a mount whose last reference is gone.
void mount_cleanup(struct mount *mnt) {
  // A count left here means that write access was taken and not dropped.
  WARN_ON(mnt->mnt_writers);
  if (unlikely(!hlist_empty(&mnt->mnt_pins))) mount_pins_kill(mnt);
  // These children were detached by mount_put_no_expire. Putting one may release it in turn, which
  // is why it was not done inside the section.
  while (!hlist_empty(&mnt->mnt_orphans)) {
    struct mount *m = hlist_entry(mnt->mnt_orphans.first, struct mount, mnt_mp_link);
    hlist_del_init(&m->mnt_mp_link);
    mntput(m);
  }
  fsnotify_vfsmount_delete(mnt);
  // The root dentry goes before the superblock, because deactivate_super may shut the filesystem
  // down.
  dput(mnt->mnt_root);
  deactivate_super(mnt->mnt_sb);
  ida_free(&mount_ids, (unsigned int)mnt->mnt_id);
  // Lock-free lookups may still be reading the record, so its memory must last for a grace period.
  call_rcu(&mnt->mnt_rcu, delayed_free_mount);
}

void mount_cleanup_work(struct task_work_item *work) { mount_cleanup(container_of(work, struct mount, mnt_task_work)); }

void delayed_mntput(struct work_item *work) {
  struct llist_node *node = llist_del_all(&delayed_mntput_list);
  while (node) {
    // Read before the cleanup, after which the mount's memory may be gone.
    struct llist_node *next = node->next;
    mount_cleanup(container_of(node, struct mount, mnt_llist));
    node = next;
  }
}

} // namespace

void mount_seq_write_begin(void) {
  unsigned long flags;
  local_irq_save(flags);
  BUG_ON(mount_seq & 1);  // sections never nest
  // Stored after interrupts are off and nesting is ruled out, so the state saved for an open
  // section is not overwritten.
  mount_seq_irqflags = flags;
  seqcount_write_begin(&mount_seq);
}

void mount_seq_write_end(void) {
  // The count becomes even before interrupts return. A handler that reads mount_seq would
  // otherwise spin on a section that cannot finish.
  seqcount_write_end(&mount_seq);
  local_irq_restore(mount_seq_irqflags);
}

void __init mount_caches_setup(void) {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  mount_hashtable = (struct hlist_head *)large_hash_table_alloc("Mount-cache", sizeof(struct hlist_head),
                                                                mhash_entries, 19, HASH_ZERO, &m_hash_shift,
                                                                &m_hash_mask, 0, 0);
  mountpoint_hashtable = (struct hlist_head *)large_hash_table_alloc(
      "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0);
  if (!mount_hashtable || !mountpoint_hashtable) panic("Failed to allocate mount hash table\n");
  INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
}

struct kobject *fs_kobj;

unsigned int mount_hash_buckets(void) { return m_hash_mask + 1; }
unsigned int mountpoint_hash_buckets(void) { return mp_hash_mask + 1; }

// ---- the record ---------------------------------------------------------------------------------

struct mount *mount_alloc(const char *name) {
  // Flags, namespace and group ID rely on starting out zero.
  struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
  if (!mnt) return nullptr;
  int id = ida_alloc(&mount_ids, GFP_KERNEL);
  if (id < 0) goto out_free;
  mnt->mnt_id = id;
  if (name) {
    mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL_ACCOUNT);
    if (!mnt->mnt_devname) {
      // Given back by hand, as out_free releases just the record.
      ida_free(&mount_ids, (unsigned int)id);
      goto out_free;
    }
  }
  mnt->mnt_count = 1;
  mnt->mnt_writers = 0;
  INIT_HLIST_NODE(&mnt->mnt_hash);
  // Links that point to themselves let list_empty and list_del_init work on a mount that was never
  // linked.
  INIT_LIST_HEAD(&mnt->mnt_children);
  INIT_LIST_HEAD(&mnt->mnt_child);
  INIT_LIST_HEAD(&mnt->mnt_sb_link);
  INIT_LIST_HEAD(&mnt->mnt_list);
  INIT_LIST_HEAD(&mnt->mnt_expire);
  INIT_LIST_HEAD(&mnt->mnt_share);
  INIT_LIST_HEAD(&mnt->mnt_slave_list);
  INIT_LIST_HEAD(&mnt->mnt_slave);
  INIT_HLIST_NODE(&mnt->mnt_mp_link);
  INIT_LIST_HEAD(&mnt->mnt_umounting);
  INIT_HLIST_HEAD(&mnt->mnt_pins);
  INIT_HLIST_HEAD(&mnt->mnt_orphans);
  return mnt;
out_free:
  kmem_cache_free(mnt_cache, mnt);
  return nullptr;
}

// For a mount nobody else could have found: it skips the grace period and the root and superblock
// puts of mount_cleanup.
void mount_free_unused(struct mount *mnt) {
  ida_free(&mount_ids, (unsigned int)mnt->mnt_id);
  mount_free(mnt);
}

void mount_free(struct mount *mnt) {
  kfree_const(mnt->mnt_devname);
  kmem_cache_free(mnt_cache, mnt);
}

// IDs start at 1, which leaves 0 for a mount without a group.
int mount_group_id_alloc(struct mount *mnt) {
  int res = ida_alloc_range(&peer_group_ids, 1, INT_MAX, GFP_KERNEL);
  if (res < 0) return res;
  mnt->mnt_group_id = res;
  return 0;
}

void mount_group_id_free(struct mount *mnt) {
  ida_free(&peer_group_ids, (unsigned int)mnt->mnt_group_id);
  mnt->mnt_group_id = 0;
}

// ---- references ---------------------------------------------------------------------------------

struct mount *mntget(struct mount *mnt) {
  if (mnt) WRITE_ONCE(mnt->mnt_count, mnt->mnt_count + 1);
  return mnt;
}

void mntput(struct mount *mnt) {
  if (!mnt) return;
  // An ordinary put counts as use and cancels the expiry mark. mount_put_no_expire leaves the mark
  // alone.
  if (unlikely(mnt->mnt_expiry_mark)) mnt->mnt_expiry_mark = 0;
  mount_put_no_expire(mnt);
}

void mount_put_no_expire(struct mount *mnt) {
  if (!mnt) return;
  if (likely(READ_ONCE(mnt->mnt_ns))) {
    // The namespace holds a reference it drops after a grace period:
    // this cannot be the last one.
    WRITE_ONCE(mnt->mnt_count, mnt->mnt_count - 1);
    return;
  }
  // Without a namespace this may be the last reference. The section makes the decrement, the test
  // and the unlinking one step for lock-free readers.
  mount_seq_write_begin();
  int count = --mnt->mnt_count;
  // The dying test keeps a late get and put on a mount already being released from starting the
  // release again.
  if (count != 0 || (mnt->mnt_flags & mnt_dying)) {
    WARN_ON(count < 0);
    mount_seq_write_end();
    return;
  }
  mnt->mnt_flags |= mnt_dying;
  list_del_init(&mnt->mnt_sb_link);
  struct hlist_head dput_list = HLIST_HEAD_INIT;
  // Remaining children are detached while the section is held. They wait on mnt_orphans, and their
  // mountpoint dentries on dput_list, until sleeping is allowed.
  while (!list_empty(&mnt->mnt_children)) {
    struct mount *p = list_first_entry(&mnt->mnt_children, struct mount, mnt_child);
    mountpoint_put(mount_detach(p), &dput_list);
    hlist_add_head(&p->mnt_mp_link, &mnt->mnt_orphans);
  }
  mount_seq_write_end();
  mountpoint_drop_list(&dput_list);
  // Internal mounts are released before this returns; the rest are deferred.
  if (unlikely(mnt->mnt_flags & mnt_internal)) {
    mount_cleanup(mnt);
    return;
  }
  struct task_struct *task = current_task;
  // Task work runs before the task returns to user mode, so an unmounting program finds the
  // release done. Interrupt context and kernel threads have no such return to wait for.
  if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
    mnt->mnt_task_work.func = mount_cleanup_work;
    if (!task_work_queue(task, &mnt->mnt_task_work, TASK_WORK_NOTIFY_RESUME)) return;
    // The task takes no more work (it is exiting): the delayed list.
  }
  // llist_add reports whether the list was empty. The first mount schedules the work, which then
  // takes whatever has been queued by the time it runs.
  if (llist_add(&mnt->mnt_llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
}

void path_get(const struct path *path) {
  mntget(path->mnt);
  dget(path->dentry);
}

// The dentry goes first, while the mount still keeps its filesystem alive.
void path_put(const struct path *path) {
  dput(path->dentry);
  mntput(path->mnt);
}

// ---- write access -------------------------------------------------------------------------------

bool __mnt_is_readonly(const struct mount *mnt) { return (mnt->mnt_flags & mnt_readonly) || sb_rdonly(mnt->mnt_sb); }

int mount_want_write_nofreeze(struct mount *mnt) {
  // Must come before the tests below. In the other order a switch could see no writers and
  // succeed, and this caller would then write to a read-only mount.
  WRITE_ONCE(mnt->mnt_writers, mnt->mnt_writers + 1);
  barrier();
  // Set only inside a mount_seq section, which never sleeps: one processor never sees it here.
  while (READ_ONCE(mnt->mnt_flags) & mnt_write_blocked) __asm__ __volatile__("pause");
  barrier();
  // s_ro_switching keeps writers out after mounts_prepare_readonly has succeeded but before the
  // superblock itself reads as read-only.
  if (READ_ONCE(mnt->mnt_sb->s_ro_switching) || __mnt_is_readonly(mnt)) {
    WRITE_ONCE(mnt->mnt_writers, mnt->mnt_writers - 1);
    return -EROFS;
  }
  return 0;
}

void mount_drop_write_nofreeze(struct mount *mnt) { WRITE_ONCE(mnt->mnt_writers, mnt->mnt_writers - 1); }

// Freeze protection comes first because it may sleep until a thaw, and a write count held
// meanwhile would block a switch to read-only. mnt_drop_write undoes both in reverse.
int mnt_want_write(struct mount *mnt) {
  sb_start_write(mnt->mnt_sb);
  int ret = mount_want_write_nofreeze(mnt);
  if (ret) sb_end_write(mnt->mnt_sb);
  return ret;
}

void mnt_drop_write(struct mount *mnt) {
  mount_drop_write_nofreeze(mnt);
  sb_end_write(mnt->mnt_sb);
}

// For callers that already hold write access. Their count makes a switch to read-only fail, so
// there is no blocking flag to wait for. The extra count needs its own drop.
int mnt_clone_write(struct mount *mnt) {
  if (__mnt_is_readonly(mnt)) return -EROFS;
  WRITE_ONCE(mnt->mnt_writers, mnt->mnt_writers + 1);
  return 0;
}

int mount_want_write_file_nofreeze(struct file *file) {
  // A file open for writing holds write access already.
  if (file->f_mode & FM_WRITER) return mnt_clone_write(file->f_path.mnt);
  return mount_want_write_nofreeze(file->f_path.mnt);
}

// Both branches of mount_want_write_file_nofreeze raise the counter, so one decrement fits either.
void mount_drop_write_file_nofreeze(struct file *file) { mount_drop_write_nofreeze(file->f_path.mnt); }

int mnt_want_write_file(struct file *file) {
  struct super_block *sb = file->f_inode->i_sb;
  sb_start_write(sb);
  int ret = mount_want_write_file_nofreeze(file);
  if (ret) sb_end_write(sb);
  return ret;
}

void mnt_drop_write_file(struct file *file) {
  mount_drop_write_file_nofreeze(file);
  sb_end_write(file->f_inode->i_sb);
}

// On success s_ro_switching stays set and keeps new writers out. On -EBUSY no mount or superblock
// flag is left changed.
int mounts_prepare_readonly(struct super_block *sb) {
  if (atomic_read(&sb->s_unlinked_in_use)) return -EBUSY;
  int err = 0;
  struct mount *mnt;
  mount_seq_write_begin();
  list_for_each_entry(mnt, &sb->s_mount_list, mnt_sb_link) {
    if (mnt->mnt_flags & mnt_readonly) continue;
    // The flag stays up while the other mounts are examined, so those already checked gain no
    // writer. If A is idle and B has a writer, A is flagged, B gives -EBUSY, and the last loop
    // clears both.
    mnt->mnt_flags |= mnt_write_blocked;
    barrier();
    if (mnt->mnt_writers > 0) {
      err = -EBUSY;
      break;
    }
  }
  // The first test ran outside the section, so the count may have risen since.
  if (!err && atomic_read(&sb->s_unlinked_in_use)) err = -EBUSY;
  if (!err) sb->s_ro_switching = 1;
  list_for_each_entry(mnt, &sb->s_mount_list, mnt_sb_link) mnt->mnt_flags &= ~mnt_write_blocked;
  mount_seq_write_end();
  return err;
}

int mount_make_readonly(struct mount *mnt) {
  int ret = 0;
  mount_seq_write_begin();
  mnt->mnt_flags |= mnt_write_blocked;
  barrier();
  if (mnt->mnt_writers > 0)
    ret = -EBUSY;
  else
    mnt->mnt_flags |= mnt_readonly;
  barrier();
  // Lowered after mnt_readonly is set, so a writer that was waiting goes on to find the mount
  // read-only.
  mnt->mnt_flags &= ~mnt_write_blocked;
  mount_seq_write_end();
  return ret;
}

void mount_make_writable(struct mount *mnt) {
  mount_seq_write_begin();
  mnt->mnt_flags &= ~mnt_readonly;
  mount_seq_write_end();
}

struct mount_namespace *current_mount_ns(void) {
  // An exiting task may have no nsproxy left.
  struct nsproxy *ns = current_task->nsproxy;
  return ns ? ns->mount_space : nullptr;
}

bool mount_is_ours(const struct mount *mnt) {
  struct mount_namespace *ns = current_mount_ns();
  return ns && mnt->mnt_ns == ns;
}

// The caller's user namespace must be the superblock's own or a descendant of it. A mount reached
// from another mount namespace does not qualify.
bool mount_may_suid(const struct mount *mnt) {
  return !(mnt->mnt_flags & mnt_nosuid) && mount_is_ours(mnt) && current_in_userns(mnt->mnt_sb->s_user_ns);
}

// ---- lookups ------------------------------------------------------------------------------------

struct mount *mount_hash_lookup_child(struct mount *parent, struct dentry *dentry) {
  struct mount *p;
  // Different pairs can share a bucket, so both fields are compared. The result carries no
  // reference and stays valid just while RCU or the tree lock protects it.
  hlist_for_each_entry(p, m_hash(parent, dentry), mnt_hash) {
    if (p->mnt_parent == parent && p->mnt_mountpoint == dentry) return p;
  }
  return nullptr;
}

// Needs a mount_seq section around it, as readers walk the chain without locks. mnt_parent and
// mnt_mountpoint must be set as well, or mount_hash_lookup_child will not match.
void mount_hash_insert(struct mount *mnt, struct mount *parent, struct dentry *mountpoint) {
  hlist_add_head(&mnt->mnt_hash, m_hash(parent, mountpoint));
  list_add_tail(&mnt->mnt_child, &parent->mnt_children);
}

// Turns a mount found without locks into a counted one if mount_seq has not moved since seq was
// read. On RETRY nothing is held. On FAILED the reference was taken but the lookup is stale, so
// the caller must put it after leaving RCU.
enum mount_ref_result mount_ref_from_lockless(struct mount *mnt, u32 seq) {
  if (seqcount_read_retry(&mount_seq, seq)) return MOUNT_REF_RETRY;
  // A miss with an unchanged count is a valid answer.
  if (!mnt) return MOUNT_REF_OK;
  mntget(mnt);
  if (!seqcount_read_retry(&mount_seq, seq)) return MOUNT_REF_OK;
  if (mnt->mnt_flags & mnt_detached_sync) {
    // A plain decrement, since a full put could start the final release inside the caller's RCU
    // section.
    WRITE_ONCE(mnt->mnt_count, mnt->mnt_count - 1);
    return MOUNT_REF_RETRY;
  }
  mount_seq_write_begin();
  // Entering the section settles the race with the final put. If that has already marked the
  // mount, the release goes on without this reference, which is simply taken back.
  if (unlikely(mnt->mnt_flags & mnt_dying)) {
    mnt->mnt_count--;
    mount_seq_write_end();
    return MOUNT_REF_RETRY;
  }
  mount_seq_write_end();
  return MOUNT_REF_FAILED;
}

// Returns the mount attached at exactly this path, with a reference, or null. It looks again until
// the tree held still during a lookup.
struct mount *mount_lookup_covering(const struct path *path) {
  for (;;) {
    rcu_read_lock();
    u32 seq = seqcount_read_begin(&mount_seq);
    struct mount *child = mount_hash_lookup_child(path->mnt, path->dentry);
    enum mount_ref_result r = mount_ref_from_lockless(child, seq);
    rcu_read_unlock();
    if (r == MOUNT_REF_OK) return child;
    if (r == MOUNT_REF_FAILED) mntput(child);
  }
}

bool path_is_mountpoint(const struct path *path) {
  // The dentry flag says that something is mounted on it under some mount. The hash lookup below
  // decides whether that is this one.
  if (!d_mountpoint(path->dentry)) return false;
  bool res;
  u32 seq;
  rcu_read_lock();
  do {
    seq = seqcount_read_begin(&mount_seq);
    struct mount *m = mount_hash_lookup_child(path->mnt, path->dentry);
    res = m && !(m->mnt_flags & mnt_detached_sync);
  } while (seqcount_read_retry(&mount_seq, seq));
  rcu_read_unlock();
  return res;
}

// Climbs towards root's mount, replacing the dentry by the place where each mount is attached.
// With root at /srv in A, B mounted on A's /srv/b and C on B's /x, a start in C goes to /x, then
// /srv/b, which is under /srv: true. The caller must keep the links from changing.
bool mount_is_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root) {
  while (mnt != root->mnt && mount_has_parent(mnt)) {
    dentry = mnt->mnt_mountpoint;
    mnt = mnt->mnt_parent;
  }
  return mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2) {
  // Nothing here sleeps, so the links cannot change under the climb.
  return mount_is_reachable(path1->mnt, path1->dentry, path2);
}

// Scans the namespace's whole list, because the hash needs the parent mount as well as the dentry.
bool mount_is_local_mountpoint(struct dentry *dentry) {
  struct mount_namespace *ns = current_mount_ns();
  if (!ns) return false;
  bool found = false;
  struct mount *mnt;
  down_read(&mount_tree_sem);
  list_for_each_entry(mnt, &ns->list, mnt_list) {
    // Cursors mark a position in the list and are not real mounts.
    if (mnt->mnt_flags & mnt_list_cursor) continue;
    if (mnt->mnt_mountpoint == dentry) {
      found = true;
      break;
    }
  }
  up_read(&mount_tree_sem);
  return found;
}

bool mount_current_chrooted(void) {
  struct mount_namespace *ns = current_mount_ns();
  struct task_fs *fs = current_task->fs;
  if (!ns || !ns->root || !fs) return false;
  // The namespace root, followed down through every mount stacked on it.
  struct path ns_root = {ns->root, ns->root->mnt_root};
  path_get(&ns_root);
  while (d_mountpoint(ns_root.dentry)) {
    struct mount *child = mount_lookup_covering(&ns_root);
    // The flag may come from a mount made elsewhere, so finding no child here ends the descent.
    if (!child) break;
    path_put(&ns_root);
    ns_root.mnt = child;
    ns_root.dentry = dget(child->mnt_root);
  }
  bool chrooted = fs->root.mnt != ns_root.mnt || fs->root.dentry != ns_root.dentry;
  path_put(&ns_root);
  return chrooted;
}

// ---- mountpoint records -------------------------------------------------------------------------

struct mountpoint *mountpoint_lookup(struct dentry *dentry) {
  struct mountpoint *mp;
  hlist_for_each_entry(mp, mp_hash(dentry), mp_hash) {
    if (mp->mp_dentry == dentry) {
      // The count belongs to the caller. Callers run this inside a mount_seq section, as mp_count
      // is a plain integer.
      mp->mp_count++;
      return mp;
    }
  }
  return nullptr;
}

// Returns the dentry's record with one count for the caller, or an error pointer.
struct mountpoint *mountpoint_get(struct dentry *dentry) {
  struct mountpoint *mp, *new_mp = nullptr;
  for (;;) {
    if (d_mountpoint(dentry)) {
      if (d_unlinked(dentry)) {
        mp = (struct mountpoint *)ERR_PTR(-ENOENT);
        break;
      }
      mount_seq_write_begin();
      mp = mountpoint_lookup(dentry);
      mount_seq_write_end();
      if (mp) break;
    }
    // Allocated outside the section because it may sleep, and kept for the next round. If another
    // task's record is used instead, it is freed at the end.
    if (!new_mp) new_mp = (struct mountpoint *)kmalloc(sizeof(*new_mp), GFP_KERNEL);
    if (!new_mp) return (struct mountpoint *)ERR_PTR(-ENOMEM);
    int ret = dentry_mark_mounted(dentry);
    if (ret == -EBUSY) continue;  // someone marked it first: find their record
    if (ret) {
      mp = (struct mountpoint *)ERR_PTR(ret);
      break;
    }
    new_mp->mp_dentry = dget(dentry);
    new_mp->mp_count = 1;
    INIT_HLIST_HEAD(&new_mp->mp_mounts);
    mount_seq_write_begin();
    hlist_add_head(&new_mp->mp_hash, mp_hash(dentry));
    mount_seq_write_end();
    mp = new_mp;
    new_mp = nullptr;
    break;
  }
  kfree(new_mp);
  return mp;
}

// Called inside a section, where dput is not allowed, so a record that loses its last count goes
// to the list given.
void mountpoint_put(struct mountpoint *mp, struct hlist_head *dput_list) {
  if (--mp->mp_count) return;
  BUG_ON(!hlist_empty(&mp->mp_mounts));
  mp->mp_dentry->d_flags &= ~DF_MOUNTED;
  hlist_del(&mp->mp_hash);
  // The record carries its dentry reference until the list is dropped.
  hlist_add_head(&mp->mp_hash, dput_list);
}

void mountpoint_drop_list(struct hlist_head *list) {
  while (!hlist_empty(list)) {
    struct mountpoint *mp = hlist_entry(list->first, struct mountpoint, mp_hash);
    hlist_del(&mp->mp_hash);
    dput(mp->mp_dentry);
    kfree(mp);
  }
}

// On success the directory's inode lock and the tree lock are both held, until mountpoint_unlock.
// On error neither is held.
struct mountpoint *mountpoint_lock(struct path *path) {
  for (;;) {
    struct dentry *dentry = path->dentry;
    inode_lock(dentry->d_inode);
    if (unlikely(dentry->d_flags & DF_CANT_MOUNT)) {
      inode_unlock(dentry->d_inode);
      return (struct mountpoint *)ERR_PTR(-ENOENT);
    }
    mount_tree_lock();
    struct mount *mnt = mount_lookup_covering(path);
    if (likely(!mnt)) {
      struct mountpoint *mp = mountpoint_get(dentry);
      if (IS_ERR(mp)) {
        mount_tree_unlock();
        inode_unlock(dentry->d_inode);
      }
      return mp;
    }
    // Something is mounted here already: go on top of the topmost mount.
    mount_tree_unlock();
    inode_unlock(dentry->d_inode);
    path_put(path);
    // The lookup's reference passes to the path, and each round climbs one mount: with B on A and
    // C on B, the path goes from A to B to C and stops there.
    path->mnt = mnt;
    path->dentry = dget(mnt->mnt_root);
  }
}

void mountpoint_unlock(struct mountpoint *mp) {
  // Read first, because the put may be the last and give the record up for freeing.
  struct dentry *dentry = mp->mp_dentry;
  mount_seq_write_begin();
  mountpoint_put(mp, &deferred_mp_list);
  mount_seq_write_end();
  mount_tree_unlock();
  inode_unlock(dentry->d_inode);
}
