// The I2C algorithm for PCA9564 and PCA9665 parallel-bus controllers: a
// board driver's register hooks, the bus clock, and messages stepped by the
// chip's status codes.
#pragma once
#include "nolvo/i2c.h"

// Registers passed to the hooks.
constexpr int I2C_PCA_STA = 0;   // status (read); time-out (PCA9564) or indirect pointer (PCA9665) (write)
constexpr int I2C_PCA_DAT = 1;
constexpr int I2C_PCA_ADR = 2;   // own address (PCA9564); indirect data (PCA9665)
constexpr int I2C_PCA_CON = 3;
// PCA9665 indirect registers.
constexpr int I2C_PCA_IADR = 1;
constexpr int I2C_PCA_ISCLL = 2;
constexpr int I2C_PCA_ISCLH = 3;
constexpr int I2C_PCA_ITO = 4;
constexpr int I2C_PCA_IPRESET = 5;
constexpr int I2C_PCA_IMODE = 6;
// Control bits.
constexpr int I2C_PCA_CON_AA = 0x80;
constexpr int I2C_PCA_CON_ENSIO = 0x40;
constexpr int I2C_PCA_CON_STA = 0x20;
constexpr int I2C_PCA_CON_STO = 0x10;
constexpr int I2C_PCA_CON_SI = 0x08;
constexpr int I2C_PCA_CON_CR = 0x07;

constexpr int I2C_PCA_CHIP_9564 = 0;
constexpr int I2C_PCA_CHIP_9665 = 1;

struct pca_chip_ops {
  void *chip_context;
  void (*reg_write)(void *context, int reg, int value);
  int (*reg_read)(void *context, int reg);
  int (*wait_done)(void *context);  // nonzero when the operation ended, 0 on time-out
  void (*chip_reset)(void *context);  // PCA9564 only
  int requested_clock;                // Hz (PCA9564: a nominal value, or an index 0..7)
  // Set by the algorithm.
  int chip_kind;
  int speed_mode, scl_low_count, scl_high_count;  // PCA9665
  int clock_code;                                 // PCA9564
};

// "i2c_algo_pca.i2c_debug": above 0 transfer summaries, above 1 messages
// and protocol traces, above 2 every status code.
extern int i2c_pca_debug;

int i2c_pca_add_bus(struct i2c_adapter *adap);
int i2c_pca_add_numbered_bus(struct i2c_adapter *adap);
