// The id getters: the numbers of the caller's process, thread and parent,
// and its ids in both widths, an id above 65535 showing as the overflow id
// in the 16-bit forms.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "cred_test_util.h"
#include "../../tasks/tests/task_test_util.h"

using task_test::syscall;

namespace {

enum : unsigned long { NR_GETPID = 20, NR_GETUID16 = 24, NR_GETGID16 = 47, NR_GETEUID16 = 49, NR_GETEGID16 = 50,
                       NR_GETPPID = 64, NR_GETUID = 199, NR_GETGID = 200, NR_GETEUID = 201, NR_GETEGID = 202,
                       NR_GETTID = 224 };

void t_task_numbers(struct ktest *t) {
  KT_EXPECT_EQ(t, syscall(NR_GETPID), (long)task_tgid_vnr(current_task));
  KT_EXPECT_EQ(t, syscall(NR_GETTID), (long)task_pid_vnr(current_task));
  KT_EXPECT_EQ(t, syscall(NR_GETPPID), (long)task_tgid_vnr(current_task->natural_parent));
  KT_EXPECT_GT(t, syscall(NR_GETPID), 0);
}

void t_ids_both_widths(struct ktest *t) {
  cred_test::cred_restore restore;
  KT_ASSERT_EQ(t, cred_test::commit_changed([](struct cred *n) {
                 n->uid = 100000;
                 n->euid = 1000;
                 n->gid = 5;
                 n->egid = 70000;
               }), 0);
  struct id_case {
    unsigned long nr;
    long result;
  };
  const id_case cases[] = {
      {NR_GETUID, 100000}, {NR_GETEUID, 1000}, {NR_GETGID, 5}, {NR_GETEGID, 70000},
      {NR_GETUID16, overflowuid}, {NR_GETEUID16, 1000}, {NR_GETGID16, 5}, {NR_GETEGID16, overflowgid},
  };
  for (const id_case &c : cases)
    if (syscall(c.nr) != c.result) KT_FAIL(t, "call %lu: %ld, expected %ld", c.nr, syscall(c.nr), c.result);
  KT_EXPECT_EQ(t, overflowuid, 65534);
}

const struct ktest_case id_getters_cases[] = {
    KTEST_CASE(t_task_numbers),
    KTEST_CASE(t_ids_both_widths),
};

} // namespace

KTEST_SUITE(id_getters, id_getters_cases);
