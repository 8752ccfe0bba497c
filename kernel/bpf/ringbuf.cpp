// The ring-buffer map: a byte ring with many writers and one consumer,
// shared with user space.  Kernel view, page by page: the meta page, the
// consumer page, the producer page, then the data pages mapped twice in a
// row so that a record wrapping the end stays contiguous.  Writers reserve
// under the ring's lock and commit by clearing the record's busy bit.
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/irq_work.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/poll.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/wait.h"

namespace {

// Passes variable-length records from programs to a user-space reader through shared pages. A
// writer calls reserve, which claims space and advances the producer position under the lock,
// fills the payload with no lock held, then calls commit, which publishes the length and may queue
// a wake-up; the output helper does all three in one call. Both positions are free-running u32
// counters, masked only to find a place in the ring. The reader advances the consumer position
// through its own writable mapping.
constexpr u32 PAGE_BYTES = 4096;
constexpr u32 META_PAGES = 3;  // meta, consumer, producer
constexpr u64 RINGBUF_COST_EXTRA = 12544;
constexpr u32 RECORD_HEADER = 8;
constexpr u32 BUSY_BIT = 0x80000000u, DISCARD_BIT = 0x40000000u, LENGTH_MAX = 0x3fffffffu;
constexpr u64 NO_WAKEUP = 1, FORCE_WAKEUP = 2;

struct ringbuf_header {
  u32 len;
  u32 pg_off;
};
static_assert(sizeof(ringbuf_header) == RECORD_HEADER, "user ABI record");

// Page 0 (kernel only); the positions sit at the start of pages 1 and 2.
struct ringbuf {
  struct wait_queue_head waitq;
  struct irq_work work;
  u64 mask;
  struct page **pages;
  u32 nr_pages;
  spinlock_t lock;
};
static_assert(sizeof(ringbuf) <= PAGE_BYTES);

struct ringbuf_map {
  struct bpf_map map;
  struct ringbuf *rb;
};

ringbuf_map *rbmap_of(struct bpf_map *map) { return (ringbuf_map *)map; }

u32 *consumer_pos(ringbuf *rb) { return (u32 *)((u8 *)rb + PAGE_BYTES); }
u32 *producer_pos(ringbuf *rb) { return (u32 *)((u8 *)rb + 2 * PAGE_BYTES); }
u8 *data_area(ringbuf *rb) { return (u8 *)rb + META_PAGES * PAGE_BYTES; }

void wakeup_work(struct irq_work *work) {
  ringbuf *rb = (ringbuf *)((u8 *)work - __builtin_offsetof(ringbuf, work));
  wake_up_all(&rb->waitq);
}

void free_pages_of(struct page **pages, u32 count) {
  for (u32 i = 0; i < count; i++) __free_page(pages[i]);
}

// The page array lists the data pages twice; only the first copy is freed.
ringbuf *ringbuf_area_alloc(u32 data_size) {
  u32 data_pages = data_size / PAGE_BYTES;
  u32 distinct = META_PAGES + data_pages, mapped = distinct + data_pages;
  auto **pages = (struct page **)kvmalloc(sizeof(struct page *) * mapped, GFP_KERNEL | __GFP_NOWARN);
  if (!pages) return nullptr;
  for (u32 i = 0; i < distinct; i++) {
    // Zeroed pages start both positions at 0 and keep old memory contents out of what user space
    // can map.
    pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
    if (!pages[i]) {
      free_pages_of(pages, i);
      kvfree(pages);
      return nullptr;
    }
    // For 8192 data bytes there are 2 data pages, 5 distinct pages and 7 mapped ones: entries 3
    // and 4 are repeated as 5 and 6.
    if (i >= META_PAGES) pages[data_pages + i] = pages[i];
  }
  auto *rb = (ringbuf *)vmap(pages, mapped, KVA_USERMAP, PAGE_KERNEL);
  if (!rb) {
    free_pages_of(pages, distinct);
    kvfree(pages);
    return nullptr;
  }
  init_waitqueue_head(&rb->waitq);
  init_irq_work(&rb->work, wakeup_work);
  rb->mask = data_size - 1;
  rb->pages = pages;
  rb->nr_pages = distinct;
  spin_lock_init(&rb->lock);
  return rb;
}

void ringbuf_area_free(ringbuf *rb) {
  // rb itself lives inside the mapping, so its fields must be read before vunmap.
  struct page **pages = rb->pages;
  u32 count = rb->nr_pages;
  vunmap(rb);
  free_pages_of(pages, count);
  kvfree(pages);
}

int ringbuf_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (c.key_size || c.value_size || (c.map_flags & ~MAP_F_NUMA_NODE)) return -EINVAL;
  u32 n = c.max_entries;
  // A power of two lets mask replace a division, and whole pages let the data be mapped: 8192
  // passes, 12288 fails the first condition and 2048 the second.
  if (!n || (n & (n - 1)) || (n % PAGE_BYTES)) return -EINVAL;
  return 0;
}

struct bpf_map *ringbuf_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, (u64)c.max_entries + RINGBUF_COST_EXTRA);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *m = (ringbuf_map *)kzalloc(sizeof(ringbuf_map), GFP_USER | __GFP_NOWARN);
  if (m) m->rb = ringbuf_area_alloc(c.max_entries);
  if (!m || !m->rb) {
    kfree(m);
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&m->map, attr);
  bpf_map_charge_transfer(&m->map.charge, &charge);
  return &m->map;
}

void ringbuf_free(struct bpf_map *map) {
  ringbuf_map *m = rbmap_of(map);
  // A queued wake-up still uses rb, so it has to finish before the pages are released.
  irq_work_sync(&m->rb->work);
  ringbuf_area_free(m->rb);
  kfree(m);
}

void *ringbuf_lookup(struct bpf_map *, void *) { return ERR_PTR(-ENOTSUPP); }
int ringbuf_update(struct bpf_map *, void *, void *, u64) { return -ENOTSUPP; }
int ringbuf_delete(struct bpf_map *, void *) { return -ENOTSUPP; }
int ringbuf_next_key(struct bpf_map *, void *, void *) { return -ENOTSUPP; }

// User page 0 is the consumer page (the only writable one), 1 the
// producer page, 2 onward the data pages twice.
int ringbuf_mmap(struct bpf_map *map, struct vm_area_struct *area) {
  ringbuf *rb = rbmap_of(map)->rb;
  if (area->flags & VM_WRITE) {
    if (area->file_pgoff != 0 || area->end - area->start != PAGE_BYTES) return -EPERM;
  } else {
    // Clearing VM_MAYWRITE stops a later mprotect from making a read-only mapping writable, which
    // would get round the consumer-page rule above.
    area->flags &= ~VM_MAYWRITE;
  }
  return remap_vmalloc_range(area, rb, area->file_pgoff + 1);
}

unsigned int ringbuf_poll(struct bpf_map *map, struct file *file, struct poll_table *pt) {
  ringbuf *rb = rbmap_of(map)->rb;
  // Registering on the wait queue before comparing positions keeps a wake-up in between from being
  // lost. A record that is reserved but not yet committed already makes the positions differ.
  poll_wait(file, &rb->waitq, pt);
  return __atomic_load_n(producer_pos(rb), __ATOMIC_ACQUIRE) != __atomic_load_n(consumer_pos(rb), __ATOMIC_ACQUIRE)
             ? 0x41u
             : 0u;
}

void *reserve(ringbuf *rb, u64 size) {
  if (size > LENGTH_MAX) return nullptr;
  // The header is added and the sum rounded up to a multiple of 8, so 100 bytes take 112. The
  // LENGTH_MAX test above keeps this sum from overflowing u32.
  u32 len = ((u32)size + RECORD_HEADER + 7) & ~7u;
  if ((u64)len > rb->mask + 1) return nullptr;
  u32 cons = __atomic_load_n(consumer_pos(rb), __ATOMIC_ACQUIRE);
  spin_guard_irqsave g(&rb->lock);
  u32 prod = *producer_pos(rb);
  // The subtraction is done in u32 so that it survives the counters wrapping. The space in use may
  // reach mask but not mask + 1: an empty 4096-byte ring takes a record of at most 4088 bytes,
  // header included.
  if ((u64)(u32)(prod + len - cons) > rb->mask) return nullptr;
  u8 *at = data_area(rb) + (prod & rb->mask);
  auto *hdr = (ringbuf_header *)at;
  hdr->len = (u32)size | BUSY_BIT;
  // This page distance from rb lets commit find the ring from the payload pointer alone. A header
  // at data offset 5000 lies in the second data page, so pg_off is 3 + 1 = 4.
  hdr->pg_off = (u32)(((unsigned long)at & ~(unsigned long)(PAGE_BYTES - 1)) - (unsigned long)rb) / PAGE_BYTES;
  // The busy length is stored before the position is released, so a reader that sees the new
  // position also sees the busy bit.
  __atomic_store_n(producer_pos(rb), prod + len, __ATOMIC_RELEASE);
  return at + RECORD_HEADER;
}

void commit(void *payload, u64 flags, bool discard) {
  auto *hdr = (ringbuf_header *)((u8 *)payload - RECORD_HEADER);
  unsigned long page = (unsigned long)hdr & ~(unsigned long)(PAGE_BYTES - 1);
  auto *rb = (ringbuf *)(page - (unsigned long)hdr->pg_off * PAGE_BYTES);
  u32 len = hdr->len & ~BUSY_BIT;
  if (discard) len |= DISCARD_BIT;
  // From here on the reader may consume the record, so the payload must be complete by now, and
  // only the header's address is used afterwards.
  __atomic_exchange_n(&hdr->len, len, __ATOMIC_ACQ_REL);
  // reserve places each header in the first copy of the data pages, so off can be compared
  // directly with the masked consumer position.
  u32 off = (u32)((u8 *)hdr - data_area(rb));
  // By default a wake-up is queued only when the consumer stands at this very record, since a
  // reader further back will still come to it. FORCE_WAKEUP wins if both flags are set.
  if (flags & FORCE_WAKEUP)
    irq_work_queue(&rb->work);
  else if (!(flags & NO_WAKEUP) && (__atomic_load_n(consumer_pos(rb), __ATOMIC_ACQUIRE) & rb->mask) == off)
    irq_work_queue(&rb->work);
}

ringbuf *ring_of(u64 map) { return rbmap_of((struct bpf_map *)(unsigned long)map)->rb; }

u64 ringbuf_reserve_helper(u64 map, u64 size, u64 flags, u64, u64) {
  if (flags) return 0;
  return (unsigned long)reserve(ring_of(map), size);
}

u64 ringbuf_submit_helper(u64 payload, u64 flags, u64, u64, u64) {
  commit((void *)(unsigned long)payload, flags, false);
  return 0;
}

u64 ringbuf_discard_helper(u64 payload, u64 flags, u64, u64, u64) {
  commit((void *)(unsigned long)payload, flags, true);
  return 0;
}

u64 ringbuf_output_helper(u64 map, u64 data, u64 size, u64 flags, u64) {
  if (flags & ~(NO_WAKEUP | FORCE_WAKEUP)) return (u64)(s64)-EINVAL;
  void *rec = reserve(ring_of(map), size);
  // A record too large for the ring gives the same -EAGAIN as a ring with no room left, so
  // retrying does not help in the first case.
  if (!rec) return (u64)(s64)-EAGAIN;
  memcpy(rec, (const void *)(unsigned long)data, (size_t)size);
  commit(rec, flags, false);
  return 0;
}

u64 ringbuf_query_helper(u64 map, u64 flags, u64, u64, u64) {
  ringbuf *rb = ring_of(map);
  u32 cons = __atomic_load_n(consumer_pos(rb), __ATOMIC_ACQUIRE);
  u32 prod = __atomic_load_n(producer_pos(rb), __ATOMIC_ACQUIRE);
  switch (flags) {
  // The u32 difference holds across a wrap: prod 16 and cons 0xfffffff0 give 32 bytes. The two
  // positions are loaded separately, so the result is only a snapshot.
  case 0: return (u32)(prod - cons);
  case 1: return rb->mask + 1;
  case 2: return cons;
  case 3: return prod;
  default: return 0;
  }
}

constexpr struct helper_proto helper(bpf_helper_fn fn, bpf_ret_type ret, bpf_arg_type a1, bpf_arg_type a2,
                                     bpf_arg_type a3 = ARG_NONE, bpf_arg_type a4 = ARG_NONE) {
  return make_helper_proto(fn, 0, ret, a1, a2, a3, a4);
}

const struct helper_proto output_proto =
    helper(ringbuf_output_helper, RET_SCALAR, ARG_MAP_PTR, ARG_MEM, ARG_SIZE_OR_ZERO, ARG_ANY);
// The allocated-memory return type matches the argument type of submit and discard, which lets the
// verifier tie a reservation to its release.
const struct helper_proto reserve_proto =
    helper(ringbuf_reserve_helper, RET_ALLOC_MEM_OR_NULL, ARG_MAP_PTR, ARG_ALLOC_SIZE_OR_ZERO, ARG_ANY);
const struct helper_proto submit_proto = helper(ringbuf_submit_helper, RET_NONE, ARG_ALLOC_MEM, ARG_ANY);
const struct helper_proto discard_proto = helper(ringbuf_discard_helper, RET_NONE, ARG_ALLOC_MEM, ARG_ANY);
const struct helper_proto query_proto = helper(ringbuf_query_helper, RET_SCALAR, ARG_MAP_PTR, ARG_ANY);

}  // namespace

const struct helper_proto *bpf_ringbuf_helper_proto(s32 id) {
  switch (id) {
  case 130: return &output_proto;
  case 131: return &reserve_proto;
  case 132: return &submit_proto;
  case 133: return &discard_proto;
  case 134: return &query_proto;
  default: return nullptr;
  }
}

const struct bpf_map_kind_ops ringbuf_map_ops = {
    .map_alloc_check = ringbuf_alloc_check,
    .map_alloc = ringbuf_alloc,
    .map_free = ringbuf_free,
    .map_get_next_key = ringbuf_next_key,
    .map_lookup_elem = ringbuf_lookup,
    .map_update_elem = ringbuf_update,
    .map_delete_elem = ringbuf_delete,
    .map_mmap = ringbuf_mmap,
    .map_poll = ringbuf_poll,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_ringbuf_map",
};
