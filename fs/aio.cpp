// Native asynchronous I/O: contexts with a completion ring shared with user
// space, the per-address-space context table, the ring's backing file on
// the internal "aio" filesystem, the slot accounting that keeps the ring
// from overflowing, collecting completions, and the requests themselves
// (positioned reads and writes, file and data syncs on a work queue,
// one-shot polls) with their cancellation.
#include "nolvo/aio.h"

#include "nolvo/blkdev.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/eventfd.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/iocontext.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/panic.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/poll.h"
#include "nolvo/rcupdate.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"

// ---- user-visible records --------------------------------------------------------------------

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u
// With 4096-byte pages and 32-byte records this is 128. The ring header is exactly one record
// long, so it fills record 0 of page 0 and ring slot n lives in record n + 1.
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct aio_event))
#define AIO_MAX_SLOTS 0x800000u
#define AIO_INLINE_PAGES 8

// The start of the first ring page, mapped writable into user space. Readers advance head and
// aio_complete advances tail; the ring is empty when they are equal. Since user code can write any
// of these fields, the kernel keeps its own copy of the tail and the slot count in the context.
struct aio_ring_header {
  u32 id;
  u32 nr;
  u32 head;
  u32 tail;
  u32 magic;
  u32 compat_features;
  u32 incompat_features;
  u32 header_length;
};
static_assert(sizeof(aio_ring_header) == 32);

struct aio_event {
  u64 data;
  u64 obj;
  s64 res;
  s64 res2;
};
static_assert(sizeof(aio_event) == 32);

// The request as user space lays it out. Its size and offsets are part of the call interface, so
// the assertions below must keep holding. The kernel writes only key, at submission, and
// sys_io_cancel later insists on finding the same zero there.
struct aio_control_block {
  u64 data;
  u32 key;
  u32 rw_flags;
  u16 opcode;
  s16 reqprio;
  u32 fildes;
  u64 buf;
  u64 nbytes;
  s64 offset;
  u64 reserved2;
  u32 flags;
  u32 resfd;
};
static_assert(sizeof(aio_control_block) == 64);
static_assert(__builtin_offsetof(aio_control_block, key) == 8);
static_assert(__builtin_offsetof(aio_control_block, opcode) == 16);
static_assert(__builtin_offsetof(aio_control_block, fildes) == 20);
static_assert(__builtin_offsetof(aio_control_block, buf) == 24);
static_assert(__builtin_offsetof(aio_control_block, offset) == 40);
static_assert(__builtin_offsetof(aio_control_block, flags) == 56);
static_assert(__builtin_offsetof(aio_control_block, resfd) == 60);

enum : u16 {
  AIO_OP_PREAD = 0,
  AIO_OP_PWRITE = 1,
  AIO_OP_FSYNC = 2,
  AIO_OP_FDSYNC = 3,
  AIO_OP_POLL = 5,
  AIO_OP_PREADV = 7,
  AIO_OP_PWRITEV = 8,
};
#define AIO_FLAG_RESFD 0x1u
#define AIO_FLAG_IOPRIO 0x2u

// ---- records ----------------------------------------------------------------------------------

struct ctx_rq_wait {
  struct completion comp;
  atomic_t count;
};

// A context dies in stages. kill_ioctx kills users; when the last user reference goes,
// free_ioctx_users cancels what it can and kills request_refs; when the last request is gone,
// free_ioctx_reqs wakes the destroyer and queues free_ioctx. Requests hold request_refs and system
// calls hold users, so neither can see the memory vanish.
struct kioctx {
  struct percpu_ref users;
  // Set once, by the exchange in kill_ioctx, so that only one caller tears the context down.
  // Readers test it to stop waiting.
  atomic_t dead;
  struct percpu_ref request_refs;
  // The user address of the ring, which doubles as the id handed to user space. It changes if the
  // mapping is moved.
  unsigned long context_id;
  unsigned int cpu_slots;  // one processor: one counter
  unsigned int slot_batch;
  // The count the caller asked for, before doubling and rounding. This is the amount charged to
  // aio_nr, so exactly this must be given back.
  unsigned int requested_events;
  unsigned int ring_slots;
  unsigned long ring_address, ring_bytes;
  struct page **ring_page_refs;
  unsigned int ring_page_count;
  struct rcu_work_item free_work;
  struct ctx_rq_wait *destroy_waiter;
  // Slots not yet handed to cpu_slots. Together with cpu_slots, the requests in flight and
  // completions_pending they account for ring_slots - 1, so a completion finds a free record
  // without checking.
  atomic_t free_slots;
  // Guards cancel_list and the cancel procedures of the requests on it. Completions may take it
  // from interrupt context, hence the irqsave variants throughout.
  spinlock_t cancel_lock;
  struct list_head cancel_list;
  // Serialises the readers that move head. It is a sleeping lock because records are copied to
  // user memory while it is held.
  struct mutex ring_lock;
  struct wait_queue_head wait;
  // The kernel's own tail, used in place of the header's writable copy, and the number of
  // completions whose slots have not been returned yet. Both change under completion_lock.
  unsigned int tail, completions_pending;
  spinlock_t completion_lock;
  struct page *inline_pages[AIO_INLINE_PAGES];
  struct file *ring_file;
  unsigned int id;
};

// Indexed by the id stored in the ring header. Lookups walk it under RCU alone, so a replaced
// table is freed only after a grace period; writers hold the address space's ioctx_lock.
struct aio_context_table {
  struct rcu_entry rcu;
  unsigned int capacity;
  struct kioctx *table[];
};

struct aio_kiocb;
typedef int (*aio_cancel_fn)(struct aio_kiocb *req);

struct aio_fsync {
  struct file *file;
  struct work_item work;
  bool datasync;
  const struct cred *creds;
};

struct aio_poll {
  struct file *file;
  struct wait_queue_head *head;
  u32 events;
  bool done, cancelled, work_scheduled, work_need_resched;
  struct wait_entry wait;
  struct work_item work;
};

// One request in flight. The union works because every member begins with the file pointer:
// io_submit_one stores it through file, the handlers read it as their own member's field, and
// iocb_destroy drops it without knowing the opcode.
struct aio_kiocb {
  union {
    struct file *file;  // first in each member
    struct kiocb rw;
    struct aio_fsync fsync;
    struct aio_poll poll;
  };
  struct kioctx *context;
  aio_cancel_fn cancel;
  int (*rw_cancel)(struct kiocb *iocb);  // a driver's cancel procedure of a read or write
  struct aio_event io_result;
  // On the context's cancel_list while the request can be cancelled, otherwise self-linked.
  // Removal uses list_del_init so that list_empty stays meaningful and a second removal does no
  // harm.
  struct list_head active_link;
  // Starts at two, one for the submitter and one for the completion. A request may finish before
  // its submission has returned, and the submitter's share keeps it and its file alive until then.
  atomic_t refcount;
  struct eventfd_ctx *eventfd;
};

static struct kmem_cache *kioctx_cachep, *kiocb_cachep;
static struct mount *aio_mnt;

static DEFINE_SPINLOCK(aio_nr_lock);
// The requests reserved by all contexts together and their system-wide limit. aio_nr_lock covers
// changes to the total, which is compared with the limit under the same lock.
static unsigned long aio_nr, aio_max_nr = 0x10000;
static unsigned long ulong_zero = 0, ulong_max = ~0ul;

struct sysctl_table aio_sysctls[] = {
    {.name = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444, .child = nullptr,
     .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644, .child = nullptr,
     .handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = &ulong_zero, .extra2 = &ulong_max},
    {},
};

// ---- the ring file ----------------------------------------------------------------------------

static int aio_ring_move(struct vm_area_struct *area) {
  struct file *file = area->file;
  struct mm_struct *mm = area->owner_mm;
  int res = -EINVAL;
  spin_lock(&mm->ioctx_lock);
  struct aio_context_table *table = mm->ioctx_table;
  for (unsigned int i = 0; table && i < table->capacity; i++) {
    struct kioctx *ctx = table->table[i];
    if (ctx && ctx->ring_file == file) {
      if (!atomic_read(&ctx->dead)) {
        ctx->context_id = ctx->ring_address = area->start;
        res = 0;
      }
      break;
    }
  }
  spin_unlock(&mm->ioctx_lock);
  return res;
}

// Faults find the ring's pages in the file's page cache, where they stay
// (with the context's references) for the ring's life.
static const struct vm_operations_struct aio_ring_vm_ops = {
    .move = aio_ring_move,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
};

static int aio_ring_mmap(struct file *file, struct vm_area_struct *area) {
  (void)file;
  // The mapping may move but not grow, since there are no ring pages behind a larger range.
  area->flags |= VM_DONTEXPAND;
  area->ops = &aio_ring_vm_ops;
  return 0;
}

static const struct file_ops aio_ring_fops = {.mmap = aio_ring_mmap};

// Ring pages are dirtied by both sides and never written back.
static const struct aops aio_ctx_aops = {.mark_dirty = noop_set_page_dirty};

static int aio_init_fs_context(struct fs_context *fc) {
  return init_pseudo(fc, AIO_RING_MAGIC) ? 0 : -ENOMEM;
}

static struct fs_type aio_fs_type = {
    .name = "aio",
    .init_fs_context = aio_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Returns an error pointer on failure. Once the file exists it owns the inode, so the inode is
// released here only when creating the file failed.
static struct file *aio_ring_file_create(unsigned int pages) {
  struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
  if (IS_ERR(inode)) return (struct file *)inode;
  inode->i_mapping->aops = &aio_ctx_aops;
  inode->i_mapping->private_data = nullptr;
  // The size must cover all ring pages, because a fault beyond the end of the file is refused.
  i_size_write(inode, (loff_t)pages * PAGE_SIZE);
  struct file *file = alloc_file_pseudo(inode, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
  if (IS_ERR(file)) iput(inode);
  return file;
}

// Copes with a ring built only in part, so aio_setup_ring uses it on its own error paths: a
// missing page array goes with a page count of zero, and fields are cleared as they are released.
// It does not unmap the user mapping, which is left to the callers.
static void aio_free_ring(struct kioctx *ctx) {
  if (ctx->ring_file) truncate_inode_pages(ctx->ring_file->f_mapping, 0);
  for (unsigned int i = 0; i < ctx->ring_page_count; i++) {
    if (ctx->ring_page_refs[i]) put_page(ctx->ring_page_refs[i]);
    ctx->ring_page_refs[i] = nullptr;
  }
  if (ctx->ring_file) {
    ctx->ring_file->f_mapping->private_data = nullptr;
    fput(ctx->ring_file);
    ctx->ring_file = nullptr;
  }
  // Small rings use the array inside the context, which must not reach kfree.
  if (ctx->ring_page_refs && ctx->ring_page_refs != ctx->inline_pages) kfree(ctx->ring_page_refs);
  ctx->ring_page_refs = nullptr;
  ctx->ring_page_count = 0;
}

// The mapping is atomic, so the caller must not sleep before the matching kunmap_atomic.
static inline struct aio_ring_header *ring_header_map(struct kioctx *ctx) {
  return (struct aio_ring_header *)kmap_atomic(ctx->ring_page_refs[0]);
}

static int aio_setup_ring(struct kioctx *ctx, unsigned int nr_events) {
  // Room for the header and two spare records. For 256 events this is 32 + 32 * 258 = 8288 bytes,
  // which rounds up to three pages.
  unsigned long size = sizeof(struct aio_ring_header) + sizeof(struct aio_event) * ((unsigned long)nr_events + 2);
  unsigned int pages = (unsigned int)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  struct file *file = aio_ring_file_create(pages);
  if (IS_ERR(file)) return -ENOMEM;
  ctx->ring_file = file;
  file->f_mapping->private_data = ctx;
  // The rounding leaves space at the end of the last page, and the ring uses it: three pages give
  // (12288 - 32) / 32 = 383 slots, where 256 were asked for.
  nr_events = (unsigned int)((pages * PAGE_SIZE - sizeof(struct aio_ring_header)) / sizeof(struct aio_event));
  ctx->ring_page_refs = ctx->inline_pages;
  if (pages > AIO_INLINE_PAGES) {
    ctx->ring_page_refs = (struct page **)kcalloc(pages, sizeof(struct page *), GFP_KERNEL);
    if (!ctx->ring_page_refs) {
      aio_free_ring(ctx);
      return -ENOMEM;
    }
  }
  for (unsigned int i = 0; i < pages; i++) {
    // The lookup returns the page locked and with a reference, which ring_page_refs keeps for the
    // ring's life. Marking it up to date matters, because otherwise a fault would try to read it
    // from a backing store that does not exist.
    struct page *page = find_or_create_page(file->f_mapping, i, GFP_HIGHUSER | __GFP_ZERO);
    if (!page) break;
    void *p = kmap_atomic(page);
    memset(p, 0, PAGE_SIZE);
    kunmap_atomic(p);
    SetPageUptodate(page);
    unlock_page(page);
    ctx->ring_page_refs[i] = page;
    // Counted page by page, so that after a failed allocation aio_free_ring puts back exactly the
    // pages obtained so far.
    ctx->ring_page_count = i + 1;
  }
  if (ctx->ring_page_count != pages) {
    aio_free_ring(ctx);
    return -ENOMEM;
  }
  ctx->ring_bytes = (unsigned long)pages * PAGE_SIZE;
  // The mapping is shared, so user space and the kernel see the same pages, and populated at once
  // rather than fault by fault.
  unsigned long addr = vm_mmap(file, 0, ctx->ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, 0);
  if (IS_ERR_VALUE(addr)) {
    ctx->ring_bytes = 0;
    aio_free_ring(ctx);
    return (long)addr == -EINTR ? -EINTR : -ENOMEM;
  }
  ctx->context_id = ctx->ring_address = addr;
  ctx->ring_slots = nr_events;
  struct aio_ring_header *h = ring_header_map(ctx);
  // No valid index yet. ioctx_add_table stores the real one once the context has a place in the
  // table.
  h->id = ~0u;
  h->nr = nr_events;
  h->head = h->tail = 0;
  h->magic = AIO_RING_MAGIC;
  h->compat_features = AIO_RING_COMPAT_FEATURES;
  h->incompat_features = AIO_RING_INCOMPAT_FEATURES;
  h->header_length = sizeof(struct aio_ring_header);
  kunmap_atomic(h);
  return 0;
}

// ---- the context table ------------------------------------------------------------------------

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm) {
  for (;;) {
    spin_lock(&mm->ioctx_lock);
    struct aio_context_table *table = mm->ioctx_table;
    unsigned int old_capacity = table ? table->capacity : 0;
    for (unsigned int i = 0; i < old_capacity; i++) {
      if (table->table[i]) continue;
      table->table[i] = ctx;
      ctx->id = i;
      spin_unlock(&mm->ioctx_lock);
      struct aio_ring_header *h = ring_header_map(ctx);
      h->id = i;
      kunmap_atomic(h);
      return 0;
    }
    spin_unlock(&mm->ioctx_lock);
    unsigned int capacity = old_capacity ? old_capacity * 4 : 4;
    struct aio_context_table *fresh = (struct aio_context_table *)kzalloc(
        sizeof(*fresh) + capacity * sizeof(struct kioctx *), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    fresh->capacity = capacity;
    spin_lock(&mm->ioctx_lock);
    struct aio_context_table *now = mm->ioctx_table;
    // Another thread may have grown the table meanwhile. If it is already large enough, the new
    // one is discarded; otherwise the current entries are copied under the lock, so that none
    // added during the allocation is lost. Either way the loop searches again.
    if (!now || now->capacity < capacity) {
      if (now) memcpy(fresh->table, now->table, now->capacity * sizeof(struct kioctx *));
      rcu_assign_pointer(mm->ioctx_table, fresh);
      spin_unlock(&mm->ioctx_lock);
      // Lookups may still be reading the old table under RCU, so it cannot be freed at once.
      if (now) kfree_rcu(now, rcu);
    } else {
      spin_unlock(&mm->ioctx_lock);
      kfree(fresh);
    }
  }
}

// The live context behind an id, with a reference on its users.
static struct kioctx *aio_context_lookup(unsigned long ctx_id) {
  struct mm_struct *mm = current_task->mm;
  u32 id;
  // The id argument is the ring's address, and the table index is read from the header there. This
  // happens before the RCU section because touching user memory may fault and sleep.
  if (!mm || get_user(id, (const u32 __user *)(ctx_id + __builtin_offsetof(aio_ring_header, id)))) return nullptr;
  struct kioctx *ret = nullptr;
  rcu_read_lock();
  struct aio_context_table *table = rcu_dereference(mm->ioctx_table);
  if (table && id < table->capacity) {
    struct kioctx *ctx = READ_ONCE(table->table[id]);
    // The index came from memory the user can write, so it is only a hint: the context found must
    // also have the ring address that was passed in. The tryget fails once kill_ioctx has killed
    // users, so a dying context is not handed out again.
    if (ctx && ctx->context_id == ctx_id && percpu_ref_tryget_live(&ctx->users)) ret = ctx;
  }
  rcu_read_unlock();
  return ret;
}

// ---- freeing and killing ----------------------------------------------------------------------

static void free_ioctx(struct work_item *work) {
  struct kioctx *ctx = container_of(to_rcu_work(work), struct kioctx, free_work);
  aio_free_ring(ctx);
  percpu_ref_exit(&ctx->request_refs);
  percpu_ref_exit(&ctx->users);
  kmem_cache_free(kioctx_cachep, ctx);
}

// Runs when the last request reference is dropped. The waiter is on another thread's stack and may
// be gone as soon as complete has run, so it is not touched afterwards.
static void free_ioctx_reqs(struct percpu_ref *ref) {
  struct kioctx *ctx = container_of(ref, struct kioctx, request_refs);
  struct ctx_rq_wait *waiter = ctx->destroy_waiter;
  if (waiter && atomic_dec_and_test(&waiter->count)) complete(&waiter->comp);
  INIT_RCU_WORK(&ctx->free_work, free_ioctx);
  // Waits for a grace period before freeing, since aio_context_lookup may have fetched this
  // context from the table under RCU and still be looking at its fields.
  queue_rcu_work(system_wq, &ctx->free_work);
}

// The users are gone: cancel what can be cancelled, then let the
// outstanding requests drain.
static void free_ioctx_users(struct percpu_ref *ref) {
  struct kioctx *ctx = container_of(ref, struct kioctx, users);
  unsigned long flags;
  spin_lock_irqsave(&ctx->cancel_lock, flags);
  while (!list_empty(&ctx->cancel_list)) {
    struct aio_kiocb *req = list_first_entry(&ctx->cancel_list, struct aio_kiocb, active_link);
    // Cancel procedures run with cancel_lock held and interrupts off, so they must neither sleep
    // nor take that lock. Cancelling a poll, for instance, only marks it and schedules its work;
    // the completion arrives later.
    req->cancel(req);
    list_del_init(&req->active_link);
  }
  spin_unlock_irqrestore(&ctx->cancel_lock, flags);
  // The kill drops the initial reference and the put drops the extra one taken in ioctx_alloc.
  // That extra one guarantees that the context is still there after the kill returns.
  percpu_ref_kill(&ctx->request_refs);
  percpu_ref_put(&ctx->request_refs);
}

static void aio_nr_sub(unsigned int n) {
  spin_lock(&aio_nr_lock);
  if (WARN_ON(aio_nr < n))
    aio_nr = 0;
  else
    aio_nr -= n;
  spin_unlock(&aio_nr_lock);
}

// Starts the teardown and returns without waiting for it; a caller who wants to wait passes a
// waiter. Returns -EINVAL if another caller got there first. The caller must hold a users
// reference or otherwise know that the context stays alive up to the kill.
static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *waiter, bool unmap) {
  spin_lock(&mm->ioctx_lock);
  if (atomic_xchg(&ctx->dead, 1)) {
    spin_unlock(&mm->ioctx_lock);
    return -EINVAL;
  }
  struct aio_context_table *table = mm->ioctx_table;
  WARN_ON(!table || ctx->id >= table->capacity || table->table[ctx->id] != ctx);
  if (table && ctx->id < table->capacity && table->table[ctx->id] == ctx) table->table[ctx->id] = nullptr;
  spin_unlock(&mm->ioctx_lock);
  // Sleeping readers hold a users reference, so without this wake-up the context could not drain.
  // They wake, see dead set and leave with -EINVAL, or with the events already collected.
  wake_up_all(&ctx->wait);
  aio_nr_sub(ctx->requested_events);
  if (unmap && ctx->ring_bytes) vm_munmap(ctx->ring_address, ctx->ring_bytes);
  // Must precede the kill, which may run the whole chain down to free_ioctx_reqs, where this
  // pointer is read.
  ctx->destroy_waiter = waiter;
  percpu_ref_kill(&ctx->users);
  return 0;
}

// Tears down all contexts of an exiting address space and waits until their requests have drained.
// The table is freed directly at the end, without a grace period, so no thread may still be using
// this address space for lookups.
void aio_contexts_exit(struct mm_struct *mm) {
  struct aio_context_table *table = mm->ioctx_table;
  if (!table) return;
  struct ctx_rq_wait wait;
  init_completion(&wait.comp);
  // Starts at the full capacity, because contexts may finish while the loop is still running. With
  // capacity 4 and two live contexts, the count goes from 4 to 2 by subtracting the two empty
  // places, and the contexts take away the rest. If the subtraction itself reaches zero, all have
  // finished and there is nothing to wait for.
  atomic_set(&wait.count, (int)table->capacity);
  int skipped = 0;
  for (unsigned int i = 0; i < table->capacity; i++) {
    struct kioctx *ctx = table->table[i];
    if (!ctx) {
      skipped++;
      continue;
    }
    // The address space is going away: its mappings go with it.
    ctx->ring_bytes = 0;
    kill_ioctx(mm, ctx, &wait, false);
  }
  if (!atomic_sub_and_test(skipped, &wait.count)) wait_for_completion(&wait.comp);
  RCU_INIT_POINTER(mm->ioctx_table, nullptr);
  kfree(table);
}

// ---- creation ---------------------------------------------------------------------------------

static struct kioctx *ioctx_alloc(unsigned int nr_events) {
  struct mm_struct *mm = current_task->mm;
  unsigned int max_reqs = nr_events;
  // Twice the request count (at least four per processor), so that slots
  // held in the per-processor counter never starve the ring.
  u64 slots = (u64)(nr_events > 4 ? nr_events : 4) * 2;
  if (slots > AIO_MAX_SLOTS) return (struct kioctx *)ERR_PTR(-EINVAL);
  nr_events = (unsigned int)slots;
  // An early test against the limit, using the count before doubling, that spares building a ring
  // that cannot be admitted. The binding test is the one under aio_nr_lock below.
  if (!nr_events || (unsigned long)max_reqs > READ_ONCE(aio_max_nr)) return (struct kioctx *)ERR_PTR(-EAGAIN);
  if (!mm) return (struct kioctx *)ERR_PTR(-EINVAL);

  struct kioctx *ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
  if (!ctx) return (struct kioctx *)ERR_PTR(-ENOMEM);
  ctx->requested_events = max_reqs;
  spin_lock_init(&ctx->cancel_lock);
  spin_lock_init(&ctx->completion_lock);
  __mutex_init(&ctx->ring_lock, "&ctx->ring_lock", nullptr);
  // The context becomes visible to other threads in ioctx_add_table, before this function is done.
  // A reader that finds it early blocks on this lock.
  mutex_lock(&ctx->ring_lock);  // the ring is half-built until the end
  __init_waitqueue_head(&ctx->wait, "&ctx->wait", nullptr);
  INIT_LIST_HEAD(&ctx->cancel_list);
  long err = -ENOMEM;
  if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL)) goto err_free;
  if (percpu_ref_init(&ctx->request_refs, free_ioctx_reqs, 0, GFP_KERNEL)) goto err_users;
  err = aio_setup_ring(ctx, nr_events);
  if (err) goto err_reqs;
  // One slot stays unused, because a completely full ring would have head equal to tail and look
  // empty. With 127 slots, 126 can be handed out and the batch is 126 / 4 = 31.
  atomic_set(&ctx->free_slots, (int)ctx->ring_slots - 1);
  ctx->slot_batch = (ctx->ring_slots - 1) / 4;
  if (ctx->slot_batch < 1) ctx->slot_batch = 1;

  spin_lock(&aio_nr_lock);
  // The second comparison catches a sum that wrapped around and would look small.
  if (aio_nr + ctx->requested_events > aio_max_nr || aio_nr + ctx->requested_events < aio_nr) {
    spin_unlock(&aio_nr_lock);
    err = -EAGAIN;
    goto err_ring;
  }
  aio_nr += ctx->requested_events;
  spin_unlock(&aio_nr_lock);

  percpu_ref_get(&ctx->users);         // dropped by the creation call
  percpu_ref_get(&ctx->request_refs);  // dropped when the users die
  err = ioctx_add_table(ctx, mm);
  if (err) goto err_cleanup;
  mutex_unlock(&ctx->ring_lock);
  return ctx;

err_cleanup:
  aio_nr_sub(ctx->requested_events);
err_ring:
  // The user mapping goes first, and then the pages and the file behind it.
  vm_munmap(ctx->ring_address, ctx->ring_bytes);
  aio_free_ring(ctx);
err_reqs:
  percpu_ref_exit(&ctx->request_refs);
err_users:
  percpu_ref_exit(&ctx->users);
err_free:
  mutex_unlock(&ctx->ring_lock);
  kmem_cache_free(kioctx_cachep, ctx);
  return (struct kioctx *)ERR_PTR(err);
}

// ---- request slots ------------------------------------------------------------------------------

static void put_reqs_available(struct kioctx *ctx, unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  ctx->cpu_slots += nr;
  while (ctx->cpu_slots >= ctx->slot_batch * 2) {
    ctx->cpu_slots -= ctx->slot_batch;
    atomic_add((int)ctx->slot_batch, &ctx->free_slots);
  }
  local_irq_restore(flags);
}

// Takes one slot, refilling cpu_slots by a whole batch when it is empty. Fewer free slots than a
// batch count as none: 126 slots in batches of 31 yield 124, and the last 2 stay out of reach.
// Doubling the requested count in ioctx_alloc makes up for this.
static bool __get_reqs_available(struct kioctx *ctx) {
  bool ret = false;
  unsigned long flags;
  local_irq_save(flags);
  if (!ctx->cpu_slots) {
    int avail = atomic_read(&ctx->free_slots);
    do {
      if (avail < (int)ctx->slot_batch) goto out;
    } while (!atomic_try_cmpxchg(&ctx->free_slots, &avail, avail - (int)ctx->slot_batch));
    ctx->cpu_slots += ctx->slot_batch;
  }
  ret = true;
  ctx->cpu_slots--;
out:
  local_irq_restore(flags);
  return ret;
}

// Completions the reader consumed return their slots (completion_lock held).
static void refill_reqs_available(struct kioctx *ctx, unsigned int head, unsigned int tail) {
  head %= ctx->ring_slots;
  unsigned int events_in_ring = head <= tail ? tail - head : ctx->ring_slots - (head - tail);
  if (ctx->completions_pending > events_in_ring) {
    unsigned int refill = ctx->completions_pending - events_in_ring;
    put_reqs_available(ctx, refill);
    ctx->completions_pending -= refill;
  }
}

static void user_refill_reqs_available(struct kioctx *ctx) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  if (ctx->completions_pending) {
    struct aio_ring_header *h = ring_header_map(ctx);
    unsigned int head = READ_ONCE(h->head);
    kunmap_atomic(h);
    refill_reqs_available(ctx, head, ctx->tail);
  }
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

// User space may consume events by moving head itself, without a system call. So when the counters
// run dry, the header is read once more for progress before the request is refused.
static bool get_reqs_available(struct kioctx *ctx) {
  if (__get_reqs_available(ctx)) return true;
  user_refill_reqs_available(ctx);
  return __get_reqs_available(ctx);
}

// ---- completing requests ---------------------------------------------------------------------

static void aio_complete(struct aio_kiocb *req) {
  struct kioctx *ctx = req->context;
  unsigned long flags;
  spin_lock_irqsave(&ctx->completion_lock, flags);
  unsigned int tail = ctx->tail;
  // Slot 126 of a 127-slot ring is record 127, the last of page 0, after which the tail wraps to
  // 0. In a larger ring, slot 127 is record 128 and so the first of page 1.
  unsigned int pos = tail + 1;  // the header takes the first record
  if (++tail >= ctx->ring_slots) tail = 0;
  struct aio_event *ev = (struct aio_event *)kmap_atomic(ctx->ring_page_refs[pos / AIO_EVENTS_PER_PAGE]);
  ev[pos % AIO_EVENTS_PER_PAGE] = req->io_result;
  kunmap_atomic(ev);
  smp_wmb();  // the record before the tail that publishes it
  ctx->tail = tail;
  struct aio_ring_header *h = ring_header_map(ctx);
  unsigned int head = READ_ONCE(h->head);
  WRITE_ONCE(h->tail, tail);
  kunmap_atomic(h);
  ctx->completions_pending++;
  // A single pending completion is the one just written, so there is nothing older to give back.
  if (ctx->completions_pending > 1) refill_reqs_available(ctx, head, tail);
  spin_unlock_irqrestore(&ctx->completion_lock, flags);
  if (req->eventfd) eventfd_signal(req->eventfd, 1);
  // Orders the new tail before the look at the wait queue. A reader queues itself first and then
  // reads the tail, so either it sees this event or it is seen here and woken.
  smp_mb();
  if (waitqueue_active(&ctx->wait)) wake_up(&ctx->wait);
}

// Releases the request without reporting a result, which is what a failed submission needs. The
// context reference is dropped before the request's memory is freed, and after that drop the
// context may not be used on the request's behalf.
static void iocb_destroy(struct aio_kiocb *req) {
  if (req->eventfd) eventfd_ctx_put(req->eventfd);
  if (req->file) fput(req->file);
  percpu_ref_put(&req->context->request_refs);
  kmem_cache_free(kiocb_cachep, req);
}

// The last reference posts the event and frees the request. Until both the submitter and the
// completion have let go, nothing appears in the ring, so the result must be stored in io_result
// before the completion's share is dropped.
static void iocb_put(struct aio_kiocb *req) {
  if (atomic_dec_and_test(&req->refcount)) {
    aio_complete(req);
    iocb_destroy(req);
  }
}

// ---- reads and writes -------------------------------------------------------------------------

static int aio_rw_cancel(struct aio_kiocb *req) { return req->rw_cancel(&req->rw); }

// For drivers whose reads or writes can be cancelled. The kiocb must be the one embedded in an
// aio_kiocb, since the request is found from its address. A request can be registered once; a
// second call while it is listed only warns. The procedure will be called under cancel_lock.
void kiocb_set_cancel_fn(struct kiocb *iocb, int (*cancel)(struct kiocb *iocb)) {
  struct aio_kiocb *req = container_of(iocb, struct aio_kiocb, rw);
  if (WARN_ON_ONCE(!list_empty(&req->active_link))) return;
  struct kioctx *ctx = req->context;
  unsigned long flags;
  spin_lock_irqsave(&ctx->cancel_lock, flags);
  list_add_tail(&req->active_link, &ctx->cancel_list);
  req->rw_cancel = cancel;
  req->cancel = aio_rw_cancel;
  spin_unlock_irqrestore(&ctx->cancel_lock, flags);
}

static void aio_complete_rw(struct kiocb *kiocb, long res, long res2) {
  struct aio_kiocb *req = container_of(kiocb, struct aio_kiocb, rw);
  // Most requests are not registered for cancelling and can skip the lock. A registered one must
  // leave the list before it is freed, or a later cancel would walk into it.
  if (!list_empty(&req->active_link)) {
    struct kioctx *ctx = req->context;
    unsigned long flags;
    spin_lock_irqsave(&ctx->cancel_lock, flags);
    list_del_init(&req->active_link);
    spin_unlock_irqrestore(&ctx->cancel_lock, flags);
  }
  // Ends the freeze protection that aio_write began. It is done here because a write may finish
  // long after the submitting call has returned, possibly on another thread.
  if (kiocb->ki_flags & KI_WRITE) {
    struct inode *inode = file_inode(kiocb->ki_file);
    if (S_ISREG(inode->i_mode)) sb_end_write(inode->i_sb);
  }
  req->io_result.res = res;
  req->io_result.res2 = res2;
  iocb_put(req);
}

static int aio_prep_rw(struct kiocb *kiocb, const struct aio_control_block *cb) {
  // Read before the initialisation, which resets the structure that holds the pointer.
  struct file *file = kiocb->ki_file;
  init_sync_kiocb(kiocb, file);
  kiocb->ki_complete = aio_complete_rw;
  kiocb->ki_pos = cb->offset;
  if (cb->flags & AIO_FLAG_IOPRIO) {
    int ret = ioprio_validate_for_caller(cb->reqprio);
    if (ret) return ret;
    kiocb->ki_ioprio = (u16)cb->reqprio;
  }
  u32 flags = cb->rw_flags;
  if (flags & ~RWF_SUPPORTED) return -EOPNOTSUPP;
  if ((flags & RWF_NOWAIT) && !(file->f_mode & FM_NOWAIT)) return -EOPNOTSUPP;
  if (flags & RWF_SYNC) kiocb->ki_flags |= KI_DSYNC;
  // The per-call flags are merged as they are, which relies on the RWF bits having the same values
  // as the matching KI bits.
  kiocb->ki_flags |= flags;
  kiocb->ki_flags &= ~KI_HIPRI;  // nobody polls these requests
  return 0;
}

// Fills the iterator and leaves in iovec whatever the caller must kfree. A plain buffer needs
// nothing freed, so the pointer becomes null. For vectored requests nbytes is the number of
// segments rather than a byte count, and up to 8 of them fit in the caller's array.
static ssize_t aio_setup_rw(int rw, const struct aio_control_block *cb, struct iovec **iovec, bool vectored,
                            struct iov_iter *iter) {
  void __user *buf = (void __user *)(unsigned long)cb->buf;
  size_t len = (size_t)cb->nbytes;
  if (!vectored) {
    ssize_t ret = import_single_range(rw, buf, len, *iovec, iter);
    *iovec = nullptr;
    return ret;
  }
  return iovec_import_checked(rw, (const struct iovec __user *)buf, (unsigned int)len, 8, iovec, iter, false);
}

// Reports a result that is already known. -EIOCBQUEUED means that the file will call ki_complete
// itself later, and calling it here as well would finish the request twice.
static void aio_rw_done(struct kiocb *kiocb, ssize_t ret) {
  switch (ret) {
  case -EIOCBQUEUED:
    break;
  // Restart codes only make sense to the return path of a system call. The submission cannot be
  // restarted for the sake of one request, so the event carries -EINTR.
  case -ERESTARTSYS:
  case -ERESTARTNOINTR:
  case -ERESTARTNOHAND:
  case -ERESTART_RESTARTBLOCK:
    kiocb->ki_complete(kiocb, -EINTR, 0);
    break;
  default:
    kiocb->ki_complete(kiocb, ret, 0);
  }
}

static int aio_read(struct kiocb *kiocb, const struct aio_control_block *cb, bool vectored) {
  struct iovec inline_vecs[8], *iovec = inline_vecs;
  struct iov_iter iter;
  int ret = aio_prep_rw(kiocb, cb);
  if (ret) return ret;
  struct file *file = kiocb->ki_file;
  if (!(file->f_mode & FM_READ)) return -EBADF;
  if (!file->f_op->read_iter) return -EINVAL;
  ssize_t n = aio_setup_rw(READ, cb, &iovec, vectored, &iter);
  if (n < 0) return (int)n;
  // An error up to this point is returned and fails the submission. From read_iter on, errors go
  // into the completion event and the function returns 0, because the request may already belong
  // to its completion.
  ret = rw_check_range(READ, file, &kiocb->ki_pos, iov_iter_count(&iter));
  if (!ret) aio_rw_done(kiocb, file->f_op->read_iter(kiocb, &iter));
  kfree(iovec);
  return ret;
}

static int aio_write(struct kiocb *kiocb, const struct aio_control_block *cb, bool vectored) {
  struct iovec inline_vecs[8], *iovec = inline_vecs;
  struct iov_iter iter;
  int ret = aio_prep_rw(kiocb, cb);
  if (ret) return ret;
  struct file *file = kiocb->ki_file;
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  if (!file->f_op->write_iter) return -EINVAL;
  ssize_t n = aio_setup_rw(WRITE, cb, &iovec, vectored, &iter);
  if (n < 0) return (int)n;
  ret = rw_check_range(WRITE, file, &kiocb->ki_pos, iov_iter_count(&iter));
  if (!ret) {
    struct inode *inode = file_inode(file);
    // Both steps must come before write_iter, which may complete the request before it returns.
    // KI_WRITE is what tells aio_complete_rw to end the protection, so on a regular file the two
    // have to go together.
    if (S_ISREG(inode->i_mode)) sb_start_write(inode->i_sb);
    kiocb->ki_flags |= KI_WRITE;
    aio_rw_done(kiocb, file->f_op->write_iter(kiocb, &iter));
  }
  kfree(iovec);
  return ret;
}

// ---- syncs --------------------------------------------------------------------------------------

static void aio_fsync_work(struct work_item *work) {
  struct aio_kiocb *req = container_of(work, struct aio_kiocb, fsync.work);
  const struct cred *old = override_creds(req->fsync.creds);
  req->io_result.res = vfs_fsync(req->fsync.file, req->fsync.datasync);
  revert_creds(old);
  cred_put(req->fsync.creds);
  iocb_put(req);
}

static int aio_fsync(struct aio_kiocb *req, const struct aio_control_block *cb, bool datasync) {
  // A sync covers the whole file, so a buffer, range or flags would be ignored; they are refused
  // instead.
  if (cb->buf || cb->offset || cb->nbytes || cb->rw_flags) return -EINVAL;
  if (!req->fsync.file->f_op->fsync) return -EINVAL;
  struct cred *creds = prepare_creds();
  if (!creds) return -ENOMEM;
  req->fsync.creds = creds;
  req->fsync.datasync = datasync;
  INIT_WORK(&req->fsync.work, aio_fsync_work);
  // From here on the work item owns the completion's reference and may run at once, so no error
  // may be returned after this line.
  schedule_work(&req->fsync.work);
  return 0;
}

// ---- polls --------------------------------------------------------------------------------------

#define AIO_POLL_BITS 0x27ffu

static inline void poll_detach(struct aio_poll *poll) {
  list_del_init(&poll->wait.link);
}

static void aio_poll_put_work(struct work_item *work) {
  struct aio_kiocb *req = container_of(work, struct aio_kiocb, poll.work);
  iocb_put(req);
}

// Finishes a poll from process context, where the file can be asked again. If no wanted event is
// present and the request was not cancelled, it goes on waiting. Otherwise it leaves the cancel
// list and completes, with a result of 0 when cancelled.
static void aio_poll_complete_work(struct work_item *work) {
  struct aio_kiocb *req = container_of(work, struct aio_kiocb, poll.work);
  struct aio_poll *poll = &req->poll;
  struct kioctx *ctx = req->context;
  u32 mask = 0;
  if (!READ_ONCE(poll->cancelled)) {
    struct poll_table pt;
    // Without a queue procedure the file only reports its state; the request is not queued a
    // second time.
    poll_table_init(&pt, nullptr);
    mask = vfs_poll(poll->file, &pt) & poll->events;
  }
  unsigned long flags;
  spin_lock_irqsave(&ctx->cancel_lock, flags);
  if (poll->head) {
    if (!mask && !READ_ONCE(poll->cancelled)) {
      // A wake-up came while this work was already scheduled, possibly after the file was asked
      // above. Running once more keeps that event from being missed. Otherwise work_scheduled is
      // cleared, so that the next wake-up schedules the work anew.
      if (poll->work_need_resched) {
        poll->work_need_resched = false;
        schedule_work(&poll->work);
      } else {
        poll->work_scheduled = false;
      }
      spin_unlock_irqrestore(&ctx->cancel_lock, flags);
      return;
    }
    poll_detach(poll);
  }
  list_del_init(&req->active_link);
  spin_unlock_irqrestore(&ctx->cancel_lock, flags);
  req->io_result.res = mask;
  iocb_put(req);
}

// Called with cancel_lock held, so it only sets the mark and leaves completing to the work item.
// Work that is already scheduled will see the mark, and scheduling it twice is avoided. A null
// head means the queue has gone and the request is already being finished.
static int aio_poll_cancel(struct aio_kiocb *req) {
  struct aio_poll *poll = &req->poll;
  if (poll->head) {
    WRITE_ONCE(poll->cancelled, true);
    if (!poll->work_scheduled) {
      schedule_work(&poll->work);
      poll->work_scheduled = true;
    }
  }
  return 0;
}

// Runs inside the waker's context, perhaps in an interrupt. It completes the request on the spot
// when the waker names the events and cancel_lock is free; in other cases it leaves the decision
// to aio_poll_complete_work.
static int aio_poll_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  (void)mode;
  (void)sync;
  struct aio_kiocb *req = container_of(wait, struct aio_kiocb, poll.wait);
  struct aio_poll *poll = &req->poll;
  struct kioctx *ctx = req->context;
  u32 mask = (u32)(unsigned long)key;
  // A zero mask means that the waker did not say what happened, so it cannot be dismissed here;
  // the file must be asked again from the work item.
  if (mask && !(mask & poll->events)) return 0;
  unsigned long flags;
  // Only a try, because a wake-up must not wait for cancel_lock. If the lock is taken, the work
  // item below takes it later in its own time.
  if (mask && !poll->work_scheduled && spin_trylock_irqsave(&ctx->cancel_lock, flags)) {
    poll_detach(poll);
    list_del_init(&req->active_link);
    req->io_result.res = mask & AIO_POLL_BITS;
    spin_unlock_irqrestore(&ctx->cancel_lock, flags);
    if (req->eventfd && eventfd_signal_in_progress()) {
      // Inside an eventfd's own wake-up another signal would be lost:
      // finish from a work item instead.
      INIT_WORK(&poll->work, aio_poll_put_work);
      poll->work_scheduled = true;
      schedule_work(&poll->work);
    } else {
      iocb_put(req);
    }
    return 1;
  }
  if (poll->work_scheduled) {
    poll->work_need_resched = true;
  } else {
    schedule_work(&poll->work);
    poll->work_scheduled = true;
  }
  // The owner is about to free the wait queue, so the entry has to come off before this returns.
  // Clearing head, as the last step, tells the work item to leave the queue alone, and the
  // cancelled mark lets it finish without asking the file.
  if (mask & POLLFREE) {
    WRITE_ONCE(poll->cancelled, true);
    poll_detach(poll);
    smp_store_release(&poll->head, nullptr);
  }
  return 1;
}

// Carries the request through vfs_poll to the queue procedure. The poll_table is embedded so that
// the procedure can get back from it to the request.
struct aio_poll_table {
  struct poll_table pt;
  struct aio_kiocb *req;
  bool queued;
  int error;
};

static void aio_poll_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table *p) {
  (void)file;
  struct aio_poll_table *pt = container_of(p, struct aio_poll_table, pt);
  if (pt->queued) {
    pt->error = -EINVAL;  // one queue per request
    return;
  }
  pt->queued = true;
  pt->error = 0;
  pt->req->poll.head = head;
  add_wait_queue(head, &pt->req->poll.wait);
}

static int aio_poll(struct aio_kiocb *req, const struct aio_control_block *cb) {
  struct kioctx *ctx = req->context;
  struct aio_poll *poll = &req->poll;
  // The event mask travels in the buffer field and must fit in 16 bits; anything above is refused
  // rather than cut off.
  if ((u16)cb->buf != cb->buf) return -EINVAL;
  if (cb->offset || cb->nbytes || cb->rw_flags) return -EINVAL;
  INIT_WORK(&poll->work, aio_poll_complete_work);
  poll->events = ((u32)cb->buf & AIO_POLL_BITS) | POLLERR | POLLHUP;
  poll->head = nullptr;
  poll->done = poll->cancelled = poll->work_scheduled = poll->work_need_resched = false;
  struct aio_poll_table apt;
  poll_table_init(&apt.pt, aio_poll_queue_proc);
  apt.req = req;
  apt.queued = false;
  // Cleared by the first queueing and set again by a second. A file that offers no wait queue
  // could not wake the request later, so the poll is refused unless an event is ready at once.
  apt.error = -EINVAL;  // stays without a queue
  init_waitqueue_func_entry(&poll->wait, aio_poll_wake, req);
  // Asks for the current state and queues the request in one call, so an event arriving in between
  // is caught by aio_poll_wake. From this point the wake function may run at any time, even before
  // the lock below is taken.
  u32 mask = vfs_poll(poll->file, &apt.pt) & poll->events;
  unsigned long flags;
  spin_lock_irqsave(&ctx->cancel_lock, flags);
  if (apt.queued) {
    if (poll->work_scheduled || list_empty(&poll->wait.link)) {
      // The wake function took the request or scheduled its completion
      // meanwhile: it completes through them, so the submission must not
      // destroy it.
      mask = 0;
      if (apt.error) poll->cancelled = true;
      apt.error = 0;
    } else if (mask || apt.error) {
      poll_detach(poll);
    } else {
      // Nothing is ready and nothing has fired, so the request stays queued and can be cancelled
      // from now on.
      list_add_tail(&req->active_link, &ctx->cancel_list);
      req->cancel = aio_poll_cancel;
    }
  }
  // An event that was ready at once outweighs a queueing error: the request succeeds and is
  // completed here.
  if (mask) {
    req->io_result.res = mask;
    apt.error = 0;
  }
  spin_unlock_irqrestore(&ctx->cancel_lock, flags);
  if (mask) iocb_put(req);
  return apt.error;
}

// ---- submission ---------------------------------------------------------------------------------

static int aio_dispatch(struct aio_kiocb *req, const struct aio_control_block *cb) {
  switch (cb->opcode) {
  case AIO_OP_PREAD:
    return aio_read(&req->rw, cb, false);
  case AIO_OP_PWRITE:
    return aio_write(&req->rw, cb, false);
  case AIO_OP_PREADV:
    return aio_read(&req->rw, cb, true);
  case AIO_OP_PWRITEV:
    return aio_write(&req->rw, cb, true);
  case AIO_OP_FSYNC:
    return aio_fsync(req, cb, false);
  case AIO_OP_FDSYNC:
    return aio_fsync(req, cb, true);
  case AIO_OP_POLL:
    return aio_poll(req, cb);
  default:
    return -EINVAL;
  }
}

// Returns 0 once the request is under way, even if it later fails; such failures are reported
// through the ring. Errors returned from here produce no event.
static int io_submit_one(struct kioctx *ctx, struct aio_control_block __user *user_cb) {
  struct aio_control_block cb;
  if (_copy_from_user(&cb, user_cb, sizeof(cb))) return -EFAULT;
  if (cb.reserved2) return -EINVAL;
  // A length must fit a signed byte count.
  if (cb.buf != (unsigned long)cb.buf || cb.nbytes != (size_t)cb.nbytes || (ssize_t)cb.nbytes < 0)
    return -EINVAL;
  struct aio_kiocb *req = (struct aio_kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
  if (!req) return -EAGAIN;
  // The slot is reserved before the operation starts, since there is no way to refuse the
  // completion afterwards. It is not returned when the request finishes but when its event has
  // been consumed.
  if (!get_reqs_available(ctx)) {
    kmem_cache_free(kiocb_cachep, req);
    return -EAGAIN;
  }
  memset(req, 0, sizeof(*req));
  percpu_ref_get(&ctx->request_refs);
  req->context = ctx;
  INIT_LIST_HEAD(&req->active_link);
  atomic_set(&req->refcount, 2);
  int err;
  req->file = fget(cb.fildes);
  if (!req->file) {
    err = -EBADF;
    goto fail;
  }
  if (cb.flags & AIO_FLAG_RESFD) {
    struct eventfd_ctx *ev = eventfd_ctx_fdget((int)cb.resfd);
    if (IS_ERR(ev)) {
      err = (int)PTR_ERR(ev);
      goto fail;
    }
    req->eventfd = ev;
  }
  // Marks the block as submitted with the key that sys_io_cancel expects, and shows that the block
  // is writable before any work starts.
  if (put_user((u32)0, &user_cb->key)) {
    err = -EFAULT;
    goto fail;
  }
  // The block's user address identifies the request, both in the event and when sys_io_cancel
  // searches for it.
  req->io_result.obj = (u64)(unsigned long)user_cb;
  req->io_result.data = cb.data;
  err = aio_dispatch(req, &cb);
  if (!err) {
    iocb_put(req);  // the submitter's reference
    return 0;
  }
fail:
  // Both references are still in place, so the request is destroyed directly and posts no event.
  // With no event to consume, its slot must be returned by hand. The context is still valid here
  // through the caller's users reference.
  iocb_destroy(req);
  put_reqs_available(ctx, 1);
  return err;
}

// ---- collecting completions --------------------------------------------------------------------

static long aio_read_events_ring(struct kioctx *ctx, struct aio_event __user *event, long nr) {
  long ret = 0;
  mutex_lock(&ctx->ring_lock);
  struct aio_ring_header *h = ring_header_map(ctx);
  unsigned int head = READ_ONCE(h->head), tail = READ_ONCE(h->tail);
  kunmap_atomic(h);
  // Pairs with the write barrier in aio_complete: records are read only after the tail that
  // announced them.
  smp_rmb();
  if (head == tail) goto out;
  // User code can write both values, so they are brought into range before they index the page
  // array.
  head %= ctx->ring_slots;
  tail %= ctx->ring_slots;
  while (ret < nr) {
    // One pass copies a run that is contiguous in memory, ending at the tail, the ring's end, the
    // page's end or the caller's limit. With 383 slots, head 120 and tail 200, the first pass
    // starts at record 121 and takes 7 events to the page's end, and the second takes the other
    // 73.
    long avail = (long)((head <= tail ? tail : ctx->ring_slots) - head);
    if (head == tail) break;
    unsigned int pos = head + 1;
    struct page *page = ctx->ring_page_refs[pos / AIO_EVENTS_PER_PAGE];
    unsigned int off = pos % AIO_EVENTS_PER_PAGE;
    if (avail > nr - ret) avail = nr - ret;
    if (avail > (long)(AIO_EVENTS_PER_PAGE - off)) avail = (long)(AIO_EVENTS_PER_PAGE - off);
    struct aio_event *ev = (struct aio_event *)kmap(page);
    unsigned long left = _copy_to_user(event + ret, ev + off, sizeof(struct aio_event) * avail);
    kunmap(page);
    if (left) {
      ret = -EFAULT;
      goto out;
    }
    ret += avail;
    head = (unsigned int)((head + avail) % ctx->ring_slots);
  }
  h = ring_header_map(ctx);
  WRITE_ONCE(h->head, head);
  kunmap_atomic(h);
out:
  mutex_unlock(&ctx->ring_lock);
  return ret;
}

// Returns true when the caller should stop waiting: enough events, an error or a dead context. An
// error lands in i only if nothing was collected before, so events already copied out are not
// hidden by it.
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct aio_event __user *event, long *i) {
  long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
  if (ret > 0) *i += ret;
  if (atomic_read(&ctx->dead)) ret = -EINVAL;
  if (!*i) *i = ret;
  return ret < 0 || *i >= min_nr;
}

// A relative timeout in nanoseconds (TIME_NEVER: none).  A negative one
// has run out already; one too large for the clock never ends.
static long read_events(struct kioctx *ctx, long min_nr, long nr, struct aio_event __user *event, s64 until) {
  long ret = 0;
  if (until == 0) {
    aio_read_events(ctx, min_nr, nr, event, &ret);
    return ret;
  }
  s64 expires = TIME_NEVER;
  if (until != TIME_NEVER) expires = until < 0 ? ktime_get() : ktime_add_safe(ktime_get(), until);
  bool timed_out = false;
  struct wait_entry we;
  init_wait_entry(&we, 0);
  for (;;) {
    // The thread is queued before the ring is examined, so a completion in between wakes it
    // instead of being lost. If taking the ring lock sleeps, the thread is left runnable and
    // merely goes round the loop once more.
    prepare_to_wait(&ctx->wait, &we, TASK_INTERRUPTIBLE);
    // The ring is read before timed_out is tested, so events that arrived with the timeout are
    // still collected.
    if (aio_read_events(ctx, min_nr, nr, event, &ret) || timed_out) break;
    if (task_signal_pending(current_task)) break;
    if (expires == TIME_NEVER)
      schedule();
    else if (!schedule_hrtimeout_range(&expires, current_task->timer_slack_ns, HRT_ABS))
      timed_out = true;
  }
  finish_wait(&ctx->wait, &we);
  return ret;
}

// Holds a users reference for the whole wait, which keeps the context from being freed under it.
// Counts with min_nr negative or above nr are refused, which also rules out a negative nr.
static long do_io_getevents(unsigned long ctx_id, long min_nr, long nr, struct aio_event __user *events,
                            s64 until) {
  struct kioctx *ctx = aio_context_lookup(ctx_id);
  if (!ctx) return -EINVAL;
  long ret = -EINVAL;
  if (min_nr <= nr && min_nr >= 0) ret = read_events(ctx, min_nr, nr, events, until);
  percpu_ref_put(&ctx->users);
  return ret;
}

// ---- the calls ------------------------------------------------------------------------------------

// Count of events, pointer to the context id.
extern "C" long sys_io_setup(struct saved_regs *regs) {
  unsigned int nr_events = (unsigned int)regs->bx;
  u32 __user *idp = (u32 __user *)regs->cx;
  u32 id;
  if (get_user(id, idp)) return -EFAULT;
  // The id word must be zero on entry, so an id already stored there is not overwritten.
  if (id || !nr_events) return -EINVAL;
  struct kioctx *ctx = ioctx_alloc(nr_events);
  if (IS_ERR(ctx)) return PTR_ERR(ctx);
  long ret = put_user((u32)ctx->context_id, idp);
  // User space did not learn the id and could not destroy the context itself. The creation
  // reference is still held during the kill and dropped just after, on both paths.
  if (ret) kill_ioctx(current_task->mm, ctx, nullptr, true);
  percpu_ref_put(&ctx->users);
  return ret;
}

// Context id.
extern "C" long sys_io_destroy(struct saved_regs *regs) {
  struct kioctx *ctx = aio_context_lookup(regs->bx);
  if (!ctx) return -EINVAL;
  struct ctx_rq_wait wait;
  init_completion(&wait.comp);
  atomic_set(&wait.count, 1);
  int ret = kill_ioctx(current_task->mm, ctx, &wait, true);
  // The lookup's reference has to go before the wait: the context drains only when all users are
  // gone, so waiting while holding it would not end. A caller that lost the race to destroy gets
  // -EINVAL and does not wait, as its waiter was not registered.
  percpu_ref_put(&ctx->users);
  if (!ret) wait_for_completion(&wait.comp);
  return ret;
}

// Context id, count, array of control-block pointers.
extern "C" long sys_io_submit(struct saved_regs *regs) {
  long nr = (long)regs->cx;
  u32 __user *iocbpp = (u32 __user *)regs->dx;
  if (nr < 0) return -EINVAL;
  struct kioctx *ctx = aio_context_lookup(regs->bx);
  if (!ctx) return -EINVAL;
  if (nr > (long)ctx->ring_slots) nr = ctx->ring_slots;
  struct task_plug plug;
  // Plugging gathers the block requests of a batch before they are sent to the device. nr does not
  // change after this point, so the test below matches this one.
  if (nr > 2) blk_start_plug(&plug);
  long i = 0, ret = 0;
  for (; i < nr; i++) {
    // The array holds 32-bit pointers.
    u32 user_cb;
    if (get_user(user_cb, iocbpp + i)) {
      ret = -EFAULT;
      break;
    }
    ret = io_submit_one(ctx, (struct aio_control_block __user *)(unsigned long)user_cb);
    if (ret) break;
  }
  if (nr > 2) blk_finish_plug(&plug);
  percpu_ref_put(&ctx->users);
  // Once a request has been accepted, the count hides the error. If the third of three blocks is
  // bad, the call returns 2, and the error shows when the caller submits the third again.
  return i ? i : ret;
}

// Context id, control-block pointer, result pointer (unused).
extern "C" long sys_io_cancel(struct saved_regs *regs) {
  struct aio_control_block __user *user_cb = (struct aio_control_block __user *)regs->cx;
  u32 key;
  if (get_user(key, &user_cb->key)) return -EFAULT;
  if (key) return -EINVAL;
  struct kioctx *ctx = aio_context_lookup(regs->bx);
  if (!ctx) return -EINVAL;
  long ret = -EINVAL;
  u64 obj = (u64)(unsigned long)user_cb;
  unsigned long flags;
  spin_lock_irqsave(&ctx->cancel_lock, flags);
  struct aio_kiocb *req;
  // Only requests registered for cancelling are on this list. Running reads and writes without a
  // driver's cancel procedure, and syncs, are not found and give -EINVAL. Holding the lock keeps
  // the request from being completed and freed during the call.
  list_for_each_entry(req, &ctx->cancel_list, active_link) {
    if (req->io_result.obj == obj) {
      ret = req->cancel(req);
      list_del_init(&req->active_link);
      break;
    }
  }
  spin_unlock_irqrestore(&ctx->cancel_lock, flags);
  // Cancelled: the completion still arrives through the ring.
  if (!ret) ret = -EINPROGRESS;
  percpu_ref_put(&ctx->users);
  return ret;
}

// A relative timeout, TIME_NEVER for none.
static int timeout_ns_old(const struct old_timespec32 __user *uts, s64 *until) {
  *until = TIME_NEVER;
  if (!uts) return 0;
  struct sec_nsec64 ts;
  if (get_old_timespec32(&ts, uts)) return -EFAULT;
  *until = timespec64_to_ns(&ts);
  return 0;
}

static int timeout_ns64(const struct user_timespec64 __user *uts, s64 *until) {
  *until = TIME_NEVER;
  if (!uts) return 0;
  struct sec_nsec64 ts;
  if (get_timespec64(&ts, uts)) return -EFAULT;
  *until = timespec64_to_ns(&ts);
  return 0;
}

// Context id, minimum, maximum, events, old 32-bit relative timeout.
extern "C" long sys_io_getevents_time32(struct saved_regs *regs) {
  s64 until;
  if (timeout_ns_old((const struct old_timespec32 __user *)regs->di, &until)) return -EFAULT;
  long ret = do_io_getevents(regs->bx, (long)regs->cx, (long)regs->dx, (struct aio_event __user *)regs->si, until);
  // A signal is reported only if no event was collected. Collected events have already left the
  // ring, so their count must reach the caller.
  if (!ret && task_signal_pending(current_task)) ret = -EINTR;
  return ret;
}

// The sixth argument points to this pair, as no register is left for both the mask's address and
// its size.
struct aio_sigset_rec {
  u32 sigmask;
  u32 sigsetsize;
};
static_assert(sizeof(aio_sigset_rec) == 8);

// Waits with a temporary signal mask in place. A null record pointer leaves both values zero.
static long pgetevents_common(struct saved_regs *regs, s64 until) {
  struct aio_sigset_rec ksig = {0, 0};
  if (regs->bp && _copy_from_user(&ksig, (const void __user *)regs->bp, sizeof(ksig))) return -EFAULT;
  int err = user_sigmask_install_temporary((const void *)(unsigned long)ksig.sigmask, ksig.sigsetsize);
  if (err) return err;
  long ret = do_io_getevents(regs->bx, (long)regs->cx, (long)regs->dx, (struct aio_event __user *)regs->si, until);
  // Sampled while the temporary mask is still in force, because restoring the old mask can change
  // which signals count as pending.
  bool interrupted = task_signal_pending(current_task);
  user_sigmask_restore(interrupted);
  if (interrupted && !ret) ret = -ERESTARTNOHAND;
  return ret;
}

// The same plus a signal-mask record; old 32-bit timeout.
extern "C" long sys_io_pgetevents_time32(struct saved_regs *regs) {
  s64 until;
  if (timeout_ns_old((const struct old_timespec32 __user *)regs->di, &until)) return -EFAULT;
  return pgetevents_common(regs, until);
}

// The same with a 64-bit timeout.
extern "C" long sys_io_pgetevents(struct saved_regs *regs) {
  s64 until;
  if (timeout_ns64((const struct user_timespec64 __user *)regs->di, &until)) return -EFAULT;
  return pgetevents_common(regs, until);
}

// ---- start-up -------------------------------------------------------------------------------------

static int __init aio_setup(void) {
  aio_mnt = kern_mount(&aio_fs_type);
  if (IS_ERR(aio_mnt)) panic("Failed to create aio fs mount.");
  // Nothing on this filesystem may be mapped or run as a program.
  aio_mnt->mnt_sb->s_iflags |= SB_I_NOEXEC;
  // SLAB_PANIC stops the start-up on failure, so neither cache pointer is checked for null.
  kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(aio_setup);
