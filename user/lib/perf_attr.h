// The event-open call's attribute record as user space passes it (120
// bytes), for the performance-event tests.
#pragma once

struct attr_rec {
  unsigned type, size;
  unsigned long long config, sample_interval, sample_kinds, read_layout, flags;
  unsigned wakeup, bp_kind;
  unsigned long long config1, config2, branch_filter, user_regs;
  unsigned user_stack;
  int clock_id;
  unsigned long long intr_regs;
  unsigned aux_wakeup;
  unsigned short max_stack, reserved1;
  unsigned aux_sample, reserved2;
};
static_assert(sizeof(attr_rec) == 120);
