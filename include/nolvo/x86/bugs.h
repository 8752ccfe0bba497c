// Processor flaws and their mitigations: the modes and switches the
// mitigation selection sets and other parts of the kernel read.
#pragma once

// L1 terminal fault mitigation modes.
enum l1tf_mitigation {
  L1TF_MITIGATION_OFF = 0,
  L1TF_MITIGATION_FLUSH_NOWARN = 1,
  L1TF_MITIGATION_FLUSH = 2,
  L1TF_MITIGATION_FLUSH_NOSMT = 3,
  L1TF_MITIGATION_FULL = 4,
  L1TF_MITIGATION_FULL_FORCE = 5,
};
extern int l1tf_mode;

// Barriers against branch-target injection on an address-space switch:
// always, or for tasks that asked for it (0 or 1 each).
extern int ibpb_always_on_switch;
extern int ibpb_conditional_on_switch;
