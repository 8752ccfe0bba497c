// Block offload requests and driver callback records, as classifier
// blocks hand them to a device's setup-traffic-control operation.
#pragma once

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
