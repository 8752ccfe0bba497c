// The reboot call: its guard words and the reboot-key switch, and from
// inside a child pid namespace, where the machine-wide reboot-key setting
// cannot be changed.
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

// The guard words, as the user-space callers spell them: the first and any
// of the four second ones are taken alike; anything else, and an unknown command, is -EINVAL.  The reboot-key
// commands switch ctrl_alt_del_reboots.
void t_guard_words_and_key_switch(struct ktest *t) {
  int saved = ctrl_alt_del_reboots;
  static const struct {
    u32 magic1, magic2, cmd;
    long result;
    int cad;  // ctrl_alt_del_reboots afterwards, -1: unchanged
  } rows[] = {
      {0xfee1deadu, 672274793u, 0x00000000u, 0, 0},
      {0xfee1deadu, 85072278u, 0x89abcdefu, 0, 1},
      {0xfee1deadu, 369367448u, 0x00000000u, 0, 0},
      {0xfee1deadu, 537993216u, 0x89abcdefu, 0, 1},
      {0xfee1deadu, 672274794u, 0x00000000u, -EINVAL, -1},
      {0xfee1deaeu, 672274793u, 0x00000000u, -EINVAL, -1},
      {0xfee1deadu, 672274793u, 0x12345678u, -EINVAL, -1},
  };
  for (const auto &r : rows) {
    ctrl_alt_del_reboots = 7;
    struct saved_regs regs = {};
    regs.bx = r.magic1;
    regs.cx = r.magic2;
    regs.dx = r.cmd;
    bool ok = KT_EXPECT_EQ(t, sys_reboot(&regs), r.result);
    ok &= KT_EXPECT_EQ(t, ctrl_alt_del_reboots, r.cad < 0 ? 7 : r.cad);
    if (!ok) ktest_note("magic1 %#x magic2 %#x command %#x", r.magic1, r.magic2, r.cmd);
  }
  ctrl_alt_del_reboots = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_cad_switch_refused_in_child_pid_ns),
    KTEST_CASE(t_guard_words_and_key_switch),
};

}  // namespace

KTEST_SUITE(reboot_call, cases);
