// Tests of the per-task speculation controls in each selectable mode, on a
// task record that is not running (its state is only recorded).
#include "nolvo/ktest.h"
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"

namespace {

constexpr int P = PR_SPEC_PRCTL, EN = PR_SPEC_ENABLE, DIS = PR_SPEC_DISABLE, FD = PR_SPEC_FORCE_DISABLE,
              NX = PR_SPEC_DISABLE_NOEXEC;

struct step {
  unsigned long control;
  int result;  // of the set call
  int state;   // what the get call reports afterwards
};

void run_steps(struct ktest *t, struct task_struct *task, unsigned long which, const step *steps, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    KT_EXPECT_EQ(t, x86_set_speculation_control(task, which, steps[i].control), steps[i].result);
    KT_EXPECT_EQ(t, x86_get_speculation_control(task, which), steps[i].state);
  }
}

void t_store_bypass_controls(struct ktest *t) {
  struct task_struct *task = (struct task_struct *)kzalloc(sizeof(*task), GFP_KERNEL);
  KT_ASSERT_TRUE(t, task != nullptr);
  int saved = ssb_mode;
  ssb_mode = SPEC_STORE_BYPASS_PRCTL;
  static const step steps[] = {
      {EN, 0, P | EN},       {DIS, 0, P | DIS},     {NX, 0, P | NX},  {EN, 0, P | EN},
      {3, -ERANGE, P | EN},  {FD, 0, P | FD},       {EN, -EPERM, P | FD}, {NX, -EPERM, P | FD},
      {DIS, 0, P | FD},
  };
  run_steps(t, task, PR_SPEC_STORE_BYPASS, steps, ARRAY_SIZE(steps));
  // Outside the prctl and seccomp modes nothing can be set.
  ssb_mode = SPEC_STORE_BYPASS_DISABLE;
  KT_EXPECT_EQ(t, x86_set_speculation_control(task, PR_SPEC_STORE_BYPASS, EN), -ENXIO);
  KT_EXPECT_EQ(t, x86_get_speculation_control(task, PR_SPEC_STORE_BYPASS), DIS);
  ssb_mode = saved;
  KT_EXPECT_EQ(t, x86_set_speculation_control(task, 2, EN), -ENODEV);
  KT_EXPECT_EQ(t, x86_get_speculation_control(task, 2), -ENODEV);
  kfree(task);
}

void t_indirect_branch_controls(struct ktest *t) {
  if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2)) {
    ktest_note("no Spectre v2 erratum: the indirect-branch control reads as not affected");
    return;
  }
  struct task_struct *task = (struct task_struct *)kzalloc(sizeof(*task), GFP_KERNEL);
  KT_ASSERT_TRUE(t, task != nullptr);
  int saved = spectre_v2_user_ibpb_mode;
  spectre_v2_user_ibpb_mode = SPECTRE_V2_USER_NONE;
  static const step none[] = {{EN, 0, EN}, {DIS, -EPERM, EN}, {FD, -EPERM, EN}, {NX, -ERANGE, EN}};
  run_steps(t, task, PR_SPEC_INDIRECT_BRANCH, none, ARRAY_SIZE(none));
  spectre_v2_user_ibpb_mode = SPECTRE_V2_USER_PRCTL;
  static const step prctl[] = {{DIS, 0, P | DIS}, {EN, 0, P | EN}, {FD, 0, P | FD}, {EN, -EPERM, P | FD}};
  run_steps(t, task, PR_SPEC_INDIRECT_BRANCH, prctl, ARRAY_SIZE(prctl));
  // Strict mode: always disabled, a disable request does nothing.
  spectre_v2_user_ibpb_mode = SPECTRE_V2_USER_STRICT;
  static const step strict[] = {{EN, -EPERM, DIS}, {DIS, 0, DIS}};
  run_steps(t, task, PR_SPEC_INDIRECT_BRANCH, strict, ARRAY_SIZE(strict));
  spectre_v2_user_ibpb_mode = saved;
  kfree(task);
}

const struct ktest_case speculation_cases[] = {
    KTEST_CASE(t_store_bypass_controls),
    KTEST_CASE(t_indirect_branch_controls),
};

} // namespace

KTEST_SUITE(speculation_ctrl, speculation_cases);
