// VLAN tunnel entries in the family-7 address-family data: mappings of a
// tunnel port's VLANs to tunnel ids set, removed and listed, consecutive
// VLANs on consecutive ids as ranges.
#include "br_netlink.h"
#include "nolvo/errno.h"

namespace {

struct tunnel_policy_table {
  struct nla_policy p[BR_TUNNEL_MAX + 1];
  constexpr tunnel_policy_table() : p{} {
    p[BR_TUNNEL_ID] = {.type = NLA_U32};
    p[BR_TUNNEL_VID] = {.type = NLA_U16};
    p[BR_TUNNEL_FLAGS] = {.type = NLA_U16};
  }
};
constexpr tunnel_policy_table tunnel_policy;

int map_one(struct br_port *p, int cmd, u16 vid, u32 tunid, bool *did) {
  *did = false;
  if (cmd == BR_RTM_SETLINK) {
    int err = vlan_tunnel_add(p, vid, tunid);
    if (err) return err;
    *did = true;
    return 0;
  }
  *did = !vlan_tunnel_delete(p, vid);
  return 0;
}

int put_tunnel(struct skbuff *skb, u32 tunid, u16 vid, u16 flags) {
  struct nlattr *nest = nla_nest_start_noflag(skb, BR_AF_VLAN_TUNNEL_INFO);
  if (!nest) return -EMSGSIZE;
  if (nla_put_u32(skb, BR_TUNNEL_ID, tunid) || nla_put_u16(skb, BR_TUNNEL_VID, vid) ||
      (flags && nla_put_u16(skb, BR_TUNNEL_FLAGS, flags))) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, nest);
  return 0;
}

int put_tunnel_range(struct skbuff *skb, u32 tunid, u16 first, u16 last) {
  if (first == last) return put_tunnel(skb, tunid, first, 0);
  if (put_tunnel(skb, tunid, first, VLAN_INFO_RANGE_BEGIN)) return -EMSGSIZE;
  return put_tunnel(skb, tunid + (u32)(last - first), last, VLAN_INFO_RANGE_END);
}

} // namespace

int br_tunnel_info_parse(struct nlattr *attr, struct bridge_vlan_tunnel_record *out) {
  struct nlattr *tb[BR_TUNNEL_MAX + 1] = {};
  int err = nla_parse_nested_deprecated(tb, BR_TUNNEL_MAX, attr, tunnel_policy.p, nullptr);
  if (err < 0) return err;
  if (!tb[BR_TUNNEL_ID] || !tb[BR_TUNNEL_VID]) return -EINVAL;
  out->tunid = nla_get_u32(tb[BR_TUNNEL_ID]);
  out->vid = nla_get_u16(tb[BR_TUNNEL_VID]);
  if (out->vid >= BR_VLAN_N_VID - 1) return -ERANGE;
  out->flags = tb[BR_TUNNEL_FLAGS] ? nla_get_u16(tb[BR_TUNNEL_FLAGS]) : 0;
  return 0;
}

int br_tunnel_info_process(struct br_bridge *br, struct br_port *p, int cmd,
                           struct bridge_vlan_tunnel_record *range_start, struct bridge_vlan_tunnel_record *info,
                           bool *changed) {
  if (info->flags & VLAN_INFO_RANGE_BEGIN) {
    if (range_start->vid) return -EINVAL;
    *range_start = *info;
    return 0;
  }
  struct bridge_vlan_tunnel_record first = *info;
  if (info->flags & VLAN_INFO_RANGE_END) {
    if (!range_start->vid) return -EINVAL;
    first = *range_start;
    // The VLANs and the tunnel ids of a range span the same count.
    if (info->vid < first.vid || (u32)info->vid - first.vid != info->tunid - first.tunid) return -EINVAL;
  } else if (range_start->vid) {
    return -EINVAL;  // a range begin not followed by its end
  }
  *range_start = {};
  u16 run_first = 0, run_last = 0;
  int err = 0;
  for (u32 vid = first.vid; vid <= info->vid; vid++) {
    bool did;
    err = map_one(p, cmd, (u16)vid, first.tunid + (vid - first.vid), &did);
    if (err) break;
    if (!did) continue;
    *changed = true;
    if (run_first && (u32)run_last + 1 == vid) {
      run_last = (u16)vid;
      continue;
    }
    if (run_first) vlan_notify(br, p, run_first, run_last, 112);
    run_first = run_last = (u16)vid;
  }
  if (run_first) vlan_notify(br, p, run_first, run_last, 112);
  return err;
}

int br_tunnel_list_fill(struct skbuff *skb, struct vlan_member_set *vg) {
  struct vlan_entry *v;
  u16 first = 0, last = 0;
  u32 first_id = 0, last_id = 0;
  list_for_each_entry(v, &vg->entries, list) {
    if (!v->tunnel_id) continue;
    u32 id = br_vlan_tunnel_num(v);
    if (first && v->vid == last + 1 && id == last_id + 1) {
      last = v->vid;
      last_id = id;
      continue;
    }
    if (first && put_tunnel_range(skb, first_id, first, last)) return -EMSGSIZE;
    first = last = v->vid;
    first_id = last_id = id;
  }
  if (first && put_tunnel_range(skb, first_id, first, last)) return -EMSGSIZE;
  return 0;
}

size_t br_tunnel_list_size(struct vlan_member_set *vg) {
  size_t n = 0;
  struct vlan_entry *v;
  list_for_each_entry(v, &vg->entries, list) n += v->tunnel_id ? 1 : 0;
  return n * nla_total_size(nla_total_size(4) + nla_total_size(2) + nla_total_size(2));
}
