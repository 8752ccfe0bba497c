// System V IPC and POSIX message queues: the IPC namespace with its three
// identifier tables (semaphore sets, message queues, shared-memory
// segments) and its limits, the permission header every System V object
// starts with, and the message chains that carry message text.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/idr.h"
#include "nolvo/list.h"
#include "nolvo/llist.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rhashtable.h"
#include "nolvo/rwsem.h"
#include "nolvo/types.h"
#include "nolvo/user_namespace.h"

#ifndef __user
#define __user
#endif

struct mount;
struct task_struct;
struct user_ns_counts;

// ---- identifiers ----------------------------------------------------------------------------

// Set at start-up ("ipcmni_extend" raises all three).
extern int ipc_id_limit;     // 32768, extended 16777216
extern int ipc_id_shift;     // 15, extended 24
extern int ipc_index_cycle;  // 64, extended 4096
#define IPC_ID_LIMIT_DEFAULT 32768
#define IPC_ID_LIMIT_EXTENDED 16777216

// The common start of a semaphore set, message queue or segment.
struct ipc_perm_header {
  bool removed;        // out of the tables, or never entered them
  int id;              // what user space names it by
  int key;             // 0: private, never in the key table
  u32 uid, gid;        // owner (kernel ids)
  u32 cuid, cgid;      // creator
  u16 mode;            // bits 0-8 access; 0x200 destroy at last detach, 0x400 locked (segments)
  u32 seq;
  struct rhash_head key_link;
  struct rcu_entry free_link;
  refcount_t ref_count;  // 1 from insertion on
};

// One table per kind and namespace.
struct ipc_id_table {
  int used_count;
  u16 seq_counter;
  struct rwsem rwsem;  // "&ids->rwsem"
  struct idr index_map;
  int highest_index;   // -1 when empty
  int last_index;      // -1 at first
  struct rhashtable key_table;
};

enum ipc_table_kind : int { IPC_SEM_TABLE = 0, IPC_MSG_TABLE = 1, IPC_SHM_TABLE = 2 };

// ---- the namespace ----------------------------------------------------------------------------

struct ipc_namespace {
  refcount_t count;
  struct ipc_id_table ids[3];

  // Semaphores: the four values of the "sem" setting, in this order.
  int sem_set_size_limit;
  int sem_total_limit;
  int sem_ops_limit;
  int sem_sets_limit;
  int sem_total_in_use;

  // Message queues.
  int msgmax;
  int msgmnb;
  int msgmni;
  atomic_t msg_text_total;
  atomic_t msg_count_total;

  // Shared memory.
  unsigned long shmmax;
  unsigned long shmall;
  int shmmni;
  int shm_rmid_forced;
  unsigned long shm_pages_in_use;

  // POSIX message queues.
  unsigned int mq_queue_count;
  unsigned int mq_limit_queues;     // "queues_max"
  unsigned int mq_limit_msgs;       // "msg_max"
  unsigned int mq_limit_msgsize;    // "msgsize_max"
  unsigned int mq_default_msgs;     // "msg_default"
  unsigned int mq_default_msgsize;  // "msgsize_default"
  struct mount *mq_mount;

  struct user_namespace *owner_ns;  // a reference is held
  struct user_ns_counts *creator_count;
  struct llist_node free_link;
  struct namespace_header ns;
};
static_assert(__builtin_offsetof(struct ipc_namespace, sem_sets_limit) ==
              __builtin_offsetof(struct ipc_namespace, sem_set_size_limit) + 3 * sizeof(int));

extern struct ipc_namespace init_ipc_ns;
extern const struct ns_kind_ops ipcns_kind_ops;

static inline struct ipc_namespace *ipc_ns_get(struct ipc_namespace *ns) {
  if (ns) refcount_inc(&ns->count);
  return ns;
}
// The caller's IPC namespace (that of its namespace set).
struct ipc_namespace *current_ipc_ns(void);

// ---- message chains ---------------------------------------------------------------------------

struct ipc_message_segment {
  struct ipc_message_segment *next_segment;
  // up to IPC_SEGMENT_TEXT bytes of text follow
};

struct ipc_message {
  struct list_head link;
  int type;           // a System V message type, or a POSIX priority
  u32 text_size;
  struct ipc_message_segment *next_segment;
  void *label;        // always null
  // up to IPC_MESSAGE_TEXT bytes of text follow
};
static_assert(sizeof(struct ipc_message) == 24 && sizeof(struct ipc_message_segment) == 4);
#define IPC_MESSAGE_TEXT (4096 - sizeof(struct ipc_message))          // 4072
#define IPC_SEGMENT_TEXT (4096 - sizeof(struct ipc_message_segment))  // 4092

// A chain holding len bytes from user memory: the message (type and size
// still to be set) or an error pointer (-ENOMEM, -EFAULT).
struct ipc_message *ipc_message_copy_in(const void __user *src, size_t len);
// Copies the first len bytes of text out: 0, or -1 when a copy faults.
int ipc_message_copy_out(void __user *dst, const struct ipc_message *msg, size_t len);
void ipc_message_free(struct ipc_message *msg);

// ---- what tasks call ---------------------------------------------------------------------------

// Fork: with CLONE_SHARE_SEMUNDO the child shares the caller's undo
// records (made first if needed), else it starts without any: 0 or -ENOMEM.
int sem_undo_share(u64 clone_flags, struct task_struct *child);
// Exit, unshare and setns: detaches the task from its undo records; the
// last task using them applies and frees them.
void sem_exit(struct task_struct *task);
// The task's undo records (shared by the tasks that share them) as an
// address to compare, or null when it has none: what the resource
// comparison call orders by.
const void *sem_undo_list_of(struct task_struct *task);
// Exit: the segments the task created are orphaned, and destroyed when
// "shm_rmid_forced" says so and nothing is attached.
void shm_exit(struct task_struct *task);
