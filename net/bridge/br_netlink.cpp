// The "bridge" link kind: bridges made, changed and reported over routing
// netlink with their options and their ports' settings; the bridge's
// family-7 link operations (port state and settings, VLAN lists in the
// address-family data), the family-7 link notifications, and the
// per-VLAN extended statistics.
#include "br_netlink.h"
#include "nolvo/if_vlan.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Bridge attributes.
enum : int {
  // These numbers go over the wire, so a new attribute belongs at the end: one put in the middle
  // would renumber those after it. Several loops also rely on neighbours being consecutive, such
  // as the four timers from IFLA_BR_HELLO_TIMER (16) to IFLA_BR_GC_TIMER (19).
  IFLA_BR_FORWARD_DELAY = 1, IFLA_BR_HELLO_TIME, IFLA_BR_MAX_AGE, IFLA_BR_AGEING_TIME, IFLA_BR_STP_STATE,
  IFLA_BR_PRIORITY, IFLA_BR_VLAN_FILTERING, IFLA_BR_VLAN_PROTOCOL, IFLA_BR_GROUP_FWD_MASK, IFLA_BR_ROOT_ID,
  IFLA_BR_BRIDGE_ID, IFLA_BR_ROOT_PORT, IFLA_BR_ROOT_PATH_COST, IFLA_BR_TOPOLOGY_CHANGE,
  IFLA_BR_TOPOLOGY_CHANGE_DETECTED, IFLA_BR_HELLO_TIMER, IFLA_BR_TCN_TIMER, IFLA_BR_TOPOLOGY_CHANGE_TIMER,
  IFLA_BR_GC_TIMER, IFLA_BR_GROUP_ADDR, IFLA_BR_FDB_FLUSH, IFLA_BR_MCAST_ROUTER, IFLA_BR_MCAST_SNOOPING,
  IFLA_BR_MCAST_QUERY_USE_IFADDR, IFLA_BR_MCAST_QUERIER, IFLA_BR_MCAST_HASH_ELASTICITY, IFLA_BR_MCAST_HASH_MAX,
  IFLA_BR_MCAST_LAST_MEMBER_CNT, IFLA_BR_MCAST_STARTUP_QUERY_CNT, IFLA_BR_MCAST_LAST_MEMBER_INTVL,
  IFLA_BR_MCAST_MEMBERSHIP_INTVL, IFLA_BR_MCAST_QUERIER_INTVL, IFLA_BR_MCAST_QUERY_INTVL,
  IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, IFLA_BR_MCAST_STARTUP_QUERY_INTVL, IFLA_BR_NF_CALL_IPTABLES,
  IFLA_BR_NF_CALL_IP6TABLES, IFLA_BR_NF_CALL_ARPTABLES, IFLA_BR_VLAN_DEFAULT_PVID, IFLA_BR_PAD,
  IFLA_BR_VLAN_STATS_ENABLED, IFLA_BR_MCAST_STATS_ENABLED, IFLA_BR_MCAST_IGMP_VERSION, IFLA_BR_MCAST_MLD_VERSION,
  IFLA_BR_VLAN_STATS_PER_PORT, IFLA_BR_MULTI_BOOLOPT,
  IFLA_BR_MAX = IFLA_BR_MULTI_BOOLOPT,
};
// Catches an attribute added or dropped by mistake, though not two that changed places.
static_assert(IFLA_BR_MAX == 46);

// Port attributes.
enum : int {
  // The same rule of fixed numbers holds here. br_port_fill counts up from
  // IFLA_BRPORT_MESSAGE_AGE_TIMER (21) to reach the forward-delay (22) and hold (23) timers.
  IFLA_BRPORT_STATE = 1, IFLA_BRPORT_PRIORITY, IFLA_BRPORT_COST, IFLA_BRPORT_MODE, IFLA_BRPORT_GUARD,
  IFLA_BRPORT_PROTECT, IFLA_BRPORT_FAST_LEAVE, IFLA_BRPORT_LEARNING, IFLA_BRPORT_UNICAST_FLOOD,
  IFLA_BRPORT_PROXYARP, IFLA_BRPORT_LEARNING_SYNC, IFLA_BRPORT_PROXYARP_WIFI, IFLA_BRPORT_ROOT_ID,
  IFLA_BRPORT_BRIDGE_ID, IFLA_BRPORT_DESIGNATED_PORT, IFLA_BRPORT_DESIGNATED_COST, IFLA_BRPORT_ID,
  IFLA_BRPORT_NO, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, IFLA_BRPORT_CONFIG_PENDING, IFLA_BRPORT_MESSAGE_AGE_TIMER,
  IFLA_BRPORT_FORWARD_DELAY_TIMER, IFLA_BRPORT_HOLD_TIMER, IFLA_BRPORT_FLUSH, IFLA_BRPORT_MULTICAST_ROUTER,
  IFLA_BRPORT_PAD, IFLA_BRPORT_MCAST_FLOOD, IFLA_BRPORT_MCAST_TO_UCAST, IFLA_BRPORT_VLAN_TUNNEL,
  IFLA_BRPORT_BCAST_FLOOD, IFLA_BRPORT_GROUP_FWD_MASK, IFLA_BRPORT_NEIGH_SUPPRESS, IFLA_BRPORT_ISOLATED,
  IFLA_BRPORT_BACKUP_PORT, IFLA_BRPORT_MRP_RING_OPEN, IFLA_BRPORT_MRP_IN_OPEN, IFLA_BRPORT_BPDU_FILTER,
  IFLA_BRPORT_MAX = IFLA_BRPORT_BPDU_FILTER,
};
static_assert(IFLA_BRPORT_MAX == 37);

// Bridge option bits the attributes carry directly.
constexpr u32 BROPT_NF_CALL_IPTABLES = 1u << 2, BROPT_NF_CALL_IP6TABLES = 1u << 3,
              BROPT_NF_CALL_ARPTABLES = 1u << 4, BROPT_MCAST_ENABLED = 1u << 6, BROPT_MCAST_QUERIER = 1u << 7,
              BROPT_MCAST_QUERY_USE_IFADDR = 1u << 8, BROPT_MCAST_STATS_ENABLED = 1u << 9;
// Port flag bits that this code only reports, in br_port_fill; no attribute sets them here.
constexpr u32 BR_MRP_LOST_CONT = 0x40000, BR_MRP_LOST_IN_CONT = 0x80000;
constexpr unsigned int RTNLGRP_LINK = 1;

// A 64-bit attribute with the padding attribute that may go before it.
constexpr size_t total_64bit(int payload) { return (size_t)(nla_total_size(payload) + nla_total_size(0)); }

// Many on/off options in one record: optmask tells which bits the sender means, optval gives their
// values. Only bit 0 is acted on, for BROPT_NO_LL_LEARN. With optmask 1 and optval 0 the option is
// cleared; with optmask 0 nothing changes, whatever optval holds.
struct br_boolopt_multi {
  u32 optval;
  u32 optmask;
};
static_assert(sizeof(br_boolopt_multi) == 8, "netlink ABI record");

// Built at compile time and indexed by attribute number, hence the one extra slot for number 0.
// Attributes not named in the constructor, such as the flush and the ones that are only reported,
// keep a zeroed entry that sets no type for them.
struct br_policy_table {
  struct nla_policy p[IFLA_BR_MAX + 1];
  constexpr br_policy_table() : p{} {
    p[IFLA_BR_FORWARD_DELAY] = {.type = NLA_U32};
    p[IFLA_BR_HELLO_TIME] = {.type = NLA_U32};
    p[IFLA_BR_MAX_AGE] = {.type = NLA_U32};
    p[IFLA_BR_AGEING_TIME] = {.type = NLA_U32};
    p[IFLA_BR_STP_STATE] = {.type = NLA_U32};
    p[IFLA_BR_PRIORITY] = {.type = NLA_U16};
    p[IFLA_BR_VLAN_FILTERING] = {.type = NLA_U8};
    p[IFLA_BR_VLAN_PROTOCOL] = {.type = NLA_U16};
    p[IFLA_BR_GROUP_FWD_MASK] = {.type = NLA_U16};
    // For NLA_BINARY the len is an upper limit, so a shorter address still passes the parser. That
    // is why group_addr_set checks for exactly ETH_ALEN bytes again.
    p[IFLA_BR_GROUP_ADDR] = {.type = NLA_BINARY, .len = ETH_ALEN};
    p[IFLA_BR_MCAST_ROUTER] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_SNOOPING] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_QUERY_USE_IFADDR] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_QUERIER] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_HASH_ELASTICITY] = {.type = NLA_U32};
    p[IFLA_BR_MCAST_HASH_MAX] = {.type = NLA_U32};
    p[IFLA_BR_MCAST_LAST_MEMBER_CNT] = {.type = NLA_U32};
    p[IFLA_BR_MCAST_STARTUP_QUERY_CNT] = {.type = NLA_U32};
    // Covers the six interval attributes, which must stay consecutive in the enum.
    for (int i = IFLA_BR_MCAST_LAST_MEMBER_INTVL; i <= IFLA_BR_MCAST_STARTUP_QUERY_INTVL; i++)
      p[i] = {.type = NLA_U64};
    p[IFLA_BR_NF_CALL_IPTABLES] = {.type = NLA_U8};
    p[IFLA_BR_NF_CALL_IP6TABLES] = {.type = NLA_U8};
    p[IFLA_BR_NF_CALL_ARPTABLES] = {.type = NLA_U8};
    p[IFLA_BR_VLAN_DEFAULT_PVID] = {.type = NLA_U16};
    p[IFLA_BR_VLAN_STATS_ENABLED] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_STATS_ENABLED] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_IGMP_VERSION] = {.type = NLA_U8};
    p[IFLA_BR_MCAST_MLD_VERSION] = {.type = NLA_U8};
    p[IFLA_BR_VLAN_STATS_PER_PORT] = {.type = NLA_U8};
    // Exactly one record of values and mask.
    p[IFLA_BR_MULTI_BOOLOPT].type = NLA_BINARY;
    // With min and max equal, a shorter or longer payload fails in the parser. br_link_change
    // depends on this when it copies sizeof(br_boolopt_multi) bytes without a length check of its
    // own.
    p[IFLA_BR_MULTI_BOOLOPT].validation = NLA_VALIDATE_RANGE;
    p[IFLA_BR_MULTI_BOOLOPT].min = sizeof(br_boolopt_multi);
    p[IFLA_BR_MULTI_BOOLOPT].max = sizeof(br_boolopt_multi);
  }
};
constexpr br_policy_table br_policy;

// Port attributes with a one-byte payload, used to fill the policy below. Most are on/off flags,
// but IFLA_BRPORT_MULTICAST_ROUTER carries a mode value. An attribute that br_port_apply reads
// with nla_get_u8 needs an entry here or its own line in the policy, so that its length is checked
// first.
constexpr int port_u8_attrs[] = {IFLA_BRPORT_MODE, IFLA_BRPORT_GUARD, IFLA_BRPORT_PROTECT,
                                 IFLA_BRPORT_FAST_LEAVE, IFLA_BRPORT_LEARNING, IFLA_BRPORT_UNICAST_FLOOD,
                                 IFLA_BRPORT_PROXYARP, IFLA_BRPORT_PROXYARP_WIFI, IFLA_BRPORT_MULTICAST_ROUTER,
                                 IFLA_BRPORT_MCAST_FLOOD, IFLA_BRPORT_MCAST_TO_UCAST, IFLA_BRPORT_VLAN_TUNNEL,
                                 IFLA_BRPORT_BCAST_FLOOD, IFLA_BRPORT_NEIGH_SUPPRESS, IFLA_BRPORT_ISOLATED,
                                 IFLA_BRPORT_BPDU_FILTER};

// Serves two parsers: the link kind's port data through br_link_kind, and the nested
// BR_IFLA_PROTINFO attribute in br_link_set_family7. Both end in br_port_apply, so a setting added
// there needs its type given here once.
struct br_port_policy_table {
  struct nla_policy p[IFLA_BRPORT_MAX + 1];
  constexpr br_port_policy_table() : p{} {
    p[IFLA_BRPORT_STATE] = {.type = NLA_U8};
    p[IFLA_BRPORT_PRIORITY] = {.type = NLA_U16};
    p[IFLA_BRPORT_COST] = {.type = NLA_U32};
    for (int a : port_u8_attrs) p[a] = {.type = NLA_U8};
    p[IFLA_BRPORT_GROUP_FWD_MASK] = {.type = NLA_U16};
    p[IFLA_BRPORT_BACKUP_PORT] = {.type = NLA_U32};
  }
};
constexpr br_port_policy_table br_port_policy;

// ---- bridge attributes ---------------------------------------------------------------------------------------

int br_link_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_extended_ack *) {
  // Here tb holds the generic link attributes and data the bridge's own. br_link_new passes the
  // address on without looking at it again, so its length and validity are settled here.
  if (tb[BR_IFLA_ADDRESS]) {
    if (nla_len(tb[BR_IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
    if (!is_valid_ether_addr((const u8 *)nla_data(tb[BR_IFLA_ADDRESS]))) return -EADDRNOTAVAIL;
  }
  // A request without bridge options is fine; there is nothing more to check.
  if (!data) return 0;
  if (data[IFLA_BR_VLAN_PROTOCOL]) {
    // The attribute is in network byte order, so it is read without a swap and compared with
    // constants brought into the same order. br_link_change does convert it to host order, for
    // vlan_set_protocol.
    __be16 proto = (__be16)nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]);
    if (proto != eth_proto(ETH_P_8021Q) && proto != eth_proto(ETH_P_8021AD)) return -EPROTONOSUPPORT;
  }
  // Refuses BR_VLAN_N_VID - 1 and above. Zero passes here and is handed on to
  // vlan_set_default_pvid by br_link_change.
  if (data[IFLA_BR_VLAN_DEFAULT_PVID] && nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]) >= BR_VLAN_N_VID - 1)
    return -EINVAL;
  return 0;
}

} // namespace

// A group address must be link-local, 01:80:C2:00:00:0X, and not one of
// the pause, slow-protocol and port-authentication groups (X = 1, 2, 3).
int br_group_addr_set(struct br_bridge *br, const u8 *addr) {
  // Nothing is written until both checks have passed, so a refused address leaves the old one in
  // place. A last byte of 0 or of 4 to F gets through; 01:80:C2:00:00:02, for example, does not.
  if (!br_is_link_local(addr)) return -EINVAL;
  if (addr[5] == 1 || addr[5] == 2 || addr[5] == 3) return -EINVAL;
  // The six bytes are replaced under the bridge lock, so that code holding it can't see half of
  // the old address and half of the new one.
  spin_lock_bh(&br->lock);
  memcpy(br->group_addr, addr, ETH_ALEN);
  spin_unlock_bh(&br->lock);
  // Records that the address was set explicitly. The bit and the new address are both in place
  // before vlan_group_addr_update runs.
  br->options |= BROPT_GROUP_ADDR_SET;
  vlan_group_addr_update(br);
  return 0;
}

namespace {

// Checks the length first, because br_group_addr_set takes a bare pointer and reads ETH_ALEN bytes
// from it.
int group_addr_set(struct br_bridge *br, const struct nlattr *attr) {
  if (nla_len(attr) != ETH_ALEN) return -EINVAL;
  return br_group_addr_set(br, (const u8 *)nla_data(attr));
}

// Applies the options one by one in a fixed order, whatever their order in the message. The first
// setter that fails ends the request, and options applied before it stay applied. For a new bridge
// br_link_new handles that by deleting the device; for an existing one the caller gets the error
// with part of the request in effect.
int br_link_change(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                   struct netlink_extended_ack *) {
  struct br_bridge *br = br_of(dev);
  if (!data) return 0;
  int err;
  if (data[IFLA_BR_FORWARD_DELAY] && (err = br_stp_forward_delay_set(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY]))))
    return err;
  if (data[IFLA_BR_HELLO_TIME] && (err = br_stp_hello_time_set(br, nla_get_u32(data[IFLA_BR_HELLO_TIME]))))
    return err;
  if (data[IFLA_BR_MAX_AGE] && (err = br_stp_max_age_set(br, nla_get_u32(data[IFLA_BR_MAX_AGE])))) return err;
  if (data[IFLA_BR_AGEING_TIME] && (err = br_stp_ageing_time_set(br, nla_get_u32(data[IFLA_BR_AGEING_TIME]))))
    return err;
  // Any non-zero value turns the spanning tree on; the number itself is not passed on.
  if (data[IFLA_BR_STP_STATE] && (err = br_stp_set_mode(br, nla_get_u32(data[IFLA_BR_STP_STATE]) != 0)))
    return err;
  if (data[IFLA_BR_PRIORITY]) br_stp_bridge_priority_set(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
  if (data[IFLA_BR_VLAN_FILTERING] && (err = vlan_set_filtering(br, nla_get_u8(data[IFLA_BR_VLAN_FILTERING]))))
    return err;
  if (data[IFLA_BR_VLAN_PROTOCOL] &&
      (err = vlan_set_protocol(br, eth_proto_host(nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL])))))
    return err;
  if (data[IFLA_BR_VLAN_DEFAULT_PVID] &&
      (err = vlan_set_default_pvid(br, nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]))))
    return err;
  if (data[IFLA_BR_VLAN_STATS_ENABLED] && (err = vlan_set_stats(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_ENABLED]))))
    return err;
  if (data[IFLA_BR_VLAN_STATS_PER_PORT] &&
      (err = vlan_set_stats_per_port(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_PER_PORT]))))
    return err;
  if (data[IFLA_BR_GROUP_FWD_MASK]) {
    u16 mask = nla_get_u16(data[IFLA_BR_GROUP_FWD_MASK]);
    // Bits 0, 1 and 2 can't be set, and one of them spoils the whole mask: 0x4000 is stored, while
    // 0x4001 returns -EINVAL and leaves the old mask alone.
    if (mask & 0x7) return -EINVAL;
    br->group_fwd_mask = mask;
  }
  if (data[IFLA_BR_GROUP_ADDR] && (err = group_addr_set(br, data[IFLA_BR_GROUP_ADDR]))) return err;
  // Presence alone triggers the flush; the payload is not read.
  if (data[IFLA_BR_FDB_FLUSH]) br_fdb_flush_dynamic(br);
  if (data[IFLA_BR_MCAST_ROUTER] && (err = mcast_set_bridge_router(br, nla_get_u8(data[IFLA_BR_MCAST_ROUTER]))))
    return err;
  if (data[IFLA_BR_MCAST_SNOOPING] && (err = mcast_set_snooping(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]))))
    return err;
  if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR])
    br_opt_set(br, BROPT_MCAST_QUERY_USE_IFADDR, nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR]) != 0);
  if (data[IFLA_BR_MCAST_QUERIER] && (err = mcast_set_querier(br, nla_get_u8(data[IFLA_BR_MCAST_QUERIER]))))
    return err;
  // Still accepted, so that older tools keep working, but the value is dropped. br_link_fill
  // reports the same fixed 16.
  if (data[IFLA_BR_MCAST_HASH_ELASTICITY])
    pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", dev->name, 16u);
  struct mcast_bridge *m = &br->mcast;
  if (data[IFLA_BR_MCAST_HASH_MAX]) m->hash_max = nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]);
  if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT]) m->last_member_count = nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]);
  if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT])
    m->startup_query_count = nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]);
  // Pairs each interval attribute with the field it sets. Values are stored as they arrive, with
  // no change of unit, and br_link_fill sends them back the same way, so a value read can be
  // written again unchanged.
  struct {
    int attr;
    unsigned long *field;
  } const intervals[] = {
      {IFLA_BR_MCAST_LAST_MEMBER_INTVL, &m->last_member_interval},
      {IFLA_BR_MCAST_MEMBERSHIP_INTVL, &m->membership_interval},
      {IFLA_BR_MCAST_QUERIER_INTVL, &m->querier_interval},
      {IFLA_BR_MCAST_QUERY_INTVL, &m->query_interval},
      {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, &m->query_response_interval},
      {IFLA_BR_MCAST_STARTUP_QUERY_INTVL, &m->startup_query_interval},
  };
  for (const auto &iv : intervals)
    if (data[iv.attr]) *iv.field = (unsigned long)nla_get_u64(data[iv.attr]);
  if (data[IFLA_BR_MCAST_STATS_ENABLED])
    br_opt_set(br, BROPT_MCAST_STATS_ENABLED, nla_get_u8(data[IFLA_BR_MCAST_STATS_ENABLED]) != 0);
  if (data[IFLA_BR_MCAST_IGMP_VERSION] &&
      (err = mcast_set_igmp_version(br, nla_get_u8(data[IFLA_BR_MCAST_IGMP_VERSION]))))
    return err;
  if (data[IFLA_BR_MCAST_MLD_VERSION] &&
      (err = mcast_set_mld_version(br, nla_get_u8(data[IFLA_BR_MCAST_MLD_VERSION]))))
    return err;
  // These attributes map straight to one option bit each and have no setter that could fail. Zero
  // clears the bit, anything else sets it, and an absent attribute leaves it as it is.
  static const struct {
    int attr;
    u32 bit;
  } nf_bits[] = {{IFLA_BR_NF_CALL_IPTABLES, BROPT_NF_CALL_IPTABLES},
                 {IFLA_BR_NF_CALL_IP6TABLES, BROPT_NF_CALL_IP6TABLES},
                 {IFLA_BR_NF_CALL_ARPTABLES, BROPT_NF_CALL_ARPTABLES}};
  for (const auto &nf : nf_bits)
    if (data[nf.attr]) br_opt_set(br, nf.bit, nla_get_u8(data[nf.attr]) != 0);
  if (data[IFLA_BR_MULTI_BOOLOPT]) {
    br_boolopt_multi bm;
    // Copied out rather than read in place, since a netlink payload is only promised 4-byte
    // alignment and the record is then an ordinary local value.
    memcpy(&bm, nla_data(data[IFLA_BR_MULTI_BOOLOPT]), sizeof(bm));
    if (bm.optmask & 1) br_opt_set(br, BROPT_NO_LL_LEARN, bm.optval & 1);
  }
  return 0;
}

int br_link_new(struct net_namespace *, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                struct netlink_extended_ack *extack) {
  // Registration comes first, so a failure here returns with nothing else to undo. The address and
  // the options are then applied to a registered device.
  int err = register_netdevice(dev);
  if (err) return err;
  struct br_bridge *br = br_of(dev);
  if (tb[BR_IFLA_ADDRESS]) {
    // The address is handed to the spanning-tree code under the bridge lock.
    spin_lock_bh(&br->lock);
    br_stp_new_bridge_address(br, (const u8 *)nla_data(tb[BR_IFLA_ADDRESS]));
    spin_unlock_bh(&br->lock);
  }
  err = br_link_change(dev, tb, data, extack);
  // A bridge that took only some of its options must not remain, so the device is deleted and the
  // caller sees the option's error.
  if (err) br_bridge_delete(dev, nullptr);
  return err;
}

// Everything br_link_fill writes: ten 64-bit values with their padding,
// ten u32, five u16, fifteen u8, the two identifiers, the group address and
// the boolean options.
size_t br_link_size(const struct net_device *) {
  // An upper bound used to size the message, so each attribute added to br_link_fill must be
  // counted here too. Attributes are padded to 4 bytes: a u8 takes 4 + 1 rounded up to 8, the same
  // as a u32, and a 64-bit value takes 4 + 8 plus 4 for its possible padding attribute, 16 in all.
  return 10 * total_64bit(8) + 10 * nla_total_size(4) + 5 * nla_total_size(2) + 15 * nla_total_size(1) +
         2 * nla_total_size(sizeof(struct br_id)) + nla_total_size(ETH_ALEN) +
         nla_total_size(sizeof(br_boolopt_multi));
}

u64 ticks_left(const struct wheel_timer *t) { return br_timer_remaining(t); }

int br_link_fill(struct skbuff *skb, const struct net_device *dev) {
  struct br_bridge *br = br_of(dev);
  const struct mcast_bridge *m = &br->mcast;
  // The order must match the enum from IFLA_BR_HELLO_TIMER on, because the loop finds the
  // attribute by adding the index: entry 2 goes out as 16 + 2 = 18, IFLA_BR_TOPOLOGY_CHANGE_TIMER.
  u64 timers[] = {ticks_left(&br->hello_timer), ticks_left(&br->tcn_timer),
                  ticks_left(&br->topology_change_timer), ticks_left(&br->ageing_work.timer)};
  for (int i = 0; i < 4; i++)
    if (nla_put_u64_64bit(skb, IFLA_BR_HELLO_TIMER + i, timers[i], IFLA_BR_PAD)) return -EMSGSIZE;
  // The priority is kept as two bytes, high one first, and is joined by hand so the result doesn't
  // depend on the CPU's byte order. Bytes 0x80 and 0x00 give 0x8000, or 32768.
  u16 priority = (u16)((br->bridge_id.prio[0] << 8) | br->bridge_id.prio[1]);
  // An optmask of 1 tells the reader that bit 0 is the one bit reported, so a zero in optval means
  // off and not unknown.
  br_boolopt_multi bm = {.optval = (br->options & BROPT_NO_LL_LEARN) ? 1u : 0u, .optmask = 1};
  auto bit = [br](u32 b) -> u8 { return (br->options & b) ? 1 : 0; };
  // The chain stops at the first attribute that doesn't fit. The fields are read here without
  // taking the bridge lock, so the values are a report and not one consistent snapshot.
  if (nla_put_u32(skb, IFLA_BR_FORWARD_DELAY, (u32)br->forward_delay) ||
      nla_put_u32(skb, IFLA_BR_HELLO_TIME, (u32)br->hello_time) ||
      nla_put_u32(skb, IFLA_BR_MAX_AGE, (u32)br->max_age) ||
      nla_put_u32(skb, IFLA_BR_AGEING_TIME, (u32)br->ageing_time) ||
      nla_put_u32(skb, IFLA_BR_STP_STATE, br->stp_enabled) || nla_put_u16(skb, IFLA_BR_PRIORITY, priority) ||
      nla_put_u8(skb, IFLA_BR_VLAN_FILTERING, bit(BROPT_VLAN_ENABLED)) ||
      nla_put_u16(skb, IFLA_BR_GROUP_FWD_MASK, br->group_fwd_mask) ||
      nla_put(skb, IFLA_BR_BRIDGE_ID, sizeof(br->bridge_id), &br->bridge_id) ||
      nla_put(skb, IFLA_BR_ROOT_ID, sizeof(br->designated_root), &br->designated_root) ||
      nla_put_u16(skb, IFLA_BR_ROOT_PORT, br->root_port) ||
      nla_put_u32(skb, IFLA_BR_ROOT_PATH_COST, br->root_path_cost) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE, br->topology_change) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
      nla_put(skb, IFLA_BR_GROUP_ADDR, ETH_ALEN, br->group_addr) ||
      nla_put(skb, IFLA_BR_MULTI_BOOLOPT, sizeof(bm), &bm) ||
      nla_put_u16(skb, IFLA_BR_VLAN_PROTOCOL, (u16)br->vlan_proto) ||
      nla_put_u16(skb, IFLA_BR_VLAN_DEFAULT_PVID, br->default_pvid) ||
      nla_put_u8(skb, IFLA_BR_VLAN_STATS_ENABLED, bit(BROPT_VLAN_STATS_ENABLED)) ||
      nla_put_u8(skb, IFLA_BR_VLAN_STATS_PER_PORT, bit(BROPT_VLAN_STATS_PER_PORT)) ||
      nla_put_u8(skb, IFLA_BR_MCAST_ROUTER, m->router_mode) ||
      nla_put_u8(skb, IFLA_BR_MCAST_SNOOPING, bit(BROPT_MCAST_ENABLED)) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERY_USE_IFADDR, bit(BROPT_MCAST_QUERY_USE_IFADDR)) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERIER, bit(BROPT_MCAST_QUERIER)) ||
      nla_put_u8(skb, IFLA_BR_MCAST_STATS_ENABLED, bit(BROPT_MCAST_STATS_ENABLED)) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_ELASTICITY, 16) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_MAX, m->hash_max) ||
      nla_put_u32(skb, IFLA_BR_MCAST_LAST_MEMBER_CNT, m->last_member_count) ||
      nla_put_u32(skb, IFLA_BR_MCAST_STARTUP_QUERY_CNT, m->startup_query_count) ||
      nla_put_u8(skb, IFLA_BR_MCAST_IGMP_VERSION, m->igmp_version) ||
      nla_put_u8(skb, IFLA_BR_MCAST_MLD_VERSION, m->mld_version))
    return -EMSGSIZE;
  // Same order as the enum from IFLA_BR_MCAST_LAST_MEMBER_INTVL on; swapping two entries would
  // report them under each other's attribute.
  const unsigned long intervals[] = {m->last_member_interval, m->membership_interval, m->querier_interval,
                                     m->query_interval, m->query_response_interval, m->startup_query_interval};
  for (int i = 0; i < 6; i++)
    if (nla_put_u64_64bit(skb, IFLA_BR_MCAST_LAST_MEMBER_INTVL + i, intervals[i], IFLA_BR_PAD)) return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_BR_NF_CALL_IPTABLES, bit(BROPT_NF_CALL_IPTABLES)) ||
      nla_put_u8(skb, IFLA_BR_NF_CALL_IP6TABLES, bit(BROPT_NF_CALL_IP6TABLES)) ||
      nla_put_u8(skb, IFLA_BR_NF_CALL_ARPTABLES, bit(BROPT_NF_CALL_ARPTABLES)))
    return -EMSGSIZE;
  return 0;
}

// ---- port attributes -----------------------------------------------------------------------------------------

// The port flags set by u8 attributes, in the order they are applied.
struct port_flag_attr {
  // Attribute and flag bit travel as a pair, so the loops in br_port_apply need no code per flag.
  int attr;
  u32 flag;
};
// Holds the flags changed under the bridge lock. Neighbour suppression and isolation are missing
// on purpose: br_port_apply has them in a second table that it runs after the lock is released.
constexpr port_flag_attr port_flag_attrs[] = {
    {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},          {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
    {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE}, {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
    {IFLA_BRPORT_LEARNING, BR_LEARNING},          {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},
    {IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD},    {IFLA_BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
    {IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},    {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
    {IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI}, {IFLA_BRPORT_BPDU_FILTER, BR_BPDU_FILTER},
    {IFLA_BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL},
};

} // namespace

// Applies parsed port attributes; the routing-netlink lock is held.  The
// flags, cost, priority and state change under the bridge lock; the rest
// may sleep and runs after it.
int br_port_apply(struct br_port *p, struct nlattr *tb[]) {
  struct br_bridge *br = p->br;
  // Kept from before the first change, since both the tunnel check and the final comparison need
  // to know what the flags were.
  u32 old_flags = p->flags;
  int err = 0;
  spin_lock_bh(&br->lock);
  for (const auto &pf : port_flag_attrs) {
    // An absent attribute leaves its flag alone, so a request can change one flag without
    // restating the others.
    if (!tb[pf.attr]) continue;
    if (nla_get_u8(tb[pf.attr]))
      p->flags |= pf.flag;
    else
      p->flags &= ~pf.flag;
  }
  // A failure is held in err instead of returned, because returning here would leave the bridge
  // lock held. Once one step has failed, the later ones are skipped.
  if (tb[IFLA_BRPORT_COST]) err = br_stp_port_cost_set(p, nla_get_u32(tb[IFLA_BRPORT_COST]));
  if (!err && tb[IFLA_BRPORT_PRIORITY]) err = br_stp_port_priority_set(p, nla_get_u16(tb[IFLA_BRPORT_PRIORITY]));
  if (!err && tb[IFLA_BRPORT_STATE]) err = br_port_state_set_user(p, nla_get_u8(tb[IFLA_BRPORT_STATE]));
  spin_unlock_bh(&br->lock);
  // A port leaving tunnel mode drops its mappings.
  if ((old_flags & BR_VLAN_TUNNEL) && !(p->flags & BR_VLAN_TUNNEL)) vlan_tunnel_flush(p);
  if (err) return err;
  // Presence alone requests the flush, as with the bridge's own flush attribute.
  if (tb[IFLA_BRPORT_FLUSH]) br_fdb_remove_by_port(br, p, 0, false);
  if (tb[IFLA_BRPORT_MULTICAST_ROUTER] &&
      (err = mcast_set_port_router(p, nla_get_u8(tb[IFLA_BRPORT_MULTICAST_ROUTER]))))
    return err;
  if (tb[IFLA_BRPORT_GROUP_FWD_MASK]) {
    u16 mask = nla_get_u16(tb[IFLA_BRPORT_GROUP_FWD_MASK]);
    // Only bit 1 is refused for a port, a looser rule than the bridge's 0x7: a mask of 0x5 is
    // stored here but would be rejected by br_link_change.
    if (mask & 0x2) return -EINVAL;
    p->group_fwd_mask = mask;
  }
  // Handled like the first table, but outside the bridge lock.
  static const port_flag_attr late[] = {{IFLA_BRPORT_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS},
                                        {IFLA_BRPORT_ISOLATED, BR_ISOLATED}};
  for (const auto &pf : late) {
    if (!tb[pf.attr]) continue;
    if (nla_get_u8(tb[pf.attr]))
      p->flags |= pf.flag;
    else
      p->flags &= ~pf.flag;
  }
  if (tb[IFLA_BRPORT_BACKUP_PORT]) {
    // Index 0 is not looked up: backup stays null and br_port_set_backup gets no device. Any other
    // index must exist in the port's own network namespace, or the request ends with -ENOENT.
    u32 ifindex = nla_get_u32(tb[IFLA_BRPORT_BACKUP_PORT]);
    struct net_device *backup = nullptr;
    if (ifindex) {
      backup = __dev_get_by_index(dev_net(p->dev), (int)ifindex);
      if (!backup) return -ENOENT;
    }
    if ((err = br_port_set_backup(p, backup))) return err;
  }
  // The exclusive or leaves just the bits that differ. With old flags 0110 and new flags 0011 the
  // result is 0101: one flag dropped, one gained, and the unchanged one absent. Flags from both
  // tables are included.
  br_port_flags_changed(p, old_flags ^ p->flags);
  return 0;
}

namespace {

int br_link_port_change(struct net_device *, struct net_device *port_dev, struct nlattr *[], struct nlattr *data[],
                        struct netlink_extended_ack *) {
  struct br_port *p = br_port_of(port_dev);
  // Two cases in one line: a device that is not a bridge port is an error, while a port with no
  // data is a request with nothing to do.
  if (!p || !data) return p ? 0 : -EINVAL;
  return br_port_apply(p, data);
}

// Everything br_port_fill writes: twenty-one u8, six u16, two u32, the two
// identifiers and three 64-bit timers with their padding.
size_t br_port_size(const struct net_device *, const struct net_device *) {
  // Like br_link_size, this must grow with its fill function. The backup port is counted although
  // br_port_fill leaves it out when there is none, so the result is an upper bound. info_size uses
  // it as well for the family-7 messages.
  return 21 * nla_total_size(1) + 6 * nla_total_size(2) + 2 * nla_total_size(4) +
         2 * nla_total_size(sizeof(struct br_id)) + 3 * total_64bit(8);
}

} // namespace

// Shared by the link kind's port data and by the BR_IFLA_PROTINFO nest of the family-7 messages,
// so an attribute added here appears in both. It writes into whatever nest the caller has opened
// and leaves the cleanup after -EMSGSIZE to the caller.
int br_port_fill(struct skbuff *skb, const struct br_port *p) {
  auto flag = [p](u32 f) -> u8 { return (p->flags & f) ? 1 : 0; };
  if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
      nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost) ||
      nla_put_u8(skb, IFLA_BRPORT_MODE, flag(BR_HAIRPIN_MODE)) ||
      nla_put_u8(skb, IFLA_BRPORT_GUARD, flag(BR_BPDU_GUARD)) ||
      nla_put_u8(skb, IFLA_BRPORT_PROTECT, flag(BR_ROOT_BLOCK)) ||
      nla_put_u8(skb, IFLA_BRPORT_FAST_LEAVE, flag(BR_MULTICAST_FAST_LEAVE)) ||
      nla_put_u8(skb, IFLA_BRPORT_MCAST_TO_UCAST, flag(BR_MULTICAST_TO_UNICAST)) ||
      nla_put_u8(skb, IFLA_BRPORT_LEARNING, flag(BR_LEARNING)) ||
      nla_put_u8(skb, IFLA_BRPORT_UNICAST_FLOOD, flag(BR_FLOOD)) ||
      nla_put_u8(skb, IFLA_BRPORT_MCAST_FLOOD, flag(BR_MCAST_FLOOD)) ||
      nla_put_u8(skb, IFLA_BRPORT_BCAST_FLOOD, flag(BR_BCAST_FLOOD)) ||
      nla_put_u8(skb, IFLA_BRPORT_PROXYARP, flag(BR_PROXYARP)) ||
      nla_put_u8(skb, IFLA_BRPORT_PROXYARP_WIFI, flag(BR_PROXYARP_WIFI)) ||
      nla_put(skb, IFLA_BRPORT_ROOT_ID, sizeof(p->designated_root), &p->designated_root) ||
      nla_put(skb, IFLA_BRPORT_BRIDGE_ID, sizeof(p->designated_bridge), &p->designated_bridge) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_PORT, p->designated_port) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_COST, (u16)p->designated_cost) ||
      nla_put_u16(skb, IFLA_BRPORT_ID, p->port_id) || nla_put_u16(skb, IFLA_BRPORT_NO, p->port_no) ||
      nla_put_u8(skb, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, p->change_ack) ||
      nla_put_u8(skb, IFLA_BRPORT_CONFIG_PENDING, p->config_pending) ||
      nla_put_u8(skb, IFLA_BRPORT_VLAN_TUNNEL, flag(BR_VLAN_TUNNEL)) ||
      nla_put_u16(skb, IFLA_BRPORT_GROUP_FWD_MASK, p->group_fwd_mask) ||
      nla_put_u8(skb, IFLA_BRPORT_NEIGH_SUPPRESS, flag(BR_NEIGH_SUPPRESS)) ||
      nla_put_u8(skb, IFLA_BRPORT_MRP_RING_OPEN, flag(BR_MRP_LOST_CONT)) ||
      nla_put_u8(skb, IFLA_BRPORT_MRP_IN_OPEN, flag(BR_MRP_LOST_IN_CONT)) ||
      nla_put_u8(skb, IFLA_BRPORT_ISOLATED, flag(BR_ISOLATED)) ||
      nla_put_u8(skb, IFLA_BRPORT_BPDU_FILTER, flag(BR_BPDU_FILTER)))
    return -EMSGSIZE;
  // Again in enum order, as the attribute number is the first timer's plus the index.
  const struct wheel_timer *timers[] = {&p->message_age_timer, &p->forward_delay_timer, &p->hold_timer};
  for (int i = 0; i < 3; i++)
    if (nla_put_u64_64bit(skb, IFLA_BRPORT_MESSAGE_AGE_TIMER + i, br_timer_remaining(timers[i]), IFLA_BRPORT_PAD))
      return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_BRPORT_MULTICAST_ROUTER, p->mcast.router_mode)) return -EMSGSIZE;
  // Loaded once into a local, so the pointer tested for null is the same one that is followed,
  // even if the backup is changed at the same time.
  struct br_port *backup = READ_ONCE(p->backup_port);
  if (backup && nla_put_u32(skb, IFLA_BRPORT_BACKUP_PORT, (u32)backup->dev->ifindex)) return -EMSGSIZE;
  return 0;
}

namespace {

int br_port_fill_info(struct skbuff *skb, const struct net_device *, const struct net_device *port_dev) {
  struct br_port *p = br_port_of(port_dev);
  // A device that is no longer or not yet a port adds nothing and is not an error.
  return p ? br_port_fill(skb, p) : 0;
}

// ---- VLAN lists of the address-family data --------------------------------------------------------------------

struct vlan_member_set *group_of(struct br_bridge *br, struct br_port *p) {
  // A port's own VLAN group if there is a port, otherwise the bridge's. The result can be null,
  // and callers check for that.
  return p ? p->vlan_group : br ? br->vlan_group : nullptr;
}

u16 listed_flags(const struct vlan_member_set *vg, const struct vlan_entry *v) {
  // Of the entry's own flags only the untagged one is shown. The PVID mark comes from the group,
  // which holds one pvid for all its entries, so at most one id is listed with it.
  u16 flags = v->flags & VLAN_INFO_UNTAGGED;
  if (vg->pvid == v->vid) flags |= VLAN_INFO_PVID;
  return flags;
}

int put_vlan_info(struct skbuff *skb, u16 vid, u16 flags) {
  bridge_vlan_info info = {.flags = flags, .vid = vid};
  return nla_put(skb, BR_AF_VLAN_INFO, sizeof(info), &info);
}

int put_vlan_range(struct skbuff *skb, u16 start, u16 end, u16 flags) {
  // A single id needs no range marks. Ids 10 to 12 become two entries, 10 with the begin flag and
  // 12 with the end flag, both carrying the shared flags; id 11 is implied. br_vlan_info_process
  // reads the same form.
  if (start == end) return put_vlan_info(skb, start, flags);
  if (put_vlan_info(skb, start, flags | VLAN_INFO_RANGE_BEGIN)) return -EMSGSIZE;
  return put_vlan_info(skb, end, flags | VLAN_INFO_RANGE_END);
}

} // namespace

// The usable VLANs of a group as entries; with compression, runs of
// consecutive ids with equal flags as begin/end pairs.
int br_vlan_list_fill(struct skbuff *skb, struct vlan_member_set *vg, bool compressed) {
  struct vlan_entry *v;
  // The open run is start to end, with start 0 meaning there is none. That works because
  // br_vlan_info_process refuses VLAN id 0.
  u16 start = 0, end = 0, flags = 0;
  list_for_each_entry(v, &vg->entries, list) {
    // Entries that aren't usable are left out, and since they don't close a run, only the gap in
    // ids they leave behind does.
    if (!br_vlan_usable(v)) continue;
    u16 f = listed_flags(vg, v);
    if (!compressed) {
      if (put_vlan_info(skb, v->vid, f)) return -EMSGSIZE;
      continue;
    }
    // The run grows only if the id follows directly and the flags are equal. With ids 1 to 4 all
    // untagged and 1 as the PVID, id 1 is sent alone and 2 to 4 as a pair, because the PVID flag
    // differs.
    if (start && v->vid == end + 1 && f == flags) {
      end = v->vid;
      continue;
    }
    if (start && put_vlan_range(skb, start, end, flags)) return -EMSGSIZE;
    start = end = v->vid;
    flags = f;
  }
  // The last run has no later entry to push it out, so it is written here. Without compression, or
  // with no usable VLAN, start is still 0.
  if (start && put_vlan_range(skb, start, end, flags)) return -EMSGSIZE;
  return 0;
}

namespace {

// ---- family-7 link messages -------------------------------------------------------------------------------------

int br_info_fill(struct skbuff *skb, struct br_port *p, u32 pid, u32 seq, int event, unsigned int nlflags,
                 u32 filter_mask, struct net_device *dev) {
  // Without a port, dev is the bridge device itself.
  struct br_bridge *br = p ? p->br : br_of(dev);
  struct nlmsg_header *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct ifinfo_header), (int)nlflags);
  if (!nlh) return -EMSGSIZE;
  struct ifinfo_header *hdr = (struct ifinfo_header *)nlmsg_data(nlh);
  hdr->family = PF_BRIDGE;
  hdr->pad = 0;
  hdr->type = dev->type;
  hdr->index = dev->ifindex;
  hdr->flags = dev_get_flags(dev);
  hdr->change = 0;
  // A device that isn't running is reported as down, whatever state it last stored.
  u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
  // For the bridge itself the master index is its own. The address is left out for devices that
  // have none, and the link index when it would only repeat the device's own index.
  if (nla_put_string(skb, BR_IFLA_IFNAME, dev->name) || nla_put_u32(skb, BR_IFLA_MASTER, (u32)br->dev->ifindex) ||
      nla_put_u32(skb, BR_IFLA_MTU, dev->mtu) || nla_put_u8(skb, BR_IFLA_OPERSTATE, operstate) ||
      (dev->addr_len && nla_put(skb, BR_IFLA_ADDRESS, dev->addr_len, dev->address)) ||
      (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, BR_IFLA_LINK, (u32)dev_get_iflink(dev))))
    goto fail;
  // Port settings are sent only with a new-link event; a delete message needs just enough to name
  // the port. This nest carries the nested flag, which br_link_set_family7 checks to tell the full
  // form from the one-byte form.
  if (p && event == RTM_NEWLINK) {
    struct nlattr *nest = nla_nest_start(skb, BR_IFLA_PROTINFO);
    if (!nest || br_port_fill(skb, p) < 0) goto fail;
    nla_nest_end(skb, nest);
  }
  if (filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | RTEXT_FILTER_MRP)) {
    struct nlattr *af = nla_nest_start_noflag(skb, BR_IFLA_AF_SPEC);
    if (!af) goto fail;
    struct vlan_member_set *vg = group_of(br, p);
    if ((filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)) && vg && vg->usable_count) {
      // If both VLAN filter bits are set, the compressed form wins.
      if (br_vlan_list_fill(skb, vg, filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED)) goto fail;
      if (p && (p->flags & BR_VLAN_TUNNEL) && br_tunnel_list_fill(skb, vg)) goto fail;
    }
    nla_nest_end(skb, af);
  }
  nlmsg_end(skb, nlh);
  return 0;
// Takes back the whole partly written message, including any open nest, so messages already in the
// same buffer stay intact.
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

size_t br_vlan_list_size(struct vlan_member_set *vg, bool with_tunnels) {
  if (!vg) return 0;
  // Each usable VLAN at most one entry (a range takes two for two ids or more).
  size_t size = nla_total_size(0) + (size_t)vg->usable_count * nla_total_size(sizeof(bridge_vlan_info));
  if (with_tunnels) size += br_tunnel_list_size(vg);
  return size;
}

size_t info_size(struct br_bridge *br, struct br_port *p) {
  // Adds up what br_info_fill can write: the name, three u32 values (master, MTU and link), the
  // state byte, the address, and the port nest with its content. It is also charged for the bridge
  // itself, which has no port nest, so it is an upper bound there.
  return nlmsg_total_size(sizeof(struct ifinfo_header)) + nla_total_size(NETDEV_NAME_SIZE) + 3 * nla_total_size(4) +
         nla_total_size(1) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(0) + br_port_size(nullptr, nullptr) +
         br_vlan_list_size(group_of(br, p), p && (p->flags & BR_VLAN_TUNNEL));
}

int br_link_get_family7(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
                        int nlflags) {
  struct br_port *p = br_port_of(dev);
  // Returning 0 without writing lets a dump pass over devices that have nothing to report. A port
  // is always reported, but the bridge itself only if the filter asks for its address-family data.
  if (!p && !(dev->priv_flags & IFF_EBRIDGE)) return 0;
  if (!p && !(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | RTEXT_FILTER_MRP))) return 0;
  return br_info_fill(skb, p, pid, seq, RTM_NEWLINK, (unsigned int)nlflags, filter_mask, dev);
}

// The address-family data of a set (19) or delete (17) request.
int af_spec_process(struct br_bridge *br, struct br_port *p, int cmd, struct nlattr *af, bool *changed,
                    struct netlink_extended_ack *extack) {
  // These two carry an open range from one attribute to the next, so they must outlive a single
  // pass of the loop. range_start points into the request itself and is valid only while that
  // message is being handled.
  struct bridge_vlan_info *range_start = nullptr;
  struct bridge_vlan_tunnel_record tunnel_start = {};
  struct nlattr *attr;
  int rem;
  nla_for_each_nested(attr, af, rem) {
    int err = 0;
    switch (nla_type(attr)) {
    case BR_AF_VLAN_TUNNEL_INFO: {
      // Tunnel mappings make sense only on a port in tunnel mode. In one request the flag can come
      // along with them, as br_link_set_family7 applies the port settings before this data.
      if (!p || !(p->flags & BR_VLAN_TUNNEL)) return -EINVAL;
      struct bridge_vlan_tunnel_record t;
      err = br_tunnel_info_parse(attr, &t);
      if (err) return err;
      err = br_tunnel_info_process(br, p, cmd, &tunnel_start, &t, changed);
      break;
    }
    case BR_AF_VLAN_INFO: {
      // The exact length is required before the payload is used as a record.
      if (nla_len(attr) != sizeof(bridge_vlan_info)) return -EINVAL;
      err = br_vlan_info_process(br, p, cmd, (struct bridge_vlan_info *)nla_data(attr), &range_start, changed,
                                 extack);
      break;
    }
    case BR_AF_MRP:
      return -EOPNOTSUPP;
    default:
      break;
    }
    // Stops at the first failing entry without undoing the earlier ones; changed tells the caller
    // whether some of them took effect.
    if (err) return err;
  }
  return 0;
}

int br_link_set_family7(struct net_device *dev, struct nlmsg_header *nlh, u16, struct netlink_extended_ack *extack) {
  // The header must be complete before the attributes behind it are located.
  if (nlmsg_len(nlh) < (int)sizeof(struct ifinfo_header)) return -EINVAL;
  struct nlattr *head = nlmsg_attrdata(nlh, sizeof(struct ifinfo_header));
  int len = nlmsg_attrlen(nlh, sizeof(struct ifinfo_header));
  struct nlattr *protinfo = nla_find(head, len, BR_IFLA_PROTINFO);
  struct nlattr *af = nla_find(head, len, BR_IFLA_AF_SPEC);
  if (!protinfo && !af) return 0;
  struct br_port *p = br_port_of(dev);
  struct br_bridge *br;
  if (p) {
    br = p->br;
  } else if (dev->priv_flags & IFF_EBRIDGE) {
    br = br_of(dev);
    // The bridge device has no port settings, so a request for it must bring address-family data.
    // If it brings port settings as well, they are ignored.
    if (!af) return -EINVAL;
  } else {
    return -EINVAL;
  }
  bool changed = false;
  int err = 0;
  if (p && protinfo) {
    // Two forms are accepted: a nest with the full set of port attributes, or a bare attribute
    // whose first byte is the new port state.
    if (protinfo->type & NLA_F_NESTED) {
      struct nlattr *tb[IFLA_BRPORT_MAX + 1] = {};
      // As the link kind's port data: attributes without a setting (the
      // flush, the one of no effect, the reported ones) are taken.
      err = nla_parse_nested_deprecated(tb, IFLA_BRPORT_MAX, protinfo, br_port_policy.p, nullptr);
      if (err) return err;
      err = br_port_apply(p, tb);
    } else {
      // An empty payload would make the read of the state byte run past the attribute.
      if (nla_len(protinfo) < 1) return -EINVAL;
      // br_port_state_set_user is called with the bridge lock held, here as in br_port_apply.
      spin_lock_bh(&br->lock);
      err = br_port_state_set_user(p, nla_get_u8(protinfo));
      spin_unlock_bh(&br->lock);
    }
    if (err) return err;
    changed = true;
  }
  if (af) err = af_spec_process(br, p, BR_RTM_SETLINK, af, &changed, extack);
  // Tested before looking at err: if the port settings took effect and a VLAN entry then failed,
  // listeners still need to learn about the part that was applied.
  if (changed) br_link_notify(RTM_NEWLINK, br, p);
  return err;
}

int br_link_del_family7(struct net_device *dev, struct nlmsg_header *nlh, u16) {
  if (nlmsg_len(nlh) < (int)sizeof(struct ifinfo_header)) return -EINVAL;
  struct nlattr *af = nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfo_header)),
                               nlmsg_attrlen(nlh, sizeof(struct ifinfo_header)), BR_IFLA_AF_SPEC);
  // Only address-family data can be deleted this way, so without it the request succeeds and does
  // nothing.
  if (!af) return 0;
  struct br_port *p = br_port_of(dev);
  if (!p && !(dev->priv_flags & IFF_EBRIDGE)) return -EINVAL;
  struct br_bridge *br = p ? p->br : br_of(dev);
  bool changed = false;
  int err = af_spec_process(br, p, BR_RTM_DELLINK, af, &changed, nullptr);
  // A new-link event even though this is a delete: the link still exists, and the message carries
  // its VLAN list as it is now.
  if (changed) br_link_notify(RTM_NEWLINK, br, p);
  return err;
}

// ---- extended statistics ----------------------------------------------------------------------------------------

enum : int { LINK_XSTATS_TYPE_BRIDGE = 2, LINK_XSTATS_TYPE_BRPORT = 3 };
enum : int { BRIDGE_XSTATS_VLAN = 1, BRIDGE_XSTATS_MCAST = 2, BRIDGE_XSTATS_PAD = 3, BRIDGE_XSTATS_STP = 4 };

// Copied to user space byte for byte, so order and sizes are fixed: four u64, two u16 and one u32
// make 32 + 4 + 4 = 40 bytes with no hidden padding.
struct bridge_vlan_xstats {
  u64 rx_bytes, rx_packets, tx_bytes, tx_packets;
  u16 vid;
  u16 flags;
  u32 pad2;
};
static_assert(sizeof(bridge_vlan_xstats) == 40, "netlink ABI record");
static_assert(sizeof(br_stp_stats) == 48, "netlink ABI record");

size_t br_link_xstats_size(const struct net_device *dev, int kind) {
  struct br_port *p = br_port_of(dev);
  struct vlan_member_set *vg;
  size_t base;
  if (kind == LINK_XSTATS_TYPE_BRIDGE && (dev->priv_flags & IFF_EBRIDGE)) {
    vg = br_of(dev)->vlan_group;
    base = 248;
  } else if (kind == LINK_XSTATS_TYPE_BRPORT && p) {
    vg = p->vlan_group;
    base = 300;
  } else {
    // The hook is asked about each kind for a device, so a kind that doesn't match has size 0,
    // just as br_link_xstats_fill writes nothing for it.
    return 0;
  }
  // Each VLAN record takes 44 bytes, a 4-byte attribute header and the 40-byte record, so three
  // usable VLANs add 132.
  return base + (vg ? (size_t)vg->usable_count * 44 : 0);
}

// Can be spread over several messages. prividx holds how many usable VLANs have already been sent;
// on -EMSGSIZE it is updated and the nest is closed rather than cancelled, so the records that
// fitted go out and the next call carries on from there. Success resets it to 0.
int br_link_xstats_fill(struct skbuff *skb, const struct net_device *dev, int *prividx, int kind) {
  struct br_port *p = nullptr;
  struct br_bridge *br;
  if (kind == LINK_XSTATS_TYPE_BRIDGE && (dev->priv_flags & IFF_EBRIDGE)) {
    br = br_of(dev);
  } else if (kind == LINK_XSTATS_TYPE_BRPORT && (p = br_port_of(dev))) {
    br = p->br;
  } else {
    return 0;
  }
  struct vlan_member_set *vg = group_of(br, p);
  struct nlattr *nest = nla_nest_start_noflag(skb, 1);
  if (!nest) return -EMSGSIZE;
  int idx = 0;
  if (vg) {
    struct vlan_entry *v;
    list_for_each_entry(v, &vg->entries, list) {
      if (!br_vlan_usable(v)) continue;
      // Counts only usable VLANs and skips those sent before. With prividx at 5, indexes 0 to 4
      // are passed over and the sixth usable VLAN is the first one written.
      if (idx++ < *prividx) continue;
      // Zeroed first so that pad2, which is never assigned, doesn't carry old stack content to
      // user space.
      bridge_vlan_xstats vx = {};
      struct vlan_counters c;
      vlan_counters_read(v, &c);
      vx.rx_bytes = c.rx_bytes;
      vx.rx_packets = c.rx_packets;
      vx.tx_bytes = c.tx_bytes;
      vx.tx_packets = c.tx_packets;
      vx.vid = v->vid;
      vx.flags = vg->pvid == v->vid ? VLAN_INFO_PVID : 0;
      if (nla_put(skb, BRIDGE_XSTATS_VLAN, sizeof(vx), &vx)) {
        *prividx = idx - 1;
        // idx was already advanced for the entry that didn't fit, hence the step back by one: if
        // index 3 fails, idx is 4 and 3 is stored, so the next call starts with that same entry.
        nla_nest_end(skb, nest);
        return -EMSGSIZE;
      }
    }
  }
  struct mcast_counters mc;
  mcast_stats_read(br, p, &mc);
  // By now idx equals the number of usable VLANs. If there is no room from here on, that number is
  // stored, and the next call skips all VLANs and comes straight back to these counters.
  if (nla_put_64bit(skb, BRIDGE_XSTATS_MCAST, sizeof(mc), &mc, BRIDGE_XSTATS_PAD)) goto full;
  if (p) {
    struct br_stp_stats s;
    // The counters are copied under the lock so they belong together; the message is written after
    // it is released.
    spin_lock_bh(&br->lock);
    s = p->stp_stats;
    spin_unlock_bh(&br->lock);
    if (nla_put_64bit(skb, BRIDGE_XSTATS_STP, sizeof(s), &s, BRIDGE_XSTATS_PAD)) goto full;
  }
  nla_nest_end(skb, nest);
  *prividx = 0;
  return 0;
full:
  *prividx = idx;
  nla_nest_end(skb, nest);
  return -EMSGSIZE;
}

size_t br_link_af_size(const struct net_device *dev, u32 filter_mask) {
  // VLAN lists are sent only when asked for, so without one of these filter bits no room is
  // reserved.
  if (!(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED))) return 0;
  struct br_port *p = br_port_of(dev);
  if (p) return br_vlan_list_size(p->vlan_group, p->flags & BR_VLAN_TUNNEL);
  if (dev->priv_flags & IFF_EBRIDGE) return br_vlan_list_size(br_of(dev)->vlan_group, false);
  return 0;
}


// Only the size hook is supplied, so that room for the VLAN lists is counted.
struct rtnl_af_kind br_af_kind = {
    .family = PF_BRIDGE,
    .get_link_af_size = br_link_af_size,
};

} // namespace

// Ties the functions above to routing netlink. Each maxtype must match its policy table, as it is
// also the highest index the handlers may use in the parsed array.
struct rtnl_link_kind br_link_kind = {
    .kind = "bridge",
    .priv_size = sizeof(struct br_bridge),
    .setup = br_device_setup,
    .maxtype = IFLA_BR_MAX,
    .policy = br_policy.p,
    .validate = br_link_validate,
    .newlink = br_link_new,
    .changelink = br_link_change,
    .dellink = br_bridge_delete,
    .get_size = br_link_size,
    .fill_info = br_link_fill,
    .port_maxtype = IFLA_BRPORT_MAX,
    .port_policy = br_port_policy.p,
    .port_changelink = br_link_port_change,
    .get_port_size = br_port_size,
    .fill_port_info = br_port_fill_info,
    .get_linkxstats_size = br_link_xstats_size,
    .fill_linkxstats = br_link_xstats_fill,
};

// ---- VLAN records --------------------------------------------------------------------------------------------------

namespace {

// Applies one VLAN id to a port or to the bridge itself. The result has two parts that don't
// exclude each other: the error for the caller, and through changed whether something was altered.
int vlan_info_apply(struct br_bridge *br, struct br_port *p, int cmd, const struct bridge_vlan_info *info,
                    bool *changed) {
  bool did = false;
  int err;
  if (cmd == BR_RTM_SETLINK) {
    if (p)
      err = vlan_port_add(p, info->vid, info->flags, &did);
    else
      err = vlan_bridge_add(br, info->vid, (u16)(info->flags | VLAN_INFO_BRENTRY), &did);
  } else if (p) {
    err = vlan_port_delete(p, info->vid);
    did = !err;
    // With the master flag the id is removed from the bridge as well, even if the port didn't have
    // it. In that case changed is true while err still holds the port's failure, so callers must
    // look at changed before giving up on an error.
    if (info->flags & VLAN_INFO_MASTER) {
      if (!vlan_bridge_delete(br, info->vid)) did = true;
    }
  } else {
    err = vlan_bridge_delete(br, info->vid);
    did = !err;
  }
  *changed = did;
  return err;
}

int vlan_notify_type(int cmd) { return cmd == BR_RTM_SETLINK ? 112 : 113; }

} // namespace

int br_vlan_info_process(struct br_bridge *br, struct br_port *p, int cmd, struct bridge_vlan_info *info,
                         struct bridge_vlan_info **range_start, bool *changed, struct netlink_extended_ack *extack) {
  // Ids run from 1 to BR_VLAN_N_VID - 2. The check applies to both ends of a range, which also
  // bounds the loop below.
  if (!info->vid || info->vid >= BR_VLAN_N_VID - 1) {
    nl_set_err_msg(extack, "bridge: Vlan id is invalid");
    return -EINVAL;
  }
  // A range begin is only remembered; nothing is applied until its end arrives. A PVID can't be
  // part of a range because a group has just one.
  if (info->flags & VLAN_INFO_RANGE_BEGIN) {
    if (info->flags & VLAN_INFO_PVID) {
      nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
      return -EINVAL;
    }
    if (*range_start) {
      nl_set_err_msg(extack, "bridge: Found a new vlan range start while processing one");
      return -EINVAL;
    }
    *range_start = info;
    return 0;
  }
  // With no range open, the entry stands for a single id and is announced as a range from that id
  // to itself.
  if (!*range_start) {
    bool did = false;
    int err = vlan_info_apply(br, p, cmd, info, &did);
    if (did) {
      *changed = true;
      vlan_notify(br, p, info->vid, info->vid, vlan_notify_type(cmd));
    }
    return err;
  }
  struct bridge_vlan_info *start = *range_start;
  if (info->flags & VLAN_INFO_PVID) {
    nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
    return -EINVAL;
  }
  // While a range is open, the next VLAN entry has to be its end. A plain entry in between is
  // refused, not applied on its own.
  if (!(info->flags & VLAN_INFO_RANGE_END)) {
    nl_set_err_msg(extack, "bridge: Vlan range end flag is missing");
    return -EINVAL;
  }
  if (info->vid <= start->vid) {
    nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
    return -EINVAL;
  }
  *range_start = nullptr;
  // The flags for every id come from the begin entry, without its range mark; the end entry
  // supplies only the last id.
  bridge_vlan_info one = {.flags = (u16)(start->flags & ~VLAN_INFO_RANGE_BEGIN), .vid = 0};
  // The stretch of changed ids not yet announced, with 0 in run_first meaning none. If 10, 11 and
  // 13 change but 12 was already as requested, 10 to 11 is announced when 13 comes up, and 13
  // after the loop.
  u16 run_first = 0, run_last = 0;
  int err = 0;
  for (u16 vid = start->vid; vid <= info->vid; vid++) {
    one.vid = vid;
    bool did = false;
    err = vlan_info_apply(br, p, cmd, &one, &did);
    if (did) {
      *changed = true;
      if (run_first && run_last + 1 == vid) {
        run_last = vid;
      } else {
        if (run_first) vlan_notify(br, p, run_first, run_last, vlan_notify_type(cmd));
        run_first = run_last = vid;
      }
    }
    // Checked after the change was recorded, so an id that failed but still altered something is
    // part of the announcement below.
    if (err) break;
  }
  // Announces the last stretch, also when the loop ended early on an error, so listeners hear
  // about the ids that were changed before it.
  if (run_first) vlan_notify(br, p, run_first, run_last, vlan_notify_type(cmd));
  return err;
}

// Also sent from the spanning-tree timers, under the bridge lock: nothing here sleeps.
void br_link_notify(int event, struct br_bridge *br, struct br_port *p) {
  // Either argument may be null, but not both: a port leads to its bridge, and a bridge alone
  // makes the message about the bridge device.
  if (!br && !p) return;
  if (!br) br = p->br;
  struct net_device *dev = p ? p->dev : br->dev;
  // The VLAN list is always sent in compressed form here, which keeps the message short.
  u32 filter = RTEXT_FILTER_BRVLAN_COMPRESSED;
  struct net_namespace *net = dev_net(dev);
  struct skbuff *skb = nlmsg_new(info_size(br, p), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    // Keeps the backup port that br_port_fill follows from being freed while the message is built.
    rcu_read_lock();
    err = br_info_fill(skb, p, 0, 0, event, 0, filter, dev);
    rcu_read_unlock();
    if (err >= 0) {
      // The message buffer now belongs to rtnl_notify and must not be freed here.
      rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  // Listeners get the error on their sockets, so they know that an event was lost and can ask for
  // the current state again.
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

// For callers that have only the port; a null port is ignored by br_link_notify.
void br_ifinfo_notify(int type, struct br_port *p) { br_link_notify(type, nullptr, p); }

int br_netlink_init(void) {
  // The steps that can fail come after this one, and the labels below undo the finished steps in
  // reverse: a failed VLAN setup takes back the link kind and then the address family, a failed
  // link kind only the address family.
  rtnl_af_register(&br_af_kind);
  int err = rtnl_link_register(&br_link_kind);
  if (err) goto no_link;
  err = br_vlan_rtnl_init();
  if (err) goto no_vlan;
  return 0;
no_vlan:
  rtnl_link_unregister(&br_link_kind);
no_link:
  rtnl_af_unregister(&br_af_kind);
  return err;
}

void br_netlink_fini(void) {
  // Exactly the reverse of br_netlink_init.
  br_vlan_rtnl_fini();
  rtnl_link_unregister(&br_link_kind);
  rtnl_af_unregister(&br_af_kind);
}

// The bridge device's family-7 link operations.
int br_setlink(struct net_device *dev, struct nlmsg_header *nlh, u16 flags, struct netlink_extended_ack *extack) {
  // The function behind it is local to this source, so this is its outside name, as with the two
  // below. The flags are passed along but not used there.
  return br_link_set_family7(dev, nlh, flags, extack);
}
int br_getlink(struct skbuff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags) {
  return br_link_get_family7(skb, pid, seq, dev, filter_mask, nlflags);
}
int br_dellink(struct net_device *dev, struct nlmsg_header *nlh, u16 flags) {
  return br_link_del_family7(dev, nlh, flags);
}
