// devlink: device-level management of a physical device (a switch chip, a
// multi-port adapter) independently of the network interfaces it exposes.
// A driver allocates an instance, fills it with ports, parameters, health
// reporters, regions, traps, shared buffers, dpipe tables and resources,
// registers it, and user space manages it over the generic-netlink family
// "devlink".  The records and calls drivers use are here; the service lives
// in net/devlink/.
#pragma once

#include "net/netlink.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"
#include "nolvo/xarray.h"

// Declares the contract between drivers and the device-management service. A driver embeds its
// state behind an instance, hands over tables and callbacks, and gets itself called back with the
// instance, port or private pointer it supplied. Most objects are tied together by number rather
// than by pointer: traps name groups, groups name policers, tables and child resources name
// resources. What is referred to therefore has to be registered before what refers to it, and
// removed after it. Wire numbers for requests and attributes come first, then the records in the
// order instance, ports, parameters, reporters, regions, traps, tables and resources.
struct device;
struct net_device;
struct net_namespace;
struct skbuff;
struct devlink;
struct devlink_port;
struct devlink_fmsg;
struct devlink_info_req;
struct devlink_dpipe_dump_ctx;
struct devlink_health_reporter;
struct devlink_region;
struct devlink_trap_item;

// ---- the generic-netlink interface ---------------------------------------------------------------------

inline constexpr const char *DEVLINK_GENL_NAME = "devlink";
inline constexpr u8 DEVLINK_GENL_VERSION = 1;
inline constexpr const char *DEVLINK_GENL_MCGRP_CONFIG_NAME = "config";

// Requests, replies and notifications share one numbering.
enum devlink_command : u8 {
  // Counting starts at 1, so 0 is no command. Later entries take their numbers from their
  // position: a new command belongs at the end, since one put in the middle renumbers everything
  // after it for user space.
  DEVLINK_CMD_GET = 1, DEVLINK_CMD_SET, DEVLINK_CMD_NEW, DEVLINK_CMD_DEL,
  DEVLINK_CMD_PORT_GET, DEVLINK_CMD_PORT_SET, DEVLINK_CMD_PORT_NEW, DEVLINK_CMD_PORT_DEL,
  DEVLINK_CMD_PORT_SPLIT, DEVLINK_CMD_PORT_UNSPLIT,
  DEVLINK_CMD_SB_GET, DEVLINK_CMD_SB_SET, DEVLINK_CMD_SB_NEW, DEVLINK_CMD_SB_DEL,
  DEVLINK_CMD_SB_POOL_GET, DEVLINK_CMD_SB_POOL_SET, DEVLINK_CMD_SB_POOL_NEW, DEVLINK_CMD_SB_POOL_DEL,
  DEVLINK_CMD_SB_PORT_POOL_GET, DEVLINK_CMD_SB_PORT_POOL_SET, DEVLINK_CMD_SB_PORT_POOL_NEW,
  DEVLINK_CMD_SB_PORT_POOL_DEL,
  DEVLINK_CMD_SB_TC_POOL_BIND_GET, DEVLINK_CMD_SB_TC_POOL_BIND_SET, DEVLINK_CMD_SB_TC_POOL_BIND_NEW,
  DEVLINK_CMD_SB_TC_POOL_BIND_DEL,
  DEVLINK_CMD_SB_OCC_SNAPSHOT, DEVLINK_CMD_SB_OCC_MAX_CLEAR,
  DEVLINK_CMD_ESWITCH_GET, DEVLINK_CMD_ESWITCH_SET,
  DEVLINK_CMD_DPIPE_TABLE_GET, DEVLINK_CMD_DPIPE_ENTRIES_GET, DEVLINK_CMD_DPIPE_HEADERS_GET,
  DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET,
  DEVLINK_CMD_RESOURCE_SET, DEVLINK_CMD_RESOURCE_DUMP,
  DEVLINK_CMD_RELOAD,
  DEVLINK_CMD_PARAM_GET, DEVLINK_CMD_PARAM_SET, DEVLINK_CMD_PARAM_NEW, DEVLINK_CMD_PARAM_DEL,
  DEVLINK_CMD_REGION_GET, DEVLINK_CMD_REGION_SET, DEVLINK_CMD_REGION_NEW, DEVLINK_CMD_REGION_DEL,
  DEVLINK_CMD_REGION_READ,
  DEVLINK_CMD_PORT_PARAM_GET, DEVLINK_CMD_PORT_PARAM_SET, DEVLINK_CMD_PORT_PARAM_NEW, DEVLINK_CMD_PORT_PARAM_DEL,
  DEVLINK_CMD_INFO_GET,
  DEVLINK_CMD_HEALTH_REPORTER_GET, DEVLINK_CMD_HEALTH_REPORTER_SET, DEVLINK_CMD_HEALTH_REPORTER_RECOVER,
  DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET,
  DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR,
  DEVLINK_CMD_FLASH_UPDATE, DEVLINK_CMD_FLASH_UPDATE_END, DEVLINK_CMD_FLASH_UPDATE_STATUS,
  DEVLINK_CMD_TRAP_GET, DEVLINK_CMD_TRAP_SET, DEVLINK_CMD_TRAP_NEW, DEVLINK_CMD_TRAP_DEL,
  DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_CMD_TRAP_GROUP_NEW, DEVLINK_CMD_TRAP_GROUP_DEL,
  DEVLINK_CMD_TRAP_POLICER_GET, DEVLINK_CMD_TRAP_POLICER_SET, DEVLINK_CMD_TRAP_POLICER_NEW,
  DEVLINK_CMD_TRAP_POLICER_DEL,
  DEVLINK_CMD_HEALTH_REPORTER_TEST,
};
// Spot checks spread over the list, so an insertion or removal before a checked entry stops the
// build. For example, INFO_GET is 51, the six health-reporter commands take 52 to 57, and
// FLASH_UPDATE must then be 58.
static_assert(DEVLINK_CMD_PORT_UNSPLIT == 10 && DEVLINK_CMD_ESWITCH_SET == 30 && DEVLINK_CMD_RELOAD == 37 &&
              DEVLINK_CMD_INFO_GET == 51 && DEVLINK_CMD_FLASH_UPDATE == 58 && DEVLINK_CMD_TRAP_GET == 61 &&
              DEVLINK_CMD_HEALTH_REPORTER_TEST == 73, "wire numbers");
// A second name for 58, not a new number: a switch over commands cannot have a case for both
// names.
inline constexpr u8 DEVLINK_CMD_FLASH_UPDATE_BEGIN = DEVLINK_CMD_FLASH_UPDATE;

// Positions are wire numbers here too, so new attributes go after the last one. The type is u16
// because the list passes what a u8 leaves comfortable and netlink attribute headers carry 16-bit
// types.
enum devlink_attr : u16 {
  DEVLINK_ATTR_BUS_NAME = 1, DEVLINK_ATTR_DEV_NAME, DEVLINK_ATTR_PORT_INDEX, DEVLINK_ATTR_PORT_TYPE,
  DEVLINK_ATTR_PORT_DESIRED_TYPE, DEVLINK_ATTR_PORT_NETDEV_IFINDEX, DEVLINK_ATTR_PORT_NETDEV_NAME,
  DEVLINK_ATTR_PORT_IBDEV_NAME, DEVLINK_ATTR_PORT_SPLIT_COUNT, DEVLINK_ATTR_PORT_SPLIT_GROUP,
  DEVLINK_ATTR_SB_INDEX, DEVLINK_ATTR_SB_SIZE, DEVLINK_ATTR_SB_INGRESS_POOL_COUNT,
  DEVLINK_ATTR_SB_EGRESS_POOL_COUNT, DEVLINK_ATTR_SB_INGRESS_TC_COUNT, DEVLINK_ATTR_SB_EGRESS_TC_COUNT,
  DEVLINK_ATTR_SB_POOL_INDEX, DEVLINK_ATTR_SB_POOL_TYPE, DEVLINK_ATTR_SB_POOL_SIZE,
  DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, DEVLINK_ATTR_SB_THRESHOLD, DEVLINK_ATTR_SB_TC_INDEX,
  DEVLINK_ATTR_SB_OCC_CUR, DEVLINK_ATTR_SB_OCC_MAX, DEVLINK_ATTR_ESWITCH_MODE, DEVLINK_ATTR_ESWITCH_INLINE_MODE,
  DEVLINK_ATTR_DPIPE_TABLES, DEVLINK_ATTR_DPIPE_TABLE, DEVLINK_ATTR_DPIPE_TABLE_NAME, DEVLINK_ATTR_DPIPE_TABLE_SIZE,
  DEVLINK_ATTR_DPIPE_TABLE_MATCHES, DEVLINK_ATTR_DPIPE_TABLE_ACTIONS, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED,
  DEVLINK_ATTR_DPIPE_ENTRIES, DEVLINK_ATTR_DPIPE_ENTRY, DEVLINK_ATTR_DPIPE_ENTRY_INDEX,
  DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES, DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES, DEVLINK_ATTR_DPIPE_ENTRY_COUNTER,
  DEVLINK_ATTR_DPIPE_MATCH, DEVLINK_ATTR_DPIPE_MATCH_VALUE, DEVLINK_ATTR_DPIPE_MATCH_TYPE,
  DEVLINK_ATTR_DPIPE_ACTION, DEVLINK_ATTR_DPIPE_ACTION_VALUE, DEVLINK_ATTR_DPIPE_ACTION_TYPE,
  DEVLINK_ATTR_DPIPE_VALUE, DEVLINK_ATTR_DPIPE_VALUE_MASK, DEVLINK_ATTR_DPIPE_VALUE_MAPPING,
  DEVLINK_ATTR_DPIPE_HEADERS, DEVLINK_ATTR_DPIPE_HEADER, DEVLINK_ATTR_DPIPE_HEADER_NAME,
  DEVLINK_ATTR_DPIPE_HEADER_ID, DEVLINK_ATTR_DPIPE_HEADER_FIELDS, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL,
  DEVLINK_ATTR_DPIPE_HEADER_INDEX, DEVLINK_ATTR_DPIPE_FIELD, DEVLINK_ATTR_DPIPE_FIELD_NAME,
  DEVLINK_ATTR_DPIPE_FIELD_ID, DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH, DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE,
  DEVLINK_ATTR_PAD, DEVLINK_ATTR_ESWITCH_ENCAP_MODE,
  DEVLINK_ATTR_RESOURCE_LIST, DEVLINK_ATTR_RESOURCE, DEVLINK_ATTR_RESOURCE_NAME, DEVLINK_ATTR_RESOURCE_ID,
  DEVLINK_ATTR_RESOURCE_SIZE, DEVLINK_ATTR_RESOURCE_SIZE_NEW, DEVLINK_ATTR_RESOURCE_SIZE_VALID,
  DEVLINK_ATTR_RESOURCE_SIZE_MIN, DEVLINK_ATTR_RESOURCE_SIZE_MAX, DEVLINK_ATTR_RESOURCE_SIZE_GRAN,
  DEVLINK_ATTR_RESOURCE_UNIT, DEVLINK_ATTR_RESOURCE_OCC, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID,
  DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS,
  DEVLINK_ATTR_PORT_FLAVOUR, DEVLINK_ATTR_PORT_NUMBER, DEVLINK_ATTR_PORT_SPLIT_SUBPORT_NUMBER,
  DEVLINK_ATTR_PARAM, DEVLINK_ATTR_PARAM_NAME, DEVLINK_ATTR_PARAM_GENERIC, DEVLINK_ATTR_PARAM_TYPE,
  DEVLINK_ATTR_PARAM_VALUES_LIST, DEVLINK_ATTR_PARAM_VALUE, DEVLINK_ATTR_PARAM_VALUE_DATA,
  DEVLINK_ATTR_PARAM_VALUE_CMODE,
  DEVLINK_ATTR_REGION_NAME, DEVLINK_ATTR_REGION_SIZE, DEVLINK_ATTR_REGION_SNAPSHOTS, DEVLINK_ATTR_REGION_SNAPSHOT,
  DEVLINK_ATTR_REGION_SNAPSHOT_ID, DEVLINK_ATTR_REGION_CHUNKS, DEVLINK_ATTR_REGION_CHUNK,
  DEVLINK_ATTR_REGION_CHUNK_DATA, DEVLINK_ATTR_REGION_CHUNK_ADDR, DEVLINK_ATTR_REGION_CHUNK_LEN,
  DEVLINK_ATTR_INFO_DRIVER_NAME, DEVLINK_ATTR_INFO_SERIAL_NUMBER, DEVLINK_ATTR_INFO_VERSION_FIXED,
  DEVLINK_ATTR_INFO_VERSION_RUNNING, DEVLINK_ATTR_INFO_VERSION_STORED, DEVLINK_ATTR_INFO_VERSION_NAME,
  DEVLINK_ATTR_INFO_VERSION_VALUE,
  DEVLINK_ATTR_SB_POOL_CELL_SIZE,
  DEVLINK_ATTR_FMSG, DEVLINK_ATTR_FMSG_OBJ_NEST_START, DEVLINK_ATTR_FMSG_PAIR_NEST_START,
  DEVLINK_ATTR_FMSG_ARR_NEST_START, DEVLINK_ATTR_FMSG_NEST_END, DEVLINK_ATTR_FMSG_OBJ_NAME,
  DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE, DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA,
  DEVLINK_ATTR_HEALTH_REPORTER, DEVLINK_ATTR_HEALTH_REPORTER_NAME, DEVLINK_ATTR_HEALTH_REPORTER_STATE,
  DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT, DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT,
  DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS, DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD,
  DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER,
  DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG,
  DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL,
  DEVLINK_ATTR_PORT_PCI_PF_NUMBER, DEVLINK_ATTR_PORT_PCI_VF_NUMBER,
  DEVLINK_ATTR_STATS, DEVLINK_ATTR_TRAP_NAME, DEVLINK_ATTR_TRAP_ACTION, DEVLINK_ATTR_TRAP_TYPE,
  DEVLINK_ATTR_TRAP_GENERIC, DEVLINK_ATTR_TRAP_METADATA, DEVLINK_ATTR_TRAP_GROUP_NAME,
  DEVLINK_ATTR_RELOAD_FAILED, DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS,
  DEVLINK_ATTR_NETNS_FD, DEVLINK_ATTR_NETNS_PID, DEVLINK_ATTR_NETNS_ID,
  DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP,
  DEVLINK_ATTR_TRAP_POLICER_ID, DEVLINK_ATTR_TRAP_POLICER_RATE, DEVLINK_ATTR_TRAP_POLICER_BURST,
  DEVLINK_ATTR_PORT_FUNCTION, DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER, DEVLINK_ATTR_PORT_LANES,
  DEVLINK_ATTR_PORT_SPLITTABLE, DEVLINK_ATTR_PORT_EXTERNAL, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER,
  DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT, DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK,
  DEVLINK_ATTR_RELOAD_ACTION, DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED, DEVLINK_ATTR_RELOAD_LIMITS,
  DEVLINK_ATTR_DEV_STATS, DEVLINK_ATTR_RELOAD_STATS, DEVLINK_ATTR_RELOAD_STATS_ENTRY,
  DEVLINK_ATTR_RELOAD_STATS_LIMIT, DEVLINK_ATTR_RELOAD_STATS_VALUE, DEVLINK_ATTR_REMOTE_RELOAD_STATS,
  DEVLINK_ATTR_RELOAD_ACTION_INFO, DEVLINK_ATTR_RELOAD_ACTION_STATS,
};
// The highest valid number, not the count: a table indexed by attribute needs DEVLINK_ATTR_MAX + 1
// = 164 slots, slot 0 included. It names the last entry, so appending an attribute means changing
// this line and the check below.
inline constexpr u16 DEVLINK_ATTR_MAX = DEVLINK_ATTR_RELOAD_ACTION_STATS;
static_assert(DEVLINK_ATTR_PAD == 61 && DEVLINK_ATTR_PORT_FLAVOUR == 77 && DEVLINK_ATTR_FMSG == 106 &&
              DEVLINK_ATTR_STATS == 129 && DEVLINK_ATTR_PORT_FUNCTION == 145 && DEVLINK_ATTR_MAX == 163,
              "wire numbers");

// Inside the port-function nest and the statistics nests.
inline constexpr u16 DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR = 1;
// These numbers count only inside their nest and overlap the top-level ones: 1 is RX_BYTES here
// but DEVLINK_ATTR_BUS_NAME outside. Parse a nest with its own table. Note that 0 is a real
// attribute here.
inline constexpr u16 DEVLINK_ATTR_STATS_RX_PACKETS = 0, DEVLINK_ATTR_STATS_RX_BYTES = 1,
                     DEVLINK_ATTR_STATS_RX_DROPPED = 2;
// Each value is also the bit position of the matching DEVLINK_TRAP_METADATA_TYPE_F_ flag:
// FA_COOKIE is 1 here and 1u << 1 there. Keep the two lists in step.
inline constexpr u16 DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT = 0, DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE = 1;

// ---- instances and ports ------------------------------------------------------------------------------

enum devlink_port_type : u16 {
  // NOTSET is 0, so a port in zeroed memory starts without a type.
  DEVLINK_PORT_TYPE_NOTSET = 0,
  DEVLINK_PORT_TYPE_AUTO = 1,
  DEVLINK_PORT_TYPE_ETH = 2,
  DEVLINK_PORT_TYPE_IB = 3,
};

enum devlink_port_flavour : u16 {
  // PHYSICAL is 0, so zeroed attributes look like a physical port; a port's attrs_set is what
  // tells "never described" from "physical".
  DEVLINK_PORT_FLAVOUR_PHYSICAL = 0,
  DEVLINK_PORT_FLAVOUR_CPU = 1,
  DEVLINK_PORT_FLAVOUR_DSA = 2,
  DEVLINK_PORT_FLAVOUR_PCI_PF = 3,
  DEVLINK_PORT_FLAVOUR_PCI_VF = 4,
  DEVLINK_PORT_FLAVOUR_VIRTUAL = 5,
  DEVLINK_PORT_FLAVOUR_UNUSED = 6,
};

inline constexpr int MAX_PHYS_ITEM_ID_LEN = 32;

// A tagged union: flavour has to be looked at before the union is read, because the arms overlap.
// In the PF arm the byte after pf is external, while in the VF arm the same place holds vf, so VF
// number 3 read through pci_pf would show up as the external flag.
struct devlink_port_attrs {
  bool split;
  bool splittable;
  u32 lanes;
  u16 flavour;  // devlink_port_flavour
  u8 switch_id[MAX_PHYS_ITEM_ID_LEN];
  // Number of bytes of switch_id in use. The field could hold 255, but the array ends at 32, so
  // whoever fills it must keep it within MAX_PHYS_ITEM_ID_LEN.
  u8 switch_id_len;
  union {
    struct {
      u32 port_number;
      u32 split_subport_number;
    } phys;
    struct {
      u32 controller;
      u16 pf;
      bool external;
    } pci_pf;
    struct {
      u32 controller;
      u16 pf;
      u16 vf;
      bool external;
    } pci_vf;
  };
};

// Embedded in a driver's structure; the instance only links it.
struct devlink_port {
  // The port's link in an instance's list. The node lives inside the driver's memory, so that
  // memory must stay in place until the port is unregistered.
  struct list_head list;
  struct list_head param_list;
  struct list_head region_list;
  // The way back from a port to its instance, for the many calls that are given only the port,
  // such as devlink_port_unregister.
  struct devlink *devlink;
  u32 index;
  bool registered;
  // Both hold the same numbering: type is the current one, desired_type the one asked for, and the
  // two can differ, for example AUTO asked for and ETH in effect.
  u16 type, desired_type;  // devlink_port_type
  // Untyped, so type must be checked before the pointer is cast; changing one without the other
  // would make readers treat one kind of device as the other.
  void *type_dev;          // net_device for Ethernet, the InfiniBand device otherwise
  struct devlink_port_attrs attrs;
  // Needed because attrs has no value that means "unset": all zero bytes already read as flavour
  // PHYSICAL, port number 0.
  bool attrs_set;
  bool switch_port;
  // A work item embedded in the port: it must no longer be pending or running when the memory
  // around the port is freed.
  struct delayed_work_item type_warn_dw;
  struct list_head reporter_list;
  // Ports have their own reporter list and mutex, separate from the pair in struct devlink, so
  // holding the instance's reporters_lock does not hold this one.
  struct mutex reporters_lock;
};

// The InfiniBand device a port may stand for: only its name is read here.
struct ib_device_name {
  char name[64];
};

// Filled in by the driver's sb_pool_get. The matching sb_pool_set takes only size and threshold
// type, so pool_type and cell_size can be reported but not changed through it.
struct devlink_sb_pool_info {
  u8 pool_type;  // 0 ingress, 1 egress
  u32 size;
  u8 threshold_type;  // 0 static, 1 dynamic
  u32 cell_size;
};

// What a driver's flash_update receives. The component and overwrite_mask members each have a
// support bit below, which a driver sets to say that it handles them.
struct devlink_flash_update_params {
  const char *file_name;
  const char *component;
  u32 overwrite_mask;
};
// Bits for supported_flash_update_params. A driver that handles both sets 0x3; one that leaves the
// field 0 declares neither.
inline constexpr u32 DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT = 1u << 0;
inline constexpr u32 DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK = 1u << 1;

// The values are used as bit numbers in the driver's reload_actions: DRIVER_REINIT is 0x2 and
// FW_ACTIVATE 0x4, so a driver offering both sets 0x6. Bit 0 stands for UNSPEC.
enum devlink_reload_action : u8 {
  DEVLINK_RELOAD_ACTION_UNSPEC = 0,
  DEVLINK_RELOAD_ACTION_DRIVER_REINIT = 1,
  DEVLINK_RELOAD_ACTION_FW_ACTIVATE = 2,
};
// Inclusive, and kept by hand: a new action has to raise it, or the statistics arrays get no slot
// for the action.
inline constexpr u8 DEVLINK_RELOAD_ACTION_MAX = 2;
// Also bit numbers, for reload_limits: NO_RESET is 0x2.
enum devlink_reload_limit : u8 {
  DEVLINK_RELOAD_LIMIT_UNSPEC = 0,
  DEVLINK_RELOAD_LIMIT_NO_RESET = 1,
};
inline constexpr u8 DEVLINK_RELOAD_LIMIT_MAX = 1;
// One slot for each pair of limit and action, with the UNSPEC values counted: (1 + 1) * (2 + 1) =
// 6. Laid out by limit, the last pair (limit 1, action 2) is slot 1 * 3 + 2 = 5. Raising either
// maximum grows both arrays in struct devlink and moves its later members.
inline constexpr int DEVLINK_RELOAD_STATS_ARRAY_SIZE = (DEVLINK_RELOAD_LIMIT_MAX + 1) * (DEVLINK_RELOAD_ACTION_MAX + 1);

struct devlink_trap;
struct devlink_trap_group;
struct devlink_trap_policer;

// The driver's operations; every slot may be null and a command whose slot
// is null answers -EOPNOTSUPP.
struct devlink_ops {
  u32 supported_flash_update_params;  // DEVLINK_SUPPORT_FLASH_UPDATE_*
  unsigned long reload_actions;       // bit per devlink_reload_action
  unsigned long reload_limits;        // bit per devlink_reload_limit
  // First half of a reload: the driver tears down what it set up, and reload_up builds it again.
  // netns_change says that the instance is moving to another network namespace in between.
  int (*reload_down)(struct devlink *devlink, bool netns_change, u8 action, u8 limit,
                     struct netlink_extended_ack *extack);
  // The driver reports through *actions_performed what it really did, which can be more than the
  // one action it was asked for.
  int (*reload_up)(struct devlink *devlink, u8 action, u8 limit, u32 *actions_performed,
                   struct netlink_extended_ack *extack);
  int (*port_type_set)(struct devlink_port *port, u16 type);
  // Splitting and unsplitting identify the port by index, unlike most port operations, so the
  // driver has to look up its own port object and handle an index it does not know.
  int (*port_split)(struct devlink *devlink, u32 port_index, u32 count, struct netlink_extended_ack *extack);
  int (*port_unsplit)(struct devlink *devlink, u32 port_index, struct netlink_extended_ack *extack);
  int (*sb_pool_get)(struct devlink *devlink, u32 sb_index, u16 pool_index, struct devlink_sb_pool_info *info);
  int (*sb_pool_set)(struct devlink *devlink, u32 sb_index, u16 pool_index, u32 size, u8 threshold_type,
                     struct netlink_extended_ack *extack);
  int (*sb_port_pool_get)(struct devlink_port *port, u32 sb_index, u16 pool_index, u32 *threshold);
  int (*sb_port_pool_set)(struct devlink_port *port, u32 sb_index, u16 pool_index, u32 threshold,
                          struct netlink_extended_ack *extack);
  // pool_type is an input that picks the direction; the pool bound there and its threshold come
  // back through the two pointers.
  int (*sb_tc_pool_bind_get)(struct devlink_port *port, u32 sb_index, u16 tc_index, u8 pool_type, u16 *pool_index,
                             u32 *threshold);
  int (*sb_tc_pool_bind_set)(struct devlink_port *port, u32 sb_index, u16 tc_index, u8 pool_type, u16 pool_index,
                             u32 threshold, struct netlink_extended_ack *extack);
  // Acts on a whole shared buffer and returns no figures. The current and maximum occupancy are
  // then read per port and pool, or per port and traffic class, through the two sb_occ getters
  // below.
  int (*sb_occ_snapshot)(struct devlink *devlink, u32 sb_index);
  int (*sb_occ_max_clear)(struct devlink *devlink, u32 sb_index);
  int (*sb_occ_port_pool_get)(struct devlink_port *port, u32 sb_index, u16 pool_index, u32 *cur, u32 *max);
  int (*sb_occ_tc_port_bind_get)(struct devlink_port *port, u32 sb_index, u16 tc_index, u8 pool_type, u32 *cur,
                                 u32 *max);
  // The switch mode is a u16, while the inline and encapsulation modes below are u8, so the
  // getters' pointers are not interchangeable.
  int (*eswitch_mode_get)(struct devlink *devlink, u16 *mode);
  int (*eswitch_mode_set)(struct devlink *devlink, u16 mode, struct netlink_extended_ack *extack);
  int (*eswitch_inline_mode_get)(struct devlink *devlink, u8 *mode);
  int (*eswitch_inline_mode_set)(struct devlink *devlink, u8 mode, struct netlink_extended_ack *extack);
  int (*eswitch_encap_mode_get)(struct devlink *devlink, u8 *mode);
  int (*eswitch_encap_mode_set)(struct devlink *devlink, u8 mode, struct netlink_extended_ack *extack);
  // The driver answers by calling the devlink_info_*_put functions on req, once for each item it
  // wants to report.
  int (*info_get)(struct devlink *devlink, struct devlink_info_req *req, struct netlink_extended_ack *extack);
  int (*flash_update)(struct devlink *devlink, struct devlink_flash_update_params *params,
                      struct netlink_extended_ack *extack);
  // trap_ctx is the handle the driver has to keep for this trap: it passes it back to
  // devlink_trap_report when a packet hits the trap, and can get its own pointer from it with
  // devlink_trap_ctx_priv.
  int (*trap_init)(struct devlink *devlink, const struct devlink_trap *trap, void *trap_ctx);
  void (*trap_fini)(struct devlink *devlink, const struct devlink_trap *trap, void *trap_ctx);
  // Changes the action of one trap; trap_group_action_set below is the counterpart for a whole
  // group in one call.
  int (*trap_action_set)(struct devlink *devlink, const struct devlink_trap *trap, u8 action,
                         struct netlink_extended_ack *extack);
  // Groups have no matching fini operation, unlike traps and policers, so whatever a driver sets
  // up here it has to release on its own teardown path.
  int (*trap_group_init)(struct devlink *devlink, const struct devlink_trap_group *group);
  int (*trap_group_set)(struct devlink *devlink, const struct devlink_trap_group *group,
                        const struct devlink_trap_policer *policer, struct netlink_extended_ack *extack);
  int (*trap_group_action_set)(struct devlink *devlink, const struct devlink_trap_group *group, u8 action,
                               struct netlink_extended_ack *extack);
  int (*trap_policer_init)(struct devlink *devlink, const struct devlink_trap_policer *policer);
  void (*trap_policer_fini)(struct devlink *devlink, const struct devlink_trap_policer *policer);
  // rate and burst are the new settings; the policer record, which is const here, holds the
  // initial values and the limits for both.
  int (*trap_policer_set)(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 rate, u64 burst,
                          struct netlink_extended_ack *extack);
  int (*trap_policer_counter_get)(struct devlink *devlink, const struct devlink_trap_policer *policer, u64 *drops);
  // The driver writes the address to hw_addr and its length to *hw_addr_len; the setter below gets
  // the length by value and must not change the bytes.
  int (*port_function_hw_addr_get)(struct devlink *devlink, struct devlink_port *port, u8 *hw_addr, int *hw_addr_len,
                                   struct netlink_extended_ack *extack);
  int (*port_function_hw_addr_set)(struct devlink *devlink, struct devlink_port *port, const u8 *hw_addr,
                                   int hw_addr_len, struct netlink_extended_ack *extack);
};

// One managed device. It holds the heads of the lists that the register calls fill, with the
// driver's own state in the same allocation behind it. Parameters, regions and health reporters
// exist at this level and again in each port, so code that walks "all" of them has to visit the
// ports too.
struct devlink {
  struct list_head list;
  struct list_head port_list;
  struct list_head sb_list;
  struct list_head dpipe_table_list;
  struct list_head resource_list;
  struct list_head param_list;
  struct list_head region_list;
  struct list_head reporter_list;
  struct mutex reporters_lock;
  // One set of headers for the instance rather than a list, which is why
  // devlink_dpipe_headers_unregister needs no headers argument.
  struct devlink_dpipe_headers *dpipe_headers;
  struct list_head trap_list;
  struct list_head trap_group_list;
  struct list_head trap_policer_list;
  const struct devlink_ops *ops;
  // The odd encoding is how an xarray tells integers from pointers: a count of 1 is stored as 3
  // and a count of 2 as 5. An id with count 0 is stored as 1, which still differs from an empty
  // slot.
  struct xa_array snapshot_ids;  // id -> use count n, as the value entry 2n+1
  // Kept apart from the remote_reload_stats array below, which has the same shape and counts the
  // reloads reported through devlink_remote_reload_actions_performed.
  u32 reload_stats[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
  u32 remote_reload_stats[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
  // Not known at allocation: devlink_alloc takes no device, and devlink_register is the call that
  // supplies it.
  struct device *dev;
  struct net_namespace *net;
  struct mutex lock;
  bool reload_failed;
  bool reload_enabled;
  bool registered;
  // The driver's private area, priv_size bytes requested from devlink_alloc. As a flexible array
  // it must stay the last member, and the alignment lets the driver place a structure with 64-bit
  // fields or pointers in it.
  alignas(8) char priv[];
};

// The life cycle runs devlink_alloc, devlink_register, devlink_unregister, devlink_free. Instance
// and private area are one block, so pointers from devlink_priv die with devlink_free.
struct devlink *devlink_alloc(const struct devlink_ops *ops, size_t priv_size);
int devlink_register(struct devlink *devlink, struct device *dev);
void devlink_unregister(struct devlink *devlink);
void devlink_free(struct devlink *devlink);
static inline void *devlink_priv(struct devlink *devlink) { return devlink->priv; }
// The inverse of devlink_priv, by stepping back over the fixed part of the structure. It works
// only for the exact start of the private area: a pointer to a member inside the driver's
// structure gives a wrong address.
static inline struct devlink *priv_to_devlink(void *priv) {
  return (struct devlink *)((char *)priv - __builtin_offsetof(struct devlink, priv));
}
struct net_namespace *devlink_net(const struct devlink *devlink);
void devlink_net_set(struct devlink *devlink, struct net_namespace *net);

// The caller provides the port's memory and picks the index, which is how user space and the split
// operations refer to the port.
int devlink_port_register(struct devlink *devlink, struct devlink_port *port, u32 index);
void devlink_port_unregister(struct devlink_port *port);
void devlink_port_attrs_set(struct devlink_port *port, const struct devlink_port_attrs *attrs);
// This and the VF variant below take just the values of their union arm, plus the flavour implied
// by the name; the general setter above takes a complete record.
void devlink_port_attrs_pci_pf_set(struct devlink_port *port, u32 controller, u16 pf, bool external);
void devlink_port_attrs_pci_vf_set(struct devlink_port *port, u32 controller, u16 pf, u16 vf, bool external);
// The three type calls keep type and type_dev matched: a network device for Ethernet, an
// InfiniBand device, or neither after a clear.
void devlink_port_type_eth_set(struct devlink_port *port, struct net_device *netdev);
void devlink_port_type_ib_set(struct devlink_port *port, struct ib_device_name *ibdev);
void devlink_port_type_clear(struct devlink_port *port);

// ---- parameters -----------------------------------------------------------------------------------------

enum devlink_param_type : u8 {
  // The type decides which member of union devlink_param_value is valid; the union itself carries
  // no tag.
  DEVLINK_PARAM_TYPE_U8 = 0,
  DEVLINK_PARAM_TYPE_U16 = 1,
  DEVLINK_PARAM_TYPE_U32 = 2,
  DEVLINK_PARAM_TYPE_STRING = 3,
  DEVLINK_PARAM_TYPE_BOOL = 4,
};
// Used as bit numbers in supported_cmodes: RUNTIME is 0x1, DRIVERINIT 0x2 and PERMANENT 0x4, so a
// parameter that can be set at run time and permanently has 0x5.
enum devlink_param_cmode : u8 {
  DEVLINK_PARAM_CMODE_RUNTIME = 0,
  DEVLINK_PARAM_CMODE_DRIVERINIT = 1,
  DEVLINK_PARAM_CMODE_PERMANENT = 2,
};
inline constexpr u8 DEVLINK_PARAM_CMODE_MAX = 2;
// Includes the terminating zero, so a string value has at most 31 characters.
inline constexpr int DEVLINK_PARAM_MAX_STRING_VALUE = 32;

// Read only the member that the parameter's type names. Writing vu8 or vbool sets one byte and
// leaves the other 31 as they were, so comparing or copying the union as a whole also takes in
// stale bytes unless it was cleared first.
union devlink_param_value {
  u8 vu8;
  u16 vu16;
  u32 vu32;
  char vstr[DEVLINK_PARAM_MAX_STRING_VALUE];
  bool vbool;
};
static_assert(sizeof(union devlink_param_value) == 32);

// Shared by get and set. The configuration mode goes with the value because one parameter can
// support several modes, each with a value of its own.
struct devlink_param_gset_ctx {
  union devlink_param_value val;
  u8 cmode;
};

// Ids run from 0 to 10. Lookups such as devlink_param_driverinit_value_get take an id alone, so a
// driver's own parameter must not reuse one of these numbers.
enum devlink_param_generic_id : u32 {
  DEVLINK_PARAM_GENERIC_ID_INT_ERR_RESET = 0,
  DEVLINK_PARAM_GENERIC_ID_MAX_MACS,
  DEVLINK_PARAM_GENERIC_ID_ENABLE_SRIOV,
  DEVLINK_PARAM_GENERIC_ID_REGION_SNAPSHOT,
  DEVLINK_PARAM_GENERIC_ID_IGNORE_ARI,
  DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MAX,
  DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MIN,
  DEVLINK_PARAM_GENERIC_ID_FW_LOAD_POLICY,
  DEVLINK_PARAM_GENERIC_ID_RESET_DEV_ON_DRV_PROBE,
  DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE,
  DEVLINK_PARAM_GENERIC_ID_ENABLE_REMOTE_DEV_RESET,
};
inline constexpr u32 DEVLINK_PARAM_GENERIC_ID_MAX = DEVLINK_PARAM_GENERIC_ID_ENABLE_REMOTE_DEV_RESET;

struct devlink_param {
  u32 id;
  const char *name;
  bool generic;
  u8 type;               // devlink_param_type
  // A mask, not a mode: test it with 1 << cmode. Comparing it directly with
  // DEVLINK_PARAM_CMODE_PERMANENT (2) would match the DRIVERINIT bit instead.
  unsigned long supported_cmodes;  // bit per devlink_param_cmode
  int (*get)(struct devlink *devlink, u32 id, struct devlink_param_gset_ctx *ctx);
  int (*set)(struct devlink *devlink, u32 id, struct devlink_param_gset_ctx *ctx);
  // Gets the value by copy and no configuration mode, so it can neither adjust the value nor judge
  // it differently for each mode.
  int (*validate)(struct devlink *devlink, u32 id, union devlink_param_value val,
                  struct netlink_extended_ack *extack);
};

// Registering and publishing are separate steps: devlink_params_publish and
// devlink_params_unpublish below work on the whole instance. Unregister with the same table and
// count that were registered.
int devlink_params_register(struct devlink *devlink, const struct devlink_param *params, size_t count);
void devlink_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t count);
int devlink_port_params_register(struct devlink_port *port, const struct devlink_param *params, size_t count);
void devlink_port_params_unregister(struct devlink_port *port, const struct devlink_param *params, size_t count);
void devlink_params_publish(struct devlink *devlink);
void devlink_params_unpublish(struct devlink *devlink);
// The driverinit calls need no mode argument, as they serve DRIVERINIT values alone: the driver
// sets a default, and reads the value back when it initialises, for instance after a reload.
int devlink_param_driverinit_value_get(struct devlink *devlink, u32 id, union devlink_param_value *val);
int devlink_param_driverinit_value_set(struct devlink *devlink, u32 id, union devlink_param_value val);
int devlink_port_param_driverinit_value_get(struct devlink_port *port, u32 id, union devlink_param_value *val);
int devlink_port_param_driverinit_value_set(struct devlink_port *port, u32 id, union devlink_param_value val);
// Carries only the id, not the new value; the value has to be obtained separately.
void devlink_param_value_changed(struct devlink *devlink, u32 id);
void devlink_port_param_value_changed(struct devlink_port *port, u32 id);
// Fills vstr, which has 32 bytes: a source longer than 31 characters does not fit whole.
void devlink_param_value_str_fill(union devlink_param_value *dst, const char *src);

// ---- formatted messages and health reporters ---------------------------------------------------------------

int devlink_fmsg_obj_nest_start(struct devlink_fmsg *fmsg);
// Every start needs its matching end, innermost first, and each call can fail, so its result has
// to be checked before going on. An object with one number is obj_nest_start, u32_pair_put,
// obj_nest_end.
int devlink_fmsg_obj_nest_end(struct devlink_fmsg *fmsg);
// Opens a name that waits for a value: put one value or nest, then close it. The *_pair_put calls
// below do this for a single value in one call.
int devlink_fmsg_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_arr_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_arr_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_binary_pair_nest_start(struct devlink_fmsg *fmsg, const char *name);
int devlink_fmsg_binary_pair_nest_end(struct devlink_fmsg *fmsg);
int devlink_fmsg_bool_put(struct devlink_fmsg *fmsg, bool value);
int devlink_fmsg_u8_put(struct devlink_fmsg *fmsg, u8 value);
int devlink_fmsg_u32_put(struct devlink_fmsg *fmsg, u32 value);
int devlink_fmsg_u64_put(struct devlink_fmsg *fmsg, u64 value);
int devlink_fmsg_string_put(struct devlink_fmsg *fmsg, const char *value);
// The length is a u16, so at most 65535 bytes go in one call: 70000 would silently become 4464.
// devlink_fmsg_binary_pair_put below takes a u32 length for larger data.
int devlink_fmsg_binary_put(struct devlink_fmsg *fmsg, const void *value, u16 value_len);
int devlink_fmsg_bool_pair_put(struct devlink_fmsg *fmsg, const char *name, bool value);
int devlink_fmsg_u8_pair_put(struct devlink_fmsg *fmsg, const char *name, u8 value);
int devlink_fmsg_u32_pair_put(struct devlink_fmsg *fmsg, const char *name, u32 value);
int devlink_fmsg_u64_pair_put(struct devlink_fmsg *fmsg, const char *name, u64 value);
int devlink_fmsg_string_pair_put(struct devlink_fmsg *fmsg, const char *name, const char *value);
int devlink_fmsg_binary_pair_put(struct devlink_fmsg *fmsg, const char *name, const void *value, u32 value_len);

// Two private pointers are in play. priv_ctx describes one error event, as given to
// devlink_health_report, and reaches recover and dump; the pointer given at creation belongs to
// the reporter and is fetched with devlink_health_reporter_priv. diagnose and test get no event,
// so they have only the latter.
struct devlink_health_reporter_ops {
  const char *name;
  int (*recover)(struct devlink_health_reporter *reporter, void *priv_ctx, struct netlink_extended_ack *extack);
  int (*dump)(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg, void *priv_ctx,
              struct netlink_extended_ack *extack);
  int (*diagnose)(struct devlink_health_reporter *reporter, struct devlink_fmsg *fmsg,
                  struct netlink_extended_ack *extack);
  int (*test)(struct devlink_health_reporter *reporter, struct netlink_extended_ack *extack);
};

enum devlink_health_reporter_state : u8 {
  DEVLINK_HEALTH_REPORTER_STATE_HEALTHY = 0,
  DEVLINK_HEALTH_REPORTER_STATE_ERROR = 1,
};

struct devlink_health_reporter *devlink_health_reporter_create(struct devlink *devlink,
                                                               const struct devlink_health_reporter_ops *ops,
                                                               u64 graceful_period, void *priv);
struct devlink_health_reporter *devlink_port_health_reporter_create(struct devlink_port *port,
                                                                    const struct devlink_health_reporter_ops *ops,
                                                                    u64 graceful_period, void *priv);
// Use the destroy call that matches the create call: instance and port reporters sit on different
// lists with different locks.
void devlink_health_reporter_destroy(struct devlink_health_reporter *reporter);
void devlink_port_health_reporter_destroy(struct devlink_health_reporter *reporter);
void *devlink_health_reporter_priv(struct devlink_health_reporter *reporter);
int devlink_health_report(struct devlink_health_reporter *reporter, const char *msg, void *priv_ctx);
void devlink_health_reporter_state_update(struct devlink_health_reporter *reporter, u8 state);
void devlink_health_reporter_recovery_done(struct devlink_health_reporter *reporter);

// ---- regions ------------------------------------------------------------------------------------------------

struct devlink_region_ops {
  const char *name;
  // Releases a snapshot's data, so it must suit both sources of such buffers: those returned by
  // snapshot through *data and those the driver passes to devlink_region_snapshot_create.
  void (*destructor)(const void *data);
  // owner: the instance for an instance region, the port for a port region.
  int (*snapshot)(void *owner, const struct devlink_region_ops *ops, struct netlink_extended_ack *extack,
                  u8 **data);
  // For the driver's use: the snapshot callback receives the ops and can reach this pointer
  // through them.
  void *priv;
};

// region_size is the length of every snapshot. devlink_region_snapshot_create takes no length, so
// each buffer handed to it must hold at least this many bytes.
struct devlink_region *devlink_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
                                             u32 region_max_snapshots, u64 region_size);
struct devlink_region *devlink_port_region_create(struct devlink_port *port, const struct devlink_region_ops *ops,
                                                  u32 region_max_snapshots, u64 region_size);
void devlink_region_destroy(struct devlink_region *region);
// Gets an id and holds a use count on it, which devlink_region_snapshot_id_put gives back. The
// usual order is get, one snapshot_create per region with the same id, then put, so that the
// snapshots of one event can be matched up.
int devlink_region_snapshot_id_get(struct devlink *devlink, u32 *id);
void devlink_region_snapshot_id_put(struct devlink *devlink, u32 id);
int devlink_region_snapshot_create(struct devlink_region *region, u8 *data, u32 snapshot_id);

// ---- traps ---------------------------------------------------------------------------------------------------

enum devlink_trap_type : u8 {
  DEVLINK_TRAP_TYPE_DROP = 0,
  DEVLINK_TRAP_TYPE_EXCEPTION = 1,
  DEVLINK_TRAP_TYPE_CONTROL = 2,
};
enum devlink_trap_action : u8 {
  DEVLINK_TRAP_ACTION_DROP = 0,
  DEVLINK_TRAP_ACTION_TRAP = 1,
  DEVLINK_TRAP_ACTION_MIRROR = 2,
};
inline constexpr u16 DEVLINK_TRAP_GENERIC_ID_MAX = 89;
inline constexpr u16 DEVLINK_TRAP_GROUP_GENERIC_ID_MAX = 25;
// Says which extra data a trap can supply, matching the in_port and fa_cookie arguments of
// devlink_trap_report; a trap with both has metadata_cap 0x3.
inline constexpr u32 DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT = 1u << 0;
inline constexpr u32 DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE = 1u << 1;

struct devlink_trap {
  u32 type;
  u32 init_action;
  bool generic;
  u16 id;
  const char *name;
  // The id of a devlink_trap_group, not an index or pointer; that group's init_policer_id in turn
  // names a policer.
  u16 init_group_id;
  u32 metadata_cap;
};
struct devlink_trap_group {
  const char *name;
  u16 id;
  bool generic;
  u32 init_policer_id;
};
// In both pairs the maximum comes before the minimum, so a positional initialiser for rates from
// 100 to 1000 lists 1000 first. The initial values should lie within these limits.
struct devlink_trap_policer {
  u32 id;
  u64 init_rate;
  u64 init_burst;
  u64 max_rate;
  u64 min_rate;
  u64 max_burst;
  u64 min_burst;
};

// Register policers, then groups, then traps, because each refers to the one before by id;
// unregister in the opposite order.
int devlink_trap_policers_register(struct devlink *devlink, const struct devlink_trap_policer *policers,
                                   size_t count);
void devlink_trap_policers_unregister(struct devlink *devlink, const struct devlink_trap_policer *policers,
                                      size_t count);
int devlink_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
void devlink_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count);
// priv is the driver's pointer for these traps, the one devlink_trap_ctx_priv returns from a
// trap_ctx.
int devlink_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv);
void devlink_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count);
void devlink_trap_report(struct devlink *devlink, struct skbuff *skb, void *trap_ctx,
                         struct devlink_port *in_port, const void *fa_cookie);
void *devlink_trap_ctx_priv(void *trap_ctx);

// ---- shared buffers --------------------------------------------------------------------------------------------

int devlink_sb_register(struct devlink *devlink, u32 sb_index, u32 size, u16 ingress_pools_count,
                        u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count);
// Finds the shared buffer by the index it was registered with, so indexes have to be unique within
// an instance.
void devlink_sb_unregister(struct devlink *devlink, u32 sb_index);

// ---- dpipe tables ----------------------------------------------------------------------------------------------

struct devlink_dpipe_field {
  const char *name;
  u32 id;
  u32 bitwidth;
  u32 mapping_type;
};
struct devlink_dpipe_header {
  const char *name;
  u32 id;
  const struct devlink_dpipe_field *fields;
  u32 fields_count;
  bool global;
};
struct devlink_dpipe_headers {
  // An array of pointers, so a driver can mix its own headers with the shared Ethernet, IPv4 and
  // IPv6 ones declared below.
  const struct devlink_dpipe_header **headers;
  u32 headers_count;
};
struct devlink_dpipe_match {
  u32 type;
  // Tells apart repeated headers of one kind, such as the outer and inner IPv4 header of a
  // tunnelled packet, for which the header pointer is the same.
  u32 header_index;
  const struct devlink_dpipe_header *header;
  u32 field_id;
};
struct devlink_dpipe_action {
  u32 type;
  u32 header_index;
  const struct devlink_dpipe_header *header;
  u32 field_id;
};
struct devlink_dpipe_value {
  // No tag says which member is set; it follows from the array the value sits in: match for an
  // entry's match_values, action for its action_values.
  union {
    const struct devlink_dpipe_action *action;
    const struct devlink_dpipe_match *match;
  };
  u32 mapping_value;
  // Needed because 0 is a possible mapping_value; without the flag "mapped to 0" and "not mapped"
  // would look alike.
  bool mapping_valid;
  // One length for both buffers: value and mask each have value_size bytes.
  u32 value_size;
  void *value;
  void *mask;
};
struct devlink_dpipe_entry {
  u64 index;
  struct devlink_dpipe_value *match_values;
  u32 match_values_count;
  struct devlink_dpipe_value *action_values;
  u32 action_values_count;
  u64 counter;
  // Tells a counter that reads 0 from an entry without a counter.
  bool counter_valid;
};
struct devlink_dpipe_table_ops {
  int (*actions_dump)(void *priv, struct skbuff *skb);
  int (*matches_dump)(void *priv, struct skbuff *skb);
  // Runs the entry calls on dump_ctx in order: devlink_dpipe_entry_ctx_prepare,
  // devlink_dpipe_entry_ctx_append for each entry, then devlink_dpipe_entry_ctx_close.
  // counters_enabled says whether entries should carry counter values.
  int (*entries_dump)(void *priv, bool counters_enabled, struct devlink_dpipe_dump_ctx *dump_ctx);
  int (*counters_set_update)(void *priv, bool enable);
  u64 (*size_get)(void *priv);
};

extern const struct devlink_dpipe_header devlink_dpipe_header_ethernet;
extern const struct devlink_dpipe_header devlink_dpipe_header_ipv4;
extern const struct devlink_dpipe_header devlink_dpipe_header_ipv6;

int devlink_dpipe_headers_register(struct devlink *devlink, struct devlink_dpipe_headers *headers);
void devlink_dpipe_headers_unregister(struct devlink *devlink);
// priv is handed back to each of the table's operations, so it must outlive the registration. The
// name is the table's key in later calls and must be unique within the instance.
int devlink_dpipe_table_register(struct devlink *devlink, const char *table_name,
                                 const struct devlink_dpipe_table_ops *ops, void *priv, bool counter_control_extern);
void devlink_dpipe_table_unregister(struct devlink *devlink, const char *table_name);
// Ties the table to a resource by the id used in devlink_resource_register; resource_units is how
// much of it one table entry takes.
int devlink_dpipe_table_resource_set(struct devlink *devlink, const char *table_name, u64 resource_id,
                                     u64 resource_units);
bool devlink_dpipe_table_counter_enabled(struct devlink *devlink, const char *table_name);
int devlink_dpipe_entry_ctx_prepare(struct devlink_dpipe_dump_ctx *dump_ctx);
int devlink_dpipe_entry_ctx_append(struct devlink_dpipe_dump_ctx *dump_ctx, struct devlink_dpipe_entry *entry);
int devlink_dpipe_entry_ctx_close(struct devlink_dpipe_dump_ctx *dump_ctx);
void devlink_dpipe_entry_clear(struct devlink_dpipe_entry *entry);
// For the matches_dump operation, which writes to the skb it is given; the action variant below
// serves actions_dump.
int devlink_dpipe_match_put(struct skbuff *skb, const struct devlink_dpipe_match *match);
int devlink_dpipe_action_put(struct skbuff *skb, const struct devlink_dpipe_action *action);

// ---- resources --------------------------------------------------------------------------------------------------

struct devlink_resource_size_params {
  // A valid size lies between the two bounds and is a multiple of the granularity: with 1024, 4096
  // and 1024 there are four choices, 1024, 2048, 3072 and 4096.
  u64 size_min;
  u64 size_max;
  u64 size_granularity;
  u8 unit;
};
inline constexpr u8 DEVLINK_RESOURCE_UNIT_ENTRY = 0;
// As a parent id, 0 means "no parent", so a resource that is to have children needs an id other
// than 0.
inline constexpr u64 DEVLINK_RESOURCE_ID_PARENT_TOP = 0;
// A function type, not a pointer type, hence the explicit star where it is used as a parameter.
typedef u64 devlink_resource_occ_get_t(void *priv);

struct devlink_resource;
// Children name their parent by id, so register the parent first.
int devlink_resource_register(struct devlink *devlink, const char *name, u64 size, u64 id, u64 parent_id,
                              const struct devlink_resource_size_params *size_params);
void devlink_resources_unregister(struct devlink *devlink, struct devlink_resource *resource);
int devlink_resource_size_get(struct devlink *devlink, u64 id, u64 *size);
// The callback can be called with priv at any time until it is unregistered, so unregister it
// before freeing what priv points to.
void devlink_resource_occ_get_register(struct devlink *devlink, u64 id, devlink_resource_occ_get_t *occ_get,
                                       void *priv);
void devlink_resource_occ_get_unregister(struct devlink *devlink, u64 id);

// ---- reload -----------------------------------------------------------------------------------------------------

void devlink_reload_enable(struct devlink *devlink);
// Brackets the time in which a reload may run: a driver enables reload once it is fully set up and
// disables it before it starts to tear down.
void devlink_reload_disable(struct devlink *devlink);
bool devlink_is_reload_failed(const struct devlink *devlink);
// Records reloads that this host did not start, for example when another host sharing the device
// did; actions_performed is a mask with one bit per devlink_reload_action.
void devlink_remote_reload_actions_performed(struct devlink *devlink, u8 limit, u32 actions_performed);

// ---- information and flashing --------------------------------------------------------------------------------------

int devlink_info_driver_name_put(struct devlink_info_req *req, const char *name);
int devlink_info_serial_number_put(struct devlink_info_req *req, const char *sn);
int devlink_info_board_serial_number_put(struct devlink_info_req *req, const char *bsn);
// Three kinds of version: fixed ones cannot be updated, running ones are in use now, and stored
// ones are in flash. After an update stored and running can differ until the new image is
// activated.
int devlink_info_version_fixed_put(struct devlink_info_req *req, const char *version_name, const char *version_value);
int devlink_info_version_stored_put(struct devlink_info_req *req, const char *version_name,
                                    const char *version_value);
int devlink_info_version_running_put(struct devlink_info_req *req, const char *version_name,
                                     const char *version_value);
void devlink_flash_update_begin_notify(struct devlink *devlink);
void devlink_flash_update_end_notify(struct devlink *devlink);
// done and total are progress figures in the same unit, for example 256 of 1024 for a quarter.
void devlink_flash_update_status_notify(struct devlink *devlink, const char *status_msg, const char *component,
                                        unsigned long done, unsigned long total);
void devlink_flash_update_timeout_notify(struct devlink *devlink, const char *status_msg, const char *component,
                                         unsigned long timeout);

// ---- the network core's and ethtool's calls -----------------------------------------------------------------------

struct netdev_phys_item_id;
// The physical port name of a network device with a devlink port: 0,
// -EINVAL (does not fit, or a flavour without a name) or -EOPNOTSUPP.
int devlink_compat_port_name_get(struct net_device *dev, char *name, size_t len);
// Its switch identity: 0 or -EOPNOTSUPP.
int devlink_compat_switch_id_get(struct net_device *dev, struct netdev_phys_item_id *ppid);
// Appends the running versions of the device's devlink instance to buf
// (size bytes, always terminated); writes nothing without one.
void devlink_compat_fw_version(struct net_device *dev, char *buf, size_t size);
// Hands a flash request for the named file to the device's devlink
// instance: 0, -EOPNOTSUPP without one, or the driver's result.
int devlink_compat_flash(struct net_device *dev, const char *file_name);
