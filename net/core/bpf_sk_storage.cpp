// Socket-local storage (map kind 24): the storage engine bound to sockets.
// User space reaches a socket's value by its descriptor; programs through
// bpf_sk_storage_get and bpf_sk_storage_delete.  Storage is charged to the
// socket's option memory, follows clones for maps created with
// MAP_F_CLONE, and goes with the socket.
#include "net/bpf_net.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_local_storage.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "sock_neighbours.h"

namespace {

struct bpf_local_storage_cache sk_cache;

constexpr u8 STATE_TIME_WAIT = 6, STATE_NEW_SYN_RECV = 12;
constexpr u64 STORAGE_GET_F_CREATE = 1;

struct bpf_local_storage_map *smap_of(struct bpf_map *map) { return (struct bpf_local_storage_map *)map; }

struct bpf_local_storage_data *sk_storage_lookup(struct sock *sk, struct bpf_map *map, bool cache_it) {
  struct bpf_local_storage *storage = rcu_dereference(sk->bpf_storage);
  if (!storage) return nullptr;
  return bpf_obj_storage_find(storage, smap_of(map), cache_it);
}

int sk_storage_del(struct sock *sk, struct bpf_map *map) {
  struct bpf_local_storage_data *sdata = sk_storage_lookup(sk, map, false);
  if (!sdata) return -ENOENT;
  bpf_obj_storage_elem_unlink(bpf_obj_storage_elem_of(sdata));
  return 0;
}

struct bpf_map *sk_storage_map_alloc(union bpf_call_attr *attr) {
  struct bpf_local_storage_map *smap = bpf_obj_storage_map_alloc(attr);
  if (IS_ERR(smap)) return (struct bpf_map *)smap;
  smap->cache_idx = bpf_obj_storage_cache_idx_get(&sk_cache);
  return &smap->map;
}

void sk_storage_map_free(struct bpf_map *map) {
  bpf_obj_storage_cache_idx_put(&sk_cache, smap_of(map)->cache_idx);
  bpf_obj_storage_map_free(smap_of(map));
}

int sk_storage_next_key(struct bpf_map *, void *, void *) { return -ENOTSUPP; }

void *sk_storage_lookup_fd(struct bpf_map *map, void *key) {
  int err = 0;
  struct socket *sock = sockfd_lookup(*(int *)key, &err);
  if (!sock) return ERR_PTR(err);
  struct bpf_local_storage_data *sdata = sock->sk ? sk_storage_lookup(sock->sk, map, true) : nullptr;
  sockfd_put(sock);
  return sdata ? sdata->data : nullptr;
}

int sk_storage_update_fd(struct bpf_map *map, void *key, void *value, u64 flags) {
  int err = 0;
  struct socket *sock = sockfd_lookup(*(int *)key, &err);
  if (!sock) return err;
  struct bpf_local_storage_data *sdata =
      sock->sk ? bpf_obj_storage_set(sock->sk, smap_of(map), value, flags)
               : (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);
  sockfd_put(sock);
  return IS_ERR(sdata) ? (int)PTR_ERR(sdata) : 0;
}

int sk_storage_delete_fd(struct bpf_map *map, void *key) {
  int err = 0;
  struct socket *sock = sockfd_lookup(*(int *)key, &err);
  if (!sock) return err;
  err = sock->sk ? sk_storage_del(sock->sk, map) : -ENOENT;
  sockfd_put(sock);
  return err;
}

// Storage is charged to the socket's option memory.
int sk_storage_charge(struct bpf_map *, void *owner, u32 size) {
  auto *sk = (struct sock *)owner;
  if (size <= (u32)sysctl_optmem_max && atomic_read(&sk->option_mem) + (int)size < sysctl_optmem_max) {
    atomic_add((int)size, &sk->option_mem);
    return 0;
  }
  return -ENOMEM;
}

void sk_storage_uncharge(struct bpf_map *, void *owner, u32 size) {
  atomic_sub((int)size, &((struct sock *)owner)->option_mem);
}

void **sk_storage_ptr(void *owner) { return (void **)&((struct sock *)owner)->bpf_storage; }

bool full_sock(const struct sock *sk) {
  return sk->common.state != STATE_TIME_WAIT && sk->common.state != STATE_NEW_SYN_RECV;
}

u64 sk_storage_get(u64 map_arg, u64 sk_arg, u64 value, u64 flags, u64) {
  auto *map = (struct bpf_map *)(unsigned long)map_arg;
  auto *sk = (struct sock *)(unsigned long)sk_arg;
  if (!sk || !full_sock(sk) || flags > STORAGE_GET_F_CREATE) return 0;
  struct bpf_local_storage_data *sdata = sk_storage_lookup(sk, map, true);
  if (sdata) return (unsigned long)sdata->data;
  if (flags != STORAGE_GET_F_CREATE || !refcount_inc_not_zero(&sk->common.refcnt)) return 0;
  sdata = bpf_obj_storage_set(sk, smap_of(map), (void *)(unsigned long)value, UPDATE_NOEXIST);
  sock_put(sk);
  return IS_ERR(sdata) ? 0 : (unsigned long)sdata->data;
}

u64 sk_storage_delete(u64 map_arg, u64 sk_arg, u64, u64, u64) {
  auto *map = (struct bpf_map *)(unsigned long)map_arg;
  auto *sk = (struct sock *)(unsigned long)sk_arg;
  if (!sk || !full_sock(sk)) return (u64)(s64)-EINVAL;
  if (!refcount_inc_not_zero(&sk->common.refcnt)) return (u64)(s64)-ENOENT;
  int err = sk_storage_del(sk, map);
  sock_put(sk);
  return (u64)(s64)err;
}

}  // namespace

const struct helper_proto sk_storage_get_proto = {
    sk_storage_get, 0, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_BTF_ID_SOCK_COMMON, ARG_MAP_VALUE_OR_NULL, ARG_ANY},
    {}, nullptr, nullptr};
const struct helper_proto sk_storage_get_cg_sock_proto = {
    sk_storage_get, 0, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_CTX, ARG_MAP_VALUE_OR_NULL, ARG_ANY}, {}, nullptr,
    nullptr};
const struct helper_proto sk_storage_delete_proto = {
    sk_storage_delete, 0, RET_SCALAR, {ARG_MAP_PTR, ARG_BTF_ID_SOCK_COMMON}, {}, nullptr, nullptr};

// Every value goes with the socket; an emptied storage after a grace period.
void socket_bpf_storage_free(struct sock *sk) {
  rcu_read_lock();
  struct bpf_local_storage *storage = rcu_dereference(sk->bpf_storage);
  if (!storage) {
    rcu_read_unlock();
    return;
  }
  bool free_storage = false;
  spin_lock_bh(&storage->lock);
  while (!list_empty(&storage->list)) {
    struct bpf_local_storage_elem *e = list_first_entry(&storage->list, struct bpf_local_storage_elem, owner_node);
    bpf_obj_storage_elem_unlink_map(e);
    free_storage = bpf_obj_storage_elem_unlink_owner_locked(storage, e, true);
  }
  spin_unlock_bh(&storage->lock);
  rcu_read_unlock();
  if (free_storage) kfree_rcu(storage, rcu);
}

// The values of maps created with MAP_F_CLONE are copied to the clone.
int socket_bpf_storage_clone(const struct sock *sk, struct sock *newsk) {
  newsk->bpf_storage = nullptr;
  rcu_read_lock();
  struct bpf_local_storage *storage = rcu_dereference(sk->bpf_storage);
  int err = 0;
  if (storage) {
    struct bpf_local_storage_elem *e;
    list_for_each_entry(e, &storage->list, owner_node) {
      struct bpf_local_storage_map *smap = rcu_dereference(e->sdata.smap);
      if (!smap || !(smap->map.map_flags & MAP_F_CLONE)) continue;
      if (!bpf_map_inc_not_zero(&smap->map)) continue;  // the map is going away
      struct bpf_local_storage_elem *copy = bpf_obj_storage_elem_alloc(smap, newsk, nullptr, true);
      if (!copy) {
        bpf_map_put(&smap->map);
        err = -ENOMEM;
        break;
      }
      if (smap->map.spin_lock_off >= 0)
        bpf_map_value_copy_locked(&smap->map, copy->sdata.data, e->sdata.data, true);
      else
        memcpy(copy->sdata.data, e->sdata.data, smap->map.value_size);
      struct bpf_local_storage *mine = rcu_dereference(newsk->bpf_storage);
      if (!mine) {
        err = bpf_obj_storage_alloc(newsk, smap, copy);
        if (err) {
          kfree(copy);
          sk_storage_uncharge(&smap->map, newsk, smap->elem_size);
          bpf_map_put(&smap->map);
          break;
        }
      } else {
        spin_lock_bh(&mine->lock);
        bpf_obj_storage_elem_link_owner(mine, copy);
        spin_unlock_bh(&mine->lock);
        bpf_obj_storage_elem_link_map(smap, copy);
      }
      bpf_map_put(&smap->map);
    }
  }
  rcu_read_unlock();
  return err;
}

const struct bpf_map_kind_ops sk_storage_map_ops = {
    .map_alloc_check = bpf_obj_storage_map_alloc_check,
    .map_alloc = sk_storage_map_alloc,
    .map_free = sk_storage_map_free,
    .map_get_next_key = sk_storage_next_key,
    .map_lookup_elem = sk_storage_lookup_fd,
    .map_update_elem = sk_storage_update_fd,
    .map_delete_elem = sk_storage_delete_fd,
    .map_check_btf = bpf_obj_storage_map_check_btf,
    .map_storage_charge = sk_storage_charge,
    .map_storage_uncharge = sk_storage_uncharge,
    .map_owner_storage = sk_storage_ptr,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "bpf_local_storage_map",
};
