// A model adapter for the I2C suites: targets at addresses with a register
// file and a register pointer, which answer messages, NAK when absent, and
// answer "again" as scripted; it keeps a copy of the last transfer.
#pragma once
#include "nolvo/i2c.h"

constexpr int I2C_MODEL_TARGETS = 4;
constexpr int I2C_MODEL_LOG = 4;

struct i2c_model_target {
  u16 address;        // 0: slot unused
  u8 regs[256];
  u8 pointer;         // set by the first byte of a write
  bool append_pec;    // a read's last byte is the PEC over the transfer so far
  bool corrupt_pec;   // and is wrong
  unsigned int quick_seen, reads_seen;
  // A target with registers of its own (read and write views apart):
  // reads and writes of the register file go through these when set.
  u8 (*read_reg)(struct i2c_model_target *t, u8 reg);
  void (*write_reg)(struct i2c_model_target *t, u8 reg, u8 value);
  void *priv;
};

struct i2c_model_message {
  u16 address, flags, length;
  u8 data[40];
};

struct i2c_model {
  struct i2c_adapter adap;
  struct i2c_transfer_ops ops;
  u32 caps;
  struct i2c_model_target targets[I2C_MODEL_TARGETS];
  int again_left;          // answers of -11 before the next success (-1: always)
  unsigned int transfers;  // calls of the transfer slot
  unsigned int native_calls;
  u32 native_refused;      // bit per kind the native routine answers -95
  int last_count;
  struct i2c_model_message log[I2C_MODEL_LOG];  // the last transfer's messages
};

// Sets the model up (with or without a native SMBus routine) and registers it with `number` (-1: dynamic).
int i2c_model_add(struct i2c_model *m, const char *name, int number, bool native, struct device *parent = nullptr);
struct i2c_model_target *i2c_model_target_at(struct i2c_model *m, u16 address);
