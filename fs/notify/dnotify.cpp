// Directory notification by signal: the directory-notification command of
// fcntl asks for the file's asynchronous signal when entries of an open
// directory change.  One system-wide group holds one watch per directory,
// each with a list of requests (one per requesting descriptor table and
// open file).
#include "nolvo/fsnotify_backend.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/panic.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/sysctl.h"

// Delivers a signal to the owner of an open directory when something in it changes. dnotify_fcntl
// records a request on the directory's watch, creating the watch if there is none; dnotify_deliver
// then matches incoming events against the requests and signals, and dnotify_flush withdraws a
// request and removes a watch left empty. The watch's mask is kept as the union of its requests'
// events, so it has to be recomputed after each change to the list. Both dnotify_fcntl and
// dnotify_flush edit that list under the group's mark_mutex. The caches and the group must exist
// before either is used.
struct fsnotify_group *dnotify_group;
// Zero makes dnotify_fcntl refuse every call, removals included; requests already recorded still
// deliver.
int dir_notify_enable = 1;

namespace {

// Request bits of the fcntl argument.
enum : unsigned long {
  DN_ACCESS = 0x1,
  DN_MODIFY = 0x2,
  DN_CREATE = 0x4,
  DN_DELETE = 0x8,
  DN_RENAME = 0x10,
  DN_ATTRIB = 0x20,
  DN_MULTISHOT = 0x80000000,
};

struct dnotify_struct {
  struct dnotify_struct *next;
  // Holds FSN_ bits, not the DN_ bits of the argument, together with FSN_MULTISHOT for a lasting
  // request.
  u32 mask;
  int fd;
  // Stored without taking a reference, so the request must be flushed before the file goes away.
  struct file *file;
  // Used with file as the key of a request: dnotify_fcntl keeps at most one for each pair.
  struct files_table *owner;
};

struct dnotify_mark {
  // Embedded, so that container_of can lead from the generic mark back to this watch.
  struct fsnotify_mark fsn_mark;
  struct dnotify_struct *requests;
};

struct kmem_cache *dnotify_struct_cache;
struct kmem_cache *dnotify_mark_cache;

u32 requests_mask(const struct dnotify_mark *dn) {
  u32 mask = 0;
  for (const struct dnotify_struct *ds = dn->requests; ds; ds = ds->next) mask |= ds->mask;
  // FSN_MULTISHOT describes how long a request lives and is no event, so it stays out of the
  // watch's mask.
  return mask & ~FSN_MULTISHOT;
}

// Recomputes the watch's mask; the inode's mask follows when it changed.
void recalc_mask(struct dnotify_mark *dn) {
  u32 mask = requests_mask(dn);
  if (mask == dn->fsn_mark.mask) return;
  dn->fsn_mark.mask = mask;
  // Without a connector the watch is tied to no object whose mask could follow.
  if (dn->fsn_mark.connector) fsnotify_object_mask_update(dn->fsn_mark.connector);
}

// Moves count as creation or deletion as seen from this directory: 0xc (create and delete) also
// asks for FSN_MOVED_TO and FSN_MOVED_FROM. FSN_ON_CHILD is set in every result, because the
// changes of interest happen to the entries.
u32 convert_arg(unsigned long arg) {
  u32 mask = FSN_ON_CHILD;
  if (arg & DN_MULTISHOT) mask |= FSN_MULTISHOT;
  if (arg & DN_ACCESS) mask |= FSN_ACCESS;
  if (arg & DN_MODIFY) mask |= FSN_MODIFY;
  if (arg & DN_CREATE) mask |= FSN_CREATE | FSN_MOVED_TO;
  if (arg & DN_DELETE) mask |= FSN_DELETE | FSN_MOVED_FROM;
  if (arg & DN_RENAME) mask |= FSN_SAME_DIR_RENAME;
  if (arg & DN_ATTRIB) mask |= FSN_ATTRIB;
  return mask;
}

int dnotify_deliver(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
                    const struct hashed_name *name, u32 cookie) {
  // An event reported without a parent directory matters only if it concerns a directory itself.
  if (!dir && !(mask & FSN_IS_DIR)) return 0;
  struct dnotify_mark *dn = container_of(mark, struct dnotify_mark, fsn_mark);
  // Each request carries FSN_ON_CHILD, so leaving it in would make every request match every child
  // event.
  u32 test = mask & ~FSN_ON_CHILD;
  struct dnotify_struct **prev = &dn->requests;
  bool changed = false;
  while (struct dnotify_struct *ds = *prev) {
    if (!(ds->mask & test)) {
      prev = &ds->next;
      continue;
    }
    send_sigio(&ds->file->f_owner, ds->fd, POLL_MSG);
    // A multishot request stays; any other is unlinked and freed after its first signal.
    if (ds->mask & FSN_MULTISHOT) {
      prev = &ds->next;
      continue;
    }
    *prev = ds->next;
    kmem_cache_free(dnotify_struct_cache, ds);
    changed = true;
  }
  // Dropping the spent requests' events stops further calls for them. The watch itself stays
  // attached, even with an empty list.
  if (changed) recalc_mask(dn);
  return 0;
}

void dnotify_free_mark(struct fsnotify_mark *mark) {
  struct dnotify_mark *dn = container_of(mark, struct dnotify_mark, fsn_mark);
  // Requests are not freed here, so the list has to be empty by now.
  WARN_ON_ONCE(dn->requests);
  kmem_cache_free(dnotify_mark_cache, dn);
}

const struct fsnotify_ops dnotify_ops = {
    .deliver_event = nullptr,
    .deliver_to_mark = dnotify_deliver,
    .free_group_data = nullptr,
    .mark_dying = nullptr,
    .free_event = nullptr,
    .free_mark = dnotify_free_mark,
};

bool fd_still_refers(unsigned int fd, struct file *file) {
  // Another thread may replace the descriptor table while it is read; RCU keeps the old one
  // readable. The bound is tested before the slot is indexed.
  rcu_read_lock();
  struct fd_vector *fdv = READ_ONCE(current_task->files->fdv);
  bool same = fd < fdv->max_fds && READ_ONCE(fdv->fd[fd]) == file;
  rcu_read_unlock();
  return same;
}

}  // namespace

// Removes the request of this owner and file, and does nothing for a non-directory or an unwatched
// directory.
void dnotify_flush(struct file *file, void *owner) {
  struct inode *inode = file_inode(file);
  if (!S_ISDIR(inode->i_mode)) return;
  struct fsnotify_mark *mark = fsnotify_find_mark(&inode->i_fsnotify_marks, dnotify_group);
  if (!mark) return;
  struct dnotify_mark *dn = container_of(mark, struct dnotify_mark, fsn_mark);
  bool free_mark = false;
  mutex_lock(&dnotify_group->mark_mutex);
  for (struct dnotify_struct **prev = &dn->requests; *prev; prev = &(*prev)->next) {
    struct dnotify_struct *ds = *prev;
    if (ds->owner == owner && ds->file == file) {
      *prev = ds->next;
      kmem_cache_free(dnotify_struct_cache, ds);
      // The pair is unique in the list, so the search can end here. It also has to, as *prev may
      // now be null and the loop step would follow it.
      break;
    }
  }
  recalc_mask(dn);
  if (!dn->requests) {
    // Detached under the mutex, so that a dnotify_fcntl call does not add a request to a watch on
    // its way out; the kill follows after unlocking.
    fsnotify_mark_detach(mark);
    free_mark = true;
  }
  mutex_unlock(&dnotify_group->mark_mutex);
  if (free_mark) fsnotify_mark_kill(mark);
  fsnotify_put_mark(mark);
}

long dnotify_fcntl(unsigned int fd, struct file *file, unsigned long arg) {
  if (!READ_ONCE(dir_notify_enable)) return -EINVAL;
  struct files_table *owner = current_task->files;
  // An argument without event bits is a removal, so 0x80000000 alone withdraws the request just as
  // 0 does.
  if (!(arg & ~DN_MULTISHOT)) {
    dnotify_flush(file, owner);
    return 0;
  }
  struct inode *inode = file_inode(file);
  if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
  u32 mask = convert_arg(arg);
  // Both objects are allocated before the mutex is taken, although only the search under it shows
  // which are needed; the surplus is released later.
  struct dnotify_struct *ds = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
  if (!ds) return -ENOMEM;
  struct dnotify_mark *new_dn = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
  if (!new_dn) {
    kmem_cache_free(dnotify_struct_cache, ds);
    return -ENOMEM;
  }
  fsnotify_init_mark(&new_dn->fsn_mark, dnotify_group);
  new_dn->fsn_mark.mask = mask & ~FSN_MULTISHOT;
  new_dn->requests = nullptr;
  long err = 0;
  struct fsnotify_mark *mark;
  struct dnotify_mark *dn;
  mutex_lock(&dnotify_group->mark_mutex);
  // Searching and adding under one hold of the mutex keeps two callers from each creating a watch
  // for the same directory.
  mark = fsnotify_find_mark(&inode->i_fsnotify_marks, dnotify_group);
  bool is_new = false;
  if (mark) {
    dn = container_of(mark, struct dnotify_mark, fsn_mark);
  } else {
    err = fsnotify_add_mark_held(&new_dn->fsn_mark, &inode->i_fsnotify_marks, FSN_OBJ_INODE, false, nullptr);
    if (err) {
      mutex_unlock(&dnotify_group->mark_mutex);
      kmem_cache_free(dnotify_struct_cache, ds);
      fsnotify_put_mark(&new_dn->fsn_mark);
      return err;
    }
    dn = new_dn;
    mark = &new_dn->fsn_mark;
    // Gives mark a reference of its own, as the search does for an existing watch, so both cases
    // end with the same two puts.
    fsnotify_mark_get(mark);
    is_new = true;
  }
  // Checked under the mutex: a flush that starts later waits for it and then finds the request,
  // while a descriptor already closed is noticed here and nothing is recorded.
  if (!fd_still_refers(fd, file)) {
    // Closed by another thread meanwhile: not an error.
    bool dispose = is_new;
    // Only a watch created by this call is taken down; an existing one may carry other requests.
    if (dispose) fsnotify_mark_detach(mark);
    mutex_unlock(&dnotify_group->mark_mutex);
    if (dispose) fsnotify_mark_kill(mark);
    kmem_cache_free(dnotify_struct_cache, ds);
    fsnotify_put_mark(mark);
    fsnotify_put_mark(&new_dn->fsn_mark);
    return 0;
  }
  // The receiver is settled before the request is listed, because dnotify_deliver signals through
  // the file's f_owner.
  __f_setown(file, current_task->pid_ref, PIDTYPE_TGID, 0);
  struct dnotify_struct *found = nullptr;
  for (struct dnotify_struct *d = dn->requests; d; d = d->next)
    if (d->owner == owner && d->file == file) found = d;
  if (found) {
    found->fd = (int)fd;
    // Repeated calls add up: a create request followed by a delete request reports both, and
    // multishot, once set, stays. The latest descriptor number is the one reported.
    found->mask |= mask;
    kmem_cache_free(dnotify_struct_cache, ds);
  } else {
    ds->mask = mask;
    ds->fd = (int)fd;
    ds->file = file;
    ds->owner = owner;
    ds->next = dn->requests;
    dn->requests = ds;
  }
  recalc_mask(dn);
  mutex_unlock(&dnotify_group->mark_mutex);
  fsnotify_put_mark(mark);
  // The creator's reference of the watch made for this call (attached or not).
  fsnotify_put_mark(&new_dn->fsn_mark);
  return err;
}

struct sysctl_table dnotify_sysctls[] = {
    {.name = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

static int __init dnotify_init(void) {
  // SLAB_PANIC makes a failed cache creation fatal, so only the group's result needs a check.
  dnotify_struct_cache =
      kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  dnotify_mark_cache =
      kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  dnotify_group = fsnotify_alloc_group(&dnotify_ops);
  if (IS_ERR(dnotify_group)) panic("unable to allocate fsnotify group for dnotify\n");
  return 0;
}
device_initcall(dnotify_init);
