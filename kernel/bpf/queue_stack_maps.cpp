// Queue and stack maps: a ring of max_entries + 1 value slots without keys,
// so that head = tail means empty.  Push writes at head; the queue pops at
// tail (oldest first), the stack below head (newest first).  Every
// operation is one short section with interrupts off.
#include "nolvo/bpf_map.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// Provides bounded first-in-first-out and last-in-first-out stores from one allocation and one set
// of functions. The two operation tables differ only in their pop and peek entries, which call
// take with different arguments; creation, push and release are shared. Once the map exists, head,
// tail and the slots change only under its lock, and next_index wraps both indexes at size. One
// slot stays unused so that a full ring cannot look like an empty one.
constexpr u32 QS_VALUE_MAX = 4194304;
constexpr u32 QS_FLAGS = 0x19c;
constexpr u64 QS_RECORD_COST = 256;

struct bpf_queue_stack {
  struct bpf_map map;
  spinlock_t lock;
  u32 head, tail, size;
  u8 elements[];
};

bpf_queue_stack *qs_of(struct bpf_map *map) { return (bpf_queue_stack *)map; }

u32 next_index(const bpf_queue_stack *qs, u32 i) { return i + 1 >= qs->size ? 0 : i + 1; }
bool qs_empty(const bpf_queue_stack *qs) { return qs->head == qs->tail; }
// With max_entries 4 there are 5 slots: head 4 and tail 0 hold four values, and the next head
// would be 0, so the ring counts as full.
bool qs_full(const bpf_queue_stack *qs) { return next_index(qs, qs->head) == qs->tail; }
u8 *slot(bpf_queue_stack *qs, u32 i) { return qs->elements + (size_t)i * qs->map.value_size; }

int queue_stack_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return -EPERM;
  if (c.max_entries == 0 || c.key_size != 0 || c.value_size == 0 || (c.map_flags & ~QS_FLAGS)) return -EINVAL;
  if ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)) return -EINVAL;
  if (c.value_size > QS_VALUE_MAX) return -E2BIG;
  return 0;
}

struct bpf_map *queue_stack_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  u64 size = (u64)c.max_entries + 1;
  // Four entries of 16 bytes need 5 slots, so 256 + 80 = 336 bytes are charged.
  u64 bytes = QS_RECORD_COST + size * c.value_size;
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, bytes);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *qs = (bpf_queue_stack *)bpf_map_mem_alloc(sizeof(bpf_queue_stack) + size * c.value_size, -1);
  if (!qs) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&qs->map, attr);
  bpf_map_charge_transfer(&qs->map.charge, &charge);
  // Nothing here sets head or tail, so the empty start relies on the allocator returning zeroed
  // memory.
  spin_lock_init(&qs->lock);
  qs->size = (u32)size;
  return &qs->map;
}

void queue_stack_free(struct bpf_map *map) { bpf_map_mem_free(qs_of(map)); }

// Pop and peek of both kinds: the queue's slot is the tail, the stack's the one below head.
int take(struct bpf_map *map, void *value, bool stack, bool remove) {
  bpf_queue_stack *qs = qs_of(map);
  spin_guard_irqsave g(&qs->lock);
  if (qs_empty(qs)) {
    // The buffer is filled on this path too, so the caller does not read stale bytes after
    // -ENOENT.
    memset(value, 0, map->value_size);
    return -ENOENT;
  }
  u32 index;
  if (stack) {
    // The newest value lies just before head; with size 5 and head 0 that is slot 4. Moving head
    // back onto it removes the value and makes its slot the next push target.
    index = qs->head ? qs->head - 1 : qs->size - 1;
    if (remove) qs->head = index;
  } else {
    index = qs->tail;
    if (remove) qs->tail = next_index(qs, index);
  }
  // The index may already have moved, but the lock is held until return, so no push can reuse the
  // slot before the copy is done.
  memcpy(value, slot(qs, index), map->value_size);
  return 0;
}

int queue_pop(struct bpf_map *map, void *value) { return take(map, value, false, true); }
int queue_peek(struct bpf_map *map, void *value) { return take(map, value, false, false); }
int stack_pop(struct bpf_map *map, void *value) { return take(map, value, true, true); }
int stack_peek(struct bpf_map *map, void *value) { return take(map, value, true, false); }

int queue_stack_push(struct bpf_map *map, void *value, u64 flags) {
  if (flags > UPDATE_EXIST || flags == UPDATE_NOEXIST) return -EINVAL;
  bpf_queue_stack *qs = qs_of(map);
  spin_guard_irqsave g(&qs->lock);
  if (qs_full(qs)) {
    if (!(flags & UPDATE_EXIST)) return -E2BIG;
    // With size 3, head 2 and tail 0 the ring is full: tail moves to 1, the value goes into slot 2
    // and head wraps to 0. A stack loses its bottom value the same way.
    qs->tail = next_index(qs, qs->tail);  // drop the oldest value
  }
  memcpy(slot(qs, qs->head), value, map->value_size);
  qs->head = next_index(qs, qs->head);
  return 0;
}

// Values have no keys, so the keyed operations only refuse: lookup with null, the others with
// -EINVAL.
void *queue_stack_lookup(struct bpf_map *, void *) { return nullptr; }
int queue_stack_update(struct bpf_map *, void *, void *, u64) { return -EINVAL; }
int queue_stack_delete(struct bpf_map *, void *) { return -EINVAL; }
int queue_stack_next_key(struct bpf_map *, void *, void *) { return -EINVAL; }

}  // namespace

const struct bpf_map_kind_ops queue_map_ops = {
    .map_alloc_check = queue_stack_alloc_check,
    .map_alloc = queue_stack_alloc,
    .map_free = queue_stack_free,
    .map_get_next_key = queue_stack_next_key,
    .map_lookup_elem = queue_stack_lookup,
    .map_update_elem = queue_stack_update,
    .map_delete_elem = queue_stack_delete,
    .map_push_elem = queue_stack_push,
    .map_pop_elem = queue_pop,
    .map_peek_elem = queue_peek,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_queue_stack",
};

const struct bpf_map_kind_ops stack_map_ops = {
    .map_alloc_check = queue_stack_alloc_check,
    .map_alloc = queue_stack_alloc,
    .map_free = queue_stack_free,
    .map_get_next_key = queue_stack_next_key,
    .map_lookup_elem = queue_stack_lookup,
    .map_update_elem = queue_stack_update,
    .map_delete_elem = queue_stack_delete,
    .map_push_elem = queue_stack_push,
    .map_pop_elem = stack_pop,
    .map_peek_elem = stack_peek,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_queue_stack",
};
