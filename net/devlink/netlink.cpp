// The devlink generic-netlink family: its policy and operations, the
// instance and port lookup and locking around every request, reply and
// notification delivery, and the attribute-length checks of the handlers.
#include "devl_internal.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"

namespace {

// Registers the devlink family with generic netlink and wraps the handling of its commands. The
// parser checks a request against the policy table; the pre-request hook then takes devlink_mutex,
// finds the instance, checks number lengths, takes the instance lock unless the command opts out,
// and resolves a port if one is wanted. The handler runs under those locks and can build its
// answer with the message helpers, and the post-request hook releases them. Dump handlers bypass
// both hooks and lock for themselves. When a network namespace goes away, its instances are
// reloaded into the initial one.
constexpr nla_policy u8_pol{.type = NLA_U8};
constexpr nla_policy u16_pol{.type = NLA_U16};
constexpr nla_policy u32_pol{.type = NLA_U32};
constexpr nla_policy u64_pol{.type = NLA_U64};
constexpr nla_policy str_pol{.type = NLA_NUL_STRING};
// Both bounds are inclusive: range_u16(0, 1) accepts 0 and 1 and refuses 2 while parsing, before a
// handler sees the value.
constexpr nla_policy range_u16(s16 lo, s16 hi) {
  nla_policy p{.type = NLA_U16, .validation = NLA_VALIDATE_RANGE};
  p.min = lo;
  p.max = hi;
  return p;
}
constexpr nla_policy range_u8(s16 lo, s16 hi) {
  nla_policy p{.type = NLA_U8, .validation = NLA_VALIDATE_RANGE};
  p.min = lo;
  p.max = hi;
  return p;
}
// The argument is the mask of bits a sender may use: with 0x3, a request that sets or selects bit
// 2 (0x4) is refused.
constexpr nla_policy bitfield32(u32 valid) {
  nla_policy p{.type = NLA_BITFIELD32};
  p.bitfield32_valid = valid;
  return p;
}

// Indexed by attribute number, hence the extra slot for number 0. The constexpr constructor lets
// the table be built at compile time. A number attribute added here also belongs in the length
// table below, or its exact length goes unchecked.
struct devlink_policy_table {
  nla_policy p[DEVLINK_ATTR_MAX + 1];
  constexpr devlink_policy_table() : p{} {
    // Attributes from the trap policer id on are always parsed strictly.
    p[0].strict_start_type = DEVLINK_ATTR_TRAP_POLICER_ID;
    p[DEVLINK_ATTR_BUS_NAME] = str_pol;
    p[DEVLINK_ATTR_DEV_NAME] = str_pol;
    p[DEVLINK_ATTR_PORT_INDEX] = u32_pol;
    p[DEVLINK_ATTR_PORT_TYPE] = range_u16(DEVLINK_PORT_TYPE_AUTO, DEVLINK_PORT_TYPE_IB);
    p[DEVLINK_ATTR_PORT_SPLIT_COUNT] = u32_pol;
    p[DEVLINK_ATTR_SB_INDEX] = u32_pol;
    p[DEVLINK_ATTR_SB_POOL_INDEX] = u16_pol;
    p[DEVLINK_ATTR_SB_POOL_TYPE] = u8_pol;
    p[DEVLINK_ATTR_SB_POOL_SIZE] = u32_pol;
    p[DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE] = u8_pol;
    p[DEVLINK_ATTR_SB_THRESHOLD] = u32_pol;
    p[DEVLINK_ATTR_SB_TC_INDEX] = u16_pol;
    p[DEVLINK_ATTR_ESWITCH_MODE] = range_u16(0, 1);
    p[DEVLINK_ATTR_ESWITCH_INLINE_MODE] = u8_pol;
    p[DEVLINK_ATTR_DPIPE_TABLE_NAME] = str_pol;
    p[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED] = u8_pol;
    p[DEVLINK_ATTR_ESWITCH_ENCAP_MODE] = u8_pol;
    p[DEVLINK_ATTR_RESOURCE_ID] = u64_pol;
    p[DEVLINK_ATTR_RESOURCE_SIZE] = u64_pol;
    p[DEVLINK_ATTR_PARAM_NAME] = str_pol;
    p[DEVLINK_ATTR_PARAM_TYPE] = u8_pol;
    p[DEVLINK_ATTR_PARAM_VALUE_CMODE] = u8_pol;
    p[DEVLINK_ATTR_REGION_NAME] = str_pol;
    p[DEVLINK_ATTR_REGION_SNAPSHOT_ID] = u32_pol;
    p[DEVLINK_ATTR_REGION_CHUNK_ADDR] = u64_pol;
    p[DEVLINK_ATTR_REGION_CHUNK_LEN] = u64_pol;
    p[DEVLINK_ATTR_HEALTH_REPORTER_NAME] = str_pol;
    p[DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD] = u64_pol;
    p[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER] = u8_pol;
    p[DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME] = str_pol;
    p[DEVLINK_ATTR_FLASH_UPDATE_COMPONENT] = str_pol;
    p[DEVLINK_ATTR_TRAP_NAME] = str_pol;
    p[DEVLINK_ATTR_TRAP_ACTION] = u8_pol;
    p[DEVLINK_ATTR_TRAP_GROUP_NAME] = str_pol;
    p[DEVLINK_ATTR_NETNS_FD] = u32_pol;
    p[DEVLINK_ATTR_NETNS_PID] = u32_pol;
    p[DEVLINK_ATTR_NETNS_ID] = u32_pol;
    p[DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP] = u8_pol;
    p[DEVLINK_ATTR_TRAP_POLICER_ID] = u32_pol;
    p[DEVLINK_ATTR_TRAP_POLICER_RATE] = u64_pol;
    p[DEVLINK_ATTR_TRAP_POLICER_BURST] = u64_pol;
    p[DEVLINK_ATTR_PORT_FUNCTION] = nla_policy{.type = NLA_NESTED};
    p[DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK] = bitfield32(0x3);
    p[DEVLINK_ATTR_RELOAD_ACTION] = range_u8(DEVLINK_RELOAD_ACTION_DRIVER_REINIT, DEVLINK_RELOAD_ACTION_MAX);
    p[DEVLINK_ATTR_RELOAD_LIMITS] = bitfield32(0x3);
  }
};
constexpr devlink_policy_table devlink_policy_storage;
const struct nla_policy *const devlink_nl_policy = devlink_policy_storage.p;

// Payload lengths of the number attributes handlers read.
struct devlink_len_table {
  u8 len[DEVLINK_ATTR_MAX + 1];
  constexpr devlink_len_table() : len{} {
    const u16 u8s[] = {DEVLINK_ATTR_SB_POOL_TYPE, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE,
                       DEVLINK_ATTR_ESWITCH_INLINE_MODE, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED,
                       DEVLINK_ATTR_ESWITCH_ENCAP_MODE, DEVLINK_ATTR_PARAM_TYPE, DEVLINK_ATTR_PARAM_VALUE_CMODE,
                       DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, DEVLINK_ATTR_TRAP_ACTION,
                       DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP, DEVLINK_ATTR_RELOAD_ACTION};
    const u16 u16s[] = {DEVLINK_ATTR_PORT_TYPE, DEVLINK_ATTR_SB_POOL_INDEX, DEVLINK_ATTR_SB_TC_INDEX,
                        DEVLINK_ATTR_ESWITCH_MODE};
    const u16 u32s[] = {DEVLINK_ATTR_PORT_INDEX,      DEVLINK_ATTR_PORT_SPLIT_COUNT, DEVLINK_ATTR_SB_INDEX,
                        DEVLINK_ATTR_SB_POOL_SIZE,    DEVLINK_ATTR_SB_THRESHOLD,     DEVLINK_ATTR_REGION_SNAPSHOT_ID,
                        DEVLINK_ATTR_NETNS_FD,        DEVLINK_ATTR_NETNS_PID,        DEVLINK_ATTR_NETNS_ID,
                        DEVLINK_ATTR_TRAP_POLICER_ID};
    const u16 u64s[] = {DEVLINK_ATTR_RESOURCE_ID,        DEVLINK_ATTR_RESOURCE_SIZE,
                        DEVLINK_ATTR_REGION_CHUNK_ADDR,  DEVLINK_ATTR_REGION_CHUNK_LEN,
                        DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, DEVLINK_ATTR_TRAP_POLICER_RATE,
                        DEVLINK_ATTR_TRAP_POLICER_BURST};
    // Slots not named in the lists keep 0, which means no fixed length; strings, bitfields and
    // nests are left that way.
    for (u16 t : u8s) len[t] = 1;
    for (u16 t : u16s) len[t] = 2;
    for (u16 t : u32s) len[t] = 4;
    for (u16 t : u64s) len[t] = 8;
  }
};
constexpr devlink_len_table devlink_len_storage;

}  // namespace

// Returns 0 both for a type outside the table and for one without a fixed length, so the table is
// not indexed out of bounds.
int devlink_attr_fixed_len(int type) {
  if (type <= 0 || type > DEVLINK_ATTR_MAX) return 0;
  return devlink_len_storage.len[type];
}

// Demands the exact length, so a 4-byte number sent with 2 or 8 bytes is refused and handlers can
// read the payload without checking again. Absent attributes pass. The pre-request hook calls it
// for ordinary requests; a dump handler that reads attributes has to call it itself.
int devlink_attrs_check_len(struct nlattr **attrs, struct netlink_extended_ack *extack) {
  if (!attrs) return 0;
  for (int t = 1; t <= DEVLINK_ATTR_MAX; t++) {
    int want = devlink_len_storage.len[t];
    if (attrs[t] && want && nla_len(attrs[t]) != want) {
      nl_set_err_msg_attr(extack, attrs[t], "devlink: Attribute of the wrong length");
      return -EINVAL;
    }
  }
  return 0;
}

// ---- message helpers ---------------------------------------------------------------------------------------

namespace {
// What is left of a good-sized netlink buffer once both headers are taken off.
constexpr size_t GENLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN - GENL_HDRLEN;
}

struct skbuff *devlink_reply_new(void) { return genlmsg_new(GENLMSG_DEFAULT_SIZE, GFP_KERNEL); }

// Passes on negative codes and turns other results into 0. The message belongs to netlink after
// the call, even on failure.
int devlink_reply_send(struct skbuff *msg, struct genl_request_info *info) {
  int err = genlmsg_reply(msg, info);
  return err < 0 ? err : 0;
}

// The second 0 is the group's index within the family, which is the single "config" group.
// Delivery is limited to the instance's own namespace.
void devlink_notify_send(struct skbuff *msg, struct devlink *devlink) {
  genlmsg_multicast_netns(&devlink_nl_family, devlink_net(devlink), msg, 0, 0, GFP_KERNEL);
}

// Used for replies that span several messages: sends the current one, if there is one, and puts an
// empty one in its place. The pointer is cleared before the error check, so after a failure the
// caller holds null and cannot send or free the old message twice.
int devlink_send_and_renew(struct skbuff **msg, struct genl_request_info *info) {
  if (*msg) {
    int err = devlink_reply_send(*msg, info);
    *msg = nullptr;
    if (err) return err;
  }
  *msg = devlink_reply_new();
  return *msg ? 0 : -ENOMEM;
}

// Closes a multi-message reply with NLMSG_DONE, which tells the receiver that no more parts
// follow. On return *msg is null whether the call worked or failed, so the caller has nothing left
// to free.
int devlink_reply_send_done(struct skbuff **msg, struct genl_request_info *info) {
  // A driver that wrote no entries has left no message to end.
  if (!*msg) {
    *msg = devlink_reply_new();
    if (!*msg) return -ENOMEM;
  }
  struct nlmsg_header *nlh = nlmsg_put(*msg, info->port, info->seq, NLMSG_DONE, 0, NLM_F_MULTI);
  if (!nlh) {
    // The current message has no room for the end marker, so it is sent as it is and the marker
    // goes alone into a fresh one.
    int err = devlink_send_and_renew(msg, info);
    if (err) return err;
    nlh = nlmsg_put(*msg, info->port, info->seq, NLMSG_DONE, 0, NLM_F_MULTI);
    if (!nlh) {
      nlmsg_free(*msg);
      *msg = nullptr;
      return -EMSGSIZE;
    }
  }
  int err = devlink_reply_send(*msg, info);
  *msg = nullptr;
  return err;
}

u32 devlink_dump_port(struct netlink_dump_cb *cb) { return netlink_cb_of(cb->skb)->port; }
// Answers to a dump must carry the request's own sequence number for the receiver to match them.
u32 devlink_dump_seq(struct netlink_dump_cb *cb) { return cb->nlh->seq; }
struct nlattr **devlink_dump_attrs(struct netlink_dump_cb *cb) {
  const struct genl_dump_info *info = genl_dump_info_of(cb);
  return info ? info->attrs : nullptr;
}

// ---- around every request ---------------------------------------------------------------------------------------

namespace {

// Takes the locks in a fixed order, devlink_mutex and then the instance lock, and leaves the
// instance and port in user_ptr for the handler. On success it returns with the locks held for the
// post-request hook to release. On failure it releases them itself, because the handler and that
// hook do not run then.
int devlink_nl_pre_doit(const struct genl_op_record *op, struct skbuff *skb, struct genl_request_info *info) {
  mutex_lock(&devlink_mutex);
  struct devlink *devlink = devlink_get_from_attrs(info->net, info->attrs);
  if (IS_ERR(devlink)) {
    mutex_unlock(&devlink_mutex);
    return (int)PTR_ERR(devlink);
  }
  int err = devlink_attrs_check_len(info->attrs, info->extack);
  if (err) {
    mutex_unlock(&devlink_mutex);
    return err;
  }
  // True when the flag is absent: flags of 0 give a non-zero result and take the lock, while
  // NOLOCK gives 0 and skips it. devlink_mutex is held in both cases.
  if (~op->internal_flags & DEVLINK_NL_FLAG_NO_LOCK) mutex_lock(&devlink->lock);
  info->user_ptr[0] = devlink;
  info->user_ptr[1] = nullptr;
  // A command that needs a port fails without one. A command that accepts either keeps going, and
  // its port slot stays null.
  if (op->internal_flags & DEVLINK_NL_FLAG_NEED_PORT) {
    struct devlink_port *port = devlink_port_get_from_attrs(devlink, info->attrs);
    if (IS_ERR(port)) {
      err = (int)PTR_ERR(port);
      goto unlock;
    }
    info->user_ptr[1] = port;
  } else if (op->internal_flags & DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT) {
    struct devlink_port *port = devlink_port_get_from_attrs(devlink, info->attrs);
    if (!IS_ERR(port)) info->user_ptr[1] = port;
  }
  return 0;
unlock:
  if (~op->internal_flags & DEVLINK_NL_FLAG_NO_LOCK) mutex_unlock(&devlink->lock);
  mutex_unlock(&devlink_mutex);
  return err;
}

// Must test the same flag as the hook before it; otherwise it would unlock an instance lock that
// was not taken, or leave one held.
void devlink_nl_post_doit(const struct genl_op_record *op, struct skbuff *skb, struct genl_request_info *info) {
  struct devlink *devlink = info_devlink(info);
  if (~op->internal_flags & DEVLINK_NL_FLAG_NO_LOCK) mutex_unlock(&devlink->lock);
  mutex_unlock(&devlink_mutex);
}

// Ordinary requests are parsed leniently and dump requests are not validated.
constexpr u8 V3 = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
// For the two commands that have just a dump handler: their dump requests are validated, though
// leniently. The trap commands pass 0 instead and get strict checks.
constexpr u8 V5 = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP_STRICT;
constexpr u8 ADMIN = GENL_ADMIN_PERM;
constexpr u8 PORT = DEVLINK_NL_FLAG_NEED_PORT;
constexpr u8 NOLOCK = DEVLINK_NL_FLAG_NO_LOCK;
constexpr u8 EITHER = DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT;

// The record is filled by position, so this order has to match the member order of
// genl_small_op_record, which differs from the order of the parameters.
constexpr genl_small_op_record op(u8 cmd, int (*doit)(struct skbuff *, struct genl_request_info *),
                                  int (*dumpit)(struct skbuff *, struct netlink_dump_cb *), u8 internal, u8 flags,
                                  u8 validate) {
  return genl_small_op_record{doit, dumpit, cmd, internal, flags, validate};
}

// One row per command; a null handler means that the command has no such form. Commands that
// change something carry ADMIN, and so do some that just read, such as the eswitch and region
// reads. The health commands with a direct handler use NOLOCK and rely on the reporter locks
// instead. The port and lock flags act in the request hooks, so they have no effect on dump
// handlers.
const struct genl_small_op_record devlink_nl_ops[] = {
    op(DEVLINK_CMD_GET, devlink_nl_cmd_get_doit, devlink_nl_cmd_get_dumpit, 0, 0, V3),
    op(DEVLINK_CMD_PORT_GET, devlink_nl_cmd_port_get_doit, devlink_nl_cmd_port_get_dumpit, PORT, 0, V3),
    op(DEVLINK_CMD_PORT_SET, devlink_nl_cmd_port_set_doit, nullptr, PORT, ADMIN, V3),
    op(DEVLINK_CMD_PORT_SPLIT, devlink_nl_cmd_port_split_doit, nullptr, NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_PORT_UNSPLIT, devlink_nl_cmd_port_unsplit_doit, nullptr, NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_SB_GET, devlink_nl_cmd_sb_get_doit, devlink_nl_cmd_sb_get_dumpit, 0, 0, V3),
    op(DEVLINK_CMD_SB_POOL_GET, devlink_nl_cmd_sb_pool_get_doit, devlink_nl_cmd_sb_pool_get_dumpit, 0, 0, V3),
    op(DEVLINK_CMD_SB_POOL_SET, devlink_nl_cmd_sb_pool_set_doit, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_SB_PORT_POOL_GET, devlink_nl_cmd_sb_port_pool_get_doit, devlink_nl_cmd_sb_port_pool_get_dumpit,
       PORT, 0, V3),
    op(DEVLINK_CMD_SB_PORT_POOL_SET, devlink_nl_cmd_sb_port_pool_set_doit, nullptr, PORT, ADMIN, V3),
    op(DEVLINK_CMD_SB_TC_POOL_BIND_GET, devlink_nl_cmd_sb_tc_pool_bind_get_doit,
       devlink_nl_cmd_sb_tc_pool_bind_get_dumpit, PORT, 0, V3),
    op(DEVLINK_CMD_SB_TC_POOL_BIND_SET, devlink_nl_cmd_sb_tc_pool_bind_set_doit, nullptr, PORT, ADMIN, V3),
    op(DEVLINK_CMD_SB_OCC_SNAPSHOT, devlink_nl_cmd_sb_occ_snapshot_doit, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_SB_OCC_MAX_CLEAR, devlink_nl_cmd_sb_occ_max_clear_doit, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_ESWITCH_GET, devlink_nl_cmd_eswitch_get_doit, nullptr, NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_ESWITCH_SET, devlink_nl_cmd_eswitch_set_doit, nullptr, NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_DPIPE_TABLE_GET, devlink_nl_cmd_dpipe_table_get, nullptr, 0, 0, V3),
    op(DEVLINK_CMD_DPIPE_ENTRIES_GET, devlink_nl_cmd_dpipe_entries_get, nullptr, 0, 0, V3),
    op(DEVLINK_CMD_DPIPE_HEADERS_GET, devlink_nl_cmd_dpipe_headers_get, nullptr, 0, 0, V3),
    op(DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET, devlink_nl_cmd_dpipe_table_counters_set, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_RESOURCE_SET, devlink_nl_cmd_resource_set, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_RESOURCE_DUMP, devlink_nl_cmd_resource_dump, nullptr, 0, 0, V3),
    op(DEVLINK_CMD_RELOAD, devlink_nl_cmd_reload, nullptr, NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_PARAM_GET, devlink_nl_cmd_param_get_doit, devlink_nl_cmd_param_get_dumpit, 0, 0, V3),
    op(DEVLINK_CMD_PARAM_SET, devlink_nl_cmd_param_set_doit, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_PORT_PARAM_GET, devlink_nl_cmd_port_param_get_doit, devlink_nl_cmd_port_param_get_dumpit, PORT,
       0, V3),
    op(DEVLINK_CMD_PORT_PARAM_SET, devlink_nl_cmd_port_param_set_doit, nullptr, PORT, ADMIN, V3),
    op(DEVLINK_CMD_REGION_GET, devlink_nl_cmd_region_get_doit, devlink_nl_cmd_region_get_dumpit, 0, ADMIN, V3),
    op(DEVLINK_CMD_REGION_NEW, devlink_nl_cmd_region_new, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_REGION_DEL, devlink_nl_cmd_region_del, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_REGION_READ, nullptr, devlink_nl_cmd_region_read_dumpit, 0, ADMIN, V5),
    op(DEVLINK_CMD_INFO_GET, devlink_nl_cmd_info_get_doit, devlink_nl_cmd_info_get_dumpit, 0, 0, V3),
    op(DEVLINK_CMD_HEALTH_REPORTER_GET, devlink_nl_cmd_health_reporter_get_doit,
       devlink_nl_cmd_health_reporter_get_dumpit, EITHER | NOLOCK, 0, V3),
    op(DEVLINK_CMD_HEALTH_REPORTER_SET, devlink_nl_cmd_health_reporter_set_doit, nullptr, EITHER | NOLOCK, ADMIN,
       V3),
    op(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, devlink_nl_cmd_health_reporter_recover_doit, nullptr, EITHER | NOLOCK,
       ADMIN, V3),
    op(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, devlink_nl_cmd_health_reporter_diagnose_doit, nullptr,
       EITHER | NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, nullptr, devlink_nl_cmd_health_reporter_dump_get_dumpit, 0, ADMIN, V5),
    op(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, devlink_nl_cmd_health_reporter_dump_clear_doit, nullptr,
       EITHER | NOLOCK, ADMIN, V3),
    op(DEVLINK_CMD_FLASH_UPDATE, devlink_nl_cmd_flash_update, nullptr, 0, ADMIN, V3),
    op(DEVLINK_CMD_TRAP_GET, devlink_nl_cmd_trap_get_doit, devlink_nl_cmd_trap_get_dumpit, 0, 0, 0),
    op(DEVLINK_CMD_TRAP_SET, devlink_nl_cmd_trap_set_doit, nullptr, 0, ADMIN, 0),
    op(DEVLINK_CMD_TRAP_GROUP_GET, devlink_nl_cmd_trap_group_get_doit, devlink_nl_cmd_trap_group_get_dumpit, 0, 0,
       0),
    op(DEVLINK_CMD_TRAP_GROUP_SET, devlink_nl_cmd_trap_group_set_doit, nullptr, 0, ADMIN, 0),
    op(DEVLINK_CMD_TRAP_POLICER_GET, devlink_nl_cmd_trap_policer_get_doit, devlink_nl_cmd_trap_policer_get_dumpit,
       0, 0, 0),
    op(DEVLINK_CMD_TRAP_POLICER_SET, devlink_nl_cmd_trap_policer_set_doit, nullptr, 0, ADMIN, 0),
    op(DEVLINK_CMD_HEALTH_REPORTER_TEST, devlink_nl_cmd_health_reporter_test_doit, nullptr, EITHER | NOLOCK, ADMIN,
       V3),
};
// Adding or removing a row requires changing this number too, so a lost row stops the build.
static_assert(sizeof(devlink_nl_ops) / sizeof(devlink_nl_ops[0]) == 46);

const struct genl_group_record devlink_nl_mcgrps[] = {{"config"}};

}  // namespace

// The id of 0 is replaced when the family registers. With a header size of 0, attributes start
// right after the generic header, and the ethtool version code relies on that when it reads a
// message back. The operation count is cast to u8, so the table must stay below 256 rows.
struct genl_family_record devlink_nl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "devlink",
    .version = DEVLINK_GENL_VERSION,
    .maxattr = DEVLINK_ATTR_MAX,
    .policy = devlink_nl_policy,
    .mcgrp_offset = 0,
    .flags = GENL_FAMILY_NETNS_OK,
    .n_ops = 0,
    .n_small_ops = (u8)(sizeof(devlink_nl_ops) / sizeof(devlink_nl_ops[0])),
    .n_mcgrps = 1,
    .pre_doit = devlink_nl_pre_doit,
    .post_doit = devlink_nl_post_doit,
    .ops = nullptr,
    .small_ops = devlink_nl_ops,
    .mcgrps = devlink_nl_mcgrps,
    .module = nullptr,
};

// ---- start-up -------------------------------------------------------------------------------------------------------

namespace {

// A dying namespace hands its instances back to the initial namespace.
void devlink_pernet_pre_exit(struct net_namespace *net) {
  mutex_lock(&devlink_mutex);
  struct devlink *devlink;
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), net)) continue;
    // An instance whose driver cannot reload has no way to move, so it is warned about and skipped
    // while the loop goes on with the rest.
    if (WARN_ON(!devlink_reload_supported(devlink->ops))) continue;
    u32 performed = 0;
    // Moving works by a driver re-initialisation with the initial namespace as target, still under
    // devlink_mutex so that the list does not change.
    int err = devlink_reload(devlink, &init_net, DEVLINK_RELOAD_ACTION_DRIVER_REINIT, DEVLINK_RELOAD_LIMIT_UNSPEC,
                             &performed, nullptr);
    // A failure is logged and the loop continues; a driver that answers -EOPNOTSUPP is passed over
    // silently.
    if (err && err != -EOPNOTSUPP) pr_warn("Failed to reload devlink instance into init_net\n");
  }
  mutex_unlock(&devlink_mutex);
}

struct pernet_ops_record devlink_pernet_ops = {
    .list = {},
    .init = nullptr,
    .exit_early = devlink_pernet_pre_exit,
    .exit = nullptr,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

// The namespace hook is registered only after the family has succeeded. An error from either step
// raises a warning and becomes the return value.
int __init devlink_init(void) {
  int err = genl_register_family(&devlink_nl_family);
  if (err) goto out;
  err = register_pernet_subsys(&devlink_pernet_ops);
out:
  WARN_ON(err);
  return err;
}

}  // namespace

subsys_initcall(devlink_init);
