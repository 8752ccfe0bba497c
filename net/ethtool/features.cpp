// The features messages: the device's changeable, requested, active and
// never-changing offload features as bit sets, and the request that sets
// the requested ones and answers with what it could not obtain.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"

namespace {

// Rounds up to whole 32-bit words: 59 features give (59 + 31) / 32 = 2. The two conversion
// functions below use words 0 and 1 by number, so they depend on this being 2.
inline constexpr unsigned int FEATURE_WORDS = (NETDEV_FEATURE_COUNT + 31) / 32;
// Features ethtool never changes: VLAN-challenged, lockless transmit,
// namespace-local.
inline constexpr netdev_features_t NETIF_F_NEVER_CHANGE = NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
// One bit for each feature number below the count, for clearing stray bits above them. The shift
// requires the count to be smaller than the width of netdev_features_t.
inline constexpr netdev_features_t NETIF_F_ETHTOOL_BITS = (netdev_features_t(1) << NETDEV_FEATURE_COUNT) - 1;
// 0x3400 is bits 10, 12 and 13, the positions of "vlan-challenged", "tx-lockless" and
// "netns-local" in ethtool_feature_names.
static_assert(NETIF_F_NEVER_CHANGE == 0x3400);

struct features_reply_data {
  struct ethnl_reply_data base;
  u32 hw[FEATURE_WORDS];
  u32 wanted[FEATURE_WORDS];
  u32 active[FEATURE_WORDS];
  u32 nochange[FEATURE_WORDS];
  // Serves as the mask for hw, so that set is sent with every feature covered, not just those that
  // are on.
  u32 all[FEATURE_WORDS];
};

// The low word comes first: feature 33, "tx-udp-segmentation", becomes bit 1 of dst[1].
void features_to_words(u32 *dst, netdev_features_t val) {
  dst[0] = (u32)val;
  dst[1] = (u32)(val >> 32);
}
netdev_features_t words_to_features(const u32 *src) {
  // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined. The
  // mask then drops bits beyond the last feature.
  return ((netdev_features_t)src[1] << 32 | src[0]) & NETIF_F_ETHTOOL_BITS;
}

// Everything comes from fields of the device and from constants, so no driver hook is called and
// no ethnl_ops_begin is needed.
int features_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
                          struct genl_request_info *) {
  auto *data = (struct features_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  features_to_words(data->hw, dev->hw_feature_mask & NETIF_F_ETHTOOL_BITS);
  features_to_words(data->wanted, dev->requested_features & NETIF_F_ETHTOOL_BITS);
  features_to_words(data->active, dev->features & NETIF_F_ETHTOOL_BITS);
  features_to_words(data->nochange, NETIF_F_NEVER_CHANGE);
  features_to_words(data->all, NETIF_F_ETHTOOL_BITS);
  return 0;
}

int features_reply_size(const struct ethnl_req_info *req, const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct features_reply_data *)reply_base;
  bool compact = ethnl_compact(req);
  const ethtool_gstring *names = ethtool_feature_names;
  int len = 0, ret;
  ret = ethnl_bitset32_length(data->hw, data->all, NETDEV_FEATURE_COUNT, names, compact);
  if (ret < 0) return ret;
  len += ret;
  ret = ethnl_bitset32_length(data->wanted, nullptr, NETDEV_FEATURE_COUNT, names, compact);
  if (ret < 0) return ret;
  len += ret;
  ret = ethnl_bitset32_length(data->active, nullptr, NETDEV_FEATURE_COUNT, names, compact);
  if (ret < 0) return ret;
  len += ret;
  ret = ethnl_bitset32_length(data->nochange, nullptr, NETDEV_FEATURE_COUNT, names, compact);
  if (ret < 0) return ret;
  return len + ret;
}

int features_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req,
                        const struct ethnl_reply_data *reply_base) {
  const auto *data = (const struct features_reply_data *)reply_base;
  bool compact = ethnl_compact(req);
  const ethtool_gstring *names = ethtool_feature_names;
  // The order and arguments match features_reply_size; the size reserved there is right only while
  // both handle the same four sets in the same way.
  int ret = ethnl_bitset32_write(skb, ETHTOOL_A_FEATURES_HW, data->hw, data->all, NETDEV_FEATURE_COUNT, names,
                                 compact);
  if (ret < 0) return ret;
  ret = ethnl_bitset32_write(skb, ETHTOOL_A_FEATURES_WANTED, data->wanted, nullptr, NETDEV_FEATURE_COUNT, names,
                             compact);
  if (ret < 0) return ret;
  ret = ethnl_bitset32_write(skb, ETHTOOL_A_FEATURES_ACTIVE, data->active, nullptr, NETDEV_FEATURE_COUNT, names,
                             compact);
  if (ret < 0) return ret;
  return ethnl_bitset32_write(skb, ETHTOOL_A_FEATURES_NOCHANGE, data->nochange, nullptr, NETDEV_FEATURE_COUNT,
                              names, compact);
}

// The answer to a set: the wished bits not obtained and the active bits
// that changed, each as value and mask.
int features_send_reply(struct net_device *dev, struct genl_request_info *info, const u32 *wanted,
                        const u32 *wanted_mask, const u32 *active, const u32 *active_mask, bool compact) {
  const ethtool_gstring *names = ethtool_feature_names;
  int len = ethnl_bitset32_length(wanted, wanted_mask, NETDEV_FEATURE_COUNT, names, compact);
  if (len < 0) goto err;
  {
    // The braces end the scope of this variable before the err label, since C++ does not allow a
    // goto to jump over an initialisation into its scope.
    int more = ethnl_bitset32_length(active, active_mask, NETDEV_FEATURE_COUNT, names, compact);
    if (more < 0) goto err;
    len += more + ETHNL_REPLY_HEADER_SIZE;
  }
  {
    void *reply_payload;
    struct skbuff *rskb = ethnl_reply_alloc((size_t)len, dev, ETHTOOL_MSG_FEATURES_SET_REPLY,
                                            ETHTOOL_A_FEATURES_HEADER, info, &reply_payload);
    if (!rskb) goto err;
    int ret = ethnl_bitset32_write(rskb, ETHTOOL_A_FEATURES_WANTED, wanted, wanted_mask, NETDEV_FEATURE_COUNT,
                                   names, compact);
    if (ret >= 0)
      ret = ethnl_bitset32_write(rskb, ETHTOOL_A_FEATURES_ACTIVE, active, active_mask, NETDEV_FEATURE_COUNT, names,
                                 compact);
    if (ret < 0) {
      // The message was allocated with the length computed above, so a failed write means that the
      // computation and the writing disagree.
      WARN_ONCE(1, "calculated message payload length (%d) not sufficient\n", len);
      // The label below does not free anything, so the message has to be released before the jump.
      nlmsg_free(rskb);
      goto err;
    }
    genlmsg_end(rskb, reply_payload);
    // genlmsg_reply takes over the message, whether or not it can be delivered, so it is not freed
    // here.
    return genlmsg_reply(rskb, info);
  }
// Every failure that lands here becomes -ENOMEM, whatever its first cause. The features have been
// changed by then, so this error tells of a lost answer, not of a change undone.
err:
  nl_set_err_msg(info->extack, "failed to send reply message");
  return -ENOMEM;
}

} // namespace

const struct ethnl_request_ops ethnl_features_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEATURES_GET,
    .reply_cmd = ETHTOOL_MSG_FEATURES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_FEATURES_HEADER,
    .req_info_size = sizeof(struct ethnl_req_info),
    .reply_data_size = sizeof(struct features_reply_data),
    .allow_nodev_do = 0,
    .parse_request = nullptr,
    .prepare_data = features_prepare_data,
    .reply_size = features_reply_size,
    .fill_reply = features_fill_reply,
    .cleanup_data = nullptr,
};

// Only the wanted set may be sent. The other three are results the kernel reports, and a request
// that contains one is rejected by the policy.
const struct nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_FEATURES_HEADER
    {.type = NLA_REJECT},  // ETHTOOL_A_FEATURES_HW
    ethnl_bitset_nest(),  // ETHTOOL_A_FEATURES_WANTED
    {.type = NLA_REJECT},  // ETHTOOL_A_FEATURES_ACTIVE
    {.type = NLA_REJECT},  // ETHTOOL_A_FEATURES_NOCHANGE
};

int ethnl_set_features(struct skbuff *, struct genl_request_info *info) {
  struct nlattr **tb = info->attrs;
  // Tested before the header is parsed, so there is no device reference to give back yet.
  if (!tb[ETHTOOL_A_FEATURES_WANTED]) return -EINVAL;
  struct ethnl_req_info req_info = {};
  int ret = ethnl_header_parse(&req_info, tb[ETHTOOL_A_FEATURES_HEADER], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct net_device *dev = req_info.dev;
  // The lock is held from the first reading of the features to the notification, so the comparison
  // of old and new sees only this request's effect.
  rtnl_lock();
  {
    // Both values are saved first because the recomputation below overwrites dev->features, and
    // the answer needs to know what changed.
    netdev_features_t old_active = dev->features, old_wanted = dev->requested_features;
    u32 req_wanted[FEATURE_WORDS], req_mask[FEATURE_WORDS];
    ret = ethnl_bitset32_read_pair(req_wanted, req_mask, NETDEV_FEATURE_COUNT, tb[ETHTOOL_A_FEATURES_WANTED],
                                   ethtool_feature_names, info->extack);
    if (ret < 0) goto out;
    netdev_features_t wish = words_to_features(req_wanted), mask = words_to_features(req_mask);
    // A list states the whole wish, so its mask covers every bit: the
    // features ethtool never changes are left out of it unless listed.
    if (nla_find_nested(tb[ETHTOOL_A_FEATURES_WANTED], ETHTOOL_A_BITSET_NOMASK) && !(wish & NETIF_F_NEVER_CHANGE))
      mask &= ~NETIF_F_NEVER_CHANGE;
    // Any such bit still in the mask was named by the request itself, and it is refused even if
    // its value would stay the same.
    if (mask & NETIF_F_NEVER_CHANGE) {
      nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEATURES_WANTED], "attempt to change non-ethtool features");
      ret = -EINVAL;
      goto out;
    }
    // Bits in the mask come from the wish and the rest keep their old value: with old 1100, mask
    // 0110 and wish 0010, the result is 1000 | 0010 = 1010.
    netdev_features_t new_wanted = ((old_wanted & ~mask) | (wish & mask)) & NETIF_F_ETHTOOL_BITS;
    if (new_wanted != (old_wanted & NETIF_F_ETHTOOL_BITS)) {
      dev->requested_features = new_wanted & dev->hw_feature_mask;
      netdev_recompute_features(dev);
    }
    netdev_features_t new_active = dev->features;
    ret = 0;
    if (!(req_info.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
      u32 w[FEATURE_WORDS], wm[FEATURE_WORDS], a[FEATURE_WORDS], am[FEATURE_WORDS];
      features_to_words(w, wish);
      // Keeps the bits that were asked for and ended up different. If "tx-tcp-segmentation" was
      // wished on but is still off, its bit 16 stays in the mask; had it come on, the exclusive or
      // would clear it.
      features_to_words(wm, mask & (wish ^ new_active));
      features_to_words(a, new_active & NETIF_F_ETHTOOL_BITS);
      // Covers every feature that switched, including ones the request did not name but the
      // recomputation turned on or off along with it.
      features_to_words(am, (old_active ^ new_active) & NETIF_F_ETHTOOL_BITS);
      ret = features_send_reply(dev, info, w, wm, a, am, ethnl_compact(&req_info));
    }
    // Compares the active features, not the requested ones, so a wish that had no effect causes no
    // notification.
    if (old_active != new_active) netdev_features_change(dev);
  }
out:
  // Success and the errors after locking all leave through here, which releases the lock and then
  // the reference that came with the parsed header.
  rtnl_unlock();
  dev_put(dev);
  return ret;
}
