// devlink device information and firmware flashing: the information
// request the driver fills, the flash command with its progress
// notifications, and the two older ethtool paths that fall back on them.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

// Collects device information from the driver and passes firmware flash requests to it. For
// information, a request object wrapping the message goes to the driver's info_get callback, which
// adds names, serial numbers and versions through the exported put calls. For flashing, the
// command checks the optional settings against what the driver supports and calls it, and the
// driver can report progress through the notify calls. The ethtool paths start from a network
// device, drop the rtnl lock and use the same two callbacks under the instance lock.
int info_version_put(struct devlink_info_req *req, int attr, const char *name, const char *value) {
  struct nlattr *nest = nla_nest_start_noflag(req->msg, attr);
  if (!nest) return -EMSGSIZE;
  if (nla_put_string(req->msg, DEVLINK_ATTR_INFO_VERSION_NAME, name) ||
      nla_put_string(req->msg, DEVLINK_ATTR_INFO_VERSION_VALUE, value)) {
    nla_nest_cancel(req->msg, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(req->msg, nest);
  return 0;
}

// Fills one information message by way of the driver. The callback's error is returned unchanged,
// because the dump handler treats -EOPNOTSUPP and -EMSGSIZE differently from other codes. On
// failure the partial message is removed from the buffer.
int info_fill(struct skbuff *msg, struct devlink *devlink, u32 portid, u32 seq, int flags,
              struct netlink_extended_ack *extack) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, DEVLINK_CMD_INFO_GET);
  if (!hdr) return -EMSGSIZE;
  int err = -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink)) goto failure;
  {
    // The block ends req's scope before the failure label, so the earlier goto does not jump past
    // its initialisation.
    struct devlink_info_req req = {msg};
    err = devlink->ops->info_get(devlink, &req, extack);
    if (err) goto failure;
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return err;
}

// Builds and multicasts one flash message. Begin and end messages carry just the device handle;
// status messages add the optional texts and the three numbers. There is no return value, so a
// message that cannot be allocated or filled is dropped and the flashing goes on.
void flash_update_notify(struct devlink *devlink, u8 cmd, const char *status_msg, const char *component,
                         unsigned long done, unsigned long total, unsigned long timeout) {
  struct skbuff *msg = devlink_reply_new();
  if (!msg) return;
  void *hdr = devlink_hdr_put(msg, 0, 0, 0, cmd);
  if (!hdr || devlink_nl_put_handle(msg, devlink)) goto failure;
  if (cmd == DEVLINK_CMD_FLASH_UPDATE_STATUS) {
    if ((status_msg && nla_put_string(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG, status_msg)) ||
        (component && nla_put_string(msg, DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, component)) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE, done, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL, total, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT, timeout, DEVLINK_ATTR_PAD))
      goto failure;
  }
  genlmsg_end(msg, hdr);
  // The send takes over the message, so the return must keep it away from the free below.
  devlink_notify_send(msg, devlink);
  return;
failure:
  nlmsg_free(msg);
}

}  // namespace

// ---- driver calls ------------------------------------------------------------------------------------------

int devlink_info_driver_name_put(struct devlink_info_req *req, const char *name) {
  return nla_put_string(req->msg, DEVLINK_ATTR_INFO_DRIVER_NAME, name) ? -EMSGSIZE : 0;
}
EXPORT_SYMBOL(devlink_info_driver_name_put);
int devlink_info_serial_number_put(struct devlink_info_req *req, const char *sn) {
  return nla_put_string(req->msg, DEVLINK_ATTR_INFO_SERIAL_NUMBER, sn) ? -EMSGSIZE : 0;
}
EXPORT_SYMBOL(devlink_info_serial_number_put);
int devlink_info_board_serial_number_put(struct devlink_info_req *req, const char *bsn) {
  return nla_put_string(req->msg, DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER, bsn) ? -EMSGSIZE : 0;
}
EXPORT_SYMBOL(devlink_info_board_serial_number_put);
// The fixed, stored and running variants differ just in the outer attribute; the nest inside has
// the same name and value layout.
int devlink_info_version_fixed_put(struct devlink_info_req *req, const char *name, const char *value) {
  return info_version_put(req, DEVLINK_ATTR_INFO_VERSION_FIXED, name, value);
}
EXPORT_SYMBOL(devlink_info_version_fixed_put);
int devlink_info_version_stored_put(struct devlink_info_req *req, const char *name, const char *value) {
  return info_version_put(req, DEVLINK_ATTR_INFO_VERSION_STORED, name, value);
}
EXPORT_SYMBOL(devlink_info_version_stored_put);
int devlink_info_version_running_put(struct devlink_info_req *req, const char *name, const char *value) {
  return info_version_put(req, DEVLINK_ATTR_INFO_VERSION_RUNNING, name, value);
}
EXPORT_SYMBOL(devlink_info_version_running_put);

void devlink_flash_update_begin_notify(struct devlink *devlink) {
  flash_update_notify(devlink, DEVLINK_CMD_FLASH_UPDATE_BEGIN, nullptr, nullptr, 0, 0, 0);
}
EXPORT_SYMBOL(devlink_flash_update_begin_notify);
void devlink_flash_update_end_notify(struct devlink *devlink) {
  flash_update_notify(devlink, DEVLINK_CMD_FLASH_UPDATE_END, nullptr, nullptr, 0, 0, 0);
}
EXPORT_SYMBOL(devlink_flash_update_end_notify);
void devlink_flash_update_status_notify(struct devlink *devlink, const char *status_msg, const char *component,
                                        unsigned long done, unsigned long total) {
  flash_update_notify(devlink, DEVLINK_CMD_FLASH_UPDATE_STATUS, status_msg, component, done, total, 0);
}
EXPORT_SYMBOL(devlink_flash_update_status_notify);
void devlink_flash_update_timeout_notify(struct devlink *devlink, const char *status_msg, const char *component,
                                         unsigned long timeout) {
  // Done and total are sent as 0 here, while the plain status call sends a timeout of 0.
  flash_update_notify(devlink, DEVLINK_CMD_FLASH_UPDATE_STATUS, status_msg, component, 0, 0, timeout);
}
EXPORT_SYMBOL(devlink_flash_update_timeout_notify);

// ---- commands ------------------------------------------------------------------------------------------------

DEVLINK_DOIT(devlink_nl_cmd_info_get_doit) {
  struct devlink *devlink = info_devlink(info);
  if (!devlink->ops->info_get) return -EOPNOTSUPP;
  return devlink_reply_fill(
      info, [&](struct skbuff *m) { return info_fill(m, devlink, info->port, info->seq, 0, info->extack); });
}

// Walks the instances of the caller's namespace and resumes at the index kept in cb->args[0].
// Instances without info_get are passed over before counting, so they do not shift the index. With
// a start of 2, the first two instances that have the callback are skipped.
DEVLINK_DUMPIT(devlink_nl_cmd_info_get_dumpit) {
  int start = (int)cb->args[0], idx = 0, err = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk)) || !devlink->ops->info_get) continue;
    if (idx < start) {
      idx++;
      continue;
    }
    mutex_lock(&devlink->lock);
    err = info_fill(msg, devlink, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_MULTI, cb->extack);
    mutex_unlock(&devlink->lock);
    // A driver may have the callback and still refuse; its message was cancelled in info_fill, and
    // the instance is counted so that the next pass does not ask again.
    if (err == -EOPNOTSUPP)
      err = 0;
    else if (err)
      break;
    idx++;
  }
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  // -EMSGSIZE just means the buffer is full: what fits is returned and the instance that did not
  // fit comes first next time. Other errors end the dump.
  if (err && err != -EMSGSIZE) return err;
  return (int)msg->len;
}

// Runs with devlink_mutex and the instance lock held by the pre-request hook. The strings in
// params point into the request, so they are valid only as long as the request is.
DEVLINK_DOIT(devlink_nl_cmd_flash_update) {
  struct devlink *devlink = info_devlink(info);
  if (!devlink->ops->flash_update) return -EOPNOTSUPP;
  if (!info->attrs[DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME]) return -EINVAL;
  struct devlink_flash_update_params params = {};
  params.file_name = (const char *)nla_data(info->attrs[DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME]);
  u32 supported = devlink->ops->supported_flash_update_params;
  struct nlattr *component = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_COMPONENT];
  if (component) {
    if (!(supported & DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT)) {
      nl_set_err_msg_attr(info->extack, component, "component update is not supported by this device");
      return -EOPNOTSUPP;
    }
    params.component = (const char *)nla_data(component);
  }
  struct nlattr *overwrite = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK];
  if (overwrite) {
    if (!(supported & DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK)) {
      nl_set_err_msg_attr(info->extack, overwrite, "overwrite settings are not supported by this device");
      return -EOPNOTSUPP;
    }
    auto *bf = (const struct nla_bitfield32 *)nla_data(overwrite);
    // Bits count only if the sender also selected them: a value of 3 with a selector of 1 gives a
    // mask of 1.
    params.overwrite_mask = bf->value & bf->selector;
  }
  return devlink->ops->flash_update(devlink, &params, info->extack);
}

// ---- the older ethtool paths ------------------------------------------------------------------------------------

namespace {

struct devlink *netdev_to_devlink(struct net_device *dev) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_get_devlink_port) return nullptr;
  auto *port = (struct devlink_port *)dev->driver_ops->ndo_get_devlink_port(dev);
  return port ? port->devlink : nullptr;
}

// Reads the running versions back out of the finished message and appends them to buf, each
// followed by a space: "1.2" and "3.4" add "1.2 3.4 ". buf must already hold a terminated string,
// and size is the whole buffer, as strlcat expects.
void append_running_versions(struct skbuff *msg, char *buf, size_t size) {
  auto *nlh = (struct nlmsg_header *)msg->data;
  const struct nlattr *attr;
  int rem;
  nla_for_each_attr(attr, nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), rem) {
    if (nla_type(attr) != DEVLINK_ATTR_INFO_VERSION_RUNNING || nla_len(attr) <= 7) continue;
    const struct nlattr *inner;
    int rem2;
    nla_for_each_nested(inner, attr, rem2) {
      if (nla_type(inner) != DEVLINK_ATTR_INFO_VERSION_VALUE) continue;
      // A value without its terminator is not taken.
      if (!nla_len(inner) || ((const char *)nla_data(inner))[nla_len(inner) - 1]) continue;
      strlcat(buf, (const char *)nla_data(inner), size);
      strlcat(buf, " ", size);
    }
  }
}

}  // namespace

// Called with the rtnl lock held and returns with it held, but drops it around the driver call.
// The device reference keeps dev valid during that gap. The message is a scratch buffer that is
// read here and freed, not sent.
void devlink_compat_fw_version(struct net_device *dev, char *buf, size_t size) {
  struct devlink *devlink = netdev_to_devlink(dev);
  if (!devlink || !devlink->ops->info_get) return;
  dev_hold(dev);
  rtnl_unlock();
  struct skbuff *msg = devlink_reply_new();
  if (msg) {
    mutex_lock(&devlink->lock);
    void *hdr = devlink_hdr_put(msg, 0, 0, 0, DEVLINK_CMD_INFO_GET);
    struct devlink_info_req req = {msg};
    int err = hdr ? devlink->ops->info_get(devlink, &req, nullptr) : -EMSGSIZE;
    mutex_unlock(&devlink->lock);
    if (!err) {
      genlmsg_end(msg, hdr);
      append_running_versions(msg, buf, size);
    }
    nlmsg_free(msg);
  }
  rtnl_lock();
  dev_put(dev);
}

// Same locking pattern as the version call: the rtnl lock is dropped during the flash and retaken
// before return. The driver gets a file name with no component and an empty overwrite mask.
int devlink_compat_flash(struct net_device *dev, const char *file_name) {
  struct devlink *devlink = netdev_to_devlink(dev);
  if (!devlink || !devlink->ops->flash_update) return -EOPNOTSUPP;
  dev_hold(dev);
  rtnl_unlock();
  struct devlink_flash_update_params params = {};
  params.file_name = file_name;
  mutex_lock(&devlink->lock);
  int ret = devlink->ops->flash_update(devlink, &params, nullptr);
  mutex_unlock(&devlink->lock);
  rtnl_lock();
  dev_put(dev);
  return ret;
}
