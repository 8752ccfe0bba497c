// Clock lookups: the global table that binds (device id, connection id)
// pairs to registered clocks, answering clk_get and the core's parents
// given by connection id.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct clk;
struct clk_hw;
struct device;

struct clkdev_lookup {
  struct list_head node;
  const char *dev_id;  // null: any device
  const char *con_id;  // null: any connection id
  struct clk *clk;
  struct clk_hw *hw;
  char dev_id_buf[20];  // cut to 19 characters
  char con_id_buf[16];  // cut to 15 characters
};

struct clkdev_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...) __printf(3, 4);
struct clkdev_lookup *clkdev_hw_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
    __printf(3, 4);
struct clkdev_lookup *clkdev_create(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
    __printf(3, 4);
struct clkdev_lookup *clkdev_hw_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
    __printf(3, 4);
void clkdev_add(struct clkdev_lookup *cl);
void clkdev_add_array(struct clkdev_lookup *cl, size_t num);
void clkdev_drop(struct clkdev_lookup *cl);
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev);

// The best-matching lookup's clock, or -ENOENT (for the clock core).
struct clk_hw *clk_find_hw(const char *dev_id, const char *con_id);
