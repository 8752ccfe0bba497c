// Multicast snooping: the bridge's and ports' snooping state with their
// life cycle, the receive classifier of IGMP, MLD, PIM hello and router
// advertisement packets, router ports, the forwarding lookup and querier
// test, the message counters and the settings.
#include "nolvo/percpu.h"
#include "br_private.h"
#include "net/addrconf.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/ipv6.h"
#include "net/mcast6.h"
#include "net/route.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u8 ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131, ICMPV6_MGM_REDUCTION = 132, ICMPV6_MLD2_REPORT = 143,
             ICMPV6_MRDISC_ADV = 151;

// Swaps the bytes without testing the host's byte order, so the constants built with it match
// network-order header fields on a little-endian host.
constexpr __be32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr __be32 IGMP_ALL_SNOOPERS = be32(0xe000006a);  // 224.0.0.106
constexpr __be32 IGMP_PIM_ROUTERS = be32(0xe000000d);   // 224.0.0.13

// This is ff02::6a, stored in network byte order so that it compares directly with a destination
// copied out of a packet.
const struct in6_addr MLD_ALL_SNOOPERS = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a}}};

bool ipv4_local_multicast(__be32 addr) { return (__builtin_bswap32(addr) & 0xffffff00u) == 0xe0000000u; }

// Builds a (*,G) key: the source stays zero. len is 4 for IPv4 or 16 for IPv6 and must not exceed
// the 16-byte group field. proto comes in host order and is stored in network order, while vid is
// stored as given.
void make_key(struct mcast_key *key, const void *group, unsigned int len, u16 proto, u16 vid) {
  // Keys are compared byte by byte, so the 12 group bytes that an IPv4 address leaves unused must
  // be cleared, or equal groups would not match.
  memset(key, 0, sizeof(*key));
  memcpy(key->group, group, len);
  key->proto = __builtin_bswap16(proto);
  key->vid = vid;
}

// Puts the port on the bridge's router list and sends a notice. A port already listed is left
// alone without a second notice, so repeated signals cost nothing here. The list is shared state,
// changed under the multicast lock on the receive and timer paths.
void router_list_add(struct br_bridge *br, struct br_port *p) {
  if (!list_empty(&p->mcast.router_link)) return;
  // The default insertion point is the list head, and adding before the head means appending at
  // the tail. The loop moves it to the first port that ranks lower, which keeps descending order:
  // with ports at 0x3000 and 0x1000 listed, 0x2000 goes in front of 0x1000.
  struct list_head *before = &br->mcast.router_list;
  struct br_port *q;
  list_for_each_entry(q, &br->mcast.router_list, mcast.router_link) {
    if (mcast_port_lower(q, p)) {
      before = &q->mcast.router_link;
      break;
    }
  }
  list_add_tail(&p->mcast.router_link, before);
  mcast_router_notify(br, p, RTM_NEWMDB);
}

// Takes the port off the router list with a notice, or does nothing if it is not listed.
// list_del_init leaves the link empty again, which is what marks a port as not being a router port
// and lets router_list_add accept it later.
void router_list_del(struct br_bridge *br, struct br_port *p) {
  if (list_empty(&p->mcast.router_link)) return;
  list_del_init(&p->mcast.router_link);
  mcast_router_notify(br, p, RTM_DELMDB);
  // A temporary router role ends with its list entry, so the port falls back to learning. The
  // other modes survive removal; a permanent port is listed again by port_enable_locked.
  if (p->mcast.router_mode == MCAST_ROUTER_TEMP) p->mcast.router_mode = MCAST_ROUTER_LEARNED;
}

void bridge_router_expired(struct wheel_timer *) {
  // Only the bridge's own router role ends: br_multicast_router reads the timer.
}

// Ends a learned or temporary router role once no signal has renewed it for a querier interval.
// The mode is read under the lock because a setting may have changed it since the timer fired.
void port_router_expired(struct wheel_timer *t) {
  struct br_port *p = container_of(t, struct br_port, mcast.router_timer);
  struct br_bridge *br = p->br;
  spin_lock(&br->mcast.lock);
  u8 mode = p->mcast.router_mode;
  // A signal may have re-armed the timer while this handler waited for the lock. The pending test
  // then keeps the port listed until the new deadline.
  if (mode != MCAST_ROUTER_DISABLED && mode != MCAST_ROUTER_PERMANENT && !timer_pending(t)) router_list_del(br, p);
  spin_unlock(&br->mcast.lock);
}

// A null port marks the query state as belonging to the bridge device itself. The timer is only
// initialised here; own_query_restart and bridge_open_locked start it.
void own_query_init(struct mcast_own_query *q, struct br_bridge *br, struct br_port *p) {
  q->br = br;
  q->port = p;
  q->startup_sent = 0;
  init_timer_key(&q->timer, mcast_own_query_expired, 0, "mcast_own_query", nullptr);
}

void other_query_init(struct mcast_other_querier *q, struct br_bridge *br) {
  q->br = br;
  // mcast_querier_present uses a strict "later than" test, so a delay ending at the current tick
  // already counts as over.
  q->delay_time = jiffies;  // no delay
  init_timer_key(&q->timer, mcast_other_query_expired, 0, "mcast_other_query", nullptr);
}

// Begins the startup series again from zero and sets the timer to expire at the current tick, so
// the first query goes through the timer handler rather than being sent from this call.
void own_query_restart(struct mcast_own_query *q) {
  q->startup_sent = 0;
  mod_timer(&q->timer, jiffies);
}

// With the multicast lock held.
void port_enable_locked(struct br_port *p) {
  struct br_bridge *br = p->br;
  // Ports coming up while snooping is off or the bridge is down are skipped here.
  // mcast_set_snooping calls this again for each port when snooping is turned on with the bridge
  // running.
  if (!mcast_snooping(br) || !netif_running(br->dev)) return;
  own_query_restart(&p->mcast.ip4_own_query);
  own_query_restart(&p->mcast.ip6_own_query);
  // A permanent router port needs no signal to be listed. Learned and temporary ports wait for the
  // next router signal instead.
  if (p->mcast.router_mode == MCAST_ROUTER_PERMANENT) router_list_add(br, p);
}

// Needs the multicast lock. The startup counts are reset even with snooping off, but the query
// timers are started only with it on.
void bridge_open_locked(struct br_bridge *br) {
  br->mcast.ip4_own_query.startup_sent = 0;
  br->mcast.ip6_own_query.startup_sent = 0;
  if (mcast_snooping(br)) {
    mod_timer(&br->mcast.ip4_own_query.timer, jiffies);
    mod_timer(&br->mcast.ip6_own_query.timer, jiffies);
  }
}

// Removes the port's members (all, or those not permanent); lock held.
void port_groups_remove(struct br_port *p, bool all) {
  struct br_bridge *br = p->br;
  struct mdb_port_group *pg, *tmp;
  // The safe iterator keeps the following entry in tmp, because removal takes pg off the list
  // being walked.
  list_for_each_entry_safe(pg, tmp, &p->mcast.groups, port_link) {
    if (!all && (pg->flags & PG_PERMANENT)) continue;
    mdb_port_group_find_remove(br, pg);
  }
}

void router_signal_locked(struct br_bridge *br, struct br_port *p) {
  spin_lock(&br->mcast.lock);
  mcast_router_signal(br, p);
  spin_unlock(&br->mcast.lock);
}

// Selects the port's counters, or the bridge's own when there is no port. The result can be null,
// which the callers test before use.
struct mcast_counters *counters_of(struct br_bridge *br, struct br_port *p) {
  return p ? p->mcast.stats : br->mcast.stats;
}

// Classifies an IPv4 frame, with p null for the bridge itself. It returns 0 for a frame that is
// not IGMP, a negative error for a malformed message, and otherwise the result of the handler for
// its type. The lock is not held on entry: router_signal_locked and mdb_group_add_member take it
// themselves.
int snoop_ipv4(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  struct ipv4_header iph;
  int err = ip_mc_check_igmp(skb);
  if (err == -ENOMSG) {
    if (skb_copy_bits(skb, skb_network_offset(skb), &iph, sizeof(iph)) < 0) return 0;
    if (!ipv4_local_multicast(iph.daddr)) {
      br_cb(skb)->flags |= BR_CB_MROUTERS_ONLY;
    } else if (iph.daddr == IGMP_PIM_ROUTERS && iph.protocol == 103) {
      u8 pim;
      int off = skb_transport_offset(skb);
      // The end comes from the IP total length, so link padding behind a short packet is not taken
      // for payload. With the network header at 0, the transport header at 20 and a total length
      // of 24, the test is 24 <= 24 and passes; a total length of 23 fails it.
      unsigned int end = (unsigned int)skb_network_offset(skb) + __builtin_bswap16(iph.tot_len);
      if ((unsigned int)off + 4 <= end && skb_copy_bits(skb, off, &pim, 1) >= 0 && pim == 0x20)
        router_signal_locked(br, p);
    } else if (iph.daddr == IGMP_ALL_SNOOPERS && iph.protocol == 2) {
      u8 type;
      if (skb_copy_bits(skb, skb_transport_offset(skb), &type, 1) >= 0 && type == IGMP_MRDISC_ADV)
        router_signal_locked(br, p);
    }
    return 0;
  }
  if (err < 0) {
    mcast_count_parse_error(br, p, MC_PROTO_IPV4);
    return err;
  }
  struct igmp_header ih;
  if (skb_copy_bits(skb, skb_transport_offset(skb), &ih, sizeof(ih)) < 0) return -EINVAL;
  // A nonzero type marks the frame as a control message; mdb_lookup_for_frame then returns no
  // group for it.
  br_cb(skb)->igmp = ih.type;
  const u8 *src = br_eth_hdr(skb)->h_source;
  struct mcast_key key;
  make_key(&key, &ih.group, 4, MC_PROTO_IPV4, vid);
  switch (ih.type) {
  case IGMP_HOST_MEMBERSHIP_REPORT:
  case IGMPV2_HOST_MEMBERSHIP_REPORT:
    // Old-style reports go towards routers only. A host that overhears another host's report for
    // its group may hold back its own, and the bridge would then miss that member.
    br_cb(skb)->flags |= BR_CB_MROUTERS_ONLY;
    if (!ipv4_local_multicast(ih.group))
      err = (int)PTR_ERR_OR_ZERO(mdb_group_add_member(br, p, &key, src, MCAST_EXCLUDE, true, false));
    break;
  case IGMPV3_HOST_MEMBERSHIP_REPORT:
    err = mcast_group_records_rcv(br, p, skb, vid);
    break;
  case IGMP_HOST_MEMBERSHIP_QUERY:
    err = mcast_query_rcv_ipv4(br, p, skb, vid);
    break;
  // A leave does not delete the member outright here. mcast_leave_group gets the foreign querier's
  // state and the own-query state of the port, or of the bridge when there is no port, and decides
  // from them.
  case IGMP_HOST_LEAVE_MESSAGE:
    if (!ipv4_local_multicast(ih.group))
      mcast_leave_group(br, p, &key, &br->mcast.ip4_other_query,
                        p ? &p->mcast.ip4_own_query : &br->mcast.ip4_own_query, src);
    break;
  default:
    break;
  }
  // Messages are counted after handling, even when the handler returned an error. Frames rejected
  // by the checks above do not get this far.
  mcast_count_message(br, p, skb, ih.type, MCAST_DIR_RX);
  return err;
}

// The IPv6 counterpart of snoop_ipv4, with the same return values and locking. It reads the
// headers into byte arrays: the destination starts at byte 24 of the IPv6 header and the group at
// byte 8 of the MLD message.
int snoop_ipv6(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  u8 ip6[40];
  int err = ipv6_mc_check_mld(skb);
  if (err == -ENOMSG || err == -ENODATA) {
    if (skb_copy_bits(skb, skb_network_offset(skb), ip6, sizeof(ip6)) < 0) return 0;
    struct in6_addr dst;
    memcpy(&dst, ip6 + 24, 16);
    // Frames to the all-nodes address must reach every host, so they are not narrowed to router
    // ports. Other destinations are, including the all-snoopers address tested next.
    if (!ipv6_addr_equal(&dst, &in6addr_linklocal_allnodes)) br_cb(skb)->flags |= BR_CB_MROUTERS_ONLY;
    u8 type;
    if (err == -ENODATA && ipv6_addr_equal(&dst, &MLD_ALL_SNOOPERS) &&
        skb_copy_bits(skb, skb_transport_offset(skb), &type, 1) >= 0 && type == ICMPV6_MRDISC_ADV)
      router_signal_locked(br, p);
    return 0;
  }
  if (err < 0) {
    mcast_count_parse_error(br, p, MC_PROTO_IPV6);
    return err;
  }
  // These 24 bytes are the fixed MLD header of 8 bytes followed by the 16-byte group address.
  u8 mld[24];
  if (skb_copy_bits(skb, skb_transport_offset(skb), mld, sizeof(mld)) < 0) return -EINVAL;
  br_cb(skb)->igmp = mld[0];
  const u8 *src = br_eth_hdr(skb)->h_source;
  struct mcast_key key;
  make_key(&key, mld + 8, 16, MC_PROTO_IPV6, vid);
  struct in6_addr group;
  memcpy(&group, mld + 8, 16);
  switch (mld[0]) {
  case ICMPV6_MGM_REPORT:
    br_cb(skb)->flags |= BR_CB_MROUTERS_ONLY;
    if (!ipv6_addr_equal(&group, &in6addr_linklocal_allnodes))
      err = (int)PTR_ERR_OR_ZERO(mdb_group_add_member(br, p, &key, src, MCAST_EXCLUDE, true, false));
    break;
  case ICMPV6_MLD2_REPORT:
    err = mcast_group_records_rcv(br, p, skb, vid);
    break;
  case ICMPV6_MGM_QUERY:
    err = mcast_query_rcv_ipv6(br, p, skb, vid);
    break;
  case ICMPV6_MGM_REDUCTION:
    if (!ipv6_addr_equal(&group, &in6addr_linklocal_allnodes))
      mcast_leave_group(br, p, &key, &br->mcast.ip6_other_query,
                        p ? &p->mcast.ip6_own_query : &br->mcast.ip6_own_query, src);
    break;
  default:
    break;
  }
  mcast_count_message(br, p, skb, mld[0], MCAST_DIR_RX);
  return err;
}

} // namespace

// ---- life cycle ------------------------------------------------------------------------------------------

void mcast_bridge_init(struct br_bridge *br) {
  struct mcast_bridge *m = &br->mcast;
  // Intervals are in timer ticks and several derive from others: membership is 2 * 12500 + 1000 =
  // 26000, querier is 2 * 12500 + 1000 / 2 = 25500, and startup query is 12500 / 4 = 3125. Each is
  // stored on its own, so changing one field does not adjust the rest.
  m->hash_max = 4096;
  m->last_member_count = 2;
  m->startup_query_count = 2;
  m->igmp_version = 2;
  m->router_mode = MCAST_ROUTER_LEARNED;
  m->mld_version = 1;
  m->last_member_interval = 100;
  m->membership_interval = 26000;
  m->querier_interval = 25500;
  m->query_interval = 12500;
  m->query_response_interval = 1000;
  m->startup_query_interval = 3125;
  spin_lock_init(&m->lock);
  INIT_LIST_HEAD(&m->gc_list);
  INIT_LIST_HEAD(&m->group_list);
  INIT_LIST_HEAD(&m->router_list);
  br->options |= BROPT_MULTICAST_ENABLED | BROPT_HAS_IPV6_ADDR;
  init_timer_key(&m->router_timer, bridge_router_expired, 0, "mcast_router", nullptr);
  other_query_init(&m->ip4_other_query, br);
  other_query_init(&m->ip6_other_query, br);
  own_query_init(&m->ip4_own_query, br, nullptr);
  own_query_init(&m->ip6_own_query, br, nullptr);
  memset(&m->ip4_querier, 0, sizeof(m->ip4_querier));
  memset(&m->ip6_querier, 0, sizeof(m->ip6_querier));
}

// Separate from mcast_bridge_init because it can fail. It returns -ENOMEM and leaves stats null,
// in which case the counting functions do nothing.
int mcast_stats_alloc(struct br_bridge *br) {
  br->mcast.stats = (struct mcast_counters *)__alloc_percpu_gfp(sizeof(struct mcast_counters), __alignof__(struct mcast_counters), GFP_KERNEL);
  return br->mcast.stats ? 0 : -ENOMEM;
}

void mcast_stats_free(struct br_bridge *br) {
  free_percpu(br->mcast.stats);
  br->mcast.stats = nullptr;
}

void mcast_bridge_open(struct br_bridge *br) {
  spin_lock_bh(&br->mcast.lock);
  bridge_open_locked(br);
  spin_unlock_bh(&br->mcast.lock);
}

// Stops the bridge's own timers and nothing else: groups, members and the ports' timers stay as
// they are. del_timer does not wait for a handler that is already running.
void mcast_bridge_stop(struct br_bridge *br) {
  struct mcast_bridge *m = &br->mcast;
  del_timer(&m->router_timer);
  del_timer(&m->ip4_other_query.timer);
  del_timer(&m->ip4_own_query.timer);
  del_timer(&m->ip6_other_query.timer);
  del_timer(&m->ip6_own_query.timer);
}

void mcast_join_snoopers(struct br_bridge *br) {
  // in_dev_get returns a counted reference that in_dev_put must give back. A device without IPv4
  // state yields null, and then only the IPv6 group is joined.
  struct in_device *in_dev = in_dev_get(br->dev);
  if (in_dev) {
    __ip_mc_inc_group(in_dev, IGMP_ALL_SNOOPERS, GFP_ATOMIC);
    in_dev_put(in_dev);
  }
  ipv6_dev_mc_inc(br->dev, &MLD_ALL_SNOOPERS);
}

void mcast_leave_snoopers(struct br_bridge *br) {
  struct in_device *in_dev = in_dev_get(br->dev);
  if (in_dev) {
    __ip_mc_dec_group(in_dev, IGMP_ALL_SNOOPERS, GFP_ATOMIC);
    in_dev_put(in_dev);
  }
  ipv6_dev_mc_dec(br->dev, &MLD_ALL_SNOOPERS);
}

void mcast_bridge_destroy(struct br_bridge *br) {
  struct mcast_bridge *m = &br->mcast;
  // Without its tables the database holds no groups, and the removal calls below would work on
  // tables that were never set up.
  if (!m->tables_ready) return;
  struct list_head batch;
  INIT_LIST_HEAD(&batch);
  spin_lock_bh(&m->lock);
  // Removes the first group until none remain, its member ports before the group itself. The loop
  // ends because each removal must unlink its entry from the head it is read from.
  while (!list_empty(&m->group_list)) {
    struct mdb_group *g = list_first_entry(&m->group_list, struct mdb_group, list);
    while (g->ports) mdb_port_group_remove(g, g->ports);
    g->host_joined = false;
    mdb_group_remove(br, g);
  }
  // Moves the removed entries to a private list so that their destroy callbacks run after the lock
  // is released.
  list_splice_init(&m->gc_list, &batch);
  spin_unlock_bh(&m->lock);
  mdb_gc_run(&batch);
  // cancel_work_sync and rcu_barrier can both sleep, so they must stay outside the spinlock. The
  // barrier comes last to wait for RCU callbacks queued before it, so that none is left running
  // against a bridge about to disappear.
  cancel_work_sync(&m->gc_work);
  rcu_barrier();
}

// Lists and timers are ready before the counter allocation, the one step that can fail, so
// mcast_port_fini finds valid state even after -ENOMEM.
int mcast_port_init(struct br_port *p) {
  struct br_bridge *br = p->br;
  p->mcast.router_mode = MCAST_ROUTER_LEARNED;
  INIT_LIST_HEAD(&p->mcast.groups);
  INIT_LIST_HEAD(&p->mcast.router_link);
  own_query_init(&p->mcast.ip4_own_query, br, p);
  own_query_init(&p->mcast.ip6_own_query, br, p);
  init_timer_key(&p->mcast.router_timer, port_router_expired, 0, "mcast_port_router", nullptr);
  p->mcast.stats = (struct mcast_counters *)__alloc_percpu_gfp(sizeof(struct mcast_counters), __alignof__(struct mcast_counters), GFP_KERNEL);
  return p->mcast.stats ? 0 : -ENOMEM;
}

// Final teardown of a port: unlike mcast_port_disable, it removes permanent members too.
void mcast_port_fini(struct br_port *p) {
  struct br_bridge *br = p->br;
  struct list_head batch;
  INIT_LIST_HEAD(&batch);
  spin_lock_bh(&br->mcast.lock);
  port_groups_remove(p, true);
  router_list_del(br, p);
  // This takes everything waiting on the bridge's destruction list, not just this port's entries,
  // and destroys it with the lock released.
  list_splice_init(&br->mcast.gc_list, &batch);
  spin_unlock_bh(&br->mcast.lock);
  mdb_gc_run(&batch);
  del_timer(&p->mcast.router_timer);
  del_timer(&p->mcast.ip4_own_query.timer);
  del_timer(&p->mcast.ip6_own_query.timer);
  free_percpu(p->mcast.stats);
  p->mcast.stats = nullptr;
}

void mcast_port_enable(struct br_port *p) {
  spin_lock_bh(&p->br->mcast.lock);
  port_enable_locked(p);
  spin_unlock_bh(&p->br->mcast.lock);
}

// Drops what was learned on the port but keeps permanent members and the port's settings, so
// mcast_port_enable can bring it back. The timers are stopped under the lock, so a signal or
// restart under the same lock cannot slip in between.
void mcast_port_disable(struct br_port *p) {
  struct br_bridge *br = p->br;
  spin_lock_bh(&br->mcast.lock);
  port_groups_remove(p, false);
  router_list_del(br, p);
  del_timer(&p->mcast.router_timer);
  del_timer(&p->mcast.ip4_own_query.timer);
  del_timer(&p->mcast.ip6_own_query.timer);
  spin_unlock_bh(&br->mcast.lock);
}

// ---- receive classifier, lookup and querier test ---------------------------------------------------------

int mcast_snoop_rcv(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  // Clears the results of any earlier pass before the snooping test, so a frame received with
  // snooping off does not carry an old type or router-only mark into forwarding.
  br_cb(skb)->igmp = 0;
  br_cb(skb)->flags &= (u8)~BR_CB_MROUTERS_ONLY;
  if (!mcast_snooping(br)) return 0;
  // The parsers find the IP header through the network offset, so skb->data must point at that
  // header on entry.
  skb_reset_network_header(skb);
  switch (__builtin_bswap16(skb->protocol)) {
  case MC_PROTO_IPV4:
    return snoop_ipv4(br, p, skb, vid);
  case MC_PROTO_IPV6:
    return snoop_ipv6(br, p, skb, vid);
  default:
    return 0;
  }
}

// Finds the group whose members should receive a data frame. Null covers snooping being off,
// control messages, unreadable headers, other protocols and unknown groups. The key's protocol is
// copied as it stands, since skb->protocol is already in network order.
struct mdb_group *mdb_lookup_for_frame(struct br_bridge *br, struct skbuff *skb, u16 vid) {
  if (!mcast_snooping(br) || br_cb(skb)->igmp) return nullptr;
  struct mcast_key key;
  memset(&key, 0, sizeof(key));
  key.proto = skb->protocol;
  key.vid = vid;
  int off = skb_network_offset(skb);
  bool by_source;
  switch (__builtin_bswap16(skb->protocol)) {
  case MC_PROTO_IPV4: {
    struct ipv4_header iph;
    if (skb_copy_bits(skb, off, &iph, sizeof(iph)) < 0) return nullptr;
    memcpy(key.src, &iph.saddr, 4);
    memcpy(key.group, &iph.daddr, 4);
    by_source = br->mcast.igmp_version == 3;
    break;
  }
  case MC_PROTO_IPV6: {
    u8 ip6[40];
    if (skb_copy_bits(skb, off, ip6, sizeof(ip6)) < 0) return nullptr;
    memcpy(key.src, ip6 + 8, 16);
    memcpy(key.group, ip6 + 24, 16);
    by_source = br->mcast.mld_version == 2;
    break;
  }
  default:
    return nullptr;
  }
  if (by_source) {
    struct mdb_group *g = mdb_group_find(br, &key);
    if (g) return g;
  }
  memset(key.src, 0, sizeof(key.src));
  return mdb_group_find(br, &key);
}

// Tells whether a querier, the bridge's own or a foreign one, keeps membership current for the
// protocol, given in host order. The own IPv6 querier counts only while the bridge has an IPv6
// address to query from.
bool mcast_querier_present(struct br_bridge *br, u16 proto) {
  const struct mcast_other_querier *other;
  bool own = br->options & BROPT_MULTICAST_QUERIER;
  if (proto == MC_PROTO_IPV4) {
    other = &br->mcast.ip4_other_query;
  } else if (proto == MC_PROTO_IPV6) {
    other = &br->mcast.ip6_other_query;
    own = own && (br->options & BROPT_HAS_IPV6_ADDR);
  } else {
    return false;
  }
  // Neither querier counts before delay_time, since members may not have answered yet. With
  // delay_time 6000 the result is false at tick 5999 and can become true at 6000. time_after keeps
  // the comparison right when jiffies wraps.
  return !time_after(other->delay_time, jiffies) && (own || timer_pending(&other->timer));
}

// ---- counters --------------------------------------------------------------------------------------------

void mcast_count_message(struct br_bridge *br, struct br_port *p, const struct skbuff *skb, u8 type, int dir) {
  // A type of zero means the frame is no control message. dir indexes the counter pairs and must
  // be MCAST_DIR_RX or MCAST_DIR_TX.
  if (!type || !(br->options & BROPT_MULTICAST_STATS_ENABLED)) return;
  struct mcast_counters *c = counters_of(br, p);
  if (!c) return;
  int toff = skb_transport_offset(skb), noff = skb_network_offset(skb);
  switch (__builtin_bswap16(skb->protocol)) {
  case MC_PROTO_IPV4:
    switch (type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: {
      struct ipv4_header iph;
      u8 code;
      if (skb_copy_bits(skb, noff, &iph, sizeof(iph)) < 0 || skb_copy_bits(skb, toff + 1, &code, 1) < 0) return;
      // Query versions differ by length first: a total length of 32 with a 24-byte header leaves
      // 8, so it is version 1 or 2, and a nonzero code byte makes it version 2. A 12-byte query
      // counts as version 3.
      unsigned int len = __builtin_bswap16(iph.tot_len) - ip_ihl(&iph) * 4;
      if (len != 8)
        c->igmp_v3queries[dir]++;
      else if (code)
        c->igmp_v2queries[dir]++;
      else
        c->igmp_v1queries[dir]++;
      break;
    }
    case IGMP_HOST_MEMBERSHIP_REPORT:
      c->igmp_v1reports[dir]++;
      break;
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
      c->igmp_v2reports[dir]++;
      break;
    case IGMP_HOST_LEAVE_MESSAGE:
      c->igmp_leaves[dir]++;
      break;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
      c->igmp_v3reports[dir]++;
      break;
    }
    break;
  case MC_PROTO_IPV6:
    switch (type) {
    case ICMPV6_MGM_QUERY: {
      u8 ip6[40];
      if (skb_copy_bits(skb, noff, ip6, sizeof(ip6)) < 0) return;
      // The MLD length is the end of the IPv6 payload minus the transport offset, which leaves out
      // extension headers. With the network header at 0, a payload of 32 and an 8-byte hop-by-hop
      // header, it is 0 + 40 + 32 - 48 = 24, a version 1 query.
      int len = noff + 40 + (ip6[4] << 8 | ip6[5]) - toff;
      if (len == 24)
        c->mld_v1queries[dir]++;
      else
        c->mld_v2queries[dir]++;
      break;
    }
    case ICMPV6_MGM_REPORT:
      c->mld_v1reports[dir]++;
      break;
    case ICMPV6_MGM_REDUCTION:
      c->mld_leaves[dir]++;
      break;
    case ICMPV6_MLD2_REPORT:
      c->mld_v2reports[dir]++;
      break;
    }
    break;
  }
}

void mcast_count_parse_error(struct br_bridge *br, struct br_port *p, u16 proto) {
  if (!(br->options & BROPT_MULTICAST_STATS_ENABLED)) return;
  struct mcast_counters *c = counters_of(br, p);
  if (!c) return;
  if (proto == MC_PROTO_IPV4)
    c->igmp_parse_errors++;
  else
    c->mld_parse_errors++;
}

void mcast_stats_read(struct br_bridge *br, struct br_port *p, struct mcast_counters *out) {
  // Clearing first gives the caller a record of zeros when no counters exist.
  memset(out, 0, sizeof(*out));
  struct mcast_counters *c = counters_of(br, p);
  if (!c) return;
  unsigned long flags;
  local_irq_save(flags);
  *out = *c;
  local_irq_restore(flags);
  // Bytes and packets are never counted.
  memset(out->mcast_bytes, 0, sizeof(out->mcast_bytes));
  memset(out->mcast_packets, 0, sizeof(out->mcast_packets));
}

// ---- router ports ----------------------------------------------------------------------------------------

void mcast_router_signal(struct br_bridge *br, struct br_port *p) {
  // Each signal moves the deadline a full querier interval ahead, so the router role lapses only
  // after that long without one. Permanent and disabled modes are fixed by configuration and
  // ignore signals.
  unsigned long when = jiffies + br->mcast.querier_interval;
  if (!p) {
    if (br->mcast.router_mode == MCAST_ROUTER_LEARNED) mod_timer(&br->mcast.router_timer, when);
    return;
  }
  u8 mode = p->mcast.router_mode;
  if (mode != MCAST_ROUTER_LEARNED && mode != MCAST_ROUTER_TEMP) return;
  router_list_add(br, p);
  mod_timer(&p->mcast.router_timer, when);
}

// Accepts disabled, learned and permanent; the temporary mode exists for ports only and gets
// -EINVAL. Leaving learned mode stops the timer, so returning to it later starts without a role
// from an earlier signal.
int mcast_set_bridge_router(struct br_bridge *br, unsigned long mode) {
  int err = 0;
  spin_lock_bh(&br->mcast.lock);
  switch (mode) {
  case MCAST_ROUTER_LEARNED:
    br->mcast.router_mode = (u8)mode;
    break;
  case MCAST_ROUTER_DISABLED:
  case MCAST_ROUTER_PERMANENT:
    del_timer(&br->mcast.router_timer);
    br->mcast.router_mode = (u8)mode;
    break;
  default:
    err = -EINVAL;
  }
  spin_unlock_bh(&br->mcast.lock);
  return err;
}

int mcast_set_port_router(struct br_port *p, unsigned long mode) {
  struct br_bridge *br = p->br;
  // Setting the same mode again is a no-op, except that the temporary mode gets a fresh querier
  // interval.
  if (mode == p->mcast.router_mode) {
    if (mode == MCAST_ROUTER_TEMP) mod_timer(&p->mcast.router_timer, jiffies + br->mcast.querier_interval);
    return 0;
  }
  switch (mode) {
  case MCAST_ROUTER_DISABLED:
    p->mcast.router_mode = (u8)mode;
    router_list_del(br, p);
    del_timer(&p->mcast.router_timer);
    return 0;
  case MCAST_ROUTER_LEARNED:
    p->mcast.router_mode = (u8)mode;
    // The timer may still be running from the temporary mode. If it expires with the port off the
    // list, router_list_del returns at once; a new signal before that lists the port and moves the
    // deadline.
    router_list_del(br, p);
    return 0;
  case MCAST_ROUTER_PERMANENT:
    p->mcast.router_mode = (u8)mode;
    del_timer(&p->mcast.router_timer);
    router_list_add(br, p);
    return 0;
  case MCAST_ROUTER_TEMP:
    // The mode must be stored before the call, because mcast_router_signal ignores a port that is
    // still disabled or permanent.
    p->mcast.router_mode = (u8)mode;
    mcast_router_signal(br, p);
    return 0;
  default:
    return -EINVAL;
  }
}

// ---- settings --------------------------------------------------------------------------------------------

int mcast_set_snooping(struct br_bridge *br, unsigned long on) {
  // Any nonzero value turns snooping on. Asking for the current state returns early, so running
  // query timers are not reset and the snooper groups are not joined twice.
  bool want = on != 0;
  spin_lock_bh(&br->mcast.lock);
  if (mcast_snooping(br) == want) {
    spin_unlock_bh(&br->mcast.lock);
    return 0;
  }
  if (want)
    br->options |= BROPT_MULTICAST_ENABLED;
  else
    br->options &= ~BROPT_MULTICAST_ENABLED;
  bool up = netif_running(br->dev);
  if (want && up) {
    // The enabled option has to be set by now, because bridge_open_locked and port_enable_locked
    // both test it before starting their query timers.
    bridge_open_locked(br);
    struct br_port *p;
    list_for_each_entry(p, &br->ports, list) port_enable_locked(p);
  }
  spin_unlock_bh(&br->mcast.lock);
  // Joining can loop an MLD report back into the classifier, which takes the lock.
  if (want && up)
    mcast_join_snoopers(br);
  else if (!want)
    mcast_leave_snoopers(br);
  return 0;
}

int mcast_set_querier(struct br_bridge *br, unsigned long on) {
  bool want = on != 0;
  spin_lock_bh(&br->mcast.lock);
  if (((br->options & BROPT_MULTICAST_QUERIER) != 0) != want) {
    if (want) {
      br->options |= BROPT_MULTICAST_QUERIER;
      // A new querier has no answers yet, so mcast_querier_present reports none until one response
      // interval has passed. If a foreign querier is already being heard, its existing delay
      // stays. Turning the option off here only clears the bit.
      unsigned long delay = jiffies + br->mcast.query_response_interval;
      if (!timer_pending(&br->mcast.ip4_other_query.timer)) br->mcast.ip4_other_query.delay_time = delay;
      mcast_start_querier(br, &br->mcast.ip4_own_query);
      if (!timer_pending(&br->mcast.ip6_other_query.timer)) br->mcast.ip6_other_query.delay_time = delay;
      mcast_start_querier(br, &br->mcast.ip6_own_query);
    } else {
      br->options &= ~BROPT_MULTICAST_QUERIER;
    }
  }
  spin_unlock_bh(&br->mcast.lock);
  return 0;
}

int mcast_set_igmp_version(struct br_bridge *br, unsigned long version) {
  // The full unsigned long is checked before the narrowing cast, so 258 is refused rather than
  // stored as 2. The version also decides whether mdb_lookup_for_frame tries source-specific
  // entries.
  if (version != 2 && version != 3) return -EINVAL;
  spin_lock_bh(&br->mcast.lock);
  br->mcast.igmp_version = (u8)version;
  spin_unlock_bh(&br->mcast.lock);
  return 0;
}

int mcast_set_mld_version(struct br_bridge *br, unsigned long version) {
  if (version != 1 && version != 2) return -EINVAL;
  spin_lock_bh(&br->mcast.lock);
  br->mcast.mld_version = (u8)version;
  spin_unlock_bh(&br->mcast.lock);
  return 0;
}

// ---- exported --------------------------------------------------------------------------------------------

bool br_multicast_enabled(const struct net_device *dev) { return mcast_snooping(br_of(dev)); }

// Learned mode has no separate flag for the role: a pending router timer means a signal came
// within the last querier interval.
bool br_multicast_router(const struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  spin_lock_bh(&br->mcast.lock);
  bool ret = br->mcast.router_mode == MCAST_ROUTER_PERMANENT ||
             (br->mcast.router_mode == MCAST_ROUTER_LEARNED && timer_pending(&br->mcast.router_timer));
  spin_unlock_bh(&br->mcast.lock);
  return ret;
}

bool br_multicast_has_querier_anywhere(struct net_device *dev, int proto) {
  struct br_port *p = br_port_of(dev);
  // The protocol is compared as an int before the cast to u16 below; otherwise 0x10800 would be
  // cut down to 0x0800 and pass as IPv4.
  if (!p || (proto != MC_PROTO_IPV4 && proto != MC_PROTO_IPV6)) return false;
  return mcast_querier_present(p->br, (u16)proto);
}

// True when a foreign querier is being heard and it sits behind a port other than this one. Unlike
// mcast_querier_present, it leaves out the bridge's own querier and the delay.
bool br_multicast_has_querier_adjacent(struct net_device *dev, int proto) {
  struct br_port *p = br_port_of(dev);
  if (!p) return false;
  struct br_bridge *br = p->br;
  if (proto == MC_PROTO_IPV4)
    return timer_pending(&br->mcast.ip4_other_query.timer) && br->mcast.ip4_querier.port != p;
  if (proto == MC_PROTO_IPV6)
    return timer_pending(&br->mcast.ip6_other_query.timer) && br->mcast.ip6_querier.port != p;
  return false;
}

// Appends one element for each membership on the bridge's other ports and returns how many were
// added. Groups are not merged, so one joined on two other ports appears twice. A device that is
// no bridge port gives 0.
int br_multicast_list_adjacent(struct net_device *dev, struct list_head *list) {
  struct br_port *p = br_port_of(dev);
  if (!p) return 0;
  int count = 0;
  struct br_port *q;
  list_for_each_entry(q, &p->br->ports, list) {
    if (q == p) continue;
    struct mdb_port_group *pg;
    list_for_each_entry(pg, &q->mcast.groups, port_link) {
      struct br_ip_list *e = (struct br_ip_list *)kzalloc(sizeof(*e), GFP_ATOMIC);
      // When memory runs out the walk stops, but the elements already added stay on the list. The
      // caller has to free those too, and cannot tell a partial result from the count.
      if (!e) return count;
      e->addr = pg->key.addr;
      list_add(&e->list, list);
      count++;
    }
  }
  return count;
}
