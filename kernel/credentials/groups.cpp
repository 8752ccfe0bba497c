// Supplementary group lists, the membership tests and the two calls that
// read and set them (getgroups 205, setgroups 206).  A list never changes
// once a credentials record holds it.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"

struct group_list *groups_alloc(int count) {
  size_t bytes = sizeof(struct group_list) + sizeof(u32) * (size_t)count;
  // Falls back to virtually contiguous memory when the slab cannot give it at once.
  struct group_list *list = (struct group_list *)kvmalloc(bytes, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
  if (!list) return nullptr;
  atomic_set(&list->ref_count, 1);
  list->count = count;
  return list;
}

void groups_free(struct group_list *list) {
  if (WARN_ON_ONCE(list == &initial_group_list)) return;
  kvfree(list);
}

static int gid_cmp(const void *a, const void *b) {
  u32 x = *(const u32 *)a, y = *(const u32 *)b;
  return x < y ? -1 : x > y;
}

void groups_sort(struct group_list *list) { sort(list->gid, (size_t)list->count, sizeof(u32), gid_cmp, nullptr); }

int group_list_contains(const struct group_list *list, u32 gid) {
  if (!list) return 0;
  unsigned int lo = 0, hi = (unsigned int)list->count;
  while (lo < hi) {
    unsigned int mid = (lo + hi) / 2;
    if (list->gid[mid] < gid)
      lo = mid + 1;
    else if (list->gid[mid] > gid)
      hi = mid;
    else
      return 1;
  }
  return 0;
}

void set_groups(struct cred *n, struct group_list *list) {
  struct group_list *old = n->groups;
  n->groups = groups_get(list);
  if (old) groups_put(old);
}

int set_current_groups(struct group_list *list) {
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  set_groups(n, list);
  return commit_creds(n);
}

int in_group_p(u32 gid) {
  const struct cred *cred = current_cred();
  return gid == cred->fsgid || group_list_contains(cred->groups, gid);
}

int in_egroup_p(u32 gid) {
  const struct cred *cred = current_cred();
  return gid == cred->egid || group_list_contains(cred->groups, gid);
}

bool setgroups_allowed(void) {
  struct user_namespace *ns = current_user_ns();
  return ns_capable_setid(ns, CAP_SETGID) && userns_may_setgroups(ns);
}

extern "C" long sys_getgroups(struct saved_regs *regs) {
  int size = (int)regs->bx;
  u32 __user *list = (u32 __user *)regs->cx;
  if (size < 0) return -EINVAL;
  const struct cred *cred = current_cred();
  const struct group_list *groups = cred->groups;
  int n = groups->count;
  if (!size) return n;
  if (size < n) return -EINVAL;
  for (int i = 0; i < n; i++)
    if (put_user(from_kgid_munged(cred->userns, groups->gid[i]), list + i)) return -EFAULT;
  return n;
}

extern "C" long sys_setgroups(struct saved_regs *regs) {
  int size = (int)regs->bx;
  const u32 __user *list = (const u32 __user *)regs->cx;
  if (!setgroups_allowed()) return -EPERM;
  if ((unsigned int)size > NGROUPS_MAX) return -EINVAL;
  struct group_list *groups = groups_alloc(size);
  if (!groups) return -ENOMEM;
  struct user_namespace *ns = current_user_ns();
  for (int i = 0; i < size; i++) {
    u32 gid;
    if (get_user(gid, list + i)) {
      groups_put(groups);
      return -EFAULT;
    }
    groups->gid[i] = make_kgid(ns, gid);
    if (!gid_valid(groups->gid[i])) {
      groups_put(groups);
      return -EINVAL;
    }
  }
  groups_sort(groups);
  int ret = set_current_groups(groups);
  groups_put(groups);
  return ret;
}
