// The bridge's multicast database: groups and their member ports kept in
// descending port order, joins, removals and leaves, the expiry of groups
// and members, and the deferred destruction of removed entries.
#include "br_private.h"
#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

const u8 NO_HOST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

const struct rhashtable_config group_table_config = {
    .key_length = sizeof(struct mcast_key),
    .key_pos = __builtin_offsetof(mdb_group, key),
    .link_pos = __builtin_offsetof(mdb_group, table_link),
    .auto_shrink = true,
};

const struct rhashtable_config sg_port_table_config = {
    .key_length = sizeof(struct mdb_pg_key),
    .key_pos = __builtin_offsetof(mdb_port_group, key),
    .link_pos = __builtin_offsetof(mdb_port_group, sg_link),
    .auto_shrink = true,
};

void group_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct mdb_group, rcu)); }
void pg_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct mdb_port_group, rcu)); }

void group_destroy(struct mcast_gc *gc) {
  struct mdb_group *g = container_of(gc, struct mdb_group, gc);
  if (WARN_ON(!list_empty(&g->list) || g->ports)) return;
  del_timer(&g->timer);
  call_rcu(&g->rcu, group_free_rcu);
}

void pg_destroy(struct mcast_gc *gc) {
  struct mdb_port_group *pg = container_of(gc, struct mdb_port_group, gc);
  if (WARN_ON(pg_linked(pg) || pg->in_sg_table || !list_empty(&pg->src_list))) return;
  del_timer(&pg->timer);
  del_timer(&pg->rexmit_timer);
  call_rcu(&pg->rcu, pg_free_rcu);
}

void gc_work_fn(struct work_item *work) {
  struct br_bridge *br = container_of(work, struct br_bridge, mcast.gc_work);
  struct list_head batch;
  INIT_LIST_HEAD(&batch);
  spin_lock_bh(&br->mcast.lock);
  list_splice_init(&br->mcast.gc_list, &batch);
  spin_unlock_bh(&br->mcast.lock);
  mdb_gc_run(&batch);
}

} // namespace

unsigned long mcast_lmqt(const struct br_bridge *br) {
  return br->mcast.last_member_count * br->mcast.last_member_interval;
}
unsigned long mcast_gmi(const struct br_bridge *br) { return br->mcast.membership_interval; }

int mdb_tables_init(struct br_bridge *br) {
  int err = rhashtable_init(&br->mcast.group_table, &group_table_config);
  if (err) return err;
  err = rhashtable_init(&br->mcast.sg_port_table, &sg_port_table_config);
  if (err) {
    rhashtable_destroy(&br->mcast.group_table);
    return err;
  }
  br->mcast.tables_ready = true;
  INIT_WORK(&br->mcast.gc_work, gc_work_fn);
  return 0;
}

void mdb_tables_fini(struct br_bridge *br) {
  if (!br->mcast.tables_ready) return;
  rhashtable_destroy(&br->mcast.sg_port_table);
  rhashtable_destroy(&br->mcast.group_table);
  br->mcast.tables_ready = false;
}

void mdb_gc_queue(struct br_bridge *br, struct mcast_gc *gc) {
  list_add_tail(&gc->link, &br->mcast.gc_list);
  queue_work(system_long_wq, &br->mcast.gc_work);
}

void mdb_gc_run(struct list_head *list) {
  while (!list_empty(list)) {
    struct mcast_gc *gc = list_first_entry(list, struct mcast_gc, link);
    list_del_init(&gc->link);
    gc->destroy(gc);
  }
}

struct mdb_group *mdb_group_find(struct br_bridge *br, const struct mcast_key *key) {
  return rhashtable_lookup_fast<struct mdb_group>(&br->mcast.group_table, key);
}

struct mdb_group *mdb_group_create(struct br_bridge *br, const struct mcast_key *key) {
  if ((u32)atomic_read(&br->mcast.group_table.count) >= br->mcast.hash_max) {
    // The limit switches snooping off for the bridge; everything is flooded.
    br->options &= ~BROPT_MULTICAST_ENABLED;
    return (struct mdb_group *)ERR_PTR(-E2BIG);
  }
  struct mdb_group *g = (struct mdb_group *)kzalloc(sizeof(*g), GFP_ATOMIC);
  if (!g) return (struct mdb_group *)ERR_PTR(-ENOMEM);
  g->br = br;
  g->key = *key;
  g->gc.destroy = group_destroy;
  INIT_LIST_HEAD(&g->gc.link);
  init_timer_key(&g->timer, mdb_group_expired, 0, "mdb_group", nullptr);
  int err = rhashtable_lookup_insert_fast(&br->mcast.group_table, &g->table_link);
  if (err) {
    kfree(g);
    return (struct mdb_group *)ERR_PTR(-EEXIST);
  }
  list_add(&g->list, &br->mcast.group_list);
  return g;
}

struct mdb_port_group *mdb_port_group_create(struct br_port *p, const struct mcast_key *key,
                                             struct mdb_port_group *next, const u8 *host, u8 filter_mode,
                                             u8 origin) {
  struct mdb_port_group *pg = (struct mdb_port_group *)kzalloc(sizeof(*pg), GFP_ATOMIC);
  if (!pg) return nullptr;
  pg->key.port = p;
  pg->key.addr = *key;
  memcpy(pg->eth_addr, host ? host : NO_HOST, ETH_ALEN);
  pg->filter_mode = filter_mode;
  pg->origin = origin;
  INIT_LIST_HEAD(&pg->src_list);
  INIT_LIST_HEAD(&pg->gc.link);
  pg->gc.destroy = pg_destroy;
  init_timer_key(&pg->timer, mdb_port_group_expired, 0, "mdb_port_group", nullptr);
  init_timer_key(&pg->rexmit_timer, mcast_rexmit_expired, 0, "mdb_rexmit", nullptr);
  if (mcast_key_is_sg(key)) {
    if (rhashtable_lookup_insert_fast(&p->br->mcast.sg_port_table, &pg->sg_link)) {
      kfree(pg);
      return nullptr;
    }
    pg->in_sg_table = true;
  }
  pg->next = next;
  list_add(&pg->port_link, &p->mcast.groups);
  return pg;
}

void mdb_host_join(struct mdb_group *g, bool notify) {
  if (!g->host_joined) {
    g->host_joined = true;
    if (!mcast_key_is_sg(&g->key)) mdb_star_host_sync(g);
    if (notify) mdb_notify(g->br, nullptr, &g->key, nullptr, RTM_NEWMDB);
  }
  mod_timer(&g->timer, jiffies + mcast_gmi(g->br));
}

void mdb_host_leave(struct mdb_group *g, bool notify) {
  if (!g->host_joined) return;
  g->host_joined = false;
  if (!mcast_key_is_sg(&g->key)) mdb_star_host_sync(g);
  if (notify) mdb_notify(g->br, nullptr, &g->key, nullptr, RTM_DELMDB);
}

struct mdb_port_group *mdb_group_add_member(struct br_bridge *br, struct br_port *p, const struct mcast_key *key,
                                            const u8 *host, u8 filter_mode, bool old_version, bool blocked) {
  spin_lock(&br->mcast.lock);
  struct mdb_port_group *ret = mdb_group_add_member_locked(br, p, key, host, filter_mode, old_version, blocked);
  spin_unlock(&br->mcast.lock);
  return ret;
}

struct mdb_port_group *mdb_group_add_member_locked(struct br_bridge *br, struct br_port *p, const struct mcast_key *key,
                                                   const u8 *host, u8 filter_mode, bool old_version, bool blocked) {
  struct mdb_port_group *ret = nullptr;
  if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED)) goto out;
  {
    struct mdb_group *g = mdb_group_find(br, key);
    if (!g) {
      g = mdb_group_create(br, key);
      if (IS_ERR(g)) {
        ret = (struct mdb_port_group *)g;
        goto out;
      }
    }
    if (!p) {
      mdb_host_join(g, true);
      goto out;
    }
    // Members are told apart by host only on multicast-to-unicast ports.
    if (!(p->flags & BR_MULTICAST_TO_UNICAST)) host = nullptr;
    struct mdb_port_group **pp, *pg;
    for (pp = &g->ports; (pg = *pp) != nullptr; pp = &pg->next) {
      if (pg_matches(pg, p, host)) goto found;
      if (mcast_port_lower(pg->key.port, p)) break;
    }
    pg = mdb_port_group_create(p, key, *pp, host, filter_mode, MDB_ORIGIN_KERNEL);
    if (!pg) {
      ret = (struct mdb_port_group *)ERR_PTR(-ENOMEM);
      goto out;
    }
    if (blocked) pg->flags |= PG_BLOCKED;
    rcu_assign_pointer(*pp, pg);
    mdb_notify(br, p, key, pg, RTM_NEWMDB);
  found:
    if (old_version) mod_timer(&pg->timer, jiffies + mcast_gmi(br));
    ret = pg;
  }
out:
  return ret;
}

void mdb_group_remove(struct br_bridge *br, struct mdb_group *g) {
  rhashtable_remove_fast(&br->mcast.group_table, &g->table_link);
  list_del_init(&g->list);
  mdb_gc_queue(br, &g->gc);
}

void mdb_port_group_remove(struct mdb_group *g, struct mdb_port_group *pg) {
  struct br_bridge *br = g->br;
  struct mdb_port_group **pp;
  for (pp = &g->ports; *pp && *pp != pg; pp = &(*pp)->next) {
  }
  if (*pp) rcu_assign_pointer(*pp, pg->next);
  list_del_init(&pg->port_link);
  struct mdb_source *s, *tmp;
  list_for_each_entry_safe(s, tmp, &pg->src_list, link) mdb_source_remove(pg, s, false);
  mdb_notify(br, pg->key.port, &pg->key.addr, pg, RTM_DELMDB);
  if (pg->in_sg_table) {
    rhashtable_remove_fast(&br->mcast.sg_port_table, &pg->sg_link);
    pg->in_sg_table = false;
    bool only_derived = true;
    for (struct mdb_port_group *o = g->ports; o; o = o->next)
      if (!(o->flags & (PG_STAR_EXCLUDED | PG_PERMANENT))) only_derived = false;
    if (only_derived) {
      g->host_joined = false;
      struct mdb_port_group **op = &g->ports, *o;
      while ((o = *op) != nullptr) {
        if (o->flags & PG_PERMANENT) {
          op = &o->next;
          continue;
        }
        mdb_port_group_remove(g, o);
      }
    }
  } else {
    mdb_star_mode_apply(pg, MCAST_INCLUDE);
  }
  mdb_gc_queue(br, &pg->gc);
  if (!g->ports && !g->host_joined && netif_running(br->dev)) mod_timer(&g->timer, jiffies);
}

void mdb_port_group_find_remove(struct br_bridge *br, struct mdb_port_group *pg) {
  struct mdb_group *g = mdb_group_find(br, &pg->key.addr);
  struct mdb_port_group *o = g ? g->ports : nullptr;
  while (o && o != pg) o = o->next;
  if (WARN_ON(!o)) return;
  mdb_port_group_remove(g, pg);
}

void mcast_leave_group(struct br_bridge *br, struct br_port *p, const struct mcast_key *key,
                       struct mcast_other_querier *other, struct mcast_own_query *own, const u8 *host) {
  spin_lock(&br->mcast.lock);
  struct mdb_group *g;
  if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED)) goto out;
  g = mdb_group_find(br, key);
  if (!g) goto out;
  if (p && (p->flags & BR_MULTICAST_FAST_LEAVE)) {
    struct mdb_port_group **pp = &g->ports, *pg;
    while ((pg = *pp) != nullptr) {
      if (!pg_matches(pg, p, host)) {
        pp = &pg->next;
        continue;
      }
      if (pg->flags & PG_PERMANENT) break;
      pg->flags |= PG_FAST_LEFT;
      mdb_port_group_remove(g, pg);
    }
    goto out;
  }
  if (timer_pending(&other->timer)) goto out;
  {
    unsigned long when = jiffies + mcast_lmqt(br);
    if (br->options & BROPT_MULTICAST_QUERIER) {
      mcast_send_query(br, p, nullptr, nullptr, &g->key, false, 0, nullptr);
      mod_timer(&own->timer, when);
      for (struct mdb_port_group *pg = g->ports; pg; pg = pg->next) {
        if (p && pg_matches(pg, p, host)) {
          if (pg_linked(pg)) mcast_timer_set_earlier(&pg->timer, when);
          break;
        }
      }
    }
    if (!p) {
      if (g->host_joined) mcast_timer_set_earlier(&g->timer, when);
      goto out;
    }
    for (struct mdb_port_group *pg = g->ports; pg; pg = pg->next) {
      if (pg->key.port == p) {
        if (pg_linked(pg)) mcast_timer_set_earlier(&pg->timer, when);
        break;
      }
    }
  }
out:
  spin_unlock(&br->mcast.lock);
}

void mdb_group_expired(struct wheel_timer *t) {
  struct mdb_group *g = container_of(t, struct mdb_group, timer);
  struct br_bridge *br = g->br;
  spin_lock(&br->mcast.lock);
  if (list_empty(&g->list) || timer_pending(t) || !netif_running(br->dev)) goto out;
  mdb_host_leave(g, true);
  if (!g->ports) mdb_group_remove(br, g);
out:
  spin_unlock(&br->mcast.lock);
}

void mdb_port_group_expired(struct wheel_timer *t) {
  struct mdb_port_group *pg = container_of(t, struct mdb_port_group, timer);
  struct br_bridge *br = pg->key.port->br;
  spin_lock(&br->mcast.lock);
  if (timer_pending(t) || !pg_linked(pg) || (pg->flags & PG_PERMANENT) || !netif_running(br->dev)) goto out;
  {
    bool changed = pg->filter_mode == MCAST_EXCLUDE;
    pg->filter_mode = MCAST_INCLUDE;
    struct mdb_source *s, *tmp;
    list_for_each_entry_safe(s, tmp, &pg->src_list, link) {
      if (!timer_pending(&s->timer)) mdb_source_remove(pg, s, changed);
    }
    if (list_empty(&pg->src_list)) {
      mdb_port_group_find_remove(br, pg);
    } else if (changed) {
      if (!mcast_key_is_sg(&pg->key.addr)) mdb_star_mode_apply(pg, MCAST_INCLUDE);
      mdb_notify(br, pg->key.port, &pg->key.addr, pg, RTM_NEWMDB);
    }
  }
out:
  spin_unlock(&br->mcast.lock);
}
