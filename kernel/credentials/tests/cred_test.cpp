// Tests of credentials, per-user records and supplementary groups: what a
// commit resets and counts, overrides, kernel-service credentials, the
// filesystem ordering, the uid hash, and the two group calls.
#include "nolvo/kernel.h"
#include "nolvo/coredump.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/key.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"
#include "cred_test_util.h"

using namespace cred_test;

namespace {

// Drives the credential code from inside a running kernel task: each test changes or copies the
// current record, then compares ids, pointers and reference counts with values worked out
// beforehand. Most tests go through commit_changed, which applies a callback to a new record and
// commits it, while the group tests enter through the system calls with a mapped user window. The
// tests act on the live task and on global settings, so every count or pointer is read just before
// the step it judges, and what a test takes it also gives back.
constexpr unsigned long user_base = 0x10000000UL;
// Kept at namespace scope because the callbacks in the commit table are plain function pointers,
// so their lambdas can't capture a local list.
struct group_list *test_groups;

// What a commit of a changed record keeps: the parent-death signal and the
// dump mode of the address space survive only a change that loses nothing.
void t_commit_privilege_loss(struct ktest *t) {
  // One row is two commits: base prepares the starting record, and change is the commit being
  // judged. The loses flag is true when that second commit must clear the death signal and reset
  // the dump mode.
  struct commit_case {
    const char *name;
    void (*base)(struct cred *);    // the record committed first
    void (*change)(struct cred *);  // the record committed then
    bool loses;
  };
  test_groups = groups_alloc(1);
  KT_ASSERT_TRUE(t, test_groups != nullptr);
  test_groups->gid[0] = 4;
  // Gaining a capability needs a base step, since the bit must be absent before it can be added;
  // dropping one needs none. A gain counts as a loss of the kept state, while a drop, a real uid
  // change or a new child namespace does not.
  static const commit_case cases[] = {
      {"groups only", [](struct cred *) {}, [](struct cred *n) { set_groups(n, test_groups); }, false},
      {"nothing", [](struct cred *) {}, [](struct cred *) {}, false},
      {"permitted gains one", [](struct cred *n) { n->caps_permitted &= ~cap_bit(CAP_KILL); },
       [](struct cred *n) { n->caps_permitted |= cap_bit(CAP_KILL); }, true},
      {"permitted loses one", [](struct cred *) {}, [](struct cred *n) { n->caps_permitted &= ~cap_bit(CAP_KILL); },
       false},
      {"euid", [](struct cred *) {}, [](struct cred *n) { n->euid = 1000; }, true},
      {"fsgid", [](struct cred *) {}, [](struct cred *n) { n->fsgid = 7; }, true},
      {"real uid only", [](struct cred *) {}, [](struct cred *n) { n->uid = 1000; }, false},
      {"child namespace of the euid", [](struct cred *) {}, [](struct cred *n) { userns_create(n); }, false},
  };
  static struct mm_struct fake_mm;
  struct task_struct *cur = current_task;
  for (const auto &c : cases) {
    ktest_note("commit: %s", c.name);
    cred_restore restore;
    KT_ASSERT_EQ(t, commit_changed(c.base), 0);
    // Set after the base commit, which could itself reset these values. The global mode is ROOT
    // and the address space starts as USER, so a reset shows up as a changed value: the euid row
    // must end with signal 0 and mode ROOT, the groups row with 10 and USER.
    cur->parent_death_signal = 10;
    suid_dumpable = SUID_DUMP_ROOT;
    fake_mm.state_flags = SUID_DUMP_USER;
    struct user_struct *user = cur->objective_cred->user;
    int processes = atomic_read(&user->process_count);

    // The address space is only looked at, never switched to.
    unsigned long flags = arch_local_irq_save();
    // Interrupts stay off while the task points at the fake address space, so no timer tick can
    // switch tasks on this processor and treat it as a real one. The pointer goes back to null
    // before they are enabled, which relies on the test task having no address space of its own.
    cur->mm = &fake_mm;
    KT_EXPECT_EQ(t, commit_changed(c.change), 0);
    cur->mm = nullptr;
    arch_local_irq_restore(flags);

    KT_EXPECT_EQ(t, cur->parent_death_signal, c.loses ? 0 : 10);
    KT_EXPECT_EQ(t, mm_dumpable_mode(&fake_mm), c.loses ? SUID_DUMP_ROOT : SUID_DUMP_USER);
    KT_EXPECT_EQ(t, cur->objective_cred, cur->subjective_cred);
    // No row replaces the user record, so even a commit that resets the other state must leave the
    // process count alone.
    KT_EXPECT_EQ(t, atomic_read(&user->process_count), processes);
  }
  suid_dumpable = SUID_DUMP_DISABLE;
  cur->parent_death_signal = 0;
  // Dropped only after the loop, because the first row's callback still reads the list.
  groups_put(test_groups);
}

// A commit to another user moves the task's count between the two records.
void t_commit_counts_users(struct ktest *t) {
  cred_restore restore;
  struct user_struct *root = current_cred()->user;
  struct user_struct *other = user_struct_get_or_create(4242);
  KT_ASSERT_TRUE(t, other != nullptr);
  int root_before = atomic_read(&root->process_count);
  KT_EXPECT_EQ(t, commit_changed([other](struct cred *n) {
                 // The record owns one reference to its user, so the old one is released and a new
                 // one taken. The test's own reference keeps the other record alive throughout.
                 user_struct_put(n->user);
                 n->user = user_struct_get(other);
                 n->uid = 4242;
               }),
               0);
  // Exactly 1 holds only if nothing else runs as uid 4242.
  KT_EXPECT_EQ(t, atomic_read(&other->process_count), 1);
  KT_EXPECT_EQ(t, atomic_read(&root->process_count), root_before - 1);
  // The task carries its own copy of the uid, which the commit must update along with the record.
  KT_EXPECT_EQ(t, current_task->uid, 4242u);
  user_struct_put(other);
}

int do_commit_while_overridden(void *n) { return commit_creds((struct cred *)n); }

void t_override_revert(struct ktest *t) {
  const struct cred *real = current_cred();
  // Read before anything is prepared or overridden, so that the final comparison catches a
  // reference leaked by any step in between.
  int refs = atomic_read(&real->ref_count);
  struct cred *o = prepare_creds();
  KT_ASSERT_TRUE(t, o != nullptr);
  o->fsuid = 55;
  const struct cred *old = override_creds(o);
  KT_EXPECT_EQ(t, old, real);
  KT_EXPECT_EQ(t, current_cred()->fsuid, 55u);
  KT_EXPECT_EQ(t, current_task->objective_cred, real);
  // One reference belongs to the test and one to the active override; reverting gives up the
  // second, leaving 1.
  KT_EXPECT_EQ(t, atomic_read(&o->ref_count), 2);

  // Committing while an override is active is a kernel bug.
  struct cred *n = prepare_creds();
  KT_ASSERT_TRUE(t, n != nullptr);
  // The commit is expected to trap before it installs or consumes the record, so the override is
  // still current afterwards and the test still has to release n itself.
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, [](void *p) { do_commit_while_overridden(p); }, n, nullptr));
  KT_EXPECT_EQ(t, current_cred(), o);

  revert_creds(old);
  KT_EXPECT_EQ(t, current_cred(), real);
  KT_EXPECT_EQ(t, atomic_read(&o->ref_count), 1);
  cred_put(n);
  cred_put(o);
  KT_EXPECT_EQ(t, atomic_read(&real->ref_count), refs);

  const struct cred *got = get_task_cred(current_task);
  KT_EXPECT_EQ(t, got, real);
  KT_EXPECT_EQ(t, atomic_read(&real->ref_count), refs + 1);
  cred_put(got);
}

void t_kernel_and_exec_creds(struct ktest *t) {
  struct cred *k = prepare_kernel_cred(nullptr);
  KT_ASSERT_TRUE(t, k != nullptr);
  KT_EXPECT_EQ(t, k->uid, 0u);
  KT_EXPECT_EQ(t, k->euid, 0u);
  KT_EXPECT_EQ(t, k->caps_effective, CAP_FULL_SET);
  KT_EXPECT_EQ(t, k->caps_permitted, CAP_FULL_SET);
  KT_EXPECT_EQ(t, k->userns, &init_user_ns);
  KT_EXPECT_TRUE(t, !k->keyring_session && !k->keyring_process && !k->keyring_thread && !k->request_auth_key);
  KT_EXPECT_EQ(t, k->default_keyring_choice, (u8)KEY_REQKEY_DEFL_THREAD_KEYRING);
  KT_EXPECT_EQ(t, atomic_read(&k->ref_count), 1);
  // A record that was never committed is given up with abort_creds.
  abort_creds(k);

  // Exec: saved and filesystem ids follow the effective ones.
  cred_restore restore;
  // Only the effective ids change here, so afterwards 5 and 6 can reach the saved ids only by
  // being copied, and the real uid must still be 0.
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) {
                 n->euid = 5;
                 n->egid = 6;
               }),
               0);
  struct cred *e = cred_prepare_for_exec();
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_EXPECT_EQ(t, e->suid, 5u);
  KT_EXPECT_EQ(t, e->fsuid, 5u);
  KT_EXPECT_EQ(t, e->sgid, 6u);
  KT_EXPECT_EQ(t, e->fsgid, 6u);
  KT_EXPECT_EQ(t, e->uid, 0u);
  abort_creds(e);
}

void t_fscmp_and_create_as(struct ktest *t) {
  struct cred *a = prepare_creds(), *b = prepare_creds();
  KT_ASSERT_TRUE(t, a && b);
  // Two fresh copies of the same record compare equal; the following checks change one field at a
  // time and swap the arguments to prove the sign flips.
  KT_EXPECT_EQ(t, cred_fscmp(a, b), 0);
  b->fsuid = a->fsuid + 1;
  KT_EXPECT_EQ(t, cred_fscmp(a, b), -1);
  KT_EXPECT_EQ(t, cred_fscmp(b, a), 1);
  b->fsuid = a->fsuid;
  struct group_list *list = a->groups;
  a->groups = nullptr;  // a record without a list sorts first
  KT_EXPECT_EQ(t, cred_fscmp(a, b), -1);
  KT_EXPECT_EQ(t, cred_fscmp(b, a), 1);
  // The list goes back before the record is aborted, so that the reference the record holds is
  // released with it.
  a->groups = list;

  struct inode inode = {};
  inode.i_uid = INVALID_UID;
  inode.i_gid = 3;
  u32 fsuid = a->fsuid;
  // An owner id that is not valid must be refused before the record is touched, hence the saved
  // fsuid is compared afterwards.
  KT_EXPECT_EQ(t, set_create_files_as(a, &inode), -EINVAL);
  KT_EXPECT_EQ(t, a->fsuid, fsuid);
  inode.i_uid = 8;
  KT_EXPECT_EQ(t, set_create_files_as(a, &inode), 0);
  KT_EXPECT_EQ(t, a->fsuid, 8u);
  KT_EXPECT_EQ(t, a->fsgid, 3u);
  KT_EXPECT_EQ(t, set_security_override_from_ctx(a, "x"), -EOPNOTSUPP);
  abort_creds(a);
  abort_creds(b);
}

// Fork: a thread of a parent without a thread keyring shares the parent's
// record; otherwise the child gets a copy, a thread with a fresh thread
// keyring, a new process with neither thread nor process keyring.
void t_fork_creds(struct ktest *t) {
  cred_restore restore;
  struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  // Removing the thread keyring sets up the sharing case. The current record is fetched after this
  // commit because a commit replaces it.
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) {
                 key_put(n->keyring_thread);
                 n->keyring_thread = nullptr;
               }),
               0);
  const struct cred *cur = current_cred();
  struct user_struct *user = cur->user;
  int refs = atomic_read(&cur->ref_count), processes = atomic_read(&user->process_count);
  // The child starts out pointing at the parent's record without owning a reference, and
  // cred_copy_for_fork takes the references or replaces the pointers.
  p->objective_cred = p->subjective_cred = cur;
  KT_EXPECT_EQ(t, cred_copy_for_fork(p, CLONE_SAME_GROUP), 0);
  KT_EXPECT_EQ(t, p->objective_cred, cur);
  KT_EXPECT_EQ(t, p->subjective_cred, cur);
  // Two references, one for each of the child's two credential pointers.
  KT_EXPECT_EQ(t, atomic_read(&cur->ref_count), refs + 2);
  KT_EXPECT_EQ(t, atomic_read(&user->process_count), processes + 1);
  // Releasing the task's credentials drops the references but not the process count, so the test
  // takes back the one added by the fork.
  atomic_dec(&user->process_count);
  cred_release_task(p);
  KT_EXPECT_EQ(t, atomic_read(&cur->ref_count), refs);

  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) {
                 cred_install_thread_keyring(n);
                 cred_install_process_keyring(n);
               }),
               0);
  cur = current_cred();
  KT_ASSERT_TRUE(t, cur->keyring_thread && cur->keyring_process);
  // The first pass creates a thread, the second, with no flags, a new process.
  static const u64 fork_flags[] = {CLONE_SAME_GROUP, 0};
  for (u64 flags : fork_flags) {
    ktest_note("fork with flags %llx", flags);
    p->objective_cred = p->subjective_cred = cur;
    KT_ASSERT_EQ(t, cred_copy_for_fork(p, flags), 0);
    const struct cred *c = p->objective_cred;
    KT_EXPECT_TRUE(t, c != cur);
    KT_EXPECT_EQ(t, p->subjective_cred, c);
    // The copy belongs to the child alone: its two pointers hold the only references.
    KT_EXPECT_EQ(t, atomic_read(&c->ref_count), 2);
    if (flags) {
      KT_ASSERT_TRUE(t, c->keyring_thread != nullptr);
      KT_EXPECT_TRUE(t, c->keyring_thread != cur->keyring_thread);
      KT_EXPECT_STREQ(t, key_description(c->keyring_thread), "_tid");
      KT_EXPECT_EQ(t, c->keyring_process, cur->keyring_process);
    } else {
      KT_EXPECT_TRUE(t, c->keyring_thread == nullptr);
      KT_EXPECT_TRUE(t, c->keyring_process == nullptr);
    }
    KT_EXPECT_EQ(t, c->keyring_session, cur->keyring_session);
    // Must come before the release, which drops the last references to c and with them the right
    // to read c->user.
    atomic_dec(&c->user->process_count);
    cred_release_task(p);
  }
  kfree(p);
  let_releases_run();
}

void t_user_records(struct ktest *t) {
  KT_EXPECT_EQ(t, uidhash_bucket(0), 0u);
  // The higher bits of the uid take part in the hash: 128 modulo 128 would be 0, yet bucket 1 is
  // expected.
  KT_EXPECT_EQ(t, uidhash_bucket(128), 1u);
  KT_EXPECT_EQ(t, uidhash_bucket(127), 127u);
  KT_EXPECT_TRUE(t, user_struct_lookup(31337) == nullptr);
  struct user_struct *a = user_struct_get_or_create(31337);
  struct user_struct *b = user_struct_get_or_create(31337);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, a, b);
  KT_EXPECT_EQ(t, refcount_read(&a->refs), 2u);
  KT_EXPECT_EQ(t, a->uid, 31337u);
  KT_EXPECT_EQ(t, a->message_rate_limit.interval, 100);
  KT_EXPECT_EQ(t, a->message_rate_limit.burst, 100);
  // 31337 and 31337 + 127 share a bucket.
  struct user_struct *c = user_struct_get_or_create(31337 + 127);
  // 31337 is 244 * 128 + 105 and 31464 is 245 * 128 + 104; quotient plus remainder is 349 for
  // both. The records must stay distinct despite the shared bucket.
  KT_ASSERT_TRUE(t, c != nullptr && c != a);
  KT_EXPECT_EQ(t, user_struct_lookup(31337), a);
  // Three references are outstanding: two from the create calls and one from the lookup just
  // above, as a successful lookup also takes one. Only after the third put does the uid vanish
  // from the table, and its neighbour in the bucket must survive the removal.
  user_struct_put(a);
  user_struct_put(a);
  user_struct_put(b);
  KT_EXPECT_TRUE(t, user_struct_lookup(31337) == nullptr);
  KT_EXPECT_EQ(t, user_struct_lookup(31337 + 127), c);
  user_struct_put(c);
  user_struct_put(c);
  user_struct_put(nullptr);
  struct user_struct *root = user_struct_lookup(0);
  KT_EXPECT_EQ(t, root, &root_user_record);
  user_struct_put(root);
}

void t_getgroups(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  cred_restore restore;
  struct group_list *list = groups_alloc(3);
  KT_ASSERT_TRUE(t, list != nullptr);
  list->gid[0] = 1;
  list->gid[1] = 5;
  list->gid[2] = 9;
  KT_ASSERT_EQ(t, set_current_groups(list), 0);
  // The installed record holds its own reference, so the local one can go at once.
  groups_put(list);
  u32 *out = &uw.obj<u32>(0);
  // A size of 0 asks only for the number of groups, so the null buffer is never written.
  KT_EXPECT_EQ(t, call(sys_getgroups, 0, 0), 3);
  // A buffer too small for the three ids is refused rather than filled in part.
  KT_EXPECT_EQ(t, call(sys_getgroups, 2, uw.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, call(sys_getgroups, -1, uw.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, call(sys_getgroups, 3, uw.user(0)), 3);
  KT_EXPECT_EQ(t, out[0], 1u);
  KT_EXPECT_EQ(t, out[2], 9u);
  // Only the first id fits in the last four bytes of the page; the second falls outside the
  // window.
  KT_EXPECT_EQ(t, call(sys_getgroups, 3, uw.user(PAGE_SIZE - 4)), -EFAULT);
  KT_EXPECT_EQ(t, in_group_p(5), 1);
  KT_EXPECT_EQ(t, in_group_p(6), 0);
  // The filesystem group counts whatever the list says.
  KT_EXPECT_EQ(t, in_group_p(current_cred()->fsgid), 1);
  KT_EXPECT_EQ(t, in_egroup_p(current_cred()->egid), 1);
  KT_EXPECT_EQ(t, group_list_contains(nullptr, 1), 0);
}

void t_setgroups(struct ktest *t) {
  constexpr unsigned int max = NGROUPS_MAX;
  // Room for one id more than the limit, rounded up. With a limit of 65536 and 4096-byte pages,
  // 65537 * 4 / 4096 is 64, plus 1 gives 65 pages.
  constexpr unsigned int pages = (max + 1) * 4 / PAGE_SIZE + 1;
  ktest_user_window uw(t, user_base, pages);
  if (!uw) return;
  cred_restore restore;
  u32 *in = &uw.obj<u32>(0);
  // Descending, every id twice.
  for (unsigned int i = 0; i < max + 1; i++) in[i] = (max - i) / 2;
  // The buffer really holds max + 1 ids, so the failure comes from the count and not from a fault.
  KT_EXPECT_EQ(t, call(sys_setgroups, max + 1, uw.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, call(sys_setgroups, -1, uw.user(0)), -EINVAL);
  KT_EXPECT_EQ(t, call(sys_setgroups, max, uw.user(0)), 0);
  const struct group_list *g = current_cred()->groups;
  KT_ASSERT_EQ(t, g->count, (int)max);
  bool sorted = true;
  for (int i = 1; i < g->count; i++) sorted &= g->gid[i - 1] <= g->gid[i];
  KT_EXPECT_TRUE(t, sorted);
  // The accepted call leaves out the last entry, a second 0. So 0 appears once, 1 twice and so on,
  // up to max / 2, which appears once because only in[0] yields it.
  KT_EXPECT_EQ(t, g->gid[0], 0u);
  KT_EXPECT_EQ(t, g->gid[1], 1u);
  KT_EXPECT_EQ(t, g->gid[2], 1u);
  KT_EXPECT_EQ(t, g->gid[max - 1], max / 2);
  KT_EXPECT_EQ(t, group_list_contains(g, 1234), 1);
  KT_EXPECT_EQ(t, group_list_contains(g, max / 2 + 1), 0);

  // An unmappable id, a fault, and a caller without CAP_SETGID.
  in[1] = 0xffffffffu;
  KT_EXPECT_EQ(t, call(sys_setgroups, 2, uw.user(0)), -EINVAL);
  // The second id lies just past the window, so the copy fails part way through.
  KT_EXPECT_EQ(t, call(sys_setgroups, 2, uw.user(pages * PAGE_SIZE - 4)), -EFAULT);
  // Compared by pointer: a failed call must leave the installed list in place, not an equal copy
  // of it.
  KT_EXPECT_EQ(t, current_cred()->groups, g);
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) { n->caps_effective &= ~cap_bit(CAP_SETGID); }), 0);
  // The permission check applies even to an empty list.
  KT_EXPECT_EQ(t, call(sys_setgroups, 0, 0), -EPERM);
}

// The tests are reached only through this table, so a new one must be added here to run.
const struct ktest_case cases[] = {
    KTEST_CASE(t_commit_privilege_loss), KTEST_CASE(t_commit_counts_users), KTEST_CASE(t_override_revert),
    KTEST_CASE(t_kernel_and_exec_creds), KTEST_CASE(t_fscmp_and_create_as),  KTEST_CASE(t_user_records),
    KTEST_CASE(t_getgroups),             KTEST_CASE(t_setgroups),             KTEST_CASE(t_fork_creds),
};

} // namespace

KTEST_SUITE(cred, cases);
