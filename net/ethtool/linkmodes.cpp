// Link modes messages: autonegotiation, our advertised and supported
// modes, the partner's modes, speed, duplex and the master/slave role.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

struct linkmodes_reply_data {
  struct ethnl_reply_data base;
  struct link_settings_record ksettings;
  // Set when the partner advertises nothing; the peer bitset is then left out of both the size and
  // the reply.
  bool peer_empty;
};

// Bits past LINK_MODE_COUNT in the last word are ignored. With a count of 92 in three words, for
// example, the last word would keep its low 28 bits. A count that is a multiple of 32 needs no
// mask, and computing one would give 0 and hide the whole word.
bool link_modes_empty(const u32 *modes) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) {
    u32 word = modes[i];
    if (i == LINK_MODE_WORDS - 1 && LINK_MODE_COUNT % 32) word &= (1u << (LINK_MODE_COUNT % 32)) - 1;
    if (word) return false;
  }
  return true;
}

int linkmodes_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                           struct genl_request_info *info) {
  auto *data = (struct linkmodes_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
  if (ret < 0) {
    if (info) nl_set_err_msg(info->extack, "failed to retrieve link settings");
  } else {
    // Worked out only after a successful read, since the record holds nothing usable otherwise.
    // The size and fill steps both rely on this one result.
    data->peer_empty = link_modes_empty(data->ksettings.link_modes.lp_advertising);
  }
  ethnl_ops_complete(dev);
  return ret;
}

// Must count what linkmodes_fill_reply writes, under the same conditions and with the same compact
// choice. An attribute added to one and not to the other can make the fill run out of room.
int linkmodes_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct linkmodes_reply_data *)reply_base;
  const struct link_settings_record *ks = &data->ksettings;
  bool compact = ethnl_compact(req);
  // Autonegotiation, speed and duplex, which are in every reply: 8 bytes each with header and
  // padding, so 24.
  int len = nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u8));
  // The advertised modes are the bitset's values and the supported modes its mask, so one
  // attribute carries both. The partner's modes below have no mask.
  int ret = ethnl_bitset32_length(ks->link_modes.advertising, ks->link_modes.supported, LINK_MODE_COUNT,
                                  link_mode_names, compact);
  if (ret < 0) return ret;
  len += ret;
  if (!data->peer_empty) {
    ret = ethnl_bitset32_length(ks->link_modes.lp_advertising, nullptr, LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0) return ret;
    len += ret;
  }
  if (ks->base.master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED) len += nla_total_size(sizeof(u8));
  if (ks->base.master_slave_state != 0) len += nla_total_size(sizeof(u8));
  return len;
}

int linkmodes_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req,
                         const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct linkmodes_reply_data *)reply_base;
  const struct link_settings_record *ks = &data->ksettings;
  bool compact = ethnl_compact(req);
  if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_AUTONEG, ks->base.autoneg)) return -EMSGSIZE;
  int ret = ethnl_bitset32_write(skb, ETHTOOL_A_LINKMODES_OURS, ks->link_modes.advertising, ks->link_modes.supported,
                                 LINK_MODE_COUNT, link_mode_names, compact);
  // Whatever error the bitset writer gives is turned into -EMSGSIZE, the code for which the common
  // paths warn about a wrong size estimate.
  if (ret < 0) return -EMSGSIZE;
  if (!data->peer_empty) {
    ret = ethnl_bitset32_write(skb, ETHTOOL_A_LINKMODES_PEER, ks->link_modes.lp_advertising, nullptr,
                               LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0) return -EMSGSIZE;
  }
  if (nla_put_u32(skb, ETHTOOL_A_LINKMODES_SPEED, ks->base.speed) ||
      nla_put_u8(skb, ETHTOOL_A_LINKMODES_DUPLEX, ks->base.duplex))
    return -EMSGSIZE;
  if (ks->base.master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED &&
      nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, ks->base.master_slave_cfg))
    return -EMSGSIZE;
  if (ks->base.master_slave_state != 0 &&
      nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, ks->base.master_slave_state))
    return -EMSGSIZE;
  return 0;
}

// Bit 37, for example, is bit 5 of word 1. The caller keeps bit below LINK_MODE_COUNT; no range
// check is made here.
bool link_mode_bit(const u32 *map, unsigned int bit) { return (map[bit / 32] >> (bit % 32)) & 1; }

// With autonegotiation on and only speed or duplex asked for, advertises
// exactly the supported modes of that speed and duplex; modes that are not
// speeds keep their bit.  True when the advertised modes changed.
bool linkmodes_select_modes(struct link_settings_record *ks, bool req_speed, bool req_duplex) {
  bool changed = false;
  for (unsigned int i = 0; i < LINK_MODE_COUNT; i++) {
    const struct link_mode_info &m = link_mode_speed_table[i];
    // An unknown speed in the table marks a mode that is not a speed, and its bit is left alone.
    if (m.speed == SPEED_UNKNOWN) continue;
    // A property that was not requested does not restrict the choice. Asking only for speed 1000
    // on a device that supports 100 and 1000 in both duplexes wants the two 1000 modes and clears
    // the two 100 modes. If no supported mode matches, all the speed modes are cleared.
    bool want = link_mode_bit(ks->link_modes.supported, i) && (!req_speed || m.speed == ks->base.speed) &&
                (!req_duplex || m.duplex == ks->base.duplex);
    if (link_mode_bit(ks->link_modes.advertising, i) == want) continue;
    changed = true;
    if (want)
      ks->link_modes.advertising[i / 32] |= 1u << (i % 32);
    else
      ks->link_modes.advertising[i / 32] &= ~(1u << (i % 32));
  }
  return changed;
}

// Only these four values may be requested; the value that marks the setting as unsupported is
// refused like any other.
bool master_slave_cfg_valid(u8 cfg) {
  return cfg == MASTER_SLAVE_CFG_MASTER_PREFERRED || cfg == MASTER_SLAVE_CFG_SLAVE_PREFERRED ||
         cfg == MASTER_SLAVE_CFG_MASTER_FORCE || cfg == MASTER_SLAVE_CFG_SLAVE_FORCE;
}

// Changes the caller's copy of the settings and not the device. On an error the copy may be partly
// changed, so the caller must drop it.
int linkmodes_update(struct genl_request_info *info, struct link_settings_record *ks, bool *mod) {
  struct nlattr **tb = info->attrs;
  const struct nlattr *ms_attr = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
  // Both master/slave checks come before the first update, so a refused value leaves the record
  // untouched. The first looks at what the device reported, the second at what was requested.
  if (ms_attr) {
    if (ks->base.master_slave_cfg == MASTER_SLAVE_CFG_UNSUPPORTED) {
      nl_set_err_msg_attr(info->extack, ms_attr, "master/slave configuration not supported by device");
      return -EOPNOTSUPP;
    }
    if (!master_slave_cfg_valid(nla_get_u8(ms_attr))) {
      nl_set_err_msg_attr(info->extack, ms_attr, "master/slave value is invalid");
      return -EOPNOTSUPP;
    }
  }
  ethnl_update_u8(&ks->base.autoneg, tb[ETHTOOL_A_LINKMODES_AUTONEG], mod);
  int ret = ethnl_bitset32_apply(ks->link_modes.advertising, LINK_MODE_COUNT, tb[ETHTOOL_A_LINKMODES_OURS],
                                 link_mode_names, info->extack, mod);
  if (ret < 0) return ret;
  ethnl_update_u32(&ks->base.speed, tb[ETHTOOL_A_LINKMODES_SPEED], mod);
  ethnl_update_u8(&ks->base.duplex, tb[ETHTOOL_A_LINKMODES_DUPLEX], mod);
  ethnl_update_u8(&ks->base.master_slave_cfg, ms_attr, mod);
  // Modes are derived only if the request gave no mode list, so an explicit list is never
  // overridden. Autonegotiation is tested after its update above, so a request that turns it on
  // and names a speed in the same message gets here too.
  if (!tb[ETHTOOL_A_LINKMODES_OURS] && ks->base.autoneg == AUTONEG_ENABLE &&
      (tb[ETHTOOL_A_LINKMODES_SPEED] || tb[ETHTOOL_A_LINKMODES_DUPLEX])) {
    if (linkmodes_select_modes(ks, tb[ETHTOOL_A_LINKMODES_SPEED], tb[ETHTOOL_A_LINKMODES_DUPLEX])) *mod = true;
  }
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_linkmodes_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKMODES_GET,
    .reply_cmd = ETHTOOL_MSG_LINKMODES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKMODES_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct linkmodes_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = linkmodes_prepare_data,
    .reply_size = linkmodes_reply_size,
    .fill_reply = linkmodes_fill_reply,
    .cleanup_data = nullptr,
};

// The partner's modes and the master/slave state are reported by the device and rejected in a set
// request. Entries are positional and follow the attribute numbers.
const struct nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_LINKMODES_HEADER
    {.type = NLA_U8},  // ETHTOOL_A_LINKMODES_AUTONEG
    ethnl_bitset_nest(),  // ETHTOOL_A_LINKMODES_OURS
    {.type = NLA_REJECT},  // ETHTOOL_A_LINKMODES_PEER
    {.type = NLA_U32},  // ETHTOOL_A_LINKMODES_SPEED
    {.type = NLA_U8},  // ETHTOOL_A_LINKMODES_DUPLEX
    {.type = NLA_U8},  // ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG
    {.type = NLA_REJECT},  // ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE
};

// Follows the same order as ethnl_set_run: parse, support check, lock, begin, change, complete,
// unlock, and last the device reference. The labels at the end undo these steps in reverse, each
// failure entering at the point that matches what it holds.
int ethnl_set_linkmodes(struct skbuff *, struct genl_request_info *info) {
  struct ethnl_req_info req_info = {};
  int ret = ethnl_header_parse(&req_info, info->attrs[ETHTOOL_A_LINKMODES_HEADER], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct net_device *dev = req_info.dev;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_link_ksettings || !ops->set_link_ksettings) {
    dev_put(dev);
    return -EOPNOTSUPP;
  }
  rtnl_lock();
  ret = ethnl_ops_begin(dev);
  if (ret < 0) goto out_rtnl;
  {
    // The block keeps these initialized variables out of the scope of the jump to out_rtnl, which
    // C++ would otherwise not allow.
    struct link_settings_record ksettings;
    ret = __ethtool_get_link_ksettings(dev, &ksettings);
    if (ret < 0) {
      nl_set_err_msg(info->extack, "failed to retrieve link settings");
      goto out_ops;
    }
    bool mod = false;
    ret = linkmodes_update(info, &ksettings, &mod);
    // With nothing changed, ret is 0 here and the request succeeds without a driver call or a
    // notification.
    if (ret < 0 || !mod) goto out_ops;
    ret = ops->set_link_ksettings(dev, &ksettings);
    if (ret < 0)
      nl_set_err_msg(info->extack, "link settings update failed");
    else
      ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
  }
out_ops:
  ethnl_ops_complete(dev);
out_rtnl:
  rtnl_unlock();
  dev_put(dev);
  return ret;
}
