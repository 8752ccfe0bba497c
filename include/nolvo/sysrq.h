// Magic SysRq: the key operations and the services other code calls.
#pragma once

#include "nolvo/types.h"

// One action: its handler, the help-line text, the text logged before it
// runs and the enable-mask bits that allow it from the keyboard.
struct sysrq_key_op {
  void (*handler)(u8 key);
  const char *help_text;
  const char *action_text;
  int enable_bits;
};

// Runs the key when SysRq is on, with the mask check.
void handle_sysrq(u8 key);
// Runs the key; check_mask false skips the enable mask.
void __handle_sysrq(u8 key, bool check_mask);
// 1 when always enabled, else the enable mask.
int sysrq_mask(void);
// Stores the mask; the keyboard filter follows SysRq turning on or off.
int sysrq_toggle_support(int enable_mask);
// Fill or empty a key's slot: 0, or -1 when the slot is taken (register) or
// holds another operation (unregister).
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
