// io_uring rings: the set-up call, the ring file "[io_uring]" with its
// mapping, poll and asynchronous-notification operations, and the
// accounting of the ring pages against the locked-memory limit.
#include "nolvo/cgroup.h"
#include "internal.h"
#include "net/net_namespace.h"
#include "net/socket.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

// Builds a ring from a caller's parameter record and exposes it as a file. The set-up call copies
// and checks the record, sizes both queues, charges their pages, allocates the context and the
// shared memory, attaches a worker pool and, on request, a polling thread, then reports field
// offsets and installs a descriptor. The context hangs off the file's private_data, which is where
// the mapping and poll operations find it. Until the file exists a failure unwinds through the err
// label in ring_create; from then on the file's release owns the context.
struct kmem_cache *req_cachep;

// Makes no check of its own: the cast is right only for a ring file, so code holding a file of
// unknown kind must test f_op first.
struct ring_ctx *ring_ctx_of(struct file *file) { return (struct ring_ctx *)file->private_data; }

bool io_is_ring_file(const struct file *file) { return file->f_op == &ring_fops; }

struct sock *io_uring_get_socket(struct file *file) {
  if (!io_is_ring_file(file)) return nullptr;
  struct ring_ctx *ctx = ring_ctx_of(file);
  return ctx && ctx->ring_sock ? ctx->ring_sock->sk : nullptr;
}

// The smallest order k with n <= 4096 * 2^k.
static unsigned int size_order(unsigned long n) {
  // Zero and anything up to 4096 give 0, 4097 gives 1, and 10000 gives 2, since 8192 is too small
  // and 16384 fits.
  unsigned int k = 0;
  while ((4096ul << k) < n) k++;
  return k;
}

static unsigned long rings_size(u32 sq_entries, u32 cq_entries) {
  return sizeof(struct ring_region) + (unsigned long)cq_entries * sizeof(struct ring_cqe) +
         (unsigned long)sq_entries * sizeof(u32);
}

// Counts what the two blocks occupy after rounding to powers of two, not the bytes in use: a block
// of 20000 bytes is charged as 8 pages. It has to agree with the sizes that allocate_rings
// requests, or the charge would not match the memory held.
static unsigned long ring_pages(u32 sq_entries, u32 cq_entries) {
  return (1ul << size_order(rings_size(sq_entries, cq_entries))) +
         (1ul << size_order((unsigned long)sq_entries * sizeof(struct ring_sqe)));
}

// Charges the user through a compare-and-exchange loop, so two set-ups racing for the same
// allowance cannot both take it: the loser reads the counter again and repeats the limit check.
// With a limit of 16 pages and 14 charged, a request for 4 gives 18 and fails, leaving the counter
// untouched.
static int account_mem(struct user_struct *user, unsigned long pages) {
  unsigned long limit = current_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  int cur, next;
  do {
    cur = atomic_read(&user->locked_vm_pages);
    next = cur + (int)pages;
    if ((unsigned long)next > limit) return -ENOMEM;
  } while (atomic_cmpxchg(&user->locked_vm_pages, cur, next) != cur);
  return 0;
}

// The user's counter is reduced only if this ring was charged against the limit, while the address
// space's figure is kept for privileged creators as well. Clearing ring_pages turns a second call
// into a no-op.
void ring_unaccount_mem(struct ring_ctx *ctx) {
  if (!ctx->ring_pages) return;
  if (ctx->limit_mem) atomic_sub((int)ctx->ring_pages, &ctx->user->locked_vm_pages);
  if (ctx->mm_account) ctx->mm_account->locked_pages -= ctx->ring_pages;
  ctx->ring_pages = 0;
}

// ---- the ring file --------------------------------------------------------------------------------

static int ring_mmap(struct file *file, struct vm_area_struct *area) {
  struct ring_ctx *ctx = ring_ctx_of(file);
  unsigned long off = area->file_pgoff << PAGE_SHIFT;
  void *block;
  unsigned int order;
  switch (off) {
  // Both queue offsets lead to the same block, so one mapping can reach the submission and the
  // completion side. The offset must match exactly; one that points into the middle of a block is
  // refused.
  case RING_OFF_SQ_RING:
  case RING_OFF_CQ_RING:
    block = ctx->rings;
    order = ctx->rings_order;
    break;
  case RING_OFF_SQES:
    block = ctx->sq_sqes;
    order = ctx->sqes_order;
    break;
  default:
    return -EINVAL;
  }
  unsigned long len = area->end - area->start;
  // A shorter mapping is accepted, but a longer one would expose pages beyond the block. With
  // order 2 the ceiling is 16384 bytes.
  if (len > (PAGE_SIZE << order)) return -EINVAL;
  return remap_pfn_range(area, area->start, __pa(block) >> PAGE_SHIFT, len, area->page_prot);
}

static unsigned int ring_poll(struct file *file, struct poll_table *table) {
  struct ring_ctx *ctx = ring_ctx_of(file);
  // Registers on the wait queue before the indices are read, so a completion posted in between
  // still wakes the poller.
  poll_wait(file, &ctx->cq_wait, table);
  unsigned int mask = 0;
  struct ring_region *r = ctx->rings;
  // Writable means the submission queue is not full. The indices run freely and the unsigned
  // difference survives wrap-around: tail 2 and head 0xfffffffe give 4 entries.
  if (READ_ONCE(r->sq_tail) - ctx->cached_sq_head != READ_ONCE(r->sq_ring_entries)) mask |= POLLOUT | POLLWRNORM;
  // The overflow bit alone is enough to report readable, even when the ring's own indices match.
  if (ctx->cached_cq_tail != READ_ONCE(r->cq_head) || test_bit(0, &ctx->cq_check_overflow))
    mask |= POLLIN | POLLRDNORM;
  return mask;
}

static int ring_fasync(int fd, struct file *file, int on) {
  return fasync_helper(fd, file, on, &ring_ctx_of(file)->cq_fasync);
}

const struct file_ops ring_fops = {
    .poll = ring_poll,
    .mmap = ring_mmap,
    .flush = ring_flush_file,
    .release = ring_release,
    .fasync = ring_fasync,
    .show_fdinfo = ring_show_fdinfo,
};

// ---- set-up ---------------------------------------------------------------------------------

static void *alloc_block(unsigned long size, unsigned int *order) {
  *order = size_order(size);
  if (*order >= MAX_ORDER) return nullptr;
  // Zeroing matters because ring_mmap hands these pages to user space, and it also starts the
  // heads and tails at 0. The flags make a large request fail quietly rather than retry hard.
  return (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY | __GFP_COMP, *order);
}

// Gives 8 for both 5 and 8, and 1 for 0. The argument must not exceed 2^31, as p would then shift
// out to zero and the loop would never end; ring_create applies its entry limits before calling.
static u32 roundup_pow2(u32 n) {
  u32 p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Prepares the ring's private state; the shared memory, the owner and the accounting fields are
// filled in later by ring_create. The zeroed allocation lets the err path tell what has been
// obtained so far.
static struct ring_ctx *ring_ctx_alloc(const struct ring_params *p) {
  struct ring_ctx *ctx = (struct ring_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return nullptr;
  ctx->fallback_req = (struct io_kiocb *)kmem_cache_alloc(req_cachep, GFP_KERNEL);
  if (!ctx->fallback_req) goto err;
  {
    int bits = 0;
    while ((1u << (bits + 1)) <= p->cq_entries) bits++;  // log2(cq_entries)
    // Aims at about 32 completion entries per bucket, with at least two buckets: 4096 entries give
    // 12 - 5 = 7 bits, or 128 buckets, while 2 entries give 1 - 5, which is raised to 1 bit.
    bits -= 5;
    if (bits < 1) bits = 1;
    ctx->cancel_hash_bits = (unsigned int)bits;
    ctx->cancel_hash = (struct hlist_head *)kmalloc((1u << bits) * sizeof(struct hlist_head), GFP_KERNEL);
    if (!ctx->cancel_hash) goto err;
    for (unsigned int i = 0; i < (1u << bits); i++) INIT_HLIST_HEAD(&ctx->cancel_hash[i]);
  }
  atomic_set(&ctx->refs, 1);
  init_completion(&ctx->ref_comp);
  ctx->flags = p->flags;
  __init_waitqueue_head(&ctx->sqo_sq_wait, "&ctx->sqo_sq_wait", nullptr);
  __init_waitqueue_head(&ctx->cq_wait, "&ctx->cq_wait", nullptr);
  __init_waitqueue_head(&ctx->wait, "&ctx->wait", nullptr);
  __mutex_init(&ctx->uring_lock, "&ctx->uring_lock", nullptr);
  spin_lock_init(&ctx->completion_lock);
  spin_lock_init(&ctx->inflight_lock);
  INIT_LIST_HEAD(&ctx->defer_list);
  INIT_LIST_HEAD(&ctx->timeout_list);
  INIT_LIST_HEAD(&ctx->cq_overflow_list);
  INIT_LIST_HEAD(&ctx->iopoll_list);
  INIT_LIST_HEAD(&ctx->inflight_list);
  INIT_LIST_HEAD(&ctx->sqd_list);
  idr_init(&ctx->personalities);
  xa_init(&ctx->io_buffers);
  init_llist_head(&ctx->file_put_llist);
  INIT_DELAYED_WORK(&ctx->file_put_work, file_put_work_fn);
  return ctx;
err:
  kfree(ctx->cancel_hash);
  if (ctx->fallback_req) kmem_cache_free(req_cachep, ctx->fallback_req);
  kfree(ctx);
  return nullptr;
}

// Creates the block holding header, completion entries and submission index array, then a second
// one for the submission entries. Sizes are computed in 64 bits so that an oversized product is
// rejected instead of wrapping. Nothing is released here on failure; the caller does the
// unwinding.
static int allocate_rings(struct ring_ctx *ctx, const struct ring_params *p) {
  u64 size = (u64)sizeof(struct ring_region) + (u64)p->cq_entries * sizeof(struct ring_cqe) +
             (u64)p->sq_entries * sizeof(u32);
  if (size > 0xffffffffull) return -EOVERFLOW;
  struct ring_region *rings = (struct ring_region *)alloc_block((unsigned long)size, &ctx->rings_order);
  if (!rings) return -ENOMEM;
  ctx->rings = rings;
  ctx->sq_array = (u32 *)((char *)rings + sizeof(struct ring_region) + p->cq_entries * sizeof(struct ring_cqe));
  // The masks rely on both counts being powers of two: with 8 entries the mask is 7, and the
  // running index 9 lands in slot 1.
  rings->sq_ring_mask = p->sq_entries - 1;
  rings->cq_ring_mask = p->cq_entries - 1;
  rings->sq_ring_entries = p->sq_entries;
  rings->cq_ring_entries = p->cq_entries;
  ctx->sq_mask = rings->sq_ring_mask;
  ctx->cq_mask = rings->cq_ring_mask;
  u64 sqes = (u64)p->sq_entries * sizeof(struct ring_sqe);
  if (sqes > 0xffffffffull) return -EOVERFLOW;
  ctx->sq_sqes = (struct ring_sqe *)alloc_block((unsigned long)sqes, &ctx->sqes_order);
  if (!ctx->sq_sqes) return -ENOMEM;
  return 0;
}

static long ring_create(u32 entries, struct ring_params *p, struct ring_params __user *uparams) {
  if (!entries) return -EINVAL;
  if (entries > RING_MAX_ENTRIES) {
    if (!(p->flags & SETUP_CLAMP)) return -EINVAL;
    entries = RING_MAX_ENTRIES;
  }
  // A request for 100 entries becomes 128, with 256 completion entries by default. An explicit
  // completion size is rounded before it is compared, so 100 also becomes 128 and passes, while 60
  // becomes 64 and is refused.
  p->sq_entries = roundup_pow2(entries);
  if (p->flags & SETUP_CQ_SIZE) {
    if (!p->cq_entries) return -EINVAL;
    if (p->cq_entries > RING_MAX_CQ_ENTRIES) {
      if (!(p->flags & SETUP_CLAMP)) return -EINVAL;
      p->cq_entries = RING_MAX_CQ_ENTRIES;
    }
    p->cq_entries = roundup_pow2(p->cq_entries);
    if (p->cq_entries < p->sq_entries) return -EINVAL;
  } else {
    p->cq_entries = 2 * p->sq_entries;
  }

  struct user_struct *user = user_struct_get(current_cred()->user);
  bool limit_mem = !capable(CAP_IPC_LOCK);
  unsigned long pages = ring_pages(p->sq_entries, p->cq_entries);
  if (limit_mem) {
    int err = account_mem(user, pages);
    if (err) {
      user_struct_put(user);
      return err;
    }
  }
  struct ring_ctx *ctx = ring_ctx_alloc(p);
  if (!ctx) {
    // There is no context yet for the err path to work from, so the charge and the user reference
    // are undone by hand.
    if (limit_mem) atomic_sub((int)pages, &user->locked_vm_pages);
    user_struct_put(user);
    return -ENOMEM;
  }
  ctx->user = user;
  ctx->creds = cred_get(current_cred());
  task_ref_get(current_task);
  ctx->sqo_task = current_task;
  rcu_read_lock();
  ctx->sqo_blkcg_css = task_css(current_task, io_cgrp_id);
  // The RCU read section keeps the state from being freed between the lookup and taking the
  // reference. A failure is only recorded here and acted on once the accounting fields are set,
  // because the err path reads them.
  if (!css_tryget_online(ctx->sqo_blkcg_css)) ctx->sqo_blkcg_css = nullptr;
  rcu_read_unlock();
  if (current_task->mm) {
    // This pins the mm structure but not the address space behind it, so the ring does not keep an
    // exited creator's memory alive.
    mmgrab(current_task->mm);
    ctx->mm_account = current_task->mm;
    ctx->mm_account->locked_pages += pages;
  }
  ctx->limit_mem = limit_mem;
  ctx->ring_pages = pages;

  long ret = -ENODEV;
  if (!ctx->sqo_blkcg_css) goto err;  // the creator's block-cgroup state is going away
  ret = allocate_rings(ctx, p);
  if (ret) goto err;
  ctx->sq_entries = p->sq_entries;
  ctx->cq_entries = p->cq_entries;

  if (p->flags & SETUP_SQPOLL) {
    ret = sq_thread_setup(ctx, p);
    if (ret) goto err;
  } else if (p->flags & SETUP_SQ_AFFINITY) {
    ret = -EINVAL;
    goto err;
  }
  {
    struct wq_data data = {ctx->user, wq_submit_work, wq_free_work};
    if (p->flags & SETUP_ATTACH_POOL) {
      // The worker pool of another ring.
      struct file *f = fget(p->wq_fd);
      if (!f) {
        ret = -EBADF;
        goto err;
      }
      struct ring_ctx *other = f->f_op == &ring_fops ? ring_ctx_of(f) : nullptr;
      // The file reference is held across wq_get, so the other ring cannot be released while its
      // pool is being taken.
      bool shared = other && other->io_wq && wq_get(other->io_wq, &data);
      if (shared) ctx->io_wq = other->io_wq;
      fput(f);
      if (!shared) {
        ret = -EINVAL;
        goto err;
      }
    } else {
      struct io_wq *wq = wq_create(min(p->sq_entries, 4u), &data);
      if (IS_ERR(wq)) {
        ret = PTR_ERR(wq);
        goto err;
      }
      ctx->io_wq = wq;
    }
  }
  if (!(p->flags & SETUP_RINGS_DISABLED)) sq_thread_start(ctx);

  memset(&p->sq_off, 0, sizeof(p->sq_off));
  p->sq_off.head = __builtin_offsetof(ring_region, sq_head);
  p->sq_off.tail = __builtin_offsetof(ring_region, sq_tail);
  p->sq_off.ring_mask = __builtin_offsetof(ring_region, sq_ring_mask);
  p->sq_off.ring_entries = __builtin_offsetof(ring_region, sq_ring_entries);
  p->sq_off.flags = __builtin_offsetof(ring_region, sq_flags);
  p->sq_off.dropped = __builtin_offsetof(ring_region, sq_dropped);
  // Measured at run time because the index array follows the completion entries, whose number
  // varies from ring to ring.
  p->sq_off.array = (u32)((char *)ctx->sq_array - (char *)ctx->rings);
  memset(&p->cq_off, 0, sizeof(p->cq_off));
  p->cq_off.head = __builtin_offsetof(ring_region, cq_head);
  p->cq_off.tail = __builtin_offsetof(ring_region, cq_tail);
  p->cq_off.ring_mask = __builtin_offsetof(ring_region, cq_ring_mask);
  p->cq_off.ring_entries = __builtin_offsetof(ring_region, cq_ring_entries);
  p->cq_off.overflow = __builtin_offsetof(ring_region, cq_overflow);
  p->cq_off.cqes = __builtin_offsetof(ring_region, cqes);
  p->cq_off.flags = __builtin_offsetof(ring_region, cq_flags);
  p->features = RING_FEATURES;
  // Done before any descriptor exists, so a bad user pointer can still be unwound without the ring
  // having become visible.
  if (_copy_to_user(uparams, p, sizeof(*p))) {
    ret = -EFAULT;
    goto err;
  }
  {
    // The internal local socket, released with the ring.
    ret = sock_create_kern(&init_net, AF_UNIX, SOCK_RAW, 0, &ctx->ring_sock);
    if (ret) goto err;
    struct file *file = anon_inode_getfile("[io_uring]", &ring_fops, ctx, O_RDWR | O_CLOEXEC);
    if (IS_ERR(file)) {
      ret = PTR_ERR(file);
      goto err;
    }
    // From here on the context belongs to the file. The failures below drop the file instead of
    // jumping to err, which would free the context a second time.
    ctx->ring_sock->file = file;
    int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      fput(file);  // its release tears the ring down
      return fd;
    }
    ret = add_task_file(ctx, file);
    if (ret) {
      put_unused_fd((unsigned int)fd);
      fput(file);
      return ret;
    }
    // Must stay the last step: once installed, the descriptor can be used or closed by another
    // thread of the process.
    fd_install((unsigned int)fd, file);
    return fd;
  }
err:
  // Has to precede freeing the context, since it reads the user and the address space from it.
  ring_unaccount_mem(ctx);
  ring_ctx_free(ctx);
  return ret;
}

static long do_ring_setup(u32 entries, struct ring_params __user *uparams) {
  struct ring_params p;
  // The checks and the set-up work on this private copy, so later changes to the user's record
  // have no effect on them.
  if (_copy_from_user(&p, uparams, sizeof(p))) return -EFAULT;
  // Reserved words and unknown flags must be zero, so callers cannot come to depend on values that
  // are ignored.
  if (p.resv[0] || p.resv[1] || p.resv[2]) return -EINVAL;
  if (p.flags & ~SETUP_FLAGS_ALL) return -EINVAL;
  return ring_create(entries, &p, uparams);
}

// Entries, parameter record.
extern "C" long sys_io_uring_setup(struct saved_regs *regs) {
  return do_ring_setup((u32)regs->bx, (struct ring_params __user *)regs->cx);
}

static int io_uring_init(void) {
  // SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no check before
  // ring_ctx_alloc uses it.
  req_cachep = kmem_cache_create("io_kiocb", sizeof(struct io_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(io_uring_init);
