// User namespaces: a numbering of user, group and project ids mapped onto
// the kernel's ids through up to 340 ranges, nested up to 32 levels below
// the initial namespace, owning the capabilities of what is created under
// them; and the per-namespace counts of namespaces and other objects each
// uid made, checked against each namespace's limits.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rwsem.h"
#include "nolvo/workqueue.h"

struct cred;
struct task_struct;
struct ns_join_set;
struct sysctl_table;
struct sysctl_table_header;
struct user_ns_sysctl_set;

// ---- the common namespace header ------------------------------------------------

struct namespace_header;
// One table per namespace kind.
struct ns_kind_ops {
  const char *name;
  const char *alt_name;  // the kind its names show instead of `name` ("pid" for pid_for_children), or null
  unsigned long clone_flag;
  struct namespace_header *(*get)(struct task_struct *task);
  void (*put)(struct namespace_header *ns);
  int (*join)(struct ns_join_set *set, struct namespace_header *ns);
  struct user_namespace *(*owning_userns)(struct namespace_header *ns);
  struct namespace_header *(*parent_of)(struct namespace_header *ns);
};

struct dentry;
struct namespace_header {
  unsigned int inum;  // the inode number of its namespace file
  const struct ns_kind_ops *ops;
  struct dentry *cached_dentry;  // its nsfs dentry while one exists, shared by every opener
};

// Inode numbers of the initial namespaces.
#define PROC_CGROUP_INIT_INO 0xEFFFFFFBu
#define PROC_PID_INIT_INO 0xEFFFFFFCu
#define PROC_USER_INIT_INO 0xEFFFFFFDu
#define PROC_UTS_INIT_INO 0xEFFFFFFEu
#define PROC_IPC_INIT_INO 0xEFFFFFFFu

// ---- id maps --------------------------------------------------------------------------

struct id_extent {
  u32 first;         // first id inside the namespace
  u32 kernel_first;  // the kernel id it maps to (as written: an id of the parent namespace)
  u32 count;
};
static_assert(sizeof(id_extent) == 12);

#define ID_MAP_INLINE_EXTENTS 5
#define ID_MAP_MAX_EXTENTS 340

struct id_map {
  u32 extent_count;  // stored last by a writer: readers see only filled extents
  union {
    struct id_extent extent[ID_MAP_INLINE_EXTENTS];
    struct {
      struct id_extent *forward;  // sorted by first
      struct id_extent *reverse;  // sorted by kernel_first
    };
  };
};

// ---- per-namespace counts ----------------------------------------------------------

enum user_count_kind {
  UCOUNT_USER_NAMESPACES,
  UCOUNT_PID_NAMESPACES,
  UCOUNT_UTS_NAMESPACES,
  UCOUNT_IPC_NAMESPACES,
  UCOUNT_NET_NAMESPACES,
  UCOUNT_MNT_NAMESPACES,
  UCOUNT_CGROUP_NAMESPACES,
  UCOUNT_TIME_NAMESPACES,
  UCOUNT_INOTIFY_INSTANCES,
  UCOUNT_INOTIFY_WATCHES,
  UCOUNT_COUNTS,
};

// One per (namespace, uid) that has charged anything.
struct user_ns_counts {
  struct hlist_node hash_link;
  struct user_namespace *ns;
  u32 uid;
  int refs;  // outstanding charges holding the record
  atomic_t counts[UCOUNT_COUNTS];
};

// ---- the namespace --------------------------------------------------------------------

#define USERNS_SETGROUPS_ALLOWED 1ul
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED
#define USERNS_MAX_LEVEL 32

struct key;

struct user_namespace {
  struct id_map uid_map, gid_map, projid_map;
  atomic_t count;
  struct user_namespace *parent;  // null for the initial namespace
  int level;                      // 0 for the initial namespace
  u32 owner, group;               // the creator's effective ids
  struct namespace_header ns;
  unsigned long flags;            // USERNS_*
  bool creator_had_setfcap;
  struct work_item work;          // frees the namespace
  struct list_head keyring_list;
  struct rwsem keyring_sem;       // "&ns->keyring_sem"
  struct key *user_keyring_register;  // ".user_reg", made on first need
  struct user_ns_counts *creator_count;  // the charge of its creation; null for the initial one
  int limits[UCOUNT_COUNTS];
  struct sysctl_table *sysctl_table;     // its "user" files (each pointing at a limit)
  struct user_ns_sysctl_set *sysctl_set; // where they are registered, shown as /proc/sys/user to its tasks
  struct sysctl_table_header *sysctl_header;
};

extern struct user_namespace init_user_ns;
extern const struct ns_kind_ops userns_kind_ops;

// The ids shown for kernel ids without a mapping.
extern int overflowuid, overflowgid;
#define DEFAULT_OVERFLOWUID 65534
#define DEFAULT_OVERFLOWGID 65534
#define OVERFLOW_PROJID 65534u

static inline struct user_namespace *get_user_ns(struct user_namespace *ns) {
  if (ns != &init_user_ns) atomic_inc(&ns->count);
  return ns;
}
void __put_user_ns(struct user_namespace *ns);
static inline void put_user_ns(struct user_namespace *ns) {
  if (ns && ns != &init_user_ns && atomic_dec_and_test(&ns->count)) __put_user_ns(ns);
}

// Conversions: kernel id (or -1) from an id of the namespace, and back.
u32 make_kuid(struct user_namespace *ns, u32 uid);
u32 make_kgid(struct user_namespace *ns, u32 gid);
u32 make_kprojid(struct user_namespace *ns, u32 projid);
u32 from_kuid(struct user_namespace *ns, u32 kuid);
u32 from_kgid(struct user_namespace *ns, u32 kgid);
u32 from_kprojid(struct user_namespace *ns, u32 kprojid);
u32 from_kuid_munged(struct user_namespace *ns, u32 kuid);
u32 from_kgid_munged(struct user_namespace *ns, u32 kgid);
u32 from_kprojid_munged(struct user_namespace *ns, u32 kprojid);
static inline bool kuid_has_mapping(struct user_namespace *ns, u32 kuid) { return from_kuid(ns, kuid) != (u32)-1; }
static inline bool kgid_has_mapping(struct user_namespace *ns, u32 kgid) { return from_kgid(ns, kgid) != (u32)-1; }

// Moves the credentials into a new child of their namespace: 0, -ENOSPC,
// -EPERM or -ENOMEM.
int userns_create(struct cred *cred);
// With CLONE_NEW_USER_NS: fresh credentials in a new namespace in *out.
int userns_unshare(unsigned long unshare_flags, struct cred **out);
bool userns_within(struct user_namespace *ancestor, struct user_namespace *ns);
bool current_in_userns(struct user_namespace *ns);
bool userns_may_setgroups(struct user_namespace *ns);
// Whether the owner of a namespace is visible from the caller's: the owner
// with a reference, or -EPERM.
struct user_namespace *ns_owner_lookup(struct user_namespace *owner);

// The per-process map files and "setgroups", on kernel buffers.  A read
// prints extent `index` into buf for a reader in `seq_ns`: the bytes
// written, 0 past the last extent.
enum id_map_kind { ID_MAP_UID, ID_MAP_GID, ID_MAP_PROJID };
int id_map_show(struct user_namespace *ns, enum id_map_kind kind, struct user_namespace *seq_ns, u32 index,
                char *buf, size_t size);
// A write of `count` bytes at *ppos by the current task, opened with
// `opener`: the count written or an error.
long id_map_write(struct user_namespace *ns, enum id_map_kind kind, const struct cred *opener, const char *buf,
                  size_t count, s64 *ppos);
int setgroups_show(struct user_namespace *ns, char *buf, size_t size);
long setgroups_write(struct user_namespace *ns, const char *buf, size_t count, s64 *ppos);
// The namespace-state mutex (map writes, setgroups, flag inheritance).
extern struct mutex userns_state_mutex;

// Per-namespace counts.
struct user_ns_counts *user_ns_count_charge(struct user_namespace *ns, u32 uid, enum user_count_kind kind);
void user_ns_count_uncharge(struct user_ns_counts *counts, enum user_count_kind kind);
void user_ns_counts_put(struct user_ns_counts *counts);
// The "user" directory of a namespace's sysctls.
bool user_ns_sysctls_setup(struct user_namespace *ns);
void user_ns_sysctls_retire(struct user_namespace *ns);
// The effective mode of a "user" file of the namespace for the current task.
unsigned short user_ns_sysctl_permissions(struct user_namespace *ns, unsigned short mode);
// The ten limits of the initial namespace (half the task limit each, then
// the inotify defaults).
void user_ns_init_limits(int max_threads);
void user_ns_setup(void);
