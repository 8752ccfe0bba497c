// The core-dump mode of an address space (bits 0-1 of its state flags) and
// the system-wide mode for programs that changed privileges.
#pragma once

struct mm_struct;

#define SUID_DUMP_DISABLE 0  // not dumpable
#define SUID_DUMP_USER 1     // dumpable
#define SUID_DUMP_ROOT 2     // dumped readable by root only

// sysctl "suid_dumpable": the mode set when credentials lose privileges.
extern int suid_dumpable;

void mm_set_dumpable_mode(struct mm_struct *mm, int mode);
int mm_dumpable_mode(const struct mm_struct *mm);

#include "nolvo/atomic.h"
#include "nolvo/completion.h"
#include "nolvo/types.h"

struct file;
struct task_struct;
struct saved_regs;
struct signal_info;
struct sysctl_table;

// One memory area as the dump sees it.
struct dump_area {
  unsigned long start, end;
  unsigned long flags;       // VM_*
  unsigned long dump_bytes;  // bytes written from start
  unsigned long file_page;
  struct file *file;         // with a reference, or null
};

// What the format writer gets.
struct dump_params {
  const struct signal_info *signal_info;
  struct saved_regs *user_regs;
  struct file *file;
  unsigned long limit;
  unsigned long space_flags;
  s64 written;
  s64 pos;
  int area_count;
  unsigned long area_bytes;
  struct dump_area *areas;
};

// sysctl "core_pattern", "core_uses_pid", "core_pipe_limit".
#define CORENAME_MAX_SIZE 128
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
extern struct sysctl_table coredump_kern_sysctls[];
extern struct sysctl_table coredump_fs_sysctls[];

// A thread waiting in a core dump's state while the dumper writes.
struct core_thread {
  struct task_struct *task;  // cleared by the dumper to release the thread
  struct core_thread *next;
};

// The core dump of an address space under way (on the dumper's stack): the threads still to
// arrive, the list of those waiting (headed by the dumper) and the completion of their arrival.
struct core_state {
  atomic_t nr_threads;
  struct core_thread dumper;
  struct completion startup;
};

// An exiting thread of an address space being dumped: counts its arrival, joins the list when a
// signal killed it and sleeps until the dumper releases it.
void coredump_task_exit(struct task_struct *tsk, struct core_state *core_state);

// Dumps the current process for its fatal signal (the exit follows).
void do_coredump(const struct signal_info *info);
// The writers' helpers: 1 written, 0 failed.
int dump_emit(struct dump_params *cprm, const void *addr, int nr);
int dump_skip(struct dump_params *cprm, size_t nr);
int dump_align(struct dump_params *cprm, int align);
int dump_user_range(struct dump_params *cprm, unsigned long start, unsigned long len);
void dump_truncate(struct dump_params *cprm);
// The ELF format's writer.
int elf_core_dump(void *params);
