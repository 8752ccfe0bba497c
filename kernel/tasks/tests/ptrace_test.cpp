// The trace access check's mode rule (exactly one credential kind), and
// the register-set helpers: a request larger than the set gets the set's
// size, a set without a get operation -EOPNOTSUPP.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

void t_access_modes(struct ktest *t) {
  static const struct {
    unsigned int mode;
    int result;
    bool warned;
  } cases[] = {
      {PTRACE_MODE_READ, -EPERM, true},
      {PTRACE_MODE_ATTACH, -EPERM, true},
      {PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS, -EPERM, true},
      {PTRACE_MODE_READ_FSCREDS, 0, false},
      {PTRACE_MODE_READ_REALCREDS | PTRACE_MODE_NOAUDIT, 0, false},
      {PTRACE_MODE_ATTACH_REALCREDS, 0, false},
  };
  for (auto &c : cases) {
    ktest_capture_buffer<1024> log;
    log.start();
    int ret = trace_access_check(current_task, c.mode);
    log.stop();
    KT_EXPECT_EQ(t, ret, c.result);
    KT_EXPECT_EQ(t, log.has("denying ptrace access check without PTRACE_MODE_*CREDS"), c.warned);
  }
  KT_EXPECT_TRUE(t, ptrace_access_allowed(current_task, PTRACE_MODE_READ_FSCREDS));
  KT_EXPECT_FALSE(t, ptrace_access_allowed(current_task, PTRACE_MODE_ATTACH | PTRACE_MODE_NOAUDIT));
}

void t_regset_sizes(struct ktest *t) {
  const struct user_regset_view *view = task_user_regset_view(current_task);
  KT_EXPECT_STREQ(t, view->name, "i386");
  const struct user_regset *general = nullptr, *fpu = nullptr, *tls = nullptr;
  for (unsigned int i = 0; i < view->n; i++) {
    if (view->regsets[i].core_note_type == 1) general = &view->regsets[i];
    if (view->regsets[i].core_note_type == 2) fpu = &view->regsets[i];
    if (view->regsets[i].core_note_type == 0x200) tls = &view->regsets[i];
  }
  KT_EXPECT_TRUE(t, general && fpu && tls);
  if (!general || !fpu || !tls) return;
  u32 buf[64];
  memset(buf, 0xa5, sizeof(buf));
  KT_EXPECT_EQ(t, regset_get(current_task, general, sizeof(buf), buf), 68);
  KT_EXPECT_EQ(t, buf[17], 0xa5a5a5a5u);  // nothing written past the set
  KT_EXPECT_EQ(t, regset_get(current_task, general, 6, buf), 6);
  KT_EXPECT_EQ(t, regset_get(current_task, fpu, sizeof(buf), buf), 108);
  const struct user_regset no_get = {nullptr, nullptr, nullptr, nullptr, 4, 4, 4, 0, 0x999};
  KT_EXPECT_EQ(t, regset_get(current_task, &no_get, sizeof(buf), buf), -EOPNOTSUPP);
  void *copy = nullptr;
  KT_EXPECT_EQ(t, regset_get_alloc(current_task, tls, 1000, &copy), 48);
  KT_EXPECT_TRUE(t, copy != nullptr);
  if (copy) KT_EXPECT_EQ(t, ((u32 *)copy)[0], 6u);  // the first record names entry 6
  kfree(copy);
}

// A large set, so that its buffer comes from the allocator's quiet 8 KiB
// class: a copy to a bad address gives -14 and returns the buffer.
int big_set_get(struct task_struct *, const struct user_regset *, unsigned int size, void *buf) {
  memset(buf, 0x5a, size);
  return 0;
}

void t_regset_read_to_user_fault(struct ktest *t) {
  static const struct user_regset big = {big_set_get, nullptr, nullptr, nullptr, 6000, 1, 1, 0, 0x998};
  static const struct user_regset_view view = {"kt", &big, 1};
  struct kmem_cache *c = kmalloc_class_for(6000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, c != nullptr);
  const long before = c->live;
  for (int i = 0; i < 3; i++)
    KT_EXPECT_EQ(t, regset_read_to_user(current_task, &view, 0, 0, 6000, (void __user *)0xfffff000ul), -EFAULT);
  KT_EXPECT_EQ(t, c->live, before);
}

const struct ktest_case ptrace_cases[] = {
    KTEST_CASE(t_access_modes),
    KTEST_CASE(t_regset_sizes),
    KTEST_CASE(t_regset_read_to_user_fault),
};

} // namespace

KTEST_SUITE(ptrace, ptrace_cases);
