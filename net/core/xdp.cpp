// XDP infrastructure: receive-queue registration, memory models and their
// id table, giving frame memory back, the zero-copy frame copy, the frame
// bounds helpers, the dispatcher entry and the verdict warnings.
#include "net/xdp.h"

#include "net/page_pool.h"
#include "net/skbuff.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/gfp.h"
#include "nolvo/idr.h"
#include "nolvo/mm_types.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched_clock.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"

// Tracks which memory model backs each receive queue and uses that to give frame memory back. A
// driver registers a queue, then its memory model; a model with an allocator gets an id and an
// entry in mem_id_table, and the id travels in the mem field of queues and frames. xdp_return_mem
// turns the id back into a page pool under RCU, and the entry goes when the pool calls
// mem_allocator_disconnect. The bounds helpers move the frame pointers within one buffer. This
// variable is shared state: its kern_flags can forbid direct recycling in xdp_return_mem.
struct bpf_redirect_info bpf_redirect_info;

namespace {

// Guards the creation of the table, the id cursor, and insertion and removal of entries. Lookups
// do not take it; they rely on RCU.
DEFINE_MUTEX(mem_id_lock);
DEFINE_IDA(mem_id_pool);
u32 mem_id_next = XDP_MEM_ID_MIN;
bool mem_table_ready;
struct rhashtable mem_id_table;

// The id is its own hash. This must give the same value as mem_obj_hashfn does for an entry with
// that id, or lookups would search the wrong bucket.
u32 mem_id_hashfn(const void *data, u32, u32) { return *(const u32 *)data; }
// Follows the rhashtable convention: zero means a match.
int mem_id_cmp(struct rhashtable_compare_arg *arg, const void *obj) {
  return ((const struct xdp_mem_pool_entry *)obj)->mem.id != *(const u32 *)arg->key;
}
u32 mem_obj_hashfn(const void *obj, u32, u32) { return ((const struct xdp_mem_pool_entry *)obj)->mem.id; }

const struct rhashtable_config mem_id_config = {
    64, sizeof(u32), (u16)__builtin_offsetof(xdp_mem_pool_entry, mem.id),
    (u16)__builtin_offsetof(xdp_mem_pool_entry, node), XDP_MEM_ID_MAX, 8, true, mem_id_hashfn, mem_obj_hashfn,
    mem_id_cmp,
};

// Runs after a grace period, so a reader that found the entry under rcu_read_lock can finish with
// it. The id is given back only here, which keeps it from naming a new entry while such a reader
// is still active.
void mem_entry_free_rcu(struct rcu_entry *rcu) {
  struct xdp_mem_pool_entry *xa = container_of(rcu, struct xdp_mem_pool_entry, rcu);
  ida_free(&mem_id_pool, xa->mem.id);
  kfree(xa);
}

// The page pool behind a model finally went: every record naming it goes.
void mem_allocator_disconnect(void *allocator) {
  mutex_lock(&mem_id_lock);
  if (!mem_table_ready) {
    mutex_unlock(&mem_id_lock);
    return;
  }
  struct rhashtable_walker iter;
  rhashtable_walk_enter(&mem_id_table, &iter);
  do {
    // A table resize makes the walk return -EAGAIN, and the outer loop then walks again. Seeing an
    // entry twice does no harm, because call_rcu is queued only when the removal succeeds. A null
    // obj marks the end, and PTR_ERR gives 0 for it, which leaves the loop.
    rhashtable_walk_start_check(&iter);
    void *obj;
    while ((obj = rhashtable_walk_next(&iter)) && !IS_ERR(obj)) {
      struct xdp_mem_pool_entry *xa = (struct xdp_mem_pool_entry *)obj;
      if (xa->pool == allocator && !rhashtable_remove_fast(&mem_id_table, &xa->node))
        call_rcu(&xa->rcu, mem_entry_free_rcu);
    }
    rhashtable_walk_stop(&iter);
    if (PTR_ERR(obj) != -EAGAIN) break;
  } while (true);
  rhashtable_walk_exit(&iter);
  mutex_unlock(&mem_id_lock);
}

// Hands out ids in rising order, so a freed id is not reused until the range wraps. The caller
// holds mem_id_lock, since mem_id_next has no other protection. Returns a negative errno when the
// second pass finds nothing either.
int mem_id_take(void) {
  bool retried = false;
  for (;;) {
    int id = ida_alloc_range(&mem_id_pool, mem_id_next, XDP_MEM_ID_MAX - 1, GFP_KERNEL);
    if (id >= 0) {
      mem_id_next = (u32)id + 1;
      return id;
    }
    if (id != -ENOSPC || retried) return id;
    // The range above the last id is used up: once more from the bottom.
    mem_id_next = XDP_MEM_ID_MIN;
    retried = true;
  }
}

bool warned_invalid_action;

} // namespace

// ---- receive queues ---------------------------------------------------------------------------------

void xdp_warn(const char *msg, const char *func, int line) {
  pr_warn("XDP_WARN: %s(line:%d): %s\n", func, line, msg);
  WARN_ON(1);
}
#define XDP_WARN(msg) xdp_warn(msg, __func__, __LINE__)

void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *rxq) {
  if (rxq->reg_state != RXQ_STATE_REG) {
    XDP_WARN("Missing register, driver bug");
    return;
  }
  // Id 0 means that no allocator was registered, so there is no entry to look up.
  if (!rxq->mem.id || rxq->mem.type != MEM_TYPE_PAGE_POOL) return;
  rcu_read_lock();
  struct xdp_mem_pool_entry *xa = xdp_mem_lookup(rxq->mem.id);
  struct page_pool *pool = xa ? xa->pool : nullptr;
  rcu_read_unlock();
  // The table entry is not removed here. That happens in mem_allocator_disconnect, which the pool
  // calls through the hook set at registration.
  if (pool) page_pool_destroy(pool);
}

void xdp_rxq_info_unreg(struct xdp_rxq_info *rxq) {
  if (rxq->reg_state == RXQ_STATE_UNUSED) return;
  if (rxq->reg_state != RXQ_STATE_REG) XDP_WARN("Driver BUG");
  // Must run before the fields below are cleared, because it needs reg_state, mem.type and mem.id
  // to find the pool.
  xdp_rxq_info_unreg_mem_model(rxq);
  rxq->reg_state = RXQ_STATE_UNREG;
  rxq->dev = nullptr;
  rxq->mem.type = 0;
  rxq->mem.id = 0;
}

// A queue marked unused is refused. One that is still registered is first unregistered, and this
// happens before dev is checked, so a null dev then leaves the queue unregistered.
int xdp_rxq_info_reg(struct xdp_rxq_info *rxq, struct net_device *dev, u32 queue_index) {
  if (rxq->reg_state == RXQ_STATE_UNUSED) {
    XDP_WARN("Driver promised not to register this");
    return -EINVAL;
  }
  if (rxq->reg_state == RXQ_STATE_REG) {
    XDP_WARN("Missing unregister, handled but fix driver");
    xdp_rxq_info_unreg(rxq);
  }
  if (!dev) {
    XDP_WARN("Missing net_device from driver");
    return -ENODEV;
  }
  memset(rxq, 0, sizeof(*rxq));
  rxq->dev = dev;
  rxq->queue_index = queue_index;
  rxq->reg_state = RXQ_STATE_REG;
  return 0;
}

void xdp_rxq_info_unused(struct xdp_rxq_info *rxq) { rxq->reg_state = RXQ_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *rxq) { return rxq->reg_state == RXQ_STATE_REG; }

// Call this with rcu_read_lock held and use the entry only inside that section. Null means an
// unknown id, or that no model with an allocator has been registered yet.
struct xdp_mem_pool_entry *xdp_mem_lookup(u32 id) {
  if (!READ_ONCE(mem_table_ready)) return nullptr;
  return rhashtable_lookup<struct xdp_mem_pool_entry>(&mem_id_table, &id);
}

int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *rxq, u32 type, void *allocator) {
  if (rxq->reg_state != RXQ_STATE_REG) {
    XDP_WARN("Missing register, driver bug");
    return -EFAULT;
  }
  if (type == MEM_TYPE_PAGE_POOL && !allocator) {
    rxq->mem.type = type;
    return -EINVAL;
  }
  if (type >= MEM_TYPE_MAX) return -EOPNOTSUPP;
  rxq->mem.type = type;
  // Models without an allocator are described by their type alone and keep id 0 from
  // xdp_rxq_info_reg.
  if (!allocator) return 0;

  mutex_lock(&mem_id_lock);
  if (!mem_table_ready) {
    int err = rhashtable_init(&mem_id_table, &mem_id_config);
    if (err) {
      WARN_ON(1);
      mutex_unlock(&mem_id_lock);
      return err;
    }
    WRITE_ONCE(mem_table_ready, true);
  }
  mutex_unlock(&mem_id_lock);

  struct xdp_mem_pool_entry *xa = (struct xdp_mem_pool_entry *)kzalloc(sizeof(*xa), GFP_KERNEL);
  if (!xa) return -ENOMEM;
  mutex_lock(&mem_id_lock);
  int id = mem_id_take();
  if (id < 0) {
    mutex_unlock(&mem_id_lock);
    kfree(xa);
    return id;
  }
  // The id goes into rxq->mem before the copy, because the table takes its key from xa->mem.id.
  rxq->mem.id = (u32)id;
  xa->mem = rxq->mem;
  xa->pool = (struct page_pool *)allocator;
  int err = rhashtable_lookup_insert_fast(&mem_id_table, &xa->node);
  if (err) {
    // The entry was never visible to readers, so the id and the memory can be freed at once,
    // without a grace period.
    ida_free(&mem_id_pool, (unsigned int)id);
    rxq->mem.id = 0;
    mutex_unlock(&mem_id_lock);
    kfree(xa);
    return err;
  }
  mutex_unlock(&mem_id_lock);
  if (type == MEM_TYPE_PAGE_POOL) page_pool_set_xdp_disconnect(xa->pool, mem_allocator_disconnect);
  return 0;
}

// ---- giving memory back -------------------------------------------------------------------------------

void xdp_return_mem(void *data, const struct xdp_mem_model *mem, bool napi_direct) {
  switch (mem->type) {
  case MEM_TYPE_PAGE_SHARED:
    page_frag_free(data);
    return;
  case MEM_TYPE_PAGE_ORDER0:
    put_page(compound_head(virt_to_page(data)));
    return;
  case MEM_TYPE_PAGE_POOL: {
    rcu_read_lock();
    struct xdp_mem_pool_entry *xa = xdp_mem_lookup(mem->id);
    if (xa) {
      // Direct recycling needs both a caller in the receive poll context and a redirect state that
      // does not forbid it.
      bool direct = napi_direct && !(bpf_redirect_info.kern_flags & BPF_RI_F_RF_NO_DIRECT);
      page_pool_put_page(xa->pool, compound_head(virt_to_page(data)), ~0u, direct);
    }
    rcu_read_unlock();
    return;
  }
  case MEM_TYPE_XSK_BUFF_POOL:
    return;
  default:
    WARN(1, "Incorrect XDP memory type (%d) usage", (int)mem->type);
    return;
  }
}

void xdp_return_frame(struct xdp_frame *frame) { xdp_return_mem(frame->data, &frame->mem, false); }
void xdp_return_frame_rx_napi(struct xdp_frame *frame) { xdp_return_mem(frame->data, &frame->mem, true); }
void xdp_run_buf_return(struct xdp_run_buf *xdp) { xdp_return_mem(xdp->frame_start, &xdp->rx_queue->mem, true); }

// Takes the page out of its pool's care instead of returning it for reuse. The type in mem is not
// looked at, so the id must belong to a page-pool model.
void __xdp_release_frame(void *data, struct xdp_mem_model *mem) {
  rcu_read_lock();
  struct xdp_mem_pool_entry *xa = xdp_mem_lookup(mem->id);
  if (xa) page_pool_release_page(xa->pool, compound_head(virt_to_page(data)));
  rcu_read_unlock();
}

// Copies the frame into a fresh page laid out as struct xdp_frame, metadata, then packet data.
// With 8 metadata bytes and 100 data bytes, totsize is 108, data starts 8 bytes after the struct
// and len is 108 - 8 = 100. Returns null when this exceeds one page or no page is free; the source
// buffer is not released in either case.
struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_run_buf *xdp) {
  u32 metasize = xdp_meta_unsupported(xdp) ? 0 : (u32)(xdp->frame_start - xdp->meta_start);
  u32 totsize = (u32)(xdp->frame_end - xdp->frame_start) + metasize;
  if (sizeof(struct xdp_frame) + totsize > PAGE_SIZE) return nullptr;
  struct page *page = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
  if (!page) return nullptr;
  u8 *addr = (u8 *)page_address(page);
  memset(addr, 0, sizeof(struct xdp_frame));
  struct xdp_frame *frame = (struct xdp_frame *)addr;
  u8 *data_to_copy = metasize ? xdp->meta_start : xdp->frame_start;
  memcpy(addr + sizeof(*frame), data_to_copy, totsize);
  frame->data = addr + sizeof(*frame) + metasize;
  frame->len = (u16)(totsize - metasize);
  frame->headroom = 0;
  frame->metasize = metasize;
  frame->frame_sz = PAGE_SIZE;
  frame->mem.type = MEM_TYPE_PAGE_ORDER0;
  frame->mem.id = 0;
  return frame;
}

// The caller hands over a reference to prog; the one to the program
// recorded before goes, even when it is the same program installed again.
void xdp_attachment_setup(struct xdp_attachment_info *info, struct bpf_prog *prog, u32 flags) {
  if (info->prog) bpf_prog_put(info->prog);
  info->prog = prog;
  info->flags = flags;
}

// ---- frame bounds -------------------------------------------------------------------------------------

int xdp_adjust_head(struct xdp_run_buf *xdp, int delta) {
  // Metadata moves along with the packet start, so the new start must leave room for it as well as
  // for a struct xdp_frame at the beginning of the buffer. At least 14 bytes of packet must
  // remain.
  u32 metalen = xdp_meta_unsupported(xdp) ? 0 : (u32)(xdp->frame_start - xdp->meta_start);
  u8 *data = xdp->frame_start + delta;
  if (data < xdp->buf_start + sizeof(struct xdp_frame) + metalen || data > xdp->frame_end - 14) return -EINVAL;
  // The old and new ranges overlap when delta is smaller than metalen, hence memmove.
  if (metalen) memmove(xdp->meta_start + delta, xdp->meta_start, metalen);
  xdp->meta_start += delta;
  xdp->frame_start = data;
  return 0;
}

int xdp_adjust_meta(struct xdp_run_buf *xdp, int delta) {
  if (xdp_meta_unsupported(xdp)) return -ENOTSUPP;
  u8 *meta = xdp->meta_start + delta;
  if (meta > xdp->frame_start || meta < xdp->buf_start + sizeof(struct xdp_frame)) return -EINVAL;
  u32 metalen = (u32)(xdp->frame_start - meta);
  // Metadata is a multiple of 4 bytes, up to 32. Starting from none, a delta of -8 gives metalen 8
  // and passes; -6 gives 6, and 6 & 3 is 2, so it is refused.
  if ((metalen & 3) || metalen > 32) return -EACCES;
  xdp->meta_start = meta;
  return 0;
}

int xdp_adjust_tail(struct xdp_run_buf *xdp, int delta) {
  u8 *data_end = xdp->frame_end + delta;
  // The end of the buffer is reserved for the skb shared info, so the tail may not grow into it.
  u8 *hard_end = xdp->buf_start + xdp->frame_sz - SKB_SHINFO_SPACE;
  if (data_end > hard_end) return -EINVAL;
  if (xdp->frame_sz > PAGE_SIZE) {
    pr_warn_once("Too BIG xdp->frame_sz = %d\n", (int)xdp->frame_sz);
    return -EINVAL;
  }
  if (data_end < xdp->frame_start + 14) return -EINVAL;
  // Clears the added bytes so that old buffer contents do not become packet data. It needs the old
  // frame_end, so it comes before the update.
  if (delta > 0) memset(xdp->frame_end, 0, (size_t)delta);
  xdp->frame_end = data_end;
  return 0;
}

// ---- running programs ---------------------------------------------------------------------------------

unsigned int bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insns, bpf_run_fn entry) {
  return entry(ctx, insns);
}

unsigned int bpf_prog_run_xdp(const struct bpf_prog *prog, struct xdp_run_buf *xdp) {
  // The clock is read only while statistics are enabled, which keeps the usual path to a single
  // call.
  if (likely(!static_key_enabled(&bpf_stats_enabled_key)))
    return bpf_dispatcher_xdp_func(xdp, prog->insnsi, prog->bpf_func);
  u64 start = sched_clock();
  unsigned int ret = bpf_dispatcher_xdp_func(xdp, prog->insnsi, prog->bpf_func);
  bpf_prog_count_run(prog, sched_clock() - start);
  return ret;
}

// The dispatcher records the programs; without a direct-call image the entry above still calls through `bpf_func`.
void xdp_prog_swap_dispatch(struct bpf_prog *old_prog, struct bpf_prog *new_prog) {
  bpf_dispatcher_swap_prog(&bpf_dispatcher_xdp, old_prog, new_prog);
}

// One flag covers all programs and drivers: after the first report, later bad verdicts are silent.
// Values above XDP_REDIRECT are called illegal, lower ones unsupported by the driver.
void bpf_warn_invalid_xdp_action(u32 act) {
  if (warned_invalid_action) return;
  warned_invalid_action = true;
  pr_warn("%s XDP return value %u, expect packet loss!\n", act > XDP_REDIRECT ? "Illegal" : "Driver unsupported",
          act);
}
