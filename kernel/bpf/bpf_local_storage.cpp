// The per-object local storage engine: storage maps of two buckets, the
// owner's record of elements with its 16-slot cache, and the update,
// lookup and unlink rules every owner class shares.  Owner lists and map
// buckets change under their own locks (owner first, then bucket); readers
// walk under RCU; unlinked elements and emptied owner records are freed
// after a grace period.
#include "nolvo/bpf_local_storage.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/btf.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Attaches map values to kernel objects, with an element linked both into its owner's list and
// into a bucket of its map. Lookups go from the owner through a cache slot or the list; freeing a
// map goes through the buckets. An update creates the owner's record with its first element,
// overwrites a value in place under the value's lock, or swaps in a new element. Memory is charged
// to the owner through the map's operations, and removing the last element also retires the
// owner's record. Removal takes an element off its map before its owner, since the owner step
// hands it over to be freed.
constexpr u32 STORAGE_VALUE_MAX = 65407;
constexpr u32 STORAGE_BUCKETS = 2, STORAGE_BUCKET_LOG = 1;
constexpr gfp_t ELEM_GFP = GFP_ATOMIC | __GFP_NOWARN;

// Holds a lock with bottom halves off for a scope.
struct bh_guard {
  spinlock_t *lock;
  explicit bh_guard(spinlock_t *l) : lock(l) { spin_lock_bh(lock); }
  ~bh_guard() { spin_unlock_bh(lock); }
};

struct bpf_local_storage_map_bucket *select_bucket(struct bpf_local_storage_map *smap,
                                                   struct bpf_local_storage_elem *elem) {
  // Multiplicative hash of the element's address, keeping the top bucket_log bits. With bucket_log
  // 1 the shift is 31 and the result is 0 or 1; a bucket_log of 0 would shift by the full width,
  // which is undefined.
  u32 hash = (u32)((u32)(unsigned long)elem * 0x61C88647u) >> (32 - smap->bucket_log);
  return &smap->buckets[hash];
}

int charge(struct bpf_local_storage_map *smap, void *owner, u32 size) {
  return smap->map.ops->map_storage_charge(&smap->map, owner, size);
}
void uncharge(struct bpf_local_storage_map *smap, void *owner, u32 size) {
  smap->map.ops->map_storage_uncharge(&smap->map, owner, size);
}
struct bpf_local_storage **owner_storage(struct bpf_local_storage_map *smap, void *owner) {
  return (struct bpf_local_storage **)smap->map.ops->map_owner_storage(owner);
}

// Relies on removal with list_del_init, which leaves the node pointing at itself and so reading as
// empty.
bool elem_linked(const struct bpf_local_storage_elem *e) { return !list_empty(&e->owner_node); }

void copy_value(struct bpf_local_storage_map *smap, void *dst, void *src, bool locked) {
  if (locked) bpf_map_value_copy_locked(&smap->map, dst, src, false);
  else memcpy(dst, src, smap->map.value_size);
}

void storage_free_rcu(struct rcu_entry *rcu) {
  kfree((u8 *)rcu - __builtin_offsetof(bpf_local_storage, rcu));
}

}  // namespace

int bpf_obj_storage_map_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  // MAP_F_NO_PREALLOC is required and MAP_F_CLONE is the one other flag allowed. max_entries must
  // be 0 because the number of elements follows the owners, not a fixed table.
  if ((c.map_flags & ~MAP_F_CLONE) != MAP_F_NO_PREALLOC || c.max_entries || c.key_size != 4 || !c.value_size ||
      !c.btf_fd || !c.key_type_id || !c.value_type_id)
    return -EINVAL;
  // elem_size is a u16: a value of 65407 bytes leaves 128 for the element header before the sum
  // passes 65535.
  if (c.value_size > STORAGE_VALUE_MAX) return -E2BIG;
  if (!bpf_capable()) return -EPERM;
  return 0;
}

struct bpf_local_storage_map *bpf_obj_storage_map_alloc(union bpf_call_attr *attr) {
  struct bpf_map_charge ch = {};
  int err = bpf_map_charge_start(&ch, STORAGE_BUCKETS * 4 + 256);
  if (err) return (struct bpf_local_storage_map *)ERR_PTR(err);
  auto *smap = (struct bpf_local_storage_map *)kzalloc(sizeof(bpf_local_storage_map), GFP_USER | __GFP_NOWARN);
  if (smap)
    smap->buckets = (struct bpf_local_storage_map_bucket *)kzalloc(
        sizeof(bpf_local_storage_map_bucket) * STORAGE_BUCKETS, GFP_USER | __GFP_NOWARN);
  // Handles both failures: if the map itself is missing, kfree gets a null pointer, which it
  // ignores.
  if (!smap || !smap->buckets) {
    kfree(smap);
    bpf_map_charge_end(&ch);
    return (struct bpf_local_storage_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&smap->map, attr);
  bpf_map_charge_transfer(&smap->map.charge, &ch);
  smap->bucket_log = STORAGE_BUCKET_LOG;
  for (u32 i = 0; i < STORAGE_BUCKETS; i++) {
    INIT_LIST_HEAD(&smap->buckets[i].list);
    spin_lock_init(&smap->buckets[i].lock);
  }
  smap->elem_size = (u16)(sizeof(bpf_local_storage_elem) + attr->create.value_size);
  return smap;
}

int bpf_obj_storage_map_check_btf(const struct bpf_map *, const struct btf *, const void *key_type, const void *) {
  const btf_type *t = (const btf_type *)key_type;
  if (!t || btf_kind(t) != BTF_KIND_INT) return -EINVAL;
  u32 info = btf_int_data(t);
  // The key must be a plain 32-bit integer that starts at bit 0, matching the key_size of 4
  // demanded at creation.
  return btf_int_bits(info) == 32 && !btf_int_offset(info) ? 0 : -EINVAL;
}

void bpf_obj_storage_map_free(struct bpf_local_storage_map *smap) {
  // Lets readers that may still be adding elements to this map finish before the buckets are
  // emptied.
  synchronize_rcu();
  for (u32 i = 0; i < STORAGE_BUCKETS; i++) {
    struct bpf_local_storage_map_bucket *b = &smap->buckets[i];
    for (;;) {
      struct bpf_local_storage_elem *e = nullptr;
      {
        // The bucket lock covers just the look at the first entry. It has to be released before
        // the unlink, which takes the same lock again and then the owner's lock; holding it would
        // deadlock and reverse the lock order.
        bh_guard g(&b->lock);
        if (!list_empty(&b->list)) e = list_first_entry(&b->list, struct bpf_local_storage_elem, map_node);
      }
      if (!e) break;
      bpf_obj_storage_elem_unlink(e);
      // A map can have a great many elements, so the CPU is offered to others between them.
      _cond_resched();
    }
  }
  // Readers may still reach smap through an element's sdata.smap, so the map and its buckets
  // outlive one more grace period.
  synchronize_rcu();
  kfree(smap->buckets);
  kfree(smap);
}

// Picks the least used cache slot, taking the first unused one at once. With more maps than slots,
// several share one: if every count is 1 except slot 3 at 0, slot 3 is chosen; if all are equal,
// slot 0.
u16 bpf_obj_storage_cache_idx_get(struct bpf_local_storage_cache *cache) {
  spin_guard g(&cache->lock);
  u16 best = 0;
  for (u16 i = 0; i < BPF_STORAGE_CACHE_SIZE; i++) {
    if (!cache->idx_usage_counts[i]) {
      best = i;
      break;
    }
    if (cache->idx_usage_counts[i] < cache->idx_usage_counts[best]) best = i;
  }
  cache->idx_usage_counts[best]++;
  return best;
}

void bpf_obj_storage_cache_idx_put(struct bpf_local_storage_cache *cache, u16 idx) {
  spin_guard g(&cache->lock);
  cache->idx_usage_counts[idx]--;
}

// Returns the owner's value for smap, or null. The cache slot is tried first and the list walked
// on a miss. cache_it must be false when the caller already holds storage->lock, as the locked
// part of bpf_obj_storage_set does, because caching takes that lock.
struct bpf_local_storage_data *bpf_obj_storage_find(struct bpf_local_storage *storage,
                                                    struct bpf_local_storage_map *smap, bool cache_it) {
  struct bpf_local_storage_data *sdata = rcu_dereference(storage->cache[smap->cache_idx]);
  // Several maps can share a cache slot, so a filled slot counts as a hit only if it belongs to
  // this map.
  if (sdata && rcu_dereference(sdata->smap) == smap) return sdata;
  sdata = nullptr;
  struct bpf_local_storage_elem *e;
  list_for_each_entry(e, &storage->list, owner_node) {
    if (rcu_dereference(e->sdata.smap) == smap) {
      sdata = &e->sdata;
      break;
    }
  }
  if (sdata && cache_it) {
    bh_guard g(&storage->lock);
    // The element may have been unlinked since the walk. Caching it then would leave a pointer to
    // memory about to be freed, because the unlink has already cleared the slot.
    if (elem_linked(e)) rcu_assign_pointer(storage->cache[smap->cache_idx], sdata);
  }
  return sdata;
}

// Returns an element on neither list, or null if the charge or the allocation fails; a charge
// already taken is given back. Without a value the data stays zeroed. It can run under a spinlock,
// hence the atomic allocation flags.
struct bpf_local_storage_elem *bpf_obj_storage_elem_alloc(struct bpf_local_storage_map *smap, void *owner,
                                                          void *value, bool charge_it) {
  if (charge_it && charge(smap, owner, smap->elem_size)) return nullptr;
  auto *e = (struct bpf_local_storage_elem *)kzalloc(smap->elem_size, ELEM_GFP);
  if (!e) {
    if (charge_it) uncharge(smap, owner, smap->elem_size);
    return nullptr;
  }
  INIT_LIST_HEAD(&e->map_node);
  INIT_LIST_HEAD(&e->owner_node);
  if (value) memcpy(e->sdata.data, value, smap->map.value_size);
  return e;
}

// Takes no lock itself: the caller either holds storage->lock or works on a record that isn't
// published yet.
void bpf_obj_storage_elem_link_owner(struct bpf_local_storage *storage, struct bpf_local_storage_elem *e) {
  rcu_assign_pointer(e->local_storage, storage);
  list_add(&e->owner_node, &storage->list);
}

void bpf_obj_storage_elem_link_map(struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *e) {
  struct bpf_local_storage_map_bucket *b = select_bucket(smap, e);
  bh_guard g(&b->lock);
  rcu_assign_pointer(e->sdata.smap, smap);
  list_add(&e->map_node, &b->list);
  e->map_linked = true;
}

void bpf_obj_storage_elem_unlink_map(struct bpf_local_storage_elem *e) {
  struct bpf_local_storage_map *smap = rcu_dereference(e->sdata.smap);
  if (!smap) return;
  struct bpf_local_storage_map_bucket *b = select_bucket(smap, e);
  bh_guard g(&b->lock);
  // Checked again under the lock, so a second unlink of the same element does nothing.
  if (e->map_linked) {
    list_del_init(&e->map_node);
    e->map_linked = false;
  }
}

// Removes e from its owner with storage->lock held and queues it for freeing. Returns true if it
// was the last element; the caller must then free the record, but after releasing the lock, which
// lives inside it. uncharge_it is false when a replacement inherits the charge.
bool bpf_obj_storage_elem_unlink_owner_locked(struct bpf_local_storage *storage, struct bpf_local_storage_elem *e,
                                              bool uncharge_it) {
  struct bpf_local_storage_map *smap = rcu_dereference(e->sdata.smap);
  void *owner = storage->owner;
  if (uncharge_it) uncharge(smap, owner, smap->elem_size);
  // Both neighbours of the list head being e means that e is alone on the list.
  bool empty = storage->list.next == &e->owner_node && storage->list.prev == &e->owner_node;
  if (empty) {
    // Uncharging needs the owner, so it comes before the record lets go of it. Clearing the
    // owner's pointer makes later updates start a new record.
    uncharge(smap, owner, sizeof(bpf_local_storage));
    storage->owner = nullptr;
    rcu_assign_pointer(*owner_storage(smap, owner), (struct bpf_local_storage *)nullptr);
  }
  list_del_init(&e->owner_node);
  // The slot may hold another map's element, so it is cleared only if it points at this one.
  if (rcu_dereference(storage->cache[smap->cache_idx]) == &e->sdata)
    rcu_assign_pointer(storage->cache[smap->cache_idx], (struct bpf_local_storage_data *)nullptr);
  kfree_rcu(e, rcu);
  return empty;
}

void bpf_obj_storage_elem_unlink_owner(struct bpf_local_storage_elem *e) {
  struct bpf_local_storage *storage = rcu_dereference(e->local_storage);
  if (!storage) return;
  bool free_storage = false;
  {
    bh_guard g(&storage->lock);
    // Two paths can race to remove the same element, one from the map and one from the owner;
    // whoever comes second finds it unlinked and leaves charges and memory alone.
    if (elem_linked(e)) free_storage = bpf_obj_storage_elem_unlink_owner_locked(storage, e, true);
  }
  if (free_storage) call_rcu(&storage->rcu, storage_free_rcu);
}

// The map step comes first because the owner step queues the element for freeing, and a bucket
// must not keep a pointer to it.
void bpf_obj_storage_elem_unlink(struct bpf_local_storage_elem *e) {
  bpf_obj_storage_elem_unlink_map(e);
  bpf_obj_storage_elem_unlink_owner(e);
}

// Builds the owner's record with its first element already linked and publishes it with one
// compare-and-exchange, so readers can't see an empty new record. On failure the caller still owns
// first and its charge.
int bpf_obj_storage_alloc(void *owner, struct bpf_local_storage_map *smap, struct bpf_local_storage_elem *first) {
  int err = charge(smap, owner, sizeof(bpf_local_storage));
  if (err) return err;
  auto *storage = (struct bpf_local_storage *)kzalloc(sizeof(bpf_local_storage), ELEM_GFP);
  if (!storage) {
    uncharge(smap, owner, sizeof(bpf_local_storage));
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&storage->list);
  spin_lock_init(&storage->lock);
  storage->owner = owner;
  bpf_obj_storage_elem_link_owner(storage, first);
  bpf_obj_storage_elem_link_map(smap, first);
  struct bpf_local_storage *expected = nullptr;
  if (!__atomic_compare_exchange_n(owner_storage(smap, owner), &expected, storage, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    // Another first update got there: this record never became visible.
    bpf_obj_storage_elem_unlink_map(first);
    // Takes first off the losing record before that record is freed; bpf_obj_storage_set then
    // frees first and returns its charge.
    list_del_init(&first->owner_node);
    kfree(storage);
    uncharge(smap, owner, sizeof(bpf_local_storage));
    return -EAGAIN;
  }
  return 0;
}

struct bpf_local_storage_data *bpf_obj_storage_set(void *owner, struct bpf_local_storage_map *smap, void *value,
                                                   u64 flags) {
  u64 base = flags & ~(u64)UPDATE_LOCK;
  // spin_lock_off below 0 means the value has no lock in it, so a locked update is refused.
  if (base > UPDATE_EXIST || ((flags & UPDATE_LOCK) && smap->map.spin_lock_off < 0))
    return (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);
  bool lock = flags & UPDATE_LOCK;
  struct bpf_local_storage *storage = rcu_dereference(*owner_storage(smap, owner));
  if (!storage || list_empty(&storage->list)) {
    if (base == UPDATE_EXIST) return (struct bpf_local_storage_data *)ERR_PTR(-ENOENT);
    struct bpf_local_storage_elem *e = bpf_obj_storage_elem_alloc(smap, owner, value, true);
    if (!e) return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);
    int err = bpf_obj_storage_alloc(owner, smap, e);
    if (err) {
      kfree(e);
      uncharge(smap, owner, smap->elem_size);
      return (struct bpf_local_storage_data *)ERR_PTR(err);
    }
    return &e->sdata;
  }
  // Tries to overwrite the value in place without storage->lock. UPDATE_NOEXIST can't gain from
  // this, as an existing element would be an error for it.
  if (lock && base != UPDATE_NOEXIST) {
    struct bpf_local_storage_data *old = bpf_obj_storage_find(storage, smap, false);
    if (!old && base == UPDATE_EXIST) return (struct bpf_local_storage_data *)ERR_PTR(-ENOENT);
    if (old && elem_linked(bpf_obj_storage_elem_of(old))) {
      copy_value(smap, old->data, value, true);
      return old;
    }
  }
  struct bpf_local_storage_elem *old_e = nullptr, *e;
  {
    bh_guard g(&storage->lock);
    // The last element went away between the check above and taking the lock, so this record is
    // being retired and the caller has to try again.
    if (list_empty(&storage->list)) return (struct bpf_local_storage_data *)ERR_PTR(-EAGAIN);
    struct bpf_local_storage_data *old = bpf_obj_storage_find(storage, smap, false);
    if (old && base == UPDATE_NOEXIST) return (struct bpf_local_storage_data *)ERR_PTR(-EEXIST);
    if (!old && base == UPDATE_EXIST) return (struct bpf_local_storage_data *)ERR_PTR(-ENOENT);
    if (old && lock) {
      copy_value(smap, old->data, value, true);
      return old;
    }
    if (old) old_e = bpf_obj_storage_elem_of(old);
    // A replacement takes over the old element's charge.
    e = bpf_obj_storage_elem_alloc(smap, owner, value, !old_e);
    if (!e) return (struct bpf_local_storage_data *)ERR_PTR(-ENOMEM);
    // The new element goes on both lists before the old one leaves. The owner's list therefore
    // doesn't become empty, the record isn't retired, and the result of the unlink below can be
    // ignored. Added at the front, the new element is also the first one a list walk finds.
    bpf_obj_storage_elem_link_map(smap, e);
    bpf_obj_storage_elem_link_owner(storage, e);
    if (old_e) {
      bpf_obj_storage_elem_unlink_map(old_e);
      // No uncharge here, to match the new element having been allocated without a charge.
      bpf_obj_storage_elem_unlink_owner_locked(storage, old_e, false);
    }
  }
  return &e->sdata;
}
