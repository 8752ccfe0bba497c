// The private-flags messages: the driver's own flags (at most 32) as a
// bit set named by the driver's private-flag strings.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"

namespace {

// Reads and changes a driver's private flags, held as one 32-bit word plus a table of names. For a
// get, the prepare hook copies the flags and names inside the driver's begin/complete bracket, the
// size and fill hooks turn that copy into a bit set, and cleanup frees the names. A set reads the
// current word, applies the request's bit set to it and calls the driver if something changed.
// Both paths learn the flag count from the same helper, which caps it at 32.
inline constexpr int MAX_PRIV_FLAGS = 32;

struct privflags_reply_data {
  struct ethnl_reply_data base;
  // Allocated by get_priv_flags_info and owned by the reply until privflags_cleanup_data frees it.
  const ethtool_gstring *priv_flag_names;
  unsigned int n_priv_flags;
  u32 priv_flags;
};

// The flag count and, when names is given, the names (freed by the caller).
int get_priv_flags_info(struct net_device *dev, unsigned int *count, const ethtool_gstring **names) {
  // Writes through count and names on success alone, so after an error the caller's variables keep
  // their old values and there is no buffer to free.
  const struct ethtool_ops *ops = dev->ethtool_ops;
  int n = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
  if (n < 0) return n;
  // Keeps the driver's own count for sizing the buffer, as n may be cut. With 40 reported flags, n
  // becomes 32 but the buffer gets 40 entries.
  int reported = n;
  if (n > MAX_PRIV_FLAGS) {
    WARN_ONCE(1, "device %s reports more than 32 private flags (%d)\n", netdev_name(dev), n);
    n = MAX_PRIV_FLAGS;
  }
  if (names) {
    // The driver writes every name it reports, so the buffer holds them
    // all even when only the first 32 are used.
    if ((unsigned int)reported >= (1u << 27)) return -ENOMEM;
    // A count of 0 still allocates one entry, so names is non-null after success.
    auto *buf = (ethtool_gstring *)kcalloc((size_t)(reported ? reported : 1), ETH_GSTRING_LEN, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    ops->get_strings(dev, ETH_SS_PRIV_FLAGS, (u8 *)buf);
    *names = buf;
  }
  *count = (unsigned int)n;
  return 0;
}

// A mask of the n lowest bits: 0 gives 0 and 3 gives 7. 32 is handled apart because shifting a
// 32-bit value by 32 is undefined.
u32 low_bits(unsigned int n) { return n >= 32 ? ~0u : (1u << n) - 1; }

int privflags_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                           struct genl_request_info *) {
  auto *data = (struct privflags_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_priv_flags || !ops->get_sset_count || !ops->get_strings) return -EOPNOTSUPP;
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  ret = get_priv_flags_info(dev, &data->n_priv_flags, &data->priv_flag_names);
  // Drops bits the driver sets beyond its count, for which there is no name.
  if (ret >= 0) data->priv_flags = ops->get_priv_flags(dev) & low_bits(data->n_priv_flags);
  ethnl_ops_complete(dev);
  return ret;
}

int privflags_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct privflags_reply_data *)reply_base;
  // Must stay the same mask and arguments as in privflags_fill_reply, or the computed size would
  // no longer match what is written.
  u32 all = low_bits(data->n_priv_flags);
  return ethnl_bitset32_length(&data->priv_flags, &all, data->n_priv_flags, data->priv_flag_names,
                               ethnl_compact(req));
}

int privflags_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req,
                         const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct privflags_reply_data *)reply_base;
  u32 all = low_bits(data->n_priv_flags);
  return ethnl_bitset32_write(skb, ETHTOOL_A_PRIVFLAGS_FLAGS, &data->priv_flags, &all, data->n_priv_flags,
                              data->priv_flag_names, ethnl_compact(req));
}

void privflags_cleanup_data(struct ethnl_reply_data *reply_base) {
  auto *data = (struct privflags_reply_data *)reply_base;
  kfree((void *)data->priv_flag_names);
  data->priv_flag_names = nullptr;
}

} // namespace

const struct ethnl_request_ops ethnl_privflags_request_ops = {
    .request_cmd = ETHTOOL_MSG_PRIVFLAGS_GET,
    .reply_cmd = ETHTOOL_MSG_PRIVFLAGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PRIVFLAGS_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct privflags_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = privflags_prepare_data,
    .reply_size = privflags_reply_size,
    .fill_reply = privflags_fill_reply,
    .cleanup_data = privflags_cleanup_data,
};

const struct nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_PRIVFLAGS_HEADER
    ethnl_bitset_nest(),  // ETHTOOL_A_PRIVFLAGS_FLAGS
};

int ethnl_set_privflags(struct skbuff *, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  if (!tb[ETHTOOL_A_PRIVFLAGS_FLAGS]) return -EINVAL;
  bool compact;
  // The form is settled first because it decides whether names are needed: a compact bit set is
  // applied without them.
  int ret = ethnl_bitset_form_compact(tb[ETHTOOL_A_PRIVFLAGS_FLAGS], &compact);
  if (ret < 0) return ret;
  struct ethnl_req_info req_info = {};
  // From here on the request holds the device, and each later exit has to pass a dev_put.
  ret = ethnl_header_parse(&req_info, tb[ETHTOOL_A_PRIVFLAGS_HEADER], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct net_device *dev = req_info.dev;
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_priv_flags || !ops->set_priv_flags || !ops->get_sset_count || !ops->get_strings) {
    dev_put(dev);
    return -EOPNOTSUPP;
  }
  // Reading, changing and writing the flags happen under one lock, so two requests cannot both
  // start from the same old word and lose a change.
  rtnl_lock();
  ret = ethnl_ops_begin(dev);
  if (ret >= 0) {
    const ethtool_gstring *names = nullptr;
    unsigned int nflags;
    ret = get_priv_flags_info(dev, &nflags, compact ? nullptr : &names);
    if (ret >= 0) {
      u32 flags = ops->get_priv_flags(dev);
      bool mod = false;
      ret = ethnl_bitset32_apply(&flags, nflags, tb[ETHTOOL_A_PRIVFLAGS_FLAGS], names, info->extack, &mod);
      if (ret >= 0 && mod) {
        // An unchanged word returns 0 with neither a driver call nor a notification, and a refused
        // write is not announced.
        ret = ops->set_priv_flags(dev, flags);
        if (ret >= 0) ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF, nullptr);
      }
    }
    kfree((void *)names);
    ethnl_ops_complete(dev);
  }
  rtnl_unlock();
  dev_put(dev);
  return ret < 0 ? ret : 0;
}
