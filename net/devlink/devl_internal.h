// devlink's own records and the helpers its files share: the registry, the
// generic-netlink family, message building, attribute reading and the
// command handlers of each topic.
#pragma once

#include "net/devlink.h"
#include "net/genetlink.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"

// The registry of registered instances; every command, dump and registry
// change takes its mutex before any instance mutex.
extern struct list_head devlink_list;
extern struct mutex devlink_mutex;
extern struct genl_family_record devlink_nl_family;

// Internal flags of an operation.
inline constexpr u8 DEVLINK_NL_FLAG_NEED_PORT = 1u << 0;
inline constexpr u8 DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT = 1u << 1;
inline constexpr u8 DEVLINK_NL_FLAG_NO_LOCK = 1u << 2;

// What the pre-request handler records for the handler.
static inline struct devlink *info_devlink(struct genl_request_info *info) {
  return (struct devlink *)info->user_ptr[0];
}
static inline struct devlink_port *info_port(struct genl_request_info *info) {
  return (struct devlink_port *)info->user_ptr[1];
}

// ---- instances, ports, lookup --------------------------------------------------------------------------

// The instance named by attributes 1 and 2 in net: -EINVAL without both,
// -ENODEV when none matches (an error pointer).  Called under devlink_mutex.
struct devlink *devlink_get_from_attrs(struct net_namespace *net, struct nlattr **attrs);
struct devlink_port *devlink_port_get_by_index(struct devlink *devlink, u32 index);
// The port attribute 3 names: -EINVAL without it, -ENODEV when unknown.
struct devlink_port *devlink_port_get_from_attrs(struct devlink *devlink, struct nlattr **attrs);
bool devlink_reload_supported(const struct devlink_ops *ops);
bool devlink_reload_action_is_supported(struct devlink *devlink, u8 action);
bool devlink_reload_limit_is_supported(struct devlink *devlink, u8 limit);
void devlink_notify(struct devlink *devlink, u8 cmd);
void devlink_port_notify(struct devlink_port *port, u8 cmd);
int devlink_nl_fill(struct skbuff *msg, struct devlink *devlink, u8 cmd, u32 port, u32 seq, int flags);

// ---- attribute reading ------------------------------------------------------------------------------------

// The payload length an attribute must have where a handler reads it (0:
// variable or not read as a number).  The parser checks only what the
// policy lists, and liberal parsing lets longer payloads through.
int devlink_attr_fixed_len(int type);
// 0, or -EINVAL (with the attribute named) when a present attribute of a
// fixed-length kind has another payload length.
int devlink_attrs_check_len(struct nlattr **attrs, struct netlink_extended_ack *extack);

// ---- message building -----------------------------------------------------------------------------------------

int devlink_nl_put_handle(struct skbuff *msg, struct devlink *devlink);
struct skbuff *devlink_reply_new(void);
int devlink_reply_send(struct skbuff *msg, struct genl_request_info *info);
void devlink_notify_send(struct skbuff *msg, struct devlink *devlink);
int devlink_send_and_renew(struct skbuff **msg, struct genl_request_info *info);
// The end-of-dump message of a multipart request reply, in *msg or (when it
// does not fit) in a new buffer after sending *msg; then sends.
int devlink_reply_send_done(struct skbuff **msg, struct genl_request_info *info);
// The reply to a request: a fresh message that fill(msg) writes (0 or a
// negative errno); freed when fill fails, else sent to the asker.
template <typename Fill>
int devlink_reply_fill(struct genl_request_info *info, Fill fill) {
  struct skbuff *msg = devlink_reply_new();
  if (!msg) return -ENOMEM;
  int err = fill(msg);
  if (err) {
    nlmsg_free(msg);
    return err;
  }
  return devlink_reply_send(msg, info);
}
// The same for a notification to the instance's listeners: nothing is sent
// when there is no memory or fill fails.
template <typename Fill>
void devlink_notify_fill(struct devlink *devlink, Fill fill) {
  struct skbuff *msg = devlink_reply_new();
  if (!msg) return;
  if (fill(msg)) {
    nlmsg_free(msg);
    return;
  }
  devlink_notify_send(msg, devlink);
}
// A message header on a fresh message: the genetlink header's room or null.
static inline void *devlink_hdr_put(struct skbuff *msg, u32 port, u32 seq, int flags, u8 cmd) {
  return genlmsg_put(msg, port, seq, &devlink_nl_family, flags, cmd);
}
// The port id and sequence a dump message answers.
u32 devlink_dump_port(struct netlink_dump_cb *cb);
u32 devlink_dump_seq(struct netlink_dump_cb *cb);
// The attributes a liberally parsed dump request carries (null when none).
struct nlattr **devlink_dump_attrs(struct netlink_dump_cb *cb);

// ---- parameters ----------------------------------------------------------------------------------------------

struct devlink_param_item {
  struct list_head list;
  const struct devlink_param *param;
  union devlink_param_value driverinit_value;
  bool driverinit_value_valid;
  bool published;
};
void devlink_param_notify(struct devlink *devlink, u32 port_index, struct devlink_param_item *item, u8 cmd);

// ---- formatted messages and health --------------------------------------------------------------------------------

inline constexpr int DEVLINK_FMSG_MAX_SIZE = 3812;

struct devlink_fmsg_item {
  struct list_head list;
  int attrtype;
  u8 nla_type;
  u16 len;
  alignas(8) u8 value[];
};
struct devlink_fmsg {
  struct list_head item_list;
  bool putting_binary;
};
struct devlink_fmsg *devlink_fmsg_alloc(void);
void devlink_fmsg_free(struct devlink_fmsg *fmsg);
// Encodes the items from *index on into nest 106; *index moves past every
// item written in full.  0, -EMSGSIZE or -EINVAL.
int devlink_fmsg_encode(struct devlink_fmsg *fmsg, struct skbuff *skb, int *index);
// Sends the whole message as a multipart reply with cmd.
int devlink_fmsg_snd(struct devlink_fmsg *fmsg, struct genl_request_info *info, u8 cmd, int flags);
// One dump message of the items from the index kept in cb->args[0].
int devlink_fmsg_dumpit(struct devlink_fmsg *fmsg, struct skbuff *skb, struct netlink_dump_cb *cb, u8 cmd);

struct devlink_health_reporter {
  struct list_head list;
  void *priv;
  const struct devlink_health_reporter_ops *ops;
  struct devlink *devlink;
  struct devlink_port *devlink_port;
  struct devlink_fmsg *dump_fmsg;
  struct mutex dump_lock;
  u64 graceful_period;
  bool auto_recover;
  bool auto_dump;
  u8 health_state;
  u64 dump_ts;
  u64 dump_real_ts;
  u64 error_count;
  u64 recovery_count;
  u64 last_recovery_ts;
  refcount_t refcount;
};

// ---- regions ---------------------------------------------------------------------------------------------------

struct devlink_region {
  struct devlink *devlink;
  struct devlink_port *port;
  struct list_head list;
  const struct devlink_region_ops *ops;
  struct list_head snapshot_list;
  u32 max_snapshots;
  u32 cur_snapshots;
  u64 size;
};
struct devlink_snapshot {
  struct list_head list;
  struct devlink_region *region;
  u8 *data;
  u32 id;
};

// ---- shared buffers, dpipe, resources ---------------------------------------------------------------------------

struct devlink_sb {
  struct list_head list;
  u32 index;
  u32 size;
  u16 ingress_pools_count;
  u16 egress_pools_count;
  u16 ingress_tc_count;
  u16 egress_tc_count;
};

struct devlink_dpipe_table {
  void *priv;
  struct list_head list;
  const char *name;
  bool counters_enabled;
  bool counter_control_extern;
  bool resource_valid;
  u64 resource_id;
  u64 resource_units;
  const struct devlink_dpipe_table_ops *table_ops;
  struct rcu_entry rcu;
};

struct devlink_dpipe_dump_ctx {
  struct genl_request_info *info;
  u8 cmd;
  struct skbuff *skb;
  struct nlattr *nest;
  void *hdr;
};

struct devlink_resource {
  const char *name;
  u64 id;
  u64 size;
  u64 size_new;
  bool size_valid;
  struct devlink_resource *parent;
  struct devlink_resource_size_params size_params;
  struct list_head list;
  struct list_head resource_list;
  devlink_resource_occ_get_t *occ_get;
  void *occ_get_priv;
};
// Every resource size-valid: the reload precondition.
bool devlink_resources_validate(struct devlink *devlink, struct devlink_resource *resource,
                                struct genl_request_info *info);

// ---- information -------------------------------------------------------------------------------------------------

struct devlink_info_req {
  struct skbuff *msg;
};

// ---- reload ------------------------------------------------------------------------------------------------------

int devlink_reload(struct devlink *devlink, struct net_namespace *dest_net, u8 action, u8 limit,
                   u32 *actions_performed, struct netlink_extended_ack *extack);
int devlink_reload_stats_put(struct skbuff *msg, struct devlink *devlink);

// ---- command handlers (one block per topic) ---------------------------------------------------------------------

#define DEVLINK_DOIT(name) int name(struct skbuff *skb, struct genl_request_info *info)
#define DEVLINK_DUMPIT(name) int name(struct skbuff *msg, struct netlink_dump_cb *cb)

DEVLINK_DOIT(devlink_nl_cmd_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_port_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_port_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_port_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_port_split_doit);
DEVLINK_DOIT(devlink_nl_cmd_port_unsplit_doit);
DEVLINK_DOIT(devlink_nl_cmd_eswitch_get_doit);
DEVLINK_DOIT(devlink_nl_cmd_eswitch_set_doit);

DEVLINK_DOIT(devlink_nl_cmd_sb_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_sb_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_sb_pool_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_sb_pool_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_sb_pool_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_sb_port_pool_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_sb_port_pool_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_sb_port_pool_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_sb_tc_pool_bind_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_sb_tc_pool_bind_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_sb_tc_pool_bind_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_sb_occ_snapshot_doit);
DEVLINK_DOIT(devlink_nl_cmd_sb_occ_max_clear_doit);

DEVLINK_DOIT(devlink_nl_cmd_dpipe_table_get);
DEVLINK_DOIT(devlink_nl_cmd_dpipe_entries_get);
DEVLINK_DOIT(devlink_nl_cmd_dpipe_headers_get);
DEVLINK_DOIT(devlink_nl_cmd_dpipe_table_counters_set);
DEVLINK_DOIT(devlink_nl_cmd_resource_set);
DEVLINK_DOIT(devlink_nl_cmd_resource_dump);
DEVLINK_DOIT(devlink_nl_cmd_reload);

DEVLINK_DOIT(devlink_nl_cmd_param_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_param_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_param_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_port_param_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_port_param_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_port_param_set_doit);

DEVLINK_DOIT(devlink_nl_cmd_region_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_region_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_region_new);
DEVLINK_DOIT(devlink_nl_cmd_region_del);
DEVLINK_DUMPIT(devlink_nl_cmd_region_read_dumpit);

DEVLINK_DOIT(devlink_nl_cmd_info_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_info_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_flash_update);

DEVLINK_DOIT(devlink_nl_cmd_health_reporter_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_health_reporter_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_recover_doit);
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_diagnose_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_health_reporter_dump_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_dump_clear_doit);
DEVLINK_DOIT(devlink_nl_cmd_health_reporter_test_doit);

DEVLINK_DOIT(devlink_nl_cmd_trap_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_trap_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_trap_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_trap_group_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_trap_group_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_trap_group_set_doit);
DEVLINK_DOIT(devlink_nl_cmd_trap_policer_get_doit);
DEVLINK_DUMPIT(devlink_nl_cmd_trap_policer_get_dumpit);
DEVLINK_DOIT(devlink_nl_cmd_trap_policer_set_doit);
