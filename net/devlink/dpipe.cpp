// devlink dpipe: header descriptions and match-action tables a driver
// registers for inspection, their multipart replies, and the entry-dump
// context the driver fills.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/rculist.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

const struct devlink_dpipe_field devlink_dpipe_fields_ethernet[] = {{"destination mac", 0, 48, 0}};
const struct devlink_dpipe_field devlink_dpipe_fields_ipv4[] = {{"destination ip", 0, 32, 0}};
const struct devlink_dpipe_field devlink_dpipe_fields_ipv6[] = {{"destination ip", 0, 128, 0}};

}  // namespace

const struct devlink_dpipe_header devlink_dpipe_header_ethernet = {"ethernet", 0, devlink_dpipe_fields_ethernet, 1,
                                                                   true};
const struct devlink_dpipe_header devlink_dpipe_header_ipv4 = {"ipv4", 1, devlink_dpipe_fields_ipv4, 1, true};
const struct devlink_dpipe_header devlink_dpipe_header_ipv6 = {"ipv6", 2, devlink_dpipe_fields_ipv6, 1, true};
EXPORT_SYMBOL(devlink_dpipe_header_ethernet);
EXPORT_SYMBOL(devlink_dpipe_header_ipv4);
EXPORT_SYMBOL(devlink_dpipe_header_ipv6);

namespace {

struct devlink_dpipe_table *table_find(struct list_head *list, const char *name) {
  struct devlink_dpipe_table *t;
  list_for_each_entry(t, list, list) {
    if (!strcmp(t->name, name)) return t;
  }
  return nullptr;
}

int match_action_put(struct skbuff *skb, int nest_type, int type_attr, u32 type, u32 header_index,
                     const struct devlink_dpipe_header *header, u32 field_id) {
  if (!header || field_id >= header->fields_count) return -EINVAL;
  struct nlattr *attr = nla_nest_start_noflag(skb, nest_type);
  if (!attr) return -EMSGSIZE;
  if (nla_put_u32(skb, type_attr, type) || nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_INDEX, header_index) ||
      nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
      nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, header->fields[field_id].id) ||
      nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global)) {
    nla_nest_cancel(skb, attr);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, attr);
  return 0;
}

// 0, -EMSGSIZE, or the error of the driver's match or action dump.
int table_put(struct skbuff *skb, struct devlink_dpipe_table *table) {
  struct nlattr *table_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE);
  if (!table_attr) return -EMSGSIZE;
  int err = -EMSGSIZE;
  u64 size = table->table_ops->size_get(table->priv);
  if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_TABLE_NAME, table->name) ||
      nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_SIZE, size, DEVLINK_ATTR_PAD) ||
      nla_put_u8(skb, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, table->counters_enabled))
    goto failure;
  if (table->resource_valid &&
      (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID, table->resource_id, DEVLINK_ATTR_PAD) ||
       nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS, table->resource_units, DEVLINK_ATTR_PAD)))
    goto failure;
  {
    struct nlattr *matches = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE_MATCHES);
    if (!matches) goto failure;
    err = table->table_ops->matches_dump(table->priv, skb);
    if (err) goto failure;
    nla_nest_end(skb, matches);
    err = -EMSGSIZE;
    struct nlattr *actions = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE_ACTIONS);
    if (!actions) goto failure;
    err = table->table_ops->actions_dump(table->priv, skb);
    if (err) goto failure;
    nla_nest_end(skb, actions);
  }
  nla_nest_end(skb, table_attr);
  return 0;
failure:
  nla_nest_cancel(skb, table_attr);
  return err;
}

// Starts a multipart message with the instance handle and an open nest.
int multipart_start(struct skbuff **msg, struct genl_request_info *info, struct devlink *devlink, u8 cmd,
                    int nest_type, void **hdr, struct nlattr **nest) {
  int err = devlink_send_and_renew(msg, info);
  if (err) return err;
  *hdr = devlink_hdr_put(*msg, info->port, info->seq, NLM_F_MULTI, cmd);
  if (!*hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(*msg, devlink)) return -EMSGSIZE;
  *nest = nla_nest_start_noflag(*msg, nest_type);
  return *nest ? 0 : -EMSGSIZE;
}

int value_put(struct skbuff *skb, const struct devlink_dpipe_value *value) {
  if (nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE, (int)value->value_size, value->value)) return -EMSGSIZE;
  if (value->mask && nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE_MASK, (int)value->value_size, value->mask))
    return -EMSGSIZE;
  if (value->mapping_valid && nla_put_u32(skb, DEVLINK_ATTR_DPIPE_VALUE_MAPPING, value->mapping_value))
    return -EMSGSIZE;
  return 0;
}

int values_put(struct skbuff *skb, int list_type, int item_type, const struct devlink_dpipe_value *values, u32 count,
               bool is_action) {
  struct nlattr *list = nla_nest_start_noflag(skb, list_type);
  if (!list) return -EMSGSIZE;
  for (u32 i = 0; i < count; i++) {
    const struct devlink_dpipe_value *v = &values[i];
    if (is_action ? !v->action : !v->match) return -EINVAL;
    struct nlattr *item = nla_nest_start_noflag(skb, item_type);
    if (!item) return -EMSGSIZE;
    int err = is_action ? devlink_dpipe_action_put(skb, v->action) : devlink_dpipe_match_put(skb, v->match);
    if (err) return err;
    err = value_put(skb, v);
    if (err) return err;
    nla_nest_end(skb, item);
  }
  nla_nest_end(skb, list);
  return 0;
}

int header_fields_put(struct skbuff *skb, const struct devlink_dpipe_header *header) {
  struct nlattr *fields = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_HEADER_FIELDS);
  if (!fields) return -EMSGSIZE;
  for (u32 i = 0; i < header->fields_count; i++) {
    const struct devlink_dpipe_field *f = &header->fields[i];
    struct nlattr *field = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_FIELD);
    if (!field) return -EMSGSIZE;
    if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_FIELD_NAME, f->name) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, f->id) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH, f->bitwidth) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE, f->mapping_type))
      return -EMSGSIZE;
    nla_nest_end(skb, field);
  }
  nla_nest_end(skb, fields);
  return 0;
}

int header_put(struct skbuff *skb, const struct devlink_dpipe_header *header) {
  struct nlattr *attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_HEADER);
  if (!attr) return -EMSGSIZE;
  if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_HEADER_NAME, header->name) ||
      nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
      nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global) || header_fields_put(skb, header)) {
    nla_nest_cancel(skb, attr);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, attr);
  return 0;
}

}  // namespace

int devlink_dpipe_match_put(struct skbuff *skb, const struct devlink_dpipe_match *match) {
  return match_action_put(skb, DEVLINK_ATTR_DPIPE_MATCH, DEVLINK_ATTR_DPIPE_MATCH_TYPE, match->type,
                          match->header_index, match->header, match->field_id);
}
EXPORT_SYMBOL(devlink_dpipe_match_put);

int devlink_dpipe_action_put(struct skbuff *skb, const struct devlink_dpipe_action *action) {
  return match_action_put(skb, DEVLINK_ATTR_DPIPE_ACTION, DEVLINK_ATTR_DPIPE_ACTION_TYPE, action->type,
                          action->header_index, action->header, action->field_id);
}
EXPORT_SYMBOL(devlink_dpipe_action_put);

// ---- driver calls -------------------------------------------------------------------------------------------

int devlink_dpipe_headers_register(struct devlink *devlink, struct devlink_dpipe_headers *headers) {
  mutex_lock(&devlink->lock);
  devlink->dpipe_headers = headers;
  mutex_unlock(&devlink->lock);
  return 0;
}
EXPORT_SYMBOL(devlink_dpipe_headers_register);

void devlink_dpipe_headers_unregister(struct devlink *devlink) {
  mutex_lock(&devlink->lock);
  devlink->dpipe_headers = nullptr;
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_dpipe_headers_unregister);

int devlink_dpipe_table_register(struct devlink *devlink, const char *table_name,
                                 const struct devlink_dpipe_table_ops *ops, void *priv, bool counter_control_extern) {
  if (WARN_ON(!ops->size_get)) return -EINVAL;
  int err = 0;
  mutex_lock(&devlink->lock);
  if (table_find(&devlink->dpipe_table_list, table_name)) {
    err = -EEXIST;
    goto unlock;
  }
  {
    auto *table = (struct devlink_dpipe_table *)kzalloc(sizeof(struct devlink_dpipe_table), GFP_KERNEL);
    if (!table) {
      err = -ENOMEM;
      goto unlock;
    }
    table->name = table_name;
    table->table_ops = ops;
    table->priv = priv;
    table->counter_control_extern = counter_control_extern;
    // Readers walk the list under RCU: the record is linked once it is set.
    list_add_tail_rcu(&table->list, &devlink->dpipe_table_list);
  }
unlock:
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_dpipe_table_register);

void devlink_dpipe_table_unregister(struct devlink *devlink, const char *table_name) {
  mutex_lock(&devlink->lock);
  struct devlink_dpipe_table *table = table_find(&devlink->dpipe_table_list, table_name);
  // Readers walk the list under RCU without the mutex: the record leaves
  // the list with its forward link intact, so a reader standing on it goes
  // on to the next, and is freed after a grace period.
  if (table) list_del_rcu(&table->list);
  mutex_unlock(&devlink->lock);
  if (table) kfree_rcu(table, rcu);
}
EXPORT_SYMBOL(devlink_dpipe_table_unregister);

int devlink_dpipe_table_resource_set(struct devlink *devlink, const char *table_name, u64 resource_id,
                                     u64 resource_units) {
  struct devlink_dpipe_table *table = table_find(&devlink->dpipe_table_list, table_name);
  if (!table) return -EINVAL;
  table->resource_id = resource_id;
  table->resource_units = resource_units;
  table->resource_valid = true;
  return 0;
}
EXPORT_SYMBOL(devlink_dpipe_table_resource_set);

bool devlink_dpipe_table_counter_enabled(struct devlink *devlink, const char *table_name) {
  bool enabled = false;
  rcu_read_lock();
  struct devlink_dpipe_table *table;
  list_for_each_entry_rcu(table, &devlink->dpipe_table_list, list) {
    if (!strcmp(table->name, table_name)) {
      enabled = table->counters_enabled;
      break;
    }
  }
  rcu_read_unlock();
  return enabled;
}
EXPORT_SYMBOL(devlink_dpipe_table_counter_enabled);

int devlink_dpipe_entry_ctx_prepare(struct devlink_dpipe_dump_ctx *ctx) {
  struct devlink *devlink = info_devlink(ctx->info);
  int err = multipart_start(&ctx->skb, ctx->info, devlink, ctx->cmd, DEVLINK_ATTR_DPIPE_ENTRIES, &ctx->hdr,
                            &ctx->nest);
  if (err == -EMSGSIZE && ctx->skb) {
    nlmsg_free(ctx->skb);
    ctx->skb = nullptr;
  }
  return err;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_prepare);

int devlink_dpipe_entry_ctx_append(struct devlink_dpipe_dump_ctx *ctx, struct devlink_dpipe_entry *entry) {
  struct skbuff *skb = ctx->skb;
  struct nlattr *attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_ENTRY);
  if (!attr) return -EMSGSIZE;
  int err = -EMSGSIZE;
  if (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_INDEX, entry->index, DEVLINK_ATTR_PAD)) goto cancel;
  if (entry->counter_valid &&
      nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_COUNTER, entry->counter, DEVLINK_ATTR_PAD))
    goto cancel;
  err = values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES, DEVLINK_ATTR_DPIPE_MATCH_VALUE, entry->match_values,
                   entry->match_values_count, false);
  if (err) goto cancel;
  err = values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES, DEVLINK_ATTR_DPIPE_ACTION_VALUE,
                   entry->action_values, entry->action_values_count, true);
  if (err) goto cancel;
  nla_nest_end(skb, attr);
  return 0;
cancel:
  nla_nest_cancel(skb, attr);
  return err == -EINVAL ? -EINVAL : -EMSGSIZE;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_append);

int devlink_dpipe_entry_ctx_close(struct devlink_dpipe_dump_ctx *ctx) {
  nla_nest_end(ctx->skb, ctx->nest);
  genlmsg_end(ctx->skb, ctx->hdr);
  return 0;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_close);

void devlink_dpipe_entry_clear(struct devlink_dpipe_entry *entry) {
  for (u32 i = 0; i < entry->match_values_count; i++) {
    kfree(entry->match_values[i].value);
    kfree(entry->match_values[i].mask);
  }
  for (u32 i = 0; i < entry->action_values_count; i++) {
    kfree(entry->action_values[i].value);
    kfree(entry->action_values[i].mask);
  }
}
EXPORT_SYMBOL(devlink_dpipe_entry_clear);

// ---- commands --------------------------------------------------------------------------------------------------

DEVLINK_DOIT(devlink_nl_cmd_dpipe_table_get) {
  struct devlink *devlink = info_devlink(info);
  const char *name = info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]
                         ? (const char *)nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME])
                         : nullptr;
  struct skbuff *msg = nullptr;
  void *hdr = nullptr;
  struct nlattr *tables = nullptr;
  struct devlink_dpipe_table *table = list_first_entry(&devlink->dpipe_table_list, struct devlink_dpipe_table, list);
  int err;
  bool incomplete;
  do {
    incomplete = false;
    err = multipart_start(&msg, info, devlink, DEVLINK_CMD_DPIPE_TABLE_GET, DEVLINK_ATTR_DPIPE_TABLES, &hdr,
                          &tables);
    if (err) goto failure;
    int written = 0;
    for (; &table->list != &devlink->dpipe_table_list; table = list_next_entry(table, list)) {
      if (name && strcmp(table->name, name)) continue;
      int put = table_put(msg, table);
      if (put) {
        // A table that fails in an empty message fails the request.
        if (!written && !name) {
          err = put;
          goto failure;
        }
        // A named table that does not fit is left out.
        if (!name) incomplete = true;
        else table = list_next_entry(table, list);
        break;
      }
      written++;
      if (name) {
        table = list_next_entry(table, list);
        break;
      }
    }
    nla_nest_end(msg, tables);
    genlmsg_end(msg, hdr);
  } while (incomplete);
  return devlink_reply_send_done(&msg, info);
failure:
  if (msg) nlmsg_free(msg);
  return err;
}

DEVLINK_DOIT(devlink_nl_cmd_dpipe_entries_get) {
  struct devlink *devlink = info_devlink(info);
  if (!info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]) return -EINVAL;
  struct devlink_dpipe_table *table =
      table_find(&devlink->dpipe_table_list, (const char *)nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]));
  if (!table || !table->table_ops->entries_dump) return -EINVAL;
  struct devlink_dpipe_dump_ctx ctx = {};
  ctx.info = info;
  ctx.cmd = DEVLINK_CMD_DPIPE_ENTRIES_GET;
  int err = table->table_ops->entries_dump(table->priv, table->counters_enabled, &ctx);
  if (err) {
    if (ctx.skb) nlmsg_free(ctx.skb);
    return err;
  }
  return devlink_reply_send_done(&ctx.skb, info);
}

DEVLINK_DOIT(devlink_nl_cmd_dpipe_headers_get) {
  struct devlink *devlink = info_devlink(info);
  struct devlink_dpipe_headers *headers = devlink->dpipe_headers;
  if (!headers) return -EOPNOTSUPP;
  struct skbuff *msg = nullptr;
  void *hdr = nullptr;
  struct nlattr *nest = nullptr;
  u32 i = 0;
  int err;
  bool incomplete;
  do {
    incomplete = false;
    err = multipart_start(&msg, info, devlink, DEVLINK_CMD_DPIPE_HEADERS_GET, DEVLINK_ATTR_DPIPE_HEADERS, &hdr,
                          &nest);
    if (err) goto failure;
    u32 first = i;
    for (; i < headers->headers_count; i++) {
      if (header_put(msg, headers->headers[i])) {
        if (i == first) {
          err = -EMSGSIZE;
          goto failure;
        }
        incomplete = true;
        break;
      }
    }
    nla_nest_end(msg, nest);
    genlmsg_end(msg, hdr);
  } while (incomplete);
  return devlink_reply_send_done(&msg, info);
failure:
  if (msg) nlmsg_free(msg);
  return err;
}

DEVLINK_DOIT(devlink_nl_cmd_dpipe_table_counters_set) {
  struct devlink *devlink = info_devlink(info);
  if (!info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME] || !info->attrs[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED])
    return -EINVAL;
  struct devlink_dpipe_table *table =
      table_find(&devlink->dpipe_table_list, (const char *)nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]));
  if (!table) return -EINVAL;
  if (table->counter_control_extern) return -EOPNOTSUPP;
  bool enable = nla_get_u8(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED]) != 0;
  if (table->counters_enabled == enable) return 0;
  table->counters_enabled = enable;
  if (table->table_ops->counters_set_update) table->table_ops->counters_set_update(table->priv, enable);
  return 0;
}
