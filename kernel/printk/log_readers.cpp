// Readers of the kernel log.  The syslog call and /proc/kmsg share one
// destructive position (`syslog_next_seq`, with the bytes of the current
// record already returned); every open /dev/kmsg file has its own position
// and returns one record per read in the extended format.  The records
// themselves are read inside the log's interrupt-off section only; copies
// to user space happen outside it.
#include "nolvo/syslog.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/mm_util.h"
#include "nolvo/jiffies.h"
#include "nolvo/x86/ptrace.h"
#include "printk_internal.h"

// Readers of both interfaces sleep here. printk_pending_work wakes them from deferred work, and
// wake_log_readers_deferred queues that work only while somebody is on this queue.
DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);

int dmesg_restrict = 1;
int devkmsg_mode = DEVKMSG_LOG_RATELIMIT;
// Ten bytes hold the longest keyword, "ratelimit", with its NUL. The text must agree with
// devkmsg_mode, since the sysctl shows the text while the code obeys the mode.
static char devkmsg_text[10] = "ratelimit";

u32 syslog_partial;

namespace {

bool syslog_time;     // the time flag of the record at syslog_next_seq
// -1 means that no level is saved, that is, console output is not switched off by
// SYSLOG_ACTION_CONSOLE_OFF.
int saved_console_loglevel = -1;

// The log's interrupt-off section.
struct log_section {
  unsigned long flags;
  // Interrupts stay off until the scope ends, also on return or break, so nothing inside may
  // sleep: allocations and user copies belong outside.
  log_section() { local_irq_save(flags); }
  ~log_section() { local_irq_restore(flags); }
  log_section(const log_section &) = delete;
};

constexpr size_t SYSLOG_TEXT_SIZE = 1024;
constexpr size_t KMSG_WRITE_MAX = 992;

// ---------------------------------------------------------------------------
// Permissions.

bool syslog_action_restricted(int type) {
  if (dmesg_restrict) return true;
  return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source) {
  // For /proc/kmsg the check happens at open only; later actions through that source pass without
  // asking for the capability again.
  if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN) return 0;
  if (!syslog_action_restricted(type)) return 0;
  if (capable(CAP_SYSLOG)) return 0;
  if (capable(CAP_SYS_ADMIN)) {
    pr_warn_once("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
                 current_task->comm, current_task->pid);
    return 0;
  }
  return -EPERM;
}

// Sleeps until a record at or after `seq` is readable: 0 or -ERESTARTSYS.
template <typename F> int wait_for_records(F readable) {
  struct wait_entry we;
  init_wait_entry(&we, 0);
  int ret = 0;
  for (;;) {
    // The task is queued before the condition is tested, so a wake-up arriving between the test
    // and schedule() is not lost. A readable record also wins over a pending signal, because r is
    // looked at second.
    long r = prepare_to_wait_event(&log_readers_wait, &we, TASK_INTERRUPTIBLE);
    if (readable()) break;
    if (r) {
      ret = (int)r;
      break;
    }
    schedule();
  }
  finish_wait(&log_readers_wait, &we);
  return ret;
}

bool record_readable(u64 seq) {
  struct printk_info info;
  log_section s;
  // Also true when the record at seq is gone but a later one exists; callers detect that by
  // comparing info.seq with their position.
  return prb_read_info(prb, seq, &info, nullptr);
}

// ---------------------------------------------------------------------------
// Syslog reads.

int syslog_read(char __user *buf, int size) {
  // Allocated before the section is entered, because GFP_KERNEL may sleep. Records are formatted
  // in place in this buffer.
  auto *text = (char *)kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL);
  if (!text) return -ENOMEM;
  struct printk_info info;
  struct prb_record r = {&info, text, SYSLOG_TEXT_SIZE};
  int printed = 0;
  while (size > 0) {
    size_t n, skip;
    {
      log_section s;
      if (!prb_read_record(prb, syslog_next_seq, &r)) break;
      // The record at the shared position was overwritten. The byte offset belonged to that
      // record, so it must be dropped along with it.
      if (info.seq != syslog_next_seq) {
        syslog_next_seq = info.seq;
        syslog_partial = 0;
      }
      // The time flag is fixed when a record is begun. If printk_time changed between two partial
      // reads, the prefix length would change and syslog_partial would point at the wrong byte.
      if (!syslog_partial) syslog_time = printk_time;
      skip = syslog_partial;
      n = record_format_lines(&r, true, syslog_time);
      // Example: a record formats to 50 bytes and size is 20. The first call returns bytes 0 to 19
      // and sets syslog_partial to 20. A next call with size 100 finds 50 - 20 = 30 bytes left,
      // copies them from offset 20 and moves to the next record.
      if (n - syslog_partial <= (size_t)size) {
        n -= syslog_partial;
        syslog_next_seq++;
        syslog_partial = 0;
      } else if (!printed) {
        n = (size_t)size;
        syslog_partial += (u32)n;
      } else {
        // Earlier records already went out in this call, so one that does not fit whole is left
        // for the next call. A record is split only when it is the first.
        n = 0;
      }
    }
    if (!n) break;
    // The copy may fault and sleep, hence outside the section. A fault after earlier successful
    // copies ends the loop and still reports the bytes those delivered.
    if (_copy_to_user(buf, text + skip, n)) {
      if (!printed) printed = -EFAULT;
      break;
    }
    printed += (int)n;
    buf += n;
    size -= (int)n;
  }
  kfree(text);
  return printed;
}

int syslog_read_all(char __user *buf, int size, bool clear) {
  auto *text = (char *)kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL);
  if (!text) return -ENOMEM;
  struct printk_info info;
  struct prb_record r = {&info, text, SYSLOG_TEXT_SIZE};
  unsigned int lines;
  unsigned long flags;
  // Not a log_section, because the copy loop below has to turn interrupts on and off again in the
  // middle.
  local_irq_save(flags);
  // Read once, so that the sizes added up here and the text formatted later use the same prefix.
  bool time = printk_time;
  // What all uncleared records take, then the oldest dropped until the rest fits.
  size_t total = 0;
  for (u64 seq = clear_seq; prb_read_info(prb, seq, &info, &lines); seq = info.seq + 1)
    total += record_format_size(&info, lines, true, time);
  u64 seq = clear_seq;
  // Example: records of 100, 80 and 60 bytes with a size of 150 give a total of 240. Dropping the
  // first leaves 140, so output starts at the second and the caller gets the newest records.
  while (total > (size_t)size && prb_read_info(prb, seq, &info, &lines)) {
    total -= record_format_size(&info, lines, true, time);
    seq = info.seq + 1;
  }
  int len = 0;
  while (prb_read_record(prb, seq, &r)) {
    size_t textlen = record_format_lines(&r, true, time);
    // The total was measured before interrupts were first let back on. Records stored during the
    // copies can make the rest longer than the buffer, so each one is checked again.
    if (len + textlen > (size_t)size) {
      seq--;
      break;
    }
    seq = info.seq + 1;
    local_irq_restore(flags);
    bool fault = _copy_to_user(buf + len, text, textlen) != 0;
    local_irq_save(flags);
    if (fault) {
      len = -EFAULT;
      break;
    }
    len += (int)textlen;
  }
  if (clear) clear_seq = seq;
  local_irq_restore(flags);
  kfree(text);
  return len;
}

// Action 9: what is left to read from the shared position.
int syslog_unread(int source) {
  struct printk_info info;
  unsigned int lines;
  log_section s;
  if (!prb_read_info(prb, syslog_next_seq, &info, nullptr)) return 0;
  if (info.seq != syslog_next_seq) {
    syslog_next_seq = info.seq;
    syslog_partial = 0;
  }
  if (source == SYSLOG_FROM_PROC) return (int)(prb_end_seq(prb) - syslog_next_seq);
  // A partly read record is measured with the time flag it was begun with, as syslog_read will
  // format it; the records after it use the current flag.
  bool time = syslog_partial ? syslog_time : printk_time;
  size_t total = 0;
  for (u64 seq = syslog_next_seq; prb_read_info(prb, seq, &info, &lines); seq = info.seq + 1) {
    total += record_format_size(&info, lines, true, time);
    time = printk_time;
  }
  return (int)(total - syslog_partial);
}

// Returns 1 to go on, 0 when there is nothing to do for an empty buffer, or a negative error.
// Callers therefore return on any result up to 0.
int check_user_buffer(char __user *buf, int len) {
  if (!buf || len < 0) return -EINVAL;
  if (!len) return 0;
  if (!access_ok(buf, (unsigned long)len)) return -EFAULT;
  return 1;
}

int syslog_action_run(int type, char __user *buf, int len, int source) {
  switch (type) {
  case SYSLOG_ACTION_CLOSE:
  case SYSLOG_ACTION_OPEN:
    return 0;
  case SYSLOG_ACTION_READ: {
    int ok = check_user_buffer(buf, len);
    if (ok <= 0) return ok;
    // syslog_read itself does not wait and returns 0 on an empty log, so the blocking has to
    // happen here.
    int err = wait_for_records([] { return record_readable(syslog_next_seq); });
    if (err) return err;
    return syslog_read(buf, len);
  }
  case SYSLOG_ACTION_READ_ALL:
  case SYSLOG_ACTION_READ_CLEAR: {
    int ok = check_user_buffer(buf, len);
    if (ok <= 0) return ok;
    return syslog_read_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
  }
  case SYSLOG_ACTION_CLEAR: {
    log_section s;
    // Clearing erases no record. It moves the start for READ_ALL and for SEEK_DATA on /dev/kmsg;
    // syslog_next_seq and the console position are untouched.
    clear_seq = prb_end_seq(prb);
    return 0;
  }
  case SYSLOG_ACTION_CONSOLE_OFF:
    // Saved only the first time, so a repeated OFF does not replace the real level with the
    // lowered one. From level 7, two OFF calls and one ON give 7 again.
    if (saved_console_loglevel == -1) saved_console_loglevel = console_loglevel;
    console_loglevel = minimum_console_loglevel;
    return 0;
  case SYSLOG_ACTION_CONSOLE_ON:
    if (saved_console_loglevel != -1) {
      console_loglevel = saved_console_loglevel;
      saved_console_loglevel = -1;
    }
    return 0;
  case SYSLOG_ACTION_CONSOLE_LEVEL:
    if (len < 1 || len > 8) return -EINVAL;
    if (len < minimum_console_loglevel) len = minimum_console_loglevel;
    console_loglevel = len;
    // An explicit level replaces the saved one; a later CONSOLE_ON then changes nothing.
    saved_console_loglevel = -1;
    return 0;
  case SYSLOG_ACTION_SIZE_UNREAD:
    return syslog_unread(source);
  case SYSLOG_ACTION_SIZE_BUFFER:
    return (int)log_buf_len;
  }
  return -EINVAL;
}

} // namespace

int syslog_action(int type, char __user *buf, int len, int source) {
  int err = check_syslog_permissions(type, source);
  if (err) return err;
  return syslog_action_run(type, buf, len, source);
}

// The arguments come from the saved user registers: bx is the action, cx the buffer, dx the
// length.
extern "C" long sys_syslog(struct saved_regs *regs) {
  return syslog_action((int)regs->bx, (char __user *)regs->cx, (int)regs->dx, SYSLOG_FROM_READER);
}

// ---------------------------------------------------------------------------
// /dev/kmsg.

namespace {

constexpr size_t KMSG_BUF_SIZE = 8192;

// State of one open file, owned by file->private_data from open to release. The lock serialises
// reads through the same file, which share the position and both buffers.
struct kmsg_reader {
  u64 seq;
  struct ratelimit_record rs;
  struct mutex lock;
  char buf[KMSG_BUF_SIZE];
  struct printk_info info;
  char text_buf[KMSG_BUF_SIZE];
  struct prb_record record;
};

int kmsg_file_open(struct inode *inode, struct file *file) {
  if ((devkmsg_mode & 3) == DEVKMSG_LOG_OFF) return -EPERM;
  // A write-only open needs no permission to read the log.
  if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
    int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
    if (err) return err;
  }
  // The two 8192-byte buffers make this larger than 16 KiB, hence kvmalloc. The memory is not
  // zeroed, so fields used before a read fills them must be set below.
  auto *user = (struct kmsg_reader *)kvmalloc(sizeof(struct kmsg_reader), GFP_KERNEL);
  if (!user) return -ENOMEM;
  // Allows ten writes per five seconds for this open file. The flag leaves the report of
  // suppressed lines to kmsg_file_release.
  user->rs = ratelimit_record RATELIMIT_RECORD_INIT_FLAGS(5 * HZ, 10, RATELIMIT_MSG_ON_RELEASE);
  __mutex_init(&user->lock, "&user->lock", nullptr);
  user->record = {&user->info, user->text_buf, sizeof(user->text_buf)};
  {
    log_section s;
    user->seq = prb_oldest_seq(prb);
  }
  file->private_data = user;
  return 0;
}

ssize_t kmsg_file_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *user = (struct kmsg_reader *)file->private_data;
  if (!user) return -EBADF;
  int ret = mutex_lock_interruptible(&user->lock);
  if (ret) return ret;
  if (!record_readable(user->seq)) {
    if (file->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      goto out;
    }
    // The wait keeps user->lock, so another read of the same file queues on the mutex meanwhile.
    ret = wait_for_records([user] { return record_readable(user->seq); });
    if (ret) goto out;
  }
  {
    size_t len;
    {
      log_section s;
      if (!prb_read_record(prb, user->seq, &user->record)) {
        ret = -EAGAIN;
        goto out;
      }
      if (user->info.seq != user->seq) {
        // The awaited records were overwritten: say so once.
        user->seq = user->info.seq;
        ret = -EPIPE;
        goto out;
      }
      size_t text_len = user->info.text_len < sizeof(user->text_buf) ? user->info.text_len : sizeof(user->text_buf);
      len = record_print_ext_header(user->buf, sizeof(user->buf), &user->info);
      len += record_print_ext_body(user->buf + len, sizeof(user->buf) - len, user->text_buf, text_len,
                                   &user->info.dev_info);
      // The position moves on before the length check and the copy, so a read ending in -EINVAL or
      // -EFAULT has still consumed its record.
      user->seq = user->info.seq + 1;
    }
    if (len > count) {
      ret = -EINVAL;
      goto out;
    }
    if (_copy_to_user(buf, user->buf, len)) {
      ret = -EFAULT;
      goto out;
    }
    ret = (int)len;
  }
out:
  mutex_unlock(&user->lock);
  return ret;
}

// The facility and level of a "<N>" prefix, and the text behind it.
const char *kmsg_prefix(const char *text, int *facility, int *level) {
  // Without a complete prefix, the text comes back whole and the caller's defaults stay.
  if (text[0] != '<') return text;
  const char *p = text + 1;
  unsigned int u = 0;
  if (*p < '0' || *p > '9') return text;
  while (*p >= '0' && *p <= '9') u = u * 10 + (unsigned int)(*p++ - '0');
  if (*p != '>') return text;
  *level = (int)(u & 7);
  // Example: "<30>hi" gives level 30 & 7 = 6, facility 30 >> 3 = 3 and the text "hi". With "<6>"
  // the facility bits are zero and the caller's default of 1 stays, so a writer cannot select
  // facility 0, for which printk_store_record also interprets embedded level prefixes.
  if (u & 0x7f8) *facility = (int)((u & 0x7f8) >> 3);
  return p + 1;
}

ssize_t kmsg_file_write(struct kiocb *iocb, struct iov_iter *from) {
  auto *user = (struct kmsg_reader *)iocb->ki_file->private_data;
  size_t len = iov_iter_count(from);
  if (!user || len > KMSG_WRITE_MAX) return -EINVAL;
  // A write that is switched off or rate limited reports full success, so writers see no error and
  // do not retry.
  if ((devkmsg_mode & 3) == DEVKMSG_LOG_OFF) return (ssize_t)len;
  if (!(devkmsg_mode & DEVKMSG_LOG_ON) && !___ratelimit(&user->rs, current_task->comm)) return (ssize_t)len;
  auto *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  if (copy_from_iter(buf, len, from) != len) {
    kfree(buf);
    return -EFAULT;
  }
  // printk_emit_text takes a C string and prints it through "%s", so percent signs in user text
  // stay plain text.
  buf[len] = '\0';
  int facility = 1, level = LOGLEVEL_DEFAULT;
  const char *text = kmsg_prefix(buf, &facility, &level);
  printk_emit_text(facility, level, text);
  kfree(buf);
  return (ssize_t)len;
}

unsigned int kmsg_file_poll(struct file *file, struct poll_table *wait) {
  auto *user = (struct kmsg_reader *)file->private_data;
  if (!user) return POLLERR | POLLNVAL;
  // Registered before the log is examined, so a record stored in between still wakes the poller.
  poll_wait(file, &log_readers_wait, wait);
  struct printk_info info;
  log_section s;
  if (!prb_read_info(prb, user->seq, &info, nullptr)) return 0;
  unsigned int mask = POLLIN | POLLRDNORM;
  // Records at the reader's position were overwritten; the next read will return -EPIPE.
  if (info.seq != user->seq) mask |= POLLERR | POLLPRI;
  return mask;
}

loff_t kmsg_file_seek(struct file *file, loff_t offset, int whence) {
  auto *user = (struct kmsg_reader *)file->private_data;
  if (!user) return -EBADF;
  // Positions are record numbers, not bytes, so only the three starting points below can be
  // chosen.
  if (offset) return -ESPIPE;
  log_section s;
  switch (whence) {
  case SEEK_SET:
    user->seq = prb_oldest_seq(prb);
    return 0;
  case SEEK_DATA:
    user->seq = clear_seq;
    return 0;
  case SEEK_END:
    user->seq = prb_end_seq(prb);
    return 0;
  }
  return -EINVAL;
}

int kmsg_file_release(struct inode *inode, struct file *file) {
  auto *user = (struct kmsg_reader *)file->private_data;
  if (!user) return 0;
  if (user->rs.missed)
    pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", current_task->comm, user->rs.missed);
  kvfree(user);
  file->private_data = nullptr;
  return 0;
}

} // namespace

const struct file_ops kmsg_fops = {
    .llseek = kmsg_file_seek,
    .read = kmsg_file_read,
    .write_iter = kmsg_file_write,
    .poll = kmsg_file_poll,
    .open = kmsg_file_open,
    .release = kmsg_file_release,
};

// ---------------------------------------------------------------------------
// The /dev/kmsg mode: "printk.devkmsg=" and the sysctl "printk_devkmsg".

namespace {

// The mode named by a text beginning with its keyword, or -1.
int devkmsg_parse(const char *str, size_t *keyword_len) {
  static const struct { const char *word; int mode; } words[] = {
      {"on", DEVKMSG_LOG_ON}, {"off", DEVKMSG_LOG_OFF}, {"ratelimit", DEVKMSG_LOG_RATELIMIT}};
  for (auto &w : words) {
    size_t n = strlen(w.word);
    // Only the beginning is compared. No keyword is a prefix of another, so table order does not
    // matter; keyword_len lets the sysctl handler judge what follows.
    if (!strncmp(str, w.word, n)) {
      if (keyword_len) *keyword_len = n;
      return w.mode;
    }
  }
  return -1;
}

int __init devkmsg_setup(char *str) {
  int mode = devkmsg_parse(str, nullptr);
  if (mode < 0) {
    pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str);
    return 1;
  }
  // The lock bit makes the boot choice final: devkmsg_sysctl_handler refuses writes while it is
  // set.
  devkmsg_mode = mode | DEVKMSG_LOG_LOCK;
  if (mode == DEVKMSG_LOG_ON) strscpy(devkmsg_text, "on", sizeof(devkmsg_text));
  else if (mode == DEVKMSG_LOG_OFF) strscpy(devkmsg_text, "off", sizeof(devkmsg_text));
  return 1;
}

int devkmsg_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  char old_text[sizeof(devkmsg_text)];
  int old_mode = devkmsg_mode;
  if (write) {
    if (devkmsg_mode & DEVKMSG_LOG_LOCK) return -EINVAL;
    // proc_dostring writes straight into devkmsg_text, so the old text is kept for restoring after
    // a bad keyword.
    memcpy(old_text, devkmsg_text, sizeof(old_text));
  }
  // Taken before the call, because proc_dostring may change *lenp. Writing "on" with a newline
  // gives 3 = 2 + 1 and is accepted; "on" alone gives 2 and is rejected.
  size_t written = *lenp;
  int err = proc_dostring(entry, write, buffer, lenp, ppos);
  if (err || !write) return err;
  size_t keyword_len = 0;
  int mode = devkmsg_parse(devkmsg_text, &keyword_len);
  // The keyword and exactly one more character (the newline).
  if (mode < 0 || written != keyword_len + 1) {
    memcpy(devkmsg_text, old_text, sizeof(old_text));
    devkmsg_mode = old_mode;
    return -EINVAL;
  }
  devkmsg_mode = mode;
  return 0;
}

} // namespace

struct sysctl_table printk_reader_table[] = {
    {.name = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax_admin, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.name = "printk_devkmsg", .data = devkmsg_text, .maxlen = sizeof(devkmsg_text), .mode = 0644,
     .handler = devkmsg_sysctl_handler},
    {},
};


__setup("printk.devkmsg=", devkmsg_setup);

static int __init log_readers_sysctl_init(void) {
  return register_sysctl("kernel", printk_reader_table) ? 0 : -ENOMEM;
}
late_initcall(log_readers_sysctl_init);
