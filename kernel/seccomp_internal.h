// The records of attached filters and of notices waiting for their
// supervisor, and the pieces of the filter code its tests reach.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/completion.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/refcount.h"
#include "nolvo/seccomp.h"
#include "nolvo/semaphore.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct file;

enum : int { NOTICE_NEW = 0, NOTICE_SENT = 1, NOTICE_REPLIED = 2 };

struct seccomp_listener {
  struct semaphore request;  // notices not yet received
  u64 next_id;
  struct list_head notices;  // pending_notice, oldest first
};

// One attached filter, shared by every task that inherited it.
struct sfilter {
  refcount_t refs;           // tasks, newer filters pointing here, notification files
  atomic_t task_users;       // tasks using it directly or through a newer filter
  u8 log_flag;
  struct sfilter *older;
  struct bpf_prog *program;
  struct seccomp_listener *listener;
  struct mutex notify_lock;  // guards listener and its lists
  struct wait_queue_head wqh;
};

// A call handed to the supervisor; lives on the calling task's stack.
struct pending_notice {
  struct task_struct *task;
  u64 id;
  const struct syscall_record *data;
  int state;
  int error;
  long value;
  u32 reply_flags;
  struct completion ready;
  struct list_head link;
  struct list_head fd_requests;
};

// A file the supervisor installs into the waiting task; on its stack.
struct fd_request {
  struct file *file;
  int fd;
  unsigned int fd_flags;
  int result;
  struct completion done;
  struct list_head link;
};

struct seccomp_action_name {
  u32 value;
  u32 bit;
  const char *name;
};
extern const struct seccomp_action_name seccomp_actions[8];
extern u32 seccomp_actions_logged;

// The most restrictive result of the chain, newest first (ties keep the
// newer filter); *match is the filter that gave it.
u32 seccomp_run_filters(const struct sfilter *chain, const struct syscall_record *rec, const struct sfilter **match);
int seccomp_filter_syscall(const struct syscall_record *rec, struct saved_regs *regs, bool recheck);
// The checker handed to the translation: loads only aligned words of the record.
int seccomp_check_program(struct classic_insn *filter, unsigned int len);
// The text of a logged-actions mask, and a text parsed into one.
int seccomp_logged_names(u32 mask, char *out, size_t size);
int seccomp_logged_parse(const char *text, u32 *mask);
