// Block offload requests and driver callback records, as classifier
// blocks hand them to a device's setup-traffic-control operation.
#pragma once

#include "net/flow_dissector.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct net_namespace;
struct netlink_extended_ack;
struct Qdisc;

// The block-bind setup type of ndo_setup_tc.
inline constexpr int TC_SETUP_BLOCK = 5;

enum flow_block_command { FLOW_BLOCK_BIND = 0, FLOW_BLOCK_UNBIND = 1 };

typedef int flow_setup_cb_t(int type, void *type_data, void *cb_priv);

// Smallest form: a driver's callback on a block's list, its function, argument and release; the flow-offload records service brings the indirect bindings.
struct flow_block_cb {
  struct list_head list;
  flow_setup_cb_t *cb;
  void *cb_ident;
  void *cb_priv;
  void (*release)(void *cb_priv);
};

// Smallest form: what a bind or unbind asks of a driver; the flow-offload records service brings the indirect registry.
struct flow_block_offload {
  enum flow_block_command command;
  int binder_type;
  bool block_shared;
  bool unlocked_driver_cb;
  struct net_namespace *net;
  struct list_head *driver_block_list;  // the block's callback list
  struct list_head cb_list;             // callbacks the driver adds or removes
  struct netlink_extended_ack *extack;
};

// A callback record for a driver to add to request->cb_list; null when no
// memory is left.
struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
                                          void (*release)(void *cb_priv));
void flow_block_cb_free(struct flow_block_cb *block_cb);

// ---- rules ---------------------------------------------------------------------------------------------

// Action ids of a rule's entries.
enum flow_action_id : u32 {
  FLOW_ACTION_ACCEPT = 0,
  FLOW_ACTION_DROP = 1,
  FLOW_ACTION_TRAP = 2,
  FLOW_ACTION_GOTO = 3,
  FLOW_ACTION_REDIRECT = 4,
  FLOW_ACTION_MIRRED = 5,
  FLOW_ACTION_PRIORITY = 18,
  FLOW_ACTION_WAKE = 19,
  FLOW_ACTION_QUEUE = 20,
  FLOW_ACTION_SAMPLE = 21,
};
// Hardware-statistics kinds an entry allows (bits); all three: any will do.
inline constexpr u32 FLOW_ACTION_HW_STATS_IMMEDIATE = 1, FLOW_ACTION_HW_STATS_DELAYED = 2,
                     FLOW_ACTION_HW_STATS_DISABLED = 4, FLOW_ACTION_HW_STATS_DONT_CARE = 7;

struct flow_action_entry {
  enum flow_action_id id;
  u32 hw_stats;
  void (*destructor)(void *priv);
  void *destructor_priv;
  union {
    struct {  // FLOW_ACTION_QUEUE
      u32 ctx;
      u32 index;
      u8 vf;
    } queue;
  };
  void *cookie;
};

struct flow_action {
  unsigned int num_entries;
  struct flow_action_entry entries[];
};

// What a rule matches: keys and masks at the dissector's offsets.
struct flow_match {
  struct flow_dissector_desc *dissector;
  void *mask;
  void *key;
};

struct flow_rule {
  struct flow_match match;
  struct flow_action action;
};

// A zeroed rule with room for num_actions entries (each allowing any
// statistics kind), or null.
struct flow_rule *flow_rule_alloc(unsigned int num_actions);
