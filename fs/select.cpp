// The select and poll calls: the poll protocol's wait-queue bookkeeping,
// end times and sleep slack, the scans over descriptor bitmaps and poll
// records, and the signal-mask, restart and timeout write-back rules of
// the six calls.
#include "nolvo/poll.h"
#include "nolvo/busy_poll.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/hrtimer.h"
#include "nolvo/mm_util.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/sched_clock.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"

// Waits until one of a set of descriptors is ready, a time passes or a signal arrives. The select
// and poll calls copy their input from user space, turn the timeout into an absolute end time and
// hand both to a scan. The first pass of a scan asks each requested file for its state and also
// hangs wait entries on its queues. Later passes only ask again, after a sleep or a busy-poll
// round. All wait entries belong to one poll_wqueues on the scanning task's stack, so
// poll_initwait must come before the scan and poll_freewait before that stack frame ends. The
// calls with a signal mask, and select itself, end in poll_select_finish, while sys_poll leaves a
// restart record instead.
unsigned int vfs_poll(struct file *file, struct poll_table *table) {
  if (!file->f_op->poll) return DEFAULT_POLLMASK;
  return file->f_op->poll(file, table);
}

// ---- registrations ---------------------------------------------------------------------------

// An overflow page: a link to the previous page, the next free entry, then entries.
struct poll_table_page {
  // Pages are linked newest first. `entry` points one past the last used entry, so it serves both
  // as the fill mark and as the place where freeing starts.
  struct poll_table_page *next;
  struct poll_table_entry *entry;
  struct poll_table_entry entries[];
};
static constexpr unsigned int POLL_PAGE_ENTRIES =
    (PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);
static_assert(POLL_PAGE_ENTRIES == 127);

// Wake function of a poll entry. A wake that names its events in `key` is dropped when none of
// them was asked for; a wake without a key goes through.
static int poll_wake(struct wait_entry *wait, unsigned int mode, int sync, void *key) {
  struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
  if (key && !((unsigned long)key & entry->key)) return 0;
  struct poll_wqueues *pwq = (struct poll_wqueues *)wait->waiter;
  // Seen by the poller before it goes to sleep, or it is woken here.
  WRITE_ONCE(pwq->triggered, 1);
  // The entry's waiter is the poll_wqueues and not a task, which default_wake_function could not
  // use. A temporary entry that names the polling task is passed in its place.
  struct wait_entry dummy = {};
  dummy.waiter = pwq->polling_task;
  return default_wake_function(&dummy, mode, sync, key);
}

// Hands out the inline entries first and takes a page only when they are used up, so a small poll
// allocates nothing here. When the newest page is full, another one goes in front of it. On a
// failed allocation the error stays in p->error, where the scans find it after their pass.
static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p) {
  if (p->inline_index < POLL_INLINE_ENTRIES) return p->inline_entries + p->inline_index++;
  struct poll_table_page *table = p->table;
  if (!table || table->entry == table->entries + POLL_PAGE_ENTRIES) {
    auto *page = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
    if (!page) {
      p->error = -ENOMEM;
      return nullptr;
    }
    page->entry = page->entries;
    page->next = table;
    p->table = table = page;
  }
  return table->entry++;
}

// Called through pt->queue_proc while a file is being polled. Without an entry it just returns:
// the poll operation goes on, and the scan reports the stored error if nothing turns out to be
// ready.
static void poll_queue_entry(struct file *file, struct wait_queue_head *head, struct poll_table *pt) {
  struct poll_wqueues *pwq = container_of(pt, struct poll_wqueues, pt);
  struct poll_table_entry *entry = poll_get_entry(pwq);
  if (!entry) return;
  // The entry holds its own file reference, because the scan drops its descriptor reference right
  // after the poll and another thread may close the descriptor during the sleep.
  entry->filp = get_file(file);
  entry->wait_address = head;
  entry->key = pt->key;
  init_waitqueue_func_entry(&entry->wait, poll_wake, pwq);
  // Comes last, since a wake may run poll_wake on the entry as soon as it is on the queue, and
  // that reads the key and the waiter.
  add_wait_queue(head, &entry->wait);
}

// The polling task is the caller, so the same task must do the scan and the sleep.
void poll_initwait(struct poll_wqueues *pwq) {
  poll_table_init(&pwq->pt, poll_queue_entry);
  pwq->table = nullptr;
  pwq->polling_task = current_task;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry) {
  // Off the queue first, then the reference: the queue head may live in an object that the last
  // fput frees.
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

// Undoes every registration, inline ones and those in pages. Entries still queued after this would
// point into a dead stack frame or a freed page.
void poll_freewait(struct poll_wqueues *pwq) {
  for (int i = 0; i < pwq->inline_index; i++) free_poll_entry(pwq->inline_entries + i);
  struct poll_table_page *p = pwq->table;
  while (p) {
    // Starts at the fill mark and walks down, so the unused tail of a partly filled page is not
    // touched.
    for (struct poll_table_entry *entry = p->entry; entry > p->entries;) free_poll_entry(--entry);
    struct poll_table_page *old = p;
    p = p->next;
    free_page((unsigned long)old);
  }
}

// Returns 0 when the timer ran out and -EINTR when a wake ended the sleep or had already come
// before it.
int poll_sleep(struct poll_wqueues *pwq, const s64 *expires, u64 slack) {
  int rc = -EINTR;
  // The state is set before `triggered` is read. A wake that comes between the two makes the task
  // runnable again, so the schedule call does not sleep through it. In the other order that wake
  // would be lost.
  set_current_state(TASK_INTERRUPTIBLE);
  if (!READ_ONCE(pwq->triggered)) rc = schedule_hrtimeout_range(expires, slack, HRT_ABS);
  __set_current_state(TASK_RUNNING);
  WRITE_ONCE(pwq->triggered, 0);
  return rc;
}

// ---- time ------------------------------------------------------------------------------------

int poll_select_set_timeout(struct sec_nsec64 *end_time, s64 sec, s64 nsec) {
  // The range check comes before the cast to 32 bits below, which would otherwise cut a large nsec
  // to a value that looks valid.
  if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC) return -EINVAL;
  struct sec_nsec64 ts = {sec, (s32)nsec};
  // A zero timeout is kept as {0, 0} and not turned into the current time. The scans take this
  // value as the sign to poll just once, and poll_select_finish as the sign that there is no time
  // left to write back.
  if (!sec && !nsec) {
    *end_time = ts;
    return 0;
  }
  struct sec_nsec64 now;
  ktime_get_ts64(&now);
  *end_time = timespec64_add_saturating(now, ts);
  return 0;
}

// What is left until the end time, clamped at 0.
static struct sec_nsec64 time_left(const struct sec_nsec64 *end_time) {
  struct sec_nsec64 now;
  ktime_get_ts64(&now);
  struct sec_nsec64 left;
  // Seconds and nanoseconds are subtracted apart and then normalized, so a passed end time shows
  // as negative seconds. End 10.2 s and now 10.5 s give 0 s and -300000000 ns, normalized to -1 s
  // and 700000000 ns, which is clamped to 0.
  set_normalized_timespec64(&left, end_time->tv_sec - now.tv_sec, (s64)end_time->tv_nsec - now.tv_nsec);
  if (left.tv_sec < 0) left = {0, 0};
  return left;
}

// At most 100 ms of slack.
static constexpr u64 MAX_SLACK = 100 * NSEC_PER_MSEC;

// How late the timer may fire, in nanoseconds, in proportion to the time left. With 10 s left and
// nice 0, per_sec is 1000000 and the slack 10 ms; with positive nice it is 5000000 and 50 ms.
u64 select_estimate_accuracy(const struct sec_nsec64 *end_time) {
  struct task_struct *me = current_task;
  if (me->active_prio < 100) return 0;  // real-time tasks wake on time
  struct sec_nsec64 left = time_left(end_time);
  // 0.1 % of the time left, 0.5 % for a task with positive nice.
  s64 divisor = me->nice_prio - 120 > 0 ? 200 : 1000;
  u64 slack;
  s64 per_sec = NSEC_PER_SEC / divisor;
  // Long waits go straight to the maximum without the multiplication: above 100 s for divisor
  // 1000, above 20 s for divisor 200.
  if (left.tv_sec > (s64)MAX_SLACK / per_sec) {
    slack = MAX_SLACK;
  } else {
    slack = (u64)(left.tv_nsec / (s32)divisor) + (u64)left.tv_sec * (u64)per_sec;
    if (slack > MAX_SLACK) slack = MAX_SLACK;
  }
  // The task's own timer slack is the lower bound, even when no time is left.
  return slack < me->timer_slack_ns ? me->timer_slack_ns : slack;
}

// ---- busy polling ----------------------------------------------------------------------------

static unsigned int busy_loop_flag(void) { return READ_ONCE(sysctl_net_busy_poll) ? POLL_BUSY_LOOP : 0; }
static bool resched_pending(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// Whether a scan that found nothing goes on without sleeping: the first
// such scan starts the clock, later ones run until it passes.
static bool busy_loop_again(bool can_busy_loop, unsigned long *busy_start) {
  // A zero *busy_start means the clock has not been started. A task that should give up the
  // processor does not spin.
  if (!can_busy_loop || resched_pending()) return false;
  if (!*busy_start) {
    *busy_start = busy_loop_current_time();
    return true;
  }
  return !busy_loop_timeout(*busy_start);
}

// Sleeps until the end time (converted to an absolute expiry on the first
// sleep): false when the timer fired.
static bool scan_sleep(struct poll_wqueues *pwq, const struct sec_nsec64 *end_time, s64 *expire, const s64 **to,
                       u64 slack) {
  // A null end time leaves `to` null, a sleep without a time limit. The expiry is absolute, so
  // later sleeps of the same scan reuse it and repeated wakes do not stretch the wait.
  if (end_time && !*to) {
    *expire = timespec64_to_ns(end_time);
    *to = expire;
  }
  return poll_sleep(pwq, *to, slack) != 0;
}

// A null end time means wait without limit and is not zero.
static bool zero_end_time(const struct sec_nsec64 *end_time) {
  return end_time && !end_time->tv_sec && !end_time->tv_nsec;
}

// ---- select ----------------------------------------------------------------------------------

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL)
// POLLHUP is in the read set but not here, so a hang-up alone makes a descriptor readable and not
// writable. POLLNVAL is in all three sets, so a descriptor closed during the wait is reported in
// each set that asked for it.
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL)
#define POLLEX_SET (POLLPRI | POLLNVAL)
static_assert(POLLIN_SET == 0xf9 && POLLOUT_SET == 0x32c && POLLEX_SET == 0x22);

constexpr unsigned int BITS_PER_WORD = 32;
static_assert(sizeof(unsigned long) * 8 == BITS_PER_WORD);

// Bytes of one user bitmap of n descriptors.
static inline size_t fds_bytes(unsigned int n) { return (n + BITS_PER_WORD - 1) / BITS_PER_WORD * sizeof(unsigned long); }

// The three bitmaps asked about and the three answered.
struct fd_set_bits {
  unsigned long *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// n cut to the highest requested descriptor + 1, or -EBADF when one of
// them is not open.
static int max_select_fd(unsigned int n, const struct fd_set_bits *fds) {
  // The caller must hold the RCU read lock, as the descriptor table may be replaced by a larger
  // one.
  const struct fd_vector *fdv = rcu_dereference(current_task->files->fdv);
  if (n > fdv->max_fds) n = fdv->max_fds;
  unsigned int words = (n + BITS_PER_WORD - 1) / BITS_PER_WORD;
  int max = -1;
  for (unsigned int i = 0; i < words; i++) {
    unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
    // Drops bits at and above n in the last word. For n = 40 the second word keeps its low 8 bits.
    // When n is a multiple of 32 the whole word counts and the mask is skipped, since it would
    // come out as 0.
    if (i == words - 1 && n % BITS_PER_WORD) set &= (1ul << (n % BITS_PER_WORD)) - 1;
    if (!set) continue;
    if (set & ~fdv->open_fds[i]) return -EBADF;
    // Words go upwards, so the last one with a bit set decides. Descriptor 35 is bit 3 of word 1:
    // 32 + 31 - 28 = 35, and the result is 36. With no bit set the result is 0 and the scan only
    // waits.
    max = (int)(i * BITS_PER_WORD + BITS_PER_WORD - 1 - __builtin_clzl(set));
  }
  return max + 1;
}

static unsigned int select_poll_one(unsigned int fd, struct poll_table *wait, unsigned long in, unsigned long out,
                                    unsigned long bit, unsigned int busy_flag) {
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  // The descriptor was open in max_select_fd but may have been closed since.
  if (!file) return POLLNVAL;
  // The key goes into a new wait entry and decides which wakes reach the poller. The exceptional
  // events are in it even when only reading or writing was asked about.
  wait->key = busy_flag | POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
  unsigned int mask = vfs_poll(file, wait);
  fdput(f);
  return mask;
}

// The timing of one select or poll: a zero end time polls once without
// registering (true: already timed out); otherwise the sleep's slack.
static bool poll_timing(struct poll_table *pt, const struct sec_nsec64 *end_time, u64 *slack) {
  *slack = 0;
  if (zero_end_time(end_time)) {
    // Without a queue function the poll operations report their state but add no wait entries,
    // which a scan that does not sleep has no use for.
    pt->queue_proc = nullptr;
    return true;
  }
  if (end_time) *slack = select_estimate_accuracy(end_time);
  return false;
}

// Returns the number of result bits set, 0 on a timeout or a signal, or a negative error.
// select_files tells the signal apart from the timeout.
static int select_scan(unsigned int n, struct fd_set_bits *fds, struct sec_nsec64 *end_time) {
  rcu_read_lock();
  int retval = max_select_fd(n, fds);
  rcu_read_unlock();
  // Nothing is registered yet, so this path needs no poll_freewait.
  if (retval < 0) return retval;
  n = (unsigned int)retval;

  struct poll_wqueues table;
  poll_initwait(&table);
  struct poll_table *wait = &table.pt;
  u64 slack;
  bool timed_out = poll_timing(wait, end_time, &slack);
  unsigned int busy_flag = busy_loop_flag();
  unsigned long busy_start = 0;
  s64 expire;
  const s64 *to = nullptr;

  retval = 0;
  for (;;) {
    bool can_busy_loop = false;
    for (unsigned int w = 0, i = 0; i < n; w++) {
      unsigned long in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
      unsigned long all = in | out | ex, res_in = 0, res_out = 0, res_ex = 0;
      if (!all) {
        // Skips a whole word. `i` may pass n here, which simply ends the loop.
        i += BITS_PER_WORD;
        continue;
      }
      // `bit` becomes 0 after the 32nd shift, which ends the word and keeps `i` in step with `w`.
      for (unsigned long bit = 1; bit && i < n; bit <<= 1, i++) {
        if (!(bit & all)) continue;
        unsigned int mask = select_poll_one(i, wait, in, out, bit, busy_flag);
        if ((mask & POLLIN_SET) && (in & bit)) {
          // Counts bits and not descriptors: one that is both readable and writable, and asked
          // about for both, adds 2.
          res_in |= bit;
          retval++;
          // With one result the scan will not sleep, so the remaining descriptors are polled
          // without registering.
          wait->queue_proc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->queue_proc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->queue_proc = nullptr;
        }
        if (retval) {
          // Something is ready: no more busy polling.
          can_busy_loop = false;
          busy_flag = 0;
        } else if (busy_flag & mask) {
          can_busy_loop = true;
        }
      }
      // Zero words are not stored: select_files has cleared the result maps, and a pass that finds
      // something is the last one.
      if (res_in) fds->res_in[w] = res_in;
      if (res_out) fds->res_out[w] = res_out;
      if (res_ex) fds->res_ex[w] = res_ex;
      _cond_resched();
    }
    // One full pass has registered everything. Registering again on the next pass would add a
    // second entry for the same queue.
    wait->queue_proc = nullptr;
    // Results win over a signal and over a failed registration. A timeout noted by the sleep below
    // is acted on only here, after one more pass, so an event that came in just as the timer fired
    // is still reported.
    if (retval || timed_out || task_signal_pending(current_task)) break;
    // An entry is missing, so a sleep could miss the wake it waits for.
    if (table.error) {
      retval = table.error;
      break;
    }
    if (busy_loop_again(can_busy_loop, &busy_start)) continue;
    // Busy polling belongs to the time before the first sleep; the passes after it do without.
    busy_flag = 0;
    if (!scan_sleep(&table, end_time, &expire, &to, slack)) timed_out = true;
  }
  poll_freewait(&table);
  return retval;
}

// Six bitmaps of up to 42 bytes (320 descriptors) stay on the stack.
constexpr size_t SELECT_STACK_BYTES = 256;

static int select_files(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                        struct sec_nsec64 *end_time) {
  if (n < 0) return -EINVAL;
  rcu_read_lock();
  unsigned int max_fds = rcu_dereference(current_task->files->fdv)->max_fds;
  rcu_read_unlock();
  // Descriptors beyond the table are left out, not refused. This also bounds the size of the
  // bitmaps. The table may grow before select_scan reads it, but n is only cut further there, so
  // the bitmaps stay large enough.
  if ((unsigned int)n > max_fds) n = (int)max_fds;

  size_t size = fds_bytes((unsigned int)n);
  unsigned long stack_fds[SELECT_STACK_BYTES / sizeof(unsigned long)];
  unsigned long *bits = stack_fds;
  // Each map may take 256 / 6 = 42 bytes. 320 descriptors need 40 bytes and fit; 321 need 44 and
  // are allocated.
  if (size > sizeof(stack_fds) / 6) {
    bits = (unsigned long *)kvmalloc(6 * size, GFP_KERNEL);
    if (!bits) return -ENOMEM;
  }
  size_t words = size / sizeof(unsigned long);
  // One block cut into six equal parts, requests first and results after them, so the three result
  // maps can be cleared at once.
  struct fd_set_bits fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words,
                            bits + 5 * words};
  int ret = -EFAULT;
  unsigned long __user *user_sets[3] = {inp, outp, exp};
  unsigned long *sets[3] = {fds.in, fds.out, fds.ex};
  for (int k = 0; k < 3; k++) {
    if (!user_sets[k])
      memset(sets[k], 0, size);
    else if (_copy_from_user(sets[k], user_sets[k], size))
      goto out;
  }
  memset(fds.res_in, 0, 3 * size);

  ret = select_scan((unsigned int)n, &fds, end_time);
  // On an error the caller's bitmaps stay as they were.
  if (ret < 0) goto out;
  // Only when nothing was ready; this holds even if the timeout has passed as well. The bitmaps
  // are left alone here too, since a restarted call reads its requests from them again.
  if (!ret && task_signal_pending(current_task)) {
    ret = -ERESTARTNOHAND;
    goto out;
  }
  {
    // Whole words go back, so for n = 100 the caller's first 128 bits are overwritten in each map
    // given.
    unsigned long *results[3] = {fds.res_in, fds.res_out, fds.res_ex};
    for (int k = 0; k < 3; k++)
      if (user_sets[k] && _copy_to_user(user_sets[k], results[k], size)) ret = -EFAULT;
  }
out:
  if (bits != stack_fds) kvfree(bits);
  return ret;
}

// ---- the finish step -------------------------------------------------------------------------

// The form of the caller's timeout record.
enum class timeout_form { timeval, timespec32, timespec64 };

// The personality bit that keeps timeouts as the caller gave them.
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;

// Last step of select, pselect and ppoll: settles the signal mask, writes the time left to the
// caller's record and passes on the result. `end_time` is read only when there is a record.
static long poll_select_finish(const struct sec_nsec64 *end_time, void __user *p, timeout_form form, long ret) {
  user_sigmask_restore(ret == -ERESTARTNOHAND);
  if (!p) return ret;
  if (!(current_task->personality & STICKY_TIMEOUTS)) {
    if (!end_time->tv_sec && !end_time->tv_nsec) return ret;
    struct sec_nsec64 left = time_left(end_time);
    int err;
    if (form == timeout_form::timeval) {
      struct old_timeval32 tv = {(s32)left.tv_sec, left.tv_nsec / (s32)NSEC_PER_USEC};
      err = _copy_to_user(p, &tv, sizeof(tv)) ? -EFAULT : 0;
    } else if (form == timeout_form::timespec32) {
      err = put_old_timespec32(&left, (struct old_timespec32 __user *)p);
    } else {
      err = put_timespec64(&left, (struct user_timespec64 __user *)p);
    }
    // A failed write does not spoil a finished call: a count or another error is returned as it
    // is.
    if (!err) return ret;
  }
  // The timeout could not be updated for a restart.
  if (ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

// ---- the select calls ------------------------------------------------------------------------

static long kern_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                        struct old_timeval32 __user *tvp) {
  struct sec_nsec64 end_time = {}, *to = nullptr;
  if (tvp) {
    struct old_timeval32 tv;
    if (_copy_from_user(&tv, tvp, sizeof(tv))) return -EFAULT;
    to = &end_time;
    // Microseconds of a million or more are carried over: {1, 2500000} becomes 3 s and 500000000
    // ns. A negative remainder is refused by the range check.
    if (poll_select_set_timeout(to, (s64)tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
                                (s64)(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
      return -EINVAL;
  }
  long ret = select_files(n, inp, outp, exp, to);
  return poll_select_finish(&end_time, tvp, timeout_form::timeval, ret);
}

extern "C" long sys_select(struct saved_regs *regs) {
  return kern_select((int)regs->bx, (unsigned long __user *)regs->cx, (unsigned long __user *)regs->dx,
                     (unsigned long __user *)regs->si, (struct old_timeval32 __user *)regs->di);
}

// The old select's one argument: the five arguments in a block.
struct select_arg_block {
  // Fields are 32 bits wide, user addresses included, in the order of the arguments of select.
  u32 n, inp, outp, exp, tvp;
};
static_assert(sizeof(select_arg_block) == 20);

extern "C" long sys_old_select(struct saved_regs *regs) {
  struct select_arg_block a;
  if (_copy_from_user(&a, (const void __user *)regs->bx, sizeof(a))) return -EFAULT;
  return kern_select((int)a.n, (unsigned long __user *)a.inp, (unsigned long __user *)a.outp,
                     (unsigned long __user *)a.exp, (struct old_timeval32 __user *)a.tvp);
}

// Reads a timeout in its form and sets the end time: 0, -EFAULT or -EINVAL.
static int timeout_read(void __user *p, timeout_form form, struct sec_nsec64 *end_time) {
  struct sec_nsec64 ts;
  // The timeval form is not handled here; kern_select reads it itself.
  int err = form == timeout_form::timespec32 ? get_old_timespec32(&ts, (const struct old_timespec32 __user *)p)
                                             : get_timespec64(&ts, (const struct user_timespec64 __user *)p);
  if (err) return -EFAULT;
  return poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

// The signal-mask argument of pselect: {mask address, mask size}.
struct sigmask_pair {
  u32 mask;
  u32 size;
};
static_assert(sizeof(sigmask_pair) == 8);

// All user input is read before the mask is installed, so those failures can return at once. Once
// the mask is in place, the way out leads through poll_select_finish, which restores it.
static long do_pselect(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                       void __user *tsp, const void __user *sig, timeout_form form) {
  struct sec_nsec64 end_time = {}, *to = nullptr;
  if (tsp) {
    to = &end_time;
    int err = timeout_read(tsp, form, to);
    if (err) return err;
  }
  struct sigmask_pair pair = {};
  if (sig && _copy_from_user(&pair, sig, sizeof(pair))) return -EFAULT;
  // Without a signal argument the pair is still zero, so a null mask and size 0 are passed.
  int err = user_sigmask_install_temporary((const void *)(unsigned long)pair.mask, pair.size);
  if (err) return err;
  long ret = select_files(n, inp, outp, exp, to);
  return poll_select_finish(&end_time, tsp, form, ret);
}

extern "C" long sys_pselect6_time32(struct saved_regs *regs) {
  return do_pselect((int)regs->bx, (unsigned long __user *)regs->cx, (unsigned long __user *)regs->dx,
                    (unsigned long __user *)regs->si, (void __user *)regs->di, (const void __user *)regs->bp,
                    timeout_form::timespec32);
}

extern "C" long sys_pselect6(struct saved_regs *regs) {
  return do_pselect((int)regs->bx, (unsigned long __user *)regs->cx, (unsigned long __user *)regs->dx,
                    (unsigned long __user *)regs->si, (void __user *)regs->di, (const void __user *)regs->bp,
                    timeout_form::timespec64);
}

// ---- poll ------------------------------------------------------------------------------------

// The user record.
struct pollfd {
  s32 fd;
  s16 events;
  s16 revents;
};
static_assert(sizeof(pollfd) == 8);

// A block of copied records: the first on the stack, the rest allocated.
struct poll_list {
  struct poll_list *next;
  unsigned int len;
  struct pollfd entries[];
};
constexpr size_t POLL_STACK_BYTES = 256;
// (256 - 8) / 8 = 31 records fit on the stack and (4096 - 8) / 8 = 511 in an allocated block.
constexpr unsigned int N_STACK_PPS = (POLL_STACK_BYTES - sizeof(struct poll_list)) / sizeof(struct pollfd);
constexpr unsigned int POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd);
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

// The events a record may ask for, besides the error and hang-up bits always reported.
constexpr unsigned int POLL_EVENTS_MASK = 0x27ff;

// A negative descriptor is skipped with revents 0, so a caller can switch a record off. One that
// is not open gets POLLNVAL and counts as ready.
static unsigned int poll_one(struct pollfd *pfd, struct poll_table *pwait, bool *can_busy_poll,
                             unsigned int busy_flag) {
  unsigned int mask = 0;
  if (pfd->fd >= 0) {
    struct fd_ref f = __fdget((unsigned int)pfd->fd);
    struct file *file = fd_file(f);
    mask = POLLNVAL;
    if (file) {
      unsigned int filter = ((u16)pfd->events & POLL_EVENTS_MASK) | POLLERR | POLLHUP;
      pwait->key = filter | busy_flag;
      mask = vfs_poll(file, pwait);
      // Must be tested before the filter is applied, which strips the busy-poll bit so that it
      // does not reach revents.
      if (mask & busy_flag) *can_busy_poll = true;
      mask &= filter;
      fdput(f);
    }
  }
  pfd->revents = (s16)(u16)mask;
  return mask;
}

// Same course as select_scan, but counts records, so one with several events adds 1. A signal is
// turned into -ERESTARTNOHAND here already.
static int poll_scan(struct poll_list *list, struct poll_wqueues *wait, struct sec_nsec64 *end_time) {
  struct poll_table *pt = &wait->pt;
  u64 slack;
  bool timed_out = poll_timing(pt, end_time, &slack);
  unsigned int busy_flag = busy_loop_flag();
  unsigned long busy_start = 0;
  s64 expire;
  const s64 *to = nullptr;
  int count = 0;
  for (;;) {
    bool can_busy_loop = false;
    for (struct poll_list *walk = list; walk; walk = walk->next) {
      for (unsigned int j = 0; j < walk->len; j++) {
        if (!poll_one(&walk->entries[j], pt, &can_busy_loop, busy_flag)) continue;
        count++;
        pt->queue_proc = nullptr;
        busy_flag = 0;
        can_busy_loop = false;
      }
      _cond_resched();
    }
    pt->queue_proc = nullptr;
    if (!count) {
      // 0, or the error of a failed registration; a pending signal replaces either.
      count = wait->error;
      if (task_signal_pending(current_task)) count = -ERESTARTNOHAND;
    }
    if (count || timed_out) break;
    if (busy_loop_again(can_busy_loop, &busy_start)) continue;
    busy_flag = 0;
    if (!scan_sleep(wait, end_time, &expire, &to, slack)) timed_out = true;
  }
  return count;
}

static int poll_files(struct pollfd __user *ufds, unsigned int nfds, struct sec_nsec64 *end_time) {
  // Refused, not cut down as in select. The limit also bounds the memory taken below.
  if (nfds > current_rlimit(RLIMIT_NOFILE)) return -EINVAL;
  long stack_pps[POLL_STACK_BYTES / sizeof(long)];
  struct poll_list *const head = (struct poll_list *)stack_pps;
  struct poll_list *walk = head;
  unsigned int todo = nfds, len = min(nfds, N_STACK_PPS);
  int err = -EFAULT;
  for (;;) {
    // Ends the list before anything can fail, so the cleanup below can walk it from whatever point
    // the copy stopped at.
    walk->next = nullptr;
    walk->len = len;
    // No records at all: the scan then just waits for the timeout or a signal.
    if (!len) break;
    if (_copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len)) goto out_fds;
    todo -= walk->len;
    if (!todo) break;
    len = min(todo, POLLFD_PER_PAGE);
    walk = walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
  }
  {
    struct poll_wqueues table;
    poll_initwait(&table);
    int fdcount = poll_scan(head, &table, end_time);
    poll_freewait(&table);
    // Every record's revents goes back; the array must lie in user space.
    if ((unsigned long)ufds + (unsigned long long)nfds * sizeof(*ufds) > USER_SPACE_LIMIT) goto out_fds;
    struct pollfd __user *u = ufds;
    for (walk = head; walk; walk = walk->next)
      for (unsigned int j = 0; j < walk->len; j++, u++)
        if (put_user(walk->entries[j].revents, &u->revents)) goto out_fds;
    // Set only after the last revents is written, so a failed write returns -EFAULT in place of
    // the count or the restart code.
    err = fdcount;
  }
out_fds:
  // Starts after the head, which lies on the stack.
  walk = head->next;
  while (walk) {
    struct poll_list *pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

// Continues an interrupted sys_poll from the saved record. The end time is absolute, so the time
// spent before the signal counts. After another signal only the function is set again, as the
// other fields still hold.
static long poll_restart(struct restart_record *restart) {
  struct sec_nsec64 end_time, *to = nullptr;
  auto &r = restart->restart_poll;
  if (r.has_timeout) {
    end_time = {(s64)r.tv_sec, r.tv_nsec};
    to = &end_time;
  }
  long ret = poll_files((struct pollfd __user *)r.ufds, r.nfds, to);
  if (ret == -ERESTARTNOHAND) {
    restart->fn = poll_restart;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

extern "C" long sys_poll(struct saved_regs *regs) {
  struct pollfd __user *ufds = (struct pollfd __user *)regs->bx;
  unsigned int nfds = (unsigned int)regs->cx;
  long timeout_msecs = (long)regs->dx;
  struct sec_nsec64 end_time, *to = nullptr;
  // A negative timeout waits without limit. 2500 ms becomes 2 s and 500000000 ns, parts that pass
  // the range check, so the result is not looked at.
  if (timeout_msecs >= 0) {
    to = &end_time;
    poll_select_set_timeout(to, timeout_msecs / 1000, NSEC_PER_MSEC * (timeout_msecs % 1000));
  }
  long ret = poll_files(ufds, nfds, to);
  if (ret == -ERESTARTNOHAND) {
    // Restarted with the same records and the same end time.
    struct restart_record *restart = &current_task->restart;
    // The caller's timeout is a plain number of milliseconds that cannot be updated, so the end
    // time is kept here for poll_restart.
    restart->fn = poll_restart;
    restart->restart_poll.ufds = ufds;
    restart->restart_poll.nfds = nfds;
    restart->restart_poll.has_timeout = to != nullptr;
    if (to) {
      restart->restart_poll.tv_sec = (u32)end_time.tv_sec;
      restart->restart_poll.tv_nsec = end_time.tv_nsec;
    }
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

// Needs no restart record: poll_select_finish writes the time left into the caller's record, and
// the restarted call reads it from there. As in do_pselect, the timeout is read before the mask is
// installed.
static long do_ppoll(struct pollfd __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
                     size_t sigsetsize, timeout_form form) {
  struct sec_nsec64 end_time = {}, *to = nullptr;
  if (tsp) {
    to = &end_time;
    int err = timeout_read(tsp, form, to);
    if (err) return err;
  }
  int err = user_sigmask_install_temporary(sigmask, sigsetsize);
  if (err) return err;
  long ret = poll_files(ufds, nfds, to);
  return poll_select_finish(&end_time, tsp, form, ret);
}

extern "C" long sys_ppoll_time32(struct saved_regs *regs) {
  return do_ppoll((struct pollfd __user *)regs->bx, (unsigned int)regs->cx, (void __user *)regs->dx,
                  (const void __user *)regs->si, regs->di, timeout_form::timespec32);
}

extern "C" long sys_ppoll(struct saved_regs *regs) {
  return do_ppoll((struct pollfd __user *)regs->bx, (unsigned int)regs->cx, (void __user *)regs->dx,
                  (const void __user *)regs->si, regs->di, timeout_form::timespec64);
}
