// devlink formatted messages: the tree of named values a driver builds for
// a health diagnosis or dump, kept as a flat item list and encoded into as
// many netlink messages as it needs.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Value types of value items: netlink type codes.
constexpr u8 FMSG_U8 = NLA_U8, FMSG_U32 = NLA_U32, FMSG_U64 = NLA_U64, FMSG_FLAG = NLA_FLAG,
             FMSG_STRING = NLA_NUL_STRING, FMSG_BINARY = NLA_BINARY;

int fmsg_item_add(struct devlink_fmsg *fmsg, int attrtype, u8 nla_type, const void *value, size_t len) {
  if (len > DEVLINK_FMSG_MAX_SIZE) return -EMSGSIZE;
  auto *item = (struct devlink_fmsg_item *)kzalloc(sizeof(struct devlink_fmsg_item) + len, GFP_KERNEL);
  if (!item) return -ENOMEM;
  item->attrtype = attrtype;
  item->nla_type = nla_type;
  item->len = (u16)len;
  if (len) memcpy(item->value, value, len);
  list_add_tail(&item->list, &fmsg->item_list);
  return 0;
}

int fmsg_nest_common(struct devlink_fmsg *fmsg, int attrtype) {
  if (fmsg->putting_binary) return -EINVAL;
  return fmsg_item_add(fmsg, attrtype, 0, nullptr, 0);
}

int fmsg_put_name(struct devlink_fmsg *fmsg, const char *name) {
  if (fmsg->putting_binary) return -EINVAL;
  return fmsg_item_add(fmsg, DEVLINK_ATTR_FMSG_OBJ_NAME, FMSG_STRING, name, strlen(name) + 1);
}

int fmsg_put_value(struct devlink_fmsg *fmsg, const void *value, size_t len, u8 type) {
  if (fmsg->putting_binary) return -EINVAL;
  return fmsg_item_add(fmsg, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA, type, value, len);
}

}  // namespace

struct devlink_fmsg *devlink_fmsg_alloc(void) {
  auto *fmsg = (struct devlink_fmsg *)kzalloc(sizeof(struct devlink_fmsg), GFP_KERNEL);
  if (!fmsg) return nullptr;
  INIT_LIST_HEAD(&fmsg->item_list);
  return fmsg;
}

void devlink_fmsg_free(struct devlink_fmsg *fmsg) {
  if (!fmsg) return;
  struct devlink_fmsg_item *item, *tmp;
  list_for_each_entry_safe(item, tmp, &fmsg->item_list, list) {
    list_del(&item->list);
    kfree(item);
  }
  kfree(fmsg);
}

int devlink_fmsg_obj_nest_start(struct devlink_fmsg *fmsg) {
  return fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_OBJ_NEST_START);
}
EXPORT_SYMBOL(devlink_fmsg_obj_nest_start);
int devlink_fmsg_obj_nest_end(struct devlink_fmsg *fmsg) { return fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END); }
EXPORT_SYMBOL(devlink_fmsg_obj_nest_end);

int devlink_fmsg_pair_nest_start(struct devlink_fmsg *fmsg, const char *name) {
  int err = fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_PAIR_NEST_START);
  return err ? err : fmsg_put_name(fmsg, name);
}
EXPORT_SYMBOL(devlink_fmsg_pair_nest_start);
int devlink_fmsg_pair_nest_end(struct devlink_fmsg *fmsg) { return fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END); }
EXPORT_SYMBOL(devlink_fmsg_pair_nest_end);

int devlink_fmsg_arr_pair_nest_start(struct devlink_fmsg *fmsg, const char *name) {
  int err = devlink_fmsg_pair_nest_start(fmsg, name);
  return err ? err : fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_ARR_NEST_START);
}
EXPORT_SYMBOL(devlink_fmsg_arr_pair_nest_start);
int devlink_fmsg_arr_pair_nest_end(struct devlink_fmsg *fmsg) {
  int err = fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
  return err ? err : fmsg_nest_common(fmsg, DEVLINK_ATTR_FMSG_NEST_END);
}
EXPORT_SYMBOL(devlink_fmsg_arr_pair_nest_end);

int devlink_fmsg_binary_pair_nest_start(struct devlink_fmsg *fmsg, const char *name) {
  int err = devlink_fmsg_arr_pair_nest_start(fmsg, name);
  if (err) return err;
  fmsg->putting_binary = true;
  return 0;
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_nest_start);
int devlink_fmsg_binary_pair_nest_end(struct devlink_fmsg *fmsg) {
  if (!fmsg->putting_binary) return -EINVAL;
  fmsg->putting_binary = false;
  return devlink_fmsg_arr_pair_nest_end(fmsg);
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_nest_end);

int devlink_fmsg_bool_put(struct devlink_fmsg *fmsg, bool value) {
  u8 v = value;
  return fmsg_put_value(fmsg, &v, 1, FMSG_FLAG);
}
EXPORT_SYMBOL(devlink_fmsg_bool_put);
int devlink_fmsg_u8_put(struct devlink_fmsg *fmsg, u8 value) { return fmsg_put_value(fmsg, &value, 1, FMSG_U8); }
EXPORT_SYMBOL(devlink_fmsg_u8_put);
int devlink_fmsg_u32_put(struct devlink_fmsg *fmsg, u32 value) { return fmsg_put_value(fmsg, &value, 4, FMSG_U32); }
EXPORT_SYMBOL(devlink_fmsg_u32_put);
int devlink_fmsg_u64_put(struct devlink_fmsg *fmsg, u64 value) { return fmsg_put_value(fmsg, &value, 8, FMSG_U64); }
EXPORT_SYMBOL(devlink_fmsg_u64_put);
int devlink_fmsg_string_put(struct devlink_fmsg *fmsg, const char *value) {
  return fmsg_put_value(fmsg, value, strlen(value) + 1, FMSG_STRING);
}
EXPORT_SYMBOL(devlink_fmsg_string_put);
int devlink_fmsg_binary_put(struct devlink_fmsg *fmsg, const void *value, u16 value_len) {
  if (!fmsg->putting_binary) return -EINVAL;
  return fmsg_item_add(fmsg, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA, FMSG_BINARY, value, value_len);
}
EXPORT_SYMBOL(devlink_fmsg_binary_put);

namespace {

template <typename Put>
int pair_put(struct devlink_fmsg *fmsg, const char *name, Put put) {
  int err = devlink_fmsg_pair_nest_start(fmsg, name);
  if (err) return err;
  err = put();
  if (err) return err;
  return devlink_fmsg_pair_nest_end(fmsg);
}

}  // namespace

int devlink_fmsg_bool_pair_put(struct devlink_fmsg *fmsg, const char *name, bool value) {
  return pair_put(fmsg, name, [&] { return devlink_fmsg_bool_put(fmsg, value); });
}
EXPORT_SYMBOL(devlink_fmsg_bool_pair_put);
int devlink_fmsg_u8_pair_put(struct devlink_fmsg *fmsg, const char *name, u8 value) {
  return pair_put(fmsg, name, [&] { return devlink_fmsg_u8_put(fmsg, value); });
}
EXPORT_SYMBOL(devlink_fmsg_u8_pair_put);
int devlink_fmsg_u32_pair_put(struct devlink_fmsg *fmsg, const char *name, u32 value) {
  return pair_put(fmsg, name, [&] { return devlink_fmsg_u32_put(fmsg, value); });
}
EXPORT_SYMBOL(devlink_fmsg_u32_pair_put);
int devlink_fmsg_u64_pair_put(struct devlink_fmsg *fmsg, const char *name, u64 value) {
  return pair_put(fmsg, name, [&] { return devlink_fmsg_u64_put(fmsg, value); });
}
EXPORT_SYMBOL(devlink_fmsg_u64_pair_put);
int devlink_fmsg_string_pair_put(struct devlink_fmsg *fmsg, const char *name, const char *value) {
  return pair_put(fmsg, name, [&] { return devlink_fmsg_string_put(fmsg, value); });
}
EXPORT_SYMBOL(devlink_fmsg_string_pair_put);

int devlink_fmsg_binary_pair_put(struct devlink_fmsg *fmsg, const char *name, const void *value, u32 value_len) {
  int err = devlink_fmsg_binary_pair_nest_start(fmsg, name);
  if (err) return err;
  const u8 *p = (const u8 *)value;
  for (u32 offset = 0; offset < value_len; offset += DEVLINK_FMSG_MAX_SIZE) {
    u32 len = value_len - offset;
    if (len > DEVLINK_FMSG_MAX_SIZE) len = DEVLINK_FMSG_MAX_SIZE;
    err = devlink_fmsg_binary_put(fmsg, p + offset, (u16)len);
    if (err) return err;
  }
  return devlink_fmsg_binary_pair_nest_end(fmsg);
}
EXPORT_SYMBOL(devlink_fmsg_binary_pair_put);

// ---- encoding -----------------------------------------------------------------------------------------------

namespace {

int fmsg_item_fill_data(struct devlink_fmsg_item *item, struct skbuff *skb) {
  int attrtype = DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA;
  switch (item->nla_type) {
  case FMSG_U8:
  case FMSG_FLAG: return nla_put_u8(skb, attrtype, *(const u8 *)item->value);
  case FMSG_U32: return nla_put_u32(skb, attrtype, *(const u32 *)item->value);
  case FMSG_U64: return nla_put_u64_64bit(skb, attrtype, *(const u64 *)item->value, DEVLINK_ATTR_PAD);
  case FMSG_STRING:
  case FMSG_BINARY: return nla_put(skb, attrtype, item->len, item->value);
  default: return -EINVAL;
  }
}

int fmsg_item_fill(struct devlink_fmsg_item *item, struct skbuff *skb) {
  switch (item->attrtype) {
  case DEVLINK_ATTR_FMSG_OBJ_NEST_START:
  case DEVLINK_ATTR_FMSG_PAIR_NEST_START:
  case DEVLINK_ATTR_FMSG_ARR_NEST_START:
  case DEVLINK_ATTR_FMSG_NEST_END: return nla_put_flag(skb, item->attrtype) ? -EMSGSIZE : 0;
  case DEVLINK_ATTR_FMSG_OBJ_NAME:
    return nla_put_string(skb, item->attrtype, (const char *)item->value) ? -EMSGSIZE : 0;
  case DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA: {
    if (nla_put_u8(skb, DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE, item->nla_type)) return -EMSGSIZE;
    int err = fmsg_item_fill_data(item, skb);
    return err == -EINVAL ? err : err ? -EMSGSIZE : 0;
  }
  default: return -EINVAL;
  }
}

}  // namespace

int devlink_fmsg_encode(struct devlink_fmsg *fmsg, struct skbuff *skb, int *index) {
  struct nlattr *fmsg_nlattr = nla_nest_start_noflag(skb, DEVLINK_ATTR_FMSG);
  if (!fmsg_nlattr) return -EMSGSIZE;
  int i = 0, err = 0;
  struct devlink_fmsg_item *item;
  list_for_each_entry(item, &fmsg->item_list, list) {
    if (i < *index) {
      i++;
      continue;
    }
    err = fmsg_item_fill(item, skb);
    if (err) break;
    i++;
    *index = i;
  }
  nla_nest_end(skb, fmsg_nlattr);
  return err;
}

namespace {

// A message of the reply is the default size grown to hold one value item
// of the largest size whole (the nest, the value's type attribute and the
// value), so that an item moved to the next message fits there.
constexpr size_t FMSG_MSG_ROOM =
    NLA_HDRLEN + nla_total_size(1) + nla_total_size(DEVLINK_FMSG_MAX_SIZE);

struct skbuff *fmsg_reply_new() { return genlmsg_new(FMSG_MSG_ROOM, GFP_KERNEL); }

}  // namespace

int devlink_fmsg_snd(struct devlink_fmsg *fmsg, struct genl_request_info *info, u8 cmd, int flags) {
  int index = 0;
  bool last = false;
  while (!last) {
    int last_index = index;
    struct skbuff *skb = fmsg_reply_new();
    if (!skb) return -ENOMEM;
    void *hdr = devlink_hdr_put(skb, info->port, info->seq, flags | NLM_F_MULTI, cmd);
    if (!hdr) {
      nlmsg_free(skb);
      return -EMSGSIZE;
    }
    int err = devlink_fmsg_encode(fmsg, skb, &index);
    if (!err) {
      last = true;
    } else if (err != -EMSGSIZE || index == last_index) {
      nlmsg_free(skb);
      return err;
    }
    genlmsg_end(skb, hdr);
    err = devlink_reply_send(skb, info);
    if (err) return err;
  }
  struct skbuff *skb = devlink_reply_new();
  if (!skb) return -ENOMEM;
  if (!nlmsg_put(skb, info->port, info->seq, NLMSG_DONE, 0, flags | NLM_F_MULTI)) {
    nlmsg_free(skb);
    return -EMSGSIZE;
  }
  return devlink_reply_send(skb, info);
}

int devlink_fmsg_dumpit(struct devlink_fmsg *fmsg, struct skbuff *skb, struct netlink_dump_cb *cb, u8 cmd) {
  int index = (int)cb->args[0];
  int tmp_index = index;
  void *hdr = devlink_hdr_put(skb, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_ACK | NLM_F_MULTI, cmd);
  if (!hdr) return -EMSGSIZE;
  int err = devlink_fmsg_encode(fmsg, skb, &index);
  if ((err && err != -EMSGSIZE) || tmp_index == index) {
    genlmsg_cancel(skb, hdr);
    return err;
  }
  cb->args[0] = index;
  genlmsg_end(skb, hdr);
  return (int)skb->len;
}
