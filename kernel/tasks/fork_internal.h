// Shared between the creation, release and smallest-form files of the task code.
#pragma once

#include "nolvo/sched/task.h"
#include "nolvo/slab.h"

extern struct kmem_cache *task_struct_cachep;
extern struct kmem_cache *thread_stack_cachep;
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;
extern struct kmem_cache *files_cachep;
extern struct kmem_cache *fs_cachep;
extern long kernel_stack_bytes;

// Drops a handler-table reference; the last frees the table.
void sighand_put(struct sighand *sighand);
