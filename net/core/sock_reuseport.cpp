// Port-reuse socket groups: sockets bound to one address and port with the
// reuse-port option share a group, and each incoming packet picks one
// member, by an attached program or by its flow hash.  Writers hold one
// lock with bottom halves off; selection reads the group under RCU.
#include "net/sock_reuseport.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/idr.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "sock_neighbours.h"

DEFINE_SPINLOCK(reuseport_groups_lock);

namespace {

DEFINE_IDA(reuseport_ids);

constexpr unsigned int GROUP_FIRST_CAPACITY = 128;

size_t group_size(unsigned int max_socks) {
  return sizeof(struct sock_reuseport_group) + max_socks * sizeof(struct sock *);
}

struct sock_reuseport_group *group_alloc(unsigned int max_socks) {
  auto *g = (struct sock_reuseport_group *)kzalloc(group_size(max_socks), GFP_ATOMIC);
  if (g) g->max_socks = (u16)max_socks;
  return g;
}

struct sock_reuseport_group *group_of(const struct sock *sk) {
  return __atomic_load_n(&sk->reuseport_group, __ATOMIC_ACQUIRE);
}

void publish(struct sock *sk, struct sock_reuseport_group *g) {
  __atomic_store_n(&sk->reuseport_group, g, __ATOMIC_RELEASE);
}

// The group's program and id go with it.
void reuseport_group_free_rcu(struct rcu_entry *head) {
  auto *g = container_of(head, struct sock_reuseport_group, rcu);
  if (g->prog) sk_filter_prog_release(g->prog);
  ida_free(&reuseport_ids, g->id);
  kfree(g);
}

// A replaced group: its program and id live on in the new one.
void group_free_moved_rcu(struct rcu_entry *head) { kfree(container_of(head, struct sock_reuseport_group, rcu)); }

// A copy with twice the room; every member points to it.  Null when the
// capacity would pass 65535 or memory is short.
struct sock_reuseport_group *group_grow(struct sock_reuseport_group *g) {
  unsigned int more = 2u * g->max_socks;
  if (more > 0xffff) return nullptr;
  struct sock_reuseport_group *n = group_alloc(more);
  if (!n) return nullptr;
  n->num_socks = g->num_socks;
  n->prog = g->prog;
  n->id = g->id;
  n->bind_any = g->bind_any;
  n->has_conns = g->has_conns;
  n->synq_overflow_ts = g->synq_overflow_ts;
  memcpy(n->socks, g->socks, g->num_socks * sizeof(struct sock *));
  for (unsigned int i = 0; i < n->num_socks; i++) publish(n->socks[i], n);
  call_rcu(&g->rcu, group_free_moved_rcu);
  return n;
}

// The member a classic filter names, or none (also for an index past the members).
struct sock *run_filter(struct sock_reuseport_group *g, struct bpf_prog *prog, struct skbuff *skb, int hdr_len) {
  struct skbuff *nskb = nullptr;
  if (skb_shared(skb)) {
    nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) return nullptr;
    skb = nskb;
  }
  struct sock *result = nullptr;
  if (pskb_pull(skb, (unsigned int)hdr_len)) {
    char saved[sizeof(skb->control_block)];
    if (prog->cb_access) memcpy(saved, skb->control_block, sizeof(saved));
    unsigned int index = bpf_prog_run(prog, skb);
    if (prog->cb_access) memcpy(skb->control_block, saved, sizeof(saved));
    __skb_push(skb, (unsigned int)hdr_len);
    if (index < g->num_socks) result = g->socks[index];
  }
  if (nskb) kfree_skb(nskb);
  return result;
}

} // namespace

int reuseport_alloc(struct sock *sk, bool bind_any) {
  spin_lock_bh(&reuseport_groups_lock);
  struct sock_reuseport_group *g = sk->reuseport_group;
  if (g) {
    // Binding again after a disconnect: the group stays, bind-any is only ever set.
    if (bind_any) g->bind_any = 1;
    spin_unlock_bh(&reuseport_groups_lock);
    return 0;
  }
  g = group_alloc(GROUP_FIRST_CAPACITY);
  if (!g) {
    spin_unlock_bh(&reuseport_groups_lock);
    return -ENOMEM;
  }
  int id = ida_alloc(&reuseport_ids, GFP_ATOMIC);
  if (id < 0) {
    kfree(g);
    spin_unlock_bh(&reuseport_groups_lock);
    return id;
  }
  g->id = (u32)id;
  g->socks[0] = sk;
  g->num_socks = 1;
  g->bind_any = bind_any;
  publish(sk, g);
  spin_unlock_bh(&reuseport_groups_lock);
  return 0;
}

int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_any) {
  if (!group_of(sk2)) {
    int err = reuseport_alloc(sk2, bind_any);
    if (err) return err;
  }
  spin_lock_bh(&reuseport_groups_lock);
  struct sock_reuseport_group *g = sk2->reuseport_group;
  struct sock_reuseport_group *old = sk->reuseport_group;
  if (old && old->num_socks != 1) {
    spin_unlock_bh(&reuseport_groups_lock);
    return -EBUSY;
  }
  if (g->num_socks == g->max_socks) {
    g = group_grow(g);
    if (!g) {
      spin_unlock_bh(&reuseport_groups_lock);
      return -ENOMEM;
    }
  }
  g->socks[g->num_socks] = sk;
  // The slot is filled before readers can count it.
  __atomic_store_n(&g->num_socks, (u16)(g->num_socks + 1), __ATOMIC_RELEASE);
  publish(sk, g);
  spin_unlock_bh(&reuseport_groups_lock);
  if (old) call_rcu(&old->rcu, reuseport_group_free_rcu);
  return 0;
}

void reuseport_detach_sock(struct sock *sk) {
  spin_lock_bh(&reuseport_groups_lock);
  struct sock_reuseport_group *g = sk->reuseport_group;
  if (g) {
    // A socket stored in a reuse-port array leaves its slot with the group.
    reuseport_array_detach_sock(sk);
    publish(sk, nullptr);
    for (unsigned int i = 0; i < g->num_socks; i++) {
      if (g->socks[i] != sk) continue;
      g->socks[i] = g->socks[g->num_socks - 1];
      g->num_socks--;
      break;
    }
    if (!g->num_socks) call_rcu(&g->rcu, reuseport_group_free_rcu);
  }
  spin_unlock_bh(&reuseport_groups_lock);
}

struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct skbuff *skb, int hdr_len) {
  struct sock *chosen = nullptr;
  rcu_read_lock();
  struct sock_reuseport_group *g = group_of(sk);
  if (g) {
    struct bpf_prog *prog = __atomic_load_n(&g->prog, __ATOMIC_ACQUIRE);
    unsigned int socks = __atomic_load_n(&g->num_socks, __ATOMIC_ACQUIRE);
    if (socks) {
      // A port-reuse program may choose or refuse; a classic filter picks by index.
      if (prog && skb && prog->type == BPF_PROG_TYPE_SK_REUSEPORT) {
        chosen = reuseport_select_by_prog(g, sk, prog, skb, hash);
        if (IS_ERR(chosen)) goto out;
      } else if (prog && skb) {
        chosen = run_filter(g, prog, skb, hdr_len);
      }
      if (!chosen) {
        unsigned int i = (unsigned int)(((u64)hash * socks) >> 32), j = i;
        while (g->socks[i]->common.state == TCP_ESTABLISHED) {
          if (++i >= socks) i = 0;
          if (i == j) goto out;
        }
        chosen = g->socks[i];
      }
    }
  }
out:
  rcu_read_unlock();
  return chosen;
}

int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog) {
  if (sk_unhashed(sk) && sk->common.reuseport) {
    int err = reuseport_alloc(sk, false);
    if (err) return err;
  } else if (!group_of(sk)) {
    return -EINVAL;
  }
  spin_lock_bh(&reuseport_groups_lock);
  struct sock_reuseport_group *g = sk->reuseport_group;
  struct bpf_prog *old = g->prog;
  __atomic_store_n(&g->prog, prog, __ATOMIC_RELEASE);
  spin_unlock_bh(&reuseport_groups_lock);
  if (old) sk_filter_prog_release(old);
  return 0;
}

int reuseport_detach_prog(struct sock *sk) {
  if (!group_of(sk)) return sk->common.reuseport ? -ENOENT : -EINVAL;
  spin_lock_bh(&reuseport_groups_lock);
  struct sock_reuseport_group *g = sk->reuseport_group;
  struct bpf_prog *old = g->prog;
  __atomic_store_n(&g->prog, (struct bpf_prog *)nullptr, __ATOMIC_RELEASE);
  spin_unlock_bh(&reuseport_groups_lock);
  if (!old) return -ENOENT;
  sk_filter_prog_release(old);
  return 0;
}

void reuseport_has_conns_set(struct sock *sk) {
  if (!group_of(sk)) return;
  spin_lock_bh(&reuseport_groups_lock);
  if (sk->reuseport_group) sk->reuseport_group->has_conns = 1;
  spin_unlock_bh(&reuseport_groups_lock);
}

bool reuseport_has_conns(const struct sock *sk) {
  struct sock_reuseport_group *g = group_of(sk);
  return g && g->has_conns;
}
