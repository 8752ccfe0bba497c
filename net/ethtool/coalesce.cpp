// The coalescing messages: the 22 interrupt-coalescing parameters, each
// reported when the driver supports it or it is set, and changed only
// when the driver supports it.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// Attribute n holds parameter n - 2; two of them are booleans carried as u8.
constexpr unsigned int param_of(u16 attr) { return attr - ETHTOOL_A_COALESCE_RX_USECS; }
// The reply, the set policy and the apply loop all choose between u8 and u32 through this one
// test, which keeps the three in step.
constexpr bool is_bool_attr(u16 attr) {
  return attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX;
}
// The last attribute is number 23, so its index is 23 - 2 = 21, the final slot of params. A gap in
// the attribute numbers would push this index past the end and stop the build.
static_assert(param_of(ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL) == COALESCE_PARAM_COUNT - 1);

// base has to stay the first member, because the callbacks receive a pointer to it and cast that
// to the whole structure.
struct coalesce_reply_data {
  struct ethnl_reply_data base;
  struct coalesce_record coalesce;
  // Bit p stands for parameter p. Keeping the mask here lets coalesce_fill_reply work from the
  // reply data alone.
  u32 supported_params;
};

int coalesce_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                          struct genl_request_info *) {
  auto *data = (struct coalesce_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  if (!dev->ethtool_ops->get_coalesce) return -EOPNOTSUPP;
  data->supported_params = dev->ethtool_ops->supported_coalesce_params;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  // The driver is called between ethnl_ops_begin and ethnl_ops_complete, and the latter runs even
  // when get_coalesce fails, so ret carries the driver's error past it.
  ret = dev->ethtool_ops->get_coalesce(dev, &data->coalesce);
  ethnl_ops_complete(dev);
  return ret;
}

int coalesce_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) {
  // This is an upper bound, since the fill may skip parameters. The two u8 attributes need no
  // separate sum: with header and padding they take 8 bytes like a u32, giving 22 * 8 = 176.
  return nla_total_size(sizeof(u32)) * (int)COALESCE_PARAM_COUNT;
}

int coalesce_fill_reply(struct skbuff *skb, const struct ethnl_req_info *,
                        const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct coalesce_reply_data *)reply_base;
  for (u16 attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; attr++) {
    u32 val = data->coalesce.params[param_of(attr)];
    // Attribute 5 has index 3, so its zero value is still sent when bit 3 of the mask is set; a
    // value other than zero is sent whatever the mask says.
    if (!val && !(data->supported_params & (1u << param_of(attr)))) continue;
    int ret = is_bool_attr(attr) ? nla_put_u8(skb, attr, val ? 1 : 0) : nla_put_u32(skb, attr, val);
    if (ret) return -EMSGSIZE;
  }
  return 0;
}

constexpr struct nla_policy coalesce_param_policy(u16 attr) {
  return {.type = is_bool_attr(attr) ? (u8)NLA_U8 : (u8)NLA_U32};
}


} // namespace

const struct ethnl_request_ops ethnl_coalesce_request_ops = {
    .request_cmd = ETHTOOL_MSG_COALESCE_GET,
    .reply_cmd = ETHTOOL_MSG_COALESCE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_COALESCE_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct coalesce_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = coalesce_prepare_data,
    .reply_size = coalesce_reply_size,
    .fill_reply = coalesce_fill_reply,
    .cleanup_data = nullptr,
};

// The table is indexed by attribute number, so the position of an entry matters: slot 0 is unused,
// slot 1 is the header and slots 2 to 23 are the parameters.
const struct nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_COALESCE_HEADER
    coalesce_param_policy(2),  coalesce_param_policy(3),  coalesce_param_policy(4),  coalesce_param_policy(5),
    coalesce_param_policy(6),  coalesce_param_policy(7),  coalesce_param_policy(8),  coalesce_param_policy(9),
    coalesce_param_policy(10), coalesce_param_policy(11), coalesce_param_policy(12), coalesce_param_policy(13),
    coalesce_param_policy(14), coalesce_param_policy(15), coalesce_param_policy(16), coalesce_param_policy(17),
    coalesce_param_policy(18), coalesce_param_policy(19), coalesce_param_policy(20), coalesce_param_policy(21),
    coalesce_param_policy(22), coalesce_param_policy(23),
};

namespace {

// Both hooks are required because coalesce_apply calls them without testing them, reading the
// current record before it writes one back.
bool coalesce_supported(const struct ethtool_ops *ops) { return ops->get_coalesce && ops->set_coalesce; }

int coalesce_check(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // Parameters the driver does not support are refused before anything else.
  for (u16 attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; attr++) {
    // Mere presence is enough for refusal, even if the value sent equals the current one. The
    // shift stays within 0 to 21.
    if (tb[attr] && !(ops->supported_coalesce_params & (1u << param_of(attr)))) {
      nl_set_err_msg_attr(info->extack, tb[attr], "cannot modify an unsupported parameter");
      return -EINVAL;
    }
  }
  return 0;
}

int coalesce_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  // Starting from zero means that a field the driver leaves alone goes back to it as zero, not as
  // stack contents.
  struct coalesce_record c = {};
  ret = ops->get_coalesce(dev, &c);
  if (ret < 0) return ret;
  bool mod = false;
  // One mod flag gathers the changes of the whole loop, so the driver gets a single call with the
  // complete record.
  for (u16 attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; attr++) {
    if (is_bool_attr(attr))
      ethnl_update_bool32(&c.params[param_of(attr)], tb[attr], &mod);
    else
      ethnl_update_u32(&c.params[param_of(attr)], tb[attr], &mod);
  }
  // A request that changes nothing succeeds without touching the driver or sending a notification.
  if (!mod) return 0;
  ret = ops->set_coalesce(dev, &c);
  if (ret < 0) return ret;
  ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF, nullptr);
  return ret;
}

const struct ethnl_set_steps coalesce_set_steps = {ETHTOOL_A_COALESCE_HEADER, coalesce_supported,
                                              coalesce_check, coalesce_apply};

} // namespace

int ethnl_set_coalesce(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &coalesce_set_steps);
}
