// Tests of the life of an address space: user and record references (a
// kernel thread that adopts a space holds the record), the space of a
// kernel thread, the leftover-count reports of the final free, the
// asynchronous put, the flags a new space takes, the executable file, the
// owner hand-over and the release work of a task leaving its space.
#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/binfmts.h"
#include "nolvo/mm.h"
#include "nolvo/module.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../memory/tests/fault_space.h"

using namespace fault_space;

namespace {
constexpr unsigned long X = 0x10000000UL;
}

static void t_references_of_users_and_borrowers(struct ktest *t) {
  struct mm_struct *mm = space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  KT_EXPECT_EQ(t, atomic_read(&mm->user_count), 1);
  KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 1);
  auto body = [&] {
    // The adopting thread holds the record, not a user reference.
    KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 2);
    KT_EXPECT_EQ(t, atomic_read(&mm->user_count), 1);
    KT_EXPECT_TRUE(t, get_task_mm(current_task) == nullptr);  // a kernel thread has none
    {
      ktest_user_stand_in user;
      KT_EXPECT_TRUE(t, get_task_mm(current_task) == mm);
    }
    KT_EXPECT_EQ(t, atomic_read(&mm->user_count), 2);
    // A user going leaves the mappings to the others.
    KT_EXPECT_TRUE(t, area_add(mm, X, X + 4096, RW) != nullptr);
    mmput(mm);
    KT_EXPECT_TRUE(t, mm->first_area != nullptr);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 1);  // the thread left it
  mmgrab(mm);
  mmput(mm);
  KT_EXPECT_TRUE(t, mm->first_area == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 1);
  mmdrop(mm);
}

static void t_final_free_reports_leftovers(struct ktest *t) {
  struct mm_struct *mm = space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  add_mm_counter(mm, MM_ANONPAGES, 3);
  add_mm_counter(mm, MM_SHMEMPAGES, -1);
  atomic_long_add(4096, &mm->pgtables_bytes);
  char want[3][96];
  snprintf(want[0], sizeof(want[0]), "BUG: Bad rss-counter state mm:%p type:MM_ANONPAGES val:3\n", mm);
  snprintf(want[1], sizeof(want[1]), "BUG: Bad rss-counter state mm:%p type:MM_SHMEMPAGES val:-1\n", mm);
  snprintf(want[2], sizeof(want[2]), "BUG: non-zero pgtables_bytes on freeing mm: 4096\n");
  static char buf[1024];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  mmput(mm);
  ktest_capture_end(&cap);
  for (const auto &line : want)
    if (!strstr(buf, line)) KT_FAIL(t, "missing \"%s\" in \"%s\"", line, buf);
  KT_EXPECT_TRUE(t, strstr(buf, "MM_FILEPAGES") == nullptr && strstr(buf, "MM_SWAPENTS") == nullptr);
}

static void t_async_put_tears_down_from_the_queue(struct ktest *t) {
  struct mm_struct *mm = space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  KT_ASSERT_TRUE(t, area_add(mm, X, X + 4096, RW) != nullptr);
  mmget(mm);
  mmgrab(mm);
  mmput_async(mm);
  KT_EXPECT_FALSE(t, work_pending(&mm->async_put_work));
  mmput_async(mm);
  KT_EXPECT_TRUE(t, mm->first_area != nullptr);  // not yet: the queue runs it
  KT_EXPECT_TRUE(t, flush_work(&mm->async_put_work));
  KT_EXPECT_TRUE(t, mm->first_area == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 1);
  mmdrop(mm);
}

// A new space takes the dump bits of its creator's; a creator without one
// gives the default filter.  Only "no huge pages" of the default area
// flags is inherited.
static void t_new_spaces_take_the_creators_flags(struct ktest *t) {
  struct mm_struct *first = space_new();
  KT_ASSERT_TRUE(t, first != nullptr);
  KT_EXPECT_EQ(t, first->state_flags, default_dump_filter);
  first->state_flags = 0x2 | 0x3fc | (1UL << MMF_DISABLE_THP) | (1UL << MMF_MULTIPROCESS) | (1UL << MMF_UNSTABLE);
  first->default_area_flags = VM_NOHUGEPAGE | VM_LOCKED;
  struct mm_struct *copy = nullptr;
  auto body = [&] {
    copy = mm_duplicate(current_task, first);
    KT_EXPECT_TRUE(t, copy && copy->owner == current_task);
  };
  run_in(first, body);
  KT_ASSERT_TRUE(t, copy != nullptr);
  KT_EXPECT_EQ(t, copy->state_flags, 0x2UL | 0x3fc | (1UL << MMF_DISABLE_THP));
  KT_EXPECT_EQ(t, copy->default_area_flags, VM_NOHUGEPAGE);
  KT_EXPECT_TRUE(t, copy->pgd != first->pgd && copy->context.ctx_id != first->context.ctx_id);
  mm_mark_multiprocess(copy);
  KT_EXPECT_TRUE(t, copy->state_flags & (1UL << MMF_MULTIPROCESS));
  first->state_flags &= ~(1UL << MMF_UNSTABLE);
  mmput(copy);
  mmput(first);
}

static void t_executable_file_and_owner(struct ktest *t) {
  struct mm_struct *mm = space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  struct file *exe = file_alloc_uncounted(O_RDONLY, current_cred());
  KT_ASSERT_TRUE(t, !IS_ERR(exe));
  mm_exe_file_assign(mm, exe);
  fput(exe);
  struct file *f = get_mm_exe_file(mm);
  KT_EXPECT_TRUE(t, f == exe);
  if (f) fput(f);
  auto body = [&] { KT_EXPECT_TRUE(t, get_task_exe_file(current_task) == nullptr); };  // a kernel thread
  run_in(mm, body);

  // The owner leaving: another user is looked for; with none, no owner.
  mm->owner = current_task;
  mm_owner_pass_on(mm);
  KT_EXPECT_TRUE(t, mm->owner == nullptr);
  mm->owner = current_task;
  mmget(mm);
  mm_owner_pass_on(mm);  // a second user, but no task holds the space
  KT_EXPECT_TRUE(t, mm->owner == nullptr);
  mm->owner = &init_task;
  mm_owner_pass_on(mm);  // not the owner: nothing changes
  KT_EXPECT_TRUE(t, mm->owner == &init_task);
  mm->owner = nullptr;
  mmput(mm);
  mmput(mm);  // the executable goes with the mappings
}

// A copy holds the format that loaded the image, as its source does, and
// each space gives its reference back when its last user goes.
static void t_copy_holds_the_loading_format(struct ktest *t) {
  static struct module format_module;
  static struct binfmt format;
  format_module.state = MODULE_STATE_LIVE;
  atomic_set(&format_module.refcnt, 1);
  format.module = &format_module;
  struct mm_struct *first = space_new();
  KT_ASSERT_TRUE(t, first != nullptr);
  __module_get(&format_module);
  first->binfmt = &format;
  struct mm_struct *copy = nullptr;
  auto body = [&] { copy = mm_duplicate(current_task, first); };
  run_in(first, body);
  KT_ASSERT_TRUE(t, copy != nullptr);
  KT_EXPECT_TRUE(t, copy->binfmt == &format);
  KT_EXPECT_EQ(t, module_refcount(&format_module), 2);
  mmput(copy);
  KT_EXPECT_EQ(t, module_refcount(&format_module), 1);
  mmput(first);
  KT_EXPECT_EQ(t, module_refcount(&format_module), 0);
}

// Leaving a space clears the child-tid word while others use the space,
// and completes a vfork waiter.
static void t_release_of_tid_word_and_vfork(struct ktest *t) {
  struct mm_struct *mm = space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  KT_ASSERT_TRUE(t, area_add(mm, X, X + 4096, RW) != nullptr);
  auto body = [&] {
    struct task_struct *me = current_task;
    u32 *saved_tid = me->child_tid_clear_addr;
    struct completion *saved_vfork = me->vfork_completion;  // a kernel thread's exit waits there
    struct completion vfork;
    const u32 marks[2] = {0x1234, 0x5678};
    for (int users = 2; users >= 1; users--) {
      KT_EXPECT_TRUE(t, user_write(X, &marks[users - 1], 4));
      if (users == 2) mmget(mm);
      init_completion(&vfork);
      me->child_tid_clear_addr = (u32 *)X;
      me->vfork_completion = &vfork;
      exit_release_tid_and_vfork(me, mm);
      u32 word = 0xffffffff;
      KT_EXPECT_TRUE(t, user_read(X, &word, 4));
      KT_EXPECT_EQ(t, word, users > 1 ? 0u : marks[0]);  // alone, nobody reads it
      KT_EXPECT_TRUE(t, me->child_tid_clear_addr == nullptr && me->vfork_completion == nullptr);
      KT_EXPECT_TRUE(t, try_wait_for_completion(&vfork));
      KT_EXPECT_EQ(t, me->futex_exit_state, 2u);
      if (users == 2) mmput(mm);
    }
    // A process dumping core keeps the word for its core file, though
    // others still use the space.
    KT_EXPECT_TRUE(t, user_write(X, &marks[1], 4));
    mmget(mm);
    struct signal_group *sig = me->signal_group_ref;
    const unsigned int saved_flags = sig->flags;
    sig->flags |= GROUP_COREDUMP;
    me->child_tid_clear_addr = (u32 *)X;
    exit_release_tid_and_vfork(me, mm);
    sig->flags = saved_flags;
    u32 word = 0;
    KT_EXPECT_TRUE(t, user_read(X, &word, 4));
    KT_EXPECT_EQ(t, word, marks[1]);
    KT_EXPECT_TRUE(t, me->child_tid_clear_addr == nullptr);
    mmput(mm);
    me->child_tid_clear_addr = saved_tid;
    me->vfork_completion = saved_vfork;
    me->futex_exit_state = 0;
  };
  run_in(mm, body);
  mmput(mm);
}

static const struct ktest_case lifetime_cases[] = {
    KTEST_CASE(t_references_of_users_and_borrowers),
    KTEST_CASE(t_final_free_reports_leftovers),
    KTEST_CASE(t_async_put_tears_down_from_the_queue),
    KTEST_CASE(t_new_spaces_take_the_creators_flags),
    KTEST_CASE(t_executable_file_and_owner),
    KTEST_CASE(t_release_of_tid_word_and_vfork),
    KTEST_CASE(t_copy_holds_the_loading_format),
};
KTEST_SUITE(mm_lifetime, lifetime_cases);
