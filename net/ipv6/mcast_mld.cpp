// Multicast listener discovery, the listener side of versions 1 and 2:
// queries are answered after a random delay, other listeners' version 1
// reports suppress our own, a version 1 querier switches the device to
// version 1 for a while, and joins, leaves and filter changes go out as
// version 2 state-change records, repeated robustness times. Reports are
// built under the device lock and sent after it is dropped.
#include "mcast_internal.h"
#include "route6_internal.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u8 MLD_QUERY = 130, MLD_V1_REPORT = 131, MLD_V1_DONE = 132, MLD_V2_REPORT = 143;
constexpr u8 NEXTHDR_HOPOPTS = 0, NEXTHDR_ICMPV6 = 58;
constexpr u32 TC_PRIO_CONTROL_BAND = 7;
constexpr unsigned int IPV6_MIN_MTU = 1280, HDRS_LEN = 40 + 8;
// Bytes of the ICMPv6 part; a version 2 query or record grows by 16 for each source, so a query
// with 3 sources is 28 + 48 = 76 bytes.
constexpr unsigned int V1_LEN = 24, V2_QUERY_LEN = 28, V2_REPORT_HDR = 8, V2_RECORD_HDR = 20;
// Record types.
constexpr u8 MODE_IS_INCLUDE = 1, MODE_IS_EXCLUDE = 2, CHANGE_TO_INCLUDE = 3, CHANGE_TO_EXCLUDE = 4,
             ALLOW_NEW_SOURCES = 5, BLOCK_OLD_SOURCES = 6;

const struct in6_addr all_mld_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
const struct in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
// The hop-by-hop header every message carries: Router Alert (MLD), then PadN of length 0.
const u8 router_alert_hbh[8] = {NEXTHDR_ICMPV6, 0, 5, 2, 0, 0, 1, 0};

// The version 2 report header and group record on the wire.
struct mld2_report_head {
  u8 type;
  u8 resv1;
  __sum16 csum;
  __be16 resv2;
  __be16 ngrec;
};
static_assert(sizeof(struct mld2_report_head) == V2_REPORT_HDR, "wire format");
struct mld2_record {
  u8 type;
  u8 auxwords;
  __be16 nsrcs;
  struct in6_addr group;
};
static_assert(sizeof(struct mld2_record) == V2_RECORD_HDR, "wire format");

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
unsigned long random_below(unsigned long n) { return n ? get_random_u32() % n : 0; }
unsigned int group_scope(const struct in6_addr *a) { return a->s6_addr[1] & 0x0f; }

// A maximum response code: milliseconds below 32768, else mantissa and exponent.
unsigned long mld_mrc_msecs(u16 code) {
  // The two ranges join without a gap: 0x8000 gives 0x1000 << 3 = 32768. For 0x9001 the exponent
  // is 1 and the mantissa 0x1001, so 4097 << 4 = 65552 ms.
  if (code < 32768) return code;
  return (unsigned long)((code & 0xfff) | 0x1000) << (((code >> 12) & 7) + 3);
}
// A query interval code: seconds below 128, else mantissa and exponent.
unsigned long mld_qqic_secs(u8 code) {
  if (code < 128) return code;
  return (unsigned long)((code & 0xf) | 0x10) << (((code >> 4) & 7) + 3);
}

unsigned long delay_ticks(unsigned long msecs) {
  // Capped so the value fits the conversion's unsigned int argument, and raised to one tick so
  // that random_below has a range to draw from.
  unsigned long j = __msecs_to_jiffies(msecs > 0x7fffffffUL ? 0x7fffffffU : (unsigned int)msecs);
  return j ? j : 1;
}

struct net_namespace *net_of(const struct inet6_device *idev) { return dev_net(idev->dev); }

// ---- sending ------------------------------------------------------------------------------------

// The source of every message: the device's usable link-local address, else ::.
struct in6_addr message_source(struct net_device *dev) {
  struct in6_addr src;
  if (ipv6_link_local_lookup(dev, &src, IFA6_F_TENTATIVE)) src = in6addr_any;
  return src;
}

// Puts the IPv6 and hop-by-hop headers at the head of an empty packet; the message follows.
void put_headers(struct skbuff *skb, const struct in6_addr *src, const struct in6_addr *dst) {
  skb_reset_network_header(skb);
  u8 *h = (u8 *)skb_put(skb, HDRS_LEN);
  u32 word = __builtin_bswap32(0x60000000u);
  memcpy(h, &word, 4);
  h[4] = h[5] = 0;
  h[6] = NEXTHDR_HOPOPTS;
  // A hop limit of 1 keeps the message on the link; mld_query_receive demands the same of queries.
  h[7] = 1;
  memcpy(h + 8, src, 16);
  memcpy(h + 24, dst, 16);
  memcpy(h + 40, router_alert_hbh, 8);
  // mld_transmit and report_head find the message by this mark, so it must be set after the
  // headers and before the message is put.
  skb_set_transport_header(skb, (int)skb->len);
}

// Fills the payload length and checksum, routes the packet and sends it; the packet is consumed.
// The output counters are raised here unless the caller did already.
void mld_transmit(struct skbuff *skb, bool counted = false) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  u8 *h = skb_network_header(skb);
  u8 *msg = skb_transport_header(skb);
  // plen counts the hop-by-hop header and mlen does not: a version 1 report of 72 bytes has plen
  // 32 and mlen 24.
  unsigned int plen = skb->len - 40, mlen = (unsigned int)(skb->tail - msg);
  h[4] = (u8)(plen >> 8);
  h[5] = (u8)plen;
  struct in6_addr src, dst;
  memcpy(&src, h + 8, 16);
  memcpy(&dst, h + 24, 16);
  msg[2] = msg[3] = 0;
  __sum16 sum = csum_ipv6_magic(src.s6_addr, dst.s6_addr, mlen, NEXTHDR_ICMPV6, csum_partial(msg, (int)mlen, 0));
  memcpy(msg + 2, &sum, 2);
  u8 type = msg[0];
  rcu_read_lock();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!counted) {
    ip6_stats_inc(net, idev, IP6_MIB_OUTPKTS);
    ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, skb->len);
  }
  struct flowi6 fl6;
  icmpv6_flow_prepare(ipv6_net(net)->mld_sk, &fl6, type, &src, &dst, dev->ifindex);
  struct route_dst *rd = icmp6_host_route_alloc(dev, &fl6);
  if (IS_ERR(rd)) {
    ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
    rcu_read_unlock();
    kfree_skb(skb);
    return;
  }
  skb_dst_set(skb, rd);
  // Sent only when the device took it: a transmit result above 0
  // (dropped, congested) is an output failure too.
  int err = ip6_local_out(net, skb->sk, skb);
  if (!err) icmp6_out_count(net, idev, type);
  else ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
  rcu_read_unlock();
}

struct skbuff *message_alloc(struct net_device *dev, unsigned int size) {
  struct sock *sk = ipv6_net(dev_net(dev))->mld_sk;
  unsigned int hlen = ip6_link_reserve(dev), tlen = dev->needed_tailroom;
  // Atomic, because report_alloc runs under the device and group spinlocks. size covers everything
  // from the IPv6 header on; link header and tail room come on top.
  struct skbuff *skb = alloc_skb(hlen + tlen + size, GFP_ATOMIC | __GFP_NOWARN);
  if (!skb) return nullptr;
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb->priority = TC_PRIO_CONTROL_BAND;
  skb->dev = dev;
  skb_reserve(skb, (int)hlen);
  if (sk) skb_set_owner_w(skb, sk);
  return skb;
}

// Version 2 reports are built while the device's lists are locked and sent afterwards.
struct report_batch {
  struct inet6_device *idev;
  struct in6_addr src;
  struct skbuff *pkt;  // the report being filled
  struct skbuff *ready_head, *ready_tail;
};

struct report_batch batch_start(struct inet6_device *idev) {
  return {idev, message_source(idev->dev), nullptr, nullptr, nullptr};
}

struct mld2_report_head *report_head(struct skbuff *skb) {
  return (struct mld2_report_head *)skb_transport_header(skb);
}

unsigned int report_room(const struct skbuff *skb) {
  // No packet counts as no room, which leads record_add to open a new one.
  if (!skb || skb_is_nonlinear(skb)) return 0;
  unsigned int free = (unsigned int)(skb->end - skb->tail);
  return free > skb->reserved_tailroom ? free - skb->reserved_tailroom : 0;
}

// Hands the current report to the batch.
void batch_queue(struct report_batch *b) {
  struct skbuff *skb = b->pkt;
  if (!skb) return;
  b->pkt = nullptr;
  skb->next = nullptr;
  if (b->ready_tail) b->ready_tail->next = skb;
  else b->ready_head = skb;
  b->ready_tail = skb;
}

void batch_send(struct report_batch *b) {
  batch_queue(b);
  for (struct skbuff *skb = b->ready_head, *next; skb; skb = next) {
    // mld_transmit consumes the packet, so the link is read and cut first. Callers must have
    // dropped the list locks by now.
    next = skb->next;
    skb->next = nullptr;
    mld_transmit(skb);
  }
  b->ready_head = b->ready_tail = nullptr;
}

struct skbuff *report_alloc(struct report_batch *b) {
  struct net_device *dev = b->idev->dev;
  unsigned int mtu = dev->mtu;
  struct skbuff *skb = message_alloc(dev, mtu);
  if (!skb) return nullptr;
  // The packet never grows beyond the MTU.
  unsigned int free = (unsigned int)(skb->end - skb->tail);
  // The buffer may be larger than asked for. With an MTU of 1500 and 1600 bytes free, 100 are
  // reserved; after 48 bytes of headers and 8 of report head, 1444 remain, enough for one record
  // with 89 sources (20 + 1424).
  skb->reserved_tailroom = free > mtu ? free - mtu : 0;
  put_headers(skb, &b->src, &all_mld_routers);
  auto *rh = (struct mld2_report_head *)skb_put(skb, V2_REPORT_HDR);
  memset(rh, 0, sizeof(*rh));
  rh->type = MLD_V2_REPORT;
  return skb;
}

struct mld2_record *record_header_add(struct report_batch *b, struct mld_group *mc, u8 type) {
  if (!b->pkt) b->pkt = report_alloc(b);
  if (!b->pkt) return nullptr;
  auto *rec = (struct mld2_record *)skb_put(b->pkt, V2_RECORD_HDR);
  rec->type = type;
  rec->auxwords = 0;
  rec->nsrcs = 0;
  rec->group = mc->addr;
  struct mld2_report_head *rh = report_head(b->pkt);
  rh->ngrec = __builtin_bswap16((u16)(__builtin_bswap16(rh->ngrec) + 1));
  return rec;
}

// ---- records ------------------------------------------------------------------------------------

bool source_in_record(const struct mld_group *mc, const struct mld_source *s, u8 type, bool gdel, bool sdel) {
  // gdel says the group is a deleted record, sdel that the source comes from deleted_sources.
  switch (type) {
    case MODE_IS_INCLUDE:
    case MODE_IS_EXCLUDE:
      if (gdel || sdel) return false;
      if ((mc->flags & MAF_GSQUERY) && !s->qrv_mark) return false;
      if (mc->filter_mode == MCAST_INCLUDE) return true;
      // In an exclude group a source that some user includes must not be listed as blocked; one
      // that only part of the exclude users block is left out too. With 2 exclude users the count
      // has to be 2.
      if (s->count[MCAST_INCLUDE]) return type == MODE_IS_INCLUDE;
      return s->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE];
    case CHANGE_TO_INCLUDE:
      return !gdel && !sdel && s->count[MCAST_INCLUDE];
    case CHANGE_TO_EXCLUDE:
      if (gdel || sdel || !mc->filter_count[MCAST_EXCLUDE] || s->count[MCAST_INCLUDE]) return false;
      return s->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE];
    case ALLOW_NEW_SOURCES:
      if (gdel || !s->crcount) return false;
      // Include mode allows live sources that are new; exclude mode allows those that were
      // deleted, since they are no longer blocked. BLOCK_OLD_SOURCES is the mirror image, and for
      // a deleted include group it takes every source.
      return (mc->filter_mode == MCAST_INCLUDE) != sdel;
    case BLOCK_OLD_SOURCES:
      if (mc->filter_mode == MCAST_INCLUDE) return gdel || (s->crcount && sdel);
      return s->crcount && !gdel && !sdel;
    default:
      return false;
  }
}

unsigned int sources_in_record(const struct mld_group *mc, const struct mld_source *list, u8 type, bool gdel,
                               bool sdel) {
  unsigned int n = 0;
  for (const struct mld_source *s = list; s; s = s->next) n += source_in_record(mc, s, type, gdel, sdel);
  return n;
}

// Walks one source list and appends the matching addresses to the current report, opening, closing
// and splitting records as the room demands. It also counts down the sources' repeats, so each
// call for a change type uses up one of them. The caller holds the lock that guards the group.
void record_add(struct report_batch *b, struct mld_group *mc, u8 type, bool gdel, bool sdel, bool always) {
  if ((mc->flags & MAF_NOREPORT) || b->idev->dev->mtu < IPV6_MIN_MTU) return;
  bool query = type == MODE_IS_INCLUDE || type == MODE_IS_EXCLUDE;
  bool truncate = type == MODE_IS_EXCLUDE || type == CHANGE_TO_EXCLUDE;
  bool change = type == ALLOW_NEW_SOURCES || type == BLOCK_OLD_SOURCES;
  struct mld_source **list = sdel ? &mc->deleted_sources : &mc->sources;
  struct mld2_record *rec = nullptr;
  unsigned int count = 0;
  // An exclude record is not spread over packets, so if it does not fit whole behind the records
  // already there, it starts a fresh one.
  if (truncate && b->pkt && report_head(b->pkt)->ngrec &&
      report_room(b->pkt) < V2_RECORD_HDR + 16 * sources_in_record(mc, *list, type, gdel, sdel))
    batch_queue(b);
  // While a mode change is still to be reported, its record conveys the new state, so allow and
  // block records leave the sources out; their crcount runs down all the same.
  bool mode_change_pending = (gdel && mc->filter_mode == MCAST_EXCLUDE) || (!gdel && mc->crcount);
  struct mld_source **link = list;
  for (struct mld_source *s = *list, *next; s; s = next) {
    next = s->next;
    if (!source_in_record(mc, s, type, gdel, sdel) && !always) {
      link = &s->next;
      continue;
    }
    if (!(change && mode_change_pending && s->crcount)) {
      if (query) s->qrv_mark = 0;
      // A further source needs 16 bytes, or 36 with a new record header. When they are missing, an
      // exclude record ends short, while the other types close the record and go on with a new one
      // in the next packet.
      if (report_room(b->pkt) < 16 + (rec ? 0u : V2_RECORD_HDR)) {
        if (truncate && rec) break;
        if (rec) rec->nsrcs = __builtin_bswap16((u16)count);
        batch_queue(b);
        rec = nullptr;
        count = 0;
      }
      if (!rec) rec = record_header_add(b, mc, type);
      // Out of memory: this source and those after it keep their crcount for a later round.
      if (!rec) return;
      memcpy(skb_put(b->pkt, 16), &s->addr, 16);
      count++;
    }
    // A live source stays when its repeats reach 0. One that is deleted, or belongs to a deleted
    // group, has then served its purpose and is unlinked and freed, after its address was copied
    // above.
    if (change && s->crcount && --s->crcount == 0 && (gdel || sdel)) {
      *link = next;
      kfree(s);
      continue;
    }
    link = &s->next;
  }
  // An allow or block record without sources says nothing and is not sent. For the other types an
  // empty record has a meaning: exclude with no sources is a join for any source, change to
  // include with none is a leave.
  if (!count) {
    if (change) return;
    if (!rec && (mc->crcount || query || always)) {
      if (b->pkt && report_room(b->pkt) < V2_RECORD_HDR) batch_queue(b);
      rec = record_header_add(b, mc, type);
    }
  }
  if (rec) rec->nsrcs = __builtin_bswap16((u16)count);
  // The marks answer one query; the next report covers the whole group again.
  if (query) mc->flags &= ~MAF_GSQUERY;
}

// Frees the sources whose change reports are all sent.
void clear_zero_sources(struct mld_source **list) {
  for (struct mld_source *s = *list, *next; s; s = next) {
    next = s->next;
    if (s->crcount) {
      list = &s->next;
      continue;
    }
    *list = next;
    kfree(s);
  }
}

void current_state_records(struct report_batch *b, struct mld_group *mc) {
  record_add(b, mc, mc->filter_count[MCAST_EXCLUDE] ? MODE_IS_EXCLUDE : MODE_IS_INCLUDE, false, false, false);
}

// ---- timers -------------------------------------------------------------------------------------

void device_timer_arm(struct inet6_device *idev, struct wheel_timer *t, unsigned long delay) {
  // A pending timer owns one device reference. mod_timer returns 0 when the timer was idle, so
  // moving a pending one takes no second reference.
  if (!mod_timer(t, jiffies + delay)) in6_dev_hold(idev);
}
void device_timer_stop(struct inet6_device *idev, struct wheel_timer *t) {
  // If the timer was no longer pending, its handler drops the reference itself.
  if (del_timer(t)) inet6_device_put(idev);
}

void group_timer_fired(struct wheel_timer *t) {
  struct mld_group *mc = container_of(t, struct mld_group, timer);
  if (mld_in_v1_mode(mc->idev)) mld_v1_send(&mc->addr, mc->idev->dev, MLD_V1_REPORT);
  else mld_current_state_report(mc->idev, mc);
  spin_lock_bh(&mc->lock);
  mc->flags |= MAF_LAST_REPORTER;
  mc->flags &= ~MAF_TIMER_RUNNING;
  spin_unlock_bh(&mc->lock);
  mld_group_put(mc);
}

void general_query_timer_fired(struct wheel_timer *t) {
  struct inet6_device *idev = container_of(t, struct inet6_device, mc.gq_timer);
  idev->mc.gq_running = 0;
  mld_current_state_report(idev, nullptr);
  inet6_device_put(idev);
}

// One round of change reports: first the deleted groups under idev->mc.lock, then the live ones
// under idev->lock, all into one batch that goes out after both are dropped.
void state_change_timer_fired(struct wheel_timer *t) {
  struct inet6_device *idev = container_of(t, struct inet6_device, mc.ifc_timer);
  struct report_batch b = batch_start(idev);
  spin_lock_bh(&idev->mc.lock);
  struct mld_group **link = &idev->mc.tomb_list;
  for (struct mld_group *mc = *link, *next; mc; mc = next) {
    next = mc->next;
    if (mc->filter_mode == MCAST_INCLUDE) {
      record_add(&b, mc, BLOCK_OLD_SOURCES, true, false, false);
      record_add(&b, mc, BLOCK_OLD_SOURCES, true, true, false);
    }
    if (mc->crcount) {
      // No source matches for a deleted group, so this gives an empty change to include, the
      // version 2 leave. crcount is lowered afterwards because record_add writes the empty record
      // only while it is above 0: with 2, two rounds send it and the second ends it.
      if (mc->filter_mode == MCAST_EXCLUDE) record_add(&b, mc, CHANGE_TO_INCLUDE, true, false, false);
      if (--mc->crcount == 0) {
        clear_zero_sources(&mc->deleted_sources);
        clear_zero_sources(&mc->sources);
      }
    }
    if (!mc->crcount && !mc->sources && !mc->deleted_sources) {
      *link = next;
      inet6_device_put(mc->idev);
      kfree(mc);
      continue;
    }
    link = &mc->next;
  }
  spin_unlock_bh(&idev->mc.lock);
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    spin_lock(&mc->lock);
    bool excl = mc->filter_count[MCAST_EXCLUDE] != 0;
    // The first call reads the live sources, the second the deleted ones. In exclude mode a new
    // live source is one to block and a deleted one is to be allowed; in include mode it is the
    // other way round.
    record_add(&b, mc, excl ? BLOCK_OLD_SOURCES : ALLOW_NEW_SOURCES, false, false, false);
    record_add(&b, mc, excl ? ALLOW_NEW_SOURCES : BLOCK_OLD_SOURCES, false, true, false);
    if (mc->crcount) {
      record_add(&b, mc, mc->filter_mode == MCAST_EXCLUDE ? CHANGE_TO_EXCLUDE : CHANGE_TO_INCLUDE, false, false,
                 false);
      // Lowered last: both calls above read crcount to decide whether to leave their sources to
      // the mode change.
      mc->crcount--;
    }
    spin_unlock(&mc->lock);
  }
  spin_unlock_bh(&idev->lock);
  batch_send(&b);
  // A robustness of 2 gives two rounds: the first leaves 1 and arms the timer again, the second
  // reaches 0. The new arming takes its own reference, so the put below is only for this round.
  if (idev->mc.ifc_count && --idev->mc.ifc_count)
    device_timer_arm(idev, &idev->mc.ifc_timer, random_below(mld_unsolicited_interval(idev)) + 2);
  inet6_device_put(idev);
}

void dad_report_timer_fired(struct wheel_timer *t) {
  struct inet6_device *idev = container_of(t, struct inet6_device, mc.dad_timer);
  if (!mld_in_v1_mode(idev)) mld_initial_report(idev);
  if (idev->mc.dad_count && --idev->mc.dad_count)
    device_timer_arm(idev, &idev->mc.dad_timer, random_below(mld_unsolicited_interval(idev)) + 2);
  inet6_device_put(idev);
}

// ---- queries ------------------------------------------------------------------------------------

bool carries_mld_router_alert(struct skbuff *skb) {
  const auto *cb = (const struct ipv6_skb_cb *)skb->control_block;
  return (cb->flags & IP6SKB_ROUTERALERT) && cb->ra == 0;
}

// A group query: marks the group's queried sources and schedules its answer.
void group_query(struct mld_group *mc, const u8 *srcs, unsigned int nsrcs, bool marked, unsigned long max_delay) {
  spin_lock_bh(&mc->lock);
  // A waiting answer can only grow: a query without sources turns it into one for the whole group,
  // and one with sources leaves a whole-group answer as it is.
  if (mc->flags & MAF_TIMER_RUNNING) {
    if (!marked) mc->flags &= ~MAF_GSQUERY;
  } else if (marked) {
    mc->flags |= MAF_GSQUERY;
  } else {
    mc->flags &= ~MAF_GSQUERY;
  }
  bool schedule = true;
  if (mc->flags & MAF_GSQUERY) {
    if (mc->filter_mode == MCAST_INCLUDE) {
      unsigned int hits = 0;
      for (struct mld_source *s = mc->sources; s; s = s->next)
        for (unsigned int i = 0; i < nsrcs; i++)
          if (!memcmp(&s->addr, srcs + 16 * i, 16)) {
            s->qrv_mark = 1;
            hits++;
            break;
          }
      if (!hits) {
        mc->flags &= ~MAF_GSQUERY;
        schedule = false;
      }
    } else {
      // If every queried source is blocked by all exclude users and included by none, there is
      // nothing to report: 3 of 3 blocked gives no answer, 2 of 3 gives one. The answer is the
      // full current state, hence the cleared flag.
      unsigned int excluded = 0;
      for (unsigned int i = 0; i < nsrcs; i++)
        for (struct mld_source *s = mc->sources; s; s = s->next)
          if (!memcmp(&s->addr, srcs + 16 * i, 16)) {
            if (s->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE] && !s->count[MCAST_INCLUDE]) excluded++;
            break;
          }
      mc->flags &= ~MAF_GSQUERY;
      schedule = excluded != nsrcs;
    }
  }
  // Released first, because mld_group_schedule_response takes mc->lock again.
  spin_unlock_bh(&mc->lock);
  if (schedule) mld_group_schedule_response(mc, max_delay);
}

} // namespace

// ---- the version rule ---------------------------------------------------------------------------

bool mld_in_v1_mode(const struct inet6_device *idev) {
  const struct ipv6_device_config *all = ipv6_net(net_of(idev))->devconf_all;
  // A nonzero setting for all devices wins over the device's own; 0 in both leaves the choice to
  // the querier heard.
  int forced = all && all->force_mld_version ? all->force_mld_version : idev->cnf.force_mld_version;
  if (forced == 1) return true;
  if (forced == 2) return false;
  // 0 means no version 1 querier was heard; time_before stays right when jiffies wraps.
  return idev->mc.v1_seen && time_before(jiffies, idev->mc.v1_seen);
}

unsigned long mld_unsolicited_interval(const struct inet6_device *idev) {
  long d = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
                                : idev->cnf.mldv2_unsolicited_report_interval;
  return d > 0 ? (unsigned long)d : 1;
}

// ---- version 1 messages -------------------------------------------------------------------------

void mld_v1_send(const struct in6_addr *group, struct net_device *dev, u8 type) {
  struct net_namespace *net = dev_net(dev);
  struct inet6_device *idev = __in6_dev_get(dev);
  // The message counts as sent before it is even made: a failed allocation is a discard.
  ip6_stats_inc(net, idev, IP6_MIB_OUTPKTS);
  ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, HDRS_LEN + V1_LEN);
  struct skbuff *skb = message_alloc(dev, HDRS_LEN + V1_LEN);
  if (!skb) {
    ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
    return;
  }
  struct in6_addr src = message_source(dev);
  // A report goes to the group itself, where other listeners hear it and hold back theirs; done
  // goes to the routers.
  put_headers(skb, &src, type == MLD_V1_DONE ? &all_routers : group);
  u8 *msg = (u8 *)skb_put(skb, V1_LEN);
  memset(msg, 0, V1_LEN);
  msg[0] = type;
  memcpy(msg + 8, group, 16);
  mld_transmit(skb, true);
}

void mld_v1_join_report(struct mld_group *mc) {
  mld_v1_send(&mc->addr, mc->idev->dev, MLD_V1_REPORT);
  unsigned long delay = random_below(mld_unsolicited_interval(mc->idev));
  spin_lock_bh(&mc->lock);
  // A pending timer keeps its remaining time, so repeated joins do not push the report back.
  // Taking the timer off drops its reference and arming it again takes a new one.
  if (del_timer(&mc->timer)) {
    refcount_dec(&mc->refcnt);
    long left = (long)(mc->timer.expires - jiffies);
    delay = left > 0 ? (unsigned long)left : 0;
  }
  if (!mod_timer(&mc->timer, jiffies + delay)) refcount_inc(&mc->refcnt);
  mc->flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
  spin_unlock_bh(&mc->lock);
}

// ---- version 2 reports --------------------------------------------------------------------------

void mld_current_state_report(struct inet6_device *idev, struct mld_group *only) {
  struct report_batch b = batch_start(idev);
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    // A group already unlinked is not met in this walk, so a timer that fires after the leave adds
    // no record.
    if (only && mc != only) continue;
    spin_lock(&mc->lock);
    current_state_records(&b, mc);
    spin_unlock(&mc->lock);
  }
  spin_unlock_bh(&idev->lock);
  batch_send(&b);
}

void mld_initial_report(struct inet6_device *idev) {
  struct report_batch b = batch_start(idev);
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    spin_lock(&mc->lock);
    record_add(&b, mc, mc->filter_count[MCAST_EXCLUDE] ? CHANGE_TO_EXCLUDE : ALLOW_NEW_SOURCES, false, false, true);
    spin_unlock(&mc->lock);
  }
  spin_unlock_bh(&idev->lock);
  batch_send(&b);
}

void mld_state_change_event(struct inet6_device *idev) {
  if (mld_in_v1_mode(idev)) return;
  idev->mc.ifc_count = idev->mc.robustness;
  // Changes within two ticks share a report, since a pending timer is just moved. The count above
  // starts over with each change.
  device_timer_arm(idev, &idev->mc.ifc_timer, 2);
}

void mld_group_schedule_response(struct mld_group *mc, unsigned long max_delay) {
  if (ipv6_addr_equal(&mc->addr, &in6addr_linklocal_allnodes) || group_scope(&mc->addr) < 2) return;
  spin_lock_bh(&mc->lock);
  unsigned long delay;
  if (del_timer(&mc->timer)) {
    refcount_dec(&mc->refcnt);
    long left = (long)(mc->timer.expires - jiffies);
    delay = left > 0 ? (unsigned long)left : 0;
    // An answer already due sooner stays: with 50 ticks left and a limit of 100 it keeps 50, with
    // 150 left it is drawn anew from 0 to 99.
    if (delay >= max_delay) delay = random_below(max_delay);
  } else {
    delay = random_below(max_delay);
  }
  if (!mod_timer(&mc->timer, jiffies + delay)) refcount_inc(&mc->refcnt);
  mc->flags |= MAF_TIMER_RUNNING;
  spin_unlock_bh(&mc->lock);
}

void mld_group_stop_timer(struct mld_group *mc) {
  spin_lock_bh(&mc->lock);
  if (del_timer(&mc->timer)) refcount_dec(&mc->refcnt);
  mc->flags &= ~(MAF_TIMER_RUNNING | MAF_LAST_REPORTER);
  spin_unlock_bh(&mc->lock);
}

// ---- deleted records ----------------------------------------------------------------------------

void mld_deleted_record_add(struct inet6_device *idev, struct mld_group *mc) {
  auto *rec = (struct mld_group *)kzalloc(sizeof(struct mld_group), GFP_ATOMIC);
  if (!rec) return;
  spin_lock_bh(&mc->lock);
  spin_lock_init(&rec->lock);
  rec->idev = idev;
  in6_dev_hold(idev);
  rec->addr = mc->addr;
  rec->crcount = idev->mc.robustness;
  rec->filter_mode = mc->filter_mode;
  // An include group leaves by blocking its sources, so their lists change owner and the live ones
  // get fresh repeats. An exclude group needs no sources: its leave is an empty change to include.
  if (rec->filter_mode == MCAST_INCLUDE) {
    rec->deleted_sources = mc->deleted_sources;
    rec->sources = mc->sources;
    mc->deleted_sources = mc->sources = nullptr;
    for (struct mld_source *s = rec->sources; s; s = s->next) s->crcount = rec->crcount;
  }
  spin_unlock_bh(&mc->lock);
  spin_lock_bh(&idev->mc.lock);
  // Linked only when complete, because the state change timer may read the record as soon as the
  // lock is free.
  rec->next = idev->mc.tomb_list;
  idev->mc.tomb_list = rec;
  spin_unlock_bh(&idev->mc.lock);
}

void mld_deleted_record_take(struct inet6_device *idev, struct mld_group *mc) {
  spin_lock_bh(&idev->mc.lock);
  struct mld_group **link = &idev->mc.tomb_list;
  while (*link && !ipv6_addr_equal(&(*link)->addr, &mc->addr)) link = &(*link)->next;
  struct mld_group *rec = *link;
  if (rec) *link = rec->next;
  spin_unlock_bh(&idev->mc.lock);
  if (!rec) return;
  spin_lock_bh(&mc->lock);
  if (mc->filter_mode == MCAST_INCLUDE) {
    // The lists are swapped, so what the group had before goes into the record and is freed with
    // it below. Fresh repeats make the returned sources be reported as new.
    struct mld_source *t = mc->deleted_sources;
    mc->deleted_sources = rec->deleted_sources;
    rec->deleted_sources = t;
    t = mc->sources;
    mc->sources = rec->sources;
    rec->sources = t;
    for (struct mld_source *s = mc->sources; s; s = s->next) s->crcount = idev->mc.robustness;
  } else {
    mc->crcount = idev->mc.robustness;
  }
  spin_unlock_bh(&mc->lock);
  mld_free_source_list(rec->sources);
  mld_free_source_list(rec->deleted_sources);
  inet6_device_put(rec->idev);
  kfree(rec);
}

void mld_deleted_records_clear(struct inet6_device *idev) {
  spin_lock_bh(&idev->mc.lock);
  struct mld_group *rec = idev->mc.tomb_list;
  idev->mc.tomb_list = nullptr;
  spin_unlock_bh(&idev->mc.lock);
  while (rec) {
    struct mld_group *next = rec->next;
    mld_free_source_list(rec->sources);
    mld_free_source_list(rec->deleted_sources);
    inet6_device_put(rec->idev);
    kfree(rec);
    rec = next;
  }
  // Live groups lose their deleted sources too, so a source removed before this point is not
  // reported afterwards.
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    spin_lock(&mc->lock);
    mld_free_source_list(mc->deleted_sources);
    mc->deleted_sources = nullptr;
    spin_unlock(&mc->lock);
  }
  spin_unlock_bh(&idev->lock);
}

// ---- timers of devices and groups ---------------------------------------------------------------

void mld_device_timers_init(struct inet6_device *idev) {
  init_timer_key(&idev->mc.gq_timer, general_query_timer_fired, 0, "mld_gq_timer", nullptr);
  init_timer_key(&idev->mc.ifc_timer, state_change_timer_fired, 0, "mld_ifc_timer", nullptr);
  init_timer_key(&idev->mc.dad_timer, dad_report_timer_fired, 0, "mld_dad_timer", nullptr);
}

void mld_device_timers_stop(struct inet6_device *idev) {
  // Counts go to 0 before the timers stop, so a handler that has yet to read its count finds no
  // repeat left and does not arm itself again.
  idev->mc.gq_running = 0;
  device_timer_stop(idev, &idev->mc.gq_timer);
  idev->mc.ifc_count = 0;
  device_timer_stop(idev, &idev->mc.ifc_timer);
  idev->mc.dad_count = 0;
  device_timer_stop(idev, &idev->mc.dad_timer);
}

void mld_group_timer_init(struct mld_group *mc) {
  init_timer_key(&mc->timer, group_timer_fired, 0, "mld_group_timer", nullptr);
}

void mld_dad_timer_start(struct inet6_device *idev, unsigned long delay) {
  device_timer_arm(idev, &idev->mc.dad_timer, delay);
}

// ---- received messages --------------------------------------------------------------------------

int mld_query_receive(struct skbuff *skb) {
  if (!pskb_may_pull(skb, V1_LEN)) return -EINVAL;
  const u8 *ip6h = skb_network_header(skb);
  unsigned int offset = (unsigned int)(skb->data - ip6h);
  // The length comes from the IPv6 header, not from the buffer: payload 32 with the message 48
  // bytes in gives 32 + 40 - 48 = 24, a version 1 query.
  int len = (int)be16_at(ip6h + 4) + 40 - (int)offset;
  struct in6_addr saddr;
  memcpy(&saddr, ip6h + 8, 16);
  if (!(ipv6_addr_type(&saddr) & IPV6_ADDR_LINKLOCAL) || ip6h[7] != 1 || !carries_mld_router_alert(skb))
    return -EINVAL;
  struct inet6_device *idev = __in6_dev_get(skb->dev);
  if (!idev) return 0;
  struct in6_addr group;
  memcpy(&group, skb->data + 8, 16);
  bool general = ipv6_addr_any(&group);
  if (!general && !(ipv6_addr_type(&group) & IPV6_ADDR_MULTICAST)) return -EINVAL;
  if (len < (int)V1_LEN) return -EINVAL;
  unsigned long max_delay;
  const u8 *srcs = nullptr;
  unsigned int nsrcs = 0;
  if (len == (int)V1_LEN || mld_in_v1_mode(idev)) {
    const struct ipv6_device_config *all = ipv6_net(net_of(idev))->devconf_all;
    int forced = all && all->force_mld_version ? all->force_mld_version : idev->cnf.force_mld_version;
    if (forced == 2) return -EINVAL;
    unsigned long ms = be16_at(skb->data + 4);
    if (len != (int)V1_LEN && ms > 32767) ms = 32767;
    max_delay = delay_ticks(ms);
    // Only a real version 1 query extends the version 1 period. With robustness 2, qi 12500 and
    // qri 1000 it lasts 26000 ticks from now.
    if (len == (int)V1_LEN)
      idev->mc.v1_seen = jiffies + idev->mc.robustness * idev->mc.qi + idev->mc.qri;
    // The device speaks version 1 from here, so waiting version 2 answers and change reports are
    // dropped; the loop at the end schedules the groups one by one.
    idev->mc.gq_running = 0;
    device_timer_stop(idev, &idev->mc.gq_timer);
    idev->mc.ifc_count = 0;
    device_timer_stop(idev, &idev->mc.ifc_timer);
    mld_deleted_records_clear(idev);
  } else if (len >= (int)V2_QUERY_LEN) {
    if (!pskb_may_pull(skb, V2_QUERY_LEN)) return -EINVAL;
    // Read after the pull, which may move the data.
    const u8 *q = skb->data;
    // The response interval is the code as it stands; the delay drawn from it is at least one tick.
    unsigned long mrc_ticks = __msecs_to_jiffies((unsigned int)mld_mrc_msecs(be16_at(q + 4)));
    max_delay = mrc_ticks ? mrc_ticks : 1;
    unsigned int qrv = q[24] & 7;
    if (qrv) {
      // With sysctl_mld_qrv at 2 or more the floor is 2, so a QRV of 1 is raised to 2; at 1 it is
      // accepted. A QRV of 0 keeps the robustness in use.
      unsigned int floor = sysctl_mld_qrv < 2 ? (unsigned int)sysctl_mld_qrv : 2u;
      if (qrv < floor) {
        if (net_ratelimit()) pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", qrv, floor);
        qrv = floor;
      }
      idev->mc.robustness = (u8)qrv;
    }
    idev->mc.qi = mld_qqic_secs(q[25]) * 100;
    idev->mc.qri = mrc_ticks;
    idev->mc.maxdelay = max_delay;
    nsrcs = be16_at(q + 26);
    if (general) {
      if (nsrcs) return -EINVAL;
      // One device timer answers for all groups together, so the group list is not walked.
      idev->mc.gq_running = 1;
      device_timer_arm(idev, &idev->mc.gq_timer, random_below(max_delay) + 2);
      return 0;
    }
    if (nsrcs) {
      // nsrcs is 16 bits, so the sum cannot overflow. A query shorter than its count claims, such
      // as 2 sources in under 60 bytes, is refused before group_query reads the addresses.
      if (!pskb_may_pull(skb, V2_QUERY_LEN + 16 * nsrcs)) return -EINVAL;
      srcs = skb->data + V2_QUERY_LEN;
    }
  } else {
    return -EINVAL;
  }
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next) {
    if (general) {
      mld_group_schedule_response(mc, max_delay);
    } else if (ipv6_addr_equal(&mc->addr, &group)) {
      group_query(mc, srcs, nsrcs, nsrcs != 0, max_delay);
      break;
    }
  }
  spin_unlock_bh(&idev->lock);
  return 0;
}

int mld_report_receive(struct skbuff *skb) {
  if (skb->pkttype != PACKET_MULTICAST && skb->pkttype != PACKET_BROADCAST) return 0;
  if (!pskb_may_pull(skb, V1_LEN)) return -EINVAL;
  struct in6_addr saddr, group;
  memcpy(&saddr, skb_network_header(skb) + 8, 16);
  // :: is accepted because a listener without a usable link-local address sends from it, as
  // message_source does here.
  if (!ipv6_addr_any(&saddr) && !(ipv6_addr_type(&saddr) & IPV6_ADDR_LINKLOCAL)) return -EINVAL;
  struct inet6_device *idev = __in6_dev_get(skb->dev);
  if (!idev) return -ENODEV;
  memcpy(&group, skb->data + 8, 16);
  spin_lock_bh(&idev->lock);
  for (struct mld_group *mc = idev->mc.list; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->addr, &group)) {
      // Another listener has answered for the group: the pending report is dropped, and with the
      // last-reporter mark gone a later version 1 leave stays silent.
      mld_group_stop_timer(mc);
      break;
    }
  spin_unlock_bh(&idev->lock);
  return 0;
}
