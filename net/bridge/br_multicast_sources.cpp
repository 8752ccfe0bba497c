// The group records of IGMPv3 and MLDv2 reports: joins and leaves for the
// groups they name, the per-source state of members, and the (S,G) entries
// that source lists are forwarded by.
#include "br_private.h"
#include "net/igmp.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Turns the group records of reports into members, source lists and (S,G) entries.
// mcast_group_records_rcv checks the bounds of a record and joins or leaves its group, then
// apply_record updates the member's sources under br->mcast.lock. A source's timer is its state:
// while it runs the source is forwarded; when it ends, the source is removed in INCLUDE mode and
// blocked in EXCLUDE mode. mdb_source_sync_forwarding copies that state into the (S,G) entry, so
// it has to follow a timer change. Ports in EXCLUDE mode also join other ports' (S,G) entries,
// marked PG_STAR_EXCLUDED.
enum : u8 {
  MODE_IS_INCLUDE = 1,
  MODE_IS_EXCLUDE = 2,
  CHANGE_TO_INCLUDE = 3,
  CHANGE_TO_EXCLUDE = 4,
  ALLOW_NEW_SOURCES = 5,
  BLOCK_OLD_SOURCES = 6,
};

bool never_snooped(const u8 *group, u16 proto) {
  if (proto == MC_PROTO_IPV4) return group[0] == 224 && group[1] == 0 && group[2] == 0;
  return !memcmp(group, &in6addr_linklocal_allnodes, 16);
}

void source_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct mdb_source, rcu)); }

// Called through the gc entry that mdb_source_remove queues. The memory is released only after an
// RCU grace period, for readers that may still hold the pointer.
void source_destroy(struct mcast_gc *gc) {
  struct mdb_source *s = container_of(gc, struct mdb_source, gc);
  del_timer(&s->timer);
  call_rcu(&s->rcu, source_free_rcu);
}

bool source_valid(const struct mcast_key *addr) {
  if (__builtin_bswap16(addr->proto) == MC_PROTO_IPV4) {
    const u8 *a = addr->src;
    return (a[0] | a[1] | a[2] | a[3]) && (a[0] & 0xf0) != 0xe0;
  }
  if (addr->src[0] == 0xff) return false;
  for (u8 b : addr->src)
    if (b) return true;
  return false;
}

struct mdb_port_group *sg_port_find(struct br_bridge *br, struct br_port *p, const struct mcast_key *sg) {
  struct mdb_pg_key k;
  memset(&k, 0, sizeof(k));
  k.port = p;
  k.addr = *sg;
  return rhashtable_lookup_fast<struct mdb_port_group>(&br->mcast.sg_port_table, &k);
}

struct mcast_other_querier *other_of(struct br_bridge *br, __be16 proto) {
  return __builtin_bswap16(proto) == MC_PROTO_IPV4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
}

// The timer comes first: the sync looks at whether it is running to choose between forwarding and
// blocked.
void refresh(struct mdb_source *s, unsigned long when) {
  mod_timer(&s->timer, when);
  mdb_source_sync_forwarding(s);
}

// Removes the sources still marked for deletion; whether any went.
bool delete_marked(struct mdb_port_group *pg) {
  bool any = false;
  struct mdb_source *s, *tmp;
  list_for_each_entry_safe(s, tmp, &pg->src_list, link) {
    if (!(s->flags & SRC_MARK_DELETE)) continue;
    mdb_source_remove(pg, s, false);
    any = true;
  }
  return any;
}

// The group query after TO_INCLUDE in EXCLUDE mode, with its retransmissions.
void group_query_and_rexmit(struct br_bridge *br, struct mdb_port_group *pg) {
  if (!netif_running(br->dev) || !(br->options & BROPT_MULTICAST_ENABLED)) return;
  unsigned long now = jiffies;
  if ((br->options & BROPT_MULTICAST_QUERIER) && !timer_pending(&other_of(br, pg->key.addr.proto)->timer)) {
    // One query goes out right below, so a last member count of 2 leaves 1 for
    // mcast_rexmit_expired.
    pg->grp_query_rexmit_cnt = (u8)(br->mcast.last_member_count - 1);
    mcast_send_query(br, pg->key.port, pg, &pg->key.addr, &pg->key.addr, false, 0, nullptr);
    mcast_timer_set_earlier(&pg->rexmit_timer, now + br->mcast.last_member_interval);
  }
  // The membership is cut to LMQT whether or not the bridge itself asks; a timer that ends sooner
  // is kept.
  if (pg->filter_mode == MCAST_EXCLUDE) mcast_timer_set_earlier(&pg->timer, now + mcast_lmqt(br));
}

// Reads source i of a record into a source key of the member's group.
bool read_source(struct skbuff *skb, unsigned int at, unsigned int i, unsigned int alen, const struct mcast_key *group,
                 struct mcast_key *out) {
  *out = *group;
  // Starting from the group key brings protocol and VLAN along and keeps src zero beyond the four
  // bytes of an IPv4 source. mdb_source_find compares whole keys and depends on that.
  return skb_copy_bits(skb, (int)(at + i * alen), out->src, (int)alen) >= 0;
}

// Applies one group record to this port's member of the (*,G); multicast
// lock held.  Negative only when the record cannot be read.
int apply_record(struct br_bridge *br, struct br_port *p, struct skbuff *skb, const struct mcast_key *key, u8 type,
                 unsigned int at, unsigned int nsrcs, unsigned int alen, const u8 *host) {
  struct mdb_group *g = mdb_group_find(br, key);
  // The lock was not held between adding the member and this call, so either may be gone again,
  // which is no error.
  if (!g) return 0;
  struct mdb_port_group *pg;
  for (pg = g->ports; pg; pg = pg->next)
    if (pg_matches(pg, p, host)) break;
  if (!pg || (pg->flags & PG_PERMANENT)) return 0;
  unsigned long now = jiffies, gmi = now + mcast_gmi(br);
  bool changed = false, excl = pg->filter_mode == MCAST_EXCLUDE;
  struct mdb_source *s;
  struct mcast_key sk;
  unsigned int count = 0;
  switch (type) {
  case ALLOW_NEW_SOURCES:
  case MODE_IS_INCLUDE:
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (!read_source(skb, at, i, alen, key, &sk)) return -EINVAL;
      s = mdb_source_find(pg, &sk);
      // Creation gives null for an invalid address, a full list or lack of memory. Such a source
      // is skipped and the rest of the record still counts.
      if (!s && (s = mdb_source_create(pg, &sk)) != nullptr) changed = true;
      if (s) refresh(s, gmi);
    }
    break;
  case MODE_IS_EXCLUDE:
    // Mark and sweep: with A and B known and a record naming B and C, B loses its mark, C is
    // created and A is deleted.
    list_for_each_entry(s, &pg->src_list, link) s->flags |= SRC_MARK_DELETE;
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (!read_source(skb, at, i, alen, key, &sk)) return -EINVAL;
      s = mdb_source_find(pg, &sk);
      if (s) {
        s->flags &= (u8)~SRC_MARK_DELETE;
      } else if ((s = mdb_source_create(pg, &sk)) != nullptr) {
        changed = true;
        // Already in EXCLUDE mode, a newly named source keeps flowing for a full membership time.
        // Coming from INCLUDE mode it gets no timer, so the sync below installs it as blocked.
        if (excl) refresh(s, gmi);
      }
      if (s && !excl) mdb_source_sync_forwarding(s);
    }
    if (delete_marked(pg)) changed = true;
    if (!excl) {
      mdb_star_mode_apply(pg, MCAST_EXCLUDE);
      changed = true;
    }
    pg->filter_mode = MCAST_EXCLUDE;
    mod_timer(&pg->timer, gmi);
    break;
  case CHANGE_TO_INCLUDE: {
    // Starts from the whole list, although in EXCLUDE mode sources without a running timer carry
    // no mark. mcast_query_marked_sources goes by the marks, so such sources are not cut or asked
    // about.
    unsigned int pending = pg->src_count;
    list_for_each_entry(s, &pg->src_list, link) {
      if (!excl || timer_pending(&s->timer)) s->flags |= SRC_MARK_QUERY;
    }
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (!read_source(skb, at, i, alen, key, &sk)) return -EINVAL;
      s = mdb_source_find(pg, &sk);
      if (s) {
        if (!excl || timer_pending(&s->timer)) {
          s->flags &= (u8)~SRC_MARK_QUERY;
          pending--;
        }
      } else if ((s = mdb_source_create(pg, &sk)) != nullptr) {
        changed = true;
      }
      if (s) refresh(s, gmi);
    }
    if (pending) mcast_query_marked_sources(pg);
    // The mode stays EXCLUDE here: another host behind the port may still want the group, and the
    // query gives it time to answer.
    if (excl) group_query_and_rexmit(br, pg);
    break;
  }
  case CHANGE_TO_EXCLUDE:
    list_for_each_entry(s, &pg->src_list, link) s->flags = (u8)((s->flags & ~SRC_MARK_QUERY) | SRC_MARK_DELETE);
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (!read_source(skb, at, i, alen, key, &sk)) return -EINVAL;
      s = mdb_source_find(pg, &sk);
      if (s) {
        s->flags &= (u8)~SRC_MARK_DELETE;
        if (!excl) {
          s->flags |= SRC_MARK_QUERY;
          count++;
        }
      } else if ((s = mdb_source_create(pg, &sk)) != nullptr) {
        changed = true;
        // The new source inherits what is left of the group timer, so this must be read before
        // that timer is set to the full membership time at the end of the case.
        if (excl) refresh(s, pg->timer.expires);
      }
      if (!s) continue;
      if (!excl) {
        mdb_source_sync_forwarding(s);
      } else if (timer_pending(&s->timer)) {
        s->flags |= SRC_MARK_QUERY;
        count++;
      }
    }
    if (delete_marked(pg)) changed = true;
    // From INCLUDE with A and B, a record naming B and C has deleted A, marked B to be asked about
    // and added C as blocked.
    if (count) mcast_query_marked_sources(pg);
    if (!excl) {
      mdb_star_mode_apply(pg, MCAST_EXCLUDE);
      changed = true;
    }
    pg->filter_mode = MCAST_EXCLUDE;
    mod_timer(&pg->timer, gmi);
    break;
  case BLOCK_OLD_SOURCES:
    list_for_each_entry(s, &pg->src_list, link) s->flags &= (u8)~SRC_MARK_QUERY;
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (!read_source(skb, at, i, alen, key, &sk)) return -EINVAL;
      s = mdb_source_find(pg, &sk);
      // In EXCLUDE mode an unlisted source is wanted, so blocking it takes a list entry whose
      // timer can run out. In INCLUDE mode an unlisted source is not wanted anyway and is ignored.
      if (excl && !s && (s = mdb_source_create(pg, &sk)) != nullptr) {
        changed = true;
        refresh(s, pg->timer.expires);
      }
      if (s && (!excl || timer_pending(&s->timer))) {
        s->flags |= SRC_MARK_QUERY;
        count++;
      }
    }
    if (count) mcast_query_marked_sources(pg);
    // An INCLUDE member without sources wants nothing; it may even have been added just for this
    // record by mcast_group_records_rcv. The early return keeps the notification below from using
    // pg after its removal.
    if (!excl && list_empty(&pg->src_list)) {
      mdb_port_group_find_remove(br, pg);
      return 0;
    }
    break;
  default:
    break;
  }
  if (changed) mdb_notify(br, p, &pg->key.addr, pg, RTM_NEWMDB);
  return 0;
}

void source_expired(struct wheel_timer *t) {
  struct mdb_source *s = container_of(t, struct mdb_source, timer);
  struct br_bridge *br = s->br;
  spin_lock(&br->mcast.lock);
  // While the handler waited for the lock, the source may have been unlinked or its timer armed
  // anew by a report. Either makes this expiry void.
  if (!list_empty(&s->link) && netif_running(br->dev) && !timer_pending(t)) {
    struct mdb_port_group *pg = s->pg;
    if (pg->filter_mode == MCAST_INCLUDE) {
      mdb_source_remove(pg, s, false);
      if (list_empty(&pg->src_list)) mdb_port_group_find_remove(br, pg);
    } else {
      mdb_source_sync_forwarding(s);
    }
  }
  spin_unlock(&br->mcast.lock);
}

} // namespace

int mcast_group_records_rcv(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  u16 proto = __builtin_bswap16(skb->protocol);
  int noff = skb_network_offset(skb), off = skb_transport_offset(skb);
  unsigned int end;  // the end of the IP payload
  unsigned int rec_hdr, addr_len;
  bool old_version;
  if (proto == MC_PROTO_IPV4) {
    struct ipv4_header iph;
    if (skb_copy_bits(skb, noff, &iph, sizeof(iph)) < 0) return -EINVAL;
    // The end is taken from the IP header and not from the buffer, so that link padding is not
    // read as records.
    end = (unsigned int)noff + __builtin_bswap16(iph.tot_len);
    rec_hdr = 8;
    addr_len = 4;
    old_version = br->mcast.igmp_version == 2;
  } else {
    u8 ip6[40];
    if (skb_copy_bits(skb, noff, ip6, sizeof(ip6)) < 0) return -EINVAL;
    end = (unsigned int)noff + 40 + (unsigned int)(ip6[4] << 8 | ip6[5]);
    rec_hdr = 20;
    addr_len = 16;
    old_version = br->mcast.mld_version == 1;
  }
  u8 hdr[8];
  if ((unsigned int)off + 8 > end || skb_copy_bits(skb, off, hdr, 8) < 0) return -EINVAL;
  unsigned int count = (unsigned int)(hdr[6] << 8 | hdr[7]);
  unsigned int pos = (unsigned int)off + 8;
  const u8 *host = br_eth_hdr(skb)->h_source;
  struct mcast_other_querier *other = proto == MC_PROTO_IPV4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
  struct mcast_own_query *own = proto == MC_PROTO_IPV4 ? (p ? &p->mcast.ip4_own_query : &br->mcast.ip4_own_query)
                                                       : (p ? &p->mcast.ip6_own_query : &br->mcast.ip6_own_query);
  for (unsigned int i = 0; i < count; i++) {
    u8 rec[20];
    if (pos + rec_hdr > end || skb_copy_bits(skb, (int)pos, rec, (int)rec_hdr) < 0) return -EINVAL;
    unsigned int nsrcs = (unsigned int)(rec[2] << 8 | rec[3]);
    // The auxiliary data length is not part of the record's length.
    unsigned int len = rec_hdr + nsrcs * addr_len;
    if (pos + len > end) return -EINVAL;
    // Moved on before the record is handled, so that a continue lands on the next one.
    // apply_record therefore gets the offset of the sources as pos - len + rec_hdr.
    pos += len;
    u8 type = rec[0];
    if (type < MODE_IS_INCLUDE || type > BLOCK_OLD_SOURCES) continue;
    struct mcast_key key;
    memset(&key, 0, sizeof(key));
    memcpy(key.group, rec + 4, addr_len);
    key.proto = skb->protocol;
    key.vid = vid;
    if (never_snooped(key.group, proto)) continue;
    // Including no source means leaving. On a port with the newer versions the leave is not
    // immediate: for CHANGE_TO_INCLUDE, apply_record asks first whether others still listen.
    if (!nsrcs && (type == MODE_IS_INCLUDE || type == CHANGE_TO_INCLUDE)) {
      if (!p || old_version) {
        mcast_leave_group(br, p, &key, other, own, host);
        continue;
      }
    } else {
      // Under the newer versions the member is requested in INCLUDE mode whatever the record type,
      // and apply_record switches it to EXCLUDE where the record says so. The old versions know no
      // sources, hence EXCLUDE at once.
      struct mdb_port_group *pg = mdb_group_add_member(br, p, &key, host, old_version ? MCAST_EXCLUDE : MCAST_INCLUDE,
                                                       old_version, false);
      if (IS_ERR(pg)) return (int)PTR_ERR(pg);
    }
    if (!p || old_version) continue;
    spin_lock_bh(&br->mcast.lock);
    int err = apply_record(br, p, skb, &key, type, pos - len + rec_hdr, nsrcs, addr_len, host);
    spin_unlock_bh(&br->mcast.lock);
    if (err) return err;
  }
  return 0;
}


// ---- sources ---------------------------------------------------------------------------------------------

struct mdb_source *mdb_source_find(struct mdb_port_group *pg, const struct mcast_key *addr) {
  struct mdb_source *s;
  list_for_each_entry(s, &pg->src_list, link) if (!memcmp(&s->addr, addr, sizeof(*addr))) return s;
  return nullptr;
}

// Runs under the multicast lock, hence the atomic allocation. The new source has no running timer
// and no (S,G) entry yet; the caller must follow with refresh or mdb_source_sync_forwarding.
struct mdb_source *mdb_source_create(struct mdb_port_group *pg, const struct mcast_key *addr) {
  if (!source_valid(addr) || pg->src_count >= MDB_PG_MAX_SRCS) return nullptr;
  struct mdb_source *s = (struct mdb_source *)kzalloc(sizeof(*s), GFP_ATOMIC);
  if (!s) return nullptr;
  s->addr = *addr;
  s->pg = pg;
  s->br = pg->key.port->br;
  INIT_LIST_HEAD(&s->gc.link);
  init_timer_key(&s->timer, source_expired, 0, "mdb_source", nullptr);
  list_add(&s->link, &pg->src_list);
  pg->src_count++;
  return s;
}

void mdb_source_sync_forwarding(struct mdb_source *src) {
  struct mdb_port_group *pg = src->pg;
  struct br_port *p = pg->key.port;
  struct br_bridge *br = src->br;
  // After a failed add the flag stays clear, so the next sync tries again.
  if (!(src->flags & SRC_INSTALLED)) {
    struct mdb_port_group *sg = mdb_group_add_member_locked(br, p, &src->addr, pg->eth_addr, MCAST_INCLUDE, false,
                                                            !timer_pending(&src->timer));
    if (!IS_ERR_OR_NULL(sg)) {
      src->flags |= SRC_INSTALLED;
      // The entry may have existed only because the port is in EXCLUDE mode. Now it has a source
      // of its own, and a later mode change must not withdraw it.
      sg->flags &= (u8)~PG_STAR_EXCLUDED;
      if (sg->origin == MDB_ORIGIN_KERNEL || !(sg->flags & PG_PERMANENT)) {
        // The entry now lives as long as its source.
        del_timer(&sg->timer);
        struct mdb_group *star = mdb_group_find(br, &pg->key.addr);
        // Traffic of this source is now forwarded by the (S,G) entry, so ports in EXCLUDE mode
        // must be added to it or they would miss the stream.
        if (star) mdb_sg_add_star_excluded(star, sg);
      }
    }
  }
  struct mdb_port_group *sg = sg_port_find(br, p, &src->addr);
  if (!sg || (sg->flags & PG_PERMANENT)) return;
  u8 old = sg->flags;
  if (timer_pending(&src->timer))
    sg->flags &= (u8)~PG_BLOCKED;
  else
    sg->flags |= PG_BLOCKED;
  if (old != sg->flags && mdb_group_find(br, &src->addr)) mdb_notify(br, p, &sg->key.addr, sg, RTM_NEWMDB);
}

void mdb_source_remove(struct mdb_port_group *pg, struct mdb_source *src, bool fastleave) {
  struct br_bridge *br = src->br;
  struct mdb_group *g = mdb_group_find(br, &src->addr);
  for (struct mdb_port_group *o = g ? g->ports : nullptr; o; o = o->next) {
    if (!pg_matches(o, pg->key.port, pg->eth_addr)) continue;
    // A permanent entry that does not come from the kernel outlives the source.
    if (o->origin != MDB_ORIGIN_KERNEL && (o->flags & PG_PERMANENT)) break;
    if (fastleave) o->flags |= PG_FAST_LEFT;
    mdb_port_group_remove(g, o);
    break;
  }
  src->flags &= (u8)~SRC_INSTALLED;
  // Leaves the link pointing at itself, which is how source_expired recognizes a removed source.
  list_del_init(&src->link);
  pg->src_count--;
  // Destruction is deferred because source_expired calls this from within the source's own timer
  // handler.
  src->gc.destroy = source_destroy;
  mdb_gc_queue(br, &src->gc);
}

void mdb_star_mode_apply(struct mdb_port_group *pg, u8 filter_mode) {
  struct br_port *p = pg->key.port;
  struct br_bridge *br = p->br;
  struct mdb_group *g = mdb_group_find(br, &pg->key.addr);
  if (!g) return;
  for (struct mdb_port_group *o = g->ports; o; o = o->next) {
    if (o == pg) continue;
    struct mdb_source *s;
    list_for_each_entry(s, &o->src_list, link) {
      if (!(s->flags & SRC_INSTALLED)) continue;
      struct mdb_port_group *sg = sg_port_find(br, p, &s->addr);
      // Turning to EXCLUDE, the port wants the sources that other ports have installed and joins
      // their entries; one it already has, forwarded or blocked, is kept. For INCLUDE only entries
      // still marked PG_STAR_EXCLUDED are withdrawn, so those that the port's own sources have
      // taken over remain.
      if (filter_mode == MCAST_EXCLUDE) {
        if (sg) continue;
        sg = mdb_group_add_member_locked(br, p, &s->addr, pg->eth_addr, MCAST_INCLUDE, false, false);
        if (!IS_ERR_OR_NULL(sg) && sg->origin == MDB_ORIGIN_KERNEL) sg->flags |= PG_STAR_EXCLUDED;
      } else {
        if (!sg || !(sg->flags & PG_STAR_EXCLUDED) || sg->origin != MDB_ORIGIN_KERNEL) continue;
        struct mdb_group *sgg = mdb_group_find(br, &s->addr);
        if (sgg) mdb_port_group_remove(sgg, sg);
      }
    }
  }
}

void mdb_sg_add_star_excluded(struct mdb_group *star, struct mdb_port_group *sg) {
  struct br_bridge *br = star->br;
  // The host's membership is the (*,G)'s: copied without a timer of its own,
  // which would end it while the host still reports the group.
  struct mdb_group *sgg = mdb_group_find(br, &sg->key.addr);
  if (star->host_joined && sgg) sgg->host_joined = true;
  for (struct mdb_port_group *o = star->ports; o; o = o->next) {
    // The port of sg itself is passed over as well, since it already has its entry.
    if (o->filter_mode != MCAST_EXCLUDE || sg_port_find(br, o->key.port, &sg->key.addr)) continue;
    struct mdb_port_group *n =
        mdb_group_add_member_locked(br, o->key.port, &sg->key.addr, sg->eth_addr, MCAST_INCLUDE, false, false);
    if (!IS_ERR_OR_NULL(n) && n->origin == MDB_ORIGIN_KERNEL) n->flags |= PG_STAR_EXCLUDED;
  }
}

// Copies the host's membership, joined or left, to the (S,G) groups of installed sources, so that
// they follow the (*,G) both ways.
void mdb_star_host_sync(struct mdb_group *g) {
  for (struct mdb_port_group *pg = g->ports; pg; pg = pg->next) {
    struct mdb_source *s;
    list_for_each_entry(s, &pg->src_list, link) {
      if (!(s->flags & SRC_INSTALLED)) continue;
      struct mdb_group *sgg = mdb_group_find(g->br, &s->addr);
      if (sgg) sgg->host_joined = g->host_joined;
    }
  }
}
