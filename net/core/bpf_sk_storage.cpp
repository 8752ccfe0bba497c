// Socket-local storage (map kind 24): the storage engine bound to sockets.
// User space reaches a socket's value by its descriptor; programs through
// bpf_sk_storage_get and bpf_sk_storage_delete.  Storage is charged to the
// socket's option memory, follows clones for maps created with
// MAP_F_CLONE, goes with the socket, and is reported to socket diagnostics.
#include "net/bpf_net.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_local_storage.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "sock_neighbours.h"

namespace {

// Keeps one value per socket and map in a list headed at sk->bpf_storage, with each value also on
// a bucket list of its map. Descriptor calls and program helpers both come down to the same
// lookup, set and unlink steps of the engine, which calls back here to charge a socket and find
// its storage pointer. Readers walk under RCU, while list changes take the storage or bucket lock.
// A socket's end empties its list, cloning copies part of it, and the iterator walks the map's
// buckets. Socket diagnostics walk the socket's side. sk_cache hands out the cache slots of these
// maps.
struct bpf_local_storage_cache sk_cache;

// These must match the numbers kept in sk->common.state, since full_sock compares against them
// directly.
constexpr u8 STATE_TIME_WAIT = 6, STATE_NEW_SYN_RECV = 12;
constexpr u64 STORAGE_GET_F_CREATE = 1;

// The plain cast works only while map is the first member of bpf_local_storage_map. It undoes the
// &smap->map returned by sk_storage_map_alloc.
struct bpf_local_storage_map *smap_of(struct bpf_map *map) { return (struct bpf_local_storage_map *)map; }

// The caller must be in an RCU read section, because both the storage and the value found are used
// without a reference. cache_it asks the engine to remember the hit for later lookups; deletion
// passes false, as the value is about to go.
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
  // The slot belongs to the map for its whole life and is given back in sk_storage_map_free, so
  // the two calls must stay paired.
  smap->cache_idx = bpf_obj_storage_cache_idx_get(&sk_cache);
  return &smap->map;
}

void sk_storage_map_free(struct bpf_map *map) {
  bpf_obj_storage_cache_idx_put(&sk_cache, smap_of(map)->cache_idx);
  bpf_obj_storage_map_free(smap_of(map));
}

// Keys are descriptors of the calling process, so there is no key order to walk. All values of a
// map are reached through the iterator target below.
int sk_storage_next_key(struct bpf_map *, void *, void *) { return -ENOTSUPP; }

// There are three outcomes: an error pointer for a bad descriptor, null when the socket has no
// sock or no value, otherwise the value itself. The pointer is returned after the socket reference
// is dropped, so only the caller's RCU read section keeps it usable.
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
  // A socket without a sock has nowhere to keep a value, so an update gives -EINVAL, while a
  // delete on the same socket gives -ENOENT.
  struct bpf_local_storage_data *sdata =
      sock->sk ? bpf_obj_storage_set(sock->sk, smap_of(map), value, flags)
               : (struct bpf_local_storage_data *)ERR_PTR(-EINVAL);
  sockfd_put(sock);
  // The error has to be taken from sdata itself, since err is only set by the descriptor lookup.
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
  // The size is compared alone first, so the cast to int cannot turn negative and the sum stays
  // small. The limit itself is not reachable: with a maximum of 1000 and 900 in use, 99 bytes are
  // accepted and 100 are refused.
  if (size <= (u32)sysctl_optmem_max && atomic_read(&sk->option_mem) + (int)size < sysctl_optmem_max) {
    atomic_add((int)size, &sk->option_mem);
    return 0;
  }
  return -ENOMEM;
}

// The size must be the one charged earlier, or option_mem drifts for the rest of the socket's
// life.
void sk_storage_uncharge(struct bpf_map *, void *owner, u32 size) {
  atomic_sub((int)size, &((struct sock *)owner)->option_mem);
}

// Returns the address of the field, not its content, so that the engine can install a storage as
// well as read it.
void **sk_storage_ptr(void *owner) { return (void **)&((struct sock *)owner)->bpf_storage; }

// Reads only the common part. Sockets in these two states are smaller objects that share just that
// part with struct sock, so this test must come before any use of bpf_storage or option_mem.
bool full_sock(const struct sock *sk) {
  return sk->common.state != STATE_TIME_WAIT && sk->common.state != STATE_NEW_SYN_RECV;
}

u64 sk_storage_get(u64 map_arg, u64 sk_arg, u64 value, u64 flags, u64) {
  auto *map = (struct bpf_map *)(unsigned long)map_arg;
  auto *sk = (struct sock *)(unsigned long)sk_arg;
  // A null socket is an ordinary case here and gives null to the program. Flags above 1 are
  // refused even if a value exists.
  if (!sk || !full_sock(sk) || flags > STORAGE_GET_F_CREATE) return 0;
  struct bpf_local_storage_data *sdata = sk_storage_lookup(sk, map, true);
  if (sdata) return (unsigned long)sdata->data;
  // Creating needs a live reference. Once the count is zero the socket is on its way out, and a
  // value added after sk_storage_release_all would have nobody left to unlink it.
  if (flags != STORAGE_GET_F_CREATE || !refcount_inc_not_zero(&sk->common.refcnt)) return 0;
  // UPDATE_NOEXIST covers a value created by someone else since the lookup: this call then fails
  // and the program gets null instead of overwriting that value.
  sdata = bpf_obj_storage_set(sk, smap_of(map), (void *)(unsigned long)value, UPDATE_NOEXIST);
  sock_put(sk);
  return IS_ERR(sdata) ? 0 : (unsigned long)sdata->data;
}

u64 sk_storage_delete(u64 map_arg, u64 sk_arg, u64, u64, u64) {
  auto *map = (struct bpf_map *)(unsigned long)map_arg;
  auto *sk = (struct sock *)(unsigned long)sk_arg;
  if (!sk || !full_sock(sk)) return (u64)(s64)-EINVAL;
  // With the count at zero the socket's own teardown removes the values, so the helper leaves them
  // alone.
  if (!refcount_inc_not_zero(&sk->common.refcnt)) return (u64)(s64)-ENOENT;
  int err = sk_storage_del(sk, map);
  sock_put(sk);
  return (u64)(s64)err;
}

}  // namespace

const struct helper_proto sk_storage_get_proto = {
    sk_storage_get, 0, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_BTF_ID_SOCK_COMMON, ARG_MAP_VALUE_OR_NULL, ARG_ANY},
    {}, nullptr, nullptr};
// Same function, but the socket argument is the program's own context rather than a typed socket
// pointer.
const struct helper_proto sk_storage_get_cg_sock_proto = {
    sk_storage_get, 0, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_CTX, ARG_MAP_VALUE_OR_NULL, ARG_ANY}, {}, nullptr,
    nullptr};
const struct helper_proto sk_storage_delete_proto = {
    sk_storage_delete, 0, RET_SCALAR, {ARG_MAP_PTR, ARG_BTF_ID_SOCK_COMMON}, {}, nullptr, nullptr};

// Every value goes with the socket; an emptied storage after a grace period.
void sk_storage_release_all(struct sock *sk) {
  // The read section keeps the storage in memory between loading the pointer and taking its lock.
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
    // Each value leaves its map's bucket first, then the socket's list. The second step shortens
    // the list, which is what ends the loop.
    bpf_obj_storage_elem_unlink_map(e);
    // Overwritten on each pass, so the answer for the last value removed is the one that counts.
    free_storage = bpf_obj_storage_elem_unlink_owner_locked(storage, e, true);
  }
  spin_unlock_bh(&storage->lock);
  rcu_read_unlock();
  // Must follow the unlock, because the lock lies inside the storage. Readers that still hold the
  // pointer are covered by the grace period.
  if (free_storage) kfree_rcu(storage, rcu);
}

// The values of maps created with MAP_F_CLONE are copied to the clone.
int sk_storage_copy_to_clone(const struct sock *sk, struct sock *newsk) {
  // Cleared before anything can fail, so the clone never shares or later releases the parent's
  // storage, even when there is nothing to copy.
  newsk->bpf_storage = nullptr;
  rcu_read_lock();
  struct bpf_local_storage *storage = rcu_dereference(sk->bpf_storage);
  int err = 0;
  if (storage) {
    struct bpf_local_storage_elem *e;
    list_for_each_entry(e, &storage->list, owner_node) {
      struct bpf_local_storage_map *smap = rcu_dereference(e->sdata.smap);
      // A null smap means the value has been detached from its map, so there are no flags or size
      // to copy by.
      if (!smap || !(smap->map.map_flags & MAP_F_CLONE)) continue;
      // The reference keeps the map alive while the copy is allocated and linked. It is dropped
      // again on each way out of this iteration, so a linked copy does not pin the map.
      if (!bpf_map_inc_not_zero(&smap->map)) continue;  // the map is going away
      struct bpf_local_storage_elem *copy = bpf_obj_storage_elem_alloc(smap, newsk, nullptr, true);
      if (!copy) {
        bpf_map_put(&smap->map);
        err = -ENOMEM;
        break;
      }
      // A value containing a spin lock is copied under that lock, so a program changing it at the
      // same time cannot leave a half-updated copy in the clone.
      if (smap->map.spin_lock_off >= 0)
        bpf_map_value_copy_locked(&smap->map, copy->sdata.data, e->sdata.data, true);
      else
        memcpy(copy->sdata.data, e->sdata.data, smap->map.value_size);
      // Read anew for each value: the first copy finds null and brings the storage into being,
      // later ones are added to it.
      struct bpf_local_storage *mine = rcu_dereference(newsk->bpf_storage);
      if (!mine) {
        err = bpf_obj_storage_alloc(newsk, smap, copy);
        if (err) {
          kfree(copy);
          // Allocating the copy charged newsk, so a failure has to return the charge as well as
          // the memory. Copies linked in earlier passes stay on newsk when the error is returned.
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



// The walk holds the RCU read side from start to stop (values are freed
// after a grace period); a value is named by its bucket and the number of
// the bucket's values already passed.
struct sk_storage_iter_priv {
  struct bpf_map *map;  // a user reference
  u32 bucket;
  u32 skip;
};
// 4 bytes of pointer and two 4-byte counters; the size is also given to the iterator core in
// sk_storage_iter_seq_info.
static_assert(sizeof(struct sk_storage_iter_priv) == 12);

int sk_storage_iter_init(void *priv_data, struct bpf_iter_aux_info *aux) {
  auto *priv = (struct sk_storage_iter_priv *)priv_data;
  // An own reference, besides the one held by the attachment, keeps the map alive for an open
  // iterator after sk_storage_iter_detach has run.
  bpf_map_inc_with_uref(aux->map);
  priv->map = aux->map;
  return 0;
}

void sk_storage_iter_fini(void *priv_data) { bpf_map_drop_user_ref(((struct sk_storage_iter_priv *)priv_data)->map); }

// Values no longer linked to a socket are passed over.
struct bpf_local_storage_elem *sk_storage_iter_find(struct sk_storage_iter_priv *priv) {
  struct bpf_local_storage_map *smap = smap_of(priv->map);
  u32 n_buckets = 1u << smap->bucket_log;
  // The position is left untouched on a hit, so a repeated call finds the same place. Moving to
  // another bucket resets skip, which counts within one bucket only.
  for (; priv->bucket < n_buckets; priv->bucket++, priv->skip = 0) {
    struct bpf_local_storage_map_bucket *b = &smap->buckets[priv->bucket];
    struct bpf_local_storage_elem *found = nullptr, *e;
    u32 n = 0;
    spin_lock_bh(&b->lock);
    list_for_each_entry(e, &b->list, map_node) {
      if (!e->local_storage) continue;
      // Only linked values are counted. With skip 2 and linked values A, B and C, n is 0 at A, 1
      // at B and 2 at C, so C is returned; with only A and B the walk goes on to the next bucket
      // from 0.
      if (n++ == priv->skip) {
        found = e;
        break;
      }
    }
    spin_unlock_bh(&b->lock);
    // The bucket lock is already released; the value stays in memory because of the read section
    // opened in sk_storage_iter_start.
    if (found) return found;
  }
  return nullptr;
}

void *sk_storage_iter_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct sk_storage_iter_priv *)bpf_iter_seq_private(seq);
  rcu_read_lock();
  struct bpf_local_storage_elem *e = sk_storage_iter_find(priv);
  // Moves off position 0 only once there is something to show. A resumed read keeps its position
  // and finds the current value again through bucket and skip.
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
  // Read once, as the value may be unlinked from its socket at any moment. The program then sees a
  // null owner instead of a pointer that changed between test and use.
  struct bpf_local_storage *storage = e ? READ_ONCE(e->local_storage) : nullptr;
  void *owner = storage ? storage->owner : nullptr;
  // Slots 2 and 3 lie at byte offsets 16 and 24, the offsets declared in ctx_arg_info of the
  // target. Both must change together.
  u64 ctx[4] = {0, bpf_iter_slot(priv->map), bpf_iter_slot(owner), bpf_iter_slot(e ? e->sdata.data : nullptr)};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int sk_storage_iter_show(struct seq_file *seq, void *v) {
  return sk_storage_iter_show_one(seq, (struct bpf_local_storage_elem *)v, false);
}

void sk_storage_iter_stop(struct seq_file *seq, void *v) {
  // A null v means the walk reached its end, so the program runs once more with null socket and
  // value. A stop with a value in hand is only a pause.
  if (!v) (void)sk_storage_iter_show_one(seq, nullptr, true);
  rcu_read_unlock();
}

int sk_storage_iter_attach(struct bpf_prog *prog, const struct bpf_iter_link_info *linfo,
                           struct bpf_iter_aux_info *aux) {
  // Descriptor 0 counts as not given.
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
  // The reference taken by descriptor passes to aux and is dropped in sk_storage_iter_detach.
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

// ---- socket-diagnostics reports -----------------------------------------------------------------

namespace {

// Attribute types: the request's map descriptors; the reply's storage nest
// and, inside it, padding, the map's id and the value.
constexpr int DIAG_REQ_MAP_FD = 1;
constexpr int DIAG_STORAGE = 1;
constexpr int DIAG_STORAGE_PAD = 1, DIAG_STORAGE_MAP_ID = 2, DIAG_STORAGE_MAP_VALUE = 3;

// A request attribute that carries a whole descriptor.
bool diag_req_attr(const struct nlattr *nla) {
  // Used by both passes of bpf_sk_storage_diag_alloc, so the count that sizes the array and the
  // loop that fills it agree. Other and shorter attributes are ignored.
  return nla_type(nla) == DIAG_REQ_MAP_FD && nla_len(nla) >= (int)sizeof(u32);
}

void diag_release(struct storage_diag_req *diag) {
  // nr_maps covers only the slots already filled, which lets a half-built request be released too.
  for (u32 i = 0; i < diag->nr_maps; i++) bpf_map_put(diag->maps[i]);
  kfree(diag);
}

// What one value adds to the reply.
u32 diag_value_size(const struct bpf_map *map) {
  return (u32)(nla_total_size(0) + nla_total_size(sizeof(u32)) + nla_total_size((int)map->value_size));
}

// One storage nest: the map's id, then the value (under its lock when it has one).
int diag_put_one(struct bpf_local_storage_data *sdata, struct skbuff *skb) {
  // smap must not be null here; the list walk in bpf_sk_storage_diag_put tests it before
  // reporting.
  struct bpf_map *map = &rcu_dereference(sdata->smap)->map;
  struct nlattr *nest = nla_nest_start(skb, DIAG_STORAGE);
  if (!nest) return -EMSGSIZE;
  if (nla_put_u32(skb, DIAG_STORAGE_MAP_ID, map->id)) goto cancel;
  {
    struct nlattr *value = nla_reserve_64bit(skb, DIAG_STORAGE_MAP_VALUE, (int)map->value_size, DIAG_STORAGE_PAD);
    if (!value) goto cancel;
    if (map->spin_lock_off >= 0)
      bpf_map_value_copy_locked(map, nla_data(value), sdata->data, true);
    else
      memcpy(nla_data(value), sdata->data, map->value_size);
  }
  nla_nest_end(skb, nest);
  return 0;
cancel:
  // Cuts the message back to where the nest began, so a map id without its value is never left in
  // the reply.
  nla_nest_cancel(skb, nest);
  return -EMSGSIZE;
}

}  // namespace

struct storage_diag_req *bpf_sk_storage_diag_alloc(const struct nlattr *nla_stgs) {
  if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN)) return (struct storage_diag_req *)ERR_PTR(-EPERM);
  const struct nlattr *nla;
  int rem;
  u32 nr = 0;
  nla_for_each_nested(nla, nla_stgs, rem) {
    if (diag_req_attr(nla)) nr++;
  }
  // With no map attributes nr is 0 and the request is still valid: it asks for every value of the
  // socket.
  auto *diag = (struct storage_diag_req *)kzalloc(sizeof(struct storage_diag_req) + sizeof(struct bpf_map *) * nr,
                                                  GFP_KERNEL);
  if (!diag) return (struct storage_diag_req *)ERR_PTR(-ENOMEM);
  nla_for_each_nested(nla, nla_stgs, rem) {
    if (!diag_req_attr(nla)) continue;
    struct bpf_map *map = bpf_map_by_fd((int)nla_get_u32(nla));
    int err = 0;
    if (IS_ERR(map)) {
      err = (int)PTR_ERR(map);
    } else if (map->map_type != MAP_SK_STORAGE) {
      err = -EINVAL;
    } else {
      for (u32 i = 0; i < diag->nr_maps; i++)
        if (diag->maps[i] == map) err = -EEXIST;
    }
    if (err) {
      // This map is not in the array yet, so diag_release would miss its reference.
      if (!IS_ERR(map)) bpf_map_put(map);
      diag_release(diag);
      return (struct storage_diag_req *)ERR_PTR(err);
    }
    diag->maps[diag->nr_maps++] = map;
  }
  return diag;
}

void bpf_sk_storage_diag_free(struct storage_diag_req *diag) {
  // Null is accepted, but an error pointer from bpf_sk_storage_diag_alloc must not be passed, as
  // it would be followed.
  if (diag) diag_release(diag);
}

// Values are reported in the request's map order, or, for a request
// without maps, in the socket's list order.  A reply that does not fit
// still learns the room it needs.
int bpf_sk_storage_diag_put(struct storage_diag_req *diag, struct sock *sk, struct skbuff *skb, int stg_array_type,
                            unsigned int *res_diag_size) {
  *res_diag_size = 0;
  u32 size = (u32)nla_total_size(0);
  int err = 0;
  u32 found = 0, stored = 0;
  rcu_read_lock();
  struct bpf_local_storage *storage = rcu_dereference(sk->bpf_storage);
  if (!storage || list_empty(&storage->list)) {
    rcu_read_unlock();
    return 0;
  }
  struct nlattr *array = nla_nest_start(skb, stg_array_type);
  // No early return: the walk still has to add up the sizes for the caller.
  if (!array) err = -EMSGSIZE;
  auto report = [&](struct bpf_local_storage_data *sdata) {
    // Counting comes before the attempt to write, so found and size include values that did not
    // fit, and stored only those that did.
    found++;
    size += diag_value_size(&rcu_dereference(sdata->smap)->map);
    if (!array) return;
    // The walk goes on after a failure, so a smaller value later may still be stored. The error
    // stays set and the caller gets a partial reply together with -EMSGSIZE.
    if (diag_put_one(sdata, skb)) err = -EMSGSIZE;
    else stored++;
  };
  if (!diag->nr_maps) {
    struct bpf_local_storage_elem *e;
    list_for_each_entry(e, &storage->list, owner_node) {
      if (rcu_dereference(e->sdata.smap)) report(&e->sdata);
    }
  } else {
    for (u32 i = 0; i < diag->nr_maps; i++) {
      struct bpf_local_storage_data *sdata = bpf_obj_storage_find(storage, smap_of(diag->maps[i]), false);
      if (sdata) report(sdata);
    }
  }
  rcu_read_unlock();
  if (array) {
    // An array without a single stored value is removed rather than sent empty.
    if (!stored) nla_nest_cancel(skb, array);
    else nla_nest_end(skb, array);
  }
  // None of the requested maps has a value here, so this is success with size 0, even if the array
  // could not be opened.
  if (!found) return 0;
  *res_diag_size = size;
  return err;
}
