// Cgroup storage maps (kinds 19, shared, and 21, per-processor): one value
// per attachment of a program to a control group, keyed by the group's id
// (and the attach type for 12-byte keys).  Storages are made and removed by
// attach and detach; user space reads, updates and walks them by key.
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/btf.h"
#include "nolvo/bug.h"
#include "nolvo/cgroup.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

inline constexpr u32 MAP_CGROUP_STORAGE = 19;

// Packed because the structure would otherwise be padded to 16 bytes and no longer match the
// 12-byte keys of user space.
struct cgroup_storage_key {
  u64 cgroup_id;
  u32 attach_type;
} __attribute__((packed));
static_assert(sizeof(cgroup_storage_key) == 12, "user ABI key");

// A shared value: the deferred-free header, then the value bytes.
struct cgroup_storage_buf {
  // With a header of its own, a replaced buffer can be freed after a grace period while its
  // storage lives on.
  struct rcu_entry rcu;
  alignas(8) u8 data[];
};

// A storage belongs to a map and to a control group at once: node and list_map tie it to the map,
// list_cg to the group. Linking and unlinking change all three together under the map's lock.
struct bpf_cgroup_storage {
  // Both members share one address, so a null check or a kfree through buf serves either kind.
  union {
    struct cgroup_storage_buf *buf;  // kind 19
    void *percpu;                    // kind 21: one processor's area
  };
  struct bpf_cgroup_storage_map *map;
  struct cgroup_storage_key key;
  struct list_head list_map;
  struct list_head list_cg;
  struct rb_tree_node node;
  // False until linked, and also when the tree refused the key as a duplicate; unlinking checks it
  // before erasing the node.
  bool in_tree;
  struct rcu_entry rcu;
};

// The generic map is embedded so that smap_of can get back to this structure. The lock covers both
// indexes: the tree serves lookups by key and the list gives the order for walking the keys.
struct bpf_cgroup_storage_map {
  struct bpf_map map;
  spinlock_t lock;
  struct rb_tree_root root;
  struct list_head list;
};

namespace {

struct bpf_cgroup_storage_map *smap_of(struct bpf_map *map) {
  return container_of(map, struct bpf_cgroup_storage_map, map);
}
// Rounds up to a multiple of 8: 12 becomes 16, and 16 stays 16.
u32 round8(u32 n) { return (n + 7) & ~7u; }
bool percpu_kind(const struct bpf_map *map) { return map->map_type == MAP_PERCPU_CGROUP_STORAGE; }

// Orders by group id and then by attach type. With 8-byte keys the type is ignored, so storages of
// one group under two attach types compare equal.
int key_cmp(const struct bpf_map *map, const cgroup_storage_key *a, const cgroup_storage_key *b) {
  if (a->cgroup_id != b->cgroup_id) return a->cgroup_id < b->cgroup_id ? -1 : 1;
  if (map->key_size == sizeof(u64)) return 0;
  if (a->attach_type != b->attach_type) return a->attach_type < b->attach_type ? -1 : 1;
  return 0;
}

// Copies 8 or 12 bytes, as the map's key size says; for the short form attach_type stays 0.
cgroup_storage_key user_key(const struct bpf_map *map, const void *key) {
  cgroup_storage_key k = {};
  memcpy(&k, key, map->key_size);
  return k;
}

// The caller must hold the map's lock, since a concurrent insertion or removal rebalances the
// tree.
struct bpf_cgroup_storage *tree_find(struct bpf_cgroup_storage_map *smap, const cgroup_storage_key *key) {
  struct rb_tree_node *n = smap->root.node;
  while (n) {
    struct bpf_cgroup_storage *s = container_of(n, struct bpf_cgroup_storage, node);
    int c = key_cmp(&smap->map, key, &s->key);
    if (c < 0)
      n = n->left;
    else if (c > 0)
      n = n->right;
    else
      return s;
  }
  return nullptr;
}

// The result is used after the lock is dropped. It stays valid only because cgroup_storage_free
// waits for a grace period, so callers must be in an RCU read section or otherwise keep the
// storage from being removed.
struct bpf_cgroup_storage *lookup(struct bpf_map *map, const cgroup_storage_key *key, bool locked) {
  struct bpf_cgroup_storage_map *smap = smap_of(map);
  if (!locked) spin_lock_bh(&smap->lock);
  struct bpf_cgroup_storage *s = tree_find(smap, key);
  if (!locked) spin_unlock_bh(&smap->lock);
  return s;
}

// link follows the child pointer that will be overwritten and parent the node containing it. An
// equal key returns false with the tree unchanged.
bool tree_insert(struct bpf_cgroup_storage_map *smap, struct bpf_cgroup_storage *storage) {
  struct rb_tree_node **link = &smap->root.node, *parent = nullptr;
  while (*link) {
    struct bpf_cgroup_storage *s = container_of(*link, struct bpf_cgroup_storage, node);
    int c = key_cmp(&smap->map, &storage->key, &s->key);
    parent = *link;
    if (c < 0)
      link = &(*link)->left;
    else if (c > 0)
      link = &(*link)->right;
    else
      return false;
  }
  rb_link_node(&storage->node, parent, link);
  rb_insert_color(&storage->node, &smap->root);
  return true;
}

// Pages charged for one storage: a 4096-byte value costs one page in the per-processor kind, but
// 4096 + 64 rounds up to two in the shared kind. Allocation and free both use this, so the charge
// taken and the charge given back match.
u32 storage_pages(const struct bpf_map *map) {
  u32 bytes = percpu_kind(map) ? map->value_size : map->value_size + 64;
  return (bytes + 4095) / 4096;
}

// ---- the kind's slots --------------------------------------------------------------------------

int storage_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (c.key_size != sizeof(u64) && c.key_size != sizeof(cgroup_storage_key)) return -EINVAL;
  if (!c.value_size) return -EINVAL;
  if (c.value_size > 4096) return -E2BIG;
  // Read-only and write-only for programs exclude each other.
  if ((c.map_flags & ~(MAP_F_NUMA_NODE | MAP_F_USER_ACCESS | MAP_F_PROG_READ_ONLY | MAP_F_PROG_WRITE_ONLY)) ||
      ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)))
    return -EINVAL;
  // The number of entries follows from the attachments, so a limit given by the user is refused.
  if (c.max_entries) return -EINVAL;
  return 0;
}

// The map starts out empty; the memory of its values is charged later, as cgroup_storage_alloc
// makes each storage.
struct bpf_map *storage_map_alloc(union bpf_call_attr *attr) {
  int err = storage_alloc_check(attr);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  struct bpf_map_charge charge = {};
  // The charge is taken before the allocation and is then either ended or moved into the map, so
  // neither outcome leaves it hanging.
  err = bpf_map_charge_start(&charge, 256);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *smap = (struct bpf_cgroup_storage_map *)kzalloc(sizeof(struct bpf_cgroup_storage_map), GFP_USER | __GFP_NOWARN);
  if (!smap) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&smap->map, attr);
  bpf_map_charge_transfer(&smap->map.charge, &charge);
  spin_lock_init(&smap->lock);
  smap->root.node = nullptr;
  INIT_LIST_HEAD(&smap->list);
  return &smap->map;
}

void storage_map_free(struct bpf_map *map) {
  struct bpf_cgroup_storage_map *smap = smap_of(map);
  // Unlinking also edits the lists of the control groups, which can hold storages of other maps,
  // so this map's own lock does not suffice for them.
  mutex_lock(&cgroup_tree_lock);
  struct bpf_cgroup_storage *s, *tmp;
  list_for_each_entry_safe(s, tmp, &smap->list, list_map) {
    // Unlinking comes first so that no new lookup can find a storage whose free is already queued.
    cgroup_storage_unlink(s);
    cgroup_storage_free(s);
  }
  mutex_unlock(&cgroup_tree_lock);
  WARN_ON(!RB_EMPTY_ROOT(&smap->root));
  WARN_ON(!list_empty(&smap->list));
  // The map can go at once although frees of its storages may still be pending, because
  // storage_free_rcu touches only the storage and its buffer.
  kfree(smap);
}

void *storage_lookup_elem(struct bpf_map *map, void *key) {
  cgroup_storage_key k = user_key(map, key);
  struct bpf_cgroup_storage *s = lookup(map, &k, false);
  if (!s) return nullptr;
  if (percpu_kind(map)) return s->percpu;
  return READ_ONCE(s->buf)->data;
}

void buf_free_rcu(struct rcu_entry *rcu) { kfree(container_of(rcu, struct cgroup_storage_buf, rcu)); }

// Replaces a shared value by swapping in a complete new buffer, so an RCU reader keeps either the
// old bytes or the new ones. It creates no storages: a key without an attachment gives -ENOENT
// even without UPDATE_EXIST.
int storage_update_elem(struct bpf_map *map, void *key, void *value, u64 flags) {
  // The upper half is tested separately because the mask below works on 32 bits.
  if ((flags >> 32) || ((u32)flags & ~(u32)(UPDATE_EXIST | UPDATE_LOCK))) return -EINVAL;
  if (percpu_kind(map)) return percpu_cgroup_storage_update_all(map, key, value, flags);
  cgroup_storage_key k = user_key(map, key);
  if ((flags & UPDATE_LOCK) && map->spin_lock_off < 0) return -EINVAL;
  struct bpf_cgroup_storage *s = lookup(map, &k, false);
  if (!s) return -ENOENT;
  // A locked update writes into the existing buffer under the lock inside the value, so no buffer
  // is swapped.
  if (flags & UPDATE_LOCK) {
    bpf_map_value_copy_locked(map, READ_ONCE(s->buf)->data, value, false);
    return 0;
  }
  auto *nb = (struct cgroup_storage_buf *)kmalloc(sizeof(struct cgroup_storage_buf) + round8(map->value_size),
                                                  GFP_ATOMIC | __GFP_NOWARN);
  if (!nb) return -ENOMEM;
  memcpy(nb->data, value, map->value_size);
  // The lock bytes that came from user space are cleared, so the new value starts out unlocked.
  if (map->spin_lock_off >= 0) memset(nb->data + map->spin_lock_off, 0, 4);
  // The exchange gives each of several concurrent updaters a different old buffer, so none is
  // freed twice. The free is deferred for readers that still hold the old pointer.
  struct cgroup_storage_buf *old = xchg(&s->buf, nb);
  call_rcu(&old->rcu, buf_free_rcu);
  return 0;
}

// A storage goes away only with its attachment or its map, so deleting by key is refused.
int storage_delete_elem(struct bpf_map *, void *) { return -EINVAL; }

// Walks in list order, which is newest first as linking adds at the head. A null key starts the
// walk; the last key and an unknown key both give -ENOENT, so a key removed meanwhile ends the
// walk instead of restarting it.
int storage_get_next_key(struct bpf_map *map, void *key, void *next_key) {
  struct bpf_cgroup_storage_map *smap = smap_of(map);
  int err = -ENOENT;
  spin_lock_bh(&smap->lock);
  struct bpf_cgroup_storage *s = nullptr;
  if (!list_empty(&smap->list)) {
    if (key) {
      cgroup_storage_key k = user_key(map, key);
      // The lock is already held here, so the tree is searched directly; lookup with locked false
      // would try to take it again.
      struct bpf_cgroup_storage *cur = tree_find(smap, &k);
      if (cur && !list_is_last(&cur->list_map, &smap->list))
        s = list_next_entry(cur, list_map);
    } else {
      s = list_first_entry(&smap->list, struct bpf_cgroup_storage, list_map);
    }
  }
  if (s) {
    memcpy(next_key, &s->key, map->key_size);
    err = 0;
  }
  spin_unlock_bh(&smap->lock);
  return err;
}

void storage_seq_show_elem(struct bpf_map *map, void *key, struct seq_file *m) {
  cgroup_storage_key k = user_key(map, key);
  // Keeps the storage and its buffer alive while they are printed, as lookup drops the map's lock
  // before returning.
  rcu_read_lock();
  struct bpf_cgroup_storage *s = lookup(map, &k, false);
  if (s && map->btf) {
    btf_show_value(map->btf, map->key_btf_id, key, m);
    if (percpu_kind(map)) {
      seq_printf(m, ": {\n");
      seq_printf(m, "\tcpu%d: ", 0);
      btf_show_value(map->btf, map->value_btf_id, s->percpu, m);
      seq_printf(m, "\n}\n");
    } else {
      seq_printf(m, ": ");
      btf_show_value(map->btf, map->value_btf_id, READ_ONCE(s->buf)->data, m);
      seq_printf(m, "\n");
    }
  }
  rcu_read_unlock();
}

// A missing type counts as a mismatch, so callers can pass a failed type lookup straight in.
bool int_of_bits(const btf_type *t, u32 bits) {
  if (!t || btf_kind(t) != BTF_KIND_INT) return false;
  u32 v = btf_int_data(t);
  return btf_int_bits(v) == bits && btf_int_offset(v) == 0;
}

int storage_check_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type_v, const void *) {
  const btf_type *key_type = (const btf_type *)key_type_v;
  // The long key must be described as a structure with a 64-bit integer at bit 0 and a 32-bit
  // integer at bit 64, which is the layout of cgroup_storage_key. The short key must be a plain
  // 64-bit integer.
  if (map->key_size == sizeof(cgroup_storage_key)) {
    if (!key_type || btf_kind(key_type) != BTF_KIND_STRUCT || btf_info_vlen(key_type->info) != 2) return -EINVAL;
    const btf_member *m = btf_members(key_type);
    if (btf_member_bit_offset(key_type, &m[0]) != 0 || !int_of_bits(btf_type_at(btf, m[0].type), 64)) return -EINVAL;
    if (btf_member_bit_offset(key_type, &m[1]) != 64 || !int_of_bits(btf_type_at(btf, m[1].type), 32)) return -EINVAL;
    return 0;
  }
  return int_of_bits(key_type, 64) ? 0 : -EINVAL;
}

}  // namespace

const struct bpf_map_kind_ops cgroup_storage_map_ops = {
    .map_alloc_check = storage_alloc_check,
    .map_alloc = storage_map_alloc,
    .map_free = storage_map_free,
    .map_get_next_key = storage_get_next_key,
    .map_lookup_elem = storage_lookup_elem,
    .map_update_elem = storage_update_elem,
    .map_delete_elem = storage_delete_elem,
    .map_seq_show_elem = storage_seq_show_elem,
    .map_check_btf = storage_check_btf,
    .map_btf_name = "bpf_cgroup_storage_map",
};

// ---- storages ----------------------------------------------------------------------------------

enum cgroup_storage_kind cgroup_storage_kind_of(const struct bpf_map *map) {
  return percpu_kind(map) ? CGROUP_STORAGE_PERCPU : CGROUP_STORAGE_SHARED;
}

// Naming the same map again is accepted, but a second map of the same kind gives -EBUSY. Running
// programs depend on this, as their storage is looked up by kind alone.
int cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map) {
  enum cgroup_storage_kind kind = cgroup_storage_kind_of(map);
  if (aux->cgroup_storage[kind] && aux->cgroup_storage[kind] != map) return -EBUSY;
  aux->cgroup_storage[kind] = map;
  return 0;
}

// Null means that the program uses no map of this kind, while failures come back as error
// pointers, so callers must tell the two apart. The zeroed storage is not visible to lookups until
// cgroup_storage_link.
struct bpf_cgroup_storage *cgroup_storage_alloc(struct bpf_prog *prog, enum cgroup_storage_kind kind) {
  struct bpf_map *map = prog->aux->cgroup_storage[kind];
  if (!map) return nullptr;
  u32 pages = storage_pages(map);
  // The charge comes first; each later failure goes through enomem, which gives it back.
  if (bpf_map_charge_more(map, pages)) return (struct bpf_cgroup_storage *)ERR_PTR(-EPERM);
  auto *s = (struct bpf_cgroup_storage *)kzalloc(sizeof(struct bpf_cgroup_storage), GFP_USER | __GFP_NOWARN);
  if (!s) goto enomem;
  if (kind == CGROUP_STORAGE_SHARED)
    s->buf = (struct cgroup_storage_buf *)kzalloc(sizeof(struct cgroup_storage_buf) + round8(map->value_size),
                                                  GFP_USER | __GFP_NOWARN);
  else
    s->percpu = kzalloc(round8(map->value_size), GFP_USER | __GFP_NOWARN);
  // Tests the allocation of either kind, since buf and percpu share their address.
  if (!s->buf) {
    kfree(s);
    goto enomem;
  }
  s->map = smap_of(map);
  // With empty list heads and in_tree still false, cgroup_storage_unlink also works on a storage
  // that was never linked.
  INIT_LIST_HEAD(&s->list_map);
  INIT_LIST_HEAD(&s->list_cg);
  RB_CLEAR_NODE(&s->node);
  return s;
enomem:
  bpf_map_charge_less(map, pages);
  return (struct bpf_cgroup_storage *)ERR_PTR(-ENOMEM);
}

namespace {

void storage_free_rcu(struct rcu_entry *rcu) {
  struct bpf_cgroup_storage *s = container_of(rcu, struct bpf_cgroup_storage, rcu);
  kfree(s->buf);  // either kind: one allocation
  kfree(s);
}

}  // namespace

void cgroup_storage_free(struct bpf_cgroup_storage *storage) {
  if (!storage) return;
  // The charge is given back now and not in the callback, because storage_map_free frees the map
  // without waiting for the callbacks.
  bpf_map_charge_less(&storage->map->map, storage_pages(&storage->map->map));
  call_rcu(&storage->rcu, storage_free_rcu);
}

// Sets the key and makes the storage visible in the map and the group. The key must be complete
// before the insertion, which sorts by it.
void cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgrp, u32 type) {
  struct bpf_cgroup_storage_map *smap = storage->map;
  storage->key.cgroup_id = cgroup_id(cgrp);
  storage->key.attach_type = type;
  spin_lock_bh(&smap->lock);
  // A duplicate key keeps the storage out of the tree but not off the lists, so that it can still
  // be released with its map or group.
  storage->in_tree = tree_insert(smap, storage);
  WARN_ON_ONCE(!storage->in_tree);
  list_add(&storage->list_map, &smap->list);
  list_add(&storage->list_cg, &cgrp->bpf.storages);
  spin_unlock_bh(&smap->lock);
}

// A second call does nothing: in_tree is false by then, and the reinitialised list entries can be
// deleted again.
void cgroup_storage_unlink(struct bpf_cgroup_storage *storage) {
  if (!storage) return;
  struct bpf_cgroup_storage_map *smap = storage->map;
  spin_lock_bh(&smap->lock);
  // Erasing a node that was never inserted would corrupt the tree.
  if (storage->in_tree) rb_erase(&storage->node, &smap->root);
  storage->in_tree = false;
  list_del_init(&storage->list_map);
  list_del_init(&storage->list_cg);
  spin_unlock_bh(&smap->lock);
}

struct bpf_cgroup_storage *cgroup_storage_lookup_for(struct bpf_map *map, u64 cgroup_id, u32 type) {
  cgroup_storage_key k = {cgroup_id, type};
  return lookup(map, &k, false);
}

// Null is passed through, which covers a task without a slot and a program without a storage of
// the kind.
void *cgroup_storage_value(struct bpf_cgroup_storage *storage) {
  if (!storage) return nullptr;
  if (percpu_kind(&storage->map->map)) return storage->percpu;
  return READ_ONCE(storage->buf)->data;
}

void cgroup_storages_release(struct list_head *storages) {
  struct bpf_cgroup_storage *s, *tmp;
  // The safe form of the loop is needed because unlinking removes the visited entry from this very
  // list.
  list_for_each_entry_safe(s, tmp, storages, list_cg) {
    cgroup_storage_unlink(s);
    cgroup_storage_free(s);
  }
}

// Copies the size rounded up to 8, so the buffer must have room for that: a 12-byte value fills 16
// bytes.
int percpu_cgroup_storage_copy_all(struct bpf_map *map, void *key, void *value) {
  cgroup_storage_key k = user_key(map, key);
  // The read section must begin before the lookup, so that the storage cannot be freed between
  // finding and copying it.
  rcu_read_lock();
  struct bpf_cgroup_storage *s = lookup(map, &k, false);
  if (!s) {
    rcu_read_unlock();
    return -ENOENT;
  }
  memcpy(value, s->percpu, round8(map->value_size));
  rcu_read_unlock();
  return 0;
}

int percpu_cgroup_storage_update_all(struct bpf_map *map, void *key, void *value, u64 flags) {
  // The whole of flags is compared, so UPDATE_LOCK is refused for per-processor values although
  // storage_update_elem lets it through.
  if (flags != UPDATE_ANY && flags != UPDATE_EXIST) return -EINVAL;
  cgroup_storage_key k = user_key(map, key);
  rcu_read_lock();
  struct bpf_cgroup_storage *s = lookup(map, &k, false);
  if (!s) {
    rcu_read_unlock();
    return -ENOENT;
  }
  // The bytes are overwritten in place, unlike the shared kind, and value must supply the
  // rounded-up size.
  memcpy(s->percpu, value, round8(map->value_size));
  rcu_read_unlock();
  return 0;
}
