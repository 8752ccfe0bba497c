// Stack dumps: the banner that heads every register or stack dump, the
// call trace of the current task, the memory totals of a memory report and
// backtraces requested of processors through NMIs.
#include "nolvo/kernel.h"
#include "nolvo/printk_safe.h"
#include "nolvo/bitops.h"
#include "nolvo/delay.h"
#include "nolvo/crash_core.h"
#include "nolvo/dump_stack.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/sched.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"

#define MODULE_PARAM_PREFIX "nmi_backtrace."
#include "nolvo/moduleparam.h"

const char *taint_flags_string(void);

char dump_stack_hardware_desc[DUMP_STACK_DESC_LEN];

// The processors of this configuration: CPU 0 only.
constexpr unsigned int nr_backtrace_cpus = 1;
constexpr unsigned int this_cpu = 0;

namespace {

// The kernel version text: the build number and tag of this release.
constexpr char kernel_version_text[] = "#1 Pelcorn";

} // namespace

void dump_stack_hardware_description(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(dump_stack_hardware_desc, sizeof(dump_stack_hardware_desc), fmt, args);
  va_end(args);
}

void __show_regs_task_banner(const char *log_lvl, const char *version) {
  const char *space = strchr(version, ' ');
  int version_len = space ? (int)(space - version) : (int)strlen(version);
  const struct task_struct *task = current_task;
  printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, (int)this_cpu,
         task ? task->pid : 0, task ? task->comm : "", kexec_crash_loaded() ? "Kdump: loaded " : "",
         taint_flags_string(), nolvo_release, version_len, version);
  if (dump_stack_hardware_desc[0] != '\0')
    printk("%sHardware name: %s\n", log_lvl, dump_stack_hardware_desc);
  worker_info_print(log_lvl, current_task);
}

void show_regs_task_banner(const char *log_lvl) {
  __show_regs_task_banner(log_lvl, kernel_version_text);
}

// The call trace of the current task from the frame at `bp` upwards.
void dump_stack_trace_from(unsigned long bp, const char *log_lvl) {
  x86_show_trace(nullptr, nullptr, (unsigned long *)bp, log_lvl);
}

// The banner, the registers of the frame and, for a kernel frame, the call
// trace through it.
void dump_stack_regs(const struct saved_regs *regs, const char *log_lvl) {
  x86_show_registers((struct saved_regs *)regs);
}

void dump_stack(void) {
  show_regs_task_banner("");
  x86_show_stack(nullptr, nullptr, "");
}

// ---- memory totals --------------------------------------------------------

namespace {
// Page counts summed over every zone of every online node.
struct zone_page_totals {
  unsigned long present;    // pages present
  unsigned long highmem;    // present pages of the high-memory and movable zones
  unsigned long reserved;   // present minus managed pages
};

zone_page_totals sum_zone_pages() {
  zone_page_totals t = {0, 0, 0};
  struct pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    for (int i = 0; i < MAX_NR_ZONES; i++) {
      const struct zone *zone = &pgdat->node_zones[i];
      if (!populated_zone(zone)) continue;
      t.present += zone->present_count;
      if (is_highmem_idx(i)) t.highmem += zone->present_count;
      t.reserved += zone->present_count - zone_managed_pages(zone);
    }
  }
  return t;
}
} // namespace

void report_memory_totals(unsigned int filter, const unsigned long *nodemask) {
  printk("Mem-Info:\n");
  print_free_areas(filter, nodemask);
  zone_page_totals t = sum_zone_pages();
  printk("%lu pages RAM\n", t.present);
  printk("%lu pages HighMem/MovableOnly\n", t.highmem);
  printk("%lu pages reserved\n", t.reserved);
}

// ---- NMI backtraces -------------------------------------------------------

bool nmi_backtrace_idle;
module_param_named(backtrace_idle, nmi_backtrace_idle, bool, 0644);

namespace {
// One bit per processor asked for a backtrace.
unsigned long backtrace_mask;
// Bit 0: a backtrace request is being served.
unsigned long backtrace_flag;
constexpr unsigned long cpu_bits = (1ul << nr_backtrace_cpus) - 1;
constexpr int backtrace_wait_ms = 10000;
} // namespace

void nmi_backtrace_trigger(const unsigned long *mask, bool exclude_self,
                           nmi_backtrace_raise_fn raise) {
  if (test_and_set_bit(0, &backtrace_flag)) return;  // another request is running

  WRITE_ONCE(backtrace_mask, *mask & cpu_bits);
  if (exclude_self) clear_bit(this_cpu, &backtrace_mask);

  if (test_bit(this_cpu, &backtrace_mask)) {
    pr_warn("NMI backtrace for cpu %d\n", (int)this_cpu);
    dump_stack();
    clear_bit(this_cpu, &backtrace_mask);
  }

  if (READ_ONCE(backtrace_mask)) {
    unsigned long pending = READ_ONCE(backtrace_mask);
    pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", (int)this_cpu, (int)nr_backtrace_cpus,
            &pending);
    raise(&pending);
  }

  for (int i = 0; i < backtrace_wait_ms && READ_ONCE(backtrace_mask); i++) {
    __udelay(1000);
    cpu_relax();
  }

  printk_safe_flush_buffers();
  clear_bit(0, &backtrace_flag);
}

bool nmi_backtrace_here(struct saved_regs *regs) {
  if (!test_bit(this_cpu, &backtrace_mask)) return false;

  if (nmi_backtrace_idle || !regs) {
    pr_warn("NMI backtrace for cpu %d\n", (int)this_cpu);
    if (regs) dump_stack_regs(regs, "");
    else dump_stack();
  } else if (address_in_idle_text(regs->ip)) {
    pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", (int)this_cpu, (void *)regs->ip);
  } else {
    pr_warn("NMI backtrace for cpu %d\n", (int)this_cpu);
    dump_stack_regs(regs, "");
  }

  clear_bit(this_cpu, &backtrace_mask);
  return true;
}
