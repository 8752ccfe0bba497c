// Secure computing: strict mode and filter mode.  A filter is a checked
// classic BPF program translated to the extended form; the filters a task
// attached form a chain from the newest to the oldest, shared with the
// children that inherited it.  Every call of a task in filter mode runs the
// whole chain over a 64-byte record of the call, and the most restrictive
// result decides: allow, log, fail with an error, SIGSYS, kill, a stop for
// the tracer, or a notice to a supervisor that holds the "seccomp notify"
// file of the filter and answers for the waiting task.
#include "nolvo/seccomp.h"
#include "seccomp_internal.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/coredump.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/random.h"
#include "nolvo/refcount.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/semaphore.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

namespace {

// Chains longer than this many instructions (each filter counting 4 more)
// are refused.
constexpr unsigned int MAX_INSNS_PER_PATH = 32768;
// The tracer's "stop at seccomp" option as kept in traced_flags.
constexpr unsigned int PT_TRACE_SECCOMP = 0x400;
// The stop code that goes into the second byte of the status reported to the tracer:
// seccomp_filter_syscall shifts it left by 8 and ORs in SIGTRAP, with the filter's data as the
// event message.
constexpr int PTRACE_EVENT_SECCOMP_STOP = 7;

// Packs poll bits into the key argument of __wake_up, so that a poller's wake function can compare
// the key with the events it waits for.
void *poll_key(unsigned int bits) { return (void *)(unsigned long)bits; }

// ---- filter lifetime ----------------------------------------------------------------------------------

void filter_free(struct sfilter *f) {
  bpf_prog_destroy(f->program);
  kfree(f);
}

// Drops one reference; a filter whose last reference goes frees itself and
// passes its reference on the older filter down the chain.
void filter_put(struct sfilter *f) {
  while (f && refcount_dec_and_test(&f->refs)) {
    // The older pointer is read before the filter is freed. Walking in a loop instead of recursing
    // keeps stack use constant however long the chain is.
    struct sfilter *older = f->older;
    filter_free(f);
    f = older;
  }
}

// A task stops using the chain: every filter whose last task went tells
// the pollers of its notification file.
void filter_orphan(struct sfilter *f) {
  for (; f; f = f->older) {
    int left = atomic_dec_return(&f->task_users);
    WARN_ON(left < 0);
    // A fork raises the count of the newest filter alone, so a filter still in use stands for one
    // user of everything older and the walk can end here. Example: two tasks share B, which sits
    // on A, with counts B=2 and A=1. The first exit leaves B=1 and stops; the second brings B to 0
    // and then A to 0, and wakes the pollers of both.
    if (left > 0) break;
    __wake_up(&f->wqh, TASK_NORMAL, 0, poll_key(POLLHUP));
  }
}

void filter_release(struct sfilter *f) {
  if (!f) return;
  // Orphaning comes first because it walks the chain and touches each wait queue, while filter_put
  // may free those same filters. A notification file can keep a filter alive after this, but
  // without users it has only POLLHUP left to report.
  filter_orphan(f);
  filter_put(f);
}

// Adds one more task to a chain through its newest filter. Older filters need no change, as each
// is held by the reference of the filter above it. The caller must already hold the chain in use,
// which the warning checks.
void filter_share(struct sfilter *f) {
  if (!f) return;
  WARN_ON(atomic_read(&f->task_users) <= 0);
  refcount_inc(&f->refs);
  atomic_inc(&f->task_users);
}

// ---- the record ---------------------------------------------------------------------------------------

void record_fill(struct syscall_record *rec, const struct saved_regs *regs) {
  // The call number is taken from orig_ax because ax is the register that receives the result. The
  // arguments are unsigned, so widening them into the record's slots leaves the upper halves zero.
  rec->nr = (s32)regs->orig_ax;
  rec->arch = AUDIT_ARCH_I386;
  rec->instruction_pointer = regs->ip;
  const unsigned long args[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
  for (int i = 0; i < 6; i++) rec->args[i] = args[i];
}

void set_return(struct saved_regs *regs, long value) { regs->ax = (unsigned long)value; }

// ---- the task side of notices --------------------------------------------------------------------------

// Serves the supervisor's descriptor requests queued on the notice.
void serve_fd_requests(struct pending_notice *n, int result_override) {
  while (!list_empty(&n->fd_requests)) {
    struct fd_request *req = list_first_entry(&n->fd_requests, struct fd_request, link);
    // The link is reinitialised, not just unlinked: notif_addfd takes an empty link as the sign
    // that its request was served. The result has to be stored before complete() wakes the
    // supervisor.
    list_del_init(&req->link);
    req->result = result_override ? result_override : fd_receive_install(req->fd, req->file, nullptr, req->fd_flags);
    complete(&req->done);
  }
}

// Hands the call to the supervisor and waits for its answer: 0 runs the
// call, -1 skips it with the answer as its result.
int notify_supervisor(struct sfilter *match, const struct syscall_record *rec, struct saved_regs *regs) {
  mutex_lock(&match->notify_lock);
  // The listener is looked up under the lock because closing the notification file frees it while
  // the filter stays in force. Calls that match from then on fail with ENOSYS instead of waiting
  // for nobody.
  struct seccomp_listener *l = match->listener;
  if (!l) {
    mutex_unlock(&match->notify_lock);
    set_return(regs, -ENOSYS);
    return -1;
  }
  // The notice lives on this stack, so the function may not return while the listener's list still
  // leads to it. The record it points to belongs to the caller and stays valid for the whole wait.
  struct pending_notice n = {};
  n.task = current_task;
  n.id = l->next_id++;
  n.data = rec;
  n.state = NOTICE_NEW;
  init_completion(&n.ready);
  INIT_LIST_HEAD(&n.fd_requests);
  list_add_tail(&n.link, &l->notices);
  // One count for each new notice; notif_receive takes one before it searches the list. The notice
  // is queued first, so a receiver woken here can find it.
  up(&l->request);
  __wake_up(&match->wqh, TASK_NORMAL, 0, poll_key(POLLIN | POLLRDNORM));

  long err = 0;
  for (;;) {
    // The lock is dropped for the wait, since the supervisor needs it to receive, answer or queue
    // a file. The completion fires for file requests as well as for the answer, so each wakeup
    // serves the queue and then goes round again unless the state is NOTICE_REPLIED.
    mutex_unlock(&match->notify_lock);
    int w = wait_for_completion_interruptible(&n.ready);
    mutex_lock(&match->notify_lock);
    if (w) {
      // A signal ended the wait. ERESTARTSYS leaves it to signal handling whether the call is
      // restarted, in which case it runs through the filters again and gets a new notice with a
      // new id.
      err = -ERESTARTSYS;
      break;
    }
    serve_fd_requests(&n, 0);
    if (n.state == NOTICE_REPLIED) {
      err = n.error;
      break;
    }
  }
  // Requests still queued here will find no task to install into. They are failed with ESRCH so
  // that their supervisors wake up and drop their pointers to this notice.
  serve_fd_requests(&n, -ESRCH);
  // If the listener is gone, its list head was freed with it, and unlinking would write into freed
  // memory. With the listener in place the notice must come off the list before this stack frame
  // ends.
  if (match->listener) list_del(&n.link);
  mutex_unlock(&match->notify_lock);

  if (n.state == NOTICE_REPLIED && (n.reply_flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE)) return 0;
  // A nonzero error wins over the value: an answer with error -13 and value 5 gives the caller
  // -13, and one with error 0 and value 5 gives it 5.
  set_return(regs, err ? err : n.value);
  return -1;
}

// Ends the thread or the whole process with SIGSYS. When a thread kill hits one of several
// threads, that thread exits at once without a dump, as the others live on. For the last thread,
// or for a process kill, the dump is written first.
[[noreturn]] void kill_for_call(u32 action, u32 data, const struct syscall_record *rec, struct saved_regs *regs) {
  struct task_struct *cur = current_task;
  bool other_threads = atomic_read(&cur->signal_group_ref->live_threads) > 1;
  if (action == SECCOMP_RET_KILL_THREAD && other_threads) do_exit(SIGSYS);
  // The dump shows the call number where the result would be.
  regs->ax = regs->orig_ax;
  struct signal_info info = {};
  info.signo = SIGSYS;
  info.code = SYS_SECCOMP;
  info.error = (s32)data;
  info.sys.call_addr = (u32)rec->instruction_pointer;
  info.sys.syscall = rec->nr;
  info.sys.arch = rec->arch;
  cur->flags |= PF_SIGNALED;
  do_coredump(&info);
  if (action == SECCOMP_RET_KILL_THREAD) do_exit(SIGSYS);
  group_exit(SIGSYS);
}

}  // namespace

// ---- running the chain --------------------------------------------------------------------------------

u32 seccomp_run_filters(const struct sfilter *chain, const struct syscall_record *rec,
                        const struct sfilter **match) {
  // Starting from allow means a filter that also allows never becomes the match, so *match stays
  // null when the whole chain allows. Any stricter result sets it, which notify_supervisor relies
  // on to find the listener.
  u32 ret = SECCOMP_RET_ALLOW;
  *match = nullptr;
  if (WARN_ON(!chain)) return SECCOMP_RET_KILL_PROCESS;
  for (const struct sfilter *f = chain; f; f = f->older) {
    // Every filter runs even after a strict result, because an older one may be stricter still.
    // The comparison looks at the action bits alone, so the data of two equal actions plays no
    // part and the newer filter's data is kept.
    u32 cur = bpf_prog_run(f->program, rec);
    // Smaller actions, as signed numbers, are the stricter; ties keep the newer filter.
    if ((s32)(cur & SECCOMP_RET_ACTION_FULL) < (s32)(ret & SECCOMP_RET_ACTION_FULL)) {
      ret = cur;
      *match = f;
    }
  }
  return ret;
}

// Turns the verdict of the chain into an effect on the registers. 0 lets the call run; -1 skips
// it, with the result already in ax where there is one to give. The recheck flag marks the second
// pass after a tracer stop.
int seccomp_filter_syscall(const struct syscall_record *rec_in, struct saved_regs *regs, bool recheck) {
  struct task_struct *cur = current_task;
  struct syscall_record local;
  const struct syscall_record *rec = rec_in;
  if (!rec) {
    record_fill(&local, regs);
    rec = &local;
  }
  const struct sfilter *match = nullptr;
  u32 ret = seccomp_run_filters(cur->seccomp.filter, rec, &match);
  u32 data = ret & SECCOMP_RET_DATA;
  u32 action = ret & SECCOMP_RET_ACTION_FULL;
  switch (action) {
  case SECCOMP_RET_ERRNO:
    // The data is capped at MAX_ERRNO so that the result stays in the range callers read as an
    // error. Data 13 gives -13, while 0xffff gives -4095 rather than a value that would look like
    // a success.
    set_return(regs, -(long)min(data, (u32)MAX_ERRNO));
    return -1;
  case SECCOMP_RET_TRAP: {
    // Puts the call number back into ax, so the SIGSYS handler sees the registers as they were
    // when the call was made. The filter's data reaches the handler in the signal's error field.
    regs->ax = regs->orig_ax;
    struct signal_info info = {};
    info.signo = SIGSYS;
    info.code = SYS_SECCOMP;
    info.error = (s32)data;
    info.sys.call_addr = (u32)rec->instruction_pointer;
    info.sys.syscall = rec->nr;
    info.sys.arch = rec->arch;
    force_sig_info_current(&info);
    return -1;
  }
  case SECCOMP_RET_USER_NOTIF:
    return notify_supervisor(const_cast<struct sfilter *>(match), rec, regs);
  case SECCOMP_RET_TRACE: {
    // On the second pass a trace result counts as allow. The tracer has had its say, and stopping
    // again would loop without end as long as the filter keeps asking for a trace.
    if (recheck) return 0;
    // With no tracer, or one that did not ask for seccomp stops, nobody can decide about the call,
    // so it fails with ENOSYS instead of running unexamined.
    if (!(cur->traced_flags & PT_TRACED) || !(cur->traced_flags & PT_TRACE_SECCOMP)) {
      set_return(regs, -ENOSYS);
      return -1;
    }
    tracer_event_report((PTRACE_EVENT_SECCOMP_STOP << 8) | SIGTRAP, data);
    // A task killed during the stop must not run the call the tracer was still judging.
    if (task_fatal_signal_pending(cur)) return -1;
    // The tracer may have changed or cancelled the call.
    if ((long)regs->orig_ax < 0) return -1;
    // Passing a null record makes the second pass read the registers afresh. The old record
    // describes the call before the stop, so reusing it would check one call and run another.
    return seccomp_filter_syscall(nullptr, regs, true) == 0 ? 0 : -1;
  }
  case SECCOMP_RET_LOG:
  case SECCOMP_RET_ALLOW:
    return 0;
  default:
    // Every action value not handled above, known or not, ends up as a process kill, so an
    // unfamiliar result never lets a call through. The function does not return, hence no return
    // value here.
    kill_for_call(action == SECCOMP_RET_KILL_THREAD ? action : SECCOMP_RET_KILL_PROCESS, data, rec, regs);
  }
}

// The entry for a call made by a task with the thread flag set. 0 runs the call and -1 skips it. A
// flagged task whose mode is neither strict nor filter breaks the rule kept by enter_mode and hits
// the BUG().
int seccomp_syscall_check(struct saved_regs *regs, const struct syscall_record *rec) {
  struct task_struct *cur = current_task;
  switch (cur->seccomp.mode) {
  case SECCOMP_MODE_STRICT: {
    int nr = rec ? rec->nr : (int)regs->orig_ax;
    // Strict mode lets these four call numbers through and kills the task on any other, with no
    // error return and no handler involved.
    if (nr == 3 || nr == 4 || nr == 1 || nr == 119) return 0;
    do_exit(SIGKILL);
  }
  case SECCOMP_MODE_FILTER:
    return seccomp_filter_syscall(rec, regs, false);
  default:
    BUG();
  }
}

// ---- the program check ---------------------------------------------------------------------------------

int seccomp_check_program(struct classic_insn *filter, unsigned int len) {
  static constexpr u16 plain[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d, 0x24, 0x25,
      0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d, 0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c,
      0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac,
  };
  for (unsigned int pc = 0; pc < len; pc++) {
    struct classic_insn *ins = &filter[pc];
    switch (ins->code) {
    case 0x20:
      // Only aligned words inside the record.
      if (ins->k >= sizeof(struct syscall_record) || (ins->k & 3)) return -EINVAL;
      // The offset is a byte position in the 64-byte record: 60 is the last one accepted, 62 is
      // refused as unaligned and 64 as past the end. The code changes so that the load reads the
      // record and not packet data.
      ins->code = 0x21;
      continue;
    case 0x80:
      ins->code = 0x00;
      // Whatever the user put into k is replaced by the record size, so these two codes turn into
      // loads of the constant 64.
      ins->k = sizeof(struct syscall_record);
      continue;
    case 0x81:
      ins->code = 0x01;
      ins->k = sizeof(struct syscall_record);
      continue;
    default:
      break;
    }
    bool ok = false;
    for (u16 c : plain) ok |= c == ins->code;
    if (!ok) return -EINVAL;
  }
  return 0;
}

// ---- the notification file -------------------------------------------------------------------------------

namespace {

// Needs notify_lock held and a live listener. The pointer it returns leads to another task's stack
// and is good only until the lock is dropped, which is why callers that drop it must look the id
// up again.
struct pending_notice *find_notice(struct seccomp_listener *l, u64 id) {
  struct pending_notice *n;
  list_for_each_entry(n, &l->notices, link) if (n->id == id) return n;
  return nullptr;
}

long notif_receive(struct sfilter *f, void __user *buf) {
  // The helper gives a negative error on a fault, 0 if some byte is set and 1 if the buffer is all
  // zero. Checking before the semaphore means a bad buffer does not use up a notice.
  int zero = check_zeroed_user(buf, sizeof(struct seccomp_notice_record));
  if (zero < 0) return zero;
  if (!zero) return -EINVAL;
  struct seccomp_listener *l = f->listener;
  // Sleeps until a notice is pending. The lock is not yet held, since a filtered task needs it to
  // queue the notice that ends this sleep.
  int err = down_interruptible(&l->request);
  if (err) return err;
  struct seccomp_notice_record out = {};
  mutex_lock(&f->notify_lock);
  struct pending_notice *n, *found = nullptr;
  list_for_each_entry(n, &l->notices, link) {
    if (n->state == NOTICE_NEW) {
      found = n;
      break;
    }
  }
  // A signal can take a task out of its wait before anyone received its notice, and the count it
  // raised stays behind. Such a leftover count ends here as ENOENT, and the supervisor may simply
  // call again.
  if (!found) {
    mutex_unlock(&f->notify_lock);
    return -ENOENT;
  }
  out.id = found->id;
  out.pid = (u32)task_pid_vnr(found->task);
  out.flags = 0;
  out.data = *found->data;
  found->state = NOTICE_SENT;
  // A notice that was sent can now be answered, which is what POLLOUT stands for on this file.
  __wake_up(&f->wqh, TASK_NORMAL, 0, poll_key(POLLOUT | POLLWRNORM));
  mutex_unlock(&f->notify_lock);
  // The copy runs without the lock because it may fault and sleep. The waiting task can leave
  // meanwhile, so after a failed copy the notice is found again by its id, not through the old
  // pointer.
  if (!_copy_to_user(buf, &out, sizeof(out))) return 0;
  // The supervisor never saw it: the notice goes back to new.
  mutex_lock(&f->notify_lock);
  n = f->listener ? find_notice(f->listener, out.id) : nullptr;
  if (n) {
    n->state = NOTICE_NEW;
    up(&f->listener->request);
  }
  mutex_unlock(&f->notify_lock);
  return -EFAULT;
}

long notif_send(struct sfilter *f, const void __user *buf) {
  struct seccomp_reply_record r;
  if (_copy_from_user(&r, buf, sizeof(r))) return -EFAULT;
  if (r.flags & ~SECCOMP_USER_NOTIF_FLAG_CONTINUE) return -EINVAL;
  // A reply that lets the call run cannot carry a result too, as the call will produce its own.
  if ((r.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE) && (r.error || r.val)) return -EINVAL;
  int err = mutex_lock_interruptible(&f->notify_lock);
  if (err) return err;
  long ret = 0;
  struct pending_notice *n = find_notice(f->listener, r.id);
  if (!n) {
    ret = -ENOENT;
  } else if (n->state != NOTICE_SENT) {
    // The notice exists but was not received yet or was already answered. This keeps a second
    // reply from overwriting the first before the task has woken up.
    ret = -EINPROGRESS;
  } else {
    n->state = NOTICE_REPLIED;
    n->error = r.error;
    n->value = (long)r.val;
    n->reply_flags = r.flags;
    complete(&n->ready);
  }
  mutex_unlock(&f->notify_lock);
  return ret;
}

// Tells whether the task behind an id is still waiting for its answer. The lock is gone by the
// time the caller sees the result, so a yes speaks for the moment of the check; whatever the
// supervisor read from the task before it did belong to that task.
long notif_id_valid(struct sfilter *f, const void __user *buf) {
  u64 id;
  if (_copy_from_user(&id, buf, sizeof(id))) return -EFAULT;
  int err = mutex_lock_interruptible(&f->notify_lock);
  if (err) return err;
  struct pending_notice *n = find_notice(f->listener, id);
  long ret = (n && n->state == NOTICE_SENT) ? 0 : -ENOENT;
  mutex_unlock(&f->notify_lock);
  return ret;
}

long notif_addfd(struct sfilter *f, const void __user *buf, unsigned int size) {
  // The size comes from the ioctl number and may be larger than the known record. The extra bytes
  // must then be zero: a caller that sets a field unknown here gets E2BIG instead of having it
  // ignored.
  if (size < sizeof(struct seccomp_addfd_record) || size > 4095) return -EINVAL;
  struct seccomp_addfd_record a;
  if (_copy_from_user(&a, buf, sizeof(a))) return -EFAULT;
  if (size > sizeof(a)) {
    int zero = check_zeroed_user((const char __user *)buf + sizeof(a), size - sizeof(a));
    if (zero < 0) return zero;
    if (!zero) return -E2BIG;
  }
  if (a.target_fd_flags & ~O_CLOEXEC) return -EINVAL;
  if (a.flags & ~SECCOMP_ADDFD_FLAG_SETFD) return -EINVAL;
  // A target number without the flag that makes it count is refused. Without the flag the request
  // carries -1, meaning no particular slot was asked for.
  if (a.target_fd && !(a.flags & SECCOMP_ADDFD_FLAG_SETFD)) return -EINVAL;
  struct fd_request req = {};
  // The supervisor's own descriptor is turned into a file reference that lasts until the end of
  // this function, so closing the descriptor in another thread meanwhile does no harm.
  req.file = fget(a.source_fd);
  if (!req.file) return -EBADF;
  req.fd = (a.flags & SECCOMP_ADDFD_FLAG_SETFD) ? (int)a.target_fd : -1;
  req.fd_flags = a.target_fd_flags;
  init_completion(&req.done);
  INIT_LIST_HEAD(&req.link);
  long ret = mutex_lock_interruptible(&f->notify_lock);
  if (ret) goto out;
  {
    struct pending_notice *n = find_notice(f->listener, a.id);
    if (!n) {
      ret = -ENOENT;
    } else if (n->state != NOTICE_SENT) {
      ret = -EINPROGRESS;
    } else {
      list_add_tail(&req.link, &n->fd_requests);
      // Wakes the waiting task through the same completion as a reply does. Since the state is
      // still NOTICE_SENT, it serves the queue and goes back to waiting.
      complete(&n->ready);
    }
  }
  mutex_unlock(&f->notify_lock);
  if (ret) goto out;
  // The request sits on this stack, so it may not be left on the notice's list. After an
  // interrupted wait, a link still in the list means nobody served it and it is taken back. An
  // empty link means the file was installed or refused just before the signal, and that result is
  // returned so the descriptor number is not lost.
  ret = wait_for_completion_interruptible(&req.done);
  mutex_lock(&f->notify_lock);
  if (ret && !list_empty(&req.link)) {
    list_del_init(&req.link);  // not served: withdrawn
  } else {
    ret = req.result;
  }
  mutex_unlock(&f->notify_lock);
out:
  fput(req.file);
  return ret;
}

long notif_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  auto *f = (struct sfilter *)file->private_data;
  void __user *buf = (void __user *)arg;
  switch (cmd) {
  case SECCOMP_IOCTL_NOTIF_RECV: return notif_receive(f, buf);
  case SECCOMP_IOCTL_NOTIF_SEND: return notif_send(f, buf);
  case SECCOMP_IOCTL_NOTIF_ID_VALID:
  case SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR: return notif_id_valid(f, buf);
  default: break;
  }
  // This command is matched on its low 16 bits alone, because the 14 bits above them hold the
  // record size, which may vary between callers. The commands in the switch must match exactly.
  if ((cmd & 0xffff) == SECCOMP_IOCTL_NOTIF_ADDFD_NR) return notif_addfd(f, buf, (cmd >> 16) & 0x3fff);
  return -EINVAL;
}

// Readable means some notice is new, writable that some notice awaits its reply; both can hold at
// once, and then the scan ends early. Hangup is added once no task uses the filter, after
// filter_orphan woke the pollers.
unsigned int notif_poll(struct file *file, struct poll_table *table) {
  auto *f = (struct sfilter *)file->private_data;
  poll_wait(file, &f->wqh, table);
  if (mutex_lock_interruptible(&f->notify_lock)) return POLLERR;
  unsigned int mask = 0;
  struct pending_notice *n;
  list_for_each_entry(n, &f->listener->notices, link) {
    if (n->state == NOTICE_NEW) mask |= POLLIN | POLLRDNORM;
    else if (n->state == NOTICE_SENT) mask |= POLLOUT | POLLWRNORM;
    if ((mask & POLLIN) && (mask & POLLOUT)) break;
  }
  mutex_unlock(&f->notify_lock);
  if (atomic_read(&f->task_users) == 0) mask |= POLLHUP;
  return mask;
}

// Runs when the notification file goes away. Each unanswered notice is given an ENOSYS reply and
// its task is woken. The tasks need the lock to go on, and then find the listener null and leave
// the freed list alone.
void listener_detach(struct sfilter *f) {
  mutex_lock(&f->notify_lock);
  struct seccomp_listener *l = f->listener;
  if (l) {
    struct pending_notice *n;
    list_for_each_entry(n, &l->notices, link) {
      // Already answered notices keep their answer; the task just has not woken up to unlink
      // itself yet.
      if (n->state == NOTICE_REPLIED) continue;
      n->state = NOTICE_REPLIED;
      n->error = -ENOSYS;
      n->value = 0;
      complete(&n->ready);
    }
    kfree(l);
    f->listener = nullptr;
  }
  mutex_unlock(&f->notify_lock);
}

int notif_release(struct inode *, struct file *file) {
  auto *f = (struct sfilter *)file->private_data;
  if (!f) return 0;  // an attach that failed before the file went live
  listener_detach(f);
  // Drops the reference that attach_filter took for the file. It may be the last one if the tasks
  // exited earlier, so the filter must not be used after this.
  filter_put(f);
  return 0;
}

const struct file_ops notif_fops = {
    .poll = notif_poll,
    .ioctl = notif_ioctl,
    .ioctl_32bit = notif_ioctl,
    .release = notif_release,
};

// ---- attaching --------------------------------------------------------------------------------------------

unsigned int chain_insns(const struct sfilter *f) {
  unsigned int total = 0;
  for (; f; f = f->older) total += f->program->len + 4;
  return total;
}

bool chain_has_listener(const struct sfilter *f) {
  for (; f; f = f->older)
    if (f->listener) return true;
  return false;
}

bool chain_contains(const struct sfilter *chain, const struct sfilter *f) {
  for (; chain; chain = chain->older)
    if (chain == f) return true;
  return false;
}

// Puts the task into the mode; with the thread flag its calls are checked.
void enter_mode(struct task_struct *t, int mode, bool speculation_allowed) {
  // The mode is set before the flag. A thread that had the flag while its mode still read disabled
  // would run into the BUG() in seccomp_syscall_check on its next call.
  t->seccomp.mode = mode;
  if (!speculation_allowed) x86_seccomp_speculation_hook(t);
  set_task_thread_flag(t, TIF_SECCOMP);
}

// Every other thread of the caller's process must be unfiltered or run a
// filter that the caller's chain holds, so that handing it the caller's
// chain drops none of its own filters: 0, or the first thread that does not.
int tsync_check(struct task_struct *cur) {
  struct task_struct *t;
  list_for_each_entry(t, &cur->signal_group_ref->threads, signal_thread_link) {
    if (t == cur) continue;
    if (t->seccomp.mode == SECCOMP_MODE_DISABLED) continue;
    if (t->seccomp.mode == SECCOMP_MODE_FILTER && chain_contains(cur->seccomp.filter, t->seccomp.filter)) continue;
    return task_pid_vnr(t);
  }
  return 0;
}

// Runs with siglock held, after tsync_check passed and the new filter became the caller's.
// Example: two threads share A, with both counts 2. The caller attaches B on top, then B goes from
// 1 to 2 for the other thread and A drops to 1, now held through B alone.
void tsync_apply(struct task_struct *cur, bool speculation_allowed) {
  struct task_struct *t;
  list_for_each_entry(t, &cur->signal_group_ref->threads, signal_thread_link) {
    if (t == cur) continue;
    filter_share(cur->seccomp.filter);
    filter_release(t->seccomp.filter);
    // The filter goes in before a so far unfiltered thread enters filter mode, because
    // seccomp_run_filters kills the process when it finds that mode with no chain.
    t->seccomp.filter = cur->seccomp.filter;
    t->seccomp.filter_count = cur->seccomp.filter_count;
    if (cur->task_attr_flags & 1) t->task_attr_flags |= 1;
    if (t->seccomp.mode == SECCOMP_MODE_DISABLED) enter_mode(t, SECCOMP_MODE_FILTER, speculation_allowed);
  }
}

long attach_filter(unsigned int flags, const void __user *uprog) {
  struct task_struct *cur = current_task;
  if (flags & ~0x1fu) return -EINVAL;
  // Both options report through a positive return value: a thread id when synchronising fails, a
  // descriptor when a listener is made. Together they are ambiguous, so the caller must also
  // choose the flag that turns the thread id into ESRCH.
  if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) &&
      !(flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH))
    return -EINVAL;
  struct classic_prog_desc desc;
  if (_copy_from_user(&desc, uprog, sizeof(desc))) return -EFAULT;
  if (desc.len == 0 || desc.len > BPF_MAXINSNS) return -EINVAL;
  // A task may filter itself if bit 0 of its attribute flags is set or if it has CAP_SYS_ADMIN in
  // its user namespace. tsync_apply passes the bit on to the other threads along with the filter.
  if (!(cur->task_attr_flags & 1) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN)) return -EACCES;

  auto *f = (struct sfilter *)kzalloc(sizeof(struct sfilter), GFP_KERNEL | __GFP_NOWARN);
  if (!f) return -ENOMEM;
  mutex_init(&f->notify_lock);
  long err = bpf_prog_create_from_user(&f->program, &desc, seccomp_check_program, false);
  if (err) {
    kfree(f);
    return err;
  }
  // Both counts start at 1 for the calling task, ahead of the attachment. If the attachment fails,
  // the error path frees the filter directly and does not count down.
  refcount_set(&f->refs, 1);
  atomic_set(&f->task_users, 1);
  init_waitqueue_head(&f->wqh);

  int fd = -1;
  struct file *file = nullptr;
  if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
    fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
      err = fd;
      goto free_filter;
    }
    auto *l = (struct seccomp_listener *)kzalloc(sizeof(struct seccomp_listener), GFP_KERNEL);
    if (!l) {
      err = -ENOMEM;
      goto put_fd;
    }
    sema_init(&l->request, 0);
    // Ids start at a random point and go up by one from there, so the ids of two listeners are
    // unlikely to be mixed up.
    l->next_id = get_random_u64();
    INIT_LIST_HEAD(&l->notices);
    f->listener = l;
    file = anon_inode_getfile("seccomp notify", &notif_fops, f, O_RDWR);
    if (IS_ERR(file)) {
      err = PTR_ERR(file);
      file = nullptr;
      goto free_listener;
    }
    refcount_inc(&f->refs);  // the file's
  }

  if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&cur->signal_group_ref->cred_guard_mutex)) {
    err = -EINVAL;
    goto out_file;
  }
  // The checks and the change happen under one hold of siglock. Dropping it in between would let
  // the chain or the mode of a thread change after it was approved. Nothing that can sleep may be
  // added up to the unlock.
  spin_lock_irq(&cur->sighand->siglock);
  if (cur->seccomp.mode != SECCOMP_MODE_DISABLED && cur->seccomp.mode != SECCOMP_MODE_FILTER) {
    err = -EINVAL;
  } else if (f->listener && chain_has_listener(cur->seccomp.filter)) {
    // A chain may hold one listener at most.
    err = -EBUSY;
  } else if (f->program->len + chain_insns(cur->seccomp.filter) > MAX_INSNS_PER_PATH) {
    err = -ENOMEM;
  } else if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
    int bad = tsync_check(cur);
    if (bad) err = (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH) ? -ESRCH : bad;
  }
  if (!err) {
    f->log_flag = (flags & SECCOMP_FILTER_FLAG_LOG) ? 1 : 0;
    // The caller's reference on the old chain passes to the new filter, so no count changes. The
    // older pointer is set before the filter becomes the head; from then on the chain is complete
    // for any reader.
    f->older = cur->seccomp.filter;
    cur->seccomp.filter = f;
    cur->seccomp.filter_count++;
    bool spec = flags & SECCOMP_FILTER_FLAG_SPEC_ALLOW;
    if (flags & SECCOMP_FILTER_FLAG_TSYNC) tsync_apply(cur, spec);
    enter_mode(cur, SECCOMP_MODE_FILTER, spec);
  }
  spin_unlock_irq(&cur->sighand->siglock);
  if (flags & SECCOMP_FILTER_FLAG_TSYNC) mutex_unlock(&cur->signal_group_ref->cred_guard_mutex);
  if (err) goto out_file;
  if (file) {
    // Publishing the descriptor comes last, after everything that can fail, because user space can
    // use it at once and it can no longer be taken back.
    fd_install((unsigned int)fd, file);
    return fd;
  }
  return 0;

// The labels undo the steps in reverse order, and each falls through to the next. A call without a
// listener passes through them with a null file, a null listener and fd -1, which the steps
// tolerate.
out_file:
  if (file) {
    // The file's release must not touch the filter freed below.
    file->private_data = nullptr;
    // Takes the file's reference back, from 2 to 1. The result does not matter, since the filter
    // was never attached and is freed outright at the end.
    refcount_dec_and_test(&f->refs);
    fput(file);
  }
free_listener:
  kfree(f->listener);
  f->listener = nullptr;
put_fd:
  if (fd >= 0) put_unused_fd((unsigned int)fd);
free_filter:
  filter_free(f);
  return err;
}

long set_strict(void) {
  struct task_struct *cur = current_task;
  long ret = -EINVAL;
  spin_lock_irq(&cur->sighand->siglock);
  // Entering strict mode twice is allowed and changes nothing. A task in filter mode is refused,
  // as the switch would leave its chain unused.
  if (cur->seccomp.mode == SECCOMP_MODE_DISABLED || cur->seccomp.mode == SECCOMP_MODE_STRICT) {
    x86_tsc_access_forbid();
    enter_mode(cur, SECCOMP_MODE_STRICT, false);
    ret = 0;
  }
  spin_unlock_irq(&cur->sighand->siglock);
  return ret;
}

long action_available(const void __user *uaction) {
  u32 action;
  if (_copy_from_user(&action, uaction, sizeof(action))) return -EFAULT;
  // Compares the whole value, so an action with data bits set counts as unknown.
  for (const auto &a : seccomp_actions)
    if (a.value == action) return 0;
  return -EOPNOTSUPP;
}

// Reports the sizes of the notice, the reply and the call record, so a supervisor can allocate
// buffers that fit the running kernel.
long notif_sizes(void __user *out) {
  const struct seccomp_sizes_record sizes = {sizeof(struct seccomp_notice_record),
                                             sizeof(struct seccomp_reply_record), sizeof(struct syscall_record)};
  return _copy_to_user(out, &sizes, sizeof(sizes)) ? -EFAULT : 0;
}

// The common entry for the system call and for prctl. Operations that take no flags refuse nonzero
// ones instead of ignoring them.
long do_seccomp(unsigned int op, unsigned int flags, void __user *uargs) {
  switch (op) {
  case SECCOMP_SET_MODE_STRICT:
    if (flags || uargs) return -EINVAL;
    return set_strict();
  case SECCOMP_SET_MODE_FILTER: return attach_filter(flags, uargs);
  case SECCOMP_GET_ACTION_AVAIL:
    if (flags) return -EINVAL;
    return action_available(uargs);
  case SECCOMP_GET_NOTIF_SIZES:
    if (flags) return -EINVAL;
    return notif_sizes(uargs);
  default: return -EINVAL;
  }
}

}  // namespace

// Pairs each action with its bit in the logged mask and its name in the sysctl text. The order
// here sets the order of the names printed by seccomp_logged_names. The bits together make 0xff;
// without the 0x40 of allow that is the default mask 0xbf.
const struct seccomp_action_name seccomp_actions[8] = {
    {SECCOMP_RET_KILL_PROCESS, 0x1, "kill_process"}, {SECCOMP_RET_KILL_THREAD, 0x2, "kill_thread"},
    {SECCOMP_RET_TRAP, 0x4, "trap"},                 {SECCOMP_RET_ERRNO, 0x8, "errno"},
    {SECCOMP_RET_USER_NOTIF, 0x80, "user_notif"},    {SECCOMP_RET_TRACE, 0x10, "trace"},
    {SECCOMP_RET_LOG, 0x20, "log"},                  {SECCOMP_RET_ALLOW, 0x40, "allow"},
};

extern "C" long sys_seccomp(struct saved_regs *regs) {
  return do_seccomp((unsigned int)regs->bx, (unsigned int)regs->cx, (void __user *)regs->dx);
}

long seccomp_prctl_get(void) { return current_task->seccomp.mode; }

long seccomp_prctl_set(unsigned long mode, void __user *filter) {
  switch (mode) {
  // Strict mode takes no argument, and do_seccomp refuses one, so whatever prctl passed as the
  // filter is dropped here.
  case SECCOMP_MODE_STRICT: return do_seccomp(SECCOMP_SET_MODE_STRICT, 0, nullptr);
  case SECCOMP_MODE_FILTER: return do_seccomp(SECCOMP_SET_MODE_FILTER, 0, filter);
  default: return -EINVAL;
  }
}

void seccomp_fork_share(struct task_struct *child) {
  struct task_struct *cur = current_task;
  // The copy duplicates the chain pointer without counting it, so the share has to follow. The
  // child then starts with the same mode, and gets the thread flag if that mode is not disabled.
  child->seccomp = cur->seccomp;
  filter_share(child->seccomp.filter);
  if (child->seccomp.mode) set_task_thread_flag(child, TIF_SECCOMP);
}

void seccomp_exit_release(struct task_struct *task) {
  struct sfilter *f = task->seccomp.filter;
  // The pointer is cleared before the reference is dropped, so the task never points to a filter
  // that may already be freed.
  task->seccomp.filter = nullptr;
  filter_release(f);
}

// ---- the sysctls -------------------------------------------------------------------------------------

u32 seccomp_actions_logged = 0xbf;  // every action but allow

// Writes the names of the set bits with single spaces between them: 0x0c gives "trap errno" and
// returns 10. An empty mask gives an empty string. The size must be at least 1, and text that does
// not fit is an error, not a cut-off list.
int seccomp_logged_names(u32 mask, char *out, size_t size) {
  size_t len = 0;
  out[0] = 0;
  for (const auto &a : seccomp_actions) {
    if (!(mask & a.bit)) continue;
    int n = snprintf(out + len, size - len, "%s%s", len ? " " : "", a.name);
    if (n < 0 || (size_t)n >= size - len) return -EINVAL;
    len += (size_t)n;
  }
  return (int)len;
}

// Reads names separated by single spaces up to a newline or the end: "trap log" gives 0x4 | 0x20 =
// 0x24. A repeated name does no harm, and empty text gives 0. The mask is written only on success,
// so a bad name leaves the caller's value untouched.
int seccomp_logged_parse(const char *text, u32 *mask) {
  u32 m = 0;
  const char *p = text;
  while (*p && *p != '\n') {
    const char *end = p;
    while (*end && *end != ' ' && *end != '\n') end++;
    size_t wlen = (size_t)(end - p);
    if (!wlen) break;  // the first empty word ends the list
    const struct seccomp_action_name *found = nullptr;
    for (const auto &a : seccomp_actions)
      if (strlen(a.name) == wlen && !strncmp(a.name, p, wlen)) found = &a;
    // The lengths are compared as well, so "kill" does not pass for "kill_thread". Allow is a
    // known name but is refused, which keeps its bit out of any mask set this way.
    if (!found || found->value == SECCOMP_RET_ALLOW) return -EINVAL;
    m |= found->bit;
    p = *end == ' ' ? end + 1 : end;
  }
  *mask = m;
  return 0;
}

namespace {

// The names are written out here by hand, so a new action has to be added both here and in
// seccomp_actions.
const char actions_avail_text[] = "kill_process kill_thread trap errno user_notif trace log allow";
static_assert(sizeof(actions_avail_text) - 1 <= 63);

int actions_logged_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char text[128] = {};
  // The table entry has no data of its own. A private copy is pointed at the local buffer, so
  // proc_dostring can do the user-visible text handling without touching the shared entry.
  struct sysctl_table tmp = *entry;
  tmp.data = text;
  tmp.maxlen = sizeof(text);
  if (write) {
    // The file mode alone would let any process running as the owner write, so the capability is
    // checked as well.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    s64 pos = 0;
    int ret = proc_dostring(&tmp, 1, buffer, lenp, &pos);
    if (ret) return ret;
    *ppos += pos;
    u32 mask;
    ret = seccomp_logged_parse(text, &mask);
    if (ret) return ret;
    // A write replaces the whole mask instead of adding to it, and this point is reached only once
    // the complete text was parsed.
    seccomp_actions_logged = mask;
    return 0;
  }
  int n = seccomp_logged_names(seccomp_actions_logged, text, sizeof(text));
  if (n < 0) return n;
  return proc_dostring(&tmp, 0, buffer, lenp, ppos);
}

struct sysctl_table seccomp_sysctls[] = {
    {.name = "actions_avail", .data = (void *)actions_avail_text, .maxlen = sizeof(actions_avail_text),
     .mode = 0444, .handler = proc_dostring},
    {.name = "actions_logged", .mode = 0644, .handler = actions_logged_handler},
    {},
};

int __init seccomp_sysctls_init(void) { return register_sysctl("kernel/seccomp", seccomp_sysctls) ? 0 : -ENOMEM; }
device_initcall(seccomp_sysctls_init);

}  // namespace
