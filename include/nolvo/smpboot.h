// Per-CPU threads: a descriptor with callbacks from which the framework
// makes one thread per CPU, parks and unparks it, and runs its body
// whenever its check says so.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"

struct task_struct;

struct percpu_thread_desc {
  struct task_struct **task_slot;  // the thread of each CPU (one here)
  struct list_head link;           // in percpu_thread_descs
  int (*should_run)(unsigned int cpu);  // non-zero: run the body
  void (*body)(unsigned int cpu);
  void (*on_create)(unsigned int cpu);
  void (*on_setup)(unsigned int cpu);
  void (*on_cleanup)(unsigned int cpu, bool online);
  void (*on_park)(unsigned int cpu);
  void (*on_unpark)(unsigned int cpu);
  bool self_parking;               // the framework neither parks nor unparks it
  const char *name_format;         // given the CPU number
};

// 0, or the error of making the thread (then no thread remains).
int smpboot_register_percpu_thread(struct percpu_thread_desc *desc);
void smpboot_unregister_percpu_thread(struct percpu_thread_desc *desc);

// The CPU hot-plug steps over every registered descriptor.
int percpu_threads_create_for_cpu(unsigned int cpu);
int percpu_threads_unpark_for_cpu(unsigned int cpu);
int percpu_threads_park_for_cpu(unsigned int cpu);
