// The ring register call: quiescing the ring for the opcodes that change
// what requests use, registered buffers pinned for long-term access and
// charged as locked memory, the completion eventfd, the opcode probe,
// registered identities (personalities), restrictions for rings created
// disabled, and enabling such rings.
#include "nolvo/cgroup.h"
#include "internal.h"

#include "nolvo/bvec.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/eventfd.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/dcache.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_pages.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"

// Control enters at sys_io_uring_register, which resolves the descriptor, takes uring_lock and
// lets do_register choose the route for the opcode. Opcodes that replace state used by running
// requests first drain the ring through ring_quiesce, then run in register_op, and
// ring_refs_revive reopens the ring afterwards; the others run directly under the lock. The
// results live in the ring context: the buffer table that import_fixed later turns into iterators,
// the eventfd, the identity table and the restriction masks. Restrictions are accepted while the
// ring is still disabled, and enable_rings puts them in force.
enum : unsigned int {
  REGISTER_BUFFERS = 0,
  UNREGISTER_BUFFERS = 1,
  REGISTER_FILES = 2,
  UNREGISTER_FILES = 3,
  REGISTER_EVENTFD = 4,
  UNREGISTER_EVENTFD = 5,
  REGISTER_FILES_UPDATE = 6,
  REGISTER_EVENTFD_ASYNC = 7,
  REGISTER_PROBE = 8,
  REGISTER_PERSONALITY = 9,
  UNREGISTER_PERSONALITY = 10,
  REGISTER_RESTRICTIONS = 11,
  REGISTER_ENABLE_RINGS = 12,
  REGISTER_LAST = 13,
};

#define MAX_REG_BUFFERS 1024u
// The cap is 1 GiB, which lets import_fixed return a length as a positive int.
#define MAX_REG_BUFFER_LEN 0x40000000ul
#define MAX_RESTRICTIONS 51u
#define OP_SUPPORTED 0x1u

struct probe_op {
  u8 op;
  u8 resv;
  u16 flags;
  u32 resv2;
};
static_assert(sizeof(probe_op) == 8);

// A 16-byte header followed by one 8-byte record per opcode, so a call asking about 4 opcodes
// exchanges 16 + 4 * 8 = 48 bytes.
struct probe_rec {
  u8 last_op;
  u8 ops_len;
  u16 resv;
  u32 resv2[3];
  struct probe_op ops[];
};
static_assert(sizeof(probe_rec) == 16);

// One rule as user space passes it. opcode selects the kind of rule, and op_or_flags is then read
// as a register opcode, a request opcode or a flag mask.
struct restriction_rec {
  u16 opcode;
  u8 op_or_flags;
  u8 resv;
  u32 resv2[3];
};
static_assert(sizeof(restriction_rec) == 16);

enum : u16 { RESTRICT_REGISTER_OP = 0, RESTRICT_SQE_OP = 1, RESTRICT_SQE_FLAGS_ALLOWED = 2, RESTRICT_SQE_FLAGS_REQUIRED = 3 };

struct user_iovec32 {
  u32 base;
  u32 len;
};
static_assert(sizeof(user_iovec32) == 8);

// Fills the identity with plain pointer copies of the current task's state and sets the count to
// one. No reference is taken here, so a caller that keeps the credentials takes its own, as
// register_personality does.
void identity_init_current(struct work_identity *id) {
  struct task_struct *cur = current_task;
  id->files = cur->files;
  id->mm = cur->mm;
  rcu_read_lock();
  id->blkcg_css = task_css(cur, io_cgrp_id);
  rcu_read_unlock();
  id->creds = current_cred();
  id->nsproxy = cur->nsproxy;
  id->fs = cur->fs;
  id->fsize = current_rlimit(RLIMIT_FSIZE);
  atomic_set(&id->count, 1);
}

// ---- memory charges ---------------------------------------------------------------------------

static int charge_pinned(struct ring_ctx *ctx, unsigned long pages) {
  // The limit is tested again on each retry of the swap, so two rings of one user cannot both slip
  // under it. With a 64 KiB limit and 4 KiB pages the cap is 16: at 10 charged pages, 6 more fit
  // and 7 more give -ENOMEM.
  if (ctx->limit_mem) {
    unsigned long limit = current_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    int cur, next;
    do {
      cur = atomic_read(&ctx->user->locked_vm_pages);
      next = cur + (int)pages;
      if ((unsigned long)next > limit) return -ENOMEM;
    } while (atomic_cmpxchg(&ctx->user->locked_vm_pages, cur, next) != cur);
  }
  // The mm total changes after the user's charge has succeeded, so a refusal leaves both counters
  // as they were.
  if (ctx->mm_account) ctx->mm_account->locked_pages += pages;
  return 0;
}

// Reverses charge_pinned against the accounts stored in the context, not those of the calling
// task. pages must equal the number charged earlier, which is why each buffer keeps acct_pages.
static void uncharge_pinned(struct ring_ctx *ctx, unsigned long pages) {
  if (ctx->limit_mem) atomic_sub((int)pages, &ctx->user->locked_vm_pages);
  if (ctx->mm_account) ctx->mm_account->locked_pages -= pages;
}

// ---- registered buffers -------------------------------------------------------------------------

static void buffer_release(struct ring_ctx *ctx, struct fixed_buffer *buf) {
  // The pins go before the array that names the pages is freed. acct_pages can be zero when an
  // earlier buffer already paid for the same compound pages.
  for (unsigned int j = 0; j < buf->nr_bvecs; j++) unpin_user_page(buf->bvec[j].bv_page);
  if (buf->acct_pages) uncharge_pinned(ctx, buf->acct_pages);
  kfree(buf->bvec);
  buf->bvec = nullptr;
  buf->nr_bvecs = 0;
  buf->acct_pages = 0;
}

// Relies on nr_user_bufs counting just the filled slots, so it also serves as the rollback of a
// half-done registration. Without a table it does nothing.
void unregister_buffers(struct ring_ctx *ctx) {
  if (!ctx->user_bufs) return;
  for (unsigned int i = 0; i < ctx->nr_user_bufs; i++) buffer_release(ctx, &ctx->user_bufs[i]);
  kfree(ctx->user_bufs);
  ctx->user_bufs = nullptr;
  ctx->nr_user_bufs = 0;
}

// Whether the compound page's head is already charged, by this buffer's
// earlier pages or by an earlier buffer.
static bool head_charged(struct ring_ctx *ctx, struct page **pages, unsigned int upto, struct page *head) {
  for (unsigned int j = 0; j < upto; j++)
    if (PageCompound(pages[j]) && compound_head(pages[j]) == head) return true;
  // The buffer being registered is not counted in nr_user_bufs yet, so its own pages are covered
  // by the loop above and this one sees the buffers before it.
  for (unsigned int i = 0; i < ctx->nr_user_bufs; i++) {
    struct fixed_buffer *b = &ctx->user_bufs[i];
    for (unsigned int j = 0; j < b->nr_bvecs; j++)
      if (PageCompound(b->bvec[j].bv_page) && compound_head(b->bvec[j].bv_page) == head) return true;
  }
  return false;
}

// Charges a compound page in full the first time one of its pages turns up. Four pages inside one
// order-9 page cost 512, not 4, and a later buffer in the same compound page costs 0. That works
// because the buffers are released together, never one alone.
static unsigned long count_charge(struct ring_ctx *ctx, struct page **pages, unsigned int nr) {
  unsigned long total = 0;
  for (unsigned int j = 0; j < nr; j++) {
    if (!PageCompound(pages[j])) {
      total++;
      continue;
    }
    struct page *head = compound_head(pages[j]);
    // A cheap test for a run of pages under one head, which spares the full scan in head_charged.
    if (j && compound_head(pages[j - 1]) == head) continue;
    if (head_charged(ctx, pages, j, head)) continue;
    total += 1ul << compound_order(head);
  }
  return total;
}

static int register_one_buffer(struct ring_ctx *ctx, const struct user_iovec32 *iov, struct page ***pages,
                               struct vm_area_struct ***areas, unsigned int *cap) {
  unsigned long base = iov->base, len = iov->len;
  if (!base || !len || len > MAX_REG_BUFFER_LEN) return -EFAULT;
  // Counts the pages touched rather than dividing the length. With 4 KiB pages, base 0x1ff0 and
  // len 0x20 give end 3 and first page 1, so nr is 2 for just 32 bytes.
  unsigned long end = (base + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned int nr = (unsigned int)(end - (base >> PAGE_SHIFT));
  // The scratch arrays are shared by the buffers of one call and are replaced when a larger buffer
  // comes along. register_buffers frees them at the end, also after a failure here.
  if (nr > *cap) {
    kfree(*pages);
    kfree(*areas);
    *pages = (struct page **)kmalloc(nr * sizeof(struct page *), GFP_KERNEL);
    *areas = (struct vm_area_struct **)kmalloc(nr * sizeof(struct vm_area_struct *), GFP_KERNEL);
    if (!*pages || !*areas) {
      *cap = 0;
      return -ENOMEM;
    }
    *cap = nr;
  }
  // The next free slot is filled in place but joins the table when nr_user_bufs is raised at the
  // end.
  struct fixed_buffer *buf = &ctx->user_bufs[ctx->nr_user_bufs];
  buf->bvec = (struct bio_vec *)kmalloc(nr * sizeof(struct bio_vec), GFP_KERNEL);
  if (!buf->bvec) return -ENOMEM;
  struct mm_struct *mm = current_task->mm;
  // The lock stays held over the check of the areas, because those pointers are good only while
  // the mappings cannot change.
  down_read(&mm->mmap_lock);
  long pinned = pin_user_pages(base & PAGE_MASK, nr, GET_WRITE | GET_LONGTERM, *pages, *areas);
  int err = 0;
  if (pinned == (long)nr) {
    for (unsigned int j = 0; j < nr; j++) {
      if ((*areas)[j]->file) {
        err = -EOPNOTSUPP;  // only anonymous memory may stay pinned
        break;
      }
    }
  } else {
    // A partial pin counts as a failure, and the pages that did get pinned are given back below.
    err = pinned < 0 ? (int)pinned : -EFAULT;
  }
  up_read(&mm->mmap_lock);
  if (!err) {
    unsigned long charge = count_charge(ctx, *pages, nr);
    err = charge_pinned(ctx, charge);
    if (!err) buf->acct_pages = charge;
  }
  if (err) {
    if (pinned > 0) unpin_user_pages(*pages, (unsigned long)pinned);
    kfree(buf->bvec);
    buf->bvec = nullptr;
    return err;
  }
  // Only the first entry can start inside a page. For base 0x1ff0 and len 0x20 the entries are 16
  // bytes at offset 0xff0 and 16 bytes at offset 0.
  unsigned long off = base & ~PAGE_MASK, left = len;
  for (unsigned int j = 0; j < nr; j++) {
    unsigned int n = (unsigned int)min(left, PAGE_SIZE - off);
    buf->bvec[j].bv_page = (*pages)[j];
    buf->bvec[j].bv_len = n;
    buf->bvec[j].bv_offset = (unsigned int)off;
    off = 0;
    left -= n;
  }
  buf->ubuf = base;
  buf->len = (u32)len;
  buf->nr_bvecs = nr;
  ctx->nr_user_bufs++;
  return 0;
}

static int register_buffers(struct ring_ctx *ctx, const void __user *arg, unsigned int nr) {
  // A ring has one table at a time, so a new set needs UNREGISTER_BUFFERS first.
  if (ctx->user_bufs) return -EBUSY;
  if (!nr || nr > MAX_REG_BUFFERS) return -EINVAL;
  ctx->user_bufs = (struct fixed_buffer *)kcalloc(nr, sizeof(struct fixed_buffer), GFP_KERNEL);
  if (!ctx->user_bufs) return -ENOMEM;
  struct page **pages = nullptr;
  struct vm_area_struct **areas = nullptr;
  unsigned int cap = 0;
  int err = 0;
  for (unsigned int i = 0; i < nr; i++) {
    struct user_iovec32 iov;
    if (_copy_from_user(&iov, (const struct user_iovec32 __user *)arg + i, sizeof(iov))) {
      err = -EFAULT;
      break;
    }
    err = register_one_buffer(ctx, &iov, &pages, &areas, &cap);
    if (err) break;
  }
  kfree(pages);
  kfree(areas);
  if (err) unregister_buffers(ctx);  // all or nothing
  return err;
}

int import_fixed(struct io_kiocb *req, int rw, struct iov_iter *iter) {
  struct ring_ctx *ctx = req->ctx;
  u64 addr = req->rw.addr;
  size_t len = (size_t)req->rw.len;
  // nr_user_bufs is zero without a table, so this also turns away requests on a ring with no
  // registered buffers.
  if (req->buf_index >= ctx->nr_user_bufs) return -EFAULT;
  struct fixed_buffer *buf = &ctx->user_bufs[req->buf_index];
  // Rejects an end that wraps round, which could otherwise pass the range test on the next line.
  if (addr + len < addr) return -EFAULT;
  if (addr < buf->ubuf || addr + len > buf->ubuf + buf->len) return -EFAULT;
  size_t offset = (size_t)(addr - buf->ubuf);
  // The iterator starts at the buffer's first byte, so its count has to include the offset before
  // it is advanced. For ubuf 0x1000, addr 0x1800 and len 0x100 it is built with 0x900 bytes and
  // moved by 0x800, leaving 0x100.
  iov_iter_bvec(iter, (unsigned int)rw, buf->bvec, buf->nr_bvecs, offset + len);
  if (offset) iov_iter_advance(iter, offset);
  return (int)len;
}

// ---- the eventfd --------------------------------------------------------------------------------

static int register_eventfd(struct ring_ctx *ctx, const void __user *arg, unsigned int nr, bool async) {
  if (nr != 1) return -EINVAL;
  if (ctx->cq_ev_fd) return -EBUSY;
  s32 fd;
  if (_copy_from_user(&fd, arg, sizeof(fd))) return -EFAULT;
  struct eventfd_ctx *ev = eventfd_ctx_fdget(fd);
  if (IS_ERR(ev)) return (int)PTR_ERR(ev);
  // The reference taken by eventfd_ctx_fdget now belongs to the ring until unregister_eventfd puts
  // it.
  ctx->cq_ev_fd = ev;
  ctx->eventfd_async = async;
  return 0;
}

static int unregister_eventfd(struct ring_ctx *ctx) {
  if (!ctx->cq_ev_fd) return -ENXIO;
  eventfd_ctx_put(ctx->cq_ev_fd);
  ctx->cq_ev_fd = nullptr;
  return 0;
}

// ---- the probe ------------------------------------------------------------------------------------

static int probe(const void __user *arg, unsigned int nr) {
  if (!arg || nr > 256) return -EINVAL;
  size_t size = sizeof(struct probe_rec) + nr * sizeof(struct probe_op);
  struct probe_rec *p = (struct probe_rec *)kmalloc(size, GFP_KERNEL);
  if (!p) return -ENOMEM;
  int ret = 0;
  if (_copy_from_user(p, arg, size)) {
    ret = -EFAULT;
    goto out;
  }
  // The caller has to hand in an all-zero buffer, including the room for the answers; one non-zero
  // byte gives -EINVAL.
  for (size_t i = 0; i < size; i++) {
    if (((const u8 *)p)[i]) {
      ret = -EINVAL;
      goto out;
    }
  }
  p->last_op = OP_LAST - 1;
  // The size was fixed before this clamp, so the whole buffer is copied back and the records past
  // the last opcode stay zero.
  if (nr > OP_LAST) nr = OP_LAST;
  for (unsigned int i = 0; i < nr; i++) {
    p->ops[i].op = (u8)i;
    p->ops[i].flags = OP_SUPPORTED;  // every opcode is
  }
  p->ops_len = (u8)nr;
  if (_copy_to_user((void __user *)arg, p, size)) ret = -EFAULT;
out:
  kfree(p);
  return ret;
}

// ---- identities ------------------------------------------------------------------------------------

static int register_personality(struct ring_ctx *ctx) {
  struct work_identity *id = (struct work_identity *)kzalloc(sizeof(*id), GFP_KERNEL);
  if (!id) return -ENOMEM;
  identity_init_current(id);
  // Keeps the credentials alive until personality_drop or the failure path below puts them.
  id->creds = cred_get(id->creds);
  // The end is exclusive, so ids run from 1 to 65535 and 0 is never handed out.
  int ret = idr_alloc_cyclic(&ctx->personalities, id, 1, 65536, GFP_KERNEL);
  if (ret < 0) {
    cred_put(id->creds);
    kfree(id);
  }
  return ret;
}

// The credentials are put first, because the memory that holds the pointer may go with the last
// count.
static void personality_drop(struct work_identity *id) {
  cred_put(id->creds);
  if (atomic_dec_and_test(&id->count)) kfree(id);
}

static int unregister_personality(struct ring_ctx *ctx, unsigned int id) {
  struct work_identity *iod = (struct work_identity *)idr_remove(&ctx->personalities, id);
  if (!iod) return -EINVAL;
  personality_drop(iod);
  return 0;
}

static int drop_one(int id, void *p, void *data) {
  (void)p;
  unregister_personality((struct ring_ctx *)data, (unsigned int)id);
  return 0;
}

// The identities are dropped one by one before idr_destroy, which frees the table's own memory but
// not what its entries point at.
void unregister_personalities(struct ring_ctx *ctx) {
  idr_for_each(&ctx->personalities, drop_one, ctx);
  idr_destroy(&ctx->personalities);
}

// ---- restrictions and enabling ------------------------------------------------------------------

static int register_restrictions(struct ring_ctx *ctx, const void __user *arg, unsigned int nr) {
  if (!(ctx->flags & SETUP_RINGS_DISABLED)) return -EBADFD;
  if (ctx->restrictions.registered) return -EBUSY;
  if (!arg || nr > MAX_RESTRICTIONS) return -EINVAL;
  size_t size = nr * sizeof(struct restriction_rec);
  // nr may be 0, and one byte is then allocated so that a null result still means out of memory.
  // An empty set is accepted and, once in force, refuses each known register opcode because no bit
  // of register_op is set.
  struct restriction_rec *res = (struct restriction_rec *)kmalloc(size ? size : 1, GFP_KERNEL);
  if (!res) return -ENOMEM;
  int ret = 0;
  if (_copy_from_user(res, arg, size)) ret = -EFAULT;
  for (unsigned int i = 0; !ret && i < nr; i++) {
    u8 v = res[i].op_or_flags;
    switch (res[i].opcode) {
    case RESTRICT_REGISTER_OP:
      // The bound keeps the shift inside the mask. A rule with value 2 sets bit 2, mask 0x4, which
      // do_register later reads as leave to call REGISTER_FILES.
      if (v >= REGISTER_LAST)
        ret = -EINVAL;
      else
        ctx->restrictions.register_op |= 1ull << v;
      break;
    case RESTRICT_SQE_OP:
      if (v >= OP_LAST)
        ret = -EINVAL;
      else
        ctx->restrictions.sqe_op |= 1ull << v;
      break;
    case RESTRICT_SQE_FLAGS_ALLOWED:
      // Flag rules overwrite instead of adding up, so the last record of each kind wins.
      ctx->restrictions.sqe_flags_allowed = v;
      break;
    case RESTRICT_SQE_FLAGS_REQUIRED:
      ctx->restrictions.sqe_flags_required = v;
      break;
    default:
      ret = -EINVAL;
    }
  }
  // Rules ahead of a bad one are already in the context, so a failure wipes them all and the call
  // can be tried again.
  if (ret)
    memset(&ctx->restrictions, 0, sizeof(ctx->restrictions));
  else
    ctx->restrictions.registered = true;
  kfree(res);
  return ret;
}

static int enable_rings(struct ring_ctx *ctx) {
  if (!(ctx->flags & SETUP_RINGS_DISABLED)) return -EBADFD;
  // Until this point register calls go unchecked, since restricted is still false. Clearing the
  // disabled flag next ends the chance to add rules and makes a second enable fail with -EBADFD.
  if (ctx->restrictions.registered) ctx->restricted = true;
  ctx->flags &= ~SETUP_RINGS_DISABLED;
  sq_thread_start(ctx);
  return 0;
}

// ---- the call -----------------------------------------------------------------------------------

static bool register_op_quiesces(unsigned int op) {
  // An opcode not named here drains the ring, so a newly added one is quiesced by default.
  return op != UNREGISTER_FILES && op != REGISTER_FILES_UPDATE && op != REGISTER_PROBE &&
         op != REGISTER_PERSONALITY && op != UNREGISTER_PERSONALITY;
}

static void ring_refs_revive(struct ring_ctx *ctx) {
  // Rearms the completion so that the next quiesce really waits, and takes a reference back before
  // new calls are let in.
  reinit_completion(&ctx->ref_comp);
  atomic_inc(&ctx->refs);
  WRITE_ONCE(ctx->refs_dead, false);
}

// Waits (uring_lock dropped) until no request or call holds a ring reference.
static int ring_quiesce(struct ring_ctx *ctx) {
  ring_ref_kill(ctx);
  // The lock has to be given up for the wait, or requests that need it to finish could never drop
  // their references.
  mutex_unlock(&ctx->uring_lock);
  int ret;
  for (;;) {
    ret = wait_for_completion_interruptible(&ctx->ref_comp);
    if (!ret) break;
    // Pending task work can interrupt the wait too, and it may be what finishes a request. It is
    // run here, and the wait is abandoned only for a signal.
    run_task_work();
    if (!task_signal_pending(current_task)) continue;
    ret = -EINTR;
    break;
  }
  mutex_lock(&ctx->uring_lock);
  // After an interrupted wait the ring is open again on return. After success it stays closed, and
  // the caller must revive it.
  if (ret) ring_refs_revive(ctx);
  return ret;
}

static long register_op(struct ring_ctx *ctx, unsigned int op, void __user *arg, unsigned int nr) {
  switch (op) {
  case REGISTER_BUFFERS:
    return register_buffers(ctx, arg, nr);
  case UNREGISTER_BUFFERS:
    if (arg || nr) return -EINVAL;
    if (!ctx->user_bufs) return -ENXIO;
    unregister_buffers(ctx);
    return 0;
  case REGISTER_FILES:
    return register_files(ctx, arg, nr);
  case UNREGISTER_FILES:
    if (arg || nr) return -EINVAL;
    return unregister_files(ctx);
  case REGISTER_FILES_UPDATE:
    return register_files_update(ctx, arg, nr);
  case REGISTER_EVENTFD:
  case REGISTER_EVENTFD_ASYNC:
    return register_eventfd(ctx, arg, nr, op == REGISTER_EVENTFD_ASYNC);
  case UNREGISTER_EVENTFD:
    if (arg || nr) return -EINVAL;
    return unregister_eventfd(ctx);
  case REGISTER_PROBE:
    return probe(arg, nr);
  case REGISTER_PERSONALITY:
    if (arg || nr) return -EINVAL;
    return register_personality(ctx);
  case UNREGISTER_PERSONALITY:
    // The argument count carries the id to remove.
    if (arg) return -EINVAL;
    return unregister_personality(ctx, nr);
  case REGISTER_RESTRICTIONS:
    return register_restrictions(ctx, arg, nr);
  case REGISTER_ENABLE_RINGS:
    if (arg || nr) return -EINVAL;
    return enable_rings(ctx);
  default:
    return -EINVAL;
  }
}

static long do_register(struct ring_ctx *ctx, unsigned int op, void __user *arg, unsigned int nr) {
  // ring_quiesce sleeps without uring_lock, so another register call can get in while the ring is
  // closed; it is turned away here.
  if (READ_ONCE(ctx->refs_dead)) return -ENXIO;
  // Unknown opcodes skip both the drain and the mask test, which shifts by op, and end as -EINVAL
  // in register_op.
  bool quiesce = op < REGISTER_LAST && register_op_quiesces(op);
  if (!quiesce && op < REGISTER_LAST) {
    if (ctx->restricted && !(ctx->restrictions.register_op & (1ull << op))) return -EACCES;
  } else if (quiesce) {
    long ret = ring_quiesce(ctx);
    if (ret) return ret;
    if (ctx->restricted && !(ctx->restrictions.register_op & (1ull << op))) {
      // This refusal comes after the drain, so the ring must be reopened before returning.
      ring_refs_revive(ctx);
      return -EACCES;
    }
  }
  long ret = register_op(ctx, op, arg, nr);
  if (quiesce) ring_refs_revive(ctx);
  return ret;
}

// Ring descriptor, register opcode, argument, argument count.
extern "C" long sys_io_uring_register(struct saved_regs *regs) {
  // The file reference is held until uring_lock has been released, so closing the descriptor in
  // another thread cannot free the ring under the call.
  struct fd_ref f = __fdget((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = -EOPNOTSUPP;
  if (file->f_op == &ring_fops) {
    struct ring_ctx *ctx = ring_ctx_of(file);
    ret = -ENXIO;
    if (ctx) {
      mutex_lock(&ctx->uring_lock);
      ret = do_register(ctx, (unsigned int)regs->cx, (void __user *)regs->dx, (unsigned int)regs->si);
      mutex_unlock(&ctx->uring_lock);
    }
  }
  fdput(f);
  return ret;
}

// ---- fdinfo -----------------------------------------------------------------------------------------

static int show_personality(int id, void *p, void *data) {
  struct seq_file *m = (struct seq_file *)data;
  const struct cred *cred = ((struct work_identity *)p)->creds;
  // Ids are translated for the user namespace of whoever opened the seq_file, not for that of the
  // registered credentials.
  struct user_namespace *ns = m->file->f_cred->userns;
  seq_printf(m, "%5d\n", id);
  seq_printf(m, "\tUid:\t%u\t\t%u\t\t%u\t\t%u", from_kuid_munged(ns, cred->uid), from_kuid_munged(ns, cred->euid),
             from_kuid_munged(ns, cred->suid), from_kuid_munged(ns, cred->fsuid));
  seq_printf(m, "\n\tGid:\t%u\t\t%u\t\t%u\t\t%u", from_kgid_munged(ns, cred->gid), from_kgid_munged(ns, cred->egid),
             from_kgid_munged(ns, cred->sgid), from_kgid_munged(ns, cred->fsgid));
  seq_puts(m, "\n\tGroups:\t");
  const struct group_list *gi = cred->groups;
  for (int g = 0; gi && g < gi->count; g++)
    seq_printf(m, g ? " %u" : "%u", from_kgid_munged(ns, gi->gid[g]));
  // The 64-bit mask is printed as two halves, high one first, so 1ull << 32 shows as
  // 0000000100000000.
  seq_printf(m, "\n\tCapEff:\t%08x%08x\n", (u32)(cred->caps_effective >> 32), (u32)cred->caps_effective);
  return 0;
}

// The lines of the registered resources (uring_lock held).
void show_registered(struct seq_file *m, struct ring_ctx *ctx) {
  for (unsigned int i = 0; i < ctx->nr_user_files; i++) {
    struct file *f = file_at(ctx, i);
    if (f) {
      struct dentry *d = f->f_path.dentry;
      if ((d->d_flags & DF_OP_REAL) && d->d_op->underlying) d = d->d_op->underlying(d, nullptr);
      seq_printf(m, "%5u: %s\n", i, (const char *)d->d_name.name);
    } else {
      seq_printf(m, "%5u: <none>\n", i);
    }
  }
  seq_printf(m, "UserBufs:\t%u\n", ctx->nr_user_bufs);
  for (unsigned int i = 0; i < ctx->nr_user_bufs; i++)
    seq_printf(m, "%5u: 0x%llx/%u\n", i, (unsigned long long)ctx->user_bufs[i].ubuf, ctx->user_bufs[i].len);
  if (!idr_is_empty(&ctx->personalities)) {
    seq_puts(m, "Personalities:\n");
    idr_for_each(&ctx->personalities, show_personality, m);
  }
}
