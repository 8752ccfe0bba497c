// BPF settings read outside the BPF subsystem.
#pragma once

// The setting "unprivileged_bpf_disabled": 0 allows unprivileged BPF
// programs; non-zero refuses them.  Initial value 2 (refused, and the
// administrator may lower it again); once set to 1 it stays 1.
extern int unprivileged_bpf_disabled;

struct extable_entry;

// Whether the address lies in the code of a compiled BPF program, and the
// exception-table entry of such code for a faulting instruction (or null).
bool bpf_jit_text_contains(unsigned long addr);
const struct extable_entry *bpf_jit_exception_lookup(unsigned long addr);
