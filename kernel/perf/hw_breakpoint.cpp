// Hardware breakpoints: the "breakpoint" PMU (type 5), the slot accounting
// that keeps the pinned breakpoints of any task plus those bound to this
// CPU within its four debug registers, and the registration calls of
// tracers and kernel code.  The debug registers themselves are the x86
// back-end's.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/notifier.h"
#include "nolvo/percpu.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Slots that one breakpoint takes. It does not depend on kind or length, so changing the kind
// never changes the total.
constexpr int BP_WEIGHT = 1;

// All fields are changed under bp_mutex, except by the debugger calls, which only test it. The
// histogram has one entry per debug register, and tasks without breakpoints are not in it.
struct bp_slots {
  int cpu_slots_used;                 // CPU-bound breakpoints
  unsigned int *task_usage_histogram; // entry i: tasks using i + 1 slots
  struct list_head task_bps;          // every task-bound breakpoint
  int flexible;                       // always 0: every breakpoint is pinned
  int nr_slots;
  bool initialised;
};
bp_slots slots = {0, nullptr, LIST_HEAD_INIT(slots.task_bps), 0, 0, false};
DEFINE_MUTEX(bp_mutex);

// Refuses an empty kind and one that asks for read, write and execute at once.
bool kind_invalid(u32 kind) { return kind == 0 || kind == (HW_BREAKPOINT_R | HW_BREAKPOINT_W | HW_BREAKPOINT_X); }

// Slots the breakpoints of the event's task take on its CPU.
int task_usage(struct task_struct *task, int cpu) {
  // Counted afresh from the list each time. A breakpoint with cpu -1 counts on every CPU, and a
  // cpu argument of -1 counts all of the task's breakpoints.
  int n = 0;
  struct perf_event *bp;
  list_for_each_entry(bp, &slots.task_bps, bp_entry)
    if (bp->task == task && (bp->cpu == -1 || cpu == -1 || bp->cpu == cpu)) n += BP_WEIGHT;
  return n;
}

int max_task_usage(void) {
  // Looks for the highest entry in use. With entries 2, 0, 1, 0 two tasks use one slot and one
  // task uses three, so the result is 3.
  for (int i = slots.nr_slots - 1; i >= 0; i--)
    if (slots.task_usage_histogram[i]) return i + 1;
  return 0;
}

int busy_slots(struct perf_event *bp) {
  // One CPU: the event's CPU and "every CPU" are the same one.
  int n = slots.cpu_slots_used;
  // A CPU-bound breakpoint has to fit beside whichever task runs, so the heaviest task counts. A
  // task-bound one shares the registers only with its own task's and the CPU-bound ones.
  if (!bp->task)
    n += max_task_usage();
  else
    n += task_usage(bp->task, bp->cpu);
  return n;
}

void histogram_move(int from_usage, int to_usage) {
  // Usage 0 has no entry, so a task's first breakpoint only adds and its last one only removes. A
  // move from 2 to 3 lowers entry 1 and raises entry 2.
  if (from_usage > 0) slots.task_usage_histogram[from_usage - 1]--;
  if (to_usage > 0) slots.task_usage_histogram[to_usage - 1]++;
}

int reserve_nolock(struct perf_event *bp, u32 kind) {
  if (!slots.initialised) return -ENOMEM;
  if (kind_invalid(kind)) return -EINVAL;
  // With four registers, one CPU-bound breakpoint and a task using two, another CPU-bound one
  // makes 1 + 2 + 1 = 4 and fits. The next makes 5 and gets -ENOSPC.
  if (busy_slots(bp) + BP_WEIGHT + (slots.flexible ? 1 : 0) > slots.nr_slots) return -ENOSPC;
  if (!bp->task) {
    slots.cpu_slots_used += BP_WEIGHT;
  } else {
    // The usage is taken before the breakpoint joins the list, otherwise it would count itself.
    // release_nolock likewise takes it before unlinking, so there it is included.
    int u = task_usage(bp->task, -1);
    histogram_move(u, u + BP_WEIGHT);
    list_add_tail(&bp->bp_entry, &slots.task_bps);
  }
  return 0;
}

void release_nolock(struct perf_event *bp, u32 kind) {
  if (kind_invalid(kind)) return;
  if (!bp->task) {
    slots.cpu_slots_used -= BP_WEIGHT;
  } else {
    int u = task_usage(bp->task, -1);
    histogram_move(u, u - BP_WEIGHT);
    list_del_init(&bp->bp_entry);
  }
}

int reserve(struct perf_event *bp, u32 kind) {
  mutex_lock(&bp_mutex);
  int ret = reserve_nolock(bp, kind);
  mutex_unlock(&bp_mutex);
  return ret;
}

void release(struct perf_event *bp, u32 kind) {
  mutex_lock(&bp_mutex);
  release_nolock(bp, kind);
  mutex_unlock(&bp_mutex);
}

// Fills info only and leaves the event alone. A kernel address needs CAP_SYS_ADMIN and contradicts
// an event that skips the kernel.
int parse(struct perf_event *bp, const struct perf_open_attr *attr, struct x86_breakpoint_info *info) {
  int err = x86_breakpoint_attr_to_arch(bp, attr, info);
  if (err) return err;
  if (x86_breakpoint_range_is_kernel(info)) {
    if (attr->flags & perf_attr_skip_kernel) return -EINVAL;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  }
  return 0;
}

void bp_destroy(struct perf_event *bp) { release(bp, bp->attr.bp_kind); }

int bp_event_init(struct perf_event *bp) {
  // -ENOENT says that the event is of another type, as opposed to a breakpoint with bad
  // attributes.
  if (bp->attr.type != PERF_TYPE_BREAKPOINT) return -ENOENT;
  if (bp->attr.sample_kinds & perf_sample_with_branch_stack) return -EOPNOTSUPP;
  INIT_LIST_HEAD(&bp->bp_entry);
  int err = reserve(bp, bp->attr.bp_kind);
  if (err) return err;
  struct x86_breakpoint_info info = {};
  err = parse(bp, &bp->attr, &info);
  if (err) {
    // on_destroy is set only on success, so the slot has to be given back here.
    release(bp, bp->attr.bp_kind);
    return err;
  }
  bp->bp_info = info;
  bp->on_destroy = bp_destroy;
  return 0;
}

int bp_add(struct perf_event *bp, int flags) {
  bp->hw_state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
  if (perf_is_sampling(bp)) {
    bp->period_last = bp->period;
    perf_sw_elapsed_periods(bp);
  }
  // The accounting reserved room when the event was created. A debug register is claimed only now,
  // as the event is scheduled in.
  return x86_debugreg_slot_claim(bp);
}
void bp_del(struct perf_event *bp, int) { x86_debugreg_slot_release(bp); }
void bp_start(struct perf_event *bp, int) { bp->hw_state = 0; }
// Leaves the debug register claimed and only sets the flag, which makes perf_bp_trigger ignore
// hits.
void bp_stop(struct perf_event *bp, int) { bp->hw_state = PERF_HES_STOPPED; }
void bp_read(struct perf_event *bp) { x86_breakpoint_pmu_read(bp); }

struct pmu bp_pmu = {
    .task_ctx_kind = perf_sw_context,
    .event_init = bp_event_init,
    .add = bp_add,
    .del = bp_del,
    .start = bp_start,
    .stop = bp_stop,
    .read = bp_read,
};

// The new attributes applied; with `check` only address, kind, length and
// start_disabled may differ from the event's.
int modify_check(struct perf_event *bp, struct perf_open_attr *attr, bool check) {
  struct x86_breakpoint_info info = {};
  int err = parse(bp, attr, &info);
  if (err) return err;
  if (check) {
    // The permitted fields are copied into the old attributes, so any difference that memcmp still
    // finds lies in a field that may not change. Without the check, such differences are ignored,
    // as only these fields are applied below.
    struct perf_open_attr old = bp->attr;
    old.config1 = attr->config1;
    old.bp_kind = attr->bp_kind;
    old.config2 = attr->config2;
    old.flags = (old.flags & ~perf_attr_start_disabled) | (attr->flags & perf_attr_start_disabled);
    if (memcmp(&old, attr, sizeof(old))) return -EINVAL;
  }
  u32 old_kind = bp->attr.bp_kind;
  if (old_kind != attr->bp_kind) {
    mutex_lock(&bp_mutex);
    // The old slot is given up first, so that a full set of registers does not block the change.
    // Holding the mutex across both steps keeps others from taking the slot, and on failure the
    // old kind is reserved again.
    release_nolock(bp, old_kind);
    err = reserve_nolock(bp, attr->bp_kind);
    if (err) {
      WARN_ON(reserve_nolock(bp, old_kind));
      mutex_unlock(&bp_mutex);
      return err;
    }
    mutex_unlock(&bp_mutex);
  }
  // Reached only when nothing can fail any more, so an error leaves the event's attributes and
  // info as they were.
  bp->attr.config1 = attr->config1;
  bp->attr.bp_kind = attr->bp_kind;
  bp->attr.config2 = attr->config2;
  bp->attr.flags = (bp->attr.flags & ~perf_attr_start_disabled) | (attr->flags & perf_attr_start_disabled);
  bp->bp_info = info;
  return 0;
}

}  // namespace

struct x86_breakpoint_info *perf_bp_info(struct perf_event *event) { return &event->bp_info; }

struct perf_event *register_user_hw_breakpoint(struct perf_open_attr *attr, perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *task) {
  return perf_event_create_kernel_counter(attr, -1, task, triggered, context);
}

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_open_attr *attr) {
  // With interrupts off on the breakpoint's own task, the variant that acts on the spot is used in
  // place of the general one.
  if (irqs_disabled() && bp->ctx && bp->ctx->task == current_task)
    perf_event_disable_here(bp);
  else
    perf_event_disable(bp);
  int err = modify_check(bp, attr, false);
  // Runs after a failure too. The old attributes are then still in place and decide whether the
  // breakpoint goes back on.
  if (!(bp->attr.flags & perf_attr_start_disabled)) perf_event_enable(bp);
  return err;
}

int hw_bp_modify_from_file(struct perf_event *bp, struct perf_open_attr *attr) {
  // The ioctl path holds the context lock already, hence the _nolock calls.
  perf_event_disable_nolock(bp);
  int err = modify_check(bp, attr, true);
  if (!(bp->attr.flags & perf_attr_start_disabled)) perf_event_enable_nolock(bp);
  return err;
}

void unregister_hw_breakpoint(struct perf_event *bp) {
  if (!bp) return;
  perf_event_release_kernel(bp);
}

struct perf_event **register_wide_hw_breakpoint(struct perf_open_attr *attr, perf_overflow_handler_t triggered,
                                                void *context) {
  struct perf_event **table = (struct perf_event **)__alloc_percpu(sizeof(struct perf_event *), sizeof(void *));
  if (!table) return (struct perf_event **)ERR_PTR(-ENOMEM);
  int cpu;
  for_each_possible_cpu(cpu) {
    struct perf_event *bp = perf_event_create_kernel_counter(attr, cpu, nullptr, triggered, context);
    if (IS_ERR(bp)) {
      // Takes back the breakpoints made so far. CPUs not reached have null entries, which the
      // unregister call skips, and the error pointer itself is never stored in the table.
      unregister_wide_hw_breakpoint(table);
      return (struct perf_event **)bp;
    }
    *per_cpu_ptr(table, cpu) = bp;
  }
  return table;
}

void unregister_wide_hw_breakpoint(struct perf_event **table) {
  int cpu;
  for_each_possible_cpu(cpu) {
    struct perf_event *bp = *per_cpu_ptr(table, cpu);
    if (bp) unregister_hw_breakpoint(bp);
  }
  free_percpu(table);
}

// Delivers one hit with the breakpoint's address, unless the event is stopped or leaves out the
// mode in which the hit came.
void perf_bp_trigger(struct perf_event *bp, struct saved_regs *regs) {
  if (bp->hw_state & PERF_HES_STOPPED) return;
  if ((bp->attr.flags & perf_attr_skip_user) && user_mode(regs)) return;
  if ((bp->attr.flags & perf_attr_skip_kernel) && !user_mode(regs)) return;
  perf_swevent_deliver(bp, 1, regs, bp->attr.config1);
}

int hw_bp_debugger_reserve(struct perf_event *bp) {
  // Does not wait for the mutex: if someone holds it, the call fails with -1 and the accounting
  // stays as it was.
  if (mutex_is_locked(&bp_mutex)) return -1;
  return reserve_nolock(bp, bp->attr.bp_kind);
}

int hw_bp_debugger_release(struct perf_event *bp) {
  if (mutex_is_locked(&bp_mutex)) return -1;
  release_nolock(bp, bp->attr.bp_kind);
  return 0;
}

void hw_breakpoint_setup(void) {
  int err = -ENOMEM;
  slots.nr_slots = HBP_NUM;
  slots.task_usage_histogram = (unsigned int *)kzalloc(HBP_NUM * sizeof(unsigned int), GFP_KERNEL);
  if (slots.task_usage_histogram) {
    // Set before the PMU is registered, because reserve_nolock answers -ENOMEM until then and
    // events can be created once the PMU is known.
    slots.initialised = true;
    err = perf_pmu_register(&bp_pmu, "breakpoint", PERF_TYPE_BREAKPOINT);
    if (!err) err = register_die_notifier(&x86_breakpoint_exceptions_nb);
  }
  if (err) WARN(1, "hw_breakpoint initialization failed with: %d", err);
}
