// Pipes: a ring of page-sized slots with a read end and a write end.
// Anonymous pipes live on inodes of the internal "pipefs"; FIFOs attach
// the same record to an inode of an ordinary filesystem at open.  `head`
// and `tail` run freely; a slot's index is the counter AND (ring_size - 1).
#pragma once

#include "nolvo/fcntl.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct file;
struct file_ops;
struct inode;
struct page;
struct pipe_info;
struct user_struct;
struct fasync_entry;
struct sysctl_table;
struct task_struct;

#define PIPEFS_MAGIC 0x50495045u
#define PIPE_DEF_SLOTS 16u

// Slot flags.
#define PIPE_SLOT_LRU 0x01u      // page from the page cache's LRU
#define PIPE_SLOT_GIFT 0x04u     // the page was handed over by its owner
#define PIPE_SLOT_PACKET 0x08u   // a read takes the whole slot
#define PIPE_SLOT_CAN_MERGE 0x10u  // later writes may append into the page
#define PIPE_SLOT_WHOLE 0x20u    // a read shorter than the slot fails

// The bytes-available ioctl (the size commands F_SETPIPE_SZ and
// F_GETPIPE_SZ are in nolvo/fcntl.h).
#define FIONREAD 0x541bu

struct pipe_slot {
  struct page *page;
  unsigned int offset, len;
  const struct pipe_slot_ops *ops;  // null: the slot is empty
  unsigned int flags;
  unsigned long private_word;
};

struct pipe_slot_ops {
  // 0 when the page's contents may be read (null: always).
  int (*ensure_valid)(struct pipe_info *pipe, struct pipe_slot *slot);
  void (*release)(struct pipe_info *pipe, struct pipe_slot *slot);
  // Takes the page over for the caller (locked): whether it could.
  bool (*try_steal)(struct pipe_info *pipe, struct pipe_slot *slot);
  // Takes another reference on the page: whether it could.
  bool (*get)(struct pipe_info *pipe, struct pipe_slot *slot);
};

struct pipe_info {
  struct mutex mutex;            // "&pipe->mutex"
  struct wait_queue_head rd_wait;  // readers; FIFO openers waiting for their partner
  struct wait_queue_head wr_wait;  // writers
  unsigned int head, tail;       // changed only with interrupts off (the queues' lock)
  unsigned int usage_limit;      // full when head - tail >= usage_limit
  unsigned int ring_size;        // a power of two
  unsigned int accounted;        // slots charged to `owner`
  unsigned int readers, writers;
  unsigned int files;            // open files and inode links; the last one frees
  unsigned int read_opens, write_opens;  // every open so far
  bool poll_used;                // from the first poll on, every write wakes readers
  struct page *spare_page;
  struct fasync_entry *async_readers, *async_writers;
  struct pipe_slot *slots;
  struct user_struct *owner;
};

static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit) {
  return pipe_occupancy(head, tail) >= limit;
}
static inline struct pipe_slot *pipe_slot_at(const struct pipe_info *pipe, unsigned int n) {
  return &pipe->slots[n & (pipe->ring_size - 1)];
}

// The slot operations of the generic kinds.
bool generic_pipe_buf_get(struct pipe_info *pipe, struct pipe_slot *slot);
bool generic_pipe_buf_try_steal(struct pipe_info *pipe, struct pipe_slot *slot);
void generic_pipe_buf_release(struct pipe_info *pipe, struct pipe_slot *slot);
static inline int pipe_slot_ensure_valid(struct pipe_info *pipe, struct pipe_slot *slot) {
  return slot->ops->ensure_valid ? slot->ops->ensure_valid(pipe, slot) : 0;
}
static inline bool pipe_slot_get(struct pipe_info *pipe, struct pipe_slot *slot) {
  return slot->ops->get(pipe, slot);
}
// Drops the slot's page through its operations and empties the slot.
static inline void pipe_slot_release(struct pipe_info *pipe, struct pipe_slot *slot) {
  const struct pipe_slot_ops *ops = slot->ops;
  slot->ops = nullptr;
  ops->release(pipe, slot);
}

// The mutex, taken only when the record has files (not the internal pipe
// of a direct splice).
void pipe_lock(struct pipe_info *pipe);
void pipe_unlock(struct pipe_info *pipe);
// Two different pipes, the lower address first.
void pipe_double_lock(struct pipe_info *a, struct pipe_info *b);
// With the pipe locked: sleep until data or no writer (readable) or room
// or no reader (writable), or a signal; the lock is dropped meanwhile.
void pipe_wait_readable(struct pipe_info *pipe);
void pipe_wait_writable(struct pipe_info *pipe);
// Moves `tail` or `head` with interrupts off.
void pipe_set_tail(struct pipe_info *pipe, unsigned int tail);
void pipe_set_head(struct pipe_info *pipe, unsigned int head);

// The pipe of a file on the pipe table, else null.
struct pipe_info *get_pipe_info(struct file *file);
// A record for the current user with its slots charged, or null.
struct pipe_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_info *pipe);
// The two ends of a new anonymous pipe: 0 or an error.
int create_pipe_files(struct file **res, int flags);
// The flagged pipe call without the copy out: both descriptors in fd[0], fd[1].
int do_pipe_flags(int *fd, int flags);
// Set and get pipe size for fcntl: the size in bytes or an error (-EBADF
// on a file that is not a pipe).
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

// The pipe table, for both pipe ends and FIFOs.
extern const struct file_ops pipe_file_ops;

// Settings in /proc/sys/fs.
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft, pipe_user_pages_hard;
extern struct sysctl_table fs_pipe_sysctls[];

// The per-task internal pipe of direct splicing, freed at exit.
void free_task_splice_pipe(struct task_struct *task);

// Start-up: registers and mounts "pipefs".
struct mount;
extern struct mount *pipe_mnt;
