// Descriptor tables: lowest-free allocation under the open-file limit,
// growth of the descriptor vector, installation, lookups with and without
// references, closing, duplication, copying at fork, close-on-exec,
// release, and files received from other processes.
//
// One processor without forced preemption: table updates never sleep
// between reading and writing the bitmaps, so the table has no lock; only
// growth sleeps, serialised by `resizing`.  Lookups read the vector and
// the slot without locks and take a file reference only while the count
// is not zero; replaced vectors and released files are freed after a
// grace period.
#include "nolvo/fdtable.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/syscall.h"
#include "file_neighbours.h"
#include "nolvo/filelock.h"
#include "net/socket.h"

extern struct kmem_cache *files_cachep;

unsigned int sysctl_nr_open = 1024 * 1024;

// The index clamped to the vector, without a branch the processor could
// mispredict past the array.
static inline unsigned int fd_index(unsigned int fd, const struct fd_vector *fdv) {
  return fd & (unsigned int)syscall_index_mask(fd, fdv->max_fds);
}

// ---- vectors -------------------------------------------------------------------------

// Bytes of the full-words bitmap of a vector for nr descriptors: one bit
// per 32 descriptors, in whole words.
static inline unsigned int full_words_bytes(unsigned int nr) {
  return (unsigned int)BITS_TO_LONGS(nr / BITS_PER_LONG) * sizeof(long);
}

static void fd_vector_free(struct fd_vector *fdv) {
  kvfree(fdv->fd);
  kvfree(fdv->open_fds);
  kfree(fdv);
}

static void fd_vector_free_rcu(struct rcu_entry *rcu) { fd_vector_free(container_of(rcu, struct fd_vector, rcu)); }

// A vector that holds descriptor nr: 256 times a power of two slots, cut to nr_open.
static struct fd_vector *fd_vector_alloc(unsigned int nr) {
  unsigned int cap = 256u << get_count_order(nr / 256 + 1);
  unsigned int nr_open = READ_ONCE(sysctl_nr_open);
  if (cap > nr_open) cap = ((nr_open - 1) | 31) + 1;
  struct fd_vector *fdv = (struct fd_vector *)kmalloc(sizeof(*fdv), GFP_KERNEL_ACCOUNT);
  if (!fdv) return nullptr;
  if (cap >= 1u << 30) goto fail;
  fdv->max_fds = cap;
  fdv->fd = (struct file **)kvmalloc(cap * sizeof(struct file *), GFP_KERNEL_ACCOUNT);
  if (!fdv->fd) goto fail;
  {
    size_t bytes = max((size_t)(2 * cap / BITS_PER_BYTE + full_words_bytes(cap)), (size_t)64);
    char *data = (char *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT);
    if (!data) {
      kvfree(fdv->fd);
      goto fail;
    }
    fdv->open_fds = (unsigned long *)data;
    fdv->close_on_exec = (unsigned long *)(data + cap / BITS_PER_BYTE);
    fdv->full_words = (unsigned long *)(data + 2 * cap / BITS_PER_BYTE);
  }
  return fdv;
fail:
  kfree(fdv);
  return nullptr;
}

static inline void fd_mark_open(struct fd_vector *fdv, unsigned int fd) {
  __set_bit(fd, fdv->open_fds);
  unsigned int word = fd / BITS_PER_LONG;
  if (!~fdv->open_fds[word]) __set_bit(word, fdv->full_words);
}

static inline void fd_mark_free(struct fd_vector *fdv, unsigned int fd) {
  __clear_bit(fd, fdv->open_fds);
  __clear_bit(fd / BITS_PER_LONG, fdv->full_words);
}

// The bitmaps of the first `count` descriptors (a multiple of 32) of ov
// into nv, the rest cleared; the full words follow the copied words.
static void fd_bitmaps_copy(struct fd_vector *nv, const struct fd_vector *ov, unsigned int count) {
  unsigned int cpy = count / BITS_PER_BYTE, set = (nv->max_fds - count) / BITS_PER_BYTE;
  memcpy(nv->open_fds, ov->open_fds, cpy);
  memset((char *)nv->open_fds + cpy, 0, set);
  memcpy(nv->close_on_exec, ov->close_on_exec, cpy);
  memset((char *)nv->close_on_exec + cpy, 0, set);
  memset(nv->full_words, 0, full_words_bytes(nv->max_fds));
  for (unsigned int w = 0; w < count / BITS_PER_LONG; w++)
    if (!~nv->open_fds[w]) __set_bit(w, nv->full_words);
}

static void fd_vector_copy(struct fd_vector *nv, const struct fd_vector *ov) {
  size_t cpy = ov->max_fds * sizeof(struct file *), set = (nv->max_fds - ov->max_fds) * sizeof(struct file *);
  memcpy(nv->fd, ov->fd, cpy);
  memset((char *)nv->fd + cpy, 0, set);
  fd_bitmaps_copy(nv, ov, ov->max_fds);
}

// ---- growth ---------------------------------------------------------------------------

// Replaces the vector with one that holds nr: 1, or an error.
static int fd_vector_grow(struct files_table *files, unsigned int nr) {
  struct fd_vector *nv = fd_vector_alloc(nr);
  // Lock-free installers that saw the old vector have finished with it.
  if (refcount_read(&files->count) > 1) synchronize_rcu();
  if (!nv) return -ENOMEM;
  if (unlikely(nr >= nv->max_fds)) {  // nr_open shrank meanwhile
    fd_vector_free(nv);
    return -EMFILE;
  }
  struct fd_vector *cur = files->fdv;
  fd_vector_copy(nv, cur);
  rcu_assign_pointer(files->fdv, nv);
  if (cur != &files->fdv_embedded) call_rcu(&cur->rcu, fd_vector_free_rcu);
  return 1;
}

// Makes the table hold descriptor nr: 0 when it did already, 1 when it
// grew (or the caller waited for another growth), or an error.
static int files_table_expand(struct files_table *files, unsigned int nr) {
  int expanded = 0;
  for (;;) {
    if (nr < files->fdv->max_fds) return expanded;
    if (nr >= READ_ONCE(sysctl_nr_open)) return -EMFILE;
    if (!files->resizing) break;
    wait_event(files->resize_wait, !files->resizing);
    expanded = 1;
  }
  files->resizing = true;
  expanded = fd_vector_grow(files, nr);
  files->resizing = false;
  wake_up_all(&files->resize_wait);
  return expanded;
}

// ---- allocation -------------------------------------------------------------------------

// The first free descriptor at or after start: one scan of the full
// words, then one word of open_fds; max_fds when none is free.
static unsigned int fd_find_next_free(const struct fd_vector *fdv, unsigned int start) {
  unsigned int cap = fdv->max_fds;
  unsigned int word = (unsigned int)find_next_zero_bit(fdv->full_words, cap / BITS_PER_LONG, start / BITS_PER_LONG);
  unsigned int first = word * BITS_PER_LONG;
  if (first >= cap) return cap;
  return (unsigned int)find_next_zero_bit(fdv->open_fds, cap, max(start, first));
}

static int fd_alloc_range(struct files_table *files, unsigned int start, unsigned long end, unsigned int flags) {
  unsigned int fd;
  for (;;) {
    struct fd_vector *fdv = files->fdv;
    fd = max(start, files->next_fd);
    if (fd < fdv->max_fds) fd = fd_find_next_free(fdv, fd);
    if (fd >= end) return -EMFILE;
    int err = files_table_expand(files, fd);
    if (err < 0) return err;
    if (!err) break;
  }
  struct fd_vector *fdv = files->fdv;
  if (start <= files->next_fd) files->next_fd = fd + 1;
  fd_mark_open(fdv, fd);
  if (flags & O_CLOEXEC)
    __set_bit(fd, fdv->close_on_exec);
  else
    __clear_bit(fd, fdv->close_on_exec);
  if (unlikely(fdv->fd[fd])) {
    pr_warn("alloc_fd: slot %d not NULL!\n", fd);
    rcu_assign_pointer(fdv->fd[fd], nullptr);
  }
  return (int)fd;
}

int fd_alloc_below_limit(unsigned int flags, unsigned long limit) {
  return fd_alloc_range(current_task->files, 0, limit, flags);
}

int get_unused_fd_flags(unsigned int flags) { return fd_alloc_below_limit(flags, current_rlimit(RLIMIT_NOFILE)); }

static void fd_release(struct files_table *files, unsigned int fd) {
  fd_mark_free(files->fdv, fd);
  if (fd < files->next_fd) files->next_fd = fd;
}

void put_unused_fd(unsigned int fd) { fd_release(current_task->files, fd); }

void fd_install(unsigned int fd, struct file *file) {
  struct fd_vector *fdv = current_task->files->fdv;
  BUG_ON(fdv->fd[fd] != nullptr);
  rcu_assign_pointer(fdv->fd[fd], file);
}

// ---- lookup -----------------------------------------------------------------------------

// The slot's file without a reference (the caller keeps the table still).
static struct file *fd_lookup_plain(struct files_table *files, unsigned int fd) {
  struct fd_vector *fdv = rcu_dereference_raw(files->fdv);
  if (fd >= fdv->max_fds) return nullptr;
  return rcu_dereference_raw(fdv->fd[fd_index(fd, fdv)]);
}

// The slot's file with `refs` references unless it has a mode bit of
// `excluded`; the lookup starts again when the file was being released or
// the vector or slot changed meanwhile.
static struct file *files_lookup_get(struct files_table *files, unsigned int fd, unsigned int excluded,
                                     unsigned int refs) {
  for (;;) {
    struct fd_vector *fdv = rcu_dereference_raw(files->fdv);
    if (fd >= fdv->max_fds) return nullptr;
    unsigned int idx = fd_index(fd, fdv);
    struct file *file = rcu_dereference_raw(fdv->fd[idx]);
    if (!file || (file->f_mode & excluded)) return nullptr;
    if (!atomic_add_unless(&file->f_count, (int)refs, 0)) continue;
    if (unlikely(fdv != READ_ONCE(files->fdv) || file != READ_ONCE(fdv->fd[idx]))) {
      file_put_refs(file, refs);
      continue;
    }
    return file;
  }
}

struct file *fget(unsigned int fd) { return files_lookup_get(current_task->files, fd, FM_PATH, 1); }
struct file *fget_raw(unsigned int fd) { return files_lookup_get(current_task->files, fd, 0, 1); }
struct file *fget_refs(unsigned int fd, unsigned int refs) {
  return files_lookup_get(current_task->files, fd, FM_PATH, refs);
}

struct file *files_table_next_file(struct files_table *files, unsigned int *fd) {
  rcu_read_lock();
  for (unsigned int n = *fd; n < READ_ONCE(rcu_dereference_raw(files->fdv)->max_fds); n++) {
    struct file *file = files_lookup_get(files, n, 0, 1);
    if (file) {
      rcu_read_unlock();
      *fd = n;
      return file;
    }
  }
  rcu_read_unlock();
  return nullptr;
}

struct file *fget_from_task(struct task_struct *task, unsigned int fd) {
  struct files_table *files = READ_ONCE(task->files);
  return files ? files_lookup_get(files, fd, 0, 1) : nullptr;
}

static struct fd_ref fd_light_lookup(unsigned int fd, unsigned int excluded) {
  struct files_table *files = current_task->files;
  // A table nobody else holds: nobody can close the file meanwhile.
  if (refcount_read(&files->count) == 1) {
    struct file *file = fd_lookup_plain(files, fd);
    if (!file || unlikely(file->f_mode & excluded)) return {0};
    return {(unsigned long)file};
  }
  struct file *file = files_lookup_get(files, fd, excluded, 1);
  return {file ? (unsigned long)file | FDREF_PUT : 0};
}

struct fd_ref __fdget(unsigned int fd) { return fd_light_lookup(fd, FM_PATH); }
struct fd_ref fdget_raw_light(unsigned int fd) { return fd_light_lookup(fd, 0); }

struct fd_ref fdget_pos_lock(unsigned int fd) {
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (file && (file->f_mode & FM_ATOMIC_POS) && atomic_read(&file->f_count) > 1) {
    f.word |= FDREF_POS_UNLOCK;
    mutex_lock(&file->f_pos_lock);
  }
  return f;
}

void fdput_pos_unlock(struct file *file) { mutex_unlock(&file->f_pos_lock); }

int iterate_fd(struct files_table *files, unsigned int first,
               int (*fn)(const void *arg, struct file *file, unsigned int fd), const void *arg) {
  if (!files) return 0;
  for (unsigned int n = first; n < files->fdv->max_fds; n++) {
    struct file *file = files->fdv->fd[n];
    if (!file) continue;
    int res = fn(arg, file, n);
    if (res) return res;
  }
  return 0;
}

void fd_set_close_on_exec(unsigned int fd, bool on) {
  struct fd_vector *fdv = current_task->files->fdv;
  if (fd >= fdv->max_fds) return;
  if (on)
    __set_bit(fd, fdv->close_on_exec);
  else
    __clear_bit(fd, fdv->close_on_exec);
}

bool fd_get_close_on_exec(unsigned int fd) {
  struct fd_vector *fdv = current_task->files->fdv;
  return fd < fdv->max_fds && test_bit(fd, fdv->close_on_exec);
}

// ---- closing and replacing ----------------------------------------------------------------

int filp_close(struct file *file, fl_owner_t owner) {
  if (!atomic_read(&file->f_count)) {
    pr_err("VFS: Close: file count is 0\n");
    return 0;
  }
  int ret = file->f_op->flush ? file->f_op->flush(file, owner) : 0;
  if (likely(!(file->f_mode & FM_PATH))) {
    dnotify_flush(file, owner);
    locks_remove_posix(file, owner);
  }
  fput(file);
  return ret;
}

// Empties the slot and frees the descriptor: the file that was there (with
// the table's reference), or null.
static struct file *fd_pick(struct files_table *files, unsigned int fd) {
  struct fd_vector *fdv = files->fdv;
  if (fd >= fdv->max_fds) return nullptr;
  fd = fd_index(fd, fdv);
  struct file *file = fdv->fd[fd];
  if (file) {
    rcu_assign_pointer(fdv->fd[fd], nullptr);
    fd_release(files, fd);
  }
  return file;
}

int __close_fd(struct files_table *files, unsigned int fd) {
  struct file *file = fd_pick(files, fd);
  return file ? filp_close(file, files) : -EBADF;
}

int fd_take_file(unsigned int fd, struct file **res) {
  struct file *file = fd_pick(current_task->files, fd);
  if (!file) return -ENOENT;
  *res = get_file(file);
  return 0;
}

// Puts the file into descriptor fd (within the vector) as dup2 does.
static int fd_dup_into(struct files_table *files, struct file *file, unsigned int fd, unsigned int flags) {
  struct fd_vector *fdv = files->fdv;
  struct file *old = fdv->fd[fd];
  // Reserved by an open still in progress.
  if (!old && test_bit(fd, fdv->open_fds)) return -EBUSY;
  get_file(file);
  rcu_assign_pointer(fdv->fd[fd], file);
  fd_mark_open(fdv, fd);
  if (flags & O_CLOEXEC)
    __set_bit(fd, fdv->close_on_exec);
  else
    __clear_bit(fd, fdv->close_on_exec);
  if (old) filp_close(old, files);
  return (int)fd;
}

int fd_replace(unsigned int fd, struct file *file, unsigned int flags) {
  struct files_table *files = current_task->files;
  if (!file) return __close_fd(files, fd);
  if (fd >= current_rlimit(RLIMIT_NOFILE)) return -EBADF;
  int err = files_table_expand(files, fd);
  if (err < 0) return err;
  return fd_dup_into(files, file, fd, flags);
}

int fd_receive_install(int fd, struct file *file, int __user *ufd, unsigned int flags) {
  int new_fd = fd;
  if (fd < 0) {
    new_fd = get_unused_fd_flags(flags);
    if (new_fd < 0) return new_fd;
  }
  if (ufd && _copy_to_user(ufd, &new_fd, sizeof(new_fd))) {
    if (fd < 0) put_unused_fd((unsigned int)new_fd);
    return -EFAULT;
  }
  if (fd < 0) {
    fd_install((unsigned int)new_fd, get_file(file));
  } else {
    int err = fd_replace((unsigned int)new_fd, file, flags);
    if (err < 0) return err;
  }
  sock_update_owner_data(file);
  return new_fd;
}

int fd_dup_from(unsigned int lowest, struct file *file, unsigned int flags) {
  unsigned long limit = current_rlimit(RLIMIT_NOFILE);
  if (lowest >= limit) return -EINVAL;
  int fd = fd_alloc_range(current_task->files, lowest, limit, flags);
  if (fd >= 0) fd_install((unsigned int)fd, get_file(file));
  return fd;
}

int fd_close_range(unsigned int first, unsigned int last, unsigned int flags) {
  struct task_struct *me = current_task;
  struct files_table *cur = me->files, *old = nullptr;
  if (flags & ~CLOSE_RANGE_UNSHARE) return -EINVAL;
  if (first > last) return -EINVAL;
  if ((flags & CLOSE_RANGE_UNSHARE) && refcount_read(&cur->count) > 1) {
    // Everything from `first` up is closed anyway when the range reaches the end.
    unsigned int copy_max = last >= cur->fdv->max_fds - 1 ? first : NR_OPEN_MAX;
    int err = 0;
    struct files_table *copy = files_table_copy(cur, copy_max, &err);
    if (!copy) return err;
    old = cur;
    cur = copy;
  }
  last = min(last, cur->fdv->max_fds - 1);
  for (unsigned int fd = first; fd <= last; fd++) {
    struct file *file = fd_pick(cur, fd);
    if (!file) continue;
    filp_close(file, cur);
    _cond_resched();
  }
  if (old) {
    me->files = cur;
    files_table_put_ref(old);
  }
  return 0;
}

// ---- the life of a table -----------------------------------------------------------------

// The descriptors a copy takes: up to the last word with an allocated
// descriptor, at most max (at least 32), in whole words; 32 for an empty table.
static unsigned int fd_copy_count(const struct fd_vector *fdv, unsigned int limit) {
  unsigned int words = fdv->max_fds / BITS_PER_LONG;
  while (words && !fdv->open_fds[words - 1]) words--;
  if (!words) return NR_OPEN_DEFAULT;
  limit = max(limit, (unsigned int)NR_OPEN_DEFAULT);
  return ALIGN_UP(min(words * BITS_PER_LONG, limit), (unsigned int)BITS_PER_LONG);
}

struct files_table *files_table_copy(struct files_table *old, unsigned int max_fds, int *error) {
  struct files_table *newf = (struct files_table *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
  if (!newf) {
    *error = -ENOMEM;
    return nullptr;
  }
  refcount_set(&newf->count, 1);
  newf->resizing = false;
  __init_waitqueue_head(&newf->resize_wait, "&newf->resize_wait", nullptr);
  newf->next_fd = 0;
  struct fd_vector *nv = &newf->fdv_embedded;
  nv->max_fds = NR_OPEN_DEFAULT;
  nv->fd = &newf->fd_array_init[0];
  nv->close_on_exec = newf->close_on_exec_init;
  nv->open_fds = newf->open_fds_init;
  nv->full_words = newf->full_words_init;

  struct fd_vector *ov = old->fdv;
  unsigned int count = fd_copy_count(ov, max_fds);
  // Growing the copy sleeps; the old table may grow meanwhile.
  while (unlikely(count > nv->max_fds)) {
    if (nv != &newf->fdv_embedded) fd_vector_free(nv);
    nv = fd_vector_alloc(count - 1);
    if (!nv) {
      *error = -ENOMEM;
      goto fail;
    }
    if (unlikely(nv->max_fds < count)) {
      fd_vector_free(nv);
      *error = -EMFILE;
      goto fail;
    }
    ov = old->fdv;
    count = fd_copy_count(ov, max_fds);
  }

  fd_bitmaps_copy(nv, ov, count);
  for (unsigned int i = 0; i < count; i++) {
    struct file *f = ov->fd[i];
    if (f)
      get_file(f);
    else
      fd_mark_free(nv, i);  // reserved by an open in progress in a sibling thread
    nv->fd[i] = f;
  }
  memset(nv->fd + count, 0, (nv->max_fds - count) * sizeof(struct file *));
  newf->fdv = nv;
  return newf;
fail:
  kmem_cache_free(files_cachep, newf);
  return nullptr;
}

struct files_table *files_table_get_ref(struct task_struct *task) {
  struct files_table *files = READ_ONCE(task->files);
  if (files) refcount_inc(&files->count);
  return files;
}

// Closes every file of a table nobody else holds.
static void files_table_close_all(struct files_table *files) {
  struct fd_vector *fdv = files->fdv;
  for (unsigned int w = 0; w * BITS_PER_LONG < fdv->max_fds; w++) {
    unsigned int fd = w * BITS_PER_LONG;
    for (unsigned long set = fdv->open_fds[w]; set; set >>= 1, fd++) {
      if (!(set & 1)) continue;
      struct file *file = xchg(&fdv->fd[fd], nullptr);
      if (!file) continue;
      filp_close(file, files);
      _cond_resched();
    }
  }
}

void files_table_put_ref(struct files_table *files) {
  if (!refcount_dec_and_test(&files->count)) return;
  files_table_close_all(files);
  if (files->fdv != &files->fdv_embedded) fd_vector_free(files->fdv);
  if (files != &init_files) kmem_cache_free(files_cachep, files);
}

void files_table_replace_current(struct files_table *files) {
  struct files_table *old = current_task->files;
  current_task->files = files;
  if (old) files_table_put_ref(old);
}

void files_table_detach_task(struct task_struct *task) {
  struct files_table *files = task->files;
  if (!files) return;
  task->files = nullptr;
  files_table_put_ref(files);
}

void fd_close_on_exec_all(struct files_table *files) {
  for (unsigned int w = 0; w * BITS_PER_LONG < files->fdv->max_fds; w++) {
    unsigned long set = files->fdv->close_on_exec[w];
    if (!set) continue;
    files->fdv->close_on_exec[w] = 0;
    for (unsigned int fd = w * BITS_PER_LONG; set; set >>= 1, fd++) {
      if (!(set & 1)) continue;
      struct file *file = fd_pick(files, fd);
      if (!file) continue;
      filp_close(file, files);
      _cond_resched();
    }
  }
}

// ---- the descriptor calls ------------------------------------------------------------------

static int fd_dup3(unsigned int oldfd, unsigned int newfd, unsigned int flags) {
  struct files_table *files = current_task->files;
  if (flags & ~O_CLOEXEC) return -EINVAL;
  if (unlikely(oldfd == newfd)) return -EINVAL;
  if (newfd >= current_rlimit(RLIMIT_NOFILE)) return -EBADF;
  int err = files_table_expand(files, newfd);
  struct file *file = fd_lookup_plain(files, oldfd);
  if (unlikely(!file)) return -EBADF;
  if (unlikely(err < 0)) return err == -EMFILE ? -EBADF : err;
  return fd_dup_into(files, file, newfd, flags);
}

extern "C" long sys_dup(struct saved_regs *regs) {
  struct file *file = fget_raw((unsigned int)regs->bx);
  if (!file) return -EBADF;
  int fd = get_unused_fd_flags(0);
  if (fd >= 0)
    fd_install((unsigned int)fd, file);
  else
    fput(file);
  return fd;
}

extern "C" long sys_dup2(struct saved_regs *regs) {
  unsigned int oldfd = (unsigned int)regs->bx, newfd = (unsigned int)regs->cx;
  if (oldfd == newfd) return fd_lookup_plain(current_task->files, oldfd) ? (long)newfd : -EBADF;
  return fd_dup3(oldfd, newfd, 0);
}

extern "C" long sys_dup3(struct saved_regs *regs) {
  return fd_dup3((unsigned int)regs->bx, (unsigned int)regs->cx, (unsigned int)regs->dx);
}

extern "C" long sys_close_range(struct saved_regs *regs) {
  return fd_close_range((unsigned int)regs->bx, (unsigned int)regs->cx, (unsigned int)regs->dx);
}
