// Descriptor tables: small integers mapped to open files for one process
// (or the threads that share the table).  The table holds one reference
// on every file in it.
#pragma once

#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif
#include "nolvo/wait.h"

struct file;
struct task_struct;

// Capacity of a new table (its embedded vector).
#define NR_OPEN_DEFAULT 32
// The largest descriptor count "nr_open" may be set to.
#define NR_OPEN_MAX 0x3fffffe0u

// A table's current descriptor vector: replaced on growth, read without locks.
struct fd_vector {
  unsigned int max_fds;          // descriptors 0 .. max_fds - 1 exist
  struct file **fd;              // null: no file
  unsigned long *close_on_exec;
  unsigned long *open_fds;       // allocated (possibly reserved, not yet filled)
  unsigned long *full_words;     // one bit per word of open_fds: the word is all ones
  struct rcu_entry rcu;          // deferred free of a replaced vector
};

struct files_table {
  refcount_t count;              // tasks sharing the table and temporary users
  bool resizing;                 // a growth is in progress
  struct wait_queue_head resize_wait;  // "&newf->resize_wait"
  struct fd_vector *fdv;
  struct fd_vector fdv_embedded;
  unsigned int next_fd;          // no free descriptor lies below it
  unsigned long close_on_exec_init[1];
  unsigned long open_fds_init[1];
  unsigned long full_words_init[1];
  struct file *fd_array_init[NR_OPEN_DEFAULT];
};

#define FILES_TABLE_INIT(name)                                                                      \
  {                                                                                                 \
    .count = REFCOUNT_INIT(1), .resizing = false, .resize_wait = WAIT_QUEUE_HEAD_INITIALIZER((name).resize_wait), \
    .fdv = &(name).fdv_embedded,                                                                    \
    .fdv_embedded = {.max_fds = NR_OPEN_DEFAULT, .fd = &(name).fd_array_init[0],                   \
                     .close_on_exec = (name).close_on_exec_init, .open_fds = (name).open_fds_init,  \
                     .full_words = (name).full_words_init, .rcu = {}},                              \
    .next_fd = 0, .close_on_exec_init = {0}, .open_fds_init = {0}, .full_words_init = {0},         \
    .fd_array_init = {}                                                                             \
  }

extern struct files_table init_files;
// The "nr_open" setting: no vector holds this many descriptors or more.
extern unsigned int sysctl_nr_open;

// ---- descriptor references of the light lookups ----------------------------------------------

// The file pointer with two flag bits; a word below 4 holds no file.
struct fd_ref {
  unsigned long word;
};
#define FDREF_PUT 0x1ul         // a reference was taken: fput it
#define FDREF_POS_UNLOCK 0x2ul  // f_pos_lock was taken: release it
static inline struct file *fd_file(struct fd_ref f) { return (struct file *)(f.word & ~3ul); }
void fput(struct file *file);
static inline void fdput(struct fd_ref f) {
  if (f.word & FDREF_PUT) fput(fd_file(f));
}
// Releases the position lock fdget_pos_lock took.
void fdput_pos_unlock(struct file *file);
static inline void fdput_pos(struct fd_ref f) {
  if (f.word & FDREF_POS_UNLOCK) fdput_pos_unlock(fd_file(f));
  fdput(f);
}

// ---- allocation and installation --------------------------------------------------------------

// The lowest free descriptor below the open-file limit (the caller's
// limit): reserved, close-on-exec as O_CLOEXEC in flags says; -EMFILE or -ENOMEM.
int get_unused_fd_flags(unsigned int flags);
int fd_alloc_below_limit(unsigned int flags, unsigned long limit);
// Fills a reserved slot with the file, consuming the caller's reference.
void fd_install(unsigned int fd, struct file *file);
// Gives back a reserved descriptor that was never filled.
void put_unused_fd(unsigned int fd);

// ---- lookup ---------------------------------------------------------------------------------

// The descriptor's file with one (n) reference(s), or null; fget passes
// over path-only files, fget_raw does not.
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_refs(unsigned int fd, unsigned int refs);
// fget_raw on another task's table (null when it has none).
struct file *fget_from_task(struct task_struct *task, unsigned int fd);
// The open file with the lowest descriptor at or above *fd (stored there) with a reference, or null.
struct file *files_table_next_file(struct files_table *files, unsigned int *fd);
// Light lookups: without a reference when no other task can close the
// file (a table with one reference).  __fdget passes over path-only files,
// fdget_raw_light does not; fdget_pos_lock also takes f_pos_lock for a
// shared file with FM_ATOMIC_POS.
struct fd_ref __fdget(unsigned int fd);
struct fd_ref fdget_raw_light(unsigned int fd);
struct fd_ref fdget_pos_lock(unsigned int fd);
// Calls fn(arg, file, fd) for every filled slot from `first` up: 0, or the
// first result that is not 0.  A null table gives 0.
int iterate_fd(struct files_table *files, unsigned int first, int (*fn)(const void *arg, struct file *file, unsigned int fd),
               const void *arg);
void fd_set_close_on_exec(unsigned int fd, bool on);
bool fd_get_close_on_exec(unsigned int fd);

// ---- closing and replacing --------------------------------------------------------------------

// Closes a descriptor of a table: filp_close's result, or -EBADF.
int __close_fd(struct files_table *files, unsigned int fd);
// Takes the file out of its slot without closing it, freeing the
// descriptor: 0 with an extra reference in *file, or -ENOENT.
int fd_take_file(unsigned int fd, struct file **file);
// A null file closes the descriptor; else the file goes into it as by dup2
// (the descriptor must lie below the open-file limit: -EBADF).
int fd_replace(unsigned int fd, struct file *file, unsigned int flags);
// Installs a file received from another process at a new descriptor (fd
// < 0) or at fd, writing the descriptor to *ufd when given.
int fd_receive_install(int fd, struct file *file, int __user *ufd, unsigned int flags);
// The lowest free descriptor at or above `lowest` for the file (fcntl's
// duplicate-from): -EINVAL when lowest is at or above the limit.
int fd_dup_from(unsigned int lowest, struct file *file, unsigned int flags);
// The close-range call: descriptors first .. last; flag CLOSE_RANGE_UNSHARE
// first gives the caller a table of its own.
#define CLOSE_RANGE_UNSHARE 0x2u
int fd_close_range(unsigned int first, unsigned int last, unsigned int flags);

// ---- the life of a table ----------------------------------------------------------------------

// A copy of `old` holding references on its files, at most max_fds of
// them (fork, unshare): the new table, or null with *error set.
struct files_table *files_table_copy(struct files_table *old, unsigned int max_fds, int *error);
// With CLONE_SHARE_FILES (0x400) in flags and a shared current table: a
// private copy in *out (else null there); 0 or the copy's error.
int files_table_unshare_copy(u64 flags, unsigned int max_fds, struct files_table **out);
// Gives the current task a private copy of a shared table; the displaced
// table (or null) goes to *displaced for the caller to drop.
int files_table_unshare_current(struct files_table **displaced);
// The task's table with one more reference, or null; dropping one (the
// last closes every file and frees the table).
struct files_table *files_table_get_ref(struct task_struct *task);
void files_table_put_ref(struct files_table *files);
// Makes the table the current task's and drops the old one.
void files_table_replace_current(struct files_table *files);
// Detaches the table from an exiting task and drops its reference.
void files_table_detach_task(struct task_struct *task);
// Closes every descriptor marked close-on-exec.
void fd_close_on_exec_all(struct files_table *files);
