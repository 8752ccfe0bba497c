// BPF settings read outside the BPF subsystem.
#pragma once

#include "nolvo/types.h"

// The setting "unprivileged_bpf_disabled": 0 allows unprivileged BPF
// programs; non-zero refuses them.  Initial value 2 (refused, and the
// administrator may lower it again); once set to 1 it stays 1.
extern int unprivileged_bpf_disabled;

struct sysctl_table;
// The "kernel" settings "unprivileged_bpf_disabled" and "bpf_stats_enabled".
int bpf_unpriv_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int bpf_stats_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// Run-time statistics of programs: on while above 0.
extern struct static_key bpf_stats_enabled_key;

struct extable_entry;

// Whether the address lies in the code of a compiled BPF program, and the
// exception-table entry of such code for a faulting instruction (or null).
bool bpf_jit_text_contains(unsigned long addr);
const struct extable_entry *bpf_jit_exception_lookup(unsigned long addr);
