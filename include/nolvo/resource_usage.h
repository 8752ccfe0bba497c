// Resource limits and usage reports.
#pragma once

#include "nolvo/compiler.h"

struct task_struct;
struct rlimit;
struct rusage32;

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)  // the wait calls: the process and its reaped children
#define RUSAGE_THREAD 1

// Reads (old) and changes (next) one limit of the task's process: 0 or an error.
int limits_change(struct task_struct *task, unsigned int resource, const struct rlimit *next, struct rlimit *old);
// The 72-byte usage record of the task for `who`.
void resource_usage_get(struct task_struct *task, int who, struct rusage32 *r);
