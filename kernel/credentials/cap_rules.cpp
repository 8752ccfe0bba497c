// The capability rules: the test across user namespaces, the capset set
// algebra, the fix-ups after id changes, the checks for tracing and
// scheduling changes, the capability process-control options, low
// mappings and the device permission check.
#include "nolvo/kernel.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/key.h"
#include "nolvo/mman.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"

// Decides capability questions by comparing the sets held in credentials records. The namespace
// tests all end in cap_test, which the wrappers in kernel/credentials/capability.cpp also use.
// Code that changes sets either fills a record its caller has prepared, as cap_set_sets and
// cap_fix_setuid do, or prepares and commits one itself, as cap_prctl does. Another task's record
// is read under the RCU read lock, because that task can replace it at any moment.
unsigned long dac_mmap_min_addr = 4096;

// Walks up from the target until it meets the credentials' own namespace, where the effective set
// decides. With credentials at level 0 and a target at level 2, the target is tried first, then
// its parent at level 1; if euid owns that one, the answer is 0 even with an empty effective set.
// The level test ends the walk before it can pass the top. Note that 0 means the capability is
// held.
int cap_test(const struct cred *cred, struct user_namespace *target, int cap, unsigned int opts) {
  struct user_namespace *ns = target;
  for (;;) {
    if (ns == cred->userns) return cap_raised(cred->caps_effective, cap) ? 0 : -EPERM;
    // The credentials cannot reach a namespace no deeper than their own.
    if (ns->level <= cred->userns->level) return -EPERM;
    // The owner of a child namespace holds every capability in it.
    if (ns->parent == cred->userns && ns->owner == cred->euid) return 0;
    ns = ns->parent;
  }
}

void cap_get_sets(struct task_struct *t, kernel_cap_t *effective, kernel_cap_t *inheritable,
                  kernel_cap_t *permitted) {
  rcu_read_lock();
  // One dereference serves all three copies, so they come from the same record even if the task
  // commits new credentials meanwhile.
  const struct cred *cred = rcu_dereference(t->objective_cred);
  *effective = cred->caps_effective;
  *inheritable = cred->caps_inheritable;
  *permitted = cred->caps_permitted;
  rcu_read_unlock();
}

int cap_set_sets(struct cred *n, const struct cred *old, kernel_cap_t effective, kernel_cap_t inheritable,
                 kernel_cap_t permitted) {
  // Without CAP_SETPCAP, inheritable capabilities must come from the old ones.
  if (cap_test(old, old->userns, CAP_SETPCAP, CAP_OPT_NONE) &&
      !cap_issubset(inheritable, old->caps_inheritable | old->caps_permitted))
    return -EPERM;
  // These limits bind even a holder of CAP_SETPCAP: inheritable may grow only from the bounding
  // set, permitted can only shrink, and effective is measured against the new permitted set, not
  // the old one.
  if (!cap_issubset(inheritable, old->caps_inheritable | old->caps_bounding)) return -EPERM;
  if (!cap_issubset(permitted, old->caps_permitted)) return -EPERM;
  if (!cap_issubset(effective, permitted)) return -EPERM;
  n->caps_effective = effective;
  n->caps_inheritable = inheritable;
  n->caps_permitted = permitted;
  // An ambient capability must be both permitted and inheritable, so losing either drops it here.
  // Ambient 0b110 with permitted 0b011 and inheritable 0b111 leaves 0b010.
  n->caps_ambient &= permitted & inheritable;
  return 0;
}

// ---- id changes ------------------------------------------------------------------

static void cap_emulate_setxuid(struct cred *n, const struct cred *old) {
  // Root is id 0 of the old namespace translated to a kernel id, so in a child namespace it need
  // not be kernel id 0.
  u32 root = make_kuid(old->userns, 0);
  if ((old->uid == root || old->euid == root || old->suid == root) &&
      (n->uid != root && n->euid != root && n->suid != root)) {
    // Reached when the last of uid, euid and suid leaves root. SECBIT_KEEP_CAPS spares the sets in
    // this step only; the ambient set goes regardless.
    if (!(old->secure_bits & SECBIT_KEEP_CAPS)) {
      n->caps_permitted = CAP_EMPTY_SET;
      n->caps_effective = CAP_EMPTY_SET;
    }
    n->caps_ambient = CAP_EMPTY_SET;
  }
  // Follows euid alone and ignores SECBIT_KEEP_CAPS. Going from euid 0 to 1000 with suid still 0
  // empties the effective set but keeps the permitted one, from which the next line refills it
  // when euid returns to 0.
  if (old->euid == root && n->euid != root) n->caps_effective = CAP_EMPTY_SET;
  if (old->euid != root && n->euid == root) n->caps_effective = n->caps_permitted;
}

int cap_fix_setuid(struct cred *n, const struct cred *old, int kind) {
  bool no_fixup = old->secure_bits & SECBIT_NO_SETUID_FIXUP;
  switch (kind) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
      if (!no_fixup) cap_emulate_setxuid(n, old);
      return 0;
    case LSM_SETID_FS:
      if (!no_fixup) {
        u32 root = make_kuid(old->userns, 0);
        // A change of fsuid moves only the CAP_FS_SET bits, and regaining them is limited to those
        // still permitted.
        if (old->fsuid == root && n->fsuid != root) n->caps_effective &= ~CAP_FS_SET;
        if (old->fsuid != root && n->fsuid == root) n->caps_effective |= n->caps_permitted & CAP_FS_SET;
      }
      return 0;
    default:
      return -EINVAL;
  }
}

// ---- tracing and scheduling -------------------------------------------------------------

int cap_ptrace_access(struct task_struct *child, unsigned int mode) {
  const struct cred *cred = current_cred();
  kernel_cap_t caller = (mode & PTRACE_MODE_FSCREDS) ? cred->caps_effective : cred->caps_permitted;
  rcu_read_lock();
  const struct cred *child_cred = rcu_dereference(child->objective_cred);
  // Equal permitted sets pass. ns_capable must run inside the RCU section, since the namespace is
  // reached through the child's record.
  bool ok = (cred->userns == child_cred->userns && cap_issubset(child_cred->caps_permitted, caller)) ||
            ns_capable(child_cred->userns, CAP_SYS_PTRACE);
  rcu_read_unlock();
  return ok ? 0 : -EPERM;
}

int cap_trace_me_check(struct task_struct *parent) {
  const struct cred *child_cred = current_cred();
  rcu_read_lock();
  const struct cred *cred = rcu_dereference(parent->objective_cred);
  // The current task is the one to be traced here, so the parent's record goes to cap_test
  // directly; ns_capable would test the child instead.
  bool ok = (cred->userns == child_cred->userns && cap_issubset(child_cred->caps_permitted, cred->caps_permitted)) ||
            cap_test(cred, child_cred->userns, CAP_SYS_PTRACE, CAP_OPT_NONE) == 0;
  rcu_read_unlock();
  return ok ? 0 : -EPERM;
}

int cap_nice_check(struct task_struct *p) {
  rcu_read_lock();
  const struct cred *cred = rcu_dereference(p->objective_cred);
  bool ok = cap_issubset(cred->caps_permitted, current_cred()->caps_permitted) || ns_capable(cred->userns, CAP_SYS_NICE);
  rcu_read_unlock();
  return ok ? 0 : -EPERM;
}

// ---- process-control options ------------------------------------------------------------

#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#define SECURE_ALL_BITS 0x55u
// Each lock bit sits one position above the setting it locks, so 0xaa >> 1 lines up with 0x55.
#define SECURE_ALL_LOCKS 0xaau

// Must see the full unsigned long before callers cast it to int: 0x100000000 would turn into
// capability 0.
static bool cap_valid(unsigned long cap) { return cap <= CAP_LAST_CAP; }

// Applies `change` to fresh credentials and commits them.
template <typename F> static int cap_prctl_commit(F change) {
  // The current record may be shared with other tasks and read by them, so the change is made on a
  // private copy.
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  change(n);
  return commit_creds(n);
}

int cap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  const struct cred *old = current_cred();
  switch (option) {
    case PR_GET_KEEPCAPS:
      return !!(old->secure_bits & SECBIT_KEEP_CAPS);
    case PR_SET_KEEPCAPS:
      if (arg2 > 1) return -EINVAL;
      if (old->secure_bits & SECBIT_KEEP_CAPS_LOCKED) return -EPERM;
      return cap_prctl_commit([arg2](struct cred *n) {
        if (arg2)
          n->secure_bits |= SECBIT_KEEP_CAPS;
        else
          n->secure_bits &= ~SECBIT_KEEP_CAPS;
      });
    case PR_CAPBSET_READ:
      if (!cap_valid(arg2)) return -EINVAL;
      return cap_raised(old->caps_bounding, (int)arg2);
    case PR_CAPBSET_DROP:
      if (!ns_capable(old->userns, CAP_SETPCAP)) return -EPERM;
      if (!cap_valid(arg2)) return -EINVAL;
      // Only the bounding set shrinks; a capability already permitted or inheritable stays there.
      return cap_prctl_commit([arg2](struct cred *n) { n->caps_bounding &= ~cap_bit((int)arg2); });
    case PR_GET_SECUREBITS:
      return (int)old->secure_bits;
    case PR_SET_SECUREBITS: {
      unsigned int bits = old->secure_bits;
      // With bits 0x20, the shifted lock is 0x10: an arg2 of 0x30 is refused for changing that
      // setting and 0 for clearing the lock, while 0x21 passes the bit tests and then needs
      // CAP_SETPCAP.
      if ((((bits & SECURE_ALL_LOCKS) >> 1) & (bits ^ arg2)) ||  // changes a locked bit
          (bits & SECURE_ALL_LOCKS & ~arg2) ||                    // clears a lock
          (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
          cap_test(old, old->userns, CAP_SETPCAP, CAP_OPT_NONE))
        return -EPERM;
      return cap_prctl_commit([arg2](struct cred *n) { n->secure_bits = (unsigned int)arg2; });
    }
    case PR_CAP_AMBIENT:
      // Handled before the others because it names no capability; for them arg3 is the capability
      // number.
      if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
        if (arg3 | arg4 | arg5) return -EINVAL;
        return cap_prctl_commit([](struct cred *n) { n->caps_ambient = CAP_EMPTY_SET; });
      }
      if (!cap_valid(arg3) || arg4 || arg5) return -EINVAL;
      if (arg2 == PR_CAP_AMBIENT_IS_SET) return cap_raised(old->caps_ambient, (int)arg3);
      if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER) return -EINVAL;
      // Raising demands the same bound that cap_set_sets keeps by masking. Lowering needs no
      // privilege.
      if (arg2 == PR_CAP_AMBIENT_RAISE &&
          (!cap_raised(old->caps_permitted, (int)arg3) || !cap_raised(old->caps_inheritable, (int)arg3) ||
           (old->secure_bits & SECBIT_NO_CAP_AMBIENT_RAISE)))
        return -EPERM;
      return cap_prctl_commit([arg2, arg3](struct cred *n) {
        if (arg2 == PR_CAP_AMBIENT_RAISE)
          n->caps_ambient |= cap_bit((int)arg3);
        else
          n->caps_ambient &= ~cap_bit((int)arg3);
      });
    default:
      return -ENOSYS;
  }
}

// ---- memory and devices ------------------------------------------------------------------

int current_is_sys_admin_quiet(void) {
  // Calls cap_test rather than capable(), so merely asking does not set PF_SUPERPRIV.
  return cap_test(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

int cap_mmap_addr_check(unsigned long addr) {
  if (addr >= dac_mmap_min_addr) return 0;
  if (cap_test(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE)) return -EPERM;
  // cap_test leaves no mark on the task, so the use of privilege is recorded by hand, as
  // ns_capable_common does.
  current_task->flags |= PF_SUPERPRIV;
  return 0;
}

int cap_mmap_file_check(struct file *file, unsigned long prot, unsigned long flags) { return 0; }

// "vm.mmap_min_addr": a write needs CAP_SYS_RAWIO; the mapping code then
// uses the new minimum.
int mmap_min_addr_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
  int err = proc_doulongvec_minmax(entry, write, buffer, lenp, ppos);
  // Copied only after a successful write, so a rejected value leaves the minimum in use unchanged.
  if (!err && write) mmap_min_addr = dac_mmap_min_addr;
  return err;
}

// The device programs of the current task's control group decide: 0 or -EPERM.
int devcgroup_check_permission(short type, u32 major, u32 minor, short access) {
  if (!cgroup_bpf_enabled()) return 0;
  return cgroup_bpf_check_dev(type, major, minor, access, CG_DEVICE) ? -EPERM : 0;
}
