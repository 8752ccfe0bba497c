// Open kernfs files: a handle per open file description, the open set of a
// node with its change counter and pollers, reads as sequential files or
// through the node's read, writes cut to one page or refused beyond the
// atomic length, mappings wrapped so that a removal can cut them off, the
// drain of handles when a node goes, and change notification.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/dcache.h"
#include "nolvo/string.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/splice.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/workqueue.h"
#include "kernfs_internal.h"

// One per file node that has open handles.
struct kernfs_open_set {
  atomic_t refs;        // handles and temporary holders
  atomic_t event;       // from 1, stepped by kernfs_notify
  struct wait_queue_head poll;
  struct list_head handles;
};

// Serialises open-set creation and destruction and every release call.
static DEFINE_MUTEX(kernfs_open_file_mutex);

// Relies on kernfs_file_open having put the handle in the sequential record's private_data. Node
// operations that are given only a seq_file reach their handle the same way.
struct kernfs_file_handle *kernfs_handle_of_seq(struct seq_file *sf) {
  return (struct kernfs_file_handle *)sf->private_data;
}

static struct kernfs_file_handle *kernfs_handle_of(struct file *file) {
  return kernfs_handle_of_seq((struct seq_file *)file->private_data);
}

// Valid for file nodes only. The callbacks below call it while they hold an active reference on
// the node.
static const struct kernfs_file_ops *kernfs_ops(struct kernfs_node *kn) { return kn->file.file_ops; }

// ---- the open set ---------------------------------------------------------------------------------

static int kernfs_open_set_get(struct kernfs_node *kn, struct kernfs_file_handle *of) {
  struct kernfs_open_set *fresh = nullptr;
  // At most one allocation is made, outside the mutex. The first pass finds no set, falls through
  // and allocates; the second installs the new set, and the shared tail raises refs from 0 to 1.
  // If another opener installed a set in between, the handle joins that one and the spare is
  // freed.
  for (;;) {
    mutex_lock(&kernfs_open_file_mutex);
    // The mutex alone is not enough: kernfs_notify and kernfs_drain_open_handles look at open_set
    // without it, with interrupts off. Installing the pointer and counting the handle must be one
    // step for them.
    unsigned long flags = arch_local_irq_save();
    if (!kn->file.open_set && fresh) {
      kn->file.open_set = fresh;
      fresh = nullptr;
    }
    struct kernfs_open_set *on = kn->file.open_set;
    if (on) {
      atomic_inc(&on->refs);
      list_add_tail(&of->list, &on->handles);
    }
    arch_local_irq_restore(flags);
    mutex_unlock(&kernfs_open_file_mutex);
    if (on) {
      kfree(fresh);  // lost the race
      return 0;
    }
    fresh = (struct kernfs_open_set *)kmalloc(sizeof(*fresh), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    atomic_set(&fresh->refs, 0);
    atomic_set(&fresh->event, 1);
    __init_waitqueue_head(&fresh->poll, "&new_on->poll", nullptr);
    INIT_LIST_HEAD(&fresh->handles);
  }
}

// Drops a handle (or, with none, a temporary count) from the node's open set.
void kernfs_open_set_put(struct kernfs_node *kn, struct kernfs_file_handle *of) {
  mutex_lock(&kernfs_open_file_mutex);
  unsigned long flags = arch_local_irq_save();
  struct kernfs_open_set *on = kn->file.open_set;
  // The handle leaves the list under the same mutex that kernfs_drain_open_handles holds while
  // walking it.
  if (of) list_del(&of->list);
  // The pointer is cleared in the same interrupts-off section that drops the last count, so no one
  // can find a set whose count is zero. After this, on is non-null only for the caller that
  // dropped the last count, and kfree ignores null for the others.
  if (atomic_dec_and_test(&on->refs))
    kn->file.open_set = nullptr;
  else
    on = nullptr;
  arch_local_irq_restore(flags);
  mutex_unlock(&kernfs_open_file_mutex);
  kfree(on);
}

// Runs the node's release once per handle (open-set mutex held).
static void kernfs_release_handle(struct kernfs_node *kn, struct kernfs_file_handle *of) {
  // Both the drain and the closing of the file come here, in either order. The flag, read and set
  // under the mutex, lets only the first one through. Callers check KERNFS_HAS_RELEASE beforehand,
  // because the operation is called without a null test.
  if (of->released) return;
  kernfs_ops(kn)->release(of);
  of->released = true;
}

// ---- sequence operations --------------------------------------------------------------------------

static void kernfs_seq_stop_active(struct seq_file *sf, void *v) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  const struct kernfs_file_ops *ops = kernfs_ops(of->node);
  // The node's seq_stop runs before the active reference goes, so the node cannot be drained under
  // it.
  if (ops->seq_stop) ops->seq_stop(sf, v);
  kernfs_active_ref_put(of->node);
}

// The handle's mutex and an active reference are held from start to stop.
static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  mutex_lock(&of->mutex);
  // Returns with the mutex still held: the seq_file core calls stop even after a failed start, and
  // kernfs_seq_stop unlocks it. No active reference was gained here, so stop must not drop one.
  if (!kernfs_active_ref_get(of->node)) return ERR_PTR(-ENODEV);
  const struct kernfs_file_ops *ops = kernfs_ops(of->node);
  if (ops->seq_start) {
    void *next = ops->seq_start(sf, ppos);
    // Stop reads -ENODEV as "no active reference held". When the node's own seq_start returns that
    // value, the reference is held, so it is dropped here at once. Other errors, such as -ENOMEM,
    // keep it until stop.
    if (next == ERR_PTR(-ENODEV)) kernfs_seq_stop_active(sf, next);
    return next;
  }
  // One record.
  return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  const struct kernfs_file_ops *ops = kernfs_ops(of->node);
  if (ops->seq_next) {
    void *next = ops->seq_next(sf, v, ppos);
    // Same rule as in start: once -ENODEV is handed on, kernfs_seq_stop only unlocks, so the
    // node's stop and the reference drop must happen here.
    if (next == ERR_PTR(-ENODEV)) kernfs_seq_stop_active(sf, next);
    return next;
  }
  // Without seq_next there is a single record. Start at position 0 gives the token, this step
  // moves the position to 1, and a later start at 1 returns null, which ends the file.
  ++*ppos;
  return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  if (v != ERR_PTR(-ENODEV)) kernfs_seq_stop_active(sf, v);
  mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v) {
  struct kernfs_file_handle *of = kernfs_handle_of_seq(sf);
  // The counter is sampled before the content is produced. A notification that arrives during
  // seq_show then leaves the handle behind the set, and the next poll reports it. The open set
  // cannot vanish, since this handle is counted in it.
  of->event = atomic_read(&of->node->file.open_set->event);
  return kernfs_ops(of->node)->seq_show(sf, v);
}

static const struct seq_ops kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// ---- reading and writing --------------------------------------------------------------------------

// The buffer of one read or write: the handle's own (locked), or a new one of `size` bytes.
static char *kernfs_io_buffer_get(struct kernfs_file_handle *of, size_t size) {
  // With a preallocated buffer the size is ignored, so callers must keep their length within it.
  // The mutex stays held until kernfs_io_buffer_put, which makes reads and writes on one handle
  // take turns.
  if (of->prealloc_buffer) {
    mutex_lock(&of->prealloc_mutex);
    return of->prealloc_buffer;
  }
  return (char *)kmalloc(size, GFP_KERNEL);
}

static void kernfs_io_buffer_put(struct kernfs_file_handle *of, char *buf) {
  // Needs a non-null buffer: on a handle without a preallocated one, null would compare equal and
  // unlock a mutex nobody took. Callers return -ENOMEM before they get here.
  if (buf == of->prealloc_buffer)
    mutex_unlock(&of->prealloc_mutex);
  else
    kfree(buf);
}

static ssize_t kernfs_file_read_direct(struct kernfs_file_handle *of, struct kiocb *iocb, struct iov_iter *iter) {
  // One call returns at most a page; a longer read comes back short and the caller goes on from
  // the advanced position.
  ssize_t len = (ssize_t)min(iov_iter_count(iter), (size_t)PAGE_SIZE);
  // The handle's buffer holds atomic_write_len + 1 bytes: a read must not run past it.
  if (of->prealloc_buffer && of->atomic_write_len) len = min(len, (ssize_t)of->atomic_write_len);
  char *buf = kernfs_io_buffer_get(of, (size_t)len);
  if (!buf) return -ENOMEM;

  mutex_lock(&of->mutex);
  if (!kernfs_active_ref_get(of->node)) {
    len = -ENODEV;
    mutex_unlock(&of->mutex);
    goto out_free;
  }
  // Sampled before the read, as in kernfs_seq_show, so that a change during the read still shows
  // up in the next poll.
  of->event = atomic_read(&of->node->file.open_set->event);
  {
    const struct kernfs_file_ops *ops = kernfs_ops(of->node);
    len = ops->read ? ops->read(of, buf, (size_t)len, iocb->ki_pos) : -EINVAL;
  }
  kernfs_active_ref_put(of->node);
  mutex_unlock(&of->mutex);
  if (len < 0) goto out_free;
  // A partial copy fails the whole read and leaves the file position where it was.
  if (copy_to_iter(buf, (size_t)len, iter) != (size_t)len) {
    len = -EFAULT;
    goto out_free;
  }
  iocb->ki_pos += len;

out_free:
  kernfs_io_buffer_put(of, buf);
  return len;
}

static ssize_t kernfs_file_read(struct kiocb *iocb, struct iov_iter *iter) {
  struct kernfs_file_handle *of = kernfs_handle_of(iocb->ki_file);
  if (of->node->flags & KERNFS_HAS_SEQ_SHOW) return seq_read_iter(iocb, iter);
  return kernfs_file_read_direct(of, iocb, iter);
}

static ssize_t kernfs_file_write(struct kiocb *iocb, struct iov_iter *iter) {
  struct kernfs_file_handle *of = kernfs_handle_of(iocb->ki_file);
  ssize_t len = (ssize_t)iov_iter_count(iter);
  // A write longer than the atomic length is refused whole, never split.
  if (of->atomic_write_len) {
    // With an atomic length of 100, a write of 100 bytes passes and one of 101 gets -E2BIG. With
    // none set and 4096-byte pages, a write of 5000 is cut to 4096 and the short count is
    // returned.
    if ((size_t)len > of->atomic_write_len) return -E2BIG;
  } else {
    len = min(len, (ssize_t)PAGE_SIZE);
  }
  // The extra byte is for the terminator set below. A preallocated buffer has room for it too, as
  // kernfs_file_open allocates one byte more than the longest write accepted here.
  char *buf = kernfs_io_buffer_get(of, (size_t)len + 1);
  if (!buf) return -ENOMEM;
  // The data is copied before the handle's mutex and the active reference are taken, so a fault on
  // the caller's memory happens while neither is held.
  if (copy_from_iter(buf, (size_t)len, iter) != (size_t)len) {
    len = -EFAULT;
    goto out_free;
  }
  buf[len] = 0;

  mutex_lock(&of->mutex);
  if (!kernfs_active_ref_get(of->node)) {
    mutex_unlock(&of->mutex);
    len = -ENODEV;
    goto out_free;
  }
  {
    const struct kernfs_file_ops *ops = kernfs_ops(of->node);
    len = ops->write ? ops->write(of, buf, (size_t)len, iocb->ki_pos) : -EINVAL;
  }
  kernfs_active_ref_put(of->node);
  mutex_unlock(&of->mutex);
  // The node's write decides how much was consumed. An error or zero leaves the position alone.
  if (len > 0) iocb->ki_pos += len;

out_free:
  kernfs_io_buffer_put(of, buf);
  return len;
}

// ---- mappings -------------------------------------------------------------------------------------

static struct kernfs_file_handle *kernfs_handle_of_area(struct vm_area_struct *vma) {
  return kernfs_handle_of(vma->file);
}

static void kernfs_vma_open(struct vm_area_struct *vma) {
  struct kernfs_file_handle *of = kernfs_handle_of_area(vma);
  // An opening cannot report failure. If the node is gone, the area still exists but the node's
  // open is skipped, and later faults on it are refused.
  if (!of->saved_vm_ops) return;
  if (!kernfs_active_ref_get(of->node)) return;
  if (of->saved_vm_ops->open) of->saved_vm_ops->open(vma);
  kernfs_active_ref_put(of->node);
}

static unsigned int kernfs_vma_fault(struct fault_desc *vmf) {
  struct kernfs_file_handle *of = kernfs_handle_of_area(vmf->area);
  // saved_vm_ops is null when the node's mmap left the area without operations, so there is
  // nothing to fault a page in.
  if (!of->saved_vm_ops) return VM_FAULT_BUS_ERROR;
  if (!kernfs_active_ref_get(of->node)) return VM_FAULT_BUS_ERROR;
  unsigned int ret = VM_FAULT_BUS_ERROR;
  if (of->saved_vm_ops->fault) ret = of->saved_vm_ops->fault(vmf);
  kernfs_active_ref_put(of->node);
  return ret;
}

static unsigned int kernfs_vma_page_mkwrite(struct fault_desc *vmf) {
  struct kernfs_file_handle *of = kernfs_handle_of_area(vmf->area);
  if (!of->saved_vm_ops) return VM_FAULT_BUS_ERROR;
  if (!kernfs_active_ref_get(of->node)) return VM_FAULT_BUS_ERROR;
  // Zero lets the write to the page go ahead. A node without page_mkwrite still gets its file time
  // updated, which the wrapper has to do itself because it is installed for every wrapped area.
  unsigned int ret = 0;
  if (of->saved_vm_ops->page_mkwrite)
    ret = of->saved_vm_ops->page_mkwrite(vmf);
  else
    file_update_time(vmf->area->file);
  kernfs_active_ref_put(of->node);
  return ret;
}

static int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
  struct kernfs_file_handle *of = kernfs_handle_of_area(vma);
  if (!of->saved_vm_ops) return -EINVAL;
  if (!kernfs_active_ref_get(of->node)) return -EINVAL;
  int ret = -EINVAL;
  if (of->saved_vm_ops->access) ret = of->saved_vm_ops->access(vma, addr, buf, len, write);
  kernfs_active_ref_put(of->node);
  return ret;
}

static const struct vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

static int kernfs_file_mmap(struct file *file, struct vm_area_struct *vma) {
  struct kernfs_file_handle *of = kernfs_handle_of(file);
  if (!(of->node->flags & KERNFS_HAS_MMAP)) return -ENODEV;
  int rc = -ENODEV;
  mutex_lock(&of->mutex);
  // Taken under the handle's mutex, which also guards mapped and saved_vm_ops against a second
  // mmap on the same handle.
  if (!kernfs_active_ref_get(of->node)) goto out_unlock;
  // Called without a null test; the KERNFS_HAS_MMAP check above stands for it.
  rc = kernfs_ops(of->node)->mmap(of, vma);
  if (rc) goto out_put;
  // The operation gave the area another backing: nothing to wrap.
  if (vma->file != file) goto out_put;
  rc = -EINVAL;
  // A handle has room for one saved operations table. A second mapping passes if the node sets the
  // same table again and gets -EINVAL if it sets another, since the wrappers could not tell the
  // two areas apart.
  if (of->mapped && of->saved_vm_ops != vma->ops) goto out_put;
  // Operations with a close cannot be wrapped.
  if (vma->ops && vma->ops->close) goto out_put;
  rc = 0;
  of->mapped = true;
  // The table is saved before the wrapper replaces it; every wrapper finds the node's operations
  // through this field.
  of->saved_vm_ops = vma->ops;
  vma->ops = &kernfs_vm_ops;
out_put:
  kernfs_active_ref_put(of->node);
out_unlock:
  mutex_unlock(&of->mutex);
  return rc;
}

// ---- open and release -----------------------------------------------------------------------------

static int kernfs_file_open(struct inode *inode, struct file *file) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  // Held for the whole open and dropped on both the success and the error path. An open file keeps
  // no active reference, so each later call takes its own and fails once the node is removed.
  if (!kernfs_active_ref_get(kn)) return -ENODEV;
  const struct kernfs_file_ops *ops = kernfs_ops(kn);
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;
  struct kernfs_file_handle *of = nullptr;
  int error = -EACCES;

  if (kernfs_tree_of(kn)->flags & KERNFS_TREE_EXTRA_OPEN_CHECK) {
    // Checks the mode bits themselves, not the caller's rights: a 0444 file opened for writing
    // gives -EACCES even to a caller that permission checks would let through.
    if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write)) goto err_out;
    if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read)) goto err_out;
  }

  error = -ENOMEM;
  // Zeroing matters: released and mapped start false, event starts at 0, and prealloc_buffer is
  // null for the error path and for kernfs_io_buffer_get.
  of = (struct kernfs_file_handle *)kzalloc(sizeof(*of), GFP_KERNEL);
  if (!of) goto err_out;
  __mutex_init(&of->mutex, "&of->mutex", nullptr);
  of->node = kn;
  of->file = file;
  of->atomic_write_len = ops->atomic_write_len;

  error = -EINVAL;
  // Nodes with seq_show read through the sequential file's own buffer, so the combination with a
  // handle buffer is refused.
  if (ops->prealloc && ops->seq_show) goto err_free;
  if (ops->prealloc) {
    size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
    error = -ENOMEM;
    of->prealloc_buffer = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!of->prealloc_buffer) goto err_free;
    __mutex_init(&of->prealloc_mutex, "&of->prealloc_mutex", nullptr);
  }

  // Every kernfs file has a sequential record, if only to carry the handle.
  error = seq_open(file, (kn->flags & KERNFS_HAS_SEQ_SHOW) ? &kernfs_seq_ops : nullptr);
  if (error) goto err_free;
  of->seq_file = (struct seq_file *)file->private_data;
  of->seq_file->private_data = of;
  if (file->f_mode & FM_WRITE) file->f_mode |= FM_PWRITE;

  // Comes after the handle is linked to its record, because from here on a drain can find it in
  // the set.
  error = kernfs_open_set_get(kn, of);
  if (error) goto err_seq_release;
  if (ops->open) {
    error = ops->open(of);
    if (error) goto err_put_set;
  }
  kernfs_active_ref_put(kn);
  return 0;

// The labels undo the steps in reverse order and fall through, so a new step needs its undo at the
// matching place.
err_put_set:
  kernfs_open_set_put(kn, of);
err_seq_release:
  seq_release(inode, file);
  file->private_data = nullptr;
err_free:
  kfree(of->prealloc_buffer);
  kfree(of);
err_out:
  kernfs_active_ref_put(kn);
  return error;
}

static int kernfs_file_release(struct inode *inode, struct file *file) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  struct kernfs_file_handle *of = kernfs_handle_of(file);
  if (kn->flags & KERNFS_HAS_RELEASE) {
    mutex_lock(&kernfs_open_file_mutex);
    // Must come before the handle leaves the open set. The shared mutex makes a concurrent drain
    // either finish its release call first or find it already done.
    kernfs_release_handle(kn, of);
    mutex_unlock(&kernfs_open_file_mutex);
  }
  kernfs_open_set_put(kn, of);
  // The handle was fetched into a local beforehand, since the sequential record that points to it
  // is freed here.
  seq_release(inode, file);
  kfree(of->prealloc_buffer);
  kfree(of);
  return 0;
}

void kernfs_drain_open_handles(struct kernfs_node *kn) {
  // Handles of other nodes need no work: their later calls simply fail to get an active reference.
  if (!(kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE))) return;
  unsigned long flags = arch_local_irq_save();
  struct kernfs_open_set *on = kn->file.open_set;
  // The temporary count keeps the set alive while this waits for the mutex, even if the last
  // handle is closed meanwhile. The put with no handle at the end gives it back and may free the
  // set.
  if (on) atomic_inc(&on->refs);
  arch_local_irq_restore(flags);
  if (!on) return;

  mutex_lock(&kernfs_open_file_mutex);
  struct kernfs_file_handle *of;
  list_for_each_entry(of, &on->handles, list) {
    // Later accesses fault into the wrapper operations, which refuse.
    if (kn->flags & KERNFS_HAS_MMAP) unmap_mapping_range(file_inode(of->file)->i_mapping, 0, 0, 1);
    if (kn->flags & KERNFS_HAS_RELEASE) kernfs_release_handle(kn, of);
  }
  mutex_unlock(&kernfs_open_file_mutex);
  kernfs_open_set_put(kn, nullptr);
}

// ---- polling and notification ---------------------------------------------------------------------

unsigned int kernfs_default_poll(struct kernfs_file_handle *of, struct poll_table *pt) {
  struct kernfs_open_set *on = of->node->file.open_set;
  // Queued before the counter is compared. kernfs_notify steps the counter before it wakes, so a
  // change between the two lines is either seen here or wakes the poller.
  poll_wait(of->file, &on->poll, pt);
  // The set starts at 1 and a fresh handle at 0, so a poll before the first read reports a change.
  // A read brings the handle to 1 and polls go quiet; a notification makes the set 2, and polls
  // report it until the next read.
  if (of->event != atomic_read(&on->event)) return DEFAULT_POLLMASK | POLLERR | POLLPRI;
  return DEFAULT_POLLMASK;
}

static unsigned int kernfs_file_poll(struct file *file, struct poll_table *pt) {
  struct kernfs_file_handle *of = kernfs_handle_of(file);
  struct kernfs_node *kn = of->node;
  // A removed node reports an error and a change at once, so the poller does not sleep on it.
  if (!kernfs_active_ref_get(kn)) return DEFAULT_POLLMASK | POLLERR | POLLPRI;
  const struct kernfs_file_ops *ops = kernfs_ops(kn);
  unsigned int ret = ops->poll ? ops->poll(of, pt) : kernfs_default_poll(of, pt);
  kernfs_active_ref_put(kn);
  return ret;
}

// Nodes waiting for the notification work, linked through
// next_pending_notify; the list head itself ends the list.
static struct kernfs_node *kernfs_notify_list;
// A null next_pending_notify means "not queued", so the last queued node needs some other,
// non-null value. This address is only compared, never followed.
#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)

static void kernfs_notify_workfn(struct work_item *work);
static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(struct kernfs_node *kn) {
  if (WARN_ON(kernfs_type(kn) != KERNFS_FILE)) return;
  unsigned long flags = arch_local_irq_save();
  struct kernfs_open_set *on = kn->file.open_set;
  if (on) {
    atomic_inc(&on->event);
    wake_up_interruptible(&on->poll);
  }
  arch_local_irq_restore(flags);

  flags = arch_local_irq_save();
  // A node that is already queued is not queued again: several calls before the work runs step the
  // counter each time but give one round of inode notifications. The reference taken here belongs
  // to the queue.
  if (!kn->file.next_pending_notify) {
    kernfs_get(kn);
    // Nodes are pushed at the front. Notifying A and then B gives B, A, end marker, and the work
    // handles B first.
    kn->file.next_pending_notify = kernfs_notify_list ? kernfs_notify_list : KERNFS_NOTIFY_EOL;
    kernfs_notify_list = kn;
    schedule_work(&kernfs_notify_work);
  }
  arch_local_irq_restore(flags);
}

static void kernfs_notify_workfn(struct work_item *work) {
  for (;;) {
    unsigned long flags = arch_local_irq_save();
    struct kernfs_node *kn = kernfs_notify_list;
    if (!kn || kn == KERNFS_NOTIFY_EOL) {
      kernfs_notify_list = nullptr;
      arch_local_irq_restore(flags);
      return;
    }
    kernfs_notify_list = kn->file.next_pending_notify;
    // Cleared before the watchers are told, so a notification arriving from now on queues the node
    // again instead of being lost.
    kn->file.next_pending_notify = nullptr;
    arch_local_irq_restore(flags);

    // Taken with interrupts back on, as a mutex may sleep. It also holds renames off while the
    // node's name and parent are used below.
    mutex_lock(&kernfs_mutex);
    struct kernfs_mount_info *info;
    list_for_each_entry(info, &kernfs_tree_of(kn)->supers, mount_link) {
      // Each mount of the tree has its own inode for the node. The lookup only finds one already
      // in memory, and a mount without one is skipped.
      struct inode *inode = ilookup(info->sb, kernfs_ino(kn));
      if (!inode) continue;
      struct kernfs_node *parent = kernfs_parent_get(kn);
      struct inode *p_inode = parent ? ilookup(info->sb, kernfs_ino(parent)) : nullptr;
      if (p_inode) {
        struct hashed_name name = HASHED_NAME_INIT(kn->name, (u32)strlen(kn->name));
        fsnotify_hook_inode_modify(inode, p_inode, &name);
      } else {
        fsnotify_hook_inode_modify(inode, nullptr, nullptr);
      }
      iput(p_inode);
      kernfs_put(parent);
      iput(inode);
    }
    mutex_unlock(&kernfs_mutex);
    // Gives back the queue's reference, so the node must not be touched after this.
    kernfs_put(kn);
  }
}

// Writes are handed to the node's operation within the call and nothing is kept back here, so
// there is nothing to flush.
static int kernfs_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

const struct file_ops kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = kernfs_file_read,
    .write_iter = kernfs_file_write,
    .poll = kernfs_file_poll,
    .mmap = kernfs_file_mmap,
    .open = kernfs_file_open,
    .release = kernfs_file_release,
    .fsync = kernfs_file_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};
