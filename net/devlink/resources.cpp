// devlink resources: the tree of a device's capacities with their size
// limits, requested sizes that take effect at the next reload, and the
// resource set and dump commands.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"

namespace {

struct devlink_resource *resource_find(struct list_head *list, u64 id) {
  struct devlink_resource *r;
  list_for_each_entry(r, list, list) {
    if (r->id == id) return r;
    struct devlink_resource *child = resource_find(&r->resource_list, id);
    if (child) return child;
  }
  return nullptr;
}

void size_valid_update(struct devlink_resource *r) {
  u64 sum = 0;
  struct devlink_resource *child;
  list_for_each_entry(child, &r->resource_list, list) sum += child->size_new;
  r->size_valid = list_empty(&r->resource_list) || sum <= r->size_new;
}

void resources_free(struct list_head *list) {
  struct devlink_resource *r, *tmp;
  list_for_each_entry_safe(r, tmp, list, list) {
    resources_free(&r->resource_list);
    list_del(&r->list);
    kfree(r);
  }
}

int resource_put(struct skbuff *skb, struct devlink *devlink, struct devlink_resource *r) {
  struct nlattr *attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_RESOURCE);
  if (!attr) return -EMSGSIZE;
  if (nla_put_string(skb, DEVLINK_ATTR_RESOURCE_NAME, r->name) ||
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE, r->size, DEVLINK_ATTR_PAD) ||
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_ID, r->id, DEVLINK_ATTR_PAD))
    goto failure;
  if (r->size != r->size_new &&
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_NEW, r->size_new, DEVLINK_ATTR_PAD))
    goto failure;
  if (r->occ_get &&
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_OCC, r->occ_get(r->occ_get_priv), DEVLINK_ATTR_PAD))
    goto failure;
  if (nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_GRAN, r->size_params.size_granularity, DEVLINK_ATTR_PAD) ||
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_MAX, r->size_params.size_max, DEVLINK_ATTR_PAD) ||
      nla_put_u64_64bit(skb, DEVLINK_ATTR_RESOURCE_SIZE_MIN, r->size_params.size_min, DEVLINK_ATTR_PAD) ||
      nla_put_u8(skb, DEVLINK_ATTR_RESOURCE_UNIT, r->size_params.unit))
    goto failure;
  if (!list_empty(&r->resource_list)) {
    if (nla_put_u8(skb, DEVLINK_ATTR_RESOURCE_SIZE_VALID, r->size_valid)) goto failure;
    struct nlattr *children = nla_nest_start_noflag(skb, DEVLINK_ATTR_RESOURCE_LIST);
    if (!children) goto failure;
    struct devlink_resource *child;
    list_for_each_entry(child, &r->resource_list, list) {
      if (resource_put(skb, devlink, child)) goto failure;
    }
    nla_nest_end(skb, children);
  }
  nla_nest_end(skb, attr);
  return 0;
failure:
  nla_nest_cancel(skb, attr);
  return -EMSGSIZE;
}

}  // namespace

bool devlink_resources_validate(struct devlink *devlink, struct devlink_resource *resource,
                                struct genl_request_info *info) {
  struct list_head *list = resource ? &resource->resource_list : &devlink->resource_list;
  struct devlink_resource *r;
  list_for_each_entry(r, list, list) {
    if (!r->size_valid) return false;
    if (!devlink_resources_validate(devlink, r, info)) return false;
  }
  return true;
}

// ---- driver calls --------------------------------------------------------------------------------------------

int devlink_resource_register(struct devlink *devlink, const char *name, u64 size, u64 id, u64 parent_id,
                              const struct devlink_resource_size_params *size_params) {
  int err = 0;
  mutex_lock(&devlink->lock);
  struct devlink_resource *parent = nullptr;
  struct list_head *list = &devlink->resource_list;
  if (resource_find(&devlink->resource_list, id)) {
    err = -EINVAL;
    goto unlock;
  }
  if (parent_id != DEVLINK_RESOURCE_ID_PARENT_TOP) {
    parent = resource_find(&devlink->resource_list, parent_id);
    if (!parent) {
      err = -EINVAL;
      goto unlock;
    }
    list = &parent->resource_list;
  }
  {
    auto *r = (struct devlink_resource *)kzalloc(sizeof(struct devlink_resource), GFP_KERNEL);
    if (!r) {
      err = -ENOMEM;
      goto unlock;
    }
    r->name = name;
    r->size = size;
    r->size_new = size;
    r->id = id;
    r->size_valid = true;
    r->parent = parent;
    r->size_params = *size_params;
    INIT_LIST_HEAD(&r->resource_list);
    list_add_tail(&r->list, list);
  }
unlock:
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_resource_register);

void devlink_resources_unregister(struct devlink *devlink, struct devlink_resource *resource) {
  if (resource) {
    resources_free(&resource->resource_list);
    // Without children the resource is size-valid again; a flag left over
    // from the freed children would refuse every later reload.
    size_valid_update(resource);
    return;
  }
  mutex_lock(&devlink->lock);
  resources_free(&devlink->resource_list);
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_resources_unregister);

int devlink_resource_size_get(struct devlink *devlink, u64 id, u64 *size) {
  int err = 0;
  mutex_lock(&devlink->lock);
  struct devlink_resource *r = resource_find(&devlink->resource_list, id);
  if (!r) {
    err = -EINVAL;
  } else {
    *size = r->size_new;
    r->size = r->size_new;
  }
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_resource_size_get);

void devlink_resource_occ_get_register(struct devlink *devlink, u64 id, devlink_resource_occ_get_t *occ_get,
                                       void *priv) {
  mutex_lock(&devlink->lock);
  struct devlink_resource *r = resource_find(&devlink->resource_list, id);
  if (!WARN_ON(!r)) {
    WARN_ON(r->occ_get);
    r->occ_get = occ_get;
    r->occ_get_priv = priv;
  }
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_resource_occ_get_register);

void devlink_resource_occ_get_unregister(struct devlink *devlink, u64 id) {
  mutex_lock(&devlink->lock);
  struct devlink_resource *r = resource_find(&devlink->resource_list, id);
  if (!WARN_ON(!r)) {
    WARN_ON(!r->occ_get);
    r->occ_get = nullptr;
    r->occ_get_priv = nullptr;
  }
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_resource_occ_get_unregister);

// ---- commands --------------------------------------------------------------------------------------------------

DEVLINK_DOIT(devlink_nl_cmd_resource_set) {
  struct devlink *devlink = info_devlink(info);
  struct netlink_extended_ack *extack = info->extack;
  if (!info->attrs[DEVLINK_ATTR_RESOURCE_ID] || !info->attrs[DEVLINK_ATTR_RESOURCE_SIZE]) return -EINVAL;
  u64 id = nla_get_u64(info->attrs[DEVLINK_ATTR_RESOURCE_ID]);
  struct devlink_resource *r = resource_find(&devlink->resource_list, id);
  if (!r) return -EINVAL;
  u64 size = nla_get_u64(info->attrs[DEVLINK_ATTR_RESOURCE_SIZE]);
  int err = 0;
  if (size > r->size_params.size_max) {
    nl_set_err_msg(extack, "devlink: Size larger than maximum");
    err = -EINVAL;
  }
  if (size < r->size_params.size_min) {
    nl_set_err_msg(extack, "devlink: Size smaller than minimum");
    err = -EINVAL;
  }
  // A granularity of 0 is a driver fault; no size is a multiple of it.
  u64 gran = r->size_params.size_granularity;
  u64 rem = 0;
  if (gran) div64_u64_rem(size, gran, &rem);
  if (!gran || rem) {
    nl_set_err_msg(extack, "devlink: Wrong granularity");
    err = -EINVAL;
  }
  if (err) return err;
  r->size_new = size;
  size_valid_update(r);
  if (r->parent) size_valid_update(r->parent);
  return 0;
}

DEVLINK_DOIT(devlink_nl_cmd_resource_dump) {
  struct devlink *devlink = info_devlink(info);
  if (list_empty(&devlink->resource_list)) return -EOPNOTSUPP;
  struct skbuff *msg = nullptr;
  struct devlink_resource *r = list_first_entry(&devlink->resource_list, struct devlink_resource, list);
  int err;
  bool incomplete;
  do {
    incomplete = false;
    err = devlink_send_and_renew(&msg, info);
    if (err) return err;
    void *hdr = devlink_hdr_put(msg, info->port, info->seq, NLM_F_MULTI, DEVLINK_CMD_RESOURCE_DUMP);
    struct nlattr *list = nullptr;
    if (!hdr || devlink_nl_put_handle(msg, devlink) ||
        !(list = nla_nest_start_noflag(msg, DEVLINK_ATTR_RESOURCE_LIST))) {
      nlmsg_free(msg);
      return -EMSGSIZE;
    }
    int written = 0;
    for (; &r->list != &devlink->resource_list; r = list_next_entry(r, list)) {
      if (resource_put(msg, devlink, r)) {
        if (!written) {
          nlmsg_free(msg);
          return -EMSGSIZE;
        }
        incomplete = true;
        break;
      }
      written++;
    }
    nla_nest_end(msg, list);
    genlmsg_end(msg, hdr);
  } while (incomplete);
  return devlink_reply_send_done(&msg, info);
}
