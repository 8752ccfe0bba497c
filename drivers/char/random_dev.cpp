// The "random" and "urandom" devices, the get-random system call and the
// "random" sysctl directory.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/splice.h"
#include "nolvo/sprintf.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/uuid.h"
#include "nolvo/x86/ptrace.h"
#include "random_internal.h"

#undef MODULE_PARAM_PREFIX
// The prefix must be redefined before module_param_named expands, as it becomes part of the
// parameter's name: random.ratelimit_disable.
#define MODULE_PARAM_PREFIX "random."
module_param_named(ratelimit_disable, random_ratelimit_disable, int, 0644);

// get-random flags.
#define GRND_NONBLOCK 0x1u
#define GRND_RANDOM 0x2u
#define GRND_INSECURE 0x4u

// Ioctl commands of the random devices.
#define RNDGETENTCNT 0x80045200u
#define RNDADDTOENTCNT 0x40045201u
#define RNDADDENTROPY 0x40085203u
#define RNDZAPENTCNT 0x5204u
#define RNDCLEARPOOL 0x5206u
#define RNDRESEEDCRNG 0x5207u

namespace {

// A reader that may not sleep gets -EAGAIN until the generator is ready. Other readers wait, and a
// failed wait returns its error before any byte is copied.
ssize_t random_dev_read(struct kiocb *iocb, struct iov_iter *iter) {
  if (!rng_is_initialized() &&
      ((iocb->ki_file->f_flags & O_NONBLOCK) || (iocb->ki_flags & (KI_NOWAIT | KI_NOIO))))
    return -EAGAIN;
  int ret = wait_for_random_bytes();
  if (ret) return ret;
  return random_bytes_to_user(iter);
}

// Unlike random_dev_read this never waits: a read before the generator is ready is served anyway,
// and at most logged.
ssize_t urandom_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  if (!rng_is_initialized()) {
    // With the warning budget spent, the read is only counted as missed. The test is <= 0 because
    // reads made while ratelimit_disable is set go on decrementing the budget, which can take it
    // below zero.
    if (!random_ratelimit_disable && urandom_warnings_left <= 0) {
      atomic_inc(&urandom_warnings_missed);
    } else if (random_ratelimit_disable || __ratelimit(&urandom_warning_limit)) {
      --urandom_warnings_left;
      pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current_task->comm,
                iov_iter_count(iter));
    }
  }
  return random_bytes_to_user(iter);
}

ssize_t random_dev_write(struct kiocb *iocb, struct iov_iter *iter) { return pool_write_user(iter); }

unsigned int random_dev_poll(struct file *file, struct poll_table *table) {
  // Joining the wait queue before testing readiness means that a generator becoming ready in
  // between still wakes the poller.
  poll_wait(file, random_ready_waitq(), table);
  // Readiness is one or the other: writable while input is still wanted, readable once
  // initialized, never both.
  return rng_is_initialized() ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
}

// Both devices use this handler, so their subscribers share the one random_fasync list.
int random_dev_fasync(int fd, struct file *file, int on) { return fasync_helper(fd, file, on, &random_fasync); }

long random_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  int __user *p = (int __user *)arg;
  int count;
  switch (cmd) {
  case RNDGETENTCNT:
    return put_user((int)random_credited_bits(), p) ? -EFAULT : 0;
  case RNDADDTOENTCNT:
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (get_user(count, p)) return -EFAULT;
    if (count < 0) return -EINVAL;
    // Once the generator is initialized, the credit is dropped and the call still succeeds.
    if (!rng_is_initialized()) pool_credit_bits((u32)count);
    return 0;
  case RNDADDENTROPY: {
    int len;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (get_user(count, p)) return -EFAULT;
    if (count < 0) return -EINVAL;
    // The argument is laid out as an int of bits to credit, an int of byte length, then the data.
    // With 256 and 32 in the first two, the 32 data bytes start at arg + 8, which is p + 2.
    if (get_user(len, p + 1)) return -EFAULT;
    if (len < 0) return -EINVAL;
    struct iovec iov;
    struct iov_iter iter;
    int ret = import_single_range(WRITE, (void *)(p + 2), (size_t)len, &iov, &iter);
    if (ret) return ret;
    ssize_t done = pool_write_user(&iter);
    if (done < 0) return done;
    // A partly readable buffer earns no credit, though the bytes already taken stay mixed into the
    // pool. Crediting has to come after this check.
    if ((size_t)done < (size_t)len) return -EFAULT;
    if (!rng_is_initialized()) pool_credit_bits((u32)count);
    return 0;
  }
  case RNDZAPENTCNT:
  case RNDCLEARPOOL:
    // The count never decreases and the pool is never cleared.
    return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
  case RNDRESEEDCRNG:
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    // Before initialization an explicit reseed is refused with -ENODATA.
    if (!rng_is_initialized()) return -ENODATA;
    generator_reseed();
    return 0;
  default:
    return -EINVAL;
  }
}

} // namespace

const struct file_ops random_fops = {
    .llseek = noop_llseek,
    .read_iter = random_dev_read,
    .write_iter = random_dev_write,
    .poll = random_dev_poll,
    .ioctl = random_dev_ioctl,
    .ioctl_32bit = random_dev_ioctl,
    .fasync = random_dev_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// Writes and ioctls go to the same handlers as in random_fops, so both devices feed one pool.
// Reads differ, and there is no poll handler here.
const struct file_ops urandom_fops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_dev_write,
    .ioctl = random_dev_ioctl,
    .ioctl_32bit = random_dev_ioctl,
    .fasync = random_dev_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

long getrandom_call(char __user *buf, size_t count, unsigned int flags) {
  if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE)) return -EINVAL;
  // The two flags ask for opposite things, so 0x6 is refused. 0x5 passes, but its GRND_NONBLOCK
  // has no effect because GRND_INSECURE skips the wait below. GRND_RANDOM alone acts like 0.
  if ((flags & (GRND_RANDOM | GRND_INSECURE)) == (GRND_RANDOM | GRND_INSECURE)) return -EINVAL;
  if (!rng_is_initialized() && !(flags & GRND_INSECURE)) {
    if (flags & GRND_NONBLOCK) return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (ret) return ret;
  }
  struct iovec iov;
  struct iov_iter iter;
  int ret = import_single_range(READ, buf, count, &iov, &iter);
  if (ret) return ret;
  return random_bytes_to_user(&iter);
}

// getrandom (buffer, count, flags).
extern "C" long sys_getrandom(struct saved_regs *regs) {
  return getrandom_call((char __user *)regs->bx, (size_t)regs->cx, (unsigned int)regs->dx);
}

// ---- /proc/sys/kernel/random ----------------------------------------------------------------------

namespace {

constinit int sysctl_poolsize = 256;
constinit int sysctl_wakeup_threshold = 256;
constinit int sysctl_min_reseed_secs = 60;
constinit u8 boot_id[UUID_SIZE];
// Guarded by boot_id_lock together with boot_id, and set only after the id is filled in.
constinit bool boot_id_made;
DEFINE_MUTEX(boot_id_lock);

// Reads show the value; writes are accepted and change nothing.
int ignored_write_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // Leaving *lenp alone reports the whole write as consumed. The buffer is never parsed, so text
  // that is not a number succeeds too.
  if (write) {
    *ppos += (s64)*lenp;
    return 0;
  }
  return proc_dointvec(entry, write, buffer, lenp, ppos);
}

// entropy_avail reads the live count.
int entropy_avail_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int bits = (int)random_credited_bits();
  // The handler works on a stack copy because the value lives in a local. Pointing the shared
  // entry at it would leave a dangling pointer and let concurrent readers collide.
  struct sysctl_table copy = *entry;
  copy.data = &bits;
  return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

} // namespace

// "boot_id" (data = the fixed id, made on first read) and "uuid" (a new one each read).
int random_uuid_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write) return -EPERM;
  u8 fresh[UUID_SIZE];
  u8 *id = fresh;
  // The table row picks the behaviour: boot_id supplies data, uuid leaves it null.
  if (entry->data) {
    id = (u8 *)entry->data;
    // Without the lock, two first readers could each generate an id and report different ones.
    mutex_lock(&boot_id_lock);
    if (!boot_id_made) {
      generate_random_uuid(id);
      boot_id_made = true;
    }
    // The id can be formatted after unlocking, since it no longer changes once made.
    mutex_unlock(&boot_id_lock);
  } else {
    generate_random_uuid(fresh);
  }
  // 16 bytes give 32 hex digits, plus 4 hyphens and the terminating NUL: 37 characters.
  char text[UUID_SIZE * 2 + 5];
  snprintf(text, sizeof(text), "%pU", id);
  struct sysctl_table copy = *entry;
  copy.data = text;
  // Neither row sets maxlen, so the copy has to supply the text's size.
  copy.maxlen = sizeof(text);
  return proc_dostring(&copy, 0, buffer, lenp, ppos);
}

// The empty last entry ends the table, as register_sysctl is given no length.
struct sysctl_table random_sysctls[] = {
    {.name = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
    {.name = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .handler = entropy_avail_handler},
    {.name = "write_wakeup_threshold", .data = &sysctl_wakeup_threshold, .maxlen = sizeof(int), .mode = 0644,
     .handler = ignored_write_handler},
    {.name = "urandom_min_reseed_secs", .data = &sysctl_min_reseed_secs, .maxlen = sizeof(int), .mode = 0644,
     .handler = ignored_write_handler},
    {.name = "boot_id", .data = boot_id, .mode = 0444, .handler = random_uuid_handler},
    {.name = "uuid", .mode = 0444, .handler = random_uuid_handler},
    {},
};

static int __init random_sysctls_init(void) {
  return register_sysctl("kernel/random", random_sysctls) ? 0 : -ENOMEM;
}
device_initcall(random_sysctls_init);
