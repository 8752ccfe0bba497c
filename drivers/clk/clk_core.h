// The clock core's own records and the calls its other parts (lookups,
// managed calls, debugfs views) share.
#pragma once

#include "nolvo/clk-provider.h"
#include "nolvo/list.h"

struct module;
struct device;
struct dentry;

struct clk_parent_slot {
  const struct clk_hw *hw;
  struct clk_core *core;  // resolved parent, cached once found
  const char *fw_name;    // connection id of a lookup (owned)
  const char *name;       // global clock name (owned)
  int index;              // firmware index, -1: none
};

struct clk_core {
  const char *name;
  const struct clk_provider_ops *ops;
  struct clk_hw *hw;
  struct module *owner;
  struct device *dev;
  void *fw_node;
  struct clk_core *parent;
  struct clk_parent_slot *parents;
  u8 num_parents;
  u8 new_parent_index;
  unsigned long rate;
  unsigned long req_rate;
  unsigned long new_rate;
  struct clk_core *new_parent;
  struct clk_core *new_child;
  unsigned long flags;
  bool orphan;
  unsigned int enable_count;
  unsigned int prepare_count;
  unsigned int protect_count;
  unsigned long min_rate;
  unsigned long max_rate;
  unsigned long accuracy;
  int phase;
  struct clk_duty duty;
  struct list_head children;    // newest first
  struct list_head child_node;  // in the parent's children, the root list or the orphan list
  struct list_head clks;        // consumer handles
  unsigned int notifier_count;
  struct dentry *dentry;
  struct list_head debug_node;
  unsigned int ref;             // under the prepare lock
};

struct clk {
  struct clk_core *core;
  struct device *dev;
  const char *dev_id;  // borrowed
  const char *con_id;  // owned
  unsigned long min_rate;
  unsigned long max_rate;
  unsigned int exclusive_count;
  struct list_head clks_node;
};

// The tree and its locks, for the views.
extern struct list_head clk_root_list;
extern struct list_head clk_orphan_list;
void clk_prepare_lock(void);
void clk_prepare_unlock(void);

// Values the views show (callers hold the prepare lock).
unsigned long clk_core_get_rate_recalc(struct clk_core *core);
unsigned long clk_core_get_accuracy_recalc(struct clk_core *core);
int clk_core_get_phase(struct clk_core *core);
int clk_core_get_scaled_duty_cycle(struct clk_core *core, unsigned int scale);
void clk_core_get_boundaries(struct clk_core *core, unsigned long *min_rate, unsigned long *max_rate);
struct clk_core *clk_core_get_parent_by_index(struct clk_core *core, u8 index);

// The debug list and directories (clk-debugfs.cpp).
void clk_debug_register(struct clk_core *core);
void clk_debug_unregister(struct clk_core *core);

// The late sweep over clocks nobody uses; 0.
int clk_disable_unused(void);
