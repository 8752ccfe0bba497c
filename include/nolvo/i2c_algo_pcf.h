// The I2C algorithm for PCF8584-type controllers: a board driver's register
// hooks, the chip's detection, and messages driven through S1 commands.
#pragma once
#include "nolvo/i2c.h"

struct pcf_chip_ops {
  void *chip_context;
  // control 1: S1; control 0: the register S1 selects (S0 normally).
  void (*write_reg)(void *context, int control, int value);
  int (*read_reg)(void *context, int control);
  int (*own_address)(void *context);
  int (*clock_setting)(void *context);  // the chip keeps its low 5 bits
  void (*wait_pin)(void *context);
  void (*begin_transfer)(void *context);  // optional
  void (*end_transfer)(void *context);    // optional
  int arbitration_delay_ms;
};

// Trace level: above 1 errors and summaries, above 2 chip state and
// messages, above 8 bus conditions.
extern int i2c_debug;

int i2c_pcf_add_bus(struct i2c_adapter *adap);
