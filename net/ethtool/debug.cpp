// The debug messages: the driver's message-level mask as a list bit set.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// Has to equal the length of netif_msg_class_names, which is passed along with it as the name of
// each bit. Bits 0 to 14 of the mask are covered.
inline constexpr unsigned int MSG_CLASS_COUNT = 15;

struct debug_reply_data {
  struct ethnl_reply_data base;
  u32 msg_mask;
};

int debug_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                       struct genl_request_info *) {
  auto *data = (struct debug_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  if (!dev->ethtool_ops->get_msglevel) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  // get_msglevel returns the mask itself and has no way to report an error, so once
  // ethnl_ops_begin succeeds this function returns 0.
  data->msg_mask = dev->ethtool_ops->get_msglevel(dev);
  ethnl_ops_complete(dev);
  return 0;
}

// The size is worked out from the same mask, count, names and compact flag that debug_fill_reply
// writes with. A change to one call has to be made in the other, or the reply may not fit its
// buffer.
int debug_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct debug_reply_data *)reply_base;
  return ethnl_bitset32_length(&data->msg_mask, nullptr, MSG_CLASS_COUNT, netif_msg_class_names,
                               ethnl_compact(req));
}

int debug_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct debug_reply_data *)reply_base;
  return ethnl_bitset32_write(skb, ETHTOOL_A_DEBUG_MSGMASK, &data->msg_mask, nullptr, MSG_CLASS_COUNT,
                              netif_msg_class_names, ethnl_compact(req));
}

} // namespace

const struct ethnl_request_ops ethnl_debug_request_ops = {
    .request_cmd = ETHTOOL_MSG_DEBUG_GET,
    .reply_cmd = ETHTOOL_MSG_DEBUG_GET_REPLY,
    .hdr_attr = ETHTOOL_A_DEBUG_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct debug_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = debug_prepare_data,
    .reply_size = debug_reply_size,
    .fill_reply = debug_fill_reply,
    .cleanup_data = nullptr,
};

const struct nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_DEBUG_HEADER
    ethnl_bitset_nest(),  // ETHTOOL_A_DEBUG_MSGMASK
};

namespace {

// The getter is needed for a set as well, because debug_apply starts from the current mask.
bool debug_supported(const struct ethtool_ops *ops) { return ops->get_msglevel && ops->set_msglevel; }

int debug_apply(struct net_device *dev, struct genl_request_info *info) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // Starting from the present mask lets a request alter single bits, such as "link" alone, and
  // leave the other classes as they are.
  u32 msg_mask = ops->get_msglevel(dev);
  bool mod = false;
  int ret = ethnl_bitset32_apply(&msg_mask, MSG_CLASS_COUNT, info->attrs[ETHTOOL_A_DEBUG_MSGMASK],
                                 netif_msg_class_names, info->extack, &mod);
  // One test covers two exits: an error from the bit set, and a request that leaves the mask
  // unchanged, for which the driver is not called and no notification goes out.
  if (ret < 0 || !mod) return ret;
  ops->set_msglevel(dev, msg_mask);
  ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
  return 0;
}

// The null entry is the check step: the message level has no test of its own between the support
// test and debug_apply.
const struct ethnl_set_steps debug_set_steps = {ETHTOOL_A_DEBUG_HEADER, debug_supported, nullptr, debug_apply};

} // namespace

int ethnl_set_debug(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &debug_set_steps);
}
