// Neighbour tables: registration, the hash and its growth, the forced
// shrink and the periodic collection, device flushes, per-device tunables,
// proxy entries with their delay queue, iteration and the statistics file
// (the announcements of changes are neighbour_netlink.cpp's).
#include "net/dst.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/rtnetlink.h"
#include "neighbour_internal.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct neigh_table *neigh_tables[NEIGH_NR_TABLES];

constexpr unsigned long FORCED_GC_AGE = 5 * HZ;
constexpr unsigned long REACHABLE_RERANDOM = 300 * HZ;

struct neigh_bucket_array *neigh_buckets_alloc(unsigned int shift) {
  struct neigh_bucket_array *nht = (struct neigh_bucket_array *)kmalloc(sizeof(*nht), GFP_ATOMIC);
  if (!nht) return nullptr;
  size_t size = sizeof(struct neighbour *) << shift;
  struct neighbour **buckets;
  if (size <= PAGE_SIZE) {
    buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
  } else {
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size) order++;
    buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
  }
  if (!buckets) {
    kfree(nht);
    return nullptr;
  }
  nht->buckets = buckets;
  nht->shift = shift;
  for (u32 &seed : nht->seeds) seed = get_random_u32() | 1;
  return nht;
}

void neigh_buckets_free_rcu(struct rcu_entry *head) {
  auto *nht = container_of(head, struct neigh_bucket_array, rcu);
  size_t size = sizeof(struct neighbour *) << nht->shift;
  if (size <= PAGE_SIZE) {
    kfree(nht->buckets);
  } else {
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size) order++;
    free_pages((unsigned long)nht->buckets, order);
  }
  kfree(nht);
}

u32 bucket_of(const struct neigh_table *tbl, const struct neigh_bucket_array *nht, const struct neighbour *n) {
  return tbl->hash(n->key, n->dev, nht->seeds) >> (32 - nht->shift);
}

// Unlinks an entry found through its predecessor link; table lock held.
void neigh_unlink(struct neigh_table *tbl, struct neighbour **np, struct neighbour *n) {
  rcu_assign_pointer(*np, n->next_in_bucket);
  spin_lock(&n->lock);
  n->dead = 1;
  if (!list_empty(&n->gc_link)) {
    list_del_init(&n->gc_link);
    atomic_dec(&tbl->gc_entries);
  }
  spin_unlock(&n->lock);
}

void neigh_flush_device(struct neigh_table *tbl, struct net_device *dev, bool skip_perm) {
  struct neigh_bucket_array *nht = tbl->buckets;
  for (unsigned int b = 0; b < (1u << nht->shift); b++) {
    struct neighbour **np = &nht->buckets[b], *n;
    while ((n = *np)) {
      if ((dev && n->dev != dev) || (skip_perm && (n->state & NUD_PERMANENT))) {
        np = &n->next_in_bucket;
        continue;
      }
      rcu_assign_pointer(*np, n->next_in_bucket);
      spin_lock(&n->lock);
      if ((n->state & NUD_IN_TIMER) && del_timer(&n->timer)) refcount_dec(&n->refcount);
      n->dead = 1;
      if (!list_empty(&n->gc_link)) {
        list_del_init(&n->gc_link);
        atomic_dec(&tbl->gc_entries);
      }
      if (refcount_read(&n->refcount) != 1) {
        // Still referenced: make it harmless until its last user goes.
        __skb_queue_purge(&n->pending_queue);
        n->pending_bytes = 0;
        n->output = [](struct neighbour *, struct skbuff *skb) {
          kfree_skb(skb);
          return -ENETDOWN;
        };
        n->state = (n->state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
      }
      spin_unlock(&n->lock);
      neigh_announce_removal(n);
      neigh_release(n);
    }
  }
}

void pneigh_free(struct neigh_table *tbl, struct proxy_neigh_entry *p) {
  if (tbl->proxy_destructor) tbl->proxy_destructor(p);
  if (p->dev) dev_put(p->dev);
  kfree(p);
}

unsigned int pneigh_chain(const void *key, unsigned int key_len) {
  u32 v;
  memcpy(&v, (const u8 *)key + key_len - 4, 4);
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  return v & PNEIGH_HASHMASK;
}

void proxy_queue_purge(struct skb_queue *q, struct net_namespace *net) {
  struct skb_queue gone;
  skb_queue_head_init(&gone);
  spin_lock_bh(&q->lock);
  struct skbuff *skb, *tmp;
  skb_queue_walk_safe(q, skb, tmp) {
    if (!net || dev_net(skb->dev) == net) {
      __skb_unlink(skb, q);
      __skb_queue_tail(&gone, skb);
    }
  }
  spin_unlock_bh(&q->lock);
  while ((skb = __skb_dequeue(&gone))) {
    dev_put(skb->dev);
    kfree_skb(skb);
  }
}

void neigh_table_device_down(struct neigh_table *tbl, struct net_device *dev, bool skip_perm) {
  struct proxy_neigh_entry *freelist = nullptr;
  spin_lock_bh(&tbl->lock);
  neigh_flush_device(tbl, dev, skip_perm);
  for (unsigned int h = 0; h <= PNEIGH_HASHMASK; h++) {
    struct proxy_neigh_entry **np = &tbl->proxy_buckets[h], *p;
    while ((p = *np)) {
      if (dev && p->dev != dev) {
        np = &p->next;
        continue;
      }
      *np = p->next;
      p->next = freelist;
      freelist = p;
    }
  }
  spin_unlock_bh(&tbl->lock);
  while (freelist) {
    struct proxy_neigh_entry *p = freelist;
    freelist = p->next;
    pneigh_free(tbl, p);
  }
  proxy_queue_purge(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr);
  if (skb_queue_empty(&tbl->proxy_queue)) del_timer(&tbl->proxy_timer);
}

void proxy_queue_timer(struct wheel_timer *t) {
  struct neigh_table *tbl = container_of(t, struct neigh_table, proxy_timer);
  unsigned long now = jiffies, sched_next = 0;
  spin_lock(&tbl->proxy_queue.lock);
  struct skbuff *skb, *tmp;
  skb_queue_walk_safe(&tbl->proxy_queue, skb, tmp) {
    long tdif = (long)(((struct skb_proxy_cb *)skb->control_block)->sched - now);
    if (tdif <= 0) {
      struct net_device *dev = skb->dev;
      __skb_unlink(skb, &tbl->proxy_queue);
      if (tbl->proxy_handle && netif_running(dev)) {
        rcu_read_lock();
        tbl->proxy_handle(skb);
        rcu_read_unlock();
      } else {
        kfree_skb(skb);
      }
      dev_put(dev);
    } else if (!sched_next || tdif < (long)sched_next) {
      sched_next = (unsigned long)tdif;
    }
  }
  del_timer(&tbl->proxy_timer);
  if (sched_next) mod_timer(&tbl->proxy_timer, jiffies + sched_next);
  spin_unlock(&tbl->proxy_queue.lock);
}

void neigh_table_gc_work(struct work_item *work) {
  struct neigh_table *tbl = container_of(to_delayed_work(work), struct neigh_table, gc_work);
  neigh_table_gc_run(tbl);
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                     (unsigned long)(neigh_var(&tbl->default_tunables, NEIGH_VAR_BASE_REACHABLE_TIME) >> 1));
}

int neigh_stat_show(struct seq_file *seq, void *) {
  auto *tbl = (struct neigh_table *)seq->private_data;
  const struct neigh_counters *s = &tbl->stats;
  seq_puts(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
                "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
  seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
             atomic_read(&tbl->entries), s->allocs, s->destroys, s->hash_grows, s->lookups, s->hits, s->res_failed,
             s->rcv_probes_mcast, s->rcv_probes_ucast, s->periodic_gc_runs, s->forced_gc_runs,
             s->unresolved_discards, s->table_fulls);
  return 0;
}

} // namespace

// ---- the hash and the forced shrink -------------------------------------------------------------------

struct neigh_bucket_array *neigh_buckets_grow(struct neigh_table *tbl) {
  struct neigh_bucket_array *old = tbl->buckets;
  tbl->stats.hash_grows++;
  struct neigh_bucket_array *nht = neigh_buckets_alloc(old->shift + 1);
  if (!nht) return old;
  for (unsigned int b = 0; b < (1u << old->shift); b++) {
    struct neighbour *n = old->buckets[b], *next;
    for (; n; n = next) {
      next = n->next_in_bucket;
      u32 h = bucket_of(tbl, nht, n);
      n->next_in_bucket = nht->buckets[h];
      nht->buckets[h] = n;
    }
  }
  rcu_assign_pointer(tbl->buckets, nht);
  call_rcu(&old->rcu, neigh_buckets_free_rcu);
  return nht;
}

bool neigh_table_shrink(struct neigh_table *tbl, int n_gc) {
  unsigned long now = jiffies;
  if (n_gc < tbl->gc_thresh3 && !(n_gc >= tbl->gc_thresh2 && time_after(now, tbl->last_flush + FORCED_GC_AGE)))
    return true;
  tbl->stats.forced_gc_runs++;
  int max_clean = atomic_read(&tbl->gc_entries) - tbl->gc_thresh2, shrunk = 0;
  spin_lock_bh(&tbl->lock);
  struct neighbour *n, *tmp;
  list_for_each_entry_safe(n, tmp, &tbl->gc_list, gc_link) {
    if (refcount_read(&n->refcount) != 1) continue;
    spin_lock(&n->lock);
    bool remove = n->state == NUD_FAILED || n->state == NUD_NOARP ||
                  (tbl->key_is_multicast && tbl->key_is_multicast(n->key)) ||
                  time_after(now, n->updated_at + FORCED_GC_AGE);
    spin_unlock(&n->lock);
    if (remove && neigh_remove_if_unused(tbl, n)) shrunk++;
    if (shrunk >= max_clean) break;
  }
  tbl->last_flush = jiffies;
  spin_unlock_bh(&tbl->lock);
  if (!shrunk && n_gc >= tbl->gc_thresh3) {
    if (net_ratelimit()) pr_info("neighbour: %s: neighbor table overflow!\n", tbl->id);
    tbl->stats.table_fulls++;
    return false;
  }
  return true;
}

// Table lock held.
bool neigh_remove_if_unused(struct neigh_table *tbl, struct neighbour *ndel) {
  struct neigh_bucket_array *nht = tbl->buckets;
  u32 h = bucket_of(tbl, nht, ndel);
  for (struct neighbour **np = &nht->buckets[h], *n; (n = *np); np = &n->next_in_bucket) {
    if (n != ndel) continue;
    if (refcount_read(&n->refcount) != 1) return false;
    neigh_unlink(tbl, np, n);
    neigh_announce_removal(n);
    neigh_release(n);
    return true;
  }
  return false;
}

// ---- the periodic collection --------------------------------------------------------------------------

void neigh_table_gc_run(struct neigh_table *tbl) {
  tbl->stats.periodic_gc_runs++;
  spin_lock_bh(&tbl->lock);
  unsigned long now = jiffies;
  if (time_after(now, tbl->last_rand + REACHABLE_RERANDOM)) {
    tbl->last_rand = now;
    struct neigh_tunables *p;
    list_for_each_entry(p, &tbl->tunables_list, list)
      p->reachable_time = neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  }
  if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
    for (unsigned int b = 0; b < (1u << tbl->buckets->shift); b++) {
      struct neigh_bucket_array *nht = tbl->buckets;
      struct neighbour **np = &nht->buckets[b], *n;
      while ((n = *np)) {
        spin_lock(&n->lock);
        u8 state = n->state;
        if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & NTF_EXTERNAL)) {
          spin_unlock(&n->lock);
          np = &n->next_in_bucket;
          continue;
        }
        if (time_before(n->used_at, n->confirmed_at)) n->used_at = n->confirmed_at;
        if (refcount_read(&n->refcount) == 1 &&
            (state == NUD_FAILED ||
             time_after(now, n->used_at + (unsigned long)neigh_var(n->tunables, NEIGH_VAR_GC_STALETIME)))) {
          spin_unlock(&n->lock);
          neigh_unlink(tbl, np, n);
          neigh_announce_removal(n);
          neigh_release(n);
          continue;
        }
        spin_unlock(&n->lock);
        np = &n->next_in_bucket;
      }
      // Others may run between buckets; the hash may grow meanwhile.
      spin_unlock_bh(&tbl->lock);
      _cond_resched();
      spin_lock_bh(&tbl->lock);
    }
  }
  spin_unlock_bh(&tbl->lock);
}

// ---- registration -------------------------------------------------------------------------------------

void neigh_table_init(int index, struct neigh_table *tbl) {
  INIT_LIST_HEAD(&tbl->tunables_list);
  INIT_LIST_HEAD(&tbl->gc_list);
  struct neigh_tunables *p = &tbl->default_tunables;
  list_add(&p->list, &tbl->tunables_list);
  p->net = &init_net;
  p->table = tbl;
  refcount_set(&p->refcnt, 1);
  p->reachable_time = neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  memset(&tbl->stats, 0, sizeof(tbl->stats));
  if (init_net.proc_net_stat &&
      !proc_create_single_data(tbl->id, 0, init_net.proc_net_stat, neigh_stat_show, tbl))
    panic("cannot create neighbour proc dir entry");
  tbl->buckets = neigh_buckets_alloc(3);
  tbl->proxy_buckets = (struct proxy_neigh_entry **)kzalloc(sizeof(void *) * (PNEIGH_HASHMASK + 1), GFP_KERNEL);
  if (!tbl->buckets || !tbl->proxy_buckets) panic("cannot allocate neighbour cache hashes");
  if (!tbl->entry_size)
    tbl->entry_size = (unsigned int)((__builtin_offsetof(struct neighbour, key) + tbl->key_len + 7) & ~7u);
  else
    WARN_ON(tbl->entry_size % 8);
  spin_lock_init(&tbl->lock);
  atomic_set(&tbl->entries, 0);
  atomic_set(&tbl->gc_entries, 0);
  INIT_DELAYED_WORK(&tbl->gc_work, neigh_table_gc_work);
  tbl->gc_work.timer.flags |= WT_DEFERRABLE;
  queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)p->reachable_time);
  init_timer_key(&tbl->proxy_timer, proxy_queue_timer, 0, "proxy_timer", nullptr);
  skb_queue_head_init(&tbl->proxy_queue);
  tbl->last_flush = jiffies;
  tbl->last_rand = jiffies + (unsigned long)p->reachable_time * 20;
  neigh_tables[index] = tbl;
}

int neigh_table_clear(int index, struct neigh_table *tbl) {
  neigh_tables[index] = nullptr;
  cancel_delayed_work_sync(&tbl->gc_work);
  del_timer(&tbl->proxy_timer);
  proxy_queue_purge(&tbl->proxy_queue, nullptr);
  neigh_ifdown(tbl, nullptr);
  if (atomic_read(&tbl->entries)) pr_crit("neighbour: neighbour leakage\n");
  call_rcu(&tbl->buckets->rcu, neigh_buckets_free_rcu);
  tbl->buckets = nullptr;
  kfree(tbl->proxy_buckets);
  tbl->proxy_buckets = nullptr;
  if (init_net.proc_net_stat) remove_proc_entry(tbl->id, init_net.proc_net_stat);
  return 0;
}

struct neigh_table *neigh_table_get(int index) {
  return index >= 0 && index < NEIGH_NR_TABLES ? neigh_tables[index] : nullptr;
}

// ---- device events -----------------------------------------------------------------------------------

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev) {
  neigh_table_device_down(tbl, dev, false);
  return 0;
}

int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev) {
  neigh_table_device_down(tbl, dev, true);
  return 0;
}

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev) {
  spin_lock_bh(&tbl->lock);
  neigh_flush_device(tbl, dev, false);
  spin_unlock_bh(&tbl->lock);
}

// ---- per-device tunables ----------------------------------------------------------------------------

struct neigh_tunables *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl) {
  auto *p = (struct neigh_tunables *)kmemdup(&tbl->default_tunables, sizeof(struct neigh_tunables), GFP_KERNEL);
  if (!p) return nullptr;
  p->table = tbl;
  refcount_set(&p->refcnt, 1);
  p->reachable_time = neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  p->data_state = 0;
  p->dead = false;
  p->sysctl_table = nullptr;
  p->dev = dev;
  dev_hold(dev);
  p->net = dev_net(dev);
  if (dev->driver_ops && dev->driver_ops->ndo_neigh_setup &&
      dev->driver_ops->ndo_neigh_setup(dev, (struct neigh_parms *)p)) {
    dev_put(dev);
    kfree(p);
    return nullptr;
  }
  spin_lock_bh(&tbl->lock);
  list_add(&p->list, &tbl->default_tunables.list);
  spin_unlock_bh(&tbl->lock);
  return p;
}

namespace {
void neigh_parms_put_rcu(struct rcu_entry *head) {
  auto *p = container_of(head, struct neigh_tunables, rcu);
  if (refcount_dec_and_test(&p->refcnt)) kfree(p);
}
} // namespace

void neigh_parms_release(struct neigh_table *tbl, struct neigh_tunables *p) {
  if (!p || p == &tbl->default_tunables) return;
  spin_lock_bh(&tbl->lock);
  list_del(&p->list);
  p->dead = true;
  spin_unlock_bh(&tbl->lock);
  if (p->dev) dev_put(p->dev);
  call_rcu(&p->rcu, neigh_parms_put_rcu);
}

// ---- proxies ----------------------------------------------------------------------------------------

struct proxy_neigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
                                          struct net_device *dev) {
  for (struct proxy_neigh_entry *p = tbl->proxy_buckets[pneigh_chain(key, tbl->key_len)]; p; p = p->next)
    if (!memcmp(p->key, key, tbl->key_len) && p->net == net && (!p->dev || p->dev == dev)) return p;
  return nullptr;
}

struct proxy_neigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
                                        struct net_device *dev, bool create) {
  spin_lock_bh(&tbl->lock);
  struct proxy_neigh_entry *p = __pneigh_lookup(tbl, net, key, dev);
  spin_unlock_bh(&tbl->lock);
  if (p || !create) return p;
  if (!rtnl_is_locked()) pr_warn_once("RTNL: assertion failed at %s (%d)\n", "net/core/neighbour", __LINE__);
  p = (struct proxy_neigh_entry *)kzalloc(sizeof(*p) + tbl->key_len, GFP_KERNEL);
  if (!p) return nullptr;
  p->net = net;
  memcpy(p->key, key, tbl->key_len);
  p->dev = dev;
  if (dev) dev_hold(dev);
  if (tbl->proxy_constructor && tbl->proxy_constructor(p)) {
    if (dev) dev_put(dev);
    kfree(p);
    return nullptr;
  }
  unsigned int h = pneigh_chain(key, tbl->key_len);
  spin_lock_bh(&tbl->lock);
  p->next = tbl->proxy_buckets[h];
  tbl->proxy_buckets[h] = p;
  spin_unlock_bh(&tbl->lock);
  return p;
}

int proxy_neigh_delete(struct neigh_table *tbl, struct net_namespace *net, const void *key, struct net_device *dev) {
  unsigned int h = pneigh_chain(key, tbl->key_len);
  spin_lock_bh(&tbl->lock);
  for (struct proxy_neigh_entry **np = &tbl->proxy_buckets[h], *p; (p = *np); np = &p->next) {
    if (!memcmp(p->key, key, tbl->key_len) && p->dev == dev && p->net == net) {
      *np = p->next;
      spin_unlock_bh(&tbl->lock);
      pneigh_free(tbl, p);
      return 0;
    }
  }
  spin_unlock_bh(&tbl->lock);
  return -ENOENT;
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_tunables *p, struct skbuff *skb) {
  unsigned long now = jiffies;
  int delay = neigh_var(p, NEIGH_VAR_PROXY_DELAY);
  // A delay of 0 leaves nothing to draw from: the request is answered at the next tick.
  unsigned long sched = now + (delay > 0 ? get_random_u32() % (u32)delay : 0);
  if ((int)skb_queue_len(&tbl->proxy_queue) > neigh_var(p, NEIGH_VAR_PROXY_QLEN)) {
    kfree_skb(skb);
    return;
  }
  auto *cb = (struct skb_proxy_cb *)skb->control_block;
  cb->sched = sched;
  cb->local = 1;
  spin_lock(&tbl->proxy_queue.lock);
  if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched)) sched = tbl->proxy_timer.expires;
  if (!(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
  dev_hold(skb->dev);
  __skb_queue_tail(&tbl->proxy_queue, skb);
  mod_timer(&tbl->proxy_timer, sched);
  spin_unlock(&tbl->proxy_queue.lock);
}

// ---- iteration --------------------------------------------------------------------------------------

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie) {
  rcu_read_lock();
  spin_lock_bh(&tbl->lock);
  struct neigh_bucket_array *nht = tbl->buckets;
  for (unsigned int b = 0; b < (1u << nht->shift); b++)
    for (struct neighbour *n = nht->buckets[b]; n; n = n->next_in_bucket) cb(n, cookie);
  spin_unlock_bh(&tbl->lock);
  rcu_read_unlock();
}

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *)) {
  struct neigh_bucket_array *nht = tbl->buckets;
  for (unsigned int b = 0; b < (1u << nht->shift); b++) {
    struct neighbour **np = &nht->buckets[b], *n;
    while ((n = *np)) {
      spin_lock(&n->lock);
      int release = cb(n);
      spin_unlock(&n->lock);
      if (!release) {
        np = &n->next_in_bucket;
        continue;
      }
      neigh_unlink(tbl, np, n);
      neigh_announce_removal(n);
      neigh_release(n);
    }
  }
}

// ---- listing ----------------------------------------------------------------------------------------

namespace {

bool seq_skip(const struct neigh_seq_state *st, const struct neighbour *n) {
  if (dev_net(n->dev) != st->net) return true;
  return (st->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->state & ~NUD_NOARP);
}

// The entry after n (or the first from the current bucket when n is null).
struct neighbour *neigh_seq_after(struct neigh_seq_state *st, struct neighbour *n) {
  n = n ? n->next_in_bucket : nullptr;
  for (;;) {
    for (; n; n = n->next_in_bucket)
      if (!seq_skip(st, n)) return n;
    if (++st->bucket >= (1u << st->nht->shift)) return nullptr;
    n = st->nht->buckets[st->bucket];
  }
}

struct neighbour *neigh_seq_first(struct neigh_seq_state *st) {
  st->bucket = 0;
  struct neighbour *n = st->nht->buckets[0];
  if (n && !seq_skip(st, n)) return n;
  return neigh_seq_after(st, n);
}

struct proxy_neigh_entry *pneigh_seq_after(struct neigh_seq_state *st, struct proxy_neigh_entry *p) {
  p = p ? p->next : nullptr;
  for (;;) {
    for (; p; p = p->next)
      if (p->net == st->net) return p;
    if (++st->bucket > PNEIGH_HASHMASK) return nullptr;
    p = st->tbl->proxy_buckets[st->bucket];
  }
}

struct proxy_neigh_entry *pneigh_seq_first(struct neigh_seq_state *st) {
  st->flags |= NEIGH_SEQ_IS_PNEIGH;
  st->bucket = 0;
  struct proxy_neigh_entry *p = st->tbl->proxy_buckets[0];
  if (p && p->net == st->net) return p;
  return pneigh_seq_after(st, p);
}

void *neigh_seq_step(struct neigh_seq_state *st, void *v) {
  if (!(st->flags & NEIGH_SEQ_IS_PNEIGH)) {
    struct neighbour *n = v == SEQ_START_TOKEN ? neigh_seq_first(st) : neigh_seq_after(st, (struct neighbour *)v);
    if (n || (st->flags & NEIGH_SEQ_NEIGH_ONLY)) return n;
    return pneigh_seq_first(st);
  }
  return pneigh_seq_after(st, (struct proxy_neigh_entry *)v);
}

} // namespace

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags) {
  auto *st = (struct neigh_seq_state *)seq->private_data;
  st->net = seq_file_net(seq);
  st->tbl = tbl;
  st->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
  rcu_read_lock();
  local_bh_disable();
  st->nht = rcu_dereference(tbl->buckets);
  void *v = SEQ_START_TOKEN;
  for (loff_t i = *pos; i > 0 && v; i--) v = neigh_seq_step(st, v);
  return v;
}

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return neigh_seq_step((struct neigh_seq_state *)seq->private_data, v);
}

void neigh_seq_stop(struct seq_file *seq, void *v) {
  local_bh_enable();
  rcu_read_unlock();
}
