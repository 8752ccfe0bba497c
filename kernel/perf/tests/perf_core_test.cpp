// The performance-event core against a test PMU with two counters and two
// address filters (the only hardware-kind PMU of this suite): type numbers
// of the registry, nested disabling, the rotation interval file, pinned
// groups that do not fit, exclusive groups, cancelled transactions, two
// full groups taking turns, the filter language, clone contexts swapped at
// a task switch (with the user page of a swapped inherit_counts count),
// exec clearing a copy's file ranges, a new executable
// mapping giving file filters their ranges, new filters reaching a copy
// counting in its own task, a PMU unregistered while a
// close or an exit frees its inherited copies, frequency steering,
// the clock periods, software-event periods with the recursion guard, the
// local read with periods, refresh limits and pausing (and the times of a
// sibling whose leader is off), the reset command's user page, kernel
// counters on a stopped CPU, per-task data of a fork's copies, group moves and the
// size limit of the open call, the sampled registers, an exiting child's
// read record ahead of its exit record, mapping a ring whose
// last mapping is going, the user pages of a waiting group, a
// driver's raw data in a sample, the sample sizes of a group as members
// come and go, and the CPU context of a hardware-kind PMU outliving it.
// Beside them: an exclusive PMU's count across refused events, the PMU
// search beside a group whose context is locked, and the switch hooks of a
// CPU-wide branch-stack event.
#include "../perf_internal.h"
#include "ring_listener.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/completion.h"
#include "nolvo/fcntl.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/open.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/perf_regs.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/workqueue.h"

namespace {

struct test_pmu_counts {
  int used, adds, dels, enables, disables, begins, commits, cancels, validates, stops;
};
test_pmu_counts tc;

int tp_init(struct perf_event *event);
int tp_add(struct perf_event *event, int) {
  if (tc.used >= 2) return -EAGAIN;
  tc.used++;
  tc.adds++;
  event->hw_state = 0;
  return 0;
}
void tp_del(struct perf_event *, int) {
  tc.used--;
  tc.dels++;
}
void tp_start(struct perf_event *event, int) { event->hw_state = 0; }
void tp_stop(struct perf_event *event, int) {
  event->hw_state = PERF_HES_STOPPED;
  tc.stops++;
}
void tp_read(struct perf_event *event) { atomic64_add(1, &event->count); }
void tp_enable(struct pmu *) { tc.enables++; }
void tp_disable(struct pmu *) { tc.disables++; }
void tp_begin(struct pmu *, unsigned int) { tc.begins++; }
int tp_commit(struct pmu *) {
  tc.commits++;
  return 0;
}
void tp_cancel(struct pmu *) { tc.cancels++; }
int tp_validate(struct list_head *) {
  tc.validates++;
  return 0;
}

struct pmu test_pmu = {
    .task_ctx_kind = perf_hw_context,
    .nr_addr_filters = 2,
    .enable = tp_enable,
    .disable = tp_disable,
    .event_init = tp_init,
    .add = tp_add,
    .del = tp_del,
    .start = tp_start,
    .stop = tp_stop,
    .read = tp_read,
    .txn_begin = tp_begin,
    .txn_commit = tp_commit,
    .txn_cancel = tp_cancel,
    .filters_validate = tp_validate,
};

int tp_init(struct perf_event *event) {
  if (event->attr.type != (u32)test_pmu.type) return -ENOENT;
  if (event->attr.config == 1) event->attach_flags |= PERF_ATTACH_TASK_DATA;  // asks for per-task data
  return 0;
}

int overflows;
void count_overflow(struct perf_event *, void *, struct saved_regs *) { overflows++; }
u64 sample_periods[4];
void note_period(struct perf_event *, void *data, struct saved_regs *) {
  if (overflows < 4) sample_periods[overflows] = ((struct perf_sample_info *)data)->period;
  overflows++;
}

struct perf_open_attr tp_attr(u64 flags = 0) {
  struct perf_open_attr a = {};
  a.type = (u32)test_pmu.type;
  a.size = sizeof(a);
  a.flags = flags;
  return a;
}

// Creates and installs an event as the open call does, optionally in a group.
struct perf_event *make(struct perf_open_attr a, struct task_struct *task, struct perf_event *leader = nullptr,
                        perf_overflow_handler_t handler = nullptr, int cpu = -2) {
  if (cpu == -2) cpu = task ? -1 : 0;
  struct perf_event *ev = perf_event_create(&a, cpu, task, leader, nullptr, handler, nullptr, -1);
  if (IS_ERR(ev)) return ev;
  ev->is_kernel_counter = true;
  if (ev->pmu->task_ctx_kind == perf_sw_context) ev->event_traits |= PERF_EV_SOFTWARE;
  struct perf_ctx *ctx = perf_ctx_find_or_make(ev->pmu, task, ev);
  if (IS_ERR(ctx)) {
    perf_event_free_unreferenced(ev);
    return (struct perf_event *)ctx;
  }
  mutex_lock(&ctx->mutex);
  perf_ctx_install_event(ctx, ev, cpu);
  ctx->pins--;
  mutex_unlock(&ctx->mutex);
  return ev;
}

void drop(struct perf_event *ev) {
  if (ev && !IS_ERR(ev)) perf_event_release_kernel(ev);
}

struct perf_cpu_ctx *tp_cpuctx() { return test_pmu.cpu_ctx; }

int suite_init() {
  int err = perf_pmu_register(&test_pmu, "ktest_pmu", -1);
  if (err) return err;
  // A long interval: the cases rotate by hand.
  return perf_mux_interval_store(&test_pmu, "100000");
}
void suite_exit() { perf_pmu_unregister(&test_pmu); }

// ---- the registry ----

void registry_types(struct ktest *t) {
  KT_EXPECT_GE(t, test_pmu.type, 6);
  struct pmu a = {}, b = {}, raw = {};
  a.task_ctx_kind = b.task_ctx_kind = raw.task_ctx_kind = perf_invalid_context;
  a.event_init = b.event_init = raw.event_init = tp_init;
  KT_ASSERT_EQ(t, perf_pmu_register(&a, "ktest_dyn_a", -1), 0);
  KT_ASSERT_EQ(t, perf_pmu_register(&b, "ktest_dyn_b", -1), 0);
  KT_EXPECT_EQ(t, b.type, a.type + 1);
  KT_EXPECT_GT(t, a.type, test_pmu.type);
  KT_EXPECT_EQ(t, perf_pmu_register(&raw, "ktest_raw", PERF_TYPE_RAW), 0);
  KT_EXPECT_EQ(t, raw.type, (int)PERF_TYPE_RAW);
  KT_EXPECT_TRUE(t, perf_pmu_by_type(PERF_TYPE_RAW) == &raw);
  perf_pmu_unregister(&raw);
  perf_pmu_unregister(&b);
  perf_pmu_unregister(&a);
  KT_EXPECT_TRUE(t, perf_pmu_by_type(PERF_TYPE_SOFTWARE) == nullptr);  // found by the list walk only
  KT_EXPECT_EQ(t, perf_swevent_pmu.type, (int)PERF_TYPE_SOFTWARE);
  KT_EXPECT_EQ(t, perf_cpu_clock_pmu.type, -1);
  // Type-1 events: the clocks first, then the software PMU.
  struct {
    u64 config;
    struct pmu *pmu;
    long err;
  } rows[] = {{0, &perf_cpu_clock_pmu, 0}, {1, &perf_task_clock_pmu, 0}, {2, &perf_swevent_pmu, 0},
              {10, &perf_swevent_pmu, 0}, {11, nullptr, -ENOENT}};
  for (auto &r : rows) {
    struct perf_open_attr at = {};
    at.type = PERF_TYPE_SOFTWARE;
    at.size = sizeof(at);
    at.config = r.config;
    struct perf_event *ev = perf_event_create_kernel_counter(&at, -1, current_task, nullptr, nullptr);
    if (r.err) {
      KT_EXPECT_EQ(t, PTR_ERR(ev), r.err);
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(ev));
    KT_EXPECT_TRUE(t, ev->pmu == r.pmu);
    drop(ev);
  }
}

void nested_disable_and_interval(struct ktest *t) {
  test_pmu_counts before = tc;
  perf_pmu_disable_nested(&test_pmu);
  perf_pmu_disable_nested(&test_pmu);
  perf_pmu_enable_nested(&test_pmu);
  perf_pmu_enable_nested(&test_pmu);
  KT_EXPECT_EQ(t, tc.disables - before.disables, 1);
  KT_EXPECT_EQ(t, tc.enables - before.enables, 1);
  KT_EXPECT_EQ(t, perf_mux_interval_store(&test_pmu, "0"), -EINVAL);
  KT_EXPECT_EQ(t, perf_mux_interval_store(&test_pmu, "x"), -EINVAL);
  KT_EXPECT_EQ(t, perf_mux_interval_store(&test_pmu, "100000"), 0);
  KT_EXPECT_EQ(t, test_pmu.mux_interval_ms, 100000);
  KT_EXPECT_EQ(t, tp_cpuctx()->mux_interval, 100000ull * 1000000ull);
}

// ---- scheduling rules ----

void pinned_group_to_error(struct ktest *t) {
  struct perf_event *l = make(tp_attr(perf_attr_pinned), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(l));
  struct perf_event *s1 = make(tp_attr(), nullptr, l), *s2 = make(tp_attr(), nullptr, l);
  KT_ASSERT_TRUE(t, !IS_ERR(s1) && !IS_ERR(s2));
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_ERROR);
  KT_EXPECT_EQ(t, tc.used, 0);
  // Enabling it again tries again, and it fails again.
  perf_event_enable(l);
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_ERROR);
  drop(s2);
  perf_event_enable(l);
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_ACTIVE);
  KT_EXPECT_EQ(t, tc.used, 2);
  drop(s1);
  drop(l);
  KT_EXPECT_EQ(t, tc.used, 0);
}

void cancelled_transaction(struct ktest *t) {
  struct perf_event *l = make(tp_attr(), nullptr);
  struct perf_event *s1 = make(tp_attr(), nullptr, l);
  KT_ASSERT_TRUE(t, !IS_ERR(l) && !IS_ERR(s1));
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_ACTIVE);
  test_pmu_counts before = tc;
  struct perf_event *s2 = make(tp_attr(), nullptr, l);  // three members for two counters
  KT_ASSERT_TRUE(t, !IS_ERR(s2));
  KT_EXPECT_GT(t, tc.cancels - before.cancels, 0);
  KT_EXPECT_EQ(t, tc.used, 0);
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_INACTIVE);
  KT_EXPECT_EQ(t, s1->state, (int)PERF_STATE_INACTIVE);
  KT_EXPECT_TRUE(t, tp_cpuctx()->ctx.rotate_wanted);
  drop(s2);
  drop(s1);
  drop(l);
  tp_cpuctx()->ctx.rotate_wanted = false;
}

void exclusive_group(struct ktest *t) {
  struct perf_event *ex = make(tp_attr(perf_attr_exclusive), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ex));
  KT_EXPECT_EQ(t, ex->state, (int)PERF_STATE_ACTIVE);
  KT_EXPECT_TRUE(t, tp_cpuctx()->exclusive_on);
  struct perf_event *other = make(tp_attr(), nullptr);
  KT_EXPECT_EQ(t, other->state, (int)PERF_STATE_INACTIVE);  // a counter is free, but the PMU is taken
  drop(ex);
  KT_EXPECT_FALSE(t, tp_cpuctx()->exclusive_on);
  // An exclusive group waits while a group of its kind is on.
  perf_event_disable(other);
  perf_event_enable(other);
  KT_EXPECT_EQ(t, other->state, (int)PERF_STATE_ACTIVE);
  ex = make(tp_attr(perf_attr_exclusive), nullptr);
  KT_EXPECT_EQ(t, ex->state, (int)PERF_STATE_INACTIVE);
  drop(ex);
  drop(other);
  tp_cpuctx()->ctx.rotate_wanted = false;
}

void rotate_by_hand(struct perf_cpu_ctx *cpuctx) {
  hrtimer_cancel(&cpuctx->mux_timer);
  unsigned long flags;
  local_irq_save(flags);
  perf_mux_timer_fn(&cpuctx->mux_timer);
  local_irq_restore(flags);
}

void spin_a_while() {
  u64 start = perf_clock();
  while (perf_clock() - start < 200000) __asm__ __volatile__("" ::: "memory");
}

// An event handed to a file of its own with a one-page ring mapped through
// an area (the suite runs without an address space); the file's release
// frees the event.
struct mapped_event {
  struct perf_event *ev;
  struct file *file = nullptr;
  struct vm_area_struct area = {};
  bool mapped = false;
  mapped_event(struct perf_event *e, unsigned long at) : ev(e) {
    file = anon_inode_getfile("[perf_event]", &perf_event_fops, ev, O_RDWR);
    if (IS_ERR(file)) {
      file = nullptr;
      return;
    }
    area.start = at;
    area.end = at + 2 * 4096;
    area.flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE;
    area.file = file;
    mapped = !perf_event_mmap(file, &area);
  }
  const struct perf_user_page *page() const { return ev->ring->user_page; }
  ~mapped_event() {
    if (mapped) area.ops->close(&area);
    if (file)
      fput(file);
    else
      drop(ev);
    flush_delayed_fput();
  }
};

void two_full_groups_rotate(struct ktest *t) {
  struct perf_cpu_ctx *cpuctx = tp_cpuctx();
  struct perf_event *a = make(tp_attr(), nullptr), *a2 = make(tp_attr(), nullptr, a);
  struct perf_event *b = make(tp_attr(), nullptr), *b2 = make(tp_attr(), nullptr, b);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(a2) && !IS_ERR(b) && !IS_ERR(b2));
  KT_EXPECT_EQ(t, a->state, (int)PERF_STATE_ACTIVE);
  KT_EXPECT_EQ(t, b->state, (int)PERF_STATE_INACTIVE);
  KT_EXPECT_TRUE(t, cpuctx->ctx.rotate_wanted);
  KT_EXPECT_TRUE(t, cpuctx->mux_timer_active);
  for (int round = 0; round < 3; round++) {
    struct perf_event *on = round % 2 ? b : a, *off = round % 2 ? a : b;
    u64 e0, r0, e1, r1;
    perf_event_read_value(on, &e0, &r0);
    perf_event_read_value(off, &e1, &r1);
    spin_a_while();
    u64 e0b, r0b, e1b, r1b;
    perf_event_read_value(on, &e0b, &r0b);
    perf_event_read_value(off, &e1b, &r1b);
    KT_EXPECT_GT(t, r0b, r0);   // the group on runs
    KT_EXPECT_EQ(t, r1b, r1);   // the other waits
    KT_EXPECT_GT(t, e1b, e1);   // while both are enabled
    KT_EXPECT_GT(t, e0b, e0);
    rotate_by_hand(cpuctx);
    KT_EXPECT_EQ(t, on->state, (int)PERF_STATE_INACTIVE);
    KT_EXPECT_EQ(t, off->state, (int)PERF_STATE_ACTIVE);
  }
  drop(b2);
  drop(b);
  drop(a2);
  drop(a);
  cpuctx->ctx.rotate_wanted = false;
  cpuctx->mux_timer_active = false;
  KT_EXPECT_EQ(t, tc.used, 0);
}

// ---- address filters ----

void filter_texts(struct ktest *t) {
  struct perf_event *cpu_ev = make(tp_attr(), nullptr);
  struct perf_event *user_only = make(tp_attr(perf_attr_skip_kernel), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(cpu_ev) && !IS_ERR(user_only));
  struct {
    struct perf_event *ev;
    const char *text;
    int err;
  } rows[] = {
      {cpu_ev, "filter 0x1000/0x100", 0},
      {cpu_ev, "start 0x2000,stop 0x3000\n", 0},
      {cpu_ev, "filter 0x1000", -EINVAL},              // the filter action needs a size
      {cpu_ev, "bogus 0x1000", -EINVAL},
      {cpu_ev, "filter", -EINVAL},
      {cpu_ev, "filter 12x/4", -EINVAL},
      {cpu_ev, "filter 0/4096@/init", -EOPNOTSUPP},    // a file on a CPU event
      {user_only, "start 0x1000", -EINVAL},            // a kernel address with skip_kernel
      {user_only, "filter 0@/no/such/file", -EINVAL},  // a file filter needs a size
      {user_only, "filter 0/4096@/no/such/file", -ENOENT},
  };
  for (auto &r : rows) {
    char text[64];
    strscpy(text, r.text, sizeof(text));
    int err = perf_event_set_filter_text(r.ev, text);
    if (err != r.err) KT_FAIL(t, "\"%s\": %d, expected %d", r.text, err, r.err);
  }
  // The last good list stays.
  char text[] = "filter 0x1000/0x100 filter 0x5000/0x10";
  test_pmu_counts before = tc;
  KT_EXPECT_EQ(t, perf_event_set_filter_text(cpu_ev, text), 0);
  KT_EXPECT_EQ(t, tc.validates - before.validates, 1);
  KT_EXPECT_EQ(t, cpu_ev->filter_ranges[0].start, 0x1000ul);
  KT_EXPECT_EQ(t, cpu_ev->filter_ranges[0].size, 0x100ul);
  KT_EXPECT_EQ(t, cpu_ev->filter_ranges[1].start, 0x5000ul);
  char bad[] = "filter 0x1";
  KT_EXPECT_EQ(t, perf_event_set_filter_text(cpu_ev, bad), -EINVAL);
  KT_EXPECT_EQ(t, cpu_ev->filter_ranges[1].start, 0x5000ul);
  u64 gen = cpu_ev->filters_gen;
  perf_event_addr_filters_sync(cpu_ev);
  KT_EXPECT_EQ(t, cpu_ev->filters_gen_hw, gen);
  drop(user_only);
  drop(cpu_ev);
}

// ---- clone contexts at a task switch ----

struct completion child_go;
int child_fn(void *) {
  wait_for_completion(&child_go);
  return 0;
}

// A child of this task that waits for child_go, with a reference, or none.
struct task_struct *spawn_waiting_child() {
  long nr = spawn_kernel_task(child_fn, nullptr, 0);
  return nr >= 1 ? task_lookup_in_own_ns_get((int)nr) : nullptr;
}

// Waits until the child has exited and let go of its context of that
// kind, and drops the reference.
void reap_child(struct task_struct *child, int kind) {
  while (child->exit_phase == 0 || child->perf_ctxs[kind]) schedule();
  task_ref_put(child);
}

void clone_contexts_swap(struct ktest *t) {
  struct task_struct *cur = current_task;
  struct perf_event *ev = make(tp_attr(perf_attr_inherit_children), cur);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  init_completion(&child_go);
  struct task_struct *child = spawn_waiting_child();
  KT_ASSERT_TRUE(t, child != nullptr);
  struct perf_ctx *pctx = cur->perf_ctxs[perf_hw_context], *cctx = child->perf_ctxs[perf_hw_context];
  KT_ASSERT_TRUE(t, pctx && cctx);
  KT_EXPECT_TRUE(t, cctx->parent == pctx);
  KT_EXPECT_EQ(t, cctx->event_count, 1);
  struct perf_event *copy = list_first_entry(&cctx->all_events, struct perf_event, event_entry);
  KT_EXPECT_TRUE(t, copy->parent == ev);

  unsigned long flags;
  local_irq_save(flags);
  test_pmu_counts before = tc;
  perf_task_switch_out(cur, child);
  perf_task_switch_in(cur, child);
  bool swapped = cur->perf_ctxs[perf_hw_context] == cctx && child->perf_ctxs[perf_hw_context] == pctx &&
                 cctx->task == cur && pctx->task == child;
  perf_task_switch_out(child, cur);
  perf_task_switch_in(child, cur);
  bool back = cur->perf_ctxs[perf_hw_context] == pctx && pctx->task == cur;
  int adds = tc.adds - before.adds, dels = tc.dels - before.dels;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, swapped);
  KT_EXPECT_TRUE(t, back);
  KT_EXPECT_EQ(t, adds, 0);
  KT_EXPECT_EQ(t, dels, 0);

  // A pinned context (an event being made in it) is not swapped.
  local_irq_save(flags);
  pctx->pins++;
  perf_task_switch_out(cur, child);
  perf_task_switch_in(cur, child);
  bool pinned_kept = cur->perf_ctxs[perf_hw_context] == pctx && pctx->task == cur;
  perf_task_switch_out(child, cur);
  perf_task_switch_in(child, cur);
  pctx->pins--;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, pinned_kept);

  // A new event in the parent's context changes its generation: no swap.
  struct perf_event *more = make(tp_attr(), cur);
  KT_ASSERT_TRUE(t, !IS_ERR(more));
  local_irq_save(flags);
  before = tc;
  perf_task_switch_out(cur, child);
  perf_task_switch_in(cur, child);
  bool kept = cur->perf_ctxs[perf_hw_context] == pctx;
  perf_task_switch_out(child, cur);
  perf_task_switch_in(child, cur);
  dels = tc.dels - before.dels;
  adds = tc.adds - before.adds;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, kept);
  KT_EXPECT_GE(t, dels, 2);
  KT_EXPECT_GE(t, adds, 2);

  complete(&child_go);
  reap_child(child, perf_hw_context);
  KT_EXPECT_TRUE(t, list_empty(&ev->child_list));
  drop(more);
  drop(ev);
}

// Two clone contexts swapped at a switch exchange the counts of their
// events with inherit_counts, and the user page of the mapped source event
// shows the count it took over.
void swap_refreshes_user_pages(struct ktest *t) {
  struct task_struct *cur = current_task;
  // Bound to this CPU: an inherited event for any CPU has no ring.
  struct perf_event *ev = make(tp_attr(perf_attr_inherit_children | perf_attr_inherit_counts), cur, nullptr, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  mapped_event m(ev, 0x44000000);
  KT_ASSERT_TRUE(t, m.mapped);
  init_completion(&child_go);
  struct task_struct *child = spawn_waiting_child();
  KT_ASSERT_TRUE(t, child != nullptr);
  struct perf_ctx *pctx = cur->perf_ctxs[perf_hw_context];
  unsigned long flags;
  local_irq_save(flags);
  u32 seq = m.page()->update_seq;
  perf_task_switch_out(cur, child);
  perf_task_switch_in(cur, child);
  bool swapped = child->perf_ctxs[perf_hw_context] == pctx;
  u32 seq_after = m.page()->update_seq;
  s64 shown = m.page()->count_offset, count = atomic64_read(&ev->count) + atomic64_read(&ev->child_count);
  perf_task_switch_out(child, cur);
  perf_task_switch_in(child, cur);
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, swapped);
  KT_EXPECT_EQ(t, seq_after, seq + 2);
  KT_EXPECT_EQ(t, shown, count);
  complete(&child_go);
  reap_child(child, perf_hw_context);
}

// Exec clears the file-filter ranges of inherited copies too (their
// filters are their parent's): a kernel task that inherits an event with
// one file filter whose range is mapped runs the exec step.
struct completion exec_done;
struct perf_addr_filter_range exec_before, exec_after;
int child_exec(void *) {
  struct perf_ctx *ctx = current_task->perf_ctxs[perf_hw_context];
  struct perf_event *copy = ctx ? list_first_entry_or_null(&ctx->all_events, struct perf_event, event_entry) : nullptr;
  if (copy && copy->filter_ranges) exec_before = copy->filter_ranges[0];
  perf_exec_hook();
  if (copy && copy->filter_ranges) exec_after = copy->filter_ranges[0];
  complete(&exec_done);
  return 0;
}

void exec_clears_inherited_ranges(struct ktest *t) {
  struct perf_event *ev = make(tp_attr(perf_attr_inherit_children), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  struct perf_addr_filter *f = (struct perf_addr_filter *)kzalloc(sizeof(*f), GFP_KERNEL);
  KT_ASSERT_TRUE(t, f != nullptr);
  if (kern_path("/", LF_FOLLOW, &f->path)) {
    kfree(f);
    drop(ev);
    KT_FAIL(t, "no root path");
    return;
  }
  f->is_file = true;
  f->size = 0x1000;
  f->action = 2;
  list_add_tail(&f->entry, &ev->addr_filters);
  ev->nr_file_filters = 1;
  ev->filter_ranges[0] = {0x8000, 0x1000};
  exec_before = exec_after = {1, 1};
  // An event the child does not inherit: its context is then no clone of
  // ours, and the two are never swapped at a switch.
  struct perf_event *own = make(tp_attr(), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(own));
  init_completion(&exec_done);
  long nr = spawn_kernel_task(child_exec, nullptr, 0);
  KT_ASSERT_GE(t, nr, 1L);
  wait_for_completion(&exec_done);
  while (!list_empty(&ev->child_list)) schedule();
  drop(own);
  KT_EXPECT_EQ(t, exec_before.start, 0x8000ul);
  KT_EXPECT_EQ(t, exec_before.size, 0x1000ul);
  KT_EXPECT_EQ(t, exec_after.start, 0ul);
  KT_EXPECT_EQ(t, exec_after.size, 0ul);
  KT_EXPECT_EQ(t, ev->filter_ranges[0].start, 0x8000ul);  // the parent did not exec
  drop(ev);
}

// New filters reach an inherited copy counting in its own task: the copy
// takes the ranges and is stopped and started so that the PMU loads them.
struct completion copy_filtered;
struct perf_event *filtered_parent;
struct perf_addr_filter_range copy_range;
int copy_was_active, copy_stops;
int child_sets_filter(void *) {
  struct perf_ctx *ctx = current_task->perf_ctxs[perf_hw_context];
  struct perf_event *copy = ctx ? list_first_entry_or_null(&ctx->all_events, struct perf_event, event_entry) : nullptr;
  if (copy && copy->parent == filtered_parent) {
    copy_was_active = copy->state == PERF_STATE_ACTIVE;
    int stops = tc.stops;
    char text[] = "filter 0x1000/0x100";
    if (!perf_event_set_filter_text(filtered_parent, text)) {
      copy_stops = tc.stops - stops;
      copy_range = copy->filter_ranges[0];
    }
  }
  complete(&copy_filtered);
  return 0;
}

void filters_reach_running_copy(struct ktest *t) {
  filtered_parent = make(tp_attr(perf_attr_inherit_children), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(filtered_parent));
  // An event the child does not inherit: no clone swap hands it the parent's events.
  struct perf_event *own = make(tp_attr(), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(own));
  copy_range = {0, 0};
  copy_was_active = copy_stops = 0;
  init_completion(&copy_filtered);
  KT_ASSERT_GE(t, spawn_kernel_task(child_sets_filter, nullptr, 0), 1L);
  wait_for_completion(&copy_filtered);
  while (!list_empty(&filtered_parent->child_list)) schedule();
  drop(own);
  KT_EXPECT_TRUE(t, copy_was_active);
  KT_EXPECT_EQ(t, copy_range.start, 0x1000ul);
  KT_EXPECT_EQ(t, copy_range.size, 0x100ul);
  KT_EXPECT_GE(t, copy_stops, 1);
  drop(filtered_parent);
}

// A file filter set before its file is mapped gets its range when an
// executable mapping of the file reaching into it is made (the suite's task
// has no address space, so setting the filters found none): from where the
// filter's offset is mapped, or from the mapping's start when the mapping
// begins inside the filter.  Other mappings leave the ranges and the
// generation as they are; a kernel filter keeps its range.
void mmap_gives_file_ranges(struct ktest *t) {
  struct file *f = filp_open("/kt-perf-filtered", O_RDWR | O_CREAT | O_TRUNC, 0644);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct file *other = filp_open("/kt-perf-other", O_RDWR | O_CREAT | O_TRUNC, 0644);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  struct perf_event *ev = make(tp_attr(perf_attr_want_mmap), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  char text[] = "filter 0x1000/0x2000@/kt-perf-filtered filter 0xc1000000/0x100";
  KT_ASSERT_EQ(t, perf_event_set_filter_text(ev, text), 0);
  KT_EXPECT_EQ(t, ev->filter_ranges[0].size, 0ul);
  static const struct {
    unsigned long pgoff, flags;
    bool other_file, changes;
    unsigned long start, size;
  } rows[] = {
      {0, VM_READ | VM_EXEC, false, true, 0x50001000, 0x2000},   // the filter's offset mapped
      {2, VM_READ | VM_EXEC, false, true, 0x50000000, 0x1000},   // the mapping starts inside it
      {16, VM_READ | VM_EXEC, false, false, 0, 0},               // beyond the filter
      {0, VM_READ | VM_WRITE, false, false, 0, 0},               // not executable
      {0, VM_READ | VM_EXEC, true, false, 0, 0},                 // another file
  };
  for (const auto &r : rows) {
    ev->filter_ranges[0] = {0, 0};
    u64 gen = ev->filters_gen;
    struct vm_area_struct area = {};
    area.start = 0x50000000;
    area.end = area.start + 4 * 4096;
    area.flags = r.flags | VM_MAYREAD | VM_MAYEXEC;
    area.file_pgoff = r.pgoff;
    area.file = r.other_file ? other : f;
    perf_record_mmap_region(&area);
    KT_EXPECT_EQ(t, ev->filter_ranges[0].start, r.start);
    KT_EXPECT_EQ(t, ev->filter_ranges[0].size, r.size);
    KT_EXPECT_EQ(t, ev->filters_gen, gen + (r.changes ? 1 : 0));
    KT_EXPECT_EQ(t, ev->filter_ranges[1].start, 0xc1000000ul);
  }
  drop(ev);
  __fput_sync(other);
  __fput_sync(f);
}

// ---- a PMU unregistered under inherited copies ----

// A software-kind PMU that is registered and unregistered by the case.
int rp_init(struct perf_event *event);
int rp_add(struct perf_event *, int) { return 0; }
void rp_op(struct perf_event *, int) {}
void rp_read(struct perf_event *) {}
struct pmu removable_pmu = {
    .task_ctx_kind = perf_sw_context,
    .event_init = rp_init,
    .add = rp_add,
    .del = rp_op,
    .start = rp_op,
    .stop = rp_op,
    .read = rp_read,
};
int rp_init(struct perf_event *event) { return event->attr.type == (u32)removable_pmu.type ? 0 : -ENOENT; }

struct completion unreg_go, unreg_done;
struct perf_event *racing_copy, *racing_parent;

// The unregistration in a task of its own, started by the exit's hook.
int unregister_when_told(void *) {
  wait_for_completion(&unreg_go);
  perf_pmu_unregister(&removable_pmu);
  complete(&unreg_done);
  return 0;
}

// Runs as the unregistration has taken the copy off its context, holding
// it: the parent's file is closed.
void close_parent(struct perf_event *copy) {
  if (copy == racing_copy) perf_event_release_kernel(racing_parent);
}

// Runs as the exit frees an earlier copy of its context, whose lock it
// holds: the unregistration starts and takes up the racing copy, then
// waits for the lock while the exit frees that copy too.
void start_unregistration(struct perf_event *) {
  complete(&unreg_go);
  while (atomic_long_read(&racing_copy->refcount) < 2) msleep(1);
}

// A close or an exit that lets go of an inherited copy while the
// unregistration of its PMU holds it: the copy is freed once, by whichever
// lets go last, with no refcount warning, and nothing stays on the context
// of events whose PMU went away.
void unregistration_under_copies(struct ktest *t) {
  KT_ASSERT_TRUE(t, perf_gone_pmu.cpu_ctx != nullptr);  // set up by an earlier unregistration
  struct perf_ctx *gone = &perf_gone_pmu.cpu_ctx->ctx;
  static ktest_capture_buffer<1024> log;
  for (int round = 0; round < 2; round++) {
    bool by_exit = round == 1;
    KT_ASSERT_EQ(t, perf_pmu_register(&removable_pmu, "ktest_removable", -1), 0);
    unsigned int gone_refs = refcount_read(&gone->refcount);
    init_completion(&child_go);
    init_completion(&unreg_go);
    init_completion(&unreg_done);
    // Started before the events are made, so that it inherits none of them.
    if (by_exit) KT_ASSERT_GE(t, spawn_kernel_task(unregister_when_told, nullptr, 0), 1L);
    // The exit frees the copies of its context in order: the dummy event's
    // copy, whose freeing starts the unregistration, before the racing one.
    struct perf_open_attr d = {};
    d.type = PERF_TYPE_SOFTWARE;
    d.size = sizeof(d);
    d.config = 9;  // the dummy event
    d.flags = perf_attr_inherit_children;
    struct perf_event *dummy = by_exit ? make(d, current_task) : nullptr;
    struct perf_open_attr a = {};
    a.type = (u32)removable_pmu.type;
    a.size = sizeof(a);
    a.flags = perf_attr_inherit_children;
    racing_parent = make(a, current_task);
    KT_ASSERT_TRUE(t, !IS_ERR(racing_parent) && !IS_ERR(dummy));
    long nr = spawn_kernel_task(child_fn, nullptr, 0);
    KT_ASSERT_GE(t, nr, 1L);
    struct task_struct *child = task_lookup_in_own_ns_get((int)nr);
    KT_ASSERT_TRUE(t, child != nullptr);
    struct perf_ctx *cctx = child->perf_ctxs[perf_sw_context];
    KT_ASSERT_TRUE(t, cctx != nullptr);
    racing_copy = list_last_entry(&cctx->all_events, struct perf_event, event_entry);
    KT_ASSERT_TRUE(t, racing_copy->parent == racing_parent);
    log.start();
    if (!by_exit) {
      racing_copy->on_destroy = close_parent;
      perf_pmu_unregister(&removable_pmu);
      complete(&child_go);
    } else {
      struct perf_event *first = list_first_entry(&cctx->all_events, struct perf_event, event_entry);
      KT_ASSERT_TRUE(t, first->parent == dummy);
      first->on_destroy = start_unregistration;
      complete(&child_go);
      wait_for_completion(&unreg_done);
    }
    while (child->exit_phase == 0 || child->perf_ctxs[perf_sw_context]) schedule();
    task_ref_put(child);
    if (by_exit) {
      drop(racing_parent);
      drop(dummy);
    }
    log.stop();
    if (!KT_EXPECT_FALSE(t, log.has("unexpected event refcount"))) ktest_note("%s", log.buf);
    KT_EXPECT_EQ(t, refcount_read(&gone->refcount), gone_refs);
  }
}

// Per-task PMU data: the context lookup gives an event that asks for it
// the PMU's data on the task's context, once; a later event keeps it, and
// an event that does not ask gets none on another task's context.
void task_data_given(struct ktest *t) {
  static struct kmem_cache *cache;
  if (!cache) cache = kmem_cache_create("ktest_task_data", 64, 64, 0, nullptr);
  KT_ASSERT_TRUE(t, cache != nullptr);
  test_pmu.task_data_cache = cache;
  init_completion(&child_go);
  long a = spawn_kernel_task(child_fn, nullptr, 0), b = spawn_kernel_task(child_fn, nullptr, 0);
  KT_ASSERT_GE(t, a, 1L);
  KT_ASSERT_GE(t, b, 1L);
  struct task_struct *ta = task_lookup_in_own_ns_get((int)a), *tb = task_lookup_in_own_ns_get((int)b);
  KT_ASSERT_TRUE(t, ta && tb);
  struct perf_open_attr at = tp_attr(perf_attr_start_disabled);
  at.config = 1;
  struct perf_event *e1 = make(at, ta), *e2 = make(at, ta);
  at.config = 0;
  struct perf_event *e3 = make(at, tb);
  KT_ASSERT_TRUE(t, !IS_ERR(e1) && !IS_ERR(e2) && !IS_ERR(e3));
  void *data = e1->ctx->task_pmu_data;
  KT_EXPECT_TRUE(t, data != nullptr);
  KT_EXPECT_EQ(t, ((unsigned long)data) & 63, 0ul);
  KT_EXPECT_TRUE(t, e2->ctx == e1->ctx && e2->ctx->task_pmu_data == data);
  KT_EXPECT_TRUE(t, e3->ctx->task_pmu_data == nullptr);
  drop(e1);
  drop(e2);
  drop(e3);
  // A copy made at fork gives the child's context data of its own.
  at.config = 1;
  at.flags = perf_attr_start_disabled | perf_attr_inherit_children;
  struct perf_event *inh = make(at, current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(inh));
  struct task_struct *tc_ = spawn_waiting_child();
  KT_ASSERT_TRUE(t, tc_ != nullptr);
  struct perf_ctx *mine = current_task->perf_ctxs[perf_hw_context], *theirs = tc_->perf_ctxs[perf_hw_context];
  KT_ASSERT_TRUE(t, mine && theirs);
  KT_EXPECT_TRUE(t, mine->task_pmu_data != nullptr);
  KT_EXPECT_TRUE(t, theirs->task_pmu_data != nullptr);
  KT_EXPECT_TRUE(t, theirs->task_pmu_data != mine->task_pmu_data);
  test_pmu.task_data_cache = nullptr;
  complete_all(&child_go);
  reap_child(tc_, perf_hw_context);
  drop(inh);
  while (ta->exit_phase == 0 || ta->perf_ctxs[perf_hw_context] || tb->exit_phase == 0 || tb->perf_ctxs[perf_hw_context])
    schedule();
  task_ref_put(ta);
  task_ref_put(tb);
}

// ---- frequency steering and the clocks ----

void frequency_converges(struct ktest *t) {
  struct perf_event *ev = (struct perf_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
  KT_ASSERT_TRUE(t, ev != nullptr);
  ev->pmu = &test_pmu;
  ev->attr.sample_interval = 1000;
  ev->attr.flags = perf_attr_use_frequency;
  ev->period = 1;
  // 1,000,000 a tick (10^8 a second) at 1000 Hz: a period of 100,000.
  perf_freq_adjust_period(ev, 10000000, 1000000, false);
  KT_EXPECT_EQ(t, ev->period, 1ull + (99999 + 7) / 8);
  for (int i = 0; i < 200; i++) perf_freq_adjust_period(ev, 10000000, 1000000, false);
  KT_EXPECT_EQ(t, ev->period, 100000ull);
  // A remainder beyond eight periods is dropped.
  ev->period_remaining = 900001;
  perf_freq_adjust_period(ev, 10000000, 1000000, false);
  KT_EXPECT_EQ(t, ev->period_remaining, 0);
  // Counts too large for 64-bit products still give the quotient.
  ev->period = 1ull << 40;
  perf_freq_adjust_period(ev, 10000000, 1ull << 50, false);
  KT_EXPECT_GT(t, ev->period, 1ull << 40);
  kfree(ev);
}

void clock_periods(struct ktest *t) {
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof(a);
  a.config = PERF_COUNT_SW_TASK_CLOCK;
  a.flags = perf_attr_use_frequency | perf_attr_start_disabled;
  a.sample_interval = 1000;
  struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current_task, count_overflow, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_EXPECT_EQ(t, ev->period, 1000000ull);
  KT_EXPECT_EQ(t, ev->attr.sample_interval, 1000000ull);
  KT_EXPECT_FALSE(t, ev->attr.flags & perf_attr_use_frequency);
  drop(ev);
  // A counting CPU clock counts time while on.
  a.config = PERF_COUNT_SW_CPU_CLOCK;
  a.flags = 0;
  a.sample_interval = 0;
  ev = perf_event_create_kernel_counter(&a, -1, current_task, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  spin_a_while();
  u64 en, run;
  KT_EXPECT_GE(t, perf_event_read_value(ev, &en, &run), 200000ull);
  drop(ev);
}

// ---- software events ----

void software_periods_and_recursion(struct ktest *t) {
  struct saved_regs uregs = {}, kregs = {};
  uregs.cs = 0x73;
  kregs.cs = 0x60;
  struct {
    u64 period, kinds, flags;
    int deliveries, overflows;
  } rows[] = {
      {1, 0, 0, 8, 8},
      {4, 0, 0, 8, 2},
      {4, perf_sample_with_period, 0, 8, 8},
  };
  for (auto &r : rows) {
    struct perf_open_attr a = {};
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = 7;  // an id no site reports
    a.sample_interval = r.period;
    a.sample_kinds = r.kinds;
    struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current_task, count_overflow, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(ev));
    overflows = 0;
    for (int i = 0; i < r.deliveries; i++) perf_sw_event_guarded(7, 1, &uregs, 0);
    KT_EXPECT_EQ(t, overflows, r.overflows);
    KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), r.deliveries);
    drop(ev);
  }
  {
    // A new period of 2 after periods of 4: the overflow that ends the
    // running period carries 4, the next one 2.
    struct perf_open_attr a = {};
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = 7;
    a.sample_interval = 4;
    struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current_task, note_period, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(ev));
    for (int i = 0; i < 4; i++) perf_sw_event_guarded(7, 1, &uregs, 0);
    KT_EXPECT_EQ(t, perf_event_period(ev, 2), 0);
    overflows = 0;
    for (int i = 0; i < 4; i++) perf_sw_event_guarded(7, 1, &uregs, 0);
    KT_EXPECT_EQ(t, overflows, 2);
    KT_EXPECT_EQ(t, sample_periods[0], 4ull);
    KT_EXPECT_EQ(t, sample_periods[1], 2ull);
    drop(ev);
  }
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof(a);
  a.config = 8;
  a.flags = perf_attr_skip_kernel;
  struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current_task, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_EXPECT_EQ(t, perf_sw_event_users[8], 1);
  perf_sw_event_guarded(8, 1, &kregs, 0);  // kernel mode: skipped
  KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), 0);
  unsigned long flags;
  local_irq_save(flags);
  int level = perf_swevent_get_recursion_context();
  int again = perf_swevent_get_recursion_context();
  perf_sw_event_guarded(8, 1, &uregs, 0);  // inside a delivery at this level: dropped
  if (level >= 0) perf_swevent_release_recursion(level);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, level, 0);
  KT_EXPECT_EQ(t, again, -1);
  KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), 0);
  perf_sw_event_guarded(8, 1, &uregs, 0);
  KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), 1);
  drop(ev);
  KT_EXPECT_EQ(t, perf_sw_event_users[8], 0);
}

// The local read for BPF, new periods, refresh limits and pausing.
void local_reads_periods_refresh(struct ktest *t) {
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof(a);
  a.config = 9;
  a.sample_interval = 1;
  struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current_task, count_overflow, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  struct saved_regs uregs = {};
  uregs.cs = 0x73;
  perf_sw_event_guarded(9, 1, &uregs, 0);
  u64 value = 0, enabled = 0, running = 0;
  KT_EXPECT_EQ(t, perf_event_read_here(ev, &value, &enabled, &running), 0);
  KT_EXPECT_EQ(t, value, 1ull);
  KT_EXPECT_GE(t, enabled, running);
  // Periods: 0 and bit 63 are refused, a new one is taken.
  KT_EXPECT_EQ(t, perf_event_period(ev, 0), -EINVAL);
  KT_EXPECT_EQ(t, perf_event_period(ev, 1ull << 63), -EINVAL);
  KT_EXPECT_EQ(t, perf_event_period(ev, 1), 0);
  KT_EXPECT_EQ(t, ev->period, 1ull);
  // Refresh 2: the second overflow disables the event.
  KT_EXPECT_EQ(t, perf_event_refresh(ev, 2), 0);
  overflows = 0;
  for (int i = 0; i < 4; i++) {
    perf_sw_event_guarded(9, 1, &uregs, 0);
    irq_work_sync(&ev->pending_work);  // the disable is deferred out of the delivery
  }
  KT_EXPECT_EQ(t, overflows, 2);
  KT_EXPECT_EQ(t, ev->state, (int)PERF_STATE_OFF);
  KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), 3);
  perf_event_enable(ev);
  perf_sw_event_guarded(9, 1, &uregs, 0);
  KT_EXPECT_EQ(t, perf_event_pause(ev, true), 4ull);
  KT_EXPECT_EQ(t, (int)atomic64_read(&ev->count), 0);
  KT_EXPECT_EQ(t, ev->state, (int)PERF_STATE_OFF);
  drop(ev);
  // Refusals of the local read.
  a.flags = perf_attr_inherit_children;
  ev = perf_event_create_kernel_counter(&a, -1, current_task, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_EXPECT_EQ(t, perf_event_read_here(ev, &value, nullptr, nullptr), -EOPNOTSUPP);
  drop(ev);
  struct perf_open_attr p = tp_attr(perf_attr_pinned);
  struct perf_event *filler = make(tp_attr(perf_attr_pinned), nullptr), *filler2 = make(tp_attr(), nullptr, filler);
  ev = make(p, nullptr);  // no counter left: it ends in error
  KT_ASSERT_TRUE(t, !IS_ERR(ev) && !IS_ERR(filler) && !IS_ERR(filler2));
  KT_EXPECT_EQ(t, perf_event_read_here(ev, &value, nullptr, nullptr), -EBUSY);
  drop(ev);
  drop(filler2);
  drop(filler);
}

// The reset command zeroes the count and refreshes the user page, whose
// count then starts again from 0.
void reset_refreshes_user_page(struct ktest *t) {
  struct perf_event *ev = make(tp_attr(), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  for (int i = 0; i < 5; i++) perf_event_read_update(ev, false);  // each read counts 1
  mapped_event m(ev, 0x43000000);
  KT_ASSERT_TRUE(t, m.mapped);
  u32 seq = m.page()->update_seq;
  s64 before = m.page()->count_offset;  // the page's update reads no counter of its own
  KT_EXPECT_GE(t, before, (s64)5);
  KT_EXPECT_EQ(t, m.file->f_op->ioctl(m.file, perf_cmd_reset, 0), 0L);
  KT_EXPECT_EQ(t, m.page()->update_seq, seq + 2);
  KT_EXPECT_EQ(t, m.page()->count_offset, (s64)atomic64_read(&ev->count));
  KT_EXPECT_LT(t, m.page()->count_offset, before);
}

// The local read gives a sibling whose leader is off the leader's state:
// its enabled time stands still, as the full read's does.
void local_read_of_waiting_sibling(struct ktest *t) {
  struct perf_event *l = make(tp_attr(), nullptr), *s = make(tp_attr(), nullptr, l);
  KT_ASSERT_TRUE(t, !IS_ERR(l) && !IS_ERR(s));
  perf_event_disable(l);
  KT_EXPECT_EQ(t, l->state, (int)PERF_STATE_OFF);
  u64 v, e0 = 0, r0 = 0, e1 = 0, r1 = 0;
  KT_EXPECT_EQ(t, perf_event_read_here(s, &v, &e0, &r0), 0);
  spin_a_while();
  KT_EXPECT_EQ(t, perf_event_read_here(s, &v, &e1, &r1), 0);
  KT_EXPECT_EQ(t, e1, e0);
  KT_EXPECT_EQ(t, r1, r0);
  drop(s);
  drop(l);
}

// A kernel counter on a CPU whose contexts are stopped is refused.
void kernel_counter_offline_cpu(struct ktest *t) {
  struct perf_open_attr a = tp_attr();
  struct perf_cpu_ctx *cpuctx = tp_cpuctx();
  cpuctx->online = false;
  struct perf_event *ev = perf_event_create_kernel_counter(&a, 0, nullptr, nullptr, nullptr);
  cpuctx->online = true;
  KT_EXPECT_EQ(t, IS_ERR(ev) ? PTR_ERR(ev) : 0L, (long)-ENODEV);
  drop(ev);
  ev = perf_event_create_kernel_counter(&a, 0, nullptr, nullptr, nullptr);
  KT_EXPECT_TRUE(t, !IS_ERR(ev));
  drop(ev);
}

// ---- sampled registers ----

void perf_registers(struct ktest *t) {
  struct saved_regs r = {};
  r.ax = 0xa0; r.bx = 0xb0; r.cx = 0xc0; r.dx = 0xd0; r.si = 0x51; r.di = 0xd1; r.bp = 0xb9; r.sp = 0x59;
  r.ip = 0x1f; r.flags = 0x246; r.cs = 0xdead0073; r.ss = 0xbeef007b; r.ds = 0x1007b; r.es = 0x2007b;
  r.fs = 0x30000; r.gs = 0x40033;
  const u64 want[16] = {0xa0, 0xb0, 0xc0, 0xd0, 0x51, 0xd1, 0xb9, 0x59, 0x1f, 0x246, 0x73, 0x7b, 0x7b, 0x7b, 0, 0x33};
  for (int i = 0; i < 16; i++)
    if (x86_perf_reg_value(&r, i, nullptr) != want[i]) KT_FAIL(t, "register %d", i);
  u64 xmm[32];
  for (int i = 0; i < 32; i++) xmm[i] = 0x1000 + (u64)i;
  KT_EXPECT_EQ(t, x86_perf_reg_value(&r, PERF_REG_X86_XMM0 + 5, xmm), 0x1005ull);
  KT_EXPECT_EQ(t, x86_perf_reg_value(&r, PERF_REG_X86_XMM0 + 5, nullptr), 0ull);
  struct {
    u64 mask;
    int err;
  } rows[] = {{0, -EINVAL}, {1, 0}, {0xffff, 0}, {1ull << 16, -EINVAL}, {1ull << 31, -EINVAL}, {1ull << 32, 0},
              {0xffffull << 48, 0}};
  for (auto &row : rows) KT_EXPECT_EQ(t, x86_perf_reg_validate(row.mask), row.err);
  KT_EXPECT_EQ(t, x86_perf_reg_abi(current_task), 1ull);
  struct perf_user_regs u;
  x86_perf_get_user_regs(&u, &r);
  KT_EXPECT_EQ(t, u.abi, 1ull);
  KT_EXPECT_TRUE(t, u.regs == &r);
}

// ---- the open call with a hardware-kind PMU ----

constexpr unsigned long ATTR_UADDR = 0x39000000;

long sys_call(unsigned long nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
              unsigned long e = 0) {
  struct saved_regs regs = {};
  regs.bx = a;
  regs.cx = b;
  regs.dx = c;
  regs.si = d;
  regs.di = e;
  regs.orig_ax = nr;
  regs.ax = (unsigned long)-ENOSYS;
  syscall_dispatch(&regs, nr);
  return (long)regs.ax;
}

long open_attr(ktest_user_window &w, struct perf_open_attr a, long group_fd) {
  w.obj<struct perf_open_attr>(0) = a;
  return sys_call(336, w.user(0), 0, (unsigned long)-1, (unsigned long)group_fd, 0);
}

struct perf_event *event_of(long fd) {
  struct file *f = perf_event_file_from_fd((int)fd);
  if (IS_ERR(f)) return nullptr;
  struct perf_event *ev = perf_event_from_file(f);
  fput(f);
  return ev;
}

// A hardware event joining a software-only group moves the group into the
// hardware context; a software event then joins it there.  Clocks that are
// not NMI-safe are refused on a PMU without no_nmi.
void open_moves_groups(struct ktest *t) {
  ktest_user_window w(t, ATTR_UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  struct perf_open_attr sw = {};
  sw.type = PERF_TYPE_SOFTWARE;
  sw.size = sizeof(sw);
  sw.config = PERF_COUNT_SW_TASK_CLOCK;
  long lfd = open_attr(w, sw, -1);
  KT_ASSERT_GE(t, lfd, 0L);
  struct perf_event *leader = event_of(lfd);
  KT_ASSERT_TRUE(t, leader != nullptr);
  struct perf_ctx *sw_ctx = current_task->perf_ctxs[perf_sw_context];
  KT_EXPECT_TRUE(t, leader->ctx == sw_ctx);
  long hfd = open_attr(w, tp_attr(), lfd);
  KT_ASSERT_GE(t, hfd, 0L);
  struct perf_event *hw = event_of(hfd);
  struct perf_ctx *hw_ctx = current_task->perf_ctxs[perf_hw_context];
  KT_EXPECT_TRUE(t, hw_ctx != nullptr);
  KT_EXPECT_TRUE(t, leader->ctx == hw_ctx);
  KT_EXPECT_TRUE(t, hw->ctx == hw_ctx);
  KT_EXPECT_TRUE(t, hw->group_leader == leader);
  KT_EXPECT_EQ(t, sw_ctx->event_count, 0);
  KT_EXPECT_EQ(t, leader->state, (int)PERF_STATE_ACTIVE);
  KT_EXPECT_EQ(t, hw->state, (int)PERF_STATE_ACTIVE);
  sw.config = PERF_COUNT_SW_PAGE_FAULTS;
  long sfd = open_attr(w, sw, lfd);
  KT_ASSERT_GE(t, sfd, 0L);
  struct perf_event *swm = event_of(sfd);
  KT_EXPECT_TRUE(t, swm->ctx == hw_ctx);
  KT_EXPECT_EQ(t, leader->sibling_count, 2);
  struct perf_open_attr clk = tp_attr(perf_attr_use_clock_id);
  clk.clock_id = 0;
  KT_EXPECT_EQ(t, open_attr(w, clk, -1), -EINVAL);
  clk.clock_id = 1;
  long cfd = open_attr(w, clk, -1);
  KT_EXPECT_GE(t, cfd, 0L);
  // A file filter needs a task context: this one has one, the path does not exist.
  struct perf_event *cev = event_of(cfd);
  char text[] = "filter 0/4096@/no/such/file";
  if (cev) KT_EXPECT_EQ(t, perf_event_set_filter_text(cev, text), -ENOENT);
  sys_call(6, (unsigned long)cfd);
  sys_call(6, (unsigned long)sfd);
  sys_call(6, (unsigned long)hfd);
  sys_call(6, (unsigned long)lfd);
  flush_delayed_fput();
  KT_EXPECT_EQ(t, hw_ctx->event_count, 0);
  KT_EXPECT_EQ(t, tc.used, 0);
}

// A PMU that cannot be shared between task and CPU events: refusals
// before its count is taken leave the count as it was (the first refusal
// of a control group on a PMU without task contexts before the AUX check),
// so its task and CPU events still come in turn.
int excl_init(struct perf_event *event);
struct pmu excl_pmu = {
    .capabilities = PERF_PMU_CAP_EXCLUSIVE,
    .task_ctx_kind = perf_invalid_context,
    .event_init = excl_init,
    .add = rp_add,
    .del = rp_op,
    .start = rp_op,
    .stop = rp_op,
    .read = rp_read,
};
int excl_init(struct perf_event *event) { return event->attr.type == (u32)excl_pmu.type ? 0 : -ENOENT; }

void exclusive_count_kept(struct ktest *t) {
  KT_ASSERT_EQ(t, perf_pmu_register(&excl_pmu, "ktest_excl", -1), 0);
  struct {
    u64 flags;
    int cgroup_fd;
    long err;
  } rows[] = {
      {perf_attr_aux_output, -1, -EOPNOTSUPP},
      {0, 5, -EINVAL},
      {perf_attr_aux_output, 5, -EINVAL},
  };
  struct perf_open_attr a = {};
  a.type = (u32)excl_pmu.type;
  a.size = sizeof(a);
  for (auto &r : rows) {
    struct task_struct *tasks[] = {current_task, nullptr};
    for (struct task_struct *task : tasks) {
      a.flags = r.flags;
      struct perf_event *ev = perf_event_create(&a, task ? -1 : 0, task, nullptr, nullptr, nullptr, nullptr, r.cgroup_fd);
      KT_EXPECT_EQ(t, PTR_ERR(ev), r.err);
      KT_EXPECT_EQ(t, atomic_read(&excl_pmu.exclusive_count), 0);
    }
  }
  a.flags = 0;
  struct perf_event *te = perf_event_create(&a, -1, current_task, nullptr, nullptr, nullptr, nullptr, -1);
  KT_ASSERT_TRUE(t, !IS_ERR(te));
  KT_EXPECT_EQ(t, PTR_ERR(perf_event_create(&a, 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1)), -EBUSY);
  perf_event_free_unreferenced(te);
  struct perf_event *ce = perf_event_create(&a, 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1);
  KT_EXPECT_TRUE(t, !IS_ERR(ce));
  if (!IS_ERR(ce)) perf_event_free_unreferenced(ce);
  KT_EXPECT_EQ(t, atomic_read(&excl_pmu.exclusive_count), 0);
  perf_pmu_unregister(&excl_pmu);
}

// A group member's PMU looks at the group with the leader's context locked;
// the search for another event's PMU goes on beside it and is not held up
// by that lock (it takes no lock a context holder may wait for: a fork
// copying events holds its parent's context lock while it searches).
struct perf_event *busy_leader, *member_made, *other_made;
struct completion member_done, other_done;
int make_member(void *) {
  struct perf_open_attr a = tp_attr();
  member_made = perf_event_create(&a, 0, nullptr, busy_leader, nullptr, nullptr, nullptr, -1);
  complete(&member_done);
  return 0;
}
int make_other(void *) {
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof(a);
  a.config = PERF_COUNT_SW_PAGE_FAULTS;
  other_made = perf_event_create(&a, 0, nullptr, nullptr, nullptr, nullptr, nullptr, -1);
  complete(&other_done);
  return 0;
}

void search_beside_locked_group(struct ktest *t) {
  busy_leader = make(tp_attr(), nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(busy_leader));
  init_completion(&member_done);
  init_completion(&other_done);
  struct perf_ctx *ctx = busy_leader->ctx;
  mutex_lock(&ctx->mutex);
  KT_ASSERT_GE(t, spawn_kernel_task(make_member, nullptr, 0), 1L);
  msleep(20);  // it waits for the leader's context now
  KT_ASSERT_GE(t, spawn_kernel_task(make_other, nullptr, 0), 1L);
  // Ten seconds of the guest's clock for a search that does not sleep.
  unsigned long left = wait_for_completion_timeout(&other_done, __msecs_to_jiffies(10000));
  KT_EXPECT_GT(t, left, 0ul);
  mutex_unlock(&ctx->mutex);
  wait_for_completion(&member_done);
  if (!left) wait_for_completion(&other_done);
  KT_EXPECT_TRUE(t, !IS_ERR(member_made) && !IS_ERR(other_made));
  if (!IS_ERR(member_made)) perf_event_free_unreferenced(member_made);
  if (!IS_ERR(other_made)) perf_event_free_unreferenced(other_made);
  drop(busy_leader);
}

// A CPU-wide branch-stack event whose PMU takes switch hooks when it goes
// on: task switches reach the hooks with no task event anywhere.
int hook_switches;
int hook_init(struct perf_event *event);
int hook_add(struct perf_event *event, int) {
  perf_pmu_switch_hook_get(event->pmu);
  return 0;
}
void hook_del(struct perf_event *event, int) { perf_pmu_switch_hook_put(event->pmu); }
void hook_switch(struct perf_ctx *, bool) { hook_switches++; }
struct pmu hook_pmu = {
    .task_ctx_kind = perf_invalid_context,
    .event_init = hook_init,
    .add = hook_add,
    .del = hook_del,
    .start = rp_op,
    .stop = rp_op,
    .read = rp_read,
    .context_switch = hook_switch,
};
int hook_init(struct perf_event *event) { return event->attr.type == (u32)hook_pmu.type ? 0 : -ENOENT; }

void branch_stack_switch_hooks(struct ktest *t) {
  KT_ASSERT_EQ(t, perf_pmu_register(&hook_pmu, "ktest_hook", -1), 0);
  struct perf_open_attr a = {};
  a.type = (u32)hook_pmu.type;
  a.size = sizeof(a);
  a.sample_kinds = perf_sample_with_branch_stack;
  a.branch_filter = 1 | (1 << 3);  // user, any branch
  struct perf_event *ev = make(a, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_EXPECT_EQ(t, ev->state, (int)PERF_STATE_ACTIVE);
  hook_switches = 0;
  msleep(2);  // away to the idle task and back
  KT_EXPECT_GT(t, hook_switches, 0);
  drop(ev);
  KT_EXPECT_EQ(t, hook_pmu.cpu_ctx->switch_hook_users, 0);
  perf_pmu_unregister(&hook_pmu);
}

// The open call's size limit: read values, header and identity fields and
// the 8-byte record header stay below 16384.  A member of a group of m
// events reading the group with ids and both times, with an IP and all six
// identity fields, needs 24 + 16m + 8 + 48 + 8 bytes: 1016 members fit,
// 1019 do not.  (The group's size is made by hand on the leader.)
void open_size_limit(struct ktest *t) {
  ktest_user_window w(t, ATTR_UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  struct perf_open_attr a = tp_attr();
  a.read_layout = perf_read_time_enabled | perf_read_time_running | perf_read_event_id | perf_read_as_group;
  a.sample_kinds = perf_sample_with_read | perf_sample_with_ip | perf_sample_with_tid | perf_sample_with_time |
                   perf_sample_with_id | perf_sample_with_stream_id | perf_sample_with_cpu |
                   perf_sample_with_identifier;
  long lfd = open_attr(w, a, -1);
  KT_ASSERT_GE(t, lfd, 0L);
  struct perf_event *leader = event_of(lfd);
  KT_ASSERT_TRUE(t, leader != nullptr);
  struct {
    int members;
    long ret;
  } rows[] = {{2, 0}, {1016, 0}, {1018, 0}, {1019, -E2BIG}, {1100, -E2BIG}};
  for (auto &r : rows) {
    leader->sibling_count = r.members - 2;
    long fd = open_attr(w, a, lfd);
    if (r.ret ? fd != r.ret : fd < 0) KT_FAIL(t, "%d members: %ld, want %ld", r.members, fd, r.ret);
    if (fd >= 0) {
      sys_call(6, (unsigned long)fd);
      flush_delayed_fput();
    }
    leader->sibling_count = 0;
  }
  sys_call(6, (unsigned long)lfd);
  flush_delayed_fput();
  KT_EXPECT_EQ(t, tc.used, 0);
}

// Throttling: the 1000th overflow reported within one tick throttles the
// event (the 999th does not), the tick unthrottles it; period-1 software
// events never throttle.
void throttle_per_tick(struct ktest *t) {
  struct perf_open_attr a = tp_attr();
  a.sample_interval = 1000;
  struct perf_event *ev = make(a, nullptr, nullptr, count_overflow);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  KT_ASSERT_EQ(t, ev->state, (int)PERF_STATE_ACTIVE);
  struct saved_regs uregs = {};
  uregs.cs = 0x73;
  struct perf_sample_info info;
  unsigned long flags;
  local_irq_save(flags);  // no tick in between
  int stopped_at = 0;
  u64 throttled_before = perf_throttled_count;
  for (int i = 1; i <= 1000 && !stopped_at; i++) {
    perf_sample_init(&info, 0, 1000);
    if (perf_overflow_report(ev, &info, &uregs)) stopped_at = i;
  }
  bool marked = ev->interrupts == PERF_THROTTLED_MARKER;
  u64 throttled = perf_throttled_count - throttled_before;
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, stopped_at, 1000);
  KT_EXPECT_TRUE(t, marked);
  KT_EXPECT_EQ(t, throttled, 1ull);
  perf_tick();
  KT_EXPECT_TRUE(t, ev->interrupts != PERF_THROTTLED_MARKER);
  drop(ev);

  struct perf_open_attr sw = {};
  sw.type = PERF_TYPE_SOFTWARE;
  sw.size = sizeof(sw);
  sw.config = 7;
  sw.sample_interval = 1;
  struct perf_event *sev = perf_event_create_kernel_counter(&sw, -1, current_task, count_overflow, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(sev));
  overflows = 0;
  local_irq_save(flags);
  for (int i = 0; i < 2000; i++) perf_sw_event_guarded(7, 1, &uregs, 0);
  marked = sev->interrupts == PERF_THROTTLED_MARKER;
  local_irq_restore(flags);
  KT_EXPECT_FALSE(t, marked);
  KT_EXPECT_EQ(t, overflows, 2000);
  drop(sev);
}

// The limiter: interrupts of 5,000 ns lower the rate to 100 x
// floor(2,500,000 / allowed) with allowed 1.25 x the average; percent 0
// turns it off.
void duration_limiter(struct ktest *t) {
  int rate = sysctl_perf_event_max_sample_rate, percent = sysctl_perf_cpu_time_max_percent;
  perf_sample_limits_update();
  KT_EXPECT_EQ(t, perf_sample_allowed_ns, 2500ull);
  KT_EXPECT_EQ(t, perf_max_samples_per_tick(), 1000);
  perf_sample_duration_report(100);  // under the allowance: nothing changes
  KT_EXPECT_EQ(t, sysctl_perf_event_max_sample_rate, rate);
  for (int i = 0; i < 2000 && sysctl_perf_event_max_sample_rate == rate; i++) perf_sample_duration_report(5000);
  u64 allowed = perf_sample_allowed_ns;
  // The average just crossed 2,500 (by under 5000 / 128): allowed is 1.25 x it.
  KT_EXPECT_GE(t, allowed, 3125ull);
  KT_EXPECT_LE(t, allowed, 3150ull);
  KT_EXPECT_EQ(t, sysctl_perf_event_max_sample_rate, (int)(100 * (2500000 / allowed)));
  KT_EXPECT_EQ(t, perf_max_samples_per_tick(), (int)(2500000 / allowed));
  sysctl_perf_cpu_time_max_percent = 0;
  perf_sample_limits_update();
  KT_EXPECT_EQ(t, perf_sample_allowed_ns, 0ull);
  int lowered = sysctl_perf_event_max_sample_rate;
  for (int i = 0; i < 100; i++) perf_sample_duration_report(1000000);
  KT_EXPECT_EQ(t, sysctl_perf_event_max_sample_rate, lowered);
  sysctl_perf_cpu_time_max_percent = percent;
  sysctl_perf_event_max_sample_rate = rate;
  perf_sample_limits_update();
  flush_workqueue(system_wq);
}

using sb_listener = perf_test::ring_listener;

// An exiting child's copies write their read records before the exit
// record goes to the CPU-wide listeners: a copy with inherit_counts whose
// source writes into a task-record listener's ring puts the child's read
// record there ahead of its exit record.
void read_records_before_exit(struct ktest *t) {
  sb_listener l(t, perf_attr_want_task);
  KT_ASSERT_TRUE(t, l.ok());
  struct perf_event *src = make(tp_attr(perf_attr_inherit_children | perf_attr_inherit_counts), current_task,
                                nullptr, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(src));
  KT_ASSERT_EQ(t, perf_event_redirect_output(src, l.ev), 0);
  // An event the child does not inherit: no clone swap hands it the source.
  struct perf_event *own = make(tp_attr(), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(own));
  u64 from = l.head();
  init_completion(&child_go);
  struct task_struct *child = spawn_waiting_child();
  KT_ASSERT_TRUE(t, child != nullptr);
  u32 pid = perf_event_pid(l.ev, child);
  complete(&child_go);
  reap_child(child, perf_hw_context);
  int read_at = -1, exit_at = -1;
  for (u64 pos = from, n = 0; pos + 8 <= l.head(); n++) {
    struct perf_record_header h;
    memcpy(&h, l.data() + (pos & 4095), 8);
    if (h.size < 8 || (pos & 4095) + h.size > 4096) break;
    u32 rec_pid;
    memcpy(&rec_pid, l.data() + (pos & 4095) + 8, 4);
    if (rec_pid == pid && h.type == PERF_RECORD_READ && read_at < 0) read_at = (int)n;
    if (rec_pid == pid && h.type == PERF_RECORD_EXIT && exit_at < 0) exit_at = (int)n;
    pos += h.size;
  }
  KT_EXPECT_GE(t, read_at, 0);
  KT_EXPECT_GT(t, exit_at, read_at);
  perf_event_redirect_output(src, nullptr);
  drop(own);
  drop(src);
}

// A text-poke record of 5 old and 5 new bytes: 16 + 14 + 2 = 32 bytes,
// misc 1, written into the ring of a CPU-wide listener.
void text_poke_record(struct ktest *t) {
  sb_listener l(t, perf_attr_want_text_poke);
  KT_ASSERT_TRUE(t, l.ok());
  const u8 old_bytes[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00}, new_bytes[5] = {0xe9, 1, 2, 3, 4};
  perf_record_text_poke((void *)0xc1000000, old_bytes, 5, new_bytes, 5);
  KT_EXPECT_EQ(t, l.head(), 32ull);
  const u8 *rec = l.data();
  const struct perf_record_header *h = (const struct perf_record_header *)rec;
  KT_EXPECT_EQ(t, h->type, 20u);
  KT_EXPECT_EQ(t, h->misc, 1);
  KT_EXPECT_EQ(t, h->size, 32);
  KT_EXPECT_EQ(t, *(const u64 *)(rec + 8), 0xc1000000ull);
  KT_EXPECT_EQ(t, *(const u16 *)(rec + 16), 5);
  KT_EXPECT_EQ(t, *(const u16 *)(rec + 18), 5);
  KT_EXPECT_EQ(t, memcmp(rec + 20, old_bytes, 5), 0);
  KT_EXPECT_EQ(t, memcmp(rec + 25, new_bytes, 5), 0);
  KT_EXPECT_EQ(t, rec[30] | rec[31], 0);
}

// Kernel-symbol records: an invalid kind warns and writes nothing; an
// out-of-line code symbol of a 20-character name is 24 + 24 bytes, its
// removal flagged.
void ksymbol_records(struct ktest *t) {
  perf_event_ksymbol(3, 0xc1234000, 64, false, "nobody listens");  // no listener: silent
  sb_listener l(t, perf_attr_want_ksymbol);
  KT_ASSERT_TRUE(t, l.ok());
  perf_event_ksymbol(3, 0xc1234000, 64, false, "bad kind");
  perf_event_ksymbol(0, 0xc1234000, 64, false, "bad kind");
  KT_EXPECT_EQ(t, l.head(), 0ull);
  perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_OOL, 0xc1234000, 64, false, "abcdefghijklmnopqrst");
  perf_event_ksymbol(PERF_RECORD_KSYMBOL_TYPE_OOL, 0xc1234000, 64, true, "abcdefghijklmnopqrst");
  KT_EXPECT_EQ(t, l.head(), 96ull);
  const u8 *rec = l.data();
  for (int i = 0; i < 2; i++, rec += 48) {
    const struct perf_record_header *h = (const struct perf_record_header *)rec;
    KT_EXPECT_EQ(t, h->type, 17u);
    KT_EXPECT_EQ(t, h->size, 48);
    KT_EXPECT_EQ(t, *(const u64 *)(rec + 8), 0xc1234000ull);
    KT_EXPECT_EQ(t, *(const u32 *)(rec + 16), 64u);
    KT_EXPECT_EQ(t, *(const u16 *)(rec + 20), 2);
    KT_EXPECT_EQ(t, *(const u16 *)(rec + 22), i);
    KT_EXPECT_EQ(t, memcmp(rec + 24, "abcdefghijklmnopqrst\0\0\0\0", 24), 0);
  }
}

// Mapping an event whose ring has just lost its last mapping (the closer
// has yet to detach the events writing into it) gives the event a ring of
// its own; the dying ring is not revived.
void map_after_last_unmap(struct ktest *t) {
  sb_listener a(t, 0);
  KT_ASSERT_TRUE(t, a.ok());
  ktest_user_window w(t, ATTR_UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  struct perf_open_attr d = {};
  d.type = PERF_TYPE_SOFTWARE;
  d.size = sizeof(d);
  d.config = 9;  // the dummy event
  w.obj<struct perf_open_attr>(0) = d;
  long fd = sys_call(336, w.user(0), (unsigned long)-1, 0, (unsigned long)-1, 0);
  KT_ASSERT_GE(t, fd, 0L);
  struct file *file = perf_event_file_from_fd((int)fd);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  struct perf_event *b = event_of(fd);
  KT_ASSERT_EQ(t, perf_event_redirect_output(b, a.ev), 0);
  struct perf_ring *dying = a.ev->ring;
  KT_EXPECT_TRUE(t, b->ring == dying);
  atomic_set(&dying->mmap_count, 0);  // a's last unmapping, half done
  struct vm_area_struct area = {};
  area.start = 0x41000000;
  area.end = area.start + 2 * 4096;
  area.flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE;
  area.file = file;
  KT_EXPECT_EQ(t, perf_event_mmap(file, &area), 0);
  KT_EXPECT_TRUE(t, b->ring && b->ring != dying);
  KT_EXPECT_EQ(t, atomic_read(&dying->mmap_count), 0);
  atomic_set(&dying->mmap_count, 1);
  if (area.ops) area.ops->close(&area);
  KT_EXPECT_TRUE(t, !b->ring);
  fput(file);
  sys_call(6, (unsigned long)fd);
  flush_delayed_fput();
}

// A flexible group that waits after its turn: each of its members with a
// mapped ring gets its times and user page brought up to date, so that a
// reader of the user page sees the enabled time grow while it waits.
void waiting_group_user_pages(struct ktest *t) {
  struct perf_cpu_ctx *cpuctx = tp_cpuctx();
  struct perf_event *a = make(tp_attr(), nullptr), *a2 = make(tp_attr(), nullptr, a);
  struct perf_event *b = make(tp_attr(), nullptr), *b2 = make(tp_attr(), nullptr, b);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(a2) && !IS_ERR(b) && !IS_ERR(b2));
  KT_EXPECT_EQ(t, b->state, (int)PERF_STATE_INACTIVE);
  // Files own the waiting group's members from here: their release frees them.
  struct perf_event *members[2] = {b, b2};
  struct file *files[2] = {};
  struct vm_area_struct areas[2] = {};
  u64 enabled[2] = {}, seq[2] = {};
  bool mapped = true;
  for (int i = 0; i < 2; i++) {
    files[i] = anon_inode_getfile("[perf_event]", &perf_event_fops, members[i], O_RDWR);
    if (IS_ERR(files[i])) {
      files[i] = nullptr;
      mapped = false;
      continue;
    }
    areas[i].start = 0x42000000 + 0x10000ul * (unsigned long)i;
    areas[i].end = areas[i].start + 2 * 4096;
    areas[i].flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE;
    areas[i].file = files[i];
    if (perf_event_mmap(files[i], &areas[i])) {
      mapped = false;
      continue;
    }
    enabled[i] = members[i]->ring->user_page->enabled_time;
    seq[i] = members[i]->ring->user_page->update_seq;
  }
  KT_EXPECT_TRUE(t, mapped);
  if (mapped) {
    spin_a_while();
    perf_pmu_reschedule(&test_pmu);  // a goes on again, b waits again
    KT_EXPECT_EQ(t, a->state, (int)PERF_STATE_ACTIVE);
    KT_EXPECT_EQ(t, b->state, (int)PERF_STATE_INACTIVE);
    for (int i = 0; i < 2; i++) {
      const struct perf_user_page *up = members[i]->ring->user_page;
      KT_EXPECT_GE(t, up->enabled_time, enabled[i] + 200000);
      KT_EXPECT_EQ(t, up->running_time, 0ull);
      KT_EXPECT_EQ(t, (u64)up->update_seq, seq[i] + 2);
    }
  }
  for (int i = 1; i >= 0; i--) {
    if (areas[i].ops) areas[i].ops->close(&areas[i]);
    if (files[i]) fput(files[i]);
    else drop(members[i]);
  }
  flush_delayed_fput();
  drop(a2);
  drop(a);
  hrtimer_cancel(&cpuctx->mux_timer);
  cpuctx->ctx.rotate_wanted = false;
  cpuctx->mux_timer_active = false;
  KT_EXPECT_EQ(t, tc.used, 0);
}

// A driver's raw data in a sample: the u32 size, the pieces in order (one
// through its copy routine) and zero bytes up to a multiple of 8 with the
// size word; without raw data the field is u32 4, u32 0.
void raw_inverted(void *dst, const void *data, unsigned long off, unsigned long len) {
  for (unsigned long i = 0; i < len; i++) ((u8 *)dst)[i] = (u8)~((const u8 *)data)[off + i];
}

void raw_sample_field(struct ktest *t) {
  struct perf_open_attr a = tp_attr();
  a.sample_interval = 1000;
  a.sample_kinds = perf_sample_with_period | perf_sample_with_raw;
  struct perf_event *ev = make(a, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  struct file *file = anon_inode_getfile("[perf_event]", &perf_event_fops, ev, O_RDWR);
  if (IS_ERR(file)) {
    drop(ev);
    KT_FAIL(t, "no file");
    return;
  }
  struct vm_area_struct area = {};
  area.start = 0x43000000;
  area.end = area.start + 2 * 4096;
  area.flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE;
  area.file = file;
  if (!perf_event_mmap(file, &area)) {
    static const u8 first[5] = {1, 2, 3, 4, 5}, second[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    const struct perf_raw_frag two = {nullptr, second, 6, raw_inverted};
    const struct perf_raw_frag one = {&two, first, 5, nullptr};
    struct saved_regs regs = {};
    regs.cs = 0x73;
    struct perf_sample_info info;
    perf_sample_init(&info, 0, 1000);
    info.raw = &one;
    KT_EXPECT_EQ(t, perf_output_sample(ev, &info, &regs), 0);
    perf_sample_init(&info, 0, 1000);
    KT_EXPECT_EQ(t, perf_output_sample(ev, &info, &regs), 0);
    const u8 *rec = (const u8 *)ev->ring->data_pages[0];
    KT_EXPECT_EQ(t, ev->ring->user_page->data_write_pos, 56ull);
    const struct perf_record_header *h = (const struct perf_record_header *)rec;
    KT_EXPECT_EQ(t, h->type, 9u);
    KT_EXPECT_EQ(t, h->size, 32);
    KT_EXPECT_EQ(t, *(const u64 *)(rec + 8), 1000ull);
    KT_EXPECT_EQ(t, *(const u32 *)(rec + 16), 12u);
    static const u8 body[12] = {1, 2, 3, 4, 5, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0};
    KT_EXPECT_EQ(t, memcmp(rec + 20, body, sizeof(body)), 0);
    h = (const struct perf_record_header *)(rec + 32);
    KT_EXPECT_EQ(t, h->size, 24);
    KT_EXPECT_EQ(t, *(const u32 *)(rec + 48), 4u);
    KT_EXPECT_EQ(t, *(const u32 *)(rec + 52), 0u);
    area.ops->close(&area);
  } else {
    KT_FAIL(t, "no ring");
  }
  fput(file);
  flush_delayed_fput();
}

// Fields whose source is missing: a branch stack the driver did not take
// is its number 0 alone (no hardware index, though asked), interrupt
// registers without registers are the ABI word 0 alone; the record's size
// says so.
void sample_fields_without_source(struct ktest *t) {
  struct row {
    u64 kinds, branch_filter, intr_mask;
    bool with_regs;
  } rows[] = {
      {perf_sample_with_branch_stack, 1ull << 17, 0, true},
      {perf_sample_with_intr_regs, 0, 0x3, false},
  };
  for (const row &r : rows) {
    struct perf_open_attr a = tp_attr();
    a.sample_interval = 1000;
    a.sample_kinds = r.kinds;
    a.branch_filter = r.branch_filter;
    a.intr_regs_mask = r.intr_mask;
    struct perf_event *ev = make(a, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(ev));
    mapped_event m(ev, 0x43000000);
    if (m.mapped) {
      struct saved_regs regs = {};
      regs.cs = 0x73;
      struct perf_sample_info info;
      perf_sample_init(&info, 0, 1000);
      KT_EXPECT_EQ(t, perf_output_sample(ev, &info, r.with_regs ? &regs : nullptr), 0);
      const u8 *rec = (const u8 *)ev->ring->data_pages[0];
      KT_EXPECT_EQ(t, ((const struct perf_record_header *)rec)->size, 16);
      KT_EXPECT_EQ(t, ev->ring->user_page->data_write_pos, 16ull);
      KT_EXPECT_EQ(t, *(const u64 *)(rec + 8), 0ull);
    } else {
      KT_FAIL(t, "no ring");
    }
  }
}

// A sample reading its group: its size follows the group as a member
// joins and leaves, for the leader and for the member (writing into the
// leader's ring), and says as many members as the record holds.
void group_sample_sizes(struct ktest *t) {
  struct perf_open_attr a = tp_attr();
  a.sample_interval = 1000;
  a.sample_kinds = perf_sample_with_ip | perf_sample_with_read;
  a.read_layout = perf_read_as_group | perf_read_event_id;
  struct perf_event *leader = make(a, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(leader));
  mapped_event m(leader, 0x43000000);
  KT_ASSERT_TRUE(t, m.mapped);
  u64 pos = 0;
  // The record's size, checked against the head and the member count it holds.
  auto sample = [&](struct perf_event *ev, u64 members) {
    struct saved_regs regs = {};
    regs.cs = 0x73;
    struct perf_sample_info info;
    perf_sample_init(&info, 0, 1000);
    KT_EXPECT_EQ(t, perf_output_sample(ev, &info, &regs), 0);
    const u8 *rec = (const u8 *)leader->ring->data_pages[0] + pos;
    u64 head = leader->ring->user_page->data_write_pos;
    unsigned int size = ((const struct perf_record_header *)rec)->size;
    KT_EXPECT_EQ(t, head - pos, (u64)size);
    KT_EXPECT_EQ(t, *(const u64 *)(rec + 16), members);
    KT_EXPECT_EQ(t, size, 24u + 16u * (unsigned int)members);
    pos = head;
  };
  sample(leader, 1);
  struct perf_event *sib = make(a, nullptr, leader);
  KT_ASSERT_TRUE(t, !IS_ERR(sib));
  KT_EXPECT_EQ(t, perf_event_redirect_output(sib, leader), 0);
  sample(leader, 2);
  sample(sib, 2);
  drop(sib);
  sample(leader, 1);
}

// A PMU of the hardware kind going away leaves its CPU context to the task
// contexts of that kind, which name it: the task switches that follow still
// find it.  (The suite's PMU is registered again for the cases after.)
void hw_context_outlives_pmu(struct ktest *t) {
  struct perf_event *ev = make(tp_attr(), current_task);
  KT_ASSERT_TRUE(t, !IS_ERR(ev));
  drop(ev);
  KT_ASSERT_TRUE(t, current_task->perf_ctxs[perf_hw_context] != nullptr);
  struct perf_cpu_ctx *before = test_pmu.cpu_ctx;
  perf_pmu_unregister(&test_pmu);
  bool kept = test_pmu.cpu_ctx == before;
  if (kept) msleep(2);  // away to the idle task and back, with the context
  KT_EXPECT_TRUE(t, kept);
  KT_ASSERT_EQ(t, suite_init(), 0);
  // Registered again, the PMU takes the kept context up rather than another.
  KT_EXPECT_TRUE(t, test_pmu.cpu_ctx == before);
}

const struct ktest_case cases[] = {
    KTEST_CASE(registry_types),
    KTEST_CASE(nested_disable_and_interval),
    KTEST_CASE(pinned_group_to_error),
    KTEST_CASE(cancelled_transaction),
    KTEST_CASE(exclusive_group),
    KTEST_CASE(two_full_groups_rotate),
    KTEST_CASE(filter_texts),
    KTEST_CASE(clone_contexts_swap),
    KTEST_CASE(swap_refreshes_user_pages),
    KTEST_CASE(exec_clears_inherited_ranges),
    KTEST_CASE(mmap_gives_file_ranges),
    KTEST_CASE(filters_reach_running_copy),
    KTEST_CASE(unregistration_under_copies),
    KTEST_CASE(frequency_converges),
    KTEST_CASE(clock_periods),
    KTEST_CASE(software_periods_and_recursion),
    KTEST_CASE(local_reads_periods_refresh),
    KTEST_CASE(reset_refreshes_user_page),
    KTEST_CASE(local_read_of_waiting_sibling),
    KTEST_CASE(kernel_counter_offline_cpu),
    KTEST_CASE(open_moves_groups),
    KTEST_CASE(open_size_limit),
    KTEST_CASE(exclusive_count_kept),
    KTEST_CASE(search_beside_locked_group),
    KTEST_CASE(branch_stack_switch_hooks),
    KTEST_CASE(perf_registers),
    KTEST_CASE(task_data_given),
    KTEST_CASE(throttle_per_tick),
    KTEST_CASE(duration_limiter),
    KTEST_CASE(read_records_before_exit),
    KTEST_CASE(text_poke_record),
    KTEST_CASE(ksymbol_records),
    KTEST_CASE(map_after_last_unmap),
    KTEST_CASE(waiting_group_user_pages),
    KTEST_CASE(raw_sample_field),
    KTEST_CASE(sample_fields_without_source),
    KTEST_CASE(group_sample_sizes),
    KTEST_CASE(hw_context_outlives_pmu),  // last: it takes the suite's PMU away and back
};

}  // namespace

KTEST_SUITE_SETUP(perf_core, cases, suite_init, suite_exit);
