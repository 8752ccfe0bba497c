// devlink reload: the driver's teardown and bring-up on request, the move
// into another network namespace, the reload-failed state and the reload
// statistics.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

void reload_stats_update(u32 *stats, u8 limit, u32 actions_performed) {
  for (u8 action = 0; action <= DEVLINK_RELOAD_ACTION_MAX; action++)
    if (actions_performed & (1u << action)) stats[limit * (DEVLINK_RELOAD_ACTION_MAX + 1) + action]++;
}

void params_notify_all(struct devlink *devlink, u8 cmd) {
  struct devlink_param_item *item;
  list_for_each_entry(item, &devlink->param_list, list) devlink_param_notify(devlink, 0, item, cmd);
}

int reload_stat_put(struct skbuff *msg, u8 limit, u32 value) {
  struct nlattr *entry = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_STATS_ENTRY);
  if (!entry) return -EMSGSIZE;
  if (nla_put_u8(msg, DEVLINK_ATTR_RELOAD_STATS_LIMIT, limit) ||
      nla_put_u32(msg, DEVLINK_ATTR_RELOAD_STATS_VALUE, value)) {
    nla_nest_cancel(msg, entry);
    return -EMSGSIZE;
  }
  nla_nest_end(msg, entry);
  return 0;
}

int reload_stats_put_one(struct skbuff *msg, struct devlink *devlink, bool remote) {
  struct nlattr *stats = nla_nest_start(msg, remote ? DEVLINK_ATTR_REMOTE_RELOAD_STATS : DEVLINK_ATTR_RELOAD_STATS);
  if (!stats) return -EMSGSIZE;
  const u32 *values = remote ? devlink->remote_reload_stats : devlink->reload_stats;
  for (u8 action = 1; action <= DEVLINK_RELOAD_ACTION_MAX; action++) {
    if (!remote && !devlink_reload_action_is_supported(devlink, action)) continue;
    struct nlattr *info = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_INFO);
    if (!info || nla_put_u8(msg, DEVLINK_ATTR_RELOAD_ACTION, action)) goto failure;
    {
      struct nlattr *astats = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_STATS);
      if (!astats) goto failure;
      for (u8 limit = 0; limit <= DEVLINK_RELOAD_LIMIT_MAX; limit++) {
        if (!remote && limit != DEVLINK_RELOAD_LIMIT_UNSPEC && !devlink_reload_limit_is_supported(devlink, limit))
          continue;
        if (action == DEVLINK_RELOAD_ACTION_DRIVER_REINIT && limit == DEVLINK_RELOAD_LIMIT_NO_RESET) continue;
        if (reload_stat_put(msg, limit, values[limit * (DEVLINK_RELOAD_ACTION_MAX + 1) + action])) goto failure;
      }
      nla_nest_end(msg, astats);
    }
    nla_nest_end(msg, info);
  }
  nla_nest_end(msg, stats);
  return 0;
failure:
  nla_nest_cancel(msg, stats);
  return -EMSGSIZE;
}

}  // namespace

bool devlink_reload_action_is_supported(struct devlink *devlink, u8 action) {
  return devlink->ops->reload_actions & (1ul << action);
}

bool devlink_reload_limit_is_supported(struct devlink *devlink, u8 limit) {
  return devlink->ops->reload_limits & (1ul << limit);
}

int devlink_reload_stats_put(struct skbuff *msg, struct devlink *devlink) {
  if (reload_stats_put_one(msg, devlink, false)) return -EMSGSIZE;
  return reload_stats_put_one(msg, devlink, true);
}

int devlink_reload(struct devlink *devlink, struct net_namespace *dest_net, u8 action, u8 limit,
                   u32 *actions_performed, struct netlink_extended_ack *extack) {
  if (!devlink->reload_enabled) return -EOPNOTSUPP;
  u32 remote_before[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
  memcpy(remote_before, devlink->remote_reload_stats, sizeof(remote_before));
  bool move = dest_net && !net_eq(dest_net, devlink_net(devlink));
  int err;
  if (move) {
    params_notify_all(devlink, DEVLINK_CMD_PARAM_DEL);
    devlink_notify(devlink, DEVLINK_CMD_DEL);
  }
  err = devlink->ops->reload_down(devlink, dest_net != nullptr, action, limit, extack);
  if (err) return err;
  if (move) devlink->net = dest_net;
  *actions_performed = 0;
  err = devlink->ops->reload_up(devlink, action, limit, actions_performed, extack);
  bool failed = err != 0;
  if (failed != devlink->reload_failed) {
    devlink->reload_failed = failed;
    devlink_notify(devlink, DEVLINK_CMD_NEW);
  }
  if (err) return err;
  if (move) {
    devlink_notify(devlink, DEVLINK_CMD_NEW);
    params_notify_all(devlink, DEVLINK_CMD_PARAM_NEW);
  }
  WARN_ON(!(*actions_performed & (1u << action)));
  WARN_ON(memcmp(remote_before, devlink->remote_reload_stats, sizeof(remote_before)));
  reload_stats_update(devlink->reload_stats, limit, *actions_performed);
  devlink_notify(devlink, DEVLINK_CMD_NEW);
  return 0;
}

// ---- driver calls -----------------------------------------------------------------------------------------

void devlink_reload_enable(struct devlink *devlink) {
  mutex_lock(&devlink_mutex);
  devlink->reload_enabled = true;
  mutex_unlock(&devlink_mutex);
}
EXPORT_SYMBOL(devlink_reload_enable);

void devlink_reload_disable(struct devlink *devlink) {
  mutex_lock(&devlink_mutex);
  devlink->reload_enabled = false;
  mutex_unlock(&devlink_mutex);
}
EXPORT_SYMBOL(devlink_reload_disable);

bool devlink_is_reload_failed(const struct devlink *devlink) { return devlink->reload_failed; }
EXPORT_SYMBOL(devlink_is_reload_failed);

void devlink_remote_reload_actions_performed(struct devlink *devlink, u8 limit, u32 actions_performed) {
  if (WARN_ON(!actions_performed || actions_performed & 1u || actions_performed >= (1u << 3) ||
              limit > DEVLINK_RELOAD_LIMIT_MAX))
    return;
  reload_stats_update(devlink->remote_reload_stats, limit, actions_performed);
  devlink_notify(devlink, DEVLINK_CMD_NEW);
}
EXPORT_SYMBOL(devlink_remote_reload_actions_performed);

// ---- the command ---------------------------------------------------------------------------------------------

namespace {

// The target namespace of a request, with a reference; null when none is
// named, an error pointer for a bad or foreign one.
struct net_namespace *devlink_netns_get(struct skbuff *skb, struct genl_request_info *info) {
  struct nlattr *pid = info->attrs[DEVLINK_ATTR_NETNS_PID];
  struct nlattr *fd = info->attrs[DEVLINK_ATTR_NETNS_FD];
  struct nlattr *id = info->attrs[DEVLINK_ATTR_NETNS_ID];
  if (!!pid + !!fd + !!id > 1) {
    nl_set_err_msg(info->extack, "devlink: multiple netns identifying attributes specified");
    return (struct net_namespace *)ERR_PTR(-EINVAL);
  }
  struct net_namespace *net;
  if (pid) {
    net = get_net_ns_by_pid((int)nla_get_u32(pid));
  } else if (fd) {
    net = get_net_ns_by_fd((int)nla_get_u32(fd));
  } else if (id) {
    net = net_ns_lookup_by_id(info->net, (int)nla_get_u32(id));
    if (!net) net = (struct net_namespace *)ERR_PTR(-EINVAL);
  } else {
    return nullptr;
  }
  if (IS_ERR(net)) {
    nl_set_err_msg(info->extack, "devlink: Unknown network namespace");
    return (struct net_namespace *)ERR_PTR(-EINVAL);
  }
  if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
    put_net(net);
    return (struct net_namespace *)ERR_PTR(-EPERM);
  }
  return net;
}

}  // namespace

DEVLINK_DOIT(devlink_nl_cmd_reload) {
  struct devlink *devlink = info_devlink(info);
  struct netlink_extended_ack *extack = info->extack;
  if (!devlink_reload_supported(devlink->ops)) return -EOPNOTSUPP;
  if (!devlink_resources_validate(devlink, nullptr, info)) {
    nl_set_err_msg(extack, "devlink: resources size validation failed");
    return -EINVAL;
  }
  u8 action = info->attrs[DEVLINK_ATTR_RELOAD_ACTION] ? nla_get_u8(info->attrs[DEVLINK_ATTR_RELOAD_ACTION])
                                                      : (u8)DEVLINK_RELOAD_ACTION_DRIVER_REINIT;
  if (!devlink_reload_action_is_supported(devlink, action)) {
    nl_set_err_msg(extack, "devlink: Requested reload action is not supported by the driver");
    return -EOPNOTSUPP;
  }
  u8 limit = DEVLINK_RELOAD_LIMIT_UNSPEC;
  if (info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]) {
    auto *bf = (const struct nla_bitfield32 *)nla_data(info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]);
    u32 selected = bf->value & bf->selector;
    if (!selected) {
      nl_set_err_msg(extack, "devlink: Invalid limit selected");
      return -EINVAL;
    }
    u8 l;
    for (l = 0; l <= DEVLINK_RELOAD_LIMIT_MAX; l++)
      if (selected & (1u << l)) break;
    if (selected != (1u << l)) {
      nl_set_err_msg(extack, "devlink: Multiselection of limit is not supported");
      return -EOPNOTSUPP;
    }
    if (!devlink_reload_limit_is_supported(devlink, l)) {
      nl_set_err_msg(extack, "devlink: Requested limit is not supported by the driver");
      return -EOPNOTSUPP;
    }
    if (action == DEVLINK_RELOAD_ACTION_DRIVER_REINIT && l == DEVLINK_RELOAD_LIMIT_NO_RESET) {
      nl_set_err_msg(extack, "devlink: Requested limit is invalid for this action");
      return -EINVAL;
    }
    limit = l;
  }
  struct net_namespace *dest_net = devlink_netns_get(skb, info);
  if (IS_ERR(dest_net)) return (int)PTR_ERR(dest_net);
  u32 actions_performed = 0;
  int err = devlink_reload(devlink, dest_net, action, limit, &actions_performed, extack);
  if (dest_net) put_net(dest_net);
  if (err) return err;
  if (!info->attrs[DEVLINK_ATTR_RELOAD_ACTION] && !info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]) return 0;
  struct skbuff *msg = devlink_reply_new();
  if (!msg) return -ENOMEM;
  void *hdr = devlink_hdr_put(msg, info->port, info->seq, 0, DEVLINK_CMD_RELOAD);
  struct nla_bitfield32 performed = {actions_performed, actions_performed};
  if (!hdr || devlink_nl_put_handle(msg, devlink) ||
      nla_put(msg, DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED, sizeof(performed), &performed)) {
    nlmsg_free(msg);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  return devlink_reply_send(msg, info);
}
