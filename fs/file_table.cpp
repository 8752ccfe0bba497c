// Open files: the "filp" records under the system-wide limit, their
// reference counts and the final release, which never runs in the caller
// of the last fput: it is queued as task work before the task's next
// return to user mode, or on a delayed list emptied by a work item.
#include "nolvo/file.h"
#include "nolvo/atomic64.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/string.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "nolvo/vmstat.h"
#include "nolvo/workqueue.h"
#include "nolvo/mmzone.h"
#include "nolvo/sched/task.h"
#include "file_neighbours.h"
#include "nolvo/eventpoll.h"
#include "nolvo/filelock.h"

// Hands out records for open files and takes them apart again when the last reference goes. The
// allocators share file_record_alloc; file_alloc_on_path then binds a record to a path and sets
// FM_OPENED, which tells file_final_release that there is open state to undo. Task work, the
// delayed list and __fput_sync are three routes into that one release, which ends by handing the
// record to RCU. files_setup must run before the first allocation, because it creates the cache.
struct module;
void module_put(struct module *mod);

const struct file_ops empty_file_ops = {};

static struct kmem_cache *filp_cachep;
// Raised in file_alloc_empty and lowered in file_final_release, so records still waiting for their
// release count against the limit.
static atomic64_t nr_files = ATOMIC64_INIT(0);

struct files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};

unsigned long get_max_files(void) { return files_stat.max_files; }

s64 get_nr_files(void) { return atomic64_read(&nr_files); }

// ---- allocation ---------------------------------------------------------------------

static struct file *file_record_alloc(unsigned int flags, const struct cred *cred) {
  struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
  if (unlikely(!f)) return (struct file *)ERR_PTR(-ENOMEM);
  f->f_cred = cred_get(cred);
  atomic_set(&f->f_count, 1);
  __mutex_init(&f->f_pos_lock, "&f->f_pos_lock", nullptr);
  // The mode step below adds 1 to turn the access mode into read and write bits: 0 gives 1, 1
  // gives 2, 2 gives 3, while 3 wraps to 0, neither read nor write.
  f->f_flags = flags;
  // Access mode 0, 1, 2: read, write, read and write.
  f->f_mode = ((flags + 1) & O_ACCMODE) | (flags & O_NO_NOTIFY);
  INIT_LIST_HEAD(&f->f_ep_links);
  INIT_LIST_HEAD(&f->f_tfile_llink);
  return f;
}

// Returns an ERR_PTR on failure, not null. With a limit of 8192, a count of 8191 still passes; at
// 8192 only a caller with CAP_SYS_ADMIN gets a record.
struct file *file_alloc_empty(unsigned int flags, const struct cred *cred) {
  static s64 highest_reported;
  unsigned long max = get_max_files();
  if (get_nr_files() >= (s64)max && !capable(CAP_SYS_ADMIN)) {
    // One processor keeps one exact count: the recheck reads it again.
    s64 nr = get_nr_files();
    if (nr >= (s64)max) {
      // Logs only a new peak: repeated refusals at 8192 print one line, and the next line needs a
      // count of 8193 or more.
      if (nr > highest_reported) {
        pr_info("VFS: file-max limit %lu reached\n", max);
        highest_reported = nr;
      }
      return (struct file *)ERR_PTR(-ENFILE);
    }
  }
  struct file *f = file_record_alloc(flags, cred);
  if (!IS_ERR(f)) atomic64_inc(&nr_files);
  return f;
}

// Skips the limit as well as the count; FM_NO_ACCOUNT makes the release skip the matching
// decrement.
struct file *file_alloc_uncounted(unsigned int flags, const struct cred *cred) {
  struct file *f = file_record_alloc(flags, cred);
  if (!IS_ERR(f)) f->f_mode |= FM_NO_ACCOUNT;
  return f;
}

// Takes no references of its own: on success the file owns the caller's dentry and mount
// references and the release drops them, on error the caller keeps them.
struct file *file_alloc_on_path(const struct path *path, unsigned int flags, const struct file_ops *fop) {
  struct file *file = file_alloc_empty(flags, current_cred());
  if (IS_ERR(file)) return file;
  struct inode *inode = path->dentry->d_inode;
  file->f_path = *path;
  file->f_inode = inode;
  file->f_mapping = inode->i_mapping;
  // Sampled at open so that a writeback error already reported earlier is not reported again
  // through this file.
  if (file->f_mapping) file->f_wb_err = errseq_sample(&file->f_mapping->wb_error_seq);
  if (inode->i_sb) file->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);
  if ((file->f_mode & FM_READ) && (fop->read || fop->read_iter)) file->f_mode |= FM_CAN_READ;
  if ((file->f_mode & FM_WRITE) && (fop->write || fop->write_iter)) file->f_mode |= FM_CAN_WRITE;
  file->f_mode |= FM_OPENED;
  file->f_op = fop;
  // The release repeats this read-only test on f_mode, so the read and write bits must not change
  // while the file is open, or i_readcount goes wrong.
  if ((file->f_mode & (FM_READ | FM_WRITE)) == FM_READ) atomic_inc(&inode->i_readcount);
  return file;
}

// Pseudo files name their dentries on demand.
static const struct dentry_ops pseudo_dentry_ops = {.dynamic_name = d_name_deleted_simple};

// The caller's inode reference passes to the file on success only; after either failure the caller
// still holds it.
struct file *alloc_file_pseudo(struct inode *inode, struct mount *mnt, const char *name, unsigned int flags,
                               const struct file_ops *fop) {
  struct hashed_name this_name = HASHED_NAME_INIT(name, (u32)strlen(name));
  struct path path;
  path.dentry = dentry_alloc_unhashed_norcu(mnt->mnt_sb, &this_name);
  if (!path.dentry) return (struct file *)ERR_PTR(-ENOMEM);
  if (!mnt->mnt_sb->s_default_dentry_ops) d_set_d_op(path.dentry, &pseudo_dentry_ops);
  path.mnt = mntget(mnt);
  d_instantiate(path.dentry, inode);
  struct file *file = file_alloc_on_path(&path, flags, fop);
  if (IS_ERR(file)) {
    // The caller still owns its inode reference: the dentry's goes with it.
    ihold(inode);
    path_put(&path);
  }
  return file;
}

struct file *file_alloc_clone(struct file *base, unsigned int flags, const struct file_ops *fop) {
  struct file *f = file_alloc_on_path(&base->f_path, flags, fop);
  if (!IS_ERR(f)) {
    // Taken only after success, since file_alloc_on_path stored base's path without references;
    // otherwise the release would drop those that base holds.
    path_get(&f->f_path);
    f->f_mapping = base->f_mapping;
  }
  return f;
}

// ---- the final release ----------------------------------------------------------------

static void file_free_rcu(struct rcu_entry *head) {
  struct file *f = container_of(head, struct file, f_deferred.rcu);
  cred_put(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

// A record without FM_OPENED skips the whole block, so its path is not put here; whoever failed to
// open it still has to drop any path references.
static void file_final_release(struct file *file) {
  struct dentry *dentry = file->f_path.dentry;
  struct mount *mnt = file->f_path.mnt;
  struct inode *inode = file->f_inode;
  unsigned int mode = file->f_mode;

  if (likely(mode & FM_OPENED)) {
    if (!(mode & FM_NO_NOTIFY)) fsnotify_hook_close(file);
    if (!list_empty(&file->f_ep_links)) epoll_forget_file(file);
    locks_release_file(file);
    if ((file->f_flags & O_ASYNC) && file->f_op->fasync) file->f_op->fasync(-1, file, 0);
    // Runs while the dentry and mount are still held; the inode is used further down too, so dput
    // has to come after those steps.
    if (file->f_op->release) file->f_op->release(inode, file);
    if (S_ISCHR(inode->i_mode) && inode->i_cdev && !(mode & FM_PATH)) cdev_unpin(inode->i_cdev);
    module_put(file->f_op->owner);
    put_pid(file->f_owner.pid);
    if ((mode & (FM_READ | FM_WRITE)) == FM_READ) {
      BUG_ON(atomic_read(&inode->i_readcount) <= 0);
      atomic_dec(&inode->i_readcount);
    }
    if (mode & FM_WRITER) {
      atomic_dec(&inode->i_writecount);
      mount_drop_write_nofreeze(mnt);
    }
    dput(dentry);
    if (mode & FM_NEED_UNMOUNT) mount_dissolve_on_fput(mnt);
    mntput(mnt);
  }
  // Outside the FM_OPENED block because file_alloc_empty counts a record before it is opened.
  if (!(mode & FM_NO_ACCOUNT)) atomic64_dec(&nr_files);
  call_rcu(&file->f_deferred.rcu, file_free_rcu);
}

static void file_release_work(struct task_work_item *work) {
  file_final_release(container_of(work, struct file, f_deferred.work));
}

// Records waiting for a release outside the context that dropped them.
static struct llist_head delayed_fput_list;
static struct delayed_work_item delayed_fput_work;

static void delayed_fput_run(void) {
  struct llist_node *node = llist_del_all(&delayed_fput_list);
  while (node) {
    // Read before the release, which passes the record to call_rcu; after that its link may no
    // longer be followed.
    struct llist_node *next = node->next;
    file_final_release(container_of(node, struct file, f_deferred.link));
    node = next;
  }
}

static void delayed_fput(struct work_item *work) { delayed_fput_run(); }

// Releases in the caller whatever is on the list now; entries a running work item has already
// detached are not waited for.
void flush_delayed_fput(void) { delayed_fput_run(); }

// The caller must own all `refs` references; only the call that brings the count to zero goes on.
void file_put_refs(struct file *file, unsigned int refs) {
  if (!atomic_sub_and_test((int)refs, &file->f_count)) return;
  struct task_struct *task = current_task;
  // An interrupt borrows an unrelated task, and a kernel thread does not return to user mode, so
  // neither can rely on task work.
  if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
    file->f_deferred.work.func = file_release_work;
    if (!task_work_queue(task, &file->f_deferred.work, TASK_WORK_NOTIFY_RESUME)) return;
    // The task no longer takes work (it is exiting): the delayed list.
  }
  // llist_add reports whether the list was empty, so only the first entry schedules the work;
  // later ones are picked up by the same run.
  if (llist_add(&file->f_deferred.link, &delayed_fput_list)) schedule_delayed_work(&delayed_fput_work, 1);
}

void fput(struct file *file) { file_put_refs(file, 1); }

// Releases before returning, for kernel threads that need the file gone at once; the thread check
// applies only when the last reference is dropped.
void __fput_sync(struct file *file) {
  if (!atomic_dec_and_test(&file->f_count)) return;
  BUG_ON(!(current_task->flags & PF_KTHREAD));
  file_final_release(file);
}

// ---- open-slot helpers -----------------------------------------------------------------

int nonseekable_open(struct inode *inode, struct file *file) {
  file->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

int stream_open(struct inode *inode, struct file *file) {
  // Without FM_ATOMIC_POS, fdget_pos_lock does not take f_pos_lock, so a blocked read on a stream
  // does not hold up a write through the same file.
  file->f_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
  file->f_mode |= FM_STREAM;
  return 0;
}

// Without O_LARGEFILE a size of exactly MAX_NON_LFS still opens; one byte more fails.
int generic_file_open(struct inode *inode, struct file *file) {
  if (!(file->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

// ---- the "fs" sysctl entries -------------------------------------------------------------

// "file-nr" shows the count as it is now.
static int proc_nr_files(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  files_stat.nr_files = (unsigned long)get_nr_files();
  return proc_doulongvec_minmax(entry, write, buffer, lenp, ppos);
}

static unsigned long file_max_min = 0, file_max_max = 2147483647;
// Ints, as proc_dointvec_minmax expects, unlike the unsigned long bounds above. The floor of 32
// keeps the rounding in fd_vector_alloc away from zero: 32 stays 32, 33 becomes 64.
static int nr_open_min = 32, nr_open_max = (int)NR_OPEN_MAX;

// The "fs" entries of open files and descriptor tables, registered under /proc/sys/fs at boot (kernel/sysctl_tables.cpp).
struct sysctl_table fs_files_sysctls[] = {
    {.name = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444, .child = nullptr,
     .handler = proc_nr_files, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .child = nullptr, .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = &file_max_min,
     .extra2 = &file_max_max},
    {.name = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(sysctl_nr_open), .mode = 0644, .child = nullptr,
     .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &nr_open_min, .extra2 = &nr_open_max},
    {},
};

// ---- start-up ---------------------------------------------------------------------------

void __init files_setup(void) {
  filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                  nullptr);
  INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
  // 10 % of the memory not reserved, in KiB (4 KiB pages), and at least 8192.
  unsigned long total = totalram_pages();
  // One and a half times the pages in use, capped at total - 1 so that the subtraction below
  // cannot wrap.
  unsigned long reserve = min((total - nr_free_pages()) * 3 / 2, total - 1);
  // With 262144 pages, 242144 of them free, the reserve is 30000 and n is 232144 * 4 / 10 = 92857.
  // Below 20480 unreserved pages the initial 8192 stands.
  unsigned long n = (total - reserve) * 4 / 10;
  files_stat.max_files = max(n, files_stat.max_files);
}
