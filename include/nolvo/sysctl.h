// Sysctl entries and the value handlers that turn their text into values
// and back.  The sysctl tree finds an entry and calls its handler with a
// kernel buffer: for a write it holds the user's text, for a read the
// handler fills it.  *lenp is the bytes available or written on entry and
// the bytes produced or consumed on return; *ppos is the file position.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct sysctl_table;
typedef int sysctl_handler_fn(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

// The poll record of an entry: pollers wait for the event count to move.
struct sysctl_poll {
  atomic_t event;
  struct wait_queue_head wait;
};
#define SYSCTL_POLL_INIT(name) {ATOMIC_INIT(0), WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}

// One entry; a table is an array of entries ended by one with a null name.
struct sysctl_table {
  const char *name;
  void *data;
  int maxlen;                    // bytes
  unsigned short mode;
  struct sysctl_table *child;    // a directory's entries
  sysctl_handler_fn *handler;
  struct sysctl_poll *poll;
  void *extra1, *extra2;         // minimum and maximum
};

// -1: writes at a non-zero position start at 0; 0: the same with a warning;
// 1: strings continue where the last write stopped, numbers are ignored.
extern int sysctl_writes_strict;
#define SYSCTL_WRITES_LEGACY -1
#define SYSCTL_WRITES_WARN 0
#define SYSCTL_WRITES_STRICT 1

// Shared bounds for the extra pointers.
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[2])

int proc_dostring(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_dointvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// The same for vectors of unsigned longs; negative values are skipped.
int proc_doulongvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

int proc_doulongvec_ms_jiffies_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                      s64 *ppos);
int proc_dointvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// Seconds, clock ticks and milliseconds kept as jiffies.
int proc_dointvec_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_dointvec_userhz_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                 s64 *ppos);
int proc_dointvec_ms_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// One unsigned int (maxlen 4 to 7).
int proc_douintvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_douintvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// Writes need CAP_SYS_ADMIN.
int proc_dointvec_minmax_admin(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_dointvec_minmax_plain(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// data points at a pointer to a bitmap of maxlen bits, shown as ranges "a-b,c".
int proc_do_large_bitmap(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// data points at a struct static_key, shown as 0 or 1; writes need CAP_SYS_ADMIN.
int proc_do_key_toggle(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

// Bumps the entry's event count and wakes the tasks polling its file.
void sysctl_poll_notify(struct sysctl_poll *poll);

// ---- the sysctl tree ----------------------------------------------------------------------------

struct completion;
struct sysctl_root;
struct sysctl_table_set;
struct sysctl_dir;
struct inode;
struct rcu_entry;

// One tree node per entry of a registered table.
struct sysctl_node {
  struct rb_tree_node node;
  struct sysctl_table_header *header;
};

struct sysctl_table_header {
  struct sysctl_table *entries;
  int users;                          // operations running on its entries
  int refs;                           // the registration and one per inode
  int registrations;                  // holds in the tree
  struct completion *unregister_wait; // null while live
  struct sysctl_table *caller_table;
  struct sysctl_root *root;
  struct sysctl_table_set *set;
  struct sysctl_dir *parent;
  struct sysctl_node *nodes;
  struct hlist_head inodes;           // proc_inode sibling links
  struct rcu_entry rcu;
};

struct sysctl_dir {
  struct sysctl_table_header header;
  struct rb_tree_root root;
};

struct sysctl_table_set {
  int (*is_seen)(struct sysctl_table_set *set);
  struct sysctl_dir dir;
};

struct sysctl_root {
  struct sysctl_table_set default_set;
  struct sysctl_table_set *(*lookup)(struct sysctl_root *root);
  void (*set_ownership)(struct sysctl_table_header *head, struct sysctl_table *table, u32 *uid, u32 *gid);
  int (*permissions)(struct sysctl_table_header *head, struct sysctl_table *table);
};

struct sysctl_path_entry {
  const char *name;
};

extern struct sysctl_table sysctl_mount_point[];
extern struct sysctl_root sysctl_table_root;

struct sysctl_table_header *register_sysctl(const char *path, struct sysctl_table *table);
struct sysctl_table_header *register_sysctl_paths(const struct sysctl_path_entry *path, struct sysctl_table *table);
struct sysctl_table_header *register_sysctl_table(struct sysctl_table *table);
void unregister_sysctl_table(struct sysctl_table_header *header);
struct sysctl_table_header *sysctl_register_table_at(struct sysctl_table_set *set, const char *path,
                                                     struct sysctl_table *table);
struct sysctl_table_header *sysctl_register_paths_in_set(struct sysctl_table_set *set,
                                                         const struct sysctl_path_entry *path,
                                                         struct sysctl_table *table);
void sysctl_table_set_init(struct sysctl_table_set *set, struct sysctl_root *root,
                           int (*is_seen)(struct sysctl_table_set *));
void sysctl_table_set_retire(struct sysctl_table_set *set);
// Registers the base table ("kernel", "vm", "fs", "debug", "dev") with the
// tables of their owners: 0 or -ENOMEM.
int sysctl_base_tables_register(void);
