// The bridge as querier of its segment: its own general queries, the
// queries after leaves, the group-and-source queries of source filtering
// with their retransmissions, and what received queries tell about
// foreign queriers.
#include "br_private.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/inetdevice.h"
#include "net/ipv6.h"
#include "net/netfilter.h"
#include "net/route.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

// Keeps the bridge's own querier running and makes way for foreign ones. Own-query timers send
// general queries to the host stack and out of the ports; while the other-querier timer of a
// protocol runs, that chain stops, and its expiry starts it again. After leaves, marked sources
// are asked about at once and again from the retransmission timer. Frames to send pass through
// mcast_send_query, which has a builder for each protocol. Received queries are decoded and then
// either elect a querier or shorten a group's timers. The timer handlers and receive functions
// take br->mcast.lock around this work.
constexpr u8 IGMP_QUERY = 0x11, MLD_QUERY = 130;
constexpr unsigned int IP4_HLEN = 24;  // with the router alert option
constexpr unsigned int IP6_HLEN = 40, HBH_LEN = 8;

bool querier_on(const struct br_bridge *br) { return br->options & BROPT_MULTICAST_QUERIER; }

void put16(u8 *p, unsigned int v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
unsigned int get16(const u8 *p) { return (unsigned int)(p[0] << 8 | p[1]); }

struct mcast_other_querier *other_of(struct br_bridge *br, __be16 proto) {
  return __builtin_bswap16(proto) == MC_PROTO_IPV4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
}

// An 8-bit IGMPv3 code (max-response code or QQIC) for value v: plain below
// 128, else the exponent form (mant | 0x10) << (exp + 3), rounded down so
// that the announced time is never longer than meant; saturates at 0xff.
u8 igmpv3_code(unsigned long v) {
  if (v < 128) return (u8)v;
  // For 300, 300 >> 3 is 37 and needs more than five bits; 300 >> 4 is 18, so exp is 1 and the
  // code 0x92. A receiver reads (2 | 16) << 4, which is 288. From 32768 on no exponent is large
  // enough.
  for (unsigned int exp = 0; exp < 8; exp++) {
    unsigned long mant = v >> (exp + 3);
    if (mant < 0x20) return (u8)(0x80 | exp << 4 | (mant & 0x0f));
  }
  return 0xff;
}

// The 16-bit MLDv2 maximum response code for v milliseconds: plain below
// 32768, else (mant | 0x1000) << (exp + 3); saturates at 0xffff.
u16 mldv2_code(unsigned long v) {
  if (v < 0x8000) return (u16)v;
  // For 40000, 40000 >> 3 is 5000, below 0x2000, so exp is 0 and the code 0x8388; the top mantissa
  // bit is implied. mcast_query_rcv_ipv6 turns it back into (0x388 | 0x1000) << 3, again 40000.
  for (unsigned int exp = 0; exp < 8; exp++) {
    unsigned long mant = v >> (exp + 3);
    if (mant < 0x2000) return (u16)(0x8000 | exp << 12 | (mant & 0x0fff));
  }
  return 0xffff;
}

// The sources of a member that a query of this pass names.
bool source_eligible(const struct mdb_source *s, unsigned long lmqt, bool over_lmqt) {
  // over_lmqt picks one of two disjoint sets: timers beyond the last member query time, or timers
  // at or before it. A source with no retransmissions left is in neither, so repeated queries run
  // dry by themselves.
  return time_after(s->timer.expires, lmqt) == over_lmqt && s->src_query_rexmit_cnt > 0;
}

// Sizes the message before it is allocated, so it has to apply the same test as fill_sources,
// which writes into exactly that room.
unsigned int count_sources(struct br_bridge *br, struct mdb_port_group *pg, bool with_srcs, bool over_lmqt) {
  if (!pg || !with_srcs) return 0;
  unsigned long lmqt = jiffies + mcast_lmqt(br);
  unsigned int n = 0;
  struct mdb_source *s;
  list_for_each_entry(s, &pg->src_list, link) if (source_eligible(s, lmqt, over_lmqt)) n++;
  return n;
}

// Writes the eligible sources (alen bytes each) and takes one retransmission
// from each; the number written.
unsigned int fill_sources(struct br_bridge *br, struct mdb_port_group *pg, bool over_lmqt, u8 *out, unsigned int alen,
                          unsigned int room, bool *need_rexmit) {
  unsigned long lmqt = jiffies + mcast_lmqt(br);
  unsigned int n = 0;
  struct mdb_source *s;
  list_for_each_entry(s, &pg->src_list, link) {
    if (!source_eligible(s, lmqt, over_lmqt)) continue;
    // The room comes from an earlier count, so a further match must not be written past the end of
    // the frame. room + 1 differs from the number the builder expects and makes it drop the frame.
    if (n == room) return room + 1;
    memcpy(out + n * alen, s->addr.src, alen);
    n++;
    // The count goes down when the source is written, not when the frame is sent. need_rexmit is
    // only raised here and cleared once in mcast_send_query, so its two passes add up.
    s->src_query_rexmit_cnt--;
    if (s->src_query_rexmit_cnt > 0 && need_rexmit) *need_rexmit = true;
  }
  return n;
}

bool fits(struct br_bridge *br, struct mdb_port_group *pg, unsigned int len) {
  if (pg && len > pg->key.port->dev->mtu) return false;
  return len <= br->dev->mtu;
}

// Returns a zeroed frame with the Ethernet header filled in and data pointing at it, or null
// without memory. The builders rely on the zeros for fields they leave alone and for the checksum
// field while they sum. The caller owns the buffer.
struct skbuff *new_frame(struct br_bridge *br, unsigned int len, const u8 *dest, u16 type) {
  struct skbuff *skb = alloc_skb(len + 2, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 2);
  skb->protocol = __builtin_bswap16(type);
  skb_reset_mac_header(skb);
  u8 *eh = skb_put(skb, len);
  memset(eh, 0, len);
  memcpy(eh, dest, ETH_ALEN);
  memcpy(eh + ETH_ALEN, br->dev->address, ETH_ALEN);
  put16(eh + 12, type);
  skb_set_network_header(skb, ETH_HLEN);
  return skb;
}

// dst is the IP destination, null for all hosts; group is what is asked about, all zero for a
// general query. Null is returned when no source qualifies, the frame exceeds the MTU or memory is
// short. Version 2 cannot name sources, so with_srcs then yields a plain group query.
struct skbuff *build_igmp(struct br_bridge *br, struct mdb_port_group *pg, const struct mcast_key *dst,
                          const struct mcast_key *group, bool with_srcs, bool over_lmqt, u8 sflag, bool *need_rexmit) {
  u8 version = br->mcast.igmp_version;
  if (version != 2 && version != 3) {
    WARN_ON(1);
    return nullptr;
  }
  unsigned int n = version == 3 ? count_sources(br, pg, with_srcs, over_lmqt) : 0;
  // A source query that matches nothing must not go out: with a source count of zero it would ask
  // about the whole group.
  if (version == 3 && pg && with_srcs && !n) return nullptr;
  unsigned int mlen = version == 2 ? 8 : 12 + 4 * n;
  unsigned int len = ETH_HLEN + IP4_HLEN + mlen;
  if (!fits(br, pg, len)) return nullptr;
  __be32 daddr;
  if (dst)
    memcpy(&daddr, dst->group, 4);
  else
    daddr = __builtin_bswap32(0xe0000001);  // 224.0.0.1
  const u8 *d = (const u8 *)&daddr;
  // Only the low 23 bits of the group fit into the MAC address, so a second byte of 129 becomes 1.
  const u8 mac[ETH_ALEN] = {0x01, 0x00, 0x5e, (u8)(d[1] & 0x7f), d[2], d[3]};
  struct skbuff *skb = new_frame(br, len, mac, MC_PROTO_IPV4);
  if (!skb) return nullptr;
  struct ipv4_header *iph = (struct ipv4_header *)skb_network_header(skb);
  iph->ver_ihl = 0x46;
  iph->tos = 0xc0;
  iph->tot_len = __builtin_bswap16((u16)(IP4_HLEN + mlen));
  iph->frag_off = __builtin_bswap16(IP_DF);
  iph->ttl = 1;
  iph->protocol = 2;
  iph->saddr = (br->options & BROPT_MULTICAST_QUERY_USE_IFADDR) ? inet_select_addr(br->dev, 0, RT_SCOPE_LINK) : 0;
  iph->daddr = daddr;
  u8 *opt = (u8 *)iph + 20;
  opt[0] = 0x94;
  opt[1] = 0x04;
  ip_send_check(iph);
  skb_set_transport_header(skb, ETH_HLEN + IP4_HLEN);
  u8 *ih = skb_transport_header(skb);
  bool general = !group->group[0] && !group->group[1] && !group->group[2] && !group->group[3];
  // Ticks become tenths of a second, the unit of the code field: an interval of 10 * HZ gives 100.
  unsigned long code = (general ? br->mcast.query_response_interval : br->mcast.last_member_interval) / (HZ / 10);
  ih[0] = IGMP_QUERY;
  memcpy(ih + 4, group->group, 4);
  if (version == 2) {
    // One byte of tenths of a second: longer times are announced as the longest.
    ih[1] = code > 0xff ? 0xff : (u8)code;
  } else {
    ih[1] = igmpv3_code(code);
    ih[8] = (u8)((sflag ? 0x08 : 0) | 2);
    ih[9] = igmpv3_code(br->mcast.query_interval / HZ);
    put16(ih + 10, n);
    // Comes after the length check and the allocation, so that a query failing on those does not
    // use up retransmissions of its sources.
    if (n && fill_sources(br, pg, over_lmqt, ih + 12, 4, n, need_rexmit) != n) {
      WARN_ON(1);
      kfree_skb(skb);
      return nullptr;
    }
  }
  __sum16 sum = csum_fold(csum_partial(ih, (int)mlen, 0));
  memcpy(ih + 2, &sum, 2);
  return skb;
}

struct skbuff *build_mld(struct br_bridge *br, struct mdb_port_group *pg, const struct mcast_key *dst,
                         const struct mcast_key *group, bool with_srcs, bool over_lmqt, u8 sflag, bool *need_rexmit) {
  u8 version = br->mcast.mld_version;
  if (version != 1 && version != 2) {
    WARN_ON(1);
    return nullptr;
  }
  unsigned int n = version == 2 ? count_sources(br, pg, with_srcs, over_lmqt) : 0;
  if (version == 2 && pg && with_srcs && !n) return nullptr;
  unsigned int mlen = version == 1 ? 24 : 28 + 16 * n;
  unsigned int len = ETH_HLEN + IP6_HLEN + HBH_LEN + mlen;
  if (!fits(br, pg, len)) return nullptr;
  struct in6_addr daddr = in6addr_linklocal_allnodes;
  if (dst) memcpy(&daddr, dst->group, 16);
  const u8 *d = (const u8 *)&daddr;
  const u8 mac[ETH_ALEN] = {0x33, 0x33, d[12], d[13], d[14], d[15]};
  struct in6_addr saddr;
  // The source address is chosen to suit the destination, so daddr must be settled first. The
  // option flag follows the outcome of each attempt.
  if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &daddr, 0, &saddr) < 0) {
    // Without an address of its own the bridge cannot query for MLD.
    br->options &= ~BROPT_HAS_IPV6_ADDR;
    return nullptr;
  }
  br->options |= BROPT_HAS_IPV6_ADDR;
  struct skbuff *skb = new_frame(br, len, mac, MC_PROTO_IPV6);
  if (!skb) return nullptr;
  u8 *ip6 = skb_network_header(skb);
  ip6[0] = 0x60;
  // The payload length counts the hop-by-hop header too, while the checksum below covers the MLD
  // message alone.
  put16(ip6 + 4, HBH_LEN + mlen);
  ip6[6] = 0;  // hop-by-hop options
  ip6[7] = 1;
  memcpy(ip6 + 8, &saddr, 16);
  memcpy(ip6 + 24, &daddr, 16);
  u8 *hbh = ip6 + IP6_HLEN;
  hbh[0] = 58;
  hbh[2] = 5;  // router alert, value 0 (MLD), then two Pad1
  hbh[3] = 2;
  skb_set_transport_header(skb, ETH_HLEN + IP6_HLEN + HBH_LEN);
  u8 *m = skb_transport_header(skb);
  bool general = true;
  for (unsigned int i = 0; i < 16; i++)
    if (group->group[i]) general = false;
  unsigned long ms = jiffies_to_msecs(general ? br->mcast.query_response_interval : br->mcast.last_member_interval);
  m[0] = MLD_QUERY;
  memcpy(m + 8, group->group, 16);
  if (version == 1) {
    put16(m + 4, ms > 0xffff ? 0xffff : (unsigned int)ms);
  } else {
    put16(m + 4, mldv2_code(ms));
    m[24] = (u8)((sflag ? 0x08 : 0) | 2);
    m[25] = igmpv3_code(br->mcast.query_interval / HZ);
    put16(m + 26, n);
    if (n && fill_sources(br, pg, over_lmqt, m + 28, 16, n, need_rexmit) != n) {
      WARN_ON(1);
      kfree_skb(skb);
      return nullptr;
    }
  }
  // Both addresses enter the sum through the pseudo header, so they must already be in the frame;
  // the checksum field still holds zero.
  __sum16 sum = csum_ipv6_magic(ip6 + 8, ip6 + 24, mlen, 58, csum_partial(m, (int)mlen, 0));
  memcpy(m + 2, &sum, 2);
  return skb;
}

// Sends one general query and arms the timer for the next. The protocol is told from the address
// of own: the IPv4 record of the bridge or of the port means IPv4, another one IPv6.
void send_general_query(struct br_bridge *br, struct br_port *p, struct mcast_own_query *own) {
  if (!netif_running(br->dev) || !mcast_snooping(br) || !querier_on(br)) return;
  bool v4 = own == &br->mcast.ip4_own_query || (p && own == &p->mcast.ip4_own_query);
  struct mcast_other_querier *other = v4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
  // The timer is not armed again while a foreign querier is alive, so the chain of queries ends
  // here until mcast_other_query_expired revives it.
  if (timer_pending(&other->timer)) return;
  struct mcast_key key;
  memset(&key, 0, sizeof(key));
  key.proto = __builtin_bswap16(v4 ? MC_PROTO_IPV4 : MC_PROTO_IPV6);
  mcast_send_query(br, p, nullptr, nullptr, &key, false, 0, nullptr);
  // mcast_own_query_expired has already counted this query. With a startup count of 2, the first
  // query sees 1 and waits the startup interval, the second sees 2 and waits the normal one.
  unsigned long next = own->startup_sent < br->mcast.startup_query_count ? br->mcast.startup_query_interval
                                                                         : br->mcast.query_interval;
  mod_timer(&own->timer, jiffies + next);
}

// A general query from addr (4 or 16 bytes, network order) heard on p: true
// when its sender becomes the recorded querier.
bool elect(struct br_bridge *br, struct br_port *p, bool v4, const u8 *addr) {
  struct mcast_bridge *m = &br->mcast;
  if (v4) {
    __be32 a;
    memcpy(&a, addr, 4);
    // The lower address wins, compared in host order. Equality counts as a win so that the
    // recorded querier's next query renews its timer. With neither timer running nobody holds the
    // place, and the sender gets it whatever its address.
    bool wins = (!timer_pending(&m->ip4_own_query.timer) && !timer_pending(&m->ip4_other_query.timer)) ||
                !m->ip4_querier.addr.v4 || __builtin_bswap32(a) <= __builtin_bswap32(m->ip4_querier.addr.v4);
    if (!wins) return false;
    m->ip4_querier.addr.v4 = a;
    m->ip4_querier.port = p;
    return true;
  }
  bool wins = (!timer_pending(&m->ip6_own_query.timer) && !timer_pending(&m->ip6_other_query.timer)) ||
              memcmp(addr, &m->ip6_querier.addr.v6, 16) <= 0;
  if (!wins) return false;
  memcpy(&m->ip6_querier.addr.v6, addr, 16);
  m->ip6_querier.port = p;
  return true;
}

void general_query_heard(struct br_bridge *br, struct br_port *p, bool v4, const u8 *addr, unsigned long max_delay) {
  if (!elect(br, p, v4, addr)) return;
  struct mcast_other_querier *other = v4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
  // Set only when a querier appears after a silence; later queries extend the timer but leave this
  // delay as it is.
  if (!timer_pending(&other->timer)) other->delay_time = jiffies + max_delay;
  mod_timer(&other->timer, jiffies + br->mcast.querier_interval);
  // The host's own query (no port) makes the bridge device the router.
  mcast_router_signal(br, p);
}

// A group-specific query: the group's timers are lowered to max_delay times
// the last member count.
void group_query_heard(struct br_bridge *br, const struct mcast_key *key, unsigned long max_delay, bool old_version) {
  struct mdb_group *g = mdb_group_find(br, key);
  if (!g) return;
  // With max_delay 100 and a last member count of 2 the deadline is 200 ticks away. A member timer
  // due in 26000 ticks is cut to 200, one due in 150 stays, because a query must not prolong a
  // membership.
  unsigned long when = jiffies + max_delay * br->mcast.last_member_count;
  if (g->host_joined) mcast_timer_set_earlier(&g->timer, when);
  for (struct mdb_port_group *pg = g->ports; pg; pg = pg->next) {
    // An INCLUDE member under the newer versions lives by its source timers, so its idle group
    // timer is not started.
    if (timer_pending(&pg->timer)) {
      if (time_after(pg->timer.expires, when)) mod_timer(&pg->timer, when);
    } else if (old_version || pg->filter_mode == MCAST_EXCLUDE) {
      mod_timer(&pg->timer, when);
    }
  }
}

} // namespace

// ---- timers ----------------------------------------------------------------------------------------------

void mcast_own_query_expired(struct wheel_timer *t) {
  struct mcast_own_query *own = container_of(t, struct mcast_own_query, timer);
  struct br_bridge *br = own->br;
  struct br_port *p = own->port;
  spin_lock(&br->mcast.lock);
  if (p) {
    // Nothing arms the timer again on this path; mcast_start_querier has to restart it once the
    // port forwards.
    if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING) goto out;
  } else {
    if (own == &br->mcast.ip4_own_query)
      br->mcast.ip4_querier.port = nullptr;
    else
      br->mcast.ip6_querier.port = nullptr;
  }
  // Counted before sending, because send_general_query chooses the next interval by it.
  if (own->startup_sent < br->mcast.startup_query_count) own->startup_sent++;
  send_general_query(br, p, own);
out:
  spin_unlock(&br->mcast.lock);
}

void mcast_other_query_expired(struct wheel_timer *t) {
  struct mcast_other_querier *other = container_of(t, struct mcast_other_querier, timer);
  struct br_bridge *br = other->br;
  spin_lock(&br->mcast.lock);
  // Only timers are started here. Whether the bridge may query at all is tested in
  // send_general_query when they fire.
  if (netif_running(br->dev) && mcast_snooping(br))
    mcast_start_querier(br, other == &br->mcast.ip4_other_query ? &br->mcast.ip4_own_query : &br->mcast.ip6_own_query);
  spin_unlock(&br->mcast.lock);
}

void mcast_rexmit_expired(struct wheel_timer *t) {
  struct mdb_port_group *pg = container_of(t, struct mdb_port_group, rexmit_timer);
  struct br_port *p = pg->key.port;
  struct br_bridge *br = p->br;
  spin_lock(&br->mcast.lock);
  // The member may have been unlinked while this handler waited for the lock. These exits leave
  // the timer idle, which ends the retransmissions.
  if (!netif_running(br->dev) || !pg_linked(pg) || !mcast_snooping(br) || !querier_on(br)) goto out;
  if (timer_pending(&other_of(br, pg->key.addr.proto)->timer)) goto out;
  {
    if (pg->grp_query_rexmit_cnt) {
      pg->grp_query_rexmit_cnt--;
      mcast_send_query(br, p, pg, &pg->key.addr, &pg->key.addr, false, 1, nullptr);
    }
    bool need = false;
    // With sflag 0 there is a single pass, for sources at or below LMQT. A source that a report
    // has refreshed since is therefore not asked about again here.
    mcast_send_query(br, p, pg, &pg->key.addr, &pg->key.addr, true, 0, &need);
    if (pg->grp_query_rexmit_cnt || need) mod_timer(&pg->rexmit_timer, jiffies + br->mcast.last_member_interval);
  }
out:
  spin_unlock(&br->mcast.lock);
}

// ---- the own querier -------------------------------------------------------------------------------------

void mcast_start_querier(struct br_bridge *br, struct mcast_own_query *own) {
  // own must be one of the bridge's two records: a port's IPv4 record would not match and would be
  // taken for IPv6.
  bool v4 = own == &br->mcast.ip4_own_query;
  own->startup_sent = 0;
  if (mcast_snooping(br)) mod_timer(&own->timer, jiffies);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING) continue;
    struct mcast_own_query *q = v4 ? &p->mcast.ip4_own_query : &p->mcast.ip6_own_query;
    q->startup_sent = 0;
    mod_timer(&q->timer, jiffies);
  }
}

// With p null the query goes into the host's own stack, otherwise out of that port. On a port,
// with_srcs and a set sflag make two passes, sources above LMQT first and the rest second; each
// pass that finds sources sends its own frame.
void mcast_send_query(struct br_bridge *br, struct br_port *p, struct mdb_port_group *pg, const struct mcast_key *dst,
                      const struct mcast_key *group, bool with_srcs, u8 sflag, bool *need_rexmit) {
  if (need_rexmit) *need_rexmit = false;
  u16 proto = __builtin_bswap16(group->proto);
  if (proto != MC_PROTO_IPV4 && proto != MC_PROTO_IPV6) return;
  bool over_lmqt = sflag != 0;
  for (;;) {
    struct skbuff *skb = proto == MC_PROTO_IPV4 ? build_igmp(br, pg, dst, group, with_srcs, over_lmqt, sflag, need_rexmit)
                                                : build_mld(br, pg, dst, group, with_srcs, over_lmqt, sflag, need_rexmit);
    if (!skb) {
      // Sources none of which is above LMQT still get their query in the
      // second pass.
      if (!p || !(with_srcs && sflag && over_lmqt)) return;
      over_lmqt = false;
      continue;
    }
    u8 type = proto == MC_PROTO_IPV4 ? IGMP_QUERY : MLD_QUERY;
    if (!p) {
      // Into the host's own stack, which answers it like any querier's.
      if (proto == MC_PROTO_IPV4)
        memcpy(&br->mcast.ip4_querier.addr.v4, skb_network_header(skb) + 12, 4);
      else
        memcpy(&br->mcast.ip6_querier.addr.v6, skb_network_header(skb) + 8, 16);
      skb->dev = br->dev;
      // eth_type_trans pulls the 14-byte Ethernet header, so the offsets are taken before it and
      // reduced by that much: for IPv4, 14 becomes 0 and 38 becomes 24.
      int noff = skb_network_offset(skb) - ETH_HLEN, toff = skb_transport_offset(skb) - ETH_HLEN;
      skb->protocol = eth_type_trans(skb, br->dev);
      skb_set_network_header(skb, noff);
      skb_set_transport_header(skb, toff);
      mcast_count_message(br, nullptr, skb, type, MCAST_DIR_RX);
      netif_rx(skb);
      return;
    }
    skb->dev = p->dev;
    skb_pull(skb, ETH_HLEN);
    // Counted before the hook, which takes over the buffer.
    mcast_count_message(br, p, skb, type, MCAST_DIR_TX);
    NF_HOOK(NFPROTO_BRIDGE, NF_INET_LOCAL_OUT, dev_net(p->dev), nullptr, skb, nullptr, skb->dev,
            br_dev_queue_push_xmit);
    if (!(with_srcs && sflag && over_lmqt)) return;
    over_lmqt = false;
  }
}

// Uses up the SRC_MARK_QUERY marks set by apply_record, which holds the multicast lock. Marked
// sources with more than LMQT left are cut to LMQT even while a foreign querier is active; only
// the asking is left to that querier.
void mcast_query_marked_sources(struct mdb_port_group *pg) {
  struct br_port *p = pg->key.port;
  struct br_bridge *br = p->br;
  if (!netif_running(br->dev) || !mcast_snooping(br)) return;
  struct mcast_other_querier *other = other_of(br, pg->key.addr.proto);
  bool asking = querier_on(br) && !timer_pending(&other->timer);
  unsigned long lmqt = jiffies + mcast_lmqt(br);
  struct mdb_source *s;
  list_for_each_entry(s, &pg->src_list, link) {
    if (!(s->flags & SRC_MARK_QUERY)) continue;
    s->flags &= (u8)~SRC_MARK_QUERY;
    if (s->timer.expires > lmqt) {
      // With a last member count of 2, the query sent below takes one and the retransmission timer
      // the other.
      if (asking) s->src_query_rexmit_cnt = (u8)br->mcast.last_member_count;
      mod_timer(&s->timer, lmqt);
      mdb_source_sync_forwarding(s);
    }
  }
  if (!asking) return;
  // Sources just cut stand at LMQT and belong to the second pass. The first pass names those that
  // a report refreshed while they still had retransmissions left.
  mcast_send_query(br, p, pg, &pg->key.addr, &pg->key.addr, true, 1, nullptr);
  mcast_timer_set_earlier(&pg->rexmit_timer, jiffies + br->mcast.last_member_interval);
}

// ---- received queries ------------------------------------------------------------------------------------

int mcast_query_rcv_ipv4(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  spin_lock(&br->mcast.lock);
  if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED)) goto out;
  {
    struct ipv4_header iph;
    if (skb_copy_bits(skb, skb_network_offset(skb), &iph, sizeof(iph)) < 0) goto out;
    unsigned int len = __builtin_bswap16(iph.tot_len) - ip_ihl(&iph) * 4;
    u8 q[12];
    if (len < 8 || skb_copy_bits(skb, skb_transport_offset(skb), q, len >= 12 ? 12 : 8) < 0) goto out;
    __be32 group;
    memcpy(&group, q + 4, 4);
    unsigned long max_delay;
    unsigned int code = q[1];
    if (len == 8) {
      max_delay = code * (HZ / 10);
      if (!code) {
        max_delay = 10 * HZ;
        group = 0;  // an IGMPv1 query is always general
      }
    } else if (len >= 12) {
      if (get16(q + 10)) goto out;
      // The suppress flag asks listeners not to lower their timers for this group. It is not
      // heeded for general queries.
      if (br->mcast.igmp_version == 3 && group && (q[8] & 0x08)) goto out;
      // Undoes igmpv3_code: 0x92 gives (2 | 16) << 4, or 288 tenths of a second. A code of zero
      // becomes one tick, so that the deadline still lies ahead.
      if (!code)
        max_delay = 1;
      else if (code < 128)
        max_delay = code * (HZ / 10);
      else
        max_delay = (unsigned long)(((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3)) * (HZ / 10);
    } else {
      goto out;
    }
    if (!group) {
      general_query_heard(br, p, true, (const u8 *)&iph.saddr, max_delay);
      goto out;
    }
    struct mcast_key key;
    // The zeroed source makes this the (*,G) key, and the bytes behind a four-byte group are
    // cleared as well.
    memset(&key, 0, sizeof(key));
    memcpy(key.group, &group, 4);
    key.proto = __builtin_bswap16(MC_PROTO_IPV4);
    key.vid = vid;
    group_query_heard(br, &key, max_delay, br->mcast.igmp_version == 2);
  }
out:
  spin_unlock(&br->mcast.lock);
  return 0;
}

int mcast_query_rcv_ipv6(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  int err = 0;
  spin_lock(&br->mcast.lock);
  if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED)) goto out;
  {
    u8 ip6[40];
    int noff = skb_network_offset(skb), toff = skb_transport_offset(skb);
    if (skb_copy_bits(skb, noff, ip6, sizeof(ip6)) < 0) goto out;
    // Takes off the extension headers before MLD: a payload of 32 with an 8-byte hop-by-hop header
    // leaves 24, the length of a version 1 query.
    int len = noff + 40 + (int)get16(ip6 + 4) - toff;
    u8 q[28];
    bool have_group;
    unsigned long max_delay;
    if (len == 24) {
      if (!pskb_may_pull(skb, (unsigned int)toff + 24)) {
        err = -EINVAL;
        goto out;
      }
      memcpy(q, skb->data + toff, 24);
      max_delay = __msecs_to_jiffies(get16(q + 4));
      // have_group says whether the query is acted on at all. A version 1 query without a delay is
      // ignored; in the other branch, one that names sources is.
      have_group = max_delay != 0;
    } else {
      if (toff < 0 || !pskb_may_pull(skb, (unsigned int)toff + 28)) {
        err = -EINVAL;
        goto out;
      }
      // Read only after the pull, which may move the data. ip6 is a copy on the stack and stays
      // valid.
      memcpy(q, skb->data + toff, 28);
      have_group = get16(q + 26) == 0;
      static const u8 any[16] = {};
      if (br->mcast.mld_version == 2 && memcmp(q + 8, any, 16) && (q[24] & 0x08)) goto out;
      unsigned int code = get16(q + 4);
      unsigned long ms = code < 0x8000 ? code : (unsigned long)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
      max_delay = __msecs_to_jiffies((unsigned int)ms);
      if (!max_delay) max_delay = 1;
    }
    if (!have_group) goto out;
    static const u8 any[16] = {};
    if (!memcmp(q + 8, any, 16)) {
      general_query_heard(br, p, false, ip6 + 8, max_delay);
      goto out;
    }
    struct mcast_key key;
    memset(&key, 0, sizeof(key));
    memcpy(key.group, q + 8, 16);
    key.proto = __builtin_bswap16(MC_PROTO_IPV6);
    key.vid = vid;
    group_query_heard(br, &key, max_delay, br->mcast.mld_version == 1);
  }
out:
  spin_unlock(&br->mcast.lock);
  return err;
}
