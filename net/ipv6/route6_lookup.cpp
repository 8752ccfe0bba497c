// Which route an IPv6 flow takes: the search of one table (node by
// longest match, entries scored by device, link state and interface, round
// robin among equals, backtracking to shorter prefixes), the choice of a
// multipath member by the flow's hash, the per-processor copies handed to
// packets, and the output, input and plain lookups built on them.
#include "net/l3mdev.h"
#include "net/dst_metadata.h"
#include "net/addrconf.h"
#include "net/flow_dissector.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ndisc.h"
#include "net/nexthop.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "net/route6_exception.h"
#include "route6_internal.h"

namespace {

// Finds a route in two stages: an entry is picked from a table's tree, then a route object that
// packets can carry is found or made for it. The public lookups set flags and pass a callback to
// fib6_policy_route_lookup; input and output end in ip6_pol_route, plain lookups in
// pol_route_simple. Both climb the tree with fib6_backtrack_node after a miss, and report failure
// as the namespace's null entry. fib6_choose_path has to run before the exception lookup, because
// exceptions hang on the next hop it settles. The entry and next hop in a fib6_lookup_result are
// used under the RCU read lock.
constexpr int RT6_NUD_FAIL_HARD = -3, RT6_NUD_FAIL_DO_RR = -1;

// A next hop without a device, or on a device without IPv6 state, counts as ignoring, so nh_score
// drops it once it is marked link-down.
bool nh_ignores_linkdown(const struct fib6_nh *nh) {
  const struct inet6_device *idev = nh->dev ? __in6_dev_get(nh->dev) : nullptr;
  return !idev || idev->cnf.ignore_routes_with_linkdown;
}

// The score of one next hop: 2 on the asked device (or any with none asked),
// 0 elsewhere; negative when it must not be used.
int nh_score(const struct fib6_nh *nh, u32 fib6_flags, int oif, int strict, bool *do_rr) {
  // Dead rules a next hop out whatever the flags say; link-down does so just where the device is
  // configured for it and the caller did not ask to overlook link state.
  if (nh->flags & RTNH6_F_DEAD) return RT6_NUD_FAIL_HARD;
  if ((nh->flags & RTNH6_F_LINKDOWN) && nh_ignores_linkdown(nh) && !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE))
    return RT6_NUD_FAIL_HARD;
  // With oif 3, a next hop on interface 3 scores 2 and one on interface 4 scores 0. The 0 is still
  // usable as a second choice unless RT6_LOOKUP_F_IFACE turns it into a failure on the next line.
  int m = (!oif || (nh->dev && nh->dev->ifindex == oif)) ? 2 : 0;
  if (!m && (strict & RT6_LOOKUP_F_IFACE)) return RT6_NUD_FAIL_HARD;
  // The neighbour is checked for gateway routes alone: a device route has no single neighbour that
  // could vouch for it.
  if ((strict & RT6_LOOKUP_F_REACHABLE) && !(fib6_flags & RTF6_NONEXTHOP) && nh->gw_family) {
    // The gateway's neighbour entry: valid keeps the score, any other state
    // fails, none asks for round robin.
    struct neighbour *n = nh->dev ? neigh_lookup(&nd_tbl, &nh->gw, nh->dev) : nullptr;
    // An unresolved gateway scores 0 instead of failing, so it can win when nothing better exists.
    // The round robin flag then makes a later lookup try another entry of the same metric.
    if (!n) {
      *do_rr = true;
      return 0;
    }
    // The state is read before the release, since neigh_lookup's reference is what keeps the entry
    // alive.
    bool valid = READ_ONCE(n->state) & NUD_VALID;
    neigh_release(n);
    if (!valid) return RT6_NUD_FAIL_HARD;
  }
  // Reached with 2 or 0: either the neighbour was valid or the check did not apply.
  return m;
}

// An entry without RTF6_EXPIRES does not expire, whatever its expiry field holds. time_after copes
// with the tick counter wrapping, and an entry is still good in the tick equal to its expiry.
bool entry_expired(const struct fib6_info *f6i) {
  return (f6i->flags & RTF6_EXPIRES) && time_after(jiffies, f6i->expiry);
}

// The scoring of an object's next hops: the first that beats the best so far.
struct object_score {
  // mpri and do_rr point at the scan's own best values, so an object's next hops compete directly
  // with the entries scanned before it; nh stays null until one wins.
  const struct fib6_info *f6i;
  int oif, strict;
  int *mpri;
  bool *do_rr;
  struct fib6_nh *nh;
};

int score_object_nh(struct fib6_nh *nh, void *arg) {
  auto *o = (struct object_score *)arg;
  bool rr = false;
  int score = nh_score(nh, o->f6i->flags, o->oif, o->strict, &rr);
  // An equal score loses, which keeps the earlier candidate. With the best at -1 a score of 0 is
  // accepted; with the best at 0 a score of 2 is needed.
  if (score < 0 || score <= *o->mpri) return 0;
  *o->mpri = score;
  *o->do_rr = rr;
  // do_rr was stored together with the score, so it describes the next hop chosen and not one
  // merely looked at.
  o->nh = nh;
  return 1;
}

// Scores the entries from `from` up to `until`; true when a blackhole object
// decided the result, which ends the selection.
bool scan_entries(struct fib6_info *from, struct fib6_info *until, u32 metric, bool stop_at_metric, int oif,
                  int strict, int *mpri, bool *do_rr, struct fib6_lookup_result *res,
                  struct fib6_info **cont) {
  // A null `until` means scan to the end of the list, and a start equal to `until` scans nothing;
  // the wrap-around pass relies on that when the start is the first entry.
  for (struct fib6_info *f6i = from; f6i && f6i != until; f6i = rcu_dereference(f6i->next)) {
    // The first entry of another metric is handed back in cont, so the caller can go on from there
    // if the present metric gives nothing.
    if (stop_at_metric && f6i->metric != metric) {
      if (cont) *cont = f6i;
      return false;
    }
    if (entry_expired(f6i)) continue;
    if (struct nexthop_object *obj = f6i->nexthop_obj) {
      // The reject flag and type are set on the result because the entry's own fields do not say
      // that its object is a blackhole. No score is compared: reaching such an entry settles the
      // lookup.
      if (nexthop_is_blackhole(obj)) {
        struct fib6_nh *bnh = nexthop_fib6_nh(obj);
        if (!bnh) continue;
        res->f6i = f6i;
        res->nh = bnh;
        res->fib6_flags = f6i->flags | RTF6_REJECT;
        res->fib6_type = RTN6_BLACKHOLE;
        return true;
      }
      struct object_score o = {f6i, oif, strict, mpri, do_rr, nullptr};
      if (nexthop_for_each_fib6_nh(obj, score_object_nh, &o)) {
        res->f6i = f6i;
        res->nh = o.nh;
        res->fib6_flags = f6i->flags;
        res->fib6_type = f6i->type;
      }
      continue;
    }
    bool rr = false;
    int score = nh_score(&f6i->nh[0], f6i->flags, oif, strict, &rr);
    if (score < 0) continue;
    // Strictly greater, so among equal scores the first one scanned wins. This is why moving the
    // start of the scan is enough to rotate between equal entries.
    if (score > *mpri) {
      *mpri = score;
      *do_rr = rr;
      res->f6i = f6i;
      res->nh = &f6i->nh[0];
      res->fib6_flags = f6i->flags;
      res->fib6_type = f6i->type;
    }
  }
  return false;
}

// Scans from the node's round robin position to the end of that metric, then from the first entry
// up to that position, and turns to other metrics when neither pass found a usable entry. With A,
// B, C at metric 1024, D at 2048 and rr_next at B, the order is B, C, A, then D.
void select_at_node(struct net_namespace *net, struct fib6_node *fn, int oif, int strict,
                    struct fib6_lookup_result *res) {
  struct fib6_info *null_entry = ipv6_net(net)->fib6_null_entry;
  *res = {};
  struct fib6_info *leaf = rcu_dereference(fn->routes);
  struct fib6_info *start = rcu_dereference(fn->rr_next);
  if (!start) start = leaf;
  if (!leaf || leaf == null_entry || !start) goto none;
  {
    // In a source subtree nodes are keyed by source prefix, so the entry's source length, when it
    // has one, is what must equal the node's length.
    int plen = start->src.plen ? start->src.plen : start->dst.plen;
    if (fn->prefix_len != plen) goto none;  // an inner node whose entries went
    int mpri = -1;
    bool do_rr = false;
    struct fib6_info *cont = nullptr;
    if (scan_entries(start, nullptr, start->metric, true, oif, strict, &mpri, &do_rr, res, &cont) ||
        scan_entries(leaf, start, start->metric, true, oif, strict, &mpri, &do_rr, res, &cont))
      return;
    // Needs an empty result: an entry that scored even 0 at the starting metric keeps the later
    // metrics out.
    if (!res->f6i && cont && scan_entries(cont, nullptr, 0, false, oif, strict, &mpri, &do_rr, res, nullptr))
      return;
    if (do_rr) {
      // Under the table lock (bottom halves off): a removal cannot slip in
      // between the test that the entry is still in the tree and the store.
      local_bh_disable();
      // Advances to the next entry of the same metric or wraps to the node's first. The store is
      // skipped when that is the same entry or one that is no longer attached to a node.
      struct fib6_info *next = rcu_dereference(start->next);
      if (!next || next->metric != start->metric) next = rcu_dereference(fn->routes);
      if (next && next != start && next->node) fn->rr_next = next;
      local_bh_enable();
    }
    if (res->f6i) return;
  }
none:
  // A miss is the null entry with its next hop, so callers can read every field of the result and
  // compare f6i to detect it.
  res->f6i = null_entry;
  res->nh = &null_entry->nh[0];
  res->fib6_flags = null_entry->flags;
  res->fib6_type = null_entry->type;
}

// Policy 0's keys from a packet (from the flow key when its header cannot be read): addresses, flow label and next header, those of the header an ICMPv6 error
// quotes when it can be read.
void flow_key_l3(const struct flowi6 *fl6, struct flow_key_set *keys);

void multipath_l3_keys(const struct skbuff *skb, const struct flowi6 *fl6, struct flow_key_set *keys) {
  // Copied out instead of read in place, because the header may not lie in the packet's linear
  // part. A packet too short for it falls back to the flow key.
  u8 outer[40];
  if (skb_copy_bits(skb, skb_network_offset(skb), outer, sizeof(outer)) < 0) return flow_key_l3(fl6, keys);
  const u8 *iph = outer;
  u8 quoted[8 + 40];
  // 58 is ICMPv6 and types 1 to 4 are its errors, whose 8-byte header is followed by the offending
  // packet. An error from R to A about a packet from A to B is thus hashed as A to B; if the 48
  // bytes cannot be read, the outer header serves.
  if (iph[6] == 58 && skb_copy_bits(skb, skb_network_offset(skb) + 40, quoted, sizeof(quoted)) == 0 &&
      quoted[0] >= 1 && quoted[0] <= 4)
    iph = quoted + 8;
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
  memcpy(keys->addrs.v6addrs.src, iph + 8, 16);
  memcpy(keys->addrs.v6addrs.dst, iph + 24, 16);
  // The label is the low 20 bits of the first word: bytes 60 01 23 45 give 0x12345.
  keys->flow_label = ((u32)(iph[1] & 0x0f) << 16 | (u32)iph[2] << 8 | iph[3]);
  keys->basic.ip_proto = iph[6];
}

void flow_key_l3(const struct flowi6 *fl6, struct flow_key_set *keys) {
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
  memcpy(keys->addrs.v6addrs.src, &fl6->saddr, 16);
  memcpy(keys->addrs.v6addrs.dst, &fl6->daddr, 16);
  // Swapped to host order and masked to 20 bits, so that a flow key and a packet with the same
  // label yield the same key and hence the same path.
  keys->flow_label = __builtin_bswap32(fl6->flowlabel) & 0x000fffff;
  keys->basic.ip_proto = fl6->proto;
}

bool dissect_ipv6(const struct net_namespace *net, const struct skbuff *skb, struct flow_key_set *keys,
                  unsigned int flags) {
  // The keys are cleared first because the callers do not look at the result: whatever the
  // dissector does not reach must read as zero, not as stack content.
  memset(keys, 0, sizeof(*keys));
  return __skb_flow_dissect(net, skb, &flow_keys_dissector, keys, skb->data, __builtin_bswap16(0x86dd),
                            skb_network_offset(skb), (int)skb_headlen(skb), flags);
}

} // namespace

// The next node to try after a miss: towards the root, through a parent's
// source subtree where the node is not that subtree itself.
struct fib6_node *fib6_backtrack_node(struct fib6_node *fn, const struct in6_addr *saddr) {
  for (;;) {
    // Tested before climbing, so a root without routes ends the loop here on the next round.
    if (fn->flags & NODE_TOP_ROOT) return nullptr;
    struct fib6_node *pn = rcu_dereference(fn->up);
    struct fib6_node *sn = rcu_dereference(pn->src_tree);
    // Without the sn != fn test, climbing out of a source subtree's root would enter the same
    // subtree again and never end.
    if (sn && sn != fn)
      fn = fib6_best_node(sn, nullptr, saddr);
    else
      fn = pn;
    if (fn->flags & NODE_HAS_ROUTES) return fn;
  }
}

// Returns 0 on each path; whether a route was found shows in res->f6i. The first pass may demand
// reachable gateways, and climbs to shorter prefixes while it does: a route at /64 with a failed
// gateway loses to a default route with a valid one.
int fib6_table_select(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                      struct fib6_lookup_result *res, int strict) {
  struct fib6_node *fn = fib6_best_node(&table->root, &fl6->daddr, &fl6->saddr), *saved = fn;
  if (fl6->flags & FLOWI6_FLAG_SKIP_NH_OIF) oif = 0;
  struct fib6_info *null_entry = ipv6_net(net)->fib6_null_entry;
  for (;;) {
    select_at_node(net, fn, oif, strict, res);
    if (res->f6i != null_entry) return 0;
    fn = fib6_backtrack_node(fn, &fl6->saddr);
    if (fn) continue;
    // The whole climb found nothing reachable, so it is repeated once from the original node
    // without that demand. Clearing the bit is what limits this to one repeat.
    if (strict & RT6_LOOKUP_F_REACHABLE) {
      strict &= ~RT6_LOOKUP_F_REACHABLE;
      fn = saved;
      continue;
    }
    return 0;
  }
}

// The result is shifted right by one so that it fits a non-negative int, 0xffffffff becoming
// 0x7fffffff; fib6_choose_path casts it to int and compares it with the members' upper bounds.
u32 rt6_multipath_flow_hash(const struct net_namespace *net, const struct flowi6 *fl6, const struct skbuff *skb,
                            void *flkeys_arg) {
  auto *flkeys = (const struct flow_key_set *)flkeys_arg;
  struct flow_key_set hash_keys, keys;
  // Fields a policy does not use stay zero and so add nothing to the hash that could vary between
  // packets of a flow.
  memset(&hash_keys, 0, sizeof(hash_keys));
  switch (READ_ONCE(ipv6_net(net)->multipath_hash_policy)) {
  case 1:  // the five-tuple
    if (skb) {
      // A transport-level hash already stored in the packet saves the dissection; it is shifted
      // like the computed one to stay in the same range.
      if (skb->hash_is_l4 && skb->hash) return skb->hash >> 1;
      if (!flkeys) {
        dissect_ipv6(net, skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        flkeys = &keys;
      }
      // Just the five-tuple is copied from the dissected keys. The flow label is left out, so a
      // change of label does not move the flow.
      hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
      hash_keys.addrs.v6addrs = flkeys->addrs.v6addrs;
      hash_keys.ports = flkeys->ports;
      hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
    } else {
      hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
      memcpy(hash_keys.addrs.v6addrs.src, &fl6->saddr, 16);
      memcpy(hash_keys.addrs.v6addrs.dst, &fl6->daddr, 16);
      hash_keys.ports.ports = fl6->ports;
      hash_keys.basic.ip_proto = fl6->proto;
    }
    break;
  case 2:  // the innermost network header
    if (!skb) {
      flow_key_l3(fl6, &hash_keys);
      break;
    }
    dissect_ipv6(net, skb, &keys, 0);
    // Without an encapsulated header there are no inner addresses, and the packet is hashed as
    // under the default policy.
    if (!flow_keys_copy_inner_addrs(&keys, &hash_keys)) {
      multipath_l3_keys(skb, fl6, &hash_keys);
    }
    break;
  default:  // addresses, flow label and next header
    if (skb) multipath_l3_keys(skb, fl6, &hash_keys);
    else flow_key_l3(fl6, &hash_keys);
    break;
  }
  return flow_hash_from_keys(&hash_keys) >> 1;
}

void fib6_choose_path(const struct net_namespace *net, struct fib6_lookup_result *res, struct flowi6 *fl6, int oif,
                      bool have_oif_match, const struct skbuff *skb, int strict) {
  struct fib6_info *match = res->f6i;
  if (struct nexthop_object *obj = match->nexthop_obj) {
    // The caller already matched a next hop by device; choosing by hash could move the flow to
    // another device.
    if (have_oif_match && res->nh) return;
    // The hash is kept in the flow key, so a later choice for the same flow reuses it. Zero stands
    // for not yet computed.
    if (!fl6->mp_hash && nexthop_is_multipath(obj)) fl6->mp_hash = rt6_multipath_flow_hash(net, fl6, skb, nullptr);
    struct nexthop_object *m = nexthop_select_path(obj, (int)fl6->mp_hash);
    if (nexthop_is_blackhole(m)) {
      res->fib6_flags |= RTF6_REJECT;
      res->fib6_type = RTN6_BLACKHOLE;
    }
    // A member without an IPv6 next hop leaves the one found during selection in place.
    if (struct fib6_nh *nh = nexthop_fib6_nh(m)) res->nh = nh;
    return;
  }
  if (!match->sibling_count || have_oif_match) {
    res->nh = &match->nh[0];
    return;
  }
  if (!fl6->mp_hash) fl6->mp_hash = rt6_multipath_flow_hash(net, fl6, skb, nullptr);
  // Each member takes the hashes up to its bound. With bounds 0x3fffffff and 0x7fffffff, hash
  // 0x20000000 stays on the matched entry and 0x50000000 goes to the sibling.
  if ((int)fl6->mp_hash <= match->nh[0].upper_bound) {
    res->nh = &match->nh[0];
    return;
  }
  struct fib6_info *sib;
  list_for_each_entry(sib, &match->siblings, siblings) {
    if ((int)fl6->mp_hash > sib->nh[0].upper_bound) continue;
    bool rr = false;
    // The hash points at a sibling that cannot be used, so the entry the selection already
    // accepted is kept.
    if (nh_score(&sib->nh[0], sib->flags, oif, strict, &rr) < 0) break;
    match = sib;
    break;
  }
  res->f6i = match;
  res->nh = &match->nh[0];
  res->fib6_flags = match->flags;
  res->fib6_type = match->type;
}

struct rt6_entry *ip6_pol_route(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                                const struct skbuff *skb, int flags) {
  struct ipv6_netns_state *s = ipv6_net(net);
  // Only these two flags are passed on to scoring. Hosts also prefer reachable gateways, while a
  // forwarding namespace leaves that test out.
  int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);
  if (!s->devconf_all || !s->devconf_all->forwarding) strict |= RT6_LOOKUP_F_REACHABLE;
  struct fib6_lookup_result res = {};
  rcu_read_lock();
  fib6_table_select(net, table, oif, fl6, &res, strict);
  if (res.f6i == s->fib6_null_entry) {
    rcu_read_unlock();
    struct rt6_entry *null_rt = s->ip6_null_entry;
    if (!(flags & RT6_LOOKUP_F_DST_NOREF)) dst_hold(&null_rt->dst);
    return null_rt;
  }
  fib6_choose_path(net, &res, fl6, oif, false, skb, strict);
  // A cached route learned for this destination comes first.
  struct rt6_entry *rt = rt6_exception_lookup(&res, &fl6->daddr, &fl6->saddr);
  if (rt) {
    // taken below
  } else if ((fl6->flags & FLOWI6_FLAG_KNOWN_NH) && !res.nh->gw_family) {
    // The caller named a neighbour itself, so the copy is made for this destination and not shared
    // through the next hop. It is returned with its own reference even under
    // RT6_LOOKUP_F_DST_NOREF; ip6_route_output_flags recognises it by the uncached list.
    rt = ip6_route_cache_alloc(&res, &fl6->daddr, nullptr);
    if (rt) {
      rt6_uncached_add(rt);
      rcu_read_unlock();
      return rt;
    }
  } else {
    // Bottom halves stay off from reading the slot to filling it, so a softirq on this processor
    // cannot put another copy there in between.
    local_bh_disable();
    rt = res.nh->pcpu_route;
    // Copies of entries with a nexthop object carry the generation they were made at: one made at
    // 7 is dropped once rt_genid reads 8. A serial of zero is not compared.
    if (rt && rt->sernum && (int)rt->sernum != atomic_read(&s->rt_genid)) {
      res.nh->pcpu_route = nullptr;
      dst_release(&rt->dst);
      rt = nullptr;
    }
    // This reference passes to the copy as its `from` link; when the allocation fails it is given
    // back below.
    if (!rt && fib6_info_hold_safe(res.f6i)) {
      int dflags = DST_NOCOUNT | ((res.f6i->bits & FIB6_DST_NOPOLICY) ? DST_NOPOLICY6 : 0);
      rt = ip6_dst_alloc(net, ip6_route_copy_device(&res), dflags);
      if (rt) {
        ip6_route_copy_init(rt, &res);
        rt->route_flags |= RTF6_PCPU;
        if (res.f6i->nexthop_obj) rt->sernum = (u32)atomic_read(&s->rt_genid);
        res.nh->pcpu_route = rt;
        // The entry is on its way out: the copy keeps no link to it.
        if (res.f6i->bits & FIB6_DESTROYING) {
          // The exchange takes the link out in one step, so the reference is released by whoever
          // got the pointer and by no one else.
          struct fib6_info *from = __atomic_exchange_n(&rt->from, (struct fib6_info *)nullptr, __ATOMIC_SEQ_CST);
          fib6_info_release(from);
        }
      } else {
        fib6_info_release(res.f6i);
      }
    }
    local_bh_enable();
  }
  rcu_read_unlock();
  if (!rt) rt = s->ip6_null_entry;
  // A route whose count already fell to zero cannot be revived, so the null entry is returned in
  // its place.
  if (!(flags & RT6_LOOKUP_F_DST_NOREF) && !dst_hold_safe(&rt->dst)) {
    rt = s->ip6_null_entry;
    dst_hold(&rt->dst);
  }
  return rt;
}

namespace {

struct rt6_entry *pol_route_by_oif(struct net_namespace *net, struct fib6_table *t, struct flowi6 *fl6,
                                   const struct skbuff *skb, int flags) {
  return ip6_pol_route(net, t, fl6->oif, fl6, skb, flags);
}
// For arriving packets the incoming interface takes the place of the output one, so a link-local
// destination is looked up on the link the packet came from.
struct rt6_entry *pol_route_by_iif(struct net_namespace *net, struct fib6_table *t, struct flowi6 *fl6,
                                   const struct skbuff *skb, int flags) {
  return ip6_pol_route(net, t, fl6->iif, fl6, skb, flags);
}

// Such addresses are meaningful on one interface or link, so a route through another device would
// reach a different host or none.
bool needs_strict(const struct in6_addr *a) {
  u32 type = ipv6_addr_type(a);
  return type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// A next hop that is alive and on the asked device, or, without one, on the
// device holding the flow's source.
struct device_match {
  struct net_namespace *net;
  int oif;
  const struct in6_addr *saddr;
  int strict;
  struct fib6_nh *nh;
};

bool nh_device_matches(const struct fib6_nh *nh, const struct device_match *m) {
  if (nh->flags & RTNH6_F_DEAD) return false;
  // When an interface is asked for, the source address plays no part in the match.
  if (m->oif) return nh->dev && nh->dev->ifindex == m->oif;
  return nh->dev && ipv6_chk_addr(m->net, m->saddr, nh->dev, m->strict & RT6_LOOKUP_F_IFACE);
}

int match_object_nh(struct fib6_nh *nh, void *arg) {
  auto *m = (struct device_match *)arg;
  if (!nh_device_matches(nh, m)) return 0;
  m->nh = nh;
  return 1;
}

// A plain entry match by device (or by the source held on the device).
struct rt6_entry *pol_route_simple(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
                                   const struct skbuff *skb, int flags) {
  struct ipv6_netns_state *s = ipv6_net(net);
  // Done before the climb, so that no node is rejected for an interface the caller said to skip.
  if (fl6->flags & FLOWI6_FLAG_SKIP_NH_OIF) flags &= ~RT6_LOOKUP_F_IFACE;
  rcu_read_lock();
  struct fib6_node *fn = fib6_best_node(&table->root, &fl6->daddr, &fl6->saddr);
  struct fib6_lookup_result res = {};
  for (;;) {
    struct fib6_info *first = rcu_dereference(fn->routes), *hit = nullptr;
    struct fib6_nh *hit_nh = nullptr;
    if (first && first != s->fib6_null_entry) {
      struct fib6_nh *first_nh = fib6_info_nh(first);
      // With neither interface nor source the first entry serves unless it is dead.
      if (!fl6->oif && ipv6_addr_any(&fl6->saddr) && first_nh && !(first_nh->flags & RTNH6_F_DEAD)) {
        hit = first;
        hit_nh = first_nh;
      }
      struct device_match m = {net, fl6->oif, &fl6->saddr, flags, nullptr};
      for (struct fib6_info *f = first; f && !hit; f = rcu_dereference(f->next)) {
        if (f->nexthop_obj) {
          if (nexthop_for_each_fib6_nh(f->nexthop_obj, match_object_nh, &m)) {
            hit = f;
            hit_nh = m.nh;
          }
          continue;
        }
        if (nh_device_matches(&f->nh[0], &m)) {
          hit = f;
          hit_nh = &f->nh[0];
        }
      }
      // Nothing matched, yet the first entry still serves as long as it is not dead. A caller that
      // named an interface and set RT6_LOOKUP_F_IFACE gets no such substitute and climbs on.
      if (!hit && !(fl6->oif && (flags & RT6_LOOKUP_F_IFACE)) && first_nh && !(first_nh->flags & RTNH6_F_DEAD)) {
        hit = first;
        hit_nh = first_nh;
      }
    }
    if (hit) {
      res = {hit_nh, hit, hit->flags, hit->type};
      if (hit->nexthop_obj && nexthop_is_blackhole(hit->nexthop_obj)) {
        res.fib6_flags |= RTF6_REJECT;
        res.fib6_type = RTN6_BLACKHOLE;
      }
      break;
    }
    // Every path that found nothing climbs; at the root the null entry goes out with a reference,
    // as the caller will release the result.
    fn = fib6_backtrack_node(fn, &fl6->saddr);
    if (!fn) {
      rcu_read_unlock();
      dst_hold(&s->ip6_null_entry->dst);
      return s->ip6_null_entry;
    }
  }
  // A reject result is copied as it stands: no path choice, no exception.
  struct rt6_entry *rt = nullptr;
  if (!(res.fib6_flags & RTF6_REJECT)) {
    fib6_choose_path(net, &res, fl6, fl6->oif, fl6->oif != 0, skb, flags);
    rt = rt6_exception_lookup(&res, &fl6->daddr, &fl6->saddr);
  }
  if (rt && dst_hold_safe(&rt->dst)) {
    // A use keeps an exception without expiry time from aging out.
    WRITE_ONCE(rt->dst.last_used, jiffies);
    rcu_read_unlock();
    return rt;
  }
  // Reached without an exception, or with one that was already being freed when its reference was
  // asked for.
  rt = ip6_route_create_copy(&res);
  rcu_read_unlock();
  return rt;
}

} // namespace

// The result normally carries no reference of its own; a caller that keeps it goes through
// ip6_route_output_flags.
struct route_dst *ip6_route_output_flags_noref(struct net_namespace *net, const struct sock *sk,
                                               struct flowi6 *fl6, int flags) {
  if (ipv6_addr_type(&fl6->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) {
    // An L3 master's driver may answer for scoped destinations of its domain.
    rcu_read_lock();
    struct route_dst *dst = l3mdev_link_scope_lookup(net, fl6);
    rcu_read_unlock();
    if (dst) return dst;
  }
  fl6->iif = 1;
  flags |= RT6_LOOKUP_F_DST_NOREF;
  bool any_src = ipv6_addr_any(&fl6->saddr);
  // A bound socket, a scoped destination, or an output interface without a source address ties the
  // result to the interface.
  if ((sk && sk->common.bound_ifindex) || needs_strict(&fl6->daddr) || (fl6->oif && any_src))
    flags |= RT6_LOOKUP_F_IFACE;
  // Source preferences matter when the source is still to be chosen; the three bits move to bits 3
  // to 5 of the flags, so preference 2 becomes 16.
  if (!any_src)
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  else if (sk && sk_fullsock(sk) && sk->common.family == AF_INET6 && inet6_sk(sk))
    flags |= (inet6_sk(sk)->src_prefs & 7) << 3;  // the socket's source preferences
  return fib6_policy_route_lookup(net, fl6, nullptr, flags, pol_route_by_oif);
}

struct route_dst *ip6_route_output_flags(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
                                         int flags) {
  struct route_dst *dst = ip6_route_output_flags_noref(net, sk, fl6, flags);
  struct rt6_entry *rt = rt6_of(dst);
  // An uncached route was returned with a reference already; a second one would never be dropped.
  if (rt6_on_uncached_list(rt)) return dst;
  if (!dst_hold_safe(dst)) {
    dst = &ipv6_net(net)->ip6_null_entry->dst;
    dst_hold(dst);
  }
  return dst;
}

struct route_dst *ip6_route_input_lookup(struct net_namespace *net, struct net_device *dev, struct flowi6 *fl6,
                                         const struct skbuff *skb, int flags) {
  // Devices of type 779 are exempt from the interface restriction.
  if (needs_strict(&fl6->daddr) && dev->type != 779) flags |= RT6_LOOKUP_F_IFACE;
  return fib6_policy_route_lookup(net, fl6, skb, flags, pol_route_by_iif);
}

struct route_dst *ip6_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct skbuff *skb,
                                   int flags) {
  return fib6_policy_route_lookup(net, fl6, skb, flags, pol_route_simple);
}

// The caller owns a reference to the route returned. A lookup that ends in an error route is
// released here and reported as null.
struct rt6_entry *rt6_lookup(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
                             int oif, const struct skbuff *skb, int strict) {
  struct flowi6 fl6 = {};
  fl6.oif = oif;
  fl6.daddr = *daddr;
  int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
  if (saddr) {
    fl6.saddr = *saddr;
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  }
  struct route_dst *dst = ip6_route_lookup(net, &fl6, skb, flags);
  if (dst->error == 0) return rt6_of(dst);
  dst_release(dst);
  return nullptr;
}

void ip6_route_receive(struct skbuff *skb) {
  const u8 *iph = skb_network_header(skb);
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  struct flowi6 fl6 = {};
  fl6.iif = dev->ifindex;
  // The IPv6 header keeps the source at byte 8 and the destination at byte 24.
  memcpy(&fl6.daddr, iph + 24, 16);
  memcpy(&fl6.saddr, iph + 8, 16);
  __be32 first;
  memcpy(&first, iph, 4);
  // Bytes 60 01 23 45 become 00 01 23 45: the traffic class and flow label stay.
  fl6.flowlabel = first & __builtin_bswap32(0x0fffffff);  // without the version
  fl6.mark = skb->mark;
  fl6.proto = iph[6];
  // A packet a flow-based tunnel received is routed by its tunnel key too.
  if (struct metadata_dst *md = skb_metadata_dst(skb))
    if (md->type == METADATA_IP_TUNNEL && !(md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
      fl6.tun_id = md->u.tun_info.key.tun_id;
  // Rules that select by protocol or port see the packet's.
  if (READ_ONCE(ipv6_net(net)->fib6_rules_require_fldissect)) {
    struct flow_key_set keys;
    dissect_ipv6(net, skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
    // The dissector's protocol replaces the header's next-header byte, which may name an extension
    // header instead of the transport.
    fl6.proto = keys.basic.ip_proto;
    // Destination port in the low half, source port in the high half, the layout the get request
    // in the netlink code builds too.
    fl6.ports = (u32)(u16)keys.ports.dst | (u32)(u16)keys.ports.src << 16;
  }
  // An ICMPv6 packet is hashed now, so that errors follow the flow they quote.
  if (fl6.proto == 58) fl6.mp_hash = rt6_multipath_flow_hash(net, &fl6, skb, nullptr);
  skb_dst_drop(skb);
  struct route_dst *dst =
      ip6_route_input_lookup(net, dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR | RT6_LOOKUP_F_DST_NOREF);
  // The packet borrows the route without a reference, matching the flag given to the lookup; it
  // must not outlive the caller's RCU section without taking one.
  skb_dst_set_noref(skb, dst);
}
