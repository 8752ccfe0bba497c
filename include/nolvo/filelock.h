// File locks and leases: POSIX byte-range locks owned by a descriptor
// table, open-file-description (OFD) locks and whole-file flock locks owned
// by an open file, and leases and delegations, all kept in the lock context
// of the inode.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct inode;
struct file;
struct fasync_entry;
struct seq_file;
struct files_table;
struct notifier_block;
struct sec_nsec64;

#define FL_POSIX 0x1u
#define FL_FLOCK 0x2u
#define FL_DELEG 0x4u
#define FL_ACCESS 0x8u
#define FL_EXISTS 0x10u
#define FL_LEASE 0x20u
#define FL_CLOSE 0x40u
#define FL_SLEEP 0x80u
#define FL_DOWNGRADE_PENDING 0x100u
#define FL_UNLOCK_PENDING 0x200u
#define FL_OFDLCK 0x400u
#define FL_LAYOUT 0x800u

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LOCK_MAND 0x20
#define LOCK_READ 0x40
#define LOCK_WRITE 0x80

#define OFFSET_MAX 0x7fffffffffffffffLL
// A lock request queued behind a blocker: wait and retry.
#define FILE_LOCK_DEFERRED 1

struct file_lock;
struct lock_ops {
  void (*copy_lock)(struct file_lock *dst, struct file_lock *src);
  void (*release_private)(struct file_lock *fl);
};
struct lock_manager_ops {
  void *(*get_owner)(void *owner);
  void (*put_owner)(void *owner);
  void (*notify_unblocked)(struct file_lock *fl);
  int (*grant)(struct file_lock *fl, int result);
  bool (*break_lease)(struct file_lock *fl);
  int (*change_lease)(struct file_lock *fl, int type, struct list_head *dispose);
  void (*setup_lease)(struct file_lock *fl, void **priv);
  bool (*breaker_owns_lease)(struct file_lock *fl);
};

struct file_lock {
  struct file_lock *fl_blocked_on;  // cleared last when a wait ends
  struct list_head fl_ctx_link;
  struct hlist_node fl_global_link;  // granted: global list; waiting POSIX: blocked-owner hash
  struct list_head fl_waiters;
  struct list_head fl_waiter_link;
  void *fl_owner;
  unsigned int fl_flags;
  unsigned char fl_type;
  int fl_pid;
  int fl_list_cpu;
  struct wait_queue_head fl_wait;  // "&fl->fl_wait"
  struct file *fl_file;
  s64 fl_start;
  s64 fl_end;
  struct fasync_entry *fl_fasync;
  unsigned long fl_break_time;
  unsigned long fl_downgrade_time;
  const struct lock_ops *fl_ops;
  const struct lock_manager_ops *fl_lm_ops;
};

struct file_lock_ctx {
  struct list_head flc_flock;
  struct list_head flc_posix;
  struct list_head flc_lease;
};

// User records of the lock commands.
struct user_flock {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_pid;
};
static_assert(sizeof(struct user_flock) == 16);
struct user_flock64 {
  s16 l_type;
  s16 l_whence;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
} __attribute__((packed));
static_assert(sizeof(struct user_flock64) == 24);
static_assert(__builtin_offsetof(struct user_flock64, l_len) == 12);

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *dst, struct file_lock *src);
void locks_copy_lock(struct file_lock *dst, struct file_lock *src);
struct file_lock_ctx *lock_ctx_get(struct inode *inode, int type);

int posix_lock_file(struct file *file, struct file_lock *fl, struct file_lock *conflock);
int vfs_lock_file(struct file *file, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
void posix_test_lock(struct file *file, struct file_lock *fl);
int vfs_test_lock(struct file *file, struct file_lock *fl);
int vfs_cancel_lock(struct file *file, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int locks_delete_block(struct file_lock *waiter);
// Wakes and unqueues every request waiting on the lock.
void lock_wake_waiters(struct file_lock *fl);
// Queues a waiter behind a blocker (descending to a conflicting waiter).
void lock_insert_waiter(struct file_lock *blocker, struct file_lock *waiter,
                        bool (*conflict)(struct file_lock *, struct file_lock *));

// At close of a descriptor, and at the last reference of an open file.
void locks_remove_posix(struct file *file, void *owner);
void locks_release_file(struct file *file);
// At inode destruction.
void lock_ctx_free(struct inode *inode);
// The "lock:\t" lines of a descriptor's fdinfo file.
void fd_locks_show(struct seq_file *m, struct file *file, struct files_table *files);

// The lock tables' common lock for readers of every list (/proc/locks writes).
void file_lock_lists_read_lock(void);
void file_lock_lists_read_unlock(void);
// Links a granted lock in the global list / unlinks it, for leases.
void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before);
void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose);
void locks_dispose_list(struct list_head *dispose);

// ---- leases and delegations ----

extern int leases_enable;
extern int lease_break_time;

// Breaks the leases an open of `mode` (the open flags) conflicts with: 0 or an error.
int break_lease(struct inode *inode, unsigned int mode);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
// Starts breaking a delegation on the inode without waiting: 0, or
// -EWOULDBLOCK with *delegated set (referenced) when the caller must wait
// and retry; without a slot the break is waited for here.
int try_break_deleg(struct inode *inode, struct inode **delegated);
// Waits for the delegation on *delegated to be broken and drops the
// reference the break attempt took: 0 or an error.
int break_deleg_wait(struct inode **delegated);
struct file_lock *lease_alloc(struct file *file, int type);
int vfs_setlease(struct file *file, long type, struct file_lock **lease, void **priv);
int generic_setlease(struct file *file, long type, struct file_lock **lease, void **priv);
int lease_modify(struct file_lock *fl, int type, struct list_head *dispose);
// Lease work at the last close of a file (its leases removed).
void locks_remove_leases(struct file *file, struct file_lock_ctx *ctx);
void lease_get_mtime(struct inode *inode, struct sec_nsec64 *time);
int lease_register_notifier(struct notifier_block *nb);
void lease_unregister_notifier(struct notifier_block *nb);
// Removes leases whose break time passed (context list held).
void lease_time_out(struct inode *inode, struct list_head *dispose);
