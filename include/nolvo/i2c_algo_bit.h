// The bit-banging I2C algorithm: a full I2C master from a controller's
// four line operations and its timing.
#pragma once
#include "nolvo/i2c.h"

struct bit_line_ops {
  void *line_context;
  void (*drive_sda)(void *context, int level);
  void (*drive_scl)(void *context, int level);
  int (*sense_sda)(void *context);
  int (*sense_scl)(void *context);  // null: clock stretching cannot be seen
  int (*before_transfer)(struct i2c_adapter *adap);
  void (*after_transfer)(struct i2c_adapter *adap);
  int half_period_us;
  int stretch_timeout;  // jiffies
  bool atomic_capable;
};

extern const struct i2c_transfer_ops i2c_bit_algo;
// The bus test at registration: 0 none, 1 report only, 2 or more refuse an adapter that fails it.
extern int bit_test;

int i2c_bit_add_bus(struct i2c_adapter *adap);
int i2c_bit_add_numbered_bus(struct i2c_adapter *adap);
