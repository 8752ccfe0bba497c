// The architecture part of a task record, smallest form: the fields the entry and fault code use.
#pragma once

#include <nolvo/types.h>

struct io_permission_map;
struct perf_event;

struct x86_thread_state {
  u64 tls_descriptors[3];
  unsigned long entry_stack_top;       // kernel stack top as the entry code uses it
  unsigned long switch_stack_pointer;
  unsigned long fast_entry_cs;
  struct perf_event *tracer_breakpoints[4];
  unsigned long debug_status;          // the task's virtual DR6
  unsigned long tracer_debug_control;
  unsigned long fault_address;         // last fault: CR2 copy
  unsigned long trap_number;           // last trap number
  unsigned long fault_error_code;      // last error code
  struct io_permission_map *io_permissions;
  unsigned int io_privilege_emulated;  // 3: CLI/STI are emulated
  unsigned int cli_sti_warned;         // bit 0: the CLI/STI warning was printed
};
