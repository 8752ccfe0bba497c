// BPF settings read outside the BPF subsystem.
#pragma once

// The setting "unprivileged_bpf_disabled": 0 allows unprivileged BPF
// programs; non-zero refuses them.  Initial value 2 (refused, and the
// administrator may lower it again); once set to 1 it stays 1.
extern int unprivileged_bpf_disabled;
