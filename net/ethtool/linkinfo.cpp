// Link information messages: port, PHY address, MDI-X state and control,
// and transceiver, read and set through the driver's link settings.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

struct linkinfo_reply_data {
  struct ethnl_reply_data base;
  // A full copy of the driver's record, so that the size and fill steps can run after the
  // routing-netlink lock is released.
  struct link_settings_record ksettings;
};

// Dumps and notifications pass no request info, hence the test of info before an error text is
// set. Once the begin step has succeeded, the complete step runs whether or not the settings could
// be read.
int linkinfo_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                          struct genl_request_info *info) {
  auto *data = (struct linkinfo_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
  if (ret < 0 && info) nl_set_err_msg(info->extack, "failed to retrieve link settings");
  ethnl_ops_complete(dev);
  return ret;
}

int linkinfo_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) {
  // Five one-byte attributes: each takes a 4-byte header plus 1 byte, padded to 8, so 40 bytes in
  // all. The request header is not counted here, because the common path adds its own allowance.
  return 5 * nla_total_size(sizeof(u8));
}

int linkinfo_fill_reply(struct skbuff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct linkinfo_reply_data *)reply_base;
  const auto &b = data->ksettings.base;
  if (nla_put_u8(skb, ETHTOOL_A_LINKINFO_PORT, b.port) || nla_put_u8(skb, ETHTOOL_A_LINKINFO_PHYADDR, b.phy_address) ||
      nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX, b.eth_tp_mdix) ||
      nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, b.eth_tp_mdix_ctrl) ||
      nla_put_u8(skb, ETHTOOL_A_LINKINFO_TRANSCEIVER, b.transceiver))
    return -EMSGSIZE;
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_linkinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKINFO_GET,
    .reply_cmd = ETHTOOL_MSG_LINKINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKINFO_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct linkinfo_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = linkinfo_prepare_data,
    .reply_size = linkinfo_reply_size,
    .fill_reply = linkinfo_fill_reply,
    .cleanup_data = nullptr,
};

// Entries are positional and must stay in attribute order. The MDI-X state and the transceiver
// appear in replies but are rejected in a set request.
const struct nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_LINKINFO_HEADER
    {.type = NLA_U8},  // ETHTOOL_A_LINKINFO_PORT
    {.type = NLA_U8},  // ETHTOOL_A_LINKINFO_PHYADDR
    {.type = NLA_REJECT},  // ETHTOOL_A_LINKINFO_TP_MDIX
    {.type = NLA_U8},  // ETHTOOL_A_LINKINFO_TP_MDIX_CTRL
    {.type = NLA_REJECT},  // ETHTOOL_A_LINKINFO_TRANSCEIVER
};

namespace {

bool linkinfo_supported(const struct ethtool_ops *ops) { return ops->get_link_ksettings && ops->set_link_ksettings; }

// Runs from ethnl_set_run with the routing-netlink lock held and the driver's begin step done, so
// it takes neither itself.
int linkinfo_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct link_settings_record ksettings;
  // The driver is handed a whole record, so the current one is read first and only the requested
  // fields are changed in it.
  ret = __ethtool_get_link_ksettings(dev, &ksettings);
  if (ret < 0) {
    nl_set_err_msg(info->extack, "failed to retrieve link settings");
    return ret;
  }
  bool mod = false;
  ethnl_update_u8(&ksettings.base.port, tb[ETHTOOL_A_LINKINFO_PORT], &mod);
  ethnl_update_u8(&ksettings.base.phy_address, tb[ETHTOOL_A_LINKINFO_PHYADDR], &mod);
  ethnl_update_u8(&ksettings.base.eth_tp_mdix_ctrl, tb[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL], &mod);
  // A request that changes nothing succeeds without calling the driver or sending a notification.
  if (!mod) return 0;
  ret = ops->set_link_ksettings(dev, &ksettings);
  if (ret < 0)
    nl_set_err_msg(info->extack, "link settings update failed");
  else
    ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
  return ret;
}

// The null entry is the optional check step, which ethnl_set_run skips.
const struct ethnl_set_steps linkinfo_set_steps = {ETHTOOL_A_LINKINFO_HEADER, linkinfo_supported,
                                              nullptr, linkinfo_apply};

} // namespace

int ethnl_set_linkinfo(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &linkinfo_set_steps);
}
