// The base sysctl table ("kernel", "vm", "fs", "debug", "dev") and the
// tables of owners built so far, registered when the /proc/sys tree is made.
#include "nolvo/kernel.h"
#include "nolvo/aio.h"
#include "nolvo/bpf.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/file.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/printk_safe.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rtmutex.h"
#include "nolvo/capability.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/startup.h"
#include "nolvo/signal.h"
#include "nolvo/sprintf.h"
#include "nolvo/sysctl.h"
#include "nolvo/umh.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "nolvo/fsnotify_backend.h"
#include "nolvo/kobject.h"
#include "nolvo/cred.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/coredump.h"
#include "nolvo/x86/vdso.h"

// Ties sysctl names to variables and handlers, and registers the result as a tree of directories.
// Most entries point straight at a variable and a generic handler. The special handlers instead
// run a generic one on a local value through a copied entry, and apply the result only after a
// write that succeeded. sysctl_base_tables_register puts up the base directories first and then
// adds the tables that other subsystems supply.
static const int sysctl_minus_one = -1;
static const int printk_delay_max = 10000;  // ms
static int real_root_dev;
// A table entry needs an address, so the compile-time limit is given storage here; the same goes
// for the capability limit below.
static const int ngroups_max = NGROUPS_MAX;
static const int cap_last_cap = CAP_LAST_CAP;

// "pid_max" goes through the pid allocator's own check.
static int pid_max_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int value;
  // Loading the current value first serves reads, and also covers a write that strict mode
  // ignores: the handler then hands back the unchanged value.
  pid_max_sysctl(false, &value);
  // The entry is shared by all callers and has no data pointer, so a copy on the stack is pointed
  // at the local instead.
  struct sysctl_table copy = *entry;
  copy.data = &value;
  int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  // The setter's result is returned as it is, so a value it rejects fails the write even though
  // the text was parsed.
  return pid_max_sysctl(true, &value);
}

// "threads-max" goes through the task-creation limit's own check.
static int threads_max_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int value;
  // As with "pid_max", this preloads the local so that an ignored write passes on the present
  // limit and not an unset int.
  threads_max_sysctl(false, &value);
  struct sysctl_table copy = *entry;
  copy.data = &value;
  int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  return threads_max_sysctl(true, &value);
}

// "tainted": the taint mask; a write (CAP_SYS_ADMIN) adds flags 1 to 17, never clears one.
static int taint_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  // The parser works on this copy of the mask, so nothing is tainted until the checks below have
  // passed.
  unsigned long tmp = taint_mask_get();
  struct sysctl_table copy = *entry;
  copy.data = &tmp;
  // This handler needs the size of an unsigned long, because the vector code derives its element
  // count from maxlen.
  copy.maxlen = sizeof(tmp);
  int err = proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  // Tested on the whole mask before the loop, so a refused write adds none of its flags.
  if (panic_on_taint_user_lock && (tmp & panic_on_taint)) return -EINVAL;
  // Writing 6 (bits 1 and 2) adds flags 1 and 2. Bit 0 and bits above 17 are passed over without
  // an error.
  for (unsigned int flag = 1; flag <= 17; flag++)
    if (tmp & (1ul << flag)) add_taint(flag, LOCKDEP_STILL_OK);
  return 0;
}

// "cad_pid": the process that gets the reboot key combination's signal.
static int cad_pid_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // The number shown is the one the reader's own pid namespace gives the process.
  int tmp = pid_vnr(cad_pid);
  struct sysctl_table copy = *entry;
  copy.data = &tmp;
  copy.maxlen = sizeof(tmp);
  int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  // The lookup takes a reference, which passes to cad_pid below. An unknown number fails with
  // -ESRCH and keeps the previous process.
  struct pid *new_pid = find_get_pid(tmp);
  if (!new_pid) return -ESRCH;
  struct pid *old = cad_pid;
  cad_pid = new_pid;
  // Dropped after the switch, so that cad_pid is not left naming a pid whose reference is already
  // gone.
  put_pid(old);
  return 0;
}

// Entries with no .data depend on a handler that finds its own value, as a generic one would treat
// them as empty. Bounds must have the type the handler reads: pointers to int for the minmax int
// handlers. "printk" is a vector of four ints, and "printk_ratelimit" is stored in jiffies but
// shown in seconds. The two limits cast from const rely on mode 0444 to keep writes away. The
// empty last element ends the table.
static struct sysctl_table kern_table[] = {
    {.name = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {.name = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {.name = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
     .handler = proc_doulongvec_minmax},
    {.name = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.name = "tainted", .maxlen = sizeof(unsigned long), .mode = 0644, .handler = taint_handler},
    {.name = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .handler = cad_pid_handler},
    {.name = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = (void *)&sysctl_minus_one, .extra2 = SYSCTL_ONE},
    {.name = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax_admin, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sysctl_vals[3]},
    {.name = "unprivileged_bpf_disabled", .data = &unprivileged_bpf_disabled, .maxlen = sizeof(int), .mode = 0644,
     .handler = bpf_unpriv_handler, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sysctl_vals[3]},
    {.name = "bpf_stats_enabled", .maxlen = sizeof(int), .mode = 0644, .handler = bpf_stats_handler},
    {.name = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {.name = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_jiffies},
    {.name = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&printk_delay_max},
    {.name = "real-root-dev", .data = &real_root_dev, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {.name = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "pid_max", .maxlen = sizeof(int), .mode = 0644, .handler = pid_max_handler},
    {.name = "threads-max", .maxlen = sizeof(int), .mode = 0644, .handler = threads_max_handler},
    {.name = "sched_child_runs_first", .data = &sched_child_runs_first, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {.name = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
     .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sysctl_vals[4]},
    {.name = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec_minmax,
     .extra1 = SYSCTL_ZERO, .extra2 = (void *)&sysctl_vals[4]},
    {.name = "hotplug", .data = uevent_helper, .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644, .handler = proc_dostring},
    {.name = "ngroups_max", .data = (void *)&ngroups_max, .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
    {.name = "cap_last_cap", .data = (void *)&cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
     .handler = proc_dointvec},
    {.name = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

// With extra1 alone, the int entries refuse negative values and are otherwise limited only by
// INT_MAX. "mmap_min_addr" is an unsigned long and goes through a handler of its own.
static struct sysctl_table vm_table[] = {
    {.name = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.name = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.name = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .handler = mmap_min_addr_handler},
    {.name = "vdso_enabled", .data = &vdso32_enabled, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {},
};

// Nothing but the end marker: these three give the base table a child to name for each directory.
// Files for "fs" come from the registrations further down.
static struct sysctl_table debug_table[] = {{}};
static struct sysctl_table dev_table[] = {{}};
static struct sysctl_table fs_table[] = {{}};

// Each .child makes the entry a directory, which is why these have a mode but no data or handler.
static struct sysctl_table sysctl_base_table[] = {
    {.name = "kernel", .mode = 0555, .child = kern_table},
    {.name = "vm", .mode = 0555, .child = vm_table},
    {.name = "fs", .mode = 0555, .child = fs_table},
    {.name = "debug", .mode = 0555, .child = debug_table},
    {.name = "dev", .mode = 0555, .child = dev_table},
    {},
};

// Stops at the first failure and returns -ENOMEM for whichever table it was; tables registered
// before that are not taken down here.
int sysctl_base_tables_register(void) {
  // The base directories go in ahead of the tables that are registered under "kernel" and "fs".
  if (!register_sysctl_table(sysctl_base_table)) return -ENOMEM;
  // The tables their owners left for the tree.
  if (!register_sysctl("kernel", uts_kern_table)) return -ENOMEM;
  if (!register_sysctl("kernel", kmod_sysctls)) return -ENOMEM;
  // The path may name a deeper directory, here one below "kernel", as with "fs/inotify" at the
  // end.
  if (!register_sysctl("kernel/usermodehelper", usermodehelper_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", fs_files_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", fs_cache_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", fs_protected_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", fs_namespace_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", fs_pipe_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", aio_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", dnotify_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs", coredump_fs_sysctls)) return -ENOMEM;
  // Core dump settings are split over two directories, so they need two tables and two calls.
  if (!register_sysctl("kernel", coredump_kern_sysctls)) return -ENOMEM;
  if (!register_sysctl("fs/inotify", inotify_sysctls)) return -ENOMEM;
  return 0;
}
