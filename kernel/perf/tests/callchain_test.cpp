// Call chains collected in the kernel: the buffers' depth check and their
// absence, a kernel thread's chain (the kernel marker and kernel text, no
// user part), the address limit, the value cap and the marker limit.
#include "../perf_internal.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/unwind.h"

namespace {

// Registers as a software reporting site takes them: no hardware flags.
noinline void snapshot(struct saved_regs *regs) {
  *regs = {};
  regs->ip = (unsigned long)__builtin_return_address(0);
  regs->sp = (unsigned long)__builtin_frame_address(0);
  regs->cs = __KERNEL_CS;
}

void buffers(struct ktest *t) {
  struct saved_regs regs;
  snapshot(&regs);
  KT_EXPECT_TRUE(t, perf_collect_callchain(&regs, 0, true, true, 16, false, true) == nullptr);
  KT_EXPECT_EQ(t, perf_callchain_buffers_get(sysctl_perf_event_max_stack + 1), -EOVERFLOW);
  KT_EXPECT_TRUE(t, perf_collect_callchain(&regs, 0, true, true, 16, false, true) == nullptr);
  KT_EXPECT_EQ(t, perf_callchain_buffers_get(sysctl_perf_event_max_stack), 0);
  KT_EXPECT_TRUE(t, perf_collect_callchain(&regs, 0, true, true, 16, false, true) != nullptr);
  perf_callchain_buffers_put();
}

void kernel_thread_chain(struct ktest *t) {
  KT_EXPECT_TRUE(t, current_task->mm == nullptr);  // suites run in a kernel thread
  KT_EXPECT_EQ(t, perf_callchain_buffers_get(16), 0);
  struct saved_regs regs;
  snapshot(&regs);
  struct perf_callchain_entry *e = perf_collect_callchain(&regs, 0, true, true, 16, false, true);
  KT_EXPECT_TRUE(t, e != nullptr);
  if (e) {
    KT_EXPECT_GE(t, e->nr, 3ull);
    KT_EXPECT_EQ(t, e->ip[0], PERF_CONTEXT_KERNEL);
    KT_EXPECT_EQ(t, e->ip[1], (u64)regs.ip);
    for (u64 i = 1; i < e->nr; i++) KT_EXPECT_TRUE(t, kernel_text_or_init_address((unsigned long)e->ip[i]));
  }
  perf_callchain_buffers_put();
}

// Limits on one chain: addresses (markers not counted), all values, markers.
void limits(struct ktest *t) {
  KT_EXPECT_EQ(t, perf_callchain_buffers_get(16), 0);
  struct saved_regs regs;
  snapshot(&regs);
  struct {
    u32 limit, room;
    bool marks;
    int contexts;
    u64 nr;
  } rows[] = {
      {2, 0xffffffffu, true, 8, 3},  // the marker and two addresses
      {2, 0xffffffffu, false, 8, 2},
      {16, 2, true, 8, 2},           // the value cap
      {16, 0xffffffffu, true, 0, 0}, // no marker fits: nothing more is stored
      {0, 0xffffffffu, true, 8, 1},
  };
  int saved = sysctl_perf_event_max_contexts_per_stack;
  for (auto &r : rows) {
    sysctl_perf_event_max_contexts_per_stack = r.contexts;
    struct perf_callchain_entry *e = perf_collect_callchain(&regs, 0, true, true, r.limit, false, r.marks, r.room);
    KT_EXPECT_TRUE(t, e != nullptr);
    if (e) KT_EXPECT_EQ(t, e->nr, r.nr);
  }
  sysctl_perf_event_max_contexts_per_stack = saved;
  perf_callchain_buffers_put();
}

const struct ktest_case cases[] = {
    {"buffers", buffers},
    {"kernel_thread_chain", kernel_thread_chain},
    {"limits", limits},
};

}  // namespace

KTEST_SUITE(perf_callchain, cases);
