// The reboot call from inside a child pid namespace: the machine-wide
// reboot-key setting cannot be changed from there.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/reboot.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "../credentials/tests/cred_test_util.h"
#include "../tasks/tests/task_test_util.h"

extern "C" long sys_reboot(struct saved_regs *regs);

namespace {

long results[2];

int cad_body(void *) {
  static const u32 cmds[] = {REBOOT_CMD_CAD_OFF, REBOOT_CMD_CAD_ON};
  for (int i = 0; i < 2; i++) {
    struct saved_regs regs = {};
    regs.bx = REBOOT_MAGIC1;
    regs.cx = REBOOT_MAGIC2;
    regs.dx = cmds[i];
    results[i] = sys_reboot(&regs);
  }
  return 0;
}

void t_cad_switch_refused_in_child_pid_ns(struct ktest *t) {
  int saved = ctrl_alt_del_reboots;
  results[0] = results[1] = 1;
  struct task_struct *p = task_test::build(CLONE_NEW_PID_NS, cad_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, task_test::start_to_status(p), 0);
  task_ref_put(p);
  cred_test::let_releases_run();
  KT_EXPECT_EQ(t, results[0], (long)-EINVAL);
  KT_EXPECT_EQ(t, results[1], (long)-EINVAL);
  KT_EXPECT_EQ(t, ctrl_alt_del_reboots, saved);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_cad_switch_refused_in_child_pid_ns),
};

}  // namespace

KTEST_SUITE(reboot_call, cases);
