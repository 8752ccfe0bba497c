// devlink parameters: the generic table, registration of a driver's
// parameters on an instance or a port, driverinit values, the parameter
// message and the get and set commands.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// One row of the table of generic parameters. A driver's parameter marked generic is compared with
// the row that its id selects, while a parameter of the driver's own is compared with the names of
// all rows, which keeps the two kinds apart.
struct devlink_param_generic {
  const char *name;
  u8 type;
};
// The row number is the generic id, so the rows must stay in the order of the ids: "max_macs" is
// row 1, so only a generic parameter with id 1 may carry that name, and it is expected to be a
// u32. Moving a row would make devlink_param_generic_verify refuse the parameters that use it.
const struct devlink_param_generic devlink_param_generic[DEVLINK_PARAM_GENERIC_ID_MAX + 1] = {
    {"internal_error_reset", DEVLINK_PARAM_TYPE_BOOL},
    {"max_macs", DEVLINK_PARAM_TYPE_U32},
    {"enable_sriov", DEVLINK_PARAM_TYPE_BOOL},
    {"region_snapshot_enable", DEVLINK_PARAM_TYPE_BOOL},
    {"ignore_ari", DEVLINK_PARAM_TYPE_BOOL},
    {"msix_vec_per_pf_max", DEVLINK_PARAM_TYPE_U32},
    {"msix_vec_per_pf_min", DEVLINK_PARAM_TYPE_U32},
    {"fw_load_policy", DEVLINK_PARAM_TYPE_U8},
    {"reset_dev_on_drv_probe", DEVLINK_PARAM_TYPE_U8},
    {"enable_roce", DEVLINK_PARAM_TYPE_BOOL},
    {"enable_remote_dev_reset", DEVLINK_PARAM_TYPE_BOOL},
};

// Driver type numbers and the netlink type codes on the wire.
constexpr u8 param_wire_type[] = {NLA_U8, NLA_U16, NLA_U32, NLA_STRING, NLA_FLAG};

// A name that differs from the row's is refused with -ENOENT, but a different type only raises a
// warning and still returns 0, so registration goes on with the type the driver gave.
int devlink_param_generic_verify(const struct devlink_param *param) {
  // Has to come first, because the id is the index into the table in the lines below.
  if (param->id > DEVLINK_PARAM_GENERIC_ID_MAX) return -EINVAL;
  if (strcmp(param->name, devlink_param_generic[param->id].name)) return -ENOENT;
  WARN_ON(param->type != devlink_param_generic[param->id].type);
  return 0;
}

// Driver-specific ids start above DEVLINK_PARAM_GENERIC_ID_MAX, and the names in the generic table
// are reserved. A parameter called "max_macs" that is not marked generic is refused with -EEXIST
// even when its id is in the driver's range.
int devlink_param_driver_verify(const struct devlink_param *param) {
  if (param->id <= DEVLINK_PARAM_GENERIC_ID_MAX) return -EINVAL;
  for (const auto &g : devlink_param_generic)
    if (!strcmp(param->name, g.name)) return -EEXIST;
  return 0;
}

// Names are unique within a list because devlink_param_register_one refuses a second one, so the
// first match is the only one. The instance and each port have lists of their own, and the same
// name may appear on several of them.
struct devlink_param_item *devlink_param_find_by_name(struct list_head *list, const char *name) {
  struct devlink_param_item *item;
  list_for_each_entry(item, list, list) {
    if (!strcmp(item->param->name, name)) return item;
  }
  return nullptr;
}

// Registration compares names but not ids, so the ids a driver gives its own parameters have to
// differ within a list; otherwise the one registered first is found here.
struct devlink_param_item *devlink_param_find_by_id(struct list_head *list, u32 id) {
  struct devlink_param_item *item;
  list_for_each_entry(item, list, list) {
    if (item->param->id == id) return item;
  }
  return nullptr;
}

// The range test guards the shift, since a set request can carry any cmode up to 255. Within the
// range, mode n is bit n of the mask: with supported_cmodes 5, modes 0 and 2 pass and mode 1 does
// not.
bool cmode_supported(const struct devlink_param *param, u8 cmode) {
  return cmode <= DEVLINK_PARAM_CMODE_MAX && (param->supported_cmodes & (1ul << cmode));
}

int devlink_param_value_put(struct skbuff *msg, u8 type, union devlink_param_value val) {
  switch (type) {
  case DEVLINK_PARAM_TYPE_U8: return nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu8) ? -EMSGSIZE : 0;
  case DEVLINK_PARAM_TYPE_U16: return nla_put_u16(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu16) ? -EMSGSIZE : 0;
  case DEVLINK_PARAM_TYPE_U32: return nla_put_u32(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu32) ? -EMSGSIZE : 0;
  case DEVLINK_PARAM_TYPE_STRING:
    // val is this function's own copy, so forcing a terminator into it leaves the stored value
    // alone, and nla_put_string cannot run past the buffer.
    val.vstr[DEVLINK_PARAM_MAX_STRING_VALUE - 1] = 0;
    return nla_put_string(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vstr) ? -EMSGSIZE : 0;
  // A bool travels as presence: true adds an empty flag attribute, false adds nothing and still
  // counts as success. The receiver reads false from a value nest that has a cmode but no data.
  case DEVLINK_PARAM_TYPE_BOOL:
    return val.vbool && nla_put_flag(msg, DEVLINK_ATTR_PARAM_VALUE_DATA) ? -EMSGSIZE : 0;
  }
  return -EINVAL;
}

int devlink_param_value_fill(struct skbuff *msg, u8 type, u8 cmode, union devlink_param_value val) {
  struct nlattr *nest = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM_VALUE);
  if (!nest) return -EMSGSIZE;
  if (nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_CMODE, cmode) || devlink_param_value_put(msg, type, val)) {
    // Removes the half-written nest, so that no cmode is left in the message without its value.
    nla_nest_cancel(msg, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(msg, nest);
  return 0;
}

// Works in two passes. The first collects the values of the supported modes before anything is
// written, so a refusal or a failing driver callback leaves msg untouched; the second writes the
// header, the handle and the nests. This is what lets the dump skip a parameter on -EOPNOTSUPP
// without repairing the message.
int devlink_nl_param_fill(struct skbuff *msg, struct devlink *devlink, u32 port_index,
                          struct devlink_param_item *item, u8 cmd, u32 portid, u32 seq, int flags) {
  const struct devlink_param *param = item->param;
  union devlink_param_value values[DEVLINK_PARAM_CMODE_MAX + 1];
  // Marks the entries of values that were filled. The others are uninitialised and must not be
  // read in the second pass.
  bool has[DEVLINK_PARAM_CMODE_MAX + 1] = {};
  for (u8 i = 0; i <= DEVLINK_PARAM_CMODE_MAX; i++) {
    if (!cmode_supported(param, i)) continue;
    if (i == DEVLINK_PARAM_CMODE_DRIVERINIT) {
      // A supported driverinit mode without a value fails the whole message, even if other modes
      // could be read.
      if (!item->driverinit_value_valid) return -EOPNOTSUPP;
      values[i] = item->driverinit_value;
    } else {
      // Until the item is published, modes read through the driver are left out without an error
      // and param->get is not called. The message can then go out with only the driverinit value,
      // or with an empty values list.
      if (!item->published) continue;
      if (!param->get || devlink->reload_failed) return -EOPNOTSUPP;
      struct devlink_param_gset_ctx ctx = {};
      ctx.cmode = i;
      int err = param->get(devlink, param->id, &ctx);
      if (err) return err;
      values[i] = ctx.val;
    }
    has[i] = true;
  }
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink)) goto genlmsg_cancel;
  // Instance parameters are passed with port_index 0, which is also a possible port number, so the
  // index is written for the port commands alone.
  if ((cmd == DEVLINK_CMD_PORT_PARAM_GET || cmd == DEVLINK_CMD_PORT_PARAM_NEW || cmd == DEVLINK_CMD_PORT_PARAM_DEL) &&
      nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port_index))
    goto genlmsg_cancel;
  {
    // The inner block ends the scope of these initialised variables before the label; C++ would
    // otherwise reject the gotos above for jumping past their initialisation.
    struct nlattr *param_attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM);
    if (!param_attr) goto genlmsg_cancel;
    if (nla_put_string(msg, DEVLINK_ATTR_PARAM_NAME, param->name)) goto genlmsg_cancel;
    if (param->generic && nla_put_flag(msg, DEVLINK_ATTR_PARAM_GENERIC)) goto genlmsg_cancel;
    // Bounds the index into param_wire_type below; registration of a driver-specific parameter
    // does not check the type.
    if (param->type > DEVLINK_PARAM_TYPE_BOOL) goto genlmsg_cancel;
    if (nla_put_u8(msg, DEVLINK_ATTR_PARAM_TYPE, param_wire_type[param->type])) goto genlmsg_cancel;
    struct nlattr *values_list = nla_nest_start_noflag(msg, DEVLINK_ATTR_PARAM_VALUES_LIST);
    if (!values_list) goto genlmsg_cancel;
    for (u8 i = 0; i <= DEVLINK_PARAM_CMODE_MAX; i++) {
      if (has[i] && devlink_param_value_fill(msg, param->type, i, values[i])) goto genlmsg_cancel;
    }
    nla_nest_end(msg, values_list);
    nla_nest_end(msg, param_attr);
  }
  genlmsg_end(msg, hdr);
  return 0;
genlmsg_cancel:
  // Cuts the message back to where the header began, open nests included, so parameters already in
  // a dump message stay whole.
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

// Called with devlink->lock held by params_register. The item keeps a pointer to param, not a
// copy, so the driver's array must stay in place until it is unregistered.
int devlink_param_register_one(struct devlink *devlink, u32 port_index, struct list_head *list,
                               const struct devlink_param *param, u8 cmd) {
  if (!param->name || !param->supported_cmodes) return -EINVAL;
  int err = param->generic ? devlink_param_generic_verify(param) : devlink_param_driver_verify(param);
  if (err) return err;
  if (devlink_param_find_by_name(list, param->name)) return -EEXIST;
  // A parameter with driverinit as its sole mode is served from the stored value and needs no
  // callbacks; any other mode needs both get and set. A mismatch only warns, which is why the read
  // and set paths test the callbacks again.
  if (param->supported_cmodes == (1ul << DEVLINK_PARAM_CMODE_DRIVERINIT))
    WARN_ON(param->get || param->set);
  else
    WARN_ON(!param->get || !param->set);
  auto *item = (struct devlink_param_item *)kzalloc(sizeof(struct devlink_param_item), GFP_KERNEL);
  if (!item) return -ENOMEM;
  item->param = param;
  list_add_tail(&item->list, list);
  // The zeroed item is neither published nor has a driverinit value, so for a parameter with the
  // driverinit mode the fill returns -EOPNOTSUPP here.
  devlink_param_notify(devlink, port_index, item, cmd);
  return 0;
}

void devlink_param_unregister_one(struct devlink *devlink, u32 port_index, struct list_head *list,
                                  const struct devlink_param *param, u8 cmd) {
  struct devlink_param_item *item = devlink_param_find_by_name(list, param->name);
  if (WARN_ON(!item)) return;
  // Comes before the item is unlinked and freed, because building the message reads it.
  devlink_param_notify(devlink, port_index, item, cmd);
  list_del(&item->list);
  kfree(item);
}

// Registers all of the array or none of it, under one hold of the instance mutex.
int params_register(struct devlink *devlink, u32 port_index, struct list_head *list,
                    const struct devlink_param *params, size_t count, u8 reg_cmd, u8 unreg_cmd) {
  mutex_lock(&devlink->lock);
  size_t i;
  int err = 0;
  for (i = 0; i < count; i++) {
    err = devlink_param_register_one(devlink, port_index, list, &params[i], reg_cmd);
    if (err) break;
  }
  // i is the index of the entry that failed and never reached the list. A failure at index 3
  // therefore removes entries 2, 1 and 0, each with its own delete notification.
  if (err) {
    while (i--) devlink_param_unregister_one(devlink, port_index, list, &params[i], unreg_cmd);
  }
  mutex_unlock(&devlink->lock);
  return err;
}

void params_unregister(struct devlink *devlink, u32 port_index, struct list_head *list,
                       const struct devlink_param *params, size_t count, u8 unreg_cmd) {
  mutex_lock(&devlink->lock);
  for (size_t i = 0; i < count; i++) devlink_param_unregister_one(devlink, port_index, list, &params[i], unreg_cmd);
  mutex_unlock(&devlink->lock);
}

// Reads the stored value without calling the driver. It is refused when the instance's ops do not
// support reload, and *val is left unwritten on every error.
int driverinit_value_get(struct devlink *devlink, struct list_head *list, u32 id, union devlink_param_value *val) {
  if (!devlink_reload_supported(devlink->ops)) return -EOPNOTSUPP;
  struct devlink_param_item *item = devlink_param_find_by_id(list, id);
  if (!item) return -EINVAL;
  if (!item->driverinit_value_valid || !cmode_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT))
    return -EOPNOTSUPP;
  if (item->param->type == DEVLINK_PARAM_TYPE_STRING)
    strscpy(val->vstr, item->driverinit_value.vstr, sizeof(val->vstr));
  else
    *val = item->driverinit_value;
  return 0;
}

// Stores the value and announces it; param->validate and param->set are not called on this path,
// so the driver has to pass a value that suits the parameter's type.
int driverinit_value_set(struct devlink *devlink, u32 port_index, struct list_head *list, u32 id,
                         union devlink_param_value val, u8 cmd) {
  struct devlink_param_item *item = devlink_param_find_by_id(list, id);
  if (!item) return -EINVAL;
  if (!cmode_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT)) return -EOPNOTSUPP;
  if (item->param->type == DEVLINK_PARAM_TYPE_STRING)
    strscpy(item->driverinit_value.vstr, val.vstr, sizeof(item->driverinit_value.vstr));
  else
    item->driverinit_value = val;
  // Must be set before the notification, since devlink_nl_param_fill returns -EOPNOTSUPP for a
  // driverinit mode without a valid value.
  item->driverinit_value_valid = true;
  devlink_param_notify(devlink, port_index, item, cmd);
  return 0;
}

}  // namespace

// Port id, sequence number and flags are 0 because the message answers no request.
void devlink_param_notify(struct devlink *devlink, u32 port_index, struct devlink_param_item *item, u8 cmd) {
  devlink_notify_fill(devlink, [&](struct skbuff *m) {
    return devlink_nl_param_fill(m, devlink, port_index, item, cmd, 0, 0, 0);
  });
}

// ---- driver calls --------------------------------------------------------------------------------------------

int devlink_params_register(struct devlink *devlink, const struct devlink_param *params, size_t count) {
  return params_register(devlink, 0, &devlink->param_list, params, count, DEVLINK_CMD_PARAM_NEW,
                         DEVLINK_CMD_PARAM_DEL);
}
EXPORT_SYMBOL(devlink_params_register);

void devlink_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t count) {
  params_unregister(devlink, 0, &devlink->param_list, params, count, DEVLINK_CMD_PARAM_DEL);
}
EXPORT_SYMBOL(devlink_params_unregister);

int devlink_port_params_register(struct devlink_port *port, const struct devlink_param *params, size_t count) {
  return params_register(port->devlink, port->index, &port->param_list, params, count, DEVLINK_CMD_PORT_PARAM_NEW,
                         DEVLINK_CMD_PORT_PARAM_DEL);
}
EXPORT_SYMBOL(devlink_port_params_register);

void devlink_port_params_unregister(struct devlink_port *port, const struct devlink_param *params, size_t count) {
  params_unregister(port->devlink, port->index, &port->param_list, params, count, DEVLINK_CMD_PORT_PARAM_DEL);
}
EXPORT_SYMBOL(devlink_port_params_unregister);

void devlink_params_publish(struct devlink *devlink) {
  struct devlink_param_item *item;
  list_for_each_entry(item, &devlink->param_list, list) {
    if (item->published) continue;
    // Set before the notification so that the message already carries the values read through
    // param->get. Items published earlier are skipped, so a repeated call sends nothing for them.
    item->published = true;
    devlink_param_notify(devlink, 0, item, DEVLINK_CMD_PARAM_NEW);
  }
}
EXPORT_SYMBOL(devlink_params_publish);

void devlink_params_unpublish(struct devlink *devlink) {
  struct devlink_param_item *item;
  list_for_each_entry(item, &devlink->param_list, list) {
    if (!item->published) continue;
    // Cleared first, so the delete message is built without calling param->get.
    item->published = false;
    devlink_param_notify(devlink, 0, item, DEVLINK_CMD_PARAM_DEL);
  }
}
EXPORT_SYMBOL(devlink_params_unpublish);

int devlink_param_driverinit_value_get(struct devlink *devlink, u32 id, union devlink_param_value *val) {
  return driverinit_value_get(devlink, &devlink->param_list, id, val);
}
EXPORT_SYMBOL(devlink_param_driverinit_value_get);

int devlink_param_driverinit_value_set(struct devlink *devlink, u32 id, union devlink_param_value val) {
  return driverinit_value_set(devlink, 0, &devlink->param_list, id, val, DEVLINK_CMD_PARAM_NEW);
}
EXPORT_SYMBOL(devlink_param_driverinit_value_set);

int devlink_port_param_driverinit_value_get(struct devlink_port *port, u32 id, union devlink_param_value *val) {
  return driverinit_value_get(port->devlink, &port->param_list, id, val);
}
EXPORT_SYMBOL(devlink_port_param_driverinit_value_get);

int devlink_port_param_driverinit_value_set(struct devlink_port *port, u32 id, union devlink_param_value val) {
  return driverinit_value_set(port->devlink, port->index, &port->param_list, id, val, DEVLINK_CMD_PORT_PARAM_NEW);
}
EXPORT_SYMBOL(devlink_port_param_driverinit_value_set);

// The driver passes no value: the notification reads it again, through param->get for a published
// item. An id that is not on the list warns and sends nothing.
void devlink_param_value_changed(struct devlink *devlink, u32 id) {
  struct devlink_param_item *item = devlink_param_find_by_id(&devlink->param_list, id);
  if (WARN_ON(!item)) return;
  devlink_param_notify(devlink, 0, item, DEVLINK_CMD_PARAM_NEW);
}
EXPORT_SYMBOL(devlink_param_value_changed);

void devlink_port_param_value_changed(struct devlink_port *port, u32 id) {
  struct devlink_param_item *item = devlink_param_find_by_id(&port->param_list, id);
  if (WARN_ON(!item)) return;
  devlink_param_notify(port->devlink, port->index, item, DEVLINK_CMD_PORT_PARAM_NEW);
}
EXPORT_SYMBOL(devlink_port_param_value_changed);

void devlink_param_value_str_fill(union devlink_param_value *dst, const char *src) {
  // strscpy returns a negative value when src does not fit; dst then holds a shortened, terminated
  // text and the warning reports it.
  ssize_t len = strscpy(dst->vstr, src, sizeof(dst->vstr));
  WARN_ON(len < 0);
}
EXPORT_SYMBOL(devlink_param_value_str_fill);

// ---- commands ---------------------------------------------------------------------------------------------------

namespace {

// A missing name attribute and an unknown name both give null, which the callers answer with
// -EINVAL.
struct devlink_param_item *devlink_param_get_from_info(struct list_head *list, struct genl_request_info *info) {
  struct nlattr *a = info->attrs[DEVLINK_ATTR_PARAM_NAME];
  if (!a) return nullptr;
  return devlink_param_find_by_name(list, (const char *)nla_data(a));
}

int param_get_doit(struct genl_request_info *info, struct list_head *list, u32 port_index, u8 cmd) {
  struct devlink *devlink = info_devlink(info);
  struct devlink_param_item *item = devlink_param_get_from_info(list, info);
  if (!item) return -EINVAL;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return devlink_nl_param_fill(m, devlink, port_index, item, cmd, info->port, info->seq, 0);
  });
}

// The value of a set request, checked against the parameter's type.
int devlink_param_value_get_from_info(const struct devlink_param *param, struct genl_request_info *info,
                                      union devlink_param_value *value) {
  struct nlattr *a = info->attrs[DEVLINK_ATTR_PARAM_VALUE_DATA];
  // A bool may come without the data attribute, since absence means false. Every other type needs
  // it, and the length checks below rely on it being there.
  if (param->type != DEVLINK_PARAM_TYPE_BOOL && !a) return -EINVAL;
  switch (param->type) {
  case DEVLINK_PARAM_TYPE_U8:
    if (nla_len(a) != 1) return -EINVAL;
    value->vu8 = nla_get_u8(a);
    break;
  case DEVLINK_PARAM_TYPE_U16:
    if (nla_len(a) != 2) return -EINVAL;
    value->vu16 = nla_get_u16(a);
    break;
  case DEVLINK_PARAM_TYPE_U32:
    if (nla_len(a) != 4) return -EINVAL;
    value->vu32 = nla_get_u32(a);
    break;
  case DEVLINK_PARAM_TYPE_STRING: {
    int len = nla_len(a);
    const char *s = (const char *)nla_data(a);
    size_t slen = strnlen(s, (size_t)len);
    // slen equal to len means there is no terminator inside the attribute: "abc" sent as 3 bytes
    // is refused, sent as 4 bytes with its zero it is accepted. The second test refuses text too
    // long to be stored whole.
    if ((int)slen == len || slen > DEVLINK_PARAM_MAX_STRING_VALUE - 1) return -EINVAL;
    strscpy(value->vstr, s, sizeof(value->vstr));
    break;
  }
  case DEVLINK_PARAM_TYPE_BOOL:
    if (a && nla_len(a) != 0) return -EINVAL;
    value->vbool = a != nullptr;
    break;
  default: return -EINVAL;
  }
  return 0;
}

// The checks run in the order name, type, value, the driver's validate, then cmode, so nothing is
// stored or passed to param->set until all have passed.
int param_set_common(struct devlink *devlink, u32 port_index, struct list_head *list,
                     struct genl_request_info *info, u8 cmd) {
  struct devlink_param_item *item = devlink_param_get_from_info(list, info);
  if (!item) return -EINVAL;
  const struct devlink_param *param = item->param;
  struct nlattr *t = info->attrs[DEVLINK_ATTR_PARAM_TYPE];
  if (!t) return -EINVAL;
  // Translates the wire type back to the driver's number: NLA_U32 is found at index 2. An unknown
  // code leaves -1 and is refused, as is a type other than the parameter's own.
  int type = -1;
  for (int i = 0; i <= DEVLINK_PARAM_TYPE_BOOL; i++)
    if (param_wire_type[i] == nla_get_u8(t)) type = i;
  if (type < 0 || type != param->type) return -EINVAL;
  union devlink_param_value value = {};
  int err = devlink_param_value_get_from_info(param, info, &value);
  if (err) return err;
  if (param->validate) {
    err = param->validate(devlink, param->id, value, info->extack);
    if (err) return err;
  }
  if (!info->attrs[DEVLINK_ATTR_PARAM_VALUE_CMODE]) return -EINVAL;
  u8 cmode = nla_get_u8(info->attrs[DEVLINK_ATTR_PARAM_VALUE_CMODE]);
  if (!cmode_supported(param, cmode)) return -EOPNOTSUPP;
  // A driverinit value is only stored here, for the driver to fetch with the driverinit getter;
  // param->set is not called for it.
  if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
    if (param->type == DEVLINK_PARAM_TYPE_STRING)
      strscpy(item->driverinit_value.vstr, value.vstr, sizeof(item->driverinit_value.vstr));
    else
      item->driverinit_value = value;
    item->driverinit_value_valid = true;
  } else {
    if (!param->set || devlink->reload_failed) return -EOPNOTSUPP;
    struct devlink_param_gset_ctx ctx = {};
    ctx.val = value;
    ctx.cmode = cmode;
    err = param->set(devlink, param->id, &ctx);
    if (err) return err;
  }
  devlink_param_notify(devlink, port_index, item, cmd);
  return 0;
}

}  // namespace

DEVLINK_DOIT(devlink_nl_cmd_param_get_doit) {
  return param_get_doit(info, &info_devlink(info)->param_list, 0, DEVLINK_CMD_PARAM_GET);
}

DEVLINK_DOIT(devlink_nl_cmd_port_param_get_doit) {
  struct devlink_port *port = info_port(info);
  return param_get_doit(info, &port->param_list, port->index, DEVLINK_CMD_PORT_PARAM_GET);
}

DEVLINK_DOIT(devlink_nl_cmd_param_set_doit) {
  struct devlink *devlink = info_devlink(info);
  return param_set_common(devlink, 0, &devlink->param_list, info, DEVLINK_CMD_PARAM_NEW);
}

DEVLINK_DOIT(devlink_nl_cmd_port_param_set_doit) {
  struct devlink_port *port = info_port(info);
  return param_set_common(port->devlink, port->index, &port->param_list, info, DEVLINK_CMD_PORT_PARAM_NEW);
}

namespace {

// One list's parameters into the dump: false when the dump must stop
// (*err says whether with an error or a full message).
bool param_dump_list(struct skbuff *msg, struct netlink_dump_cb *cb, struct devlink *devlink, u32 port_index,
                     struct list_head *list, u8 cmd, int start, int *idx, int *err) {
  struct devlink_param_item *item;
  list_for_each_entry(item, list, list) {
    // idx counts parameters across all lists of the dump. With start 5 the first five are passed
    // over, so a later call carries on where the last one stopped.
    if (*idx < start) {
      (*idx)++;
      continue;
    }
    int e = devlink_nl_param_fill(msg, devlink, port_index, item, cmd, devlink_dump_port(cb), devlink_dump_seq(cb),
                                  NLM_F_MULTI);
    if (e == -EOPNOTSUPP) {
      // Parameters without a readable value are left out.
    } else if (e) {
      *err = e;
      // idx still names the parameter that failed, so the next call tries it again in an empty
      // message.
      return false;
    }
    (*idx)++;
  }
  return true;
}

int param_dump_result(struct skbuff *msg, struct netlink_dump_cb *cb, int idx, int err) {
  cb->args[0] = idx;
  // -EMSGSIZE only means that this message is full, so its length is returned and the dump
  // continues; any other error is handed back.
  if (err && err != -EMSGSIZE) return err;
  return (int)msg->len;
}

}  // namespace

DEVLINK_DUMPIT(devlink_nl_cmd_param_get_dumpit) {
  int start = (int)cb->args[0], idx = 0, err = 0;
  struct devlink *devlink;
  // devlink_mutex is taken first and each instance's lock inside it; the region dumps use the same
  // order, which has to be kept to avoid a deadlock.
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    bool more = param_dump_list(msg, cb, devlink, 0, &devlink->param_list, DEVLINK_CMD_PARAM_GET, start, &idx, &err);
    mutex_unlock(&devlink->lock);
    if (!more) break;
  }
  mutex_unlock(&devlink_mutex);
  return param_dump_result(msg, cb, idx, err);
}

DEVLINK_DUMPIT(devlink_nl_cmd_port_param_get_dumpit) {
  int start = (int)cb->args[0], idx = 0, err = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    struct devlink_port *port;
    // Starts as true so that an instance without ports does not end the dump.
    bool more = true;
    list_for_each_entry(port, &devlink->port_list, list) {
      more = param_dump_list(msg, cb, devlink, port->index, &port->param_list, DEVLINK_CMD_PORT_PARAM_GET, start,
                             &idx, &err);
      if (!more) break;
    }
    mutex_unlock(&devlink->lock);
    // The break above leaves just the port loop; this one ends the walk over instances, after the
    // instance lock has been released.
    if (!more) break;
  }
  mutex_unlock(&devlink_mutex);
  return param_dump_result(msg, cb, idx, err);
}
