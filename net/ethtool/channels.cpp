// The channel messages: receive, transmit, other and combined channel
// counts with their maxima, checked against the RSS indirection table the
// user configured before the driver is asked to change them.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// base has to stay the first member: the handlers receive a pointer to it and cast it to this
// type.
struct channels_reply_data {
  struct ethnl_reply_data base;
  struct channels_record channels;
};

int channels_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                          struct genl_request_info *) {
  auto *data = (struct channels_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  if (!dev->ethtool_ops->get_channels) return -EOPNOTSUPP;
  // The driver may be asked only between begin and complete, and a failed begin must not be
  // followed by complete.
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  dev->ethtool_ops->get_channels(dev, &data->channels);
  ethnl_ops_complete(dev);
  return 0;
}

int channels_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) {
  // Room for four maxima and four counts. This is an upper bound, as the fill function leaves out
  // kinds the device does not have.
  return nla_total_size(sizeof(u32)) * 8;
}

int put_pair(struct skbuff *skb, u16 max_attr, u32 max, u16 cur_attr, u32 cur) {
  // A maximum of 0 means the device has no channels of this kind, so both attributes are omitted
  // rather than sent as zeros.
  if (!max) return 0;
  if (nla_put_u32(skb, max_attr, max) || nla_put_u32(skb, cur_attr, cur)) return -EMSGSIZE;
  return 0;
}

int channels_fill_reply(struct skbuff *skb, const struct ethnl_req_info *,
                        const struct ethnl_reply_data *reply_base) {
  const struct channels_record *c = &((const struct channels_reply_data *)reply_base)->channels;
  if (put_pair(skb, ETHTOOL_A_CHANNELS_RX_MAX, c->max_rx, ETHTOOL_A_CHANNELS_RX_COUNT, c->rx_count) ||
      put_pair(skb, ETHTOOL_A_CHANNELS_TX_MAX, c->max_tx, ETHTOOL_A_CHANNELS_TX_COUNT, c->tx_count) ||
      put_pair(skb, ETHTOOL_A_CHANNELS_OTHER_MAX, c->max_other, ETHTOOL_A_CHANNELS_OTHER_COUNT, c->other_count) ||
      put_pair(skb, ETHTOOL_A_CHANNELS_COMBINED_MAX, c->max_combined, ETHTOOL_A_CHANNELS_COMBINED_COUNT,
               c->combined_count))
    return -EMSGSIZE;
  return 0;
}

} // namespace

// reply_data_size must cover the whole derived structure, as channels_prepare_data writes past the
// base part.
const struct ethnl_request_ops ethnl_channels_request_ops = {
    .request_cmd = ETHTOOL_MSG_CHANNELS_GET,
    .reply_cmd = ETHTOOL_MSG_CHANNELS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_CHANNELS_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct channels_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = channels_prepare_data,
    .reply_size = channels_reply_size,
    .fill_reply = channels_fill_reply,
    .cleanup_data = nullptr,
};

// Slots follow the attribute numbers, so the four empty entries must stay to keep the counts in
// their places.
const struct nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_CHANNELS_HEADER
    {}, {}, {}, {},                          // the maxima are read-only
    {.type = NLA_U32},                       // ETHTOOL_A_CHANNELS_RX_COUNT
    {.type = NLA_U32},                       // ETHTOOL_A_CHANNELS_TX_COUNT
    {.type = NLA_U32},                       // ETHTOOL_A_CHANNELS_OTHER_COUNT
    {.type = NLA_U32},                       // ETHTOOL_A_CHANNELS_COMBINED_COUNT
};

namespace {

// Setting needs the getter too, because channels_apply starts from the driver's current values.
bool channels_supported(const struct ethtool_ops *ops) { return ops->get_channels && ops->set_channels; }

int channels_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct channels_record c = {};
  // Supplies the maxima for the checks and the present value of each count the request leaves out.
  ops->get_channels(dev, &c);
  // The combined count is tracked on its own so that a later error can point at it.
  bool mod = false, mod_combined = false;
  ethnl_update_u32(&c.rx_count, tb[ETHTOOL_A_CHANNELS_RX_COUNT], &mod);
  ethnl_update_u32(&c.tx_count, tb[ETHTOOL_A_CHANNELS_TX_COUNT], &mod);
  ethnl_update_u32(&c.other_count, tb[ETHTOOL_A_CHANNELS_OTHER_COUNT], &mod);
  ethnl_update_u32(&c.combined_count, tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT], &mod_combined);
  mod |= mod_combined;
  // A request that matches the current state succeeds without a driver call or a notification.
  if (!mod) return 0;

  ret = -EINVAL;
  {
    const struct nlattr *err_attr = nullptr;
    // Assumed true and reset only in the final branch. The first excess in the order receive,
    // transmit, other, combined is the one reported.
    bool over = true;
    if (c.rx_count > c.max_rx)
      err_attr = tb[ETHTOOL_A_CHANNELS_RX_COUNT];
    else if (c.tx_count > c.max_tx)
      err_attr = tb[ETHTOOL_A_CHANNELS_TX_COUNT];
    else if (c.other_count > c.max_other)
      err_attr = tb[ETHTOOL_A_CHANNELS_OTHER_COUNT];
    else if (c.combined_count > c.max_combined)
      err_attr = tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT];
    else
      over = false;
    if (over) {
      nl_set_err_msg_attr(info->extack, err_attr, "requested channel count exceeds maximum");
      return ret;
    }
  }
  // At least one receive and one transmit channel must remain.
  {
    u16 err_type = 0;
    // A combined channel serves both directions, so the separate counts matter only when there is
    // none.
    if (!c.combined_count && !c.rx_count)
      err_type = ETHTOOL_A_CHANNELS_RX_COUNT;
    else if (!c.combined_count && !c.tx_count)
      err_type = ETHTOOL_A_CHANNELS_TX_COUNT;
    if (err_type) {
      // Blames the attribute that caused the shortage. Going from 4 combined channels to 0 on a
      // device with no separate receive channels first selects the receive count, which the
      // request may not contain; the changed combined count is named instead.
      if (mod_combined) err_type = ETHTOOL_A_CHANNELS_COMBINED_COUNT;
      nl_set_err_msg_attr(info->extack, tb[err_type],
                          "requested channel counts would result in no RX or TX channel being configured");
      return ret;
    }
  }
  // The receive queues the user's indirection table points at must stay.
  u32 max_rx_in_use = 0;
  // Applies only to a table the user configured, and is skipped if the highest queue cannot be
  // obtained. Queues count from 0, so if the table uses queue 5, 4 combined plus 1 receive channel
  // is too few (5 <= 5), while 4 plus 2 will do.
  if ((dev->priv_flags & IFF_RXFH_CONFIGURED) && !ethtool_rss_max_queue(dev, &max_rx_in_use) &&
      c.combined_count + c.rx_count <= max_rx_in_use) {
    nl_set_err_msg(info->extack, "requested channel counts are too low for existing indirection table settings");
    return ret;
  }
  // The driver gets the complete record, with untouched counts as it reported them.
  ret = ops->set_channels(dev, &c);
  if (ret < 0) return ret;
  // Listeners are told only after the driver has accepted the change.
  ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF, nullptr);
  return ret;
}

// The null slot is an optional step that this message does not use.
const struct ethnl_set_steps channels_set_steps = {ETHTOOL_A_CHANNELS_HEADER, channels_supported,
                                              nullptr, channels_apply};

} // namespace

int ethnl_set_channels(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &channels_set_steps);
}
