// The test exporter: a misc device "dmabuf_test" (registered only with
// "dmabuf_test.enable=1") that hands user programs dma-buf descriptors of
// buffers in kernel memory and sync-file descriptors of fences it signals
// on request, and puts such fences on a buffer's reservation object.
#include "test_exporter.h"
#include "nolvo/dma-buf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/miscdevice.h"
#include "nolvo/moduleparam.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sync_file.h"
#include "nolvo/uaccess.h"

// Supplies buffers and fences that tests control, to kernel code through the test_exporter
// functions and to user programs through te_ioctl, which builds on them. A buffer is zeroed kernel
// memory whose test_buffer travels in the dma-buf's priv; the te_ops callbacks find it there and
// count their calls in test_exporter_stats. Fences reach user space inside sync files and are
// recognised later by their te_fence_ops pointer. Only the device depends on enable; the functions
// work without it.
#define MODULE_PARAM_PREFIX "dmabuf_test."

namespace {

bool enable;
// The mode makes the parameter read-only at run time. It has to be set at boot, since
// test_exporter_init reads it once.
module_param(enable, bool, 0444);

// The table and its single entry are embedded, so mapping allocates nothing and unmapping has
// nothing to free.
struct test_buffer {
  void *data;
  size_t size;
  struct sg_table table;
  struct scatterlist sg;
};

// Describes the whole buffer as one entry, whatever the direction. The table belongs to the buffer
// and is filled in again on each map.
struct sg_table *te_map(struct dma_buf_attach_record *attach, enum dma_direction) {
  auto *b = (struct test_buffer *)attach->dmabuf->priv;
  sg_init_one(&b->sg, b->data, (unsigned int)b->size);
  b->table.sgl = &b->sg;
  b->table.nents = b->table.orig_nents = 1;
  test_exporter_stats.maps++;
  return &b->table;
}

void te_unmap(struct dma_buf_attach_record *, struct sg_table *, enum dma_direction) { test_exporter_stats.unmaps++; }

// The data goes first, because its pointer is stored in the structure freed next.
void te_release(struct dma_buf *dmabuf) {
  auto *b = (struct test_buffer *)dmabuf->priv;
  kfree(b->data);
  kfree(b);
  test_exporter_stats.releases++;
}

// No cache work is done. te_end writes the same last_dir, so that field holds the direction of
// whichever call came last.
int te_begin(struct dma_buf *, enum dma_direction dir) {
  test_exporter_stats.begins++;
  test_exporter_stats.last_dir = dir;
  return 0;
}

int te_end(struct dma_buf *, enum dma_direction dir) {
  test_exporter_stats.ends++;
  test_exporter_stats.last_dir = dir;
  return 0;
}

// The data already has a kernel address, so there is no mapping to set up, and te_vunmap only
// counts.
void *te_vmap(struct dma_buf *dmabuf) {
  test_exporter_stats.vmaps++;
  return ((struct test_buffer *)dmabuf->priv)->data;
}

void te_vunmap(struct dma_buf *, void *) { test_exporter_stats.vunmaps++; }

const struct dma_buf_exporter_ops te_ops = {
    .caches_mapping = false,
    .map_attachment = te_map,
    .unmap_attachment = te_unmap,
    .release = te_release,
    .begin_cpu_access = te_begin,
    .end_cpu_access = te_end,
    .vmap = te_vmap,
    .vunmap = te_vunmap,
};

// ---- fences ----

struct te_fence {
  struct dma_fence base;
  // Lives in the same allocation as the fence, so the lock lasts as long as the fence that uses
  // it.
  spinlock_t lock;
};

const char *te_driver_name(struct dma_fence *) { return "dmabuf_test"; }
const char *te_timeline_name(struct dma_fence *) { return "dmabuf_test-timeline"; }
const struct fence_ops_table te_fence_ops = {
    false, te_driver_name, te_timeline_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

u64 te_seqno;

// ---- the device ----

long te_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
  // Checked before user memory is touched, so an unknown command gives -ENOTTY even with a bad
  // address.
  if (cmd != DMABUF_TEST_CREATE_BUFFER && cmd != DMABUF_TEST_CREATE_FENCE && cmd != DMABUF_TEST_SIGNAL &&
      cmd != DMABUF_TEST_ATTACH_FENCE)
    return -ENOTTY;
  struct dmabuf_test_request req;
  if (_copy_from_user(&req, (const void __user *)arg, sizeof(req))) return -EFAULT;
  long ret = 0;
  switch (cmd) {
    case DMABUF_TEST_CREATE_BUFFER: {
      struct dma_buf *buf = test_exporter_buffer((size_t)req.size);
      if (IS_ERR(buf)) return PTR_ERR(buf);
      int fd = dma_buf_fd(buf, O_CLOEXEC);
      if (fd < 0) {
        // Without a descriptor to own it, the buffer is dropped here, which ends in te_release.
        dma_buf_put(buf);
        return fd;
      }
      req.result = fd;
      break;
    }
    case DMABUF_TEST_CREATE_FENCE: {
      struct dma_fence *fence = test_exporter_fence();
      if (!fence) return -ENOMEM;
      struct sync_file *sf = sync_file_create(fence);
      // The sync file keeps its own reference, so this one goes whether or not the creation
      // worked; after a failure it frees the fence.
      dma_fence_put(fence);
      if (!sf) return -ENOMEM;
      int fd = get_unused_fd_flags(O_CLOEXEC);
      if (fd < 0) {
        fput(sf->file);
        return fd;
      }
      // Installing comes last because the file is then visible to the program. Up to this point a
      // failure can still be undone with fput.
      fd_install((unsigned int)fd, sf->file);
      req.result = fd;
      break;
    }
    case DMABUF_TEST_SIGNAL: {
      struct dma_fence *fence = sync_file_get_fence(req.fd);
      if (!fence) return -EINVAL;
      // Only the exporter's own fences: others belong to their producers.
      if (fence->ops != &te_fence_ops || req.fd2 > 0 || req.fd2 < -4095) {
        ret = -EINVAL;
      } else {
        // fd2 carries the error here: 0 signals without one, -5 signals with -EIO. It must be set
        // before signalling, as waiters may read it at once.
        if (req.fd2) dma_fence_set_error(fence, req.fd2);
        ret = dma_fence_signal(fence);
      }
      dma_fence_put(fence);
      return ret;
    }
    case DMABUF_TEST_ATTACH_FENCE: {
      struct dma_buf *buf = dma_buf_get(req.fd);
      if (IS_ERR(buf)) return PTR_ERR(buf);
      struct dma_fence *fence = sync_file_get_fence(req.fd2);
      if (!fence) {
        dma_buf_put(buf);
        return -EINVAL;
      }
      ret = test_exporter_add_fence(buf, fence, req.flags & DMABUF_TEST_EXCLUSIVE);
      // A fence that was added is held by the reservation object, so both references taken here
      // can go on success and failure alike.
      dma_fence_put(fence);
      dma_buf_put(buf);
      return ret;
    }
    default: return -ENOTTY;
  }
  if (_copy_to_user((void __user *)arg, &req, sizeof(req))) {
    // The descriptor stays; the caller learns nothing of it.
    return -EFAULT;
  }
  return 0;
}

// One handler serves both kinds of caller, so dmabuf_test_request needs the same layout for 32-bit
// programs.
const struct file_ops te_fops = {
    .ioctl = te_ioctl,
    .ioctl_32bit = te_ioctl,
};

struct misc_device te_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "dmabuf_test",
    .ops = &te_fops,
    .mode = 0600,
};

}  // namespace

struct test_exporter_stats test_exporter_stats;

// Failures come back as error pointers, not null, so callers must test with IS_ERR.
struct dma_buf *test_exporter_buffer(size_t size) {
  if (!size || size > DMABUF_TEST_MAX_SIZE) return (struct dma_buf *)ERR_PTR(-EINVAL);
  auto *b = (struct test_buffer *)kzalloc(sizeof(struct test_buffer), GFP_KERNEL);
  if (!b) return (struct dma_buf *)ERR_PTR(-ENOMEM);
  b->data = kzalloc(size, GFP_KERNEL);
  b->size = size;
  if (!b->data) {
    kfree(b);
    return (struct dma_buf *)ERR_PTR(-ENOMEM);
  }
  struct dma_buf_export_args args = {"dmabuf_test", nullptr, &te_ops, size, O_RDWR, nullptr, b};
  struct dma_buf *buf = dma_buf_export(&args);
  if (IS_ERR(buf)) {
    // A failed export has not taken over the buffer, so te_release will not run and both
    // allocations are freed here.
    kfree(b->data);
    kfree(b);
  }
  return buf;
}

// The caller owns the returned reference; null means no memory.
struct dma_fence *test_exporter_fence(void) {
  auto *f = (struct te_fence *)kzalloc(sizeof(struct te_fence), GFP_KERNEL);
  if (!f) return nullptr;
  // A timeline of its own, so that merges keep every such fence.
  spin_lock_init(&f->lock);
  dma_fence_init(&f->base, &te_fence_ops, &f->lock, dma_fence_context_alloc(1), ++te_seqno);
  return &f->base;
}

// If the lock wait is interrupted, the error is returned and nothing is added. A shared fence
// needs a slot reserved under the same lock; an exclusive one does not.
int test_exporter_add_fence(struct dma_buf *buf, struct dma_fence *fence, bool exclusive) {
  int ret = dma_resv_lock_interruptible(buf->resv, nullptr);
  if (ret) return ret;
  if (exclusive) {
    dma_resv_add_excl_fence(buf->resv, fence);
  } else {
    ret = dma_resv_reserve_shared(buf->resv, 1);
    if (!ret) dma_resv_add_shared_fence(buf->resv, fence);
  }
  dma_resv_unlock(buf->resv);
  return ret;
}

static int __init test_exporter_init(void) {
  // Being disabled is no failure: init reports success and leaves the device out.
  if (!enable) return 0;
  return misc_register(&te_misc);
}
device_initcall(test_exporter_init);
