// Tests of capabilities: the checks across user namespaces and what they
// record, capget and capset with their versions and set rules, the
// id-change fix-ups, the process-control options, and file capabilities
// decoded and converted on byte buffers.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mm_types.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/xattr.h"
#include "nolvo/sched/task.h"
#include "cred_test_util.h"

using namespace cred_test;

namespace {

// User address at which the capget and capset tests place their window; headers go at offset 0 and
// the data elements at 64.
constexpr unsigned long user_base = 0x10000000UL;

// Credentials in a new child of the caller's namespace, owned by `owner`.
struct cred *child_ns_cred(u32 owner) {
  struct cred *n = prepare_creds();
  if (!n) return nullptr;
  n->euid = owner;
  if (userns_create(n)) {
    abort_creds(n);
    return nullptr;
  }
  return n;
}

// A namespace mapping its uid and gid 0 to 1000 in the initial one.
struct cred *mapped_child_cred(struct ktest *t) {
  struct cred *c = child_ns_cred(1000);
  if (!c) return nullptr;
  // Each map write starts at position 0 and returns the number of bytes taken, 9 for "0 1000 1"
  // and its newline. The position is reset between the two, as the first write may have advanced
  // it.
  s64 pos = 0;
  KT_EXPECT_EQ(t, id_map_write(c->userns, ID_MAP_UID, current_cred(), "0 1000 1\n", 9, &pos), 9);
  pos = 0;
  KT_EXPECT_EQ(t, id_map_write(c->userns, ID_MAP_GID, current_cred(), "0 1000 1\n", 9, &pos), 9);
  // Kernel id 1000 is what the child sees as 0, so the record acts as root inside its namespace
  // and as an ordinary user outside it.
  c->uid = c->euid = c->suid = c->fsuid = 1000;
  c->gid = c->egid = c->sgid = c->fsgid = 1000;
  return c;
}

void t_cap_test_namespaces(struct ktest *t) {
  struct cred *child = mapped_child_cred(t);
  KT_ASSERT_TRUE(t, child != nullptr);
  struct user_namespace *ns = child->userns;
  // A direct child of the initial namespace is at level 1, belongs to the creator's effective uid
  // and gives its first credentials the full capability set.
  KT_EXPECT_EQ(t, ns->level, 1);
  KT_EXPECT_EQ(t, ns->owner, 1000u);
  KT_EXPECT_EQ(t, child->caps_effective, CAP_FULL_SET);
  // With the child's credentials in force the next namespace is created below the child's, giving
  // a chain of three: initial, ns and the one of g.
  const struct cred *saved = override_creds(child);
  struct cred *g = child_ns_cred(1000);
  revert_creds(saved);
  KT_ASSERT_TRUE(t, g != nullptr);

  // The owner holds everything below its own namespace, with no capability set.
  struct cred *owner = prepare_creds();
  KT_ASSERT_TRUE(t, owner != nullptr);
  make_unprivileged(owner, 1000);
  struct cred *stranger = prepare_creds();
  KT_ASSERT_TRUE(t, stranger != nullptr);
  make_unprivileged(stranger, 1001);
  struct probe {
    const struct cred *cred;
    struct user_namespace *target;
    int cap;
    int expect;
  };
  const probe probes[] = {
      {owner, ns, CAP_SYS_ADMIN, 0},
      {owner, g->userns, CAP_SYS_ADMIN, 0},
      {owner, &init_user_ns, CAP_SYS_ADMIN, -EPERM},
      {stranger, ns, CAP_SYS_ADMIN, -EPERM},
      {child, ns, CAP_SYS_ADMIN, 0},
      {child, g->userns, CAP_SETFCAP, 0},
      {child, &init_user_ns, CAP_KILL, -EPERM},  // a child cannot reach its parent
      {current_cred(), ns, CAP_SYS_ADMIN, 0},    // capabilities are inherited downwards
  };
  for (const auto &p : probes) KT_EXPECT_EQ(t, cap_test(p.cred, p.target, p.cap, CAP_OPT_NONE), p.expect);
  // The relation runs from ancestor to descendant, so swapping the last pair must turn the answer
  // to false.
  KT_EXPECT_TRUE(t, userns_within(&init_user_ns, g->userns));
  KT_EXPECT_TRUE(t, userns_within(ns, g->userns));
  KT_EXPECT_FALSE(t, userns_within(g->userns, ns));
  abort_creds(owner);
  abort_creds(stranger);
  abort_creds(g);
  abort_creds(child);
  let_releases_run();
}

void t_recording(struct ktest *t) {
  struct task_struct *cur = current_task;
  // The flags are saved because the test clears and sets the superuser mark on the running task;
  // the last line puts them back.
  unsigned int flags = cur->flags;
  cur->flags &= ~PF_SUPERPRIV;
  // has_capability answers without leaving a trace, while a successful ns_capable sets
  // PF_SUPERPRIV. A refused ns_capable must leave the flag clear, which is why that case comes
  // before the successful one.
  KT_EXPECT_TRUE(t, has_capability(cur, CAP_SYS_ADMIN));
  KT_EXPECT_FALSE(t, cur->flags & PF_SUPERPRIV);
  struct cred *none = prepare_creds();
  KT_ASSERT_TRUE(t, none != nullptr);
  // Uid 0 with its capabilities taken away: the check must go by the capability sets and not by
  // the uid.
  make_unprivileged(none, 0);
  const struct cred *saved = override_creds(none);
  KT_EXPECT_FALSE(t, ns_capable(&init_user_ns, CAP_SYS_ADMIN));
  KT_EXPECT_FALSE(t, cur->flags & PF_SUPERPRIV);
  revert_creds(saved);
  cred_put(none);
  KT_EXPECT_TRUE(t, ns_capable(&init_user_ns, CAP_SYS_ADMIN));
  KT_EXPECT_TRUE(t, cur->flags & PF_SUPERPRIV);

  // Out of range: a kernel bug for the recording checks, a refusal with a
  // one-time warning for the file check.
  ktest_capture_buffer<1024> log;
  log.start();
  // 41 is the first number out of range, since the highest capability is 40. The trap ends the
  // call, so the log is read only after it.
  bool trapped = ktest_expect_trap(-1, [](void *) { capable(41); }, nullptr, nullptr);
  log.stop();
  KT_EXPECT_TRUE(t, trapped);
  KT_EXPECT_TRUE(t, log.has("capability: capable() called with invalid cap=41\n"));
  // A negative number is out of range too, shown as unsigned.
  log.start();
  trapped = ktest_expect_trap(-1, [](void *) { ns_capable(&init_user_ns, -1); }, nullptr, nullptr);
  log.stop();
  KT_EXPECT_TRUE(t, trapped);
  KT_EXPECT_TRUE(t, log.has("capability: capable() called with invalid cap=4294967295\n"));
  struct file file = {};
  file.f_cred = current_cred();
  log.start();
  // Two refusals but one warning: the log must hold a single "cut here" line, which proves the
  // warning fires once while the refusal repeats.
  KT_EXPECT_FALSE(t, file_ns_capable(&file, &init_user_ns, 41));
  KT_EXPECT_FALSE(t, file_ns_capable(&file, &init_user_ns, 41));
  log.stop();
  KT_EXPECT_EQ(t, log.count("cut here"), 1u);
  KT_EXPECT_TRUE(t, file_ns_capable(&file, &init_user_ns, CAP_SYS_ADMIN));
  cur->flags = flags;
}

void t_capget(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  auto &hdr = uw.obj<cap_user_header>(0);
  auto *data = &uw.obj<cap_user_data>(64);
  unsigned long uh = uw.user(0), ud = uw.user(64);

  // An unknown version: the preferred one is written back.
  hdr = {0x12345678u, 0};
  // With a null data pointer an unknown version is a successful query for the preferred one. With
  // a real data pointer the same header gives -EINVAL, yet the version is still written back.
  KT_EXPECT_EQ(t, call(sys_capget, uh, 0), 0);
  KT_EXPECT_EQ(t, hdr.version, CAP_VERSION_3);
  hdr.version = 0x12345678u;
  KT_EXPECT_EQ(t, call(sys_capget, uh, ud), -EINVAL);
  KT_EXPECT_EQ(t, hdr.version, CAP_VERSION_3);

  const struct cred *c = current_cred();
  hdr = {CAP_VERSION_3, 0};
  KT_EXPECT_EQ(t, call(sys_capget, uh, ud), 0);
  KT_EXPECT_EQ(t, data[0].effective, (u32)c->caps_effective);
  // Each element carries 32 bits of a 64-bit set, so capabilities 32 to 40 land in the second one.
  // Nine capabilities make the 0x1ff expected for permitted.
  KT_EXPECT_EQ(t, data[1].effective, (u32)(c->caps_effective >> 32));
  KT_EXPECT_EQ(t, data[1].permitted, 0x1ffu);
  KT_EXPECT_EQ(t, data[0].inheritable, (u32)c->caps_inheritable);
  // Version 1 copies one element.
  memset(data, 0xab, 2 * sizeof(*data));
  hdr = {CAP_VERSION_1, (s32)pid_vnr(current_task->pid_ref)};
  KT_EXPECT_EQ(t, call(sys_capget, uh, ud), 0);
  KT_EXPECT_EQ(t, data[0].permitted, 0xffffffffu);
  KT_EXPECT_EQ(t, data[1].permitted, 0xababababu);

  // A negative pid is malformed, while a large unused one is well formed and merely finds no task.
  hdr = {CAP_VERSION_3, -1};
  KT_EXPECT_EQ(t, call(sys_capget, uh, ud), -EINVAL);
  hdr = {CAP_VERSION_3, 0x7ffffff0};
  KT_EXPECT_EQ(t, call(sys_capget, uh, ud), -ESRCH);
  hdr = {CAP_VERSION_3, 0};
  KT_EXPECT_EQ(t, call(sys_capget, uw.user(PAGE_SIZE), ud), -EFAULT);
  // One element is 12 bytes, so at 12 bytes before the end of the page the first fits and the
  // second runs past the window.
  KT_EXPECT_EQ(t, call(sys_capget, uh, uw.user(PAGE_SIZE - 12)), -EFAULT);
}

// capset through the call, on the current task (restored afterwards).
long capset_call(const ktest_user_window &uw, u32 version, s32 pid, kernel_cap_t e, kernel_cap_t p, kernel_cap_t i) {
  uw.obj<cap_user_header>(0) = {version, pid};
  // Splits each 64-bit set into two elements: w of 0 keeps bits 0 to 31 and w of 1 shifts down
  // bits 32 to 63. Both are written for version 1 as well, though that version uses only the
  // first.
  auto *data = &uw.obj<cap_user_data>(64);
  for (int w = 0; w < 2; w++) data[w] = {(u32)(e >> (32 * w)), (u32)(p >> (32 * w)), (u32)(i >> (32 * w))};
  return call(sys_capset, uw.user(0), uw.user(64));
}

void t_capset(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  // The calls below really change the running task's credentials, and each step starts from what
  // the one before left. This object puts the original record back when the test ends.
  cred_restore restore;
  const kernel_cap_t full = CAP_FULL_SET, no_kill = CAP_FULL_SET & ~cap_bit(CAP_KILL);
  // Another task's sets can never be changed, whatever the caller holds.
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, pid_vnr(current_task->pid_ref) + 1, full, full, 0), -EPERM);
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, no_kill, no_kill, 0), 0);
  KT_EXPECT_EQ(t, current_cred()->caps_permitted, no_kill);
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, no_kill, full, 0), -EPERM);  // no raising of permitted
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, full, no_kill, 0), -EPERM);  // effective within permitted
  // The ambient set shrinks to what stays permitted and inheritable.
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) { n->caps_ambient = cap_bit(CAP_CHOWN) | cap_bit(CAP_NET_ADMIN); }),
               0);
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, no_kill, no_kill, cap_bit(CAP_CHOWN)), 0);
  KT_EXPECT_EQ(t, current_cred()->caps_ambient, cap_bit(CAP_CHOWN));
  // Inheritable: within the bounding set always, within the old
  // inheritable and permitted sets without CAP_SETPCAP.
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) { n->caps_bounding &= ~cap_bit(CAP_NET_RAW); }), 0);
  // CAP_NET_RAW is still permitted here, so the refusal can only come from the bounding set.
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, no_kill, no_kill, cap_bit(CAP_NET_RAW)), -EPERM);
  // CAP_KILL was given up from permitted earlier but is still in the bounding set, and CAP_SETPCAP
  // is still effective, so it may become inheritable.
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, no_kill, no_kill, cap_bit(CAP_KILL)), 0);
  const kernel_cap_t narrow = no_kill & ~cap_bit(CAP_CHOWN);
  // An empty effective set takes CAP_SETPCAP out of force. CAP_KILL may stay, as it is already
  // inheritable; adding CAP_CHOWN then fails because neither the old inheritable nor the old
  // permitted set has it.
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, 0, narrow, cap_bit(CAP_KILL)), 0);
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_3, 0, 0, narrow, cap_bit(CAP_KILL) | cap_bit(CAP_CHOWN)), -EPERM);
  KT_EXPECT_EQ(t, current_cred()->caps_inheritable, cap_bit(CAP_KILL));
  // Version 1 clears capabilities 32 to 40 from all three sets.
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_1, 0, full, full, full), -EPERM);
  KT_EXPECT_EQ(t, capset_call(uw, CAP_VERSION_1, 0, narrow, narrow, cap_bit(CAP_KILL)), 0);
  KT_EXPECT_EQ(t, current_cred()->caps_permitted, narrow & 0xffffffffull);
  KT_EXPECT_EQ(t, current_cred()->caps_effective, narrow & 0xffffffffull);
  KT_EXPECT_EQ(t, capset_call(uw, 0x1u, 0, 0, 0, 0), -EINVAL);
}

// Runs cap_fix_setuid on pairs of records that are never committed, so the running task keeps its
// own ids and capabilities.
void t_fix_setuid(struct ktest *t) {
  struct setid_case {
    const char *name;
    int kind;
    u32 uid, euid, suid, fsuid;    // new ids (old: all 0)
    unsigned int securebits;
    kernel_cap_t effective, permitted, ambient;  // expected
    int ret;
  };
  const kernel_cap_t F = CAP_FULL_SET, A = cap_bit(CAP_KILL);
  // The first two rows show the rule for permitted and ambient: while one of the real, effective
  // or saved ids is still 0 they stay, and once all three have left 0 they are cleared. Keep-caps
  // saves permitted but neither effective nor ambient. The fsuid row loses only the filesystem
  // capabilities, and only from effective.
  static const setid_case cases[] = {
      {"euid 0 to 1000", LSM_SETID_RE, 0, 1000, 0, 0, 0, 0, F, A, 0},
      {"all to 1000", LSM_SETID_RES, 1000, 1000, 1000, 0, 0, 0, 0, 0, 0},
      {"all to 1000, keep caps", LSM_SETID_RES, 1000, 1000, 1000, 0, SECBIT_KEEP_CAPS, 0, F, 0, 0},
      {"no fix-up", LSM_SETID_ID, 1000, 1000, 1000, 0, SECBIT_NO_SETUID_FIXUP, F, F, A, 0},
      {"fsuid to 1000", LSM_SETID_FS, 0, 0, 0, 1000, 0, F & ~CAP_FS_SET, F, A, 0},
      {"bad kind", 3, 0, 0, 0, 0, 0, F, F, A, -EINVAL},
  };
  for (const auto &c : cases) {
    struct cred *old = prepare_creds(), *n = prepare_creds();
    KT_ASSERT_TRUE(t, old && n);
    old->uid = old->euid = old->suid = old->fsuid = 0;
    old->secure_bits = c.securebits;
    old->caps_effective = old->caps_permitted = F;
    old->caps_ambient = A;
    *n = *old;  // the copy keeps the references of prepare_creds
    // The structure copy also brought over the old record's count, so the new one is set back to
    // the single reference that abort_creds will drop.
    n->ref_count = ATOMIC_INIT(1);
    n->uid = c.uid;
    n->euid = c.euid;
    n->suid = c.suid;
    n->fsuid = c.fsuid;
    int ret = cap_fix_setuid(n, old, c.kind);
    if (!KT_EXPECT_EQ(t, ret, c.ret) || !KT_EXPECT_EQ(t, n->caps_effective, c.effective) ||
        !KT_EXPECT_EQ(t, n->caps_permitted, c.permitted) || !KT_EXPECT_EQ(t, n->caps_ambient, c.ambient))
      ktest_note("case %s", c.name);
    abort_creds(n);
    abort_creds(old);
  }
  // Back to root: effective follows permitted; fsuid back to root adds the filesystem set.
  struct cred *old = prepare_creds(), *n = prepare_creds();
  KT_ASSERT_TRUE(t, old && n);
  old->euid = 1000;
  old->fsuid = 1000;
  // Clearing effective first makes the result telling: whatever is set afterwards was put there by
  // the fix-up.
  old->caps_effective = 0;
  n->euid = 0;
  n->caps_effective = 0;
  KT_EXPECT_EQ(t, cap_fix_setuid(n, old, LSM_SETID_RE), 0);
  KT_EXPECT_EQ(t, n->caps_effective, n->caps_permitted);
  // Cleared again, so the second fix-up has to add exactly the filesystem set and nothing can
  // remain from the first.
  n->caps_effective = 0;
  n->fsuid = 0;
  KT_EXPECT_EQ(t, cap_fix_setuid(n, old, LSM_SETID_FS), 0);
  KT_EXPECT_EQ(t, n->caps_effective, CAP_FS_SET);
  abort_creds(n);
  abort_creds(old);
}

void t_prctl(struct ktest *t) {
  // The options change the running task's credentials, including a bounding-set drop, so the
  // original record must come back for the tests that follow.
  cred_restore restore;
  constexpr int SET_SECUREBITS = 28, GET_SECUREBITS = 27, SET_KEEPCAPS = 8, GET_KEEPCAPS = 7;
  constexpr int CAPBSET_READ = 23, CAPBSET_DROP = 24, AMBIENT = 47;
  // A bit outside the known securebits is refused with -EPERM, whereas a keep-caps value other
  // than 0 or 1 is -EINVAL.
  KT_EXPECT_EQ(t, cap_prctl(SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
  KT_EXPECT_EQ(t, cap_prctl(SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, cap_prctl(SET_KEEPCAPS, 1, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(GET_KEEPCAPS, 0, 0, 0, 0), 1);
  // Locking keep-caps: it can then neither change nor be unlocked.
  KT_EXPECT_EQ(t, cap_prctl(SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(GET_SECUREBITS, 0, 0, 0, 0), (int)(SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED));
  KT_EXPECT_EQ(t, cap_prctl(SET_KEEPCAPS, 0, 0, 0, 0), -EPERM);
  // The first attempt keeps the value but leaves out the lock, the second keeps the lock but
  // clears the value; a locked bit allows neither.
  KT_EXPECT_EQ(t, cap_prctl(SET_SECUREBITS, SECBIT_KEEP_CAPS, 0, 0, 0), -EPERM);
  KT_EXPECT_EQ(t, cap_prctl(SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0), -EPERM);

  KT_EXPECT_EQ(t, cap_prctl(CAPBSET_READ, 41, 0, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, cap_prctl(CAPBSET_READ, CAP_BPF, 0, 0, 0), 1);
  KT_EXPECT_EQ(t, cap_prctl(CAPBSET_DROP, CAP_BPF, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(CAPBSET_READ, CAP_BPF, 0, 0, 0), 0);

  // Ambient: raising needs the capability permitted and inheritable.
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 2, CAP_KILL, 0, 0), -EPERM);
  KT_ASSERT_EQ(t, commit_changed([](struct cred *n) { n->caps_inheritable = cap_bit(CAP_KILL); }), 0);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 2, CAP_KILL, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 1, CAP_KILL, 0, 0), 1);
  // An argument the subcommand does not use must be 0; the same query without it succeeded one
  // line above.
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 1, CAP_KILL, 1, 0), -EINVAL);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 3, CAP_KILL, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 1, CAP_KILL, 0, 0), 0);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 4, 1, 0, 0), -EINVAL);
  KT_EXPECT_EQ(t, cap_prctl(AMBIENT, 9, CAP_KILL, 0, 0), -EINVAL);
  // An option that does not concern capabilities gives -ENOSYS, distinct from the -EINVAL of a bad
  // argument.
  KT_EXPECT_EQ(t, cap_prctl(1, 0, 0, 0, 0), -ENOSYS);
}

void t_trace_and_nice(struct ktest *t) {
  struct task_struct *cur = current_task;
  KT_EXPECT_EQ(t, cap_ptrace_access(cur, 0), 0);
  KT_EXPECT_EQ(t, cap_nice_check(cur), 0);
  KT_EXPECT_EQ(t, cap_trace_me_check(cur), 0);
  // Without the target's permitted set, the caller needs CAP_SYS_PTRACE or CAP_SYS_NICE.
  struct cred *weak = prepare_creds();
  KT_ASSERT_TRUE(t, weak != nullptr);
  weak->caps_permitted = cap_bit(CAP_SYS_PTRACE);
  weak->caps_effective = cap_bit(CAP_SYS_PTRACE);
  // The override changes only the credentials the task acts with. As a target it still shows its
  // full objective record, so the weak caller faces a stronger task, itself.
  const struct cred *saved = override_creds(weak);
  KT_EXPECT_EQ(t, cap_ptrace_access(cur, 0), 0);
  KT_EXPECT_EQ(t, cap_nice_check(cur), -EPERM);
  // Edits the record while it is in force. That works here because override_creds installed this
  // very record and the test is its only user.
  weak->caps_effective = 0;
  KT_EXPECT_EQ(t, cap_ptrace_access(cur, 0), -EPERM);
  KT_EXPECT_EQ(t, cap_ptrace_access(cur, PTRACE_MODE_FSCREDS), -EPERM);
  // Seen from the (weak) child: a parent holding all it has may trace it.
  KT_EXPECT_EQ(t, cap_trace_me_check(cur), 0);
  KT_EXPECT_EQ(t, current_is_sys_admin_quiet(), 0);
  revert_creds(saved);
  cred_put(weak);
  // The same question after the revert, to show that the 0 before came from the weak record.
  KT_EXPECT_EQ(t, current_is_sys_admin_quiet(), 1);
  KT_EXPECT_EQ(t, cap_mmap_addr_check(4096), 0);
  KT_EXPECT_EQ(t, cap_mmap_addr_check(0), 0);
  KT_EXPECT_TRUE(t, ptracer_has_capability(cur, &init_user_ns));
}

// ---- file capabilities -------------------------------------------------------------

struct vfs_ns_cap_data value(u32 magic, u32 perm0, u32 perm1, u32 rootid = 0) {
  struct vfs_ns_cap_data v = {};
  v.magic_etc = magic;
  v.data[0] = {perm0, 0x4};
  v.data[1] = {perm1, 0x3};
  v.rootid = rootid;
  return v;
}

void t_file_caps_decode(struct ktest *t) {
  struct decode_case {
    const char *name;
    u32 magic;
    int size;
    u32 rootid;
    int ret;
  };
  // Each revision accepts one exact length, so the neighbouring rows pair a correct size with the
  // size of another revision. The foreign root row is well formed, but its root id 1000 is not the
  // root of the initial namespace, so it counts as no capabilities at all.
  static const decode_case cases[] = {
      {"v1", VFS_CAP_REVISION_1, 12, 0, 0},
      {"v1 long", VFS_CAP_REVISION_1, 20, 0, -EINVAL},
      {"v2", VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 20, 0, 0},
      {"v2 of 24 bytes", VFS_CAP_REVISION_2, 24, 0, -EINVAL},
      {"v3", VFS_CAP_REVISION_3, 24, 0, 0},
      {"v3 short", VFS_CAP_REVISION_3, 20, 0, -EINVAL},
      {"v3 foreign root", VFS_CAP_REVISION_3, 24, 1000, -ENODATA},
      {"v4", 0x04000000u, 24, 0, -EINVAL},
      {"tiny", VFS_CAP_REVISION_2, 3, 0, -EINVAL},
  };
  for (const auto &c : cases) {
    struct vfs_ns_cap_data v = value(c.magic, 0x80000001u, 0xffffffffu, c.rootid);
    struct cpu_vfs_cap_data out;
    int ret = cap_file_caps_decode(&v, c.size, &init_user_ns, &out);
    if (!KT_EXPECT_EQ(t, ret, c.ret)) ktest_note("case %s", c.name);
    // After an error the output is not examined; the rows that fail are finished here.
    if (ret) continue;
    KT_EXPECT_EQ(t, out.magic_etc, c.magic);
    KT_EXPECT_EQ(t, out.rootid, 0u);
    // Version 1 has no high words; the others are masked to capabilities 32-40.
    u64 high = (c.magic & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_1 ? 0 : 0x1ffull << 32;
    // The stored high word 0xffffffff must be cut to 0x1ff, giving 0x1ff80000001 for versions 2
    // and 3 and 0x80000001 for version 1.
    KT_EXPECT_EQ(t, out.permitted, 0x80000001ull | high);
    KT_EXPECT_EQ(t, out.inheritable, 0x4ull | (high ? 0x3ull << 32 : 0));
  }
  // Without extended attributes a file has no capabilities.
  struct inode inode = {};
  struct cpu_vfs_cap_data out;
  // An inode that is all zeroes and no inode at all give the same answer, -ENODATA, which callers
  // can treat as a file without capabilities.
  KT_EXPECT_EQ(t, cap_file_caps_read(&inode, &out), -ENODATA);
  KT_EXPECT_EQ(t, cap_file_caps_read(nullptr, &out), -ENODATA);
  KT_EXPECT_FALSE(t, inode_file_caps_present(&inode));
  KT_EXPECT_EQ(t, cap_inode_drop_setcap(&inode), 0);
  void *buf = nullptr;
  KT_EXPECT_EQ(t, cap_xattr_read_for_caller(&inode, "capability", &buf, true), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, cap_xattr_read_for_caller(&inode, "label", &buf, true), -EOPNOTSUPP);
}

void t_file_caps_convert(struct ktest *t) {
  struct cred *child = mapped_child_cred(t);
  KT_ASSERT_TRUE(t, child != nullptr);
  struct convert_case {
    const char *name;
    bool in_child;  // the caller lives in the child namespace
    u32 magic;
    u32 stored_root;
    int ret;         // the size the caller sees
    u32 seen_root;
  };
  // The size returned tells the form: 20 when the stored root is the caller's own root, 24 when it
  // is another id the caller can name. Stored root 1000 is therefore 24 bytes with root 1000 from
  // outside and 20 bytes from inside, where 1000 is uid 0. Root 2000 has no number in the child
  // and gives -EOVERFLOW.
  static const convert_case cases[] = {
      {"v2 for the initial namespace", false, VFS_CAP_REVISION_2, 0, 20, 0},
      {"v3 of root for the initial namespace", false, VFS_CAP_REVISION_3, 0, 20, 0},
      {"v3 of the child's root from outside", false, VFS_CAP_REVISION_3 | 1, 1000, 24, 1000},
      {"v3 of the child's root from inside", true, VFS_CAP_REVISION_3 | 1, 1000, 20, 0},
      {"v3 of a stranger from inside", true, VFS_CAP_REVISION_3, 2000, -EOVERFLOW, 0},
      {"v2 from inside", true, VFS_CAP_REVISION_2, 0, 20, 0},
  };
  for (const auto &c : cases) {
    struct vfs_ns_cap_data raw = value(c.magic, 0x21, 0x1, c.stored_root);
    int size = (c.magic & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_3 ? 24 : 20;
    const struct cred *saved = c.in_child ? override_creds(child) : nullptr;
    void *out = nullptr;
    int ret = cap_xattr_convert_for_caller(&raw, size, &init_user_ns, &out);
    // The child's credentials stay in force just for the conversion, so the checks and the free
    // run as the test itself.
    if (saved) revert_creds(saved);
    if (!KT_EXPECT_EQ(t, ret, c.ret)) ktest_note("case %s", c.name);
    // A failed conversion leaves no value to inspect or free.
    if (ret < 0) continue;
    auto *v = (struct vfs_ns_cap_data *)out;
    KT_EXPECT_EQ(t, v->magic_etc & VFS_CAP_FLAGS_EFFECTIVE, c.magic & VFS_CAP_FLAGS_EFFECTIVE);
    KT_EXPECT_EQ(t, v->magic_etc & VFS_CAP_REVISION_MASK, ret == 24 ? VFS_CAP_REVISION_3 : VFS_CAP_REVISION_2);
    KT_EXPECT_EQ(t, v->data[0].permitted, 0x21u);
    // The short form has no root field, so the id is compared only for 24 bytes.
    if (ret == 24) KT_EXPECT_EQ(t, v->rootid, c.seen_root);
    kfree(out);
  }

  // Writing: a privileged v2 stays; from the child it becomes v3 of its root.
  struct inode inode = {};
  // Uid and gid 1000 are mapped in the child, so the inode is within its reach until the owner is
  // changed further down.
  inode.i_uid = inode.i_gid = 1000;
  struct vfs_ns_cap_data v2 = value(VFS_CAP_REVISION_2 | 1, 0x21, 0x1);
  void *val = kmemdup(&v2, 20, GFP_KERNEL);
  KT_ASSERT_TRUE(t, val != nullptr);
  KT_EXPECT_EQ(t, cap_xattr_convert_on_write(&inode, &val, 20), 20);
  const struct cred *saved = override_creds(child);
  // The call may replace the buffer, which is why val goes in by address and is read again
  // afterwards. The value grows from 20 to 24 bytes by the root id, stored as the kernel id 1000
  // and not as the child's 0.
  KT_EXPECT_EQ(t, cap_xattr_convert_on_write(&inode, &val, 20), 24);
  auto *v3 = (struct vfs_ns_cap_data *)val;
  KT_EXPECT_EQ(t, v3->magic_etc, VFS_CAP_REVISION_3 | 1);
  KT_EXPECT_EQ(t, v3->rootid, 1000u);
  // 12 bytes is no valid length for a value being written, whatever the caller may do.
  KT_EXPECT_EQ(t, cap_xattr_convert_on_write(&inode, &val, 12), -EINVAL);
  // An inode whose owner the child does not map is out of its reach.
  inode.i_uid = 0;
  KT_EXPECT_EQ(t, cap_xattr_convert_on_write(&inode, &val, 24), -EPERM);
  KT_EXPECT_EQ(t, cap_inode_removexattr_check(&inode, XATTR_NAME_CAPS), -EPERM);
  // Other names under "security." need privilege over the initial namespace, which the child
  // lacks; a "user." name is not restricted by this check.
  KT_EXPECT_EQ(t, cap_inode_setxattr_check(&inode, "security.other"), -EPERM);
  KT_EXPECT_EQ(t, cap_inode_setxattr_check(&inode, "user.note"), 0);
  revert_creds(saved);
  // The same two checks under the test's own credentials, showing that the refusals came from the
  // caller and not from the inode.
  KT_EXPECT_EQ(t, cap_inode_setxattr_check(&inode, "security.other"), 0);
  KT_EXPECT_EQ(t, cap_inode_removexattr_check(&inode, XATTR_NAME_CAPS), 0);
  kfree(val);
  abort_creds(child);
  let_releases_run();
}

// The stored "security.capability" value a test's "security." handler serves.
struct stored_caps {
  u8 bytes[32];
  int size;
} stored;

// Receives the name without its "security." prefix. It follows the usual attribute protocol: size
// 0 asks for the length, a buffer that is too small gives -ERANGE, and otherwise the bytes are
// copied and their count returned.
int stored_caps_get(const struct xattr_ns_handler *, struct dentry *, struct inode *, const char *name, void *buf,
                    size_t size) {
  if (strcmp(name, "capability")) return -ENODATA;
  if (!size) return stored.size;
  if (size < (size_t)stored.size) return -ERANGE;
  memcpy(buf, stored.bytes, (size_t)stored.size);
  return stored.size;
}

// Reading the attribute for the caller: a stored value of no valid length,
// too long as well as too short, is malformed, whatever buffer it meets.
void t_file_caps_read_stored(struct ktest *t) {
  // The handler and the null-terminated table are static, as the superblock only points to them.
  static const struct xattr_ns_handler security = {.name = nullptr, .prefix = "security.", .flags = 0,
                                                   .list = nullptr, .get = stored_caps_get, .set = nullptr};
  static const struct xattr_ns_handler *const handlers[] = {&security, nullptr};
  // Zeroed heap objects stand for a mounted filesystem; just the fields set below are filled. A
  // failed allocation skips the body but still reaches the two frees, which accept null.
  struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
  struct inode *inode = (struct inode *)kzalloc(sizeof(*inode), GFP_KERNEL);
  if (KT_EXPECT_TRUE(t, sb && inode)) {
    sb->s_xattr_handlers = handlers;
    sb->s_user_ns = &init_user_ns;
    inode->i_sb = sb;
    inode->i_opflags = IOPF_XATTR;
    inode->i_mode = S_IFREG | 0755;
    // Of these lengths 20 alone is valid. 12 suits only version 1, 25 is one more than the longest
    // form, and 32 fills the whole stored array.
    struct {
      const char *name;
      int size, ret;
    } const cases[] = {
        {"v2", 20, 20}, {"short", 12, -EINVAL}, {"one byte long", 25, -EINVAL}, {"long", 32, -EINVAL},
    };
    struct vfs_ns_cap_data v = value(VFS_CAP_REVISION_2, 0x21, 0x1);
    for (const auto &c : cases) {
      memset(stored.bytes, 0, sizeof(stored.bytes));
      // The bytes are the same valid version 2 value in each case, so only the reported length can
      // make the outcome differ.
      memcpy(stored.bytes, &v, 20);
      stored.size = c.size;
      // Runs each case twice, first asking for the length alone and then with a buffer allocated
      // for the caller. Both ways must agree, on success and on error.
      for (int alloc = 0; alloc < 2; alloc++) {
        void *buf = nullptr;
        int ret = cap_xattr_read_for_caller(inode, "capability", &buf, alloc != 0);
        if (!KT_EXPECT_EQ(t, ret, c.ret)) ktest_note("case %s, allocating %d", c.name, alloc);
        if (ret > 0 && alloc) KT_EXPECT_EQ(t, ((struct vfs_cap_data *)buf)->magic_etc & VFS_CAP_REVISION_MASK, VFS_CAP_REVISION_2);
        // Freed on every pass: buf starts as null, and kfree ignores null when nothing was
        // allocated.
        kfree(buf);
      }
    }
  }
  kfree(inode);
  kfree(sb);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_cap_test_namespaces), KTEST_CASE(t_recording),        KTEST_CASE(t_capget),
    KTEST_CASE(t_capset),              KTEST_CASE(t_fix_setuid),       KTEST_CASE(t_prctl),
    KTEST_CASE(t_trace_and_nice),      KTEST_CASE(t_file_caps_decode), KTEST_CASE(t_file_caps_convert),
    KTEST_CASE(t_file_caps_read_stored),
};

} // namespace

KTEST_SUITE(capability, cases);
