// A test devlink device on the platform bus, registered when the command
// line carries "devlink_test_device": "platform/devlink_test" with two
// physical ports, each with a network interface ("dlt0", "dlt1"), four
// parameters ("fail_reload" makes the next reload fail), a health reporter, a region, traps with a group and a
// policer, a shared buffer, a resource tree, a dpipe table, reload into
// another namespace and flashing.  It lets user space tools manage a device
// end to end; the state it keeps is the least those tools can observe.
#include "net/devlink.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Builds a device out of plain memory so that devlink requests have something to act on. A boot
// switch lets the late initcall register a platform driver and then its device; the probe
// allocates a devlink instance whose private area is a struct dlt, and dlt_setup registers the
// pieces from the resources through to the ports. After that devlink calls back through
// dlt_devlink_ops and the smaller ops tables, whose functions read or store values in that struct,
// return fixed data or just report success. A reload removes the ports and builds them again,
// while the other values in the struct stay.
constexpr int DLT_PORTS = 2;
constexpr u64 DLT_REGION_SIZE = 1000;
// The parameter callbacks and dlt_reload_up select by these ids, so they must agree with the
// entries in dlt_params.
constexpr u32 DLT_PARAM_TEST_BOOL = 11, DLT_PARAM_TEST_STR = 12, DLT_PARAM_FAIL_RELOAD = 13;
constexpr u64 DLT_RES_TOP = 1, DLT_RES_CHILD = 2;

// The devlink port is embedded, so its memory lasts as long as the devlink instance, while netdev
// is set only between dlt_port_up and dlt_port_down.
struct dlt_port {
  struct devlink_port dl_port;
  struct net_device *netdev;
  // True only once both the devlink port and the interface are registered. It makes dlt_port_down
  // do nothing for a port that is already down, for instance after a reload that failed.
  bool up;
};

struct dlt {
  struct platform_device *pdev;
  struct dlt_port ports[DLT_PORTS];
  struct devlink_region *region;
  struct devlink_health_reporter *reporter;
  bool test_bool;
  char test_str[DEVLINK_PARAM_MAX_STRING_VALUE];
  // Indexed by pool number: 0 and 1 are the ingress pools, 2 and 3 the egress pools.
  u32 pool_size[4];
  u8 pool_thtype[4];
  u32 port_pool_th[DLT_PORTS][4];
  // Indexed by port, then pool type, then traffic class; tc_th uses the same order.
  u16 tc_pool[DLT_PORTS][2][2];
  u32 tc_th[DLT_PORTS][2][2];
  u64 policer_rate, policer_burst;
  u8 trap_action[2];
  // Counts entries into dlt_reload_up, including those that then fail; dlt_diagnose reports it.
  u32 reloads;
};

struct dlt *dlt_of(struct devlink *devlink) { return (struct dlt *)devlink_priv(devlink); }

// ---- the network interfaces ----

int dlt_xmit(struct skbuff *skb, struct net_device *dev) {
  // Returning NETDEV_TX_OK means the driver has taken the packet, so it must be freed here. The
  // consume form counts it as delivered rather than dropped.
  dev_consume_skb_any(skb);
  return NETDEV_TX_OK;
}

// The interface's private area holds just a pointer to its dlt_port, because the interface is
// freed on a reload while the port structure stays.
void *dlt_get_devlink_port(struct net_device *dev) {
  return &(*(struct dlt_port **)netdev_priv(dev))->dl_port;
}

const struct netdev_driver_ops dlt_netdev_ops = {.ndo_start_xmit = dlt_xmit,
                                                 .ndo_get_devlink_port = dlt_get_devlink_port};
const struct ethtool_ops dlt_ethtool_ops = {};

// Brings up port i in two layers, the devlink port and then the interface, and undoes the first if
// the second fails. On failure up stays false, so the caller has only the earlier ports to take
// down.
int dlt_port_up(struct devlink *devlink, int i) {
  struct dlt *d = dlt_of(devlink);
  struct dlt_port *p = &d->ports[i];
  // The same memory is registered again after a reload, so what the last registration left in it
  // has to go first.
  memset(&p->dl_port, 0, sizeof(p->dl_port));
  struct devlink_port_attrs attrs = {};
  attrs.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
  attrs.phys.port_number = (u32)i;
  attrs.lanes = 4;
  attrs.splittable = true;
  attrs.switch_id_len = 4;
  memcpy(attrs.switch_id, "\x12\x34\x56\x78", 4);
  devlink_port_attrs_set(&p->dl_port, &attrs);
  int err = devlink_port_register(devlink, &p->dl_port, (u32)i);
  if (err) return err;
  // The private pointer, ops, address and namespace are all filled in before register_netdev,
  // because the interface can be used as soon as it is registered. The name pattern takes the
  // lowest free number, so port 0 becomes dlt0 where no other interface has that name.
  struct net_device *nd = alloc_netdev(sizeof(struct dlt_port *), "dlt%d", NET_NAME_ENUM, ether_setup);
  if (!nd) {
    devlink_port_unregister(&p->dl_port);
    return -ENOMEM;
  }
  *(struct dlt_port **)netdev_priv(nd) = p;
  nd->driver_ops = &dlt_netdev_ops;
  nd->ethtool_ops = &dlt_ethtool_ops;
  // The first byte 0x02 marks a locally administered unicast address. The last byte is the port
  // number plus one, so port 0 gets 02:d1:00:00:00:01.
  const u8 mac[6] = {0x02, 0xd1, 0x00, 0x00, 0x00, (u8)(i + 1)};
  memcpy(nd->address, mac, sizeof(mac));
  SET_NETDEV_DEV(nd, &d->pdev->dev);
  // Read from the devlink instance each time, so interfaces rebuilt by a reload appear in the
  // namespace the instance now belongs to.
  dev_net_set(nd, devlink_net(devlink));
  err = register_netdev(nd);
  if (err) {
    free_netdev(nd);
    devlink_port_unregister(&p->dl_port);
    return err;
  }
  p->netdev = nd;
  p->up = true;
  devlink_port_type_eth_set(&p->dl_port, nd);
  return 0;
}

void dlt_port_down(struct dlt_port *p) {
  if (!p->up) return;
  // Undoes dlt_port_up from the top: devlink lets go of the interface before it is unregistered
  // and freed, and the devlink port goes last.
  devlink_port_type_clear(&p->dl_port);
  unregister_netdev(p->netdev);
  free_netdev(p->netdev);
  p->netdev = nullptr;
  devlink_port_unregister(&p->dl_port);
  p->up = false;
}

// All or nothing: if port 1 fails, the inner loop takes port 0 down again before the error is
// returned.
int dlt_ports_up(struct devlink *devlink) {
  for (int i = 0; i < DLT_PORTS; i++) {
    int err = dlt_port_up(devlink, i);
    if (err) {
      while (i--) dlt_port_down(&dlt_of(devlink)->ports[i]);
      return err;
    }
  }
  return 0;
}

void dlt_ports_down(struct devlink *devlink) {
  for (int i = DLT_PORTS; i-- > 0;) dlt_port_down(&dlt_of(devlink)->ports[i]);
}

// ---- devlink operations ----

int dlt_reload_down(struct devlink *devlink, bool netns_change, u8 action, u8 limit,
                    struct netlink_extended_ack *extack) {
  // Only the ports are torn down; parameters, region, reporter, traps, shared buffer and resources
  // stay registered across a reload.
  dlt_ports_down(devlink);
  return 0;
}

int dlt_reload_up(struct devlink *devlink, u8 action, u8 limit, u32 *actions_performed,
                  struct netlink_extended_ack *extack) {
  dlt_of(devlink)->reloads++;
  // The "fail_reload" value taken at this initialisation makes it fail.
  union devlink_param_value fail = {};
  // Failing here leaves the ports down; a later dlt_ports_down then finds their up flags false and
  // does nothing. If the value cannot be read, the reload goes on as normal.
  if (!devlink_param_driverinit_value_get(devlink, DLT_PARAM_FAIL_RELOAD, &fail) && fail.vbool) return -EIO;
  *actions_performed = 1u << action;
  return dlt_ports_up(devlink);
}

// Each put runs only if those before it succeeded, so the first error is the one returned. The
// running "fw" is 1.2.3 and the stored one 1.2.4, so tools can see a stored version that is not
// yet running.
int dlt_info_get(struct devlink *devlink, struct devlink_info_req *req, struct netlink_extended_ack *extack) {
  int err = devlink_info_driver_name_put(req, "devlink_test");
  if (!err) err = devlink_info_serial_number_put(req, "DLT0001");
  if (!err) err = devlink_info_version_fixed_put(req, "board.id", "dlt-board");
  if (!err) err = devlink_info_version_running_put(req, "fw", "1.2.3");
  if (!err) err = devlink_info_version_running_put(req, "fw.mgmt", "7");
  if (!err) err = devlink_info_version_stored_put(req, "fw", "1.2.4");
  return err;
}

// Writes nothing: it announces the start, progress of 50 and 100 out of 100, and the end, then
// logs the request. A null component is logged as "none".
int dlt_flash_update(struct devlink *devlink, struct devlink_flash_update_params *params,
                     struct netlink_extended_ack *extack) {
  devlink_flash_update_begin_notify(devlink);
  devlink_flash_update_status_notify(devlink, "Flashing", params->component, 50, 100);
  devlink_flash_update_status_notify(devlink, "Flashing", params->component, 100, 100);
  devlink_flash_update_end_notify(devlink);
  pr_info("devlink_test: flashed %s component %s mask %u\n", params->file_name,
          params->component ? params->component : "none", params->overwrite_mask);
  return 0;
}

// Only logs the request; the number of ports does not change, so DLT_PORTS remains the right bound
// for the arrays.
int dlt_port_split(struct devlink *devlink, u32 index, u32 count, struct netlink_extended_ack *extack) {
  pr_info("devlink_test: split port %u into %u\n", index, count);
  return 0;
}

// devlink_traps_register refuses a driver that lacks trap_init or trap_action_set, so both must
// exist even though they have nothing to do.
int dlt_trap_init(struct devlink *devlink, const struct devlink_trap *trap, void *ctx) { return 0; }
int dlt_trap_action_set(struct devlink *devlink, const struct devlink_trap *trap, u8 action,
                        struct netlink_extended_ack *extack) {
  return 0;
}
int dlt_trap_group_set(struct devlink *devlink, const struct devlink_trap_group *group,
                       const struct devlink_trap_policer *policer, struct netlink_extended_ack *extack) {
  return 0;
}
// The rate and burst were checked against the policer's limits before this call, and devlink
// stores them itself once 0 is returned.
int dlt_trap_policer_set(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 rate, u64 burst,
                         struct netlink_extended_ack *extack) {
  return 0;
}
// The presence of this callback makes policer_fill add a count of dropped packets to its message.
int dlt_trap_policer_counter_get(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 *drops) {
  *drops = 0;
  return 0;
}

// The type follows from the pool number: pool 1 gives 0 (ingress), pool 2 gives 1 (egress). Size
// and threshold type are what dlt_sb_pool_set last stored.
int dlt_sb_pool_get(struct devlink *devlink, u32 sb, u16 pool, struct devlink_sb_pool_info *info) {
  struct dlt *d = dlt_of(devlink);
  info->pool_type = pool < 2 ? 0 : 1;
  info->size = d->pool_size[pool];
  info->threshold_type = d->pool_thtype[pool];
  info->cell_size = 96;
  return 0;
}
int dlt_sb_pool_set(struct devlink *devlink, u32 sb, u16 pool, u32 size, u8 thtype,
                    struct netlink_extended_ack *extack) {
  struct dlt *d = dlt_of(devlink);
  d->pool_size[pool] = size;
  d->pool_thtype[pool] = thtype;
  return 0;
}
// The index given to devlink_port_register in dlt_port_up is also the array index here, so it must
// stay below DLT_PORTS.
int dlt_sb_port_pool_get(struct devlink_port *port, u32 sb, u16 pool, u32 *th) {
  *th = dlt_of(port->devlink)->port_pool_th[port->index][pool];
  return 0;
}
int dlt_sb_port_pool_set(struct devlink_port *port, u32 sb, u16 pool, u32 th, struct netlink_extended_ack *extack) {
  dlt_of(port->devlink)->port_pool_th[port->index][pool] = th;
  return 0;
}
int dlt_sb_tc_get(struct devlink_port *port, u32 sb, u16 tc, u8 type, u16 *pool, u32 *th) {
  struct dlt *d = dlt_of(port->devlink);
  *pool = d->tc_pool[port->index][type][tc];
  *th = d->tc_th[port->index][type][tc];
  return 0;
}
int dlt_sb_tc_set(struct devlink_port *port, u32 sb, u16 tc, u8 type, u16 pool, u32 th,
                  struct netlink_extended_ack *extack) {
  struct dlt *d = dlt_of(port->devlink);
  d->tc_pool[port->index][type][tc] = pool;
  d->tc_th[port->index][type][tc] = th;
  return 0;
}

// Null entries are operations the device does not offer. With trap_group_action_set null, for
// example, an action set on a group reaches dlt_trap_action_set trap by trap. The reload fields
// are masks with one bit per supported value.
const struct devlink_ops dlt_devlink_ops = {
    .supported_flash_update_params =
        DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT | DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK,
    .reload_actions = (1ul << DEVLINK_RELOAD_ACTION_DRIVER_REINIT) | (1ul << DEVLINK_RELOAD_ACTION_FW_ACTIVATE),
    .reload_limits = 1ul << DEVLINK_RELOAD_LIMIT_NO_RESET,
    .reload_down = dlt_reload_down,
    .reload_up = dlt_reload_up,
    .port_type_set = nullptr,
    .port_split = dlt_port_split,
    .port_unsplit = nullptr,
    .sb_pool_get = dlt_sb_pool_get,
    .sb_pool_set = dlt_sb_pool_set,
    .sb_port_pool_get = dlt_sb_port_pool_get,
    .sb_port_pool_set = dlt_sb_port_pool_set,
    .sb_tc_pool_bind_get = dlt_sb_tc_get,
    .sb_tc_pool_bind_set = dlt_sb_tc_set,
    .sb_occ_snapshot = nullptr,
    .sb_occ_max_clear = nullptr,
    .sb_occ_port_pool_get = nullptr,
    .sb_occ_tc_port_bind_get = nullptr,
    .eswitch_mode_get = nullptr,
    .eswitch_mode_set = nullptr,
    .eswitch_inline_mode_get = nullptr,
    .eswitch_inline_mode_set = nullptr,
    .eswitch_encap_mode_get = nullptr,
    .eswitch_encap_mode_set = nullptr,
    .info_get = dlt_info_get,
    .flash_update = dlt_flash_update,
    .trap_init = dlt_trap_init,
    .trap_fini = nullptr,
    .trap_action_set = dlt_trap_action_set,
    .trap_group_init = nullptr,
    .trap_group_set = dlt_trap_group_set,
    .trap_group_action_set = nullptr,
    .trap_policer_init = nullptr,
    .trap_policer_fini = nullptr,
    .trap_policer_set = dlt_trap_policer_set,
    .trap_policer_counter_get = dlt_trap_policer_counter_get,
    .port_function_hw_addr_get = nullptr,
    .port_function_hw_addr_set = nullptr,
};

// ---- parameters ----

int dlt_param_get(struct devlink *devlink, u32 id, struct devlink_param_gset_ctx *ctx) {
  struct dlt *d = dlt_of(devlink);
  // Only the two runtime parameters point to this function, so an id other than
  // DLT_PARAM_TEST_BOOL must be the string.
  if (id == DLT_PARAM_TEST_BOOL) ctx->val.vbool = d->test_bool;
  else strscpy(ctx->val.vstr, d->test_str, sizeof(ctx->val.vstr));
  return 0;
}
int dlt_param_set(struct devlink *devlink, u32 id, struct devlink_param_gset_ctx *ctx) {
  struct dlt *d = dlt_of(devlink);
  if (id == DLT_PARAM_TEST_BOOL) d->test_bool = ctx->val.vbool;
  else strscpy(d->test_str, ctx->val.vstr, sizeof(d->test_str));
  return 0;
}

// Driverinit parameters have no callbacks because devlink keeps their values: dlt_setup stores the
// first ones and dlt_reload_up reads fail_reload back. The runtime ones live in struct dlt.
const struct devlink_param dlt_params[] = {
    {DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32,
     1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr, nullptr},
    {DLT_PARAM_TEST_BOOL, "test_bool", false, DEVLINK_PARAM_TYPE_BOOL, 1ul << DEVLINK_PARAM_CMODE_RUNTIME,
     dlt_param_get, dlt_param_set, nullptr},
    {DLT_PARAM_TEST_STR, "test_str", false, DEVLINK_PARAM_TYPE_STRING, 1ul << DEVLINK_PARAM_CMODE_RUNTIME,
     dlt_param_get, dlt_param_set, nullptr},
    {DLT_PARAM_FAIL_RELOAD, "fail_reload", false, DEVLINK_PARAM_TYPE_BOOL, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT,
     nullptr, nullptr, nullptr},
};

// ---- health ----

int dlt_recover(struct devlink_health_reporter *r, void *ctx, struct netlink_extended_ack *extack) { return 0; }
int dlt_dump(struct devlink_health_reporter *r, struct devlink_fmsg *fmsg, void *ctx,
             struct netlink_extended_ack *extack) {
  int err = devlink_fmsg_string_pair_put(fmsg, "state", "faulted");
  if (!err) err = devlink_fmsg_u32_pair_put(fmsg, "faults", 1);
  return err;
}
int dlt_diagnose(struct devlink_health_reporter *r, struct devlink_fmsg *fmsg, struct netlink_extended_ack *extack) {
  int err = devlink_fmsg_bool_pair_put(fmsg, "running", true);
  if (!err) err = devlink_fmsg_u32_pair_put(fmsg, "reloads", ((struct dlt *)devlink_health_reporter_priv(r))->reloads);
  return err;
}
// Raises a real report on the reporter. -ECANCELED, which devlink returns when it does not go on
// to recover by itself, counts as success.
int dlt_test(struct devlink_health_reporter *r, struct netlink_extended_ack *extack) {
  int err = devlink_health_report(r, "test error", nullptr);
  return err == -ECANCELED ? 0 : err;
}
const struct devlink_health_reporter_ops dlt_reporter_ops = {"dummy", dlt_recover, dlt_dump, dlt_diagnose, dlt_test};

// ---- region ----

void dlt_region_free(const void *data) { kfree(data); }
// The buffer passes to devlink, which gives it back through dlt_region_free, so it has to come
// from kmalloc. Its length must equal the size given to devlink_region_create.
int dlt_region_snapshot(void *owner, const struct devlink_region_ops *ops, struct netlink_extended_ack *extack,
                        u8 **data) {
  auto *buf = (u8 *)kmalloc(DLT_REGION_SIZE, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // Each byte is its offset modulo 256, so a reader can check positions: offset 255 holds 255, 256
  // holds 0 and the last one, 999, holds 231.
  for (u64 i = 0; i < DLT_REGION_SIZE; i++) buf[i] = (u8)i;
  *data = buf;
  return 0;
}
const struct devlink_region_ops dlt_region_ops = {"dummy", dlt_region_free, dlt_region_snapshot, nullptr};

// ---- traps ----

const struct devlink_trap_policer dlt_policers[] = {{1, 1000, 128, 100000, 1, 1024, 8}};
// The last field is the initial policer: l2_drops starts with policer 1 and stp with none. Ids 0
// and 6 are the positions of these names in the generic group table.
const struct devlink_trap_group dlt_groups[] = {{"l2_drops", 0, true, 1}, {"stp", 6, true, 0}};
// Both traps are generic, so id, name and type must match devlink_trap_generic: entry 0 is a drop
// trap, entry 29 is the control trap "stp". The second number in each selects its group, 0 or 6.
const struct devlink_trap dlt_traps[] = {
    {DEVLINK_TRAP_TYPE_DROP, DEVLINK_TRAP_ACTION_DROP, true, 0, "source_mac_is_multicast", 0,
     DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT},
    {DEVLINK_TRAP_TYPE_CONTROL, DEVLINK_TRAP_ACTION_TRAP, true, 29, "stp", 6, DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT},
};

// ---- dpipe ----

const struct devlink_dpipe_header *dlt_header_list[] = {&devlink_dpipe_header_ethernet};
struct devlink_dpipe_headers dlt_headers = {dlt_header_list, 1};
const struct devlink_dpipe_match dlt_match = {0, 0, &devlink_dpipe_header_ethernet, 0};
const struct devlink_dpipe_action dlt_action = {0, 0, &devlink_dpipe_header_ethernet, 0};

int dlt_matches_dump(void *priv, struct skbuff *skb) { return devlink_dpipe_match_put(skb, &dlt_match); }
int dlt_actions_dump(void *priv, struct skbuff *skb) { return devlink_dpipe_action_put(skb, &dlt_action); }
// Must agree with the number of entries that dlt_entries_dump writes.
u64 dlt_table_size(void *priv) { return 2; }
int dlt_entries_dump(void *priv, bool counters, struct devlink_dpipe_dump_ctx *ctx) {
  int err = devlink_dpipe_entry_ctx_prepare(ctx);
  if (err) return err;
  for (u64 i = 0; i < 2; i++) {
    // The mask covers all 48 bits, so an entry matches one whole address; the two addresses are
    // those dlt_port_up gives to the ports.
    u8 mac[6] = {0x02, 0xd1, 0, 0, 0, (u8)(i + 1)}, mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct devlink_dpipe_value match = {}, action = {};
    match.match = &dlt_match;
    match.value_size = 6;
    match.value = mac;
    match.mask = mask;
    action.action = &dlt_action;
    action.value_size = 6;
    action.value = mac;
    struct devlink_dpipe_entry entry = {i, &match, 1, &action, 1, 0, counters};
    err = devlink_dpipe_entry_ctx_append(ctx, &entry);
    if (err) return err;
  }
  return devlink_dpipe_entry_ctx_close(ctx);
}
const struct devlink_dpipe_table_ops dlt_table_ops = {dlt_actions_dump, dlt_matches_dump, dlt_entries_dump, nullptr,
                                                      dlt_table_size};

// ---- the device ----

struct devlink *dlt_devlink;

// The order matters: a child resource needs its parent, the table its resource, a group its
// policer and a trap its group, since each is looked up at registration.
int dlt_setup(struct devlink *devlink) {
  struct dlt *d = dlt_of(devlink);
  strscpy(d->test_str, "hello", sizeof(d->test_str));
  const struct devlink_resource_size_params top = {1, 2048, 1, DEVLINK_RESOURCE_UNIT_ENTRY};
  int err = devlink_resource_register(devlink, "test_resource", 1024, DLT_RES_TOP, DEVLINK_RESOURCE_ID_PARENT_TOP,
                                      &top);
  if (!err) err = devlink_resource_register(devlink, "test_child", 512, DLT_RES_CHILD, DLT_RES_TOP, &top);
  // Two ingress and two egress pools with two traffic classes each way; the arrays in struct dlt
  // are sized for these counts.
  if (!err) err = devlink_sb_register(devlink, 0, 10000, 2, 2, 2, 2);
  if (!err) err = devlink_dpipe_headers_register(devlink, &dlt_headers);
  if (!err) err = devlink_dpipe_table_register(devlink, "test_table", &dlt_table_ops, d, false);
  if (!err) err = devlink_dpipe_table_resource_set(devlink, "test_table", DLT_RES_CHILD, 1);
  if (err) return err;
  err = devlink_register(devlink, &d->pdev->dev);
  if (err) return err;
  err = devlink_params_register(devlink, dlt_params, sizeof(dlt_params) / sizeof(dlt_params[0]));
  if (err) return err;
  // The initial values go in before devlink_params_publish, so the parameters are not announced
  // without them.
  union devlink_param_value v = {};
  v.vu32 = 64;
  devlink_param_driverinit_value_set(devlink, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, v);
  v = {};
  devlink_param_driverinit_value_set(devlink, DLT_PARAM_FAIL_RELOAD, v);
  devlink_params_publish(devlink);
  d->region = devlink_region_create(devlink, &dlt_region_ops, 4, DLT_REGION_SIZE);
  if (IS_ERR(d->region)) return (int)PTR_ERR(d->region);
  d->reporter = devlink_health_reporter_create(devlink, &dlt_reporter_ops, 0, d);
  if (IS_ERR(d->reporter)) return (int)PTR_ERR(d->reporter);
  err = devlink_trap_policers_register(devlink, dlt_policers, 1);
  if (!err) err = devlink_trap_groups_register(devlink, dlt_groups, 2);
  if (!err) err = devlink_traps_register(devlink, dlt_traps, 2, d);
  if (!err) err = dlt_ports_up(devlink);
  if (err) return err;
  // Comes last so that no reload can take the ports down while set-up is still running.
  devlink_reload_enable(devlink);
  return 0;
}

int dlt_probe(struct platform_device *pdev) {
  struct devlink *devlink = devlink_alloc(&dlt_devlink_ops, sizeof(struct dlt));
  if (!devlink) return -ENOMEM;
  // Stored before dlt_setup, which uses it as the parent device of the devlink instance and the
  // interfaces.
  dlt_of(devlink)->pdev = pdev;
  int err = dlt_setup(devlink);
  if (err) {
    // The test device stays as far as it came; its failure is the test's.
    pr_err("devlink_test: set-up failed: %d\n", err);
    return 0;
  }
  dlt_devlink = devlink;
  pr_info("devlink_test: registered %s/%s\n", pdev->dev.bus->name, dev_name(&pdev->dev));
  return 0;
}

struct platform_driver dlt_driver = {};

bool dlt_at_boot;
// Runs while the command line is parsed, before the late initcall reads the flag. Returning 1
// marks the option as handled.
int dlt_switch(char *) {
  dlt_at_boot = true;
  return 1;
}
__setup("devlink_test_device", dlt_switch);

// The driver is registered first, so the device finds it by its equal name and is probed as it is
// added. Without the boot switch nothing is registered.
int dlt_boot_register(void) {
  if (!dlt_at_boot) return 0;
  dlt_driver.probe = dlt_probe;
  dlt_driver.driver.name = "devlink_test";
  int err = platform_driver_register(&dlt_driver);
  if (err) return err;
  struct platform_device *pdev = platform_device_register_simple("devlink_test", PLATFORM_DEVID_NONE, nullptr, 0);
  return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}
late_initcall(dlt_boot_register);

}  // namespace
