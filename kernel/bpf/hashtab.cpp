// Hash maps: the hash, per-CPU hash, LRU hash and LRU per-CPU hash kinds on
// one table of buckets.  Elements are preallocated at creation (on a free
// list, or on the LRU for the LRU kinds) or allocated on demand.  A bucket
// chain ends in a marker word that carries the bucket's index, so a
// lock-free reader that followed a reused element into another bucket sees
// a foreign marker and walks again.  Writers of a bucket disable interrupts.
#include "bpf_lru_list.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_map.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/jhash.h"
#include "nolvo/mm_util.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u32 HASH_FLAGS = 0x1df;
constexpr u32 HASH_KEY_MAX = 512;
constexpr u32 HASH_VALUE_MAX = 4193767;
// Left in pprev by unlink until the slot is reused for a free-list link, the owner or a batch
// chain, so a second unlink of the same element cannot quietly rewrite a live link.
constexpr unsigned long POISON_PPREV = 0x122;
// How many elements the batch buffers hold at first; a bucket with a longer chain makes batch_ops
// reallocate them to that chain's length.
constexpr u32 BATCH_START = 5;

// The element's state decides which union member is valid: linked in a bucket, free, or waiting
// for a grace period. The next pointer sits outside both unions, because a lock-free reader may
// still be standing on an element that was just unlinked and must be able to walk on from it.
struct htab_elem {
  struct htab_elem *next;  // next in the chain, or an end marker (index * 2 + 1)
  union {
    struct htab_elem **pprev;              // in a bucket: the link that points here
    struct pcpu_freelist_node fnode;       // free: the free-list link
    struct htab_elem *batch_next;          // unlinked by a batch: the return chain
    // Shares its storage with pprev, so it may be stored only after unlink has finished with that
    // link.
    struct bpf_map *owner;                 // freed on demand: the map
  };
  union {
    struct rcu_entry rcu;                  // on-demand element waiting for a grace period
    struct bpf_lru_node lru_node;          // LRU kinds
  };
  // For the LRU kinds the update paths here never store this field: the hash goes to
  // bpf_lru_pop_free, and bpf_lru_init is told where the field lies relative to lru_node.
  u32 hash;
  // An ordinary value starts at the rounded-up key size, while a per-CPU pointer follows the key
  // without padding. With a 5-byte key that is offset 8 for a value and offset 5 for the pointer.
  u8 key[];  // padded to 8 bytes by elem_size, which need not keep elements 8-aligned
};
// htab_map_alloc adds a literal 24 for this header when it computes elem_size, so the two must
// change together.
static_assert(sizeof(struct htab_elem) == 24 && __builtin_offsetof(htab_elem, key) == 24);
static_assert(__builtin_offsetof(htab_elem, hash) - __builtin_offsetof(htab_elem, lru_node) == 12);

// An empty bucket holds its own end marker, not null, so a chain is tested with is_marker and
// never against null.
struct bucket {
  struct htab_elem *first;
};

struct bpf_htab {
  struct bpf_map map;
  struct bucket *buckets;
  u8 *elems;
  union {
    // The map type and flags select the member: the LRU for LRU kinds, the free list for other
    // preallocated maps. On-demand maps use neither.
    struct pcpu_freelist freelist;
    struct bpf_lru lru;
  };
  // Set only where has_spare holds. Every successful replacement swaps it with the element it
  // replaced, so it is never linked in a bucket.
  struct htab_elem *spare;   // the single CPU's spare for replacements
  atomic_t count;            // on-demand: live elements
  // A power of two no larger than 0x80000000; bucket_index masks with n_buckets - 1, and the end
  // markers need every index to fit in 31 bits.
  u32 n_buckets;
  u32 elem_size;
  // Seed for jhash. It must not change once elements are linked, or their keys would be looked for
  // in the wrong buckets.
  u32 hashrnd;
};

struct bpf_htab *htab_of(const struct bpf_map *map) { return container_of(map, struct bpf_htab, map); }

u32 round8(u32 n) { return (n + 7) & ~7u; }
bool is_lru(u32 type) { return type == MAP_LRU_HASH || type == MAP_LRU_PERCPU_HASH; }
bool is_percpu(u32 type) { return type == MAP_PERCPU_HASH || type == MAP_LRU_PERCPU_HASH; }
bool is_prealloc(const struct bpf_htab *h) { return !(h->map.map_flags & MAP_F_NO_PREALLOC); }
// Only these kinds replace an element by linking a new one from the free list. The per-CPU hash
// overwrites its values in place, and the LRU kinds take their new element from the LRU.
bool has_spare(const struct bpf_htab *h) {
  return (h->map.map_type == MAP_HASH || h->map.map_type == MAP_HASH_OF_MAPS) && is_prealloc(h);
}

// The low bit tells a marker from an element address, which is even. Bucket 3 ends in 7, and 7 >>
// 1 gives back 3. The highest possible index, 0x7fffffff, becomes 0xffffffff and still fits a
// 32-bit pointer.
struct htab_elem *end_marker(u32 index) { return (struct htab_elem *)(unsigned long)(index * 2 + 1); }
bool is_marker(const struct htab_elem *e) { return (unsigned long)e & 1; }
u32 marker_index(const struct htab_elem *e) { return (u32)((unsigned long)e >> 1); }

struct htab_elem *elem_at(struct bpf_htab *h, u32 i) { return (struct htab_elem *)(h->elems + (size_t)i * h->elem_size); }
u8 *elem_value(const struct bpf_htab *h, struct htab_elem *e) { return e->key + round8(h->map.key_size); }
// Copied bytewise because the pointer can be misaligned: a 5-byte key puts it at key + 5. The room
// is there, since elem_size counts 8 bytes for that key plus 4 for the pointer.
void *elem_pptr(const struct bpf_htab *h, const struct htab_elem *e) {
  void *p;
  memcpy(&p, e->key + h->map.key_size, sizeof(p));  // directly after the unpadded key
  return p;
}
void elem_set_pptr(const struct bpf_htab *h, struct htab_elem *e, void *p) {
  memcpy(e->key + h->map.key_size, &p, sizeof(p));
}

// Hash of maps: the stored inner map, held by one reference.
void *elem_fd_ptr(const struct bpf_htab *h, struct htab_elem *e) {
  void *p;
  memcpy(&p, elem_value(h, e), sizeof(p));
  return p;
}
// Gives null for an absent element and for maps that hold no inner maps, so callers can pass the
// result to put_fd_ptr unconditionally. It has to be read before the element is handed on for
// reuse, as its value may then be overwritten.
void *fd_ptr_of(const struct bpf_htab *h, struct htab_elem *e) {
  return e && h->map.ops->map_fd_put_ptr ? elem_fd_ptr(h, e) : nullptr;
}
void put_fd_ptr(const struct bpf_htab *h, void *p) {
  if (p) h->map.ops->map_fd_put_ptr(p);
}

u32 htab_hash(const struct bpf_htab *h, const void *key) { return jhash(key, h->map.key_size, h->hashrnd); }
// Works as a modulo because n_buckets is a power of two: with 8 buckets, hash 0x2d & 7 selects
// bucket 5.
u32 bucket_index(const struct bpf_htab *h, u32 hash) { return hash & (h->n_buckets - 1); }

// Lock-free walk; restarts when the chain ends in another bucket's marker.
struct htab_elem *lookup_nulls(struct bpf_htab *h, u32 index, u32 hash, const void *key) {
  struct htab_elem *e;
again:
  for (e = READ_ONCE(h->buckets[index].first); !is_marker(e); e = READ_ONCE(e->next))
    if (e->hash == hash && !memcmp(e->key, key, h->map.key_size)) return e;
  // A preallocated element can be freed and linked elsewhere while a reader stands on it. A walk
  // begun in bucket 2 that ends in marker 11 (bucket 5) may have skipped part of bucket 2, so a
  // miss there proves nothing.
  if (marker_index(e) != index) goto again;
  return nullptr;
}

// The same under the bucket lock: no restart is needed.
struct htab_elem *lookup_locked(struct bpf_htab *h, u32 index, u32 hash, const void *key) {
  for (struct htab_elem *e = h->buckets[index].first; !is_marker(e); e = e->next)
    if (e->hash == hash && !memcmp(e->key, key, h->map.key_size)) return e;
  return nullptr;
}

// The caller has interrupts disabled and has filled in key, value and hash. The element's own
// links are set first; the release store then publishes it, so a reader that finds it through the
// bucket also sees its contents.
void link_head(struct bpf_htab *h, u32 index, struct htab_elem *e) {
  struct bucket *b = &h->buckets[index];
  e->next = b->first;
  e->pprev = &b->first;
  // The former head is now reached through e->next. If its pprev still named the bucket, unlinking
  // it later would overwrite the bucket's head and drop e from the chain.
  if (!is_marker(b->first)) b->first->pprev = &e->next;
  __atomic_store_n(&b->first, e, __ATOMIC_RELEASE);
}

// Needs no bucket index, since pprev names whichever link points here, the bucket's head or a
// neighbour's next. The element's own next is left intact for readers still on it. The caller must
// have interrupts disabled.
void unlink(struct htab_elem *e) {
  WRITE_ONCE(*e->pprev, e->next);
  if (!is_marker(e->next)) e->next->pprev = e->pprev;
  e->pprev = (struct htab_elem **)POISON_PPREV;
}

// UPDATE_LOCK is masked out first, so UPDATE_NOEXIST or UPDATE_EXIST combined with it is still
// recognised. Any other accepted mode passes whether or not the key is present.
int check_flags(const struct htab_elem *old, u64 flags) {
  if (old && (flags & ~(u64)UPDATE_LOCK) == UPDATE_NOEXIST) return -EEXIST;
  if (!old && (flags & ~(u64)UPDATE_LOCK) == UPDATE_EXIST) return -ENOENT;
  return 0;
}

// ---- element allocation and freeing -------------------------------------------------------------

void free_ondemand_rcu(struct rcu_entry *rcu) {
  struct htab_elem *e = container_of(rcu, struct htab_elem, rcu);
  struct bpf_htab *h = htab_of(e->owner);
  if (is_percpu(h->map.map_type)) kfree(elem_pptr(h, e));
  kfree(e);
}

// An element leaves the table for good (the caller unlinked it).
void free_elem(struct bpf_htab *h, struct htab_elem *e) {
  if (is_prealloc(h)) {
    // No grace period here: the element can be taken again at once. The free-list link overwrites
    // pprev but not next, so a reader still on the element keeps walking, and lookup_nulls catches
    // a move to another bucket by its marker.
    pcpu_freelist_push(&h->freelist, &e->fnode);
    return;
  }
  // The slot is given up right away while the memory waits for its grace period, so the memory in
  // use can for a time exceed what max_entries elements need.
  atomic_dec(&h->count);
  e->owner = &h->map;
  call_rcu(&e->rcu, free_ondemand_rcu);
}

// Per-CPU value fill: from the system call, the one CPU takes its slice of
// the buffer; from a program, value_size bytes, padding zeroed in a new element.
void pcpu_fill(const struct bpf_htab *h, void *pptr, const void *value, bool all_cpus, bool fresh) {
  // The system call's buffer carries the padded size, and the whole of it is copied. A value_size
  // of 5 copies 8 bytes.
  u32 size = round8(h->map.value_size);
  if (all_cpus) {
    memcpy(pptr, value, size);
    return;
  }
  // A reused element still holds its former value. With a value_size of 5, bytes 5 to 7 would
  // otherwise show old data to a system call that copies all 8.
  if (fresh) memset(pptr, 0, size);
  memcpy(pptr, value, h->map.value_size);
}

// A value copy leaves the element's lock word alone: whatever the caller's
// buffer holds there must never lock the element.  A fresh on-demand
// element starts with the word unlocked.
void copy_value(const struct bpf_htab *h, u8 *dst, const void *src) {
  const struct bpf_map *map = &h->map;
  if (map->spin_lock_off < 0) {
    memcpy(dst, src, map->value_size);
    return;
  }
  u32 off = (u32)map->spin_lock_off;
  // Memory from kmalloc holds arbitrary bytes, which could read as a held lock. A preallocated
  // element keeps its word, because a program that found the element before it was reused may
  // still be using that lock.
  if (!is_prealloc(h)) memset(dst + off, 0, 4);
  memcpy(dst, src, off);
  // Skips the four lock bytes: with value_size 16 and the lock at offset 4, bytes 0 to 3 and 8 to
  // 15 are copied.
  memcpy(dst + off + 4, (const u8 *)src + off + 4, map->value_size - off - 4);
}

// Returns a filled but unlinked element, or an ERR_PTR, never null, so callers must test with
// IS_ERR. Called with interrupts disabled, which is why its allocations are GFP_ATOMIC. On failure
// the count and any memory taken are put back.
struct htab_elem *alloc_elem(struct bpf_htab *h, const void *key, const void *value, u32 hash, bool old_exists,
                             bool all_cpus) {
  struct htab_elem *e;
  bool pcpu = is_percpu(h->map.map_type);
  if (is_prealloc(h)) {
    if (old_exists && has_spare(h)) {
      // Replacing a key thus works even when the free list is empty. The caller must store the old
      // element as the new spare before the next replacement.
      e = h->spare;  // the old element becomes the spare once unlinked
    } else {
      struct pcpu_freelist_node *n = __pcpu_freelist_pop(&h->freelist);
      if (!n) return (struct htab_elem *)ERR_PTR(-E2BIG);
      e = container_of(n, struct htab_elem, fnode);
    }
  } else {
    // Counting before allocating reserves the slot. With max_entries 4, a fifth new key raises the
    // count to 5, is undone and gets -E2BIG. A replacement may also reach 5, since free_elem on
    // the old element brings it back to 4.
    if ((u32)atomic_inc_return(&h->count) > h->map.max_entries && !old_exists) {
      atomic_dec(&h->count);
      return (struct htab_elem *)ERR_PTR(-E2BIG);
    }
    e = (struct htab_elem *)kmalloc(h->elem_size, GFP_ATOMIC | __GFP_NOWARN);
    if (!e) {
      atomic_dec(&h->count);
      return (struct htab_elem *)ERR_PTR(-ENOMEM);
    }
    if (pcpu) {
      void *pptr = kzalloc(round8(h->map.value_size), GFP_ATOMIC | __GFP_NOWARN);
      if (!pptr) {
        kfree(e);
        atomic_dec(&h->count);
        return (struct htab_elem *)ERR_PTR(-ENOMEM);
      }
      elem_set_pptr(h, e, pptr);
    }
  }
  memcpy(e->key, key, h->map.key_size);
  if (pcpu)
    pcpu_fill(h, elem_pptr(h, e), value, all_cpus, true);
  else
    copy_value(h, elem_value(h, e), value);
  e->hash = hash;
  return e;
}

// ---- creation -----------------------------------------------------------------------------------

int htab_map_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  bool lru = is_lru(c.map_type), percpu = is_percpu(c.map_type);
  bool percpu_lru = c.map_flags & MAP_F_NO_COMMON_LRU, prealloc = !(c.map_flags & MAP_F_NO_PREALLOC);
  // The node number counts only when its flag is set; otherwise whatever the caller left in the
  // field is ignored.
  s32 node = (c.map_flags & MAP_F_NUMA_NODE) ? (s32)c.numa_node : -1;
  if (lru && !bpf_capable()) return -EPERM;
  if ((c.map_flags & MAP_F_ZERO_SEED) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  if ((c.map_flags & ~HASH_FLAGS) ||
      ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)))
    return -EINVAL;
  if (!lru && percpu_lru) return -EINVAL;
  // The LRU hands out and reclaims elements from one preallocated array, so these kinds have no
  // on-demand form.
  if (lru && !prealloc) return -ENOTSUPP;
  if (node != -1 && (percpu || percpu_lru)) return -EINVAL;
  // A zero max_entries must not get through: prealloc_init relies on at least one element besides
  // the spare.
  if (!c.max_entries || !c.key_size || !c.value_size) return -EINVAL;
  if (c.key_size > HASH_KEY_MAX || c.value_size > HASH_VALUE_MAX) return -E2BIG;
  return 0;
}

// Declared early because prealloc_init registers it with the LRU as the reclaim callback.
bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node);

// The count is the number of elements whose per-CPU pointer has been set, which is less than the
// array's length when creation fails midway.
void free_prealloc(struct bpf_htab *h, u32 count) {
  if (is_percpu(h->map.map_type))
    for (u32 i = 0; i < count; i++) kfree(elem_pptr(h, elem_at(h, i)));
  bpf_map_mem_free(h->elems);
}

int prealloc_init(struct bpf_htab *h) {
  // The spare is an extra element, so max_entries keys can be present and one of them still be
  // replaced.
  u32 num = h->map.max_entries + (has_spare(h) ? 1 : 0);
  h->elems = (u8 *)bpf_map_mem_alloc((u64)h->elem_size * num, -1);
  if (!h->elems) return -ENOMEM;
  if (is_percpu(h->map.map_type)) {
    for (u32 i = 0; i < num; i++) {
      void *pptr = kzalloc(round8(h->map.value_size), GFP_USER | __GFP_NOWARN);
      if (!pptr) {
        // Elements 0 to i - 1 have their values by now. This call also frees the element array,
        // leaving the caller only the buckets, the charge and the record to undo.
        free_prealloc(h, i);
        return -ENOMEM;
      }
      elem_set_pptr(h, elem_at(h, i), pptr);
    }
  }
  // Chooses the union member that htab_map_free later destroys; both places test the map type in
  // the same way.
  if (is_lru(h->map.map_type)) {
    bpf_lru_init(&h->lru, h->map.map_flags & MAP_F_NO_COMMON_LRU,
                 __builtin_offsetof(htab_elem, hash) - __builtin_offsetof(htab_elem, lru_node),
                 htab_lru_map_delete_node, h);
    bpf_lru_populate(&h->lru, h->elems, __builtin_offsetof(htab_elem, lru_node), h->elem_size, num);
  } else {
    pcpu_freelist_init(&h->freelist);
    pcpu_freelist_populate(&h->freelist, h->elems, __builtin_offsetof(htab_elem, fnode), h->elem_size, num);
  }
  // The pop cannot come up empty: the list was just filled with max_entries + 1 elements, at least
  // two.
  if (has_spare(h)) h->spare = container_of(__pcpu_freelist_pop(&h->freelist), struct htab_elem, fnode);
  return 0;
}

// Builds the record, then the buckets, then the elements, charging the memory before the large
// allocations. Each failure undoes the steps before it and returns an ERR_PTR.
struct bpf_map *htab_map_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  auto *h = (struct bpf_htab *)kzalloc(sizeof(struct bpf_htab), GFP_USER | __GFP_NOWARN);
  if (!h) return (struct bpf_map *)ERR_PTR(-ENOMEM);
  bpf_map_fill_from_attr(&h->map, attr);
  bool pcpu = is_percpu(c.map_type);
  // Rounds up to a power of two: 5 entries give 8 buckets. The 64-bit type lets the loop end for
  // max_entries above 0x80000000, where n becomes 2^32 and is refused below.
  u64 n = 1;
  while (n < c.max_entries) n <<= 1;
  long err = -E2BIG;
  if (n > 0x80000000ull) goto free_record;
  h->n_buckets = (u32)n;
  // A 5-byte key with a 10-byte value takes 24 + 8 + 16 = 48 bytes. The per-CPU form takes 24 + 8
  // + 4 = 36, which is why neighbouring elements need not be 8-aligned.
  h->elem_size = 24 + round8(c.key_size) + (pcpu ? (u32)sizeof(void *) : round8(c.value_size));
  {
    // Computed in 64 bits so large maps do not wrap. A plain hash with 4-byte keys, 8-byte values
    // and 4 entries costs 4 * 4 + 40 * 4, plus 40 for one more element: 216 bytes.
    u64 cost = (u64)h->n_buckets * sizeof(struct bucket) + (u64)h->elem_size * c.max_entries;
    cost += pcpu ? (u64)round8(c.value_size) * c.max_entries : h->elem_size;
    struct bpf_map_charge charge = {};
    err = bpf_map_charge_start(&charge, cost);
    if (err) goto free_record;
    err = -ENOMEM;
    h->buckets = (struct bucket *)bpf_map_mem_alloc((u64)h->n_buckets * sizeof(struct bucket), -1);
    if (!h->buckets) {
      bpf_map_charge_end(&charge);
      goto free_record;
    }
    // Must precede any lookup, as a zeroed head would be taken for an element at address null.
    for (u32 i = 0; i < h->n_buckets; i++) h->buckets[i].first = end_marker(i);
    // A zero seed makes bucket placement repeatable from one map to the next; otherwise the same
    // keys land in different buckets in different maps.
    h->hashrnd = (c.map_flags & MAP_F_ZERO_SEED) ? 0 : get_random_u32();
    atomic_set(&h->count, 0);
    if (is_prealloc(h)) {
      err = prealloc_init(h);
      if (err) {
        bpf_map_mem_free(h->buckets);
        bpf_map_charge_end(&charge);
        goto free_record;
      }
    }
    // Past this point nothing can fail, so the charge moves from the local variable into the map.
    bpf_map_charge_transfer(&h->map.charge, &charge);
  }
  return &h->map;
free_record:
  kfree(h);
  return (struct bpf_map *)ERR_PTR(err);
}

void htab_map_free(struct bpf_map *map) {
  struct bpf_htab *h = htab_of(map);
  rcu_barrier();  // on-demand elements still waiting for their grace period
  if (is_prealloc(h)) {
    // The count includes the spare. Linked and free elements all lie in one array, so the buckets
    // need not be walked.
    free_prealloc(h, map->max_entries + (has_spare(h) ? 1 : 0));
    if (is_lru(map->map_type))
      bpf_lru_destroy(&h->lru);
    else
      pcpu_freelist_destroy(&h->freelist);
  } else {
    for (u32 i = 0; i < h->n_buckets; i++) {
      struct htab_elem *e = h->buckets[i].first;
      while (!is_marker(e)) {
        // Read before the kfree below, since the element's memory is gone afterwards.
        struct htab_elem *next = e->next;
        if (is_percpu(map->map_type)) kfree(elem_pptr(h, e));
        kfree(e);
        e = next;
      }
    }
  }
  bpf_map_mem_free(h->buckets);
  kfree(h);
}

// ---- element operations -------------------------------------------------------------------------

struct htab_elem *lookup_elem_raw(struct bpf_map *map, const void *key) {
  struct bpf_htab *h = htab_of(map);
  u32 hash = htab_hash(h, key);
  return lookup_nulls(h, bucket_index(h, hash), hash, key);
}

void *htab_map_lookup_elem(struct bpf_map *map, void *key) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  return e ? elem_value(htab_of(map), e) : nullptr;
}

void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  return e ? elem_pptr(htab_of(map), e) : nullptr;
}

// Marks the element as referenced, which tells the LRU it is in use. This is the lookup programs
// reach; the ops table names a separate one for the system call.
void *htab_lru_map_lookup_elem(struct bpf_map *map, void *key) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  if (!e) return nullptr;
  bpf_lru_node_set_ref(&e->lru_node);
  return elem_value(htab_of(map), e);
}

void *htab_lru_percpu_map_lookup_elem(struct bpf_map *map, void *key) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  if (!e) return nullptr;
  bpf_lru_node_set_ref(&e->lru_node);
  return elem_pptr(htab_of(map), e);
}

// The system call's lookup leaves the referenced flag alone.
void *htab_lru_map_lookup_elem_sys(struct bpf_map *map, void *key) { return htab_map_lookup_elem(map, key); }

// Replaces a present key by linking a new element and retiring the old one, so a lock-free reader
// sees the old value or the new one whole. Only an update with UPDATE_LOCK changes a present value
// in place.
int htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  struct bpf_htab *h = htab_of(map);
  if ((flags & ~(u64)UPDATE_LOCK) > UPDATE_EXIST) return -EINVAL;
  // Values carry a lock only when BTF describes one; the locked copy needs it.
  if ((flags & UPDATE_LOCK) && map->spin_lock_off < 0) return -EINVAL;
  u32 hash = htab_hash(h, key), index = bucket_index(h, hash);
  // A locked update of a present key copies into the element in place.
  if (flags & UPDATE_LOCK) {
    // This first lookup runs without the bucket lock, and a hit avoids disabling interrupts around
    // the bucket. A miss decides nothing yet and falls through to the lookup below.
    struct htab_elem *found = lookup_nulls(h, index, hash, key);
    int err = check_flags(found, flags);
    if (err) return err;
    if (found) {
      bpf_map_value_copy_locked(map, elem_value(h, found), value, false);
      return 0;
    }
  }
  void *old_ptr = nullptr;
  unsigned long irq;
  local_irq_save(irq);
  struct htab_elem *old = lookup_locked(h, index, hash, key);
  int err = check_flags(old, flags);
  // The key may have been inserted between the two lookups. It is then updated in place too, so
  // that a locked update never swaps the element away from holders of its lock.
  if (!err && old && (flags & UPDATE_LOCK)) {
    bpf_map_value_copy_locked(map, elem_value(h, old), value, false);
  } else if (!err) {
    struct htab_elem *e = alloc_elem(h, key, value, hash, old != nullptr, false);
    if (IS_ERR(e)) {
      err = PTR_ERR(e);
    } else {
      // The new element goes in before the old one comes out, at the head where readers meet it
      // first. In the other order a reader could find the key missing in between.
      link_head(h, index, e);
      if (old) {
        // Fetched while the element still belongs to this update. Once it is the spare or free,
        // another update could overwrite the pointer.
        old_ptr = fd_ptr_of(h, old);
        unlink(old);
        if (has_spare(h))
          h->spare = old;
        else
          free_elem(h, old);
      }
    }
  }
  local_irq_restore(irq);
  put_fd_ptr(h, old_ptr);  // the replaced element's inner map
  return err;
}

// Shared by programs and the system call, which differ in all_cpus. A present key is overwritten
// in its existing per-CPU memory, so pointers that programs already hold stay valid and no element
// is needed even in a full map.
int percpu_update(struct bpf_map *map, void *key, void *value, u64 flags, bool all_cpus) {
  struct bpf_htab *h = htab_of(map);
  if (flags > UPDATE_EXIST) return -EINVAL;
  u32 hash = htab_hash(h, key), index = bucket_index(h, hash);
  unsigned long irq;
  local_irq_save(irq);
  struct htab_elem *old = lookup_locked(h, index, hash, key);
  int err = check_flags(old, flags);
  if (!err) {
    if (old) {
      pcpu_fill(h, elem_pptr(h, old), value, all_cpus, false);
    } else {
      struct htab_elem *e = alloc_elem(h, key, value, hash, false, all_cpus);
      if (IS_ERR(e))
        err = PTR_ERR(e);
      else
        link_head(h, index, e);
    }
  }
  local_irq_restore(irq);
  return err;
}

int htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  return percpu_update(map, key, value, flags, false);
}

// May evict: the LRU can call htab_lru_map_delete_node to unlink an element of some bucket. Null
// means nothing could be reclaimed.
struct htab_elem *lru_take(struct bpf_htab *h, u32 hash) {
  struct bpf_lru_node *node = bpf_lru_pop_free(&h->lru, hash);
  return node ? container_of(node, struct htab_elem, lru_node) : nullptr;
}

void lru_give_back(struct bpf_htab *h, struct htab_elem *e) { bpf_lru_push_free(&h->lru, &e->lru_node); }

int htab_lru_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  struct bpf_htab *h = htab_of(map);
  if (flags > UPDATE_EXIST) return -EINVAL;
  u32 hash = htab_hash(h, key), index = bucket_index(h, hash);
  // A free element first: taking one may evict through the bucket locks.
  struct htab_elem *e = lru_take(h, hash);
  if (!e) return -ENOMEM;
  // The element is not in a bucket yet, so key and value are filled with interrupts still enabled.
  memcpy(e->key, key, map->key_size);
  memcpy(elem_value(h, e), value, map->value_size);
  unsigned long irq;
  local_irq_save(irq);
  struct htab_elem *old = lookup_locked(h, index, hash, key);
  int err = check_flags(old, flags);
  if (!err) {
    link_head(h, index, e);
    if (old) {
      unlink(old);
      // The key was already in the map, so its new element starts as referenced and is not treated
      // as a newcomer.
      bpf_lru_node_set_ref(&e->lru_node);
    }
  }
  local_irq_restore(irq);
  // Exactly one element goes back on a refusal or a replacement, the unused new one or the
  // displaced old one. A plain insert gives back none. This is done after leaving the bucket
  // section, as with taking one.
  if (err)
    lru_give_back(h, e);
  else if (old)
    lru_give_back(h, old);
  return err;
}

// Works like percpu_update, but the element has to be taken before the bucket is locked, when it
// is not yet known whether the key is present.
int lru_percpu_update(struct bpf_map *map, void *key, void *value, u64 flags, bool all_cpus) {
  struct bpf_htab *h = htab_of(map);
  if (flags > UPDATE_EXIST) return -EINVAL;
  u32 hash = htab_hash(h, key), index = bucket_index(h, hash);
  struct htab_elem *e = nullptr;
  // UPDATE_EXIST can never insert, so it does not risk evicting another key for nothing. In that
  // case e stays null, and check_flags fails before the insert branch could use it.
  if (flags != UPDATE_EXIST) {
    e = lru_take(h, hash);
    if (!e) return -ENOMEM;
    memcpy(e->key, key, map->key_size);
  }
  unsigned long irq;
  local_irq_save(irq);
  struct htab_elem *old = lookup_locked(h, index, hash, key);
  int err = check_flags(old, flags);
  bool used = false;
  if (!err) {
    if (old) {
      pcpu_fill(h, elem_pptr(h, old), value, all_cpus, false);
      bpf_lru_node_set_ref(&old->lru_node);
    } else {
      pcpu_fill(h, elem_pptr(h, e), value, all_cpus, true);
      link_head(h, index, e);
      used = true;
    }
  }
  local_irq_restore(irq);
  // The taken element proved unnecessary, because the key was present or the flags refused the
  // update.
  if (e && !used) lru_give_back(h, e);
  return err;
}

int htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  return lru_percpu_update(map, key, value, flags, false);
}

int htab_map_delete_elem(struct bpf_map *map, void *key) {
  struct bpf_htab *h = htab_of(map);
  u32 hash = htab_hash(h, key), index = bucket_index(h, hash);
  unsigned long irq;
  local_irq_save(irq);
  struct htab_elem *e = lookup_locked(h, index, hash, key);
  void *ptr = fd_ptr_of(h, e);
  if (e) {
    unlink(e);
    // Elements of the LRU kinds are returned only after interrupts are restored, below; the others
    // can be released inside the section.
    if (!is_lru(map->map_type)) free_elem(h, e);
  }
  local_irq_restore(irq);
  if (!e) return -ENOENT;
  put_fd_ptr(h, ptr);
  if (is_lru(map->map_type)) lru_give_back(h, e);
  return 0;
}

// The LRU's reclaim: unlinks exactly this element if it is still in its bucket.
bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node) {
  auto *h = (struct bpf_htab *)arg;
  struct htab_elem *target = container_of(node, struct htab_elem, lru_node);
  // Relies on the hash staying unchanged while the element is linked. A wrong one would search
  // another bucket and report the element as gone.
  u32 index = bucket_index(h, target->hash);
  bool found = false;
  unsigned long irq;
  local_irq_save(irq);
  for (struct htab_elem *e = h->buckets[index].first; !is_marker(e); e = e->next) {
    // Compared by address, not by key, since the same key may meanwhile be held by a different
    // element. A false result tells the LRU that someone else already unlinked this one.
    if (e == target) {
      unlink(e);
      found = true;
      break;
    }
  }
  local_irq_restore(irq);
  return found;
}

// Walks in bucket order, then chain order. A null key starts at bucket 0, and -ENOENT means the
// last key was passed. Concurrent updates can make a caller see keys twice or miss some, as
// nothing is held between calls.
int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key) {
  struct bpf_htab *h = htab_of(map);
  u32 i = 0;
  if (key) {
    u32 hash = htab_hash(h, key);
    i = bucket_index(h, hash);
    struct htab_elem *e = lookup_nulls(h, i, hash, key);
    if (e) {
      struct htab_elem *next = READ_ONCE(e->next);
      if (!is_marker(next)) {
        memcpy(next_key, next->key, map->key_size);
        return 0;
      }
      i++;
    } else {
      i = 0;  // an absent key starts the walk over
    }
  }
  for (; i < h->n_buckets; i++) {
    struct htab_elem *e = READ_ONCE(h->buckets[i].first);
    if (!is_marker(e)) {
      memcpy(next_key, e->key, map->key_size);
      return 0;
    }
  }
  return -ENOENT;
}

// ---- batches ------------------------------------------------------------------------------------

u32 bucket_count(struct bpf_htab *h, u32 index) {
  u32 n = 0;
  for (struct htab_elem *e = READ_ONCE(h->buckets[index].first); !is_marker(e); e = READ_ONCE(e->next)) n++;
  return n;
}

void __user *uptr(u64 addr) { return (void __user *)(unsigned long)(u32)addr; }

// Copies out whole buckets, so the position to resume from is just a bucket index. A result of 0
// means the caller's space ran out with more buckets left, -ENOENT that the walk reached the end;
// both report the count. -ENOSPC means the first non-empty bucket alone did not fit.
int batch_ops(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr, bool do_delete) {
  struct bpf_htab *h = htab_of(map);
  const bpf_attr_map_batch &b = attr->batch;
  bool lru = is_lru(map->map_type), pcpu = is_percpu(map->map_type);
  if ((b.elem_flags & ~(u64)UPDATE_LOCK) || b.flags) return -EINVAL;
  if ((b.elem_flags & UPDATE_LOCK) && map->spin_lock_off < 0) return -EINVAL;
  u32 max_count = b.count;
  if (!max_count) return 0;
  u8 __user *ucount = (u8 __user *)uattr + __builtin_offsetof(bpf_attr_map_batch, count);
  u32 zero = 0, batch = 0;
  // Zeroed up front, so the exits that bypass after_loop leave a count of 0 rather than the
  // caller's input.
  if (_copy_to_user(ucount, &zero, sizeof(zero))) return -EFAULT;
  if (b.in_batch && _copy_from_user(&batch, uptr(b.in_batch), sizeof(batch))) return -EFAULT;
  if (batch >= h->n_buckets) return -ENOENT;
  u32 ksize = map->key_size, vsize = pcpu ? round8(map->value_size) : map->value_size;
  u32 bucket_size = BATCH_START, total = 0;
  u8 *keys = (u8 *)kvmalloc((size_t)ksize * bucket_size, GFP_USER | __GFP_NOWARN);
  u8 *values = (u8 *)kvmalloc((size_t)vsize * bucket_size, GFP_USER | __GFP_NOWARN);
  int ret = 0;
  if (!keys || !values) {
    ret = -ENOMEM;
    goto out;
  }
  for (; batch < h->n_buckets; batch++) {
    u32 cnt;
    for (;;) {
      // Lets empty buckets pass without disabling interrupts.
      cnt = bucket_count(h, batch);
      unsigned long irq;
      if (!cnt) break;
      local_irq_save(irq);
      cnt = bucket_count(h, batch);
      // A bucket is never split. With room for 8 and chains of 3, 4 and 2, the first two give 7,
      // the third does not fit in the remaining 1, and its index goes out as the place to resume.
      if (cnt > max_count - total) {
        local_irq_restore(irq);
        if (!total) ret = -ENOSPC;
        goto after_loop;
      }
      // The buffers cannot be enlarged with interrupts disabled, as GFP_USER allocations may
      // sleep. After growing them the bucket is counted again, since it may have changed
      // meanwhile.
      if (cnt > bucket_size) {
        local_irq_restore(irq);
        bucket_size = cnt;
        kvfree(keys);
        kvfree(values);
        // Cleared so that the size check's exit does not free the old buffers a second time.
        keys = values = nullptr;
        if ((u64)vsize * bucket_size > 0x7fffffffull || (u64)ksize * bucket_size > 0x7fffffffull) {
          ret = -ENOMEM;
          goto out;
        }
        keys = (u8 *)kvmalloc((size_t)ksize * bucket_size, GFP_USER | __GFP_NOWARN);
        values = (u8 *)kvmalloc((size_t)vsize * bucket_size, GFP_USER | __GFP_NOWARN);
        if (!keys || !values) {
          ret = -ENOMEM;
          goto out;
        }
        continue;
      }
      // Copy the bucket, unlinking its elements when deleting.
      struct htab_elem *give_back = nullptr;
      u32 i = 0;
      for (struct htab_elem *e = h->buckets[batch].first, *next; !is_marker(e); e = next, i++) {
        next = e->next;
        memcpy(keys + (size_t)i * ksize, e->key, ksize);
        u8 *v = values + (size_t)i * vsize;
        if (pcpu) {
          memcpy(v, elem_pptr(h, e), vsize);
        } else {
          memcpy(v, elem_value(h, e), vsize);
          // The state of the lock is not shown to user space; its four bytes read as zero.
          if (map->spin_lock_off >= 0) memset(v + map->spin_lock_off, 0, 4);
        }
        if (do_delete) {
          unlink(e);
          if (lru) {
            // Reuses the storage of pprev, which unlink is done with. The elements are gathered
            // here and handed to the LRU once interrupts are enabled again.
            e->batch_next = give_back;
            give_back = e;
          } else {
            free_elem(h, e);
          }
        }
      }
      local_irq_restore(irq);
      while (give_back) {
        struct htab_elem *e = give_back;
        give_back = e->batch_next;
        lru_give_back(h, e);
      }
      break;
    }
    if (!cnt) continue;
    // User memory is touched only here, outside the bucket section, because such a copy may fault
    // and sleep.
    if (_copy_to_user((u8 __user *)uptr(b.keys) + (size_t)total * ksize, keys, (size_t)cnt * ksize) ||
        _copy_to_user((u8 __user *)uptr(b.values) + (size_t)total * vsize, values, (size_t)cnt * vsize)) {
      ret = -EFAULT;
      goto out;
    }
    total += cnt;
  }
  ret = -ENOENT;  // the walk reached the last bucket
after_loop:
  // When the walk ends normally the index written is n_buckets, which a further call answers with
  // -ENOENT.
  if (_copy_to_user(uptr(b.out_batch), &batch, sizeof(batch)) || _copy_to_user(ucount, &total, sizeof(total)))
    ret = -EFAULT;
out:
  kvfree(keys);
  kvfree(values);
  return ret;
}

int htab_map_lookup_batch(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr) {
  return batch_ops(map, attr, uattr, false);
}
int htab_map_lookup_and_delete_batch(struct bpf_map *map, union bpf_call_attr *attr, void __user *uattr) {
  return batch_ops(map, attr, uattr, true);
}

// ---- hash of maps -------------------------------------------------------------------------------

int htab_of_map_alloc_check(union bpf_call_attr *attr) {
  if (attr->create.value_size != sizeof(u32)) return -EINVAL;
  return htab_map_alloc_check(attr);
}

// The inner map's description is obtained first and freed again if the table cannot be created. On
// success the map owns it until htab_of_map_free.
struct bpf_map *htab_of_map_alloc(union bpf_call_attr *attr) {
  struct bpf_map *meta = bpf_map_meta_alloc((int)attr->create.inner_fd);
  if (IS_ERR(meta)) return meta;
  struct bpf_map *map = htab_map_alloc(attr);
  if (IS_ERR(map)) {
    bpf_map_meta_free(meta);
    return map;
  }
  map->inner_meta = meta;
  return map;
}

void htab_of_map_free(struct bpf_map *map) {
  struct bpf_htab *h = htab_of(map);
  bpf_map_meta_free(map->inner_meta);
  map->inner_meta = nullptr;
  // Every element in a bucket holds its inner map; the spare's was given back.
  for (u32 i = 0; i < h->n_buckets; i++)
    for (struct htab_elem *e = h->buckets[i].first; !is_marker(e); e = e->next) put_fd_ptr(h, elem_fd_ptr(h, e));
  htab_map_free(map);
}

void *htab_of_map_lookup_elem(struct bpf_map *map, void *key) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  return e ? elem_fd_ptr(htab_of(map), e) : nullptr;
}

}  // namespace

// ---- system-call entries of the hash of maps ----------------------------------------------------

int fd_hash_lookup_id(struct bpf_map *map, void *key, u32 *value) {
  // Reports the id of the inner map instead of its kernel pointer. Map kinds without the callback
  // get -ENOTSUPP.
  if (!map->ops->map_fd_sys_lookup_elem) return -ENOTSUPP;
  struct htab_elem *e = lookup_elem_raw(map, key);
  if (!e) return -ENOENT;
  *value = map->ops->map_fd_sys_lookup_elem(elem_fd_ptr(htab_of(map), e));
  return 0;
}

// Turns the descriptor into a reference and stores the pointer as the value. On success the
// element owns that reference and the update drops the replaced one; on failure it is dropped
// here.
int fd_hash_update(struct bpf_map *map, struct file *map_file, void *key, u32 fd, u64 flags) {
  void *ptr = map->ops->map_fd_get_ptr(map, map_file, (int)fd);
  if (IS_ERR(ptr)) return (int)PTR_ERR(ptr);
  int err = htab_map_update_elem(map, key, &ptr, flags);
  if (err) map->ops->map_fd_put_ptr(ptr);
  return err;
}

// ---- system-call entries of the per-CPU kinds ---------------------------------------------------

int percpu_hash_copy_all(struct bpf_map *map, void *key, void *value) {
  struct htab_elem *e = lookup_elem_raw(map, key);
  if (!e) return -ENOENT;
  memcpy(value, elem_pptr(htab_of(map), e), round8(map->value_size));  // the one CPU's slice
  return 0;
}

// With all_cpus set, value must likewise supply the padded size, not just value_size bytes.
int percpu_hash_update_all(struct bpf_map *map, void *key, void *value, u64 flags) {
  if (map->map_type == MAP_LRU_PERCPU_HASH) return lru_percpu_update(map, key, value, flags, true);
  return percpu_update(map, key, value, flags, true);
}

// ---- the element iterator -----------------------------------------------------------------------

namespace {

// The walk holds the RCU read side from start to stop; an element is named
// by its bucket and its place in the chain.
struct htab_iter_priv {
  struct bpf_map *map;   // a user reference
  struct bpf_htab *htab;
  void *percpu_value;    // the copy of a per-CPU value shown to the program
  u32 bucket;
  // Bucket 4 with skip 2 names the third element of that chain. A change to the chain between
  // reads can therefore make the walk repeat or miss an element.
  u32 skip;              // elements of the bucket already passed
};
static_assert(sizeof(struct htab_iter_priv) == 20);

// The buffer is allocated before the map reference is taken, so the failure path has nothing to
// release.
int htab_iter_init(void *priv_data, struct bpf_iter_aux_info *aux) {
  auto *priv = (struct htab_iter_priv *)priv_data;
  struct bpf_map *map = aux->map;
  if (is_percpu(map->map_type)) {
    priv->percpu_value = kmalloc(round8(map->value_size), GFP_USER | __GFP_NOWARN);  // one processor
    if (!priv->percpu_value) return -ENOMEM;
  }
  bpf_map_inc_with_uref(map);
  priv->map = map;
  priv->htab = htab_of(map);
  return 0;
}

void htab_iter_fini(void *priv_data) {
  auto *priv = (struct htab_iter_priv *)priv_data;
  bpf_map_drop_user_ref(priv->map);
  // Null for kinds that are not per-CPU, which kfree accepts; this counts on the private data
  // starting out zeroed.
  kfree(priv->percpu_value);
}

// Finds the element at the saved position, moving on to later buckets when the chain has no more
// than skip elements. It leaves bucket and skip at what it found, so calling it again resumes
// there. Null means the table is exhausted.
struct htab_elem *htab_iter_find(struct htab_iter_priv *priv) {
  struct bpf_htab *h = priv->htab;
  for (; priv->bucket < h->n_buckets; priv->bucket++, priv->skip = 0) {
  again:
    u32 n = 0;
    struct htab_elem *e;
    for (e = READ_ONCE(h->buckets[priv->bucket].first); !is_marker(e); e = READ_ONCE(e->next))
      if (n++ == priv->skip) return e;
    // As in lookup_nulls, a foreign marker means the walk left this bucket, so the counting
    // restarts from its head.
    if (marker_index(e) != priv->bucket) goto again;
  }
  return nullptr;
}

// Can run again for each read of the file; the position comes from the private data, not from pos.
// The read lock taken here is released in htab_iter_stop, even when no element is found.
void *htab_iter_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct htab_iter_priv *)bpf_iter_seq_private(seq);
  rcu_read_lock();
  struct htab_elem *e = htab_iter_find(priv);
  if (e && *pos == 0) ++*pos;
  return e;
}

void *htab_iter_next(struct seq_file *seq, void *, loff_t *pos) {
  auto *priv = (struct htab_iter_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  // Steps past the current element; htab_iter_find turns this into the next bucket when the chain
  // ends.
  ++priv->skip;
  return htab_iter_find(priv);
}

int htab_iter_show_one(struct seq_file *seq, struct htab_elem *e, bool in_stop) {
  auto *priv = (struct htab_iter_priv *)bpf_iter_seq_private(seq);
  if (!e) return bpf_iter_map_elem_show(seq, priv->map, nullptr, nullptr, in_stop);
  void *value;
  if (is_percpu(priv->map->map_type)) {
    // The program is shown a private copy of the per-CPU value, not the live memory.
    memcpy(priv->percpu_value, elem_pptr(priv->htab, e), round8(priv->map->value_size));
    value = priv->percpu_value;
  } else {
    value = elem_value(priv->htab, e);
  }
  return bpf_iter_map_elem_show(seq, priv->map, e->key, value, in_stop);
}

int htab_iter_show(struct seq_file *seq, void *v) { return htab_iter_show_one(seq, (struct htab_elem *)v, false); }

// A null v means the walk is finished, and the program then gets one last call without key or
// value. The read lock is dropped only after that.
void htab_iter_stop(struct seq_file *seq, void *v) {
  if (!v) (void)htab_iter_show_one(seq, nullptr, true);
  rcu_read_unlock();
}

const struct seq_ops htab_iter_seq_ops = {
    .start = htab_iter_start,
    .stop = htab_iter_stop,
    .next = htab_iter_next,
    .show = htab_iter_show,
};

const struct bpf_iter_seq_info htab_iter_seq_info = {&htab_iter_seq_ops, htab_iter_init, htab_iter_fini,
                                                     sizeof(struct htab_iter_priv)};

}  // namespace

// Plain hash. The batch update and delete use the generic helpers, while both batch lookups run
// through batch_ops.
const struct bpf_map_kind_ops htab_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = bpf_map_batch_update_generic,
    .map_delete_batch = bpf_map_batch_delete_generic,
    .map_lookup_elem = htab_map_lookup_elem,
    .map_update_elem = htab_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_htab",
    .iter_seq_info = &htab_iter_seq_info,
};

// Shares creation, deletion and iteration with the plain hash; only lookup, update and display
// differ, because the element holds a pointer to the value.
const struct bpf_map_kind_ops htab_percpu_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = bpf_map_batch_update_generic,
    .map_delete_batch = bpf_map_batch_delete_generic,
    .map_lookup_elem = htab_percpu_map_lookup_elem,
    .map_update_elem = htab_percpu_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf_percpu,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_htab",
    .iter_seq_info = &htab_iter_seq_info,
};

// The additional map_lookup_elem_sys_only entry keeps system-call reads from marking elements as
// referenced and so distorting the LRU's choice.
const struct bpf_map_kind_ops htab_lru_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = bpf_map_batch_update_generic,
    .map_delete_batch = bpf_map_batch_delete_generic,
    .map_lookup_elem = htab_lru_map_lookup_elem,
    .map_update_elem = htab_lru_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_htab",
    .iter_seq_info = &htab_iter_seq_info,
};

const struct bpf_map_kind_ops htab_lru_percpu_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = bpf_map_batch_update_generic,
    .map_delete_batch = bpf_map_batch_delete_generic,
    .map_lookup_elem = htab_lru_percpu_map_lookup_elem,
    .map_update_elem = htab_lru_percpu_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_seq_show_elem = bpf_map_show_elem_btf_percpu,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_htab",
    .iter_seq_info = &htab_iter_seq_info,
};

// There is no map_update_elem here: values enter through fd_hash_update, which must first turn a
// descriptor into a reference. The presence of map_fd_put_ptr is what makes the shared update and
// delete paths drop inner maps.
const struct bpf_map_kind_ops htab_of_maps_map_ops = {
    .map_alloc_check = htab_of_map_alloc_check,
    .map_alloc = htab_of_map_alloc,
    .map_free = htab_of_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_of_map_lookup_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_fd_get_ptr = bpf_map_fd_get_map,
    .map_fd_put_ptr = bpf_map_fd_put_map,
    .map_fd_sys_lookup_elem = bpf_map_fd_map_id,
    .map_check_btf = bpf_map_no_btf,
    .map_btf_name = "bpf_htab",
};
