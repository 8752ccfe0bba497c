// Shared DMA buffers: export as a file of the internal "dmabuf"
// filesystem, descriptors, attachments and their (cached) mappings, CPU
// access bracketed by the reservation object's fences, kernel mappings,
// the file's seek, mmap, poll, ioctl and fdinfo, and "dma_buf/bufinfo".
#include "nolvo/dma-buf.h"
#include "nolvo/bug.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/mm_util.h"
#include "nolvo/module.h"
#include "nolvo/mount.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Wraps an exporter's memory in a file, so that a buffer can be passed around as a descriptor and
// lives as long as its file has references. dma_buf_export builds the record, its file and its
// entry in the global list; importers then attach, map, unmap and detach, and the last fput ends
// in dma_buf_final_release. The reservation object ties the parts together: its lock guards the
// attachment list, and its fences decide when poll reports an event and when CPU access may begin.
// The list mutex is taken before a reservation lock, as bufinfo_show does.
struct buffer_list {
  struct list_head head;
  struct mutex lock;
};
struct buffer_list db_list = {LIST_HEAD_INIT(db_list.head), __MUTEX_INITIALIZER(db_list.lock)};

// Stays null until dma_buf_init has mounted the filesystem, and after a failed mount.
// dma_buf_getfile tests for this and refuses exports with -ENODEV.
struct mount *dma_buf_mnt;

extern const struct file_ops dma_buf_fops;

// Builds the path text on demand. The file is named "dmabuf", so a buffer named "video" shows as
// "/dmabuf:video" and one without a name as "/dmabuf:". Once the file's release has cleared
// d_fsdata, the name part is empty too.
char *dmabuffs_dname(struct dentry *dentry, char *buffer, int buflen) {
  auto *dmabuf = (struct dma_buf *)dentry->d_fsdata;
  char name[DMA_BUF_NAME_LEN];
  name[0] = 0;
  if (dmabuf && dmabuf->name) strlcpy(name, dmabuf->name, sizeof(name));
  return dynamic_dname(dentry, buffer, buflen, "/%s:%s", (const char *)dentry->d_name.name, name);
}

const struct dentry_ops dma_buf_dentry_ops = {.dynamic_name = dmabuffs_dname};

int dma_buf_fs_init_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, DMA_BUF_MAGIC);
  if (!ctx) return -ENOMEM;
  // Every dentry of this filesystem gets its name from dmabuffs_dname.
  ctx->default_dentry_ops = &dma_buf_dentry_ops;
  return 0;
}

struct fs_type dma_buf_fs_type = {
    .name = "dmabuf",
    .init_fs_context = dma_buf_fs_init_context,
    .kill_sb = kill_anon_super,
};

// ---- poll ------------------------------------------------------------------------------------------

// Wakes the pollers with the record's events and forgets them.  Runs in
// the fence's signalling (any context) or directly from poll.
void poll_cb(struct dma_fence *, struct fence_callback *cb) {
  // The record is reached from the callback embedded in it, so poll code can also call this by
  // hand with a null fence argument.
  struct dma_buf_poll_record *rec = container_of(cb, struct dma_buf_poll_record, cb);
  unsigned long flags;
  // The record is emptied before anyone is woken: a woken poller calls dma_buf_poll again and must
  // find it free to hang on the next fence. Interrupts are off so that a fence signalling on this
  // CPU cannot see it half emptied.
  local_irq_save(flags);
  unsigned int events = rec->active;
  rec->active = 0;
  struct dma_fence *fence = rec->fence;
  rec->fence = nullptr;
  local_irq_restore(flags);
  __wake_up(rec->poll, 0x3, 0, (void *)(unsigned long)events);
  // Drops the reference that poll_add took, and only after the last use of the record's fence.
  dma_fence_put(fence);
}

// Hangs the record's callback on the fence (keeping the reference) or
// runs it when the fence is done: whether the events are now waited for.
bool poll_add(struct dma_buf_poll_record *rec, struct dma_fence *fence) {
  if (!dma_fence_get_rcu(fence)) {
    // being freed: let the pollers look again
    poll_cb(nullptr, &rec->cb);
    return true;
  }
  // Stored before the callback is added, because the callback may run as soon as it is queued, and
  // it takes the fence from the record in order to drop the reference.
  rec->fence = fence;
  // A nonzero result means the fence has already signalled and the callback was not queued, so the
  // reference is given back below and the caller has to run poll_cb itself.
  if (!dma_fence_add_callback(fence, &rec->cb, poll_cb)) return true;
  rec->fence = nullptr;
  dma_fence_put(fence);
  return false;
}

// POLLIN stands for "the last writer is done" and POLLOUT for "all users are done". An event that
// still has to wait is removed from the result, and a callback on a pending fence wakes the poller
// later. The buffer has just two records, shared by all its pollers, one for the exclusive fence
// and one for the shared fences.
unsigned int dma_buf_poll(struct file *file, struct poll_table *table) {
  auto *dmabuf = (struct dma_buf *)file->private_data;
  if (!dmabuf || !dmabuf->resv) return POLLERR;
  struct dma_resv *resv = dmabuf->resv;
  // Joins the wait queue before looking at the fences, so a fence that signals right after the
  // check still wakes this poller.
  poll_wait(file, &dmabuf->poll, table);
  // Without a table, or with one that asks for more, only these two events are looked at.
  unsigned int events = (table ? table->key : ~0u) & (POLLIN | POLLOUT);
  if (!events) return 0;

  // Keeps the fence list and the fences read below from being freed until the unlock. A fence may
  // still lose its last reference meanwhile, which is why poll_add has to ask for one and can be
  // refused.
  rcu_read_lock();
  struct dma_resv_fence_list *list;
  struct dma_fence *excl;
  u32 shared_count;
  u32 seq;
  // The list, its count and the exclusive fence must belong together. If a writer changed the
  // reservation object during the reads, the sequence number differs and they are all read again.
  do {
    seq = seqcount_read_begin(&resv->change_seq);
    list = __atomic_load_n(&resv->shared_list, __ATOMIC_ACQUIRE);
    shared_count = list ? list->shared_used : 0;
    excl = __atomic_load_n(&resv->exclusive_fence, __ATOMIC_ACQUIRE);
  } while (seqcount_read_retry(&resv->change_seq, seq));

  unsigned long flags;
  if (excl && (!(events & POLLOUT) || shared_count == 0)) {
    struct dma_buf_poll_record *rec = &dmabuf->excl_poll_cb;
    unsigned int pevents = POLLIN;
    // With no shared fences, the exclusive fence is the only one a writer has to wait for, so it
    // holds back both events.
    if (shared_count == 0) pevents |= POLLOUT;
    local_irq_save(flags);
    bool already = rec->active != 0;
    // A record holds one callback and can hang on one fence only. If another poller has armed it,
    // this one adds its events to the mask and relies on the same wake-up.
    if (already) {
      rec->active |= pevents;
      events &= ~pevents;
    } else {
      rec->active = pevents;
    }
    local_irq_restore(flags);
    if (!already && (events & pevents)) {
      // If the fence is still pending, the events wait for the callback. If it is done, they stay
      // in the result.
      if (poll_add(rec, excl))
        events &= ~pevents;
      else
        poll_cb(nullptr, &rec->cb);  // signalled: wake the others, report
    }
  }

  if ((events & POLLOUT) && shared_count > 0) {
    struct dma_buf_poll_record *rec = &dmabuf->shared_poll_cb;
    local_irq_save(flags);
    bool already = rec->active != 0;
    // Claims the record with interrupts off, since poll_cb clears the same field when a fence
    // signals.
    if (!already) rec->active = POLLOUT;
    local_irq_restore(flags);
    if (already) {
      events &= ~POLLOUT;
    } else {
      u32 i;
      // Waits for one fence at a time: the first one still pending gets the callback, and the
      // wake-up makes the poller come back and look for the next. With three fences of which the
      // first is done, the callback goes on the second, and the third is looked at in a later
      // call.
      for (i = 0; i < shared_count; i++) {
        struct dma_fence *fence = __atomic_load_n(&list->shared[i], __ATOMIC_ACQUIRE);
        if (poll_add(rec, fence)) {
          events &= ~POLLOUT;
          break;
        }
      }
      // Every shared fence was done, so POLLOUT is reported. The record was claimed above and has
      // to be released again, which also wakes pollers that joined in the meantime.
      if (i == shared_count) poll_cb(nullptr, &rec->cb);
    }
  }
  rcu_read_unlock();
  return events;
}

// Takes the record's callback off its fence when it is still queued.
void poll_cancel(struct dma_buf_poll_record *rec) {
  struct dma_fence *fence = rec->fence;
  // Removal succeeds only while the callback is still queued; then the reference from poll_add is
  // dropped here. If the callback has already run, poll_cb emptied the record and dropped the
  // reference itself.
  if (fence && dma_fence_remove_callback(fence, &rec->cb)) {
    rec->fence = nullptr;
    rec->active = 0;
    dma_fence_put(fence);
  }
}

// ---- the file ----------------------------------------------------------------------------------------

void dma_buf_final_release(struct dma_buf *dmabuf) {
  // A kernel mapping still in use would point into memory that is about to be released.
  BUG_ON(dmabuf->vmap_users);
  // A poller that went away leaves its callback on a pending fence; it
  // must not fire into the freed buffer.
  poll_cancel(&dmabuf->excl_poll_cb);
  poll_cancel(&dmabuf->shared_poll_cb);
  // Both records must be idle now, as their callbacks are part of the memory freed below.
  BUG_ON(dmabuf->excl_poll_cb.active || dmabuf->shared_poll_cb.active);
  // Must come before module_put: the operations belong to the exporter's module, which may be
  // unloaded once its reference is gone.
  dmabuf->ops->release(dmabuf);
  // Only a reservation object placed behind the record by dma_buf_export is torn down. One
  // supplied by the exporter stays the exporter's.
  if (dmabuf->resv == (struct dma_resv *)&dmabuf[1]) dma_resv_fini(dmabuf->resv);
  WARN_ON(!list_empty(&dmabuf->attachments));
  module_put(dmabuf->owner);
  kvfree(dmabuf->name);
  kfree(dmabuf);
}

// Runs when the last reference to the file is dropped. The buffer leaves the global list first, so
// bufinfo_show, which holds the same mutex for its whole walk, never meets a record being freed.
int dma_buf_file_release(struct inode *, struct file *file) {
  auto *dmabuf = (struct dma_buf *)file->private_data;
  mutex_lock(&db_list.lock);
  list_del(&dmabuf->list_link);
  mutex_unlock(&db_list.lock);
  // Cuts the link used by dmabuffs_dname before the record it points to is freed.
  file->f_path.dentry->d_fsdata = nullptr;
  dma_buf_final_release(dmabuf);
  return 0;
}

// Seeking serves only to ask for the size: offset 0 from the end (whence 2) returns it, 8192 for a
// buffer of that size, and offset 0 from the start (whence 0) returns 0. All else is -EINVAL, and
// the file position is not changed.
loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence) {
  if (!is_dma_buf_file(file)) return -EBADF;
  auto *dmabuf = (struct dma_buf *)file->private_data;
  if (whence != 0 && whence != 2) return -EINVAL;
  if (offset != 0) return -EINVAL;
  return whence == 2 ? (loff_t)dmabuf->size : 0;
}

int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *area) {
  if (!is_dma_buf_file(file)) return -EINVAL;
  auto *dmabuf = (struct dma_buf *)file->private_data;
  if (!dmabuf->ops->mmap) return -EINVAL;
  // The offset is the caller's: its sum with the length must not wrap.
  unsigned long pages = vma_pages(area);
  // For a buffer of four pages, offset 2 with two pages fits exactly, while offset 3 with two
  // pages reaches page 5 and is refused. The first test catches offsets so large that the sum
  // wraps to a small number.
  if (area->file_pgoff + pages < area->file_pgoff || area->file_pgoff + pages > dmabuf->size >> PAGE_SHIFT)
    return -EINVAL;
  return dmabuf->ops->mmap(dmabuf, area);
}

// Gives the buffer a name shown in its path, in fdinfo and in "bufinfo". Naming is refused with
// -EBUSY while any device is attached. The text is copied from user space before the lock is
// taken, so that a page fault does not happen under it.
long dma_buf_set_name(struct dma_buf *dmabuf, const char __user *buf) {
  char *name = strndup_user(buf, DMA_BUF_NAME_LEN);
  if (IS_ERR(name)) return PTR_ERR(name);
  long ret = 0;
  dma_resv_lock(dmabuf->resv, nullptr);
  if (!list_empty(&dmabuf->attachments)) {
    ret = -EBUSY;
    kvfree(name);
  } else {
    // Under the reservation lock, which bufinfo_show also holds while it prints the name, so the
    // old text can be freed straight after the swap.
    char *old = dmabuf->name;
    dmabuf->name = name;
    kvfree(old);
  }
  dma_resv_unlock(dmabuf->resv);
  return ret;
}

long dma_buf_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  auto *dmabuf = (struct dma_buf *)file->private_data;
  switch (cmd) {
    case DMA_BUF_IOCTL_SYNC: {
      struct dma_buf_sync sync;
      if (_copy_from_user(&sync, (const void __user *)arg, sizeof(sync))) return -EFAULT;
      if (sync.flags & ~DMA_BUF_SYNC_VALID_FLAGS_MASK) return -EINVAL;
      enum dma_direction dir;
      // User space names what the CPU will do, while the exporter wants the direction of the data.
      // A CPU read needs what the device wrote, hence DMA_FROM_DEVICE, and a CPU write goes to the
      // device. With neither bit set, the request is refused.
      switch (sync.flags & DMA_BUF_SYNC_RW) {
        case DMA_BUF_SYNC_READ: dir = DMA_FROM_DEVICE; break;
        case DMA_BUF_SYNC_WRITE: dir = DMA_TO_DEVICE; break;
        case DMA_BUF_SYNC_RW: dir = DMA_BIDIRECTIONAL; break;
        default: return -EINVAL;
      }
      // The absence of the end flag means the start of an access.
      if (sync.flags & DMA_BUF_SYNC_END) return dma_buf_end_cpu_access(dmabuf, dir);
      return dma_buf_begin_cpu_access(dmabuf, dir);
    }
    case DMA_BUF_SET_NAME_A:
    case DMA_BUF_SET_NAME_B: return dma_buf_set_name(dmabuf, (const char __user *)arg);
    default: return -ENOTTY;
  }
}

void dma_buf_show_fdinfo(struct seq_file *m, struct file *file) {
  auto *dmabuf = (struct dma_buf *)file->private_data;
  seq_printf(m, "size:\t%zu\n", dmabuf->size);
  // The reference the reader of this file holds is not counted.
  seq_printf(m, "count:\t%ld\n", (long)atomic_read(&dmabuf->file->f_count) - 1);
  seq_printf(m, "exp_name:\t%s\n", dmabuf->exp_name);
  if (dmabuf->name) seq_printf(m, "name:\t%s\n", dmabuf->name);
}

const struct file_ops dma_buf_fops = {
    .llseek = dma_buf_llseek,
    .poll = dma_buf_poll,
    .ioctl = dma_buf_ioctl,
    .ioctl_32bit = dma_buf_ioctl,
    .mmap = dma_buf_mmap_internal,
    .release = dma_buf_file_release,
    .show_fdinfo = dma_buf_show_fdinfo,
};

// Creates the file for a finished record and links the two. On failure the record is untouched and
// remains the caller's to free: no file exists whose release would do it.
struct file *dma_buf_getfile(struct dma_buf *dmabuf, unsigned int flags) {
  if (!dma_buf_mnt) return (struct file *)ERR_PTR(-ENODEV);
  struct inode *inode = alloc_anon_inode(dma_buf_mnt->mnt_sb);
  if (IS_ERR(inode)) return (struct file *)inode;
  inode->i_size = (loff_t)dmabuf->size;
  struct file *file = alloc_file_pseudo(inode, dma_buf_mnt, "dmabuf", flags, &dma_buf_fops);
  if (IS_ERR(file)) {
    // Without a file nothing else owns the inode yet, so its reference is dropped here.
    iput(inode);
    return file;
  }
  // Only the access mode and O_NONBLOCK are kept. Other bits of the exporter's flags do not reach
  // the file.
  file->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
  file->private_data = dmabuf;
  file->f_path.dentry->d_fsdata = dmabuf;
  return file;
}

// ---- "bufinfo" ---------------------------------------------------------------------------------------

int bufinfo_show(struct seq_file *s, void *) {
  int ret = mutex_lock_interruptible(&db_list.lock);
  if (ret) return ret;
  seq_puts(s, "\nDma-buf Objects:\n");
  seq_printf(s, "%-8s\t%-8s\t%-8s\t%-8s\texp_name\t%-8s\n", "size", "flags", "mode", "count", "ino");
  int count = 0;
  size_t size = 0;
  struct dma_buf *buf;
  list_for_each_entry(buf, &db_list.head, list_link) {
    // Keeps the fences, the attachments and the name from changing while this buffer is printed.
    ret = dma_resv_lock_interruptible(buf->resv, nullptr);
    if (ret) goto out;
    seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\t%08lu\t%s\n", buf->size, buf->file->f_flags, buf->file->f_mode,
               (long)atomic_read(&buf->file->f_count), buf->exp_name, file_inode(buf->file)->i_ino,
               buf->name ? buf->name : "");
    {
      struct dma_resv *robj = buf->resv;
      struct dma_fence *fence = robj->exclusive_fence;
      if (fence)
        seq_printf(s, "\tExclusive fence: %s %s %ssignalled\n", fence->ops->driver_name(fence),
                   fence->ops->timeline_name(fence), dma_fence_is_signaled(fence) ? "" : "un");
      struct dma_resv_fence_list *list = robj->shared_list;
      u32 n = list ? list->shared_used : 0;
      for (u32 i = 0; i < n; i++) {
        fence = list->shared[i];
        // A fence whose reference count has already reached zero is being freed and is left out.
        if (!dma_fence_get_rcu(fence)) continue;
        seq_printf(s, "\tShared fence: %s %s %ssignalled\n", fence->ops->driver_name(fence),
                   fence->ops->timeline_name(fence), dma_fence_is_signaled(fence) ? "" : "un");
        dma_fence_put(fence);
      }
    }
    seq_puts(s, "\tAttached Devices:\n");
    int attach_count = 0;
    struct dma_buf_attach_record *a;
    list_for_each_entry(a, &buf->attachments, node) {
      seq_printf(s, "\t%s\n", dev_name(a->dev));
      attach_count++;
    }
    dma_resv_unlock(buf->resv);
    seq_printf(s, "Total %d devices attached\n\n", attach_count);
    count++;
    size += buf->size;
  }
  seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
  ret = 0;
out:
  mutex_unlock(&db_list.lock);
  return ret;
}

int bufinfo_open(struct inode *, struct file *file) { return single_open(file, bufinfo_show, nullptr); }

const struct file_ops bufinfo_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = bufinfo_open, .release = single_release};

}  // namespace

// The table of operations identifies the file. After this test, private_data can be taken as a
// struct dma_buf.
bool is_dma_buf_file(struct file *file) { return file && file->f_op == &dma_buf_fops; }
EXPORT_SYMBOL(is_dma_buf_file);

// Returns a buffer whose file has one reference, owned by the caller, who either gives it to a
// descriptor with dma_buf_fd or drops it with dma_buf_put. Failures come back as error pointers,
// with all that was taken so far given back. The name in exp_name is kept as a pointer, so the
// string must outlive the buffer.
struct dma_buf *dma_buf_export(const struct dma_buf_export_args *info) {
  const struct dma_buf_exporter_ops *ops = info->ops;
  if (WARN_ON(!info->priv || !ops || !ops->map_attachment || !ops->unmap_attachment || !ops->release))
    return (struct dma_buf *)ERR_PTR(-EINVAL);
  // An exporter that can move its memory must not have mappings cached for it.
  if (WARN_ON(ops->caches_mapping && (ops->pin || ops->unpin))) return (struct dma_buf *)ERR_PTR(-EINVAL);
  // The two operations come as a pair: a pin without an unpin could never be undone.
  if (WARN_ON(!ops->pin != !ops->unpin)) return (struct dma_buf *)ERR_PTR(-EINVAL);
  // Keeps the exporter's code loaded for as long as the buffer exists; dma_buf_final_release drops
  // it.
  if (!try_module_get(info->owner)) return (struct dma_buf *)ERR_PTR(-ENOENT);
  // Without the exporter's reservation object one follows the record.
  size_t alloc_size = sizeof(struct dma_buf) + (info->resv ? 1 : sizeof(struct dma_resv));
  // With an exporter's reservation object, one extra byte is allocated so that the address just
  // behind the record still lies in this allocation. A foreign object can then never have that
  // address, which is what dma_buf_final_release compares to tell the two cases apart.
  auto *dmabuf = (struct dma_buf *)kzalloc(alloc_size, GFP_KERNEL);
  if (!dmabuf) {
    module_put(info->owner);
    return (struct dma_buf *)ERR_PTR(-ENOMEM);
  }
  dmabuf->priv = info->priv;
  dmabuf->ops = ops;
  dmabuf->size = info->size;
  dmabuf->exp_name = info->exp_name;
  dmabuf->owner = info->owner;
  __init_waitqueue_head(&dmabuf->poll, "&dmabuf->poll", nullptr);
  dmabuf->excl_poll_cb.poll = dmabuf->shared_poll_cb.poll = &dmabuf->poll;
  INIT_LIST_HEAD(&dmabuf->excl_poll_cb.cb.node);
  INIT_LIST_HEAD(&dmabuf->shared_poll_cb.cb.node);
  struct dma_resv *resv = info->resv;
  if (!resv) {
    resv = (struct dma_resv *)&dmabuf[1];
    dma_resv_init(resv);
  }
  dmabuf->resv = resv;
  mutex_init(&dmabuf->lock);
  INIT_LIST_HEAD(&dmabuf->attachments);
  struct file *file = dma_buf_getfile(dmabuf, info->flags);
  // The file pointer holds the error code, which is passed on as it is.
  if (IS_ERR(file)) {
    if (!info->resv) dma_resv_fini(resv);
    kfree(dmabuf);
    module_put(info->owner);
    return (struct dma_buf *)file;
  }
  // Marks the file as seekable, for the size query in dma_buf_llseek.
  file->f_mode |= FM_SEEK;
  dmabuf->file = file;
  // The buffer is listed only now that its file is set, because bufinfo_show reads the file of
  // each entry without testing it.
  mutex_lock(&db_list.lock);
  list_add(&dmabuf->list_link, &db_list.head);
  mutex_unlock(&db_list.lock);
  return dmabuf;
}
EXPORT_SYMBOL(dma_buf_export);

// On success the caller's reference passes to the descriptor, and closing that drops it. No
// further reference is taken, so a caller that goes on using the buffer needs one of its own. On
// failure the caller keeps its reference.
int dma_buf_fd(struct dma_buf *dmabuf, int flags) {
  if (!dmabuf || !dmabuf->file) return -EINVAL;
  int fd = get_unused_fd_flags((unsigned int)flags);
  if (fd < 0) return fd;
  fd_install((unsigned int)fd, dmabuf->file);
  return fd;
}
EXPORT_SYMBOL(dma_buf_fd);

// The reference from fget stays with the returned buffer and must be dropped with dma_buf_put. A
// descriptor of some other file gives -EINVAL, one that is not open -EBADF.
struct dma_buf *dma_buf_get(int fd) {
  struct file *file = fd < 0 ? nullptr : fget((unsigned int)fd);
  if (!file) return (struct dma_buf *)ERR_PTR(-EBADF);
  if (!is_dma_buf_file(file)) {
    fput(file);
    return (struct dma_buf *)ERR_PTR(-EINVAL);
  }
  return (struct dma_buf *)file->private_data;
}
EXPORT_SYMBOL(dma_buf_get);

void dma_buf_put(struct dma_buf *dmabuf) {
  if (WARN_ON(!dmabuf || !dmabuf->file)) return;
  fput(dmabuf->file);
}
EXPORT_SYMBOL(dma_buf_put);

// ---- attachments ---------------------------------------------------------------------------------------

struct dma_buf_attach_record *dma_buf_dynamic_attach(struct dma_buf *dmabuf, struct device *dev,
                                                     const struct dma_buf_importer_ops *importer_ops,
                                                     void *importer_data) {
  if (WARN_ON(!dmabuf || !dev)) return (struct dma_buf_attach_record *)ERR_PTR(-EINVAL);
  if (WARN_ON(importer_ops && !importer_ops->move_notify)) return (struct dma_buf_attach_record *)ERR_PTR(-EINVAL);
  auto *attach = (struct dma_buf_attach_record *)kzalloc(sizeof(struct dma_buf_attach_record), GFP_KERNEL);
  if (!attach) return (struct dma_buf_attach_record *)ERR_PTR(-ENOMEM);
  attach->dev = dev;
  attach->dmabuf = dmabuf;
  if (importer_ops) attach->peer_to_peer = importer_ops->allows_peer_to_peer;
  attach->importer_callbacks = importer_ops;
  attach->importer_data = importer_data;
  int ret;
  if (dmabuf->ops->attach) {
    ret = dmabuf->ops->attach(dmabuf, attach);
    if (ret) {
      // The record is not on the list yet, so freeing it is enough here. Later failures go through
      // dma_buf_detach.
      kfree(attach);
      return (struct dma_buf_attach_record *)ERR_PTR(ret);
    }
  }
  dma_resv_lock(dmabuf->resv, nullptr);
  list_add(&attach->node, &dmabuf->attachments);
  dma_resv_unlock(dmabuf->resv);
  // When only one side handles moving mappings, the mapping is made now
  // and kept, so that the other never maps under the reservation lock.
  if (dma_buf_attachment_is_dynamic(attach) != dma_buf_is_dynamic(dmabuf)) {
    bool dynamic = dma_buf_is_dynamic(dmabuf);
    if (dynamic) {
      dma_resv_lock(dmabuf->resv, nullptr);
      // Memory that can move has to be held in place for as long as the cached mapping exists;
      // dma_buf_detach undoes the pin.
      ret = dma_buf_pin(attach);
      if (ret) {
        // Unlocked first, because dma_buf_detach takes this lock itself. No cached table is set
        // yet, so it will not try to unmap or unpin.
        dma_resv_unlock(dmabuf->resv);
        dma_buf_detach(dmabuf, attach);
        return (struct dma_buf_attach_record *)ERR_PTR(ret);
      }
    }
    // Mapped for both directions because the later ones are not known yet; dma_buf_map_attachment
    // can then hand out this table for any direction.
    struct sg_table *table = dmabuf->ops->map_attachment(attach, DMA_BIDIRECTIONAL);
    if (!table) table = (struct sg_table *)ERR_PTR(-ENOMEM);
    if (IS_ERR(table)) {
      ret = (int)PTR_ERR(table);
      if (dynamic) {
        // Undone by hand, since dma_buf_detach unpins only when there is a cached table.
        dma_buf_unpin(attach);
        dma_resv_unlock(dmabuf->resv);
      }
      dma_buf_detach(dmabuf, attach);
      return (struct dma_buf_attach_record *)ERR_PTR(ret);
    }
    if (dynamic) dma_resv_unlock(dmabuf->resv);
    attach->cached_table = table;
    attach->cached_dir = DMA_BIDIRECTIONAL;
  }
  return attach;
}
EXPORT_SYMBOL(dma_buf_dynamic_attach);

struct dma_buf_attach_record *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev) {
  return dma_buf_dynamic_attach(dmabuf, dev, nullptr, nullptr);
}
EXPORT_SYMBOL(dma_buf_attach);

// Takes an attachment apart in the reverse order of its making and frees the record, so neither it
// nor a table from it may be used afterwards.
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attach_record *attach) {
  if (WARN_ON(!dmabuf || !attach)) return;
  // Cached tables are released only here, as dma_buf_unmap_attachment leaves them alone. The pin
  // that went with the mapping is dropped after the unmapping, under the same lock.
  if (attach->cached_table) {
    bool dynamic = dma_buf_is_dynamic(dmabuf);
    if (dynamic) dma_resv_lock(dmabuf->resv, nullptr);
    dmabuf->ops->unmap_attachment(attach, attach->cached_table, attach->cached_dir);
    if (dynamic) {
      dma_buf_unpin(attach);
      dma_resv_unlock(dmabuf->resv);
    }
  }
  dma_resv_lock(dmabuf->resv, nullptr);
  list_del(&attach->node);
  dma_resv_unlock(dmabuf->resv);
  if (dmabuf->ops->detach) dmabuf->ops->detach(dmabuf, attach);
  kfree(attach);
}
EXPORT_SYMBOL(dma_buf_detach);

// An exporter without this operation does not need it, and the call then succeeds without doing
// anything.
int dma_buf_pin(struct dma_buf_attach_record *attach) {
  struct dma_buf *dmabuf = attach->dmabuf;
  return dmabuf->ops->pin ? dmabuf->ops->pin(attach) : 0;
}
EXPORT_SYMBOL(dma_buf_pin);

void dma_buf_unpin(struct dma_buf_attach_record *attach) {
  struct dma_buf *dmabuf = attach->dmabuf;
  if (dmabuf->ops->unpin) dmabuf->ops->unpin(attach);
}
EXPORT_SYMBOL(dma_buf_unpin);

// Returns the cached table if there is one, otherwise pins a dynamic buffer and asks the exporter
// for a new mapping. It takes no reservation lock itself, whereas dma_buf_dynamic_attach holds it
// around the same steps for a dynamic exporter. Failures are error pointers; a null from the
// exporter is turned into -ENOMEM.
struct sg_table *dma_buf_map_attachment(struct dma_buf_attach_record *attach, enum dma_direction dir) {
  if (WARN_ON(!attach || !attach->dmabuf)) return (struct sg_table *)ERR_PTR(-EINVAL);
  if (attach->cached_table) {
    // Two mappings of one attachment in different directions are refused.
    if (attach->cached_dir != dir && attach->cached_dir != DMA_BIDIRECTIONAL) return (struct sg_table *)ERR_PTR(-EBUSY);
    return attach->cached_table;
  }
  struct dma_buf *dmabuf = attach->dmabuf;
  bool dynamic = dma_buf_is_dynamic(dmabuf);
  if (dynamic) {
    int r = dma_buf_pin(attach);
    if (r) return (struct sg_table *)ERR_PTR(r);
  }
  struct sg_table *table = dmabuf->ops->map_attachment(attach, dir);
  if (!table) table = (struct sg_table *)ERR_PTR(-ENOMEM);
  // Without a mapping there will be no unmap call to drop the pin.
  if (IS_ERR(table) && dynamic) dma_buf_unpin(attach);
  // For such exporters the first mapping is kept until detach, and its direction limits later
  // calls: after DMA_TO_DEVICE a request for DMA_FROM_DEVICE gets -EBUSY.
  if (!IS_ERR(table) && dmabuf->ops->caches_mapping) {
    attach->cached_table = table;
    attach->cached_dir = dir;
  }
  return table;
}
EXPORT_SYMBOL(dma_buf_map_attachment);

void dma_buf_unmap_attachment(struct dma_buf_attach_record *attach, struct sg_table *table, enum dma_direction dir) {
  if (WARN_ON(!attach || !attach->dmabuf || !table)) return;
  // A cached table may be handed out again, so it stays mapped until dma_buf_detach.
  if (attach->cached_table == table) return;
  // Unmapped before the unpin, so the memory cannot move while the device can still reach it.
  attach->dmabuf->ops->unmap_attachment(attach, table, dir);
  if (dma_buf_is_dynamic(attach->dmabuf)) dma_buf_unpin(attach);
}
EXPORT_SYMBOL(dma_buf_unmap_attachment);

// Tells importers that the memory is about to move and their mappings must be renewed. Attachments
// without callbacks are passed over. The list changes under the reservation lock, which is not
// taken here, so the caller has to hold it.
void dma_buf_move_notify(struct dma_buf *dmabuf) {
  struct dma_buf_attach_record *attach;
  list_for_each_entry(attach, &dmabuf->attachments, node)
    if (attach->importer_callbacks) attach->importer_callbacks->move_notify(attach);
}
EXPORT_SYMBOL(dma_buf_move_notify);

// ---- CPU access and kernel mappings ------------------------------------------------------------------

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, enum dma_direction dir) {
  if (WARN_ON(!dmabuf)) return -EINVAL;
  int ret = 0;
  if (dmabuf->ops->begin_cpu_access) ret = dmabuf->ops->begin_cpu_access(dmabuf, dir);
  if (ret) return ret;
  // Writers wait for every fence, readers for the last writer.
  bool write = dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE;
  long r = dma_resv_wait_timeout_rcu(dmabuf->resv, write, true, MAX_SCHEDULE_TIMEOUT);
  // A result that is not negative is the time left and only means success.
  return r < 0 ? (int)r : 0;
}
EXPORT_SYMBOL(dma_buf_begin_cpu_access);

// Closes what dma_buf_begin_cpu_access opened, with the same direction. It waits for no fences,
// and an exporter without the hook has nothing to do.
int dma_buf_end_cpu_access(struct dma_buf *dmabuf, enum dma_direction dir) {
  if (WARN_ON(!dmabuf)) return -EINVAL;
  return dmabuf->ops->end_cpu_access ? dmabuf->ops->end_cpu_access(dmabuf, dir) : 0;
}
EXPORT_SYMBOL(dma_buf_end_cpu_access);

// Lets a driver map the buffer into an area that was set up for the driver's own file. The area is
// switched to the buffer's file and to the given page offset before the exporter sees it.
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *area, unsigned long pgoff) {
  if (WARN_ON(!dmabuf || !area)) return -EINVAL;
  if (!dmabuf->ops->mmap) return -EINVAL;
  unsigned long pages = vma_pages(area);
  // A sum that wraps would look small and pass the size check below.
  if (pgoff + pages < pgoff) return -EOVERFLOW;
  if (pgoff + pages > dmabuf->size >> PAGE_SHIFT) return -EINVAL;
  // The area will hold this reference, which keeps the buffer alive for as long as it is mapped.
  get_file(dmabuf->file);
  struct file *old = area->file;
  area->file = dmabuf->file;
  area->file_pgoff = pgoff;
  int ret = dmabuf->ops->mmap(dmabuf, area);
  if (ret) {
    // The old file goes back into the area, and the reference taken for it above is dropped. On
    // success it is the other way round: the old file's reference goes, as the area no longer uses
    // it.
    area->file = old;
    fput(dmabuf->file);
  } else if (old) {
    fput(old);
  }
  return ret;
}
EXPORT_SYMBOL(dma_buf_mmap);

// All users share one kernel mapping: the first call makes it, later ones only raise the count and
// get the same address. Each successful call needs its own dma_buf_vunmap. Failure is always null,
// never an error pointer.
void *dma_buf_vmap(struct dma_buf *dmabuf) {
  if (WARN_ON(!dmabuf)) return nullptr;
  if (!dmabuf->ops->vmap) return nullptr;
  // Held across the exporter's call, so that two first users cannot both create a mapping.
  mutex_lock(&dmabuf->lock);
  void *ptr;
  if (dmabuf->vmap_users) {
    dmabuf->vmap_users++;
    BUG_ON(!dmabuf->vmap_addr);
    ptr = dmabuf->vmap_addr;
  } else {
    BUG_ON(dmabuf->vmap_addr);
    ptr = dmabuf->ops->vmap(dmabuf);
    if (WARN_ON_ONCE(IS_ERR(ptr))) ptr = nullptr;
    // A failed attempt leaves the count at 0 and the address null, so the next caller tries again.
    if (ptr) {
      dmabuf->vmap_addr = ptr;
      dmabuf->vmap_users = 1;
    }
  }
  mutex_unlock(&dmabuf->lock);
  return ptr;
}
EXPORT_SYMBOL(dma_buf_vmap);

// The address must be the one dma_buf_vmap returned; a wrong one or an unmatched call stops the
// kernel. After two calls of dma_buf_vmap the first call here only lowers the count to 1, and the
// second removes the mapping.
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr) {
  if (WARN_ON(!dmabuf)) return;
  BUG_ON(!dmabuf->vmap_addr);
  BUG_ON(dmabuf->vmap_users == 0);
  BUG_ON(dmabuf->vmap_addr != vaddr);
  mutex_lock(&dmabuf->lock);
  if (--dmabuf->vmap_users == 0) {
    if (dmabuf->ops->vunmap) dmabuf->ops->vunmap(dmabuf, vaddr);
    // dma_buf_vmap insists on a null address when there are no users.
    dmabuf->vmap_addr = nullptr;
  }
  mutex_unlock(&dmabuf->lock);
}
EXPORT_SYMBOL(dma_buf_vunmap);

// ---- start-up ---------------------------------------------------------------------------------------------

static int __init dma_buf_init(void) {
  dma_buf_mnt = kern_mount(&dma_buf_fs_type);
  if (IS_ERR(dma_buf_mnt)) {
    int err = (int)PTR_ERR(dma_buf_mnt);
    // Back to null, because dma_buf_getfile tests for null only and would use an error pointer as
    // a mount.
    dma_buf_mnt = nullptr;
    return err;
  }
  // The debug file is an extra: its failure is not looked at, and buffers work without it.
  struct dentry *dir = debugfs_create_dir("dma_buf", nullptr);
  debugfs_create_file("bufinfo", 0444, dir, nullptr, &bufinfo_fops);
  return 0;
}
// This level runs before the device-level initcalls, so drivers started there can already export
// buffers.
subsys_initcall(dma_buf_init);
