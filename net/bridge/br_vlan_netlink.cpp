// The bridge's own VLAN messages in family 7: add/change (112) and delete
// (113) requests for a VLAN or a range with per-VLAN options (state,
// tunnel mapping), the dump (114) that writes consecutive VLANs as ranges
// and may carry counters, and the notices of every change (group 33).
#include "br_netlink.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int RTNLGRP_BRVLAN = 33;

// Attribute number 1 has two meanings: a nested VLAN entry in add and delete requests and in
// replies, and a u32 of flags in a dump request. Hence the separate policies for the two
// directions of use.
enum : int { BRIDGE_VLANDB_ENTRY = 1, BRIDGE_VLANDB_DUMP_FLAGS = 1, BRIDGE_VLANDB_MAX = 1 };
enum : int {
  VLANDB_ENTRY_INFO = 1, VLANDB_ENTRY_RANGE, VLANDB_ENTRY_STATE, VLANDB_ENTRY_TUNNEL, VLANDB_ENTRY_STATS,
  VLANDB_ENTRY_MAX = VLANDB_ENTRY_STATS,
};
enum : int { VLANDB_TUNNEL_ID = 1, VLANDB_TUNNEL_CMD, VLANDB_TUNNEL_MAX = VLANDB_TUNNEL_CMD };
enum : int {
  VLANDB_STATS_RX_BYTES = 1, VLANDB_STATS_RX_PACKETS, VLANDB_STATS_TX_BYTES, VLANDB_STATS_TX_PACKETS,
  VLANDB_STATS_PAD,
};
constexpr u32 VLANDB_DUMPF_STATS = 0x1;

// Fixed header in front of the attributes of each message here. An ifindex of 0 in a dump request
// selects all devices of the namespace.
struct br_vlan_msg {
  u8 family;
  u8 reserved1;
  u16 reserved2;
  u32 ifindex;
};
static_assert(sizeof(br_vlan_msg) == 8, "netlink ABI record");

// The table is indexed by attribute number, so it has one slot more than the highest attribute;
// `p{}` zeroes the slots that the constructor does not set.
struct top_policy_table {
  struct nla_policy p[BRIDGE_VLANDB_MAX + 1];
  constexpr top_policy_table() : p{} { p[BRIDGE_VLANDB_ENTRY] = {.type = NLA_NESTED}; }
};
constexpr top_policy_table top_policy;

struct dump_policy_table {
  struct nla_policy p[BRIDGE_VLANDB_MAX + 1];
  constexpr dump_policy_table() : p{} { p[BRIDGE_VLANDB_DUMP_FLAGS] = {.type = NLA_U32}; }
};
constexpr dump_policy_table dump_policy;

struct entry_policy_table {
  struct nla_policy p[VLANDB_ENTRY_MAX + 1];
  constexpr entry_policy_table() : p{} {
    // The policy demands at least a whole bridge_vlan_info; vlan_entry_process then also rejects
    // anything longer.
    p[VLANDB_ENTRY_INFO] = {.type = NLA_BINARY, .validation = NLA_VALIDATE_MIN, .len = sizeof(bridge_vlan_info)};
    p[VLANDB_ENTRY_INFO].min = sizeof(bridge_vlan_info);
    p[VLANDB_ENTRY_RANGE] = {.type = NLA_U16};
    p[VLANDB_ENTRY_STATE] = {.type = NLA_U8};
    p[VLANDB_ENTRY_TUNNEL] = {.type = NLA_NESTED};
    p[VLANDB_ENTRY_STATS] = {.type = NLA_NESTED};
  }
};
constexpr entry_policy_table entry_policy;

struct tunnel_policy_table {
  struct nla_policy p[VLANDB_TUNNEL_MAX + 1];
  constexpr tunnel_policy_table() : p{} {
    p[VLANDB_TUNNEL_ID] = {.type = NLA_U32};
    p[VLANDB_TUNNEL_CMD] = {.type = NLA_U32};
  }
};
constexpr tunnel_policy_table tunnel_policy;

struct vlan_member_set *group_of(struct br_bridge *br, struct br_port *p) {
  return p ? p->vlan_group : br->vlan_group;
}

// The bridge and port (or none) of a device; false for other devices.
bool bridge_of_dev(struct net_device *dev, struct br_bridge **br, struct br_port **p) {
  *p = br_port_of(dev);
  // The port test comes first, so a device that is a port is treated as one whatever its private
  // flags say. When the result is false the port pointer is null and the bridge pointer is left
  // unset.
  if (*p) {
    *br = (*p)->br;
    return true;
  }
  if (dev->priv_flags & IFF_EBRIDGE) {
    *br = br_of(dev);
    return true;
  }
  return false;
}

// `prev` is the VLAN directly before `v`, and the tunnel ids must rise in step with the VLAN ids.
// VLAN 10 with tunnel 1000 and VLAN 11 with tunnel 1001 match; two equal tunnel ids, or a tunnel
// on only one side, do not. A reader can then rebuild each mapping from the first id of the range.
bool options_equal(const struct vlan_entry *v, const struct vlan_entry *prev) {
  if (v->state != prev->state) return false;
  if (!v->tunnel_id && !prev->tunnel_id) return true;
  return v->tunnel_id && prev->tunnel_id && br_vlan_tunnel_num(v) == br_vlan_tunnel_num(prev) + 1;
}

// The order of the arguments matters: `v` has to follow `prev` by exactly one. Callers compare
// with the last member of the run, not the first, so a run grows one VLAN at a time.
bool range_joinable(const struct vlan_entry *v, const struct vlan_entry *prev) {
  return v->vid == prev->vid + 1 && v->flags == prev->flags && options_equal(v, prev);
}

} // namespace

bool vlan_options_equal(const struct vlan_entry *v, const struct vlan_entry *prev) { return options_equal(v, prev); }
bool vlan_range_joinable(const struct vlan_entry *v, const struct vlan_entry *prev) {
  return range_joinable(v, prev);
}

// Writes one nested entry for first..last, taking state and tunnel from `v`, the first VLAN of the
// range. A null `v` yields only the ids, as needed for deletions. A false return means the buffer
// was full and the partial nest was removed, so the message still ends cleanly at the previous
// entry.
bool vlan_fill_entry(struct skbuff *skb, u16 first, u16 last, const struct vlan_entry *v, u16 flags,
                     bool counters) {
  struct nlattr *nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY);
  if (!nest) return false;
  // Only the untagged and PVID bits leave the kernel; other bits in `flags` are internal to the
  // bridge or belong to requests.
  bridge_vlan_info info = {.flags = (u16)(flags & (VLAN_INFO_UNTAGGED | VLAN_INFO_PVID)), .vid = first};
  if (nla_put(skb, VLANDB_ENTRY_INFO, sizeof(info), &info)) goto cancel;
  // A single VLAN carries no range attribute, and neither does the PVID, which requests may not
  // place in a range either.
  if (!(flags & VLAN_INFO_PVID) && last > first && nla_put_u16(skb, VLANDB_ENTRY_RANGE, last)) goto cancel;
  if (v) {
    if (nla_put_u8(skb, VLANDB_ENTRY_STATE, v->state)) goto cancel;
    if (v->tunnel_id) {
      struct nlattr *t = nla_nest_start(skb, VLANDB_ENTRY_TUNNEL);
      if (!t || nla_put_u32(skb, VLANDB_TUNNEL_ID, br_vlan_tunnel_num(v))) goto cancel;
      nla_nest_end(skb, t);
    }
    // The counters are those of `v` alone, so a caller asking for them must pass single VLANs; the
    // dump does this by not joining ranges.
    if (counters) {
      struct vlan_counters c;
      vlan_counters_read(v, &c);
      struct nlattr *s = nla_nest_start(skb, VLANDB_ENTRY_STATS);
      if (!s || nla_put_u64_64bit(skb, VLANDB_STATS_RX_BYTES, c.rx_bytes, VLANDB_STATS_PAD) ||
          nla_put_u64_64bit(skb, VLANDB_STATS_RX_PACKETS, c.rx_packets, VLANDB_STATS_PAD) ||
          nla_put_u64_64bit(skb, VLANDB_STATS_TX_BYTES, c.tx_bytes, VLANDB_STATS_PAD) ||
          nla_put_u64_64bit(skb, VLANDB_STATS_TX_PACKETS, c.tx_packets, VLANDB_STATS_PAD))
        goto cancel;
      nla_nest_end(skb, s);
    }
  }
  nla_nest_end(skb, nest);
  return true;
cancel:
  // Trims the buffer back to where the entry began, including an unfinished tunnel or counter
  // nest.
  nla_nest_cancel(skb, nest);
  return false;
}

// Sends one notice for first..last to the VLAN group, under RTNL. For RTM_NEWVLAN the entry is
// looked up afresh, so the change must be in place before the call. For RTM_DELVLAN there is no
// lookup, which lets callers notify after the entry has gone.
void vlan_notify(struct br_bridge *br, struct br_port *p, u16 first, u16 last, int type) {
  ASSERT_RTNL();
  struct net_device *dev = p ? p->dev : br->dev;
  struct vlan_member_set *vg = group_of(br, p);
  struct net_namespace *net = dev_net(dev);
  const struct vlan_entry *v = nullptr;
  u16 flags = 0;
  if (type == RTM_NEWVLAN) {
    v = vg ? vlan_find(vg, first) : nullptr;
    // An add notice for a VLAN that is absent or not usable is dropped silently.
    if (!v || !br_vlan_usable(v)) return;
    flags = v->flags;
    // The group's `pvid` field decides which VLAN is the PVID, so the bit is merged in from there
    // for the message.
    if (vg->pvid == first) flags |= VLAN_INFO_PVID;
  }
  // Room for the header, the entry nest, the info, the range end, the state and the tunnel nest,
  // the most vlan_fill_entry writes without counters. After the message header and br_vlan_msg
  // this is 4 + 8 + 8 + 8 + 12 = 40 bytes. A new attribute in vlan_fill_entry must be added here
  // too, or notices fail with -EMSGSIZE.
  size_t size = nlmsg_total_size(sizeof(br_vlan_msg)) + nla_total_size(0) + nla_total_size(4) +
                nla_total_size(2) + nla_total_size(1) + nla_total_size(nla_total_size(4));
  struct skbuff *skb = nlmsg_new(size, GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto fail;
  {
    struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_vlan_msg), 0);
    err = -EMSGSIZE;
    if (!nlh) goto free;
    br_vlan_msg *bvm = (br_vlan_msg *)nlmsg_data(nlh);
    memset(bvm, 0, sizeof(*bvm));
    bvm->family = PF_BRIDGE;
    bvm->ifindex = (u32)dev->ifindex;
    if (!vlan_fill_entry(skb, first, last, v, flags, false)) goto free;
    nlmsg_end(skb, nlh);
  }
  rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
  return;
free:
  kfree_skb(skb);
fail:
  // Listeners of the group get a socket error in place of the notice, which tells them that they
  // missed a change and need to dump again.
  rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
}

namespace {

// ---- options ----------------------------------------------------------------------------------------------

int tunnel_option_apply(struct br_bridge *, struct br_port *p, struct vlan_entry *v, const bridge_vlan_info *info,
                        struct nlattr *attr, bool *changed, struct netlink_extended_ack *extack) {
  // Tunnel mappings exist only on ports that have the tunnel flag, so both refusals come before
  // the attributes are parsed.
  if (!p) {
    nl_set_err_msg(extack, "bridge: Can't modify tunnel mapping of non-port vlans");
    return -EINVAL;
  }
  if (!(p->flags & BR_VLAN_TUNNEL)) {
    nl_set_err_msg(extack, "bridge: Port doesn't have tunnel flag set");
    return -EINVAL;
  }
  struct nlattr *tb[VLANDB_TUNNEL_MAX + 1] = {};
  int err = nla_parse_nested(tb, VLANDB_TUNNEL_MAX, attr, tunnel_policy.p, extack);
  if (err) return err;
  if (!tb[VLANDB_TUNNEL_CMD]) {
    nl_set_err_msg_attr(extack, attr, "bridge: Missing tunnel command attribute");
    return -ENOENT;
  }
  u32 cmd = nla_get_u32(tb[VLANDB_TUNNEL_CMD]);
  switch (cmd) {
  case BR_RTM_SETLINK: {
    if (!tb[VLANDB_TUNNEL_ID]) {
      nl_set_err_msg_attr(extack, attr, "bridge: Missing tunnel id attribute");
      return -ENOENT;
    }
    // The request gives the tunnel id of the first VLAN and the others follow by offset: for VLANs
    // 10 to 12 with id 1000, VLAN 12 gets 1000 + (12 - 10) = 1002. options_equal relies on the
    // same numbering to join them again.
    u32 id = nla_get_u32(tb[VLANDB_TUNNEL_ID]) + (u32)(v->vid - info->vid);
    err = vlan_tunnel_add(p, v->vid, id);
    if (err) return err;
    *changed = true;
    return 0;
  }
  case BR_RTM_DELLINK:
    // A failed delete is not an error for the request; it only leaves the VLAN counted as
    // unchanged, so a range may include VLANs without a mapping.
    if (!vlan_tunnel_delete(p, v->vid)) *changed = true;
    return 0;
  default:
    nl_set_err_msg_attr(extack, attr, "bridge: Unsupported tunnel command");
    return -EINVAL;
  }
}

int one_vlan_options(struct br_bridge *br, struct br_port *p, struct vlan_member_set *vg, struct vlan_entry *v,
                     const bridge_vlan_info *info, struct nlattr *tb[], bool *changed,
                     struct netlink_extended_ack *extack) {
  *changed = false;
  if (tb[VLANDB_ENTRY_STATE]) {
    u8 state = nla_get_u8(tb[VLANDB_ENTRY_STATE]);
    if (state > BR_STATE_BLOCKING) {
      nl_set_err_msg_attr(extack, tb[VLANDB_ENTRY_STATE], "bridge: Invalid vlan state");
      return -EINVAL;
    }
    // Under kernel STP a state request is refused even if it would set the state the VLAN already
    // has.
    if (br->stp_enabled == BR_KERNEL_STP) {
      nl_set_err_msg(extack, "bridge: Can't modify vlan state when using kernel STP");
      return -EBUSY;
    }
    if (v->state != state) {
      // The group keeps a copy of the PVID's state, which must change together with the entry's
      // own. WRITE_ONCE is there because readers may look at both without RTNL.
      if (vg->pvid == v->vid) WRITE_ONCE(vg->pvid_state, state);
      WRITE_ONCE(v->state, state);
      *changed = true;
    }
  }
  if (tb[VLANDB_ENTRY_TUNNEL]) {
    bool did = false;
    int err = tunnel_option_apply(br, p, v, info, tb[VLANDB_ENTRY_TUNNEL], &did, extack);
    if (did) *changed = true;
    if (err) return err;
  }
  return 0;
}

} // namespace

// Applies the options to each VLAN from start to end and announces the changed ones in runs that
// are as long as possible. Both ends are checked before anything is altered, but a VLAN missing in
// the middle is found only on the way, after the earlier ones have been changed.
int vlan_options_apply(struct br_bridge *br, struct br_port *p, struct vlan_entry *start, struct vlan_entry *end,
                       const bridge_vlan_info *info, struct nlattr *tb[], struct netlink_extended_ack *extack) {
  struct vlan_member_set *vg = group_of(br, p);
  if (!start || !br_vlan_usable(start)) {
    nl_set_err_msg(extack, "bridge: Vlan range start doesn't exist, can't process options");
    return -ENOENT;
  }
  if (!end || !br_vlan_usable(end)) {
    nl_set_err_msg(extack, "bridge: Vlan range end doesn't exist, can't process options");
    return -ENOENT;
  }
  struct vlan_entry *run_first = nullptr, *run_last = nullptr;
  int err = 0;
  // The counter is wider than the 16-bit VLAN id, so the increment cannot wrap before the
  // comparison.
  for (u32 vid = start->vid; vid <= end->vid; vid++) {
    struct vlan_entry *v = vlan_find(vg, (u16)vid);
    if (!v || !br_vlan_usable(v)) {
      nl_set_err_msg(extack, "bridge: Vlan in range doesn't exist, can't process options");
      err = -ENOENT;
      break;
    }
    bool changed = false;
    err = one_vlan_options(br, p, vg, v, info, tb, &changed, extack);
    if (err) break;
    // An unchanged VLAN ends the run, since a range across it would announce a change that did not
    // happen. If 10, 11 and 13 change but 12 does not, the notices are 10-11 and 13.
    if (!changed) {
      if (run_first) vlan_notify(br, p, run_first->vid, run_last->vid, RTM_NEWVLAN);
      run_first = run_last = nullptr;
      continue;
    }
    // The PVID is always announced alone.
    if (run_first && v->vid != vg->pvid && run_first->vid != vg->pvid && range_joinable(v, run_last)) {
      // The run is extended only after the options were applied, so the comparison with run_last
      // sees the new state and tunnel of both.
      run_last = v;
      continue;
    }
    if (run_first) vlan_notify(br, p, run_first->vid, run_last->vid, RTM_NEWVLAN);
    run_first = run_last = v;
  }
  // Also reached after an error, so the run completed before the failing VLAN is still announced.
  if (run_first) vlan_notify(br, p, run_first->vid, run_last->vid, RTM_NEWVLAN);
  return err;
}

namespace {

// ---- requests ------------------------------------------------------------------------------------------------

int vlan_entry_process(struct br_bridge *br, struct br_port *p, int type, struct nlattr *attr,
                       struct netlink_extended_ack *extack) {
  struct nlattr *tb[VLANDB_ENTRY_MAX + 1] = {};
  int err = nla_parse_nested(tb, VLANDB_ENTRY_MAX, attr, entry_policy.p, extack);
  if (err) return err;
  if (!tb[VLANDB_ENTRY_INFO]) {
    nl_set_err_msg_attr(extack, attr, "bridge: Missing vlan entry info");
    return -EINVAL;
  }
  // The memcpy below takes exactly this size, and a longer attribute is refused instead of being
  // cut off.
  if (nla_len(tb[VLANDB_ENTRY_INFO]) != (int)sizeof(bridge_vlan_info)) {
    nl_set_err_msg_attr(extack, tb[VLANDB_ENTRY_INFO], "Attribute failed policy validation");
    return -EINVAL;
  }
  bridge_vlan_info info;
  memcpy(&info, nla_data(tb[VLANDB_ENTRY_INFO]), sizeof(info));
  if (info.flags & (VLAN_INFO_RANGE_BEGIN | VLAN_INFO_RANGE_END)) {
    nl_set_err_msg_attr(extack, attr, "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls");
    return -EINVAL;
  }
  if (!info.vid || info.vid >= BR_VLAN_N_VID - 1) {
    nl_set_err_msg_attr(extack, attr, "bridge: Vlan id is invalid");
    return -EINVAL;
  }
  // Without a range attribute `range_end` stays a copy of `info`, so both ends name the same VLAN
  // and the later steps need no special case.
  bridge_vlan_info range_end = info;
  bool ranged = false;
  if (tb[VLANDB_ENTRY_RANGE]) {
    range_end.vid = nla_get_u16(tb[VLANDB_ENTRY_RANGE]);
    range_end.flags = (u16)(info.flags | VLAN_INFO_RANGE_END);
    info.flags |= VLAN_INFO_RANGE_BEGIN;
    ranged = true;
    if (!range_end.vid || range_end.vid >= BR_VLAN_N_VID - 1) {
      nl_set_err_msg_attr(extack, attr, "bridge: Vlan id is invalid");
      return -EINVAL;
    }
    if (info.flags & VLAN_INFO_PVID) {
      nl_set_err_msg_attr(extack, attr, "bridge: Pvid isn't allowed in a range");
      return -EINVAL;
    }
    // A range needs at least two VLANs: 10 to 10 is refused, 10 to 11 is accepted.
    if (range_end.vid <= info.vid) {
      nl_set_err_msg_attr(extack, attr, "bridge: End vlan id is less than or equal to start vlan id");
      return -EINVAL;
    }
  }
  int cmd = type == RTM_NEWVLAN ? BR_RTM_SETLINK : BR_RTM_DELLINK;
  // An add request with VLAN_INFO_ONLY_OPTS leaves membership alone and goes straight to the
  // options; the bit has no such effect on a delete.
  bool skip = type == RTM_NEWVLAN && (info.flags & VLAN_INFO_ONLY_OPTS);
  if (!skip) {
    bool changed = false;
    // br_vlan_info_process works on begin and end records, so a range is passed as `start` (the
    // begin) plus `entry` (the end). A single VLAN goes in `entry` with a null `start`.
    bridge_vlan_info *start = ranged ? &info : nullptr;
    // The membership flags do not carry the request-only bit.
    bridge_vlan_info entry = ranged ? range_end : info;
    entry.flags &= (u16)~VLAN_INFO_ONLY_OPTS;
    info.flags &= (u16)~VLAN_INFO_ONLY_OPTS;
    err = br_vlan_info_process(br, p, cmd, &entry, &start, &changed, extack);
    // Sent before the error check, because a range may fail after part of it has been changed.
    if (changed) br_link_notify(cmd, br, p);
    if (err) return err;
  }
  // Options belong to adding and changing; a delete is finished here.
  if (type != RTM_NEWVLAN) return 0;
  struct vlan_member_set *vg = group_of(br, p);
  // Looked up only now, since the step above may just have created the entries. Null results are
  // passed on and vlan_options_apply reports them.
  struct vlan_entry *first = vg ? vlan_find(vg, info.vid) : nullptr;
  struct vlan_entry *last = vg ? vlan_find(vg, range_end.vid) : nullptr;
  info.flags &= (u16)~VLAN_INFO_RANGE_BEGIN;
  return vlan_options_apply(br, p, first, last, &info, tb, extack);
}

// Serves both adds and deletes, told apart by the message type. Entries are handled in message
// order and the first error ends the request; entries before it stay applied.
int vlan_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  if (nlh->len < nlmsg_msg_size(sizeof(br_vlan_msg))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *head = nlmsg_attrdata(nlh, sizeof(br_vlan_msg));
  int len = nlmsg_attrlen(nlh, sizeof(br_vlan_msg));
  // The whole attribute list is validated before the first entry is processed, so a malformed list
  // changes nothing.
  int err = __nla_validate(head, len, BRIDGE_VLANDB_MAX, top_policy.p, NL_VALIDATE_STRICT, extack);
  if (err < 0) return err;
  const br_vlan_msg *bvm = (const br_vlan_msg *)nlmsg_data(nlh);
  struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), (int)bvm->ifindex);
  if (!dev) return -ENODEV;
  struct br_bridge *br;
  struct br_port *p;
  if (!bridge_of_dev(dev, &br, &p)) {
    nl_set_err_msg(extack, "bridge: The device is not a valid bridge or bridge port");
    return -EINVAL;
  }
  int found = 0;
  struct nlattr *attr;
  int rem;
  nla_for_each_attr(attr, head, len, rem) {
    if (nla_type(attr) != BRIDGE_VLANDB_ENTRY) continue;
    found++;
    err = vlan_entry_process(br, p, nlh->type, attr, extack);
    if (err) return err;
  }
  // A message without a single entry is an error and not an empty success.
  if (!found) {
    nl_set_err_msg(extack, "bridge: No vlans found to process");
    return -EINVAL;
  }
  return 0;
}

// ---- dump ------------------------------------------------------------------------------------------------------

int vlan_dump_device(struct net_device *dev, struct skbuff *skb, struct netlink_dump_cb *cb, u32 dump_flags) {
  struct br_bridge *br;
  struct br_port *p;
  // On a device that is neither a bridge nor a port a dump by index returns this error, while the
  // dump of all devices tests beforehand and passes over it.
  if (!bridge_of_dev(dev, &br, &p)) return -EINVAL;
  struct vlan_member_set *vg = group_of(br, p);
  if (!vg) return 0;
  // One message holds all entries of the device that fit. If even the header does not fit,
  // cb->args[1] is untouched, and the next call resumes at the same place.
  struct nlmsg_header *nlh = nlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, RTM_NEWVLAN,
                                       sizeof(br_vlan_msg), NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  br_vlan_msg *bvm = (br_vlan_msg *)nlmsg_data(nlh);
  memset(bvm, 0, sizeof(*bvm));
  bvm->family = PF_BRIDGE;
  bvm->ifindex = (u32)dev->ifindex;
  bool counters = dump_flags & VLANDB_DUMPF_STATS;
  // Positions count usable entries, not VLAN ids. `skip` is where the previous call stopped and
  // `first_idx` is the position of the first VLAN of the pending range.
  long skip = cb->args[1], idx = 0, first_idx = 0;
  u16 pvid = vg->pvid;
  struct vlan_entry *v, *first = nullptr, *last = nullptr;
  int err = 0;
  // Writes the pending range first..last; callers make sure that `first` is set.
  auto flush = [&]() -> bool {
    u16 flags = first->flags;
    if (first->vid == pvid) flags |= VLAN_INFO_PVID;
    return vlan_fill_entry(skb, first->vid, last->vid, first, flags, counters);
  };
  list_for_each_entry(v, &vg->entries, list) {
    if (!br_vlan_usable(v)) continue;
    if (idx < skip) {
      idx++;
      continue;
    }
    // Counters, the PVID on either side, or any difference that range_joinable sees closes the
    // pending range and starts a new one at `v`.
    if (first && !counters && v->vid != pvid && first->vid != pvid && range_joinable(v, last)) {
      last = v;
      idx++;
      continue;
    }
    if (first && !flush()) {
      // The pending range was not written, so the next call starts at its first VLAN and not at
      // the current one. With 5 VLANs written and 5 to 8 pending as positions, args[1] becomes 5.
      cb->args[1] = first_idx;
      err = -EMSGSIZE;
      break;
    }
    first = last = v;
    first_idx = idx++;
  }
  // The loop writes a range only when the next one begins, so the last range is still pending
  // here.
  if (!err && first && !flush()) {
    cb->args[1] = first_idx;
    err = -EMSGSIZE;
  }
  // Reset so that the next device starts from its first entry.
  if (!err) cb->args[1] = 0;
  // Closes the message on the error path too, so the entries that did fit are delivered.
  nlmsg_end(skb, nlh);
  return err;
}

// Resumable through two cursors: cb->args[0] is the position of the device in the namespace and
// cb->args[1] the position of the entry within that device.
int vlan_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  if (nlh->len < nlmsg_msg_size(sizeof(br_vlan_msg))) {
    nl_set_err_msg(cb->extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[BRIDGE_VLANDB_MAX + 1] = {};
  int err = nlmsg_parse(nlh, sizeof(br_vlan_msg), tb, BRIDGE_VLANDB_MAX, dump_policy.p, cb->extack);
  if (err < 0) return err;
  u32 dump_flags = tb[BRIDGE_VLANDB_DUMP_FLAGS] ? nla_get_u32(tb[BRIDGE_VLANDB_DUMP_FLAGS]) : 0;
  const br_vlan_msg *bvm = (const br_vlan_msg *)nlmsg_data(nlh);
  struct net_namespace *net = sock_net(skb->sk);
  if (bvm->ifindex) {
    struct net_device *dev = __dev_get_by_index(net, (int)bvm->ifindex);
    if (!dev) return -ENODEV;
    // A complete device ends the dump at once: its message goes out with
    // the end of the dump.
    err = vlan_dump_device(dev, skb, cb, dump_flags);
    // A full buffer returns the length written so far, which makes netlink call again; args[1]
    // then leads back into the same device.
    if (err != -EMSGSIZE) return err;
    return (int)skb->len;
  }
  long idx = 0, start = cb->args[0];
  struct net_device *dev;
  for_each_netdev(net, dev) {
    if (idx < start) {
      idx++;
      continue;
    }
    struct br_bridge *br;
    struct br_port *p;
    if (bridge_of_dev(dev, &br, &p)) {
      err = vlan_dump_device(dev, skb, cb, dump_flags);
      // Leaves `idx` on the unfinished device, so the next call returns to it and continues at
      // args[1]. Other results move on to the next device.
      if (err == -EMSGSIZE) break;
    }
    idx++;
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

} // namespace

// Adds and deletes share one request handler, and RTM_GETVLAN is registered with a dump handler
// only. If a step fails, all three types are unregistered and the first error is returned.
int br_vlan_rtnl_init(void) {
  int err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_NEWVLAN, vlan_request, nullptr, 0);
  if (!err) err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_DELVLAN, vlan_request, nullptr, 0);
  if (!err) err = rtnl_register_module(nullptr, PF_BRIDGE, RTM_GETVLAN, nullptr, vlan_dump, 0);
  if (err) br_vlan_rtnl_fini();
  return err;
}

void br_vlan_rtnl_fini(void) {
  rtnl_unregister(PF_BRIDGE, RTM_GETVLAN);
  rtnl_unregister(PF_BRIDGE, RTM_DELVLAN);
  rtnl_unregister(PF_BRIDGE, RTM_NEWVLAN);
}
