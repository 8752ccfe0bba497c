// Socket-local storage (map kind 24): the storage engine bound to sockets.
// User space reaches a socket's value by its descriptor; programs through
// bpf_sk_storage_get and bpf_sk_storage_delete.  Storage is charged to the
// socket's option memory, follows clones for maps created with
// MAP_F_CLONE, and goes with the socket.
#include "net/bpf_net.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_local_storage.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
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

// ---- the "bpf_sk_storage_map" iterator target ---------------------------------------------------

namespace {

constexpr u32 MAP_SK_STORAGE = 24;

// The walk holds the RCU read side from start to stop (values are freed
// after a grace period); a value is named by its bucket and the number of
// the bucket's values already passed.
struct sk_storage_iter_priv {
  struct bpf_map *map;  // a user reference
  u32 bucket;
  u32 skip;
};
static_assert(sizeof(struct sk_storage_iter_priv) == 12);

int sk_storage_iter_init(void *priv_data, struct bpf_iter_aux_info *aux) {
  auto *priv = (struct sk_storage_iter_priv *)priv_data;
  bpf_map_inc_with_uref(aux->map);
  priv->map = aux->map;
  return 0;
}

void sk_storage_iter_fini(void *priv_data) { bpf_map_drop_user_ref(((struct sk_storage_iter_priv *)priv_data)->map); }

// Values no longer linked to a socket are passed over.
struct bpf_local_storage_elem *sk_storage_iter_find(struct sk_storage_iter_priv *priv) {
  struct bpf_local_storage_map *smap = smap_of(priv->map);
  u32 n_buckets = 1u << smap->bucket_log;
  for (; priv->bucket < n_buckets; priv->bucket++, priv->skip = 0) {
    struct bpf_local_storage_map_bucket *b = &smap->buckets[priv->bucket];
    struct bpf_local_storage_elem *found = nullptr, *e;
    u32 n = 0;
    spin_lock_bh(&b->lock);
    list_for_each_entry(e, &b->list, map_node) {
      if (!e->local_storage) continue;
      if (n++ == priv->skip) {
        found = e;
        break;
      }
    }
    spin_unlock_bh(&b->lock);
    if (found) return found;
  }
  return nullptr;
}

void *sk_storage_iter_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct sk_storage_iter_priv *)bpf_iter_seq_private(seq);
  rcu_read_lock();
  struct bpf_local_storage_elem *e = sk_storage_iter_find(priv);
  if (e && *pos == 0) ++*pos;
  return e;
}

void *sk_storage_iter_next(struct seq_file *seq, void *, loff_t *pos) {
  auto *priv = (struct sk_storage_iter_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  ++priv->skip;
  return sk_storage_iter_find(priv);
}

int sk_storage_iter_show_one(struct seq_file *seq, struct bpf_local_storage_elem *e, bool in_stop) {
  auto *priv = (struct sk_storage_iter_priv *)bpf_iter_seq_private(seq);
  struct bpf_local_storage *storage = e ? READ_ONCE(e->local_storage) : nullptr;
  void *owner = storage ? storage->owner : nullptr;
  u64 ctx[4] = {0, bpf_iter_slot(priv->map), bpf_iter_slot(owner), bpf_iter_slot(e ? e->sdata.data : nullptr)};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int sk_storage_iter_show(struct seq_file *seq, void *v) {
  return sk_storage_iter_show_one(seq, (struct bpf_local_storage_elem *)v, false);
}

void sk_storage_iter_stop(struct seq_file *seq, void *v) {
  if (!v) (void)sk_storage_iter_show_one(seq, nullptr, true);
  rcu_read_unlock();
}

int sk_storage_iter_attach(struct bpf_prog *prog, const struct bpf_iter_link_info *linfo,
                           struct bpf_iter_aux_info *aux) {
  if (!linfo->map_fd) return -EBADF;
  struct bpf_map *map = bpf_map_by_fd_with_uref((int)linfo->map_fd);
  if (IS_ERR(map)) return (int)PTR_ERR(map);
  int err = 0;
  if (map->map_type != MAP_SK_STORAGE)
    err = -EINVAL;
  else if (prog->aux->max_rdonly_access > map->value_size || prog->aux->max_rdwr_access > map->value_size)
    err = -EACCES;
  if (err) {
    bpf_map_drop_user_ref(map);
    return err;
  }
  aux->map = map;
  return 0;
}

void sk_storage_iter_detach(struct bpf_iter_aux_info *aux) { bpf_map_drop_user_ref(aux->map); }

const struct seq_ops sk_storage_iter_seq_ops = {
    .start = sk_storage_iter_start,
    .stop = sk_storage_iter_stop,
    .next = sk_storage_iter_next,
    .show = sk_storage_iter_show,
};

const struct bpf_iter_seq_info sk_storage_iter_seq_info = {&sk_storage_iter_seq_ops, sk_storage_iter_init,
                                                           sk_storage_iter_fini,
                                                           sizeof(struct sk_storage_iter_priv)};

const struct bpf_iter_target_info sk_storage_map_target = {
    .target = "bpf_sk_storage_map",
    .attach_target = sk_storage_iter_attach,
    .detach_target = sk_storage_iter_detach,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 2,
    .ctx_arg_info = {{16, REG_BTF_ID_OR_NULL, 0}, {24, REG_RDWR_BUF_OR_NULL, 0}},
    .seq_info = &sk_storage_iter_seq_info,
};

int __init sk_storage_iter_register(void) { return bpf_iter_register_target(&sk_storage_map_target); }
device_initcall(sk_storage_iter_register);

}  // namespace
