// Packet fanout groups: several sockets of one device and protocol share
// one receive hook, and each frame goes to one member chosen by the
// group's mode (flow hash, round robin, processor, rollover, random, queue
// or a BPF program).
#include "internal.h"
#include "net/bpf_net.h"

#include "net/flow_dissector.h"
#include "net/inet_frag.h"
#include "net/netdevice.h"
#include "net/dev_xdp.h"
#include "nolvo/bpf.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/mm_util.h"
#include "nolvo/string.h"

namespace {

DEFINE_MUTEX(fanout_mutex);
LIST_HEAD(fanout_groups);
u16 next_group_id;
constexpr u32 FANOUT_DEFAULT_MAX = 256, FANOUT_LIMIT = 65536;

struct pkt_fanout *group_of_hook(struct rx_protocol_handler *pt) {
  return container_of(pt, struct pkt_fanout, group_hook);
}

bool flow_is_huge(struct packet_socket *po, struct skbuff *skb) {
  struct pkt_rollover *r = po->rollover_state;
  if (!skb->hash) __skb_get_hash(skb);
  u32 rxhash = skb->hash;
  int count = 0;
  for (u32 h : r->flow_history)
    if (READ_ONCE(h) == rxhash) count++;
  u32 victim = prandom_u32() % 16;
  if (READ_ONCE(r->flow_history[victim]) != rxhash) WRITE_ONCE(r->flow_history[victim], rxhash);
  return count > 8;
}

u32 fanout_rollover(struct pkt_fanout *f, struct skbuff *skb, u32 idx, bool try_self, u32 num) {
  struct packet_socket *po = pkt_sk(f->member_sockets[idx]);
  struct packet_socket *po_skip = nullptr;
  int room = ROOM_NONE;
  if (try_self) {
    room = pkt_rx_room_update(po, skb);
    if (room == ROOM_NORMAL || (room == ROOM_LOW && !flow_is_huge(po, skb))) return idx;
    po_skip = po;
  }
  u32 i, j;
  i = j = READ_ONCE(po->rollover_state->rollover_start);
  if (i > num - 1) i = j = num - 1;
  do {
    struct packet_socket *po_next = pkt_sk(f->member_sockets[i]);
    if (po_next != po_skip && !READ_ONCE(po_next->under_pressure) && pkt_rx_room_update(po_next, skb) == ROOM_NORMAL) {
      if (i != j) WRITE_ONCE(po->rollover_state->rollover_start, i);
      atomic_inc(&po->rollover_state->rolled_count);
      if (room == ROOM_LOW) atomic_inc(&po->rollover_state->rolled_huge_count);
      return i;
    }
    if (++i == num) i = 0;
  } while (i != j);
  atomic_inc(&po->rollover_state->failed_count);
  return idx;
}

u32 fanout_program(struct pkt_fanout *f, struct skbuff *skb, u32 num) {
  u32 ret = 0;
  rcu_read_lock();
  struct bpf_prog *prog = rcu_dereference(f->program);
  if (prog) ret = bpf_prog_run_scratch_cleared(prog, skb) % num;
  rcu_read_unlock();
  return ret;
}

int pkt_fanout_dispatch(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                        struct net_device *orig_dev) {
  struct pkt_fanout *f = group_of_hook(pt);
  u32 num = READ_ONCE(f->member_count);
  if (dev_net(dev) != f->group_net || !num) {
    kfree_skb(skb);
    return 0;
  }
  if (f->fanout_flags & PKT_FANOUT_FLAG_DEFRAG) {
    // Fragments wait for their datagram, which comes back as one frame.
    skb = ip_check_defrag(f->group_net, skb, IP_DEFRAG_AF_PACKET);
    if (!skb) return 0;
  }
  u32 idx;
  switch (f->fanout_mode) {
  case PKT_FANOUT_HASH:
  default:
    idx = (u32)(((u64)__skb_get_hash_symmetric(skb) * num) >> 32);
    break;
  case PKT_FANOUT_LB: idx = (u32)atomic_inc_return(&f->rr_counter) % num; break;
  case PKT_FANOUT_CPU: idx = 0  /* one processor */; break;
  case PKT_FANOUT_RND: idx = (u32)(((u64)prandom_u32() * num) >> 32); break;
  case PKT_FANOUT_QM: idx = (u32)skb->queue_index % num; break;
  case PKT_FANOUT_ROLLOVER: idx = fanout_rollover(f, skb, 0, false, num); break;
  case PKT_FANOUT_CBPF:
  case PKT_FANOUT_EBPF: idx = fanout_program(f, skb, num); break;
  }
  if (f->fanout_flags & PKT_FANOUT_FLAG_ROLLOVER) idx = fanout_rollover(f, skb, idx, true, num);
  struct packet_socket *po = pkt_sk(f->member_sockets[idx]);
  return po->rx_hook.receive_fn(skb, dev, &po->rx_hook, orig_dev);
}

bool pkt_fanout_owner_match(struct rx_protocol_handler *pt, struct sock *sk) {
  if (!sk || sk->common.family != AF_PACKET) return false;
  return pkt_sk(sk)->fanout_group == group_of_hook(pt);
}

// A program the group no longer points at, freed once no reader can hold it
// (a classic one is destroyed, an extended one loses the group's reference).
void program_release(struct pkt_fanout *f, struct bpf_prog *old) {
  if (!old) return;
  synchronize_net();
  if (f->fanout_mode == PKT_FANOUT_CBPF)
    bpf_prog_destroy(old);
  else
    bpf_prog_put(old);
}

} // namespace

void pkt_fanout_link(struct sock *sk, struct packet_socket *po) {
  struct pkt_fanout *f = po->fanout_group;
  spin_lock(&f->lock);
  f->member_sockets[f->member_count] = sk;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  WRITE_ONCE(f->member_count, f->member_count + 1);
  if (f->member_count == 1) dev_add_pack(&f->group_hook);
  spin_unlock(&f->lock);
}

void pkt_fanout_unlink(struct sock *sk, struct packet_socket *po) {
  struct pkt_fanout *f = po->fanout_group;
  spin_lock(&f->lock);
  u32 i;
  for (i = 0; i < f->member_count; i++)
    if (f->member_sockets[i] == sk) break;
  BUG_ON(i >= f->member_count);
  f->member_sockets[i] = f->member_sockets[f->member_count - 1];
  WRITE_ONCE(f->member_count, f->member_count - 1);
  if (f->member_count == 0) __dev_remove_pack(&f->group_hook);
  spin_unlock(&f->lock);
}

int pkt_fanout_join(struct sock *sk, u16 id, u16 type_flags, u32 max_members_word) {
  struct packet_socket *po = pkt_sk(sk);
  struct pkt_fanout *f, *match = nullptr;
  u8 type = type_flags & 0xff;
  u8 flags = (u8)(type_flags >> 8);
  u32 max_members = max_members_word;
  struct pkt_rollover *rollover = nullptr;
  int err;
  if ((type == PKT_FANOUT_ROLLOVER && (flags & PKT_FANOUT_FLAG_ROLLOVER)) || type > PKT_FANOUT_EBPF) return -EINVAL;
  mutex_lock(&fanout_mutex);
  err = -EALREADY;
  if (po->fanout_group) goto out;
  if (type == PKT_FANOUT_ROLLOVER || (flags & PKT_FANOUT_FLAG_ROLLOVER)) {
    err = -ENOMEM;
    rollover = (struct pkt_rollover *)kzalloc(sizeof(*rollover), GFP_KERNEL);
    if (!rollover) goto out;
  }
  if (flags & PKT_FANOUT_FLAG_UNIQUEID) {
    err = -EINVAL;
    if (id != 0) goto out;
    // The first id from next_group_id on that no group of this namespace uses.
    u16 cand = next_group_id;
    bool found = false;
    for (u32 tries = 0; tries < 65536 && !found; tries++, cand++) {
      bool used = false;
      list_for_each_entry(f, &fanout_groups, list_link) {
        if (f->group_id == cand && f->group_net == sock_net(sk)) {
          used = true;
          break;
        }
      }
      if (!used) found = true;
    }
    err = -ENOMEM;
    if (!found) goto out;
    id = (u16)(cand - 1);
    next_group_id = (u16)(id + 1);
    flags &= (u8)~PKT_FANOUT_FLAG_UNIQUEID;
  }
  list_for_each_entry(f, &fanout_groups, list_link) {
    if (f->group_id == id && f->group_net == sock_net(sk)) {
      match = f;
      break;
    }
  }
  err = -EINVAL;
  if (match) {
    if (match->fanout_flags != flags) goto out;
    if (max_members && match->max_members != max_members) goto out;
  } else {
    if (max_members > FANOUT_LIMIT) goto out;
    if (!max_members) max_members = FANOUT_DEFAULT_MAX;
    err = -ENOMEM;
    match = (struct pkt_fanout *)kvzalloc(sizeof(*match) + max_members * sizeof(struct sock *), GFP_KERNEL);
    if (!match) goto out;
    match->group_net = sock_net(sk);
    match->group_id = id;
    match->fanout_mode = type;
    match->fanout_flags = flags;
    match->max_members = max_members;
    atomic_set(&match->rr_counter, 0);
    match->program = nullptr;
    spin_lock_init(&match->lock);
    refcount_set(&match->socket_refs, 0);
    match->group_hook.proto_type = po->rx_hook.proto_type;
    match->group_hook.bound_dev = po->rx_hook.bound_dev;
    match->group_hook.receive_fn = pkt_fanout_dispatch;
    match->group_hook.owner_match_fn = pkt_fanout_owner_match;
    match->group_hook.owner_namespace = sock_net(sk);
    // The group's hook carries the group as its owner; the owner-match
    // function then keeps every member's sends from the group's taps.
    match->group_hook.owner_socket = reinterpret_cast<struct sock *>(match);
    INIT_LIST_HEAD(&match->group_hook.registry_link);
    list_add(&match->list_link, &fanout_groups);
  }
  spin_lock(&po->bind_lock);
  err = -EINVAL;
  if (po->hooked && match->fanout_mode == type && match->group_hook.proto_type == po->rx_hook.proto_type &&
      match->group_hook.bound_dev == po->rx_hook.bound_dev) {
    err = -ENOSPC;
    if (refcount_read(&match->socket_refs) < match->max_members) {
      __dev_remove_pack(&po->rx_hook);
      po->fanout_group = match;
      po->rollover_state = rollover;
      rollover = nullptr;
      refcount_set(&match->socket_refs, refcount_read(&match->socket_refs) + 1);
      pkt_fanout_link(sk, po);
      err = 0;
    }
  }
  spin_unlock(&po->bind_lock);
  if (err && !refcount_read(&match->socket_refs)) {
    list_del(&match->list_link);
    kvfree(match);
  }
out:
  kfree(rollover);
  mutex_unlock(&fanout_mutex);
  return err;
}

struct pkt_fanout *pkt_fanout_leave(struct sock *sk) {
  struct packet_socket *po = pkt_sk(sk);
  mutex_lock(&fanout_mutex);
  struct pkt_fanout *f = po->fanout_group;
  if (f) {
    po->fanout_group = nullptr;
    if (refcount_dec_and_test(&f->socket_refs))
      list_del(&f->list_link);
    else
      f = nullptr;
  }
  mutex_unlock(&fanout_mutex);
  return f;
}

void pkt_fanout_release(struct pkt_fanout *f) {
  if (f->fanout_mode == PKT_FANOUT_CBPF || f->fanout_mode == PKT_FANOUT_EBPF) {
    struct bpf_prog *old = f->program;
    f->program = nullptr;
    program_release(f, old);
  }
  kvfree(f);
}

int pkt_fanout_set_program(struct sock *sk, struct sockopt_value data, unsigned int len) {
  struct packet_socket *po = pkt_sk(sk);
  struct pkt_fanout *f = po->fanout_group;
  if (!f) return -EINVAL;
  if (f->fanout_mode != PKT_FANOUT_CBPF && f->fanout_mode != PKT_FANOUT_EBPF) return -EINVAL;
  if (sock_flag(sk, sk_flag::filter_locked)) return -EPERM;
  struct bpf_prog *nprog = nullptr;
  if (f->fanout_mode == PKT_FANOUT_CBPF) {
    struct classic_prog_desc fprog;
    int err = copy_bpf_fprog_from_user(&fprog, data, (int)len);
    if (err) return err;
    err = bpf_prog_create_from_user(&nprog, &fprog, nullptr, false);
    if (err) return err;
  } else {
    if (len != sizeof(u32)) return -EINVAL;
    u32 fd;
    if (sockopt_copy_in(&fd, data, sizeof(fd))) return -EFAULT;
    nprog = bpf_prog_get_type_dev((int)fd, 1, false);
    if (IS_ERR(nprog)) return (int)PTR_ERR(nprog);
  }
  spin_lock(&f->lock);
  struct bpf_prog *old = f->program;
  rcu_assign_pointer(f->program, nprog);
  spin_unlock(&f->lock);
  program_release(f, old);
  return 0;
}
