// The fixed system files in the root of /proc: their show functions (one
// record each, or one record per position for the tables), exposed for
// tests and for whoever prints the same text elsewhere.
#pragma once

#include "nolvo/types.h"

struct seq_file;
struct proc_entry_ops;

int proc_cmdline_show(struct seq_file *m, void *v);
// v: a console record.
int proc_consoles_show(struct seq_file *m, void *v);
// v: points to the position, 0 to 1023 (character majors, then block majors from 512).
int proc_devices_show(struct seq_file *m, void *v);
int proc_loadavg_show(struct seq_file *m, void *v);
int proc_meminfo_show(struct seq_file *m, void *v);
int proc_stat_show(struct seq_file *m, void *v);
int proc_uptime_show(struct seq_file *m, void *v);
int proc_version_show(struct seq_file *m, void *v);
int proc_softirqs_show(struct seq_file *m, void *v);
int proc_vmallocinfo_show(struct seq_file *m, void *v);
extern const struct proc_entry_ops proc_stat_entry_ops;

// The console flag letters of "consoles", in print order.
struct proc_console_flag {
  short flag;
  char letter;
};
extern const struct proc_console_flag proc_console_flag_letters[6];

// The processor's time counters in nanoseconds, in the order of the "cpu"
// line: user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice.
enum { PROC_CPU_TIMES = 10 };
void proc_cpu_times(u64 times[PROC_CPU_TIMES]);
// The processor's idle time in nanoseconds.
u64 proc_cpu_idle_time(void);
