// The pause messages: autonegotiation and receive/transmit pause frames,
// with the driver's pause-frame counters when the request asks for
// statistics.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

constexpr u64 NOT_REPORTED = ~0ull;

struct pause_reply_data {
  struct ethnl_reply_data base;
  struct pause_record pauseparam;
  struct pause_stats_record pausestat;
};

int pause_prepare_data(const struct ethnl_req_info *req, struct ethnl_reply_data *reply_base,
                       struct genl_request_info *) {
  auto *data = (struct pause_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_pauseparam) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ops->get_pauseparam(dev, &data->pauseparam);
  data->pausestat.tx_pause_frames = NOT_REPORTED;
  data->pausestat.rx_pause_frames = NOT_REPORTED;
  if ((req->flags & ETHTOOL_FLAG_STATS) && ops->get_pause_stats) ops->get_pause_stats(dev, &data->pausestat);
  ethnl_ops_complete(dev);
  return 0;
}

int pause_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *) {
  int n = nla_total_size(sizeof(u8)) * 3;
  // The statistics nest with two 64-bit counters (4-aligned here: no padding attribute).
  if (req->flags & ETHTOOL_FLAG_STATS) n += nla_total_size(0) + nla_total_size(sizeof(u64)) * 2;
  return n;
}

int pause_put_stats(struct skbuff *skb, const struct pause_stats_record *stats) {
  struct nlattr *nest = nla_nest_start(skb, ETHTOOL_A_PAUSE_STATS);
  if (!nest) return -EMSGSIZE;
  if ((stats->tx_pause_frames != NOT_REPORTED &&
       nla_put_u64_64bit(skb, ETHTOOL_A_PAUSE_STAT_TX_FRAMES, stats->tx_pause_frames, ETHTOOL_A_PAUSE_STAT_PAD)) ||
      (stats->rx_pause_frames != NOT_REPORTED &&
       nla_put_u64_64bit(skb, ETHTOOL_A_PAUSE_STAT_RX_FRAMES, stats->rx_pause_frames, ETHTOOL_A_PAUSE_STAT_PAD))) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, nest);
  return 0;
}

int pause_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct pause_reply_data *)reply_base;
  const struct pause_record *p = &data->pauseparam;
  if (nla_put_u8(skb, ETHTOOL_A_PAUSE_AUTONEG, !!p->autoneg) || nla_put_u8(skb, ETHTOOL_A_PAUSE_RX, !!p->rx_pause) ||
      nla_put_u8(skb, ETHTOOL_A_PAUSE_TX, !!p->tx_pause))
    return -EMSGSIZE;
  if ((req->flags & ETHTOOL_FLAG_STATS) && pause_put_stats(skb, &data->pausestat)) return -EMSGSIZE;
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_pause_request_ops = {
    .request_cmd = ETHTOOL_MSG_PAUSE_GET,
    .reply_cmd = ETHTOOL_MSG_PAUSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PAUSE_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct pause_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = pause_prepare_data,
    .reply_size = pause_reply_size,
    .fill_reply = pause_fill_reply,
    .cleanup_data = nullptr,
};

const struct nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_PAUSE_HEADER
    {.type = NLA_U8},                        // ETHTOOL_A_PAUSE_AUTONEG
    {.type = NLA_U8},                        // ETHTOOL_A_PAUSE_RX
    {.type = NLA_U8},                        // ETHTOOL_A_PAUSE_TX
    {},                                      // the statistics are read-only
};

namespace {

bool pause_supported(const struct ethtool_ops *ops) { return ops->get_pauseparam && ops->set_pauseparam; }

int pause_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct pause_record p = {};
  ops->get_pauseparam(dev, &p);
  bool mod = false;
  ethnl_update_bool32(&p.autoneg, tb[ETHTOOL_A_PAUSE_AUTONEG], &mod);
  ethnl_update_bool32(&p.rx_pause, tb[ETHTOOL_A_PAUSE_RX], &mod);
  ethnl_update_bool32(&p.tx_pause, tb[ETHTOOL_A_PAUSE_TX], &mod);
  if (!mod) return 0;
  ret = ops->set_pauseparam(dev, &p);
  if (ret < 0) return ret;
  ethtool_notify(dev, ETHTOOL_MSG_PAUSE_NTF, nullptr);
  return ret;
}

const struct ethnl_set_steps pause_set_steps = {ETHTOOL_A_PAUSE_HEADER, pause_supported, nullptr, pause_apply};

} // namespace

int ethnl_set_pause(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &pause_set_steps);
}
