// The stack-trace map: call stacks stored under small ids (bucket indexes
// of a power-of-two table), each bucket holding at most one element taken
// from a preallocated block through a free list.  Elements hold raw
// instruction addresses, or with MAP_F_STACK_BUILD_ID 32-byte build-id
// records.  Buckets are exchanged atomically, so readers and writers need
// no lock beyond the free list's own.
#include "bpf_lru_list.h"
#include "nolvo/bpf_map.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jhash.h"
#include "nolvo/perf_event.h"
#include "nolvo/string.h"

namespace {

constexpr u32 STACK_FLAGS = 0x3c;
constexpr u32 BUILD_ID_RECORD = 32;
constexpr u64 FLAG_SKIP_MASK = 0xff, FLAG_FAST_CMP = 0x200, FLAG_REUSE_STACKID = 0x400;

struct stack_elem {
  struct pcpu_freelist_node fnode;
  u32 hash;
  u32 nr;
  u8 data[];
};

struct stack_map {
  struct bpf_map map;
  void *elems;
  struct pcpu_freelist freelist;
  u32 n_buckets;
  u32 elem_size;
  struct stack_elem *buckets[];
};

stack_map *smap_of(struct bpf_map *map) { return (stack_map *)map; }

u32 frame_size_of(u32 map_flags) { return (map_flags & MAP_F_STACK_BUILD_ID) ? BUILD_ID_RECORD : 8; }
u32 frame_size(const struct bpf_map *map) { return frame_size_of(map->map_flags); }

stack_elem *xchg_bucket(stack_map *s, u32 id, stack_elem *e) {
  return __atomic_exchange_n(&s->buckets[id], e, __ATOMIC_ACQ_REL);
}

void put_free(stack_map *s, stack_elem *e) {
  if (e) pcpu_freelist_push(&s->freelist, &e->fnode);
}

int stack_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return -EPERM;
  if (c.map_flags & ~STACK_FLAGS) return -EINVAL;
  if (c.key_size != 4 || c.value_size < 8 || c.value_size % 8 || !c.max_entries) return -EINVAL;
  u32 unit = (c.map_flags & MAP_F_STACK_BUILD_ID) ? BUILD_ID_RECORD : 8;
  if (c.value_size % unit || c.value_size / unit > (u32)sysctl_perf_event_max_stack) return -EINVAL;
  if (c.max_entries > 0x80000000u) return -E2BIG;
  return 0;
}

struct bpf_map *stack_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  u32 n_buckets = 1;
  while (n_buckets < c.max_entries) n_buckets <<= 1;
  u64 elem_size = sizeof(stack_elem) + (u64)c.value_size;
  u64 cost = (u64)n_buckets * sizeof(void *) + 256 + (u64)c.max_entries * (c.value_size + 12);
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, cost);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  // The map keeps the call-chain buffers while it exists.
  err = perf_callchain_buffers_get((int)(c.value_size / frame_size_of(c.map_flags)));
  if (err) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(err);
  }
  auto *s = (stack_map *)bpf_map_mem_alloc(sizeof(stack_map) + (u64)n_buckets * sizeof(void *), -1);
  void *elems = s ? bpf_map_mem_alloc(elem_size * c.max_entries, -1) : nullptr;
  if (!elems) {
    if (s) bpf_map_mem_free(s);
    perf_callchain_buffers_put();
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&s->map, attr);
  bpf_map_charge_transfer(&s->map.charge, &charge);
  s->elems = elems;
  s->n_buckets = n_buckets;
  s->elem_size = (u32)elem_size;
  pcpu_freelist_init(&s->freelist);
  pcpu_freelist_populate(&s->freelist, elems, __builtin_offsetof(stack_elem, fnode), s->elem_size, c.max_entries);
  return &s->map;
}

void stack_free(struct bpf_map *map) {
  stack_map *s = smap_of(map);
  pcpu_freelist_destroy(&s->freelist);
  bpf_map_mem_free(s->elems);
  bpf_map_mem_free(s);
  perf_callchain_buffers_put();
}

// Programs reach this kind only through the stack helpers.
void *stack_lookup(struct bpf_map *, void *) { return ERR_PTR(-EOPNOTSUPP); }
int stack_update(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

int stack_delete(struct bpf_map *map, void *key) {
  stack_map *s = smap_of(map);
  u32 id = *(u32 *)key;
  if (id >= s->n_buckets) return -E2BIG;
  stack_elem *old = xchg_bucket(s, id, nullptr);
  if (!old) return -ENOENT;
  put_free(s, old);
  return 0;
}

int stack_next_key(struct bpf_map *map, void *key, void *next) {
  stack_map *s = smap_of(map);
  u32 id = 0;
  if (key) {
    u32 k = *(u32 *)key;
    if (k < s->n_buckets && __atomic_load_n(&s->buckets[k], __ATOMIC_ACQUIRE)) id = k + 1;
  }
  for (; id < s->n_buckets; id++) {
    if (__atomic_load_n(&s->buckets[id], __ATOMIC_ACQUIRE)) {
      *(u32 *)next = id;
      return 0;
    }
  }
  return -ENOENT;
}

int stack_no_btf(const struct bpf_map *, const struct btf *, const void *, const void *) { return -ENOTSUPP; }

}  // namespace

int stack_map_copy(struct bpf_map *map, void *key, void *value) {
  stack_map *s = smap_of(map);
  u32 id = *(u32 *)key;
  if (id >= s->n_buckets) return -ENOENT;
  // Taken out of its bucket while copied, so that it is not recycled meanwhile.
  stack_elem *e = xchg_bucket(s, id, nullptr);
  if (!e) return -ENOENT;
  u32 bytes = e->nr * frame_size(map);
  memcpy(value, e->data, bytes);
  memset((u8 *)value + bytes, 0, map->value_size - bytes);
  put_free(s, xchg_bucket(s, id, e));
  return 0;
}

// The id of an address stack (frames are 64-bit addresses), entering it when
// new: the store the stack-id helper uses with a collected call chain.
int stack_map_store_ips(struct bpf_map *map, const u64 *ips, u32 chain_len, u64 flags) {
  stack_map *s = smap_of(map);
  if (map->map_flags & MAP_F_STACK_BUILD_ID) return -EINVAL;
  u32 skip = (u32)(flags & FLAG_SKIP_MASK);
  if (chain_len <= skip) return -EFAULT;
  u32 frames = chain_len - skip;
  if (frames > map->value_size / 8) frames = map->value_size / 8;
  const u64 *start = ips + skip;
  u32 hash = jhash2((const u32 *)start, frames * 2, 0);
  u32 id = hash & (s->n_buckets - 1);
  stack_elem *cur = __atomic_load_n(&s->buckets[id], __ATOMIC_ACQUIRE);
  if (cur && cur->hash == hash && (flags & FLAG_FAST_CMP)) return (int)id;
  if (cur && cur->hash == hash && cur->nr == frames && !memcmp(cur->data, start, frames * 8)) return (int)id;
  if (cur && !(flags & FLAG_REUSE_STACKID)) return -EEXIST;
  struct pcpu_freelist_node *n = pcpu_freelist_pop(&s->freelist);
  if (!n) return -ENOMEM;
  auto *e = (stack_elem *)((u8 *)n - __builtin_offsetof(stack_elem, fnode));
  memcpy(e->data, start, frames * 8);
  e->hash = hash;
  e->nr = frames;
  put_free(s, xchg_bucket(s, id, e));
  return (int)id;
}

const struct bpf_map_kind_ops stack_trace_map_ops = {
    .map_alloc_check = stack_alloc_check,
    .map_alloc = stack_alloc,
    .map_free = stack_free,
    .map_get_next_key = stack_next_key,
    .map_lookup_elem = stack_lookup,
    .map_update_elem = stack_update,
    .map_delete_elem = stack_delete,
    .map_check_btf = stack_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_stack_map",
};
