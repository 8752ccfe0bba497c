// Cable tests: the requests that start a PHY's cable test or TDR
// measurement, the one-shot "started" notification, and the routines PHY
// drivers use to build and send the results notification.
#include "netlink.h"
#include "netlink_attrs.h"
#include "net/phy.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"

namespace {

// The upper limit for both ends of a TDR range, and the default far end.
constexpr u32 MAX_CABLE_LENGTH_CM = 15000;
constexpr u32 TDR_DEFAULT_FIRST = 100, TDR_DEFAULT_STEP = 100;

// Called after the PHY has accepted the test. It returns nothing: a failure to build the message
// is only logged, as the test is already under way.
void ethnl_cable_test_started(struct phy_device *phydev, u8 cmd) {
  struct net_device *dev = phydev->attached_dev;
  // Preset for the allocation failure below; the later steps overwrite it.
  int err = -ENOMEM;
  struct skbuff *skb = genlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) goto out;
  {
    void *ehdr = ethnl_bcast_put(skb, cmd);
    if (!ehdr) {
      err = -EMSGSIZE;
      goto out_free;
    }
    err = ethnl_header_put(skb, dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
    if (err) goto out_free;
    err = nla_put_u8(skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
    if (err) goto out_free;
    genlmsg_end(skb, ehdr);
    // The message is handed over here, so the function returns without passing through the free
    // below.
    ethnl_multicast_send(skb, dev);
    return;
  }
out_free:
  nlmsg_free(skb);
out:
  netdev_err(dev, "%s: Error %pe\n", "ethnl_cable_test_started", ERR_PTR(err));
}

const struct nla_policy cable_test_tdr_act_cfg_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1] = {
    {},
    {.type = NLA_U32},  // ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST
    {.type = NLA_U32},  // ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST
    {.type = NLA_U32},  // ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP
    {.type = NLA_U8},   // ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR
};

// The TDR configuration: defaults, replaced by the values given, then checked.
int cable_test_tdr_cfg(const struct nlattr *nest, struct genl_request_info *info, struct phy_tdr_config *cfg) {
  // Defaults go in first, so a request may give any subset of the values and the checks below see
  // the complete combination.
  cfg->first = TDR_DEFAULT_FIRST;
  cfg->last = MAX_CABLE_LENGTH_CM;
  cfg->step = TDR_DEFAULT_STEP;
  cfg->pair = PHY_PAIR_ALL;
  if (!nest) return 0;
  struct nlattr *tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1];
  int ret = nla_parse_nested(tb, ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX, nest, cable_test_tdr_act_cfg_policy, info->extack);
  if (ret < 0) return ret;
  if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST]) cfg->first = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST]);
  if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST]) cfg->last = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST]);
  if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP]) cfg->step = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP]);
  if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]) {
    // 0 to 3 select a pair; values of 128 and above mean all pairs.
    s8 pair = (s8)nla_get_u8(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]);
    // The signed cast splits the range: 200 becomes -56 and selects all pairs, while 4 to 127 stay
    // positive and are refused here.
    if (pair >= 4) {
      nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR], "invalid pair parameter");
      return -EINVAL;
    }
    cfg->pair = pair < 0 ? PHY_PAIR_ALL : pair;
  }
  // The default lies within the limit, so this can only fail for a value the request supplied, and
  // the attribute named in the error is present.
  if (cfg->first > MAX_CABLE_LENGTH_CM) {
    nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST], "invalid first parameter");
    return -EINVAL;
  }
  if (cfg->last > MAX_CABLE_LENGTH_CM) {
    nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST], "invalid last parameter");
    return -EINVAL;
  }
  // Set without an attribute, since either end may be the one left at its default.
  if (cfg->first > cfg->last) {
    nl_set_err_msg(info->extack, "invalid first/last parameter");
    return -EINVAL;
  }
  // Has to be tested separately, because a step of 0 would pass the comparison with the range
  // below.
  if (!cfg->step) {
    nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "invalid step parameter");
    return -EINVAL;
  }
  // The subtraction cannot wrap, as first <= last was established above. Defaults count too: a
  // request giving only last = 150 leaves a range of 50 and is refused because the default step is
  // 100. Equal ends are refused for any step.
  if (cfg->step > cfg->last - cfg->first) {
    nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], "step parameter too big");
    return -EINVAL;
  }
  return 0;
}

// The common start: header, PHY, (for TDR) the configuration, lock, the
// driver's bracket, the PHY layer's operation, and the started
// notification on success.
int cable_test_start(struct genl_request_info *info, bool tdr) {
  // The two requests number their header attribute separately, so the right one is chosen before
  // parsing.
  const u16 hdr_attr = tdr ? (u16)ETHTOOL_A_CABLE_TEST_TDR_HEADER : (u16)ETHTOOL_A_CABLE_TEST_HEADER;
  struct ethnl_req_info req_info = {};
  struct phy_tdr_config cfg;
  // On success a device reference is held, which is why later exits go through out_dev_put, while
  // a failure here returns directly.
  int ret = ethnl_header_parse(&req_info, info->attrs[hdr_attr], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct net_device *dev = req_info.dev;
  if (!dev->phydev) {
    ret = -EOPNOTSUPP;
    goto out_dev_put;
  }
  if (tdr) {
    // Checked before the lock is taken, so a malformed request never reaches the driver. cfg is
    // filled in only for TDR and is not read otherwise.
    ret = cable_test_tdr_cfg(info->attrs[ETHTOOL_A_CABLE_TEST_TDR_CFG], info, &cfg);
    if (ret < 0) goto out_dev_put;
  }
  rtnl_lock();
  // On failure the matching complete call must be skipped, hence the jump straight to the unlock.
  ret = ethnl_ops_begin(dev);
  if (ret < 0) goto out_rtnl;
  {
    // The table and each of its operations are optional; a missing one gives -EOPNOTSUPP, but
    // still passes through ethnl_ops_complete.
    const struct phy_ethtool_table *ops = ethtool_phy_ops;
    if (tdr)
      ret = ops && ops->start_cable_test_tdr ? ops->start_cable_test_tdr(dev->phydev, info->extack, &cfg)
                                             : -EOPNOTSUPP;
    else
      ret = ops && ops->start_cable_test ? ops->start_cable_test(dev->phydev, info->extack) : -EOPNOTSUPP;
  }
  ethnl_ops_complete(dev);
  // Sent still under the RTNL lock, and only if the operation returned exactly 0. The notification
  // type tells listeners which kind of test began.
  if (!ret) ethnl_cable_test_started(dev->phydev, tdr ? (u8)ETHTOOL_MSG_CABLE_TEST_TDR_NTF : (u8)ETHTOOL_MSG_CABLE_TEST_NTF);
out_rtnl:
  rtnl_unlock();
out_dev_put:
  dev_put(dev);
  return ret;
}

// Appends one entry (a nest of type `type` in the open results nest) by `fill`.
template <typename Fill> int cable_test_entry(struct phy_device *phydev, u16 type, Fill fill) {
  // Entries are accepted only between ethnl_cable_test_alloc and the finishing or freeing of the
  // message; outside that span both pointers are null.
  if (!phydev->skb || !phydev->nest) return -EINVAL;
  struct nlattr *nest = nla_nest_start(phydev->skb, type);
  if (!nest) return -EMSGSIZE;
  // fill returns true when the message has no room. Cancelling removes just this entry, so those
  // added before it stay intact and the message can still be sent.
  if (fill(phydev->skb)) {
    nla_nest_cancel(phydev->skb, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(phydev->skb, nest);
  return 0;
}

} // namespace

const struct nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_CABLE_TEST_HEADER
};

// The nested policy lets the configuration be validated along with the request; cable_test_tdr_cfg
// then parses the nest with the same table.
const struct nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_CABLE_TEST_TDR_HEADER
    {.type = NLA_NESTED, .validation = 0, .len = ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX,
     .nested_policy = cable_test_tdr_act_cfg_policy},  // ETHTOOL_A_CABLE_TEST_TDR_CFG
};

int ethnl_act_cable_test(struct skbuff *, struct genl_request_info *info) { return cable_test_start(info, false); }

int ethnl_act_cable_test_tdr(struct skbuff *, struct genl_request_info *info) { return cable_test_start(info, true); }

// Opens the results message and leaves its nest open, so entries can be appended as the PHY
// delivers them. ethnl_cable_test_finished or ethnl_cable_test_free must follow to release it.
int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd) {
  struct skbuff *skb = genlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  int err = -EMSGSIZE;
  void *ehdr = ethnl_bcast_put(skb, cmd);
  if (!ehdr) goto out;
  err = ethnl_header_put(skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
  if (err) goto out;
  err = nla_put_u8(skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
  if (err) goto out;
  {
    struct nlattr *nest = nla_nest_start(skb, ETHTOOL_A_CABLE_TEST_NTF_NEST);
    if (!nest) {
      err = -EMSGSIZE;
      goto out;
    }
    // Stored only once every step has succeeded, so a failed call leaves phydev without a pointer
    // to the freed message.
    phydev->skb = skb;
    phydev->ehdr = ehdr;
    phydev->nest = nest;
  }
  return 0;
out:
  nlmsg_free(skb);
  return err;
}

// Drops an unsent message. Clearing the pointers makes a second call harmless and turns away late
// entries in cable_test_entry.
void ethnl_cable_test_free(struct phy_device *phydev) {
  if (phydev->skb) nlmsg_free(phydev->skb);
  phydev->skb = nullptr;
  phydev->ehdr = nullptr;
  phydev->nest = nullptr;
}

void ethnl_cable_test_finished(struct phy_device *phydev) {
  if (!phydev->skb) return;
  // The inner nest is closed before the message, since each end call fixes a length that must
  // cover all that was added.
  nla_nest_end(phydev->skb, phydev->nest);
  genlmsg_end(phydev->skb, phydev->ehdr);
  ethnl_multicast_send(phydev->skb, phydev->attached_dev);
  // The message now belongs to the send path, so the pointers are cleared without freeing it.
  phydev->skb = nullptr;
  phydev->ehdr = nullptr;
  phydev->nest = nullptr;
}

int ethnl_cable_test_result(struct phy_device *phydev, u8 pair, u8 result) {
  // The lambda runs before cable_test_entry returns, so capturing the arguments by reference is
  // sound. || stops at the first put that fails.
  return cable_test_entry(phydev, ETHTOOL_A_CABLE_NEST_RESULT, [&](struct skbuff *skb) {
    return nla_put_u8(skb, ETHTOOL_A_CABLE_RESULT_PAIR, pair) || nla_put_u8(skb, ETHTOOL_A_CABLE_RESULT_CODE, result);
  });
}

int ethnl_cable_test_fault_length(struct phy_device *phydev, u8 pair, u32 cm) {
  return cable_test_entry(phydev, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH, [&](struct skbuff *skb) {
    return nla_put_u8(skb, ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR, pair) ||
           nla_put_u32(skb, ETHTOOL_A_CABLE_FAULT_LENGTH_CM, cm);
  });
}

int ethnl_cable_test_amplitude(struct phy_device *phydev, u8 pair, s16 mv) {
  // The amplitude is signed but travels as its 16-bit pattern: -200 is sent as 65336, and the
  // reader has to convert it back.
  return cable_test_entry(phydev, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE, [&](struct skbuff *skb) {
    return nla_put_u8(skb, ETHTOOL_A_CABLE_AMPLITUDE_PAIR, pair) ||
           nla_put_u16(skb, ETHTOOL_A_CABLE_AMPLITUDE_mV, (u16)mv);
  });
}

int ethnl_cable_test_pulse(struct phy_device *phydev, u16 mv) {
  return cable_test_entry(phydev, ETHTOOL_A_CABLE_TDR_NEST_PULSE,
                          [&](struct skbuff *skb) { return nla_put_u16(skb, ETHTOOL_A_CABLE_PULSE_mV, mv) != 0; });
}

// Distances are passed on as given, without the range checks made on a request.
int ethnl_cable_test_step(struct phy_device *phydev, u32 first, u32 last, u32 step) {
  return cable_test_entry(phydev, ETHTOOL_A_CABLE_TDR_NEST_STEP, [&](struct skbuff *skb) {
    return nla_put_u32(skb, ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE, first) ||
           nla_put_u32(skb, ETHTOOL_A_CABLE_STEP_LAST_DISTANCE, last) ||
           nla_put_u32(skb, ETHTOOL_A_CABLE_STEP_STEP_DISTANCE, step);
  });
}
