// User-mode helpers.  A request is queued on the unbound system workqueue so
// that the program inherits nothing of its caller; the worker starts a
// kernel thread that drops to the helper credentials and executes the
// program.  The completion pointer is handed over with exchanges, so that
// exactly one of waiter, worker and helper thread frees the request.
#include "nolvo/umh.h"

#include "nolvo/binfmts.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fs_struct.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "nolvo/wait.h"

int helper_disable_depth = UMH_FREEZING;  // helpers start disabled
atomic_t helpers_in_flight = ATOMIC_INIT(0);
kernel_cap_t helper_cap_bounding = ~(kernel_cap_t)0, helper_cap_inheritable = ~(kernel_cap_t)0;

// Helper threads started and not yet past their exec.
static atomic_t helper_threads_alive = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(helper_threads_waitq);

static DECLARE_RWSEM(helper_rwsem);
static DECLARE_WAIT_QUEUE_HEAD(helper_depth_waitq);
static DECLARE_WAIT_QUEUE_HEAD(helpers_in_flight_waitq);

struct helper_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                                 int (*init)(struct helper_request *, struct cred *),
                                                 void (*cleanup)(struct helper_request *), void *data) {
  struct helper_request *req = (struct helper_request *)kzalloc(sizeof(*req), gfp);
  if (!req) return nullptr;
  req->path = path;
  req->argv = argv;
  req->envp = envp;
  req->init = init;
  req->cleanup = cleanup;
  req->data = data;
  return req;
}

static void helper_request_free(struct helper_request *req) {
  if (req->cleanup) req->cleanup(req);
  kfree(req);
}

// The party that takes the completion pointer wakes the waiter; without one
// nobody waits (any more) and the request is freed here.
static void helper_complete(struct helper_request *req) {
  struct completion *done = xchg(&req->complete, (struct completion *)nullptr);
  if (done) complete(done);
  else helper_request_free(req);
}

static int helper_thread(void *arg);

static void helper_thread_done(void) {
  if (atomic_dec_and_test(&helper_threads_alive)) wake_up_all(&helper_threads_waitq);
}

static long helper_thread_start(struct helper_request *req, unsigned long flags) {
  atomic_inc(&helper_threads_alive);
  long pid = spawn_kernel_task(helper_thread, req, flags);
  if (pid < 0) helper_thread_done();
  return pid;
}

void helper_threads_settle(long timeout) {
  while (atomic_read(&helper_threads_alive) && timeout) {
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&helper_threads_waitq, &we, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&helper_threads_alive)) timeout = schedule_timeout(timeout);
    finish_wait(&helper_threads_waitq, &we);
  }
}

static int helper_thread(void *arg) {
  struct helper_request *req = (struct helper_request *)arg;
  struct task_struct *cur = current_task;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  signal_handlers_reset(cur, true);
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  cur->fs->umask = 022;
  set_user_nice(cur, 0);

  int retval = -ENOMEM;
  struct cred *new_cred = prepare_kernel_cred(nullptr);
  if (new_cred) {
    new_cred->caps_bounding &= helper_cap_bounding;
    new_cred->caps_inheritable &= helper_cap_inheritable;
    retval = req->init ? req->init(req, new_cred) : 0;
    if (retval) {
      abort_creds(new_cred);
    } else {
      commit_creds(new_cred);
      retval = exec_from_kernel(req->path, (const char *const *)req->argv, (const char *const *)req->envp);
    }
  }
  req->retval = retval;
  if (!(req->wait & UMH_WAIT_PROC)) helper_complete(req);
  helper_thread_done();
  return 0;  // after a successful exec this returns into the program
}

static void helper_work(struct work_item *work) {
  struct helper_request *req = container_of(work, struct helper_request, work);
  if (req->wait & UMH_WAIT_PROC) {
    kernel_sigaction(SIGCHLD, SIG_DFL);
    long pid = helper_thread_start(req, SIGCHLD);
    if (pid < 0) {
      req->retval = (int)pid;
    } else {
      // A zero status means the thread failed before the program ran (its
      // error is already stored) or the program exited with 0.
      int status = 0;
      wait_for_child_exit((int)pid, &status);
      if (status) req->retval = status;
    }
    kernel_sigaction(SIGCHLD, SIG_IGN);
    helper_complete(req);
    return;
  }
  long pid = helper_thread_start(req, CLONE_SAME_PARENT | SIGCHLD);
  if (pid < 0) {
    req->retval = (int)pid;
    helper_complete(req);
  }
}

static void helpers_in_flight_drop(void) {
  if (atomic_dec_and_test(&helpers_in_flight)) wake_up(&helpers_in_flight_waitq);
}

int call_usermodehelper_exec(struct helper_request *req, int wait) {
  if (!req->path) {
    helper_request_free(req);
    return -EINVAL;
  }
  struct completion done;
  int retval = 0;
  atomic_inc(&helpers_in_flight);
  // A refused or empty request is consumed like any other: the clean-up
  // runs and the in-flight count drops, or shutdown would wait for it.
  if (READ_ONCE(helper_disable_depth)) {
    retval = -EBUSY;
    goto out;
  }
  if (!req->path[0]) goto out;

  init_completion(&done);
  req->complete = (wait & ~UMH_KILLABLE) == UMH_NO_WAIT ? nullptr : &done;
  req->wait = wait;
  INIT_WORK(&req->work, helper_work);
  queue_work(system_unbound_wq, &req->work);
  if ((wait & ~UMH_KILLABLE) == UMH_NO_WAIT) {
    helpers_in_flight_drop();
    return 0;
  }
  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (retval && xchg(&req->complete, (struct completion *)nullptr)) {
      helpers_in_flight_drop();
      return retval;  // the worker or the helper frees it
    }
    if (retval) wait_for_completion(&done);
  } else {
    wait_for_completion(&done);
  }
  retval = req->retval;
out:
  helper_request_free(req);
  helpers_in_flight_drop();
  return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
  struct helper_request *req = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
  if (!req) return -ENOMEM;
  return call_usermodehelper_exec(req, wait);
}

// ---- enabling and disabling ----------------------------------------------------------------

int usermodehelper_read_trylock(void) {
  for (;;) {
    down_read(&helper_rwsem);
    int depth = READ_ONCE(helper_disable_depth);
    if (depth == UMH_ENABLED) return 0;
    up_read(&helper_rwsem);
    if (depth == UMH_DISABLED) return -EAGAIN;
    wait_event(helper_depth_waitq, READ_ONCE(helper_disable_depth) != UMH_FREEZING);
  }
}

long usermodehelper_read_lock_wait(long timeout) {
  if (timeout < 0) return -EINVAL;
  for (;;) {
    down_read(&helper_rwsem);
    if (READ_ONCE(helper_disable_depth) == UMH_ENABLED) return timeout ? timeout : 1;
    up_read(&helper_rwsem);
    if (!timeout) return 0;
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&helper_depth_waitq, &we, TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(helper_disable_depth) != UMH_ENABLED) timeout = schedule_timeout(timeout);
    finish_wait(&helper_depth_waitq, &we);
  }
}

void usermodehelper_read_unlock(void) { up_read(&helper_rwsem); }

void helper_set_disable_depth(int depth) {
  down_write(&helper_rwsem);
  WRITE_ONCE(helper_disable_depth, depth);
  wake_up_all(&helper_depth_waitq);
  up_write(&helper_rwsem);
}

int helper_disable(int depth) {
  if (depth == UMH_ENABLED) return -EINVAL;
  down_write(&helper_rwsem);
  WRITE_ONCE(helper_disable_depth, depth);
  up_write(&helper_rwsem);

  long left = 5 * HZ;
  while (atomic_read(&helpers_in_flight) && left) {
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&helpers_in_flight_waitq, &we, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&helpers_in_flight)) left = schedule_timeout(left);
    finish_wait(&helpers_in_flight_waitq, &we);
  }
  if (!atomic_read(&helpers_in_flight)) return 0;
  helper_set_disable_depth(UMH_ENABLED);
  return -EAGAIN;
}

// ---- the capability masks --------------------------------------------------------------------

// "bset" and "inheritable": the 64-bit mask as two unsigned longs, low half
// first; a write needs CAP_SETPCAP and CAP_SYS_MODULE and can only clear bits.
int helper_cap_sysctl(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
  kernel_cap_t *mask = (kernel_cap_t *)entry->data;
  unsigned long halves[2] = {(unsigned long)*mask, (unsigned long)(*mask >> 32)};
  struct sysctl_table copy = *entry;
  copy.data = halves;
  copy.maxlen = sizeof(halves);
  int err = proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  *mask &= (kernel_cap_t)halves[0] | (kernel_cap_t)halves[1] << 32;
  return 0;
}

struct sysctl_table usermodehelper_sysctls[] = {
    {.name = "bset", .data = &helper_cap_bounding, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .handler = helper_cap_sysctl},
    {.name = "inheritable", .data = &helper_cap_inheritable, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .handler = helper_cap_sysctl},
    {},
};
