// The i8042 keyboard controller's entry points for other drivers: raw
// controller commands, the lock that brackets command sequences, and a
// filter that may swallow received bytes.
#pragma once

#include "nolvo/types.h"

struct serio;

// Command words: the low byte goes to the command port, bits 12-15 count
// the parameter bytes written and bits 8-11 the result bytes read.
enum : unsigned int {
  I8042_CMD_CTL_RCTR = 0x0120,
  I8042_CMD_CTL_WCTR = 0x1060,
  I8042_CMD_CTL_TEST = 0x01aa,
  I8042_CMD_AUX_DISABLE = 0x00a7,
  I8042_CMD_AUX_ENABLE = 0x00a8,
  I8042_CMD_AUX_TEST = 0x01a9,
  I8042_CMD_AUX_SEND = 0x10d4,
  I8042_CMD_AUX_LOOP = 0x11d3,
  I8042_CMD_MUX_PFX = 0x0090,
  I8042_CMD_MUX_SEND = 0x1090,
  I8042_CMD_OUTPUT_PORT = 0x10d1,
  I8042_CMD_NULL = 0x00ff,
  I8042_CMD_DRITEK = 0x1059,
};

typedef bool (*i8042_filter_fn)(unsigned char data, unsigned char status, struct serio *serio);

// 0, or -1 (controller absent, loopback refused, no AUX data, time-out).
int i8042_command(unsigned char *param, unsigned int command);
void i8042_lock_chip(void);
void i8042_unlock_chip(void);
// 0, or -EBUSY when a filter is installed already.
int i8042_install_filter(i8042_filter_fn filter);
// 0, or -EINVAL when `filter` is not the installed one.
int i8042_remove_filter(i8042_filter_fn filter);
