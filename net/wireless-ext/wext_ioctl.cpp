// The wireless-extension ioctl: permission checks, the device and its
// handler table, moving variable-length data between user memory and a
// kernel buffer by the command descriptors, the change events of set
// commands and the driver's commit step.
#include "wext_internal.h"
#include "net/dev_ioctl.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr unsigned int IW_ESSID_MAX_SIZE = 32;

void __user *user_ptr(u32 address) { return (void __user *)(unsigned long)address; }

// The sizes of the private argument element types.
constexpr u8 iw_priv_type_size[8] = {0, 1, 1, 0, 4, sizeof(struct iw_freq), sizeof(struct iw_sockaddr), 0};

int get_priv_size(u16 args) {
  return (int)(args & IW_PRIV_SIZE_MASK) * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The bytes of a variable get answer whose size is not fixed: the handler's count, at most the described one.
int adjust_priv_size(u16 args, const struct iw_point *iwp) {
  unsigned int num = iwp->length, max = args & IW_PRIV_SIZE_MASK;
  if (max < num) num = max;
  return (int)num * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

iw_handler get_handler(struct net_device *dev, unsigned int cmd) {
  const struct iw_handler_def *handlers = dev->wireless_handlers;
  if (!handlers) return nullptr;
  unsigned int index = cmd - SIOCIWFIRST;
  if (index < handlers->num_standard && handlers->standard) return handlers->standard[index];
  index = cmd - SIOCIWFIRSTPRIV;
  if (cmd >= SIOCIWFIRSTPRIV && index < handlers->num_private && handlers->private_handlers)
    return handlers->private_handlers[index];
  return nullptr;
}

int call_commit_handler(struct net_device *dev) {
  const struct iw_handler_def *handlers = dev->wireless_handlers;
  if (netif_running(dev) && handlers && handlers->num_standard && handlers->standard && handlers->standard[0])
    return handlers->standard[0](dev, nullptr, nullptr, nullptr);
  return 0;
}

bool is_name_command(unsigned int cmd) { return cmd >= SIOCSIWESSID && cmd <= SIOCGIWNICKN; }

int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_ioctl_description *descr,
                            iw_handler handler, struct net_device *dev, struct iw_request_info *info) {
  unsigned int extra_size = (unsigned int)descr->max_tokens * descr->token_size;
  unsigned int user_length = 0;
  int name_compat = 0;

  // Names may come with their terminating zero counted, or one longer than allowed.
  if (is_name_command(cmd)) {
    if (iwp->length == descr->max_tokens + 1) {
      name_compat = 1;
    } else if (iw_is_set(cmd) && iwp->length != 0) {
      char name[IW_ESSID_MAX_SIZE + 1];
      unsigned int len = (unsigned int)iwp->length * descr->token_size;
      if (len > IW_ESSID_MAX_SIZE) return -EFAULT;
      if (_copy_from_user(name, user_ptr(iwp->pointer), len)) return -EFAULT;
      if (name[iwp->length - 1] == '\0') name_compat = 1;
    }
  }
  iwp->length = (u16)(iwp->length - name_compat);

  if (iw_is_set(cmd)) {
    if (!iwp->pointer && iwp->length != 0) return -EFAULT;
    if (iwp->length > descr->max_tokens) return -E2BIG;
    if (iwp->length < descr->min_tokens) return -EINVAL;
  } else {
    if (!iwp->pointer) return -EFAULT;
    user_length = iwp->length;
    // Some gets may answer more than the usual maximum when the caller has room for it.
    if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
      extra_size = user_length * descr->token_size;
    else
      iwp->length = descr->max_tokens;
  }

  char *extra = (char *)kzalloc(extra_size ? extra_size : 1, GFP_KERNEL);
  if (!extra) return -ENOMEM;

  int err = 0;
  if (iw_is_set(cmd) && iwp->length != 0) {
    unsigned int len = (unsigned int)iwp->length * descr->token_size;
    if (_copy_from_user(extra, user_ptr(iwp->pointer), len)) {
      err = -EFAULT;
      goto out;
    }
    if (cmd == SIOCSIWENCODEEXT) {
      // The extended key record: 40 bytes, then key_len (at 38) bytes of key.
      u16 key_len;
      memcpy(&key_len, extra + 38, sizeof(key_len));
      if (len < 40u + key_len) {
        err = -EFAULT;
        goto out;
      }
    }
  }

  err = handler(dev, info, (union iwreq_data *)iwp, extra);
  iwp->length = (u16)(iwp->length + name_compat);

  if (!err && iw_is_get(cmd)) {
    if (user_length < iwp->length) {
      err = -E2BIG;
      goto out;
    }
    if (_copy_to_user(user_ptr(iwp->pointer), extra, (unsigned long)iwp->length * descr->token_size)) {
      err = -EFAULT;
      goto out;
    }
  }

  if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EIWCOMMIT)) {
    // The event carries the name as the driver saw it: with the counted
    // zero left out, a name of the longest form still fits the event.
    union iwreq_data data = {};
    data.data = *iwp;
    data.data.length = (u16)(iwp->length - name_compat);
    wireless_send_event(dev, cmd, &data, (descr->flags & IW_DESCR_FLAG_RESTRICT) ? nullptr : extra);
  }
out:
  kfree(extra);
  return err;
}

int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
                        iw_handler handler) {
  const struct iw_ioctl_description *descr = wext_command_description(cmd);
  // A driver table longer than the known commands has nothing to say about the rest.
  if (!descr || cmd > SIOCIWLASTSTD) return -EOPNOTSUPP;
  int ret;
  if (descr->header_type != IW_HEADER_TYPE_POINT) {
    ret = handler(dev, info, &iwr->u, nullptr);
    if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
      wireless_send_event(dev, cmd, &iwr->u, nullptr);
  } else {
    ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
  }
  if (ret == -EIWCOMMIT) ret = call_commit_handler(dev);
  return ret;
}

// The private command's argument descriptor (or null), and the size of its
// out-of-line argument (0: the argument fits into the request itself).
int get_priv_descr_and_size(struct net_device *dev, unsigned int cmd, const struct iw_priv_args **descrp) {
  const struct iw_handler_def *handlers = dev->wireless_handlers;
  const struct iw_priv_args *descr = nullptr;
  if (handlers->private_args) {
    for (unsigned int i = 0; i < handlers->num_private_args; i++) {
      if (handlers->private_args[i].cmd == cmd) {
        descr = &handlers->private_args[i];
        break;
      }
    }
  }
  *descrp = descr;
  if (!descr) return 0;
  int extra_size;
  if (iw_is_set(cmd)) {
    // A descriptor without a name is a sub-command: its number takes 4 bytes of the request.
    int offset = descr->name[0] == '\0' ? 4 : 0;
    extra_size = get_priv_size(descr->set_args);
    if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= (int)IFNAMSIZ) extra_size = 0;
  } else {
    extra_size = get_priv_size(descr->get_args);
    if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= (int)IFNAMSIZ) extra_size = 0;
  }
  return extra_size;
}

int ioctl_private_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_priv_args *descr,
                           iw_handler handler, struct net_device *dev, struct iw_request_info *info,
                           int extra_size) {
  if (iw_is_set(cmd)) {
    if (!iwp->pointer && iwp->length != 0) return -EFAULT;
    if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK)) return -E2BIG;
  } else if (!iwp->pointer) {
    return -EFAULT;
  }
  char *extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL);
  if (!extra) return -ENOMEM;
  int err;
  if (iw_is_set(cmd) && iwp->length != 0 && _copy_from_user(extra, user_ptr(iwp->pointer), (unsigned long)extra_size)) {
    err = -EFAULT;
    goto out;
  }
  err = handler(dev, info, (union iwreq_data *)iwp, extra);
  if (!err && iw_is_get(cmd)) {
    if (!(descr->get_args & IW_PRIV_SIZE_FIXED)) extra_size = adjust_priv_size(descr->get_args, iwp);
    if (_copy_to_user(user_ptr(iwp->pointer), extra, (unsigned long)extra_size)) err = -EFAULT;
  }
out:
  kfree(extra);
  return err;
}

int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
                       iw_handler handler) {
  const struct iw_priv_args *descr;
  int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
  int ret;
  if (!descr || extra_size == 0)
    ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
  else
    ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
  if (ret == -EIWCOMMIT) ret = call_commit_handler(dev);
  return ret;
}

int wireless_process_ioctl(struct net_namespace *net, struct iwreq *iwr, unsigned int cmd,
                           struct iw_request_info *info) {
  struct net_device *dev = __dev_get_by_name(net, iwr->name);
  if (!dev) return -ENODEV;
  if (cmd == SIOCGIWSTATS) return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
  if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
    return ioctl_standard_call(dev, iwr, cmd, info, wext_get_private_args);
  if (!netif_device_present(dev)) return -ENODEV;
  iw_handler handler = get_handler(dev, cmd);
  if (!handler) return -EOPNOTSUPP;
  if (cmd < SIOCIWFIRSTPRIV) return ioctl_standard_call(dev, iwr, cmd, info, handler);
  return ioctl_private_call(dev, iwr, cmd, info, handler);
}

} // namespace

int wext_get_private_args(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra) {
  const struct iw_handler_def *handlers = dev->wireless_handlers;
  if (!handlers || !handlers->num_private_args || !handlers->private_args) return -EOPNOTSUPP;
  if (wrqu->data.length < handlers->num_private_args) {
    wrqu->data.length = handlers->num_private_args;
    return -E2BIG;
  }
  wrqu->data.length = handlers->num_private_args;
  memcpy(extra, handlers->private_args, sizeof(struct iw_priv_args) * handlers->num_private_args);
  return 0;
}

int wext_ioctl_dispatch(struct net_namespace *net, void __user *arg, unsigned int cmd) {
  struct iwreq iwr;
  if (_copy_from_user(&iwr, arg, sizeof(iwr))) return -EFAULT;
  iwr.name[sizeof(iwr.name) - 1] = 0;

  // Changes, and reading keys, are for network administrators.
  if ((iw_is_set(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN)) return -EPERM;

  struct iw_request_info info = {(u16)cmd, 0};
  dev_load(net, iwr.name);
  rtnl_lock();
  int ret = wireless_process_ioctl(net, &iwr, cmd, &info);
  rtnl_unlock();

  if (ret >= 0 && iw_is_get(cmd) && _copy_to_user(arg, &iwr, sizeof(iwr))) return -EFAULT;
  return ret;
}
