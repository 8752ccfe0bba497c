// Device maps for XDP redirection: the device map (a slot array) and the
// device hash map (keys of the user's choosing), each entry holding a
// device and optionally an XDP program run on every frame before it is
// queued for the device.  Readers use RCU; replaced entries are freed after
// a grace period; a device going away is taken out of every map.
#include "net/netdevice.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "bpf_array.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/init.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

constexpr u32 DEVMAP_FLAGS = MAP_F_NUMA_NODE | MAP_F_USER_ACCESS;
constexpr u32 ATTACH_XDP_DEVMAP = 33;
constexpr u32 PROG_TYPE_XDP = 6;

struct devmap_value {
  u32 ifindex;
  u32 prog;  // a descriptor on update, the program's id on lookup
};
static_assert(sizeof(devmap_value) == 8, "user ABI record");

struct dtab_entry {
  struct net_device *dev;
  struct dtab_entry *next;  // the hash bucket's chain
  struct bpf_prog *prog;
  struct rcu_entry rcu;
  u32 idx;
  struct devmap_value val;
};

struct dtab {
  struct bpf_map map;
  struct list_head maps;  // the list of every device map
  struct dtab_entry **slots;
  u32 items, n_buckets;
  spinlock_t lock;
};

LIST_HEAD(dtab_list);
DEFINE_SPINLOCK(dtab_list_lock);

dtab *dtab_of(struct bpf_map *map) { return (dtab *)map; }
bool hashed(const struct bpf_map *map) { return map->map_type == MAP_DEVMAP_HASH; }
u32 bucket(const dtab *d, u32 key) { return key & (d->n_buckets - 1); }

void entry_free_rcu(struct rcu_entry *rcu) {
  auto *e = (dtab_entry *)((u8 *)rcu - __builtin_offsetof(dtab_entry, rcu));
  if (e->prog) bpf_prog_put(e->prog);
  dev_put(e->dev);
  kfree(e);
}

void entry_free_later(dtab_entry *e) {
  if (e) call_rcu(&e->rcu, entry_free_rcu);
}

int devmap_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  if (!c.max_entries || c.key_size != 4 || (c.value_size != 4 && c.value_size != 8) ||
      (c.map_flags & ~DEVMAP_FLAGS))
    return -EINVAL;
  return 0;
}

struct bpf_map *devmap_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  bool hash = c.map_type == MAP_DEVMAP_HASH;
  u32 n = c.max_entries;
  if (hash) {
    if (n > 0x80000000u) return (struct bpf_map *)ERR_PTR(-E2BIG);
    u32 b = 1;
    while (b < n) b <<= 1;
    n = b;
  }
  void *table;
  struct bpf_map *map = bpf_map_alloc_with_table(attr, sizeof(dtab), n, &table);
  if (IS_ERR(map)) return map;
  auto *d = (dtab *)map;
  d->slots = (dtab_entry **)table;
  d->map.map_flags |= MAP_F_PROG_READ_ONLY;
  d->n_buckets = hash ? n : 0;
  spin_lock_init(&d->lock);
  spin_lock(&dtab_list_lock);
  list_add_tail(&d->maps, &dtab_list);
  spin_unlock(&dtab_list_lock);
  return &d->map;
}

void devmap_free(struct bpf_map *map) {
  dtab *d = dtab_of(map);
  spin_lock(&dtab_list_lock);
  list_del(&d->maps);
  spin_unlock(&dtab_list_lock);
  xdp_forget_redirect_map(map);
  synchronize_rcu();
  rcu_barrier();
  u32 n = hashed(map) ? d->n_buckets : map->max_entries;
  for (u32 i = 0; i < n; i++) {
    for (dtab_entry *e = d->slots[i], *next; e; e = next) {
      next = hashed(map) ? e->next : nullptr;
      if (e->prog) bpf_prog_put(e->prog);
      dev_put(e->dev);
      kfree(e);
    }
  }
  bpf_map_mem_free(d->slots);
  kfree(d);
}

// A new entry for the value: the device by ifindex in the caller's
// namespace, and the entry program, which must be an XDP program for
// device-map entries.
dtab_entry *entry_build(dtab *d, const devmap_value *v, u32 idx) {
  auto *e = (dtab_entry *)kzalloc(sizeof(dtab_entry), GFP_ATOMIC | __GFP_NOWARN);
  if (!e) return (dtab_entry *)ERR_PTR(-ENOMEM);
  e->dev = dev_get_by_index(current_net(), (int)v->ifindex);
  if (!e->dev) {
    kfree(e);
    return (dtab_entry *)ERR_PTR(-EINVAL);
  }
  if (d->map.value_size == 8 && (s32)v->prog > 0) {
    struct bpf_prog *prog = bpf_prog_get_type_dev((int)v->prog, PROG_TYPE_XDP, false);
    if (IS_ERR(prog) || prog->expected_attach != ATTACH_XDP_DEVMAP) {
      if (!IS_ERR(prog)) bpf_prog_put(prog);
      dev_put(e->dev);
      kfree(e);
      return (dtab_entry *)ERR_PTR(-EINVAL);
    }
    e->prog = prog;
    e->val.prog = prog->aux->id;
  }
  e->idx = idx;
  e->val.ifindex = v->ifindex;
  return e;
}

devmap_value value_of(const struct bpf_map *map, const void *value) {
  devmap_value v = {};
  memcpy(&v, value, map->value_size);
  return v;
}

int devmap_update(struct bpf_map *map, void *key, void *value, u64 flags) {
  dtab *d = dtab_of(map);
  u32 i = *(u32 *)key;
  devmap_value v = value_of(map, value);
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (i >= map->max_entries) return -E2BIG;
  if (flags == UPDATE_NOEXIST) return -EEXIST;
  dtab_entry *e = nullptr;
  if (!v.ifindex) {
    if ((s32)v.prog > 0) return -EINVAL;
  } else {
    e = entry_build(d, &v, i);
    if (IS_ERR(e)) return (int)PTR_ERR(e);
  }
  entry_free_later(__atomic_exchange_n(&d->slots[i], e, __ATOMIC_ACQ_REL));
  return 0;
}

dtab_entry *hash_find(dtab *d, u32 key) {
  for (dtab_entry *e = rcu_dereference(d->slots[bucket(d, key)]); e; e = rcu_dereference(e->next))
    if (e->idx == key) return e;
  return nullptr;
}

// Unlinks the entry from its bucket; the caller holds the lock.
void hash_unlink(dtab *d, dtab_entry *e) {
  for (dtab_entry **p = &d->slots[bucket(d, e->idx)]; *p; p = &(*p)->next) {
    if (*p == e) {
      rcu_assign_pointer(*p, e->next);
      return;
    }
  }
}

int devmap_hash_update(struct bpf_map *map, void *key, void *value, u64 flags) {
  dtab *d = dtab_of(map);
  u32 k = *(u32 *)key;
  devmap_value v = value_of(map, value);
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (!v.ifindex) return -EINVAL;
  // A key already present refuses UPDATE_NOEXIST before its value is looked at.
  if (flags == UPDATE_NOEXIST) {
    spin_guard_irqsave g(&d->lock);
    if (hash_find(d, k)) return -EEXIST;
  }
  // The entry is built before the lock: taking a program may not run with interrupts off.
  dtab_entry *e = entry_build(d, &v, k);
  if (IS_ERR(e)) return (int)PTR_ERR(e);
  dtab_entry *old;
  {
    spin_guard_irqsave g(&d->lock);
    old = hash_find(d, k);
    if (old && flags == UPDATE_NOEXIST) {
      entry_free_later(e);
      return -EEXIST;
    }
    if (old) {
      hash_unlink(d, old);
    } else if (d->items >= map->max_entries) {
      entry_free_later(e);
      return -E2BIG;
    } else {
      d->items++;
    }
    dtab_entry **head = &d->slots[bucket(d, k)];
    e->next = *head;
    rcu_assign_pointer(*head, e);
  }
  entry_free_later(old);
  return 0;
}

void *devmap_lookup(struct bpf_map *map, void *key) {
  u32 i = *(u32 *)key;
  if (i >= map->max_entries) return nullptr;
  dtab_entry *e = rcu_dereference(dtab_of(map)->slots[i]);
  return e ? &e->val : nullptr;
}

void *devmap_hash_lookup(struct bpf_map *map, void *key) {
  dtab_entry *e = hash_find(dtab_of(map), *(u32 *)key);
  return e ? &e->val : nullptr;
}

int devmap_delete(struct bpf_map *map, void *key) {
  u32 i = *(u32 *)key;
  if (i >= map->max_entries) return -EINVAL;
  entry_free_later(__atomic_exchange_n(&dtab_of(map)->slots[i], (dtab_entry *)nullptr, __ATOMIC_ACQ_REL));
  return 0;
}

int devmap_hash_delete(struct bpf_map *map, void *key) {
  dtab *d = dtab_of(map);
  dtab_entry *e;
  {
    spin_guard_irqsave g(&d->lock);
    e = hash_find(d, *(u32 *)key);
    if (!e) return -ENOENT;
    d->items--;
    hash_unlink(d, e);
  }
  entry_free_later(e);
  return 0;
}

int devmap_hash_next_key(struct bpf_map *map, void *key, void *next_key) {
  dtab *d = dtab_of(map);
  u32 start = 0;
  if (key) {
    u32 k = *(u32 *)key;
    dtab_entry *e = hash_find(d, k);
    if (e) {
      dtab_entry *n = rcu_dereference(e->next);
      if (n) {
        *(u32 *)next_key = n->idx;
        return 0;
      }
      start = bucket(d, k) + 1;
    }
  }
  for (u32 b = start; b < d->n_buckets; b++) {
    dtab_entry *e = rcu_dereference(d->slots[b]);
    if (e) {
      *(u32 *)next_key = e->idx;
      return 0;
    }
  }
  return -ENOENT;
}

int devmap_no_btf(const struct bpf_map *, const struct btf *, const void *, const void *) { return -ENOTSUPP; }

// A device going away leaves every map that holds it.
int devmap_notifier(struct notifier_block *, unsigned long event, void *info) {
  if (event != NETDEV_UNREGISTER) return 0;
  struct net_device *dev = netdev_notifier_info_to_dev(info);
  spin_guard g_list(&dtab_list_lock);
  struct dtab *d;
  list_for_each_entry(d, &dtab_list, maps) {
    if (!hashed(&d->map)) {
      for (u32 i = 0; i < d->map.max_entries; i++) {
        dtab_entry *e = rcu_dereference(d->slots[i]);
        if (e && e->dev == dev && __atomic_compare_exchange_n(&d->slots[i], &e, (dtab_entry *)nullptr, false,
                                                               __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
          entry_free_later(e);
      }
      continue;
    }
    spin_guard_irqsave g(&d->lock);
    for (u32 b = 0; b < d->n_buckets; b++) {
      for (dtab_entry *e = d->slots[b], *next; e; e = next) {
        next = e->next;
        if (e->dev != dev) continue;
        hash_unlink(d, e);
        d->items--;
        entry_free_later(e);
      }
    }
  }
  return 0;
}

struct notifier_block devmap_netdev_notifier = {devmap_notifier, nullptr, 0};

int __init devmap_init(void) { return register_netdevice_notifier(&devmap_netdev_notifier); }

}  // namespace

subsys_initcall(devmap_init);

bool devmap_can_have_prog(const struct bpf_map *map) {
  return (map->map_type == MAP_DEVMAP || map->map_type == MAP_DEVMAP_HASH) && map->value_size == 8;
}

struct net_device *devmap_entry_device(void *value) {
  return ((dtab_entry *)((u8 *)value - __builtin_offsetof(dtab_entry, val)))->dev;
}

// Queues a frame for a device named directly.  Frames are queued only for
// devices with an XDP transmit operation; no driver of this system has one,
// so no device gets bulk queues and every frame is refused.
int devmap_xdp_enqueue(struct net_device *dev, struct xdp_run_buf *, struct net_device *) {
  (void)dev;
  return -EOPNOTSUPP;
}

int devmap_enqueue(void *value, struct xdp_run_buf *xdp, struct net_device *dev_rx) {
  return devmap_xdp_enqueue(devmap_entry_device(value), xdp, dev_rx);
}

// Generic XDP: the socket buffer goes out on the entry's device.
int devmap_generic_redirect(void *value, struct skbuff *skb, struct bpf_prog *prog) {
  struct net_device *dev = devmap_entry_device(value);
  if (!(dev->flags & IFF_UP)) return -ENETDOWN;
  if (skb->len > dev->mtu + dev->hard_header_len + 4) return -EMSGSIZE;
  skb->dev = dev;
  xdp_generic_transmit(skb, prog);
  return 0;
}

// With no bulk queue ever filled (see devmap_xdp_enqueue), nothing waits here.
void devmap_flush(void) {}

const struct bpf_map_kind_ops dev_map_ops = {
    .map_alloc_check = devmap_alloc_check,
    .map_alloc = devmap_alloc,
    .map_free = devmap_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = devmap_lookup,
    .map_update_elem = devmap_update,
    .map_delete_elem = devmap_delete,
    .map_check_btf = devmap_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_dtab",
};

const struct bpf_map_kind_ops dev_map_hash_ops = {
    .map_alloc_check = devmap_alloc_check,
    .map_alloc = devmap_alloc,
    .map_free = devmap_free,
    .map_get_next_key = devmap_hash_next_key,
    .map_lookup_elem = devmap_hash_lookup,
    .map_update_elem = devmap_hash_update,
    .map_delete_elem = devmap_hash_delete,
    .map_check_btf = devmap_no_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_dtab",
};
