// The reuse-port socket array: listening TCP or bound UDP sockets of
// port-reuse groups, stored by descriptor, from which a port-reuse program
// picks the member that takes a connection or datagram.  A stored socket's
// user-data word points back at its slot (bits 0x1 and 0x2 set), so that a
// socket leaving its group empties the slot itself.
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "net/socket.h"
#include "nolvo/bpf_map.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "bpf_array.h"

namespace {

// Keeps a two-way link between array slots and sockets: the slot holds the socket pointer, and the
// socket's user_data holds the slot address plus flag bits. Changes made through the map take
// reuseport_groups_lock first and then one socket's callback_lock, while lookups take no lock and
// depend on RCU. The array keeps no reference on a stored socket, so the back-link is what lets
// reuseport_array_detach_sock empty the slot. Sockets enter only through
// reuseport_array_update_fd, since the generic update entry refuses.
constexpr unsigned long USER_DATA_NOCOPY = 0x1, USER_DATA_REUSEPORT_ARRAY = 0x2, USER_DATA_MASK = 0x7;
constexpr u32 ARRAY_FLAGS = 0x19c;
constexpr u16 PROTO_TCP = 6, PROTO_UDP = 17;

struct reuseport_array {
  struct bpf_map map;
  struct sock *slots[];
};

reuseport_array *ra_of(struct bpf_map *map) { return (reuseport_array *)map; }

// Clears the socket's back-link and its slot; the caller holds the socket's callback lock.
void unlink_locked(struct sock *sk) {
  auto word = (unsigned long)sk->user_data;
  // A word without this bit does not point into such an array and is left alone. Slots are
  // pointer-aligned, so their low three bits are free for flags and masking with 0x7 gives back
  // the slot address.
  if (!(word & USER_DATA_REUSEPORT_ARRAY)) return;
  sk->user_data = nullptr;
  auto **slot = (struct sock **)(word & ~USER_DATA_MASK);
  __atomic_store_n(slot, (struct sock *)nullptr, __ATOMIC_RELEASE);
}

int ra_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  // Either size can carry a descriptor on update; only 8 bytes leave room for the socket cookie
  // that reuseport_array_lookup_cookie returns.
  if (c.value_size != 4 && c.value_size != 8) return -EINVAL;
  if (!c.max_entries || c.key_size != 4 || (c.map_flags & ~ARRAY_FLAGS)) return -EINVAL;
  if ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)) return -EINVAL;
  return 0;
}

struct bpf_map *ra_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return (struct bpf_map *)ERR_PTR(-EPERM);
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, 192 + (u64)c.max_entries * 4);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *a = (reuseport_array *)bpf_map_mem_alloc(sizeof(reuseport_array) + (u64)c.max_entries * sizeof(void *), -1);
  if (!a) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&a->map, attr);
  bpf_map_charge_transfer(&a->map.charge, &charge);
  return &a->map;
}

void ra_free(struct bpf_map *map) {
  reuseport_array *a = ra_of(map);
  spin_lock_bh(&reuseport_groups_lock);
  for (u32 i = 0; i < map->max_entries; i++) {
    struct sock *sk = a->slots[i];
    if (!sk) continue;
    spin_lock_bh(&sk->callback_lock);
    // Each socket must lose its link before the memory goes, or a later detach would write through
    // user_data into the freed array.
    unlink_locked(sk);
    spin_unlock_bh(&sk->callback_lock);
  }
  spin_unlock_bh(&reuseport_groups_lock);
  // Readers that reached the array or a slot earlier may still be inside an RCU read section, so
  // they are waited for before the free.
  synchronize_rcu();
  bpf_map_mem_free(a);
}

void *ra_lookup(struct bpf_map *map, void *key) {
  u32 i = *(u32 *)key;
  if (i >= map->max_entries) return nullptr;
  // No reference is taken, so the caller may use the socket only inside its RCU read section.
  return __atomic_load_n(&ra_of(map)->slots[i], __ATOMIC_ACQUIRE);
}

int ra_delete(struct bpf_map *map, void *key) {
  reuseport_array *a = ra_of(map);
  u32 i = *(u32 *)key;
  if (i >= map->max_entries) return -E2BIG;
  if (!__atomic_load_n(&a->slots[i], __ATOMIC_ACQUIRE)) return -ENOENT;
  spin_lock_bh(&reuseport_groups_lock);
  // The slot is read again because the socket may have left between the lock-free test and the
  // lock; the answer then stays -ENOENT.
  struct sock *sk = a->slots[i];
  int err = -ENOENT;
  if (sk) {
    spin_lock_bh(&sk->callback_lock);
    unlink_locked(sk);
    spin_unlock_bh(&sk->callback_lock);
    err = 0;
  }
  spin_unlock_bh(&reuseport_groups_lock);
  return err;
}

int update_check(struct sock *nsk, struct sock *old, const struct sock_reuseport_group *group, u64 flags) {
  if (old && flags == UPDATE_NOEXIST) return -EEXIST;
  if (!old && flags == UPDATE_EXIST) return -ENOENT;
  if ((nsk->protocol != PROTO_TCP && nsk->protocol != PROTO_UDP) ||
      (nsk->common.family != AF_INET && nsk->common.family != AF_INET6) ||
      (nsk->type != SOCK_STREAM && nsk->type != SOCK_DGRAM))
    return -ENOTSUPP;
  // Lookups hand out bare pointers under RCU, so the socket must be one whose freeing waits for
  // RCU readers. It must also be hashed and belong to a reuse group.
  if (!sock_flag(nsk, sk_flag::rcu_free) || sk_unhashed(nsk) || !group) return -EINVAL;
  // One user_data word can name only one slot, so a socket already stored, even at this same
  // index, gets -EBUSY.
  if (nsk->user_data) return -EBUSY;
  return 0;
}

int ra_no_update(struct bpf_map *, void *, void *, u64) { return -EINVAL; }

}  // namespace

void reuseport_array_detach_sock(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  unlink_locked(sk);
  spin_unlock_bh(&sk->callback_lock);
}

int reuseport_array_lookup_cookie(struct bpf_map *map, void *key, u64 *value) {
  if (map->value_size != 8) return -ENOSPC;
  rcu_read_lock();
  struct sock *sk = (struct sock *)ra_lookup(map, key);
  int err = -ENOENT;
  if (sk) {
    *value = sock_cookie_get_or_assign(sk);
    err = 0;
  }
  rcu_read_unlock();
  return err;
}

int reuseport_array_update_fd(struct bpf_map *map, void *key, void *value, u64 flags) {
  reuseport_array *a = ra_of(map);
  u32 i = *(u32 *)key;
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (i >= map->max_entries) return -E2BIG;
  u64 fd;
  if (map->value_size == 8) {
    memcpy(&fd, value, 8);
    // The limit is the largest int, so the cast below keeps an 8-byte value intact.
    if (fd > 2147483647ull) return -EINVAL;
  } else {
    fd = *(u32 *)value;
  }
  int err = 0;
  struct socket *sock = sockfd_lookup((int)fd, &err);
  if (!sock) return err;
  struct sock *nsk = sock->sk;
  if (!nsk) {
    sockfd_put(sock);
    return -EINVAL;
  }
  // An early refusal without locks, then the check that counts under them.
  err = update_check(nsk, __atomic_load_n(&a->slots[i], __ATOMIC_ACQUIRE),
                     __atomic_load_n(&nsk->reuseport_group, __ATOMIC_ACQUIRE), flags);
  if (!err) {
    spin_lock_bh(&reuseport_groups_lock);
    struct sock *old = a->slots[i];
    spin_lock_bh(&nsk->callback_lock);
    err = update_check(nsk, old, nsk->reuseport_group, flags);
    if (!err) {
      nsk->user_data = (void *)((unsigned long)&a->slots[i] | USER_DATA_NOCOPY | USER_DATA_REUSEPORT_ARRAY);
      // The back-link is written first and the slot published last, with release order to pair
      // with the acquire load in ra_lookup.
      __atomic_store_n(&a->slots[i], nsk, __ATOMIC_RELEASE);
    }
    spin_unlock_bh(&nsk->callback_lock);
    if (!err && old) {
      spin_lock_bh(&old->callback_lock);
      // unlink_locked would be wrong for the old socket: its word names this slot, which now holds
      // nsk, and the new entry would be cleared. old cannot be nsk, whose user_data had to be
      // null.
      old->user_data = nullptr;
      spin_unlock_bh(&old->callback_lock);
    }
    spin_unlock_bh(&reuseport_groups_lock);
  }
  sockfd_put(sock);
  return err;
}

const struct bpf_map_kind_ops reuseport_array_ops = {
    .map_alloc_check = ra_alloc_check,
    .map_alloc = ra_alloc,
    .map_free = ra_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = ra_lookup,
    .map_update_elem = ra_no_update,
    .map_delete_elem = ra_delete,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "reuseport_array",
};
