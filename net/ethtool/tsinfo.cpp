// The timestamping-information message: the device's timestamping
// capabilities, transmit types and receive filters as list bit sets, and
// its hardware clock.
#include "netlink.h"
#include "netlink_attrs.h"
#include "nolvo/errno.h"

namespace {

constexpr unsigned int SOF_TIMESTAMPING_BITS = 15, TX_TYPE_BITS = 4, RX_FILTER_BITS = 16;

struct tsinfo_reply_data {
  struct ethnl_reply_data base;
  struct ts_info_record ts_info;
};

int tsinfo_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                        struct genl_request_info *) {
  auto *data = (struct tsinfo_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ret = ethtool_get_ts_info_common(dev, &data->ts_info);
  ethnl_ops_complete(dev);
  return ret;
}

struct tsinfo_set {
  u16 attr;
  unsigned int bits;
  const ethtool_gstring *names;
  const u32 *word;
};

void tsinfo_sets(const struct ts_info_record *ts, struct tsinfo_set out[3]) {
  out[0] = {ETHTOOL_A_TSINFO_TIMESTAMPING, SOF_TIMESTAMPING_BITS, sof_timestamping_names, &ts->so_timestamping};
  out[1] = {ETHTOOL_A_TSINFO_TX_TYPES, TX_TYPE_BITS, ts_tx_type_names, &ts->tx_types};
  out[2] = {ETHTOOL_A_TSINFO_RX_FILTERS, RX_FILTER_BITS, ts_rx_filter_names, &ts->rx_filters};
}

int tsinfo_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const struct ts_info_record *ts = &((const struct tsinfo_reply_data *)reply_base)->ts_info;
  bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
  struct tsinfo_set sets[3];
  tsinfo_sets(ts, sets);
  int len = 0;
  for (const struct tsinfo_set &s : sets) {
    if (!*s.word) continue;
    int ret = ethnl_bitset32_length(s.word, nullptr, s.bits, s.names, compact);
    if (ret < 0) return ret;
    len += ret;
  }
  if (ts->phc_index >= 0) len += nla_total_size(sizeof(u32));
  return len;
}

int tsinfo_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const struct ts_info_record *ts = &((const struct tsinfo_reply_data *)reply_base)->ts_info;
  bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
  struct tsinfo_set sets[3];
  tsinfo_sets(ts, sets);
  for (const struct tsinfo_set &s : sets) {
    if (!*s.word) continue;
    int ret = ethnl_bitset32_write(skb, s.attr, s.word, nullptr, s.bits, s.names, compact);
    if (ret < 0) return ret;
  }
  if (ts->phc_index >= 0 && nla_put_u32(skb, ETHTOOL_A_TSINFO_PHC_INDEX, (u32)ts->phc_index)) return -EMSGSIZE;
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_tsinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_TSINFO_GET,
    .reply_cmd = ETHTOOL_MSG_TSINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_TSINFO_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct tsinfo_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = tsinfo_prepare_data,
    .reply_size = tsinfo_reply_size,
    .fill_reply = tsinfo_fill_reply,
    .cleanup_data = nullptr,
};
