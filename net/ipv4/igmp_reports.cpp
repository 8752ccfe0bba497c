// The host side of IGMP over the device groups: received queries and other
// members' reports, the IGMPv1/v2 querier fallbacks, the three timers (group
// report, general query, state change), and the IGMPv1/v2 messages and the
// packed IGMPv3 current-state and state-change reports they send.
#include "igmp_internal.h"
#include "net/mroute.h"
#include "net/checksum.h"
#include "net/l3mdev.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

// The 20-byte base header plus the 4-byte option that put_ip_header writes. igmp_send_message's
// 32-byte allocation is this length plus the 8-byte IGMP message.
constexpr unsigned int IGMP_IP_HEADER_LEN = 24;  // with the Router Alert option
constexpr u32 TC_PRIO_CONTROL_BAND = 7;

net_namespace *net_of(const struct in_device *in_dev) { return igmp_dev_net(in_dev); }

// A response code or QQIC of IGMPv3: linear below 128, else mantissa and exponent.
unsigned long igmpv3_exp(u8 code) {
  // Codes from 128 carry a 4-bit mantissa with an implied leading bit and a 3-bit exponent. For
  // 0x9a the mantissa is 0x1a (26) and the exponent 1, so the result is 26 << 4 = 416. At 128 the
  // formula gives 16 << 3 = 128, so the two ranges join without a gap.
  if (code < 128) return code;
  return (unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

// Headroom for the link header, a multiple of 16 and strictly more than the device asks for: 14
// bytes give 16, and 16 bytes give 32.
unsigned int ll_reserve(const struct net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// The output route to a group over the device; the chosen source goes to *saddr.
struct ipv4_route *route_over(struct in_device *in_dev, __be32 daddr, __be32 *saddr) {
  struct ipv4_flow_key fl = {};
  fl.out_ifindex = in_dev->dev->ifindex;
  fl.destination = daddr;
  fl.protocol = 2;
  fl.uid = make_kuid(net_of(in_dev)->user_ns, 0);  // IGMP's own packets belong to the namespace's root user
  struct ipv4_route *rt = ip_route_output_key_hash(net_of(in_dev), &fl, nullptr);
  // The error pointer becomes null here, so callers test only for null. On success the caller owns
  // the route and must attach it to a packet or release it.
  if (IS_ERR(rt)) return nullptr;
  *saddr = fl.source;
  return rt;
}

// Writes the header at the current tail, so the headroom must be reserved first and nothing may
// have been put yet. Total length and checksum stay zero; neither sender in this file fills them
// before ip_local_out.
void put_ip_header(struct skbuff *skb, __be32 saddr, __be32 daddr) {
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put(skb, IGMP_IP_HEADER_LEN);
  // Version 4 and a header length of 6 words, that is 24 bytes. The length nibble has to agree
  // with IGMP_IP_HEADER_LEN, or receivers would look for the IGMP message at the wrong offset.
  iph->ver_ihl = 0x46;
  iph->tos = 0xc0;
  iph->tot_len = 0;
  iph->id = 0;
  iph->frag_off = __builtin_bswap16(IP_DF);
  // A TTL of 1 keeps the message on the local link, since IGMP is spoken only between hosts and
  // their directly attached routers.
  iph->ttl = 1;
  iph->protocol = 2;
  iph->check = 0;
  iph->saddr = saddr;
  iph->daddr = daddr;
  u8 *ra = (u8 *)(iph + 1);
  // The Router Alert option: type 0x94, length 4, value 0. It asks routers to examine the packet
  // even when it is not addressed to them.
  ra[0] = 0x94;
  ra[1] = 4;
  ra[2] = 0;
  ra[3] = 0;
}

// Walks an RCU-protected list, so the caller must be inside an RCU read section; igmpv3_new_report
// takes one around the call.
bool local_address_of(const struct in_device *in_dev, __be32 addr) {
  for (struct in_address *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next))
    if (ifa->ifa_local == addr) return true;
  return false;
}

// ---- IGMPv3 report packets ----

unsigned int report_room(const struct skbuff *skb) {
  // No packet counts as no room. The fill loop in igmpv3_add_group_record relies on this to start
  // its first packet through the same branch that replaces a full one.
  if (!skb || skb_is_nonlinear(skb)) return 0;
  unsigned int free = (unsigned int)(skb->end - skb->tail);
  return free > skb->reserved_tailroom ? free - skb->reserved_tailroom : 0;
}

// Valid only once igmpv3_new_report has set the transport header, which it does just before
// appending the report header.
struct igmpv3_report_header *report_head(const struct skbuff *skb) {
  return (struct igmpv3_report_header *)skb_transport_header(skb);
}

// Builds an empty report: headroom, IP header and a report header with zero records. Returns null
// when memory or a route is lacking. The packet takes over the route reference through
// skb_dst_set, so once it is attached there is no separate release.
struct skbuff *igmpv3_new_report(struct in_device *in_dev, unsigned int mtu) {
  struct net_device *dev = in_dev->dev;
  unsigned int hlen = ll_reserve(dev), tlen = dev->needed_tailroom, size = mtu;
  struct skbuff *skb;
  for (;;) {
    skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
    if (skb) break;
    // Under memory pressure a smaller report is still useful, as the records can be spread over
    // more packets. With an MTU of 1500 the sizes tried are 1500, 750 and 375; the next, 187, ends
    // the attempt.
    size >>= 1;
    if (size <= 255) return nullptr;
  }
  skb->priority = TC_PRIO_CONTROL_BAND;
  __be32 saddr = 0;
  struct ipv4_route *rt = route_over(in_dev, IGMPV3_ALL_MCR, &saddr);
  if (!rt) {
    kfree_skb(skb);
    return nullptr;
  }
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, (int)hlen);
  unsigned int free = (unsigned int)(skb->end - skb->tail);
  // The allocator may give more space than asked for, so the excess is reserved to keep the packet
  // within the MTU. With 1600 bytes free, no device tailroom and an MTU of 1500, 100 bytes are
  // reserved. This must precede put_ip_header, because the IP header counts against the MTU too.
  skb->reserved_tailroom = mtu < free - tlen ? free - mtu : tlen;
  rcu_read_lock();
  // The source picked by routing may belong to another device. The report then goes out with
  // source 0.0.0.0.
  if (!local_address_of(in_dev, saddr)) saddr = 0;
  rcu_read_unlock();
  put_ip_header(skb, saddr, IGMPV3_ALL_MCR);
  skb_set_transport_header(skb, (int)skb->len);
  auto *rh = (struct igmpv3_report_header *)skb_put(skb, sizeof(struct igmpv3_report_header));
  rh->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
  rh->reserved1 = 0;
  rh->csum = 0;
  rh->reserved2 = 0;
  rh->ngrec = 0;
  return skb;
}

// Finishes and sends a report, giving up the packet: callers must drop or replace their pointer
// afterwards. The record's source count must already be stored, since the checksum covers
// everything from the report header to the tail.
void igmpv3_send_report_packet(struct skbuff *skb) {
  struct igmpv3_report_header *rh = report_head(skb);
  unsigned int len = (unsigned int)(skb->tail - (u8 *)rh);
  rh->csum = 0;
  rh->csum = csum_fold(csum_partial(rh, (int)len, 0));
  ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

// Opens a record for the group, making a packet first if there is none. The caller must have
// checked that an existing packet has 8 bytes left. The source count starts at zero and is written
// through *pgr once the caller knows it.
struct skbuff *igmpv3_add_group_header(struct skbuff *skb, struct ip_mc_group *g, u8 type,
                                struct igmpv3_group_record **pgr, unsigned int mtu) {
  if (!skb) skb = igmpv3_new_report(g->idev, mtu);
  if (!skb) return nullptr;
  auto *gr = (struct igmpv3_group_record *)skb_put(skb, sizeof(struct igmpv3_group_record));
  gr->type = type;
  gr->auxwords = 0;
  gr->nsrcs = 0;
  gr->group = g->group_addr;
  struct igmpv3_report_header *rh = report_head(skb);
  rh->ngrec = __builtin_bswap16((u16)(__builtin_bswap16(rh->ngrec) + 1));
  *pgr = gr;
  return skb;
}

// Decides whether a source belongs in a record of the given type. gdeleted says the group comes
// from the device's deleted list, sdeleted that the source comes from the group's deleted list.
// The change types also look at change_left, so a change is repeated only while it has
// transmissions left.
bool igmpv3_source_in_record(const struct ip_mc_group *g, const struct ip_mc_source *s, u8 type, bool gdeleted,
                      bool sdeleted) {
  switch (type) {
  case IGMPV3_MODE_IS_INCLUDE:
  case IGMPV3_MODE_IS_EXCLUDE:
    if (gdeleted || sdeleted) return false;
    // After a source-specific query only the sources marked by mark_sources are reported.
    if (g->src_query_pending && !s->queried) return false;
    if (g->filter_mode == IGMP_MODE_INCLUDE) return true;
    if (s->mode_refs[IGMP_MODE_INCLUDE]) return type == IGMPV3_MODE_IS_INCLUDE;
    // A source is blocked for the host only if every EXCLUDE user lists it. With three such users,
    // a source listed by two is still wanted by the third and must not appear in the list.
    return s->mode_refs[IGMP_MODE_EXCLUDE] == g->mode_users[IGMP_MODE_EXCLUDE];
  case IGMPV3_CHANGE_TO_INCLUDE:
    if (gdeleted || sdeleted) return false;
    return s->mode_refs[IGMP_MODE_INCLUDE] != 0;
  case IGMPV3_CHANGE_TO_EXCLUDE:
    if (gdeleted || sdeleted) return false;
    if (!g->mode_users[IGMP_MODE_EXCLUDE] || s->mode_refs[IGMP_MODE_INCLUDE]) return false;
    return s->mode_refs[IGMP_MODE_EXCLUDE] == g->mode_users[IGMP_MODE_EXCLUDE];
  case IGMPV3_ALLOW_NEW_SOURCES:
    if (gdeleted || !s->change_left) return false;
    // In INCLUDE mode a live source is newly allowed; in EXCLUDE mode it is a deleted one, because
    // removing a source from the block list lets it through again. The exclusive or picks exactly
    // these two cases.
    return (g->filter_mode == IGMP_MODE_INCLUDE) ^ sdeleted;
  case IGMPV3_BLOCK_OLD_SOURCES:
    // A deleted INCLUDE group blocks its sources whatever their change count, since leaving the
    // group ends interest in all of them.
    if (g->filter_mode == IGMP_MODE_INCLUDE) return gdeleted || (s->change_left && sdeleted);
    return s->change_left && !gdeleted && !sdeleted;
  default: return false;
  }
}

// Appends one group record (and its sources) to the report being filled,
// sending full packets and starting new ones; the packet being filled is
// returned (null when none could be made).
struct skbuff *igmpv3_add_group_record(struct skbuff *skb, struct ip_mc_group *g, u8 type, bool gdeleted, bool sdeleted) {
  struct in_device *in_dev = g->idev;
  struct net_device *dev = in_dev->dev;
  if (!igmp_group_reportable(net_of(in_dev), g->group_addr)) return skb;
  if (dev->mtu < IGMPV3_MIN_MTU) return skb;
  unsigned int mtu = dev->mtu;
  bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
  bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
  bool change_type = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
  struct ip_mc_source **list = sdeleted ? &g->deleted_srcs : &g->src_list;
  struct igmpv3_group_record *pgr = nullptr;
  unsigned int scount = 0, stotal = 0;
  bool first = true;
  if (*list) {
    // An EXCLUDE list must fit in one record, because a router would take a second one as a
    // replacement. If the partly filled packet is too small, it is sent and a fresh one begun: 10
    // selected sources need 8 + 4 * 10 = 48 bytes. A list too long even for a fresh packet is cut
    // short in the loop below.
    if (truncate && skb && report_head(skb)->ngrec) {
      unsigned int selected = 0;
      for (struct ip_mc_source *s = *list; s; s = s->next)
        if (igmpv3_source_in_record(g, s, type, gdeleted, sdeleted)) selected++;
      if (report_room(skb) < 8 + 4 * selected) {
        igmpv3_send_report_packet(skb);
        skb = igmpv3_new_report(in_dev, mtu);
      }
    }
    // prev is the last source kept in the list, so that a spent deleted source can be unlinked;
    // next is read early because the current source may be freed.
    struct ip_mc_source *prev = nullptr, *next;
    for (struct ip_mc_source *s = *list; s; s = next) {
      next = s->next;
      if (!igmpv3_source_in_record(g, s, type, gdeleted, sdeleted)) {
        prev = s;
        continue;
      }
      // No source-list change records while the filter mode changes.
      bool skip = ((gdeleted && g->filter_mode == IGMP_MODE_EXCLUDE) || (!gdeleted && g->mode_change_left)) &&
                  change_type && s->change_left;
      if (!skip) {
        if (isquery) s->queried = 0;
        // The first source of a record needs 12 bytes, 8 for the record header and 4 for the
        // address; later ones need 4. Other than for EXCLUDE lists, a full packet is closed with
        // its count, sent, and the group continues in a new record.
        if (report_room(skb) < 4 + (first ? 8u : 0u)) {
          if (truncate && !first) break;  // the rest of an EXCLUDE list is left out
          if (pgr) pgr->nsrcs = __builtin_bswap16((u16)scount);
          if (skb) igmpv3_send_report_packet(skb);
          skb = igmpv3_new_report(in_dev, mtu);
          first = true;
          scount = 0;
          pgr = nullptr;
        }
        if (first) {
          skb = igmpv3_add_group_header(skb, g, type, &pgr, mtu);
          if (!skb) return nullptr;
          first = false;
        }
        __be32 *p = (__be32 *)skb_put(skb, 4);
        *p = s->src_addr;
        // scount belongs to the current record and restarts with each new packet. stotal covers
        // the whole call and tells below whether anything was written.
        scount++;
        stotal++;
      }
      // The count goes down even for a source skipped because of a mode change, as the mode record
      // conveys the whole list. Only deleted entries are freed at zero; live sources stay in the
      // list with nothing left to announce.
      if (change_type && s->change_left) {
        if (--s->change_left == 0 && (gdeleted || sdeleted)) {
          if (prev) prev->next = next;
          else *list = next;
          kfree(s);
          continue;
        }
      }
      prev = s;
    }
  }
  // An empty source list still means something in a mode record: an EXCLUDE with no sources asks
  // for all traffic of the group. An empty ALLOW or BLOCK says nothing, so none is sent.
  if (!stotal) {
    if (change_type) return skb;
    if (g->mode_change_left || isquery) {
      if (skb && report_room(skb) < 8) {
        igmpv3_send_report_packet(skb);
        skb = nullptr;
      }
      skb = igmpv3_add_group_header(skb, g, type, &pgr, mtu);
      if (!skb) return nullptr;
    }
  }
  if (pgr) pgr->nsrcs = __builtin_bswap16((u16)scount);
  if (isquery) g->src_query_pending = 0;
  return skb;
}

// Drops the sources with no transmissions left, using a pointer to the link so that removing the
// head needs no special case. igmp_change_timer calls it once a deleted group's mode change is
// fully announced.
void free_spent_sources(struct ip_mc_source **list) {
  for (struct ip_mc_source **pp = list, *s; (s = *pp);) {
    if (!s->change_left) {
      *pp = s->next;
      kfree(s);
    } else {
      pp = &s->next;
    }
  }
}

void start_change_timer(struct in_device *in_dev, unsigned long max) {
  // The random part spreads the reports of many hosts. A max of 100 gives 2 to 101 ticks, and a
  // max of 0 gives 2 without dividing by zero.
  unsigned long delay = (max ? get_random_u32() % max : 0) + 2;
  // A zero return means the timer was idle, so it now needs its own device reference, which
  // igmp_change_timer drops at its end. Moving a timer already pending reuses the one it holds.
  if (!mod_timer(&in_dev->change_report_timer, jiffies + delay)) in_dev_hold(in_dev);
}

// ---- received messages ----

void heard_report(struct in_device *in_dev, __be32 group) {
  if (!igmp_group_reportable(net_of(in_dev), group)) return;
  struct ip_mc_group *g = ip_mc_find_group(in_dev, group);
  // Another member has answered the querier for this group, so this host's pending report would be
  // redundant.
  if (g) igmp_group_stop_timer(g);
}

// Marks the group's sources a group-and-source-specific query names; true
// when the query needs an answer.
bool mark_sources(struct ip_mc_group *g, unsigned int nsrcs, const __be32 *srcs) {
  unsigned int scount = 0;
  if (g->filter_mode == IGMP_MODE_INCLUDE) {
    for (struct ip_mc_source *s = g->src_list; s && scount < nsrcs; s = s->next) {
      for (unsigned int i = 0; i < nsrcs; i++) {
        if (srcs[i] == s->src_addr) {
          s->queried = 1;
          scount++;
          break;
        }
      }
    }
    // Only listed sources matter in INCLUDE mode. If the query names none of them, the host has
    // nothing to say and no timer is started.
    g->src_query_pending = scount != 0;
    return scount != 0;
  }
  for (struct ip_mc_source *s = g->src_list; s && scount < nsrcs; s = s->next) {
    // Sources that are not blocked by every EXCLUDE user are passed over, as the host still
    // receives them.
    if (s->mode_refs[IGMP_MODE_INCLUDE] || s->mode_refs[IGMP_MODE_EXCLUDE] != g->mode_users[IGMP_MODE_EXCLUDE])
      continue;
    for (unsigned int i = 0; i < nsrcs; i++) {
      if (srcs[i] == s->src_addr) {
        scount++;
        break;
      }
    }
  }
  // Clearing the flag makes the answer carry the group's full EXCLUDE list instead of a selection.
  // If 3 sources are queried and 2 are blocked, the third is wanted and an answer is due.
  g->src_query_pending = 0;
  return scount != nsrcs;  // every queried source is blocked anyway
}

// Runs with the group lock held.
void igmp_group_restart_timer(struct ip_mc_group *g, unsigned long max_delay) {
  g->unsolicited_left = 0;
  if (del_timer(&g->report_timer)) {
    // A report already due within the new limit is kept at its old time. One due in 50 ticks
    // satisfies a limit of 100; one due in 300 is scheduled anew.
    if ((long)(g->report_timer.expires - jiffies) < (long)max_delay) {
      add_timer(&g->report_timer);
      g->timer_pending = 1;
      return;
    }
    // Gives back the reference held by the timer just removed, before the timer is started afresh.
    // In the branch above the timer is re-added and keeps that reference.
    refcount_dec(&g->refcount);
  }
  igmp_group_start_timer(g, max_delay);
}

void heard_query(struct in_device *in_dev, struct skbuff *skb, unsigned int len) {
  auto *ih = (struct igmp_header *)skb->data;
  __be32 group = ih->group;
  unsigned long max_delay;
  bool mark = false;
  unsigned int nsrcs = 0;
  const __be32 *srcs = nullptr;
  // The length tells the query versions apart: 8 bytes is IGMPv1 or v2, with code 0 marking v1,
  // and 12 or more is IGMPv3.
  if (len == 8) {
    // How long the older querier is assumed present. A robustness of 2 with intervals of 12500 and
    // 1000 ticks gives 2 * 12500 + 1000 = 26000 ticks.
    unsigned long until = jiffies + in_dev->robustness * in_dev->query_interval + in_dev->query_response_interval;
    if (ih->code == 0) {
      in_dev->v1_querier_until = until;
      max_delay = IGMP_V1_QUERY_RESPONSE_DELAY;
      group = 0;
    } else {
      in_dev->v2_querier_until = until;
      // The code counts tenths of a second, and 10 ticks make one tenth: code 100 allows 1000
      // ticks.
      max_delay = (unsigned long)ih->code * 10;
    }
    // An older querier: pending IGMPv3 change state is dropped.
    WRITE_ONCE(in_dev->change_reports_left, 0u);
    if (del_timer(&in_dev->change_report_timer)) in_dev_put(in_dev);
    igmpv3_clear_deleted(in_dev);
  } else if (len < 12) {
    return;
  } else {
    // An IGMPv3 query may arrive while an older querier is still remembered. It is then answered
    // in the older mode, and its source list is ignored.
    int v = igmp_version_of(in_dev);
    if (v == 1) {
      max_delay = IGMP_V1_QUERY_RESPONSE_DELAY;
      group = 0;
    } else if (v == 2) {
      max_delay = igmpv3_exp(ih->code) * 10;
      if (!max_delay) max_delay = 1;
    } else {
      if (!pskb_may_pull(skb, sizeof(struct igmpv3_query))) return;
      auto *q = (struct igmpv3_query *)skb->data;
      nsrcs = __builtin_bswap16(q->nsrcs);
      if (nsrcs) {
        if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + 4 * nsrcs)) return;
        // Pulling may move the packet data, so the header pointer is taken again before the
        // sources behind it are read.
        q = (struct igmpv3_query *)skb->data;
      }
      srcs = (const __be32 *)(q + 1);
      group = q->group;
      max_delay = igmpv3_exp(q->code) * 10;
      // Keeps the delay at 1 or more, because it is used as a divisor below.
      if (!max_delay) max_delay = 1;
      in_dev->query_max_delay = max_delay;
      u8 qrv = q->qrv_flags & 7;
      in_dev->robustness = qrv ? qrv : (u8)inet_net_defaults(net_of(in_dev))->igmp_qrv;
      in_dev->query_interval = q->qqic ? igmpv3_exp(q->qqic) * 100 : IGMP_QUERY_INTERVAL;
      // The response interval must stay below the query interval. With both at 1000 ticks it
      // becomes (10 - 1) * 100 = 900.
      if (in_dev->query_response_interval >= in_dev->query_interval)
        in_dev->query_response_interval = (in_dev->query_interval / 100 - 1) * 100;
      if (!group) {
        if (nsrcs) return;  // a general query names no sources
        unsigned long expiry = jiffies + get_random_u32() % in_dev->query_max_delay + 2;
        // A general query is answered by one device-wide timer. If an answer is already due no
        // later than the new time, it serves this query as well.
        if (in_dev->general_query_pending && !time_before(expiry, in_dev->general_query_timer.expires)) return;
        in_dev->general_query_pending = 1;
        if (!mod_timer(&in_dev->general_query_timer, expiry)) in_dev_hold(in_dev);
        return;
      }
      mark = nsrcs != 0;
    }
  }
  struct net_namespace *net = net_of(in_dev);
  for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next)) {
    if (group && group != g->group_addr) continue;
    if (!igmp_group_reportable(net, g->group_addr)) continue;
    spin_lock_bh(&g->lock);
    // With a report pending, the flag may only stay set if both the earlier query and this one
    // were source-specific. An earlier query that wants the full state is thus not narrowed by a
    // later one.
    g->src_query_pending = g->timer_pending ? (g->src_query_pending && mark) : mark;
    bool changed = !g->src_query_pending || mark_sources(g, nsrcs, srcs);
    if (changed) igmp_group_restart_timer(g, max_delay);
    spin_unlock_bh(&g->lock);
  }
}

bool igmp_checksum_validate(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) return true;
  // A hardware sum that does not fold to zero is not final; the message is then summed in software
  // below.
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum)) return true;
  if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) return false;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  return true;
}

} // namespace

int igmp_receive(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  // On an L3 master device the group membership belongs to the device the packet came in on, so
  // that one is looked up.
  if (dev && netif_is_l3_master(dev)) dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->input_ifindex);
  struct in_device *in_dev = dev ? (struct in_device *)rcu_dereference(dev->ip_ptr) : nullptr;
  if (!in_dev) goto drop;
  if (!pskb_may_pull(skb, sizeof(struct igmp_header))) goto drop;
  if (!igmp_checksum_validate(skb)) goto drop;
  {
    auto *ih = (struct igmp_header *)skb->data;
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: heard_query(in_dev, skb, skb->len); break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT: {
      // A report looped back from this host came over an output route.
      struct ipv4_route *rt = skb_rtable(skb);
      if (rt && rt->is_input && (skb->pkttype == PACKET_MULTICAST || skb->pkttype == PACKET_BROADCAST))
        heard_report(in_dev, ih->group);
      break;
    }
    // The PIM handler takes over the packet, so this path must not reach the kfree_skb below. All
    // others do, including queries and reports handled normally.
    case IGMP_PIM: return pim_v1_receive(skb);
    default: break;
    }
  }
drop:
  kfree_skb(skb);
  return 0;
}

namespace {

const struct inet_protocol_handler igmp_protocol = {igmp_receive, nullptr, INET_PROTO_NETNS_OK};

} // namespace

void igmp_add_protocol(void) {
  if (inet_add_protocol(&igmp_protocol, 2) < 0) pr_crit("IPv4: %s: Cannot add IGMP protocol\n", "inet_init");
}

// ---- timers ------------------------------------------------------------------------------------------------

void igmp_group_timer(struct wheel_timer *t) {
  struct ip_mc_group *g = container_of(t, struct ip_mc_group, report_timer);
  struct in_device *in_dev = g->idev;
  spin_lock_bh(&g->lock);
  g->timer_pending = 0;
  if (g->unsolicited_left) {
    g->unsolicited_left--;
    // Repeats an unsolicited report. Starting from 2, this run leaves 1 and re-arms; the next
    // leaves 0 and stops, so two reports go out.
    if (g->unsolicited_left) igmp_group_start_timer(g, igmp_unsolicited_interval(in_dev));
  }
  g->last_reporter = 1;
  spin_unlock_bh(&g->lock);
  rcu_read_lock();
  int v = igmp_version_of(in_dev);
  if (v == 1) igmp_send_message(in_dev, g, IGMP_HOST_MEMBERSHIP_REPORT);
  else if (v == 2) igmp_send_message(in_dev, g, IGMPV2_HOST_MEMBERSHIP_REPORT);
  else igmpv3_report_current_state(in_dev, g);
  rcu_read_unlock();
  igmp_group_put(g);
}

void igmp_general_query_timer(struct wheel_timer *t) {
  struct in_device *in_dev = container_of(t, struct in_device, general_query_timer);
  // Cleared before the report is built, so that a query arriving meanwhile can schedule an answer
  // of its own.
  in_dev->general_query_pending = 0;
  rcu_read_lock();
  igmpv3_report_current_state(in_dev, nullptr);
  rcu_read_unlock();
  in_dev_put(in_dev);
}

// Sends one round of state changes: deleted groups first, then live ones, packed into as few
// reports as fit. Each round uses up one transmission of each pending change, and the timer
// re-arms itself while the device has rounds left.
void igmp_change_timer(struct wheel_timer *t) {
  struct in_device *in_dev = container_of(t, struct in_device, change_report_timer);
  struct skbuff *skb = nullptr;
  rcu_read_lock();
  spin_lock_bh(&in_dev->mc_deleted_lock);
  for (struct ip_mc_group **pp = &in_dev->mc_deleted, *pmc; (pmc = *pp);) {
    if (pmc->filter_mode == IGMP_MODE_INCLUDE) {
      skb = igmpv3_add_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
      skb = igmpv3_add_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
    }
    if (pmc->mode_change_left) {
      // Leaving a group held in EXCLUDE mode is told as a change to INCLUDE with no sources.
      if (pmc->filter_mode == IGMP_MODE_EXCLUDE)
        skb = igmpv3_add_group_record(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
      if (--pmc->mode_change_left == 0) {
        free_spent_sources(&pmc->src_list);
        free_spent_sources(&pmc->deleted_srcs);
      }
    }
    // The deleted group is freed only when neither its mode nor any of its sources has something
    // left to announce. Its device reference goes with it.
    if (!pmc->mode_change_left && !pmc->src_list && !pmc->deleted_srcs) {
      *pp = pmc->next;
      in_dev_put(pmc->idev);
      kfree(pmc);
    } else {
      pp = &pmc->next;
    }
  }
  spin_unlock_bh(&in_dev->mc_deleted_lock);
  for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next)) {
    spin_lock_bh(&g->lock);
    bool excl = g->mode_users[IGMP_MODE_EXCLUDE] != 0;
    // The live list holds additions and the deleted list removals. In EXCLUDE mode an added source
    // is one newly blocked and a removed one is allowed again; INCLUDE mode is the reverse.
    skb = igmpv3_add_group_record(skb, g, excl ? IGMPV3_BLOCK_OLD_SOURCES : IGMPV3_ALLOW_NEW_SOURCES, false, false);
    skb = igmpv3_add_group_record(skb, g, excl ? IGMPV3_ALLOW_NEW_SOURCES : IGMPV3_BLOCK_OLD_SOURCES, false, true);
    if (g->mode_change_left) {
      u8 type = g->filter_mode == IGMP_MODE_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
      skb = igmpv3_add_group_record(skb, g, type, false, false);
      // Must follow the records above: while the count is set they leave out source changes, and
      // the mode record needs it to be sent even with an empty list.
      g->mode_change_left--;
    }
    spin_unlock_bh(&g->lock);
  }
  if (skb) igmpv3_send_report_packet(skb);
  rcu_read_unlock();
  // Joins may reset the count meanwhile: take one off only from the value seen.
  u32 left = __atomic_load_n(&in_dev->change_reports_left, __ATOMIC_RELAXED);
  while (left) {
    // A failed exchange reloads left with the current value and tries again. If the count has
    // meanwhile been cleared by an older querier's query, the loop ends without re-arming.
    if (__atomic_compare_exchange_n(&in_dev->change_reports_left, &left, left - 1, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      start_change_timer(in_dev, igmp_unsolicited_interval(in_dev));
      break;
    }
  }
  // Drops the reference of the run just finished. A re-armed timer has taken its own above, so the
  // device stays referenced.
  in_dev_put(in_dev);
}

// ---- sending -----------------------------------------------------------------------------------------------

void igmpv3_report_current_state(struct in_device *in_dev, struct ip_mc_group *only) {
  struct skbuff *skb = nullptr;
  struct net_namespace *net = net_of(in_dev);
  // With a single group given, the loop body runs once; otherwise it walks all groups of the
  // device, and their records share packets.
  for (struct ip_mc_group *g = only ? only : rcu_dereference(in_dev->mc_groups); g;
       g = only ? nullptr : rcu_dereference(g->next)) {
    if (!only && !igmp_group_reportable(net, g->group_addr)) continue;
    spin_lock_bh(&g->lock);
    u8 type = g->mode_users[IGMP_MODE_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
    skb = igmpv3_add_group_record(skb, g, type, false, false);
    spin_unlock_bh(&g->lock);
  }
  if (skb) igmpv3_send_report_packet(skb);
}

int igmp_send_message(struct in_device *in_dev, struct ip_mc_group *g, u8 type) {
  if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) {
    igmpv3_report_current_state(in_dev, g);
    return 0;
  }
  struct net_namespace *net = net_of(in_dev);
  __be32 group = g ? g->group_addr : 0;
  if (ipv4_is_local_multicast(group) && !inet_net_defaults(net)->igmp_link_local_mcast_reports) return 0;
  // A leave goes to all routers, as only they need it, and names the group in the message. Reports
  // go to the group itself, where other members hear them and can drop their own.
  __be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
  __be32 saddr = 0;
  struct ipv4_route *rt = route_over(in_dev, dst, &saddr);
  if (!rt) return -1;
  struct net_device *dev = in_dev->dev;
  unsigned int hlen = ll_reserve(dev), tlen = dev->needed_tailroom;
  struct skbuff *skb = alloc_skb(32 + hlen + tlen, GFP_ATOMIC);
  if (!skb) {
    // The packet does not exist yet, so the route reference must be released by hand. After
    // skb_dst_set it belongs to the packet.
    ip_rt_put(rt);
    return -1;
  }
  skb->priority = TC_PRIO_CONTROL_BAND;
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, (int)hlen);
  put_ip_header(skb, saddr, dst);
  auto *ih = (struct igmp_header *)skb_put(skb, sizeof(struct igmp_header));
  ih->type = type;
  ih->code = 0;
  ih->csum = 0;
  ih->group = group;
  ih->csum = csum_fold(csum_partial(ih, sizeof(*ih), 0));
  return ip_local_out(net, nullptr, skb);
}

int igmp_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  rcu_read_lock();
  struct in_device *in_dev = (struct in_device *)rcu_dereference(dev->ip_ptr);
  if (in_dev) {
    struct net_namespace *net = net_of(in_dev);
    int v = igmp_version_of(in_dev);
    u8 type = v == 1 ? IGMP_HOST_MEMBERSHIP_REPORT : v == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT
                                                           : IGMPV3_HOST_MEMBERSHIP_REPORT;
    // In IGMPv3 mode each group is reported by its own call, and so in its own packet, unlike the
    // packed answer to a general query.
    for (struct ip_mc_group *g = rcu_dereference(in_dev->mc_groups); g; g = rcu_dereference(g->next))
      if (igmp_group_reportable(net, g->group_addr)) igmp_send_message(in_dev, g, type);
  }
  rcu_read_unlock();
  return NOTIFY_DONE;
}
