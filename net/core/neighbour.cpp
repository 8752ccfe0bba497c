// Neighbour entries: creation and lookup, the state machine driven by
// output, the entry timer and updates, the resolution queue, the output
// functions (resolving, connected, direct and the cached header), and the
// final teardown.
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "neighbour_internal.h"

namespace {

int neigh_discard_output(struct neighbour *n, struct skbuff *skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

unsigned long retrans(const struct neighbour *n) {
  int r = neigh_var(n->tunables, NEIGH_VAR_RETRANS_TIME);
  return r > 1 ? (unsigned long)r : 1;
}

int max_probes(const struct neighbour *n) {
  const struct neigh_tunables *p = n->tunables;
  return neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES) +
         (n->state & NUD_PROBE ? neigh_var(p, NEIGH_VAR_MCAST_REPROBES) : neigh_var(p, NEIGH_VAR_MCAST_PROBES));
}

void neigh_arm_timer(struct neighbour *n, unsigned long when) {
  neigh_hold(n);
  if (mod_timer(&n->timer, when)) {
    pr_err("NEIGH: BUG, double timer add, state is %x\n", n->state);
    dump_stack();
  }
}

bool neigh_disarm_timer(struct neighbour *n) {
  if ((n->state & NUD_IN_TIMER) && del_timer(&n->timer)) {
    neigh_release(n);
    return true;
  }
  return false;
}

void neigh_tunables_put(struct neigh_tunables *p) {
  if (refcount_dec_and_test(&p->refcnt)) kfree(p);
}

void neigh_free_rcu(struct rcu_entry *head) {
  kfree(container_of(head, struct neighbour, rcu_head));
}

// Sends one probe; called with the entry lock held, which it drops.
void neigh_send_probe(struct neighbour *n) {
  struct skbuff *skb = skb_peek_tail(&n->pending_queue);
  if (skb) skb = skb_clone(skb, GFP_ATOMIC);
  spin_unlock_bh(&n->lock);
  if (n->ops->solicit) n->ops->solicit(n, skb);
  atomic_inc(&n->probes);
  kfree_skb(skb);
}

// Hands the queued packets to the family's error report; entry lock held.
void neigh_fail_pending(struct neighbour *n) {
  n->table->stats.res_failed++;
  n->updated_at = jiffies;
  struct skbuff *skb;
  while (n->state == NUD_FAILED && (skb = __skb_dequeue(&n->pending_queue))) {
    spin_unlock_bh(&n->lock);
    n->ops->error_report(n, skb);
    spin_lock_bh(&n->lock);
  }
  __skb_queue_purge(&n->pending_queue);
  n->pending_bytes = 0;
}

void neigh_set_output(struct neighbour *n, bool connected) {
  n->output = connected ? n->ops->connected_output : n->ops->output;
}

void neigh_entry_timer(struct wheel_timer *t) {
  struct neighbour *n = container_of(t, struct neighbour, timer);
  unsigned long now = jiffies, next = now + HZ;
  bool notify = false;
  spin_lock_bh(&n->lock);
  u8 state = n->state;
  if (!(state & NUD_IN_TIMER)) {
    spin_unlock_bh(&n->lock);
    neigh_release(n);
    return;
  }
  const struct neigh_tunables *p = n->tunables;
  if (state & NUD_REACHABLE) {
    if (time_before_eq(now, n->confirmed_at + (unsigned long)p->reachable_time)) {
      next = n->confirmed_at + (unsigned long)p->reachable_time;
    } else if (time_before_eq(now, n->used_at + (unsigned long)neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->state = NUD_DELAY;
      n->updated_at = now;
      neigh_set_output(n, false);
      next = now + (unsigned long)neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME);
    } else {
      n->state = NUD_STALE;
      n->updated_at = now;
      neigh_set_output(n, false);
      notify = true;
    }
  } else if (state & NUD_DELAY) {
    if (time_before_eq(now, n->confirmed_at + (unsigned long)neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME))) {
      n->state = NUD_REACHABLE;
      n->updated_at = now;
      neigh_set_output(n, true);
      notify = true;
      next = n->confirmed_at + (unsigned long)p->reachable_time;
    } else {
      n->state = NUD_PROBE;
      n->updated_at = now;
      atomic_set(&n->probes, 0);
      notify = true;
      next = now + retrans(n);
    }
  } else {
    next = now + retrans(n);
  }
  if ((n->state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&n->probes) >= max_probes(n)) {
    n->state = NUD_FAILED;
    notify = true;
    neigh_fail_pending(n);
    goto out;
  }
  if (n->state & NUD_IN_TIMER) {
    if (time_before(next, now + 1)) next = now + 1;
    if (!mod_timer(&n->timer, next)) neigh_hold(n);
  }
  if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
    neigh_send_probe(n);
  } else {
  out:
    spin_unlock_bh(&n->lock);
  }
  if (notify) neigh_announce_change(n, 0);
  neigh_release(n);
}

} // namespace

// ---- creation and lookup ------------------------------------------------------------------------------

int neigh_rand_reach_time(int base) {
  return base ? (int)(get_random_u32() % (u32)base) + (base >> 1) : 0;
}

struct neighbour *neigh_alloc_entry(struct neigh_table *tbl, struct net_device *dev, u8 flags, bool exempt);

struct neighbour *neigh_create_full(struct neigh_table *tbl, const void *pkey, struct net_device *dev, u8 flags,
                                    bool exempt_from_gc, bool want_ref) {
  struct neighbour *n = neigh_alloc_entry(tbl, dev, flags, exempt_from_gc);
  if (IS_ERR(n)) return n;
  int err;
  memcpy(n->key, pkey, tbl->key_len);
  n->dev = dev;
  dev_hold(dev);
  if (tbl->constructor && (err = tbl->constructor(n)) < 0) goto out_release;
  if (dev->driver_ops && dev->driver_ops->ndo_neigh_construct && (err = dev->driver_ops->ndo_neigh_construct(dev, n)) < 0)
    goto out_release;
  if (n->tunables->entry_setup && (err = n->tunables->entry_setup(n)) < 0) goto out_release;
  n->confirmed_at = jiffies - (unsigned long)(neigh_var(n->tunables, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);

  spin_lock_bh(&tbl->lock);
  {
    struct neigh_bucket_array *nht = tbl->buckets;
    if ((u32)atomic_read(&tbl->entries) > (1u << nht->shift)) nht = neigh_buckets_grow(tbl);
    u32 h = tbl->hash(n->key, dev, nht->seeds) >> (32 - nht->shift);
    if (n->tunables->dead) {
      err = -EINVAL;
      spin_unlock_bh(&tbl->lock);
      goto out_release;
    }
    for (struct neighbour *n1 = nht->buckets[h]; n1; n1 = n1->next_in_bucket) {
      if (n1->dev == dev && !memcmp(n1->key, n->key, tbl->key_len)) {
        if (want_ref) neigh_hold(n1);
        spin_unlock_bh(&tbl->lock);
        if (!exempt_from_gc) atomic_dec(&tbl->gc_entries);
        neigh_release(n);
        return n1;
      }
    }
    n->dead = 0;
    if (!exempt_from_gc) list_add_tail(&n->gc_link, &tbl->gc_list);
    if (want_ref) neigh_hold(n);
    n->next_in_bucket = nht->buckets[h];
    rcu_assign_pointer(nht->buckets[h], n);
  }
  spin_unlock_bh(&tbl->lock);
  return n;

out_release:
  if (!exempt_from_gc) atomic_dec(&tbl->gc_entries);
  neigh_release(n);
  return (struct neighbour *)ERR_PTR(err);
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref) {
  return neigh_create_full(tbl, pkey, dev, 0, false, want_ref);
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev) {
  tbl->stats.lookups++;
  struct neighbour *found = nullptr;
  rcu_read_lock();
  struct neigh_bucket_array *nht = rcu_dereference(tbl->buckets);
  u32 h = tbl->hash(pkey, dev, nht->seeds) >> (32 - nht->shift);
  for (struct neighbour *n = rcu_dereference(nht->buckets[h]); n; n = rcu_dereference(n->next_in_bucket)) {
    if (n->dev == dev && tbl->key_equal(n, pkey)) {
      if (refcount_inc_not_zero(&n->refcount)) {
        found = n;
        tbl->stats.hits++;
      }
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net_namespace *net, const void *pkey) {
  tbl->stats.lookups++;
  struct neighbour *found = nullptr;
  rcu_read_lock();
  struct neigh_bucket_array *nht = rcu_dereference(tbl->buckets);
  for (unsigned int b = 0; b < (1u << nht->shift) && !found; b++) {
    for (struct neighbour *n = rcu_dereference(nht->buckets[b]); n; n = rcu_dereference(n->next_in_bucket)) {
      if (!memcmp(n->key, pkey, tbl->key_len) && dev_net(n->dev) == net) {
        if (refcount_inc_not_zero(&n->refcount)) {
          found = n;
          tbl->stats.hits++;
        }
        break;
      }
    }
  }
  rcu_read_unlock();
  return found;
}

// ---- resolution --------------------------------------------------------------------------------------

int __neigh_event_send(struct neighbour *n, struct skbuff *skb) {
  bool immediate_probe = false;
  spin_lock_bh(&n->lock);
  if (n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) {
    spin_unlock_bh(&n->lock);
    return 0;
  }
  if (n->dead) {
    spin_unlock_bh(&n->lock);
    if (n->state & NUD_STALE) return 0;
    kfree_skb(skb);
    return 1;
  }
  unsigned long now = jiffies;
  if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
    if (neigh_var(n->tunables, NEIGH_VAR_MCAST_PROBES) + neigh_var(n->tunables, NEIGH_VAR_APP_PROBES)) {
      atomic_set(&n->probes, neigh_var(n->tunables, NEIGH_VAR_UCAST_PROBES));
      neigh_disarm_timer(n);
      n->state = NUD_INCOMPLETE;
      n->updated_at = now;
      neigh_arm_timer(n, now + retrans(n));
      immediate_probe = true;
    } else {
      n->state = NUD_FAILED;
      n->updated_at = now;
      spin_unlock_bh(&n->lock);
      kfree_skb(skb);
      return 1;
    }
  } else if (n->state & NUD_STALE) {
    neigh_disarm_timer(n);
    n->state = NUD_DELAY;
    n->updated_at = now;
    neigh_arm_timer(n, now + (unsigned long)neigh_var(n->tunables, NEIGH_VAR_DELAY_PROBE_TIME));
    spin_unlock_bh(&n->lock);
    return 0;
  }
  // INCOMPLETE: queue, making room from the oldest.
  if (skb) {
    unsigned int limit = (unsigned int)neigh_var(n->tunables, NEIGH_VAR_QUEUE_LEN_BYTES);
    while (n->pending_bytes + skb->true_size > limit) {
      struct skbuff *old = __skb_dequeue(&n->pending_queue);
      if (!old) break;
      n->pending_bytes -= old->true_size;
      kfree_skb(old);
      n->table->stats.unresolved_discards++;
    }
    skb_dst_force(skb);  // the route must outlast the wait in the queue
    __skb_queue_tail(&n->pending_queue, skb);
    n->pending_bytes += skb->true_size;
  }
  if (immediate_probe)
    neigh_send_probe(n);
  else
    spin_unlock_bh(&n->lock);
  return 1;
}

void __neigh_set_probe_once(struct neighbour *n) {
  if (n->dead) return;
  n->updated_at = jiffies;
  if (!(n->state & NUD_FAILED)) return;
  n->state = NUD_INCOMPLETE;
  atomic_set(&n->probes, neigh_var(n->tunables, NEIGH_VAR_UCAST_PROBES) +
                             neigh_var(n->tunables, NEIGH_VAR_APP_PROBES) +
                             neigh_var(n->tunables, NEIGH_VAR_MCAST_PROBES));
  neigh_arm_timer(n, jiffies + retrans(n));
}

// ---- updates ---------------------------------------------------------------------------------------

namespace {

void set_extack(struct netlink_extended_ack *extack, const char *msg) {
  if (extack) extack->msg = msg;
}

void neigh_sync_gc_membership(struct neighbour *n) {
  struct neigh_table *tbl = n->table;
  spin_lock_bh(&tbl->lock);
  spin_lock(&n->lock);
  if (!n->dead) {
    bool exempt = (n->state & NUD_PERMANENT) || (n->flags & NTF_EXTERNAL);
    bool on_list = !list_empty(&n->gc_link);
    if (exempt && on_list) {
      list_del_init(&n->gc_link);
      atomic_dec(&tbl->gc_entries);
    } else if (!exempt && !on_list) {
      list_add_tail(&n->gc_link, &tbl->gc_list);
      atomic_inc(&tbl->gc_entries);
    }
  }
  spin_unlock(&n->lock);
  spin_unlock_bh(&tbl->lock);
}

void neigh_update_hhs(struct neighbour *n) {
  const struct header_ops *ops = n->dev->header_ops;
  if (!ops || !ops->cache_update) return;
  struct hh_cache *hh = &n->header_cache;
  if (!READ_ONCE(hh->hh_len)) return;
  // Bottom halves are off (the entry lock): no transmit comes between.
  seqcount_write_begin(&hh->hh_seq);
  ops->cache_update(hh, n->dev, n->link_addr);
  seqcount_write_end(&hh->hh_seq);
}

} // namespace

int neigh_update_core(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                      struct netlink_extended_ack *extack) {
  bool update_isrouter = false, notify = false, gc_update = false;
  struct net_device *dev = n->dev;
  int err = 0;
  spin_lock_bh(&n->lock);
  u8 old = n->state;
  if (n->dead) {
    set_extack(extack, "Neighbor entry is now dead");
    spin_unlock_bh(&n->lock);
    return -EPERM;
  }
  if (!(flags & NEIGH_UPD_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) {
    spin_unlock_bh(&n->lock);
    return -EPERM;
  }
  if (flags & NEIGH_UPD_ADMIN) {
    u8 ext = (flags & NEIGH_UPD_EXTERNAL) ? NTF_EXTERNAL : 0;
    if ((n->flags ^ ext) & NTF_EXTERNAL) {
      n->flags = (u8)((n->flags & ~NTF_EXTERNAL) | ext);
      notify = gc_update = true;
    }
  }
  if (flags & NEIGH_UPD_USE) {
    if (n->state & NUD_PERMANENT) gc_update = true;
    n->state = (u8)(n->state & ~NUD_PERMANENT);
    new_state = n->state;
    goto out;
  }
  if (!(new_state & NUD_VALID)) {
    neigh_disarm_timer(n);
    if (old & NUD_CONNECTED) neigh_set_output(n, false);
    n->state = new_state;
    if (old & NUD_VALID) notify = true;
    if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
      neigh_fail_pending(n);
      notify = true;
    }
    goto out;
  }
  if (!dev->addr_len) {
    lladdr = n->link_addr;
  } else if (lladdr) {
    if ((old & NUD_VALID) && !memcmp(lladdr, n->link_addr, dev->addr_len)) lladdr = n->link_addr;
  } else {
    if (!(old & NUD_VALID)) {
      set_extack(extack, "No link layer address given");
      err = -EINVAL;
      goto out;
    }
    lladdr = n->link_addr;
  }
  if (new_state & NUD_CONNECTED) n->confirmed_at = jiffies;
  update_isrouter = flags & NEIGH_UPD_OVERRIDE_ROUTER;
  if (old & NUD_VALID) {
    if (lladdr != n->link_addr && !(flags & NEIGH_UPD_OVERRIDE)) {
      update_isrouter = false;
      if ((flags & NEIGH_UPD_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
        lladdr = n->link_addr;
        new_state = NUD_STALE;
      } else {
        goto out;
      }
    } else if (lladdr == n->link_addr && new_state == NUD_STALE && !(flags & NEIGH_UPD_ADMIN)) {
      new_state = old;
    }
  }
  if (new_state != old || lladdr != n->link_addr) n->updated_at = jiffies;
  if (new_state != old) {
    neigh_disarm_timer(n);
    if (new_state & NUD_PROBE) atomic_set(&n->probes, 0);
    if (new_state & NUD_IN_TIMER)
      neigh_arm_timer(n, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)n->tunables->reachable_time : 0));
    n->state = new_state;
    notify = true;
  }
  if (lladdr != n->link_addr) {
    seqcount_write_begin(&n->addr_seq);
    memcpy(n->link_addr, lladdr, dev->addr_len);
    neigh_update_hhs(n);
    seqcount_write_end(&n->addr_seq);
    if (!(new_state & NUD_CONNECTED))
      n->confirmed_at = jiffies - (unsigned long)(neigh_var(n->tunables, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);
    notify = true;
  }
  if (new_state == old) goto out;
  neigh_set_output(n, new_state & NUD_CONNECTED);
  if (!(old & NUD_VALID)) {
    struct skbuff *skb;
    while ((n->state & NUD_VALID) && (skb = __skb_dequeue(&n->pending_queue))) {
      struct route_dst *dst = skb_dst(skb);
      struct neighbour *n2 = nullptr, *n1 = n;
      spin_unlock_bh(&n->lock);
      if (dst && dst->obsolete != 2 && dst->ops && dst->ops->neigh_lookup) {
        n2 = dst->ops->neigh_lookup(dst, skb, n->key);
        if (IS_ERR(n2)) n2 = nullptr;  // the route's lookup may answer with an error
        if (n2) n1 = n2;
      }
      n1->output(n1, skb);
      if (n2) neigh_release(n2);
      spin_lock_bh(&n->lock);
    }
    __skb_queue_purge(&n->pending_queue);
    n->pending_bytes = 0;
  }
out:
  if (update_isrouter) {
    u8 r = (flags & NEIGH_UPD_IS_ROUTER) ? NTF_ROUTER : 0;
    if ((n->flags ^ r) & NTF_ROUTER) {
      n->flags = (u8)((n->flags & ~NTF_ROUTER) | r);
      notify = true;
    }
  }
  spin_unlock_bh(&n->lock);
  if (((new_state ^ old) & NUD_PERMANENT) || gc_update) neigh_sync_gc_membership(n);
  if (notify) neigh_announce_change(n, nlmsg_pid);
  return err;
}

int neigh_update(struct neighbour *n, const u8 *lladdr, u8 state, u32 flags, u32 nlmsg_pid) {
  return neigh_update_core(n, lladdr, state, flags, nlmsg_pid, nullptr);
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr,
                                 struct net_device *dev) {
  struct neighbour *n = neigh_lookup(tbl, saddr, dev);
  if (!n && (lladdr || !dev->addr_len)) {
    n = __neigh_create(tbl, saddr, dev, true);
    if (IS_ERR(n)) n = nullptr;
  }
  if (n) neigh_update(n, lladdr, NUD_STALE, NEIGH_UPD_OVERRIDE, 0);
  return n;
}

// ---- output -------------------------------------------------------------------------------------------

namespace {

int build_header_and_send(struct neighbour *n, struct skbuff *skb) {
  struct net_device *dev = n->dev;
  int err;
  u32 seq;
  do {
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    seq = seqcount_read_begin(&n->addr_seq);
    err = dev->header_ops && dev->header_ops->create
              ? dev->header_ops->create(skb, dev, __builtin_bswap16(skb->protocol), n->link_addr, nullptr, skb->len)
              : 0;
  } while (seqcount_read_retry(&n->addr_seq, seq));
  if (err < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return dev_queue_xmit(skb);
}

} // namespace

int neigh_resolve_output(struct neighbour *n, struct skbuff *skb) {
  if (neigh_event_send(n, skb)) return 0;
  struct net_device *dev = n->dev;
  if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->header_cache.hh_len)) {
    spin_lock_bh(&n->lock);
    if (!n->header_cache.hh_len) dev->header_ops->cache(n, &n->header_cache, n->table->protocol);
    spin_unlock_bh(&n->lock);
  }
  return build_header_and_send(n, skb);
}

int neigh_connected_output(struct neighbour *n, struct skbuff *skb) { return build_header_and_send(n, skb); }

int neigh_direct_output(struct neighbour *n, struct skbuff *skb) { return dev_queue_xmit(skb); }

int neigh_hh_output(const struct hh_cache *hh, struct skbuff *skb) {
  unsigned int hh_len, alen;
  u32 seq;
  do {
    seq = seqcount_read_begin(&hh->hh_seq);
    hh_len = READ_ONCE(hh->hh_len);
    alen = hh_len <= HH_DATA_MOD ? HH_DATA_MOD : (hh_len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1);
    if (skb_headroom(skb) < alen) break;
    memcpy(skb->data - alen, hh->hh_data, alen);
  } while (seqcount_read_retry(&hh->hh_seq, seq));
  if (skb_headroom(skb) < alen) {
    WARN_ONCE(1, "neigh_hh_output: no headroom for the cached header\n");
    kfree_skb(skb);
    return 1;
  }
  __skb_push(skb, hh_len);
  return dev_queue_xmit(skb);
}

namespace {

// The entry of (key, dev) without a reference and without counting the
// lookup; null when absent.  The caller is in a read-side section.
struct neighbour *neigh_lookup_noref(struct neigh_table *tbl, const void *pkey, struct net_device *dev) {
  struct neigh_bucket_array *nht = rcu_dereference(tbl->buckets);
  u32 h = tbl->hash(pkey, dev, nht->seeds) >> (32 - nht->shift);
  for (struct neighbour *n = rcu_dereference(nht->buckets[h]); n; n = rcu_dereference(n->next_in_bucket))
    if (n->dev == dev && tbl->key_equal(n, pkey)) return n;
  return nullptr;
}

} // namespace

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct skbuff *skb) {
  if (index < NEIGH_LINK_TABLE) {
    struct neigh_table *tbl = neigh_table_get(index);
    if (!tbl) return -EAFNOSUPPORT;
    u32 key4 = 0;
    const void *key = addr;
    if (index == NEIGH_ARP_TABLE) {
      if (!(dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) memcpy(&key4, addr, 4);
      key = &key4;
    }
    // No reference: a removal frees the entry only after this read side ends.
    rcu_read_lock();
    local_bh_disable();
    struct neighbour *n = neigh_lookup_noref(tbl, key, dev);
    if (!n) n = neigh_create_full(tbl, key, dev, 0, false, false);
    int err;
    if (IS_ERR(n)) {
      kfree_skb(skb);
      err = (int)PTR_ERR(n);
    } else {
      err = n->output(n, skb);
    }
    local_bh_enable();
    rcu_read_unlock();
    return err;
  }
  if (index == NEIGH_LINK_TABLE) {
    int err = dev->header_ops && dev->header_ops->create
                  ? dev->header_ops->create(skb, dev, __builtin_bswap16(skb->protocol), addr, nullptr, skb->len)
                  : 0;
    if (err < 0) {
      kfree_skb(skb);
      return err;
    }
    return dev_queue_xmit(skb);
  }
  return -EAFNOSUPPORT;
}

// ---- teardown ---------------------------------------------------------------------------------------

void neigh_destroy(struct neighbour *n) {
  n->table->stats.destroys++;
  if (!n->dead) {
    pr_warn("neighbour: Destroying alive neighbour %p\n", n);
    dump_stack();
    return;
  }
  if (del_timer(&n->timer)) pr_warn("neighbour: Impossible event\n");
  __skb_queue_purge(&n->pending_queue);
  n->pending_bytes = 0;
  if (n->dev) {
    if (n->dev->driver_ops && n->dev->driver_ops->ndo_neigh_destroy) n->dev->driver_ops->ndo_neigh_destroy(n->dev, n);
    dev_put(n->dev);
  }
  neigh_tunables_put(n->tunables);
  atomic_dec(&n->table->entries);
  call_rcu(&n->rcu_head, neigh_free_rcu);
}

// The entry without its key and device: counted, dead, with the table's default tunables.
struct neighbour *neigh_alloc_entry(struct neigh_table *tbl, struct net_device *dev, u8 flags, bool exempt) {
  if (!exempt) {
    int n_gc = atomic_inc_return(&tbl->gc_entries) - 1;
    if (!neigh_table_shrink(tbl, n_gc)) {
      atomic_dec(&tbl->gc_entries);
      return (struct neighbour *)ERR_PTR(-ENOBUFS);
    }
  }
  struct neighbour *n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_private_len, GFP_ATOMIC);
  if (!n) {
    if (!exempt) atomic_dec(&tbl->gc_entries);
    return (struct neighbour *)ERR_PTR(-ENOBUFS);
  }
  skb_queue_head_init(&n->pending_queue);
  spin_lock_init(&n->lock);
  n->updated_at = n->used_at = jiffies;
  n->state = NUD_NONE;
  n->output = neigh_discard_output;
  n->flags = flags;
  n->tunables = &tbl->default_tunables;
  refcount_inc(&n->tunables->refcnt);
  init_timer_key(&n->timer, neigh_entry_timer, 0, "neigh_timer", nullptr);
  tbl->stats.allocs++;
  n->table = tbl;
  refcount_set(&n->refcount, 1);
  n->dead = 1;
  INIT_LIST_HEAD(&n->gc_link);
  atomic_inc(&tbl->entries);
  return n;
}
