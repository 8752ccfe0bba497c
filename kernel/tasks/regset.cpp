// Register sets: filling a buffer from a task's saved state through the
// architecture's set table, for the tracer's requests and core files.
#include "nolvo/kernel.h"
#include "nolvo/ptrace.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

static int regset_fill(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data) {
  if (!regset->get) return -EOPNOTSUPP;
  size = min(size, regset->n * regset->size);
  void *p = *data;
  if (!p) {
    p = kzalloc(size, GFP_KERNEL);
    if (!p) return -ENOMEM;
  }
  int left = regset->get(target, regset, size, p);
  if (left < 0) {
    if (!*data) kfree(p);
    return left;
  }
  *data = p;
  return (int)size - left;
}

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data) {
  return regset_fill(target, regset, size, &data);
}

int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data) {
  *data = nullptr;
  return regset_fill(target, regset, size, data);
}

int regset_read_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
                        unsigned int offset, unsigned int size, void __user *data) {
  (void)offset;
  void *buf;
  int ret = regset_get_alloc(target, &view->regsets[setno], size, &buf);
  if (ret < 0) return ret;
  // The buffer goes back also when the copy faults.
  if (ret > 0 && _copy_to_user(data, buf, (unsigned long)ret)) ret = -EFAULT;
  kfree(buf);
  return ret < 0 ? ret : 0;
}
