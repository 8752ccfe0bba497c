// The energy-efficient Ethernet messages: advertised, supported and
// link-partner modes (the first 32 link modes), the active and enabled
// states and the transmit low-power-idle settings.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// The mode masks in eee_record are handled as single u32 words, so only entries 0 to 31 of
// link_mode_names are used. The last is "25000baseCR/Full"; a mode from 32 up cannot be expressed
// in these messages.
constexpr unsigned int EEE_MODE_BITS = 32;

struct eee_reply_data {
  struct ethnl_reply_data base;
  struct eee_record eee;
};

int eee_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                     struct genl_request_info *) {
  auto *data = (struct eee_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  // Tested before ethnl_ops_begin, so this early return leaves nothing to complete.
  if (!dev->ethtool_ops->get_eee) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ret = dev->ethtool_ops->get_eee(dev, &data->eee);
  ethnl_ops_complete(dev);
  return ret;
}

// Adds up what eee_fill_reply writes: two bit sets, three u8 values and one u32. A negative length
// is an error code and is returned at once, as adding it to the sum would hide it.
int eee_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const struct eee_record *e = &((const struct eee_reply_data *)reply_base)->eee;
  bool compact = ethnl_compact(req);
  int len = ethnl_bitset32_length(&e->advertised, &e->supported, EEE_MODE_BITS, link_mode_names, compact);
  if (len < 0) return len;
  int peer = ethnl_bitset32_length(&e->lp_advertised, nullptr, EEE_MODE_BITS, link_mode_names, compact);
  if (peer < 0) return peer;
  return len + peer + nla_total_size(sizeof(u8)) * 3 + nla_total_size(sizeof(u32));
}

int eee_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const struct eee_record *e = &((const struct eee_reply_data *)reply_base)->eee;
  bool compact = ethnl_compact(req);
  // The supported modes are passed as the mask of the advertised ones, so one attribute tells both
  // which modes are possible and which are on. The partner's set has no mask.
  int ret = ethnl_bitset32_write(skb, ETHTOOL_A_EEE_MODES_OURS, &e->advertised, &e->supported, EEE_MODE_BITS,
                                 link_mode_names, compact);
  if (ret < 0) return ret;
  ret = ethnl_bitset32_write(skb, ETHTOOL_A_EEE_MODES_PEER, &e->lp_advertised, nullptr, EEE_MODE_BITS,
                             link_mode_names, compact);
  if (ret < 0) return ret;
  // The record's flags are wider than a u8, and !! turns any value other than zero into 1, where
  // plain narrowing would make 0x100 a 0. The chain stops at the first attribute that does not
  // fit.
  if (nla_put_u8(skb, ETHTOOL_A_EEE_ACTIVE, !!e->eee_active) ||
      nla_put_u8(skb, ETHTOOL_A_EEE_ENABLED, !!e->eee_enabled) ||
      nla_put_u8(skb, ETHTOOL_A_EEE_TX_LPI_ENABLED, !!e->tx_lpi_enabled) ||
      nla_put_u32(skb, ETHTOOL_A_EEE_TX_LPI_TIMER, e->tx_lpi_timer))
    return -EMSGSIZE;
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_eee_request_ops = {
    .request_cmd = ETHTOOL_MSG_EEE_GET,
    .reply_cmd = ETHTOOL_MSG_EEE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_EEE_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct eee_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = eee_prepare_data,
    .reply_size = eee_reply_size,
    .fill_reply = eee_fill_reply,
    .cleanup_data = nullptr,
};

const struct nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_EEE_HEADER
    ethnl_bitset_nest(),                     // ETHTOOL_A_EEE_MODES_OURS
    {},                                      // the link partner's modes are read-only
    {},                                      // and so is the active state
    {.type = NLA_U8},                        // ETHTOOL_A_EEE_ENABLED
    {.type = NLA_U8},                        // ETHTOOL_A_EEE_TX_LPI_ENABLED
    {.type = NLA_U32},                       // ETHTOOL_A_EEE_TX_LPI_TIMER
};

namespace {

// eee_apply reads the record, edits it and writes it back, so a driver with only one of the two
// hooks cannot serve a set request.
bool eee_supported(const struct ethtool_ops *ops) { return ops->get_eee && ops->set_eee; }

int eee_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct eee_record e = {};
  ret = ops->get_eee(dev, &e);
  if (ret < 0) return ret;
  bool mod = false;
  // Works on the local copy, so an invalid bit set ends the request before the driver has seen any
  // change.
  ret = ethnl_bitset32_apply(&e.advertised, EEE_MODE_BITS, tb[ETHTOOL_A_EEE_MODES_OURS], link_mode_names,
                             info->extack, &mod);
  if (ret < 0) return ret;
  // These updates share mod with the bit set above, so a change to any of the four settings leads
  // to one set_eee call with the full record.
  ethnl_update_bool32(&e.eee_enabled, tb[ETHTOOL_A_EEE_ENABLED], &mod);
  ethnl_update_bool32(&e.tx_lpi_enabled, tb[ETHTOOL_A_EEE_TX_LPI_ENABLED], &mod);
  ethnl_update_u32(&e.tx_lpi_timer, tb[ETHTOOL_A_EEE_TX_LPI_TIMER], &mod);
  if (!mod) return 0;
  // The fields the request cannot change go back to the driver as get_eee filled them in.
  ret = ops->set_eee(dev, &e);
  if (ret < 0) return ret;
  // Reached only after the driver has accepted the record, so listeners are not told of a change
  // that failed.
  ethtool_notify(dev, ETHTOOL_MSG_EEE_NTF, nullptr);
  return ret;
}

const struct ethnl_set_steps eee_set_steps = {ETHTOOL_A_EEE_HEADER, eee_supported, nullptr, eee_apply};

} // namespace

int ethnl_set_eee(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &eee_set_steps);
}
