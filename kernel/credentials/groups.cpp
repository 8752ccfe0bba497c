// Supplementary group lists, the membership tests and the calls that read
// and set them (getgroups 205, setgroups 206, and the 16-bit 80 and 81).
// A list never changes once a credentials record holds it.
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

// Builds, sorts, searches and installs a task's supplementary group ids. A list from user memory
// is read into a fresh allocation, each id mapped to a kernel id, sorted, then attached to a new
// credentials record that is committed; reading a list back maps each kernel id to the caller's
// view. Sorting has to come before installing, because the membership tests find a gid by binary
// search. Lists are reference counted: the creator starts with one reference, and a record that
// takes the list holds another.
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

// Compares instead of subtracting, since an unsigned difference can change sign as an int:
// 0xffffffff minus 1 would come out as -2 and put the larger id first.
static int gid_cmp(const void *a, const void *b) {
  u32 x = *(const u32 *)a, y = *(const u32 *)b;
  return x < y ? -1 : x > y;
}

void groups_sort(struct group_list *list) { sort(list->gid, (size_t)list->count, sizeof(u32), gid_cmp, nullptr); }

int group_list_contains(const struct group_list *list, u32 gid) {
  if (!list) return 0;
  unsigned int lo = 0, hi = (unsigned int)list->count;
  // Searches the half-open range from lo up to hi, so an empty list ends at once. With gids 10,
  // 20, 30 and a search for 30, mid is 1, lo becomes 2, and mid 2 is the hit.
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

// Takes the new reference before dropping the old one, so setting the list the record already
// holds cannot free it. The caller keeps its own reference.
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

// Tests against the filesystem gid, where in_egroup_p uses the effective one; the two can differ
// after a setfsgid call.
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

// The list stored as 32-bit ids, or as 16-bit ones with the overflow gid
// standing for ids above 65535.
static long groups_copy_out(int size, void __user *list, bool narrow) {
  if (size < 0) return -EINVAL;
  const struct cred *cred = current_cred();
  const struct group_list *groups = cred->groups;
  int n = groups->count;
  // A size of 0 asks only for the count, and the user's pointer is not touched.
  if (!size) return n;
  if (size < n) return -EINVAL;
  for (int i = 0; i < n; i++) {
    u32 gid = from_kgid_munged(cred->userns, groups->gid[i]);
    int err = narrow ? put_user((u16)(gid > 0xffff ? (u32)overflowgid : gid), (u16 __user *)list + i)
                     : put_user(gid, (u32 __user *)list + i);
    if (err) return -EFAULT;
  }
  return n;
}

// Reads, sorts and installs a list; a 16-bit 0xffff is the invalid id.
static long groups_set_from_user(int size, const void __user *list, bool narrow) {
  if (!setgroups_allowed()) return -EPERM;
  // The unsigned cast turns a negative size into a huge one, so one comparison refuses both ends.
  if ((unsigned int)size > NGROUPS_MAX) return -EINVAL;
  struct group_list *groups = groups_alloc(size);
  if (!groups) return -ENOMEM;
  struct user_namespace *ns = current_user_ns();
  for (int i = 0; i < size; i++) {
    u32 gid;
    long err = 0;
    if (narrow) {
      u16 g16;
      err = get_user(g16, (const u16 __user *)list + i);
      gid = g16 == 0xffff ? INVALID_GID : g16;
    } else {
      err = get_user(gid, (const u32 __user *)list + i);
    }
    if (!err) {
      // One id that does not map in the caller's namespace refuses the whole list; nothing has
      // been installed yet.
      groups->gid[i] = make_kgid(ns, gid);
      if (!gid_valid(groups->gid[i])) err = -EINVAL;
    }
    if (err) {
      groups_put(groups);
      return err == -EINVAL ? err : -EFAULT;
    }
  }
  groups_sort(groups);
  int ret = set_current_groups(groups);
  // Drops the creator's reference: after success the record's own keeps the list alive, after a
  // failed prepare this frees it.
  groups_put(groups);
  return ret;
}

extern "C" long sys_getgroups(struct saved_regs *regs) {
  return groups_copy_out((int)regs->bx, (void __user *)regs->cx, false);
}
extern "C" long sys_setgroups(struct saved_regs *regs) {
  return groups_set_from_user((int)regs->bx, (const void __user *)regs->cx, false);
}
extern "C" long sys_getgroups16(struct saved_regs *regs) {
  return groups_copy_out((int)regs->bx, (void __user *)regs->cx, true);
}
extern "C" long sys_setgroups16(struct saved_regs *regs) {
  return groups_set_from_user((int)regs->bx, (const void __user *)regs->cx, true);
}
