// Sysctl entries and the value handlers that turn their text into values
// and back.  The sysctl tree finds an entry and calls its handler with a
// kernel buffer: for a write it holds the user's text, for a read the
// handler fills it.  *lenp is the bytes available or written on entry and
// the bytes produced or consumed on return; *ppos is the file position.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct sysctl_table;
typedef int sysctl_handler_fn(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

// The poll record of an entry: pollers wait for the event count to move.
struct sysctl_poll {
  atomic_t event;
  struct wait_queue_head wait;
};
#define SYSCTL_POLL_INIT(name) {ATOMIC_INIT(0), WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}

// One entry; a table is an array of entries ended by one with a null name.
struct sysctl_table {
  const char *name;
  void *data;
  int maxlen;                    // bytes
  unsigned short mode;
  struct sysctl_table *child;    // a directory's entries
  sysctl_handler_fn *handler;
  struct sysctl_poll *poll;
  void *extra1, *extra2;         // minimum and maximum
};

// -1: writes at a non-zero position start at 0; 0: the same with a warning;
// 1: strings continue where the last write stopped, numbers are ignored.
extern int sysctl_writes_strict;
#define SYSCTL_WRITES_LEGACY -1
#define SYSCTL_WRITES_WARN 0
#define SYSCTL_WRITES_STRICT 1

// Shared bounds for the extra pointers.
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[2])

int proc_dostring(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_dointvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// The same for vectors of unsigned longs; negative values are refused.
int proc_doulongvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);

// Bumps the entry's event count and wakes the tasks polling its file.
void sysctl_poll_notify(struct sysctl_poll *poll);
