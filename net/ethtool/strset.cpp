// The string-set request: counts and strings of the global tables and of
// a device's own sets (statistics, tests, private flags).
#include "netlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Answers requests for named string sets, either global tables or sets a device provides. Parsing
// turns the requested ids into a bit mask. Preparing copies the global table's descriptors into
// the reply and, for a device, fetches the counts and strings of its selected sets. The size and
// fill steps then walk the sets with the same inclusion test, so they agree on what is sent.
// Strings fetched from a device are owned by the reply and released in cleanup, while global
// strings are borrowed.
struct strset_info {
  bool per_dev;
  // True just when strings came from strset_prepare_set's own allocation. Global tables keep it
  // false, so cleanup leaves them alone.
  bool free_strings;
  // A count of 0 makes the size and fill steps leave the set out of the reply.
  unsigned int count;
  const ethtool_gstring *strings;
};

struct strset_req_info {
  struct ethnl_req_info base;
  // Bit i stands for set id i, so ids 0 and 2 give 5. Zero means that no set was named, and
  // strset_include then picks the defaults.
  u32 req_ids;
  // Applies to the whole request: the flag on one requested set removes the strings from the
  // others as well.
  bool counts_only;
};

struct strset_reply_data {
  // Has to stay first, because the hooks receive a pointer to base and cast it back to this type.
  struct ethnl_reply_data base;
  struct strset_info sets[ETH_SS_COUNT];
};

const struct nla_policy stringset_request_policy[ETHTOOL_A_STRINGSET_MAX + 1] = {
    {},
    {.type = NLA_U32},  // ETHTOOL_A_STRINGSET_ID
    {.type = NLA_REJECT},  // ETHTOOL_A_STRINGSET_COUNT
    {.type = NLA_FLAG},  // counts only
};

// Whether set id is answered.
bool strset_include(const struct strset_req_info *info, const struct strset_reply_data *data, u32 id) {
  // Named sets win over the defaults, even if they cannot be served; later steps report that. With
  // nothing named, a device request gets the per-device sets, and a request without a device gets
  // the global sets that have strings.
  if (info->req_ids) return info->req_ids & (1u << id);
  if (info->base.dev) return data->sets[id].per_dev;
  return !data->sets[id].per_dev && data->sets[id].strings;
}

int strset_parse_request(struct ethnl_req_info *req_base, struct nlattr **tb, struct netlink_extended_ack *extack) {
  auto *req = (struct strset_req_info *)req_base;
  const struct nlattr *nest = tb[ETHTOOL_A_STRSET_STRINGSETS];
  if (!nest) return 0;
  const struct nlattr *attr;
  int rem;
  nla_for_each_nested(attr, nest, rem) {
    if (WARN_ONCE(nla_type(attr) != ETHTOOL_A_STRINGSETS_STRINGSET,  // ETHTOOL_A_STRINGSET_STRINGS
                  "unexpected attrtype %u in ETHTOOL_A_STRSET_STRINGSETS\n", nla_type(attr)))
      return -EINVAL;
    struct nlattr *stb[ETHTOOL_A_STRINGSET_MAX + 1];
    int ret = nla_parse_nested(stb, ETHTOOL_A_STRINGSET_MAX, attr, stringset_request_policy, extack);
    if (ret < 0) return ret;
    if (!stb[ETHTOOL_A_STRINGSET_ID]) return -EINVAL;
    u32 id = nla_get_u32(stb[ETHTOOL_A_STRINGSET_ID]);
    // The check must come before the shift and keeps later uses of the id inside the sets array.
    if (id >= ETH_SS_COUNT) {
      nl_set_err_msg_attr(extack, stb[ETHTOOL_A_STRINGSET_ID], "unknown string set id");
      return -EOPNOTSUPP;
    }
    // Naming a set twice sets the same bit again, so it still appears once in the reply.
    req->req_ids |= 1u << id;
    if (stb[ETHTOOL_A_STRINGSET_STRINGS]) req->counts_only = true;
  }
  return 0;
}

void strset_cleanup_data(struct ethnl_reply_data *reply_base) {
  auto *data = (struct strset_reply_data *)reply_base;
  for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
    if (data->sets[i].free_strings) {
      kfree((void *)data->sets[i].strings);
      // Clearing the pointer and the flag makes a second cleanup harmless, which matters because
      // strset_prepare_data already runs it on failure.
      data->sets[i].strings = nullptr;
      data->sets[i].free_strings = false;
    }
  }
}

// A device's own set: its count and, unless only counts are wanted, its
// strings.  The PHY statistics set of a device with an attached PHY comes
// from the PHY layer's table when the driver serves no PHY statistics
// itself and the table counts them.
int strset_prepare_set(struct strset_info *info, struct net_device *dev, unsigned int id, bool counts_only) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  const struct phy_ethtool_table *phy_ops = ethtool_phy_ops;
  bool from_phy = id == ETH_SS_PHY_STATS && dev->phydev && ops && !ops->get_phy_stats && phy_ops &&
                  phy_ops->get_sset_count;
  int count = 0;
  if (from_phy)
    count = phy_ops->get_sset_count(dev->phydev);
  else if (ops && ops->get_sset_count && ops->get_strings)
    count = ops->get_sset_count(dev, (int)id);
  // A driver error counts as an empty set, so one unsupported set does not fail the whole request.
  if (count < 0) count = 0;
  info->count = (unsigned int)count;
  if (count > 0 && !counts_only) {
    if ((unsigned int)count >= (1u << 27)) return -ENOMEM;
    auto *strings = (ethtool_gstring *)kcalloc((size_t)count, ETH_GSTRING_LEN, GFP_KERNEL);
    if (!strings) return -ENOMEM;
    // A positive count that is not from the PHY can only have come from the branch that checked
    // ops and get_strings, so neither is tested again.
    if (!from_phy)
      ops->get_strings(dev, id, (u8 *)strings);
    else if (phy_ops->get_strings)
      phy_ops->get_strings(dev->phydev, (u8 *)strings);
    info->strings = strings;
    info->free_strings = true;
  }
  return 0;
}

int strset_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
                        struct genl_request_info *info) {
  const auto *req = (const struct strset_req_info *)req_base;
  auto *data = (struct strset_reply_data *)reply_base;
  struct net_device *dev = reply_base->dev;
  for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
    // The descriptors are copied so that per-device entries can be filled in without touching the
    // shared global table.
    data->sets[i].per_dev = ethnl_string_sets[i].per_dev;
    data->sets[i].count = ethnl_string_sets[i].count;
    data->sets[i].strings = ethnl_string_sets[i].strings;
    data->sets[i].free_strings = false;
  }
  if (!dev) {
    for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
      // Just explicitly named sets cause this error. With req_ids at 0 the defaults for a request
      // without a device hold no per-device sets.
      if ((req->req_ids & (1u << i)) && data->sets[i].per_dev) {
        if (info) nl_set_err_msg(info->extack, "requested per device strings without dev");
        return -EINVAL;
      }
    }
    return 0;
  }
  int ret = ethnl_ops_begin(dev);
  if (ret < 0) return ret;
  for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
    // A global set may be named together with a device; it needs no driver call, as its descriptor
    // was copied above.
    if (!strset_include(req, data, i) || !data->sets[i].per_dev) continue;
    ret = strset_prepare_set(&data->sets[i], dev, i, req->counts_only);
    if (ret < 0) break;
  }
  ethnl_ops_complete(dev);
  // Sets handled before the failure may already own strings. They are released after the bracket
  // is closed.
  if (ret < 0) strset_cleanup_data(reply_base);
  return ret;
}

int strset_set_size(const struct strset_info *info, bool counts_only) {
  if (!info->count) return 0;
  // The set's nest header takes 4 bytes and the id and count 8 each. With strings, their nest
  // header makes it 24, and each string adds 12 for its own nest header and index, plus its value.
  // Two strings thus need 48 bytes and their two values.
  if (counts_only) return 20;
  int len = 24;
  for (unsigned int i = 0; i < info->count; i++) len += 12 + ethnl_strz_size(info->strings[i]);
  return len;
}

int strset_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base) {
  const auto *req = (const struct strset_req_info *)req_base;
  const auto *data = (const struct strset_reply_data *)reply_base;
  // Starts with the 4-byte header of the outer nest opened in strset_fill_reply.
  int len = 4;
  for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
    if (!strset_include(req, data, i)) continue;
    // A named global set without a table is an error. A per-device set may have null strings,
    // because it can be empty or asked for by count alone.
    if (!data->sets[i].per_dev && !data->sets[i].strings) return -EOPNOTSUPP;
    len += strset_set_size(&data->sets[i], req->counts_only);
  }
  return len;
}

int strset_fill_set(struct skbuff *skb, const struct strset_info *info, u32 id, bool counts_only) {
  if (!info->count) return 0;
  struct nlattr *set = nla_nest_start(skb, ETHTOOL_A_STRINGSETS_STRINGSET);
  if (!set) return -EMSGSIZE;
  if (nla_put_u32(skb, ETHTOOL_A_STRINGSET_ID, id) || nla_put_u32(skb, ETHTOOL_A_STRINGSET_COUNT, info->count))
    goto cancel;
  if (!counts_only) {
    struct nlattr *strings = nla_nest_start(skb, ETHTOOL_A_STRINGSET_STRINGS);
    if (!strings) goto cancel;
    for (unsigned int i = 0; i < info->count; i++) {
      struct nlattr *s = nla_nest_start(skb, ETHTOOL_A_STRINGS_STRING);
      if (!s || nla_put_u32(skb, ETHTOOL_A_STRING_INDEX, i) ||
          ethnl_put_strz(skb, ETHTOOL_A_STRING_VALUE, info->strings[i]))
        goto cancel;
      nla_nest_end(skb, s);
    }
    nla_nest_end(skb, strings);
  }
  nla_nest_end(skb, set);
  return 0;
cancel:
  // Cancelling the set's nest also removes the string nests still open inside it, so one cancel is
  // enough for each failure above.
  nla_nest_cancel(skb, set);
  return -EMSGSIZE;
}

int strset_fill_reply(struct skbuff *skb, const struct ethnl_req_info *req_base,
                      const struct ethnl_reply_data *reply_base) {
  const auto *req = (const struct strset_req_info *)req_base;
  const auto *data = (const struct strset_reply_data *)reply_base;
  struct nlattr *nest = nla_nest_start(skb, ETHTOOL_A_STRSET_STRINGSETS);
  if (!nest) return -EMSGSIZE;
  for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
    if (!strset_include(req, data, i)) continue;
    if (!data->sets[i].per_dev && !data->sets[i].strings) {
      nla_nest_cancel(skb, nest);
      return -EOPNOTSUPP;
    }
    int ret = strset_fill_set(skb, &data->sets[i], i, req->counts_only);
    if (ret < 0) {
      nla_nest_cancel(skb, nest);
      return ret;
    }
  }
  nla_nest_end(skb, nest);
  return 0;
}

} // namespace

const struct nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1] = {
    {},
    ethnl_header_nest(ethnl_header_policy),  // ETHTOOL_A_STRSET_HEADER
    {.type = NLA_NESTED},  // ETHTOOL_A_STRSET_STRINGSETS
};

// allow_nodev_do is 1 because the global sets can be asked for without a device;
// strset_prepare_data handles a null one.
const struct ethnl_request_ops ethnl_strset_request_ops = {
    .request_cmd = ETHTOOL_MSG_STRSET_GET,
    .reply_cmd = ETHTOOL_MSG_STRSET_GET_REPLY,
    .hdr_attr = ETHTOOL_A_STRSET_HEADER,
    .req_info_size = sizeof(struct strset_req_info),
    .reply_data_size = sizeof(struct strset_reply_data),
    .allow_nodev_do = 1,
    .parse_request = strset_parse_request,
    .prepare_data = strset_prepare_data,
    .reply_size = strset_reply_size,
    .fill_reply = strset_fill_reply,
    .cleanup_data = strset_cleanup_data,
};
