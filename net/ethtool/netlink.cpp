// The ethtool generic-netlink family: its operations, header parsing with
// device lookup, the common get, dump and notification paths every get
// message shares, and the change notifications to the "monitor" group.
#include "netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Set once the family is registered. Until then ethtool_notify drops its notifications.
bool ethnl_ok;
// Incremented for every notification, under the routing-netlink lock.
u32 ethnl_bcast_seq;

// The state of one dump, kept in the dump's context area.
struct ethnl_dump_ctx {
  const struct ethnl_request_ops *ops;
  // Owned by the dump along with reply_data: allocated in the start step, reused for each device
  // and freed in the done step.
  struct ethnl_req_info *req_info;
  struct ethnl_reply_data *reply_data;
  // Where the next call resumes: a chain of the index hash, and the number of devices in that
  // chain to skip.
  int pos_hash;
  int pos_idx;
};
// The context is placed directly in the callback's fixed area, so a field that makes it too large
// must stop the build and not overwrite what follows.
static_assert(sizeof(struct ethnl_dump_ctx) <= sizeof(((struct netlink_dump_cb *)nullptr)->ctx));

struct ethnl_dump_ctx *ethnl_dump_context(struct netlink_dump_cb *cb) { return (struct ethnl_dump_ctx *)cb->ctx; }

// Descriptors by request number.
// Descriptors by request number.
const struct ethnl_request_ops *const ethnl_default_requests[ETHTOOL_MSG_USER_MAX + 1] = {
    nullptr,
    &ethnl_strset_request_ops,     // ETHTOOL_MSG_STRSET_GET
    &ethnl_linkinfo_request_ops,   // ETHTOOL_MSG_LINKINFO_GET
    nullptr,
    &ethnl_linkmodes_request_ops,  // ETHTOOL_MSG_LINKMODES_GET
    nullptr,
    &ethnl_linkstate_request_ops,  // ETHTOOL_MSG_LINKSTATE_GET
    &ethnl_debug_request_ops,      // ETHTOOL_MSG_DEBUG_GET
    nullptr,
    &ethnl_wol_request_ops,        // ETHTOOL_MSG_WOL_GET
    nullptr,
    &ethnl_features_request_ops,   // ETHTOOL_MSG_FEATURES_GET
    nullptr,
    &ethnl_privflags_request_ops,  // ETHTOOL_MSG_PRIVFLAGS_GET
    nullptr,
    &ethnl_rings_request_ops,      // ETHTOOL_MSG_RINGS_GET
    nullptr,
    &ethnl_channels_request_ops,   // ETHTOOL_MSG_CHANNELS_GET
    nullptr,
    &ethnl_coalesce_request_ops,   // ETHTOOL_MSG_COALESCE_GET
    nullptr,
    &ethnl_pause_request_ops,      // ETHTOOL_MSG_PAUSE_GET
    nullptr,
    &ethnl_eee_request_ops,        // ETHTOOL_MSG_EEE_GET
    nullptr,
    &ethnl_tsinfo_request_ops,     // ETHTOOL_MSG_TSINFO_GET
    nullptr,
    nullptr,
    nullptr,
};

// Descriptors by notification type: that of the message's get.
const struct ethnl_request_ops *const ethnl_default_notify_ops[ETHTOOL_MSG_KERNEL_MAX + 1] = {
    nullptr,
    nullptr,
    nullptr,
    &ethnl_linkinfo_request_ops,   // ETHTOOL_MSG_LINKINFO_NTF
    nullptr,
    &ethnl_linkmodes_request_ops,  // ETHTOOL_MSG_LINKMODES_NTF
    nullptr,
    nullptr,
    &ethnl_debug_request_ops,      // ETHTOOL_MSG_DEBUG_NTF
    nullptr,
    &ethnl_wol_request_ops,        // ETHTOOL_MSG_WOL_NTF
    nullptr,
    nullptr,
    &ethnl_features_request_ops,   // ETHTOOL_MSG_FEATURES_NTF
    nullptr,
    &ethnl_privflags_request_ops,  // ETHTOOL_MSG_PRIVFLAGS_NTF
    nullptr,
    &ethnl_rings_request_ops,      // ETHTOOL_MSG_RINGS_NTF
    nullptr,
    &ethnl_channels_request_ops,   // ETHTOOL_MSG_CHANNELS_NTF
    nullptr,
    &ethnl_coalesce_request_ops,   // ETHTOOL_MSG_COALESCE_NTF
    nullptr,
    &ethnl_pause_request_ops,      // ETHTOOL_MSG_PAUSE_NTF
    nullptr,
    &ethnl_eee_request_ops,        // ETHTOOL_MSG_EEE_NTF
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

typedef void (*ethnl_notify_handler_t)(struct net_device *dev, unsigned int cmd, const void *data);
// Sizes the handler table and bounds the lookup in ethtool_notify. A new notification with a
// higher number needs this raised as well as its table entries.
inline constexpr unsigned int ETHNL_NOTIFY_LAST = ETHTOOL_MSG_EEE_NTF;

// The notification handlers by type: the common one for every change
// notification of a get message.
const ethnl_notify_handler_t ethnl_notify_handlers[ETHNL_NOTIFY_LAST + 1] = {
    nullptr, nullptr, nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_LINKINFO_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_LINKMODES_NTF
    nullptr, nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_DEBUG_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_WOL_NTF
    nullptr, nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_FEATURES_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_PRIVFLAGS_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_RINGS_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_CHANNELS_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_COALESCE_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_PAUSE_NTF
    nullptr,
    ethnl_notify_default,  // ETHTOOL_MSG_EEE_NTF
};

// The range is checked before the table is indexed. A gap in the table gives null just as a number
// out of range does, with one warning, and callers turn it into -EOPNOTSUPP.
const struct ethnl_request_ops *ethnl_ops_for(unsigned int cmd) {
  const struct ethnl_request_ops *ops = cmd <= ETHTOOL_MSG_USER_MAX ? ethnl_default_requests[cmd] : nullptr;
  WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd);
  return ops;
}

// Called when a fill step ran out of room, which points to a reply_size that counts less than its
// fill_reply writes.
void ethnl_warn_payload(int size) { WARN_ONCE(1, "calculated message payload length (%d) not sufficient\n", size); }

// ---- the operation table ----------------------------------------------------------------------------------

constexpr u8 ADMIN = GENL_UNS_ADMIN_PERM;

// The get messages built here share the same four handlers, which find their descriptor by command
// number. A command added with this helper therefore also needs an entry in
// ethnl_default_requests. The flags are left at 0 except for Wake-on-LAN, which asks for the admin
// permission.
constexpr struct genl_op_record get_op(u8 cmd, const struct nla_policy *policy, u32 maxattr, u8 flags = 0) {
  return {.doit = ethnl_request_doit,
          .start = ethnl_request_dump_start,
          .dumpit = ethnl_request_dumpit,
          .done = ethnl_request_dump_done,
          .policy = policy,
          .maxattr = maxattr,
          .cmd = cmd,
          .internal_flags = 0,
          .flags = flags,
          .validate = 0};
}
// Used for the set messages and the cable test actions: one handler, no dump, and the admin
// permission required.
constexpr struct genl_op_record set_op(u8 cmd, int (*doit)(struct skbuff *, struct genl_request_info *),
                                       const struct nla_policy *policy, u32 maxattr) {
  return {.doit = doit,
          .start = nullptr,
          .dumpit = nullptr,
          .done = nullptr,
          .policy = policy,
          .maxattr = maxattr,
          .cmd = cmd,
          .internal_flags = 0,
          .flags = ADMIN,
          .validate = 0};
}

// The highest attribute number a policy covers: a policy of two entries gives 1. It needs the
// array itself, as a pointer would give a wrong size.
#define ETHNL_MAX(policy) (u32)(sizeof(policy) / sizeof((policy)[0]) - 1)

const struct genl_op_record ethtool_genl_ops[] = {
    get_op(ETHTOOL_MSG_STRSET_GET, ethnl_strset_get_policy, ETHNL_MAX(ethnl_strset_get_policy)),
    get_op(ETHTOOL_MSG_LINKINFO_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_LINKINFO_SET, ethnl_set_linkinfo, ethnl_linkinfo_set_policy,
           ETHNL_MAX(ethnl_linkinfo_set_policy)),
    get_op(ETHTOOL_MSG_LINKMODES_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_LINKMODES_SET, ethnl_set_linkmodes, ethnl_linkmodes_set_policy,
           ETHNL_MAX(ethnl_linkmodes_set_policy)),
    get_op(ETHTOOL_MSG_LINKSTATE_GET, ethnl_header_only_policy, 1),
    get_op(ETHTOOL_MSG_DEBUG_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_DEBUG_SET, ethnl_set_debug, ethnl_debug_set_policy, ETHNL_MAX(ethnl_debug_set_policy)),
    get_op(ETHTOOL_MSG_WOL_GET, ethnl_header_only_policy, 1, ADMIN),
    set_op(ETHTOOL_MSG_WOL_SET, ethnl_set_wol, ethnl_wol_set_policy, ETHNL_MAX(ethnl_wol_set_policy)),
    get_op(ETHTOOL_MSG_FEATURES_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_FEATURES_SET, ethnl_set_features, ethnl_features_set_policy,
           ETHNL_MAX(ethnl_features_set_policy)),
    get_op(ETHTOOL_MSG_PRIVFLAGS_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_PRIVFLAGS_SET, ethnl_set_privflags, ethnl_privflags_set_policy,
           ETHNL_MAX(ethnl_privflags_set_policy)),
    get_op(ETHTOOL_MSG_RINGS_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_RINGS_SET, ethnl_set_rings, ethnl_rings_set_policy, ETHNL_MAX(ethnl_rings_set_policy)),
    get_op(ETHTOOL_MSG_CHANNELS_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_CHANNELS_SET, ethnl_set_channels, ethnl_channels_set_policy,
           ETHNL_MAX(ethnl_channels_set_policy)),
    get_op(ETHTOOL_MSG_COALESCE_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_COALESCE_SET, ethnl_set_coalesce, ethnl_coalesce_set_policy,
           ETHNL_MAX(ethnl_coalesce_set_policy)),
    get_op(ETHTOOL_MSG_PAUSE_GET, ethnl_pause_get_policy, 1),
    set_op(ETHTOOL_MSG_PAUSE_SET, ethnl_set_pause, ethnl_pause_set_policy, ETHNL_MAX(ethnl_pause_set_policy)),
    get_op(ETHTOOL_MSG_EEE_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_EEE_SET, ethnl_set_eee, ethnl_eee_set_policy, ETHNL_MAX(ethnl_eee_set_policy)),
    get_op(ETHTOOL_MSG_TSINFO_GET, ethnl_header_only_policy, 1),
    set_op(ETHTOOL_MSG_CABLE_TEST_ACT, ethnl_act_cable_test, ethnl_cable_test_act_policy,
           ETHNL_MAX(ethnl_cable_test_act_policy)),
    set_op(ETHTOOL_MSG_CABLE_TEST_TDR_ACT, ethnl_act_cable_test_tdr, ethnl_cable_test_tdr_act_policy,
           ETHNL_MAX(ethnl_cable_test_tdr_act_policy)),
    {.doit = ethnl_tunnel_info_doit,
     .start = ethnl_tunnel_info_start,
     .dumpit = ethnl_tunnel_info_dumpit,
     .done = nullptr,
     .policy = ethnl_tunnel_info_get_policy,
     .maxattr = ETHNL_MAX(ethnl_tunnel_info_get_policy),
     .cmd = ETHTOOL_MSG_TUNNEL_INFO_GET,
     .internal_flags = 0,
     .flags = 0,
     .validate = 0},
};
// Ties the number of operations to the highest request number, so a request added to the numbering
// without an operation here fails to build.
static_assert(sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]) == ETHTOOL_MSG_USER_MAX);

const struct genl_group_record ethtool_nl_mcgrps[] = {{"monitor"}};

// ---- the common dump ------------------------------------------------------------------------------------

// One device's message of a dump: 0, or a negative error with the
// message trimmed away.
int ethnl_default_dump_one(struct skbuff *skb, struct net_device *dev, const struct ethnl_dump_ctx *ctx,
                           struct netlink_dump_cb *cb, struct nlmsg_header **last) {
  const struct ethnl_request_ops *ops = ctx->ops;
  // The message header did not fit, so nothing was written and there is nothing to cancel.
  void *ehdr = ethnl_dump_msg_start(skb, ops->reply_cmd, cb);
  if (!ehdr) return -EMSGSIZE;
  // The buffer is shared by all devices of the dump. Without clearing it, a flag set for one
  // device, such as the link's ext_state_present, would show up in the next device's message.
  memset(ctx->reply_data, 0, ops->reply_data_size);
  ctx->reply_data->dev = dev;
  ctx->req_info->dev = dev;
  // The lock covers only the collecting of data. The message is then written from reply_data
  // without it, while the reference taken by the caller keeps the device alive.
  rtnl_lock();
  int ret = ops->prepare_data(ctx->req_info, ctx->reply_data, nullptr);
  rtnl_unlock();
  if (ret < 0) goto out;
  ret = ethnl_header_put(skb, dev, ops->hdr_attr);
  if (ret < 0) goto out;
  ret = ops->fill_reply(skb, ctx->req_info, ctx->reply_data);
out:
  // Also reached when prepare_data failed, so a cleanup_data callback must cope with data that is
  // still zero or partly filled.
  if (ops->cleanup_data) ops->cleanup_data(ctx->reply_data);
  // The reference belongs to ethnl_request_dumpit, which drops it after this returns, so no
  // pointer to the device may stay behind.
  ctx->reply_data->dev = nullptr;
  ctx->req_info->dev = nullptr;
  if (ret < 0) {
    // Takes back the header and any attributes already written, so the buffer again ends after the
    // last complete message.
    genlmsg_cancel(skb, ehdr);
  } else {
    genlmsg_end(skb, ehdr);
    *last = genlmsg_nlhdr(ehdr);
  }
  return ret;
}

// ---- the device notifier -----------------------------------------------------------------------------------

int ethnl_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  // Feature changes made outside the ethtool messages are announced this way too. Other events are
  // ignored.
  if (event == NETDEV_FEAT_CHANGE) ethtool_notify(dev, ETHTOOL_MSG_FEATURES_NTF, nullptr);
  return NOTIFY_DONE;
}

struct notifier_block ethnl_netdev_notifier = {.notifier_call = ethnl_netdev_event, .next = nullptr, .priority = 0};

// The family comes first, because notifications need it. A failing notifier registration is
// reported and returned, but the family stays registered and ethnl_ok stays true.
int __init ethnl_init(void) {
  int ret = genl_register_family(&ethtool_genl_family);
  if (ret < 0) {
    WARN_ONCE(1, "ethtool: genetlink family registration failed");
    return ret;
  }
  ethnl_ok = true;
  ret = register_netdevice_notifier(&ethnl_netdev_notifier);
  WARN(ret < 0, "ethtool: net device notifier registration failed");
  return ret;
}

} // namespace

subsys_initcall(ethnl_init);

// No policy is set for the family as a whole, since each operation carries its own. There are no
// pre_doit and post_doit hooks either, so the handlers take the routing-netlink lock and the
// device reference themselves.
struct genl_family_record ethtool_genl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "ethtool",
    .version = ETHTOOL_GENL_VERSION,
    .maxattr = 0,
    .policy = nullptr,
    .mcgrp_offset = 0,
    .flags = GENL_FAMILY_NETNS_OK | GENL_FAMILY_PARALLEL,
    .n_ops = (u8)(sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0])),
    .n_small_ops = 0,
    .n_mcgrps = (u8)(sizeof(ethtool_nl_mcgrps) / sizeof(ethtool_nl_mcgrps[0])),
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = ethtool_genl_ops,
    .small_ops = nullptr,
    .mcgrps = ethtool_nl_mcgrps,
    .module = nullptr,
};

bool ethnl_is_ready(void) { return ethnl_ok; }

// ---- headers --------------------------------------------------------------------------------------------

const struct nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    {.type = NLA_U32},  // ETHTOOL_A_HEADER_DEV_INDEX
    {.type = NLA_NUL_STRING, .validation = 0, .len = 127},  // ETHTOOL_A_HEADER_DEV_NAME
    {.type = NLA_U32, .validation = NLA_VALIDATE_MASK, .len = 0, .mask = ETHTOOL_FLAG_ALL},  // ETHTOOL_A_HEADER_FLAGS
};
// Differs from ethnl_header_policy only in the flag mask, which also admits the statistics flag.
// Among the gets here, only the pause message uses it for its requests.
const struct nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    {.type = NLA_U32},  // ETHTOOL_A_HEADER_DEV_INDEX
    {.type = NLA_NUL_STRING, .validation = 0, .len = 127},  // ETHTOOL_A_HEADER_DEV_NAME
    {.type = NLA_U32, .validation = NLA_VALIDATE_MASK, .len = 0, .mask = ETHTOOL_FLAG_ALL_STATS},  // ETHTOOL_A_HEADER_FLAGS
};
const struct nla_policy ethnl_header_only_policy[2] = {
    {},
    ethnl_header_nest(ethnl_header_policy),
};
const struct nla_policy ethnl_pause_get_policy[2] = {
    {},
    ethnl_header_nest(ethnl_header_policy_stats),
};

// On success req_info holds the reference taken by the lookup, and the caller must drop it. On an
// error req_info is not touched and no reference is left held.
int ethnl_header_parse(struct ethnl_req_info *req_info, const struct nlattr *header, struct net_namespace *net,
                       struct netlink_extended_ack *extack, bool require_dev) {
  // Without a header a request names no device, which only requests that
  // may omit the device (the string sets, and every dump) accept.
  if (!header) {
    if (!require_dev) {
      req_info->dev = nullptr;
      req_info->flags = 0;
      return 0;
    }
    nl_set_err_msg(extack, "request header missing");
    return -EINVAL;
  }
  // The header's nested flag is checked here, before the parse, with the
  // text the request's senders know.
  if (!(header->type & NLA_F_NESTED)) {
    nl_set_err_msg_attr(extack, header, "NLA_F_NESTED is missing");
    return -EINVAL;
  }
  // The operation's policy has already held the flags to what its message
  // accepts (the statistics bit only where it is offered); this parse
  // checks the types and the name's length again for direct callers.
  struct nlattr *tb[ETHTOOL_A_HEADER_MAX + 1];
  int ret = nla_parse_nested(tb, ETHTOOL_A_HEADER_MAX, header, ethnl_header_policy_stats, extack);
  if (ret < 0) return ret;
  u32 flags = tb[ETHTOOL_A_HEADER_FLAGS] ? nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS]) : 0;
  const struct nlattr *devname_attr = tb[ETHTOOL_A_HEADER_DEV_NAME];
  struct net_device *dev = nullptr;
  // The index decides when both are given, and the name must then agree with it.
  if (tb[ETHTOOL_A_HEADER_DEV_INDEX]) {
    u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);
    // The lookup takes a signed index. A value such as 0x80000000 would turn negative in the cast,
    // so it is treated as matching no device.
    dev = ifindex <= 0x7fffffffu ? dev_get_by_index(net, (int)ifindex) : nullptr;
    if (!dev) {
      nl_set_err_msg_attr(extack, tb[ETHTOOL_A_HEADER_DEV_INDEX], "no device matches ifindex");
      return -ENODEV;
    }
    if (devname_attr && strncmp(dev->name, (const char *)nla_data(devname_attr), NETDEV_NAME_SIZE)) {
      // The lookup has already taken a reference, so each refusal from here on has to drop it
      // first.
      dev_put(dev);
      nl_set_err_msg_attr(extack, devname_attr, "ifindex and name do not match");
      return -ENODEV;
    }
  } else if (devname_attr) {
    dev = dev_get_by_name(net, (const char *)nla_data(devname_attr));
    if (!dev) {
      nl_set_err_msg_attr(extack, devname_attr, "no device matches name");
      return -ENODEV;
    }
  } else if (require_dev) {
    // If no device is required, a header with neither index nor name is accepted, and the device
    // stays null while the flags are still passed on.
    nl_set_err_msg_attr(extack, header, "neither ifindex nor name specified");
    return -EINVAL;
  }
  if (dev && !netif_device_present(dev)) {
    dev_put(dev);
    nl_set_err_msg(extack, "device not present");
    return -ENODEV;
  }
  req_info->dev = dev;
  req_info->flags = flags;
  return 0;
}

// Without a device nothing is written and the call succeeds, which suits replies that concern no
// device.
int ethnl_header_put(struct skbuff *skb, const struct net_device *dev, u16 attrtype) {
  if (!dev) return 0;
  struct nlattr *nest = nla_nest_start(skb, attrtype);
  if (!nest) return -EMSGSIZE;
  if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex) ||
      nla_put_string(skb, ETHTOOL_A_HEADER_DEV_NAME, dev->name)) {
    // Removes the half-written nest, so that the message does not end in an incomplete header.
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, nest);
  return 0;
}

// Returns a message with its header already filled in, or null with everything freed. The payload
// must include room for the device header. The caller owns the result and gets the start of the
// message through ehdrp, which genlmsg_end needs later.
struct skbuff *ethnl_reply_alloc(size_t payload, struct net_device *dev, u8 cmd, u16 hdr_attrtype,
                                 struct genl_request_info *info, void **ehdrp) {
  struct skbuff *skb = genlmsg_new(payload, GFP_KERNEL);
  if (!skb) goto err;
  {
    // The block keeps this initialized variable out of the scope of the jump to err, as C++
    // requires.
    void *ehdr = genlmsg_put(skb, info->port, info->seq, &ethtool_genl_family, 0, cmd);
    if (!ehdr) goto err_free;
    if (ehdrp) *ehdrp = ehdr;
    if (ethnl_header_put(skb, dev, hdr_attrtype)) goto err_free;
  }
  return skb;
err_free:
  nlmsg_free(skb);
err:
  if (info) nl_set_err_msg(info->extack, "failed to setup reply message");
  return nullptr;
}

// The counter is raised before use, so the first notification carries 1. It rises even if the
// message is dropped later, which leaves a gap in the numbers. The caller must hold the
// routing-netlink lock, which guards the counter.
void *ethnl_bcast_put(struct skbuff *skb, u8 cmd) {
  return genlmsg_put(skb, 0, ++ethnl_bcast_seq, &ethtool_genl_family, 0, cmd);
}

// A dump's messages carry the port and sequence number of the request they answer, and are marked
// as parts of a multi-message reply.
void *ethnl_dump_msg_start(struct skbuff *skb, u8 cmd, struct netlink_dump_cb *cb) {
  return genlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, &ethtool_genl_family, NLM_F_MULTI, cmd);
}

// Sent in the device's own namespace. The allocation flag allows sleeping, so this must not be
// called from atomic context.
int ethnl_multicast_send(struct skbuff *skb, struct net_device *dev) {
  return genlmsg_multicast_netns(&ethtool_genl_family, dev_net(dev), skb, 0, ETHNL_MCGRP_MONITOR, GFP_KERNEL);
}

// Each success must be matched by one ethnl_ops_complete; after a failure it must not be called. A
// set handler that notifies comes here again through prepare_data before its own complete, so a
// driver's begin and complete calls can nest.
int ethnl_ops_begin(struct net_device *dev) {
  if (!dev) return -ENODEV;
  // A device can still be referenced while it is being unregistered, and its driver should not be
  // called any more at that point.
  if (dev->reg_state == NETREG_UNREGISTERING) return -ENODEV;
  if (dev->ethtool_ops && dev->ethtool_ops->begin) return dev->ethtool_ops->begin(dev);
  return 0;
}

void ethnl_ops_complete(struct net_device *dev) {
  if (dev->ethtool_ops && dev->ethtool_ops->complete) dev->ethtool_ops->complete(dev);
}

// The frame shared by set handlers: the steps supply what differs, and this function owns the
// lock, the driver's begin and complete pair and the device reference. The apply step must not
// release any of them.
int ethnl_set_run(struct genl_request_info *info, const struct ethnl_set_steps *steps) {
  struct ethnl_req_info req_info = {};
  int ret = ethnl_header_parse(&req_info, info->attrs[steps->hdr_attr], info->net, info->extack, true);
  if (ret < 0) return ret;
  struct net_device *dev = req_info.dev;
  if (!steps->supported(dev->ethtool_ops)) {
    dev_put(dev);
    return -EOPNOTSUPP;
  }
  // The optional check runs before the lock is taken and before the driver's begin step, so it
  // should not depend on state that they protect.
  if (steps->check && (ret = steps->check(dev, info)) < 0) {
    dev_put(dev);
    return ret;
  }
  rtnl_lock();
  ret = ethnl_ops_begin(dev);
  if (ret >= 0) {
    ret = steps->apply(dev, info);
    ethnl_ops_complete(dev);
  }
  rtnl_unlock();
  dev_put(dev);
  // A positive value from the steps is reported as plain success.
  return ret < 0 ? ret : 0;
}

// ---- the common get -------------------------------------------------------------------------------------

int ethnl_request_doit(struct skbuff *skb, struct genl_request_info *info) {
  u8 cmd = info->genlhdr->cmd;
  const struct ethnl_request_ops *ops = ethnl_ops_for(cmd);
  if (!ops) return -EOPNOTSUPP;
  // Zeroed at once, because the header parse may fail before it sets anything. The reply data is
  // cleared later, just before it is used.
  auto *req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
  if (!req_info) return -ENOMEM;
  auto *reply_data = (struct ethnl_reply_data *)kmalloc(ops->reply_data_size, GFP_KERNEL);
  if (!reply_data) {
    kfree(req_info);
    return -ENOMEM;
  }
  // Declared before the first jump, since a jump to the labels below may not pass an
  // initialization.
  struct skbuff *rskb = nullptr;
  void *reply_payload;
  int reply_len;
  int ret = ethnl_header_parse(req_info, info->attrs[ops->hdr_attr], info->net, info->extack,
                               !ops->allow_nodev_do);
  // No device is held yet, so only the two buffers are freed.
  if (ret < 0) goto err_free;
  if (ops->parse_request) {
    ret = ops->parse_request(req_info, info->attrs, info->extack);
    // The device is held now, but reply_data has not been cleared yet, so cleanup_data must be
    // skipped.
    if (ret < 0) goto err_dev;
  }
  memset(reply_data, 0, ops->reply_data_size);
  reply_data->dev = req_info->dev;
  // Only prepare_data runs under the lock. The size and fill steps come after it and should work
  // from what was stored in reply_data.
  rtnl_lock();
  ret = ops->prepare_data(req_info, reply_data, info);
  rtnl_unlock();
  if (ret < 0) goto err_cleanup;
  ret = ops->reply_size(req_info, reply_data);
  if (ret < 0) goto err_cleanup;
  // The descriptors count only their own attributes, and this adds the room for the device header.
  reply_len = ret + ETHNL_REPLY_HEADER_SIZE;
  // ethnl_reply_alloc reports failure only as null, so the code to return is set beforehand.
  ret = -ENOMEM;
  rskb = ethnl_reply_alloc((size_t)reply_len, req_info->dev, ops->reply_cmd, ops->hdr_attr, info, &reply_payload);
  if (!rskb) goto err_cleanup;
  ret = ops->fill_reply(rskb, req_info, reply_data);
  if (ret < 0) goto err_msg;
  // The message is complete, so what prepare_data gathered can go before the reply is sent.
  // genlmsg_reply takes over the buffer, which is why nothing frees it afterwards.
  if (ops->cleanup_data) ops->cleanup_data(reply_data);
  genlmsg_end(rskb, reply_payload);
  dev_put(req_info->dev);
  kfree(reply_data);
  kfree(req_info);
  return genlmsg_reply(rskb, info);

err_msg:
  // The buffer was sized from reply_size, so running out of room means that its count was too low.
  // Other errors come from the fill itself and need no warning.
  if (ret == -EMSGSIZE) ethnl_warn_payload(reply_len);
  nlmsg_free(rskb);
err_cleanup:
  if (ops->cleanup_data) ops->cleanup_data(reply_data);
err_dev:
  dev_put(req_info->dev);
err_free:
  kfree(reply_data);
  kfree(req_info);
  return ret;
}

// ---- the common dump ------------------------------------------------------------------------------------

int ethnl_request_dump_start(struct netlink_dump_cb *cb) {
  const struct genl_dump_info *info = genl_dump_info_of(cb);
  struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
  // The context is filled in only after everything has succeeded, so a failed start leaves it all
  // zero.
  memset(ctx, 0, sizeof(*ctx));
  const struct ethnl_request_ops *ops = ethnl_ops_for(info->op.cmd);
  if (!ops) return -EOPNOTSUPP;
  auto *req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
  if (!req_info) return -ENOMEM;
  auto *reply_data = (struct ethnl_reply_data *)kmalloc(ops->reply_data_size, GFP_KERNEL);
  if (!reply_data) {
    kfree(req_info);
    return -ENOMEM;
  }
  struct net_namespace *net = sock_net(cb->skb->sk);
  // The device is optional here, but one that is named is still looked up, so a wrong name or
  // index fails the dump at its start.
  int ret = ethnl_header_parse(req_info, info->attrs[ops->hdr_attr], net, cb->extack, false);
  // A dump covers every device: one named in the header is not kept.
  if (req_info->dev) {
    dev_put(req_info->dev);
    req_info->dev = nullptr;
  }
  if (ret < 0) {
    kfree(reply_data);
    kfree(req_info);
    return ret;
  }
  ctx->ops = ops;
  ctx->req_info = req_info;
  ctx->reply_data = reply_data;
  ctx->pos_hash = 0;
  ctx->pos_idx = 0;
  return 0;
}

// Each call adds messages for as many devices as fit and saves its place. If device 3 of chain 5
// does not fit, 5 and 3 are stored, and the next call skips devices 0 to 2 and tries device 3
// again.
int ethnl_request_dumpit(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
  struct net_namespace *net = sock_net(skb->sk);
  struct nlmsg_header *last = nullptr;
  int s_idx = ctx->pos_idx;
  int h, idx = 0;
  int ret = 0;

  rtnl_lock();
  // The saved offset applies only to the first chain visited; later chains start from their head.
  for (h = ctx->pos_hash; h < (int)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    struct hlist_head *head = &net->index_hash[h];
    struct net_device *dev;
    unsigned int seq;
  restart_chain:
    // Taken again on each walk, so that a change of the device list during the unlocked part below
    // can be noticed.
    seq = net->dev_base_seq;
    cb->seq = seq;
    idx = 0;
    hlist_for_each_entry(dev, head, index_link) {
      if (idx < s_idx) goto cont;
      // The lock must be released because ethnl_default_dump_one takes it itself. The reference
      // keeps the device valid meanwhile.
      dev_hold(dev);
      rtnl_unlock();
      ret = ethnl_default_dump_one(skb, dev, ctx, cb, &last);
      rtnl_lock();
      dev_put(dev);
      // A device that does not support the message is left out, and the dump goes on. Any other
      // error stops this call.
      if (ret < 0 && ret != -EOPNOTSUPP) {
        // If the buffer already holds messages, its length is returned so that they are delivered
        // and the dump continues later. With an empty buffer the error itself goes out, as another
        // try would do no better.
        if (skb->len) ret = (int)skb->len;
        goto out;
      }
      ret = 0;
      if (net->dev_base_seq != seq) {
        // The chain may have changed while the lock was released: walk it
        // again from its head, past the devices already done.
        s_idx = idx + 1;
        goto restart_chain;
      }
    cont:
      idx++;
    }
  }
out:
  rtnl_unlock();
  // After the last chain this equals the table size, so a further call walks nothing and returns
  // 0.
  ctx->pos_hash = h;
  ctx->pos_idx = idx;
  // The device list changed between two calls, so the parts may not fit together, and the last
  // message written tells the reader so. The first call has no earlier number to compare with.
  if (last && cb->prev_seq && cb->seq != cb->prev_seq) last->flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
  return ret;
}

// Releases what ethnl_request_dump_start stored in the context. No device reference is held
// between calls, so none is dropped here.
int ethnl_request_dump_done(struct netlink_dump_cb *cb) {
  struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
  kfree(ctx->reply_data);
  kfree(ctx->req_info);
  ctx->reply_data = nullptr;
  ctx->req_info = nullptr;
  return 0;
}

// ---- notifications -------------------------------------------------------------------------------------------

void ethnl_notify_default(struct net_device *dev, unsigned int cmd, const void *) {
  // Builds the same content as a get reply from the descriptor of the matching get. It returns
  // nothing: on an error the notification is dropped, and the change that caused it stands.
  const struct ethnl_request_ops *ops = cmd <= ETHTOOL_MSG_KERNEL_MAX ? ethnl_default_notify_ops[cmd] : nullptr;
  if (WARN_ONCE(!ops, "unexpected notification type %u\n", cmd)) return;
  auto *req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
  if (!req_info) return;
  auto *reply_data = (struct ethnl_reply_data *)kzalloc(ops->reply_data_size, GFP_KERNEL);
  if (!reply_data) {
    kfree(req_info);
    return;
  }
  // No reference is taken, so the caller must keep the device alive for the length of the call.
  req_info->dev = dev;
  // There is no request to choose a format, so the compact form of bitsets is used.
  req_info->flags |= ETHTOOL_FLAG_COMPACT_BITSETS;
  reply_data->dev = dev;
  struct skbuff *skb = nullptr;
  void *reply_payload;
  int reply_len = 0;
  // Called without taking the lock, unlike in the get path, because the caller of ethtool_notify
  // is expected to hold it already.
  int ret = ops->prepare_data(req_info, reply_data, nullptr);
  if (ret < 0) goto err_cleanup;
  ret = ops->reply_size(req_info, reply_data);
  if (ret < 0) goto err_cleanup;
  reply_len = ret + ETHNL_REPLY_HEADER_SIZE;
  skb = genlmsg_new((size_t)reply_len, GFP_KERNEL);
  if (!skb) goto err_cleanup;
  reply_payload = ethnl_bcast_put(skb, (u8)cmd);
  // There is no message header at this point, so the size warning is passed over and only the
  // buffer is freed.
  if (!reply_payload) goto err_skb;
  ret = ethnl_header_put(skb, dev, ops->hdr_attr);
  if (ret < 0) goto err_msg;
  ret = ops->fill_reply(skb, req_info, reply_data);
  if (ret < 0) goto err_msg;
  if (ops->cleanup_data) ops->cleanup_data(reply_data);
  genlmsg_end(skb, reply_payload);
  kfree(reply_data);
  kfree(req_info);
  // The result is ignored, and the buffer belongs to the send from here on.
  ethnl_multicast_send(skb, dev);
  return;

err_msg:
  if (ret == -EMSGSIZE) ethnl_warn_payload(reply_len);
err_skb:
  nlmsg_free(skb);
err_cleanup:
  if (ops->cleanup_data) ops->cleanup_data(reply_data);
  kfree(reply_data);
  kfree(req_info);
}

// The entry point for change notifications. The caller must hold the routing-netlink lock, which
// protects the sequence counter and the settings read by the handler.
void ethtool_notify(struct net_device *dev, unsigned int cmd, const void *data) {
  if (!ethnl_ok) return;
  static bool rtnl_warned;
  // A missing lock is reported once, and the notification is still sent.
  if (!rtnl_is_locked() && !rtnl_warned) {
    rtnl_warned = true;
    rtnl_assert_failed("net/ethtool/netlink", __LINE__);
  }
  // The bound is checked before the table is read. Types without a handler, including those past
  // the end, get one warning and are not sent.
  if (cmd <= ETHNL_NOTIFY_LAST && ethnl_notify_handlers[cmd])
    ethnl_notify_handlers[cmd](dev, cmd, data);
  else
    WARN_ONCE(1, "notification %u not implemented (dev=%s)\n", cmd, netdev_name(dev));
}
