// The wake-on-LAN messages: enabled and supported modes as a bit set, and
// the SecureOn password, which only an administrator's own request sees.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// Reads and changes a device's wake-on-LAN settings over ethtool netlink. For a read,
// ethnl_wol_request_ops names the callbacks: wol_prepare_data takes a snapshot from the driver
// into a wol_reply_data, and wol_reply_size and wol_fill_reply then work from that snapshot
// without asking the device again. For a write, ethnl_set_wol passes wol_set_steps to
// ethnl_set_run, and wol_apply fetches the current settings, merges the request into them and
// calls the driver only if something changed.
inline constexpr unsigned int WOL_MODE_COUNT = 8;
inline constexpr unsigned int SOPASS_LEN = 6;

// base has to stay the first member, because the callbacks cast the ethnl_reply_data pointer they
// are given straight to this type.
struct wol_reply_data {
  struct ethnl_reply_data base;
  struct wol_record wol;
  bool show_sopass;
};

int wol_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                     struct genl_request_info *info) {
  auto *data = (struct wol_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  if (!dev->ethtool_ops->get_wol) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  data->wol.cmd = ETHTOOL_GWOL;
  dev->ethtool_ops->get_wol(dev, &data->wol);
  ethnl_ops_complete(dev);
  // Only a direct request (which needs the administration capability)
  // sees the password; notifications and dumps never carry it.
  data->show_sopass = info && (data->wol.supported & WAKE_MAGICSECURE);
  return 0;
}

int wol_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct wol_reply_data *)reply_base;
  int len = ethnl_bitset32_length(&data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT, wol_mode_names,
                                  req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
  if (len < 0) return len;
  // The same show_sopass test decides in wol_fill_reply whether the password is written; if the
  // two differed, the reply could run out of room and end in -EMSGSIZE.
  if (data->show_sopass) len += nla_total_size(SOPASS_LEN);
  return len;
}

int wol_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct wol_reply_data *)reply_base;
  int ret = ethnl_bitset32_write(skb, ETHTOOL_A_WOL_MODES, &data->wol.wolopts, &data->wol.supported,
                                 WOL_MODE_COUNT, wol_mode_names, req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
  if (ret < 0) return ret;
  if (data->show_sopass && nla_put(skb, ETHTOOL_A_WOL_SOPASS, SOPASS_LEN, data->wol.sopass)) return -EMSGSIZE;
  return 0;
}

} // namespace

const struct ethnl_request_ops ethnl_wol_request_ops = {
    .request_cmd = ETHTOOL_MSG_WOL_GET,
    .reply_cmd = ETHTOOL_MSG_WOL_GET_REPLY,
    .hdr_attr = ETHTOOL_A_WOL_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct wol_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = wol_prepare_data,
    .reply_size = wol_reply_size,
    .fill_reply = wol_fill_reply,
    .cleanup_data = nullptr,
};

const struct nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_WOL_HEADER
    ethnl_bitset_nest(),  // ETHTOOL_A_WOL_MODES
    {.type = NLA_BINARY, .validation = 0, .len = SOPASS_LEN},  // ETHTOOL_A_WOL_SOPASS
};

namespace {

// Both operations are required even for a write, since wol_apply reads the settings before it
// changes them.
bool wol_supported(const struct ethtool_ops *ops) { return ops->get_wol && ops->set_wol; }

int wol_apply(struct net_device *dev, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int ret = 0;
  struct wol_record wol = {};
  wol.cmd = ETHTOOL_GWOL;
  ops->get_wol(dev, &wol);
  bool mod = false;
  ret = ethnl_bitset32_apply(&wol.wolopts, WOL_MODE_COUNT, tb[ETHTOOL_A_WOL_MODES], wol_mode_names, info->extack,
                             &mod);
  if (ret < 0) return ret;
  // The test runs on the merged modes: with supported 0x21 and wolopts 0x23, 0x23 & ~0x21 leaves
  // 0x02, so the request is refused before set_wol is called.
  if (wol.wolopts & ~wol.supported) {
    nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_MODES], "cannot enable unsupported WoL mode");
    return -EINVAL;
  }
  if (tb[ETHTOOL_A_WOL_SOPASS]) {
    if (!(wol.supported & WAKE_MAGICSECURE)) {
      nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_SOPASS], "magicsecure not supported, cannot set password");
      return -EINVAL;
    }
    ethnl_update_binary(wol.sopass, SOPASS_LEN, tb[ETHTOOL_A_WOL_SOPASS], &mod);
  }
  // A request that asks for what is already set succeeds here, with no driver call and no
  // notification.
  if (!mod) return 0;
  ret = ops->set_wol(dev, &wol);
  if (ret) return ret;
  // Updated only once the driver has accepted the settings, so that a failed set_wol leaves the
  // flag as it was.
  dev->wol_enabled = wol.wolopts != 0;
  ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF, nullptr);
  return ret;
}

const struct ethnl_set_steps wol_set_steps = {ETHTOOL_A_WOL_HEADER, wol_supported, nullptr, wol_apply};

} // namespace

int ethnl_set_wol(struct skbuff *, struct genl_request_info *info) {
  return ethnl_set_run(info, &wol_set_steps);
}
