// The notification engine's records: groups (listeners), marks (a group's
// interest in an inode, a mount or a superblock), the connectors that hang
// a mark list on each watched object, queued events, and the calls the
// three interfaces (directory signals, inotify, fanotify) build on.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/fsnotify.h"
#include "nolvo/idr.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/srcu.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct fasync_entry;
struct fsnotify_group;
struct fsnotify_iter;
struct fsnotify_mark;
struct fsnotify_event;
struct seq_file;
struct user_ns_counts;
struct user_struct;

// The backend's table, slots in order.
struct fsnotify_ops {
  int (*deliver_event)(struct fsnotify_group *group, u32 mask, const void *data, int data_kind, struct inode *dir,
                       const struct hashed_name *name, u32 cookie, struct fsnotify_iter *iter);
  int (*deliver_to_mark)(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
                         const struct hashed_name *name, u32 cookie);
  void (*free_group_data)(struct fsnotify_group *group);
  void (*mark_dying)(struct fsnotify_mark *mark, struct fsnotify_group *group);
  void (*free_event)(struct fsnotify_event *event);
  void (*free_mark)(struct fsnotify_mark *mark);
};

// A queued event's head (self-linked while not queued).
struct fsnotify_event {
  struct list_head list;
  u32 object_id;
};

struct inotify_group_data {
  struct idr watches;
  struct user_ns_counts *counts;
};

struct fanotify_group_data {
  struct list_head access_list;
  struct wait_queue_head access_waitq;
  unsigned int init_flags;
  unsigned int event_file_flags;
  unsigned int mark_limit;
  struct user_struct *user;
};

struct fsnotify_group {
  const struct fsnotify_ops *ops;
  atomic_t refcount;
  struct list_head event_queue;
  struct wait_queue_head notification_waitq;  // "&group->notification_waitq"
  u32 queue_len;
  u32 queue_limit;
  u32 priority;                               // 0 notification, 1 content, 2 pre-content
  bool shutdown;
  struct mutex mark_mutex;                    // "&group->mark_mutex"
  atomic_t mark_count;
  atomic_t user_wait_count;
  struct list_head marks;                     // newest first
  struct fasync_entry *async_queue;
  struct fsnotify_event *overflow_event;
  struct mem_cgroup *charge_group;
  union {
    struct inotify_group_data inotify;
    struct fanotify_group_data fanotify;
  };
};

// Connector object types (1 is the parent slot of a dispatch and never a type).
enum fsnotify_obj_type : u16 {
  FSN_OBJ_INODE = 0,
  FSN_OBJ_PARENT = 1,
  FSN_OBJ_MOUNT = 2,
  FSN_OBJ_SB = 3,
  FSN_OBJ_DETACHED = 4,
};
constexpr u16 FSN_CONN_FSID = 0x1;

struct fsnotify_fsid {
  u32 val[2];
};

struct fsnotify_mark_connector {
  u16 type;
  u16 flags;
  struct fsnotify_fsid fsid;
  union {
    struct fsnotify_mark_connector **object;  // the object's slot while attached
    struct fsnotify_mark_connector *destroy_next;
  };
  struct list_head marks;  // in group order
};

// Mark flags.
enum : u32 {
  FSN_MARK_IGNORED_SURV_MODIFY = 0x1,
  FSN_MARK_ALIVE = 0x2,
  FSN_MARK_ATTACHED = 0x4,
};

struct fsnotify_mark {
  u32 mask;
  atomic_t refcount;
  struct fsnotify_group *group;
  struct list_head group_link;
  struct list_head object_link;
  struct fsnotify_mark_connector *connector;
  u32 ignored_mask;
  u32 flags;
};

// A dispatch's state: a cursor per slot and the slots reported to the group being served.
enum { FSN_ITER_INODE = 0, FSN_ITER_PARENT = 1, FSN_ITER_MOUNT = 2, FSN_ITER_SB = 3, FSN_ITER_SLOTS = 4 };
struct fsnotify_iter {
  struct fsnotify_mark *marks[FSN_ITER_SLOTS];
  u32 report_mask;
  int srcu_idx;
};
static inline struct fsnotify_mark *fsnotify_iter_mark(const struct fsnotify_iter *iter, int slot) {
  return (iter->report_mask & (1u << slot)) ? iter->marks[slot] : nullptr;
}

extern struct srcu_struct fsnotify_mark_srcu;

// ---- groups ----
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_group_get(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_shutdown(struct fsnotify_group *group);
void fsnotify_group_destroy(struct fsnotify_group *group);
int fsnotify_file_fasync(int fd, struct file *file, int on);

// ---- the event queue ----
enum : int { FSN_QUEUED = 0, FSN_MERGED = 1, FSN_DROPPED = 2 };
typedef int (*fsnotify_merge_fn)(struct fsnotify_group *group, struct fsnotify_event *event);
static inline void fsnotify_init_event(struct fsnotify_event *event, u32 object_id) {
  INIT_LIST_HEAD(&event->list);
  event->object_id = object_id;
}
int fsnotify_queue_event(struct fsnotify_group *group, struct fsnotify_event *event, fsnotify_merge_fn merge);
int fsnotify_queue_overflow_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
static inline bool fsnotify_queue_empty(const struct fsnotify_group *group) { return list_empty(&group->event_queue); }
void fsnotify_event_free(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_queue(struct fsnotify_group *group);

// ---- marks ----
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
// An fsid of null means none.
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_mark_connector **slot, unsigned int type,
                      bool allow_dups, const struct fsnotify_fsid *fsid);
int fsnotify_add_mark_held(struct fsnotify_mark *mark, struct fsnotify_mark_connector **slot, unsigned int type,
                           bool allow_dups, const struct fsnotify_fsid *fsid);
struct fsnotify_mark *fsnotify_find_mark(struct fsnotify_mark_connector **slot, struct fsnotify_group *group);
void fsnotify_mark_get(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_mark_detach(struct fsnotify_mark *mark);
void fsnotify_mark_kill(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
// Object-type bits: bit n for type n (0xf: all).
void fsnotify_group_clear_marks(struct fsnotify_group *group, unsigned int type_bits);
void fsnotify_object_clear_marks(struct fsnotify_mark_connector **slot);
void fsnotify_object_mask_update(struct fsnotify_mark_connector *conn);
u32 fsnotify_object_mask(const struct fsnotify_mark_connector *conn);
// The inode a connector of type inode watches (null for the others).
struct inode *fsnotify_conn_inode(const struct fsnotify_mark_connector *conn);
struct mount *fsnotify_conn_mount(const struct fsnotify_mark_connector *conn);
struct super_block *fsnotify_conn_sb(const struct fsnotify_mark_connector *conn);
// Flushes the delayed mark reaper.
void fsnotify_wait_marks_destroyed(void);
bool fsnotify_pin_for_user_wait(struct fsnotify_iter *iter);
void fsnotify_unpin_after_user_wait(struct fsnotify_iter *iter);

// Prints the inode's handle for an fdinfo line.
void fsnotify_show_fhandle(struct seq_file *m, struct inode *inode);

// The interfaces' set-up and settings.
extern struct fsnotify_group *dnotify_group;
long dnotify_fcntl(unsigned int fd, struct file *file, unsigned long arg);
void dnotify_flush(struct file *file, void *owner);
extern int dir_notify_enable;
extern int inotify_max_queued_events;
extern struct sysctl_table inotify_sysctls[];
extern struct sysctl_table dnotify_sysctls[];
