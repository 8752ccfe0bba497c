// A register model of an lm90-family sensor as an I2C model target: the
// registers as read, the write addresses that land on them, and on the
// max6696 a second bank of the remote-channel registers behind
// configuration bit 0x08.
#pragma once
#include "../../i2c/tests/i2c_model.h"

struct lm90_model {
  u8 regs[256];   // as read
  u8 regs2[256];  // the second remote channel's bank
  bool banked;    // the chip has the second bank (max6696)
  unsigned int writes[256];  // by write address
};

// Makes `t` the sensor at `address`, with its identification, configuration
// and conversion rate; the other registers read 0.
void lm90_model_init(struct lm90_model *m, struct i2c_model_target *t, u16 address, u8 man_id, u8 chip_id,
                     u8 config, u8 rate);
// The target's register hooks (for models that watch the traffic).
u8 lm90_model_read(struct i2c_model_target *t, u8 reg);
void lm90_model_write(struct i2c_model_target *t, u8 reg, u8 value);
