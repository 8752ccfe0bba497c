// Mounts: a subtree of one filesystem instance attached at a dentry of
// another mount, or standing alone as the root of a mount namespace.
// Mounts form trees (parent, mountpoint, children), found by path walks
// through a global hash of (parent, mountpoint dentry).
#pragma once

#include "nolvo/err.h"
#include "nolvo/list.h"
#include "nolvo/llist.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/task_work.h"
#include "nolvo/types.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait.h"

struct dentry;
struct super_block;
struct file;
struct fs_type;
struct fs_context;
struct path;
struct mountpoint;
struct mount_namespace;
struct user_namespace;
struct fsnotify_mark_connector;

// Bits of `mnt_flags`; the low 8 are the ones a user may set.
enum : unsigned int {
  mnt_nosuid = 0x1,
  mnt_nodev = 0x2,
  mnt_noexec = 0x4,
  mnt_noatime = 0x8,
  mnt_nodiratime = 0x10,
  mnt_relatime = 0x20,
  mnt_readonly = 0x40,
  mnt_nosymfollow = 0x80,
  mnt_auto_submount = 0x100,   // made by automounting; goes with its parent when unused
  mnt_write_blocked = 0x200,   // new write access waits (a read-only switch)
  mnt_shared = 0x1000,         // member of a peer group
  mnt_unbindable = 0x2000,
  mnt_internal = 0x4000,       // kernel-internal: released without deferral
  mnt_lock_atime = 0x40000,
  mnt_lock_noexec = 0x80000,
  mnt_lock_nosuid = 0x100000,
  mnt_lock_nodev = 0x200000,
  mnt_lock_readonly = 0x400000,
  mnt_locked = 0x800000,       // may not be unmounted or moved on its own
  mnt_dying = 0x1000000,       // the last reference is gone
  mnt_detached_sync = 0x2000000,  // synchronously detached: lookups skip it
  mnt_mark = 0x4000000,        // temporary mark of propagation
  mnt_unmounting = 0x8000000,
  mnt_list_cursor = 0x10000000,   // a cursor of a namespace list, not a mount
};
constexpr unsigned int mnt_user_settable_mask = 0xff;
constexpr unsigned int mnt_atime_mask = mnt_noatime | mnt_nodiratime | mnt_relatime;
// Flags a new mount never takes over from its caller.
constexpr unsigned int mnt_internal_flags = mnt_shared | mnt_write_blocked | mnt_internal | mnt_dying |
                                            mnt_detached_sync | mnt_mark | mnt_list_cursor;
static_assert(mnt_internal_flags == 0x17005200u);

// The namespace link of kernel-internal mounts.
#define MNT_NS_INTERNAL ((struct mount_namespace *)ERR_PTR(-EINVAL))

// One mount.  Its public part (mnt_root, mnt_sb, mnt_flags) is what `path`
// values and lookups hold; everything else belongs to the mount tree.
struct mount {
  struct hlist_node mnt_hash;       // in the mount hash; a propagation's temporary list
  struct mount *mnt_parent;         // itself for a root or detached mount
  struct dentry *mnt_mountpoint;    // the parent's dentry it sits on; its root without a parent
  struct dentry *mnt_root;          // public: a reference is held
  struct super_block *mnt_sb;       // public: an active reference is held
  unsigned int mnt_flags;           // public: mnt_*
  union {
    struct rcu_entry mnt_rcu;
    struct task_work_item mnt_task_work;
    struct llist_node mnt_llist;
  };
  int mnt_count;                    // references
  int mnt_writers;                  // holders of write access
  struct list_head mnt_children;
  struct list_head mnt_child;       // in the parent's mnt_children
  struct list_head mnt_sb_link;     // in the instance's s_mount_list
  const char *mnt_devname;          // "none" without a source; owned
  struct list_head mnt_list;        // in the namespace's list (or a temporary one)
  struct list_head mnt_expire;      // in an expiry list
  struct list_head mnt_share;       // ring of the peer group
  struct list_head mnt_slave_list;  // mounts receiving propagation from this one
  struct list_head mnt_slave;       // in the master's mnt_slave_list
  struct mount *mnt_master;
  struct mount_namespace *mnt_ns;   // null when detached; MNT_NS_INTERNAL for kernel mounts
  struct mountpoint *mnt_mp;        // while attached
  struct hlist_node mnt_mp_link;    // in mp_mounts; after detaching, in the list awaiting the final put
  struct list_head mnt_umounting;
  struct fsnotify_mark_connector *mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;                       // from 0
  int mnt_group_id;                 // peer group, from 1; 0 when not shared
  int mnt_expiry_mark;
  struct hlist_head mnt_pins;
  struct hlist_head mnt_orphans;    // children detached at release, awaiting their final put
};
static_assert(sizeof(struct rcu_entry) == sizeof(struct task_work_item));

// One dentry that has mounts on it.
struct mountpoint {
  struct hlist_node mp_hash;
  struct dentry *mp_dentry;         // a reference is held
  struct hlist_head mp_mounts;      // through mnt_mp_link
  int mp_count;
};

// A mount namespace: the mounts a group of tasks sees.  Anonymous ones
// (seq 0) hold trees that are attached nowhere yet.
struct mount_namespace {
  refcount_t count;
  struct namespace_header ns;       // inode number and kind operations of its namespace file
  struct mount *root;
  struct list_head list;            // every mount, through mnt_list
  struct user_namespace *user_ns;   // the owner; a reference is held
  struct user_ns_counts *count_charge;  // the creator's mount-namespace count
  u64 seq;                          // creation order from 2; 0: anonymous
  struct wait_queue_head poll;      // "&new_ns->poll": woken when the tree changes
  u64 event;                        // the last mount_event seen
  unsigned int mounts;
  unsigned int pending_mounts;      // counted, not yet attached
};
static inline bool mount_ns_is_anon(const struct mount_namespace *ns) { return ns->seq == 0; }

// Clone flags of mount_clone and mount_copy_tree.
enum : unsigned int {
  CL_EXPIRE = 0x1,          // keep the clone on the old mount's expiry list
  CL_SLAVE = 0x2,
  CL_COPY_UNBINDABLE = 0x4,
  CL_MAKE_SHARED = 0x8,
  CL_PRIVATE = 0x10,
  CL_SHARED_TO_SLAVE = 0x20,
  CL_COPY_MNT_NS_FILE = 0x40,
};

// Options of mount_umount_tree.
enum : unsigned int {
  UMOUNT_SYNC = 0x1,        // lookups ignore the detached mounts; always disconnected
  UMOUNT_PROPAGATE = 0x2,
  UMOUNT_CONNECTED = 0x4,   // stay attached to parents that go too
};

// Flags of the unmount calls.
enum : unsigned int {
  MNT_FORCE = 0x1,
  MNT_DETACH = 0x2,
  MNT_EXPIRE = 0x4,
  UMOUNT_NOFOLLOW = 0x8,
};

// The tree lock and the sequence count of hash, link and flag changes.
extern struct rwsem mount_tree_sem;
extern u32 mount_seq;
extern u64 mount_event;
void mount_seq_write_begin(void);
void mount_seq_write_end(void);
static inline void mount_tree_lock(void) { down_write(&mount_tree_sem); }
// Releases mount_tree_sem and runs the puts deferred while it was held.
void mount_tree_unlock(void);

// ---- start-up -----------------------------------------------------------------------------------

// "mnt_cache" and the "Mount-cache" and "Mountpoint-cache" tables.
void mount_caches_setup(void);
// The caches and tables, sysfs, the root filesystem and the initial
// namespace, which becomes the first task's with rootfs as its root and
// working directory.
void mount_init(void);

// ---- namespaces ---------------------------------------------------------------------------------

extern const struct ns_kind_ops mntns_kind_ops;
// "mount-max", and its "fs" entry (registered under /proc/sys/fs at boot).
extern unsigned int sysctl_mount_max;
struct sysctl_table;
extern struct sysctl_table fs_namespace_sysctls[];
struct task_fs;
struct mount_namespace *mount_namespace_alloc(struct user_namespace *user_ns, bool anon);
void mount_namespace_free(struct mount_namespace *ns);
static inline struct mount_namespace *mount_namespace_get(struct mount_namespace *ns) {
  refcount_inc(&ns->count);
  return ns;
}
// The last reference unmounts the whole tree and frees the namespace.
void mount_namespace_put(struct mount_namespace *ns);
// Without CLONE_NEW_MNT_NS a new reference; with it a copy of the tree owned
// by user_ns, whose copies replace the root and working directory in fs.
struct mount_namespace *mount_namespace_copy(u64 flags, struct mount_namespace *ns, struct user_namespace *user_ns,
                                             struct task_fs *fs);
static inline struct namespace_header *mount_ns_common_of(struct mount_namespace *ns) { return &ns->ns; }
// The dentry of `name` inside the mount (consumed), with its instance active
// and s_umount held for writing; the mount stands in an anonymous namespace
// of its own for the look-up.
struct dentry *mount_subtree(struct mount *mnt, const char *name);
// Policy for less privileged namespaces: whether a new instance would show
// more than the caller's namespace already shows (adding the lock bits of
// the mount that shows it to *new_mnt_flags), and whether a mount's locked
// flags allow new flags.
bool mount_too_revealing(const struct super_block *sb, unsigned int *new_mnt_flags);
bool mount_can_change_locked_flags(const struct mount *mnt, unsigned int mnt_flags);

// ---- the mount calls ----------------------------------------------------------------------------

// Flags of the mount call.
enum : unsigned long {
  MS_RDONLY = 0x1,
  MS_NOSUID = 0x2,
  MS_NODEV = 0x4,
  MS_NOEXEC = 0x8,
  MS_SYNCHRONOUS = 0x10,
  MS_REMOUNT = 0x20,
  MS_MANDLOCK = 0x40,
  MS_DIRSYNC = 0x80,
  MS_NOSYMFOLLOW = 0x100,
  MS_NOATIME = 0x400,
  MS_NODIRATIME = 0x800,
  MS_BIND = 0x1000,
  MS_MOVE = 0x2000,
  MS_REC = 0x4000,
  MS_SILENT = 0x8000,
  MS_POSIXACL = 0x10000,
  MS_UNBINDABLE = 0x20000,
  MS_PRIVATE = 0x40000,
  MS_SLAVE = 0x80000,
  MS_SHARED = 0x100000,
  MS_RELATIME = 0x200000,
  MS_I_VERSION = 0x800000,
  MS_STRICTATIME = 0x1000000,
  MS_LAZYTIME = 0x2000000,
  MS_NOUSER = 0x80000000,
  MS_MGC_MSK = 0xffff0000,
  MS_MGC_VAL = 0xc0ed0000,
};
// The flags of the call that are superblock flags.
constexpr unsigned long MS_SB_FLAGS_MASK = 0x028180d1;
static_assert(MS_SB_FLAGS_MASK == (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_DIRSYNC | MS_SILENT | MS_POSIXACL |
                                   MS_I_VERSION | MS_LAZYTIME));

// The body of the mount call for a target already looked up; data is a page or null.
// The mount is followed to the top of what is mounted on the path.
int mount_path(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page);
// The copy a bind makes of old_path (its whole tree with recurse), or an error pointer; mount_tree_sem held.
struct mount *mount_bind_copy(const struct path *old_path, bool recurse);
// Moves the mount whose root is old_path onto new_path.
int mount_move(const struct path *old_path, const struct path *new_path);

// ---- references and write access ----------------------------------------------------------------

struct mount *mntget(struct mount *mnt);
void mntput(struct mount *mnt);
// Drops a reference without clearing the expiry mark.
void mount_put_no_expire(struct mount *mnt);
bool __mnt_is_readonly(const struct mount *mnt);
// 0 or -EROFS.
int mnt_want_write(struct mount *mnt);
void mnt_drop_write(struct mount *mnt);
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
int mnt_clone_write(struct mount *mnt);
// Write access for timestamp updates, without the instance's freeze level.
int mount_want_write_nofreeze(struct mount *mnt);
void mount_drop_write_nofreeze(struct mount *mnt);
int mount_want_write_file_nofreeze(struct file *file);
void mount_drop_write_file_nofreeze(struct file *file);
// Blocks write access on every mount of the instance for a read-only switch: 0 or -EBUSY.
int mounts_prepare_readonly(struct super_block *sb);
// One mount read-only (0 or -EBUSY with writers) / writable again.
int mount_make_readonly(struct mount *mnt);
void mount_make_writable(struct mount *mnt);
bool mount_may_suid(const struct mount *mnt);

// ---- creating mounts ----------------------------------------------------------------------------

struct mount *vfs_create_mount(struct fs_context *fc);
struct mount *fc_mount(struct fs_context *fc);
struct mount *vfs_kern_mount(struct fs_type *type, int flags, const char *name, void *data);
struct mount *vfs_submount(const struct dentry *mountpoint, struct fs_type *type, const char *name, void *data);
struct mount *kern_mount(struct fs_type *type);
void kern_unmount(struct mount *mnt);
void kern_unmount_array(struct mount *mnt[], unsigned int num);
struct mount *clone_private_mount(const struct path *path);
struct mount *mount_clone_internal(const struct path *path);
struct mount *mount_clone(struct mount *old, struct dentry *root, unsigned int flag);
struct mount *mount_copy_tree(struct mount *mnt, struct dentry *dentry, unsigned int flag);

// ---- looking up ---------------------------------------------------------------------------------

// The child mount on the path, with a reference, or null.
struct mount *mount_lookup_covering(const struct path *path);
// The child of `parent` on `dentry`, or null (caller holds mount_seq or mount_tree_sem).
struct mount *mount_hash_lookup_child(struct mount *parent, struct dentry *dentry);
bool path_is_mountpoint(const struct path *path);
bool path_is_under(const struct path *path1, const struct path *path2);
bool mount_is_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool mount_is_local_mountpoint(struct dentry *dentry);
// Turns a lookup made under mount_seq value `seq` into a reference.
enum mount_ref_result : int { MOUNT_REF_OK = 0, MOUNT_REF_RETRY = 1, MOUNT_REF_FAILED = 2 };
enum mount_ref_result mount_ref_from_lockless(struct mount *mnt, u32 seq);
bool mount_is_ours(const struct mount *mnt);
// Whether the caller's root differs from its namespace's root.
bool mount_current_chrooted(void);

// ---- attaching (mount_tree_sem held for writing) ------------------------------------------------

struct mountpoint *mountpoint_lock(struct path *path);
void mountpoint_unlock(struct mountpoint *mp);
struct mountpoint *mountpoint_get(struct dentry *dentry);
// At the last user the record goes onto dput_list, still holding its dentry.
void mountpoint_put(struct mountpoint *mp, struct hlist_head *dput_list);
void mount_set_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *child);
void mount_attach(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
void mount_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
void mount_commit_tree(struct mount *mnt);
struct mountpoint *mount_detach(struct mount *mnt);
int mount_graft_tree(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
int mount_add(struct mount *newmnt, struct mountpoint *mp, const struct path *path, unsigned int mnt_flags);
int mount_attach_recursive(struct mount *source, struct mount *dest, struct mountpoint *dest_mp, bool moving);
// Warns when the instance cannot store times 30 years ahead.
void mount_warn_timestamp_expiry(const struct path *mountpoint, struct mount *mnt);

// ---- unmounting and expiry ----------------------------------------------------------------------

// With mount_tree_sem for writing and mount_seq held.
void mount_umount_tree(struct mount *mnt, unsigned int how);
void detach_mounts(struct dentry *dentry);
bool may_umount_tree(struct mount *mnt);
bool may_umount(struct mount *mnt);
void mnt_set_expiry(struct mount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
int mount_finish_automount(struct mount *m, const struct path *path);
int mount_umount_path(const struct path *path, unsigned int flags);
void mount_drop_tree(struct mount *mnt);
void mount_dissolve_on_fput(struct mount *mnt);

// ---- what the mount tree uses of propagation and namespaces -------------------------------------

// Propagation to peers and slaves (mount_tree_sem held for writing).
// A new type (MS_SHARED, MS_SLAVE, MS_PRIVATE or MS_UNBINDABLE), under mount_seq.
void mount_set_propagation_type(struct mount *mnt, unsigned long type);
// Copies source to every receiver of dest at mp; the copies are linked on
// list through mnt_hash and counted against their namespaces: 0 or error.
int propagation_copy_to_receivers(struct mount *dest, struct mountpoint *mp, struct mount *source,
                                  struct hlist_head *list);
// Whether the mount, or a copy of it that propagation made, is in use.
bool mount_propagation_busy(struct mount *mnt, int refcnt);
// Clears mnt_locked on the copies of a mount being unmounted.
void propagation_unlock_copies(struct mount *mnt);
// Adds to the list (through mnt_list) the copies that go with its mounts.
void propagation_collect_umounts(struct list_head *list);
// The peer group that a slave receives from, as seen from root, or 0.
int propagation_dominating_group(struct mount *mnt, const struct path *root);
int mount_group_id_alloc(struct mount *mnt);
void mount_group_id_free(struct mount *mnt);
// Namespaces: the limit check with its pending count, a tree change seen, the tree locked.
int mount_count_check(struct mount_namespace *ns, struct mount *mnt);
void mount_ns_touch(struct mount_namespace *ns);
void mount_lock_tree(struct mount *mnt);
// The sizes of the two hash tables.
unsigned int mount_hash_buckets(void);
unsigned int mountpoint_hash_buckets(void);
