// Device clocks switched on and off as drivers bind and unbind, for buses
// whose devices have no run-time power management.
#pragma once

#include "nolvo/notifier.h"

struct bus_type;

struct pm_clk_notifier_block {
  struct notifier_block nb;
  const char *const *con_ids;  // null-terminated list; empty (or none): one clock with a null id
};

// Registers the block's callback on the bus; a null bus or block is ignored.
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);
