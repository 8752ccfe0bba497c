// Sync files: creation from a fence, the fence of a descriptor, poll,
// and the merge and info requests.
#include "nolvo/sync_file.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/poll.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/processor.h"

namespace {

// Declared ahead of its definition because the allocator and the descriptor lookup both need its
// address.
extern const struct file_ops sync_file_fops;

// Returns a sync file with no fence yet; the caller fills that in. From here on the file owns the
// structure, so giving it up means fput(sf->file), not kfree.
struct sync_file *sync_file_alloc(void) {
  auto *sf = (struct sync_file *)kzalloc(sizeof(struct sync_file), GFP_KERNEL);
  if (!sf) return nullptr;
  struct file *file = anon_inode_getfile("sync_file", &sync_file_fops, sf, 0);
  if (IS_ERR(file)) {
    // No file exists to release the structure, so it is freed directly.
    kfree(sf);
    return nullptr;
  }
  sf->file = file;
  __init_waitqueue_head(&sf->wq, "&sync_file->wq", nullptr);
  // Poll reads an empty node as "callback not queued", so the list head must be valid from the
  // start.
  INIT_LIST_HEAD(&sf->cb.node);
  return sf;
}

// The sync file at `fd` with a reference on its file, or null.
struct sync_file *sync_file_fdget(int fd) {
  if (fd < 0) return nullptr;
  struct file *file = fget((unsigned int)fd);
  if (!file) return nullptr;
  // The operations table is what identifies a sync file; private_data of another kind of file
  // would be some other type.
  if (file->f_op != &sync_file_fops) {
    fput(file);
    return nullptr;
  }
  return (struct sync_file *)file->private_data;
}

// The fences a sync file stands for: an array's members or its one fence.
struct dma_fence **get_fences(struct sync_file *sf, unsigned int *count) {
  // The returned pointers are borrowed: they stay good while the sync file lives and keeps its
  // fence. For a single fence the list is the field inside the sync file itself.
  if (struct dma_fence_array *array = to_dma_fence_array(sf->fence)) {
    *count = array->member_count;
    return array->fences;
  }
  *count = 1;
  return &sf->fence;
}

// The slot is written first but kept only for a pending fence. A signalled one takes no reference
// and leaves the index alone, so the next fence overwrites it.
void add_fence(struct dma_fence **fences, unsigned int *i, struct dma_fence *fence) {
  fences[*i] = fence;
  if (!dma_fence_is_signaled(fence)) {
    dma_fence_get(fence);
    (*i)++;
  }
}

// Builds a new sync file and leaves both inputs unchanged. With pending fences of contexts 1 and 4
// in one and 4 and 7 in the other, the result holds three: 1, the later of the two 4s, and 7.
struct sync_file *sync_file_merge(const char *name, struct sync_file *a, struct sync_file *b) {
  struct sync_file *sf = sync_file_alloc();
  if (!sf) return nullptr;
  unsigned int a_count, b_count, i = 0, ia = 0, ib = 0;
  struct dma_fence **a_fences = get_fences(a, &a_count);
  struct dma_fence **b_fences = get_fences(b, &b_count);
  struct dma_fence **fences = nullptr;
  // Keeps the sum from wrapping and lets the count fit the int passed to dma_fence_array_create.
  if (a_count > (unsigned int)INT_MAX - b_count) goto err;
  fences = (struct dma_fence **)kcalloc(a_count + b_count, sizeof(*fences), GFP_KERNEL);
  if (!fences) goto err;
  // Both lists are in context order: one fence per context, the later of two.
  while (ia < a_count && ib < b_count) {
    struct dma_fence *pa = a_fences[ia], *pb = b_fences[ib];
    if (pa->context < pb->context) {
      add_fence(fences, &i, pa);
      ia++;
    } else if (pa->context > pb->context) {
      add_fence(fences, &i, pb);
      ib++;
    } else {
      // Sequence numbers are compared here because both fences share a context; across contexts
      // the order says nothing.
      add_fence(fences, &i, __dma_fence_is_later(pa->seqno, pb->seqno, pa->ops) ? pa : pb);
      ia++;
      ib++;
    }
  }
  for (; ia < a_count; ia++) add_fence(fences, &i, a_fences[ia]);
  for (; ib < b_count; ib++) add_fence(fences, &i, b_fences[ib]);
  // Every fence had signalled, yet the result still needs one. Any signalled fence will do, so the
  // first of a is taken with its own reference.
  if (i == 0) fences[i++] = dma_fence_get(a_fences[0]);
  if (a_count + b_count > i) {
    auto **shrunk = (struct dma_fence **)krealloc(fences, i * sizeof(*fences), GFP_KERNEL);
    // A failed krealloc leaves the old block valid, so the error path can still walk and free it.
    if (!shrunk) goto err;
    fences = shrunk;
  }
  // A lone fence needs no array: its reference moves to the sync file and just the pointer list is
  // freed.
  if (i == 1) {
    sf->fence = fences[0];
    kfree(fences);
  } else {
    // On success the array takes over the list and its references. It gets a fresh context, as it
    // belongs to no member's timeline.
    struct dma_fence_array *array = dma_fence_array_create((int)i, fences, dma_fence_context_alloc(1), 1, false);
    if (!array) goto err;
    sf->fence = &array->base;
  }
  strlcpy(sf->merge_name, name, sizeof(sf->merge_name));
  return sf;
// The index equals the number of references held, so counting down drops exactly those. The final
// fput frees the sync file through its release.
err:
  while (i) dma_fence_put(fences[--i]);
  kfree(fences);
  fput(sf->file);
  return nullptr;
}

void fence_check_cb(struct dma_fence *, struct fence_callback *cb) {
  wake_up_all(&container_of(cb, struct sync_file, cb)->wq);
}

// The poller joins the wait queue before the fence is tested, so a signal arriving in between
// still wakes it. The flag bit lets one poller alone queue the shared callback, even when two
// arrive together.
unsigned int sync_file_poll(struct file *file, struct poll_table *wait) {
  struct sync_file *sf = (struct sync_file *)file->private_data;
  poll_wait(file, &sf->wq, wait);
  if (list_empty(&sf->cb.node) && !test_and_set_bit(SYNC_FILE_POLL_ENABLED, &sf->flags)) {
    // A negative result means the fence has already signalled and no callback will come, so the
    // waiters are woken here.
    if (dma_fence_add_callback(sf->fence, &sf->cb, fence_check_cb) < 0) wake_up_all(&sf->wq);
  }
  return dma_fence_is_signaled(sf->fence) ? POLLIN : 0;
}

// The descriptor number is reserved first, while failing is cheap, and filled last, because other
// threads can use it once installed.
long ioctl_merge(struct sync_file *sf, unsigned long arg) {
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) return fd;
  struct sync_merge_request data;
  long err;
  struct sync_file *other, *merged;
  if (_copy_from_user(&data, (const void __user *)arg, sizeof(data))) {
    err = -EFAULT;
    goto put_fd;
  }
  if (data.flags || data.pad) {
    err = -EINVAL;
    goto put_fd;
  }
  other = sync_file_fdget(data.other_fd);
  if (!other) {
    err = -ENOENT;
    goto put_fd;
  }
  // The name comes from the caller and may lack a terminator, which strlcpy needs to find its end.
  data.name[sizeof(data.name) - 1] = 0;
  merged = sync_file_merge(data.name, sf, other);
  if (!merged) {
    err = -ENOMEM;
    goto put_other;
  }
  data.result_fd = fd;
  // Copied out before fd_install: up to that point the number can still be withdrawn and the
  // merged file dropped.
  if (_copy_to_user((void __user *)arg, &data, sizeof(data))) {
    err = -EFAULT;
    fput(merged->file);
    goto put_other;
  }
  // The merged file's reference passes to the descriptor, so it is not put here; the other file's
  // lookup reference is.
  fd_install((unsigned int)fd, merged->file);
  fput(other->file);
  return 0;
put_other:
  fput(other->file);
put_fd:
  put_unused_fd((unsigned int)fd);
  return err;
}

int fill_fence_status(struct dma_fence *fence, struct sync_fence_status *info) {
  strlcpy(info->timeline, fence->ops->timeline_name(fence), sizeof(info->timeline));
  strlcpy(info->driver, fence->ops->driver_name(fence), sizeof(info->driver));
  info->status = dma_fence_get_status(fence);
  // A fence signalled on another path gets its time just after the bit.
  while (test_bit(DMA_FENCE_FLAG_SIGNALED_BIT, &fence->flags) &&
         !test_bit(DMA_FENCE_FLAG_TIMESTAMP_BIT, &fence->flags))
    cpu_relax();
  info->signal_time_ns =
      test_bit(DMA_FENCE_FLAG_TIMESTAMP_BIT, &fence->flags) ? (u64)READ_ONCE(fence->signal_time) : 0;
  return info->status;
}

// Callers can ask twice: with fence_count 0 to learn the count, then with an array large enough
// for it.
long ioctl_fence_info(struct sync_file *sf, unsigned long arg) {
  struct sync_file_status info;
  if (_copy_from_user(&info, (const void __user *)arg, sizeof(info))) return -EFAULT;
  if (info.flags || info.pad) return -EINVAL;
  unsigned int count;
  struct dma_fence **fences = get_fences(sf, &count);
  struct sync_fence_status *statuses = nullptr;
  long ret = 0;
  if (!info.fence_count) {
    // Only the count is wanted: the array is not touched.
    info.status = dma_fence_get_status(sf->fence);
  } else {
    info.status = 1;
    if (info.fence_count < count) return -EINVAL;
    // A 64-bit address beyond this machine's 32 cannot be the caller's memory.
    if (info.fence_array_addr >> 32) return -EFAULT;
    size_t size = count * sizeof(*statuses);
    // Zeroed memory matters because strlcpy leaves the bytes after each terminator alone and the
    // whole block goes to the caller.
    statuses = (struct sync_fence_status *)kzalloc(size, GFP_KERNEL);
    if (!statuses) return -ENOMEM;
    for (unsigned int i = 0; i < count; i++) {
      int status = fill_fence_status(fences[i], &statuses[i]);
      // The first status of zero or below sticks: 1, 0, 1 ends as 0, and 1, 1 stays 1.
      info.status = info.status <= 0 ? info.status : status;
    }
    if (_copy_to_user((void __user *)(unsigned long)info.fence_array_addr, statuses, size)) {
      kfree(statuses);
      return -EFAULT;
    }
  }
  sync_file_get_name(sf, info.name, sizeof(info.name));
  // Reports the real number of fences, which may be less than the room the caller offered.
  info.fence_count = count;
  if (_copy_to_user((void __user *)arg, &info, sizeof(info))) ret = -EFAULT;
  kfree(statuses);
  return ret;
}

long sync_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct sync_file *sf = (struct sync_file *)file->private_data;
  switch (cmd) {
    case SYNC_IOC_MERGE: return ioctl_merge(sf, arg);
    case SYNC_IOC_FILE_INFO: return ioctl_fence_info(sf, arg);
    default: return -ENOTTY;
  }
}

int sync_file_release(struct inode *, struct file *file) {
  struct sync_file *sf = (struct sync_file *)file->private_data;
  // The callback lives inside the sync file, so it must leave the fence's list before the memory
  // is freed. The bit tells whether poll ever tried to queue it.
  if (test_bit(SYNC_FILE_POLL_ENABLED, &sf->flags)) dma_fence_remove_callback(sf->fence, &sf->cb);
  dma_fence_put(sf->fence);
  kfree(sf);
  return 0;
}

const struct file_ops sync_file_fops = {
    .poll = sync_file_poll,
    .ioctl = sync_file_ioctl,
    .ioctl_32bit = sync_file_ioctl,
    .release = sync_file_release,
};

}  // namespace

// Takes its own reference on the fence, so the caller keeps and later drops its own.
struct sync_file *sync_file_create(struct dma_fence *fence) {
  struct sync_file *sf = sync_file_alloc();
  if (!sf) return nullptr;
  sf->fence = dma_fence_get(fence);
  return sf;
}
EXPORT_SYMBOL(sync_file_create);

struct dma_fence *sync_file_get_fence(int fd) {
  struct sync_file *sf = sync_file_fdget(fd);
  if (!sf) return nullptr;
  // The fence reference comes before fput, since the file may hold the last one.
  struct dma_fence *fence = dma_fence_get(sf->fence);
  fput(sf->file);
  return fence;
}
EXPORT_SYMBOL(sync_file_get_fence);

// An empty merge name falls back to a built one: driver "drv", timeline "tl", context 5 and
// sequence number 3 give "drv-tl5-3".
char *sync_file_get_name(struct sync_file *sf, char *buf, int len) {
  if (sf->merge_name[0]) {
    strlcpy(buf, sf->merge_name, (size_t)len);
  } else {
    struct dma_fence *fence = sf->fence;
    snprintf(buf, (size_t)len, "%s-%s%llu-%lld", fence->ops->driver_name(fence), fence->ops->timeline_name(fence),
             (unsigned long long)fence->context, (long long)fence->seqno);
  }
  return buf;
}
EXPORT_SYMBOL(sync_file_get_name);
