// The CPU map for XDP redirection: one entry per possible CPU (one here),
// each with a bounded frame ring and a kernel thread that turns the frames
// into socket buffers and hands them to the receive core, after an
// optional second XDP program.  Producers gather frames in a per-CPU bulk
// queue of eight and move it into the ring at the end of the poll.
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "nolvo/bottom_half.h"
#include "bpf_array.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/kthread.h"
#include "nolvo/list.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

// Moves received frames from the polling side to a kernel thread, which feeds them to the network
// stack. cpumap_enqueue turns a buffer into a frame and parks it in the entry's bulk queue;
// cpumap_flush pushes listed queues into their rings and wakes the threads. An entry is not
// changed in place: an update builds a new one and swaps it into the slot. The old one is retired
// by an RCU callback and a work item, one dropping the slot's reference and the other stopping the
// thread.
constexpr u32 QUEUE_SIZE_MAX = 16384;
constexpr u32 BULK_SIZE = 8;
constexpr u32 ATTACH_XDP_CPUMAP = 35;
constexpr u32 PROG_TYPE_XDP = 6;
constexpr u32 TAILROOM_RESERVE = 256;

struct cpumap_value {
  u32 qsize;
  u32 prog;  // a descriptor on update, the program's id on lookup
};
static_assert(sizeof(cpumap_value) == 8, "user ABI record");

struct cpu_entry;

struct cpu_bulk_queue {
  struct xdp_frame *frames[BULK_SIZE];
  struct list_head flush_node;
  struct cpu_entry *entry;
  u32 count;
};

// A ring of frame pointers: a null slot is free.
struct frame_ring {
  void **slots;
  u32 size;
  u32 producer;
  u32 consumer;
  spinlock_t producer_lock;
};

// Holds the bulk queue by value, one per entry, since there is one CPU to produce on. val must
// stay embedded, because cpumap_enqueue finds the entry from its address.
struct cpu_entry {
  u32 cpu;
  u32 map_id;
  struct cpu_bulk_queue bulkq;
  struct bpf_map *map;
  struct frame_ring ring;
  struct task_struct *thread;
  struct cpumap_value val;
  struct bpf_prog *prog;
  atomic_t refs;
  struct rcu_entry rcu;
  struct work_item stop_work;
};

struct cpu_map {
  struct bpf_map map;
  struct cpu_entry **slots;
};

// Bulk queues holding frames that still have to reach a ring; cpumap_flush empties it.
LIST_HEAD(cpumap_flush_list);

cpu_map *cmap_of(struct bpf_map *map) { return (cpu_map *)map; }

bool ring_produce(frame_ring *r, void *frame) {
  // Fullness is read from the slot, not from comparing indexes, so all slots are usable: with size
  // 4, the fifth frame finds slot 0 still taken and is refused. The release store makes the
  // frame's contents visible before its pointer. Callers hold producer_lock, which guards the
  // producer index.
  if (r->slots[r->producer]) return false;
  __atomic_store_n(&r->slots[r->producer], frame, __ATOMIC_RELEASE);
  r->producer = r->producer + 1 == r->size ? 0 : r->producer + 1;
  return true;
}

// The thread is the only consumer.
void *ring_consume(frame_ring *r) {
  void *frame = __atomic_load_n(&r->slots[r->consumer], __ATOMIC_ACQUIRE);
  if (!frame) return nullptr;
  // Clearing the slot is what hands it back to the producers, so it comes after the pointer has
  // been read.
  __atomic_store_n(&r->slots[r->consumer], (void *)nullptr, __ATOMIC_RELEASE);
  r->consumer = r->consumer + 1 == r->size ? 0 : r->consumer + 1;
  return frame;
}

bool ring_empty(frame_ring *r) { return !__atomic_load_n(&r->slots[r->consumer], __ATOMIC_ACQUIRE); }

void entry_put(cpu_entry *e) {
  // The last holder alone drains the ring, so it can act as the consumer without a lock.
  if (!atomic_dec_and_test(&e->refs)) return;
  if (e->prog) bpf_prog_put(e->prog);
  bool warned = false;
  for (void *f; (f = ring_consume(&e->ring));) {
    if (!warned) pr_warn_once("cpumap: frames left in the ring of a freed entry\n");
    warned = true;
    xdp_return_frame((struct xdp_frame *)f);
  }
  kfree(e->ring.slots);
  kfree(e);
}

// Moves the bulk queue into the ring; a frame that finds the ring full is dropped.
void bulk_flush(cpu_bulk_queue *q) {
  cpu_entry *e = q->entry;
  {
    spin_guard_irqsave g(&e->ring.producer_lock);
    for (u32 i = 0; i < q->count; i++)
      if (!ring_produce(&e->ring, q->frames[i])) xdp_return_frame_rx_napi(q->frames[i]);
  }
  // Ring or free path, the frames now belong to someone else, so the queue forgets them and leaves
  // the flush list.
  q->count = 0;
  if (!list_empty(&q->flush_node)) list_del_init(&q->flush_node);
}

// An XDP buffer as a frame in front of its own data; -EOVERFLOW when the
// headroom cannot hold the record or the data runs into the tailroom.
struct xdp_frame *frame_from_buff(struct xdp_run_buf *xdp) {
  // Frames from an AF_XDP pool are converted by the library call, as their memory cannot be kept
  // in place. As on the path below, dev_rx is left for the caller to set.
  if (xdp->rx_queue->mem.type == MEM_TYPE_XSK_BUFF_POOL) {
    struct xdp_frame *f = xdp_convert_zc_to_xdp_frame(xdp);
    return f ? f : (struct xdp_frame *)ERR_PTR(-EOVERFLOW);
  }
  u32 metasize = xdp_meta_unsupported(xdp) ? 0 : (u32)(xdp->frame_start - xdp->meta_start);
  u32 headroom = (u32)(xdp->frame_start - xdp->buf_start);
  // The record is written at the very start of the buffer and must not reach the metadata just
  // before the packet. With 256 bytes of headroom and 32 of metadata, 224 are left for it.
  if (headroom < metasize || headroom - metasize < sizeof(struct xdp_frame))
    return (struct xdp_frame *)ERR_PTR(-EOVERFLOW);
  // build_skb later puts the shared info at the end of this memory, so packet data must stop short
  // of it.
  if (xdp->frame_end > xdp->buf_start + xdp->frame_sz - TAILROOM_RESERVE) {
    xdp_warn("Driver BUG: missing reserved tailroom", "xdp_update_frame_from_buff", __LINE__);
    return (struct xdp_frame *)ERR_PTR(-EOVERFLOW);
  }
  auto *f = (struct xdp_frame *)xdp->buf_start;
  f->data = xdp->frame_start;
  f->len = (u16)(xdp->frame_end - xdp->frame_start);
  // Headroom is stored without the record's own size; skb_from_frame adds it back to find the
  // start of the buffer.
  f->headroom = (u16)(headroom - sizeof(struct xdp_frame));
  f->metasize = metasize;
  f->frame_sz = xdp->frame_sz;
  f->mem = xdp->rx_queue->mem;
  return f;
}

// A socket buffer around the frame's own memory.
struct skbuff *skb_from_frame(struct xdp_frame *f) {
  u32 room = sizeof(struct xdp_frame) + f->headroom;
  u8 *hard_start = (u8 *)f->data - room;
  struct skbuff *skb = build_skb(hard_start, f->frame_sz);
  // On null the frame still belongs to the caller, which has to return it.
  if (!skb) return nullptr;
  skb_reserve(skb, (int)room);
  __skb_put(skb, f->len);
  if (f->metasize) skb_shinfo(skb)->xdp_meta_len = (u8)f->metasize;
  skb->protocol = eth_type_trans(skb, f->dev_rx);
  // The socket buffer will free the page in the ordinary way, so the page is detached from its
  // pool first.
  if (f->mem.type == MEM_TYPE_PAGE_POOL) __xdp_release_frame(f->data, &f->mem);
  return skb;
}

// The entry's program over one frame: the frame to deliver, or null when it was dropped or redirected.
struct xdp_frame *run_entry_prog(cpu_entry *e, struct xdp_frame *f, bool *redirected) {
  struct xdp_rxq_info rxq = {};
  rxq.dev = f->dev_rx;
  rxq.mem = f->mem;
  struct xdp_run_buf xdp = {};
  // The record sits at the start of its buffer, so its address doubles as the buffer's start.
  xdp.buf_start = (u8 *)f;
  xdp.frame_start = (u8 *)f->data;
  xdp.frame_end = xdp.frame_start + f->len;
  // A metadata pointer past the data marks metadata as unsupported, and a frame rebuilt after the
  // program gets metasize 0.
  xdp.meta_start = xdp.frame_start + 1;
  xdp.rx_queue = &rxq;
  xdp.frame_sz = f->frame_sz;
  struct net_device *dev_rx = f->dev_rx;
  u32 act = bpf_prog_run_xdp(e->prog, &xdp);
  switch (act) {
  case XDP_PASS: {
    // The program may have moved the packet's start or end, so the frame is built again over the
    // same memory. If that fails, nothing has been written yet and f can still be returned below.
    struct xdp_frame *again = frame_from_buff(&xdp);
    if (IS_ERR(again)) break;
    again->dev_rx = dev_rx;
    return again;
  }
  case XDP_REDIRECT:
    // A successful redirect takes over the frame, so it must not be returned here as well.
    if (!xdp_do_redirect(dev_rx, &xdp, e->prog)) {
      *redirected = true;
      return nullptr;
    }
    break;
  case XDP_DROP:
    break;
  // Verdicts without a case of their own, XDP_TX among them, are reported and the frame is
  // dropped.
  default:
    bpf_warn_invalid_xdp_action(act);
    break;
  }
  xdp_return_frame(f);
  return nullptr;
}

int cpumap_thread(void *data) {
  auto *e = (cpu_entry *)data;
  for (;;) {
    if (ring_empty(&e->ring)) {
      // Stopping is considered only once the ring is empty, so queued frames are delivered first.
      if (kthread_should_stop()) break;
      // The state is set before the second look at the ring. A wake-up arriving in between makes
      // the task runnable again, and schedule returns instead of sleeping through it.
      set_current_state(TASK_INTERRUPTIBLE);
      if (ring_empty(&e->ring) && !kthread_should_stop()) schedule();
      set_current_state(TASK_RUNNING);
      continue;
    }
    _cond_resched();
    struct xdp_frame *frames[BULK_SIZE];
    u32 n = 0;
    while (n < BULK_SIZE && (frames[n] = (struct xdp_frame *)ring_consume(&e->ring))) n++;
    local_bh_disable();
    if (e->prog) {
      bool redirected = false;
      u32 kept = 0;
      u32 saved = bpf_redirect_info.kern_flags;
      // This thread is not the poll context that owns the page pool, so frames returned meanwhile
      // must not take its direct recycling path.
      bpf_redirect_info.kern_flags |= BPF_RI_F_RF_NO_DIRECT;
      rcu_read_lock();
      for (u32 i = 0; i < n; i++) {
        struct xdp_frame *f = run_entry_prog(e, frames[i], &redirected);
        // Survivors are packed to the front; kept is at most i, so no unread frame is overwritten.
        if (f) frames[kept++] = f;
      }
      rcu_read_unlock();
      bpf_redirect_info.kern_flags = saved;
      // Redirected frames wait in bulk queues until flushed, and this thread has no poll end to do
      // it.
      if (redirected) xdp_do_flush();
      n = kept;
    }
    for (u32 i = 0; i < n; i++) {
      struct skbuff *skb = skb_from_frame(frames[i]);
      if (!skb) {
        xdp_return_frame(frames[i]);
        continue;
      }
      netif_receive_skb(skb);
    }
    local_bh_enable();
  }
  entry_put(e);
  return 0;
}

void entry_free_rcu(struct rcu_entry *rcu) {
  auto *e = (cpu_entry *)((u8 *)rcu - __builtin_offsetof(cpu_entry, rcu));
  entry_put(e);
}

void entry_stop(struct work_item *work) {
  auto *e = (cpu_entry *)((u8 *)work - __builtin_offsetof(cpu_entry, stop_work));
  // Waits for the callback queued by slot_replace, and with it for readers that could still hold
  // the entry. The thread's reference keeps the entry alive until the thread is stopped.
  rcu_barrier();
  // The thread empties the ring before it ends; one that never ran leaves its reference here.
  struct task_struct *thread = e->thread;
  if (kthread_stop(thread) == -EINTR) entry_put(e);
}

// Each failure undoes the earlier steps and returns null, which cpumap_update reports as -ENOMEM,
// also for a descriptor that gives no usable program.
cpu_entry *entry_build(cpu_map *m, const cpumap_value *v, u32 cpu) {
  auto *e = (cpu_entry *)kzalloc(sizeof(cpu_entry), GFP_USER | __GFP_NOWARN);
  if (!e) return nullptr;
  e->ring.slots = (void **)kzalloc(sizeof(void *) * v->qsize, GFP_USER | __GFP_NOWARN);
  if (!e->ring.slots) {
    kfree(e);
    return nullptr;
  }
  e->ring.size = v->qsize;
  spin_lock_init(&e->ring.producer_lock);
  INIT_LIST_HEAD(&e->bulkq.flush_node);
  e->bulkq.entry = e;
  e->cpu = cpu;
  e->map_id = m->map.id;
  e->map = &m->map;
  e->val.qsize = v->qsize;
  // A four-byte value has no program field, and zero or a negative descriptor means none is
  // wanted.
  if (m->map.value_size == 8 && (s32)v->prog > 0) {
    struct bpf_prog *prog = bpf_prog_get_type_dev((int)v->prog, PROG_TYPE_XDP, false);
    if (IS_ERR(prog) || prog->expected_attach != ATTACH_XDP_CPUMAP) {
      if (!IS_ERR(prog)) bpf_prog_put(prog);
      kfree(e->ring.slots);
      kfree(e);
      return nullptr;
    }
    e->prog = prog;
    e->val.prog = prog->aux->id;
  }
  e->thread = kthread_create_on_node(cpumap_thread, e, -1, "cpumap/%d/map:%d", (int)cpu, (int)m->map.id);
  if (IS_ERR(e->thread)) {
    if (e->prog) bpf_prog_put(e->prog);
    kfree(e->ring.slots);
    kfree(e);
    return nullptr;
  }
  atomic_set(&e->refs, 2);  // the slot's and the thread's
  INIT_WORK(&e->stop_work, entry_stop);
  kthread_bind(e->thread, cpu);
  // The new thread does not run before this call, so the entry, its two references and the CPU
  // binding must be complete by now.
  wake_up_process(e->thread);
  return e;
}

void slot_replace(cpu_map *m, u32 key, cpu_entry *e) {
  // The exchange gives an old entry to exactly one caller, so racing updates cannot retire it
  // twice.
  cpu_entry *old = __atomic_exchange_n(&m->slots[key], e, __ATOMIC_ACQ_REL);
  if (!old) return;
  // The callback must be queued before the work, or the rcu_barrier in entry_stop could miss it.
  call_rcu(&old->rcu, entry_free_rcu);
  schedule_work(&old->stop_work);
}

int cpumap_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return -EPERM;
  if (!c.max_entries || c.key_size != 4 || (c.value_size != 4 && c.value_size != 8) ||
      (c.map_flags & ~MAP_F_NUMA_NODE))
    return -EINVAL;
  if (c.max_entries > 1) return -E2BIG;  // one possible CPU
  return 0;
}

struct bpf_map *cpumap_alloc(union bpf_call_attr *attr) {
  void *table;
  struct bpf_map *map = bpf_map_alloc_with_table(attr, sizeof(cpu_map), attr->create.max_entries, &table);
  if (!IS_ERR(map)) cmap_of(map)->slots = (cpu_entry **)table;
  return map;
}

void cpumap_free(struct bpf_map *map) {
  cpu_map *m = cmap_of(map);
  // The remembered redirect target is cleared first and a grace period awaited, so that no reader
  // still holds the map when the slots go.
  xdp_forget_redirect_map(map);
  synchronize_rcu();
  // Old entries finish retiring after the map is freed, so their callback, work and thread must
  // not follow e->map.
  for (u32 i = 0; i < map->max_entries; i++) slot_replace(m, i, nullptr);
  bpf_map_mem_free(m->slots);
  kfree(m);
}

int cpumap_update(struct bpf_map *map, void *key, void *value, u64 flags) {
  cpu_map *m = cmap_of(map);
  cpumap_value v = {};
  // With a four-byte value the program field keeps its zero from the initializer.
  memcpy(&v, value, map->value_size);
  u32 k = *(u32 *)key;
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (k >= map->max_entries) return -E2BIG;
  // Slots exist from creation as in an array, so asking for a new key cannot succeed, even on an
  // empty slot.
  if (flags == UPDATE_NOEXIST) return -EEXIST;
  if (v.qsize > QUEUE_SIZE_MAX) return -EOVERFLOW;
  if (k != 0) return -ENODEV;  // the one possible CPU
  cpu_entry *e = nullptr;
  // A queue size of zero builds nothing, and the null entry clears the slot like a delete.
  if (v.qsize) {
    e = entry_build(m, &v, k);
    if (!e) return -ENOMEM;
  }
  slot_replace(m, k, e);
  return 0;
}

int cpumap_delete(struct bpf_map *map, void *key) {
  u32 k = *(u32 *)key;
  if (k >= map->max_entries) return -EINVAL;
  // Deleting an empty slot also succeeds, as slot_replace then has nothing to retire.
  slot_replace(cmap_of(map), k, nullptr);
  return 0;
}

void *cpumap_lookup(struct bpf_map *map, void *key) {
  u32 k = *(u32 *)key;
  if (k >= map->max_entries) return nullptr;
  cpu_entry *e = rcu_dereference(cmap_of(map)->slots[k]);
  // The value lives inside the entry, so the pointer is good only within the reader's RCU section.
  return e ? &e->val : nullptr;
}

int cpumap_no_btf(const struct bpf_map *, const struct btf *, const void *, const void *) { return -ENOTSUPP; }

}  // namespace

bool cpumap_can_have_prog(const struct bpf_map *map) { return map->map_type == MAP_CPUMAP && map->value_size == 8; }

// Frames for the entry whose stored value this is (as a lookup returned it).
int cpumap_enqueue(void *value, struct xdp_run_buf *xdp, struct net_device *dev_rx) {
  auto *e = (cpu_entry *)((u8 *)value - __builtin_offsetof(cpu_entry, val));
  struct xdp_frame *f = frame_from_buff(xdp);
  // On an error the buffer stays with the caller. Zero means the frame was queued, though it can
  // still be dropped later if the ring is full.
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  f->dev_rx = dev_rx;
  cpu_bulk_queue *q = &e->bulkq;
  // The ninth frame first pushes out the eight before it. That flush takes the queue off the list
  // without waking the thread; the insertion below lists it again, so cpumap_flush still does the
  // wake-up.
  if (q->count == BULK_SIZE) bulk_flush(q);
  q->frames[q->count++] = f;
  if (list_empty(&q->flush_node)) list_add(&q->flush_node, &cpumap_flush_list);
  return 0;
}

void cpumap_flush(void) {
  while (!list_empty(&cpumap_flush_list)) {
    cpu_bulk_queue *q = list_first_entry(&cpumap_flush_list, cpu_bulk_queue, flush_node);
    // Unlinks the queue, which is what lets this loop end.
    bulk_flush(q);
    wake_up_process(q->entry->thread);
  }
}

// Keys are plain indexes, so the array map's key iteration serves here too.
const struct bpf_map_kind_ops cpu_map_ops = {
    .map_alloc_check = cpumap_alloc_check,
    .map_alloc = cpumap_alloc,
    .map_free = cpumap_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = cpumap_lookup,
    .map_update_elem = cpumap_update,
    .map_delete_elem = cpumap_delete,
    .map_check_btf = cpumap_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_cpu_map",
};
