// The ring messages: the receive, mini, jumbo and transmit ring sizes with
// their maxima, read and changed through the driver's ring operations.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// Reports and changes a device's four ring sizes through one ring_record. A get copies the record
// from the driver inside the begin/complete bracket and then writes a maximum and a current value
// for each ring that exists. A set goes through the shared set runner with the steps table, which
// checks driver support and then calls the apply step. That step merges the request into the
// current record, checks the limits, calls the driver and sends the notification.
struct rings_reply_data {
  struct ethnl_reply_data base;
  struct ring_record ringparam;
};

int rings_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                       struct genl_request_info *) {
  auto *data = (struct rings_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  if (!dev->ethtool_ops->get_ringparam) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  // The hook returns nothing, so once begin has succeeded the rest cannot fail and complete is
  // reached.
  dev->ethtool_ops->get_ringparam(dev, &data->ringparam);
  ethnl_ops_complete(dev);
  return 0;
}

// An upper bound for four pairs of u32 attributes: 8 bytes each, 64 in total. A device without
// mini and jumbo rings uses 32 of them.
int rings_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) {
  return nla_total_size(sizeof(u32)) * 8;
}

// A maximum and its current count, both only when the ring exists.
int put_pair(struct skbuff *skb, u16 max_attr, u32 max, u16 cur_attr, u32 cur) {
  // A maximum of 0 means the ring does not exist, so its current value is left out too and the
  // call counts as success.
  if (!max) return 0;
  if (nla_put_u32(skb, max_attr, max) || nla_put_u32(skb, cur_attr, cur)) return -EMSGSIZE;
  return 0;
}

int rings_fill_reply(struct skbuff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base) {
  const struct ring_record *r = &((const struct rings_reply_data *)reply_base)->ringparam;
  if (put_pair(skb, ETHTOOL_A_RINGS_RX_MAX, r->rx_max_pending, ETHTOOL_A_RINGS_RX, r->rx_pending) ||
      put_pair(skb, ETHTOOL_A_RINGS_RX_MINI_MAX, r->rx_mini_max_pending, ETHTOOL_A_RINGS_RX_MINI,
               r->rx_mini_pending) ||
      put_pair(skb, ETHTOOL_A_RINGS_RX_JUMBO_MAX, r->rx_jumbo_max_pending, ETHTOOL_A_RINGS_RX_JUMBO,
               r->rx_jumbo_pending) ||
      put_pair(skb, ETHTOOL_A_RINGS_TX_MAX, r->tx_max_pending, ETHTOOL_A_RINGS_TX, r->tx_pending))
    return -EMSGSIZE;
  return 0;
}

} // namespace

// No cleanup hook is needed, since the reply data owns no allocation. The prepare hook uses the
// device without a null check, which is why allow_nodev_do is 0.
const struct ethnl_request_ops ethnl_rings_request_ops = {
    .request_cmd = ETHTOOL_MSG_RINGS_GET,
    .reply_cmd = ETHTOOL_MSG_RINGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_RINGS_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct rings_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = rings_prepare_data,
    .reply_size = rings_reply_size,
    .fill_reply = rings_fill_reply,
    .cleanup_data = nullptr,
};

// Entries are matched by position, so their order has to follow the attribute numbers.
const struct nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_RINGS_HEADER
    {}, {}, {}, {},                          // the maxima are read-only
    {.type = NLA_U32},                       // ETHTOOL_A_RINGS_RX
    {.type = NLA_U32},                       // ETHTOOL_A_RINGS_RX_MINI
    {.type = NLA_U32},                       // ETHTOOL_A_RINGS_RX_JUMBO
    {.type = NLA_U32},                       // ETHTOOL_A_RINGS_TX
};

namespace {

bool rings_supported(const struct ethtool_ops *ops) { return ops->get_ringparam && ops->set_ringparam; }

int rings_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct ring_record r = {};
  // Starting from the driver's current record lets attributes missing from the request keep their
  // values, and supplies the maxima for the checks below.
  ops->get_ringparam(dev, &r);
  bool mod = false;
  ethnl_update_u32(&r.rx_pending, tb[ETHTOOL_A_RINGS_RX], &mod);
  ethnl_update_u32(&r.rx_mini_pending, tb[ETHTOOL_A_RINGS_RX_MINI], &mod);
  ethnl_update_u32(&r.rx_jumbo_pending, tb[ETHTOOL_A_RINGS_RX_JUMBO], &mod);
  ethnl_update_u32(&r.tx_pending, tb[ETHTOOL_A_RINGS_TX], &mod);
  // A request that repeats the current sizes succeeds here without a driver call or notification.
  if (!mod) return 0;
  const struct nlattr *err_attr = nullptr;
  bool too_big = true;
  // The first ring over its limit gets the blame, in the order receive, mini, jumbo, transmit.
  // With a receive maximum of 256, 257 is refused. An absent ring has maximum 0, so a size of 1 is
  // already too big.
  if (r.rx_pending > r.rx_max_pending)
    err_attr = tb[ETHTOOL_A_RINGS_RX];
  else if (r.rx_mini_pending > r.rx_mini_max_pending)
    err_attr = tb[ETHTOOL_A_RINGS_RX_MINI];
  else if (r.rx_jumbo_pending > r.rx_jumbo_max_pending)
    err_attr = tb[ETHTOOL_A_RINGS_RX_JUMBO];
  else if (r.tx_pending > r.tx_max_pending)
    err_attr = tb[ETHTOOL_A_RINGS_TX];
  else
    too_big = false;
  if (too_big) {
    nl_set_err_msg_attr(info->extack, err_attr, "requested ring size exceeds maximum");
    return -EINVAL;
  }
  ret = ops->set_ringparam(dev, &r);
  if (ret < 0) return ret;
  // Sent after the driver has accepted the sizes, so listeners hear of changes that took effect.
  ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF, nullptr);
  return ret;
}

const struct ethnl_set_steps rings_set_steps = {ETHTOOL_A_RINGS_HEADER, rings_supported, nullptr, rings_apply};

} // namespace

int ethnl_set_rings(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &rings_set_steps);
}
