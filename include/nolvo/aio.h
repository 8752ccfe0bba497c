// Native asynchronous I/O: what the rest of the kernel calls.
#pragma once

#include "nolvo/types.h"

struct kiocb;
struct mm_struct;
struct sysctl_table;

// Lets the driver behind an asynchronous read or write register the
// procedure that cancels it; the request becomes cancellable by the
// cancellation call and by the context's destruction.
void kiocb_set_cancel_fn(struct kiocb *iocb, int (*cancel)(struct kiocb *iocb));
// Kills every context of a departing address space and waits for their requests.
void aio_contexts_exit(struct mm_struct *mm);
// "aio-nr" and "aio-max-nr" of the filesystem sysctl tree.
extern struct sysctl_table aio_sysctls[];
