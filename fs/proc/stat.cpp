// /proc/stat: processor times in clock ticks, interrupt counts per line,
// context switches, boot time, forks, runnable and blocked tasks, and
// softirq counts.
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/irqdesc.h"
#include "nolvo/math64.h"
#include "nolvo/proc_fixed.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/softirq.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/hw_irq.h"

// The accounting's counters in the order of the "cpu" line.
static constexpr int proc_cpu_time_order[PROC_CPU_TIMES] = {
    CPUTIME_USER, CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
    CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

void proc_cpu_times(u64 times[PROC_CPU_TIMES]) {
  for (int i = 0; i < PROC_CPU_TIMES; i++) times[i] = READ_ONCE(kernel_cpustat.cpustat[proc_cpu_time_order[i]]);
}

u64 proc_cpu_idle_time(void) { return READ_ONCE(kernel_cpustat.cpustat[CPUTIME_IDLE]); }

namespace {

u64 ns_to_ticks(u64 ns) { return div_u64(ns, 1000000000u / 100); }

void show_cpu_line(struct seq_file *m, const char *name, const u64 *times) {
  seq_puts(m, name);
  for (int i = 0; i < PROC_CPU_TIMES; i++) seq_put_decimal_ull(m, " ", ns_to_ticks(times[i]));
  seq_putc(m, '\n');
}

// Lines with no descriptor print " 0", in runs of up to 16 at a time.
void show_unallocated(struct seq_file *m, unsigned int count) {
  static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
  static_assert(sizeof(zeros) - 1 == 32);
  while (count) {
    unsigned int run = count < 16 ? count : 16;
    seq_write(m, zeros, 2 * run);
    count -= run;
  }
}

void show_interrupt_counts(struct seq_file *m) {
  unsigned int lines = (unsigned int)nr_irqs, i = 0;
  for (;;) {
    unsigned int next = irq_next_allocated(i);
    if (next >= lines) break;
    show_unallocated(m, next - i);
    seq_put_decimal_ull(m, " ", irq_total_count_user(next));
    i = next + 1;
  }
  show_unallocated(m, lines - i);
}

} // namespace

int proc_stat_show(struct seq_file *m, void *v) {
  u64 times[PROC_CPU_TIMES];
  proc_cpu_times(times);
  show_cpu_line(m, "cpu ", times);
  show_cpu_line(m, "cpu0", times);

  u64 total = x86_irq_counts_sum() + x86_irq_error_count();
  for (unsigned int i = 0; i < (unsigned int)nr_irqs; i++) total += irq_total_count(i);
  seq_put_decimal_ull(m, "intr ", total);
  show_interrupt_counts(m);

  struct sec_nsec64 boot;
  getboottime64(&boot);
  seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             (unsigned long long)context_switch_count_total(), (unsigned long long)boot.tv_sec,
             READ_ONCE(fork_total), (unsigned long)runqueue_running_count(),
             (unsigned long)runqueue_iowait_count());

  // Each count read once: the total is the sum of the counts shown beside it, even when a
  // softirq runs while the line is made.
  u64 runs[NR_SOFTIRQS], softirqs = 0;
  for (int i = 0; i < NR_SOFTIRQS; i++) softirqs += runs[i] = READ_ONCE(softirq_run_counts[i]);
  seq_put_decimal_ull(m, "softirq ", softirqs);
  for (int i = 0; i < NR_SOFTIRQS; i++) seq_put_decimal_ull(m, " ", runs[i]);
  seq_putc(m, '\n');
  return 0;
}

static int proc_stat_open(struct inode *inode, struct file *file) {
  return single_open_size(file, proc_stat_show, nullptr, 1152 + 2 * (size_t)nr_irqs);
}

const struct proc_entry_ops proc_stat_entry_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = proc_stat_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
