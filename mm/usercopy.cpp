// The user-copy object check: before a copy between a kernel buffer and
// user space, the kernel side must be one plausible object (not a wrapped
// or null pointer, not straddling the task's stack frames, inside one slab
// object's whitelisted region, not kernel code).  Every rejection stops
// the kernel; the check has no error return.
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/segment.h"

// Nonzero: every check is skipped ("hardened_usercopy=0").
int usercopy_checks_bypassed;
// The early parameter's value, applied once the system is up.
static bool hardened_usercopy_wanted = true;

static void usercopy_report(const char *prefix, const char *name, const char *detail, bool to_user,
                            unsigned long offset, unsigned long len) {
  printk("%sKernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n", prefix,
         to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
         detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
}

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                    unsigned long len) {
  usercopy_report(KERN_EMERG "usercopy: ", name, detail, to_user, offset, len);
  BUG();
}

void usercopy_whitelist_warning(const char *name, const char *detail, bool to_user, unsigned long offset,
                                unsigned long len) {
  static bool __section(".data.once") warned;
  if (warned) return;
  warned = true;
  usercopy_report(KERN_WARNING "Bad or missing usercopy whitelist? ", name, detail, to_user, offset, len);
  WARN_ON(1);
}

namespace {

enum class stack_verdict { outside, good, bad };

// Where [obj, obj + len) lies on the current task's stack.  An object on
// the stack must sit inside one frame.  The check's caller is a copy
// routine, so the walk starts at the frame of the function that called it,
// with the copy routine's own frame as the previous one: the first frame
// that starts above the object's end must be the frame whose locals hold
// it, i.e. the object starts at or above the previous frame's saved frame
// pointer and return address.  check_frame is the check's own frame.
stack_verdict check_stack_object(const void *obj, unsigned long len, const void *check_frame) {
  struct task_struct *tsk = current_task;
  if (!tsk || !tsk->stack) return stack_verdict::outside;
  const char *stack = (const char *)tsk->stack;
  const char *stackend = stack + THREAD_SIZE;
  const char *p = (const char *)obj;
  if (p + len <= stack || stackend <= p) return stack_verdict::outside;
  if (p < stack || stackend < p + len) return stack_verdict::bad;

  const char *oldframe = *(const char *const *)check_frame;  // the copy routine's frame
  if (oldframe < stack || stackend <= oldframe) return stack_verdict::bad;
  const char *frame = *(const char *const *)oldframe;
  while (stack <= frame && frame < stackend) {
    if (p + len <= frame) return p >= oldframe + 2 * sizeof(void *) ? stack_verdict::good : stack_verdict::bad;
    oldframe = frame;
    frame = *(const char *const *)frame;
  }
  return stack_verdict::bad;
}

bool overlaps(const void *ptr, unsigned long n, const void *low, const void *high) {
  unsigned long a = (unsigned long)ptr, lo = (unsigned long)low, hi = (unsigned long)high;
  return a < hi && a + n > lo;
}

} // namespace

noinline void __check_object_size(const void *ptr, unsigned long n, bool to_user) {
  if (READ_ONCE(usercopy_checks_bypassed) || !n) return;
  unsigned long p = (unsigned long)ptr;
  if (p + n - 1 < p) usercopy_abort("wrapped address", nullptr, to_user, 0, p + n);
  if (p <= (unsigned long)ZERO_SIZE_PTR) usercopy_abort("null address", nullptr, to_user, p, n);

  switch (check_stack_object(ptr, n, __builtin_frame_address(0))) {
  case stack_verdict::good:
    return;
  case stack_verdict::bad:
    usercopy_abort("process stack", nullptr, to_user, 0, n);
  case stack_verdict::outside:
    break;
  }

  if (__virt_addr_valid(p)) {
    struct page *page = compound_head(virt_to_page(ptr));
    if (PageSlab(page)) check_user_copy_object(ptr, n, page, to_user);
  }

  if (overlaps(ptr, n, _text, _etext))
    usercopy_abort("kernel text", nullptr, to_user, p - (unsigned long)_text, n);
}

// "hardened_usercopy=": a boolean, true by default.
int hardened_usercopy_setup(char *value) {
  bool on;
  if (value && !kstrtobool(value, &on))
    hardened_usercopy_wanted = on;
  else
    pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", value ? value : "");
  return 0;
}
early_param("hardened_usercopy=", hardened_usercopy_setup);

int hardened_usercopy_apply(void) {
  if (!hardened_usercopy_wanted && !usercopy_checks_bypassed) usercopy_checks_bypassed = 1;
  return 0;
}
late_initcall(hardened_usercopy_apply);
