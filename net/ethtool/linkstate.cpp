// The link state message: carrier, signal quality and the extended reason
// of a link that is down.
#include "netlink.h"
#include "net/phy.h"
#include "nolvo/errno.h"

namespace {

struct linkstate_reply_data {
  struct ethnl_reply_data base;
  int link;
  // Holds the driver's value, or -EOPNOTSUPP when there is none to report; the size and fill steps
  // test for exactly that code. The maximum works the same way.
  int sqi;
  int sqi_max;
  // Only ever set to true below, so it relies on the callers handing over zeroed reply data.
  bool ext_state_present;
  struct link_ext_state_info ext_state;
};

// Signal quality from the attached PHY's driver, under the PHY's lock.
int linkstate_get_sqi(struct net_device *dev) {
  struct phy_device *phydev = dev->phydev;
  if (!phydev) return -EOPNOTSUPP;
  mutex_lock(&phydev->lock);
  // The driver and its callback are both optional; without either the answer is -EOPNOTSUPP, as
  // for a device with no PHY.
  int ret = phydev->drv && phydev->drv->get_sqi ? phydev->drv->get_sqi(phydev) : -EOPNOTSUPP;
  mutex_unlock(&phydev->lock);
  return ret;
}

int linkstate_get_sqi_max(struct net_device *dev) {
  struct phy_device *phydev = dev->phydev;
  if (!phydev) return -EOPNOTSUPP;
  mutex_lock(&phydev->lock);
  int ret = phydev->drv && phydev->drv->get_sqi_max ? phydev->drv->get_sqi_max(phydev) : -EOPNOTSUPP;
  mutex_unlock(&phydev->lock);
  return ret;
}

// Gathers everything under one begin and complete pair. Missing signal quality is stored as a
// marker and does not fail the request, while any other error ends it through the label.
int linkstate_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                           struct genl_request_info *) {
  auto *data = (struct linkstate_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  data->link = ethtool_get_link_state(dev);
  ret = linkstate_get_sqi(dev);
  if (ret < 0 && ret != -EOPNOTSUPP) goto out;
  data->sqi = ret;
  ret = linkstate_get_sqi_max(dev);
  if (ret < 0 && ret != -EOPNOTSUPP) goto out;
  data->sqi_max = ret;
  ret = 0;
  // The driver is asked for a reason only when the interface is administratively up.
  if ((dev->flags & IFF_UP) && dev->ethtool_ops->get_link_ext_state) {
    ret = dev->ethtool_ops->get_link_ext_state(dev, &data->ext_state);
    if (ret == 0) {
      data->ext_state_present = true;
    } else if (ret == -ENODATA || ret == -EOPNOTSUPP) {
      ret = 0;
    }
  }
out:
  ethnl_ops_complete(dev);
  return ret;
}

// Apart from the link, which is counted even if the fill step skips it, the conditions must match
// those of linkstate_fill_reply. With both quality values and a state with a substate, the sum is
// five times 8, or 40 bytes.
int linkstate_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct linkstate_reply_data *)reply_base;
  int len = nla_total_size(sizeof(u8));  // the link, counted always
  if (data->sqi != -EOPNOTSUPP) len += nla_total_size(sizeof(u32));
  if (data->sqi_max != -EOPNOTSUPP) len += nla_total_size(sizeof(u32));
  if (data->ext_state_present) len += nla_total_size(sizeof(u8));
  if (data->ext_state_present && data->ext_state.link_ext_substate) len += nla_total_size(sizeof(u8));
  return len;
}

int linkstate_fill_reply(struct skbuff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct linkstate_reply_data *)reply_base;
  // A negative link state is an error from the query, and the attribute is then left out. Any
  // positive value is sent as 1.
  if (data->link >= 0 && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_LINK, (u8)!!data->link)) return -EMSGSIZE;
  if (data->sqi != -EOPNOTSUPP && nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI, (u32)data->sqi)) return -EMSGSIZE;
  if (data->sqi_max != -EOPNOTSUPP && nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI_MAX, (u32)data->sqi_max))
    return -EMSGSIZE;
  if (data->ext_state_present) {
    if (nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_STATE, data->ext_state.link_ext_state)) return -EMSGSIZE;
    // A substate of zero means there is none, and only the state is sent.
    if (data->ext_state.link_ext_substate &&
        nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_SUBSTATE, data->ext_state.link_ext_substate))
      return -EMSGSIZE;
  }
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_linkstate_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKSTATE_GET,
    .reply_cmd = ETHTOOL_MSG_LINKSTATE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKSTATE_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct linkstate_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = linkstate_prepare_data,
    .reply_size = linkstate_reply_size,
    .fill_reply = linkstate_fill_reply,
    .cleanup_data = nullptr,
};
