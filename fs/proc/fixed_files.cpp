// The fixed files in the root of /proc that show system-wide state:
// "cmdline", "consoles", "cpuinfo", "devices", "interrupts", "loadavg",
// "uptime", "version", "softirqs" and "vmallocinfo" ("meminfo" and "stat"
// have files of their own).  Times are in hundredths of a second.
#include "nolvo/kernel.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "nolvo/cdev.h"
#include "nolvo/console.h"
#include "nolvo/init.h"
#include "nolvo/irqdesc.h"
#include "nolvo/kdev_t.h"
#include "nolvo/loadavg.h"
#include "nolvo/math64.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/proc_fs.h"
#include "nolvo/proc_fixed.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/softirq.h"
#include "nolvo/startup.h"
#include "nolvo/timekeeping.h"
#include "nolvo/tty.h"
#include "nolvo/utsname.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"
#include "internal.h"

// ---- cmdline ------------------------------------------------------------------------------------

int proc_cmdline_show(struct seq_file *m, void *v) {
  seq_puts(m, saved_cmdline ? saved_cmdline : "");
  seq_putc(m, '\n');
  return 0;
}

// ---- consoles -----------------------------------------------------------------------------------

const struct proc_console_flag proc_console_flag_letters[6] = {
    {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
    {CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
};

int proc_consoles_show(struct seq_file *m, void *v) {
  struct console *con = (struct console *)v;
  char flags[ARRAY_SIZE(proc_console_flag_letters) + 1];
  for (size_t i = 0; i < ARRAY_SIZE(proc_console_flag_letters); i++)
    flags[i] = (con->flags & proc_console_flag_letters[i].flag) ? proc_console_flag_letters[i].letter : ' ';
  flags[ARRAY_SIZE(proc_console_flag_letters)] = 0;
  seq_setwidth(m, 21 - 1);
  seq_printf(m, "%s%d", con->name, con->index);
  seq_pad(m, ' ');
  seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
  int index = 0;
  struct tty_driver *driver = con->device ? con->device(con, &index) : nullptr;
  if (driver) {
    dev_t dev = MKDEV((unsigned int)driver->major, (unsigned int)driver->minor_start) + (dev_t)index;
    seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
  }
  seq_putc(m, '\n');
  return 0;
}

static void *proc_consoles_start(struct seq_file *m, loff_t *pos) {
  loff_t off = 0;
  console_lock();
  struct console *con = console_drivers;
  while (con && off++ < *pos) con = con->next;
  return con;
}

static void *proc_consoles_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return ((struct console *)v)->next;
}

static void proc_consoles_stop(struct seq_file *m, void *v) { console_unlock(); }

static const struct seq_ops proc_consoles_ops = {
    .start = proc_consoles_start,
    .stop = proc_consoles_stop,
    .next = proc_consoles_next,
    .show = proc_consoles_show,
};

// ---- cpuinfo ------------------------------------------------------------------------------------

int proc_show_cpuinfo_record(struct seq_file *m, void (*show)(struct cpuinfo_seq *out, const void *arg),
                             const void *arg) {
  struct cpuinfo_seq out;
  out.size = seq_get_buf(m, &out.buf);
  out.count = 0;
  if (!out.size) {
    seq_commit(m, -1);
    return 0;
  }
  show(&out, arg);
  seq_commit(m, cpuinfo_seq_overflowed(&out) ? -1 : (int)out.count);
  return 0;
}

// The processor records print into the free part of the file's buffer.
static int proc_cpuinfo_show(struct seq_file *m, void *v) {
  return proc_show_cpuinfo_record(
      m, [](struct cpuinfo_seq *out, const void *c) { cpuinfo_show(out, (const struct cpu_data *)c); }, v);
}

static void *proc_cpuinfo_start(struct seq_file *m, loff_t *pos) { return cpuinfo_start(pos); }
static void *proc_cpuinfo_next(struct seq_file *m, void *v, loff_t *pos) { return cpuinfo_next(v, pos); }
static void proc_cpuinfo_stop(struct seq_file *m, void *v) { cpuinfo_stop(v); }

static const struct seq_ops proc_cpuinfo_ops = {
    .start = proc_cpuinfo_start,
    .stop = proc_cpuinfo_stop,
    .next = proc_cpuinfo_next,
    .show = proc_cpuinfo_show,
};

static int proc_cpuinfo_open(struct inode *inode, struct file *file) {
  aperfmperf_refresh_all();
  return seq_open(file, &proc_cpuinfo_ops);
}

static const struct proc_entry_ops proc_cpuinfo_entry_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_cpuinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release,
};

// ---- devices ------------------------------------------------------------------------------------

#define PROC_DEVICES_CHAR 512
#define PROC_DEVICES_END 1024

int proc_devices_show(struct seq_file *m, void *v) {
  int i = (int)*(loff_t *)v;
  if (i < PROC_DEVICES_CHAR) {
    if (i == 0) seq_puts(m, "Character devices:\n");
    chrdev_show_major(m, (unsigned int)i);
  } else {
    i -= PROC_DEVICES_CHAR;
    if (i == 0) seq_puts(m, "\nBlock devices:\n");
    blkdev_majors_show(m, (unsigned int)i);
  }
  return 0;
}

static void *proc_devices_start(struct seq_file *m, loff_t *pos) { return *pos < PROC_DEVICES_END ? pos : nullptr; }

static void *proc_devices_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return *pos < PROC_DEVICES_END ? pos : nullptr;
}

static void proc_positions_stop(struct seq_file *m, void *v) {}

static const struct seq_ops proc_devices_ops = {
    .start = proc_devices_start,
    .stop = proc_positions_stop,
    .next = proc_devices_next,
    .show = proc_devices_show,
};

// ---- interrupts ---------------------------------------------------------------------------------

static void *proc_interrupts_start(struct seq_file *m, loff_t *pos) { return *pos > nr_irqs ? nullptr : pos; }

static void *proc_interrupts_next(struct seq_file *m, void *v, loff_t *pos) {
  ++*pos;
  return *pos > nr_irqs ? nullptr : pos;
}

static const struct seq_ops proc_interrupts_ops = {
    .start = proc_interrupts_start,
    .stop = proc_positions_stop,
    .next = proc_interrupts_next,
    .show = interrupt_list_show,
};

// ---- loadavg ------------------------------------------------------------------------------------

int proc_loadavg_show(struct seq_file *m, void *v) {
  char text[64];
  struct pid_namespace *ns = task_active_pid_ns(current_task);
  int last_pid = (int)ns->id_tree.next_id - 1;
  int len = loadavg_format(text, sizeof(text), READ_ONCE(task_total), last_pid);
  seq_write(m, text, (size_t)len);
  return 0;
}

// ---- uptime -------------------------------------------------------------------------------------

// Nanoseconds as seconds and hundredths.
static void seq_put_hundredths(struct seq_file *m, u64 ns, const char *end) {
  u32 rem;
  u64 sec = div_u64_rem(ns, 1000000000u, &rem);
  seq_printf(m, "%lu.%02lu%s", (unsigned long)sec, (unsigned long)(rem / 10000000u), end);
}

int proc_uptime_show(struct seq_file *m, void *v) {
  u64 uptime = (u64)ktime_get_boottime();
  u64 idle = proc_cpu_idle_time();
  seq_put_hundredths(m, uptime, " ");
  seq_put_hundredths(m, idle, "\n");
  return 0;
}

// ---- version ------------------------------------------------------------------------------------

#define PROC_VERSION_BUILD "nolvo@pelcorn"
#define PROC_VERSION_TOOLCHAIN "gcc version " __VERSION__

int proc_version_show(struct seq_file *m, void *v) {
  struct new_utsname *name = utsname();
  seq_printf(m, "%s version %s (%s) (%s) %s\n", name->sysname, name->release, PROC_VERSION_BUILD,
             PROC_VERSION_TOOLCHAIN, name->version);
  return 0;
}

// ---- softirqs -----------------------------------------------------------------------------------

int proc_softirqs_show(struct seq_file *m, void *v) {
  seq_printf(m, "%20s", "");
  seq_printf(m, "CPU%-8d", 0);
  seq_putc(m, '\n');
  for (int i = 0; i < NR_SOFTIRQS; i++) {
    seq_printf(m, "%12s:", softirq_names[i]);
    seq_printf(m, " %10u", READ_ONCE(softirq_run_counts[i]));
    seq_putc(m, '\n');
  }
  return 0;
}

// ---- vmallocinfo --------------------------------------------------------------------------------

// The list prints into the free part of the file's buffer; a list longer
// than that marks it overflowed, so that the read retries with a larger one.
int proc_vmallocinfo_show(struct seq_file *m, void *v) {
  char *buf;
  size_t room = seq_get_buf(m, &buf);
  size_t len = room ? vmallocinfo_show(buf, room) : 0;
  seq_commit(m, !room || len >= room ? -1 : (int)len);
  return 0;
}

// ---- start-up -----------------------------------------------------------------------------------

static int __init proc_fixed_files_init(void) {
  proc_create_single_data("cmdline", 0, nullptr, proc_cmdline_show, nullptr);
  proc_create_seq_private("consoles", 0, nullptr, &proc_consoles_ops, 0, nullptr);
  proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_entry_ops);
  proc_create_seq_private("devices", 0, nullptr, &proc_devices_ops, 0, nullptr);
  proc_create_seq_private("interrupts", 0, nullptr, &proc_interrupts_ops, 0, nullptr);
  proc_create_single_data("loadavg", 0, nullptr, proc_loadavg_show, nullptr);
  proc_create_single_data("meminfo", 0, nullptr, proc_meminfo_show, nullptr);
  proc_create("stat", 0, nullptr, &proc_stat_entry_ops);
  proc_create_single_data("uptime", 0, nullptr, proc_uptime_show, nullptr);
  proc_create_single_data("version", 0, nullptr, proc_version_show, nullptr);
  proc_create_single_data("softirqs", 0, nullptr, proc_softirqs_show, nullptr);
  proc_create_single_data("vmallocinfo", 0400, nullptr, proc_vmallocinfo_show, nullptr);
  return 0;
}
fs_initcall(proc_fixed_files_init);
